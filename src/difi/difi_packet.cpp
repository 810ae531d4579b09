/* Reading, checking and writing the packets' words. */
#include "difi_packet.h"

#include <cmath>

namespace ks::difi {

// Entries stand in the order of the Fault enumerators, whose values index them. A new fault needs
// its name at the matching position and kFaultCount raised with it; a missing initialiser would
// still compile and leave a null pointer at the end of the table.
const char *const kFaultNames[kFaultCount] = {
    "none",      "short datagram", "truncated", "trailing bytes", "packet type",
    "wrong OUI", "class code",     "time stamp", "layout",        "payload",
};

namespace {

uint64_t load_u64(const uint8_t *p)
{
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t(load_word(p)) << 32) | load_word(p + 4);
}

void store_u64(uint8_t *p, uint64_t v)
{
    store_word(p, static_cast<uint32_t>(v >> 32));
    store_word(p + 4, static_cast<uint32_t>(v));
}

const uint8_t *word(const uint8_t *p, size_t index) { return p + 4 * index; }
uint8_t *word(uint8_t *p, size_t index) { return p + 4 * index; }

// The cast through int64_t brings back the sign: raw 0xFFFFFFFFFFF00000 is -1048576, which gives
// -1.0 Hz. Raw values beyond 2^53, about 8.6 GHz, lose their lowest fraction bits in the double.
double signed_hz(const uint8_t *p) { return static_cast<double>(static_cast<int64_t>(load_u64(p))) / kHzScale; }
double unsigned_hz(const uint8_t *p) { return static_cast<double>(load_u64(p)) / kHzScale; }
// Only the low 16 bits count, so a caller shifts the word to get at its upper half. 0xFF80 is -128
// and gives -1.0 dB.
double half_db(uint32_t half) { return static_cast<double>(static_cast<int16_t>(half & 0xFFFF)) / kDbScale; }

/* A value to a fixed-point field, rounded, saturating at the field's ends
 * (NaN gives 0). */
int64_t to_fixed_signed(double v, double scale)
{
    const double s = std::nearbyint(v * scale);
    if (!(s == s))
        return 0;
    // The literal rounds to 2^63 as a double, so whatever passes this test fits int64_t.
    // Converting a double outside the range would be undefined.
    if (s >= 9223372036854775807.0)
        return INT64_MAX;
    if (s <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(s);
}

uint64_t to_fixed_unsigned(double v, double scale)
{
    const double s = std::nearbyint(v * scale);
    // Written as a negated comparison so that NaN takes this branch along with zero and negative
    // values.
    if (!(s > 0.0))
        return 0;
    if (s >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(s);
}

uint32_t to_half(double db)
{
    int64_t v = to_fixed_signed(db, kDbScale);
    // Clamped before narrowing, which would otherwise wrap: 300 dB scales to 38400 and becomes
    // 32767 (just under 256 dB), not a negative gain.
    v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
    // The step through uint16_t keeps the sign from spreading into the upper half. build_context
    // ORs a second gain in there, and parse_context refuses a reference level whose upper half is
    // not zero.
    return static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(v)));
}

uint32_t expected_class(uint32_t type)
{
    switch (type) {
    case kDataType: return kDataClass;
    case kContextType: return kContextClass;
    default: return kVersionClass;
    }
}

}  // namespace

