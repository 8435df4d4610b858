// A test address family for the neighbour engine: 4-byte keys, solicit and
// error_report recorded with the virtual time they ran at, registered in
// the neighbour-discovery slot (no family of this build uses it), and a
// running test NIC with the Ethernet header operations.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "neigh_internal.h"
#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/etherdevice.h>
#include <orvek/jiffies.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/timer.h>

namespace neightest {

constexpr int SLOT = orvek::NEIGH_TBL_ND;

struct family_log {
    unsigned long t0 = 0;
    std::vector<unsigned long> solicits;  // ticks after t0
    std::vector<unsigned> errors;         // lengths of the reported packets
    int netevents = 0;
};
inline family_log flog;

inline void tf_solicit(orvek::neighbour*, orvek::sk_buff*) { flog.solicits.push_back(orvek::jiffies - flog.t0); }
inline void tf_error_report(orvek::neighbour*, orvek::sk_buff* skb)
{
    flog.errors.push_back(skb->len);
    orvek::kfree_skb(skb);
}

inline const orvek::neigh_ops tf_ops = {
    .family = 10,
    .solicit = tf_solicit,
    .error_report = tf_error_report,
    .output = orvek::neigh_resolve_output,
    .connected_output = orvek::neigh_connected_output,
};

inline orvek::u32 tf_hash(const void* key, const orvek::net_device* dev, const orvek::u32* seeds)
{
    orvek::u32 k;
    std::memcpy(&k, key, 4);
    orvek::u32 h = (k ^ seeds[0]) * 0x9e3779b1u;
    h ^= orvek::u32(reinterpret_cast<orvek::uintptr_t>(dev)) * seeds[1];
    return h ^ (h >> 15) * 0x85ebca6bu;
}
inline bool tf_key_eq(const orvek::neighbour* n, const void* key) { return !std::memcmp(n->key, key, 4); }
inline int tf_ctor(orvek::neighbour* n)
{
    n->family_ops = &tf_ops;
    n->output_fn = tf_ops.output;
    return 0;
}

inline orvek::neigh_table tf_table = [] {
    orvek::neigh_table t{};
    t.family = 10;
    t.key_length = 4;
    t.link_protocol = orvek::cpu_to_be16(0x0800);
    t.hash_fn = tf_hash;
    t.key_equal = tf_key_eq;
    t.ctor = tf_ctor;
    t.name = "test_cache";
    t.gc_interval = 30 * orvek::HZ;
    t.gc_thresh1 = 1000;  // the periodic collection stays out of the way
    t.gc_thresh2 = 2000;
    t.gc_thresh3 = 4000;
    return t;
}();

inline int netevent_cb(orvek::notifier_block*, unsigned long ev, void*)
{
    if (ev == orvek::NETEV_NEIGH_UPDATE)
        flog.netevents++;
    return 0;
}
inline orvek::notifier_block netevent_nb = {.notifier_call = netevent_cb, .next = nullptr, .priority = 0};

// The parameter values every test starts from.
inline void reset_defaults()
{
    using namespace orvek;
    neigh_parms* p = &tf_table.defaults;
    int v[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 500, 6000, 64 * 1024, 64, 100, 80, 100};
    std::memcpy(p->values, v, sizeof(v));
    p->reachable_jiffies = 3000;
    tf_table.gc_thresh1 = 1000;
    tf_table.gc_thresh2 = 2000;
    tf_table.gc_thresh3 = 4000;
    tf_table.last_rerandomise = orvek::jiffies;  // no re-randomisation during a test
}

inline void register_table_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Boot started IPv6 neighbour discovery in the slot (and sysctl directory) these tests take:
    // it is stopped first, its device-event hook with it.
    orvek::ndisc_late_cleanup();
    orvek::ndisc_cleanup();
    reset_defaults();
    orvek::neigh_table_init(SLOT, &tf_table);
    orvek::register_netevent_notifier(&netevent_nb);
}

// Lets the kernel run for n ticks of virtual time.
inline void run_ticks(long n)
{
    if (n > 0)
        orvek::schedule_timeout_uninterruptible(n);
}

const unsigned char nic_mac[6] = {0x02, 0, 0, 0, 0, 0x01};

struct nic {
    orvek::net_device* dev;
    nic()
    {
        using namespace orvek;
        test_nic::options o;
        o.data = true;
        dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        rtnl_lock();
        eth_hw_addr_set(dev, nic_mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
    }
    ~nic()
    {
        orvek::neigh_ifdown(&tf_table, dev);
        orvek::unregister_netdev(dev);
        orvek::free_netdev(dev);
    }
    // The frames sent so far, the NIC completing each as it goes so that
    // the transmit queue never holds one back.
    std::vector<std::vector<uint8_t>>& wire()
    {
        for (int i = 0; i < 8; i++) {
            test_nic::complete_tx(dev, 0);
            run_ticks(1);
        }
        return test_nic::data(dev).wire;
    }
};

inline orvek::u32 key_of(unsigned i) { return 0x0a000000u + i; }

// A packet with its network header at the data start and a 14-byte
// headroom for the link header: len bytes of payload, true size as the
// allocator made it.
inline orvek::sk_buff* packet(orvek::net_device* dev, unsigned len = 100)
{
    using namespace orvek;
    sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
    skb->dev = dev;
    skb_reserve(skb, 64);
    std::memset(skb_put(skb, len), 0xab, len);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    return skb;
}


// Waits for the grace periods that free unlinked entries.
inline void settle()
{
    orvek::rcu_barrier();
    run_ticks(2);
    orvek::rcu_barrier();
}

class NeighTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_table_once();
        reset_defaults();
        flog = {};
        flog.t0 = orvek::jiffies;
        settle();
        base_entries = orvek::atomic_read(&tf_table.entry_count);
    }
    void TearDown() override
    {
        orvek::neigh_ifdown(&tf_table, nullptr);
        settle();
        // Every reference came back: the flushed entries are gone.
        EXPECT_EQ(orvek::atomic_read(&tf_table.entry_count), 0);
        EXPECT_EQ(orvek::atomic_read(&tf_table.gc_count), 0);
    }
    int base_entries = 0;
};

}  // namespace neightest
