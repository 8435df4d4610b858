// TODO(interim): a hang-up that switches the line's files to the hung-up
// table, hands the discipline its hang-up and forgets the session, without
// signalling the session or touching a console redirection; SAK does
// nothing. Until the hang-up and SAK code exists.
#include <orvek/fasync.h>
#include <orvek/pid.h>
#include <orvek/tty.h>
#include <orvek/workqueue.h>

#include "tty_internal.h"

namespace orvek {

namespace {

void tty_hangup_interim(tty_struct* tty)
{
    tty_lock(tty);
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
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
    tty_ldisc_hangup(tty, cons_filp != nullptr);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->packet_status = 0;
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
}

}  // namespace

void do_tty_hangup(work_struct* work) { tty_hangup_interim(owner_of<&tty_struct::hangup_work>(work)); }

void tty_hangup(tty_struct* tty)
{
    if (tty)
        queue_work(system_percpu_wq, &tty->hangup_work);
}

void tty_vhangup(tty_struct* tty)
{
    if (tty)
        tty_hangup_interim(tty);
}

void tty_vhangup_session(tty_struct* tty) { tty_vhangup(tty); }

void tty_vhangup_self()
{
    tty_struct* tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

void do_SAK_work(work_struct*) {}

}  // namespace orvek
