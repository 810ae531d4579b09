/* Why an open of the stream layer or of the sink failed. An open returns a
 * record or null; with no record to ask, the reason is kept per thread for
 * the last_open_error functions, as nats_GetLastError() keeps the client's. */
#ifndef KS_SINK_OPEN_FAILURE_H
#define KS_SINK_OPEN_FAILURE_H

#include <string>
#include <utility>

#include "ks_status.h"

namespace ks {

struct OpenFailure {
    int status = KS_OK;   /* KS_ERR_INVALID, KS_ERR_NOMEM or KS_ERR_INIT; KS_OK after a success */
    int nats_status = 0;  /* the NATS client's status; 0 when the client was not involved */
    std::string reason;   /* in words, never quoting the credentials */
};

/* Thrown by an open's steps and caught where the open returns. */
[[noreturn]] inline void refuse_open(std::string reason)
{
    throw OpenFailure{KS_ERR_INVALID, 0, std::move(reason)};
}

/* Runs `open`, which returns a new record or null, or throws an OpenFailure
 * or std::bad_alloc; `last` is then this thread's reason, cleared first. */
template <typename Open>
auto open_keeping_reason(OpenFailure &last, Open &&open) noexcept -> decltype(open())
{
    last = OpenFailure{};
    try {
        return open();
    } catch (OpenFailure &failure) {
        last = std::move(failure);
    } catch (...) {
        /* Nothing but allocations throws here; the words may not fit either. */
        last.status = KS_ERR_NOMEM;
        try {
            last.reason = "out of memory";
        } catch (...) {
        }
    }
    return nullptr;
}

/* The accessor shape both layers give: the reason, its status and the
 * client's status through optional out-arguments. */
inline const char *report_open_failure(const OpenFailure &last, int *status, int *nats_status)
{
    if (status != nullptr)
        *status = last.status;
    if (nats_status != nullptr)
        *nats_status = last.nats_status;
    return last.reason.c_str();
}

}  // namespace ks

#endif
