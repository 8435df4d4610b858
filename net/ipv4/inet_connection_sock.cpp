// The connection socket's own services: its three timers, the child a
// listener clones for a completed request, final destruction and the
// forced close of a child that could not be completed, and the routes of a
// request's SYN-ACK, of a child and of a socket after an MTU decrease.
//
// Timers run in softirq context; each armed timer holds a socket reference
// that stopping it gives back (sk_reset_timer / sk_stop_timer). The child
// is made in softirq context while the listener is locked for bottom-half
// users and comes back holding its own lock's spin face.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ipv6_sock.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/sock_stream.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/xfrm.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The flow of a request's replies and of its child: from the request's
// addresses, ports and incoming device, with the listener's TOS, scope and
// owner. A received source route sends the replies to its first hop.
void inet_csk_req_flow(const struct sock* sk, ipv4_flow* fl4, const request_sock* req, const ip_opts_rcu* opt)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    *fl4 = {};
    fl4->flowi4_oif = req->sk_bound_dev_if;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = treq->req_mark;
    fl4->flowi4_tos = u8(inet_sk(sk)->tos & IPTOS_RT_MASK);
    fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = u8(sk->sk_protocol);
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
        fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
    fl4->daddr = opt && opt->opt.srr_off ? opt->opt.first_hop : req->sk_daddr;
    fl4->saddr = req->sk_rcv_saddr;
    fl4->fl4_dport = req->sk_dport;
    fl4->fl4_sport = cpu_to_be16(req->sk_num);
    fl4->flowi4_uid = sk->sk_uid;
}

// The route of that flow, or null. A strict source route may not go
// through a gateway.
dst_entry* inet_csk_route_flow(const struct sock* sk, ipv4_flow* fl4, const request_sock* req)
{
    rcu_read_guard g;
    const ip_opts_rcu* opt = rcu_dereference(tcp_rsk(req)->ip_opt);
    inet_csk_req_flow(sk, fl4, req, opt);
    rtable* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    if (IS_ERR(rt))
        return nullptr;
    if (opt && (opt->opt.opt_flags & IPOPT_F_STRICT_ROUTE) && rt->rt_uses_gateway) {
        ip_rt_put(rt);
        return nullptr;
    }
    return &rt->dst;
}

