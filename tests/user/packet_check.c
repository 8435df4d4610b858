/*
 * Packet sockets on the loopback device, from a program run as /init: lo
 * brought up with SIOCSIFFLAGS, a raw tap seeing a frame going out and
 * coming back in (once with outgoing frames ignored), a datagram socket
 * with auxiliary data, a version-3 receive ring read through mmap, a
 * transmit ring, statistics reset on read, a promiscuous membership (the
 * device's messages on the console),
 * the byte order of the fanout argument, the VIRTIO header and short
 * option reads on this big-endian board, and 1000 frames of random sizes
 * seen in order both ways and counted in lo's /proc/net/dev line.
 * Reported in TAP.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "orvek/packet_abi.h"
#include "tap.h"

#define ETHERTYPE_LOCAL 0x88b5

static int lo_index;

static int lo_up(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        return -1;
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        return -1;
    lo_index = ifr.ifr_ifindex;
    close(s);
    return 0;
}

static int lo_flags(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    return r < 0 ? -1 : ifr.ifr_flags;
}

static int bound(int type, unsigned proto)
{
    int fd = socket(AF_PACKET, type, 0);
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(proto);
    a.sll_ifindex = lo_index;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
        return -1;
    return fd;
}

static unsigned char frame[64];

static int send_frame(int fd)
{
    memset(frame, 0, sizeof(frame));
    frame[12] = ETHERTYPE_LOCAL >> 8;
    frame[13] = ETHERTYPE_LOCAL & 0xff;
    for (unsigned i = 14; i < sizeof(frame); i++)
        frame[i] = (unsigned char)i;
    return (int)send(fd, frame, sizeof(frame), 0);
}

/* The packet types of the frames waiting on a socket, drained. */
static int drain_types(int fd, int *types, int max)
{
    int n = 0;
    unsigned char buf[256];
    for (;;) {
        struct sockaddr_ll a;
        socklen_t alen = sizeof(a);
        if (recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&a, &alen) < 0)
            break;
        if (n < max)
            types[n] = a.sll_pkttype;
        n++;
    }
    return n;
}

/* lo's packet and byte counts from its /proc/net/dev line: 0, or -1. */
static int lo_counts(unsigned long long *rx_packets, unsigned long long *rx_bytes, unsigned long long *tx_packets,
                     unsigned long long *tx_bytes)
{
    static char text[4096];
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);  /* a second mount fails, the first stays */
    int fd = open("/proc/net/dev", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    char *line = strstr(text, "lo:");
    unsigned long long v[9];
    if (!line || sscanf(line + 3, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7], &v[8]) != 9)
        return -1;
    *rx_bytes = v[0];
    *rx_packets = v[1];
    *tx_bytes = v[8];
    if (sscanf(line + 3, "%*u %*u %*u %*u %*u %*u %*u %*u %*u %llu", tx_packets) != 1)
        return -1;
    return 0;
}

/* 1000 frames of random sizes sent from one socket: a second one sees each,
 * in order, as the outgoing copy (type 4) and then as received (type 0),
 * and lo counts them. 0, or the number of the frame that went wrong. */
