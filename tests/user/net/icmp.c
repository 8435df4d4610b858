/*
 * Network group "icmp", run as /init: an echo request to 127.0.0.1 from a
 * ping socket (SOCK_DGRAM, IPPROTO_ICMP, allowed by ping_group_range, for
 * root and for uid 65534 by its group) whose reply carries the socket's
 * identifier and the payload; from a raw ICMP socket, which sees the whole
 * IPv4 packet of the reply and, with ICMP_FILTER, only the types it lets
 * through; a header-included UDP datagram reaching a UDP socket; raw
 * sockets refused to uid 65534; icmp_echo_ignore_all; the /proc/net/raw and
 * /proc/net/icmp lines. Reported in TAP.
 */
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/wait.h>

#include "netcheck.h"
#include "orvek/raw_abi.h"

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

/* One echo from a new ping socket: 0 when the reply came, else the errno
   of the socket, the send or the wait (EAGAIN: no reply in 2 s). */
static int ping_once(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0)
        return errno;
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char pkt[64], reply[128];
    struct sockaddr_in lo_to = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {0}};
    size_t len = echo_request(pkt, 0, 7);
    int err = 0;
    if (sendto(fd, pkt, len, 0, (const struct sockaddr *)&lo_to, sizeof lo_to) != (ssize_t)len)
        err = errno;
    else if (recv(fd, reply, sizeof reply, 0) != (ssize_t)len || reply[0] != ICMP_ECHOREPLY)
        err = errno ? errno : EPROTO;
    close(fd);
    return err;
}

/* What a child running as uid and gid 65534 gets: ping_once's answer, or
   with raw set the errno of opening a raw ICMP socket (0: opened). */
static int as_nobody(int raw)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        if (!raw)
            _exit(ping_once());
        int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The next packet a raw ICMP socket reads: its ICMP type, or -1. */
static int next_icmp_type(int fd)
{
    unsigned char buf[256];
    ssize_t m = recv(fd, buf, sizeof buf, 0);
    if (m < 20)
        return -1;
    size_t ihl = (buf[0] & 15u) * 4;
    return (size_t)m > ihl ? buf[ihl] : -1;
}

int main(void)
{
    tap_plan(14);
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

    /* ICMP_FILTER: with echo requests filtered the first packet read is
       the reply; with replies filtered as well nothing arrives. */
    uint32_t mask = 1u << ICMP_ECHO;
    int set = setsockopt(raw, 255, ICMP_FILTER, &mask, sizeof mask);
    while (recv(raw, reply, sizeof reply, MSG_DONTWAIT) > 0)
        ;
    len = echo_request(pkt, 0x4f53, 3);
    sendto(raw, pkt, len, 0, (struct sockaddr *)&to, sizeof to);
    int first = next_icmp_type(raw);
    mask |= 1u << ICMP_ECHOREPLY;
    setsockopt(raw, 255, ICMP_FILTER, &mask, sizeof mask);
    sendto(raw, pkt, len, 0, (struct sockaddr *)&to, sizeof to);
    struct timeval short_wait = {1, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    int none = next_icmp_type(raw);
    tap_ok(set == 0 && first == ICMP_ECHOREPLY && none == -1,
           "ICMP_FILTER keeps the filtered types away (first %d, then %d)", first, none);

    /* /proc/net/raw: a raw socket bound to 127.0.0.1 shows the protocol
       as its port. */
    struct sockaddr_in here = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {0}};
    int bound = bind(raw, (struct sockaddr *)&here, sizeof here);
    tap_ok(bound == 0 && strstr(net_slurp("/proc/net/raw"), " 7F000001:0001 00000000:0000 07 ") != NULL,
           "/proc/net/raw lists the socket at 7F000001:0001");
    close(raw);

    /* A header-included UDP datagram (source, identification, length and
       header checksum left for the kernel) reaches a UDP socket. */
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in port6000 = {AF_INET, htons(6000), {htonl(INADDR_LOOPBACK)}, {0}};
    bind(udp, (struct sockaddr *)&port6000, sizeof port6000);
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int hdr = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    unsigned char dgram[20 + 8 + 6] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_UDP, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};
    struct udphdr uh = {htons(6001), htons(6000), htons(8 + 6), 0};
    memcpy(dgram + 20, &uh, sizeof uh);
    memcpy(dgram + 28, "hdrinc", 6);
    n = sendto(hdr, dgram, sizeof dgram, 0, (struct sockaddr *)&port6000, sizeof port6000);
    char got_udp[16] = {0};
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    m = recvfrom(udp, got_udp, sizeof got_udp, 0, (struct sockaddr *)&from, &from_len);
    tap_ok(hdr >= 0 && n == (ssize_t)sizeof dgram && m == 6 && !memcmp(got_udp, "hdrinc", 6) &&
               from.sin_port == htons(6001) && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
           "a header-included UDP datagram reaches the UDP socket (%zd, %zd)", n, m);
    close(hdr);
    close(udp);

    /* Unprivileged callers: no raw socket; a ping socket only while
       ping_group_range holds their group. */
    tap_ok(as_nobody(1) == EPERM, "a raw socket for uid 65534: EPERM");
    int refused = as_nobody(0);
    err = net_write_file("/proc/sys/net/ipv4/ping_group_range", "65534 65534");
    int nobody = as_nobody(0), root = ping_once();
    tap_ok(refused == EACCES && err == 0 && nobody == 0 && root == EACCES,
           "ping_group_range 65534 65534 admits uid 65534 and no longer root (%d, %d, %d)", refused, nobody, root);
    net_write_file("/proc/sys/net/ipv4/ping_group_range", "0 65534");

    /* /proc/net/icmp: a ping socket bound to 127.0.0.1. */
    ping = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    bound = bind(ping, (struct sockaddr *)&here, sizeof here);
    tap_ok(bound == 0 && strstr(net_slurp("/proc/net/icmp"), " 7F000001:") != NULL,
           "/proc/net/icmp lists the ping socket at 7F000001");
    close(ping);

    /* icmp_echo_ignore_all: no echo reply while it is 1. */
    err = net_write_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
    int ignored = ping_once();
    net_write_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0");
    int answered = ping_once();
    tap_ok(err == 0 && ignored == EAGAIN && answered == 0,
           "icmp_echo_ignore_all 1 leaves echoes unanswered (%d, then %d)", ignored, answered);
    return tap_done();
}
