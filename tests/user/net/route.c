/*
 * Network group "route", run as /init: dummy.ko is loaded for dummy0, up
 * with 10.9.0.1/8 (the classful length of an address set by ioctl), and
 * lo is up with 127.0.0.1/8. Over routing netlink a unicast route
 * through dummy0, blackhole, unreachable and prohibit routes and a route
 * in table 100 are added and dumped; RTM_GETROUTE describes
 * the unicast and the local routes and gives each reject route's error, as
 * UDP sends into them do. A route added with SIOCADDRT shows in
 * /proc/net/route and goes with SIOCDELRT (an unprivileged caller may do
 * neither); a NETLINK_FIB_LOOKUP socket answers single-table lookups; the
 * route flush file takes a write and refuses a read. Nexthop objects: a
 * blackhole object, two single objects on dummy0 and a group of them; a
 * route by the group's id resolves through dummy0, one by the blackhole's
 * id fails as a blackhole; deleting a member shrinks the group, deleting
 * the last one removes it. Then 20000 routes of a fixed pseudo-random mix
 * inside 10.128.0.0/9 are added, dumped once each from the main table,
 * looked up (their FIB matches against the program's own linear model of
 * longest covering prefixes) and deleted again. Reported in TAP.
 */
#include "netcheck.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

enum {
    RTM_F_CLONED = 0x200,
    RTM_F_FIB_MATCH = 0x2000,
    NHA_ID = 1,
    NHA_GROUP = 2,
    NHA_BLACKHOLE = 4,
    NHA_OIF = 5,
    NHA_GATEWAY = 6,
    ROUTE_PROTO_STATIC = 4,
    ROUTE_SCOPE_LINK = 253,
};

/* The single-table lookup record of NETLINK_FIB_LOOKUP (20 bytes). */
struct fib_lookup_record {
    uint32_t addr, mark;
    unsigned char tos, scope, table_in, table_out;
    unsigned char prefixlen, nh_sel, type, scope_out;
    int32_t err;
};
_Static_assert(sizeof(struct fib_lookup_record) == 20, "lookup record");

/* The nexthop message header and one group member (8 bytes each). */
struct nh_hdr {
    unsigned char family, scope, protocol, resvd;
    uint32_t flags;
};
struct nh_member {
    uint32_t id;
    unsigned char weight, resvd1;
    uint16_t resvd2;
};

/* The local flag of a route entry, in the upper half of a route message's
   flags. */
#define RTCF_LOCAL 0x80000000u

static int load_dummy(void)
{
    int fd = open("/lib/modules/dummy.ko", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    long ret = syscall(SYS_finit_module, fd, "numdummies=1", 0);
    int err = ret < 0 ? -errno : 0;
    close(fd);
    return err;
}

static uint32_t u32_at(const unsigned char *data)
{
    uint32_t v;
    memcpy(&v, data, 4);
    return v;
}

/* One route request: prefix (host order)/len of type, in table (through
   the table attribute), through device oif when non-zero. */
static int route_request(int fd, uint16_t msg, uint16_t flags, uint32_t prefix, int len, int type, uint32_t table,
                         uint32_t oif)
{
    struct rtmsg rtm = {AF_INET, (unsigned char)len, 0, 0, 0, ROUTE_PROTO_STATIC, 0, (unsigned char)type, 0};
    if (type == RTN_UNICAST && oif)
        rtm.rtm_scope = ROUTE_SCOPE_LINK;
    net_put_hdr(msg, NLM_F_REQUEST | flags, &rtm, sizeof rtm);
    uint32_t dst = htonl(prefix);
    net_put_attr(RTA_DST, &dst, 4);
    net_put_attr(RTA_TABLE, &table, 4);
    if (oif)
        net_put_attr(RTA_OIF, &oif, 4);
    return net_request(fd);
}

struct route {
    struct rtmsg rtm;
    uint32_t dst, oif, table, nhid;
};

static void route_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct route *r = arg;
    if (len != 4)
        return;
    if (type == RTA_DST)
        r->dst = u32_at(data);
    else if (type == RTA_OIF)
        r->oif = u32_at(data);
    else if (type == RTA_TABLE)
        r->table = u32_at(data);
    else if (type == RTA_NH_ID)
        r->nhid = u32_at(data);
}