Fault parse_header(const uint8_t *p, size_t length, Header &h)
{
    // Comes before the first read: every word taken below lies within these seven.
    if (length < 4 * kCommonWords)
        return Fault::short_datagram;
    const uint32_t w0 = load_word(p);
    h.type = w0 >> 28;
    h.tsm = (w0 >> 24) & 1;
    h.tsi = (w0 >> 22) & 3;
    h.tsf = (w0 >> 20) & 3;
    h.count = (w0 >> 16) & 0xF;
    h.size_words = w0 & 0xFFFF;
    if (uint64_t(h.size_words) * 4 > length)
        return Fault::truncated;
    // Past this test the size field equals the datagram's length exactly and is at least
    // kCommonWords. The other readers rely on that to stay in bounds, and data_samples to subtract
    // without wrapping.
    if (uint64_t(h.size_words) * 4 < length)
        return h.size_words < kCommonWords ? Fault::short_datagram : Fault::trailing_bytes;
    const bool class_present = (w0 >> 27) & 1;
    // Words 2 and 3 hold the OUI and class codes only when the class bit is set, so it is tested
    // before they are read.
    if (!class_present || (h.type != kDataType && h.type != kContextType && h.type != kVersionType))
        return Fault::packet_type;
    h.stream_id = load_word(word(p, 1));
    const uint32_t w2 = load_word(word(p, 2));
    h.pad_bits = w2 >> 27;
    h.oui = w2 & 0xFFFFFF;
    if (h.oui != kOui)
        return Fault::oui;
    h.class_code = load_word(word(p, 3));
    if (h.class_code != expected_class(h.type) || (h.type != kDataType && h.pad_bits != 0))
        return Fault::class_code;
    h.seconds = load_word(word(p, 4));
    h.picoseconds = load_u64(word(p, 5));
    if (h.tsi == 0 || h.tsf != kTsfPicoseconds || h.picoseconds >= kPicosPerSecond)
        return Fault::timestamp;
    return Fault::none;
}

Fault parse_context(const uint8_t *p, const Header &h, Context &c)
{
    if (h.size_words != kContextWords)
        return Fault::layout;
    const uint32_t cif0 = load_word(word(p, ctx::cif0));
    // CIF0 tells which fields are present. Only an exact match, apart from the changed bit, puts
    // the fields at the constant positions in ctx.
    if ((cif0 & ~kChangedBit) != kContextCif0 || load_word(word(p, ctx::reference_point)) != kReferencePoint)
        return Fault::layout;
    const uint32_t format = load_word(word(p, ctx::payload_format));
    const uint32_t item = format & 0x3F;
    const uint32_t packing = (format >> 6) & 0x3F;
    // Both size fields hold N - 1 and must agree: 16-bit samples have 15 in each, making the word
    // 0xA00003CF.
    if ((format & kPayloadFormatMask) != kPayloadFormatFixed || item != packing || item + 1 < kMinBits ||
        item + 1 > kMaxBits || load_word(word(p, ctx::payload_format_vector)) != 0 ||
        (load_word(word(p, ctx::reference_level)) >> 16) != 0)
        return Fault::layout;
    c.changed = (cif0 & kChangedBit) != 0;
    c.bandwidth_hz = unsigned_hz(word(p, ctx::bandwidth));
    c.if_reference_hz = signed_hz(word(p, ctx::if_reference));
    c.rf_reference_hz = signed_hz(word(p, ctx::rf_reference));
    c.if_offset_hz = signed_hz(word(p, ctx::if_offset));
    c.reference_level_dbm = half_db(load_word(word(p, ctx::reference_level)));
    const uint32_t gain = load_word(word(p, ctx::gain));
    c.gain1_db = half_db(gain);
    c.gain2_db = half_db(gain >> 16);
    c.sample_rate = unsigned_hz(word(p, ctx::sample_rate));
    c.timestamp_adjustment_ps = static_cast<int64_t>(load_u64(word(p, ctx::timestamp_adjustment)));
    c.timestamp_calibration = load_word(word(p, ctx::timestamp_calibration));
    c.state_event = load_word(word(p, ctx::state_event));
    c.bits = static_cast<int>(item) + 1;
    return Fault::none;
}

Fault check_version(const uint8_t *p, const Header &h)
{
    if (h.size_words != kVersionWords)
        return Fault::layout;
    // Word 10, with the year, day and revision, is not compared, so a sender declaring another
    // revision is still accepted.
    if ((load_word(word(p, 7)) & ~kChangedBit) != kVersionCif0 || load_word(word(p, 8)) != kVersionCif1 ||
        load_word(word(p, 9)) != kVita49Version)
        return Fault::layout;
    return Fault::none;
}

