/*
 * Run as /init: multicast snooping on the board. It loads dummy.ko, makes
 * br0 over dummy1 and dummy2 through routing netlink with the querier on
 * and short query intervals, and reads with a packet socket on dummy1 the
 * IGMP and MLD general queries the bridge sends: their addresses, hop
 * limits or TTL, the router alert, the types and the empty group. A UDP
 * socket's IP_ADD_MEMBERSHIP on br0 shows as a host join of the bridge in
 * an RTM_GETMDB dump and goes when the socket closes. The bridge itself is
 * a member of the all-snoopers group 224.0.0.106 in /proc/net/igmp while
 * it snoops, and leaves it when snooping is switched off. TAP on the
 * console.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "orvek/packet_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "rtnl_req.h"
#include "tap.h"

static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long r = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return r;
}

static int set_up(const char *name)
{
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int r = ioctl(ctl, SIOCGIFFLAGS, &ifr);
    if (!r) {
        ifr.ifr_flags |= IFF_UP;
        r = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    }
    close(ctl);
    return r;
}

static int make_bridge(void)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    start(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof ifi);
    put(IFLA_IFNAME, "br0", 4);
    size_t li = nest_start(IFLA_LINKINFO);
    put(IFLA_INFO_KIND, "bridge", 7);
    size_t data = nest_start(IFLA_INFO_DATA);
    put_u8(IFLA_BR_MCAST_SNOOPING, 1);
    put_u8(IFLA_BR_MCAST_QUERIER, 1);
    uint64_t startup = 100, interval = 200, response = 50; /* hundredths of a second */
    put(IFLA_BR_MCAST_STARTUP_QUERY_INTVL, &startup, 8);
    put(IFLA_BR_MCAST_QUERY_INTVL, &interval, 8);
    put(IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, &response, 8);
    nest_end(data);
    nest_end(li);
    return transact();
}

static int enslave(const char *port, int br)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = (int)if_nametoindex(port);
    start(RTM_SETLINK, NLM_F_ACK, &ifi, sizeof ifi);
    put_u32(IFLA_MASTER, (uint32_t)br);
    return transact();
}

static int packet_socket(const char *dev)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0x0300); /* every protocol, network order */
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = 0x0003;
    sll.sll_ifindex = (int)if_nametoindex(dev);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll))
        return -1;
    return fd;
}

static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* What the frames seen on dummy1 held. */
struct seen {
    int igmp, igmp_ok;
    int mld, mld_ok;
};

static void classify(const unsigned char *f, long n, struct seen *s)
{
    if (n < 14)
        return;
    unsigned type = (unsigned)f[12] << 8 | f[13];
    if (type == 0x0800 && n >= 14 + 24 + 8) {
        const unsigned char *ip = f + 14;
        unsigned ihl = (ip[0] & 0xf) * 4u;
        if (ip[9] != 2 || n < 14 + (long)ihl + 8)
            return;
        const unsigned char *igmp = ip + ihl;
        if (igmp[0] != 0x11)
            return;
        s->igmp++;
        /* To 224.0.0.1 with TTL 1 and the router alert option (IHL 6),
         * a general query: group 0, a response code. */
        int ok = !memcmp(f, "\x01\x00\x5e\x00\x00\x01", 6) && ip[16] == 224 && ip[17] == 0 && ip[18] == 0 &&
                 ip[19] == 1 && ip[8] == 1 && ihl == 24 && ip[20] == 0x94 && igmp[1] != 0 &&
                 !memcmp(igmp + 4, "\0\0\0\0", 4);
        if (!ok)
            tap_diag("an IGMP query: ttl %u ihl %u code %u group %u.%u.%u.%u", ip[8], ihl, igmp[1], igmp[4],
                     igmp[5], igmp[6], igmp[7]);
        s->igmp_ok |= ok;
    } else if (type == 0x86dd && n >= 14 + 40 + 8 + 24) {
        const unsigned char *ip6 = f + 14;
        if (ip6[6] != 0) /* a hop-by-hop header first */
            return;
        const unsigned char *hbh = ip6 + 40;
        const unsigned char *icmp = hbh + (hbh[1] + 1) * 8;
        if (icmp + 24 > f + n || hbh[0] != 58 || icmp[0] != 130)
            return;
        s->mld++;
        static const unsigned char all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char zero[16];
        /* To ff02::1 with hop limit 1, the router alert in the hop-by-hop
         * header, a general query: the address 0. */
        int ok = !memcmp(f, "\x33\x33\x00\x00\x00\x01", 6) && !memcmp(ip6 + 24, all_nodes, 16) && ip6[7] == 1 &&
                 hbh[2] == 5 && hbh[3] == 2 && !memcmp(icmp + 8, zero, 16) && ip6[8] == 0xfe && ip6[9] == 0x80;
        if (!ok)
            tap_diag("an MLD query: hop limit %u option %u source %02x%02x", ip6[7], hbh[2], ip6[8], ip6[9]);
        s->mld_ok |= ok;
    }
}

static void watch(int fd, int ms, struct seen *s)
{
    static unsigned char frame[2048];
    long end = now_ms() + ms;
    for (;;) {
        long left = end - now_ms();
        if (left <= 0)
            return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) != 1)
            continue;
        long n = recv(fd, frame, sizeof frame, 0);
        if (n > 0)
            classify(frame, n, s);
    }
}

struct want_host {
    int br;
    uint32_t group;
    int found;
};

