/*
 * Network group "rtnetlink", run as /init, after lo is up with 127.0.0.1/8:
 * the dumps of routing netlink. Links (lo with its index, name, MTU and
 * queueing discipline, "noqueue"),
 * IPv4 addresses (127.0.0.1/8 on lo, labelled "lo"), IPv4 routes (the
 * local route of 127.0.0.1 in the local table, the 127.0.0.0/8 prefix),
 * one route asked for with RTM_GETROUTE, neighbours (none on lo, then a
 * permanent one added and deleted), the neighbour tables ("arp_cache"),
 * and a route to 10.99.0.0/24 on lo with an IP tunnel encapsulation (a
 * tunnel id, destination, TTL and a VXLAN option) that the route dump
 * gives back. Reported in TAP.
 */
#include "netcheck.h"

/* Results the dump callbacks leave for main. Most int members are flags that a callback sets to 1
   and never clears, so the struct has to be zeroed before each dump or an earlier match would
   count for the next one. neigh is a counter, and oif, type and neigh_dst keep the value of the
   last matching message. */
struct found {
    int count, lo, lo_mtu, lo_qdisc, addr, addr_label, local_route, local_prefix, neigh, arp_table;
    uint32_t oif, neigh_dst;
    unsigned char type;
};

/* Copies the bytes as they stand, with no alignment needed and no byte swap. Addresses therefore
   stay in network order and are compared with htonl() constants, while an MTU, interface index or
   table number is already in host order. */
static uint32_t u32_at(const unsigned char *data)
{
    uint32_t v;
    memcpy(&v, data, 4);
    return v;
}

static void link_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct found *f = arg;
    /* The length covers the terminating NUL: "lo" needs 3 bytes and "noqueue" below needs 8, so
       strcmp settles the match within the payload. */
    if (type == IFLA_IFNAME && len >= 3 && !strcmp((const char *)data, "lo"))
        f->lo = 1;
    if (type == IFLA_MTU && len == 4 && u32_at(data) == 65536)
        f->lo_mtu = 1;
    if (type == IFLA_QDISC && len >= 8 && !strcmp((const char *)data, "noqueue"))
        f->lo_qdisc = 1;
}

static void on_link(const struct nlmsghdr *h, void *arg)
{
    struct ifinfomsg ifi;
    memcpy(&ifi, (const unsigned char *)h + 16, sizeof ifi);
    /* Attributes are walked just for interface index 1, so the name, MTU and qdisc flags all
       describe the same link. They begin after the 16-byte netlink header and the ifinfomsg. */
    if (h->nlmsg_type == RTM_NEWLINK && ifi.ifi_index == 1)
        net_walk_attrs((const unsigned char *)h + 16 + sizeof ifi, h->nlmsg_len - 16 - sizeof ifi, link_attr, arg);
}

static void addr_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct found *f = arg;
    if (type == IFA_LOCAL && len == 4 && u32_at(data) == htonl(INADDR_LOOPBACK))
        f->addr = 1;
    if (type == IFA_LABEL && !strcmp((const char *)data, "lo"))
        f->addr_label = 1;
}

static void on_addr(const struct nlmsghdr *h, void *arg)
{
    struct ifaddrmsg ifa;
    memcpy(&ifa, (const unsigned char *)h + 16, sizeof ifa);
    if (h->nlmsg_type == RTM_NEWADDR && ifa.ifa_family == AF_INET && ifa.ifa_prefixlen == 8 && ifa.ifa_index == 1)
        net_walk_attrs((const unsigned char *)h + 24, h->nlmsg_len - 24, addr_attr, arg);
}

/* The attributes of one route message, gathered before it is judged. dst is in network order, and
   a member whose attribute is absent keeps its starting value. */
struct route {
    uint32_t dst, oif, table;
};

