/* The samples of a data packet: link-efficient N-bit components (4 to 16
 * bits), most significant bit first, I then Q, across word boundaries, to
 * and from complex64 at unit scale (a component is the value times
 * 2^(N-1)). Unpacking is exact: every N-bit integer divided by 2^(N-1) is
 * a binary32. Packing clamps, rounds half away from zero and meters as the
 * stream sink's integer types do, so 8- and 16-bit components are the
 * sink's ci8 and big-endian ci16 bytes.
 *
 * 8, 12 and 16 bits have kernels of their own, in a baseline and an AVX2
 * set that give the same bits; the other widths share one bit-stream
 * kernel. */
#ifndef KS_DIFI_SAMPLES_H
#define KS_DIFI_SAMPLES_H

#include <cstddef>
#include <cstdint>

struct ConvertMeters;

namespace ks::difi {

/* Unpacks `samples` samples of `bits` per component from the payload at
 * `payload` (at least ceil(samples * 2 * bits / 8) bytes, any alignment)
 * into `out` (2 floats per sample, any alignment). */
void unpack_samples(const uint8_t *payload, uint64_t samples, int bits, float *out);

/* Packs `samples` samples at iq into `out` (ceil(samples * 2 * bits / 32)
 * whole words, the pad bits of the last one zero), metering into `meters`.
 * `out` must be 4-byte aligned. */
void pack_samples(const float *iq, uint64_t samples, int bits, uint8_t *out, ConvertMeters &meters);

/* One instruction-set level's unpacking kernels. */
struct UnpackKernels {
    const char *name;
    void (*bits8)(const uint8_t *payload, uint64_t samples, float *out);
    void (*bits12)(const uint8_t *payload, uint64_t samples, float *out);
    void (*bits16)(const uint8_t *payload, uint64_t samples, float *out);
};

const UnpackKernels &baseline_unpack_kernels();
/* Null when this build has no AVX2 set or the CPU cannot run it. */
const UnpackKernels *avx2_unpack_kernels();
/* Makes "baseline", "avx2" or "auto" the set in use (tests, benchmarks). */
bool select_unpack_kernels(const char *name);
const char *active_unpack_kernels_name();

}  // namespace ks::difi

#endif
