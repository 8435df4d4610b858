/*
 * Network group "tcp6", run as /init: TCP over IPv6 on the big-endian
 * board. Streams between AF_INET6 sockets over ::1 (lo has it once it is
 * up); a dual-stack listener on [::] reached from 127.0.0.1 (the child's
 * names IPv4-mapped, data both ways); an AF_INET6 socket connected to
 * ::ffff:127.0.0.1 on an IPv4 listener; IPV6_V6ONLY on a listener (IPv4
 * refused) and on a connecting socket; the connect() errors of a multicast
 * and an unscoped link-local destination; and /proc/net/tcp6 (its header,
 * a listener, a mapped child with the address words as the board stores
 * them, no IPv4 socket). Reported in TAP.
 */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "netcheck.h"

enum {
    DUAL_PORT = 6000,  /* 0x1770 */
    V6ONLY_PORT = 6001,
    V4_PORT = 6002,    /* 0x1772 */
    NATIVE_PORT = 6003,
    CHUNK = 65536,
};

static int tcp6_socket(void)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

static struct sockaddr_in6 addr6(const char *text, uint16_t port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

/* A listener on [text]:port, IPv6-only when asked: the descriptor or -1. */
static int listen6(const char *text, uint16_t port, int v6only)
{
    int fd = tcp6_socket();
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    struct sockaddr_in6 a = addr6(text, port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* 0 or -errno of connecting fd to [text]:port. */
static int connect6(int fd, const char *text, uint16_t port)
{
    struct sockaddr_in6 a = addr6(text, port);
    return connect(fd, (struct sockaddr *)&a, sizeof a) == 0 ? 0 : -errno;
}

static int connect4(int fd, uint16_t port)
{
    struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
    return connect(fd, (struct sockaddr *)&a, sizeof a) == 0 ? 0 : -errno;
}

static int is_mapped_loopback(const struct sockaddr_in6 *a)
{
    struct in6_addr want;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &want);
    return a->sin6_family == AF_INET6 && !memcmp(&a->sin6_addr, &want, 16);
}

/* len bytes of a pattern written to out by a child process and read back
   from in, checked: 0 when all arrived as written. */
static int stream(int out, int in, size_t len)
{
    static unsigned char buf[CHUNK], got[CHUNK];
    for (size_t i = 0; i < sizeof buf; i++)
        buf[i] = (unsigned char)(i * 7 + 3);
    pid_t pid = fork();
    if (pid == 0) {
        size_t done = 0;
        while (done < len) {
            size_t off = done % sizeof buf, n = sizeof buf - off;
            if (n > len - done)
                n = len - done;
            ssize_t w = write(out, buf + off, n);
            if (w <= 0)
                _exit(1);
            done += (size_t)w;
        }
        _exit(0);
    }
    size_t total = 0;
    int bad = 0;
    while (total < len) {
        ssize_t r = read(in, got, sizeof got);
        if (r <= 0) {
            bad = 1;
            break;
        }
        for (ssize_t i = 0; i < r; i++)
            if (got[i] != buf[(total + (size_t)i) % sizeof buf])
                bad = 1;
        total += (size_t)r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return bad || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? -1 : 0;
}

/* The /proc/net/tcp6 line whose local port is port (hex) and state st, or
   NULL. */
static const char *tcp6_line(const char *text, const char *local_port, const char *state)
{
    for (const char *p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : NULL) {
        /* "%4d: " then 32 hex digits, ':' and the port, ' ' and 32 more,
           ':' and the port, ' ' and the state. */
        const char *lp = p + 6 + 32 + 1;
        const char *st = lp + 4 + 1 + 32 + 1 + 4 + 1;
        if (strlen(p) > (size_t)(st - p) + 2 && !strncmp(lp, local_port, 4) && !strncmp(st, state, 2))
            return p;
    }
    return NULL;
}

int main(void)
{
    tap_plan(15);
    tap_timeout(120);
    net_mount_views();
    tap_diag("group tcp6");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);

    /* A native IPv6 connection over ::1, which address configuration gives
       lo when it comes up. */
    int nl = listen6("::1", NATIVE_PORT, 1);
    int lerr = nl < 0 ? errno : 0;
    int nc = tcp6_socket();
    int cerr = nl >= 0 ? connect6(nc, "::1", NATIVE_PORT) : -1;
    int na = cerr == 0 ? accept(nl, NULL, NULL) : -1;
    tap_ok(nl >= 0 && cerr == 0 && na >= 0, "a connection over ::1 (listen errno %d, connect %d)", lerr, cerr);
    tap_ok(na >= 0 && stream(nc, na, 1 << 20) == 0 && stream(na, nc, 100000) == 0,
           "1 MiB and 100000 bytes cross it as written");
    close(na);
    close(nc);
    close(nl);

    /* The dual-stack listener and an IPv4 peer. */
    int l = listen6("::", DUAL_PORT, 0);
    tap_ok(l >= 0, "a dual-stack listener on [::]:%d", DUAL_PORT);
    int c4 = socket(AF_INET, SOCK_STREAM, 0);
    int c4err = connect4(c4, DUAL_PORT);
    struct sockaddr_in6 peer, self;
    socklen_t plen = sizeof peer, slen = sizeof self;
    int a = c4err == 0 ? accept(l, (struct sockaddr *)&peer, &plen) : -1;
    getsockname(a, (struct sockaddr *)&self, &slen);
    tap_ok(a >= 0 && plen == sizeof peer && is_mapped_loopback(&peer) && is_mapped_loopback(&self) &&
               ntohs(self.sin6_port) == DUAL_PORT,
           "127.0.0.1 reaches it: the child's peer and own names are ::ffff:127.0.0.1 (connect %d)", c4err);
    tap_ok(a >= 0 && stream(c4, a, 300000) == 0 && stream(a, c4, 300000) == 0,
           "300000 bytes each way between the IPv4 socket and the mapped child");

    /* /proc/net/tcp6 on this big-endian board. */
    int l4 = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any4 = {AF_INET, htons(V4_PORT), {htonl(INADDR_LOOPBACK)}, {0}};
    int l4ok = bind(l4, (struct sockaddr *)&any4, sizeof any4) == 0 && listen(l4, 1) == 0;
    const char *text = net_slurp("/proc/net/tcp6");
    static const char header[] = "  sl  local_address                         remote_address                        st "
                                 "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    tap_ok(!strncmp(text, header, sizeof header - 1), "/proc/net/tcp6 starts with its header");
    const char *ll = tcp6_line(text, "1770", "0A");
    tap_ok(ll && !strncmp(ll + 6, "00000000000000000000000000000000:1770 00000000000000000000000000000000:0000 0A", 78),
           "the listener's line: [::]:1770, state 0A");
    const char *cl = tcp6_line(text, "1770", "01");
    tap_ok(cl && !strncmp(cl + 6, "00000000000000000000FFFF7F000001:1770 00000000000000000000FFFF7F000001:", 71),
           "the mapped child's line shows ::ffff:127.0.0.1 in the words the board stores");
    tap_ok(l4ok && !tcp6_line(text, "1772", "0A"), "the IPv4 listener is not listed");
    close(a);
    close(c4);

    /* An AF_INET6 socket connected to the IPv4 listener through its mapped
       address. */
    int m = tcp6_socket();
    int merr = connect6(m, "::ffff:127.0.0.1", V4_PORT);
    int ma = merr == 0 ? accept(l4, NULL, NULL) : -1;
    tap_ok(ma >= 0 && stream(m, ma, 100000) == 0, "::ffff:127.0.0.1 reaches an IPv4 listener and carries data (%d)",
           merr);
    close(ma);
    close(m);

    /* IPV6_V6ONLY. */
    int lv6 = listen6("::", V6ONLY_PORT, 1);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    tap_ok(lv6 >= 0 && connect4(c, V6ONLY_PORT) == -ECONNREFUSED, "an IPv6-only listener refuses 127.0.0.1");
    close(c);
    int one = 1;
    c = tcp6_socket();
    setsockopt(c, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    tap_ok(connect6(c, "::ffff:127.0.0.1", V4_PORT) == -ENETUNREACH,
           "an IPv6-only socket cannot connect to a mapped address (ENETUNREACH)");
    close(c);

    /* connect() errors. */
    c = tcp6_socket();
    tap_ok(connect6(c, "ff02::1", DUAL_PORT) == -ENETUNREACH, "connect to ff02::1 fails with ENETUNREACH");
    close(c);
    c = tcp6_socket();
    tap_ok(connect6(c, "fe80::1", DUAL_PORT) == -EINVAL, "connect to fe80::1 without a scope fails with EINVAL");
    close(c);

    close(lv6);
    close(l4);
    close(l);
    return 0;
}
