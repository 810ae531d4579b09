/* The lent thread of a reader's large reads. */
#include "read_helper.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "ks_status.h"

namespace ks {

namespace {

using Clock = std::chrono::steady_clock;

/* How long the lent thread waits awake for the next read before it sleeps:
 * a loop of block reads asks again within microseconds, and waking a
 * sleeping thread costs about as long as reading a piece. */
constexpr auto kIdleSpin = std::chrono::microseconds(20);

/* How long the caller waits awake for the lent thread's last piece, which
 * takes some microseconds unless that thread has lost its core. */
constexpr auto kFinishSpin = std::chrono::microseconds(100);

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

/* Spins until `ready()` holds or `limit` has passed; whether it holds. */
template <class Ready>
bool spin_until(Ready &&ready, Clock::duration limit)
{
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            cpu_relax();
        }
        if (Clock::now() >= until)
            return ready();
    }
}

}  // namespace

void PieceWork::end_at(uint64_t index)
{
    uint64_t end = end_.load(std::memory_order_relaxed);
    while (index < end && !end_.compare_exchange_weak(end, index, std::memory_order_acq_rel))
        ;
}

ReadHelper::ReadHelper() : rendezvous_(std::make_unique<Rendezvous>()) {}

ReadHelper::~ReadHelper()
{
    close();
    /* A child of a process whose thread served leaves the copy of what
     * that thread waited on, as it was (see Rendezvous). */
    if (!served_here())
        static_cast<void>(rendezvous_.release());
}

bool ReadHelper::served_here() const
{
    const pid_t server = server_pid_.load(std::memory_order_acquire);
    return server == 0 || server == getpid();
}

bool ReadHelper::serving() const
{
    const pid_t server = server_pid_.load(std::memory_order_acquire);
    return server != 0 && server == getpid();
}

void ReadHelper::close()
{
    /* In a forked child the thread does not exist, and the mutex may be a
     * copy taken while it held it: nothing to end and nothing to lock. */
    if (!served_here())
        return;
    Rendezvous &rv = *rendezvous_;
    std::unique_lock<std::mutex> lock(rv.mutex);
    closed_ = true;
    if (server_pid_.load(std::memory_order_relaxed) == 0)
        return;
    stopping_.store(true, std::memory_order_release);
    rv.wake.notify_one();
    rv.done.wait(lock, [&] { return server_pid_.load(std::memory_order_relaxed) == 0; });
}

void ReadHelper::take_pieces(PieceWork &work, uint8_t *scratch)
{
    for (;;) {
        const uint64_t index = next_piece_.fetch_add(1, std::memory_order_relaxed);
        if (index >= work.end())
            return;
        work.run_piece(index, scratch);
    }
}

bool ReadHelper::run(PieceWork &work, uint8_t *scratch)
{
    if (!serving())
        return false;
    Rendezvous &rv = *rendezvous_;
    next_piece_.store(0, std::memory_order_relaxed);
    work_.store(&work, std::memory_order_relaxed);
    uint64_t ticket;
    {
        const std::lock_guard<std::mutex> lock(rv.mutex);
        /* Only close() ends a serve, and never during a read: a thread
         * serving now serves this read to its end. */
        if (server_pid_.load(std::memory_order_relaxed) == 0)
            return false;
        ticket = posted_.fetch_add(1, std::memory_order_release) + 1;
        if (helper_sleeping_)
            rv.wake.notify_one();
    }
    take_pieces(work, scratch);
    /* The lent thread may still be in its last piece, writing into the
     * caller's array or reading the work: the read is over only when it is
     * done. */
    const auto helper_done = [&] { return finished_.load(std::memory_order_acquire) == ticket; };
    if (!spin_until(helper_done, kFinishSpin)) {
        std::unique_lock<std::mutex> lock(rv.mutex);
        caller_sleeping_ = true;
        rv.done.wait(lock, helper_done);
        caller_sleeping_ = false;
    }
    return true;
}

int ReadHelper::serve(void (*entered)(void *context), void *context)
{
    if (!served_here())
        return KS_ERR_INVALID;
    const std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratchBytes]);
    if (!scratch)
        return KS_ERR_NOMEM;
    Rendezvous &rv = *rendezvous_;
    uint64_t served;
    {
        const std::lock_guard<std::mutex> lock(rv.mutex);
        if (closed_)
            return KS_ERR_CLOSED;
        if (server_pid_.load(std::memory_order_relaxed) != 0)
            return KS_ERR_INVALID;
        /* Every read handed over from now on is this thread's to serve. */
        served = posted_.load(std::memory_order_relaxed);
        server_pid_.store(getpid(), std::memory_order_release);
    }
    entered(context);
    const auto posted = [&] {
        return posted_.load(std::memory_order_acquire) != served || stopping_.load(std::memory_order_acquire);
    };
    for (;;) {
        if (!spin_until(posted, kIdleSpin)) {
            std::unique_lock<std::mutex> lock(rv.mutex);
            helper_sleeping_ = true;
            rv.wake.wait(lock, posted);
            helper_sleeping_ = false;
        }
        if (posted_.load(std::memory_order_acquire) == served) {
            /* Closed, and no read is left: once the closing thread sees
             * the pid cleared it may free the helper, so nothing of it is
             * touched after the unlock. */
            const std::lock_guard<std::mutex> lock(rv.mutex);
            server_pid_.store(0, std::memory_order_release);
            stopping_.store(false, std::memory_order_relaxed);
            rv.done.notify_all();
            return KS_OK;
        }
        served = posted_.load(std::memory_order_acquire);
        take_pieces(*work_.load(std::memory_order_relaxed), scratch.get());
        const std::lock_guard<std::mutex> lock(rv.mutex);
        finished_.store(served, std::memory_order_release);
        if (caller_sleeping_)
            rv.done.notify_all();
    }
}

}  // namespace ks
