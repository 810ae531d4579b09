/* The writer core: checking the options, handing the capture to its
 * container, and the write path every container shares (convert, append,
 * checksum), with the end of a capture on a failed write. */
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "blue_layout.h"
#include "byte_order.h"
#include "formats/formats.h"
#include "formats/sigmf_doc.h"
#include "sample_types.h"
#include "writer_internal.h"

namespace ks {

namespace {

/* The last failed open of the calling thread, for
 * ks_iqfile_writer_last_open_error(). */
thread_local WriteFailure t_open_failure;
/* The names ks_iqfile_writer_plan() hands out. */
thread_local std::vector<std::string> t_plan;

// Stands in for a caught bad_alloc, which carries no details. The status has to be set, because a
// WriteFailure starts out as KS_ERR_SEND and run() would end the capture on that.
WriteFailure out_of_memory()
{
    WriteFailure f;
    f.status = KS_ERR_NOMEM;
    f.reason = "out of memory";
    return f;
}

/* A BLUE timecode counts seconds from 1950-01-01, and 0 is the field left
 * unset. */
bool after_blue_epoch(Timestamp t0)
{
    constexpr int64_t kEpoch = -static_cast<int64_t>(blue::kJ1950ToUnix);
    // The first second of 1950 passes only with nanoseconds above 0, since exactly
    // 1950-01-01T00:00:00Z would be stored as the unset 0.
    return t0.seconds > kEpoch || (t0.seconds == kEpoch && t0.nanoseconds > 0);
}

/* Checks what the capture's header, metadata or sidecar is to say. */
void check_description(const CaptureSpec &s)
{
    // An fs of 0 means no rate was given, so only a positive one counts as something to describe.
    if (s.format == IQFILE_WRITE_RAW && !s.sidecar &&
        (s.fs > 0.0 || s.has_fc || s.has_t0 || !s.metadata_json.empty()))
        refuse_options("a raw capture without its sidecar holds the samples alone: fs, fc, t0 and metadata "
                       "need the sidecar");
    if (s.format == IQFILE_WRITE_BLUE)
        check_blue_metadata(s);
    else
        check_sigmf_metadata(s.metadata_json);
}

/* The options as a spec, or a refusal saying which one is wrong. */
CaptureSpec check_options(const char *path, const ks_iqfile_writer_options_t *o)
{
    // Each option is checked before anything relies on it, and the first wrong one throws, so a
    // returned spec has passed every check here.
    if (path == nullptr || path[0] == '\0')
        refuse_options("the capture needs a path");
    if (o == nullptr)
        refuse_options("no options");
    CaptureSpec s;
    if (o->format != IQFILE_WRITE_SIGMF && o->format != IQFILE_WRITE_BLUE && o->format != IQFILE_WRITE_RAW)
        refuse_options("format " + std::to_string(o->format) + " is none of sigmf, blue and raw");
    s.format = o->format;
    /* The converter writes the complex types; a real capture would need a
     * decision about the imaginary parts that the caller should make. */
    const bool resume = o->resume != 0;
    // The value that asks for the capture's own type is exempt only on resume. In a new capture it
    // meets the same check as any other number.
    s.type_given = !(resume && o->sample_type == IQFILE_WRITE_CAPTURES_OWN);
    if (s.type_given && !is_stream_type(o->sample_type))
        refuse_options("sample type " + std::to_string(o->sample_type) +
                       " is not one of the complex types cf32, cf64, ci32, ci16, ci8");
    // The 0 is a placeholder that keeps the field a valid index into kSampleTypes. On resume
    // adopt_capture() puts the held type here, or refuses when no description tells it.
    s.sample_type = s.type_given ? static_cast<uint32_t>(o->sample_type) : 0;
    s.endian_given = !(resume && o->endian == IQFILE_WRITE_CAPTURES_OWN);
    if (s.endian_given && o->endian != 0 && o->endian != 1)
        refuse_options("endian " + std::to_string(o->endian) + " is neither 0 (le) nor 1 (be)");
    // When the order is left to the capture, adopt_capture() overwrites this with what the reader
    // reports, provided the capture has a description.
    s.big_endian = o->endian == 1;
    // Written as a negated condition so that NaN, which fails every comparison, is refused too. 0
    // passes and means that no rate is declared.
    if (!(std::isfinite(o->fs) && o->fs >= 0.0))
        refuse_options("fs " + shortest_number(o->fs) + " is not a sample rate (a finite number of Hz above 0)");
    s.fs = o->fs;
    s.has_fc = o->has_fc != 0;
    if (s.has_fc && !std::isfinite(o->fc))
        refuse_options("fc " + shortest_number(o->fc) + " is not a finite frequency");
    s.fc = s.has_fc ? o->fc : 0.0;
    s.has_t0 = o->has_t0 != 0;
    s.t0 = Timestamp{o->t0_seconds, o->t0_nanoseconds};
    if (s.has_t0 && !iso8601_can_write(s.t0))
        refuse_options("t0 lies outside the years 1 to 9999 that a capture's time stamp can hold");
    // Comes after the year range check, so that iso8601() is given only a time it can write.
    if (s.has_t0 && s.format == IQFILE_WRITE_BLUE && !after_blue_epoch(s.t0))
        refuse_options("t0 " + iso8601(s.t0) + " is not after 1950-01-01T00:00:00Z, where a BLUE timecode starts: "
                       "a timecode of 0 reads as no start time, and one below it is a time no BLUE reader expects");
    s.detached = o->detached != 0;
    if (s.detached && s.format != IQFILE_WRITE_BLUE)
        refuse_options("detached is for BLUE captures, whose header can sit beside the samples");
    s.sidecar = o->sidecar != 0;
    s.overwrite = o->overwrite != 0;
    s.resume = resume;
    // Without resume the count is dropped, whatever the caller left in the field.
    s.resume_samples = s.resume ? o->resume_samples : 0;
    if (o->metadata_json != nullptr)
        s.metadata_json = o->metadata_json;
    s.channels_given = !(resume && o->channels == 0);
    // 0 counts as one channel, so the stride computed from this is never multiplied by 0.
    s.channels = o->channels > 1 ? o->channels : 1;
    // The bound also keeps the stride small: 65536 channels of cf64 at 16 bytes a value make
    // 1048576 bytes a sample, well inside 32 bits.
    if (s.channels > 65536)
        refuse_options("channels " + std::to_string(s.channels) + " is more than a capture interleaves (1 to 65536)");
    if (s.channels > 1 && s.format == IQFILE_WRITE_BLUE)
        refuse_options("a BLUE capture holds one channel: " + std::to_string(s.channels) +
                       " channels go in a SigMF capture (or a raw one with its sidecar)");
    if (s.channels > 1 && s.format == IQFILE_WRITE_RAW && !s.sidecar)
        refuse_options("a raw capture without its sidecar cannot say it holds " + std::to_string(s.channels) +
                       " channels");
    // Last, because it reads the format, sidecar, rate, frequency, time and metadata fields filled
    // in above.
    check_description(s);
    return s;
}

// Names the files without touching them. adopt_capture() relies on the order: the file the reader
// opens comes first and, for SigMF, the metadata file second. The default case is raw, since
// check_options() lets no fourth format through.
std::vector<std::string> files_of(const CaptureSpec &spec, const std::string &path)
{
    switch (spec.format) {
    case IQFILE_WRITE_SIGMF: return sigmf_files(path);
    case IQFILE_WRITE_BLUE: return blue_files(spec, path);
    default: return raw_files(spec, path);
    }
}

// The container enters what it creates in `created`, whose destructor removes those files unless
// the open gets as far as keep().
std::unique_ptr<WriterContainer> create(const CaptureSpec &spec, const std::string &path, CreatedFiles &created)
{
    switch (spec.format) {
    case IQFILE_WRITE_SIGMF: return create_sigmf(spec, path, created);
    case IQFILE_WRITE_BLUE: return create_blue(spec, path, created);
    default: return create_raw(spec, path, created);
    }
}

/* A capture taken up again: its payload cut back to the samples it keeps,
 * and their checksum taken, read back from the file. */
void take_up(ks_iqfile_writer &w)
{
    WriterContainer &c = *w.container;
    OutputFile &f = c.payload();
    const uint64_t samples = w.spec.resume_samples;
    const uint64_t start = c.payload_start();
    // Rearranged as a division so that the test itself cannot overflow: once it passes, start +
    // samples * stride fits in 64 bits. With start 0 and a stride of 8 the largest count accepted
    // is 2305843009213693951.
    if (samples > (UINT64_MAX - start) / w.stride)
        refuse_options("resume_samples " + std::to_string(samples) + " is more than any file holds");
    const uint64_t keep = samples * w.stride;
    // Comes before the cut, so a file that is too short is refused with its length unchanged. The
    // status stays at the default KS_ERR_SEND, with EINVAL as the errno.
    if (f.size() < start + keep) {
        WriteFailure failure;
        failure.os_errno = EINVAL;
        failure.filename = f.path();
        failure.reason = "holds fewer than the " + std::to_string(samples) + " samples to keep";
        throw failure;
    }
    // Everything past the kept samples goes here, and a later failure of the open does not bring
    // it back, which is why the checks stand above it.
    f.cut_to(start + keep);
    // The digest has to cover the whole payload, so the kept bytes are hashed again before new
    // ones are added. No thread can be lent yet, as the caller has no writer until the open
    // returns, so this hashes inline.
    if (c.checksums()) {
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunkBytes]);
        for (uint64_t done = 0; done < keep;) {
            const uint64_t n = keep - done < kChunkBytes ? keep - done : kChunkBytes;
            f.read_at(start + done, chunk.get(), static_cast<size_t>(n));
            w.hash.update(chunk.get(), static_cast<size_t>(n));
            done += n;
        }
    }
    // Set before begin() runs, so the container and every later count start from the kept samples.
    w.payload_bytes = keep;
}

