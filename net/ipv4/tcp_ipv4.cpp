// TCP over IPv4: receive, the protocol and address-family tables and
// connect.
//
// TODO(interim): not built yet: IPv4 receive, the operation tables' functions
// and connect (the tables are filled but not registered). Each function below
// fails safe: it reports -EOPNOTSUPP (or the error its callers expect), drops
// the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip_options.h>
#include <orvek/iphdr.h>
#include <orvek/net_namespace.h>
#include <orvek/slab.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include <cstddef>

#include "tcp_internal.h"

namespace orvek {

int tcp_v4_rcv(sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

int tcp_v4_do_rcv(struct sock* sk, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

bool tcp_add_backlog(struct sock* sk, sk_buff* skb, skb_drop_reason* reason)
{
    *reason = SKB_DROP_REASON_NOT_SPECIFIED;
    return true;
}

int tcp_v4_early_demux(sk_buff* skb)
{
    return 0;
}

void inet_sk_rx_dst_set(struct sock* sk, const sk_buff* skb) {}

int tcp_filter(struct sock* sk, sk_buff* skb)
{
    return -EOPNOTSUPP;
}

int tcp_v4_init_sock(struct sock* sk)
{
    return -EOPNOTSUPP;
}

void tcp_v4_destroy_sock(struct sock* sk) {}

int tcp_v4_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EOPNOTSUPP;
}

void tcp_v4_send_check(struct sock* sk, sk_buff* skb) {}

void __tcp_v4_send_check(sk_buff* skb, be32 saddr, be32 daddr) {}

int tcp_v4_conn_request(struct sock* sk, sk_buff* skb)
{
    return 0;
}

struct sock* tcp_v4_syn_recv_sock(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst, request_sock* req_unhash, bool* own_req)
{
    return nullptr;
}

u16 tcp_v4_get_syncookie(struct sock* sk, iphdr* iph, tcphdr* th, u32* cookie)
{
    return 0;
}

// Unsent data below the connection's low-water mark (or the namespace's)
// leaves room to write; wake doubles the test for a waiting writer.
bool tcp_stream_memory_free(const struct sock* sk, int wake)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 notsent_bytes = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
    u32 lowat = READ_ONCE(tp->notsent_lowat);
    if (!lowat)
        lowat = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
    return (notsent_bytes << wake) < lowat;
}

void tcp_v4_fill_cb(sk_buff* skb, const iphdr* iph, const tcphdr* th) {}

void tcp_v4_restore_cb(sk_buff* skb) {}

int tcp_v4_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EOPNOTSUPP;
}

u32 tcp_v4_init_seq(const sk_buff* skb)
{
    return 0;
}

u32 tcp_v4_init_ts_off(const net* net, const sk_buff* skb)
{
    return 0;
}

dst_entry* tcp_v4_route_req(const struct sock* sk, sk_buff* skb, ipv4_flow* fl, request_sock* req, u32 tw_isn)
{
    return nullptr;
}

void tcp_v4_reqsk_destructor(request_sock* req) {}

int tcp_v4_send_synack(const struct sock* sk, dst_entry* dst, ipv4_flow* fl, request_sock* req, tcp_fastopen_cookie* foc, int synack_type, sk_buff* syn_skb)
{
    return -EOPNOTSUPP;
}

// The tables are complete; the stream entry that would make sockets of
// them is not registered yet, so nothing reaches the functions above.
request_sock_ops tcp_v4_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(tcp_request_sock),
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .cookie_init_seq = cookie_v4_init_sequence,
    .route_req = tcp_v4_route_req,
    .init_seq = tcp_v4_init_seq,
    .init_ts_off = tcp_v4_init_ts_off,
    .send_synack = tcp_v4_send_synack,
};

timewait_sock_ops tcp_v4_timewait_sock_ops = {
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

const inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

proto tcp_prot = {
    .close = tcp_close,
    .pre_connect = tcp_v4_pre_connect,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .splice_eof = tcp_splice_eof,
    .backlog_rcv = tcp_v4_do_rcv,
    .bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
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
    .obj_size = sizeof(tcp_sock),
    .slab_flags = SLAB_TYPESAFE_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_v4_request_sock_ops,
    .twsk_prot = &tcp_v4_timewait_sock_ops,
    .name = "TCP",
    .diag_destroy = tcp_abort,
};

}  // namespace orvek
