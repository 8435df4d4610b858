/* The IPv6 neighbour-discovery and MLD group, on dummy0 and lo: a packet
 * socket on dummy0 sees, when the device comes up, the duplicate-address
 * solicitation of its link-local address (from ::, to the solicited-node
 * group, with a nonce option), MLDv2 reports (hop limit 1, a hop-by-hop
 * router-alert option) and a router solicitation; IPV6_JOIN_GROUP and
 * MCAST_MSFILTER send the reports of the change and show in
 * /proc/net/igmp6 and /proc/net/mcfilter6; a raw ICMPv6 socket whose
 * ICMP6_FILTER passes only echo replies gets the reply of ::1 to its
 * request, and none with echo_ignore_all; a neighbour added with
 * RTM_NEWNEIGH is read back, and uid 65534 may not add one. */
#include "netcheck.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/if_ether.h>
#include <netpacket/packet.h>
#include <stdlib.h>
#include <sys/wait.h>

static unsigned char frame[2048];

/* What the tests read of an IPv6 frame dummy0 sent. */
struct seen {
    int ns_dad;       /* DAD solicitations: from ::, to ff02::1:ffXX:XXXX, target link-local, nonce */
    int rs;           /* router solicitations */
    int mld_reports;  /* MLDv2 reports with hop limit 1 and a router alert */
    int mld_bad;      /* MLD reports without them */
    int record_for;   /* a report held a record for the group asked about (type of the last) */
};

/* A packet socket of every protocol on dummy0: only those see what a
 * device sends. */
static int tap_dummy(void)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = (int)if_nametoindex("dummy0");
    if (bind(fd, (struct sockaddr*)&ll, sizeof ll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads what the packet socket holds for up to ms milliseconds; group:
 * the multicast group whose record is looked for in MLD reports. */
static void watch(int fd, int ms, const struct in6_addr* group, struct seen* s)
{
    struct timeval tv = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int waited = 0; waited < ms;) {
        ssize_t n = recv(fd, frame, sizeof frame, 0);
        if (n < 0) {
            waited += 100;
            continue;
        }
        if (n < 14 + 40 + 8 || frame[12] != 0x86 || frame[13] != 0xdd)
            continue;
        const unsigned char* ip = frame + 14;
        static const unsigned char unspec[16];
        unsigned next = ip[6], hops = ip[7];
        const unsigned char* l4 = ip + 40;
        int alert = 0;
        if (next == 0 && n >= 14 + 40 + 8 + 8) {
            /* Hop-by-hop options: router alert 5, length 2, value 0 (MLD). */
            unsigned len = (l4[1] + 1u) * 8;
            for (unsigned at = 2; at + 1 < len;) {
                if (l4[at] == 0) {
                    at++;
                    continue;
                }
                if (l4[at] == 5 && l4[at + 1] == 2 && l4[at + 2] == 0 && l4[at + 3] == 0)
                    alert = 1;
                at += 2u + l4[at + 1];
            }
            next = l4[0];
            l4 += len;
        }
        if (next != 58 || l4 + 8 > frame + n)
            continue;
        unsigned type = l4[0];
        if (type == 135 && l4 + 24 <= frame + n && !memcmp(ip + 8, unspec, 16) && ip[24] == 0xff &&
            ip[25] == 0x02 && ip[35] == 0x01 && ip[36] == 0xff && l4[8] == 0xfe && l4[9] == 0x80) {
            /* A nonce option (type 14) after the target. */
            for (const unsigned char* o = l4 + 24; o + 8 <= frame + n && o[1]; o += o[1] * 8)
                if (o[0] == 14)
                    s->ns_dad++;
        } else if (type == 133) {
            s->rs++;
        } else if (type == 143) {
            if (hops == 1 && alert)
                s->mld_reports++;
            else
                s->mld_bad++;
            unsigned records = (unsigned)l4[6] << 8 | l4[7];
            const unsigned char* r = l4 + 8;
            for (unsigned i = 0; i < records && r + 20 <= frame + n; i++) {
                unsigned srcs = (unsigned)r[2] << 8 | r[3];
                if (group && !memcmp(r + 4, group, 16))
                    s->record_for = r[0];
                r += 20 + 16 * srcs + 4u * r[1];
            }
        }
    }
}

/* One echo request from a raw ICMPv6 socket to ::1: 1 when the reply came
 * within a second, 0 when none did, -errno on a failure. */
static int raw_echo(uint16_t seq)
{
    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (fd < 0)
        return -errno;
    struct icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
    struct timeval tv = {1, 0};
    if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f) || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)) {
        int e = -errno;
        close(fd);
        return e;
    }
    unsigned char req[16] = {ICMP6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, (unsigned char)(seq >> 8), (unsigned char)seq,
                             'o', 'r', 'v', 'e', 'k', '-', 'n', 'd'};
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    if (sendto(fd, req, sizeof req, 0, (struct sockaddr*)&to, sizeof to) != (ssize_t)sizeof req) {
        int e = -errno;
        close(fd);
        return e;
    }
    unsigned char got[64];
    int ok = 0;
    for (;;) {
        ssize_t n = recv(fd, got, sizeof got, 0);
        if (n < 0)
            break;
        /* The filter passes replies only; this one must be ours. */
        if (got[0] != ICMP6_ECHO_REPLY) {
            ok = -EPROTO;
            break;
        }
        if (n == (ssize_t)sizeof req && got[6] == req[6] && got[7] == req[7] && !memcmp(got + 8, req + 8, 8)) {
            ok = 1;
            break;
        }
    }
    close(fd);
    return ok;
}

