// Test NICs of the IPv4 tests brought up as configuration would: device
// up, one IPv4 address (and so its prefix and local routes), then the
// carrier; and received IPv4 packets for them.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "../testnic/test_nic.h"

namespace fibtest {

// addr/plen (and so its prefix and local routes) on d, under RTNL held by
// the caller; a permanent address has no lifetimes, so that it does not
// expire while a test lets time pass.
inline void insert_ifa(orvek::net_device* d, orvek::be32 addr, int plen, bool permanent = false)
{
    using namespace orvek;
    in_device* in_dev = __in_dev_get_rtnl(d);
    EXPECT_NE(in_dev, nullptr);
    in_ifaddr* ifa = inet_alloc_ifa();
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = addr;
    ifa->ifa_prefixlen = u8(plen);
    ifa->ifa_mask = inet_make_mask(plen);
    ifa->ifa_broadcast = be32(u32(addr) | ~u32(inet_make_mask(plen)));
    if (permanent) {
        ifa->ifa_flags |= IFA_F_PERMANENT;
        ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
    }
    std::memcpy(ifa->ifa_label, d->name, IFNAMSIZ);
    EXPECT_EQ(inet_insert_ifa(ifa), 0);
}

// d up with addr/plen (see insert_ifa), then its carrier.
inline orvek::net_device* up_with_addr(orvek::net_device* d, orvek::be32 addr, int plen, bool permanent = false)
{
    using namespace orvek;
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(d, d->flags | IFF_UP, nullptr), 0);
    insert_ifa(d, addr, plen, permanent);
    rtnl_unlock();
    test_nic::set_carrier(d, true);
    return d;
}

// A received packet: an IPv4 header (protocol proto, total length tot_len),
// its transport header set after it; the caller appends the rest.
inline orvek::sk_buff* ipv4_packet(orvek::be32 saddr, orvek::be32 daddr, orvek::u8 proto, orvek::u16 tot_len)
{
    using namespace orvek;
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    std::memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 0x45;
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    iph->tot_len = cpu_to_be16(tot_len);
    skb_set_transport_header(skb, int(skb->len));
    skb->protocol = cpu_to_be16(0x0800);
    return skb;
}

}  // namespace fibtest
