// The FIB6 tree: random adds, replaces, appends and deletes (some node allocations failing) checked
// after every change against the tree checker and a longest-prefix model of the routes put in;
// then the edge cases of insertion, deletion, lookup and serial numbers one by one.
#include <cstring>

#include "fib6_fixture.h"

namespace fib6test {
namespace {

// Routes per random run, from FIB6_TEST_OPS (short by default).
int ops_from_env()
{
    // A value that is not a number makes atoi return 0, and random_run then does no operations at
    // all.
    const char* v = getenv("FIB6_TEST_OPS");
    return v ? atoi(v) : 400;
}

in6_addr random_addr(std::mt19937& rng)
{
    in6_addr a;
    for (auto& b : a.s6_addr)
        b = u8(rng());
    return a;
}

// Sets the bits of a from bit plen on to random values, or all ones / zeros.
in6_addr fill_from(const in6_addr& pfx, int plen, std::mt19937& rng, int how = 0)
{
    // how is 0 for random, 1 for ones, 2 for zeros; the first plen bits are kept. With plen 36 the
    // first bit written is bit 36: byte 4, mask 0x08. A plen of 128 changes nothing.
    in6_addr a = pfx;
    for (int bit = plen; bit < 128; bit++) {
        bool v = how == 1 ? true : how == 2 ? false : (rng() & 1);
        u8 m = u8(0x80 >> (bit & 7));
        a.s6_addr[bit >> 3] = v ? (a.s6_addr[bit >> 3] | m) : (a.s6_addr[bit >> 3] & ~m);
    }
    return a;
}

// a + delta (+1 or -1), wrapping.
in6_addr step(in6_addr a, int delta)
{
    for (int i = 15; i >= 0; i--) {
        // Only a carry or a borrow goes on to the next byte to the left: 0xff + 1 is 256, stored
        // as 0 with a carry, and 0 - 1 is -1, stored as 0xff with a borrow.
        int v = a.s6_addr[i] + delta;
        a.s6_addr[i] = u8(v);
        if (v >= 0 && v <= 255)
            break;
    }
    return a;
}

int internet_len(std::mt19937& rng)
{
    // Ten percent /32, 15 percent /33 to /47, 45 percent /48, 15 percent /49 to /63 and 15 percent
    // /64.
    unsigned r = rng() % 100;
    if (r < 10)
        return 32;
    if (r < 25)
        return 33 + int(rng() % 15);
    if (r < 70)
        return 48;
    if (r < 85)
        return 49 + int(rng() % 15);
    return 64;
}

// Names the set of routes that share one tree node: same destination and source prefix, whatever
// the metric or gateway. It orders by lengths and then by bytes; two keys are equal when neither
// is less than the other.
struct group_key {
    in6_addr dst;
    int dlen;
    in6_addr src;
    int slen;
    bool operator<(const group_key& o) const
    {
        if (dlen != o.dlen)
            return dlen < o.dlen;
        if (slen != o.slen)
            return slen < o.slen;
        int c = std::memcmp(&dst, &o.dst, 16);
        if (c)
            return c < 0;
        return std::memcmp(&src, &o.src, 16) < 0;
    }
};

// Keys compare whole addresses, so the bits past the prefix length must be zero; predict and
// expected_path use masked for the same reason.
group_key key_of(const fib6_info* rt) { return {rt->dst.addr, rt->dst.plen, rt->src.addr, rt->src.plen}; }

// Runs the tree against a model made from live, the routes now in the table: predict gives the
// outcome of an add, expected_path that of a lookup, and random_run compares both with what the
// tree does.
class Fib6TreeTest : public Fib6Test {
protected:
    std::mt19937 rng{1};

