/*
 * The user-space numbers of AF_INET sockets on this board: IP protocol
 * numbers, well-known addresses, the ephemeral-port defaults and the
 * address, route and ARP ioctls that AF_INET sockets answer. Plain
 * enumerators with no includes, so that the kernel and the board's user
 * programs (in C) read the same numbers.
 */
#pragma once

#ifdef __cplusplus
/* The host C library defines some of these names as macros; they are
   hidden while the kernel's constants are declared. */
#pragma push_macro("INADDR_ANY")
#undef INADDR_ANY
#pragma push_macro("INADDR_LOOPBACK")
#undef INADDR_LOOPBACK
#pragma push_macro("SIOCADDRT")
#undef SIOCADDRT
#pragma push_macro("SIOCDELRT")
#undef SIOCDELRT
#pragma push_macro("SIOCRTMSG")
#undef SIOCRTMSG
#pragma push_macro("SIOCGIFADDR")
#undef SIOCGIFADDR
#pragma push_macro("SIOCSIFADDR")
#undef SIOCSIFADDR
#pragma push_macro("SIOCGIFDSTADDR")
#undef SIOCGIFDSTADDR
#pragma push_macro("SIOCSIFDSTADDR")
#undef SIOCSIFDSTADDR
#pragma push_macro("SIOCGIFBRDADDR")
#undef SIOCGIFBRDADDR
#pragma push_macro("SIOCSIFBRDADDR")
#undef SIOCSIFBRDADDR
#pragma push_macro("SIOCGIFNETMASK")
#undef SIOCGIFNETMASK
#pragma push_macro("SIOCSIFNETMASK")
#undef SIOCSIFNETMASK
#pragma push_macro("SIOCSIFPFLAGS")
#undef SIOCSIFPFLAGS
#pragma push_macro("SIOCGIFPFLAGS")
#undef SIOCGIFPFLAGS
#pragma push_macro("SIOCDARP")
#undef SIOCDARP
#pragma push_macro("SIOCGARP")
#undef SIOCGARP
#pragma push_macro("SIOCSARP")
#undef SIOCSARP
namespace orvek {
#endif

/* IP protocol numbers (the protocol argument of socket()). */
enum {
    IPPROTO_IP = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_IGMP = 2,
    IPPROTO_IPIP = 4,
    IPPROTO_TCP = 6,
    IPPROTO_EGP = 8,
    IPPROTO_PUP = 12,
    IPPROTO_UDP = 17,
    IPPROTO_IDP = 22,
    IPPROTO_TP = 29,
    IPPROTO_DCCP = 33,
    IPPROTO_IPV6 = 41,
    IPPROTO_RSVP = 46,
    IPPROTO_GRE = 47,
    IPPROTO_ESP = 50,
    IPPROTO_AH = 51,
    IPPROTO_MTP = 92,
    IPPROTO_BEETPH = 94,
    IPPROTO_ENCAP = 98,
    IPPROTO_PIM = 103,
    IPPROTO_COMP = 108,
    IPPROTO_L2TP = 115,
    IPPROTO_SCTP = 132,
    IPPROTO_UDPLITE = 136,
    IPPROTO_MPLS = 137,
    IPPROTO_ETHERNET = 143,
    IPPROTO_RAW = 255,
    IPPROTO_MPTCP = 262,
    IPPROTO_MAX = 263,
};

/* Well-known IPv4 addresses, in host order. */
enum {
    INADDR_ANY = 0x00000000,
    INADDR_LOOPBACK = 0x7f000001,
};

/* The default ephemeral-port range of a namespace. */
enum {
    INET_DEFAULT_PORT_LOW = 32768,
    INET_DEFAULT_PORT_HIGH = 60999,
    INET_DEFAULT_UNPRIVILEGED_PORT_START = 1024,
};

/* The size of struct sockaddr_in. */
enum {
    SOCKADDR_IN_SIZE = 16,
};

/* Route, interface-address and ARP ioctls of AF_INET sockets. */
enum {
    SIOCADDRT = 0x890B,
    SIOCDELRT = 0x890C,
    SIOCRTMSG = 0x890D,
    SIOCGIFADDR = 0x8915,
    SIOCSIFADDR = 0x8916,
    SIOCGIFDSTADDR = 0x8917,
    SIOCSIFDSTADDR = 0x8918,
    SIOCGIFBRDADDR = 0x8919,
    SIOCSIFBRDADDR = 0x891A,
    SIOCGIFNETMASK = 0x891B,
    SIOCSIFNETMASK = 0x891C,
    SIOCSIFPFLAGS = 0x8934,
    SIOCGIFPFLAGS = 0x8935,
    SIOCDARP = 0x8953,
    SIOCGARP = 0x8954,
    SIOCSARP = 0x8955,
};

#ifdef __cplusplus
}  // namespace orvek
#pragma pop_macro("SIOCSARP")
#pragma pop_macro("SIOCGARP")
#pragma pop_macro("SIOCDARP")
#pragma pop_macro("SIOCGIFPFLAGS")
#pragma pop_macro("SIOCSIFPFLAGS")
#pragma pop_macro("SIOCSIFNETMASK")
#pragma pop_macro("SIOCGIFNETMASK")
#pragma pop_macro("SIOCSIFBRDADDR")
#pragma pop_macro("SIOCGIFBRDADDR")
#pragma pop_macro("SIOCSIFDSTADDR")
#pragma pop_macro("SIOCGIFDSTADDR")
#pragma pop_macro("SIOCSIFADDR")
#pragma pop_macro("SIOCGIFADDR")
#pragma pop_macro("SIOCRTMSG")
#pragma pop_macro("SIOCDELRT")
#pragma pop_macro("SIOCADDRT")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("INADDR_ANY")
#endif
