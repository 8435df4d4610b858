// Controlling terminals and job control: how a tty becomes a session's
// controlling terminal (at open and by ioctl) and stops being one, which
// signals go to whom then, the background check that keeps background
// process groups from changing or reading the terminal, and the job-control
// ioctls.
//
// A task's controlling-terminal pointer and the tty's pgrp and session are
// read and changed with interrupts disabled (on this single-processor system
// that is what the task layer's signal lock and the tty's control lock
// amount to). References are taken before a pointer is used outside such a
// region and dropped after.
#include <orvek/arch/atomic.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/tty.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

inline pid* current_pgrp() { return task_pid_type(current, PIDTYPE_PGID); }
inline pid* current_session() { return task_pid_type(current, PIDTYPE_SID); }

bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) || current->sighand->actions[sig - 1].handler == SIG_IGN;
}

// Makes tty the caller's controlling terminal, its group the foreground
// group; interrupts disabled.
void __proc_set_tty(tty_struct* tty)
{
    // A stolen terminal still holds the old session's references.
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(current_pgrp());
    tty->session = get_pid(current_session());
    signal_struct* sig = current->signal;
    tty_struct* old = sig->tty;
    sig->tty = tty_kref_get(tty);
    put_pid(sig->tty_old_pgrp);
    sig->tty_old_pgrp = nullptr;
    tty_kref_put(old);
}

void proc_set_tty(tty_struct* tty)
{
    irq_save_guard g;
    __proc_set_tty(tty);
}

// The tasks of a session, walked with RCU held.
template <typename Fn>
void for_each_session_task(pid* session, Fn fn)
{
    for (hlist_node* n = session->tasks[PIDTYPE_SID].first; n;) {
        hlist_node* next = n->next;
        fn(task_of_pid_link(n, PIDTYPE_SID));
        n = next;
    }
}

