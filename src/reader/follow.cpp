/* Follow mode: reading a capture while its writer is still appending. The
 * wait is the same for every container; what has arrived and whether the
 * writer has marked the end are the container's to say.
 *
 * The budgets count in polls of 100 ms, as they always have: a wait is a
 * run of ticks of at most 100 ms each, measured by the clock. Within a tick
 * a change notification (change_watch.h) wakes the reader to look at once,
 * so an append is read when it is written rather than at the tick's end;
 * the tick itself, and so the budget, runs on. */
#include "change_watch.h"
#include "checks.h"
#include "reader_internal.h"

namespace {

constexpr uint32_t kPollMs = 100;

/* What one look at the capture found. */
enum class Look { samples, nothing, ended, failed };

struct Seen {
    Look look;
    uint64_t samples = 0;
};

/* The file now ends before the read position: the capture was truncated,
 * or rewritten from the start (log rotation), under the reader. Reading on
 * when it has grown past the old position again would skip the new data up
 * to there without a word, so the follow read fails instead. */
bool shrank_under_reader(ks_iqfile &r)
{
    ks::StreamSpan span;
    if (!ks::measure_stream(r.file.get(), &span) || span.end >= span.position)
        return false;
    r.follow_error = "the capture shrank under the reader: it ends at byte " + std::to_string(span.end) +
                     " now, before the read position at byte " + std::to_string(span.position) +
                     "; a capture truncated or rewritten while it is followed cannot be followed on";
    return true;
}

/* Takes what may be consumed now: whole samples, or the end. */
Seen look(ks_iqfile &r, ks::Container &container, uint64_t c, uint8_t *out)
{
    uint64_t got = container.follow_poll(r, c, out);
    if (got == 0 && container.end_marked(r)) {
        /* The writer has finished: whatever is left is readable now. */
        got = container.follow_poll(r, c, out);
        if (got == 0)
            return {Look::ended};
    }
    if (got > 0)
        return {Look::samples, got};
    if (shrank_under_reader(r))
        return {Look::failed};
    return {Look::nothing};
}

/* The watch is made on the first wait of the handle and kept for the next. */
ks::ChangeWatch *change_watch(ks_iqfile &r, const ks::Container &container)
{
    if (!r.change_watch_tried) {
        r.change_watch_tried = true;
        r.change_watch = ks::ChangeWatch::open(fileno(r.file.get()), container.end_marker_file());
    }
    return r.change_watch.get();
}

/* The result of a look that ends the call, with the record brought up to date. */
uint64_t finish(ks_iqfile &r, const Seen &seen)
{
    if (seen.look == Look::samples)
        r.position += seen.samples;
    else if (seen.look == Look::ended)
        r.ending = IQFILE_END_EOF;
    return seen.samples;
}

uint64_t follow(ks_iqfile &r, uint64_t c, uint8_t *out, ks_iqfile_wait_check_t check, void *context)
{
    ks::Container &container = *r.container;
    uint32_t budget = r.follow_timeout_ms;
    int32_t pending = IQFILE_END_TIMEOUT;
    bool stop_seen = false;

    /* What follows a look that found nothing. */
    enum class Next { wait, end, grace };
    auto after_nothing = [&]() {
        if (!stop_seen && r.interrupt_check != nullptr && r.interrupt_check() != 0) {
            stop_seen = true;
            /* A finite grace is the writer's time to put down its last
             * bytes (and its end mark, where it makes one). Unbounded, it
             * waits for the mark; with no mark to wait for it would keep
             * the reader from ever stopping, so the stop ends it at once. */
            if (r.follow_grace_ms == 0 && !container.marks_its_end()) {
                r.ending = IQFILE_END_INTERRUPTED;
                return Next::end;
            }
            budget = r.follow_grace_ms;
            pending = IQFILE_END_INTERRUPTED;
            return Next::grace;
        }
        /* Asked only before a stop request: the signal that raised the
         * request (the installed handlers pass Ctrl-C on to Python too)
         * must not cut short the grace the request gives. */
        if (!stop_seen && check != nullptr && check(context) != 0) {
            r.ending = IQFILE_END_INTERRUPTED;
            return Next::end;
        }
        return Next::wait;
    };

    for (;;) {
        Seen seen = look(r, container, c, out);
        if (seen.look != Look::nothing)
            return finish(r, seen);
        if (after_nothing() == Next::end)
            return 0;
        /* One tick; a stop noticed inside it starts the grace in a tick of
         * its own, as the grace runs from when the stop is noticed. */
        bool grace_started;
        do {
            grace_started = false;
            const uint32_t tick = budget == 0 || budget > kPollMs ? kPollMs : budget;
            const ks::Clock::time_point tick_end = ks::Clock::now() + std::chrono::milliseconds(tick);
            while (!grace_started && ks::wait_for_change(change_watch(r, container), tick_end)) {
                seen = look(r, container, c, out);
                if (seen.look != Look::nothing)
                    return finish(r, seen);
                const Next next = after_nothing();
                if (next == Next::end)
                    return 0;
                grace_started = next == Next::grace;
            }
        } while (grace_started);
        if (budget == 0)
            continue;
        if (budget <= kPollMs) {
            r.ending = pending;
            return 0;
        }
        budget -= kPollMs;
    }
}

}  // namespace

extern "C" {

uint64_t ks_iqfile_read_follow_checked(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len,
                                       ks_iqfile_wait_check_t check, void *context)
{
    r->ending = IQFILE_END_NONE;
    r->follow_error.clear();
    const uint64_t c = count < out_len ? count : out_len;
    if (c == 0)
        return 0;
    const uint64_t got = follow(*r, c, reinterpret_cast<uint8_t *>(out), check, context);
    if (!r->first_block_checked)
        ks::check_first_block(*r, out, got);
    /* Looked at after the samples: a writer describes a new segment before
     * it appends the samples of it, so the document read now describes
     * every sample read so far. */
    ks::refresh_metadata(*r);
    return got;
}

uint64_t ks_iqfile_read_follow(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len)
{
    return ks_iqfile_read_follow_checked(r, count, out, out_len, nullptr, nullptr);
}

const char *ks_iqfile_follow_error(const ks_iqfile_t *r)
{
    return r->follow_error.empty() ? nullptr : r->follow_error.c_str();
}

}  // extern "C"
