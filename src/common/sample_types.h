/* The sample types, in their fixed order: one table for everything that
 * names, sizes or scales a sample.
 *
 * A sample is one component (a real, "scalar" type) or two, I then Q (a
 * complex type). Types 0 to 4 are the complex ones and 5 to 9 the scalar
 * ones with the same components, so that type = component type + 5 for a
 * scalar type; the unsigned types follow as 10 to 12 (complex) and 13 to
 * 15 (scalar), in the same order of widths. Signed integer components use
 * full scale +-1.0: the value times 2^31, 2^15 or 2^7; an unsigned one is
 * offset by half its range first (128 reads as 0.0, 0 as -1.0). Float
 * components are taken as they are (full scale 1.0). The format code is
 * the two letters of the BLUE format and the stream frame header: mode (C
 * complex, S scalar), then component (F binary32, D binary64, L int32, I
 * int16, B int8, and BLUE's unsigned V, U and O of 32, 16 and 8 bits). The
 * stream carries the complex signed types only, each on the subject that
 * ends in its suffix; the capture writer writes the same five. */
#ifndef KS_SAMPLE_TYPES_H
#define KS_SAMPLE_TYPES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ks {

struct SampleType {
    const char *name;        /* "cf32" ... "i8", "cu32" ... "ru8" */
    char format[3];          /* "CF" ... "SB", "CV" ... "SO", NUL-terminated */
    uint32_t component_bytes;
    double full_scale;
    bool is_complex;
    /* The last token of the stream subject ("CI16"); null for the types
     * the stream does not carry (scalar and unsigned). */
    const char *subject_suffix;
    /* The component type: 0 to 4 for F, D, L, I, B, 5 to 7 for the
     * unsigned V, U, O; shared by a complex type and its scalar twin. */
    int component;
    /* What an unsigned component's value reads as 0.0 from: half its
     * range. 0 for the signed and float types. */
    double offset;
    /* The type's SigMF core:datatype, without the byte order ("ci16",
     * "rf32", "cu8"). */
    const char *sigmf;

    constexpr uint32_t stride() const { return component_bytes * (is_complex ? 2u : 1u); }
    constexpr bool is_unsigned() const { return offset != 0.0; }

    /* The format code as the stream frame header holds it: the two letters
     * read as one little-endian 16-bit number, first letter low. */
    constexpr uint16_t format_code() const
    {
        return static_cast<uint16_t>(static_cast<uint8_t>(format[0]) | static_cast<uint8_t>(format[1]) << 8);
    }
};

inline constexpr int kSampleTypeCount = 16;
/* Component types 0 to 7; 0 to 4 are the signed and float ones. */
inline constexpr int kComponentTypeCount = 8;
inline constexpr int kSignedComponentTypeCount = 5;

inline constexpr SampleType kSampleTypes[kSampleTypeCount] = {
    {"cf32", "CF", 4, 1.0, true, "CF32", 0, 0.0, "cf32"},
    {"cf64", "CD", 8, 1.0, true, "CF64", 1, 0.0, "cf64"},
    {"ci32", "CL", 4, 2147483648.0, true, "CI32", 2, 0.0, "ci32"},
    {"ci16", "CI", 2, 32768.0, true, "CI16", 3, 0.0, "ci16"},
    {"ci8", "CB", 1, 128.0, true, "CI8", 4, 0.0, "ci8"},
    {"f32", "SF", 4, 1.0, false, nullptr, 0, 0.0, "rf32"},
    {"f64", "SD", 8, 1.0, false, nullptr, 1, 0.0, "rf64"},
    {"i32", "SL", 4, 2147483648.0, false, nullptr, 2, 0.0, "ri32"},
    {"i16", "SI", 2, 32768.0, false, nullptr, 3, 0.0, "ri16"},
    {"i8", "SB", 1, 128.0, false, nullptr, 4, 0.0, "ri8"},
    {"cu32", "CV", 4, 2147483648.0, true, nullptr, 5, 2147483648.0, "cu32"},
    {"cu16", "CU", 2, 32768.0, true, nullptr, 6, 32768.0, "cu16"},
    {"cu8", "CO", 1, 128.0, true, nullptr, 7, 128.0, "cu8"},
    {"ru32", "SV", 4, 2147483648.0, false, nullptr, 5, 2147483648.0, "ru32"},
    {"ru16", "SU", 2, 32768.0, false, nullptr, 6, 32768.0, "ru16"},
    {"ru8", "SO", 1, 128.0, false, nullptr, 7, 128.0, "ru8"},
};

