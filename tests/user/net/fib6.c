/* The IPv6 routing-table group: 20000 random routes on dummy0 (nested
 * prefixes of /16 to /128 with an Internet-like mix, some source-specific)
 * added through routing netlink; the dump holds each once; RTM_GETROUTE
 * with RTM_F_FIB_MATCH answers random destinations, and addresses inside
 * the routes, with the route a longest-prefix model of the same set picks
 * (longest destination, then longest source); /proc/net/ipv6_route prints
 * the routes' prefixes as the big-endian board writes them and
 * /proc/net/rt6_stats counts them; an IPv6 rule sends a source to table
 * 100; deleting every route leaves none of them behind. */
#include "netcheck.h"

#include <netinet/in.h>

/* ROUTES is both the size of the model array and the number of accepted routes the test insists
   on. QUERIES is split evenly: even numbers ask for random destinations, odd ones for addresses
   inside a known route. The names with a trailing underscore are netlink interface values, so they
   must agree with the kernel's. */
enum {
    ROUTES = 20000,
    QUERIES = 300,
    RTM_F_FIB_MATCH_ = 0x2000,
    IFA_F_NODAD_ = 0x02,
    FRA_SRC_ = 2,
    FRA_TABLE_ = 15,
    FR_ACT_TO_TBL_ = 1,
};

/* Both prefixes are kept with every bit past their length zero, so that whole 16-byte addresses
   can be compared. A src_len of 0 means the route serves any source. */
struct route {
    unsigned char dst[16], src[16];
    unsigned char dst_len, src_len;
};

/* The model of the main table: it holds just the routes the kernel accepted, in the order they
   were added. Lookups, samples and the final deletion all work from it, so a route added to the
   table elsewhere would have to be entered here too. */
static struct route routes[ROUTES];
static unsigned n_routes;

/* A fixed seed repeats the same sequence on each run. It must not be zero, since the shifts and
   XORs below would then yield zero forever. Routes, queries and samples all draw from this one
   state, so an extra draw anywhere changes everything after it. */
