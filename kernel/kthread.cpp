// Kernel threads: kthreadd creates them on request; each carries a control
// record with its stop and park requests. Kthread workers run queued work.
#include <cstdarg>

#include <orvek/arch/atomic.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/traps.h>
#include <orvek/wait.h>

namespace orvek {

// Thread creation is a hand-over: the creator queues a request, wakes kthreadd and sleeps on a
// completion; kthreadd forks kthread_main, which reports itself and sleeps again until its first
// wake-up, so that it can be bound before its function runs. Stop and park requests are flag bits
// in the record at worker_private, which the thread function has to poll. A worker is such a
// thread running kthread_worker_fn; its lock guards its two lists, current_work and the canceling
// counts. Delayed work sits on the second list until its timer moves it to the first, and flushing
// queues a marker item and waits for it.
task_struct* kthreadd_task;

namespace {

// Allocated by the creator, with done pointing at a completion on the creator's stack. Each side
// takes done through xchg_done. A killed creator that gets it leaves the request to the other
// side, which later finds null and frees it; otherwise the creator frees it after reading result.
// On success full_name passes to the thread's own record.
struct kthread_create_info {
    char* full_name;
    int (*threadfn)(void*);
    void* data;
    int node;
    task_struct* result;
    completion* done;
    list_head list;
};

// Creation requests, first in first out; kthreadd is their only consumer.
constinit list_head kthread_create_list = {&kthread_create_list, &kthread_create_list};
constinit spinlock_t kthread_create_lock;

// Only warns about a task that is not a kernel thread and still returns its pointer, so callers
// must know what they pass.
kthread* to_kthread(task_struct* k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return static_cast<kthread*>(k->worker_private);
}

// The form for tasks of unknown kind: null and tasks without PF_KTHREAD give null.
kthread* __to_kthread(task_struct* p)
{
    if (p && (p->flags & PF_KTHREAD))
        return static_cast<kthread*>(p->worker_private);
    return nullptr;
}

completion* xchg_done(kthread_create_info* c) { return xchg(&c->done, nullptr); }

// The state is set before the flag is tested. If kthread_unpark clears the flag and wakes the
// thread between the test and schedule, the wake-up makes it runnable again and it does not sleep
// through it. The loop tests again after each wake-up, so the thread leaves only once the flag is
// clear.
void __kthread_parkme(kthread* self)
{
    for (;;) {
        {
            unsigned long irq = local_irq_save();
            set_current_state(TASK_PARKED);
            local_irq_restore(irq);
        }
        if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
            break;
        complete(&self->parked);
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// The first code of every kernel thread kthreadd creates.
int kthread_main(void* data)
{
    auto* create = static_cast<kthread_create_info*>(data);
    // Copied out first, because the creator may free the request as soon as done is completed.
    int (*threadfn)(void*) = create->threadfn;
    void* fn_data = create->data;
    kthread* self = to_kthread(current);
    completion* done = xchg_done(create);
    if (!done) {
        kfree(create->full_name);
        kfree(create);
        kthread_exit(-EINTR);
    }
    self->threadfn = threadfn;
    self->data = fn_data;
    self->full_name = create->full_name;
    // Sets policy and priority explicitly, so that the new thread does not run with whatever it
    // inherited from kthreadd.
    sched_param param = {.sched_priority = 0};
    sched_setscheduler_nocheck(current, 0, &param);

    // The sleeping state must come before complete: the creator may wake the thread at once, and a
    // wake-up arriving before the state was set would be lost.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    complete(done);
    schedule();

    int ret = -EINTR;
    // A thread stopped before its first ordinary wake-up never calls threadfn, and kthread_stop
    // then returns -EINTR. A park request made that early is honoured before threadfn starts.
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        __kthread_parkme(self);
        ret = threadfn(fn_data);
    }
    kthread_exit(ret);
}

void create_kthread(kthread_create_info* create)
{
    int pid = kernel_thread(kthread_main, create, create->full_name, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid < 0) {
        // The fork failed, so kthread_main will never answer the request and kthreadd does it
        // instead, passing the error through result, or freeing the request if the creator has
        // gone.
        completion* done = xchg_done(create);
        kfree(create->full_name);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = ERR_PTR<task_struct>(pid);
        complete(done);
    }
}

task_struct* __kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char* namefmt,
                                      va_list args)
{
    completion done;
    init_completion(&done);
    auto* create = static_cast<kthread_create_info*>(kmalloc(sizeof(kthread_create_info), GFP_KERNEL));
    if (!create)
        return ERR_PTR<task_struct>(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->done = &done;
    create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
    if (!create->full_name) {
        kfree(create);
        return ERR_PTR<task_struct>(-ENOMEM);
    }
    {
        spin_guard guard(&kthread_create_lock);
        list_add_tail(&create->list, &kthread_create_list);
    }
    wake_up_process(kthreadd_task);
    if (wait_for_completion_killable(&done)) {
        // Killed: whoever finds done cleared frees the request.
        if (xchg_done(create))
            return ERR_PTR<task_struct>(-EINTR);
        // The other side already holds done and is about to complete it. It lives on this stack
        // frame, so returning now would leave that side writing to dead memory.
        wait_for_completion(&done);
    }
    task_struct* task = create->result;
    kfree(create);
    return task;
}

// Needs p to be off the CPU in the given state, since p->flags is changed here by another task
// with a plain read and write. If p is not in that state, it warns and changes nothing.
void __kthread_bind(task_struct* p, long state)
{
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    unsigned long irq = local_irq_save();
    // One CPU: the allowed set never changes.
    p->flags |= PF_NO_SETAFFINITY;
    local_irq_restore(irq);
}

}  // namespace

// Gives p its control record. False means either that worker_private was already set or that
// memory ran out. The exited completion is hooked to vfork_done, through which the exit of the
// task signals it to kthread_stop.
bool set_kthread_struct(task_struct* p)
{
    if (WARN_ON_ONCE(p->worker_private))
        return false;
    auto* kt = static_cast<kthread*>(kzalloc(sizeof(kthread), GFP_KERNEL));
    if (!kt)
        return false;
    init_completion(&kt->exited);
    init_completion(&kt->parked);
    p->vfork_done = &kt->exited;
    p->worker_private = kt;
    return true;
}

// The record owns full_name since kthread_main stored it there, so both go together. Without a
// record it does nothing.
void free_kthread_struct(task_struct* k)
{
    auto* kt = static_cast<kthread*>(k->worker_private);
    if (!kt)
        return;
    k->worker_private = nullptr;
    kfree(kt->full_name);
    kfree(kt);
}

int tsk_fork_get_node(task_struct*) { return -1; }

void* kthread_data(task_struct* k) { return to_kthread(k)->data; }

int (*kthread_func(task_struct* k))(void*)
{
    kthread* kt = __to_kthread(k);
    return kt ? kt->threadfn : nullptr;
}

// Reads the data pointer with a copy that tolerates faults, so a bad record gives null rather than
// a crash.
void* kthread_probe_data(task_struct* task)
{
    kthread* kt = __to_kthread(task);
    void* data = nullptr;
    if (kt && copy_from_kernel_nofault(&data, &kt->data, sizeof(data)))
        data = nullptr;
    return data;
}

// Prefers the full name over comm, cuts it to fit and fills the rest with zeros: a buf_size of 4
// turns "kswapd" into "ksw" and a terminator. A buf_size of 0 writes nothing.
void get_kthread_comm(char* buf, size_t buf_size, task_struct* tsk)
{
    kthread* kt = to_kthread(tsk);
    const char* src = kt && kt->full_name ? kt->full_name : tsk->comm;
    size_t n = 0;
    for (; n + 1 < buf_size && src[n]; n++)
        buf[n] = src[n];
    for (size_t i = n; i < buf_size; i++)
        buf[i] = 0;
}

bool kthread_should_stop() { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }
bool kthread_should_park() { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }

bool kthread_should_stop_or_park()
{
    kthread* kt = __to_kthread(current);
    if (!kt)
        return false;
    return kt->flags & ((1ul << KTHREAD_SHOULD_STOP) | (1ul << KTHREAD_SHOULD_PARK));
}

// Never freezes the thread, so was_frozen, when given, is always set to false.
bool kthread_freezable_should_stop(bool* was_frozen)
{
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

void kthread_parkme() { __kthread_parkme(to_kthread(current)); }

// The result goes into the control record, where kthread_stop reads it; the exit code given to
// do_exit is always 0.
void kthread_exit(long result)
{
    to_kthread(current)->result = int(result);
    do_exit(0);
}

void kthread_complete_and_exit(completion* comp, long code)
{
    if (comp)
        complete(comp);
    kthread_exit(code);
}

task_struct* kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char* namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct* task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

// The CPU number is the one argument for namefmt: "job/%u" with cpu 3 names the thread "job/3".
// Binding works here because the new thread is still asleep, waiting for its first wake-up.
task_struct* kthread_create_on_cpu(int (*threadfn)(void*), void* data, unsigned cpu, const char* namefmt)
{
    task_struct* p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    to_kthread(p)->cpu = cpu;
    return p;
}

// A negative cpu only clears the per-CPU mark and leaves kt->cpu as it was. The number is stored
// before the mark is set, so the mark does not appear ahead of it.
void kthread_set_per_cpu(task_struct* k, int cpu)
{
    kthread* kt = to_kthread(k);
    if (!kt)
        return;
    WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &kt->flags);
        return;
    }
    kt->cpu = unsigned(cpu);
    set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_is_per_cpu(task_struct* p)
{
    kthread* kt = __to_kthread(p);
    return kt && test_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

void kthread_bind(task_struct* p, unsigned) { __kthread_bind(p, TASK_UNINTERRUPTIBLE); }

void kthread_bind_mask(task_struct* p, const cpumask*) { __kthread_bind(p, TASK_UNINTERRUPTIBLE); }

// Does nothing unless a park was requested. A per-CPU thread is bound again while still parked,
// before the flag is cleared, as __kthread_bind needs it to be inactive. The wake-up is limited to
// TASK_PARKED, so a thread sleeping for another reason is left alone.
void kthread_unpark(task_struct* k)
{
    kthread* kt = to_kthread(k);
    if (!test_bit(KTHREAD_SHOULD_PARK, &kt->flags))
        return;
    if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags))
        __kthread_bind(k, TASK_PARKED);
    clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    wake_up_state(k, unsigned(TASK_PARKED));
}

// Returns once the thread has parked and left the CPU, so the thread must call kthread_parkme in
// answer to the flag or the caller waits forever. A thread parking itself only gets the flag set
// and parks at its next kthread_parkme. A second park before an unpark gives -EBUSY.
int kthread_park(task_struct* k)
{
    kthread* kt = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kt->flags)))
        return -EBUSY;
    set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&kt->parked);
        WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
    }
    return 0;
}

