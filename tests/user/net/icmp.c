/*
 * Network group "icmp", run as /init: an echo request to 127.0.0.1 from a
 * ping socket (SOCK_DGRAM, IPPROTO_ICMP, allowed by ping_group_range, for
 * root and for uid 65534 by its group) whose reply carries the socket's
 * identifier and the payload; from a raw ICMP socket, which sees the whole
 * IPv4 packet of the reply and, with ICMP_FILTER, only the types it lets
 * through; a header-included UDP datagram reaching a UDP socket; raw
 * sockets refused to uid 65534; icmp_echo_ignore_all; the /proc/net/raw and
 * /proc/net/icmp lines. Over IPv6: ICMPv6 ping sockets answered by ::1 and
 * by an address that routing netlink adds to dummy0 (both listed in
 * /proc/net/if_inet6), the /proc/net/icmp6 line, the requests they refuse,
 * and net.ipv6.icmp.echo_ignore_all. Reported in TAP.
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

/* ---- ICMPv6 ping sockets -------------------------------------------- */

static struct sockaddr_in6 addr6_of(const char *text)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

/* An ICMPv6 echo request (type 128) with the payload; the kernel fills
   the identifier and the checksum. */
static size_t echo6_request(unsigned char *pkt, uint16_t seq)
{
    memset(pkt, 0, 8);
    pkt[0] = 128;
    pkt[6] = (unsigned char)(seq >> 8);
    pkt[7] = (unsigned char)seq;
    memcpy(pkt + 8, "orvek-ping6", 11);
    return 8 + 11;
}

static int ping6_socket(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    struct timeval tv = {1, 0};
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

/* One echo from the ping socket to the address: 0 when the reply came
   from it with the socket's identifier, the sequence and the payload,
   else the errno of the send or the wait (EAGAIN: no reply in 1 s), or
   EPROTO for a wrong reply. */
static int ping6_to(int fd, const char *text, uint16_t seq)
{
    unsigned char pkt[64], reply[128];
    struct sockaddr_in6 to = addr6_of(text), from, self;
    size_t len = echo6_request(pkt, seq);
    if (sendto(fd, pkt, len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)len)
        return errno;
    socklen_t flen = sizeof from, slen = sizeof self;
    ssize_t m = recvfrom(fd, reply, sizeof reply, 0, (struct sockaddr *)&from, &flen);
    if (m < 0)
        return errno;
    getsockname(fd, (struct sockaddr *)&self, &slen);
    if (m != (ssize_t)len || reply[0] != 129 || memcmp(reply + 4, &self.sin6_port, 2) || memcmp(reply + 6, pkt + 6, 2) ||
        memcmp(reply + 8, pkt + 8, len - 8) || flen != sizeof from || memcmp(&from.sin6_addr, &to.sin6_addr, 16))
        return EPROTO;
    return 0;
}

/* Whether /proc/net/if_inet6 holds the line, given up to a second (an
   address is listed as tentative until its DAD work has run). */
static int if_inet6_lists(const char *line)
{
    for (int i = 0; i < 50; i++) {
        if (strstr(net_slurp("/proc/net/if_inet6"), line))
            return 1;
        usleep(20000);
    }
    return 0;
}

/* dummy0 (IPv6 switched back on, up) with 2001:db8:7::1/64 added over
   routing netlink: 0 or the first error. */
static int dummy0_with_address(void)
{
    int err = net_load_dummy();
    if (!err)
        err = net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "0");
    if (!err)
        err = net_if_set_flags("dummy0", IFF_UP);
    unsigned ifindex = if_nametoindex("dummy0");
    int fd = err ? -1 : net_nl_socket(NETLINK_ROUTE);
    if (fd < 0)
        return err ? err : -errno;
    struct ifaddrmsg ifa = {AF_INET6, 64, 0, 0, ifindex};
    struct sockaddr_in6 a = addr6_of("2001:db8:7::1");
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &a.sin6_addr, 16);
    err = net_request(fd);
    close(fd);
    return err;
}

