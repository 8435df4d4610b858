/*
 * ethtool on the loopback device and on dummy0, from a program run as
 * /init: lo brought up, then SIOCETHTOOL reads its link (1), its
 * time-stamping report (software stamps, no clock), turns TCP segmentation
 * off and on through the feature blocks (refused to an unprivileged child),
 * finds no driver information, and reads the feature string set's size and
 * names. Over generic netlink the "ethtool" family is found through the
 * controller with its "monitor" group, a string-set request without header
 * returns the 16 global sets, the link state of lo is up, and a features SET
 * turning segmentation off and on is announced on "monitor" each time. Then
 * dummy.ko is loaded with one device, dummy0: on both devices the
 * time-stamping message names software stamping (0x1a) with the names of
 * string set 12 and no clock; a features dump answers for every device of
 * the link dump; a statistics request without a group is refused with "no
 * stats requested"; tunnel information is refused with "device does not
 * report tunnel offload info", a cable test (no PHY) and ring sizes (no
 * driver operation) with EOPNOTSUPP. Reported in TAP.
 */
#include "net/netcheck.h"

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
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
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

/* ---- Requests naming lo or dummy0, over the netcheck.h builder ---- */

/* The extended-acknowledgement text of the last acknowledgement, and the
   first reply that came before it. */
static char ack_text[128];
static unsigned char reply[4096] __attribute__((aligned(4)));

/* Starts ethtool request cmd with its header attribute hdr_type naming dev
   (an empty header, for a dump over every device, when dev is NULL). */
static void ethnl_put(uint16_t family, uint8_t cmd, uint16_t hdr_type, const char *dev)
{
    struct genlmsghdr g = {cmd, ETHTOOL_GENL_VERSION, 0};
    unsigned char inner[4 + IFNAMSIZ + 4] = {0};
    uint16_t len = 0;
    if (dev) {
        struct nl_attr_hdr a = {(uint16_t)(4 + strlen(dev) + 1), ETHTOOL_A_HEADER_DEV_NAME};
        memcpy(inner, &a, 4);
        memcpy(inner + 4, dev, strlen(dev) + 1);
        len = (uint16_t)((a.nla_len + 3u) & ~3u);
    }
    net_put_hdr(family, NLM_F_REQUEST, &g, sizeof g);
    net_put_attr((uint16_t)(hdr_type | 0x8000), inner, len);
}

/* Sends the request built and waits for its acknowledgement: the error (0
   or negative), its text in ack_text; 1 when none came. */
static int ethnl_request(int fd)
{
    memset(reply, 0, sizeof reply);
    return net_request_ext(fd, reply, sizeof reply, ack_text, sizeof ack_text);
}

/* The time-stamping reply of a device: the bits of attribute 2 with their
   names joined by commas, and whether a clock index came. */
struct tsinfo {
    uint32_t bits;
    char names[160];
    int phc;
};

static void ts_bit_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct tsinfo *t = arg;
    if (type == ETHTOOL_A_BITSET_BIT_INDEX && len == 4) {
        uint32_t i;
        memcpy(&i, data, 4);
        if (i < 32)
            t->bits |= 1u << i;
    } else if (type == ETHTOOL_A_BITSET_BIT_NAME && len > 0) {
        size_t used = strlen(t->names);
        snprintf(t->names + used, sizeof t->names - used, "%s%.*s", used ? "," : "", (int)len - 1,
                 (const char *)data);
    }
}

static void ts_bits_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == ETHTOOL_A_BITSET_BITS_BIT)
        net_walk_attrs(data, len, ts_bit_attr, arg);
}

static void ts_set_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == ETHTOOL_A_BITSET_BITS)
        net_walk_attrs(data, len, ts_bits_attr, arg);
}

static void ts_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct tsinfo *t = arg;
    if (type == ETHTOOL_A_TSINFO_TIMESTAMPING)
        net_walk_attrs(data, len, ts_set_attr, arg);
    else if (type == ETHTOOL_A_TSINFO_PHC_INDEX)
        t->phc = 1;
}

