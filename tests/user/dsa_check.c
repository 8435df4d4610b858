/*
 * Run as /init: loads the test switch driver switch_check.ko (user ports
 * lan1 and lan2 on its conduit swc0) and checks the user devices as the
 * network tools see them: opening lan1 opens the conduit and closing it
 * leaves the conduit up; taking the conduit down closes both user devices
 * at once; MTU changes through SIOCSIFMTU move the conduit's MTU and one
 * beyond what the conduit can carry fails with ERANGE; a MAC address set
 * with SIOCSIFHWADDR while down; ETHTOOL_GDRVINFO ("dsa", "N/A",
 * "platform") and the statistics with tx_packets first, counting frames
 * sent from a packet socket; lan1 and lan2 enslaved to a bridge over
 * rtnetlink (IFLA_MASTER), a static bridge FDB entry on lan1 that the
 * switch takes, seen with the self flag in an AF_BRIDGE neighbour dump,
 * and the bridge's entry marked offloaded. TAP on the console.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "orvek/ethtool_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

#define SIOCETHTOOL 0x8946
#define SIOCBRADDBR 0x89a0

static int ctl;

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int get_flags(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    return (unsigned short)ifr.ifr_flags;
}

static int is_up(const char *name)
{
    int f = get_flags(name);
    return f >= 0 && (f & IFF_UP);
}

static int set_updown(const char *name, int up)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -errno;
    if (up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr) < 0 ? -errno : 0;
}

static int set_mtu(const char *name, int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    ifr.ifr_mtu = mtu;
    return ioctl(ctl, SIOCSIFMTU, &ifr) < 0 ? -errno : 0;
}

static int get_mtu(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    return ioctl(ctl, SIOCGIFMTU, &ifr) < 0 ? -errno : ifr.ifr_mtu;
}

static int set_mac(const char *name, const unsigned char mac[6])
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    ifr.ifr_hwaddr.sa_family = 1; /* ARPHRD_ETHER */
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return ioctl(ctl, SIOCSIFHWADDR, &ifr) < 0 ? -errno : 0;
}

static int get_mac(const char *name, unsigned char mac[6])
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFHWADDR, &ifr) < 0)
        return -errno;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

static int ethtool(const char *name, void *data)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    ifr.ifr_data = data;
    return ioctl(ctl, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}

static long finit(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, "", 0);
    close(fd);
    return ret;
}

/* Waits up to ms for the device to have its carrier. */
static int wait_running(const char *name, long ms)
{
    for (long t = 0; t <= ms; t += 50) {
        int f = get_flags(name);
        if (f >= 0 && (f & IFF_RUNNING))
            return 1;
        sleep_ms(50);
    }
    return 0;
}

/* ---- ethtool ---- */

