/* File-change notification for follow mode: inotify on Linux, nothing
 * elsewhere (every wait is then the plain sleep). */
#include "change_watch.h"

#include <cerrno>
#include <thread>

#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <ctime>
#endif

namespace ks {

#if defined(__linux__)

namespace {

/* Everything by which a writer changes what a follower may read: appended
 * or rewritten bytes (a truncation included), the writer closing, and the
 * file being renamed or removed under the reader. */
constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::open(int payload_fd, const std::string &companion)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<ChangeWatch> watch(new ChangeWatch(fd));
    /* The payload by its descriptor, so the watch is on the very file the
     * stream reads, whatever has since been renamed or replaced. */
    const std::string payload = "/proc/self/fd/" + std::to_string(payload_fd);
    if (inotify_add_watch(fd, payload.c_str(), kChanges) < 0)
        return nullptr;
    /* Without a watch on the marker's file the poll still finds the mark. */
    if (!companion.empty())
        (void)inotify_add_watch(fd, companion.c_str(), kChanges);
    return watch;
}

ChangeWatch::~ChangeWatch()
{
    ::close(fd_);
}

void ChangeWatch::drain()
{
    alignas(struct inotify_event) char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
}

bool ChangeWatch::wait_until(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    struct pollfd p = {fd_, POLLIN, 0};
    const int ready = ppoll(&p, 1, &timeout, nullptr);
    if (ready > 0) {
        drain();
        return true;
    }
    /* EINTR: a signal for this thread, which the caller may have to act on. */
    return ready < 0 && errno == EINTR;
}

#else

std::unique_ptr<ChangeWatch> ChangeWatch::open(int, const std::string &)
{
    return nullptr;
}

ChangeWatch::~ChangeWatch() = default;

void ChangeWatch::drain() {}

bool ChangeWatch::wait_until(Clock::time_point deadline)
{
    std::this_thread::sleep_until(deadline);
    return false;
}

#endif

bool wait_for_change(ChangeWatch *watch, Clock::time_point deadline)
{
    if (watch != nullptr)
        return watch->wait_until(deadline);
    std::this_thread::sleep_until(deadline);
    return false;
}

}  // namespace ks
