// Raw IPv4 sockets: the table of raw sockets by protocol, delivery of
// received datagrams and ICMP errors, sending with a built or a
// user-supplied IP header, receiving, binding, the ICMP type filter, the
// queue ioctls and /proc/net/raw.
#include <orvek/checksum.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/icmp.h>
#include <orvek/igmp.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/l3mdev.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/proc_fs.h>
#include <orvek/raw.h>
#include <orvek/rculist.h>
#include <orvek/route.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/udp.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "af_inet_internal.h"
#include "ip_internal.h"

namespace orvek {

raw_hashinfo raw_v4_hashinfo;

namespace {

// The readable-bytes and unsent-bytes requests of this target.
constexpr int RAW_SIOCINQ = 0x4004667F;
constexpr int RAW_SIOCOUTQ = 0x40047473;

// What raw_getfrag reads from: the message and the first bytes of it that
// were copied out to fill the flow (the ICMP type and code).
struct raw_frag_vec {
    msghdr* msg;
    union {
        icmphdr icmph;
        char c[1];
    } hdr;
    int hlen;
};

// The device index a received packet is matched with: the input route's
// interface, else the one it arrived on.
int raw_inet_iif(const sk_buff* skb)
{
    const dst_entry* dst = skb_dst(skb);
    if (dst) {
        const rtable* rt = dst_rtable(dst);
        if (rt->rt_iif)
            return rt->rt_iif;
    }
    return skb->iif;
}

// True when the ICMP type of the packet is refused by the socket's filter,
// or when the ICMP header cannot be read.
bool icmp_filter(const struct sock* sk, const sk_buff* skb)
{
    // The header is read where it lies when the linear part holds it, and
    // copied out otherwise.
    int off = skb_transport_offset(skb);
    unsigned type;
    if (off >= 0 && unsigned(off) + sizeof(icmphdr) <= skb_headlen(skb)) {
        type = reinterpret_cast<const icmphdr*>(skb->data + off)->type;
    } else {
        icmphdr hdr;
        if (skb_copy_bits(skb, off, &hdr, int(sizeof(hdr))) < 0)
            return true;
        type = hdr.type;
    }
    if (type < 32)
        return (raw_sk(sk)->filter >> type) & 1u;
    return false;
}

}  // namespace

// ---- Table ----

int raw_hash_sk(struct sock* sk)
{
    auto* h = static_cast<raw_hashinfo*>(sk->sk_prot->h);
    hlist_head* head = &h->ht[raw_hashfunc(sock_net(sk)->hash_mix, sk->sk_num)];
    sock_hold(sk);
    {
        spin_bh_guard g(&h->lock);
        // IPv6 sockets of a port reuse group join behind the sockets
        // already there, so that the group keeps the order they joined in.
        if (sk->sk_reuseport && sk->sk_family == AF_INET6)
            hlist_add_tail_rcu(&sk->sk_node, head);
        else
            hlist_add_head_rcu(&sk->sk_node, head);
        sock_set_flag(sk, SOCK_RCU_FREE);
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return 0;
}

void raw_unhash_sk(struct sock* sk)
{
    auto* h = static_cast<raw_hashinfo*>(sk->sk_prot->h);
    spin_bh_guard g(&h->lock);
    if (!sk_unhashed(sk)) {
        hlist_del_init_rcu(&sk->sk_node);
        if (refcount_read(&sk->sk_refcnt) <= 1)
            WARN_ON(true);
        __sock_put(sk);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
}

bool raw_v4_match(struct net* net, const struct sock* sk, unsigned short num, be32 raddr, be32 laddr, int dif,
                  int sdif)
{
    if (sock_net(sk) != net || sk->sk_num != num)
        return false;
    if (sk->sk_daddr != be32{} && sk->sk_daddr != raddr)
        return false;
    if (sk->sk_rcv_saddr != be32{} && sk->sk_rcv_saddr != laddr)
        return false;
    int bound = READ_ONCE(sk->sk_bound_dev_if);
    if (bound)
        return bound == dif || bound == sdif;
    return !sdif || READ_ONCE(net->ipv4.sysctl_raw_l3mdev_accept);
}

int raw_ioctl(struct sock* sk, int cmd, int* karg)
{
    switch (cmd) {
    case RAW_SIOCOUTQ:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    case RAW_SIOCINQ: {
        spin_bh_guard g(&sk->sk_receive_queue.lock);
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        *karg = skb ? int(skb->len) : 0;
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// ---- Receive ----

namespace {

int raw_rcv_skb(struct sock* sk, sk_buff* skb)
{
    ipv4_pktinfo_prepare(sk, skb, true);
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
        kfree_skb_reason(skb, reason);
        return 1;
    }
    return 0;
}

}  // namespace

int raw_rcv(struct sock* sk, sk_buff* skb)
{
    if (!ip_xfrm_sk_policy_check(sk, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_XFRM_POLICY);
        return 1;
    }
    nf_reset_ct(skb);
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    raw_rcv_skb(sk, skb);
    return 0;
}

int raw_local_deliver(sk_buff* skb, int protocol)
{
    net* net = dev_net(skb->dev);
    hlist_head* head = &raw_v4_hashinfo.ht[raw_hashfunc(net->hash_mix, protocol)];
    rcu_read_guard g;
    hlist_node* first = rcu_dereference(head->first);
    // Every packet comes this way; most find no raw socket of their protocol.
    if (!first)
        return 0;
    int dif = raw_inet_iif(skb);
    int sdif = inet_sdif(skb);
    const iphdr* iph = ip_hdr(skb);
    int delivered = 0;
    for (hlist_node* n = first; n; n = rcu_dereference(n->next)) {
        struct sock* sk = sk_of_node(n);
        if (!raw_v4_match(net, sk, u16(iph->protocol), iph->saddr, iph->daddr, dif, sdif))
            continue;
        delivered = 1;
        if (iph->protocol == IPPROTO_ICMP && icmp_filter(sk, skb))
            continue;
        if (!ip_mc_sf_allow(sk, iph->daddr, iph->saddr, skb->dev->ifindex, sdif))
            continue;
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        if (clone)
            raw_rcv(sk, clone);
    }
    return delivered;
}

// ---- ICMP errors ----

namespace {

void raw_err(struct sock* sk, sk_buff* skb, u32 info)
{
    inet_sock* inet = inet_sk(sk);
    const icmphdr* ih = icmp_hdr(skb);
    int type = ih->type;
    int code = ih->code;
    bool recverr = inet_test_bit(INET_FLAGS_RECVERR, sk);
    int err = 0;
    bool harderr = false;

    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_sk_update_pmtu(skb, sk, info);
    else if (type == ICMP_REDIRECT) {
        ipv4_sk_redirect(skb, sk);
        return;
    }
    if (!recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        if (code > NR_ICMP_UNREACH)
            break;
        if (code == ICMP_FRAG_NEEDED) {
            harderr = READ_ONCE(inet->pmtudisc) != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        } else {
            err = icmp_err_convert[code].errno_;
            harderr = icmp_err_convert[code].fatal;
        }
        break;
    }
    if (recverr) {
        const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
        u8* payload = skb->data + iph_ihl(iph) * 4;
        if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
            payload = skb->data;
        ip_icmp_error(sk, skb, err, be16{}, info, payload);
    }
    if (recverr || harderr) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    }
}

}  // namespace

void raw_icmp_error(sk_buff* skb, int protocol, u32 info)
{
    net* net = dev_net(skb->dev);
    int dif = skb->dev->ifindex;
    int sdif = inet_sdif(skb);
    hlist_head* head = &raw_v4_hashinfo.ht[raw_hashfunc(net->hash_mix, protocol)];
    rcu_read_guard g;
    for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct sock* sk = sk_of_node(n);
        const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
        if (!raw_v4_match(net, sk, u16(iph->protocol), iph->daddr, iph->saddr, dif, sdif))
            continue;
        raw_err(sk, skb, info);
    }
}

// ---- Send ----

namespace {

// The datagram with the header the user supplies, checked and completed,
// sent on the hold's route (which its buffer takes once it is built).
int raw_send_hdrinc(struct sock* sk, ipv4_flow* fl4, msghdr* msg, size_t length, ip_send_hold* hold,
                    unsigned int flags, const sockcm_cookie* sockc)
{
    net* net = sock_net(sk);
    rtable* rt = hold->rt;
    net_device* dev = rt->dst.device;
    unsigned mtu = dev->mtu;
    int err;

    if (length > mtu) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->sk_dport, mtu);
        return -EMSGSIZE;
    }
    if (length < sizeof(iphdr))
        return -EINVAL;
    if (flags & MSG_PROBE)
        return 0;

    int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int tlen = dev->needed_tailroom;
    sk_buff* skb =
        sock_alloc_send_pskb(sk, static_cast<unsigned long>(length) + unsigned(hlen + tlen) + 15, 0,
                             flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        return err;
    skb_reserve(skb, hlen);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = sockc->mark;
    skb->tstamp = s64(sockc->transmit_time);
    skb_dst_set(skb, &hold->take_rt()->dst);

    skb_reset_network_header(skb);
    skb->transport_header = skb->network_header;
    auto* iph = static_cast<iphdr*>(skb_put(skb, unsigned(length)));
    skb->ip_summed = CHECKSUM_NONE;
    sock_tx_timestamp(sk, sockc->tsflags, &skb_shinfo(skb)->tx_flags);
    if (flags & MSG_CONFIRM)
        skb->dst_confirm_pending = 1;

    if (memcpy_from_msg(iph, msg, int(length))) {
        kfree_skb(skb);
        return -EFAULT;
    }
    unsigned iphlen = iph_ihl(iph) * 4u;
    if (iphlen > length || iphlen < sizeof(iphdr)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (iph->saddr == be32{})
        iph->saddr = fl4->saddr;
    iph->check = 0;
    iph->tot_len = cpu_to_be16(u16(length));
    if (iph->id == be16{}) {
        if ((be16_to_cpu(iph->frag_off) & IP_DF) && !skb->ignore_df)
            iph->id = be16{};
        else
            __ip_select_ident(net, iph, 1);
    }
    ip_send_check(iph);
    skb->transport_header += iphlen;
    if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(icmphdr))
        icmp_out_count(net, reinterpret_cast<const icmphdr*>(skb_transport_header(skb))->type);

    err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, rt->dst.device,
                  [](struct net* n, struct sock* s, sk_buff* b) { return dst_output(n, s, b); });
    // Congestion is success; a drop by the device is ENOBUFS.
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk))
        err = 0;
    return err;
}