static void check_ethtool(void)
{
    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    int r = ethtool("lan1", &info);
    tap_ok(r == 0 && !strcmp(info.driver, "dsa") && !strcmp(info.fw_version, "N/A") &&
               !strcmp(info.bus_info, "platform"),
           "ETHTOOL_GDRVINFO on lan1: \"%s\", \"%s\", \"%s\"", info.driver, info.fw_version, info.bus_info);
    unsigned n = info.n_stats;

    static unsigned char sbuf[sizeof(struct ethtool_gstrings) + 64 * ETH_GSTRING_LEN];
    struct ethtool_gstrings *gs = (struct ethtool_gstrings *)sbuf;
    memset(sbuf, 0, sizeof sbuf);
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_STATS;
    gs->len = n;
    r = n >= 4 && n <= 64 ? ethtool("lan1", gs) : -1;
    tap_ok(r == 0 && gs->len == n && !strcmp((char *)gs->data, "tx_packets") &&
               !strcmp((char *)gs->data + ETH_GSTRING_LEN, "tx_bytes"),
           "ETHTOOL_GSTRINGS: %u counters, tx_packets and tx_bytes first", n);

    /* Three frames sent on lan1 once it has its link. */
    int running = wait_running("lan1", 5000);
    static unsigned char tbuf[sizeof(struct ethtool_stats) + 64 * 8];
    struct ethtool_stats *st = (struct ethtool_stats *)tbuf;
    memset(tbuf, 0, sizeof tbuf);
    st->cmd = ETHTOOL_GSTATS;
    st->n_stats = n;
    r = n <= 64 ? ethtool("lan1", st) : -1;
    /* Counted before and after: the three frames are the difference. */
    unsigned long long packets0 = st->data[0], bytes0 = st->data[1];
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex("lan1");
    sll.sll_halen = 6;
    unsigned char frame[60];
    memset(frame, 0, sizeof frame);
    memset(frame, 0xff, 6);
    frame[6] = 0x02;
    frame[11] = 0x07;
    frame[12] = 0x88;
    frame[13] = 0xb5; /* local experimental EtherType */
    /* The link's running flag can show before the link-state worker has
     * given the device its queue: a send refused in that moment (the
     * placeholder queue drops it) is tried again a little later. */
    int sent = 0;
    for (int tries = 0; sent < 3 && fd >= 0 && tries < 40; tries++) {
        if (sendto(fd, frame, sizeof frame, 0, (struct sockaddr *)&sll, sizeof sll) == (ssize_t)sizeof frame)
            sent++;
        else
            sleep_ms(50);
    }
    if (fd >= 0)
        close(fd);
    /* The conduit's transmit completes after the send returns: the counters
     * are read again until the three frames show or two seconds pass (on a
     * loaded host 100 ms were sometimes too few). */
    int r0 = r;
    unsigned long long packets = 0, bytes = 0;
    for (int tries = 0; tries < 20; tries++) {
        sleep_ms(100);
        memset(tbuf, 0, sizeof tbuf);
        st->cmd = ETHTOOL_GSTATS;
        st->n_stats = n;
        r = n <= 64 ? ethtool("lan1", st) : -1;
        packets = st->data[0] - packets0;
        bytes = st->data[1] - bytes0;
        if (r != 0 || packets >= 3)
            break;
    }
    tap_ok(running && sent == 3 && r0 == 0 && r == 0 && st->n_stats == n && packets == 3 && bytes == 3 * 60,
           "ETHTOOL_GSTATS: tx_packets and tx_bytes grow by %llu and %llu with 3 frames of 60 bytes (link %d, %d sent)",
           packets, bytes, running, sent);
}

/* ---- rtnetlink ---- */

static unsigned char msg[512] __attribute__((aligned(4)));
static unsigned char rbuf[16384] __attribute__((aligned(4)));
static const unsigned char static_mac[6] = {0x02, 0x5c, 0x11, 0x22, 0x33, 0x44};

/* Sends the request in msg and answers the acknowledgement's error. */
static int request(int fd, size_t len)
{
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)len;
    if (send(fd, msg, len, 0) < 0)
        return -1000;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    int err = 1;
    if (n >= 36 && ((struct nlmsghdr *)rbuf)->nlmsg_type == NLMSG_ERROR)
        memcpy(&err, rbuf + 16, 4);
    return err;
}

static size_t put_attr(size_t len, unsigned short type, const void *data, unsigned short size)
{
    struct nl_attr_hdr a = {(unsigned short)(4 + size), type};
    memcpy(msg + len, &a, 4);
    memcpy(msg + len + 4, data, size);
    unsigned pad = (4u - size % 4u) % 4u;
    memset(msg + len + 4 + size, 0, pad);
    return len + 4 + size + pad;
}

