/* CSV text captures: one sample per row. */
#ifndef KS_READER_CSV_H
#define KS_READER_CSV_H

#include <cstddef>
#include <cstdint>

#include "reader_internal.h"

namespace ks {

/* True when the first line of `bytes` holds `columns` numbers (1 or 2)
 * separated by commas and nothing else. */
bool csv_sniff(const uint8_t *bytes, size_t count, int columns);

/* Reads up to c rows into out; returns the rows stored. */
uint64_t csv_read(ks_iqfile &r, uint64_t c, float *out);

/* The row count, counted once and cached; the read position is kept. */
uint64_t csv_count(ks_iqfile &r);

/* Moves to row `index` (>= 0) by scanning. KS_OK, or KS_ERR_INVALID with the
 * reader exactly where it was. */
int csv_seek(ks_iqfile &r, int64_t index);

/* Follow mode: reads up to c complete rows that are on disk now, a row
 * counting only once the line break after it has been written. Returns the
 * rows stored, 0 when none is complete yet. */
uint64_t csv_follow_poll(ks_iqfile &r, uint64_t c, float *out);

}  // namespace ks

#endif
