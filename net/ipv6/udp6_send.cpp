// UDPv6 sending and reading: one send call becomes one datagram (built
// without the socket lock) or adds to a corked one sent later as one;
// IPv4-mapped peers go to the IPv4 engine; segmentation offload turns one
// send into datagrams of gso_size payload bytes. The header and checksum
// are written last, in udp_v6_send_skb. recvmsg reads datagrams, the error
// queue and path-MTU notices.
#include <orvek/addrconf.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_options.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/scm.h>
#include <orvek/sched.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/uio.h>

#include "../udp_steps.h"
#include "udp6_internal.h"

namespace orvek {

namespace {

constexpr size_t UDP6_MAX_LEN = 0x7fffffff - sizeof(udphdr);

// A positive transmit result: -ENOBUFS unless it is congestion notice.
int net_xmit_errno(int e) { return e != NET_XMIT_CN ? -ENOBUFS : 0; }

// The checksum of a datagram whose sum the device would complete: primed
// in the header for one buffer, summed here over chained ones.
void udp6_hwcsum_outgoing(sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, int len)
{
    udp_hwcsum_outgoing(skb, len, udp_v6_tx_csum{saddr, daddr});
}

// IPv6's side of finishing a datagram on its flow (udp_send_family).
struct udp_v6_send_family {
    be16 sport;
    be16 dport;
    bool no_check;
    bool recverr;
    const flowi6* fl6;

    void hwcsum(sk_buff* skb, int len) const { udp6_hwcsum_outgoing(skb, &fl6->saddr, &fl6->daddr, len); }
    u16 finish(unsigned len, u8 proto, __wsum csum) const
    {
        return udp6_final_csum(&fl6->saddr, &fl6->daddr, len, proto, csum);
    }
    static int send(sk_buff* skb) { return ip6_send_skb(skb); }
};
static_assert(udp_send_family<udp_v6_send_family>);

int udp_v6_send_skb(sk_buff* skb, flowi6* fl6, ipv4_cork* cork)
{
    struct sock* sk = skb->sk;
    return udp_send_skb_with(skb, cork,
                             udp_v6_send_family{
                                 .sport = fl6->fl6_sport,
                                 .dport = fl6->fl6_dport,
                                 .no_check = udp_test_bit(UDP_FLAGS_NO_CHECK6_TX, sk),
                                 .recverr = ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS),
                                 .fl6 = fl6,
                             });
}

}  // namespace

int udp_v6_push_pending_frames(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (up->pending_family == AF_INET)
        return udp_push_pending_frames(sk);
    inet_sock* inet = inet_sk(sk);
    flowi6 fl6 = inet->cork.fl6;
    int err = 0;
    sk_buff* skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet->cork, &inet6_sk_part(sk)->cork_state);
    if (skb)
        err = udp_v6_send_skb(skb, &fl6, &inet->cork.base);
    up->len = 0;
    WRITE_ONCE(up->pending_family, 0);
    return err;
}

void udp_v6_flush_pending_frames(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (up->pending_family == AF_INET) {
        udp_flush_pending_frames(sk);
    } else if (up->pending_family) {
        up->len = 0;
        WRITE_ONCE(up->pending_family, 0);
        ip6_flush_pending_frames(sk);
    }
}

namespace {

// IPv6's corked datagram.
struct udp_v6_cork {
    static int push(struct sock* sk) { return udp_v6_push_pending_frames(sk); }
    static void flush(struct sock* sk) { udp_v6_flush_pending_frames(sk); }
};
static_assert(udp_cork_family<udp_v6_cork>);

}  // namespace

void udpv6_splice_eof(socket* sock) { udp_splice_eof_with<udp_v6_cork>(sock); }

