// Raw IPv6 sockets (RFC 3542): copies of received packets by next header
// before their protocol handler runs, ICMPv6 errors about what the sockets
// sent, sending with a built or a user-supplied IPv6 header and an optional
// checksum at a chosen offset, the ICMPv6 type filter, the queue ioctls and
// /proc/net/raw6.
//
// The table is raw_v6_hashinfo, with the rules and helpers of the IPv4 raw
// table (raw.h): sockets hashed by protocol while open, the receive walk
// and the error walk under RCU, each matching socket getting its own clone.
#include <orvek/addrconf.h>
#include <orvek/checksum.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/proc_fs.h>
#include <orvek/raw.h>
#include <orvek/rculist.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>
#include <orvek/uaccess.h>
#include <orvek/udp.h>
#include <orvek/uio.h>
#include <orvek/xfrm.h>

#include "af_inet6_internal.h"

namespace orvek {

raw_hashinfo raw_v6_hashinfo;
EXPORT_SYMBOL(raw_v6_hashinfo);

namespace {

constexpr int RAW6_IPV6_CHECKSUM = 7;
constexpr int RAW6_IPV6_HDRINCL = 36;
constexpr u8 RAW6_PROTO_UDP = 17, RAW6_PROTO_MH = 135, RAW6_PROTO_RAW = 255;

// The arrival interface a packet is matched with (the master's for a
// packet through an enslaved device), and the enslaved device it came
// through (0 when none).
int raw6_iif(const sk_buff* skb) { return inet6_iif(skb); }
int raw6_sdif(const sk_buff* skb) { return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0; }

// Addresses whose meaning depends on the interface.
bool addr_needs_scope(const in6_addr* a)
{
    // Multicast of interface-local (1) or link-local (2) scope; the
    // reserved scope 0 is not one of them.
    if (ipv6_addr_is_multicast(a)) {
        const int scope = ipv6_addr_mc_scope(a);
        return scope == 1 || scope == 2;
    }
    return ipv6_addr_linklocal(a);
}

// True when the socket's filter refuses the ICMPv6 type, or the type
// cannot be read.
bool icmpv6_filtered(const struct sock* sk, const sk_buff* skb)
{
    u8 hdr[4];
    if (skb_copy_bits(skb, skb_transport_offset(skb), hdr, int(sizeof(hdr))) < 0)
        return true;
    const icmp6_filter* f = &raw6_sk(sk)->filter;
    return (f->data[hdr[0] >> 5] >> (hdr[0] & 31)) & 1u;
}

u16 csum_ipv6_fold(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto, __wsum sum)
{
    return csum_fold(csum_ipv6_nofold(saddr, daddr, len, proto, sum));
}

bool raw6_csum_verified(const sk_buff* skb) { return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid; }

// 0 when the packet's checksum holds (a sum preset on the packet included).
u16 raw6_checksum_complete(sk_buff* skb) { return raw6_csum_verified(skb) ? 0 : __skb_checksum_complete(skb); }

int rawv6_rcv_skb(struct sock* sk, sk_buff* skb)
{
    if ((raw6_sk(sk)->checksum || READ_ONCE(sk->sk_filter)) && raw6_checksum_complete(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_SKB_CSUM);
        return NET_RX_DROP;
    }
    skb_dst_drop(skb);
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
        kfree_skb_reason(skb, reason);
        return NET_RX_DROP;
    }
    return 0;
}

void rawv6_err(struct sock* sk, sk_buff* skb, u8 type, u8 code, int offset, be32 info)
{
    ipv6_sock_info* np = inet6_sk(sk);
    bool recverr = ipv6_opt_test(np, IPV6_OPT_WANT_ERRORS);
    if (!recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    int err = 0;
    bool harderr = icmpv6_err_convert(type, code, &err);
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_sk_update_pmtu(skb, sk, info);
        harderr = ipv6_pmtu_mode(np) == 2;
    }
    if (type == NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        return;
    }
    if (recverr) {
        u8* payload = inet_test_bit(INET_FLAGS_HDRINCL, sk) ? skb->data : skb->data + offset;
        ipv6_icmp_error(sk, skb, err, be16{}, be32_to_cpu(info), payload);
    }
    if (recverr || harderr) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    }
}

