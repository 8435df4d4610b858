// The receive path of the device core: the protocol-handler registries and
// the device receive handler, the backlog queue of frames from interrupt
// context and re-injection, the receive core that hands one frame to taps,
// hooks, VLAN code, the receive handler and the protocol handlers, and the
// list receive that GRO's batches take.
#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/dsa.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/bpf_abi.h>
#include <orvek/filter.h>
#include <orvek/netfilter.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sock.h>
#include <orvek/timekeeping.h>

#include "dev_internal.h"
#include "skbuff_internal.h"

namespace orvek {

// Carries received frames from drivers to the protocol handlers. netif_rx queues a frame for
// process_backlog, while netif_receive_skb and the list variants enter the receive core directly.
// The core passes a frame through taps, ingress hooks, VLAN code and the device's receive handler,
// and hands the last matching protocol handler back undelivered, so that its caller can deliver
// frames singly or in groups. Handlers are found under RCU, which is why the entry points take a
// read lock and removal waits for a grace period.
constinit int netdev_max_backlog = 1000;

constinit netdev_core_settings netdev_core = {
    .netdev_budget = 300,
    .netdev_budget_usecs = 20000,
    .dev_weight = 64,
    .dev_weight_rx_bias = 1,
    .dev_weight_tx_bias = 1,
    .netdev_tstamp_prequeue = 1,
    .gro_normal_batch = 8,
    .busy_poll = 0,
};

// Counts of users per feature. While generic_xdp or ingress is zero, the core skips that whole
// stage for each frame.
constinit netdev_switches netdev_keys = {};
constinit softnet_data softnet_data_cpu0 = {};

// The tap list and the protocol hash (16 buckets by the low bits of the
// EtherType); walked under RCU, changed under ptype_lock.
list_head ptype_all = LIST_HEAD_INIT(ptype_all);
list_head ptype_base[16] = {
    LIST_HEAD_INIT(ptype_base[0]),  LIST_HEAD_INIT(ptype_base[1]),  LIST_HEAD_INIT(ptype_base[2]),
    LIST_HEAD_INIT(ptype_base[3]),  LIST_HEAD_INIT(ptype_base[4]),  LIST_HEAD_INIT(ptype_base[5]),
    LIST_HEAD_INIT(ptype_base[6]),  LIST_HEAD_INIT(ptype_base[7]),  LIST_HEAD_INIT(ptype_base[8]),
    LIST_HEAD_INIT(ptype_base[9]),  LIST_HEAD_INIT(ptype_base[10]), LIST_HEAD_INIT(ptype_base[11]),
    LIST_HEAD_INIT(ptype_base[12]), LIST_HEAD_INIT(ptype_base[13]), LIST_HEAD_INIT(ptype_base[14]),
    LIST_HEAD_INIT(ptype_base[15]),
};

namespace {

constinit spinlock_t ptype_lock = {};

// A handler bound to a device goes on that device's lists, others on the shared ones. For IPv4,
// 0x0800 & 15 picks bucket 0; for ARP, 0x0806 & 15 picks bucket 6. Removal computes the list
// again, so type and dev must not change while the handler is registered.
list_head* ptype_head(const packet_type* pt)
{
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        return pt->dev ? &pt->dev->ptype_all : &ptype_all;
    return pt->dev ? &pt->dev->ptype_specific : &ptype_base[be16_to_cpu(pt->type) & 15];
}

void net_timestamp_check(bool cond, sk_buff* skb)
{
    // Callers pass the prequeue setting at entry and its opposite in the core, so the setting
    // decides where a frame is stamped. A stamp already present is kept.
    if (net_timestamp_users() > 0 && cond && !skb->tstamp)
        skb->tstamp = ktime_get_real();
}

// Offers the frame to every handler of a list that matches: the previous
// pending handler is delivered, the new one becomes pending.
void deliver_ptype_list_skb(sk_buff* skb, packet_type** pt, net_device* orig_dev, be16 type, list_head* head)
{
    packet_type* pt_prev = *pt;
    for (packet_type& ptype : list_entries<&packet_type::list>(head)) {
        if (ptype.type != type)
            continue;
        // Delivery runs one handler behind: with matches A, B and C, A is served when B is found
        // and B when C is found. C stays pending, so the last handler can be given the frame
        // itself.
        if (pt_prev)
            deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = &ptype;
    }
    *pt = pt_prev;
}

bool skb_pfmemalloc_protocol(const sk_buff* skb)
{
    // Frames taken from the memory reserves go on only for these protocols; the core drops the
    // rest.
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_ARP:
    case ETH_P_IP:
    case ETH_P_IPV6:
    case ETH_P_8021Q:
    case ETH_P_8021AD:
        return true;
    }
    return false;
}

// The memory-reserve wrapper: a frame from the reserves is received with
// the task allowed to use them, when sockets that may use them exist.
int __netif_receive_skb(sk_buff* skb)
{
    if (sk_memalloc_socks() && skb->pfmemalloc) {
        unsigned noreclaim = memalloc_flags_save(PF_MEMALLOC);
        int ret = __netif_receive_skb_one_core(skb, true);
        memalloc_flags_restore(PF_MEMALLOC, noreclaim);
        return ret;
    }
    return __netif_receive_skb_one_core(skb, false);
}

int netif_receive_skb_internal(sk_buff* skb)
{
    net_timestamp_check(netdev_core.netdev_tstamp_prequeue, skb);
    return __netif_receive_skb(skb);
}

void __netif_receive_skb_list_ptype(list_head* head, packet_type* pt_prev, net_device* orig_dev)
{
    if (!pt_prev || list_empty(head))
        return;
    // A handler with a list function gets the whole group in one call; otherwise the frames are
    // unlinked and delivered one at a time, in order.
    if (pt_prev->list_func) {
        pt_prev->list_func(head, pt_prev, orig_dev);
        return;
    }
    while (!list_empty(head)) {
        sk_buff* skb = owner_of<&sk_buff::list>(head->next);
        list_del(&skb->list);
        skb->next = nullptr;
        pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    }
}

void __netif_receive_skb_list_core(list_head* head, bool pfmemalloc)
{
    // Gathers neighbouring frames that share a handler and an arrival device. If one device's
    // frames go to handlers A, A, B, A, the groups hold 2, 1 and 1 frames: only neighbours are
    // joined, which keeps the order.
    packet_type* pt_curr = nullptr;
    net_device* od_curr = nullptr;
    LIST_HEAD(sublist);
    while (!list_empty(head)) {
        sk_buff* skb = owner_of<&sk_buff::list>(head->next);
        list_del(&skb->list);
        skb->next = nullptr;
        net_device* orig_dev = skb->dev;
        packet_type* pt_prev = nullptr;
        __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
        // No pending handler means the core has already disposed of the frame, so it must not be
        // touched again.
        if (!pt_prev)
            continue;
        if (pt_curr != pt_prev || od_curr != orig_dev) {
            __netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
            INIT_LIST_HEAD(&sublist);
            pt_curr = pt_prev;
            od_curr = orig_dev;
        }
        list_add_tail(&skb->list, &sublist);
    }
    __netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
}

void __netif_receive_skb_list(list_head* head)
{
    bool pfmemalloc = false;
    unsigned noreclaim = 0;
    LIST_HEAD(run);
    while (!list_empty(head)) {
        sk_buff* skb = owner_of<&sk_buff::list>(head->next);
        bool reserve = sk_memalloc_socks() && skb->pfmemalloc;
        // Frames collected so far are processed before the task flag changes, so each run is
        // received under its own setting. Two normal frames, one from the reserves and another
        // normal one make three runs.
        if (reserve != pfmemalloc && !list_empty(&run)) {
            __netif_receive_skb_list_core(&run, pfmemalloc);
            INIT_LIST_HEAD(&run);
        }
        if (reserve != pfmemalloc) {
            if (reserve)
                noreclaim = memalloc_flags_save(PF_MEMALLOC);
            else
                memalloc_flags_restore(PF_MEMALLOC, noreclaim);
            pfmemalloc = reserve;
        }
        list_del(&skb->list);
        list_add_tail(&skb->list, &run);
    }
    if (!list_empty(&run))
        __netif_receive_skb_list_core(&run, pfmemalloc);
    // The list ended on a run from the reserves, so the task's flag still has to be put back.
    if (pfmemalloc)
        memalloc_flags_restore(PF_MEMALLOC, noreclaim);
}

}  // namespace