/* Time stamping of dev over netlink: the acknowledged error, the reply in *t. */
static int get_tsinfo(int fd, uint16_t family, const char *dev, struct tsinfo *t)
{
    memset(t, 0, sizeof *t);
    ethnl_put(family, ETHTOOL_MSG_TSINFO_GET, ETHTOOL_A_TSINFO_HEADER, dev);
    int err = ethnl_request(fd);
    const struct nlmsghdr *h = (const struct nlmsghdr *)reply;
    if (err == 0 && h->nlmsg_len > 20 && h->nlmsg_len <= sizeof reply && reply[16] == ETHTOOL_MSG_TSINFO_GET_REPLY)
        net_walk_attrs(reply + 20, h->nlmsg_len - 20, ts_attr, t);
    return err;
}

/* The devices of a dump, as " name1 name2 ... " in the order given. */
struct names {
    int count;
    char list[512];
};

static void add_name(struct names *n, const unsigned char *data, size_t len)
{
    size_t used = strlen(n->list);
    snprintf(n->list + used, sizeof n->list - used, "%s%.*s ", used ? "" : " ", (int)len - 1, (const char *)data);
}

static void hdr_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == ETHTOOL_A_HEADER_DEV_NAME && len > 0)
        add_name(arg, data, len);
}

static void features_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == ETHTOOL_A_FEATURES_HEADER)
        net_walk_attrs(data, len, hdr_attr, arg);
}

static void on_features(const struct nlmsghdr *h, void *arg)
{
    ((struct names *)arg)->count++;
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, features_attr, arg);
}

static void link_name_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == IFLA_IFNAME && len > 0)
        add_name(arg, data, len);
}

static void on_link(const struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type != RTM_NEWLINK)
        return;
    ((struct names *)arg)->count++;
    size_t hl = 16 + sizeof(struct ifinfomsg);
    net_walk_attrs((const unsigned char *)h + hl, h->nlmsg_len - hl, link_name_attr, arg);
}

/* Whether every name of a is in b. */
static int names_within(const struct names *a, const struct names *b)
{
    const char *p = a->list;
    while (*p == ' ')
        p++;
    while (*p) {
        const char *end = strchr(p, ' ');
        char word[IFNAMSIZ + 2];
        snprintf(word, sizeof word, " %.*s ", (int)(end - p), p);
        if (!strstr(b->list, word))
            return 0;
        p = end + 1;
    }
    return 1;
}

/* The devices of the link dump and of the ethtool features dump. */
static void dump_devices(int fd, uint16_t family, struct names *links, struct names *features)
{
    memset(links, 0, sizeof *links);
    memset(features, 0, sizeof *features);
    int rfd = net_nl_socket(NETLINK_ROUTE);
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    net_put_hdr(RTM_GETLINK, NLM_F_REQUEST, &ifi, sizeof ifi);
    if (net_dump(rfd, on_link, links) < 0)
        links->count = -1;
    close(rfd);
    ethnl_put(family, ETHTOOL_MSG_FEATURES_GET, ETHTOOL_A_FEATURES_HEADER, NULL);
    if (net_dump(fd, on_features, features) < 0)
        features->count = -1;
}

