/* Following one DIFI stream through its packets, as they come: what every
 * receiver checks, kept apart from where the packets come from (a socket,
 * a packet capture). Pure: no I/O. */
#ifndef KS_DIFI_STREAM_H
#define KS_DIFI_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "difi_packet.h"

namespace ks::difi {

/* What one packet was to the stream. */
struct Outcome {
    enum Kind { malformed, other_stream, context, version, before_context, late, data } kind = malformed;
    Fault fault = Fault::none;     /* malformed */
    Header header;
    /* context: whether it says something else than the one before, and
     * its indicators */
    bool signal_changed = false;
    bool over_range = false;
    bool sample_loss = false;
    /* data: the payload and what lies between the packet before and it */
    const uint8_t *payload = nullptr;
    uint64_t samples = 0;
    uint64_t lost_packets = 0;
    uint64_t lost_samples = 0;
    bool time_jump = false;
};

struct StreamCounts {
    uint64_t data_packets = 0, context_packets = 0, version_packets = 0, samples = 0;
    uint64_t lost_packets = 0, lost_samples = 0, late_packets = 0, time_jumps = 0;
    uint64_t lost_context_packets = 0, over_range_contexts = 0, sample_loss_contexts = 0;
    uint64_t before_context = 0, other_streams = 0, malformed = 0;
    uint64_t faults[kFaultCount] = {};
};

class StreamTracker {
public:
    /* Follows `stream_id` when `chosen`, else the first stream seen. */
    StreamTracker(bool chosen, uint32_t stream_id) : locked_(chosen), stream_id_(stream_id) {}

    /* Takes the datagram of `length` bytes at p. */
    Outcome feed(const uint8_t *p, size_t length);

    /* The context in force (valid once has_context()). */
    const Context &context() const { return context_; }
    bool has_context() const { return has_context_; }
    bool locked() const { return locked_; }
    uint32_t stream_id() const { return stream_id_; }
    const StreamCounts &counts() const { return counts_; }
    const std::vector<uint32_t> &other_ids() const { return other_ids_; }

private:
    void note_other(uint32_t id);
    void check_count(uint32_t type, uint32_t count, Outcome *o);

    bool locked_;
    uint32_t stream_id_;
    bool has_context_ = false;
    Context context_;
    /* The last count seen per type (data, context, version); -1 before. */
    int last_count_[3] = {-1, -1, -1};
    /* The time stamp the next data packet should carry. */
    bool has_next_time_ = false;
    uint32_t next_seconds_ = 0;
    uint64_t next_picoseconds_ = 0;
    uint64_t last_samples_ = 0;
    /* Where the stream would go on if the last late packet was not late
     * but the first of a restarted sender: a packet that continues it is
     * taken as such. */
    bool has_late_ = false;
    uint32_t late_next_count_ = 0;
    uint32_t late_next_seconds_ = 0;
    uint64_t late_next_picoseconds_ = 0;
    StreamCounts counts_;
    std::vector<uint32_t> other_ids_;
};

}  // namespace ks::difi

#endif