static int thousand_frames(void)
{
    enum { ETHERTYPE_COUNTED = 0x88b6 };
    /* Only a tap of every protocol sees the outgoing copies. */
    int src = bound(SOCK_RAW, ETHERTYPE_COUNTED), mon = bound(SOCK_RAW, 0x0003);
    struct timeval tv = {1, 0};
    setsockopt(mon, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    unsigned long long rx0, rxb0, tx0, txb0, rx1, rxb1, tx1, txb1, bytes = 0;
    if (src < 0 || mon < 0 || lo_counts(&rx0, &rxb0, &tx0, &txb0))
        return 10000;
    static unsigned char out[1514], in[2048];
    unsigned seed = 12345;
    for (unsigned k = 0; k < 1000; k++) {
        seed = seed * 1103515245u + 12345u;
        unsigned len = 60 + (seed >> 8) % (1514 - 60 + 1);
        memset(out, 0, 14);
        out[12] = ETHERTYPE_COUNTED >> 8;
        out[13] = ETHERTYPE_COUNTED & 0xff;
        for (unsigned i = 14; i < len; i++)
            out[i] = (unsigned char)(k + i);
        memcpy(out + 14, &k, sizeof(k));
        if (send(src, out, len, 0) != (ssize_t)len)
            return (int)k + 1;
        bytes += len - 14;  /* lo counts each frame after its Ethernet header */
        for (int copy = 0; copy < 2; copy++) {
            struct sockaddr_ll a;
            socklen_t alen = sizeof(a);
            ssize_t got = recvfrom(mon, in, sizeof(in), 0, (struct sockaddr *)&a, &alen);
            if (got >= 14 && (in[12] << 8 | in[13]) != ETHERTYPE_COUNTED) {
                copy--;  /* another protocol's frame */
                continue;
            }
            unsigned seq;
            memcpy(&seq, in + 14, sizeof(seq));
            if (got != (ssize_t)len || seq != k || memcmp(in, out, len) != 0 || a.sll_pkttype != (copy ? 0 : 4))
                return (int)k + 1;
        }
    }
    close(src);
    close(mon);
    if (lo_counts(&rx1, &rxb1, &tx1, &txb1))
        return 10001;
    if (rx1 - rx0 != 1000 || tx1 - tx0 != 1000 || rxb1 - rxb0 != bytes || txb1 - txb0 != bytes) {
        printf("# lo counted %llu/%llu packets and %llu/%llu bytes; %llu bytes behind the headers were sent\n", rx1 - rx0, tx1 - tx0,
               rxb1 - rxb0, txb1 - txb0, bytes);
        return 10002;
    }
    return 0;
}

int main(void)
{
    tap_plan(12);
    if (!TAP_SYSCALL_OK(lo_up()))
        return tap_done();

    int tap = bound(SOCK_RAW, 0x0003), quiet = bound(SOCK_RAW, 0x0003), sender = bound(SOCK_RAW, ETHERTYPE_LOCAL);
    int one = 1;
    setsockopt(quiet, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one));
    int dg = bound(SOCK_DGRAM, ETHERTYPE_LOCAL);
    setsockopt(dg, SOL_PACKET, PACKET_OPT_AUXDATA, &one, sizeof(one));
    tap_ok(send_frame(sender) == (int)sizeof(frame), "a raw frame of 64 bytes is sent on lo");
    usleep(20000);
    int types[8], n = drain_types(tap, types, 8);
    tap_ok(n == 2 && types[0] == 4 && types[1] == 0, "the tap sees it going out and coming in (%d frames)", n);
    n = drain_types(quiet, types, 8);
    tap_ok(n == 1 && types[0] == 0, "with outgoing frames ignored it is seen once (%d frames)", n);

    unsigned char buf[256], control[256];
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t got = recvmsg(dg, &m, MSG_DONTWAIT);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    struct packet_auxdata aux;
    memset(&aux, 0, sizeof(aux));
    if (c && c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_CMSG_AUXDATA)
        memcpy(&aux, CMSG_DATA(c), sizeof(aux));
    tap_ok(got == 50 && aux.tp_len == 50 && (aux.tp_status & RING_STATUS_USER),
           "the datagram socket reads the payload with auxiliary data (%d, len %u)", (int)got, aux.tp_len);

    /* Statistics: counted, then reset by the read. */
    struct packet_stats st;
    socklen_t sl = sizeof(st);
    getsockopt(tap, SOL_PACKET, PACKET_OPT_STATISTICS, &st, &sl);
    struct packet_stats again;
    sl = sizeof(again);
    getsockopt(tap, SOL_PACKET, PACKET_OPT_STATISTICS, &again, &sl);
    tap_ok(st.tp_packets == 2 && again.tp_packets == 0, "statistics count 2 and read back 0 after a read");

    /* A version-3 ring through mmap, a 1 ms retire timeout. */
    int ring = socket(AF_PACKET, SOCK_RAW, 0);
    int v3 = RING_V3;
    setsockopt(ring, SOL_PACKET, PACKET_OPT_VERSION, &v3, sizeof(v3));
    struct ring_request_v3 rq = {4096, 4, 2048, 8, 1, 0, 0};
    int rr = setsockopt(ring, SOL_PACKET, PACKET_OPT_RX_RING, &rq, sizeof(rq));
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETHERTYPE_LOCAL);
    a.sll_ifindex = lo_index;
    bind(ring, (struct sockaddr *)&a, sizeof(a));
    unsigned char *map = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0);
    send_frame(sender);
    struct pollfd pfd = {ring, POLLIN, 0};
    poll(&pfd, 1, 200);
    struct block_header *bh = (struct block_header *)map;
    tap_ok(rr == 0 && map != MAP_FAILED && (bh->block_status & RING_STATUS_USER) && bh->packet_count >= 1 &&
               bh->sequence == 1,
           "a version-3 block holding the frame is handed over through the mapping");

    /* A transmit ring: one frame sent from it. */
    int txs = bound(SOCK_RAW, ETHERTYPE_LOCAL);
    int v2 = RING_V2;
    setsockopt(txs, SOL_PACKET, PACKET_OPT_VERSION, &v2, sizeof(v2));
    struct ring_request tq = {4096, 1, 2048, 2};
    int tr = setsockopt(txs, SOL_PACKET, PACKET_OPT_TX_RING, &tq, sizeof(tq));
    unsigned char *tmap = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, txs, 0);
    int sent = -1;
    if (tr == 0 && tmap != MAP_FAILED) {
        struct frame_header_v2 *h = (struct frame_header_v2 *)tmap;
        memcpy(tmap + 32, frame, sizeof(frame));
        h->len = sizeof(frame);
        h->status = RING_STATUS_SEND_REQUEST;
        sent = (int)send(txs, NULL, 0, 0);
    }
    tap_ok(sent == (int)sizeof(frame), "a transmit ring sends its requested frame (%d)", sent);

    /* A promiscuous membership shows in the device flags. */
    struct packet_mreq mr;
    memset(&mr, 0, sizeof(mr));
    mr.mr_ifindex = lo_index;
    mr.mr_type = MEMBERSHIP_PROMISC;
    int before = lo_flags();
    int added = setsockopt(tap, SOL_PACKET, PACKET_OPT_ADD_MEMBERSHIP, &mr, sizeof(mr));
    int during = lo_flags();
    close(tap);
    int after = lo_flags();
    /* The device enters and leaves promiscuous mode (the console shows
     * it); the interface flags report only the user's own setting. */
    tap_ok(added == 0 && before == during && during == after && !(during & IFF_PROMISC),
           "a promiscuous membership is taken and dropped with its socket");

    /* Byte order: the fanout word, a 2-byte read of an int option. */
    struct fanout_request fr = {((unsigned)FANOUT_MODE_ROUND_ROBIN << 16) | 7, 0};
    int fj = setsockopt(quiet, SOL_PACKET, PACKET_OPT_FANOUT, &fr, 4);
    int fv = 0;
    sl = sizeof(fv);
    getsockopt(quiet, SOL_PACKET, PACKET_OPT_FANOUT, &fv, &sl);
    unsigned char half[2] = {0xff, 0xff};
    sl = 2;
    getsockopt(dg, SOL_PACKET, PACKET_OPT_AUXDATA, half, &sl);
    tap_ok(fj == 0 && fv == (7 | FANOUT_MODE_ROUND_ROBIN << 16) && sl == 2 && half[0] == 0 && half[1] == 0,
           "the fanout word and a short option read are in the board's byte order");

    /* The VIRTIO header's 16-bit fields are big-endian here. */
    int vs = bound(SOCK_RAW, ETHERTYPE_LOCAL), vr = bound(SOCK_RAW, ETHERTYPE_LOCAL);
    setsockopt(vs, SOL_PACKET, PACKET_OPT_VNET_HDR, &one, sizeof(one));
    setsockopt(vr, SOL_PACKET, PACKET_OPT_VNET_HDR, &one, sizeof(one));
    unsigned char out[10 + sizeof(frame)];
    memset(out, 0, 10);
    /* A checksum request: start 14, offset 16 (big-endian 0x000e, 0x0010). */
    out[0] = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    out[7] = 14;
    out[9] = 16;
    memcpy(out + 10, frame, sizeof(frame));
    send(vs, out, sizeof(out), 0);
    usleep(20000);
    unsigned char in[256];
    ssize_t rn = -1;
    for (int i = 0; i < 2; i++) {
        rn = recv(vr, in, sizeof(in), MSG_DONTWAIT);
        if (rn > 0 && in[0] == VIRTIO_NET_HDR_F_NEEDS_CSUM)
            break;
    }
    tap_ok(rn == (ssize_t)sizeof(out) && in[6] == 0 && in[7] == 14 && in[8] == 0 && in[9] == 16,
           "a VIRTIO header comes back with its fields big-endian");

    int bad = thousand_frames();
    tap_ok(bad == 0, "1000 frames of random sizes are seen in order both ways and counted by lo (%d)", bad);
    return tap_done();
}
