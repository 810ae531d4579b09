#include "payload_checksum.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ks_status.h"

namespace ks {

PayloadChecksum::~PayloadChecksum()
{
    release();
}

void PayloadChecksum::update(const uint8_t *data, size_t length)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!serving_) {
        lock.unlock();
        hash_.update(data, length);
        return;
    }
    /* Only this thread ends a serve (release), so the lent thread stays
     * for as long as this loop runs. */
    while (length > 0) {
        wake_writer_.wait(lock, [&] { return added_ - hashed_ < kRingBytes; });
        const size_t at = static_cast<size_t>(added_ % kRingBytes);
        const size_t room = kRingBytes - static_cast<size_t>(added_ - hashed_);
        /* A piece at a time, so that the hash starts on the first while the
         * rest is copied. */
        const size_t n = std::min({length, room, kRingBytes - at, kPieceBytes});
        lock.unlock();
        std::memcpy(ring_.get() + at, data, n);
        lock.lock();
        added_ += n;
        if (added_ - hashed_ >= kPieceBytes)
            wake_server_.notify_one();
        data += n;
        length -= n;
    }
}

std::string PayloadChecksum::hex()
{
    release();
    return hash_.hex();
}

int PayloadChecksum::serve()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_)
        return KS_ERR_CLOSED;
    if (serving_)
        return KS_ERR_INVALID;
    if (!ring_) {
        ring_.reset(new (std::nothrow) uint8_t[kRingBytes]);
        if (!ring_)
            return KS_ERR_NOMEM;
    }
    serving_ = true;
    for (;;) {
        wake_server_.wait(lock, [&] {
            const uint64_t held = added_ - hashed_;
            return held >= kPieceBytes || released_;
        });
        if (added_ == hashed_) {
            /* Released, and all of it hashed: the state is the writer's
             * again, which it learns under the mutex. Nothing of this
             * object is touched after the unlock, so the writer may free
             * it as soon as it sees serving_ false. */
            serving_ = false;
            wake_writer_.notify_all();
            return KS_OK;
        }
        const size_t at = static_cast<size_t>(hashed_ % kRingBytes);
        const size_t n = static_cast<size_t>(std::min<uint64_t>({added_ - hashed_, kPieceBytes, kRingBytes - at}));
        lock.unlock();
        hash_.update(ring_.get() + at, n);
        lock.lock();
        hashed_ += n;
        wake_writer_.notify_one();
    }
}

bool PayloadChecksum::serving()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return serving_;
}

void PayloadChecksum::release()
{
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    if (!serving_)
        return;
    wake_server_.notify_one();
    wake_writer_.wait(lock, [&] { return !serving_; });
}

}  // namespace ks