/* The start a capture segment or an annotation asks for: the next sample,
 * or one already written. */
uint64_t sample_start(const ks_iqfile_writer &w, uint64_t start)
{
    // Exact, because payload_bytes only ever grows by whole samples. With four ci16 channels the
    // stride is 16, so 160 bytes written make 10 the next sample: a start of 10 is accepted and 11
    // refused.
    const uint64_t next = w.payload_bytes / w.stride;
    if (start == IQFILE_WRITE_NEXT_SAMPLE)
        return next;
    if (start > next)
        refuse_options("start " + std::to_string(start) + " lies past the next sample, " + std::to_string(next));
    return start;
}

/* Appends whole samples. What the file took is kept as whole samples (a
 * partial one is cut off again) and counted before a failure is thrown. */
void append_samples(ks_iqfile_writer &w, const uint8_t *bytes, uint64_t length)
{
    WriterContainer &c = *w.container;
    OutputFile &f = c.payload();
    int error = 0;
    // A short append is no exception here: the count and the errno come back, so that the part
    // that arrived can be accounted for first.
    const uint64_t took = f.append(bytes, length, &error);
    // With a stride of 8, a write of 80 bytes that stops after 45 keeps 40, which is 5 samples,
    // and the other 5 bytes are cut off below.
    const uint64_t kept = took - took % w.stride;
    // Only the kept bytes are hashed, and only after the append, so the checksum covers the same
    // bytes as payload_bytes.
    if (c.checksums())
        w.hash.update(bytes, static_cast<size_t>(kept));
    w.payload_bytes += kept;
    if (took == length)
        return;
    // Uses payload_bytes after it was raised, so the cut falls right behind the last whole sample.
    // The result is ignored because the append's errno is the failure to report.
    if (kept != took)
        f.truncate(c.payload_start() + w.payload_bytes);
    fail_os(error, f.path());
}