// ---- Registries -------------------------------------------------------------------------------------

void dev_add_pack(packet_type* pt)
{
    list_head* head = ptype_head(pt);
    spin_guard g(&ptype_lock);
    list_add_rcu(&pt->list, head);
}

// Does not wait: a reader may still be inside pt when this returns, so the caller must let a grace
// period pass before freeing it. dev_remove_pack includes that wait.
void __dev_remove_pack(packet_type* pt)
{
    list_head* head = ptype_head(pt);
    spin_guard g(&ptype_lock);
    for (packet_type& p1 : list_entries<&packet_type::list>(head)) {
        if (&p1 == pt) {
            list_del_rcu(&pt->list);
            return;
        }
    }
    pr_warn("dev_remove_pack: %p not found\n", static_cast<void*>(pt));
}

void dev_remove_pack(packet_type* pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

bool dev_nit_active(const net_device* dev)
{
    return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all);
}

int netdev_rx_handler_register(net_device* dev, rx_handler_func_t rx_handler, void* rx_handler_data)
{
    ASSERT_RTNL();
    // A device has room for one receive handler; a second one is refused until the first is
    // unregistered.
    if (netdev_is_rx_handler_busy(dev))
        return -16;
    if (dev->priv_flags & IFF_NO_RX_HANDLER)
        return -22;
    // The data is published before the handler, so a reader that sees the handler also finds its
    // data.
    rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
    rcu_assign_pointer(dev->rx_handler, reinterpret_cast<void*>(rx_handler));
    return 0;
}

