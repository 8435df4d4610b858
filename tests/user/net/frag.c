/*
 * Network group "frag", run as /init: IPv4 fragmentation and reassembly over
 * lo with its MTU lowered to 1280. UDP datagrams up to 30000 bytes go out in
 * fragments (seen on a packet socket: none larger than the MTU, offsets
 * following each other, MF on all but the last) and arrive whole; under
 * IP_PMTUDISC_DO a datagram larger than the MTU is refused with EMSGSIZE and
 * a local error carrying the MTU, while one that fits goes; the IPv4 layer
 * keeps no /proc/net/snmp. Reported in TAP.
 */
#include <netinet/in.h>
#include <netpacket/packet.h>

#include "netcheck.h"
#include "orvek/errqueue_abi.h"

enum { RX_PORT = 5100, LO_MTU = 1280, LARGEST = 30000 };

/* The UDP payload that fills an IPv4 packet of the MTU exactly. */
enum { FITS = LO_MTU - 20 - 8 };

static unsigned char out_buf[LARGEST], in_buf[LARGEST + 1];
static unsigned char frame[2048];

static int udp_socket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port) {
        struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    }
    return fd;
}

static ssize_t send_to(int fd, const void *p, size_t n)
{
    struct sockaddr_in to = {AF_INET, htons(RX_PORT), {htonl(INADDR_LOOPBACK)}, {0}};
    return sendto(fd, p, n, 0, (struct sockaddr *)&to, sizeof to);
}

/* A packet socket on lo that sees the IPv4 packets lo receives. */
static int tap_socket(void)
{
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(0x0800));
    if (fd < 0)
        return -1;
    /* A 30000-byte datagram is 24 fragments, each seen going out and in. */
    int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0800);
    ll.sll_ifindex = (int)if_nametoindex("lo");
    if (bind(fd, (struct sockaddr *)&ll, sizeof ll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void drain(int fd)
{
    while (recv(fd, frame, sizeof frame, MSG_DONTWAIT) >= 0)
        ;
}

/*
 * The fragments of one UDP datagram of n payload bytes, as lo received
 * them: 0 when there are as many as the MTU calls for, each at most the MTU,
 * the offsets contiguous from 0 to the end and MF on all but the last.
 */
static int check_fragments(int fd, size_t n)
{
    size_t total = n + 8, per = (LO_MTU - 20) & ~7u;
    size_t want = (total + per - 1) / per, seen = 0, next = 0;
    int last = 0;
    while (!last) {
        struct sockaddr_ll from;
        socklen_t len = sizeof from;
        ssize_t got = recvfrom(fd, frame, sizeof frame, MSG_DONTWAIT, (struct sockaddr *)&from, &len);
        if (got < 0) {
            tap_diag("%zu fragments of %zu seen, then errno %d", seen, want, errno);
            return -1;
        }
        if (from.sll_pkttype == PACKET_OUTGOING || got < 20 || frame[9] != IPPROTO_UDP)
            continue;
        size_t tot_len = (size_t)frame[2] << 8 | frame[3];
        unsigned field = (unsigned)frame[6] << 8 | frame[7];
        size_t offset = (size_t)(field & 0x1fff) * 8;
        int more = (field & 0x2000) != 0;
        if ((size_t)got != tot_len || tot_len > LO_MTU || offset != next) {
            tap_diag("fragment %zu: %zd bytes, length %zu, offset %zu where %zu was due", seen, got, tot_len,
                     offset, next);
            return -1;
        }
        next += tot_len - 20;
        seen++;
        last = !more;
    }
    if (seen != want || next != total) {
        tap_diag("%zu fragments carrying %zu bytes; %zu carrying %zu due", seen, next, want, total);
        return -1;
    }
    return 0;
}

/* Every size arrives whole; those above the MTU in the fragments due. */
static int sizes_whole(int rx, int tx, int tap)
{
    /* FITS + 1 is the first to split; 2504 fills two fragments exactly. */
    static const size_t sizes[] = {1, FITS, FITS + 1, 2504, 8000, 16384, 29999, LARGEST};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        size_t n = sizes[i];
        for (size_t j = 0; j < n; j++)
            out_buf[j] = (unsigned char)(j * 13 + n + (j >> 8));
        drain(tap);
        if (send_to(tx, out_buf, n) != (ssize_t)n) {
            tap_diag("send of %zu bytes: errno %d", n, errno);
            return -1;
        }
        ssize_t got = recv(rx, in_buf, sizeof in_buf, 0);
        if (got != (ssize_t)n || memcmp(in_buf, out_buf, n)) {
            tap_diag("%zu bytes sent, %zd read", n, got);
            return -1;
        }
        if (n > FITS && check_fragments(tap, n))
            return -1;
    }
    return 0;
}

static int read_local_error(int fd, struct sock_extended_err *ee)
{
    char data[64], control[128];
    struct iovec iov = {data, sizeof data};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return -errno;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
            memcpy(ee, CMSG_DATA(c), sizeof *ee);
            return 0;
        }
    return -ENOMSG;
}

