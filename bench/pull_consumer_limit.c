/* The stored-receiving limit a durable recorder is measured against: a
 * JetStream pull consumer with the NATS C client alone, writing every
 * message's bytes to a file and acknowledging each batch it pulled.
 *
 *   pull_consumer_limit URL STORE SUBJECT DURABLE FILE BATCH_BYTES
 *
 * Creates the durable pull consumer DURABLE on the JetStream stream STORE
 * (subjects SUBJECT, new messages only, "ack all"), prints "ready", then
 * pulls batches of about BATCH_BYTES bytes, appends their data to FILE
 * through stdio and acknowledges the last message of each batch, until a
 * message whose subject ends in ".EOS". The last acknowledgement waits for
 * the server's answer. Prints the bytes written and exits. Exit status 1
 * on any failure.
 *
 * A batch is asked for by count, the bytes divided by the size of the
 * messages so far: the client stops a request limited by bytes one message
 * before the server does, and drops the message the server still sends for
 * it, which then comes again only after the ack wait. The client's fetch
 * takes what waits at once and waits only when nothing does. */
#include <nats/nats.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *what, natsStatus s)
{
    fprintf(stderr, "pull_consumer_limit: %s: %s\n", what, natsStatus_GetText(s));
    return 1;
}

static int ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: pull_consumer_limit URL STORE SUBJECT DURABLE FILE BATCH_BYTES\n");
        return 2;
    }
    FILE *out = fopen(argv[5], "wb");
    if (out == NULL) {
        perror(argv[5]);
        return 1;
    }
    natsConnection *nc = NULL;
    jsCtx *js = NULL;
    natsSubscription *sub = NULL;
    natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
    if (s != NATS_OK)
        return fail("connect", s);
    s = natsConnection_JetStream(&js, nc, NULL);
    if (s != NATS_OK)
        return fail("jetstream", s);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = argv[2];
    so.ManualAck = true;
    so.Config.DeliverPolicy = js_DeliverNew;
    so.Config.AckPolicy = js_AckAll;
    /* Above the count of one batch: the server sends no more than this unacknowledged. */
    so.Config.MaxAckPending = 1 << 20;
    jsErrCode jerr = 0;
    s = js_PullSubscribe(&sub, js, argv[3], argv[4], NULL, &so, &jerr);
    if (s != NATS_OK)
        return fail("pull subscribe", s);
    printf("ready\n");
    fflush(stdout);
    const long long batch_bytes = strtoll(argv[6], NULL, 10);
    uint64_t total = 0, messages = 0;
    int done = 0;
    while (!done) {
        const long long size = messages ? (long long)(total / messages) + 1 : batch_bytes;
        const long long count = batch_bytes / size;
        natsMsgList list = {0};
        s = natsSubscription_Fetch(&list, sub, count < 1 ? 1 : count > (1 << 16) ? 1 << 16 : (int)count, 60000,
                                   &jerr);
        if (s != NATS_OK)
            return fail("fetch", s);
        messages += (uint64_t)list.Count;
        for (int i = 0; i < list.Count; ++i) {
            natsMsg *msg = list.Msgs[i];
            const int len = natsMsg_GetDataLength(msg);
            if (fwrite(natsMsg_GetData(msg), 1, (size_t)len, out) != (size_t)len) {
                perror(argv[5]);
                return 1;
            }
            total += (uint64_t)len;
            done = done || ends_with(natsMsg_GetSubject(msg), ".EOS");
        }
        if (list.Count > 0) {
            natsMsg *last = list.Msgs[list.Count - 1];
            s = done ? natsMsg_AckSync(last, NULL, &jerr) : natsMsg_Ack(last, NULL);
            if (s != NATS_OK)
                return fail("ack", s);
        }
        natsMsgList_Destroy(&list);
    }
    if (fclose(out) != 0) {
        perror(argv[5]);
        return 1;
    }
    printf("%llu\n", (unsigned long long)total);
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    nats_Close();
    return 0;
}
