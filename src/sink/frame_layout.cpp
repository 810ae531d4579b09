/* Packing of frame and fragment headers, the split of a frame into
 * fragments, and the formats the wire carries. */
#include "frame_layout.h"

#include <cstring>
#include <string_view>

#include "byte_order.h"
#include "sample_types.h"

namespace ks::frame {

namespace {

/* The sample-type table is where formats, sizes and subjects are looked up;
 * subscribers rely on these values, so a change to the table that would
 * change the wire fails here. */
constexpr bool on_the_wire(int type, uint16_t code, uint32_t bytes_per_sample, std::string_view suffix)
{
    const ks::SampleType &t = ks::kSampleTypes[type];
    // The last test is the round trip: looking the code up must lead back to the same table index,
    // so two entries cannot share a code unnoticed.
    return t.is_complex && t.format_code() == code && t.stride() == bytes_per_sample && t.subject_suffix == suffix &&
           ks::stream_type_by_code(code) == type;
}
static_assert(on_the_wire(0, KS_STREAM_FORMAT_CF, 8, "CF32") && on_the_wire(1, KS_STREAM_FORMAT_CD, 16, "CF64") &&
                  on_the_wire(2, KS_STREAM_FORMAT_CL, 8, "CI32") && on_the_wire(3, KS_STREAM_FORMAT_CI, 4, "CI16") &&
                  on_the_wire(4, KS_STREAM_FORMAT_CB, 2, "CI8"),
              "the wire's formats, sample sizes and subject suffixes");
// Stored low byte first, 0x4653 puts 0x53 ("S") and then 0x46 ("F") on the wire, hence the
// letters' order.
static_assert(ks::stream_type_by_code(0x4653) < 0, "scalar types (here \"SF\") never go on the wire");

/* Every number on the wire is little-endian, whatever the host. */
template <typename T>
void put(uint8_t *p, T v)
{
    ks::store<T>(p, v, false);
}

}  // namespace

// The fields adjoin without gaps, so all 64 bytes of `out` are overwritten and a reused buffer
// keeps nothing of its earlier content there.
void encode_header(const ks_stream_header_t &h, uint8_t *out)
{
    std::memcpy(out + off::kMagic, kMagic, sizeof kMagic);
    std::memcpy(out + off::kByteOrder, kByteOrderMarker, sizeof kByteOrderMarker);
    put<uint16_t>(out + off::kFormat, h.format);
    put<uint16_t>(out + off::kKind, h.kind);
    put<uint16_t>(out + off::kVersion, h.version);
    put<uint16_t>(out + off::kFlags, h.flags);
    put<uint32_t>(out + off::kPayloadBytes, h.payload_bytes);
    put<uint64_t>(out + off::kSeq, h.seq);
    put<uint64_t>(out + off::kTimestamp, static_cast<uint64_t>(h.timestamp_ns));
    put<double>(out + off::kFs, h.fs);
    put<double>(out + off::kFc, h.fc);
    put<uint64_t>(out + off::kNumSamples, h.num_samples);
}

void encode_fragment_header(const ks_stream_header_t &frame, uint32_t element, uint32_t index, uint32_t count,
                            uint64_t byte_offset, uint64_t length, uint8_t *out)
{
    // Working on a copy leaves the caller's header as it was; sequence number, time stamp, fs and
    // fc pass unchanged into every fragment.
    ks_stream_header_t fragment = frame;
    fragment.flags = static_cast<uint16_t>(frame.flags | KS_STREAM_FLAG_FRAGMENT);
    // `length` has to fit 32 bits and be a multiple of a non-zero `element`, or the two sizes here
    // would disagree.
    fragment.payload_bytes = static_cast<uint32_t>(length);
    fragment.num_samples = length / element;
    encode_header(fragment, out);
    put<uint32_t>(out + off::kFragIndex, index);
    put<uint32_t>(out + off::kFragCount, count);
    // Taken from `frame`, since the copy's payload_bytes now holds this fragment's share only.
    put<uint64_t>(out + off::kTotalBytes, frame.payload_bytes);
    put<uint64_t>(out + off::kByteOffset, byte_offset);
}

bool fragment_sizes(uint64_t limit, uint32_t element, uint64_t payload_bytes, uint64_t &chunk, uint32_t &count)
{
    // Tested before the subtraction below, which is unsigned and would wrap for a smaller limit.
    if (element == 0 || limit <= KS_STREAM_FRAGMENT_HEADER_BYTES)
        return false;
    // Rounds down to whole samples: limit 108 and element 8 leave 20 bytes, so chunk is 16. A
    // 40-byte payload then takes (40 + 15) / 16 = 3 fragments, of 16, 16 and 8 bytes.
    chunk = (limit - KS_STREAM_FRAGMENT_HEADER_BYTES) / element * element;
    if (chunk == 0)
        return false;
    const uint64_t fragments = (payload_bytes + chunk - 1) / chunk;
    if (fragments > UINT32_MAX)
        return false;
    count = static_cast<uint32_t>(fragments);
    return true;
}

const char *suffix_for(const ks_stream_header_t &h)
{
    // The kind decides first, so an end-of-stream frame's format is never looked up.
    return h.kind == KS_STREAM_KIND_EOS ? kEosSuffix : ks_stream_type_name(h.format);
}

}  // namespace ks::frame

extern "C" {

uint32_t ks_stream_element_size(uint16_t kind, uint16_t format)
{
    if (kind == KS_STREAM_KIND_EOS)
        return 0;
    const int type = ks::stream_type_by_code(format);
    // The lookup gives a negative index for an unknown code, which must not reach the table; 0
    // then makes fragment_sizes() refuse.
    return type < 0 ? 0 : ks::kSampleTypes[type].stride();
}

const char *ks_stream_type_name(uint16_t format)
{
    const int type = ks::stream_type_by_code(format);
    return type < 0 ? "UNKNOWN" : ks::kSampleTypes[type].subject_suffix;
}

}  // extern "C"