int main(void)
{
    tap_plan(8);
    tap_timeout(120);
    net_mount_views();
    tap_diag("group frag");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = LO_MTU;
    int set = net_ifreq(SIOCSIFMTU, "lo", &ifr);
    memset(&ifr, 0, sizeof ifr);
    int get = net_ifreq(SIOCGIFMTU, "lo", &ifr);
    tap_ok(set == 0 && get == 0 && ifr.ifr_mtu == LO_MTU, "SIOCSIFMTU sets lo's MTU to 1280 (%d, %d, %d)", set,
           get, ifr.ifr_mtu);

    int rx = udp_socket(RX_PORT), tx = udp_socket(0), tap = tap_socket();
    tap_ok(rx >= 0 && tx >= 0 && tap >= 0, "a receiver on 127.0.0.1:5100, a sender and a packet socket on lo");

    tap_ok(sizes_whole(rx, tx, tap) == 0, "1 to 30000 bytes arrive whole, in fragments of at most 1280 bytes");

    int mode = IP_PMTUDISC_DO, on = 1;
    int opt = setsockopt(tx, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
    opt |= setsockopt(tx, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    ssize_t fits = send_to(tx, out_buf, FITS);
    ssize_t fits_got = recv(rx, in_buf, sizeof in_buf, 0);
    tap_ok(opt == 0 && fits == FITS && fits_got == FITS, "under IP_PMTUDISC_DO a 1280-byte packet goes (%zd, %zd)",
           fits, fits_got);

    ssize_t big = send_to(tx, out_buf, FITS + 1);
    int big_errno = errno;
    ssize_t larger = send_to(tx, out_buf, LARGEST);
    int larger_errno = errno;
    tap_ok(big < 0 && big_errno == EMSGSIZE && larger < 0 && larger_errno == EMSGSIZE,
           "under IP_PMTUDISC_DO 1253 and 30000 bytes fail with EMSGSIZE (%d, %d)", big_errno, larger_errno);

    struct sock_extended_err ee;
    memset(&ee, 0, sizeof ee);
    int qerr = read_local_error(tx, &ee);
    tap_ok(qerr == 0 && ee.ext_errno == EMSGSIZE && ee.ext_origin == SO_EE_ORIGIN_LOCAL && ee.ext_info == LO_MTU &&
               recv(rx, in_buf, sizeof in_buf, MSG_DONTWAIT) < 0 && errno == EAGAIN,
           "the refusal queues a local error with MTU 1280 and nothing arrives (%d, %u, %u)", qerr,
           ee.ext_errno, ee.ext_info);

    int snmp = open("/proc/net/snmp", O_RDONLY);
    int snmp_errno = errno;
    tap_ok(snmp < 0 && snmp_errno == ENOENT && access("/proc/net", F_OK) == 0,
           "/proc/net exists and holds no snmp file (%d)", snmp_errno);

    return tap_done();
}
