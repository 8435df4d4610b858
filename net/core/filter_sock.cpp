// Socket helpers: lookups, releases, casts, assignment, cookies and owners,
// socket options, callback flags, TCP header options and SYN cookies.
//
// Lookups run under the RCU read lock the program runners hold. A socket
// found in the established table comes with a reference for the program;
// listeners and UDP sockets come without one and stay valid to the end of
// the program because they are freed only after a grace period. The option
// helpers take no lock of their own: the socket is owned by whoever runs
// the program.
#include <orvek/bpf_map_types.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/skmsg.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/tcp_abi.h>
#include <orvek/udp.h>
#include <orvek/uidgid.h>
#include <orvek/xdp.h>

#include "filter_sock.h"

namespace orvek {

namespace {

// Flags of bpf_sk_lookup_assign.
constexpr u64 BPF_SK_LOOKUP_F_REPLACE = 0x1;
// Stored in the context by bpf_sk_lookup_assign beside the chosen socket; nothing in the
// assignment itself depends on it.
constexpr u64 BPF_SK_LOOKUP_F_NO_REUSEPORT = 0x2;
// sock_ops operations that reserve and write TCP header options.
constexpr u8 BPF_SOCK_OPS_HDR_OPT_LEN_CB = 14;
constexpr u8 BPF_SOCK_OPS_WRITE_HDR_OPT_CB = 15;
// bpf_load_hdr_opt: search the received SYN.
constexpr u64 BPF_LOAD_HDR_OPT_TCP_SYN = 0x1;
// The sock_ops callback bits a TCP socket can take.
constexpr int BPF_SOCK_OPS_ALL_CB_FLAGS = 0x7f;
// The TCP-level options only BPF has: the initial congestion window, the
// window clamp, the longest delayed-ACK time and the shortest
// retransmission timeout; and the received SYN's headers (TCP; IP and
// TCP; MAC, IP and TCP), for sock_ops programs.
constexpr int TCP_BPF_IW = 1001;
// Set-only: sol_tcp_sockopt refuses to read this and the other three tuning options back.
constexpr int TCP_BPF_SNDCWND_CLAMP = 1002;
constexpr int TCP_BPF_DELACK_MAX = 1003;
constexpr int TCP_BPF_RTO_MIN = 1004;
// The three SYN views must keep consecutive values, because bpf_sock_ops_getsockopt recognises
// them with a single range test from the first to the last.
constexpr int TCP_BPF_SYN = 1005;
constexpr int TCP_BPF_SYN_IP = 1006;
constexpr int TCP_BPF_SYN_MAC = 1007;
// The experimental option kind besides TCPOPT_EXP (RFC 6994).
constexpr u8 TCPOPT_EXP_253 = 253;
// The MSS a SYN without the option is answered with over IPv6: the
// minimum MTU less the IPv6 and TCP headers.
constexpr u16 TCP6_MSS_DEFAULT = 1280 - 40 - 20;

constexpr int AF_UNIX_ = 1;

// Widens through s64 so that a negative errno keeps its sign in the 64-bit result register: -22
// becomes 0xffffffffffffffea, which a program reads as -22 again.
inline u64 ret_int(long v) { return u64(s64(v)); }
template <typename T>
inline T* ptr(u64 v)
{
    // Helpers receive their arguments as plain 64-bit registers; the verifier has already checked
    // each one against the argument types in the helper's proto, so no check of the address
    // happens here.
    return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}
inline u64 ret_ptr(const void* p) { return u64(reinterpret_cast<uintptr_t>(p)); }

// The interface index of the L3 master a device is enslaved to, given as
// the second interface of a lookup.
int dev_sdif(const net_device* dev) { return netif_is_l3_slave(dev) ? dev->ifindex : 0; }

// ---- Lookups ----

struct sock* sk_lookup(struct net* net, bpf_sock_tuple* tuple, int dif, int sdif, u8 family, u8 proto)
{
    // Set only when the established table supplied the socket, since that is the lookup which
    // hands over a reference.
    bool refcounted = false;
    struct sock* sk = nullptr;
    inet_hashinfo* hinfo = net->ipv4.tcp_death_row.hashinfo;
    if (family == AF_INET_) {
        be32 src4 = be32(tuple->ipv4.saddr);
        be32 dst4 = be32(tuple->ipv4.daddr);
        be16 sport = be16(tuple->ipv4.sport);
        // The tuple holds ports in network order. The TCP lookups want the local port in host
        // order and the remote one as it stands, so bytes 00 50 give hnum 80. The UDP lookup takes
        // both in network order and gets the raw field instead.
        u16 hnum = be16_to_cpu(be16(tuple->ipv4.dport));
        if (proto == IPPROTO_TCP) {
            sk = __inet_lookup_established(net, hinfo, src4, sport, dst4, hnum, dif, sdif);
            if (sk) {
                refcounted = true;
            } else {
                // A listener is sought only when no connection matches the tuple; the other order
                // would hide a live connection behind the listener on the same port.
                sk = __inet_lookup_listener(net, hinfo, nullptr, 0, src4, sport, dst4, hnum, dif, sdif);
            }
        } else {
            sk = __udp4_lib_lookup(net, src4, sport, dst4, be16(tuple->ipv4.dport), dif, sdif,
                                   net->ipv4.udp_table, nullptr);
        }
    } else {
        const auto* src6 = reinterpret_cast<const in6_addr*>(tuple->ipv6.saddr);
        const auto* dst6 = reinterpret_cast<const in6_addr*>(tuple->ipv6.daddr);
        be16 sport = be16(tuple->ipv6.sport);
        u16 hnum = be16_to_cpu(be16(tuple->ipv6.dport));
        if (proto == IPPROTO_TCP) {
            sk = __inet6_lookup_established(net, hinfo, src6, sport, dst6, hnum, dif, sdif);
            if (sk) {
                refcounted = true;
            } else {
                sk = inet6_lookup_listener(net, hinfo, nullptr, 0, src6, sport, dst6, hnum, dif, sdif);
            }
        } else if (ipv6_bpf_stub) {
            // IPv6 UDP is reached through a table of function pointers that may be null; the
            // lookup then finds nothing.
            sk = ipv6_bpf_stub->udp6_lib_lookup(net, src6, sport, dst6, be16(tuple->ipv6.dport), dif, sdif,
                                                net->ipv4.udp_table, nullptr);
        }
    }
    // Without a reference, only a socket freed after a grace period stays valid for the program.
    // Any other is dropped with a one-time warning, and without a put, because nothing was taken.
    if (sk && !refcounted && !sock_flag(sk, SOCK_RCU_FREE)) {
        WARN_ONCE(1, "Found non-RCU, unreferenced socket!");
        sk = nullptr;
    }
    return sk;
}

// A socket of any kind for the tuple, or null: the tuple's length gives the
// family; a negative netns id (as a signed 32-bit number) means the
// caller's namespace, another one the namespace with that id as the caller
// sees it.
struct sock* __bpf_skc_lookup(sk_buff*, bpf_sock_tuple* tuple, u32 len, struct net* caller_net, u32 ifindex,
                              u8 proto, u64 netns_id, u64 flags, int sdif)
{
    u8 family;
    // The length is the only sign of the family: the IPv4 tuple is 12 bytes and the IPv6 one 36.
    // Any other length finds nothing.
    if (len == sizeof(tuple->ipv4))
        family = AF_INET_;
    else if (len == sizeof(tuple->ipv6))
        family = AF_INET6_;
    else
        return nullptr;
    // No flag is defined, so a program that passes one gets null and no search takes place.
    if (flags)
        return nullptr;
    // This test must come before the range check: 0xffffffff is -1 as a signed 32-bit number and
    // means the caller's namespace, yet it is above S32_MAX and would be refused below.
    if (s32(netns_id) < 0)
        return sk_lookup(caller_net, tuple, int(ifindex), sdif, family, proto);
    // Refuses an id that does not fit, so that it is not cut down to some other one: 0x100000000
    // has zero low bits and would otherwise turn into namespace 0.
    if (netns_id > u64(S32_MAX))
        return nullptr;
    // This takes a reference on the namespace, which has to last through the search and is given
    // back right after it. The socket found is returned without that reference.
    struct net* net = get_net_ns_by_id(caller_net, int(netns_id));
    if (!net)
        return nullptr;
    struct sock* sk = sk_lookup(net, tuple, int(ifindex), sdif, family, proto);
    put_net(net);
    return sk;
}

// The same for full sockets only: a request socket gives way to its
// listener, whose reference the program does not hold.
struct sock* __bpf_sk_lookup(sk_buff* skb, bpf_sock_tuple* tuple, u32 len, struct net* caller_net, u32 ifindex,
                             u8 proto, u64 netns_id, u64 flags, int sdif)
{
    struct sock* sk = __bpf_skc_lookup(skb, tuple, len, caller_net, ifindex, proto, netns_id, flags, sdif);
    if (!sk)
        return nullptr;
    // A request socket is exchanged for its listener here. A time-wait socket has no full socket
    // to stand for it and ends up as null through the next test.
    struct sock* sk2 = sk_to_full_sk(sk);
    if (sk2 && !sk_fullsock(sk2))
        sk2 = nullptr;
    // The two differ only when the lookup returned a request or time-wait socket. Those come from
    // the established table with a reference, which must be dropped here because the program never
    // sees that pointer and could not release it.
    if (sk2 != sk) {
        sock_gen_put(sk);
        // The listener was reached through the request, so no reference was taken on it. It may be
        // handed out only under the same grace period rule that sk_lookup applies.
        if (sk2 && !sock_flag(sk2, SOCK_RCU_FREE)) {
            WARN_ONCE(1, "Found non-RCU, unreferenced socket!");
            return nullptr;
        }
    }
    return sk2;
}

// The plain variants: the packet's device (or, without one, its socket's
// namespace) and the second interface the packet's control block noted.
// A packet with neither has no namespace to search.
struct net* skb_lookup_net(sk_buff* skb, u32* ifindex)
{
    // The device takes precedence over the socket. When only the socket is known, the interface
    // index stays 0, which names no interface.
    if (skb->dev) {
        *ifindex = u32(skb->dev->ifindex);
        return dev_net(skb->dev);
    }
    *ifindex = 0;
    return skb->sk ? sock_net(skb->sk) : nullptr;
}

int skb_lookup_sdif(sk_buff* skb, u32 len)
{
    // The control block is laid out per IP version, so the tuple's length picks the reader. A
    // wrong length takes the IPv6 branch, but the value is then unused because __bpf_skc_lookup
    // refuses that length.
    if (len == sizeof(bpf_sock_tuple{}.ipv4))
        return inet_sdif(skb);
    return inet6_sdif(skb);
}

// May return a request or time-wait socket as well as a full one, which is why its proto types the
// result as a common socket.
struct sock* bpf_skc_lookup(sk_buff* skb, bpf_sock_tuple* tuple, u32 len, u8 proto, u64 netns_id, u64 flags)
{
    u32 ifindex;
    struct net* net = skb_lookup_net(skb, &ifindex);
    if (!net)
        return nullptr;
    return __bpf_skc_lookup(skb, tuple, len, net, ifindex, proto, netns_id, flags, skb_lookup_sdif(skb, len));
}

// Differs from bpf_skc_lookup only in ending at __bpf_sk_lookup, so the program gets a full socket
// or null.
struct sock* bpf_sk_lookup(sk_buff* skb, bpf_sock_tuple* tuple, u32 len, u8 proto, u64 netns_id, u64 flags)
{
    u32 ifindex;
    struct net* net = skb_lookup_net(skb, &ifindex);
    if (!net)
        return nullptr;
    return __bpf_sk_lookup(skb, tuple, len, net, ifindex, proto, netns_id, flags, skb_lookup_sdif(skb, len));
}

// The exported helpers are thin wrappers that fix the protocol and convert registers. A null
// result reaches the program as 0.
u64 bpf_skc_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return ret_ptr(bpf_skc_lookup(ptr<sk_buff>(skb), ptr<bpf_sock_tuple>(tuple), u32(len), IPPROTO_TCP, netns_id,
                                  flags));
}
u64 bpf_sk_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return ret_ptr(bpf_sk_lookup(ptr<sk_buff>(skb), ptr<bpf_sock_tuple>(tuple), u32(len), IPPROTO_TCP, netns_id,
                                 flags));
}
u64 bpf_sk_lookup_udp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return ret_ptr(bpf_sk_lookup(ptr<sk_buff>(skb), ptr<bpf_sock_tuple>(tuple), u32(len), IPPROTO_UDP, netns_id,
                                 flags));
}

