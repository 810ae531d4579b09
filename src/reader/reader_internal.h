/* The reader record and what the reader's translation units share.
 *
 * Detection (reader.cpp) runs once per open and hands the record to one
 * container (formats/): the container decides where the samples are and how
 * they are encoded, fills the record, and returns its operations. From then
 * on the core reads, seeks, counts and follows through those operations and
 * never asks which container it has. The codec (decode.cpp) turns payload
 * bytes into samples and knows nothing about containers. */
#ifndef KS_READER_INTERNAL_H
#define KS_READER_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "description.h"
#include "file_names.h"
#include "file_stream.h"
#include "iqfile.h"
#include "read_helper.h"
#include "sample_types.h"

namespace ks {

/* A tagged value together with the bytes its view points at. The bytes sit
 * on the heap, so moving the entry (vector growth) keeps the view valid. */
struct KeywordEntry {
    ks_iqfile_keyword_t view{};
    std::unique_ptr<uint8_t[]> bytes;
};

class Container;
class ChangeWatch;

/* A file the capture is read from; held by pointer so that the view's path
 * stays where it is while the list grows. */
struct FileEntry {
    std::string path;
    ks_iqfile_file_t view{};
};

/* Payload bytes read ahead of the read position for small plain reads, so
 * that a loop of them makes one system call per fill rather than one per
 * read. While it holds bytes, the stream stands held() bytes past the read
 * position; settle_read_ahead() puts it back before anything else uses the
 * stream. `window` is the size of the next fill: it doubles while reads go
 * on where the last one ended and starts over once anything else has used
 * the stream, so reads after seeks fetch no more than they ask for. */
struct ReadAhead {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t capacity = 0;
    uint64_t begin = 0;  /* first byte not yet consumed */
    uint64_t end = 0;    /* bytes held from the start of `bytes` */
    uint64_t window = 0;

    uint64_t held() const { return end - begin; }
};

}  // namespace ks

