/* The subscriptions of a receiving source: a live one, and a pull
 * consumer of a stream's store. */
#include "source.h"

#include <algorithm>

#include "stream_connection.h"

namespace ks::source {

namespace {

/* Generous pending limits: a burst must wait in the client, not be dropped
 * as a slow consumer's. */
constexpr int kPendingMessages = 1 << 20;
constexpr int kPendingBytes = 1 << 30;
constexpr int64_t kSubscribeFlushMs = 2000;

/* Messages one pull asks for at most: the bytes decide first. */
constexpr int kRequestMessages = 1 << 16;
/* A confirmed acknowledgement waits this long for the server's word. */
constexpr int64_t kConfirmMs = 5000;
/* A pull always waits a little: the client takes no pull without a wait. */
constexpr int64_t kShortestWaitMs = 1;
/* Room for a stored message's subject and headers beside its data. */
constexpr int64_t kMessageOverhead = 4096;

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
    held_.clear();
    to_ack_.clear();
    acked_.reset();
    /* A bound consumer is the store's, not this source's: only a live
     * subscription's interest is removed. */
    if (sub_ != nullptr && !stored_)
        (void)natsSubscription_Unsubscribe(sub_);
    /* The client's reading thread looks a message's subscription up and
     * then uses it without holding a reference of its own: freed while a
     * message for it is on its way in (a sender still sending), it would
     * lock freed memory. Closing the connection first joins that thread,
     * so the subscription is freed once nothing can reach it. */
    if (natsConnection *nc = ks_stream_connection(stream_))
        natsConnection_Close(nc);
    if (sub_ != nullptr)
        natsSubscription_Destroy(sub_);
    jsCtx_Destroy(js_);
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

std::unique_ptr<Source> Source::open_stored(const char *endpoint, const char *store, const char *consumer,
                                            uint64_t expected, uint64_t request_bytes, std::string &why)
{
    ks_stream_t *stream = ks_stream_open(endpoint, KS_STREAM_FORMAT_CF);
    if (stream == nullptr) {
        why = ks_stream_last_open_error(nullptr, nullptr);
        return nullptr;
    }
    std::unique_ptr<Source> source(new Source(stream, ks_stream_name(stream)));
    source->stored_ = true;
    natsConnection *nc = ks_stream_connection(stream);
    const int64_t largest = natsConnection_GetMaxPayload(nc);
    source->largest_message_ = static_cast<uint64_t>(std::max<int64_t>(largest, 0)) + kMessageOverhead;
    source->request_bytes_ = std::max<uint64_t>(request_bytes, source->largest_message_);
    if (expected != 0) {
        source->expected_ = expected;
        source->last_stream_seq_ = expected - 1;
    }
    const std::string subject = "iq." + source->name_ + ".>";
    natsStatus s = natsConnection_JetStream(&source->js_, nc, nullptr);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s == NATS_OK) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = store;
        so.Consumer = consumer;
        so.ManualAck = true;
        s = js_PullSubscribe(&source->sub_, source->js_, subject.c_str(), consumer, nullptr, &so, &jerr);
    }
    if (s != NATS_OK) {
        why = std::string("cannot bind to the consumer ") + consumer + " of " + store + ": " + natsStatus_GetText(s);
        return nullptr;
    }
    return source;
}

FetchStatus Source::fetch(const BatchLimits &limits, Batch &out)
{
    return stored_ ? fetch_stored(limits, out) : fetch_live(limits, out);
}

