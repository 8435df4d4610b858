// Work items and queueing: the state word, pool workqueue references, the
// queueing entry points (immediate, delayed, after a grace period), taking
// an item back from whoever holds it, activation and retirement.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/kthread.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/percpu.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>

#include "workqueue_internal.h"

namespace orvek {

// An item's data word says who holds it: off the queues it can carry a pool id, and once queued a
// pool_workqueue pointer, flags and a flush colour. Setting bit 0, the pending bit, makes a caller
// the owner, who may queue the item at once, arm its timer or wait for a grace period; all three
// paths end in __queue_work. That puts it on the pool's worklist or, at max_active, on the
// inactive list, from which pwq_dec_nr_in_flight activates a waiting item as another retires. The
// pool lock covers these lists and counters.
workqueue* system_wq;
workqueue* system_percpu_wq;
workqueue* system_highpri_wq;
workqueue* system_long_wq;
workqueue* system_unbound_wq;
workqueue* system_dfl_wq;
workqueue* system_freezable_wq;
workqueue* system_power_efficient_wq;
workqueue* system_freezable_power_efficient_wq;

bool wq_debug_force_rr_cpu;
module_param_prefixed("workqueue.", debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);

// ---- The state word ----------------------------------------------------------

// Every write happens while the writer owns the pending bit.
void set_work_data(work_struct* work, unsigned long data)
{
    WARN_ON_ONCE(!work_pending(work));
    WRITE_ONCE(work->data, data);
}

void set_work_pwq(work_struct* work, pool_workqueue* pwq, unsigned long flags)
{
    // Pointer and flags share one word, which works because init_pwq insists that the low bits of
    // a pwq address are zero.
    set_work_data(work, reinterpret_cast<unsigned long>(pwq) | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | flags);
}

void set_work_pool_and_keep_pending(work_struct* work, int pool_id)
{
    // The caller still owns the item, now off the queues. The pool id is kept so that __queue_work
    // can find a worker that is still running it there.
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT | WORK_STRUCT_PENDING);
}

void set_work_pool_and_clear_pending(work_struct* work, int pool_id)
{
    // From this store on the item can be claimed and queued again by anyone.
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT);
}

void clear_work_data(work_struct* work) { set_work_data(work, WORK_STRUCT_NO_POOL); }

pool_workqueue* get_work_pwq(work_struct* work)
{
    unsigned long data = READ_ONCE(work->data);
    if (!(data & WORK_STRUCT_PWQ))
        return nullptr;
    return reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK);
}

// Null means that the word names no pool or that the id is no longer in the idr. The callers here
// stay inside an RCU read section while they use the result.
worker_pool* get_work_pool(work_struct* work)
{
    unsigned long data = READ_ONCE(work->data);
    if (data & WORK_STRUCT_PWQ) {
        auto* pwq = reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK);
        return pwq ? pwq->pool : nullptr;
    }
    unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    if (pool_id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    return static_cast<worker_pool*>(idr_find(&worker_pool_idr, pool_id));
}

int get_work_pool_id(work_struct* work)
{
    unsigned long data = READ_ONCE(work->data);
    if (data & WORK_STRUCT_PWQ) {
        auto* pwq = reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK);
        return pwq ? pwq->pool->id : int(WORK_OFFQ_POOL_NONE);
    }
    return int(data >> WORK_OFFQ_POOL_SHIFT);
}

