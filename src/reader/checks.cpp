/* What is suspicious about a capture, in words. */
#include "checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_name_types.h"
#include "reader_internal.h"

namespace ks {

namespace {

/* Decoded samples are at unit scale: integer types reach 1.0 and floats
 * seldom go far beyond it. A million times full scale is no signal but the
 * bits of another type read as floats. */
constexpr double kFarAboveFullScale = 1e6;

std::string printed(const char *format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

/* A float as Python prints one (repr): the shortest digits that read back
 * as the same double, fixed from 1e-4 to below 1e16 with ".0" for a whole
 * number, else in exponent form. */
std::string python_repr(double v)
{
    if (!std::isfinite(v))
        return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
    char text[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*e", digits - 1, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    /* text is [-]d[.ddd]e[+-]xx */
    std::string s = text;
    const bool negative = s[0] == '-';
    if (negative)
        s.erase(0, 1);
    const size_t e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string mantissa = s.substr(0, e);
    mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + mantissa;
        } else if (static_cast<size_t>(exponent) + 1 >= mantissa.size()) {
            out = mantissa + std::string(static_cast<size_t>(exponent) + 1 - mantissa.size(), '0') + ".0";
        } else {
            out = mantissa.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                  mantissa.substr(static_cast<size_t>(exponent) + 1);
        }
    } else {
        out = mantissa.substr(0, 1);
        if (mantissa.size() > 1)
            out += "." + mantissa.substr(1);
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp_text;
    }
    return negative ? "-" + out : out;
}

}  // namespace

void warn(ks_iqfile &r, const std::string &text) noexcept
{
    try {
        r.warnings.push_back(text);
    } catch (...) {
        /* A warning is worth less than the open it would fail. */
    }
}

std::string grouped(uint64_t n)
{
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

std::string plural(uint64_t n, const char *word)
{
    return grouped(n) + " " + word + (n == 1 ? "" : "s");
}

std::string eng(double value, const char *unit)
{
    static const struct {
        double scale;
        const char *prefix;
    } kLarge[] = {{1e12, "T"}, {1e9, "G"}, {1e6, "M"}, {1e3, "k"}},
      kSmall[] = {{1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}};
    if (!std::isfinite(value))
        return printed("%g", value) + " " + unit;
    /* The prefix is chosen for the value as it is shown: 999999.7 is "1 M". */
    const double shown = std::fabs(std::strtod(printed("%.6g", value).c_str(), nullptr));
    for (const auto &p : kLarge) {
        if (shown >= p.scale)
            return printed("%.6g", value / p.scale) + " " + p.prefix + unit;
    }
    if (shown != 0.0 && shown < 1.0) {
        for (const auto &p : kSmall) {
            if (shown >= p.scale)
                return printed("%.6g", value / p.scale) + " " + p.prefix + unit;
        }
    }
    return printed("%.6g", value) + " " + unit;
}

std::string json_string(const std::string &text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    auto escape = [&](unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHex[(v >> shift) & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            /* A UTF-8 sequence as one code point, in surrogates beyond the
             * basic plane; a byte that starts no sequence stands for itself. */
            const int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
            unsigned v = extra == 3 ? c & 7u : extra == 2 ? c & 15u : c & 31u;
            if (extra == 0 || i + static_cast<size_t>(extra) >= text.size()) {
                escape(c);
                continue;
            }
            for (int k = 1; k <= extra; ++k)
                v = v << 6 | (static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 63u);
            i += static_cast<size_t>(extra);
            if (v >= 0x10000) {
                v -= 0x10000;
                escape(0xd800 + (v >> 10));
                escape(0xdc00 + (v & 0x3ff));
            } else {
                escape(v);
            }
        }
    }
    return out + "\"";
}

namespace {

/* Bytes of text a capture of numbers is made of. */
bool number_text_byte(unsigned char c)
{
    return std::isdigit(c) || std::strchr("+-.eE \t\r\n,;", c) != nullptr;
}

}  // namespace

bool numbers_as_text(ks_iqfile &r)
{
    if (r.numbers_text_checked)
        return !r.numbers_text.empty();
    r.numbers_text_checked = true;
    if (r.container == nullptr || r.container->file_type() != IQFILE_FTYPE_RAW)
        return false;
    FilePtr f = open_binary(r.path);
    if (!f)
        return false;
    char head[4096];
    const size_t got = std::fread(head, 1, sizeof head, f.get());
    bool digits = false, printable_only = got > 0;
    for (size_t i = 0; i < got && printable_only; ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        printable_only = c != 0 && number_text_byte(c);
        digits = digits || std::isdigit(c);
    }
    if (!printable_only || !digits)
        return false;
    size_t start = 0;
    while (start < got && std::isspace(static_cast<unsigned char>(head[start])))
        ++start;
    size_t end = start;
    while (end < got && end - start < 40 && head[end] != '\n' && head[end] != '\r')
        ++end;
    while (end > start && std::isspace(static_cast<unsigned char>(head[end - 1])))
        --end;
    try {
        r.numbers_text.assign(head + start, end - start);
    } catch (...) {
        return false;
    }
    return !r.numbers_text.empty();
}

void check_opened(ks_iqfile &r)
{
    const SampleType &t = kSampleTypes[sample_type_of(r.component_type, r.sample_mode == IQFILE_MODE_COMPLEX)];
    const std::string read_as = std::string(t.name) + ", " + (r.endian == IQFILE_ENDIAN_BE ? "be" : "le");
    const int32_t ftype = r.container != nullptr ? r.container->file_type() : IQFILE_FTYPE_RAW;
    if (numbers_as_text(r)) {
        /* No hint helps: the text wants the layout of a CSV capture. */
        warn(r, r.path + " holds numbers as text (\"" + r.numbers_text + "\"), read as raw " + t.name +
                    " samples: a CSV capture has one sample per line, I and Q separated by a comma (0.5,-0.25), "
                    "or one number per line with --sample-type f32");
    } else if (r.declared_samples > r.num_samples) {
        const char *what = ftype == IQFILE_FTYPE_BLUE ? "its header"
                           : ends_with(r.path, ".sigmf")  ? "its archive"
                                                          : "its metadata";
        warn(r, r.path + " was cut short: " + what + " declares " + grouped(r.declared_samples) +
                    " samples, the file holds " + grouped(r.num_samples) +
                    (r.trailing_bytes != 0 ? " and " + plural(r.trailing_bytes, "byte") + " of one more" : "") +
                    "; only those are read");
    } else if (r.trailing_bytes != 0 && r.sample_type_source == IQFILE_STYPE_FROM_CONTENT) {
        /* Its type is its own, not a hint's: what ends inside a sample was cut there. */
        warn(r, plural(r.trailing_bytes, "trailing byte") +
                    " after the last whole sample: the file was probably cut short inside a sample (" + read_as +
                    ")");
    } else if (r.trailing_bytes != 0) {
        warn(r, plural(r.trailing_bytes, "trailing byte") +
                    " after the last whole sample: this usually means a wrong --sample-type or --endian hint "
                    "(read as " + read_as + ")");
    }
    if (r.fs < 0.0)
        warn(r, "negative sample rate " + python_repr(r.fs) + " Hz declared; time-based seeking is refused");
}

namespace {

/* What the first block holds: how many values are not finite, and how
 * many lie (finite or not) beyond kFarAboveFullScale. */
struct FirstBlockScan {
    uint64_t not_finite;
    uint64_t beyond;
};

/* A large first read hands over millions of values, so the scan works on
 * the bits and only counts: with the sign cleared, a binary32 is not
 * finite exactly when its exponent is all ones, and magnitudes order as
 * their bits do. Counting keeps the loop free of any chain longer than
 * one add, so it runs at the speed of the loads. */
FirstBlockScan scan_values(const uint8_t *bytes, uint64_t count)
{
    constexpr uint32_t kMagnitude = 0x7fffffffu;
    constexpr uint32_t kInfinity = 0x7f800000u;
    constexpr float kFar = static_cast<float>(kFarAboveFullScale);
    static_assert(static_cast<double>(kFar) == kFarAboveFullScale, "the bound is exact in binary32");
    uint32_t far_bits;
    std::memcpy(&far_bits, &kFar, sizeof far_bits);
    /* Counted in 32-bit lanes, a run at a time, then summed. */
    constexpr uint64_t kRun = uint64_t(1) << 20;
    FirstBlockScan scan{0, 0};
    for (uint64_t start = 0; start < count; start += kRun) {
        const uint32_t run = static_cast<uint32_t>(std::min(kRun, count - start));
        const uint8_t *p = bytes + 4 * start;
        uint32_t bad = 0;
        uint32_t beyond = 0;
        for (uint32_t i = 0; i < run; ++i) {
            uint32_t bits;
            /* A caller's buffer may sit at any alignment. */
            std::memcpy(&bits, p + 4 * i, sizeof bits);
            const uint32_t magnitude = bits & kMagnitude;
            bad += magnitude >= kInfinity ? 1u : 0u;
            beyond += magnitude > far_bits ? 1u : 0u;
        }
        scan.not_finite += bad;
        scan.beyond += beyond;
    }
    return scan;
}

/* The largest magnitude of the finite values, for the words of a warning. */
double peak_of(const uint8_t *bytes, uint64_t count)
{
    double peak = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
        float f;
        std::memcpy(&f, bytes + 4 * i, sizeof f);
        if (std::isfinite(f) && std::fabs(f) > peak)
            peak = std::fabs(f);
    }
    return peak;
}

/* Whether the float32 values at `samples` (2n of them, any alignment), each
 * with its bytes the other way round, are finite and of a signal's size:
 * what the samples of the other byte order look like read as these. */
bool swapped_plausible(const void *samples, uint64_t n)
{
    const auto *bytes = static_cast<const uint8_t *>(samples);
    for (uint64_t i = 0; i < 2 * n; ++i) {
        uint8_t b[4];
        for (int k = 0; k < 4; ++k)
            b[k] = bytes[4 * i + 3 - k];
        float f;
        std::memcpy(&f, b, sizeof f);
        if (!std::isfinite(f) || std::fabs(f) > kFarAboveFullScale)
            return false;
    }
    return true;
}

}  // namespace

void check_first_block(ks_iqfile &r, const void *samples, uint64_t n)
{
    if (r.first_block_checked || n == 0)
        return;
    r.first_block_checked = true;
    const auto *values = static_cast<const uint8_t *>(samples);
    const FirstBlockScan scan = scan_values(values, 2 * n);
    const uint64_t bad = scan.not_finite;
    std::string what;
    if (bad != 0)
        what = grouped(bad) + " of the first " + grouped(2 * n) + " values are not finite numbers";
    else if (scan.beyond != 0)
        what = "the first " + grouped(n) + " samples reach " + printed("%.3g", peak_of(values, 2 * n)) +
               " times full scale";
    else
        return;
    if (numbers_as_text(r))
        return;  // text, which its own warning names
    const char *read_as = kSampleTypes[sample_type_of(r.component_type, r.sample_mode == IQFILE_MODE_COMPLEX)].name;
    const char *order = r.endian == IQFILE_ENDIAN_BE ? "be" : "le";
    if (r.sample_type_source == IQFILE_STYPE_FROM_CONTENT) {
        warn(r, what + ": the capture declares " + read_as + " " + order +
                    " itself, and hints do not change that: its header or metadata may not describe these samples");
        return;
    }
    const bool float32 = std::strcmp(read_as, "cf32") == 0 || std::strcmp(read_as, "f32") == 0;
    if (float32 && swapped_plausible(samples, n)) {
        warn(r, what + ": the byte order is probably wrong (read as " + read_as + " " + order +
                    "; in the other order the values are plausible: give --endian " +
                    (r.endian == IQFILE_ENDIAN_BE ? "le" : "be") + ")");
        return;
    }
    std::string advice = "give --sample-type";
    if (const FileNameType *named = file_name_type(r.path)) {
        if (std::string(named->type) != read_as)
            advice = std::string("the name (") + named->suffix + ") suggests " + named->type +
                     ": give --sample-type " + named->type;
    }
    warn(r, what + ": the sample type is probably wrong (read as " + read_as + "; " + advice + ")");
}

}  // namespace ks
