/* ISO 8601 time stamps, as SigMF's core:datetime writes them. */
#ifndef KS_READER_ISO8601_H
#define KS_READER_ISO8601_H

#include <cstdint>
#include <string>

namespace ks {

/* 0 with whole UNIX seconds and nanoseconds, or -1 when the stamp is not an
 * accepted ISO 8601 form (basic or extended, with a zone). */
int parse_iso8601(const char *stamp, int64_t *seconds, uint32_t *nanoseconds);

/* Days from 1970-01-01 to the given proleptic Gregorian date. */
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

/* "YYYY-MM-DDTHH:MM:SS.ffffffffffffZ": UNIX seconds and picoseconds (below
 * 10^12) as UTC, to the picosecond. */
std::string iso8601_utc(int64_t seconds, uint64_t picoseconds);

}  // namespace ks

#endif
