// The boot option "sched_selftest" checks the scheduler on the running board
// from PID 1, once the initcall levels have run:
// - kthreadd and ksoftirqd/0 exist, are kernel threads and have run, and a
//   thread asked of kthread_create is kthreadd's child;
// - two CPU-bound kernel threads of equal nice take turns, once the tick
//   runs on the hrtimer. The fair class gives each a base slice of 0.7 ms,
//   shorter than the 10 ms tick, so the slice is found used up at every
//   tick, the runner is marked for rescheduling and yields at its next
//   voluntary point to the other, which then alone is eligible: after the
//   first (partial) turn, each turn lasts exactly one tick;
// - their run times differ by no more than the two partial turns;
// - the idle loop is not entered while they run, and is entered while PID 1
//   sleeps with nothing else to run (counted at the board's power-save hook);
// - the scheduling calls of the system-call table read their arguments from
//   the frame: the priority range of the FIFO policy is 1 to 99 and PID 1's
//   policy is the normal one;
// - a FIFO thread that never sleeps is throttled after 950 ms of each
//   1000 ms period, which leaves a spinning fair thread about 5 %;
// - a deadline thread with 10 ms of runtime every 100 ms runs about its
//   budget while a fair thread spins beside it.
#include <orvek/arch/barrier.h>
#include <orvek/arch/machdep.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/tick.h>
#include <orvek/wait.h>

#include "selftest.h"

