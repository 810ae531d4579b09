/* The receiver: datagrams in batches from one UDP socket, through the
 * stream tracker, out as blocks. */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "difi_samples.h"
#include "difi_socket.h"
#include "difi_stream.h"
#include "ks_difi.h"

namespace {

using ks::difi::Outcome;

/* Datagrams taken per system call, and the room for each: the largest UDP
 * payload, so that no datagram is ever cut by the socket. */
constexpr unsigned kBatch = 64;
constexpr size_t kSlotBytes = 65536;
constexpr uint64_t kDefaultBuffer = 32u << 20;
/* How long a block waits for more once its first packet is in. */
constexpr int64_t kLingerNs = 10000000;

// The monotonic clock keeps the timeout and the linger right when the system's wall clock is set.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// State kept between receive calls: the batch read from the socket, a data packet held back, and
// the flags for the next block. The messages point at vectors inside this object, so it must stay
// where it is once arm has run. Nothing here is locked, so calls on one receiver must not overlap.
struct ks_difi_receiver {
    ks::difi::Socket socket;
    uint16_t port = 0;
    ks::difi::StreamTracker tracker;
    std::unique_ptr<uint8_t[]> slots;
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    // Messages from next up to filled have been received but not yet fed to the tracker. They
    // outlast a return, and the following call goes on with them.
    unsigned filled = 0;
    unsigned next = 0;
    uint64_t datagrams = 0;
    uint64_t buffer_bytes = 0;
    /* A data packet taken from the socket that begins the next block. */
    bool has_pending = false;
    // Used up at the start of the next receive call, before recvmmsg can write over the slot its
    // datagram came in.
    Outcome pending;
    /* What the next block reports as having come before it. */
    bool context_changed = false, over_range = false, sample_loss = false;

    ks_difi_receiver(bool chosen, uint32_t stream_id) : tracker(chosen, stream_id) {}

