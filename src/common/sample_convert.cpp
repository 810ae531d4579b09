/* The baseline conversion kernels, the choice of kernel set, and the
 * per-type driver that meters and orders the bytes. */
#include "sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "kernel_choice.h"
#include "sample_types.h"

namespace {

/* The complex sample types, by their index in the shared table. */
constexpr uint32_t kCf32 = 0, kCf64 = 1, kCi32 = 2, kCi16 = 3, kCi8 = 4;
static_assert(ks::kSampleTypes[kCf32].format[1] == 'F' && ks::kSampleTypes[kCf64].format[1] == 'D' &&
                  ks::kSampleTypes[kCi32].format[1] == 'L' && ks::kSampleTypes[kCi16].format[1] == 'I' &&
                  ks::kSampleTypes[kCi8].format[1] == 'B' && ks::kSampleTypes[kCi8].is_complex,
              "the kernels' types are the table's complex types 0..4");

static_assert(IntWire<int32_t>::scale == ks::kSampleTypes[kCi32].full_scale &&
                  IntWire<int16_t>::scale == ks::kSampleTypes[kCi16].full_scale &&
                  IntWire<int8_t>::scale == ks::kSampleTypes[kCi8].full_scale &&
                  sizeof(int32_t) == ks::kSampleTypes[kCi32].component_bytes &&
                  sizeof(int16_t) == ks::kSampleTypes[kCi16].component_bytes &&
                  sizeof(int8_t) == ks::kSampleTypes[kCi8].component_bytes,
              "the kernels' integer components are those of the sample-type table");

/* The largest binary32 below 0.5. Adding it (with the value's sign) and
 * truncating rounds halves away from zero in binary32 itself: at 0.5 the
 * sum is a tie that rounds to even, 1.0; just below a half it stays below
 * the next integer; once the spacing of binary32 reaches 1 (from 2^23)
 * the sum rounds back to the value itself. This needs the default
 * round-to-nearest mode. */
constexpr float kJustBelowHalf = 0.49999997f;
constexpr int32_t kInfBits = 0x7f800000;

/* One pass over `count` components: peak, clip count, scale, clamp, round,
 * store. Written without branches so that it vectorises (this file is built
 * with -fno-trapping-math, which lets the compiler evaluate both sides of
 * the selects). Every float-to-int conversion sees a value already clamped
 * into range, and NaN has been replaced by 0 before it. This is the
 * reference the wider kernel sets reproduce step by step. */
template <typename Out>
uint32_t convert_int_chunk(const float *in, Out *out, size_t count, int32_t &peak_bits)
{
    using W = IntWire<Out>;
    constexpr float lo = W::lo;
    int32_t peak = peak_bits;
    uint32_t clips = 0;
    for (size_t i = 0; i < count; ++i) {
        const float x = in[i];
        /* For non-negative floats the bit patterns order like the values,
         * and an integer max reduces in SIMD lanes where a float max would
         * need -ffast-math. Patterns above infinity's are NaN: they give 0
         * and so never raise the peak. */
        uint32_t u;
        std::memcpy(&u, &x, sizeof u);
        int32_t magnitude = static_cast<int32_t>(u & 0x7fffffffu);
        magnitude = magnitude > kInfBits ? 0 : magnitude;
        peak = std::max(peak, magnitude);

        const float s = x * W::scale;
        const bool above = s > W::clamp_hi;
        clips += static_cast<uint32_t>(above | (s < lo));
        /* NaN becomes 0 before the clamp, which then always yields a value
         * in range for the conversion. */
        float c = s == s ? s : 0.0f;
        c = c > lo ? c : lo;
        c = c < W::clamp_hi ? c : W::clamp_hi;
        c += std::copysign(kJustBelowHalf, c);
        int32_t t = static_cast<int32_t>(c);
        if (W::patch_hi)
            t = above ? W::hi : t;
        out[i] = static_cast<Out>(t);
    }
    peak_bits = peak;
    return clips;
}

void widen_chunk(const float *in, double *out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<double>(in[i]);
}

const ConvertKernels kBaselineKernels = {
    "baseline", convert_int_chunk<int32_t>, convert_int_chunk<int16_t>, convert_int_chunk<int8_t>, widen_chunk,
};

/* The kernels store host-order components; a wire or file order that
 * differs is put right afterwards, over bytes still in the cache. */
template <typename U>
void swap_components(uint8_t *bytes, uint64_t components)
{
    for (uint64_t i = 0; i < components; ++i) {
        U u;
        std::memcpy(&u, bytes + i * sizeof(U), sizeof u);
        u = ks::swap_bytes(u);
        std::memcpy(bytes + i * sizeof(U), &u, sizeof u);
    }
}

void to_byte_order(uint8_t *bytes, uint64_t components, uint32_t width, bool big_endian)
{
    if (big_endian == ks::kHostBigEndian)
        return;
    switch (width) {
    case 2: swap_components<uint16_t>(bytes, components); return;
    case 4: swap_components<uint32_t>(bytes, components); return;
    case 8: swap_components<uint64_t>(bytes, components); return;
    default: return;
    }
}

template <typename Out>
void convert_int(uint32_t (*kernel)(const float *, Out *, size_t, int32_t &), const float *in,
                 uint64_t components, uint8_t *out_bytes, ConvertMeters &meters, bool big_endian)
{
    Out *out = reinterpret_cast<Out *>(out_bytes);
    int32_t peak_bits;
    std::memcpy(&peak_bits, &meters.peak, sizeof peak_bits);
    uint64_t clips = 0;
    for (uint64_t done = 0; done < components;) {
        const uint64_t count = std::min<uint64_t>(kConvertKernelMaxComponents, components - done);
        clips += kernel(in + done, out + done, static_cast<size_t>(count), peak_bits);
        done += count;
    }
    std::memcpy(&meters.peak, &peak_bits, sizeof peak_bits);
    meters.component_count += components;
    if (meters.track_clipping)
        meters.clip_count += clips;
    to_byte_order(out_bytes, components, sizeof(Out), big_endian);
}

void widen(void (*kernel)(const float *, double *, size_t), const float *in, uint64_t components,
           uint8_t *out_bytes, bool big_endian)
{
    double *out = reinterpret_cast<double *>(out_bytes);
    for (uint64_t done = 0; done < components;) {
        const uint64_t count = std::min<uint64_t>(kConvertKernelMaxComponents, components - done);
        kernel(in + done, out + done, static_cast<size_t>(count));
        done += count;
    }
    to_byte_order(out_bytes, components, 8, big_endian);
}

}  // namespace

