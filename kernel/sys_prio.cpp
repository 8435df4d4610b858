// Nice values by process, process group or user, and the moves of a
// process between process groups and sessions.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/process_calls.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/tty.h>
#include <orvek/uidgid.h>

namespace orvek {

namespace {

// Serves the calls that read and set nice values and those that read and change process groups and
// sessions. Both nice calls pass a lambda to one target walker, which runs it on a single task, on
// the threads of a process group or on the tasks of a user, while the lambda folds the outcomes
// into one result. The group and session calls work on the pid links of tasks; the two that change
// links keep interrupts off from the first check to the last change. The session leader mark set
// by setsid is what later makes setpgid refuse the same process.
constexpr int MIN_NICE = -20;
constexpr int MAX_NICE = 19;

// Applies one target of setpriority and returns the new running result:
// a refusal replaces it, the first success turns -ESRCH into 0.
int set_one_prio(task_struct* p, int niceval, int error)
{
    const cred* c = current_cred();
    const cred* pcred = rcu_dereference(p->objective_cred);
    // The caller's effective uid must match the target's real or effective uid; failing that,
    // CAP_SYS_NICE is needed in the user namespace of the target's credentials.
    if (pcred->uid != c->euid && pcred->euid != c->euid && !ns_capable(pcred->user_ns, CAP_SYS_NICE))
        return -EPERM;
    // Only a lower value, which raises priority, has to pass can_nice: going from 0 to 5 skips it,
    // going from 5 to 0 does not.
    if (niceval < task_nice(p) && !can_nice(p, niceval))
        return -EACCES;
    if (int no_nice = cap_task_setnice(p, niceval))
        return no_nice;
    // An earlier refusal survives a later success, so a group with one -EPERM followed by a good
    // target still reports -EPERM.
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
    return error;
}

template <typename Fn>
void for_each_pid_task(pid* grp, pid_type type, Fn fn)
{
    if (!grp)
        return;
    for (hlist_node* n = grp->tasks[type].first; n; n = n->next) {
        task_struct* leader = task_of_pid_link(n, type);
        task_struct* t;
        // Nice values are set task by task, so fn has to see each thread of the linked process,
        // not just the linked task.
        for_each_thread(leader, t) fn(t);
    }
}

template <typename Fn>
void for_each_process_thread(Fn fn)
{
    // init_task holds the list head, so the walk starts behind it and init_task itself is not
    // visited.
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct* leader = container_of(pos, task_struct, tasks);
        task_struct* t;
        for_each_thread(leader, t) fn(t);
    }
}

// Calls fn for every target of (which, who); -ESRCH when a PRIO_USER id has
// no user record, else 0. which is already checked.
template <typename Fn>
int for_each_prio_target(int which, int who, Fn fn)
{
    pid_namespace* ns = task_active_pid_ns(current);
    switch (which) {
    case PRIO_PROCESS: {
        // Only the task with this number is touched, not its sibling threads. When there is none,
        // fn never runs and the caller's initial -ESRCH stands.
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
        return 0;
    }
    case PRIO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pid_type(current, PIDTYPE_PGID);
        for_each_pid_task(pgrp, PIDTYPE_PGID, fn);
        return 0;
    }
    default: {
        const cred* c = current_cred();
        kuid_t uid = who ? make_kuid(c->user_ns, u32(who)) : c->uid;
        user_struct* user = nullptr;
        // The caller's own uid needs no lookup. The record found for another uid is kept until the
        // walk ends and then given back with free_uid.
        if (uid != c->uid) {
            user = find_user(uid);
            if (!user)
                return -ESRCH;
        }
        for_each_process_thread([&](task_struct* t) {
            // Tasks that have no number in the caller's pid namespace are passed over, even when
            // the uid matches.
            if (rcu_dereference(t->objective_cred)->uid == uid && ns && __task_pid_nr_ns(t, PIDTYPE_PID, ns))
                fn(t);
        });
        if (user)
            free_uid(user);
        return 0;
    }
    }
}

// Whether a task of some process is attached to p as a process group.
bool has_group_members(pid* p) { return p && pid_has_task(p, PIDTYPE_PGID); }

}  // namespace

long sys_setpriority(pt_regs* regs)
{
    unsigned int which = unsigned(syscall_arg(regs, 0));
    int who = int(syscall_arg(regs, 1));
    int niceval = int(syscall_arg(regs, 2));
    if (which > unsigned(PRIO_USER))
        return -EINVAL;
    // Values out of range are clamped, not refused: -100 becomes -20 and 50 becomes 19.
    niceval = niceval < MIN_NICE ? MIN_NICE : niceval > MAX_NICE ? MAX_NICE : niceval;

    int error = -ESRCH;
    rcu_read_guard rcu;
    int lookup = for_each_prio_target(int(which), who, [&](task_struct* p) { error = set_one_prio(p, niceval, error); });
    return lookup ? lookup : error;
}