static void check_ping6(void)
{
    int dummy = dummy0_with_address();
    char dline[96];
    snprintf(dline, sizeof dline, "20010db8000700000000000000000001 %02x 40 00 80   dummy0\n",
             if_nametoindex("dummy0"));
    int lo_listed = if_inet6_lists("00000000000000000000000000000001 01 80 10 80       lo\n");
    int d_listed = if_inet6_lists(dline);
    tap_ok(dummy == 0 && lo_listed && d_listed,
           "/proc/net/if_inet6 lists ::1 on lo and 2001:db8:7::1/64, added to dummy0 over routing netlink (%d)", dummy);

    int fd = ping6_socket();
    int lo = fd >= 0 ? ping6_to(fd, "::1", 1) : errno;
    int dm = fd >= 0 ? ping6_to(fd, "2001:db8:7::1", 2) : errno;
    tap_ok(fd >= 0 && lo == 0 && dm == 0,
           "an ICMPv6 ping socket: replies from ::1 and from dummy0's address with its identifier and payload (%d, %d)",
           lo, dm);

    /* /proc/net/icmp6: a ping socket bound to ::1 with identifier 0x1234. */
    int bound = ping6_socket();
    struct sockaddr_in6 here = addr6_of("::1");
    here.sin6_port = htons(0x1234);
    int b = bind(bound, (struct sockaddr *)&here, sizeof here);
    const char *text = net_slurp("/proc/net/icmp6");
    static const char header[] = "  sl  local_address                         remote_address                        st "
                                 "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    tap_ok(b == 0 && !strncmp(text, header, sizeof header - 1) &&
               strstr(text, ": 00000000000000000000000000000001:1234 00000000000000000000000000000000:0000 07 "),
           "/proc/net/icmp6: its header and the socket bound to ::1 with identifier 1234 (%d)", b);
    close(bound);

    /* Requests the socket refuses. */
    unsigned char pkt[64];
    size_t len = echo6_request(pkt, 3);
    struct sockaddr_in6 to = addr6_of("::1");
    int short_name = sendto(fd, pkt, len, 0, (struct sockaddr *)&to, 24) < 0 ? errno : 0;
    struct sockaddr_in6 mapped = addr6_of("::ffff:127.0.0.1");
    int to_mapped = sendto(fd, pkt, len, 0, (struct sockaddr *)&mapped, sizeof mapped) < 0 ? errno : 0;
    pkt[0] = 1;
    int not_echo = sendto(fd, pkt, len, 0, (struct sockaddr *)&to, sizeof to) < 0 ? errno : 0;
    pkt[0] = 128;
    int unconnected = send(fd, pkt, len, 0) < 0 ? errno : 0;
    net_write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
    int closed = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    int closed_err = closed < 0 ? errno : 0;
    net_write_file("/proc/sys/net/ipv4/ping_group_range", "0 65534");
    tap_ok(short_name == EINVAL && to_mapped == EINVAL && not_echo == EINVAL && unconnected == EDESTADDRREQ &&
               closed < 0 && closed_err == EACCES,
           "refused: a 24-byte name, a mapped destination, a type other than echo (EINVAL), no destination "
           "(EDESTADDRREQ), a socket outside ping_group_range (EACCES) (%d %d %d %d %d)",
           short_name, to_mapped, not_echo, unconnected, closed_err);

    /* net.ipv6.icmp.echo_ignore_all. */
    const char *ignore = "/proc/sys/net/ipv6/icmp/echo_ignore_all";
    int set = net_write_file(ignore, "1");
    int reads = !strcmp(net_slurp(ignore), "1\n");
    int ignored = ping6_to(fd, "::1", 4);
    net_write_file(ignore, "0");
    int answered = ping6_to(fd, "::1", 5);
    tap_ok(set == 0 && reads && ignored == EAGAIN && answered == 0,
           "net.ipv6.icmp.echo_ignore_all 1 leaves echoes unanswered (%d, then %d)", ignored, answered);
    close(fd);
}

int main(void)
{
    tap_plan(19);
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
    check_ping6();
    return tap_done();
}
