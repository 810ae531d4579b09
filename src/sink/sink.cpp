/* The sink record: conversion to the wire sample type with the level meters
 * fused into the same pass, and the hand-over to the stream layer. */
#include "ks_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "sink_convert.h"
#include "stream.h"

namespace {

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kHostLittleEndian = false;
#else
constexpr bool kHostLittleEndian = true;
#endif

constexpr uint32_t kSinkTypes = 5;

/* Wire format of each sink sample type; the stream layer knows their sizes. */
const uint16_t kFormats[kSinkTypes] = {
    KS_STREAM_FORMAT_CF, KS_STREAM_FORMAT_CD, KS_STREAM_FORMAT_CL, KS_STREAM_FORMAT_CI, KS_STREAM_FORMAT_CB,
};

/* Full scale of each integer wire type. `clamp_hi` is the largest binary32
 * not above the type's maximum: for int32 that maximum (2^31 - 1) is not a
 * binary32, so values from 2^31 - 128 up are clamped there and the stored
 * integer is patched to the maximum when the input was above it. */
template <typename Out>
struct IntWire;
template <>
struct IntWire<int8_t> {
    static constexpr float scale = 128.0f;
    static constexpr float clamp_hi = 127.0f;
    static constexpr int32_t hi = 127;
    static constexpr bool patch_hi = false;
};
template <>
struct IntWire<int16_t> {
    static constexpr float scale = 32768.0f;
    static constexpr float clamp_hi = 32767.0f;
    static constexpr int32_t hi = 32767;
    static constexpr bool patch_hi = false;
};
template <>
struct IntWire<int32_t> {
    static constexpr float scale = 2147483648.0f;
    static constexpr float clamp_hi = 2147483520.0f;
    static constexpr int32_t hi = 2147483647;
    static constexpr bool patch_hi = true;
};

/* The largest binary32 below 0.5. Adding it (with the value's sign) and
 * truncating rounds halves away from zero in binary32 itself: at 0.5 the
 * sum is a tie that rounds to even, 1.0; just below a half it stays below
 * the next integer; once the spacing of binary32 reaches 1 (from 2^23)
 * the sum rounds back to the value itself. This needs the default
 * round-to-nearest mode. */
constexpr float kJustBelowHalf = 0.49999997f;
constexpr int32_t kInfBits = 0x7f800000;

/* Components per kernel call, so the per-call clip count fits 32 bits. */
constexpr uint64_t kChunkComponents = uint64_t(1) << 30;

/* One pass over `count` components: peak, clip count, scale, clamp, round,
 * store. Written without branches so that it vectorises (this file is built
 * with -fno-trapping-math, which lets the compiler evaluate both sides of
 * the selects). Every float-to-int conversion sees a value already clamped
 * into range, and NaN has been replaced by 0 before it. */
template <typename Out>
uint32_t convert_int_chunk(const float *in, Out *out, size_t count, int32_t &peak_bits)
{
    using W = IntWire<Out>;
    constexpr float lo = -W::scale;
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

template <typename Out>
void convert_int(const float *in, uint64_t components, uint8_t *out_bytes, ConvertMeters &meters)
{
    Out *out = reinterpret_cast<Out *>(out_bytes);
    int32_t peak_bits;
    std::memcpy(&peak_bits, &meters.peak, sizeof peak_bits);
    uint64_t clips = 0;
    for (uint64_t done = 0; done < components;) {
        const uint64_t count = std::min(kChunkComponents, components - done);
        clips += convert_int_chunk<Out>(in + done, out + done, static_cast<size_t>(count), peak_bits);
        done += count;
    }
    std::memcpy(&meters.peak, &peak_bits, sizeof peak_bits);
    meters.component_count += components;
    if (meters.track_clipping)
        meters.clip_count += clips;
}

void widen(const float *in, uint64_t components, uint8_t *out_bytes)
{
    double *out = reinterpret_cast<double *>(out_bytes);
    for (uint64_t i = 0; i < components; ++i)
        out[i] = static_cast<double>(in[i]);
}

/* Only a big-endian host gets here: the payload must be little-endian. */
void swap_to_little_endian(uint8_t *bytes, uint64_t components, uint32_t width)
{
    for (uint64_t i = 0; i < components; ++i)
        std::reverse(bytes + i * width, bytes + (i + 1) * width);
}

struct StreamCloser {
    void operator()(ks_stream_t *s) const { ks_stream_close(s); }
};
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

void convert_samples(uint32_t sample_type, const float *iq, uint64_t n, uint8_t *out, ConvertMeters &meters)
{
    const uint64_t components = 2 * n;
    switch (sample_type) {
    case KS_WFM_STYPE_CF32:
        std::memcpy(out, iq, static_cast<size_t>(components * sizeof(float)));
        if (!kHostLittleEndian)
            swap_to_little_endian(out, components, 4);
        return;
    case KS_WFM_STYPE_CF64:
        widen(iq, components, out);
        if (!kHostLittleEndian)
            swap_to_little_endian(out, components, 8);
        return;
    case KS_WFM_STYPE_CI32:
        convert_int<int32_t>(iq, components, out, meters);
        if (!kHostLittleEndian)
            swap_to_little_endian(out, components, 4);
        return;
    case KS_WFM_STYPE_CI16:
        convert_int<int16_t>(iq, components, out, meters);
        if (!kHostLittleEndian)
            swap_to_little_endian(out, components, 2);
        return;
    case KS_WFM_STYPE_CI8:
        convert_int<int8_t>(iq, components, out, meters);
        return;
    default:
        return;
    }
}

struct ks_wfm_stream_sink {
    std::unique_ptr<ks_stream_t, StreamCloser> stream;
    uint32_t sample_type = 0;
    std::unique_ptr<uint8_t, FreeDeleter> scratch;
    uint64_t scratch_capacity = 0;
    ConvertMeters meters;
};

namespace {

/* Grows the scratch buffer to exactly `bytes`; the old buffer is kept until
 * the new one exists, so a failure leaves the record as it was. Nothing is
 * copied: the buffer holds no state between sends. */
bool ensure_scratch(ks_wfm_stream_sink_t *sink, uint64_t bytes)
{
    if (sink->scratch_capacity >= bytes)
        return true;
    if (bytes > SIZE_MAX)
        return false;
    void *grown = std::malloc(static_cast<size_t>(bytes));
    if (grown == nullptr)
        return false;
    sink->scratch.reset(static_cast<uint8_t *>(grown));
    sink->scratch_capacity = bytes;
    return true;
}

}  // namespace

extern "C" {

ks_wfm_stream_sink_t *ks_wfm_stream_sink_open(const char *endpoint, uint32_t sample_type)
{
    if (sample_type >= kSinkTypes)
        return nullptr;
    std::unique_ptr<ks_wfm_stream_sink_t> sink(new (std::nothrow) ks_wfm_stream_sink_t());
    if (!sink)
        return nullptr;
    sink->sample_type = sample_type;
    sink->stream.reset(ks_stream_open(endpoint, kFormats[sample_type]));
    if (!sink->stream)
        return nullptr;
    return sink.release();
}

int ks_wfm_stream_sink_send(ks_wfm_stream_sink_t *sink, const float *iq, uint64_t n, double fs, double fc)
{
    if (sink == nullptr || (n > 0 && iq == nullptr))
        return KS_ERR_INIT;
    const uint16_t format = kFormats[sink->sample_type];
    const void *payload = iq;
    if (sink->sample_type != KS_WFM_STYPE_CF32 || !kHostLittleEndian) {
        const uint32_t bytes = ks_stream_element_size(KS_STREAM_KIND_DATA, format);
        if (n > UINT64_MAX / bytes)
            return KS_ERR_INIT;
        if (!ensure_scratch(sink, n * bytes))
            return KS_ERR_INIT;
        if (n > 0)
            convert_samples(sink->sample_type, iq, n, sink->scratch.get(), sink->meters);
        payload = sink->scratch.get();
    }
    return ks_stream_send_block(sink->stream.get(), payload, n, fs, fc, format);
}

int ks_wfm_stream_sink_send_eos(ks_wfm_stream_sink_t *sink)
{
    if (sink == nullptr)
        return KS_OK;
    return ks_stream_send_eos(sink->stream.get());
}

int ks_wfm_stream_sink_drain(ks_wfm_stream_sink_t *sink, int32_t timeout_ms)
{
    if (sink == nullptr)
        return KS_OK;
    return ks_stream_drain(sink->stream.get(), timeout_ms);
}

void ks_wfm_stream_sink_close(ks_wfm_stream_sink_t *sink)
{
    delete sink;
}

void ks_wfm_stream_sink_track_clipping(ks_wfm_stream_sink_t *sink, int on)
{
    if (sink != nullptr)
        sink->meters.track_clipping = on != 0;
}

double ks_wfm_stream_sink_peak(const ks_wfm_stream_sink_t *sink)
{
    return sink != nullptr ? static_cast<double>(sink->meters.peak) : 0.0;
}

double ks_wfm_stream_sink_clip_fraction(const ks_wfm_stream_sink_t *sink)
{
    if (sink == nullptr || sink->meters.component_count == 0)
        return 0.0;
    return static_cast<double>(sink->meters.clip_count) / static_cast<double>(sink->meters.component_count);
}

}  // extern "C"