// Traffic control: the packet's device, and its index as the second
// interface when it is enslaved to an L3 master.
u64 tc_lookup(u64 skb_arg, u64 tuple, u64 len, u64 netns_id, u64 flags, u8 proto, bool any_kind)
{
    sk_buff* skb = ptr<sk_buff>(skb_arg);
    net_device* dev = skb->dev;
    // The namespace and the interface both come from the device, and unlike the plain variants
    // there is no fallback to the packet's socket.
    if (!dev)
        return 0;
    auto* t = ptr<bpf_sock_tuple>(tuple);
    struct net* net = dev_net(dev);
    int sdif = dev_sdif(dev);
    // any_kind chooses between returning whatever matched and narrowing it to a full socket; the
    // wrappers' protos must declare the matching return type.
    if (any_kind)
        return ret_ptr(__bpf_skc_lookup(skb, t, u32(len), net, u32(dev->ifindex), proto, netns_id, flags, sdif));
    return ret_ptr(__bpf_sk_lookup(skb, t, u32(len), net, u32(dev->ifindex), proto, netns_id, flags, sdif));
}
u64 bpf_tc_skc_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return tc_lookup(skb, tuple, len, netns_id, flags, IPPROTO_TCP, true);
}
u64 bpf_tc_sk_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return tc_lookup(skb, tuple, len, netns_id, flags, IPPROTO_TCP, false);
}
u64 bpf_tc_sk_lookup_udp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return tc_lookup(skb, tuple, len, netns_id, flags, IPPROTO_UDP, false);
}

// XDP: the receiving device; the netns id is a 32-bit value, so every id
// with bit 31 set means the caller's namespace.
u64 xdp_lookup(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags, u8 proto, bool any_kind)
{
    auto* xdp = ptr<xdp_buff>(ctx);
    net_device* dev = xdp->rxq->dev;
    auto* t = ptr<bpf_sock_tuple>(tuple);
    struct net* net = dev_net(dev);
    int sdif = dev_sdif(dev);
    // Dropping the upper half leaves an id that is either negative as s32 or at most S32_MAX, so
    // the range check in __bpf_skc_lookup cannot fail for XDP: 0x100000001 selects namespace 1.
    u64 id = u32(netns_id);
    // XDP has no sk_buff yet. Passing null is fine because __bpf_skc_lookup ignores that argument
    // and __bpf_sk_lookup merely forwards it.
    if (any_kind)
        return ret_ptr(__bpf_skc_lookup(nullptr, t, u32(len), net, u32(dev->ifindex), proto, id, flags, sdif));
    return ret_ptr(__bpf_sk_lookup(nullptr, t, u32(len), net, u32(dev->ifindex), proto, id, flags, sdif));
}
u64 bpf_xdp_skc_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return xdp_lookup(ctx, tuple, len, netns_id, flags, IPPROTO_TCP, true);
}
u64 bpf_xdp_sk_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return xdp_lookup(ctx, tuple, len, netns_id, flags, IPPROTO_TCP, false);
}
u64 bpf_xdp_sk_lookup_udp(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    return xdp_lookup(ctx, tuple, len, netns_id, flags, IPPROTO_UDP, false);
}

u64 bpf_sk_release(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // Lookups also return sockets that carry no reference, and the program releases them in the
    // same way. Putting one of those would drop a count that belongs to somebody else.
    if (sk && sk_is_refcounted(sk))
        sock_gen_put(sk);
    return 0;
}

// ---- Narrowing ----

u64 bpf_sk_fullsock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // The narrowing helpers return the same pointer and take no reference, so the result lives
    // only as long as the socket it was made from.
    return sk && sk_fullsock(sk) ? ret_ptr(sk) : 0;
}

u64 bpf_tcp_sock_fn(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // The full-socket test has to come first: request and time-wait sockets share just the common
    // part of the structure, and sk_protocol lies beyond it.
    return sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_TCP ? ret_ptr(sk) : 0;
}

u64 bpf_get_listener_sock(u64 sk_arg, u64, u64, u64, u64)
{
    // A request socket leads to the listener that created it, while an established socket stays
    // itself and fails the state test below.
    struct sock* sk = sk_to_full_sk(ptr<struct sock>(sk_arg));
    // The listener is returned without a reference, so it must be one that is freed after a grace
    // period.
    if (sk && sk->sk_state == TCP_LISTEN && sock_flag(sk, SOCK_RCU_FREE))
        return ret_ptr(sk);
    return 0;
}

u64 bpf_skc_to_tcp6_sock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // The family is compared as well, because the result is typed as the IPv6 variant of the
    // structure, which an IPv4 TCP socket does not have.
    if (sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_TCP && sk->sk_family == AF_INET6_)
        return ret_ptr(sk);
    return 0;
}

