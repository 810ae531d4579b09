/* CSV text captures: one sample per row. */
#include "csv.h"

namespace ks {

bool csv_sniff(const uint8_t *, size_t, int)
{
    return false;
}

uint64_t csv_read(ks_iqfile &, uint64_t, float *)
{
    return 0;
}

uint64_t csv_count(ks_iqfile &r)
{
    return r.num_samples;
}

int csv_seek(ks_iqfile &r, int64_t index)
{
    return index == 0 && r.position == 0 ? KS_OK : KS_ERR_INVALID;
}

uint64_t csv_follow_poll(ks_iqfile &, uint64_t, float *)
{
    return 0;
}

}  // namespace ks
