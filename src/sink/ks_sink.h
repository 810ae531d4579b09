/* iqcast native core: the stream sink.
 *
 * A sink is opened on a NATS endpoint (see stream.h for the endpoint and
 * wire formats) with one wire sample type, and then converts every block of
 * complex binary32 samples it is given to that type, meters it and publishes
 * it as one frame. The record owns its stream context, a scratch buffer that
 * only grows (so equal blocks allocate once) and two level meters that cover
 * everything sent since open:
 *
 *   peak           the largest absolute component value converted to an
 *                  integer type (float types are not metered);
 *   clip fraction  components outside the integer range while clip
 *                  tracking was on, over all components converted to an
 *                  integer type (two per sample), tracked or not.
 *
 * Integer conversion, component by component, with N the type's width:
 * scale by 2^(N-1) (exact), clamp to [-2^(N-1), 2^(N-1)-1], round to
 * nearest with halves away from zero. Full scale is +-1.0 and the positive
 * side is one step short, so +1.0 becomes 2^(N-1)-1 and counts as clipped
 * while -1.0 does not. Infinities saturate and count as clipped; an infinite
 * component makes the peak infinite. A NaN component is written as 0, never
 * counts as clipped and leaves the peak unchanged. In "cf64" output every
 * component, NaN and infinities and negative zero included, is the IEEE-754
 * widening of the binary32 value.
 *
 * The scratch buffer holds the outgoing messages, headers included, so a
 * block is converted straight into the bytes handed to the NATS client.
 * The conversion loops are vectorised for the CPU found at run time (AVX2
 * where present, the target's baseline otherwise) and give the same bytes
 * and meters either way.
 *
 * Every operation accepts a null sink: send gives KS_ERR_INIT, send_eos and
 * drain give KS_OK, close and track_clipping do nothing, the meters read
 * 0.0. A sink is used by one thread at a time; different sinks are
 * independent. Nothing here logs or prints. */
#ifndef KS_SINK_H
#define KS_SINK_H

#include <stdint.h>

#include "ks_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_wfm_stream_sink ks_wfm_stream_sink_t;

/* Wire sample types the sink can send: the first five of the shared list
 * ("cf32", "cf64", "ci32", "ci16", "ci8"). Indices 5..9 name real-valued
 * types, which the sink refuses. */
enum {
    KS_WFM_STYPE_CF32 = 0,
    KS_WFM_STYPE_CF64 = 1,
    KS_WFM_STYPE_CI32 = 2,
    KS_WFM_STYPE_CI16 = 3,
    KS_WFM_STYPE_CI8 = 4
};

/* Opens a sink on `endpoint` ("nats://HOST[/STREAM]") sending
 * `sample_type`. Returns a new record, owned by the caller until
 * ks_wfm_stream_sink_close(), or null on any failure;
 * ks_wfm_stream_sink_last_open_error() then says why. A sample_type above 4
 * is refused before anything is allocated or any connection attempted; see
 * ks_stream_open() for the endpoint's failures. */
ks_wfm_stream_sink_t *ks_wfm_stream_sink_open(const char *endpoint, uint32_t sample_type);

/* Why the most recent ks_wfm_stream_sink_open() on the calling thread
 * returned null, in the manner of nats_GetLastError(): there is no record
 * to ask. The same reason, status and client status as
 * ks_stream_last_open_error() gives (see stream.h), or for a refused
 * sample_type KS_ERR_INVALID and a text naming it. After a successful open
 * the text is "", the status KS_OK and the client status 0.
 *
 * The string is owned by the calling thread and stays valid until its next
 * ks_wfm_stream_sink_open(); each thread sees only its own opens. */
const char *ks_wfm_stream_sink_last_open_error(int *status, int *nats_status);

/* Converts `n` samples at `iq` (2n binary32 values, I then Q) to the wire
 * type, updates the meters and publishes the block as one frame carrying fs
 * and fc (Hz) unchanged.
 *
 * Returns KS_OK; KS_ERR_INIT for a null sink, a null iq with n > 0, or a
 * scratch buffer that cannot grow (then nothing changed and nothing was
 * published). The block is checked before any sample is converted, and a
 * refusal then leaves the meters and the scratch buffer as they were:
 * KS_ERR_INVALID for n == 0, for an fs or fc that is not finite, or for a
 * frame too large for one message that cannot be fragmented (this one
 * takes its sequence number); KS_ERR_TOO_LARGE for a payload above
 * 4294967295 bytes. Otherwise the publish status: KS_ERR_CLOSED after a
 * drain, KS_ERR_SEND; a block refused there has still been metered. */
int ks_wfm_stream_sink_send(ks_wfm_stream_sink_t *sink, const float *iq, uint64_t n, double fs, double fc);

/* ks_wfm_stream_sink_send() of a frame whose header carries `timestamp_ns`
 * (UTC nanoseconds since the UNIX epoch: the time of its first sample, as
 * a capture or a receiver knows it) instead of the time it is sent. Any
 * int64 value is carried as it is; nothing else of the frame differs.
 * Same returns. */
int ks_wfm_stream_sink_send_at(ks_wfm_stream_sink_t *sink, const float *iq, uint64_t n, double fs, double fc,
                               int64_t timestamp_ns);

/* Publishes the end-of-stream frame; the status of ks_stream_send_eos(). */
int ks_wfm_stream_sink_send_eos(ks_wfm_stream_sink_t *sink);

/* Flushes and closes the connection; the status of ks_stream_drain()
 * (budget timeout_ms, or 5000 ms when <= 0). A drained sink can only be
 * closed: its sends give KS_ERR_CLOSED and a further drain KS_ERR_SEND. */
int ks_wfm_stream_sink_drain(ks_wfm_stream_sink_t *sink, int32_t timeout_ms);

/* Closes the stream without draining (see ks_stream_close()) and frees the
 * scratch buffer and the record. */
void ks_wfm_stream_sink_close(ks_wfm_stream_sink_t *sink);

/* Switches the clip counter on (non-zero) or off; counts made so far stay.
 * It starts off. */
void ks_wfm_stream_sink_track_clipping(ks_wfm_stream_sink_t *sink, int on);

/* The peak absolute component value sent so far (integer types only). */
double ks_wfm_stream_sink_peak(const ks_wfm_stream_sink_t *sink);

/* Clipped components over all components converted to an integer type;
 * 0.0 before any. */
double ks_wfm_stream_sink_clip_fraction(const ks_wfm_stream_sink_t *sink);

#ifdef __cplusplus
}
#endif
#endif