// The extra task reference keeps the record readable after the thread has exited, so that result
// can be fetched. The stop bit is set before unparking, so a parked thread finds it when it
// resumes. The caller waits until the thread exits, which its function must do by itself.
int kthread_stop(task_struct* k)
{
    get_task_struct(k);
    kthread* kt = to_kthread(k);
    set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
    kthread_unpark(k);
    fetch_or(&k->ti.flags, TIF_NOTIFY_SIGNAL);
    wake_up_process(k);
    wait_for_completion(&kt->exited);
    int ret = kt->result;
    put_task_struct(k);
    return ret;
}

// Also drops a task reference that the caller held beforehand, separate from the one kthread_stop
// takes and releases.
int kthread_stop_put(task_struct* k)
{
    int ret = kthread_stop(k);
    put_task_struct(k);
    return ret;
}

// The calling kernel thread works in mm until kthread_unuse_mm: mm becomes
// its own and the MMU is loaded with it. The lazy reference the thread held
// on the space it had borrowed is dropped once interrupts are back on (when
// that is mm itself, the reference just taken replaces it).
void kthread_use_mm(mm_struct* mm)
{
    task_struct* tsk = current;
    WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
    WARN_ON_ONCE(tsk->mm);
    mmgrab(mm);
    // With interrupts off, no context switch can come between the changes to active_mm, mm and the
    // loaded MMU context and see them disagree.
    local_irq_disable();
    mm_struct* active_mm = tsk->active_mm;
    tsk->active_mm = mm;
    tsk->mm = mm;
    membarrier_update_current_mm(mm);
    switch_mm_irqs_off(active_mm, mm, tsk);
    local_irq_enable();
    if (active_mm)
        mmdrop(active_mm);
}