static struct route parse_route(const struct nlmsghdr *h)
{
    struct route r;
    memset(&r, 0, sizeof r);
    memcpy(&r.rtm, (const unsigned char *)h + 16, sizeof r.rtm);
    net_walk_attrs((const unsigned char *)h + 28, h->nlmsg_len - 28, route_attr, &r);
    return r;
}

/* What a dump saw of the routes this group adds. */
struct seen {
    int count;
    int unicast, blackhole, unreachable, prohibit, table100;
    uint32_t dummy;
};

static void on_route(const struct nlmsghdr *h, void *arg)
{
    struct seen *s = arg;
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < 28)
        return;
    struct route r = parse_route(h);
    if (r.rtm.rtm_family != AF_INET || r.rtm.rtm_dst_len != 16)
        return;
    s->count++;
    uint32_t dst = ntohl(r.dst);
    if (dst == 0x0a140000 && r.rtm.rtm_type == RTN_UNICAST && r.oif == s->dummy && r.table == 254 &&
        r.rtm.rtm_table == 254 && r.rtm.rtm_protocol == ROUTE_PROTO_STATIC)
        s->unicast = 1;
    if (dst == 0x0a1e0000 && r.rtm.rtm_type == RTN_BLACKHOLE && r.oif == 0)
        s->blackhole = 1;
    if (dst == 0x0a1f0000 && r.rtm.rtm_type == RTN_UNREACHABLE)
        s->unreachable = 1;
    if (dst == 0x0a200000 && r.rtm.rtm_type == RTN_PROHIBIT)
        s->prohibit = 1;
    if (dst == 0x0a280000 && r.rtm.rtm_type == RTN_UNICAST && r.table == 100 && r.rtm.rtm_table == 100 &&
        r.oif == s->dummy)
        s->table100 = 1;
}

/* RTM_GETROUTE for dst (host order) with flags: 0 and the route in r, or
   the acknowledged error. */
static int get_route(int fd, uint32_t dst, uint32_t flags, struct route *r)
{
    struct rtmsg rtm = {AF_INET, 32, 0, 0, 0, 0, 0, 0, flags};
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    uint32_t d = htonl(dst);
    net_put_attr(RTA_DST, &d, 4);
    struct nlmsghdr *h;
    int err = net_get(fd, RTM_NEWROUTE, 28, &h);
    if (err)
        return err;
    *r = parse_route(h);
    return 0;
}

/* One nexthop request for object id: a blackhole, a single on oif through
   gw (host order), or a group of the n members. */
static int nh_request(int fd, uint16_t msg, uint16_t flags, uint32_t id, int blackhole, uint32_t oif, uint32_t gw,
                      const uint32_t *members, int n)
{
    struct nh_hdr h = {(unsigned char)(n || msg != RTM_NEWNEXTHOP ? 0 : AF_INET), 0,
                       (unsigned char)(msg == RTM_NEWNEXTHOP ? ROUTE_PROTO_STATIC : 0), 0, 0};
    net_put_hdr(msg, NLM_F_REQUEST | flags, &h, sizeof h);
    net_put_attr(NHA_ID, &id, 4);
    if (blackhole)
        net_put_attr(NHA_BLACKHOLE, NULL, 0);
    if (oif)
        net_put_attr(NHA_OIF, &oif, 4);
    uint32_t g = htonl(gw);
    if (gw)
        net_put_attr(NHA_GATEWAY, &g, 4);
    struct nh_member m[4];
    memset(m, 0, sizeof m);
    for (int i = 0; i < n && i < 4; i++)
        m[i].id = members[i];
    if (n)
        net_put_attr(NHA_GROUP, m, (uint16_t)(n * sizeof m[0]));
    return net_request(fd);
}

/* A main-table route to prefix (host order)/len by nexthop object id. */
static int route_by_nhid(int fd, uint32_t prefix, int len, uint32_t nhid)
{
    struct rtmsg rtm = {AF_INET, (unsigned char)len, 0, 0, 254, ROUTE_PROTO_STATIC, 0, RTN_UNICAST, 0};
    net_put_hdr(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof rtm);
    uint32_t dst = htonl(prefix);
    net_put_attr(RTA_DST, &dst, 4);
    net_put_attr(RTA_NH_ID, &nhid, 4);
    return net_request(fd);
}

