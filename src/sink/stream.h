/* Stream layer of the iqcast sink: one NATS connection used for publishing,
 * and the frames that carry sample blocks over it.
 *
 * Endpoints have the form "nats://HOST[/STREAM]". HOST (up to 504
 * characters) names the server as the NATS client's URL "nats://HOST"
 * would, so it may carry a port and credentials ("nats://user:pass@host:4222",
 * the credentials running to the last "@" and percent-decoded). HOST may
 * also be a comma-separated server list, "user:pass@h1:4222,h2:4222": the
 * credentials apply to every server, each entry is HOST[:PORT], and the
 * client tries them in the order given, connecting and reconnecting to
 * whichever answers. STREAM is
 * taken verbatim and may contain "/" or "."; it is "default" when absent or
 * empty. Messages are published on "iq.STREAM.SUFFIX", SUFFIX being the
 * format's subject name ("CF32", "CF64", "CI32", "CI16", "CI8") or "EOS".
 * Subjects are never shortened: a stream name too long for a 639-character
 * subject is refused when the stream is opened.
 *
 * Wire format. Every message starts with a 64-byte frame header; a frame
 * larger than the server's maximum message size travels as fragments, each
 * with an 88-byte fragment header. All numbers in headers and payload are
 * little-endian whatever the host; floating-point fields are binary64.
 *
 *   frame header                         fragment header: bytes 0..63 as in
 *   off  size  field                     the frame header except
 *     0     8  magic "KSSTREAM"            18  flags          frame's | 1
 *     8     4  byte_order "EEEI"           20  payload_bytes  this fragment's
 *    12     2  format (two ASCII letters)  56  num_samples    this fragment's
 *    14     2  kind (0 data, 2 EOS)      followed by
 *    16     2  version (2)                 64  u32 frag_index   from 0
 *    18     2  flags (bit 0: fragment)     68  u32 frag_count
 *    20     4  payload_bytes               72  u64 total_bytes  whole frame
 *    24     8  seq                         80  u64 byte_offset  of this part
 *    32     8  timestamp_ns (UTC, i64)   samples follow at offset 88.
 *    40     8  fs (Hz)
 *    48     8  fc (Hz)
 *    56     8  num_samples
 *   samples follow at offset 64, I then Q per sample.
 *
 * Fragments split the payload on whole samples; reassembling them by
 * byte_offset gives the frame's payload bit for bit.
 *
 * Threads: a context is used by one thread at a time. The NATS client runs
 * its own threads (writing, reconnecting, draining) and locks its connection
 * itself. No function here logs or prints anything. */
#ifndef KS_STREAM_H
#define KS_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "ks_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_stream ks_stream_t;

/* Sample format codes: the two ASCII letters of the header's `format`
 * field, read as one little-endian 16-bit number (first letter low). */
enum {
    KS_STREAM_FORMAT_CF = 0x4643, /* "CF" binary32 I/Q, 8 bytes per sample */
    KS_STREAM_FORMAT_CD = 0x4443, /* "CD" binary64 I/Q, 16 bytes */
    KS_STREAM_FORMAT_CL = 0x4C43, /* "CL" int32 I/Q, 8 bytes */
    KS_STREAM_FORMAT_CI = 0x4943, /* "CI" int16 I/Q, 4 bytes */
    KS_STREAM_FORMAT_CB = 0x4243  /* "CB" int8 I/Q, 2 bytes */
};

enum { KS_STREAM_KIND_DATA = 0, KS_STREAM_KIND_EOS = 2 };

enum {
    KS_STREAM_VERSION = 2,
    KS_STREAM_FLAG_FRAGMENT = 1,
    KS_STREAM_HEADER_BYTES = 64,
    KS_STREAM_FRAGMENT_HEADER_BYTES = 88,
    /* Longest subject published, in characters. */
    KS_STREAM_MAX_SUBJECT = 639
};

/* Largest message assumed when the server reports no limit. */
#define KS_STREAM_DEFAULT_MAX_PAYLOAD 1048576

/* The variable fields of a frame header, in host representation. The magic
 * and byte-order marker are constant and supplied when it is encoded. */
typedef struct ks_stream_header {
    uint16_t format; /* KS_STREAM_FORMAT_*, 0 in an end-of-stream frame */
    uint16_t kind;   /* KS_STREAM_KIND_* */
    uint16_t version;
    uint16_t flags;
    uint32_t payload_bytes;
    uint64_t seq;
    int64_t timestamp_ns;
    double fs;
    double fc;
    uint64_t num_samples;
} ks_stream_header_t;

