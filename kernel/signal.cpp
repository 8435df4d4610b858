// Signal records and sending: queue entries charged to their user, the
// decisions taken when a signal is generated (drop, queue, whom to wake, a
// group exit for a fatal one), permission checks, process-group and
// every-process sends, forced signals, POSIX-timer entries, the exit and stop
// notifications to a parent, and the housekeeping that flushes queues.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "signal_internal.h"

namespace orvek {

// Set by the boot option and the sysctl at the end of this code; __sigqueue_alloc reads it to
// decide whether a dropped entry is logged.
int print_fatal_signals;
int show_unhandled_signals = 1;

namespace {

constinit kmem_cache* sigqueue_cachep;

// The last entry freed, kept for the next one needed: a signal that is sent
// and then taken (the common case) needs no trip through the slab cache.
// Taken and put back with interrupts disabled, as the entries are used from
// interrupt context too.
constinit sigqueue* spare_sigqueue;

// Takes the spare entry if there is one. The slab allocation is made after interrupts are
// restored, because gfp may be GFP_KERNEL, which is allowed to sleep.
sigqueue* sigqueue_entry(gfp_t gfp)
{
    unsigned long flags = local_irq_save();
    sigqueue* q = spare_sigqueue;
    spare_sigqueue = nullptr;
    local_irq_restore(flags);
    return q ? q : static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, gfp));
}

void sigqueue_release(sigqueue* q)
{
    unsigned long flags = local_irq_save();
    // An empty slot keeps the entry, and clearing q marks it as kept. With the slot taken, q stays
    // set and goes back to the slab cache, again outside the section with interrupts off.
    if (!spare_sigqueue) {
        spare_sigqueue = q;
        q = nullptr;
    }
    local_irq_restore(flags);
    if (q)
        kmem_cache_free(sigqueue_cachep, q);
}

// Signals 1-31: the highest code of each signal's own layouts, and that
// layout (0 where the signal has none).
struct code_layout {
    int limit;
    siginfo_layout_kind layout;
};
// A limit of 0 means that the signal has no codes of its own, and siginfo_layout then uses the
// general rules.
constexpr code_layout own_layout(int sig)
{
    switch (sig) {
    case SIGILL: return {11, SIL_FAULT};
    case SIGTRAP: return {6, SIL_FAULT};
    case SIGBUS: return {5, SIL_FAULT};
    case SIGFPE: return {15, SIL_FAULT};
    case SIGSEGV: return {10, SIL_FAULT};
    case SIGCHLD: return {6, SIL_CHLD};
    case SIGIO: return {6, SIL_POLL};
    case SIGSYS: return {2, SIL_SYS};
    default: return {0, SIL_KILL};
    }
}

}  // namespace

// Tells which member of the record's union is in use. SIGSEGV with code 1 gives SIL_FAULT and with
// code 4 SIL_FAULT_PKUERR; code 11 is above its limit of 10 and ends as SIL_KILL. SIGUSR1 with
// code 3 has no layout of its own and gives SIL_POLL.
int siginfo_layout(unsigned sig, int si_code)
{
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        code_layout own = own_layout(int(sig));
        if (sig < unsigned(SIGRTMIN) && own.limit && si_code <= own.limit) {
            if (sig == unsigned(SIGBUS) && (si_code == 4 || si_code == 5))
                return SIL_FAULT_MCEERR;
            if (sig == unsigned(SIGSEGV) && si_code == 3)
                return SIL_FAULT_BNDERR;
            if (sig == unsigned(SIGSEGV) && si_code == 4)
                return SIL_FAULT_PKUERR;
            if (sig == unsigned(SIGTRAP) && si_code == 6)
                return SIL_FAULT_PERF_EVENT;
            return own.layout;
        }
        return si_code <= 6 ? SIL_POLL : SIL_KILL;
    }
    // SI_TIMER and SI_SIGIO are negative too, so they have to be tested before the general rule
    // for negative codes.
    if (si_code == SI_TIMER)
        return SIL_TIMER;
    if (si_code == SI_SIGIO)
        return SIL_POLL;
    if (si_code < 0)
        return SIL_RT;
    return SIL_KILL;
}

void signals_init()
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, SLAB_PANIC, nullptr);
    if (!sigqueue_cachep)
        panic("signals_init: cannot create the sigqueue cache");
}

void init_sigpending(sigpending* sig)
{
    sigemptyset(&sig->signal);
    INIT_LIST_HEAD(&sig->list);
}

// Returns with interrupts disabled and the old state in flags, or null with interrupts untouched
// when the task has no sighand left. Callers must therefore call unlock_task_sighand only after a
// non-null result.
sighand_struct* __lock_task_sighand(task_struct* t, unsigned long* flags)
{
    for (;;) {
        sighand_struct* sh = READ_ONCE(t->sighand);
        if (!sh)
            return nullptr;
        *flags = local_irq_save();
        // The pointer was read with interrupts still on, so it is compared again now that they are
        // off; if it changed, the loop starts over with the new one.
        if (sh == t->sighand)
            return sh;
        local_irq_restore(*flags);
    }
}

void unlock_task_sighand(task_struct*, unsigned long flags) { local_irq_restore(flags); }

