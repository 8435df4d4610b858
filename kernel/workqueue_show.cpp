// Diagnostics of the workqueues: the busy workqueues and pools as the task
// dump shows them, the worker line of stack dumps, the displayed name of a
// worker task and the description a work function gives itself.
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/mm.h>
#include <orvek/traps.h>

#include "workqueue_internal.h"

namespace orvek {

namespace {

// Items are printed in runs of equal functions: " %ps" for one, " %ld*%ps"
// for several; a flush barrier ends a run and prints its waiter's PID.
struct pr_cont_work_struct {
    // Separator to print before the open run, taken from the run's first item.
    bool comma;
    work_func_t func;
    // Items counted but not printed yet; zero means that no run is open.
    long ctr;
};

// Adds an item to the open run, or prints that run and starts another. With a null func it only
// prints. Items A, A, A, B raise ctr to 3, B prints " 3*A" and opens its own run, and the closing
// null call prints ", B".
void pr_cont_work_flush(bool comma, work_func_t func, pr_cont_work_struct* pcwsp)
{
    if (func && func == pcwsp->func) {
        pcwsp->ctr++;
        return;
    }
    if (pcwsp->ctr == 1)
        pr_cont("%s %ps", pcwsp->comma ? "," : "", reinterpret_cast<void*>(pcwsp->func));
    else if (pcwsp->ctr > 1)
        pr_cont("%s %ld*%ps", pcwsp->comma ? "," : "", pcwsp->ctr, reinterpret_cast<void*>(pcwsp->func));
    // func keeps its old value after a null call. A caller that goes on using the state must clear
    // it, or the next equal item would be counted into the finished run and print with that run's
    // separator.
    pcwsp->ctr = 0;
    if (func) {
        pcwsp->comma = comma;
        pcwsp->func = func;
        pcwsp->ctr = 1;
    }
}

void pr_cont_work(bool comma, work_struct* work, pr_cont_work_struct* pcwsp)
{
    if (work->func == wq_barrier_func) {
        wq_barrier* barr = container_of(work, wq_barrier, work);
        // The open run has to be printed first, or the barrier would appear ahead of items that
        // precede it in the list.
        pr_cont_work_flush(comma, nullptr, pcwsp);
        pr_cont("%s BAR(%d)", comma ? "," : "", barr->task ? barr->task->pid : 0);
        pcwsp->func = nullptr;
        return;
    }
    // An item without a separator always starts a new run.
    if (!comma && pcwsp->ctr) {
        pr_cont_work_flush(comma, nullptr, pcwsp);
        pcwsp->func = nullptr;
    }
    pr_cont_work_flush(comma, work->func, pcwsp);
}

void pr_cont_pool_info(worker_pool* pool)
{
    pr_cont(" cpus=%*pbl", int(NR_CPUS), pool->attrs->cpumask.bits);
    if (pool->node != -1)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_list(list_head* head, pr_cont_work_struct* pcws)
{
    bool comma = false;
    work_struct* work;
    list_for_each_entry(work, head, entry) {
        pr_cont_work(comma, work, pcws);
        // A linked item belongs together with its successor, so no comma is put between them: a
        // linked A followed by a barrier on PID 12 prints " A BAR(12)".
        comma = !(READ_ONCE(work->data) & WORK_STRUCT_LINKED);
    }
}

}  // namespace

// Pool lock held.
void show_pwq(pool_workqueue* pwq)
{
    worker_pool* pool = pwq->pool;
    pr_info("  pwq %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
            !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

    // One state serves all three sections, so each must leave it flushed, and with func cleared or
    // the whole state reset before the next use.
    pr_cont_work_struct pcws = {false, nullptr, 0};
    // This first walk only decides whether the heading is printed; the second prints the workers.
    bool has_in_flight = false;
    for (hlist_head& bucket : pool->busy_hash)
        for (hlist_node* n = bucket.first; n; n = n->next)
            if (container_of(n, worker, hentry)->current_pwq == pwq)
                has_in_flight = true;
    if (has_in_flight) {
        bool comma = false;
        pr_info("    in-flight:");
        for (hlist_head& bucket : pool->busy_hash) {
            for (hlist_node* n = bucket.first; n; n = n->next) {
                worker* w = container_of(n, worker, hentry);
                if (w->current_pwq != pwq)
                    continue;
                pr_cont("%s %d%s:%ps", comma ? "," : "", w->task->pid, w->rescue_wq ? "(RESCUER)" : "",
                        reinterpret_cast<void*>(w->current_func));
                work_struct* work;
                // Each scheduled item is passed without a comma and so opens its own run: two
                // equal items print as " B B", not as a count.
                list_for_each_entry(work, &w->scheduled, entry)
                    pr_cont_work(false, work, &pcws);
                // The comma argument has no effect here, since it is stored only along with a
                // non-null func.
                pr_cont_work_flush(comma, nullptr, &pcws);
                pcws.func = nullptr;
                comma = true;
            }
        }
        pr_cont("\n");
    }

    bool has_pending = false;
    work_struct* work;
    // The worklist is shared by the whole pool, so items of other workqueues have to be filtered
    // out, here and in the printing loop.
    list_for_each_entry(work, &pool->worklist, entry) {
        if (get_work_pwq(work) == pwq) {
            has_pending = true;
            break;
        }
    }
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        list_for_each_entry(work, &pool->worklist, entry) {
            if (get_work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work, &pcws);
            comma = !(READ_ONCE(work->data) & WORK_STRUCT_LINKED);
        }
        pr_cont_work_flush(comma, nullptr, &pcws);
        pr_cont("\n");
    }

    if (!list_empty(&pwq->inactive_works)) {
        pr_info("    inactive:");
        pcws = {false, nullptr, 0};
        pr_cont_list(&pwq->inactive_works, &pcws);
        pr_cont_work_flush(false, nullptr, &pcws);
        pr_cont("\n");
    }
}

void show_one_workqueue(workqueue* wq)
{
    // This pass takes no pool lock and only decides whether the workqueue gets a header. Each
    // pool_workqueue is tested again under its pool's lock before it is printed.
    bool idle = true;
    for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs)) {
        if (pwq.nr_active || !list_empty(&pwq.inactive_works)) {
            idle = false;
            break;
        }
    }
    if (idle)
        return;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs)) {
        // The lock is taken per entry because the entries of one workqueue can belong to different
        // pools.
        spin_irqsave_guard guard(&pwq.pool->lock);
        if (pwq.nr_active || !list_empty(&pwq.inactive_works)) {
            // Printing must not re-enter the workqueue code from here.
            __printk_safe_enter();
            show_pwq(&pwq);
            __printk_safe_exit();
        }
    }
}

