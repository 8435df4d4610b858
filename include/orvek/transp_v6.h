// The IPv6 datagram transports beside UDP: raw IPv6 sockets, the datagram
// socket support they share with UDP and ping (connect, control messages,
// the error queue and path-MTU notices), and ICMPv6 ping sockets.
//
// Locking: raw sockets are hashed in raw_v6_hashinfo (raw.h's rules); the
// socket calls run under the socket lock.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/raw.h>
#include <orvek/sock.h>
#include <orvek/types.h>

namespace orvek {

struct msghdr;
struct net;
struct seq_file;
struct sk_buff;

// ---- Per-send settings ----

// What one sendmsg's control messages set: the socket-level settings, hop
// limit and traffic class (-1: not given), GSO size, don't-fragment (-1:
// the socket's default) and the extension headers being built.
struct ipv6_send_cookie {
    sockcm_cookie sockc;
    s16 hlimit;
    s16 tclass;
    u16 gso_size;
    s8 dontfrag;
    ipv6_txoptions* opt;
};

inline void ipv6_send_cookie_init(ipv6_send_cookie* ipc6)
{
    *ipc6 = ipv6_send_cookie{};
    ipc6->hlimit = -1;
    ipc6->tclass = -1;
    ipc6->dontfrag = -1;
}

// What an IPv6 datagram send (UDP, raw, ping) holds until it returns: the
// flow label it looked up, the reference it took on the socket's sticky
// options, and its route. The destructor releases them however the send
// returns; a send that hands the route on takes it out first (take_dst).
class ip6_send_hold {
public:
    ip6_send_hold() = default;
    ~ip6_send_hold()
    {
        dst_release(dst);
        txopt_put(opt_to_free);
        fl6_sock_release(flowlabel);
    }
    ip6_send_hold(const ip6_send_hold&) = delete;
    ip6_send_hold& operator=(const ip6_send_hold&) = delete;

    dst_entry* take_dst()
    {
        dst_entry* d = dst;
        dst = nullptr;
        return d;
    }