// TIOCSCTTY: the caller (a session leader without a controlling terminal)
// takes real_tty, stealing it from another session only when asked to and
// privileged.
int tiocsctty(tty_struct* tty, file* f, int arg)
{
    tty_lock(tty);
    int ret = 0;
    signal_struct* sig = current->signal;
    if (sig->leader && current_session() == tty->session)
        goto unlock;
    if (!sig->leader || sig->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (tty->session) {
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            session_clear_tty(tty->session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    // Write-only access is no claim on the terminal.
    if (!(f->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }
    proc_set_tty(tty);
unlock:
    tty_unlock(tty);
    return ret;
}

int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, int __user* p)
{
    // A master may ask for its slave's group; a slave only of its own
    // controlling terminal.
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    pid* pgrp = tty_get_pgrp(real_tty);
    int nr = pid_vnr(pgrp);
    put_pid(pgrp);
    return put_user(nr, p);
}

int tiocspgrp(tty_struct* real_tty, int __user* p)
{
    if (current->signal->tty == real_tty) {
        int retval = tty_check_change(real_tty);
        if (retval == -EIO)
            return -ENOTTY;
        if (retval)
            return retval;
    }
    int pgrp_nr;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;

    irq_save_guard g;
    rcu_read_guard r;
    if (!current->signal->tty || current->signal->tty != real_tty || real_tty->session != current_session())
        return -ENOTTY;
    pid* pgrp = find_vpid(pgrp_nr);
    if (!pgrp)
        return -ESRCH;
    // The group's session: that of its leader, or of any member.
    task_struct* member = pid_task(pgrp, PIDTYPE_PGID);
    if (!member)
        member = pid_task(pgrp, PIDTYPE_PID);
    if (!member || task_pid_type(member, PIDTYPE_SID) != current_session())
        return -EPERM;
    put_pid(real_tty->pgrp);
    real_tty->pgrp = get_pid(pgrp);
    return 0;
}

int tiocgsid(tty_struct* tty, tty_struct* real_tty, int __user* p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    int nr;
    {
        irq_save_guard g;
        if (!real_tty->session)
            return -ENOTTY;
        nr = pid_vnr(real_tty->session);
    }
    return put_user(nr, p);
}

}  // namespace

int __tty_check_change(tty_struct* tty, int sig)
{
    if (current->signal->tty != tty)
        return 0;
    pid* pgrp;
    {
        irq_save_guard g;
        pgrp = tty_get_pgrp(tty);
    }
    int ret = 0;
    if (!pgrp) {
        pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
        return 0;
    }
    if (pgrp != current_pgrp()) {
        // A background job that ignores SIGTTOU may write and change the
        // settings; one that ignores SIGTTIN still may not read.
        if (is_ignored(sig)) {
            if (sig == SIGTTIN)
                ret = -EIO;
        } else if (is_current_pgrp_orphaned()) {
            // Nobody could resume a stopped orphan.
            ret = -EIO;
        } else {
            kill_pgrp(current_pgrp(), sig, 1);
            fetch_or(&current->ti.flags, TIF_SIGPENDING);
            ret = -ERESTARTSYS;
        }
    }
    put_pid(pgrp);
    return ret;
}

int tty_check_change(tty_struct* tty) { return __tty_check_change(tty, SIGTTOU); }

tty_struct* get_current_tty()
{
    irq_save_guard g;
    return tty_kref_get(current->signal->tty);
}

pid* tty_get_pgrp(tty_struct* tty)
{
    irq_save_guard g;
    return get_pid(tty->pgrp);
}

void tty_open_proc_set_tty(file* f, tty_struct* tty)
{
    irq_save_guard g;
    if (current->signal->leader && !current->signal->tty && !tty->session && (f->f_mode & FMODE_READ))
        __proc_set_tty(tty);
}

void proc_clear_tty(task_struct* p)
{
    tty_struct* tty;
    {
        irq_save_guard g;
        tty = p->signal->tty;
        p->signal->tty = nullptr;
    }
    tty_kref_put(tty);
}

void session_clear_tty(pid* session)
{
    if (!session)
        return;
    rcu_read_guard r;
    for_each_session_task(session, [](task_struct* p) { proc_clear_tty(p); });
}

int tty_signal_session_leader(tty_struct* tty, int exit_session)
{
    int refs = 0;
    pid* tty_pgrp = nullptr;
    if (tty->session) {
        rcu_read_guard r;
        for_each_session_task(tty->session, [&](task_struct* p) {
            irq_save_guard g;
            signal_struct* sig = p->signal;
            if (sig->tty == tty) {
                sig->tty = nullptr;
                ++refs;
            }
            if (!sig->leader)
                return;
            group_send_sig_info(SIGHUP, SIGINFO_KERNEL, p, PIDTYPE_TGID);
            group_send_sig_info(SIGCONT, SIGINFO_KERNEL, p, PIDTYPE_TGID);
            // The leader's exit can still reach the group that was in the
            // foreground.
            put_pid(sig->tty_old_pgrp);
            sig->tty_old_pgrp = get_pid(tty->pgrp);
            if (tty->pgrp) {
                put_pid(tty_pgrp);
                tty_pgrp = get_pid(tty->pgrp);
            }
        });
    }
    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;
    tty_struct* tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            if (pid* tty_pgrp = tty_get_pgrp(tty)) {
                kill_pgrp(tty_pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(tty_pgrp, SIGCONT, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        pid* old_pgrp;
        {
            irq_save_guard g;
            old_pgrp = current->signal->tty_old_pgrp;
            current->signal->tty_old_pgrp = nullptr;
        }
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    auto drop_old_pgrp = [] {
        irq_save_guard g;
        put_pid(current->signal->tty_old_pgrp);
        current->signal->tty_old_pgrp = nullptr;
    };
    drop_old_pgrp();
    if ((tty = get_current_tty())) {
        tty_lock(tty);
        {
            irq_save_guard g;
            put_pid(tty->session);
            put_pid(tty->pgrp);
            tty->session = nullptr;
            tty->pgrp = nullptr;
        }
        tty_unlock(tty);
        tty_kref_put(tty);
    }
    // The hang-up above may have set it meanwhile.
    drop_old_pgrp();
    session_clear_tty(current_session());
}

long tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, file* f, unsigned int cmd, unsigned long arg)
{
    int __user* p = reinterpret_cast<int __user*>(arg);
    switch (cmd) {
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        if (current->signal->leader)
            disassociate_ctty(0);
        proc_clear_tty(current);
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, f, int(arg));
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
        return tiocspgrp(real_tty, p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, p);
    default:
        return -ENOIOCTLCMD;
    }
}

}  // namespace orvek
