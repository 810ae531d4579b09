/*
 * Passes payload bytes from the writing thread to a hashing thread through a small set of reused
 * chunks. A chunk's index goes from the free queue to filling_, into the queued queue once the
 * chunk is full or a digest is wanted, and back to the free queue after run() has hashed it. The
 * mutex guards both queues, hashing_ and stop_; the bytes of a chunk are touched without it by
 * whichever side holds the index. When memory or a thread is lacking, synchronous_ is set for good
 * and update() feeds the hash directly.
 */
#include "payload_checksum.h"

#include <cstring>
#include <new>

namespace ks {

void PayloadChecksum::release() noexcept
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    synchronous_ = true;
    filling_ = -1;
    for (Chunk &chunk : chunks_)
        chunk.bytes.reset();
}

void PayloadChecksum::update(const uint8_t *data, size_t length) noexcept
{
    while (length > 0) {
        if (synchronous_) {
            hash_.update(data, length);
            return;
        }
        if (filling_ < 0 && (filling_ = take_chunk()) < 0) {
            go_synchronous();
            continue;
        }
        Chunk &chunk = chunks_[filling_];
        const size_t room = kChecksumChunkBytes - chunk.used;
        const size_t n = length < room ? length : room;
        std::memcpy(chunk.bytes.get() + chunk.used, data, n);
        chunk.used += n;
        data += n;
        length -= n;
        if (chunk.used == kChecksumChunkBytes && !submit_filling())
            go_synchronous();
    }
}

std::string PayloadChecksum::hex()
{
    if (filling_ >= 0 && chunks_[filling_].used > 0 && !submit_filling())
        go_synchronous();
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    return hash_.hex();
}

int PayloadChecksum::take_chunk() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && chunks_made_ < kChecksumChunks) {
        // A failed allocation matters only while no chunk exists; later the wait below reuses one
        // already made.
        chunks_[chunks_made_].bytes.reset(new (std::nothrow) uint8_t[kChecksumChunkBytes]);
        if (chunks_[chunks_made_].bytes)
            free_.push(static_cast<int>(chunks_made_++));
    }
    if (free_.empty() && chunks_made_ == 0)
        return -1;
    /* Every chunk made and not free is queued or being hashed: the thread
     * frees one. */
    freed_.wait(lock, [this] { return !free_.empty(); });
    return free_.pop();
}

bool PayloadChecksum::submit_filling() noexcept
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
                return false;
            }
        }
        queued_.push(filling_);
    }
    filling_ = -1;
    work_.notify_one();
    return true;
}

void PayloadChecksum::wait_idle(std::unique_lock<std::mutex> &lock) noexcept
{
    // An empty queue is not enough: an index is popped before its chunk is hashed, and hashing_
    // covers that gap.
    freed_.wait(lock, [this] { return queued_.empty() && !hashing_; });
}

void PayloadChecksum::go_synchronous() noexcept
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_idle(lock);
    }
    synchronous_ = true;
    if (filling_ >= 0) {
        Chunk &chunk = chunks_[filling_];
        hash_.update(chunk.bytes.get(), chunk.used);
        chunk.used = 0;
        filling_ = -1;
    }
}

void PayloadChecksum::run() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        if (stop_)
            return;
        const int i = queued_.pop();
        hashing_ = true;
        // Unlocked while hashing so that the caller can go on queueing chunks; hashing_ keeps it
        // away from hash_ meanwhile.
        lock.unlock();
        hash_.update(chunks_[i].bytes.get(), chunks_[i].used);
        lock.lock();
        hashing_ = false;
        // Reset before the index is freed, because update() appends at used.
        chunks_[i].used = 0;
        free_.push(i);
        freed_.notify_one();
    }
}

}  // namespace ks