bool on_sig_stack(unsigned long sp)
{
    task_struct* t = current;
    if (t->altstack_flags & SS_AUTODISARM)
        return false;
    // The stack grows down, so its base is outside and its top inside: with base 0x1000 and size
    // 0x2000, 0x1000 is off the stack and 0x3000 is on it. The first test also keeps the
    // subtraction from wrapping.
    return sp > t->altstack_sp && sp - t->altstack_sp <= t->altstack_size;
}

// ---- Queue entries ---------------------------------------------------------

sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t gfp, bool override, u32 sigqueue_flags)
{
    // The real credentials pay for the entry, whatever the task acts as.
    ucounts* uc = t->objective_cred->ucounts;
    // The entry is charged first and compared with the limit afterwards, so the count already
    // includes this one. With a limit of 100 the 100th entry passes and the 101st is dropped,
    // unless override is set.
    long count = uc ? inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, override) : 0;
    if (!count)
        return nullptr;
    sigqueue* q = nullptr;
    // Compared unsigned: no limit is all ones, which a 32-bit long reads as -1.
    if (override || static_cast<unsigned long>(count) <= t->signal->rlimits[RLIMIT_SIGPENDING_INDEX][0]) {
        q = sigqueue_entry(gfp);
    } else if (print_fatal_signals) {
        static constinit ratelimit rs = {.interval = 500, .burst = 10};
        if (__ratelimit(&rs))
            pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", t->comm, t->pid, sig);
    }
    // Reached both over the limit and when the allocation failed: in either case the charge made
    // above has to be taken back.
    if (!q) {
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = sigqueue_flags;
    // Remembered in the entry, so that __sigqueue_free uncharges the same account even if the
    // task's credentials have changed since.
    q->ucounts = uc;
    return q;
}

// A preallocated entry belongs to its timer and outlives each delivery, so this leaves it alone
// until sigqueue_free has cleared the flag. The entry must already be off its list, as no
// unlinking is done here.
void __sigqueue_free(sigqueue* q)
{
    if (q->flags & QUEUE_PREALLOCATED)
        return;
    if (q->ucounts)
        dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
    sigqueue_release(q);
}

void flush_sigqueue(sigpending* queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        sigqueue* q = container_of(queue->list.next, sigqueue, list);
        // The _init form matters for preallocated entries, which survive the free: send_sigqueue
        // and sigqueue_free later use list_empty to see whether they are queued.
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void flush_sigqueue_mask(sigset_t* mask, sigpending* s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    // The senders set a signal's bit whenever they queue an entry for it, so with no bit in common
    // there is no entry to look for.
    if (sigisemptyset(&m))
        return;
    sigandnsets(&s->signal, &s->signal, mask);
    list_head* pos = s->list.next;
    while (pos != &s->list) {
        sigqueue* q = container_of(pos, sigqueue, list);
        // Advanced before the entry is unlinked and possibly freed, after which its links can no
        // longer be followed.
        pos = pos->next;
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
}

// Empties the shared queue as well as the task's own, so pending signals of the whole thread group
// are lost, not just those sent to t.
void flush_signals(task_struct* t)
{
    unsigned long flags = local_irq_save();
    fetch_andnot(&t->ti.flags, TIF_SIGPENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
    local_irq_restore(flags);
}

namespace {

// Removes the timer entries and rebuilds the set from what remains. Suppose SIGALRM has just a
// timer entry, SIGUSR1 an ordinary one and SIGTERM none: retain becomes SIGUSR1, without_entry
// SIGTERM, and SIGALRM is dropped. A signal with both kinds of entry stays pending.
void flush_itimer_queue(sigpending* pending)
{
    sigset_t retain;
    sigemptyset(&retain);
    // Signals in the set without any entry are kept as they are.
    sigset_t without_entry = pending->signal;
    list_head* pos = pending->list.next;
    while (pos != &pending->list) {
        sigqueue* q = container_of(pos, sigqueue, list);
        pos = pos->next;
        int sig = q->info.si_signo;
        sigdelset(&without_entry, sig);
        if (q->info.si_code == SI_TIMER) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        } else {
            sigaddset(&retain, sig);
        }
    }
    sigorsets(&pending->signal, &retain, &without_entry);
}

}  // namespace

void flush_itimer_signals()
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    flush_itimer_queue(&t->pending);
    flush_itimer_queue(&t->signal->shared_pending);
    local_irq_restore(flags);
}

// The handlers change first and the queues are emptied afterwards, so what was already pending
// goes too. The action table belongs to the sighand, so every task that shares it is affected.
void ignore_signals(task_struct* t)
{
    for (auto& ka : t->sighand->actions)
        ka.handler = SIG_IGN;
    flush_signals(t);
}

// With force_default 0 an ignored signal stays ignored and only real handlers go back to the
// default. Flags, restorer and mask are cleared in both cases.
void flush_signal_handlers(task_struct* t, int force_default)
{
    for (auto& ka : t->sighand->actions) {
        if (force_default || ka.handler != SIG_IGN)
            ka.handler = SIG_DFL;
        ka.flags = 0;
        ka.restorer = 0;
        sigemptyset(&ka.mask);
    }
}

// Tells whether nothing in user space will deal with sig, which must be at least 1 because it
// indexes the table as sig - 1. Global init counts as unhandled even with a handler installed; a
// task already dying or being traced does not.
bool unhandled_signal(task_struct* tsk, int sig)
{
    unsigned long handler = tsk->sighand->actions[sig - 1].handler;
    if (task_is_global_init(tsk))
        return true;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return false;
    if (fatal_signal_pending(tsk))
        return false;
    return !task_traced(tsk);
}

void kernel_sigaction(int sig, unsigned long handler)
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    t->sighand->actions[sig - 1].handler = handler;
    // Instances that are already pending would otherwise outlive the change to ignored. After the
    // flush the pending flag may have no signal behind it, so it is worked out again.
    if (handler == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &t->signal->shared_pending);
        flush_sigqueue_mask(&mask, &t->pending);
        recalc_sigpending();
    }
    local_irq_restore(flags);
}