/* A write failed: the capture ends as the file holds it. Later failures
 * while finishing are not the caller's news; the first one is. */
void end_capture(ks_iqfile_writer &w)
{
    // No more samples will come, so a lent thread is let out now instead of waiting for a close.
    // It hashes what the ring still holds before it leaves.
    w.hash.release();
    try {
        w.container->finish(w);
    } catch (...) {
    }
    // A try of its own, so the files are closed even when finish() threw.
    try {
        w.container->close_files();
    } catch (...) {
    }
    // From here run() answers every operation with the first failure's status, and
    // ks_iqfile_writer_close() has nothing left to finish.
    w.state = ks_iqfile_writer::State::ended;
}

/* n complex values: whole samples of every channel. */
void convert_and_append(ks_iqfile_writer &w, const float *iq, uint64_t n)
{
    const CaptureSpec &s = w.spec;
    // Bytes of one complex value of one channel, while w.stride covers all channels. n counts
    // values, so it is multiplied by this one.
    const uint64_t value_bytes = sample_stride(s);
    if (s.sample_type == 0 && s.big_endian == kHostBigEndian) {
        /* cf32 in the host's order is the caller's memory as it stands. */
        append_samples(w, reinterpret_cast<const uint8_t *>(iq), n * value_bytes);
        return;
    }
    /* Chunks of whole samples, so that a failed append keeps whole ones. */
    const uint64_t per_chunk = (kChunkBytes / w.stride > 0 ? kChunkBytes / w.stride : 1) * s.channels;
    // The largest chunk this call needs. The buffer grows to that and is kept for later calls, so
    // a run of equal writes allocates once.
    const uint64_t first = n < per_chunk ? n : per_chunk;
    if (w.scratch_bytes < first * value_bytes) {
        const uint64_t bytes = first * value_bytes;
        // Allocated as doubles so that the memory is aligned for the widest component, with the
        // size rounded up: 5 ci16 values take 20 bytes, hence 3 doubles. If the allocation throws,
        // nothing of this call has been appended and the old buffer still matches scratch_bytes.
        w.scratch.reset(new double[(bytes + sizeof(double) - 1) / sizeof(double)]);
        w.scratch_bytes = bytes;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(w.scratch.get());
    for (uint64_t done = 0; done < n;) {
        const uint64_t count = n - done < per_chunk ? n - done : per_chunk;
        // Each complex value is two floats, so `done` values lie 2 * done floats into the input.
        convert_samples_ordered(s.sample_type, iq + 2 * done, count, out, w.meters, s.big_endian);
        // Throws on a short write, which leaves the loop. The chunks before it are already counted
        // and hashed.
        append_samples(w, out, count * value_bytes);
        done += count;
    }
}

/* Runs one operation of an open writer; a failure is kept on the record
 * and its status returned. A failure of the file system while writing
 * samples ends the capture. */
template <typename Operation>
int run(ks_iqfile_writer_t *w, bool ends_on_failure, Operation op)
{
    // A closed writer answers without touching the record, so the failure that a close left there
    // can still be read.
    if (w->state == ks_iqfile_writer::State::closed)
        return KS_ERR_CLOSED;
    if (w->state == ks_iqfile_writer::State::ended)
        return w->failure.status;
    try {
        op();
        return KS_OK;
    } catch (const WriteFailure &f) {
        // Replaces an earlier failure. A success does not clear the record, so it describes the
        // last operation that failed and not necessarily the last one called.
        w->failure = f;
    } catch (const std::bad_alloc &) {
        w->failure = out_of_memory();
    }
    // Refused options and a lack of memory have other statuses and leave the capture open, so the
    // caller may correct the call and go on.
    if (ends_on_failure && w->failure.status == KS_ERR_SEND)
        end_capture(*w);
    return w->failure.status;
}

}  // namespace

