// Pseudo-terminals: the "ptm" and "pts" drivers whose lines pair up, each
// side's output arriving as the other side's input through its flip buffer,
// /dev/ptmx which makes a pair in a devpts instance, the master's ioctls and
// the packet-mode status of the slave.
#include <orvek/bug.h>
#include <orvek/cdev.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/device.h>
#include <orvek/devpts_fs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/path.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/pty.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_port.h>
#include <orvek/uaccess.h>

#include "tty_internal.h"

namespace orvek {

// Keeps ttys in twos, joined by their link pointers. ptmx_open reserves an index, has tty_init_dev
// build the master, whose install step builds the slave, then adds the slave's node and opens the
// master. Packet mode is a flag of the master, while the status bits meant for its reader are kept
// on the slave and changed with interrupts off. Closing the master marks both sides, removes the
// node and hangs up the slave; the slave's last close marks the master.
tty_driver* pty_master_driver;
tty_driver* pty_slave_driver;

namespace {

constexpr unsigned UNIX98_PTY_MASTER_MAJOR = 128;
// Flip-buffer memory of each side: a writer whose peer does not read is
// held off once this much is queued.
constexpr int PTY_FLIP_LIMIT = 8192;

// Serialises index allocation, the slave look-up and the removal of the
// slave's node.
DEFINE_MUTEX(devpts_mutex);

file_operations ptmx_fops;
cdev ptmx_cdev;

bool is_master(const tty_struct* tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

// Runs before the closing file's count is dropped: a slave with two files open has a count of 3,
// so its first close returns early and the second, finding 2, goes on to mark and wake both sides.
void pty_close(tty_struct* tty, file*)
{
    if (is_master(tty)) {
        // Only its own /dev/ptmx file opens a master.
        WARN_ON(tty->count > 1);
    } else {
        // pty_open sets this flag when it refuses a slave; a close after such an open must leave
        // the master alone, since that file never got the line.
        if (tty_io_error(tty))
            return;
        // The master holds one count; more than two means other slave files.
        if (tty->count > 2)
            return;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    {
        irq_save_guard g;
        tty->packet_mode = false;
    }
    if (!tty->link)
        return;
    // Set on the slave by the master's close, this bit makes pty_open refuse the slave from then
    // on. Set on the master by the slave's last close, it is cleared when a slave opens again.
    set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    wake_up_interruptible(&tty->link->read_wait);
    wake_up_interruptible(&tty->link->write_wait);
    if (is_master(tty)) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        if (tty->driver == pty_master_driver) {
            // The mutex keeps pts_unix98_lookup from reading a node that is being removed.
            // driver_data is null when ptmx_open could not make the node, and then there is
            // nothing to remove.
            mutex_guard g(&devpts_mutex);
            if (tty->link->driver_data)
                devpts_pty_kill(static_cast<dentry*>(tty->link->driver_data));
        }
        // The hang-up comes after the node is gone, so that no new open by name can reach the
        // slave between the two steps.
        tty_vhangup(tty->link);
    }
}

// Asks the other side's writers to try again; the throttled bit is set once
// more so that the discipline's next unthrottle reaches this driver too.
void pty_unthrottle(tty_struct* tty)
{
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

// Returns how many bytes the other port's buffer took, which may be fewer than count once the
// limit set at install is near. A stopped side takes 0, which is no error.
ssize_t pty_write(tty_struct* tty, const u8* buf, size_t count)
{
    tty_struct* to = tty->link;
    if (tty->flow_stopped || !count)
        return 0;
    return ssize_t(tty_insert_flip_string_and_push_buffer(to->port, buf, count));
}

unsigned int pty_write_room(tty_struct* tty)
{
    if (tty->flow_stopped)
        return 0;
    return tty_buffer_space_avail(tty->link->port);
}

int pty_open(tty_struct* tty, file*)
{
    if (!tty || !tty->link)
        return -ENODEV;
    // A new pair starts with TTY_PTY_LOCK set on the master, so opening the slave gives -EIO until
    // TIOCSPTLCK stores 0. A slave also needs the master's count to be exactly 1, the one counted
    // at install.
    bool refused = test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
                   (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1);
    if (refused) {
        set_bit(TTY_IO_ERROR, &tty->flags);
        return -EIO;
    }
    clear_bit(TTY_IO_ERROR, &tty->flags);
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
}

void pty_set_termios(tty_struct* tty, const kernel_termios* old)
{
    if (tty->link && tty->link->packet_mode) {
        const kernel_termios& now = tty->termios;
        bool extproc = (old->c_lflag & EXTPROC) || (now.c_lflag & EXTPROC);
        // Flow control counts as on only with IXON and the usual stop and start characters, 0x13
        // and 0x11. Moving VSTOP to 0x01 with IXON still set therefore turns true into false and
        // reports TIOCPKT_NOSTOP.
        bool old_flow = (old->c_iflag & IXON) && old->c_cc[VSTOP] == 0x13 && old->c_cc[VSTART] == 0x11;
        bool new_flow = (now.c_iflag & IXON) && now.c_cc[VSTOP] == 0x13 && now.c_cc[VSTART] == 0x11;
        if (old_flow != new_flow || extproc) {
            {
                irq_save_guard g;
                if (old_flow != new_flow) {
                    tty->packet_status &= u8(~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP));
                    tty->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
                }
                if (extproc)
                    tty->packet_status |= TIOCPKT_IOCTL;
            }
            wake_up_interruptible(&tty->link->read_wait);
        }
    }
    // Whatever was asked for, the line stays at eight data bits without parity and with the
    // receiver on, since bytes pass between buffers and not over a wire.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= CS8 | CREAD;
}

// An unchanged size returns before any signal. Otherwise the foreground groups of both sides get
// SIGWINCH, a group found on both getting it once, and both sides store the size.
int pty_resize(tty_struct* tty, winsize* ws)
{
    tty_struct* pty = tty->link;
    mutex_guard g(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        return 0;
    pid* pgrp = tty_get_pgrp(tty);
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    pid* rpgrp = tty_get_pgrp(pty);
    if (rpgrp && rpgrp != pgrp)
        kill_pgrp(rpgrp, SIGWINCH, 1);
    put_pid(pgrp);
    put_pid(rpgrp);
    tty->winsize = *ws;
    pty->winsize = *ws;
    return 0;
}

// Output of the slave stopped or restarted: the master's reader in packet
// mode sees which, the other bit cleared.
void pty_report_flow(tty_struct* tty, u8 set, u8 clear)
{
    // The mode is looked up on the master but the bits are stored on the slave. Clearing before
    // setting leaves one of the two: a stop and then a start before the master reads leave
    // TIOCPKT_START alone.
    if (!tty->link || !tty->link->packet_mode)
        return;
    {
        irq_save_guard g;
        tty->packet_status &= u8(~clear);
        tty->packet_status |= set;
    }
    wake_up_interruptible_poll(&tty->link->read_wait, EPOLLIN);
}

void pty_start(tty_struct* tty) { pty_report_flow(tty, TIOCPKT_START, TIOCPKT_STOP); }

void pty_stop(tty_struct* tty) { pty_report_flow(tty, TIOCPKT_STOP, TIOCPKT_START); }

// This side's unread output sits in the other side's buffer, so that is the one emptied. A
// packet-mode reader there is told through TIOCPKT_FLUSHWRITE, since bytes it had not yet read are
// gone.
void pty_flush_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to)
        return;
    tty_buffer_flush(to, nullptr);
    if (to->packet_mode) {
        {
            irq_save_guard g;
            tty->packet_status |= TIOCPKT_FLUSHWRITE;
        }
        wake_up_interruptible(&to->read_wait);
    }
}

void pty_cleanup(tty_struct* tty) { tty_port_put(tty->port); }

// The pair is made when the master is: two ports, the slave's tty, the
// links between them and one open counted on each side.
int pty_unix98_install(tty_driver* driver, tty_struct* tty)
{
    if (driver->subtype != PTY_TYPE_MASTER)
        return -EIO;
    int idx = tty->index;
    auto* ports0 = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    auto* ports1 = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    if (!ports0 || !ports1) {
        kfree(ports0);
        kfree(ports1);
        return -ENOMEM;
    }
    if (!try_module_get(driver->other->owner)) {
        kfree(ports0);
        kfree(ports1);
        return -ENOMEM;
    }
    tty_struct* o_tty = alloc_tty_struct(driver->other, idx);
    if (!o_tty) {
        module_put(driver->other->owner);
        kfree(ports0);
        kfree(ports1);
        return -ENOMEM;
    }
    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    tty->termios = driver->init_termios;
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    o_tty->termios = driver->other->init_termios;

    tty_driver_kref_get(driver->other);
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports0);
    tty_port_init(ports1);
    tty_buffer_set_limit(ports0, PTY_FLIP_LIMIT);
    tty_buffer_set_limit(ports1, PTY_FLIP_LIMIT);
    o_tty->port = ports0;
    tty->port = ports1;
    o_tty->port->itty = o_tty;
    tty_buffer_set_lock_subclass(o_tty->port);
    tty_driver_kref_get(driver);
    tty->count++;
    // This 1 on the slave stands for the master, which is why pty_close compares a slave's count
    // with 2.
    o_tty->count++;
    return 0;
}

void pty_unix98_remove(tty_driver*, tty_struct* tty)
{
    // The instance pointer is kept on the master alone; the slave's driver_data is a dentry and
    // must not be read as one. The pointer is still null when tty_init_dev fails inside ptmx_open,
    // which then gives index and instance back itself, so neither is released twice.
    void* data = is_master(tty) ? tty->driver_data : tty->link->driver_data;
    auto* fsi = static_cast<pts_fs_info*>(data);
    if (fsi) {
        devpts_kill_index(fsi, tty->index);
        devpts_release(fsi);
    }
}

// A master is made only through /dev/ptmx.
tty_struct* ptm_unix98_lookup(tty_driver*, file*, int) { return static_cast<tty_struct*>(ERR_PTR(-EIO)); }

// The tty comes from the private data of the opened node, not from the index, and the mutex keeps
// pty_close from removing the node during the look-up. No tty there means -EIO.
tty_struct* pts_unix98_lookup(tty_driver*, file* filp, int)
{
    tty_struct* tty;
    {
        mutex_guard g(&devpts_mutex);
        tty = static_cast<tty_struct*>(devpts_get_priv(filp->f_path.dentry));
    }
    if (!tty)
        return static_cast<tty_struct*>(ERR_PTR(-EIO));
    return tty;
}

int pty_set_lock(tty_struct* tty, int __user* arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

int pty_get_lock(tty_struct* tty, int __user* arg)
{
    int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
    return put_user(locked, arg);
}

int pty_set_pktmode(tty_struct* tty, int __user* arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    irq_save_guard g;
    if (pktmode) {
        // Old status bits are cleared only when the mode goes from off to on, so switching it on a
        // second time loses nothing that is still unread.
        if (!tty->packet_mode) {
            tty->link->packet_status = 0;
            tty->packet_mode = true;
        }
    } else {
        tty->packet_mode = false;
    }
    return 0;
}

int pty_get_pktmode(tty_struct* tty, int __user* arg)
{
    int pktmode = tty->packet_mode;
    return put_user(pktmode, arg);
}

// Signals the slave's foreground process group on behalf of the master. Signals other than these
// three give -EINVAL; having no group is no error.
int pty_signal(tty_struct* tty, int sig)
{
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
        return -EINVAL;
    if (tty->link) {
        pid* pgrp = tty_get_pgrp(tty->link);
        if (pgrp)
            kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

int pty_unix98_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    auto* p = reinterpret_cast<int __user*>(arg);
    switch (cmd) {
    case TIOCSPTLCK: return pty_set_lock(tty, p);
    case TIOCGPTLCK: return pty_get_lock(tty, p);
    case TIOCPKT: return pty_set_pktmode(tty, p);
    case TIOCGPKT: return pty_get_pktmode(tty, p);
    case TIOCGPTN: return put_user(unsigned(tty->index), reinterpret_cast<unsigned __user*>(arg));
    case TIOCSIG: return pty_signal(tty, int(arg));
    default: return -ENOIOCTLCMD;
    }
}

void pty_show_fdinfo(tty_struct* tty, seq_file* m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

constexpr tty_driver_ops ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

constexpr tty_driver_ops pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// The slave's node opened on the devpts mount of the master's instance.
file* ptm_open_peer_file(file* master, tty_struct* tty, int flags)
{
    vfsmount* mnt = devpts_mntget(master, static_cast<pts_fs_info*>(tty->driver_data));
    if (IS_ERR(mnt))
        return ERR_CAST<file>(mnt);
    path p = {.mnt = mnt, .dentry = static_cast<dentry*>(tty->link->driver_data)};
    file* f = dentry_open(&p, flags, current_cred());
    // The opened file holds its own reference on the mount, so this one is dropped on success and
    // failure alike.
    mntput(mnt);
    return f;
}

}  // namespace

int ptm_open_peer(file* master, tty_struct* tty, int flags)
{
    if (tty->driver != pty_master_driver)
        return -EIO;
    // The descriptor is reserved first because fd_install can neither fail nor be undone: what can
    // go wrong happens before the process can see the file.
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    file* f = ptm_open_peer_file(master, tty, flags);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

int ptmx_open(inode* ino, file* filp)
{
    nonseekable_open(ino, filp);
    // Opening a pair is no change of a file for the watchers of /dev.
    filp->f_mode |= FMODE_NONOTIFY;
    int retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    pts_fs_info* fsi = devpts_acquire(filp);
    if (IS_ERR(fsi)) {
        tty_free_file(filp);
        return int(PTR_ERR(fsi));
    }
    int index;
    {
        mutex_guard g(&devpts_mutex);
        index = devpts_new_index(fsi);
    }
    if (index < 0) {
        devpts_release(fsi);
        tty_free_file(filp);
        return index;
    }

    tty_struct* tty;
    {
        mutex_guard g(&tty_mutex);
        tty = tty_init_dev(pty_master_driver, index);
    }
    if (IS_ERR(tty)) {
        devpts_kill_index(fsi, index);
        devpts_release(fsi);
        tty_free_file(filp);
        return int(PTR_ERR(tty));
    }

    // The pair is live; from here on tty_release undoes all of it.
    set_bit(TTY_PTY_LOCK, &tty->flags);
    tty->driver_data = fsi;
    tty_add_file(tty, filp);

    // Without a node the slave's driver_data stays null, and the tty_release below then has
    // pty_close skip the removal.
    dentry* d = devpts_pty_new(fsi, index, tty->link);
    if (IS_ERR(d)) {
        retval = int(PTR_ERR(d));
    } else {
        tty->link->driver_data = d;
        retval = pty_master_driver->ops->open(tty, filp);
    }
    tty_unlock(tty);
    if (retval)
        tty_release(ino, filp);
    return retval;
}

namespace {

void init_pty_termios(kernel_termios* t, bool raw)
{
    *t = tty_std_termios;
    if (raw) {
        t->c_iflag = 0;
        t->c_oflag = 0;
        t->c_lflag = 0;
    }
    t->c_cflag = B38400 | CS8 | CREAD;
    t->c_ispeed = 38400;
    t->c_ospeed = 38400;
}

// One side of the pair: the master's settings are raw, the slave's are
// the terminal defaults.
void pty_driver_setup(tty_driver* d, const char* driver_name, const char* name, unsigned major, short subtype,
                      tty_driver* other, const tty_driver_ops* ops)
{
    d->driver_name = driver_name;
    d->name = name;
    d->major = int(major);
    d->first_minor = 0;
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = subtype;
    init_pty_termios(&d->init_termios, subtype == PTY_TYPE_MASTER);
    d->other = other;
    tty_set_operations(d, ops);
}

int pty_init()
{
    constexpr unsigned long flags =
        TTYD_RESET_TERMIOS | TTYD_REAL_RAW | TTYD_DYNAMIC_DEV | TTYD_DEVPTS_MEM | TTYD_DYNAMIC_ALLOC;
    tty_driver* ptm = tty_alloc_driver(NR_UNIX98_PTY_MAX, flags);
    if (IS_ERR(ptm))
        panic("Couldn't allocate Unix98 ptm driver");
    tty_driver* pts = tty_alloc_driver(NR_UNIX98_PTY_MAX, flags);
    if (IS_ERR(pts))
        panic("Couldn't allocate Unix98 pts driver");

    // Both drivers are allocated before either is set up, since each needs the other's address.
    // The globals are set before registration, since pty_close and ptm_open_peer compare with
    // them.
    pty_driver_setup(ptm, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_TYPE_MASTER, pts, &ptm_unix98_ops);
    pty_driver_setup(pts, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_TYPE_SLAVE, ptm, &pty_unix98_ops);

    pty_master_driver = ptm;
    pty_slave_driver = pts;
    if (tty_register_driver(ptm))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts))
        panic("Couldn't register Unix98 pts driver");

    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, PTMX_DEV, 1) || register_chrdev_region(PTMX_DEV, 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(&tty_class, nullptr, PTMX_DEV, nullptr, "ptmx");
    return 0;
}

}  // namespace

device_initcall(pty_init);

}  // namespace orvek
