// What the IPv4 and IPv6 forwarding benchmarks share: the two sink devices
// (B's transmit counts what leaves and frees it), the accept-all FORWARD
// hook, and the measured rounds of each side, this system's and lwIP's. A
// round is BATCH copies of one frame put in on the receiving side.
#pragma once

#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lwip_peer.h"

namespace benchfwd {

constexpr int BATCH = 64;

inline long transmitted;
inline int sink_xmit(orvek::sk_buff* skb, orvek::net_device*)
{
    transmitted++;
    orvek::consume_skb(skb);
    return orvek::NETDEV_TX_OK;
}
inline const orvek::net_device_ops sink_ops = {
    .ndo_start_xmit = sink_xmit,
};

// A registered, open Ethernet device with that name and address whose
// transmit is the sink; configure (0 or an error) runs on it under RTNL once
// it is open. Null when a step fails.
template <typename Configure>
orvek::net_device* sink_device(const char* name, const unsigned char mac[6], Configure configure)
{
    orvek::net_device* dev = orvek::alloc_etherdev_mqs(0, 1, 1);
    if (!dev)
        return nullptr;
    std::snprintf(dev->name, orvek::IFNAMSIZ, "%s", name);
    dev->netdev_ops = &sink_ops;
    orvek::rtnl_lock();
    orvek::eth_hw_addr_set(dev, mac);
    int err = orvek::register_netdevice(dev);
    if (!err)
        err = orvek::dev_open(dev, nullptr);
    if (!err)
        err = configure(dev);
    orvek::rtnl_unlock();
    return err ? nullptr : dev;
}

inline unsigned accept_all(void*, orvek::sk_buff*, const orvek::nf_hook_state*) { return orvek::NF_ACCEPT; }
// An accept-all hook at FORWARD of the family pf.
inline orvek::nf_hook_ops accept_hook(orvek::u8 pf)
{
    return {
        .hook = accept_all,
        .dev = nullptr,
        .priv = nullptr,
        .pf = pf,
        .hook_ops_type = {},
        .hooknum = orvek::NF_INET_FORWARD,
        .priority = 0,
    };
}

// This system's rounds: frame f received on a (bottom halves off, as the
// receive softirq runs it) and forwarded out of b, with hook registered at
// FORWARD when given. One untimed round first settles the route's cached
// entry and the neighbour's hardware header.
inline void kernel_rounds(benchmark::State& state, orvek::net_device* a, orvek::net_device* b,
                          orvek::nf_hook_ops* hook, const std::vector<uint8_t>& f)
{
    if (!a || !b) {
        state.SkipWithError("no devices");
        return;
    }
    if (hook && orvek::nf_register_net_hook(&orvek::init_net, hook)) {
        state.SkipWithError("no hook");
        return;
    }
    auto burst = [&] {
        orvek::local_bh_disable();
        for (int i = 0; i < BATCH; i++) {
            orvek::sk_buff* skb = orvek::netdev_alloc_skb(a, unsigned(f.size()));
            std::memcpy(orvek::skb_put(skb, unsigned(f.size())), f.data(), f.size());
            skb->protocol = orvek::eth_type_trans(skb, a);
            orvek::netif_receive_skb(skb);
        }
        orvek::local_bh_enable();
    };
    burst();
    transmitted = 0;
    for (auto _ : state)
        burst();
    if (transmitted != long(state.iterations()) * BATCH)
        state.SkipWithError("frames were not forwarded");
    state.SetItemsProcessed(state.iterations() * BATCH);
    if (hook)
        orvek::nf_unregister_net_hook(&orvek::init_net, hook);
}

// lwIP's rounds: frame f into peer a, counted by *forwarded as the other
// side sends it on, after an untimed round.
inline void lwip_rounds(benchmark::State& state, lwpeer* a, const std::vector<uint8_t>& f, long* forwarded)
{
    for (int i = 0; i < BATCH; i++)
        lwpeer_input(a, f.data(), f.size());
    *forwarded = 0;
    for (auto _ : state)
        for (int i = 0; i < BATCH; i++)
            lwpeer_input(a, f.data(), f.size());
    if (*forwarded != long(state.iterations()) * BATCH)
        state.SkipWithError("frames were not forwarded");
    state.SetItemsProcessed(state.iterations() * BATCH);
}

}  // namespace benchfwd
