/* The AVX2 SHA-512 kernel. This file alone is compiled with -mavx2 -mbmi2,
 * and its table is reached only through avx2_sha512_kernels(), which checks
 * the CPU for both first. It defines nothing inline with external linkage
 * and includes no standard header that would have it instantiate templates
 * (see cpu_dispatch.h).
 *
 * The rounds are a chain of dependent steps that leaves most of the
 * integer units idle; the message schedule is independent work. So the
 * schedule runs in vector registers, two blocks at a time (one block's
 * word pair per 128-bit lane), and that of the next two blocks is
 * interleaved with the rounds of the current two, where it costs almost
 * nothing. The rounds themselves are the portable kernel's, with the
 * direct form of the sigmas that BMI2's three-operand rotate suits. */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sha512.h"
#include "sha512_rounds.h"

namespace {

using ks::kSha512RoundConstants;

KS_SHA512_INLINE __m256i rotr4(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

KS_SHA512_INLINE __m256i small_sigma0_4(__m256i x)
{
    return _mm256_xor_si256(_mm256_xor_si256(rotr4(x, 1), rotr4(x, 8)), _mm256_srli_epi64(x, 7));
}

KS_SHA512_INLINE __m256i small_sigma1_4(__m256i x)
{
    return _mm256_xor_si256(_mm256_xor_si256(rotr4(x, 19), rotr4(x, 61)), _mm256_srli_epi64(x, 6));
}

/* K + W of two blocks: entry i holds words 2i and 2i + 1 of the first
 * block in its low lane, and those of the second block in its high lane. */
struct PairSchedule {
    alignas(32) __m256i k_plus_w[40];

    /* K[t] + W[t] of the block in `lane` (0 or 1). */
    KS_SHA512_INLINE uint64_t word(int lane, int t) const
    {
        return reinterpret_cast<const uint64_t *>(k_plus_w)[4 * (t >> 1) + 2 * lane + (t & 1)];
    }
};

/* Computes a PairSchedule one step (two words of each block) at a time,
 * so that the steps can be spread over other work. */
struct PairScheduler {
    const uint8_t *first;
    const uint8_t *second;
    PairSchedule *out;
    __m256i x[8]; /* the last sixteen words of each block */

    /* Step 0 to 39; each step needs the ones before it. */
    KS_SHA512_INLINE void step(int i)
    {
        __m256i words;
        if (i < 8) {
            const __m256i to_big_endian = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                                           6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first + 16 * i));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(second + 16 * i));
            words = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), to_big_endian);
        } else {
            /* W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16] for t = 2i
             * and 2i + 1: the odd offsets straddle two entries. */
            const __m256i w15 = _mm256_alignr_epi8(x[(i - 7) & 7], x[(i - 8) & 7], 8);
            const __m256i w7 = _mm256_alignr_epi8(x[(i - 3) & 7], x[(i - 4) & 7], 8);
            words = _mm256_add_epi64(_mm256_add_epi64(x[(i - 8) & 7], small_sigma0_4(w15)),
                                     _mm256_add_epi64(w7, small_sigma1_4(x[(i - 1) & 7])));
        }
        x[i & 7] = words;
        const __m256i k = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSha512RoundConstants + 2 * i)));
        _mm256_store_si256(&out->k_plus_w[i], _mm256_add_epi64(words, k));
    }

    KS_SHA512_INLINE void run()
    {
        for (int i = 0; i < 40; ++i)
            step(i);
    }
};

/* The 80 rounds of the block in `lane` of `s`; with `next`, steps
 * next_step to next_step + 19 of the following pair's schedule go in
 * between, two per eight rounds. */
template <bool kInterleave>
KS_SHA512_INLINE void block_rounds(uint64_t state[8], const PairSchedule &s, int lane, PairScheduler *next,
                                   int next_step)
{
    ks::Sha512Vars v(state);
    auto k_plus_w = [&](int t) { return s.word(lane, t); };
    /* Unrolled whole, the schedule's indices are constants and its words
     * stay in registers. */
#pragma GCC unroll 10
    for (int t = 0; t < 80; t += 8) {
        ks::eight_rounds<ks::DirectSigmas>(v, t, k_plus_w);
        if (kInterleave) {
            next->step(next_step + t / 4);
            next->step(next_step + t / 4 + 1);
        }
    }
    v.add_to(state);
}

void compress_avx2(uint64_t state[8], const uint8_t *data, size_t blocks)
{
    PairSchedule schedules[2];
    int current = 0;
    if (blocks >= 2) {
        PairScheduler{data, data + 128, &schedules[0], {}}.run();
        for (;;) {
            data += 256;
            blocks -= 2;
            if (blocks < 2)
                break;
            PairScheduler next{data, data + 128, &schedules[current ^ 1], {}};
            block_rounds<true>(state, schedules[current], 0, &next, 0);
            block_rounds<true>(state, schedules[current], 1, &next, 20);
            current ^= 1;
        }
        block_rounds<false>(state, schedules[current], 0, nullptr, 0);
        block_rounds<false>(state, schedules[current], 1, nullptr, 0);
    }
    if (blocks == 1) {
        /* A lone block fills both lanes; the second is not used. */
        PairScheduler{data, data, &schedules[0], {}}.run();
        block_rounds<false>(state, schedules[0], 0, nullptr, 0);
    }
}

}  // namespace

extern const ks::Sha512Kernels kAvx2Sha512Kernels;
const ks::Sha512Kernels kAvx2Sha512Kernels = {"avx2", compress_avx2};
