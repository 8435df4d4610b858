// Refragmentation for actions that send a packet to a device: a packet
// reassembled on receive keeps the size of its largest fragment (MRU) in
// its tc control area, and leaves again as fragments no larger than that,
// each with the packet's own link-layer header in front.
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/ratelimit.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr unsigned MAX_L2_LEN = VLAN_ETH_HLEN;  // 18
constexpr unsigned SAVED_CB_LEN = 28;           // length, queue, class id, kind data

// What every fragment of the packet being cut gets back; one packet at a
// time on this single-CPU build (the transmit path runs with bottom halves
// disabled, and all fragments leave before the next packet).
struct sch_frag_data {
    unsigned long dst;
    u8 cb[SAVED_CB_LEN];
    be16 inner_protocol;
    // The out-of-band tag, kept whole (its DEI bit included) with a
    // separate presence mark.
    bool vlan_present;
    u16 vlan_tci;
    be16 vlan_proto;
    unsigned int l2_len;
    u8 l2_data[MAX_L2_LEN];
    int (*xmit)(sk_buff* skb);
};
static_assert(sizeof(struct qdisc_skb_cb) >= SAVED_CB_LEN);

sch_frag_data frag_data;

int sch_frag_xmit(struct net*, struct sock*, sk_buff* skb)
{
    sch_frag_data* data = &frag_data;
    if (skb_cow(skb, data->l2_len) < 0) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    skb->dst_ref = data->dst;
    if (data->dst && !(data->dst & SKB_DST_NOREF))
        dst_hold(skb_dst(skb));
    memcpy(skb->cb, data->cb, SAVED_CB_LEN);
    skb->inner_protocol = data->inner_protocol;
    if (data->vlan_present)
        __vlan_hwaccel_put_tag(skb, data->vlan_proto, data->vlan_tci);
    else
        skb->vlan_all = 0;
    u8* l2 = static_cast<u8*>(skb_push(skb, data->l2_len));
    memcpy(l2, data->l2_data, data->l2_len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, csum_partial(l2, int(data->l2_len), 0));
    skb_reset_mac_header(skb);
    return data->xmit(skb);
}

void sch_frag_prepare_frag(sk_buff* skb, int (*xmit)(sk_buff* skb), size_t ip_cb_size)
{
    sch_frag_data* data = &frag_data;
    data->dst = skb->dst_ref;
    memcpy(data->cb, skb->cb, SAVED_CB_LEN);
    data->xmit = xmit;
    data->inner_protocol = skb->inner_protocol;
    data->vlan_present = skb_vlan_tag_present(skb);
    data->vlan_tci = data->vlan_present ? skb->vlan_tci : 0;
    data->vlan_proto = skb->vlan_proto;
    data->l2_len = unsigned(skb_network_offset(skb));
    memcpy(data->l2_data, skb->data, data->l2_len);
    memset(skb->cb, 0, ip_cb_size);
    skb_pull(skb, data->l2_len);
}

unsigned int sch_frag_dst_get_mtu(const dst_entry* dst) { return READ_ONCE(dst->device->mtu); }

dst_ops sch_frag_dst_ops = [] {
    dst_ops o{};
    o.family = AF_UNSPEC;
    o.mtu = sch_frag_dst_get_mtu;
    return o;
}();

// The protocol beneath up to seven VLAN tags in the data.
be16 frag_protocol(const sk_buff* skb)
{
    be16 type = skb->protocol;
    unsigned depth = ETH_HLEN;
    for (int i = 0; i < 7 && eth_type_vlan(type); i++) {
        u8 vh[4];
        if (skb_copy_bits(skb, int(depth), vh, 4))
            return be16{};
        memcpy(&type, vh + 2, 2);
        depth += VLAN_HLEN;
    }
    return type;
}

// Runs the family's fragmenter with the temporary route dst (on the
// packet's device, not counted) in place of the packet's own, whose
// reference is dropped afterwards when it was counted.
int frag_on_route(struct net* net, sk_buff* skb, dst_entry* dst,
                  int (*fragment)(struct net* net, struct sock* sk, sk_buff* skb,
                                  int (*output)(struct net*, struct sock*, sk_buff*)))
{
    dst_init(dst, &sch_frag_dst_ops, nullptr, 1, DST_VALID, DST_FLAG_NOCOUNT);
    dst->device = skb->dev;
    unsigned long orig_dst = skb->dst_ref;
    skb_dst_set_noref(skb, dst);
    int ret = fragment(net, skb->sk, skb, sch_frag_xmit);
    if (orig_dst && !(orig_dst & SKB_DST_NOREF))
        dst_release(reinterpret_cast<dst_entry*>(orig_dst & SKB_DST_PTRMASK));
    return ret;
}

}  // namespace

int sch_fragment(struct net* net, sk_buff* skb, u16 mru, int (*xmit)(sk_buff* skb))
{
    if (skb_network_offset(skb) > int(MAX_L2_LEN)) {
        pr_warn_ratelimited("L2 header too long to fragment\n");
        goto err;
    }
    {
        be16 proto = frag_protocol(skb);
        if (proto == cpu_to_be16(ETH_P_IP)) {
            rtable rt;
            memset(&rt, 0, sizeof(rt));
            sch_frag_prepare_frag(skb, xmit, sizeof(ip4_skb_cb));
            IPCB(skb)->max_frag_len = mru;
            return frag_on_route(net, skb, &rt.dst, ip_do_fragment);
        }
        if (proto == cpu_to_be16(ETH_P_IPV6)) {
            rt6_info rt;
            memset(&rt, 0, sizeof(rt));
            sch_frag_prepare_frag(skb, xmit, sizeof(inet6_skb_parm));
            IP6CB(skb)->frag_max_size = mru;
            return frag_on_route(net, skb, &rt.dst, ipv6_stub->ipv6_fragment);
        }
        net_device* dev = skb->dev;
        pr_warn_ratelimited("Fail frag %s: eth=%x, MRU=%d, MTU=%d\n", netdev_name(dev), unsigned(be16_to_cpu(proto)),
                            int(mru), int(dev->mtu));
    }
err:
    kfree_skb(skb);
    return -1;
}

int sch_frag_xmit_hook(sk_buff* skb, int (*xmit)(sk_buff* skb))
{
    u16 mru = qdisc_skb_cb(skb)->mru;
    if (mru && skb->len > unsigned(mru) + skb->dev->hard_header_len)
        return sch_fragment(dev_net(skb->dev), skb, mru, xmit);
    return xmit(skb);
}

EXPORT_SYMBOL(sch_frag_xmit_hook);

}  // namespace orvek
