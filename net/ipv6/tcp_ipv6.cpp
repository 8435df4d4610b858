// TCP over IPv6: the "TCPv6" protocol, connect, receive and the backlog,
// requests and their routes, children (native and IPv4-mapped), early
// demultiplexing and registration.
//
// A TCPv6 socket is a TCP socket with its IPv6 part behind it. One whose
// peer is an IPv4-mapped address runs on the IPv4 transmit path for its
// whole life (ipv6_mapped, backlog receive tcp_v4_do_rcv): connect sends it
// there, and so does being born of an IPv4 SYN on a dual-stack listener.
//
// Receive runs in the network softirq under RCU, as over IPv4: the
// established lookup takes a reference, a listener is used without one;
// segments for a socket a user owns wait on its backlog.
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_ecn.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/jiffies.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/addrconf.h>
#include <orvek/jump_label.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/secure_seq.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/transp_v6.h>
#include <orvek/uidgid.h>
#include <orvek/xfrm.h>

#include <cstddef>

#include "../tcp_rcv.h"
#include "af_inet6_internal.h"
#include "tcp_ipv6_internal.h"

namespace orvek {

namespace {

// Segments up to this length are checksummed on arrival; longer ones when
// their data is copied out.
constexpr unsigned TCP6_CSUM_EARLY_MAX = 76;

// The receive-option bits that make the backlog keep a segment's options.
constexpr u16 TCP6_LATCH_PKTINFO = IPV6_RXOPT_RXINFO | IPV6_RXOPT_RXOINFO;
// tcp_v6_route_req() uses both masks as well, to decide whether a request keeps its SYN.
constexpr u16 TCP6_LATCH_HOPLIMIT = IPV6_RXOPT_RXHLIM | IPV6_RXOPT_RXOHLIM;


// The IPv6 part of a TCPv6 socket record.
ipv6_sock_info* tcp_v6_own_part(struct sock* sk)
{
    // Computed from the record's address alone, so it works on a new child whose pinet6 is still
    // to be set from the result. tcpv6_prot gives the same offset in inet6_info_offset.
    return reinterpret_cast<ipv6_sock_info*>(reinterpret_cast<u8*>(sk) + TCP6_INET6_OFFSET);
}

// The checksum state of an arriving segment: as over IPv4, against the
// IPv6 pseudo-header. Non-zero when a segment checked now is bad.
int tcp_v6_checksum_init(sk_buff* skb)
{
    const ipv6hdr* ip6h = ipv6_hdr(skb);
    skb->csum_valid = 0;
    // Either the device has verified the sum, or the packet was made locally and its sum is not
    // filled in yet. In both cases there is nothing to compute.
    if (skb->ip_summed == CHECKSUM_UNNECESSARY ||
        (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0)) {
        skb->csum_valid = 1;
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            // csum_level counts the further checksums the device vouches for, and this one is used
            // up here. With level 1 the state stays CHECKSUM_UNNECESSARY at level 0; with level 0
            // it becomes CHECKSUM_NONE.
            if (skb->csum_level == 0)
                skb->ip_summed = CHECKSUM_NONE;
            else
                skb->csum_level--;
        }
        return 0;
    }
    __wsum psum = csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_TCP, 0);
    // The device summed the bytes, so adding the pseudo-header must fold to zero. A mismatch is
    // not refused here; it goes on to the software check.
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        return 0;
    }
    // The pseudo-header sum is the starting value for whoever finishes the check: the call below
    // for a short segment, tcp_checksum_complete() for a longer one.
    skb->csum = psum;
    if (skb->len <= TCP6_CSUM_EARLY_MAX) {
        u16 sum = __skb_checksum_complete(skb);
        skb->csum_valid = !sum;
        return sum;
    }
    return 0;
}

// The IPv6 control block moves into TCP's header slot, where replies and
// option latching still find it.
void tcp_v6_fill_cb(sk_buff* skb, const ipv6hdr* hdr, const tcphdr* th)
{
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    // Source and destination both lie in the packet's control block and may overlap, hence
    // memmove(). The move must precede the stores below, which reuse that space; barrier() keeps
    // the compiler from reordering them.
    memmove(tcp_v6_skb_parm(skb), IP6CB(skb), sizeof(inet6_skb_parm));
    barrier();
    tcb->seq = be32_to_cpu(th->seq);
    // SYN and FIN take one sequence number each, and skb->len still includes the TCP header. With
    // seq 100, a bare SYN ends at 101, and ten data bytes with FIN end at 111.
    tcb->end_seq = tcb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                   __tcp_hdrlen(th);
    tcb->ack_seq = be32_to_cpu(th->ack_seq);
    tcb->tcp_flags = th->flags;
    tcb->ip_dsfield = ipv6_get_dsfield(hdr);
    tcb->tcp_tw_isn = 0;
    tcb->sacked = 0;
    tcb->has_rxtstamp = skb->tstamp || skb_shinfo(skb)->hw_tstamp;
}

// Undoes the move made by tcp_v6_fill_cb() for code that reads IP6CB(). The TCP fields share this
// space, so they must not be relied on afterwards.
void tcp_v6_restore_cb(sk_buff* skb)
{
    memmove(IP6CB(skb), tcp_v6_skb_parm(skb), sizeof(inet6_skb_parm));
}

// The interfaces of a received segment: through an L3 slave the arrival
// index and the slave's, else the incoming index alone.
void tcp_v6_ifindexes(const sk_buff* skb, const inet6_skb_parm* cb, int* dif, int* sdif)
{
    // The caller passes cb because its place changes: IP6CB() before tcp_v6_fill_cb(),
    // tcp_v6_skb_parm() after it. An sdif of 0 means that no L3 slave is involved.
    if (cb->flags & IP6SKB_L3SLAVE) {
        *dif = skb->iif;
        *sdif = cb->iif;
    } else {
        *dif = cb->iif;
        *sdif = 0;
    }
}

// A socket early demultiplexing or a BPF program attached: taken off the
// packet, with whether a reference is held. A reuse-port listener may be
// exchanged for the member its group chooses.
struct sock* tcp_v6_steal_sock(struct net* net, sk_buff* skb, int doff, const ipv6hdr* hdr, const tcphdr* th,
                               bool* refcounted)
{
    struct sock* sk = skb->sk;
    if (!sk)
        return nullptr;
    // sock_pfree as destructor marks a socket that was assigned to the packet, perhaps without a
    // reference. Early demultiplexing sets sock_edemux instead.
    bool prefetched = skb->destructor == sock_pfree;
    // The packet must let go of the socket here, or freeing it later would drop a reference that
    // now belongs to the caller.
    skb->destructor = nullptr;
    skb->sk = nullptr;
    *refcounted = true;
    // Early demultiplexing matched the whole 4-tuple and took a reference, so its socket is used
    // as it is.
    if (!prefetched)
        return sk;
    *refcounted = !sk_fullsock(sk) || !sock_flag(sk, SOCK_RCU_FREE);
    // A request or TIME_WAIT minisocket lacks the full socket's fields, so the tests below must
    // not touch it.
    if (!sk_fullsock(sk))
        return sk;
    // Reuse-port selection applies to a TCP listener or an unconnected UDP socket, which sits in
    // TCP_CLOSE. Other sockets stay as they were attached.
    if (sk->sk_protocol == IPPROTO_TCP ? sk->sk_state != TCP_LISTEN
                                       : sk->sk_protocol != IPPROTO_UDP || sk->sk_state != TCP_CLOSE)
        return sk;
    struct sock* reuse_sk = inet6_lookup_reuseport(net, sk, skb, doff, &hdr->saddr, th->source, &hdr->daddr,
                                                   be16_to_cpu(th->dest), inet6_ehashfn);
    // A group's failed choice (an error) means no socket, which the caller
    // reads from the error.
    if (!reuse_sk)
        return sk;
    // The chosen member carries no reference. Had the first socket held one, returning another in
    // its place would leak it.
    WARN_ON_ONCE(*refcounted);
    return reuse_sk;
}

