/* The sink's one-pass conversion with fused metering, kept apart from the
 * record so that benchmarks and native tests can time and check it alone.
 * The rules are those described in ks_sink.h. */
#ifndef KS_SINK_CONVERT_H
#define KS_SINK_CONVERT_H

#include <cstddef>
#include <cstdint>

struct ConvertMeters {
    float peak = 0.0f;             /* largest |component| so far */
    uint64_t clip_count = 0;       /* grows only while track_clipping */
    uint64_t component_count = 0;  /* integer types only */
    bool track_clipping = false;
};

/* Converts n samples of sample type 0..4 at iq into `out`, which holds n
 * times the type's bytes per sample (8, 16, 8, 4, 2), little-endian, and
 * updates `meters` (integer types only). "cf32" samples are copied as they
 * are. */
void convert_samples(uint32_t sample_type, const float *iq, uint64_t n, uint8_t *out, ConvertMeters &meters);

#endif
