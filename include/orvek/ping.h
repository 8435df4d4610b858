// Ping sockets: datagram sockets of protocol ICMP that send Echo Requests
// and receive the matching replies. Each socket owns a 16-bit identifier
// (its local port number) that the kernel writes into every request it sends
// and uses to route replies and errors back to it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

namespace orvek {

struct msghdr;
struct seq_file;
struct net;

// Identifier table: sockets hashed by identifier and namespace.
constexpr int PING_HTABLE_SIZE = 64;
constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

// The sender's record of one request: its ICMP header, the user's message,
// the family and the running checksum of the data copied so far.
struct pingfakehdr {
    u8 icmph[8];
    msghdr* msg;
    u16 family;
    __wsum wcheck;
};

// The /proc/net/icmp walk state.
struct ping_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    int bucket;
    u16 family;
};

// Address-family pieces the IPv6 layer supplies at its start-up.
struct pingv6_ops_table {
    int (*ipv6_recv_error)(struct sock* sk, msghdr* msg, int len, int* addr_len);
    void (*ip6_datagram_recv_common_ctl)(struct sock* sk, msghdr* msg, sk_buff* skb);
    void (*ip6_datagram_recv_specific_ctl)(struct sock* sk, msghdr* msg, sk_buff* skb);
    int (*icmpv6_err_convert)(u8 type, u8 code, int* err);
    void (*ipv6_icmp_error)(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload);
    int (*ipv6_chk_addr)(struct net* net, const void* addr, const net_device* dev, int strict);
};

ORVEK_C_BEGIN
extern proto ping_prot;
extern pingv6_ops_table pingv6_ops;

int ping_init_sock(struct sock* sk);
void ping_close(struct sock* sk, long timeout);
int ping_bind(struct sock* sk, sockaddr* uaddr, int addr_len);
int ping_get_port(struct sock* sk, unsigned short ident);
int ping_hash(struct sock* sk);
void ping_unhash(struct sock* sk);
int ping_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int ping_common_sendmsg(int family, msghdr* msg, size_t len, void* user_icmph, size_t icmph_len);
int ping_getfrag(void* from, char* to, int offset, int fraglen, int odd, sk_buff* skb);
int ping_v4_sendmsg(struct sock* sk, msghdr* msg, size_t len);
int ping_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
int ping_queue_rcv_skb(struct sock* sk, sk_buff* skb);
// An Echo Reply (or Extended Echo Reply), data just behind its ICMP header:
// a clone is queued on the ping socket of its identifier; a drop reason, 0
// when taken. The buffer stays with the caller.
skb_drop_reason ping_rcv(sk_buff* skb);
// An ICMP error quoting an Echo Request this host sent (skb's data at the
// quoted IPv4 header, the quoted ICMP header offset bytes further), for the
// socket that sent it.
void ping_err(sk_buff* skb, int offset, u32 info);

void* ping_seq_start(seq_file* seq, loff_t* pos, u16 family);
void* ping_seq_next(seq_file* seq, void* v, loff_t* pos);
void ping_seq_stop(seq_file* seq, void* v);
void* ping_v4_seq_start(seq_file* seq, loff_t* pos);
int ping_v4_seq_show(seq_file* seq, void* v);
int ping_v4_proc_init_net(struct net* net);
void ping_v4_proc_exit_net(struct net* net);

// Start-up: clears the identifier table.
void ping_init();
// Registers (unregisters) /proc/net/icmp for every namespace.
int ping_proc_init();
void ping_proc_exit();
ORVEK_C_END

}  // namespace orvek