    route_desc random_route_desc(bool internet)
    {
        route_desc s;
        unsigned r = rng() % 100;
        if (r < 30 && !live.empty()) {
            // Nested in (or around) a route already there.
            fib6_info* o = live[rng() % live.size()];
            // The new length is up to 19 bits longer than the old one, less up to 7 in a third of
            // the cases. From a /40 that is /33 to /59, so the new prefix can lie inside or around
            // the old one. From a /3 it can come to -4, which the next line lifts to 0.
            s.dlen = std::min(128, o->dst.plen + int(rng() % 20)) - int(rng() % 3 == 0 ? rng() % 8 : 0);
            s.dlen = std::max(0, s.dlen);
            s.dst = fill_from(o->dst.addr, o->dst.plen, rng);
        } else if (internet) {
            s.dlen = internet_len(rng);
            s.dst = random_addr(rng);
            s.dst.s6_addr[0] = u8(0x20 | (s.dst.s6_addr[0] & 0x1f));
        } else {
            s.dlen = int(rng() % 129);
            s.dst = random_addr(rng);
        }
        if (rng() % 100 < 20) {
            // Length 0 stands twice among the eight, so a quarter of these routes end up without a
            // source prefix though src is set.
            static const int slens[] = {0, 40, 48, 56, 64, 128, 0, 44};
            s.slen = slens[rng() % 8];
            s.src = fill_from(addr("2001:db8:5000::"), 36, rng);
            if (rng() % 2)
                s.src = fill_from(s.src, 44, rng, 2);
        }
        // 1024 comes three times in five, since duplicates, multipath groups and replacements all
        // need equal metrics.
        static const u32 metrics[] = {256, 1024, 1024, 1024, 2048};
        s.metric = metrics[rng() % 5];
        s.gw = rng() % 2 ? 1 + int(rng() % 3) : 0;
        s.dev = 1 + int(rng() % 2);
        if (rng() % 100 < 10) {
            s.flags |= RTF_EXPIRES;
            s.expires = jiffies + 1000 * HZ;
        }
        return s;
    }

    // What fib6_add must do with s in the node's current list: the error, and the routes it
    // replaces.
    int predict(const route_desc& s, u16 nl, std::vector<fib6_info*>& removed)
    {
        // An nl of 0 means a caller without a netlink header, who may create. addf matters only
        // together with replace: a plain add without NLM_F_CREATE is still expected to succeed.
        bool hdr = nl != 0;
        bool replace = nl & NLM_F_REPLACE, excl = nl & NLM_F_EXCL;
        bool addf = !hdr || (nl & NLM_F_CREATE);
        group_key k{masked(s.dst, s.dlen), s.dlen, masked(s.src, s.slen), s.slen};
        std::vector<fib6_info*> list;
        // Any live route of the same key leads to the node, whose list gives the order that the
        // tree itself uses. That is why predict has to run before the add.
        for (fib6_info* rt : live)
            if (!(key_of(rt) < k) && !(k < key_of(rt))) {
                list = routes_of(rt->node);
                break;
            }
        if (list.empty() && replace && !addf)
            return -ENOENT;
        bool can = s.gw != 0;
        int found = -1, fallback = -1;
        for (size_t i = 0; i < list.size(); i++) {
            fib6_info* e = list[i];
            if (e->metric == s.metric) {
                // NLM_F_EXCL refuses on an equal metric alone, before device or gateway are looked
                // at.
                if (excl)
                    return -EEXIST;
                if (replace) {
                    // A replace takes the first route of equal metric that is of the same kind,
                    // able to join a multipath group or not. Failing that it takes the first of
                    // the other kind. With a list of no gateway, gateway 1 and a new gateway 3,
                    // index 0 becomes the fallback and index 1 is found.
                    if (qualifies_ecmp(e) == can) {
                        found = int(i);
                        break;
                    }
                    if (fallback < 0)
                        fallback = int(i);
                    continue;
                }
                const fib_nh_common& n = e->fib6_nh[0].nh_common;
                bool same_gw = s.gw ? n.nhc_gw_family && n.nhc_gw.ipv6.s6_addr[15] == u8(s.gw) &&
                                          n.nhc_gw.ipv6.s6_addr[14] == u8(s.gw >> 8)
                                    : !n.nhc_gw_family;
                if (n.nhc_dev == (s.dev ? fake_dev(s.dev) : nullptr) && same_gw)
                    return -EEXIST;
            }
            if (e->metric > s.metric)
                break;
        }
        if (found < 0)
            found = fallback;
        if (found < 0)
            return replace && !addf ? -ENOENT : 0;
        removed.push_back(list[found]);
        // A grouped route goes with its whole group: from gateway 1, gateway 2, no gateway at one
        // metric, a new gateway 3 removes the first two and leaves the third.
        if (list[found]->sibling_count)
            for (size_t i = found + 1; i < list.size() && list[i]->metric <= s.metric; i++)
                if (qualifies_ecmp(list[i]))
                    removed.push_back(list[i]);
        return 0;
    }

