/* iqfile native core: writing complex-baseband captures.
 *
 * A writer creates one capture in one of the containers the reader reads,
 * and appends blocks of complex binary32 samples (I then Q) to it,
 * converted to the capture's sample type by the same kernels, with the same
 * rounding, saturation and meters, as the stream sink converts its frames:
 *
 *   SigMF  <base>.sigmf-data with <base>.sigmf-meta, the metadata valid
 *          from open on (everything but the checksum) and replaced, never
 *          seen half-written, with core:sha512 at close;
 *   BLUE   one file with a 512-byte type-1000 header (attached), or a
 *          <base>.hdr header beside a <base>.det payload (detached); the
 *          header's data_size reads 0 while the capture is written and is
 *          patched with the payload length at close, after every sample has
 *          reached the file, so that a follower sees the end marker last;
 *   raw    the samples alone, with a <path>.sigmf-meta sidecar (written at
 *          open) that gives their type, rate, frequency and start time.
 *
 * Samples are written through to the file system by every write: nothing is
 * held back in the writer, so a follower sees each block when its write
 * returns, and a process that dies leaves whole blocks behind. An existing
 * file of the capture is refused unless the options allow overwriting.
 *
 * A write that fails (a full disk) ends the capture: the file is cut back to
 * its last whole sample, the metadata is made to describe exactly what is
 * on disk (the SigMF checksum covers it; a BLUE header gets that length as
 * its data_size), and the writer takes no more samples. The failure is
 * kept on the record (ks_iqfile_writer_error()).
 *
 * Statuses are the shared codes of ks_status.h: KS_OK; KS_ERR_SEND for a
 * failure of the file system (the record says which file and why);
 * KS_ERR_INVALID for an argument the capture cannot take; KS_ERR_NOMEM;
 * KS_ERR_CLOSED once the writer is closed. A writer is used by one thread at
 * a time (a thread lent for its checksum aside, see
 * ks_iqfile_writer_take_checksum); different writers are independent. It
 * starts no thread. Nothing here logs or prints. */
#ifndef KS_IQFILE_WRITER_H
#define KS_IQFILE_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "ks_status.h"

#include "containers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_iqfile_writer ks_iqfile_writer_t;

/* The containers a writer creates (containers.h): the same numbers as the
 * reader's IQFILE_FTYPE_* for the same container. */
enum { IQFILE_WRITE_RAW = KS_CONTAINER_RAW, IQFILE_WRITE_BLUE = KS_CONTAINER_BLUE, IQFILE_WRITE_SIGMF = KS_CONTAINER_SIGMF };

/* The start of a capture segment or an annotation at the next sample. */
#define IQFILE_WRITE_NEXT_SAMPLE UINT64_MAX
/* The count of an annotation that marks the sample it starts at and says
 * no count (one without core:sample_count). */
#define IQFILE_WRITE_NO_COUNT UINT64_MAX

/* A sample_type or endian of a resume that takes the capture's own. */
#define IQFILE_WRITE_CAPTURES_OWN (-1)

/* What a capture is opened with; every field is read. */
typedef struct ks_iqfile_writer_options_s {
    int32_t format;        /* IQFILE_WRITE_SIGMF, _BLUE or _RAW */
    int32_t sample_type;   /* 0..4: cf32, cf64, ci32, ci16, ci8; IQFILE_WRITE_CAPTURES_OWN with resume */
    int32_t endian;        /* 0 little-endian, 1 big-endian; IQFILE_WRITE_CAPTURES_OWN with resume */
    double fs;             /* sample rate in Hz, > 0; 0 declares none */
    double fc;             /* centre frequency in Hz, when has_fc */
    int32_t has_fc;
    int64_t t0_seconds;    /* start time: UNIX seconds and nanoseconds */
    uint32_t t0_nanoseconds;
    int32_t has_t0;
    int32_t detached;      /* BLUE: <base>.hdr beside <base>.det */
    int32_t sidecar;       /* raw: write <path>.sigmf-meta */
    int32_t overwrite;     /* replace an existing capture instead of refusing */
    /* Take up an existing capture instead of creating one: its first
     * resume_samples samples stay (its data is cut back to them), the header
     * or metadata is written again (a BLUE data_size reads 0 again), and
     * samples are appended after them; the SigMF checksum covers the samples
     * kept. Its files must exist (ENOENT otherwise) and hold that many
     * samples (EINVAL). The capture's description, as the reader reads it
     * (the SigMF metadata, the BLUE header, a raw capture's sidecar), keeps
     * the kept samples' meaning: a sample type, byte order, fs, fc or t0
     * that differs from it is refused (KS_ERR_INVALID, naming the field and
     * both values), and those left out (IQFILE_WRITE_CAPTURES_OWN, fs 0,
     * has_fc 0, has_t0 0, a null metadata_json for SigMF "global") are the
     * capture's. A raw capture without a sidecar says nothing of its
     * samples: its sample_type must be given. */
    int32_t resume;
    uint64_t resume_samples;
    /* A JSON object, or null: its members join the SigMF "global" object
     * (SigMF, and the sidecar of a raw capture), or become name=value
     * keywords of a BLUE header (text and numbers only). The members the
     * writer sets itself (core:datatype, core:version, core:sample_rate,
     * core:sha512, core:num_channels, core:dataset, core:trailing_bytes,
     * core:metadata_only, in any letter case) are refused. */
    const char *metadata_json;
    /* Channels interleaved sample by sample: 0 or 1 for one; N > 1 for a
     * SigMF capture or a raw one with its sidecar, which say so in
     * core:num_channels. Sample counts and starts are then samples of
     * every channel, and a write takes whole ones. With resume, 0 takes the
     * capture's own. */
    uint32_t channels;
} ks_iqfile_writer_options_t;

