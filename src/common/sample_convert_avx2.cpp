/* The AVX2 conversion kernels. This file alone is compiled with -mavx2, and
 * its table is reached only through avx2_convert_kernels(), which checks
 * the CPU first. It defines nothing inline with external linkage and
 * includes no standard header that would have it instantiate templates
 * (see cpu_dispatch.h): a wide copy of such a function could be the one
 * the linker keeps for the baseline code too.
 *
 * The exact integer loops mirror the baseline loop of sample_convert.cpp
 * lane by lane, so the results are the same bit for bit: the same binary32
 * multiply, the same NaN-to-zero and clamp (MAXPS and MINPS return their
 * second operand exactly where the baseline's selects do), the same
 * rounding bias and truncation, and saturating packs that never saturate
 * because every value is already in range. The integer kernels run a
 * shorter loop first and fall back on the exact one for the blocks it
 * cannot take (see "the fast loops" below). Tails shorter than a vector go
 * to the baseline kernel. */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sample_convert.h"

namespace {

/* Binary32 constants of the baseline loop, by their bit patterns. */
constexpr int kJustBelowHalfBits = 0x3effffff; /* 0.49999997f */
constexpr int kInfBits = 0x7f800000;
constexpr int kAbsMask = 0x7fffffff;
constexpr int kSignMask = static_cast<int>(0x80000000u);

struct Scale {
    __m256 scale;
    __m256 lo;
    __m256 clamp_hi;
};

/* Internal linkage, like everything in this file: a function template with
 * external linkage would be instantiated here for AVX2. */
template <typename Out>
Scale scale_of()
{
    using W = IntWire<Out>;
    return Scale{_mm256_set1_ps(W::scale), _mm256_set1_ps(W::lo), _mm256_set1_ps(W::clamp_hi)};
}

struct Lanes {
    __m256i peak;
    __m256i clips; /* minus the count in each lane: compare masks are -1 */
};

/* Eight components: meters updated, value scaled, clamped and rounded to
 * int32. `above` receives the lanes whose scaled value exceeded clamp_hi. */
inline __m256i convert8(const float *in, const Scale &k, Lanes &lanes, __m256 &above)
{
    const __m256 x = _mm256_loadu_ps(in);
    __m256i magnitude = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(kAbsMask));
    const __m256i is_nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(kInfBits));
    magnitude = _mm256_andnot_si256(is_nan, magnitude);
    lanes.peak = _mm256_max_epi32(lanes.peak, magnitude);

    const __m256 s = _mm256_mul_ps(x, k.scale);
    above = _mm256_cmp_ps(s, k.clamp_hi, _CMP_GT_OQ);
    const __m256 below = _mm256_cmp_ps(s, k.lo, _CMP_LT_OQ);
    lanes.clips = _mm256_add_epi32(lanes.clips, _mm256_castps_si256(_mm256_or_ps(above, below)));

    __m256 c = _mm256_and_ps(s, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
    c = _mm256_max_ps(c, k.lo);
    c = _mm256_min_ps(c, k.clamp_hi);
    const __m256 sign = _mm256_and_ps(c, _mm256_castsi256_ps(_mm256_set1_epi32(kSignMask)));
    const __m256 bias = _mm256_or_ps(_mm256_castsi256_ps(_mm256_set1_epi32(kJustBelowHalfBits)), sign);
    return _mm256_cvttps_epi32(_mm256_add_ps(c, bias));
}

/* Thirty-two components, as four vectors of eight int32. */
inline void convert32(const float *in, const Scale &k, Lanes &lanes, __m256i t[4])
{
    __m256 above;
    for (int j = 0; j < 4; ++j)
        t[j] = convert8(in + 8 * j, k, lanes, above);
}

inline int32_t horizontal_max(__m256i v)
{
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(m);
}

