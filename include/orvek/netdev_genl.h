// The "netdev" generic-netlink family: each device's XDP capabilities, as a
// request (do or dump) and as notifications on the "mgmt" group when
// devices appear, disappear or change their XDP features.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct genl_family;

constexpr const char* NETDEV_FAMILY_NAME = "netdev";
constexpr unsigned NETDEV_FAMILY_VERSION = 1;
constexpr const char* NETDEV_MCGRP_MGMT = "mgmt";

enum : u8 {
    NETDEV_CMD_DEV_GET = 1,
    NETDEV_CMD_DEV_ADD_NTF = 2,
    NETDEV_CMD_DEV_DEL_NTF = 3,
    NETDEV_CMD_DEV_CHANGE_NTF = 4,
};

enum : u16 {
    NETDEV_A_DEV_IFINDEX = 1,
    NETDEV_A_DEV_PAD = 2,
    NETDEV_A_DEV_XDP_FEATURES = 3,
    NETDEV_A_DEV_XDP_ZC_MAX_SEGS = 4,
    NETDEV_A_DEV_MAX = 4,
};

// The multicast groups, by offset in the family.
enum : unsigned { NETDEV_NLGRP_MGMT = 0 };

extern genl_family netdev_nl_family;

}  // namespace orvek
