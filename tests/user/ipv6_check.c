/*
 * The IPv6 layer as a program run as /init sees it, in TAP. Group "ipv6".
 * On a normal boot: the AF_INET6 family takes socket() calls (the protocol
 * range is its own check), and /proc/net holds snmp6, sockstat6, dev_snmp6,
 * ip6_flowlabel, anycast6, igmp6 (the loopback device's groups), mcfilter6
 * and raw6 in their formats; a raw
 * ICMPv6 socket keeps the type filter it is given and its fixed checksum,
 * and is refused to an unprivileged user. Sockets: the type and protocol
 * table of socket(), bind's address checks, getsockname and getpeername on
 * ::1, integer options set and read back as root and as user 65534 (the
 * C library's IPV6_* numbers), IPV6_ADDRFORM turning a socket connected to
 * ::ffff:127.0.0.1 into an IPv4 one, a flow label and an anycast join in
 * their /proc files, and sockstat6 following sockets as they come and go. Booted with "ipv6.disable=1" (init's argument "disabled"
 * says so): socket() answers EAFNOSUPPORT and none of the files exists.
 */
#include "orvek/ipv6_sockopt_abi.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tap.h"

#ifndef AF_INET6
#define AF_INET6 10
#endif

static char text[16384];

/* The whole file into text; its length, or -1 with errno. */
static long read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, text + total, sizeof(text) - 1 - (size_t)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    text[total] = 0;
    return total;
}

static int count_lines_starting(const char *prefix)
{
    int n = 0;
    size_t len = strlen(prefix);
    for (const char *p = text; *p;) {
        if (!strncmp(p, prefix, len))
            n++;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return n;
}

static void disabled_boot(void)
{
    errno = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    tap_syscall_fails(fd, EAFNOSUPPORT, "socket(AF_INET6, SOCK_DGRAM, 0) fails with EAFNOSUPPORT");
    const char *files[] = {"/proc/net/snmp6",   "/proc/net/sockstat6", "/proc/net/dev_snmp6", "/proc/net/ip6_flowlabel",
                           "/proc/net/anycast6", "/proc/net/igmp6",    "/proc/net/mcfilter6", "/proc/net/raw6"};
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        struct stat st;
        char name[64];
        snprintf(name, sizeof(name), "%s does not exist", files[i]);
        tap_syscall_fails(stat(files[i], &st), ENOENT, name);
    }
    tap_ok(1, "the layer stays absent");
}

static void raw_icmpv6(void);
static void sockets(void);

static void normal_boot(void)
{
    errno = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    tap_ok(fd >= 0 || errno != EAFNOSUPPORT, "the AF_INET6 family is registered (errno %d)", fd >= 0 ? 0 : errno);
    if (fd >= 0)
        close(fd);
    tap_syscall_fails(socket(AF_INET6, SOCK_DGRAM, 263), EINVAL, "socket(AF_INET6, SOCK_DGRAM, 263) fails with EINVAL");

    long n = read_file("/proc/net/snmp6");
    tap_ok(n > 0 && !strncmp(text, "Ip6InReceives", 13) && count_lines_starting("Ip6") == 33 &&
               count_lines_starting("Icmp6InEchos ") == 1 && count_lines_starting("Udp6InDatagrams ") == 1 &&
               strstr(text, "UdpLite6MemErrors"),
           "/proc/net/snmp6 lists the IPv6, ICMPv6 and UDP counters");
    n = read_file("/proc/net/sockstat6");
    tap_ok(n > 0 && !strncmp(text, "TCP6: inuse ", 12) && strstr(text, "\nUDP6: inuse ") &&
               strstr(text, "\nUDPLITE6: inuse ") && strstr(text, "\nRAW6: inuse ") &&
               strstr(text, "\nFRAG6: inuse 0 memory 0\n"),
           "/proc/net/sockstat6 has its five lines");
    struct stat st;
    tap_ok(stat("/proc/net/dev_snmp6", &st) == 0 && S_ISDIR(st.st_mode), "/proc/net/dev_snmp6 is a directory");
    n = read_file("/proc/net/ip6_flowlabel");
    tap_ok(n > 0 && !strcmp(text, "Label S Owner  Users  Linger Expires  Dst                              Opt\n"),
           "/proc/net/ip6_flowlabel holds its header and no label");
    n = read_file("/proc/net/anycast6");
    tap_ok(n == 0, "/proc/net/anycast6 is empty");
    /* The loopback device is the one device with IPv6 state: it has joined
     * the interface-local and link-local all-nodes groups, nothing else. */
    n = read_file("/proc/net/igmp6");
    if (!tap_ok(n > 0 && count_lines_starting("1    lo ") == 2 && count_lines_starting("") == 2 &&
                    strstr(text, " ff010000000000000000000000000001 ") &&
                    strstr(text, " ff020000000000000000000000000001 "),
                "/proc/net/igmp6 lists the loopback device's two all-nodes groups"))
        tap_diag("%s", text);
    n = read_file("/proc/net/mcfilter6");
    tap_ok(n > 0 && !strcmp(text, "Idx Device                Multicast Address                   Source Address    INC    "
                                  "EXC\n"),
           "/proc/net/mcfilter6 holds its header and no source");
    static const char raw6_header[] = "  sl  local_address                         remote_address                        st "
                                      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    n = read_file("/proc/net/raw6");
    tap_ok(n >= (long)strlen(raw6_header) && !strncmp(text, raw6_header, strlen(raw6_header)),
           "/proc/net/raw6 starts with its header");
    raw_icmpv6();
    sockets();
}

