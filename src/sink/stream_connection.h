/* The NATS connection behind a stream context, for the receiving side,
 * which connects exactly as a sink does (endpoint grammar, credentials,
 * server lists, reconnect settings) and then subscribes on it. */
#ifndef KS_STREAM_CONNECTION_H
#define KS_STREAM_CONNECTION_H

#include <nats/nats.h>

#include "stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The context's connection, owned by the context (closed and freed by
 * ks_stream_close()); null for a null context. */
natsConnection *ks_stream_connection(ks_stream_t *stream);

/* The stream name the endpoint gave ("default" when it gave none). */
const char *ks_stream_name(const ks_stream_t *stream);

#ifdef __cplusplus
}
#endif

#endif
