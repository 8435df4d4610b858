// TCP over IPv6: the "TCPv6" protocol and its connection operations, the
// receive and backlog paths, SYN cookies, the TCPv6 receive offload and
// segmentation, connection-socket routing and transmit, and the resets,
// ACKs and ICMPv6 errors answered without a full socket.
//
// Locking: as TCP over IPv4; the receive path runs in softirq context and
// defers to the backlog when the socket is owned by a user.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/netdev_features.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct inet6_skb_parm;
struct inet_connection_sock_af_ops;
struct ipv6hdr;
struct list_head;
struct net;
struct proto;
struct request_sock;
struct sk_buff;
struct sock;
struct sockaddr;
struct tcp_fastopen_cookie;
struct tcphdr;

ORVEK_C_BEGIN
extern proto tcpv6_prot;
extern const inet_connection_sock_af_ops ipv6_specific;
extern const inet_connection_sock_af_ops ipv6_mapped;

// ---- The protocol ----
int tcp_v6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v6_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v6_init_sock(struct sock* sk);
int tcp_v6_rcv(sk_buff* skb);
int tcp_v6_do_rcv(struct sock* sk, sk_buff* skb);
void tcp_v6_early_demux(sk_buff* skb);
int tcp_v6_conn_request(struct sock* sk, sk_buff* skb);
struct sock* tcp_v6_syn_recv_sock(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                                  request_sock* req_unhash, bool* own_req,
                                  void (*opt_child_init)(struct sock* newsk, const struct sock* sk));
dst_entry* tcp_v6_route_req(const struct sock* sk, sk_buff* skb, flowi_any* fl, request_sock* req, u32 tw_isn);
int tcp_v6_send_synack(const struct sock* sk, dst_entry* dst, flowi_any* fl, request_sock* req, tcp_fastopen_cookie* foc,
                       int synack_type, sk_buff* syn_skb);
u32 tcp_v6_init_seq(const sk_buff* skb);
u32 tcp_v6_init_ts_off(const struct net* net, const sk_buff* skb);
void tcp_v6_send_check(struct sock* sk, sk_buff* skb);
void inet6_sk_rx_dst_set(struct sock* sk, const sk_buff* skb);
void tcp_v6_reqsk_destructor(request_sock* req);
int tcpv6_init();
void tcpv6_exit();
int tcp6_proc_init(struct net* net);
void tcp6_proc_exit(struct net* net);

// ---- SYN cookies ----
u32 __cookie_v6_init_sequence(const ipv6hdr* iph, const tcphdr* th, u16* mssp);
u32 cookie_v6_init_sequence(const sk_buff* skb, u16* mss);
int __cookie_v6_check(const ipv6hdr* iph, const tcphdr* th, u32 cookie);
struct sock* cookie_v6_check(struct sock* sk, sk_buff* skb);
u16 tcp_v6_get_syncookie(struct sock* sk, ipv6hdr* iph, tcphdr* th, u32* cookie);

// ---- Receive offload and segmentation ----
sk_buff* tcp6_gro_receive(list_head* head, sk_buff* skb);
int tcp6_gro_complete(sk_buff* skb, int thoff);
sk_buff* tcp6_gso_segment(sk_buff* skb, netdev_features_t features);
int tcpv6_offload_init();

// ---- Connection-socket routing and transmit ----
dst_entry* inet6_csk_route_req(const struct sock* sk, flowi6* fl6, const request_sock* req, u8 proto);
int inet6_csk_xmit(struct sock* sk, sk_buff* skb, flowi_any* fl);
dst_entry* inet6_csk_update_pmtu(struct sock* sk, u32 mtu);
void inet6_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr);

// ---- Resets, ACKs and ICMPv6 errors ----
void tcp_v6_send_reset(const struct sock* sk, sk_buff* skb);
void tcp_v6_reqsk_send_ack(const struct sock* sk, sk_buff* skb, request_sock* req);
int tcp_v6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info);
void tcp_v6_mtu_reduced(struct sock* sk);
ORVEK_C_END

}  // namespace orvek