/* A raw ICMPv6 socket: the type filter it is given is read back whole, the
 * ICMPv6 checksum cannot be moved at level IPPROTO_IPV6 and is at offset 2;
 * an unprivileged user gets none. */
static void raw_icmpv6(void)
{
    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    tap_ok(fd >= 0, "a raw ICMPv6 socket opens (errno %d)", fd >= 0 ? 0 : errno);
    struct icmp6_filter set, got;
    ICMP6_FILTER_SETPASSALL(&set);
    ICMP6_FILTER_SETBLOCK(ICMP6_ECHO_REQUEST, &set);
    memset(&got, 0, sizeof(got));
    socklen_t len = sizeof(got);
    tap_ok(fd >= 0 && setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &set, sizeof(set)) == 0 &&
               getsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &got, &len) == 0 && len == sizeof(got) &&
               !memcmp(&set, &got, sizeof(got)) && ICMP6_FILTER_WILLBLOCK(ICMP6_ECHO_REQUEST, &got) &&
               ICMP6_FILTER_WILLPASS(ICMP6_ECHO_REPLY, &got),
           "ICMP6_FILTER is kept and read back");
    int off = 4;
    errno = 0;
    int r = setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &off, sizeof(off));
    int err = errno;
    off = 0;
    len = sizeof(off);
    tap_ok(r < 0 && err == EINVAL && getsockopt(fd, 255, IPV6_CHECKSUM, &off, &len) == 0 && off == 2,
           "the ICMPv6 checksum stays at offset 2 (errno %d, offset %d)", err, off);
    if (fd >= 0)
        close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534))
            _exit(10);
        int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        _exit(s < 0 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "user 65534 gets EPERM for a raw socket");
}

/* Runs fn in a child as user 65534; true when it exits 0. */
static int as_nobody(int (*fn)(void))
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(10);
        _exit(fn());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    if (!(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        tap_diag("the child exited with %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 0;
    }
    return 1;
}

static struct sockaddr_in6 addr6(const char *text, unsigned port, unsigned scope)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((unsigned short)port);
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

static long udp6_inuse(void)
{
    if (read_file("/proc/net/sockstat6") <= 0)
        return -1;
    const char *p = strstr(text, "\nUDP6: inuse ");
    return p ? strtol(p + 13, NULL, 10) : -1;
}

static void socket_table(void)
{
    static const struct {
        int type, protocol, err;
    } cases[] = {
        {SOCK_STREAM, 0, 0},           {SOCK_STREAM, IPPROTO_TCP, 0},       {SOCK_DGRAM, 0, 0},
        {SOCK_DGRAM, IPPROTO_UDP, 0},  {SOCK_DGRAM, IPPROTO_UDPLITE, 0},    {SOCK_RAW, IPPROTO_RAW, 0},
        {SOCK_RAW, 253, 0},            {SOCK_STREAM, IPPROTO_UDP, EPROTONOSUPPORT},
        {SOCK_DGRAM, IPPROTO_TCP, EPROTONOSUPPORT}, {SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT},
        {SOCK_DGRAM, 263, EINVAL},     {SOCK_DGRAM, -1, EINVAL},
    };
    int good = 1;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        errno = 0;
        int fd = socket(AF_INET6, cases[i].type, cases[i].protocol);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0)
            close(fd);
        if (err != cases[i].err) {
            tap_diag("socket(AF_INET6, %d, %d): errno %d, expected %d", cases[i].type, cases[i].protocol, err,
                     cases[i].err);
            good = 0;
        }
    }
    tap_ok(good, "socket() takes each type and protocol of the table as the transports present allow");
}

