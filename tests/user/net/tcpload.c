/*
 * Network group "tcpload", run as /init under a deterministic instruction
 * count (so that idle waits pass in no time): TCP in volume over lo between
 * processes. 64 MiB through one connection over 127.0.0.1 and over ::1,
 * checked by a running hash on each side; 1,000 round trips of 64 bytes
 * over each, echoed by another process; 1,000 short connections in a loop
 * over each, to a server in another process (each a request and a reply,
 * the client closing first), which leave exactly 1,000 TIME_WAIT lines and
 * nothing else in /proc/net/tcp and tcp6 (with tcp_max_tw_buckets raised
 * above the loops' count for the run); a connect from an automatic port
 * range of two ports whose TIME_WAIT records hold the same four-tuples,
 * refused with tcp_tw_reuse 0 and taking a record over with 2 once a
 * second has passed; an orphan in FIN_WAIT2 that tcp_fin_timeout ends;
 * and, once TIME_WAIT's minute has passed, no line left but a listener's.
 * The figures (bytes per guest instruction of the transfers, guest
 * instructions per round trip and per connection, 1 ns of guest time being
 * one instruction) are printed as diagnostics. Reported in TAP.
 */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include "netcheck.h"

enum {
    BULK_PORT = 7300,
    LOOP_PORT = 7301,
    LOOP6_PORT = 7304,
    RTT_PORT = 7305,
    ROUND_TRIPS = 1000,
    REUSE_PORT = 7302,
    FIN_PORT = 7303,
    BULK_BYTES = 64 << 20,
    CHUNK = 65536,
    LOOPS = 1000,
    ST_ESTABLISHED = 1,
    ST_FIN_WAIT2 = 5,
    ST_TIME_WAIT = 6,
    ST_CLOSE_WAIT = 8,
    ST_LISTEN = 10,
};

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int with_timeouts(int fd)
{
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

/* An address of the family (AF_INET: 127.0.0.1, AF_INET6: ::1) and port. */
static socklen_t lo_sockaddr(int family, uint16_t port, struct sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        return sizeof *a;
    }
    struct sockaddr_in *a = (struct sockaddr_in *)ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
}

/* A socket of the family bound to the loopback address and port (0: any
   port), with SO_REUSEADDR when asked: the descriptor or -errno. */
static int bound_socket(int family, uint16_t port, int reuse)
{
    int fd = with_timeouts(socket(family, SOCK_STREAM, 0));
    if (fd < 0)
        return -errno;
    int one = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_storage ss;
    socklen_t len = lo_sockaddr(family, port, &ss);
    if (bind(fd, (struct sockaddr *)&ss, len) != 0) {
        int e = -errno;
        close(fd);
        return e;
    }
    return fd;
}

static int listen_on(int family, uint16_t port)
{
    int fd = bound_socket(family, port, 1);
    if (fd < 0 || listen(fd, 64) != 0)
        return -1;
    return fd;
}

static int connect_lo(int fd, int family, uint16_t port)
{
    struct sockaddr_storage ss;
    socklen_t len = lo_sockaddr(family, port, &ss);
    return connect(fd, (struct sockaddr *)&ss, len) == 0 ? 0 : -errno;
}

static uint16_t port_of(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, (struct sockaddr *)&ss, &len) != 0)
        return 0;
    return ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
                                          : ((struct sockaddr_in *)&ss)->sin_port);
}

static int write_sysctl(const char *name, long value)
{
    char path[96], text[24];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    snprintf(text, sizeof text, "%ld", value);
    return net_write_file(path, text);
}

static long read_sysctl(const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    const char *text = net_slurp(path);
    char *end;
    long v = strtol(text, &end, 10);
    return end == text ? -1 : v;
}

/* ---- one connection in volume ------------------------------------------ */

/* The byte stream both ends agree on: xorshift words, written big-endian
   one after the other. Each end hashes the words in order (FNV-1a over
   words), so that a lost, repeated or moved piece changes the hash. */
static uint32_t hash_word(uint32_t h, uint32_t w) { return (h ^ w) * 16777619u; }

/* The writer, in a child: BULK_BYTES of the stream to fd, then its hash
   through the pipe. */
