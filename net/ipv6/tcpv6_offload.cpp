// TCPv6 receive offload and segmentation.
//
// TODO(interim): not built yet; until it is, nothing is merged or segmented (-EINVAL) and no offload
// is registered.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/tcp6.h>

namespace orvek {

sk_buff* tcp6_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

int tcp6_gro_complete(sk_buff* skb, int thoff)
{
    return 0;
}

sk_buff* tcp6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EINVAL);
}

int tcpv6_offload_init()
{
    return -1;
}

}  // namespace orvek
