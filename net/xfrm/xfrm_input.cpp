// The receive side of IPsec: the decapsulation loop that takes a packet the
// IP glue recognised as ESP, AH or IPcomp through every security
// association it was protected with, the per-family completion callbacks,
// the security path of received packets, the reinjection queue, and the
// device notifier that refuses hardware offload.
//
// Locking: the loop runs with bottom halves disabled (the receive soft
// interrupt, or an asynchronous transform's completion); on this
// single-processor build that is the state lock of the checks and updates.
// The callback table changes under bottom-half exclusion and is read under
// RCU.
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gro_cells.h>
#include <orvek/in_abi.h>
#include <orvek/ip_tunnels.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/notifier.h>
#include <orvek/rcupdate.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>
#include <orvek/xfrm.h>

#include "xfrm_mode.h"

namespace orvek {

namespace {

// The largest family accepted is 10, the value of AF_INET6, because the tables are indexed by the
// family itself; every user compares with >= before indexing.
constexpr unsigned XFRM_INPUT_AF_SLOTS = 11;  // families 0-10

// First index 1 is for IP-in-IP payload protocols and 0 for the rest; the second index is the
// address family. A null slot means that no callback is registered.
constinit const xfrm_input_afinfo* xfrm_input_afinfo_table[2][XFRM_INPUT_AF_SLOTS];
constinit spinlock_t xfrm_input_afinfo_lock = {};

net_device* xfrm_gro_dev;
constinit gro_cells xfrm_gro_cells = {};

// A queue head stands where a buffer is expected when packets are linked
// in: the record keeps room for one behind it.
struct xfrm_trans_list {
    sk_buff_head queue;
    // Pads the record to exactly sizeof(sk_buff), so an access at any sk_buff offset through the
    // head's address stays inside the record.
    char room[sizeof(sk_buff) - sizeof(sk_buff_head)];
};
struct xfrm_trans_tasklet {
    xfrm_trans_list list;
    work_struct work;
};
constinit xfrm_trans_tasklet xfrm_reinject = {};

constinit notifier_block xfrm_dev_notifier = {};

// Picks the callback from the protocol and the family: IPPROTO_IPIP with AF_INET reads slot
// [1][2], IPPROTO_ESP with AF_INET reads slot [0][2]. An empty slot gives -EAFNOSUPPORT, which
// xfrm_input treats as a reason to drop the packet. The callback runs inside the RCU read section
// and must not sleep.
int xfrm_rcv_cb(sk_buff* skb, unsigned family, u8 protocol, int err)
{
    const bool ip_in_ip = protocol == IPPROTO_IPIP || protocol == IPPROTO_IPV6;
    if (WARN_ON_ONCE(family >= XFRM_INPUT_AF_SLOTS))
        return -EAFNOSUPPORT;
    rcu_read_guard rcu;
    const xfrm_input_afinfo* afinfo = rcu_dereference(xfrm_input_afinfo_table[ip_in_ip][family]);
    if (!afinfo)
        return -EAFNOSUPPORT;
    return afinfo->callback(skb, protocol, err);
}

// Drops the route unless it is absent or a metadata route.
void drop_valid_route(sk_buff* skb)
{
    if (skb_dst(skb) && !skb_metadata_dst(skb))
        skb_dst_drop(skb);
}

void secpath_reset(sk_buff* skb) { skb_ext_del(skb, SKB_EXT_SEC_PATH); }

// The tunnel's input key stands in for the packet's mark in the lookup.
u32 tunnel_input_key(const void* tunnel) { return be32_to_cpu(static_cast<const ip_tunnel_parm*>(tunnel)->i_key); }

// Work handler for packets parked by xfrm_trans_queue_net. It moves the whole shared queue to a
// list on its own stack, so the lock is held only for the splice and the finish functions run
// without it. Packets queued meanwhile wait for the next run of the work.
void xfrm_trans_reinject(work_struct* work)
{
    auto* trans = container_of(work, xfrm_trans_tasklet, work);
    xfrm_trans_list mine;
    sk_buff_head* queue = &mine.queue;
    __skb_queue_head_init(queue);
    {
        spin_bh_guard guard(&trans->list.queue.lock);
        skb_queue_splice_init(&trans->list.queue, queue);
    }
    // Work items run in process context, while the finish functions continue the receive path,
    // which runs with bottom halves disabled.
    local_bh_disable();
    while (sk_buff* skb = __skb_dequeue(queue)) {
        // The device and namespace are read before finish is called, because finish takes over the
        // packet and may free it. The references dropped below are the ones xfrm_trans_queue_net
        // took.
        net_device* dev = skb->dev;
        struct net* net = XFRM_TRANS_SKB_CB(skb)->net;
        XFRM_TRANS_SKB_CB(skb)->finish(net, nullptr, skb);
        if (dev)
            dev_put(dev);
        put_net(net);
    }
    local_bh_enable();
}

bool has_esp_offload(const net_device* dev) { return dev->features & (NETIF_F_HW_ESP | NETIF_F_HW_ESP_TX_CSUM); }

void xfrm_dev_flush(net_device* dev)
{
    xfrm_dev_state_flush(dev_net(dev), dev, true);
    xfrm_dev_policy_flush(dev_net(dev), dev, true);
}

}  // namespace

// Claims the slot for one callback record. A taken slot gives -EEXIST, even when it already holds
// this same record. Only the pointer is stored, so the record must stay valid until
// xfrm_input_unregister_afinfo has returned.
int xfrm_input_register_afinfo(const xfrm_input_afinfo* afinfo)
{
    if (WARN_ON_ONCE(afinfo->family >= XFRM_INPUT_AF_SLOTS))
        return -EAFNOSUPPORT;
    spin_bh_guard guard(&xfrm_input_afinfo_lock);
    const xfrm_input_afinfo*& slot = xfrm_input_afinfo_table[afinfo->ip_in_ip ? 1 : 0][afinfo->family];
    if (slot)
        return -EEXIST;
    rcu_assign_pointer(slot, afinfo);
    return 0;
}
EXPORT_SYMBOL(xfrm_input_register_afinfo);

// Clears the slot only if it holds this record: another record there gives -EINVAL and stays, and
// an empty slot counts as success.
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo* afinfo)
{
    if (WARN_ON_ONCE(afinfo->family >= XFRM_INPUT_AF_SLOTS))
        return -EAFNOSUPPORT;
    int err = 0;
    {
        spin_bh_guard guard(&xfrm_input_afinfo_lock);
        const xfrm_input_afinfo*& slot = xfrm_input_afinfo_table[afinfo->ip_in_ip ? 1 : 0][afinfo->family];
        if (slot && slot != afinfo)
            err = -EINVAL;
        else if (slot)
            RCU_INIT_POINTER(slot, static_cast<const xfrm_input_afinfo*>(nullptr));
    }
    // Waits until every xfrm_rcv_cb that may have read the old pointer has left its read section,
    // so the caller can then free the record. It sleeps, so it has to come after the spinlock is
    // released.
    synchronize_rcu();
    return err;
}
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);