struct ks_iqfile {
    ks::FilePtr file;
    /* The operations and the private state of the capture's container. */
    std::unique_ptr<ks::Container> container;
    int32_t component_type = 0;
    int32_t sample_mode = IQFILE_MODE_COMPLEX;
    int32_t endian = IQFILE_ENDIAN_LE;
    int32_t sample_type_source = IQFILE_STYPE_FROM_DEFAULT;
    /* Channels interleaved sample by sample (a SigMF core:num_channels):
     * a "sample" of the record (a position, a count) is one sample of every
     * channel, and a read gives `channel`'s alone, or while all_channels
     * (read_channels) all of them in their order. */
    uint32_t num_channels = 1;
    uint32_t channel = 0;
    bool all_channels = false;
    double fs = 0.0;
    double fc = 0.0;
    uint64_t num_samples = 0;
    /* The samples the container declares, when it declares more than the
     * file holds (a capture cut short); 0 otherwise. num_samples is what
     * is there. */
    uint64_t declared_samples = 0;
    std::unique_ptr<uint8_t[]> scratch;
    uint64_t scratch_capacity = 0;
    ks::ReadAhead ahead;
    /* Where a thread the caller lends takes pieces of large decoded reads. */
    ks::ReadHelper helper;
    std::vector<uint64_t> piece_got;
    std::vector<ks::KeywordEntry> keywords;
    std::vector<ks::KeywordEntry> header_fields;
    int64_t data_offset = 0;
    uint64_t position = 0;
    int32_t fc_source = IQFILE_FC_NONE;
    uint64_t trailing_bytes = 0;
    int32_t fs_source = IQFILE_FS_NONE;
    uint32_t follow_timeout_ms = 0;
    uint32_t follow_grace_ms = 0;
    int32_t ending = IQFILE_END_NONE;
    ks_iqfile_interrupt_check_t interrupt_check = nullptr;
    double t0 = 0.0;
    int32_t t0_source = IQFILE_T0_NONE;
    /* t0 as whole seconds and nanoseconds, when t0_exact; a binary64 t0
     * keeps only about 0.24 us of a present-day time. */
    int64_t t0_seconds = 0;
    uint32_t t0_nanoseconds = 0;
    bool t0_exact = false;
    /* The SigMF metadata document that describes the capture (a recording's
     * own, or the sidecar of a raw or CSV capture), as JSON text; empty
     * when there is none. */
    std::string metadata;
    /* The checksum the metadata declares for the dataset (SigMF
     * core:sha512), and where the dataset lies in the file: from
     * dataset_start, dataset_size bytes when known (an archive member),
     * else to the end of the file. */
    bool sha512_declared = false;
    std::string sha512;
    uint64_t dataset_start = 0;
    std::optional<uint64_t> dataset_size;
    /* The file the metadata document was read from (a recording's own, or
     * the sidecar path of a raw or CSV capture, present or not); empty when
     * there is none to read again (an archive, BLUE). While a capture is
     * followed, a change to it is read in: metadata_seen is the version
     * read, metadata_refused one that would not parse. */
    std::string metadata_path;
    ks::FileSignature metadata_seen;
    ks::FileSignature metadata_refused;
    /* The document segments and annotations were derived from; a container
     * that describes its capture anew while it is followed (GNU Radio's
     * headers) changes `metadata`, and the description follows. */
    std::string described;
    std::vector<ks_iqfile_segment_t> segments;
    std::vector<ks_iqfile_annotation_t> annotations;
    std::vector<std::unique_ptr<ks::FileEntry>> files;
    uint64_t unfinished_bytes = 0;
    /* The path the capture was opened by, as given. */
    std::string path;
    /* What is suspicious about the capture (checks.h), in the order found;
     * the first-block check runs on the first read that returns samples. */
    std::vector<std::string> warnings;
    bool first_block_checked = false;
    /* A raw capture that is text of numbers: its first line, once looked for. */
    bool numbers_text_checked = false;
    std::string numbers_text;
    /* Follow mode: what wakes a waiting follow read when the capture
     * changes, made on the first wait; null until then, or when the
     * platform offers no such notification (the poll alone then). */
    std::unique_ptr<ks::ChangeWatch> change_watch;
    bool change_watch_tried = false;
    /* The DIFI stream a packet capture is read for, when chosen. */
    bool stream_chosen = false;
    uint32_t stream_id = 0;
    /* Why the last follow read failed; empty when it did not. */
    std::string follow_error;
    /* The recording of a SigMF archive asked for at open (empty: none),
     * and whether the archive's open took it. */
    std::string wanted_recording;
    bool recording_taken = false;

    ks_iqfile();
    ~ks_iqfile();
};

namespace ks {

/* The operations of one container, chosen once by detection. Every
 * operation gets the record the container filled at open; the core has
 * already handled what is the same for all of them (a zero count, the
 * position after a read, a negative seek index). */
class Container {
public:
    Container() = default;
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;
    virtual ~Container() = default;

    /* The IQFILE_FTYPE_* value reported for the capture. */
    virtual int32_t file_type() const = 0;

    /* Reads up to c (at least 1) samples at the read position into out (8
     * bytes per sample and channel read, real then imaginary binary32, at
     * any alignment) and returns how many; never blocks. */
    virtual uint64_t read(ks_iqfile &r, uint64_t c, uint8_t *out) = 0;

    /* Moves to sample `index`: KS_OK, or KS_ERR_INVALID with nothing moved. */
    virtual int seek(ks_iqfile &r, uint64_t index) = 0;

    /* The capture's sample count. */
    virtual uint64_t count(ks_iqfile &r) = 0;

    /* The most samples a read could return now: at least what read()
     * returns, never more than the capture holds from the read position;
     * UINT64_MAX when the file's length cannot be measured. */
    virtual uint64_t readable(ks_iqfile &r) = 0;

    /* Follow mode: reads up to c samples that may be consumed now without
     * waiting, never a partial one; 0 when none has arrived. */
    virtual uint64_t follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out) = 0;

    /* Follow mode: true once the writer has marked the capture complete, so
     * that nothing more will arrive. */
    virtual bool end_marked(const ks_iqfile &r) const = 0;

    /* Whether a writer of this container marks the end of a capture. Only
     * then may a follow read that a stop request has reached wait without
     * bound (an unbounded grace) for the mark; without one, an unbounded
     * grace ends at the stop, while a finite one is waited out on every
     * container for the writer's last bytes. */
    virtual bool marks_its_end() const { return false; }

