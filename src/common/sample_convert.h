/* The one-pass conversion of complex binary32 samples to a wire sample type,
 * with the level meters fused into the same pass. The stream sink converts
 * every frame with it and the capture writer every block, so a sample has
 * the same bytes, peak and clip count on the wire and in a file. Kept apart
 * from both records so that benchmarks and native tests can time and check
 * it alone. The rules are those described in ks_sink.h.
 *
 * The loops come in kernel sets, one per instruction-set level: the
 * baseline set runs anywhere, the AVX2 set where the CPU has it. Every set
 * gives the same bytes, peak and counts as the baseline for every input,
 * NaN and infinities included; the set in use is the widest the CPU
 * allows unless a test or benchmark has chosen another. */
#ifndef KS_SAMPLE_CONVERT_H
#define KS_SAMPLE_CONVERT_H

#include <cstddef>
#include <cstdint>

struct ConvertMeters {
    float peak = 0.0f;             /* largest |component| so far */
    uint64_t clip_count = 0;       /* grows only while track_clipping */
    uint64_t component_count = 0;  /* integer types only */
    bool track_clipping = false;

    /* Clipped components over all components converted to an integer
     * type, tracked or not; 0.0 before any. */
    double clip_fraction() const
    {
        return component_count == 0 ? 0.0 : static_cast<double>(clip_count) / static_cast<double>(component_count);
    }
};

/* The meters as they are reported to a person: the peak in dBFS
 * (20 log10 of it; -inf before any, and always for the float types, which
 * are not metered), and whether it went above full scale on an integer
 * type, which is stricter than the clip counter: a component of exactly
 * 1.0 counts as clipped but does not go above. */
double peak_dbfs(double peak);
bool peak_clipped(double peak, uint32_t sample_type);

/* An integer wire type as every kernel set converts to it: N-bit
 * components at full scale 2^(N-1), clamped to [lo, clamp_hi] before
 * rounding. `clamp_hi` is the largest binary32 not above the type's
 * maximum `hi`: hi itself up to 24 bits; for int32, whose maximum 2^31 - 1
 * is not a binary32, 2^31 - 128, and the stored integer is patched to hi
 * where the input was above that. Nothing here is a function, so the AVX2
 * kernels' translation unit may use it (see cpu_dispatch.h). */
template <typename Out>
struct IntWire {
    static_assert(Out(-1) < Out(0) && (sizeof(Out) == 1 || sizeof(Out) == 2 || sizeof(Out) == 4),
                  "a signed 8-, 16- or 32-bit component");
    static constexpr int bits = 8 * static_cast<int>(sizeof(Out));
    static constexpr float scale = static_cast<float>(uint64_t(1) << (bits - 1));
    static constexpr float lo = -scale;
    static constexpr int32_t hi = static_cast<int32_t>((uint64_t(1) << (bits - 1)) - 1);
    /* Binary32 holds every integer up to 2^24, and steps of 2^(N-24)
     * below 2^(N-1) beyond that. */
    static constexpr float clamp_hi = bits <= 24 ? static_cast<float>(hi) : scale - scale / 16777216.0f;
    static constexpr bool patch_hi = bits > 24;
};

static_assert(IntWire<int32_t>::clamp_hi == 2147483520.0f && IntWire<int16_t>::clamp_hi == 32767.0f &&
                  IntWire<int8_t>::clamp_hi == 127.0f,
              "the largest binary32 each integer type can take without overflow");

/* Components one kernel call may take, so that its clip count fits 32
 * bits even when counted in eight lanes. */
constexpr size_t kConvertKernelMaxComponents = size_t(1) << 30;

/* One instruction-set level's loops. The integer kernels convert `count`
 * components (at most kConvertKernelMaxComponents) to host-order integers,
 * raise `peak_bits` (the binary32 bit pattern of the peak, compared as a
 * signed integer) to the largest |component| seen, and return how many
 * components fell outside the integer range. `to_cf64` widens. Outputs
 * must be aligned to their element type. */
struct ConvertKernels {
    const char *name;
    uint32_t (*to_ci32)(const float *in, int32_t *out, size_t count, int32_t &peak_bits);
    uint32_t (*to_ci16)(const float *in, int16_t *out, size_t count, int32_t &peak_bits);
    uint32_t (*to_ci8)(const float *in, int8_t *out, size_t count, int32_t &peak_bits);
    void (*to_cf64)(const float *in, double *out, size_t count);
};

/* The portable set, built for the target's baseline. */
const ConvertKernels &baseline_convert_kernels();

/* The AVX2 set, or null when this build has none or this CPU cannot run
 * it. */
const ConvertKernels *avx2_convert_kernels();

/* The set convert_samples() uses. */
const ConvertKernels &active_convert_kernels();

/* Makes the set named "baseline" or "avx2" (or "auto": the widest this CPU
 * allows) the one in use, for the whole process. For tests and benchmarks:
 * it must not be called while a conversion runs on another thread. Returns
 * false, changing nothing, for an unknown name or a set this machine
 * cannot run. */
bool select_convert_kernels(const char *name);

/* Converts n samples of sample type 0..4 (the complex types of
 * sample_types.h) at iq into `out`, which holds n times the type's bytes per
 * sample (8, 16, 8, 4, 2), little-endian, and updates `meters` (integer
 * types only). "cf32" samples are copied as they are. `out` must be aligned
 * to the type's component. */
void convert_samples(uint32_t sample_type, const float *iq, uint64_t n, uint8_t *out, ConvertMeters &meters);

/* The same in either byte order: big-endian components when big_endian. */
void convert_samples_ordered(uint32_t sample_type, const float *iq, uint64_t n, uint8_t *out, ConvertMeters &meters,
                             bool big_endian);

/* The same with a given kernel set. */
void convert_samples_with(const ConvertKernels &kernels, uint32_t sample_type, const float *iq, uint64_t n,
                          uint8_t *out, ConvertMeters &meters, bool big_endian = false);

#endif
