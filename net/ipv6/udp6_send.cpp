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
    udp_hwcsum_outgoing(
        skb, len, [&](unsigned l) { return udp6_pseudo_field(saddr, daddr, l, IPPROTO_UDP); },
        [&](unsigned l, __wsum csum) { return udp6_final_csum(saddr, daddr, l, IPPROTO_UDP, csum); });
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

int udp_v6_send_skb(sk_buff* skb, flowi6* fl6, inet_cork* cork)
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

void udpv6_splice_eof(socket* sock)
{
    udp_splice_eof_with(sock, [&] { udp_v6_push_pending_frames(sock->sk); });
}

namespace {

// The end of an append to the corked datagram, under the socket lock: a
// failed append flushes it, one that ends it (not corked) sends it, one that
// queued nothing leaves the socket uncorked; a positive transmit result is an
// error only for a socket that asks for errors. Releases the lock.
int udp6_append_end(struct sock* sk, int err, bool corkreq, size_t len)
{
    err = udp_append_end_with(
        sk, err, corkreq, [&] { udp_v6_flush_pending_frames(sk); }, [&] { return udp_v6_push_pending_frames(sk); });
    if (err > 0)
        err = ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS) ? net_xmit_errno(err) : 0;
    release_sock(sk);
    return err ? err : int(len);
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

}  // namespace