namespace {

void show_one_worker_pool(worker_pool* pool)
{
    spin_irqsave_guard lock(&pool->lock);
    // With every worker idle the pool is not busy and prints nothing.
    if (pool->nr_workers == pool->nr_idle)
        return;
    // Stays 0 when nothing waits. Otherwise it is the time since watchdog_ts in whole seconds,
    // rounded down: 2999 ms shows as 2s. The unsigned subtraction survives a wrap of jiffies.
    unsigned long hung = 0;
    if (!list_empty(&pool->worklist))
        hung = jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000;
    __printk_safe_enter();
    pr_info("pool %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
    if (pool->manager)
        pr_cont(" manager: %d", pool->manager->task->pid);
    // Puts the label before the first PID only, as in " idle: 12 34".
    bool first = true;
    for (worker& w : list_entries<&worker::entry>(&pool->idle_list)) {
        pr_cont(" %s%d", first ? "idle: " : "", w.task->pid);
        first = false;
    }
    pr_cont("\n");
    __printk_safe_exit();
}

int show_pool_cb(int, void* p, void*)
{
    show_one_worker_pool(static_cast<worker_pool*>(p));
    // A nonzero result would end idr_for_each before the remaining pools are shown.
    return 0;
}

}  // namespace

void show_all_workqueues()
{
    // Held across both walks, so workqueues and pools found on the way are not freed under RCU
    // before they are printed.
    rcu_read_guard rcu;
    pr_info("Showing busy workqueues and worker pools:\n");
    for (workqueue& wq : list_entries<&workqueue::list>(&workqueues))
        show_one_workqueue(&wq);
    idr_for_each(&worker_pool_idr, show_pool_cb, nullptr);
}

// Every read may meet a record being freed, so each is fault-tolerant.
void print_worker_info(const char* log_lvl, task_struct* task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    // Everything starts out zeroed, so a value that could not be read at all stays null or empty
    // and the later steps skip it.
    work_func_t fn = nullptr;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    pool_workqueue* pwq = nullptr;
    workqueue* wq = nullptr;
    auto* w = static_cast<worker*>(kthread_probe_data(task));
    if (!w)
        return;
    copy_from_kernel_nofault(&fn, &w->current_func, sizeof(fn));
    copy_from_kernel_nofault(&pwq, &w->current_pwq, sizeof(pwq));
    if (pwq)
        copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
    if (wq)
        copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
    // Copying one byte less than the buffer keeps the final zero, so the string ends even if the
    // source was caught half written.
    copy_from_kernel_nofault(desc, w->desc, sizeof(desc) - 1);
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %ps", log_lvl, name, reinterpret_cast<void*>(fn));
        // A description equal to the workqueue's name would only repeat it.
        if (strcmp(name, desc))
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

// Builds the task's name and appends the worker's description, with "+" while an item runs and "-"
// otherwise: "kworker/0:1" with the description "events" becomes "kworker/0:1+events" during the
// run.
void wq_worker_comm(char* buf, size_t size, task_struct* task)
{
    // strscpy returns the copied length, 11 for "kworker/0:1", which is where the suffix
    // overwrites the terminator. A negative result means that the name was cut and no room is
    // left.
    ssize_t off = strscpy(buf, task->comm, size);
    if (off < 0)
        return;
    // rescuer_thread clears PF_WQ_WORKER under this mutex, so for a rescuer the flag tested here
    // stays valid until the function returns.
    mutex_guard guard(&wq_pool_attach_mutex);
    if (task->flags & PF_WQ_WORKER) {
        auto* w = static_cast<worker*>(kthread_data(task));
        worker_pool* pool = w->pool;
        // A worker not attached to a pool, such as a rescuer between requests, keeps its plain
        // name.
        if (pool) {
            spin_irq_guard pool_lock(&pool->lock);
            if (w->desc[0]) {
                if (w->current_work)
                    scnprintf(buf + off, size - size_t(off), "+%s", w->desc);
                else
                    scnprintf(buf + off, size - size_t(off), "-%s", w->desc);
            }
        }
    }
}

void set_worker_desc(const char* fmt, ...)
{
    // Does nothing when the caller is not running on a worker, so a function may call this from
    // other contexts too.
    worker* w = current_wq_worker();
    if (!w)
        return;
    va_list args;
    va_start(args, fmt);
    // Text longer than the field is cut and still terminated.
    vsnprintf(w->desc, sizeof(w->desc), fmt, args);
    va_end(args);
}

}  // namespace orvek
