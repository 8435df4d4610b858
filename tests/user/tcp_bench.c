/*
 * Run as /init under a deterministic instruction count: what TCP over lo
 * costs in guest instructions (the timebase advances 0.4 ticks per
 * instruction under the count). A connection's life at 127.0.0.1, by call:
 * connect, accept, a 1-byte exchange each way, the client's close and the
 * server's close; then a MiB through a TCP connection over lo by copy, by
 * MSG_ZEROCOPY (its completions read from the error queue) and by splice
 * from a pipe, against the same MiB through an AF_UNIX stream pair in the
 * same run. Each figure is the least of several runs, printed after all
 * runs; the figures are shown, not checked. init exits with 0, or with the
 * number of the failed step.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "timebase.h"

#define RUNS 4
#define CONNECTIONS 40
#define CHUNK 65536
#define MIB (1u << 20)

static int con;

static void report(const char *what, unsigned long long ticks, unsigned per)
{
    /* Ticks to instructions: 2.5 instructions a tick. */
    unsigned long long insns = ticks * 5 / 2 / per;
    char text[160];
    int len = snprintf(text, sizeof text, "tcp_bench: %s: %llu instructions\n", what, insns);
    (void)!write(con, text, (size_t)len);
}

static int lo_up(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    int err = ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    return err;
}

static struct sockaddr_in lo_addr(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static unsigned long long best[5];
static const char *const steps[5] = {
    "connect to a listener on lo", "accept", "a 1-byte exchange each way", "close of the client",
    "close of the server",
};

/* CONNECTIONS lives of a connection, each call timed on its own. */
static void connections(int lfd)
{
    unsigned long long sum[5] = {0};
    struct sockaddr_in to = lo_addr(7300);
    for (int i = 0; i < CONNECTIONS; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0)
            _exit(10);
        unsigned long long t0 = timebase();
        if (connect(c, (struct sockaddr *)&to, sizeof(to)) != 0)
            _exit(11);
        unsigned long long t1 = timebase();
        int s = accept(lfd, NULL, NULL);
        unsigned long long t2 = timebase();
        char b = 'x';
        if (s < 0 || send(c, &b, 1, 0) != 1 || recv(s, &b, 1, 0) != 1 || send(s, &b, 1, 0) != 1 ||
            recv(c, &b, 1, 0) != 1)
            _exit(12);
        unsigned long long t3 = timebase();
        close(c);
        unsigned long long t4 = timebase();
        close(s);
        unsigned long long t5 = timebase();
        sum[0] += t1 - t0;
        sum[1] += t2 - t1;
        sum[2] += t3 - t2;
        sum[3] += t4 - t3;
        sum[4] += t5 - t4;
    }
    for (int k = 0; k < 5; k++)
        if (!best[k] || sum[k] < best[k])
            best[k] = sum[k];
}

static unsigned char out[CHUNK], in[CHUNK];

enum { BY_COPY, BY_ZEROCOPY, BY_SPLICE };

/* A MiB from tx to rx in chunks, each read whole before the next. */
static unsigned long long one_mib(int tx, int rx, int how, int pipe_fd[2])
{
    unsigned long long t0 = timebase();
    for (unsigned done = 0; done < MIB; done += CHUNK) {
        ssize_t n;
        if (how == BY_SPLICE) {
            if (write(pipe_fd[1], out, CHUNK) != CHUNK)
                _exit(20);
            n = splice(pipe_fd[0], NULL, tx, NULL, CHUNK, 0);
        } else {
            n = send(tx, out, CHUNK, how == BY_ZEROCOPY ? MSG_ZEROCOPY : 0);
        }
        if (n != CHUNK)
            _exit(21);
        for (size_t got = 0; got < CHUNK;) {
            ssize_t m = recv(rx, in + got, CHUNK - got, 0);
            if (m <= 0)
                _exit(22);
            got += (size_t)m;
        }
        if (how == BY_ZEROCOPY) {
            /* The completions of what was sent, as a user of the flag
             * must read them. */
            char control[128];
            struct msghdr msg;
            memset(&msg, 0, sizeof(msg));
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            while (recvmsg(tx, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0)
                msg.msg_controllen = sizeof(control);
        }
    }
    return timebase() - t0;
}

int main(void)
{
    con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    if (lo_up() != 0)
        _exit(2);
    int lfd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in at = lo_addr(7300);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (lfd < 0 || bind(lfd, (struct sockaddr *)&at, sizeof(at)) != 0 || listen(lfd, 8) != 0)
        _exit(3);

    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, (struct sockaddr *)&at, sizeof(at)) != 0)
        _exit(4);
    int s = accept(lfd, NULL, NULL);
    int zc = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || zc < 0 || setsockopt(zc, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) != 0 ||
        connect(zc, (struct sockaddr *)&at, sizeof(at)) != 0)
        _exit(5);
    int zs = accept(lfd, NULL, NULL);
    int ux[2], p[2];
    if (zs < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, ux) != 0 || pipe(p) != 0)
        _exit(6);
    fcntl(p[1], F_SETPIPE_SZ, CHUNK);
    for (int i = 0; i < CHUNK; i++)
        out[i] = (unsigned char)(i * 7);

    unsigned long long copy = ~0ull, zero = ~0ull, spl = ~0ull, unix_copy = ~0ull;
    for (int run = 0; run < RUNS; run++) {
        connections(lfd);
        unsigned long long t = one_mib(c, s, BY_COPY, p);
        copy = t < copy ? t : copy;
        t = one_mib(zc, zs, BY_ZEROCOPY, p);
        zero = t < zero ? t : zero;
        t = one_mib(c, s, BY_SPLICE, p);
        spl = t < spl ? t : spl;
        t = one_mib(ux[0], ux[1], BY_COPY, p);
        unix_copy = t < unix_copy ? t : unix_copy;
    }
    if (memcmp(in, out, CHUNK))
        _exit(7);
    for (int k = 0; k < 5; k++)
        report(steps[k], best[k], CONNECTIONS);
    report("a MiB over lo TCP by copy", copy, 1);
    report("a MiB over lo TCP by MSG_ZEROCOPY", zero, 1);
    report("a MiB over lo TCP by splice from a pipe", spl, 1);
    report("a MiB through an AF_UNIX stream pair", unix_copy, 1);
    (void)!write(con, "tcp_bench: done\n", 16);
    return 0;
}