static void bulk_writer(int fd, int report)
{
    static unsigned char buf[CHUNK];
    uint32_t x = 0x9e3779b9u, h = 2166136261u;
    size_t done = 0;
    while (done < BULK_BYTES) {
        for (size_t i = 0; i < sizeof buf; i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            h = hash_word(h, x);
            buf[i] = (unsigned char)(x >> 24);
            buf[i + 1] = (unsigned char)(x >> 16);
            buf[i + 2] = (unsigned char)(x >> 8);
            buf[i + 3] = (unsigned char)x;
        }
        size_t at = 0;
        while (at < sizeof buf) {
            ssize_t w = send(fd, buf + at, sizeof buf - at, 0);
            if (w <= 0)
                _exit(1);
            at += (size_t)w;
        }
        done += sizeof buf;
    }
    shutdown(fd, SHUT_WR);
    _exit(write(report, &h, sizeof h) == sizeof h ? 0 : 2);
}

/* 64 MiB from a child to this process over one connection of the family:
   the child's hash and the reader's agree, and the end follows. */
static void check_bulk(int family, const char *name)
{
    static unsigned char buf[CHUNK + 3];
    int l = listen_on(family, BULK_PORT);
    int c = with_timeouts(socket(family, SOCK_STREAM, 0));
    int ce = l >= 0 ? connect_lo(c, family, BULK_PORT) : -1;
    int s = ce == 0 ? with_timeouts(accept(l, NULL, NULL)) : -1;
    int pipefd[2];
    if (s < 0 || pipe(pipefd) != 0) {
        tap_ok(0, "a connection over %s for the transfer (%d)", name, ce);
        tap_skip("no connection", "64 MiB over %s", name);
        return;
    }
    long long t0 = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
        close(s);
        close(pipefd[0]);
        bulk_writer(c, pipefd[1]);
    }
    close(pipefd[1]);
    close(c);
    tap_ok(1, "a connection over %s for the transfer", name);
    /* Odd read sizes, so that reads end anywhere inside the writer's
       chunks and words; the bytes of an unfinished word wait at the front
       of the buffer for the next read. */
    uint32_t h = 2166136261u;
    size_t total = 0, carry = 0;
    int err = 0;
    for (unsigned i = 0;; i++) {
        ssize_t n = recv(s, buf + carry, CHUNK - (i % 4), 0);
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        total += (size_t)n;
        size_t have = carry + (size_t)n, words = have / 4;
        for (size_t w = 0; w < words; w++) {
            const unsigned char *p = buf + 4 * w;
            h = hash_word(h, (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
        }
        carry = have % 4;
        memmove(buf, buf + 4 * words, carry);
    }
    long long took = now_ns() - t0;
    uint32_t wh = 0;
    ssize_t got = read(pipefd[0], &wh, sizeof wh);
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(err == 0 && total == BULK_BYTES && carry == 0 && got == sizeof wh && wh == h && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0,
           "64 MiB over %s from another process: the hashes agree (%zu bytes, %08x and %08x, errno %d, status %#x)",
           name, total, (unsigned)wh, (unsigned)h, err, (unsigned)status);
    if (took > 0)
        tap_diag("%s: 64 MiB in %lld guest instructions, %lld.%03lld bytes per instruction (both ends and the "
                 "hashes)",
                 name, took, (long long)BULK_BYTES / took, (long long)BULK_BYTES * 1000 / took % 1000);
    close(pipefd[0]);
    close(s);
    close(l);
}

/* ---- round trips ------------------------------------------------------ */

/* ROUND_TRIPS messages of 64 bytes over one connection of the family,
   each echoed by a child before the next is sent: all come back as sent.
   The figure is the guest instructions of one round trip (both processes,
   the kernel's paths and the switches between them). */
static void check_round_trips(int family, const char *name)
{
    int l = listen_on(family, RTT_PORT);
    int c = with_timeouts(socket(family, SOCK_STREAM, 0));
    int ce = l >= 0 ? connect_lo(c, family, RTT_PORT) : -1;
    int s = ce == 0 ? with_timeouts(accept(l, NULL, NULL)) : -1;
    pid_t pid = s >= 0 ? fork() : -1;
    if (pid == 0) {
        close(c);
        unsigned char msg[64];
        for (;;) {
            size_t got = 0;
            while (got < sizeof msg) {
                ssize_t n = recv(s, msg + got, sizeof msg - got, 0);
                if (n <= 0)
                    _exit(n == 0 && got == 0 ? 0 : 1);
                got += (size_t)n;
            }
            if (send(s, msg, sizeof msg, 0) != (ssize_t)sizeof msg)
                _exit(2);
        }
    }
    if (s >= 0)
        close(s);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int bad = pid > 0 ? 0 : -1;
    long long t0 = now_ns();
    for (int i = 0; !bad && i < ROUND_TRIPS; i++) {
        unsigned char out[64], back[64];
        memset(out, i & 0xff, sizeof out);
        out[0] = (unsigned char)(i >> 8);
        size_t got = 0;
        if (send(c, out, sizeof out, 0) != (ssize_t)sizeof out)
            bad = 1;
        while (!bad && got < sizeof back) {
            ssize_t n = recv(c, back + got, sizeof back - got, 0);
            if (n <= 0)
                bad = 2;
            else
                got += (size_t)n;
        }
        if (!bad && memcmp(out, back, sizeof out))
            bad = 3;
    }
    long long took = now_ns() - t0;
    close(c);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    tap_ok(bad == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "%d round trips of 64 bytes over %s, echoed by another process (%d, status %#x)", ROUND_TRIPS, name, bad,
           (unsigned)status);
    tap_diag("%s: a round trip of 64 bytes in %lld guest instructions", name, took / ROUND_TRIPS);
    close(l);
}

/* ---- /proc/net/tcp and tcp6 in volume ----------------------------------- */

/* Counts of the lines of /proc/net/tcp (or tcp6) that have port at one
   end (and, when peer is not 0, peer at the other), by state (index 0 to
   15), and the lines of all. */
struct tcp_census {
    int by_state[16];
    int lines, matched, bad;
};

static void census_line(const char *line, int family, uint16_t port, uint16_t peer, struct tcp_census *cs)
{
    unsigned lport, rport, state;
    const char *format = family == AF_INET6 ? "%*d: %*32[0-9A-F]:%4X %*32[0-9A-F]:%4X %2X"
                                            : "%*d: %*8X:%4X %*8X:%4X %2X";
    if (sscanf(line, format, &lport, &rport, &state) != 3) {
        cs->bad++;
        return;
    }
    cs->lines++;
    int match = peer ? (lport == port && rport == peer) || (lport == peer && rport == port)
                     : lport == port || rport == port;
    if (match && state < 16) {
        cs->by_state[state]++;
        cs->matched++;
    }
}

/* Reads the family's whole file in pieces (it is far larger than one
   buffer): 0, or -1 when it cannot be read or a line is longer than any
   line of its format. */
static int tcp_census_of(int family, uint16_t port, uint16_t peer, struct tcp_census *cs)
{
    memset(cs, 0, sizeof *cs);
    int fd = open(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[4096], line[256];
    size_t len = 0;
    int first = 1, err = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                if (len + 1 >= sizeof line)
                    err = -1;
                else
                    line[len++] = buf[i];
                continue;
            }
            line[len] = 0;
            if (!first)
                census_line(line, family, port, peer, cs);
            first = 0;
            len = 0;
        }
    }
    close(fd);
    return n < 0 || len != 0 ? -1 : err;
}