// Tries the socket attached to the packet, then the established table, then the listeners, so that
// an existing connection wins over a listener on the same port. *refcounted tells the caller
// whether it has a reference to drop.
struct sock* tcp_v6_lookup_skb(struct net* net, sk_buff* skb, const tcphdr* th, int dif, int sdif, bool* refcounted)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    struct sock* sk = tcp_v6_steal_sock(net, skb, int(__tcp_hdrlen(th)), hdr, th, refcounted);
    // A failed reuse-port choice ends the lookup; going on to the tables could pick a socket the
    // group did not choose.
    if (IS_ERR(sk))
        return nullptr;
    if (sk)
        return sk;
    inet_hashinfo* hinfo = net->ipv4.tcp_death_row.hashinfo;
    u16 hnum = be16_to_cpu(th->dest);
    *refcounted = true;
    sk = __inet6_lookup_established(net, hinfo, &hdr->saddr, th->source, &hdr->daddr, hnum, dif, sdif);
    if (sk)
        return sk;
    *refcounted = false;
    return inet6_lookup_listener(net, hinfo, skb, int(__tcp_hdrlen(th)), &hdr->saddr, th->source, &hdr->daddr,
                                 hnum, dif, sdif);
}

// A TIME_WAIT minisocket's verdict on a segment: a listener that takes it
// as a new SYN (not counted), or null once it was answered or dropped.
struct sock* tcp_v6_rcv_timewait(struct sock* sk, sk_buff* skb, const tcphdr* th)
{
    struct net* net = sock_net(sk);
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TCP_TW_SYN: {
        const ipv6hdr* hdr = ipv6_hdr(skb);
        int dif, sdif;
        tcp_v6_ifindexes(skb, tcp_v6_skb_parm(skb), &dif, &sdif);
        // The 4-tuple may be opened again while TIME_WAIT lasts, provided something still listens
        // on the port. The interfaces come from the moved control block, so tcp_v6_fill_cb() must
        // have run.
        struct sock* sk2 =
            inet6_lookup_listener(net, net->ipv4.tcp_death_row.hashinfo, skb, int(__tcp_hdrlen(th)), &hdr->saddr,
                                  th->source, &hdr->daddr, be16_to_cpu(th->dest), dif, sdif);
        if (sk2) {
            // The minisocket has to leave the table and lose its reference before the listener
            // takes the SYN, or it would go on claiming the 4-tuple.
            inet_twsk_deschedule_put(inet_twsk(sk));
            return sk2;
        }
        // With nobody listening, the SYN is answered like a stray segment, as in the TCP_TW_ACK
        // case.
        tcp_v6_timewait_ack(sk, skb);
        return nullptr;
    }
    case TCP_TW_ACK:
        tcp_v6_timewait_ack(sk, skb);
        return nullptr;
    case TCP_TW_RST:
        tcp_v6_send_reset(sk, skb);
        inet_twsk_deschedule_put(inet_twsk(sk));
        return nullptr;
    case TCP_TW_SUCCESS:
        return nullptr;
    }
    return nullptr;
}

// What an in-sequence segment tells about the options the user asked to
// receive: the packet's interface, hop limit and flow information, and the
// packet itself when it carries extension headers the user wants.
void tcp_v6_latch_options(struct sock* sk, sk_buff* opt_skb)
{
    tcp_sock* tp = tcp_sk(sk);
    ipv6_sock_info* np = inet6_sk_part(sk);
    // Runs after the segment was processed, so end_seq equals rcv_nxt when it was the latest in
    // order. If it ends at 500 while rcv_nxt is 400, it lies beyond a gap, and its options must
    // not replace the current ones.
    if (TCP_SKB_CB(opt_skb)->end_seq != tp->rcv_nxt || sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) {
        kfree_skb(opt_skb);
        return;
    }
    u16 want = READ_ONCE(np->rx_wanted);
    const ipv6hdr* hdr = ipv6_hdr(opt_skb);
    // The first header word holds the version (4 bits), the traffic class (8) and the flow label
    // (20). Masking with 0x0fffffff removes the version: 0x60012345 becomes 0x00012345.
    u32 word = get_unaligned_be32(hdr);
    if (want & TCP6_LATCH_PKTINFO)
        WRITE_ONCE(np->mc_ifindex, tcp_v6_skb_parm(opt_skb)->iif);
    if (want & TCP6_LATCH_HOPLIMIT)
        WRITE_ONCE(np->mc_hops, hdr->hop_limit);
    if (want & (IPV6_RXOPT_RXFLOW | IPV6_RXOPT_RXTCLASS))
        np->last_rx_flowinfo = cpu_to_be32(word & 0x0fffffff);
    if (ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL))
        np->tx_flowlabel = cpu_to_be32(word & IPV6_FLOWLABEL_MASK);
    if (ipv6_opt_accepted(sk, opt_skb, tcp_v6_skb_parm(opt_skb))) {
        tcp_v6_restore_cb(opt_skb);
        // xchg() puts the new packet in place and returns the previous one, which is freed at the
        // end, so at most one packet is kept. The control block was restored first for later
        // readers of IP6CB(). The other branch removes the old packet without a successor.
        opt_skb = xchg(&np->latched_rx_opts, opt_skb);
    } else {
        __kfree_skb(opt_skb);
        opt_skb = xchg(&np->latched_rx_opts, static_cast<sk_buff*>(nullptr));
    }
    consume_skb(opt_skb);
}

// A clone of a received segment charged to the socket's receive memory
// (for the options the user asked to receive), or null.
sk_buff* tcp_v6_charged_clone(struct sock* sk, sk_buff* skb)
{
    sk_buff* clone = skb_clone(skb, sk_gfp_mask(sk, GFP_ATOMIC));
    if (!clone)
        return nullptr;
    // Refused when the socket's receive memory has no room. The caller then does without the
    // options, while the segment itself is still processed.
    if (!sk_rmem_schedule(sk, clone, int(clone->truesize))) {
        __kfree_skb(clone);
        return nullptr;
    }
    skb_set_owner_r(clone, sk);
    return clone;
}

