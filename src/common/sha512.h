/* SHA-512 (FIPS 180-4): SigMF's core:sha512 is the checksum of the whole
 * dataset. The writer feeds it as the samples are written, which costs one
 * more pass over memory instead of a second read of the file at close; the
 * reader feeds it the dataset as it is on disk to check a recording.
 *
 * The compression runs in one of two kernel sets, chosen at run time like
 * the conversion and decode kernels: the portable one, and one whose
 * message schedule runs two blocks at a time in AVX2 registers beside the
 * rounds (with BMI2's rotate), on CPUs that have both. Both give the same
 * digest; only the speed differs. */
#ifndef KS_SHA512_H
#define KS_SHA512_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ks {

/* Compresses `blocks` whole 128-byte blocks at `data` into `state`. */
using Sha512Compress = void (*)(uint64_t state[8], const uint8_t *data, size_t blocks);

struct Sha512Kernels {
    const char *name;
    Sha512Compress compress;
};

/* The portable set, built for the target's baseline. */
const Sha512Kernels &baseline_sha512_kernels();

/* The AVX2 set, or null when this build has none or the CPU cannot run it. */
const Sha512Kernels *avx2_sha512_kernels();

/* The set the writer and the reader hash with. */
const Sha512Kernels &active_sha512_kernels();

/* Makes "baseline", "avx2" or "auto" (the widest) the set in use for the
 * whole process; for tests and benchmarks. Either set gives the same
 * digest, so a hash that is running meanwhile stays right. False, changing
 * nothing, for an unknown name or a set this machine cannot run. */
bool select_sha512_kernels(const char *name);

class Sha512 {
public:
    Sha512();

    void update(const uint8_t *data, size_t length);

    /* The digest of everything fed so far as 128 lower-case hex digits. The
     * state is left as it was, so feeding may go on. */
    std::string hex() const;

private:
    uint64_t state_[8];
    uint8_t pending_[128];
    size_t pending_bytes_ = 0;
    uint64_t total_bytes_ = 0;
};

}  // namespace ks

#endif
