/* DIFI native core: sending and receiving DIFI streams over UDP.
 *
 * A sender (ks_difi_sender_*) turns blocks of complex64 samples into data
 * packets of N-bit link-efficient samples (4 to 16 bits) sized to an MTU,
 * with context packets at the start, on every change and ten times a
 * second of stream time, and version packets twice a second, and sends
 * them in batches. A receiver (ks_difi_receiver_*) takes datagrams in
 * batches, checks each packet (size against the datagram, OUI, class codes,
 * packet count per type, time stamps, the context's indicators), follows
 * one stream, and hands its samples out as blocks: a block is a run of
 * samples with one context and no gap inside, and says what came between it
 * and the block before (lost packets, a context change, a time jump).
 *
 * Handles are used by one thread at a time; every function but close
 * requires a live handle. Open functions return null and leave their reason
 * for ks_difi_last_open_error(). */
#ifndef KS_DIFI_H
#define KS_DIFI_H

#include <stddef.h>
#include <stdint.h>

#include "ks_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_difi_sender ks_difi_sender_t;
typedef struct ks_difi_receiver ks_difi_receiver_t;

/* Why the last open on the calling thread failed, "" after a success; owned
 * by the thread until its next open. *status (when not null) receives
 * KS_ERR_INVALID for a refused argument, KS_ERR_INIT for a socket refused by
 * the system. */
const char *ks_difi_last_open_error(int *status);

/* ---- sending ------------------------------------------------------------ */

/* Endpoints are "difi://HOST:PORT": HOST a name, an IPv4 address or an
 * IPv6 address in brackets ("difi://[::1]:50000"). */

/* Opens a sender to an endpoint. bits 4..16; mtu 576..65535 is the largest IP
 * datagram a packet may make (IP and UDP headers included); stream_id is
 * carried by every packet. */
ks_difi_sender_t *ks_difi_sender_open(const char *endpoint, int bits, uint32_t mtu, uint32_t stream_id);

/* What a sender's context packets say beside the rate and frequency. */
typedef struct ks_difi_signal_s {
    double bandwidth_hz;         /* 0: the sample rate */
    double gain_db;
    double reference_level_dbm;
} ks_difi_signal_t;

/* Sends n samples at fs and fc. With has_time, the first sample's time is
 * (seconds, picoseconds), UNIX UTC; without, it follows the last block's
 * end at the same rate, or the clock for the first block and after a rate
 * change. `signal` may be null (bandwidth = fs, gain and level 0). Returns
 * KS_OK, KS_ERR_INVALID (fs not positive and finite, fc not finite, a time
 * before 1970 or past 2106) or KS_ERR_SEND (the system refused a send; the
 * packets counted as sent are those it took). */
int ks_difi_sender_send(ks_difi_sender_t *s, const float *iq, uint64_t n, double fs, double fc, int has_time,
                        int64_t seconds, uint64_t picoseconds, const ks_difi_signal_t *signal);

typedef struct ks_difi_sender_counts_s {
    uint64_t data_packets;
    uint64_t context_packets;
    uint64_t version_packets;
    uint64_t samples;
    uint64_t bytes;               /* UDP payload bytes sent */
    uint64_t samples_per_packet;  /* at the sender's width and MTU */
} ks_difi_sender_counts_t;

void ks_difi_sender_counts(const ks_difi_sender_t *s, ks_difi_sender_counts_t *out);

/* The meters, as the stream sink's: largest |component| so far, and the
 * fraction of components clipped while tracking is on. */
double ks_difi_sender_peak(const ks_difi_sender_t *s);
double ks_difi_sender_clip_fraction(const ks_difi_sender_t *s);
void ks_difi_sender_track_clipping(ks_difi_sender_t *s, int on);

void ks_difi_sender_close(ks_difi_sender_t *s);

/* ---- receiving ---------------------------------------------------------- */

/* Opens a receiver bound to an endpoint (port 0: any free port, see
 * ks_difi_receiver_port). With has_stream_id it follows that stream only;
 * without, the first stream a valid packet comes from. buffer_bytes asks
 * for that socket receive buffer (0: 32 MiB); the system may grant less
 * (ks_difi_receiver_counts says what it granted). */
