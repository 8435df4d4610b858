/*
 * IPv6 addresses as a program run as /init configures and sees them, in
 * TAP. Group "ip6addr". The loopback device brought up carries ::1; dummy0
 * (from dummy.ko) brought up gets its EUI-64 link-local address from its
 * MAC. 2001:db8::1/64 added to dummy0 by an RTM_NEWADDR request is
 * announced on RTMGRP_IPV6_IFADDR, listed by /proc/net/if_inet6, by
 * getifaddrs() and by plain and strict RTM_GETADDR, has its prefix route
 * in /proc/net/ipv6_route, is replaced with lifetimes and deleted again;
 * SIOCSIFADDR and SIOCDIFADDR with an in6_ifreq do the same for another
 * address; RTM_GETNETCONF answers for all, default and dummy0; and the
 * net.ipv6 configuration directories hold their entries with their modes,
 * bounds and the propagation of all/forwarding. Last, a stable_secret
 * written to dummy0 makes addr_gen_mode 2 give it the link-local address
 * whose identifier this program computes with its own SHA-1 block, and
 * mode 0 the EUI-64 one again.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <dirent.h>

#include "orvek/addrconf_abi.h"
#include "orvek/ethtool_abi.h"
#include "orvek/if_addr_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

/* The address flag of an address without lifetimes. */
#define IFA_F_PERMANENT 0x80

/* Shared by all readers: the next read_file() overwrites it, and a failed open leaves the previous
   file's text in place. A result needed later must be taken out first. */
static char text[16384];

/* The whole file into text; its length, or -1. */
static long read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        /* Files under /proc may arrive in several pieces, hence the loop. One byte stays free for
           the terminator; once 16383 bytes are in, the requested size is 0 and the loop ends, so a
           longer file is cut there. A read error ends it in the same way. */
        ssize_t n = read(fd, text + total, sizeof(text) - 1 - (size_t)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    text[total] = 0;
    return total;
}

/* Returns 0, the negative errno of the open or write, or -EIO for a short write. The value goes
   out in a single write, and errno is taken before close() can change it, so callers can compare
   with -EINVAL directly. */
static int write_file(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, value, strlen(value));
    int ret = n == (ssize_t)strlen(value) ? 0 : (n < 0 ? -errno : -EIO);
    close(fd);
    return ret;
}

/* An AF_UNIX datagram socket opened once in main(), used for the device flags and for the ethtool
   request. */
static int ctl;

static int set_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    /* The flags read back are kept, since the set request replaces the whole word. */
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

/* ---- routing netlink ---- */

static unsigned char msg[1024] __attribute__((aligned(4)));
/* Each receive overwrites this buffer, so a header pointer into it is valid only until the next
   recv(). The alignment lets headers at multiples of 4 be read in place. */
static unsigned char rbuf[16384] __attribute__((aligned(4)));
/* Length of the message being built. put_hdr() starts it, put_attr() extends it and nl_send()
   stores it in the header; it stays a multiple of 4, so the next attribute can start right there. */
static size_t msg_len;
static unsigned seq = 1;

/* Starts a new message and drops the previous one. The family header is padded with zeros to 4
   bytes: an 8-byte ifaddrmsg leaves msg_len at 24, the 4-byte netconf body leaves it at 20. */
static void put_hdr(uint16_t type, uint16_t flags, const void *hdr, size_t hdr_len)
{
    /* The length is 0 until nl_send() knows the final size. */
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    memcpy(msg, &h, sizeof h);
    memset(msg + 16, 0, (hdr_len + 3) & ~3u);
    memcpy(msg + 16, hdr, hdr_len);
    msg_len = 16 + ((hdr_len + 3) & ~3u);
}

/* Appends one attribute. Its stored length covers the 4-byte header and the data but not the
   padding: a 16-byte address gives nla_len 20 and moves msg_len from 24 to 44. There is no bounds
   test; the largest message built here, an address with lifetimes, takes 64 of the 1024 bytes. */
static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memset(msg + msg_len + 4, 0, (len + 3u) & ~3u);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
}

static int nl_send(int fd)
{
    /* Port 0 addresses the kernel. */
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    return sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to) < 0 ? -errno : 0;
}

