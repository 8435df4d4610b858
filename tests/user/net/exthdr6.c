/*
 * Network group "exthdr6", run as /init: sticky IPv6 extension headers on
 * UDP sockets. A sender with sticky destination options and a segment
 * routing header (its one segment the host's own 2001:db8:1::1 on dummy0,
 * none left) sends over the loopback path; the receiver, asking for
 * IPV6_RECVDSTOPTS and IPV6_RECVRTHDR, gets both headers as control
 * messages, byte for byte as the sender wrote them. Reported in TAP.
 */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdlib.h>

#include "netcheck.h"

enum {
    PORT = 7000,
    IFA_F_NODAD_ = 0x02,
};

static struct in6_addr addr6(const char *text)
{
    struct in6_addr a;
    inet_pton(AF_INET6, text, &a);
    return a;
}

/* The control message of that type: its data length, or -1. */
static int find_cmsg(struct msghdr *m, int type, unsigned char *out, size_t max)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != type)
            continue;
        size_t len = c->cmsg_len - CMSG_LEN(0);
        if (len > max)
            return -1;
        memcpy(out, CMSG_DATA(c), len);
        return (int)len;
    }
    return -1;
}

int main(void)
{
    tap_plan(4);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group exthdr6");

    int err = net_load_dummy();
    int on = err ? err : net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "0");
    int up = on ? on : net_if_set_flags("dummy0", IFF_UP);
    int lo = net_lo_ready();
    uint32_t dummy = if_nametoindex("dummy0");
    int fd = net_nl_socket(NETLINK_ROUTE);
    struct ifaddrmsg ifa = {AF_INET6, 64, 0, 0, dummy};
    struct in6_addr mine = addr6("2001:db8:1::1");
    uint32_t nodad = IFA_F_NODAD_;
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &mine, 16);
    net_put_attr(IFA_FLAGS, &nodad, 4);
    int addr = net_request(fd);
    close(fd);
    /* Segment routing headers are accepted where it is on for all devices
       and for the arrival device, here the loopback device. */
    int all = net_write_file("/proc/sys/net/ipv6/conf/all/seg6_enabled", "1");
    int lo6 = net_write_file("/proc/sys/net/ipv6/conf/lo/seg6_enabled", "1");
    tap_ok(err == 0 && up == 0 && lo == 0 && addr == 0 && all == 0 && lo6 == 0,
           "dummy0 up with 2001:db8:1::1/64, segment routing on (%d, %d, %d, %d, %d, %d)", err, up, lo, addr, all,
           lo6);

    int rx = socket(AF_INET6, SOCK_DGRAM, 0);
    int one = 1;
    struct timeval tv = {5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in6 any = {.sin6_family = AF_INET6, .sin6_port = htons(PORT)};
    int bound = bind(rx, (struct sockaddr *)&any, sizeof any);
    int want = setsockopt(rx, IPPROTO_IPV6, IPV6_RECVDSTOPTS, &one, sizeof one) |
               setsockopt(rx, IPPROTO_IPV6, IPV6_RECVRTHDR, &one, sizeof one);

    int tx = socket(AF_INET6, SOCK_DGRAM, 0);
    /* Destination options: one option of type 0x1E (skipped by receivers)
       holding the tag 0x5a. */
    unsigned char dst[8] = {0, 0, 0x1e, 4, 0x5a, 0, 0, 0};
    /* Segment routing: one segment, none left. */
    unsigned char srh[24] = {0, 2, 4, 0, 0, 0, 0, 0};
    memcpy(srh + 8, &mine, 16);
    int sd = setsockopt(tx, IPPROTO_IPV6, IPV6_DSTOPTS, dst, sizeof dst);
    int sr = setsockopt(tx, IPPROTO_IPV6, IPV6_RTHDR, srh, sizeof srh);
    tap_ok(rx >= 0 && bound == 0 && want == 0 && tx >= 0 && sd == 0 && sr == 0,
           "sticky destination options and a segment routing header set (%d, %d, %d, %d)", bound, want,
           sd ? errno : 0, sr ? errno : 0);

    struct sockaddr_in6 to = {.sin6_family = AF_INET6, .sin6_port = htons(PORT), .sin6_addr = mine};
    ssize_t sent = sendto(tx, "ping", 4, 0, (struct sockaddr *)&to, sizeof to);
    char data[16];
    unsigned char control[512] __attribute__((aligned(8)));
    struct iovec iov = {data, sizeof data};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    ssize_t got = recvmsg(rx, &m, 0);
    int recv_err = got < 0 ? errno : 0;

    unsigned char d[64], r[64];
    int dlen = got == 4 ? find_cmsg(&m, IPV6_DSTOPTS, d, sizeof d) : -1;
    int rlen = got == 4 ? find_cmsg(&m, IPV6_RTHDR, r, sizeof r) : -1;
    /* As sent: the routing header names the destination options, they
       name UDP. */
    dst[0] = IPPROTO_UDP;
    srh[0] = IPPROTO_DSTOPTS;
    tap_ok(sent == 4 && got == 4 && !memcmp(data, "ping", 4) && dlen == 8 && !memcmp(d, dst, 8),
           "the destination options arrive as IPV6_DSTOPTS (sent %d, got %d, errno %d, length %d)", (int)sent,
           (int)got, recv_err, dlen);
    tap_ok(rlen == 24 && !memcmp(r, srh, 24), "the segment routing header arrives as IPV6_RTHDR (length %d)",
           rlen);
    return tap_done();
}