u64 bpf_skc_to_tcp_sock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    if (sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_TCP)
        return ret_ptr(sk);
    return 0;
}

// Compares the protocol operations, which sit in the part common to all socket kinds. This makes
// it usable on time-wait and request sockets, where sk_protocol cannot be read.
bool sk_of_tcp_prot(const struct sock* sk) { return sk->sk_prot == &tcp_prot || sk->sk_prot == &tcpv6_prot; }

u64 bpf_skc_to_tcp_timewait_sock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // The state identifies the structure behind the pointer: TCP_TIME_WAIT belongs to the small
    // time-wait structure, not to a full socket.
    if (sk && sk_of_tcp_prot(sk) && sk->sk_state == TCP_TIME_WAIT)
        return ret_ptr(sk);
    return 0;
}

u64 bpf_skc_to_tcp_request_sock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // TCP_NEW_SYN_RECV is the state of a request socket, as opposed to TCP_SYN_RECV, which a full
    // socket can be in.
    if (sk && sk_of_tcp_prot(sk) && sk->sk_state == TCP_NEW_SYN_RECV)
        return ret_ptr(sk);
    return 0;
}

u64 bpf_skc_to_udp6_sock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    // The type is checked beside the protocol, so that a raw socket opened for the UDP protocol
    // number is not taken for a UDP socket.
    if (sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_UDP && sk->sk_type == SOCK_DGRAM &&
        sk->sk_family == AF_INET6_)
        return ret_ptr(sk);
    return 0;
}

u64 bpf_skc_to_unix_sock(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    if (sk && sk_fullsock(sk) && sk->sk_family == AF_UNIX_)
        return ret_ptr(sk);
    return 0;
}

// No socket of this system is a multipath TCP subflow.
u64 bpf_skc_to_mptcp_sock(u64, u64, u64, u64, u64) { return 0; }

// ---- Assignment ----

u64 bpf_sk_assign(u64 skb_arg, u64 sk_arg, u64 flags, u64, u64)
{
    sk_buff* skb = ptr<sk_buff>(skb_arg);
    struct sock* sk = ptr<struct sock>(sk_arg);
    if (!sk || flags != 0)
        return ret_int(-EINVAL);
    // Assignment steers a received packet to a socket; on the way out the packet's socket is its
    // sender and must stay.
    if (!skb->tc_at_ingress)
        return ret_int(-EOPNOTSUPP);
    // A packet without a device has no namespace to compare, so it is refused like one from a
    // different namespace.
    if (!skb->dev || dev_net(skb->dev) != sock_net(sk))
        return ret_int(-ENETUNREACH);
    if (sk_unhashed(sk))
        return ret_int(-EOPNOTSUPP);
    // Takes a reference for the packet, apart from the one the program may hold and still has to
    // release. It fails when the count has already reached zero. It is the last check, so no error
    // path has to give the reference back.
    if (sk_is_refcounted(sk) && !refcount_inc_not_zero(&sk->sk_refcnt))
        return ret_int(-ENOENT);
    // Must run before the two assignments below: it calls the old destructor on the old socket,
    // and both fields are about to be overwritten.
    skb_orphan(skb);
    skb->sk = sk;
    // Pairs with the reference taken above: when the packet is freed or orphaned, this destructor
    // gives it back.
    skb->destructor = sock_pfree;
    return 0;
}

u64 bpf_sk_lookup_assign(u64 ctx_arg, u64 sk_arg, u64 flags, u64, u64)
{
    auto* ctx = ptr<bpf_sk_lookup_kern>(ctx_arg);
    struct sock* sk = ptr<struct sock>(sk_arg);
    if (flags & ~(BPF_SK_LOOKUP_F_REPLACE | BPF_SK_LOOKUP_F_NO_REUSEPORT))
        return ret_int(-EINVAL);
    // A null socket skips the checks and goes on to the assignment; together with the replace flag
    // it clears an earlier selection.
    if (sk) {
        // Only sockets that need no reference may be selected: listeners
        // and unconnected UDP sockets.
        if (sk_is_refcounted(sk))
            return ret_int(-ESOCKTNOSUPPORT);
        // A connected TCP socket would have been found by the established lookup; only a listener
        // can take a new connection.
        if (sk_is_tcp(sk) && sk->sk_state != TCP_LISTEN)
            return ret_int(-ESOCKTNOSUPPORT);
        // UDP has no states of its own and borrows TCP's: an unconnected UDP socket is in
        // TCP_CLOSE, a connected one in TCP_ESTABLISHED.
        if (sk_is_udp(sk) && sk->sk_state != TCP_CLOSE)
            return ret_int(-ESOCKTNOSUPPORT);
        if (sk->sk_protocol != ctx->protocol)
            return ret_int(-EPROTOTYPE);
        // Families may differ in one direction only: an IPv4 packet can go to an IPv6 socket that
        // also accepts IPv4. An IPv4 socket for an IPv6 packet is refused, and so is an IPv6-only
        // socket for an IPv4 packet.
        if (sk->sk_family != ctx->family && (sk->sk_family == AF_INET_ || ipv6_only_sock(sk)))
            return ret_int(-EAFNOSUPPORT);
    }
    // Several programs may run on one lookup, and an earlier choice stands unless replacement is
    // asked for. This holds for null too: clearing without the flag gives -EEXIST.
    if (ctx->selected_sk && !(flags & BPF_SK_LOOKUP_F_REPLACE))
        return ret_int(-EEXIST);
    ctx->selected_sk = sk;
    // Written on each success, so the setting belongs to the latest assignment and does not
    // accumulate over earlier ones.
    ctx->no_reuseport = flags & BPF_SK_LOOKUP_F_NO_REUSEPORT;
    return 0;
}

// ---- Cookies and owners ----

u64 bpf_get_socket_cookie(u64 skb_arg, u64, u64, u64, u64)
{
    sk_buff* skb = ptr<sk_buff>(skb_arg);
    // The cookie is created on first use and stays with the socket, so later calls return the same
    // number. 0 stands for no socket.
    return skb->sk ? __sock_gen_cookie(skb->sk) : 0;
}

u64 bpf_get_socket_cookie_sock_ops(u64 ctx, u64, u64, u64, u64)
{
    return __sock_gen_cookie(ptr<bpf_sock_ops_kern>(ctx)->sk);
}

u64 bpf_get_socket_ptr_cookie(u64 sk_arg, u64, u64, u64, u64)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    return sk ? __sock_gen_cookie(sk) : 0;
}

// Without a socket the answer is the initial namespace's cookie rather than an error. The two
// callers rely on this for a null context, which their protos allow.
u64 netns_cookie_of(const struct sock* sk) { return (sk ? sock_net(sk) : &init_net)->net_cookie; }

u64 bpf_get_netns_cookie_sock_ops(u64 ctx, u64, u64, u64, u64)
{
    auto* ops = ptr<bpf_sock_ops_kern>(ctx);
    return netns_cookie_of(ops ? ops->sk : nullptr);
}

u64 bpf_get_netns_cookie_sk_msg(u64 ctx, u64, u64, u64, u64)
{
    auto* msg = ptr<sk_msg>(ctx);
    return netns_cookie_of(msg ? msg->sk : nullptr);
}

u64 bpf_get_socket_uid(u64 skb_arg, u64, u64, u64, u64)
{
    sk_buff* skb = ptr<sk_buff>(skb_arg);
    struct sock* sk = sk_to_full_sk(skb->sk);
    // Packets without a socket, and those whose socket is in time-wait, have no owner to report
    // and yield the overflow uid.
    if (!sk || !sk_fullsock(sk))
        return u32(overflowuid);
    // The munged conversion never fails: an owner with no mapping in the namespace's user
    // namespace is also reported as the overflow uid.
    return from_kuid_munged(sock_net(sk)->user_ns, sk->sk_uid);
}

// ---- Socket options ----

// SOL_SOCKET: int options of exactly four bytes, and the device binding,
// which can only be set.
int sol_socket_sockopt(struct sock* sk, int optname, char* optval, int* optlen, bool getopt)
{
    // This list is what admits an option: anything not named here is refused before the general
    // socket code sees it.
    switch (optname) {
    case SO_REUSEADDR:
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_KEEPALIVE:
    case SO_PRIORITY:
    case SO_REUSEPORT:
    case SO_RCVLOWAT:
    case SO_MARK:
    case SO_MAX_PACING_RATE:
    case SO_BINDTOIFINDEX:
    case SO_TXREHASH:
        if (*optlen != int(sizeof(int)))
            return -EINVAL;
        break;
    // The value is a device name, not an int, so its length is left to sk_setsockopt to judge.
    case SO_BINDTODEVICE:
        break;
    default:
        return -EINVAL;
    }
    if (getopt) {
        if (optname == SO_BINDTODEVICE)
            return -EINVAL;
        // Reading passes the length by pointer, because the callee can report how much it wrote;
        // __bpf_getsockopt uses that to clear the rest of the buffer.
        return sk_getsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen));
    }
    return sk_setsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
}