static int tcp_census(uint16_t port, uint16_t peer, struct tcp_census *cs)
{
    return tcp_census_of(AF_INET, port, peer, cs);
}

/* ---- many short connections -------------------------------------------- */

/* The server of the loop, in a child: LOOPS connections accepted, each
   request answered, the end read, the socket closed. Its exit status is
   0, or the step that failed first. */
static void loop_server(int l)
{
    for (int i = 0; i < LOOPS; i++) {
        char buf[8];
        int s = accept(l, NULL, NULL);
        if (s < 0)
            _exit(11);
        with_timeouts(s);
        if (recv(s, buf, sizeof buf, 0) != 4 || memcmp(buf, "ping", 4))
            _exit(12);
        if (send(s, "pong", 4, 0) != 4)
            _exit(13);
        if (recv(s, buf, sizeof buf, 0) != 0)
            _exit(14);
        close(s);
    }
    _exit(0);
}

/* One request and its reply from the client's side, which closes first:
   0, or the step that failed. */
static int short_connection(int family, uint16_t port)
{
    int c = with_timeouts(socket(family, SOCK_STREAM, 0));
    if (c < 0)
        return 1;
    char buf[8];
    int step = connect_lo(c, family, port) ? 2 : 0;
    if (!step && send(c, "ping", 4, 0) != 4)
        step = 3;
    if (!step && (recv(c, buf, sizeof buf, 0) != 4 || memcmp(buf, "pong", 4)))
        step = 4;
    close(c);
    return step;
}

/* The TIME_WAIT limit the system started with (half its established
   buckets, fewer than the loop's records on a small board). */
static long tw_buckets_default;

/* LOOPS connections of the family from this process to a server in
   another, then the file of the family: the listener and one TIME_WAIT
   record per connection, nothing else. */