namespace orvek {

namespace {

constexpr int turns_wanted = 21;

struct turn {
    int who;             // 0 or 1
    unsigned long from;  // jiffies when it began
};

constinit turn turns[turns_wanted];
constinit volatile int turns_taken;
constinit volatile int last_runner = -1;
constinit volatile bool spinning;
constinit volatile unsigned idle_entries;
using power_save_fn = void (*)();
constinit power_save_fn saved_power_save = nullptr;
DECLARE_COMPLETION(turns_done);

void counting_power_save()
{
    idle_entries = idle_entries + 1;
    saved_power_save();
}

// Counts the idle loop's entries into the board's power-save state from now
// on; false when the board has no power-save hook.
bool start_counting_idle()
{
    if (!ppc_md.power_save)
        return false;
    saved_power_save = ppc_md.power_save;
    idle_entries = 0;
    smp_store_mb(ppc_md.power_save, &counting_power_save);
    return true;
}

void stop_counting_idle() { smp_store_mb(ppc_md.power_save, saved_power_save); }

// Spins, noting each time it finds itself running after the other thread,
// and offers the CPU at every pass; then waits to be stopped.
int spinner(void* arg)
{
    const int me = int(reinterpret_cast<long>(arg));
    while (spinning) {
        if (last_runner != me) {
            int n = turns_taken;
            turns[n] = {me, jiffies};
            last_runner = me;
            turns_taken = n + 1;
            if (n + 1 == turns_wanted) {
                spinning = false;
                complete(&turns_done);
            }
        }
        cond_resched();
    }
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

task_struct* find_thread(const char* name)
{
    rcu_read_guard guard;
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (!strcmp(p->comm, name))
            return p;
    }
    return nullptr;
}

void report_service_thread(const char* name)
{
    task_struct* p = find_thread(name);
    if (!p) {
        pr_err("sched_selftest: no %s thread\n", name);
        return;
    }
    const bool kthread = p->flags & PF_KTHREAD;
    const bool ran = p->nvcsw + p->nivcsw > 0 || p->se.sum_exec_runtime > 0;
    if (kthread && ran && !p->exit_state)
        pr_info("sched_selftest: %s (PID %d) running, %lu switches\n", name, p->pid, p->nvcsw + p->nivcsw);
    else
        pr_err("sched_selftest: %s (PID %d) %s%s%s\n", name, p->pid, kthread ? "" : "not a kernel thread ",
               ran ? "" : "never ran ", p->exit_state ? "exited" : "");
}

void check_turns()
{
    char order[turns_wanted + 1];
    char lengths[turns_wanted];
    bool alternate = true, one_tick = true;
    for (int i = 0; i < turns_wanted; ++i) {
        order[i] = turns[i].who ? 'b' : 'a';
        if (i && turns[i].who == turns[i - 1].who)
            alternate = false;
    }
    order[turns_wanted] = '\0';
    // The first turn began somewhere within a tick; the others at a tick.
    for (int i = 1; i + 1 < turns_wanted; ++i) {
        long len = long(turns[i + 1].from - turns[i].from);
        lengths[i - 1] = len >= 0 && len <= 9 ? char('0' + len) : '+';
        if (len != 1)
            one_tick = false;
    }
    lengths[turns_wanted - 2] = '\0';
    pr_info("sched_selftest: turns %s, ticks per turn %s\n", order, lengths);
    if (alternate && one_tick)
        pr_info("sched_selftest: two spinning threads took turns tick by tick\n");
    else
        pr_err("sched_selftest: spinning threads out of turn\n");
}

// Equal weights, equal shares: their run times differ by no more than the
// one partial turn at the start and the one the last turn left unfinished.
void check_shares(task_struct* a, task_struct* b)
{
    const u64 ta = a->se.sum_exec_runtime, tb = b->se.sum_exec_runtime;
    const u64 gap = ta > tb ? ta - tb : tb - ta;
    pr_info("sched_selftest: run time spin_a %llu us, spin_b %llu us\n", (unsigned long long)(ta / 1000),
            (unsigned long long)(tb / 1000));
    if (gap <= 2 * u64(TICK_PERIOD_NS))
        pr_info("sched_selftest: equal nice, equal shares\n");
    else
        pr_err("sched_selftest: shares differ by %llu us\n", (unsigned long long)(gap / 1000));
}

// The calls as the system-call vector runs them: the table's entry with the
// arguments in the frame's registers.
void check_syscall_table()
{
    constexpr unsigned nr_getscheduler = 157, nr_priority_max = 159, nr_priority_min = 160;
    constexpr unsigned long policy_normal = 0, policy_fifo = 1;
    pt_regs regs = {};
    regs.gpr[3] = policy_fifo;
    const long max = sys_call_table[nr_priority_max](&regs);
    const long min = sys_call_table[nr_priority_min](&regs);
    regs.gpr[3] = 0;  // the caller
    const long policy = sys_call_table[nr_getscheduler](&regs);
    if (max == 99 && min == 1 && policy == long(policy_normal))
        pr_info("sched_selftest: system-call table: FIFO priorities 1 to 99, PID 1 normal\n");
    else
        pr_err("sched_selftest: system-call table: FIFO priorities %ld to %ld, PID 1 policy %ld\n", min, max, policy);
}

// Spins until jiffies reaches the end, offering the CPU at every pass, then
// signals its completion.
struct hog {
    unsigned long end;
    completion* done;
    bool deadline;  // runs with 10 ms of runtime every 100 ms
};

int hog_fn(void* arg)
{
    auto* h = static_cast<hog*>(arg);
    if (h->deadline) {
        sched_attributes attr = {};
        attr.size = sizeof(attr);
        attr.sched_policy = SCHED_DEADLINE;
        attr.sched_runtime = 10 * 1000 * 1000;
        attr.sched_deadline = 100 * 1000 * 1000;
        attr.sched_period = 100 * 1000 * 1000;
        if (sched_setattr_nocheck(current, &attr))
            pr_err("sched_selftest: no deadline policy for the thread\n");
    }
    while (time_before(jiffies, h->end))
        cond_resched();
    complete(h->done);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

// A thread of the given kind and a fair one spin side by side for `ticks`;
// returns their run times in ms, or false when the threads could not be made.
bool run_beside_fair(bool fifo, bool deadline, unsigned long ticks, u64* special_ms, u64* fair_ms)
{
    completion special_done, fair_done;
    init_completion(&special_done);
    init_completion(&fair_done);
    const unsigned long end = jiffies + ticks;
    hog special = {end, &special_done, deadline};
    hog fair = {end, &fair_done, false};
    task_struct* t[2] = {kthread_create(hog_fn, &special, "hog_%s", deadline ? "dl" : "fifo"),
                         kthread_create(hog_fn, &fair, "hog_fair")};
    if (IS_ERR(t[0]) || IS_ERR(t[1])) {
        pr_err("sched_selftest: no kernel thread for the hogs\n");
        return false;
    }
    if (fifo)
        sched_set_fifo(t[0]);
    wake_up_process(t[1]);
    wake_up_process(t[0]);
    wait_for_completion(&special_done);
    wait_for_completion(&fair_done);
    *special_ms = t[0]->se.sum_exec_runtime / 1000000;
    *fair_ms = t[1]->se.sum_exec_runtime / 1000000;
    kthread_stop(t[0]);
    kthread_stop(t[1]);
    return true;
}

void check_fifo_hog()
{
    u64 rt = 0, fair = 0;
    if (!run_beside_fair(true, false, 2 * HZ, &rt, &fair))
        return;
    pr_info("sched_selftest: FIFO hog %llu ms, fair thread %llu ms of 2000 ms\n", (unsigned long long)rt,
            (unsigned long long)fair);
    if (rt >= 1850 && rt <= 1960 && fair >= 40 && fair <= 150)
        pr_info("sched_selftest: the FIFO hog left fair threads their 5 %%\n");
    else
        pr_err("sched_selftest: real-time throttling failed\n");
}

void check_deadline_budget()
{
    u64 dl = 0, fair = 0;
    if (!run_beside_fair(false, true, HZ, &dl, &fair))
        return;
    pr_info("sched_selftest: deadline thread %llu ms, fair thread %llu ms of 1000 ms\n", (unsigned long long)dl,
            (unsigned long long)fair);
    if (dl >= 80 && dl <= 130)
        pr_info("sched_selftest: the deadline thread kept its budget of 10 ms per 100 ms\n");
    else
        pr_err("sched_selftest: deadline budget failed\n");
}

}  // namespace

void sched_selftest()
{
    report_service_thread("kthreadd");
    report_service_thread("ksoftirqd/0");
    check_syscall_table();

    // The turns are measured under the steady tick: the hand-over from the
    // periodic tick to the hrtimer tick gives one period of another length.
    for (int i = 0; i < 100 && !hrtimer_hres_active(); ++i)
        msleep(10);
    // The work start-up left behind (device events, first polls) runs out
    // before the turns are measured, so that no other thread takes a tick.
    msleep(100);

    const bool counting = start_counting_idle();
    if (!counting)
        pr_info("sched_selftest: the board has no power-save hook\n");

    task_struct* spin[2];
    spinning = true;
    for (long i = 0; i < 2; ++i) {
        spin[i] = kthread_create(spinner, reinterpret_cast<void*>(i), "spin_%c", char('a' + i));
        if (IS_ERR(spin[i])) {
            pr_err("sched_selftest: no kernel thread (error %ld)\n", PTR_ERR(spin[i]));
            stop_counting_idle();
            return;
        }
    }
    if (spin[0]->real_parent == kthreadd_task && spin[1]->real_parent == kthreadd_task)
        pr_info("sched_selftest: spin_a and spin_b made by kthreadd\n");
    else
        pr_err("sched_selftest: spinning threads not made by kthreadd\n");

    const unsigned idle_before = idle_entries;
    wake_up_process(spin[0]);
    wake_up_process(spin[1]);
    wait_for_completion(&turns_done);
    const unsigned idle_while_spinning = idle_entries - idle_before;
    check_turns();
    check_shares(spin[0], spin[1]);
    kthread_stop(spin[0]);
    kthread_stop(spin[1]);

    // Nothing else has work now: the CPU idles until the sleep ends.
    const unsigned idle_start = idle_entries;
    msleep(50);
    const unsigned idle_while_sleeping = idle_entries - idle_start;
    stop_counting_idle();
    if (!counting)
        return;
    pr_info("sched_selftest: idle entries: %u while the threads spun, %u while PID 1 slept\n", idle_while_spinning,
            idle_while_sleeping);
    if (!idle_while_spinning && idle_while_sleeping)
        pr_info("sched_selftest: the idle loop ran only when nothing else could\n");
    else
        pr_err("sched_selftest: unexpected idle entries\n");

    check_fifo_hog();
    check_deadline_budget();
}

}  // namespace orvek
