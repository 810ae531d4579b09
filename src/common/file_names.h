/* How a capture's companion files are named: the one rule the reader looks
 * them up by and the writer creates them by. */
#ifndef KS_FILE_NAMES_H
#define KS_FILE_NAMES_H

#include <string>

namespace ks {

/* The path up to its last '.', when that '.' follows the last '/', else the
 * whole path; then `suffix`. Built at full length, never cut. */
inline std::string companion_name(const std::string &path, const char *suffix)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_ext ? path.substr(0, dot) : path) + suffix;
}

}  // namespace ks

#endif
