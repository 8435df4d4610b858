// Netlink taps: a monitoring device registered here receives a copy of
// every netlink message of its namespace's tapped protocols.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>

namespace orvek {

struct net_device;
struct module;

// The link type of a netlink monitor device.
constexpr unsigned short ARPHRD_NETLINK = 824;

struct netlink_tap {
    net_device* dev;
    ::orvek::module* module;
    list_head list;
};

ORVEK_C_BEGIN
// 0, or -EINVAL when the device is not a netlink monitor.
int netlink_add_tap(netlink_tap* nt);
// 0, or -ENODEV when the tap is not registered; waits for a grace period.
int netlink_remove_tap(netlink_tap* nt);
ORVEK_C_END

}  // namespace orvek