static uint32_t rng_state = 0x2b5e1d07;
static uint32_t rng(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

/* Clears the bits of a past the first len. For len 35, bytes 0 to 3 keep 8 bits, byte 4 keeps 3
   (0xff00 >> 3 is 0x1fe0, cut to 0xe0) and the rest keep none. */
static void mask(unsigned char* a, unsigned len)
{
    for (unsigned i = 0; i < 16; i++) {
        unsigned keep = len >= 8 * (i + 1) ? 8 : len > 8 * i ? len - 8 * i : 0;
        a[i] &= (unsigned char)(0xff00 >> keep);
    }
}

/* Compares the whole bytes first, then the leading bits of a partial one. Length 0 covers every
   address, and length 128 has no partial byte, so index 16 is never read. */
static int covers(const unsigned char* prefix, unsigned len, const unsigned char* a)
{
    for (unsigned i = 0; i < len / 8; i++)
        if (prefix[i] != a[i])
            return 0;
    if (len % 8) {
        unsigned char m = (unsigned char)(0xff00 >> (len % 8));
        if ((prefix[len / 8] ^ a[len / 8]) & m)
            return 0;
    }
    return 1;
}

/* A destination prefix length of the Internet-like mix: mostly /48, many
 * /32 to /64, some longer ones up to /128 and a few short ones. */
static unsigned mix_len(void)
{
    uint32_t r = rng() % 100;
    if (r < 40)
        return 48;
    if (r < 75)
        return 32 + rng() % 33;
    if (r < 90)
        return 64 + rng() % 65;
    return 16 + rng() % 16;
}

/* Route i: a fresh prefix under 2400::/6..2fff::/16, or one nested in an
 * earlier route; one in twenty from a source prefix under
 * 2001:db8:aa00::/40. */
static void make_route(struct route* r)
{
    /* Zeroing first leaves a nested route without a source prefix: the outer route's source is not
       inherited, only drawn anew below. */
    memset(r, 0, sizeof *r);
    if (n_routes > 16 && rng() % 10 < 3) {
        const struct route* outer = &routes[rng() % n_routes];
        /* Nesting adds 1 to 16 bits, capped at 128. Inside a /128 nothing can be added, so the
           destination comes out equal to the outer one and the kernel may refuse it as a repeat. */
        unsigned len = outer->dst_len + 1 + rng() % 16;
        r->dst_len = (unsigned char)(len > 128 ? 128 : len);
        memcpy(r->dst, outer->dst, 16);
        /* Randomizes only the bits past the outer prefix. For an outer /20 the loop starts at byte
           2 with the mask 0xff >> 4 = 0x0f, so the first 20 bits stay and the new route remains
           inside the outer one. */
        for (unsigned i = outer->dst_len / 8; i < 16; i++)
            r->dst[i] ^= (unsigned char)(rng() & (i == outer->dst_len / 8 ? 0xffu >> (outer->dst_len % 8) : 0xff));
    } else {
        r->dst_len = (unsigned char)mix_len();
        for (unsigned i = 0; i < 16; i++)
            r->dst[i] = (unsigned char)rng();
        /* The first byte is 0x24 to 0x2f, which keeps the random routes apart from dummy0's
           2001:db8:1::/64, from link-local addresses and from the 5000::/16 used for the rule. */
        r->dst[0] = (unsigned char)(0x24 + rng() % 12);
    }
    /* Without this, leftover host bits would break the byte comparisons with the kernel's answers
       and with the lines of /proc/net/ipv6_route. */
    mask(r->dst, r->dst_len);
    if (rng() % 20 == 0) {
        static const unsigned char base[5] = {0x20, 0x01, 0x0d, 0xb8, 0xaa};
        memcpy(r->src, base, 5);
        /* Only four source prefixes exist, 2001:db8:aa00::/48 to 2001:db8:aa03::/48, so that
           different routes often share one and a query's source has a fair chance to match. */
        r->src[5] = (unsigned char)(rng() % 4);
        r->src_len = 48;
    }
}

/* Adds or deletes one route and returns 0 or a negative errno. The table goes in RTA_TABLE, with
   the header's own table field left 0. NLM_F_EXCL on an add turns a repeated prefix into -EEXIST,
   which main counts apart from real refusals. An oif of 0 leaves the device out, as the deletions
   do. */
static int route_request(int fd, uint16_t msg, const struct route* r, uint32_t table, uint32_t oif)
{
    struct rtmsg rtm = {AF_INET6, r->dst_len, r->src_len, 0, 0, RTPROT_STATIC, 0, RTN_UNICAST, 0};
    net_put_hdr(msg, NLM_F_REQUEST | (msg == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0), &rtm, sizeof rtm);
    net_put_attr(RTA_DST, r->dst, 16);
    if (r->src_len)
        net_put_attr(RTA_SRC, r->src, 16);
    net_put_attr(RTA_TABLE, &table, 4);
    if (oif)
        net_put_attr(RTA_OIF, &oif, 4);
    return net_request(fd);
}

/* The model's answer for destination d from source s (null: none): the
 * route of the longest destination prefix among those matching, then of the
 * longest source prefix; -1 when none matches. */
static int model_lookup(const unsigned char* d, const unsigned char* s)
{
    static const unsigned char none[16];
    if (!s)
        s = none;
    int best = -1;
    for (unsigned i = 0; i < n_routes; i++) {
        const struct route* r = &routes[i];
        if (!covers(r->dst, r->dst_len, d) || (r->src_len && !covers(r->src, r->src_len, s)))
            continue;
        if (best < 0 || r->dst_len > routes[best].dst_len ||
            (r->dst_len == routes[best].dst_len && r->src_len > routes[best].src_len))
            best = (int)i;
    }
    return best;
}

/* What one answer of RTM_GETROUTE named. */
struct answer {
    int err;
    unsigned char dst[16], src[16];
    unsigned dst_len, src_len;
    uint32_t table;
};

/* Takes only attributes of the expected size. One that is absent or of another size leaves its
   field zero, as get_route cleared it. */
static void answer_attr(uint16_t type, const unsigned char* data, size_t len, void* arg)
{
    struct answer* a = arg;
    if (type == RTA_DST && len == 16)
        memcpy(a->dst, data, 16);
    else if (type == RTA_SRC && len == 16)
        memcpy(a->src, data, 16);
    else if (type == RTA_TABLE && len == 4)
        memcpy(&a->table, data, 4);
}

/* Asks for one destination as a /128, and for the source as a /128 when s is given. The matched
   route's prefix lengths come from the reply's header and its addresses and table from the
   attributes. On failure only err is meaningful. */
static struct answer get_route(int fd, const unsigned char* d, const unsigned char* s)
{
    struct answer a;
    memset(&a, 0, sizeof a);
    struct rtmsg rtm = {AF_INET6, 128, (unsigned char)(s ? 128 : 0), 0, 0, 0, 0, 0, RTM_F_FIB_MATCH_};
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
    net_put_attr(RTA_DST, d, 16);
    if (s)
        net_put_attr(RTA_SRC, s, 16);
    struct nlmsghdr* h;
    /* 28 is the 16-byte netlink header plus the 12-byte rtmsg; the attributes start right after
       it. */
    a.err = net_get(fd, RTM_NEWROUTE, 28, &h);
    if (a.err < 0)
        return a;
    struct rtmsg got;
    memcpy(&got, (const unsigned char*)h + 16, sizeof got);
    a.dst_len = got.rtm_dst_len;
    a.src_len = got.rtm_src_len;
    net_walk_attrs((const unsigned char*)h + 28, h->nlmsg_len - 28, answer_attr, &a);
    return a;
}

/* The dump's static routes of the main table. */
struct census {
    unsigned routes, src_specific;
};

/* The protocol test leaves out routes the kernel made for itself, and the table test (254 is main)
   leaves out the static route that is later put in table 100. */
static void count_route(const struct nlmsghdr* h, void* arg)
{
    struct census* c = arg;
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < 28)
        return;
    struct rtmsg rtm;
    memcpy(&rtm, (const unsigned char*)h + 16, sizeof rtm);
    if (rtm.rtm_family == AF_INET6 && rtm.rtm_table == 254 && rtm.rtm_protocol == RTPROT_STATIC) {
        c->routes++;
        c->src_specific += rtm.rtm_src_len != 0;
    }
}