    // The model's answer: the route groups a lookup of (d, s) visits, in order (first the
    // lookup's own result, then each backtracking step).
    std::vector<group_key> expected_path(const in6_addr& d, const in6_addr& s)
    {
        std::map<group_key, int> groups;
        for (fib6_info* rt : live)
            groups[key_of(rt)]++;
        std::vector<group_key> path;
        // Longer destinations come first, and within one length at most one destination prefix can
        // match d. Its source routes precede its plain routes, longest source first. With a plain
        // /48, and a /32 both with a /64 source and plain, all matching, the path is (48, 0), (32,
        // 64), (32, 0).
        for (int L = 128; L >= 0; L--) {
            std::vector<group_key> with_src;
            bool plain = false;
            for (auto& [k, n] : groups) {
                if (k.dlen != L || !prefix_match(d, k.dst, L))
                    continue;
                if (k.slen == 0)
                    plain = true;
                else if (prefix_match(s, k.src, k.slen))
                    with_src.push_back(k);
            }
            std::sort(with_src.begin(), with_src.end(),
                      [](const group_key& a, const group_key& b) { return a.slen > b.slen; });
            path.insert(path.end(), with_src.begin(), with_src.end());
            if (plain)
                path.push_back({masked(d, L), L, {}, 0});
        }
        return path;
    }

    std::vector<group_key> actual_path(const in6_addr& d, const in6_addr& s)
    {
        std::vector<group_key> path;
        rcu_read_lock();
        in6_addr sa = s;
        for (fib6_node* fn = fib6_node_lookup(&tb->root, &d, &s); fn; fn = fib6_backtrack(fn, &sa)) {
            // The null route as leaf marks a root without routes of its own, where the climb has
            // found nothing more.
            if (fn->leaf == null_entry())
                break;
            path.push_back(key_of(fn->leaf));
            // The node's routes are exactly the model's routes of that group.
            std::multiset<fib6_info*> got, want;
            for (fib6_info* rt : routes_of(fn))
                got.insert(rt);
            for (fib6_info* rt : live)
                if (!(key_of(rt) < key_of(fn->leaf)) && !(key_of(fn->leaf) < key_of(rt)))
                    want.insert(rt);
            EXPECT_EQ(got, want);
        }
        rcu_read_unlock();
        return path;
    }

    void check_lookups()
    {
        std::vector<in6_addr> dsts = {in6_addr{}, fill_from(in6_addr{}, 0, rng, 1)};
        for (int i = 0; i < 6; i++)
            dsts.push_back(random_addr(rng));
        for (int i = 0; i < 4 && !live.empty(); i++) {
            fib6_info* rt = live[rng() % live.size()];
            // Three probes around one route: inside its prefix, just below it and just above it.
            // For 2001:db8::/32 the last two are 2001:db7 followed by all ones, and 2001:db9::.
            dsts.push_back(fill_from(rt->dst.addr, rt->dst.plen, rng));
            dsts.push_back(step(rt->dst.addr, -1));
            dsts.push_back(step(fill_from(rt->dst.addr, rt->dst.plen, rng, 1), 1));
        }
        for (const in6_addr& d : dsts) {
            in6_addr srcs[] = {in6_addr{}, fill_from(addr("2001:db8:5000::"), 36, rng),
                               fill_from(addr("2001:db8:5000::"), 44, rng, 2)};
            for (const in6_addr& s : srcs) {
                auto want = expected_path(d, s);
                auto got = actual_path(d, s);
                ASSERT_EQ(got.size(), want.size()) << "lookup path length";
                for (size_t i = 0; i < got.size(); i++) {
                    EXPECT_EQ(got[i].dlen, want[i].dlen);
                    EXPECT_EQ(got[i].slen, want[i].slen);
                    EXPECT_TRUE(ipv6_addr_equal(&got[i].dst, &want[i].dst));
                }
                if (HasFailure())
                    return;
            }
        }
    }

