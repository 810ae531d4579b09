/* BLUE captures: a self-describing header with the samples after it
 * (attached) or in a <base>.det file beside it (detached).
 *
 * A BLUE header is a fixed 512-byte control block (HCB) whose numbers are
 * in the byte order named by head_rep, a small keyword area inside it, and
 * optionally an extended header of typed keyword records somewhere later in
 * the same file. A writer still recording leaves 0 in data_size and patches
 * in the payload length when it closes: that is the end marker that follow
 * mode watches. */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "blue_layout.h"
#include "byte_order.h"
#include "checks.h"
#include "formats.h"
#include "split_seconds.h"
#include "strided.h"

namespace ks {

namespace {

/* ---- constants and tables -------------------------------------------- */

using blue::Field;
using blue::kHeaderBytes;

constexpr size_t kExtRecordPrefix = 8;  /* lkey, lext, ltag, type */
constexpr size_t kTextNumberMax = 63;   /* characters a text frequency may use */

/* The fc_source reported for each of the centre-frequency keywords. */
constexpr int32_t kFcSources[] = {IQFILE_FC_FREQ, IQFILE_FC_RF_FREQ, IQFILE_FC_CENTER_FREQ, IQFILE_FC_F_C};
static_assert(sizeof kFcSources / sizeof kFcSources[0] == blue::kFcKeywordCount, "a source for every keyword");

/* What an accepted HCB declares. */
struct BlueHeader {
    int32_t component_type = 0;
    int32_t sample_mode = IQFILE_MODE_COMPLEX;
    bool big_endian = false;
    int32_t detached = 0;
    double fs = 0.0;
    double timecode = 0.0;
    double data_start = 0.0;
    uint64_t num_samples = 0;
    uint64_t declared_bytes = 0;
    int64_t ext_offset = 0;
    int64_t ext_length = 0;
};

/* The capture's container: a strided payload whose end a writer marks in
 * the header. */
class BlueContainer final : public StridedContainer {
public:
    BlueContainer() : StridedContainer(IQFILE_FTYPE_BLUE) {}

    /* A detached capture keeps its end marker in the header file it was
     * opened through; empty when attached (the payload file holds it). */
    std::string marker_path;

