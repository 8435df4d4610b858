// Routing-netlink tests in a network namespace of each test's own: the
// calling task runs in it, a routing-netlink socket is open in it, and test
// NICs come up in it with an IPv4 address and carrier. The namespace goes
// with the test.
#pragma once

#include <optional>

#include "../rtnl/rtnl_fixture.h"
#include "ifaddr_helper.h"
#include "net_namespace_internal.h"

#include <orvek/net_namespace.h>
#include <orvek/workqueue.h>

namespace fibtest {

class NetnsRtnlTest : public rtnltest::RtnlTest {
protected:
    struct orvek::net* ns = nullptr;
    std::optional<rtnltest::in_netns> inside;
    int fd = -1;

    void SetUp() override
    {
        using namespace orvek;
        RtnlTest::SetUp();
        ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        ASSERT_FALSE(IS_ERR(ns));
        inside.emplace(ns);
        fd = route_socket();
    }
    void TearDown() override
    {
        RtnlTest::TearDown();
        inside.reset();
        orvek::put_net(ns);
        orvek::flush_workqueue(orvek::netns_workqueue);
    }
    // A registered NIC, up with addr/plen and its carrier.
    orvek::net_device* up_nic(orvek::be32 addr, int plen) { return up_with_addr(add_nic(), addr, plen); }
};

}  // namespace fibtest
