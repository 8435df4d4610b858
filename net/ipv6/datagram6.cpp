// IPv6 datagram socket support: connect, control messages, the error queue and path-MTU notices.
//
// TODO(interim): not built yet; until it is, connecting and control messages are refused
// (-EAFNOSUPPORT) and no error is queued.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/transp_v6.h>

namespace orvek {

int ip6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int ip6_datagram_connect_v6_only(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int __ip6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int ip6_datagram_dst_update(struct sock* sk, bool fix_sk_saddr)
{
    return -EAFNOSUPPORT;
}

void ip6_datagram_release_cb(struct sock* sk) {}

int ip6_datagram_send_ctl(struct net* net, struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6)
{
    return -EAFNOSUPPORT;
}

void ip6_datagram_recv_ctl(struct sock* sk, msghdr* msg, sk_buff* skb) {}

void ip6_datagram_recv_common_ctl(struct sock* sk, msghdr* msg, sk_buff* skb) {}

void ip6_datagram_recv_specific_ctl(struct sock* sk, msghdr* msg, sk_buff* skb) {}

void ipv6_icmp_error(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload) {}

void ipv6_local_error(struct sock* sk, int err, flowi6* fl6, u32 info) {}

void ipv6_local_rxpmtu(struct sock* sk, flowi6* fl6, u32 mtu) {}

int ipv6_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len)
{
    return -EAGAIN;
}

int ipv6_recv_rxpmtu(struct sock* sk, msghdr* msg, int len, int* addr_len)
{
    return -EAGAIN;
}

void __ip6_dgram_sock_seq_show(seq_file* seq, struct sock* sp, u16 srcp, u16 destp, int rqueue, int bucket) {}

}  // namespace orvek
