/* The IPv6 route group: routes of every kind through routing netlink on lo
 * and dummy0 (a gateway on the link, the reject types, another table, a
 * weighted multipath route, a nexthop object and a route by its id, an
 * IPv4 route via an IPv6 gateway and one by the object's id), the legacy
 * route ioctls (not for uid 65534), /proc/net/ipv6_route and the flush
 * file. */
#include "netcheck.h"

#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>

enum {
    NHA_ID = 1,
    NHA_OIF = 5,
    NHA_GATEWAY = 6,
    RTM_NEWNEXTHOP_ = 104,
    RTN_POLICY_FAILED = 12,
    IFA_F_NODAD_ = 0x02,
};

/* The nexthop message header (8 bytes). */
struct nh_hdr {
    unsigned char family, scope, protocol, resvd;
    uint32_t flags;
};

/* One member of a multipath attribute (8 bytes, then its attributes). */
struct nh_entry {
    uint16_t len;
    unsigned char flags, hops;
    int32_t ifindex;
};

/* The legacy IPv6 route record of SIOCADDRT and SIOCDELRT (72 bytes). */
struct in6_route {
    struct in6_addr dst, src, gateway;
    uint32_t type;
    uint16_t dst_len, src_len;
    uint32_t metric, info, flags;
    int32_t ifindex;
};
_Static_assert(sizeof(struct in6_route) == 72, "in6_rtmsg");

static struct in6_addr addr6(const char* text)
{
    struct in6_addr a;
    inet_pton(AF_INET6, text, &a);
    return a;
}

/* One IPv6 route request: prefix/len of type in table, through oif and
   gateway where given. */
static int route6(int fd, uint16_t msg, const char* prefix, int len, int type, uint32_t table, uint32_t oif,
                  const char* gw)
{
    struct rtmsg rtm = {AF_INET6, (unsigned char)len, 0, 0, 0, RTPROT_STATIC, 0, (unsigned char)type, 0};
    net_put_hdr(msg, NLM_F_REQUEST | (msg == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0), &rtm, sizeof rtm);
    struct in6_addr dst = addr6(prefix);
    net_put_attr(RTA_DST, &dst, 16);
    net_put_attr(RTA_TABLE, &table, 4);
    if (oif)
        net_put_attr(RTA_OIF, &oif, 4);
    if (gw) {
        struct in6_addr g = addr6(gw);
        net_put_attr(RTA_GATEWAY, &g, 16);
    }
    return net_request(fd);
}

/* What a dump saw of one route, found by its prefix. */
struct found {
    int present;
    struct rtmsg rtm;
    uint32_t table, oif, nhid;
    struct in6_addr gw;
    int paths;
    unsigned char hops[4];
    int via_family;
};

struct lookup {
    int family;
    unsigned char want[16];
    int want_len;
    struct found f;
};

static void route_attr(uint16_t type, const unsigned char* data, size_t len, void* arg)
{
    struct lookup* l = arg;
    if (type == RTA_TABLE && len == 4)
        memcpy(&l->f.table, data, 4);
    else if (type == RTA_OIF && len == 4)
        memcpy(&l->f.oif, data, 4);
    else if (type == RTA_NH_ID && len == 4)
        memcpy(&l->f.nhid, data, 4);
    else if (type == RTA_GATEWAY && len == 16)
        memcpy(&l->f.gw, data, 16);
    else if (type == RTA_VIA && len >= 2) {
        uint16_t family;
        memcpy(&family, data, 2);
        l->f.via_family = family;
    } else if (type == RTA_MULTIPATH) {
        size_t at = 0;
        while (at + sizeof(struct nh_entry) <= len) {
            struct nh_entry e;
            memcpy(&e, data + at, sizeof e);
            if (e.len < sizeof e || at + e.len > len)
                break;
            if (l->f.paths < 4)
                l->f.hops[l->f.paths] = e.hops;
            l->f.paths++;
            at += (e.len + 3u) & ~3u;
        }
    }
}

