/* Follow mode: reading a capture while its writer is still appending. The
 * wait is the same for every container; what has arrived and whether the
 * writer has marked the end are the container's to say. */
#include <chrono>
#include <thread>

#include "reader_internal.h"

namespace {

constexpr uint32_t kPollMs = 100;

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" uint64_t ks_iqfile_read_follow(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len)
{
    r->ending = IQFILE_END_NONE;
    const uint64_t c = count < out_len ? count : out_len;
    if (c == 0)
        return 0;

    ks::Container &container = *r->container;
    uint32_t budget = r->follow_timeout_ms;
    int32_t pending = IQFILE_END_TIMEOUT;
    bool stop_seen = false;

    for (;;) {
        const uint64_t got = container.follow_poll(*r, c, out);
        if (got > 0) {
            r->position += got;
            return got;
        }
        if (container.end_marked(*r)) {
            /* The writer has finished: whatever is left is readable now. */
            const uint64_t again = container.follow_poll(*r, c, out);
            if (again == 0) {
                r->ending = IQFILE_END_EOF;
                return 0;
            }
            r->position += again;
            return again;
        }
        if (!stop_seen && r->interrupt_check != nullptr && r->interrupt_check() != 0) {
            stop_seen = true;
            budget = r->follow_grace_ms;
            pending = IQFILE_END_INTERRUPTED;
        }
        if (budget == 0) {
            sleep_ms(kPollMs);
            continue;
        }
        if (budget <= kPollMs) {
            sleep_ms(budget);
            r->ending = pending;
            return 0;
        }
        sleep_ms(kPollMs);
        budget -= kPollMs;
    }
}
