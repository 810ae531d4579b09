/* ISO 8601 time stamps, as SigMF's core:datetime writes them. */
#include "iso8601.h"

#include <cstdio>

#include <cstring>

namespace ks {

namespace {

/* Reads `width` decimal digits at *p, advancing past them. Stops at the
 * first non-digit, so the terminator is never read past. */
bool take_digits(const char *&p, int width, int64_t *value)
{
    // Both p and *value are left as they were on failure; they change together once all the digits
    // are read.
    int64_t v = 0;
    for (int i = 0; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    p += width;
    *value = v;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

int parse_iso8601(const char *stamp, int64_t *seconds, uint32_t *nanoseconds)
{
    // The shortest accepted form is 16 characters, as in 20240101T000000Z.
    if (stamp == nullptr || std::strlen(stamp) < 16)
        return -1;
    const char *p = stamp;
    int64_t year, month, day, hour, minute, second;
    if (!take_digits(p, 4, &year))
        return -1;
    // The character after the year settles the form for the whole stamp: with a dash there, the
    // second dash and both colons are required too, so 2024-0101 is refused.
    const bool extended = *p == '-';
    if (extended)
        ++p;
    if (!take_digits(p, 2, &month))
        return -1;
    if (extended && *p++ != '-')
        return -1;
    if (!take_digits(p, 2, &day))
        return -1;
    if (*p != ' ' && *p != 'T' && *p != 't')
        return -1;
    ++p;
    if (!take_digits(p, 2, &hour))
        return -1;
    if (extended && *p++ != ':')
        return -1;
    if (!take_digits(p, 2, &minute))
        return -1;
    if (extended && *p++ != ':')
        return -1;
    if (!take_digits(p, 2, &second))
        return -1;
    // No test for negative values is needed, since take_digits accepts no sign.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;

    uint32_t ns = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        if (!is_digit(*p))
            return -1;
        int digits = 0;
        for (; is_digit(*p); ++p) {
            /* Beyond nanoseconds the digits are dropped, not rounded. */
            if (digits < 9) {
                ns = ns * 10 + static_cast<uint32_t>(*p - '0');
                ++digits;
            }
        }
        // Scales a short fraction up to nanoseconds: ".5" gives 5 after one digit, and eight more
        // factors of ten make it 500000000.
        for (; digits < 9; ++digits)
            ns *= 10;
    }

    int64_t offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const bool east = *p == '+';
        ++p;
        int64_t zh, zm = 0;
        if (!take_digits(p, 2, &zh) || zh > 23)
            return -1;
        if (*p == ':')
            ++p;
        if (is_digit(*p)) {
            if (!take_digits(p, 2, &zm) || zm > 59)
                return -1;
        }
        // East of UTC local time is ahead, so the offset is subtracted below: 12:00+02:00 has
        // offset 7200 and becomes 10:00 UTC.
        offset = (zh * 3600 + zm * 60) * (east ? 1 : -1);
    } else {
        /* No zone: a local time is never taken for UTC. */
        return -1;
    }
    if (*p != '\0')
        return -1;

    /* Day 31 of a short month and second 60 carry over by plain addition. */
    *seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    *nanoseconds = ns;
    return 0;
}

// Counts years from March, so that a leap day falls at the end of its year, in eras of 400 years
// or 146097 days. For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 584388 +
// 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string iso8601_utc(int64_t seconds, uint64_t picoseconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates towards zero, so times before 1970 need a borrow: -1 second becomes day
    // -1 with 86399 seconds left, 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    /* The inverse of days_from_civil. */
    const int64_t z = days + 719468;
    // The shift by 146096 makes the division round down for negative z as well.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The quotients take out the leap days, so that a plain division by 365 gives the year within
    // the era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, hence the added one.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[160];
    // The remainder holds the fraction to its 12 digits; whole seconds in picoseconds would be
    // dropped, not carried.
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%012lluZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                  static_cast<unsigned long long>(picoseconds % 1000000000000ull));
    return text;
}

}  // namespace ks
