/* Checking a recording against the checksum its metadata declares: the
 * dataset as it is on disk, hashed with the writer's SHA-512. */
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>
#include <new>

#include "reader_internal.h"
#include "sha512.h"

namespace {

/* Bytes hashed per read: large enough that the system calls cost little
 * next to the hashing, small enough to stay in the cache meanwhile. */
constexpr size_t kChunkBytes = size_t(1) << 20;

/* SigMF writes the digest in lower case; a writer that used capitals still
 * declares the same digest. */
bool same_digest(const std::string &declared, const std::string &computed)
{
    if (declared.size() != computed.size())
        return false;
    for (size_t i = 0; i < declared.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(declared[i])) != computed[i])
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

int ks_iqfile_verify(ks_iqfile_t *r, int *os_errno)
{
    if (os_errno != nullptr)
        *os_errno = 0;
    if (!r->sha512_declared)
        return -1;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunkBytes]);
    if (!chunk) {
        if (os_errno != nullptr)
            *os_errno = ENOMEM;
        return -2;
    }
    /* pread leaves the stream, and what it has buffered, as it was. */
    const int fd = fileno(r->file.get());
    ks::Sha512 hash;
    uint64_t at = r->dataset_start;
    uint64_t left = r->dataset_size ? *r->dataset_size : UINT64_MAX;
    while (left > 0) {
        const size_t want = left < kChunkBytes ? static_cast<size_t>(left) : kChunkBytes;
        const ssize_t got = pread(fd, chunk.get(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (os_errno != nullptr)
                *os_errno = errno;
            return -2;
        }
        if (got == 0)
            break;
        hash.update(chunk.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
        if (left != UINT64_MAX)
            left -= static_cast<uint64_t>(got);
    }
    /* An archive member cut short is not the dataset its checksum covers. */
    if (r->dataset_size && left != 0)
        return 0;
    return same_digest(r->sha512, hash.hex()) ? 1 : 0;
}

}  // extern "C"
