// The FIB trie against a linear model: random route sets (uniform and
// Internet-like prefix lengths, TOS, priorities, reject and local types,
// scopes, dead nexthops, main and local aliases in one merged trie) are
// built by random inserts, replaces, appends and deletes, with internal-node
// allocations failing at random; after every change the trie's invariants
// hold and lookups equal the model's longest covering prefix taken through
// the same alias order and filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>
#include <orvek/skbuff.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>

#include "fib_lookup.h"

namespace {

using namespace orvek;

// Index 0 is the plain TOS. random_route() draws a nonzero entry with 1 + rng() % 3, while lookups
// draw from all four.
constexpr u8 TOS_VALUES[] = {0, 0x04, 0x08, 0x10};

// What a route request describes; everything but prefix and DSCP is what
// its shared fib_info holds.
struct route_spec {
    // Host byte order, with the bits below plen zero. trie_model::lookup() finds a list by key &
    // mask(plen), so a stray host bit would make the route unreachable in the model.
    u32 prefix;
    u8 plen;
    u8 dscp;
    u8 type;
    u32 prio;
    u32 tb_id;
};

// fi is borrowed: the model takes no reference and relies on the alias in the trie to keep the
// object alive. It is compared by address and read for its scope and nexthop flags.
struct model_alias {
    route_spec r;
    fib_info* fi;
};

// Per (prefix, length, table): the aliases in list order.
using model_key = std::tuple<u32, u8, u32>;

// Each list is kept sorted by descending DSCP and, within one DSCP, by ascending priority.
// insert() and remove() find their place by that order, and lookup() takes the first alias that
// passes its filters.
struct trie_model {
    std::map<model_key, std::vector<model_alias>> lists;

    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. mask(24) is
    // 0xFFFFFF00.
    static u32 mask(u8 plen) { return plen ? ~u32(0) << (32 - plen) : 0; }

    // The alias search of an insert or delete within one list.
    static long find_alias(const std::vector<model_alias>& v, u8 dscp, u32 prio)
    {
        // Returns the first alias that does not sort before (dscp, prio), or -1 if all of them do.
        // With the list (0x10, 1), (0, 0), (0, 2), a search for (0, 1) returns 2, (0x08, 0)
        // returns 1 and (0, 3) returns -1.
        for (size_t i = 0; i < v.size(); i++) {
            const model_alias& a = v[i];
            if (a.r.dscp > dscp)
                continue;
            // A lower DSCP ends the search whatever its priority, so the result may belong to
            // another DSCP. Callers have to compare it themselves.
            if (a.r.prio >= prio || a.r.dscp < dscp)
                return long(i);
        }
        return -1;
    }

    // The flags are weighed in a fixed order: NLM_F_EXCL, then NLM_F_REPLACE, then an identical
    // alias, then a missing NLM_F_CREATE, and NLM_F_APPEND last. The errno has to equal the one
    // fib_table_insert() gives.
    int insert(const route_spec& r, fib_info* fi, unsigned nlflags)
    {
        // This creates the list on first use, and a refused insert may leave it empty.
        // find_alias() returns -1 for an empty list, and lookup() and all() find nothing in it.
        auto& v = lists[{r.prefix, r.plen, r.tb_id}];
        long pos = find_alias(v, r.dscp, r.prio);
        // Only an exact match of DSCP and priority opens the group handling. Any other position is
        // just the place to insert at.
        if (pos >= 0 && v[size_t(pos)].r.dscp == r.dscp && v[size_t(pos)].r.prio == r.prio) {
            if (nlflags & NLM_F_EXCL)
                return -EEXIST;
            size_t first = size_t(pos), end = first;
            long match = -1;
            for (; end < v.size() && v[end].r.dscp == r.dscp && v[end].r.prio == r.prio; end++) {
                // Identical means the same type and the same shared fib_info, compared by address.
                // Aliases that differ in either may stand side by side in one group.
                if (v[end].r.type == r.type && v[end].fi == fi) {
                    match = long(end);
                    break;
                }
            }
            if (nlflags & NLM_F_REPLACE) {
                // Replacing the first alias with itself changes nothing and succeeds. If the
                // identical alias stands further back, putting it in front would leave it twice in
                // the group, hence -EEXIST.
                if (match >= 0)
                    return size_t(match) == first ? 0 : -EEXIST;
                // Only the first alias of the group is overwritten; others of the same DSCP and
                // priority stay behind it.
                v[first] = {r, fi};
                return 0;
            }
            if (match >= 0)
                return -EEXIST;
            // A group of the same DSCP and priority is not enough: a new alias in it still needs
            // NLM_F_CREATE.
            if (!(nlflags & NLM_F_CREATE))
                return -ENOENT;
            if (nlflags & NLM_F_APPEND) {
                // The group ends at the first alias of another DSCP or
                // priority.
                size_t e = first;
                while (e < v.size() && v[e].r.dscp == r.dscp && v[e].r.prio == r.prio)
                    e++;
                v.insert(v.begin() + long(e), {r, fi});
            } else {
                // Without NLM_F_APPEND the new alias goes ahead of its equals, so lookups meet it
                // first.
                v.insert(v.begin() + long(first), {r, fi});
            }
            return 0;
        }
        if (!(nlflags & NLM_F_CREATE))
            return -ENOENT;
        // Inserting before pos keeps the list sorted. A pos of -1 means that every alias sorts
        // earlier, or that the list is empty.
        if (pos >= 0)
            v.insert(v.begin() + pos, {r, fi});
        else
            v.push_back({r, fi});
        return 0;
    }

