// Task dumps for SysRq, panic and hang reports.
#include <orvek/bitops.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/stacktrace.h>
#include <orvek/traps.h>
#include <orvek/workqueue.h>

#include "sched.h"

namespace orvek {

namespace {

constexpr long TASK_REPORT = 0x7f;

}  // namespace

char task_state_to_char(const task_struct* p)
{
    long state = READ_ONCE(p->state) | READ_ONCE(p->exit_state);
    unsigned index;
    if ((state & TASK_IDLE) == TASK_IDLE)
        index = 8;
    else if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
        index = 2;
    else
        index = unsigned(fls(unsigned(state & TASK_REPORT)));
    return "RSDTtXZPI"[index];
}

void sched_show_task(task_struct* p)
{
    if (!try_get_task_stack(p))
        return;
    pr_info("task:%-15.15s state:%c", p->comm, task_state_to_char(p));
    if (READ_ONCE(p->state) == TASK_RUNNING)
        pr_cont("  running task    ");
    // A task whose PID is released has no parent to name.
    int ppid = p->thread_pid ? READ_ONCE(p->real_parent)->pid : 0;
    pr_cont(" stack:%-5lu pid:%-5d ppid:%-6d flags:0x%08lx\n", 0ul, p->pid, ppid, READ_ONCE(p->ti.flags));
    print_worker_info(KERN_INFO, p);
    // A task that is not running is walked from its saved stack pointer.
    show_stack(p, nullptr, KERN_INFO);
    put_task_stack(p);
}

namespace {

struct show_filter {
    unsigned long mask;
};

void show_if_matching(task_struct* p, void* arg)
{
    unsigned long mask = static_cast<show_filter*>(arg)->mask;
    long state = READ_ONCE(p->state);
    if (mask) {
        if (!(state & long(mask)))
            return;
        // Uninterruptible-only dumps skip the idle-state sleepers.
        if (mask == static_cast<unsigned long>(TASK_UNINTERRUPTIBLE) && (state & TASK_NOLOAD))
            return;
    }
    sched_show_task(p);
}

}  // namespace

void show_state_filter(unsigned int state_filter)
{
    show_filter f = {state_filter};
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct* leader = container_of(pos, task_struct, tasks);
        task_struct* t;
        for_each_thread(leader, t) show_if_matching(t, &f);
    }
}

}  // namespace orvek
