/* Status codes shared by the native cores: 0 is success, failures are
 * negative. Each code has a fixed text, available from ks_status_text(). */
#ifndef KS_STATUS_H
#define KS_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KS_OK = 0,
    KS_ERR_INIT = -1,
    KS_ERR_SEND = -2,
    KS_ERR_RECV = -3,
    KS_ERR_INVALID = -4,
    KS_ERR_TIMEOUT = -5,
    KS_ERR_NOMEM = -6,
    KS_ERR_TOO_LARGE = -7,
    KS_ERR_INTERRUPTED = -8,
    KS_ERR_CLOSED = -9,
    KS_ERR_EOF = -10
};

/* The fixed text of a status code; "Unknown status" for a value outside
 * -10..0. The returned string is static. */
static inline const char *ks_status_text(int code)
{
    static const char *const texts[11] = {
        "End of stream: the sender has finished",  /* -10 */
        "Context is draining or closed",           /* -9 */
        "Interrupted by ks_stream_interrupt",      /* -8 */
        "Frame exceeds transport max_payload",     /* -7 */
        "Memory allocation error",                 /* -6 */
        "Timeout",                                 /* -5 */
        "Invalid argument",                        /* -4 */
        "Receive error",                           /* -3 */
        "Send error",                              /* -2 */
        "Initialization error",                    /* -1 */
        "Success",                                 /* 0 */
    };
    if (code < -10 || code > 0)
        return "Unknown status";
    return texts[code + 10];
}

#ifdef __cplusplus
}
#endif
#endif
