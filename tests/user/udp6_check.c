/*
 * UDP, UDP-Lite and ICMPv6 ping sockets over IPv6 as a program run as /init
 * sees them, in TAP. Group "udp6". Over lo and dummy0 (from dummy.ko):
 * datagrams of UDP and UDP-Lite (checksum coverage 20) carry the hop limit
 * and traffic class given as control messages and arrive with
 * IPV6_PKTINFO, IPV6_HOPLIMIT and IPV6_TCLASS messages; a datagram to
 * ::ffff:127.0.0.1 reaches an IPv4 socket and its answer comes back as
 * mapped, while an IPV6_V6ONLY socket gets ENETUNREACH; UDP_SEGMENT splits
 * one send into datagrams of the segment size; IPV6_DONTFRAG past dummy0's
 * MTU fails with EMSGSIZE and leaves the path MTU for IPV6_RECVPATHMTU and
 * a local error for IPV6_RECVERR; ping sockets echo through ::1 for the
 * groups of ping_group_range only (root, and user 65534); /proc/net/udp6,
 * udplite6 and icmp6 list the sockets.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/errqueue_abi.h"
#include "orvek/udp_abi.h"
#include "tap.h"

/* Shared by read_file and proc_line. Each read overwrites the last one, so a pointer into it is
   good only until the next read_file. */
static char text[32768];

/* The whole file into text; its length, or -1. */
static long read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        /* Read in a loop, as a /proc file may come in several pieces. One byte is kept back for
           the terminator: at 32767 bytes the count becomes 0, read returns 0 and the loop ends, so
           a longer file is cut there. */
        ssize_t n = read(fd, text + total, sizeof(text) - 1 - (size_t)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    text[total] = 0;
    return total;
}

static int write_file(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    /* The value goes out in a single write, which is how a sysctl file under /proc takes it; a
       short write counts as failure. */
    ssize_t n = write(fd, value, strlen(value));
    close(fd);
    return n == (ssize_t)strlen(value) ? 0 : -1;
}

static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    /* close may change errno, and the caller reports the error of the module load. */
    int saved = errno;
    close(fd);
    errno = saved;
    return ret;
}

/* The socket that carries the interface ioctls of set_up and loopback_ipv4; main opens it before
   calling either. */
static int ctl;

static int set_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    /* The present flags are fetched first because SIOCSIFFLAGS sets the whole word: IFF_UP is
       added and the others stay as they were. */
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

/* 127.0.0.1/8 on lo, for the mapped peers. */
static int loopback_ipv4(void)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Only the address is passed; the prefix length is left to the kernel. */
    return ioctl(ctl, SIOCSIFADDR, &ifr);
}

static struct sockaddr_in6 sin6(const char *addr, unsigned port, unsigned scope)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    a.sin6_scope_id = scope;
    return a;
}

/* A new IPv6 socket bound to addr and port, owned by the caller, or -1 with nothing left open.
   scope is the interface index that a link-local address needs; the other callers pass 0. */
static int bound(int type, int proto, const char *addr, unsigned port, unsigned scope)
{
    int fd = socket(AF_INET6, type, proto);
    if (fd < 0)
        return -1;
    struct sockaddr_in6 a = sin6(addr, port, scope);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sets any int option, not just switches: the UDP-Lite coverage of 20 and the segment size of 1000
   go through here too. 0 on success, as setsockopt. */
static int on(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof(value)); }

/* Waits up to a second for something to read (or an error) on fd. */
static int readable(int fd, short events)
{
    struct pollfd p = {.fd = fd, .events = events};
    /* poll also reports POLLERR and POLLHUP unasked, so 1 does not promise a datagram. The
       receives that follow use MSG_DONTWAIT and check what they got. */
    return poll(&p, 1, 1000) == 1;
}

/* Byte i is i * 31 + salt modulo 256, so a shifted or swapped piece shows up. With salt 3, the
   pieces at offsets 0, 1000, 2000 and 3000 start with 3, 27, 51 and 75. */