#if defined(KS_HAVE_AVX2_KERNELS)
/* Defined in sample_convert_avx2.cpp. Only data crosses over: no code of that
 * file runs before the CPU check here has passed. */
extern const ConvertKernels kAvx2ConvertKernels;
#endif

const ConvertKernels *avx2_convert_kernels()
{
#if defined(KS_HAVE_AVX2_KERNELS)
    if (ks::cpu_supports(ks::SimdLevel::avx2))
        return &kAvx2ConvertKernels;
#endif
    return nullptr;
}

const ConvertKernels &baseline_convert_kernels()
{
    return kBaselineKernels;
}

namespace {

ks::KernelChoice<ConvertKernels> g_choice(kBaselineKernels, avx2_convert_kernels);

}  // namespace

const ConvertKernels &active_convert_kernels()
{
    return g_choice.active();
}

bool select_convert_kernels(const char *name)
{
    return g_choice.select(name);
}

void convert_samples_with(const ConvertKernels &kernels, uint32_t sample_type, const float *iq, uint64_t n,
                          uint8_t *out, ConvertMeters &meters, bool big_endian)
{
    const uint64_t components = 2 * n;
    switch (sample_type) {
    case kCf32:
        std::memcpy(out, iq, static_cast<size_t>(components * sizeof(float)));
        to_byte_order(out, components, 4, big_endian);
        return;
    case kCf64: widen(kernels.to_cf64, iq, components, out, big_endian); return;
    case kCi32: convert_int<int32_t>(kernels.to_ci32, iq, components, out, meters, big_endian); return;
    case kCi16: convert_int<int16_t>(kernels.to_ci16, iq, components, out, meters, big_endian); return;
    case kCi8: convert_int<int8_t>(kernels.to_ci8, iq, components, out, meters, big_endian); return;
    default: return;
    }
}

double peak_dbfs(double peak)
{
    return peak > 0.0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
}

bool peak_clipped(double peak, uint32_t sample_type)
{
    return ks::is_stream_type(static_cast<int>(sample_type)) && ks::kSampleTypes[sample_type].full_scale != 1.0 &&
           peak > 1.0;
}

void convert_samples(uint32_t sample_type, const float *iq, uint64_t n, uint8_t *out, ConvertMeters &meters)
{
    convert_samples_with(active_convert_kernels(), sample_type, iq, n, out, meters, false);
}

void convert_samples_ordered(uint32_t sample_type, const float *iq, uint64_t n, uint8_t *out, ConvertMeters &meters,
                             bool big_endian)
{
    convert_samples_with(active_convert_kernels(), sample_type, iq, n, out, meters, big_endian);
}
