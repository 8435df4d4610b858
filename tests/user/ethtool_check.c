/*
 * ethtool on the loopback device, from a program run as /init: lo brought
 * up, then SIOCETHTOOL reads its link (1), its time-stamping report
 * (software stamps, no clock), turns TCP segmentation off and on through
 * the feature blocks (refused to an unprivileged child), finds no driver
 * information, and reads the feature string set's size and names. Over
 * generic netlink the "ethtool" family is found through the controller
 * with its "monitor" group, a string-set request without header returns
 * the 16 global sets, the link state of lo is up, and a features SET
 * turning segmentation off and on is announced on "monitor" each time.
 * Reported in TAP.
 */
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvek/ethtool_abi.h"
#include "orvek/netlink_abi.h"
#include "tap.h"

#define SIOCETHTOOL 0x8946

static int sock;

static int ethtool(void *rec)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_data = rec;
    return ioctl(sock, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}

static int lo_up(void)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(sock, SIOCSIFFLAGS, &ifr);
}

/* Sets or clears tx-tcp-segmentation (feature bit 16) through 0x3b. */
static int set_tso(int on)
{
    uint32_t rec[6] = {ETHTOOL_SFEATURES, 2, 1u << 16, on ? 1u << 16 : 0, 0, 0};
    return ethtool(rec);
}

/* Whether bit 16 is active, from the first block of 0x3a. */
static int get_tso(void)
{
    uint32_t rec[2 + 4 * 2] = {ETHTOOL_GFEATURES, 2};
    if (ethtool(rec) < 0 || rec[1] != 2)
        return -1;
    return (int)(rec[2 + 2] >> 16 & 1);
}

static int unprivileged_tso(void *arg)
{
    (void)arg;
    if (setreuid(1000, 1000) != 0)
        return 2;
    return set_tso(0) == -EPERM ? 0 : 1;
}

static unsigned char nl_out[512] __attribute__((aligned(4)));
static unsigned char nl_in[65536] __attribute__((aligned(4)));
static size_t nl_len;

static void nl_start(uint16_t type, uint16_t flags, uint8_t cmd)
{
    struct genlmsghdr g = {cmd, 1, 0};
    struct nlmsghdr h = {0, type, flags, 1, 0};
    memcpy(nl_out, &h, sizeof h);
    memcpy(nl_out + 16, &g, sizeof g);
    nl_len = 20;
}

static void nl_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(nl_out + nl_len, &a, 4);
    memcpy(nl_out + nl_len + 4, data, len);
    nl_len += (4u + len + 3u) & ~3u;
}

static int nl_send(int fd)
{
    struct nlmsghdr *h = (struct nlmsghdr *)nl_out;
    h->nlmsg_len = (uint32_t)nl_len;
    struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(fd, nl_out, nl_len, 0, (struct sockaddr *)&to, sizeof to);
}

static const struct nl_attr_hdr *nl_find(const unsigned char *p, size_t n, uint16_t type)
{
    size_t at = 0;
    while (at + 4 <= n) {
        const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(p + at);
        if (a->nla_len < 4 || at + a->nla_len > n)
            return 0;
        if ((a->nla_type & 0x3fff) == type)
            return a;
        at += (a->nla_len + 3u) & ~3u;
    }
    return 0;
}

static const unsigned char *payload(const struct nl_attr_hdr *a) { return (const unsigned char *)a + 4; }

/* The "ethtool" family id and the "monitor" group, from the controller. */
static uint32_t monitor_group;

