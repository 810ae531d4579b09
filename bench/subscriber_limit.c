/* The receiving limit a recorder is measured against: a subscriber with
 * the NATS C client alone, writing every message's bytes to a file.
 *
 *   subscriber_limit URL SUBJECT FILE
 *
 * Subscribes to SUBJECT (a pattern such as iq.rec.>) with the pending
 * limits a recorder uses, prints "ready" once the server knows the
 * subscription, then takes messages with natsSubscription_NextMsg and
 * appends their bytes to FILE through stdio until a message whose subject
 * ends in ".EOS". Prints the bytes written and exits. Exit status 1 on any
 * failure. */
#include <nats/nats.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int fail(const char *what, natsStatus s)
{
    fprintf(stderr, "subscriber_limit: %s: %s\n", what, natsStatus_GetText(s));
    return 1;
}

static int ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: subscriber_limit URL SUBJECT FILE\n");
        return 2;
    }
    FILE *out = fopen(argv[3], "wb");
    if (out == NULL) {
        perror(argv[3]);
        return 1;
    }
    natsConnection *nc = NULL;
    natsSubscription *sub = NULL;
    natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
    if (s != NATS_OK)
        return fail("connect", s);
    s = natsConnection_SubscribeSync(&sub, nc, argv[2]);
    if (s == NATS_OK)
        s = natsSubscription_SetPendingLimits(sub, 1 << 20, 1 << 30);
    if (s == NATS_OK)
        s = natsConnection_Flush(nc);
    if (s != NATS_OK)
        return fail("subscribe", s);
    printf("ready\n");
    fflush(stdout);
    uint64_t total = 0;
    for (;;) {
        natsMsg *msg = NULL;
        s = natsSubscription_NextMsg(&msg, sub, 60000);
        if (s != NATS_OK)
            return fail("next message", s);
        const int len = natsMsg_GetDataLength(msg);
        if (fwrite(natsMsg_GetData(msg), 1, (size_t)len, out) != (size_t)len) {
            perror(argv[3]);
            return 1;
        }
        total += (uint64_t)len;
        const int last = ends_with(natsMsg_GetSubject(msg), ".EOS");
        natsMsg_Destroy(msg);
        if (last)
            break;
    }
    if (fclose(out) != 0) {
        perror(argv[3]);
        return 1;
    }
    printf("%llu\n", (unsigned long long)total);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    nats_Close();
    return 0;
}