    bool marks_its_end() const override { return true; }
    std::string end_marker_file() const override { return marker_path; }

protected:
    void look_for_end(ks_iqfile &r) override;
};

/* ---- static helpers ---------------------------------------------------- */

/* A timecode as UNIX seconds and the nanoseconds of its exact binary64
 * value, rounded: the split is done before the epochs are subtracted, so no
 * digit is lost to a second rounding. False for a timecode that is not
 * finite or whose seconds do not fit 64 bits. */
bool exact_time(double timecode, int64_t *seconds, uint32_t *nanoseconds)
{
    if (!std::isfinite(timecode) || std::fabs(timecode) >= 9.0e18)
        return false;
    split_seconds(timecode, seconds, nanoseconds);
    *seconds -= static_cast<int64_t>(blue::kJ1950ToUnix);
    return true;
}

/* First element of a host-order numeric record as a double. */
double first_element(const ks_iqfile_keyword_t &kw)
{
    const uint8_t *p = kw.data;
    switch (kw.type_code) {
    case 'B': return static_cast<double>(static_cast<int8_t>(p[0]));
    case 'I': return static_cast<double>(load<int16_t>(p, kHostBigEndian));
    case 'L':
    case 'T': return static_cast<double>(load<int32_t>(p, kHostBigEndian));
    case 'X': return static_cast<double>(load<int64_t>(p, kHostBigEndian));
    case 'F': return static_cast<double>(load<float>(p, kHostBigEndian));
    default: return load<double>(p, kHostBigEndian);
    }
}

/* A text keyword as a number: the whole text must be one number, with only
 * white space after it ("100 Hz" is not a frequency). */
bool parse_text_number(const ks_iqfile_keyword_t &kw, double *value)
{
    char text[kTextNumberMax + 1];
    const size_t n = kw.count < kTextNumberMax ? static_cast<size_t>(kw.count) : kTextNumberMax;
    std::memcpy(text, kw.data, n);
    text[n] = '\0';
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text)
        return false;
    for (; *end != '\0'; ++end) {
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n')
            return false;
    }
    *value = v;
    return true;
}

/* Builds an entry whose value is `count` elements in the file's byte order
 * and turns them into host order. False when memory runs out. */
bool make_numbers(KeywordEntry &entry, const char *tag, size_t tag_len, char type_code,
                  uint64_t element_size, uint64_t count, const uint8_t *data, bool file_big_endian)
{
    if (!make_keyword(entry, tag, tag_len, type_code, element_size, count, data))
        return false;
    if (type_code != 'A')
        to_host_order(entry.bytes.get(), count, static_cast<size_t>(element_size), file_big_endian);
    return true;
}

/* Header check and decoding. Only the magic and the format code are tested:
 * a header is not refused for implausible numbers, which are instead kept
 * from reaching an integer they do not fit. `name` is the header file, for
 * the reason of a refusal. */
void check_header(const uint8_t *block, const std::string &name, BlueHeader *h)
{
    if (!blue::text_is<Field::version>(block, blue::kMagic))
        refuse(name + " is not a BLUE header (it does not start with BLUE)");
    const char *code = blue::text<Field::format>(block);
    const char mode = code[0];
    const char letter = code[1];
    const std::string format = "BLUE format " + quoted(code, blue::spec(Field::format).count);
    if (mode != 'C' && mode != 'S')
        refuse(format + ": only S and C modes are supported");
    const int type = sample_type_by_format(mode, letter);
    if (type < 0)
        refuse(format + ": the component type must be F, D, L, I, B or one of the unsigned V, U, O");

    const bool be = blue::is_big_endian(block);
    h->big_endian = be;
    h->component_type = kSampleTypes[type].component;
    h->sample_mode = kSampleTypes[type].is_complex ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
    h->detached = blue::get<Field::detached>(block, be);

    /* A rate is declared only when 1/xdelta is a usable number: a NaN or
     * infinite xdelta, or one so small that its inverse overflows, states
     * no rate. A negative xdelta stays a (negative) declared rate, which
     * seeking by time refuses. */
    const double xdelta = blue::get<Field::xdelta>(block, be);
    const double fs = xdelta != 0.0 ? 1.0 / xdelta : 0.0;
    h->fs = std::isfinite(fs) ? fs : 0.0;

    h->timecode = blue::get<Field::timecode>(block, be);
    h->data_start = blue::get<Field::data_start>(block, be);

    /* data_size may be anything a double holds: negative and NaN declare
     * nothing, and lengths beyond 2^64 saturate rather than wrap. */
    const double data_size = blue::get<Field::data_size>(block, be);
    const double stride = static_cast<double>(kSampleTypes[type].stride());
    h->num_samples = saturating_u64(data_size / stride);
    h->declared_bytes = saturating_u64(data_size);

    /* ext_start counts 512-byte blocks; in 64 bits the product cannot
     * overflow for any int32. */
    const int32_t ext_start = blue::get<Field::ext_start>(block, be);
    const int32_t ext_size = blue::get<Field::ext_size>(block, be);
    h->ext_offset = ext_start > 0 ? static_cast<int64_t>(ext_start) * blue::kExtBlockBytes : 0;
    h->ext_length = ext_size > 0 ? ext_size : 0;
}

void apply_header(ks_iqfile &r, BlueContainer &blue, const BlueHeader &h)
{
    r.component_type = h.component_type;
    r.sample_mode = h.sample_mode;
    r.endian = h.big_endian ? IQFILE_ENDIAN_BE : IQFILE_ENDIAN_LE;
    r.sample_type_source = IQFILE_STYPE_FROM_CONTENT;
    r.fs = h.fs;
    r.fs_source = h.fs != 0.0 ? IQFILE_FS_XDELTA : IQFILE_FS_NONE;
    r.num_samples = h.num_samples;
    blue.bounded = true;
    blue.declared_bytes = h.declared_bytes;
    /* A header that already declares its length describes a finished
     * capture: follow reads stop at that length from the start. */
    blue.end_known = h.declared_bytes != 0;
    /* A timecode of exactly 0 is a field never set, not 1950-01-01. */
    if (h.timecode != 0.0) {
        r.t0 = h.timecode - blue::kJ1950ToUnix;
        r.t0_source = IQFILE_T0_TIMECODE;
        r.t0_exact = exact_time(h.timecode, &r.t0_seconds, &r.t0_nanoseconds);
    } else {
        r.t0 = 0.0;
        r.t0_source = IQFILE_T0_NONE;
    }
}

void build_field_list(ks_iqfile &r, const uint8_t *block, bool big_endian)
{
    for (const blue::FieldSpec &f : blue::kFields) {
        const uint64_t size = blue::element_size(f.type_code);
        KeywordEntry entry;
        if (make_numbers(entry, f.name, std::strlen(f.name), f.type_code, size, f.count,
                         block + f.offset, big_endian))
            append_keyword(r.header_fields, std::move(entry));
    }
}

/* The keyword area holds name=value entries separated by NUL bytes, of
 * which keylength bytes are in use. */
void parse_keyword_area(ks_iqfile &r, const uint8_t *block, bool big_endian)
{
    const int32_t keylength = blue::get<Field::keylength>(block, big_endian);
    if (keylength <= 0)
        return;
    const size_t limit = static_cast<uint64_t>(keylength) < blue::kKeywordAreaBytes ? static_cast<size_t>(keylength)
                                                                                     : blue::kKeywordAreaBytes;
    const uint8_t *area = block + blue::kKeywordAreaOffset;
    size_t i = 0;
    while (i < limit) {
        if (area[i] == 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < limit && area[end] != 0)
            ++end;
        const void *eq = std::memchr(area + i, '=', end - i);
        if (eq != nullptr && eq != area + i) {
            const size_t name_len = static_cast<size_t>(static_cast<const uint8_t *>(eq) - (area + i));
            const uint8_t *value = area + i + name_len + 1;
            const size_t value_len = end - i - name_len - 1;
            KeywordEntry entry;
            if (make_keyword(entry, reinterpret_cast<const char *>(area + i), name_len, 'A', 1, value_len, value))
                append_keyword(r.keywords, std::move(entry));
        }
        i = end + 1;
    }
}

/* Walks the extended header's records. A record that cannot be framed ends
 * the walk (nothing after it can be located); a well-framed record that
 * holds nothing usable is skipped. */
void walk_extended_records(ks_iqfile &r, const uint8_t *buf, size_t len, bool big_endian)
{
    size_t off = 0;
    while (len - off >= kExtRecordPrefix) {
        const uint8_t *rec = buf + off;
        const int64_t lkey = load<int32_t>(rec, big_endian);
        const int64_t lext = load<int16_t>(rec + 4, big_endian);
        const int64_t ltag = rec[6];
        const char type_code = static_cast<char>(rec[7]);
        if (lkey < 8 || lext < 8 || static_cast<uint64_t>(lkey) > len - off || lext > lkey ||
            8 + ltag + (lkey - lext) > lkey)
            return;
        const uint64_t value_len = static_cast<uint64_t>(lkey - lext);
        const uint64_t size = blue::element_size(type_code);
        if (size != 0 && value_len != 0 && value_len % size == 0) {
            const uint8_t *value = rec + kExtRecordPrefix;
            const char *tag = reinterpret_cast<const char *>(value + value_len);
            KeywordEntry entry;
            if (!make_numbers(entry, tag, static_cast<size_t>(ltag), type_code, size, value_len / size, value,
                              big_endian))
                return;
            append_keyword(r.keywords, std::move(entry));
        }
        off += static_cast<size_t>(lkey);
    }
}

/* Reads the extended header from the file that holds the HCB, leaving its
 * stream where it was. */
void read_extended_header(ks_iqfile &r, std::FILE *f, int64_t offset, int64_t length, bool big_endian)
{
    if (offset == 0 || length < static_cast<int64_t>(kExtRecordPrefix))
        return;
    /* ext_size is a header number like any other: read no more than the
     * file holds past the offset, so an absurd size never becomes an
     * allocation of that size. */
    StreamSpan span;
    if (!measure_stream(f, &span)) {
        std::clearerr(f);
        return;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    const int64_t available = span.end > start ? static_cast<int64_t>(span.end - start) : 0;
    const int64_t want = length < available ? length : available;
    std::unique_ptr<uint8_t[]> buf;
    size_t got = 0;
    if (want >= static_cast<int64_t>(kExtRecordPrefix) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) {
        buf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(want)]);
        if (buf)
            got = std::fread(buf.get(), 1, static_cast<size_t>(want), f);
    }
    std::clearerr(f);
    fseeko(f, static_cast<off_t>(span.position), SEEK_SET);
    if (got >= kExtRecordPrefix)
        walk_extended_records(r, buf.get(), got, big_endian);
}

