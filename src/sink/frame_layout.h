/* Where each field of a frame header and of a fragment header lives, and
 * how a header is packed: the one description of the stream's messages,
 * which the sink writes and the receiving side reads. The header fields and
 * their meaning are documented in stream.h. */
#ifndef KS_SINK_FRAME_LAYOUT_H
#define KS_SINK_FRAME_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "stream.h"

namespace ks::frame {

namespace off {
constexpr size_t kMagic = 0;
constexpr size_t kByteOrder = 8;
constexpr size_t kFormat = 12;
constexpr size_t kKind = 14;
constexpr size_t kVersion = 16;
constexpr size_t kFlags = 18;
constexpr size_t kPayloadBytes = 20;
constexpr size_t kSeq = 24;
constexpr size_t kTimestamp = 32;
constexpr size_t kFs = 40;
constexpr size_t kFc = 48;
constexpr size_t kNumSamples = 56;
constexpr size_t kFragIndex = 64;
constexpr size_t kFragCount = 68;
constexpr size_t kTotalBytes = 72;
constexpr size_t kByteOffset = 80;
}  // namespace off

static_assert(off::kNumSamples + 8 == KS_STREAM_HEADER_BYTES, "frame header is 64 bytes");
static_assert(off::kByteOffset + 8 == KS_STREAM_FRAGMENT_HEADER_BYTES, "fragment header is 88 bytes");

constexpr char kMagic[8] = {'K', 'S', 'S', 'T', 'R', 'E', 'A', 'M'};
/* BLUE's name for IEEE-754 little-endian data. */
constexpr char kByteOrderMarker[4] = {'E', 'E', 'E', 'I'};

/* The subject suffix of an end-of-stream frame. */
constexpr char kEosSuffix[] = "EOS";

/* Writes the 64-byte frame header `h` to `out`. */
void encode_header(const ks_stream_header_t &h, uint8_t *out);

/* The 88-byte header of fragment `index` of `count`, carrying `length` of
 * the frame's payload bytes from `byte_offset` on; `element` is the bytes
 * per sample. */
void encode_fragment_header(const ks_stream_header_t &frame, uint32_t element, uint32_t index, uint32_t count,
                            uint64_t byte_offset, uint64_t length, uint8_t *out);

/* Splits `payload_bytes` into fragments of whole `element`-byte samples
 * that fit messages of `limit` bytes. False when they cannot: no room for
 * a fragment header and a sample, or more fragments than the header counts. */
bool fragment_sizes(uint64_t limit, uint32_t element, uint64_t payload_bytes, uint64_t &chunk, uint32_t &count);

/* The subject suffix a frame with this header is published under. */
const char *suffix_for(const ks_stream_header_t &h);

}  // namespace ks::frame

#endif