void netdev_rx_handler_unregister(net_device* dev)
{
    ASSERT_RTNL();
    // The reverse of registration: no new calls start, running ones finish during the grace
    // period, and only then does their data go away.
    WRITE_ONCE(dev->rx_handler, nullptr);
    synchronize_net();
    WRITE_ONCE(dev->rx_handler_data, nullptr);
}

bool netdev_is_rx_handler_busy(net_device* dev)
{
    ASSERT_RTNL();
    return dev && rcu_dereference_protected(dev->rx_handler, true);
}

// With the initial settings this is 64 * 1 = 64.
int dev_rx_weight() { return netdev_core.dev_weight * netdev_core.dev_weight_rx_bias; }

// ---- Backlog -----------------------------------------------------------------------------------------

int netif_rx_internal(sk_buff* skb)
{
    net_timestamp_check(netdev_core.netdev_tstamp_prequeue, skb);
    softnet_data* sd = this_softnet();
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    {
        // Interrupt handlers queue frames here too, so the length test, the scheduling and the
        // queueing happen with interrupts off.
        irq_save_guard irq;
        if (netif_running(skb->dev)) {
            reason = SKB_DROP_REASON_CPU_BACKLOG;
            u32 qlen = skb_queue_len(&sd->input_pkt_queue);
            // The test is inclusive: at the limit of 1000, a queue of 1000 still takes one more
            // frame.
            if (qlen <= u32(READ_ONCE(netdev_max_backlog))) {
                // A queue that is not empty already has a poll coming. The bit covers the case
                // where the input queue is empty but the poll is still busy with process_queue.
                if (!qlen && !test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
                    ____napi_schedule(sd, &sd->backlog);
                __skb_queue_tail(&sd->input_pkt_queue, skb);
                return NET_RX_SUCCESS;
            }
        }
        sd->dropped++;
    }
    dev_core_stats_inc(skb->dev, &netdev_core_stats::rx_dropped);
    kfree_skb_reason(skb, reason);
    return NET_RX_DROP;
}

int __netif_rx(sk_buff* skb) { return netif_rx_internal(skb); }

int netif_rx(sk_buff* skb)
{
    // In task context bottom halves are switched off around the queueing, so the softirq raised
    // there can run as soon as they are enabled again.
    bool need_bh_off = !(in_hardirq() || irqs_disabled() || in_softirq());
    if (need_bh_off)
        local_bh_disable();
    int ret = netif_rx_internal(skb);
    if (need_bh_off)
        local_bh_enable();
    return ret;
}

int process_backlog(napi_struct* napi, int quota)
{
    // Works with two queues: process_queue is drained here with interrupts on, and input_pkt_queue
    // is where new frames arrive. Their locked meeting point is the splice below, so interrupts
    // are off only briefly.
    softnet_data* sd = container_of(napi, softnet_data, backlog);
    int work = 0;
    napi->weight = dev_rx_weight();
    for (;;) {
        sk_buff* skb;
        while ((skb = __skb_dequeue(&sd->process_queue))) {
            {
                // Stamped, if at all, when it was queued.
                rcu_read_guard rcu;
                __netif_receive_skb(skb);
            }
            // Using up the quota returns with the poll still scheduled and the rest left on
            // process_queue. With 100 frames and a quota of 64, 36 wait for the next call.
            if (++work >= quota)
                return work;
        }
        // Held over both the emptiness test and the clearing of the scheduled bit. A frame
        // arriving between the two would find the bit set, start no poll and be stranded.
        irq_save_guard irq;
        if (skb_queue_empty(&sd->input_pkt_queue)) {
            // One plain store: only this poll runs the backlog context.
            napi->state &= NAPIF_STATE_THREADED;
            return work;
        }
        // process_queue is empty at this point, so the moved frames keep their arrival order.
        skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
    }
}

void flush_backlog(work_struct*)
{
    softnet_data* sd = this_softnet();
    // The frames of devices being unregistered, in queue order.
    auto flush = [](sk_buff_head* q, bool irq_safe) {
        sk_buff* skb = q->next;
        while (skb != skb_queue_as_skb(q)) {
            // Read before the frame may be unlinked and freed.
            sk_buff* next = skb->next;
            if (skb->dev->reg_state == NETREG_UNREGISTERING) {
                __skb_unlink(skb, q);
                if (irq_safe)
                    dev_kfree_skb_irq_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
                else
                    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            }
            skb = next;
        }
    };
    // Keeps process_backlog from running on this CPU, which is what process_queue needs. The input
    // queue also needs interrupts off, and frames are therefore freed there with the interrupt
    // variant.
    local_bh_disable();
    {
        irq_save_guard irq;
        flush(&sd->input_pkt_queue, true);
    }
    flush(&sd->process_queue, false);
    local_bh_enable();
}

int dev_cpu_dead(unsigned int)
{
    // One CPU: no other CPU can go offline, so there is nothing to move.
    return 0;
}

// ---- The receive core -----------------------------------------------------------------------------

int __netif_receive_skb_core(sk_buff** pskb, bool pfmemalloc, packet_type** ppt_prev)
{
    sk_buff* skb = *pskb;
    // Trails the walk by one handler. If *ppt_prev is set on return, the caller must still deliver
    // the frame; if it is not, the frame is used up and *pskb must not be touched, even when it is
    // not null.
    packet_type* pt_prev = nullptr;
    // Stays the arrival device through all rounds, while skb->dev may change to a VLAN device or
    // another one.
    net_device* orig_dev = skb->dev;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;

    net_timestamp_check(!netdev_core.netdev_tstamp_prequeue, skb);
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);

// Entered again when the frame now belongs to another device, so that device's own programs, taps
// and handlers see it too.
another_round:
    skb->iif = skb->dev->ifindex;
    this_softnet()->processed++;

    if (atomic_read(&netdev_keys.generic_xdp) > 0) {
        // The program consumed, sent, redirected or freed the frame.
        if (do_xdp_generic(rcu_dereference(skb->dev->xdp_prog), skb) != XDP_PASS) {
            skb = nullptr;
            ret = NET_RX_DROP;
            goto out;
        }
    }

    if (eth_type_vlan(skb->protocol)) {
        // May return a different buffer, or null when the frame could not be untagged and is gone.
        skb = skb_vlan_untag(skb);
        if (unlikely(!skb))
            goto out;
    }

    // A one-time mark: the taps and ingress hooks are passed over for this round, and clearing it
    // lets a later round use them.
    if (skb->tc_skip_classify) {
        skb->tc_skip_classify = 0;
        goto skip_classify;
    }

    // Taps come before the ingress hooks and so also see frames that those drop. Frames from the
    // memory reserves are not shown to taps.
    if (!pfmemalloc) {
        for (packet_type& ptype : list_entries<&packet_type::list>(&ptype_all)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = &ptype;
        }
        for (packet_type& ptype : list_entries<&packet_type::list>(&skb->dev->ptype_all)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = &ptype;
        }
    }

    if (atomic_read(&netdev_keys.ingress) > 0) {
        skb->nf_skip_egress = 1;
        if (void* tcx = rcu_dereference(skb->dev->tcx_ingress)) {
            // The pending tap is served first, since the programs may change or free the frame.
            // The same is done before each later stage that can take it.
            if (pt_prev) {
                ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = nullptr;
            }
            qdisc_skb_cb(skb)->pkt_len = skb->len;
            skb->tc_at_ingress = 1;
            int drop_reason = SKB_DROP_REASON_TC_INGRESS;
            // The tcx programs decide first; when they leave it open, the
            // classic classifier run does.
            int verdict = TCX_NEXT;
            if (atomic_read(&netdev_keys.tcx) > 0)
                verdict = tcx_run(tcx, skb, true);
            if (verdict == TCX_NEXT)
                verdict = tc_run(tcx, skb, &drop_reason);
            switch (verdict) {
            case TC_ACT_SHOT:
                kfree_skb_reason(skb, skb_drop_reason(drop_reason));
                skb = nullptr;
                ret = NET_RX_DROP;
                goto out;
            case TC_ACT_STOLEN:
            case TC_ACT_QUEUED:
            case TC_ACT_TRAP:
                kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
                skb = nullptr;
                ret = NET_RX_SUCCESS;
                goto out;
            // The program already owns the frame, so it is not freed here, unlike in the cases
            // above.
            case TC_ACT_CONSUMED:
                skb = nullptr;
                ret = NET_RX_SUCCESS;
                goto out;
            case TC_ACT_REDIRECT:
                // The redirect sees the frame as it arrived, MAC header
                // included; a peer redirect hands it back to be received
                // again on the peer device.
                skb_push(skb, skb->mac_len);
                if (skb_do_redirect(skb) == -EAGAIN) {
                    skb_pull(skb, skb->mac_len);
                    goto another_round;
                }
                skb = nullptr;
                ret = NET_RX_SUCCESS;
                goto out;
            default:
                break;
            }
        }
        skb->nf_skip_egress = 0;
        if (const nf_hook_entries* e = rcu_dereference(skb->dev->nf_hooks_ingress)) {
            if (pt_prev) {
                ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = nullptr;
            }
            nf_hook_state state;
            nf_hook_state_init(&state, NF_NETDEV_INGRESS, NFPROTO_NETDEV, skb->dev, nullptr, nullptr,
                               dev_net(skb->dev), nullptr);
            int verdict = nf_hook_slow(skb, &state, e, 0);
            // Only a verdict of 1 lets the frame go on; a negative one is reported as a drop.
            if (verdict != 1) {
                // A hook took the frame or dropped it.
                skb = nullptr;
                ret = verdict < 0 ? NET_RX_DROP : NET_RX_SUCCESS;
                goto out;
            }
        }
    }
    skb->redirected = 0;

skip_classify:
    if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
        goto drop;

    if (skb->vlan_all) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        // True means the frame now belongs to a VLAN device and starts over there. False with a
        // frame left means that no device took the tag, which is settled after the receive
        // handler.
        if (vlan_do_receive(&skb))
            goto another_round;
        if (unlikely(!skb))
            goto out;
    }

    if (rx_handler_func_t rx_handler = reinterpret_cast<rx_handler_func_t>(rcu_dereference(skb->dev->rx_handler))) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            ret = NET_RX_SUCCESS;
            goto out;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        // Restricts delivery to handlers bound to a device: the shared protocol table is passed
        // over below.
        case RX_HANDLER_EXACT:
            deliver_exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }

    if (unlikely(skb->vlan_all) && !netdev_uses_dsa(skb->dev)) {
    check_vlan_id:
        // The low 12 bits are the VLAN id. A tag of 0x2005 has id 5, which no device claimed, so
        // the frame is marked as meant for another host. 0x2000 has id 0 and carries only a
        // priority, so the frame is received as usual.
        if (skb->vlan_tci & 0x0fff) {
            skb->pkt_type = PACKET_OTHERHOST;
        } else if (eth_type_vlan(skb->protocol)) {
            // An 802.1p outer header (VLAN 0) over another tag: drop the
            // outer one and look at the inner tag.
            skb->vlan_all = 0;
            skb = skb_vlan_untag(skb);
            if (unlikely(!skb))
                goto out;
            if (vlan_do_receive(&skb))
                goto another_round;
            if (unlikely(!skb))
                goto out;
            goto check_vlan_id;
        }
        skb->vlan_all = 0;
    }

    {
        be16 type = skb->protocol;
        if (likely(!deliver_exact))
            deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[be16_to_cpu(type) & 15]);
        deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
        // The current device's list is searched only if it differs from the arrival device, as its
        // handlers would otherwise get the frame twice.
        if (unlikely(skb->dev != orig_dev))
            deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);
    }

    if (pt_prev) {
        // The caller hands the frame to the last handler: no user pages go
        // with it.
        if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
            goto drop;
        *ppt_prev = pt_prev;
        ret = NET_RX_SUCCESS;
        goto out;
    }
