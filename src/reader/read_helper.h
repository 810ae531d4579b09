/* A second thread for one reader's large reads.
 *
 * A large read of a decoded type spends about as long in the kernel's copy
 * from the page cache as in the decode, one after the other. Cut into
 * pieces that fit the core's cache, it can run on two cores at once: each
 * thread takes the next piece, reads it where it belongs and decodes it
 * there while it is still in that core's cache. The helper is started by
 * the first such read and lives as long as the reader; between reads it
 * waits a moment for the next one (a loop of block reads follows at once),
 * then sleeps. It never touches a Python object. */
#ifndef KS_READER_READ_HELPER_H
#define KS_READER_READ_HELPER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace ks {

/* The pieces of one read. Any thread may run any piece; each runs once.
 * `scratch` is that thread's own buffer of the helper's scratch size. */
class PieceWork {
public:
    PieceWork() = default;
    PieceWork(const PieceWork &) = delete;
    PieceWork &operator=(const PieceWork &) = delete;
    virtual ~PieceWork() = default;

    virtual void run_piece(uint64_t index, uint8_t *scratch) = 0;

    /* The pieces still worth taking: every piece before `end`. A piece
     * that finds the end of the file lowers it, so that neither thread
     * reads on past the end. */
    uint64_t end() const { return end_.load(std::memory_order_acquire); }
    void end_at(uint64_t index);

protected:
    void set_pieces(uint64_t pieces) { end_.store(pieces, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> end_{0};
};

class ReadHelper {
public:
    ReadHelper() = default;
    ReadHelper(const ReadHelper &) = delete;
    ReadHelper &operator=(const ReadHelper &) = delete;
    /* Stops the thread and waits for it. */
    ~ReadHelper();

    /* Runs every piece of `work` on the calling thread and the helper and
     * returns once all of them are done; `scratch` is the caller's buffer.
     * False, with nothing run, when the helper cannot be had (no thread,
     * no memory, or half the cores already busy with helped reads): the
     * caller then reads as it would without one. */
    bool run(PieceWork &work, uint8_t *scratch);

    /* Bytes of each thread's scratch buffer. */
    static constexpr uint64_t kScratchBytes = 1024 * 1024;

    /* Whether the thread, when there is one, belongs to this process. */
    bool inherited() const;

private:
    bool start();
    void serve();
    void take_pieces(PieceWork &work, uint8_t *scratch);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    /* Under mutex_: whether the helper sleeps on wake_ (so a new read must
     * wake it) and whether the caller sleeps on done_. */
    bool helper_sleeping_ = false;
    bool caller_sleeping_ = false;
    std::atomic<bool> stopping_{false};
    /* The read being served, published by posted_. */
    std::atomic<PieceWork *> work_{nullptr};
    /* Counts the reads handed over and those the helper has finished; the
     * two are spun on before either side sleeps. */
    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> next_piece_{0};
    std::unique_ptr<uint8_t[]> scratch_;
    std::thread thread_;
    /* The process that started the thread: a child made by fork has no
     * such thread, only the parent's bytes of this object. */
    pid_t owner_ = 0;
};

/* A reader's helper, made when a read first wants one. */
class HelperSlot {
public:
    HelperSlot() = default;
    HelperSlot(const HelperSlot &) = delete;
    HelperSlot &operator=(const HelperSlot &) = delete;
    ~HelperSlot();

    /* This process's helper; null when none can be made. */
    ReadHelper *get();

private:
    /* Gives up a helper that a fork copied into this process: its thread is
     * the parent's, and its mutex and condition variables may stand as the
     * parent's threads left them, so it is neither joined nor destroyed. */
    void abandon_if_inherited();

    std::unique_ptr<ReadHelper> helper_;
};

}  // namespace ks

#endif