// Makes sure the packet has a security path that can be written to. An existing path keeps its
// depth and states; only a newly added one is initialised, since the extension memory does not
// arrive zeroed. Returns null when the extension cannot be allocated.
sec_path* secpath_set(sk_buff* skb)
{
    sec_path* old = skb_sec_path(skb);
    auto* sp = static_cast<sec_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
    if (!sp)
        return nullptr;
    if (old)
        return sp;
    sp->depth = 0;
    sp->offload_depth = 0;
    sp->verified_depth = 0;
    memset(&sp->offloads[0], 0, sizeof(sp->offloads[0]));
    return sp;
}
EXPORT_SYMBOL(secpath_set);

// Reads the SPI and sequence number at the transport header. The result has three meanings that
// xfrm_input's loop depends on: 0 for a parsed IPsec header, 1 for a protocol that is not IPsec,
// with both outputs untouched, and -EINVAL for a header that cannot be pulled in.
int xfrm_parse_spi(sk_buff* skb, u8 nexthdr, be32* spi, be32* seq)
{
    unsigned hlen, spi_off, seq_off;
    switch (nexthdr) {
    case IPPROTO_AH:
        hlen = 12;
        spi_off = 4;
        seq_off = 8;
        break;
    case IPPROTO_ESP:
        hlen = 8;
        spi_off = 0;
        seq_off = 4;
        break;
    case IPPROTO_COMP: {
        const int off = skb_transport_offset(skb);
        if (off < 0 || !pskb_may_pull(skb, unsigned(off) + 4))
            return -EINVAL;
        // IPcomp has a 16-bit CPI at byte 2 and no sequence number. The CPI is widened in host
        // order so that it lands in the low half of the SPI: CPI 0x1234 becomes SPI 0x00001234.
        be16 cpi;
        memcpy(&cpi, skb_transport_header(skb) + 2, 2);
        *spi = cpu_to_be32(be16_to_cpu(cpi));
        *seq = be32{};
        return 0;
    }
    default:
        return 1;
    }
    const int off = skb_transport_offset(skb);
    // The header pointer is fetched again after this call, because pulling data in may reallocate
    // the packet's head.
    if (off < 0 || !pskb_may_pull(skb, unsigned(off) + hlen))
        return -EINVAL;
    memcpy(spi, skb_transport_header(skb) + spi_off, 4);
    memcpy(seq, skb_transport_header(skb) + seq_off, 4);
    return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

// Has three ways in. A fresh packet starts at the state lookup, a packet whose state is already on
// its security path jumps to the checks at lock, and encap_type -1 resumes after an asynchronous
// transform. The packet is consumed on every path, and a drop also returns 0.
int xfrm_input(sk_buff* skb, int nexthdr, be32 spi, int encap_type)
{
    struct net* net = dev_net(skb->dev);
    u32 mark = skb->mark;
    unsigned family = AF_UNSPEC;
    xfrm_state* x = nullptr;
    be32 seq{};
    bool async = false;
    bool crypto_done = false;
    bool decaps = false;
    int err;
    xfrm_offload_rec* xo = xfrm_offload(skb);
    sec_path* sp;
    u32 daddr_offset = 0;
    void* tunnel = XFRM_TUNNEL_SKB_CB(skb)->tunnel;
    xfrm_address_t daddr_copy;
    const xfrm_address_t* daddr = nullptr;

    if (encap_type < 0 || (xo && ((xo->flags & XFRM_OFFLOAD_GRO) || encap_type == 0))) {
        sp = skb_sec_path(skb);
        // Both early entries need a security path with at least one state; the last one recorded
        // is the state in progress.
        x = sp->states[sp->depth - 1];
        if (x->walk.state != XFRM_STATE_VALID) {
            // A resumed packet still carries the device reference taken before its transform
            // started. The other entry has not taken one yet.
            if (encap_type == -1)
                dev_put(skb->dev);
            family = AF_UNSPEC;
            goto drop;
        }
        family = x->props.family;
        if (encap_type == -1) {
            // Resumption: the transform's result is the next header.
            async = true;
            // The sequence number was saved in the control block before the transform, since the
            // local variable did not survive the asynchronous return.
            memcpy(&seq, &XFRM_SKB_CB(skb)->seq_low, 4);
            goto resume;
        }
        seq = XFRM_SPI_SKB_CB(skb)->seq;
        if (xo && (xo->flags & XFRM_OFFLOAD_CRYPTO_DONE)) {
            family = XFRM_SPI_SKB_CB(skb)->family;
            if (!(xo->status & XFRM_OFFLOAD_CRYPTO_SUCCESS)) {
                if (xo->status & XFRM_OFFLOAD_AUTH_FAILED_MASK)
                    x->stats.integrity_failures++;
                goto drop;
            }
            if (xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq))
                goto drop;
            crypto_done = true;
        }
        goto lock;
    }

    family = XFRM_SPI_SKB_CB(skb)->family;
    daddr_offset = XFRM_SPI_SKB_CB(skb)->daddr_offset;
    if (tunnel && (family == AF_INET || family == AF_INET6))
        mark = tunnel_input_key(tunnel);

    // The path must exist before the loop, which records every state it finds in it.
    sp = secpath_set(skb);
    if (!sp)
        goto drop;

    seq = be32{};
    // A zero SPI means the caller has not parsed the header. With a non-zero SPI the sequence
    // number stays zero.
    if (spi == be32{} && xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq)) {
        secpath_reset(skb);
        goto drop;
    }
    // IPv4 fills only the first 4 bytes of the address union, so the remaining bytes are cleared
    // and the lookup never sees stack contents.
    memcpy(&daddr_copy, skb_network_header(skb) + daddr_offset,
           family == AF_INET6 ? sizeof(in6_addr) : sizeof(be32));
    if (family != AF_INET6)
        memset(reinterpret_cast<char*>(&daddr_copy) + 4, 0, sizeof(daddr_copy) - 4);
    daddr = &daddr_copy;

    do {
        sp = skb_sec_path(skb);
        // Bounds the states array and also the loop: a packet nested deeper than XFRM_MAX_DEPTH is
        // dropped before another state is stored.
        if (sp->depth == XFRM_MAX_DEPTH) {
            secpath_reset(skb);
            goto drop;
        }
        x = xfrm_state_lookup(net, mark, daddr, spi, u8(nexthdr), u16(family));
        if (!x) {
            secpath_reset(skb);
            goto drop;
        }
        // The state's set-mark applies to the packet.
        skb->mark = (skb->mark & ~x->props.set_mark.mask) | (x->props.set_mark.value & x->props.set_mark.mask);
        // From here the security path carries the state, so the drop path does not release it
        // separately.
        sp->states[sp->depth++] = x;

        if (!skb_dst(skb))
            goto drop;
        // The packet may outlive the current RCU section in an asynchronous transform, so a
        // borrowed route has to become a counted one.
        if (!skb_dst_force(skb))
            goto drop;

    lock:
        {
            // A state without encapsulation counts as type 0, so a plain packet needs a plain
            // state and an encapsulated packet needs a state of the same type.
            const u16 state_encap = x->encap ? x->encap->encap_type : 0;
            if (x->walk.state != XFRM_STATE_VALID)
                goto drop;
            if (state_encap != encap_type)
                goto drop;
            if (xfrm_replay_check(x, skb, seq))
                goto drop;
            if (xfrm_state_check_expire(x))
                goto drop;
            if ((family == AF_INET || family == AF_INET6) && XFRM_TUNNEL_SKB_CB(skb)->tunnel &&
                !outer_mode_is_tunnel(x))
                goto drop;
        }

        // Saved for the transform and for a later resumption, which reads the low half back.
        memcpy(&XFRM_SKB_CB(skb)->seq_low, &seq, 4);
        XFRM_SKB_CB(skb)->seq_high = u32(cpu_to_be32(xfrm_replay_seqhi(x, seq)));
        // Keeps the device alive while the transform runs. The reference is dropped at resume,
        // either directly below or, after -EINPROGRESS, when the completion calls
        // xfrm_input_resume.
        dev_hold(skb->dev);
        if (crypto_done)
            nexthdr = x->type_offload && x->type_offload->input_tail ? x->type_offload->input_tail(x, skb)
                                                                     : -EINVAL;
        else
            nexthdr = x->type->input(x, skb);
        if (nexthdr == -EINPROGRESS)
            return 0;

    resume:
        dev_put(skb->dev);
        if (nexthdr < 0) {
            if (nexthdr == -EBADMSG)
                x->stats.integrity_failures++;
            goto drop;
        }
        // The outer encapsulation belongs to the first round only; any further header must match a
        // state without encapsulation.
        encap_type = 0;
        // Checked a second time because other packets may have moved the replay window while an
        // asynchronous transform ran. The window advances only after the transform has succeeded,
        // so a forged packet cannot shift it.
        if (xfrm_replay_recheck(x, skb, seq))
            goto drop;
        xfrm_replay_advance(x, seq);
        x->usage.bytes += skb->len;
        x->usage.packets++;
        x->last_used = ktime_get_real_seconds();

        XFRM_MODE_SKB_CB(skb)->protocol = u8(nexthdr);
        if (xfrm_inner_mode_input(x, skb))
            goto drop;
        if (outer_mode_is_tunnel(x)) {
            decaps = true;
            break;
        }
        // A transport-mode payload may be protected again.
        family = x->props.family;
        // The next lookup uses the state's own address. This also sets daddr for packets that
        // jumped into the loop and skipped the copy above it.
        daddr = &x->id.daddr;
        err = xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq);
        if (err < 0)
            goto drop;
        // Completed hardware crypto covers one state only. The loop then repeats on result 0 and
        // ends on 1: for AH around ESP around TCP, parsing yields 0 after AH and 1 after ESP.
        crypto_done = false;
    } while (!err);

    if (xfrm_rcv_cb(skb, family, x->type->proto, 0))
        goto drop;
    nf_reset_ct(skb);  // the connection-tracking entry

    if (decaps) {
        sp = skb_sec_path(skb);
        if (sp)
            sp->offload_depth = 0;
        // The route was chosen for the outer header, so the inner packet must be routed anew.
        drop_valid_route(skb);
        gro_cells_receive(&xfrm_gro_cells, skb);
        return 0;
    }
    {
        xo = xfrm_offload(skb);
        const bool gro = xo && (xo->flags & XFRM_OFFLOAD_GRO);
        rcu_read_guard rcu;
        xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(x->props.family);
        if (!afinfo || !afinfo->transport_finish) {
            // Nobody can finish the packet (-EAFNOSUPPORT): it is freed and
            // reported consumed, as a negative result would make the IP
            // layer deliver it again as another protocol.
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return 0;
        }
        err = afinfo->transport_finish(skb, async || gro);
        if (gro) {
            sp = skb_sec_path(skb);
            if (sp)
                sp->offload_depth = 0;
            drop_valid_route(skb);
            gro_cells_receive(&xfrm_gro_cells, skb);
        }
        return err;
    }