static void check_many_connections(int family, const char *name, uint16_t port)
{
    int l = listen_on(family, port);
    int failed = 0, first_step = 0;
    long long t0 = now_ns();
    pid_t pid = l >= 0 ? fork() : -1;
    if (pid == 0)
        loop_server(l);
    for (int i = 0; pid > 0 && i < LOOPS; i++) {
        int step = short_connection(family, port);
        if (step) {
            if (!failed)
                first_step = step;
            failed++;
        }
    }
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    long long took = now_ns() - t0;
    tap_ok(pid > 0 && failed == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "%d short connections over %s to a server in another process, each a request and a reply (%d failed, "
           "the first at step %d; server status %#x)",
           LOOPS, name, failed, first_step, (unsigned)status);
    tap_diag("%s: %d connections in %lld guest instructions, %lld each", name, LOOPS, took, took / LOOPS);
    usleep(50000);
    struct tcp_census cs;
    int e = tcp_census_of(family, port, 0, &cs);
    tap_ok(e == 0 && cs.bad == 0 && cs.by_state[ST_TIME_WAIT] == LOOPS && cs.by_state[ST_LISTEN] == 1 &&
               cs.matched == LOOPS + 1,
           "%s: the listener and %d TIME_WAIT lines, nothing else on the port (%d TIME_WAIT of %d lines, %d "
           "unreadable)",
           family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", LOOPS, cs.by_state[ST_TIME_WAIT], cs.matched,
           cs.bad);
    close(l);
}

static void check_connection_loops(void)
{
    tw_buckets_default = read_sysctl("tcp_max_tw_buckets");
    int raised = write_sysctl("tcp_max_tw_buckets", 4 * LOOPS);
    long buckets = read_sysctl("tcp_max_tw_buckets");
    /* Without reuse every connection takes a port of its own, so that the
       count of records is exact. */
    int off = write_sysctl("tcp_tw_reuse", 0);
    tap_ok(raised == 0 && buckets == 4 * LOOPS && off == 0,
           "tcp_max_tw_buckets raised to %ld from %ld for the loops, tcp_tw_reuse 0", buckets, tw_buckets_default);
    check_many_connections(AF_INET, "127.0.0.1", LOOP_PORT);
    check_many_connections(AF_INET6, "::1", LOOP6_PORT);
    write_sysctl("tcp_tw_reuse", 2);
}

/* ---- TIME_WAIT taken over, FIN_WAIT2 ended ----------------------------- */

/* The automatic ports, narrowed to two for the reuse checks: every
   connect to REUSE_PORT then meets the TIME_WAIT records of both. */
static const char reuse_range[] = "40100 40101";

/* Two connections from the two automatic ports, each closed by the client
   first, leaving their TIME_WAIT records: 0 or the failed step. */
static int leave_time_waits(int l)
{
    int c[2], s[2];
    for (int i = 0; i < 2; i++) {
        c[i] = with_timeouts(socket(AF_INET, SOCK_STREAM, 0));
        if (connect_lo(c[i], AF_INET, REUSE_PORT) != 0)
            return 1;
        s[i] = accept(l, NULL, NULL);
        if (s[i] < 0)
            return 2;
    }
    for (int i = 0; i < 2; i++) {
        close(c[i]);
        usleep(20000);
        close(s[i]);
    }
    usleep(20000);
    return 0;
}

/* Connect to REUSE_PORT from an automatic port: 0 or -errno, with the
   connected socket in *fd (or -1). */
static int connect_auto(int *fd)
{
    *fd = with_timeouts(socket(AF_INET, SOCK_STREAM, 0));
    int err = connect_lo(*fd, AF_INET, REUSE_PORT);
    if (err) {
        close(*fd);
        *fd = -1;
    }
    return err;
}