/* Sends the message and returns the acknowledgement's error. */
static int request(int fd)
{
    /* Results of request() stay apart: 0 is success, a small negative number is the errno in the
       kernel's acknowledgement, a value below -1000 is a failed send, and 1 is a missing or
       different answer. A test for -EEXIST therefore can't be met by a send error. */
    if (nl_send(fd) < 0)
        return -1000 - errno;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    /* An acknowledgement is at least 36 bytes: the 16-byte header, a 4-byte error and the 16-byte
       header of the request it answers. */
    if (n < 36 || ((struct nlmsghdr *)rbuf)->nlmsg_type != NLMSG_ERROR)
        return 1;
    int err;
    memcpy(&err, rbuf + 16, 4);
    return err;
}

/* groups is a bit mask of the multicast groups to join, 0 for a socket that just sends requests.
   Returns -1 when the socket can't be made or bound. */
static int route_socket(unsigned groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct netlink_sockaddr a = {AF_NETLINK, 0, 0, groups};
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        return -1;
    /* A receive gives up after two seconds, so an answer that never comes turns into a failed
       check instead of a hang. */
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

/* One address message as read back. */
struct addr_seen {
    uint16_t type;
    struct ifaddrmsg hdr;
    unsigned char addr[16];
    /* Tells a message without a 16-byte address from one that carries the all-zero address. */
    int has_addr;
    unsigned flags;
    int has_ci;
    struct ifa_cacheinfo ci;
};

/* The attributes of an address message into *a. */
static void parse_addr(const unsigned char *m, struct addr_seen *a)
{
    const struct nlmsghdr *h = (const struct nlmsghdr *)m;
    memset(a, 0, sizeof *a);
    a->type = h->nlmsg_type;
    memcpy(&a->hdr, m + 16, sizeof a->hdr);
    /* The header has room for eight flag bits; an IFA_FLAGS attribute carries the full 32 and
       replaces this value when present. */
    a->flags = a->hdr.ifa_flags;
    /* The attributes start after the 16-byte netlink header and the 8-byte ifaddrmsg. */
    size_t off = 16 + 8;
    while (off + 4 <= h->nlmsg_len) {
        struct nl_attr_hdr at;
        memcpy(&at, m + off, 4);
        /* A length below 4 could keep the loop from advancing, and one past the message's end
           would read foreign bytes, so either ends the walk. */
        if (at.nla_len < 4 || off + at.nla_len > h->nlmsg_len)
            break;
        const unsigned char *d = m + off + 4;
        unsigned dl = at.nla_len - 4u;
        /* Either attribute can name the address; if both are there, the later one stays. The
           length test leaves out 4-byte IPv4 addresses. */
        if ((at.nla_type == IFA_ADDRESS || at.nla_type == IFA_LOCAL) && dl == 16) {
            memcpy(a->addr, d, 16);
            a->has_addr = 1;
        } else if (at.nla_type == IFA_FLAGS && dl == 4) {
            memcpy(&a->flags, d, 4);
        } else if (at.nla_type == IFA_CACHEINFO && dl == sizeof a->ci) {
            memcpy(&a->ci, d, sizeof a->ci);
            a->has_ci = 1;
        }
        /* The step includes the padding: an attribute of length 6 occupies 8 bytes. */
        off += (at.nla_len + 3u) & ~3u;
    }
}

/* Waits for an address announcement of type about addr on the listener. */
static int announced(int fd, uint16_t type, const unsigned char *addr, struct addr_seen *out)
{
    /* Announcements about other addresses or of other types are passed over, for up to 16
       datagrams. A timeout ends the wait at once with 0. */
    for (int tries = 0; tries < 16; tries++) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            return 0;
        /* One datagram may hold several messages, each starting at a multiple of 4. */
        for (int off = 0; off + 16 <= n;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(rbuf + off);
            if (h->nlmsg_len < 16 || off + (int)h->nlmsg_len > n)
                break;
            if (h->nlmsg_type == type) {
                struct addr_seen a;
                parse_addr(rbuf + off, &a);
                if (a.has_addr && !memcmp(a.addr, addr, 16)) {
                    /* Callers that need just the fact of the announcement pass a null pointer, as
                       the check of RTM_DELADDR does. */
                    if (out)
                        *out = a;
                    return 1;
                }
            }
            off += (int)((h->nlmsg_len + 3u) & ~3u);
        }
    }
    return 0;
}