int raw_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    auto* rfv = static_cast<raw_frag_vec*>(from);
    if (offset < rfv->hlen) {
        int copy = min(rfv->hlen - offset, len);
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            memcpy(to, rfv->hdr.c + offset, size_t(copy));
        } else {
            memcpy(to, rfv->hdr.c + offset, size_t(copy));
            __wsum part = csum_partial(to, copy, 0);
            skb->csum = csum_block_add(skb->csum, part, size_t(odd));
        }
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

bool raw_af_warned;

// A name's family other than AF_INET is reported once, and refused unless
// unspecified.
int raw_send_family(const sockaddr_in* usin)
{
    if (usin->sin_family == AF_INET)
        return 0;
    if (!raw_af_warned) {
        raw_af_warned = true;
        pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
    }
    return usin->sin_family ? -EAFNOSUPPORT : 0;
}

// The flow of a send, its addresses aside (the protocol the parameters'
// with a user header, which also names its next hop), and the getter
// record of a send without one: for ICMP the message's first two bytes,
// the type and code, are copied into it and into the flow's ports, as they
// select the route and the policy (-EFAULT when they cannot be read).
int raw_send_flow(struct sock* sk, msghdr* msg, const ip_send_params* ipc, bool hdrincl, ipv4_flow* fl4,
                  raw_frag_vec* rfv)
{
    ip_send_flow_init(fl4, sk, ipc, ip_send_scope(sk, msg, ipc), hdrincl ? ipc->protocol : u8(sk->sk_protocol),
                      hdrincl);
    if (hdrincl) {
        fl4->flowi4_flags |= FLOWI_FLAG_KNOWN_NH;
        return 0;
    }
    rfv->msg = msg;
    rfv->hlen = 0;
    if (fl4->flowi4_proto != IPPROTO_ICMP)
        return 0;
    if (memcpy_from_msg(rfv->hdr.c, msg, 2))
        return -EFAULT;
    rfv->hlen = 2;
    memcpy(&fl4->fl4_dport, rfv->hdr.c, 2);
    return 0;
}

