// The route set-up's per-namespace parts: /proc/net/rt6_stats and /proc/net/ipv6_route, and a new
// namespace's own entry operations and special entries on its own loopback device.
#include <cstdio>

#include <orvek/ip6_route.h>
#include <orvek/nsproxy.h>
#include <orvek/workqueue.h>

#include "ipv6_fixture.h"
#include "net_namespace_internal.h"
#include "proc/internal.h"

namespace ip6test {
namespace {

using namespace orvek;

// Known values go into the counters, the proc file is read, and the whole line is compared at
// once, so field order and zero padding are both checked: 0x1a must come out as 001a.
TEST_F(Ip6Test, rt6_stats_prints_the_seven_counters_as_four_hex_digits)
{
    // These counters belong to init_net and outlive the test, so their values are saved here and
    // put back after the read.
    rt6_statistics* s = init_net.ipv6.rt6_stats;
    rt6_statistics saved_fields = {};
    saved_fields.fib_nodes = s->fib_nodes;
    saved_fields.fib_route_nodes = s->fib_route_nodes;
    saved_fields.fib_rt_entries = s->fib_rt_entries;
    saved_fields.fib_rt_cache = s->fib_rt_cache;
    saved_fields.fib_discarded_routes = s->fib_discarded_routes;
    int saved_alloc = atomic_read(&s->fib_rt_alloc);
    s->fib_nodes = 0x1a;
    s->fib_route_nodes = 2;
    // 0x12345 has five digits and must print whole: four is the smallest width, not a limit.
    atomic_set(&s->fib_rt_alloc, 0x12345);
    s->fib_rt_entries = 3;
    s->fib_rt_cache = 0xbeef;
    s->fib_discarded_routes = 0;
    // The sixth field is the dst operations' counter. It is read and not overwritten, so the
    // expected line follows whatever number is live at this point.
    s64 live = init_net.ipv6.ip6_dst_ops->counter;
    char want[80];
    std::snprintf(want, sizeof(want), "001a 0002 12345 0003 beef %04x 0000\n", unsigned(live));
    EXPECT_EQ(read_proc("/proc/net/rt6_stats"), want);
    s->fib_nodes = saved_fields.fib_nodes;
    s->fib_route_nodes = saved_fields.fib_route_nodes;
    s->fib_rt_entries = saved_fields.fib_rt_entries;
    s->fib_rt_cache = saved_fields.fib_rt_cache;
    s->fib_discarded_routes = saved_fields.fib_discarded_routes;
    atomic_set(&s->fib_rt_alloc, saved_alloc);
    // The route listing is there too (empty tables list nothing).
    EXPECT_NE(pde_subdir_find(init_net.proc_net, "ipv6_route", 10), nullptr);
}

TEST(Ipv6RouteSetup, a_new_namespace_gets_its_own_route_state_on_its_own_loopback)
{
    // Failure comes back as an error pointer and not as null, which is why IS_ERR is the check.
    // put_net below gives the namespace back.
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    netns_ipv6& v6 = net->ipv6;
    ASSERT_NE(v6.ip6_dst_ops, nullptr);
    EXPECT_NE(v6.ip6_dst_ops, init_net.ipv6.ip6_dst_ops);
    EXPECT_EQ(v6.ip6_dst_ops->counter, 0);
    EXPECT_EQ(v6.ip6_rt_max_size, 2147483647);
    EXPECT_EQ(v6.ip6_rt_gc_min_interval, 50);
    EXPECT_EQ(v6.ip6_rt_gc_timeout, 6000);
    EXPECT_EQ(v6.ip6_rt_gc_interval, 3000);
    EXPECT_EQ(v6.ip6_rt_gc_elasticity, 9);
    EXPECT_EQ(v6.ip6_rt_mtu_expires, 60000);
    EXPECT_EQ(v6.ip6_rt_min_advmss, 1220);
    EXPECT_NE(v6.peers, nullptr);
    ASSERT_NE(net->loopback_dev, nullptr);
    ASSERT_NE(v6.fib6_null_entry, nullptr);
    EXPECT_EQ(v6.fib6_null_entry->fib6_nh[0].nh_common.nhc_dev, net->loopback_dev);
    // The special entries must point at the new namespace's loopback and dst operations, not at
    // those of init_net.
    for (rt6_info* rt : {v6.ip6_null_entry, v6.ip6_prohibit_entry, v6.ip6_policy_failed_entry, v6.ip6_blackhole_entry}) {
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->dst.device, net->loopback_dev);
        EXPECT_EQ(rt->dst.family_ops, v6.ip6_dst_ops);
        EXPECT_NE(rt, init_net.ipv6.ip6_null_entry);
    }
    for (const char* name : {"ipv6_route", "rt6_stats"})
        EXPECT_NE(pde_subdir_find(net->proc_net, name, unsigned(__builtin_strlen(name))), nullptr) << name;
    // Dropping the reference leaves the teardown to netns_workqueue; the flush waits for it, so
    // that it does not run on into a later test.
    put_net(net);
    flush_workqueue(netns_workqueue);
}

}  // namespace
}  // namespace ip6test
