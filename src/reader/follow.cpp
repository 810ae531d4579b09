/* Follow mode: reading a capture while its writer is still appending. */
#include <chrono>
#include <thread>

#include "blue.h"
#include "csv.h"
#include "reader_internal.h"

namespace {

constexpr uint32_t kPollMs = 100;

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* Once the final length is known the capture is like any closed one: its
 * sample count follows the marker. */
void take_marker(ks_iqfile &r, uint64_t declared)
{
    r.declared_bytes = declared;
    r.marker_seen = 1;
    r.num_samples = declared / ks::stride_of(r);
}

/* Only BLUE captures carry a marker: data_size in the header, which is the
 * payload file itself when attached and the opened header file when
 * detached. */
bool look_for_marker(ks_iqfile &r)
{
    if (r.ftype != IQFILE_FTYPE_BLUE)
        return false;
    const bool big_endian = r.endian == IQFILE_ENDIAN_BE;
    uint64_t declared = 0;
    bool found;
    if (r.marker_path.empty()) {
        found = ks::blue_read_marker(r.file.get(), big_endian, &declared);
    } else {
        ks::FilePtr header = ks::open_binary(r.marker_path);
        found = header && ks::blue_read_marker(header.get(), big_endian, &declared);
    }
    if (found)
        take_marker(r, declared);
    return found;
}

/* Whole samples that may be consumed now: what is on disk, and once the
 * writer's marker has been seen, no more than it declared. The marker is
 * looked for on every poll until it is seen, so bytes a writer puts after
 * the payload are never taken for samples. */
uint64_t follow_available(ks_iqfile &r)
{
    std::FILE *f = r.file.get();
    const off_t p = ftello(f);
    if (p < 0)
        return 0;
    uint64_t on_disk = 0;
    if (!ks::bytes_to_end(f, &on_disk))
        return 0;
    /* The marker is read after the length: a writer patches data_size
     * before it appends anything after the samples (an extended header),
     * so while the marker is still absent every byte measured is payload. */
    if (!r.marker_seen)
        look_for_marker(r);
    const uint64_t stride = ks::stride_of(r);
    const uint64_t n = on_disk / stride;
    if (!r.marker_seen)
        return n;
    const uint64_t consumed = p > r.data_offset ? static_cast<uint64_t>(p - r.data_offset) : 0;
    if (r.declared_bytes <= consumed)
        return 0;
    const uint64_t left = (r.declared_bytes - consumed) / stride;
    return n < left ? n : left;
}

/* Reads what can be had now without waiting; 0 when nothing is ready. */
uint64_t poll_samples(ks_iqfile &r, uint64_t c, float *out)
{
    if (r.ftype == IQFILE_FTYPE_CSV)
        return ks::csv_follow_poll(r, c, out);
    const uint64_t n = follow_available(r);
    if (n == 0)
        return 0;
    return ks::read_strided(r, c < n ? c : n, out);
}

}  // namespace

extern "C" uint64_t ks_iqfile_read_follow(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len)
{
    r->ending = IQFILE_END_NONE;
    const uint64_t c = count < out_len ? count : out_len;
    if (c == 0)
        return 0;

    uint32_t budget = r->follow_timeout_ms;
    int32_t pending = IQFILE_END_TIMEOUT;
    bool stop_seen = false;

    for (;;) {
        const uint64_t got = poll_samples(*r, c, out);
        if (got > 0) {
            r->position += got;
            return got;
        }
        if (r->marker_seen) {
            /* The writer has finished: whatever is left is readable now. */
            const uint64_t again = poll_samples(*r, c, out);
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
