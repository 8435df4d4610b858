// Helpers of the data-path tests on any network device: Ethernet frames
// built byte by byte, buffers as a driver or a protocol hands them in, and
// protocol handlers that record what they got.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev_internal.h"
#include "lib/test_support.h"

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/interrupt.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

namespace dptest {

using bytes = std::vector<uint8_t>;

struct rtnl {
    rtnl() { orvek::rtnl_lock(); }
    ~rtnl() { orvek::rtnl_unlock(); }
};

inline bytes mac(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }

// An Ethernet frame: destination, source, type, payload.
inline bytes eth_frame(const bytes& dst, const bytes& src, uint16_t type, const bytes& payload)
{
    bytes f(dst);
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline bytes payload_of(size_t n, uint8_t seed = 0)
{
    bytes p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = uint8_t(seed + i * 7);
    return p;
}

// A frame as a driver hands it in: data behind the link header, protocol
// and packet type set by the Ethernet classification.
inline orvek::sk_buff* rx_skb(orvek::net_device* dev, const bytes& frame)
{
    orvek::sk_buff* skb = orvek::netdev_alloc_skb(dev, unsigned(frame.size()) + 2);
    if (!skb)
        return nullptr;
    orvek::skb_reserve(skb, 2);
    std::memcpy(orvek::skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb->protocol = orvek::eth_type_trans(skb, dev);
    return skb;
}

// A frame as a protocol hands it to the transmit path: data at the link
// header, 64 bytes of headroom, the network header behind the Ethernet one.
inline orvek::sk_buff* tx_skb(orvek::net_device* dev, const bytes& frame, uint16_t proto)
{
    orvek::sk_buff* skb = orvek::alloc_skb(unsigned(frame.size()) + 64, orvek::GFP_KERNEL);
    orvek::skb_reserve(skb, 64);
    std::memcpy(orvek::skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb->dev = dev;
    skb->protocol = orvek::cpu_to_be16(proto);
    orvek::skb_reset_mac_header(skb);
    orvek::skb_set_network_header(skb, 14);
    return skb;
}

// The bytes of a frame from its data pointer.
inline bytes skb_bytes(const orvek::sk_buff* skb)
{
    bytes b(skb->len);
    orvek::skb_copy_bits(skb, 0, b.data(), int(skb->len));
    return b;
}

// A protocol handler that records each call and frees the frame.
struct recorder {
    struct call {
        std::string name;
        const orvek::sk_buff* skb;
        std::string dev, orig_dev;
        unsigned users;
        int pkt_type;
        uint32_t vlan_all;
        bytes data;
    };
    orvek::packet_type pt{};
    std::string name;
    std::vector<call>* log;
    bool listed = false;
    int list_calls = 0;
    std::vector<size_t> list_sizes;

    recorder(std::vector<call>* l, std::string n, uint16_t type, orvek::net_device* dev = nullptr, bool list = false)
        : name(std::move(n)), log(l)
    {
        pt.type = orvek::cpu_to_be16(type);
        pt.dev = dev;
        pt.func = &recorder::rcv;
        if (list)
            pt.list_func = &recorder::rcv_list;
    }
    recorder(const recorder&) = delete;
    ~recorder() { remove(); }
    void add()
    {
        orvek::dev_add_pack(&pt);
        listed = true;
    }
    void remove()
    {
        if (listed)
            orvek::dev_remove_pack(&pt);
        listed = false;
    }
    static recorder* of(orvek::packet_type* p)
    {
        return reinterpret_cast<recorder*>(reinterpret_cast<char*>(p) - offsetof(recorder, pt));
    }
    static int rcv(orvek::sk_buff* skb, orvek::net_device* dev, orvek::packet_type* p, orvek::net_device* orig)
    {
        recorder* r = of(p);
        r->log->push_back({r->name, skb, dev->name, orig->name, orvek::refcount_read(&skb->users), skb->pkt_type,
                           skb->vlan_all, skb_bytes(skb)});
        orvek::kfree_skb(skb);
        return 0;
    }
    static void rcv_list(orvek::list_head* head, orvek::packet_type* p, orvek::net_device* orig)
    {
        recorder* r = of(p);
        r->list_calls++;
        size_t n = 0;
        while (!orvek::list_empty(head)) {
            orvek::sk_buff* skb = orvek::owner_of<&orvek::sk_buff::list>(head->next);
            orvek::list_del(&skb->list);
            skb->next = nullptr;
            n++;
            rcv(skb, skb->dev, p, orig);
        }
        r->list_sizes.push_back(n);
    }
};

// Lifts a queue's byte queue limit out of the way of a test about
// something else.
inline void lift_bql(orvek::net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        orvek::dql* d = &orvek::netdev_get_tx_queue(dev, i)->dql;
        d->limit_min = d->limit = 1u << 30;
        d->room_limit = d->completed_total + d->limit;
    }
}

// The device's core drop counters (zero when never allocated).
inline orvek::netdev_core_stats core_stats(orvek::net_device* dev)
{
    auto* s = static_cast<orvek::netdev_core_stats*>(dev->core_stats);
    return s ? *s : orvek::netdev_core_stats{};
}

// Runs the receive and transmit softirqs until nothing is left to poll (a
// softirq run stops at its budget and leaves the rest to a later run).
inline void drain()
{
    for (int i = 0; i < 1000; i++) {
        orvek::softnet_data* sd = orvek::this_softnet();
        if (orvek::list_empty(&sd->poll_list) && !sd->output_queue && !sd->completion_queue &&
            !(orvek::local_softirq_pending() & ((1u << orvek::NET_RX_SOFTIRQ) | (1u << orvek::NET_TX_SOFTIRQ))))
            return;
        orvek::local_bh_disable();
        orvek::local_bh_enable();
    }
}

// Runs fn with bottom halves disabled, as a softirq would.
template <typename F> auto in_bh(F fn)
{
    orvek::local_bh_disable();
    auto r = fn();
    orvek::local_bh_enable();
    return r;
}

}  // namespace dptest