/* Parses the endpoint, connects (reconnecting by itself after a loss:
 * unlimited attempts 100 ms apart, up to 8 MiB of publishes buffered
 * meanwhile) and reads the server's maximum message size. `format` is the
 * format of the data frames to be sent; it decides the longest subject.
 *
 * Credentials are percent-decoded ("%" and two hex digits stand for that
 * byte; a "%" without them is refused, unquoted) and given to the client apart from the
 * server URLs, so that a password can hold a "/" (%2F), which would
 * otherwise end the host part, and a user name a ":" (%3A). "USER:PASSWORD"
 * splits at the first ":"; without one the credentials are a token.
 *
 * Returns a new context, owned by the caller until ks_stream_close(), or
 * null on any failure; ks_stream_last_open_error() then says why. Refused
 * before any network activity: null endpoint, unknown format, prefix other
 * than exactly "nats://", host part over 504 characters, a server list with
 * an empty or malformed entry ("h1,,h2", "h1,h2:x"), a lone server whose
 * port is not 1 to 65535 (the client would take 99999 for 34463), a
 * subject that would exceed 639 characters, credentials holding %00, and a
 * stream name with a wildcard token ("*" or ">" between dots): the server
 * takes such a subject as a pattern, delivering the frames only to
 * wildcard subscriptions and never to one on the stream's own subjects,
 * and a receiver subscribing to that stream would take in every stream the
 * pattern matches. Then allocation failure, or no connection (unreachable,
 * refused, authentication, server requiring TLS). The endpoint, which may
 * hold credentials, is not kept beyond the call except inside the NATS
 * client's connection. */
ks_stream_t *ks_stream_open(const char *endpoint, uint16_t format);

/* Why the most recent ks_stream_open() on the calling thread returned null,
 * in the manner of nats_GetLastError(): there is no context to ask.
 *
 * Returns the reason as text. For a refusal before any network activity it
 * names the rule broken ("impossible server port '99999' (a port is 1 to
 * 65535)"); it quotes no part of the credentials, and nothing of the host
 * part when an "@" follows the first "/" (a password cut at a "/"). For a
 * failure the client reported it is the client's status text with the
 * detail of its last error ("Authentication Violation: Authorization
 * Violation", "No server available for connection").
 *
 * When status is not null it receives KS_ERR_INVALID for a refusal before
 * any network activity, KS_ERR_NOMEM for an allocation failure, KS_ERR_INIT
 * for a connection that could not be made, KS_OK after a successful open.
 * When nats_status is not null it receives the client's natsStatus (11 for
 * an authentication failure, 6 when no server answered), 0 when the client
 * was not involved. After a successful open the text is "".
 *
 * The string is owned by the calling thread and stays valid until its next
 * ks_stream_open(); each thread sees only its own opens. */
const char *ks_stream_last_open_error(int *status, int *nats_status);

/* Publishes `length` bytes on "iq.STREAM.suffix" without waiting for the
 * server: the client copies the bytes into its outbound buffer, so the
 * caller keeps ownership of `message`. Delivery is confirmed only by a
 * drain.
 *
 * Returns KS_OK; KS_ERR_CLOSED once the connection is draining or closed;
 * KS_ERR_SEND for every other failure (null stream or suffix, a subject over
 * 639 characters or with whitespace or an empty token, a message too long
 * for the client, buffer exhausted while reconnecting, payload refused). */
int ks_stream_publish(ks_stream_t *stream, const char *suffix, const void *message, size_t length);

/* Sends a data frame of `n` converted samples in `format` (interleaved I/Q,
 * little-endian), whole or fragmented. The frame takes the next sequence
 * number and is time-stamped when its header is built.
 *
 * Returns the refusals of ks_stream_plan_block() (which a frame meets
 * before any of its bytes is read), KS_ERR_INVALID for null samples;
 * otherwise the status of ks_stream_publish_frame(). */
int ks_stream_send_block(ks_stream_t *stream, const void *samples, uint64_t n, double fs, double fc,
                         uint16_t format);

/* A data frame laid out in one buffer, as its messages will go out:
 * message i starts at byte i * stride and holds its header (64 bytes for a
 * whole frame, 88 for a fragment) followed by its share of the payload.
 * Whoever fills the payload shares writes the samples straight into the
 * messages; ks_stream_publish_planned() then writes the headers in front
 * and publishes, with no copy and no allocation of its own. */
typedef struct ks_stream_plan {
    uint64_t n;               /* samples of the frame */
    uint16_t format;
    uint32_t element_bytes;   /* bytes per sample */
    double fs;
    double fc;
    uint64_t payload_bytes;   /* n * element_bytes */
    uint32_t messages;        /* 1 for a whole frame, else the fragment count */
    uint32_t header_bytes;    /* KS_STREAM_HEADER_BYTES or KS_STREAM_FRAGMENT_HEADER_BYTES */
    uint64_t chunk_bytes;     /* payload bytes of every message but the last */
    uint64_t stride;          /* header_bytes + chunk_bytes */
    uint64_t buffer_bytes;    /* bytes the laid-out frame occupies */
} ks_stream_plan_t;

