/* The writer record and what the writer's translation units share.
 *
 * Open checks the options once and hands them to one container
 * (formats/), which creates the capture's files, writes what is known
 * before the first sample and returns its operations. From then on the
 * core converts, appends and hashes the samples and asks the container
 * only what differs between containers: where the samples go, what a
 * capture segment or an annotation becomes, and how the capture is
 * finished. The conversion is the shared one of sample_convert.h. */
#ifndef KS_WRITER_INTERNAL_H
#define KS_WRITER_INTERNAL_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "iqfile_writer.h"
#include "output_file.h"
#include "sample_convert.h"
#include "payload_checksum.h"

namespace ks {

/* A start time: UNIX seconds and nanoseconds. */
/* Members of a capture segment or an annotation beyond those the writer
 * sets itself: each name with its value as JSON text, written as given (so
 * that a number keeps every digit it was given with). */
using Members = std::vector<std::pair<std::string, std::string>>;

struct Timestamp {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

/* The options of an open, checked. */
struct CaptureSpec {
    int32_t format = IQFILE_WRITE_SIGMF;
    uint32_t sample_type = 0;  /* 0..4 */
    bool type_given = true;    /* false: a resumed capture's own */
    bool big_endian = false;
    bool endian_given = true;  /* false: a resumed capture's own */
    double fs = 0.0;           /* 0: none declared */
    bool has_fc = false;
    double fc = 0.0;
    bool has_t0 = false;
    Timestamp t0;
    bool detached = false;
    bool sidecar = false;
    bool overwrite = false;
    bool resume = false;       /* take up an existing capture */
    uint64_t resume_samples = 0;
    std::string metadata_json; /* a JSON object, or empty */
    uint32_t channels = 1;     /* interleaved sample by sample */
    bool channels_given = true; /* false: a resumed capture's own */
};

class WriterContainer;

}  // namespace ks

struct ks_iqfile_writer {
    ks::CaptureSpec spec;
    std::unique_ptr<ks::WriterContainer> container;
    /* Bytes of one sample: of every channel. */
    uint32_t stride = 0;
    /* Bytes of whole samples in the payload file. */
    uint64_t payload_bytes = 0;
    ConvertMeters meters;
    /* Converted samples on their way to the file; reused, at most
     * kChunkBytes, aligned for every component type. */
    std::unique_ptr<double[]> scratch;
    uint64_t scratch_bytes = 0;
    /* The checksum of the payload, for containers that record one. */
    ks::PayloadChecksum hash;
    enum class State { open, ended, closed } state = State::open;
    /* The failure that ended the capture or made the last call fail. */
    ks::WriteFailure failure;
};

namespace ks {

/* Bytes converted per pass: the samples go from the converter to the file
 * while they are still in the cache. */
constexpr uint64_t kChunkBytes = uint64_t(512) << 10;

/* The operations of one container, chosen once by open. */
class WriterContainer {
public:
    WriterContainer(const WriterContainer &) = delete;
    WriterContainer &operator=(const WriterContainer &) = delete;
    virtual ~WriterContainer() = default;

    /* The capture's files, in the order ks_iqfile_writer_plan() names them. */
    const std::vector<std::string> &files() const { return files_; }

    /* The file the samples are appended to, standing at the end of what it
     * holds, and the byte where sample 0 lies in it. */
    virtual OutputFile &payload() = 0;
    const OutputFile &payload_ref() const { return const_cast<WriterContainer *>(this)->payload(); }
    virtual uint64_t payload_start() const { return 0; }

    /* Writes what is known before the first sample (the header, the
     * metadata, the sidecar), with the payload as the core left it: empty,
     * or cut back to the samples a resumed capture keeps. */
    virtual void begin(ks_iqfile_writer &w) = 0;

    /* Whether the core keeps the payload's checksum for this container. */
    virtual bool checksums() const { return false; }

    /* A capture segment at sample `start` with its further `members`
     * (SigMF metadata only). */
    virtual void add_capture(ks_iqfile_writer &w, uint64_t start, bool has_fc, double fc, bool has_t0,
                             Timestamp t0, const Members &members);

    /* An annotation of `count` samples from `start`, with `comment` unless
     * it is null, and its further `members` (SigMF metadata only). */
    virtual void annotate(ks_iqfile_writer &w, uint64_t start, uint64_t count, const std::string *comment,
                          const Members &members);

    /* Brings the metadata up to date, as far as it can before the end. */
    virtual void update(ks_iqfile_writer &) {}

    /* Makes the capture describe exactly the `payload_bytes` on disk, as a
     * finished capture (the checksum, the end marker), after the last
     * write or a failed one. */
    virtual void finish(ks_iqfile_writer &w) = 0;

    /* Fails naming the first file that is no longer where it was
     * created, or holds less than was written to it. */
    virtual void check_files(const ks_iqfile_writer &w) const
    {
        payload_ref().check_still_there(payload_start() + w.payload_bytes);
    }

    /* Puts every file on stable storage. */
    virtual void sync() { payload().sync(); }

    /* Closes every file; the first failure is thrown after all are closed. */
    virtual void close_files() { payload().close(); }

protected:
    explicit WriterContainer(std::vector<std::string> files) : files_(std::move(files)) {}

private:
    std::vector<std::string> files_;
};

/* Checks the options of a resume against the capture in `files` (the
 * container's, in their order) as the reader sees it, refusing a sample
 * type, byte order, rate, centre frequency or start time that differs from
 * the capture's, and fills in those the caller left out (and, for SigMF
 * metadata, the caller's members of "global") from it. A capture that is
 * not there fails with ENOENT naming its file. */
void adopt_capture(CaptureSpec &spec, const std::vector<std::string> &files);

/* Closes each file in turn, then throws the first failure met. */
void close_all(std::initializer_list<OutputFile *> files);

/* The SigMF datatype of the samples the options describe: the type with its byte order
 * ("ci16_le"), but "ci8" alone, as SigMF names byte-wide types. */
std::string sigmf_datatype(const CaptureSpec &spec);

/* Bytes of one sample of the options' type, of one channel. */
uint32_t sample_stride(const CaptureSpec &spec);

/* The text of a number that reads back as the same double, as short as
 * that allows. */
std::string shortest_number(double v);

}  // namespace ks

#endif
