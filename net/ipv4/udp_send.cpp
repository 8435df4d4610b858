// UDP sending: one send call becomes one datagram (built without the
// socket lock on a private cork), or adds to a corked datagram that is
// sent later as one; segmentation offload turns one send into datagrams of
// gso_size payload bytes. The header and checksum are written last, in
// udp_send_skb; udp4_hwcsum and udp_set_csum also serve tunnels.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/l3mdev.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/scm.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/udp.h>
#include <orvek/uio.h>

#include "af_inet_internal.h"
#include "ip_internal.h"
#include "udp_internal.h"

namespace orvek {

namespace {

// The uncomplemented checksum field value of a header whose sum the
// device or segmenter completes.
u16 udp_pseudo_field(be32 saddr, be32 daddr, unsigned int len, u8 proto)
{
    return udp_field(csum_fold16(csum_tcpudp_nofold(saddr, daddr, len, proto, 0)));
}

u16 udp_final_field(u16 folded) { return udp_field(folded ? folded : 0xffff); }

// IPv4's checksum fields of a UDP datagram from saddr to daddr
// (udp_csum_fields).
struct udp_v4_tx_csum {
    be32 saddr;
    be32 daddr;

    u16 pseudo_field(unsigned len) const { return udp_pseudo_field(saddr, daddr, len, IPPROTO_UDP); }
    u16 final_field(unsigned len, __wsum csum) const
    {
        return udp_final_field(udp_wire_csum(saddr, daddr, len, IPPROTO_UDP, csum));
    }
};
static_assert(udp_csum_fields<udp_v4_tx_csum>);

// IPv4's side of finishing a datagram on its flow (udp_send_family).
struct udp_v4_send_family {
    be16 sport;
    be16 dport;
    bool no_check;
    bool recverr;
    const ipv4_flow* fl4;
    struct net* net;

    // udp4_hwcsum takes the datagram's length from the buffer.
    void hwcsum(sk_buff* skb, int) const { udp4_hwcsum(skb, fl4->saddr, fl4->daddr); }
    u16 finish(unsigned len, u8 proto, __wsum csum) const
    {
        return udp_final_field(udp_wire_csum(fl4->saddr, fl4->daddr, len, proto, csum));
    }
    int send(sk_buff* skb) const { return ip_send_skb(net, skb); }
};
static_assert(udp_send_family<udp_v4_send_family>);

int udp_send_skb(sk_buff* skb, ipv4_flow* fl4, ipv4_cork* cork)
{
    struct sock* sk = skb->sk;
    return udp_send_skb_with(skb, cork,
                             udp_v4_send_family{
                                 .sport = inet_sk(sk)->inet_sport,
                                 .dport = fl4->fl4_dport,
                                 .no_check = sk->sk_no_check_tx != 0,
                                 .recverr = inet_test_bit(INET_FLAGS_RECVERR, sk),
                                 .fl4 = fl4,
                                 .net = sock_net(sk),
                             });
}

}  // namespace

// UDP-Lite copies user data without summing; the sum over the coverage is
// taken when the datagram is finished.
int udplite_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    auto* msg = static_cast<msghdr*>(from);
    size_t copied = copy_from_iter(to, size_t(len), &msg->msg_iter);
    if (copied != size_t(len)) {
        iov_iter_revert(&msg->msg_iter, copied);
        return -EFAULT;
    }
    return 0;
}

int udp_send_gso_setup(sk_buff* skb, const ipv4_cork* cork, int datalen, bool no_check, bool is_udplite)
{
    int hlen = int(skb->transport_header - skb->network_header) + UDP_HLEN;
    int gso = cork->gso_size;
    if (hlen + (datalen < gso ? datalen : gso) > int(cork->fragsize)) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (datalen > gso * int(UDP_MAX_SEGMENTS)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (no_check) {
        kfree_skb(skb);
        return -EINVAL;
    }
    dst_entry* dst = skb_dst(skb);
    if (is_udplite || (dst && dst->bundle_state)) {
        kfree_skb(skb);
        return -EIO;
    }
    if (datalen <= gso)
        return 0;
    skb_shinfo(skb)->gso_size = u16(gso);
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    skb_shinfo(skb)->gso_segs = u16((datalen + gso - 1) / gso);
    return 1;
}

int udplite_send_cscov(struct sock* sk, udphdr* uh, int len)
{
    int cscov = len;
    if (udp_test_bit(UDP_FLAGS_UDPLITE_SEND_CC, sk)) {
        u16 pcslen = READ_ONCE(udp_sk(sk)->pcslen);
        if (pcslen < len) {
            // 0 means the whole datagram.
            if (pcslen > 0)
                cscov = pcslen;
            uh->len = cpu_to_be16(pcslen);
        }
    }
    return cscov;
}

void udp4_hwcsum(sk_buff* skb, be32 src, be32 dst)
{
    udp_hwcsum_outgoing(skb, int(skb->len) - skb_transport_offset(skb), udp_v4_tx_csum{src, dst});
}

void udp_set_csum(bool nocheck, sk_buff* skb, be32 saddr, be32 daddr, int len)
{
    if (nocheck)
        udp_hdr(skb)->check = 0;
    else
        udp_set_csum_with(skb, len, udp_v4_tx_csum{saddr, daddr});
}

int udp_push_pending_frames(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    ipv4_flow* fl4 = &inet->cork.fl;
    int err = 0;
    sk_buff* skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
    if (skb)
        err = udp_send_skb(skb, fl4, &inet->cork.base);
    up->len = 0;
    WRITE_ONCE(up->pending_family, 0);
    return err;
}

void udp_flush_pending_frames(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (up->pending_family) {
        up->len = 0;
        WRITE_ONCE(up->pending_family, 0);
        ip_flush_pending_frames(sk);
    }
}

int udp_cmsg_send(struct sock* sk, msghdr* msg, u16* gso_size)
{
    bool need_ip = false;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_UDP) {
            need_ip = true;
            continue;
        }
        if (cmsg->cmsg_type != UDP_SEGMENT || cmsg->cmsg_len != CMSG_LEN(sizeof(u16)))
            return -EINVAL;
        u16 v;
        memcpy(&v, CMSG_DATA(cmsg), sizeof(v));
        *gso_size = v;
    }
    return need_ip;
}

