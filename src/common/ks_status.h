/* Status codes shared by the native cores: 0 is success, failures are
 * negative. Each code has a fixed text, available from ks_status_text(). */
#ifndef KS_STATUS_H
#define KS_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every status in one list: its name, its code and its fixed text. The
 * codes, their texts and every table of names (iqcast.STATUS) are made
 * from it, so that none can miss a code or disagree with another. */
#define KS_STATUS_LIST(X)                                            \
    X(KS_OK, 0, "Success")                                           \
    X(KS_ERR_INIT, -1, "Initialization error")                       \
    X(KS_ERR_SEND, -2, "Send error")                                 \
    X(KS_ERR_RECV, -3, "Receive error")                              \
    X(KS_ERR_INVALID, -4, "Invalid argument")                        \
    X(KS_ERR_TIMEOUT, -5, "Timeout")                                 \
    X(KS_ERR_NOMEM, -6, "Memory allocation error")                   \
    X(KS_ERR_TOO_LARGE, -7, "Frame exceeds transport max_payload")   \
    X(KS_ERR_INTERRUPTED, -8, "Interrupted by ks_stream_interrupt")  \
    X(KS_ERR_CLOSED, -9, "Context is draining or closed")            \
    X(KS_ERR_EOF, -10, "End of stream: the sender has finished")

#define KS_STATUS_ENUMERATOR(name, code, text) name = code,
enum { KS_STATUS_LIST(KS_STATUS_ENUMERATOR) };
#undef KS_STATUS_ENUMERATOR

/* The fixed text of a status code; "Unknown status" for a value outside
 * -10..0. The returned string is static. */
static inline const char *ks_status_text(int code)
{
    switch (code) {
#define KS_STATUS_TEXT(name, value, text) \
    case value: return text;
        KS_STATUS_LIST(KS_STATUS_TEXT)
#undef KS_STATUS_TEXT
    default: return "Unknown status";
    }
}

#ifdef __cplusplus
}
#endif
#endif
