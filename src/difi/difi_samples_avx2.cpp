/* The AVX2 unpacking kernels. Only this file is compiled with -mavx2, and
 * its table is reached only through avx2_unpack_kernels(), after the CPU
 * check; it defines nothing inline with external linkage (see
 * cpu_dispatch.h). Each kernel makes the integers the scalar loop makes,
 * converts them with CVTDQ2PS (exact for these widths) and multiplies by
 * the same power of two, so the results are the baseline's bit for bit;
 * tails go to the scalar loops. */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "difi_samples.h"

#include "difi_unpack_scalar.inc"

namespace {

void unpack8_avx2(const uint8_t *p, uint64_t samples, float *out)
{
    const uint64_t n = 2 * samples;
    const __m256 scale = _mm256_set1_ps(kScale8);
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m256i lo = _mm256_cvtepi8_epi32(v);
        const __m256i hi = _mm256_cvtepi8_epi32(_mm_srli_si128(v, 8));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(lo), scale));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(hi), scale));
    }
    unpack8_scalar(p + i, (n - i) / 2, out + i);
}

void unpack16_avx2(const uint8_t *p, uint64_t samples, float *out)
{
    const uint64_t n = 2 * samples;
    const __m256 scale = _mm256_set1_ps(kScale16);
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                          7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2 * i)), swap);
        const __m256i lo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v));
        const __m256i hi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(lo), scale));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(hi), scale));
    }
    unpack16_scalar(p + 2 * i, (n - i) / 2, out + i);
}

/* Four samples (twelve bytes) per vector: both lanes hold the same sixteen
 * bytes, and each lane's shuffle puts one component's two bytes at the top
 * of a 32-bit slot, the first component of a pair whole in bits 31-20, the
 * second with the first's low nibble above it, which the left shift drops;
 * the arithmetic right shift then sign-extends both. */
void unpack12_avx2(const uint8_t *p, uint64_t samples, float *out)
{
    const __m256 scale = _mm256_set1_ps(kScale12);
    const __m256i gather = _mm256_setr_epi8(-1, -1, 1, 0, -1, 2, 1, -1, -1, -1, 4, 3, -1, 5, 4, -1,
                                            -1, -1, 7, 6, -1, 8, 7, -1, -1, -1, 10, 9, -1, 11, 10, -1);
    const __m256i lift = _mm256_setr_epi32(0, 12, 0, 12, 0, 12, 0, 12);
    uint64_t i = 0;
    /* Each load takes sixteen bytes for the twelve it uses. */
    for (; 3 * i + 16 <= 3 * samples; i += 4) {
        const __m256i v =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3 * i)));
        const __m256i slots = _mm256_srai_epi32(_mm256_sllv_epi32(_mm256_shuffle_epi8(v, gather), lift), 20);
        _mm256_storeu_ps(out + 2 * i, _mm256_mul_ps(_mm256_cvtepi32_ps(slots), scale));
    }
    unpack12_scalar(p + 3 * i, samples - i, out + 2 * i);
}

}  // namespace

namespace ks::difi {
extern const UnpackKernels kAvx2UnpackKernels;
const UnpackKernels kAvx2UnpackKernels = {"avx2", unpack8_avx2, unpack12_avx2, unpack16_avx2};
}  // namespace ks::difi