/* Decides, from its sizes and header values alone, whether a data frame of
 * `n` samples in `format` can be sent, and lays it out in `plan`.
 *
 * Returns KS_OK; KS_ERR_INVALID for a null stream or plan, n == 0, an
 * unknown format, or an fs or fc that is not finite (a NaN or an infinity
 * has no JSON form, and receivers write these values into metadata);
 * KS_ERR_TOO_LARGE for a payload above 4294967295 bytes. None of these use
 * a sequence number. A frame that needs fragments but cannot have them
 * (M <= 88, or no whole sample fits a fragment) gives KS_ERR_INVALID and
 * does take its sequence number, so that subscribers see a gap where it
 * would have been, as for any frame lost after its header was built. */
int ks_stream_plan_block(ks_stream_t *stream, uint64_t n, double fs, double fc, uint16_t format,
                         ks_stream_plan_t *plan);

/* Where message i's share of the payload lies in a planned buffer, and how
 * many bytes it has. */
uint64_t ks_stream_plan_payload_offset(const ks_stream_plan_t *plan, uint32_t i);
uint64_t ks_stream_plan_payload_length(const ks_stream_plan_t *plan, uint32_t i);

/* Publishes a frame planned by ks_stream_plan_block() whose payload shares
 * in `buffer` (plan->buffer_bytes long) have been filled. The frame takes
 * the next sequence number and its time stamp now; the headers are written
 * into the space reserved for them. Returns KS_ERR_INVALID for a null
 * argument, else the first failing publish status (no further message is
 * sent) or KS_OK. */
int ks_stream_publish_planned(ks_stream_t *stream, const ks_stream_plan_t *plan, uint8_t *buffer);

/* ks_stream_publish_planned() with the header's time stamp given rather
 * than taken now: `timestamp_ns` (UTC nanoseconds since the UNIX epoch) is
 * the time of the frame's first sample, as the samples' source knows it.
 * Every fragment carries it. Same returns. */
int ks_stream_publish_planned_at(ks_stream_t *stream, const ks_stream_plan_t *plan, uint8_t *buffer,
                                 int64_t timestamp_ns);

/* Sends the 64-byte end-of-stream frame (kind 2, format 0, no payload) on
 * "iq.STREAM.EOS"; it takes the next sequence number. Returns
 * KS_ERR_INVALID for a null stream (no number used) or a server limit below
 * 64 bytes (number used, nothing sent), else the publish status. */
int ks_stream_send_eos(ks_stream_t *stream);

/* Publishes one frame: whole when 64 + payload_bytes fits the server's
 * maximum message size M, else as fragments of at most M bytes, each but
 * the last carrying the same whole number of samples. One message buffer is
 * held at a time and freed before the call returns.
 *
 * Returns KS_OK; KS_ERR_INVALID when the frame would need fragments but
 * cannot have them (an end-of-stream frame, M <= 88, or no whole sample
 * fits a fragment); KS_ERR_NOMEM when a message buffer cannot be allocated
 * (fragments already sent stay sent); else the first failing publish status,
 * after which no further fragment is sent. */
int ks_stream_publish_frame(ks_stream_t *stream, const ks_stream_header_t *header, const void *payload,
                            uint64_t payload_bytes);

/* Starts the client's drain (everything buffered is flushed, then the
 * connection closes) and polls until the connection is closed. The budget
 * is timeout_ms, or 5000 ms when timeout_ms <= 0; it is counted in nominal
 * 20 ms steps, so a budget of B ms waits at most ceil(B / 20) steps. The
 * connection is looked at before every sleep, and the first step is spent
 * in sleeps doubling from 50 us, so a drain with nothing left to flush
 * returns after about a round trip to the server rather than a whole step.
 * A drain cannot be undone: afterwards publishes give KS_ERR_CLOSED.
 *
 * Returns KS_OK once closed; KS_ERR_INVALID for a null stream;
 * KS_ERR_SEND when the client refuses to start (already closed, for example
 * by an earlier drain, or reconnecting); KS_ERR_TIMEOUT when the budget runs
 * out first (the drain then goes on inside the client). */
int ks_stream_drain(ks_stream_t *stream, int32_t timeout_ms);

/* Destroys the connection (an undrained backlog gets the client's
 * best-effort flush of at most 500 ms, with no report) and frees the
 * context. Null is ignored. */
void ks_stream_close(ks_stream_t *stream);

/* Bytes per sample of a data frame: 8, 16, 8, 4 or 2 for CF, CD, CL, CI,
 * CB; 0 for an end-of-stream kind or any other format. */
uint32_t ks_stream_element_size(uint16_t kind, uint16_t format);

/* Subject suffix of a format: "CF32", "CF64", "CI32", "CI16", "CI8", or
 * "UNKNOWN" for any other code. The string is static. */
const char *ks_stream_type_name(uint16_t format);

#ifdef __cplusplus
}
#endif
#endif
