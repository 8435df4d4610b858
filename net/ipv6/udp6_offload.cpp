// UDPv6 segmentation, receive offload and checksums.
//
// TODO(interim): not built yet; until it is, nothing is segmented or merged, no offload is registered
// and every checksum is taken as bad.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

namespace orvek {

sk_buff* udp6_ufo_fragment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EINVAL);
}

sk_buff* udp6_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

int udp6_gro_complete(sk_buff* skb, int nhoff)
{
    return -ENOSYS;
}

int udpv6_offload_init()
{
    return -1;
}

int udpv6_offload_exit()
{
    return -1;
}

int udp6_csum_init(sk_buff* skb, udphdr* uh, int proto)
{
    return 1;
}

void udp6_set_csum(bool nocheck, sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, int len) {}

}  // namespace orvek
