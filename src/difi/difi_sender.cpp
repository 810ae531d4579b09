/* The sender: blocks of samples to data, context and version packets, sent
 * in batches to one UDP destination. */
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "difi_packet.h"
#include "difi_samples.h"
#include "difi_socket.h"
#include "ks_difi.h"
#include "sample_convert.h"

namespace {

using namespace ks::difi;

// Turns blocks of complex samples into UDP packets. Opening lays out kBatch slots once, with one
// message and one vector tied to each; a send then writes packets straight into the slots and
// hands them to the socket in batches. A send first settles the block's start time, puts a context
// (and, the first time, a version) ahead of the data, repeats both as stream time passes, and
// flushes before it returns. A packet is made by taking the next slot, filling it and then
// queueing its length, in that order.
constexpr unsigned kBatch = 64;
constexpr uint32_t kMinMtu = 576;
constexpr uint32_t kMaxMtu = 65535;
constexpr int kSendBuffer = 4 << 20;
/* Context packets ten times and version packets twice a second of stream
 * time. */
constexpr double kContextsPerSecond = 10.0;
constexpr double kVersionsPerSecond = 2.0;

}  // namespace

// The messages hold pointers to addr, vectors and slots of this same object, so a sender must stay
// where it was allocated and must not be copied or moved once open.
struct ks_difi_sender {
    Socket socket;
    sockaddr_storage addr{};
    socklen_t addr_length = 0;
    int bits = 16;
    uint32_t stream_id = 0;
    uint64_t per_packet = 0;
    size_t slot_bytes = 0;
    ConvertMeters meters;
    ks_difi_sender_counts_t counts{};
    uint32_t counter[3] = {0, 0, 0};  /* data, context, version, modulo 16 */

    // context is meaningful only while has_context is true; the next time likewise only while
    // has_next_time is.
    bool has_context = false;
    Context context;
    bool version_sent = false;
    bool clipped_since_context = false;
    bool has_next_time = false;
    uint32_t next_seconds = 0;
    uint64_t next_picoseconds = 0;
    double since_context = 0.0;  /* stream seconds */
    double since_version = 0.0;

    std::unique_ptr<uint8_t[]> slots;  /* kBatch packets of slot_bytes */
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    unsigned queued = 0;
};

namespace {

// There is a free slot here because queue() flushes as soon as the last one is taken, so queued is
// below kBatch between packets.
uint8_t *next_slot(ks_difi_sender &s) { return s.slots.get() + s.queued * s.slot_bytes; }

/* Sends what is queued; false when the system refused. */
bool flush(ks_difi_sender &s)
{
    unsigned done = 0;
    while (done < s.queued) {
        // sendmmsg may take fewer messages than asked, so the loop goes on from the first unsent
        // one.
        const int n = sendmmsg(s.socket.get(), s.messages + done, s.queued - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The rest of the batch is dropped, so that the next call starts with empty slots.
            s.queued = 0;
            return false;
        }
        // The kernel has set msg_len to the bytes sent for the messages it took, and for those
        // alone.
        for (int i = 0; i < n; ++i)
            s.counts.bytes += s.messages[done + static_cast<unsigned>(i)].msg_len;
        done += static_cast<unsigned>(n);
    }
    s.queued = 0;
    return true;
}

// Only the length is set, since open() tied the slot's address to its vector for good. The slot
// pointer must not be written after this: a full batch goes out at once and the slots are used
// again.
bool queue(ks_difi_sender &s, size_t bytes)
{
    s.vectors[s.queued].iov_len = bytes;
    ++s.queued;
    return s.queued < kBatch || flush(s);
}

// Uses up one number of the slot's own 4-bit count (15 is followed by 0), so call it exactly once
// for each packet sent; an extra call looks like a lost packet to the receiver. Type and size
// fields are left to the caller.
Header header_at(ks_difi_sender &s, int slot, uint32_t seconds, uint64_t picoseconds)
{
    Header h;
    h.tsi = kTsiUtc;
    h.tsf = kTsfPicoseconds;
    h.stream_id = s.stream_id;
    h.count = s.counter[slot];
    s.counter[slot] = (s.counter[slot] + 1) & 0xF;
    h.seconds = seconds;
    h.picoseconds = picoseconds;
    return h;
}

bool send_context(ks_difi_sender &s, bool changed, uint32_t seconds, uint64_t picoseconds)
{
    Context c = s.context;
    c.changed = changed;
    // The over-range bit tells of clipping in the data packets since the previous context; the
    // flag is then cleared, so one clipping is reported once.
    c.state_event = kValidDataEnable | kValidData | kOverRangeEnable | kSampleLossEnable |
                    (s.clipped_since_context ? kOverRange : 0);
    s.clipped_since_context = false;
    build_context(next_slot(s), header_at(s, 1, seconds, picoseconds), c);
    ++s.counts.context_packets;
    s.since_context = 0.0;
    return queue(s, 4 * kContextWords);
}

// The last argument is true for the sender's first version packet only. The period restarts here,
// whatever caused the packet to be sent.
bool send_version(ks_difi_sender &s, uint32_t seconds, uint64_t picoseconds)
{
    build_version(next_slot(s), header_at(s, 2, seconds, picoseconds), !s.version_sent);
    s.version_sent = true;
    ++s.counts.version_packets;
    s.since_version = 0.0;
    return queue(s, 4 * kVersionWords);
}

// Wall-clock time since 1970, to match the UTC time stamps in the headers; nanoseconds times 1000
// give picoseconds.
void clock_time(uint32_t *seconds, uint64_t *picoseconds)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = static_cast<uint32_t>(ts.tv_sec);
    *picoseconds = uint64_t(ts.tv_nsec) * 1000;
}

}  // namespace

