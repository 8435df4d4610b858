// Ending tasks: do_exit, the hand-over of children, zombies and reaping, and
// the wait calls with their status encoding.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs_struct.h>
#include <orvek/futex.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/iocontext.h>
#include <orvek/ipc_namespace.h>
#include <orvek/irqflags.h>
#include <orvek/kobject.h>
#include <orvek/kthread.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/nsproxy.h>
#include <orvek/oom.h>
#include <orvek/page_layout.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/posix-timers.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/ptrace.h>
#include <orvek/random.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/rcuwait.h>
#include <orvek/resource.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/sysfs.h>
#include <orvek/task_work.h>
#include <orvek/tty.h>
#include <orvek/uaccess.h>
#include <orvek/writeback.h>

namespace orvek {

atomic_t oops_count;
unsigned oops_limit = 10000;

namespace {

constinit ctl_table kern_exit_table[] = {
    {.procname = "oops_limit", .data = &oops_limit, .maxlen = sizeof(oops_limit), .mode = 0644,
     .proc_handler = proc_douintvec},
};

__init int kernel_exit_sysctls_init()
{
    register_sysctl_init("kernel", kern_exit_table, "kern_exit_table");
    return 0;
}
subsys_initcall(kernel_exit_sysctls_init);

ssize_t oops_count_show(kobject*, kobj_attribute*, char* page)
{
    return sysfs_emit(page, "%d\n", atomic_read(&oops_count));
}

constinit kobj_attribute oops_count_attr = {.attr = {.name = "oops_count", .mode = 0444}, .show = oops_count_show};

}  // namespace

int kernel_exit_sysfs_init()
{
    sysfs_add_file_to_group(kernel_kobj, &oops_count_attr.attr, nullptr);
    return 0;
}
late_initcall(kernel_exit_sysfs_init);

namespace {

struct wait_opts {
    pid_type wo_type;
    int wo_flags;
    pid* wo_pid;
    waitid_info* wo_info;
    int wo_stat;
    rusage* wo_rusage;
    wait_entry child_wait;
    int notask_error;
};

void __unhash_process(task_struct* p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_TGID);
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        process_counts--;
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

void __exit_signal(task_struct* tsk)
{
    signal_struct* sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    posix_cpu_timers_exit(tsk);
    if (group_dead) {
        posix_cpu_timers_exit_group(tsk);
        flush_sigqueue(&sig->shared_pending);
        // Dropping the last reference only queues the free, so it may
        // happen here with interrupts off.
        tty_kref_put(sig->tty);
        sig->tty = nullptr;
    } else if (sig->notify_count > 0 && !--sig->notify_count) {
        if (sig->exec_task)
            wake_up_process(sig->exec_task);
    }
    if (!group_dead && tsk == sig->next_target)
        sig->next_target = next_thread(tsk);
    // How long the task ran is a little unpredictable: stir it in.
    add_device_randomness(&tsk->se.sum_exec_runtime, sizeof tsk->se.sum_exec_runtime);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    flush_sigqueue(&tsk->pending);
    sighand_struct* sh = tsk->sighand;
    tsk->sighand = nullptr;
    __cleanup_sighand(sh);
    tsk->ti.flags &= ~TIF_SIGPENDING;
}

// The first thread of p's process that is not exiting, or null.
task_struct* find_alive_thread(task_struct* p)
{
    task_struct* t;
    for_each_thread(p, t) {
        if (!(t->flags & PF_EXITING))
            return t;
    }
    return nullptr;
}

// Called with interrupts off; when the namespace's init group dies, they
// are turned on while the namespace's other processes are killed and
// reaped.
task_struct* find_child_reaper(task_struct* father, list_head* dead)
{
    pid_namespace* ns = task_active_pid_ns(father);
    task_struct* reaper = ns->child_reaper;
    if (reaper != father)
        return reaper;
    reaper = find_alive_thread(father);
    if (reaper) {
        ns->child_reaper = reaper;
        return reaper;
    }
    local_irq_enable();
    while (!list_empty(dead)) {
        task_struct* p = container_of(dead->next, task_struct, tracee_link);
        list_del_init(&p->tracee_link);
        release_task(p);
    }
    zap_pid_ns_processes(ns);
    local_irq_disable();
    return father;
}

task_struct* find_new_reaper(task_struct* father, task_struct* child_reaper)
{
    task_struct* thread = find_alive_thread(father);
    if (thread)
        return thread;
    if (father->signal->has_child_subreaper) {
        unsigned level = task_pid(father)->level;
        for (task_struct* reaper = father->real_parent;
             reaper != &init_task && task_pid(reaper) && task_pid(reaper)->level == level;
             reaper = reaper->real_parent) {
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

bool will_become_orphaned_pgrp(pid* pgrp, task_struct* ignored_task);

// Whether a member of the process group is stopped by job control.
bool has_stopped_jobs(pid* pgrp)
{
    for (hlist_node* n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        if (task_of_pid_link(n, PIDTYPE_PGID)->signal->group_flags & GRP_STOP_STOPPED)
            return true;
    }
    return false;
}

// A process group that an exit or a re-parenting orphans gets SIGHUP and
// SIGCONT when some member is stopped: nobody else could continue it.
void kill_orphaned_pgrp(task_struct* tsk, task_struct* parent)
{
    pid* pgrp = task_pid_type(tsk, PIDTYPE_PGID);
    task_struct* ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pid_type(parent, PIDTYPE_PGID) != pgrp &&
        task_pid_type(parent, PIDTYPE_SID) == task_pid_type(tsk, PIDTYPE_SID) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        __kill_pgrp_info(SIGHUP, SIGINFO_KERNEL, pgrp);
        __kill_pgrp_info(SIGCONT, SIGINFO_KERNEL, pgrp);
    }
}

void reparent_leader(task_struct* father, task_struct* p, list_head* dead)
{
    if (p->exit_state == EXIT_DEAD)
        return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace_flags && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->tracee_link, dead);
        }
    }
    // The child's process group may have lost its last parent in another
    // group of the session.
    kill_orphaned_pgrp(p, father);
}

void forget_original_parent(task_struct* father, list_head* dead)
{
    task_struct* reaper = find_child_reaper(father, dead);
    if (list_empty(&father->children))
        return;
    reaper = find_new_reaper(father, reaper);
    list_head* pos;
    list_for_each(pos, &father->children) {
        task_struct* p = container_of(pos, task_struct, sibling);
        task_struct* t;
        for_each_thread(p, t) {
            t->real_parent = reaper;
            BUG_ON((!t->ptrace_flags) != (t->tracer == father));
            if (!t->ptrace_flags)
                t->tracer = t->real_parent;
            if (t->pdeath_signal)
                group_send_sig_info(t->pdeath_signal, SIGINFO_NONE, t, PIDTYPE_TGID);
        }
        if (!same_thread_group(reaper, father))
            reparent_leader(father, p, dead);
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct* tsk, bool group_dead)
{
    LIST_HEAD(dead);
    unsigned long irq = local_irq_save();
    if (!list_empty(&tsk->tracees))
        exit_ptrace(tsk, &dead);
    forget_original_parent(tsk, &dead);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);
    tsk->exit_state = EXIT_ZOMBIE;
    bool autoreap;
    if (tsk->ptrace_flags) {
        // The tracer hears of the death first; a process traced by its own
        // parent's group reports with the signal the parent asked for.
        bool own_parent = same_thread_group(tsk->tracer, tsk->real_parent);
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && own_parent ? tsk->exit_signal : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    if (autoreap) {
        tsk->exit_state = EXIT_DEAD;
        list_add(&tsk->tracee_link, &dead);
    }
    if (tsk->signal->notify_count < 0 && tsk->signal->exec_task)
        wake_up_process(tsk->signal->exec_task);
    local_irq_restore(irq);
    while (!list_empty(&dead)) {
        task_struct* p = container_of(dead.next, task_struct, tracee_link);
        list_del_init(&p->tracee_link);
        release_task(p);
    }
}

// A process that is exiting as a whole reports its group's code (which a
// PID namespace's reboot may have set), a thread its own.
int wait_status(const task_struct* p)
{
    return (p->signal->group_flags & GRP_EXITING) ? p->signal->group_exit_code : p->exit_code;
}

bool eligible_pid(wait_opts* wo, task_struct* p)
{
    return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

int eligible_child(wait_opts* wo, bool ptrace, task_struct* p)
{
    if (!eligible_pid(wo, p))
        return 0;
    if (ptrace || (wo->wo_flags & __WALL))
        return 1;
    if ((p->exit_signal != SIGCHLD) ^ ((wo->wo_flags & __WCLONE) != 0))
        return 0;
    return 1;
}

// The id and real uid a report gives of p.
int report_id(task_struct* p, u32* uid)
{
    *uid = p->objective_cred ? from_kuid_munged(current_user_ns(), p->objective_cred->uid) : 0;
    return __task_pid_nr_ns(p, PIDTYPE_PID, nullptr);
}

// The usage of p's process and its reaped children, when the waiter asked.
void fill_rusage(wait_opts* wo, task_struct* p)
{
    if (wo->wo_rusage)
        getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
}

// The cause and status of an exit with wait status `status`.
void fill_exit_info(wait_opts* wo, int status, int pid, u32 uid)
{
    if (!wo->wo_info)
        return;
    if ((status & 0x7f) == 0) {
        wo->wo_info->cause = CLD_EXITED;
        wo->wo_info->status = status >> 8;
    } else {
        wo->wo_info->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
        wo->wo_info->status = status & 0x7f;
    }
    wo->wo_info->pid = pid;
    wo->wo_info->uid = uid;
}

int wait_task_zombie(wait_opts* wo, task_struct* p)
{
    if (!(wo->wo_flags & WEXITED))
        return 0;
    u32 uid;
    int pid = report_id(p, &uid);
    int status = wait_status(p);
    if (wo->wo_flags & WNOWAIT) {
        get_task_struct(p);
        fill_rusage(wo, p);
        put_task_struct(p);
        fill_exit_info(wo, status, pid, uid);
        return pid;
    }
    unsigned long irq = local_irq_save();
    if (p->exit_state != EXIT_ZOMBIE) {
        local_irq_restore(irq);
        return 0;
    }
    // A tracer that is not the real parent collects the death first; the
    // real parent is told afterwards.
    int state = (thread_group_leader(p) && !same_thread_group(p->tracer, p->real_parent)) ? EXIT_TRACE
                                                                                        : EXIT_DEAD;
    p->exit_state = state;
    if (state == EXIT_DEAD && thread_group_leader(p) && !same_thread_group(p->real_parent, p)) {
        signal_struct* psig = current->signal;
        signal_struct* sig = p->signal;
        // The dead process's times as its own usage reports them: scaled
        // to its run time, so a child that ran between ticks still counts.
        u64 tgutime, tgstime;
        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cinblock += sig->inblock + sig->cinblock;
        psig->coublock += sig->oublock + sig->coublock;
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
    }
    local_irq_restore(irq);
    fill_rusage(wo, p);
    wo->wo_stat = status;
    fill_exit_info(wo, status, pid, uid);
    if (state == EXIT_TRACE) {
        irq = local_irq_save();
        if (p->ptrace_flags)
            __ptrace_unlink(p);
        state = EXIT_ZOMBIE;
        if (do_notify_parent(p, p->exit_signal))
            state = EXIT_DEAD;
        p->exit_state = state;
        local_irq_restore(irq);
    }
    if (state == EXIT_DEAD)
        release_task(p);
    return pid;
}

// A process stopped by job control, or a tracee in a ptrace stop for its
// tracer, reported once (WNOWAIT: kept).
int wait_task_stopped(wait_opts* wo, bool ptrace, task_struct* p)
{
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    int exit_code;
    u32 uid;
    int pid;
    {
        irq_save_guard irq;
        signal_struct* sig = p->signal;
        int* code_at = nullptr;
        if (ptrace) {
            if ((p->job_control & JOB_TRACED) && !(p->job_control & JOB_LISTENING))
                code_at = &p->exit_code;
        } else if (sig->group_flags & GRP_STOP_STOPPED) {
            code_at = &sig->group_exit_code;
        }
        exit_code = code_at ? *code_at : 0;
        if (!exit_code)
            return 0;
        if (!(wo->wo_flags & WNOWAIT))
            *code_at = 0;
        pid = report_id(p, &uid);
    }
    get_task_struct(p);
    fill_rusage(wo, p);
    put_task_struct(p);
    if (!(wo->wo_flags & WNOWAIT))
        wo->wo_stat = (exit_code << 8) | 0x7f;
    if (wo->wo_info) {
        wo->wo_info->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
        wo->wo_info->status = exit_code;
        wo->wo_info->pid = pid;
        wo->wo_info->uid = uid;
    }
    return pid;
}

// A stopped process that was continued, reported once (WNOWAIT: kept).
int wait_task_continued(wait_opts* wo, task_struct* p)
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    signal_struct* sig = p->signal;
    if (!(sig->group_flags & GRP_STOP_CONTINUED))
        return 0;
    u32 uid;
    int pid;
    {
        irq_save_guard irq;
        if (!(sig->group_flags & GRP_STOP_CONTINUED))
            return 0;
        if (!(wo->wo_flags & WNOWAIT))
            sig->group_flags &= ~GRP_STOP_CONTINUED;
        pid = report_id(p, &uid);
    }
    get_task_struct(p);
    fill_rusage(wo, p);
    put_task_struct(p);
    if (!wo->wo_info) {
        wo->wo_stat = 0xffff;
    } else {
        wo->wo_info->cause = CLD_CONTINUED;
        wo->wo_info->status = SIGCONT;
        wo->wo_info->pid = pid;
        wo->wo_info->uid = uid;
    }
    return pid;
}

int wait_consider_task(wait_opts* wo, bool ptrace, task_struct* p)
{
    int exit_state = READ_ONCE(p->exit_state);
    if (exit_state == EXIT_DEAD)
        return 0;
    int ret = eligible_child(wo, ptrace, p);
    if (!ret)
        return ret;
    if (exit_state == EXIT_TRACE) {
        // Its tracer is collecting it; the real parent will hear of it.
        if (!ptrace)
            wo->notask_error = 0;
        return 0;
    }
    // Traced by a thread of its own parent's process: the parent sees the
    // tracer's view.
    if (!ptrace && p->ptrace_flags && same_thread_group(p->tracer, p->real_parent))
        ptrace = true;
    if (exit_state == EXIT_ZOMBIE) {
        if ((thread_group_empty(p) || !thread_group_leader(p)) && (ptrace || !p->ptrace_flags))
            return wait_task_zombie(wo, p);
        // A zombie leader whose threads still run (its group may stop), or
        // a traced zombie, which its tracer collects first.
        if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }
    ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

int do_wait_thread(wait_opts* wo, task_struct* tsk)
{
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &tsk->children) {
        int ret = wait_consider_task(wo, false, container_of(pos, task_struct, sibling));
        if (ret)
            return ret;
    }
    list_for_each_safe(pos, n, &tsk->tracees) {
        int ret = wait_consider_task(wo, true, container_of(pos, task_struct, tracee_link));
        if (ret)
            return ret;
    }
    return 0;
}

bool is_effectively_child(wait_opts* wo, bool ptrace, task_struct* target)
{
    task_struct* parent = ptrace ? target->tracer : target->real_parent;
    task_struct* cur = current;
    return cur == parent || (!(wo->wo_flags & __WNOTHREAD) && same_thread_group(cur, parent));
}

int do_wait_pid(wait_opts* wo)
{
    task_struct* target = pid_task(wo->wo_pid, PIDTYPE_TGID);
    if (target && is_effectively_child(wo, false, target)) {
        int ret = wait_consider_task(wo, false, target);
        if (ret)
            return ret;
    }
    target = pid_task(wo->wo_pid, PIDTYPE_PID);
    if (target && target->ptrace_flags && is_effectively_child(wo, true, target))
        return wait_consider_task(wo, true, target);
    return 0;
}

int child_wait_callback(wait_entry* wait, unsigned, int, void* key)
{
    wait_opts* wo = container_of(wait, wait_opts, child_wait);
    auto* p = static_cast<task_struct*>(key);
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->task != p->tracer)
        return 0;
    return wake_up_process(static_cast<task_struct*>(wait->task)) ? 1 : 0;
}

long do_wait(wait_opts* wo)
{
    task_struct* cur = current;
    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.task = cur;
    add_wait_queue(&cur->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_has_task(wo->wo_pid, wo->wo_type))) {
            retval = -ECHILD;
            break;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        retval = 0;
        if (wo->wo_type == PIDTYPE_PID) {
            retval = do_wait_pid(wo);
        } else {
            task_struct* tsk = cur;
            do {
                retval = do_wait_thread(wo, tsk);
                if (retval || (wo->wo_flags & __WNOTHREAD))
                    break;
                tsk = next_thread(tsk);
            } while (tsk != cur && !thread_group_empty(cur));
        }
        if (retval)
            break;
        retval = wo->notask_error;
        if (retval || (wo->wo_flags & WNOHANG))
            break;
        if (cur->ti.flags & (TIF_NOTIFY_SIGNAL | TIF_SIGPENDING)) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&cur->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

}  // namespace

void release_task(task_struct* p)
{
    for (;;) {
        dec_rlimit_ucounts(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
        unsigned long irq = local_irq_save();
        BUG_ON(!list_empty(&p->tracees));
        if (p->ptrace_flags)
            __ptrace_unlink(p);
        BUG_ON(!list_empty(&p->tracee_link));
        pid* thread_pid = get_pid(p->thread_pid);
        __exit_signal(p);
        bool zap = false;
        task_struct* leader = p->group_leader;
        if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
            zap = do_notify_parent(leader, leader->exit_signal);
            if (zap)
                leader->exit_state = EXIT_DEAD;
        }
        local_irq_restore(irq);
        proc_flush_pid(thread_pid);
        put_pid(thread_pid);
        put_task_struct_rcu_user(p);
        if (!zap)
            return;
        p = leader;
    }
}

void __wake_up_parent(task_struct* p, task_struct* parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

bool thread_group_exited(pid* p)
{
    rcu_read_guard rcu;
    task_struct* task = pid_task(p, PIDTYPE_TGID);
    bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
    return exited;
}

namespace {

// Whether the process group has no member whose parent is in another group
// of the same session (ignoring one task): then no job control can reach it.
bool will_become_orphaned_pgrp(pid* pgrp, task_struct* ignored_task)
{
    if (!pgrp)
        return true;
    for (hlist_node* n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        task_struct* p = task_of_pid_link(n, PIDTYPE_PGID);
        if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || p->real_parent->tgid == 1)
            continue;
        task_struct* parent = p->real_parent;
        if (task_pid_type(parent, PIDTYPE_PGID) != pgrp &&
            task_pid_type(parent, PIDTYPE_SID) == task_pid_type(p, PIDTYPE_SID))
            return false;
    }
    return true;
}

// The exit path's side of a core dump: a thread of a process whose dump is
// being written leaves its registers to the dumper (when it dies of the
// signal) and sleeps until the dumper has written them.
void coredump_task_exit(task_struct* tsk)
{
    core_dump_rendezvous* cs;
    {
        unsigned long irq = local_irq_save();
        tsk->flags |= PF_POSTCOREDUMP;
        cs = tsk->signal->core_dump_state;
        local_irq_restore(irq);
    }
    if (!cs || (tsk->flags & (PF_IO_WORKER | PF_USER_WORKER)) == PF_USER_WORKER)
        return;
    core_dump_waiter self;
    self.task = tsk;
    if (tsk->flags & PF_SIGNALED)
        self.next = xchg(&cs->dumper.next, &self);
    else
        self.task = nullptr;
    if (atomic_dec_and_test(&cs->nr_threads))
        complete(&cs->startup);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FREEZABLE);
        if (!READ_ONCE(self.task))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

}  // namespace

bool is_current_pgrp_orphaned() { return will_become_orphaned_pgrp(task_pid_type(current, PIDTYPE_PGID), nullptr); }

void do_exit(long code)
{
    task_struct* tsk = current;
    WARN_ON(irqs_disabled());
    {
        unsigned long irq = local_irq_save();
        signal_struct* sig = tsk->signal;
        if (!--sig->quick_threads && !(sig->group_flags & GRP_EXITING)) {
            sig->group_flags = GRP_EXITING;
            sig->group_exit_code = int(code);
            sig->group_stop_count = 0;
        }
        local_irq_restore(irq);
    }
    // A block plug left over would keep its requests from ever starting.
    WARN_ON(tsk->plug);
    coredump_task_exit(tsk);
    ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));
    exit_signals(tsk);
    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead && tsk->tgid == 1)
        panic("Attempted to kill init! exitcode=0x%08x\n",
              unsigned(tsk->signal->group_exit_code ? tsk->signal->group_exit_code : int(code)));
    if (group_dead) {
        // The process's timers go with its last thread, and its peak
        // resident size is kept for its parent's usage figures.
        hrtimer_cancel(&tsk->signal->real_timer);
        exit_itimers(tsk);
        if (tsk->mm) {
            update_hiwater_rss(tsk->mm);
            if (tsk->signal->maxrss < tsk->mm->peak_rss)
                tsk->signal->maxrss = tsk->mm->peak_rss;
        }
    }
    tsk->exit_code = int(code);
    if (mm_struct* mm = tsk->mm) {
        // The release clears the child-TID word and completes a vfork
        // parent's wait. The task keeps running on the space as its active
        // one until it switches away, so it holds a refs reference, which
        // the switch drops.
        exit_mm_release(tsk, mm);
        mmgrab(mm);
        BUG_ON(mm != tsk->active_mm);
        local_irq_disable();
        tsk->dumpable_at_exit = (mm->mm_flags & MMF_DUMP_MODE) == SUID_DUMP_USER;
        tsk->mm = nullptr;
        membarrier_update_current_mm(nullptr);
        local_irq_enable();
        mmput(mm);
        if (READ_ONCE(tsk->ti.flags) & TIF_MEMDIE)
            exit_oom_victim();
    } else if (completion* vd = tsk->vfork_done) {
        // A kernel thread's stopper waits here.
        tsk->vfork_done = nullptr;
        complete_all(vd);
    }
    exit_sem(tsk);
    exit_shm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    // A session leader's exit releases its controlling terminal.
    if (group_dead)
        disassociate_ctty(1);
    exit_task_namespaces(tsk);
    exit_task_work(tsk);
    exit_tasks_rcu_start();
    exit_notify(tsk, group_dead);
    // What is left only this task itself uses; the parent has been told.
    if (tsk->io_context)
        exit_io_context(tsk);
    if (tsk->splice_pipe) {
        free_pipe_info(tsk->splice_pipe);
        tsk->splice_pipe = nullptr;
    }
    if (tsk->task_frag.page) {
        put_page(tsk->task_frag.page);
        tsk->task_frag.page = nullptr;
    }
    exit_task_stack_account(tsk);
    // Pages the task dirtied since its last throttle check are charged to
    // the next writer.
    dirty_throttle_exit_leak(static_cast<unsigned long>(tsk->nr_dirtied));
    // A task that exits inside a tasks-trace read section leaves it here,
    // so that no grace period waits on a task that is gone.
    exit_tasks_rcu_finish();
    do_task_dead();
}

