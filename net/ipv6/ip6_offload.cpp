// IPv6 segmentation and receive offload, with the tunnel variants, and the boot-time registration of
// the IPv6 packet offload.
//
// TODO(interim): not built yet; until it is, no offload is registered and the callbacks refuse
// (-EPROTONOSUPPORT, no merge, -ENOSYS).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_offload_init()
{
    return 0;
}

int ipv6_exthdrs_offload_init()
{
    return -1;
}

sk_buff* ipv6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EPROTONOSUPPORT);
}

sk_buff* ipv6_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

int ipv6_gro_complete(sk_buff* skb, int nhoff)
{
    return -ENOSYS;
}

sk_buff* sit_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EINVAL);
}

sk_buff* ip6ip6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EINVAL);
}

sk_buff* ip4ip6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EINVAL);
}

sk_buff* sit_ip6ip6_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

sk_buff* ip4ip6_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

int sit_gro_complete(sk_buff* skb, int nhoff)
{
    return -ENOSYS;
}

int ip6ip6_gro_complete(sk_buff* skb, int nhoff)
{
    return -ENOSYS;
}

int ip4ip6_gro_complete(sk_buff* skb, int nhoff)
{
    return -ENOSYS;
}

}  // namespace orvek