// The options only BPF sets on a TCP socket.
int bpf_sol_tcp_setsockopt(struct sock* sk, int optname, char* optval, int optlen)
{
    if (optlen != int(sizeof(int)))
        return -EINVAL;
    tcp_sock* tp = tcp_sk(sk);
    int val;
    // Copied bytewise because the program's buffer is a char pointer with no promised alignment
    // for an int.
    memcpy(&val, optval, sizeof(val));
    switch (optname) {
    // syn_data is 1 when the SYN itself carried data. That one segment is then tolerated:
    // data_segs_out of 1 passes and 2 is refused, while without SYN data a single segment already
    // ends the chance to set the window.
    case TCP_BPF_IW:
        // Only before any data beyond the SYN's went out.
        if (val <= 0 || tp->data_segs_out > tp->syn_data)
            return -EINVAL;
        tcp_snd_cwnd_set(tp, u32(val));
        return 0;
    case TCP_BPF_SNDCWND_CLAMP:
        if (val <= 0)
            return -EINVAL;
        tp->snd_cwnd_clamp = u32(val);
        // The slow start threshold is moved along with the clamp, so slow start does not aim
        // beyond the new limit.
        tp->snd_ssthresh = u32(val);
        return 0;
    case TCP_BPF_DELACK_MAX: {
        unsigned long timeout = usecs_to_jiffies(u32(val));
        // The option can only shorten the delay, within the two kernel limits. A negative value
        // turns into a huge unsigned one and fails the upper limit: -1 becomes 4294967295
        // microseconds, well over an hour.
        if (timeout > TCP_DELACK_MAX || timeout < TCP_TIMEOUT_MIN)
            return -EINVAL;
        inet_csk(sk)->delack_max = u32(timeout);
        return 0;
    }
    case TCP_BPF_RTO_MIN: {
        unsigned long timeout = usecs_to_jiffies(u32(val));
        // The same scheme as for the delayed ACK: the conversion to jiffies comes first, and the
        // limits are compared in jiffies, so the result depends on the tick rate only through
        // rounding.
        if (timeout > TCP_RTO_MIN || timeout < TCP_TIMEOUT_MIN)
            return -EINVAL;
        inet_csk(sk)->rto_min = u32(timeout);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// Reads or sets the congestion control by name. For setting, "cdg" is matched with or without its
// terminator: length 3 compares the three letters and length 4 includes the zero byte.
int sol_tcp_sockopt_congestion(struct sock* sk, char* optval, int* optlen, bool getopt)
{
    // A read needs room for at least one character and the terminator; the same minimum is applied
    // when setting.
    if (*optlen < 2)
        return -EINVAL;
    if (getopt) {
        if (!inet_csk(sk)->ca_ops)
            return -EINVAL;
        // The name comes back terminated within the buffer.
        optval[--(*optlen)] = '\0';
        // The length passed on is already one less than the buffer: with 16 bytes, byte 15 holds
        // the terminator and the name may fill at most bytes 0 to 14.
        return do_tcp_getsockopt(sk, IPPROTO_TCP, TCP_CONGESTION, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen));
    }
    // "cdg" keeps per-socket memory that a switch from BPF could not give
    // back safely.
    if (*optlen >= int(sizeof("cdg") - 1) && !strncmp("cdg", optval, size_t(*optlen)))
        return -ENOTSUPP;
    // A congestion control whose initialisation switches the same socket
    // again from BPF would loop.
    tcp_sock* tp = tcp_sk(sk);
    // The bit is per socket, so switches on different sockets do not block each other. It needs no
    // atomic access because the caller's context owns the socket.
    if (tp->bpf_chg_cc_inprogress)
        return -EBUSY;
    tp->bpf_chg_cc_inprogress = 1;
    int ret = do_tcp_setsockopt(sk, IPPROTO_TCP, TCP_CONGESTION, KERNEL_SOCKPTR(optval), unsigned(*optlen));
    // Cleared whether or not the switch succeeded; left set, it would make each later switch from
    // BPF fail with -EBUSY.
    tp->bpf_chg_cc_inprogress = 0;
    return ret;
}

int sol_tcp_sockopt(struct sock* sk, int optname, char* optval, int* optlen, bool getopt)
{
    // Has to precede everything else, as the code below treats the socket as a tcp_sock.
    if (sk->sk_protocol != IPPROTO_TCP)
        return -EINVAL;
    switch (optname) {
    case TCP_NODELAY:
    case TCP_MAXSEG:
    case TCP_KEEPIDLE:
    case TCP_KEEPINTVL:
    case TCP_KEEPCNT:
    case TCP_SYNCNT:
    case TCP_WINDOW_CLAMP:
    case TCP_THIN_LINEAR_TIMEOUTS:
    case TCP_USER_TIMEOUT:
    case TCP_NOTSENT_LOWAT:
    case TCP_SAVE_SYN:
        if (*optlen != int(sizeof(int)))
            return -EINVAL;
        break;
    case TCP_CONGESTION:
        return sol_tcp_sockopt_congestion(sk, optval, optlen, getopt);
    // The value is a run of header bytes, not an int, so any length from one byte up passes here.
    case TCP_SAVED_SYN:
        if (*optlen < 1)
            return -EINVAL;
        break;
    case TCP_BPF_IW:
    case TCP_BPF_SNDCWND_CLAMP:
    case TCP_BPF_DELACK_MAX:
    case TCP_BPF_RTO_MIN:
        if (getopt)
            return -EINVAL;
        return bpf_sol_tcp_setsockopt(sk, optname, optval, *optlen);
    default:
        return -EINVAL;
    }
    if (getopt) {
        if (optname == TCP_SAVED_SYN) {
            // Copied, not taken: the socket's owner may still want it.
            struct saved_syn* saved = tcp_sk(sk)->saved_syn;
            // A request for more bytes than were saved is refused instead of padded; a shorter one
            // copies the beginning. With 60 bytes saved, 40 succeeds and 80 gives -EINVAL.
            if (!saved || u32(*optlen) > tcp_saved_syn_len(saved))
                return -EINVAL;
            memcpy(optval, saved->data, size_t(*optlen));
            return 0;
        }
        return do_tcp_getsockopt(sk, IPPROTO_TCP, optname, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen));
    }
    return do_tcp_setsockopt(sk, IPPROTO_TCP, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
}

int sol_ip_sockopt(struct sock* sk, int optname, char* optval, int* optlen, bool getopt)
{
    // IPv4 options make sense on an IPv6 socket only if it can also carry IPv4 traffic, which
    // rules out IPv6-only sockets; raw IPv6 sockets are left out as well.
    bool ip_ok = sk->sk_family == AF_INET_ ||
                 (sk->sk_family == AF_INET6_ && sk->sk_type != SOCK_RAW && !ipv6_only_sock(sk));
    if (!ip_ok)
        return -EINVAL;
    // IP_TOS is the one option supported at this level, as a full int.
    if (optname != IP_TOS || *optlen != int(sizeof(int)))
        return -EINVAL;
    if (getopt)
        return do_ip_getsockopt(sk, SOL_IP, optname, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen));
    return do_ip_setsockopt(sk, SOL_IP, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
}

int sol_ipv6_sockopt(struct sock* sk, int optname, char* optval, int* optlen, bool getopt)
{
    // The stub is tested before its function pointers are used below; when it is null, IPv6
    // options are refused.
    if (sk->sk_family != AF_INET6_ || !ipv6_bpf_stub)
        return -EINVAL;
    if ((optname != IPV6_TCLASS && optname != IPV6_AUTOFLOWLABEL) || *optlen != int(sizeof(int)))
        return -EINVAL;
    if (getopt)
        return ipv6_bpf_stub->ipv6_getsockopt(sk, SOL_IPV6, optname, KERNEL_SOCKPTR(optval),
                                              KERNEL_SOCKPTR(optlen));
    return ipv6_bpf_stub->ipv6_setsockopt(sk, SOL_IPV6, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
}

}  // namespace

int __bpf_setsockopt(struct sock* sk, int level, int optname, char* optval, int optlen)
{
    // The handlers reach into fields that only a full socket has, so request and time-wait sockets
    // are turned away before the dispatch.
    if (!sk_fullsock(sk))
        return -EINVAL;
    switch (level) {
    case SOL_SOCKET:
        // The handlers take the length by pointer to serve reading and writing alike. Here that is
        // the address of the local parameter, so a change to it never reaches the caller.
        return sol_socket_sockopt(sk, optname, optval, &optlen, false);
    case SOL_IP:
        return sol_ip_sockopt(sk, optname, optval, &optlen, false);
    case SOL_IPV6:
        return sol_ipv6_sockopt(sk, optname, optval, &optlen, false);
    case IPPROTO_TCP:
        return sol_tcp_sockopt(sk, optname, optval, &optlen, false);
    default:
        return -EINVAL;
    }
}

// Fills the whole buffer in every outcome: the protos declare it as uninitialised memory that the
// helper writes, and the verifier lets the program read all of it afterwards, even on failure.
int __bpf_getsockopt(struct sock* sk, int level, int optname, char* optval, int optlen)
{
    // Kept because the handlers may change optlen; the difference between the two is the tail that
    // has to be cleared.
    int saved_optlen = optlen;
    int err;
    if (!sk_fullsock(sk)) {
        err = -EINVAL;
    } else {
        switch (level) {
        case SOL_SOCKET:
            err = sol_socket_sockopt(sk, optname, optval, &optlen, true);
            break;
        case SOL_IP:
            err = sol_ip_sockopt(sk, optname, optval, &optlen, true);
            break;
        case SOL_IPV6:
            err = sol_ipv6_sockopt(sk, optname, optval, &optlen, true);
            break;
        case IPPROTO_TCP:
            err = sol_tcp_sockopt(sk, optname, optval, &optlen, true);
            break;
        default:
            err = -EINVAL;
            break;
        }
    }
    // A failed read discards whatever a handler may have written: with a 16-byte buffer optlen
    // becomes 0 and all 16 bytes are zeroed.
    if (err)
        optlen = 0;
    // Keeps a negative length from moving the start of the memset in front of the buffer.
    if (optlen < 0)
        optlen = 0;
    if (optlen < saved_optlen)
        memset(optval + optlen, 0, size_t(saved_optlen - optlen));
    return err;
}

namespace {

// The received SYN's headers in one of three views (TCP; IP and TCP; MAC,
// IP and TCP): the view's length with *start at its first byte, or
// -ENOENT. Without the SYN packet in the context, the socket's (or its
// request's) saved copy.
int bpf_sock_ops_get_syn(bpf_sock_ops_kern* ctx, int which, const u8** start)
{
    // The live packet is preferred; its header lengths come from the offsets. With MAC at 0,
    // network at 14 and transport at 34 and a 40-byte TCP header, the three views are 40, 60 and
    // 74 bytes long.
    if (sk_buff* syn_skb = ctx->syn_skb) {
        int tcp_len = int(tcp_hdrlen(syn_skb));
        int net_len = int(syn_skb->transport_header - syn_skb->network_header);
        int mac_len = int(syn_skb->network_header - syn_skb->mac_header);
        // The packet's data pointer already stands at the TCP header here, whereas the other views
        // have to go back to the earlier headers.
        if (which == TCP_BPF_SYN) {
            *start = syn_skb->data;
            return tcp_len;
        }
        if (which == TCP_BPF_SYN_IP) {
            *start = skb_network_header(syn_skb);
            return net_len + tcp_len;
        }
        *start = skb_mac_header(syn_skb);
        return mac_len + net_len + tcp_len;
    }
    struct sock* sk = ctx->sk;
    const struct saved_syn* saved;
    // Before the handshake completes, the context's socket is a request, which keeps the saved SYN
    // in its own field; reading it as a tcp_sock would interpret the wrong structure.
    if (sk->sk_state == TCP_NEW_SYN_RECV)
        saved = static_cast<const struct saved_syn*>(inet_reqsk(sk)->saved_syn);
    else
        saved = tcp_sk(sk)->saved_syn;
    if (!saved)
        return -ENOENT;
    // The copy stores the MAC, network and TCP headers back to back, and each view runs to the end
    // of the TCP header. With lengths 14, 20 and 40, the TCP view starts at byte 34 and the IP
    // view at byte 14.
    int ret = int(saved->tcp_hdrlen);
    if (which == TCP_BPF_SYN) {
        *start = saved->data + saved->mac_hdrlen + saved->network_hdrlen;
    } else if (which == TCP_BPF_SYN_IP) {
        *start = saved->data + saved->mac_hdrlen;
        ret += int(saved->network_hdrlen);
    } else {
        // The SYN can have been saved without its MAC header; the view is then reported as missing
        // rather than returned shorter.
        if (!saved->mac_hdrlen)
            return -ENOENT;
        *start = saved->data;
        ret += int(saved->mac_hdrlen + saved->network_hdrlen);
    }
    return ret;
}

u64 bpf_sock_ops_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return ret_int(__bpf_setsockopt(ptr<bpf_sock_ops_kern>(ctx)->sk, int(level), int(optname), ptr<char>(optval),
                                    int(optlen)));
}

u64 bpf_sock_ops_getsockopt(u64 ctx, u64 level_arg, u64 optname_arg, u64 optval_arg, u64 optlen_arg)
{
    auto* ops = ptr<bpf_sock_ops_kern>(ctx);
    int level = int(level_arg), optname = int(optname_arg), optlen = int(optlen_arg);
    char* optval = ptr<char>(optval_arg);
    // The SYN views are answered here and not in sol_tcp_sockopt, because they may need the SYN
    // packet that only this context holds.
    if (level == IPPROTO_TCP && optname >= TCP_BPF_SYN && optname <= TCP_BPF_SYN_MAC) {
        const u8* start = nullptr;
        int copy_len = 0;
        int ret = bpf_sock_ops_get_syn(ops, optname, &start);
        if (ret > 0) {
            copy_len = ret;
            // A short buffer still receives what fits: a 60-byte view into 40 bytes copies 40 and
            // returns -ENOSPC. With 80 bytes the result is 60 and the last 20 are zeroed.
            if (optlen < copy_len) {
                copy_len = optlen;
                ret = -ENOSPC;
            }
            memcpy(optval, start, size_t(copy_len));
        }
        // On failure copy_len is still 0, so the entire buffer is cleared. As in __bpf_getsockopt,
        // no byte of it may be left unwritten.
        memset(optval + copy_len, 0, size_t(optlen - copy_len));
        return ret_int(ret);
    }
    return ret_int(__bpf_getsockopt(ops->sk, level, optname, optval, optlen));
}

u64 bpf_sk_setsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return ret_int(__bpf_setsockopt(ptr<struct sock>(sk), int(level), int(optname), ptr<char>(optval), int(optlen)));
}

u64 bpf_sk_getsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return ret_int(__bpf_getsockopt(ptr<struct sock>(sk), int(level), int(optname), ptr<char>(optval), int(optlen)));
}