// ---- Generation ------------------------------------------------------------

void signal_wake_up_state(task_struct* t, unsigned int state)
{
    // The flag is set before the wake-up, so the woken task finds it when it checks why its sleep
    // ended. If the task was not asleep the wake-up does nothing, and the flag alone brings it to
    // the signal.
    fetch_or(&t->ti.flags, TIF_SIGPENDING);
    wake_up_state(t, state | unsigned(TASK_INTERRUPTIBLE));
}

namespace {

bool sig_task_ignored(task_struct* t, int sig, bool force)
{
    unsigned long handler = sig_action(t, sig)->handler;
    // The tests run from the special receivers to the ordinary rule. Global init ignores the
    // kernel-only signals even when forced; an unkillable group ignores whatever is left at the
    // default, except a forced kernel-only signal.
    if (task_is_global_init(t) && sig_kernel_only(sig))
        return true;
    if ((t->signal->group_flags & GRP_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    // A kernel thread with this handler takes the signal from forced sends only, so an ordinary
    // kill from user space is dropped.
    if ((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force)
        return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct* t, int sig, bool force)
{
    // A blocked signal may be unblocked (or waited for) before its handler
    // changes: it is never treated as ignored.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    // The tracer is to see even signals the task itself would ignore. SIGKILL is left out, as it
    // does not stop for a tracer.
    if (task_traced(t) && sig != SIGKILL)
        return false;
    return sig_task_ignored(t, sig, force);
}

void remove_from_all_queues(signal_struct* signal, u32 mask)
{
    sigset_t m;
    siginitset(&m, mask);
    flush_sigqueue_mask(&m, &signal->shared_pending);
    list_head* pos;
    list_for_each(pos, &signal->thread_head) {
        task_struct* t = container_of(pos, task_struct, thread_node);
        flush_sigqueue_mask(&m, &t->pending);
    }
}

// Whether t is a good receiver of sig now.
bool wants_signal(int sig, task_struct* p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    // SIGKILL is accepted before the stop and trace test, because it must reach a stopped or
    // traced thread as well.
    if (sig == SIGKILL)
        return true;
    if (p->job_control & (JOB_STOPPED | JOB_TRACED))
        return false;
    // A sleeping thread with the pending flag set already has a signal to handle, so another
    // thread is preferred if there is one.
    return p->state == TASK_RUNNING || !(READ_ONCE(p->ti.flags) & TIF_SIGPENDING);
}

// A group that exits, and the stop and continue signals, which change the
// queues and the stops before the ignore test.
[[gnu::noinline]] bool prepare_signal_special(int sig, task_struct* p, bool force)
{
    signal_struct* signal = p->signal;
    if (signal->group_flags & GRP_EXITING) {
        // Only SIGKILL still reaches a group that writes its core dump.
        return signal->core_dump_state && sig == SIGKILL;
    }
    if (sig_kernel_stop(sig)) {
        // A stop signal and SIGCONT cancel each other in the shared queue and in each thread's
        // own, so the later one wins. This happens even if the new signal is then found to be
        // ignored.
        remove_from_all_queues(signal, sigmask(SIGCONT));
    } else if (sig == SIGCONT) {
        remove_from_all_queues(signal, STOP_SIGNALS);
        list_head* pos;
        list_for_each(pos, &signal->thread_head) {
            task_struct* t = container_of(pos, task_struct, thread_node);
            task_clear_jobctl_pending(t, JOB_STOP_PENDING);
            if (likely(!task_seized(t))) {
                t->job_control &= ~JOB_STOPPED;
                // TASK_WAKEKILL is taken out of the mask because try_to_wake_up accepts any bit in
                // common: with it, a thread in a killable sleep would be woken as well.
                wake_up_state(t, unsigned(TASK_STOPPED & ~TASK_WAKEKILL));
            } else {
                ptrace_trap_notify(t);
            }
        }
        // The parent hears of the continue when one of the threads runs; a
        // stop still in progress is reported as a stop.
        unsigned why = 0;
        if (signal->group_flags & GRP_STOP_STOPPED)
            why = GRP_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = GRP_CLD_STOPPED;
        if (why) {
            // Writes the pending report over the old stop flags and ends the stop, complete or
            // not, so that no thread goes on counting towards it.
            signal->group_flags = (signal->group_flags & ~GRP_STOP_MASK) | why | GRP_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    // By now SIGCONT has resumed the threads, so a process that blocks or ignores it still
    // continues; this result only decides whether the signal is queued too.
    return !sig_ignored(p, sig, force);
}

// Any other signal of a group that does not exit is only tested.
[[gnu::always_inline]] inline bool prepare(int sig, task_struct* p, bool force)
{
    if (__builtin_expect((p->signal->group_flags & GRP_EXITING) || sig_kernel_stop(sig) || sig == SIGCONT, 0))
        return prepare_signal_special(sig, p, force);
    return !sig_ignored(p, sig, force);
}

}  // namespace

bool prepare_signal(int sig, task_struct* p, bool force) { return prepare(sig, p, force); }

// Chooses the thread that is to act on a signal already made pending, and wakes it. A fatal signal
// that needs no core dump is turned into a group exit right here instead of waiting for that
// thread.
void complete_signal(int sig, task_struct* p, pid_type type)
{
    signal_struct* signal = p->signal;
    task_struct* t;
    if (wants_signal(sig, p)) {
        t = p;
    } else if (type == PIDTYPE_PID || signal->nr_threads == 1) {
        // The thread sees it before it next returns to user space.
        return;
    } else {
        // The search goes round the group from the last chosen thread. Back at the start, no
        // thread wants the signal; it stays in the shared set for the first one that can take it.
        t = signal->next_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->next_target)
                return;
        }
        signal->next_target = t;
    }

    // The exit is started here only if nothing could still change the outcome: the default action
    // must apply, the chosen thread must not have the signal in real_blocked, and no tracer may be
    // there to intercept it, except for SIGKILL.
    if (sig_default_fatal(sig) && sig_action(p, sig)->handler == SIG_DFL &&
        (!(signal->group_flags & GRP_EXITING) || signal->core_dump_state) && !sigismember(&t->real_blocked, sig) &&
        (sig == SIGKILL || !task_traced(p))) {
        // A core-dump signal is taken by one thread, which writes the dump.
        if (!sig_kernel_coredump(sig)) {
            // Assigned rather than or-ed in, which also drops the stop and continue flags and any
            // protection. The exit code keeps the original signal: after SIGTERM it is 15,
            // although each thread is ended by SIGKILL.
            signal->group_flags = GRP_EXITING;
            signal->group_exit_code = sig;
            signal->group_stop_count = 0;
            list_head* pos;
            list_for_each(pos, &signal->thread_head) {
                task_struct* each = container_of(pos, task_struct, thread_node);
                task_clear_jobctl_pending(each, JOB_PENDING_MASK);
                // Only the bit is set, without a queue entry, so this step cannot fail for lack of
                // memory.
                sigaddset(&each->pending.signal, SIGKILL);
                signal_wake_up(each, true);
            }
            return;
        }
    }
    signal_wake_up(t, sig == SIGKILL);
}

namespace {

// A standard signal is pending at most once per queue, so a second SIGUSR1 before the first is
// taken is dropped. Real-time signals skip this test, and two sends make two entries.
bool legacy_queue(sigpending* signals, int sig) { return sig < SIGRTMIN && sigismember(&signals->signal, sig); }

// A user's kill record seen from the receiver's user namespace.
// In line in send_signal_locked, the path of every sent signal.
[[gnu::always_inline]] inline int __send_signal_locked(int sig, kernel_siginfo* info, task_struct* t, pid_type type,
                                                       bool force)
{
    // A dropped signal returns 0 like a sent one: the sender is not told that the receiver ignores
    // it.
    if (!prepare(sig, t, force))
        return 0;
    sigpending* pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
    if (legacy_queue(pending, sig))
        return 0;
    // SIGKILL and signals to kernel threads are recorded by the bit alone. For the others a
    // missing entry loses the details, not the signal, except in the real-time case refused below.
    if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
        // Kill and kernel origins of legacy signals are always recorded.
        bool override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        sigqueue* q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override, 0);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            if (info == SIGINFO_NONE) {
                clear_siginfo(&q->info);
                q->info.si_signo = sig;
                q->info.si_errno = 0;
                q->info.si_code = SI_USER;
                task_struct* cur = current;
                // The sender's number and user are written as the receiver's namespaces see them,
                // so the receiver can use them directly.
                q->info.f.kill.pid = __task_pid_nr_ns(cur, PIDTYPE_TGID, task_active_pid_ns(t));
                q->info.f.kill.uid = from_kuid_munged(t->objective_cred->user_ns, current_uid());
            } else if (info == SIGINFO_KERNEL) {
                clear_siginfo(&q->info);
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                q->info = *info;
            }
        } else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
            // A real-time signal whose information cannot be kept is refused.
            return -EAGAIN;
        }
    }
    if (waitqueue_active(&t->sighand->signalfd_waiters))
        wake_up(&t->sighand->signalfd_waiters);
    sigaddset(&pending->signal, sig);
    // Sends to a whole process group or session are also noted for each fork in progress, so that
    // a child not yet in the group does not miss them. Stop signals and SIGCONT cancel each other
    // here as they do in the queues.
    if (type > PIDTYPE_TGID) {
        list_head* pos;
        list_for_each(pos, &t->signal->fork_collectors) {
            fork_signal_collector* c = container_of(pos, fork_signal_collector, node);
            if (sig == SIGCONT)
                sigdelsetmask(&c->signal, STOP_SIGNALS);
            else if (sig_kernel_stop(sig))
                sigdelset(&c->signal, SIGCONT);
            sigaddset(&c->signal, sig);
        }
    }
    complete_signal(sig, t, type);
    return 0;
}