// What raw6_getfrag reads from: the message and its first bytes that were
// read into the flow (the ICMPv6 type and code, the Mobility Header type).
struct raw6_frag_vec {
    msghdr* msg;
    int hlen;
    char c[4];
};

int raw6_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    auto* rfv = static_cast<raw6_frag_vec*>(from);
    if (offset < rfv->hlen) {
        int copy = min(rfv->hlen - offset, len);
        memcpy(to, rfv->c + offset, size_t(copy));
        if (skb->ip_summed != CHECKSUM_PARTIAL)
            skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), size_t(odd));
        odd = 0;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len)
            return 0;
    }
    offset -= rfv->hlen;
    return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

// Pushes the queued datagram, writing the checksum at the socket's offset
// first when the socket computes one.
int rawv6_push_pending_frames(struct sock* sk, flowi6* fl6, raw6_socket* rp)
{
    if (!rp->checksum)
        return ip6_push_pending_frames(sk);
    sk_buff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    int offset = int(rp->offset);
    int total_len = int(inet_sk(sk)->cork.base.length);
    ipv6_txoptions* opt = inet6_sk(sk)->cork_state.opt;
    if (opt)
        total_len -= opt->opt_flen;
    if (offset >= total_len - 1) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }
    // The packets' running sums add up to the sum of the data; the
    // checksum field lies in the packet where the offset falls.
    __wsum csum = 0;
    sk_buff* holder = nullptr;
    int off = offset;
    for (sk_buff* p = skb; p; p = skb_queue_is_last(&sk->sk_write_queue, p) ? nullptr : p->next) {
        csum = csum_add(csum, p->csum);
        if (holder)
            continue;
        int len = int(p->len) - skb_transport_offset(p);
        if (off >= len && !skb_queue_is_last(&sk->sk_write_queue, p)) {
            off -= len;
            continue;
        }
        holder = p;
    }
    off += skb_transport_offset(holder);
    be16 field;
    int err = skb_copy_bits(holder, off, &field, 2);
    if (err) {
        ip6_flush_pending_frames(sk);
        return err;
    }
    // A non-zero value already in the field is not part of the sum.
    if (field != be16{})
        csum = csum_add(csum, u16(~be16_to_cpu(field)));
    u16 sum = csum_ipv6_fold(&fl6->saddr, &fl6->daddr, u32(total_len), fl6->flowi6_proto, csum);
    if (sum == 0 && fl6->flowi6_proto == RAW6_PROTO_UDP)
        sum = 0xffff;
    field = cpu_to_be16(sum);
    err = skb_store_bits(holder, off, &field, 2);
    if (err) {
        ip6_flush_pending_frames(sk);
        return err;
    }
    return ip6_push_pending_frames(sk);
}

int rawv6_send_hdrinc(struct sock* sk, msghdr* msg, int length, flowi6* fl6, dst_entry** dstp, unsigned flags,
                      const sockcm_cookie* sockc)
{
    struct net* net = sock_net(sk);
    dst_entry* dst = *dstp;
    net_device* dev = dst->device;
    unsigned mtu = dev->mtu;
    if (unsigned(length) > mtu) {
        ipv6_local_error(sk, EMSGSIZE, fl6, mtu);
        return -EMSGSIZE;
    }
    if (length < int(sizeof(ipv6hdr)))
        return -EINVAL;
    if (flags & MSG_PROBE)
        return 0;
    int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int tlen = dev->needed_tailroom;
    int err;
    sk_buff* skb = sock_alloc_send_pskb(sk, static_cast<unsigned long>(length + hlen + tlen + 15), 0,
                                        flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        return err;
    skb_reserve(skb, hlen);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = sockc->mark;
    skb->tstamp = s64(sockc->transmit_time);
    skb_put(skb, unsigned(length));
    skb_reset_network_header(skb);
    skb->transport_header = skb->network_header;
    skb->ip_summed = CHECKSUM_NONE;
    __sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
    if (flags & MSG_CONFIRM)
        skb->dst_confirm_pending = 1;
    if (memcpy_from_msg(skb_network_header(skb), msg, length)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    skb_dst_set(skb, dst);
    *dstp = nullptr;
    // An enslaved device's master may take the packet.
    skb = l3mdev_l3_out(sk, skb, AF_INET6);
    if (!skb)
        return 0;
    err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev,
                  [](struct net* n, struct sock* s, sk_buff* b) { return dst_output(n, s, b); });
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err == -ENOBUFS && !ipv6_opt_test(inet6_sk(sk), IPV6_OPT_WANT_ERRORS))
        err = 0;
    return err;
}