static_assert(kSampleTypes[3].stride() == 4 && kSampleTypes[9].stride() == 1 && kSampleTypes[12].stride() == 2,
              "stride = width x components");

/* The type of a component type (0 to 7) in complex or scalar mode. */
constexpr int sample_type_of(int component_type, bool is_complex)
{
    if (component_type < kSignedComponentTypeCount)
        return component_type + (is_complex ? 0 : kSignedComponentTypeCount);
    constexpr int kUnsigned = kComponentTypeCount - kSignedComponentTypeCount;
    return 2 * kSignedComponentTypeCount + (component_type - kSignedComponentTypeCount) + (is_complex ? 0 : kUnsigned);
}

/* The five complex signed types: what the stream carries and the capture
 * writer writes. */
constexpr bool is_stream_type(int type)
{
    return type >= 0 && type < kSampleTypeCount && kSampleTypes[type].subject_suffix != nullptr;
}

namespace detail {

/* Whether `suffix` is `name` in capitals, which is how receivers find the
 * subject of a type they know by name. */
constexpr bool is_capitalised(const char *name, const char *suffix)
{
    for (; *name != '\0'; ++name, ++suffix) {
        const char upper = *name >= 'a' && *name <= 'z' ? static_cast<char>(*name - 'a' + 'A') : *name;
        if (*suffix != upper)
            return false;
    }
    return *suffix == '\0';
}

constexpr bool suffixes_are_capitalised_names()
{
    for (const SampleType &t : kSampleTypes) {
        if ((t.is_complex && !t.is_unsigned()) != (t.subject_suffix != nullptr))
            return false;
        if (t.subject_suffix != nullptr && !is_capitalised(t.name, t.subject_suffix))
            return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::suffixes_are_capitalised_names(), "a complex type's subject suffix is its name in capitals");

namespace detail {

/* Every row sits where its component and mode put it, and a row's scalar
 * twin has the same component. */
constexpr bool rows_in_component_order()
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        const SampleType &t = kSampleTypes[i];
        if (sample_type_of(t.component, t.is_complex) != i)
            return false;
        const SampleType &twin = kSampleTypes[sample_type_of(t.component, !t.is_complex)];
        if (twin.component_bytes != t.component_bytes || twin.full_scale != t.full_scale ||
            twin.offset != t.offset || twin.format[1] != t.format[1])
            return false;
        if (t.format[0] != (t.is_complex ? 'C' : 'S'))
            return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::rows_in_component_order(), "type = its component's place in complex or scalar mode");

/* The entry of a component type (0 to 7), which holds its width, scale and
 * offset. */
constexpr const SampleType &component_entry(int component_type)
{
    return kSampleTypes[component_type >= 0 && component_type < kComponentTypeCount
                            ? sample_type_of(component_type, true)
                            : 0];
}

/* The type of that exact name, or -1. */
inline int sample_type_by_name(const char *name)
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        if (std::strcmp(name, kSampleTypes[i].name) == 0)
            return i;
    }
    return -1;
}

/* The stream type whose format code, as the stream frame header holds it,
 * is `code`; -1 for any other code, the scalar and unsigned types'
 * included. */
constexpr int stream_type_by_code(uint16_t code)
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        if (is_stream_type(i) && kSampleTypes[i].format_code() == code)
            return i;
    }
    return -1;
}

/* The type of a two-letter format code, or -1. */
inline int sample_type_by_format(char mode, char component)
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        if (kSampleTypes[i].format[0] == mode && kSampleTypes[i].format[1] == component)
            return i;
    }
    return -1;
}

}  // namespace ks

#endif
