// Signal delivery and job control: the signal-pending flag, the order in
// which signals leave the queues, the delivery loop run before a return to
// user space (handlers, default actions, group exit and core dumps), group
// stop and continue, the tracee's side of ptrace stops, the blocked-set
// changes and what a thread does with its signals when it exits.
//
// The action-table lock is interrupt disabling; the delivery loop is entered
// with interrupts enabled, so it takes the lock by disabling them and drops
// it by enabling them again.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/fdtable.h>
#include <orvek/irqflags.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/task_work.h>
#include <orvek/timekeeping.h>
#include <orvek/traps.h>
#include <orvek/wait.h>

#include "signal_internal.h"

namespace orvek {

namespace {

// The argument is a mask, not a bit number: get_signal tests flags & TIF_SIGPENDING with the same
// constant. The update is atomic because other contexts may change other flags of the word
// meanwhile.
void clear_thread_flag(task_struct* t, unsigned long bit) { fetch_andnot(&t->ti.flags, bit); }
void set_thread_flag(task_struct* t, unsigned long bit) { fetch_or(&t->ti.flags, bit); }

bool has_pending_signals(const sigset_t* signal, const sigset_t* blocked)
{
    return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]);
}

// A sleep that only a wake of the same kind ends; set with the lock held so
// that no wake-up between the decision and the sleep is lost.
void set_special_state(long state) { current->state = state; }

}  // namespace

// ---- The pending flag --------------------------------------------------------

