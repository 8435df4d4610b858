// Worker pools and workers: creating and attaching workers, the worker
// loop, the execution of one item, concurrency management through the
// scheduler's hooks, CPU-intensive detection, the manager role and culling
// of idle workers.
//
// A per-CPU pool keeps exactly one worker runnable while items wait: a
// worker that blocks inside an item lets the next idle one start, and a
// worker goes on with the next item only while at most one counts as
// running. Unbound pools never count their workers as running, so every
// ready item gets a worker of its own.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/moduleparam.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "workqueue_internal.h"

namespace orvek {

DEFINE_MUTEX(wq_pool_attach_mutex);
unsigned wq_cpu_intensive_thresh_us = 0xffffffff;
module_param_prefixed("workqueue.", cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, uint, 0644);

namespace {

rcuwait manager_wait;

}  // namespace

u32 wq_hash_bits(u32 val, unsigned bits) { return (val * 0x61C88647u) >> (32 - bits); }

// ---- Needs of a pool (pool lock held) --------------------------------------------

bool need_more_worker(worker_pool* pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }

namespace {

bool may_start_working(worker_pool* pool) { return pool->nr_idle; }

bool keep_working(worker_pool* pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }

}  // namespace

bool need_to_create_worker(worker_pool* pool) { return need_more_worker(pool) && !may_start_working(pool); }

bool too_many_workers(worker_pool* pool)
{
    bool managing = pool->flags & POOL_MANAGER_ACTIVE;
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

// ---- Worker flags (pool lock held) ---------------------------------------------------

void worker_set_flags(worker* worker, unsigned flags)
{
    if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
        worker->pool->nr_running--;
    worker->flags |= flags;
}

void worker_clr_flags(worker* worker, unsigned flags)
{
    unsigned oflags = worker->flags;
    worker->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(worker->flags & WORKER_NOT_RUNNING))
            worker->pool->nr_running++;
}

namespace {

void worker_enter_idle(worker* worker)
{
    worker_pool* pool = worker->pool;
    if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) || WARN_ON_ONCE(!list_empty(&worker->entry)))
        return;
    worker->flags |= WORKER_IDLE;
    pool->nr_idle++;
    worker->last_active = jiffies;
    list_add(&worker->entry, &pool->idle_list);
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

void worker_leave_idle(worker* worker)
{
    worker_pool* pool = worker->pool;
    if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
        return;
    worker_clr_flags(worker, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&worker->entry);
}

}  // namespace

// ---- Busy lookup ------------------------------------------------------------------------

worker* find_worker_executing_work(worker_pool* pool, work_struct* work)
{
    hlist_head* bucket = &pool->busy_hash[wq_hash_bits(u32(reinterpret_cast<unsigned long>(work)),
                                                       BUSY_WORKER_HASH_ORDER)];
    for (hlist_node* n = bucket->first; n; n = n->next) {
        worker* w = container_of(n, worker, hentry);
        // The function too, so that a freed and reused item is not taken
        // for the running one.
        if (w->current_work == work && w->current_func == work->func)
            return w;
    }
    return nullptr;
}

// ---- Creating and attaching ---------------------------------------------------------------

worker* alloc_worker(int node)
{
    auto* w = static_cast<worker*>(kzalloc_node(sizeof(worker), GFP_KERNEL, node));
    if (w) {
        INIT_LIST_HEAD(&w->entry);
        INIT_LIST_HEAD(&w->scheduled);
        INIT_LIST_HEAD(&w->node);
        w->current_color = INT_MAX;
        w->flags = WORKER_PREP;
    }
    return w;
}