inline uint32_t horizontal_count(__m256i negated_counts)
{
    const __m256i counts = _mm256_sub_epi32(_mm256_setzero_si256(), negated_counts);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(counts), _mm256_extracti128_si256(counts, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

inline Lanes start_lanes(int32_t peak_bits)
{
    return Lanes{_mm256_set1_epi32(peak_bits), _mm256_setzero_si256()};
}

/* Folds the lanes into peak_bits and returns their clip count. */
inline uint32_t fold(const Lanes &lanes, int32_t &peak_bits)
{
    const int32_t lane_peak = horizontal_max(lanes.peak);
    peak_bits = lane_peak > peak_bits ? lane_peak : peak_bits;
    return horizontal_count(lanes.clips);
}

/* The exact loops: every input, NaN and the infinities included, step for
 * step as the baseline. They convert all `count` components given, a whole
 * number of their vectors, and fold into peak_bits. */
uint32_t exact_ci32(const float *in, int32_t *out, size_t count, int32_t &peak_bits)
{
    const Scale k = scale_of<int32_t>();
    const __m256i hi = _mm256_set1_epi32(IntWire<int32_t>::hi);
    Lanes lanes = start_lanes(peak_bits);
    for (size_t i = 0; i < count; i += 16) {
        __m256 above0, above1;
        __m256i t0 = convert8(in + i, k, lanes, above0);
        __m256i t1 = convert8(in + i + 8, k, lanes, above1);
        t0 = _mm256_blendv_epi8(t0, hi, _mm256_castps_si256(above0));
        t1 = _mm256_blendv_epi8(t1, hi, _mm256_castps_si256(above1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), t0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i + 8), t1);
    }
    return fold(lanes, peak_bits);
}

/* PACKSSDW works within 128-bit halves; the permute restores the order of
 * the components. */
inline void store_ci16(int16_t *out, const __m256i t[4])
{
    const __m256i a = _mm256_permute4x64_epi64(_mm256_packs_epi32(t[0], t[1]), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packs_epi32(t[2], t[3]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16), b);
}

/* Two rounds of in-half packing leave each 32-bit group of four components
 * in lane order 0 4 1 5 2 6 3 7. */
inline void store_ci8(int8_t *out, const __m256i t[4])
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(t[0], t[1]), _mm256_packs_epi32(t[2], t[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permutevar8x32_epi32(words, order));
}

uint32_t exact_ci16(const float *in, int16_t *out, size_t count, int32_t &peak_bits)
{
    const Scale k = scale_of<int16_t>();
    Lanes lanes = start_lanes(peak_bits);
    for (size_t i = 0; i < count; i += 32) {
        __m256i t[4];
        convert32(in + i, k, lanes, t);
        store_ci16(out + i, t);
    }
    return fold(lanes, peak_bits);
}

uint32_t exact_ci8(const float *in, int8_t *out, size_t count, int32_t &peak_bits)
{
    const Scale k = scale_of<int8_t>();
    Lanes lanes = start_lanes(peak_bits);
    for (size_t i = 0; i < count; i += 32) {
        __m256i t[4];
        convert32(in + i, k, lanes, t);
        store_ci8(out + i, t);
    }
    return fold(lanes, peak_bits);
}

/* ---- the fast loops ----------------------------------------------------
 *
 * Most blocks hold no NaN, nothing near the limits of int32 once scaled,
 * and nothing at full scale. For those, three steps of the exact loop have
 * no effect and are left out: the NaN test (of the peak and of the value),
 * the clamp and the clip count. What is left rounds the scaled value as the
 * exact loop rounds a clamped one; a value beyond the type's range then
 * rounds to an integer beyond it too, which the saturating packs (or, for
 * int32, the patch below) bring back to the limit that the clamp would
 * have given. The lanes' peak over the raw magnitudes, NaN patterns
 * included, tells afterwards whether the block was one of those: when it
 * held a NaN (or for 8 and 16 bits a magnitude whose scaled value
 * overflows int32), the exact loop converts it again; when it reaches the
 * first magnitude that can clip, a pass over the inputs counts the clips.
 * Both give what the exact loop gives, so every input keeps its bytes
 * (tests/native/sample_convert_kernels_test.cpp holds them to it). */

/* Magnitudes, as binary32 bit patterns, from which the fast loop's result
 * may differ: NaN for every type, and for 8 and 16 bits 65536 (scaled by
 * 2^15, 2^31), from which the conversion to int32 overflows. */
constexpr int32_t kFastLimitNarrow = 0x47800000; /* 65536.0f */
constexpr int32_t kFastLimitInt32 = kInfBits + 1;

/* The largest magnitude of each type that cannot clip, clamp_hi / scale,
 * exact because the scale is a power of two: 127/128, 32767/32768 and
 * 1 - 2^-24. */
template <typename Out>
inline __m256 unclipped_max()
{
    using W = IntWire<Out>;
    return _mm256_set1_ps(W::clamp_hi / W::scale);
}

/* Their bit patterns: 127/128, 32767/32768 and the largest binary32 below
 * 1 (the native kernel tests fail if these and the values above part). */
template <typename Out>
constexpr int32_t unclipped_max_bits()
{
    return sizeof(Out) == 1 ? 0x3f7e0000 : sizeof(Out) == 2 ? 0x3f7ffe00 : 0x3f7fffff;
}
static_assert(IntWire<int8_t>::clamp_hi / IntWire<int8_t>::scale == 127.0f / 128.0f &&
                  IntWire<int16_t>::clamp_hi / IntWire<int16_t>::scale == 32767.0f / 32768.0f &&
                  IntWire<int32_t>::clamp_hi / IntWire<int32_t>::scale == 1.0f - 1.0f / 16777216.0f,
              "the magnitudes whose patterns unclipped_max_bits() gives");

/* Eight components rounded as the exact loop rounds them, without clamp;
 * `peak` takes the raw magnitudes. Rounding the magnitude and giving the
 * integer the sign of x afterwards (PSIGND, which keeps 0 for both zeros)
 * is the exact loop's signed bias: binary32 rounding is symmetric, and so
 * is truncation. */
inline __m256i fast8(__m256 x, __m256 scale, __m256i &peak)
{
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(kAbsMask));
    peak = _mm256_max_epi32(peak, magnitude);
    const __m256 scaled = _mm256_mul_ps(_mm256_castsi256_ps(magnitude), scale);
    const __m256i rounded =
        _mm256_cvttps_epi32(_mm256_add_ps(scaled, _mm256_castsi256_ps(_mm256_set1_epi32(kJustBelowHalfBits))));
    return _mm256_sign_epi32(rounded, bits);
}