ks_difi_receiver_t *ks_difi_receiver_open(const char *endpoint, int has_stream_id, uint32_t stream_id,
                                          uint64_t buffer_bytes);

uint16_t ks_difi_receiver_port(const ks_difi_receiver_t *r);

/* One block's metadata. */
typedef struct ks_difi_block_s {
    uint64_t samples;
    uint32_t stream_id;
    uint32_t tsi;              /* 1 UTC, 2 GPS, 3 other */
    uint32_t seconds;          /* the first sample's time stamp */
    uint64_t picoseconds;
    int64_t unix_seconds;      /* the same second as UNIX UTC (GPS converted) */
    int bits;
    double sample_rate;
    double rf_reference_hz;    /* the centre frequency */
    double if_reference_hz;
    double if_offset_hz;
    double bandwidth_hz;
    double gain1_db;
    double gain2_db;
    double reference_level_dbm;
    uint32_t state_event;
    /* What came between the block before and this one. */
    int context_changed;       /* a context that says something else */
    int over_range;            /* a context with the over-range indicator */
    int sample_loss;           /* a context with the sample-loss indicator */
    uint64_t lost_packets;
    uint64_t lost_samples;     /* by the time stamps; 0 when the rate is unknown */
    int time_jump;             /* the time stamps jump while no packet is missing */
} ks_difi_block_t;

/* Asked while a receive waits, about every 100 ms; nonzero ends the wait. */
typedef int (*ks_difi_wait_check_t)(void *context);

/* Receives the next block: up to max_samples samples into out, which holds
 * out_capacity samples (2 floats each; at least
 * KS_DIFI_MAX_PACKET_SAMPLES, as one packet is never split). Waits up to
 * timeout_ms (negative: forever) for the first packet of the block, then
 * returns what has arrived once no datagram is waiting. KS_OK with *block
 * filled; KS_ERR_TIMEOUT with nothing; KS_ERR_INTERRUPTED when `check` ended
 * the wait; KS_ERR_RECV when the socket failed. */
int ks_difi_receiver_receive(ks_difi_receiver_t *r, float *out, uint64_t out_capacity, uint64_t max_samples,
                             int timeout_ms, ks_difi_block_t *block, ks_difi_wait_check_t check, void *context);

/* The most samples one data packet can carry (4-bit, 65535 words). */
#define KS_DIFI_MAX_PACKET_SAMPLES 262112u

enum { KS_DIFI_FAULT_COUNT = 10 };

typedef struct ks_difi_counts_s {
    uint64_t datagrams;
    uint64_t data_packets;       /* of the stream followed, taken */
    uint64_t context_packets;
    uint64_t version_packets;
    uint64_t samples;
    uint64_t lost_packets;
    uint64_t lost_samples;
    uint64_t late_packets;       /* arrived after a later one; dropped */
    uint64_t time_jumps;
    uint64_t lost_context_packets;
    uint64_t over_range_contexts;
    uint64_t sample_loss_contexts;
    uint64_t before_context;     /* data packets dropped before the first context */
    uint64_t other_streams;      /* packets of streams not followed */
    uint64_t malformed;          /* all faults */
    uint64_t faults[KS_DIFI_FAULT_COUNT];  /* by ks_difi_fault_name(); [0] unused */
    uint64_t socket_buffer_bytes;
} ks_difi_counts_t;

void ks_difi_receiver_counts(const ks_difi_receiver_t *r, ks_difi_counts_t *out);

/* Stream ids of packets not followed (up to 16 distinct), into ids; returns
 * how many. */
size_t ks_difi_receiver_other_streams(const ks_difi_receiver_t *r, uint32_t *ids, size_t capacity);

/* The words for fault index 1..KS_DIFI_FAULT_COUNT-1 ("truncated", "wrong
 * OUI", ...). */
const char *ks_difi_fault_name(int index);

void ks_difi_receiver_close(ks_difi_receiver_t *r);

#ifdef __cplusplus
}
#endif
#endif
