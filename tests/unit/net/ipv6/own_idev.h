// For test programs that make their devices' IPv6 state themselves: start-up
// registered address configuration's device notifier, which would make (and
// tear down) a state of its own for every device they register. Taking it
// off the chain once, before the first device, leaves the devices to the
// tests; the loopback device loses the state registration gave it.
#pragma once

#include <gtest/gtest.h>

#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "addrconf_internal.h"

namespace ipv6test {

inline void addrconf_events_off()
{
    static bool off = false;
    if (off)
        return;
    off = true;
    orvek::unregister_netdevice_notifier(&orvek::ipv6_dev_notf);
}

// Takes the notifier off before the program's first test (added from main).
struct addrconf_events_off_env : ::testing::Environment {
    void SetUp() override { addrconf_events_off(); }
};

}  // namespace ipv6test