bool recalc_sigpending_tsk(task_struct* t)
{
    // This only ever raises the flag; a false result leaves it as it was, and clearing is up to
    // recalc_sigpending. Job-control bits count even with both queues empty, as get_signal returns
    // early when the flag is down and would miss the stop or trap.
    if ((t->job_control & JOB_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_thread_flag(t, TIF_SIGPENDING);
        return true;
    }
    return false;
}

void recalc_sigpending()
{
    task_struct* t = current;
    if (!recalc_sigpending_tsk(t))
        clear_thread_flag(t, TIF_SIGPENDING);
}

void calculate_sigpending()
{
    unsigned long flags = local_irq_save();
    set_thread_flag(current, TIF_SIGPENDING);
    recalc_sigpending();
    local_irq_restore(flags);
}

// ---- Taking signals off the queues ---------------------------------------------

int next_signal(sigpending* pending, sigset_t* mask)
{
    // Bit n of the first word is signal n + 1. With bits 0 and 10 set and only bit 10 in
    // SYNCHRONOUS_SIGNALS, the result is 11, not 1.
    u32 x = pending->signal.sig[0] & ~mask->sig[0];
    if (x) {
        // Faults of the thread itself go first: their handler must see the
        // state that caused them.
        if (x & SYNCHRONOUS_SIGNALS)
            x &= SYNCHRONOUS_SIGNALS;
        return __builtin_ctz(x) + 1;
    }
    // The second word starts at signal 33, so bit 2 gives 35. Zero is tested first because
    // __builtin_ctz(0) is undefined.
    x = pending->signal.sig[1] & ~mask->sig[1];
    return x ? __builtin_ctz(x) + 33 : 0;
}

namespace {

// Takes the oldest entry of sig and goes on scanning for a second one. With two entries of signal
// 34, the first call leaves the bit set and the second call clears it.
void collect_signal(int sig, sigpending* list, kernel_siginfo* info, bool* resched_timer)
{
    sigqueue* first = nullptr;
    bool more = false;
    list_head* pos;
    list_for_each(pos, &list->list) {
        sigqueue* q = container_of(pos, sigqueue, list);
        if (q->info.si_signo == sig) {
            if (first) {
                more = true;
                break;
            }
            first = q;
        }
    }
    if (!more)
        sigdelset(&list->signal, sig);
    if (first) {
        // The entry's info and flags are read before __sigqueue_free gives it up. resched_timer is
        // only raised for a preallocated timer entry with a nonzero sys_private.
        list_del_init(&first->list);
        *info = first->info;
        *resched_timer = (first->flags & QUEUE_PREALLOCATED) && info->si_code == SI_TIMER &&
                         info->f.timer.sys_private;
        __sigqueue_free(first);
    } else {
        // The information was lost, or never stored.
        clear_siginfo(info);
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
}

int __dequeue_signal(sigpending* pending, sigset_t* mask, kernel_siginfo* info, bool* resched_timer)
{
    int sig = next_signal(pending, mask);
    if (sig)
        collect_signal(sig, pending, info, resched_timer);
    return sig;
}

}  // namespace

// Lock held. The thread's own queue goes before the shared one, and type names the queue used, so
// that ptrace_signal can put the signal back where it came from.
int dequeue_signal(task_struct* tsk, sigset_t* mask, kernel_siginfo* info, pid_type* type)
{
    bool resched_timer = false;
    *type = PIDTYPE_PID;
    int signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
    if (!signr) {
        *type = PIDTYPE_TGID;
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
        // The interval timer of a periodic ITIMER_REAL starts its next period
        // when its signal is taken.
        hrtimer* tmr = &tsk->signal->real_timer;
        // The forward step skips periods already missed: with an expiry of 100, a period of 10 and
        // a current time of 127, the next expiry is 130.
        if (signr == SIGALRM && !hrtimer_is_queued(tmr) && tsk->signal->real_incr) {
            hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->real_incr);
            hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
        }
    }
    // Runs even when nothing was found, so that a flag left up by signals since taken or blocked
    // goes down.
    recalc_sigpending();
    if (!signr)
        return 0;
    // do_signal_stop and kernel_signal_stop test this mark later. If it has been cleared in
    // between, the dequeued stop signal no longer stops anything.
    if (sig_kernel_stop(signr))
        current->job_control |= JOB_STOP_DEQUEUED;
    if (resched_timer) {
        // The rearm gets the info with sys_private still in it; the field is zeroed only
        // afterwards, before the info travels on to the caller.
        posixtimer_rearm(info);
        info->f.timer.sys_private = 0;
    }
    return signr;
}

namespace {

// A fault of the thread itself before anything else pending. A blocked
// signal is never taken here, whatever its entry says.
int dequeue_synchronous_signal(kernel_siginfo* info)
{
    task_struct* tsk = current;
    sigpending* pending = &tsk->pending;
    // A cheap test of the private set before walking the list. It can pass for a signal sent by
    // another process, which the si_code test below then turns down.
    if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SYNCHRONOUS_SIGNALS))
        return 0;
    sigqueue* sync = nullptr;
    list_head* pos;
    list_for_each(pos, &pending->list) {
        sigqueue* q = container_of(pos, sigqueue, list);
        // SI_USER is 0 and signals sent from user space carry zero or negative codes, so a
        // positive code marks one raised by the kernel.
        if (q->info.si_code > SI_USER && sig_kernel_synchronous(q->info.si_signo) &&
            !sigismember(&tsk->blocked, q->info.si_signo)) {
            sync = q;
            break;
        }
    }
    if (!sync)
        return 0;
    bool more = false;
    for (pos = sync->list.next; pos != &pending->list; pos = pos->next) {
        if (container_of(pos, sigqueue, list)->info.si_signo == sync->info.si_signo) {
            more = true;
            break;
        }
    }
    // With another entry still queued the bit stays set and the signal is unblocked, so the
    // pending flag would come out the same.
    if (!more) {
        sigdelset(&pending->signal, sync->info.si_signo);
        recalc_sigpending();
    }
    // Unlinked only after the scan, which starts at sync->list.next: list_del_init points that
    // back at the entry itself, and the scan would never reach the list head.
    list_del_init(&sync->list);
    *info = sync->info;
    __sigqueue_free(sync);
    return info->si_signo;
}

}  // namespace

// ---- Job-control bits --------------------------------------------------------

