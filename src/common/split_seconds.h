/* Seconds held in a double, as whole seconds and nanoseconds. */
#ifndef KS_SPLIT_SECONDS_H
#define KS_SPLIT_SECONDS_H

#include <cmath>
#include <cstdint>

namespace ks {

/* Splits `t`, finite and of magnitude below 9.2e18 (the caller checks), into
 * its floor and the nanoseconds of the rest, rounded. Exact: a binary64 and
 * its floor share their leading bits, so the rest loses nothing before it is
 * scaled, and a rest that rounds up to a whole second carries into it. */
inline void split_seconds(double t, int64_t *seconds, uint32_t *nanoseconds)
{
    double whole = std::floor(t);
    long long ns = std::llround((t - whole) * 1e9);
    if (ns >= 1000000000) {
        whole += 1.0;
        ns -= 1000000000;
    }
    *seconds = static_cast<int64_t>(whole);
    *nanoseconds = static_cast<uint32_t>(ns);
}

}  // namespace ks

#endif
