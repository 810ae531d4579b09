/* The ten sample types, in their fixed order (0 to 9): one table for
 * everything that names, sizes or scales a sample.
 *
 * A sample is one component (a real, "scalar" type) or two, I then Q (a
 * complex type). Types 0 to 4 are the complex ones and 5 to 9 the scalar
 * ones with the same components, so that type = component type + 5 for a
 * scalar type. Integer components use full scale +-1.0: the value times
 * 2^31, 2^15 or 2^7; float components are taken as they are (full scale
 * 1.0). The format code is the two letters of the BLUE format and the
 * stream frame header: mode (C complex, S scalar), then component (F
 * binary32, D binary64, L int32, I int16, B int8). The stream carries the
 * complex types only, each on the subject that ends in its suffix. */
#ifndef KS_SAMPLE_TYPES_H
#define KS_SAMPLE_TYPES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ks {

struct SampleType {
    const char *name;        /* "cf32" ... "i8" */
    char format[3];          /* "CF" ... "SB", NUL-terminated */
    uint32_t component_bytes;
    double full_scale;
    bool is_complex;
    /* The last token of the stream subject ("CI16"); null for the scalar
     * types, which the stream does not carry. */
    const char *subject_suffix;

    constexpr uint32_t stride() const { return component_bytes * (is_complex ? 2u : 1u); }

    /* The format code as the stream frame header holds it: the two letters
     * read as one little-endian 16-bit number, first letter low. */
    constexpr uint16_t format_code() const
    {
        return static_cast<uint16_t>(static_cast<uint8_t>(format[0]) | static_cast<uint8_t>(format[1]) << 8);
    }
};

inline constexpr int kSampleTypeCount = 10;
/* Component types 0 to 4: the index of the complex type that has them. */
inline constexpr int kComponentTypeCount = 5;

inline constexpr SampleType kSampleTypes[kSampleTypeCount] = {
    {"cf32", "CF", 4, 1.0, true, "CF32"},
    {"cf64", "CD", 8, 1.0, true, "CF64"},
    {"ci32", "CL", 4, 2147483648.0, true, "CI32"},
    {"ci16", "CI", 2, 32768.0, true, "CI16"},
    {"ci8", "CB", 1, 128.0, true, "CI8"},
    {"f32", "SF", 4, 1.0, false, nullptr},
    {"f64", "SD", 8, 1.0, false, nullptr},
    {"i32", "SL", 4, 2147483648.0, false, nullptr},
    {"i16", "SI", 2, 32768.0, false, nullptr},
    {"i8", "SB", 1, 128.0, false, nullptr},
};

static_assert(kSampleTypes[3].stride() == 4 && kSampleTypes[9].stride() == 1, "stride = width x components");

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
        if (t.is_complex != (t.subject_suffix != nullptr))
            return false;
        if (t.subject_suffix != nullptr && !is_capitalised(t.name, t.subject_suffix))
            return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::suffixes_are_capitalised_names(), "a complex type's subject suffix is its name in capitals");

/* The type of a component type (0 to 4) in complex or scalar mode. */
constexpr int sample_type_of(int component_type, bool is_complex)
{
    return component_type + (is_complex ? 0 : kComponentTypeCount);
}

/* The entry of a component type (0 to 4), which holds its width and scale. */
constexpr const SampleType &component_entry(int component_type)
{
    return kSampleTypes[component_type >= 0 && component_type < kComponentTypeCount ? component_type : 0];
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

/* The complex type whose format code, as the stream frame header holds it,
 * is `code`; -1 for any other code, the scalar types' included. */
constexpr int stream_type_by_code(uint16_t code)
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        if (kSampleTypes[i].is_complex && kSampleTypes[i].format_code() == code)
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
