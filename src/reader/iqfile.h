/* iqfile native core: reading complex-baseband captures.
 *
 * A capture is opened once with ks_iqfile_open(), which detects its file type
 * (raw samples, CSV text, BLUE with attached or detached payload, SigMF) from
 * its content and companion files and fills an opaque record. Every other
 * operation takes that handle and requires it to be live: only
 * ks_iqfile_close() accepts null. A handle is used by one thread at a time,
 * but for ks_iqfile_help_reads(), which a second thread runs beside the
 * others.
 *
 * Samples are delivered as complex float32 pairs (real, imaginary) at unit
 * scale: float types unchanged, integer types divided by 2^31, 2^15 or 2^7,
 * unsigned ones after half their range (2^31, 2^15, 2^7) is taken off.
 * Byte offsets and lengths are 64-bit throughout. */
#ifndef KS_IQFILE_H
#define KS_IQFILE_H

#include <stddef.h>
#include <stdint.h>

#include "ks_status.h"

#include "containers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_iqfile ks_iqfile_t;

/* The containers (containers.h), as the reader reports them. */
enum {
    IQFILE_FTYPE_RAW = KS_CONTAINER_RAW,          /* headerless samples; also anything unrecognised */
    IQFILE_FTYPE_CSV = KS_CONTAINER_CSV,          /* text, one sample per row */
    IQFILE_FTYPE_BLUE = KS_CONTAINER_BLUE,        /* BLUE header, attached or detached payload */
    IQFILE_FTYPE_SIGMF = KS_CONTAINER_SIGMF,      /* .sigmf-data with its .sigmf-meta */
    IQFILE_FTYPE_GNURADIO = KS_CONTAINER_GNURADIO, /* GNU Radio's metadata file: headers attached or in a .hdr file */
    IQFILE_FTYPE_PCAP = KS_CONTAINER_PCAP          /* a packet capture (pcap, pcapng) of a DIFI stream */
};

enum { IQFILE_MODE_COMPLEX = 0, IQFILE_MODE_SCALAR = 1 };
enum { IQFILE_ENDIAN_LE = 0, IQFILE_ENDIAN_BE = 1 };

enum {
    IQFILE_STYPE_AUTO = -1,
    IQFILE_STYPE_CF32 = 0,
    IQFILE_STYPE_CF64 = 1,
    IQFILE_STYPE_CI32 = 2,
    IQFILE_STYPE_CI16 = 3,
    IQFILE_STYPE_CI8 = 4,
    IQFILE_STYPE_F32 = 5,
    IQFILE_STYPE_F64 = 6,
    IQFILE_STYPE_I32 = 7,
    IQFILE_STYPE_I16 = 8,
    IQFILE_STYPE_I8 = 9,
    /* Unsigned components, offset by half their range. */
    IQFILE_STYPE_CU32 = 10,
    IQFILE_STYPE_CU16 = 11,
    IQFILE_STYPE_CU8 = 12,
    IQFILE_STYPE_RU32 = 13,
    IQFILE_STYPE_RU16 = 14,
    IQFILE_STYPE_RU8 = 15
};

enum { IQFILE_FS_NONE = 0, IQFILE_FS_XDELTA = 1, IQFILE_FS_SAMPLE_RATE = 2, IQFILE_FS_RX_RATE = 3, IQFILE_FS_DIFI = 4 };

enum {
    IQFILE_FC_NONE = 0,
    IQFILE_FC_FREQ = 1,
    IQFILE_FC_RF_FREQ = 2,
    IQFILE_FC_CENTER_FREQ = 3,
    IQFILE_FC_F_C = 4,
    IQFILE_FC_FREQUENCY = 5,
    IQFILE_FC_RX_FREQ = 6,
    IQFILE_FC_DIFI = 7  /* the RF reference frequency of a DIFI context */
};

enum {
    IQFILE_T0_NONE = 0,
    IQFILE_T0_TIMECODE = 1,
    IQFILE_T0_SIGMF = 2,
    IQFILE_T0_RX_TIME = 3,
    IQFILE_T0_DIFI = 4
};

/* Where the sample type came from: the caller's hint; the file name's
 * suffix (a headerless capture opened with the auto hint, rx.cs16); the
 * capture's own description (a BLUE header, SigMF metadata, a raw or CSV
 * capture's sidecar); or the default cf32 of the auto hint. */