// Ends kthread_use_mm: the thread gives mm up as its own and keeps it loaded
// as the borrowed context, under a lazy reference of its own.
void kthread_unuse_mm(mm_struct* mm)
{
    task_struct* tsk = current;
    WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
    WARN_ON_ONCE(!tsk->mm);
    local_irq_disable();
    tsk->mm = nullptr;
    membarrier_update_current_mm(nullptr);
    // The new lazy reference is taken before the one from kthread_use_mm is dropped, so the count
    // cannot reach zero in between: from 1 it goes to 2 and back to 1.
    mmgrab(mm);
    local_irq_enable();
    mmdrop(mm);
}

int kthreadd(void*)
{
    task_struct* tsk = current;
    strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
    ignore_signals(tsk);
    tsk->flags |= PF_NOFREEZE;
    for (;;) {
        // Set before the list is looked at: a creator that adds a request after the check also
        // wakes this task, which makes it runnable and keeps schedule from sleeping past the
        // request.
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);
        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            auto* create = container_of(kthread_create_list.next, kthread_create_info, list);
            list_del_init(&create->list);
            // The spinlock is released around create_kthread because forking can sleep; creators
            // can also add requests meanwhile, and the loop picks them up.
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
}

// ---- Workers --------------------------------------------------------------

void __kthread_init_worker(kthread_worker* worker, const char*, void*)
{
    *worker = {};
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    INIT_LIST_HEAD(&worker->delayed_work_list);
}