/* The member ids of group id read back by RTM_GETNEXTHOP into ids (up to
   4): their count, or the acknowledged error. */
static int group_members(int fd, uint32_t id, uint32_t *ids)
{
    struct nh_hdr h = {0, 0, 0, 0, 0};
    net_put_hdr(RTM_GETNEXTHOP, NLM_F_REQUEST, &h, sizeof h);
    net_put_attr(NHA_ID, &id, 4);
    struct nlmsghdr *m;
    int err = net_get(fd, RTM_NEWNEXTHOP, 24, &m);
    if (err)
        return err;
    int count = 0;
    size_t at = 24;
    while (at + 4 <= m->nlmsg_len) {
        uint16_t alen, type;
        memcpy(&alen, net_rbuf + at, 2);
        memcpy(&type, net_rbuf + at + 2, 2);
        if (alen < 4 || at + alen > m->nlmsg_len)
            break;
        for (size_t k = 4; type == NHA_GROUP && k + 8 <= alen && count < 4; k += 8)
            ids[count++] = u32_at(net_rbuf + at + k);
        at += (alen + 3u) & ~3u;
    }
    return count;
}

/* The errno of a UDP send to dst (host order), 0 when it went. */
static int udp_send_errno(uint32_t dst)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {AF_INET, htons(9), {htonl(dst)}, {0}};
    int err = sendto(fd, "x", 1, 0, (struct sockaddr *)&to, sizeof to) == 1 ? 0 : errno;
    close(fd);
    return err;
}

static struct rtentry legacy_route(uint32_t dst, uint32_t mask, const char *dev)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    rt.rt_dst.family = AF_INET;
    rt.rt_dst.addr = htonl(dst);
    rt.rt_genmask.family = AF_INET;
    rt.rt_genmask.addr = htonl(mask);
    rt.rt_flags = RTF_UP;
    rt.rt_dev = (unsigned int)(uintptr_t)dev;
    return rt;
}

/* The errno of one route ioctl run by a child as uid and gid 65534, 0 when
   it succeeds. */