static int enslave(int fd, const char *port, const char *master)
{
    memset(msg, 0, sizeof msg);
    struct nlmsghdr h = {0, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = (int)if_nametoindex(port);
    memcpy(msg, &h, 16);
    memcpy(msg + 16, &ifi, sizeof ifi);
    uint32_t m = if_nametoindex(master);
    size_t len = put_attr(16 + sizeof ifi, IFLA_MASTER, &m, 4);
    return request(fd, len);
}

static int fdb_add_static(int fd, const char *port)
{
    memset(msg, 0, sizeof msg);
    struct nlmsghdr h = {0, RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 2, 0};
    struct neigh_msghdr ndm;
    memset(&ndm, 0, sizeof ndm);
    ndm.ndm_family = 7; /* AF_BRIDGE */
    ndm.ndm_ifindex = (int)if_nametoindex(port);
    ndm.ndm_state = NUD_NO_RESOLVE;
    ndm.ndm_flags = NTF_MASTER;
    memcpy(msg, &h, 16);
    memcpy(msg + 16, &ndm, sizeof ndm);
    size_t len = put_attr(16 + sizeof ndm, NDA_LLADDR, static_mac, 6);
    return request(fd, len);
}

/* The flags of the first entry of the dump for the static address on
 * port that is the port's own (self set) or the bridge's (self clear);
 * -1 when there is none. */
static int dump_find(int fd, const char *port, int self)
{
    memset(msg, 0, sizeof msg);
    struct neigh_msghdr ndm;
    memset(&ndm, 0, sizeof ndm);
    ndm.ndm_family = 7;
    struct nlmsghdr h = {16 + sizeof ndm, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 3, 0};
    memcpy(msg, &h, 16);
    memcpy(msg + 16, &ndm, sizeof ndm);
    if (send(fd, msg, h.nlmsg_len, 0) < 0)
        return -1;
    int found = -1, done = 0;
    const int ifindex = (int)if_nametoindex(port);
    while (!done) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            break;
        for (int off = 0; off + 16 <= n;) {
            struct nlmsghdr *mh = (struct nlmsghdr *)(rbuf + off);
            if (mh->nlmsg_len < 16)
                break;
            if (mh->nlmsg_type == NLMSG_DONE || mh->nlmsg_type == NLMSG_ERROR)
                done = 1;
            if (mh->nlmsg_type == RTM_NEWNEIGH) {
                struct neigh_msghdr *d = (struct neigh_msghdr *)(rbuf + off + 16);
                int got_mac = 0;
                for (unsigned a = 16 + 12; a + 4 <= mh->nlmsg_len;) {
                    struct nl_attr_hdr *at = (struct nl_attr_hdr *)(rbuf + off + a);
                    if (at->nla_len < 4)
                        break;
                    if (at->nla_type == NDA_LLADDR && !memcmp(rbuf + off + a + 4, static_mac, 6))
                        got_mac = 1;
                    a += (at->nla_len + 3u) & ~3u;
                }
                if (got_mac && d->ndm_ifindex == ifindex && !(d->ndm_flags & NTF_SELF) == !self && found < 0)
                    found = d->ndm_flags;
            }
            off += (int)((mh->nlmsg_len + 3) & ~3u);
        }
    }
    return found;
}