namespace {

// Which engine sends a datagram.
enum class udp6_engine {
    ipv6,
    ipv4,         // an AF_INET name: the IPv4 engine takes the message as it is
    ipv4_mapped,  // an IPv4-mapped destination: the IPv4 engine, to its IPv4 peer
};

// Where one send goes, as its steps decide it. Not copied: daddr may point
// at loopback_mapped.
struct udp6_send_addrs {
    udp6_engine engine;
    const sockaddr_in6* sin6;   // the message's IPv6 name, or null
    const in6_addr* daddr;      // the destination; null while corked data keeps its own
    in6_addr loopback_mapped;   // where :: leads from a socket bound to an IPv4-mapped address
    be16 dport;
    bool connected;             // to the connected peer as it is: may use the socket's cached route
};

// The settings a datagram starts from: the socket's segment size,
// timestamp flags and mark.
void udp6_send_cookie(const struct sock* sk, ipv6_send_cookie* ipc6)
{
    ipv6_send_cookie_init(ipc6);
    ipc6->gso_size = READ_ONCE(udp_sk(sk)->gso_size);
    ipc6->sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    ipc6->sockc.mark = READ_ONCE(sk->sk_mark);
}

// The message's name: an IPv6 destination (:: from a socket bound to an
// IPv4-mapped address is the IPv4 loopback), an AF_INET one the IPv4
// engine takes, or none for AF_UNSPEC (the message's name is then
// cleared). -EINVAL for a name too short or of another family.
int udp6_send_name(struct sock* sk, msghdr* msg, udp6_send_addrs* a)
{
    auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
    if (!sin6)
        return 0;
    if (msg->msg_namelen < int(sizeof(sin6->sin6_family)))
        return -EINVAL;
    switch (sin6->sin6_family) {
    case AF_INET6:
        if (msg->msg_namelen < SIN6_LEN_RFC2133)
            return -EINVAL;
        a->sin6 = sin6;
        a->daddr = &sin6->sin6_addr;
        if (ipv6_addr_any(a->daddr) && ipv6_addr_v4mapped(udp6_rcv_saddr(sk))) {
            ipv6_addr_set_v4mapped(cpu_to_be32(INADDR_LOOPBACK), &a->loopback_mapped);
            a->daddr = &a->loopback_mapped;
        }
        return 0;
    case AF_INET:
        a->engine = udp6_engine::ipv4;
        return 0;
    case AF_UNSPEC:
        msg->msg_name = nullptr;
        msg->msg_namelen = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

// The connected peer as the destination (an IPv4-mapped one the IPv4
// engine's); -EDESTADDRREQ for a socket that is not connected.
int udp6_send_peer(struct sock* sk, udp6_send_addrs* a)
{
    if (sk->sk_state != TCP_ESTABLISHED)
        return -EDESTADDRREQ;
    a->daddr = udp6_daddr(sk);
    if (ipv6_addr_v4mapped(a->daddr))
        a->engine = udp6_engine::ipv4_mapped;
    return 0;
}

// The destination: the message's name, else, unless corked data keeps its
// own, the connected peer; an IPv4-mapped one goes to the IPv4 engine.
int udp6_send_dest(struct sock* sk, msghdr* msg, udp6_send_addrs* a)
{
    int err = udp6_send_name(sk, msg, a);
    if (err || a->engine == udp6_engine::ipv4)
        return err;
    if (!a->daddr)
        return udp_sk(sk)->pending_family ? 0 : udp6_send_peer(sk, a);
    if (ipv6_addr_v4mapped(a->daddr))
        a->engine = udp6_engine::ipv4_mapped;
    return 0;
}

// Sends through the IPv4 engine to the mapped address's IPv4 peer; the
// message's address is put back afterwards.
int udpv6_send_mapped(struct sock* sk, msghdr* msg, size_t len, const in6_addr* daddr, be16 port)
{
    if (ipv6_only_sock(sk))
        return -ENETUNREACH;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = daddr->s6_addr32[3];
    void* name = msg->msg_name;
    int namelen = msg->msg_namelen;
    msg->msg_name = &sin;
    msg->msg_namelen = sizeof(sin);
    int err = udp_sendmsg(sk, msg, len);
    msg->msg_name = name;
    msg->msg_namelen = namelen;
    return err;
}

// Under the socket lock: ulen bytes of the message added to the socket's
// corked datagram on the flow and route given (behind a transport header
// when they start it); a failed append flushes the datagram, one that ends
// it (not corked) sends it, and one that queued nothing leaves the socket
// uncorked. A positive transmit result is an error only for a socket that
// asks for errors.
int udp6_append_locked(struct sock* sk, msghdr* msg, int ulen, ipv6_send_cookie* ipc6, flowi6* fl6, rt6_info* rt,
                       bool corkreq)
{
    udp_sock* up = udp_sk(sk);
    up->len = u16(up->len + ulen);
    int err = ip6_append_data(sk, udp_getfrag(sk), msg, size_t(ulen), UDP_HLEN, ipc6, fl6, rt,
                              corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    err = udp_append_end_with<udp_v6_cork>(sk, err, corkreq);
    if (err > 0)
        err = ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS) ? net_xmit_errno(err) : 0;
    return err;
}

// Under the socket lock: more data for the socket's corked datagram, sent
// on the flow and route it was started with; -EAFNOSUPPORT when IPv4
// corked it.
int udp6_send_more(struct sock* sk, msghdr* msg, size_t len, bool corkreq)
{
    if (unlikely(udp_sk(sk)->pending_family != AF_INET6))
        return -EAFNOSUPPORT;
    inet_sock* inet = inet_sk(sk);
    ipv6_send_cookie ipc6;
    udp6_send_cookie(sk, &ipc6);
    int err = udp6_append_locked(sk, msg, int(len), &ipc6, &inet->cork.fl6, static_cast<rt6_info*>(inet->cork.base.dst),
                                 corkreq);
    return err ? err : int(len);
}

// The flow's port, flow label and interface: the name's (its flow label
// when the socket sends flow information, and its scope for a destination
// that needs one; a destination that is the connected peer is the
// socket's), else the connected peer's; then the bound device, else the
// sticky packet-info interface. -EINVAL for port 0 or a flow label the
// socket may not use.
int udp6_send_flow(struct sock* sk, const msghdr* msg, udp6_send_addrs* a, flowi6* fl6, ip6_send_hold* hold)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    fl6->flowi6_uid = u32(sk->sk_uid);
    if (const sockaddr_in6* sin6 = a->sin6) {
        a->dport = sin6->sin6_port;
        if (a->dport == be16{})
            return -EINVAL;
        int err = ip6_send_name_flowlabel(sk, sin6, fl6, hold);
        if (err)
            return err;
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(a->daddr, udp6_daddr(sk)))
            a->daddr = udp6_daddr(sk);
        if (msg->msg_namelen >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope_id(ipv6_addr_type(a->daddr)))
            fl6->flowi6_oif = int(sin6->sin6_scope_id);
    } else {
        a->dport = sk->sk_dport;
        fl6->flowlabel = np->tx_flowlabel;
        a->connected = true;
    }
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = READ_ONCE(sk->sk_bound_dev_if);
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = np->sticky_info.ifindex;
    return 0;
}

// The message's control messages, when it has any: UDP's segment size,
// then IPv6's (ip6_send_ctl; with UDP's alone, only the flow's label is
// held), after which the send is no longer the connected one; then the
// options the datagram goes out with (in ipc6->opt, built in *opt_space).
// The control messages' or the label's error.
int udp6_send_ctl(struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6, ipv6_txoptions* opt_space,
                  ip6_send_hold* hold, udp6_send_addrs* a)
{
    ipv6_txoptions* opt = nullptr;
    if (msg->msg_controllen) {
        int err = udp_cmsg_send(sk, msg, &ipc6->gso_size);
        if (err > 0)
            err = ip6_send_ctl(sk, msg, fl6, ipc6, opt_space, hold, &opt);
        else if (err == 0)
            err = ip6_send_hold_label(sk, fl6, hold);
        if (err < 0)
            return err;
        a->connected = false;
    }
    ipc6->opt = ip6_send_options(inet6_sk_part(sk), opt, opt_space, hold);
    return 0;
}

// The rest of the flow: protocol, mark, addresses and ports; the final
// destination a routing header leads to (in *final, returned), the
// socket's multicast or unicast interface when none is chosen, and the
// flow information. A routing header or a multicast interface chosen here
// makes the send unconnected.
const in6_addr* udp6_send_path(struct sock* sk, udp6_send_addrs* a, flowi6* fl6, ipv6_send_cookie* ipc6,
                               in6_addr* final)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    fl6->flowi6_proto = u8(sk->sk_protocol);
    fl6->flowi6_mark = ipc6->sockc.mark;
    ip6_send_flow_addrs(np, a->daddr, fl6);
    fl6->fl6_sport = inet_sk(sk)->inet_sport;
    fl6->fl6_dport = a->dport;
    const in6_addr* final_p = fl6_update_dst(fl6, ipc6->opt, final);
    if (final_p)
        a->connected = false;
    if (ip6_send_oif(np, fl6))
        a->connected = false;
    ip6_send_flowinfo(np, ipc6, fl6);
    return final_p;
}