static void route_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct route *r = arg;
    /* The three attributes wanted here are 4 bytes long for IPv4, so one test covers them and also
       drops a 16-byte IPv6 destination. */
    if (len != 4)
        return;
    if (type == RTA_DST)
        r->dst = u32_at(data);
    else if (type == RTA_OIF)
        r->oif = u32_at(data);
    else if (type == RTA_TABLE)
        r->table = u32_at(data);
}

static void on_route(const struct nlmsghdr *h, void *arg)
{
    struct found *f = arg;
    struct rtmsg rtm;
    memcpy(&rtm, (const unsigned char *)h + 16, sizeof rtm);
    /* The table starts as the one-byte header field and is replaced by RTA_TABLE when that is
       present, since a number above 255 does not fit in the header. */
    struct route r = {0, 0, rtm.rtm_table};
    net_walk_attrs((const unsigned char *)h + 28, h->nlmsg_len - 28, route_attr, &r);
    /* The walk above filled only the local r, so leaving here keeps f untouched by other message
       types and families. */
    if (h->nlmsg_type != RTM_NEWROUTE || rtm.rtm_family != AF_INET)
        return;
    if (rtm.rtm_type == RTN_LOCAL && rtm.rtm_dst_len == 32 && r.dst == htonl(INADDR_LOOPBACK) && r.oif == 1 &&
        r.table == RT_TABLE_LOCAL)
        f->local_route = 1;
    if (rtm.rtm_type == RTN_LOCAL && rtm.rtm_dst_len == 8 && r.dst == htonl(0x7f000000u) && r.oif == 1)
        f->local_prefix = 1;
    f->oif = r.oif;
    f->type = rtm.rtm_type;
}

static void neigh_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == NDA_DST && len == 4)
        ((struct found *)arg)->neigh_dst = u32_at(data);
}

static void on_neigh(const struct nlmsghdr *h, void *arg)
{
    struct found *f = arg;
    struct neigh_msghdr nd;
    memcpy(&nd, (const unsigned char *)h + 16, sizeof nd);
    if (h->nlmsg_type == RTM_NEWNEIGH && nd.ndm_ifindex == 1) {
        f->neigh++;
        f->neigh_dst = 0xffffffffu;
        net_walk_attrs((const unsigned char *)h + 16 + sizeof nd, h->nlmsg_len - 16 - sizeof nd, neigh_attr, f);
    }
}

/* Counts lo's IPv4 neighbours, with the last one's address in f. */
static int dump_neighbours(int fd, struct found *f)
{
    struct neigh_msghdr nd;
    memset(&nd, 0, sizeof nd);
    nd.ndm_family = AF_INET;
    /* neigh is incremented per message, so clearing it here lets main reuse one struct for the
       dumps before the add, after it and after the delete. */
    memset(f, 0, sizeof *f);
    net_put_hdr(RTM_GETNEIGH, NLM_F_REQUEST, &nd, sizeof nd);
    return net_dump(fd, on_neigh, f);
}

/* A neighbour request on lo for dst (network order). */
static int neighbour_request(int fd, uint16_t type, uint16_t flags, uint32_t dst)
{
    static const unsigned char lladdr[6] = {0x02, 0, 0, 0, 0, 0x09};
    struct neigh_msghdr nd;
    memset(&nd, 0, sizeof nd);
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = 1;
    nd.ndm_state = 0x80; /* permanent */
    net_put_hdr(type, NLM_F_REQUEST | flags, &nd, sizeof nd);
    net_put_attr(NDA_DST, &dst, 4);
    /* Only an add carries the link-layer address; a delete names its entry by interface and
       destination. */
    if (type == RTM_NEWNEIGH)
        net_put_attr(NDA_LLADDR, lladdr, 6);
    return net_request(fd);
}

static void table_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct found *f = arg;
    /* Ten bytes are the nine characters of "arp_cache" and the NUL. */
    if (type == NDTA_NAME && len >= 10 && !strcmp((const char *)data, "arp_cache"))
        f->arp_table = 1;
}

