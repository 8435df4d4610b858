/*
 * Network group "igmp", run as /init, over lo: a socket joins 239.1.2.3
 * and /proc/net/igmp lists it beside the all-hosts group; a source
 * membership and an IP_MSFILTER include list on a joined group show in /proc/net/mcfilter
 * and read back; a datagram to the group arrives at the member through lo,
 * and at a socket on the same port that never joined only while its
 * IP_MULTICAST_ALL is on; a socket's 21st membership is refused with
 * ENOBUFS. Reported in TAP.
 */
#include "netcheck.h"

#include <netinet/in.h>

static const uint32_t lo_addr = 0x7f000001;

/* Returns a UDP socket bound to the port on every local address, or -1 when bind fails. Port 0
   skips the bind, which suits sockets that only send or only hold memberships. */
static int udp_on(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    /* Two sockets of this test share port 6000; without this on both, the second bind would fail
       with EADDRINUSE. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_ANY)}, {0}};
    if (port && bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return -1;
    return fd;
}

/* Returns 0 or -errno. The interface is picked by its address, so lo must already carry 127.0.0.1. */
static int join(int fd, uint32_t group)
{
    struct ip_mreq m = {{htonl(group)}, {htonl(lo_addr)}};
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : -errno;
}

/* Whether a datagram is waiting on fd (read without blocking). */
static int got_datagram(int fd, const char *text)
{
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    /* A failed recv gives -1, which never equals the text's length, so memcmp is not reached with
       a negative size. */
    return n == (ssize_t)strlen(text) && !memcmp(buf, text, (size_t)n);
}

int main(void)
{
    /* The two TAP_SYSCALL_OK lines count towards the 11 beside the nine tap_ok calls. */
    tap_plan(11);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group igmp");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);

    const uint32_t group = 0xef010203;
    int member = udp_on(6000);
    tap_ok(member >= 0 && join(member, group) == 0, "a socket on port 6000 joins 239.1.2.3 on lo");
    const char *igmp = net_slurp("/proc/net/igmp");
    tap_ok(strstr(igmp, "\tlo        :") && strstr(igmp, "E0000001") && strstr(igmp, "EF010203"),
           "/proc/net/igmp lists lo with the all-hosts group and 239.1.2.3");

    struct ip_mreq_source ms;
    memset(&ms, 0, sizeof ms);
    ms.imr_multiaddr.s_addr = htonl(0xef010204);
    ms.imr_interface.s_addr = htonl(lo_addr);
    ms.imr_sourceaddr.s_addr = htonl(lo_addr);
    TAP_SYSCALL_OK(setsockopt(member, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof ms));

    /* The source list runs on past the end of the struct; the union reserves the room for it. */
    union {
        struct ip_msfilter f;
        unsigned char space[sizeof(struct ip_msfilter) + 4 * sizeof(struct in_addr)];
    } filter;
    memset(&filter, 0, sizeof filter);
    filter.f.imsf_multiaddr.s_addr = htonl(0xef010205);
    filter.f.imsf_interface.s_addr = htonl(lo_addr);
    filter.f.imsf_fmode = MCAST_INCLUDE;
    filter.f.imsf_numsrc = 2;
    filter.f.imsf_slist[0].s_addr = htonl(0x0a000001);
    ((struct in_addr *)filter.f.imsf_slist)[1].s_addr = htonl(0x0a000002);
    /* IP_MSFILTER only changes an existing membership, so the group is joined first. That join
       accepts any source until the filter replaces it. */
    int joined5 = join(member, 0xef010205);
    int set = setsockopt(member, IPPROTO_IP, IP_MSFILTER, &filter, IP_MSFILTER_SIZE(2));
    tap_ok(joined5 == 0 && set == 0, "after a join of 239.1.2.5, IP_MSFILTER sets an include list of two (%d, %d)",
           joined5, set < 0 ? errno : 0);

    /* Cleared so that the mode and sources checked below can only come from the kernel. */
    memset(&filter, 0, sizeof filter);
    filter.f.imsf_multiaddr.s_addr = htonl(0xef010205);
    filter.f.imsf_interface.s_addr = htonl(lo_addr);
    /* On input this is the room for sources, on return the number the filter has: 4 goes in, 2
       comes back. */
    filter.f.imsf_numsrc = 4;
    socklen_t len = IP_MSFILTER_SIZE(4);
    int got = getsockopt(member, IPPROTO_IP, IP_MSFILTER, &filter, &len);
    tap_ok(got == 0 && filter.f.imsf_fmode == MCAST_INCLUDE && filter.f.imsf_numsrc == 2 &&
               filter.f.imsf_slist[0].s_addr == htonl(0x0a000001) &&
               ((struct in_addr *)filter.f.imsf_slist)[1].s_addr == htonl(0x0a000002),
           "IP_MSFILTER reads back the include list of two sources (%d, %u)", got, filter.f.imsf_numsrc);

    const char *mcf = net_slurp("/proc/net/mcfilter");
    /* The columns after the source count the sockets including and excluding it, here one and
       none. */
    tap_ok(strstr(mcf, "Idx Device        MCA        SRC    INC    EXC\n") == mcf &&
               strstr(mcf, "0xef010204 0x7f000001      1      0") && strstr(mcf, "0xef010205 0x0a000002      1      0"),
           "/proc/net/mcfilter lists both groups' sources");

    int other = udp_on(6000), tx = udp_on(0);
    struct in_addr via = {htonl(lo_addr)};
    TAP_SYSCALL_OK(setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via));
    struct sockaddr_in to = {AF_INET, htons(6000), {htonl(group)}, {0}};
    static const char first[] = "to the group";
    ssize_t sent = sendto(tx, first, strlen(first), 0, (struct sockaddr *)&to, sizeof to);
    /* The reads below do not block, so delivery gets 10 ms first. */
    usleep(10000);
    int at_member = got_datagram(member, first), at_other = got_datagram(other, first);
    tap_ok(sent == (ssize_t)strlen(first) && at_member && at_other,
           "a datagram to 239.1.2.3 reaches the member and, with IP_MULTICAST_ALL on, the other socket (%zd, %d, %d)",
           sent, at_member, at_other);

    int zero = 0;
    setsockopt(other, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    /* A text of its own keeps a leftover first datagram from passing as this one. */
    static const char second[] = "only members";
    sent = sendto(tx, second, strlen(second), 0, (struct sockaddr *)&to, sizeof to);
    usleep(10000);
    at_member = got_datagram(member, second);
    at_other = got_datagram(other, second);
    tap_ok(sent == (ssize_t)strlen(second) && at_member && !at_other,
           "with IP_MULTICAST_ALL off the socket that never joined gets nothing (%d, %d)", at_member, at_other);

    /* The limit is per socket and member already holds three groups, so a fresh socket is used. */
    int many = udp_on(0), joined = 0;
    for (uint32_t i = 0; i < 20; i++)
        joined += join(many, 0xef020000 + i) == 0;
    err = join(many, 0xef020014);
    tap_ok(joined == 20 && err == -ENOBUFS, "20 memberships, the 21st refused with ENOBUFS (%d, %d)", joined, err);

    close(many);
    close(tx);
    close(other);
    close(member);
    return tap_done();
}