static void check_bridge(void)
{
    char name[16] = "br0";
    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    tap_ok(nl >= 0 && ioctl(ctl, SIOCBRADDBR, name) == 0 && set_updown("br0", 1) == 0, "bridge br0 created and up");
    int e1 = enslave(nl, "lan1", "br0"), e2 = enslave(nl, "lan2", "br0");
    char path[64];
    int listed = 1;
    for (int i = 1; i <= 2; i++) {
        snprintf(path, sizeof path, "/sys/class/net/lan%d/master", i);
        char target[64];
        ssize_t n = readlink(path, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        if (n <= 0 || !strstr(target, "br0"))
            listed = 0;
    }
    tap_ok(e1 == 0 && e2 == 0, "RTM_NEWLINK with IFLA_MASTER enslaves lan1 and lan2 to br0 (%d, %d, master links %d)",
           e1, e2, listed);
    int r = fdb_add_static(nl, "lan1");
    tap_ok(r == 0, "RTM_NEWNEIGH adds a static bridge entry on lan1 (%d)", r);
    /* The switch takes the entry from its ordered work queue. */
    int flags = -1, bridge = -1;
    for (int i = 0; i < 40 && (flags < 0 || bridge < 0 || !(bridge & 0x20)); i++) {
        flags = dump_find(nl, "lan1", 1);
        bridge = dump_find(nl, "lan1", 0);
        if (flags < 0 || bridge < 0 || !(bridge & 0x20))
            sleep_ms(50);
    }
    tap_ok(flags >= 0, "an AF_BRIDGE neighbour dump shows it on lan1 with the self flag (flags %#x)", flags);
    /* The switch told the bridge it holds the entry. */
    tap_ok(bridge >= 0 && (bridge & 0x20), "the bridge's entry is marked offloaded (flags %#x)", bridge);
    close(nl);
}

int main(void)
{
    tap_plan(17);
    tap_timeout(90);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* No IPv6 on the new devices: the host sends nothing of its own on
     * lan1 while its frames are counted. */
    int v6 = open("/proc/sys/net/ipv6/conf/default/disable_ipv6", O_WRONLY);
    if (v6 >= 0) {
        (void)!write(v6, "1", 1);
        close(v6);
    }

    long loaded = finit("/lib/switch_check.ko");
    tap_ok(loaded == 0 && if_nametoindex("lan1") && if_nametoindex("lan2") && if_nametoindex("swc0"),
           "switch_check loads with lan1 and lan2 on swc0 (%ld)", loaded);
    if (loaded)
        return 0;

    /* Open and close. */
    int was_up = is_up("swc0");
    int r = set_updown("lan1", 1);
    tap_ok(!was_up && r == 0 && is_up("lan1") && is_up("swc0") && !is_up("lan2"),
           "opening lan1 opens the conduit swc0 (%d)", r);
    r = set_updown("lan1", 0);
    tap_ok(r == 0 && !is_up("lan1") && is_up("swc0"), "closing lan1 leaves swc0 up");
    r = set_updown("lan1", 1) | set_updown("lan2", 1);
    int both = is_up("lan1") && is_up("lan2");
    int down = set_updown("swc0", 0);
    tap_ok(r == 0 && both && down == 0 && !is_up("swc0") && !is_up("lan1") && !is_up("lan2"),
           "taking swc0 down closes lan1 and lan2 with it");

    /* MTU and MAC address. */
    int m1 = set_mtu("lan1", 1501);
    int cm = get_mtu("swc0");
    tap_ok(m1 == 0 && get_mtu("lan1") == 1501 && cm == 1503, "SIOCSIFMTU 1501 on lan1: the conduit's MTU is %d", cm);
    int m2 = set_mtu("lan1", 1502);
    tap_ok(m2 == -ERANGE && get_mtu("lan1") == 1501 && get_mtu("swc0") == 1503,
           "SIOCSIFMTU 1502 on lan1 fails with ERANGE (%d), nothing changed", m2);
    tap_ok(set_mtu("lan1", 1500) == 0 && get_mtu("swc0") == 1502, "back to 1500: the conduit follows (%d)",
           get_mtu("swc0"));
    const unsigned char mac[6] = {0x02, 0x5c, 0, 0, 0, 0x42};
    unsigned char now[6] = {0};
    r = set_mac("lan1", mac);
    tap_ok(r == 0 && get_mac("lan1", now) == 0 && !memcmp(now, mac, 6), "SIOCSIFHWADDR on lan1 while down (%d)", r);

    /* ethtool, with lan1 up again (and swc0 with it). */
    tap_ok(set_updown("lan1", 1) == 0 && is_up("swc0"), "lan1 up again");
    check_ethtool();

    check_bridge();
    return 0;
}