static void on_table(const struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type == RTM_NEWNEIGHTBL)
        net_walk_attrs((const unsigned char *)h + 16 + sizeof(struct neightbl_msghdr),
                       h->nlmsg_len - 16 - sizeof(struct neightbl_msghdr), table_attr, arg);
}

/* One attribute at buf + at: the offset after it. */
static size_t put_nla(unsigned char *buf, size_t at, uint16_t type, const void *data, uint16_t len)
{
    /* The length field counts the 4-byte header and the payload but not the padding. A 1-byte TTL
       gets length 5, yet the next attribute starts 8 bytes on. */
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(buf + at, &a, 4);
    /* Clears the payload rounded up to 4 bytes, so the padding sent after a short value is zero
       and not leftover stack data. The caller's buffer must have room for the rounded size. */
    memset(buf + at + 4, 0, (len + 3u) & ~3u);
    if (len)
        memcpy(buf + at + 4, data, len);
    return at + ((4u + len + 3u) & ~3u);
}

/* Numbers from separate attribute spaces, so the repeated 2 does not clash: ENCAP_IP is a value of
   RTA_ENCAP_TYPE, TUN_DST a type inside RTA_ENCAP, and TUN_OPTS_VXLAN a type inside TUN_OPTS.
   NESTED is a flag bit ORed into a type when sending; the reading callbacks compare types without
   it. */
enum {
    ENCAP_IP = 2,
    TUN_ID = 1,
    TUN_DST = 2,
    TUN_TTL = 4,
    TUN_OPTS = 8,
    TUN_OPTS_VXLAN = 2,
    NESTED = 0x8000,
};

/* The IP tunnel encapsulation: id 42, destination 192.0.2.1, TTL 7 and a
   VXLAN option with group policy 0x1234. Its length. */
static size_t tunnel_encap(unsigned char *buf)
{
    /* Exact sizes: vx holds a 4-byte header and a 4-byte value, opts a 4-byte header and the 8
       bytes of vx. Another option would need both enlarged. */
    unsigned char vx[8], opts[12];
    uint32_t gbp = 0x1234, dst = htonl(0xc0000201u);
    unsigned char id[8] = {0, 0, 0, 0, 0, 0, 0, 42}, ttl = 7;
    /* Built from the inside out, because each wrapper needs the finished length of its content: n
       is 8 after this line and 12 after the next. */
    size_t n = put_nla(vx, 0, 1, &gbp, 4);
    n = put_nla(opts, 0, TUN_OPTS_VXLAN | NESTED, vx, (uint16_t)n);
    /* The offset runs 12, 20, 28 and ends at 44: 4+8 for the id, 4+4 for the destination, 5 padded
       to 8 for the TTL, and 4+12 for the options. */
    size_t at = put_nla(buf, 0, TUN_ID, id, 8);
    at = put_nla(buf, at, TUN_DST, &dst, 4);
    at = put_nla(buf, at, TUN_TTL, &ttl, 1);
    return put_nla(buf, at, TUN_OPTS | NESTED, opts, (uint16_t)n);
}

/* found counts the matching routes and type holds the encapsulation type received; the rest are
   flags set only when the value equals what tunnel_encap() wrote. */
struct encap_seen {
    int found, type, id, dst, ttl, gbp;
};

static void vxlan_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == 1 && len == 4 && u32_at(data) == 0x1234)
        ((struct encap_seen *)arg)->gbp = 1;
}

static void opts_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == TUN_OPTS_VXLAN)
        net_walk_attrs(data, len, vxlan_attr, arg);
}

/* Reads back what tunnel_encap() builds, going down through opts_attr and vxlan_attr with the same
   encap_seen. The expected values are repeated in these callbacks, so a change there must be made
   here too. */