u64 bpf_sock_ops_cb_flags_set(u64 ctx, u64 argval_arg, u64, u64, u64)
{
    struct sock* sk = ptr<bpf_sock_ops_kern>(ctx)->sk;
    int argval = int(argval_arg);
    if (!sk_fullsock(sk))
        return ret_int(-EINVAL);
    // The known bits replace the previous set completely, even when unknown ones were passed, so 0
    // turns all callbacks off.
    tcp_sk(sk)->bpf_sock_ops_cb_flags = u8(argval & BPF_SOCK_OPS_ALL_CB_FLAGS);
    // Reports the bits that were not accepted: 0x81 stores 0x01 and returns 0x80. A result of 0
    // means that everything asked for is in force.
    return ret_int(argval & ~BPF_SOCK_OPS_ALL_CB_FLAGS);
}

}  // namespace

// ---- TCP header options ----

const u8* bpf_search_tcp_opt(const u8* op, const u8* opend, u8 search_kind, const u8* magic, u8 magic_len,
                             bool* eol)
{
    *eol = false;
    // Walks the options from op up to opend and returns the first match. -ENOMSG means a
    // well-formed list without a match and -EFAULT a malformed one. *eol is true only if an end
    // marker stopped the walk, which tells the storing helper that nothing can be appended.
    while (op < opend) {
        u8 kind = op[0];
        if (kind == TCPOPT_EOL) {
            *eol = true;
            return ERR_PTR<const u8>(-ENOMSG);
        }
        // A no-op is a single byte without a length, so it must be stepped over before op[1] is
        // read as one.
        if (kind == TCPOPT_NOP) {
            op++;
            continue;
        }
        // The order matters: the first test makes sure that op[1] lies inside the list, the second
        // that the option does. A length below 2 is refused because 0 would never advance the
        // walk.
        if (opend - op < 2 || opend - op < op[1] || op[1] < 2)
            return ERR_PTR<const u8>(-EFAULT);
        u8 kind_len = op[1];
        if (search_kind == kind) {
            if (!magic_len)
                return op;
            if (magic_len > kind_len - 2)
                return ERR_PTR<const u8>(-ENOMSG);
            // A different magic is not the end: another experimental option of the same kind may
            // follow, so the walk goes on.
            if (!memcmp(&op[2], magic, magic_len))
                return op;
        }
        op += kind_len;
    }
    return ERR_PTR<const u8>(-ENOMSG);
}