enum {
    IQFILE_STYPE_FROM_HINT = 0,
    IQFILE_STYPE_FROM_FILE_NAME = 1,
    IQFILE_STYPE_FROM_CONTENT = 2,
    IQFILE_STYPE_FROM_DEFAULT = 3
};

/* How the last follow read ended (corresponds to KS_OK, KS_ERR_EOF,
 * KS_ERR_TIMEOUT, KS_ERR_INTERRUPTED). */
enum {
    IQFILE_END_NONE = 0,
    IQFILE_END_EOF = 1,
    IQFILE_END_TIMEOUT = 2,
    IQFILE_END_INTERRUPTED = 3
};

/* One tagged value: a BLUE header field or keyword. `data` holds `count`
 * elements of `element_size` bytes, numbers in host byte order. */
typedef struct ks_iqfile_keyword_s {
    char tag[256];        /* NUL-terminated, cut to 255 bytes */
    char type_code;       /* A B I L T X F D */
    uint64_t element_size;
    uint64_t count;       /* for 'A': characters, no terminator */
    const uint8_t *data;
} ks_iqfile_keyword_t;

/* Returns nonzero once a stop has been requested. */
typedef int (*ks_iqfile_interrupt_check_t)(void);

/* Opens a capture. stype is -1 (auto) or 0..15; endian 0 is little-endian,
 * anything else big-endian. Both are hints for raw and CSV captures only.
 * Returns a new handle, or null on any failure; ks_iqfile_last_open_error()
 * then says why. */
ks_iqfile_t *ks_iqfile_open(const char *path, int32_t stype, int32_t endian);

/* ks_iqfile_open choosing one channel of a recording whose channels are
 * interleaved sample by sample (a SigMF core:num_channels above 1): reads,
 * follow reads, seeks and counts are then in samples of each channel, and
 * a read gives channel `channel`'s. -1 chooses none, which refuses a
 * capture of several channels (its reads would mix them); a channel the
 * capture does not have is refused. Returns null as ks_iqfile_open. */
ks_iqfile_t *ks_iqfile_open_channel(const char *path, int32_t stype, int32_t endian, int32_t channel);

/* ks_iqfile_open_channel() of one recording of a SigMF archive that holds
 * several: `recording` names it as its metadata member does, without the
 * .sigmf-meta suffix, either in full ("rx/rx") or by its last part ("rx").
 * Null or "" is ks_iqfile_open_channel(). A capture that is no SigMF
 * archive, or an archive without that recording, is refused. */
ks_iqfile_t *ks_iqfile_open_recording(const char *path, int32_t stype, int32_t endian, int32_t channel,
                                      const char *recording);

/* ks_iqfile_open choosing, with has_stream_id, the DIFI stream (by its
 * stream id) that a packet capture holding several is read for; a capture
 * of any other type is then refused. A packet capture of several streams
 * opened without one is refused with their ids in the reason. */
ks_iqfile_t *ks_iqfile_open_stream(const char *path, int32_t stype, int32_t endian, int has_stream_id,
                                   uint32_t stream_id);

/* Every choice at once: a channel (-1 for none), a recording of an archive
 * (null for none) and, with has_stream_id, a DIFI stream. */
ks_iqfile_t *ks_iqfile_open_chosen(const char *path, int32_t stype, int32_t endian, int32_t channel,
                                   const char *recording, int has_stream_id, uint32_t stream_id);

/* Why the most recent ks_iqfile_open() on the calling thread returned null,
 * in the manner of nats_GetLastError(): there is no handle to ask.
 *
 * Returns the reason as text: a refusal of the content ("core:metadata_only
 * is true: the recording has no samples"), or for a refusal by the
 * operating system its strerror() text. When os_errno is not null it
 * receives the errno of an operating-system refusal, 0 for a refusal of the
 * content. When filename is not null it receives the file an
 * operating-system refusal concerns (the capture or a companion file), ""
 * for a content refusal. After a successful open the text is "", the
 * errno 0 and the name "".
 *
 * The strings are owned by the calling thread and stay valid until its next
 * ks_iqfile_open(); each thread sees only its own opens. */
const char *ks_iqfile_last_open_error(int *os_errno, const char **filename);

/* Closes the stream and frees everything the handle owns. Null is ignored.
 * A thread in ks_iqfile_help_reads() is ended first, and waited for until
 * it is out of the handle. */
void ks_iqfile_close(ks_iqfile_t *r);

