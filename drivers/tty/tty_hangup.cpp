// Hang-up (the line goes dead under its open files) and the secure attention
// key (every process that uses the terminal is killed).
//
// A hang-up runs under the tty lock and moves every ordinary file of the tty
// to the hung-up operations for good; /dev/console files stay, and then the
// discipline is re-created so that console output keeps working. SAK is
// requested from interrupt context and runs as work.
#include <orvek/fasync.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/tty.h>
#include <orvek/workqueue.h>

#include "tty_internal.h"
#include "tty_rw.h"

namespace orvek {

namespace {

void __tty_hangup(tty_struct* tty, int exit_session)
{
    if (!tty)
        return;
    // A console redirected to this tty loses the redirection.
    file* redirected = nullptr;
    {
        irq_save_guard g;
        if (redirect && tty_of_file(redirect) == tty) {
            redirected = redirect;
            redirect = nullptr;
        }
    }

    tty_lock(tty);
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (redirected)
            fput(redirected);
        return;
    }
    set_bit(TTY_HUPPING, &tty->flags);
    check_tty_count(tty, "tty_hangup");

    file* cons_filp = nullptr;
    int closecount = 0;
    for (tty_file_record& priv : list_entries<&tty_file_record::list>(&tty->tty_files)) {
        file* filp = priv.filp;
        if (filp->f_op->write_iter == redirected_tty_write)
            cons_filp = filp;
        if (filp->f_op->write_iter != tty_write)
            continue;
        ++closecount;
        fasync_helper(-1, filp, 0, &tty->fasync_list);
        filp->f_op = &hung_up_tty_fops;
    }

    // Every controlling-terminal reference the session gave up is dropped.
    for (int refs = tty_signal_session_leader(tty, exit_session); refs > 0; --refs)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty, cons_filp != nullptr);

    {
        irq_save_guard g;
        clear_bit(TTY_THROTTLED, &tty->flags);
        clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        tty->packet_status = 0;
    }

    // With the console still open the line stays up: the driver only sees
    // the hung-up files close.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; ++n)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    set_bit(TTY_HUPPED, &tty->flags);
    clear_bit(TTY_HUPPING, &tty->flags);
    tty_unlock(tty);

    if (redirected)
        fput(redirected);
}

// iterate_fd's test: descriptor + 1 of a tty file of tty, else 0.
int this_tty(const void* tty, file* f, unsigned fd)
{
    if (f->f_op->read_iter != tty_read)
        return 0;
    return tty_of_file(f) == tty ? int(fd) + 1 : 0;
}

void sak_kill(tty_struct* tty, task_struct* p, const char* why, int fd)
{
    if (fd >= 0)
        pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty), p->pid,
                  p->comm, fd);
    else
        pr_notice("%s %s: SAK: killed process %d (%s): by %s\n", tty_driver_name(tty), tty_name(tty), p->pid,
                  p->comm, why);
    group_send_sig_info(SIGKILL, SIGINFO_KERNEL, p, PIDTYPE_SID);
}

}  // namespace

void do_tty_hangup(work_struct* work) { __tty_hangup(container_of(work, tty_struct, hangup_work), 0); }

void tty_hangup(tty_struct* tty)
{
    if (tty)
        queue_work(system_percpu_wq, &tty->hangup_work);
}

void tty_vhangup(tty_struct* tty) { __tty_hangup(tty, 0); }

void tty_vhangup_session(tty_struct* tty) { __tty_hangup(tty, 1); }

void tty_vhangup_self()
{
    if (tty_struct* tty = get_current_tty()) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

void __do_SAK(tty_struct* tty)
{
    if (!tty)
        return;
    pid* session;
    {
        irq_save_guard g;
        session = get_pid(tty->session);
    }
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    {
        rcu_read_guard rcu;
        if (session) {
            for (hlist_node* n = session->tasks[PIDTYPE_SID].first; n; n = n->next)
                sak_kill(tty, task_of_pid_link(n, PIDTYPE_SID), "session", -1);
        }
        // Whoever still has the terminal open or as its controlling terminal
        // goes too.
        for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
            task_struct* g = container_of(pos, task_struct, tasks);
            task_struct* p;
            for_each_thread(g, p) {
                if (p->signal->tty == tty) {
                    sak_kill(tty, p, "controlling tty", -1);
                    continue;
                }
                int i = iterate_fd(p->files, 0, this_tty, tty);
                if (i != 0)
                    sak_kill(tty, p, "fd", i - 1);
            }
        }
    }
    put_pid(session);
}

void do_SAK_work(work_struct* work) { __do_SAK(container_of(work, tty_struct, sak_work)); }

void do_SAK(tty_struct* tty)
{
    if (tty)
        queue_work(system_percpu_wq, &tty->sak_work);
}

}  // namespace orvek