// Stores a connection's route: its cookie and capabilities, no cached
// address pointers.
void tcp_v6_store_route(struct sock* sk, dst_entry* dst, const flowi6* fl6)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    // Takes over the caller's reference to dst: tcp_v6_connect() and tcp_v6_syn_recv_sock() do not
    // release it after this call.
    ip6_sk_dst_store_flow(sk, dst, fl6);
    np->cached_daddr = nullptr;
    np->cached_saddr = nullptr;
}

// The extension-header length of a set of transmit options.
u16 tcp_v6_opt_len(const ipv6_txoptions* opt) { return opt ? u16(opt->opt_flen + opt->opt_nflen) : 0; }

// The IPv6 part of a child made of an IPv4 SYN on a dual-stack listener:
// the listener's settings, IPv4 transmit for life.
void tcp_v6_mapped_child_init(struct sock* newsk, const struct sock* sk)
{
    ipv6_sock_info* newnp = tcp_v6_own_part(newsk);
    const ipv6_sock_info* np = inet6_sk_part(sk);
    inet_sk(newsk)->pinet6 = newnp;
    // Copies the listener's pointers along with its settings. The ones to lists, packets and
    // options have to be cleared below, or two sockets would own the same objects and free them
    // twice.
    memcpy(newnp, np, sizeof(*newnp));
    ipv6_addr_set_v4mapped(newsk->sk_rcv_saddr, &newnp->src_addr);
    // From here on the child sends through the IPv4 operations, and its backlog goes straight to
    // IPv4 receive.
    inet_csk(newsk)->af_ops = &ipv6_mapped;
    newsk->sk_backlog_rcv = tcp_v4_do_rcv;
    newnp->mc_memberships = nullptr;
    newnp->ac_memberships = nullptr;
    newnp->flowlabel_list = nullptr;
    newnp->latched_rx_opts = nullptr;
    newnp->pending_pmtu = nullptr;
    newnp->sticky_opts = nullptr;
    newnp->cork_state = {};
    // An IPv4 packet has no hop limit or flow label, so the child's IPv4 values are used and the
    // flow information starts at zero.
    newnp->mc_ifindex = inet_sk(newsk)->mc_index;
    newnp->mc_hops = inet_sk(newsk)->mc_ttl;
    newnp->last_rx_flowinfo = be32{};
    if (ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL))
        newnp->tx_flowlabel = be32{};
}

}  // namespace

// ---- Sockets ----

int tcp_v6_init_sock(struct sock* sk)
{
    tcp_init_sock(sk);
    // A socket starts out native. tcp_v6_connect() switches to ipv6_mapped if the peer turns out
    // to be an IPv4-mapped address.
    inet_csk(sk)->af_ops = &ipv6_specific;
    return 0;
}

void tcp_v6_send_check(struct sock* sk, sk_buff* skb)
{
    tcphdr* th = tcp_hdr(skb);
    // Stores just the folded pseudo-header sum. csum_start and csum_offset say where the remaining
    // sum begins and where the result goes, so that the device or a later software step can finish
    // it.
    th->check = cpu_to_be16(csum_fold16(csum_ipv6_nofold(sk_rcv_saddr6(sk), sk_daddr6(sk), skb->len, IPPROTO_TCP, 0)));
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
}

void inet6_sk_rx_dst_set(struct sock* sk, const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    // dst_hold_safe() fails for a route that is already on its way out. The socket then goes
    // without a cached input route, which costs a lookup and nothing else.
    if (dst && dst_hold_safe(dst)) {
        rcu_assign_pointer(sk->sk_rx_dst, static_cast<void*>(dst));
        sk->sk_rx_dst_ifindex = skb->iif;
        // tcp_v6_do_rcv() and tcp_v6_early_demux() compare the cookie and the interface before
        // they use the cached route again.
        sk->sk_rx_dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
    }
}

u32 tcp_v6_init_seq(const sk_buff* skb)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    // The packet came from the peer, so its destination is the local end and goes first.
    // tcp_v6_connect() also passes the local address and port first.
    return secure_tcpv6_seq(hdr->daddr.s6_addr32, hdr->saddr.s6_addr32, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
}

u32 tcp_v6_init_ts_off(const struct net* net, const sk_buff* skb)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    return secure_tcpv6_ts_off(net, hdr->daddr.s6_addr32, hdr->saddr.s6_addr32);
}

// ---- Active open ----

int tcp_v6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return addr_len < SIN6_LEN_RFC2133 ? -EINVAL : 0;
}