/* A dump of the IPv6 addresses, asking for the device req_index (0: all):
 * how many messages name addr on the device dev_index; *others counts
 * those about other devices. -1 on an error (its code in *error). */
static int dump_count(int fd, int req_index, int dev_index, const unsigned char *addr, int *error, int *others)
{
    /* req_index goes into the request, while dev_index is what the answers are compared with.
       Keeping them apart lets the caller see whether the kernel filtered by the index. */
    struct ifaddrmsg ifa = {AF_INET6, 0, 0, 0, (unsigned)req_index};
    put_hdr(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, &ifa, sizeof ifa);
    *error = 0;
    *others = 0;
    if (nl_send(fd) < 0)
        return -1;
    int found = 0;
    /* A dump can span several datagrams, so receiving goes on until its end marker, an error or a
       timeout. */
    for (;;) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            return -1;
        for (int off = 0; off + 16 <= n;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(rbuf + off);
            if (h->nlmsg_len < 16 || off + (int)h->nlmsg_len > n)
                return -1;
            /* The end marker carries the dump's own status in the first 4 bytes of its payload, 0
               for success. */
            if (h->nlmsg_type == NLMSG_DONE) {
                memcpy(error, rbuf + off + 16, 4);
                return found;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                memcpy(error, rbuf + off + 16, 4);
                return -1;
            }
            if (h->nlmsg_type == RTM_NEWADDR) {
                struct addr_seen a;
                parse_addr(rbuf + off, &a);
                /* A message about another device adds to *others whatever its address; addr is
                   compared on dev_index alone. */
                if ((int)a.hdr.ifa_index != dev_index)
                    (*others)++;
                else if (a.has_addr && !memcmp(a.addr, addr, 16))
                    found++;
            }
            off += (int)((h->nlmsg_len + 3u) & ~3u);
        }
    }
}

/* Writes the 16 bytes in network order; s has to be a valid literal. */
static void ip6(const char *s, unsigned char *out) { inet_pton(AF_INET6, s, out); }

/* A substring search. A full line up to its newline ties the address to its device and flags,
   while 32 bare hex digits match the address on any device. The table stays in text for a
   diagnostic. */
static int in_if_inet6(const char *line)
{
    return read_file("/proc/net/if_inet6") > 0 && strstr(text, line) != 0;
}

/* The same, given up to a second: an address stays tentative until its
 * DAD work has run, even on a device that does no DAD. */
static int shows_up(const char *line)
{
    /* 50 tries 20 ms apart make the second; the first match returns without further delay. */
    for (int i = 0; i < 50; i++) {
        if (in_if_inet6(line))
            return 1;
        usleep(20000);
    }
    return 0;
}

/* flags decides what happens to an address that exists: NLM_F_EXCL refuses it, NLM_F_REPLACE
   changes it. A null ci sends no lifetimes, which makes the address permanent. The result is
   request()'s. */
static int newaddr(int fd, uint16_t flags, int ifindex, const unsigned char *addr, int plen,
                   const struct ifa_cacheinfo *ci)
{
    struct ifaddrmsg ifa = {AF_INET6, (unsigned char)plen, 0, 0, (unsigned)ifindex};
    put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | flags, &ifa, sizeof ifa);
    put_attr(IFA_LOCAL, addr, 16);
    if (ci)
        put_attr(IFA_CACHEINFO, ci, sizeof *ci);
    return request(fd);
}

/* The prefix length is part of the match: a request with 48 does not delete an address configured
   with 64. */
static int deladdr(int fd, int ifindex, const unsigned char *addr, int plen)
{
    struct ifaddrmsg ifa = {AF_INET6, (unsigned char)plen, 0, 0, (unsigned)ifindex};
    put_hdr(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, &ifa, sizeof ifa);
    put_attr(IFA_LOCAL, addr, 16);
    return request(fd);
}

/* ---- the checks ---- */

