/* The AVX2 decode kernels. This file alone is compiled with -mavx2, and its
 * table is reached only through avx2_decode_kernels(), which checks the CPU
 * first. It defines nothing inline with external linkage and includes no
 * standard header that would have it instantiate templates (see
 * cpu_dispatch.h).
 *
 * Each kernel takes eight components at a time through the same operations
 * as the baseline loop: a byte reversal for big-endian payloads, then the
 * conversion the baseline's cast compiles to (CVTDQ2PS rounds an int32 to
 * nearest, CVTPD2PS rounds a double to nearest-even and quiets a NaN the
 * way CVTSD2SS does), the same single-precision subtraction of an unsigned
 * type's offset and the same multiply by a power of two. So the results
 * are the baseline's bit for bit. Tails shorter than
 * eight components go to the baseline kernel. */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "decode.h"

namespace {

/* Byte shuffles that reverse every 2-, 4- or 8-byte element of a lane. */
inline __m256i reverse_mask16() { return _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }
inline __m256i reverse_mask32() { return _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); }
inline __m256i reverse_mask64() { return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8); }

/* Eight components at p, in the wire type kType (a component type 0..7),
 * as single-precision values at unit scale. */
template <int kType, bool kBigEndian>
inline __m256 decode8(const uint8_t *p)
{
    if constexpr (kType == 0) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        if constexpr (kBigEndian)
            v = _mm256_shuffle_epi8(v, reverse_mask32());
        return _mm256_castsi256_ps(v);
    } else if constexpr (kType == 1) {
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        if constexpr (kBigEndian) {
            lo = _mm256_shuffle_epi8(lo, reverse_mask64());
            hi = _mm256_shuffle_epi8(hi, reverse_mask64());
        }
        const __m128 first = _mm256_cvtpd_ps(_mm256_castsi256_pd(lo));
        const __m128 second = _mm256_cvtpd_ps(_mm256_castsi256_pd(hi));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(first), second, 1);
    } else if constexpr (kType >= 5) {
        /* Unsigned: the value in single precision, less the offset, then
         * scaled, each step rounded as the baseline's. A uint32 has no
         * conversion of its own below AVX-512: its top and bottom 16 bits
         * convert exactly, and their sum rounds once, as the baseline's
         * conversion of the whole value does. */
        __m256 values;
        float offset;
        float scale;
        if constexpr (kType == 5) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            if constexpr (kBigEndian)
                v = _mm256_shuffle_epi8(v, reverse_mask32());
            const __m256 high = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16)), _mm256_set1_ps(65536.0f));
            const __m256 low = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
            values = _mm256_add_ps(high, low);
            offset = 2147483648.0f;
            scale = 1.0f / 2147483648.0f;
        } else if constexpr (kType == 6) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            if constexpr (kBigEndian)
                v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(reverse_mask16()));
            values = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
            offset = 32768.0f;
            scale = 1.0f / 32768.0f;
        } else {
            values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
            offset = 128.0f;
            scale = 1.0f / 128.0f;
        }
        return _mm256_mul_ps(_mm256_sub_ps(values, _mm256_set1_ps(offset)), _mm256_set1_ps(scale));
    } else {
        __m256i ints;
        float scale;
        if constexpr (kType == 2) {
            ints = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            if constexpr (kBigEndian)
                ints = _mm256_shuffle_epi8(ints, reverse_mask32());
            scale = 1.0f / 2147483648.0f;
        } else if constexpr (kType == 3) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            if constexpr (kBigEndian)
                v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(reverse_mask16()));
            ints = _mm256_cvtepi16_epi32(v);
            scale = 1.0f / 32768.0f;
        } else {
            ints = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
            scale = 1.0f / 128.0f;
        }
        return _mm256_mul_ps(_mm256_cvtepi32_ps(ints), _mm256_set1_ps(scale));
    }
}

constexpr uint64_t kComponentBytes[] = {4, 8, 4, 2, 1, 4, 2, 1};

template <int kType, bool kBigEndian, bool kComplex>
void decode_run(const uint8_t *src, uint64_t n, uint8_t *out)
{
    constexpr uint64_t w = kComponentBytes[kType];
    /* Eight components are four complex samples or eight scalar ones. */
    constexpr uint64_t per_step = kComplex ? 4 : 8;
    constexpr uint64_t stride = kComplex ? 2 * w : w;
    const uint64_t whole = n - n % per_step;
    const __m256 zero = _mm256_setzero_ps();
    for (uint64_t i = 0; i < whole; i += per_step) {
        const __m256 v = decode8<kType, kBigEndian>(src + i * stride);
        float *dst = reinterpret_cast<float *>(out + 8 * i);
        if constexpr (kComplex) {
            _mm256_storeu_ps(dst, v);
        } else {
            /* Each value followed by a +0.0 imaginary part. */
            const __m256 lo = _mm256_unpacklo_ps(v, zero);
            const __m256 hi = _mm256_unpackhi_ps(v, zero);
            _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
            _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
    }
    if (whole < n) {
        constexpr int stype = ks::sample_type_of(kType, kComplex);
        ks::baseline_decode_kernels().kernel[kBigEndian ? 1 : 0][stype](src + whole * stride, n - whole,
                                                                         out + 8 * whole);
    }
}

/* The kernels of the sample types kStype, in both byte orders. */
template <int... kStype>
constexpr ks::DecodeKernels avx2_set()
{
    static_assert(sizeof...(kStype) == ks::kSampleTypeCount, "a kernel for every sample type");
    return {"avx2",
            {{decode_run<ks::kSampleTypes[kStype].component, false, ks::kSampleTypes[kStype].is_complex>...},
             {decode_run<ks::kSampleTypes[kStype].component, true, ks::kSampleTypes[kStype].is_complex>...}}};
}

}  // namespace

/* Constant-initialised: no code of this file runs to build the table. The
 * types are spelt out, as this file takes no index sequence from a
 * standard header (see above). */
extern const ks::DecodeKernels kAvx2DecodeKernels;
const ks::DecodeKernels kAvx2DecodeKernels = avx2_set<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>();