namespace {

// The two experimental kinds are shared by many uses, so the kind alone does not identify an
// option and the callers also compare the magic bytes after it.
bool tcpopt_is_exp(u8 kind) { return kind == TCPOPT_EXP || kind == TCPOPT_EXP_253; }

// The buffer works both ways: on entry its first bytes describe the option to look for, and on
// success they are overwritten with the option found.
u64 bpf_sock_ops_load_hdr_opt(u64 ctx, u64 buf, u64 len_arg, u64 flags, u64)
{
    auto* ops = ptr<bpf_sock_ops_kern>(ctx);
    u8* search_res = ptr<u8>(buf);
    u32 len = u32(len_arg);
    if (len < 2 || (flags & ~BPF_LOAD_HDR_OPT_TCP_SYN))
        return ret_int(-EINVAL);
    u8 search_kind = search_res[0];
    // The second byte is the length of the search pattern. It must be 0 for an ordinary kind, and
    // 4 or 6 for an experimental one: kind and length bytes plus 2 or 4 bytes of magic.
    u32 copy_len = search_res[1];
    if (copy_len > len)
        return ret_int(-EINVAL);
    const u8* magic = nullptr;
    u8 magic_len = 0;
    if (tcpopt_is_exp(search_kind)) {
        if (copy_len != 4 && copy_len != 6)
            return ret_int(-EINVAL);
        magic = &search_res[2];
        magic_len = u8(copy_len - 2);
    } else {
        if (copy_len)
            return ret_int(-EINVAL);
    }
    // These two kinds have no length byte, so there would be no option to copy out.
    if (search_kind == TCPOPT_NOP || search_kind == TCPOPT_EOL)
        return ret_int(-EINVAL);

    const u8* op;
    const u8* opend;
    if (flags & BPF_LOAD_HDR_OPT_TCP_SYN) {
        int ret = bpf_sock_ops_get_syn(ops, TCP_BPF_SYN, &op);
        if (ret < 0)
            return ret_int(ret);
        opend = op + ret;
        // The view starts at the TCP header and ret is its full length, so opend is fixed first
        // and op then moves past the 20 fixed bytes to the options.
        op += sizeof(tcphdr);
    } else {
        // In the length callback the header has not been written yet, so there are no options to
        // search.
        if (!ops->skb || ops->op == BPF_SOCK_OPS_HDR_OPT_LEN_CB)
            return ret_int(-EPERM);
        opend = static_cast<const u8*>(ops->skb_data_end);
        op = ops->skb->data + sizeof(tcphdr);
    }
    bool eol;
    // The magic still points into the caller's buffer, which is why the result may be copied there
    // only after the search has finished.
    op = bpf_search_tcp_opt(op, opend, search_kind, magic, magic_len, &eol);
    if (IS_ERR(op))
        return ret_int(PTR_ERR(op));
    copy_len = op[1];
    long ret = long(copy_len);
    // A short buffer gets the beginning of the option: 10 bytes into a buffer of 6 copies 6 and
    // returns -ENOSPC. The copied length byte still says 10, so the program can see what it needs.
    if (copy_len > len) {
        ret = -ENOSPC;
        copy_len = len;
    }
    memcpy(search_res, op, copy_len);
    return ret_int(ret);
}

u64 bpf_sock_ops_store_hdr_opt(u64 ctx, u64 from_arg, u64 len_arg, u64 flags, u64)
{
    auto* ops = ptr<bpf_sock_ops_kern>(ctx);
    const u8* opt = ptr<const u8>(from_arg);
    u32 len = u32(len_arg);
    // Only in this callback is the header being written; space for the option was set aside
    // earlier through bpf_sock_ops_reserve_hdr_opt.
    if (ops->op != BPF_SOCK_OPS_WRITE_HDR_OPT_CB)
        return ret_int(-EPERM);
    // At least two bytes are required because the kind and length are read next.
    if (len < 2 || flags)
        return ret_int(-EINVAL);
    u8 new_kind = opt[0];
    u8 new_kind_len = opt[1];
    // A length byte below 2 would make the options sent unparseable.
    if (new_kind_len > len || new_kind_len < 2 || new_kind == TCPOPT_NOP || new_kind == TCPOPT_EOL)
        return ret_int(-EINVAL);
    if (new_kind_len > ops->remaining_opt_len)
        return ret_int(-ENOSPC);
    const u8* magic = nullptr;
    u8 magic_len = 0;
    if (tcpopt_is_exp(new_kind)) {
        if (new_kind_len < 4)
            return ret_int(-EINVAL);
        // The magic may be 2 or 4 bytes; matching on the first 2 is the
        // conservative choice for finding a duplicate.
        magic = &opt[2];
        magic_len = 2;
    }
    // skb_data_end marks the end of the options written so far; it is both the limit of the
    // duplicate search and the place where the new option goes.
    u8* opend = static_cast<u8*>(ops->skb_data_end);
    bool eol;
    const u8* op = bpf_search_tcp_opt(ops->skb->data + sizeof(tcphdr), opend, new_kind, magic, magic_len, &eol);
    // Finding a match is the failure here: an ordinary kind may appear once, and an experimental
    // one once for the same first two magic bytes.
    if (!IS_ERR(op))
        return ret_int(-EEXIST);
    if (PTR_ERR(op) != -ENOMSG)
        return ret_int(PTR_ERR(op));
    // The options were ended: nothing more can follow.
    if (eol)
        return ret_int(-ENOSPC);
    // Copies the option's own length, not the buffer's. With 12 bytes remaining, a 6-byte option
    // leaves 6 and moves the end by 6, so the next call's search also covers this option.
    memcpy(opend, opt, new_kind_len);
    ops->remaining_opt_len = u8(ops->remaining_opt_len - new_kind_len);
    ops->skb_data_end = opend + new_kind_len;
    return 0;
}

u64 bpf_sock_ops_reserve_hdr_opt(u64 ctx, u64 len, u64 flags, u64, u64)
{
    auto* ops = ptr<bpf_sock_ops_kern>(ctx);
    if (ops->op != BPF_SOCK_OPS_HDR_OPT_LEN_CB)
        return ret_int(-EPERM);
    if (flags || len < 2)
        return ret_int(-EINVAL);
    // Compared as the full 64-bit value before any narrowing, which also ensures that the
    // subtraction below cannot wrap: 40 remaining less 12 leaves 28.
    if (len > ops->remaining_opt_len)
        return ret_int(-ENOSPC);
    ops->remaining_opt_len = u8(ops->remaining_opt_len - len);
    return 0;
}

// ---- SYN cookies ----

// Both IP headers keep the version in the high nibble of the first byte.
unsigned ip_version(const void* iph) { return static_cast<const u8*>(iph)[0] >> 4; }
bool th_has(const tcphdr* th, u8 flag) { return th->flags & flag; }

u64 bpf_tcp_check_syncookie(u64 sk_arg, u64 iph_arg, u64 iph_len, u64 th_arg, u64 th_len)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    void* iph = ptr<void>(iph_arg);
    auto* th = ptr<tcphdr>(th_arg);
    if (!sk || th_len < sizeof(tcphdr))
        return ret_int(-EINVAL);
    if (sk->sk_protocol != IPPROTO_TCP || sk->sk_state != TCP_LISTEN)
        return ret_int(-EINVAL);
    if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies))
        return ret_int(-EINVAL);
    // A cookie comes back in the plain ACK that completes the handshake; a segment with SYN or RST
    // cannot carry one.
    if (!th_has(th, TCPHDR_ACK) || th_has(th, TCPHDR_RST) || th_has(th, TCPHDR_SYN))
        return ret_int(-ENOENT);
    if (iph_len < sizeof(iphdr))
        return ret_int(-EINVAL);
    // Cookies go out only when the listener's request queue overflows. With no recent overflow, a
    // matching number would be a coincidence, so it is not even checked.
    if (tcp_synq_no_recent_overflow(sk))
        return ret_int(-ENOENT);
    // The client acknowledges the cookie, sent as the initial sequence number, plus one: an ack of
    // 0x1001 gives 0x1000. The unsigned arithmetic wraps, so an ack of 0 gives 0xffffffff.
    u32 cookie = be32_to_cpu(th->ack_seq) - 1;
    int mss;
    // The packet's version decides, not the socket's family, because an IPv6 listener that is not
    // IPv6-only also receives IPv4 connections.
    switch (ip_version(iph)) {
    case 4:
        if (sk->sk_family == AF_INET6_ && ipv6_only_sock(sk))
            return ret_int(-EINVAL);
        mss = __cookie_v4_check(static_cast<const iphdr*>(iph), th, cookie);
        break;
    case 6:
        // The check before the switch only ensured room for an IPv4 header, so the longer IPv6 one
        // needs its own.
        if (iph_len < sizeof(ipv6hdr) || sk->sk_family != AF_INET6_)
            return ret_int(-EINVAL);
        mss = __cookie_v6_check(static_cast<const ipv6hdr*>(iph), th, cookie);
        break;
    default:
        return ret_int(-EPROTONOSUPPORT);
    }
    // A valid cookie decodes to the MSS encoded in it; zero means that it does not match this
    // connection.
    return mss > 0 ? 0 : ret_int(-ENOENT);
}