// Tries every file even after one fails, so that no descriptor stays open because of another
// file's error, then throws the first failure.
void close_all(std::initializer_list<OutputFile *> files)
{
    bool failed = false;
    WriteFailure first;
    for (OutputFile *f : files) {
        try {
            f->close();
        } catch (const WriteFailure &e) {
            if (!failed)
                first = e;
            failed = true;
        }
    }
    if (failed)
        throw first;
}

uint32_t sample_stride(const CaptureSpec &spec)
{
    return kSampleTypes[spec.sample_type].stride();
}

// Byte-wide components have no order to state: ci8 stays "ci8", while ci16 becomes "ci16_le" or
// "ci16_be".
std::string sigmf_datatype(const CaptureSpec &spec)
{
    const SampleType &t = kSampleTypes[spec.sample_type];
    if (t.component_bytes == 1)
        return t.name;
    return std::string(t.name) + (spec.big_endian ? "_be" : "_le");
}

// Tries 15, 16 and 17 significant digits and stops at the first text that reads back as the same
// double. 17 digits always do: 0.1 stops at 15 as "0.1", while 0.1 + 0.2 needs all 17 and gives
// "0.30000000000000004".
std::string shortest_number(double v)
{
    char text[32];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        // NaN never equals itself, so without the isfinite test it would be printed three times
        // over to the same text.
        if (std::strtod(text, nullptr) == v || !std::isfinite(v))
            break;
    }
    return text;
}

// What a container gets when it does not override this: a refusal with KS_ERR_INVALID, after which
// the capture goes on.
void WriterContainer::add_capture(ks_iqfile_writer &, uint64_t, bool, double, bool, Timestamp, const Members &)
{
    refuse_options("this capture keeps no SigMF metadata for capture segments");
}

