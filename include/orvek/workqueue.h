// Workqueues: work items run later, in process context, on the kernel
// threads of worker pools. A caller embeds a work_struct in its own record
// and queues it on a workqueue from any context; flushing waits for it and
// cancelling takes it back. The records behind a workqueue (pools, workers,
// pool workqueues) are private to kernel/workqueue*.cpp.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct work_struct;
struct task_struct;
using work_func_t = void (*)(work_struct* work);

// The state word of a work item. Bits 0-3 are flags in every state; with
// WORK_STRUCT_PWQ set, bits 4-7 are the flush colour and bits 8-31 the pool
// workqueue; without it, bit 4 says a cancel is in progress and bits 5-31
// are the id of the pool the item last ran on.
constexpr unsigned long WORK_STRUCT_PENDING = 0x1;
constexpr unsigned long WORK_STRUCT_INACTIVE = 0x2;
constexpr unsigned long WORK_STRUCT_PWQ = 0x4;
constexpr unsigned long WORK_STRUCT_LINKED = 0x8;
constexpr unsigned long WORK_STRUCT_FLAG_MASK = 0xf;
constexpr unsigned WORK_STRUCT_COLOR_SHIFT = 4;
constexpr unsigned WORK_NR_COLORS = 16;
constexpr unsigned WORK_STRUCT_PWQ_SHIFT = 8;
constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~0xfful;
constexpr unsigned long WORK_OFFQ_CANCELING = 0x10;
constexpr unsigned WORK_OFFQ_POOL_SHIFT = 5;
constexpr unsigned long WORK_OFFQ_POOL_NONE = 0x7ffffff;
constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
// No particular CPU (the number of CPUs).
constexpr int WORK_CPU_UNBOUND = 1;

// Owned by whoever embeds it; entry is self-linked while on no list.
struct work_struct {
    unsigned long data;
    list_head entry;
    work_func_t func;
};

#define __WORK_INITIALIZER(n, f) {::orvek::WORK_STRUCT_NO_POOL, {&(n).entry, &(n).entry}, (f)}
#define DECLARE_WORK(n, f) ::orvek::work_struct n = __WORK_INITIALIZER(n, f)

struct workqueue;

// A work item queued once its timer (function delayed_work_timer_fn) fires.
struct delayed_work {
    work_struct work;
    ::orvek::timer timer;
    workqueue* wq;
    int cpu;
};

// A work item queued after an RCU grace period.
struct rcu_work {
    work_struct work;
    rcu_callback rcu;
    workqueue* wq;
};

struct execute_work {
    work_struct work;
};

// Workqueue flags.
constexpr unsigned WQ_UNBOUND = 0x2;
constexpr unsigned WQ_FREEZABLE = 0x4;
constexpr unsigned WQ_MEM_RECLAIM = 0x8;
constexpr unsigned WQ_HIGHPRI = 0x10;
constexpr unsigned WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned WQ_SYSFS = 0x40;
constexpr unsigned WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned __WQ_DESTROYING = 0x8000;
constexpr unsigned __WQ_DRAINING = 0x10000;
constexpr unsigned __WQ_ORDERED = 0x20000;
constexpr unsigned __WQ_LEGACY = 0x40000;
constexpr unsigned __WQ_ORDERED_EXPLICIT = 0x80000;

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr unsigned WQ_NAME_LEN = 24;
constexpr unsigned WORKER_DESC_LEN = 32;

// The system workqueues, made by workqueue_init_early.
ORVEK_C_BEGIN
extern workqueue* system_wq;
extern workqueue* system_percpu_wq;
extern workqueue* system_highpri_wq;
extern workqueue* system_long_wq;
extern workqueue* system_unbound_wq;
extern workqueue* system_dfl_wq;
extern workqueue* system_freezable_wq;
extern workqueue* system_power_efficient_wq;
extern workqueue* system_freezable_power_efficient_wq;
ORVEK_C_END

inline void INIT_WORK(work_struct* w, work_func_t func)
{
    w->data = WORK_STRUCT_NO_POOL;
    INIT_LIST_HEAD(&w->entry);
    w->func = func;
}