bool task_set_jobctl_pending(task_struct* task, unsigned long mask)
{
    BUG_ON(mask & ~(JOB_PENDING_MASK | JOB_STOP_CONSUME | JOB_STOP_SIGMASK | JOB_TRAPPING));
    // JOB_TRAPPING lasts until a trap is taken, and task_clear_jobctl_pending drops it with the
    // last pending bit; without a pending bit nothing would end it.
    BUG_ON((mask & JOB_TRAPPING) && !(mask & JOB_PENDING_MASK));
    // A dying thread takes no new stop or trap. Callers that count participants must count only on
    // true, or the count would never reach zero.
    if (__fatal_signal_pending(task) || (task->flags & PF_EXITING))
        return false;
    // A new stop signal replaces the old number; merely adding 19 to a stored 20 would give 23. A
    // mask without a number, such as JOB_TRAP_STOP alone, keeps the stored one for do_jobctl_trap.
    if (mask & JOB_STOP_SIGMASK)
        task->job_control &= ~JOB_STOP_SIGMASK;
    task->job_control |= mask;
    return true;
}

void task_clear_jobctl_trapping(task_struct* task)
{
    if (task->job_control & JOB_TRAPPING) {
        task->job_control &= ~JOB_TRAPPING;
        wake_up_bit(&task->job_control, JOB_TRAPPING_BIT);
    }
}

