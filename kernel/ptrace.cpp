// Process tracing, the tracer's side: the access check, attaching (TRACEME,
// ATTACH, SEIZE), the readiness of a tracee for a request and its freezing,
// the generic requests, detaching and the clean-up when a tracer exits. The
// tracee's side of a stop is in signal_deliver.cpp.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mutex.h>
#include <orvek/pid.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/regset.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/signal.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "signal_internal.h"

namespace orvek {

namespace {

// The architecture number of the system-call information record.
constexpr u32 SYSCALL_INFO_ARCH = 20;

// Threads of one process share a single signal_struct, so comparing the two pointers settles the
// question without looking at pids.
bool same_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

// Null when the task has no saved user frame; ptrace_get_syscall_info() tests for that before it
// reads a register.
pt_regs* user_regs_of(task_struct* t) { return reinterpret_cast<pt_regs*>(t->thread.user_frame); }

// The flags word can be changed by its own task at the same time, so both helpers use one atomic
// read-modify-write rather than a plain load and store.
void set_flag_of(task_struct* t, unsigned long bit) { fetch_or(&t->ti.flags, bit); }
void clear_flag_of(task_struct* t, unsigned long bit) { fetch_andnot(&t->ti.flags, bit); }

// The capability is looked up in the namespace that owns the target, not in the caller's.
// PTRACE_MODE_NOAUDIT picks the variant that leaves no audit record, for callers that are merely
// probing.
bool ptrace_has_cap(user_namespace* ns, unsigned mode)
{
    if (mode & PTRACE_MODE_NOAUDIT)
        return ns_capable_noaudit(ns, CAP_SYS_PTRACE);
    // capable() is the initial namespace's check.
    return ns == &init_user_ns ? capable(CAP_SYS_PTRACE) : ns_capable(ns, CAP_SYS_PTRACE);
}

// Lock held: wakes a tracee for a trap; resume also takes it out of its
// ptrace stop.
void ptrace_signal_wake_up(task_struct* t, bool resume)
{
    // With resume false no extra state is passed, so a tracee held in a ptrace stop is not taken
    // out of it by this wake-up.
    unsigned int state = 0;
    if (resume) {
        // The bit goes before the wake-up, because ptrace_freeze_traced() takes JOB_TRACED as
        // proof that the task is still stopped.
        t->job_control &= ~JOB_TRACED;
        state = unsigned(__TASK_TRACED);
    }
    signal_wake_up_state(t, state);
}

// Whether the process reaps its children itself (SIGCHLD ignored or
// SA_NOCLDWAIT).
bool ignoring_children(sighand_struct* sigh)
{
    // Signals count from 1 and the action table from 0, hence the minus one.
    const k_sigaction& ka = sigh->actions[SIGCHLD - 1];
    return ka.handler == SIG_IGN || (ka.flags & SA_NOCLDWAIT);
}

}  // namespace

// ---- Access checks -------------------------------------------------------------

int __ptrace_may_access(task_struct* task, unsigned mode)
{
    // Exactly one of the two bits must be given. With neither or both, the two negations are equal
    // and the check is refused, since it would be unclear which ids of the caller to compare.
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    // Threads of one process may always look at each other.
    if (same_group(task, current))
        return 0;
    // The file-system ids serve accesses made through files, the real ids serve the ptrace call
    // itself; ptrace_link_tracee() asks for the latter.
    const cred* c = current_cred();
    kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? c->fsuid : c->uid;
    kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? c->fsgid : c->gid;
    rcu_read_lock();
    // The target may install new credentials at any moment. The read section keeps this set alive,
    // so tcred must not be used after the unlock.
    const cred* tcred = task->objective_cred;
    // One caller id has to equal the target's effective, saved and real id alike. A caller with
    // uid 1000 facing a set-uid program with uid 1000 and euid 0 fails at euid and needs the
    // capability.
    bool same_ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
                    gid == tcred->sgid && gid == tcred->gid;
    // The capability is asked for only when the ids differ, in the user namespace of the target's
    // credentials.
    bool allowed = same_ids || ptrace_has_cap(tcred->user_ns, mode);
    rcu_read_unlock();
    if (!allowed)
        return -EPERM;
    // A space that is not dumpable (it ran a set-id program) is reachable
    // only with the capability where the space was made; a task that gave its
    // space up keeps the verdict it had then.
    if (mm_struct* mm = task->mm) {
        if (get_dumpable(mm) != int(SUID_DUMP_USER) && !ptrace_has_cap(mm->user_ns, mode))
            return -EPERM;
    } else if (!task->dumpable_at_exit && !ptrace_has_cap(&init_user_ns, mode)) {
        return -EPERM;
    }
    // Matching ids or a dumpable space are not enough: the capability module can still refuse, and
    // its result is returned as it is.
    return cap_ptrace_access_check(task, mode);
}

// Turns the 0 or -EPERM of the full check into a yes or no, with interrupts off so that the
// target's space and credentials are examined in one piece.
bool ptrace_may_access(task_struct* task, unsigned mode)
{
    irq_save_guard task_lock;
    return __ptrace_may_access(task, mode) == 0;
}

// Returns the number of bytes moved, and 0 for a refusal or a task without an address space.
// Callers compare the result with the length they asked for, so a refusal and a partial copy look
// alike to them.
int ptrace_access_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned int gup_flags)
{
    // This takes a reference on the space, which each later path has to give back with mmput().
    mm_struct* mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    // The attach-time check does not cover this access: the tracee may have run an exec since and
    // now own a space that is not dumpable. So the link and the dump mode are tested again on each
    // call.
    if (!tsk->ptrace_flags || current != tsk->tracer ||
        (get_dumpable(mm) != int(SUID_DUMP_USER) && !ptracer_capable(tsk, mm->user_ns))) {
        mmput(mm);
        return 0;
    }
    int ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

// ---- Links -------------------------------------------------------------------

void __ptrace_link(task_struct* child, task_struct* new_parent, const cred* ptracer_cred)
{
    // A task sits on one tracer's list at most. Linking it twice would corrupt both lists;
    // ptrace_init_task() and the list_del_init() in __ptrace_unlink() keep the link empty in
    // between.
    BUG_ON(!list_empty(&child->tracee_link));
    list_add(&child->tracee_link, &new_parent->tracees);
    child->tracer = new_parent;
    // The link owns a reference to the tracer's credentials, which __ptrace_unlink() drops.
    child->ptracer_cred = get_cred(ptracer_cred);
}

// Undoes __ptrace_link() and settles the stop state: the links and credentials go first, then,
// with interrupts off, the owed traps are dropped, a group stop is rejoined and the task is woken
// if it has something to act on.
void __ptrace_unlink(task_struct* child)
{
    BUG_ON(!child->ptrace_flags);
    clear_flag_of(child, TIF_SYSCALL_TRACE | TIF_SYSCALL_EMU);
    // An untraced task has its real parent as tracer, not null. Comparing tracer with current
    // therefore proves nothing unless ptrace_flags is non-zero too.
    child->tracer = child->real_parent;
    // The link is left empty rather than dangling, so the task can be attached again and
    // exit_ptrace() can put it on its list of dead tasks.
    list_del_init(&child->tracee_link);
    const cred* old_cred = child->ptracer_cred;
    child->ptracer_cred = nullptr;
    put_cred(old_cred);

    irq_save_guard lock;
    child->ptrace_flags = 0;
    // A trap owed to the tracer is void now.
    task_clear_jobctl_pending(child, JOB_TRAP_MASK);
    task_clear_jobctl_trapping(child);
    // A group stop that is on (or completed) is rejoined as a plain stop.
    signal_struct* sig = child->signal;
    if (!(child->flags & PF_EXITING) && ((sig->group_flags & GRP_STOP_STOPPED) || sig->group_stop_count)) {
        child->job_control |= JOB_STOP_PENDING;
        // The signal number of the stop lives in the low bits of job_control. If an earlier stop
        // left one there it is kept; otherwise SIGSTOP stands in for it.
        if (!(child->job_control & JOB_STOP_SIGMASK))
            child->job_control |= SIGSTOP;
    }
    // A tracee still in its trap has nobody left to resume it, so it is taken out here. If a stop
    // is pending, it then goes on into the group stop.
    if ((child->job_control & JOB_STOP_PENDING) || (child->job_control & JOB_TRACED))
        ptrace_signal_wake_up(child, true);
}

// True means that the task was a zombie and is now EXIT_DEAD, so the caller must release it:
// ptrace_detach() calls release_task() itself, exit_ptrace() collects such tasks on a list.
bool __ptrace_detach(task_struct* tracer, task_struct* p)
{
    __ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    // A dead thread is nobody's to wait for; a dead process goes back to its
    // real parent, or away at once if that one does not wait.
    bool dead = !thread_group_leader(p);
    // A leader whose other threads are still around stays a zombie; its parent is not told until
    // the group is empty.
    if (!dead && thread_group_empty(p)) {
        // If the tracer's own process is the real parent, it can already wait for the zombie and
        // needs no second notice. Only when it ignores its children is the zombie dropped here,
        // after waking any thread that sits in a wait.
        if (!same_group(p->real_parent, tracer)) {
            dead = do_notify_parent(p, p->exit_signal);
        } else if (ignoring_children(tracer->sighand)) {
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead)
        p->exit_state = EXIT_DEAD;
    // False covers both a task that still lives and a zombie left for its parent to reap.
    return dead;
}

// Empties the tracer's list. Tasks that turn out dead move to the caller's list through the same
// tracee_link that the detach has just freed.
void exit_ptrace(task_struct* tracer, list_head* dead)
{
    list_head* pos;
    list_head* n;
    // The safe form is needed because __ptrace_detach() removes p from the list being walked; n
    // already holds the next entry.
    list_for_each_safe(pos, n, &tracer->tracees) {
        task_struct* p = container_of(pos, task_struct, tracee_link);
        if (p->ptrace_flags & PT_EXITKILL)
            send_sig_info(SIGKILL, SIGINFO_KERNEL, p);
        if (__ptrace_detach(tracer, p))
            list_add(&p->tracee_link, dead);
    }
}

// Gives a new task clean tracing state whether or not it is to be traced; __ptrace_link() relies
// on the empty link set up here.
void ptrace_init_task(task_struct* child, bool ptrace)
{
    INIT_LIST_HEAD(&child->tracees);
    INIT_LIST_HEAD(&child->tracee_link);
    child->job_control = 0;
    child->ptrace_flags = 0;
    child->tracer = child->real_parent;
    child->ptracer_cred = nullptr;
    task_struct* cur = current;
    if (!ptrace || !cur->ptrace_flags)
        return;
    // The child inherits the attach style and the options along with the tracer. It is linked to
    // the tracer of the current task, not to the current task, and with the credentials recorded
    // at the original attach.
    child->ptrace_flags = cur->ptrace_flags;
    __ptrace_link(child, cur->tracer, cur->ptracer_cred);
    // The child's first act is a stop its tracer sees.
    if (child->ptrace_flags & TRACE_SEIZED)
        task_set_jobctl_pending(child, JOB_TRAP_STOP);
    else
        sigaddset(&child->pending.signal, SIGSTOP);
    // The stop above was queued by hand, without the usual sending path, so the flag has to be
    // raised here for the child to look at its signals before it first runs user code.
    set_flag_of(child, TIF_SIGPENDING);
}

// ---- Attaching -------------------------------------------------------------------

namespace {

// The caller offers itself to its real parent. A task that is already traced gets -EPERM and keeps
// its tracer.
int ptrace_traceme()
{
    task_struct* cur = current;
    int ret = -EPERM;
    unsigned long irq = local_irq_save();
    if (!cur->ptrace_flags) {
        ret = cap_ptrace_traceme(cur->real_parent);
        // A parent on its way out could not hear of the stops.
        if (!ret && !(cur->real_parent->flags & PF_EXITING)) {
            cur->ptrace_flags = TRACE_ATTACHED;
            // The caller's own credentials are recorded, not the parent's, since it is the caller
            // who asked. A later privilege test on the tracer thus cannot borrow rights of a more
            // privileged parent.
            __ptrace_link(cur, cur->real_parent, current_cred());
        }
    }
    local_irq_restore(irq);
    return ret;
}

// With the tracee's cred_guard_mutex held: checks the access and makes the
// current task its tracer, stopping it unless seized. 0 or -EPERM.
int ptrace_link_tracee(task_struct* task, unsigned int new_flags, bool seize)
{
    mutex_assert_held(&task->signal->cred_guard_mutex);
    {
        // The check has its own guard, released before the link is made. The mutex held by the
        // caller is what keeps its verdict valid in between.
        irq_save_guard task_lock;
        if (__ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
            return -EPERM;
    }
    irq_save_guard irq;
    // A task that is exiting or already has a tracer is refused. The test and the setting of
    // ptrace_flags share one guard, so two attaching tasks cannot both pass.
    if (task->exit_state || task->ptrace_flags)
        return -EPERM;
    task->ptrace_flags = new_flags;
    __ptrace_link(task, current, current_cred());
    // ATTACH stops the tracee with a SIGSTOP sent to that one thread; SEIZE lets it run on.
    if (!seize)
        send_signal_locked(SIGSTOP, SIGINFO_KERNEL, task, PIDTYPE_PID);
    // A task in a group stop re-enters it as a STOP trap for its tracer; the
    // tracer waits for that after the link.
    if ((task->job_control & JOB_STOPPED) && task_set_jobctl_pending(task, JOB_TRAP_STOP | JOB_TRAPPING)) {
        task->job_control &= ~JOB_STOPPED;
        signal_wake_up_state(task, unsigned(__TASK_STOPPED));
    }
    return 0;
}

// Checks the arguments, takes the target's mutex, links, and then waits for a stopped target to
// settle in its trap. For ATTACH the last two arguments are not looked at; for SEIZE addr must be
// 0 and flags holds the options.
int ptrace_attach(task_struct* task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    unsigned int new_flags = TRACE_ATTACHED;
    if (seize) {
        if (addr != 0 || (flags & ~PTRACE_O_MASK))
            return -EIO;
        if (flags & PTRACE_O_SUSPEND_SECCOMP)
            return -EINVAL;
        // The options share the ptrace_flags word with the attach bits, moved up by
        // PTRACE_OPT_SHIFT; ptrace_setoptions() replaces them there later.
        new_flags = TRACE_ATTACHED | TRACE_SEIZED | unsigned(flags << PTRACE_OPT_SHIFT);
    }
    if ((task->flags & PF_KTHREAD) || same_group(task, current))
        return -EPERM;
    // An exec may not change the target's credentials between the check and
    // the link.
    mutex* guard = &task->signal->cred_guard_mutex;
    // A signal during the wait makes the system call start over instead of failing; nothing has
    // been changed so far.
    if (mutex_lock_interruptible(guard))
        return -ERESTARTNOINTR;
    int ret = ptrace_link_tracee(task, new_flags, seize);
    mutex_unlock(guard);
    if (ret)
        return ret;
    // Without this wait the tracer could see the tracee running while it moves from the group stop
    // to the trap. If the bit is not set the call returns at once. A fatal signal ends the wait
    // early, but the attach stands, so the result is still 0.
    wait_on_bit(&task->job_control, JOB_TRAPPING_BIT, unsigned(TASK_KILLABLE));
    return 0;
}

// An exec changed the tracee's pid and its exec event was not collected.
bool looks_like_a_spurious_pid(task_struct* task)
{
    // During a stop exit_code holds the stop's code, with the event number above the low eight
    // bits and SIGTRAP in them.
    if (task->exit_code != ((PTRACE_EVENT_EXEC << 8) | SIGTRAP))
        return false;
    // If the message says 120 and the task is now 100, the tracer has yet to learn of the change
    // and may have meant another thread, so the freeze is refused.
    return unsigned(__task_pid_nr_ns(task, PIDTYPE_PID, nullptr)) != task->ptrace_event_msg;
}

// Task lock held: keeps a tracee in its stop while the request runs; fatal
// signals do not wake it until it is unfrozen.
bool ptrace_freeze_traced(task_struct* task)
{
    // A listening tracee looks stopped but may resume on its own when a notification arrives, so
    // requests that need a stable stop must not use it.
    if (task->job_control & JOB_LISTENING)
        return false;
    if (!(task->job_control & JOB_TRACED) || looks_like_a_spurious_pid(task) || __fatal_signal_pending(task))
        return false;
    task->job_control |= JOB_PTRACE_FROZEN;
    return true;
}

// Ends the freeze. A fatal signal that came during the request did not wake the tracee then, so
// the wake-up is made good here; otherwise the task would stay in its stop with the kill pending.
void ptrace_unfreeze_traced(task_struct* task)
{
    unsigned long flags;
    if (!__lock_task_sighand(task, &flags))
        return;
    task->job_control &= ~JOB_PTRACE_FROZEN;
    if (__fatal_signal_pending(task)) {
        task->job_control &= ~JOB_TRACED;
        wake_up_state(task, unsigned(__TASK_TRACED));
    }
    unlock_task_sighand(task, flags);
}

// The tracee must be traced by the caller and, unless ignore_state, sit in
// a ptrace stop (then it is frozen there).
int ptrace_check_attach(task_struct* child, bool ignore_state)
{
    int ret = -ESRCH;
    {
        irq_save_guard lock;
        // Both tests are needed: an untraced child has its real parent as tracer, and without the
        // flags test that parent could send requests without ever attaching.
        if (child->ptrace_flags && child->tracer == current) {
            if (ignore_state)
                ret = 0;
            else if (child->sighand && ptrace_freeze_traced(child))
                ret = 0;
        }
    }
    // The tracee sets its stop state before it has left the processor. Waiting until it is
    // switched out makes its saved registers complete, so that requests do not read or change
    // half-saved state. This may sleep and so comes after the guard.
    if (!ret && !ignore_state && WARN_ON_ONCE(!wait_task_inactive(child, __TASK_TRACED | TASK_FROZEN)))
        ret = -ESRCH;
    return ret;
}

}  // namespace

// ---- Generic requests ------------------------------------------------------------

int generic_ptrace_peekdata(task_struct* tsk, unsigned long addr, unsigned long data)
{
    // The unit is one 32-bit word. FOLL_FORCE lets a tracer read pages the tracee itself may not,
    // and a word that can be read only in part counts as -EIO.
    u32 tmp;
    if (ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE) != int(sizeof(tmp)))
        return -EIO;
    return put_user(tmp, reinterpret_cast<u32 __user*>(data));
}

int generic_ptrace_pokedata(task_struct* tsk, unsigned long addr, unsigned long data)
{
    // FOLL_WRITE added to FOLL_FORCE lets breakpoints be written into read-only text.
    u32 v = u32(data);
    int copied = ptrace_access_vm(tsk, addr, &v, sizeof(v), FOLL_FORCE | FOLL_WRITE);
    return copied == int(sizeof(v)) ? 0 : -EIO;
}

// Fills a record whose valid length depends on the kind of stop, copies as much as the caller has
// room for and returns the full valid length, so that a caller with a small buffer can tell that
// it was cut.
int ptrace_get_syscall_info(task_struct* child, unsigned long user_size, void __user* datavp)
{
    ptrace_syscall_info info = {};
    info.arch = SYSCALL_INFO_ARCH;
    // Any other stop reports just the common head, which ends where the per-kind union begins.
    unsigned long actual_size = __builtin_offsetof(ptrace_syscall_info, entry);
    pt_regs* regs = user_regs_of(child);
    if (regs) {
        info.instruction_pointer = instruction_pointer(regs);
        info.stack_pointer = user_stack_pointer(regs);
    }
    // If the trap was no system call the number is -1; going through s64 extends the sign, so the
    // 64-bit field reads as all ones and not as 0xffffffff.
    auto fill_entry = [&](u64* nr, u64* args) {
        *nr = u64(s64(trap_is_syscall(regs) ? syscall_get_nr(regs) : -1));
        // The arguments are fetched as machine words and widened one by one, because the record
        // has 64-bit fields on every architecture.
        unsigned long a[6];
        syscall_get_arguments(regs, a);
        for (unsigned i = 0; i < 6; ++i)
            args[i] = a[i];
    };
    const kernel_siginfo* si = child->stop_siginfo;
    // The 0x80 is added by ptrace_report_syscall() only if the tracer set PT_TRACESYSGOOD. Without
    // that option a system-call stop has plain SIGTRAP as its code and gets the common head only.
    if (regs && si && si->si_code == (SIGTRAP | 0x80)) {
        if (child->ptrace_event_msg == PTRACE_EVENTMSG_SYSCALL_ENTRY) {
            info.op = PTRACE_SYSCALL_INFO_ENTRY;
            fill_entry(&info.entry.nr, info.entry.args);
            actual_size = __builtin_offsetof(ptrace_syscall_info, entry.args) + sizeof(info.entry.args);
        } else if (child->ptrace_event_msg == PTRACE_EVENTMSG_SYSCALL_EXIT) {
            info.op = PTRACE_SYSCALL_INFO_EXIT;
            long err = syscall_get_error(regs);
            // An error is reported as its negative code in rval, with is_error telling it apart
            // from a successful return that happens to have the same bits.
            info.exit.rval = err ? err : syscall_get_return_value(regs);
            info.exit.is_error = err != 0;
            // The record ends with the single byte of is_error, so trailing padding is not
            // counted.
            actual_size = __builtin_offsetof(ptrace_syscall_info, exit.is_error) + 1;
        }
    } else if (regs && si && si->si_code == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
        info.op = PTRACE_SYSCALL_INFO_SECCOMP;
        fill_entry(&info.seccomp.nr, info.seccomp.args);
        info.seccomp.ret_data = u32(child->ptrace_event_msg);
        actual_size = __builtin_offsetof(ptrace_syscall_info, seccomp.ret_data) + sizeof(info.seccomp.ret_data);
    }
    // With 80 valid bytes and a user_size of 16, 16 are copied and 80 returned. A user_size of 0
    // copies nothing and just asks for the length.
    unsigned long write_size = user_size < actual_size ? user_size : actual_size;
    if (write_size && copy_to_user(datavp, &info, write_size))
        return -EFAULT;
    return int(actual_size);
}

namespace {

int ptrace_detach(task_struct* child, unsigned long data)
{
    // The signal number is checked before anything changes, so a bad one leaves the tracee
    // attached and stopped.
    if (!valid_signal(data))
        return -EIO;
    ptrace_disable(child);
    bool dead;
    {
        irq_save_guard lock;
        WARN_ON_ONCE(!child->ptrace_flags || child->exit_state);
        // The signal to deliver once running again.
        child->exit_code = int(data);
        // exit_code must be set before this call, since the detach may wake the tracee, which then
        // picks the signal up.
        dead = __ptrace_detach(current, child);
    }
    // The release comes after the guard has ended. The reference taken by sys_ptrace() keeps the
    // structure valid until that function drops it.
    if (dead)
        release_task(child);
    return 0;
}

int ptrace_setoptions(task_struct* child, unsigned long data)
{
    if ((data & ~PTRACE_O_MASK) || (data & PTRACE_O_SUSPEND_SECCOMP))
        return -EINVAL;
    // The new set replaces the old one as a whole: options missing from data are switched off,
    // while the attach bits outside the mask stay.
    unsigned int flags = child->ptrace_flags & ~PT_OPT_FLAG_MASK;
    child->ptrace_flags = flags | unsigned(data << PTRACE_OPT_SHIFT);
    return 0;
}

// The siginfo belongs to the current stop and is null outside one, which gives -EINVAL. It is
// copied out under the lock, so that ptrace_request() can do the user copy, which may fault, after
// the unlock.
int ptrace_getsiginfo(task_struct* child, kernel_siginfo* info)
{
    unsigned long flags;
    if (!__lock_task_sighand(child, &flags))
        return -ESRCH;
    int ret = -EINVAL;
    if (child->stop_siginfo) {
        *info = *child->stop_siginfo;
        ret = 0;
    }
    unlock_task_sighand(child, flags);
    return ret;
}

// Changes the record in place, so the tracee sees the new contents when it leaves the stop.
int ptrace_setsiginfo(task_struct* child, const kernel_siginfo* info)
{
    unsigned long flags;
    if (!__lock_task_sighand(child, &flags))
        return -ESRCH;
    int ret = -EINVAL;
    if (child->stop_siginfo) {
        *child->stop_siginfo = *info;
        ret = 0;
    }
    unlock_task_sighand(child, flags);
    return ret;
}

// Everything that shapes the next run is set while the tracee is still stopped; the wake-up comes
// last, as the tracee may run at once.
int ptrace_resume(task_struct* child, long request, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    // Each resume states both flags anew. After PTRACE_SYSCALL a plain PTRACE_CONT clears the
    // flag, so the tracee no longer stops at system calls.
    if (request == PTRACE_SYSCALL)
        set_flag_of(child, TIF_SYSCALL_TRACE);
    else
        clear_flag_of(child, TIF_SYSCALL_TRACE);
    if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
        set_flag_of(child, TIF_SYSCALL_EMU);
    else
        clear_flag_of(child, TIF_SYSCALL_EMU);
    if (request == PTRACE_SINGLEBLOCK)
        user_enable_block_step(child);
    else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
        user_enable_single_step(child);
    else
        user_disable_single_step(child);
    unsigned long flags;
    if (__lock_task_sighand(child, &flags)) {
        // The tracee reads this as the answer to its stop: ptrace_report_syscall(), for one, sends
        // the signal again if it is not 0.
        child->exit_code = int(data);
        child->job_control &= ~JOB_TRACED;
        wake_up_state(child, unsigned(__TASK_TRACED));
        unlock_task_sighand(child, flags);
    }
    return 0;
}

// Copies queued signals without removing them, from position arg.off on. The lock is dropped
// between entries because the user copy may fault, so the queue can change during the call and the
// result is no snapshot.
int ptrace_peek_siginfo(task_struct* child, unsigned long addr, unsigned long data)
{
    ptrace_peeksiginfo_args arg;
    if (copy_from_user(&arg, reinterpret_cast<const void __user*>(addr), sizeof(arg)))
        return -EFAULT;
    if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;
    // Positions past what a queue could hold find nothing.
    if (arg.off > 0xffffffffull)
        return 0;
    sigpending* pending =
        (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
    int ret = 0;
    s32 i;
    for (i = 0; i < arg.nr;) {
        // Each pass walks from the head again. With arg.off 2 and i 1, off is 3: three entries are
        // passed while it counts down, and the fourth is taken.
        u64 off = arg.off + u64(i);
        kernel_siginfo info;
        bool found = false;
        unsigned long flags;
        if (!__lock_task_sighand(child, &flags))
            break;
        list_head* pos;
        list_for_each(pos, &pending->list) {
            if (!off--) {
                info = container_of(pos, sigqueue, list)->info;
                found = true;
                break;
            }
        }
        unlock_task_sighand(child, flags);
        if (!found)
            break;
        void __user* slot = reinterpret_cast<void __user*>(data + unsigned(i) * SIGINFO_USER_SIZE);
        if (copy_siginfo_to_user(slot, &info)) {
            ret = -EFAULT;
            break;
        }
        i++;
        // The entry just copied is already counted, so a signal to the tracer shortens the result
        // and loses nothing.
        if (signal_pending(current))
            break;
        cond_resched();
    }
    // Entries already delivered win over an error: if the second copy faults, the call returns 1,
    // and -EFAULT appears only when the first one fails.
    return i > 0 ? i : ret;
}

const user_regset* find_regset(const user_regset_view* view, unsigned type)
{
    for (unsigned i = 0; i < view->n; ++i) {
        if (view->regsets[i].core_note_type == type)
            return &view->regsets[i];
    }
    return nullptr;
}

// The address-length pair of the register-set requests.
struct user_iovec {
    // The address is 32 bits wide in this layout, which is shared with user space, and is widened
    // through uintptr_t before it becomes a pointer.
    u32 base;
    u32 len;
};

int ptrace_regset(task_struct* child, long request, unsigned type, user_iovec* kiov)
{
    const user_regset_view* view = task_user_regset_view(child);
    const user_regset* regset = find_regset(view, type);
    // The length has to be a whole number of registers, so that no register is written in part.
    if (!regset || (kiov->len % regset->size) != 0)
        return -EINVAL;
    // For 17 registers of 4 bytes the limit is 68, and a request for 100 is cut to that. The cut
    // length goes back to the caller through kiov.
    unsigned limit = regset->n * regset->size;
    if (kiov->len > limit)
        kiov->len = limit;
    void __user* base = reinterpret_cast<void __user*>(uintptr_t(kiov->base));
    if (request == PTRACE_GETREGSET)
        return copy_regset_to_user(child, view, unsigned(regset - view->regsets), 0, kiov->len, base);
    if (!regset->set)
        return -EOPNOTSUPP;
    if (!access_ok(base, kiov->len))
        return -EFAULT;
    return regset->set(child, regset, 0, kiov->len, nullptr, base);
}

}  // namespace

// Except for PTRACE_KILL and PTRACE_INTERRUPT, sys_ptrace() gets here with the child frozen in its
// stop, which is why many cases read its fields without a lock.
long ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    void __user* datavp = reinterpret_cast<void __user*>(data);
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
        return put_user(u32(child->ptrace_event_msg), static_cast<u32 __user*>(datavp));
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO: {
        kernel_siginfo info;
        int ret = ptrace_getsiginfo(child, &info);
        if (!ret)
            ret = copy_siginfo_to_user(datavp, &info);
        return ret;
    }
    case PTRACE_SETSIGINFO: {
        kernel_siginfo info;
        int ret = copy_siginfo_from_user(&info, datavp);
        if (!ret)
            ret = ptrace_setsiginfo(child, &info);
        return ret;
    }
    case PTRACE_GETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        // While a call runs under a temporary mask, blocked holds that one and saved_sigmask the
        // mask the task will return to. The tracer is shown the latter.
        const sigset_t* mask = child->restore_sigmask ? &child->saved_sigmask : &child->blocked;
        return copy_to_user(datavp, mask, sizeof(*mask)) ? -EFAULT : 0;
    }
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        sigset_t new_set;
        if (copy_from_user(&new_set, datavp, sizeof(new_set)))
            return -EFAULT;
        // These two cannot be blocked by any task, and a tracer must not get round that for its
        // tracee.
        sigdelset(&new_set, SIGKILL);
        sigdelset(&new_set, SIGSTOP);
        {
            irq_save_guard lock;
            child->blocked = new_set;
        }
        // Otherwise the saved mask would be put back later and overwrite the one just set.
        child->restore_sigmask = false;
        return 0;
    }
    case PTRACE_INTERRUPT: {
        if (!task_seized(child))
            return -EIO;
        unsigned long flags;
        if (!__lock_task_sighand(child, &flags))
            return -EIO;
        // A listening tracee is woken out of its stop to take the trap.
        if (task_set_jobctl_pending(child, JOB_TRAP_STOP))
            ptrace_signal_wake_up(child, child->job_control & JOB_LISTENING);
        unlock_task_sighand(child, flags);
        return 0;
    }
    case PTRACE_LISTEN: {
        if (!task_seized(child))
            return -EIO;
        unsigned long flags;
        if (!__lock_task_sighand(child, &flags))
            return -EIO;
        int ret = -EIO;
        const kernel_siginfo* si = child->stop_siginfo;
        // The event number sits above the low eight bits of si_code. Listening is allowed from a
        // STOP trap only; in any other stop the request fails with -EIO.
        if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
            child->job_control |= JOB_LISTENING;
            // A notification already owed ends the listening at once.
            if (child->job_control & JOB_TRAP_NOTIFY)
                ptrace_signal_wake_up(child, true);
            ret = 0;
        }
        unlock_task_sighand(child, flags);
        return ret;
    }
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        // The signal is sent whatever state the tracee is in, and the result is 0 even if it is
        // already exiting.
        send_sig_info(SIGKILL, SIGINFO_NONE, child);
        return 0;
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: {
        auto* uiov = static_cast<user_iovec __user*>(datavp);
        user_iovec kiov;
        if (!access_ok(uiov, sizeof(*uiov)) || copy_from_user(&kiov, uiov, sizeof(kiov)))
            return -EFAULT;
        int ret = ptrace_regset(child, request, unsigned(addr), &kiov);
        if (!ret)
            ret = put_user(kiov.len, &uiov->len);
        return ret;
    }
    case PTRACE_GET_SYSCALL_INFO:
        return ptrace_get_syscall_info(child, addr, datavp);
    case PTRACE_SECCOMP_GET_FILTER:
    case PTRACE_SECCOMP_GET_METADATA:
    case PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG:
    case PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG:
        return -EINVAL;
    default:
        return -EIO;
    }
}

// Finds the target and holds a reference to it throughout. All requests but the attaching ones
// must pass ptrace_check_attach() first, which also freezes the tracee.
long sys_ptrace(pt_regs* regs)
{
    long request = long(syscall_arg(regs, 0));
    int pid = int(syscall_arg(regs, 1));
    unsigned long addr = syscall_arg(regs, 2);
    unsigned long data = syscall_arg(regs, 3);
    // TRACEME concerns the caller itself, so the pid is not looked up and may be anything.
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();
    task_struct* child = find_get_task_by_vpid(pid);
    if (!child)
        return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        // KILL and INTERRUPT have to work on a running tracee, so for them being its tracer is
        // enough.
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            // After a successful detach the task is no longer the caller's and may be running, so
            // it is left alone. A failed detach leaves it frozen, and it has to be unfrozen like
            // after any other request.
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}

}  // namespace orvek