/* Lends the calling thread to the handle's large reads (see
 * ks_iqfile_read): it serves their pieces until ks_iqfile_close(), which
 * it may run beside, and then returns KS_OK. `entered` is called (with
 * `context`) once the thread serves and before it first waits. At once,
 * without calling `entered`: KS_ERR_INVALID while another thread serves the
 * handle, or in a process forked from one where a thread served it (the
 * child's reads run alone); KS_ERR_NOMEM when its 1 MiB buffer cannot be
 * had. The library itself starts no thread. */
int ks_iqfile_help_reads(ks_iqfile_t *r, void (*entered)(void *context), void *context);

/* Nonzero while a thread of this process serves the handle's large reads;
 * safe beside any call on another thread. */
int ks_iqfile_reads_helped(const ks_iqfile_t *r);

/* Installs the stop callback polled by ks_iqfile_read_follow (null: none). */
void ks_iqfile_set_interrupt_check(ks_iqfile_t *r, ks_iqfile_interrupt_check_t check);

/* The most samples one read or follow read of n can return: n. */
uint64_t ks_iqfile_read_max_out(const ks_iqfile_t *r, uint64_t n);

/* The most samples a ks_iqfile_read() of n can return now: n, or fewer when
 * the capture holds fewer from the read position on (its declared length,
 * what is on disk, or an upper bound from the text a CSV capture has
 * left). Enough to size a buffer for one read of n, however large n is.
 * Follow reads are bounded by ks_iqfile_read_max_out() instead, as a
 * capture still being written may grow. */
uint64_t ks_iqfile_read_bound(ks_iqfile_t *r, uint64_t n);

/* Reads up to min(count, out_len) samples into out (2 floats per sample).
 * Returns the samples written; 0 once the capture is exhausted. Never
 * blocks and never fails: stream errors show as short counts.
 *
 * A run of small reads (up to 64 KiB of payload each) on a raw, BLUE or
 * SigMF capture is served from a read-ahead of up to 256 KiB that the
 * handle owns, filled never past the payload's declared end, so most of
 * them make no system call. Seeks and follow reads drop it; bytes appended
 * to a growing capture are read once it is used up, as a direct read
 * would read them.
 *
 * A large read of a type that decodes (any but native-order cf32; 512 KiB
 * of payload or of output at least, whichever is more: 64 Ki samples of
 * ci16) runs in cache-sized pieces, each read from its offset and decoded
 * at once, on the calling thread and, while one serves the handle, the
 * thread lent by ks_iqfile_help_reads(); without one it runs alone. It
 * returns what a read on one thread returns. */
uint64_t ks_iqfile_read(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len);

/* Reads up to min(count, out_len / channels) samples of every channel at
 * the read position into out: channels complex values per sample (2 floats
 * each), in the channels' order. Returns the samples read; position
 * advances as for ks_iqfile_read. */
uint64_t ks_iqfile_read_channels(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len);

/* The channels a sample holds (1 but for a multi-channel recording), and
 * the one that reads and follow reads give. */
uint32_t ks_iqfile_get_num_channels(const ks_iqfile_t *r);
uint32_t ks_iqfile_get_channel(const ks_iqfile_t *r);

/* Like ks_iqfile_read on a capture that is still being written: blocks
 * until whole samples arrive, polling every 100 ms and woken at once by a
 * change notification where the platform has one (inotify). Returns 0 when
 * the capture ended (or at once for a count of 0); ks_iqfile_get_ending()
 * then says how. Never consumes a partial sample.
 *
 * A stop request (the interrupt check) switches the wait to the
 * follow_grace_ms budget: the writer's last samples (and on a BLUE capture
 * its end marker) that arrive within it are still read. An unbounded grace
 * (0) waits for the end marker of a BLUE capture, and ends the wait at
 * once on a capture whose container has none (raw, CSV, SigMF). A capture that becomes shorter than the read position
 * (truncated or rewritten under the reader) fails the read: 0 with ending
 * "none", and ks_iqfile_follow_error() says why. */
uint64_t ks_iqfile_read_follow(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len);

/* Asked by a waiting follow read, while nothing has been read, at every poll
 * and whenever a signal interrupts the wait. Nonzero abandons the wait at
 * once: the read returns 0 with ending "interrupted", having consumed
 * nothing. */
typedef int (*ks_iqfile_wait_check_t)(void *context);

/* ks_iqfile_read_follow with a wait check (null: none), which receives
 * `context`. The Python layer checks for pending signals with it, so that
 * Ctrl-C ends a blocked follow read without any handler installed. */
uint64_t ks_iqfile_read_follow_checked(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len,
                                       ks_iqfile_wait_check_t check, void *context);

