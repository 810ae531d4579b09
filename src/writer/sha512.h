/* SHA-512 (FIPS 180-4), fed as the samples are written: SigMF's
 * core:sha512 is the checksum of the whole dataset, and hashing each block
 * while it is still in the cache costs one more pass over memory instead of
 * a second read of the file at close. */
#ifndef KS_WRITER_SHA512_H
#define KS_WRITER_SHA512_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ks {

class Sha512 {
public:
    Sha512();

    void update(const uint8_t *data, size_t length);

    /* The digest of everything fed so far as 128 lower-case hex digits. The
     * state is left as it was, so feeding may go on. */
    std::string hex() const;

private:
    void compress(const uint8_t *block);

    uint64_t state_[8];
    uint8_t pending_[128];
    size_t pending_bytes_ = 0;
    uint64_t total_bytes_ = 0;
};

}  // namespace ks

#endif