namespace {

// The idle timer: once the oldest idle worker has been idle past the
// timeout while there are too many, the cull runs from a work item (it
// takes the attach mutex, which a timer may not).
void idle_worker_timeout(timer* t)
{
    worker_pool* pool = container_of(t, worker_pool, idle_timer);
    if (work_pending(&pool->idle_cull_work))
        return;
    bool do_cull = false;
    {
        spin_irq_guard guard(&pool->lock);
        if (too_many_workers(pool)) {
            worker* w = list_last_entry(&pool->idle_list, worker, entry);
            unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
            do_cull = !time_before(jiffies, expires);
            if (!do_cull)
                mod_timer(&pool->idle_timer, expires);
        }
    }
    if (do_cull)
        queue_work(system_unbound_wq, &pool->idle_cull_work);
}

// The cull: idle workers past the timeout die, oldest first, while there
// are too many.
void idle_cull_fn(work_struct* work)
{
    worker_pool* pool = container_of(work, worker_pool, idle_cull_work);
    LIST_HEAD(cull_list);
    // The attach mutex first: a worker woken meanwhile cannot go on
    // working after its idle timer was reset.
    mutex_guard guard(&wq_pool_attach_mutex);
    {
        spin_irq_guard pool_lock(&pool->lock);
        while (too_many_workers(pool)) {
            worker* w = list_last_entry(&pool->idle_list, worker, entry);
            unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
            if (time_before(jiffies, expires)) {
                mod_timer(&pool->idle_timer, expires);
                break;
            }
            set_worker_dying(w, &cull_list);
        }
    }
    wake_dying_workers(&cull_list);
}

}  // namespace

int init_worker_pool(worker_pool* pool)
{
    spin_lock_init(&pool->lock);
    pool->id = -1;
    pool->cpu = -1;
    pool->node = -1;
    pool->flags |= POOL_DISASSOCIATED;
    pool->watchdog_ts = jiffies;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (hlist_head& h : pool->busy_hash)
        h.first = nullptr;
    timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
    INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
    timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
    INIT_LIST_HEAD(&pool->workers);
    INIT_LIST_HEAD(&pool->dying_workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    pool->attrs = alloc_workqueue_attrs();
    if (!pool->attrs)
        return -ENOMEM;
    pool->attrs->affn_scope = WQ_AFFN_NR_TYPES;
    pool->attrs->ordered = false;
    return 0;
}

void worker_attach_to_pool(worker* worker, worker_pool* pool)
{
    mutex_guard guard(&wq_pool_attach_mutex);
    if (pool->flags & POOL_DISASSOCIATED)
        worker->flags |= WORKER_UNBOUND;
    else
        kthread_set_per_cpu(worker->task, pool->cpu);
    list_add_tail(&worker->node, &pool->workers);
    worker->pool = pool;
}

void worker_detach_from_pool(worker* worker)
{
    worker_pool* pool = worker->pool;
    completion* detach_completion = nullptr;
    {
        mutex_guard guard(&wq_pool_attach_mutex);
        kthread_set_per_cpu(worker->task, -1);
        list_del_init(&worker->node);
        worker->pool = nullptr;
        if (list_empty(&pool->workers) && list_empty(&pool->dying_workers))
            detach_completion = pool->detach_completion;
    }
    worker->flags &= ~WORKER_UNBOUND;
    if (detach_completion)
        complete(detach_completion);
}

namespace {

int worker_thread(void* arg);

}  // namespace

worker* create_worker(worker_pool* pool)
{
    int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0) {
        pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR<void>(id));
        return nullptr;
    }
    worker* w = alloc_worker(pool->node);
    if (!w) {
        pr_err_once("workqueue: Failed to allocate a worker\n");
        ida_free(&pool->worker_ida, unsigned(id));
        return nullptr;
    }
    w->id = id;

    char id_buf[WORKER_ID_LEN];
    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

    w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(w->task)) {
        if (PTR_ERR(w->task) == -EINTR)
            pr_err("workqueue: Interrupted when creating a worker thread \"kworker/%s\"\n", id_buf);
        else
            pr_err_once("workqueue: Failed to create a worker thread: %pe", w->task);
        ida_free(&pool->worker_ida, unsigned(id));
        kfree(w);
        return nullptr;
    }
    set_user_nice(w->task, pool->attrs->nice);
    kthread_bind_mask(w->task, (pool->cpu < 0 && pool->attrs->affn_strict) ? &pool->attrs->pod_cpumask
                                                                            : &pool->attrs->cpumask);
    worker_attach_to_pool(w, pool);

    spin_irq_guard guard(&pool->lock);
    w->pool->nr_workers++;
    worker_enter_idle(w);
    kick_pool(pool);
    // A new thread waits to be woken, and kick_pool may have woken another.
    wake_up_process(w->task);
    return w;
}