/* Creates the capture at `path`: for SigMF the base name, from which a
 * final ".sigmf-data", ".sigmf-meta" or ".sigmf" is dropped; for a detached
 * BLUE capture the name of either file, whose suffix is replaced (cap.hdr,
 * cap.det or cap give cap.hdr and cap.det); otherwise the file itself.
 * Writes what is known before the first sample (the SigMF metadata, the
 * BLUE header, the sidecar). Returns a new record, owned by the caller until
 * ks_iqfile_writer_destroy(), or null; ks_iqfile_writer_last_open_error()
 * then says why. Nothing is left behind by a failed open. */
ks_iqfile_writer_t *ks_iqfile_writer_open(const char *path, const ks_iqfile_writer_options_t *options);

/* Why the most recent ks_iqfile_writer_open() on the calling thread
 * returned null: the reason as text; *os_errno (when not null) the errno of
 * a refusal by the operating system (EEXIST for an existing capture), 0 for
 * refused options; *filename (when not null) the file concerned, "" for
 * refused options. Owned by the calling thread, valid until its next open. */
const char *ks_iqfile_writer_last_open_error(int *os_errno, const char **filename);

/* The files a writer opened with `options` would create at `path`, without
 * creating anything: up to 2 names, written to names[0..] as pointers into
 * thread-owned storage valid until this thread's next call. Returns the
 * count, or 0 for options that no capture can have. */
size_t ks_iqfile_writer_plan(const char *path, const ks_iqfile_writer_options_t *options, const char *names[2]);

/* Converts n samples at iq (2n binary32 values, I then Q) to the capture's
 * sample type and byte order, meters them, and appends them; with several
 * channels n counts the complex values, channel after channel within each
 * sample, a whole number of samples. KS_OK (n == 0 does nothing);
 * KS_ERR_INVALID for a null iq with n > 0, or part of a sample; KS_ERR_SEND when
 * the file system refuses (the capture has then ended, see above); the
 * same again for every later write; KS_ERR_CLOSED after close. */
int ks_iqfile_writer_write(ks_iqfile_writer_t *w, const float *iq, uint64_t n);

/* Appends `length` bytes that already are samples of the capture's type and
 * byte order (a whole number of them, else KS_ERR_INVALID), unmetered:
 * samples that arrived encoded are stored without being decoded and
 * converted again. Statuses as ks_iqfile_writer_write(). */
int ks_iqfile_writer_write_encoded(ks_iqfile_writer_t *w, const void *bytes, uint64_t length);

/* Takes the payload's checksum (core:sha512) on the calling thread, beside
 * the writes another thread makes, instead of in each write: while this
 * call runs, a write copies the bytes it appended into a ring of the
 * writer's and goes on, and this call hashes them, in order, as they come.
 * Recording at the speed of the transport needs that: one core hashes
 * about as fast as a stream arrives, so the hash must not wait on the
 * writes nor the writes on it. Returns KS_OK once the capture is closed or
 * ended by a failure, after it hashed everything written (the close waits
 * for that); KS_ERR_CLOSED at once when there is no checksum to take (a
 * BLUE or raw capture, or one closed already); KS_ERR_INVALID at once while
 * another thread runs this call; KS_ERR_NOMEM when the ring cannot be had.
 * The digest is the same either way. This is the one call that may run
 * while another runs on the same writer; the writer must not be destroyed
 * before it has returned. */
int ks_iqfile_writer_take_checksum(ks_iqfile_writer_t *w);

/* Starts a capture segment at sample `start` (IQFILE_WRITE_NEXT_SAMPLE: the
 * next one), with its own centre frequency and start time (each only when
 * its has_ flag is set): SigMF, and raw with a sidecar. A segment starting
 * where the last one starts replaces it. The metadata is rewritten at once
 * while it holds few segments (256); beyond, after a batch of at least an
 * eighth of those it holds, and at every flush and at close, so that a
 * segment at a time costs time in proportion to their number.
 * KS_ERR_INVALID for a BLUE capture (its header has one of each) or a raw
 * one without a sidecar, a frequency that is not finite, and a start past
 * the next sample or before the last segment's. */