static void tunnel_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct encap_seen *e = arg;
    static const unsigned char id[8] = {0, 0, 0, 0, 0, 0, 0, 42};
    if (type == TUN_ID && len == 8 && !memcmp(data, id, 8))
        e->id = 1;
    else if (type == TUN_DST && len == 4 && u32_at(data) == htonl(0xc0000201u))
        e->dst = 1;
    else if (type == TUN_TTL && len == 1 && data[0] == 7)
        e->ttl = 1;
    else if (type == TUN_OPTS)
        net_walk_attrs(data, len, opts_attr, arg);
}

/* encap points into the message being handled and is not a copy, so it must be used before
   on_encap_route returns. */
struct encap_route {
    uint32_t dst;
    const unsigned char *encap;
    size_t encap_len;
    int type;
};

static void encap_route_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct encap_route *r = arg;
    if (type == RTA_DST && len == 4)
        r->dst = u32_at(data);
    else if (type == RTA_ENCAP_TYPE && len == 2) {
        uint16_t t;
        memcpy(&t, data, 2);
        r->type = t;
    }
    else if (type == RTA_ENCAP) {
        r->encap = data;
        r->encap_len = len;
    }
}

static void on_encap_route(const struct nlmsghdr *h, void *arg)
{
    struct encap_seen *e = arg;
    struct encap_route r = {0, NULL, 0, 0};
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < 28)
        return;
    /* First pass: collect the destination and the encapsulation without relying on their order.
       The tunnel attributes are walked only once the destination is known to be 10.99.0.0. */
    net_walk_attrs((const unsigned char *)h + 28, h->nlmsg_len - 28, encap_route_attr, &r);
    if (r.dst != htonl(0x0a630000u))
        return;
    /* Counted, not just flagged, so that a route listed twice fails the check for exactly one. */
    e->found++;
    e->type = r.type;
    if (r.encap)
        net_walk_attrs(r.encap, r.encap_len, tunnel_attr, e);
}

/* A request for 10.99.0.0/24 on lo, with the tunnel encapsulation when
   asked. */
static int encap_route_request(int fd, uint16_t type, uint16_t flags, int with_encap)
{
    struct rtmsg rtm = {AF_INET, 24, 0, 0, RT_TABLE_MAIN, 4, 253, RTN_UNICAST, 0};
    uint32_t dst = htonl(0x0a630000u), oif = 1;
    uint16_t encap_type = ENCAP_IP;
    unsigned char encap[64];
    net_put_hdr(type, NLM_F_REQUEST | flags, &rtm, sizeof rtm);
    net_put_attr(RTA_DST, &dst, 4);
    net_put_attr(RTA_OIF, &oif, 4);
    if (with_encap) {
        net_put_attr(RTA_ENCAP_TYPE, &encap_type, 2);
        /* tunnel_encap() fills the buffer while the arguments are evaluated, so its content is
           complete when net_put_attr() is entered. It uses 44 of the 64 bytes. */
        net_put_attr(RTA_ENCAP | NESTED, encap, (uint16_t)tunnel_encap(encap));
    }
    return net_request(fd);
}

