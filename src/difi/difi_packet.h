/* The DIFI packet layout: one table of constants and the fixed word
 * positions, read by every receiver (the live one and the packet-capture
 * reader) and written by the sender, so that both directions agree.
 *
 * A packet is a run of 32-bit big-endian words. The first seven are common
 * (header, stream id, OUI, class codes, integer and fractional time); data
 * packets carry link-efficiently packed samples after them, context and
 * version packets a fixed set of fields. */
#ifndef KS_DIFI_PACKET_H
#define KS_DIFI_PACKET_H

#include <cstddef>
#include <cstdint>

namespace ks::difi {

constexpr uint32_t kOui = 0x6A621E;

enum PacketType : uint32_t { kDataType = 0x1, kContextType = 0x4, kVersionType = 0x5 };

/* Integer-seconds time stamp kinds (TSI); 0 (none) is not allowed. */
enum Tsi : uint32_t { kTsiUtc = 1, kTsiGps = 2, kTsiOther = 3 };
/* The one fractional kind allowed: real time in picoseconds. */
constexpr uint32_t kTsfPicoseconds = 2;

constexpr size_t kCommonWords = 7;
constexpr size_t kContextWords = 27;
constexpr size_t kVersionWords = 11;
constexpr uint64_t kPicosPerSecond = 1000000000000ull;
/* The largest packet the 16-bit size field can declare. */
constexpr size_t kMaxPacketWords = 0xFFFF;

/* Class codes: (information class, packet class) per packet type. */
constexpr uint32_t kDataClass = 0x00000000;
constexpr uint32_t kContextClass = 0x00000001;
constexpr uint32_t kVersionClass = 0x00010004;

/* Context field words and their fixed contents. */
constexpr uint32_t kContextCif0 = 0x7BB98000;
constexpr uint32_t kChangedBit = 0x80000000;
constexpr uint32_t kReferencePoint = 0x00000064;
namespace ctx {
constexpr size_t cif0 = 7, reference_point = 8, bandwidth = 9, if_reference = 11, rf_reference = 13,
                 if_offset = 15, reference_level = 17, gain = 18, sample_rate = 19, timestamp_adjustment = 21,
                 timestamp_calibration = 23, state_event = 24, payload_format = 25, payload_format_vector = 26;
}  // namespace ctx

/* State and event indicators: enable bit, then indicator 12 bits below. */
constexpr uint32_t kCalibratedTimeEnable = 1u << 31, kValidDataEnable = 1u << 30, kOverRangeEnable = 1u << 25,
                   kSampleLossEnable = 1u << 24;
constexpr uint32_t kCalibratedTime = 1u << 19, kValidData = 1u << 18, kOverRange = 1u << 13, kSampleLoss = 1u << 12;

/* Data packet payload format word: link-efficient, complex Cartesian,
 * signed fixed point; the two size fields hold N - 1. */
constexpr uint32_t kPayloadFormatFixed = 0xA0000000;
constexpr uint32_t kPayloadFormatMask = 0xFFFFF000;

/* Version packet fields. */
constexpr uint32_t kVersionCif0 = 0x00000002;
constexpr uint32_t kVersionCif1 = 0x0000000C;
constexpr uint32_t kVita49Version = 0x00000004;
/* Year since 2000, day of year and revision of the profile this sender
 * declares. */
constexpr uint32_t kVersionYear = 23, kVersionDay = 1, kVersionRevision = 1;

constexpr int kMinBits = 4;
constexpr int kMaxBits = 16;

/* Hz, dB and similar fixed-point fields. */
constexpr double kHzScale = 1048576.0;  /* 20 fraction bits */
constexpr double kDbScale = 128.0;      /* 7 fraction bits */

/* Why a datagram is not a packet this system takes, counted by receivers
 * under these names. */
enum class Fault : int {
    none = 0,
    short_datagram,   /* fewer bytes than the common words */
    truncated,        /* the size field declares more than the datagram holds */
    trailing_bytes,   /* the datagram holds more than the size field declares */
    packet_type,      /* not data, context or version, or no class id */
    oui,              /* not the profile's OUI */
    class_code,       /* class codes that do not fit the packet type */
    timestamp,        /* a time stamp kind not allowed, or picoseconds past a second */
    layout,           /* a context or version packet not of its fixed layout */
    payload,          /* a data payload whose bits and pad do not make whole samples */
};
constexpr int kFaultCount = 10;

/* The receivers' names of the faults, indexed by Fault. */
extern const char *const kFaultNames[kFaultCount];

/* The common words of a packet, in host values. */
struct Header {
    uint32_t type = 0;
    uint32_t tsi = 0;
    uint32_t tsf = 0;
    uint32_t count = 0;       /* 0..15 */
    uint32_t size_words = 0;
    uint32_t stream_id = 0;
    uint32_t pad_bits = 0;
    uint32_t oui = 0;
    uint32_t class_code = 0;  /* information class (high 16) and packet class (low 16) */
    uint32_t seconds = 0;
    uint64_t picoseconds = 0;
    bool tsm = false;
};

/* What a context packet says, in physical units. */
struct Context {
    bool changed = false;
    double bandwidth_hz = 0.0;
    double if_reference_hz = 0.0;
    double rf_reference_hz = 0.0;
    double if_offset_hz = 0.0;
    double reference_level_dbm = 0.0;
    double gain1_db = 0.0;
    double gain2_db = 0.0;
    double sample_rate = 0.0;
    int64_t timestamp_adjustment_ps = 0;
    uint32_t timestamp_calibration = 0;
    uint32_t state_event = 0;
    int bits = 0;  /* N, 4..16 */

