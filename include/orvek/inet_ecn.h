// The ECN field: the two low bits of the IPv4 TOS byte (and of the IPv6
// traffic class), and the marks a transport sets on its own traffic.
#pragma once

#include <orvek/inet_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/types.h>

namespace orvek {

// Code points of the field.
enum : u8 {
    INET_ECN_NOT_ECT = 0,
    INET_ECN_ECT_1 = 1,
    INET_ECN_ECT_0 = 2,
    INET_ECN_CE = 3,
    INET_ECN_MASK = 3,
};

inline bool INET_ECN_is_ce(u8 dsfield) { return (dsfield & INET_ECN_MASK) == INET_ECN_CE; }
inline bool INET_ECN_is_not_ect(u8 dsfield) { return (dsfield & INET_ECN_MASK) == INET_ECN_NOT_ECT; }

// The socket's traffic leaves ECN-capable (ECT(0)), or not ECN-capable: the
// IPv4 TOS byte and, for a full socket with an IPv6 part, its traffic class.
inline void INET_ECN_xmit(struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    inet->tos = u8((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
    if (ipv6_sock_info* np = inet6_sk(sk))
        np->tx_tclass = u8((np->tx_tclass & ~INET_ECN_MASK) | INET_ECN_ECT_0);
}
inline void INET_ECN_dontxmit(struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    inet->tos = u8(inet->tos & ~INET_ECN_MASK);
    if (ipv6_sock_info* np = inet6_sk(sk))
        np->tx_tclass = u8(np->tx_tclass & ~INET_ECN_MASK);
}

}  // namespace orvek
