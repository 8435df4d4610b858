// IPv6 segmentation and receive offload, with the tunnel variants, and the boot-time registration of
// the IPv6 packet offload.
//
// The routing and destination-options records are built: the walkers step over those headers.
//
// TODO(interim): the segmentation and receive-offload callbacks are not built yet; until they are, they
// refuse (-EPROTONOSUPPORT, no merge, -ENOSYS), and boot registers neither the IPv6 packet offload nor
// the tunnel records (a receive callback that neither merges nor flushes would hold every IPv6 packet
// in the device core's merge lists); ipv6_offload_init is not a boot step yet, as the packet
// offload it registers is not built (its first step, TCP's IPv6 offload, is).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/tcp6.h>

namespace orvek {

namespace {

constexpr unsigned char NEXTHDR_ROUTING_NUM = 43, NEXTHDR_DEST_NUM = 60;

// Headers the segmentation and merge walkers skip; they have no callbacks of their own.
const net_offload rthdr_offload = {{}, INET6_PROTO_GSO_EXTHDR};
const net_offload dstopt_offload = {{}, INET6_PROTO_GSO_EXTHDR};

}  // namespace

int ipv6_exthdrs_offload_init()
{
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING_NUM);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST_NUM);
    if (ret)
        inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING_NUM);
    return ret;
}

int ipv6_offload_init()
{
    if (tcpv6_offload_init() < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
    return 0;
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
