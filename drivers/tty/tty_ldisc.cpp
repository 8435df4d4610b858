// Line disciplines: the registry of 31 numbered disciplines, the bound
// instance of each tty, references to it, and changing it.
//
// Users of a tty's discipline hold the read side of the tty's ldisc_sem for
// as long as they call into it; a change, a hang-up and the final release
// take the write side, which waits until they are all gone. Lock order: the
// tty lock, then ldisc_sem, then termios_rwsem.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/timer.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>

#include "tty_internal.h"

namespace orvek {

namespace {

// Indexed by discipline number; read and changed with interrupts disabled
// because the receive path reads it.
const tty_ldisc_ops* tty_ldiscs[NR_LDISCS];

// The operations of a registered discipline with a reference on its
// module: -EINVAL when the slot is empty, -EAGAIN while the module goes.
const tty_ldisc_ops* get_ldops(int disc)
{
    irq_save_guard g;
    const tty_ldisc_ops* ldops = tty_ldiscs[disc];
    if (!ldops)
        return ERR_PTR<const tty_ldisc_ops>(-EINVAL);
    if (!try_module_get(ldops->owner))
        return ERR_PTR<const tty_ldisc_ops>(-EAGAIN);
    return ldops;
}

void put_ldops(const tty_ldisc_ops* ldops)
{
    irq_save_guard g;
    module_put(ldops->owner);
}

// A new, unopened instance of discipline disc for tty. An unregistered
// number is looked for as a module, which only a caller allowed to load
// modules may ask for while "ldisc_autoload" is off.
tty_ldisc* tty_ldisc_get(tty_struct* tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return ERR_PTR<tty_ldisc>(-EINVAL);
    const tty_ldisc_ops* ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
            return ERR_PTR<tty_ldisc>(-EPERM);
        request_module("tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return ERR_CAST<tty_ldisc>(ldops);
    }
    // A small record the system must have: the allocation waits rather
    // than fails.
    tty_ldisc* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(tty_ldisc* ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// Records the discipline number in the setting; the old discipline's
// private data and input room mean nothing to the new one.
void tty_set_termios_ldisc(tty_struct* tty, int disc)
{
    {
        rwsem_write_guard guard(&tty->termios_rwsem);
        tty->termios.c_line = u8(disc);
    }
    tty->disc_data = nullptr;
    tty->input_room = 0;
}

// Installs and opens a fresh instance of disc; on failure the tty is left
// without a discipline for the caller's next candidate.
int tty_ldisc_failto(tty_struct* tty, int disc)
{
    tty_ldisc* disc_ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(disc_ld))
        return int(PTR_ERR(disc_ld));
    tty->ldisc = disc_ld;
    tty_set_termios_ldisc(tty, disc);
    int r = tty_ldisc_open(tty, disc_ld);
    if (r < 0) {
        tty_ldisc_put(disc_ld);
        tty->ldisc = nullptr;
    }
    return r;
}

// After a new discipline failed to open: the old number again, else the
// default, else the null discipline. A tty with none cannot work at all.
void tty_ldisc_restore(tty_struct* tty, tty_ldisc* old)
{
    if (tty_ldisc_failto(tty, old->ops->num) < 0) {
        pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
        if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
            panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
    }
}

void tty_ldisc_kill(tty_struct* tty)
{
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_ldisc_lock_pair(tty_struct* tty, tty_struct* tty2)
{
    if (!tty2) {
        ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
        return;
    }
    WARN_ON(tty == tty2);
    // Two ttys' semaphores are always taken in address order.
    tty_struct* first = tty < tty2 ? tty : tty2;
    tty_struct* second = tty < tty2 ? tty2 : tty;
    ldsem_down_write(&first->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    if (second != first)
        ldsem_down_write(&second->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
}

}  // namespace

int tty_register_ldisc(const tty_ldisc_ops* new_ldisc)
{
    if (new_ldisc->num < N_TTY || new_ldisc->num >= NR_LDISCS)
        return -EINVAL;
    irq_save_guard g;
    tty_ldiscs[new_ldisc->num] = new_ldisc;
    return 0;
}

void tty_unregister_ldisc(const tty_ldisc_ops* ldisc)
{
    if (ldisc->num < N_TTY || ldisc->num >= NR_LDISCS)
        return;
    irq_save_guard g;
    tty_ldiscs[ldisc->num] = nullptr;
}

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty)
{
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    tty_ldisc* ld = tty->ldisc;
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

tty_ldisc* tty_ldisc_ref(tty_struct* tty)
{
    tty_ldisc* ld = nullptr;
    if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldsem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(tty_ldisc* ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

int tty_ldisc_lock(tty_struct* tty, unsigned long timeout)
{
    // Readers and writers asleep inside the discipline return and drop
    // their references, so the change does not wait on them for ever.
    set_bit(TTY_LDISC_CHANGING, &tty->flags);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    long t = timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : long(timeout);
    if (!ldsem_down_write(&tty->ldisc_sem, t)) {
        // No change is under way: readers and writers block again.
        clear_bit(TTY_LDISC_CHANGING, &tty->flags);
        return -EBUSY;
    }
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(tty_struct* tty)
{
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    // A discipline change is over once the semaphore is released.
    clear_bit(TTY_LDISC_CHANGING, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

int tty_set_ldisc(tty_struct* tty, int disc)
{
    tty_ldisc* new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return int(PTR_ERR(new_ldisc));
    tty_lock(tty);
    int retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval)
        goto err;
    if (!tty->ldisc) {
        retval = -EIO;
        goto out;
    }
    if (tty->ldisc->ops->num == disc)
        goto out;
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        retval = -EIO;
        goto out;
    }
    if (tty->ops->accept_ldisc) {
        retval = tty->ops->accept_ldisc(tty, disc);
        if (retval)
            goto out;
    }
    {
        tty_ldisc* old_ldisc = tty->ldisc;
        tty_ldisc_close(tty, old_ldisc);
        tty->ldisc = new_ldisc;
        tty_set_termios_ldisc(tty, disc);
        retval = tty_ldisc_open(tty, new_ldisc);
        if (retval < 0) {
            tty_ldisc_put(new_ldisc);
            tty_ldisc_restore(tty, old_ldisc);
        }
        if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
            rwsem_read_guard guard(&tty->termios_rwsem);
            tty->ops->set_ldisc(tty);
        }
        // The old instance is the one left over now.
        new_ldisc = old_ldisc;
    }
out:
    tty_ldisc_unlock(tty);
    // The flip-buffer work may have left data queued while the
    // discipline was halted.
    tty_buffer_restart_work(tty->port);
err:
    tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
}

int tty_ldisc_reinit(tty_struct* tty, int disc)
{
    tty_ldisc* ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) {
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    return retval;
}

void tty_ldisc_hangup(tty_struct* tty, bool reinit)
{
    if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);

    // Without a time limit the lock is always had.
    (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    if (tty->driver->flags & TTYD_RESET_TERMIOS) {
        rwsem_write_guard guard(&tty->termios_rwsem);
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    }
    if (tty->ldisc) {
        // A console must keep a working discipline across the hang-up.
        if (reinit) {
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty)
{
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_release(tty_struct* tty)
{
    tty_struct* o_tty = tty->link;
    tty_ldisc_lock_pair(tty, o_tty);
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    if (o_tty)
        set_bit(TTY_LDISC_HALTED, &o_tty->flags);
    tty_ldisc_kill(tty);
    if (o_tty)
        tty_ldisc_kill(o_tty);
    // The halted bits stay: nothing may feed these ttys any more.
    ldsem_up_write(&tty->ldisc_sem);
    if (o_tty && o_tty != tty)
        ldsem_up_write(&o_tty->ldisc_sem);
}

int tty_ldisc_init(tty_struct* tty)
{
    tty_ldisc* ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct* tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_ldisc_flush(tty_struct* tty)
{
    tty_ldisc* ld = tty_ldisc_ref(tty);
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

}  // namespace orvek