/* RTM_NEWNEIGH for addr on dummy0 with a link-layer address, permanent. */
static int add_neigh(int fd, const struct in6_addr* addr)
{
    struct neigh_msghdr nd;
    memset(&nd, 0, sizeof nd);
    nd.ndm_family = AF_INET6;
    nd.ndm_ifindex = (int)if_nametoindex("dummy0");
    nd.ndm_state = NUD_PERMANENT;
    net_put_hdr(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &nd, sizeof nd);
    static const unsigned char mac[6] = {0x02, 0, 0, 0, 0x0d, 0x99};
    net_put_attr(NDA_DST, addr, 16);
    net_put_attr(NDA_LLADDR, mac, 6);
    return net_request(fd);
}

struct neigh_find {
    const struct in6_addr* addr;
    int found;
    uint16_t state;
    unsigned char lladdr[6];
};

static void neigh_attr(uint16_t type, const unsigned char* data, size_t len, void* arg)
{
    struct neigh_find* f = arg;
    if (type == NDA_DST && len == 16 && !memcmp(data, f->addr, 16))
        f->found = 1;
    else if (type == NDA_LLADDR && len == 6)
        memcpy(f->lladdr, data, 6);
}

static void on_neigh(const struct nlmsghdr* h, void* arg)
{
    struct neigh_find* f = arg;
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < 16 + sizeof(struct neigh_msghdr))
        return;
    struct neigh_find one = *f;
    one.found = 0;
    struct neigh_msghdr nd;
    memcpy(&nd, (const unsigned char*)h + 16, sizeof nd);
    net_walk_attrs((const unsigned char*)h + 16 + sizeof nd, h->nlmsg_len - 16 - sizeof nd, neigh_attr, &one);
    if (one.found && nd.ndm_family == AF_INET6) {
        one.state = nd.ndm_state;
        *f = one;
    }
}

