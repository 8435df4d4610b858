// The IPv6 route-message tests' base: the namespace's route state as its set-up makes it (the
// FIB6 layer with its main and local tables, the null entries, the entry operations, the
// loopback device's IPv6 state) and the three route message handlers registered; test NICs with
// IPv6 device state of their own (up or down, with or without carrier, IPv6 disabled); addresses
// of this host answered by the tests (wraps.cpp); a routing-netlink socket that hears the IPv6
// route group; every message read back by the protocol analyser (the routing-netlink fixture).
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../rtnl/rtnl_fixture.h"
#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

#include <orvek/addrconf.h>
#include <orvek/addrconf_abi.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route_abi.h>
#include <orvek/slab.h>

namespace rt6msg {

using namespace orvek;
using namespace rtnltest;

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The addresses this host owns, by device (null: any device).
struct local_addr {
    in6_addr addr;
    const net_device* dev;
};
std::vector<local_addr>& local_addrs();
// Address records of this host that the address lookup (ipv6_get_ifaddr) finds before the
// real table, by address and device; neighbour discovery answers for them.
std::vector<inet6_ifaddr*>& test_ifaddrs();

// The route state of the initial namespace and the handlers, made once per program.
void start_once();

// A registered test NIC with IPv6 device state (unless asked otherwise).
struct nic6 {
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    nic6(const char* name, bool up = true, bool with_idev = true)
    {
        test_nic::options o;
        o.name = name;
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        if (up) {
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        }
        rtnl_unlock();
        if (with_idev) {
            idev = new inet6_dev{};
            idev->dev = dev;
            INIT_LIST_HEAD(&idev->addresses);
            INIT_LIST_HEAD(&idev->temp_addrs);
            rwlock_init(&idev->lock);
            refcount_set(&idev->refcnt, 1);
            idev->conf.mtu = 1500;
            WRITE_ONCE(dev->ip6_ptr, idev);
        }
    }
    ~nic6()
    {
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        synchronize_net();
        if (idev) {
            EXPECT_EQ(refcount_read(&idev->refcnt), 1u) << "an entry kept the device state";
        }
        delete idev;
        unregister_netdev(dev);
        free_netdev(dev);
    }
    int ifindex() const { return dev->ifindex; }
};

// A route message's header and attributes as received.
struct route_msg {
    u16 type;
    u16 flags;
    rtmsg rtm;
    std::vector<attr_view> a;
    const attr_view* find(u16 t) const { return find_attr(a, t); }
    // The rtnexthop records of RTA_MULTIPATH: (ifindex, weight, gateway).
    struct hop {
        int ifindex;
        int weight;
        in6_addr gw;
    };
    std::vector<hop> hops() const
    {
        std::vector<hop> out;
        const attr_view* mp = find(RTA_MULTIPATH);
        if (!mp)
            return out;
        size_t pos = 0;
        while (pos + sizeof(rtnexthop) <= mp->data.size()) {
            rtnexthop rh;
            std::memcpy(&rh, mp->data.data() + pos, sizeof(rh));
            if (rh.rtnh_len < sizeof(rh))
                break;
            hop h{rh.rtnh_ifindex, rh.rtnh_hops + 1, {}};
            auto inner = attrs(mp->data.data() + pos + sizeof(rh), rh.rtnh_len - sizeof(rh));
            if (const attr_view* g = find_attr(inner, RTA_GATEWAY))
                std::memcpy(&h.gw, g->data.data(), 16);
            out.push_back(h);
            pos += (rh.rtnh_len + 3u) & ~3u;
        }
        return out;
    }
};

inline route_msg parse_route(const nl_msg& m)
{
    route_msg r{};
    r.type = m.h.nlmsg_type;
    r.flags = m.h.nlmsg_flags;
    std::memcpy(&r.rtm, m.payload.data(), sizeof(rtmsg));
    r.a = attrs(m.payload.data() + sizeof(rtmsg), m.payload.size() - sizeof(rtmsg));
    return r;
}

class Rt6MsgTest : public RtnlTest {
protected:
    struct net* net = &init_net;
    int fd = -1;       // requests
    int listen = -1;   // the IPv6 route group
    ipv6_devconf all{};
    ipv6_devconf* saved_all = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        start_once();
        saved_all = net->ipv6.devconf_all;
        net->ipv6.devconf_all = &all;
        local_addrs().clear();
        fd = route_socket();
        listen = route_socket(1u << (RTNLGRP_IPV6_ROUTE - 1));
    }
    void TearDown() override
    {
        flush();
        drain(listen);
        rcu_barrier();
        net->ipv6.devconf_all = saved_all;
        RtnlTest::TearDown();
    }