/* Eight components' clips, added into the negated counts of `clips`:
 * x * scale above clamp_hi, or below -scale, the same comparisons made
 * before scaling (which is exact, by a power of two). */
template <typename Out>
inline void add_clips(__m256 x, __m256i &clips)
{
    const __m256 out = _mm256_or_ps(_mm256_cmp_ps(x, unclipped_max<Out>(), _CMP_GT_OQ),
                                    _mm256_cmp_ps(x, _mm256_set1_ps(-1.0f), _CMP_LT_OQ));
    clips = _mm256_add_epi32(clips, _mm256_castps_si256(out));
}

/* The clips among `count` components, a multiple of 8. */
template <typename Out>
uint32_t count_clips(const float *in, size_t count)
{
    __m256i clips = _mm256_setzero_si256();
    for (size_t i = 0; i < count; i += 8)
        add_clips<Out>(_mm256_loadu_ps(in + i), clips);
    return horizontal_count(clips);
}

/* The fast loops over `count` components, a whole number of their
 * vectors: the lanes' peak of the raw magnitudes and, when Counted, the
 * clips counted on the way (for blocks that clip throughout, where a
 * second pass over the inputs would not overlap the wait for them). */
template <bool Counted>
Lanes fast_ci32(const float *in, int32_t *out, size_t count)
{
    const __m256 scale = _mm256_set1_ps(IntWire<int32_t>::scale);
    /* From 1.0 up the scaled value is 2^31 or more, which the conversion
     * gives as INT32_MIN; flipping every bit of it gives INT32_MAX, the
     * exact loop's patched maximum. Below -1.0 INT32_MIN is already the
     * clamp's result. Integer comparison of the patterns is exact for every
     * non-NaN value. */
    const __m256i one_less = _mm256_set1_epi32(0x3f7fffff);
    Lanes lanes = start_lanes(0);
    for (size_t i = 0; i < count; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        const __m256i t = fast8(x, scale, lanes.peak);
        if (Counted)
            add_clips<int32_t>(x, lanes.clips);
        const __m256i from_one = _mm256_cmpgt_epi32(_mm256_castps_si256(x), one_less);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_xor_si256(t, from_one));
    }
    return lanes;
}

template <typename Out, bool Counted>
inline void fast32(const float *in, __m256 scale, Lanes &lanes, __m256i t[4])
{
    for (int j = 0; j < 4; ++j) {
        const __m256 x = _mm256_loadu_ps(in + 8 * j);
        t[j] = fast8(x, scale, lanes.peak);
        if (Counted)
            add_clips<Out>(x, lanes.clips);
    }
}