    // Type 0 and priority 0 act as wildcards. A request with both takes the first alias of that
    // DSCP, whatever its type and priority.
    int remove(const route_spec& r, u8 type)
    {
        auto it = lists.find({r.prefix, r.plen, r.tb_id});
        if (it == lists.end())
            return -ESRCH;
        auto& v = it->second;
        // Searching with priority 0 lands on the first alias of the DSCP, so the scan below sees
        // all its priorities. If the DSCP is absent, pos may name a lower one; the loop then does
        // not run and the answer is -ESRCH.
        long pos = find_alias(v, r.dscp, 0);
        if (pos < 0)
            return -ESRCH;
        for (size_t i = size_t(pos); i < v.size() && v[i].r.dscp == r.dscp; i++) {
            if ((type == 0 || v[i].r.type == type) && (r.prio == 0 || v[i].r.prio == r.prio)) {
                v.erase(v.begin() + long(i));
                // The erase leaves v dangling, so nothing may use it between here and the return.
                if (v.empty())
                    lists.erase(it);
                return 0;
            }
        }
        return -ESRCH;
    }

    // The other fields count only when err is 0; check_lookup() stops at the errno otherwise.
    struct answer {
        int err;
        u32 prefix;
        u8 plen;
        fib_info* fi;
        u8 type;
    };

    // only: 0 for the merged trie, else the one table whose aliases count.
    answer lookup(u32 key, u8 tos, u8 scope, int oif, u32 only = 0) const
    {
        // Length outranks table: a /24 in main beats a /16 in local. Only at equal length does the
        // local table come first.
        for (int plen = 32; plen >= 0; plen--) {
            for (u32 tb : {u32(RT_TABLE_LOCAL), u32(RT_TABLE_MAIN)}) {
                if (only && tb != only)
                    continue;
                auto it = lists.find({key & mask(u8(plen)), u8(plen), tb});
                if (it == lists.end())
                    continue;
                for (const model_alias& a : it->second) {
                    // An alias with DSCP 0 serves every TOS; a nonzero one needs an exact match.
                    // The nonzero ones sort first, so the specific alias is tried before the
                    // general one.
                    if (a.r.dscp && a.r.dscp != tos)
                        continue;
                    // A larger scope number is a narrower scope, so this skips routes wider than
                    // the one asked for.
                    if (a.fi->fib_scope < scope)
                        continue;
                    // An error type ends the whole lookup, before any nexthop filter. The order
                    // matters because config() gives such routes no device, so a dead flag or an
                    // oif must not hide them.
                    if (int err = fib_props[a.r.type].error; err < 0)
                        return {err, 0, 0, nullptr, 0};
                    const fib_nh_common& nhc = a.fi->fib_nhv[0].nh_common;
                    // A dead or mismatching nexthop rules out only this alias. The search goes on
                    // with the next alias, then the other table, then shorter prefixes.
                    if ((nhc.nhc_flags & RTNH_F_DEAD) || (oif && oif != nhc.nhc_oif))
                        continue;
                    return {0, key & mask(u8(plen)), u8(plen), a.fi, a.r.type};
                }
            }
        }
        return {-EAGAIN, 0, 0, nullptr, 0};
    }

