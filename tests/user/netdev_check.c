/*
 * Run as /init: the interface requests on the loopback device through an
 * AF_UNIX socket. lo is interface 1 and named back from its index, an
 * unknown index has no device, a label after ':' comes back with the
 * request, and its MTU, hardware address, queue length and the refused
 * requests are those of the loopback device. Then the "netdev" generic
 * netlink family, found through the controller with its "mgmt" group,
 * reports lo with XDP features 0 in a device-get dump and request, and
 * refuses index 0. No console is needed: init
 * exits with 0 when every check holds, else with the number of the first
 * that does not, and start-up ends in the panic that reports init's exit
 * status.
 */
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvek/netlink_abi.h"

static int request(int fd, unsigned long cmd, struct ifreq *ifr, const char *name)
{
    memset(ifr, 0, sizeof *ifr);
    if (name)
        strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
    return ioctl(fd, cmd, ifr) == 0 ? 0 : -errno;
}

static int check(void)
{
    struct ifreq ifr;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;

    /* 2-4: the index and the name from it. */
    if (request(fd, SIOCGIFINDEX, &ifr, "lo") != 0 || ifr.ifr_ifindex != 1)
        return 2;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = 1;
    if (ioctl(fd, SIOCGIFNAME, &ifr) != 0 || strcmp(ifr.ifr_name, "lo") != 0)
        return 3;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = 99;
    if (ioctl(fd, SIOCGIFNAME, &ifr) != -1 || errno != ENODEV)
        return 4;

    /* 5: a label is kept in the answer. */
    if (request(fd, SIOCGIFFLAGS, &ifr, "lo:1") != 0 || strcmp(ifr.ifr_name, "lo:1") != 0 ||
        !(ifr.ifr_flags & IFF_LOOPBACK))
        return 5;

    /* 6-8: MTU, hardware address and queue length. */
    if (request(fd, SIOCGIFMTU, &ifr, "lo") != 0 || ifr.ifr_mtu != 65536)
        return 6;
    if (request(fd, SIOCGIFHWADDR, &ifr, "lo") != 0 || ifr.ifr_hwaddr.sa_family != 772)
        return 7;
    for (int i = 0; i < 6; i++)
        if (ifr.ifr_hwaddr.sa_data[i] != 0)
            return 7;
    if (request(fd, SIOCGIFTXQLEN, &ifr, "lo") != 0 || ifr.ifr_qlen != 1000)
        return 8;

    /* 9-11: the refused requests. */
    if (request(fd, SIOCSIFMETRIC, &ifr, "lo") != -EOPNOTSUPP)
        return 9;
    if (request(fd, SIOCADDMULTI, &ifr, "lo") != -EINVAL)
        return 10;
    if (request(fd, 0x89cf, &ifr, "lo") != -ENOTTY)
        return 11;
    close(fd);
    return 0;
}

static unsigned char nl_out[256] __attribute__((aligned(4)));
static unsigned char nl_in[16384] __attribute__((aligned(4)));
static size_t nl_len;

/* A generic-netlink request with at most one 32-bit attribute (type 0:
 * none, a string when str is set). */
static int nl_ask(int fd, uint16_t type, uint16_t flags, uint8_t cmd, uint16_t attr, uint32_t v, const char *str)
{
    struct nlmsghdr h = {0, type, flags, 1, 0};
    struct genlmsghdr g = {cmd, 1, 0};
    memcpy(nl_out + 16, &g, sizeof g);
    nl_len = 20;
    if (attr) {
        uint16_t len = str ? (uint16_t)(strlen(str) + 1) : 4;
        struct nl_attr_hdr a = {(uint16_t)(4 + len), attr};
        memcpy(nl_out + nl_len, &a, 4);
        memcpy(nl_out + nl_len + 4, str ? (const void *)str : (const void *)&v, len);
        nl_len += (4u + len + 3u) & ~3u;
    }
    h.nlmsg_len = (uint32_t)nl_len;
    memcpy(nl_out, &h, sizeof h);
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(fd, nl_out, nl_len, 0, (struct sockaddr *)&to, sizeof to);
}

/* The attribute of the given type in [p, p + n), or null. */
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

/* Whether the device message at m (one whole message) is lo with XDP
 * features 0 and no zero-copy segments. */