static void check_loopback_and_link_local(int dummy)
{
    /* The columns after the address are hexadecimal: interface index 01, prefix length 80 (128),
       scope 10 (host) and flags 80 (IFA_F_PERMANENT). The name is padded to eight characters, so
       the number of spaces matters. */
    tap_ok(set_up("lo") == 0 && shows_up("00000000000000000000000000000001 01 80 10 80       lo\n"),
           "lo brought up: /proc/net/if_inet6 shows ::1 (host scope, permanent)");

    /* The EUI-64 link-local address from dummy0's MAC: the universal bit
     * flipped, ff:fe in the middle. */
    unsigned mac[6] = {0};
    read_file("/sys/class/net/dummy0/address");
    sscanf(text, "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]);
    char want[96];
    /* A MAC of 12:34:56:78:9a:bc gives the identifier 103456fffe789abc. Then come the index,
       prefix length 40 (64) and scope 20 (link). */
    snprintf(want, sizeof want, "fe80000000000000%02x%02x%02xfffe%02x%02x%02x %02x 40 20 80   dummy0\n",
             mac[0] ^ 2, mac[1], mac[2], mac[3], mac[4], mac[5], dummy);
    /* Without ARP, dummy0 runs no DAD: the address is usable at once. */
    if (!tap_ok(set_up("dummy0") == 0 && shows_up(want), "dummy0 brought up: its EUI-64 link-local address"))
        tap_diag("want %s in %s", want, text);

    struct ifaddrs *list = 0;
    int lo_seen = 0, ll_seen = 0;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs *i = list; i; i = i->ifa_next) {
            /* An entry can have no address at all, so the pointer is tested before the family is
               read. */
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6)
                continue;
            const struct sockaddr_in6 *s = (const struct sockaddr_in6 *)i->ifa_addr;
            if (!strcmp(i->ifa_name, "lo") && IN6_IS_ADDR_LOOPBACK(&s->sin6_addr))
                lo_seen = 1;
            /* The ff:fe in the middle and the last MAC byte mark the address as the one derived
               from this MAC. */
            if (!strcmp(i->ifa_name, "dummy0") && IN6_IS_ADDR_LINKLOCAL(&s->sin6_addr) &&
                s->sin6_addr.s6_addr[11] == 0xff && s->sin6_addr.s6_addr[12] == 0xfe &&
                s->sin6_addr.s6_addr[15] == mac[5])
                ll_seen = 1;
        }
        freeifaddrs(list);
    }
    tap_ok(lo_seen && ll_seen, "getifaddrs() lists both");
}