static void fill(unsigned char *p, size_t n, unsigned salt)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)(i * 31 + salt);
}

/* What a receive gave: its control messages, picked out. */
struct got {
    /* The result of recvmsg; when it is -1 no control message has been looked at. */
    ssize_t len;
    int flags;
    struct sockaddr_in6 from;
    /* hoplimit and tclass stay -1 when their message did not come, since 0 is a valid value for
       both; the structures have a have_ flag instead. */
    int have_pktinfo, hoplimit, tclass;
    struct in6_pktinfo pktinfo;
    int have_mtu;
    struct ip6_mtuinfo mtu;
    int have_err;
    struct sock_extended_err ee;
};

/* data holds what is sent and rbuf what came last. The next receive overwrites rbuf, so it must be
   compared before that. */
static unsigned char data[16384];
static unsigned char rbuf[16384];

static struct got receive(int fd, int flags)
{
    struct got g;
    memset(&g, 0, sizeof(g));
    g.hoplimit = g.tclass = -1;
    /* The union gives the byte buffer the alignment that the cmsghdr macros rely on. */
    union {
        struct cmsghdr align;
        unsigned char b[512];
    } control;
    struct iovec iov = {rbuf, sizeof(rbuf)};
    struct msghdr m = {.msg_name = &g.from,
                       .msg_namelen = sizeof(g.from),
                       .msg_iov = &iov,
                       .msg_iovlen = 1,
                       .msg_control = control.b,
                       .msg_controllen = sizeof(control.b)};
    g.len = recvmsg(fd, &m, flags | MSG_DONTWAIT);
    g.flags = m.msg_flags;
    /* After a failure the control buffer is uninitialised and msg_controllen may still give its
       full size, so walking it would read garbage. */
    if (g.len < 0)
        return g;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IPV6)
            continue;
        /* Here and below the length is checked before the copy, and memcpy is used because the
           payload need not be aligned for its type. Longer messages pass: an IPV6_RECVERR record,
           for one, can be followed by an address. */
        if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(g.pktinfo))) {
            memcpy(&g.pktinfo, CMSG_DATA(c), sizeof(g.pktinfo));
            g.have_pktinfo = 1;
        } else if (c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(&g.hoplimit, CMSG_DATA(c), sizeof(int));
        } else if (c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(&g.tclass, CMSG_DATA(c), sizeof(int));
        } else if (c->cmsg_type == IPV6_PATHMTU && c->cmsg_len >= CMSG_LEN(sizeof(g.mtu))) {
            memcpy(&g.mtu, CMSG_DATA(c), sizeof(g.mtu));
            g.have_mtu = 1;
        } else if (c->cmsg_type == IPV6_RECVERR && c->cmsg_len >= CMSG_LEN(sizeof(g.ee))) {
            memcpy(&g.ee, CMSG_DATA(c), sizeof(g.ee));
            g.have_err = 1;
        }
    }
    return g;
}

/* A datagram to `to` with the hop limit and traffic class as control
 * messages (-1: none). */
static ssize_t send_with(int fd, const struct sockaddr_in6 *to, const void *p, size_t n, int hops, int tclass)
{
    union {
        struct cmsghdr align;
        /* Room for both int messages with their padding. With a 16-byte header and 8-byte
           alignment, one message has length 20 and takes 24 bytes, so hop limit and traffic class
           together make used 48. */
        unsigned char b[CMSG_SPACE(sizeof(int)) * 2];
    } control;
    memset(&control, 0, sizeof(control));
    struct iovec iov = {(void *)p, n};
    struct msghdr m = {.msg_name = (void *)to, .msg_namelen = sizeof(*to), .msg_iov = &iov, .msg_iovlen = 1};
    size_t used = 0;
    struct cmsghdr *c = (struct cmsghdr *)control.b;
    if (hops >= 0) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_HOPLIMIT;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &hops, sizeof(int));
        used += CMSG_SPACE(sizeof(int));
        /* The second message starts after the padded first one. Without a hop limit c has not
           moved, and the traffic class takes the first slot. */
        c = (struct cmsghdr *)(control.b + used);
    }
    if (tclass >= 0) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &tclass, sizeof(int));
        used += CMSG_SPACE(sizeof(int));
    }
    /* With neither value msg_control stays null, and the datagram goes out with the socket's own
       hop limit and traffic class. */
    if (used) {
        m.msg_control = control.b;
        m.msg_controllen = used;
    }
    return sendmsg(fd, &m, 0);
}