// The settings a raw send starts from: the flow's mark, owner and
// arrival interface (the loopback's), the socket's timestamp flags and its
// mark.
void rawv6_send_start(const struct sock* sk, flowi6* fl6, ipv6_send_cookie* ipc6)
{
    fl6->flowi6_mark = READ_ONCE(sk->sk_mark);
    fl6->flowi6_uid = sk->sk_uid;
    fl6->flowi6_iif = LOOPBACK_IFINDEX;
    ipv6_send_cookie_init(ipc6);
    ipc6->sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    ipc6->sockc.mark = fl6->flowi6_mark;
}

// Where one raw send goes, as its steps decide it.
struct raw6_send_addrs {
    const in6_addr* daddr;  // the destination
    u16 proto;              // the protocol the datagram carries
};

// The message's name: the protocol its port gives (0 is the socket's; only
// a socket of IPPROTO_RAW may name another), the destination (the
// connected peer's own when it is that), the flow label and, for a
// destination that needs one, the scope. -EINVAL for a name too short or a
// protocol not allowed, -EAFNOSUPPORT for another family, or the label's
// error.
int rawv6_send_name(struct sock* sk, const msghdr* msg, flowi6* fl6, ip6_send_hold* hold, raw6_send_addrs* a)
{
    const auto* sin6 = static_cast<const sockaddr_in6*>(msg->msg_name);
    if (msg->msg_namelen < int(sizeof(u16) + sizeof(be16) + sizeof(be32) + sizeof(in6_addr)))
        return -EINVAL;
    if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    a->proto = be16_to_cpu(sin6->sin6_port);
    if (!a->proto)
        a->proto = sk->sk_num;
    else if (a->proto != sk->sk_num && sk->sk_num != RAW6_PROTO_RAW)
        return -EINVAL;
    if (a->proto > 255)
        return -EINVAL;
    a->daddr = &sin6->sin6_addr;
    int err = ip6_send_name_flowlabel(sk, sin6, fl6, hold);
    if (err)
        return err;
    if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(a->daddr, sk_daddr6(sk)))
        a->daddr = sk_daddr6(sk);
    if (msg->msg_namelen >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id && addr_needs_scope(a->daddr))
        fl6->flowi6_oif = int(sin6->sin6_scope_id);
    return 0;
}

// The destination: the message's name (rawv6_send_name), else the
// connected peer with the socket's protocol and flow label (-EDESTADDRREQ
// for a socket that is not connected); then the bound device when neither
// chose an interface.
int rawv6_send_dest(struct sock* sk, const msghdr* msg, flowi6* fl6, ip6_send_hold* hold, raw6_send_addrs* a)
{
    if (msg->msg_name) {
        int err = rawv6_send_name(sk, msg, fl6, hold, a);
        if (err)
            return err;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        a->proto = sk->sk_num;
        a->daddr = sk_daddr6(sk);
        fl6->flowlabel = inet6_sk(sk)->tx_flowlabel;
    }
    if (fl6->flowi6_oif == 0)
        fl6->flowi6_oif = READ_ONCE(sk->sk_bound_dev_if);
    return 0;
}

