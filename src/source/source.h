/* A stream's messages from a NATS server, through the assembler, in
 * batches: the receiving side's transport.
 *
 * The connection is made as a sink makes its own (the endpoint grammar,
 * credentials, server lists and reconnect settings of src/sink/stream.h).
 * A live source subscribes to "iq.<stream>.>", known to the server before
 * open returns, so a sender started afterwards loses nothing. A stored
 * source pulls from an existing JetStream consumer of the stream's store,
 * in requests sized by bytes, and keeps the consumer's accounting: the
 * stream sequence of each message, redeliveries skipped, the sequence up
 * to which every message is delivered, and the acknowledgement of it,
 * which its caller asks for once the batch is written.
 *
 * Threads: fetch() runs without the interpreter lock and takes messages
 * the client's own threads queued; one thread uses a source at a time. */
#ifndef KS_SOURCE_SOURCE_H
#define KS_SOURCE_SOURCE_H

#include <nats/nats.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "assembler.h"
#include "stream.h"

namespace ks::source {

/* Where a batch stops, beside the messages waiting running out. Counts of
 * 0 mean no limit. */
struct BatchLimits {
    int64_t wait_ms = 100;      /* for the first message */
    uint64_t max_bytes = 0;     /* payload bytes */
    uint64_t max_messages = 0;
    uint64_t max_frames = 0;
    uint64_t max_samples = 0;
    bool stop_at_eos = false;   /* after the message holding an end-of-stream frame */
};

enum class FetchStatus { Fed, Empty, Closed, Skipped };

/* What came out of a store, beside the assembler's counts. */
struct StoreCounts {
    uint64_t messages = 0;
    std::optional<uint64_t> first_stream_seq, last_stream_seq;
    uint64_t redelivered = 0;     /* delivered again and skipped */
    uint64_t aged_frames = 0;     /* frames missing where the store skipped messages */
    uint64_t unstored_frames = 0; /* frames missing where the store ran on */
};

/* Where the store skipped stream sequences: messages first to upto - 1
 * never came. The caller fetches those the store still holds and feeds
 * them (feed_stored), then says how many are gone just before upto
 * (resolve_skip); the message at upto follows in the next fetch. */
struct Skip {
    uint64_t first;
    uint64_t upto;
};

class Source {
public:
    /* Connects and subscribes; null with `why` set on failure. */
    static std::unique_ptr<Source> open(const char *endpoint, std::string &why);
    /* Connects and binds to the existing pull consumer `consumer` of the
     * JetStream stream `store`; `expected` is the stream sequence of the
     * next message, when known (0: not known). Requests ask for at most
     * `request_bytes` (at least one message of the server's largest). */
    static std::unique_ptr<Source> open_stored(const char *endpoint, const char *store, const char *consumer,
                                               uint64_t expected, uint64_t request_bytes, std::string &why);
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    /* Feeds the messages waiting (after waiting up to wait_ms for the
     * first) into `out` until a limit. Fed when at least one message was
     * taken, Empty when none came in time, Closed once the connection is
     * closed for good; Skipped when a stored source meets a skip (see
     * skip()) before it took any. A stored source pulls once a fetch. */
    FetchStatus fetch(const BatchLimits &limits, Batch &out);

    Assembler &assembler() { return assembler_; }

    /* A stored source's message that its caller fetched by sequence (a
     * skip): fed and accounted as a pulled one, with nothing to acknowledge. */
    void feed_stored(uint64_t stream_seq, const char *subject, const uint8_t *data, size_t size, uint64_t missing,
                     Batch &out);
    const std::optional<Skip> &skip() const { return skip_; }
    void resolve_skip(uint64_t missing);
    /* Every message up to it is delivered (none waits in a fragmented frame). */
    std::optional<uint64_t> settled_seq() const { return settled_seq_; }
    const StoreCounts &store_counts() const { return counts_; }
    /* Pulled messages not fed yet: the next fetch feeds them before it pulls. */
    size_t held() const { return held_.size(); }
    /* Acknowledges (under "ack all") the latest settled pulled message at
     * or below stream sequence `upto` (a caller that commits a batch while
     * the next is pulled); with `confirmed`, asks again and waits for the
     * server's word. Returns false when a confirmed acknowledgement got no
     * answer. */
    bool acknowledge(uint64_t upto, bool confirmed);
    const std::string &stream_name() const { return name_; }
    /* Messages the client dropped because this receiver fell behind its
     * pending limits. */
    int64_t dropped() const;

private:
    struct MsgDeleter {
        void operator()(natsMsg *m) const { natsMsg_Destroy(m); }
    };
    using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

    Source(ks_stream_t *stream, std::string name);
    FetchStatus fetch_live(const BatchLimits &limits, Batch &out);
    FetchStatus fetch_stored(const BatchLimits &limits, Batch &out);
    /* One stored message through the assembler and the accounting;
     * `msg` is what acknowledges it (null for one fetched by sequence). */
    void account(uint64_t stream_seq, const char *subject, const uint8_t *data, size_t size, uint64_t missing,
                 MsgPtr msg, Batch &out);

    ks_stream_t *stream_;  /* owned: the connection */
    natsSubscription *sub_ = nullptr;
    jsCtx *js_ = nullptr;
    std::string name_;
    Assembler assembler_;
    /* Stored sources only. */
    bool stored_ = false;
    uint64_t request_bytes_ = 0;
    uint64_t largest_message_ = 0;
    uint64_t pulled_messages_ = 0, pulled_bytes_ = 0;
    struct Held {
        MsgPtr msg;
        uint64_t seq;
        bool skip_before;         /* the store skipped sequences just before it */
        uint64_t expected_before; /* ... from this one on */
        uint64_t missing;         /* messages gone just before it, once the skip is resolved */
    };
    std::deque<Held> held_;           /* pulled, not fed yet */
    std::optional<uint64_t> expected_; /* stream sequence of the next message */
    std::optional<uint64_t> last_stream_seq_;
    std::optional<Skip> skip_;
    std::optional<uint64_t> settled_seq_;
    /* Settled pulled messages not acknowledged yet, the last of each fetch. */
    std::deque<std::pair<uint64_t, MsgPtr>> to_ack_;
    bool to_ack_this_fetch_ = false; /* the back of to_ack_ came in the fetch running */
    MsgPtr acked_;
    StoreCounts counts_;
};

}  // namespace ks::source

#endif