/* A line of a /proc/net socket table whose local address and port are
 * these (the address as 32 hex digits) and whose state is st. */
static int proc_line(const char *path, const char *addr_hex, unsigned port, unsigned st)
{
    char want[64];
    /* The port is four upper-case hex digits: 6001 is looked for as ":1771 ". The spaces on both
       sides keep the match to a whole column. */
    snprintf(want, sizeof(want), " %s:%04X ", addr_hex, port);
    if (read_file(path) <= 0)
        return 0;
    static const char header[] = "  sl  local_address                         remote_address                        st "
                                 "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    /* The column titles must match to the letter, so a change in the table's layout fails the
       check even when the socket is listed. */
    if (strncmp(text, header, strlen(header)))
        return 0;
    for (const char *p = strstr(text, want); p; p = strstr(p + 1, want)) {
        /* After the remote address: " 00000000000000000000000000000000:0000 07 " */
        const char *remote = p + strlen(want);
        /* The remote column is 32 digits, a colon and 4 digits, 37 characters, so index 37 is the
           space and the state starts at 38. The length test comes first to keep both inside the
           text. A line with another state does not end the search. */
        if (strlen(remote) > 38 && remote[37] == ' ') {
            unsigned state = 0;
            if (sscanf(remote + 38, "%02X", &state) == 1 && state == st)
                return 1;
        }
    }
    return 0;
}

static const char LOOPBACK_HEX[] = "00000000000000000000000000000001";

/* UDP or UDP-Lite over lo: the control messages both ways, and the
 * socket's /proc line. */
static void ancillary(int proto, const char *name, const char *proc, unsigned port)
{
    int r = bound(SOCK_DGRAM, proto, "::1", port, 0);
    int s = socket(AF_INET6, SOCK_DGRAM, proto);
    /* The receive options are on before the send, so the one datagram arrives with all three
       messages. */
    int ok = r >= 0 && s >= 0 && on(r, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) == 0 &&
             on(r, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1) == 0 && on(r, IPPROTO_IPV6, IPV6_RECVTCLASS, 1) == 0;
    /* Coverage counts from the start of the 8-byte header, so 20 covers the header and the first
       12 bytes of data; the other 88 of the 100 travel unchecked. The receiver's value is the
       least it accepts, so the sender's must not be lower. */
    if (proto == IPPROTO_UDPLITE)
        ok = ok && on(s, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 20) == 0 &&
             on(r, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, 20) == 0;
    struct sockaddr_in6 to = sin6("::1", port, 0);
    fill(data, 100, port);
    ok = ok && send_with(s, &to, data, 100, 9, 0x28) == 100 && readable(r, POLLIN);
    /* Runs even if a step before failed: receive then returns a negative length or stale facts
       that ok overrules, and the test line is still printed, which keeps the count in step with
       the plan. */
    struct got g = receive(r, 0);
    struct in6_addr lo6 = IN6ADDR_LOOPBACK_INIT;
    unsigned lo = if_nametoindex("lo");
    if (!tap_ok(ok && g.len == 100 && !memcmp(rbuf, data, 100) && g.have_pktinfo &&
                    IN6_ARE_ADDR_EQUAL(&g.pktinfo.ipi6_addr, &lo6) && g.pktinfo.ipi6_ifindex == lo &&
                    g.hoplimit == 9 && g.tclass == 0x28,
                "%s over lo: 100 bytes with IPV6_PKTINFO, IPV6_HOPLIMIT 9 and IPV6_TCLASS 0x28", name))
        tap_diag("len %ld pktinfo %d ifindex %u hoplimit %d tclass %d", (long)g.len, g.have_pktinfo,
                 g.pktinfo.ipi6_ifindex, g.hoplimit, g.tclass);
    /* Must come before the closes, as the table lists open sockets only. */
    tap_ok(proc_line(proc, LOOPBACK_HEX, port, 7), "%s lists [::1]:%u", proc, port);
    if (s >= 0)
        close(s);
    if (r >= 0)
        close(r);
}

