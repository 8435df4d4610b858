// The use counts that switch the optional receive and transmit stages on,
// the classic classifier run of the tc stages, the hand-over of a frame
// from one device to another as if received there, and the forwarding-path
// walk through stacked devices.
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/jump_label.h>
#include <orvek/export.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/sock.h>
#include <orvek/tcx.h>

#include "dev_internal.h"
#include "skbuff_internal.h"

namespace orvek {

namespace {

// Adds one unless the count is disabled (negative) or would overflow.
void key_inc(atomic_t* count)
{
    WARN_ONCE(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()\n",
              "static_key_fast_inc_not_disabled", static_cast<void*>(count));
    int v = atomic_read(count);
    while (v >= 0 && v != INT_MAX) {
        int old = atomic_cmpxchg(count, v, v + 1);
        if (old == v)
            return;
        v = old;
    }
}

void key_dec(atomic_t* count)
{
    WARN_ONCE(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()\n",
              "static_key_slow_dec", static_cast<void*>(count));
    atomic_dec(count);
}

// The stack's next record, cleared; none past the last.
net_device_path* dev_fwd_path(net_device_path_stack* stack)
{
    if (stack->num_paths >= NET_DEVICE_PATH_STACK_MAX)
        return nullptr;
    net_device_path* path = &stack->path[stack->num_paths++];
    memset(path, 0, sizeof(*path));
    return path;
}

int dev_forward_prepare(net_device* dev, sk_buff* skb, bool check_mtu)
{
    if (skb_orphan_frags(skb, GFP_ATOMIC) ||
        unlikely(!(check_mtu ? is_skb_forwardable(dev, skb) : bool(dev->flags & IFF_UP)))) {
        dev_core_stats_inc(dev, &netdev_core_stats::rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb_scrub_packet(skb, dev_net(dev) != dev_net(skb->dev));
    skb->priority = 0;
    skb->protocol = eth_type_trans(skb, dev);
    // The 14 pulled header bytes leave a complete sum; a partial sum that
    // starts before the data can no longer be finished.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data - 14, 14, 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

}  // namespace

void net_inc_ingress_queue() { key_inc(&netdev_keys.ingress); }
void net_dec_ingress_queue() { key_dec(&netdev_keys.ingress); }
void net_inc_egress_queue() { key_inc(&netdev_keys.egress); }
void net_dec_egress_queue() { key_dec(&netdev_keys.egress); }
void tcx_inc() { key_inc(&netdev_keys.tcx); }
void tcx_dec() { key_dec(&netdev_keys.tcx); }
void net_enable_timestamp() { key_inc(&netstamp_needed); }
void net_disable_timestamp() { key_dec(&netstamp_needed); }

int tcx_run(const void* entry, sk_buff* skb, bool needs_mac)
{
    auto* e = static_cast<const bpf_mprog_entry*>(entry);
    if (needs_mac)
        skb_push(skb, skb->mac_len);
    int ret = TCX_NEXT;
    for (int i = 0; i < MAX_BPF_MPROG_CNT; i++) {
        const bpf_prog* prog = READ_ONCE(e->progs[i]);
        if (!prog)
            break;
        // The program sees the linear data through the control block's
        // end pointers, which follow the frame as it is now.
        auto* cb = reinterpret_cast<bpf_skb_data_end*>(skb->cb);
        cb->data_meta = skb->data - skb_shinfo(skb)->meta_len;
        cb->data_end = skb->data + skb_headlen(skb);
        ret = int(bpf_prog_run(prog, skb));
        if (ret != TCX_NEXT)
            break;
    }
    if (needs_mac)
        skb_pull(skb, skb->mac_len);
    switch (ret) {
    case TCX_PASS:
        skb->tc_index = qdisc_skb_cb(skb)->tc_classid;
        [[fallthrough]];
    case TCX_DROP:
    case TCX_REDIRECT:
        return ret;
    default:
        return TCX_NEXT;
    }
}

int tc_run(void* entry, sk_buff* skb, int* drop_reason)
{
    tcx_hook* hook = tcx_hook_from_entry(static_cast<bpf_mprog_entry*>(entry));
    struct mini_qdisc* miniq = rcu_dereference(hook->mini_qdisc);
    if (!miniq)
        return TC_ACT_UNSPEC;
    // Classify only while some filter of this block needs the software
    // path.
    if (!atomic_read(&tcf_sw_enabled) || (miniq->block && !atomic_read(&miniq->block->sw_user_count)))
        return TC_ACT_UNSPEC;
    // The control block still holds what the layer before left there: the
    // classifier's actions must not read it as their own state.
    qdisc_skb_cb(skb)->mru = 0;
    qdisc_skb_cb(skb)->post_ct = 0;
    qdisc_skb_cb(skb)->drop_reason = *drop_reason;
    if (miniq->cpu_bstats)
        _bstats_update(per_cpu_ptr(miniq->cpu_bstats, 0), qdisc_pkt_len(skb), qdisc_pkt_segs(skb));
    tcf_result res{};
    int ret = tcf_classify(skb, miniq->block, miniq->filter_list, &res, false);
    switch (ret) {
    case TC_ACT_SHOT:
        if (miniq->cpu_qstats) {
            // Per-CPU counters change with interrupts off, as the
            // scheduler's own updates of them do.
            irq_save_guard irq;
            per_cpu_ptr(miniq->cpu_qstats, 0)->drops++;
        }
        *drop_reason = qdisc_skb_cb(skb)->drop_reason;
        break;
    case TC_ACT_OK:
    case TC_ACT_RECLASSIFY:
        skb->tc_index = u16(TC_H_MIN(res.classid));
        break;
    default:
        break;
    }
    return ret;
}

bool is_skb_forwardable(const net_device* dev, const sk_buff* skb)
{
    if (!(dev->flags & IFF_UP))
        return false;
    unsigned len = dev->mtu + dev->hard_header_len + 4;
    return skb->len <= len || skb_is_gso(skb);
}

int __dev_forward_skb(net_device* dev, sk_buff* skb) { return dev_forward_prepare(dev, skb, true); }

int dev_forward_skb(net_device* dev, sk_buff* skb)
{
    int ret = __dev_forward_skb(dev, skb);
    return ret ? ret : netif_rx_internal(skb);
}

int dev_forward_skb_nomtu(net_device* dev, sk_buff* skb)
{
    int ret = dev_forward_prepare(dev, skb, false);
    return ret ? ret : netif_rx_internal(skb);
}

int dev_loopback_xmit(struct net*, struct sock*, sk_buff* skb)
{
    skb_reset_mac_header(skb);
    unsigned off = unsigned(skb_network_offset(skb));
    skb->len -= off;
    BUG_ON(skb->len < skb->data_len);
    skb->data += off;
    skb->pkt_type = PACKET_LOOPBACK;
    if (skb->ip_summed == CHECKSUM_NONE)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    // The frame outlives the sender's RCU section on the backlog.
    skb_dst_force(skb);
    netif_rx(skb);
    return 0;
}

int dev_fill_forward_path(const net_device* dev, const u8* daddr, net_device_path_stack* stack)
{
    net_device_path_ctx ctx = {};
    ctx.dev = dev;
    memcpy(ctx.daddr, daddr, sizeof(ctx.daddr));
    stack->num_paths = 0;
    int ret = 0;
    while (ctx.dev && ctx.dev->netdev_ops && ctx.dev->netdev_ops->ndo_fill_forward_path) {
        const net_device* last_dev = ctx.dev;
        net_device_path* path = dev_fwd_path(stack);
        if (!path)
            return -1;
        ret = ctx.dev->netdev_ops->ndo_fill_forward_path(&ctx, path);
        if (ret < 0)
            return -1;
        // A device that names itself as the next one would loop for ever.
        if (WARN_ON_ONCE(last_dev == ctx.dev))
            return -1;
    }
    if (!ctx.dev)
        return ret;
    net_device_path* path = dev_fwd_path(stack);
    if (!path)
        return -1;
    path->type = DEV_PATH_ETHERNET;
    path->dev = ctx.dev;
    return ret;
}
EXPORT_SYMBOL(dev_fill_forward_path);

int dev_fill_metadata_dst(net_device* dev, sk_buff* skb)
{
    if (!dev->netdev_ops || !dev->netdev_ops->ndo_fill_metadata_dst)
        return -EINVAL;
    // The device fills in the frame's own copy of the tunnel information.
    metadata_dst* md = tun_dst_unclone(skb);
    if (IS_ERR(md))
        return -ENOMEM;
    if (unlikely(!(md->u.tun_info.mode & IP_TUNNEL_INFO_TX)))
        return -EINVAL;
    return dev->netdev_ops->ndo_fill_metadata_dst(dev, skb);
}
EXPORT_SYMBOL(dev_fill_metadata_dst);

}  // namespace orvek