static int is_lo_without_xdp(const unsigned char *m, uint16_t family)
{
    const struct nlmsghdr *h = (const struct nlmsghdr *)m;
    if (h->nlmsg_type != family || m[16] != 1)
        return 0;
    const unsigned char *attrs = m + 20;
    size_t n = h->nlmsg_len - 20;
    const struct nl_attr_hdr *idx = nl_find(attrs, n, 1);
    const struct nl_attr_hdr *feat = nl_find(attrs, n, 3);
    uint32_t ifindex;
    uint64_t features;
    if (!idx || !feat || feat->nla_len != 12 || nl_find(attrs, n, 4))
        return 0;
    memcpy(&ifindex, (const unsigned char *)idx + 4, 4);
    memcpy(&features, (const unsigned char *)feat + 4, 8);
    return ifindex == 1 && features == 0;
}

static int check_netdev_family(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0)
        return 20;
    struct netlink_sockaddr me = {AF_NETLINK, 0, 0, 0};
    if (bind(fd, (struct sockaddr *)&me, sizeof me) != 0)
        return 20;

    /* 21: the controller knows the family and its group. */
    if (nl_ask(fd, GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, 0, "netdev") < 0)
        return 21;
    int n = (int)recv(fd, nl_in, sizeof nl_in, 0);
    if (n < 20 || ((struct nlmsghdr *)nl_in)->nlmsg_type != GENL_ID_CTRL)
        return 21;
    const struct nl_attr_hdr *id = nl_find(nl_in + 20, (size_t)n - 20, CTRL_ATTR_FAMILY_ID);
    const struct nl_attr_hdr *grps = nl_find(nl_in + 20, (size_t)n - 20, CTRL_ATTR_MCAST_GROUPS);
    if (!id || !grps)
        return 21;
    uint16_t family;
    memcpy(&family, (const unsigned char *)id + 4, 2);
    const struct nl_attr_hdr *g1 = nl_find((const unsigned char *)grps + 4, grps->nla_len - 4u, 1);
    const struct nl_attr_hdr *gname = g1 ? nl_find((const unsigned char *)g1 + 4, g1->nla_len - 4u, CTRL_ATTR_MCAST_GRP_NAME) : 0;
    if (!gname || strcmp((const char *)gname + 4, "mgmt") != 0)
        return 21;

    /* 22: the dump reports lo, then ends. */
    if (nl_ask(fd, family, NLM_F_REQUEST | NLM_F_DUMP, 1, 0, 0, 0) < 0)
        return 22;
    int found = 0, done = 0;
    while (!done) {
        n = (int)recv(fd, nl_in, sizeof nl_in, 0);
        if (n < 16)
            return 22;
        for (int at = 0; at + 16 <= n;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(nl_in + at);
            if (h->nlmsg_len < 16 || at + (int)h->nlmsg_len > n)
                return 22;
            if (h->nlmsg_type == NLMSG_DONE)
                done = 1;
            else if (h->nlmsg_type == NLMSG_ERROR)
                return 22;
            else
                found += is_lo_without_xdp(nl_in + at, family);
            at += (int)((h->nlmsg_len + 3u) & ~3u);
        }
    }
    if (found != 1)
        return 22;

    /* 23: the request for index 1 gives the same; index 0 is refused by
     * the attribute policy. */
    if (nl_ask(fd, family, NLM_F_REQUEST, 1, 1, 1, 0) < 0)
        return 23;
    n = (int)recv(fd, nl_in, sizeof nl_in, 0);
    if (n < 20 || !is_lo_without_xdp(nl_in, family))
        return 23;
    if (nl_ask(fd, family, NLM_F_REQUEST, 1, 1, 0, 0) < 0)
        return 24;
    n = (int)recv(fd, nl_in, sizeof nl_in, 0);
    struct nlmsgerr e;
    if (n < 20 || ((struct nlmsghdr *)nl_in)->nlmsg_type != NLMSG_ERROR)
        return 24;
    memcpy(&e, nl_in + 16, sizeof e.error);
    if (e.error != -ERANGE)
        return 24;
    close(fd);
    return 0;
}

int main(void)
{
    int r = check();
    return r ? r : check_netdev_family();
}