int ks_iqfile_writer_add_capture(ks_iqfile_writer_t *w, uint64_t start, double fc, int32_t has_fc,
                                 int64_t t0_seconds, uint32_t t0_nanoseconds, int32_t has_t0);

/* Marks `count` samples from sample `start` (IQFILE_WRITE_NEXT_SAMPLE: the
 * next one) with `comment` (UTF-8): an annotation of the SigMF metadata,
 * written with the next flush, metadata rewrite or close. KS_ERR_INVALID
 * where add_capture refuses, and for a start past the next sample. */
int ks_iqfile_writer_annotate(ks_iqfile_writer_t *w, uint64_t start, const char *comment, uint64_t count);

/* ks_iqfile_writer_add_capture and ks_iqfile_writer_annotate with further
 * members of the capture segment or annotation: `count` names (SigMF's, or
 * an extension's, "ext:key") and their values as JSON text, written as
 * given. A name the call sets itself (core:sample_start, core:frequency,
 * core:datetime; core:sample_count, core:comment) is refused
 * (KS_ERR_INVALID). An annotation's comment may be null, and its count
 * IQFILE_WRITE_NO_COUNT: it then has none. */
int ks_iqfile_writer_add_capture_members(ks_iqfile_writer_t *w, uint64_t start, double fc, int32_t has_fc,
                                         int64_t t0_seconds, uint32_t t0_nanoseconds, int32_t has_t0,
                                         const char *const *names, const char *const *values, size_t count);
int ks_iqfile_writer_annotate_members(ks_iqfile_writer_t *w, uint64_t start, const char *comment, uint64_t count,
                                      const char *const *names, const char *const *values, size_t member_count);

/* The members of SigMF's "global" that the writer sets itself from what it
 * writes (core:datatype, core:sha512, ...), by index from 0; null past the
 * last. A caller's metadata naming one is refused. */
const char *ks_iqfile_writer_owned_member(size_t index);

/* Brings the metadata up to date (annotations made since) and has the file
 * system put what was written on stable storage. KS_OK or KS_ERR_SEND; a
 * failure here does not end the capture. */
int ks_iqfile_writer_flush(ks_iqfile_writer_t *w);

/* Finishes the capture (final metadata with its checksum, the BLUE end
 * marker) and closes its files. KS_OK, also on a writer already closed or
 * ended by a failed write; KS_ERR_SEND when finishing fails, after which the
 * files are closed all the same and the capture is what the failure left.
 * The record stays readable until ks_iqfile_writer_destroy(). */
int ks_iqfile_writer_close(ks_iqfile_writer_t *w);

/* Closes when still open (ignoring the status) and frees the record. Null
 * is ignored. */
void ks_iqfile_writer_destroy(ks_iqfile_writer_t *w);

/* The failure that ended the capture or made the last call fail: the reason
 * as text ("" when none), with the errno and the file concerned as for
 * ks_iqfile_writer_last_open_error(). Owned by the record. */
const char *ks_iqfile_writer_error(const ks_iqfile_writer_t *w, int *os_errno, const char **filename);

/* Switches the clip counter on (non-zero) or off; counts made stay. Off at
 * open. */
void ks_iqfile_writer_track_clipping(ks_iqfile_writer_t *w, int on);

/* The largest absolute component value converted to an integer type so far. */
double ks_iqfile_writer_peak(const ks_iqfile_writer_t *w);

/* Clipped components over all components converted to an integer type; 0.0
 * before any. */
double ks_iqfile_writer_clip_fraction(const ks_iqfile_writer_t *w);

/* Samples in the capture: every sample of every write that reached the
 * file, encoded or converted. */
uint64_t ks_iqfile_writer_samples_written(const ks_iqfile_writer_t *w);

/* 1 while samples can be written, 0 once closed or ended by a failure. */
int ks_iqfile_writer_is_open(const ks_iqfile_writer_t *w);

int32_t ks_iqfile_writer_format(const ks_iqfile_writer_t *w);
uint32_t ks_iqfile_writer_channels(const ks_iqfile_writer_t *w);
int32_t ks_iqfile_writer_sample_type(const ks_iqfile_writer_t *w);
int32_t ks_iqfile_writer_endian(const ks_iqfile_writer_t *w);

/* The files of the capture, in the order of ks_iqfile_writer_plan(): index
 * 0 holds the samples, except for a detached BLUE capture (its header). */
size_t ks_iqfile_writer_path_count(const ks_iqfile_writer_t *w);
const char *ks_iqfile_writer_path(const ks_iqfile_writer_t *w, size_t index);

#ifdef __cplusplus
}
#endif
#endif