namespace {

bool work_is_canceling(work_struct* work)
{
    unsigned long data = READ_ONCE(work->data);
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

}  // namespace

// ---- Pool workqueue references --------------------------------------------------

void mayday_cursor_func(work_struct*) { panic("workqueue: the rescuer's cursor item ran"); }

void init_pwq(pool_workqueue* pwq, workqueue* wq, worker_pool* pool)
{
    BUG_ON(reinterpret_cast<unsigned long>(pwq) & ~WORK_STRUCT_WQ_DATA_MASK);
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->work_color = 0;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    for (int& n : pwq->nr_in_flight)
        n = 0;
    pwq->nr_active = 0;
    // With a limit of 0, newly queued items wait on inactive_works until pwq_adjust_max_active
    // sets the real one.
    pwq->max_active = 0;
    INIT_LIST_HEAD(&pwq->inactive_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->mayday_cursor, mayday_cursor_func);
    // The cursor is only a list marker. Its word is filled in by hand so that get_work_pwq on it
    // gives this pwq, and the pending bit makes queue_work_on refuse it.
    pwq->mayday_cursor.data =
        reinterpret_cast<unsigned long>(pwq) | WORK_STRUCT_INACTIVE | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING;
    kthread_init_work(&pwq->release_work, pwq_release_workfn);
    pwq->rcu = {};
}

// Pool lock held.
void get_pwq(pool_workqueue* pwq)
{
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

// Pool lock held. The release needs sleeping locks, so it runs on its own
// kthread worker.
void put_pwq(pool_workqueue* pwq)
{
    if (--pwq->refcnt)
        return;
    kthread_queue_work(pwq_release_worker, &pwq->release_work);
}

void put_pwq_unlocked(pool_workqueue* pwq)
{
    if (!pwq)
        return;
    spin_irqsave_guard guard(&pwq->pool->lock);
    put_pwq(pwq);
}

// ---- Activation and retirement --------------------------------------------------

void move_linked_works(work_struct* work, list_head* head, work_struct** nextp)
{
    work_struct* n;
    // The list a cursor lives on is the same list the item is on.
    for (work_struct* w = work;; w = n) {
        // The successor is read before the move rewrites entry. With A linked to B and C behind
        // them, A and B move, the loop stops at B, whose LINKED bit is clear, and *nextp is C. At
        // the end of the list n stands for the list head, not an item.
        n = list_entry(w->entry.next, work_struct, entry);
        list_move_tail(&w->entry, head);
        if (!(READ_ONCE(w->data) & WORK_STRUCT_LINKED))
            break;
    }
    if (nextp)
        *nextp = n;
}

void pwq_activate_inactive_work(work_struct* work)
{
    pool_workqueue* pwq = get_work_pwq(work);
    // The stall clock restarts when work reaches an empty list; otherwise the idle time before it
    // would count as a stall.
    if (list_empty(&pwq->pool->worklist))
        pwq->pool->watchdog_ts = jiffies;
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    // Bit and counter change together: pwq_dec_nr_in_flight gives back an active slot only for a
    // word without INACTIVE.
    WRITE_ONCE(work->data, READ_ONCE(work->data) & ~WORK_STRUCT_INACTIVE);
    pwq->nr_active++;
}

namespace {

void pwq_activate_first_inactive(pool_workqueue* pwq)
{
    pwq_activate_inactive_work(list_first_entry(&pwq->inactive_works, work_struct, entry));
}

}  // namespace

void pwq_dec_nr_in_flight(pool_workqueue* pwq, unsigned long work_data)
{
    int color = get_work_color(work_data);
    if (!(work_data & WORK_STRUCT_INACTIVE)) {
        pwq->nr_active--;
        if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_inactive(pwq);
    }
    pwq->nr_in_flight[color]--;
    // With flush_color 2, this is reached when nr_in_flight[2] drops from 1 to 0: the pwq has
    // finished its part of the flush. The pwq that brings nr_pwqs_to_flush to 0 wakes the first
    // flusher.
    if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
        pwq->flush_color = -1;
        if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
            complete(&pwq->wq->first_flusher->done);
    }
    // Drops the reference insert_work took for the item. It comes last because it may be the final
    // one.
    put_pwq(pwq);
}

// The workqueue's mutex held.
void pwq_adjust_max_active(pool_workqueue* pwq)
{
    workqueue* wq = pwq->wq;
    mutex_assert_held(&wq->mutex);
    if (!(wq->flags & WQ_FREEZABLE) && pwq->max_active == wq->saved_max_active)
        return;
    // Also runs while start-up still has interrupts off.
    spin_irqsave_guard guard(&pwq->pool->lock);
    pwq->max_active = wq->saved_max_active;
    // If the limit rises from 1 to 3 with one item active and five waiting, two are activated. A
    // lowered limit takes nothing back; the active count falls as items finish.
    while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
        pwq_activate_first_inactive(pwq);
    kick_pool(pwq->pool);
}

// ---- Queueing --------------------------------------------------------------------

bool kick_pool(worker_pool* pool)
{
    // A running worker will reach the worklist by itself, and without an idle one there is nobody
    // to wake.
    if (list_empty(&pool->worklist) || pool->nr_running || list_empty(&pool->idle_list))
        return false;
    worker* w = list_first_entry(&pool->idle_list, worker, entry);
    wake_up_process(w->task);
    return true;
}

void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, unsigned extra_flags)
{
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);
}

