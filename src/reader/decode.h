/* The codec's kernels: strided wire samples to complex64 at unit scale, one
 * kernel per sample type and byte order. They come in sets, one per
 * instruction-set level: the baseline set runs anywhere, the AVX2 set where
 * the CPU has it, and every set gives the baseline's bits for every input
 * (NaN payloads, infinities and overflows included). The set in use is the
 * widest the CPU allows unless a test or benchmark has chosen another.
 *
 * This header declares data and plain functions only, so that the AVX2
 * translation unit may include it (see cpu_dispatch.h). */
#ifndef KS_READER_DECODE_H
#define KS_READER_DECODE_H

#include <cstdint>

#include "sample_types.h"

namespace ks {

/* Decodes n samples from `src` (n times the type's stride) into `out` (8
 * bytes per sample: real then imaginary binary32). Neither pointer needs
 * any alignment. The two do not overlap, or, for a type of 8 bytes a
 * sample, are the same pointer: every kernel reads a sample's bytes before
 * it writes the sample out, and moves only forward. */
using DecodeKernel = void (*)(const uint8_t *src, uint64_t n, uint8_t *out);

struct DecodeKernels {
    const char *name;
    /* By byte order (0 little-endian, 1 big-endian), then sample type. */
    DecodeKernel kernel[2][kSampleTypeCount];
};

/* The portable set, built for the target's baseline. */
const DecodeKernels &baseline_decode_kernels();

/* The AVX2 set, or null when this build has none or the CPU cannot run it. */
const DecodeKernels *avx2_decode_kernels();

/* The set the reader decodes with. */
const DecodeKernels &active_decode_kernels();

/* Makes "baseline", "avx2" or "auto" (the widest) the set in use for the
 * whole process; for tests and benchmarks, never while a read runs on
 * another thread. False, changing nothing, for an unknown name or a set
 * this machine cannot run. */
bool select_decode_kernels(const char *name);

}  // namespace ks

#endif
