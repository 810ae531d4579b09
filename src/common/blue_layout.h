/* The BLUE header control block (HCB): the 512 bytes at the start of every
 * BLUE header file, defined once for the reader, which takes them apart,
 * and the capture writer, which builds them.
 *
 * kFields is the layout, one row per field (name, type code, offset,
 * count), in the order the reader reports the fields; every field is read
 * and written through get/put (numbers) or text/put_text (characters),
 * which look the field up in that table by its Field name, so no offset or
 * width is written out anywhere else. Numbers are stored in the byte order
 * that head_rep names: "IEEE" is big-endian, anything else ("EEEI" in
 * particular) little-endian.
 *
 * Besides the 26 fields the block holds the keyword area (name=value
 * entries separated by NUL bytes, keylength of its bytes in use) and, from
 * byte 276, the rest of the type-1000 adjunct, which nothing here uses. */
#ifndef KS_BLUE_LAYOUT_H
#define KS_BLUE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"

namespace ks::blue {

inline constexpr size_t kHeaderBytes = 512;

/* Seconds from 1950-01-01 (the BLUE epoch, from which timecode counts) to
 * 1970-01-01. */
inline constexpr double kJ1950ToUnix = 631152000.0;

/* ext_start counts blocks of this many bytes from the start of the file. */
inline constexpr int64_t kExtBlockBytes = 512;

inline constexpr size_t kKeywordAreaOffset = 164;
inline constexpr size_t kKeywordAreaBytes = 92;

inline constexpr char kMagic[] = "BLUE";
/* head_rep (and data_rep) of a big-endian and a little-endian header. */
inline constexpr char kBigEndianRep[] = "IEEE";
inline constexpr char kLittleEndianRep[] = "EEEI";

/* BLUE has no HCB field for the centre frequency: an RF capture states it
 * as a keyword, under one of these names, which the reader tries in this
 * order. The writer uses the first. */
inline constexpr const char *kFcKeywords[] = {"FREQ", "RF_FREQ", "CENTER_FREQ", "F_C"};
inline constexpr size_t kFcKeywordCount = sizeof kFcKeywords / sizeof kFcKeywords[0];

/* Bytes of one element of a type code: A text (one byte a character), B
 * int8, I int16, L and T int32, F float32, X int64, D float64. The same
 * codes type the header fields and the keywords of both keyword sources;
 * 0 for any other code. */
constexpr uint64_t element_size(char type_code)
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

/* The fields by name, in the order of kFields. (`protected` is a C++
 * keyword, hence the underscore.) */
enum class Field : uint8_t {
    version, head_rep, data_rep, detached, protected_, pipe, ext_start, ext_size, data_start, data_size, type,
    format, flagmask, timecode, inlet, outlets, outmask, pipeloc, pipesize, in_byte, out_byte, outbytes, keylength,
    xstart, xdelta, xunits,
};

struct FieldSpec {
    const char *name;
    char type_code;
    uint16_t offset;
    uint8_t count;

