/* Reader core: the record, file-type detection, the operations every
 * container shares, and the plain accessors. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "change_watch.h"
#include "checks.h"
#include "formats/formats.h"
#include "reader_internal.h"

// Opening a capture turns a path and the caller's hints into a filled record, and the C functions
// then read, seek and describe it. The open functions funnel into ks_iqfile_open_chosen(), which
// runs open_capture(): it seeds the record from the hints, lets detect() pick a container, settles
// the channel and runs the checks. Steps that fail throw an OpenRefusal, which is caught at the C
// boundary and kept per thread for ks_iqfile_last_open_error(). After that, reads, seeks and
// counts go through the record's container, while the read functions here advance the position.
// ks_iqfile_close() releases the record and must come last.
ks_iqfile::ks_iqfile() = default;
// Defined here rather than in the header because the record owns a ChangeWatch by unique_ptr, and
// the header declares that type without defining it: deleting it needs the complete type.
ks_iqfile::~ks_iqfile() = default;

namespace ks {

// An os_errno of 0 marks a refusal for content, so remember() takes the words from `reason` and
// not from strerror().
void refuse(std::string reason)
{
    throw OpenRefusal{0, std::string(), std::move(reason)};
}

namespace {

/* Opens without blocking and without following into anything that is not
 * a file: a FIFO without a writer would block the open itself, and a
 * device or a pipe would then read forever while its length measures
 * nothing. Returns the descriptor, or -1 with the errno (EISDIR for a
 * directory, kNotRegularFile for any other kind) in *error. */
int open_regular(const std::string &path, int *error)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO; it is cleared again below, once the
    // descriptor is known to be a regular file. O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // The check uses fstat on the open descriptor, not stat on the name, so it describes the very
    // file that will be read even if the name is replaced meanwhile.
    struct stat st;
    int refusal = 0;
    if (fstat(fd, &st) != 0)
        refusal = errno;
    else if (S_ISDIR(st.st_mode))
        refusal = EISDIR;  // fopen would take it; its reads then fail while it measures INT64_MAX bytes
    else if (!S_ISREG(st.st_mode))
        refusal = kNotRegularFile;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = errno;
    // Each errno was saved in `refusal` before this point, because close() may overwrite it.
    if (refusal != 0) {
        ::close(fd);
        *error = refusal;
        return -1;
    }
    return fd;
}

}  // namespace

// Never returns. kNotRegularFile is this reader's own code and not an errno, so it becomes a
// content refusal with words; a real errno travels on with the filename.
void refuse_os(int error, const std::string &filename)
{
    if (error == kNotRegularFile) {
        // The descriptor is closed by now, so the kind is looked up again by name; if the name has
        // gone or cannot be examined, the general wording stands in.
        struct stat st;
        const char *kind = stat(filename.c_str(), &st) == 0 ? kind_of_file(st.st_mode) : "not a regular file";
        refuse(filename + " is " + kind + ": only a regular file can be read as a capture");
    }
    // An errno of 0 would read as a content refusal with no reason, so it is replaced by EIO.
    throw OpenRefusal{error != 0 ? error : EIO, filename, std::string()};
}

// On success *error is set to 0, so a caller may test either the pointer or the error. `error` may
// be null when the caller does not need the cause.
FilePtr open_binary(const std::string &path, int *error)
{
    int err = 0;
    FilePtr f;
    const int fd = open_regular(path, &err);
    if (fd >= 0) {
        // fdopen takes over the descriptor only when it succeeds; on failure it still belongs to
        // this function and has to be closed here, after errno is saved.
        f.reset(fdopen(fd, "rb"));
        if (!f) {
            err = errno;
            ::close(fd);
        }
    }
    if (error != nullptr)
        *error = err;
    return f;
}

FilePtr open_or_refuse(const std::string &path)
{
    int error = 0;
    FilePtr f = open_binary(path, &error);
    if (!f)
        refuse_os(error, path);
    return f;
}