int main(void)
{
    tap_plan(9);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group nd6");

    int err = net_load_dummy();
    int on = err ? err : net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "0");
    int lo = net_lo_ready();
    int tap = tap_dummy();
    /* dummy0 does no ARP and so no address detection: as an Ethernet
       device with ARP and multicast it does, once detection is asked of it
       (the device's setting was taken off for its NOARP flag). */
    int dad = on ? on : net_write_file("/proc/sys/net/ipv6/conf/dummy0/accept_dad", "1");
    int up = dad ? dad : net_if_set_flags("dummy0", IFF_UP | IFF_BROADCAST | IFF_MULTICAST);
    tap_ok(err == 0 && on == 0 && lo == 0 && tap >= 0 && up == 0,
           "dummy0 up with IPv6, ARP, multicast and detection, a packet socket on it (%d, %d)", err, up);

    /* Detection (one probe a second), then the solicitation after up to a
       second's delay. */
    struct seen s;
    memset(&s, 0, sizeof s);
    watch(tap, 4000, NULL, &s);
    tap_ok(s.ns_dad >= 1, "dummy0 solicits its link-local address from :: to the solicited-node group with a nonce "
                          "(%d)", s.ns_dad);
    tap_ok(s.mld_reports >= 1 && s.mld_bad == 0,
           "its MLDv2 reports leave with hop limit 1 and a router alert (%d, %d without)", s.mld_reports, s.mld_bad);
    tap_ok(s.rs >= 1, "it sends a router solicitation once its address is usable (%d)", s.rs);

    /* A join on dummy0, then a filter of one source. */
    struct in6_addr group;
    inet_pton(AF_INET6, "ff02::1:2345", &group);
    int u = socket(AF_INET6, SOCK_DGRAM, 0);
    struct ipv6_mreq mreq = {group, if_nametoindex("dummy0")};
    int joined = setsockopt(u, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
    memset(&s, 0, sizeof s);
    watch(tap, 300, &group, &s);
    int join_record = s.record_for;
    const char* igmp6 = net_slurp("/proc/net/igmp6");
    tap_ok(joined == 0 && join_record == 4 && strstr(igmp6, "ff020000000000000000000000012345") != NULL,
           "IPV6_JOIN_GROUP reports a change to exclude for ff02::1:2345 and /proc/net/igmp6 lists it (%d, %d)", joined,
           join_record);

    struct group_filter* gf = calloc(1, GROUP_FILTER_SIZE(1));
    gf->gf_interface = if_nametoindex("dummy0");
    struct sockaddr_in6* g6 = (struct sockaddr_in6*)&gf->gf_group;
    g6->sin6_family = AF_INET6;
    g6->sin6_addr = group;
    gf->gf_fmode = MCAST_INCLUDE;
    gf->gf_numsrc = 1;
    struct sockaddr_in6* src = (struct sockaddr_in6*)&gf->gf_slist[0];
    src->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::77", &src->sin6_addr);
    int filtered = setsockopt(u, IPPROTO_IPV6, MCAST_MSFILTER, gf, GROUP_FILTER_SIZE(1));
    memset(&s, 0, sizeof s);
    watch(tap, 300, &group, &s);
    const char* mcf = net_slurp("/proc/net/mcfilter6");
    tap_ok(filtered == 0 && (s.record_for == 3 || s.record_for == 5 || s.record_for == 6) &&
               strstr(mcf, "ff020000000000000000000000012345 20010db8000000000000000000000077") != NULL,
           "MCAST_MSFILTER to include 2001:db8::77 reports the change and /proc/net/mcfilter6 lists the source "
           "(%d, record type %d)",
           filtered, s.record_for);
    free(gf);
    close(u);

    int echo = raw_echo(1);
    int ignore = net_write_file("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1");
    int ignored = raw_echo(2);
    net_write_file("/proc/sys/net/ipv6/icmp/echo_ignore_all", "0");
    tap_ok(echo == 1 && ignore == 0 && ignored == 0,
           "a raw socket filtering for echo replies gets ::1's reply, and none with echo_ignore_all (%d, %d, %d)", echo,
           ignore, ignored);

    int fd = net_nl_socket(NETLINK_ROUTE);
    struct in6_addr n99;
    inet_pton(AF_INET6, "2001:db8:1::99", &n99);
    int added = add_neigh(fd, &n99);
    struct neigh_find f = {&n99, 0, 0, {0}};
    struct neigh_msghdr q;
    memset(&q, 0, sizeof q);
    q.ndm_family = AF_INET6;
    net_put_hdr(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, &q, sizeof q);
    net_dump(fd, on_neigh, &f);
    tap_ok(added == 0 && f.found && f.state == NUD_PERMANENT && f.lladdr[5] == 0x99,
           "a neighbour added with RTM_NEWNEIGH is dumped back, permanent, with its address (%d, state %#x)", added,
           f.state);

    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        int nfd = net_nl_socket(NETLINK_ROUTE);
        struct in6_addr other;
        inet_pton(AF_INET6, "2001:db8:1::98", &other);
        _exit(add_neigh(nfd, &other) == -EPERM ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    tap_ok(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 65534 may not add a neighbour (EPERM)");
    close(fd);
    close(tap);
    return tap_done();
}
