/*
 * Network group "packet", run as /init: an AF_PACKET raw socket bound to
 * lo sends an Ethernet frame; a tap for every protocol on lo reads it twice, once
 * as sent (outgoing) and once as lo delivered it (host), while the sender
 * reads only the delivered copy, never its own transmission; lo's transmit
 * and receive counters each count the frame. Reported in TAP.
 */
#include <netpacket/packet.h>
#include <stdlib.h>

#include "netcheck.h"

static unsigned long counter(const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/class/net/lo/statistics/%s", name);
    return strtoul(net_slurp(path), NULL, 10);
}

static int packet_socket(uint16_t protocol)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(protocol);
    ll.sll_ifindex = 1;
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd >= 0 && bind(fd, (struct sockaddr *)&ll, sizeof ll) == 0 ? fd : -1;
}

/* Reads the copies of frame that reach fd until none is left: the counts
   of outgoing and of received ones. */
static void copies(int fd, const unsigned char *frame, size_t len, int *outgoing, int *host)
{
    *outgoing = *host = 0;
    for (;;) {
        unsigned char buf[128];
        struct sockaddr_ll from;
        socklen_t from_len = sizeof from;
        ssize_t m = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
        if (m < 0)
            return;
        if (m != (ssize_t)len || memcmp(buf, frame, len) || from.sll_ifindex != 1)
            continue;
        if (from.sll_pkttype == PACKET_OUTGOING)
            ++*outgoing;
        else if (from.sll_pkttype == PACKET_HOST)
            ++*host;
    }
}

int main(void)
{
    tap_plan(6);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group packet");

    int err = net_if_set_flags("lo", IFF_UP);
    tap_ok(err == 0, "lo up (%d)", err);
    int fd = packet_socket(0x88b5), tap = packet_socket(0x0003);
    tap_ok(fd >= 0 && tap >= 0, "a packet socket for one protocol and a tap for all, bound to lo");

    unsigned long tx0 = counter("tx_packets"), rx0 = counter("rx_packets");
    unsigned char frame[60] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xb5, 'o', 'r', 'v', 'e', 'k'};
    ssize_t n = send(fd, frame, sizeof frame, 0);
    tap_ok(n == (ssize_t)sizeof frame, "a 60-byte frame sent on lo (%zd)", n);

    /* lo delivers the frame from its transmit path: it has arrived when
       the receive counter has moved. */
    for (int i = 0; i < 100 && counter("rx_packets") == rx0; ++i)
        usleep(10000);
    int outgoing, host;
    copies(tap, frame, sizeof frame, &outgoing, &host);
    tap_ok(outgoing == 1 && host == 1, "the tap reads it as outgoing and as received (%d, %d)", outgoing, host);
    copies(fd, frame, sizeof frame, &outgoing, &host);
    tap_ok(outgoing == 0 && host == 1, "the sender reads only the received copy (%d, %d)", outgoing, host);
    tap_ok(counter("tx_packets") == tx0 + 1 && counter("rx_packets") == rx0 + 1, "lo counts it once each way");
    close(fd);
    close(tap);
    return tap_done();
}