u64 bpf_tcp_gen_syncookie(u64 sk_arg, u64 iph_arg, u64 iph_len, u64 th_arg, u64 th_len)
{
    struct sock* sk = ptr<struct sock>(sk_arg);
    void* iph = ptr<void>(iph_arg);
    auto* th = ptr<tcphdr>(th_arg);
    // The length must equal the header length given in the segment itself, because the options are
    // parsed for the MSS. The minimum is tested first, so that the field is inside the buffer when
    // it is read.
    if (!sk || th_len < sizeof(tcphdr) || th_len != __tcp_hdrlen(th))
        return ret_int(-EINVAL);
    if (sk->sk_protocol != IPPROTO_TCP || sk->sk_state != TCP_LISTEN)
        return ret_int(-EINVAL);
    if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies))
        return ret_int(-ENOENT);
    // Cookies answer an opening SYN and nothing else; other flags, such as those of ECN, do not
    // matter here.
    if (!th_has(th, TCPHDR_SYN) || th_has(th, TCPHDR_ACK) || th_has(th, TCPHDR_FIN) || th_has(th, TCPHDR_RST))
        return ret_int(-EINVAL);
    if (iph_len < sizeof(iphdr))
        return ret_int(-EINVAL);
    u32 cookie = 0;
    u16 mss;
    switch (ip_version(iph)) {
    case 4:
        if (sk->sk_family == AF_INET6_ && ipv6_only_sock(sk))
            return ret_int(-EINVAL);
        mss = tcp_v4_get_syncookie(sk, static_cast<iphdr*>(iph), th, &cookie);
        break;
    case 6:
        if (iph_len < sizeof(ipv6hdr) || sk->sk_family != AF_INET6_)
            return ret_int(-EINVAL);
        mss = tcp_v6_get_syncookie(sk, static_cast<ipv6hdr*>(iph), th, &cookie);
        break;
    default:
        return ret_int(-EPROTONOSUPPORT);
    }
    // A zero MSS reports that no cookie was produced, so the cookie variable holds nothing to
    // return.
    if (!mss)
        return ret_int(-ENOENT);
    // The MSS sits above the 32-bit cookie: an MSS of 1460 (0x5b4) and cookie 0x12345678 give
    // 0x5b412345678. Only the low 48 bits are ever set, so the result is never negative and cannot
    // be confused with an errno.
    return cookie | (u64(mss) << 32);
}

// The raw variants work from the headers alone, with no listener and no sysctl check, so the
// program has to decide for itself when a cookie is wanted.
u64 bpf_tcp_raw_gen_syncookie_ipv4(u64 iph, u64 th_arg, u64 th_len, u64, u64)
{
    auto* th = ptr<tcphdr>(th_arg);
    if (th_len < sizeof(tcphdr) || th_len != __tcp_hdrlen(th))
        return ret_int(-EINVAL);
    u16 mss = tcp_parse_mss_option(th, 0);
    if (!mss)
        mss = TCP_MSS_DEFAULT;
    // The MSS is passed by address because the function may lower it to one of the few values a
    // cookie can encode. The result must therefore be packed after the call.
    u32 cookie = __cookie_v4_init_sequence(ptr<const iphdr>(iph), th, &mss);
    return cookie | (u64(mss) << 32);
}

u64 bpf_tcp_raw_gen_syncookie_ipv6(u64 iph, u64 th_arg, u64 th_len, u64, u64)
{
    auto* th = ptr<tcphdr>(th_arg);
    if (th_len < sizeof(tcphdr) || th_len != __tcp_hdrlen(th))
        return ret_int(-EINVAL);
    u16 mss = tcp_parse_mss_option(th, 0);
    if (!mss)
        mss = TCP6_MSS_DEFAULT;
    u32 cookie = __cookie_v6_init_sequence(ptr<const ipv6hdr>(iph), th, &mss);
    return cookie | (u64(mss) << 32);
}

u64 bpf_tcp_raw_check_syncookie_ipv4(u64 iph, u64 th_arg, u64, u64, u64)
{
    // Neither the flags nor a recent overflow are looked at, unlike in bpf_tcp_check_syncookie. No
    // lengths are needed either, since the proto fixes the size of both headers.
    auto* th = ptr<const tcphdr>(th_arg);
    u32 cookie = be32_to_cpu(th->ack_seq) - 1;
    return __cookie_v4_check(ptr<const iphdr>(iph), th, cookie) > 0 ? 0 : ret_int(-EACCES);
}

u64 bpf_tcp_raw_check_syncookie_ipv6(u64 iph, u64 th_arg, u64, u64, u64)
{
    auto* th = ptr<const tcphdr>(th_arg);
    u32 cookie = be32_to_cpu(th->ack_seq) - 1;
    return __cookie_v6_check(ptr<const ipv6hdr>(iph), th, cookie) > 0 ? 0 : ret_int(-EACCES);
}

// The BTF ids of the kernel structures the casts return. This image
// carries no kernel BTF, so they are 0 and the verifier refuses a cast
// whose result it cannot type.
u32 btf_tcp6_sock_id = 0;
u32 btf_tcp_sock_id = 0;
u32 btf_tcp_timewait_sock_id = 0;
u32 btf_tcp_request_sock_id = 0;
u32 btf_udp6_sock_id = 0;
u32 btf_unix_sock_id = 0;
u32 btf_mptcp_sock_id = 0;

// Every lookup and narrowing result may be null, and this flag makes the verifier demand a null
// check before the program uses the pointer.
constexpr u32 RET_SOCKET_OR_NULL = RET_PTR_TO_SOCKET | PTR_MAYBE_NULL;
constexpr u32 RET_SOCK_COMMON_OR_NULL = RET_PTR_TO_SOCK_COMMON | PTR_MAYBE_NULL;
constexpr u32 RET_BTF_OR_NULL = RET_PTR_TO_BTF_ID | PTR_MAYBE_NULL | PTR_TRUSTED;
constexpr u32 ARG_TUPLE = ARG_PTR_TO_MEM | MEM_RDONLY;
// The program may pass memory it never initialised. In return the helper has to write the whole of
// it on each path, which the two getsockopt helpers do by zeroing.
constexpr u32 ARG_OUT_BUF = ARG_PTR_TO_MEM | MEM_UNINIT | MEM_WRITE;

}  // namespace

// The second parameter must fit what the function can return. pkt_access lets the tuple lie
// directly in packet data, and the size argument bounds the tuple pointer before it.
#define ORVEK_LOOKUP_PROTO(name, ret)                                                                   \
    const bpf_func_proto name##_proto = {                                                              \
        .func = name,                                                                                  \
        .pkt_access = true,                                                                            \
        .ret_type = ret,                                                                               \
        .arg_type = {ARG_PTR_TO_CTX, ARG_TUPLE, ARG_CONST_SIZE, ARG_ANYTHING, ARG_ANYTHING},           \
    }