void WriterContainer::annotate(ks_iqfile_writer &, uint64_t, uint64_t, const std::string *, const Members &)
{
    refuse_options("this capture keeps no SigMF metadata for annotations");
}

}  // namespace ks

extern "C" {

ks_iqfile_writer_t *ks_iqfile_writer_open(const char *path, const ks_iqfile_writer_options_t *options)
{
    // Cleared first, so that the last open error never describes an earlier open of this thread.
    ks::t_open_failure = ks::WriteFailure();
    try {
        std::unique_ptr<ks_iqfile_writer_t> w(new ks_iqfile_writer_t());
        w->spec = ks::check_options(path, options);
        if (w->spec.resume) {
            // Runs before anything is created, so a capture that does not match the options is
            // refused with its files as they were.
            ks::adopt_capture(w->spec, ks::files_of(w->spec, path));
            /* The capture's own frequency may now clash with a keyword. */
            ks::check_description(w->spec);
        }
        // Computed only now because on resume the sample type may have come from the capture.
        w->stride = ks::sample_stride(w->spec) * w->spec.channels;
        /* A failed open removes what it created (or replaced), and only
         * that: a capture being taken up keeps its files. */
        ks::CreatedFiles created;
        w->container = ks::create(w->spec, path, created);
        if (w->spec.resume)
            ks::take_up(*w);
        // Follows take_up(), so that the container starts with payload_bytes already counting the
        // kept samples.
        w->container->begin(*w);
        // Appends go to the file position, which in a resumed file need not be at the end after
        // its kept samples were read back.
        w->container->payload().seek_end();
        // Comes after the last step that can throw. Until here an exception destroys `created`,
        // which removes the new files, and then the writer.
        created.keep();
        return w.release();
    } catch (const ks::WriteFailure &f) {
        ks::t_open_failure = f;
    } catch (const std::bad_alloc &) {
        ks::t_open_failure = ks::out_of_memory();
    }
    return nullptr;
}

// The strings belong to the calling thread's record: they hold until its next open, and another
// thread sees its own record instead.
const char *ks_iqfile_writer_last_open_error(int *os_errno, const char **filename)
{
    if (os_errno != nullptr)
        *os_errno = ks::t_open_failure.os_errno;
    if (filename != nullptr)
        *filename = ks::t_open_failure.filename.c_str();
    return ks::t_open_failure.reason.c_str();
}

// Checks the options as an open would but neither creates files nor looks at a capture to resume.
// A refusal returns 0 and leaves the last open error alone. The names stay valid until this thread
// plans again.
size_t ks_iqfile_writer_plan(const char *path, const ks_iqfile_writer_options_t *options, const char *names[2])
{
    try {
        const ks::CaptureSpec spec = ks::check_options(path, options);
        ks::t_plan = ks::files_of(spec, path);
    } catch (...) {
        return 0;
    }
    for (size_t i = 0; i < ks::t_plan.size() && i < 2; ++i)
        names[i] = ks::t_plan[i].c_str();
    return ks::t_plan.size() < 2 ? ks::t_plan.size() : 2;
}

int ks_iqfile_writer_write(ks_iqfile_writer_t *w, const float *iq, uint64_t n)
{
    // Answered outside run(), so this refusal leaves no entry in the writer's failure record.
    if (n > 0 && iq == nullptr)
        return KS_ERR_INVALID;
    return ks::run(w, true, [&] {
        // n counts values over all channels: with 4 channels, 12 values are 3 samples, and 10 are
        // refused before any is written.
        if (n % w->spec.channels != 0)
            ks::refuse_options(std::to_string(n) + " values are not whole samples of " +
                               std::to_string(w->spec.channels) + " channels");
        if (n > 0)
            ks::convert_and_append(*w, iq, n);
    });
}

int ks_iqfile_writer_take_checksum(ks_iqfile_writer_t *w)
{
    /* The container is set at open and never changes: it may be asked from
     * this thread while the writer's own thread writes. */
    if (!w->container->checksums())
        return KS_ERR_CLOSED;
    // Blocks the lent thread until the writer closes, a failed write ends the capture or the
    // digest is asked for. It bypasses run(), whose state and failure record belong to the
    // writer's own thread.
    return w->hash.serve();
}

int ks_iqfile_writer_write_encoded(ks_iqfile_writer_t *w, const void *bytes, uint64_t length)
{
    if (length > 0 && bytes == nullptr)
        return KS_ERR_INVALID;
    return ks::run(w, true, [&] {
        // The bytes are stored as given, neither converted nor metered, so their length is all
        // that is checked. Two ci16 channels make 8 bytes a sample: 24 bytes pass and 20 do not.
        if (length % w->stride != 0)
            ks::refuse_options(std::to_string(length) + " bytes are not a whole number of " +
                               ks::kSampleTypes[w->spec.sample_type].name + " samples of " +
                               (w->spec.channels > 1 ? std::to_string(w->spec.channels) + " channels, " : "") +
                               std::to_string(w->stride) + " bytes");
        if (length > 0)
            ks::append_samples(*w, static_cast<const uint8_t *>(bytes), length);
    });
}

namespace ks {
namespace {

/* The members a caller gives, refusing those the writer sets itself. */
Members members_of(const char *const *names, const char *const *values, size_t count,
                   std::initializer_list<const char *> own)
{
    Members members;
    for (size_t i = 0; i < count; ++i) {
        // The arrays may be null when count is 0, because they are looked at only inside the loop.
        if (names == nullptr || values == nullptr || names[i] == nullptr || values[i] == nullptr)
            refuse_options("a member needs a name and a value");
        for (const char *o : own) {
            // Compared without regard to case, so "Core:Frequency" is refused just like
            // "core:frequency".
            if (strcasecmp(names[i], o) == 0)
                refuse_options(std::string(names[i]) + " is the writer's to set, from its own argument");
        }
        members.emplace_back(names[i], values[i]);
    }
    return members;
}

}  // namespace
}  // namespace ks

int ks_iqfile_writer_add_capture(ks_iqfile_writer_t *w, uint64_t start, double fc, int32_t has_fc,
                                 int64_t t0_seconds, uint32_t t0_nanoseconds, int32_t has_t0)
{
    return ks_iqfile_writer_add_capture_members(w, start, fc, has_fc, t0_seconds, t0_nanoseconds, has_t0, nullptr,
                                                nullptr, 0);
}

int ks_iqfile_writer_add_capture_members(ks_iqfile_writer_t *w, uint64_t start, double fc, int32_t has_fc,
                                         int64_t t0_seconds, uint32_t t0_nanoseconds, int32_t has_t0,
                                         const char *const *names, const char *const *values, size_t count)
{
    // A failure here does not end the capture, even one of the file system, so samples can still
    // be written after it.
    return ks::run(w, false, [&] {
        const ks::Members members =
            ks::members_of(names, values, count, {"core:sample_start", "core:frequency", "core:datetime"});
        const ks::Timestamp t0{t0_seconds, t0_nanoseconds};
        if (has_fc != 0 && !std::isfinite(fc))
            ks::refuse_options("fc " + ks::shortest_number(fc) + " is not a finite frequency");
        if (has_t0 != 0 && !ks::iso8601_can_write(t0))
            ks::refuse_options("t0 lies outside the years 1 to 9999 that a capture's time stamp can hold");
        w->container->add_capture(*w, ks::sample_start(*w, start), has_fc != 0, fc, has_t0 != 0, t0, members);
    });
}

int ks_iqfile_writer_annotate(ks_iqfile_writer_t *w, uint64_t start, const char *comment, uint64_t count)
{
    // A null comment becomes an empty one here, whereas the call with members passes null on to
    // the container as no comment at all.
    return ks_iqfile_writer_annotate_members(w, start, comment != nullptr ? comment : "", count, nullptr, nullptr, 0);
}

int ks_iqfile_writer_annotate_members(ks_iqfile_writer_t *w, uint64_t start, const char *comment, uint64_t count,
                                      const char *const *names, const char *const *values, size_t member_count)
{
    return ks::run(w, false, [&] {
        const ks::Members members = ks::members_of(names, values, member_count,
                                                   {"core:sample_start", "core:sample_count", "core:comment"});
        const std::string text = comment != nullptr ? comment : "";
        // The pointer leads to a local string that is gone once this operation returns, so a
        // container has to copy the text it keeps.
        w->container->annotate(*w, ks::sample_start(*w, start), count, comment != nullptr ? &text : nullptr, members);
    });
}

const char *ks_iqfile_writer_owned_member(size_t index)
{
    return ks::owned_member(index);
}

int ks_iqfile_writer_flush(ks_iqfile_writer_t *w)
{
    return ks::run(w, false, [&] {
        // The update goes first, so that what it writes is covered by the sync.
        w->container->update(*w);
        w->container->sync();
    });
}

int ks_iqfile_writer_close(ks_iqfile_writer_t *w)
{
    /* A thread lent for the checksum hands it back first, whatever the
     * container: it waits for nothing else. */
    w->hash.release();
    // After a failed write the files are already finished and closed, and that write reported the
    // failure, so this only marks the writer closed. A second close also ends here with KS_OK.
    if (w->state != ks_iqfile_writer::State::open) {
        w->state = ks_iqfile_writer::State::closed;
        return KS_OK;
    }
    int status = KS_OK;
    try {
        // Finishing comes before the check, so the files are examined in their final form. If it
        // throws, the check is skipped but the files are still closed below.
        w->container->finish(*w);
        w->container->check_files(*w);
    } catch (const ks::WriteFailure &f) {
        w->failure = f;
        status = f.status;
    } catch (const std::bad_alloc &) {
        w->failure = ks::out_of_memory();
        status = KS_ERR_NOMEM;
    }
    try {
        w->container->close_files();
    } catch (const ks::WriteFailure &f) {
        // An earlier failure from finishing or checking is kept, since a close error after it is
        // likely only a consequence.
        if (status == KS_OK) {
            w->failure = f;
            status = f.status;
        }
    }
    // Set even when something failed: a close is not retried, and its status and the record are
    // what remains of it.
    w->state = ks_iqfile_writer::State::closed;
    return status;
}

void ks_iqfile_writer_destroy(ks_iqfile_writer_t *w)
{
    if (w == nullptr)
        return;
    // The status is dropped and the record goes with the writer, so a caller who wants to know
    // whether the capture was completed has to close it first.
    ks_iqfile_writer_close(w);
    delete w;
}

// The strings live in the writer, so they hold only until its next failure or its destruction.
const char *ks_iqfile_writer_error(const ks_iqfile_writer_t *w, int *os_errno, const char **filename)
{
    if (os_errno != nullptr)
        *os_errno = w->failure.os_errno;
    if (filename != nullptr)
        *filename = w->failure.filename.c_str();
    return w->failure.reason.c_str();
}

void ks_iqfile_writer_track_clipping(ks_iqfile_writer_t *w, int on)
{
    w->meters.track_clipping = on != 0;
}

double ks_iqfile_writer_peak(const ks_iqfile_writer_t *w)
{
    // Measured by the converter, so samples that bypass it, such as cf32 in the host's order or
    // encoded bytes, do not move it.
    return static_cast<double>(w->meters.peak);
}

double ks_iqfile_writer_clip_fraction(const ks_iqfile_writer_t *w)
{
    return w->meters.clip_fraction();
}

uint64_t ks_iqfile_writer_samples_written(const ks_iqfile_writer_t *w)
{
    // Samples per channel, not values. A resumed capture counts the ones it kept, and a failed
    // write only the whole ones that reached the file.
    return w->payload_bytes / w->stride;
}

int ks_iqfile_writer_is_open(const ks_iqfile_writer_t *w)
{
    // 0 also for a capture that a failed write ended, before anybody has closed it.
    return w->state == ks_iqfile_writer::State::open ? 1 : 0;
}

int32_t ks_iqfile_writer_format(const ks_iqfile_writer_t *w)
{
    return w->spec.format;
}

uint32_t ks_iqfile_writer_channels(const ks_iqfile_writer_t *w)
{
    return w->spec.channels;
}

int32_t ks_iqfile_writer_sample_type(const ks_iqfile_writer_t *w)
{
    return static_cast<int32_t>(w->spec.sample_type);
}

int32_t ks_iqfile_writer_endian(const ks_iqfile_writer_t *w)
{
    return w->spec.big_endian ? 1 : 0;
}

size_t ks_iqfile_writer_path_count(const ks_iqfile_writer_t *w)
{
    return w->container->files().size();
}

const char *ks_iqfile_writer_path(const ks_iqfile_writer_t *w, size_t index)
{
    const std::vector<std::string> &files = w->container->files();
    // An index past the end gives null, so a caller can walk the paths without asking for the
    // count.
    return index < files.size() ? files[index].c_str() : nullptr;
}

}  // extern "C"
