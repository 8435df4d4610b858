// GRO cells: per-CPU queues (one here) drained by a NAPI context each into
// GRO, for virtual devices that receive outside any NAPI poll.
#include <orvek/gro_cells.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

#include "dev_internal.h"

namespace orvek {

namespace {

// Carries the pointer to the cells through the grace period, with the RCU callback node they are
// freed by.
struct percpu_free_defer {
    rcu_callback rcu;
    gro_cell* ptr;
};

// Feeds queued frames to GRO until the queue is empty or the budget is used up. With the budget
// used up the poll is not completed, so NAPI calls again.
int gro_cell_poll(napi_struct* napi, int budget)
{
    gro_cell* cell = container_of(napi, gro_cell, napi);
    int work_done = 0;
    while (work_done < budget) {
        sk_buff* skb = __skb_dequeue(&cell->napi_skbs);
        if (!skb)
            break;
        napi_gro_receive(napi, skb);
        work_done++;
    }
    if (work_done < budget)
        napi_complete_done(napi, work_done);
    return work_done;
}

void percpu_free_defer_callback(rcu_callback* head)
{
    percpu_free_defer* defer = container_of(head, percpu_free_defer, rcu);
    kfree(defer->ptr);
    kfree(defer);
}

}  // namespace

int gro_cells_init(gro_cells* gcells, net_device* dev)
{
    gcells->cells = static_cast<gro_cell*>(kzalloc(sizeof(gro_cell), GFP_KERNEL));
    if (!gcells->cells)
        return -ENOMEM;
    gro_cell* cell = gcells->cells;
    __skb_queue_head_init(&cell->napi_skbs);
    set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
    netif_napi_add_weight(dev, &cell->napi, gro_cell_poll, NAPI_POLL_WEIGHT);
    napi_enable(&cell->napi);
    return 0;
}

// Takes ownership of skb: it is queued, passed to netif_rx or freed. Cloned frames bypass GRO,
// which would modify data they share.
int gro_cells_receive(gro_cells* gcells, sk_buff* skb)
{
    net_device* dev = skb->dev;
    rcu_read_guard rcu;
    if (unlikely(!(dev->flags & IFF_UP)))
        goto drop;
    if (!gcells->cells || skb_cloned(skb) || netif_elide_gro(dev))
        return netif_rx(skb);
    {
        gro_cell* cell = this_cpu_ptr(gcells->cells);
        // The test comes before the append, so with a limit of 1000 the queue can reach 1001
        // frames.
        if (skb_queue_len(&cell->napi_skbs) > u32(READ_ONCE(netdev_max_backlog)))
            goto drop;
        __skb_queue_tail(&cell->napi_skbs, skb);
        // Only the change from empty to one frame needs to schedule; with more queued, a poll is
        // already pending.
        if (skb_queue_len(&cell->napi_skbs) == 1)
            napi_schedule(&cell->napi);
        return NET_RX_SUCCESS;
    }
drop:
    dev_core_stats_inc(dev, &netdev_core_stats::rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

// Stops polling before purging, so that gro_cell_poll no longer takes frames from the queue. It
// may sleep.
void gro_cells_destroy(gro_cells* gcells)
{
    if (!gcells->cells)
        return;
    gro_cell* cell = per_cpu_ptr(gcells->cells, 0);
    napi_disable(&cell->napi);
    __netif_napi_del(&cell->napi);
    skb_queue_purge_reason(&cell->napi_skbs, SKB_DROP_REASON_QUEUE_PURGE);
    // Readers walking the device's NAPI list may still see the cell until
    // a grace period has passed.
    auto* defer = static_cast<percpu_free_defer*>(kmalloc(sizeof(percpu_free_defer), GFP_KERNEL | __GFP_NOWARN));
    if (likely(defer)) {
        defer->ptr = gcells->cells;
        call_rcu(&defer->rcu, percpu_free_defer_callback);
    } else {
        // Without memory for the deferred free, the grace period is waited out here instead.
        synchronize_rcu();
        kfree(gcells->cells);
    }
    gcells->cells = nullptr;
}

}  // namespace orvek