drop:
    // A frame limited to exact delivery is counted as having no handler, not as dropped.
    if (!deliver_exact)
        dev_core_stats_inc(skb->dev, &netdev_core_stats::rx_dropped);
    else
        dev_core_stats_inc(skb->dev, &netdev_core_stats::rx_nohandler);
    kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
    skb = nullptr;
    ret = NET_RX_DROP;
out:
    *pskb = skb;
    return ret;
}

int __netif_receive_skb_one_core(sk_buff* skb, bool pfmemalloc)
{
    // Saved first because the core may change skb->dev. The core may also replace skb itself, and
    // the handler is given the replacement.
    net_device* orig_dev = skb->dev;
    packet_type* pt_prev = nullptr;
    int ret = __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
    if (pt_prev)
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    return ret;
}

int netif_receive_skb_core(sk_buff* skb)
{
    rcu_read_guard rcu;
    return __netif_receive_skb_one_core(skb, false);
}

int netif_receive_skb(sk_buff* skb)
{
    rcu_read_guard rcu;
    return netif_receive_skb_internal(skb);
}

void netif_receive_skb_list_internal(list_head* head)
{
    // The whole list is stamped before the first frame is processed, so work on early frames does
    // not delay the stamps of later ones.
    for (sk_buff& skb : list_entries<&sk_buff::list>(head))
        net_timestamp_check(netdev_core.netdev_tstamp_prequeue, &skb);
    rcu_read_guard rcu;
    __netif_receive_skb_list(head);
}

void netif_receive_skb_list(list_head* head)
{
    if (list_empty(head))
        return;
    netif_receive_skb_list_internal(head);
}

EXPORT_SYMBOL(netdev_max_backlog);
EXPORT_SYMBOL(netif_rx);

}  // namespace orvek
