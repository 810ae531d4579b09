/* A stream's messages from a NATS server, through the assembler, in
 * batches: the receiving side's transport.
 *
 * The connection is made as a sink makes its own (the endpoint grammar,
 * credentials, server lists and reconnect settings of src/sink/stream.h);
 * the subscription is "iq.<stream>.>", known to the server before open
 * returns, so a sender started afterwards loses nothing.
 *
 * Threads: fetch() runs without the interpreter lock and takes messages
 * the client's own threads queued; one thread uses a source at a time. */
#ifndef KS_SOURCE_SOURCE_H
#define KS_SOURCE_SOURCE_H

#include <nats/nats.h>

#include <cstdint>
#include <memory>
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

enum class FetchStatus { Fed, Empty, Closed };

class Source {
public:
    /* Connects and subscribes; null with `why` set on failure. */
    static std::unique_ptr<Source> open(const char *endpoint, std::string &why);
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    /* Feeds the messages waiting (after waiting up to wait_ms for the
     * first) into `out` until a limit. Fed when at least one message was
     * taken, Empty when none came in time, Closed once the connection is
     * closed for good. */
    FetchStatus fetch(const BatchLimits &limits, Batch &out);

    Assembler &assembler() { return assembler_; }
    const std::string &stream_name() const { return name_; }
    /* Messages the client dropped because this receiver fell behind its
     * pending limits. */
    int64_t dropped() const;

private:
    Source(ks_stream_t *stream, std::string name);

    ks_stream_t *stream_;  /* owned: the connection */
    natsSubscription *sub_ = nullptr;
    std::string name_;
    Assembler assembler_;
};

}  // namespace ks::source

#endif
