/* The helper thread of a reader's large reads. */
#include "read_helper.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>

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
 * two cores; past half the cores, a read on another thread would only
 * push another off its core, and reads then go on alone. */
std::atomic<int> g_helped_reads{0};

/* A place among the helped reads, held for one read. */
class HelpedRead {
public:
    HelpedRead()
    {
        static const int limit = usable_cores() / 2;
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

}  // namespace

void PieceWork::end_at(uint64_t index)
{
    uint64_t end = end_.load(std::memory_order_relaxed);
    while (index < end && !end_.compare_exchange_weak(end, index, std::memory_order_acq_rel))
        ;
}

ReadHelper::~ReadHelper()
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        wake_.notify_one();
    }
    thread_.join();
}

bool ReadHelper::inherited() const
{
    return thread_.joinable() && owner_ != getpid();
}

bool ReadHelper::start()
{
    scratch_.reset(new (std::nothrow) uint8_t[kScratchBytes]);
    if (!scratch_)
        return false;
    try {
        thread_ = std::thread(&ReadHelper::serve, this);
    } catch (const std::system_error &) {
        return false;
    }
    owner_ = getpid();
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
    if (!place.held() || (!thread_.joinable() && !start()))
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

void ReadHelper::serve()
{
    uint64_t served = 0;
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

HelperSlot::~HelperSlot()
{
    abandon_if_inherited();
}

void HelperSlot::abandon_if_inherited()
{
    if (helper_ && helper_->inherited())
        (void)helper_.release();  // deliberately never freed: see the declaration
}

ReadHelper *HelperSlot::get()
{
    abandon_if_inherited();
    if (!helper_)
        helper_.reset(new (std::nothrow) ReadHelper());
    return helper_.get();
}

}  // namespace ks