// Settles the destination, then either hands an IPv4-mapped one to tcp_v4_connect() or goes on
// natively: find a route and source address, hash the socket, choose a sequence number and send
// the SYN. The order matters, because the later steps use addresses and ports fixed by the earlier
// ones.
int tcp_v6_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in6*>(uaddr);
    inet_connection_sock* icsk = inet_csk(sk);
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sk_part(sk);
    tcp_sock* tp = tcp_sk(sk);
    struct net* net = sock_net(sk);
    // The older, shorter address form without sin6_scope_id is accepted. That is why the scope is
    // read further down only when addr_len covers the whole structure.
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    flowi6 fl6 = {};
    if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO)) {
        // Keeps the traffic class and the label but clears bits 20 and 21, the two ECN bits, which
        // TCP manages itself.
        fl6.flowlabel = cpu_to_be32(be32_to_cpu(usin->sin6_flowinfo) & 0x0fcfffff);
        // Where labels are owned, only one the socket holds may be sent.
        if ((be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) && static_key_enabled(&ipv6_flowlabel_exclusive) &&
            READ_ONCE(net->ipv6.has_exclusive_labels)) {
            struct ip6_flowlabel* flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel)
                return -EINVAL;
            // The lookup served to prove that the socket holds the label; the reference it took is
            // not needed beyond that.
            fl6_sock_release(flowlabel);
        }
    }

    // The unspecified address means this host.
    if (ipv6_addr_any(&usin->sin6_addr)) {
        // A socket bound to a mapped address speaks IPv4, so it gets the IPv4 loopback address in
        // mapped form. The IPv6 loopback could not be reached from such a source.
        if (ipv6_addr_v4mapped(sk_rcv_saddr6(sk)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &usin->sin6_addr);
        else
            usin->sin6_addr = in6addr_loopback;
    }
    unsigned addr_type = ipv6_addr_type(&usin->sin6_addr);
    if (addr_type & ADDR_TYPE_MULTICAST)
        return -ENETUNREACH;
    if (addr_type & ADDR_TYPE_LINKLOCAL) {
        // A link-local address has no meaning without an interface. It comes from the scope id or
        // from an earlier bind, and without either the call fails below.
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            int scope = int(usin->sin6_scope_id);
            // Unbound, bound to that device, or to its L3 master.
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != scope &&
                l3mdev_master_ifindex_by_index(net, scope) != sk->sk_bound_dev_if)
                return -EINVAL;
            sk->sk_bound_dev_if = scope;
        }
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    // What was learnt of another peer does not carry over.
    if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(sk_daddr6(sk), &usin->sin6_addr)) {
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        // A zero write_seq makes the native path below compute a new initial sequence number for
        // the new peer.
        WRITE_ONCE(tp->write_seq, 0u);
    }
    *sk_daddr6(sk) = usin->sin6_addr;
    np->tx_flowlabel = fl6.flowlabel;

    if (addr_type & ADDR_TYPE_MAPPED) {
        // Kept so that a failed IPv4 connect can put the value back.
        u16 exthdrlen = icsk->ext_hdr_len;
        if (ipv6_only_sock(sk))
            return -ENETUNREACH;
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = usin->sin6_port;
        // The last of the four address words is the IPv4 address, already in network byte order.
        sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
        // Both pointers must be switched before tcp_v4_connect() runs, since it sends the SYN
        // through af_ops and the answer has to reach IPv4 receive. If it fails, they go back, and
        // the socket can still connect to a native address.
        icsk->af_ops = &ipv6_mapped;
        sk->sk_backlog_rcv = tcp_v4_do_rcv;
        int err = tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&sin), int(sizeof(sin)));
        if (err) {
            icsk->ext_hdr_len = exthdrlen;
            icsk->af_ops = &ipv6_specific;
            sk->sk_backlog_rcv = tcp_v6_do_rcv;
            sk->sk_dport = be16{};
            sk->sk_route_caps = 0;
            return err;
        }
        // The IPv4 path chose the local address: the IPv6 view of the
        // socket names it too (getsockname, the IPv6 source).
        ipv6_addr_set_v4mapped(sk->sk_rcv_saddr, sk_rcv_saddr6(sk));
        np->src_addr = *sk_rcv_saddr6(sk);
        return 0;
    }

    // Null means that the socket has no source address yet. The route lookup then chooses one and
    // leaves it in fl6.saddr.
    const in6_addr* saddr = ipv6_addr_any(sk_rcv_saddr6(sk)) ? nullptr : sk_rcv_saddr6(sk);
    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.daddr = *sk_daddr6(sk);
    fl6.saddr = saddr ? *saddr : np->src_addr;
    // The traffic class sits just above the 20-bit label: a class of 0x10 becomes 0x01000000 in
    // this word.
    fl6.flowlabel = cpu_to_be32((u32(np->tx_tclass) << 20) | be32_to_cpu(np->tx_flowlabel));
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = READ_ONCE(sk->sk_mark);
    fl6.fl6_dport = usin->sin6_port;
    fl6.fl6_sport = inet->inet_sport;
    fl6.flowi6_uid = u32(sk->sk_uid);

    in6_addr final_dst;
    ipv6_txoptions* opt;
    in6_addr* final_p;
    {
        rcu_read_guard g;
        opt = rcu_dereference(np->sticky_opts);
        // If the options carry a routing header, the flow goes to its first hop and final_dst
        // keeps the real destination. Otherwise final_p is null.
        final_p = fl6_update_dst(&fl6, opt, &final_dst);
    }
    dst_entry* dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
    int err;
    if (IS_ERR(dst)) {
        err = int(PTR_ERR(dst));
        goto failure;
    }
    if (!saddr) {
        saddr = &fl6.saddr;
        // The bind table that is keyed by address must follow the newly chosen source. dst still
        // belongs to this function here, so a failure releases it; after tcp_v6_store_route() it
        // belongs to the socket.
        err = inet_bhash2_update_saddr(sk, &fl6.saddr, AF_INET6);
        if (err) {
            dst_release(dst);
            goto failure;
        }
    }
    np->src_addr = *saddr;
    sk->sk_rcv_saddr = LOOPBACK4_IPV6;
    sk->sk_gso_type = int(SKB_GSO_TCPV6);
    tcp_v6_store_route(sk, dst, &fl6);
    icsk->ext_hdr_len = tcp_v6_opt_len(opt);
    // 1280 - 20 - 40 = 1220 bytes, the largest segment that fits the minimum IPv6 MTU without
    // extension headers.
    tp->rx_opt.mss_clamp = u16(IPV6_MIN_MTU - sizeof(tcphdr) - sizeof(ipv6hdr));
    sk->sk_dport = usin->sin6_port;

    // Hashing makes the socket visible to incoming segments, so the state has to be right before
    // it.
    tcp_set_state(sk, TCP_SYN_SENT);
    // Chooses the local port if none is bound. The sequence number below is derived from both
    // ports and therefore has to come later.
    err = inet6_hash_connect(&net->ipv4.tcp_death_row, sk);
    if (err)
        goto late_failure;
    // Zero is replaced by 1 because it stands for a hash that is not set.
    sk->sk_txhash = get_random_u32();
    if (!sk->sk_txhash)
        sk->sk_txhash = 1;
    // A socket in repair mode is being restored with known sequence numbers, which must not be
    // replaced.
    if (likely(!tp->repair)) {
        if (!tp->write_seq)
            WRITE_ONCE(tp->write_seq, secure_tcpv6_seq(np->src_addr.s6_addr32, sk_daddr6(sk)->s6_addr32,
                                                       inet->inet_sport, sk->sk_dport));
        WRITE_ONCE(tp->tsoffset, secure_tcpv6_ts_off(net, np->src_addr.s6_addr32, sk_daddr6(sk)->s6_addr32));
    }
    // True means that the SYN is put off until there is data to send with it, so connect ends
    // here.
    if (tcp_fastopen_defer_connect(sk, &err))
        return err;
    if (err)
        goto late_failure;
    err = tcp_connect(sk);
    if (err)
        goto late_failure;
    return 0;

// Reached once the state has been changed: it goes back to TCP_CLOSE and the source address picked
// for this attempt is withdrawn. Earlier failures enter at the next label, where neither is
// needed.
late_failure:
    tcp_set_state(sk, TCP_CLOSE);
    inet_bhash2_reset_saddr(sk);
failure:
    sk->sk_dport = be16{};
    sk->sk_route_caps = 0;
    return err;
}

// ---- Receive ----