// Takes one item at a time from the front of work_list. Stop is tested before the list, so items
// still queued at that point are not run; kthread_destroy_worker flushes first for this reason.
int kthread_worker_fn(void* worker_ptr)
{
    auto* worker = static_cast<kthread_worker*>(worker_ptr);
    WARN_ON(worker->task && worker->task != current);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_irqsave_guard guard(&worker->lock);
            worker->task = nullptr;
            return 0;
        }
        kthread_work* work = nullptr;
        {
            spin_irqsave_guard guard(&worker->lock);
            if (!list_empty(&worker->work_list)) {
                work = container_of(worker->work_list.next, kthread_work, node);
                list_del_init(&work->node);
            }
            // Set under the same lock that unlinks the item, so flush and cancel see the work
            // either queued or current, with no gap between. A null here marks the worker idle.
            worker->current_work = work;
        }
        if (work) {
            __set_current_state(TASK_RUNNING);
            // The item is already unlinked, so the function may queue its own work again.
            work->func(work);
        } else {
            schedule();
        }
        cond_resched();
    }
}

namespace {

kthread_worker* __kthread_create_worker(int cpu, unsigned flags, const char* namefmt, va_list args)
{
    auto* worker = static_cast<kthread_worker*>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
    if (!worker)
        return ERR_PTR<kthread_worker>(-ENOMEM);
    __kthread_init_worker(worker, nullptr, nullptr);
    // The thread sleeps until the wake_up_process below, so binding and the worker's fields are
    // finished before kthread_worker_fn first runs.
    task_struct* task = __kthread_create_on_node(kthread_worker_fn, worker, cpu < 0 ? -1 : 0, namefmt, args);
    if (IS_ERR(task)) {
        kfree(worker);
        return ERR_PTR<kthread_worker>(PTR_ERR(task));
    }
    if (cpu >= 0)
        kthread_bind(task, unsigned(cpu));
    worker->flags = flags;
    worker->task = task;
    wake_up_process(task);
    return worker;
}

// Work already on either list, or being cancelled, must not be queued. Work that is merely running
// is not blocked and can be queued for another run.
bool queuing_blocked(kthread_work* work) { return !list_empty(&work->node) || work->canceling; }

// Called with the worker lock held. Inserts in front of pos, so passing the list head appends. The
// wake-up is sent only when no work is current; a busy worker looks at the list again before it
// sleeps.
void kthread_insert_work(kthread_worker* worker, kthread_work* work, list_head* pos)
{
    WARN_ON_ONCE(!list_empty(&work->node));
    WARN_ON_ONCE(work->worker && work->worker != worker);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (!worker->current_work && worker->task)
        wake_up_process(worker->task);
}

// A marker that lives on the flusher's stack; running it only completes done, which shows that the
// worker has got past everything queued ahead of it.
struct kthread_flush_item {
    kthread_work work;
    completion done;
};

void kthread_flush_work_fn(kthread_work* work) { complete(&container_of(work, kthread_flush_item, work)->done); }

}  // namespace

kthread_worker* kthread_create_worker(unsigned flags, const char* namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker* w = __kthread_create_worker(-1, flags, namefmt, args);
    va_end(args);
    return w;
}

