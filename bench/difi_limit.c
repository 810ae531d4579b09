/* The DIFI comparisons of the benchmark suite: bare C loops over the same
 * UDP sockets, with no checking, no unpacking and no Python.
 *
 *   difi_limit send HOST PORT PACKETS SAMPLES RATE_SPS
 *       sends a context packet, then PACKETS 16-bit data packets of SAMPLES
 *       samples each (counts and time stamps advancing as a sender's do)
 *       with sendmmsg in batches of 64, paced at RATE_SPS samples/s (0: as
 *       fast as the socket takes them); prints the seconds taken.
 *   difi_limit recv PORT PACKETS TIMEOUT_S
 *       counts datagrams with recvmmsg in batches of 64 until PACKETS have
 *       come or TIMEOUT_S passes without one; prints the count and the
 *       seconds from the first to the last.
 *   difi_limit blast HOST PORT FILE REPEAT
 *       sends the datagrams of FILE (each a 4-byte big-endian length and its
 *       bytes) REPEAT times over with sendmmsg; prints the seconds taken. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Sends or receives UDP datagrams in batches of up to 64 per system call, in one of three modes
   that main picks from the first argument. Both sending modes turn the host into a socket address
   and push arrays of message headers through send_all. One stamps its packets with common and
   put32, while the other replays datagrams read from a file. The receiver only counts, and prints
   "ready" once its port is bound, so a sender should start after that line. Setup failures return
   2 and failed sends 3. */
enum { BATCH = 64, SLOT = 65536 };

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void put32(uint8_t *p, uint32_t w)
{
    p[0] = (uint8_t)(w >> 24);
    p[1] = (uint8_t)(w >> 16);
    p[2] = (uint8_t)(w >> 8);
    p[3] = (uint8_t)w;
}

/* Writes the first 28 bytes, common to context and data packets. The count wraps modulo 16, but
   words is not masked, so it must fit in 16 bits. For example, type 1, count 17 and 7 words give
   the first word 0x18610007. */
static void common(uint8_t *p, uint32_t type, uint32_t count, uint32_t words, uint32_t cls, uint32_t sec,
                   uint64_t ps)
{
    uint32_t tsm = type == 1 ? 0 : 1;
    put32(p, (type << 28) | (1u << 27) | (tsm << 24) | (1u << 22) | (2u << 20) | ((count & 15) << 16) | words);
    put32(p + 4, 1);
    put32(p + 8, 0x6A621E);
    put32(p + 12, cls);
    put32(p + 16, sec);
    put32(p + 20, (uint32_t)(ps >> 32));
    put32(p + 24, (uint32_t)ps);
}

/* Accepts numeric addresses only, IPv4 first and then IPv6; a name such as localhost gives -1. The
   returned family is what the caller passes to socket(). */
static int sockaddr_of(const char *host, int port, struct sockaddr_storage *ss, socklen_t *len)
{
    memset(ss, 0, sizeof *ss);
    struct sockaddr_in *a4 = (struct sockaddr_in *)ss;
    struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)ss;
    if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)port);
        *len = sizeof *a4;
        return AF_INET;
    }
    if (inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)port);
        *len = sizeof *a6;
        return AF_INET6;
    }
    return -1;
}

/* sendmmsg may take fewer messages than asked, so the loop resumes after the last one taken. On
   -1, earlier messages may already have gone out. */
static int send_all(int fd, struct mmsghdr *m, unsigned n)
{
    unsigned done = 0;
    while (done < n) {
        int k = sendmmsg(fd, m + done, n - done, 0);
        if (k < 0)
            return -1;
        done += (unsigned)k;
    }
    return 0;
}

