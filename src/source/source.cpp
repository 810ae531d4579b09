/* The core subscription of a receiving source. */
#include "source.h"

#include "stream_connection.h"

namespace ks::source {

namespace {

/* Generous pending limits: a burst must wait in the client, not be dropped
 * as a slow consumer's. */
constexpr int kPendingMessages = 1 << 20;
constexpr int kPendingBytes = 1 << 30;
constexpr int64_t kSubscribeFlushMs = 2000;

struct MsgDeleter {
    void operator()(natsMsg *m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

bool batch_full(const BatchLimits &l, const Batch &b, uint64_t messages)
{
    return (l.max_bytes != 0 && b.payload.size() >= l.max_bytes) ||
           (l.max_messages != 0 && messages >= l.max_messages) ||
           (l.max_frames != 0 && b.frames.size() >= l.max_frames) ||
           (l.max_samples != 0 && b.samples >= l.max_samples) || (l.stop_at_eos && b.eos);
}

}  // namespace

Source::Source(ks_stream_t *stream, std::string name)
    : stream_(stream), name_(name), assembler_(std::move(name))
{
}

Source::~Source()
{
    if (sub_ != nullptr) {
        (void)natsSubscription_Unsubscribe(sub_);
        natsSubscription_Destroy(sub_);
    }
    ks_stream_close(stream_);
}

std::unique_ptr<Source> Source::open(const char *endpoint, std::string &why)
{
    /* Any wire format: it only bounds the subjects a sink would publish. */
    ks_stream_t *stream = ks_stream_open(endpoint, KS_STREAM_FORMAT_CF);
    if (stream == nullptr) {
        why = ks_stream_last_open_error(nullptr, nullptr);
        return nullptr;
    }
    std::unique_ptr<Source> source(new Source(stream, ks_stream_name(stream)));
    natsConnection *nc = ks_stream_connection(stream);
    const std::string subject = "iq." + source->name_ + ".>";
    natsStatus s = natsConnection_SubscribeSync(&source->sub_, nc, subject.c_str());
    if (s == NATS_OK)
        s = natsSubscription_SetPendingLimits(source->sub_, kPendingMessages, kPendingBytes);
    if (s == NATS_OK)
        s = natsConnection_FlushTimeout(nc, kSubscribeFlushMs);
    if (s != NATS_OK) {
        why = std::string("cannot subscribe to ") + subject + ": " + natsStatus_GetText(s);
        return nullptr;
    }
    return source;
}

int64_t Source::dropped() const
{
    int64_t n = 0;
    if (sub_ != nullptr)
        (void)natsSubscription_GetDropped(sub_, &n);
    return n;
}

FetchStatus Source::fetch(const BatchLimits &limits, Batch &out)
{
    uint64_t taken = 0;
    int64_t wait = limits.wait_ms > 0 ? limits.wait_ms : 0;
    for (;;) {
        natsMsg *raw = nullptr;
        const natsStatus s = natsSubscription_NextMsg(&raw, sub_, wait);
        MsgPtr msg(raw);
        if (s == NATS_SLOW_CONSUMER)  /* said once after the client dropped some: the gaps show them */
            continue;
        if (s != NATS_OK || !msg) {
            if (taken != 0)
                return FetchStatus::Fed;
            if (s == NATS_TIMEOUT)
                return FetchStatus::Empty;
            return natsConnection_IsClosed(ks_stream_connection(stream_)) ? FetchStatus::Closed : FetchStatus::Empty;
        }
        wait = 0;
        ++taken;
        assembler_.feed(natsMsg_GetSubject(msg.get()), reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg.get())),
                        static_cast<size_t>(natsMsg_GetDataLength(msg.get())), out);
        if (batch_full(limits, out, taken))
            return FetchStatus::Fed;
    }
}

}  // namespace ks::source