long sys_getpriority(pt_regs* regs)
{
    unsigned int which = unsigned(syscall_arg(regs, 0));
    int who = int(syscall_arg(regs, 1));
    if (which > unsigned(PRIO_USER))
        return -EINVAL;
    long retval = -ESRCH;
    rcu_read_guard rcu;
    int lookup = for_each_prio_target(int(which), who, [&](task_struct* p) {
        // Nice 19 to -20 becomes 1 to 40, so a valid result is always positive and cannot be
        // mistaken for an error number. Of several targets the one with the highest priority
        // decides the result.
        long niceval = 20 - task_nice(p);
        if (niceval > retval)
            retval = niceval;
    });
    return lookup ? lookup : retval;
}

long sys_setpgid(pt_regs* regs)
{
    int pid_nr = int(syscall_arg(regs, 0));
    int pgid = int(syscall_arg(regs, 1));
    task_struct* group_leader = current->group_leader;
    if (!pid_nr)
        pid_nr = __task_pid_nr_ns(group_leader, PIDTYPE_PID, nullptr);
    // With both arguments 0 the request is for a group numbered after the caller's own process.
    if (!pgid)
        pgid = pid_nr;
    if (pgid < 0)
        return -EINVAL;

    rcu_read_lock();
    unsigned long irq = local_irq_save();
    int err = -ESRCH;
    task_struct* p = find_task_by_vpid(pid_nr);
    pid* pgrp = nullptr;
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;
    // A child can be moved only inside the caller's session and only until it calls exec, which is
    // what PF_FORKNOEXEC tells.
    if (p->real_parent && p->real_parent->signal == current->signal) {
        err = -EPERM;
        if (task_pid_type(p, PIDTYPE_SID) != task_pid_type(group_leader, PIDTYPE_SID))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        // The target is not a child, so the caller's own process is the only one still allowed.
        if (p != group_leader)
            goto out;
    }
    err = -EPERM;
    if (p->signal->leader)
        goto out;
    pgrp = task_pid(p);
    // A pgid equal to the target's number founds a group and needs no check. Joining another group
    // needs an existing member, and that member must be in the caller's session.
    if (pgid != pid_nr) {
        pgrp = find_vpid(pgid);
        if (!has_group_members(pgrp))
            goto out;
        task_struct* g = pid_task(pgrp, PIDTYPE_PGID);
        if (!g || task_pid_type(g, PIDTYPE_SID) != task_pid_type(group_leader, PIDTYPE_SID))
            goto out;
    }
    if (task_pid_type(p, PIDTYPE_PGID) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    local_irq_restore(irq);
    rcu_read_unlock();
    return err;
}

namespace {

long do_getpgid_or_sid(int pid_nr, pid_type type)
{
    rcu_read_guard rcu;
    // Number 0 means the caller, which is how sys_getpgrp shares this path.
    task_struct* p = pid_nr ? find_task_by_vpid(pid_nr) : current;
    long ret = -ESRCH;
    if (p) {
        // The boot task's group and session are the record numbered 0,
        // which processes that never left them (init first) still report.
        if (pid* grp = task_pid_type(p, type))
            ret = pid_vnr(grp);
    }
    return ret;
}

}  // namespace

long sys_getpgid(pt_regs* regs) { return do_getpgid_or_sid(int(syscall_arg(regs, 0)), PIDTYPE_PGID); }
long sys_getsid(pt_regs* regs) { return do_getpgid_or_sid(int(syscall_arg(regs, 0)), PIDTYPE_SID); }
long sys_getpgrp(pt_regs*) { return do_getpgid_or_sid(0, PIDTYPE_PGID); }

int ksys_setsid()
{
    task_struct* group_leader = current->group_leader;
    pid* sid = task_pid(group_leader);
    int session = pid_vnr(sid);
    int err = -EPERM;
    unsigned long irq = local_irq_save();
    if (group_leader->signal->leader)
        goto out;
    // No process group may already carry the new session's id.
    if (has_group_members(sid))
        goto out;
    // Both refusals lie behind this point, so the mark and the two links change together or not at
    // all. The mark also makes a second setsid fail.
    group_leader->signal->leader = true;
    if (task_pid_type(group_leader, PIDTYPE_SID) != sid)
        change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pid_type(group_leader, PIDTYPE_PGID) != sid)
        change_pid(group_leader, PIDTYPE_PGID, sid);
    proc_clear_tty(group_leader);
    err = session;
out:
    local_irq_restore(irq);
    return err;
}

long sys_setsid(pt_regs*) { return ksys_setsid(); }

}  // namespace orvek