static void bind_and_names(void)
{
    int a = socket(AF_INET6, SOCK_DGRAM, 0), b = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 any = addr6("::1", 0, 0), got, peer;
    socklen_t len = sizeof(got), plen = sizeof(peer);
    int ok = a >= 0 && b >= 0 && bind(a, (struct sockaddr *)&any, sizeof(any)) == 0 &&
             getsockname(a, (struct sockaddr *)&got, &len) == 0 && len == sizeof(got) && got.sin6_family == AF_INET6 &&
             got.sin6_port != 0 && !memcmp(&got.sin6_addr, &any.sin6_addr, 16);
    errno = 0;
    int r = getpeername(b, (struct sockaddr *)&peer, &plen);
    ok = ok && r < 0 && errno == ENOTCONN;
    plen = sizeof(peer);
    ok = ok && connect(b, (struct sockaddr *)&got, sizeof(got)) == 0 &&
         getpeername(b, (struct sockaddr *)&peer, &plen) == 0 && plen == sizeof(peer) &&
         peer.sin6_port == got.sin6_port && !memcmp(&peer.sin6_addr, &got.sin6_addr, 16);
    tap_ok(ok, "bind, getsockname and getpeername on ::1");

    /* A link-local address needs a device: none given, a device without
     * the address, a device that does not exist. */
    static const struct {
        unsigned scope;
        int err;
    } ll[] = {{0, EINVAL}, {1, EADDRNOTAVAIL}, {999, ENODEV}};
    int good = 1;
    for (unsigned i = 0; i < 3; i++) {
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        struct sockaddr_in6 l = addr6("fe80::1", 0, ll[i].scope);
        errno = 0;
        int br = bind(fd, (struct sockaddr *)&l, sizeof(l));
        if (!(br < 0 && errno == ll[i].err)) {
            tap_diag("bind fe80::1%%%u: %d errno %d", ll[i].scope, br, errno);
            good = 0;
        }
        close(fd);
    }
    struct sockaddr_in6 mapped = addr6("::ffff:10.9.9.9", 0, 0);
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    errno = 0;
    good = good && bind(fd, (struct sockaddr *)&mapped, sizeof(mapped)) < 0 && errno == EADDRNOTAVAIL;
    close(fd);
    tap_ok(good, "bind refuses a link-local address without its device and a mapped address not local");
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
}

/* The integer options any user may set: each set to a value at length 4
 * reads back that value at length 4, and a read with no room reports 0. */
static const struct {
    int name, value;
} int_options[] = {
    {IPV6_UNICAST_HOPS, 7},  {IPV6_MULTICAST_HOPS, 9}, {IPV6_MULTICAST_LOOP, 0}, {IPV6_V6ONLY, 1},
    {IPV6_RECVPKTINFO, 1},   {IPV6_RECVHOPLIMIT, 1},   {IPV6_RECVTCLASS, 1},     {IPV6_TCLASS, 0x28},
    {IPV6_DONTFRAG, 1},      {IPV6_RECVERR, 1},        {IPV6_MTU_DISCOVER, 2},   {IPV6_AUTOFLOWLABEL, 0},
    {IPV6_RECVPATHMTU, 1},   {IPV6_MINHOPCOUNT, 3},
};

static int int_options_hold(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;
    for (unsigned i = 0; i < sizeof(int_options) / sizeof(int_options[0]); i++) {
        int v = int_options[i].value, got = -5;
        socklen_t len = sizeof(got);
        if (setsockopt(fd, IPPROTO_IPV6, int_options[i].name, &v, sizeof(v)) ||
            getsockopt(fd, IPPROTO_IPV6, int_options[i].name, &got, &len) || len != 4 || got != v)
            return 20 + (int)i;
        len = 0;
        if (getsockopt(fd, IPPROTO_IPV6, int_options[i].name, &got, &len) || len != 0)
            return 40 + (int)i;
    }
    /* The transparent flag needs a privilege. */
    int one = 1;
    errno = 0;
    int r = setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &one, sizeof(one));
    int expect_fail = getuid() != 0;
    if (expect_fail ? !(r < 0 && errno == EPERM) : r != 0)
        return 60;
    close(fd);
    return 0;
}

static void options(void)
{
    int r = int_options_hold();
    tap_ok(r == 0, "integer options read back what was set, as root (%d)", r);
    tap_ok(as_nobody(int_options_hold), "and as user 65534, who may not set IPV6_TRANSPARENT");
}

static void addrform(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 to = addr6("::ffff:127.0.0.1", 9, 0);
    int inet = AF_INET;
    struct sockaddr_in name;
    socklen_t len = sizeof(name);
    int ttl = 0;
    socklen_t tlen = sizeof(ttl);
    tap_ok(fd >= 0 && connect(fd, (struct sockaddr *)&to, sizeof(to)) == 0 &&
               setsockopt(fd, IPPROTO_IPV6, IPV6_ADDRFORM, &inet, sizeof(inet)) == 0 &&
               getsockname(fd, (struct sockaddr *)&name, &len) == 0 && len == sizeof(name) &&
               name.sin_family == AF_INET && name.sin_addr.s_addr == htonl(0x7f000001) &&
               getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &tlen) == 0 && ttl > 0,
           "IPV6_ADDRFORM turns a socket connected to ::ffff:127.0.0.1 into an IPv4 socket");
    if (fd >= 0)
        close(fd);
}

