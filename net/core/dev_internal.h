// The device core's own helpers shared between its files, and the state its
// tests look at.
#pragma once

#include <orvek/irqflags.h>
#include <orvek/netdevice.h>

namespace orvek {

// The CPU's transmit nesting: a transmit that starts another transmit
// (through a virtual device or a program's redirect) counts one level, and
// past the limit the inner one is refused.
constexpr unsigned XMIT_RECURSION_LIMIT = 8;
inline bool dev_xmit_recursion() { return unlikely(this_softnet()->xmit.recursion > XMIT_RECURSION_LIMIT); }
inline void dev_xmit_recursion_inc() { this_softnet()->xmit.recursion++; }
inline void dev_xmit_recursion_dec() { this_softnet()->xmit.recursion--; }

ORVEK_C_BEGIN
// The name hash bucket of a name in a namespace: the salted name hash over
// at most 16 characters, reduced to 8 bits by the golden-ratio multiply.
hlist_head* dev_name_hash(struct net* net, const char* name);
// Hashes and unhashes a name node (RTNL).
void netdev_name_node_add(struct net* net, netdev_name_node* name_node);
void netdev_name_node_del(netdev_name_node* name_node);
netdev_name_node* netdev_name_node_head_alloc(net_device* dev);
void netdev_name_node_free(netdev_name_node* name_node);
// Frees every alternative name of a device (they are already unhashed).
void netdev_name_node_alt_flush(net_device* dev);
// The registration and unregistration replays of one block for one device.
int call_netdevice_register_notifiers(notifier_block* nb, net_device* dev);
void call_netdevice_unregister_notifiers(notifier_block* nb, net_device* dev);
// A notifier block call on one device outside the chains (replays).
int call_netdevice_notifier(notifier_block* nb, unsigned long val, net_device* dev);
// The scheduling rule of a NAPI context, interrupts off: the poll thread
// when the context is threaded, else the CPU's poll list and the receive
// softirq.
void ____napi_schedule(softnet_data* sd, napi_struct* napi);
// Removes and re-creates the "upper_%s" and "lower_%s" links between dev
// and its adjacent devices of its namespace, in both directions (RTNL): a
// namespace move takes them down in the old namespace and up in the new.
void netdev_adjacent_del_links(net_device* dev);
void netdev_adjacent_add_links(net_device* dev);
// Frees the deferred-free list of the CPU.
void skb_defer_free_flush(softnet_data* sd);
// The transmit softirq.
void net_tx_action(struct softirq* h);
// The backlog context's set-up at start-up, and the opening of the
// transmit and receive softirqs.
void netdev_backlog_init();
void netdev_softirqs_init();
// Start-up of /proc/net/dev and /proc/net/dev_mcast (net-procfs.cpp): their
// per-namespace records; the first error.
int dev_proc_init();
ORVEK_C_END

// A frame on the completion list carries its drop reason in its control
// block.
struct dev_kfree_skb_cb {
    int reason;
};
inline dev_kfree_skb_cb* get_kfree_skb_cb(const sk_buff* skb)
{
    return reinterpret_cast<dev_kfree_skb_cb*>(const_cast<char*>(skb->cb));
}

// Increments one of the device's drop counters (interrupts off); skipped
// when the counters cannot be allocated.
inline void dev_core_stats_inc(net_device* dev, u32 netdev_core_stats::*field)
{
    unsigned long flags = local_irq_save();
    netdev_core_stats* st = static_cast<netdev_core_stats*>(READ_ONCE(dev->core_stats));
    if (!st)
        st = netdev_core_stats_alloc(dev);
    if (st)
        st->*field += 1;
    local_irq_restore(flags);
}

// Delivers the frame to one handler with an extra reference, after copying
// the user pages of a zero-copy frame into kernel pages (-ENOMEM, and the
// handler is not called, when that fails).
inline int deliver_skb(sk_buff* skb, packet_type* pt_prev, net_device* orig_dev)
{
    // The handler may keep the frame: it must not keep the sender's pages.
    if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
        return -ENOMEM;
    refcount_inc(&skb->users);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

}  // namespace orvek