static void check_messages(int dummy)
{
    int fd = route_socket(0);
    /* Group numbers start at 1, so group N is bit N - 1 of the mask. The listener is opened before
       the first change, so that announcements queue on it, and is separate from fd so that they
       don't mix with acknowledgements. */
    int mon = route_socket(1u << (RTNLGRP_IPV6_IFADDR - 1));
    tap_ok(fd >= 0 && mon >= 0, "a routing socket and a listener on RTMGRP_IPV6_IFADDR");
    unsigned char a[16];
    ip6("2001:db8::1", a);
    struct addr_seen seen;

    int err = newaddr(fd, NLM_F_CREATE | NLM_F_EXCL, dummy, a, 64, 0);
    /* announced() fills seen, so it has to stand before the tests of seen's fields. */
    tap_ok(err == 0 && announced(mon, RTM_NEWADDR, a, &seen) && seen.hdr.ifa_prefixlen == 64 &&
               (seen.flags & IFA_F_PERMANENT),
           "RTM_NEWADDR 2001:db8::1/64 on dummy0 (%d), announced as permanent", err);
    char line[96];
    snprintf(line, sizeof line, "20010db8000000000000000000000001 %02x 40 00 80   dummy0\n", dummy);
    if (!tap_ok(shows_up(line), "in /proc/net/if_inet6"))
        tap_diag("%s", text);
    long n = read_file("/proc/net/ipv6_route");
    /* The searched text is the destination 2001:db8:: with length 40 (64), followed by an empty
       source prefix. The device name is searched separately, so it may stand on another line. */
    tap_ok(n > 0 && strstr(text, "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 ") &&
               strstr(text, "  dummy0\n"),
           "its prefix route in /proc/net/ipv6_route");
    int found = 0;
    struct ifaddrs *list = 0;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs *i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 && !strcmp(i->ifa_name, "dummy0") &&
                !memcmp(&((const struct sockaddr_in6 *)i->ifa_addr)->sin6_addr, a, 16))
                found = 1;
        freeifaddrs(list);
    }
    tap_ok(found, "and in getifaddrs()");
    tap_ok(newaddr(fd, NLM_F_CREATE | NLM_F_EXCL, dummy, a, 64, 0) == -EEXIST, "added again: EEXIST");

    /* A plain dump ignores the device index it is given; a strict one
     * filters by it. */
    int e1 = 0, e2 = 0, o1 = 0, o2 = 0;
    /* Although the request names dummy0, the loopback's ::1 must show up in the answer, which is
       why o1 has to be above 0. */
    int plain = dump_count(fd, dummy, dummy, a, &e1, &o1);
    int one = 1;
    /* Strict checking is an option of one socket, so it gets its own and fd keeps the plain
       behaviour. */
    int strict = route_socket(0);
    setsockopt(strict, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
    int filtered = dump_count(strict, dummy, dummy, a, &e2, &o2);
    tap_ok(plain == 1 && e1 == 0 && o1 > 0, "a plain RTM_GETADDR dump lists every device (%d, %d, %d)", plain, e1, o1);
    tap_ok(filtered == 1 && e2 == 0 && o2 == 0, "a strict one of dummy0 lists dummy0 alone (%d, %d, %d)", filtered, e2,
           o2);
    close(strict);

    /* Replaced with lifetimes: no longer permanent, the lifetimes given.
     * The announcements so far are read first. */
    while (recv(mon, rbuf, sizeof rbuf, MSG_DONTWAIT) > 0)
        ;
    /* The preferred lifetime comes first, then the valid one, in seconds. */
    struct ifa_cacheinfo ci = {100, 200, 0, 0};
    err = newaddr(fd, NLM_F_REPLACE, dummy, a, 64, &ci);
    /* The remaining valid time may have dropped by a second since the request, so 199 is accepted
       as well as 200. */
    tap_ok(err == 0 && announced(mon, RTM_NEWADDR, a, &seen) && !(seen.flags & IFA_F_PERMANENT) && seen.has_ci &&
               seen.ci.ifa_valid <= 200 && seen.ci.ifa_valid >= 199 && seen.ci.ifa_prefered <= 100,
           "replaced with lifetimes 100/200 (%d)", err);
    snprintf(line, sizeof line, "20010db8000000000000000000000001 %02x 40 00 00   dummy0\n", dummy);
    tap_ok(shows_up(line), "/proc/net/if_inet6 shows it without the permanent flag");

    /* This must come before the real deletion: the address has to survive it for the next request
       to succeed. */
    tap_ok(deladdr(fd, dummy, a, 48) == -EADDRNOTAVAIL, "deleting with the wrong prefix length: EADDRNOTAVAIL");
    err = deladdr(fd, dummy, a, 64);
    tap_ok(err == 0 && announced(mon, RTM_DELADDR, a, 0), "RTM_DELADDR (%d), announced", err);
    tap_ok(!in_if_inet6("20010db8000000000000000000000001"), "gone from /proc/net/if_inet6");

    /* The address ioctls with the caller's in6_ifreq. */
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    struct in6_ifreq r;
    memset(&r, 0, sizeof r);
    ip6("2001:db8:1::5", r.ifr6_addr);
    r.ifr6_prefixlen = 64;
    r.ifr6_ifindex = dummy;
    /* On an AF_INET6 socket this request takes an in6_ifreq, which names the device by index and
       not by name. */
    int added = ioctl(s6, SIOCSIFADDR, &r);
    snprintf(line, sizeof line, "20010db8000100000000000000000005 %02x 40 00 80   dummy0\n", dummy);
    tap_ok(added == 0 && shows_up(line), "SIOCSIFADDR adds 2001:db8:1::5/64");
    /* The same structure is sent again, since removal needs the same address, prefix length and
       index. */
    int removed = ioctl(s6, SIOCDIFADDR, &r);
    tap_ok(removed == 0 && !in_if_inet6("20010db8000100000000000000000005"), "SIOCDIFADDR removes it");
    close(s6);

    /* Netconf for all, default and dummy0: each answer names its record. */
    int indices[3] = {NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT, dummy};
    int answered = 0;
    for (int i = 0; i < 3; i++) {
        unsigned char body[4] = {AF_INET6, 0, 0, 0};
        put_hdr(RTM_GETNETCONF, NLM_F_REQUEST, body, sizeof body);
        put_attr(NETCONFA_IFINDEX, &indices[i], 4);
        if (nl_send(fd) < 0)
            continue;
        int got = (int)recv(fd, rbuf, sizeof rbuf, 0);
        const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
        /* The shortest useful answer is 28 bytes: a 16-byte header, the family padded to 4, and
           one attribute with a 4-byte value. */
        if (got < 28 || h->nlmsg_type != RTM_NEWNETCONF || rbuf[16] != AF_INET6)
            continue;
        for (size_t off = 20; off + 8 <= h->nlmsg_len;) {
            struct nl_attr_hdr at;
            memcpy(&at, rbuf + off, 4);
            if (at.nla_len < 4)
                break;
            int v;
            memcpy(&v, rbuf + off + 4, 4);
            /* The answer must repeat the index asked for, so a reply about another record does not
               count. */
            if (at.nla_type == NETCONFA_IFINDEX && v == indices[i])
                answered++;
            off += (at.nla_len + 3u) & ~3u;
        }
    }
    tap_ok(answered == 3, "RTM_GETNETCONF for -1, -2 and dummy0 (%d answered)", answered);
    close(mon);
    close(fd);
}

