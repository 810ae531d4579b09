/* UTC time stamps in ISO 8601's extended form with nanoseconds,
 * "2024-01-01T00:00:00.123456789Z", as SigMF's core:datetime holds them:
 * written by the capture writer, and by the reader where it describes a
 * capture whose own format keeps its times otherwise. */
#ifndef KS_ISO8601_STAMP_H
#define KS_ISO8601_STAMP_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace ks {

/* 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z in UNIX seconds: the
 * years a four-digit stamp can name. */
inline constexpr int64_t kFirstStampable = -62135596800;
inline constexpr int64_t kPastLastStampable = 253402300800;

/* Whether whole UNIX seconds and nanoseconds have a four-digit stamp. */
inline bool iso8601_can_stamp(int64_t seconds, uint32_t nanoseconds)
{
    return seconds >= kFirstStampable && seconds < kPastLastStampable && nanoseconds < 1000000000u;
}

/* Proleptic Gregorian date of a day count from 1970-01-01. */
inline void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day)
{
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

/* The stamp of a time iso8601_can_stamp() accepts. */
inline std::string iso8601_stamp(int64_t seconds, uint32_t nanoseconds)
{
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int64_t in_day = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09uZ", static_cast<long long>(year),
                  month, day, static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60), nanoseconds);
    return text;
}

}  // namespace ks

#endif
