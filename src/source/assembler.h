/* The receiving side of the stream frames: messages in, frames and events
 * out, in batches. Pure: no I/O, no Python, no threads of its own.
 *
 * A batch holds the frames completed since it was cleared, their payloads
 * one after the other in one buffer (so that a recorder appends a run of
 * them with one write), and the other events (gaps, restarts, dropped
 * fragmented frames, malformed messages, end-of-stream frames) each with
 * the number of frames before it, which places it among them.
 *
 * The rules, which kestrin.receiver.frames states in Python as well (a
 * test runs both on the same messages):
 *  - a subject is checked against "iq.<stream>.<suffix>" when a stream is
 *    set; a message of another stream below it is foreign and ignored;
 *  - a message that is not a valid frame or fragment is malformed and
 *    skipped;
 *  - fragments are put back together by byte offset, and a frame is handed
 *    out only when every byte of it arrived exactly once; a message of
 *    another frame arriving while a fragmented frame is incomplete drops
 *    that frame (a publisher's messages arrive in order);
 *  - seq after the last one + 1 is a gap, seq at or below it a restart.
 *
 * Used by one thread at a time. */
#ifndef KS_SOURCE_ASSEMBLER_H
#define KS_SOURCE_ASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks::source {

/* One complete data frame of a batch. `format` is the index of its wire
 * type in the sample-type table (0 cf32 ... 4 ci8). */
struct FrameRecord {
    uint64_t seq;
    int64_t timestamp_ns;
    double fs;
    double fc;
    uint64_t offset;  /* of its payload in the batch's buffer */
    uint64_t bytes;
    uint32_t fragments;  /* messages it came in; 1 for a whole frame */
    uint16_t format;
    uint16_t subject;  /* index in the batch's subjects; kNoSubject when fed without one */
};
static_assert(sizeof(FrameRecord) == 56, "the record layout the Python layer reads");

inline constexpr uint16_t kNoSubject = 0xFFFF;

/* Seqs compared as the Python layer compares its integers: wide enough for
 * every seq, its successor, and the -1 a replay from a stream's start
 * checks its first frame against. */
__extension__ typedef __int128 WideSeq;

enum class EventKind { Gap, Restart, Dropped, Malformed, EndOfStream };

/* Why a message was malformed. BadHeader: the message is no frame or
 * fragment a sink sends (the Python layer words the reason from the bytes,
 * kept in `data` for every kind); SuffixMismatch: `text` is the subject's
 * suffix. */
enum class MalformedKind { BadHeader, SuffixMismatch, Disagrees, Duplicate, AlreadyDone };

enum class DropReason { LaterFrame, Inconsistent, NotCovered, StreamEnded };

struct Event {
    EventKind kind = EventKind::Gap;
    uint64_t position = 0;  /* frames of the batch before it */
    uint64_t a = 0;     /* Gap: expected; Restart: previous; Dropped, EOS: seq; Malformed: size */
    uint64_t b = 0;     /* Gap: received; Restart: seq; Dropped: received bytes; EOS: timestamp */
    uint64_t c = 0;     /* Dropped: total bytes */
    int reason = 0;     /* DropReason or MalformedKind */
    bool has_subject = false;
    std::string subject;  /* Malformed */
    std::string text;     /* Malformed SuffixMismatch: the subject's suffix */
    std::vector<uint8_t> data;  /* Malformed: the message */
};

/* A sum of gaps: two gaps of a wild seq each can pass 2^64 frames. */
__extension__ typedef unsigned __int128 WideCount;

struct Stats {
    uint64_t messages = 0, frames = 0, samples = 0, fragmented_frames = 0, eos = 0, gaps = 0, restarts = 0,
             dropped_frames = 0, malformed = 0, foreign = 0;
    WideCount missing_frames = 0;
    std::optional<uint64_t> first_seq, last_seq;
    bool ended = false;
};

struct Batch {
    std::vector<uint8_t> payload;
    std::vector<FrameRecord> frames;
    std::vector<std::string> subjects;
    std::vector<Event> events;
    uint64_t samples = 0;
    bool eos = false;  /* an end-of-stream frame is among the events */

    void clear();
    bool empty() const { return frames.empty() && events.empty(); }
};

/* What a fed message was, for a caller that accounts per message (a
 * stored consumer acknowledging what is delivered). */
struct Fed {
    size_t events_before;  /* the batch's events before this message's */
    bool frame_pending;    /* a fragmented frame waits for more after it */
};

class Assembler {
public:
    /* With `stream` set, subjects are checked against iq.<stream>.<suffix>;
     * without, only the subject's last element is checked. */
    explicit Assembler(std::optional<std::string> stream);

    /* Feeds one message (subject may be null: not checked) into `out`. */
    Fed feed(const char *subject, const uint8_t *data, size_t size, Batch &out);
    /* Drops a frame still waiting for fragments: the stream has ended. */
    void finish(Batch &out);
    /* Checks the first frame against `seq`, the last one a receive before
     * this one had (a stored consumer going on where another stopped). */
    void resume_after(uint64_t seq) { resume_seq_ = seq; }
    /* As resume_after(-1): any frame before the first received is missing
     * (a replay from the start of a stream, whose first frame is seq 0). */
    void resume_before_start() { resume_seq_ = -1; }

    const Stats &stats() const { return stats_; }
    std::optional<uint64_t> pending_seq() const;

private:
    struct Header {
        uint16_t kind, format_type;
        uint32_t payload_bytes;
        uint64_t seq;
        int64_t timestamp_ns;
        double fs, fc;
        bool fragment;
        uint32_t frag_index, frag_count;
        uint64_t total_bytes, byte_offset;
    };
    struct Pending {
        Header first;
        std::string subject;
        bool has_subject;
        std::map<uint64_t, std::vector<uint8_t>> pieces;
        std::set<uint32_t> indexes;
        uint64_t received = 0;
    };
    enum class Suffix { None, Foreign, Given };

    static bool decode(const uint8_t *data, size_t size, Header &h);
    Suffix suffix_of(const char *subject, std::string &suffix) const;
    void note_seq(uint64_t seq, Batch &out);
    void malformed(MalformedKind kind, const char *subject, const uint8_t *data, size_t size, Batch &out,
                   std::string text = {});
    void drop(const Pending &p, DropReason reason, Batch &out);
    void drop_pending(DropReason reason, Batch &out);
    void emit(const Header &h, const char *subject, uint32_t fragments, Batch &out);
    void feed_whole(const Header &h, const char *subject, const uint8_t *data, Batch &out);
    void feed_fragment(const Header &h, const char *subject, const uint8_t *data, size_t size, Batch &out);

    std::optional<std::string> prefix_;
    Stats stats_;
    std::optional<Pending> pending_;
    std::optional<WideSeq> resume_seq_;
};

}  // namespace ks::source

#endif