/* dummy0's link-local address. */
static int dummy_link_local(struct in6_addr *out)
{
    struct ifaddrs *list = NULL, *i;
    int found = 0;
    if (getifaddrs(&list) < 0)
        return 0;
    for (i = list; i; i = i->ifa_next) {
        /* getifaddrs may give entries with a null ifa_addr, so that is tested before the family. */
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, "dummy0"))
            continue;
        struct sockaddr_in6 *s = (struct sockaddr_in6 *)i->ifa_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&s->sin6_addr)) {
            *out = s->sin6_addr;
            found = 1;
        }
    }
    freeifaddrs(list);
    return found;
}

/* A datagram to dummy0's own link-local address, as an address of the
 * device. */
static void over_dummy(unsigned dummy, unsigned port)
{
    struct in6_addr ll;
    int have = dummy_link_local(&ll);
    char text6[INET6_ADDRSTRLEN] = "";
    if (have)
        inet_ntop(AF_INET6, &ll, text6, sizeof(text6));
    /* A link-local address means nothing without its interface, hence dummy as the scope. With no
       address r stays -1, and the test fails instead of being skipped. */
    int r = have ? bound(SOCK_DGRAM, IPPROTO_UDP, text6, port, dummy) : -1;
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    int ok = r >= 0 && s >= 0 && on(r, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) == 0;
    struct sockaddr_in6 to = sin6(text6, port, dummy);
    fill(data, 600, port);
    ok = ok && send_with(s, &to, data, 600, -1, -1) == 600 && readable(r, POLLIN);
    struct got g = receive(r, 0);
    if (!tap_ok(ok && g.len == 600 && !memcmp(rbuf, data, 600) && g.have_pktinfo &&
                    IN6_ARE_ADDR_EQUAL(&g.pktinfo.ipi6_addr, &ll) && IN6_ARE_ADDR_EQUAL(&g.from.sin6_addr, &ll) &&
                    g.from.sin6_scope_id == dummy,
                "UDP to dummy0's link-local address %s: its PKTINFO and sender", text6))
        tap_diag("have %d len %ld pktinfo %d ifindex %u scope %u", have, (long)g.len, g.have_pktinfo,
                 g.pktinfo.ipi6_ifindex, g.from.sin6_scope_id);
    if (s >= 0)
        close(s);
    if (r >= 0)
        close(r);
}

