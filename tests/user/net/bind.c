/*
 * Network group "bind", run as /init: which pairs of sockets may share a
 * port, over TCP and UDP alike. A table of two binds (TCP sockets listen
 * where the case says so) over lo, with 127.0.0.1, ::1, fd00::1 and
 * fd00::2: the wildcard and specific addresses of both families,
 * IPv4-mapped addresses, IPV6_V6ONLY on either side, SO_REUSEADDR, and
 * SO_REUSEPORT with the owner of each socket. Each case gives the second
 * socket's result, and once both are closed its bind must succeed alone
 * (nothing of a refused bind or of the closed sockets holds the port).
 * Reported in TAP.
 */
#include <netinet/in.h>
#include <stdlib.h>

#include "netcheck.h"

enum { BASE_PORT = 7300 };

enum {
    V6ONLY = 1,     /* IPV6_V6ONLY set before the bind */
    REUSEADDR = 2,  /* SO_REUSEADDR */
    REUSEPORT = 4,  /* SO_REUSEPORT */
    LISTEN = 8,     /* a TCP socket listens after its bind */
};

enum { TCP = 1, UDP = 2, BOTH = TCP | UDP };

/* One of a case's two sockets: its address, options and owner. */
struct bind_side {
    const char *addr; /* an IPv4 text is an AF_INET socket */
    unsigned flags;
    unsigned uid; /* the socket's owner */
};

struct bind_case {
    const char *name;
    struct bind_side first, second;
    int want; /* the second's bind (and listen): 0 or an errno */
    unsigned protos;
};