static int as_nobody(unsigned long request, struct rtentry rt)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        _exit(ioctl(fd, request, &rt) < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* One NETLINK_FIB_LOOKUP query of addr (host order) in table: 0 with the
   answer in rec, or -errno. */
static int fib_lookup(int fd, uint32_t addr, unsigned char table, struct fib_lookup_record *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->addr = htonl(addr);
    rec->table_in = table;
    rec->scope = 0; /* universe: a route of any scope answers */
    rec->table_out = rec->prefixlen = rec->nh_sel = rec->type = rec->scope_out = 0xee;
    net_put_hdr(0, NLM_F_REQUEST, rec, sizeof *rec);
    int err = net_send(fd);
    if (err)
        return err;
    ssize_t n = recv(fd, net_rbuf, sizeof net_rbuf, 0);
    if (n < 16 + (ssize_t)sizeof *rec)
        return n < 0 ? -errno : -EPROTO;
    memcpy(rec, net_rbuf + 16, sizeof *rec);
    return 0;
}

/* The bulk row set: BULK_ROUTES unicast routes on dummy0 inside
   10.128.0.0/9, clear of the group's other routes (only the prefix route
   of dummy0's address, 10.0.0.0/8, covers them), drawn by a fixed
   pseudo-random sequence with a /24-heavy mix of lengths. The
   program keeps them in a plain array, its linear model, and in a hash
   set that finds each one's index by prefix and length. */
enum { BULK_ROUTES = 20000, BULK_LOOKUPS = 3000, BULK_SLOTS = 65536 };
#define BULK_BASE 0x0a800000u
#define BULK_MASK 0xff800000u

static uint32_t bulk_prefix[BULK_ROUTES];
static unsigned char bulk_len[BULK_ROUTES];
static int bulk_seen[BULK_ROUTES];
static uint32_t bulk_slot[BULK_SLOTS]; /* index + 1, 0 when empty */
static uint32_t bulk_rng = 0x2545f491u;

static uint32_t bulk_random(void)
{
    bulk_rng ^= bulk_rng << 13;
    bulk_rng ^= bulk_rng >> 17;
    bulk_rng ^= bulk_rng << 5;
    return bulk_rng;
}

static uint32_t prefix_mask(int len) { return len ? 0xffffffffu << (32 - len) : 0; }

/* A prefix length of the mix: 55 % /24, 11 % each /22 and /23, 5 % each
   /20 and /21, 3 % /19, 4 % /16-/18, 1 % /10-/15 and 5 % /25-/32. */
static int bulk_draw_len(void)
{
    uint32_t p = bulk_random() % 100;
    if (p < 55)
        return 24;
    if (p < 66)
        return 23;
    if (p < 77)
        return 22;
    if (p < 82)
        return 21;
    if (p < 87)
        return 20;
    if (p < 90)
        return 19;
    if (p < 94)
        return 16 + (int)(bulk_random() % 3);
    if (p < 95)
        return 10 + (int)(bulk_random() % 6);
    return 25 + (int)(bulk_random() % 8);
}

static uint32_t *bulk_find_slot(uint32_t prefix, int len)
{
    uint32_t h = ((prefix * 2654435761u) ^ ((uint32_t)len * 0x9e3779b9u)) & (BULK_SLOTS - 1);
    for (;; h = (h + 1) & (BULK_SLOTS - 1)) {
        uint32_t i = bulk_slot[h];
        if (!i || (bulk_prefix[i - 1] == prefix && bulk_len[i - 1] == len))
            return &bulk_slot[h];
    }
}

/* The index of prefix/len among the bulk routes, or -1. */
static int bulk_index(uint32_t prefix, int len)
{
    uint32_t i = *bulk_find_slot(prefix, len);
    return (int)i - 1;
}

/* Fills the model with BULK_ROUTES distinct prefixes. Those shorter than
   /19 stay in the lower half, 10.128.0.0/10, so that the upper half has
   addresses no bulk route covers. */
static void bulk_make(void)
{
    int n = 0;
    while (n < BULK_ROUTES) {
        int len = bulk_draw_len();
        uint32_t bits = bulk_random() & ~BULK_MASK;
        if (len < 19)
            bits &= 0x003fffffu;
        uint32_t prefix = (BULK_BASE | bits) & prefix_mask(len);
        uint32_t *slot = bulk_find_slot(prefix, len);
        if (*slot)
            continue;
        bulk_prefix[n] = prefix;
        bulk_len[n] = (unsigned char)len;
        *slot = (uint32_t)++n;
    }
}

/* The longest model prefix covering addr: its index, or -1. */
static int bulk_longest(uint32_t addr)
{
    int best = -1;
    for (int i = 0; i < BULK_ROUTES; i++)
        if ((addr & prefix_mask(bulk_len[i])) == bulk_prefix[i] && (best < 0 || bulk_len[i] > bulk_len[best]))
            best = i;
    return best;
}

/* What a dump of the main table showed of the bulk range. */
struct bulk_dump {
    int listed, strays, other_table;
};

static void on_bulk_route(const struct nlmsghdr *h, void *arg)
{
    struct bulk_dump *d = arg;
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < 28)
        return;
    struct route r = parse_route(h);
    uint32_t dst = ntohl(r.dst);
    if (r.rtm.rtm_family != AF_INET || r.rtm.rtm_dst_len < 9 || (dst & BULK_MASK) != BULK_BASE)
        return;
    if (r.table != 254 || r.rtm.rtm_table != 254)
        d->other_table++;
    int i = bulk_index(dst, r.rtm.rtm_dst_len);
    if (i < 0) {
        d->strays++;
        return;
    }
    d->listed++;
    bulk_seen[i]++;
}

/* A strict dump of the main table into d: the dump's result. */
static int bulk_dump_main(int fd, struct bulk_dump *d)
{
    memset(d, 0, sizeof *d);
    memset(bulk_seen, 0, sizeof bulk_seen);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof rtm);
    rtm.rtm_family = AF_INET;
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    uint32_t main_table = 254;
    net_put_attr(RTA_TABLE, &main_table, 4);
    int n = net_dump(fd, on_bulk_route, d);
    int zero = 0;
    setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &zero, sizeof zero);
    return n;
}