    constexpr uint64_t bytes() const { return element_size(type_code) * count; }
};

inline constexpr FieldSpec kFields[] = {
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

inline constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

constexpr const FieldSpec &spec(Field f)
{
    return kFields[static_cast<size_t>(f)];
}

namespace detail {

/* The fields follow each other in the block without overlapping, each of a
 * known type, and leave the keyword area to itself. */
constexpr bool layout_is_sound()
{
    for (size_t i = 0; i < kFieldCount; ++i) {
        const FieldSpec &f = kFields[i];
        if (element_size(f.type_code) == 0 || f.count == 0 || f.offset + f.bytes() > kHeaderBytes)
            return false;
        if (i + 1 < kFieldCount && f.offset + f.bytes() > kFields[i + 1].offset)
            return false;
        if (f.offset < kKeywordAreaOffset + kKeywordAreaBytes && f.offset + f.bytes() > kKeywordAreaOffset)
            return false;
    }
    return true;
}

constexpr bool same_name(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

}  // namespace detail

static_assert(kFieldCount == 26 && spec(Field::xunits).offset == 272, "the HCB has 26 fields, xunits last");
static_assert(detail::layout_is_sound(), "HCB fields in order, apart, and clear of the keyword area");
static_assert(detail::same_name(spec(Field::protected_).name, "protected") &&
                  detail::same_name(spec(Field::data_size).name, "data_size") &&
                  detail::same_name(spec(Field::keylength).name, "keylength"),
              "Field names the rows of kFields in order");
/* A writer still recording leaves 0 here and patches in the length last:
 * followers watch these bytes. */
static_assert(spec(Field::data_size).offset == 40 && spec(Field::data_size).type_code == 'D',
              "data_size, the end marker, is the float64 at byte 40");
static_assert(spec(Field::keylength).offset + spec(Field::keylength).bytes() == kKeywordAreaOffset &&
                  kKeywordAreaOffset + kKeywordAreaBytes == spec(Field::xstart).offset,
              "the keyword area lies between keylength and the adjunct");

/* The C++ type of one element of a numeric type code. */
template <char kCode>
struct Element;
template <> struct Element<'B'> { using type = int8_t; };
template <> struct Element<'I'> { using type = int16_t; };
template <> struct Element<'L'> { using type = int32_t; };
template <> struct Element<'T'> { using type = int32_t; };
template <> struct Element<'F'> { using type = float; };
template <> struct Element<'X'> { using type = int64_t; };
template <> struct Element<'D'> { using type = double; };

/* The type of numeric field F's value. */
template <Field F>
using value_t = typename Element<spec(F).type_code>::type;

/* The value of numeric field F held in `bytes`, the field's own bytes (as
 * when it is read from the file alone). */
template <Field F>
value_t<F> decode(const uint8_t *bytes, bool big_endian)
{
    static_assert(spec(F).count == 1 && sizeof(value_t<F>) == element_size(spec(F).type_code), "a single number");
    return load<value_t<F>>(bytes, big_endian);
}

/* Writes numeric field F's value into `bytes`, the field's own bytes. */
template <Field F>
void encode(uint8_t *bytes, value_t<F> value, bool big_endian)
{
    static_assert(spec(F).count == 1 && sizeof(value_t<F>) == element_size(spec(F).type_code), "a single number");
    store<value_t<F>>(bytes, value, big_endian);
}

/* Numeric field F of the header block `block`. */
template <Field F>
value_t<F> get(const uint8_t *block, bool big_endian)
{
    return decode<F>(block + spec(F).offset, big_endian);
}

template <Field F>
void put(uint8_t *block, value_t<F> value, bool big_endian)
{
    encode<F>(block + spec(F).offset, value, big_endian);
}

/* The characters of text field F: spec(F).count of them, not terminated. */
template <Field F>
const char *text(const uint8_t *block)
{
    static_assert(spec(F).type_code == 'A', "a text field");
    return reinterpret_cast<const char *>(block + spec(F).offset);
}

/* Whether text field F holds exactly the characters of `want`. */
template <Field F, size_t kSize>
bool text_is(const uint8_t *block, const char (&want)[kSize])
{
    static_assert(kSize - 1 == spec(F).count, "as many characters as the field holds");
    return std::memcmp(text<F>(block), want, spec(F).count) == 0;
}

/* Writes text field F: its first spec(F).count characters of `chars`. */
template <Field F>
void put_text(uint8_t *block, const char *chars)
{
    static_assert(spec(F).type_code == 'A', "a text field");
    std::memcpy(block + spec(F).offset, chars, spec(F).count);
}

/* The byte order of the block's numbers (and of its payload's samples). */
inline bool is_big_endian(const uint8_t *block)
{
    return text_is<Field::head_rep>(block, kBigEndianRep);
}

/* What head_rep says for a byte order. */
constexpr const char *byte_order_rep(bool big_endian)
{
    return big_endian ? kBigEndianRep : kLittleEndianRep;
}

}  // namespace ks::blue

#endif