void do_group_exit(int exit_code)
{
    signal_struct* sig = current->signal;
    if (sig->group_flags & GRP_EXITING) {
        exit_code = sig->group_exit_code;
    } else if (sig->exec_task) {
        exit_code = 0;
    } else {
        unsigned long irq = local_irq_save();
        if (sig->group_flags & GRP_EXITING) {
            exit_code = sig->group_exit_code;
        } else if (sig->exec_task) {
            exit_code = 0;
        } else {
            sig->group_exit_code = exit_code;
            sig->group_flags = GRP_EXITING;
            zap_other_threads(current);
        }
        local_irq_restore(irq);
    }
    do_exit(exit_code);
}

void make_task_dead(int signr)
{
    task_struct* tsk = current;
    if (preempt_count() & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK))
        panic("Aiee, killing interrupt handler!");
    if (tsk->pid == 0)
        panic("Attempted to kill the idle task!");
    if (irqs_disabled()) {
        pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
        local_irq_enable();
    }
    if (preempt_count()) {
        pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
        current_thread_info()->preempt_count = 0;
    }
    // Every oops may leak what the dying task held: past the limit the
    // system is stopped rather than left to decay.
    unsigned limit = READ_ONCE(oops_limit);
    if (unsigned(atomic_inc_return(&oops_count)) >= limit && limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", int(limit));
    if (tsk->flags & PF_EXITING) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        futex_exit_recursive(tsk);
        tsk->exit_state = EXIT_DEAD;
        refcount_inc(&tsk->rcu_users);
        do_task_dead();
    }
    do_exit(signr);
}