static struct census dump_census(int fd)
{
    struct census c = {0, 0};
    struct rtmsg rtm = {AF_INET6, 0, 0, 0, 0, 0, 0, 0, 0};
    net_put_hdr(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &rtm, sizeof rtm);
    net_dump(fd, count_route, &c);
    return c;
}

/* The fourth counter of /proc/net/rt6_stats (routes in the trees), or -1. */
static long tree_routes(void)
{
    unsigned v[7];
    const char* text = net_slurp("/proc/net/rt6_stats");
    if (sscanf(text, "%x %x %x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7)
        return -1;
    return (long)v[3];
}

/* dummy0's link-local address is in /proc/net/if_inet6 and no longer
 * tentative (flag 0x40). */
static int link_local_settled(void)
{
    FILE* f = fopen("/proc/net/if_inet6", "r");
    char line[128], name[32];
    unsigned idx, plen, scope, flags;
    char a[40];
    int settled = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "%39s %x %x %x %x %31s", a, &idx, &plen, &scope, &flags, name) == 6 &&
            !strncmp(a, "fe80", 4) && !strcmp(name, "dummy0") && !(flags & 0x40))
            settled = 1;
    if (f)
        fclose(f);
    return settled;
}

/* Writes 32 digits and a terminator, so out needs 33 bytes. */
static void hex(char* out, const unsigned char* a)
{
    for (int i = 0; i < 16; i++)
        sprintf(out + 2 * i, "%02x", a[i]);
}