int64_t data_samples(const Header &h, int bits)
{
    const uint64_t payload_bits = uint64_t(h.size_words - kCommonWords) * 32;
    if (h.pad_bits > payload_bits)
        return -1;
    const uint64_t bits_used = payload_bits - h.pad_bits;
    const uint64_t per_sample = 2 * static_cast<uint64_t>(bits);
    // Three payload words at 12 bits are 96 bits: pad 0 gives 96 / 24 = 4 samples, pad 24 gives 3,
    // and pad 8 leaves 88 bits, which is no whole number and gives -1. A packet with no payload
    // gives 0.
    if (bits_used % per_sample != 0)
        return -1;
    return static_cast<int64_t>(bits_used / per_sample);
}

size_t data_words(uint64_t samples, int bits, uint32_t *pad_bits)
{
    const uint64_t payload_bits = samples * 2 * static_cast<uint64_t>(bits);
    // Rounds up to whole words: 5 samples of 12 bits are 120 bits, so 4 words with 8 pad bits. The
    // pad stays within 0..31 and so fits its 5-bit field.
    const uint64_t words = (payload_bits + 31) / 32;
    if (pad_bits != nullptr)
        *pad_bits = static_cast<uint32_t>(words * 32 - payload_bits);
    return kCommonWords + words;
}

uint64_t samples_per_packet(size_t max_bytes, int bits)
{
    const size_t max_words = max_bytes / 4 < kMaxPacketWords ? max_bytes / 4 : kMaxPacketWords;
    if (max_words <= kCommonWords)
        return 0;
    // Rounds down to whole samples: 1472 bytes are 368 words, of which 361 are payload, or 11552
    // bits. That makes 361 samples at 16 bits and 481 at 12.
    return (uint64_t(max_words - kCommonWords) * 32) / (2 * static_cast<uint64_t>(bits));
}

void build_header(uint8_t *p, const Header &h)
{
    // Bit 27 is the class bit parse_header insists on. A size above 0xFFFF would be cut by the
    // mask, not refused, so the caller has to keep within kMaxPacketWords.
    const uint32_t w0 = (h.type << 28) | (1u << 27) | (uint32_t(h.tsm) << 24) | ((h.tsi & 3) << 22) |
                        ((h.tsf & 3) << 20) | ((h.count & 0xF) << 16) | (h.size_words & 0xFFFF);
    store_word(p, w0);
    store_word(word(p, 1), h.stream_id);
    store_word(word(p, 2), ((h.pad_bits & 0x1F) << 27) | (h.oui & 0xFFFFFF));
    store_word(word(p, 3), h.class_code);
    store_word(word(p, 4), h.seconds);
    store_u64(word(p, 5), h.picoseconds);
}

void build_context(uint8_t *p, Header h, const Context &c)
{
    // `h` is a copy, so the caller's header stays as it was. Its TSI is written as given, and
    // parse_header refuses a packet whose TSI is 0.
    h.type = kContextType;
    h.tsm = true;
    h.tsf = kTsfPicoseconds;
    h.size_words = kContextWords;
    h.pad_bits = 0;
    h.oui = kOui;
    h.class_code = kContextClass;
    build_header(p, h);
    store_word(word(p, ctx::cif0), kContextCif0 | (c.changed ? kChangedBit : 0));
    store_word(word(p, ctx::reference_point), kReferencePoint);
    store_u64(word(p, ctx::bandwidth), to_fixed_unsigned(c.bandwidth_hz, kHzScale));
    store_u64(word(p, ctx::if_reference), static_cast<uint64_t>(to_fixed_signed(c.if_reference_hz, kHzScale)));
    store_u64(word(p, ctx::rf_reference), static_cast<uint64_t>(to_fixed_signed(c.rf_reference_hz, kHzScale)));
    store_u64(word(p, ctx::if_offset), static_cast<uint64_t>(to_fixed_signed(c.if_offset_hz, kHzScale)));
    store_word(word(p, ctx::reference_level), to_half(c.reference_level_dbm));
    store_word(word(p, ctx::gain), to_half(c.gain1_db) | (to_half(c.gain2_db) << 16));
    store_u64(word(p, ctx::sample_rate), to_fixed_unsigned(c.sample_rate, kHzScale));
    store_u64(word(p, ctx::timestamp_adjustment), static_cast<uint64_t>(c.timestamp_adjustment_ps));
    store_word(word(p, ctx::timestamp_calibration), c.timestamp_calibration);
    store_word(word(p, ctx::state_event), c.state_event);
    const uint32_t n1 = static_cast<uint32_t>(c.bits - 1) & 0x3F;
    store_word(word(p, ctx::payload_format), kPayloadFormatFixed | (n1 << 6) | n1);
    store_word(word(p, ctx::payload_format_vector), 0);
}