/* Counts files and subdirectories alike, leaving out names that start with a dot; -1 when the
   directory can't be opened. */
static int count_entries(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

/* The mask drops the file type and keeps the permission bits. A failed stat() gives -1, which
   equals no mode. */
static int mode_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

static void check_sysctls(void)
{
    const char *dirs[] = {"all", "default", "lo", "dummy0"};
    int all51 = 1;
    for (int i = 0; i < 4; i++) {
        char p[64];
        snprintf(p, sizeof p, "/proc/sys/net/ipv6/conf/%s", dirs[i]);
        int n = count_entries(p);
        if (n != 51) {
            all51 = 0;
            tap_diag("%s: %d entries", p, n);
        }
    }
    tap_ok(all51, "conf/{all,default,lo,dummy0} hold 51 entries each");
    tap_ok(mode_of("/proc/sys/net/ipv6/conf/dummy0/stable_secret") == 0600 &&
               mode_of("/proc/sys/net/ipv6/conf/dummy0/hop_limit") == 0644 &&
               mode_of("/proc/sys/net/ipv6/conf/all/forwarding") == 0644,
           "stable_secret is 0600, the others 0644");
    char buf[64];
    /* The open must succeed and the read must fail. errno is cleared in between, so EIO can only
       come from the read. */
    int fd = open("/proc/sys/net/ipv6/conf/dummy0/stable_secret", O_RDONLY);
    errno = 0;
    ssize_t got = fd >= 0 ? read(fd, buf, sizeof buf) : 0;
    tap_ok(fd >= 0 && got < 0 && errno == EIO, "an unset stable_secret reads EIO");
    if (fd >= 0)
        close(fd);
    /* Both values just outside the range are tried before 255 is written and read back; dummy0
       keeps 255 afterwards. */
    tap_ok(write_file("/proc/sys/net/ipv6/conf/dummy0/hop_limit", "0") == -EINVAL &&
               write_file("/proc/sys/net/ipv6/conf/dummy0/hop_limit", "256") == -EINVAL &&
               write_file("/proc/sys/net/ipv6/conf/dummy0/hop_limit", "255") == 0 &&
               read_file("/proc/sys/net/ipv6/conf/dummy0/hop_limit") > 0 && !strcmp(text, "255\n"),
           "hop_limit takes 1 to 255 only");
    /* Each comparison must directly follow its own read, because the next read_file() replaces
       text. */
    int on = write_file("/proc/sys/net/ipv6/conf/all/forwarding", "1") == 0 &&
             read_file("/proc/sys/net/ipv6/conf/dummy0/forwarding") > 0 && !strcmp(text, "1\n") &&
             read_file("/proc/sys/net/ipv6/conf/lo/forwarding") > 0 && !strcmp(text, "1\n") &&
             read_file("/proc/sys/net/ipv6/conf/default/forwarding") > 0 && !strcmp(text, "1\n");
    /* The way back to 0 is checked on dummy0 alone, and leaves forwarding off for the checks that
       follow. */
    int off = write_file("/proc/sys/net/ipv6/conf/all/forwarding", "0") == 0 &&
              read_file("/proc/sys/net/ipv6/conf/dummy0/forwarding") > 0 && !strcmp(text, "0\n");
    tap_ok(on && off, "all/forwarding reaches default and every device, on and off");
    int entries = count_entries("/proc/sys/net/ipv6");
    long n = read_file("/proc/sys/net/ipv6/bindv6only");
    if (!tap_ok(entries > 0 && n > 0 && !strcmp(text, "0\n"), "/proc/sys/net/ipv6 holds its entries (bindv6only 0)"))
        tap_diag("%d entries, bindv6only: %ld", entries, n);
}

/* ---- stable identifiers ---- */

#define SIOCETHTOOL 0x8946

/* n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined. The
   callers use 1, 5 and 30. */
static uint32_t rol(uint32_t v, int n) { return v << n | v >> (32 - n); }

/* One SHA-1 compression of a 64-byte block from the standard initial state,
 * without padding or a length block: the state after it. */
static void sha1_block(const unsigned char block[64], uint32_t h[5])
{
    static const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint32_t w[80];
    /* The block is read as big-endian words: the bytes fe 80 00 00 become 0xfe800000. */
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               block[4 * i + 3];
    for (int i = 16; i < 80; i++)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = init[0], b = init[1], c = init[2], d = init[3], e = init[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20)
            f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40)
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else
            f = b ^ c ^ d, k = 0xCA62C1D6;
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        /* The order matters: each variable takes its neighbour's old value before that one is
           overwritten, and a gets the new sum last. */
        e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] = init[0] + a, h[1] = init[1] + b, h[2] = init[2] + c, h[3] = init[3] + d, h[4] = init[4] + e;
}

