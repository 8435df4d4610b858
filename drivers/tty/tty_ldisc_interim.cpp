// TODO(interim): the discipline registry and the bound discipline of a tty
// with a simple semaphore that polls once per tick instead of queueing
// waiters, no module loading, no set-discipline ioctl and no flip-buffer
// flush, until the line-discipline code exists.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/timer.h>
#include <orvek/tty.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// A table indexed by discipline number holds the registered operations, and each tty is bound to
// one heap-allocated instance of them. An instance goes through get, open, close and put in that
// order, with TTY_LDISC_OPEN set while it is open. Code that calls into a discipline holds the
// read side of the tty's ldisc_sem, and hang-up and release hold the write side while they replace
// or destroy the instance. The semaphore is one count, tested and taken with interrupts disabled;
// a task that cannot have it sleeps for a tick and tries again.
const tty_ldisc_ops* tty_ldiscs[NR_LDISCS];

// A writer holds the semaphore while count is -1; readers count up from 0.
bool ldsem_wait(ld_semaphore* sem, long timeout, bool (*take)(ld_semaphore*))
{
    // The take is tried before the timeout is looked at, so a timeout of 0 still makes one
    // attempt. A timeout of 2 makes three attempts with a one-tick sleep between them, while
    // MAX_SCHEDULE_TIMEOUT is not counted down at all.
    while (!take(sem)) {
        if (timeout != MAX_SCHEDULE_TIMEOUT && timeout-- <= 0)
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

bool ldsem_take_read(ld_semaphore* sem)
{
    // Testing the count and raising it are two operations; with interrupts disabled no writer on
    // this processor can set -1 between them.
    irq_save_guard guard;
    if (atomic_read(&sem->count) < 0)
        return false;
    atomic_inc(&sem->count);
    return true;
}

bool ldsem_take_write(ld_semaphore* sem)
{
    irq_save_guard guard;
    // Any holder blocks a writer, whether two readers (2) or another writer (-1). A waiting writer
    // leaves no mark in the count, so readers that arrive meanwhile are still admitted.
    if (atomic_read(&sem->count) != 0)
        return false;
    atomic_set(&sem->count, -1);
    return true;
}

// Failure comes back as an encoded error, never as null, so callers test with IS_ERR: -EINVAL for
// a number out of range or an empty slot, -ENOMEM when the allocation fails. The instance is
// neither attached to the tty nor opened yet.
tty_ldisc* tty_ldisc_get(tty_struct* tty, int disc)
{
    if (disc < 0 || disc >= NR_LDISCS)
        return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));
    const tty_ldisc_ops* ops;
    {
        irq_save_guard guard;
        ops = tty_ldiscs[disc];
    }
    if (!ops)
        return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));
    tty_ldisc* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
    if (!ld)
        return static_cast<tty_ldisc*>(ERR_PTR(-ENOMEM));
    ld->ops = ops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(tty_ldisc* ld) { kfree(ld); }

int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld)
{
    // The bit is set before the hook runs, so the hook already sees the tty as open; a non-zero
    // result takes it back.
    set_bit(TTY_LDISC_OPEN, &tty->flags);
    int ret = ld->ops->open ? ld->ops->open(tty) : 0;
    if (ret)
        clear_bit(TTY_LDISC_OPEN, &tty->flags);
    return ret;
}

void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld)
{
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

void tty_ldisc_kill(tty_struct* tty)
{
    // A tty that an earlier hang-up left without a discipline has nothing to close here.
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

// Must run after the old discipline's close hook and before the new one's open hook: the private
// pointer is forgotten, not freed, and a later call would wipe what the new discipline had set up.
void tty_set_termios_ldisc(tty_struct* tty, int disc)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = u8(disc);
    up_write(&tty->termios_rwsem);
    tty->disc_data = nullptr;
    tty->input_room = 0;
}

}  // namespace

void __init_ldsem(ld_semaphore* sem, const char*, void*)
{
    atomic_set(&sem->count, 0);
    sem->wait_readers = 0;
    INIT_LIST_HEAD(&sem->reader_list);
    INIT_LIST_HEAD(&sem->writer_list);
}

int ldsem_down_read(ld_semaphore* sem, long timeout) { return ldsem_wait(sem, timeout, ldsem_take_read); }
int ldsem_down_read_trylock(ld_semaphore* sem) { return ldsem_take_read(sem); }
void ldsem_up_read(ld_semaphore* sem) { atomic_dec(&sem->count); }
int ldsem_down_write(ld_semaphore* sem, long timeout) { return ldsem_wait(sem, timeout, ldsem_take_write); }
// Storing 0 is right just for the writer, whose -1 is the whole count; with readers inside it
// would erase their holds.
void ldsem_up_write(ld_semaphore* sem) { atomic_set(&sem->count, 0); }