namespace {

// IPv6's steps of the receive, as tcp_rcv_family states them (net/tcp_rcv.h).
struct tcp_v6_rcv_family {
    using hdr = ipv6hdr;
    static const ipv6hdr* net_hdr(const sk_buff* skb) { return ipv6_hdr(skb); }
    // Reads IP6CB(), so it belongs before fill_cb(), which moves the block away.
    static void ifindexes(const sk_buff* skb, int* dif, int* sdif) { tcp_v6_ifindexes(skb, IP6CB(skb), dif, sdif); }
    static int checksum_init(sk_buff* skb) { return tcp_v6_checksum_init(skb); }
    static struct sock* lookup(struct net* net, sk_buff* skb, const tcphdr* th, int dif, int sdif, bool* refcounted)
    {
        return tcp_v6_lookup_skb(net, skb, th, dif, sdif, refcounted);
    }
    static bool below_min_hops(struct sock* sk, const sk_buff* skb)
    {
        // The static key skips the comparison at almost no cost while it is off. A segment counts
        // as too far travelled when its hop limit is under the socket's min_hops.
        return static_key_enabled(&ip6_min_hopcount) &&
               unlikely(ipv6_hdr(skb)->hop_limit < READ_ONCE(inet6_sk_part(sk)->min_hops));
    }
    static bool sk_policy_check(struct sock* sk, sk_buff* skb)
    {
        return __xfrm_policy_check2(sk, XFRM_POLICY_IN, skb, AF_INET6, false);
    }
    static bool policy_check(struct net* net, sk_buff* skb) { return xfrm6_policy_check_in(net, skb); }
    static void fill_cb(sk_buff* skb, const ipv6hdr* hdr, const tcphdr* th) { tcp_v6_fill_cb(skb, hdr, th); }
    static void restore_cb(sk_buff* skb) { tcp_v6_restore_cb(skb); }
    static int do_rcv(struct sock* sk, sk_buff* skb) { return tcp_v6_do_rcv(sk, skb); }
    // The listener lookup of a reopening SYN finds its interfaces in the
    // moved control block.
    static struct sock* rcv_timewait(struct sock* sk, sk_buff* skb, const tcphdr* th, int)
    {
        return tcp_v6_rcv_timewait(sk, skb, th);
    }
    static void send_reset(const struct sock* sk, sk_buff* skb) { tcp_v6_send_reset(sk, skb); }
};
// Breaks the build here, with a short message, if a step required by tcp_rcv() is missing.
static_assert(tcp_rcv_family<tcp_v6_rcv_family>);

}  // namespace

int tcp_v6_rcv(sk_buff* skb) { return tcp_rcv<tcp_v6_rcv_family>(skb); }

// Processes one segment for a socket, directly from tcp_rcv() or later from the backlog. The
// function takes over skb. opt_skb, when there is one, has to be latched or freed on every way
// out.
int tcp_v6_do_rcv(struct sock* sk, sk_buff* skb)
{
    // A dual-stack listener's IPv4 segments are IPv4 TCP's.
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return tcp_v4_do_rcv(sk, skb);

    ipv6_sock_info* np = inet6_sk_part(sk);
    sk_buff* opt_skb = nullptr;
    struct sock* rsk;
    // A copy for the options the user asked to receive, charged to the
    // socket; a copy that cannot be charged is given up.
    if (READ_ONCE(np->rx_wanted) && sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
        // Cloned before processing, because the handlers below may free skb or change it.
        opt_skb = tcp_v6_charged_clone(sk, skb);
    }

    if (sk->sk_state == TCP_ESTABLISHED) {
        // The store is skipped when the value has not changed, which spares a cache line that
        // other CPUs read.
        if (READ_ONCE(sk->sk_rxhash) != skb->hash)
            WRITE_ONCE(sk->sk_rxhash, skb->hash);
        if (skb_rx_queue_recorded(skb) && READ_ONCE(sk->sk_rx_queue_mapping) != skb_get_rx_queue(skb))
            WRITE_ONCE(sk->sk_rx_queue_mapping, skb_get_rx_queue(skb));
        auto* dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_rx_dst));
        // The cached input route is dropped when the segment came in through another interface or
        // when the cookie shows that routing has changed since.
        if (dst && (sk->sk_rx_dst_ifindex != skb->iif || !dst_check(dst, sk->sk_rx_dst_cookie))) {
            WRITE_ONCE(sk->sk_rx_dst, nullptr);
            dst_release(dst);
        }
        tcp_rcv_established(sk, skb);
        if (opt_skb)
            tcp_v6_latch_options(sk, opt_skb);
        return 0;
    }
    // Segments longer than TCP6_CSUM_EARLY_MAX may arrive unchecked. For the states handled below,
    // the sum is finished here, before the segment can change anything.
    if (tcp_checksum_complete(skb))
        goto csum_err;
    if (sk->sk_state == TCP_LISTEN) {
        // Without SYN, a segment for a listener may be the ACK that answers a SYN cookie. Null
        // means drop it, sk itself means go on below, and another socket is the child just
        // completed.
        struct sock* nsk = (tcp_hdr(skb)->flags & TCPHDR_SYN) ? sk : cookie_v6_check(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            // Non-zero asks for a reset; skb is then still held here, and the labels below answer
            // it and free it.
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = sk;
                goto reset;
            }
            if (opt_skb)
                __kfree_skb(opt_skb);
            return 0;
        }
    } else if (READ_ONCE(sk->sk_rxhash) != skb->hash) {
        WRITE_ONCE(sk->sk_rxhash, skb->hash);
    }
    // A non-zero result again asks for a reset and leaves skb here. Otherwise the state machine
    // has taken skb over, and just the clone remains.
    if (tcp_rcv_state_process(sk, skb)) {
        rsk = sk;
        goto reset;
    }
    if (opt_skb)
        tcp_v6_latch_options(sk, opt_skb);
    return 0;

// Falls through into the discard, as the reset is built from skb and does not free it.
reset:
    tcp_v6_send_reset(rsk, skb);
discard:
    if (opt_skb)
        __kfree_skb(opt_skb);
    kfree_skb(skb);
    return 0;
csum_err:
    kfree_skb_reason(skb, SKB_DROP_REASON_TCP_CSUM);
    if (opt_skb)
        __kfree_skb(opt_skb);
    return 0;
}

// Looks for an established connection before the packet is routed. This is a shortcut: if it gives
// up, the packet travels on, and tcp_v6_lookup_skb() searches later.
void tcp_v6_early_demux(sk_buff* skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return;
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(tcphdr)))
        return;
    const ipv6hdr* hdr = ipv6_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    // The data offset counts 4-byte words, so a value under 5 cannot cover the 20-byte header.
    if (tcp_hdr_doff(th) < sizeof(tcphdr) / 4)
        return;
    struct net* net = dev_net(skb->dev);
    int dif, sdif;
    tcp_v6_ifindexes(skb, IP6CB(skb), &dif, &sdif);
    struct sock* sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, &hdr->saddr, th->source,
                                                 &hdr->daddr, be16_to_cpu(th->dest), dif, sdif);
    if (!sk)
        return;
    skb->sk = sk;
    // Drops the reference if the packet dies before TCP sees it. tcp_v6_steal_sock() clears this
    // when it takes the socket over.
    skb->destructor = sock_edemux;
    if (sk_fullsock(sk)) {
        // The connection's input route saves the route lookup.
        auto* dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_rx_dst));
        if (dst)
            dst = dst_check(dst, sk->sk_rx_dst_cookie);
        // The packet borrows the route without a reference of its own. The surrounding RCU section
        // keeps it valid.
        if (dst && sk->sk_rx_dst_ifindex == skb->iif)
            skb_dst_set_noref(skb, dst);
    }
}

// ---- Passive open ----

int tcp_v6_conn_request(struct sock* sk, sk_buff* skb)
{
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return tcp_v4_conn_request(sk, skb);
    // A SYN not addressed to this host gets no answer.
    const dst_entry* dst = skb_dst(skb);
    // RTF_LOCAL on the packet's route shows that this host is the destination. Without a route or
    // that flag, the SYN is counted as a drop.
    if (!dst || !(dst_rt6_info(const_cast<dst_entry*>(dst))->flags & RTF_LOCAL)) {
        atomic_inc(&sk->sk_drops);
        return 0;
    }
    // An IPv4-mapped source does not belong in a real IPv6 packet, and a SYN-ACK could not be sent
    // to it over IPv6.
    if (ipv6_addr_v4mapped(&ipv6_hdr(skb)->saddr))
        return 0;
    return tcp_conn_request(&tcp6_request_ops, &tcp6_request_af_ops, sk, skb);
}

