// Kernel threads: creation through kthreadd, stop and park requests, and
// kthread workers that run queued work items.
#pragma once

#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>

namespace orvek {

enum kthread_flag_bits { KTHREAD_IS_PER_CPU = 0, KTHREAD_SHOULD_STOP = 1, KTHREAD_SHOULD_PARK = 2 };

// The control record of a kernel thread (the task's worker_private).
struct kthread {
    unsigned long flags;
    unsigned int cpu;
    int result;
    int (*threadfn)(void*);
    void* data;
    completion parked;
    completion exited;
    char* full_name;
};

struct cpumask;
struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work* work);

struct kthread_worker {
    unsigned int flags;  // set at creation
    // Guards the two lists, current_work and the clearing of task, and the
    // queue links, worker and canceling count of the works queued here.
    spinlock_t lock;
    list_head work_list;          // under lock
    list_head delayed_work_list;  // under lock
    task_struct* task;            // set when the worker starts; cleared under lock when it stops
    kthread_work* current_work;   // under lock
};

struct kthread_work {
    list_head node;  // under the worker's lock
    kthread_work_func_t func;
    kthread_worker* worker;  // under the worker's lock; set on the first queuing
    int canceling;           // under the worker's lock
};

// A work that is queued on its worker once its timer expires; the timer's
// function must be kthread_delayed_work_timer_fn.
struct kthread_delayed_work {
    kthread_work work;
    ::orvek::timer timer;
};

constexpr unsigned KTW_FREEZABLE = 1;

inline void kthread_init_work(kthread_work* work, kthread_work_func_t fn)
{
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
    work->canceling = 0;
}

ORVEK_C_BEGIN
extern task_struct* kthreadd_task;

// The timer function of every delayed kthread work: moves the work from the
// worker's delayed list to the end of its work list (not while a cancel is
// in progress).
void kthread_delayed_work_timer_fn(timer* t);

task_struct* kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char* namefmt, ...)
    __attribute__((format(printf, 4, 5)));
task_struct* kthread_create_on_cpu(int (*threadfn)(void*), void* data, unsigned cpu, const char* namefmt);
void kthread_set_per_cpu(task_struct* k, int cpu);
bool kthread_is_per_cpu(task_struct* k);
bool set_kthread_struct(task_struct* p);
void free_kthread_struct(task_struct* k);
int tsk_fork_get_node(task_struct* tsk);
void* kthread_data(task_struct* k);
int (*kthread_func(task_struct* k))(void*);
// The thread's data read without trusting the task to be a live kthread:
// null for another task or when the read faults (diagnostics only).
void* kthread_probe_data(task_struct* task);
void get_kthread_comm(char* buf, size_t buf_size, task_struct* tsk);

bool kthread_should_stop();
bool kthread_should_park();
bool kthread_should_stop_or_park();
bool kthread_freezable_should_stop(bool* was_frozen);
void kthread_parkme();
[[noreturn]] void kthread_exit(long result);
[[noreturn]] void kthread_complete_and_exit(completion* comp, long code);

int kthread_park(task_struct* k);
void kthread_unpark(task_struct* k);
int kthread_stop(task_struct* k);
int kthread_stop_put(task_struct* k);
void kthread_bind(task_struct* k, unsigned cpu);
// Binds a created, not yet woken thread to the CPUs of mask (the one CPU).
void kthread_bind_mask(task_struct* k, const cpumask* mask);
// Lets the calling kernel thread work in a user address space, and ends that.
void kthread_use_mm(mm_struct* mm);
void kthread_unuse_mm(mm_struct* mm);

int kthreadd(void* unused);

void __kthread_init_worker(kthread_worker* worker, const char* name, void* key);
int kthread_worker_fn(void* worker_ptr);
kthread_worker* kthread_create_worker(unsigned flags, const char* namefmt, ...) __attribute__((format(printf, 2, 3)));
kthread_worker* kthread_create_worker_on_cpu(int cpu, unsigned flags, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
bool kthread_queue_work(kthread_worker* worker, kthread_work* work);
// Queues the work after delay jiffies (at once for 0). False, changing
// nothing, when the work is pending, delayed or being cancelled.
bool kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay);
// Queues the work after delay jiffies whatever its state, re-arming a pending
// timer. True when the work was pending (and is now re-queued) or a cancel is
// in progress (then nothing is queued); false when it was idle.
bool kthread_mod_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay);
void kthread_flush_work(kthread_work* work);
void kthread_flush_worker(kthread_worker* worker);
bool kthread_cancel_work_sync(kthread_work* work);
// Stops the timer, takes the work off its lists and waits for a running call
// to end; true when the work was delayed or pending.
bool kthread_cancel_delayed_work_sync(kthread_delayed_work* dwork);
void kthread_destroy_worker(kthread_worker* worker);
ORVEK_C_END

inline void kthread_init_delayed_work(kthread_delayed_work* dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    init_timer_key(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE, "kthread_delayed_work", nullptr);
}

// A kernel thread, not yet woken.
#define kthread_create(threadfn, data, namefmt, ...) \
    ::orvek::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

}  // namespace orvek