    std::vector<model_alias> all() const
    {
        std::vector<model_alias> out;
        for (auto& [k, v] : lists)
            out.insert(out.end(), v.begin(), v.end());
        return out;
    }
};

// Internal-node allocations fail with this probability while set.
std::mt19937 fail_rng;
// The failure draws have their own generator, so the number of node allocations does not shift the
// sequence the fixture's rng yields.
double fail_probability;
int failed_allocations;
int maybe_fail(int)
{
    // With a probability of 0 the comparison short-circuits and no random number is consumed.
    bool fail = fail_probability > 0 && std::uniform_real_distribution<>(0, 1)(fail_rng) < fail_probability;
    failed_allocations += fail;
    return fail;
}

// Trie and model change in step through insert() and remove(). A test that calls the table
// functions directly must leave the trie as the model has it, since TearDown() deletes exactly the
// model's routes and then expects an empty trie. RTNL is held from SetUp() to TearDown().
class FibTrieModel : public ::testing::Test {
protected:
    fib_table* main_tb = nullptr;
    fib_table* local_tb = nullptr;
    trie_model model;
    std::mt19937 rng{12345};
    int lo = 0;

    void SetUp() override
    {
        rtnl_lock();
        main_tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
        // Passing main_tb makes the local table an alias over main's trie, so a lookup in main_tb
        // also meets local routes.
        local_tb = fib_trie_table(RT_TABLE_LOCAL, main_tb);
        ASSERT_NE(main_tb, nullptr);
        ASSERT_NE(local_tb, nullptr);
        ASSERT_NE(init_net.loopback_dev, nullptr);
        lo = init_net.loopback_dev->ifindex;
    }

    void TearDown() override
    {
        // The failure state is global, so it is switched off before the cleanup and does not leak
        // into the next test.
        fail_probability = 0;
        fib_trie_set_fail_alloc(nullptr);
        for (const model_alias& a : model.all()) {
            fib_config cfg = config(a.r, 0);
            // One delete per model alias must succeed, which shows that the trie lost none of
            // them.
            EXPECT_EQ(fib_table_delete(&init_net, a.r.tb_id == RT_TABLE_LOCAL ? local_tb : main_tb, &cfg, nullptr), 0);
        }
        EXPECT_EQ(fib_trie_check(main_tb), 0);
        // An empty root slot shows the converse: the trie held nothing that the model did not know
        // of.
        EXPECT_EQ(fib_table_trie(main_tb)->kv[0].tnode[0], nullptr);
        // The local table goes first, because in the merged setup it uses the trie that belongs to
        // main_tb.
        fib_free_table(local_tb);
        fib_free_table(main_tb);
        rtnl_unlock();
    }

    fib_config config(const route_spec& r, unsigned nlflags) const
    {
        fib_config cfg = {};
        cfg.fc_dst = cpu_to_be32(r.prefix);
        cfg.fc_dst_len = r.plen;
        cfg.fc_dscp = r.dscp;
        cfg.fc_type = r.type;
        cfg.fc_priority = r.prio;
        cfg.fc_table = r.tb_id;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_nlflags = nlflags;
        cfg.fc_nlinfo.nl_net = &init_net;
        // Error types take no device and get universe scope; the others get host scope. Lookups
        // with a narrower scope therefore skip the error routes and can still find the others.
        if (fib_props[r.type].error) {
            cfg.fc_scope = RT_SCOPE_UNIVERSE;
        } else {
            // Host-scope routes through the loopback device need no
            // address state on it.
            cfg.fc_scope = RT_SCOPE_HOST;
            cfg.fc_oif = lo;
        }
        return cfg;
    }

    // The mix compares one draw from 0 to 99 with cumulative bounds: 75 fails < 60 and < 71 but
    // passes < 82, giving /23. It never yields /0 or anything longer than /24; those come from the
    // uniform branch.
    u8 random_plen(bool internet_mix)
    {
        if (!internet_mix)
            return u8(std::uniform_int_distribution<>(0, 32)(rng));
        int p = std::uniform_int_distribution<>(0, 99)(rng);
        if (p < 60)
            return 24;
        if (p < 71)
            return 22;
        if (p < 82)
            return 23;
        if (p < 87)
            return 20;
        if (p < 92)
            return 21;
        if (p < 95)
            return 19;
        if (p < 99)
            return u8(std::uniform_int_distribution<>(16, 18)(rng));
        return u8(std::uniform_int_distribution<>(8, 15)(rng));
    }

    // Keys cluster in a few /8s so that prefixes nest and share nodes.
    u32 random_key()
    {
        static const u32 firsts[] = {10, 172, 192, 8, 100};
        u32 first = firsts[std::uniform_int_distribution<>(0, 4)(rng)];
        return (first << 24) | (rng() & 0x00FFFFFFu);
    }

