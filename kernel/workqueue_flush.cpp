// Flush, cancel and drain: flush barriers for one item, flush colours for a
// whole workqueue, draining, and cancelling with or without waiting.
//
// Every queued item carries its pool workqueue's colour. A workqueue flush
// takes the current colour, moves new items on to the next one and waits
// until no item of its colour is in flight; 16 colours go round, so up to
// 15 flushes are in flight at once and later ones wait in an overflow list
// until a colour frees.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/stacktrace.h>
#include <orvek/wait.h>

#include "workqueue_internal.h"

namespace orvek {

namespace {

// Waits for work items to finish and takes them back before they run. Flushing one item queues a
// barrier item right behind it and sleeps until the barrier runs; a sync cancel first claims the
// item and then uses the same barrier against a running function. A workqueue flush counts items
// by colour instead: one first flusher waits on the pool workqueues, and when it wakes it hands
// the role to the next in the queue. Colours and flusher lists are guarded by wq->mutex, in-flight
// counts by the pool lock. Flushes are refused until wq_online is set.
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

struct cwt_wait {
    wait_entry wait;
    work_struct* work;
};

// Cancellers of all work items share one wait queue, and the waker passes its item as the key.
// Returning 0 for another item leaves that waiter asleep and does not use up the single exclusive
// wake-up.
int cwt_wakefn(wait_entry* wait, unsigned mode, int sync, void* key)
{
    cwt_wait* cwait = container_of(wait, cwt_wait, wait);
    if (cwait->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// Flushing a workqueue that is not reclaim-safe from reclaim, or from an
// item of a reclaim-safe one, could deadlock under memory pressure.
void check_flush_dependency(workqueue* target_wq, work_struct* target_work)
{
    work_func_t target_func = target_work ? target_work->func : nullptr;
    if (target_wq->flags & WQ_MEM_RECLAIM)
        return;
    worker* w = current_wq_worker();
    WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
              current->pid, current->comm, target_wq->name, reinterpret_cast<void*>(target_func));
    // The comparison with WQ_MEM_RECLAIM alone exempts legacy workqueues: with both flags set the
    // masked value differs and there is no warning.
    WARN_ONCE(w && w->current_pwq &&
                  (w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM,
              "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
              w ? w->current_pwq->wq->name : "", w ? reinterpret_cast<void*>(w->current_func) : nullptr,
              target_wq->name, reinterpret_cast<void*>(target_func));
}

}  // namespace

void wq_barrier_func(work_struct* work)
{
    wq_barrier* barr = container_of(work, wq_barrier, work);
    complete(&barr->done);
}

// Pool lock held. A barrier behind a running item goes to the front of the
// worker's scheduled list; behind a queued one it is linked to the item, so
// that both always move together.
void insert_wq_barrier(pool_workqueue* pwq, wq_barrier* barr, work_struct* target, worker* worker)
{
    INIT_WORK(&barr->work, wq_barrier_func);
    barr->work.data |= WORK_STRUCT_PENDING;
    init_completion(&barr->done);
    barr->task = current;

    // The barrier is marked inactive because it is not counted in nr_active, so the active limit
    // cannot hold it back. It does count in nr_in_flight, with the colour of its target, so a
    // workqueue flush waits for it too.
    unsigned work_flags = WORK_STRUCT_INACTIVE;
    list_head* head;
    int work_color;
    if (worker) {
        head = worker->scheduled.next;
        work_color = worker->current_color;
    } else {
        unsigned long* bits = work_data_bits(target);
        head = target->entry.next;
        // If the target is already linked to an earlier barrier, the new one goes in between and
        // must carry the link on: T-B1 becomes T-B2-B1, still one chain.
        work_flags |= unsigned(*bits & WORK_STRUCT_LINKED);
        work_color = get_work_color(*bits);
        __set_bit(3, bits);  // WORK_STRUCT_LINKED
    }
    pwq->nr_in_flight[work_color]++;
    work_flags |= unsigned(work_color) << WORK_STRUCT_COLOR_SHIFT;
    insert_work(pwq, &barr->work, head, work_flags);
}

namespace {

// Returns true if a barrier was queued and the caller has to wait. RCU keeps the pool from being
// freed between the lookup and the lock. A pool workqueue in the item's data means that it is
// queued, and the pools must then match; otherwise the item may be running, and the worker found
// gives the pool workqueue.
bool start_flush_work(work_struct* work, wq_barrier* barr, bool from_cancel)
{
    rcu_read_guard rcu;
    worker_pool* pool = get_work_pool(work);
    if (!pool)
        return false;
    spin_irq_guard lock(&pool->lock);
    pool_workqueue* pwq = get_work_pwq(work);
    worker* w = nullptr;
    if (pwq) {
        // Already gone: queued again on another pool.
        if (unlikely(pwq->pool != pool))
            return false;
    } else {
        // Already gone: neither queued nor running.
        w = find_worker_executing_work(pool, work);
        if (!w)
            return false;
        pwq = w->current_pwq;
    }
    // A cancel has claimed the item already, so it waits for a running function at most and not
    // for a turn in the queue.
    if (!from_cancel)
        check_flush_dependency(pwq->wq, work);
    insert_wq_barrier(pwq, barr, work, w);
    return true;
}

}  // namespace

// The barrier lives on this stack, which holds because the function does not return before the
// barrier has run. False means that there was nothing to wait for.
bool __flush_work(work_struct* work, bool from_cancel)
{
    if (WARN_ON(!wq_online))
        return false;
    if (WARN_ON(!work->func))
        return false;
    wq_barrier barr;
    if (start_flush_work(work, &barr, from_cancel)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

bool flush_work(work_struct* work) { return __flush_work(work, false); }

bool flush_delayed_work(delayed_work* dwork)
{
    unsigned long flags = local_irq_save();
    // A timer that was still pending means that the item is not queued yet, so it is queued at
    // once instead of after its delay. Interrupts stay off from the removal of the timer to the
    // queueing.
    if (timer_delete_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_restore(flags);
    return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work* rwork)
{
    // A pending item may still be waiting for its grace period and not be on a pool, where
    // flush_work would miss it. rcu_barrier waits for the callbacks already registered, which puts
    // it there.
    if (work_pending(&rwork->work)) {
        rcu_barrier();
        flush_work(&rwork->work);
        return true;
    }
    return flush_work(&rwork->work);
}

// ---- Workqueue flushes -------------------------------------------------------------

namespace {

// Arms the pool workqueues for flush_color and moves them to work_color; -1 skips that half. The
// count starts at 1 so that workers finishing during the walk cannot bring it to 0 too early. With
// two busy pool workqueues it goes 1, 2, 3 and then 2 at the end, and the workers take it to 0;
// with none it falls to 0 here, which completes the first flusher and returns false.
bool flush_workqueue_prep_pwqs(workqueue* wq, int flush_color, int work_color)
{
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs)) {
        worker_pool* pool = pwq.pool;
        spin_irq_guard guard(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq.flush_color != -1);
            if (pwq.nr_in_flight[flush_color]) {
                pwq.flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq.work_color));
            pwq.work_color = work_color;
        }
    }
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

}  // namespace

void __flush_workqueue(workqueue* wq)
{
    if (WARN_ON(!wq_online))
        return;
    wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    {
        mutex_guard guard(&wq->mutex);
        int next_color = work_next_color(wq->work_color);
        // Starting with both colours at 0, fifteen unfinished flushes take colours 0 to 14 and
        // leave work_color at 15. The next colour is then 0, which is still being flushed, so a
        // sixteenth flush has to wait in the overflow list.
        if (next_color != wq->flush_color) {
            // A colour is free.
            WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
            this_flusher.flush_color = wq->work_color;
            wq->work_color = next_color;
            if (!wq->first_flusher) {
                WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
                wq->first_flusher = &this_flusher;
                // Nothing of this colour is in flight, so the flush ends here and the colour is
                // given back at once.
                if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                    wq->flush_color = next_color;
                    wq->first_flusher = nullptr;
                    return;
                }
            } else {
                WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
                list_add_tail(&this_flusher.list, &wq->flusher_queue);
                // New items move on to the next colour, but this flush is not armed yet; that
                // happens when an earlier flusher passes the first role on.
                flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
            }
        } else {
            // All colours are in use: wait for one.
            list_add_tail(&this_flusher.list, &wq->flusher_overflow);
        }
        check_flush_dependency(wq, nullptr);
    }

    wait_for_completion(&this_flusher.done);

    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;
    mutex_lock(&wq->mutex);
    // Tested again under the mutex: the loop below may complete a flusher while it is first and
    // then clear the pointer, so the unlocked read above can be out of date.
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    WRITE_ONCE(wq->first_flusher, nullptr);
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    for (;;) {
        wq_flusher *next, *tmp;
        // Flushers that came out of the overflow list share one colour and finish together. Each
        // is unlinked before it is completed, as its record is on the waiter's stack and may
        // vanish right after.
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // Advancing flush_color has freed a colour. All overflowed flushers share the current
            // work_color, and new items move on to the next, so one colour serves the whole list.
            list_for_each_entry(tmp, &wq->flusher_overflow, list)
                tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_del_init(&next->list);
        wq->first_flusher = next;
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        // That colour had finished already: go on with the next.
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}

void drain_workqueue(workqueue* wq)
{
    {
        mutex_guard guard(&wq->mutex);
        if (!wq->nr_drainers++)
            wq->flags |= __WQ_DRAINING;
    }
    // One flush may not do, because running items can queue further ones; the loop goes on until
    // no pool workqueue has active or inactive items. The mutex is released between rounds, since
    // the flush takes it itself.
    for (unsigned flush_cnt = 0;;) {
        __flush_workqueue(wq);
        mutex_guard guard(&wq->mutex);
        bool all_drained = true;
        for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs)) {
            spin_irq_guard pool(&pwq.pool->lock);
            if (pwq.nr_active || !list_empty(&pwq.inactive_works)) {
                all_drained = false;
                break;
            }
        }
        if (all_drained) {
            if (!--wq->nr_drainers)
                wq->flags &= ~__WQ_DRAINING;
            return;
        }
        // Warns at try 10 and then at 100, 200 and so on up to 1000, after which it stays quiet.
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue", flush_cnt);
    }
}

// ---- Cancelling ----------------------------------------------------------------------

namespace {

bool __cancel_work(work_struct* work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (unlikely(ret < 0))
        return false;
    // Gives up the claim on the item but keeps the ID of its last pool in the data, so that a
    // later flush can still find a function running there.
    set_work_pool_and_clear_pending(work, get_work_pool_id(work));
    local_irq_restore(flags);
    return ret;
}

bool __cancel_work_timer(work_struct* work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    for (;;) {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        if (unlikely(ret == -ENOENT)) {
            // Another task is cancelling it: wait until it is done.
            cwt_wait cwait;
            cwait.wait.flags = 0;
            cwait.wait.task = current;
            cwait.wait.wake_fn = cwt_wakefn;
            INIT_LIST_HEAD(&cwait.wait.link);
            cwait.work = work;
            prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
            // Looked at again after joining the wait queue: if the other canceller finished in
            // between, its wake-up is already past and sleeping could last forever.
            if (work_is_canceling_word(READ_ONCE(work->data)))
                schedule();
            finish_wait(&cancel_waitq, &cwait.wait);
        }
        if (ret >= 0)
            break;
    }
    // Queueing attempts fail and other cancellers wait from here.
    set_work_data(work, (unsigned long)get_work_pool_id(work) << WORK_OFFQ_POOL_SHIFT | WORK_OFFQ_CANCELING |
                            WORK_STRUCT_PENDING);
    local_irq_restore(flags);
    if (wq_online)
        __flush_work(work, true);
    clear_work_data(work);
    // Makes the cleared data visible before the wait queue is examined. The waiter joins the queue
    // first and reads the data second, so at least one side notices the other and no wake-up is
    // lost.
    smp_mb();
    if (waitqueue_active(&cancel_waitq))
        __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
    return ret;
}

}  // namespace

// The plain forms may return while the function is still running; the _sync forms wait for it.
// True means that the item was pending and has been taken back.
bool cancel_work(work_struct* work) { return __cancel_work(work, false); }
bool cancel_delayed_work(delayed_work* dwork) { return __cancel_work(&dwork->work, true); }
bool cancel_work_sync(work_struct* work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(delayed_work* dwork) { return __cancel_work_timer(&dwork->work, true); }

void __warn_flushing_systemwide_wq()
{
    pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
    dump_stack();
}

EXPORT_SYMBOL(cancel_delayed_work);
EXPORT_SYMBOL(cancel_delayed_work_sync);
EXPORT_SYMBOL(cancel_work);
EXPORT_SYMBOL(cancel_work_sync);
EXPORT_SYMBOL(drain_workqueue);
EXPORT_SYMBOL(flush_delayed_work);
EXPORT_SYMBOL(flush_rcu_work);
EXPORT_SYMBOL(flush_work);
EXPORT_SYMBOL(__flush_workqueue);
EXPORT_SYMBOL(__warn_flushing_systemwide_wq);

}  // namespace orvek
