/*
 * Network group "icmp", run as /init: an echo request to 127.0.0.1 from a
 * ping socket (SOCK_DGRAM, IPPROTO_ICMP, allowed by ping_group_range) whose
 * reply carries the socket's identifier and the payload; and from a raw
 * ICMP socket, which sees the whole IPv4 packet of the reply. Reported in
 * TAP.
 */
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>

#include "netcheck.h"

static uint16_t checksum(const void *data, size_t len)
{
    const unsigned char *p = data;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += (uint32_t)p[len - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons((uint16_t)~sum);
}

static size_t echo_request(unsigned char *pkt, uint16_t id, uint16_t seq)
{
    struct icmphdr h = {ICMP_ECHO, 0, 0, {{0}}};
    h.un.echo.id = htons(id);
    h.un.echo.sequence = htons(seq);
    memcpy(pkt, &h, sizeof h);
    memcpy(pkt + sizeof h, "orvek-ping", 10);
    uint16_t sum = checksum(pkt, sizeof h + 10);
    memcpy(pkt + 2, &sum, 2);
    return sizeof h + 10;
}

int main(void)
{
    tap_plan(7);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group icmp");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    err = net_write_file("/proc/sys/net/ipv4/ping_group_range", "0 0");
    tap_ok(err == 0, "ping_group_range admits group 0 (%d)", err);

    struct sockaddr_in to = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {0}};
    struct timeval tv = {5, 0};
    unsigned char pkt[64], reply[256];
    int ping = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    tap_ok(ping >= 0, "a ping socket (errno %d)", ping < 0 ? errno : 0);
    setsockopt(ping, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t len = echo_request(pkt, 0, 1);
    ssize_t n = sendto(ping, pkt, len, 0, (struct sockaddr *)&to, sizeof to);
    ssize_t m = recv(ping, reply, sizeof reply, 0);
    struct sockaddr_in self;
    socklen_t self_len = sizeof self;
    getsockname(ping, (struct sockaddr *)&self, &self_len);
    struct icmphdr got;
    memcpy(&got, reply, sizeof got);
    tap_ok(n == (ssize_t)len && m == (ssize_t)len && got.type == ICMP_ECHOREPLY && got.un.echo.sequence == htons(1),
           "an echo reply to the ping socket (%zd, %zd)", n, m);
    tap_ok(got.un.echo.id == self.sin_port && !memcmp(reply + 8, "orvek-ping", 10),
           "with the socket's identifier and the payload");
    close(ping);

    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    len = echo_request(pkt, 0x4f52, 2);
    n = sendto(raw, pkt, len, 0, (struct sockaddr *)&to, sizeof to);
    tap_ok(raw >= 0 && n == (ssize_t)len, "a raw ICMP socket sends an echo request (%zd)", n);
    /* The raw socket sees its own request and the reply, each behind its
       IPv4 header. */
    int replied = 0;
    for (int i = 0; i < 4 && !replied; ++i) {
        m = recv(raw, reply, sizeof reply, 0);
        if (m < 20)
            break;
        size_t ihl = (reply[0] & 15u) * 4;
        replied = (reply[0] >> 4) == 4 && reply[9] == IPPROTO_ICMP && (size_t)m == ihl + len &&
                  reply[ihl] == ICMP_ECHOREPLY && !memcmp(reply + ihl + 4, pkt + 4, 4);
    }
    tap_ok(replied, "and reads the reply with its IPv4 header");
    close(raw);
    return tap_done();
}