namespace {

// Queueing on a draining or dying workqueue is allowed only to its own
// items, which may chain further items while the drain waits.
bool is_chained_work(workqueue* wq)
{
    worker* w = current_wq_worker();
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

int wq_select_unbound_cpu(int cpu)
{
    if ((wq_unbound_cpumask.bits[0] & (1ul << cpu)) && !wq_debug_force_rr_cpu)
        return cpu;
    pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
    // One CPU: the rotation always lands on CPU 0, or falls back to the
    // calling CPU.
    return 0;
}

}  // namespace

// The caller owns the pending bit and has interrupts off, which is why plain spin_lock is enough
// for the pool locks.
void __queue_work(int req_cpu, workqueue* wq, work_struct* work)
{
    if (unlikely(wq->flags & (__WQ_DESTROYING | __WQ_DRAINING)) && WARN_ON_ONCE(!is_chained_work(wq)))
        return;
    rcu_read_lock();
    pool_workqueue* pwq;
    worker_pool* pool;
    for (;;) {
        int cpu = 0;
        if (req_cpu == WORK_CPU_UNBOUND && (wq->flags & WQ_UNBOUND))
            cpu = wq_select_unbound_cpu(0);
        pwq = rcu_dereference(wq->cpu_pwq);
        pool = pwq->pool;

        // An item is never run by two workers of one workqueue at once: a
        // new instance follows the running one to its pool.
        worker_pool* last_pool = get_work_pool(work);
        if (last_pool && last_pool != pool) {
            spin_lock(&last_pool->lock);
            worker* w = find_worker_executing_work(last_pool, work);
            if (w && w->current_pwq->wq == wq) {
                pwq = w->current_pwq;
                pool = pwq->pool;
                WARN_ON_ONCE(pool != last_pool);
            } else {
                // One pool lock is released before the other is taken, so no lock order between
                // pools is needed.
                spin_unlock(&last_pool->lock);
                spin_lock(&pool->lock);
            }
        } else {
            spin_lock(&pool->lock);
        }

        if (unlikely(!pwq->refcnt)) {
            // The last reference went away between the lookup and the lock. The next pass reads
            // wq->cpu_pwq again to pick up the current pwq.
            if (wq->flags & WQ_UNBOUND) {
                spin_unlock(&pool->lock);
                continue;
            }
            WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
        }
        break;
    }

    if (WARN_ON(!list_empty(&work->entry)))
        goto out;

    {
        // Waiting items are counted too, since a flush has to wait for them. The colour also goes
        // into the item's word, so retirement lowers the same slot even if work_color has moved
        // on.
        pwq->nr_in_flight[pwq->work_color]++;
        unsigned work_flags = unsigned(pwq->work_color) << WORK_STRUCT_COLOR_SHIFT;
        // With max_active 1, a first item goes to the worklist and a second waits until the first
        // retires.
        if (pwq->nr_active < pwq->max_active) {
            if (list_empty(&pool->worklist))
                pool->watchdog_ts = jiffies;
            pwq->nr_active++;
            insert_work(pwq, work, &pool->worklist, work_flags);
            kick_pool(pool);
        } else {
            work_flags |= WORK_STRUCT_INACTIVE;
            insert_work(pwq, work, &pwq->inactive_works, work_flags);
        }
    }
out:
    spin_unlock(&pool->lock);
    rcu_read_unlock();
}

bool queue_work_on(int cpu, workqueue* wq, work_struct* work)
{
    // Interrupts stay off from claiming the bit until the item is on a list. A handler running in
    // between would see it pending but on no list, and a mod_delayed_work_on there would retry on
    // -EAGAIN without end.
    unsigned long flags = local_irq_save();
    bool ret = false;
    if (!test_and_set_bit(0, work_data_bits(work))) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool queue_work_node(int node, workqueue* wq, work_struct* work)
{
    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    unsigned long flags = local_irq_save();
    bool ret = false;
    if (!test_and_set_bit(0, work_data_bits(work))) {
        __queue_work(node == 0 ? 0 : WORK_CPU_UNBOUND, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

void delayed_work_timer_fn(timer* t)
{
    delayed_work* dwork = container_of(t, delayed_work, timer);
    // The pending bit has been held since the timer was armed, so the item is queued without
    // claiming it again.
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

namespace {

void __queue_delayed_work(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay)
{
    timer* t = &dwork->timer;
    work_struct* work = &dwork->work;
    WARN_ON_ONCE(!wq);
    WARN_ON_ONCE(t->function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(t));
    WARN_ON_ONCE(!list_empty(&work->entry));
    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    dwork->wq = wq;
    dwork->cpu = cpu;
    t->expires = jiffies + delay;
    if (cpu == WORK_CPU_UNBOUND)
        add_timer(t);
    else
        add_timer_on(t, cpu);
}

void rcu_work_rcufn(rcu_callback* rcu)
{
    rcu_work* rwork = container_of(rcu, rcu_work, rcu);
    unsigned long flags = local_irq_save();
    __queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
    local_irq_restore(flags);
}

}  // namespace

bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay)
{
    unsigned long flags = local_irq_save();
    bool ret = false;
    if (!test_and_set_bit(0, work_data_bits(&dwork->work))) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    // Both 0 and 1 mean that the item is owned here with interrupts off; they come back on only
    // after it is queued or its timer armed.
    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // -ENOENT (another task is cancelling it) counts as pending.
    return ret != 0;
}

bool queue_rcu_work(workqueue* wq, rcu_work* rwork)
{
    work_struct* work = &rwork->work;
    if (test_and_set_bit(0, work_data_bits(work)))
        return false;
    rwork->wq = wq;
    // The pending bit stays set through the grace period, so queueing the item again before the
    // callback returns false.
    call_rcu_hurry(&rwork->rcu, rcu_work_rcufn);
    return true;
}

// ---- Taking an item back -----------------------------------------------------------

int try_to_grab_pending(work_struct* work, bool is_dwork, unsigned long* flags)
{
    *flags = local_irq_save();
    if (is_dwork) {
        delayed_work* dwork = to_delayed_work(work);
        // An armed timer means the pending bit is already set; deleting the timer takes that
        // ownership over. Every return of 0 or 1 leaves the bit with the caller and interrupts
        // off, with the old state in *flags.
        if (likely(timer_delete(&dwork->timer)))
            return 1;
    }
    if (!test_and_set_bit(0, work_data_bits(work)))
        return 0;

    rcu_read_lock();
    worker_pool* pool = get_work_pool(work);
    if (pool) {
        spin_lock(&pool->lock);
        pool_workqueue* pwq = get_work_pwq(work);
        // The word is read again under the lock because the item may have moved on since the pool
        // was looked up. Only a pwq of the locked pool shows that the item is on a list this lock
        // covers.
        if (pwq && pwq->pool == pool) {
            // Activating first keeps nr_active right when the item leaves.
            if (READ_ONCE(work->data) & WORK_STRUCT_INACTIVE)
                pwq_activate_inactive_work(work);
            list_del_init(&work->entry);
            // Must come before the next line, which overwrites the colour this call needs.
            pwq_dec_nr_in_flight(pwq, READ_ONCE(work->data));
            set_work_pool_and_keep_pending(work, pool->id);
            spin_unlock(&pool->lock);
            rcu_read_unlock();
            return 1;
        }
        spin_unlock(&pool->lock);
    }
    rcu_read_unlock();
    local_irq_restore(*flags);
    // The item is pending but was not found on a list: a canceller holds it, or it is between
    // holders and the caller should try again.
    if (work_is_canceling(work))
        return -ENOENT;
    return -EAGAIN;
}

// ---- Queries and helpers -------------------------------------------------------------

int execute_in_process_context(work_func_t fn, execute_work* ew)
{
    // Returns 0 when fn has already run and 1 when it is queued; in that case ew must stay valid
    // until fn gets it.
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &ew->work);
    return 1;
}

int schedule_on_each_cpu(work_func_t fn)
{
    auto* work = static_cast<work_struct*>(kmalloc(sizeof(work_struct), GFP_KERNEL));
    if (!work)
        return -ENOMEM;
    INIT_WORK(work, fn);
    schedule_work_on(0, work);
    // Waits for the run to end, so that the item can be freed; the caller must be able to sleep.
    flush_work(work);
    kfree(work);
    return 0;
}

unsigned work_busy(work_struct* work)
{
    unsigned ret = 0;
    // 1 stands for pending and 2 for running, so 3 is an item queued again while it runs. The
    // answer can be out of date by the time it is returned.
    if (work_pending(work))
        ret |= 1;
    rcu_read_guard rcu;
    worker_pool* pool = get_work_pool(work);
    if (pool) {
        spin_irqsave_guard guard(&pool->lock);
        if (find_worker_executing_work(pool, work))
            ret |= 2;
    }
    return ret;
}

bool workqueue_congested(int, workqueue* wq)
{
    rcu_read_guard rcu;
    pool_workqueue* pwq = rcu_dereference(wq->cpu_pwq);
    bool ret = !list_empty(&pwq->inactive_works);
    return ret;
}

worker* current_wq_worker()
{
    // In an interrupt, current is merely the interrupted task, and kthread_data is a worker only
    // for threads flagged PF_WQ_WORKER.
    if (in_task() && (current->flags & PF_WQ_WORKER))
        return static_cast<worker*>(kthread_data(current));
    return nullptr;
}

work_struct* current_work()
{
    worker* w = current_wq_worker();
    return w ? w->current_work : nullptr;
}

bool current_is_workqueue_rescuer()
{
    worker* w = current_wq_worker();
    return w && w->rescue_wq;
}

const char* workqueue_name(const workqueue* wq) { return wq->name; }

EXPORT_SYMBOL(current_work);
EXPORT_SYMBOL(execute_in_process_context);
EXPORT_SYMBOL(mod_delayed_work_on);
EXPORT_SYMBOL(queue_delayed_work_on);
EXPORT_SYMBOL(queue_rcu_work);
EXPORT_SYMBOL(queue_work_node);
EXPORT_SYMBOL(queue_work_on);
EXPORT_SYMBOL(system_dfl_wq);
EXPORT_SYMBOL(system_freezable_power_efficient_wq);
EXPORT_SYMBOL(system_freezable_wq);
EXPORT_SYMBOL(system_highpri_wq);
EXPORT_SYMBOL(system_long_wq);
EXPORT_SYMBOL(system_percpu_wq);
EXPORT_SYMBOL(system_power_efficient_wq);
EXPORT_SYMBOL(system_unbound_wq);
EXPORT_SYMBOL(system_wq);
EXPORT_SYMBOL(work_busy);
EXPORT_SYMBOL(workqueue_congested);

}  // namespace orvek