dst_entry* tcp_v6_route_req(const struct sock* sk, sk_buff* skb, flowi_any* fl, request_sock* req, u32 tw_isn)
{
    tcp_request_sock* treq = tcp_rsk(req);
    const ipv6_sock_info* np = inet6_sk_part(sk);
    const ipv6hdr* hdr = ipv6_hdr(skb);
    const inet6_skb_parm* cb = tcp_v6_skb_parm(skb);
    // The request stores the connection from this host's side, so the packet's source becomes the
    // peer and its destination the local address.
    memcpy(req->sk_v6_daddr, &hdr->saddr, 16);
    memcpy(req->sk_v6_rcv_saddr, &hdr->daddr, 16);
    // A link-local peer can be reached just through the interface its SYN came in on, so the
    // request is tied to it. This also holds when the listener is bound to an L3 master and the
    // packet came through a slave.
    if ((!sk->sk_bound_dev_if || (cb->flags & IP6SKB_L3SLAVE)) && ipv6_addr_linklocal(&hdr->saddr))
        req->sk_bound_dev_if = cb->iif;
    u16 want = READ_ONCE(np->rx_wanted);
    // Keeps the SYN itself by taking a reference, not a copy. tcp_v6_syn_recv_sock() passes a
    // clone to the child, and tcp_v6_reqsk_destructor() releases whatever is still held. A
    // non-zero tw_isn marks a SYN that reopens a TIME_WAIT connection; it is not kept.
    if (!tw_isn && (ipv6_opt_accepted(sk, skb, cb) || (want & (TCP6_LATCH_PKTINFO | TCP6_LATCH_HOPLIMIT)) ||
                    ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL))) {
        refcount_inc(&skb->users);
        treq->pktopts = skb;
    }
    return inet6_csk_route_req(sk, &fl->ip6, req, IPPROTO_TCP);
}

int tcp_v6_send_synack(const struct sock* sk, dst_entry* dst, flowi_any* fl, request_sock* req,
                       tcp_fastopen_cookie* foc, int synack_type, sk_buff* syn_skb)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    const ipv6_sock_info* np = inet6_sk_part(sk);
    flowi_any local;
    // A caller without a flow of its own gets a local one, which the route lookup below fills in.
    flowi6* fl6 = fl ? &fl->ip6 : &local.ip6;
    if (!dst && (dst = inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP)) == nullptr)
        return -ENOMEM;
    sk_buff* skb = tcp_make_synack(sk, dst, req, foc, tcp_synack_type(synack_type), syn_skb);
    if (!skb)
        return -ENOMEM;
    tcphdr* th = tcp_hdr(skb);
    // The same unfinished sum as in tcp_v6_send_check(), but with the request's addresses, as the
    // connection has no full socket yet.
    th->check = cpu_to_be16(csum_fold16(csum_ipv6_nofold(req->sk_v6_rcv_saddr, req->sk_v6_daddr, skb->len, IPPROTO_TCP, 0)));
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
    memcpy(&fl6->daddr, req->sk_v6_daddr, 16);
    // Answers with the label of the client's SYN, which is available just when the request kept
    // that packet.
    if (ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL) && treq->pktopts)
        fl6->flowlabel = ipv6_hdr_flowlabel(ipv6_hdr(treq->pktopts));
    u8 tclass = np->tx_tclass;
    // Takes the upper six bits from the SYN and the ECN bits from the listener: syn_tos 0xb9 with
    // tclass 0x02 gives 0xb8 | 0x02 = 0xba.
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
        tclass = u8((treq->syn_tos & ~INET_ECN_MASK) | (tclass & INET_ECN_MASK));
    u32 mark = skb->mark ? skb->mark : READ_ONCE(sk->sk_mark);
    // Has to last until ip6_xmit() returns, because opt may be the listener's option block, which
    // RCU protects.
    rcu_read_guard g;
    ipv6_txoptions* opt = static_cast<ipv6_txoptions*>(treq->ipv6_opt);
    if (!opt)
        opt = rcu_dereference(np->sticky_opts);
    int err = ip6_xmit(sk, skb, fl6, mark, opt, tclass, READ_ONCE(sk->sk_priority));
    // NET_XMIT_CN reports congestion, not a certain loss, so the SYN-ACK counts as sent.
    return err == NET_XMIT_CN ? 0 : err;
}

// Releases what the request still owns. Clearing the pointers keeps a second call from freeing
// them again.
void tcp_v6_reqsk_destructor(request_sock* req)
{
    tcp_request_sock* treq = tcp_rsk(req);
    kfree(treq->ipv6_opt);
    treq->ipv6_opt = nullptr;
    consume_skb(treq->pktopts);
    treq->pktopts = nullptr;
}

