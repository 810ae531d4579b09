/* SHA-512 (FIPS 180-4): 80 rounds over 128-byte blocks, big-endian words;
 * the portable compression, the choice of kernel set, and the padding. */
#include "sha512.h"

#include <cstring>

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "kernel_choice.h"
#include "sha512_rounds.h"

namespace ks {

// Hashes a byte stream, fed in pieces, with SHA-512 and returns the digest as hex. The class
// buffers what does not fill a 128-byte block and hands whole blocks to the compress function of
// the kernel set in use. That set comes from one process-wide choice between the portable
// compression here and an AVX2 one offered after a CPU check. Both work on the same eight-word
// state, so a hash can pass from one to the other between calls.
const uint64_t kSha512RoundConstants[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

namespace {

constexpr uint64_t kInitialState[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

/* The schedule is computed where the rounds take it, sixteen words at a
 * time in place, so that the scheduling fills the slots that the rounds'
 * chain of dependent steps leaves free. */
void compress_baseline(uint64_t state[8], const uint8_t *data, size_t blocks)
{
    const uint64_t *k = kSha512RoundConstants;
    for (; blocks > 0; --blocks, data += 128) {
        uint64_t w[16];
        Sha512Vars v(state);
        // Each loaded word is also kept in w, because the rounds from 16 on derive their words
        // from these sixteen.
        auto first = [&](int t) { return k[t] + (w[t] = load<uint64_t>(data + 8 * t, true)); };
        eight_rounds<NestedSigmas>(v, 0, first);
        eight_rounds<NestedSigmas>(v, 8, first);
#pragma GCC unroll 4
        for (int base = 16; base < 80; base += 16) {
            auto next = [&](int t) {
                const int j = t & 15;
                // w is a ring of the last sixteen words, so w[j] still holds word t-16 when it is
                // added to. The other slots are words t-2, t-7 and t-15: for t = 16, w[0] takes in
                // w[14], w[9] and w[1]. This holds only if t rises by one from call to call.
                w[j] += small_sigma1(w[(j + 14) & 15]) + w[(j + 9) & 15] + small_sigma0(w[(j + 1) & 15]);
                return k[t] + w[j];
            };
            eight_rounds<NestedSigmas>(v, base, next);
            eight_rounds<NestedSigmas>(v, base + 8, next);
        }
        // The next block starts from this sum, so blocks must be compressed in order.
        v.add_to(state);
    }
}

const Sha512Kernels kBaselineKernels = {"baseline", compress_baseline};

}  // namespace

}  // namespace ks

#if defined(KS_HAVE_AVX2_KERNELS)
/* Defined in sha512_avx2.cpp. Only data crosses over: no code of that file
 * runs before the CPU check here has passed. */
extern const ks::Sha512Kernels kAvx2Sha512Kernels;
#endif

namespace ks {

namespace {

KernelChoice<Sha512Kernels> g_choice(kBaselineKernels, avx2_sha512_kernels);

}  // namespace

const Sha512Kernels &baseline_sha512_kernels()
{
    return kBaselineKernels;
}

const Sha512Kernels *avx2_sha512_kernels()
{
#if defined(KS_HAVE_AVX2_KERNELS)
    // Both checks are needed, since the AVX2 set also uses BMI2 instructions, which are a separate
    // CPU feature.
    if (cpu_supports(SimdLevel::avx2) && cpu_has_bmi2())
        return &kAvx2Sha512Kernels;
#endif
    return nullptr;
}

const Sha512Kernels &active_sha512_kernels()
{
    return g_choice.active();
}

bool select_sha512_kernels(const char *name)
{
    return g_choice.select(name);
}

Sha512::Sha512()
{
    std::memcpy(state_, kInitialState, sizeof state_);
}

void Sha512::update(const uint8_t *data, size_t length)
{
    total_bytes_ += length;
    // Fetched once, so a single call does not mix kernel sets; a new selection takes effect at the
    // next update.
    const Sha512Compress compress = active_sha512_kernels().compress;
    if (pending_bytes_ > 0) {
        // Tops up the partial block first. With 100 bytes pending and 50 fed, 28 complete the
        // block and 22 are left for the code below.
        const size_t take = length < sizeof pending_ - pending_bytes_ ? length : sizeof pending_ - pending_bytes_;
        std::memcpy(pending_ + pending_bytes_, data, take);
        pending_bytes_ += take;
        data += take;
        length -= take;
        // Still no whole block. Going on would reach the last line with length 0 and drop the
        // pending bytes from the count.
        if (pending_bytes_ < sizeof pending_)
            return;
        compress(state_, pending_, 1);
        pending_bytes_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, without passing through
    // pending_.
    const size_t blocks = length / sizeof pending_;
    if (blocks > 0)
        compress(state_, data, blocks);
    data += blocks * sizeof pending_;
    length -= blocks * sizeof pending_;
    if (length > 0)
        std::memcpy(pending_, data, length);
    // At most 127, so pending_ is never full between calls; the padding arithmetic in hex() relies
    // on this.
    pending_bytes_ = length;
}

std::string Sha512::hex() const
{
    /* The padding goes to a copy: a 1 bit, zeros, and the length in bits as
     * a 128-bit big-endian number (whose upper half is 0 below 2^61 bytes). */
    Sha512 tail = *this;
    uint8_t pad[256] = {0x80};
    // The 0x80 byte and the 16-byte length must fit after the pending bytes, or a second block is
    // needed. With 111 pending, used is 128 and the padding 17 bytes; with 112, used is 129 and
    // the padding 144, the longest possible.
    const size_t used = pending_bytes_ + 1 + 16;
    const size_t pad_bytes = (used <= 128 ? 128 : 256) - pending_bytes_;
    // The byte count times 8 can exceed 64 bits; these are the three bits that the shift by 3
    // below pushes out.
    store<uint64_t>(pad + pad_bytes - 16, total_bytes_ >> 61, true);
    store<uint64_t>(pad + pad_bytes - 8, total_bytes_ << 3, true);
    // Pending bytes and padding together make one or two whole blocks, so nothing stays buffered
    // and tail.state_ is the final digest.
    tail.update(pad, pad_bytes);
    static const char digits[] = "0123456789abcdef";
    std::string out(128, '0');
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 8; ++k) {
            // Takes the most significant byte of each word first, whatever the host's byte order.
            // For i = 1 and k = 2 the shift is 40 and the digits go to positions 20 and 21.
            const unsigned byte = static_cast<unsigned>(tail.state_[i] >> (56 - 8 * k)) & 0xffu;
            out[static_cast<size_t>(16 * i + 2 * k)] = digits[byte >> 4];
            out[static_cast<size_t>(16 * i + 2 * k + 1)] = digits[byte & 0xfu];
        }
    }
    return out;
}

}  // namespace ks
