/* SigMF metadata: recordings and the sidecars of headerless captures. */
#include "sigmf.h"

namespace ks {

int sigmf_read_meta(const std::string &, SigmfMeta *)
{
    return -1;
}

int parse_iso8601(const char *, int64_t *, uint32_t *)
{
    return -1;
}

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

void sidecar_apply(ks_iqfile &, const std::string &, bool)
{
}

}  // namespace ks