/* ::ffff:127.0.0.1: an IPv4 socket's peer, its answer read as mapped. */
static void mapped(unsigned port)
{
    int v4 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a4 = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = v4 >= 0 && bind(v4, (struct sockaddr *)&a4, sizeof(a4)) == 0;
    /* The sender has a port of its own, port + 1, so that the IPv4 side can check who sent the
       datagram. */
    int s = bound(SOCK_DGRAM, IPPROTO_UDP, "::", port + 1, 0);
    struct sockaddr_in6 to = sin6("::ffff:127.0.0.1", port, 0);
    ok = ok && s >= 0 && sendto(s, "mapped", 6, 0, (struct sockaddr *)&to, sizeof(to)) == 6 && readable(v4, POLLIN);
    struct sockaddr_in from4;
    socklen_t len = sizeof(from4);
    memset(&from4, 0, sizeof(from4));
    ssize_t n = ok ? recvfrom(v4, rbuf, sizeof(rbuf), MSG_DONTWAIT, (struct sockaddr *)&from4, &len) : -1;
    tap_ok(n == 6 && !memcmp(rbuf, "mapped", 6) && from4.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
               ntohs(from4.sin_port) == port + 1,
           "a send to ::ffff:127.0.0.1 reaches the IPv4 socket from 127.0.0.1");
    /* The answer goes to the address just received, not to a fixed one, so it also proves that
       address can be replied to. */
    ok = n == 6 && sendto(v4, "back", 4, 0, (struct sockaddr *)&from4, len) == 4 && readable(s, POLLIN);
    struct got g = ok ? receive(s, 0) : (struct got){.len = -1};
    struct sockaddr_in6 want = sin6("::ffff:127.0.0.1", port, 0);
    tap_ok(g.len == 4 && !memcmp(rbuf, "back", 4) && IN6_ARE_ADDR_EQUAL(&g.from.sin6_addr, &want.sin6_addr) &&
               ntohs(g.from.sin6_port) == port,
           "its answer arrives from ::ffff:127.0.0.1");
    int only = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    errno = 0;
    /* If the socket or the option fails, r is 0 and not -1, so a broken setup is not taken for the
       refused send. */
    long r = only >= 0 && on(only, IPPROTO_IPV6, IPV6_V6ONLY, 1) == 0
                 ? (long)sendto(only, "x", 1, 0, (struct sockaddr *)&to, sizeof(to))
                 : 0;
    tap_syscall_fails(r, ENETUNREACH, "an IPV6_V6ONLY socket's send to a mapped address fails with ENETUNREACH");
    if (only >= 0)
        close(only);
    if (s >= 0)
        close(s);
    if (v4 >= 0)
        close(v4);
}

/* UDP_SEGMENT 1000: a 3500-byte send arrives as 1000, 1000, 1000 and 500. */
static void segments(unsigned port)
{
    int r = bound(SOCK_DGRAM, IPPROTO_UDP, "::1", port, 0);
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in6 to = sin6("::1", port, 0);
    fill(data, 3500, 3);
    int ok = r >= 0 && s >= 0 && on(s, IPPROTO_UDP, UDP_SEGMENT, 1000) == 0 &&
             sendto(s, data, 3500, 0, (struct sockaddr *)&to, sizeof(to)) == 3500;
    static const size_t want[] = {1000, 1000, 1000, 500};
    int seen = 0;
    for (unsigned i = 0; ok && i < 4; i++) {
        if (!readable(r, POLLIN))
            break;
        /* The buffer is larger than the whole send: had the 3500 bytes come unsplit, n would be
           3500 and not 1000, and the loop would stop with seen at 0. */
        ssize_t n = recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        if (n != (ssize_t)want[i] || memcmp(rbuf, data + i * 1000, want[i]))
            break;
        seen++;
    }
    /* The last recv must find nothing, which rules out a fifth datagram or a duplicate. */
    if (!tap_ok(ok && seen == 4 && recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0,
                "UDP_SEGMENT 1000: 3500 bytes arrive as 1000, 1000, 1000 and 500"))
        tap_diag("sent %d, segments in order %d", ok, seen);
    if (s >= 0)
        close(s);
    if (r >= 0)
        close(r);
}

/* IPV6_DONTFRAG past dummy0's 1500 bytes: EMSGSIZE, the path MTU for
 * IPV6_RECVPATHMTU and the local error for IPV6_RECVERR. */
