// Bytes as route adds, deletes and lookups on a fresh FIB6 table, checked against a model: every add
// answers as the model says (-EEXIST for a second route of one prefix pair and metric), every lookup
// and each of its backtracking steps reaches the node the model's longest destination, then longest
// source, names, holding exactly the model's routes, and the route counters follow.
//
// Input: records of an operation byte (bits 0-1: add, delete, lookup, lookup; bits 2-3: metric;
// bit 4: source-specific; bit 5: lookup from the source pool), a destination length byte (modulo
// 129), a source length byte (modulo 129) and eight key bytes (the destination's first half is
// 2001:db8: and the key, its second half the key reversed; the source is 2001:db8:5000: with the
// first two key bytes).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>
#include <orvek/start.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "ip6_fib_internal.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

constexpr u32 METRICS[] = {1, 256, 1024, 4096};

using addr_t = std::array<u8, 16>;
// (destination, length, source, length, metric) -> route.
using key_t = std::tuple<int, addr_t, int, addr_t, u32>;

addr_t bytes_of(const in6_addr& a)
{
    addr_t b;
    std::memcpy(b.data(), a.s6_addr, 16);
    return b;
}

in6_addr masked(const in6_addr& a, int plen)
{
    in6_addr p;
    ipv6_addr_prefix(&p, &a, plen);
    return p;
}

void fail(const char* what, int got, int want)
{
    std::fprintf(stderr, "fib6: %s: got %d, model %d\n", what, got, want);
    std::abort();
}

struct state {
    struct net* net = &init_net;
    fib6_table* tb = nullptr;
    std::map<key_t, fib6_info*> model;

    int add(const in6_addr& d, int dl, const in6_addr& s, int sl, u32 metric)
    {
        fib6_info* rt = fib6_info_alloc(GFP_KERNEL, true);
        if (!rt)
            return -ENOMEM;
        rt->table = tb;
        rt->dst = {masked(d, dl), dl};
        rt->src = {masked(s, sl), sl};
        rt->metric = metric;
        rt->type = RTN_BLACKHOLE;
        rt->flags = RTF_UP | RTF_REJECT;
        nlmsghdr h = {};
        h.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
        nl_info info = {};
        info.nlh = &h;
        info.nl_net = net;
        spin_lock_bh(&tb->lock);
        int err = fib6_add(&tb->root, rt, &info, nullptr);
        spin_unlock_bh(&tb->lock);
        if (err)
            fib6_info_release(rt);
        else
            model[{dl, bytes_of(rt->dst.addr), sl, bytes_of(rt->src.addr), metric}] = rt;
        return err;
    }

    int del(fib6_info* rt)
    {
        nl_info info = {};
        info.nl_net = net;
        spin_lock_bh(&tb->lock);
        int err = fib6_del(rt, &info);
        spin_unlock_bh(&tb->lock);
        return err;
    }

    // The groups a lookup visits, longest destination first, and within one the source routes
    // from the longest source, then the routes without source.
    std::vector<std::pair<int, int>> expected(const in6_addr& d, const in6_addr& s)
    {
        std::vector<std::pair<int, int>> path;
        for (int L = 128; L >= 0; L--) {
            std::map<int, bool, std::greater<int>> srcs;
            bool plain = false;
            for (auto& [k, rt] : model) {
                if (std::get<0>(k) != L || !ipv6_prefix_equal(&d, &rt->dst.addr, L))
                    continue;
                int sl = std::get<2>(k);
                if (!sl)
                    plain = true;
                else if (ipv6_prefix_equal(&s, &rt->src.addr, sl))
                    srcs[sl] = true;
            }
            for (auto& [sl, _] : srcs)
                path.push_back({L, sl});
            if (plain)
                path.push_back({L, 0});
        }
        return path;
    }