// Under the socket lock: the message appended behind the header the IP
// layer builds, then pushed unless more is to come; a failed append flushes
// what was queued, and a full device queue is not an error to a socket that
// does not ask for errors.
int raw_send_append(struct sock* sk, ipv4_flow* fl4, raw_frag_vec* rfv, size_t len, ip_send_params* ipc,
                    rtable** rtp)
{
    sock_owner_guard g(sk);
    int err = ip_append_data(sk, fl4, raw_getfrag, rfv, int(len), 0, ipc, rtp, rfv->msg->msg_flags);
    if (err) {
        ip_flush_pending_frames(sk);
    } else if (!(rfv->msg->msg_flags & MSG_MORE)) {
        err = ip_push_pending_frames(sk, fl4);
        if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk))
            err = 0;
    }
    return err;
}

}  // namespace

int raw_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // A raw send takes a name of no length for none.
    be32 daddr;
    const sockaddr_in* usin = ip_send_dest(sk, msg->msg_namelen ? msg->msg_name : nullptr, msg->msg_namelen, &daddr);
    if (IS_ERR(usin))
        return int(PTR_ERR(usin));
    int err = usin ? raw_send_family(usin) : 0;
    if (err)
        return err;

    ip_send_hold hold;
    ip_send_params ipc{.protocol = hdrincl ? u8(IPPROTO_RAW) : u8(sk->sk_num)};
    be32 saddr;
    err = ip_send_open(sk, msg, daddr, &saddr, &ipc, &hold, [&] { return ip_cmsg_send(sk, msg, &ipc, false); });
    if (err)
        return err;
    // Options cannot go with a header the user supplies; a source route
    // needs a destination, and routes by its first hop.
    if (ipc.opt && (hdrincl || ip_send_first_hop(&ipc, daddr, &daddr) < 0))
        return -EINVAL;
    ip_send_oif(sk, sock_net(sk), daddr, &ipc, &saddr, true);

    ipv4_flow fl4;
    raw_frag_vec rfv{};
    err = raw_send_flow(sk, msg, &ipc, hdrincl, &fl4, &rfv);
    if (err)
        return err;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    err = ip_send_route(sock_net(sk), &fl4, sk, &hold.rt);
    if (err)
        return err;
    if (dst_confirm_send(&hold.rt->dst, &fl4.daddr, msg->msg_flags, len))
        return int(len);

    if (hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg, len, &hold, msg->msg_flags, &ipc.sockc);
    } else {
        if (ipc.addr == be32{})
            ipc.addr = fl4.daddr;
        err = raw_send_append(sk, &fl4, &rfv, len, &ipc, &hold.rt);
    }
    return err < 0 ? err : int(len);
}

