// The signal system calls: actions, masks, pending sets, waits for signals,
// the sending calls, the user siginfo record and the alternate stack.
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/ktime.h>
#include <orvek/pid.h>
#include <orvek/proc_fs.h>
#include <orvek/ptrace.h>
#include <orvek/restart_block.h>
#include <orvek/sched/core.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "signal_internal.h"

namespace orvek {

namespace {

// The entry points take their arguments from the saved registers, gpr[3] holding the first, copy
// user records in and pass kernel copies to shared workers, so that the old and the rt forms of
// sigaction, sigpending and sigsuspend meet in one routine each. Results go back to the program
// only after the worker has succeeded. Senders fill a kernel_siginfo, either from the caller's
// identity or from a user record that impersonates() must let through, before a target is
// signalled. Calls that swap the mask for a while keep the old one in saved_sigmask and raise
// restore_sigmask, which restore_saved_sigmask later acts on.
constexpr u32 KILL_STOP_MASK = sigmask(SIGKILL) | sigmask(SIGSTOP);

// The stack pointer of the current task's user frame.
unsigned long current_user_stack_pointer()
{
    unsigned long regs = current->thread.user_frame;
    // gpr[1] is the stack pointer. Without a user frame the result is 0, and no null frame is
    // followed.
    return regs ? reinterpret_cast<pt_regs*>(regs)->gpr[1] : 0;
}

}  // namespace

// A restart function for calls that cannot be resumed: reached through sys_restart_syscall, it
// makes the call end with EINTR.
long do_no_restart_syscall(restart_block*) { return -EINTR; }

// Continues an interrupted call through the function stored in the task's restart block, whose
// result becomes this call's result. The pointer is called untested, so it must have been set.
long sys_restart_syscall(pt_regs*)
{
    restart_block* restart = &current->restart_block;
    return restart->fn(restart);
}

// ---- Actions ---------------------------------------------------------------

int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact)
{
    // Both records are kernel memory and either may be null. act is edited in place, so callers
    // pass a copy they can spare.
    task_struct* p = current;
    // A signal for which sig_kernel_only() holds can still be queried with a null act; only
    // setting it is refused.
    if (!valid_signal(unsigned(sig)) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    k_sigaction* k = sig_action(p, sig);
    // Interrupts stay off until the return, so reading the old action, storing the new one and
    // flushing form one step on this CPU.
    irq_save_guard irq;
    // The test comes before the query too, so an immutable action is not even reported.
    if (k->flags & ACTION_IMMUTABLE)
        return -EINVAL;
    if (oact) {
        *oact = *k;
        oact->flags &= SA_UAPI_FLAGS;
    }
    if (act) {
        // Flag bits outside SA_UAPI_FLAGS cannot be set from a caller's record, just as they are
        // left out of the one reported.
        act->flags &= SA_UAPI_FLAGS;
        // Dropped without an error, so that a handler's mask cannot hold back SIGKILL or SIGSTOP.
        sigdelsetmask(&act->mask, KILL_STOP_MASK);
        *k = *act;
        // An action that ignores the signal discards what is pending of it,
        // blocked or not.
        if (sig_handler_ignored(k->handler, sig)) {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask(&mask, &p->signal->shared_pending);
            list_head* pos;
            // A signal sent to one thread waits in that thread's own queue, so flushing the shared
            // queue alone would leave it pending.
            list_for_each(pos, &p->signal->thread_head) {
                task_struct* t = container_of(pos, task_struct, thread_node);
                flush_sigqueue_mask(&mask, &t->pending);
            }
        }
    }
    return 0;
}

namespace {

// The old single-word action record of sigaction (67).
struct old_sigaction {
    u32 handler;
    u32 mask;
    u32 flags;
    u32 restorer;
};
// Handler, mask, flags and restorer lie at bytes 0, 4, 8 and 12. Programs share this layout, and
// the copies below use its size.
static_assert(sizeof(old_sigaction) == 16);

}  // namespace

long sys_signal(pt_regs* regs)
{
    k_sigaction nw = {}, old = {};
    nw.handler = regs->gpr[4];
    // The handler serves one delivery, and its signal is not blocked while it runs. The mask stays
    // empty from the initialiser.
    nw.flags = SA_RESETHAND | SA_NODEFER;
    int ret = do_sigaction(int(regs->gpr[3]), &nw, &old);
    // Errors come back negative; otherwise the result is the previous handler's address.
    return ret ? ret : long(old.handler);
}

long sys_sigaction(pt_regs* regs)
{
    int sig = int(regs->gpr[3]);
    auto* act = user_ptr<const old_sigaction>(regs->gpr[4]);
    auto* oact = user_ptr<old_sigaction>(regs->gpr[5]);
    k_sigaction nw = {}, old = {};
    if (act) {
        old_sigaction a;
        if (copy_from_user(&a, act, sizeof(a)))
            return -EFAULT;
        nw.handler = a.handler;
        nw.flags = a.flags;
        nw.restorer = a.restorer;
        // The old record has room for one mask word, signals 1 to 32; siginitset clears the rest
        // of the set.
        siginitset(&nw.mask, a.mask);
    }
    int ret = do_sigaction(sig, act ? &nw : nullptr, oact ? &old : nullptr);
    if (!ret && oact) {
        old_sigaction o = {u32(old.handler), old.mask.sig[0], old.flags, u32(old.restorer)};
        if (copy_to_user(oact, &o, sizeof(o)))
            return -EFAULT;
    }
    return ret;
}

long sys_rt_sigaction(pt_regs* regs)
{
    int sig = int(regs->gpr[3]);
    auto* act = user_ptr<const k_sigaction>(regs->gpr[4]);
    auto* oact = user_ptr<k_sigaction>(regs->gpr[5]);
    // The size must match exactly, because the mask is embedded in the records copied below.
    if (regs->gpr[6] != sizeof(sigset_t))
        return -EINVAL;
    k_sigaction nw = {}, old = {};
    if (act && copy_from_user(&nw, act, sizeof(nw)))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &nw : nullptr, oact ? &old : nullptr);
    if (!ret && oact && copy_to_user(oact, &old, sizeof(old)))
        return -EFAULT;
    return ret;
}