// A new route for the socket's own flow, installed as its cached route.
dst_entry* inet_csk_rebuild_route(struct sock* sk, ipv4_flow* fl4)
{
    inet_sock* inet = inet_sk(sk);
    be32 daddr = sk->sk_daddr;
    rcu_read_guard g;
    const ip_opts_rcu* opt = rcu_dereference(inet->inet_opt);
    if (opt && opt->opt.srr_off)
        daddr = opt->opt.first_hop;
    *fl4 = {};
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_tos = u8((inet->tos & IPTOS_RT_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = u8(sk->sk_protocol);
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
        fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
    fl4->daddr = daddr;
    fl4->saddr = inet->inet_saddr;
    fl4->fl4_dport = sk->sk_dport;
    fl4->fl4_sport = inet->inet_sport;
    fl4->flowi4_uid = sk->sk_uid;
    rtable* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    if (IS_ERR(rt))
        return nullptr;
    sk_setup_caps(sk, &rt->dst);
    return &rt->dst;
}

}  // namespace

// ---- Timers ----

void inet_csk_init_xmit_timers(struct sock* sk, void (*retransmit_handler)(timer*), void (*delack_handler)(timer*),
                               void (*keepalive_handler)(timer*))
{
    inet_connection_sock* icsk = inet_csk(sk);
    timer_setup(&icsk->retransmit_timer, retransmit_handler, 0);
    timer_setup(&icsk->delack_timer, delack_handler, 0);
    timer_setup(&sk->sk_timer, keepalive_handler, 0);
    icsk->pending = icsk->ack.pending = 0;
}

void inet_csk_clear_xmit_timers(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->pending = icsk->ack.pending = 0;
    sk_stop_timer(sk, &icsk->retransmit_timer);
    sk_stop_timer(sk, &icsk->delack_timer);
    sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_clear_xmit_timers_sync(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->pending = icsk->ack.pending = 0;
    sk_stop_timer_sync(sk, &icsk->retransmit_timer);
    sk_stop_timer_sync(sk, &icsk->delack_timer);
    sk_stop_timer_sync(sk, &sk->sk_timer);
}

void inet_csk_delete_keepalive_timer(struct sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(struct sock* sk, unsigned long len)
{
    sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

// ---- Children ----

struct sock* inet_csk_clone_lock(const struct sock* sk, const request_sock* req, gfp_t priority)
{
    struct sock* newsk = sk_clone_lock(sk, priority);
    if (!newsk)
        return nullptr;
    inet_connection_sock* newicsk = inet_csk(newsk);
    const tcp_request_sock* treq = tcp_rsk(req);
    inet_sk_set_state(newsk, TCP_SYN_RECV);
    newicsk->bind_bucket = nullptr;
    newicsk->bind2_bucket = nullptr;
    newsk->sk_dport = req->sk_dport;
    newsk->sk_num = req->sk_num;
    inet_sk(newsk)->inet_sport = cpu_to_be16(req->sk_num);
    // Listeners are freed after a grace period; their children need not be.
    sock_reset_flag(newsk, SOCK_RCU_FREE);
    inet_sk(newsk)->mc_list = nullptr;
    // An IPv6 child's IPv6 part is its own record, not its listener's, and
    // holds none of the listener's lists, options or packets: the family
    // gives it its own copies, and a child that fails before that frees
    // nothing of the listener's.
    if (newsk->sk_family == AF_INET6 && newsk->sk_prot->inet6_info_offset) {
        auto* newnp =
            reinterpret_cast<ipv6_sock_info*>(reinterpret_cast<u8*>(newsk) + newsk->sk_prot->inet6_info_offset);
        inet_sk(newsk)->pinet6 = newnp;
        newnp->mc_memberships = nullptr;
        newnp->ac_memberships = nullptr;
        newnp->flowlabel_list = nullptr;
        newnp->sticky_opts = nullptr;
        newnp->latched_rx_opts = nullptr;
        newnp->pending_pmtu = nullptr;
        newnp->cork_state = {};
    }
    newsk->sk_mark = treq->req_mark;
    atomic64_set(&newsk->sk_cookie, s64(treq->req_cookie));
    newicsk->retransmits = 0;
    newicsk->backoff = 0;
    newicsk->probes_out = 0;
    newicsk->probes_tstamp = 0;
    memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
    if (newicsk->ulp_ops && newicsk->ulp_ops->clone)
        newicsk->ulp_ops->clone(req, newsk, priority);
    return newsk;
}

void inet_csk_destroy_sock(struct sock* sk)
{
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(!sk_unhashed(sk));
    // A local port without a bucket would never be given back.
    WARN_ON(sk->sk_num && !inet_csk(sk)->bind_bucket);
    sk->sk_prot->destroy(sk);
    sk_stream_kill_queues(sk);
    xfrm_sk_free_policy(sk);
    --*sk->sk_prot->orphan_count;
    sock_put(sk);
}

void inet_csk_prepare_for_destroy_sock(struct sock* sk)
{
    if (sk_is_tcp(sk))
        tcp_sk(sk)->bpf_sock_ops_cb_flags = 0;
    sock_set_flag(sk, SOCK_DEAD);
    ++*sk->sk_prot->orphan_count;
}

void inet_csk_prepare_forced_close(struct sock* sk)
{
    bh_unlock_sock(sk);
    sock_put(sk);
    inet_csk_prepare_for_destroy_sock(sk);
    // Destruction must not expect a bind bucket for a port never taken.
    sk->sk_num = 0;
}

// ---- Routes ----

dst_entry* inet_csk_route_req(const struct sock* sk, ipv4_flow* fl4, const request_sock* req)
{
    return inet_csk_route_flow(sk, fl4, req);
}

dst_entry* inet_csk_route_child_sock(const struct sock* sk, struct sock* newsk, const request_sock* req)
{
    return inet_csk_route_flow(sk, &inet_sk(newsk)->cork.fl, req);
}

dst_entry* inet_csk_update_pmtu(struct sock* sk, u32 mtu)
{
    ipv4_flow* fl4 = &inet_sk(sk)->cork.fl;
    dst_entry* dst = __sk_dst_check(sk, 0);
    if (!dst) {
        dst = inet_csk_rebuild_route(sk, fl4);
        if (!dst)
            return nullptr;
    }
    if (dst->family_ops->update_pmtu)
        dst->family_ops->update_pmtu(dst, sk, nullptr, mtu, true);
    // The update may have replaced the route.
    dst = __sk_dst_check(sk, 0);
    if (!dst)
        dst = inet_csk_rebuild_route(sk, fl4);
    return dst;
}

void inet_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr)
{
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = sk->sk_daddr;
    sin->sin_port = sk->sk_dport;
}

int inet_rtx_syn_ack(const struct sock* parent, request_sock* req)
{
    int err = req->rsk_ops->rtx_syn_ack(parent, req);
    if (!err)
        req->num_retrans++;
    return err;
}

}  // namespace orvek