static const struct bind_case cases[] = {
    /* IPv6 addresses. */
    {"[::1] twice", {"::1", 0, 0}, {"::1", 0, 0}, EADDRINUSE, BOTH},
    {"[fd00::1] twice", {"fd00::1", 0, 0}, {"fd00::1", 0, 0}, EADDRINUSE, BOTH},
    {"[fd00::1] then [fd00::2]", {"fd00::1", 0, 0}, {"fd00::2", 0, 0}, 0, BOTH},
    {"[::1] then [::]", {"::1", 0, 0}, {"::", 0, 0}, EADDRINUSE, BOTH},
    {"[::] then [::1]", {"::", 0, 0}, {"::1", 0, 0}, EADDRINUSE, BOTH},
    {"[fd00::2] then [::] IPv6-only", {"fd00::2", 0, 0}, {"::", V6ONLY, 0}, EADDRINUSE, BOTH},
    {"[::] IPv6-only then [fd00::2]", {"::", V6ONLY, 0}, {"fd00::2", 0, 0}, EADDRINUSE, BOTH},
    {"[::] IPv6-only twice", {"::", V6ONLY, 0}, {"::", V6ONLY, 0}, EADDRINUSE, BOTH},
    {"[::] then [::] IPv6-only", {"::", 0, 0}, {"::", V6ONLY, 0}, EADDRINUSE, BOTH},
    /* IPv4 beside IPv6: the two sockets of a server on both families. */
    {"0.0.0.0 then [::] IPv6-only, both listening", {"0.0.0.0", LISTEN, 0}, {"::", V6ONLY | LISTEN, 0}, 0, BOTH},
    {"[::] IPv6-only then 0.0.0.0, both listening", {"::", V6ONLY | LISTEN, 0}, {"0.0.0.0", LISTEN, 0}, 0, BOTH},
    {"127.0.0.1 then [::] IPv6-only", {"127.0.0.1", 0, 0}, {"::", V6ONLY, 0}, 0, BOTH},
    {"[::] IPv6-only then 127.0.0.1", {"::", V6ONLY, 0}, {"127.0.0.1", 0, 0}, 0, BOTH},
    {"0.0.0.0 then [::]", {"0.0.0.0", 0, 0}, {"::", 0, 0}, EADDRINUSE, BOTH},
    {"127.0.0.1 then [::]", {"127.0.0.1", 0, 0}, {"::", 0, 0}, EADDRINUSE, BOTH},
    {"[::] then 0.0.0.0", {"::", 0, 0}, {"0.0.0.0", 0, 0}, EADDRINUSE, BOTH},
    {"[::] then 127.0.0.1", {"::", 0, 0}, {"127.0.0.1", 0, 0}, EADDRINUSE, BOTH},
    {"[::1] then 127.0.0.1", {"::1", 0, 0}, {"127.0.0.1", 0, 0}, 0, BOTH},
    {"127.0.0.1 then [::1]", {"127.0.0.1", 0, 0}, {"::1", 0, 0}, 0, BOTH},
    /* IPv4-mapped addresses. */
    {"127.0.0.1 then [::ffff:127.0.0.1]", {"127.0.0.1", 0, 0}, {"::ffff:127.0.0.1", 0, 0}, EADDRINUSE, BOTH},
    {"[::ffff:127.0.0.1] then 127.0.0.1", {"::ffff:127.0.0.1", 0, 0}, {"127.0.0.1", 0, 0}, EADDRINUSE, BOTH},
    {"0.0.0.0 then [::ffff:127.0.0.1]", {"0.0.0.0", 0, 0}, {"::ffff:127.0.0.1", 0, 0}, EADDRINUSE, BOTH},
    {"[::] then [::ffff:127.0.0.1]", {"::", 0, 0}, {"::ffff:127.0.0.1", 0, 0}, EADDRINUSE, BOTH},
    {"[::] IPv6-only then [::ffff:127.0.0.1]", {"::", V6ONLY, 0}, {"::ffff:127.0.0.1", 0, 0}, 0, BOTH},
    {"[::ffff:127.0.0.1] then [::] IPv6-only", {"::ffff:127.0.0.1", 0, 0}, {"::", V6ONLY, 0}, 0, BOTH},
    {"[::ffff:127.0.0.1] then [::1]", {"::ffff:127.0.0.1", 0, 0}, {"::1", 0, 0}, 0, BOTH},
    {"[::ffff:0.0.0.0] then 127.0.0.1", {"::ffff:0.0.0.0", 0, 0}, {"127.0.0.1", 0, 0}, EADDRINUSE, BOTH},
    {"127.0.0.1 then [::ffff:0.0.0.0]", {"127.0.0.1", 0, 0}, {"::ffff:0.0.0.0", 0, 0}, EADDRINUSE, BOTH},
    /* Address reuse: a listener is not relaxed against. */
    {"[::1] twice with SO_REUSEADDR", {"::1", REUSEADDR, 0}, {"::1", REUSEADDR, 0}, 0, BOTH},
    {"[::1] twice with SO_REUSEADDR, the first listening", {"::1", REUSEADDR | LISTEN, 0}, {"::1", REUSEADDR, 0},
     EADDRINUSE, TCP},
    {"[::1] twice, SO_REUSEADDR on the second only", {"::1", 0, 0}, {"::1", REUSEADDR, 0}, EADDRINUSE, BOTH},
    {"[::] then 0.0.0.0 with SO_REUSEADDR", {"::", REUSEADDR, 0}, {"0.0.0.0", REUSEADDR, 0}, 0, BOTH},
    /* Port reuse: only between sockets of one owner. */
    {"[::1] twice with SO_REUSEPORT, one owner", {"::1", REUSEPORT, 1000}, {"::1", REUSEPORT, 1000}, 0, BOTH},
    {"[::1] twice with SO_REUSEPORT, one owner, both listening", {"::1", REUSEPORT | LISTEN, 1000},
     {"::1", REUSEPORT | LISTEN, 1000}, 0, TCP},
    {"[::1] twice with SO_REUSEPORT, two owners", {"::1", REUSEPORT, 1000}, {"::1", REUSEPORT, 1001}, EADDRINUSE,
     BOTH},
    {"[::] IPv6-only then [::1] with SO_REUSEPORT, one owner", {"::", V6ONLY | REUSEPORT, 1000},
     {"::1", REUSEPORT, 1000}, 0, BOTH},
    {"[::] then 0.0.0.0 with SO_REUSEPORT, one owner", {"::", REUSEPORT, 1000}, {"0.0.0.0", REUSEPORT, 1000}, 0,
     BOTH},
    {"[::] then 0.0.0.0 with SO_REUSEPORT, two owners", {"::", REUSEPORT, 1000}, {"0.0.0.0", REUSEPORT, 1001},
     EADDRINUSE, BOTH},
};

#define NCASES (sizeof cases / sizeof cases[0])

static size_t plan_count(void)
{
    size_t n = 0;
    for (size_t i = 0; i < NCASES; i++)
        n += (cases[i].protos & TCP ? 1 : 0) + (cases[i].protos & UDP ? 1 : 0);
    return n;
}

/* The socket of side s for the protocol, made by its owner, with its
   options set: the descriptor, or -errno. */