// The options the send goes out with (in ipc6->opt, built in *opt_space):
// those of its control messages when it has any (ip6_send_ctl), else the
// socket's sticky ones. The control messages' or the label's error.
int rawv6_send_ctl(struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6, ipv6_txoptions* opt_space,
                   ip6_send_hold* hold)
{
    ipv6_txoptions* opt = nullptr;
    if (msg->msg_controllen) {
        int err = ip6_send_ctl(sk, msg, fl6, ipc6, opt_space, hold, &opt);
        if (err)
            return err;
    }
    ipc6->opt = ip6_send_options(inet6_sk(sk), opt, opt_space, hold);
    return 0;
}

// The flow's protocol and, for a send without a user header, the getter
// record: for ICMPv6 and the Mobility Header the message's first bytes are
// read into it, ICMPv6's type and code also into the flow (they select the
// route and the policy; the flow has no Mobility Header type to select
// by). -EFAULT when they cannot be read.
int rawv6_send_flow(msghdr* msg, u16 proto, bool hdrincl, flowi6* fl6, raw6_frag_vec* rfv)
{
    fl6->flowi6_proto = u8(proto);
    if (hdrincl)
        return 0;
    rfv->msg = msg;
    rfv->hlen = 0;
    if (proto != IPPROTO_ICMPV6 && proto != RAW6_PROTO_MH)
        return 0;
    int n = proto == IPPROTO_ICMPV6 ? 2 : 4;
    if (memcpy_from_msg(rfv->c, msg, n))
        return -EFAULT;
    rfv->hlen = n;
    if (proto == IPPROTO_ICMPV6) {
        fl6->fl6_icmp_type = u8(rfv->c[0]);
        fl6->fl6_icmp_code = u8(rfv->c[1]);
    }
    return 0;
}

// The rest of the flow: its addresses, the final destination a routing
// header leads to (in *final, returned), the socket's multicast or unicast
// interface when none is chosen, a user header's known next hop, and the
// flow information.
const in6_addr* rawv6_send_path(struct sock* sk, const in6_addr* daddr, bool hdrincl, flowi6* fl6,
                                ipv6_send_cookie* ipc6, in6_addr* final)
{
    ipv6_sock_info* np = inet6_sk(sk);
    ip6_send_flow_addrs(np, daddr, fl6);
    const in6_addr* final_p = fl6_update_dst(fl6, ipc6->opt, final);
    ip6_send_oif(np, fl6);
    if (hdrincl)
        fl6->flowi6_flags |= FLOWI_FLAG_KNOWN_NH;
    ip6_send_flowinfo(np, ipc6, fl6);
    return final_p;
}

// The route of the send to final_p (null: the flow's destination) in the
// hold, then the hop limit it gives and the socket's don't-fragment
// setting, unless the message chose them. 0 or the lookup's error.
int rawv6_send_route(struct sock* sk, flowi6* fl6, const in6_addr* final_p, ipv6_send_cookie* ipc6,
                     ip6_send_hold* hold)
{
    ipv6_sock_info* np = inet6_sk(sk);
    dst_entry* dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
    if (IS_ERR(dst))
        return int(PTR_ERR(dst));
    hold->dst = dst;
    ip6_send_hoplimit(np, ipc6, fl6, dst);
    if (ipc6->dontfrag < 0)
        ipc6->dontfrag = s8(ipv6_opt_test(np, IPV6_OPT_NO_FRAG));
    return 0;
}

// Under the socket lock: the message appended behind the header the IPv6
// layer builds on the flow and route given, then pushed (its checksum
// written when the socket computes one) unless more is to come; a failed
// append flushes what was queued.
int rawv6_send_append(struct sock* sk, raw6_frag_vec* rfv, size_t len, ipv6_send_cookie* ipc6, flowi6* fl6,
                      dst_entry* dst)
{
    sock_owner_guard g(sk);
    int err = ip6_append_data(sk, raw6_getfrag, rfv, len, 0, ipc6, fl6, dst_rt6_info(dst), rfv->msg->msg_flags);
    if (err)
        ip6_flush_pending_frames(sk);
    else if (!(rfv->msg->msg_flags & MSG_MORE))
        err = rawv6_push_pending_frames(sk, fl6, raw6_sk(sk));
    return err;
}