namespace {

// IPv4's corked datagram.
struct udp_v4_cork {
    static int push(struct sock* sk) { return udp_push_pending_frames(sk); }
    static void flush(struct sock* sk) { udp_flush_pending_frames(sk); }
};
static_assert(udp_cork_family<udp_v4_cork>);

}  // namespace

void udp_splice_eof(socket* sock) { udp_splice_eof_with<udp_v4_cork>(sock); }

namespace {

// Where one send goes, as its steps decide it.
struct udp_send_addrs {
    be32 daddr;      // the destination
    be32 faddr;      // where the route leads: daddr, or the source route's first hop
    be32 saddr;      // the source asked for, then the route's
    be16 dport;
    u8 scope;
    bool connected;  // to the connected peer as it is: may use and cache the socket's route
};

// The destination: the message's name, else the connected peer.
int udp_send_dest(struct sock* sk, const msghdr* msg, udp_send_addrs* a)
{
    const sockaddr_in* usin = ip_send_dest(sk, msg->msg_name, msg->msg_namelen, &a->daddr);
    if (IS_ERR(usin))
        return int(PTR_ERR(usin));
    if (!usin) {
        a->dport = sk->sk_dport;
        a->connected = true;
        return 0;
    }
    if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
        return -EAFNOSUPPORT;
    if (usin->sin_port == be16{})
        return -EINVAL;
    a->dport = usin->sin_port;
    return 0;
}

// The first hop, the scope and the interface; a source route, a link scope
// or a multicast destination makes the send unconnected. -EINVAL for a
// source route without a destination.
int udp_send_path(struct sock* sk, const msghdr* msg, ip_send_params* ipc, udp_send_addrs* a)
{
    switch (ip_send_first_hop(ipc, a->daddr, &a->faddr)) {
    case 0:
        break;
    case 1:
        a->connected = false;
        break;
    default:
        return -EINVAL;
    }
    a->scope = ip_send_scope(sk, msg, ipc);
    if (a->scope == RT_SCOPE_LINK)
        a->connected = false;
    if (ip_send_oif(sk, sock_net(sk), a->daddr, ipc, &a->saddr, true))
        a->connected = false;
    return 0;
}

// The route of the send, in *rtp, and the flow it serves: for a connected
// send the socket's cached route while it is valid, with the socket's cork
// flow; else the route of a flow built in *fl4_stack, then cached on the
// socket when connected. The flow, or the lookup's error.
ipv4_flow* udp_send_route(struct sock* sk, const ip_send_params* ipc, const udp_send_addrs* a,
                          ipv4_flow* fl4_stack, rtable** rtp)
{
    if (a->connected) {
        dst_entry* dst = sk_dst_check(sk, 0);
        if (dst) {
            *rtp = dst_rtable(dst);
            return &inet_sk(sk)->cork.fl;
        }
    }
    ipv4_flow* fl4 = fl4_stack;
    ip_send_flow_init(fl4, sk, ipc, a->scope, u8(sk->sk_protocol), inet_test_bit(INET_FLAGS_HDRINCL, sk));
    fl4->daddr = a->faddr;
    fl4->saddr = a->saddr;
    fl4->fl4_dport = a->dport;
    fl4->fl4_sport = inet_sk(sk)->inet_sport;
    int err = ip_send_route(sock_net(sk), fl4, sk, rtp);
    if (err)
        return ERR_PTR<ipv4_flow>(err);
    if (a->connected) {
        dst_hold(&(*rtp)->dst);
        sk_setup_caps(sk, &(*rtp)->dst);
    }
    return fl4;
}

// The one-shot datagram, built without the socket lock on a private cork
// (the build takes the route) and sent.
int udp_send_oneshot(struct sock* sk, ipv4_flow* fl4, msghdr* msg, int ulen, ip_send_params* ipc, rtable** rtp)
{
    ipv4_cork cork;
    clear_record(&cork);
    sk_buff* skb = ip_make_skb(sk, fl4, udp_getfrag(sk), msg, ulen, UDP_HLEN, ipc, rtp, &cork, msg->msg_flags);
    int err = PTR_ERR_OR_ZERO(skb);
    if (!IS_ERR_OR_NULL(skb))
        err = udp_send_skb(skb, fl4, &cork);
    return err;
}

// Under the socket lock: ulen bytes of the message added to the socket's
// corked datagram (behind a transport header when they start it); a failed
// append flushes the datagram, one that ends it (not corked) sends it, and
// one that queued nothing leaves the socket uncorked.
int udp_append_locked(struct sock* sk, msghdr* msg, int ulen, ip_send_params* ipc, rtable** rtp, bool corkreq)
{
    udp_sock* up = udp_sk(sk);
    up->len = u16(up->len + ulen);
    int err = ip_append_data(sk, &inet_sk(sk)->cork.fl, udp_getfrag(sk), msg, ulen, UDP_HLEN, ipc, rtp,
                             corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    return udp_append_end_with<udp_v4_cork>(sk, err, corkreq);
}

// Under the socket lock: more data for the socket's corked datagram, sent
// with the settings it was started with; -EINVAL when IPv6 corked it.
int udp_send_more(struct sock* sk, msghdr* msg, size_t len, bool corkreq)
{
    if (unlikely(udp_sk(sk)->pending_family != AF_INET))
        return -EINVAL;
    ip_send_hold hold;
    ip_send_params ipc{};
    int err = udp_append_locked(sk, msg, int(len), &ipc, &hold.rt, corkreq);
    return err ? err : int(len);
}

// A corked datagram to the send's addresses started under the socket lock
// (-EINVAL when another sender corked meanwhile), the message its first data.
int udp_send_corked(struct sock* sk, msghdr* msg, int ulen, const udp_send_addrs* a, ip_send_params* ipc,
                    rtable** rtp)
{
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    sock_owner_guard g(sk);
    if (unlikely(up->pending_family))
        return -EINVAL;
    ipv4_flow* fl4 = &inet->cork.fl;
    fl4->daddr = a->daddr;
    fl4->saddr = a->saddr;
    fl4->fl4_dport = a->dport;
    fl4->fl4_sport = inet->inet_sport;
    WRITE_ONCE(up->pending_family, AF_INET);
    return udp_append_locked(sk, msg, ulen, ipc, rtp, true);
}

// A send that starts a datagram: its destination, parameters and route,
// then the datagram sent at once, or corked.
int udp_send_datagram(struct sock* sk, msghdr* msg, size_t len, bool corkreq)
{
    udp_send_addrs a{};
    int err = udp_send_dest(sk, msg, &a);
    if (err)
        return err;
    ip_send_hold hold;
    ip_send_params ipc{.protocol = u8(sk->sk_num), .gso_size = READ_ONCE(udp_sk(sk)->gso_size)};
    err = ip_send_open(sk, msg, a.daddr, &a.saddr, &ipc, &hold, [&] {
        int r = udp_cmsg_send(sk, msg, &ipc.gso_size);
        if (r > 0) {
            r = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
            a.connected = false;
        }
        return r;
    });
    if (err)
        return err;
    err = udp_send_path(sk, msg, &ipc, &a);
    if (err)
        return err;

    ipv4_flow fl4_stack;
    ipv4_flow* fl4 = udp_send_route(sk, &ipc, &a, &fl4_stack, &hold.rt);
    if (IS_ERR(fl4))
        return int(PTR_ERR(fl4));
    if (dst_confirm_send(&hold.rt->dst, &fl4->daddr, msg->msg_flags, len))
        return int(len);
    a.saddr = fl4->saddr;
    if (ipc.addr == be32{})
        a.daddr = ipc.addr = fl4->daddr;

    int ulen = int(len) + UDP_HLEN;
    if (!corkreq)
        err = udp_send_oneshot(sk, fl4, msg, ulen, &ipc, &hold.rt);
    else
        err = udp_send_corked(sk, msg, ulen, &a, &ipc, &hold.rt);
    return err ? err : int(len);
}

}  // namespace

int udp_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    udp_sock* up = udp_sk(sk);
    bool corkreq = udp_test_bit(UDP_FLAGS_CORKFLAG, sk) || (msg->msg_flags & MSG_MORE);
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (READ_ONCE(up->pending_family)) {
        sock_owner_guard g(sk);
        if (likely(up->pending_family))
            return udp_send_more(sk, msg, len, corkreq);
    }
    // Nothing is corked (any more): the send starts a datagram.
    return udp_send_datagram(sk, msg, len, corkreq);
}

}  // namespace orvek