int main(void)
{
    tap_plan(8);
    tap_timeout(300);
    net_mount_views();
    tap_diag("group fib6");

    int err = net_load_dummy();
    /* Each step runs only if the one before succeeded, and up ends up holding the first error. */
    int on = err ? err : net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "0");
    int up = on ? on : net_if_set_flags("dummy0", IFF_UP);
    int lo = net_lo_ready();
    uint32_t dummy = if_nametoindex("dummy0");
    int fd = net_nl_socket(NETLINK_ROUTE);
    struct ifaddrmsg ifa = {AF_INET6, 64, 0, 0, dummy};
    struct in6_addr mine;
    inet_pton(AF_INET6, "2001:db8:1::1", &mine);
    /* Without duplicate detection the address is usable at once instead of staying tentative. */
    uint32_t nodad = IFA_F_NODAD_;
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &mine, 16);
    net_put_attr(IFA_FLAGS, &nodad, 4);
    int addr = net_request(fd);
    /* Index 1 is the loopback device and 0 means no such name, so dummy0 must be above 1. */
    tap_ok(err == 0 && up == 0 && lo == 0 && dummy > 1 && addr == 0,
           "dummy0 up with 2001:db8:1::1/64, lo up (%d, %d, %d, %d)", err, up, lo, addr);

    /* The routes of dummy0's own addresses settle first: its link-local
       address ends duplicate detection. */
    for (int tries = 0; tries < 50 && !link_local_settled(); tries++)
        usleep(100000);
    long before = tree_routes();
    unsigned refused = 0, duplicates = 0, src_specific = 0;
    while (n_routes < ROUTES) {
        struct route r;
        make_route(&r);
        int e = route_request(fd, RTM_NEWROUTE, &r, 254, dummy);
        /* A repeat is expected from random prefixes: it is counted, left out of the model and
           replaced by another draw. */
        if (e == -EEXIST) {
            duplicates++;
            continue;
        }
        if (e) {
            if (refused++ < 3)
                tap_diag("route %u refused: %d", n_routes, e);
            continue;
        }
        src_specific += r.src_len != 0;
        /* Stored only after the kernel accepted it, which keeps model and table equal. */
        routes[n_routes++] = r;
    }
    tap_ok(refused == 0, "%u random routes added, %u of them source-specific (%u repeats refused as existing)",
           n_routes, src_specific, duplicates);

    struct census c = dump_census(fd);
    tap_ok(c.routes == n_routes && c.src_specific == src_specific,
           "the dump holds each route once (%u of %u, %u source-specific)", c.routes, n_routes, c.src_specific);

    /* Random destinations, then addresses inside random routes, some from
       the sources of the source-specific ones. */
    unsigned wrong = 0;
    for (unsigned q = 0; q < QUERIES; q++) {
        unsigned char d[16], s[16];
        const unsigned char* from = NULL;
        if (q % 2) {
            /* The route's host bits are zero, so OR-ing random bits into them stays inside the
               prefix: for a /20, byte 2 gets only its low 4 bits. A more specific route may still
               cover the result, which is why the model decides the answer. */
            const struct route* r = &routes[rng() % n_routes];
            for (int i = 0; i < 16; i++)
                d[i] = (unsigned char)(r->dst[i] | (rng() & ~(0xff00u >> (r->dst_len >= 8 * (i + 1) ? 8 : r->dst_len > 8 * (unsigned)i ? r->dst_len - 8 * (unsigned)i : 0))));
            if (r->src_len || q % 3 == 0) {
                memcpy(s, r->src_len ? r->src : routes[0].src, 16);
                s[15] = (unsigned char)rng();
                /* For a route without a source prefix, the first six bytes are replaced by one of
                   the four known source prefixes, so source-specific routes compete for this query
                   too. */
                if (!r->src_len) {
                    static const unsigned char base[5] = {0x20, 0x01, 0x0d, 0xb8, 0xaa};
                    memcpy(s, base, 5);
                    s[5] = (unsigned char)(rng() % 4);
                }
                from = s;
            }
        } else {
            for (int i = 0; i < 16; i++)
                d[i] = (unsigned char)rng();
            d[0] = (unsigned char)(0x24 + rng() % 12);
        }
        int want = model_lookup(d, from);
        struct answer a = get_route(fd, d, from);
        int ok;
        /* There is no default route, so a destination the model cannot place must be answered with
           -ENETUNREACH. Otherwise both prefixes must match in length and bytes; the source bytes
           count only when the route has a source. */
        if (want < 0)
            ok = a.err == -ENETUNREACH;
        else
            ok = a.err == 0 && a.dst_len == routes[want].dst_len && a.src_len == routes[want].src_len &&
                 !memcmp(a.dst, routes[want].dst, 16) &&
                 (!routes[want].src_len || !memcmp(a.src, routes[want].src, 16));
        if (!ok) {
            char dt[33], wt[33];
            hex(dt, d);
            if (want >= 0)
                hex(wt, routes[want].dst);
            else
                strcpy(wt, "none");
            if (wrong++ < 4)
                tap_diag("query %s%s: answer %d /%u from /%u, model %s/%d", dt, from ? " with a source" : "", a.err,
                         a.dst_len, a.src_len, wt, want >= 0 ? routes[want].dst_len : -1);
        }
    }
    tap_ok(wrong == 0, "%u lookups answer with the model's route (%u differ)", QUERIES, wrong);

    /* The file prints prefixes as 32 hex digits, high byte first: each of
       50 sampled routes has its line (the file is read whole, line by
       line). */
    enum { SAMPLES = 50 };
    static char want[SAMPLES][80];
    int seen[SAMPLES] = {0};
    for (unsigned i = 0; i < SAMPLES; i++) {
        const struct route* r = &routes[rng() % n_routes];
        char d[33], s[33];
        hex(d, r->dst);
        hex(s, r->src);
        /* The lengths are hexadecimal as well: a /48 gives 30, a /128 gives 80. The text takes 72
           characters and a terminator, within the 80 reserved. */
        snprintf(want[i], sizeof want[i], "%s %02x %s %02x ", d, r->dst_len, s, r->src_len);
    }
    FILE* f = fopen("/proc/net/ipv6_route", "r");
    char line[256];
    unsigned lines = 0;
    while (f && fgets(line, sizeof line, f)) {
        /* The file also lists routes the test did not add, so the total only has to reach
           n_routes. The loop does not stop at a match, because the same route may have been
           sampled twice. */
        lines++;
        for (unsigned i = 0; i < SAMPLES; i++)
            if (!seen[i] && !strncmp(line, want[i], strlen(want[i])))
                seen[i] = 1;
    }
    if (f)
        fclose(f);
    unsigned missing = 0;
    for (unsigned i = 0; i < SAMPLES; i++)
        if (!seen[i] && missing++ < 3)
            tap_diag("not in /proc/net/ipv6_route: %s", want[i]);
    tap_ok(f && missing == 0 && lines >= n_routes,
           "/proc/net/ipv6_route's %u lines print 50 sampled routes with their prefixes as the board stores them",
           lines);
    /* Read before table 100 gets its route, so the difference is exactly the random routes. */
    long during = tree_routes();
    tap_ok(before >= 0 && during - before == (long)n_routes,
           "/proc/net/rt6_stats counts the new routes in the trees (%ld before, %ld now)", before, during);

    /* A rule sends one source to table 100, whose only route is 5000::/16. */
    struct route t100;
    memset(&t100, 0, sizeof t100);
    /* No random route starts with byte 0x50, so the main table cannot answer for this destination
       and only the rule can lead to it. */
    t100.dst[0] = 0x50;
    t100.dst_len = 16;
    int tr = route_request(fd, RTM_NEWROUTE, &t100, 100, dummy);
    struct fib_rule_msghdr {
        unsigned char family, dst_len, src_len, tos, table, res1, res2, action;
        uint32_t flags;
    } frh = {AF_INET6, 0, 48, 0, 0, 0, 0, FR_ACT_TO_TBL_, 0};
    net_put_hdr(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &frh, sizeof frh);
    unsigned char rule_src[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x77};
    uint32_t table = 100;
    net_put_attr(FRA_SRC_, rule_src, 16);
    net_put_attr(FRA_TABLE_, &table, 4);
    int rr = net_request(fd);
    /* The source 2001:db8:77:5:: lies inside the rule's /48; the second query gives no source, so
       the rule does not apply to it. */
    unsigned char d5[16] = {0x50, 0x00, 0x12, 0x34}, s77[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x77, 0, 5};
    struct answer via_rule = get_route(fd, d5, s77);
    struct answer without = get_route(fd, d5, NULL);
    tap_ok(tr == 0 && rr == 0 && via_rule.err == 0 && via_rule.table == 100 && via_rule.dst_len == 16 &&
               without.err == -ENETUNREACH,
           "a rule from 2001:db8:77::/48 looks up table 100; other sources find no route (%d, %d, %d, %u, %d)", tr,
           rr, via_rule.err, via_rule.table, without.err);

    unsigned undeleted = 0;
    /* Deletes by prefix, source and table without naming the device. Every failure is counted, but
       only the first three are printed. */
    for (unsigned i = 0; i < n_routes; i++)
        if (route_request(fd, RTM_DELROUTE, &routes[i], 254, 0) != 0 && undeleted++ < 3)
            tap_diag("route %u not deleted", i);
    c = dump_census(fd);
    long after = tree_routes();
    tap_ok(undeleted == 0 && c.routes == 0 && after == before + 1,
           "every route deleted: none left in the dump, the tree count back to the start and table 100's route "
           "(%u, %u, %ld, %ld)",
           undeleted, c.routes, before, after);
    close(fd);
    return tap_done();
}