int rawv6_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
    if (len > 0x7fffffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    flowi6 fl6{};
    ipv6_send_cookie ipc6;
    rawv6_send_start(sk, &fl6, &ipc6);
    ip6_send_hold hold;
    raw6_send_addrs a{};
    int err = rawv6_send_dest(sk, msg, &fl6, &hold, &a);
    if (err)
        return err;
    ipv6_txoptions opt_space;
    err = rawv6_send_ctl(sk, msg, &fl6, &ipc6, &opt_space, &hold);
    if (err)
        return err;
    raw6_frag_vec rfv{};
    err = rawv6_send_flow(msg, a.proto, hdrincl, &fl6, &rfv);
    if (err)
        return err;
    in6_addr final;
    const in6_addr* final_p = rawv6_send_path(sk, a.daddr, hdrincl, &fl6, &ipc6, &final);
    err = rawv6_send_route(sk, &fl6, final_p, &ipc6, &hold);
    if (err)
        return err;
    if (dst_confirm_send(hold.dst, &fl6.daddr, msg->msg_flags, len))
        return 0;

    if (hdrincl)
        err = rawv6_send_hdrinc(sk, msg, int(len), &fl6, &hold.dst, msg->msg_flags, &ipc6.sockc);
    else
        err = rawv6_send_append(sk, &rfv, len, &ipc6, &fl6, hold.dst);
    return err < 0 ? err : int(len);
}

int rawv6_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    ipv6_sock_info* np = inet6_sk(sk);
    auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
    int err;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, int(len), addr_len);
    if ((np->rx_wanted & IPV6_RXOPT_RXPMTU) && READ_ONCE(np->pending_pmtu))
        return ipv6_recv_rxpmtu(sk, msg, int(len), addr_len);
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    if (raw6_csum_verified(skb)) {
        err = skb_copy_datagram_msg(skb, 0, msg, int(copied));
    } else if (msg->msg_flags & MSG_TRUNC) {
        if (__skb_checksum_complete(skb))
            goto csum_copy_err;
        err = skb_copy_datagram_msg(skb, 0, msg, int(copied));
    } else {
        err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err)
        goto out_free;
    if (sin6) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = be16{};
        sin6->sin6_flowinfo = be32{};
        sin6->sin6_addr = ipv6_hdr(skb)->saddr;
        sin6->sin6_scope_id = addr_needs_scope(&sin6->sin6_addr) ? u32(raw6_iif(skb)) : 0;
        *addr_len = int(sizeof(*sin6));
    }
    sock_recv_cmsgs(msg, sk, skb);
    if (np->rx_wanted)
        ip6_datagram_recv_ctl(sk, msg, skb);
    err = int(copied);
    if (flags & MSG_TRUNC)
        err = int(skb->len);
out_free:
    skb_free_datagram(sk, skb);
    return err;

csum_copy_err:
    skb_kill_datagram(sk, skb, unsigned(flags));
    // The error is temporary: the datagram is gone, another may follow.
    return (flags & MSG_DONTWAIT) ? -EAGAIN : -EHOSTUNREACH;
}