// The route of the send to final_p (null: the flow's destination) in the
// hold: the socket's cached route while it serves the flow, else one
// looked up (and cached when connected); then the hop limit it gives. 0 or
// the lookup's error.
int udp6_send_route(struct sock* sk, const udp6_send_addrs* a, flowi6* fl6, const in6_addr* final_p,
                    ipv6_send_cookie* ipc6, ip6_send_hold* hold)
{
    dst_entry* dst = ip6_sk_dst_lookup_flow(sk, fl6, final_p, a->connected);
    if (IS_ERR(dst))
        return int(PTR_ERR(dst));
    hold->dst = dst;
    ip6_send_hoplimit(inet6_sk_part(sk), ipc6, fl6, dst);
    return 0;
}

// The one-shot datagram, built without the socket lock on a private cork
// (the build takes the hold's route) and sent.
int udp6_send_oneshot(struct sock* sk, msghdr* msg, int ulen, ipv6_send_cookie* ipc6, flowi6* fl6,
                      ip6_send_hold* hold)
{
    inet_cork_full cork;
    memset(&cork, 0, sizeof(cork));
    cork.fl6 = *fl6;
    sk_buff* skb = ip6_make_skb(sk, udp_getfrag(sk), msg, size_t(ulen), UDP_HLEN, ipc6,
                                dst_rt6_info(hold->take_dst()), msg->msg_flags, &cork);
    int err = PTR_ERR_OR_ZERO(skb);
    if (!IS_ERR_OR_NULL(skb))
        err = udp_v6_send_skb(skb, fl6, &cork.base);
    return err;
}