    void random_run(unsigned seed, bool internet, int fail_percent)
    {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // Both generators start from the seed, so a failing run can be repeated with the same seed
        // and number of operations.
        rng.seed(seed);
        fail_rng.seed(seed);
        int ops = ops_from_env();
        for (int op = 0; op < ops; op++) {
            unsigned r = rng() % 100;
            // 60 percent adds, 35 percent deletes, 5 percent deletes of a route that is not in the
            // tree; an empty table gets an add.
            if (r < 60 || live.empty()) {
                route_desc s = random_route_desc(internet);
                static const u16 flag_sets[] = {NLM_F_CREATE,
                                                NLM_F_CREATE,
                                                NLM_F_CREATE,
                                                NLM_F_CREATE | NLM_F_EXCL,
                                                NLM_F_CREATE | NLM_F_REPLACE,
                                                NLM_F_REPLACE,
                                                0,
                                                NLM_F_CREATE | NLM_F_APPEND,
                                                NLM_F_APPEND};
                u16 nl = flag_sets[rng() % 9];
                std::vector<fib6_info*> removed;
                int want = predict(s, nl, removed);
                std::set<fib6_info*> before(live.begin(), live.end());
                fib6_info* rt = make_route(tb, s);
                ASSERT_NE(rt, nullptr);
                // Node allocations may fail during this add alone; the rate goes back to 0 so that
                // the other operations and checks are not hit.
                fail_node_percent = fail_percent;
                int err = add(rt, nl);
                fail_node_percent = 0;
                // -ENOMEM is accepted just where success was predicted, and must leave the set of
                // routes as it was. Where predict gave another error, that error must come back
                // even with allocations failing.
                if (err == -ENOMEM && want == 0) {
                    EXPECT_EQ(std::set<fib6_info*>(live.begin(), live.end()), before);
                } else {
                    ASSERT_EQ(err, want) << "add op " << op;
                    std::set<fib6_info*> after(live.begin(), live.end());
                    if (!err) {
                        // On success, before is turned into the expected set: less what was
                        // replaced, plus rt. On a predicted error it stays as it is, so the same
                        // comparison below shows that no route came or went.
                        for (fib6_info* x : removed)
                            before.erase(x);
                        before.insert(rt);
                        // The new route's node and every ancestor carry the newest serial number.
                        int sernum = atomic_read(&net->ipv6.fib6_sernum);
                        for (fib6_node* fn = rt->node; fn; fn = fn->parent)
                            EXPECT_EQ(fn->sernum, sernum);
                    }
                    EXPECT_EQ(after, before);
                }
            } else if (r < 95) {
                ASSERT_EQ(del(live[rng() % live.size()]), 0);
            } else {
                // Built but not added, so it is in no node and del must refuse it; the test still
                // owns it and has to release it.
                fib6_info* stray = make_route(tb, random_route_desc(internet));
                EXPECT_EQ(del(stray), -ENOENT);
                put_route(stray);
            }
            // A fatal failure inside a helper ends just that helper, so it is checked here.
            // Stopping at the first bad operation spares the errors that would follow from it.
            ASSERT_NO_FATAL_FAILURE(check_tree());
            ASSERT_FALSE(HasFailure()) << "op " << op;
            ASSERT_NO_FATAL_FAILURE(check_lookups());
            ASSERT_FALSE(HasFailure()) << "op " << op;
        }
    }
};

TEST_F(Fib6TreeTest, RandomUniformPrefixes) { random_run(11, false, 0); }
TEST_F(Fib6TreeTest, RandomInternetMix) { random_run(12, true, 0); }
TEST_F(Fib6TreeTest, RandomWithNodeAllocationsFailing)
{
    nodes_refused = 0;
    random_run(13, true, 15);
    // Proves that allocations were really refused; without it a run that met no failure would pass
    // unnoticed.
    EXPECT_GT(nodes_refused, 0);
}

TEST_F(Fib6TreeTest, DefaultRouteTakesAndGivesBackTheRoot)
{
    ASSERT_EQ(add(route_desc{.dst = {}, .dlen = 0, .gw = 1}), 0);
    fib6_info* dflt = live.back();
    EXPECT_EQ(tb->root.leaf, dflt);
    EXPECT_EQ(dflt->node, &tb->root);
    EXPECT_EQ(lookup(addr("2001:db8::1"), {}), &tb->root);
    ASSERT_EQ(del(dflt), 0);
    EXPECT_EQ(tb->root.leaf, null_entry());
    EXPECT_EQ(tb->root.flags, FIB6_NODE_TABLE_ROOT | FIB6_NODE_ROOT | FIB6_NODE_RTINFO);
}

// The root's null leaf is taken without a reference and given back without one: adding and
// deleting the default route, or failing to add it, leaves the null route's count as it was.
TEST_F(Fib6TreeTest, DefaultRouteLeavesTheNullRouteCountAsItWas)
{
    unsigned before = refcount_read(&null_entry()->refcnt);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(add(route_desc{.dst = {}, .dlen = 0, .gw = 1}), 0);
        ASSERT_EQ(del(live.back()), 0);
        // A replace with nothing to replace fails after the descent took the root's leaf.
        ASSERT_EQ(add(route_desc{.dst = {}, .dlen = 0, .gw = 1}, NLM_F_REPLACE), -ENOENT);
        EXPECT_EQ(tb->root.leaf, null_entry());
        // A source route of ::/0 hangs its source tree off the root, which keeps its null leaf.
        ASSERT_EQ(add(route_desc{.dst = {}, .dlen = 0, .src = addr("2001:db8::"), .slen = 64}), 0);
        EXPECT_EQ(tb->root.leaf, null_entry());
        ASSERT_EQ(del(live.back()), 0);
    }
    EXPECT_EQ(refcount_read(&null_entry()->refcnt), before);
}

TEST_F(Fib6TreeTest, SiblingPrefixGetsAnIntermediateNodeWithBorrowedKey)
{
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8::"), .dlen = 32}), 0);
    fib6_info* a = live.back();
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48}), 0);
    fib6_node* fa = a->node;
    EXPECT_EQ(live.back()->node->parent, fa);
    unsigned nodes = net->ipv6.rt6_stats->fib_nodes;
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db9::"), .dlen = 32}), 0);
    // Two nodes: the /32 and the intermediate node at the first differing bit (31).
    EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, nodes + 2);
    fib6_node* in = fa->parent;
    // 2001:db8 and 2001:db9 differ in the last bit of the second group, which is bit 31. The node
    // there has no routes, so its flags lack FIB6_NODE_RTINFO and its leaf points at a route from
    // below that lends its key.
    EXPECT_EQ(in->bit, 31);
    EXPECT_FALSE(in->flags & FIB6_NODE_RTINFO);
    EXPECT_EQ(in->leaf, a);
    check_tree();
}

