/* The SHA-512 round and message-schedule functions (FIPS 180-4), shared by
 * the kernels of sha512.cpp and sha512_avx2.cpp. Everything here has
 * internal linkage, so that each kernel file compiles its own copy for its
 * own instruction set (cpu_dispatch.h says why that matters). */
#ifndef KS_SHA512_ROUNDS_H
#define KS_SHA512_ROUNDS_H

#include <cstdint>

namespace ks {

/* The 80 round constants, defined once in sha512.cpp. */
extern const uint64_t kSha512RoundConstants[80];

namespace {

#define KS_SHA512_INLINE __attribute__((always_inline)) inline

KS_SHA512_INLINE uint64_t rotr(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

/* The two forms of the round's big sigmas. With the three-operand rotate
 * of BMI2 the rotations of the direct form run side by side; with the
 * plain rotate, which overwrites its operand, the nested form needs fewer
 * copies and registers, and the rounds stay out of memory. */
struct DirectSigmas {
    static KS_SHA512_INLINE uint64_t big0(uint64_t a) { return rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39); }
    static KS_SHA512_INLINE uint64_t big1(uint64_t e) { return rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41); }
};

struct NestedSigmas {
    static KS_SHA512_INLINE uint64_t big0(uint64_t a) { return rotr(rotr(rotr(a, 5) ^ a, 6) ^ a, 28); }
    static KS_SHA512_INLINE uint64_t big1(uint64_t e) { return rotr(rotr(rotr(e, 23) ^ e, 4) ^ e, 14); }
};

KS_SHA512_INLINE uint64_t small_sigma0(uint64_t x)
{
    return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7);
}

KS_SHA512_INLINE uint64_t small_sigma1(uint64_t x)
{
    return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6);
}

/* One round, with the working variables named by their roles in it: the
 * caller rotates the names instead of moving the values, which keeps them
 * in registers. c enters only through `bc`, which carries b ^ c from round
 * to round: the majority is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b
 * is the next one's b ^ c. */
template <typename Sigmas>
KS_SHA512_INLINE void sha512_round(uint64_t a, uint64_t b, uint64_t &d, uint64_t e, uint64_t f, uint64_t g,
                                   uint64_t &h, uint64_t k_plus_w, uint64_t &bc)
{
    h += k_plus_w + (g ^ (e & (f ^ g))) + Sigmas::big1(e);
    d += h;
    const uint64_t ab = a ^ b;
    h += Sigmas::big0(a) + (b ^ (ab & bc));
    bc = ab;
}

/* The working variables of one block. */
struct Sha512Vars {
    uint64_t a, b, c, d, e, f, g, h;
    uint64_t bc;

    explicit KS_SHA512_INLINE Sha512Vars(const uint64_t state[8])
        : a(state[0]), b(state[1]), c(state[2]), d(state[3]), e(state[4]), f(state[5]), g(state[6]),
          h(state[7]), bc(state[1] ^ state[2])
    {
    }

    KS_SHA512_INLINE void add_to(uint64_t state[8]) const
    {
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
};

/* Rounds t to t + 7; `k_plus_w(i)` gives K[i] + W[i] for round i. After
 * eight rounds the names are back in place. */
template <typename Sigmas, typename KPlusW>
KS_SHA512_INLINE void eight_rounds(Sha512Vars &v, int t, KPlusW &&k_plus_w)
{
    sha512_round<Sigmas>(v.a, v.b, v.d, v.e, v.f, v.g, v.h, k_plus_w(t), v.bc);
    sha512_round<Sigmas>(v.h, v.a, v.c, v.d, v.e, v.f, v.g, k_plus_w(t + 1), v.bc);
    sha512_round<Sigmas>(v.g, v.h, v.b, v.c, v.d, v.e, v.f, k_plus_w(t + 2), v.bc);
    sha512_round<Sigmas>(v.f, v.g, v.a, v.b, v.c, v.d, v.e, k_plus_w(t + 3), v.bc);
    sha512_round<Sigmas>(v.e, v.f, v.h, v.a, v.b, v.c, v.d, k_plus_w(t + 4), v.bc);
    sha512_round<Sigmas>(v.d, v.e, v.g, v.h, v.a, v.b, v.c, k_plus_w(t + 5), v.bc);
    sha512_round<Sigmas>(v.c, v.d, v.f, v.g, v.h, v.a, v.b, k_plus_w(t + 6), v.bc);
    sha512_round<Sigmas>(v.b, v.c, v.e, v.f, v.g, v.h, v.a, k_plus_w(t + 7), v.bc);
}

}  // namespace

}  // namespace ks

#endif