    // Every route the test made goes (the special entries and the tables stay).
    void flush()
    {
        rtnl_lock();
        fib6_clean_all_skip_notify(net, [](fib6_info* rt, void*) {
            return rt == init_net.ipv6.fib6_null_entry ? 0 : -1;
        }, nullptr);
        rtnl_unlock();
        rcu_barrier();
    }

    static rtmsg hdr(u8 dst_len = 64, u8 type = RTN_UNICAST, u8 table = RT_TABLE_MAIN)
    {
        rtmsg r{};
        r.rtm_family = AF_INET6;
        r.rtm_dst_len = dst_len;
        r.rtm_table = table;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_type = type;
        return r;
    }
    static msg_builder req(u16 type, const rtmsg& r, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags));
        m.raw(&r, sizeof(r));
        return m;
    }
    static msg_builder& addr_attr(msg_builder& m, u16 type, const char* text)
    {
        in6_addr a = addr6(text);
        return m.attr(type, &a, 16);
    }
    // A unicast route request: dst/plen, optional gateway and device.
    static msg_builder route_req(u16 type, const char* dst, int plen, const char* gw, int oif,
                                 u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        msg_builder m = req(type, hdr(u8(plen)), flags);
        addr_attr(m, RTA_DST, dst);
        if (gw)
            addr_attr(m, RTA_GATEWAY, gw);
        if (oif)
            m.u32a(RTA_OIF, u32(oif));
        return m;
    }
    ack add(const char* dst, int plen, const char* gw, int oif)
    {
        auto m = route_req(RTM_NEWROUTE, dst, plen, gw, oif);
        return ask(fd, m);
    }

    // One rtnexthop record (device, weight, gateway).
    struct hop_spec {
        int ifindex;
        int weight;
        const char* gw;
    };
    static std::vector<u8> multipath(const std::vector<hop_spec>& hops)
    {
        std::vector<u8> out;
        for (const auto& h : hops) {
            rtnexthop rh{};
            rh.rtnh_ifindex = h.ifindex;
            rh.rtnh_hops = u8(h.weight - 1);
            size_t at = out.size();
            out.resize(at + sizeof(rh));
            if (h.gw) {
                in6_addr g = addr6(h.gw);
                u16 ah[2] = {20, RTA_GATEWAY};
                const u8* p = reinterpret_cast<const u8*>(ah);
                out.insert(out.end(), p, p + 4);
                out.insert(out.end(), g.s6_addr, g.s6_addr + 16);
            }
            rh.rtnh_len = u16(out.size() - at);
            std::memcpy(out.data() + at, &rh, sizeof(rh));
        }
        return out;
    }

    // The route messages the listener heard since the last call.
    std::vector<route_msg> heard()
    {
        std::vector<route_msg> out;
        for (auto& m : drain(listen))
            if (m.h.nlmsg_type == RTM_NEWROUTE || m.h.nlmsg_type == RTM_DELROUTE)
                out.push_back(parse_route(m));
        return out;
    }

    // The routes of a node of the main table (exact prefix), in list order.
    std::vector<fib6_info*> routes_at(const char* dst, int plen, u32 table = RT_TABLE_MAIN)
    {
        std::vector<fib6_info*> out;
        fib6_table* tb = fib6_get_table(net, table);
        if (!tb)
            return out;
        in6_addr d = addr6(dst);
        in6_addr any{};
        rcu_read_lock();
        fib6_node* fn = fib6_locate(&tb->root, &d, plen, &any, 0, true);
        if (fn) {
            for (fib6_info* rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next))
                if (rt != net->ipv6.fib6_null_entry)
                    out.push_back(rt);
        }
        rcu_read_unlock();
        return out;
    }
};

}  // namespace rt6msg
