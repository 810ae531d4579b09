/* BLUE header control block and extended header. */
#include "blue.h"

#include <cmath>
#include <cstring>

namespace ks {

bool blue_load(ks_iqfile &, std::FILE *, const uint8_t *, BluePayload *)
{
    return false;
}

int64_t blue_payload_offset(double data_start)
{
    if (std::isnan(data_start) || data_start < 0.0 || data_start >= 9223372036854775808.0)
        return -1;
    return static_cast<int64_t>(data_start);
}

bool blue_read_marker(std::FILE *header_file, bool big_endian, uint64_t *declared_bytes)
{
    const off_t pos = ftello(header_file);
    if (pos < 0 || fseeko(header_file, 40, SEEK_SET) != 0)
        return false;
    uint8_t raw[8];
    const size_t got = std::fread(raw, 1, sizeof raw, header_file);
    std::clearerr(header_file);
    if (fseeko(header_file, pos, SEEK_SET) != 0 || got != sizeof raw)
        return false;
    uint64_t bits;
    std::memcpy(&bits, raw, sizeof bits);
    if (big_endian)
        bits = __builtin_bswap64(bits);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!(value > 0.0))
        return false;
    const uint64_t declared = saturating_u64(value);
    if (declared == 0)
        return false;
    *declared_bytes = declared;
    return true;
}

}  // namespace ks
