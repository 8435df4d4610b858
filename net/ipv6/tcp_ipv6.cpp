// TCP over IPv6: the "TCPv6" protocol, connect, receive and the backlog, requests and their routes,
// early demux and /proc/net/tcp6.
//
// TODO(interim): not built yet; until it is, every entry refuses (-EAFNOSUPPORT) or drops the
// packet, and the request records (which the SYN cookies name) have no slab, route or SYN-ACK hook.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/tcp6.h>

#include "tcp_ipv6_internal.h"

namespace orvek {

proto tcpv6_prot = {};

// The request records: the slab is made at registration; the request
// routing and SYN-ACK hooks wait for the IPv6 passive open.
request_sock_ops tcp6_request_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v6_reqsk_send_ack,
    .send_reset = tcp_v6_send_reset,
    .destructor = tcp_v6_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_sock_ops tcp6_request_af_ops = {
    .mss_clamp = IPV6_MIN_MTU - sizeof(tcphdr) - sizeof(ipv6hdr),
    .cookie_init_seq = cookie_v6_init_sequence,
    .route_req = nullptr,
    .init_seq = tcp_v6_init_seq,
    .init_ts_off = tcp_v6_init_ts_off,
    .send_synack = nullptr,
};

int tcp_v6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int tcp_v6_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int tcp_v6_init_sock(struct sock* sk)
{
    return -EAFNOSUPPORT;
}

int tcp_v6_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int tcp_v6_do_rcv(struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

void tcp_v6_early_demux(sk_buff* skb) {}

int tcp_v6_conn_request(struct sock* sk, sk_buff* skb)
{
    return -EAFNOSUPPORT;
}

struct sock* tcp_v6_syn_recv_sock(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst, request_sock* req_unhash, bool* own_req,
                                  void (*opt_child_init)(struct sock* newsk, const struct sock* sk))
{
    return nullptr;
}

dst_entry* tcp_v6_route_req(const struct sock* sk, sk_buff* skb, flowi6* fl6, request_sock* req)
{
    return nullptr;
}

int tcp_v6_send_synack(const struct sock* sk, dst_entry* dst, flowi6* fl6, request_sock* req, void* foc, int synack_type, sk_buff* syn_skb)
{
    return -ENOMEM;
}

u32 tcp_v6_init_seq(const sk_buff* skb)
{
    return 0;
}

u32 tcp_v6_init_ts_off(const struct net* net, const sk_buff* skb)
{
    return 0;
}

void tcp_v6_send_check(struct sock* sk, sk_buff* skb) {}

void inet6_sk_rx_dst_set(struct sock* sk, const sk_buff* skb) {}

void tcp_v6_reqsk_destructor(request_sock* req)
{
    tcp_request_sock* treq = tcp_rsk(req);
    kfree(treq->ipv6_opt);
    treq->ipv6_opt = nullptr;
    consume_skb(treq->pktopts);
    treq->pktopts = nullptr;
}

int tcpv6_init()
{
    return -EAFNOSUPPORT;
}

void tcpv6_exit() {}

int tcp6_proc_init(struct net* net)
{
    return 0;
}

void tcp6_proc_exit(struct net* net) {}

}  // namespace orvek
