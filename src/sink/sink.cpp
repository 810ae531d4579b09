/* The sink record: conversion to the wire sample type with the level meters
 * fused into the same pass, and the hand-over to the stream layer. */
#include "ks_sink.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "open_failure.h"
#include "sample_convert.h"
#include "sample_types.h"
#include "stream.h"

namespace {

/* The sink sends the complex signed types, which are 0 to 4 of the shared
 * table and the types the conversion kernels take. */
constexpr bool sendable(uint32_t sample_type)
{
    return sample_type < static_cast<uint32_t>(ks::kSampleTypeCount) &&
           ks::is_stream_type(static_cast<int>(sample_type));
}
static_assert(sendable(KS_WFM_STYPE_CF32) && sendable(KS_WFM_STYPE_CI8) && !sendable(KS_WFM_STYPE_CI8 + 1),
              "the sink's types are 0 to 4");

uint16_t format_code(uint32_t sample_type)
{
    return ks::kSampleTypes[sample_type].format_code();
}

struct StreamCloser {
    void operator()(ks_stream_t *s) const { ks_stream_close(s); }
};
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

struct ks_wfm_stream_sink {
    std::unique_ptr<ks_stream_t, StreamCloser> stream;
    uint32_t sample_type = 0;
    std::unique_ptr<uint8_t, FreeDeleter> scratch;
    uint64_t scratch_capacity = 0;
    ConvertMeters meters;
};

namespace {

constexpr size_t kScratchAlignment = 64;

/* Grows the scratch buffer to exactly `bytes`; the old buffer is kept until
 * the new one exists, so a failure leaves the record as it was. Nothing is
 * copied: the buffer holds no state between sends. */
bool ensure_scratch(ks_wfm_stream_sink_t *sink, uint64_t bytes)
{
    if (sink->scratch_capacity >= bytes)
        return true;
    if (bytes > SIZE_MAX - kScratchAlignment)
        return false;
    /* On a cache line: a whole frame's payload then starts on one too (64
     * bytes in), so that the conversion's wide stores do not straddle
     * lines, which half of them may at malloc's 16 bytes. */
    const size_t rounded = (static_cast<size_t>(bytes) + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
    void *grown = std::aligned_alloc(kScratchAlignment, rounded);
    if (grown == nullptr)
        return false;
    sink->scratch.reset(static_cast<uint8_t *>(grown));
    sink->scratch_capacity = bytes;
    return true;
}

ks_wfm_stream_sink_t *open_sink(const char *endpoint, uint32_t sample_type)
{
    if (sample_type >= static_cast<uint32_t>(ks::kSampleTypeCount))
        ks::refuse_open("sample type " + std::to_string(sample_type) + " is not one of the wire types 0 to 4");
    if (!sendable(sample_type))
        ks::refuse_open(std::string("sample type ") + ks::kSampleTypes[sample_type].name + " is " +
                        (ks::kSampleTypes[sample_type].is_unsigned() ? "unsigned" : "real-valued") +
                        ": a sink sends cf32, cf64, ci32, ci16 or ci8");
    auto sink = std::make_unique<ks_wfm_stream_sink_t>();
    sink->sample_type = sample_type;
    sink->stream.reset(ks_stream_open(endpoint, format_code(sample_type)));
    if (!sink->stream) {
        int status = KS_OK;
        int nats_status = 0;
        const char *reason = ks_stream_last_open_error(&status, &nats_status);
        throw ks::OpenFailure{status, nats_status, reason};
    }
    return sink.release();
}

/* Publishes the frame laid out in `buffer`, stamped with *timestamp_ns
 * when it is given, else now. */
int publish(ks_wfm_stream_sink_t *sink, const ks_stream_plan_t &plan, uint8_t *buffer, const int64_t *timestamp_ns)
{
    if (timestamp_ns != nullptr)
        return ks_stream_publish_planned_at(sink->stream.get(), &plan, buffer, *timestamp_ns);
    return ks_stream_publish_planned(sink->stream.get(), &plan, buffer);
}

/* One data frame: time-stamped with *timestamp_ns when it is given, else
 * when its header is built. A whole frame's samples are converted in one
 * go, a fragmented one's share by share. */
int send_block(ks_wfm_stream_sink_t *sink, const float *iq, uint64_t n, double fs, double fc,
               const int64_t *timestamp_ns)
{
    if (sink == nullptr || (n > 0 && iq == nullptr))
        return KS_ERR_INIT;
    /* Everything the sizes and header values decide is decided before a
     * sample is converted: a block that could never be sent costs neither
     * a pass over it nor scratch growth, and leaves the meters alone. */
    ks_stream_plan_t plan;
    const int planned = ks_stream_plan_block(sink->stream.get(), n, fs, fc, format_code(sink->sample_type), &plan);
    if (planned != KS_OK)
        return planned;
    /* The scratch buffer holds the outgoing messages themselves, their
     * headers' room included, so the samples are converted (or, for
     * "cf32", copied) once, into the bytes the client is handed. */
    if (!ensure_scratch(sink, plan.buffer_bytes))
        return KS_ERR_INIT;
    uint8_t *buffer = sink->scratch.get();
    if (plan.messages == 1) {
        convert_samples(sink->sample_type, iq, n, buffer + plan.header_bytes, sink->meters);
        return publish(sink, plan, buffer, timestamp_ns);
    }
    const float *in = iq;
    for (uint32_t i = 0; i < plan.messages; ++i) {
        const uint64_t count = ks_stream_plan_payload_length(&plan, i) / plan.element_bytes;
        convert_samples(sink->sample_type, in, count, buffer + ks_stream_plan_payload_offset(&plan, i), sink->meters);
        in += 2 * count;
    }
    return publish(sink, plan, buffer, timestamp_ns);
}

/* Why this thread's last ks_wfm_stream_sink_open() failed: the sink's own
 * refusal, or the stream layer's reason passed on. */
thread_local ks::OpenFailure last_open_failure;

}  // namespace

extern "C" {

ks_wfm_stream_sink_t *ks_wfm_stream_sink_open(const char *endpoint, uint32_t sample_type)
{
    return ks::open_keeping_reason(last_open_failure, [&] { return open_sink(endpoint, sample_type); });
}

const char *ks_wfm_stream_sink_last_open_error(int *status, int *nats_status)
{
    return ks::report_open_failure(last_open_failure, status, nats_status);
}

int ks_wfm_stream_sink_send(ks_wfm_stream_sink_t *sink, const float *iq, uint64_t n, double fs, double fc)
{
    return send_block(sink, iq, n, fs, fc, nullptr);
}

int ks_wfm_stream_sink_send_at(ks_wfm_stream_sink_t *sink, const float *iq, uint64_t n, double fs, double fc,
                               int64_t timestamp_ns)
{
    return send_block(sink, iq, n, fs, fc, &timestamp_ns);
}

int ks_wfm_stream_sink_send_eos(ks_wfm_stream_sink_t *sink)
{
    if (sink == nullptr)
        return KS_OK;
    return ks_stream_send_eos(sink->stream.get());
}

int ks_wfm_stream_sink_drain(ks_wfm_stream_sink_t *sink, int32_t timeout_ms)
{
    if (sink == nullptr)
        return KS_OK;
    return ks_stream_drain(sink->stream.get(), timeout_ms);
}

void ks_wfm_stream_sink_close(ks_wfm_stream_sink_t *sink)
{
    delete sink;
}

void ks_wfm_stream_sink_track_clipping(ks_wfm_stream_sink_t *sink, int on)
{
    if (sink != nullptr)
        sink->meters.track_clipping = on != 0;
}

double ks_wfm_stream_sink_peak(const ks_wfm_stream_sink_t *sink)
{
    return sink != nullptr ? static_cast<double>(sink->meters.peak) : 0.0;
}

double ks_wfm_stream_sink_clip_fraction(const ks_wfm_stream_sink_t *sink)
{
    return sink != nullptr ? sink->meters.clip_fraction() : 0.0;
}

}  // extern "C"