    void lookup(const in6_addr& d, const in6_addr& s)
    {
        auto want = expected(d, s);
        size_t i = 0;
        in6_addr sa = s;
        rcu_read_lock();
        for (fib6_node* fn = fib6_node_lookup(&tb->root, &d, &s); fn; fn = fib6_backtrack(fn, &sa)) {
            if (fn->leaf == net->ipv6.fib6_null_entry)
                break;
            if (i >= want.size())
                fail("lookup visits a node the model does not have", int(i), int(want.size()));
            if (fn->leaf->dst.plen != want[i].first || fn->leaf->src.plen != want[i].second)
                fail("lookup prefix lengths", fn->leaf->dst.plen * 1000 + fn->leaf->src.plen,
                     want[i].first * 1000 + want[i].second);
            int n = 0;
            u32 last = 0;
            for (fib6_info* rt = fn->leaf; rt; rt = rt->next, n++) {
                if (rt->node != fn || rt->metric < last ||
                    !model.count(
                        {rt->dst.plen, bytes_of(rt->dst.addr), rt->src.plen, bytes_of(rt->src.addr), rt->metric}))
                    fail("node routes", n, 0);
                last = rt->metric;
            }
            i++;
        }
        rcu_read_unlock();
        if (i != want.size())
            fail("lookup path length", int(i), int(want.size()));
    }
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    // Boot started the FIB6 layer and made the namespace's null entry.
    if (!init_net.ipv6.fib6_null_entry)
        std::abort();
    // One table for every input: each input leaves it empty.
    state st;
    st.tb = fib6_new_table(st.net, 1000);
    if (!st.tb)
        std::abort();
    u32 entries = st.net->ipv6.rt6_stats->fib_rt_entries;
    u32 nodes = st.net->ipv6.rt6_stats->fib_nodes;
    u8 rec[11];
    while (in->take(rec, sizeof(rec))) {
        int op = rec[0] & 3;
        u32 metric = METRICS[(rec[0] >> 2) & 3];
        bool with_src = rec[0] & 0x10;
        int dl = rec[1] % 129;
        int sl = with_src ? rec[2] % 129 : 0;
        in6_addr d = {}, s = {};
        d.s6_addr[0] = 0x20;
        d.s6_addr[1] = 0x01;
        d.s6_addr[2] = 0x0d;
        d.s6_addr[3] = 0xb8;
        for (int i = 0; i < 8; i++) {
            d.s6_addr[4 + i] = rec[3 + i];
            if (i < 4)
                d.s6_addr[12 + i] = rec[10 - i];
        }
        s.s6_addr[0] = 0x20;
        s.s6_addr[1] = 0x01;
        s.s6_addr[2] = 0x0d;
        s.s6_addr[3] = 0xb8;
        s.s6_addr[4] = 0x50;
        s.s6_addr[6] = rec[3];
        s.s6_addr[7] = rec[4];
        if (op == 0) {
            key_t k{dl, bytes_of(masked(d, dl)), sl, bytes_of(masked(s, sl)), metric};
            int want = st.model.count(k) ? -EEXIST : 0;
            int got = st.add(d, dl, s, sl, metric);
            if (got != want)
                fail("add", got, want);
        } else if (op == 1) {
            key_t k{dl, bytes_of(masked(d, dl)), sl, bytes_of(masked(s, sl)), metric};
            auto it = st.model.find(k);
            if (it == st.model.end())
                it = st.model.lower_bound(k);
            if (it == st.model.end())
                continue;
            fib6_info* rt = it->second;
            st.model.erase(it);
            if (int got = st.del(rt))
                fail("delete", got, 0);
            if (st.del(rt) != -ENOENT)
                fail("second delete", 0, -ENOENT);
            fib6_info_release(rt);
        } else {
            st.lookup(d, (rec[0] & 0x20) ? s : in6_addr{});
        }
        if (st.net->ipv6.rt6_stats->fib_rt_entries - entries != st.model.size())
            fail("route entries", int(st.net->ipv6.rt6_stats->fib_rt_entries - entries), int(st.model.size()));
    }
    for (auto& [k, rt] : st.model) {
        if (st.del(rt))
            fail("final delete", -1, 0);
        fib6_info_release(rt);
    }
    if (st.tb->root.leaf != st.net->ipv6.fib6_null_entry || st.tb->root.left || st.tb->root.right ||
        st.tb->root.subtree)
        fail("empty table keeps nodes", 0, 0);
    if (st.net->ipv6.rt6_stats->fib_nodes != nodes)
        fail("node count", int(st.net->ipv6.rt6_stats->fib_nodes), int(nodes));
    rcu_barrier();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
