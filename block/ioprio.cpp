// I/O priorities: a task's effective priority, the checks on a new one, and
// the ioprio_set and ioprio_get system calls over a thread, a process group
// or every thread of a user.
#include <orvek/arch/ptrace.h>
#include <orvek/blkdev.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/iocontext.h>
#include <orvek/ioprio.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/uidgid.h>

namespace orvek {

int ioprio_check_cap(int ioprio)
{
    switch (IOPRIO_PRIO_CLASS(ioprio)) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
            return -EPERM;
        return 0;
    case IOPRIO_CLASS_BE:
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return IOPRIO_PRIO_LEVEL(ioprio) ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

namespace {

// Calls fn for every thread of the process group; fn returning false stops
// the walk.
template <typename Fn>
void for_each_pgrp_thread(pid* grp, Fn fn)
{
    if (!grp)
        return;
    for (hlist_node* n = grp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        task_struct* leader = task_of_pid_link(n, PIDTYPE_PGID);
        task_struct* t;
        for_each_thread(leader, t)
        {
            if (!fn(t))
                return;
        }
    }
}

// Calls fn for every thread with this real user ID and an ID in the
// caller's PID namespace; fn returning false stops the walk.
template <typename Fn>
void for_each_user_thread(kuid_t uid, Fn fn)
{
    pid_namespace* ns = task_active_pid_ns(current);
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct* leader = container_of(pos, task_struct, tasks);
        task_struct* t;
        for_each_thread(leader, t)
        {
            if (rcu_dereference(t->objective_cred)->uid != uid || !ns || !__task_pid_nr_ns(t, PIDTYPE_PID, ns))
                continue;
            if (!fn(t))
                return;
        }
    }
}

// A USER target: who mapped through the caller's user namespace into *uid,
// and the user record, the caller's own for who 0, else the one of *uid (a
// reference the caller drops); null (-ESRCH) for an unmappable ID or no
// record.
user_struct* ioprio_user(int who, kuid_t* uid)
{
    *uid = make_kuid(current_user_ns(), u32(who));
    if (!uid_valid(*uid))
        return nullptr;
    if (!who)
        return get_uid(current_cred()->user);
    return find_user(*uid);
}

pid* ioprio_pgrp(int who) { return who ? find_vpid(who) : task_pid_type(current, PIDTYPE_PGID); }

long ioprio_set_target(int which, int who, int ioprio)
{
    long ret = -ESRCH;
    switch (which) {
    case IOPRIO_WHO_PROCESS:
        if (task_struct* p = who ? find_task_by_vpid(who) : current)
            ret = set_task_ioprio(p, ioprio);
        return ret;
    case IOPRIO_WHO_PGRP:
        for_each_pgrp_thread(ioprio_pgrp(who), [&](task_struct* p) {
            ret = set_task_ioprio(p, ioprio);
            return ret == 0;
        });
        return ret;
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        user_struct* user = ioprio_user(who, &uid);
        if (!user)
            return -ESRCH;
        // With who 0 the threads are those of the ID 0 maps to, while the
        // record looked up is the caller's own.
        for_each_user_thread(uid, [&](task_struct* p) {
            ret = set_task_ioprio(p, ioprio);
            return ret == 0;
        });
        free_uid(user);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

// The highest of two effective priorities: the smaller 16-bit value (the
// class decides first, then the hint and the level).
long ioprio_best(long ret, task_struct* p)
{
    int prio = __get_task_ioprio(p);
    return ret < 0 || u16(prio) < u16(ret) ? prio : ret;
}

long ioprio_get_target(int which, int who)
{
    long ret = -ESRCH;
    switch (which) {
    case IOPRIO_WHO_PROCESS:
        if (task_struct* p = who ? find_task_by_vpid(who) : current)
            ret = p->io_context ? p->io_context->ioprio : IOPRIO_DEFAULT;
        return ret;
    case IOPRIO_WHO_PGRP:
        for_each_pgrp_thread(ioprio_pgrp(who), [&](task_struct* p) {
            ret = ioprio_best(ret, p);
            return true;
        });
        return ret;
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        user_struct* user = ioprio_user(who, &uid);
        if (!user)
            return -ESRCH;
        for_each_user_thread(user->uid, [&](task_struct* p) {
            ret = ioprio_best(ret, p);
            return true;
        });
        free_uid(user);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

}  // namespace

long sys_ioprio_set(pt_regs* regs)
{
    int which = int(syscall_arg(regs, 0));
    int who = int(syscall_arg(regs, 1));
    int ioprio = int(syscall_arg(regs, 2));
    if (int err = ioprio_check_cap(ioprio))
        return err;
    rcu_read_guard g;
    return ioprio_set_target(which, who, ioprio);
}

long sys_ioprio_get(pt_regs* regs)
{
    int which = int(syscall_arg(regs, 0));
    int who = int(syscall_arg(regs, 1));
    rcu_read_guard g;
    return ioprio_get_target(which, who);
}

}  // namespace orvek
