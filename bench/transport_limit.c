/* The transport limit a sink is measured against: publishing pre-built
 * messages with the NATS C client alone, as fast as it takes them.
 *
 *   transport_limit URL SUBJECT FRAMES SIZE [SIZE...]
 *
 * Connects to URL, builds one message of each SIZE bytes (a frame's whole
 * message, or the messages of its fragments in order), publishes that
 * sequence FRAMES times on SUBJECT with natsConnection_Publish and then
 * flushes, so that everything has reached the server. Prints one line of
 * JSON: {"seconds": ..., "messages": ..., "bytes": ...}, the time from the
 * first publish to the end of the flush. Exit status 1 on any failure. */
#include <nats/nats.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int fail(const char *what, natsStatus s)
{
    fprintf(stderr, "transport_limit: %s: %s\n", what, natsStatus_GetText(s));
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: transport_limit URL SUBJECT FRAMES SIZE [SIZE...]\n");
        return 2;
    }
    const char *url = argv[1];
    const char *subject = argv[2];
    const long frames = strtol(argv[3], NULL, 10);
    const int sizes = argc - 4;
    char **messages = calloc((size_t)sizes, sizeof *messages);
    int *lengths = calloc((size_t)sizes, sizeof *lengths);
    if (frames <= 0 || messages == NULL || lengths == NULL)
        return 2;
    for (int i = 0; i < sizes; ++i) {
        lengths[i] = atoi(argv[4 + i]);
        messages[i] = malloc((size_t)lengths[i] + 1);
        if (lengths[i] <= 0 || messages[i] == NULL)
            return 2;
        /* Any bytes do; these are not all zero so no layer can shortcut. */
        for (int b = 0; b < lengths[i]; ++b)
            messages[i][b] = (char)(b * 31 + i);
    }

    /* The sink's own connection settings, so both see the same client. */
    natsOptions *options = NULL;
    natsConnection *connection = NULL;
    natsStatus s = natsOptions_Create(&options);
    if (s != NATS_OK)
        return fail("options", s);
    natsOptions_SetURL(options, url);
    natsOptions_SetAllowReconnect(options, true);
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    natsOptions_SetReconnectBufSize(options, 8 * 1024 * 1024);
    s = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (s != NATS_OK)
        return fail("connect", s);

    long long total = 0;
    const double t0 = now_seconds();
    for (long f = 0; f < frames; ++f) {
        for (int i = 0; i < sizes; ++i) {
            s = natsConnection_Publish(connection, subject, messages[i], lengths[i]);
            if (s != NATS_OK)
                return fail("publish", s);
            total += lengths[i];
        }
    }
    s = natsConnection_FlushTimeout(connection, 60000);
    const double seconds = now_seconds() - t0;
    if (s != NATS_OK)
        return fail("flush", s);
    printf("{\"seconds\": %.9f, \"messages\": %ld, \"bytes\": %lld}\n", seconds, frames * sizes, total);

    natsConnection_Destroy(connection);
    for (int i = 0; i < sizes; ++i)
        free(messages[i]);
    free(messages);
    free(lengths);
    nats_Close();
    return 0;
}