/* The /proc/net/if_inet6 text of an address. */
static void hex_of(const unsigned char a[16], char out[33])
{
    /* Each step writes two digits and a terminator, which the next step overwrites; the last
       terminator lands in out[32]. */
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", a[i]);
}

/* dummy0's link-local addresses from a secret: with the mode switched to
 * stable privacy the identifier is the first 8 bytes of one SHA-1
 * compression over the secret, the prefix fe80::/64, the permanent hardware
 * address and a zero DAD counter (RFC 7217), which this program computes
 * itself; back in mode 0 the EUI-64 one returns. */
static void check_stable_link_local(int dummy)
{
    unsigned char secret[16];
    ip6("2001:db8:1:2:3:4:5:6", secret);
    int wrote = write_file("/proc/sys/net/ipv6/conf/dummy0/stable_secret", "2001:db8:1:2:3:4:5:6");
    read_file("/proc/sys/net/ipv6/conf/dummy0/addr_gen_mode");
    /* Kept as a number at once, since reading the MAC below overwrites text. */
    int mode2 = !strcmp(text, "2\n");

    unsigned mac[6] = {0};
    read_file("/sys/class/net/dummy0/address");
    sscanf(text, "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]);
    unsigned char eui[16] = {0xfe, 0x80};
    eui[8] = (unsigned char)(mac[0] ^ 2), eui[9] = (unsigned char)mac[1], eui[10] = (unsigned char)mac[2];
    eui[11] = 0xff, eui[12] = 0xfe;
    eui[13] = (unsigned char)mac[3], eui[14] = (unsigned char)mac[4], eui[15] = (unsigned char)mac[5];
    char eui_hex[33];
    hex_of(eui, eui_hex);
    tap_ok(wrote == 0 && mode2 && in_if_inet6(eui_hex),
           "a stable_secret write switches dummy0 to addr_gen_mode 2 and keeps its EUI-64 address");

    /* The ethtool structure ends in data of open length; the array behind it provides 32 bytes for
       the kernel to fill. The size field says how much room there is and comes back as the length
       of the address, 6 for Ethernet. */
    struct {
        struct ethtool_perm_addr h;
        unsigned char data[32];
    } perm = {{ETHTOOL_GPERMADDR, 32}, {0}};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "dummy0");
    ifr.ifr_data = (char *)&perm;
    /* The bound on the size keeps the copy into the block inside both buffers: 24 + 32 is 56,
       within 64. */
    int got_perm = ioctl(ctl, SIOCETHTOOL, &ifr) == 0 && perm.h.size <= 32;

    unsigned char block[64] = {0};
    /* The secret takes bytes 0 to 15, the prefix 16 to 23 and the hardware address starts at 24.
       The bytes after it stay zero, which also supplies the zero counter. */
    memcpy(block, secret, 16);
    block[0 + 16] = 0xfe, block[1 + 16] = 0x80;
    if (got_perm)
        memcpy(block + 24, perm.data, perm.h.size);
    uint32_t h[5];
    sha1_block(block, h);
    unsigned char stable[16] = {0xfe, 0x80};
    /* The state words are written high byte first: 0x12345678 in h[0] gives 12 34 56 78 in bytes 8
       to 11, and h[1] fills bytes 12 to 15. */
    for (int i = 0; i < 4; i++) {
        stable[8 + i] = (unsigned char)(h[0] >> (24 - 8 * i));
        stable[12 + i] = (unsigned char)(h[1] >> (24 - 8 * i));
    }
    char stable_hex[33];
    hex_of(stable, stable_hex);

    /* Without its EUI-64 address and through mode 1 (none), so that mode 2
     * makes the automatic addresses again. */
    int fd = route_socket(0);
    /* The EUI-64 address survived the switch to mode 2, so it has to be deleted by hand before its
       absence can be checked. */
    int del = fd >= 0 ? deladdr(fd, dummy, eui, 64) : -1;
    int none = write_file("/proc/sys/net/ipv6/conf/dummy0/addr_gen_mode", "1");
    int stab = write_file("/proc/sys/net/ipv6/conf/dummy0/addr_gen_mode", "2");
    /* Puts the address table into text for the diagnostic, even when the condition below stops
       before in_if_inet6() runs. */
    read_file("/proc/net/if_inet6");
    if (!tap_ok(got_perm && del == 0 && none == 0 && stab == 0 && in_if_inet6(stable_hex) && !in_if_inet6(eui_hex),
                "addr_gen_mode 2: the link-local address of the SHA-1 identifier, and no EUI-64 one"))
        tap_diag("perm %d, del %d, modes %d %d, want %s in %s", got_perm, del, none, stab, stable_hex, text);

    /* The refused 4 is written before the address is looked up, so the EUI-64 address must also be
       there after the refusal. */
    int eui_mode = write_file("/proc/sys/net/ipv6/conf/dummy0/addr_gen_mode", "0");
    int bad = write_file("/proc/sys/net/ipv6/conf/dummy0/addr_gen_mode", "4");
    tap_ok(eui_mode == 0 && in_if_inet6(eui_hex) && bad == -EINVAL,
           "addr_gen_mode 0 brings the EUI-64 address back; mode 4 is refused with EINVAL");
    if (fd >= 0)
        close(fd);
}

/* args holds the module's parameters. Returns 0, or -1 with the errno of the load, which is saved
   because close() may change it. */
static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    int saved = errno;
    close(fd);
    errno = saved;
    return ret;
}

int main(void)
{
    /* One result for the module, three for the link-local addresses, sixteen for the messages, six
       for the sysctls and three for the stable identifier. */
    tap_plan(29);
    tap_timeout(60);
    tap_diag("group ip6addr");
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    /* Both file systems must be mounted before the checks, which read addresses, routes, the MAC
       and the settings through them. */
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=1"), "finit_module dummy.ko numdummies=1");
    int dummy = (int)if_nametoindex("dummy0");
    /* The order counts: this call brings up lo and dummy0, and the later checks need ::1 in the
       dump and the EUI-64 address on dummy0. */
    check_loopback_and_link_local(dummy);
    check_messages(dummy);
    check_sysctls();
    check_stable_link_local(dummy);
    tap_done();
    return 0;
}