static void on_route(const struct nlmsghdr* h, void* arg)
{
    struct lookup* l = arg;
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < 28)
        return;
    struct rtmsg rtm;
    memcpy(&rtm, (const unsigned char*)h + 16, sizeof rtm);
    if (rtm.rtm_family != l->family || rtm.rtm_dst_len != l->want_len)
        return;
    struct lookup one = *l;
    memset(&one.f, 0, sizeof one.f);
    one.f.rtm = rtm;
    /* The destination first: only the wanted route's attributes count. */
    size_t at = 28, alen = l->family == AF_INET6 ? 16 : 4;
    int match = 0;
    while (at + 4 <= h->nlmsg_len) {
        struct nl_attr_hdr a;
        memcpy(&a, (const unsigned char*)h + at, 4);
        if (a.nla_len < 4 || at + a.nla_len > h->nlmsg_len)
            break;
        if (a.nla_type == RTA_DST && a.nla_len - 4u == alen)
            match = memcmp((const unsigned char*)h + at + 4, l->want, alen) == 0;
        at += (a.nla_len + 3u) & ~3u;
    }
    if (!match)
        return;
    net_walk_attrs((const unsigned char*)h + 28, h->nlmsg_len - 28, route_attr, &one);
    one.f.present = 1;
    l->f = one.f;
}

/* The route of family to prefix/len in a dump of every table. */
static struct found find_route(int fd, int family, const char* prefix, int len)
{
    struct lookup l;
    memset(&l, 0, sizeof l);
    l.family = family;
    l.want_len = len;
    inet_pton(family, prefix, l.want);
    struct rtmsg rtm = {(unsigned char)family, 0, 0, 0, 0, 0, 0, 0, 0};
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    net_dump(fd, on_route, &l);
    return l.f;
}

/* RTM_GETROUTE for the address: 0 when a route answers, or the error. */
static int get_route6(int fd, const char* addr)
{
    struct rtmsg rtm = {AF_INET6, 128, 0, 0, 0, 0, 0, 0, 0};
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    struct in6_addr d = addr6(addr);
    net_put_attr(RTA_DST, &d, 16);
    struct nlmsghdr* h;
    return net_get(fd, RTM_NEWROUTE, 28, &h);
}

/* RTM_GETROUTE for the IPv4 address: 0 and what the answer named in *f,
   or the error. */
static int get_route4(int fd, const char* addr, struct found* f)
{
    struct rtmsg rtm = {AF_INET, 32, 0, 0, 0, 0, 0, 0, 0};
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    uint32_t d = 0;
    inet_pton(AF_INET, addr, &d);
    net_put_attr(RTA_DST, &d, 4);
    struct nlmsghdr* h;
    int err = net_get(fd, RTM_NEWROUTE, 28, &h);
    struct lookup l;
    memset(&l, 0, sizeof l);
    if (!err)
        net_walk_attrs((const unsigned char*)h + 28, h->nlmsg_len - 28, route_attr, &l);
    *f = l.f;
    return err;
}

/* The errno of a UDP send to the address, 0 when it went. */
static int udp6_send_errno(const char* addr)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    to.sin6_addr = addr6(addr);
    int err = sendto(fd, "x", 1, 0, (struct sockaddr*)&to, sizeof to) == 1 ? 0 : errno;
    close(fd);
    return err;
}

/* The errno of one IPv6 route ioctl run by a child as uid and gid 65534,
   0 when it succeeds. */