/* Why the last follow read failed (a capture truncated under the reader),
 * owned by the handle until the next follow read; null when it did not. */
const char *ks_iqfile_follow_error(const ks_iqfile_t *r);

/* Moves to sample index (0..bound inclusive). KS_OK or KS_ERR_INVALID; a
 * refused seek moves nothing. */
int ks_iqfile_seek(ks_iqfile_t *r, int64_t index);

/* Moves to the sample nearest seconds * fs after the first sample. Refused
 * (KS_ERR_INVALID) when no rate was declared or the time is negative, not
 * finite or past the end. */
int ks_iqfile_seek_time(ks_iqfile_t *r, double seconds);

/* Back to sample 0. */
void ks_iqfile_reset(ks_iqfile_t *r);

/* Total samples: from the file length at open (raw, SigMF), the declared
 * length (BLUE), or a one-time row count (CSV, counted on first call);
 * never more than the file holds. Reads from sample 0 end exactly there. */
uint64_t ks_iqfile_get_num_samples(ks_iqfile_t *r);

int32_t ks_iqfile_get_file_type(const ks_iqfile_t *r);
int32_t ks_iqfile_get_sample_type(const ks_iqfile_t *r);  /* 0..15 */
int32_t ks_iqfile_get_sample_type_source(const ks_iqfile_t *r);  /* IQFILE_STYPE_FROM_* */
int32_t ks_iqfile_get_mode(const ks_iqfile_t *r);
int32_t ks_iqfile_get_endian(const ks_iqfile_t *r);
double ks_iqfile_get_fs(const ks_iqfile_t *r);
double ks_iqfile_get_fc(const ks_iqfile_t *r);
int32_t ks_iqfile_get_fs_source(const ks_iqfile_t *r);
int32_t ks_iqfile_get_fc_source(const ks_iqfile_t *r);
double ks_iqfile_get_t0(const ks_iqfile_t *r);             /* UNIX seconds */
int32_t ks_iqfile_get_t0_source(const ks_iqfile_t *r);

/* The start time without the rounding of a binary64 t0: whole UNIX seconds
 * in *seconds and nanoseconds (0..999999999) in *nanoseconds, exact to the
 * nanosecond for a SigMF core:datetime, and the binary64 BLUE timecode
 * rounded to the nearest nanosecond (the timecode holds nothing finer).
 * Returns 1 with both filled, or 0 with neither touched when no start time
 * is declared or a timecode is not finite or beyond 64-bit seconds. */
int ks_iqfile_get_t0_exact(const ks_iqfile_t *r, int64_t *seconds, uint32_t *nanoseconds);
uint64_t ks_iqfile_get_trailing_bytes(const ks_iqfile_t *r);

/* The samples the capture's header or metadata declares: more than
 * ks_iqfile_get_num_samples() when the file was cut short and holds fewer,
 * the same number otherwise. */
uint64_t ks_iqfile_get_declared_samples(ks_iqfile_t *r);

/* The line (counted from 1) of a CSV capture's first row that is not a
 * sample: the capture ends before it, for counting and reading alike. 0
 * when every row is one, and for other captures. Counts the rows first. */
uint64_t ks_iqfile_get_malformed_line(ks_iqfile_t *r);
uint64_t ks_iqfile_get_position(const ks_iqfile_t *r);
int32_t ks_iqfile_get_ending(const ks_iqfile_t *r);

/* Checks the capture against the checksum its metadata declares (SigMF
 * core:sha512, of a recording or of a raw or CSV capture's sidecar): the
 * SHA-512 of the dataset as it is on disk (the whole dataset file, or the
 * archive member), header and trailing bytes included. Returns 1 when they
 * are the same, 0 when not, -1 when the capture declares none, and -2 when
 * the dataset cannot be read, its errno in *os_errno (when not null). The
 * read position is left as it was. Reads the whole dataset: long for a
 * large one. */
int ks_iqfile_verify(ks_iqfile_t *r, int *os_errno);

/* The SigMF metadata document that describes the capture (a recording's, or
 * the sidecar of a raw or CSV capture) as JSON text of *length bytes, owned
 * by the handle; length 0 (and "") when there is none. */
const char *ks_iqfile_metadata(const ks_iqfile_t *r, uint64_t *length);

/* One capture segment: the samples from `start` (counted from the
 * dataset's first sample) up to the next segment's start, with the centre
 * frequency and start time its description declares (has_fc, has_t0 0 for
 * none). The first segment is the capture's own fc and t0. capture_index is
 * the position of its object in the metadata's "captures", -1 when it has
 * none. */
