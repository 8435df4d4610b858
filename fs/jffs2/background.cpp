// The collection thread of a mount, "jffs2_gcd_mtd<N>": it sleeps until the
// reservation, the obsoleting of nodes, the eraser or the write buffer sends
// it SIGHUP with work to do, then runs collection passes at nice 10 until a
// pass finds no space to free; SIGSTOP pauses it until SIGCONT, SIGKILL
// ends it.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/timer.h>

#include "nodelist.h"

namespace orvek {

namespace {

int jffs2_garbage_collect_thread(void* data)
{
    auto* c = static_cast<jffs2_sb_info*>(data);
    sigset_t hupmask;
    siginitset(&hupmask, sigmask(SIGHUP));
    kernel_sigaction(SIGKILL, SIG_KTHREAD_ALLOW);
    kernel_sigaction(SIGSTOP, SIG_KTHREAD_ALLOW);
    kernel_sigaction(SIGHUP, SIG_KTHREAD_ALLOW);
    c->gc_task = current;
    complete(&c->gc_thread_start);
    set_user_nice(current, 10);

    for (;;) {
        sigprocmask(SIG_UNBLOCK, &hupmask, nullptr);
        set_current_state(TASK_INTERRUPTIBLE);
        bool wake;
        {
            spin_guard guard(&c->erase_completion_lock);
            wake = jffs2_thread_should_wake(c);
        }
        if (!wake && !signal_pending(current) && !kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
        // A short pause lets more work gather.
        schedule_timeout_interruptible(msecs_to_jiffies(50));
        if (kthread_should_stop())
            break;

        bool killed = false;
        while (signal_pending(current)) {
            kernel_siginfo info;
            pid_type type;
            sigset_t blocked = current->blocked;
            local_irq_disable();
            int sig = dequeue_signal(current, &blocked, &info, &type);
            local_irq_enable();
            if (!sig)
                break;
            if (sig == SIGKILL)
                killed = true;
            else if (sig == SIGSTOP)
                kernel_signal_stop();
        }
        if (killed)
            break;

        sigprocmask(SIG_BLOCK, &hupmask, nullptr);
        if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
            pr_notice("No space for garbage collection. Aborting GC thread\n");
            break;
        }
    }
    {
        spin_guard guard(&c->erase_completion_lock);
        c->gc_task = nullptr;
    }
    kthread_complete_and_exit(&c->gc_thread_exit, 0);
}

}  // namespace

int jffs2_start_garbage_collect_thread(jffs2_sb_info* c)
{
    BUG_ON(c->gc_task);
    init_completion(&c->gc_thread_start);
    init_completion(&c->gc_thread_exit);
    task_struct* tsk =
        kthread_create_on_node(jffs2_garbage_collect_thread, c, NUMA_NO_NODE, "jffs2_gcd_mtd%d", c->mtd->index);
    if (IS_ERR(tsk)) {
        pr_warn("fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(tsk));
        complete(&c->gc_thread_exit);
        return int(PTR_ERR(tsk));
    }
    wake_up_process(tsk);
    wait_for_completion(&c->gc_thread_start);
    return tsk->pid;
}

void jffs2_stop_garbage_collect_thread(jffs2_sb_info* c)
{
    bool wait = false;
    {
        spin_guard guard(&c->erase_completion_lock);
        if (c->gc_task) {
            send_sig(SIGKILL, c->gc_task, 1);
            wait = true;
        }
    }
    if (wait)
        wait_for_completion(&c->gc_thread_exit);
}

void jffs2_garbage_collect_trigger(jffs2_sb_info* c)
{
    // Callers hold the list lock.
    if (c->gc_task && jffs2_thread_should_wake(c))
        send_sig(SIGHUP, c->gc_task, 1);
}

}  // namespace orvek
