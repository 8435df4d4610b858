// Softirqs: the ten deferred-work vectors, raising them, running them with
// their time and restart limits at interrupt exit, on bottom-half enable or
// in ksoftirqd; the bottom-half disable count; irq_enter/irq_exit; and the
// tasklets that run on the HI and TASKLET vectors.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irq_entry.h>
#include <orvek/jiffies.h>
#include <orvek/kernel_stat.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/smpboot.h>
#include <orvek/wait.h>

namespace orvek {

const char* const softirq_to_name[NR_SOFTIRQS] = {"HI",       "TIMER", "NET_TX", "NET_RX",  "BLOCK",
                                                  "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};
task_struct* ksoftirqd;

namespace kernel_stats {
constinit DEFINE_PER_CPU(kernel_stat, kstat) = {};
EXPORT_SYMBOL(kstat);
}  // namespace kernel_stats

namespace {

constinit softirq softirq_handlers[NR_SOFTIRQS] = {};

void set_softirq_pending(unsigned int pending) { irq_stat.softirq_word = pending; }

void wakeup_softirqd()
{
    if (ksoftirqd)
        wake_up_process(ksoftirqd);
}

void handle_softirqs(bool from_ksoftirqd)
{
    // The budget: until the end of the next jiffy (2 ms rounded up to one
    // jiffy at 100 Hz) and at most MAX_SOFTIRQ_RESTART passes.
    unsigned long end = jiffies + 1;
    int max_restart = MAX_SOFTIRQ_RESTART;
    task_struct* tsk = current;
    unsigned int old_flags = tsk->flags;
    tsk->flags &= ~PF_MEMALLOC;
    unsigned int pending = local_softirq_pending();
    preempt_count_add(SOFTIRQ_OFFSET);

    for (;;) {
        set_softirq_pending(0);
        local_irq_enable();
        for (unsigned int p = pending; p;) {
            unsigned int vec_nr = unsigned(__builtin_ctz(p));
            p &= p - 1;
            softirq* h = &softirq_handlers[vec_nr];
            kstat_incr_softirqs_this_cpu(vec_nr);
            int prev_count = preempt_count();
            if (h->action)
                h->action(h);
            if (prev_count != preempt_count()) {
                pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
                       vec_nr, softirq_to_name[vec_nr], reinterpret_cast<void*>(h->action), unsigned(prev_count),
                       unsigned(preempt_count()));
                current_thread_info()->preempt_count = prev_count;
            }
        }
        // The softirq thread between two passes holds no RCU reader: the
        // quiescent state makes what the handlers queued to RCU done, and
        // the RCU vector then runs it in the next pass, not after the
        // thread's next trip through the scheduler.
        if (from_ksoftirqd)
            rcu_qs();
        local_irq_disable();
        pending = local_softirq_pending();
        if (!pending)
            break;
        if (time_before(jiffies, end) && !test_tsk_need_resched(tsk) && --max_restart)
            continue;
        wakeup_softirqd();
        break;
    }

    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
    tsk->flags = (tsk->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

int ksoftirqd_should_run(unsigned int) { return int(local_softirq_pending()); }

void run_ksoftirqd(unsigned int)
{
    local_irq_disable();
    bool pending = local_softirq_pending();
    if (pending)
        handle_softirqs(true);
    local_irq_enable();
    if (pending)
        __cond_resched();
}

constinit smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .thread_comm = "ksoftirqd/%u",
};

}  // namespace

unsigned int local_softirq_pending() { return READ_ONCE(irq_stat.softirq_word); }

void open_softirq(unsigned int nr, void (*action)(softirq* h))
{
    if (WARN_ON(nr >= NR_SOFTIRQS))
        return;
    softirq_handlers[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr) { irq_stat.softirq_word |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    // In interrupt context the work runs when the interrupt (or the softirq
    // pass) ends; from a task only ksoftirqd will pick it up.
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    irq_save_guard guard;
    raise_softirq_irqoff(nr);
}

void __do_softirq() { handle_softirqs(false); }

void _local_bh_enable()
{
    WARN_ON_ONCE(in_hardirq());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    WARN_ON_ONCE(in_hardirq());
    // Keep one level until the softirqs have run, so nothing else starts
    // them meanwhile.
    preempt_count_sub(int(cnt) - 1);
    if (!in_interrupt() && local_softirq_pending()) {
        unsigned long flags = local_irq_save();
        if (local_softirq_pending())
            do_softirq_own_stack();
        local_irq_restore(flags);
    }
    preempt_count_sub(1);
}

void irq_enter()
{
    // The tick's interrupt-entry hook has nothing to do on this system: the
    // tick never stops.
    preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit()
{
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending()) {
        // With every handler threaded, the deferred work runs in a thread
        // too, so that interrupt exit stays short.
        if (force_irqthreads && ksoftirqd)
            wakeup_softirqd();
        else
            do_softirq_own_stack();
    }
}

// ---- Tasklets -----------------------------------------------------------------

namespace {

struct tasklet_head {
    tasklet* head;
    tasklet** tail;
};

constinit tasklet_head tasklet_vec = {nullptr, nullptr};
constinit tasklet_head tasklet_hi_vec = {nullptr, nullptr};
// Where tasklet_kill waits for the scheduled bit to clear.
DECLARE_WAIT_QUEUE_HEAD(tasklet_state_wait);

void __tasklet_schedule_common(tasklet* t, tasklet_head* list, unsigned int nr)
{
    irq_save_guard guard;
    t->next = nullptr;
    *list->tail = t;
    list->tail = &t->next;
    raise_softirq_irqoff(nr);
}

bool tasklet_clear_sched(tasklet* t)
{
    if (test_and_clear_bit(TASKLET_SCHEDULED, &t->state)) {
        wake_up_all(&tasklet_state_wait);
        return true;
    }
    static bool warned;
    if (!warned) {
        warned = true;
        WARN(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
             t->use_callback ? reinterpret_cast<void*>(t->callback) : reinterpret_cast<void*>(t->func));
    }
    return false;
}

void tasklet_action_common(tasklet_head* tl_head, unsigned int softirq_nr)
{
    local_irq_disable();
    tasklet* list = tl_head->head;
    tl_head->head = nullptr;
    tl_head->tail = &tl_head->head;
    local_irq_enable();

    while (list) {
        tasklet* t = list;
        list = list->next;
        if (!atomic_read(&t->count)) {
            if (tasklet_clear_sched(t)) {
                if (t->use_callback)
                    t->callback(t);
                else
                    t->func(t->data);
            }
            continue;
        }
        local_irq_disable();
        t->next = nullptr;
        *tl_head->tail = t;
        tl_head->tail = &t->next;
        __raise_softirq_irqoff(softirq_nr);
        local_irq_enable();
    }
}

void tasklet_action(softirq*) { tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq*) { tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ); }

}  // namespace

void tasklet_setup(tasklet* t, void (*callback)(tasklet* t))
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->callback = callback;
    t->use_callback = true;
    t->data = 0;
}

void tasklet_init(tasklet* t, void (*func)(unsigned long data), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->use_callback = false;
    t->data = data;
}

void __tasklet_schedule(tasklet* t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet* t) { __tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ); }

void tasklet_kill(tasklet* t)
{
    if (in_interrupt())
        pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
    while (test_and_set_bit(TASKLET_SCHEDULED, &t->state))
        wait_event(tasklet_state_wait, !test_bit(TASKLET_SCHEDULED, &t->state));
    tasklet_clear_sched(t);
}

__init void softirq_init()
{
    tasklet_vec.head = nullptr;
    tasklet_vec.tail = &tasklet_vec.head;
    tasklet_hi_vec.head = nullptr;
    tasklet_hi_vec.tail = &tasklet_hi_vec.head;
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

__init int spawn_ksoftirqd()
{
    // The hot-plug state "softirq:dead" has no callbacks on one CPU: it is
    // only taken.
    cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, nullptr);
    if (smpboot_register_percpu_thread(&softirq_threads))
        panic("spawn_ksoftirqd: cannot register the softirq thread\n");
    return 0;
}
early_initcall(spawn_ksoftirqd);

EXPORT_SYMBOL(tasklet_setup);
EXPORT_SYMBOL(__tasklet_schedule);
EXPORT_SYMBOL(tasklet_kill);

}  // namespace orvek