// Dropping a pending stop also drops its claim on the group count and its dequeued mark. Once no
// stop or trap is pending, whoever waits on JOB_TRAPPING is woken.
void task_clear_jobctl_pending(task_struct* task, unsigned long mask)
{
    BUG_ON(mask & ~JOB_PENDING_MASK);
    if (mask & JOB_STOP_PENDING)
        mask |= JOB_STOP_CONSUME | JOB_STOP_DEQUEUED;
    task->job_control &= ~mask;
    if (!(task->job_control & JOB_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

// Lock held. True tells the caller to notify the parent once the lock is dropped. With three
// counted threads the count goes 2, 1, 0 and only the third call returns true.
bool task_participate_group_stop(task_struct* task)
{
    signal_struct* sig = task->signal;
    // Read before the clear below, which removes JOB_STOP_CONSUME too. A thread without it was not
    // counted and must not lower the count.
    bool consume = task->job_control & JOB_STOP_CONSUME;
    WARN_ON_ONCE(!(task->job_control & JOB_STOP_PENDING));
    task_clear_jobctl_pending(task, JOB_STOP_PENDING);
    if (!consume)
        return false;
    // WARN_ON_ONCE yields its condition, so a count of zero is reported and left alone instead of
    // wrapping.
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last participant completes the stop and tells the parent.
    if (!sig->group_stop_count && !(sig->group_flags & GRP_STOP_STOPPED)) {
        WARN_ON_ONCE(sig->group_flags & GRP_EXITING);
        sig->group_flags = (sig->group_flags & ~GRP_STOP_MASK) | GRP_STOP_STOPPED;
        return true;
    }
    return false;
}

void ptrace_trap_notify(task_struct* t)
{
    WARN_ON_ONCE(!task_seized(t));
    t->job_control |= JOB_TRAP_NOTIFY;
    // A listening tracee sleeps in TASK_TRACED, which a plain signal wake does not end. It is
    // woken from that state so that it returns to the delivery loop and traps again.
    if (t->job_control & JOB_LISTENING) {
        t->job_control &= ~JOB_TRACED;
        signal_wake_up_state(t, unsigned(TASK_TRACED));
    } else {
        signal_wake_up_state(t, 0);
    }
}

// ---- Stops -------------------------------------------------------------------

namespace {

// Signal structs are compared, not tasks: a tracer that is another thread of the parent's process
// does not count as reparented.
bool ptrace_reparented(const task_struct* t) { return t->tracer->signal != t->real_parent->signal; }

}  // namespace

// Entered and left with interrupts disabled, but sleeps with them enabled. The result is the exit
// code the tracer left behind; without a tracer, or with a fatal signal pending, the argument
// comes back unchanged and a signal is delivered as if let through.
int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo* info)
{
    task_struct* cur = current;
    if (!task_traced(cur) || __fatal_signal_pending(cur))
        return exit_code;
    set_special_state(TASK_TRACED);
    cur->job_control |= JOB_TRACED;
    cur->ptrace_event_msg = message;
    cur->stop_siginfo = info;
    cur->exit_code = exit_code;
    bool gstop_done = false;
    // Joining the group stop under the same lock as the trap lets a traced thread count as stopped
    // without passing through TASK_STOPPED.
    if (why == CLD_STOPPED && (cur->job_control & JOB_STOP_PENDING))
        gstop_done = task_participate_group_stop(cur);
    task_clear_jobctl_pending(cur, JOB_TRAP_STOP);
    // do_jobctl_trap marks its codes with 0x80 in the second byte: 0x8005 shifted by 8 is 0x80.
    // Other stops leave JOB_TRAP_NOTIFY set, so the notification trap still follows.
    if (info && (info->si_code >> 8) == 0x80)
        task_clear_jobctl_pending(cur, JOB_TRAP_NOTIFY);
    // Comes after the state and the exit code are in place, so that the woken waiter finds a
    // tracee that has stopped.
    task_clear_jobctl_trapping(cur);
    local_irq_enable();
    do_notify_parent_cldstop(cur, true, why);
    // When the tracer belongs to the real parent's process, the report above has already reached
    // it and a second one would be a duplicate.
    if (gstop_done && (!task_traced(cur) || ptrace_reparented(cur)))
        do_notify_parent_cldstop(cur, false, why);
    schedule();
    local_irq_disable();
    exit_code = cur->exit_code;
    // The info may live on the stack of ptrace_do_notify, so the pointer must not outlast this
    // call.
    cur->stop_siginfo = nullptr;
    cur->ptrace_event_msg = 0;
    cur->exit_code = 0;
    cur->job_control &= ~(JOB_LISTENING | JOB_PTRACE_FROZEN);
    // Job-control bits or signals that arrived during the sleep raise the flag again; nothing is
    // cleared here.
    recalc_sigpending_tsk(cur);
    return exit_code;
}

// Lock held. The code goes into both si_code and the exit code, which lets ptrace_stop recognise
// the marked traps from the info alone.
int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
    task_struct* cur = current;
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = signr;
    info.si_code = exit_code;
    info.f.kill.pid = __task_pid_nr_ns(cur, PIDTYPE_PID, nullptr);
    info.f.kill.uid = from_kuid_munged(current_cred()->user_ns, current_uid());
    return ptrace_stop(exit_code, why, message, &info);
}

int ptrace_notify(int exit_code, unsigned long message)
{
    // Bits 7 to 15 are free for the caller and the rest must equal SIGTRAP, which is 5: 0x85 and
    // 0x405 pass, 0x406 does not.
    BUG_ON((exit_code & ~0xff80) != SIGTRAP);
    // Done while interrupts are still enabled, and before a sleep that lasts as long as the tracer
    // likes.
    if (task_work_pending(current))
        task_work_run();
    local_irq_disable();
    int ret = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
    local_irq_enable();
    return ret;
}

// For a caller that took a stop signal with dequeue_signal itself. If the mark is gone, the state
// stays runnable and schedule() merely yields.
void kernel_signal_stop()
{
    task_struct* cur = current;
    local_irq_disable();
    // Only a stop that no continue cancelled since its dequeue stops.
    if (cur->job_control & JOB_STOP_DEQUEUED) {
        cur->job_control |= JOB_STOPPED;
        set_special_state(TASK_STOPPED);
    }
    local_irq_enable();
    schedule();
}

// Lock held. signr 0 joins a stop already pending; otherwise the call starts one for the group.
// True returns with interrupts enabled after a sleep, false with them still disabled, so
// get_signal goes to relock only on true.
bool do_signal_stop(int signr)
{
    task_struct* cur = current;
    signal_struct* sig = cur->signal;
    if (!(cur->job_control & JOB_STOP_PENDING)) {
        constexpr unsigned long gstop = JOB_STOP_PENDING | JOB_STOP_CONSUME;
        WARN_ON_ONCE(unsigned(signr) & ~JOB_STOP_SIGMASK);
        // The lock may have been dropped since the dequeue, for the orphan check or a tracer, so
        // the stop is confirmed again here.
        if (!(cur->job_control & JOB_STOP_DEQUEUED) || (sig->group_flags & GRP_EXITING) || sig->exec_task)
            return false;
        // The first stop signal of a stop is what the parent hears of.
        if (!(sig->group_flags & GRP_STOP_STOPPED))
            sig->group_exit_code = signr;
        // The count is rebuilt from those who will still take part. Of four threads, one already
        // stopped and one exiting, two are counted.
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(cur, unsigned(signr) | gstop))
            sig->group_stop_count++;
        list_head* pos;
        list_for_each(pos, &sig->thread_head) {
            task_struct* t = container_of(pos, task_struct, thread_node);
            if (t == cur || (t->job_control & JOB_STOPPED))
                continue;
            if (!task_set_jobctl_pending(t, unsigned(signr) | gstop))
                continue;
            sig->group_stop_count++;
            if (task_seized(t))
                ptrace_trap_notify(t);
            else
                signal_wake_up(t, false);
        }
    }
    // The thread does not sleep here. JOB_STOP_PENDING stays set, and ptrace_stop joins the group
    // stop when the trap is taken.
    if (task_traced(cur)) {
        // Reported to the tracer as a stop trap by the delivery loop.
        task_set_jobctl_pending(cur, JOB_TRAP_STOP);
        return false;
    }
    bool notify = task_participate_group_stop(cur);
    cur->job_control |= JOB_STOPPED;
    // The state is set before the lock goes, so a continue arriving during the parent's
    // notification makes schedule() return instead of being lost.
    set_special_state(TASK_STOPPED);
    local_irq_enable();
    if (notify)
        do_notify_parent_cldstop(cur, false, CLD_STOPPED);
    schedule();
    return true;
}

