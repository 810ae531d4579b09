/* A second thread for one reader's large reads.
 *
 * A large read of a decoded type spends about as long in the kernel's copy
 * from the page cache as in the decode, one after the other. Cut into
 * pieces that fit the core's cache, it can run on two cores at once: each
 * thread takes the next piece, reads it where it belongs and decodes it
 * there while it is still in that core's cache. The helper is started by
 * the first such read and lives as long as the reader; between reads it
 * waits a moment for the next one (a loop of block reads follows at once),
 * then sleeps. Before the process forks, every helper's thread ends, and
 * the next read in either process starts one again. It never touches a
 * Python object. */
#ifndef KS_READER_READ_HELPER_H
#define KS_READER_READ_HELPER_H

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
    ReadHelper();
    ReadHelper(const ReadHelper &) = delete;
    ReadHelper &operator=(const ReadHelper &) = delete;
    /* Stops the thread and waits for it. */
    ~ReadHelper();

    /* Runs every piece of `work` on the calling thread and the helper and
     * returns once all of them are done; `scratch` is the caller's buffer.
     * False, with nothing run, when the helper cannot be had (no thread,
     * no memory, or enough helped reads already running in the process):
     * the caller then reads as it would without one. */
    bool run(PieceWork &work, uint8_t *scratch);

    /* Bytes of each thread's scratch buffer. */
    static constexpr uint64_t kScratchBytes = 1024 * 1024;

    /* Ends the thread once the read it serves, if any, is over; the next
     * read starts another. */
    void stop();

    /* Before a fork: stops the thread and holds off every read until
     * resume_after_fork(), called after it in the parent and in the child,
     * so that neither process has a helper's state without its thread. */
    void stop_for_fork();
    void resume_after_fork();

private:
    /* With run_mutex_ held. */
    void end_thread();
    bool start();
    void serve(uint64_t served);
    void take_pieces(PieceWork &work, uint8_t *scratch);

    /* Held for a whole read, and by stop(): a read and the thread's end
     * never meet. */
    std::mutex run_mutex_;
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
};

/* A reader's helper, made when a read first wants one. */
class HelperSlot {
public:
    /* Null when none can be made. */
    ReadHelper *get();

private:
    std::unique_ptr<ReadHelper> helper_;
};

}  // namespace ks

#endif