// A corked datagram on the send's flow and route started under the socket
// lock (-EINVAL when another sender corked meanwhile), the message its
// first data.
int udp6_send_corked(struct sock* sk, msghdr* msg, int ulen, ipv6_send_cookie* ipc6, flowi6* fl6, dst_entry* dst)
{
    udp_sock* up = udp_sk(sk);
    sock_owner_guard g(sk);
    if (unlikely(up->pending_family))
        return -EINVAL;
    WRITE_ONCE(up->pending_family, AF_INET6);
    return udp6_append_locked(sk, msg, ulen, ipc6, fl6, dst_rt6_info(dst), true);
}

// A send that starts a datagram to the destination found: its flow,
// options and route, then the datagram sent at once, or corked.
int udp6_send_datagram(struct sock* sk, msghdr* msg, size_t len, bool corkreq, udp6_send_addrs* a)
{
    ip6_send_hold hold;
    ipv6_send_cookie ipc6;
    udp6_send_cookie(sk, &ipc6);
    flowi6 fl6{};
    int err = udp6_send_flow(sk, msg, a, &fl6, &hold);
    if (err)
        return err;
    ipv6_txoptions opt_space{};
    err = udp6_send_ctl(sk, msg, &fl6, &ipc6, &opt_space, &hold, a);
    if (err)
        return err;
    in6_addr final;
    const in6_addr* final_p = udp6_send_path(sk, a, &fl6, &ipc6, &final);
    err = udp6_send_route(sk, a, &fl6, final_p, &ipc6, &hold);
    if (err)
        return err;
    if (dst_confirm_send(hold.dst, &fl6.daddr, msg->msg_flags, len))
        return 0;

    int ulen = int(len) + UDP_HLEN;
    if (!corkreq)
        err = udp6_send_oneshot(sk, msg, ulen, &ipc6, &fl6, &hold);
    else
        err = udp6_send_corked(sk, msg, ulen, &ipc6, &fl6, hold.dst);
    return err ? err : int(len);
}

}  // namespace