    bool over_range() const { return (state_event & kOverRangeEnable) && (state_event & kOverRange); }
    bool sample_loss() const { return (state_event & kSampleLossEnable) && (state_event & kSampleLoss); }
    /* Whether `o` describes the same signal: what a receiver starts a new
     * segment for when it differs. */
    bool same_signal(const Context &o) const
    {
        return bandwidth_hz == o.bandwidth_hz && if_reference_hz == o.if_reference_hz &&
               rf_reference_hz == o.rf_reference_hz && if_offset_hz == o.if_offset_hz &&
               reference_level_dbm == o.reference_level_dbm && gain1_db == o.gain1_db && gain2_db == o.gain2_db &&
               sample_rate == o.sample_rate && bits == o.bits;
    }
};

inline uint32_t load_word(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_word(uint8_t *p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

/* Reads and checks the common words of the datagram of `length` bytes at
 * p: its size against the datagram, the type, OUI, class codes and time
 * stamp kinds. Fault::none with `h` filled, or the first fault found. */
Fault parse_header(const uint8_t *p, size_t length, Header &h);

/* Reads and checks a context packet whose header parse_header accepted. */
Fault parse_context(const uint8_t *p, const Header &h, Context &c);

/* Checks a version packet whose header parse_header accepted. */
Fault check_version(const uint8_t *p, const Header &h);

/* The samples a data packet whose header parse_header accepted carries at
 * `bits` per component, or -1 when its payload and pad bits do not make
 * whole samples. */
int64_t data_samples(const Header &h, int bits);

/* Words of a data packet carrying `samples` samples of `bits` per
 * component, and the pad bits that fill its last word. */
size_t data_words(uint64_t samples, int bits, uint32_t *pad_bits);

/* The most samples of `bits` per component a data packet of at most
 * `max_bytes` bytes carries (0 when not even one fits). */
uint64_t samples_per_packet(size_t max_bytes, int bits);

/* Writes the common words at p. */
void build_header(uint8_t *p, const Header &h);

/* Writes a whole context packet (kContextWords words) at p: the header's
 * type, size, class and TSM are set here from `h`'s stream id, count, time
 * and TSI. */
void build_context(uint8_t *p, Header h, const Context &c);

/* Writes a whole version packet (kVersionWords words) at p. */
void build_version(uint8_t *p, Header h, bool changed);

/* The time stamp of the sample `samples` after (seconds, picoseconds) at
 * `rate` samples/s, to the nearest picosecond. */
void advance_time(uint32_t seconds, uint64_t picoseconds, uint64_t samples, double rate, uint32_t *out_seconds,
                  uint64_t *out_picoseconds);

/* UNIX time of a time stamp, in whole seconds, for the kinds that have one
 * (UTC; GPS less the leap seconds since its epoch). */
int64_t unix_seconds(uint32_t tsi, uint32_t seconds);

}  // namespace ks::difi

#endif
