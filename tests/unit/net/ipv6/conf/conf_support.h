// What IPv6 start-up does not do yet here and the device-event tests need:
// neighbour discovery's table and address configuration's device notifier,
// both set up once for the program.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/ndisc.h>
#include <orvek/netdevice.h>

namespace conf6test {

// What the route layer and neighbour discovery were asked (wraps.cpp).
struct route_world {
    int f6i_allocs = 0;  // host routes made
    int live = 0;        // host routes made and not yet freed
    int inserted = 0;
    int deleted = 0;
    int ns_sent = 0;     // DAD probes
    int mc_up = 0;       // MLD restarts
    std::vector<std::string> calls;
};
route_world& routes();

inline void start_device_events()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    ASSERT_EQ(orvek::ndisc_init(), 0);
    static orvek::notifier_block nb = {.notifier_call = orvek::addrconf_notify, .next = nullptr, .priority = 0};
    ASSERT_EQ(orvek::register_netdevice_notifier(&nb), 0);
}

}  // namespace conf6test
