// Allocation and release of network device records: one zero-filled
// allocation holds the record at its first 32-byte boundary and the
// driver's private area at the next one after the record; the transmit and
// receive queue arrays are allocated beside it.
#include "dev_internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/export.h>
#include <orvek/percpu_alloc.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Builds and tears down net_device records along one path for real and dummy devices.
// alloc_netdev_mqs fills in defaults, lets the caller's setup function override them and then
// sizes the queue arrays; free_netdev undoes all of this and also serves as the error path once
// the lists are usable. reg_state decides how the memory goes: directly for uninitialized and
// dummy records, through the device reference after unregistration. The ingress queue is not part
// of the allocation and is added on first demand.
constexpr unsigned int NETDEV_MAX_QUEUES = 65535;
constexpr unsigned int GSO_MAX_SIZE = 65536;
constexpr unsigned int GRO_MAX_SIZE = 65536;
constexpr unsigned int DEFAULT_TX_QUEUE_LEN = 1000;
// Byte-queue limits keep their limit for one second (100 ticks).
constexpr unsigned int BQL_HOLD_TIME = 100;

// Sets only what a zero-filled queue lacks: the back pointer, a lock owner of -1 and the
// byte-queue limit state. The transmit array and the ingress queue share it.
void netdev_init_one_queue(net_device* dev, netdev_queue* queue)
{
    queue->dev = dev;
    queue->xmit_lock_owner = -1;
    dql_init(&queue->dql, BQL_HOLD_TIME);
}

int netif_alloc_netdev_queues(net_device* dev)
{
    unsigned int count = dev->num_tx_queues;
    // Checked before the size is computed, so 0 or 65536 queues fail with -EINVAL and nothing is
    // allocated.
    if (count < 1 || count > NETDEV_MAX_QUEUES)
        return -EINVAL;
    dev->tx_queues = static_cast<netdev_queue*>(kvzalloc(count * sizeof(netdev_queue), GFP_KERNEL));
    if (!dev->tx_queues)
        return -ENOMEM;
    for (unsigned int i = 0; i < count; i++)
        netdev_init_one_queue(dev, &dev->tx_queues[i]);
    return 0;
}

// Unregisters the XDP information of the first `count` receive queues,
// highest first, and frees the array.
void netif_free_rx_queues_from(net_device* dev, unsigned int count)
{
    // A count of 3 unregisters entries 2, 1 and 0; a count of 0 unregisters none and just frees
    // the array.
    while (count--)
        xdp_rxq_info_unreg(&dev->rx_queues[count].xdp_rxq);
    kvfree(dev->rx_queues);
    dev->rx_queues = nullptr;
}

int netif_alloc_rx_queues(net_device* dev)
{
    unsigned int count = dev->num_rx_queues;
    dev->rx_queues = static_cast<netdev_rx_queue*>(kvzalloc(count * sizeof(netdev_rx_queue), GFP_KERNEL));
    if (!dev->rx_queues)
        return -ENOMEM;
    for (unsigned int i = 0; i < count; i++) {
        dev->rx_queues[i].dev = dev;
        int err = xdp_rxq_info_reg(&dev->rx_queues[i].xdp_rxq, dev, i, 0);
        if (err < 0) {
            // Entry i failed to register, so only the entries below it are undone. The helper also
            // clears rx_queues, which keeps a later free_netdev from unregistering them a second
            // time.
            netif_free_rx_queues_from(dev, i);
            return err;
        }
    }
    return 0;
}