int udpv6_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    udp_sock* up = udp_sk(sk);
    bool corkreq = udp_test_bit(UDP_FLAGS_CORKFLAG, sk) || (msg->msg_flags & MSG_MORE);
    udp6_send_addrs a{};
    int err = udp6_send_dest(sk, msg, &a);
    if (err)
        return err;
    if (a.engine == udp6_engine::ipv4)
        return udp_sendmsg(sk, msg, len);
    if (a.engine == udp6_engine::ipv4_mapped)
        return udpv6_send_mapped(sk, msg, len, a.daddr, a.sin6 ? a.sin6->sin6_port : sk->sk_dport);
    if (len > UDP6_MAX_LEN)
        return -EMSGSIZE;
    if (READ_ONCE(up->pending_family)) {
        if (READ_ONCE(up->pending_family) == AF_INET)
            return udp_sendmsg(sk, msg, len);
        sock_owner_guard g(sk);
        if (likely(up->pending_family))
            return udp6_send_more(sk, msg, len, corkreq);
    }
    // Nothing is corked (any more): the send starts a datagram, to the
    // connected peer when the message named none.
    if (!a.daddr) {
        err = udp6_send_peer(sk, &a);
        if (err)
            return err;
        if (a.engine == udp6_engine::ipv4_mapped)
            return udpv6_send_mapped(sk, msg, len, a.daddr, sk->sk_dport);
    }
    return udp6_send_datagram(sk, msg, len, corkreq, &a);
}

// ---- Reading ----

int udpv6_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, int(len), addr_len);
    if (np->pending_pmtu && (READ_ONCE(np->rx_wanted) & IPV6_RXOPT_RXPMTU))
        return ipv6_recv_rxpmtu(sk, msg, int(len), addr_len);
    int off, copied, ulen, err;
    sk_buff* skb = udp_recv_copy(sk, msg, len, flags, udp_is_lite(sk), &off, &copied, &ulen, &err);
    if (!skb)
        return err;
    bool is_udp4 = skb->protocol == cpu_to_be16(ETH_P_IP);
    sock_recv_cmsgs(msg, sk, skb);
    if (auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name)) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = udp_hdr(skb)->source;
        sin6->sin6_flowinfo = be32{};
        if (is_udp4) {
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
            sin6->sin6_scope_id = 0;
        } else {
            sin6->sin6_addr = ipv6_hdr(skb)->saddr;
            sin6->sin6_scope_id = ipv6_iface_scope_id(&sin6->sin6_addr, udp6_iif(skb));
        }
        *addr_len = int(sizeof(*sin6));
    }
    udp_recv_gro_cmsg(sk, msg, skb);
    if (is_udp4) {
        if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
            ip_cmsg_recv_offset(msg, sk, skb, int(sizeof(udphdr)), off);
    } else if (READ_ONCE(np->rx_wanted)) {
        ip6_datagram_recv_ctl(sk, msg, skb);
    }
    return udp_recv_done(sk, skb, flags, copied, ulen);
}

}  // namespace orvek
