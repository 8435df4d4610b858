// The devices and receive buffers the network fuzz targets set up: a port
// that drops what it transmits (the bridge, DSA and VLAN targets' lower
// devices) and the buffer layouts the GRO targets give their NAPI context.
#pragma once

#include <cstdlib>
#include <cstring>

#include <orvek/etherdevice.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>

namespace fuzz {

inline int drop_open(orvek::net_device*) { return 0; }
inline int drop_xmit(orvek::sk_buff* skb, orvek::net_device*)
{
    orvek::kfree_skb(skb);
    return orvek::NETDEV_TX_OK;
}
inline const orvek::net_device_ops drop_ops = {.ndo_open = drop_open, .ndo_start_xmit = drop_xmit};

// An Ethernet device named from name_template ("x%d") with address mac,
// without a queue, registered and up; what it transmits is dropped. The
// caller holds RTNL; any failure aborts.
inline orvek::net_device* up_drop_device(const char* name_template, const uint8_t mac[6])
{
    orvek::net_device* dev =
        orvek::alloc_netdev_mqs(0, name_template, orvek::NET_NAME_ENUM, orvek::ether_setup, 1, 1);
    if (!dev)
        std::abort();
    dev->netdev_ops = &drop_ops;
    dev->priv_flags |= orvek::IFF_NO_QUEUE;
    orvek::eth_hw_addr_set(dev, mac);
    if (orvek::register_netdevice(dev) || orvek::dev_change_flags(dev, dev->flags | orvek::IFF_UP, nullptr))
        std::abort();
    return dev;
}

// len bytes of b at off in a page of their own, as the skb's next fragment.
inline void add_frag(orvek::sk_buff* skb, const uint8_t* b, unsigned len, unsigned off)
{
    orvek::page* p = orvek::alloc_page(orvek::GFP_ATOMIC);
    if (!p)
        std::abort();
    std::memcpy(static_cast<uint8_t*>(orvek::page_address(p)) + off, b, len);
    orvek::skb_add_rx_frag(skb, orvek::skb_shinfo(skb)->nr_frags, p, int(off), int(len), orvek::PAGE_SIZE);
}

// A received Ethernet frame of len bytes (at least its 14-byte header) as
// a buffer of napi in one of three layouts: 0 linear, 1 the header linear
// and the rest in one page fragment, 2 the rest in three fragments at odd
// offsets. Null when no buffer can be had.
inline orvek::sk_buff* layout_skb(orvek::napi_struct* napi, const uint8_t* frame, unsigned len, unsigned layout)
{
    unsigned head = layout == 0 ? len : 14;
    orvek::sk_buff* skb = orvek::__napi_alloc_skb(napi, head, orvek::GFP_ATOMIC);
    if (!skb)
        return nullptr;
    std::memcpy(orvek::skb_put(skb, head), frame, head);
    unsigned rest = len - head;
    if (rest && layout == 1) {
        add_frag(skb, frame + head, rest, 0);
    } else if (rest) {
        unsigned a = rest / 3, b = rest / 3, c = rest - a - b;
        if (a)
            add_frag(skb, frame + head, a, 4);
        if (b)
            add_frag(skb, frame + head + a, b, 8);
        add_frag(skb, frame + head + a + b, c, 12);
    }
    return skb;
}

}  // namespace fuzz
