/*
 * The user-space records and numbers of IPv6 address configuration: the
 * address ioctl record, address-label, prefix and user-option messages,
 * the AF_INET6 link block, the address generation modes and the IPv6
 * multicast groups of NETLINK_ROUTE. Plain C with no includes, so that the
 * kernel and the board's user programs read the same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    RTM_NEWPREFIX = 52,
    RTM_GETMULTICAST = 58,
    RTM_GETANYCAST = 62,
    RTM_NEWNDUSEROPT = 68,
    RTM_NEWADDRLABEL = 72,
    RTM_DELADDRLABEL = 73,
    RTM_GETADDRLABEL = 74,
};

/* NETLINK_ROUTE multicast groups of IPv6. */
enum {
    RTNLGRP_IPV6_IFADDR = 9,
    RTNLGRP_IPV6_MROUTE = 10,
    RTNLGRP_IPV6_ROUTE = 11,
    RTNLGRP_IPV6_IFINFO = 12,
    RTNLGRP_IPV6_PREFIX = 18,
    RTNLGRP_IPV6_RULE = 19,
    RTNLGRP_ND_USEROPT = 20,
    RTNLGRP_IPV6_NETCONF = 25,
};

/* SIOCSIFADDR, SIOCDIFADDR and SIOCSIFDSTADDR on AF_INET6 sockets (24
   bytes). */
struct in6_ifreq {
    unsigned char ifr6_addr[16];
    unsigned int ifr6_prefixlen;
    int ifr6_ifindex;
};

/* Address-label messages: a 12-byte header, then IFAL_ADDRESS and
   IFAL_LABEL. */
struct ifaddrlblmsg {
    unsigned char ifal_family;
    unsigned char __ifal_reserved;
    unsigned char ifal_prefixlen;
    unsigned char ifal_flags;
    unsigned int ifal_index;
    unsigned int ifal_seq;
};
enum {
    IFAL_ADDRESS = 1,
    IFAL_LABEL = 2,
};
#define IFAL_MAX 2

/* RTM_NEWPREFIX: a 12-byte header, then PREFIX_ADDRESS and
   PREFIX_CACHEINFO. */
struct prefixmsg {
    unsigned char prefix_family;
    unsigned char prefix_pad1;
    unsigned short prefix_pad2;
    int prefix_ifindex;
    unsigned char prefix_type;
    unsigned char prefix_len;
    unsigned char prefix_flags;
    unsigned char prefix_pad3;
};
enum {
    PREFIX_ADDRESS = 1,
    PREFIX_CACHEINFO = 2,
};
struct prefix_cacheinfo {
    unsigned int preferred_time;
    unsigned int valid_time;
};

/* RTM_NEWNDUSEROPT: a 16-byte header, the option, then NDUSEROPT_SRCADDR. */
struct nduseroptmsg {
    unsigned char nduseropt_family;
    unsigned char nduseropt_pad1;
    unsigned short nduseropt_opts_len;
    int nduseropt_ifindex;
    unsigned char nduseropt_icmp_type;
    unsigned char nduseropt_icmp_code;
    unsigned short nduseropt_pad2;
    unsigned int nduseropt_pad3;
};
enum {
    NDUSEROPT_SRCADDR = 1,
};

/* The AF_INET6 block of a link message's address-family attribute. */
enum {
    IFLA_INET6_UNSPEC = 0,
    IFLA_INET6_FLAGS = 1,
    IFLA_INET6_CONF = 2,
    IFLA_INET6_STATS = 3,
    IFLA_INET6_MCAST = 4,
    IFLA_INET6_CACHEINFO = 5,
    IFLA_INET6_ICMP6STATS = 6,
    IFLA_INET6_TOKEN = 7,
    IFLA_INET6_ADDR_GEN_MODE = 8,
    IFLA_INET6_RA_MTU = 9,
};
#define IFLA_INET6_MAX 9

/* IFLA_INET6_CACHEINFO. */
struct ifla_cacheinfo {
    unsigned int max_reasm_len;
    unsigned int tstamp;
    unsigned int reachable_time;
    unsigned int retrans_time;
};

/* The configuration array of IFLA_INET6_CONF: 59 values. */
enum {
    DEVCONF_MAX = 59,
};

/* Address generation modes ("addr_gen_mode"). */
enum {
    IN6_ADDR_GEN_MODE_EUI64 = 0,
    IN6_ADDR_GEN_MODE_NONE = 1,
    IN6_ADDR_GEN_MODE_STABLE_PRIVACY = 2,
    IN6_ADDR_GEN_MODE_RANDOM = 3,
};

/* Origins of an address (IFA_PROTO). */
enum {
    IFAPROT_UNSPEC = 0,
    IFAPROT_KERNEL_LO = 1,
    IFAPROT_KERNEL_RA = 2,
    IFAPROT_KERNEL_LL = 3,
};

#ifdef __cplusplus
static_assert(sizeof(in6_ifreq) == 24 && sizeof(ifaddrlblmsg) == 12 && sizeof(prefixmsg) == 12);
static_assert(sizeof(nduseroptmsg) == 16 && sizeof(ifla_cacheinfo) == 16);
}  // namespace orvek
#endif