// ---- Dying workers ----------------------------------------------------------------------------

void set_worker_dying(worker* worker, list_head* list)
{
    worker_pool* pool = worker->pool;
    if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
        WARN_ON(!(worker->flags & WORKER_IDLE)))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    worker->flags |= WORKER_DIE;
    list_move(&worker->entry, list);
    list_move(&worker->node, &pool->dying_workers);
}

void wake_dying_workers(list_head* cull_list)
{
    // Through the links: the list head is no worker (nor aligned as one).
    list_head *pos, *n;
    list_for_each_safe(pos, n, cull_list) {
        worker* w = container_of(pos, worker, entry);
        list_del_init(&w->entry);
        kthread_set_per_cpu(w->task, -1);
        // The one CPU is in every mask: the thread may run anywhere.
        wake_up_process(w->task);
    }
}

// ---- Running items ---------------------------------------------------------------------------

bool assign_work(work_struct* work, worker* worker, work_struct** nextp)
{
    worker_pool* pool = worker->pool;
    if (unlikely(work->func == mayday_cursor_func)) {
        WARN_ON_ONCE(worker->rescue_wq);
        if (nextp)
            *nextp = list_entry(work->entry.next, work_struct, entry);
        list_del_init(&work->entry);
        return false;
    }
    // Another worker runs it: the new instance follows on the same worker.
    struct worker* collision = find_worker_executing_work(pool, work);
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nextp);
        return false;
    }
    move_linked_works(work, &worker->scheduled, nextp);
    return true;
}

void process_one_work(worker* worker, work_struct* work)
{
    pool_workqueue* pwq = get_work_pwq(work);
    worker_pool* pool = worker->pool;
    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->cpu != 0);

    hlist_add_head(&worker->hentry, &pool->busy_hash[wq_hash_bits(u32(reinterpret_cast<unsigned long>(work)),
                                                                  BUSY_WORKER_HASH_ORDER)]);
    unsigned long work_data = READ_ONCE(work->data);
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    worker->current_at = worker->task->se.sum_exec_runtime;
    worker->current_color = get_work_color(work_data);
    strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);

    list_del_init(&work->entry);
    if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
        worker_set_flags(worker, WORKER_CPU_INTENSIVE);
    // Items of not-running workers (unbound or CPU-intensive) chain on.
    kick_pool(pool);

    // From here the item may be queued again.
    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    work_func_t fn = worker->current_func;
    fn(work);
    // The item may be freed by now: nothing reads it after the call.

    if (unlikely(preempt_count())) {
        pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n", current->comm, current->pid);
        pr_err("     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n", preempt_count(), 0, 0, 0, 0,
               reinterpret_cast<void*>(fn));
        dump_stack();
    }
    __cond_resched();

    spin_lock_irq(&pool->lock);
    worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
    hlist_del_init(&worker->hentry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    worker->current_color = INT_MAX;
    pwq_dec_nr_in_flight(pwq, work_data);
}

void process_scheduled_works(worker* worker)
{
    bool first = true;
    while (!list_empty(&worker->scheduled)) {
        work_struct* work = list_first_entry(&worker->scheduled, work_struct, entry);
        if (first) {
            worker->pool->watchdog_ts = jiffies;
            first = false;
        }
        process_one_work(worker, work);
    }
}

namespace {

// The manager creates workers while items wait and none is idle; the mayday
// timer calls the rescuers meanwhile.
void maybe_create_worker(worker_pool* pool)
{
restart:
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
        if (create_worker(pool) || !need_to_create_worker(pool))
            break;
        schedule_timeout_interruptible(long(CREATE_COOLDOWN));
        if (!need_to_create_worker(pool))
            break;
    }
    timer_delete_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    if (need_to_create_worker(pool))
        goto restart;
}