// Everything that can fail comes before the first write to `entry`, so a false return leaves the
// entry as it was.
bool make_keyword(KeywordEntry &entry, const char *tag, size_t tag_len, char type_code,
                  uint64_t element_size, uint64_t count, const uint8_t *data)
{
    // Dividing first detects a product that would wrap. With element_size 8 and count 2^61 the
    // product is 2^64, which would wrap to 0; the limit UINT64_MAX / 8 is 2^61 - 1, so the entry
    // is refused.
    if (element_size != 0 && count > UINT64_MAX / element_size)
        return false;
    const uint64_t bytes = count * element_size;
    // Leaves room for the spare byte: bytes + 1 below must not wrap, nor exceed size_t where that
    // is narrower than 64 bits.
    if (bytes > SIZE_MAX - 1)
        return false;
    /* One spare byte so that an empty value still owns a buffer. */
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[bytes + 1]);
    if (!buf)
        return false;
    if (bytes != 0)
        std::memcpy(buf.get(), data, bytes);
    // The spare byte is zero, so a text value can also be read as a C string. It is not part of
    // element_size * count.
    buf[bytes] = 0;
    // At most 255 bytes of the tag are kept, and the terminator goes right after them: a 300-byte
    // tag ends at index 255, a 4-byte tag at index 4.
    const size_t n = tag_len < 255 ? tag_len : 255;
    std::memcpy(entry.view.tag, tag, n);
    entry.view.tag[n] = '\0';
    entry.view.type_code = type_code;
    entry.view.element_size = element_size;
    entry.view.count = count;
    // The view takes the address before ownership moves on the next line. Moving a unique_ptr
    // leaves the heap block where it is, so the pointer stays valid.
    entry.view.data = buf.get();
    entry.bytes = std::move(buf);
    return true;
}

// Being noexcept, it can be used while a container is opened without turning a failed allocation
// into a failed open.
void append_keyword(std::vector<KeywordEntry> &list, KeywordEntry &&entry) noexcept
{
    try {
        list.push_back(std::move(entry));
    } catch (...) {
        /* Optional metadata: losing one entry is better than failing open. */
    }
}

bool ends_with(const std::string &s, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    // The size test comes first: for a string shorter than the suffix the subtraction would wrap.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string quoted(const char *bytes, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t i = 0; i < n; ++i) {
        // A plain char may be signed; without the cast a byte such as 0xff would be negative and
        // give a wrong index into kHex.
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A backslash is escaped too, so a literal \x in the file cannot be mistaken for an escape
        // written here. The bytes "A\" followed by a newline come out as 'A\x5c\x0a'.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + "'";
}

std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The buffer only grows, and its old contents are not carried over. The new block is allocated
// before the old one is released, so a failure leaves the old buffer and its capacity usable;
// pointers into the old one end with a successful growth.
bool ensure_scratch(ks_iqfile &r, uint64_t bytes)
{
    if (r.scratch_capacity >= bytes)
        return true;
    if (bytes > SIZE_MAX)
        return false;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[bytes]);
    if (!grown)
        return false;
    r.scratch = std::move(grown);
    r.scratch_capacity = bytes;
    return true;
}