    route_spec random_route(bool internet_mix)
    {
        static const u8 types[] = {RTN_UNICAST, RTN_UNICAST, RTN_UNICAST, RTN_LOCAL,
                                   RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT};
        route_spec r = {};
        r.plen = random_plen(internet_mix);
        r.prefix = random_key() & trie_model::mask(r.plen);
        // About one route in six has a nonzero DSCP.
        r.dscp = std::uniform_int_distribution<>(0, 5)(rng) == 0 ? TOS_VALUES[1 + rng() % 3] : 0;
        r.type = types[rng() % 7];
        // Only three priorities, so that routes for the same prefix often collide and form groups.
        r.prio = u32(rng() % 3);
        // RTN_LOCAL routes always go to the local table; about a fifth of the others join them, so
        // both tables hold aliases of the same prefixes.
        r.tb_id = (r.type == RTN_LOCAL || rng() % 5 == 0) ? u32(RT_TABLE_LOCAL) : u32(RT_TABLE_MAIN);
        return r;
    }

    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well. The same holds for remove() and the check functions.
    void insert(const route_spec& r, unsigned nlflags)
    {
        fib_config cfg = config(r, nlflags);
        fib_table* tb = r.tb_id == RT_TABLE_LOCAL ? local_tb : main_tb;
        // The model needs the shared fib_info the route will use: make it
        // (or find it) first, then let the insert share it.
        fib_info* fi = fib_create_info(&cfg, nullptr);
        ASSERT_FALSE(IS_ERR(fi));
        int got = fib_table_insert(&init_net, tb, &cfg, nullptr);
        int want;
        // The errno is accepted as it is and the model stays untouched. If the failed insert had
        // altered the trie, the later checks against the model would show it.
        if (got == -ENOMEM) {
            want = -ENOMEM;  // the joining node could not be had: nothing changed
        } else {
            want = model.insert(r, fi, nlflags);
        }
        // Drops the reference taken by fib_create_info(). It is held until the model has compared
        // fi by address; from here on only the trie's aliases keep the object alive.
        fib_release_info(fi);
        ASSERT_EQ(got, want) << std::hex << r.prefix << "/" << std::dec << int(r.plen) << " flags " << nlflags;
    }

    void remove(const route_spec& r, u8 type)
    {
        fib_config cfg = config(r, 0);
        cfg.fc_type = type;
        // Scope, device and protocol are cleared so that they do not narrow the delete; the model
        // matches on DSCP, type and priority alone.
        cfg.fc_scope = RT_SCOPE_NOWHERE;
        cfg.fc_oif = 0;
        cfg.fc_protocol = 0;
        fib_table* tb = r.tb_id == RT_TABLE_LOCAL ? local_tb : main_tb;
        int got = fib_table_delete(&init_net, tb, &cfg, nullptr);
        ASSERT_EQ(got, model.remove(r, type)) << std::hex << r.prefix << "/" << std::dec << int(r.plen);
    }

    void check_lookup(u32 key, u8 tos, u8 scope, int oif, fib_table* tb = nullptr, u32 only = 0)
    {
        ipv4_flow fl4 = {};
        fl4.daddr = cpu_to_be32(key);
        fl4.flowi4_tos = tos;
        fl4.flowi4_scope = scope;
        fl4.flowi4_oif = oif;
        fib_result res = {};
        rcu_read_lock();
        // LOOKUP_F_NOREF takes no reference on the fib_info, so there is none to drop. After the
        // read section res.fi is only compared, and RTNL is still held.
        int err = fib_table_lookup(tb ? tb : main_tb, &fl4, &res, LOOKUP_F_NOREF);
        rcu_read_unlock();
        trie_model::answer want = model.lookup(key, tos, scope, oif, only);
        ASSERT_EQ(err, want.err) << std::hex << "key " << key << " tos " << int(tos) << std::dec << " scope "
                                 << int(scope) << " oif " << oif;
        if (err)
            return;
        ASSERT_EQ(be32_to_cpu(res.prefix), want.prefix) << std::hex << "key " << key;
        ASSERT_EQ(res.prefixlen, want.plen) << std::hex << "key " << key;
        ASSERT_EQ(res.fi, want.fi) << std::hex << "key " << key;
        ASSERT_EQ(res.type, want.type) << std::hex << "key " << key;
    }

