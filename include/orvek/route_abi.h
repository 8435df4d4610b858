/*
 * The user-visible records and numbers of routes: the route message of
 * NETLINK_ROUTE (header, types, protocols, scopes, table ids, attributes)
 * and the legacy route record of the SIOCADDRT and SIOCDELRT ioctls on this
 * 32-bit board, with its flags. Plain C, so that the kernel and the board's
 * user programs read the same layouts; in C++ the numbers keep the byte or
 * word type of the header field they go in.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#define ORVEK_ROUTE_ENUM(type) : type
#else
#define ORVEK_ROUTE_ENUM(type)
#endif

/* Route types (rtm_type). */
enum ORVEK_ROUTE_ENUM(unsigned char) {
    RTN_UNSPEC = 0,
    RTN_UNICAST = 1,
    RTN_LOCAL = 2,
    RTN_BROADCAST = 3,
    RTN_ANYCAST = 4,
    RTN_MULTICAST = 5,
    RTN_BLACKHOLE = 6,
    RTN_UNREACHABLE = 7,
    RTN_PROHIBIT = 8,
    RTN_THROW = 9,
    RTN_NAT = 10,
    RTN_XRESOLVE = 11,
    RTN_POLICY_REJECT = 12,
    RTN_MAX = 12,
};

/* Route protocols used by the kernel itself (rtm_protocol). */
enum ORVEK_ROUTE_ENUM(unsigned char) {
    RTPROT_UNSPEC = 0,
    RTPROT_REDIRECT = 1,
    RTPROT_KERNEL = 2,
    RTPROT_BOOT = 3,
    RTPROT_STATIC = 4,
};

/* Route scopes (rtm_scope, ifa_scope): numerically larger is narrower. */
enum ORVEK_ROUTE_ENUM(unsigned char) {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255,
};

/* Table ids (rtm_table holds those below 256, RTA_TABLE every one). */
enum ORVEK_ROUTE_ENUM(unsigned int) {
    RT_TABLE_UNSPEC = 0,
    RT_TABLE_COMPAT = 252,
    RT_TABLE_DEFAULT = 253,
    RT_TABLE_MAIN = 254,
    RT_TABLE_LOCAL = 255,
};

/* Route message attributes. */
enum ORVEK_ROUTE_ENUM(int) {
    RTA_UNSPEC = 0,
    RTA_DST = 1,
    RTA_SRC = 2,
    RTA_IIF = 3,
    RTA_OIF = 4,
    RTA_GATEWAY = 5,
    RTA_PRIORITY = 6,
    RTA_PREFSRC = 7,
    RTA_METRICS = 8,
    RTA_MULTIPATH = 9,
    RTA_FLOW = 11,
    RTA_CACHEINFO = 12,
    RTA_TABLE = 15,
    RTA_MARK = 16,
    RTA_MFC_STATS = 17,
    RTA_VIA = 18,
    RTA_NEWDST = 19,
    RTA_PREF = 20,
    RTA_ENCAP_TYPE = 21,
    RTA_ENCAP = 22,
    RTA_EXPIRES = 23,
    RTA_PAD = 24,
    RTA_UID = 25,
    RTA_TTL_PROPAGATE = 26,
    RTA_IP_PROTO = 27,
    RTA_SPORT = 28,
    RTA_DPORT = 29,
    RTA_NH_ID = 30,
    RTA_MAX = 30,
};

/* The route message header (12 bytes after the netlink header). */
struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;
    unsigned char rtm_protocol;
    unsigned char rtm_scope;
    unsigned char rtm_type;
    unsigned int rtm_flags;
};
#undef ORVEK_ROUTE_ENUM

struct rtentry_sockaddr {
    unsigned short family;
    unsigned short port;
    unsigned int addr; /* network order */
    unsigned char zero[8];
};

struct rtentry {
    unsigned int rt_pad1;
    struct rtentry_sockaddr rt_dst;
    struct rtentry_sockaddr rt_gateway;
    struct rtentry_sockaddr rt_genmask;
    unsigned short rt_flags;
    short rt_pad2;
    unsigned int rt_pad3;
    unsigned int rt_pad4; /* a pointer on this board */
    short rt_metric;
    unsigned int rt_dev; /* user address of the device name, or 0 */
    unsigned int rt_mtu;
    unsigned int rt_window;
    unsigned short rt_irtt;
};

enum {
    RTF_UP = 0x0001,
    RTF_GATEWAY = 0x0002,
    RTF_HOST = 0x0004,
    RTF_MTU = 0x0040,
    RTF_WINDOW = 0x0080,
    RTF_IRTT = 0x0100,
    RTF_REJECT = 0x0200,
};

#ifdef __cplusplus
static_assert(sizeof(rtmsg) == 12);
static_assert(sizeof(rtentry) == 84);
static_assert(__builtin_offsetof(rtentry, rt_flags) == 52);
static_assert(__builtin_offsetof(rtentry, rt_metric) == 64);
static_assert(__builtin_offsetof(rtentry, rt_dev) == 68);
static_assert(__builtin_offsetof(rtentry, rt_irtt) == 80);
}  /* namespace orvek */
#endif