int rawv6_bind(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* addr = reinterpret_cast<sockaddr_in6*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sk(sk);
    struct net* net = sock_net(sk);
    if (addr_len < int(sizeof(u16) + sizeof(be16) + sizeof(be32) + sizeof(in6_addr)))
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EINVAL;
    if (ipv6_addr_v4mapped(&addr->sin6_addr))
        return -EADDRNOTAVAIL;
    int err = -EINVAL;
    lock_sock(sk);
    if (sk->sk_state != TCP_CLOSE)
        goto out;
    if (!ipv6_addr_any(&addr->sin6_addr)) {
        if (addr_needs_scope(&addr->sin6_addr)) {
            if (addr_len >= int(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = int(addr->sin6_scope_id);
            if (!sk->sk_bound_dev_if)
                goto out;
        }
        rcu_read_lock();
        net_device* dev = nullptr;
        if (sk->sk_bound_dev_if) {
            dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
            if (!dev) {
                rcu_read_unlock();
                err = -ENODEV;
                goto out;
            }
        }
        if (!ipv6_addr_is_multicast(&addr->sin6_addr)) {
            bool nonlocal = READ_ONCE(net->ipv6.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
                            inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
            if (!nonlocal && !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
                rcu_read_unlock();
                err = -EADDRNOTAVAIL;
                goto out;
            }
        }
        rcu_read_unlock();
        // No IPv4 address stands for an IPv6 one.
        inet->inet_saddr = cpu_to_be32(0x7f000006);
        sk->sk_rcv_saddr = inet->inet_saddr;
    }
    memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
    if (!ipv6_addr_is_multicast(&addr->sin6_addr))
        np->src_addr = addr->sin6_addr;
    err = 0;
out:
    release_sock(sk);
    return err;
}

int rawv6_seticmpfilter(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMPV6)
        return -EOPNOTSUPP;
    if (optlen > sizeof(icmp6_filter))
        optlen = sizeof(icmp6_filter);
    if (copy_from_sockptr(&raw6_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int rawv6_geticmpfilter(struct sock* sk, int optname, char __user* optval, int __user* optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMPV6)
        return -EOPNOTSUPP;
    return sockopt_copy_out(optval, optlen, &raw6_sk(sk)->filter, int(sizeof(icmp6_filter)));
}

int do_rawv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    raw6_socket* rp = raw6_sk(sk);
    int val;
    if (optlen < sizeof(int) || copy_from_sockptr(&val, optval, sizeof(int)))
        return optlen < sizeof(int) ? -EINVAL : -EFAULT;
    switch (optname) {
    case RAW6_IPV6_HDRINCL:
        if (sk->sk_type != SOCK_RAW)
            return -EINVAL;
        inet_assign_bit(INET_FLAGS_HDRINCL, sk, val != 0);
        return 0;
    case RAW6_IPV6_CHECKSUM:
        // The ICMPv6 checksum is mandatory (RFC 3542 section 3.1).
        if (sk->sk_num == IPPROTO_ICMPV6 && level == SOL_IPV6)
            return -EINVAL;
        if (val > 0 && (val & 1))
            return -EINVAL;
        if (val < 0) {
            rp->checksum = 0;
        } else {
            rp->checksum = 1;
            rp->offset = u32(val);
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// Where an option goes: the raw socket's own (level 255, and the checksum
// and header-included options at level 41), the ICMPv6 filter (level 58),
// or the IPv6 socket options.
enum class raw6_opt_owner { raw, icmpv6, ipv6 };

raw6_opt_owner raw6_opt_owner_of(int level, int optname)
{
    if (level == SOL_RAW)
        return raw6_opt_owner::raw;
    if (level == SOL_ICMPV6)
        return raw6_opt_owner::icmpv6;
    if (level == SOL_IPV6 && (optname == RAW6_IPV6_CHECKSUM || optname == RAW6_IPV6_HDRINCL))
        return raw6_opt_owner::raw;
    return raw6_opt_owner::ipv6;
}

int rawv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    switch (raw6_opt_owner_of(level, optname)) {
    case raw6_opt_owner::raw:
        return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
    case raw6_opt_owner::icmpv6:
        return rawv6_seticmpfilter(sk, optname, optval, optlen);
    default:
        return ipv6_setsockopt(sk, level, optname, optval, optlen);
    }
}

int do_rawv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    raw6_socket* rp = raw6_sk(sk);
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    int val;
    switch (optname) {
    case RAW6_IPV6_HDRINCL:
        val = inet_test_bit(INET_FLAGS_HDRINCL, sk);
        break;
    case RAW6_IPV6_CHECKSUM:
        val = rp->checksum ? int(rp->offset) : -1;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A negative length counts as large.
    len = unsigned(len) < sizeof(int) ? len : int(sizeof(int));
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, unsigned(len)))
        return -EFAULT;
    return 0;
}

int rawv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    switch (raw6_opt_owner_of(level, optname)) {
    case raw6_opt_owner::raw:
        return do_rawv6_getsockopt(sk, level, optname, optval, optlen);
    case raw6_opt_owner::icmpv6:
        return rawv6_geticmpfilter(sk, optname, optval, optlen);
    default:
        return ipv6_getsockopt(sk, level, optname, optval, optlen);
    }
}

void rawv6_close(struct sock* sk, long timeout)
{
    if (sk->sk_num == RAW6_PROTO_RAW)
        ip6_ra_control(sk, -1);
    sk_common_release(sk);
}

void raw6_destroy(struct sock* sk)
{
    sock_owner_guard g(sk);
    ip6_flush_pending_frames(sk);
}

int rawv6_init_sk(struct sock* sk)
{
    raw6_socket* rp = raw6_sk(sk);
    switch (sk->sk_num) {
    case IPPROTO_ICMPV6:
        rp->checksum = 1;
        rp->offset = 2;
        break;
    case RAW6_PROTO_MH:
        rp->checksum = 1;
        rp->offset = 4;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

bool raw_v6_match(struct net* net, const struct sock* sk, unsigned short num, const in6_addr* loc_addr,
                  const in6_addr* rmt_addr, int dif, int sdif)
{
    if (sock_net(sk) != net || sk->sk_num != num)
        return false;
    if (!ipv6_addr_any(sk_daddr6(sk)) && !ipv6_addr_equal(sk_daddr6(sk), rmt_addr))
        return false;
    int bound = READ_ONCE(sk->sk_bound_dev_if);
    if (bound) {
        if (bound != dif && bound != sdif)
            return false;
    } else if (sdif && !READ_ONCE(net->ipv4.sysctl_raw_l3mdev_accept)) {
        return false;
    }
    const in6_addr* local = sk_rcv_saddr6(sk);
    if (ipv6_addr_any(local) || ipv6_addr_equal(local, loc_addr))
        return true;
    return ipv6_addr_is_multicast(loc_addr) && inet6_mc_check(sk, loc_addr, rmt_addr);
}
EXPORT_SYMBOL(raw_v6_match);

int rawv6_rcv(struct sock* sk, sk_buff* skb)
{
    raw6_socket* rp = raw6_sk(sk);
    // The socket's own inbound policy, when it has one, decides first.
    if (!__xfrm_policy_check2(sk, XFRM_POLICY_IN, skb, AF_INET6, false)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_XFRM_POLICY);
        return NET_RX_DROP;
    }
    nf_reset_ct(skb);  // connection tracking ends here
    const ipv6hdr* hdr = ipv6_hdr(skb);
    if (!rp->checksum)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        // The device's sum covers the IPv6 header too.
        skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb), int(skb_transport_header(skb) - skb_network_header(skb)), 0));
        if (!csum_ipv6_fold(&hdr->saddr, &hdr->daddr, skb->len, u8(sk->sk_num), skb->csum))
            skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!raw6_csum_verified(skb)) {
        // A later full sum then checks the whole message with its pseudo-header.
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum = csum_ipv6_nofold(&hdr->saddr, &hdr->daddr, skb->len, u8(sk->sk_num), 0);
    }
    if (inet_test_bit(INET_FLAGS_HDRINCL, sk) && raw6_checksum_complete(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_SKB_CSUM);
        return NET_RX_DROP;
    }
    rawv6_rcv_skb(sk, skb);
    return 0;
}