    // Runs once, after the slots are allocated, since the vectors take their addresses from them.
    void arm()
    {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i].iov_base = slots.get() + i * kSlotBytes;
            vectors[i].iov_len = kSlotBytes;
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

namespace {

// Copies the tracker's context as it stands now. A held-back packet still gets the context it
// arrived under, because nothing is fed between holding it and this call.
void begin_block(ks_difi_receiver &r, const Outcome &o, ks_difi_block_t &b)
{
    const ks::difi::Context &c = r.tracker.context();
    b = ks_difi_block_t{};
    b.stream_id = o.header.stream_id;
    b.tsi = o.header.tsi;
    b.seconds = o.header.seconds;
    b.picoseconds = o.header.picoseconds;
    b.unix_seconds = ks::difi::unix_seconds(o.header.tsi, o.header.seconds);
    b.bits = c.bits;
    b.sample_rate = c.sample_rate;
    b.rf_reference_hz = c.rf_reference_hz;
    b.if_reference_hz = c.if_reference_hz;
    b.if_offset_hz = c.if_offset_hz;
    b.bandwidth_hz = c.bandwidth_hz;
    b.gain1_db = c.gain1_db;
    b.gain2_db = c.gain2_db;
    b.reference_level_dbm = c.reference_level_dbm;
    b.state_event = c.state_event;
    b.context_changed = r.context_changed;
    b.over_range = r.over_range;
    b.sample_loss = r.sample_loss;
    b.lost_packets = o.lost_packets;
    b.lost_samples = o.lost_samples;
    b.time_jump = o.time_jump;
    // Cleared once copied, so each event is reported by one block only.
    r.context_changed = r.over_range = r.sample_loss = false;
}

void append(const ks_difi_receiver &r, const Outcome &o, float *out, ks_difi_block_t &b)
{
    // Each sample is two floats, so with 100 samples in the block the next packet is written from
    // out[200].
    ks::difi::unpack_samples(o.payload, o.samples, r.tracker.context().bits, out + 2 * b.samples);
    b.samples += o.samples;
}

}  // namespace

extern "C" {

ks_difi_receiver_t *ks_difi_receiver_open(const char *endpoint, int has_stream_id, uint32_t stream_id,
                                          uint64_t buffer_bytes)
{
    // Cleared first, so that a failure remembered from an earlier open is not taken for this
    // one's. The catch clauses below keep exceptions from crossing into C callers.
    ks::difi::clear_open_failure();
    try {
        std::string host;
        uint16_t port = 0;
        ks::difi::parse_endpoint(endpoint, &host, &port);
        sockaddr_storage addr{};
        socklen_t length = 0;
        ks::difi::resolve(host.c_str(), port, true, &addr, &length);
        auto r = std::make_unique<ks_difi_receiver>(has_stream_id != 0, stream_id);
        r->slots.reset(new uint8_t[size_t(kBatch) * kSlotBytes]);
        r->arm();
        ks::difi::Socket s(::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        if (s.get() < 0)
            throw ks::difi::OpenFailure{KS_ERR_INIT, std::string("cannot make a UDP socket: ") + std::strerror(errno)};
        const uint64_t want = buffer_bytes == 0 ? kDefaultBuffer : buffer_bytes;
        // The socket option takes an int, so larger requests are cut to 2^31 - 1.
        int ask = want > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(want);
        /* The privileged form passes the system's cap; without the
         * privilege, the plain one is granted up to the cap. */
        if (setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
            (void)setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
        int granted = 0;
        socklen_t glen = sizeof granted;
        // The size is read back because the system may grant less than was asked; Linux reports
        // double the value set. A failure here is not fatal and leaves buffer_bytes at 0.
        if (getsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &granted, &glen) == 0)
            r->buffer_bytes = static_cast<uint64_t>(granted);
        if (bind(s.get(), reinterpret_cast<sockaddr *>(&addr), length) != 0)
            throw ks::difi::OpenFailure{KS_ERR_INIT, "cannot listen on " + host + " port " +
                                                         std::to_string(port) + ": " + std::strerror(errno)};
        // Asks for the port actually bound, which the system picks when port 0 is requested.
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        if (getsockname(s.get(), reinterpret_cast<sockaddr *>(&bound), &blen) == 0)
            r->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                        : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
        // The descriptor moves into the receiver only after every step has succeeded. The caller
        // then owns the receiver and ends it with ks_difi_receiver_close.
        r->socket.reset(s.release());
        return r.release();
    } catch (const ks::difi::OpenFailure &failure) {
        ks::difi::remember_open_failure(failure);
    } catch (const std::bad_alloc &) {
        ks::difi::remember_open_failure({KS_ERR_NOMEM, "out of memory"});
    } catch (...) {
        ks::difi::remember_open_failure({KS_ERR_INIT, "the receiver could not be opened"});
    }
    return nullptr;
}

uint16_t ks_difi_receiver_port(const ks_difi_receiver_t *r) { return r->port; }

int ks_difi_receiver_receive(ks_difi_receiver_t *r, float *out, uint64_t out_capacity, uint64_t max_samples,
                             int timeout_ms, ks_difi_block_t *block, ks_difi_wait_check_t check, void *context)
{
    ks_difi_block_t &b = *block;
    b = ks_difi_block_t{};
    // The first packet of a block is appended without regard to max_samples, so its room is
    // required up front. With max_samples at 100, a packet of 361 samples still gives a block of
    // 361.
    if (out_capacity < KS_DIFI_MAX_PACKET_SAMPLES)
        return KS_ERR_INVALID;
    if (max_samples == 0 || max_samples > out_capacity)
        max_samples = out_capacity;
    const int64_t start = now_ns();
    int64_t block_begun = 0;
    bool begun = false;
    if (r->has_pending) {
        r->has_pending = false;
        begin_block(*r, r->pending, b);
        append(*r, r->pending, out, b);
        begun = true;
        block_begun = start;
    }
    for (;;) {
        // The socket is read again only when the batch is used up, since a new read overwrites the
        // slots.
        if (r->next >= r->filled) {
            const int n = recvmmsg(r->socket.get(), r->messages, kBatch, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                r->filled = static_cast<unsigned>(n);
                r->next = 0;
                r->datagrams += static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // An error does not cost the samples already gathered: a begun block is returned as
            // KS_OK.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return begun ? KS_OK : KS_ERR_RECV;
            /* Nothing waiting: wait, for the first packet up to the
             * timeout, for more of a begun block up to the linger. */
            const int64_t now = now_ns();
            int64_t wait_ns;
            if (begun) {
                wait_ns = block_begun + kLingerNs - now;
                // Reached only when the socket is empty. Datagrams already waiting are still added
                // after the linger has run out, until one no longer fits.
                if (wait_ns <= 0 || b.samples >= max_samples)
                    return KS_OK;
            } else if (timeout_ms >= 0) {
                // Counted from the start of the call, so packets that yield no data do not extend
                // it. A timeout of 0 takes what is queued and then gives KS_ERR_TIMEOUT.
                wait_ns = start + int64_t(timeout_ms) * 1000000 - now;
                if (wait_ns <= 0)
                    return KS_ERR_TIMEOUT;
            } else {
                wait_ns = 100000000;
            }
            // Rounded up, so that a rest under a millisecond does not become a poll of 0 and a
            // busy loop: 2.3 ms waits 3. The 100 ms ceiling lets `check` run regularly during long
            // waits.
            const int slice = static_cast<int>(wait_ns > 100000000 ? 100 : (wait_ns + 999999) / 1000000);
            pollfd pfd{r->socket.get(), POLLIN, 0};
            const int ready = poll(&pfd, 1, slice);
            if (ready < 0 && errno != EINTR)
                return begun ? KS_OK : KS_ERR_RECV;
            // Asked only while no block is begun, so an interruption discards no samples. A poll
            // broken off by a signal comes here too.
            if (ready <= 0 && !begun && check != nullptr && check(context) != 0)
                return KS_ERR_INTERRUPTED;
            continue;
        }
        mmsghdr &m = r->messages[r->next++];
        const uint8_t *p = static_cast<const uint8_t *>(m.msg_hdr.msg_iov->iov_base);
        // Read before feed, so that the first context, which replaces none, is not reported as a
        // change.
        const bool had_context = r->tracker.has_context();
        const Outcome o = r->tracker.feed(p, m.msg_len);
        if (o.kind == Outcome::context) {
            const bool changed = had_context && o.signal_changed;
            if (changed || o.over_range || o.sample_loss) {
                // Gathered with OR, as several contexts may come before the next data packet. A
                // begun block ends here, and the flags go to the block after it.
                r->context_changed |= changed;
                r->over_range |= o.over_range;
                r->sample_loss |= o.sample_loss;
                if (begun)
                    return KS_OK;
            }
            continue;
        }
        if (o.kind != Outcome::data)
            continue;
        if (!begun) {
            begin_block(*r, o, b);
            append(*r, o, out, b);
            begun = true;
            block_begun = now_ns();
            continue;
        }
        // A loss, a time jump or lack of room ends the block, so a gap only ever lies before a
        // block's first sample. The packet has already been through the tracker and must not be
        // fed again, so its outcome is kept: 800 samples plus 361 with a limit of 1000 returns the
        // 800.
        if (o.lost_packets > 0 || o.time_jump || b.samples + o.samples > max_samples) {
            r->pending = o;
            r->has_pending = true;
            return KS_OK;
        }
        append(*r, o, out, b);
    }
}

void ks_difi_receiver_counts(const ks_difi_receiver_t *r, ks_difi_counts_t *out)
{
    const ks::difi::StreamCounts &c = r->tracker.counts();
    *out = ks_difi_counts_t{};
    out->datagrams = r->datagrams;
    out->data_packets = c.data_packets;
    out->context_packets = c.context_packets;
    out->version_packets = c.version_packets;
    out->samples = c.samples;
    out->lost_packets = c.lost_packets;
    out->lost_samples = c.lost_samples;
    out->late_packets = c.late_packets;
    out->time_jumps = c.time_jumps;
    out->lost_context_packets = c.lost_context_packets;
    out->over_range_contexts = c.over_range_contexts;
    out->sample_loss_contexts = c.sample_loss_contexts;
    out->before_context = c.before_context;
    out->other_streams = c.other_streams;
    out->malformed = c.malformed;
    // Keeps the loop below within both fault arrays if a fault is added on one side only.
    static_assert(KS_DIFI_FAULT_COUNT == ks::difi::kFaultCount, "one fault table");
    for (int i = 0; i < KS_DIFI_FAULT_COUNT; ++i)
        out->faults[i] = c.faults[i];
    out->socket_buffer_bytes = r->buffer_bytes;
}

size_t ks_difi_receiver_other_streams(const ks_difi_receiver_t *r, uint32_t *ids, size_t capacity)
{
    const auto &others = r->tracker.other_ids();
    size_t n = 0;
    for (; n < others.size() && n < capacity; ++n)
        ids[n] = others[n];
    // This is the number written, not the number known: with five other streams and room for three
    // it is 3.
    return n;
}

const char *ks_difi_fault_name(int index)
{
    // Index 0 and indexes out of range give an empty string, so the caller never gets a null
    // pointer.
    return index > 0 && index < ks::difi::kFaultCount ? ks::difi::kFaultNames[index] : "";
}

void ks_difi_receiver_close(ks_difi_receiver_t *r)
{
    // Deleting a null pointer does nothing, so the result of a failed open may be passed here.
    delete r;
}

}  // extern "C"