static long bulk_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* The bulk rows: insert, dump, look up against the model, delete. */
static void bulk_rows(int fd, uint32_t dummy)
{
    bulk_make();
    long t0 = bulk_ms();
    int failed = 0, first_err = 0, first_at = -1;
    for (int i = 0; i < BULK_ROUTES; i++) {
        int err = route_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, bulk_prefix[i], bulk_len[i],
                                RTN_UNICAST, 254, dummy);
        if (err && !failed++) {
            first_err = err;
            first_at = i;
        }
    }
    long t1 = bulk_ms();
    tap_diag("%d inserts in %ld ms", BULK_ROUTES, t1 - t0);
    tap_ok(failed == 0, "RTM_NEWROUTE adds %d routes inside 10.128.0.0/9 (%d failed, first %d at %d)", BULK_ROUTES,
           failed, first_err, first_at);

    struct bulk_dump d;
    int n = bulk_dump_main(fd, &d);
    int missing = 0, twice = 0;
    for (int i = 0; i < BULK_ROUTES; i++) {
        missing += bulk_seen[i] == 0;
        twice += bulk_seen[i] > 1;
    }
    tap_diag("dump of %d messages in %ld ms", n, bulk_ms() - t1);
    tap_ok(n > 0 && d.listed == BULK_ROUTES && missing == 0 && twice == 0 && d.strays == 0 && d.other_table == 0,
           "the main table's dump lists each of them once with its length (%d, %d listed, %d missing, %d twice, "
           "%d strays, %d elsewhere)",
           n, d.listed, missing, twice, d.strays, d.other_table);

    /* Half the addresses fall inside a chosen route, half anywhere in the
       range; the FIB match of each is the model's longest covering
       prefix, or, where none covers it, the prefix route of dummy0's
       classful address, 10.0.0.0/8. */
    long t2 = bulk_ms();
    int wrong = 0, uncovered = 0;
    for (int k = 0; k < BULK_LOOKUPS; k++) {
        uint32_t addr;
        if (k & 1) {
            int i = (int)(bulk_random() % BULK_ROUTES);
            addr = bulk_prefix[i] | (bulk_random() & ~prefix_mask(bulk_len[i]));
        } else {
            addr = BULK_BASE | (bulk_random() & ~BULK_MASK);
        }
        int want = bulk_longest(addr);
        uint32_t want_prefix = want < 0 ? 0x0a000000u : bulk_prefix[want];
        int want_len = want < 0 ? 8 : bulk_len[want];
        uncovered += want < 0;
        struct route r;
        memset(&r, 0, sizeof r);
        int err = get_route(fd, addr, RTM_F_FIB_MATCH, &r);
        int right = err == 0 && ntohl(r.dst) == want_prefix && r.rtm.rtm_dst_len == want_len && r.oif == dummy &&
                    r.table == 254;
        if (!right && wrong++ < 4)
            tap_diag("%08x: answer %d %08x/%u, model %08x/%d", (unsigned)addr, err, (unsigned)ntohl(r.dst),
                     r.rtm.rtm_dst_len, (unsigned)want_prefix, want_len);
    }
    long t3 = bulk_ms();
    tap_diag("%d lookups in %ld ms", BULK_LOOKUPS, t3 - t2);
    tap_ok(wrong == 0 && uncovered > 0 && uncovered < BULK_LOOKUPS / 2,
           "the FIB match of %d addresses is the longest covering prefix of the model (%d wrong, %d under 10.0.0.0/8 "
           "only)",
           BULK_LOOKUPS, wrong, uncovered);

    failed = 0;
    first_err = 0;
    first_at = -1;
    for (int i = 0; i < BULK_ROUTES; i++) {
        int err = route_request(fd, RTM_DELROUTE, 0, bulk_prefix[i], bulk_len[i], RTN_UNICAST, 254, dummy);
        if (err && !failed++) {
            first_err = err;
            first_at = i;
        }
    }
    long t4 = bulk_ms();
    tap_diag("%d deletes in %ld ms", BULK_ROUTES, t4 - t3);
    n = bulk_dump_main(fd, &d);
    tap_ok(failed == 0 && n >= 0 && d.listed == 0 && d.strays == 0,
           "RTM_DELROUTE removes them all and the dump shows none of them (%d failed, first %d at %d; %d, %d "
           "listed, %d strays)",
           failed, first_err, first_at, n, d.listed, d.strays);
}