uint64_t saturating_u64(double v)
{
    // Written as a negated comparison so that NaN, which compares false with everything, lands
    // here as well.
    if (!(v >= 1.0))
        return 0;
    // The constant is 2^64, the first value a uint64_t cannot hold; converting it or anything
    // larger would be undefined. Below it the cast truncates, so 3.9 gives 3.
    if (v >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

}  // namespace ks

namespace {

/* The one place that decides what a capture is. Names decide only where
 * the content cannot: a .sigmf-data payload and a detached BLUE payload are
 * plain samples, and a .sigmf-meta document stands for its recording.
 * Everything else is told by its first bytes, or by those of the GNU Radio
 * header file NAME.hdr that describes the samples in NAME. */
std::unique_ptr<ks::Container> detect(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    // These three names are settled before the file is opened here, so their openers receive the
    // path and no open stream.
    if (ks::ends_with(path, ".sigmf-data"))
        return ks::open_sigmf_data(r, path);
    if (ks::ends_with(path, ".sigmf-meta"))
        return ks::open_sigmf_meta(r, path);
    if (ks::ends_with(path, ".det"))
        return ks::open_blue_payload(r, path);

    // From here on the record holds the open stream, and the first bytes read from it are passed
    // to the tests. A short file gives a smaller probe.count, so a test must not look past that
    // count.
    r.file = ks::open_or_refuse(path);
    uint8_t block[ks::kProbeBytes];
    const ks::Probe probe{block, std::fread(block, 1, sizeof block, r.file.get())};
    if (probe.count >= 4 && std::memcmp(block, "BLUE", 4) == 0)
        return ks::open_blue(r, path, probe);
    if (ks::pcap_sniff(probe))
        return ks::open_pcap(r, path, probe);
    if (ks::gnuradio_sniff(probe)) {
        // Header content under any other name means that the headers lie in the file with the
        // samples.
        if (!ks::ends_with(path, ".hdr"))
            return ks::open_gnuradio(r, path);
        /* A header file of its own: the samples are in the file it is
         * named after. */
        const std::string data_path = path.substr(0, path.size() - 4);
        // Takes the header stream out of the record first, since r.file must be the samples file
        // from here on. Both are then handed to the detached opener.
        ks::FilePtr header_file = std::move(r.file);
        int error = 0;
        r.file = ks::open_binary(data_path, &error);
        // A missing samples file gets its own wording, because the user named the header and would
        // not expect an error about another path. Other failures go to refuse_os() with the
        // samples path.
        if (!r.file && error == ENOENT)
            ks::refuse(path + " is a GNU Radio header file, but the samples file " + data_path +
                       " it describes is not there");
        if (!r.file)
            ks::refuse_os(error, data_path);
        return ks::open_gnuradio_detached(r, data_path, path, std::move(header_file));
    }
    if (ks::sigmf_archive_sniff(probe))
        return ks::open_sigmf_archive(r, path);
    // Reached when the bytes were not recognised as an archive. It runs before the fallbacks
    // below, which would otherwise take the file as samples.
    ks::sigmf_refuse_unreadable_archive(path);
    std::string header_path;
    ks::FilePtr header_file;
    if (ks::gnuradio_header_beside(path, &header_path, &header_file))
        return ks::open_gnuradio_detached(r, path, header_path, std::move(header_file));
    // The hinted mode sets how many numbers a text row should have: one for a scalar sample, two
    // for a complex one.
    const int columns = r.sample_mode == IQFILE_MODE_SCALAR ? 1 : 2;
    // The .csv name counts even when the content test fails; without either, the file is taken as
    // raw samples, the last resort that matches anything.
    if (ks::csv_sniff(block, probe.count, columns) || ks::ends_with(path, ".csv"))
        return ks::open_csv(r, path, auto_hint, probe);
    return ks::open_raw(r, path, auto_hint);
}

/* Why this thread's last open failed; see ks_iqfile_last_open_error. */
thread_local ks::OpenRefusal last_refusal;
// Kept beside last_refusal because the text may come from strerror(), and
// ks_iqfile_last_open_error() hands out a pointer that must outlive its call.
thread_local std::string last_reason_text;

/* Several channels are read one at a time: a one-dimensional read that
 * took their samples in turn would mix them without a word. */
void choose_channel(ks_iqfile &r, int32_t channel)
{
    // Has to run after detect(), which is where a container can set num_channels. With four
    // channels, -1 is refused and 0 to 3 are accepted; with one channel, -1 means channel 0.
    const uint32_t n = r.num_channels;
    const std::string range = "(0 to " + std::to_string(n - 1) + ")";
    if (channel < 0 && n > 1)
        ks::refuse("core:num_channels is " + std::to_string(n) + ": the recording interleaves " + std::to_string(n) +
                   " channels; choose one with channel= " + range + ", whose samples are then read (and " +
                   "read_channels() reads all of them)");
    if (channel >= 0 && static_cast<uint32_t>(channel) >= n)
        ks::refuse("channel " + std::to_string(channel) + " is not a channel of the capture, which has " +
                   std::to_string(n) + (n == 1 ? " channel " : " channels ") + range);
    r.channel = channel < 0 ? 0 : static_cast<uint32_t>(channel);
}

// Throws on every failure and never returns null. The record is held by a unique_ptr throughout,
// so a refusal at any step also closes the files it opened.
ks_iqfile_t *open_capture(const char *path, int32_t stype, int32_t endian, int32_t channel,
                         const char *recording, bool stream_chosen, uint32_t stream_id)
{
    if (path == nullptr)
        ks::refuse("no path given");
    // Must precede the table lookup below, which uses stype as an index.
    if (stype < -1 || stype >= ks::kSampleTypeCount)
        ks::refuse("sample type hint " + std::to_string(stype) + " is not -1 (auto) or 0 to " +
                   std::to_string(ks::kSampleTypeCount - 1));
    auto r = std::make_unique<ks_iqfile>();
    const bool auto_hint = stype == IQFILE_STYPE_AUTO;
    // With no hint the first table entry serves as the starting type, and auto_hint tells the
    // openers that it was not the caller's choice. sample_type_source records the same
    // distinction.
    const ks::SampleType &hinted = ks::kSampleTypes[auto_hint ? 0 : stype];
    r->component_type = hinted.component;
    r->sample_mode = hinted.is_complex ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
    r->endian = endian == 0 ? IQFILE_ENDIAN_LE : IQFILE_ENDIAN_BE;
    r->stream_chosen = stream_chosen;
    r->stream_id = stream_id;
    r->sample_type_source = auto_hint ? IQFILE_STYPE_FROM_DEFAULT : IQFILE_STYPE_FROM_HINT;
    r->path = path;
    if (recording != nullptr)
        r->wanted_recording = recording;
    r->container = detect(*r, path, auto_hint);
    // Whether a stream can be chosen is known only once the container is, so the test waits until
    // after detection. Without it the caller's choice would be ignored silently.
    if (stream_chosen && r->container->file_type() != IQFILE_FTYPE_PCAP)
        ks::refuse("stream_id is for packet captures of DIFI streams; this capture is none");
    // recording_taken is set by an archive's open. If it is still false here, nothing used the
    // name the caller asked for.
    if (!r->wanted_recording.empty() && !r->recording_taken)
        ks::refuse(std::string(path) + " is no SigMF archive: recording= names one of the recordings an archive "
                   "holds");
    choose_channel(*r, channel);
    // The offset is copied once the container has settled data_offset; companion files with other
    // roles keep the offset they have.
    for (auto &file : r->files) {
        if (file->view.role == IQFILE_ROLE_DATA || file->view.role == IQFILE_ROLE_ARCHIVE)
            file->view.offset = r->data_offset;
    }
    ks::describe_capture(*r);
    ks::check_datetimes(*r);
    ks::check_opened(*r);
    // Ownership passes to the caller, who gives it back through ks_iqfile_close().
    return r.release();
}

// Must not throw, as it runs inside the catch handlers of a C function. Building the text can
// itself run out of memory; the fallback then only assigns an int and clears strings, which needs
// no allocation.
void remember(ks::OpenRefusal &&refusal) noexcept
{
    try {
        last_refusal = std::move(refusal);
        last_reason_text = last_refusal.os_errno != 0 ? std::strerror(last_refusal.os_errno) : last_refusal.reason;
    } catch (...) {
        /* Too short of memory to keep the words: the errno still tells. */
        last_refusal.os_errno = ENOMEM;
        last_refusal.filename.clear();
        last_refusal.reason.clear();
        last_reason_text.clear();
    }
}

}  // namespace

extern "C" {

ks_iqfile_t *ks_iqfile_open(const char *path, int32_t stype, int32_t endian)
{
    return ks_iqfile_open_chosen(path, stype, endian, -1, nullptr, 0, 0);
}

ks_iqfile_t *ks_iqfile_open_channel(const char *path, int32_t stype, int32_t endian, int32_t channel)
{
    return ks_iqfile_open_chosen(path, stype, endian, channel, nullptr, 0, 0);
}

ks_iqfile_t *ks_iqfile_open_recording(const char *path, int32_t stype, int32_t endian, int32_t channel,
                                      const char *recording)
{
    return ks_iqfile_open_chosen(path, stype, endian, channel, recording, 0, 0);
}

// The id comes with a separate flag because 0 is a possible stream id and could not also mean
// "none chosen".
ks_iqfile_t *ks_iqfile_open_stream(const char *path, int32_t stype, int32_t endian, int has_stream_id,
                                   uint32_t stream_id)
{
    return ks_iqfile_open_chosen(path, stype, endian, -1, nullptr, has_stream_id, stream_id);
}

ks_iqfile_t *ks_iqfile_open_chosen(const char *path, int32_t stype, int32_t endian, int32_t channel,
                                   const char *recording, int has_stream_id, uint32_t stream_id)
{
    // Clears what an earlier open on this thread left, so that after a success the error reads as
    // 0 with empty texts.
    remember(ks::OpenRefusal{});
    try {
        return open_capture(path, stype, endian, channel, recording, has_stream_id != 0, stream_id);
    } catch (ks::OpenRefusal &refusal) {
        // The handlers go from the most specific to the catch-all, so no C++ exception crosses
        // into a C caller; each path ends in the null return below.
        remember(std::move(refusal));
    } catch (const std::bad_alloc &) {
        remember(ks::OpenRefusal{ENOMEM, std::string(), std::string()});
    } catch (...) {
        remember(ks::OpenRefusal{0, std::string(), "the capture could not be opened"});
    }
    return nullptr;
}

// The pointers refer to this thread's own strings and hold until its next open, so a caller that
// needs them longer copies them. Call it on the thread whose open failed. A missing filename is
// given as an empty string, not null.
const char *ks_iqfile_last_open_error(int *os_errno, const char **filename)
{
    if (os_errno != nullptr)
        *os_errno = last_refusal.os_errno;
    if (filename != nullptr)
        *filename = last_refusal.filename.c_str();
    return last_reason_text.c_str();
}

// A thread inside ks_iqfile_help_reads() is waited for, so that thread must not use the record
// once its call has returned.
void ks_iqfile_close(ks_iqfile_t *r)
{
    if (r == nullptr)
        return;
    /* A lent thread leaves before anything it could touch goes. */
    r->helper.close();
    delete r;
}

// Blocks the calling thread until the record is closed, unless serve() refuses at once; the result
// is serve()'s own code.
int ks_iqfile_help_reads(ks_iqfile_t *r, void (*entered)(void *context), void *context)
{
    return r->helper.serve(entered, context);
}

int ks_iqfile_reads_helped(const ks_iqfile_t *r)
{
    return r->helper.serving() ? 1 : 0;
}

uint64_t ks_iqfile_read(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len)
{
    // out_len counts complex64 values, not floats: one sample takes 8 bytes, so `out` needs room
    // for two floats per counted value.
    const uint64_t c = count < out_len ? count : out_len;
    if (c == 0)
        return 0;
    const uint64_t got = r->container->read(*r, c, reinterpret_cast<uint8_t *>(out));
    // The container reports how many samples it delivered and the position is moved here; a
    // container that moved it as well would count them twice.
    r->position += got;
    if (!r->first_block_checked)
        ks::check_first_block(*r, out, got);
    return got;
}

uint64_t ks_iqfile_read_channels(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len)
{
    // Rounds down to samples that fit with all their channels. Room for 10 values with 4 channels
    // gives 2 samples, so 8 values are written and the last 2 stay untouched.
    const uint64_t whole = out_len / r->num_channels;
    const uint64_t c = count < whole ? count : whole;
    if (c == 0)
        return 0;
    // The flag changes what stride the output has, so it must not outlast this read. The
    // destructor clears it even if the read throws, and later plain reads give a single channel
    // again.
    struct AllChannels {
        ks_iqfile &r;
        explicit AllChannels(ks_iqfile &record) : r(record) { r.all_channels = true; }
        ~AllChannels() { r.all_channels = false; }
    } all(*r);
    const uint64_t got = r->container->read(*r, c, reinterpret_cast<uint8_t *>(out));
    r->position += got;
    return got;
}

uint32_t ks_iqfile_get_num_channels(const ks_iqfile_t *r) { return r->num_channels; }
uint32_t ks_iqfile_get_channel(const ks_iqfile_t *r) { return r->channel; }

// Lets a caller size its buffer by what is there rather than by a huge request. When the length
// cannot be measured, readable() is UINT64_MAX and n comes back unchanged.
uint64_t ks_iqfile_read_bound(ks_iqfile_t *r, uint64_t n)
{
    const uint64_t readable = r->container->readable(*r);
    return n < readable ? n : readable;
}

// Asks the container each time instead of returning the stored num_samples, so the answer can
// differ from one call to the next.
uint64_t ks_iqfile_get_num_samples(ks_iqfile_t *r)
{
    return r->container->count(*r);
}

int ks_iqfile_seek(ks_iqfile_t *r, int64_t index)
{
    if (r == nullptr || !r->file || index < 0)
        return KS_ERR_INVALID;
    // The cast is sound because negative indexes were refused above; whether the index lies within
    // the capture is for the container to decide.
    return r->container->seek(*r, static_cast<uint64_t>(index));
}

int ks_iqfile_seek_time(ks_iqfile_t *r, double seconds)
{
    if (r == nullptr || r->fs_source == IQFILE_FS_NONE)
        return KS_ERR_INVALID;
    if (!std::isfinite(seconds) || seconds < 0.0)
        return KS_ERR_INVALID;
    // Also refuses a rate that is NaN, which a test for fs <= 0 would let through.
    if (!(r->fs > 0.0))
        return KS_ERR_INVALID;
    // Rounds to the nearest sample, halves upwards: at 4 samples per second, 0.375 s is 1.5 and
    // goes to sample 2. Truncating instead could land one sample early when the product falls just
    // short of a whole number.
    const double v = std::floor(r->fs * seconds + 0.5);
    /* 2^63 itself does not fit an int64: refuse it too. */
    if (!(v < 9223372036854775808.0))
        return KS_ERR_INVALID;
    return ks_iqfile_seek(r, static_cast<int64_t>(v));
}

void ks_iqfile_reset(ks_iqfile_t *r)
{
    if (r != nullptr && r->file)
        (void)ks_iqfile_seek(r, 0);
}

void ks_iqfile_set_interrupt_check(ks_iqfile_t *r, ks_iqfile_interrupt_check_t check) { r->interrupt_check = check; }

// A plain read gives one complex64 value per sample, so n samples need room for n values whatever
// the record holds.
uint64_t ks_iqfile_read_max_out(const ks_iqfile_t *, uint64_t n) { return n; }

int32_t ks_iqfile_get_file_type(const ks_iqfile_t *r) { return r->container->file_type(); }
int32_t ks_iqfile_get_sample_type(const ks_iqfile_t *r)
{
    // Combines the component type and the mode back into one sample type number, the inverse of
    // the split made when the capture was opened.
    return ks::sample_type_of(r->component_type, r->sample_mode == IQFILE_MODE_COMPLEX);
}
int32_t ks_iqfile_get_sample_type_source(const ks_iqfile_t *r) { return r->sample_type_source; }
int32_t ks_iqfile_get_mode(const ks_iqfile_t *r) { return r->sample_mode; }
int32_t ks_iqfile_get_endian(const ks_iqfile_t *r) { return r->endian; }
double ks_iqfile_get_fs(const ks_iqfile_t *r) { return r->fs; }
double ks_iqfile_get_fc(const ks_iqfile_t *r) { return r->fc; }
int32_t ks_iqfile_get_fs_source(const ks_iqfile_t *r) { return r->fs_source; }
int32_t ks_iqfile_get_fc_source(const ks_iqfile_t *r) { return r->fc_source; }
double ks_iqfile_get_t0(const ks_iqfile_t *r) { return r->t0; }
int32_t ks_iqfile_get_t0_source(const ks_iqfile_t *r) { return r->t0_source; }
int ks_iqfile_get_t0_exact(const ks_iqfile_t *r, int64_t *seconds, uint32_t *nanoseconds)
{
    // The outputs are left untouched in this case, so a caller must look at the return value
    // before using them.
    if (!r->t0_exact)
        return 0;
    *seconds = r->t0_seconds;
    *nanoseconds = r->t0_nanoseconds;
    return 1;
}
uint64_t ks_iqfile_get_trailing_bytes(const ks_iqfile_t *r) { return r->trailing_bytes; }

uint64_t ks_iqfile_get_malformed_line(ks_iqfile_t *r)
{
    return r->container->malformed_line(*r);
}

uint64_t ks_iqfile_get_declared_samples(ks_iqfile_t *r)
{
    // The container is asked for the current count because declared_samples is 0 unless more was
    // declared than was found. With 1000 declared and 600 there the result is 1000; with 0
    // declared it is 600.
    const uint64_t there = r->container->count(*r);
    return r->declared_samples > there ? r->declared_samples : there;
}
uint64_t ks_iqfile_get_position(const ks_iqfile_t *r) { return r->position; }
int32_t ks_iqfile_get_ending(const ks_iqfile_t *r) { return r->ending; }

// The text belongs to the record and holds until the metadata changes or the record is closed.
// Here `length` may not be null.
const char *ks_iqfile_metadata(const ks_iqfile_t *r, uint64_t *length)
{
    *length = r->metadata.size();
    return r->metadata.c_str();
}

uint32_t ks_iqfile_get_follow_timeout_ms(const ks_iqfile_t *r) { return r->follow_timeout_ms; }
void ks_iqfile_set_follow_timeout_ms(ks_iqfile_t *r, uint32_t ms) { r->follow_timeout_ms = ms; }
uint32_t ks_iqfile_get_follow_grace_ms(const ks_iqfile_t *r) { return r->follow_grace_ms; }
void ks_iqfile_set_follow_grace_ms(ks_iqfile_t *r, uint32_t ms) { r->follow_grace_ms = ms; }

uint64_t ks_iqfile_segment_count(const ks_iqfile_t *r) { return r->segments.size(); }
const ks_iqfile_segment_t *ks_iqfile_segment(const ks_iqfile_t *r, uint64_t index)
{
    // An index past the end gives null, as in the other list accessors. The pointer goes into the
    // record's vector, so it ends when that list is rebuilt or the record is closed.
    return index < r->segments.size() ? &r->segments[index] : nullptr;
}
uint64_t ks_iqfile_annotation_count(const ks_iqfile_t *r) { return r->annotations.size(); }
const ks_iqfile_annotation_t *ks_iqfile_annotation(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->annotations.size() ? &r->annotations[index] : nullptr;
}
uint64_t ks_iqfile_file_count(const ks_iqfile_t *r) { return r->files.size(); }
const ks_iqfile_file_t *ks_iqfile_file(const ks_iqfile_t *r, uint64_t index)
{
    // Entries are held by pointer, so a view stays valid while the list of files grows.
    return index < r->files.size() ? &r->files[index]->view : nullptr;
}
uint64_t ks_iqfile_get_unfinished_bytes(const ks_iqfile_t *r) { return r->unfinished_bytes; }
uint64_t ks_iqfile_warning_count(const ks_iqfile_t *r) { return r->warnings.size(); }
const char *ks_iqfile_warning(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->warnings.size() ? r->warnings[index].c_str() : nullptr;
}

uint64_t ks_iqfile_keyword_count(const ks_iqfile_t *r) { return r->keywords.size(); }
const ks_iqfile_keyword_t *ks_iqfile_keyword(const ks_iqfile_t *r, uint64_t index)
{
    // The view's data pointer refers to bytes the entry owns, so neither is to be freed by the
    // caller or used after the close.
    return index < r->keywords.size() ? &r->keywords[index].view : nullptr;
}
const char *ks_iqfile_keyword_tag(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->keywords.size() ? r->keywords[index].view.tag : nullptr;
}
uint64_t ks_iqfile_header_count(const ks_iqfile_t *r) { return r->header_fields.size(); }
const ks_iqfile_keyword_t *ks_iqfile_header_field(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->header_fields.size() ? &r->header_fields[index].view : nullptr;
}
const char *ks_iqfile_header_tag(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->header_fields.size() ? r->header_fields[index].view.tag : nullptr;
}

}  // extern "C"
