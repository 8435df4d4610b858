// UDP and UDP-Lite over IPv6: the "UDPv6" and "UDPLITEv6" protocols, their
// hashes and socket lookup, receive, error and early-demultiplexing entries,
// the send and receive calls, the UDPv6 segmentation and receive offload,
// and the checksum helpers.
//
// Locking: as UDP over IPv4 (udp.h): the hash slots change under their
// locks and are read under RCU; the receive path runs in softirq context.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jump_label.h>
#include <orvek/netdev_features.h>
#include <orvek/sockptr.h>
#include <orvek/types.h>
#include <orvek/udp.h>

namespace orvek {

struct inet6_skb_parm;
struct list_head;
struct msghdr;
struct net;
struct proto;
struct seq_file;
struct sk_buff;
struct sock;
struct sockaddr;
struct socket;
struct udp_table;
struct udphdr;

// A UDP or UDP-Lite socket over IPv6: the UDP socket, its IPv6 part behind.
struct udp6_sock {
    udp_sock udp;
    ipv6_sock_info inet6;
};
// Where the IPv6 part lies: the first offset after the UDP socket that
// suits its alignment.
constexpr unsigned UDP6_INET6_OFFSET =
    unsigned((sizeof(udp_sock) + alignof(ipv6_sock_info) - 1) & ~(alignof(ipv6_sock_info) - 1));

ORVEK_C_BEGIN
extern proto udpv6_prot;
extern proto udplitev6_prot;
// On while some socket uses UDP encapsulation over IPv6.
extern static_key udpv6_encap_needed_key;
void udpv6_encap_enable();

// ---- Hashes and lookup ----
u32 ipv6_portaddr_hash(const struct net* net, const in6_addr* addr6, unsigned int port);
u32 udp6_ehashfn(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, be16 fport);
// Without a reference.
struct sock* __udp6_lib_lookup(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                               be16 dport, int dif, int sdif, struct udp_table* tbl, sk_buff* skb);
// With a reference, or null.
struct sock* udp6_lib_lookup(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                             be16 dport, int dif);
struct sock* udp6_lib_lookup_skb(const sk_buff* skb, be16 sport, be16 dport);

// ---- Receive and errors ----
int udpv6_rcv(sk_buff* skb);
int udplitev6_rcv(sk_buff* skb);
int __udp6_lib_rcv(sk_buff* skb, struct udp_table* udptable, int proto);
int udpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info);
int udplitev6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info);
int __udp6_lib_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info,
                   struct udp_table* udptable);
void udp_v6_early_demux(sk_buff* skb);

// ---- Socket calls ----
int udpv6_init_sock(struct sock* sk);
int udplitev6_sk_init(struct sock* sk);
int udpv6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int udpv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int udpv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen);
int udpv6_sendmsg(struct sock* sk, msghdr* msg, size_t len);
int udpv6_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
void udpv6_splice_eof(socket* sock);
int udp_v6_get_port(struct sock* sk, unsigned short snum);
void udp_v6_rehash(struct sock* sk);
void udpv6_destroy_sock(struct sock* sk);
int udp_v6_push_pending_frames(struct sock* sk);

// ---- Start-up ----
int udpv6_init();
void udpv6_exit();
int udplitev6_init();
void udplitev6_exit();
int udplite6_proc_init();
void udplite6_proc_exit();
int udp6_proc_init(struct net* net);
void udp6_proc_exit(struct net* net);

// ---- Offload and checksums ----
sk_buff* udp6_ufo_fragment(sk_buff* skb, netdev_features_t features);
sk_buff* udp6_gro_receive(list_head* head, sk_buff* skb);
int udp6_gro_complete(sk_buff* skb, int nhoff);
int udpv6_offload_init();
int udpv6_offload_exit();
// 0 when the packet may proceed, non-zero for a checksum or coverage error.
int udp6_csum_init(sk_buff* skb, udphdr* uh, int proto);
void udp6_set_csum(bool nocheck, sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, int len);
ORVEK_C_END

}  // namespace orvek