bool raw6_local_deliver(sk_buff* skb, int nexthdr)
{
    struct net* net = dev_net(skb->dev);
    const ipv6hdr* hdr = ipv6_hdr(skb);
    int dif = raw6_iif(skb), sdif = raw6_sdif(skb);
    bool delivered = false;
    hlist_head* head = &raw_v6_hashinfo.ht[raw_hashfunc(net->hash_mix, nexthdr)];
    rcu_read_guard g;
    for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct sock* sk = sk_of_node(n);
        if (!raw_v6_match(net, sk, u16(nexthdr), &hdr->daddr, &hdr->saddr, dif, sdif))
            continue;
        delivered = true;
        if (nexthdr == IPPROTO_ICMPV6 && icmpv6_filtered(sk, skb))
            continue;
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        if (clone)
            rawv6_rcv(sk, clone);
    }
    return delivered;
}

void raw6_icmp_error(sk_buff* skb, int nexthdr, u8 type, u8 code, int inner_offset, be32 info)
{
    struct net* net = dev_net(skb->dev);
    int dif = raw6_iif(skb), sdif = raw6_sdif(skb);
    hlist_head* head = &raw_v6_hashinfo.ht[raw_hashfunc(net->hash_mix, nexthdr)];
    rcu_read_guard g;
    for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct sock* sk = sk_of_node(n);
        // The quoted packet is one this host sent: its source is ours.
        const auto* inner = reinterpret_cast<const ipv6hdr*>(skb->data);
        if (!raw_v6_match(net, sk, u16(nexthdr), &inner->saddr, &inner->daddr, dif, sdif))
            continue;
        rawv6_err(sk, skb, type, code, inner_offset, info);
    }
}