int main(void)
{
    tap_plan(12);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group rtnetlink");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    int fd = net_nl_socket(NETLINK_ROUTE);
    struct found f;

    memset(&f, 0, sizeof f);
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    net_put_hdr(RTM_GETLINK, NLM_F_REQUEST, &ifi, sizeof ifi);
    int n = net_dump(fd, on_link, &f);
    tap_ok(n >= 1 && f.lo && f.lo_mtu && f.lo_qdisc, "the link dump has lo, index 1, MTU 65536, noqueue (%d links)", n);

    memset(&f, 0, sizeof f);
    struct ifaddrmsg ifa = {AF_INET, 0, 0, 0, 0};
    net_put_hdr(RTM_GETADDR, NLM_F_REQUEST, &ifa, sizeof ifa);
    n = net_dump(fd, on_addr, &f);
    tap_ok(n >= 1 && f.addr && f.addr_label, "the address dump has 127.0.0.1/8 on lo, labelled lo (%d)", n);

    memset(&f, 0, sizeof f);
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof rtm);
    rtm.rtm_family = AF_INET;
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    n = net_dump(fd, on_route, &f);
    tap_ok(n >= 2 && f.local_route, "the route dump has the local route of 127.0.0.1 in the local table (%d)", n);
    tap_ok(f.local_prefix, "and the local prefix 127.0.0.0/8 on lo");

    memset(&f, 0, sizeof f);
    /* Reuses the dump's header with a full-length prefix to ask about one address. The answer is a
       single message, so it is sent and received directly and not through net_dump(). */
    rtm.rtm_dst_len = 32;
    uint32_t dst = htonl(0x7f000005u);
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    net_put_attr(RTA_DST, &dst, 4);
    err = net_send(fd);
    /* A failed send skips recv, which could otherwise wait for an answer that never comes. f then
       stays zero and the check below fails. */
    ssize_t got = err ? -1 : recv(fd, net_rbuf, sizeof net_rbuf, 0);
    /* 28 bytes are the netlink header and the rtmsg, the least on_route() reads. */
    if (got >= 28 && ((struct nlmsghdr *)net_rbuf)->nlmsg_type == RTM_NEWROUTE)
        on_route((struct nlmsghdr *)net_rbuf, &f);
    tap_ok(f.type == RTN_LOCAL && f.oif == 1, "RTM_GETROUTE for 127.0.0.5: a local route through lo (%d, type %u)",
           (int)got, f.type);

    n = dump_neighbours(fd, &f);
    /* An empty dump is the expected result, so n may be 0 here; only a negative result is a
       failure. */
    tap_ok(n >= 0 && f.neigh == 0, "the neighbour dump ends, with no neighbour on lo (%d)", n);
    /* Every neighbour of a loopback device is the one entry of 0.0.0.0. */
    err = neighbour_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, htonl(0x7f000009u));
    n = dump_neighbours(fd, &f);
    tap_ok(err == 0 && f.neigh == 1 && f.neigh_dst == 0,
           "a permanent neighbour added on lo is listed as its one entry, 0.0.0.0 (%d, %d, %08x)", err, f.neigh,
           ntohl(f.neigh_dst));
    err = neighbour_request(fd, RTM_DELNEIGH, 0, 0);
    n = dump_neighbours(fd, &f);
    tap_ok(err == 0 && n >= 0 && f.neigh == 0, "deleted as 0.0.0.0, lo has none again (%d, %d)", err, f.neigh);


    memset(&f, 0, sizeof f);
    struct neightbl_msghdr ndt;
    memset(&ndt, 0, sizeof ndt);
    ndt.ndtm_family = AF_INET;
    net_put_hdr(RTM_GETNEIGHTBL, NLM_F_REQUEST, &ndt, sizeof ndt);
    n = net_dump(fd, on_table, &f);
    tap_ok(n >= 1 && f.arp_table, "the neighbour-table dump has arp_cache (%d)", n);

    err = encap_route_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 1);
    struct encap_seen e;
    memset(&e, 0, sizeof e);
    /* rtm still has the 32-bit prefix length of the single-address query, so it is cleared before
       serving as a dump request again. */
    memset(&rtm, 0, sizeof rtm);
    rtm.rtm_family = AF_INET;
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    n = net_dump(fd, on_encap_route, &e);
    tap_ok(err == 0 && n > 0 && e.found == 1 && e.type == ENCAP_IP && e.id && e.dst && e.ttl && e.gbp,
           "a route on lo with an IP tunnel encapsulation is dumped with its id, destination, TTL and VXLAN option "
           "(%d, type %d)", err, e.type);
    err = encap_route_request(fd, RTM_DELROUTE, 0, 0);
    memset(&e, 0, sizeof e);
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    n = net_dump(fd, on_encap_route, &e);
    /* n > 0 shows that the dump did deliver routes, so found == 0 means the route is gone and not
       that nothing was read. */
    tap_ok(err == 0 && n > 0 && e.found == 0, "and deleted (%d)", err);
    close(fd);
    return tap_done();
}
