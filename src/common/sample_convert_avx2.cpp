/* The AVX2 conversion kernels. This file alone is compiled with -mavx2, and
 * its table is reached only through avx2_convert_kernels(), which checks
 * the CPU first. It defines nothing inline with external linkage and
 * includes no standard header that would have it instantiate templates
 * (see cpu_dispatch.h): a wide copy of such a function could be the one
 * the linker keeps for the baseline code too.
 *
 * Each step mirrors the baseline loop of sample_convert.cpp lane by lane, so the
 * results are the same bit for bit: the same binary32 multiply, the same
 * NaN-to-zero and clamp (MAXPS and MINPS return their second operand
 * exactly where the baseline's selects do), the same rounding bias and
 * truncation, and saturating packs that never saturate because every value
 * is already in range. Tails shorter than a vector go to the baseline
 * kernel. */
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

/* Folds the lanes into peak_bits and the clip count, then converts the
 * tail with the baseline kernel. */
template <typename Out, typename Tail>
uint32_t finish(const Lanes &lanes, Tail tail, const float *in, Out *out, size_t done, size_t count,
                int32_t &peak_bits)
{
    const int32_t lane_peak = horizontal_max(lanes.peak);
    peak_bits = lane_peak > peak_bits ? lane_peak : peak_bits;
    uint32_t clips = horizontal_count(lanes.clips);
    if (done < count)
        clips += tail(in + done, out + done, count - done, peak_bits);
    return clips;
}

uint32_t to_ci32(const float *in, int32_t *out, size_t count, int32_t &peak_bits)
{
    const Scale k = scale_of<int32_t>();
    const __m256i hi = _mm256_set1_epi32(IntWire<int32_t>::hi);
    Lanes lanes = start_lanes(peak_bits);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256 above0, above1;
        __m256i t0 = convert8(in + i, k, lanes, above0);
        __m256i t1 = convert8(in + i + 8, k, lanes, above1);
        t0 = _mm256_blendv_epi8(t0, hi, _mm256_castps_si256(above0));
        t1 = _mm256_blendv_epi8(t1, hi, _mm256_castps_si256(above1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), t0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i + 8), t1);
    }
    return finish(lanes, baseline_convert_kernels().to_ci32, in, out, i, count, peak_bits);
}

uint32_t to_ci16(const float *in, int16_t *out, size_t count, int32_t &peak_bits)
{
    const Scale k = scale_of<int16_t>();
    Lanes lanes = start_lanes(peak_bits);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i t[4];
        convert32(in + i, k, lanes, t);
        /* PACKSSDW works within 128-bit halves; the permute restores the
         * order of the components. */
        const __m256i a = _mm256_permute4x64_epi64(_mm256_packs_epi32(t[0], t[1]), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i b = _mm256_permute4x64_epi64(_mm256_packs_epi32(t[2], t[3]), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i + 16), b);
    }
    return finish(lanes, baseline_convert_kernels().to_ci16, in, out, i, count, peak_bits);
}

uint32_t to_ci8(const float *in, int8_t *out, size_t count, int32_t &peak_bits)
{
    const Scale k = scale_of<int8_t>();
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    Lanes lanes = start_lanes(peak_bits);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i t[4];
        convert32(in + i, k, lanes, t);
        /* Two rounds of in-half packing leave each 32-bit group of four
         * components in lane order 0 4 1 5 2 6 3 7. */
        const __m256i words =
            _mm256_packs_epi16(_mm256_packs_epi32(t[0], t[1]), _mm256_packs_epi32(t[2], t[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_permutevar8x32_epi32(words, order));
    }
    return finish(lanes, baseline_convert_kernels().to_ci8, in, out, i, count, peak_bits);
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
