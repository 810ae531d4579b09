/* The baseline unpacking kernels, the bit-stream kernel of the other
 * widths, packing, and the choice of kernel set. */
#include "difi_samples.h"

#include <cmath>
#include <cstring>

#include "cpu_dispatch.h"
#include "kernel_choice.h"
#include "sample_convert.h"

#include "difi_unpack_scalar.inc"

namespace ks::difi {

namespace {

constexpr uint32_t kCi16 = 3, kCi8 = 4;

/* Any width: a 64-bit window over the bit stream, refilled a byte at a
 * time, from which each component is taken from the top. */
void unpack_bits(const uint8_t *p, uint64_t samples, int bits, float *out)
{
    const float scale = 1.0f / static_cast<float>(1u << (bits - 1));
    uint64_t window = 0;
    int held = 0;
    for (uint64_t i = 0; i < 2 * samples; ++i) {
        while (held < bits) {
            window = (window << 8) | *p++;
            held += 8;
        }
        held -= bits;
        const uint32_t raw = static_cast<uint32_t>(window >> held) & ((1u << bits) - 1);
        /* Sign-extend from bit N-1. */
        const int32_t v = static_cast<int32_t>(raw << (32 - bits)) >> (32 - bits);
        out[i] = static_cast<float>(v) * scale;
    }
}

/* One component to an N-bit integer by the sink's rules: scaled, NaN to 0,
 * clamped, rounded half away from zero; counts as clipped outside the
 * range. Every N here is at most 16, so the limits are exact binary32. */
struct Quantiser {
    float scale, lo, hi;
    int32_t peak_bits;
    uint64_t clips = 0;

    int32_t operator()(float x)
    {
        uint32_t u;
        std::memcpy(&u, &x, sizeof u);
        int32_t magnitude = static_cast<int32_t>(u & 0x7fffffffu);
        magnitude = magnitude > 0x7f800000 ? 0 : magnitude;
        peak_bits = magnitude > peak_bits ? magnitude : peak_bits;
        const float s = x * scale;
        clips += static_cast<uint64_t>((s > hi) | (s < lo));
        float c = s == s ? s : 0.0f;
        c = c > lo ? c : lo;
        c = c < hi ? c : hi;
        c += std::copysign(0.49999997f, c);
        return static_cast<int32_t>(c);
    }
};

Quantiser quantiser_for(int bits, const ConvertMeters &meters)
{
    Quantiser q{};
    q.scale = static_cast<float>(1u << (bits - 1));
    q.lo = -q.scale;
    q.hi = q.scale - 1.0f;
    std::memcpy(&q.peak_bits, &meters.peak, sizeof q.peak_bits);
    return q;
}

void settle_meters(const Quantiser &q, uint64_t components, ConvertMeters &meters)
{
    std::memcpy(&meters.peak, &q.peak_bits, sizeof meters.peak);
    meters.component_count += components;
    if (meters.track_clipping)
        meters.clip_count += q.clips;
}

void pack12(const float *iq, uint64_t samples, uint8_t *out, ConvertMeters &meters)
{
    Quantiser q = quantiser_for(12, meters);
    for (uint64_t i = 0; i < samples; ++i) {
        const uint32_t a = static_cast<uint32_t>(q(iq[2 * i])) & 0xFFF;
        const uint32_t b = static_cast<uint32_t>(q(iq[2 * i + 1])) & 0xFFF;
        out[3 * i] = static_cast<uint8_t>(a >> 4);
        out[3 * i + 1] = static_cast<uint8_t>((a << 4) | (b >> 8));
        out[3 * i + 2] = static_cast<uint8_t>(b);
    }
    settle_meters(q, 2 * samples, meters);
}

void pack_bits(const float *iq, uint64_t samples, int bits, uint8_t *out, ConvertMeters &meters)
{
    Quantiser q = quantiser_for(bits, meters);
    const uint32_t mask = (1u << bits) - 1;
    uint64_t window = 0;
    int held = 0;
    for (uint64_t i = 0; i < 2 * samples; ++i) {
        window = (window << bits) | (static_cast<uint32_t>(q(iq[i])) & mask);
        held += bits;
        while (held >= 8) {
            held -= 8;
            *out++ = static_cast<uint8_t>(window >> held);
        }
    }
    if (held > 0)
        *out++ = static_cast<uint8_t>(window << (8 - held));
    settle_meters(q, 2 * samples, meters);
}

const UnpackKernels kBaseline = {"baseline", unpack8_scalar, unpack12_scalar, unpack16_scalar};

}  // namespace

#if defined(KS_HAVE_AVX2_KERNELS)
/* Defined in difi_samples_avx2.cpp; reached only after the CPU check. */
extern const UnpackKernels kAvx2UnpackKernels;
#endif

const UnpackKernels &baseline_unpack_kernels() { return kBaseline; }

const UnpackKernels *avx2_unpack_kernels()
{
#if defined(KS_HAVE_AVX2_KERNELS)
    if (ks::cpu_supports(ks::SimdLevel::avx2))
        return &kAvx2UnpackKernels;
#endif
    return nullptr;
}

namespace {
ks::KernelChoice<UnpackKernels> g_choice(kBaseline, avx2_unpack_kernels);
}  // namespace

bool select_unpack_kernels(const char *name) { return g_choice.select(name); }
const char *active_unpack_kernels_name() { return g_choice.active().name; }

void unpack_samples(const uint8_t *payload, uint64_t samples, int bits, float *out)
{
    const UnpackKernels &k = g_choice.active();
    switch (bits) {
    case 8: k.bits8(payload, samples, out); return;
    case 12: k.bits12(payload, samples, out); return;
    case 16: k.bits16(payload, samples, out); return;
    default: unpack_bits(payload, samples, bits, out); return;
    }
}

void pack_samples(const float *iq, uint64_t samples, int bits, uint8_t *out, ConvertMeters &meters)
{
    const uint64_t payload_bytes = (samples * 2 * static_cast<uint64_t>(bits) + 31) / 32 * 4;
    switch (bits) {
    case 8: convert_samples_ordered(kCi8, iq, samples, out, meters, true); break;
    case 12: pack12(iq, samples, out, meters); break;
    case 16: convert_samples_ordered(kCi16, iq, samples, out, meters, true); break;
    default: pack_bits(iq, samples, bits, out, meters); break;
    }
    /* The pad of the last word is zero. */
    const uint64_t used = (samples * 2 * static_cast<uint64_t>(bits) + 7) / 8;
    if (payload_bytes > used)
        std::memset(out + used, 0, static_cast<size_t>(payload_bytes - used));
}

}  // namespace ks::difi
