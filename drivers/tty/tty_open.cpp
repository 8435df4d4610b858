// The life of a tty: its allocation and first open, further opens of the
// same line, the per-file records, opens from inside the kernel, and the
// release that tears it down again, ending in the free from a work item.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/kdev_t.h>
#include <orvek/module.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/timer.h>
#include <orvek/tty.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_port.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "tty_internal.h"

namespace orvek {

namespace {

// An open finds the driver and line under tty_mutex, builds a new tty or joins the live one, links
// a per-file record to it and calls the driver's open hook, starting over when the line is just
// being torn down. Two counters rule the lifetime: count follows the opens and decides when the
// tty is taken apart, while kref follows the references and decides when its memory goes. The last
// close shuts the disciplines, waits for queued work and empties the driver's table slot; the last
// reference queues the free. Where tty_mutex and a tty's own lock are held together, tty_mutex
// comes first.
constexpr dev_t DEV_TTY = MKDEV(5, 0);
constexpr dev_t DEV_CONSOLE = MKDEV(5, 1);
// How long a first open or a reopen waits for the discipline's semaphore.
constexpr unsigned long TTY_LDISC_LOCK_WAIT = 5 * HZ;

}  // namespace

// ---- Locks and references ----------------------------------------------------------

void tty_lock(tty_struct* tty)
{
    // The reference is taken before the wait, so the tty cannot be freed while a task sleeps on
    // its mutex.
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct* tty)
{
    tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    // A wait that was broken off gives its reference back, so the caller must not call tty_unlock
    // after a non-zero result.
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(tty_struct* tty)
{
    // The mutex is inside the tty, so it is released before the put, which may drop the last
    // reference.
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_slave(tty_struct* tty)
{
    // Null and a tty linked to itself are skipped here and in tty_unlock_slave alike, which keeps
    // the pair balanced as long as the link does not change in between.
    if (tty && tty != tty->link)
        tty_lock(tty);
}

void tty_unlock_slave(tty_struct* tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

void tty_set_lock_subclass(tty_struct*) {}

namespace {

// Also called directly by tty_init_dev when the install fails, so it leaves the driver and module
// references to its callers.
void free_tty_struct(tty_struct* tty)
{
    tty_ldisc_deinit(tty);
    put_device(tty->dev);
    kvfree(tty->write_buf);
    kfree(tty);
}

// The deferred free: never in the context that dropped the last reference,
// which may hold locks or run with interrupts off.
void release_one_tty(work_struct* work)
{
    tty_struct* tty = owner_of<&tty_struct::hangup_work>(work);
    tty_driver* driver = tty->driver;
    // Read before the driver is put, since that may drop the driver's last reference. The module
    // is put after the driver, so it stays held while the driver is let go.
    module* owner = driver->owner;
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty_driver_kref_put(driver);
    module_put(owner);
    list_del_init(&tty->tty_files);
    put_pid(tty->pgrp);
    put_pid(tty->session);
    free_tty_struct(tty);
}

}  // namespace

void tty_kref_put(tty_struct* tty)
{
    // Null is accepted, which lets release_tty put tty->link without asking whether there is one.
    if (!tty || !refcount_dec_and_test(&tty->kref))
        return;
    // The work item made for do_tty_hangup is reused for the free. On the normal close path
    // tty_flush_works has already waited for a queued hang-up, so nothing is pending on the item
    // when it is set up again.
    INIT_WORK(&tty->hangup_work, release_one_tty);
    queue_work(system_percpu_wq, &tty->hangup_work);
}

// ---- Settings kept across opens ---------------------------------------------------------

void tty_init_termios(tty_struct* tty)
{
    tty_driver* driver = tty->driver;
    int idx = tty->index;
    const kernel_termios* saved = nullptr;
    // Settings survive a close only for a driver that keeps a table and does not ask for a reset.
    // An empty slot, as on a line's first open, also falls back to init_termios.
    if (!(driver->flags & TTYD_RESET_TERMIOS) && driver->saved_termios)
        saved = driver->saved_termios[idx];
    if (saved) {
        tty->termios = *saved;
        // The discipline always restarts from the driver's.
        tty->termios.c_line = driver->init_termios.c_line;
    } else {
        tty->termios = driver->init_termios;
    }
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(tty_struct* tty)
{
    tty_driver* driver = tty->driver;
    if ((driver->flags & TTYD_RESET_TERMIOS) || !driver->saved_termios)
        return;
    // A reference to the table slot, so the allocation below lands in the driver's table and later
    // closes overwrite the same record. If the allocation fails, the slot stays empty and the next
    // open starts from the driver's defaults.
    kernel_termios*& tp = driver->saved_termios[tty->index];
    if (!tp) {
        tp = static_cast<kernel_termios*>(kmalloc(sizeof(kernel_termios), GFP_KERNEL));
        if (!tp)
            return;
    }
    *tp = tty->termios;
}

// ---- Per-file records -------------------------------------------------------------------------

int tty_alloc_file(file* filp)
{
    // Made before the tty is looked up, so that tty_add_file has nothing left that can fail. Its
    // fields are unset until then: a record not yet added may go through tty_free_file, but not
    // through tty_del_file, which would unlink it from a list.
    tty_file_record* priv = static_cast<tty_file_record*>(kmalloc(sizeof(tty_file_record), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    filp->private_data = priv;
    return 0;
}

void tty_add_file(tty_struct* tty, file* filp)
{
    tty_file_record* priv = static_cast<tty_file_record*>(filp->private_data);
    priv->tty = tty;
    priv->filp = filp;
    list_add(&priv->list, &tty->tty_files);
}

void tty_free_file(file* filp)
{
    tty_file_record* priv = static_cast<tty_file_record*>(filp->private_data);
    // A later tty_release on this file then finds no record and returns early.
    filp->private_data = nullptr;
    kfree(priv);
}

namespace {

void tty_del_file(file* filp)
{
    tty_file_record* priv = static_cast<tty_file_record*>(filp->private_data);
    list_del(&priv->list);
    tty_free_file(filp);
}

}  // namespace

void check_tty_count(tty_struct* tty, const char* routine)
{
    // Counts the opens afresh and compares, but only warns and corrects nothing. A pty slave with
    // two files open and a live master should have a count of 3, and a kernel open adds one
    // without any file.
    int count = 0;
    for ([[maybe_unused]] tty_file_record& priv : list_entries<&tty_file_record::list>(&tty->tty_files))
        ++count;
    // The master side holds one count on the slave.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
        tty->link->count)
        ++count;
    int kopen_count = tty->port && tty_port_kopened(tty->port) ? 1 : 0;
    if (tty->count != count + kopen_count)
        pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty), tty_name(tty),
                routine, tty->count, count, kopen_count);
}

// ---- Creation -------------------------------------------------------------------------------------

tty_struct* alloc_tty_struct(tty_driver* driver, int idx)
{
    tty_struct* tty = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
    if (!tty)
        return nullptr;
    // This first reference stands for the driver's table and is dropped by release_tty.
    refcount_set(&tty->kref, 1);
    // The discipline's instance is made before anything that could fail
    // later needs undoing.
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    if (tty_ldisc_init(tty)) {
        // Nothing else hangs on the tty yet, so a plain kfree is enough.
        kfree(tty);
        return nullptr;
    }
    __mutex_init(&tty->legacy_mutex, "&tty->legacy_mutex", nullptr);
    __mutex_init(&tty->throttle_mutex, "&tty->throttle_mutex", nullptr);
    __init_rwsem(&tty->termios_rwsem, "&tty->termios_rwsem", nullptr);
    __mutex_init(&tty->winsize_mutex, "&tty->winsize_mutex", nullptr);
    __init_ldsem(&tty->ldisc_sem, "&tty->ldisc_sem", nullptr);
    __init_waitqueue_head(&tty->write_wait, "&tty->write_wait", nullptr);
    __init_waitqueue_head(&tty->read_wait, "&tty->read_wait", nullptr);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    __mutex_init(&tty->atomic_write_lock, "&tty->atomic_write_lock", nullptr);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->sak_work, do_SAK_work);
    // The number shown is the index shifted by name_base: a driver named "ttyS" with base 0 calls
    // index 3 "ttyS3", and with base 1 it would be "ttyS4".
    if (driver->flags & TTYD_UNNUMBERED_NODE)
        snprintf(tty->name, sizeof(tty->name), "%s", driver->name);
    else
        snprintf(tty->name, sizeof(tty->name), "%s%d", driver->name, idx + driver->name_base);
    // The minor is in the low bits, so adding the index moves along the driver's range: major 4
    // with first_minor 64 and index 3 gives 4:67.
    dev_t devt = MKDEV(unsigned(driver->major), unsigned(driver->first_minor)) + dev_t(idx);
    // The device stays referenced for the tty's lifetime; free_tty_struct puts it.
    tty->dev = class_find_device(&tty_class, nullptr, &devt, device_match_devt);
    return tty;
}

namespace {

int tty_driver_install_tty(tty_driver* driver, tty_struct* tty)
{
    return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty)
{
    // Emptying the slot is what lets the next open of this line build a new tty.
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else if (driver->ttys)
        driver->ttys[tty->index] = nullptr;
}

// Detaches the tty from its driver and drops the table's references; the
// caller holds tty_mutex.
void release_tty(tty_struct* tty, int idx)
{
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_save_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    // The ports forget the ttys before their buffer work is cancelled, so work that still starts
    // in between no longer reaches them through itty.
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link && tty->link->port)
        tty->link->port->itty = nullptr;
    if (tty->port)
        tty_buffer_cancel_work(tty->port);
    if (tty->link && tty->link->port)
        tty_buffer_cancel_work(tty->link->port);
    // These are the initial references of both sides. Memory goes here only if no one else holds a
    // reference, for example a task still waiting in tty_lock.
    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

}  // namespace

int tty_standard_install(tty_driver* driver, tty_struct* tty)
{
    tty_init_termios(tty);
    // This reference belongs to the tty and is put by release_one_tty. The count of 1 set next
    // stands for the open that is creating the tty.
    tty_driver_kref_get(driver);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

tty_struct* tty_init_dev(tty_driver* driver, int idx)
{
    // Both callers hold tty_mutex. On success the tty comes back still locked, and the module
    // reference taken here stays with it until release_one_tty.
    if (!try_module_get(driver->owner))
        return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    tty_struct* tty = alloc_tty_struct(driver, idx);
    if (!tty) {
        module_put(driver->owner);
        return static_cast<tty_struct*>(ERR_PTR(-ENOMEM));
    }
    tty_lock(tty);
    int retval = tty_driver_install_tty(driver, tty);
    // Until the install succeeds, each piece is undone by hand. Later failures go through
    // release_tty, whose last put also gives back the module reference, so err_release_lock has no
    // module_put.
    if (retval < 0) {
        tty_unlock(tty);
        free_tty_struct(tty);
        module_put(driver->owner);
        return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    // An install hook may have chosen the port already; the driver's table fills in only when it
    // has not.
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (!tty->port) {
        printk_ratelimited(KERN_WARNING "%s: %s driver does not set tty->port. This would crash the kernel. "
                                        "Fix the driver!\n",
                           "tty_init_dev", driver->name);
        retval = -EINVAL;
        goto err_release_lock;
    }
    retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_WAIT);
    if (retval)
        goto err_release_lock;
    // The port learns of the tty while the discipline's write side is held, so no one can get a
    // reference to a discipline that is not open yet.
    tty->port->itty = tty;
    retval = tty_ldisc_setup(tty, tty->link);
    if (retval) {
        tty_ldisc_unlock(tty);
        printk_ratelimited(KERN_INFO "%s %s: ldisc open failed (%d), clearing slot %d\n", driver->name,
                           tty_name(tty), retval, idx);
        goto err_release_lock;
    }
    tty_ldisc_unlock(tty);
    return tty;

err_release_lock:
    // The unlock drops just the reference that tty_lock took; the one from alloc_tty_struct still
    // keeps the tty alive for release_tty.
    tty_unlock(tty);
    release_tty(tty, idx);
    return static_cast<tty_struct*>(ERR_PTR(retval));
}

// ---- Open ---------------------------------------------------------------------------------------------

namespace {

// Another open of a live tty (tty locked).
int tty_reopen(tty_struct* tty)
{
    // A pty master has a single open, the one that created it.
    if (is_pty_master(tty))
        return -EIO;
    // Being torn down: the open retries once the old tty is gone.
    if (!tty->count)
        return -EAGAIN;
    if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;
    int retval = 0;
    // Taken and dropped at once: the point is to wait out a change in progress and learn whether a
    // discipline is there.
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (ld) {
        tty_ldisc_deref(ld);
    } else {
        // A hang-up took the discipline away: make one from the setting.
        retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_WAIT);
        if (retval)
            return retval;
        // Looked at again under the write side, because the first answer came before that lock was
        // held.
        if (!tty->ldisc)
            retval = tty_ldisc_reinit(tty, tty->termios.c_line);
        tty_ldisc_unlock(tty);
    }
    // The count rises only on success, so after a failure the caller has to unlock and nothing
    // more.
    if (retval == 0)
        tty->count++;
    return retval;
}

// /dev/tty: the caller's controlling terminal, locked and reopened.
tty_struct* tty_open_current_tty(dev_t device, file* filp)
{
    // Null means "not /dev/tty" and sends tty_open on to the driver lookup; a caller without a
    // controlling terminal gets -ENXIO instead.
    if (device != DEV_TTY)
        return nullptr;
    tty_struct* tty = get_current_tty();
    if (!tty)
        return static_cast<tty_struct*>(ERR_PTR(-ENXIO));
    filp->f_flags |= O_NONBLOCK;
    tty_lock(tty);
    // The reference from get_current_tty can go now that tty_lock holds its own.
    tty_kref_put(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    return tty;
}

// Caller holds tty_mutex.
tty_driver* tty_lookup_driver(dev_t device, file* filp, int* index)
{
    mutex_assert_held(&tty_mutex);
    if (device == DEV_CONSOLE) {
        tty_driver* console_driver = console_device(index);
        // An in-kernel open passes no file and so cannot open the console device: it gets -ENODEV.
        // Otherwise the driver is returned with a reference, which the callers put when the lookup
        // is over.
        if (console_driver && filp) {
            tty_driver_kref_get(console_driver);
            filp->f_flags |= O_NONBLOCK;
            return console_driver;
        }
        return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
    }
    return get_tty_driver(device, index);
}

// The live tty of a line with a reference, null, or an error (caller holds
// tty_mutex).
tty_struct* tty_driver_lookup_tty(tty_driver* driver, file* filp, int idx)
{
    tty_struct* tty;
    if (driver->ops->lookup) {
        // A driver with its own lookup is given the file to find the tty, so in-kernel opens,
        // which have none, are turned away.
        if (!filp)
            return static_cast<tty_struct*>(ERR_PTR(-EIO));
        tty = driver->ops->lookup(driver, filp, idx);
    } else {
        if (idx < 0 || unsigned(idx) >= driver->line_count)
            return static_cast<tty_struct*>(ERR_PTR(-EINVAL));
        tty = driver->ttys ? driver->ttys[idx] : nullptr;
    }
    if (!IS_ERR(tty))
        tty_kref_get(tty);
    return tty;
}

tty_struct* tty_open_by_driver(dev_t device, file* filp)
{
    int index = -1;
    tty_driver* driver;
    tty_struct* tty;
    bool reopen = false;
    {
        // Lookup and creation form one step under the mutex; otherwise two first opens of a line
        // could each build a tty for the same slot.
        mutex_guard lock(&tty_mutex);
        driver = tty_lookup_driver(device, filp, &index);
        if (IS_ERR(driver))
            return static_cast<tty_struct*>(static_cast<void*>(driver));
        tty = tty_driver_lookup_tty(driver, filp, index);
        if (!tty) {
            tty = tty_init_dev(driver, index);
        } else if (!IS_ERR(tty)) {
            // The kernel has this line to itself until tty_kclose clears the mark.
            if (tty->port && tty_port_kopened(tty->port)) {
                tty_kref_put(tty);
                tty = static_cast<tty_struct*>(ERR_PTR(-EBUSY));
            } else {
                reopen = true;
            }
        }
    }
    if (reopen) {
        // A hang-up or the final release may run once tty_mutex is
        // dropped; tty_reopen checks the count again.
        int retval = tty_lock_interruptible(tty);
        // The lookup's reference is spent either way: a successful lock holds its own, and after a
        // failed one the tty is not touched again.
        tty_kref_put(tty);
        if (retval) {
            // An interrupted wait is reported as restartable, so the system call can be started
            // again after the signal.
            tty = static_cast<tty_struct*>(ERR_PTR(retval == -EINTR ? -ERESTARTSYS : retval));
        } else {
            retval = tty_reopen(tty);
            if (retval < 0) {
                tty_unlock(tty);
                tty = static_cast<tty_struct*>(ERR_PTR(retval));
            }
        }
    }
    // The lookup's reference only; an installed tty has its own.
    tty_driver_kref_put(driver);
    return tty;
}

}  // namespace

int tty_open(inode* ino, file* filp)
{
    dev_t device = ino->i_rdev;
    unsigned saved_flags = filp->f_flags;
    nonseekable_open(ino, filp);

    for (;;) {
        // Each pass needs a new record, because both retry paths below have freed the previous
        // one.
        if (tty_alloc_file(filp))
            return -ENOMEM;
        tty_struct* tty = tty_open_current_tty(device, filp);
        if (!tty)
            tty = tty_open_by_driver(device, filp);
        if (IS_ERR(tty)) {
            tty_free_file(filp);
            int retval = int(PTR_ERR(tty));
            // tty_reopen gives -EAGAIN for a tty whose count is already 0. Yielding lets the final
            // release empty the slot, after which the next pass builds a new tty; a pending signal
            // ends the retries.
            if (retval != -EAGAIN || signal_pending(current))
                return retval;
            schedule();
            continue;
        }

        tty_add_file(tty, filp);
        check_tty_count(tty, "tty_open");
        int retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
        // The non-blocking flag of /dev/tty and /dev/console lasts only while
        // the driver opens.
        filp->f_flags = saved_flags;

        if (retval) {
            // The open is counted and the file linked by now, so a failed driver open is undone by
            // a full tty_release. That takes the tty lock itself, hence the unlock first.
            tty_unlock(tty);
            tty_release(ino, filp);
            if (retval != -ERESTARTSYS || signal_pending(current))
                return retval;
            schedule();
            // A hang-up while the driver slept left the hung-up table.
            if (tty_hung_up_p(filp))
                filp->f_op = &tty_fops;
            continue;
        }
        // A line that was hung up counts as live again once an open has succeeded.
        clear_bit(TTY_HUPPED, &tty->flags);

        // Three cases do not offer the terminal to the caller's session: O_NOCTTY, the console
        // device and a pty master.
        bool noctty = (filp->f_flags & O_NOCTTY) || device == DEV_CONSOLE || is_pty_master(tty);
        if (!noctty)
            tty_open_proc_set_tty(filp, tty);
        tty_unlock(tty);
        return 0;
    }
}

// ---- In-kernel opens ------------------------------------------------------------------------------------

namespace {

tty_struct* tty_kopen(dev_t device, bool shared)
{
    // An exclusive open needs a line without a tty: it builds one, returned locked, counted and
    // marked as the kernel's, and fails with -EBUSY if one exists. A shared open builds nothing;
    // it returns the live tty with a reference, unlocked and uncounted, or null.
    int index = -1;
    mutex_guard guard(&tty_mutex);
    tty_driver* driver = tty_lookup_driver(device, nullptr, &index);
    if (IS_ERR(driver))
        return static_cast<tty_struct*>(static_cast<void*>(driver));
    tty_struct* tty = tty_driver_lookup_tty(driver, nullptr, index);
    if (!IS_ERR(tty) && !shared) {
        if (tty) {
            tty_kref_put(tty);
            tty = static_cast<tty_struct*>(ERR_PTR(-EBUSY));
        } else {
            tty = tty_init_dev(driver, index);
            if (!IS_ERR(tty))
                set_bit(TTY_PORT_KOPENED, &tty->port->iflags);
        }
    }
    tty_driver_kref_put(driver);
    return tty;
}

void tty_flush_works(tty_struct* tty)
{
    // The work items are inside the ttys, so both sides must be idle before either can be freed.
    flush_work(&tty->sak_work);
    flush_work(&tty->hangup_work);
    if (tty->link) {
        flush_work(&tty->link->sak_work);
        flush_work(&tty->link->hangup_work);
    }
}

}  // namespace

tty_struct* tty_kopen_exclusive(dev_t device) { return tty_kopen(device, false); }

tty_struct* tty_kopen_shared(dev_t device) { return tty_kopen(device, true); }

void tty_kclose(tty_struct* tty)
{
    tty_ldisc_release(tty);
    tty_flush_works(tty);
    // The mark and the table slot change under the same hold of tty_mutex, so another open sees
    // either a line taken by the kernel or a free one, not a half-closed tty.
    mutex_guard guard(&tty_mutex);
    clear_bit(TTY_PORT_KOPENED, &tty->port->iflags);
    release_tty(tty, tty->index);
}

// ---- Release ---------------------------------------------------------------------------------------------

namespace {

// The tty must be the one the tables hold; a mismatch releases nothing.
bool tty_release_checks(tty_struct* tty, int idx)
{
    tty_driver* driver = tty->driver;
    if (idx < 0 || unsigned(idx) >= driver->line_count)
        return false;
    // These drivers are accepted on the index alone, before the table comparison below.
    if (driver->flags & TTYD_DEVPTS_MEM)
        return true;
    if (tty != driver->ttys[idx])
        return false;
    // Drivers that come in pairs must agree both ways: the other side sits at the same index in
    // its own table and links back to this tty.
    if (driver->other) {
        tty_struct* o_tty = tty->link;
        if (!o_tty || o_tty != driver->other->ttys[idx] || o_tty->link != tty)
            return false;
    }
    return true;
}

// Wakes the readers and writers of a closing side; the number of queues
// that had waiters.
int tty_wake_closing(tty_struct* tty)
{
    int woken = 0;
    if (waitqueue_active(&tty->read_wait)) {
        wake_up_poll(&tty->read_wait, EPOLLIN);
        ++woken;
    }
    if (waitqueue_active(&tty->write_wait)) {
        wake_up_poll(&tty->write_wait, 0x4);  // writable
        ++woken;
    }
    return woken;
}

}  // namespace

void tty_release_struct(tty_struct* tty, int idx)
{
    // The count is 0 but the tty is still in the driver's table, so an open arriving now gets
    // -EAGAIN from tty_reopen and retries until release_tty has emptied the slot.
    tty_ldisc_release(tty);
    tty_flush_works(tty);
    mutex_guard guard(&tty_mutex);
    release_tty(tty, idx);
}

int tty_release(inode* ino, file* filp)
{
    tty_file_record* priv = static_cast<tty_file_record*>(filp->private_data);
    tty_struct* tty = priv ? priv->tty : nullptr;
    if (!tty) {
        pr_warn("(%d:%d): %s: NULL tty\n", int(MAJOR(ino->i_rdev)), int(MINOR(ino->i_rdev)), "tty_release");
        return 0;
    }
    tty_lock(tty);
    check_tty_count(tty, "tty_release");
    // A zero third argument takes the file off the list for SIGIO, so a closed file is not
    // signalled.
    fasync_helper(-1, filp, 0, &tty->fasync_list);

    int idx = tty->index;
    // Set only when a master closes; a closing slave leaves the master's count and lock alone.
    tty_struct* o_tty = is_pty_master(tty) ? tty->link : nullptr;
    if (!tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }
    if (tty->ops->close)
        tty->ops->close(tty, filp);
    tty_lock_slave(o_tty);

    // Readers and writers sleeping on the last open must leave before the
    // count drops: wake them and wait with a growing pause.
    long timeout = 0;
    bool first = true;
    for (;;) {
        int woken = 0;
        // Sleepers are chased out only when this is the last open; with others left, they may go
        // on waiting.
        if (tty->count <= 1)
            woken += tty_wake_closing(tty);
        if (o_tty && o_tty->count <= 1)
            woken += tty_wake_closing(o_tty);
        if (!woken)
            break;
        if (first) {
            first = false;
            pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
        }
        schedule_timeout_killable(timeout);
        // The pauses grow as 0, 1, 3, 7, 15 ticks and so on; once they reach 120 seconds, the
        // following ones have no time limit and end only on a wake-up or a fatal signal.
        if (timeout < long(120 * HZ))
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }

    // Closing the master also gives back the one count it holds on the slave.
    if (o_tty && --o_tty->count < 0) {
        pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(tty), tty_name(tty), o_tty->count);
        o_tty->count = 0;
    }
    if (--tty->count < 0) {
        pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
        tty->count = 0;
    }
    // Unlinked under the same lock as the count, so that check_tty_count finds the two in step.
    tty_del_file(filp);

    // The terminal is no one's controlling terminal once nobody has it open.
    if (!tty->count) {
        session_clear_tty(tty->session);
        if (o_tty)
            session_clear_tty(o_tty->session);
    }
    // Worked out while both locks are held. If the master closes while one file still has the
    // slave open, the slave's count goes from 2 to 1 and nothing is torn down; that file's close
    // brings it to 0 and releases the pair.
    bool final = !tty->count && !(o_tty && o_tty->count);
    tty_unlock_slave(o_tty);
    tty_unlock(tty);
    // If this was not the last open, the tty must not be touched after the unlock, because another
    // close may free it at any moment.
    if (final)
        tty_release_struct(tty, idx);
    return 0;
}

EXPORT_SYMBOL(tty_init_termios);
EXPORT_SYMBOL(tty_release_struct);
EXPORT_SYMBOL(tty_save_termios);
EXPORT_SYMBOL(tty_standard_install);

}  // namespace orvek