int udpv6_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
    bool corkreq = udp_test_bit(UDP_FLAGS_CORK, sk) || (msg->msg_flags & MSG_MORE);
    bool is_udplite = udp_is_lite(sk);
    in6_addr loopback_mapped;
    const in6_addr* daddr = nullptr;
    int ulen = int(len);
    int err;
    bool connected = false;
    ipv6_send_cookie ipc6;
    ipv6_send_cookie_init(&ipc6);
    ipc6.gso_size = READ_ONCE(up->gso_size);
    ipc6.sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    ipc6.sockc.mark = READ_ONCE(sk->sk_mark);

    if (sin6) {
        if (msg->msg_namelen < 2)
            return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET6:
            if (msg->msg_namelen < SIN6_LEN_RFC2133)
                return -EINVAL;
            daddr = &sin6->sin6_addr;
            if (ipv6_addr_any(daddr) && ipv6_addr_v4mapped(udp6_rcv_saddr(sk))) {
                ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &loopback_mapped);
                daddr = &loopback_mapped;
            }
            break;
        case AF_INET:
            return udp_sendmsg(sk, msg, len);
        case AF_UNSPEC:
            msg->msg_name = sin6 = nullptr;
            msg->msg_namelen = 0;
            break;
        default:
            return -EINVAL;
        }
    }
    if (!daddr && !up->pending_family) {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = udp6_daddr(sk);
    }
    if (daddr && ipv6_addr_v4mapped(daddr))
        return udpv6_send_mapped(sk, msg, len, daddr, sin6 ? sin6->sin6_port : sk->sk_dport);

    if (len > UDP6_MAX_LEN)
        return -EMSGSIZE;
    ip6_getfrag_fn getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;

    if (READ_ONCE(up->pending_family)) {
        if (READ_ONCE(up->pending_family) == AF_INET)
            return udp_sendmsg(sk, msg, len);
        lock_sock(sk);
        if (likely(up->pending_family)) {
            if (unlikely(up->pending_family != AF_INET6)) {
                release_sock(sk);
                return -EAFNOSUPPORT;
            }
            // Appended to the corked datagram with its own settings.
            up->len = u16(up->len + ulen);
            err = ip6_append_data(sk, getfrag, msg, size_t(ulen), UDP_HLEN, &ipc6, &inet->cork.fl6,
                                  static_cast<rt6_info*>(inet->cork.base.dst),
                                  corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
            return udp6_append_end(sk, err, corkreq, len);
        }
        release_sock(sk);
    }

    flowi6 fl6_stack{};
    flowi6* fl6 = &fl6_stack;
    ip6_send_hold hold;
    ipv6_txoptions opt_space{};
    ipv6_txoptions* opt = nullptr;
    in6_addr final;
    be16 dport;

    ulen += UDP_HLEN;
    fl6->flowi6_uid = u32(sk->sk_uid);
    if (sin6) {
        dport = sin6->sin6_port;
        if (dport == be16{})
            return -EINVAL;
        if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO)) {
            fl6->flowlabel = cpu_to_be32(be32_to_cpu(sin6->sin6_flowinfo) & IPV6_FLOWINFO_MASK);
            if (be32_to_cpu(fl6->flowlabel) & IPV6_FLOWLABEL_MASK) {
                err = ip6_send_flowlabel(sk, fl6->flowlabel, &hold);
                if (err)
                    return err;
            }
        }
        // To the connected peer itself: as connected.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, udp6_daddr(sk)))
            daddr = udp6_daddr(sk);
        if (msg->msg_namelen >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope_id(ipv6_addr_type(daddr)))
            fl6->flowi6_oif = int(sin6->sin6_scope_id);
    } else {
        dport = sk->sk_dport;
        fl6->flowlabel = np->tx_flowlabel;
        connected = true;
    }
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = READ_ONCE(sk->sk_bound_dev_if);
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = np->sticky_info.ifindex;

    if (msg->msg_controllen) {
        opt = &opt_space;
        opt->tot_len = sizeof(*opt);
        ipc6.opt = opt;
        err = udp_cmsg_send(sk, msg, &ipc6.gso_size);
        if (err > 0)
            err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, &ipc6);
        if (err < 0)
            return err;
        if ((be32_to_cpu(fl6->flowlabel) & IPV6_FLOWLABEL_MASK) && !hold.flowlabel) {
            err = ip6_send_flowlabel(sk, fl6->flowlabel, &hold);
            if (err)
                return err;
        }
        if (!(opt->opt_nflen | opt->opt_flen))
            opt = nullptr;
        connected = false;
    }
    opt = ip6_send_options(np, opt, &opt_space, &hold);
    ipc6.opt = opt;

    fl6->flowi6_proto = u8(sk->sk_protocol);
    fl6->flowi6_mark = ipc6.sockc.mark;
    fl6->daddr = *daddr;
    if (ipv6_addr_any(&fl6->saddr) && !ipv6_addr_any(&np->src_addr))
        fl6->saddr = np->src_addr;
    fl6->fl6_sport = inet->inet_sport;
    fl6->fl6_dport = dport;
    // A destination of :: is this host.
    if (ipv6_addr_any(&fl6->daddr))
        fl6->daddr.s6_addr[15] = 1;

    in6_addr* final_p = fl6_update_dst(fl6, opt, &final);
    if (final_p)
        connected = false;
    if (ip6_send_oif(np, fl6))
        connected = false;
    ip6_send_flowinfo(np, &ipc6, fl6);

    dst_entry* dst = ip6_sk_dst_lookup_flow(sk, fl6, final_p, connected);
    if (IS_ERR(dst))
        return int(PTR_ERR(dst));
    hold.dst = dst;
    ip6_send_hoplimit(np, &ipc6, fl6, dst);

    if (dst_confirm_send(dst, &fl6->daddr, msg->msg_flags, len))
        return 0;

    if (!corkreq) {
        // The one-shot datagram needs no socket lock; the build takes the
        // route's reference.
        inet_cork_full cork;
        memset(&cork, 0, sizeof(cork));
        cork.fl6 = *fl6;
        sk_buff* skb = ip6_make_skb(sk, getfrag, msg, size_t(ulen), UDP_HLEN, &ipc6, dst_rt6_info(hold.take_dst()),
                                    msg->msg_flags, &cork);
        err = PTR_ERR_OR_ZERO(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp_v6_send_skb(skb, fl6, &cork.base);
        return err ? err : int(len);
    }

    lock_sock(sk);
    if (unlikely(up->pending_family)) {
        // Another sender corked meanwhile.
        release_sock(sk);
        return -EINVAL;
    }
    WRITE_ONCE(up->pending_family, AF_INET6);
    up->len = u16(up->len + ulen);
    err = ip6_append_data(sk, getfrag, msg, size_t(ulen), UDP_HLEN, &ipc6, fl6, dst_rt6_info(dst),
                          msg->msg_flags | MSG_MORE);
    return udp6_append_end(sk, err, corkreq, len);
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