/* Tries one tag: the last typed value wins, else the last text value. */
bool value_for_tag(const ks_iqfile &r, const char *tag, double *value)
{
    bool found = false;
    bool typed = false;
    for (const KeywordEntry &e : r.keywords) {
        const ks_iqfile_keyword_t &kw = e.view;
        if (kw.data == nullptr || kw.count == 0 || std::strcmp(kw.tag, tag) != 0)
            continue;
        if (kw.type_code == 'A') {
            double v;
            if (!typed && parse_text_number(kw, &v)) {
                *value = v;
                found = true;
            }
        } else {
            *value = first_element(kw);
            found = true;
            typed = true;
        }
    }
    return found;
}

void find_centre_frequency(ks_iqfile &r)
{
    if (r.keywords.empty())
        return;
    for (size_t i = 0; i < blue::kFcKeywordCount; ++i) {
        double v = 0.0;
        if (value_for_tag(r, blue::kFcKeywords[i], &v)) {
            r.fc = v;
            r.fc_source = kFcSources[i];
            return;
        }
    }
}

/* Checks the 512-byte block and reads what it declares into the record,
 * in a fixed order: the header itself, its field list, the keyword area,
 * the extended header (from `header_file`, whose position is kept) and the
 * centre frequency, which may be in either keyword source. */