bool manage_workers(worker* worker)
{
    worker_pool* pool = worker->pool;
    if (pool->flags & POOL_MANAGER_ACTIVE)
        return false;
    pool->flags |= POOL_MANAGER_ACTIVE;
    pool->manager = worker;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    pool->flags &= ~POOL_MANAGER_ACTIVE;
    rcuwait_wake_up(&manager_wait);
    return true;
}

void set_pf_worker(bool val)
{
    mutex_guard guard(&wq_pool_attach_mutex);
    if (val)
        current->flags |= PF_WQ_WORKER;
    else
        current->flags &= ~PF_WQ_WORKER;
}

int worker_thread(void* arg)
{
    auto* w = static_cast<worker*>(arg);
    worker_pool* pool = w->pool;
    set_pf_worker(true);
woke_up:
    spin_lock_irq(&pool->lock);
    if (unlikely(w->flags & WORKER_DIE)) {
        spin_unlock_irq(&pool->lock);
        set_pf_worker(false);
        {
            unsigned long flags = local_irq_save();
            strscpy(w->task->comm, "kworker/dying", sizeof(w->task->comm));
            local_irq_restore(flags);
        }
        ida_free(&pool->worker_ida, unsigned(w->id));
        worker_detach_from_pool(w);
        WARN_ON_ONCE(!list_empty(&w->entry));
        kfree(w);
        return 0;
    }
    worker_leave_idle(w);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    if (unlikely(!may_start_working(pool)) && manage_workers(w))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&w->scheduled));
    worker_clr_flags(w, WORKER_PREP);
    do {
        work_struct* work = list_first_entry(&pool->worklist, work_struct, entry);
        if (assign_work(work, w, nullptr))
            process_scheduled_works(w);
    } while (keep_working(pool));
    worker_set_flags(w, WORKER_PREP);
sleep:
    worker_enter_idle(w);
    __set_current_state(TASK_IDLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

}  // namespace

// Exposed for the pool destruction and the rescuers.
rcuwait* wq_manager_wait() { return &manager_wait; }

// ---- Concurrency management ------------------------------------------------------------------

void wq_worker_running(task_struct* task)
{
    auto* w = static_cast<worker*>(kthread_data(task));
    if (!READ_ONCE(w->sleeping))
        return;
    unsigned long flags = local_irq_save();
    if (!(w->flags & WORKER_NOT_RUNNING))
        w->pool->nr_running++;
    local_irq_restore(flags);
    w->current_at = task->se.sum_exec_runtime;
    WRITE_ONCE(w->sleeping, 0);
}

void wq_worker_sleeping(task_struct* task)
{
    auto* w = static_cast<worker*>(kthread_data(task));
    if (w->flags & WORKER_NOT_RUNNING)
        return;
    worker_pool* pool = w->pool;
    if (READ_ONCE(w->sleeping))
        return;
    WRITE_ONCE(w->sleeping, 1);
    spin_irq_guard lock(&pool->lock);
    if (w->flags & WORKER_NOT_RUNNING)
        return;
    pool->nr_running--;
    kick_pool(pool);
}

void wq_worker_tick(task_struct* task)
{
    auto* w = static_cast<worker*>(kthread_data(task));
    pool_workqueue* pwq = w->current_pwq;
    worker_pool* pool = w->pool;
    if (!pwq || !wq_cpu_intensive_thresh_us)
        return;
    if ((w->flags & WORKER_NOT_RUNNING) || READ_ONCE(w->sleeping))
        return;
    // In 64 bits: a threshold above 4,294,967 us must not wrap to a short
    // limit.
    u64 thresh_ns = u64(wq_cpu_intensive_thresh_us) * 1000;
    if (task->se.sum_exec_runtime - w->current_at < thresh_ns)
        return;
    spin_irqsave_guard guard(&pool->lock);
    worker_set_flags(w, WORKER_CPU_INTENSIVE);
    kick_pool(pool);
}

}  // namespace orvek