// Makes the connection's socket once the handshake is complete. It takes over dst, which ends up
// in the child or is released. *own_req becomes true if this call placed the child in the
// established table, which makes it the request's owner. Null means that no child came of it.
struct sock* tcp_v6_syn_recv_sock(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                                  request_sock* req_unhash, bool* own_req,
                                  void (*opt_child_init)(struct sock* newsk, const struct sock* sk))
{
    struct sock* lsk = const_cast<struct sock*>(sk);
    // The IPv4 code builds the child and calls tcp_v6_mapped_child_init() to add the IPv6 part.
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req, tcp_v6_mapped_child_init);

    tcp_request_sock* treq = tcp_rsk(req);
    const ipv6_sock_info* np = inet6_sk_part(sk);
    const ipv6hdr* hdr = ipv6_hdr(skb);
    const inet6_skb_parm* cb = tcp_v6_skb_parm(skb);
    struct net* net = sock_net(sk);
    struct sock* newsk = nullptr;
    ipv6_sock_info* newnp;
    ipv6_txoptions* opt;
    flowi6 fl6;
    bool found_dup_sk = false;
    u32 word = get_unaligned_be32(hdr);

    if (sk_acceptq_is_full(sk))
        goto exit_overflow;
    // A retransmitted or cookie handshake may come without a route. If none is found there is
    // nothing to release, hence the separate label.
    if (!dst) {
        dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
        if (!dst)
            goto exit_drop;
    }
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto exit_overflow;

    newsk->sk_gso_type = int(SKB_GSO_TCPV6);
    inet6_sk_rx_dst_set(newsk, skb);
    newnp = tcp_v6_own_part(newsk);
    inet_sk(newsk)->pinet6 = newnp;
    // Copies the listener's pointers too, as for a mapped child. Those that name owned objects are
    // replaced or cleared below.
    memcpy(newnp, np, sizeof(*newnp));
    memcpy(newsk->sk_v6_daddr, req->sk_v6_daddr, 16);
    memcpy(newsk->sk_v6_rcv_saddr, req->sk_v6_rcv_saddr, 16);
    memcpy(&newnp->src_addr, req->sk_v6_rcv_saddr, 16);
    newsk->sk_bound_dev_if = req->sk_bound_dev_if;
    {
        // Built from the request because fl6 is filled just when the route was looked up here, not
        // when the caller supplied dst.
        flowi6 stored = {};
        memcpy(&stored.daddr, req->sk_v6_daddr, 16);
        memcpy(&stored.saddr, req->sk_v6_rcv_saddr, 16);
        tcp_v6_store_route(newsk, dst, &stored);
    }
    inet_sk(newsk)->inet_opt = nullptr;
    inet_sk(newsk)->mc_list = nullptr;
    newnp->mc_memberships = nullptr;
    newnp->ac_memberships = nullptr;
    newnp->flowlabel_list = nullptr;
    newnp->rx_wanted = np->rx_wanted;
    newnp->latched_rx_opts = nullptr;
    newnp->pending_pmtu = nullptr;
    newnp->sticky_opts = nullptr;
    newnp->cork_state = {};
    // The segment that completes the handshake supplies the first interface, hop limit and flow
    // information the user can read. tcp_v6_latch_options() updates them later.
    newnp->mc_ifindex = cb->iif;
    newnp->mc_hops = hdr->hop_limit;
    newnp->last_rx_flowinfo = cpu_to_be32(word & 0x0fffffff);
    if (ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL))
        newnp->tx_flowlabel = cpu_to_be32(word & IPV6_FLOWLABEL_MASK);
    // The ECN bits are left out, since TCP sets them itself on the packets it sends.
    if (READ_ONCE(net->ipv4.sysctl_tcp_reflect_tos))
        newnp->tx_tclass = u8(treq->syn_tos & ~INET_ECN_MASK);

    // The request's options, else the listener's: the child keeps its own.
    {
        rcu_read_guard g;
        opt = static_cast<ipv6_txoptions*>(treq->ipv6_opt);
        if (!opt)
            opt = rcu_dereference(np->sticky_opts);
        // The duplicate belongs to the child, so the listener may change or free its own block. If
        // the copy fails, opt is null and the child works without options.
        if (opt) {
            opt = ipv6_dup_options(newsk, opt);
            RCU_INIT_POINTER(newnp->sticky_opts, opt);
        }
    }
    // Must be set before tcp_sync_mss(), which subtracts the extension headers from the segment
    // size. A null opt counts as 0.
    inet_csk(newsk)->ext_hdr_len = tcp_v6_opt_len(opt);

    tcp_ca_openreq_child(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    {
        // The user's limit can lower the announced size but not raise it. With a route value of
        // 1440, a user_mss of 1000 gives 1000, while 0 (not set) or 9000 gives 1440.
        u32 advmss = dst_metric_advmss(dst);
        u16 user_mss = READ_ONCE(tcp_sk(sk)->rx_opt.user_mss);
        tcp_sk(newsk)->advmss = u16(user_mss && user_mss < advmss ? user_mss : advmss);
    }
    tcp_initialize_rcv_mss(newsk);
    newsk->sk_daddr = LOOPBACK4_IPV6;
    newsk->sk_rcv_saddr = LOOPBACK4_IPV6;
    inet_sk(newsk)->inet_saddr = LOOPBACK4_IPV6;

    // The child shares the listener's port entry. If that fails, the child is already a working
    // socket that holds dst, so it is closed as a socket and dst is not released here.
    if (__inet_inherit_port(sk, newsk) < 0) {
        inet_csk_prepare_forced_close(newsk);
        tcp_done(newsk);
        goto exit_drop_only;
    }
    *own_req = inet_ehash_nolisten(newsk, req_unhash ? req_to_sk(req_unhash) : nullptr, &found_dup_sk);
    // Another CPU may have finished the same handshake first, so just the winner may take over
    // what the request holds. saved_syn moves to the child and is cleared in the request, which
    // then cannot free it.
    if (likely(*own_req)) {
        tcp_sk(newsk)->saved_syn = static_cast<struct saved_syn*>(req->saved_syn);
        req->saved_syn = nullptr;
        if (treq->pktopts) {
            // The clone is charged to the child, and the request's packet is released whether or
            // not the clone was made. Its control block is still in TCP's layout, hence the
            // restore below.
            sk_buff* latched = tcp_v6_charged_clone(newsk, treq->pktopts);
            consume_skb(treq->pktopts);
            treq->pktopts = nullptr;
            if (latched) {
                tcp_v6_restore_cb(latched);
                newnp->latched_rx_opts = latched;
            }
        }
    } else if (!req_unhash && found_dup_sk) {
        // A SYN cookie of a 4-tuple that exists already.
        bh_unlock_sock(newsk);
        sock_put(newsk);
        newsk = nullptr;
    }
    // If the child lost the race while a request was to be unhashed, it is still returned, and the
    // caller learns from *own_req that it has to dispose of it.
    return newsk;

// Reached while dst still belongs to this function. Once the child has stored the route, its own
// teardown releases it.
exit_overflow:
    dst_release(dst);
exit_drop:
exit_drop_only:
    atomic_inc(&lsk->sk_drops);
    return nullptr;
}

// ---- Tables ----

request_sock_ops tcp6_request_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(tcp_request_sock),
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v6_reqsk_send_ack,
    .send_reset = tcp_v6_send_reset,
    .destructor = tcp_v6_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

// mss_clamp is 1280 - 20 - 40 = 1220, the same value tcp_v6_connect() sets for outgoing
// connections.
const tcp_request_sock_ops tcp6_request_af_ops = {
    .mss_clamp = IPV6_MIN_MTU - sizeof(tcphdr) - sizeof(ipv6hdr),
    .cookie_init_seq = cookie_v6_init_sequence,
    .route_req = tcp_v6_route_req,
    .init_seq = tcp_v6_init_seq,
    .init_ts_off = tcp_v6_init_ts_off,
    .send_synack = tcp_v6_send_synack,
};

timewait_sock_ops tcp6_timewait_ops = {
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

// Used by native sockets. tcp_v6_init_sock() installs it, and tcp_v6_connect() puts it back when a
// mapped connect fails.
const inet_connection_sock_af_ops ipv6_specific = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp_v6_send_check,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = inet6_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(ipv6hdr),
    .net_frag_header_len = 8,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v6_mtu_reduced,
};

// Packets are built, checksummed and routed by IPv4, while socket options and addresses keep their
// IPv6 form, so the user still sees an AF_INET6 socket. net_header_len is 20 here, not 40, which
// leaves 20 more bytes for data at the same MTU.
const inet_connection_sock_af_ops ipv6_mapped = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

