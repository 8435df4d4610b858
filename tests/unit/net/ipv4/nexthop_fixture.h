// The nexthop tests' fixture: a network namespace of the test's own (its
// loopback up, for blackhole objects), a routing-netlink socket in it, test
// NICs with an IPv4 address and carrier, and single objects made through
// RTM_NEWNEXTHOP.
#pragma once

#include <cstring>
#include <optional>

#include "netns_fixture.h"

#include <orvek/byteorder.h>
#include <orvek/inetdevice.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/workqueue.h>

namespace nhtest {

using namespace orvek;
using namespace rtnltest;

inline be32 ip4(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

class NexthopTest : public fibtest::NetnsRtnlTest {
protected:
    void SetUp() override
    {
        NetnsRtnlTest::SetUp();
        rtnl_lock();
        net_device* lo = ns->loopback_dev;
        if (!(lo->flags & IFF_UP)) {
            EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        }
        rtnl_unlock();
    }

    // An IPv4 single object on dev, through gw when it is not 0.
    ack add_single(u32 id, net_device* dev, be32 gw)
    {
        msg_builder m(RTM_NEWNEXTHOP, u16(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE), 1);
        nhmsg h{};
        h.nh_family = 2;
        h.nh_protocol = 4;  // static
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, id);
        m.u32a(NHA_OIF, u32(dev->ifindex));
        if (u32(gw))
            m.attr(NHA_GATEWAY, &gw, 4);
        m.fix();
        return ask(fd, m);
    }
};

}  // namespace nhtest