// ---- Masks -------------------------------------------------------------------

int sigprocmask(int how, sigset_t* set, sigset_t* oldset)
{
    task_struct* tsk = current;
    // Filled before how is checked, so it is written even when the call ends in -EINVAL. set, by
    // contrast, must not be null: each valid how reads it.
    if (oldset)
        *oldset = tsk->blocked;
    sigset_t newset;
    // With 0110 blocked and 0011 in set, SIG_BLOCK gives 0111, SIG_UNBLOCK 0100 and SIG_SETMASK
    // 0011.
    switch (how) {
    case SIG_BLOCK: sigorsets(&newset, &tsk->blocked, set); break;
    case SIG_UNBLOCK: sigandnsets(&newset, &tsk->blocked, set); break;
    case SIG_SETMASK: newset = *set; break;
    default: return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

long sys_rt_sigprocmask(pt_regs* regs)
{
    int how = int(regs->gpr[3]);
    auto* nset = user_ptr<const sigset_t>(regs->gpr[4]);
    auto* oset = user_ptr<sigset_t>(regs->gpr[5]);
    if (regs->gpr[6] != sizeof(sigset_t))
        return -EINVAL;
    // Taken before the change. As the new mask is also read before the old one is written, nset
    // and oset may point to the same memory.
    sigset_t old = current->blocked;
    if (nset) {
        sigset_t nw;
        if (copy_from_user(&nw, nset, sizeof(nw)))
            return -EFAULT;
        // Asking to block these two is no error; the request is just dropped.
        sigdelsetmask(&nw, KILL_STOP_MASK);
        int error = sigprocmask(how, &nw, nullptr);
        if (error)
            return error;
    }
    // The new mask is already in force here, and a failed copy does not undo it.
    if (oset && copy_to_user(oset, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(pt_regs* regs)
{
    int how = int(regs->gpr[3]);
    auto* nset = user_ptr<const u32>(regs->gpr[4]);
    auto* oset = user_ptr<u32>(regs->gpr[5]);
    task_struct* t = current;
    u32 old = t->blocked.sig[0];
    if (nset) {
        u32 mask;
        if (get_user(mask, nset))
            return -EFAULT;
        mask &= ~KILL_STOP_MASK;
        // Starting from the whole current mask keeps the words beyond the first as they are;
        // SIG_SETMASK too replaces only word 0. how is not looked at when no new mask is given.
        sigset_t nw = t->blocked;
        switch (how) {
        case SIG_BLOCK: sigaddsetmask(&nw, mask); break;
        case SIG_UNBLOCK: sigdelsetmask(&nw, mask); break;
        case SIG_SETMASK: nw.sig[0] = mask; break;
        default: return -EINVAL;
        }
        set_current_blocked(&nw);
    }
    if (oset && put_user(old, oset))
        return -EFAULT;
    return 0;
}

void do_sigpending(sigset_t* set)
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    // Signals sent to this thread and those sent to the whole process are kept apart; the union is
    // read with interrupts off so that both halves belong to one moment.
    sigorsets(set, &t->pending.signal, &t->signal->shared_pending.signal);
    local_irq_restore(flags);
    // Only blocked signals are reported: with 2 pending on the thread, 15 on the process and just
    // 15 blocked, the result is 15.
    sigandsets(set, &t->blocked, set);
}

long sys_rt_sigpending(pt_regs* regs)
{
    unsigned long size = regs->gpr[4];
    // A shorter size is allowed and copies only that many leading bytes. A longer one would read
    // past the set.
    if (size > sizeof(sigset_t))
        return -EINVAL;
    sigset_t set;
    do_sigpending(&set);
    if (copy_to_user(user_ptr<void>(regs->gpr[3]), &set, size))
        return -EFAULT;
    return 0;
}

long sys_sigpending(pt_regs* regs)
{
    sigset_t set;
    do_sigpending(&set);
    if (put_user(set.sig[0], user_ptr<u32>(regs->gpr[3])))
        return -EFAULT;
    return 0;
}

// ---- Waiting -------------------------------------------------------------------

namespace {

void sleep_until_signal()
{
    while (!signal_pending(current)) {
        // The state is set before the second test. A signal that arrives between that test and
        // schedule() then makes the task runnable again, where with the opposite order its wake-up
        // would be lost. The outer loop goes back to sleep after a wake-up without a signal.
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            __set_current_state(TASK_RUNNING);
            break;
        }
        schedule();
    }
}

}  // namespace

long sys_pause(pt_regs*)
{
    sleep_until_signal();
    return -ERESTARTNOHAND;
}

int sigsuspend(sigset_t* set)
{
    task_struct* t = current;
    // The old mask is saved before the new one replaces it, and it is not put back here: the
    // temporary mask must outlast the return, so that the signal that ended the sleep is still
    // unblocked when it is delivered. restore_sigmask leaves the rest to restore_saved_sigmask.
    t->saved_sigmask = t->blocked;
    set_current_blocked(set);
    sleep_until_signal();
    t->restore_sigmask = true;
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(pt_regs* regs)
{
    if (regs->gpr[4] != sizeof(sigset_t))
        return -EINVAL;
    sigset_t set;
    if (copy_from_user(&set, user_ptr<const sigset_t>(regs->gpr[3]), sizeof(set)))
        return -EFAULT;
    return sigsuspend(&set);
}

long sys_sigsuspend(pt_regs* regs)
{
    sigset_t set;
    // The argument is a single word, so signals above 32 are unblocked during the wait.
    siginitset(&set, u32(regs->gpr[3]));
    return sigsuspend(&set);
}

int set_user_sigmask(const sigset_t __user* umask, size_t sigsetsize)
{
    // No mask means that the caller's mask stays as it is; the size is then not checked either.
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t kmask;
    if (copy_from_user(&kmask, umask, sizeof(kmask)))
        return -EFAULT;
    task_struct* t = current;
    // Nothing after this point fails, so the error returns above leave the saved mask and the flag
    // untouched. The flag goes up at once because the wait itself happens in the caller, after
    // this returns.
    t->restore_sigmask = true;
    t->saved_sigmask = t->blocked;
    set_current_blocked(&kmask);
    return 0;
}

void restore_saved_sigmask()
{
    task_struct* t = current;
    // Clearing the flag first makes a second call do nothing until another mask has been saved.
    if (t->restore_sigmask) {
        t->restore_sigmask = false;
        __set_current_blocked(&t->saved_sigmask);
    }
}

int do_sigtimedwait(const sigset_t* which, kernel_siginfo* info, const s64* timeout_ns)
{
    task_struct* tsk = current;
    sigset_t mask = *which;
    // dequeue_signal takes the signals to leave alone, so the wanted set is inverted. SIGKILL and
    // SIGSTOP are removed before that and so end up among those left alone: a wait for 9 and 10
    // becomes a mask of everything but 10.
    sigdelsetmask(&mask, KILL_STOP_MASK);
    signotset(&mask);
    pid_type type;
    local_irq_disable();
    int sig = dequeue_signal(tsk, &mask, info, &type);
    int ret = 0;
    // A null timeout waits without limit. A timeout of 0 only polls and ends in -EAGAIN when
    // nothing is queued.
    if (!sig && (!timeout_ns || *timeout_ns)) {
        // The waited-for signals are unblocked while the thread sleeps, and
        // count as blocked for every decision taken meanwhile.
        tsk->real_blocked = tsk->blocked;
        // With 10 and 12 blocked and 10 waited for, only 12 stays blocked during the sleep.
        sigandsets(&tsk->blocked, &tsk->blocked, &mask);
        // Whether a signal counts as pending depends on the blocked set, so this is recomputed
        // before interrupts come back on.
        recalc_sigpending();
        local_irq_enable();
        __set_current_state(TASK_INTERRUPTIBLE);
        ktime_t expires = timeout_ns ? ktime_t(*timeout_ns) : KTIME_MAX;
        ret = schedule_hrtimeout_range(timeout_ns ? &expires : nullptr, tsk->timer_slack_ns, HRTIMER_MODE_REL);
        local_irq_disable();
        // Interrupts stay off from restoring the mask to the second dequeue, so that the signal
        // that ended the sleep is taken by this call.
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &mask, info, &type);
    }
    local_irq_enable();
    if (sig)
        return sig;
    // A non-zero ret means that the sleep was cut short by something other than a waited-for
    // signal; 0 means that the time ran out.
    return ret ? -EINTR : -EAGAIN;
}

namespace {

int timeout_to_ns(const timespec64& ts, s64* ns)
{
    // Nanoseconds must lie between 0 and 999999999. A pair of 1 and 500000000 becomes 1500000000
    // ns.
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    *ns = ktime_set(ts.tv_sec, unsigned(ts.tv_nsec));
    return 0;
}

long rt_sigtimedwait(pt_regs* regs, bool time32)
{
    if (regs->gpr[6] != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    if (copy_from_user(&these, user_ptr<const sigset_t>(regs->gpr[3]), sizeof(these)))
        return -EFAULT;
    s64 ns = 0;
    s64* timeout = nullptr;
    if (regs->gpr[5]) {
        timespec64 ts;
        // The two system calls differ only in the layout of the user's timeout; from here on both
        // use timespec64.
        int err = time32 ? get_old_timespec32(&ts, user_ptr<const old_timespec32>(regs->gpr[5]))
                         : get_timespec64(&ts, user_ptr<const user_timespec64>(regs->gpr[5]));
        if (err)
            return -EFAULT;
        err = timeout_to_ns(ts, &ns);
        if (err)
            return err;
        timeout = &ns;
    }
    kernel_siginfo info;
    clear_siginfo(&info);
    int ret = do_sigtimedwait(&these, &info, timeout);
    // The record is written only when a signal was taken, so a timeout or an error leaves the
    // user's buffer unchanged.
    if (ret > 0 && regs->gpr[4] && copy_siginfo_to_user(user_ptr<void>(regs->gpr[4]), &info))
        return -EFAULT;
    return ret;
}

}  // namespace

long sys_rt_sigtimedwait(pt_regs* regs) { return rt_sigtimedwait(regs, false); }
long sys_rt_sigtimedwait_time32(pt_regs* regs) { return rt_sigtimedwait(regs, true); }

// ---- The user siginfo record ------------------------------------------------------

int copy_siginfo_to_user(void __user* to, const kernel_siginfo* from)
{
    if (copy_to_user(to, from, sizeof(*from)))
        return -EFAULT;
    // The user's record is longer than the kernel's. Zeroing the tail hides what the buffer held
    // before, and lets post_copy_siginfo_from_user accept the record if it is sent back with an
    // unknown code.
    if (clear_user(static_cast<char __user*>(to) + sizeof(*from), SIGINFO_USER_SIZE - sizeof(*from)))
        return -EFAULT;
    return 0;
}

namespace {

// Signal and code of a layout this system knows: its tail may carry data.
bool known_siginfo_layout(unsigned sig, int si_code)
{
    if (si_code == SI_KERNEL)
        return true;
    // Positive codes have a limit for each signal: SIGSEGV with code 10 is known, with 11 it is
    // not. Real-time signals and those not listed fall through to the common limit of 6.
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        if (sig < unsigned(SIGRTMIN)) {
            switch (int(sig)) {
            case SIGILL: return si_code <= 11;
            case SIGTRAP: return si_code <= 6;
            case SIGBUS: return si_code <= 5;
            case SIGFPE: return si_code <= 15;
            case SIGSEGV: return si_code <= 10;
            case SIGCHLD: return si_code <= 6;
            case SIGIO: return si_code <= 6;
            case SIGSYS: return si_code <= 2;
            default: break;
            }
        }
        return si_code <= 6;
    }
    // Codes from SI_DETHREAD up to SI_USER form one run; SI_ASYNCNL lies outside it and needs its
    // own test.
    return (si_code <= SI_USER && si_code >= SI_DETHREAD) || si_code == SI_ASYNCNL;
}

int post_copy_siginfo_from_user(const kernel_siginfo* info, const void __user* from)
{
    if (known_siginfo_layout(unsigned(info->si_signo), info->si_code))
        return 0;
    // The kernel record has no room for the tail. With an unknown layout, non-zero bytes there
    // would be lost unnoticed, so they give -E2BIG; an all-zero tail is accepted.
    int ret = check_zeroed_user(static_cast<const char __user*>(from) + sizeof(kernel_siginfo),
                                SIGINFO_USER_SIZE - sizeof(kernel_siginfo));
    if (ret < 0)
        return -EFAULT;
    return ret ? 0 : -E2BIG;
}

int copy_siginfo_from_user_signo(kernel_siginfo* to, const void __user* from, int sig)
{
    if (copy_from_user(to, from, sizeof(*to)))
        return -EFAULT;
    // Overwritten before the layout check, which depends on the signal number, so whatever number
    // the user's record held does not count.
    to->si_signo = sig;
    return post_copy_siginfo_from_user(to, from);
}

}  // namespace

int copy_siginfo_from_user(kernel_siginfo* to, const void __user* from)
{
    if (copy_from_user(to, from, sizeof(*to)))
        return -EFAULT;
    return post_copy_siginfo_from_user(to, from);
}

// ---- Sending -----------------------------------------------------------------------

namespace {

// A kill record from the caller, whose thread-group id as it sees it is
// own_tgid.
void prepare_kill_siginfo(int sig, kernel_siginfo* info, int code, int own_tgid)
{
    // Clearing first leaves no stale stack bytes in the fields that a kill record does not use.
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = code;
    info->f.kill.pid = own_tgid;
    // The user id is translated into the caller's own user namespace.
    info->f.kill.uid = from_kuid_munged(current_cred()->user_ns, current_uid());
}

void prepare_kill_siginfo(int sig, kernel_siginfo* info, int code)
{
    pid* group;
    prepare_kill_siginfo(sig, info, code, current_tgid_vnr(&group));
}

// kill(-1): every process but init and the caller's own.
int kill_every_process(int sig, kernel_siginfo* info)
{
    int retval = 0, count = 0;
    task_struct* cur = current;
    pid_namespace* ns = task_active_pid_ns(cur);
    list_head* pos;
    list_for_each(pos, &init_task.tasks) {
        task_struct* p = container_of(pos, task_struct, tasks);
        // Number 1 is the init of the caller's namespace, and 0 means that the process is not
        // visible there. Comparing signal structures leaves out the caller's whole thread group.
        if (__task_pid_nr_ns(p, PIDTYPE_PID, ns) > 1 && p->signal != cur->signal) {
            int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
            ++count;
            // The last result other than -EPERM wins, so results of 0 and then -EPERM give 0.
            // -ESRCH is returned only when there was no process to try.
            if (err != -EPERM)
                retval = err;
        }
    }
    return count ? retval : -ESRCH;
}

int kill_something_info(int sig, kernel_siginfo* info, int pid_nr)
{
    if (pid_nr > 0)
        return kill_pid_info(sig, info, find_vpid(pid_nr));
    // Its negation is no process group.
    if (pid_nr == int(0x80000000u))
        return -ESRCH;
    // Held over the look-up and the walk of the tasks. -5 means process group 5, 0 the caller's
    // own group and -1 kill_every_process.
    rcu_read_guard rcu;
    int ret;
    if (pid_nr != -1)
        ret = __kill_pgrp_info(sig, info, pid_nr ? find_vpid(-pid_nr) : task_pid_type(current, PIDTYPE_PGID));
    else
        ret = kill_every_process(sig, info);
    return ret;
}

int do_tkill(int tgid, int pid_nr, int sig)
{
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_TKILL);
    return do_send_specific(tgid, pid_nr, sig, &info);
}

// A user may claim to be the kernel or kill() only towards itself.
bool impersonates(const kernel_siginfo* info, bool to_self)
{
    // SI_USER and the kernel's positive codes are all covered by the first test. Other negative
    // codes, such as SI_QUEUE, may be sent to another process.
    return (info->si_code >= 0 || info->si_code == SI_TKILL) && !to_self;
}

}  // namespace

long sys_kill(pt_regs* regs)
{
    int sig = int(regs->gpr[4]);
    int pid_nr = int(regs->gpr[3]);
    pid* own;
    int own_nr = current_tgid_vnr(&own);
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_USER, own_nr);
    // The caller's own number names its own group's pid: the look-up would
    // find that same record.
    if (pid_nr > 0 && pid_nr == own_nr)
        return kill_pid_info(sig, &info, own);
    return kill_something_info(sig, &info, pid_nr);
}

long sys_tkill(pt_regs* regs)
{
    int pid_nr = int(regs->gpr[3]);
    if (pid_nr <= 0)
        return -EINVAL;
    return do_tkill(0, pid_nr, int(regs->gpr[4]));
}

long sys_tgkill(pt_regs* regs)
{
    int tgid = int(regs->gpr[3]);
    int pid_nr = int(regs->gpr[4]);
    // Because 0 is refused here, the thread-group id of 0 that sys_tkill passes on cannot also
    // come from this call.
    if (pid_nr <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid_nr, int(regs->gpr[5]));
}

long sys_rt_sigqueueinfo(pt_regs* regs)
{
    int pid_nr = int(regs->gpr[3]);
    int sig = int(regs->gpr[4]);
    kernel_siginfo info;
    int ret = copy_siginfo_from_user_signo(&info, user_ptr<const void>(regs->gpr[5]), sig);
    if (ret)
        return ret;
    // The comparison uses the calling thread's own number, so a thread other than the leader that
    // names its process id does not count as sending to itself.
    if (impersonates(&info, pid_nr == __task_pid_nr_ns(current, PIDTYPE_PID, nullptr)))
        return -EPERM;
    return kill_pid_info(sig, &info, find_vpid(pid_nr));
}

long sys_rt_tgsigqueueinfo(pt_regs* regs)
{
    int tgid = int(regs->gpr[3]);
    int pid_nr = int(regs->gpr[4]);
    int sig = int(regs->gpr[5]);
    kernel_siginfo info;
    int ret = copy_siginfo_from_user_signo(&info, user_ptr<const void>(regs->gpr[6]), sig);
    if (ret)
        return ret;
    if (pid_nr <= 0 || tgid <= 0)
        return -EINVAL;
    if (impersonates(&info, pid_nr == __task_pid_nr_ns(current, PIDTYPE_PID, nullptr)))
        return -EPERM;
    return do_send_specific(tgid, pid_nr, sig, &info);
}

namespace {

// The process a descriptor stands for, counted: a pidfd's, or that of an open
// /proc/<pid> directory of a thread-group leader; -EBADF for a descriptor
// not open and the lookup's error for every other file.
pid* pidfd_send_signal_pid(unsigned fd)
{
    struct fd d = fdget(fd);
    if (fd_empty(d))
        return ERR_PTR<pid>(-EBADF);
    pid* p = pidfd_pid(fd_file(d));
    if (IS_ERR(p))
        p = tgid_pidfd_to_pid(fd_file(d));
    // The reference is taken before the descriptor is released, since the open file may be what
    // keeps the pid alive.
    if (!IS_ERR(p))
        get_pid(p);
    fdput(d);
    return p;
}

}  // namespace

long sys_pidfd_send_signal(pt_regs* regs)
{
    int fd = int(regs->gpr[3]);
    int sig = int(regs->gpr[4]);
    auto* uinfo = user_ptr<const void>(regs->gpr[5]);
    if (regs->gpr[6])
        return -EINVAL;
    pid* p = pidfd_send_signal_pid(unsigned(fd));
    if (IS_ERR(p))
        return PTR_ERR(p);
    long ret;
    // Only processes the caller's namespace can see.
    if (pid_nr_ns(p, task_active_pid_ns(current)) <= 0) {
        ret = -EINVAL;
    } else {
        kernel_siginfo info;
        if (uinfo) {
            ret = copy_siginfo_from_user(&info, uinfo);
            // Unlike the queueing calls, which overwrite the number, this one demands that the
            // record and the argument agree.
            if (!ret && info.si_signo != sig)
                ret = -EINVAL;
            if (!ret && impersonates(&info, task_pid(current) == p))
                ret = -EPERM;
        } else {
            // Without a user record the call sends the same kind of record as kill().
            prepare_kill_siginfo(sig, &info, SI_USER);
            ret = 0;
        }
        if (!ret)
            ret = kill_pid_info(sig, &info, p);
    }
    put_pid(p);
    return ret;
}

// ---- The alternate stack -------------------------------------------------------------

int do_sigaltstack(const stack_t* ss, stack_t* oss, unsigned long sp)
{
    task_struct* t = current;
    // Answered before the new stack is looked at, so it describes the old settings, and a query
    // works even while running on the alternate stack.
    if (oss) {
        oss->ss_sp = u32(t->altstack_sp);
        oss->ss_size = u32(t->altstack_size);
        oss->ss_flags = s32((t->altstack_flags & SS_AUTODISARM) | unsigned(sas_ss_flags(sp)));
    }
    if (!ss)
        return 0;
    // The stack in use cannot be replaced: frames on it are still needed.
    if (on_sig_stack(sp))
        return -EPERM;
    unsigned ss_flags = unsigned(ss->ss_flags);
    // SS_AUTODISARM only modifies a mode. It is taken off for the check but kept in the flags
    // stored below.
    unsigned mode = ss_flags & ~SS_AUTODISARM;
    if (mode != unsigned(SS_DISABLE) && mode != unsigned(SS_ONSTACK) && mode != 0)
        return -EINVAL;
    unsigned long ss_sp = ss->ss_sp;
    unsigned long ss_size = ss->ss_size;
    // Repeating the current settings succeeds here, ahead of the size check.
    if (t->altstack_sp == ss_sp && t->altstack_size == ss_size && t->altstack_flags == ss_flags)
        return 0;
    if (mode == unsigned(SS_DISABLE)) {
        ss_size = 0;
        ss_sp = 0;
    } else if (ss_size < MINSIGSTKSZ) {
        return -ENOMEM;
    }
    t->altstack_sp = ss_sp;
    t->altstack_size = ss_size;
    t->altstack_flags = ss_flags;
    return 0;
}

long sys_sigaltstack(pt_regs* regs)
{
    auto* uss = user_ptr<const stack_t>(regs->gpr[3]);
    auto* uoss = user_ptr<stack_t>(regs->gpr[4]);
    stack_t nw, old;
    if (uss && copy_from_user(&nw, uss, sizeof(nw)))
        return -EFAULT;
    int err = do_sigaltstack(uss ? &nw : nullptr, uoss ? &old : nullptr, regs->gpr[1]);
    if (!err && uoss && copy_to_user(uoss, &old, sizeof(old)))
        return -EFAULT;
    return err;
}

int restore_altstack(const stack_t __user* uss)
{
    stack_t nw;
    if (copy_from_user(&nw, uss, sizeof(nw)))
        return -EFAULT;
    // Every other error is the program's own, and ignored here.
    (void)do_sigaltstack(&nw, nullptr, current_user_stack_pointer());
    return 0;
}

stack_t altstack_record(unsigned long sp)
{
    task_struct* t = current;
    stack_t st;
    st.ss_sp = u32(t->altstack_sp);
    // Carries all stored flags, where do_sigaltstack reports only SS_AUTODISARM of them, together
    // with the state worked out from sp.
    st.ss_flags = s32(t->altstack_flags | unsigned(sas_ss_flags(sp)));
    st.ss_size = u32(t->altstack_size);
    return st;
}

int __save_altstack(stack_t __user* uss, unsigned long sp)
{
    // One copy of the whole record: a frame is written on every delivery.
    stack_t st = altstack_record(sp);
    return copy_to_user(uss, &st, sizeof(st)) ? -EFAULT : 0;
}

}  // namespace orvek
