/*
 * Network group "frag6", run as /init: IPv6 fragmentation and reassembly
 * over lo with its MTU lowered to 1280. UDP datagrams of up to 60000 bytes
 * on ::1 go out in fragments and arrive whole; a packet socket on lo reads
 * each fragment header as this big-endian processor wrote it (next header
 * 17, offsets following each other in units of 8 bytes, M set on all but
 * the last, one identification per datagram, never 0); with IPV6_DONTFRAG a
 * datagram larger than the MTU is refused with EMSGSIZE while one that fits
 * goes. Reported in TAP.
 */
#include <netinet/in.h>
#include <netpacket/packet.h>

#include "netcheck.h"

enum { RX_PORT = 5106, LO_MTU = 1280, LARGEST = 60000 };

/* The UDP payload that fills an IPv6 packet of the MTU exactly, and the
 * fragmentable bytes each fragment carries (the IPv6 header and the
 * fragment header stay in front of each). */
enum { FITS = LO_MTU - 40 - 8, PER_FRAGMENT = (LO_MTU - 40 - 8) & ~7 };

static unsigned char out_buf[LARGEST], in_buf[LARGEST + 1];
static unsigned char frame[2048];

static int udp6_socket(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int room = 1 << 18;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (port) {
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

static ssize_t send_to(int fd, const void *p, size_t n)
{
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(RX_PORT);
    to.sin6_addr = in6addr_loopback;
    return sendto(fd, p, n, 0, (struct sockaddr *)&to, sizeof to);
}

/* A packet socket on lo that sees the IPv6 packets lo receives. */
static int tap_socket(void)
{
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(0x86dd));
    if (fd < 0)
        return -1;
    /* A 60000-byte datagram is 49 fragments, each seen going out and in. */
    int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x86dd);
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
 * The fragments of one UDP datagram of n payload bytes as lo received them:
 * 0 when there are as many as the MTU calls for, each at most the MTU, its
 * fragment header read byte by byte as the wire has it (big-endian): next
 * header 17, reserved 0, the offsets contiguous from 0 to the end, M on all
 * but the last, one nonzero identification. *id gets the identification.
 */
static int check_fragments(int fd, size_t n, uint32_t *id)
{
    size_t total = n + 8;
    size_t want = (total + PER_FRAGMENT - 1) / PER_FRAGMENT, seen = 0, next = 0;
    int last = 0;
    while (!last) {
        struct sockaddr_ll from;
        socklen_t len = sizeof from;
        ssize_t got = recvfrom(fd, frame, sizeof frame, MSG_DONTWAIT, (struct sockaddr *)&from, &len);
        if (got < 0) {
            tap_diag("%zu fragments of %zu seen, then errno %d", seen, want, errno);
            return -1;
        }
        if (from.sll_pkttype == PACKET_OUTGOING || got < 48 || frame[6] != 44)
            continue;
        size_t payload = (size_t)frame[4] << 8 | frame[5];
        const unsigned char *fh = frame + 40;
        unsigned field = (unsigned)fh[2] << 8 | fh[3];
        uint32_t ident = (uint32_t)fh[4] << 24 | (uint32_t)fh[5] << 16 | (uint32_t)fh[6] << 8 | fh[7];
        size_t offset = (size_t)(field >> 3) * 8;
        int more = field & 1;
        if (fh[0] != IPPROTO_UDP || fh[1] != 0 || (field & 6) != 0) {
            tap_diag("fragment %zu: header %02x %02x %02x %02x", seen, fh[0], fh[1], fh[2], fh[3]);
            return -1;
        }
        if ((size_t)got != payload + 40 || (size_t)got > LO_MTU || offset != next || (more && (payload - 8) % 8)) {
            tap_diag("fragment %zu: %zd bytes, payload length %zu, offset %zu where %zu was due", seen, got,
                     payload, offset, next);
            return -1;
        }
        if (seen == 0)
            *id = ident;
        if (ident != *id || ident == 0) {
            tap_diag("fragment %zu: identification %#x, the first had %#x", seen, ident, *id);
            return -1;
        }
        next += payload - 8;
        seen++;
        last = !more;
    }
    if (seen != want || next != total) {
        tap_diag("%zu fragments carrying %zu bytes; %zu carrying %zu due", seen, next, want, total);
        return -1;
    }
    return 0;
}

/* Every size arrives whole; those above the MTU in the fragments due, each
 * datagram with an identification of its own. */
static int sizes_whole(int rx, int tx, int tap)
{
    /* FITS + 1 is the first to split; 2456 fills two fragments exactly. */
    static const size_t sizes[] = {1, FITS, FITS + 1, 2 * PER_FRAGMENT - 8, 8000, 30000, 59999, LARGEST};
    uint32_t last_id = 0;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        size_t n = sizes[i];
        for (size_t j = 0; j < n; j++)
            out_buf[j] = (unsigned char)(j * 29 + n + (j >> 8));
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
        if (n > FITS) {
            uint32_t id = 0;
            if (check_fragments(tap, n, &id))
                return -1;
            if (id == last_id) {
                tap_diag("two datagrams with identification %#x", id);
                return -1;
            }
            last_id = id;
        }
    }
    return 0;
}

int main(void)
{
    tap_plan(6);
    tap_timeout(120);
    net_mount_views();
    tap_diag("group frag6");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up (%d)", err);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = LO_MTU;
    int set = net_ifreq(SIOCSIFMTU, "lo", &ifr);
    memset(&ifr, 0, sizeof ifr);
    int get = net_ifreq(SIOCGIFMTU, "lo", &ifr);
    tap_ok(set == 0 && get == 0 && ifr.ifr_mtu == LO_MTU, "SIOCSIFMTU sets lo's MTU to 1280 (%d, %d, %d)", set,
           get, ifr.ifr_mtu);

    int rx = udp6_socket(RX_PORT), tx = udp6_socket(0), tap = tap_socket();
    tap_ok(rx >= 0 && tx >= 0 && tap >= 0, "a receiver on [::1]:5106, a sender and a packet socket on lo");

    tap_ok(sizes_whole(rx, tx, tap) == 0,
           "1 to 60000 bytes on ::1 arrive whole, in fragments of at most 1280 bytes with big-endian headers");

    int on = 1;
    int opt = setsockopt(tx, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
    ssize_t fits = send_to(tx, out_buf, FITS);
    ssize_t fits_got = recv(rx, in_buf, sizeof in_buf, 0);
    tap_ok(opt == 0 && fits == FITS && fits_got == FITS, "with IPV6_DONTFRAG a 1280-byte packet goes (%zd, %zd)",
           fits, fits_got);

    ssize_t big = send_to(tx, out_buf, FITS + 1);
    int big_errno = errno;
    ssize_t larger = send_to(tx, out_buf, LARGEST);
    int larger_errno = errno;
    int nothing = recv(rx, in_buf, sizeof in_buf, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    tap_ok(big < 0 && big_errno == EMSGSIZE && larger < 0 && larger_errno == EMSGSIZE && nothing,
           "with IPV6_DONTFRAG 1233 and 60000 bytes fail with EMSGSIZE and nothing arrives (%d, %d)", big_errno,
           larger_errno);

    return tap_done();
}