int main(void)
{
    tap_plan(25);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group route");

    int err = load_dummy();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    struct sockaddr_in a = {AF_INET, 0, {htonl(0x0a090001)}, {0}};
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    int set = err ? err : net_ifreq(SIOCSIFADDR, "dummy0", &ifr);
    int up = set ? set : net_if_set_flags("dummy0", IFF_UP);
    int lo = net_lo_ready();
    uint32_t dummy = if_nametoindex("dummy0");
    tap_ok(err == 0 && set == 0 && up == 0 && lo == 0 && dummy > 1,
           "dummy0 up with 10.9.0.1/8, lo with 127.0.0.1/8 (%d, %d, %d, %d)", err, set, up, lo);

    int fd = net_nl_socket(NETLINK_ROUTE);
    const uint16_t add = NLM_F_CREATE | NLM_F_EXCL;
    int r1 = route_request(fd, RTM_NEWROUTE, add, 0x0a140000, 16, RTN_UNICAST, 254, dummy);
    int r2 = route_request(fd, RTM_NEWROUTE, add, 0x0a1e0000, 16, RTN_BLACKHOLE, 254, 0);
    int r3 = route_request(fd, RTM_NEWROUTE, add, 0x0a1f0000, 16, RTN_UNREACHABLE, 254, 0);
    int r4 = route_request(fd, RTM_NEWROUTE, add, 0x0a200000, 16, RTN_PROHIBIT, 254, 0);
    int r5 = route_request(fd, RTM_NEWROUTE, add, 0x0a280000, 16, RTN_UNICAST, 100, dummy);
    tap_ok(!r1 && !r2 && !r3 && !r4 && !r5,
           "RTM_NEWROUTE adds unicast, blackhole, unreachable, prohibit and a table-100 route (%d %d %d %d %d)", r1,
           r2, r3, r4, r5);
    int again = route_request(fd, RTM_NEWROUTE, add, 0x0a1e0000, 16, RTN_BLACKHOLE, 254, 0);
    tap_ok(again == -EEXIST, "adding the blackhole route again exclusively: EEXIST (%d)", again);

    struct seen s;
    memset(&s, 0, sizeof s);
    s.dummy = dummy;
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof rtm);
    rtm.rtm_family = AF_INET;
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    int n = net_dump(fd, on_route, &s);
    tap_ok(n > 0 && s.unicast && s.blackhole && s.unreachable && s.prohibit && s.table100,
           "the dump lists each with its type and table (%d %d %d %d %d)", s.unicast, s.blackhole, s.unreachable,
           s.prohibit, s.table100);

    /* A strict dump filtered on table 100 gives its route alone. */
    int one = 1;
    int strict = setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
    memset(&s, 0, sizeof s);
    s.dummy = dummy;
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    uint32_t t100 = 100;
    net_put_attr(RTA_TABLE, &t100, 4);
    n = net_dump(fd, on_route, &s);
    tap_ok(strict == 0 && n == 1 && s.table100 && s.count == 1, "a strict dump of table 100 has its route alone (%d)",
           n);
    int zero = 0;
    setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &zero, sizeof zero);

    struct route r;
    memset(&r, 0, sizeof r);
    err = get_route(fd, 0x0a140005, 0, &r);
    tap_ok(err == 0 && r.rtm.rtm_type == RTN_UNICAST && r.oif == dummy && r.table == 254 &&
               (r.rtm.rtm_flags & RTM_F_CLONED) && ntohl(r.dst) == 0x0a140005,
           "RTM_GETROUTE 10.20.0.5: unicast through dummy0, cloned (%d, type %u, flags 0x%x)", err, r.rtm.rtm_type,
           r.rtm.rtm_flags);
    memset(&r, 0, sizeof r);
    err = get_route(fd, 0x7f000001, 0, &r);
    tap_ok(err == 0 && r.rtm.rtm_type == RTN_LOCAL && r.oif == 1 &&
               (r.rtm.rtm_flags & (RTCF_LOCAL | RTM_F_CLONED)) == (RTCF_LOCAL | RTM_F_CLONED),
           "RTM_GETROUTE 127.0.0.1: local through lo, flags 0x%x (%d)", r.rtm.rtm_flags, err);

    /* Each reject route answers a query, a FIB match and a send with its
       own error. */
    static const struct {
        uint32_t dst;
        int err;
        const char *what;
    } rejects[] = {
        {0x0a1e0001, EINVAL, "blackhole"},
        {0x0a1f0001, EHOSTUNREACH, "unreachable"},
        {0x0a200001, EACCES, "prohibit"},
    };
    for (size_t i = 0; i < sizeof rejects / sizeof rejects[0]; i++) {
        int q = get_route(fd, rejects[i].dst, 0, &r);
        int m = get_route(fd, rejects[i].dst, RTM_F_FIB_MATCH, &r);
        int u = udp_send_errno(rejects[i].dst);
        tap_ok(q == -rejects[i].err && m == -rejects[i].err && u == rejects[i].err,
               "%s route: the query, the FIB match and a UDP send fail with %d (%d, %d, %d)", rejects[i].what,
               rejects[i].err, -q, -m, u);
    }

    /* The legacy ioctls: 10.50.0.0/16 on dummy0. */
    int ifd = socket(AF_INET, SOCK_DGRAM, 0);
    struct rtentry rt = legacy_route(0x0a320000, 0xffff0000, "dummy0");
    int nobody = as_nobody(SIOCADDRT, rt);
    int added = ioctl(ifd, SIOCADDRT, &rt) == 0 ? 0 : errno;
    char line[128];
    /* /proc/net/route prints the addresses as the 32-bit words they are in
       memory: on this big-endian board, in their written order. */
    snprintf(line, sizeof line, "dummy0\t%08X\t00000000\t0001\t0\t0\t0\t%08X\t0\t0\t0", (unsigned)htonl(0x0a320000u),
             (unsigned)htonl(0xffff0000u));
    const char *table = net_slurp("/proc/net/route");
    tap_ok(nobody == EPERM && added == 0 && strstr(table, line) != NULL,
           "SIOCADDRT adds 10.50.0.0/16 on dummy0, listed in /proc/net/route; not for uid 65534 (%d, %d)", added,
           nobody);
    tap_ok(strstr(table, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT") == table,
           "/proc/net/route starts with its header");
    nobody = as_nobody(SIOCDELRT, rt);
    int deleted = ioctl(ifd, SIOCDELRT, &rt) == 0 ? 0 : errno;
    int twice = ioctl(ifd, SIOCDELRT, &rt) == 0 ? 0 : errno;
    tap_ok(nobody == EPERM && deleted == 0 && twice == ESRCH && !strstr(net_slurp("/proc/net/route"), line),
           "SIOCDELRT removes it (ESRCH the second time; EPERM for uid 65534) (%d, %d, %d)", deleted, twice, nobody);
    close(ifd);

    int lfd = net_nl_socket(NETLINK_FIB_LOOKUP);
    struct fib_lookup_record rec;
    err = lfd < 0 ? -errno : fib_lookup(lfd, 0x0a140005, 0, &rec);
    tap_ok(err == 0 && rec.err == 0 && rec.table_out == 254 && rec.prefixlen == 16 && rec.type == RTN_UNICAST &&
               rec.scope_out == ROUTE_SCOPE_LINK && rec.nh_sel == 0,
           "NETLINK_FIB_LOOKUP of 10.20.0.5 in main: /%u, type %u, scope %u (%d, %d)", rec.prefixlen, rec.type,
           rec.scope_out, err, rec.err);
    err = lfd < 0 ? -errno : fib_lookup(lfd, 0x0a280009, 100, &rec);
    tap_ok(err == 0 && rec.err == 0 && rec.table_out == 100 && rec.prefixlen == 16 && rec.type == RTN_UNICAST,
           "in table 100, 10.40.0.9 is found there: /%u, type %u (%d, %d)", rec.prefixlen, rec.type, err, rec.err);
    err = lfd < 0 ? -errno : fib_lookup(lfd, 0x0a140005, 7, &rec);
    tap_ok(err == 0 && rec.err == -ENOENT && rec.table_out == 0xee && rec.prefixlen == 0xee,
           "in table 7, which does not exist: error -2, the rest as sent (%d, %d)", err, rec.err);
    close(lfd);

    err = net_write_file("/proc/sys/net/ipv4/route/flush", "1\n");
    int rfd = open("/proc/sys/net/ipv4/route/flush", O_RDONLY);
    char c;
    ssize_t got = rfd < 0 ? -1 : read(rfd, &c, 1);
    int rerr = got < 0 ? errno : 0;
    if (rfd >= 0)
        close(rfd);
    memset(&r, 0, sizeof r);
    int after = get_route(fd, 0x0a140005, 0, &r);
    tap_ok(err == 0 && got < 0 && after == 0 && r.oif == dummy,
           "route/flush takes a write and refuses a read (errno %d); routes still resolve (%d, %d)", rerr, err,
           after);

    /* Nexthop objects: blackhole 1, singles 2 and 3 on dummy0, group 10 of
       2 and 3. */
    const uint32_t both[2] = {2, 3};
    int o1 = nh_request(fd, RTM_NEWNEXTHOP, NLM_F_CREATE, 1, 1, 0, 0, NULL, 0);
    int o2 = nh_request(fd, RTM_NEWNEXTHOP, NLM_F_CREATE, 2, 0, dummy, 0x0a090002, NULL, 0);
    int o3 = nh_request(fd, RTM_NEWNEXTHOP, NLM_F_CREATE, 3, 0, dummy, 0x0a090003, NULL, 0);
    int o10 = nh_request(fd, RTM_NEWNEXTHOP, NLM_F_CREATE, 10, 0, 0, 0, both, 2);
    uint32_t ids[4] = {0};
    int members = group_members(fd, 10, ids);
    tap_ok(!o1 && !o2 && !o3 && !o10 && members == 2 && ids[0] == 2 && ids[1] == 3,
           "RTM_NEWNEXTHOP makes a blackhole, two singles on dummy0 and a group of them (%d %d %d %d, %d members)",
           o1, o2, o3, o10, members);
    int g = route_by_nhid(fd, 0x0a3c0000, 16, 10);
    memset(&r, 0, sizeof r);
    err = g ? g : get_route(fd, 0x0a3c0005, 0, &r);
    struct route fm;
    memset(&fm, 0, sizeof fm);
    int match = g ? g : get_route(fd, 0x0a3c0005, RTM_F_FIB_MATCH, &fm);
    tap_ok(err == 0 && r.oif == dummy && r.rtm.rtm_type == RTN_UNICAST && match == 0 && fm.nhid == 10 &&
               ntohl(fm.dst) == 0x0a3c0000 && fm.rtm.rtm_dst_len == 16,
           "a route by the group's id: RTM_GETROUTE 10.60.0.5 goes through dummy0, its FIB match is 10.60.0.0/16 "
           "by object 10 (%d, oif %u, %d, nhid %u)",
           err, r.oif, match, fm.nhid);
    int b = route_by_nhid(fd, 0x0a3d0000, 16, 1);
    int q = b ? b : get_route(fd, 0x0a3d0001, 0, &r);
    int u = udp_send_errno(0x0a3d0001);
    tap_ok(b == 0 && q == -EINVAL && u == EINVAL,
           "a route by the blackhole object's id fails as a blackhole route (%d, %d, %d)", b, q, u);
    int d2 = nh_request(fd, RTM_DELNEXTHOP, 0, 2, 0, 0, 0, NULL, 0);
    members = group_members(fd, 10, ids);
    int shrunk = members == 1 && ids[0] == 3;
    int d3 = nh_request(fd, RTM_DELNEXTHOP, 0, 3, 0, 0, 0, NULL, 0);
    int gone = group_members(fd, 10, ids);
    memset(&fm, 0, sizeof fm);
    after = get_route(fd, 0x0a3c0005, RTM_F_FIB_MATCH, &fm);
    tap_ok(d2 == 0 && shrunk && d3 == 0 && gone == -ENOENT && (after != 0 || fm.nhid != 10),
           "deleting member 2 leaves member 3; deleting 3 removes the group and its route (%d, %d, %d, %d, nhid %u)",
           d2, d3, gone, after, fm.nhid);

    bulk_rows(fd, dummy);
    close(fd);
    return tap_done();
}