BlueHeader load_header(ks_iqfile &r, BlueContainer &blue, std::FILE *header_file, const uint8_t *block,
                       const std::string &name)
{
    BlueHeader h;
    check_header(block, name, &h);
    apply_header(r, blue, h);
    build_field_list(r, block, h.big_endian);
    parse_keyword_area(r, block, h.big_endian);
    read_extended_header(r, header_file, h.ext_offset, h.ext_length, h.big_endian);
    find_centre_frequency(r);
    return h;
}

/* Byte offset of the first sample of an attached payload. A negative or
 * NaN data_start names no place in the file: guessing 512 would hand header
 * or keyword bytes out as samples, so such a header is refused instead; a
 * start beyond the file simply reads as empty. */
int64_t payload_offset(double data_start)
{
    if (std::isnan(data_start) || data_start < 0.0 || data_start >= 9223372036854775808.0)
        refuse("BLUE data_start " + number_text(data_start) + " is not a byte offset");
    return static_cast<int64_t>(data_start);
}

/* Reads the end marker (data_size at byte 40 of the header, in the capture's
 * byte order) through `header_file`, restoring its position. True with the
 * declared byte count when the marker is there (a positive value). */
bool read_marker(std::FILE *header_file, bool big_endian, uint64_t *declared_bytes)
{
    constexpr blue::FieldSpec marker = blue::spec(Field::data_size);
    const off_t pos = ftello(header_file);
    if (pos < 0 || fseeko(header_file, static_cast<off_t>(marker.offset), SEEK_SET) != 0)
        return false;
    uint8_t raw[marker.bytes()];
    const size_t got = std::fread(raw, 1, sizeof raw, header_file);
    std::clearerr(header_file);
    if (fseeko(header_file, pos, SEEK_SET) != 0 || got != sizeof raw)
        return false;
    /* A size below one byte (zero, negative or NaN included) declares no
     * payload yet. */
    const uint64_t declared = saturating_u64(blue::decode<Field::data_size>(raw, big_endian));
    if (declared == 0)
        return false;
    *declared_bytes = declared;
    return true;
}

void BlueContainer::look_for_end(ks_iqfile &r)
{
    const bool big_endian = r.endian == IQFILE_ENDIAN_BE;
    uint64_t declared = 0;
    bool found;
    if (marker_path.empty()) {
        found = read_marker(r.file.get(), big_endian, &declared);
    } else {
        FilePtr header = open_binary(marker_path);
        found = header && read_marker(header.get(), big_endian, &declared);
    }
    if (!found)
        return;
    /* Once the final length is known the capture is like any closed one:
     * its sample count follows the marker. */
    declared_bytes = declared;
    end_known = true;
    r.num_samples = declared / stride_of(r);
    r.unfinished_bytes = 0;
}