static int find_family(int fd, uint16_t *family)
{
    nl_start(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    nl_attr(CTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME, sizeof ETHTOOL_GENL_NAME);
    if (nl_send(fd) < 0)
        return -1;
    int n = (int)recv(fd, nl_in, sizeof nl_in, 0);
    if (n < 20 || ((struct nlmsghdr *)nl_in)->nlmsg_type != GENL_ID_CTRL)
        return -1;
    const struct nl_attr_hdr *id = nl_find(nl_in + 20, (size_t)n - 20, CTRL_ATTR_FAMILY_ID);
    const struct nl_attr_hdr *grps = nl_find(nl_in + 20, (size_t)n - 20, CTRL_ATTR_MCAST_GROUPS);
    if (!id || !grps)
        return -1;
    memcpy(family, payload(id), 2);
    const struct nl_attr_hdr *g1 = nl_find(payload(grps), grps->nla_len - 4u, 1);
    const struct nl_attr_hdr *gname = g1 ? nl_find(payload(g1), g1->nla_len - 4u, CTRL_ATTR_MCAST_GRP_NAME) : 0;
    const struct nl_attr_hdr *gid = g1 ? nl_find(payload(g1), g1->nla_len - 4u, CTRL_ATTR_MCAST_GRP_ID) : 0;
    if (!gid)
        return -1;
    memcpy(&monitor_group, payload(gid), 4);
    return gname && strcmp((const char *)payload(gname), ETHTOOL_MCGRP_MONITOR_NAME) == 0 ? 0 : -1;
}

/* The number of string sets in the reply to a request without header. */
static int global_string_sets(int fd, uint16_t family)
{
    nl_start(family, NLM_F_REQUEST, ETHTOOL_MSG_STRSET_GET);
    if (nl_send(fd) < 0)
        return -1;
    int n = (int)recv(fd, nl_in, sizeof nl_in, 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)nl_in;
    if (n < 20 || h->nlmsg_type != family || nl_in[16] != ETHTOOL_MSG_STRSET_GET_REPLY)
        return -1;
    const struct nl_attr_hdr *sets = nl_find(nl_in + 20, h->nlmsg_len - 20, ETHTOOL_A_STRSET_STRINGSETS);
    if (!sets)
        return -1;
    int count = 0;
    size_t at = 0, len = sets->nla_len - 4u;
    while (at + 4 <= len) {
        const struct nl_attr_hdr *s = (const struct nl_attr_hdr *)(payload(sets) + at);
        count++;
        at += (s->nla_len + 3u) & ~3u;
    }
    return count;
}

/* A features SET turning tx-tcp-segmentation (bit 16) on or off, in the
 * compact form: its acknowledgement's error. */
static int features_set(int fd, uint16_t family, int on)
{
    unsigned char hdr[8], bits[40];
    struct nl_attr_hdr name = {7, ETHTOOL_A_HEADER_DEV_NAME};
    memcpy(hdr, &name, 4);
    memcpy(hdr + 4, "lo", 3);
    uint32_t size_attr[2], value[3], mask[3];
    struct nl_attr_hdr sa = {8, ETHTOOL_A_BITSET_SIZE}, va = {12, ETHTOOL_A_BITSET_VALUE}, ma = {12, ETHTOOL_A_BITSET_MASK};
    memcpy(&size_attr[0], &sa, 4);
    size_attr[1] = 64;
    memcpy(&value[0], &va, 4);
    value[1] = on ? 1u << 16 : 0;
    value[2] = 0;
    memcpy(&mask[0], &ma, 4);
    mask[1] = 1u << 16;
    mask[2] = 0;
    memcpy(bits, size_attr, 8);
    memcpy(bits + 8, value, 12);
    memcpy(bits + 20, mask, 12);
    nl_start(family, NLM_F_REQUEST | NLM_F_ACK, ETHTOOL_MSG_FEATURES_SET);
    nl_attr(ETHTOOL_A_FEATURES_HEADER | 0x8000, hdr, 8);
    nl_attr(ETHTOOL_A_FEATURES_WANTED | 0x8000, bits, 32);
    if (nl_send(fd) < 0)
        return -1000;
    for (;;) {
        int n = (int)recv(fd, nl_in, sizeof nl_in, 0);
        if (n < 16)
            return -1001;
        for (int at = 0; at + 16 <= n;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(nl_in + at);
            if (h->nlmsg_type == NLMSG_ERROR) {
                int err;
                memcpy(&err, nl_in + at + 16, 4);
                return err;
            }
            at += (int)((h->nlmsg_len + 3u) & ~3u);
        }
    }
}

/* The command of the next message on the monitor socket, or -1. */
static int next_notification(int fd, uint16_t family)
{
    int n = (int)recv(fd, nl_in, sizeof nl_in, MSG_DONTWAIT);
    if (n < 20 || ((struct nlmsghdr *)nl_in)->nlmsg_type != family)
        return -1;
    return nl_in[16];
}

/* The link attribute of lo's link state, or -1. */
static int link_state(int fd, uint16_t family)
{
    unsigned char hdr[12];
    struct nl_attr_hdr name = {7, ETHTOOL_A_HEADER_DEV_NAME};
    memcpy(hdr, &name, 4);
    memcpy(hdr + 4, "lo", 3);
    nl_start(family, NLM_F_REQUEST, ETHTOOL_MSG_LINKSTATE_GET);
    nl_attr(ETHTOOL_A_LINKSTATE_HEADER | 0x8000, hdr, 8);
    if (nl_send(fd) < 0)
        return -1;
    int n = (int)recv(fd, nl_in, sizeof nl_in, 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)nl_in;
    if (n < 20 || h->nlmsg_type != family || nl_in[16] != ETHTOOL_MSG_LINKSTATE_GET_REPLY)
        return -1;
    const struct nl_attr_hdr *link = nl_find(nl_in + 20, h->nlmsg_len - 20, ETHTOOL_A_LINKSTATE_LINK);
    return link ? payload(link)[0] : -1;
}

int main(void)
{
    tap_plan(14);
    sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    tap_ok(sock >= 0 && lo_up() == 0, "lo is brought up");

    struct ethtool_value link = {ETHTOOL_GLINK, 0};
    tap_ok(ethtool(&link) == 0 && link.cmd == ETHTOOL_GLINK && link.data == 1, "0x0a reads link 1 on lo");

    struct ethtool_ts_info ts;
    memset(&ts, 0, sizeof ts);
    ts.cmd = ETHTOOL_GET_TS_INFO;
    tap_ok(ethtool(&ts) == 0 && ts.so_timestamping == 0x1a && ts.phc_index == -1,
           "0x41 reports software stamps 0x1a and no clock");

    tap_ok(set_tso(0) == 0 && get_tso() == 0, "0x3b turns tx-tcp-segmentation off");
    tap_ok(set_tso(1) == 0 && get_tso() == 1, "0x3b turns tx-tcp-segmentation on again");
    tap_child("0x3b without CAP_NET_ADMIN gives -EPERM", unprivileged_tso, 0, TAP_CHILD_EXITS, 0);

    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    tap_ok(ethtool(&info) == -EOPNOTSUPP, "0x03 gives -EOPNOTSUPP on lo");

    struct {
        struct ethtool_sset_info h;
        uint32_t size;
    } sset;
    memset(&sset, 0, sizeof sset);
    sset.h.cmd = ETHTOOL_GSSET_INFO;
    sset.h.sset_mask = 1ull << ETH_SS_FEATURES;
    tap_ok(ethtool(&sset) == 0 && sset.h.sset_mask == 1ull << ETH_SS_FEATURES && sset.size == 64,
           "0x37 sizes the feature set at 64");

    static struct {
        struct ethtool_gstrings h;
        char names[64][ETH_GSTRING_LEN];
    } strings;
    strings.h.cmd = ETHTOOL_GSTRINGS;
    strings.h.string_set = ETH_SS_FEATURES;
    strings.h.len = 0;
    tap_ok(ethtool(&strings) == 0 && strings.h.len == 64 && strcmp(strings.names[16], "tx-tcp-segmentation") == 0 &&
               strings.names[2][0] == 0,
           "0x1b names the features, bit 16 tx-tcp-segmentation");

    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
    uint16_t family = 0;
    tap_ok(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof me) == 0 && find_family(fd, &family) == 0,
           "the controller knows \"ethtool\" and its \"monitor\" group");
    tap_ok(global_string_sets(fd, family) == 16, "a string-set request without header returns 16 sets");
    tap_ok(link_state(fd, family) == 1, "lo's link state is up");

    int mon = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    struct sockaddr_nl mon_me = {AF_NETLINK, 0, 0, 0};
    int joined = mon >= 0 && bind(mon, (struct sockaddr *)&mon_me, sizeof mon_me) == 0 &&
                 setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &monitor_group, sizeof monitor_group) == 0;
    int off = features_set(fd, family, 0);
    int ntf = next_notification(mon, family);
    tap_ok(joined && off == 0 && ntf == ETHTOOL_MSG_FEATURES_NTF && get_tso() == 0,
           "a features SET turning tx-tcp-segmentation off notifies 13 on \"monitor\"");
    int on = features_set(fd, family, 1);
    ntf = next_notification(mon, family);
    tap_ok(on == 0 && ntf == ETHTOOL_MSG_FEATURES_NTF && get_tso() == 1, "and back on, notifying 13 again");
    return tap_done();
}