// A task always sees itself in its own namespace: only a receiver in
// another one needs the look-up.
bool sender_outside_ns(task_struct* t)
{
    task_struct* cur = current;
    // The threads of one group share a namespace.
    if (t->signal == cur->signal)
        return false;
    pid_namespace* ns = task_active_pid_ns(t);
    if (ns && ns == task_active_pid_ns(cur))
        return false;
    // A number of 0 means that the sender does not exist in the receiver's namespace.
    return __task_pid_nr_ns(cur, PIDTYPE_PID, ns) == 0;
}

}  // namespace

// Works out whether the send is forced and rewrites the sender's identity for the receiver before
// anything is queued. It takes no lock itself: callers here keep interrupts disabled around it.
int send_signal_locked(int sig, kernel_siginfo* info, task_struct* t, pid_type type)
{
    bool force = false;
    kernel_siginfo local;
    if (info == SIGINFO_NONE) {
        // A sender in an ancestor namespace overrides the receiver's
        // protection.
        force = sender_outside_ns(t);
    } else if (info == SIGINFO_KERNEL) {
        force = true;
    } else {
        // A user's kill, the common record, has its layout without the look-up.
        int layout = info->si_code == SI_USER ? SIL_KILL : siginfo_layout(unsigned(sig), info->si_code);
        // These are the layouts that carry a sender's pid and uid. In the others the same bytes
        // hold addresses or timer data and must not be translated.
        if (layout == SIL_KILL || layout == SIL_CHLD || layout == SIL_RT) {
            // The record is copied only when the receiver sees its sender
            // otherwise than the sender wrote it.
            user_namespace* from = current_cred()->user_ns;
            user_namespace* to = t->objective_cred->user_ns;
            bool outside = sender_outside_ns(t);
            force = info->si_code == SI_KERNEL || outside;
            if (from != to || outside) {
                // A group send passes one record to many receivers, so the caller's copy must stay
                // as it was for the next. A local one is enough, because __send_signal_locked
                // copies the record into the queue entry.
                local = *info;
                if (from != to)
                    local.f.kill.uid = from_kuid_munged(to, make_kuid(from, local.f.kill.uid));
                if (outside)
                    local.f.kill.pid = 0;
                info = &local;
            }
        }
    }
    return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, kernel_siginfo* info, task_struct* p, pid_type type)
{
    unsigned long flags;
    if (!__lock_task_sighand(p, &flags))
        return -ESRCH;
    int ret = send_signal_locked(sig, info, p, type);
    unlock_task_sighand(p, flags);
    return ret;
}

