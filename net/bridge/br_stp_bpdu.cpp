// Spanning tree BPDUs on the wire: 802.3 frames with an LLC header (SAP
// 0x42) carrying configuration (35 bytes) or TCN (4 bytes) BPDUs, times in
// 1/256 s.
#include <orvek/llc.h>
#include <orvek/netfilter.h>
#include <orvek/printk.h>
#include <orvek/byteorder.h>
#include <orvek/inet.h>

#include "br_private.h"

namespace orvek {

namespace {

constexpr u8 BPDU_TYPE_CONFIG = 0x00;
constexpr u8 BPDU_TYPE_TCN = 0x80;
constexpr int STP_HZ = 256;
constexpr unsigned LLC_RESERVE = 3;
constexpr unsigned BPDU_CONFIG_LEN = 35;

int br_send_bpdu_finish(struct net*, sock*, sk_buff* skb) { return dev_queue_xmit(skb); }

void br_send_bpdu(net_bridge_port* p, const unsigned char* data, unsigned length)
{
    sk_buff* skb = __netdev_alloc_skb(nullptr, length + LLC_RESERVE + ETH_HLEN + 2, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, ETH_HLEN + 2);
    skb->dev = p->dev;
    skb->protocol = cpu_to_be16(ETH_P_802_2);
    skb->priority = 7;  // control traffic
    skb_reserve(skb, LLC_RESERVE);
    memcpy(skb_put(skb, length), data, length);
    u8* llc = static_cast<u8*>(skb_push(skb, LLC_RESERVE));
    llc[0] = LLC_SAP_BSPAN;
    llc[1] = LLC_SAP_BSPAN;
    llc[2] = LLC_PDU_TYPE_U;
    skb_reset_network_header(skb);
    if (llc_mac_hdr_init(skb, p->dev->dev_addr, p->br->group_addr)) {
        kfree_skb(skb);
        return;
    }
    skb_reset_mac_header(skb);
    NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(p->dev), nullptr, skb, nullptr, p->dev, br_send_bpdu_finish);
}

void br_set_ticks(unsigned char* dest, unsigned long j)
{
    put_unaligned_be16(u16((STP_HZ * j) / HZ), dest);
}

unsigned long br_get_ticks(const unsigned char* src)
{
    const unsigned long ticks = get_unaligned_be16(src);
    return (ticks * HZ + STP_HZ - 1) / STP_HZ;
}

bool br_stp_allowed(const net_bridge_port* p)
{
    return p->br->stp_enabled == BR_KERNEL_STP && !(p->flags & BR_BPDU_FILTER);
}

}  // namespace

void br_send_config_bpdu(net_bridge_port* p, const br_config_bpdu* bpdu)
{
    if (!br_stp_allowed(p))
        return;
    unsigned char buf[BPDU_CONFIG_LEN];
    buf[0] = 0;
    buf[1] = 0;
    buf[2] = 0;
    buf[3] = BPDU_TYPE_CONFIG;
    buf[4] = (bpdu->topology_change ? 0x01 : 0) | (bpdu->topology_change_ack ? 0x80 : 0);
    memcpy(buf + 5, &bpdu->root, 8);
    put_unaligned_be32(u32(bpdu->root_path_cost), buf + 13);
    memcpy(buf + 17, &bpdu->bridge_id_, 8);
    put_unaligned_be16(bpdu->port_id_, buf + 25);
    br_set_ticks(buf + 27, unsigned(bpdu->message_age));
    br_set_ticks(buf + 29, unsigned(bpdu->max_age));
    br_set_ticks(buf + 31, unsigned(bpdu->hello_time));
    br_set_ticks(buf + 33, unsigned(bpdu->forward_delay));
    br_send_bpdu(p, buf, BPDU_CONFIG_LEN);
    p->stp_xstats.tx_bpdu++;
}

void br_send_tcn_bpdu(net_bridge_port* p)
{
    if (!br_stp_allowed(p))
        return;
    static constexpr unsigned char buf[4] = {0, 0, 0, BPDU_TYPE_TCN};
    br_send_bpdu(p, buf, 4);
    p->stp_xstats.tx_tcn++;
}

void br_stp_rcv(const stp_proto*, sk_buff* skb, net_device* dev)
{
    if (!pskb_may_pull(skb, 4))
        goto err;
    {
        // The LLC layer has taken its header: the protocol identifier and
        // version come first.
        const unsigned char* buf = skb->data;
        if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0)
            goto err;
    }
    {
        net_bridge_port* p = br_port_get_check_rcu(dev);
        if (!p || dev->rx_handler != reinterpret_cast<void*>(br_get_rx_handler(dev)))
            goto err;
        net_bridge* br = p->br;
        if (!br || br->stp_enabled != BR_KERNEL_STP || !(br->dev->flags & IFF_UP) ||
            (p->flags & BR_BPDU_FILTER) || p->state == BR_STATE_DISABLED ||
            !ether_addr_equal(br_eth_hdr(skb)->h_dest, br->group_addr))
            goto err;
        spin_bh_guard guard(&br->lock);
        if (p->flags & BR_BPDU_GUARD) {
            pr_notice("%s: BPDU received on blocked port %u(%s)\n", br->dev->name, unsigned(p->port_no),
                      dev->name);
            br_stp_disable_port(p);
            // A disabled port takes no part in the tree: the BPDU is not
            // processed.
            goto err;
        }
        skb_pull(skb, LLC_RESERVE);
        const unsigned char* buf = skb->data;
        if (buf[0] == BPDU_TYPE_CONFIG) {
            if (!pskb_may_pull(skb, 32))
                goto err;
            buf = skb->data;
            br_config_bpdu bpdu{};
            bpdu.topology_change = (buf[1] & 0x01) ? 1 : 0;
            bpdu.topology_change_ack = (buf[1] & 0x80) ? 1 : 0;
            memcpy(&bpdu.root, buf + 2, 8);
            bpdu.root_path_cost = int(get_unaligned_be32(buf + 10));
            memcpy(&bpdu.bridge_id_, buf + 14, 8);
            bpdu.port_id_ = get_unaligned_be16(buf + 22);
            bpdu.message_age = int(br_get_ticks(buf + 24));
            bpdu.max_age = int(br_get_ticks(buf + 26));
            bpdu.hello_time = int(br_get_ticks(buf + 28));
            bpdu.forward_delay = int(br_get_ticks(buf + 30));
            if (bpdu.message_age > bpdu.max_age) {
                if (net_ratelimit())
                    pr_notice("%s: port %u config from %pM (message_age %ul > max_age %ul)\n", br->dev->name,
                              unsigned(p->port_no), br_eth_hdr(skb)->h_source, unsigned(bpdu.message_age),
                              unsigned(bpdu.max_age));
                goto err;
            }
            br_received_config_bpdu(p, &bpdu);
        } else if (buf[0] == BPDU_TYPE_TCN) {
            br_received_tcn_bpdu(p);
        }
    }
err:
    kfree_skb(skb);
}

}  // namespace orvek
