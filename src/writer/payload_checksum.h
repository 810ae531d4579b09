/* The SHA-512 of a capture's payload, taken on a thread of its own while
 * the caller goes on writing.
 *
 * Hashing runs at about the speed a recorder receives samples, so done on
 * the writing thread it would halve that thread's rate. Instead each write
 * copies its bytes into one of a few chunk buffers (a copy costs a small
 * part of the hash), and the checksum's thread hashes the full chunks in
 * order while the writer returns to its caller. Only the digest waits: for
 * the chunks still queued, at most kChecksumChunks of them.
 *
 * The bytes hashed, and so the digest, are exactly those fed, in order;
 * where no thread or no chunk memory can be had, they are hashed on the
 * caller's thread instead. The thread starts with the first full chunk and
 * ends with release(), which the writer calls when the capture is finished. */
#ifndef KS_WRITER_PAYLOAD_CHECKSUM_H
#define KS_WRITER_PAYLOAD_CHECKSUM_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sha512.h"

namespace ks {

/* Bytes of one chunk, and how many may wait for the hash at once: enough
 * to ride out a burst of writes, little enough that the digest never waits
 * long. */
constexpr size_t kChecksumChunkBytes = size_t(512) << 10;
constexpr size_t kChecksumChunks = 8;

class PayloadChecksum {
public:
    PayloadChecksum() = default;
    PayloadChecksum(const PayloadChecksum &) = delete;
    PayloadChecksum &operator=(const PayloadChecksum &) = delete;
    ~PayloadChecksum() { release(); }

    /* Feeds `length` bytes, after all fed before. */
    void update(const uint8_t *data, size_t length) noexcept;

    /* The digest of everything fed so far, as Sha512::hex() gives it, once
     * the thread has hashed it all. Feeding may go on after. */
    std::string hex();

    /* Ends the thread and frees the chunks, once no more digest is wanted
     * (the capture is finished): bytes not hashed yet are dropped, and any
     * fed later are hashed on the caller's thread. */
    void release() noexcept;

private:
    /* Indexes of chunks in the order they were put in, at most all of them. */
    class IndexQueue {
    public:
        bool empty() const { return count_ == 0; }
        void push(int i) { slots_[(head_ + count_++) % kChecksumChunks] = i; }
        int pop()
        {
            const int i = slots_[head_];
            head_ = (head_ + 1) % kChecksumChunks;
            --count_;
            return i;
        }

    private:
        int slots_[kChecksumChunks] = {};
        size_t head_ = 0;
        size_t count_ = 0;
    };

    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t used = 0;
    };

    /* A chunk to fill: a free one, a new one while there are fewer than
     * kChecksumChunks, or else the next one the thread frees; -1 when
     * there is none and no memory for one. */
    int take_chunk() noexcept;
    /* Hands the chunk being filled to the thread, starting the thread if
     * need be; false, keeping the chunk, when no thread can be started. */
    bool submit_filling() noexcept;
    /* Waits until the thread has hashed everything handed to it. */
    void wait_idle(std::unique_lock<std::mutex> &lock) noexcept;
    /* From now on hashes on the caller's thread: what was queued first,
     * then the chunk being filled. */
    void go_synchronous() noexcept;
    void run() noexcept;

    /* Touched by the thread only while it hashes a chunk it took, and by
     * the caller only while the thread is idle. */
    Sha512 hash_;
    Chunk chunks_[kChecksumChunks];
    size_t chunks_made_ = 0;
    int filling_ = -1; /* the chunk the caller fills, or -1: the thread never touches it */
    bool synchronous_ = false;

    std::mutex mutex_;
    std::condition_variable work_;  /* to the thread: a chunk is queued, or stop */
    std::condition_variable freed_; /* to the caller: a chunk was hashed */
    IndexQueue queued_;
    IndexQueue free_;
    bool hashing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ks

#endif
