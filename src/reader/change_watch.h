/* What lets a waiting follow read wake the moment its capture changes,
 * rather than at the next poll: a file-change notification (inotify on
 * Linux) on the payload and on the file that carries the writer's end
 * marker. It only shortens waits. Every wait still ends by the clock, so a
 * change that no notification reports (a writer on another host of a
 * network file system, a platform without inotify) is found by the next
 * poll as before. */
#ifndef KS_READER_CHANGE_WATCH_H
#define KS_READER_CHANGE_WATCH_H

#include <chrono>
#include <memory>
#include <string>

namespace ks {

using Clock = std::chrono::steady_clock;

class ChangeWatch {
public:
    /* A watch on the file open as `payload_fd` and, when not empty, on the
     * file named `companion`; null when the platform cannot notify (or is
     * short of the resources to). */
    static std::unique_ptr<ChangeWatch> open(int payload_fd, const std::string &companion);

    ChangeWatch(const ChangeWatch &) = delete;
    ChangeWatch &operator=(const ChangeWatch &) = delete;
    ~ChangeWatch();

    /* Waits until `deadline`. True when something ended the wait early: a
     * watched file changed, or a signal arrived for this thread (the
     * caller then looks at what the signal asks). False at the deadline. */
    bool wait_until(Clock::time_point deadline);

private:
    explicit ChangeWatch(int fd) : fd_(fd) {}

    /* Empties the queue of notifications, so the next wait blocks again. */
    void drain();

    int fd_;
};

/* Sleeps until `deadline`, through `watch` when there is one. True when
 * woken early (see ChangeWatch::wait_until). */
bool wait_for_change(ChangeWatch *watch, Clock::time_point deadline);

}  // namespace ks

#endif