    void check_all_lookups(int random_count)
    {
        ASSERT_EQ(fib_trie_check(main_tb), 0);
        std::vector<u32> keys = {0, 0xFFFFFFFFu};
        // Even rounds draw from the clustered /8s, where routes are likely, and odd rounds from
        // the whole address space, where mostly short prefixes match.
        for (int i = 0; i < random_count; i++)
            keys.push_back(i % 2 ? u32(rng()) : random_key());
        for (const model_alias& a : model.all()) {
            u32 end = a.r.prefix | ~trie_model::mask(a.r.plen);
            for (u32 k : {a.r.prefix, end, a.r.prefix - 1, end + 1, a.r.prefix | (u32(rng()) & ~trie_model::mask(a.r.plen))})
                keys.push_back(k);
        }
        static const u8 scopes[] = {RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_HOST, RT_SCOPE_NOWHERE};
        for (u32 k : keys) {
            u8 tos = TOS_VALUES[rng() % 4];
            u8 scope = rng() % 4 == 0 ? scopes[rng() % 4] : u8(RT_SCOPE_UNIVERSE);
            // lo + 1000 is a device no route here uses, so only an error route can answer such a
            // lookup.
            int oif = rng() % 6 == 0 ? (rng() % 2 ? lo : lo + 1000) : 0;
            ASSERT_NO_FATAL_FAILURE(check_lookup(k, tos, scope, oif));
        }
    }

    // About half of the steps insert, three in ten delete and two in ten toggle a nexthop. The
    // trie's structure is checked after each step; comparing lookups is left to the caller.
    void random_batch(int ops, bool internet_mix)
    {
        auto existing = model.all();
        for (int i = 0; i < ops; i++) {
            int op = std::uniform_int_distribution<>(0, 9)(rng);
            if (op < 5 || existing.empty()) {
                // The last two sets lack NLM_F_CREATE and so exercise the refusals, and the
                // replace of an existing alias.
                static const unsigned flag_sets[] = {NLM_F_CREATE, NLM_F_CREATE | NLM_F_EXCL,
                                                     NLM_F_CREATE | NLM_F_APPEND, NLM_F_CREATE | NLM_F_REPLACE,
                                                     NLM_F_REPLACE, 0};
                route_spec r = random_route(internet_mix);
                // Often a prefix already present, so that groups form.
                if (!existing.empty() && rng() % 2) {
                    const route_spec& e = existing[rng() % existing.size()].r;
                    r.prefix = e.prefix;
                    r.plen = e.plen;
                    r.tb_id = e.tb_id;
                    // Taking over the table of an existing route could put a local route into
                    // main, which random_route() never does, so the type falls back to unicast.
                    r.type = r.tb_id == RT_TABLE_MAIN && r.type == RTN_LOCAL ? u8(RTN_UNICAST) : r.type;
                    // Copying DSCP and priority too puts the new route into the same group, where
                    // the replace, append and duplicate rules apply.
                    if (rng() % 2) {
                        r.dscp = e.dscp;
                        r.prio = e.prio;
                    }
                }
                ASSERT_NO_FATAL_FAILURE(insert(r, flag_sets[rng() % 6]));
            } else if (op < 8) {
                const route_spec r = existing[rng() % existing.size()].r;
                // With type 0 the delete may take a different alias than the one picked; both
                // sides have to choose the same one.
                ASSERT_NO_FATAL_FAILURE(remove(r, rng() % 2 ? r.type : u8(0)));
            } else {
                // A nexthop goes down or comes back (as a device event would
                // mark it).
                fib_info* fi = existing[rng() % existing.size()].fi;
                // The fib_info is shared, so this flips every route that uses it. The model reads
                // the flag through the same pointer and needs no update.
                fi->fib_nhv[0].nh_common.nhc_flags ^= RTNH_F_DEAD;
            }
            ASSERT_EQ(fib_trie_check(main_tb), 0) << "after step " << i;
            // The snapshot is renewed after each step because a delete or replace may have freed a
            // fib_info that an old entry still points to.
            existing = model.all();
        }
    }

