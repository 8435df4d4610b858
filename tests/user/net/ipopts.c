/*
 * Network group "ipopts", run as /init, after lo is up with 127.0.0.1/8:
 * every IPv4 socket option set with 0, 1 and 4 bytes and read back, on a
 * UDP and a raw socket as root and on a UDP socket as uid 65534 (one table
 * of expected answers); the single-case rules of a few options; the order
 * of the packet-info, TTL, TOS and original-destination control messages
 * of a datagram over lo; a fragmented datagram over lo lost once both
 * fragment thresholds are 0; fragment sysctl writes out of range refused.
 * Reported in TAP.
 */
/* The option numbers come first: the C library names most of them as
   macros of the same values, and lacks the last ones. */
#include "orvek/ip_sockopt_abi.h"

#include "netcheck.h"

#include <stdlib.h>
#include <sys/wait.h>

enum { PROFILE_UDP, PROFILE_RAW, PROFILE_NOBODY, PROFILES };
static const char *const profile_name[PROFILES] = {"UDP as root", "raw as root", "UDP as uid 65534"};

/* The raw sockets of the table use an unassigned protocol number. */
enum { RAW_PROTO = 253 };

/* One option: the value written (4 bytes; its low byte when 1 byte is
   given), the errno of setting it with 0, 1 and 4 bytes per profile, and
   what a 4-byte read gives afterwards: the value, or -errno. */
struct option_case {
    int opt;
    const char *name;
    int value;
    int set[PROFILES][3];
    int get[PROFILES];
};

#define SAME3(a, b, c) {{a, b, c}, {a, b, c}, {a, b, c}}
#define ALL(v) {v, v, v}