int send_sig_info(int sig, kernel_siginfo* info, task_struct* p)
{
    // The cast turns a negative number into a very large one, so the single range check rejects it
    // as well.
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, task_struct* p, int priv)
{
    return send_sig_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p);
}

// ---- Permission and targets -----------------------------------------------

namespace {

// The sender's real or effective uid must equal the target's real or saved uid. The target's
// effective uid does not count: user 1000 may still signal a program he started that now runs with
// effective uid 0. Failing that, CAP_KILL in the target's user namespace is enough.
bool kill_ok_by_cred(task_struct* t)
{
    const cred* c = current_cred();
    const cred* tcred = t->objective_cred;
    return c->euid == tcred->suid || c->euid == tcred->uid || c->uid == tcred->suid || c->uid == tcred->uid ||
           ns_capable(tcred->user_ns, CAP_KILL);
}

// In line in group_send_sig_info, the path of every kill.
[[gnu::always_inline]] inline int kill_permission(int sig, kernel_siginfo* info, task_struct* t)
{
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (same_thread_group(current, t) || kill_ok_by_cred(t))
        return 0;
    // SIGCONT is also allowed within one session whatever the users, so that a shell can resume a
    // job that has changed its uid.
    if (sig == SIGCONT) {
        pid* sid = task_pid_type(t, PIDTYPE_SID);
        if (!sid || sid == task_pid_type(current, PIDTYPE_SID))
            return 0;
    }
    return -EPERM;
}

}  // namespace

int check_kill_permission(int sig, kernel_siginfo* info, task_struct* t) { return kill_permission(sig, info, t); }

int group_send_sig_info(int sig, kernel_siginfo* info, task_struct* p, pid_type type)
{
    rcu_read_lock();
    int ret = kill_permission(sig, info, p);
    rcu_read_unlock();
    // Signal 0 ends after the permission check, which lets a caller probe whether a process exists
    // and may be signalled.
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, type);
    return ret;
}

// One successful member makes the whole send a success: results of -EPERM, 0 and -EPERM give 0.
// Without any success the last error is returned, and an empty group gives -ESRCH.
int __kill_pgrp_info(int sig, kernel_siginfo* info, pid* pgrp)
{
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    for (hlist_node* n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        task_struct* p = task_of_pid_link(n, PIDTYPE_PGID);
        int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pgrp(pid* p, int sig, int priv)
{
    return __kill_pgrp_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p);
}

int kill_pid_info(int sig, kernel_siginfo* info, pid* p)
{
    for (;;) {
        rcu_read_lock();
        // The leader is looked up afresh on each pass, inside the same RCU section as the send, so
        // a retry finds the new one.
        task_struct* t = p ? pid_task(p, PIDTYPE_TGID) : nullptr;
        int error = -ESRCH;
        if (t)
            error = group_send_sig_info(sig, info, t, PIDTYPE_TGID);
        rcu_read_unlock();
        // An exec replaced the leader between the lookup and the send.
        if (!t || error != -ESRCH)
            return error;
    }
}

int kill_pid(pid* p, int sig, int priv) { return kill_pid_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p); }

