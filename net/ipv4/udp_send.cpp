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

// The two checksum fields of a UDP datagram from saddr to daddr, as the
// checksum templates take them: the pseudo-header's field for len bytes,
// and the final field of a datagram whose data sum is known.
auto udp4_pseudo(be32 saddr, be32 daddr)
{
    return [=](unsigned len) { return udp_pseudo_field(saddr, daddr, len, IPPROTO_UDP); };
}
auto udp4_finish(be32 saddr, be32 daddr)
{
    return
        [=](unsigned len, __wsum csum) { return udp_final_field(udp_wire_csum(saddr, daddr, len, IPPROTO_UDP, csum)); };
}

int udp_send_skb(sk_buff* skb, ipv4_flow* fl4, inet_cork* cork)
{
    struct sock* sk = skb->sk;
    return udp_send_skb_with(
        skb, cork, inet_sk(sk)->inet_sport, fl4->fl4_dport, sk->sk_no_check_tx, inet_test_bit(INET_FLAGS_RECVERR, sk),
        [&](int) { udp4_hwcsum(skb, fl4->saddr, fl4->daddr); },
        [&](unsigned len, u8 proto, __wsum csum) {
            return udp_final_field(udp_wire_csum(fl4->saddr, fl4->daddr, len, proto, csum));
        },
        [&](sk_buff* s) { return ip_send_skb(sock_net(sk), s); });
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

int udp_send_gso_setup(sk_buff* skb, const inet_cork* cork, int datalen, bool no_check, bool is_udplite)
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
    udp_hwcsum_outgoing(skb, int(skb->len) - skb_transport_offset(skb), udp4_pseudo(src, dst), udp4_finish(src, dst));
}

void udp_set_csum(bool nocheck, sk_buff* skb, be32 saddr, be32 daddr, int len)
{
    udp_set_csum_with(nocheck, skb, len, udp4_pseudo(saddr, daddr), udp4_finish(saddr, daddr));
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

void udp_splice_eof(socket* sock)
{
    udp_splice_eof_with(sock, [&] { udp_push_pending_frames(sock->sk); });
}

int udp_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
    ipv4_flow fl4_stack;
    ipv4_flow* fl4;
    int ulen = int(len);
    ip_send_params ipc;
    clear_record(&ipc);
    rtable* rt = nullptr;
    int free = 0;
    bool connected = false;
    be32 daddr, faddr, saddr;
    u8 scope;
    be16 dport;
    int err;
    int corkreq = udp_test_bit(UDP_FLAGS_CORK, sk) || (msg->msg_flags & MSG_MORE);
    ip_getfrag_t getfrag;
    ip_options_data opt_copy;
    bool is_udplite = udp_is_lite(sk);

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;

    fl4 = &inet->cork.fl;
    if (READ_ONCE(up->pending_family)) {
        lock_sock(sk);
        if (likely(up->pending_family)) {
            if (unlikely(up->pending_family != AF_INET)) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    ulen += UDP_HLEN;

    if (usin) {
        if (msg->msg_namelen < int(sizeof(*usin)))
            return -EINVAL;
        if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (dport == be16{})
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
        dport = sk->sk_dport;
        connected = true;
    }

    ipc.sockc.transmit_time = 0;
    ipc.sockc.mark = READ_ONCE(sk->sk_mark);
    ipc.sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    ipc.oif = sk->sk_bound_dev_if;
    ipc.addr = inet->inet_saddr;
    ipc.protocol = u8(sk->sk_num);
    ipc.tos = -1;
    ipc.priority = char(READ_ONCE(sk->sk_priority));
    ipc.gso_size = READ_ONCE(up->gso_size);

    if (msg->msg_controllen) {
        err = udp_cmsg_send(sk, msg, &ipc.gso_size);
        if (err > 0) {
            err = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
            connected = false;
        }
        if (unlikely(err < 0)) {
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free = 1;
    }
    ip_options_snapshot(inet, &ipc, &opt_copy);

    saddr = ipc.addr;
    ipc.addr = daddr;
    switch (ip_send_first_hop(&ipc, daddr, &faddr)) {
    case 0:
        break;
    case 1:
        connected = false;
        break;
    default:
        err = -EINVAL;
        goto out_free;
    }
    {
        u8 tos = u8((ipc.tos >= 0 ? u8(ipc.tos) : READ_ONCE(inet->tos)) & IPTOS_RT_MASK);
        scope = ip_send_scope(sk, msg, &ipc);
        if (scope == RT_SCOPE_LINK)
            connected = false;
        if (ip_send_oif(sk, sock_net(sk), daddr, &ipc, &saddr, true))
            connected = false;

        if (connected) {
            dst_entry* dst = sk_dst_check(sk, 0);
            rt = dst ? dst_rtable(dst) : nullptr;
        }
        if (!rt) {
            net* net = sock_net(sk);
            fl4 = &fl4_stack;
            clear_record(fl4);
            fl4->flowi4_oif = ipc.oif;
            fl4->flowi4_iif = 1;
            fl4->flowi4_mark = ipc.sockc.mark;
            fl4->flowi4_tos = tos;
            fl4->flowi4_scope = scope;
            fl4->flowi4_proto = u8(sk->sk_protocol);
            if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
                fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
            fl4->daddr = faddr;
            fl4->saddr = saddr;
            fl4->fl4_dport = dport;
            fl4->fl4_sport = inet->inet_sport;
            fl4->flowi4_uid = sk->sk_uid;
            err = ip_send_route(net, fl4, sk, &rt);
            if (err)
                goto out;
            if (connected) {
                dst_hold(&rt->dst);
                sk_setup_caps(sk, &rt->dst);
            }
        }
    }

    if (dst_confirm_send(&rt->dst, &fl4->daddr, msg->msg_flags, len)) {
        err = 0;
        goto out;
    }

    saddr = fl4->saddr;
    if (ipc.addr == be32{})
        daddr = ipc.addr = fl4->daddr;

    // The one-shot datagram needs no socket lock.
    if (!corkreq) {
        inet_cork cork;
        clear_record(&cork);
        sk_buff* skb = ip_make_skb(sk, fl4, getfrag, msg, ulen, UDP_HLEN, &ipc, &rt, &cork, msg->msg_flags);
        err = PTR_ERR_OR_ZERO(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp_send_skb(skb, fl4, &cork);
        goto out;
    }

    lock_sock(sk);
    if (unlikely(up->pending_family)) {
        // Another sender corked meanwhile.
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    fl4 = &inet->cork.fl;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_dport = dport;
    fl4->fl4_sport = inet->inet_sport;
    WRITE_ONCE(up->pending_family, AF_INET);

do_append_data:
    up->len = u16(up->len + ulen);
    err = ip_append_data(sk, fl4, getfrag, msg, ulen, UDP_HLEN, &ipc, &rt,
                         corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    err = udp_append_end_with(
        sk, err, corkreq, [&] { udp_flush_pending_frames(sk); }, [&] { return udp_push_pending_frames(sk); });
    release_sock(sk);

out:
    if (rt)
        ip_rt_put(rt);
out_free:
    if (free)
        kfree(ipc.opt);
    if (!err)
        return int(len);
    return err;
}

}  // namespace orvek