long sys_exit(pt_regs* regs) { do_exit(exit_status_code(int(syscall_arg(regs, 0)))); }
long sys_exit_group(pt_regs* regs) { do_group_exit(exit_status_code(int(syscall_arg(regs, 0)))); }

long kernel_wait4(int upid, int* stat_addr, int options, rusage* ru)
{
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    if (upid == int(0x80000000u))
        return -ESRCH;
    wait_opts wo;
    clear_record(&wo);
    pid* pd = nullptr;
    pid_type type;
    if (upid == -1) {
        type = PIDTYPE_MAX;
    } else if (upid < 0) {
        type = PIDTYPE_PGID;
        pd = find_get_pid(-upid);
    } else if (upid == 0) {
        type = PIDTYPE_PGID;
        pd = get_task_pid(current, PIDTYPE_PGID);
    } else {
        type = PIDTYPE_PID;
        pd = find_get_pid(upid);
    }
    wo.wo_type = type;
    wo.wo_pid = pd;
    wo.wo_flags = options | WEXITED;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    put_pid(pd);
    if (ret > 0 && stat_addr)
        *stat_addr = wo.wo_stat;
    return ret;
}

long kernel_waitid(int which, int upid, waitid_info* infop, int options, rusage* ru)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    pid_type type;
    pid* pd = nullptr;
    unsigned f_flags = 0;
    int wait_flags = options;
    switch (which) {
    case P_ALL:
        type = PIDTYPE_MAX;
        break;
    case P_PID:
        type = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        pd = find_get_pid(upid);
        break;
    case P_PGID:
        type = PIDTYPE_PGID;
        if (upid < 0)
            return -EINVAL;
        pd = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
        break;
    case P_PIDFD: {
        type = PIDTYPE_PID;
        if (upid < 0)
            return -EINVAL;
        pd = pidfd_get_pid(unsigned(upid), &f_flags);
        if (IS_ERR(pd))
            return PTR_ERR(pd);
        if (f_flags & O_NONBLOCK)
            wait_flags |= WNOHANG;
        break;
    }
    default:
        return -EINVAL;
    }
    wait_opts wo = {};
    wo.wo_type = type;
    wo.wo_pid = pd;
    wo.wo_flags = wait_flags;
    wo.wo_info = infop;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    // A non-blocking pidfd answers at once: nothing to report yet.
    if (!ret && !(options & WNOHANG) && (f_flags & O_NONBLOCK))
        ret = -EAGAIN;
    put_pid(pd);
    return ret;
}