extern "C" {

// No exception may cross the C boundary: each refusal is thrown as an OpenFailure, remembered for
// this thread and returned as null.
ks_difi_sender_t *ks_difi_sender_open(const char *endpoint, int bits, uint32_t mtu, uint32_t stream_id)
{
    clear_open_failure();
    try {
        std::string host;
        uint16_t port = 0;
        parse_endpoint(endpoint, &host, &port);
        if (bits < kMinBits || bits > kMaxBits)
            throw OpenFailure{KS_ERR_INVALID, "bits " + std::to_string(bits) + " is not 4 to 16"};
        if (mtu < kMinMtu || mtu > kMaxMtu)
            throw OpenFailure{KS_ERR_INVALID, "mtu " + std::to_string(mtu) + " is not 576 to 65535"};
        if (port == 0)
            throw OpenFailure{KS_ERR_INVALID, "port 0 cannot be sent to"};
        // Held by a unique_ptr until release(), so a throw from any later step frees the slots and
        // closes the socket.
        auto s = std::make_unique<ks_difi_sender>();
        resolve(host.c_str(), port, false, &s->addr, &s->addr_length);
        // IP header plus UDP header: 40 + 8 bytes for IPv6, 20 + 8 for IPv4. Packets are whole
        // 32-bit words, so the rest is rounded down: an mtu of 1501 over IPv4 leaves 1473, hence
        // 1472 bytes.
        const size_t ip_udp = s->addr.ss_family == AF_INET6 ? 48 : 28;
        const size_t max_bytes = (mtu - ip_udp) / 4 * 4;
        s->bits = bits;
        s->stream_id = stream_id;
        s->per_packet = samples_per_packet(max_bytes, bits);
        // A slot holds a full data packet; shorter ones leave its end unused.
        s->slot_bytes = 4 * data_words(s->per_packet, bits, nullptr);
        s->counts.samples_per_packet = s->per_packet;
        s->slots.reset(new uint8_t[kBatch * s->slot_bytes]);
        for (unsigned i = 0; i < kBatch; ++i) {
            s->vectors[i].iov_base = s->slots.get() + i * s->slot_bytes;
            std::memset(&s->messages[i], 0, sizeof s->messages[i]);
            s->messages[i].msg_hdr.msg_name = &s->addr;
            s->messages[i].msg_hdr.msg_namelen = s->addr_length;
            s->messages[i].msg_hdr.msg_iov = &s->vectors[i];
            s->messages[i].msg_hdr.msg_iovlen = 1;
        }
        /* Not connected: a connected socket reports the refusals of a
         * destination where nobody listens, which a sender of a stream
         * must not stop for. */
        s->socket.reset(::socket(s->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        if (s->socket.get() < 0)
            throw OpenFailure{KS_ERR_INIT, std::string("cannot make a UDP socket: ") + std::strerror(errno)};
        // A larger buffer is only a request, and the sender works with whatever size the system
        // grants.
        int ask = kSendBuffer;
        (void)setsockopt(s->socket.get(), SOL_SOCKET, SO_SNDBUF, &ask, sizeof ask);
        return s.release();
    } catch (const OpenFailure &failure) {
        remember_open_failure(failure);
    } catch (const std::bad_alloc &) {
        remember_open_failure({KS_ERR_NOMEM, "out of memory"});
    } catch (...) {
        remember_open_failure({KS_ERR_INIT, "the sender could not be opened"});
    }
    return nullptr;
}

// Cuts the block into packets of per_packet samples, the last one perhaps shorter. The samples are
// packed into the slots before the call returns, so iq need not outlive it. With n of 0 no data
// goes out, but a new signal is still announced.
int ks_difi_sender_send(ks_difi_sender_t *s, const float *iq, uint64_t n, double fs, double fc, int has_time,
                        int64_t seconds, uint64_t picoseconds, const ks_difi_signal_t *signal)
{
    // Written as !(fs > 0.0) so that NaN is refused too.
    if (!(fs > 0.0) || !std::isfinite(fs) || !std::isfinite(fc))
        return KS_ERR_INVALID;
    // The header's seconds are 32 bits wide, and the picoseconds must stay below one second.
    if (has_time && (seconds < 0 || seconds > int64_t(UINT32_MAX) || picoseconds >= kPicosPerSecond))
        return KS_ERR_INVALID;
    Context c;
    c.sample_rate = fs;
    c.rf_reference_hz = fc;
    // Without a positive bandwidth from the caller, the whole sampled band is given.
    c.bandwidth_hz = signal != nullptr && signal->bandwidth_hz > 0.0 ? signal->bandwidth_hz : fs;
    c.gain1_db = signal != nullptr ? signal->gain_db : 0.0;
    c.reference_level_dbm = signal != nullptr ? signal->reference_level_dbm : 0.0;
    c.bits = s->bits;

    uint32_t t_s;
    uint64_t t_ps;
    // The caller's time comes first. Without one, the block follows on from the previous block if
    // the rate is unchanged; otherwise the clock is read, as at the start of a stream.
    if (has_time) {
        t_s = static_cast<uint32_t>(seconds);
        t_ps = picoseconds;
    } else if (s->has_next_time && s->has_context && s->context.sample_rate == fs) {
        t_s = s->next_seconds;
        t_ps = s->next_picoseconds;
    } else {
        clock_time(&t_s, &t_ps);
    }

    bool ok = true;
    // The context must precede the data it describes, because a receiver needs its width and rate
    // to read the samples.
    if (!s->has_context || !c.same_signal(s->context)) {
        const bool first = !s->has_context;
        s->context = c;
        s->has_context = true;
        ok = send_context(*s, true, t_s, t_ps);
        if (ok && first)
            ok = send_version(*s, t_s, t_ps);
    }
    const double packet_seconds = static_cast<double>(s->per_packet) / fs;
    for (uint64_t done = 0; ok && done < n;) {
        const uint64_t take = n - done < s->per_packet ? n - done : s->per_packet;
        uint32_t ps_s;
        uint64_t ps_ps;
        // Each time is worked out from the start of the block, not from the previous packet, so
        // rounding does not add up over a long block.
        advance_time(t_s, t_ps, done, fs, &ps_s, &ps_ps);
        /* Before a packet that would take the time since the last one
         * past its period, so that none is ever further apart than that,
         * however long a packet lasts. */
        const double elapsed = take == s->per_packet ? packet_seconds : static_cast<double>(take) / fs;
        // With packets of 0.03 s the sum is 0.09 s after three; a fourth would make 0.12 s, past
        // the 0.1 s period, so a context goes out before it.
        if (s->since_context + elapsed > 1.0 / kContextsPerSecond)
            ok = send_context(*s, false, ps_s, ps_ps);
        if (ok && s->since_version + elapsed > 1.0 / kVersionsPerSecond)
            ok = send_version(*s, ps_s, ps_ps);
        if (!ok)
            break;
        uint32_t pad = 0;
        const size_t words = data_words(take, s->bits, &pad);
        // Taken only now, because a context or version sent just above fills a slot of its own and
        // may flush the batch.
        uint8_t *p = next_slot(*s);
        Header h = header_at(*s, 0, ps_s, ps_ps);
        h.type = kDataType;
        h.size_words = static_cast<uint32_t>(words);
        h.pad_bits = pad;
        h.oui = kOui;
        h.class_code = kDataClass;
        build_header(p, h);
        // Fresh meters for each packet, with clipping always tracked, so the context's over-range
        // bit works even when the caller has turned the clip count off.
        ConvertMeters packet;
        packet.track_clipping = true;
        pack_samples(iq + 2 * done, take, s->bits, p + 4 * kCommonWords, packet);
        s->meters.peak = packet.peak > s->meters.peak ? packet.peak : s->meters.peak;
        s->meters.component_count += packet.component_count;
        if (s->meters.track_clipping)
            s->meters.clip_count += packet.clip_count;
        s->clipped_since_context |= packet.clip_count != 0;
        ++s->counts.data_packets;
        s->counts.samples += take;
        s->since_context += elapsed;
        s->since_version += elapsed;
        done += take;
        ok = queue(*s, 4 * words);
    }
    // Sends the part-filled batch, so nothing stays queued between calls.
    if (ok)
        ok = flush(*s);
    // The end of this block, from which the next call without a time goes on.
    advance_time(t_s, t_ps, n, fs, &s->next_seconds, &s->next_picoseconds);
    s->has_next_time = true;
    return ok ? KS_OK : KS_ERR_SEND;
}

void ks_difi_sender_counts(const ks_difi_sender_t *s, ks_difi_sender_counts_t *out) { *out = s->counts; }
double ks_difi_sender_peak(const ks_difi_sender_t *s) { return s->meters.peak; }
double ks_difi_sender_clip_fraction(const ks_difi_sender_t *s) { return s->meters.clip_fraction(); }
// Affects the clip count alone; peak, component count and the over-range bit go on as before.
void ks_difi_sender_track_clipping(ks_difi_sender_t *s, int on) { s->meters.track_clipping = on != 0; }

// Closing also closes the socket, through its destructor; null is accepted.
void ks_difi_sender_close(ks_difi_sender_t *s)
{
    delete s;
}

}  // extern "C"
