// The lwIP route tests' pieces: a test NIC on a simulated wire with IPv6
// device state of the tests' own (as address configuration would give it),
// the frames an lwIP host sends queued for the wire, and the clocks of both
// lwIP copies and of this host moved together.
#pragma once

#include <functional>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/etherdevice.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/timer.h>

#include "../../testnic/test_nic.h"
#include "route_msg_fixture.h"
#include "support/lwip/lwip_copy.h"

namespace rt6msg {

using bytes = std::vector<u8>;

// An lwIP host's transmit function: the frame waits in the vector ctx.
inline void queue_frame(void* ctx, const void* frame, size_t len)
{
    const u8* f = static_cast<const u8*>(frame);
    static_cast<std::vector<bytes>*>(ctx)->emplace_back(f, f + len);
}

// A registered, open test NIC with carrier and a data path, and its IPv6
// state: hop limit 64, the link's MTU, ND parameters and MLD state.
struct wired_nic {
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;

    void up(const char* name, const u8 mac[6], unsigned mtu)
    {
        test_nic::options o;
        o.name = name;
        o.data = true;
        o.data_opts.use_gro = false;
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        ASSERT_EQ(register_netdevice(dev), 0);
        ASSERT_EQ(dev_set_mtu(dev, int(mtu)), 0);
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        idev = new inet6_dev{};
        idev->dev = dev;
        refcount_set(&idev->refcnt, 1);
        rwlock_init(&idev->lock);
        INIT_LIST_HEAD(&idev->addresses);
        INIT_LIST_HEAD(&idev->temp_addrs);
        idev->conf.hop_limit = 64;
        idev->conf.mtu = int(mtu);
        idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
        ASSERT_NE(idev->nd_params, nullptr);
        ipv6_mc_init_dev(idev);
        WRITE_ONCE(dev->ip6_ptr, idev);
        sent();
    }
    // Goes with its neighbours; no entry may still hold the IPv6 state.
    void down()
    {
        if (!dev)
            return;
        neigh_ifdown(&nd_tbl, dev);
        rcu_barrier();
        if (idev) {
            WRITE_ONCE(dev->ip6_ptr, nullptr);
            synchronize_net();
            ipv6_mc_destroy_dev(idev);
            neigh_parms_release(&nd_tbl, idev->nd_params);
            rcu_barrier();
            EXPECT_EQ(refcount_read(&idev->refcnt), 1u) << "an entry kept the device state";
            delete idev;
            idev = nullptr;
        }
        unregister_netdev(dev);
        free_netdev(dev);
        dev = nullptr;
    }
    // The frames the NIC sent since the last call.
    std::vector<bytes> sent()
    {
        while (test_nic::complete_tx(dev, 0) > 0)
            test_nic::run_pending();
        std::vector<bytes> out;
        out.swap(test_nic::data(dev).wire);
        return out;
    }
};

// Both lwIP clocks and this host's move by ms, in steps of 10, with the
// wires pumped after each.
inline void run_wires_ms(unsigned ms, const std::function<void()>& pump)
{
    for (unsigned t = 0; t < ms; t += 10) {
        testsupport::lwip_copy_a().advance(10);
        testsupport::lwip_copy_b().advance(10);
        schedule_timeout_uninterruptible(1);
        pump();
    }
}

}  // namespace rt6msg