// ---- Receive side operations ----

namespace {

// One datagram read out: up to len bytes from its IP header on (MSG_TRUNC
// set when it is longer), its timestamps, its sender and its control
// messages. The bytes read (its whole length for a caller that passed
// MSG_TRUNC), or the copy's error.
int raw_recv_copy(struct sock* sk, msghdr* msg, sk_buff* skb, size_t len, int flags, int* addr_len)
{
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_msg(skb, 0, msg, int(copied));
    if (err)
        return err;
    sock_recv_cmsgs(msg, sk, skb);
    if (auto* sin = static_cast<sockaddr_in*>(msg->msg_name)) {
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        sin->sin_port = be16{};
        memset(&sin->pad, 0, sizeof(sin->pad));
        *addr_len = int(sizeof(*sin));
    }
    if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
        ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    return int(flags & MSG_TRUNC ? skb->len : copied);
}

int raw_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, int(len), addr_len);
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;
    int ret = raw_recv_copy(sk, msg, skb, len, flags, addr_len);
    skb_free_datagram(sk, skb);
    return ret;
}

// Whether the socket may bind addr, of type chk_addr_ret in the socket's
// table: an address of this host (local, multicast or broadcast), the
// wildcard, or any address where non-local binds are allowed.
bool raw_bind_addr_ok(struct sock* sk, be32 addr, unsigned int chk_addr_ret)
{
    net* net = sock_net(sk);
    bool nonlocal = READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
                    inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
    return nonlocal || addr == be32{} || chk_addr_ret == RTN_LOCAL || chk_addr_ret == RTN_MULTICAST ||
           chk_addr_ret == RTN_BROADCAST;
}