static int side_socket(const struct bind_side *s, unsigned proto)
{
    int family = strchr(s->addr, ':') ? AF_INET6 : AF_INET;
    int type = proto == TCP ? SOCK_STREAM : SOCK_DGRAM;
    if (s->uid && seteuid(s->uid) != 0)
        return -errno;
    int fd = socket(family, type, 0);
    int err = fd < 0 ? -errno : 0;
    if (s->uid && seteuid(0) != 0 && !err) {
        close(fd);
        return -EPERM;
    }
    if (err)
        return err;
    int one = 1;
    if (((s->flags & V6ONLY) && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ((s->flags & REUSEADDR) && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        ((s->flags & REUSEPORT) && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)) {
        err = -errno;
        close(fd);
        return err;
    }
    return fd;
}

/* Binds fd to s's address on port, and listens where s says so: 0 or
   -errno of the call that failed. */
static int side_bind(int fd, const struct bind_side *s, unsigned proto, uint16_t port)
{
    int rc;
    if (strchr(s->addr, ':')) {
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, s->addr, &a.sin6_addr);
        rc = bind(fd, (struct sockaddr *)&a, sizeof a);
    } else {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, s->addr, &a.sin_addr);
        rc = bind(fd, (struct sockaddr *)&a, sizeof a);
    }
    if (rc == 0 && proto == TCP && (s->flags & LISTEN))
        rc = listen(fd, 4);
    return rc == 0 ? 0 : -errno;
}

/* A socket of side s bound (and listening) on port: the descriptor, or -errno. */
static int side_open(const struct bind_side *s, unsigned proto, uint16_t port)
{
    int fd = side_socket(s, proto);
    if (fd < 0)
        return fd;
    int err = side_bind(fd, s, proto, port);
    if (err) {
        close(fd);
        return err;
    }
    return fd;
}

static void run_case(const struct bind_case *c, unsigned proto, uint16_t port)
{
    const char *pname = proto == TCP ? "TCP" : "UDP";
    int first = side_open(&c->first, proto, port);
    int second = -1, got = 0;
    if (first >= 0) {
        second = side_socket(&c->second, proto);
        got = second < 0 ? second : side_bind(second, &c->second, proto, port);
    }
    if (second >= 0)
        close(second);
    if (first >= 0)
        close(first);
    /* Nothing holds the port now: the second socket's bind goes through. */
    int alone = side_open(&c->second, proto, port);
    if (alone >= 0)
        close(alone);
    if (first < 0)
        tap_diag("the first bind failed: %d", first);
    if (alone < 0)
        tap_diag("the second socket's bind alone failed: %d", alone);
    tap_ok(first >= 0 && got == -c->want && alone >= 0, "%s %s: %s (%d)", pname, c->name,
           c->want ? "EADDRINUSE" : "both bound", got);
}

/* Adds addr/128 to lo: 0, or -errno. */
static int lo_add6(const char *addr)
{
    int fd = net_nl_socket(NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct ifaddrmsg ifa = {AF_INET6, 128, 0, 0, 1};
    struct in6_addr a;
    inet_pton(AF_INET6, addr, &a);
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &a, 16);
    net_put_attr(IFA_ADDRESS, &a, 16);
    int err = net_request(fd);
    close(fd);
    return err == -EEXIST ? 0 : err;
}

/* Whether a socket can bind addr (it is the host's), trying for a while. */
static int bindable6(const char *addr)
{
    for (int i = 0; i < 100; i++) {
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &a.sin6_addr);
        int rc = bind(fd, (struct sockaddr *)&a, sizeof a);
        close(fd);
        if (rc == 0)
            return 1;
        usleep(20000);
    }
    return 0;
}

int main(void)
{
    tap_plan((int)plan_count() + 2);
    tap_timeout(50);
    net_mount_views();
    tap_diag("group bind");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    int e1 = lo_add6("fd00::1"), e2 = lo_add6("fd00::2");
    tap_ok(e1 == 0 && e2 == 0 && bindable6("::1") && bindable6("fd00::1") && bindable6("fd00::2"),
           "lo has ::1, fd00::1 and fd00::2 (%d, %d)", e1, e2);

    for (size_t i = 0; i < NCASES; i++) {
        uint16_t port = (uint16_t)(BASE_PORT + 2 * i);
        if (cases[i].protos & TCP)
            run_case(&cases[i], TCP, port);
        if (cases[i].protos & UDP)
            run_case(&cases[i], UDP, (uint16_t)(port + 1));
    }
    return 0;
}