void netif_free_rx_queues(net_device* dev)
{
    // Null when the array was never allocated or a failed registration has already freed it.
    if (!dev->rx_queues)
        return;
    for (unsigned int i = 0; i < dev->num_rx_queues; i++)
        xdp_rxq_info_unreg(&dev->rx_queues[i].xdp_rxq);
    kvfree(dev->rx_queues);
    dev->rx_queues = nullptr;
}

}  // namespace

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs)
{
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t alloc_size = sizeof(net_device);
    if (sizeof_priv) {
        // A record of 100 bytes with 10 private bytes gives 128 + 10, and the 31 spare bytes added
        // below make 169, enough wherever the first boundary falls.
        alloc_size = ALIGN(alloc_size, size_t(NETDEV_ALIGN));
        alloc_size += size_t(sizeof_priv);
    }
    alloc_size += NETDEV_ALIGN - 1;
    char* p = static_cast<char*>(kvzalloc(alloc_size, GFP_KERNEL | __GFP_RETRY_MAYFAIL));
    if (!p)
        return nullptr;
    auto* dev = reinterpret_cast<net_device*>(ALIGN(reinterpret_cast<uintptr_t>(p), uintptr_t(NETDEV_ALIGN)));
    // A block at 0x1008 puts the record at 0x1020 and sets padded to 24; netdev_freemem subtracts
    // it to get back the address kvfree needs.
    dev->padded = static_cast<unsigned short>(reinterpret_cast<char*>(dev) - p);
    refcount_set(&dev->dev_refcnt, 1);

    // Too early for free_netdev, which walks napi_list: that list head is still zero here, so the
    // block is freed directly.
    if (dev_addr_init(dev)) {
        kvfree(p);
        return nullptr;
    }
    dev_mc_init(dev);
    dev_uc_init(dev);
    dev_net_set(dev, &init_net);

    // The limits and list heads go in before setup runs, so setup may override a limit or use a
    // list.
    dev->gro_max_size = GRO_MAX_SIZE;
    dev->gro_ipv4_max_size = GRO_MAX_SIZE;
    dev->xdp_zc_max_segs = 1;
    dev->upper_level = 1;
    dev->lower_level = 1;
    dev->gso_max_size = GSO_MAX_SIZE;
    dev->tso_max_size = GSO_MAX_SIZE;
    dev->gso_ipv4_max_size = GSO_MAX_SIZE;
    dev->gso_max_segs = GSO_MAX_SEGS;
    dev->tso_max_segs = GSO_MAX_SEGS;

    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_upper);
    INIT_LIST_HEAD(&dev->adj_lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->net_notifier_list);
    INIT_LIST_HEAD(&dev->todo_list);
    INIT_LIST_HEAD(&dev->dev_list);
    for (hlist_head& h : dev->qdisc_hash)
        INIT_HLIST_HEAD(&h);
    dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;

    setup(dev);

    // Read after setup: a length left at 0 sets IFF_NO_QUEUE, yet the length itself still becomes
    // 1000.
    if (!dev->tx_queue_len) {
        dev->priv_flags |= IFF_NO_QUEUE;
        dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
    }
    // Taken from the arguments after setup, so a count written by setup does not survive.
    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    if (netif_alloc_netdev_queues(dev))
        goto free_all;
    dev->num_rx_queues = rxqs;
    dev->real_num_rx_queues = rxqs;
    if (netif_alloc_rx_queues(dev))
        goto free_all;

    strscpy(dev->name, name, IFNAMSIZ);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    dev->tcx_ingress = nullptr;
    dev->tcx_egress = nullptr;
    return dev;

free_all:
    // Copes with either queue array missing, since its pointer is then null.
    free_netdev(dev);
    return nullptr;
}

// Runs as the setup callback of alloc_netdev_dummy and straight after the memset in
// init_dummy_netdev. NETREG_DUMMY later makes free_netdev release the record directly.
void init_dummy_netdev_core(net_device* dev)
{
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    set_bit(LINK_STATE_PRESENT, &dev->state);
    set_bit(LINK_STATE_START, &dev->state);
    dev_net_set(dev, &init_net);
}

void init_dummy_netdev(net_device* dev)
{
    // Wipes the whole record, so it must hold nothing that still needs freeing. No queues or
    // addresses are set up on this path.
    memset(static_cast<void*>(dev), 0, sizeof(net_device));
    init_dummy_netdev_core(dev);
}

net_device* alloc_netdev_dummy(int sizeof_priv)
{
    return alloc_netdev_mqs(sizeof_priv, "dummy#", NET_NAME_UNKNOWN, init_dummy_netdev_core, 1, 1);
}

void netdev_freemem(net_device* dev)
{
    char* addr = reinterpret_cast<char*>(dev) - dev->padded;
    kvfree(addr);
}

void free_netdev(net_device* dev)
{
    // The unregistration run still owns the record: it frees it when done.
    if (dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        dev->needs_free_netdev = true;
        return;
    }
    kvfree(dev->tx_queues);
    dev->tx_queues = nullptr;
    netif_free_rx_queues(dev);
    kfree(dev->ingress_queue);
    dev->ingress_queue = nullptr;
    dev_addr_flush(dev);
    // Reads the list head afresh each round, so the loop ends only because netif_napi_del takes
    // the entry off the list.
    while (!list_empty(&dev->napi_list)) {
        napi_struct* p = owner_of<&napi_struct::dev_list>(dev->napi_list.next);
        netif_napi_del(p);
    }
    kfree(dev->core_stats);
    dev->core_stats = nullptr;
    free_percpu(dev->xdp_bulkq);
    dev->xdp_bulkq = nullptr;

    if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_DUMMY) {
        kfree(dev->ifalias);
        netdev_freemem(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    // Set before the reference is dropped, as the record may be gone once put_device returns.
    dev->reg_state = NETREG_RELEASED;
    put_device(&dev->dev);
}

void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops)
{
    // The shared default table doubles as the sign that nobody has chosen one; a table set by
    // setup or by an earlier call is kept.
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}

netdev_queue* dev_ingress_queue_create(net_device* dev)
{
    // A repeated call returns the queue that already exists.
    if (dev->ingress_queue)
        return dev->ingress_queue;
    auto* queue = static_cast<netdev_queue*>(kzalloc(sizeof(netdev_queue), GFP_KERNEL));
    if (!queue)
        return nullptr;
    netdev_init_one_queue(dev, queue);
    queue->qdisc = &noop_qdisc;
    queue->qdisc_sleeping = &noop_qdisc;
    // Published last, so an RCU reader that sees the pointer also sees the qdisc fields filled in.
    rcu_assign_pointer(dev->ingress_queue, queue);
    return queue;
}

EXPORT_SYMBOL(alloc_netdev_mqs);
EXPORT_SYMBOL(free_netdev);

}  // namespace orvek
