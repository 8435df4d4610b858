/*
 * The user-space records and numbers of IPv4 address and per-device
 * configuration messages on NETLINK_ROUTE: the address message header and
 * attributes, the cache-information record, the configuration message
 * attributes and the AF_INET link block. Plain C with no includes, so that
 * the kernel and the board's user programs read the same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    RTM_DELADDR = 21,
    RTM_NEWNETCONF = 80,
    RTM_DELNETCONF = 81,
};

/* Address messages: an 8-byte header after the netlink header. */
struct ifaddrmsg {
    unsigned char ifa_family;
    unsigned char ifa_prefixlen;
    unsigned char ifa_flags;
    unsigned char ifa_scope;
    unsigned int ifa_index;
};

enum {
    IFA_UNSPEC = 0,
    IFA_ADDRESS = 1,
    IFA_LOCAL = 2,
    IFA_LABEL = 3,
    IFA_BROADCAST = 4,
    IFA_ANYCAST = 5,
    IFA_CACHEINFO = 6,
    IFA_MULTICAST = 7,
    IFA_FLAGS = 8,
    IFA_RT_PRIORITY = 9,
    IFA_TARGET_NETNSID = 10,
    IFA_PROTO = 11,
};
#define IFA_MAX 11

/* Remaining lifetimes in seconds; stamps in hundredths of a second. */
struct ifa_cacheinfo {
    unsigned int ifa_prefered;
    unsigned int ifa_valid;
    unsigned int cstamp;
    unsigned int tstamp;
};

/* Per-device configuration messages: a 4-byte body, the family first. */
enum {
    NETCONFA_UNSPEC = 0,
    NETCONFA_IFINDEX = 1,
    NETCONFA_FORWARDING = 2,
    NETCONFA_RP_FILTER = 3,
    NETCONFA_MC_FORWARDING = 4,
    NETCONFA_PROXY_NEIGH = 5,
    NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6,
    NETCONFA_INPUT = 7,
    NETCONFA_BC_FORWARDING = 8,
};
#define NETCONFA_MAX 8
#define NETCONFA_ALL (-1)
#define NETCONFA_IFINDEX_ALL (-1)
#define NETCONFA_IFINDEX_DEFAULT (-2)

/* The AF_INET block of a link message's address-family attribute. */
enum {
    IFLA_INET_UNSPEC = 0,
    IFLA_INET_CONF = 1,
};
#define IFLA_INET_MAX 1

#define RTNLGRP_IPV4_IFADDR 5
#define RTMGRP_IPV4_IFADDR 0x10
#define RTNLGRP_IPV4_NETCONF 24

#ifdef __cplusplus
}  // namespace orvek
static_assert(sizeof(orvek::ifaddrmsg) == 8);
static_assert(sizeof(orvek::ifa_cacheinfo) == 16);
#endif