ORVEK_LOOKUP_PROTO(bpf_sk_lookup_tcp, RET_SOCKET_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_sk_lookup_udp, RET_SOCKET_OR_NULL);
// Declared as a common socket because request and time-wait sockets can come back; the program has
// to narrow it before reading fields of a full socket.
ORVEK_LOOKUP_PROTO(bpf_skc_lookup_tcp, RET_SOCK_COMMON_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_tc_sk_lookup_tcp, RET_SOCKET_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_tc_sk_lookup_udp, RET_SOCKET_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_tc_skc_lookup_tcp, RET_SOCK_COMMON_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_xdp_sk_lookup_tcp, RET_SOCKET_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_xdp_sk_lookup_udp, RET_SOCKET_OR_NULL);
ORVEK_LOOKUP_PROTO(bpf_xdp_skc_lookup_tcp, RET_SOCK_COMMON_OR_NULL);
#undef ORVEK_LOOKUP_PROTO

// OBJ_RELEASE makes the verifier treat the reference as gone after the call, so the program can
// neither use the pointer again nor release it twice.
const bpf_func_proto bpf_sk_release_proto = {
    .func = bpf_sk_release,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON | OBJ_RELEASE},
};

const bpf_func_proto bpf_sk_fullsock_proto = {
    .func = bpf_sk_fullsock,
    .ret_type = RET_SOCKET_OR_NULL,
    .arg_type = {ARG_PTR_TO_SOCK_COMMON},
};

const bpf_func_proto bpf_tcp_sock_proto = {
    .func = bpf_tcp_sock_fn,
    .ret_type = RET_PTR_TO_TCP_SOCK | PTR_MAYBE_NULL,
    .arg_type = {ARG_PTR_TO_SOCK_COMMON},
};

const bpf_func_proto bpf_get_listener_sock_proto = {
    .func = bpf_get_listener_sock,
    .ret_type = RET_SOCKET_OR_NULL,
    .arg_type = {ARG_PTR_TO_SOCK_COMMON},
};

// The proto holds the address of the id and not its value, so what counts is the variable's
// content when the verifier reads it.
#define ORVEK_CAST_PROTO(name, id)                                                 \
    const bpf_func_proto bpf_##name##_proto = {                                   \
        .func = bpf_##name,                                                       \
        .ret_type = RET_BTF_OR_NULL,                                              \
        .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON},                              \
        .ret_btf_id = &(id),                                                      \
    }
ORVEK_CAST_PROTO(skc_to_tcp6_sock, btf_tcp6_sock_id);
ORVEK_CAST_PROTO(skc_to_tcp_sock, btf_tcp_sock_id);
ORVEK_CAST_PROTO(skc_to_tcp_timewait_sock, btf_tcp_timewait_sock_id);
ORVEK_CAST_PROTO(skc_to_tcp_request_sock, btf_tcp_request_sock_id);
ORVEK_CAST_PROTO(skc_to_udp6_sock, btf_udp6_sock_id);
ORVEK_CAST_PROTO(skc_to_unix_sock, btf_unix_sock_id);
ORVEK_CAST_PROTO(skc_to_mptcp_sock, btf_mptcp_sock_id);
#undef ORVEK_CAST_PROTO

const bpf_func_proto bpf_sk_assign_proto = {
    .func = bpf_sk_assign,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_ANYTHING},
};

// Null is allowed for the socket because passing it is the way to withdraw a selection.
const bpf_func_proto bpf_sk_lookup_assign_proto = {
    .func = bpf_sk_lookup_assign,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_PTR_TO_SOCKET | PTR_MAYBE_NULL, ARG_ANYTHING},
};

const bpf_func_proto bpf_get_socket_cookie_proto = {
    .func = bpf_get_socket_cookie,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX},
};

const bpf_func_proto bpf_get_socket_cookie_sock_ops_proto = {
    .func = bpf_get_socket_cookie_sock_ops,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX},
};

const bpf_func_proto bpf_get_socket_ptr_cookie_proto = {
    .func = bpf_get_socket_ptr_cookie,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON | PTR_MAYBE_NULL},
};

const bpf_func_proto bpf_get_socket_uid_proto = {
    .func = bpf_get_socket_uid,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX},
};

const bpf_func_proto bpf_get_netns_cookie_sock_ops_proto = {
    .func = bpf_get_netns_cookie_sock_ops,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX | PTR_MAYBE_NULL},
};

const bpf_func_proto bpf_get_netns_cookie_sk_msg_proto = {
    .func = bpf_get_netns_cookie_sk_msg,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX | PTR_MAYBE_NULL},
};

const bpf_func_proto bpf_sock_ops_setsockopt_proto = {
    .func = bpf_sock_ops_setsockopt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_TUPLE, ARG_CONST_SIZE},
};

const bpf_func_proto bpf_sock_ops_getsockopt_proto = {
    .func = bpf_sock_ops_getsockopt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_OUT_BUF, ARG_CONST_SIZE},
};

const bpf_func_proto bpf_sk_setsockopt_proto = {
    .func = bpf_sk_setsockopt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_ANYTHING, ARG_ANYTHING, ARG_TUPLE, ARG_CONST_SIZE},
};

const bpf_func_proto bpf_sk_getsockopt_proto = {
    .func = bpf_sk_getsockopt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_ANYTHING, ARG_ANYTHING, ARG_OUT_BUF, ARG_CONST_SIZE},
};

// Gives iterator programs the socket variants, which take the socket itself instead of a context.
// Null tells the caller that this table does not offer the helper.
const bpf_func_proto* bpf_iter_sk_get_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_setsockopt: return &bpf_sk_setsockopt_proto;
    case BPF_FUNC_getsockopt: return &bpf_sk_getsockopt_proto;
    default: return nullptr;
    }
}

const bpf_func_proto bpf_sock_ops_cb_flags_set_proto = {
    .func = bpf_sock_ops_cb_flags_set,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING},
};

// The buffer is writable but not marked as uninitialised, unlike that of the getsockopt helpers,
// because the helper reads the search pattern from it first.
const bpf_func_proto bpf_sock_ops_load_hdr_opt_proto = {
    .func = bpf_sock_ops_load_hdr_opt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_PTR_TO_MEM | MEM_WRITE, ARG_CONST_SIZE, ARG_ANYTHING},
};

const bpf_func_proto bpf_sock_ops_store_hdr_opt_proto = {
    .func = bpf_sock_ops_store_hdr_opt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_TUPLE, ARG_CONST_SIZE, ARG_ANYTHING},
};

const bpf_func_proto bpf_sock_ops_reserve_hdr_opt_proto = {
    .func = bpf_sock_ops_reserve_hdr_opt,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING},
};

const bpf_func_proto bpf_tcp_check_syncookie_proto = {
    .func = bpf_tcp_check_syncookie,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_TUPLE, ARG_CONST_SIZE, ARG_TUPLE, ARG_CONST_SIZE},
};

const bpf_func_proto bpf_tcp_gen_syncookie_proto = {
    .func = bpf_tcp_gen_syncookie,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_TUPLE, ARG_CONST_SIZE, ARG_TUPLE, ARG_CONST_SIZE},
};

// The IP header has a fixed size and no length argument; the TCP header is followed by its length,
// because its options are parsed. The zeros in arg_size stand for arguments without a fixed size.
const bpf_func_proto bpf_tcp_raw_gen_syncookie_ipv4_proto = {
    .func = bpf_tcp_raw_gen_syncookie_ipv4,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_MEM | MEM_RDONLY | MEM_FIXED_SIZE, ARG_TUPLE, ARG_CONST_SIZE},
    .arg_size = {sizeof(iphdr), 0, 0},
};

const bpf_func_proto bpf_tcp_raw_gen_syncookie_ipv6_proto = {
    .func = bpf_tcp_raw_gen_syncookie_ipv6,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_MEM | MEM_RDONLY | MEM_FIXED_SIZE, ARG_TUPLE, ARG_CONST_SIZE},
    .arg_size = {sizeof(ipv6hdr), 0, 0},
};

// Both headers are of fixed size, so the verifier itself guarantees the bytes that the function
// reads without any check. The TCP options are not needed to check a cookie.
const bpf_func_proto bpf_tcp_raw_check_syncookie_ipv4_proto = {
    .func = bpf_tcp_raw_check_syncookie_ipv4,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_MEM | MEM_RDONLY | MEM_FIXED_SIZE, ARG_PTR_TO_MEM | MEM_RDONLY | MEM_FIXED_SIZE},
    .arg_size = {sizeof(iphdr), sizeof(tcphdr)},
};

const bpf_func_proto bpf_tcp_raw_check_syncookie_ipv6_proto = {
    .func = bpf_tcp_raw_check_syncookie_ipv6,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_MEM | MEM_RDONLY | MEM_FIXED_SIZE, ARG_PTR_TO_MEM | MEM_RDONLY | MEM_FIXED_SIZE},
    .arg_size = {sizeof(ipv6hdr), sizeof(tcphdr)},
};

}  // namespace orvek
