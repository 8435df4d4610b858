// The IPv6 route tests' base: two registered test NICs (one with IPv6 device state, one
// without), the namespace's entry operations and null entry as the route set-up makes them,
// routes made by hand on those devices, and what the wrapped calls saw: ICMPv6 errors and drop
// reasons.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/icmpv6.h>
#include <orvek/inet.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"
#include "test_nic.h"

namespace rt6test {

using namespace orvek;

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The IPv6 header a path-MTU notice quotes.
inline ipv6hdr header(const in6_addr& saddr, const in6_addr& daddr)
{
    ipv6hdr h{};
    h.version_prio = 0x60;
    h.saddr = saddr;
    h.daddr = daddr;
    return h;
}

struct icmp6_record {
    int type, code;
};

// The tests' ND entries by address: the lookups of the ND table find these.
struct nd_entry {
    u8 state;
    u32 ntf_flags;
};
struct addr_less {
    bool operator()(const in6_addr& a, const in6_addr& b) const { return std::memcmp(&a, &b, 16) < 0; }
};
std::map<in6_addr, nd_entry, addr_less>& nd();

// An ND entry update a redirect asked for.
struct nd_update {
    in6_addr addr;
    bool has_lladdr;
    u8 lladdr[6];
    u8 state;
    u32 flags;
    u8 type;
};

// A neighbour record of the tests for an address (its key set).
neighbour* test_neighbour(const in6_addr& a);

struct state {
    bool recording = false;
    std::vector<nd_update> nd_updates;
    std::vector<in6_addr> neigh_created;
    std::vector<icmp6_record> icmp;
    std::vector<int> drops;  // reasons other than "consumed"
    // Route requests and deletions the router-learned routes and the ioctl made, while
    // answer_requests is set (answered with add_result and del_result; deletions of known routes
    // take the route out of its table by hand).
    bool answer_requests = false;
    std::vector<fib6_config> adds, dels;
    int add_result = 0, del_result = 0;
    std::vector<fib6_info*> deleted;
    // Addresses that count as configured, by device (ipv6_chk_addr).
    std::vector<std::pair<in6_addr, const net_device*>> configured;
    // Garbage collections run: (expiry, forced).
    std::vector<std::pair<unsigned long, bool>> gc_runs;
    // Entry allocations still to fail (dst_alloc).
    int dst_alloc_failures = 0;
};
state& st();

// One registered test NIC, with IPv6 device state when asked.
struct wire {
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    wire(const char* name, bool with_idev)
    {
        test_nic::options o;
        o.name = name;
        o.data = true;
        dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        const u8 mac[6] = {0x02, 0, 0, 0, 6, u8(with_idev ? 0x0a : 0x0b)};
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        if (with_idev) {
            idev = new inet6_dev{};
            idev->dev = dev;
            refcount_set(&idev->refcnt, 1);
            idev->conf.mtu = 1500;
            WRITE_ONCE(dev->ip6_ptr, idev);
        }
    }
    ~wire()
    {
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        synchronize_net();
        if (idev) {
            EXPECT_EQ(refcount_read(&idev->refcnt), 1u) << "an entry kept its device state";
        }
        delete idev;
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

// The FIB6 layer, the namespace's copy of the entry operations, its null entry and the loopback device's IPv6
// state, made once per program (the namespace route set-up does this at boot).
void start_once();

class Rt6Test : public ::testing::Test {
protected:
    wire a{"r6a%d", true};
    wire b{"r6b%d", false};
    struct net* net = &init_net;
    std::vector<fib6_info*> routes;

    void SetUp() override
    {
        start_once();
        st() = {};
        st().recording = true;
    }
    void TearDown() override
    {
        st().recording = false;
        for (fib6_info* rt : routes) {
            rt->node = nullptr;
            rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
            fib6_info_release(rt);
        }
        rcu_barrier();
    }

    // A route on dev (the test's reference; the device is not counted).
    fib6_info* route(const char* dst, int plen, net_device* dev, const char* gw = nullptr, u8 type = RTN_UNICAST,
                     u32 flags = 0)
    {
        fib6_info* rt = fib6_info_alloc(GFP_KERNEL, true);
        EXPECT_NE(rt, nullptr);
        rt->dst.addr = addr6(dst);
        rt->dst.plen = plen;
        rt->type = type;
        rt->flags = RTF_UP | flags;
        rt->metric = 1024;
        fib_nh_common& nhc = rt->fib6_nh[0].nh_common;
        nhc.nhc_family = AF_INET6;
        nhc.nhc_dev = dev;
        if (gw) {
            nhc.nhc_gw_family = AF_INET6;
            nhc.nhc_gw.ipv6 = addr6(gw);
            rt->flags |= RTF_GATEWAY;
        }
        routes.push_back(rt);
        return rt;
    }
    static fib6_result result(fib6_info* rt)
    {
        fib6_result r{};
        r.f6i = rt;
        r.nh = rt->fib6_nh;
        r.fib6_flags = rt->flags;
        r.fib6_type = rt->type;
        return r;
    }
};

// A test on the main table: routes put into the tree with their per-CPU slots, the all-devices
// settings of the namespace, and the ND table answered by the tests' entries.
class Rt6TableTest : public Rt6Test {
protected:
    fib6_table* tb = nullptr;
    std::vector<fib6_info*> live;
    ipv6_devconf all{};
    ipv6_devconf* saved_all = nullptr;
    neigh_hash_set* saved_hash = nullptr;
    neigh_hash_set stand_in_hash{};

    void SetUp() override
    {
        Rt6Test::SetUp();
        tb = fib6_get_table(net, RT_TABLE_MAIN);
        ASSERT_NE(tb, nullptr);
        saved_all = net->ipv6.devconf_all;
        net->ipv6.devconf_all = &all;
        // The ND table counts as started; its lookups are answered by the tests' entries.
        saved_hash = nd_tbl.hash_set;
        nd_tbl.hash_set = &stand_in_hash;
        nd().clear();
    }
    void TearDown() override
    {
        for (fib6_info* rt : live) {
            nl_info info{};
            info.nl_net = net;
            spin_lock_bh(&tb->lock);
            if (rt->node) {
                EXPECT_EQ(fib6_del(rt, &info), 0);
            }
            spin_unlock_bh(&tb->lock);
            fib6_nh_flush_exceptions(&rt->fib6_nh[0], nullptr);
            kfree(reinterpret_cast<void*>(reinterpret_cast<unsigned long>(rt->fib6_nh[0].exception_bucket) & ~1ul));
            rt->fib6_nh[0].exception_bucket = nullptr;
            rt6_info** slot = rt->fib6_nh[0].pcpu_routes;
            if (slot && *slot)
                dst_release(&(*slot)->dst);
            rcu_barrier();
            kfree(slot);
            rt->fib6_nh[0].pcpu_routes = nullptr;
        }
        nd_tbl.hash_set = saved_hash;
        net->ipv6.devconf_all = saved_all;
        net->ipv6.sysctl_multipath_hash_policy = 0;
        Rt6Test::TearDown();
    }

    // A route put into the main table, with its per-CPU slot.
    fib6_info* add(const char* dst, int plen, net_device* dev, const char* gw = nullptr, u32 flags = 0,
                   u32 metric = 1024)
    {
        fib6_info* rt = route(dst, plen, dev, gw, RTN_UNICAST, flags);
        rt->metric = metric;
        rt->table = tb;
        rt->fib6_nh[0].pcpu_routes = static_cast<rt6_info**>(kzalloc(sizeof(rt6_info*), GFP_KERNEL));
        fib6_info_hold(rt);  // the tree's
        nl_info info{};
        info.nl_net = net;
        spin_lock_bh(&tb->lock);
        int err = fib6_add(&tb->root, rt, &info, nullptr);
        spin_unlock_bh(&tb->lock);
        EXPECT_EQ(err, 0);
        live.push_back(rt);
        return rt;
    }

    fib6_result lookup(const char* daddr, int oif, int strict)
    {
        flowi6 fl6{};
        fl6.daddr = addr6(daddr);
        fib6_result res{};
        rcu_read_lock();
        fib6_table_lookup(net, tb, oif, &fl6, &res, strict);
        rcu_read_unlock();
        return res;
    }

    void set_nd(const char* gw, u8 state, u32 ntf_flags = 0) { nd()[addr6(gw)] = {state, ntf_flags}; }
};

}  // namespace rt6test
