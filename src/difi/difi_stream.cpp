/* The checks a receiver makes on each packet of the stream it follows. */
#include "difi_stream.h"

#include <cmath>

namespace ks::difi {

namespace {

// Follows one stream, fixed by the first packet with a valid header, and sorts each packet into an
// outcome while keeping the counts. Contexts supply the width and rate without which data cannot
// be read, so data before the first one is set aside. Data packets are then checked twice: by
// their count modulo 16 and by their time stamp against the time predicted from the previous
// packet. Packets must be fed in the order they arrive, since each changes the state that the next
// is judged by.
int type_slot(uint32_t type)
{
    return type == kDataType ? 0 : type == kContextType ? 1 : 2;
}

/* Picoseconds from (s1, p1) to (s2, p2), which may be negative. */
long double picos_between(uint32_t s1, uint64_t p1, uint32_t s2, uint64_t p2)
{
    // Converted before subtracting, since unsigned differences would wrap when the second time is
    // the earlier one.
    return (static_cast<long double>(s2) - static_cast<long double>(s1)) * 1e12L +
           (static_cast<long double>(p2) - static_cast<long double>(p1));
}

constexpr size_t kMaxOtherIds = 16;

}  // namespace

// Counts every packet of another stream but remembers each id once, and no more than kMaxOtherIds
// of them, so the list stays bounded.
void StreamTracker::note_other(uint32_t id)
{
    ++counts_.other_streams;
    for (uint32_t seen : other_ids_)
        if (seen == id)
            return;
    if (other_ids_.size() < kMaxOtherIds)
        other_ids_.push_back(id);
}

Outcome StreamTracker::feed(const uint8_t *p, size_t length)
{
    Outcome o;
    const Fault fault = parse_header(p, length, o.header);
    const Header &h = o.header;
    if (fault != Fault::none) {
        o.fault = fault;
        ++counts_.malformed;
        ++counts_.faults[static_cast<int>(fault)];
        return o;
    }
    if (!locked_) {
        locked_ = true;
        stream_id_ = h.stream_id;
    } else if (h.stream_id != stream_id_) {
        o.kind = Outcome::other_stream;
        note_other(h.stream_id);
        return o;
    }

    if (h.type == kContextType) {
        Context c;
        o.fault = parse_context(p, h, c);
        if (o.fault != Fault::none) {
            ++counts_.malformed;
            ++counts_.faults[static_cast<int>(o.fault)];
            return o;
        }
        o.kind = Outcome::context;
        // Reached only once the body has parsed, so a malformed context does not move the count
        // on.
        check_count(h.type, h.count, &o);
        o.signal_changed = !has_context_ || !c.same_signal(context_);
        o.over_range = c.over_range();
        o.sample_loss = c.sample_loss();
        counts_.over_range_contexts += o.over_range;
        counts_.sample_loss_contexts += o.sample_loss;
        ++counts_.context_packets;
        // The predicted time was worked out at the old rate, so the next data packet is not
        // checked against it.
        if (has_context_ && c.sample_rate != context_.sample_rate)
            has_next_time_ = false;
        context_ = c;
        has_context_ = true;
        return o;
    }
    if (h.type == kVersionType) {
        o.fault = check_version(p, h);
        if (o.fault != Fault::none) {
            ++counts_.malformed;
            ++counts_.faults[static_cast<int>(o.fault)];
            return o;
        }
        o.kind = Outcome::version;
        check_count(h.type, h.count, &o);
        ++counts_.version_packets;
        return o;
    }

    if (!has_context_) {
        o.kind = Outcome::before_context;
        ++counts_.before_context;
        return o;
    }
    const int64_t samples = data_samples(h, context_.bits);
    if (samples < 0) {
        o.fault = Fault::payload;
        ++counts_.malformed;
        ++counts_.faults[static_cast<int>(Fault::payload)];
        return o;
    }
    const int last = last_count_[0];
    // Packets missing between the two counts: after 14, a 1 gives (1 - 14 - 1) & 15 = 2, namely 15
    // and 0. A packet from behind gives a large jump instead: 4 after 5 gives 14.
    const uint32_t jump = last < 0 ? 0 : (h.count - static_cast<uint32_t>(last) - 1) & 0xF;
    const double rate = context_.sample_rate;
    long double gap = 0;  /* in samples, from the time stamps */
    const bool timed = has_next_time_ && rate > 0.0;
    if (timed)
        gap = picos_between(next_seconds_, next_picoseconds_, h.seconds, h.picoseconds) *
              static_cast<long double>(rate) / 1e12L;
    bool restart = false;
    if (timed && gap < -0.5L && jump != 0) {
        // True when this packet starts exactly where the last late one ended, in count and in
        // time.
        const bool continues_late = has_late_ && h.count == late_next_count_ && h.seconds == late_next_seconds_ &&
                                    h.picoseconds == late_next_picoseconds_;
        // Sixteen packets of the latest size, the reach of a 4-bit count: with 360 samples each,
        // 5760 samples.
        const long double window = -16.0L * static_cast<long double>(last_samples_ > 0 ? last_samples_ : 1);
        if (!continues_late && gap >= window) {
            /* Behind in both count and time, by no more than the counts
             * can tell apart: a packet overtaken by later ones, whose
             * place in the stream has already been passed. */
            o.kind = Outcome::late;
            ++counts_.late_packets;
            has_late_ = true;
            late_next_count_ = (h.count + 1) & 0xF;
            advance_time(h.seconds, h.picoseconds, static_cast<uint64_t>(samples), rate, &late_next_seconds_,
                         &late_next_picoseconds_);
            // Returns before the prediction and last count are touched, so a late packet does not
            // upset the check of the next one in order.
            return o;
        }
        /* Further behind than that, or a second packet going on from a
         * late one: the sender started over. */
        restart = true;
    }
    has_late_ = false;
    o.kind = Outcome::data;
    // Half a sample either way is allowed for rounding in the time stamps.
    if (timed && gap > 0.5L) {
        const uint64_t missing = static_cast<uint64_t>(std::llround(static_cast<double>(gap)));
        o.lost_samples = missing;
        /* The count says how many packets modulo 16; the time says about
         * how many in all. */
        uint64_t packets = jump;
        // With 1800 samples missing at 100 a packet, time says 18 packets; a jump of 2 then means
        // one full wrap, and 2 + 16 = 18 are lost.
        if (last_samples_ > 0) {
            const double by_time = static_cast<double>(missing) / static_cast<double>(last_samples_);
            const double wraps = std::nearbyint((by_time - static_cast<double>(jump)) / 16.0);
            if (wraps > 0)
                packets += 16 * static_cast<uint64_t>(wraps);
        }
        o.lost_packets = packets;
        // Time went forward but no count is missing, so the sender's time jumped and nothing was
        // lost; the samples are then left out of the total below.
        o.time_jump = packets == 0;
    } else if (restart || (timed && gap < -0.5L)) {
        o.time_jump = true;
    } else {
        o.lost_packets = jump;
    }
    if (o.time_jump)
        ++counts_.time_jumps;
    counts_.lost_packets += o.lost_packets;
    counts_.lost_samples += o.time_jump ? 0 : o.lost_samples;
    last_count_[0] = static_cast<int>(h.count);
    // Points into the caller's buffer, so it is valid only as long as that is.
    o.payload = p + 4 * kCommonWords;
    o.samples = static_cast<uint64_t>(samples);
    last_samples_ = o.samples;
    advance_time(h.seconds, h.picoseconds, o.samples, rate, &next_seconds_, &next_picoseconds_);
    has_next_time_ = true;
    ++counts_.data_packets;
    counts_.samples += o.samples;
    return o;
}

// Context and version packets have separate counts, but their gaps go into the same total. A
// negative last means none seen yet, so the first packet loses nothing.
void StreamTracker::check_count(uint32_t type, uint32_t count, Outcome *)
{
    int &last = last_count_[type_slot(type)];
    if (last >= 0)
        counts_.lost_context_packets += (count - static_cast<uint32_t>(last) - 1) & 0xF;
    last = static_cast<int>(count);
}

}  // namespace ks::difi
