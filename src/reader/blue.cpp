/* BLUE header control block and extended header.
 *
 * A BLUE header is a fixed 512-byte control block (HCB) whose numbers are
 * in the byte order named by head_rep, a small keyword area inside it, and
 * optionally an extended header of typed keyword records somewhere later in
 * the same file. Everything here works from the 512 bytes open has read and
 * from the stream of the file that holds them; where the samples are is
 * decided by the caller. */
#include "blue.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ks {

namespace {

/* ---- constants and tables -------------------------------------------- */

constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

/* Seconds from 1950-01-01 (the BLUE epoch) to 1970-01-01. */
constexpr double kJ1950ToUnix = 631152000.0;

constexpr size_t kOffHeadRep = 4;
constexpr size_t kOffDetached = 12;
constexpr size_t kOffExtStart = 24;
constexpr size_t kOffExtSize = 28;
constexpr size_t kOffDataStart = 32;
constexpr size_t kOffDataSize = 40;
constexpr size_t kOffFormat = 52;
constexpr size_t kOffTimecode = 56;
constexpr size_t kOffKeylength = 160;
constexpr size_t kOffKeywordArea = 164;
constexpr size_t kKeywordAreaBytes = 92;
constexpr size_t kOffXdelta = 264;

constexpr int64_t kExtBlockBytes = 512;
constexpr size_t kExtRecordPrefix = 8;  /* lkey, lext, ltag, type */
constexpr size_t kTextNumberMax = 63;   /* characters a text frequency may use */

/* The HCB field by field, in the order the header list reports them. */
struct FieldSpec {
    const char *name;
    char type_code;
    uint16_t offset;
    uint8_t count;
};

constexpr FieldSpec kHeaderFields[] = {
    {"version", 'A', 0, 4},     {"head_rep", 'A', 4, 4},     {"data_rep", 'A', 8, 4},
    {"detached", 'L', 12, 1},   {"protected", 'L', 16, 1},   {"pipe", 'L', 20, 1},
    {"ext_start", 'L', 24, 1},  {"ext_size", 'L', 28, 1},    {"data_start", 'D', 32, 1},
    {"data_size", 'D', 40, 1},  {"type", 'L', 48, 1},        {"format", 'A', 52, 2},
    {"flagmask", 'I', 54, 1},   {"timecode", 'D', 56, 1},    {"inlet", 'I', 64, 1},
    {"outlets", 'I', 66, 1},    {"outmask", 'L', 68, 1},     {"pipeloc", 'L', 72, 1},
    {"pipesize", 'L', 76, 1},   {"in_byte", 'D', 80, 1},     {"out_byte", 'D', 88, 1},
    {"outbytes", 'D', 96, 8},   {"keylength", 'L', 160, 1},  {"xstart", 'D', 256, 1},
    {"xdelta", 'D', 264, 1},    {"xunits", 'L', 272, 1},
};
static_assert(sizeof kHeaderFields / sizeof kHeaderFields[0] == 26, "the HCB has 26 fields");

/* Second format character to component type; the position in the string is
 * the component type. */
constexpr char kComponentLetters[] = "FDLIB";

/* BLUE has no HCB field for the centre frequency: RF captures state it as a
 * keyword, under one of these names, tried in this order. */
struct FcTag {
    const char *tag;
    int32_t source;
};

constexpr FcTag kFcTags[] = {
    {"FREQ", IQFILE_FC_FREQ},
    {"RF_FREQ", IQFILE_FC_RF_FREQ},
    {"CENTER_FREQ", IQFILE_FC_CENTER_FREQ},
    {"F_C", IQFILE_FC_F_C},
};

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

/* ---- static helpers ---------------------------------------------------- */

void reverse_bytes(uint8_t *p, size_t width)
{
    for (size_t i = 0, j = width - 1; i < j; ++i, --j) {
        const uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

/* Puts `count` elements of `width` bytes, stored in the file's byte order,
 * into the host's order, element by element. */
void to_host_order(uint8_t *data, uint64_t count, size_t width, bool file_big_endian)
{
    if (file_big_endian == kHostBigEndian || width < 2)
        return;
    for (uint64_t i = 0; i < count; ++i)
        reverse_bytes(data + i * width, width);
}

/* The one reader of header numbers: an element of type T at p, in the
 * file's byte order. */
template <typename T>
T read_number(const uint8_t *p, bool file_big_endian)
{
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, p, sizeof raw);
    to_host_order(raw, 1, sizeof raw, file_big_endian);
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
}

/* First element of a host-order numeric record as a double. */
double first_element(const ks_iqfile_keyword_t &kw)
{
    const uint8_t *p = kw.data;
    switch (kw.type_code) {
    case 'B': return static_cast<double>(static_cast<int8_t>(p[0]));
    case 'I': return static_cast<double>(read_number<int16_t>(p, kHostBigEndian));
    case 'L':
    case 'T': return static_cast<double>(read_number<int32_t>(p, kHostBigEndian));
    case 'X': return static_cast<double>(read_number<int64_t>(p, kHostBigEndian));
    case 'F': return static_cast<double>(read_number<float>(p, kHostBigEndian));
    default: return read_number<double>(p, kHostBigEndian);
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
 * from reaching an integer they do not fit. */
bool check_header(const uint8_t *block, BlueHeader *h)
{
    if (std::memcmp(block, "BLUE", 4) != 0)
        return false;
    const char mode = static_cast<char>(block[kOffFormat]);
    const char letter = static_cast<char>(block[kOffFormat + 1]);
    if (mode != 'C' && mode != 'S')
        return false;
    const char *found = letter != '\0' ? std::strchr(kComponentLetters, letter) : nullptr;
    if (found == nullptr)
        return false;

    const bool be = std::memcmp(block + kOffHeadRep, "IEEE", 4) == 0;
    h->big_endian = be;
    h->component_type = static_cast<int32_t>(found - kComponentLetters);
    h->sample_mode = mode == 'C' ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
    h->detached = read_number<int32_t>(block + kOffDetached, be);

    /* A rate is declared only when 1/xdelta is a usable number: a NaN or
     * infinite xdelta, or one so small that its inverse overflows, states
     * no rate. A negative xdelta stays a (negative) declared rate, which
     * seeking by time refuses. */
    const double xdelta = read_number<double>(block + kOffXdelta, be);
    const double fs = xdelta != 0.0 ? 1.0 / xdelta : 0.0;
    h->fs = std::isfinite(fs) ? fs : 0.0;

    h->timecode = read_number<double>(block + kOffTimecode, be);
    h->data_start = read_number<double>(block + kOffDataStart, be);

    /* data_size may be anything a double holds: negative and NaN declare
     * nothing, and lengths beyond 2^64 saturate rather than wrap. */
    const double data_size = read_number<double>(block + kOffDataSize, be);
    const uint64_t width = component_width(h->component_type);
    const double stride = static_cast<double>(h->sample_mode == IQFILE_MODE_COMPLEX ? 2 * width : width);
    h->num_samples = saturating_u64(data_size / stride);
    h->declared_bytes = saturating_u64(data_size);

    /* ext_start counts 512-byte blocks; in 64 bits the product cannot
     * overflow for any int32. */
    const int32_t ext_start = read_number<int32_t>(block + kOffExtStart, be);
    const int32_t ext_size = read_number<int32_t>(block + kOffExtSize, be);
    h->ext_offset = ext_start > 0 ? static_cast<int64_t>(ext_start) * kExtBlockBytes : 0;
    h->ext_length = ext_size > 0 ? ext_size : 0;
    return true;
}

void apply_header(ks_iqfile &r, const BlueHeader &h)
{
    r.component_type = h.component_type;
    r.sample_mode = h.sample_mode;
    r.endian = h.big_endian ? IQFILE_ENDIAN_BE : IQFILE_ENDIAN_LE;
    r.fs = h.fs;
    r.fs_source = h.fs != 0.0 ? IQFILE_FS_XDELTA : IQFILE_FS_NONE;
    r.num_samples = h.num_samples;
    r.declared_bytes = h.declared_bytes;
    /* A timecode of exactly 0 is a field never set, not 1950-01-01. */
    if (h.timecode != 0.0) {
        r.t0 = h.timecode - kJ1950ToUnix;
        r.t0_source = IQFILE_T0_TIMECODE;
    } else {
        r.t0 = 0.0;
        r.t0_source = IQFILE_T0_NONE;
    }
}

void build_field_list(ks_iqfile &r, const uint8_t *block, bool big_endian)
{
    for (const FieldSpec &f : kHeaderFields) {
        const uint64_t size = blue_element_size(f.type_code);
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
    const int32_t keylength = read_number<int32_t>(block + kOffKeylength, big_endian);
    if (keylength <= 0)
        return;
    const size_t limit =
        static_cast<uint64_t>(keylength) < kKeywordAreaBytes ? static_cast<size_t>(keylength) : kKeywordAreaBytes;
    const uint8_t *area = block + kOffKeywordArea;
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
        const int64_t lkey = read_number<int32_t>(rec, big_endian);
        const int64_t lext = read_number<int16_t>(rec + 4, big_endian);
        const int64_t ltag = rec[6];
        const char type_code = static_cast<char>(rec[7]);
        if (lkey < 8 || lext < 8 || static_cast<uint64_t>(lkey) > len - off || lext > lkey ||
            8 + ltag + (lkey - lext) > lkey)
            return;
        const uint64_t value_len = static_cast<uint64_t>(lkey - lext);
        const uint64_t size = blue_element_size(type_code);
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
    const off_t pos = ftello(f);
    /* ext_size is a header number like any other: read no more than the
     * file holds past the offset, so an absurd size never becomes an
     * allocation of that size. */
    if (fseeko(f, 0, SEEK_END) != 0) {
        std::clearerr(f);
        if (pos >= 0)
            fseeko(f, pos, SEEK_SET);
        return;
    }
    const off_t end = ftello(f);
    const int64_t available = end > offset ? static_cast<int64_t>(end) - offset : 0;
    const int64_t want = length < available ? length : available;
    std::unique_ptr<uint8_t[]> buf;
    size_t got = 0;
    if (want >= static_cast<int64_t>(kExtRecordPrefix) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) {
        buf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(want)]);
        if (buf)
            got = std::fread(buf.get(), 1, static_cast<size_t>(want), f);
    }
    std::clearerr(f);
    if (pos >= 0)
        fseeko(f, pos, SEEK_SET);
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
    for (const FcTag &t : kFcTags) {
        double v = 0.0;
        if (value_for_tag(r, t.tag, &v)) {
            r.fc = v;
            r.fc_source = t.source;
            return;
        }
    }
}

}  // namespace

/* ---- public functions ---------------------------------------------------- */

uint64_t blue_element_size(char type_code)
{
    switch (type_code) {
    case 'A':
    case 'B': return 1;
    case 'I': return 2;
    case 'L':
    case 'T':
    case 'F': return 4;
    case 'X':
    case 'D': return 8;
    default: return 0;
    }
}

bool blue_load(ks_iqfile &r, std::FILE *header_file, const uint8_t *block, BluePayload *payload)
{
    BlueHeader h;
    if (!check_header(block, &h))
        return false;
    apply_header(r, h);
    build_field_list(r, block, h.big_endian);
    parse_keyword_area(r, block, h.big_endian);
    read_extended_header(r, header_file, h.ext_offset, h.ext_length, h.big_endian);
    find_centre_frequency(r);
    payload->detached = h.detached;
    payload->data_start = h.data_start;
    return true;
}

int64_t blue_payload_offset(double data_start)
{
    /* A negative or NaN data_start names no place in the file. Guessing 512
     * would hand header or keyword bytes out as samples, so such a header
     * is refused instead; a start beyond the file simply reads as empty. */
    if (std::isnan(data_start) || data_start < 0.0 || data_start >= 9223372036854775808.0)
        return -1;
    return static_cast<int64_t>(data_start);
}

bool blue_read_marker(std::FILE *header_file, bool big_endian, uint64_t *declared_bytes)
{
    const off_t pos = ftello(header_file);
    if (pos < 0 || fseeko(header_file, static_cast<off_t>(kOffDataSize), SEEK_SET) != 0)
        return false;
    uint8_t raw[8];
    const size_t got = std::fread(raw, 1, sizeof raw, header_file);
    std::clearerr(header_file);
    if (fseeko(header_file, pos, SEEK_SET) != 0 || got != sizeof raw)
        return false;
    /* A size below one byte (zero, negative or NaN included) declares no
     * payload yet. */
    const uint64_t declared = saturating_u64(read_number<double>(raw, big_endian));
    if (declared == 0)
        return false;
    *declared_bytes = declared;
    return true;
}

}  // namespace ks