typedef struct ks_iqfile_segment_s {
    uint64_t start;
    int has_fc;
    double fc;
    int has_t0;
    int64_t t0_seconds;
    uint32_t t0_nanoseconds;
    int64_t capture_index;
} ks_iqfile_segment_t;

/* An annotation of the metadata: its first sample, counted from the
 * dataset's first sample, and the position of its object in "annotations". */
typedef struct ks_iqfile_annotation_s {
    uint64_t sample_start;
    int64_t index;
} ks_iqfile_annotation_t;

/* What a file the reader reads holds for the capture. */
enum {
    IQFILE_ROLE_DATA = 0,      /* the samples */
    IQFILE_ROLE_METADATA = 1,  /* a recording's SigMF metadata */
    IQFILE_ROLE_HEADER = 2,    /* a BLUE header */
    IQFILE_ROLE_SIDECAR = 3,   /* the <path>.sigmf-meta of a raw or CSV capture */
    IQFILE_ROLE_ARCHIVE = 4    /* a SigMF archive: metadata and samples as members */
};

/* A file the capture is read from. `offset` is the byte at which the
 * samples start in a data file or an archive, -1 for the other roles. */
typedef struct ks_iqfile_file_s {
    const char *path;
    int32_t role;
    int64_t offset;
} ks_iqfile_file_t;

/* Segments (at least one), in sample order; annotations in the order of
 * their first samples; files in the order they are read. Views stay valid
 * until the handle is closed or, for segments and annotations, until a
 * follow read takes in a changed metadata document. An index not below the
 * count gives null. */
uint64_t ks_iqfile_segment_count(const ks_iqfile_t *r);
const ks_iqfile_segment_t *ks_iqfile_segment(const ks_iqfile_t *r, uint64_t index);
uint64_t ks_iqfile_annotation_count(const ks_iqfile_t *r);
const ks_iqfile_annotation_t *ks_iqfile_annotation(const ks_iqfile_t *r, uint64_t index);
uint64_t ks_iqfile_file_count(const ks_iqfile_t *r);
const ks_iqfile_file_t *ks_iqfile_file(const ks_iqfile_t *r, uint64_t index);

/* Bytes of payload behind a BLUE header that still declares no length
 * (data_size 0: its writer has not finished, or never will): only a follow
 * read reaches them. 0 for every other capture, and once a follow read has
 * seen the writer mark the end. */
uint64_t ks_iqfile_get_unfinished_bytes(const ks_iqfile_t *r);

/* What is suspicious about the capture, as texts in the order found: the
 * checks made at open (a file of another format read as samples, a BLUE
 * capture whose writer has not finished, a time stamp without a zone, bytes
 * after the last whole sample, a negative rate) and, once the first read
 * returns samples, whether they look like another sample type's bits; a
 * CSV text without a readable row is found when its rows are counted.
 * Texts stay valid until the handle is closed; an index not below the count
 * gives null. */
uint64_t ks_iqfile_warning_count(const ks_iqfile_t *r);
const char *ks_iqfile_warning(const ks_iqfile_t *r, uint64_t index);

/* Follow budgets in milliseconds; 0 (the default) waits forever. */
uint32_t ks_iqfile_get_follow_timeout_ms(const ks_iqfile_t *r);
void ks_iqfile_set_follow_timeout_ms(ks_iqfile_t *r, uint32_t ms);
uint32_t ks_iqfile_get_follow_grace_ms(const ks_iqfile_t *r);
void ks_iqfile_set_follow_grace_ms(ks_iqfile_t *r, uint32_t ms);

/* BLUE keywords (keyword area first, then extended header, in file order)
 * and header fields (the 26 HCB fields in fixed order). Views stay valid
 * until the handle is closed; an index not below the count gives null. */
uint64_t ks_iqfile_keyword_count(const ks_iqfile_t *r);
const ks_iqfile_keyword_t *ks_iqfile_keyword(const ks_iqfile_t *r, uint64_t index);
const char *ks_iqfile_keyword_tag(const ks_iqfile_t *r, uint64_t index);
uint64_t ks_iqfile_header_count(const ks_iqfile_t *r);
const ks_iqfile_keyword_t *ks_iqfile_header_field(const ks_iqfile_t *r, uint64_t index);
const char *ks_iqfile_header_tag(const ks_iqfile_t *r, uint64_t index);

#ifdef __cplusplus
}
#endif
#endif
