// Rescuers: a workqueue that may be needed to free memory owns one thread
// that runs its items in a pool where no new worker can be created. The
// pool's mayday timer, running while its manager fails to create workers,
// asks the rescuers of the workqueues whose items wait there to help.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/wait.h>

#include "workqueue_internal.h"

namespace orvek {

// A call for help travels through a list in each workqueue: pool_mayday_timeout finds the waiting
// items, send_mayday links their pool_workqueue into maydays and wakes the thread, and
// rescuer_thread unlinks it, joins the pool and runs the items. This lock covers changes to those
// lists and nests inside a pool's lock, so the thread lets go of it before taking a pool lock. A
// pool_workqueue is listed at most once at a time, and its listing owns one reference.
// init_rescuer sets up the thread, for workqueues with WQ_MEM_RECLAIM only.
constinit spinlock_t wq_mayday_lock;

namespace {

// Pool lock and wq_mayday_lock held.
void send_mayday(work_struct* work)
{
    pool_workqueue* pwq = get_work_pwq(work);
    workqueue* wq = pwq->wq;
    if (!wq->rescuer)
        return;
    // Several items of one pool_workqueue may wait in the pool. The first files the request; the
    // others find the node linked, so there is one reference and one wake-up.
    if (list_empty(&pwq->mayday_node)) {
        // The request holds a reference until a rescuer pass serves it.
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

}  // namespace

void pool_mayday_timeout(timer* t)
{
    worker_pool* pool = container_of(t, worker_pool, mayday_timer);
    {
        spin_irq_guard guard(&pool->lock);
        spin_guard wq_mayday_held(&wq_mayday_lock);
        // The shortage may have ended before the timer fired, so it is tested again under the pool
        // lock.
        if (need_to_create_worker(pool)) {
            work_struct* work;
            list_for_each_entry(work, &pool->worklist, entry)
                send_mayday(work);
        }
    }
    // Rearming on every run repeats the call for as long as the shortage lasts.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

int rescuer_thread(void* arg)
{
    auto* rescuer = static_cast<worker*>(arg);
    workqueue* wq = rescuer->rescue_wq;
    set_user_nice(current, -20);
    {
        mutex_guard guard(&wq_pool_attach_mutex);
        current->flags |= PF_WQ_WORKER;
    }
repeat:
    // The state is set before the list is tested. A wake-up that comes after the test makes the
    // thread runnable again, so schedule() cannot sleep through it.
    set_current_state(TASK_IDLE);
    {
        // Sampled before the list is drained, so the thread exits only after a pass that left the
        // list empty.
        bool should_stop = kthread_should_stop();
        spin_lock_irq(&wq_mayday_lock);
        while (!list_empty(&wq->maydays)) {
            pool_workqueue* pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
            worker_pool* pool = pwq->pool;
            // This also makes the schedule() below return without sleeping, so the list is looked
            // at once more after a busy pass.
            __set_current_state(TASK_RUNNING);
            // Unlinking first lets send_mayday file a new request while this one is served. The
            // old request's reference now belongs to this pass, until put_pwq.
            list_del_init(&pwq->mayday_node);
            spin_unlock_irq(&wq_mayday_lock);

            worker_attach_to_pool(rescuer, pool);
            {
                spin_irq_guard guard(&pool->lock);
                WARN_ON_ONCE(!list_empty(&rescuer->scheduled));

                int count = 0;
                while (pwq->nr_active && need_to_create_worker(pool)) {
                    // Resume the search where the last one stopped.
                    work_struct* work = list_empty(&pwq->mayday_cursor.entry)
                                            ? list_entry(pool->worklist.next, work_struct, entry)
                                            : list_entry(pwq->mayday_cursor.entry.next, work_struct, entry);
                    work_struct* next = nullptr;
                    bool taken = false;
                    for (work_struct* n; &work->entry != &pool->worklist; work = n) {
                        // The successor is read before assign_work can move the item away, and is
                        // passed by address so that the call can advance it.
                        n = list_entry(work->entry.next, work_struct, entry);
                        if (get_work_pwq(work) == pwq && assign_work(work, rescuer, &n)) {
                            taken = true;
                            next = n;
                            break;
                        }
                    }
                    if (!taken)
                        break;
                    // The cursor sits just before the first item not yet examined, so the next
                    // search skips the items already passed over.
                    list_move_tail(&pwq->mayday_cursor.entry, &next->entry);
                    process_scheduled_works(rescuer);

                    // One turn is bounded so that other requests are served.
                    if (++count > RESCUER_BATCH && !list_empty(&pwq->wq->maydays)) {
                        {
                            spin_guard wq_mayday_held(&wq_mayday_lock);
                            // The timer may have filed a new request during the turn, and a linked
                            // node must not be added again. At the tail, this request waits behind
                            // the others.
                            if (pwq->nr_active && need_to_create_worker(pool) && wq->rescuer &&
                                list_empty(&pwq->mayday_node)) {
                                get_pwq(pwq);
                                list_add_tail(&pwq->mayday_node, &wq->maydays);
                            }
                        }
                        break;
                    }
                }
                // The cursor may stay in the worklist only while a request is listed, because the
                // pass serving it will use or remove the cursor.
                if (!list_empty(&pwq->mayday_cursor.entry) && list_empty(&pwq->mayday_node))
                    list_del_init(&pwq->mayday_cursor.entry);

                // The request's reference is dropped while the thread is still attached to the
                // pool.
                put_pwq(pwq);
                kick_pool(pool);
            }
            worker_detach_from_pool(rescuer);
            spin_lock_irq(&wq_mayday_lock);
        }
        spin_unlock_irq(&wq_mayday_lock);
        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            // wq_worker_comm tests this flag under the same mutex before it uses the worker.
            mutex_guard guard(&wq_pool_attach_mutex);
            current->flags &= ~PF_WQ_WORKER;
            return 0;
        }
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
    goto repeat;
}

int init_rescuer(workqueue* wq)
{
    if (!(wq->flags & WQ_MEM_RECLAIM))
        return 0;
    worker* rescuer = alloc_worker(-1);
    if (!rescuer) {
        pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
        return -ENOMEM;
    }
    rescuer->rescue_wq = wq;
    rescuer->task = kthread_create(rescuer_thread, rescuer, "kworker/R-%s", wq->name);
    if (IS_ERR(rescuer->task)) {
        int ret = int(PTR_ERR(rescuer->task));
        pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, rescuer->task);
        kfree(rescuer);
        return ret;
    }
    wq->rescuer = rescuer;
    kthread_bind_mask(rescuer->task, cpu_possible_mask);
    // A thread from kthread_create does not run until woken, so rescue_wq, wq->rescuer and the CPU
    // binding are all in place before its first step.
    wake_up_process(rescuer->task);
    return 0;
}

}  // namespace orvek