namespace {

// A trap owed to the tracer: a STOP trap or a notification.
void do_jobctl_trap()
{
    task_struct* cur = current;
    signal_struct* signal = cur->signal;
    // The number of the stop signal sits in the low bits of job_control, where do_signal_stop
    // stored it.
    int signr = int(cur->job_control & JOB_STOP_SIGMASK);
    if (task_seized(cur)) {
        // A seized tracee can trap with no group stop in force; SIGTRAP then takes the place of
        // the stop signal, giving the code 0x8005.
        if (!signal->group_stop_count && !(signal->group_flags & GRP_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (0x80 << 8), CLD_STOPPED, 0);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
    }
}

// The tracer sees the signal first and may cancel or replace it.
int ptrace_signal(int signr, kernel_siginfo* info, pid_type type)
{
    task_struct* cur = current;
    // dequeue_signal marks only stop signals, but the tracer may turn another signal into one. The
    // mark is set before the sleep so that a continue during it can still cancel the stop.
    cur->job_control |= JOB_STOP_DEQUEUED;
    signr = ptrace_stop(signr, CLD_TRAPPED, 0, info);
    if (!signr)
        return 0;
    // The old info describes a different signal, so a new one is built that names the tracer as
    // sender.
    if (signr != info->si_signo) {
        clear_siginfo(info);
        info->si_signo = signr;
        info->si_code = SI_USER;
        info->f.kill.pid = __task_pid_nr_ns(cur->tracer, PIDTYPE_PID, nullptr);
        info->f.kill.uid = from_kuid_munged(current_cred()->user_ns, cur->tracer->objective_cred->uid);
    }
    // The signal goes back to the queue it came from, and 0 makes the loop look for the next one.
    if (sigismember(&cur->blocked, signr) || __fatal_signal_pending(cur)) {
        send_signal_locked(signr, info, cur, type);
        signr = 0;
    }
    return signr;
}

void print_fatal_signal(int signr)
{
    task_struct* cur = current;
    // The reference that comes with the file is given back by fput once the name is printed.
    if (file* exe = get_task_exe_file(cur)) {
        pr_info("%pD: %s: potentially unexpected fatal signal %d.\n", exe, cur->comm, signr);
        fput(exe);
    } else {
        pr_info("%s: potentially unexpected fatal signal %d.\n", cur->comm, signr);
    }
    if (cur->thread.user_frame)
        show_regs(reinterpret_cast<pt_regs*>(cur->thread.user_frame));
}

}  // namespace

// Run by the current thread with interrupts enabled, and returns that way. True means ksig holds a
// signal and a copy of its action for the caller to set up, or, for a user worker, a fatal signal
// to exit on.
bool get_signal(signal_delivery* ksig)
{
    task_struct* cur = current;
    signal_struct* signal = cur->signal;
    // Cleared before the work runs, so that work added during the run raises it again.
    clear_thread_flag(cur, TIF_NOTIFY_SIGNAL);
    if (task_work_pending(cur))
        task_work_run();
    if (!(READ_ONCE(cur->ti.flags) & TIF_SIGPENDING))
        return false;

    int signr = 0;
    pid_type type = PIDTYPE_PID;
    k_sigaction* ka = nullptr;
relock:
    local_irq_disable();
    if (signal->group_flags & (GRP_CLD_STOPPED | GRP_CLD_CONTINUED)) {
        // The first thread to run after a continue reports it.
        int why = (signal->group_flags & GRP_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        // Cleared before the lock is dropped, so that a second thread of the group does not report
        // the same change.
        signal->group_flags &= ~(GRP_CLD_STOPPED | GRP_CLD_CONTINUED);
        local_irq_enable();
        do_notify_parent_cldstop(cur, false, why);
        task_struct* leader = cur->group_leader;
        if (task_traced(leader) && ptrace_reparented(leader))
            do_notify_parent_cldstop(leader, true, why);
        goto relock;
    }

    for (;;) {
        // An exiting group or an exec in progress overrides the queues: the thread dies by SIGKILL
        // even if none was queued to it.
        if ((signal->group_flags & GRP_EXITING) || signal->exec_task) {
            clear_siginfo(&ksig->info);
            ksig->info.si_signo = signr = SIGKILL;
            sigdelset(&cur->pending.signal, SIGKILL);
            recalc_sigpending();
            goto fatal;
        }
        // A traced thread gets false here with JOB_TRAP_STOP newly set, and the next test takes
        // the trap at once.
        if ((cur->job_control & JOB_STOP_PENDING) && do_signal_stop(0))
            goto relock;
        if (cur->job_control & JOB_TRAP_MASK) {
            do_jobctl_trap();
            local_irq_enable();
            goto relock;
        }

        // dequeue_signal may have left PIDTYPE_TGID on an earlier round, and the synchronous path
        // does not write type.
        type = PIDTYPE_PID;
        signr = dequeue_synchronous_signal(&ksig->info);
        if (!signr)
            signr = dequeue_signal(cur, &cur->blocked, &ksig->info, &type);
        if (!signr)
            break;

        // SIGKILL is not shown to the tracer, so it cannot be held up or cancelled. Signals with
        // an immutable action skip the tracer as well.
        if (task_traced(cur) && signr != SIGKILL && !(sig_action(cur, signr)->flags & ACTION_IMMUTABLE)) {
            signr = ptrace_signal(signr, &ksig->info, type);
            if (!signr)
                continue;
        }

        // Looked up only now because the tracer may have changed signr.
        ka = sig_action(cur, signr);
        if (ka->handler == SIG_IGN)
            continue;
        if (ka->handler != SIG_DFL) {
            // Copied before SA_RESETHAND resets the table entry, so this delivery still runs the
            // handler while the next one gets the default action.
            ksig->ka = *ka;
            if (ka->flags & SA_RESETHAND)
                ka->handler = SIG_DFL;
            break;
        }
        if (sig_kernel_ignore(signr))
            continue;
        // A namespace init gets only the signals it cannot refuse.
        if ((signal->group_flags & GRP_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            // Terminal stops of an orphaned process group would stop it with
            // nobody left to continue it: they are dropped.
            if (signr != SIGSTOP) {
                // The orphan check runs without the lock. A continue in that window clears the
                // dequeued mark, and do_signal_stop then declines.
                local_irq_enable();
                if (is_current_pgrp_orphaned())
                    goto relock;
                local_irq_disable();
            }
            if (do_signal_stop(ksig->info.si_signo))
                goto relock;
            continue;
        }

    fatal:
        local_irq_enable();
        cur->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals)
                print_fatal_signal(ksig->info.si_signo);
            // The dump comes before do_group_exit, which does not return.
            do_coredump(&ksig->info);
        }
        // A user worker exits by itself when it sees the signal.
        if (cur->flags & PF_USER_WORKER) {
            ksig->sig = signr;
            return signr > 0;
        }
        do_group_exit(ksig->info.si_signo);
    }
    local_irq_enable();
    ksig->sig = signr;
    return signr > 0;
}

// Called after the handler's frame was attempted. A failed frame leaves the blocked set and the
// alternate stack untouched and forces SIGSEGV instead.
void signal_setup_done(int failed, signal_delivery* ksig, int stepping)
{
    task_struct* cur = current;
    if (failed) {
        force_sigsegv(ksig->sig);
        return;
    }
    cur->restore_sigmask = false;
    sigset_t blocked;
    // With signal 2 blocked, signal 10 delivered and 15 in the action's mask, the handler runs
    // with 2, 10 and 15 blocked; SA_NODEFER leaves out 10.
    sigorsets(&blocked, &cur->blocked, &ksig->ka.mask);
    if (!(ksig->ka.flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    set_current_blocked(&blocked);
    // The alternate stack is disarmed only after the frame is built, so the handler can switch
    // stacks without a nested signal overwriting its frame.
    if (cur->altstack_flags & SS_AUTODISARM) {
        cur->altstack_sp = 0;
        cur->altstack_size = 0;
        cur->altstack_flags = SS_DISABLE;
    }
    if (stepping)
        ptrace_notify(SIGTRAP, 0);
}

// ---- Blocked sets and exit ---------------------------------------------------

void retarget_shared_pending(task_struct* tsk, sigset_t* which)
{
    sigset_t retarget;
    // Only shared signals matter, since those in a thread's private queue cannot be taken by
    // another thread.
    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
        if (t->flags & PF_EXITING)
            continue;
        if (!has_pending_signals(&retarget, &t->blocked))
            continue;
        // What t can take is t's now.
        sigandsets(&retarget, &retarget, &t->blocked);
        // A thread whose flag is already up will look at the shared queue before it returns to
        // user space, so it needs no wake.
        if (!(READ_ONCE(t->ti.flags) & TIF_SIGPENDING))
            signal_wake_up(t, false);
        if (sigisemptyset(&retarget))
            break;
    }
}

// Lock held, for the current thread: recalc_sigpending works on current whatever tsk is.
void __set_task_blocked(task_struct* tsk, const sigset_t* newset)
{
    if ((READ_ONCE(tsk->ti.flags) & TIF_SIGPENDING) && !thread_group_empty(tsk)) {
        sigset_t newblocked;
        // Only newly blocked signals need another taker. Going from {2} to {2, 15} hands over 15,
        // so this must run before tsk->blocked is overwritten.
        sigandnsets(&newblocked, newset, &tsk->blocked);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
}

// Strips SIGKILL and SIGSTOP from the caller's own set, in place, so they can never become blocked
// this way.
void set_current_blocked(sigset_t* newset)
{
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

void __set_current_blocked(const sigset_t* newset)
{
    task_struct* tsk = current;
    if (sigequalsets(&tsk->blocked, newset))
        return;
    unsigned long flags = local_irq_save();
    __set_task_blocked(tsk, newset);
    local_irq_restore(flags);
}

void exit_signals(task_struct* tsk)
{
    // Alone, or with the whole group exiting, there is nobody to hand signals to and no group stop
    // left to complete.
    if (thread_group_empty(tsk) || (tsk->signal->group_flags & GRP_EXITING)) {
        tsk->flags |= PF_EXITING;
        return;
    }
    unsigned long flags = local_irq_save();
    // From now on the thread is never chosen for group signals or counted
    // for group stops.
    tsk->flags |= PF_EXITING;
    bool group_stop = false;
    if (READ_ONCE(tsk->ti.flags) & TIF_SIGPENDING) {
        sigset_t unblocked = tsk->blocked;
        // The complement of the blocked set is what this thread could have taken, and so what
        // others must now be woken for.
        signotset(&unblocked);
        retarget_shared_pending(tsk, &unblocked);
        // The exiting thread gives up its place in the count without stopping; otherwise the
        // remaining threads would wait for it and the stop would never complete.
        if ((tsk->job_control & JOB_STOP_PENDING) && task_participate_group_stop(tsk))
            group_stop = true;
    }
    local_irq_restore(flags);
    if (group_stop)
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
}

}  // namespace orvek