FetchStatus Source::fetch_stored(const BatchLimits &limits, Batch &out)
{
    to_ack_this_fetch_ = false;
    if (skip_)
        return FetchStatus::Skipped;
    if (held_.empty()) {
        /* Asked for by count, the byte budget over the size of the messages
         * pulled so far: the client ends a request limited by bytes one
         * message before the server does, and drops what the server still
         * sends for it. The client's fetch takes what waits at once, and
         * waits only when nothing does. */
        /* Until a message has come, each may be as large as the server allows. */
        const uint64_t size = pulled_messages_ != 0 ? pulled_bytes_ / pulled_messages_ + 1 : largest_message_;
        const int batch = static_cast<int>(
            std::clamp<uint64_t>(request_bytes_ / std::max<uint64_t>(size, 1), 1, kRequestMessages));
        natsMsgList list{};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s =
            natsSubscription_Fetch(&list, sub_, batch, std::max<int64_t>(limits.wait_ms, kShortestWaitMs), &jerr);
        pulled_messages_ += static_cast<uint64_t>(std::max(list.Count, 0));
        for (int i = 0; i < list.Count; ++i) {
            MsgPtr msg(list.Msgs[i]);
            list.Msgs[i] = nullptr;
            pulled_bytes_ += static_cast<uint64_t>(natsMsg_GetDataLength(msg.get()));
            jsMsgMetaData *meta = nullptr;
            /* Not a stored message (a status the client let through). */
            if (natsMsg_GetMetaData(&meta, msg.get()) != NATS_OK)
                continue;
            const uint64_t seq = meta->Sequence.Stream;
            jsMsgMetaData_Destroy(meta);
            if (last_stream_seq_ && seq <= *last_stream_seq_) {
                /* Not acknowledged itself: under "ack all" that would also
                 * acknowledge what was delivered before it, written or not. */
                ++counts_.redelivered;
                continue;
            }
            Held h{std::move(msg), seq, expected_ && seq > *expected_, expected_.value_or(0), 0};
            held_.push_back(std::move(h));
            expected_ = seq + 1;
            last_stream_seq_ = seq;
        }
        natsMsgList_Destroy(&list);
        if (held_.empty()) {
            if (s != NATS_OK && s != NATS_TIMEOUT && natsConnection_IsClosed(ks_stream_connection(stream_)))
                return FetchStatus::Closed;
            return FetchStatus::Empty;
        }
    }
    uint64_t taken = 0;
    while (!held_.empty()) {
        Held &h = held_.front();
        if (h.skip_before) {
            skip_ = Skip{h.expected_before, h.seq};
            h.skip_before = false;
            return taken != 0 ? FetchStatus::Fed : FetchStatus::Skipped;
        }
        Held next = std::move(h);
        held_.pop_front();
        natsMsg *m = next.msg.get();
        const char *subject = natsMsg_GetSubject(m);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(m));
        const size_t size = static_cast<size_t>(natsMsg_GetDataLength(m));
        account(next.seq, subject, data, size, next.missing, std::move(next.msg), out);
        ++taken;
        if (batch_full(limits, out, taken))
            break;
    }
    return FetchStatus::Fed;
}

void Source::feed_stored(uint64_t stream_seq, const char *subject, const uint8_t *data, size_t size,
                         uint64_t missing, Batch &out)
{
    account(stream_seq, subject, data, size, missing, nullptr, out);
}

void Source::resolve_skip(uint64_t missing)
{
    if (skip_ && !held_.empty())
        held_.front().missing = missing;
    skip_.reset();
}

void Source::account(uint64_t stream_seq, const char *subject, const uint8_t *data, size_t size, uint64_t missing,
                     MsgPtr msg, Batch &out)
{
    ++counts_.messages;
    if (!counts_.first_stream_seq)
        counts_.first_stream_seq = stream_seq;
    counts_.last_stream_seq = stream_seq;
    const Fed fed = assembler_.feed(subject, data, size, out);
    for (size_t i = fed.events_before; i < out.events.size(); ++i) {
        const Event &ev = out.events[i];
        if (ev.kind == EventKind::Gap)
            (missing != 0 ? counts_.aged_frames : counts_.unstored_frames) += ev.b - ev.a;
    }
    if (fed.frame_pending)
        return;
    settled_seq_ = stream_seq;
    if (!msg)
        return;
    if (to_ack_this_fetch_ && !to_ack_.empty())
        to_ack_.back() = {stream_seq, std::move(msg)};
    else
        to_ack_.emplace_back(stream_seq, std::move(msg));
    to_ack_this_fetch_ = true;
}

bool Source::acknowledge(uint64_t upto, bool confirmed)
{
    MsgPtr latest;
    while (!to_ack_.empty() && to_ack_.front().first <= upto) {
        latest = std::move(to_ack_.front().second);
        to_ack_.pop_front();
    }
    if (latest) {
        acked_ = std::move(latest);
        /* A lost acknowledgement means a redelivery, which is skipped. */
        if (!confirmed)
            (void)natsMsg_Ack(acked_.get(), nullptr);
    }
    if (!confirmed || !acked_)
        return true;
    /* Asked as a request, which the server answers once it has it: the
     * client would refuse to acknowledge the same message twice. */
    const char *reply = natsMsg_GetReply(acked_.get());
    if (reply == nullptr)
        return false;
    natsMsg *answer = nullptr;
    const natsStatus s =
        natsConnection_RequestString(&answer, ks_stream_connection(stream_), reply, "+ACK", kConfirmMs);
    natsMsg_Destroy(answer);
    return s == NATS_OK;
}

FetchStatus Source::fetch_live(const BatchLimits &limits, Batch &out)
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