void build_version(uint8_t *p, Header h, bool changed)
{
    h.type = kVersionType;
    h.tsm = true;
    h.tsf = kTsfPicoseconds;
    h.size_words = kVersionWords;
    h.pad_bits = 0;
    h.oui = kOui;
    h.class_code = kVersionClass;
    build_header(p, h);
    store_word(word(p, 7), kVersionCif0 | (changed ? kChangedBit : 0));
    store_word(word(p, 8), kVersionCif1);
    store_word(word(p, 9), kVita49Version);
    // Seven bits of year, nine of day and six of revision above ten bits left at zero; the present
    // constants give 0x2E010400.
    store_word(word(p, 10), (kVersionYear << 25) | (kVersionDay << 16) | (kVersionRevision << 10));
}

void advance_time(uint32_t seconds, uint64_t picoseconds, uint64_t samples, double rate, uint32_t *out_seconds,
                  uint64_t *out_picoseconds)
{
    uint64_t whole = 0;
    uint64_t ps = picoseconds;
    // A rate that is zero, negative or NaN, or a count of no samples, leaves the time stamp as it
    // came.
    if (rate > 0.0 && samples != 0) {
        /* Long double keeps the picosecond for hours of samples at tens of
         * MS/s, where a double loses it after about 2 hours of 1 ps steps. */
        const long double offset = static_cast<long double>(samples) * 1e12L / static_cast<long double>(rate);
        const long double total = offset + static_cast<long double>(picoseconds);
        const long double secs = std::floor(total / 1e12L);
        whole = secs >= 4294967296.0L ? UINT32_MAX : static_cast<uint64_t>(secs);
        long double rest = std::nearbyint(total - secs * 1e12L);
        ps = rest < 0 ? 0 : static_cast<uint64_t>(rest);
        // Rounding can lift the rest to a full second: 999999999999.6 ps becomes 10^12, which
        // parse_header would refuse, so it is carried into the seconds.
        if (ps >= kPicosPerSecond) {
            ps -= kPicosPerSecond;
            ++whole;
        }
    }
    // Summed in 64 bits so that a time past the 32-bit field stops at its last second and does not
    // wrap to zero.
    const uint64_t s = uint64_t(seconds) + whole;
    *out_seconds = static_cast<uint32_t>(s > UINT32_MAX ? UINT32_MAX : s);
    *out_picoseconds = ps;
}

int64_t unix_seconds(uint32_t tsi, uint32_t seconds)
{
    /* GPS seconds count from 1980-01-06 without leap seconds; 18 have been
     * inserted since then (the last at the end of 2016). */
    constexpr int64_t kGpsEpoch = 315964800;
    constexpr int64_t kGpsLeapSeconds = 18;
    // GPS second 1000000000 becomes 1315964782. The other kinds pass through unchanged.
    if (tsi == kTsiGps)
        return int64_t(seconds) + kGpsEpoch - kGpsLeapSeconds;
    return int64_t(seconds);
}

}  // namespace ks::difi
