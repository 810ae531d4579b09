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
 * binary32, D binary64, L int32, I int16, B int8). */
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

    constexpr uint32_t stride() const { return component_bytes * (is_complex ? 2u : 1u); }
};

inline constexpr int kSampleTypeCount = 10;
/* Component types 0 to 4: the index of the complex type that has them. */
inline constexpr int kComponentTypeCount = 5;

inline constexpr SampleType kSampleTypes[kSampleTypeCount] = {
    {"cf32", "CF", 4, 1.0, true},
    {"cf64", "CD", 8, 1.0, true},
    {"ci32", "CL", 4, 2147483648.0, true},
    {"ci16", "CI", 2, 32768.0, true},
    {"ci8", "CB", 1, 128.0, true},
    {"f32", "SF", 4, 1.0, false},
    {"f64", "SD", 8, 1.0, false},
    {"i32", "SL", 4, 2147483648.0, false},
    {"i16", "SI", 2, 32768.0, false},
    {"i8", "SB", 1, 128.0, false},
};

static_assert(kSampleTypes[3].stride() == 4 && kSampleTypes[9].stride() == 1, "stride = width x components");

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