drop:
    // Reports the failure with -1 and ignores the answer. Without a state, or without its type,
    // the protocol falls back to the next header value.
    xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : u8(nexthdr), -1);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(sk_buff* skb, int nexthdr) { return xfrm_input(skb, nexthdr, be32{}, -1); }
EXPORT_SYMBOL(xfrm_input_resume);

// Parks a packet so that finish runs later from the work item. On success the queue owns the
// packet; on an error it stays with the caller and no namespace or device reference has been
// taken.
int xfrm_trans_queue_net(struct net* net, sk_buff* skb, int (*finish)(struct net*, sock*, sk_buff*))
{
    // Read without the lock, so concurrent callers can overshoot the limit slightly.
    if (int(skb_queue_len(&xfrm_reinject.list.queue)) >= READ_ONCE(netdev_max_backlog))
        return -ENOBUFS;
    // A borrowed route is valid only within the current RCU section, which ends before the work
    // runs. If it cannot be pinned it is cleared, so that nobody uses it later.
    if (skb_dst_is_noref(skb) && !skb_dst_force(skb)) {
        skb_dst_set(skb, nullptr);
        return -EHOSTUNREACH;
    }
    if (!get_net_unless_dead(net))
        return -ENODEV;
    if (skb->dev)
        dev_hold(skb->dev);
    XFRM_TRANS_SKB_CB(skb)->finish = finish;
    XFRM_TRANS_SKB_CB(skb)->net = net;
    {
        spin_bh_guard guard(&xfrm_reinject.list.queue.lock);
        __skb_queue_tail(&xfrm_reinject.list.queue, skb);
    }
    queue_work(system_percpu_wq, &xfrm_reinject.work);
    return 0;
}
EXPORT_SYMBOL(xfrm_trans_queue_net);

