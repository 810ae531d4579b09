/* The members of an uncompressed tar archive, as SigMF archives are
 * written: POSIX ustar headers, with the pax and GNU extensions that carry
 * long names, large sizes and precise times. */
#ifndef KS_READER_TAR_H
#define KS_READER_TAR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ks {

constexpr size_t kTarBlock = 512;

/* A regular file inside the archive: its full name and where its bytes
 * lie. `size` is what its header declares, which a cut archive may not
 * hold in full. */
struct TarMember {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

/* True when `block` (`count` bytes) starts with a ustar header whose
 * checksum holds. */
bool is_tar_header(const uint8_t *block, size_t count);

/* Walks the archive in `f` from byte 0 to its end blocks (or the end of
 * the file) and returns its regular files in archive order. Refuses (with
 * `name` in the reason) a header that is damaged. */
std::vector<TarMember> tar_members(std::FILE *f, const std::string &name);

}  // namespace ks

#endif
