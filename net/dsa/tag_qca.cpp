// The "qca" tagger: the two-byte QCA header after the source address of
// every frame, and the hand-over of the switch's register
// acknowledgements and MIB frames to its driver.
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tag_qca.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

sk_buff* qca_tag_xmit(sk_buff* skb, net_device* dev)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    // The user device reserves the head room for the tag.
    skb_push(skb, QCA_HDR_LEN);
    memmove(skb->data, skb->data + QCA_HDR_LEN, 2 * ETH_ALEN);
    u16 hdr = u16(QCA_HDR_VERSION << QCA_HDR_VERSION_SHIFT) | QCA_HDR_XMIT_FROM_CPU |
              u16((1u << dp->index) & QCA_HDR_XMIT_DP_BIT);
    put_unaligned_be16(hdr, skb->data + 2 * ETH_ALEN);
    return skb;
}

sk_buff* qca_tag_rcv(sk_buff* skb, net_device* dev)
{
    if (unlikely(!pskb_may_pull(skb, QCA_HDR_LEN)))
        return nullptr;
    u16 hdr = get_unaligned_be16(skb->data - QCA_HDR_LEN);
    if (unlikely((hdr & QCA_HDR_VERSION_MASK) >> QCA_HDR_VERSION_SHIFT != QCA_HDR_VERSION))
        return nullptr;
    u16 pk_type = (hdr & QCA_HDR_RECV_TYPE_MASK) >> QCA_HDR_RECV_TYPE_SHIFT;

    // The switch's own frames go to its driver and end here.
    if (pk_type == QCA_HDR_RECV_TYPE_RW_REG_ACK || pk_type == QCA_HDR_RECV_TYPE_MIB) {
        dsa_switch* ds = dsa_master_switch(dev);
        auto* handlers = static_cast<qca_tag_handlers*>(ds->tagger_data);
        if (handlers) {
            auto handler = pk_type == QCA_HDR_RECV_TYPE_RW_REG_ACK ? handlers->rw_reg_ack_handler
                                                                   : handlers->mib_autocast_handler;
            if (handler)
                handler(ds, skb);
        }
        return nullptr;
    }

    unsigned int port = hdr & QCA_HDR_RECV_SOURCE_PORT;
    skb->dev = dsa_master_find_slave(dev, 0, port);
    if (!skb->dev)
        return nullptr;
    // The switch has sent the frame to the other ports of its bridge
    // already: the software bridge forwards it only to ports elsewhere.
    skb->offload_fwd_mark = dsa_slave_to_port(skb->dev)->bridge != nullptr;

    // Drop the tag and close the Ethernet header up again in front of the
    // data. The conduit aligns the network header of untagged frames; the
    // tag puts it two bytes off, so a linear frame has its EtherType and
    // body moved down over the tag instead (keeping the network header
    // aligned), any other its addresses moved up.
    skb_pull_rcsum(skb, QCA_HDR_LEN);
    u8* eth = skb->data - ETH_HLEN - QCA_HDR_LEN;
    if ((reinterpret_cast<uintptr_t>(skb->data) & 3) && !skb_is_nonlinear(skb)) {
        unsigned int len = skb->len;
        memmove(eth + 2 * ETH_ALEN, eth + ETH_HLEN, QCA_HDR_LEN + len);
        skb_push(skb, QCA_HDR_LEN);
        skb_trim(skb, len);
    } else {
        memmove(skb->data - ETH_HLEN, eth, 2 * ETH_ALEN);
    }
    return skb;
}

int qca_tag_connect(dsa_switch* ds)
{
    auto* handlers = static_cast<qca_tag_handlers*>(kzalloc(sizeof(qca_tag_handlers), GFP_KERNEL));
    if (!handlers)
        return -ENOMEM;
    ds->tagger_data = handlers;
    return 0;
}

void qca_tag_disconnect(dsa_switch* ds)
{
    kfree(ds->tagger_data);
    ds->tagger_data = nullptr;
}

constinit const dsa_device_ops qca_netdev_ops = {
    .xmit = qca_tag_xmit,
    .rcv = qca_tag_rcv,
    .connect = qca_tag_connect,
    .disconnect = qca_tag_disconnect,
    .needed_headroom = QCA_HDR_LEN,
    .needed_tailroom = 0,
    .name = "qca",
    .proto = DSA_TAG_PROTO_QCA,
    .promisc_on_master = true,
};

}  // namespace

constinit dsa_tag_driver dsa_tag_driver_qca = {.ops = &qca_netdev_ops, .list = {}};

}  // namespace orvek