// Memory accounting uses TCP's shared counters. SLAB_TYPESAFE_BY_RCU lets a freed record be reused
// for another TCPv6 socket while an RCU reader still looks at it, so a lookup must compare the
// addresses and ports again after it takes a reference.
proto tcpv6_prot = {
    .close = tcp_close,
    .pre_connect = tcp_v6_pre_connect,
    .connect = tcp_v6_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v6_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .splice_eof = tcp_splice_eof,
    .backlog_rcv = tcp_v6_do_rcv,
    .bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
    .release_cb = tcp_release_cb,
    .hash = inet6_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .put_port = inet_put_port,
    .psock_update_sk_prot = tcp_bpf_update_proto,
    .stream_memory_free = tcp_stream_memory_free,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem_offset = u32(offsetof(net, ipv4.sysctl_tcp_wmem)),
    .sysctl_rmem_offset = u32(offsetof(net, ipv4.sysctl_tcp_rmem)),
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .obj_size = sizeof(tcp6_sock),
    .inet6_info_offset = TCP6_INET6_OFFSET,
    .slab_flags = SLAB_TYPESAFE_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp6_request_ops,
    .twsk_prot = &tcp6_timewait_ops,
    .name = "TCPv6",
    .diag_destroy = tcp_abort,
};

// ---- Registration ----

namespace {

// INET6_PROTO_NOPOLICY leaves the IPsec policy check to the receive code, which does it through
// sk_policy_check() and policy_check().
const inet6_protocol tcpv6_protocol = {
    .handler = tcp_v6_rcv,
    .err_handler = tcp_v6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// INET_PROTOSW_PERMANENT keeps another protocol from overriding this entry, and INET_PROTOSW_ICSK
// says that its sockets are connection sockets.
inet_protosw tcpv6_protosw = {
    .list = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcpv6_prot,
    .ops = &inet6_stream_sockops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

int tcpv6_net_init(struct net* net)
{
    return inet_ctl_sock_create(&net->ipv6.tcp_sk, AF_INET6, SOCK_RAW, IPPROTO_TCP, net);
}

void tcpv6_net_exit(struct net* net)
{
    // Null when the control socket was not created, in which case there is nothing to release.
    if (net->ipv6.tcp_sk) {
        sock_release(net->ipv6.tcp_sk->sk_socket);
        net->ipv6.tcp_sk = nullptr;
    }
}

pernet_operations tcpv6_net_ops = {
    .init = tcpv6_net_init,
    .exit = tcpv6_net_exit,
};

}  // namespace

// Registers the packet handler, the socket type and then the per-namespace control sockets. A
// failure undoes the finished steps in reverse order, and the caller gets the first error.
int tcpv6_init()
{
    int err = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
    if (err)
        return err;
    err = inet6_register_protosw(&tcpv6_protosw);
    if (err)
        goto out_protocol;
    err = register_pernet_subsys(&tcpv6_net_ops);
    if (err)
        goto out_protosw;
    return 0;
out_protosw:
    inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
    return err;
}

// Takes the three registrations back in the opposite order to tcpv6_init().
void tcpv6_exit()
{
    unregister_pernet_subsys(&tcpv6_net_ops);
    inet6_unregister_protosw(&tcpv6_protosw);
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

// ---- /proc/net/tcp6 ----

namespace {

// An address as its four words, as they are stored.
void seq_addr6(seq_file* f, const u8* addr)
{
    u32 w[4];
    // The bytes are copied because addr may not be aligned for u32. The words print in the host's
    // byte order: on a little-endian machine the last word of the IPv6 loopback address reads
    // 01000000. Programs that parse the file expect this form.
    memcpy(w, addr, sizeof(w));
    seq_printf(f, "%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
}

void get_tcp6_sock(seq_file* f, struct sock* sk, int i)
{
    seq_printf(f, "%4d: ", i);
    seq_addr6(f, sk->sk_v6_rcv_saddr);
    seq_printf(f, ":%04X ", unsigned(be16_to_cpu(inet_sk(sk)->inet_sport)));
    seq_addr6(f, sk->sk_v6_daddr);
    seq_printf(f, ":%04X ", unsigned(be16_to_cpu(sk->sk_dport)));
    tcp_seq_show_sock_state(f, sk);
    seq_putc(f, '\n');
}

// A minisocket has no queues, owner or inode, so zeros fill those columns and keep the line in the
// common layout. The timer column shows 3, the code for TIME_WAIT.
void get_timewait6_sock(seq_file* f, inet_timewait_sock* tw, int i)
{
    seq_printf(f, "%4d: ", i);
    seq_addr6(f, tw->sk_v6_rcv_saddr);
    // sk_num is already in host order, unlike sk_dport below, which has to be converted.
    seq_printf(f, ":%04X ", unsigned(tw->sk_num));
    seq_addr6(f, tw->sk_v6_daddr);
    seq_printf(f, ":%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n", unsigned(be16_to_cpu(tw->sk_dport)),
               unsigned(tw->tw_substate), 0u, 0u, 3u,
               static_cast<unsigned long>(tcp_seq_ticks_left(tw->tw_timer.expires)), 0u, 0, 0, 0,
               int(refcount_read(&tw->sk_refcnt)), static_cast<void*>(tw));
}

// A request has no owner of its own, so the uid comes from its listener, translated into the user
// namespace of whoever opened the file. The timer column shows 1, for the SYN-ACK retransmission
// timer.
void get_openreq6(seq_file* f, request_sock* req, int i)
{
    seq_printf(f, "%4d: ", i);
    seq_addr6(f, req->sk_v6_rcv_saddr);
    seq_printf(f, ":%04X ", unsigned(req->sk_num));
    seq_addr6(f, req->sk_v6_daddr);
    seq_printf(f, ":%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n", unsigned(be16_to_cpu(req->sk_dport)),
               unsigned(TCP_SYN_RECV), 0u, 0u, 1u,
               static_cast<unsigned long>(tcp_seq_ticks_left(req->rsk_timer.expires)), unsigned(req->num_timeout),
               from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(req->rsk_listener)), 0, 0, 0,
               static_cast<void*>(req));
}

int tcp6_seq_show(seq_file* seq, void* v)
{
    // The iterator hands out this token before the first socket, and it must not be used as a
    // pointer to one.
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
        return 0;
    }
    auto* sk = static_cast<struct sock*>(v);
    int num = tcp_seq_num(seq);
    // The state decides the type. Minisockets and requests share just the leading fields with a
    // full socket, so sk_state must be read before a printing function is chosen.
    if (sk->sk_state == TCP_TIME_WAIT)
        get_timewait6_sock(seq, inet_twsk(sk), num);
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        get_openreq6(seq, inet_reqsk(sk), num);
    else
        get_tcp6_sock(seq, sk, num);
    return 0;
}

const seq_operations tcp6_seq_ops = {
    .start = tcp_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp6_seq_show,
};

// The iterator functions are shared with IPv4; the family tells them which sockets to return.
tcp_seq_afinfo tcp6_seq_afinfo = {.family = AF_INET6};

}  // namespace

int tcp6_proc_init(struct net* net)
{
    if (!proc_create_net_data("tcp6", 0444, net->proc_net, &tcp6_seq_ops, TCP_SEQ_ITER_SIZE, &tcp6_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void tcp6_proc_exit(struct net* net) { remove_proc_entry("tcp6", net->proc_net); }

EXPORT_SYMBOL(tcpv6_prot);

}  // namespace orvek