    /* A companion file in which the writer marks the end, when that is not
     * the payload file itself; follow mode watches it too. Empty for none. */
    virtual std::string end_marker_file() const { return std::string(); }

    /* The line (from 1) of a text capture's first row that is not a
     * sample, where the capture ends; 0 when there is none. */
    virtual uint64_t malformed_line(ks_iqfile &) { return 0; }
};

/* Bytes of one sample of one channel. */
inline uint64_t channel_stride_of(const ks_iqfile &r)
{
    return kSampleTypes[sample_type_of(r.component_type, r.sample_mode == IQFILE_MODE_COMPLEX)].stride();
}

/* Bytes of one sample: of every channel, as they lie together. */
inline uint64_t stride_of(const ks_iqfile &r)
{
    return channel_stride_of(r) * r.num_channels;
}

/* complex64 values a read delivers per sample. */
inline uint64_t values_per_sample(const ks_iqfile &r)
{
    return r.all_channels ? r.num_channels : 1;
}

/* Why an open failed. Thrown by the open's steps and caught where the open
 * returns, which keeps the reason for ks_iqfile_last_open_error(). */
struct OpenRefusal {
    int os_errno = 0;      /* the operating system's refusal, 0 for the content's */
    std::string filename;  /* the file concerned, or empty */
    std::string reason;    /* a content refusal in words */
};

/* The capture (or a companion it needs) is refused for its content. */
[[noreturn]] void refuse(std::string reason);

/* The operating system refused to open `filename` with errno `error`, or
 * (kNotRegularFile) the name is not a regular file. */
[[noreturn]] void refuse_os(int error, const std::string &filename);

/* What open_binary reports for a name that opens as something other than a
 * regular file (a FIFO, a device, a socket); refuse_os() words it. */
constexpr int kNotRegularFile = -1;

/* Opens a regular file for binary reading; null when the name cannot be
 * opened, with the errno in *error: EISDIR for a directory,
 * kNotRegularFile for any other kind of file. Never blocks, not even on a
 * FIFO that has no writer. */
FilePtr open_binary(const std::string &path, int *error = nullptr);

/* open_binary, refusing the open with the system's reason when it fails. */
FilePtr open_or_refuse(const std::string &path);

/* Builds an entry; tag cut to 255 bytes, `data` copied (count * element
 * size bytes). Returns false when memory runs out. */
bool make_keyword(KeywordEntry &entry, const char *tag, size_t tag_len, char type_code,
                  uint64_t element_size, uint64_t count, const uint8_t *data);

/* Appends to a list; an allocation failure loses this entry only. */
void append_keyword(std::vector<KeywordEntry> &list, KeywordEntry &&entry) noexcept;

bool ends_with(const std::string &s, const char *suffix);

/* `n` bytes of file content for a reason text, in single quotes, with
 * anything but printable ASCII written as \xNN. */
std::string quoted(const char *bytes, size_t n);

/* A number read from a file, for a reason text, in its shortest exact form. */
std::string number_text(double v);

/* Grows the scratch buffer to at least `bytes`; false (buffer unchanged)
 * when memory runs out. */
bool ensure_scratch(ks_iqfile &r, uint64_t bytes);

/* Reads and decodes up to n whole samples of a strided capture at the
 * stream's position into out (8 bytes per sample and channel read, any
 * alignment); a trailing partial sample is put back. The position is left
 * to the caller. */
uint64_t read_strided(ks_iqfile &r, uint64_t n, uint8_t *out);

/* A plain read of n whole samples of a strided capture, as read_strided,
 * served from the read-ahead when the request is small. `payload_left` is
 * the most bytes from the read position the container lets a read take
 * (UINT64_MAX when only the file's end bounds it): a fill never reads past
 * it. */
uint64_t read_payload(ks_iqfile &r, uint64_t n, uint64_t payload_left, uint8_t *out);

/* Drops what the read-ahead holds and puts the stream back at the read
 * position, where every other use of the stream expects it. */
void settle_read_ahead(ks_iqfile &r);

/* Converts a double read from a file to a byte count: NaN and values below
 * 1 give 0, values at or beyond 2^64 saturate. */
uint64_t saturating_u64(double v);

}  // namespace ks

#endif
