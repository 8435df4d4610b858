// Request completion statistics.
#include <orvek/bitops.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>

#include "blk-stat.h"

namespace orvek {

// Gathers request service times into buckets and hands them to callbacks at the end of a timed
// window. Completions add to cpu_stat in each active callback; when the window timer fires, the
// totals are folded into stat, cpu_stat is cleared and timer_fn runs. The list is changed under
// the stats lock but walked under RCU, so a callback is allocated, added, activated, removed and
// only then freed, after a grace period. QF_STATS stays set while the list has entries or
// accounting is enabled.
void blk_rq_stat_init(blk_rq_stat* stat)
{
    stat->min = ~u64(0);
    stat->max = 0;
    stat->mean = 0;
    stat->nr_samples = 0;
    stat->batch = 0;
}

void blk_rq_stat_sum(blk_rq_stat* dst, blk_rq_stat* src)
{
    // Without this return, two empty records would divide by zero below.
    if (!src->nr_samples)
        return;
    dst->min = src->min < dst->min ? src->min : dst->min;
    dst->max = src->max > dst->max ? src->max : dst->max;
    // Takes src's raw total from batch, not its mean, so src must be a record filled by
    // blk_rq_stat_add. A mean of 100 over 3 samples plus a batch of 500 over 2 gives (500 + 300) /
    // 5 = 160.
    dst->mean = (src->batch + dst->mean * dst->nr_samples) / (dst->nr_samples + src->nr_samples);
    dst->nr_samples += src->nr_samples;
}

namespace {

void blk_rq_stat_add(blk_rq_stat* stat, u64 value)
{
    stat->min = value < stat->min ? value : stat->min;
    stat->max = value > stat->max ? value : stat->max;
    // Only a running total is kept, leaving the division to blk_rq_stat_sum at the window's end.
    stat->batch += value;
    stat->nr_samples++;
}

void blk_stat_window_end(timer* t)
{
    blk_stat_callback* cb = container_of(t, blk_stat_callback, window);
    for (unsigned int bucket = 0; bucket < cb->buckets; ++bucket) {
        blk_rq_stat_init(&cb->stat[bucket]);
        blk_rq_stat_sum(&cb->stat[bucket], &cb->cpu_stat[bucket]);
        blk_rq_stat_init(&cb->cpu_stat[bucket]);
    }
    // Runs after every bucket is folded, so timer_fn sees a complete set in stat. The timer is not
    // rearmed here; another window needs blk_stat_activate_msecs.
    cb->timer_fn(cb);
}

void blk_stat_free_callback_rcu(rcu_head* head)
{
    blk_stat_callback* cb = container_of(head, blk_stat_callback, rcu);
    kfree(cb->cpu_stat);
    kfree(cb->stat);
    kfree(cb);
}

}  // namespace

blk_queue_stats* blk_alloc_queue_stats()
{
    auto* stats = static_cast<blk_queue_stats*>(kzalloc(sizeof(blk_queue_stats), GFP_KERNEL));
    if (!stats)
        return nullptr;
    INIT_LIST_HEAD(&stats->callbacks);
    spin_lock_init(&stats->lock);
    stats->accounting = 0;
    return stats;
}

void blk_free_queue_stats(blk_queue_stats* stats)
{
    if (!stats)
        return;
    WARN_ON(!list_empty(&stats->callbacks));
    kfree(stats);
}

void blk_stat_enable_accounting(request_queue* q)
{
    blk_queue_stats* stats = queue_stats(q);
    spin_irq_guard guard(&stats->lock);
    // The flag needs setting only by the first user when no callback is listed, since a listed
    // callback has already set it. Each enable needs one matching disable.
    if (!stats->accounting++ && list_empty(&stats->callbacks))
        blk_queue_flag_set(QF_STATS, q);
}

void blk_stat_disable_accounting(request_queue* q)
{
    blk_queue_stats* stats = queue_stats(q);
    spin_irq_guard guard(&stats->lock);
    if (!--stats->accounting && list_empty(&stats->callbacks))
        blk_queue_flag_clear(QF_STATS, q);
}

void blk_stat_add(request* rq, u64 now)
{
    blk_queue_stats* stats = queue_stats(rq->queue);
    if (!stats)
        return;
    // A clock reading before the start counts as 0 instead of wrapping to a huge time.
    u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
    rcu_read_guard rcu;
    blk_stat_callback* cb;
    list_for_each_entry_rcu(cb, &stats->callbacks, list) {
        if (!blk_stat_is_active(cb))
            continue;
        // A negative bucket means the request is not counted. Any other value is used as an index
        // unchecked, so bucket_fn must stay below buckets; it runs inside the RCU read section and
        // must not sleep.
        int bucket = cb->bucket_fn(rq);
        if (bucket < 0)
            continue;
        blk_rq_stat_add(&cb->cpu_stat[bucket], value);
    }
}

blk_stat_callback* blk_stat_alloc_callback(blk_stat_timer_fn timer_fn, blk_stat_bucket_fn bucket_fn,
                                           unsigned int buckets, void* data)
{
    auto* cb = static_cast<blk_stat_callback*>(kzalloc(sizeof(blk_stat_callback), GFP_KERNEL));
    if (!cb)
        return nullptr;
    cb->stat = static_cast<blk_rq_stat*>(kcalloc(buckets, sizeof(blk_rq_stat), GFP_KERNEL));
    cb->cpu_stat = static_cast<blk_rq_stat*>(kcalloc(buckets, sizeof(blk_rq_stat), GFP_KERNEL));
    // One path serves either failure, as kfree accepts a null pointer.
    if (!cb->stat || !cb->cpu_stat) {
        kfree(cb->stat);
        kfree(cb->cpu_stat);
        kfree(cb);
        return nullptr;
    }
    cb->timer_fn = timer_fn;
    cb->bucket_fn = bucket_fn;
    cb->data = data;
    cb->buckets = buckets;
    INIT_LIST_HEAD(&cb->list);
    timer_setup(&cb->window, blk_stat_window_end, 0);
    return cb;
}

void blk_stat_activate_msecs(blk_stat_callback* cb, unsigned int msecs)
{
    // Samples left from before are dropped before the timer is set, so the window starts empty.
    for (unsigned int bucket = 0; bucket < cb->buckets; ++bucket)
        blk_rq_stat_init(&cb->cpu_stat[bucket]);
    mod_timer(&cb->window, jiffies + msecs_to_jiffies(msecs));
}

void blk_stat_add_callback(request_queue* q, blk_stat_callback* cb)
{
    blk_queue_stats* stats = queue_stats(q);
    // The buckets are reset before the callback is listed, because completions can find it as soon
    // as it is; a zeroed record would hold min at 0.
    for (unsigned int bucket = 0; bucket < cb->buckets; ++bucket)
        blk_rq_stat_init(&cb->cpu_stat[bucket]);
    spin_irq_guard guard(&stats->lock);
    list_add_tail_rcu(&cb->list, &stats->callbacks);
    blk_queue_flag_set(QF_STATS, q);
}

void blk_stat_remove_callback(request_queue* q, blk_stat_callback* cb)
{
    blk_queue_stats* stats = queue_stats(q);
    {
        spin_irq_guard guard(&stats->lock);
        list_del_rcu(&cb->list);
        if (list_empty(&stats->callbacks) && !stats->accounting)
            blk_queue_flag_clear(QF_STATS, q);
    }
    // Waits for a running timer_fn, so it comes after the lock is released. Completions may still
    // hold the callback until a grace period ends, which is why freeing goes through
    // blk_stat_free_callback.
    timer_delete_sync(&cb->window);
}

void blk_stat_free_callback(blk_stat_callback* cb)
{
    if (cb)
        call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(blk_stat_disable_accounting);
EXPORT_SYMBOL(blk_stat_enable_accounting);

}  // namespace orvek