int do_send_specific(int tgid, int pid_nr, int sig, kernel_siginfo* info)
{
    int error = -ESRCH;
    rcu_read_guard rcu;
    task_struct* p = find_task_by_vpid(pid_nr);
    // A positive tgid must match as well, so a thread number that has meanwhile passed to another
    // process is not hit. With tgid 0 or below any group is accepted.
    if (p && (tgid <= 0 || __task_pid_nr_ns(p, PIDTYPE_TGID, nullptr) == tgid)) {
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
            // The thread exited meanwhile: as if it had died after the send.
            if (error == -ESRCH)
                error = 0;
        }
    }
    return error;
}

int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid* p, const cred* c)
{
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = errno_value;
    info.si_code = SI_ASYNCIO;
    info.f.fault.addr = u32(addr);
    rcu_read_guard rcu;
    int ret = -ESRCH;
    task_struct* t = p ? pid_task(p, PIDTYPE_PID) : nullptr;
    if (t) {
        const cred* tcred = t->objective_cred;
        // The check uses the credentials handed in, not those of current, which may be an
        // unrelated task when a completion arrives. There is no CAP_KILL fallback on this path.
        if (c->euid != tcred->suid && c->euid != tcred->uid && c->uid != tcred->suid && c->uid != tcred->uid) {
            ret = -EPERM;
        } else if (!sig) {
            ret = 0;
        } else {
            // The record names no sender: whichever task the completion
            // interrupted has nothing to add to it, so it is queued as built.
            unsigned long flags;
            if (!__lock_task_sighand(t, &flags))
                return -ESRCH;
            ret = __send_signal_locked(sig, &info, t, PIDTYPE_TGID, false);
            unlock_task_sighand(t, flags);
        }
    }
    return ret;
}

// ---- Forced signals ----------------------------------------------------------

int force_sig_info_to_task(kernel_siginfo* info, task_struct* t, force_handler_mode mode)
{
    int sig = info->si_signo;
    unsigned long flags = local_irq_save();
    k_sigaction* action = sig_action(t, sig);
    bool blocked = sigismember(&t->blocked, sig);
    // The task cannot go on past the event that raised a forced signal, so being blocked or
    // ignored must not hold it back. The action is then reset to the default, which for a fault
    // ends the process. With HANDLER_EXIT the action is also marked immutable, so no new handler
    // can take its place.
    if (blocked || action->handler == SIG_IGN || mode != HANDLER_CURRENT) {
        action->handler = SIG_DFL;
        if (mode == HANDLER_EXIT)
            action->flags |= ACTION_IMMUTABLE;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            // A signal pending already now reaches the task: wake it for it.
            if (recalc_sigpending_tsk(t))
                signal_wake_up(t, false);
        }
    }
    // Without this an unkillable group would drop a signal that is at its default action, and the
    // faulting task would run on. Under a tracer the protection stays, unless the mode demands an
    // exit.
    if (action->handler == SIG_DFL && (!task_traced(t) || mode == HANDLER_EXIT))
        t->signal->group_flags &= ~GRP_UNKILLABLE;
    // Sent with interrupts still off, so the action and mask prepared above are the ones the send
    // sees.
    int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
    local_irq_restore(flags);
    return ret;
}

int force_sig_info(kernel_siginfo* info) { return force_sig_info_to_task(info, current, HANDLER_CURRENT); }

namespace {

void force_kernel_sig(int sig, force_handler_mode mode)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    force_sig_info_to_task(&info, current, mode);
}

}  // namespace

// The three modes grow stricter: force_sig lets an installed handler run if the signal is not
// blocked, force_fatal_sig puts back the default action first, and force_exit_sig also locks it
// there.
void force_sig(int sig) { force_kernel_sig(sig, HANDLER_CURRENT); }
void force_fatal_sig(int sig) { force_kernel_sig(sig, HANDLER_SIG_DFL); }
void force_exit_sig(int sig) { force_kernel_sig(sig, HANDLER_EXIT); }
void force_sigsegv(int sig)
{
    // If SIGSEGV itself could not be delivered, its handler cannot run either, and trying again
    // would fail in the same way for ever; the default action ends that. After another signal the
    // SIGSEGV handler still gets its chance.
    if (sig == SIGSEGV)
        force_fatal_sig(SIGSEGV);
    else
        force_sig(SIGSEGV);
}

int force_sig_fault_to_task(int sig, int code, unsigned long addr, task_struct* t)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_code = code;
    info.f.fault.addr = u32(addr);
    return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, unsigned long addr)
{
    return force_sig_fault_to_task(sig, code, addr, current);
}

// Unlike the force variants this is an ordinary send: a blocked signal waits and an ignored one is
// dropped.
int send_sig_fault(int sig, int code, unsigned long addr, task_struct* t)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_code = code;
    info.f.fault.addr = u32(addr);
    return send_sig_info(sig, &info, t);
}

namespace {

void fill_mceerr(kernel_siginfo* info, int code, unsigned long addr, short lsb)
{
    // For SIGBUS these are the two codes that siginfo_layout maps to SIL_FAULT_MCEERR, the layout
    // that goes with addr_lsb. Any other code would be read as a plain fault.
    WARN_ON(code != 4 && code != 5);
    clear_siginfo(info);
    info->si_signo = SIGBUS;
    info->si_code = code;
    info->f.fault.addr = u32(addr);
    info->f.fault.addr_lsb = lsb;
}

}  // namespace

int force_sig_mceerr(int code, unsigned long addr, short lsb)
{
    kernel_siginfo info;
    fill_mceerr(&info, code, addr, lsb);
    return force_sig_info(&info);
}