int tty_register_ldisc(const tty_ldisc_ops* new_ldisc)
{
    if (new_ldisc->num < 0 || new_ldisc->num >= NR_LDISCS)
        return -EINVAL;
    irq_save_guard guard;
    tty_ldiscs[new_ldisc->num] = new_ldisc;
    return 0;
}

void tty_unregister_ldisc(const tty_ldisc_ops* ldisc)
{
    irq_save_guard guard;
    tty_ldiscs[ldisc->num] = nullptr;
}

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty)
{
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    if (!tty->ldisc)
        ldsem_up_read(&tty->ldisc_sem);
    return tty->ldisc;
}

tty_ldisc* tty_ldisc_ref(tty_struct* tty)
{
    if (!ldsem_down_read_trylock(&tty->ldisc_sem))
        return nullptr;
    if (!tty->ldisc)
        ldsem_up_read(&tty->ldisc_sem);
    return tty->ldisc;
}

void tty_ldisc_deref(tty_ldisc* ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

int tty_ldisc_lock(tty_struct* tty, unsigned long timeout)
{
    // Set ahead of the wake-ups, so that a woken reader or writer can already see that a change is
    // pending.
    set_bit(TTY_LDISC_CHANGING, &tty->flags);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    if (!ldsem_down_write(&tty->ldisc_sem, long(timeout)))
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(tty_struct* tty)
{
    // Both bits go while the write side is still held; cleared after the release, they could wipe
    // out what the next writer has just set.
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    clear_bit(TTY_LDISC_CHANGING, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

int tty_ldisc_reinit(tty_struct* tty, int disc)
{
    tty_ldisc* ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    // The new instance is already in hand, so a failed lookup or allocation has left the old
    // discipline working. A failed open further down leaves the tty with none.
    tty_ldisc_kill(tty);
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int ret = tty_ldisc_open(tty, ld);
    if (ret) {
        tty_ldisc_put(ld);
        tty->ldisc = nullptr;
    }
    return ret;
}

int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty)
{
    int ret = tty_ldisc_open(tty, tty->ldisc);
    if (ret)
        return ret;
    if (o_tty) {
        ret = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (ret) {
            // The first side is open by now and must be closed again, so that a failure leaves
            // neither side open.
            tty_ldisc_close(tty, tty->ldisc);
            return ret;
        }
    }
    return 0;
}

void tty_ldisc_release(tty_struct* tty)
{
    tty_struct* o_tty = tty->link;
    ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    // A tty linked to itself has a single semaphore; taking it twice would wait for ever on the
    // task's own hold.
    if (o_tty && o_tty != tty)
        ldsem_down_write(&o_tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    tty_ldisc_kill(tty);
    if (o_tty && o_tty != tty) {
        set_bit(TTY_LDISC_HALTED, &o_tty->flags);
        tty_ldisc_kill(o_tty);
        ldsem_up_write(&o_tty->ldisc_sem);
    }
    ldsem_up_write(&tty->ldisc_sem);
}

void tty_ldisc_hangup(tty_struct* tty, bool reinit)
{
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        if (tty->ops->flush_buffer)
            tty->ops->flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        // The read hold must go before tty_ldisc_lock below, which waits without limit for the
        // count to reach 0.
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_poll(&tty->write_wait, 0x4);
    wake_up_interruptible_poll(&tty->read_wait, 0x1);
    (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    if (tty->driver->flags & TTYD_RESET_TERMIOS) {
        down_write(&tty->termios_rwsem);
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        up_write(&tty->termios_rwsem);
    }
    if (tty->ldisc) {
        // The number comes from the settings, which may just have been reset to the driver's. If
        // it is unregistered, tty_ldisc_reinit fails with -EINVAL and N_TTY is tried, then N_NULL.
        if (reinit) {
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

int tty_ldisc_init(tty_struct* tty)
{
    // Attached but not opened; tty_ldisc_setup runs the open hook later.
    tty_ldisc* ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct* tty)
{
    // No close hook runs here, which fits an instance that was attached but not opened. After
    // tty_ldisc_kill nothing is left to free.
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_ldisc_flush(tty_struct* tty)
{
    // With no discipline, or while a writer holds the semaphore, the flush is skipped rather than
    // waited for.
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }
}

}  // namespace orvek
