// UDP and UDP-Lite over IPv6: the protocols, hashes and lookup, receive, errors, early demux and the
// socket calls.
//
// TODO(interim): not built yet; until it is, no socket is found, every datagram is dropped and the
// socket calls refuse (-EAFNOSUPPORT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

namespace orvek {

proto udpv6_prot = {};
proto udplitev6_prot = {};
static_key udpv6_encap_needed_key = {};

void udpv6_encap_enable() {}

u32 udp6_ehashfn(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, be16 fport)
{
    return 0;
}

struct sock* __udp6_lib_lookup(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr, be16 dport, int dif, int sdif, struct udp_table* tbl, sk_buff* skb)
{
    return nullptr;
}

struct sock* udp6_lib_lookup(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr, be16 dport, int dif)
{
    return nullptr;
}

struct sock* udp6_lib_lookup_skb(const sk_buff* skb, be16 sport, be16 dport)
{
    return nullptr;
}

int udpv6_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int udplitev6_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int __udp6_lib_rcv(sk_buff* skb, struct udp_table* udptable, int proto)
{
    kfree_skb(skb);
    return 0;
}

int udpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return 0;
}

int udplitev6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return 0;
}

int __udp6_lib_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info, struct udp_table* udptable)
{
    return 0;
}

void udp_v6_early_demux(sk_buff* skb) {}

int udpv6_init_sock(struct sock* sk)
{
    return -EAFNOSUPPORT;
}

int udplitev6_sk_init(struct sock* sk)
{
    return -EAFNOSUPPORT;
}

int udpv6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int udpv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return -EAFNOSUPPORT;
}

int udpv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    return -EAFNOSUPPORT;
}

int udpv6_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    return -EAFNOSUPPORT;
}

int udpv6_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    return -EAFNOSUPPORT;
}

void udpv6_splice_eof(socket* sock) {}

int udp_v6_get_port(struct sock* sk, unsigned short snum)
{
    return -EAFNOSUPPORT;
}

void udp_v6_rehash(struct sock* sk) {}

void udpv6_destroy_sock(struct sock* sk) {}

int udp_v6_push_pending_frames(struct sock* sk)
{
    return -EAFNOSUPPORT;
}

int udpv6_init()
{
    return -EAFNOSUPPORT;
}

void udpv6_exit() {}

int udplitev6_init()
{
    return -EAFNOSUPPORT;
}

void udplitev6_exit() {}

int udplite6_proc_init()
{
    return -EAFNOSUPPORT;
}

void udplite6_proc_exit() {}

int udp6_proc_init(struct net* net)
{
    return 0;
}

void udp6_proc_exit(struct net* net) {}

}  // namespace orvek
