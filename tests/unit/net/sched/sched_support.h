// Helpers of the scheduler tests: a registered test NIC with a data path
// (and optionally a transmit-timeout operation), frames that carry an id,
// and a plain FIFO kind that counts its dequeues.
#pragma once

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "test_nic.h"

#include <orvek/bottom_half.h>
#include <orvek/host/platform.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

namespace schedtest {

struct rtnl {
    rtnl() { orvek::rtnl_lock(); }
    ~rtnl() { orvek::rtnl_unlock(); }
};

struct bh {
    bh() { orvek::local_bh_disable(); }
    ~bh() { orvek::local_bh_enable(); }
};

// Transmit time-outs the watchdog reported: (device, queue).
inline std::vector<unsigned>& timeouts()
{
    static std::vector<unsigned> t;
    return t;
}

inline const orvek::net_device_ops& ops_with_timeout()
{
    static const orvek::net_device_ops o = [] {
        orvek::net_device_ops x = test_nic::data_ops;
        x.ndo_tx_timeout = [](orvek::net_device*, unsigned int q) { timeouts().push_back(q); };
        return x;
    }();
    return o;
}

struct nic_options {
    unsigned txqs = 1;
    unsigned real_txqs = 0;  // 0: all
    unsigned tx_queue_len = 0;
    unsigned tx_ring = 256;
    bool carrier = true;
    bool open = true;
    bool tx_timeout = false;
    bool no_queue = false;
    int watchdog_timeo = 0;
};

// A registered test NIC with a data path, opened unless asked otherwise.
struct nic {
    orvek::net_device* dev = nullptr;
    explicit nic(nic_options o = {})
    {
        dev = test_nic::alloc({.txqs = o.txqs,
                               .tx_queue_len = o.tx_queue_len,
                               .data = true,
                               .data_opts = {.tx_ring_size = o.tx_ring}});
        EXPECT_NE(dev, nullptr);
        if (!dev)
            return;
        if (o.tx_timeout)
            dev->netdev_ops = &ops_with_timeout();
        if (o.no_queue)
            dev->priv_flags |= orvek::IFF_NO_QUEUE;
        dev->watchdog_timeo = o.watchdog_timeo;
        EXPECT_EQ(orvek::register_netdev(dev), 0);
        if (o.real_txqs) {
            rtnl lock;
            EXPECT_EQ(orvek::netif_set_real_num_tx_queues(dev, o.real_txqs), 0);
        }
        test_nic::set_carrier(dev, o.carrier);
        if (o.open)
            open();
        // Byte queue limits never hold a frame back here.
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            orvek::netdev_get_tx_queue(dev, i)->dql.room_limit = 0x40000000;
    }
    nic(const nic&) = delete;
    ~nic()
    {
        if (!dev)
            return;
        complete();
        orvek::unregister_netdev(dev);
        orvek::free_netdev(dev);
    }
    void open()
    {
        rtnl lock;
        EXPECT_EQ(orvek::dev_open(dev, nullptr), 0);
    }
    void close()
    {
        rtnl lock;
        orvek::dev_close(dev);
    }
    test_nic::data_path& data() const { return test_nic::data(dev); }
    // Completes every frame the driver holds and lets the softirqs run.
    void complete()
    {
        for (unsigned q = 0; q < dev->num_tx_queues; q++)
            test_nic::complete_tx(dev, q);
        test_nic::run_pending();
    }
    orvek::netdev_queue* txq(unsigned i = 0) const { return orvek::netdev_get_tx_queue(dev, i); }
    orvek::Qdisc* sleeping(unsigned i = 0) const { return txq(i)->qdisc_sleeping; }
    orvek::net_device* operator->() const { return dev; }
};

// A 60-byte Ethernet frame whose payload starts with a 32-bit id.
inline orvek::sk_buff* frame(orvek::net_device* dev, uint32_t id, unsigned len = 60, unsigned queue = 0,
                             uint32_t priority = 0)
{
    orvek::sk_buff* skb = orvek::alloc_skb(len + 64, orvek::GFP_KERNEL);
    orvek::skb_reserve(skb, 64);
    uint8_t* p = static_cast<uint8_t*>(orvek::skb_put(skb, len));
    std::memset(p, 0, len);
    const uint8_t hdr[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    std::memcpy(p, hdr, 14);
    std::memcpy(p + 14, &id, 4);
    skb->dev = dev;
    skb->protocol = orvek::cpu_to_be16(0x0800);
    skb->queue_mapping = uint16_t(queue);
    skb->priority = priority;
    orvek::skb_reset_mac_header(skb);
    orvek::skb_set_network_header(skb, 14);
    orvek::qdisc_skb_cb(skb)->pkt_len = len;
    return skb;
}

inline uint32_t id_of(const std::vector<uint8_t>& wire_frame)
{
    uint32_t id;
    std::memcpy(&id, wire_frame.data() + 14, 4);
    return id;
}

inline uint32_t id_of(const orvek::sk_buff* skb)
{
    uint32_t id;
    std::memcpy(&id, skb->data + 14, 4);
    return id;
}

inline std::vector<uint32_t> wire_ids(const nic& n)
{
    std::vector<uint32_t> ids;
    for (const auto& f : n.data().wire)
        ids.push_back(id_of(f));
    return ids;
}

// Frees a hook's to-free list.
inline void free_list(orvek::sk_buff* to_free) { orvek::kfree_skb_list(to_free); }

// A plain FIFO kind on the instance's queue that counts its dequeue calls.
inline int& counted_dequeues()
{
    static int n = 0;
    return n;
}

inline orvek::Qdisc_ops& counting_fifo()
{
    using namespace orvek;
    static Qdisc_ops ops = [] {
        Qdisc_ops o{};
        std::strcpy(o.id, "counting_fifo");
        o.enqueue = [](sk_buff* skb, Qdisc* sch, sk_buff**) {
            __skb_queue_tail(&sch->q, skb);
            qdisc_qstats_backlog_inc(sch, skb);
            return NET_XMIT_SUCCESS;
        };
        o.dequeue = [](Qdisc* sch) -> sk_buff* {
            counted_dequeues()++;
            sk_buff* skb = __skb_dequeue(&sch->q);
            if (skb) {
                qdisc_qstats_backlog_dec(sch, skb);
                qdisc_bstats_update(sch, skb);
            }
            return skb;
        };
        o.peek = [](Qdisc* sch) { return skb_peek(&sch->q); };
        o.reset = [](Qdisc* sch) { skb_queue_purge(&sch->q); };
        return o;
    }();
    return ops;
}

// Puts a new instance of ops on queue i of a device (closing and reopening
// it around the graft when it is up) and returns it.
inline orvek::Qdisc* graft(nic& n, orvek::Qdisc_ops* ops, unsigned i = 0, uint32_t extra_flags = 0)
{
    using namespace orvek;
    rtnl lock;
    bool up = n->flags & IFF_UP;
    if (up)
        dev_deactivate(n.dev);
    Qdisc* q = qdisc_create_dflt(n.txq(i), ops, TC_H_ROOT, nullptr);
    EXPECT_NE(q, nullptr);
    q->flags |= extra_flags;
    qdisc_put(dev_graft_qdisc(n.txq(i), q));
    if (up)
        dev_activate(n.dev);
    return q;
}

}  // namespace schedtest