int raw_bind(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    inet_sock* inet = inet_sk(sk);
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    net* net = sock_net(sk);
    sock_owner_guard g(sk);
    if (sk->sk_state != TCP_CLOSE || addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    // The address is looked up in the table of the bound device's L3
    // master, if it has one.
    u32 tb_id = RT_TABLE_LOCAL;
    if (sk->sk_bound_dev_if) {
        u32 master = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
        if (master)
            tb_id = master;
    }
    unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
    if (!raw_bind_addr_ok(sk, addr->sin_addr.s_addr, chk_addr_ret))
        return -EADDRNOTAVAIL;
    sk->sk_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = be32{};
    sk_dst_reset(sk);
    sk_tx_queue_clear(sk);
    return 0;
}

int raw_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->sk.sk_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    if (optlen > sizeof(u32))
        optlen = sizeof(u32);
    if (copy_from_sockptr(&raw_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int raw_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->sk.sk_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return sockopt_copy_out(optval, optlen, &raw_sk(sk)->filter, int(sizeof(u32)));
}

int raw_sk_init(struct sock* sk)
{
    if (inet_sk(sk)->sk.sk_num == IPPROTO_ICMP)
        raw_sk(sk)->filter = 0;
    return 0;
}

void raw_close(struct sock* sk, long timeout)
{
    ip_ra_control(sk, 0, nullptr);
    sk_common_release(sk);
}

void raw_destroy(struct sock* sk)
{
    sock_owner_guard g(sk);
    ip_flush_pending_frames(sk);
}

int raw_abort(struct sock* sk, int err)
{
    sock_owner_guard g(sk);
    sk->sk_err = err;
    sk_error_report(sk);
    __udp_disconnect(sk, 0);
    return 0;
}

}  // namespace

// Where the filter, the socket's only user-copyable bytes, lies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr unsigned raw_filter_offset = offsetof(raw_inet_sock, filter);
#pragma GCC diagnostic pop

proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_sk_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw_inet_sock),
    .useroffset = raw_filter_offset,
    .usersize = sizeof(u32),
    .h = &raw_v4_hashinfo,
    .name = "RAW",
    .diag_destroy = raw_abort,
};

// ---- /proc/net/raw ----