// Needs a packet with a device, from which the namespace is taken; xfrm_trans_queue_net accepts a
// packet without one.
int xfrm_trans_queue(sk_buff* skb, int (*finish)(struct net*, sock*, sk_buff*))
{
    return xfrm_trans_queue_net(dev_net(skb->dev), skb, finish);
}
EXPORT_SYMBOL(xfrm_trans_queue);

int xfrm_dev_event(notifier_block*, unsigned long event, void* info)
{
    net_device* dev = netdev_notifier_info_to_dev(info);
    switch (event) {
    case NETDEV_REGISTER:
    case NETDEV_FEAT_CHANGE:
        // NOTIFY_BAD vetoes the registration of a device that offers ESP offload.
        return has_esp_offload(dev) ? NOTIFY_BAD : NOTIFY_DONE;
    case NETDEV_DOWN:
        if (dev->features & NETIF_F_HW_ESP)
            xfrm_dev_flush(dev);
        return NOTIFY_DONE;
    case NETDEV_UNREGISTER:
        xfrm_dev_flush(dev);
        return NOTIFY_DONE;
    default:
        return NOTIFY_DONE;
    }
}

void xfrm_dev_init()
{
    // Set before registration, because the notifier can be called as soon as it is on the chain.
    xfrm_dev_notifier.notifier_call = xfrm_dev_event;
    register_netdevice_notifier(&xfrm_dev_notifier);
}

// Has to run before the first packet is received or queued, since the work item and the queue head
// are unusable until initialised here.
void xfrm_input_init()
{
    xfrm_gro_dev = alloc_netdev_dummy(0);
    if (!xfrm_gro_dev || gro_cells_init(&xfrm_gro_cells, xfrm_gro_dev))
        xfrm_gro_cells.cells = nullptr;
    INIT_WORK(&xfrm_reinject.work, xfrm_trans_reinject);
    skb_queue_head_init(&xfrm_reinject.list.queue);
}

}  // namespace orvek