kthread_worker* kthread_create_worker_on_cpu(int cpu, unsigned flags, const char* namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker* w = __kthread_create_worker(cpu, flags, namefmt, args);
    va_end(args);
    return w;
}

bool kthread_queue_work(kthread_worker* worker, kthread_work* work)
{
    spin_irqsave_guard guard(&worker->lock);
    bool ret = false;
    if (!queuing_blocked(work)) {
        kthread_insert_work(worker, work, &worker->work_list);
        ret = true;
    }
    return ret;
}

namespace {

// Whether the work waits on the worker's delayed list for its timer.
bool on_delayed_list(kthread_worker* worker, kthread_work* work)
{
    list_head* pos;
    list_for_each(pos, &worker->delayed_work_list) {
        if (pos == &work->node)
            return true;
    }
    return false;
}

// Stops a delayed work's timer with the worker lock held: the lock is let go
// while waiting for a running timer function, and the raised canceling count
// keeps anyone from queueing the work meanwhile.
void kthread_cancel_delayed_work_timer(kthread_work* work, unsigned long* irq)
{
    kthread_delayed_work* dwork = container_of(work, kthread_delayed_work, work);
    kthread_worker* worker = work->worker;
    work->canceling++;
    spin_unlock_irqrestore(&worker->lock, *irq);
    timer_delete_sync(&dwork->timer);
    *irq = spin_lock_irqsave(&worker->lock);
    work->canceling--;
}

// Called with the worker lock held. A delay of 0 skips the timer and queues the work at once;
// otherwise, with jiffies at 1000 and a delay of 250, the timer expires at 1250.
void __kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay)
{
    timer* t = &dwork->timer;
    kthread_work* work = &dwork->work;
    WARN_ON_ONCE(t->function != kthread_delayed_work_timer_fn);
    if (!delay) {
        kthread_insert_work(worker, work, &worker->work_list);
        return;
    }
    WARN_ON_ONCE(!list_empty(&work->node));
    WARN_ON_ONCE(work->worker && work->worker != worker);
    list_add(&work->node, &worker->delayed_work_list);
    work->worker = worker;
    t->expires = jiffies + delay;
    add_timer(t);
}

// Returns true only if the work was still waiting on a list; work that was merely running gives
// false, after its run has ended. Work that never had a worker returns at once.
bool __kthread_cancel_work_sync(kthread_work* work, bool is_dwork)
{
    kthread_worker* worker = work->worker;
    if (!worker)
        return false;
    unsigned long irq = spin_lock_irqsave(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    // The timer is stopped first, as it could otherwise move the work between lists while it is
    // being removed.
    if (is_dwork)
        kthread_cancel_delayed_work_timer(work, &irq);
    bool ret = false;
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        ret = true;
    }
    if (worker->current_work == work) {
        // The raised count blocks new queueing while the lock is dropped for the flush, so even
        // work that queues itself again stays cancelled.
        work->canceling++;
        spin_unlock_irqrestore(&worker->lock, irq);
        kthread_flush_work(work);
        irq = spin_lock_irqsave(&worker->lock);
        work->canceling--;
    }
    spin_unlock_irqrestore(&worker->lock, irq);
    return ret;
}

}  // namespace

void kthread_delayed_work_timer_fn(timer* t)
{
    kthread_delayed_work* dwork = container_of(t, kthread_delayed_work, timer);
    kthread_work* work = &dwork->work;
    kthread_worker* worker = work->worker;
    if (WARN_ON_ONCE(!worker))
        return;
    spin_irqsave_guard guard(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    WARN_ON_ONCE(list_empty(&work->node));
    // Taken off the delayed list even during a cancel, when the work is then dropped rather than
    // passed on to work_list.
    list_del_init(&work->node);
    if (!work->canceling)
        kthread_insert_work(worker, work, &worker->work_list);
}

bool kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay)
{
    spin_irqsave_guard guard(&worker->lock);
    bool ret = false;
    if (!queuing_blocked(&dwork->work)) {
        __kthread_queue_delayed_work(worker, dwork, delay);
        ret = true;
    }
    return ret;
}

