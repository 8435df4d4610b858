/*
 * ethtool on the loopback device, from a program run as /init: lo brought
 * up, then SIOCETHTOOL reads its link (1), its time-stamping report
 * (software stamps, no clock), turns TCP segmentation off and on through
 * the feature blocks (refused to an unprivileged child), finds no driver
 * information, and reads the feature string set's size and names. Over
 * generic netlink the "ethtool" family is found through the controller
 * with its "monitor" group, a string-set request without header returns
 * the 16 global sets, and the link state of lo is up. Reported in TAP.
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

static int get_tso(void)
{
    struct ethtool_value v = {ETHTOOL_GTSO, 9};
    if (ethtool(&v) < 0)
        return -1;
    return (int)v.data;
}

static int unprivileged_tso(void *arg)
{
    (void)arg;
    if (setresuid(1000, 1000, 1000) != 0)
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
    tap_plan(12);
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
    return tap_done();
}
