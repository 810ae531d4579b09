/* BLUE header control block and extended header. */
#ifndef KS_READER_BLUE_H
#define KS_READER_BLUE_H

#include <cstdint>
#include <cstdio>

#include "reader_internal.h"

namespace ks {

constexpr size_t kBlueHeaderBytes = 512;

/* What open needs from an accepted header to place the payload. */
struct BluePayload {
    int32_t detached = 0;
    double data_start = 0.0;
};

/* Checks the 512-byte block; when accepted, applies it to the record and
 * builds, in this order, the header-field list, the keyword-area keywords,
 * the extended-header keywords (read from `header_file`, whose position is
 * left unchanged) and the centre frequency. False when the block is refused;
 * the record is then untouched. */
bool blue_load(ks_iqfile &r, std::FILE *header_file, const uint8_t *block, BluePayload *payload);

/* Bytes per element of a BLUE type code (A B I L T X F D), 0 for any other
 * code: such a value has no size and is not stored. */
uint64_t blue_element_size(char type_code);

/* Byte offset of the first sample of an attached payload, or -1 when the
 * header's data_start cannot be a file offset (negative, NaN, or beyond
 * 2^63): open then refuses the capture. */
int64_t blue_payload_offset(double data_start);

/* Reads the end marker (data_size at byte 40 of the header, in the capture's
 * byte order) through `header_file`, restoring its position. True with the
 * declared byte count when the marker is there (a positive value). */
bool blue_read_marker(std::FILE *header_file, bool big_endian, uint64_t *declared_bytes);

}  // namespace ks

#endif