int kernel_wait(int pidnr, int* stat)
{
    wait_opts wo = {};
    wo.wo_type = PIDTYPE_PID;
    wo.wo_pid = find_get_pid(pidnr);
    wo.wo_flags = WEXITED;
    long ret = do_wait(&wo);
    if (ret > 0 && wo.wo_stat && stat)
        *stat = wo.wo_stat;
    put_pid(wo.wo_pid);
    return int(ret);
}

long __do_sys_wait4(int upid, int __user* stat_addr, int options, void __user* ru)
{
    int status = 0;
    rusage r;
    long ret = kernel_wait4(upid, stat_addr ? &status : nullptr, options, ru ? &r : nullptr);
    if (ret > 0 && stat_addr && copy_to_user(stat_addr, &status, sizeof(status)))
        return -EFAULT;
    if (ret > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
        return -EFAULT;
    return ret;
}

namespace {

// The first words of the user siginfo that waitid fills.
struct waitid_siginfo {
    s32 si_signo, si_errno, si_code, si_pid, si_uid, si_status;
};
constexpr unsigned long SIGINFO_SIZE = 128;

}  // namespace

long __do_sys_waitid(int which, int upid, void __user* infop, int options, void __user* ru)
{
    waitid_info info = {};
    rusage r;
    long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
    int signo = 0;
    if (err > 0) {
        signo = SIGCHLD;
        err = 0;
        if (ru && copy_to_user(ru, &r, sizeof(r)))
            return -EFAULT;
    }
    if (!infop)
        return err;
    if (reinterpret_cast<unsigned long>(infop) > TASK_SIZE - SIGINFO_SIZE)
        return -EFAULT;
    waitid_siginfo si = {.si_signo = signo,
                         .si_errno = 0,
                         .si_code = info.cause,
                         .si_pid = info.pid,
                         .si_uid = s32(info.uid),
                         .si_status = info.status};
    if (copy_to_user(infop, &si, sizeof(si)))
        return -EFAULT;
    return err;
}

long sys_waitpid(pt_regs* regs)
{
    return __do_sys_wait4(int(syscall_arg(regs, 0)), reinterpret_cast<int __user*>(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)),
                          nullptr);
}

long sys_wait4(pt_regs* regs)
{
    return __do_sys_wait4(int(syscall_arg(regs, 0)), reinterpret_cast<int __user*>(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)),
                          reinterpret_cast<void __user*>(syscall_arg(regs, 3)));
}

long sys_waitid(pt_regs* regs)
{
    return __do_sys_waitid(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)), reinterpret_cast<void __user*>(syscall_arg(regs, 2)),
                           int(syscall_arg(regs, 3)), reinterpret_cast<void __user*>(syscall_arg(regs, 4)));
}

// Wakes the task waiting in the slot, if there is one; the read-side section
// keeps the task record alive between loading the pointer and the wake-up.
int rcuwait_wake_up(rcuwait* w)
{
    rcu_read_guard rcu;
    task_struct* task = smp_load_acquire(&w->task);
    int ret = task ? wake_up_process(task) : 0;
    return ret;
}

}  // namespace orvek