static int as_nobody(unsigned long request, struct in6_route rt)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        _exit(ioctl(fd, request, &rt) < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void)
{
    tap_plan(13);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group route6");

    int err = net_load_dummy();
    /* This group needs IPv6 on dummy0, which the loader turns off. */
    int on = err ? err : net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "0");
    int up = on ? on : net_if_set_flags("dummy0", IFF_UP);
    int lo = net_lo_ready();
    uint32_t dummy = if_nametoindex("dummy0");
    int fd = net_nl_socket(NETLINK_ROUTE);
    struct ifaddrmsg ifa = {AF_INET6, 64, 0, 0, dummy};
    struct in6_addr mine = addr6("2001:db8:1::1");
    uint32_t nodad = IFA_F_NODAD_;
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &mine, 16);
    net_put_attr(IFA_FLAGS, &nodad, 4);
    int addr = net_request(fd);
    tap_ok(err == 0 && up == 0 && lo == 0 && dummy > 1 && addr == 0,
           "dummy0 up with 2001:db8:1::1/64, lo up (%d, %d, %d, %d)", err, up, lo, addr);

    /* A unicast route through a gateway on the link. */
    int r = route6(fd, RTM_NEWROUTE, "2001:db8:100::", 48, RTN_UNICAST, 254, dummy, "fe80::1");
    struct found f = find_route(fd, AF_INET6, "2001:db8:100::", 48);
    struct in6_addr gw1 = addr6("fe80::1");
    tap_ok(r == 0 && f.present && f.oif == dummy && !memcmp(&f.gw, &gw1, 16) && f.table == 254,
           "2001:db8:100::/48 via fe80::1 on dummy0 in the main table (%d)", r);

    /* The reject types, on the loopback device. */
    static const struct {
        const char* prefix;
        int type;
    } rejects[] = {{"2001:db8:200::", RTN_BLACKHOLE},
                   {"2001:db8:201::", RTN_UNREACHABLE},
                   {"2001:db8:202::", RTN_PROHIBIT},
                   {"2001:db8:203::", RTN_POLICY_FAILED}};
    int bad = 0;
    for (int i = 0; i < 4; i++) {
        r = route6(fd, RTM_NEWROUTE, rejects[i].prefix, 48, rejects[i].type, 254, 0, NULL);
        f = find_route(fd, AF_INET6, rejects[i].prefix, 48);
        if (r || !f.present || f.rtm.rtm_type != rejects[i].type) {
            tap_diag("%s: %d, type %d", rejects[i].prefix, r, f.present ? f.rtm.rtm_type : -1);
            bad++;
        }
    }
    tap_ok(bad == 0, "blackhole, unreachable, prohibit and type-12 routes are made and dumped with their types");
    /* A query of an address behind each fails with the error a UDP send
       into it gets. */
    static const char* const behind[] = {"2001:db8:200::9", "2001:db8:201::9", "2001:db8:202::9", "2001:db8:203::9"};
    bad = 0;
    for (int i = 0; i < 4; i++) {
        int q = get_route6(fd, behind[i]);
        int u = udp6_send_errno(behind[i]);
        if (q >= 0 || q != -u) {
            tap_diag("%s: query %d, send %d", behind[i], q, u);
            bad++;
        }
    }
    tap_ok(bad == 0, "each reject route fails a query with the error a UDP send into it gets");

    /* Another table. */
    r = route6(fd, RTM_NEWROUTE, "2001:db8:300::", 48, RTN_UNICAST, 1000, dummy, NULL);
    f = find_route(fd, AF_INET6, "2001:db8:300::", 48);
    tap_ok(r == 0 && f.present && f.table == 1000 && f.rtm.rtm_table == 252,
           "a route in table 1000 shows the table in its attribute, 252 in the header (%d, %u)", r, f.table);

    /* A weighted multipath route: weights 1 and 3 (hops 0 and 2). */
    struct rtmsg rtm = {AF_INET6, 48, 0, 0, 254, RTPROT_STATIC, 0, RTN_UNICAST, 0};
    net_put_hdr(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof rtm);
    struct in6_addr dst = addr6("2001:db8:400::");
    net_put_attr(RTA_DST, &dst, 16);
    unsigned char mp[2 * (8 + 20)];
    for (int i = 0; i < 2; i++) {
        struct nh_entry e = {8 + 20, 0, (unsigned char)(i ? 2 : 0), (int32_t)dummy};
        struct nl_attr_hdr ga = {20, RTA_GATEWAY};
        struct in6_addr g = addr6(i ? "fe80::3" : "fe80::2");
        memcpy(mp + i * 28, &e, 8);
        memcpy(mp + i * 28 + 8, &ga, 4);
        memcpy(mp + i * 28 + 12, &g, 16);
    }
    net_put_attr(RTA_MULTIPATH, mp, sizeof mp);
    r = net_request(fd);
    f = find_route(fd, AF_INET6, "2001:db8:400::", 48);
    tap_ok(r == 0 && f.present && f.paths == 2 && f.hops[0] + f.hops[1] == 2,
           "a multipath route of weights 1 and 3 is dumped with its two paths (%d, %d paths)", r, f.paths);

    /* A nexthop object of family 10 and a route by its id. */
    struct nh_hdr nh = {AF_INET6, 0, RTPROT_STATIC, 0, 0};
    net_put_hdr(RTM_NEWNEXTHOP_, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &nh, sizeof nh);
    uint32_t id = 60;
    struct in6_addr g4 = addr6("fe80::4");
    net_put_attr(NHA_ID, &id, 4);
    net_put_attr(NHA_OIF, &dummy, 4);
    net_put_attr(NHA_GATEWAY, &g4, 16);
    int n = net_request(fd);
    struct rtmsg byid = {AF_INET6, 48, 0, 0, 254, RTPROT_STATIC, 0, RTN_UNICAST, 0};
    net_put_hdr(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &byid, sizeof byid);
    dst = addr6("2001:db8:500::");
    net_put_attr(RTA_DST, &dst, 16);
    net_put_attr(RTA_NH_ID, &id, 4);
    r = net_request(fd);
    f = find_route(fd, AF_INET6, "2001:db8:500::", 48);
    tap_ok(n == 0 && r == 0 && f.present && f.nhid == 60, "nexthop 60 of family 10 and a route by its id (%d, %d)", n,
           r);

    /* An IPv4 route via an IPv6 gateway. */
    struct rtmsg v4 = {AF_INET, 16, 0, 0, 254, RTPROT_STATIC, 0, RTN_UNICAST, 0};
    net_put_hdr(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &v4, sizeof v4);
    uint32_t dst4 = htonl(0x0a630000);
    net_put_attr(RTA_DST, &dst4, 4);
    net_put_attr(RTA_OIF, &dummy, 4);
    unsigned char via[18];
    uint16_t fam = AF_INET6;
    struct in6_addr g5 = addr6("fe80::5");
    memcpy(via, &fam, 2);
    memcpy(via + 2, &g5, 16);
    net_put_attr(RTA_VIA, via, sizeof via);
    r = net_request(fd);
    f = find_route(fd, AF_INET, "10.99.0.0", 16);
    tap_ok(r == 0 && f.present && f.via_family == AF_INET6, "10.99.0.0/16 via fe80::5 on dummy0 (%d, via family %d)", r,
           f.via_family);

    /* An IPv4 route by the id of nexthop 60: a route query answers through
       its IPv6 gateway on dummy0. */
    v4.rtm_dst_len = 16;
    net_put_hdr(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &v4, sizeof v4);
    dst4 = htonl(0x0a620000);
    net_put_attr(RTA_DST, &dst4, 4);
    net_put_attr(RTA_NH_ID, &id, 4);
    r = net_request(fd);
    f = find_route(fd, AF_INET, "10.98.0.0", 16);
    struct found q;
    int q_err = get_route4(fd, "10.98.0.1", &q);
    tap_ok(r == 0 && f.present && f.nhid == 60 && q_err == 0 && q.via_family == AF_INET6 && q.oif == dummy,
           "10.98.0.0/16 by nexthop 60 is dumped with its id and answers via fe80::4 on dummy0 (%d, %d, via family %d)",
           r, q_err, q.via_family);

    /* The legacy ioctls, and their refusal without CAP_NET_ADMIN. */
    struct in6_route rt;
    memset(&rt, 0, sizeof rt);
    rt.dst = addr6("2001:db8:600::");
    rt.dst_len = 48;
    rt.gateway = addr6("fe80::6");
    rt.flags = RTF_UP | RTF_GATEWAY;
    rt.metric = 1;
    rt.ifindex = (int32_t)dummy;
    int nobody = as_nobody(SIOCADDRT, rt);
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    int added = ioctl(s6, SIOCADDRT, &rt) < 0 ? errno : 0;
    f = find_route(fd, AF_INET6, "2001:db8:600::", 48);
    int listed = f.present;
    tap_ok(nobody == EPERM && added == 0 && listed, "SIOCADDRT adds 2001:db8:600::/48; not for uid 65534 (%d, %d)",
           nobody, added);

    /* /proc/net/ipv6_route lists the routes in its fixed format. */
    const char* text = net_slurp("/proc/net/ipv6_route");
    tap_ok(strstr(text,
                  "20010db8010000000000000000000000 30 00000000000000000000000000000000 00 "
                  "fe800000000000000000000000000001") != NULL &&
               strstr(text, "20010db8060000000000000000000000 30") != NULL && strstr(text, "dummy0") != NULL,
           "/proc/net/ipv6_route lists the gateway route and the ioctl's route");

    int deleted = ioctl(s6, SIOCDELRT, &rt) < 0 ? errno : 0;
    f = find_route(fd, AF_INET6, "2001:db8:600::", 48);
    tap_ok(deleted == 0 && !f.present, "SIOCDELRT deletes it again (%d)", deleted);

    /* The flush file takes a write and answers nothing on reading. */
    int flush = net_write_file("/proc/sys/net/ipv6/route/flush", "1");
    tap_ok(flush == 0, "net.ipv6.route.flush accepts a write (%d)", flush);
    close(s6);
    close(fd);
    return tap_done();
}