/* The payload of a detached header: <base>.det beside it. */
FilePtr open_detached_payload(const std::string &det_path, const std::string &header_path)
{
    int error = 0;
    FilePtr f = open_binary(det_path, &error);
    if (!f && error == ENOENT)
        refuse("no .det payload beside the detached BLUE header " + header_path);
    if (!f)
        refuse_os(error, det_path);
    return f;
}

/* Payload bytes behind a header that declares no length yet: a capture
 * whose writer has not finished (or never will), which a plain read sees as
 * empty. An extended header after the samples of an attached capture is no
 * payload. The stream stands at the first sample. */
void note_unfinished(ks_iqfile &r, const BlueHeader &h, bool attached)
{
    if (h.declared_bytes != 0)
        return;
    StreamSpan span;
    if (!measure_stream(r.file.get(), &span))
        return;
    uint64_t end = span.end;
    if (attached && h.ext_offset > 0 && static_cast<uint64_t>(h.ext_offset) < end)
        end = static_cast<uint64_t>(h.ext_offset);
    r.unfinished_bytes = end > span.position ? end - span.position : 0;
    if (r.unfinished_bytes != 0)
        warn(r, "data_size is 0: the capture is still being written or was cut short; " + grouped(r.unfinished_bytes) +
                    " bytes of payload follow; only a follow read reaches its samples");
}

}  // namespace

/* ---- open functions ------------------------------------------------------ */

std::unique_ptr<Container> open_blue(ks_iqfile &r, const std::string &path, Probe probe)
{
    /* A file that starts with the magic is never taken for raw or CSV. */
    if (probe.count != kHeaderBytes)
        refuse("the BLUE header is cut short: " + std::to_string(probe.count) + " of 512 bytes");
    auto blue = std::make_unique<BlueContainer>();
    const BlueHeader h = load_header(r, *blue, r.file.get(), probe.bytes, path);
    add_file(r, path, IQFILE_ROLE_HEADER);
    if (h.detached == 0) {
        const int64_t offset = payload_offset(h.data_start);
        if (fseeko(r.file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
            refuse_os(errno, path);
        add_file(r, path, IQFILE_ROLE_DATA);
    } else {
        blue->marker_path = path;
        r.file.reset();
        r.file = open_detached_payload(companion_name(path, ".det"), path);
        add_file(r, companion_name(path, ".det"), IQFILE_ROLE_DATA);
    }
    blue->finish(r);
    note_unfinished(r, h, h.detached == 0);
    return blue;
}

std::unique_ptr<Container> open_blue_payload(ks_iqfile &r, const std::string &det_path)
{
    /* The header siblings in their order of preference; the first that
     * opens decides, even if it then proves unusable. */
    static const char *const siblings[] = {".hdr", ".prm", ".tmp"};
    FilePtr header;
    std::string header_path;
    int error = ENOENT;
    std::string error_path;
    for (const char *suffix : siblings) {
        header_path = companion_name(det_path, suffix);
        int e = 0;
        header = open_binary(header_path, &e);
        if (header)
            break;
        if (e != ENOENT && error == ENOENT) {
            error = e;
            error_path = header_path;
        }
    }
    if (!header && error != ENOENT)
        refuse_os(error, error_path);
    if (!header)
        refuse("no BLUE header (" + companion_name(det_path, ".hdr") + ", .prm or .tmp) beside " + det_path);
    uint8_t block[kHeaderBytes];
    const size_t got = std::fread(block, 1, sizeof block, header.get());
    if (got != sizeof block)
        refuse(header_path + " is not a BLUE header: " + std::to_string(got) + " of 512 bytes");
    auto blue = std::make_unique<BlueContainer>();
    const BlueHeader h = load_header(r, *blue, header.get(), block, header_path);
    header.reset();
    add_file(r, header_path, IQFILE_ROLE_HEADER);
    add_file(r, det_path, IQFILE_ROLE_DATA);
    /* The payload starts at byte 0 of the .det file, whatever the header's
     * detached and data_start fields say. */
    blue->marker_path = header_path;
    r.file = open_or_refuse(det_path);
    blue->finish(r);
    note_unfinished(r, h, false);
    return blue;
}

}  // namespace ks
