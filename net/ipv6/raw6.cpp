// Raw IPv6 sockets.
//
// TODO(interim): not built yet; until it is, no raw socket is registered or takes a packet.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/transp_v6.h>

namespace orvek {

raw_hashinfo raw_v6_hashinfo = {};
proto rawv6_prot = {};
const proto_ops raw6_socket_ops = {.family = 10};

bool raw6_local_deliver(sk_buff* skb, int nexthdr)
{
    return false;
}

void raw6_icmp_error(sk_buff* skb, int nexthdr, u8 type, u8 code, int inner_offset, be32 info) {}

bool raw_v6_match(struct net* net, const struct sock* sk, unsigned short num, const in6_addr* loc_addr, const in6_addr* rmt_addr, int dif, int sdif)
{
    return false;
}

int rawv6_rcv(struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int rawv6_init()
{
    return -EAFNOSUPPORT;
}

void rawv6_exit() {}

int raw6_proc_init()
{
    return -EAFNOSUPPORT;
}

void raw6_proc_exit() {}

}  // namespace orvek
