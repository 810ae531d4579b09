/* The members of an uncompressed tar archive. Only what finding a member
 * needs is read: names, sizes, types and the pax and GNU records that
 * replace them. Member data is never read here, only skipped. */
#include "tar.h"

#include <cerrno>
#include <cstring>

#include "file_stream.h"
#include "reader_internal.h"

namespace ks {

namespace {

constexpr size_t kOffName = 0;
constexpr size_t kNameBytes = 100;
constexpr size_t kOffSize = 124;
constexpr size_t kSizeBytes = 12;
constexpr size_t kOffChecksum = 148;
constexpr size_t kChecksumBytes = 8;
constexpr size_t kOffType = 156;
constexpr size_t kOffMagic = 257;
constexpr size_t kOffPrefix = 345;
constexpr size_t kPrefixBytes = 155;

/* Extended records (pax headers, GNU long names) are a few hundred bytes
 * in practice; a header declaring more is not read into memory. */
constexpr uint64_t kMaxExtendedRecord = 1 << 20;

/* A NUL-padded text field. */
std::string field_text(const uint8_t *block, size_t offset, size_t width)
{
    const char *p = reinterpret_cast<const char *>(block + offset);
    size_t n = 0;
    while (n < width && p[n] != '\0')
        ++n;
    return std::string(p, n);
}

/* An octal number field: optional leading blanks, digits, then a blank or
 * NUL. False when there are no digits or the value overflows. */
bool octal_field(const uint8_t *block, size_t offset, size_t width, uint64_t *value)
{
    size_t i = 0;
    while (i < width && (block[offset + i] == ' ' || block[offset + i] == '\0'))
        ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < width && block[offset + i] >= '0' && block[offset + i] <= '7'; ++i, ++digits) {
        if (v > (UINT64_MAX >> 3))
            return false;
        v = (v << 3) | static_cast<uint64_t>(block[offset + i] - '0');
    }
    if (digits == 0)
        return false;
    for (; i < width; ++i) {
        if (block[offset + i] != ' ' && block[offset + i] != '\0')
            return false;
    }
    *value = v;
    return true;
}

/* The size field: octal, or the GNU base-256 form (high bit of the first
 * byte set) for sizes of 8 GiB and more. */
bool size_field(const uint8_t *block, uint64_t *size)
{
    if ((block[kOffSize] & 0x80) == 0)
        return octal_field(block, kOffSize, kSizeBytes, size);
    if ((block[kOffSize] & 0x40) != 0)
        return false;  // negative
    uint64_t v = block[kOffSize] & 0x3f;
    for (size_t i = 1; i < kSizeBytes; ++i) {
        if (v > (UINT64_MAX >> 8))
            return false;
        v = (v << 8) | block[kOffSize + i];
    }
    *size = v;
    return true;
}

/* The header checksum: the sum of its bytes with the checksum field read as
 * blanks. Some writers summed signed bytes; both sums are accepted. */
bool checksum_holds(const uint8_t *block)
{
    uint64_t stored = 0;
    if (!octal_field(block, kOffChecksum, kChecksumBytes, &stored))
        return false;
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) {
        const bool in_field = i >= kOffChecksum && i < kOffChecksum + kChecksumBytes;
        const uint8_t b = in_field ? static_cast<uint8_t>(' ') : block[i];
        unsigned_sum += b;
        signed_sum += static_cast<int8_t>(b);
    }
    return static_cast<int64_t>(stored) == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

bool all_zero(const uint8_t *block)
{
    for (size_t i = 0; i < kTarBlock; ++i) {
        if (block[i] != 0)
            return false;
    }
    return true;
}

/* Overrides that pax records ("LEN key=value\n") make for the next member. */
struct Overrides {
    bool has_name = false;
    std::string name;
    bool has_size = false;
    uint64_t size = 0;
};

bool decimal(const std::string &text, uint64_t *value)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

bool parse_pax(const std::string &records, Overrides *next)
{
    size_t at = 0;
    while (at < records.size()) {
        const size_t space = records.find(' ', at);
        uint64_t length = 0;
        if (space == std::string::npos || !decimal(records.substr(at, space - at), &length) ||
            length > records.size() - at || length < space - at + 3 || records[at + length - 1] != '\n')
            return false;
        const std::string record = records.substr(space + 1, at + length - 1 - (space + 1));
        const size_t eq = record.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = record.substr(0, eq);
        const std::string value = record.substr(eq + 1);
        if (key == "path") {
            next->has_name = true;
            next->name = value;
        } else if (key == "size") {
            if (!decimal(value, &next->size))
                return false;
            next->has_size = true;
        }
        at += length;
    }
    return true;
}

/* The bytes of an extended record member, which follow its header. */
std::string read_record(std::FILE *f, uint64_t offset, uint64_t size, const std::string &name)
{
    if (size > kMaxExtendedRecord)
        refuse(name + ": a tar extended header of " + std::to_string(size) + " bytes is not read");
    std::string bytes(static_cast<size_t>(size), '\0');
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(&bytes[0], 1, bytes.size(), f) != bytes.size())
        refuse(name + " is cut short inside a tar extended header");
    return bytes;
}

}  // namespace

bool is_tar_header(const uint8_t *block, size_t count)
{
    return count >= kTarBlock && std::memcmp(block + kOffMagic, "ustar", 5) == 0 && checksum_holds(block);
}

std::vector<TarMember> tar_members(std::FILE *f, const std::string &name)
{
    StreamSpan span;
    if (!measure_stream(f, &span))
        refuse_os(errno != 0 ? errno : EIO, name);
    const uint64_t file_end = span.end;
    std::vector<TarMember> members;
    Overrides next;
    uint64_t at = 0;
    uint8_t block[kTarBlock];
    while (file_end - at >= kTarBlock) {
        if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(block, 1, kTarBlock, f) != kTarBlock)
            refuse(name + " cannot be read at byte " + std::to_string(at));
        if (all_zero(block))
            break;  // the end-of-archive blocks
        uint64_t size = 0;
        if (!checksum_holds(block) || !size_field(block, &size))
            refuse(name + " has a damaged tar header at byte " + std::to_string(at));
        const char type = static_cast<char>(block[kOffType]);
        const uint64_t data = at + kTarBlock;
        if (type == 'x' || type == 'L') {
            const std::string record = read_record(f, data, size, name);
            if (type == 'L') {
                next.has_name = true;
                next.name = record.substr(0, record.find('\0'));
            } else if (!parse_pax(record, &next)) {
                refuse(name + " has a damaged pax header at byte " + std::to_string(at));
            }
        } else {
            if (next.has_size)
                size = next.size;
            if (type == '0' || type == '\0' || type == '7') {
                TarMember m;
                if (next.has_name) {
                    m.name = next.name;
                } else {
                    const std::string prefix = field_text(block, kOffPrefix, kPrefixBytes);
                    const std::string base = field_text(block, kOffName, kNameBytes);
                    m.name = prefix.empty() ? base : prefix + "/" + base;
                }
                m.offset = data;
                m.size = size;
                members.push_back(std::move(m));
            }
            /* Other types (folders, links, global pax headers) hold no
             * member of their own. */
            next = Overrides();
        }
        /* Member data is padded to whole blocks; a member that runs past
         * the end of the file ends the walk. */
        const uint64_t padded = size + (kTarBlock - size % kTarBlock) % kTarBlock;
        if (padded < size || padded > file_end - data)
            break;
        at = data + padded;
    }
    std::clearerr(f);
    return members;
}

}  // namespace ks