// The queue ioctls: bytes of the first queued datagram, bytes committed to
// the send buffer; the IPv4 raw sockets answer them the same way.
namespace {
int rawv6_ioctl(struct sock* sk, int cmd, int* karg) { return raw_ioctl(sk, cmd, karg); }
}  // namespace

// Where the filter, the socket's only user-copyable bytes, lies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr unsigned raw6_filter_offset = offsetof(raw6_socket, filter);
constexpr unsigned raw6_inet6_offset = offsetof(raw6_socket, inet6);
#pragma GCC diagnostic pop

proto rawv6_prot = {
    .close = rawv6_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .ioctl = rawv6_ioctl,
    .init = rawv6_init_sk,
    .destroy = raw6_destroy,
    .setsockopt = rawv6_setsockopt,
    .getsockopt = rawv6_getsockopt,
    .sendmsg = rawv6_sendmsg,
    .recvmsg = rawv6_recvmsg,
    .bind = rawv6_bind,
    .backlog_rcv = rawv6_rcv_skb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw6_socket),
    .inet6_info_offset = raw6_inet6_offset,
    .useroffset = raw6_filter_offset,
    .usersize = sizeof(icmp6_filter),
    .h = &raw_v6_hashinfo,
    .name = "RAWv6",
};

const proto_ops raw6_socket_ops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
};

namespace {

inet_protosw rawv6_protosw = {
    .type = SOCK_RAW,
    .protocol = IPPROTO_IP,
    .prot = &rawv6_prot,
    .ops = &raw6_socket_ops,
    .flags = INET_PROTOSW_REUSE,
};

}  // namespace

// ---- /proc/net/raw6 ----

namespace {

int raw6_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    auto* sk = static_cast<struct sock*>(v);
    __ip6_dgram_sock_seq_show(seq, sk, sk->sk_num, 0, sk_rmem_alloc_get(sk),
                              static_cast<raw_iter_state*>(seq->private_)->bucket);
    return 0;
}

const seq_operations raw6_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw6_seq_show,
};

int raw6_init_net(struct net* net)
{
    if (!proc_create_net_data("raw6", 0444, net->proc_net, &raw6_seq_ops, sizeof(raw_iter_state),
                              &raw_v6_hashinfo))
        return -ENOMEM;
    return 0;
}

void raw6_exit_net(struct net* net) { remove_proc_entry("raw6", net->proc_net); }

pernet_operations raw6_net_ops = {
    .init = raw6_init_net,
    .exit = raw6_exit_net,
};

}  // namespace

int raw6_proc_init() { return register_pernet_subsys(&raw6_net_ops); }

void raw6_proc_exit() { unregister_pernet_subsys(&raw6_net_ops); }

int rawv6_init() { return inet6_register_protosw(&rawv6_protosw); }

void rawv6_exit() { inet6_unregister_protosw(&rawv6_protosw); }

}  // namespace orvek
