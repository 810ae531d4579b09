/* A thread the caller lends to one reader's large reads.
 *
 * A large read of a decoded type spends about as long in the kernel's copy
 * from the page cache as in the decode, one after the other. Cut into
 * pieces that fit the core's cache, it can run on two cores at once: each
 * thread takes the next piece, reads it where it belongs and decodes it
 * there while it is still in that core's cache. The reader starts no thread
 * of its own: a caller that wants its large reads on two cores lends one,
 * which calls serve() and stays in it until close(). Between reads it
 * waits a moment awake for the next one (a loop of block reads follows at
 * once), then sleeps. Without a lent thread every read runs alone on its
 * caller's thread.
 *
 * A process made by fork() has a copy of the reader but not of the lent
 * thread: the pid the thread serves in tells the two apart, and in any
 * other process the reader reads alone and never waits for it, nor takes
 * a lock the thread may have held at the fork.
 *
 * Threads: run() and close() are the reader's, called by one thread at a
 * time and never together; serve() is the lent thread's. It never touches
 * a Python object. */
#ifndef KS_READER_READ_HELPER_H
#define KS_READER_READ_HELPER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ks {

/* The pieces of one read. Any thread may run any piece; each runs once.
 * `scratch` is that thread's own buffer of ReadHelper::kScratchBytes. */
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
    /* Closes: a thread still serving leaves before the helper goes. */
    ~ReadHelper();

    /* Runs every piece of `work` on the calling thread and the lent one and
     * returns once all of them are done; `scratch` is the caller's buffer.
     * False, with nothing run, when no thread serves in this process: the
     * caller then reads alone. */
    bool run(PieceWork &work, uint8_t *scratch);

    /* Serves the pieces of run()'s reads on the calling thread until
     * close(); `entered` is called once the thread serves, before the first
     * wait (the Python binding lets go of the interpreter lock there).
     * KS_OK once close() ended it. At once, without calling `entered`:
     * KS_ERR_CLOSED after close(), KS_ERR_INVALID while another thread
     * serves (or one served in the process this one was forked from),
     * KS_ERR_NOMEM when its scratch buffer cannot be had. */
    int serve(void (*entered)(void *context), void *context);

    /* Whether a thread of this process serves: run() would take it. */
    bool serving() const;

    /* Ends a serve(), now or before one comes, and waits until the serving
     * thread is out of it: after this the helper may go. Reads go on
     * alone. In a forked child, which has no such thread, it only marks
     * the helper closed. */
    void close();

    /* Bytes of each thread's scratch buffer. */
    static constexpr uint64_t kScratchBytes = 1024 * 1024;

private:
    void take_pieces(PieceWork &work, uint8_t *scratch);
    /* Whether the thread that serves, if any, is one of this process. */
    bool served_here() const;

    /* What the two threads wait on. On the heap, so that a forked child
     * can leave its copy alone: a condition variable that the parent's
     * thread was waiting on when the process forked would wait forever
     * for that thread to leave if the child destroyed it. */
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
    };
    std::unique_ptr<Rendezvous> rendezvous_;
    /* Under the mutex: whether the lent thread sleeps on `wake` (so a new
     * read must wake it), whether the caller sleeps on `done`, and whether
     * the helper is closed. */
    bool helper_sleeping_ = false;
    bool caller_sleeping_ = false;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};
    /* The process the lent thread serves in, 0 while none serves: set and
     * cleared under the mutex, read without it by run(), which must not take
     * a mutex copied by fork() while the parent's thread held it. */
    std::atomic<pid_t> server_pid_{0};
    /* The read being served, published by posted_. */
    std::atomic<PieceWork *> work_{nullptr};
    /* Counts the reads handed over and those the lent thread has finished;
     * the two are spun on before either side sleeps. */
    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> next_piece_{0};
};

}  // namespace ks

#endif