/* The checks of both devices over netlink, after dummy0 exists. */
static void check_devices(uint16_t family)
{
    static const char *const devs[2] = {"lo", "dummy0"};
    int fd = net_nl_socket(NETLINK_GENERIC);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    for (int i = 0; i < 2; i++) {
        struct tsinfo t;
        int err = get_tsinfo(fd, family, devs[i], &t);
        tap_ok(err == 0 && t.bits == 0x1a &&
                   strcmp(t.names, "software-transmit,software-receive,software-system-clock") == 0 && !t.phc,
               "%s: the time-stamping message names 0x1a from set 12, no clock (%d, 0x%x, \"%s\")", devs[i], err,
               t.bits, t.names);
    }

    struct names links, features;
    dump_devices(fd, family, &links, &features);
    tap_ok(links.count >= 2 && features.count == links.count && names_within(&links, &features) &&
               strstr(features.list, " lo ") && strstr(features.list, " dummy0 "),
           "a features dump answers for every device (%d of %d:%s)", features.count, links.count, features.list);

    int err;
    for (int i = 0; i < 2; i++) {
        ethnl_put(family, ETHTOOL_MSG_STATS_GET, ETHTOOL_A_STATS_HEADER, devs[i]);
        err = ethnl_request(fd);
        tap_ok(err == -EINVAL && strcmp(ack_text, "no stats requested") == 0,
               "%s: statistics without a group: EINVAL, \"%s\" (%d)", devs[i], ack_text, err);
    }
    for (int i = 0; i < 2; i++) {
        ethnl_put(family, ETHTOOL_MSG_TUNNEL_INFO_GET, ETHTOOL_A_TUNNEL_INFO_HEADER, devs[i]);
        err = ethnl_request(fd);
        tap_ok(err == -EOPNOTSUPP && strcmp(ack_text, "device does not report tunnel offload info") == 0,
               "%s: tunnel information: EOPNOTSUPP, \"%s\" (%d)", devs[i], ack_text, err);
    }
    for (int i = 0; i < 2; i++) {
        ethnl_put(family, ETHTOOL_MSG_CABLE_TEST_ACT, ETHTOOL_A_CABLE_TEST_HEADER, devs[i]);
        err = ethnl_request(fd);
        tap_ok(err == -EOPNOTSUPP, "%s: a cable test without PHY: EOPNOTSUPP (%d)", devs[i], err);
    }
    for (int i = 0; i < 2; i++) {
        ethnl_put(family, ETHTOOL_MSG_RINGS_GET, ETHTOOL_A_RINGS_HEADER, devs[i]);
        err = ethnl_request(fd);
        tap_ok(err == -EOPNOTSUPP, "%s: ring sizes: EOPNOTSUPP (%d)", devs[i], err);
    }
    close(fd);
}

int main(void)
{
    tap_plan(26);
    sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    tap_ok(sock >= 0 && lo_up() == 0, "lo is brought up");

    struct ethtool_cmd_value link = {ETHTOOL_GLINK, 0};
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
    struct netlink_sockaddr me = {AF_NETLINK, 0, 0, 0};
    uint16_t family = 0;
    tap_ok(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof me) == 0 && find_family(fd, &family) == 0,
           "the controller knows \"ethtool\" and its \"monitor\" group");
    tap_ok(global_string_sets(fd, family) == 16, "a string-set request without header returns 16 sets");
    tap_ok(link_state(fd, family) == 1, "lo's link state is up");

    int mon = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    struct netlink_sockaddr mon_me = {AF_NETLINK, 0, 0, 0};
    int joined = mon >= 0 && bind(mon, (struct sockaddr *)&mon_me, sizeof mon_me) == 0 &&
                 setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &monitor_group, sizeof monitor_group) == 0;
    int off = features_set(fd, family, 0);
    int ntf = next_notification(mon, family);
    tap_ok(joined && off == 0 && ntf == ETHTOOL_MSG_FEATURES_NTF && get_tso() == 0,
           "a features SET turning tx-tcp-segmentation off notifies 13 on \"monitor\"");
    int on = features_set(fd, family, 1);
    ntf = next_notification(mon, family);
    tap_ok(on == 0 && ntf == ETHTOOL_MSG_FEATURES_NTF && get_tso() == 1, "and back on, notifying 13 again");

    int err = net_load_dummy();
    tap_ok(err == 0 && net_if_flags("dummy0") >= 0, "dummy.ko loaded with dummy0 (%d)", err);
    check_devices(family);
    return tap_done();
}