static const struct option_case cases[] = {
    {IP_TOS, "IP_TOS", 0x10, SAME3(0, 0, 0), ALL(0x10)},
    {IP_TTL, "IP_TTL", 9, SAME3(EINVAL, 0, 0), ALL(9)},
    {IP_HDRINCL, "IP_HDRINCL", 1, {{ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT}, {0, 0, 0}, {ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT}},
     {0, 1, 0}},
    /* Four no-operation bytes; one byte of them is padded to four. */
    {IP_OPTIONS, "IP_OPTIONS", 0x01010101, SAME3(0, 0, 0), ALL(0x01010101)},
    /* Off when not on: ENOBUFS; on twice: EADDRINUSE. */
    {IP_ROUTER_ALERT, "IP_ROUTER_ALERT", 1,
     {{EINVAL, EINVAL, EINVAL}, {ENOBUFS, 0, EADDRINUSE}, {EINVAL, EINVAL, EINVAL}}, ALL(-ENOPROTOOPT)},
    {IP_RECVOPTS, "IP_RECVOPTS", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_RETOPTS, "IP_RETOPTS", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_PKTINFO, "IP_PKTINFO", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_PKTOPTIONS, "IP_PKTOPTIONS", 1, SAME3(ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT), ALL(-ENOPROTOOPT)},
    {IP_MTU_DISCOVER, "IP_MTU_DISCOVER", 5, SAME3(0, 0, 0), ALL(5)},
    {IP_RECVERR, "IP_RECVERR", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_RECVTTL, "IP_RECVTTL", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_RECVTOS, "IP_RECVTOS", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_MTU, "IP_MTU", 1, SAME3(ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT), ALL(-ENOTCONN)},
    {IP_FREEBIND, "IP_FREEBIND", 1, SAME3(EINVAL, 0, 0), ALL(1)},
    /* The per-socket IPsec policies: a length of 0 with a buffer is a size
       error; no key manager is registered, so any policy is refused. */
    {IP_IPSEC_POLICY, "IP_IPSEC_POLICY", 1,
     {{EMSGSIZE, EINVAL, EINVAL}, {EMSGSIZE, EINVAL, EINVAL}, {EPERM, EPERM, EPERM}},
     ALL(-ENOPROTOOPT)},
    {IP_XFRM_POLICY, "IP_XFRM_POLICY", 1,
     {{EMSGSIZE, EINVAL, EINVAL}, {EMSGSIZE, EINVAL, EINVAL}, {EPERM, EPERM, EPERM}},
     ALL(-ENOPROTOOPT)},
    {IP_PASSSEC, "IP_PASSSEC", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_TRANSPARENT, "IP_TRANSPARENT", 1, {{EINVAL, 0, 0}, {EINVAL, 0, 0}, {EINVAL, EPERM, EPERM}}, {1, 1, 0}},
    {IP_ORIGDSTADDR, "IP_RECVORIGDSTADDR", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_MINTTL, "IP_MINTTL", 1, SAME3(EINVAL, 0, 0), ALL(1)},
    {IP_NODEFRAG, "IP_NODEFRAG", 1,
     {{ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT}, {0, 0, 0}, {ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT}}, {0, 1, 0}},
    {IP_CHECKSUM, "IP_CHECKSUM", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_BIND_ADDRESS_NO_PORT, "IP_BIND_ADDRESS_NO_PORT", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_RECVFRAGSIZE, "IP_RECVFRAGSIZE", 1, SAME3(0, 0, 0), ALL(1)},
    {IP_RECVERR_RFC4884, "IP_RECVERR_RFC4884", 1, SAME3(0, 0, 0), ALL(1)},
    /* 0.0.0.0 with no index clears the setting. */
    {IP_MULTICAST_IF, "IP_MULTICAST_IF", 0, SAME3(EINVAL, EINVAL, 0), ALL(0)},
    {IP_MULTICAST_TTL, "IP_MULTICAST_TTL", 3, SAME3(EINVAL, 0, 0), ALL(3)},
    {IP_MULTICAST_LOOP, "IP_MULTICAST_LOOP", 0, SAME3(EINVAL, 0, 0), ALL(0)},
    /* The group requests need longer records than these. */
    {IP_ADD_MEMBERSHIP, "IP_ADD_MEMBERSHIP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {IP_DROP_MEMBERSHIP, "IP_DROP_MEMBERSHIP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {IP_UNBLOCK_SOURCE, "IP_UNBLOCK_SOURCE", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {IP_BLOCK_SOURCE, "IP_BLOCK_SOURCE", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {IP_ADD_SOURCE_MEMBERSHIP, "IP_ADD_SOURCE_MEMBERSHIP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {IP_DROP_SOURCE_MEMBERSHIP, "IP_DROP_SOURCE_MEMBERSHIP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {IP_MSFILTER, "IP_MSFILTER", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-EINVAL)},
    {MCAST_JOIN_GROUP, "MCAST_JOIN_GROUP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {MCAST_BLOCK_SOURCE, "MCAST_BLOCK_SOURCE", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {MCAST_UNBLOCK_SOURCE, "MCAST_UNBLOCK_SOURCE", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {MCAST_LEAVE_GROUP, "MCAST_LEAVE_GROUP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {MCAST_JOIN_SOURCE_GROUP, "MCAST_JOIN_SOURCE_GROUP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {MCAST_LEAVE_SOURCE_GROUP, "MCAST_LEAVE_SOURCE_GROUP", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-ENOPROTOOPT)},
    {MCAST_MSFILTER, "MCAST_MSFILTER", 1, SAME3(EINVAL, EINVAL, EINVAL), ALL(-EINVAL)},
    {IP_MULTICAST_ALL, "IP_MULTICAST_ALL", 0, SAME3(EINVAL, 0, 0), ALL(0)},
    /* Index 1 is lo. */
    {IP_UNICAST_IF, "IP_UNICAST_IF", 1, SAME3(EINVAL, EINVAL, 0), ALL(1)},
    /* Low 20000, high 30000. */
    {IP_LOCAL_PORT_RANGE, "IP_LOCAL_PORT_RANGE", (30000 << 16) | 20000, SAME3(EINVAL, EINVAL, 0),
     ALL((30000 << 16) | 20000)},
    {IP_PROTOCOL, "IP_PROTOCOL", 1, SAME3(ENOPROTOOPT, ENOPROTOOPT, ENOPROTOOPT), {IPPROTO_UDP, RAW_PROTO, IPPROTO_UDP}},
};

static int set_errno(int fd, int opt, const void *value, socklen_t len)
{
    return setsockopt(fd, IPPROTO_IP, opt, value, len) == 0 ? 0 : errno;
}

/* Runs the table on a new socket of the profile; the number of answers
   that differ, the first of them described in why. */
static int run_table(int profile, char *why, size_t why_len)
{
    int fd = profile == PROFILE_RAW ? socket(AF_INET, SOCK_RAW, RAW_PROTO) : socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        snprintf(why, why_len, "socket: %d", errno);
        return 1;
    }
    static const socklen_t lens[3] = {0, 1, 4};
    int wrong = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const struct option_case *c = &cases[i];
        for (int l = 0; l < 3; l++) {
            unsigned char bytes[4];
            int v = c->value;
            if (lens[l] == 1)
                bytes[0] = (unsigned char)v;
            else
                memcpy(bytes, &v, 4);
            int e = set_errno(fd, c->opt, bytes, lens[l]);
            if (e != c->set[profile][l] && !wrong++)
                snprintf(why, why_len, "set %s with %u bytes: %d, not %d", c->name, (unsigned)lens[l], e,
                         c->set[profile][l]);
        }
        int want = c->get[profile];
        int got = -1;
        socklen_t len = 4;
        int e = getsockopt(fd, IPPROTO_IP, c->opt, &got, &len) == 0 ? 0 : errno;
        int ok = want < 0 ? e == -want : e == 0 && len == 4 && got == want;
        /* One byte asked for: a value of 0..255 comes as that byte, a
           larger one as the first byte of its 32-bit word. */
        unsigned char one = 0xee;
        socklen_t len1 = 1;
        e = getsockopt(fd, IPPROTO_IP, c->opt, &one, &len1) == 0 ? 0 : errno;
        unsigned char first;
        memcpy(&first, &want, 1);
        if (want >= 0)
            ok = ok && e == 0 && len1 == 1 && one == (want <= 255 ? want : first);
        if (!ok && !wrong++)
            snprintf(why, why_len, "get %s: %d (length %u, byte %u), not %d (%d)", c->name, got, (unsigned)len,
                     one, want, e);
    }
    close(fd);
    return wrong;
}

/* Runs the table in a child (as uid and gid 65534 for that profile) and
   reports it. */
static void report_table(int profile)
{
    int pipefd[2];
    if (pipe(pipefd)) {
        tap_ok(0, "%s: pipe %d", profile_name[profile], errno);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        char why[160] = "";
        if (profile == PROFILE_NOBODY && (setgid(65534) || setuid(65534)))
            _exit(100);
        int wrong = run_table(profile, why, sizeof why);
        (void)!write(pipefd[1], why, strlen(why));
        _exit(wrong > 99 ? 99 : wrong);
    }
    close(pipefd[1]);
    char why[161];
    ssize_t n = read(pipefd[0], why, sizeof why - 1);
    why[n > 0 ? n : 0] = 0;
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    int wrong = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    tap_ok(wrong == 0, "%s: every option set with 0, 1 and 4 bytes and read back (%d wrong%s%s)",
           profile_name[profile], wrong, *why ? ": " : "", why);
}

/* The errno of a raw socket made by uid 65534, 0 when it is made. */
static int raw_as_nobody(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        int fd = socket(AF_INET, SOCK_RAW, RAW_PROTO);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A UDP socket bound to 127.0.0.1 on a port of its own; its port in *port. */
static int bound_udp(unsigned short *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {0}};
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) || getsockname(fd, (struct sockaddr *)&a, &len))
        return -1;
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    *port = a.sin_port;
    return fd;
}

static void control_messages(void)
{
    unsigned short port = 0;
    int rx = bound_udp(&port);
    int one = 1;
    int e = 0;
    static const int wanted[] = {IP_RECVORIGDSTADDR, IP_RECVTOS, IP_PKTINFO, IP_RECVTTL};
    for (size_t i = 0; i < 4; i++)
        e |= setsockopt(rx, IPPROTO_IP, wanted[i], &one, sizeof one);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    int ttl = 7, tos = 0x10;
    e |= setsockopt(tx, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    e |= setsockopt(tx, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    struct sockaddr_in to = {AF_INET, port, {htonl(INADDR_LOOPBACK)}, {0}};
    ssize_t sent = sendto(tx, "ping", 4, 0, (struct sockaddr *)&to, sizeof to);

    char data[16];
    unsigned char control[256] __attribute__((aligned(8)));
    struct iovec iov = {data, sizeof data};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got = recvmsg(rx, &m, 0);
    int types[8], n = 0, values_ok = 1;
    for (struct cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&m) : NULL; c && n < 8; c = CMSG_NXTHDR(&m, c)) {
        types[n++] = c->cmsg_level == IPPROTO_IP ? c->cmsg_type : -1;
        const unsigned char *d = CMSG_DATA(c);
        size_t len = c->cmsg_len - CMSG_LEN(0);
        if (c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi;
            memcpy(&pi, d, sizeof pi);
            values_ok &= len == sizeof pi && pi.ipi_ifindex == 1 && pi.ipi_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                         pi.ipi_spec_dst.s_addr == htonl(INADDR_LOOPBACK);
        } else if (c->cmsg_type == IP_TTL) {
            int v;
            memcpy(&v, d, 4);
            values_ok &= len == 4 && v == ttl;
        } else if (c->cmsg_type == IP_TOS) {
            values_ok &= len == 1 && d[0] == tos;
        } else if (c->cmsg_type == IP_ORIGDSTADDR) {
            struct sockaddr_in sin;
            memcpy(&sin, d, sizeof sin);
            values_ok &= len == sizeof sin && sin.sin_family == AF_INET && sin.sin_port == port &&
                         sin.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        }
    }
    tap_ok(e == 0 && sent == 4 && got == 4 && n == 4 && types[0] == IP_PKTINFO && types[1] == IP_TTL &&
               types[2] == IP_TOS && types[3] == IP_ORIGDSTADDR && values_ok,
           "over lo: IP_PKTINFO, IP_TTL, IP_TOS, IP_ORIGDSTADDR in that order, with their values (%d messages, "
           "%d %d %d %d, values %d)",
           n, n > 0 ? types[0] : 0, n > 1 ? types[1] : 0, n > 2 ? types[2] : 0, n > 3 ? types[3] : 0, values_ok);
    close(tx);
    close(rx);
}

/* The rules of single options that the table does not show. */
static void single_cases(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char zero = 0;
    int minus1 = -1, ttl = 0;
    socklen_t len = sizeof ttl;
    int e0 = set_errno(fd, IP_TTL, &zero, 1);
    int e1 = set_errno(fd, IP_TTL, &minus1, 4);
    getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &len);
    int deflt = atoi(net_slurp("/proc/sys/net/ipv4/ip_default_ttl"));
    tap_ok(e0 == EINVAL && e1 == 0 && ttl == deflt && deflt > 0,
           "IP_TTL: a one-byte 0 is refused, -1 reads back as ip_default_ttl %d (%d, %d, %d)", deflt, e0, e1, ttl);

    int bad = (30000 << 16) | 40000, lowonly = (30000 << 16);
    int r = -1;
    len = sizeof r;
    int eb = set_errno(fd, IP_LOCAL_PORT_RANGE, &bad, 4);
    int el = set_errno(fd, IP_LOCAL_PORT_RANGE, &lowonly, 4);
    getsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &r, &len);
    tap_ok(eb == EINVAL && el == 0 && r == lowonly,
           "IP_LOCAL_PORT_RANGE: low 40000 above high 30000 refused, low 0 with high 30000 taken (%d, %d, 0x%x)", eb,
           el, r);

    unsigned char opts[41];
    memset(opts, 1, sizeof opts);
    unsigned char back[40];
    memset(back, 0xee, sizeof back);
    len = sizeof back;
    int e41 = set_errno(fd, IP_OPTIONS, opts, 41);
    int e3 = set_errno(fd, IP_OPTIONS, opts, 3);
    int eg = getsockopt(fd, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 ? 0 : errno;
    tap_ok(e41 == EINVAL && e3 == 0 && eg == 0 && len == 4 && back[0] == 1 && back[1] == 1 && back[2] == 1 &&
               back[3] == 0,
           "IP_OPTIONS: 41 bytes refused; three no-operations read back padded to 4 with an end byte (%d, %d, %u)",
           e41, e3, (unsigned)len);
    close(fd);
}

/* Sends 3000 bytes over lo, cut to fragments by an MTU of 1500: whether the
   datagram arrived whole. */
static int fragmented_arrives(void)
{
    unsigned short port = 0;
    int rx = bound_udp(&port);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    static char big[3000];
    memset(big, 'f', sizeof big);
    struct sockaddr_in to = {AF_INET, port, {htonl(INADDR_LOOPBACK)}, {0}};
    ssize_t sent = sendto(tx, big, sizeof big, 0, (struct sockaddr *)&to, sizeof to);
    static char in[4000];
    ssize_t got = recv(rx, in, sizeof in, 0);
    close(tx);
    close(rx);
    return sent == (ssize_t)sizeof big && got == (ssize_t)sizeof big;
}

static void fragments(void)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = 1500;
    int mtu = net_ifreq(SIOCSIFMTU, "lo", &ifr);
    int before = fragmented_arrives();
    char high[32], low[32];
    snprintf(high, sizeof high, "%s", net_slurp("/proc/sys/net/ipv4/ipfrag_high_thresh"));
    snprintf(low, sizeof low, "%s", net_slurp("/proc/sys/net/ipv4/ipfrag_low_thresh"));
    int el = net_write_file("/proc/sys/net/ipv4/ipfrag_low_thresh", "0\n");
    int eh = net_write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", "0\n");
    int after = fragmented_arrives();
    tap_ok(mtu == 0 && before && el == 0 && eh == 0 && !after,
           "a 3000-byte datagram over lo at MTU 1500 arrives, and is lost with both fragment thresholds at 0 "
           "(%d, %d, %d, %d, %d)",
           mtu, before, el, eh, after);
    int rh = net_write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", high);
    int rl = net_write_file("/proc/sys/net/ipv4/ipfrag_low_thresh", low);
    ifr.ifr_mtu = 65536;
    net_ifreq(SIOCSIFMTU, "lo", &ifr);

    /* Out of range: high below low, low above high, a negative distance. */
    int below = net_write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", "1024\n");
    int above = net_write_file("/proc/sys/net/ipv4/ipfrag_low_thresh", "8388608\n");
    int dist = net_write_file("/proc/sys/net/ipv4/ipfrag_max_dist", "-1\n");
    int kept = strcmp(net_slurp("/proc/sys/net/ipv4/ipfrag_high_thresh"), high) == 0;
    tap_ok(rh == 0 && rl == 0 && below == -EINVAL && above == -EINVAL && dist == -EINVAL && kept,
           "out-of-range fragment sysctl writes are refused, the values kept (%d, %d, %d, %d)", below, above, dist,
           kept);
}

int main(void)
{
    tap_plan(11);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group ipopts");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    for (int p = 0; p < PROFILES; p++)
        report_table(p);
    int raw = raw_as_nobody();
    tap_ok(raw == EPERM, "uid 65534 may not make a raw socket: EPERM (%d)", raw);
    single_cases();
    control_messages();
    fragments();
    return tap_done();
}
