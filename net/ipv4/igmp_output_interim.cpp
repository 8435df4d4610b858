// TODO(interim): IGMP messages leave straight through the device until the
// IPv4 output path exists: the source is the device's choice for the
// destination, the total length and header checksum are filled in here,
// and the link-layer header carries the group's mapped address. No copy is
// looped back to local members.
#include <orvek/arp.h>
#include <orvek/etherdevice.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

#include "igmp_internal.h"

namespace orvek {

int igmp_route_source(in_device* in_dev, be32 dst, be32* saddr)
{
    if (!(in_dev->dev->flags & IFF_UP))
        return -1;
    *saddr = inet_select_addr(in_dev->dev, dst, RT_SCOPE_UNIVERSE);
    return 0;
}

int igmp_xmit(sk_buff* skb, net_device* dev)
{
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    iphdr* iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16(u16(skb->len));
    ip_send_check(iph);
    u8 ha[32];
    if (dev->header_ops && dev->header_ops->create) {
        if (arp_mc_map(iph->daddr, ha, dev, 1) ||
            dev->header_ops->create(skb, dev, ETH_P_IP, ha, nullptr, skb->len) < 0) {
            kfree_skb(skb);
            return -1;
        }
    }
    return dev_queue_xmit(skb);
}

}  // namespace orvek