    void revive_all()
    {
        // Clears the bit instead of toggling it: a shared fib_info comes up once per route, and a
        // second toggle would kill it again.
        for (const model_alias& a : model.all())
            a.fi->fib_nhv[0].nh_common.nhc_flags &= u8(~RTNH_F_DEAD);
    }
};

TEST_F(FibTrieModel, EmptyTableAnswersAgainForEveryKey)
{
    for (u32 k : {0u, 1u, 0x0A000001u, 0xFFFFFFFFu})
        ASSERT_NO_FATAL_FAILURE(check_lookup(k, 0, 0, 0));
}

TEST_F(FibTrieModel, HostRouteAndDefaultRouteBacktrack)
{
    route_spec host = {0x0A000001u, 32, 0, RTN_UNICAST, 0, RT_TABLE_MAIN};
    route_spec def = {0, 0, 0, RTN_UNREACHABLE, 0, RT_TABLE_MAIN};
    ASSERT_NO_FATAL_FAILURE(insert(host, NLM_F_CREATE));
    ASSERT_NO_FATAL_FAILURE(insert(def, NLM_F_CREATE));
    EXPECT_EQ(main_tb->tb_num_default, 1);
    // The first key hits the /32. The other two are its neighbours, which lead towards the same
    // leaf but must fall back to the default route and its error.
    ASSERT_NO_FATAL_FAILURE(check_lookup(0x0A000001u, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(check_lookup(0x0A000002u, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(check_lookup(0x0A000000u, 0, 0, 0));
    ipv4_flow fl4 = {};
    fl4.daddr = cpu_to_be32(0x0A000002u);
    fib_result res = {};
    EXPECT_EQ(fib_table_lookup(main_tb, &fl4, &res, LOOKUP_F_NOREF), -EHOSTUNREACH);
}

TEST_F(FibTrieModel, TosRouteServesOnlyItsTos)
{
    ASSERT_NO_FATAL_FAILURE(insert({0x0A000000u, 8, 0, RTN_UNICAST, 0, RT_TABLE_MAIN}, NLM_F_CREATE));
    // This alias sorts ahead of the DSCP 0 one in the same list. TOS 0x10 stops at it, while TOS
    // 0x08 passes over it and reaches the unicast route.
    ASSERT_NO_FATAL_FAILURE(insert({0x0A000000u, 8, 0x10, RTN_PROHIBIT, 0, RT_TABLE_MAIN}, NLM_F_CREATE));
    ipv4_flow fl4 = {};
    fl4.daddr = cpu_to_be32(0x0A010203u);
    fib_result res = {};
    fl4.flowi4_tos = 0x10;
    EXPECT_EQ(fib_table_lookup(main_tb, &fl4, &res, LOOKUP_F_NOREF), -EACCES);
    fl4.flowi4_tos = 0x08;
    EXPECT_EQ(fib_table_lookup(main_tb, &fl4, &res, LOOKUP_F_NOREF), 0);
    EXPECT_EQ(res.type, RTN_UNICAST);
}

TEST_F(FibTrieModel, ReplaceAndDuplicateAnswers)
{
    route_spec r = {0xC0A80100u, 24, 0, RTN_UNICAST, 5, RT_TABLE_MAIN};
    ASSERT_NO_FATAL_FAILURE(insert(r, NLM_F_CREATE));
    // The same route again: a duplicate without replace, a no-op with it.
    fib_config cfg = config(r, NLM_F_CREATE);
    // The direct calls in this test bypass the model, so each must either fail, change nothing or
    // be undone before the end.
    EXPECT_EQ(fib_table_insert(&init_net, main_tb, &cfg, nullptr), -EEXIST);
    cfg = config(r, NLM_F_CREATE | NLM_F_REPLACE);
    EXPECT_EQ(fib_table_insert(&init_net, main_tb, &cfg, nullptr), 0);
    cfg = config(r, NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(fib_table_insert(&init_net, main_tb, &cfg, nullptr), -EEXIST);
    // Appended behind a blackhole of the same priority, the duplicate is
    // no longer first: replace answers -EEXIST.
    route_spec bh = r;
    bh.type = RTN_BLACKHOLE;
    fib_config bcfg = config(bh, NLM_F_CREATE);
    EXPECT_EQ(fib_table_insert(&init_net, main_tb, &bcfg, nullptr), 0);
    cfg = config(r, NLM_F_REPLACE);
    EXPECT_EQ(fib_table_insert(&init_net, main_tb, &cfg, nullptr), -EEXIST);
    // Not existing and no create flag.
    route_spec other = {0xC0A80200u, 24, 0, RTN_UNICAST, 0, RT_TABLE_MAIN};
    cfg = config(other, NLM_F_REPLACE);
    EXPECT_EQ(fib_table_insert(&init_net, main_tb, &cfg, nullptr), -ENOENT);
    // Removes the blackhole the model never learned of, so that TearDown() finds the trie empty.
    bcfg = config(bh, 0);
    EXPECT_EQ(fib_table_delete(&init_net, main_tb, &bcfg, nullptr), 0);
}

TEST_F(FibTrieModel, SameAttributesShareOneFibInfo)
{
    route_spec a = {0x0A000000u, 8, 0, RTN_UNICAST, 0, RT_TABLE_MAIN};
    route_spec b = {0x0B000000u, 8, 0, RTN_UNICAST, 0, RT_TABLE_MAIN};
    ASSERT_NO_FATAL_FAILURE(insert(a, NLM_F_CREATE));
    ASSERT_NO_FATAL_FAILURE(insert(b, NLM_F_CREATE));
    auto all = model.all();
    ASSERT_EQ(all.size(), 2u);
    // The routes differ only in prefix, which a fib_info does not hold, so the second insert has
    // to find the first one's object.
    EXPECT_EQ(all[0].fi, all[1].fi);
    // One reference per alias; those taken in insert() have been released by now.
    EXPECT_EQ(refcount_read(&all[0].fi->fib_treeref), 2u);
}

struct model_case {
    // Becomes the suffix of the test name, so it must be unique and made of letters and digits.
    const char* name;
    bool internet_mix;
    double fail;
    int batches;
    int ops;
};

class FibTrieRandom : public FibTrieModel, public ::testing::WithParamInterface<model_case> {};

TEST_P(FibTrieRandom, LookupsEqualTheLinearModel)
{
    const model_case& c = GetParam();
    // The seed derives from the case alone, so each case replays the same operations: Uniform
    // gives 12 * 7919 + 150 = 95178.
    rng.seed(unsigned(c.batches * 7919 + c.ops + (c.internet_mix ? 1 : 0) + int(c.fail * 100)));
    // fail_rng is global and keeps its state between tests; reseeding makes the failures
    // independent of which tests ran before.
    fail_rng.seed(99);
    fail_probability = c.fail;
    failed_allocations = 0;
    fib_trie_set_fail_alloc(c.fail > 0 ? maybe_fail : nullptr);
    for (int b = 0; b < c.batches; b++) {
        ASSERT_NO_FATAL_FAILURE(random_batch(c.ops, c.internet_mix)) << "batch " << b;
        ASSERT_NO_FATAL_FAILURE(check_all_lookups(200)) << "batch " << b;
        // Nexthops stay dead over up to three batches, then all come back, so lookups are compared
        // in both states.
        if (b % 3 == 2) {
            revive_all();
            ASSERT_NO_FATAL_FAILURE(check_all_lookups(50)) << "batch " << b;
        }
    }
    revive_all();
    if (c.fail > 0) {
        // Without this the case could pass although the failing path was never taken.
        EXPECT_GT(failed_allocations, 0);
    }
}

TEST_F(FibTrieModel, UnmergeSplitsLocalAliasesIntoTheirOwnTrie)
{
    rng.seed(777);
    ASSERT_NO_FATAL_FAILURE(random_batch(400, true));
    revive_all();
    fib_table* old_local = local_tb;
    fib_table* own = fib_trie_unmerge(old_local);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, old_local);
    // A table that already has its own trie is returned unchanged.
    EXPECT_EQ(fib_trie_unmerge(own), own);
    fib_table_flush_external(main_tb);
    // local_tb must name the new table before the old one is freed, because the checks below and
    // TearDown() go through it.
    local_tb = own;
    fib_free_table(old_local);
    ASSERT_EQ(fib_trie_check(main_tb), 0);
    ASSERT_EQ(fib_trie_check(local_tb), 0);
    std::vector<u32> keys;
    for (const model_alias& a : model.all())
        keys.insert(keys.end(), {a.r.prefix, a.r.prefix | ~trie_model::mask(a.r.plen), u32(rng())});
    for (u32 k : keys) {
        // The tries are separate now, so each is compared with the model restricted to its own
        // table: main must no longer answer from a local alias.
        ASSERT_NO_FATAL_FAILURE(check_lookup(k, 0, 0, 0, main_tb, RT_TABLE_MAIN));
        ASSERT_NO_FATAL_FAILURE(check_lookup(k, 0, 0, 0, local_tb, RT_TABLE_LOCAL));
    }
}

const model_case model_cases[] = {
    {"Uniform", false, 0, 12, 150},
    {"InternetMix", true, 0, 12, 300},
    {"FailingNodeAllocations", true, 0.2, 10, 200},
    {"UniformFailingOften", false, 0.5, 8, 150},
};

INSTANTIATE_TEST_SUITE_P(Sets, FibTrieRandom, ::testing::ValuesIn(model_cases),
                         [](const ::testing::TestParamInfo<model_case>& i) { return i.param.name; });

}  // namespace

namespace {

using namespace orvek;

// Dumps of one table into buffers with room for one message: each call
// stops inside a leaf when the next alias does not fit and the next call
// goes on at that alias; every route comes out once, in key order.
TEST(FibTrieDump, ResumesMidLeafWithOneMessageBuffers)
{
    rtnl_lock();
    fib_table* tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
    ASSERT_NE(tb, nullptr);
    struct route {
        u32 dst;
        u8 len;
        u32 prio;
    };
    // Three aliases in one leaf (10.0.0.0 /8 and /16, two priorities), the
    // last possible key, and others between.
    const route routes[] = {{0x0A000000u, 8, 1}, {0x0A000000u, 8, 2}, {0x0A000000u, 16, 0},
                            {0x0A140000u, 16, 0}, {0xC0000000u, 2, 0}, {0xFFFFFFFFu, 32, 0}};
    for (const route& r : routes) {
        fib_config cfg = {};
        cfg.fc_dst = cpu_to_be32(r.dst);
        cfg.fc_dst_len = r.len;
        cfg.fc_type = RTN_BLACKHOLE;
        cfg.fc_priority = r.prio;
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_nlflags = NLM_F_CREATE;
        ASSERT_EQ(fib_table_insert(&init_net, tb, &cfg, nullptr), 0);
    }
    sk_buff* req = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(req, nullptr);
    nlmsghdr req_hdr = {};
    req_hdr.nlmsg_seq = 9;
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = &req_hdr;
    fib_dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    // The route message of a blackhole route: header, table, destination,
    // priority; room for one and not two.
    const unsigned one = unsigned(NLMSG_ALIGN(16 + 12) + 3 * 8);
    // The priority tells apart the three routes that share destination 10.0.0.0.
    std::vector<std::pair<u32, u32>> seen;  // (dst, priority)
    // cb carries the position from one call to the next. Six routes need six calls and a final
    // empty one; the bound ends the test if the dump never advances.
    for (int calls = 0; calls < 20; calls++) {
        sk_buff* skb = alloc_skb(one + one / 2, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // Allocation rounds up: keep only the room asked for.
        skb_reserve(skb, (skb_tailroom(skb) - int(one + one / 2)) & ~3);
        rcu_read_lock();
        int err = fib_table_dump(tb, skb, &cb, &filter);
        rcu_read_unlock();
        int got = 0;
        for (unsigned off = 0; off + 16 <= skb->len;) {
            auto* h = reinterpret_cast<nlmsghdr*>(skb->data + off);
            EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
            EXPECT_EQ(h->nlmsg_seq, 9u);
            EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
            u32 dst = 0, prio = 0;
            // What is left for attributes after both headers, 52 - 28 = 24 bytes here; nla_next()
            // counts it down.
            int rem = int(h->nlmsg_len) - 16 - 12;
            for (auto* a = reinterpret_cast<nlattr*>(skb->data + off + 16 + 12); nla_ok(a, rem); a = nla_next(a, &rem)) {
                if (nla_type(a) == RTA_DST)
                    dst = be32_to_cpu(be32(nla_get_u32(a)));
                if (nla_type(a) == RTA_PRIORITY)
                    prio = nla_get_u32(a);
            }
            seen.emplace_back(dst, prio);
            got++;
            off += NLMSG_ALIGN(h->nlmsg_len);
        }
        kfree_skb(skb);
        // An empty buffer alone does not end the walk; the dump must also have returned no error.
        if (err >= 0 && got == 0)
            break;  // the walk is over
        EXPECT_LE(got, 1);
    }
    // Within one key the longer prefix comes first, so the /16 with priority 0 precedes the two /8
    // routes, which follow by priority.
    const std::vector<std::pair<u32, u32>> want = {{0x0A000000u, 0}, {0x0A000000u, 1}, {0x0A000000u, 2},
                                                   {0x0A140000u, 0}, {0xC0000000u, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(seen, want);
    kfree_skb(req);
    // The flush reports how many routes it removed; all six must go and leave the root slot empty.
    EXPECT_EQ(fib_table_flush(&init_net, tb, true), 6);
    EXPECT_EQ(fib_table_trie(tb)->kv[0].tnode[0], nullptr);
    fib_free_table(tb);
    rtnl_unlock();
}

}  // namespace