static void check_tw_reuse(void)
{
    const char *range_path = "/proc/sys/net/ipv4/ip_local_port_range";
    int l = listen_on(AF_INET, REUSE_PORT);
    int narrowed = net_write_file(range_path, reuse_range);
    int left = l >= 0 && narrowed == 0 ? leave_time_waits(l) : -1;
    struct tcp_census before;
    tcp_census(REUSE_PORT, 0, &before);
    int off = write_sysctl("tcp_tw_reuse", 0);
    int c;
    int refused = connect_auto(&c);
    if (c >= 0)
        close(c);
    tap_ok(narrowed == 0 && left == 0 && off == 0 && before.by_state[ST_TIME_WAIT] == 2 && refused == -EADDRNOTAVAIL,
           "tcp_tw_reuse 0: with both automatic ports in TIME_WAIT towards the port, connect is EADDRNOTAVAIL (%d, %d)",
           before.by_state[ST_TIME_WAIT], refused);

    /* The loopback setting takes over a record whose last timestamp is a
       second old. */
    int on = write_sysctl("tcp_tw_reuse", 2);
    long reads = read_sysctl("tcp_tw_reuse");
    usleep(1100000);
    int taken = connect_auto(&c);
    uint16_t cport = c >= 0 ? port_of(c) : 0;
    int s = taken == 0 ? accept(l, NULL, NULL) : -1;
    struct tcp_census after;
    tcp_census(REUSE_PORT, 0, &after);
    char b = 0;
    int data = s >= 0 && send(c, "r", 1, 0) == 1 && recv(s, &b, 1, 0) == 1 && b == 'r';
    tap_ok(on == 0 && reads == 2 && taken == 0 && (cport == 40100 || cport == 40101) && data &&
               after.by_state[ST_TIME_WAIT] == 1 && after.by_state[ST_ESTABLISHED] == 2,
           "tcp_tw_reuse 2: a second later the connect takes one record's port over and carries data (%d, port %u, "
           "%d TIME_WAIT, %d ESTABLISHED)",
           taken, cport, after.by_state[ST_TIME_WAIT], after.by_state[ST_ESTABLISHED]);
    net_write_file(range_path, "32768 60999");
    if (c >= 0)
        close(c);
    if (s >= 0)
        close(s);
    close(l);
}

/* An orphan whose peer never closes waits in FIN_WAIT2 for
   tcp_fin_timeout, then goes; the peer stays in CLOSE_WAIT. */
static void check_fin_timeout(void)
{
    long dflt = read_sysctl("tcp_fin_timeout");
    int set = write_sysctl("tcp_fin_timeout", 2);
    long reads = read_sysctl("tcp_fin_timeout");
    int l = listen_on(AF_INET, FIN_PORT);
    int c = with_timeouts(socket(AF_INET, SOCK_STREAM, 0));
    int ce = l >= 0 ? connect_lo(c, AF_INET, FIN_PORT) : -1;
    int s = ce == 0 ? accept(l, NULL, NULL) : -1;
    uint16_t cport = port_of(c);
    close(c);
    usleep(100000);
    struct tcp_census during, after;
    tcp_census(cport, FIN_PORT, &during);
    usleep(2500000);
    tcp_census(cport, FIN_PORT, &after);
    tap_ok(dflt == 60 && set == 0 && reads == 2 && s >= 0 && during.by_state[ST_FIN_WAIT2] == 1 &&
               during.by_state[ST_CLOSE_WAIT] == 1 && during.matched == 2 && after.by_state[ST_FIN_WAIT2] == 0 &&
               after.by_state[ST_CLOSE_WAIT] == 1 && after.matched == 1,
           "tcp_fin_timeout 2 (from %ld, reads %ld): the orphan's FIN_WAIT2 line is gone after 2 s, the peer stays "
           "in CLOSE_WAIT (%d and %d of %d, then %d and %d of %d)",
           dflt, reads, during.by_state[ST_FIN_WAIT2], during.by_state[ST_CLOSE_WAIT], during.matched,
           after.by_state[ST_FIN_WAIT2], after.by_state[ST_CLOSE_WAIT], after.matched);
    write_sysctl("tcp_fin_timeout", dflt > 0 ? dflt : 60);
    if (s >= 0)
        close(s);
    close(l);
}

/* Once the last TIME_WAIT record is a minute old, /proc/net/tcp lists
   nothing but the listeners still open. */
static void check_all_gone(int keep)
{
    sleep(61);
    struct tcp_census cs, cs6;
    int e = tcp_census(BULK_PORT, 0, &cs);
    int e6 = tcp_census_of(AF_INET6, BULK_PORT, 0, &cs6);
    tap_ok(e == 0 && e6 == 0 && cs.bad == 0 && cs.lines == 1 && cs.by_state[ST_LISTEN] == 1 && cs6.lines == 0,
           "a minute on, /proc/net/tcp has one line, the listener still open, and /proc/net/tcp6 none (%d and %d lines)",
           cs.lines, cs6.lines);
    close(keep);
    if (tw_buckets_default > 0)
        write_sysctl("tcp_max_tw_buckets", tw_buckets_default);
}

int main(void)
{
    tap_plan(16);
    tap_timeout(170);
    net_mount_views();
    tap_diag("group tcpload");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);

    check_bulk(AF_INET, "127.0.0.1");
    check_bulk(AF_INET6, "::1");
    check_round_trips(AF_INET, "127.0.0.1");
    check_round_trips(AF_INET6, "::1");
    check_connection_loops();
    check_tw_reuse();
    check_fin_timeout();
    check_all_gone(listen_on(AF_INET, BULK_PORT));
    return tap_done();
}