static int read_mdb(const struct nlmsghdr *m, void *arg)
{
    struct want_host *w = arg;
    if (m->nlmsg_type != RTM_GETMDB)
        return 0;
    const unsigned char *attrs = (const unsigned char *)m + 16 + sizeof(struct br_port_msg);
    unsigned n = m->nlmsg_len - 16 - (unsigned)sizeof(struct br_port_msg);
    struct attr mdb = find(attrs, n, MDBA_MDB);
    for (unsigned eo = 0; eo + 4 <= mdb.len;) {
        struct nl_attr_hdr ea;
        memcpy(&ea, mdb.data + eo, 4);
        if (ea.nla_len < 4)
            break;
        const unsigned char *entry = mdb.data + eo + 4;
        unsigned elen = ea.nla_len - 4u;
        for (unsigned off = 0; off + 4 <= elen;) {
            struct nl_attr_hdr a;
            memcpy(&a, entry + off, 4);
            if (a.nla_len < 4)
                break;
            if ((a.nla_type & 0x3fff) == MDBA_MDB_ENTRY_INFO && a.nla_len >= 4 + sizeof(struct br_mdb_entry)) {
                struct br_mdb_entry e;
                memcpy(&e, entry + off + 4, sizeof e);
                if ((int)e.ifindex == w->br && e.addr.u.ip4 == w->group)
                    w->found = 1;
            }
            off += (a.nla_len + 3u) & ~3u;
        }
        eo += (ea.nla_len + 3u) & ~3u;
    }
    return w->found;
}

static int host_joined_now(int br, uint32_t group)
{
    struct br_port_msg bpm;
    memset(&bpm, 0, sizeof bpm);
    bpm.family = 7;
    start(RTM_GETMDB, NLM_F_DUMP, &bpm, sizeof bpm);
    struct want_host w = {br, group, 0};
    dump(read_mdb, &w);
    return w.found;
}

/* Waits up to 3 s for the host join to be as wanted: the bridge learns it
 * from the report the host sends out through br0, and forgets it when the
 * leave comes. */
static int host_joined(int br, uint32_t group, int want)
{
    long end = now_ms() + 3000;
    for (;;) {
        int j = host_joined_now(br, group);
        if (j == want || now_ms() > end)
            return j;
        usleep(100000);
    }
}

/* Whether /proc/net/igmp lists 224.0.0.106 under br0. */
static int br0_in_snoopers(void)
{
    static char text[8192];
    int fd = open("/proc/net/igmp", O_RDONLY);
    if (fd < 0)
        return -1;
    long n = 0, r;
    while ((r = read(fd, text + n, sizeof text - 1 - (size_t)n)) > 0)
        n += r;
    close(fd);
    text[n] = 0;
    int in_br0 = 0;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        if (line[0] != '\t')
            in_br0 = strstr(line, "br0") != NULL;
        else if (in_br0 && strstr(line, "E000006A"))
            return 1;
    }
    return 0;
}

static int set_snooping(int br, int on)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = br;
    start(RTM_NEWLINK, NLM_F_ACK, &ifi, sizeof ifi);
    size_t li = nest_start(IFLA_LINKINFO);
    put(IFLA_INFO_KIND, "bridge", 7);
    size_t data = nest_start(IFLA_INFO_DATA);
    put_u8(IFLA_BR_MCAST_SNOOPING, (uint8_t)on);
    nest_end(data);
    nest_end(li);
    return transact();
}

int main(void)
{
    tap_plan(10);
    tap_timeout(90);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=3"), "finit_module dummy.ko numdummies=3");
    nl = socket(AF_NETLINK, SOCK_RAW, 0);
    set_up("lo");
    int err = make_bridge();
    int br = (int)if_nametoindex("br0");
    tap_ok(err == 0 && br > 0, "br0 with snooping, the querier and short intervals (%d)", err);
    tap_ok(enslave("dummy1", br) == 0 && enslave("dummy2", br) == 0, "dummy1 and dummy2 are its ports");
    int pfd = packet_socket("dummy1");
    tap_ok(pfd >= 0 && set_up("dummy1") == 0 && set_up("dummy2") == 0 && set_up("br0") == 0,
           "a packet socket on dummy1; the devices up");

    /* Start-up queries come every second, then every two; the MLD querier
     * needs br0's link-local address first. */
    struct seen s = {0, 0, 0, 0};
    watch(pfd, 6000, &s);
    tap_ok(s.igmp >= 2 && s.igmp_ok, "dummy1 sees IGMP general queries to 224.0.0.1, TTL 1, router alert (%d)",
           s.igmp);
    tap_ok(s.mld >= 1 && s.mld_ok, "and MLD general queries to ff02::1 from br0's link-local address (%d)", s.mld);

    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct ip_mreqn mr;
    memset(&mr, 0, sizeof mr);
    inet_pton(AF_INET, "239.2.2.2", &mr.imr_multiaddr);
    mr.imr_ifindex = br;
    uint32_t group;
    inet_pton(AF_INET, "239.2.2.2", &group);
    int joined = setsockopt(u, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
    tap_ok(joined && host_joined(br, group, 1), "IP_ADD_MEMBERSHIP on br0 is a host join of 239.2.2.2 in RTM_GETMDB");
    close(u);
    tap_ok(!host_joined(br, group, 0), "and it goes with the socket");
    int member = br0_in_snoopers();
    tap_ok(member == 1, "br0 is a member of 224.0.0.106 in /proc/net/igmp while it snoops (%d)", member);
    int err2 = set_snooping(br, 0);
    member = br0_in_snoopers();
    tap_ok(err2 == 0 && member == 0, "and leaves it when snooping is switched off (%d, %d)", err2, member);
    return tap_done();
}
