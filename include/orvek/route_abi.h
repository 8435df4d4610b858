/*
 * The legacy route record of the SIOCADDRT and SIOCDELRT ioctls on this
 * 32-bit board, and its flags. Plain C, so that the kernel and the board's
 * user programs read the same layout.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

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
static_assert(sizeof(rtentry) == 84);
static_assert(__builtin_offsetof(rtentry, rt_flags) == 52);
static_assert(__builtin_offsetof(rtentry, rt_metric) == 64);
static_assert(__builtin_offsetof(rtentry, rt_dev) == 68);
static_assert(__builtin_offsetof(rtentry, rt_irtt) == 80);
}  /* namespace orvek */
#endif