// Sets a new delay whether or not the work is pending. False means it was idle and has now been
// queued; true means it was pending, or that another cancel won and nothing was queued.
bool kthread_mod_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay)
{
    kthread_work* work = &dwork->work;
    unsigned long irq = spin_lock_irqsave(&worker->lock);
    bool ret = false;
    if (work->worker) {
        WARN_ON_ONCE(work->worker != worker);
        kthread_cancel_delayed_work_timer(work, &irq);
        if (work->canceling) {
            // Another cancel is in progress: it decides the work's fate.
            spin_unlock_irqrestore(&worker->lock, irq);
            return true;
        }
        if (!list_empty(&work->node)) {
            list_del_init(&work->node);
            ret = true;
        }
    }
    __kthread_queue_delayed_work(worker, dwork, delay);
    spin_unlock_irqrestore(&worker->lock, irq);
    return ret;
}

// Waits for the work's last queued or running instance. With A, B and C queued, flushing A places
// the marker between A and B; if the work is running instead, the marker goes to the front of the
// list and is the next item run. Must not be called from the worker's own thread, which would wait
// for itself.
void kthread_flush_work(kthread_work* work)
{
    kthread_worker* worker = work->worker;
    if (!worker)
        return;
    kthread_flush_item fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    unsigned long irq = spin_lock_irqsave(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    bool noop = false;
    // A delayed work whose timer has not fired is not running and nothing
    // would move a flush item queued behind it: there is nothing to wait for.
    if (!list_empty(&work->node) && !on_delayed_list(worker, work))
        kthread_insert_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
        kthread_insert_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true;
    spin_unlock_irqrestore(&worker->lock, irq);
    if (!noop)
        wait_for_completion(&fwork.done);
}

// Items run in list order, so the marker at the tail completes after everything queued before it.
// Delayed work whose timer is still pending is not waited for.
void kthread_flush_worker(kthread_worker* worker)
{
    kthread_flush_item fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(kthread_work* work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(kthread_delayed_work* dwork)
{
    return __kthread_cancel_work_sync(&dwork->work, true);
}

// The flush lets queued work finish before the stop, which would leave it unrun. Callers must have
// ended all queueing and cancelled delayed work beforehand, since the worker is freed here and a
// later timer would still use it.
void kthread_destroy_worker(kthread_worker* worker)
{
    task_struct* task = worker->task;
    if (WARN_ON(!task))
        return;
    kthread_flush_worker(worker);
    kthread_stop(task);
    WARN_ON(!list_empty(&worker->delayed_work_list));
    WARN_ON(!list_empty(&worker->work_list));
    kfree(worker);
}

EXPORT_SYMBOL(kthread_bind);
EXPORT_SYMBOL(kthread_bind_mask);
EXPORT_SYMBOL(kthread_cancel_delayed_work_sync);
EXPORT_SYMBOL(kthread_cancel_work_sync);
EXPORT_SYMBOL(kthread_complete_and_exit);
EXPORT_SYMBOL(kthread_create_on_cpu);
EXPORT_SYMBOL(kthread_create_on_node);
EXPORT_SYMBOL(kthread_create_worker);
EXPORT_SYMBOL(kthread_create_worker_on_cpu);
EXPORT_SYMBOL(kthread_data);
EXPORT_SYMBOL(kthread_destroy_worker);
EXPORT_SYMBOL(kthread_exit);
EXPORT_SYMBOL(kthread_flush_work);
EXPORT_SYMBOL(kthread_flush_worker);
EXPORT_SYMBOL(kthread_freezable_should_stop);
EXPORT_SYMBOL(kthread_func);
EXPORT_SYMBOL(__kthread_init_worker);
EXPORT_SYMBOL(kthread_mod_delayed_work);
EXPORT_SYMBOL(kthread_park);
EXPORT_SYMBOL(kthread_parkme);
EXPORT_SYMBOL(kthread_probe_data);
EXPORT_SYMBOL(kthread_queue_delayed_work);
EXPORT_SYMBOL(kthread_queue_work);
EXPORT_SYMBOL(kthread_should_park);
EXPORT_SYMBOL(kthread_should_stop);
EXPORT_SYMBOL(kthread_should_stop_or_park);
EXPORT_SYMBOL(kthread_stop);
EXPORT_SYMBOL(kthread_stop_put);
EXPORT_SYMBOL(kthread_unpark);
EXPORT_SYMBOL(kthread_unuse_mm);
EXPORT_SYMBOL(kthread_use_mm);
EXPORT_SYMBOL(kthread_worker_fn);

}  // namespace orvek