int send_sig_mceerr(int code, unsigned long addr, short lsb, task_struct* t)
{
    kernel_siginfo info;
    fill_mceerr(&info, code, addr, lsb);
    return send_sig_info(SIGBUS, &info, t);
}

int force_sig_ptrace_errno_trap(int errno_value, unsigned long addr)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGTRAP;
    info.si_errno = errno_value;
    // Within SIGTRAP's own range in own_layout, so the record is read as SIL_FAULT and the address
    // is kept.
    info.si_code = 4;
    info.f.fault.addr = u32(addr);
    return force_sig_info(&info);
}

// Kills the group's other threads and returns how many of them count. An already dead thread is
// counted but not signalled; a user worker that is not an I/O worker is signalled but not counted.
// With one live thread, one dead and one such worker the result is 2.
int zap_other_threads(task_struct* p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    task_clear_jobctl_pending(p, JOB_PENDING_MASK);
    list_head* pos;
    list_for_each(pos, &p->signal->thread_head) {
        task_struct* t = container_of(pos, task_struct, thread_node);
        if (t == p)
            continue;
        task_clear_jobctl_pending(t, JOB_PENDING_MASK);
        if (!(t->flags & PF_USER_WORKER) || (t->flags & PF_IO_WORKER))
            count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

// ---- POSIX timer entries -----------------------------------------------------

sigqueue* sigqueue_alloc() { return __sigqueue_alloc(-1, current, GFP_KERNEL, false, QUEUE_PREALLOCATED); }

void sigqueue_free(sigqueue* q)
{
    BUG_ON(!(q->flags & QUEUE_PREALLOCATED));
    unsigned long flags = local_irq_save();
    // Clearing the flag hands over ownership: from here on __sigqueue_free really frees the entry.
    // Interrupts are off so that the entry cannot leave its queue between this and the list test,
    // which would free it twice or not at all.
    q->flags &= ~QUEUE_PREALLOCATED;
    // A queued entry is freed by whoever dequeues or flushes it.
    bool queued = !list_empty(&q->list);
    local_irq_restore(flags);
    if (!queued)
        __sigqueue_free(q);
}

// Queues a timer's own entry, so an expiry needs no allocation and cannot fail for lack of one.
// Returns -1 if there is no target, 1 if the signal is ignored, and 0 if it was queued or counted
// as an overrun.
int send_sigqueue(sigqueue* q, pid* p, pid_type type)
{
    int sig = q->info.si_signo;
    BUG_ON(!(q->flags & QUEUE_PREALLOCATED));
    rcu_read_guard rcu;
    task_struct* t = p ? pid_task(p, type) : nullptr;
    // A group timer of the caller's own group is taken by the caller.
    if (t && type == PIDTYPE_TGID && same_thread_group(t, current) &&
        !(current->flags & PF_EXITING))
        t = current;
    int ret = -1;
    unsigned long flags;
    if (!t || !__lock_task_sighand(t, &flags))
        return ret;
    ret = 1;
    if (prepare_signal(sig, t, false)) {
        ret = 0;
        if (unlikely(!list_empty(&q->list))) {
            // Still queued: the expiry only counts as an overrun.
            BUG_ON(q->info.si_code != SI_TIMER);
            q->info.f.timer.overrun++;
        } else {
            // Starts the count for a new delivery. If a timer expires three times before the
            // signal is taken, the first expiry queues the entry with 0 and the other two raise it
            // to 2.
            q->info.f.timer.overrun = 0;
            if (waitqueue_active(&t->sighand->signalfd_waiters))
                wake_up(&t->sighand->signalfd_waiters);
            sigpending* pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
            list_add_tail(&q->list, &pending->list);
            sigaddset(&pending->signal, sig);
            complete_signal(sig, t, type);
        }
    }
    unlock_task_sighand(t, flags);
    return ret;
}

// ---- Notifications to the parent ---------------------------------------------

u32 task_utime_ticks(const task_struct* t, bool with_group)
{
    u64 ns = t->utime + (with_group ? t->signal->utime : 0);
    return u32(nsec_to_clock_t(ns));
}

u32 task_stime_ticks(const task_struct* t, bool with_group)
{
    u64 ns = t->stime + (with_group ? t->signal->stime : 0);
    return u32(nsec_to_clock_t(ns));
}

void do_notify_pidfd(task_struct* task) { wake_up_all(&task_pid(task)->wait_pidfd); }

// Reports the exit to the parent and returns true if the child should be reaped without waiting
// for it. The wake-up of the parent is made even when no signal is sent.
bool do_notify_parent(task_struct* tsk, int sig)
{
    WARN_ON_ONCE(sig == -1);
    WARN_ON_ONCE(tsk->job_control & (JOB_STOPPED | JOB_TRACED));
    WARN_ON_ONCE(!task_traced(tsk) && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
    WARN_ON_ONCE(!tsk->exit_state);
    do_notify_pidfd(tsk);

    task_struct* parent = tsk->tracer;
    // A parent that ran a new program no longer knows the exit signal.
    if (sig != SIGCHLD && tsk->parent_exec_id != parent->self_exec_id)
        sig = SIGCHLD;

    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    {
        rcu_read_guard rcu;
        info.f.chld.pid = __task_pid_nr_ns(tsk, PIDTYPE_TGID, task_active_pid_ns(parent));
        info.f.chld.uid = from_kuid_munged(parent->objective_cred->user_ns, tsk->objective_cred->uid);
    }
    info.f.chld.utime = s32(task_utime_ticks(tsk, true));
    info.f.chld.stime = s32(task_stime_ticks(tsk, true));
    int code = tsk->exit_code;
    // The exit code has the form of a wait status: the low seven bits are the signal, 0x80 marks a
    // core dump and an exit value starts at bit 8. So 0x8b is dumped by signal 11, 0x0f is killed
    // by 15 and 0x0300 is exited with 3.
    if (code & 0x80) {
        info.si_code = CLD_DUMPED;
        info.f.chld.status = code & 0x7f;
    } else if (code & 0x7f) {
        info.si_code = CLD_KILLED;
        info.f.chld.status = code & 0x7f;
    } else {
        info.si_code = CLD_EXITED;
        info.f.chld.status = code >> 8;
    }

    bool autoreap = false;
    unsigned long flags = local_irq_save();
    sighand_struct* psig = parent->sighand;
    if (!task_traced(tsk) && sig == SIGCHLD &&
        (psig->actions[SIGCHLD - 1].handler == SIG_IGN || (psig->actions[SIGCHLD - 1].flags & SA_NOCLDWAIT))) {
        // The parent wants no zombies: the child is reaped at once, and the
        // signal is sent only when a handler asked for no zombies.
        autoreap = true;
        if (psig->actions[SIGCHLD - 1].handler == SIG_IGN)
            sig = 0;
    }
    // The boot task never waits for the children it starts.
    if (parent->pid == 0 && !task_traced(tsk))
        autoreap = true;
    // The record already holds the pid and uid as the parent sees them, so it bypasses the
    // translation in send_signal_locked. A sig of 0, set above for an ignoring parent, sends
    // nothing.
    if (valid_signal(unsigned(sig)) && sig)
        __send_signal_locked(sig, &info, parent, PIDTYPE_TGID, false);
    __wake_up_parent(tsk, parent);
    local_irq_restore(flags);
    return autoreap;
}

void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why)
{
    task_struct* parent;
    if (for_ptracer) {
        parent = tsk->tracer;
    } else {
        // A real parent is told about the group as a whole, so the leader stands for it. A tracer
        // follows single threads and gets the one that stopped.
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    {
        rcu_read_guard rcu;
        info.f.chld.pid = __task_pid_nr_ns(tsk, PIDTYPE_TGID, task_active_pid_ns(parent));
        info.f.chld.uid = from_kuid_munged(parent->objective_cred->user_ns, tsk->objective_cred->uid);
    }
    info.f.chld.utime = s32(task_utime_ticks(tsk, false));
    info.f.chld.stime = s32(task_stime_ticks(tsk, false));
    info.si_code = why;
    switch (why) {
    case CLD_CONTINUED: info.f.chld.status = SIGCONT; break;
    // A group stop keeps its signal in the shared exit code, a trap in the thread's own.
    case CLD_STOPPED: info.f.chld.status = tsk->signal->group_exit_code & 0x7f; break;
    case CLD_TRAPPED: info.f.chld.status = tsk->exit_code & 0x7f; break;
    default: BUG();
    }
    unsigned long flags = local_irq_save();
    const k_sigaction& ka = parent->sighand->actions[SIGCHLD - 1];
    // SA_NOCLDSTOP or an ignored SIGCHLD suppresses just the signal. The wake-up below still
    // happens, so a parent blocked in a wait call sees the change.
    if (ka.handler != SIG_IGN && !(ka.flags & SA_NOCLDSTOP))
        send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
    __wake_up_parent(tsk, parent);
    local_irq_restore(flags);
}

// Makes a new thread take part in the group's stop. While the stop is in progress the thread is
// added to the count, say from 2 to 3, and JOB_STOP_CONSUME makes it take its share off again.
// After a completed stop it merely has to stop; with no stop it is left alone.
void task_join_group_stop(task_struct* task)
{
    unsigned long mask = current->job_control & JOB_STOP_SIGMASK;
    signal_struct* sig = current->signal;
    if (sig->group_stop_count) {
        sig->group_stop_count++;
        mask |= JOB_STOP_CONSUME;
    } else if (!(sig->group_flags & GRP_STOP_STOPPED)) {
        return;
    }
    task_set_jobctl_pending(task, mask | JOB_STOP_PENDING);
}

// ---- Settings ------------------------------------------------------------------

namespace {

int setup_print_fatal_signals(char* str)
{
    int v = 0;
    // Base 0 also accepts hexadecimal and octal forms. Text that is not a number leaves the
    // setting as it was, and the option still counts as handled.
    if (kstrtoint(str, 0, &v) == 0)
        print_fatal_signals = v;
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

constinit ctl_table signal_kern_table[] = {
    {.procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

constinit ctl_table signal_debug_table[] = {
    {.procname = "exception-trace", .data = &show_unhandled_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

int init_signal_sysctls()
{
    register_sysctl_init("kernel", signal_kern_table, "signal_kern_table");
    register_sysctl_init("debug", signal_debug_table, "signal_debug_table");
    return 0;
}
early_initcall(init_signal_sysctls);

}  // namespace

EXPORT_SYMBOL(kill_pid);
EXPORT_SYMBOL(send_sig);
EXPORT_SYMBOL(send_sig_info);

}  // namespace orvek