static void dontfrag(unsigned dummy)
{
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in6 to = sin6("fe80::99", 9, dummy);
    int ok = s >= 0 && on(s, IPPROTO_IPV6, IPV6_DONTFRAG, 1) == 0 && on(s, IPPROTO_IPV6, IPV6_RECVERR, 1) == 0 &&
             on(s, IPPROTO_IPV6, IPV6_RECVPATHMTU, 1) == 0;
    fill(data, 2000, 9);
    /* 1452 bytes of data, 8 of UDP header and 40 of IPv6 header make exactly 1500; one byte more
       in the next send makes 1501. */
    tap_ok(ok && sendto(s, data, 1452, 0, (struct sockaddr *)&to, sizeof(to)) == 1452,
           "IPV6_DONTFRAG: 1452 bytes fit dummy0's MTU");
    errno = 0;
    long r = ok ? (long)sendto(s, data, 1453, 0, (struct sockaddr *)&to, sizeof(to)) : 0;
    tap_syscall_fails(r, EMSGSIZE, "IPV6_DONTFRAG: 1453 bytes fail with EMSGSIZE");
    /* No wait is needed: the failed send itself left the report. It comes as a receive of length 0
       with the MTU in a control message, not as a datagram. */
    struct got g = receive(s, 0);
    if (!tap_ok(g.len == 0 && g.have_mtu && g.mtu.ip6m_mtu == 1500 &&
                    IN6_ARE_ADDR_EQUAL(&g.mtu.ip6m_addr.sin6_addr, &to.sin6_addr) &&
                    IN6_ARE_ADDR_EQUAL(&g.from.sin6_addr, &to.sin6_addr),
                "IPV6_RECVPATHMTU: IPV6_PATHMTU 1500 for fe80::99"))
        tap_diag("len %ld errno %d pathmtu %d mtu %u", (long)g.len, g.len < 0 ? errno : 0, g.have_mtu,
                 g.mtu.ip6m_mtu);
    /* The same failed send also left a record on the error queue, which is read only with
       MSG_ERRQUEUE. */
    g = receive(s, MSG_ERRQUEUE);
    if (!tap_ok(g.len >= 0 && (g.flags & MSG_ERRQUEUE) && g.have_err && g.ee.ext_errno == EMSGSIZE &&
                    g.ee.ext_origin == SO_EE_ORIGIN_LOCAL && g.ee.ext_info == 1500,
                "IPV6_RECVERR: a local EMSGSIZE record with MTU 1500"))
        tap_diag("len %ld errno %d err %d ext_errno %u origin %u info %u", (long)g.len, g.len < 0 ? errno : 0,
                 g.have_err, g.ee.ext_errno, g.ee.ext_origin, g.ee.ext_info);
    if (s >= 0)
        close(s);
}

/* An echo of `len` bytes through a new ping socket to ::1: 0 when the
 * reply came back whole, else a code of what failed (1: the socket, with
 * errno kept). */
static int ping_once(unsigned seq, size_t len, unsigned *ident)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    if (fd < 0)
        return 1;
    /* Holds the 8-byte ICMPv6 header and up to 1016 bytes of data; len must not exceed that. */
    unsigned char req[1024];
    /* Checksum and identifier stay 0 because the kernel fills them in for a ping socket. The
       sequence number goes into bytes 6 and 7, high byte first. */
    memset(req, 0, 8);
    req[0] = ICMP6_ECHO_REQUEST;
    req[6] = (unsigned char)(seq >> 8);
    req[7] = (unsigned char)seq;
    fill(req + 8, len, seq);
    struct sockaddr_in6 to = sin6("::1", 0, 0);
    int code = 0;
    if (sendto(fd, req, 8 + len, 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)(8 + len))
        code = 2;
    else if (!readable(fd, POLLIN))
        code = 3;
    else {
        struct sockaddr_in6 self;
        socklen_t sl = sizeof(self);
        /* Asked after the send, as the unbound socket gets its identifier only then; it is
           reported as the port. The children pass NULL and skip this and the /proc check. */
        if (ident && getsockname(fd, (struct sockaddr *)&self, &sl) == 0)
            *ident = ntohs(self.sin6_port);
        ssize_t n = recv(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        if (n != (ssize_t)(8 + len) || rbuf[0] != ICMP6_ECHO_REPLY || rbuf[6] != req[6] || rbuf[7] != req[7] ||
            memcmp(rbuf + 8, req + 8, len))
            code = 4;
        /* The socket's line while it is open. */
        if (!code && ident && !proc_line("/proc/net/icmp6", "00000000000000000000000000000000", *ident, 7))
            code = 5;
    }
    close(fd);
    return code;
}