/* The first line of text that starts with prefix, or NULL. */
static const char *line_starting(const char *prefix)
{
    size_t len = strlen(prefix);
    for (const char *p = text; *p;) {
        if (!strncmp(p, prefix, len))
            return p;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return NULL;
}

static void flowlabel_and_anycast(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct in6_flowlabel_req req;
    memset(&req, 0, sizeof(req));
    inet_pton(AF_INET6, "::1", req.flr_dst);
    req.flr_label = htonl(0x12345);
    req.flr_action = IPV6_FL_A_GET;
    req.flr_share = IPV6_FL_S_EXCL;
    req.flr_flags = IPV6_FL_F_CREATE;
    req.flr_linger = 10;
    req.flr_expires = 10;
    int got = fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &req, sizeof(req)) == 0;
    int listed = got && read_file("/proc/net/ip6_flowlabel") > 0 && line_starting("12345 1 ");
    tap_ok(listed, "a flow label got by a socket is listed in /proc/net/ip6_flowlabel");
    if (!listed)
        tap_diag("%s", text);
    if (fd >= 0)
        close(fd);

    /* A host joins an anycast address only inside a prefix of the device,
     * so the loopback forwards for the join. */
    int ok = 0;
    int f = open("/proc/sys/net/ipv6/conf/lo/forwarding", O_WRONLY);
    if (f >= 0) {
        ok = write(f, "1\n", 2) == 2;
        close(f);
    }
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct ipv6_mreq mr;
    memset(&mr, 0, sizeof(mr));
    inet_pton(AF_INET6, "2001:db8::1", &mr.ipv6mr_multiaddr);
    mr.ipv6mr_interface = 1;
    ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &mr, sizeof(mr)) == 0 &&
         read_file("/proc/net/anycast6") > 0 &&
         !strcmp(text, "1    lo              20010db8000000000000000000000001     1\n");
    if (!ok)
        tap_diag("anycast6: %s", text);
    ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_LEAVE_ANYCAST, &mr, sizeof(mr)) == 0 &&
         read_file("/proc/net/anycast6") == 0;
    tap_ok(ok, "an anycast join on lo shows in /proc/net/anycast6 and its leave takes it out");
    if (fd >= 0)
        close(fd);
}

static void counters(void)
{
    /* A UDP socket is in use once bound (hashed). */
    long before = udp6_inuse();
    int fds[3];
    struct sockaddr_in6 any = addr6("::", 0, 0);
    for (int i = 0; i < 3; i++) {
        fds[i] = socket(AF_INET6, SOCK_DGRAM, 0);
        if (i)
            bind(fds[i], (struct sockaddr *)&any, sizeof(any));
    }
    struct sockaddr_in6 lo = addr6("::1", 0, 0), got;
    socklen_t len = sizeof(got);
    int sent = bind(fds[0], (struct sockaddr *)&lo, sizeof(lo)) == 0 &&
               getsockname(fds[0], (struct sockaddr *)&got, &len) == 0 &&
               sendto(fds[1], "ping", 4, 0, (struct sockaddr *)&got, sizeof(got)) == 4;
    char buf[8];
    sent = sent && recv(fds[0], buf, sizeof(buf), 0) == 4;
    long during = udp6_inuse();
    /* A datagram with no route to its destination. */
    struct sockaddr_in6 far = addr6("2001:db8::99", 9, 0);
    errno = 0;
    int r = (int)sendto(fds[1], "x", 1, 0, (struct sockaddr *)&far, sizeof(far));
    int err = errno;
    for (int i = 0; i < 3; i++)
        close(fds[i]);
    long after = udp6_inuse();
    tap_ok(before >= 0 && during == before + 3 && after == before,
           "sockstat6 counts UDP6 sockets as they come and go (%ld, %ld, %ld)", before, during, after);
    tap_ok(sent && r < 0 && err == ENETUNREACH,
           "a datagram crosses ::1, and one with no route fails with ENETUNREACH (errno %d)", err);
}

static void sockets(void)
{
    /* The loopback device up: it gives itself ::1. */
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) || (ifr.ifr_flags |= IFF_UP, ioctl(ctl, SIOCSIFFLAGS, &ifr)))
        tap_diag("lo cannot be brought up (errno %d)", errno);
    if (ctl >= 0)
        close(ctl);
    socket_table();
    bind_and_names();
    options();
    addrform();
    flowlabel_and_anycast();
    counters();
}

int main(int argc, char **argv)
{
    int disabled = argc > 1 && !strcmp(argv[1], "disabled");
    tap_plan(disabled ? 10 : 24);
    tap_diag("group ipv6");
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);
    if (disabled)
        disabled_boot();
    else
        normal_boot();
    tap_done();
    return 0;
}
