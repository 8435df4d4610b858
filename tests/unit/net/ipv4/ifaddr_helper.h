// Test NICs of the IPv4 route tests brought up as configuration would:
// device up, one IPv4 address (and so its prefix and local routes), then
// the carrier.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include <orvek/inetdevice.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "../testnic/test_nic.h"

namespace fibtest {

// d up with addr/plen; a permanent address has no lifetimes, so that it
// does not expire while a test lets time pass.
inline orvek::net_device* up_with_addr(orvek::net_device* d, orvek::be32 addr, int plen, bool permanent = false)
{
    using namespace orvek;
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(d, d->flags | IFF_UP, nullptr), 0);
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
    rtnl_unlock();
    test_nic::set_carrier(d, true);
    return d;
}

}  // namespace fibtest