    ip6_flowlabel* flowlabel = nullptr;
    ipv6_txoptions* opt_to_free = nullptr;
    dst_entry* dst = nullptr;
};

// The socket's sticky options with a reference, or null.
inline ipv6_txoptions* txopt_get(ipv6_sock_info* np)
{
    rcu_read_guard g;
    ipv6_txoptions* opt = rcu_dereference(np->sticky_opts);
    if (opt && !refcount_inc_not_zero(&opt->refcnt))
        opt = nullptr;
    return opt;
}

ORVEK_C_BEGIN
// The steps of an IPv6 datagram send, in the order a send takes them.
// The socket's label of the value the send names (hold->flowlabel); -EINVAL
// when labels may be owned and the socket owns none of it.
int ip6_send_flowlabel(struct sock* sk, be32 label, ip6_send_hold* hold);
// The flow information a send's name gives: its traffic class and flow
// label when the socket sends flow information, else none.
be32 ip6_send_name_flowinfo(const ipv6_sock_info* np, const sockaddr_in6* sin6);
// The flow information a send's name gives (ip6_send_name_flowinfo), taken
// into the flow, with the label held when it names one (ip6_send_flowlabel's
// -EINVAL for one the socket may not use).
int ip6_send_name_flowlabel(struct sock* sk, const sockaddr_in6* sin6, flowi6* fl6, ip6_send_hold* hold);
// The flow's label held, when it names one and none is held yet
// (ip6_send_flowlabel's error).
int ip6_send_hold_label(struct sock* sk, const flowi6* fl6, ip6_send_hold* hold);
// The control messages of a send, read into options built in *space (and
// into the flow and the cookie, whose opt they become), then the flow's
// label held (ip6_send_hold_label); *optp is the options, or null when they
// gave no extension header. 0, or the messages' or the label's error.
int ip6_send_ctl(struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6, ipv6_txoptions* space,
                 ip6_send_hold* hold, ipv6_txoptions** optp);
// The options the send goes out with: opt (from its control messages; null
// for none), else the socket's sticky options (their reference held),
// merged with the flow label's and fixed up in *space.
ipv6_txoptions* ip6_send_options(ipv6_sock_info* np, ipv6_txoptions* opt, ipv6_txoptions* space,
                                 ip6_send_hold* hold);
// The flow's addresses: the destination (:: is this host, the loopback
// address) and, when the send chose none, the socket's bound source.
void ip6_send_flow_addrs(const ipv6_sock_info* np, const in6_addr* daddr, flowi6* fl6);
// A flow without an interface takes the socket's multicast interface for a
// multicast destination (true returned) or its unicast one.
bool ip6_send_oif(ipv6_sock_info* np, flowi6* fl6);
// The traffic class (the socket's unless the message set one) and the flow
// label as the flow's flow information.
void ip6_send_flowinfo(const ipv6_sock_info* np, ipv6_send_cookie* ipc6, flowi6* fl6);
// The hop limit, unless the message set one: the socket's multicast hops
// for a multicast destination, else its unicast hops when set, else the
// route's.
void ip6_send_hoplimit(const ipv6_sock_info* np, ipv6_send_cookie* ipc6, const flowi6* fl6, dst_entry* dst);
ORVEK_C_END

// ---- Raw IPv6 sockets ----

// The ICMPv6 type filter: bit t of word t / 32 set = type t is not
// delivered. The only part user memory may reach.
struct icmp6_filter {
    u32 data[8];
};
static_assert(sizeof(icmp6_filter) == 32);
constexpr int ICMPV6_FILTER = 1;  // the option at level SOL_ICMPV6

struct raw6_socket {
    inet_sock inet;
    u32 checksum;  // the kernel computes and verifies a checksum
    u32 offset;    // where it lies in the transport data
    icmp6_filter filter;
    ipv6_sock_info inet6;
};

inline raw6_socket* raw6_sk(const struct sock* sk)
{
    return reinterpret_cast<raw6_socket*>(const_cast<struct sock*>(sk));
}

ORVEK_C_BEGIN
extern raw_hashinfo raw_v6_hashinfo;
extern proto rawv6_prot;
extern const proto_ops raw6_socket_ops;
// True when at least one raw socket took a copy.
bool raw6_local_deliver(sk_buff* skb, int nexthdr);
void raw6_icmp_error(sk_buff* skb, int nexthdr, u8 type, u8 code, int inner_offset, be32 info);
bool raw_v6_match(struct net* net, const struct sock* sk, unsigned short num, const in6_addr* loc_addr,
                  const in6_addr* rmt_addr, int dif, int sdif);
int rawv6_rcv(struct sock* sk, sk_buff* skb);
int rawv6_init();
void rawv6_exit();
int raw6_proc_init();
void raw6_proc_exit();

// ---- Datagram socket support ----
int ip6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int ip6_datagram_connect_v6_only(struct sock* sk, sockaddr* uaddr, int addr_len);
int __ip6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int ip6_datagram_dst_update(struct sock* sk, bool fix_sk_saddr);
void ip6_datagram_release_cb(struct sock* sk);
int ip6_datagram_send_ctl(struct net* net, struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6);
void ip6_datagram_recv_ctl(struct sock* sk, msghdr* msg, sk_buff* skb);
void ip6_datagram_recv_common_ctl(struct sock* sk, msghdr* msg, sk_buff* skb);
void ip6_datagram_recv_specific_ctl(struct sock* sk, msghdr* msg, sk_buff* skb);
void ipv6_icmp_error(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload);
void ipv6_local_error(struct sock* sk, int err, flowi6* fl6, u32 info);
void ipv6_local_rxpmtu(struct sock* sk, flowi6* fl6, u32 mtu);
int ipv6_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len);
int ipv6_recv_rxpmtu(struct sock* sk, msghdr* msg, int len, int* addr_len);
void __ip6_dgram_sock_seq_show(seq_file* seq, struct sock* sp, u16 srcp, u16 destp, int rqueue, int bucket);

// ---- ICMPv6 ping sockets ----
extern proto pingv6_prot;
int ping_v6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int ping_v6_sendmsg(struct sock* sk, msghdr* msg, size_t len);
void* ping_v6_seq_start(seq_file* seq, loff_t* pos);
int ping_v6_seq_show(seq_file* seq, void* v);
int ping_v6_proc_init_net(struct net* net);
void ping_v6_proc_exit_net(struct net* net);
int pingv6_init();
void pingv6_exit();
ORVEK_C_END

}  // namespace orvek