TEST_F(Fib6TreeTest, DuplicatesAndExclusiveAdds)
{
    route_desc s{.dst = addr("2001:db8::"), .dlen = 32, .gw = 1};
    ASSERT_EQ(add(s, NLM_F_CREATE), 0);
    EXPECT_EQ(add(s, NLM_F_CREATE), -EEXIST);
    route_desc other = s;
    other.gw = 0;
    // The gateway differs, so without NLM_F_EXCL this would be accepted as a new route; the equal
    // metric alone makes it fail.
    EXPECT_EQ(add(other, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    EXPECT_EQ(live.size(), 1u);
    // A duplicate of an expiring route refreshes its expiry (and still reports -EEXIST).
    route_desc e{.dst = addr("2001:db8:7::"), .dlen = 48, .flags = RTF_EXPIRES, .expires = jiffies + 100};
    ASSERT_EQ(add(e), 0);
    fib6_info* er = live.back();
    e.expires = jiffies + 500;
    EXPECT_EQ(add(e), -EEXIST);
    EXPECT_EQ(er->expires, e.expires);
    route_desc forever = e;
    // A duplicate without expiry makes the route permanent: the flag goes and the route leaves the
    // garbage collection list.
    forever.flags = 0;
    EXPECT_EQ(add(forever), -EEXIST);
    EXPECT_FALSE(er->flags & RTF_EXPIRES);
    EXPECT_TRUE(hlist_unhashed(&er->gc_link));
    check_tree();
}

TEST_F(Fib6TreeTest, GatewayRoutesFormARingAndReplaceTakesTheWholeGroup)
{
    route_desc s{.dst = addr("2001:db8::"), .dlen = 32};
    for (int gw = 1; gw <= 3; gw++) {
        s.gw = gw;
        ASSERT_EQ(add(s, NLM_F_CREATE | NLM_F_APPEND), 0);
    }
    for (fib6_info* rt : live)
        EXPECT_EQ(rt->sibling_count, 2u);
    check_tree();
    s.gw = 9;
    ASSERT_EQ(add(s, NLM_F_REPLACE), 0);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->sibling_count, 0u);
    EXPECT_EQ(routes_of(live[0]->node).size(), 1u);
    check_tree();
    // A replace that finds no route and may not create fails without a trace.
    EXPECT_EQ(add(route_desc{.dst = addr("2001:db9::"), .dlen = 32}, NLM_F_REPLACE), -ENOENT);
    check_tree();
}

TEST_F(Fib6TreeTest, SerialNumbersWrapToOne)
{
    atomic_set(&net->ipv6.fib6_sernum, 0x7ffffffe);
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8::"), .dlen = 32}), 0);
    EXPECT_EQ(live.back()->node->sernum, 0x7fffffff);
    // The number after 0x7fffffff is 1, so 0 and negative values are skipped. The add also renews
    // the nodes above, so the /32 node and the root get 1 too.
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48}), 0);
    EXPECT_EQ(live.back()->node->sernum, 1);
    EXPECT_EQ(live.back()->node->parent->sernum, 1);
    EXPECT_EQ(tb->root.sernum, 1);
    // Renews the route's own node but not its ancestors: the root keeps 1.
    fib6_update_sernum(net, live[0]);
    EXPECT_EQ(live[0]->node->sernum, 2);
    EXPECT_EQ(tb->root.sernum, 1);
}