ORVEK_C_BEGIN
// Queues the item (delayed work: once its timer fires) unless it is pending;
// callable from any context. True if this call queued it.
bool queue_work_on(int cpu, workqueue* wq, work_struct* work);
bool queue_work_node(int node, workqueue* wq, work_struct* work);
bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);
// Requeues the item with the new delay whatever its state; true if it was
// pending before.
bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);
void delayed_work_timer_fn(timer* t);
bool queue_rcu_work(workqueue* wq, rcu_work* rwork);
// Runs fn at once outside interrupt context (0), else queues it (1).
int execute_in_process_context(work_func_t fn, execute_work* ew);
// Runs fn once on every CPU and waits; -ENOMEM without memory.
int schedule_on_each_cpu(work_func_t fn);
// Bit 0: pending; bit 1: running now. Advisory.
unsigned work_busy(work_struct* work);
bool workqueue_congested(int cpu, workqueue* wq);
// The item the calling worker runs, or null outside a worker.
work_struct* current_work();
bool current_is_workqueue_rescuer();

// Waiting and taking back. The sync forms and the flushes may sleep.
bool flush_work(work_struct* work);
bool flush_delayed_work(delayed_work* dwork);
bool flush_rcu_work(rcu_work* rwork);
void __flush_workqueue(workqueue* wq);
void drain_workqueue(workqueue* wq);
bool cancel_work(work_struct* work);
bool cancel_delayed_work(delayed_work* dwork);
bool cancel_work_sync(work_struct* work);
bool cancel_delayed_work_sync(delayed_work* dwork);
void __warn_flushing_systemwide_wq();

// Creation and destruction. alloc_workqueue returns null on failure; a
// workqueue that still has work when destroyed is reported and kept.
workqueue* alloc_workqueue(const char* fmt, unsigned flags, int max_active, ...) __printf(1, 4);
void destroy_workqueue(workqueue* wq);
void workqueue_set_max_active(workqueue* wq, int max_active);
// The workqueue's name (diagnostics and tests).
const char* workqueue_name(const workqueue* wq);
int workqueue_sysfs_register(workqueue* wq);

// Start-up: the pools and system workqueues (items may be queued from here
// on, nothing runs), the first workers, and the CPU pods.
void workqueue_init_early();
void workqueue_init();
void workqueue_init_topology();

// The scheduler's calls for tasks carrying PF_WQ_WORKER.
void wq_worker_running(task_struct* task);
void wq_worker_sleeping(task_struct* task);
void wq_worker_tick(task_struct* task);

// Diagnostics.
void show_all_workqueues();
void print_worker_info(const char* log_lvl, task_struct* task);
void wq_worker_comm(char* buf, size_t size, task_struct* task);
void set_worker_desc(const char* fmt, ...) __printf(1, 2);
ORVEK_C_END

inline void INIT_DELAYED_WORK(delayed_work* dw, work_func_t func)
{
    INIT_WORK(&dw->work, func);
    timer_setup(&dw->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
}
inline void INIT_RCU_WORK(rcu_work* rw, work_func_t func) { INIT_WORK(&rw->work, func); }

inline delayed_work* to_delayed_work(work_struct* work) { return container_of(work, delayed_work, work); }
inline rcu_work* to_rcu_work(work_struct* work) { return container_of(work, rcu_work, work); }

inline bool work_pending(const work_struct* work) { return READ_ONCE(work->data) & WORK_STRUCT_PENDING; }
inline bool delayed_work_pending(const delayed_work* dw) { return work_pending(&dw->work); }

inline bool queue_work(workqueue* wq, work_struct* work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool queue_delayed_work(workqueue* wq, delayed_work* dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool mod_delayed_work(workqueue* wq, delayed_work* dwork, unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_work_on(int cpu, work_struct* work) { return queue_work_on(cpu, system_percpu_wq, work); }
inline bool schedule_work(work_struct* work) { return queue_work(system_percpu_wq, work); }
inline bool schedule_delayed_work(delayed_work* dwork, unsigned long delay)
{
    return queue_delayed_work(system_percpu_wq, dwork, delay);
}
inline void flush_workqueue(workqueue* wq) { __flush_workqueue(wq); }

// Ordered: at most one item at a time, in queueing order.
#define alloc_ordered_workqueue(fmt, flags, ...)                                                            \
    ::orvek::alloc_workqueue(fmt, ::orvek::WQ_UNBOUND | ::orvek::__WQ_ORDERED | ::orvek::__WQ_ORDERED_EXPLICIT | \
                                      (flags),                                                              \
                             1, ##__VA_ARGS__)
#define create_workqueue(name) \
    ::orvek::alloc_workqueue("%s", ::orvek::__WQ_LEGACY | ::orvek::WQ_MEM_RECLAIM, 1, (name))

ORVEK_C_BEGIN
// Start-up of the workqueues: the early tables, the worker pools once
// kernel threads can run, and the CPU topology.
void workqueue_init_early();
void workqueue_init();
void workqueue_init_topology();
ORVEK_C_END

}  // namespace orvek