template <bool Counted>
Lanes fast_ci16(const float *in, int16_t *out, size_t count)
{
    const __m256 scale = _mm256_set1_ps(IntWire<int16_t>::scale);
    Lanes lanes = start_lanes(0);
    for (size_t i = 0; i < count; i += 32) {
        __m256i t[4];
        fast32<int16_t, Counted>(in + i, scale, lanes, t);
        store_ci16(out + i, t);
    }
    return lanes;
}

template <bool Counted>
Lanes fast_ci8(const float *in, int8_t *out, size_t count)
{
    const __m256 scale = _mm256_set1_ps(IntWire<int8_t>::scale);
    Lanes lanes = start_lanes(0);
    for (size_t i = 0; i < count; i += 32) {
        __m256i t[4];
        fast32<int8_t, Counted>(in + i, scale, lanes, t);
        store_ci8(out + i, t);
    }
    return lanes;
}

/* Components of one pass: the fast loop's inputs are still in the first
 * level of cache when the peak asks for a second look at them. */
constexpr size_t kPassComponents = 2048;

/* The whole vectors in pieces of one pass each, the fast loop first, then
 * the exact loop again where the peak says so, else the peak folded in and
 * the clips counted where there can be any; the tail, shorter than a
 * vector, by the baseline kernel. Once a piece has needed its clips
 * counted, the pieces after it count them in the fast loop itself. */
template <typename Out, typename Exact, typename Tail>
uint32_t convert_in_passes(Lanes (*fast)(const float *, Out *, size_t),
                           Lanes (*counted)(const float *, Out *, size_t), Exact exact, Tail tail,
                           int32_t fast_limit, size_t vector, const float *in, Out *out, size_t count,
                           int32_t &peak_bits)
{
    const size_t body = count / vector * vector;
    uint32_t clips = 0;
    bool counting = false;
    for (size_t done = 0; done < body; done += kPassComponents) {
        const size_t n = body - done < kPassComponents ? body - done : kPassComponents;
        const Lanes lanes = (counting ? counted : fast)(in + done, out + done, n);
        const int32_t peak = horizontal_max(lanes.peak);
        if (peak >= fast_limit) {
            clips += exact(in + done, out + done, n, peak_bits);
            continue;
        }
        peak_bits = peak > peak_bits ? peak : peak_bits;
        if (counting) {
            clips += horizontal_count(lanes.clips);
        } else if (peak > unclipped_max_bits<Out>()) {
            clips += count_clips<Out>(in + done, n);
            counting = true;
        }
    }
    if (body < count)
        clips += tail(in + body, out + body, count - body, peak_bits);
    return clips;
}

uint32_t to_ci32(const float *in, int32_t *out, size_t count, int32_t &peak_bits)
{
    return convert_in_passes<int32_t>(fast_ci32<false>, fast_ci32<true>, exact_ci32,
                                      baseline_convert_kernels().to_ci32, kFastLimitInt32, 16, in, out, count,
                                      peak_bits);
}

uint32_t to_ci16(const float *in, int16_t *out, size_t count, int32_t &peak_bits)
{
    return convert_in_passes<int16_t>(fast_ci16<false>, fast_ci16<true>, exact_ci16,
                                      baseline_convert_kernels().to_ci16, kFastLimitNarrow, 32, in, out, count,
                                      peak_bits);
}

uint32_t to_ci8(const float *in, int8_t *out, size_t count, int32_t &peak_bits)
{
    return convert_in_passes<int8_t>(fast_ci8<false>, fast_ci8<true>, exact_ci8,
                                     baseline_convert_kernels().to_ci8, kFastLimitNarrow, 32, in, out, count,
                                     peak_bits);
}

void to_cf64(const float *in, double *out, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        _mm256_storeu_pd(out + i, _mm256_cvtps_pd(_mm_loadu_ps(in + i)));
        _mm256_storeu_pd(out + i + 4, _mm256_cvtps_pd(_mm_loadu_ps(in + i + 4)));
        _mm256_storeu_pd(out + i + 8, _mm256_cvtps_pd(_mm_loadu_ps(in + i + 8)));
        _mm256_storeu_pd(out + i + 12, _mm256_cvtps_pd(_mm_loadu_ps(in + i + 12)));
    }
    if (i < count)
        baseline_convert_kernels().to_cf64(in + i, out + i, count - i);
}

}  // namespace

extern const ConvertKernels kAvx2ConvertKernels;
const ConvertKernels kAvx2ConvertKernels = {"avx2", to_ci32, to_ci16, to_ci8, to_cf64};