TEST_F(Fib6TreeTest, SourceRoutesAndTheirDestinationNode)
{
    in6_addr s1 = addr("2001:db8:5000:1::"), s2 = addr("2001:db8:5000:2::");
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .src = s1, .slen = 64}), 0);
    fib6_info* a1 = live.back();
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .src = s2, .slen = 64}), 0);
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48}), 0);
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .metric = 10}), 0);
    fib6_info* plain = live.back();
    check_tree();
    // A source that matches no source route falls to the node's own routes.
    EXPECT_EQ(lookup(addr("2001:db8:2::1"), addr("2001:db8:6000::1"))->leaf, plain);
    ASSERT_EQ(del(plain), 0);
    // Destination matching only the source route's node but not the source: climbs past it.
    EXPECT_EQ(lookup(addr("2001:db8:2::1"), addr("2001:db8:6000::1")), &tb->root);
    // The /32 keeps its source tree; once its key (a1) goes it borrows another, possibly longer,
    // key, and the other source route is still found.
    ASSERT_EQ(del(a1), 0);
    check_tree();
    fib6_node* fn = lookup(addr("2001:db8:2::1"), addr("2001:db8:5000:2::9"));
    ASSERT_NE(fn, &tb->root);
    EXPECT_EQ(fn->leaf->src.plen, 64);
    // With plain and a1 deleted, live[0] is the route with source s2. The exact search finds it,
    // and gives null for the s1 that is gone.
    EXPECT_EQ(fib6_locate(&tb->root, &live[0]->dst.addr, 32, &s2, 64, true), live[0]->node);
    EXPECT_EQ(fib6_locate(&tb->root, &live[0]->dst.addr, 32, &s1, 64, true), nullptr);
}

// The count of source routes follows replacements: a replaced source route (and each member of
// its group) leaves the count, so that deleting what replaced it brings the count back to 0.
TEST_F(Fib6TreeTest, ReplacingASourceRouteKeepsTheSourceRouteCount)
{
    unsigned base_count = net->ipv6.fib6_routes_require_src;
    route_desc d{.dst = addr("2001:db8::"), .dlen = 32, .src = addr("2001:db8:5000:1::"), .slen = 64, .gw = 1};
    ASSERT_EQ(add(d), 0);
    d.gw = 2;
    ASSERT_EQ(add(d), 0);  // a second member of the group
    EXPECT_EQ(net->ipv6.fib6_routes_require_src, base_count + 2);
    d.gw = 3;
    // The replace removes both members and adds one: base_count + 2 - 2 + 1.
    ASSERT_EQ(add(d, NLM_F_REPLACE), 0);
    ASSERT_EQ(live.size(), 1u);
    check_tree();
    EXPECT_EQ(net->ipv6.fib6_routes_require_src, base_count + 1);
    ASSERT_EQ(del(live.back()), 0);
    EXPECT_EQ(net->ipv6.fib6_routes_require_src, base_count);
}

TEST_F(Fib6TreeTest, LocateExactAndNearest)
{
    ASSERT_EQ(add(route_desc{.dst = addr("2001:db8::"), .dlen = 32}), 0);
    fib6_node* n32 = live.back()->node;
    in6_addr d = addr("2001:db8:1::");
    EXPECT_EQ(fib6_locate(&tb->root, &d, 48, nullptr, 0, true), nullptr);
    // No /48 exists: the exact search above gives null, while this one settles for the nearest
    // node above it, the /32.
    EXPECT_EQ(fib6_locate(&tb->root, &d, 48, nullptr, 0, false), n32);
    in6_addr p = addr("2001:db8::");
    EXPECT_EQ(fib6_locate(&tb->root, &p, 32, nullptr, 0, true), n32);
}

}  // namespace
}  // namespace fib6test