struct ping_child {
    unsigned seq;
    int want_refusal;
};

/* As user and group 65534: a ping that works, or a refusal (EACCES). */
static int ping_as_nobody(void *arg)
{
    struct ping_child *c = arg;
    /* The group goes first: once the user is no longer root, setgid would be refused. The codes 10
       and 11 do not clash with those of ping_once. */
    if (setgid(65534) || setuid(65534))
        return 10;
    if (c->want_refusal) {
        int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
        return fd < 0 && errno == EACCES ? 0 : 11;
    }
    return ping_once(c->seq, 56, NULL);
}

static int child_result(struct ping_child *c)
{
    pid_t pid = fork();
    /* A child does this because the drop of user and group cannot be undone, and the parent must
       stay root for the next range. _exit leaves the stdio buffers copied by fork unflushed. */
    if (pid == 0)
        _exit(ping_as_nobody(c));
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

static void pings(void)
{
    const char *range = "/proc/sys/net/ipv4/ping_group_range";
    tap_ok(write_file(range, "0 0") == 0, "ping_group_range 0 0");
    unsigned ident = 0;
    int code = ping_once(1, 56, &ident);
    if (!tap_ok(code == 0, "root (group 0) pings ::1 through a ping socket, listed in /proc/net/icmp6"))
        tap_diag("failure %d errno %d ident %u", code, errno, ident);
    /* Sequence number, then whether a refusal is expected; the refused child never sends, so its
       number goes unused. */
    struct ping_child refused = {2, 1}, allowed = {3, 0};
    code = child_result(&refused);
    if (!tap_ok(code == 0, "group 65534, outside the range, gets EACCES"))
        tap_diag("child %d", code);

    tap_ok(write_file(range, "65534 65534") == 0, "ping_group_range 65534 65534");
    code = child_result(&allowed);
    if (!tap_ok(code == 0, "user 65534, inside the range, pings ::1"))
        tap_diag("child %d", code);
    errno = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    /* The range is checked against the group alone, so being root does not help once group 0 is
       outside. */
    tap_syscall_fails(fd, EACCES, "root, outside the range now, gets EACCES");
    if (fd >= 0)
        close(fd);
    /* A low end above the high end is an empty range: no group may open a ping socket from here
       on. */
    write_file(range, "1 0");
}

int main(void)
{
    /* Two checks in main, two for each ancillary call, one in over_dummy, three in mapped, one in
       segments, four in dontfrag and six in pings: 2 + 4 + 1 + 3 + 1 + 4 + 6 = 21. A new check has
       to be added here. */
    tap_plan(21);
    tap_timeout(60);
    tap_diag("group udp6");
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=1"), "finit_module dummy.ko numdummies=1");
    /* Looked up after the module load, which creates the device; 0 means there is no such
       interface and fails the next check. */
    unsigned dummy = if_nametoindex("dummy0");
    tap_ok(set_up("lo") == 0 && loopback_ipv4() == 0 && set_up("dummy0") == 0 && dummy > 0,
           "lo up with 127.0.0.1, dummy0 up");

    /* Each group has ports of its own; mapped also takes 6011, the one after its argument. */
    ancillary(IPPROTO_UDP, "UDP", "/proc/net/udp6", 6001);
    ancillary(IPPROTO_UDPLITE, "UDP-Lite (coverage 20)", "/proc/net/udplite6", 6002);
    over_dummy(dummy, 6003);
    mapped(6010);
    segments(6020);
    dontfrag(dummy);
    pings();
    tap_done();
    return 0;
}
