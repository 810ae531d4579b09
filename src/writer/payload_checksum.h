/* The SHA-512 of a capture's payload (core:sha512), taken by the writing
 * thread or by a thread its caller lends.
 *
 * SHA-512 runs at about the speed a recorder receives and writes at (one
 * core hashes some 1.2 GB/s), and its rounds are one chain that no number
 * of threads can share. Taken in each write, it doubles the time of the
 * write; taken by another thread, it runs while the next samples are
 * received and written, and the capture goes as fast as the slower of the
 * two. The writer starts no thread of its own: a caller that wants the
 * hash beside the writes lends one, which calls serve() and stays in it
 * until release(). Meanwhile each update() copies its bytes into a ring
 * that the lent thread hashes, in order, a piece at a time; the copy, from
 * memory the write has just read, costs a fraction of the hash. Without a
 * lent thread every update() hashes inline, as before.
 *
 * Threads: update(), hex() and release() are the writer's, called by one
 * thread at a time; serve() is the lent thread's. Everything they share is
 * under one mutex, apart from the ring's bytes, which belong to one side or
 * the other by the counts kept under it. */
#ifndef KS_WRITER_PAYLOAD_CHECKSUM_H
#define KS_WRITER_PAYLOAD_CHECKSUM_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sha512.h"

namespace ks {

class PayloadChecksum {
public:
    PayloadChecksum() = default;
    PayloadChecksum(const PayloadChecksum &) = delete;
    PayloadChecksum &operator=(const PayloadChecksum &) = delete;
    /* Releases a thread still serving, and waits until it is out. */
    ~PayloadChecksum();

    /* Adds `length` bytes at `data`: hashed now, or copied for the lent
     * thread (waiting while the ring is full), so the caller may reuse the
     * memory once this returns. */
    void update(const uint8_t *data, size_t length);

    /* The digest of every byte added so far (Sha512::hex). A lent thread
     * first hashes what it holds and leaves; adding may go on, inline. */
    std::string hex();

    /* Hashes on the calling thread what update() adds from now on, until
     * release() (or hex()); returns KS_OK once it has hashed all of it and
     * left. At once: KS_ERR_CLOSED when the checksum was released already,
     * KS_ERR_INVALID while another thread serves, KS_ERR_NOMEM when the
     * ring cannot be had. */
    int serve();

    /* Ends a serve(), now or when one comes, after it hashed what it
     * holds; waits until the serving thread is out. Adding goes on inline. */
    void release();

    /* Whether a lent thread hashes what update() adds. */
    bool serving();

    /* The ring: room for the writes of a few batches ahead of the hash,
     * small enough to stay in the last-level cache. */
    static constexpr size_t kRingBytes = size_t(8) << 20;
    /* What the lent thread hashes before it frees room, and what it waits
     * for before it wakes: the writer waits at most one piece for room,
     * and a stream of small writes wakes the thread once a piece. Each
     * handover costs the lent thread, the slower of the two, some
     * microseconds: hashing through 256 KiB pieces measured 4 % slower
     * than through 1 MiB ones, through 64 KiB ones 15 %. */
    static constexpr size_t kPieceBytes = size_t(1) << 20;

private:
    /* Whose the hash state is: the writer's while nobody serves, the lent
     * thread's from the moment it serves until it is out, which both learn
     * under the mutex. */
    Sha512 hash_;

    std::mutex mutex_;
    std::condition_variable wake_server_, wake_writer_;
    std::unique_ptr<uint8_t[]> ring_;
    /* Under mutex_: bytes put into the ring and bytes hashed from it. The
     * bytes between the two are the lent thread's to read; the rest of the
     * ring is the writer's to fill. */
    uint64_t added_ = 0, hashed_ = 0;
    bool serving_ = false;
    bool released_ = false;  /* no serve() from now on */
};

}  // namespace ks

#endif