namespace {

raw_iter_state* raw_iter(seq_file* seq) { return static_cast<raw_iter_state*>(seq->private_); }

struct sock* raw_first_of(seq_file* seq, hlist_node* n)
{
    net* net = raw_iter(seq)->net;
    for (; n; n = rcu_dereference(n->next)) {
        struct sock* sk = sk_of_node(n);
        if (sock_net(sk) == net)
            return sk;
    }
    return nullptr;
}

// The table the file walks: its entry's data (IPv4's or IPv6's raw table).
raw_hashinfo* raw_seq_table(seq_file* seq) { return static_cast<raw_hashinfo*>(pde_data(file_inode(seq->file))); }

struct sock* raw_get_first(seq_file* seq, int bucket)
{
    raw_iter_state* state = raw_iter(seq);
    raw_hashinfo* h = raw_seq_table(seq);
    for (state->bucket = bucket; state->bucket < int(RAW_HTABLE_SIZE); ++state->bucket) {
        struct sock* sk = raw_first_of(seq, rcu_dereference(h->ht[state->bucket].first));
        if (sk)
            return sk;
    }
    return nullptr;
}

struct sock* raw_get_next(seq_file* seq, struct sock* sk)
{
    struct sock* next = raw_first_of(seq, rcu_dereference(sk->sk_node.next));
    if (next)
        return next;
    return raw_get_first(seq, raw_iter(seq)->bucket + 1);
}

struct sock* raw_get_idx(seq_file* seq, loff_t pos)
{
    struct sock* sk = raw_get_first(seq, 0);
    while (sk && pos) {
        sk = raw_get_next(seq, sk);
        --pos;
    }
    return sk;
}

void raw_sock_seq_show(seq_file* seq, struct sock* sp, int i)
{
    // The addresses' bytes in network order read as one word.
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n", i,
               unsigned(u32(sp->sk_rcv_saddr)), unsigned(sp->sk_num), unsigned(u32(sp->sk_daddr)), 0u, unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)),
               unsigned(sk_rmem_alloc_get(sp)), 0u, 0ul, 0u,
               from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               int(refcount_read(&sp->sk_refcnt)), static_cast<void*>(sp), unsigned(atomic_read(&sp->sk_drops)));
}

int raw_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops\n");
    else
        raw_sock_seq_show(seq, static_cast<struct sock*>(v), raw_iter(seq)->bucket);
    return 0;
}

}  // namespace

// The walk runs under RCU: sockets of the table are freed only after a
// grace period.
void* raw_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void* raw_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return raw_get_first(seq, 0);
    return raw_get_next(seq, static_cast<struct sock*>(v));
}

void raw_seq_stop(seq_file* seq, void* v) { rcu_read_unlock(); }

namespace {

const seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

int raw_init_net(net* net)
{
    if (!proc_create_net_data("raw", 0444, net->proc_net, &raw_seq_ops, sizeof(raw_iter_state), &raw_v4_hashinfo))
        return -ENOMEM;
    return 0;
}

void raw_exit_net(net* net) { remove_proc_entry("raw", net->proc_net); }

pernet_operations raw_net_ops = {
    .init = raw_init_net,
    .exit = raw_exit_net,
};

int raw_sysctl_init(net* net)
{
    net->ipv4.sysctl_raw_l3mdev_accept = 1;
    return 0;
}

pernet_operations raw_sysctl_ops = {
    .init = raw_sysctl_init,
};

}  // namespace

int raw_proc_init() { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit() { unregister_pernet_subsys(&raw_net_ops); }

void raw_init()
{
    init_net.ipv4.sysctl_raw_l3mdev_accept = 1;
    if (register_pernet_subsys(&raw_sysctl_ops))
        panic("RAW: failed to init sysctl parameters.\n");
}

EXPORT_SYMBOL(raw_hash_sk);
EXPORT_SYMBOL(raw_seq_next);
EXPORT_SYMBOL(raw_seq_start);
EXPORT_SYMBOL(raw_seq_stop);
EXPORT_SYMBOL(raw_unhash_sk);
EXPORT_SYMBOL(raw_v4_hashinfo);
EXPORT_SYMBOL(raw_v4_match);

}  // namespace orvek