static int run_send(const char *host, int port, long packets, long samples, double rate)
{
    struct sockaddr_storage ss;
    socklen_t sl;
    int family = sockaddr_of(host, port, &ss, &sl);
    if (family < 0)
        return 2;
    int fd = socket(family, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    /* 28 header bytes plus two 16-bit components per sample: 360 samples make 1468 bytes, or 367
       words. */
    size_t bytes = 28 + 4 * (size_t)samples;
    /* The payloads stay zero from calloc; only the header of each slot is rewritten per packet. */
    uint8_t *slots = calloc(BATCH, bytes);
    struct mmsghdr m[BATCH];
    struct iovec v[BATCH];
    memset(m, 0, sizeof m);
    for (int i = 0; i < BATCH; ++i) {
        v[i].iov_base = slots + (size_t)i * bytes;
        v[i].iov_len = bytes;
        m[i].msg_hdr.msg_name = &ss;
        m[i].msg_hdr.msg_namelen = sl;
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    /* The context: 1 MHz-aligned rate, 16-bit items. */
    uint8_t ctx[108];
    memset(ctx, 0, sizeof ctx);
    uint32_t sec = 1700000000;
    common(ctx, 4, 0, 27, 1, sec, 0);
    put32(ctx + 28, 0xFBB98000);
    put32(ctx + 32, 0x64);
    /* Fixed point with 20 fraction bits. The cast comes before the shift, so a fraction of a hertz
       is dropped. 31.25e6 gives 0x1DCD65000000, split below into 0x1DCD and 0x65000000. */
    uint64_t fs_fixed = (uint64_t)(rate > 0 ? rate : 31.25e6) << 20;
    put32(ctx + 36, (uint32_t)(fs_fixed >> 32));
    put32(ctx + 40, (uint32_t)fs_fixed);
    put32(ctx + 76, (uint32_t)(fs_fixed >> 32));
    put32(ctx + 80, (uint32_t)fs_fixed);
    put32(ctx + 100, 0xA0000000u | (15u << 6) | 15u);
    struct iovec cv = {ctx, sizeof ctx};
    struct mmsghdr cm;
    memset(&cm, 0, sizeof cm);
    cm.msg_hdr.msg_name = &ss;
    cm.msg_hdr.msg_namelen = sl;
    cm.msg_hdr.msg_iov = &cv;
    cm.msg_hdr.msg_iovlen = 1;
    /* The context goes out before the clock starts, so it is not in the printed time. */
    if (send_all(fd, &cm, 1) != 0)
        return 3;
    /* An unpaced run still needs a nominal rate for its time stamps. */
    const double fs = rate > 0 ? rate : 31.25e6;
    const double start = now_s();
    long sent = 0;
    while (sent < packets) {
        unsigned n = packets - sent < BATCH ? (unsigned)(packets - sent) : BATCH;
        for (unsigned i = 0; i < n; ++i) {
            long k = sent + (long)i;
            /* Time is derived from the packet index, not accumulated, so rounding errors do not
               add up. With 360 samples at 31.25e6, packet 100000 falls at 1.152 s: one second and
               152000000000 ps. */
            long double t = (long double)k * (long double)samples / (long double)fs;
            uint32_t s = sec + (uint32_t)t;
            uint64_t ps = (uint64_t)((t - (long double)(uint64_t)t) * 1e12L + 0.5L);
            /* Rounding to the nearest picosecond can reach a full second, which must carry into s. */
            if (ps >= 1000000000000ull) {
                ps -= 1000000000000ull;
                ++s;
            }
            common(slots + (size_t)i * bytes, 1, (uint32_t)k, (uint32_t)(bytes / 4), 0, s, ps);
        }
        if (rate > 0) {
            /* Each batch is due at a time counted from start, so a late batch sends at once and
               does not delay the later ones. With 360 samples at 31.25e6, the second batch is due
               after 737.28 microseconds. */
            double due = start + (double)(sent * samples) / rate;
            double wait = due - now_s();
            if (wait > 0) {
                struct timespec ts = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
                nanosleep(&ts, NULL);
            }
        }
        if (send_all(fd, m, n) != 0)
            return 3;
        sent += n;
    }
    printf("%.6f\n", now_s() - start);
    close(fd);
    free(slots);
    return 0;
}

static int run_recv(int port, long packets, double timeout)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 32 << 20;
    /* The forced variant can exceed the system's limit but needs privilege; the plain option is
       the fallback and stays under that limit. */
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return 2;
    printf("ready\n");
    /* Stdout to a pipe is fully buffered, so without the flush a waiting parent would not see the
       line. */
    fflush(stdout);
    uint8_t *slots = malloc((size_t)BATCH * SLOT);
    struct mmsghdr m[BATCH];
    struct iovec v[BATCH];
    memset(m, 0, sizeof m);
    for (int i = 0; i < BATCH; ++i) {
        v[i].iov_base = slots + (size_t)i * SLOT;
        /* A slot is larger than any UDP payload over IPv4, so no datagram is truncated. */
        v[i].iov_len = SLOT;
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    long got = 0;
    double first = 0, last = 0;
    while (got < packets) {
        struct pollfd p = {fd, POLLIN, 0};
        /* The timeout starts afresh on each pass, so it limits the silence between datagrams, not
           the whole run. */
        if (poll(&p, 1, (int)(timeout * 1000)) <= 0)
            break;
        /* Takes what is queued without waiting for a full batch. The total can therefore pass
           PACKETS: asking for 100 may count 128. */
        int n = recvmmsg(fd, m, BATCH, MSG_DONTWAIT, NULL);
        if (n <= 0)
            continue;
        /* The clock is read after the first batch is taken, so a run that fits in one batch shows
           almost no time. */
        if (got == 0)
            first = now_s();
        got += n;
        last = now_s();
    }
    printf("%ld %.6f\n", got, last - first);
    close(fd);
    free(slots);
    return 0;
}

static int run_blast(const char *host, int port, const char *file, long repeat)
{
    FILE *f = fopen(file, "rb");
    if (f == NULL)
        return 2;
    uint8_t *data = malloc(64u << 20);
    size_t size = fread(data, 1, 64u << 20, f);
    fclose(f);
    size_t count = 0, at = 0;
    struct iovec *v = calloc(1 << 20, sizeof *v);
    while (at + 4 <= size) {
        uint32_t n = ((uint32_t)data[at] << 24) | ((uint32_t)data[at + 1] << 16) | ((uint32_t)data[at + 2] << 8) |
                     data[at + 3];
        /* The entry points into data without a copy, so data must outlive the sends. A prefix of
           00 00 05 BC means 1468 bytes, and the next prefix is 1472 bytes further on. */
        v[count].iov_base = data + at + 4;
        v[count].iov_len = n;
        ++count;
        at += 4 + n;
    }
    struct sockaddr_storage ss;
    socklen_t sl;
    int family = sockaddr_of(host, port, &ss, &sl);
    if (family < 0)
        return 2;
    int fd = socket(family, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    struct mmsghdr *m = calloc(count, sizeof *m);
    for (size_t i = 0; i < count; ++i) {
        m[i].msg_hdr.msg_name = &ss;
        m[i].msg_hdr.msg_namelen = sl;
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    const double start = now_s();
    for (long r = 0; r < repeat; ++r)
        for (size_t i = 0; i < count; i += BATCH) {
            /* The last batch takes the remainder: 150 datagrams go as 64, 64 and 22. */
            unsigned n = count - i < BATCH ? (unsigned)(count - i) : BATCH;
            if (send_all(fd, m + i, n) != 0)
                return 3;
        }
    printf("%.6f\n", now_s() - start);
    return 0;
}

int main(int argc, char **argv)
{
    /* argc counts the program name and the mode as well, so send takes five arguments of its own. */
    if (argc == 7 && strcmp(argv[1], "send") == 0)
        return run_send(argv[2], atoi(argv[3]), atol(argv[4]), atol(argv[5]), atof(argv[6]));
    if (argc == 5 && strcmp(argv[1], "recv") == 0)
        return run_recv(atoi(argv[2]), atol(argv[3]), atof(argv[4]));
    if (argc == 6 && strcmp(argv[1], "blast") == 0)
        return run_blast(argv[2], atoi(argv[3]), argv[4], atol(argv[5]));
    fprintf(stderr, "usage: difi_limit send HOST PORT PACKETS SAMPLES RATE | recv PORT PACKETS TIMEOUT | "
                    "blast HOST PORT FILE REPEAT\n");
    return 2;
}
