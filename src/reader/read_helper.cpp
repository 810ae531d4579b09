/* The helper thread of a reader's large reads. */
#include "read_helper.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <vector>

namespace ks {

namespace {

using Clock = std::chrono::steady_clock;

/* How long the helper waits awake for the next read before it sleeps: a
 * loop of block reads asks again within microseconds, and waking a
 * sleeping thread costs about as long as reading a piece. */
constexpr auto kIdleSpin = std::chrono::microseconds(20);

/* How long the caller waits awake for the helper's last piece, which takes
 * some microseconds unless the helper has lost its core. */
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

/* The cores this process may run on. */
int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

/* Reads that have their helper working, in the whole process. Each takes
 * two cores, and reads on several threads soon share out the memory
 * bandwidth, not the cores: past a quarter of the cores (one at least,
 * given two), a helper would only push another thread off its core, and
 * reads then go on alone. */
std::atomic<int> g_helped_reads{0};

int helped_reads_limit()
{
    const int cores = usable_cores();
    return cores < 2 ? 0 : std::max(1, cores / 4);
}

/* A place among the helped reads, held for one read. */
class HelpedRead {
public:
    HelpedRead()
    {
        static const int limit = helped_reads_limit();
        held_ = g_helped_reads.fetch_add(1, std::memory_order_relaxed) < limit;
        if (!held_)
            g_helped_reads.fetch_sub(1, std::memory_order_relaxed);
    }
    ~HelpedRead()
    {
        if (held_)
            g_helped_reads.fetch_sub(1, std::memory_order_relaxed);
    }
    HelpedRead(const HelpedRead &) = delete;
    HelpedRead &operator=(const HelpedRead &) = delete;

    bool held() const { return held_; }

private:
    bool held_;
};

/* Every signal blocked on the calling thread for the scope's life, so that
 * a thread started meanwhile is born with them blocked: a signal meant for
 * the process then goes to a thread that handles it (Python's main thread
 * waits in a sleep or a select that the signal must interrupt), never to
 * the helper. */
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        blocked_ = pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
    }
    ~SignalsBlocked()
    {
        if (blocked_)
            pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t before_;
    bool blocked_;
};

/* Every helper of the process, so that all of them can be stopped before
 * a fork: a child gets a copy of each helper's memory but none of the
 * threads, and a mutex or condition variable copied while one of them
 * used it would hang the child's first read. The registry is never freed:
 * readers may outlive the static destructors at exit. */
class Registry {
public:
    static Registry &instance()
    {
        static Registry *registry = new Registry();
        return *registry;
    }

    void add(ReadHelper *helper)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        helpers_.push_back(helper);
    }

    void remove(ReadHelper *helper)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        helpers_.erase(std::remove(helpers_.begin(), helpers_.end(), helper), helpers_.end());
    }

private:
    Registry() { pthread_atfork(&Registry::before_fork, &Registry::after_fork, &Registry::after_fork); }

    /* The registry, and every helper stopped, are held from before the
     * fork to after it in both processes, so that no helper is made,
     * destroyed or started again meanwhile. */
    static void before_fork()
    {
        Registry &r = instance();
        r.mutex_.lock();
        for (ReadHelper *helper : r.helpers_)
            helper->stop_for_fork();
    }

    static void after_fork()
    {
        Registry &r = instance();
        for (ReadHelper *helper : r.helpers_)
            helper->resume_after_fork();
        r.mutex_.unlock();
    }

    std::mutex mutex_;
    std::vector<ReadHelper *> helpers_;
};

}  // namespace

void PieceWork::end_at(uint64_t index)
{
    uint64_t end = end_.load(std::memory_order_relaxed);
    while (index < end && !end_.compare_exchange_weak(end, index, std::memory_order_acq_rel))
        ;
}

ReadHelper::ReadHelper()
{
    Registry::instance().add(this);
}

ReadHelper::~ReadHelper()
{
    Registry::instance().remove(this);
    stop();
}

void ReadHelper::stop()
{
    const std::lock_guard<std::mutex> running(run_mutex_);
    end_thread();
}

void ReadHelper::stop_for_fork()
{
    run_mutex_.lock();
    end_thread();
}

void ReadHelper::resume_after_fork()
{
    run_mutex_.unlock();
}

void ReadHelper::end_thread()
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        wake_.notify_one();
    }
    thread_.join();
    stopping_.store(false, std::memory_order_relaxed);
}

bool ReadHelper::start()
{
    if (!scratch_) {
        scratch_.reset(new (std::nothrow) uint8_t[kScratchBytes]);
        if (!scratch_)
            return false;
    }
    try {
        const SignalsBlocked blocked;
        /* The thread starts from the reads handed over so far, so that the
         * one about to be handed over is its first. */
        thread_ = std::thread(&ReadHelper::serve, this, posted_.load(std::memory_order_relaxed));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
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
    const HelpedRead place;
    if (!place.held())
        return false;
    const std::lock_guard<std::mutex> running(run_mutex_);
    if (!thread_.joinable() && !start())
        return false;
    next_piece_.store(0, std::memory_order_relaxed);
    work_.store(&work, std::memory_order_relaxed);
    uint64_t ticket;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ticket = posted_.fetch_add(1, std::memory_order_release) + 1;
        if (helper_sleeping_)
            wake_.notify_one();
    }
    take_pieces(work, scratch);
    /* The helper may still be in its last piece, writing into the caller's
     * array or reading the work: the read is over only when it is done. */
    const auto helper_done = [&] { return finished_.load(std::memory_order_acquire) == ticket; };
    if (!spin_until(helper_done, kFinishSpin)) {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_sleeping_ = true;
        done_.wait(lock, helper_done);
        caller_sleeping_ = false;
    }
    return true;
}

void ReadHelper::serve(uint64_t served)
{
    const auto posted = [&] {
        return posted_.load(std::memory_order_acquire) != served || stopping_.load(std::memory_order_acquire);
    };
    for (;;) {
        if (!spin_until(posted, kIdleSpin)) {
            std::unique_lock<std::mutex> lock(mutex_);
            helper_sleeping_ = true;
            wake_.wait(lock, posted);
            helper_sleeping_ = false;
        }
        if (stopping_.load(std::memory_order_acquire))
            return;
        served = posted_.load(std::memory_order_acquire);
        take_pieces(*work_.load(std::memory_order_relaxed), scratch_.get());
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_.store(served, std::memory_order_release);
        if (caller_sleeping_)
            done_.notify_one();
    }
}

ReadHelper *HelperSlot::get()
{
    if (!helper_) {
        try {
            helper_ = std::make_unique<ReadHelper>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return helper_.get();
}

}  // namespace ks
