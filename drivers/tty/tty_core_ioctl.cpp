// The ioctl dispatcher of tty files and the commands the TTY core answers
// itself: exclusive mode, pushing input, modem lines, console redirection,
// serial information, breaks, window sizes, the device number and the
// interrupt counters. Commands it does not know go to job control, then to
// the driver, then to the line discipline.
#include <orvek/binfmts.h>
#include <orvek/capability.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/kdev_t.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/serial.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/tty_flip.h>
#include <orvek/uaccess.h>

#include "tty_internal.h"
#include "tty_rw.h"

namespace orvek {

namespace {

constexpr unsigned TIOCM_SETTABLE = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
static_assert(TIOCM_SETTABLE == 0xE006);

// A break of the default length, in milliseconds.
constexpr unsigned DEFAULT_BREAK_MS = 250;

// Pushes one byte into the input as if the line had received it.
int tiocsti(tty_struct* tty, const u8 __user* p)
{
    if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
        return -EIO;
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    u8 ch;
    if (get_user(ch, p))
        return -EFAULT;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    // The flip buffer's reader stays out while the byte goes in.
    tty_buffer_lock_exclusive(tty->port);
    if (ld->ops->receive_buf) {
        const u8 flag = TTY_NORMAL;
        ld->ops->receive_buf(tty, &ch, &flag, 1);
    }
    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(tty_struct* tty, winsize __user* arg)
{
    mutex_lock(&tty->winsize_mutex);
    winsize ws = tty->winsize;
    mutex_unlock(&tty->winsize_mutex);
    return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct* tty, const winsize __user* arg)
{
    winsize ws;
    if (copy_from_user(&ws, arg, sizeof(ws)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &ws);
    return tty_do_resize(tty, &ws);
}

// Console redirection: /dev/console clears it; an ordinary tty file opened
// for writing takes it while nobody else holds it.
int tioccons(file* f)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (f->f_op->write_iter == redirected_tty_write) {
        file* old;
        {
            irq_save_guard g;
            old = redirect;
            redirect = nullptr;
        }
        if (old)
            fput(old);
        return 0;
    }
    if (f->f_op->write_iter != tty_write)
        return -ENOTTY;
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    irq_save_guard g;
    if (redirect)
        return -EBUSY;
    redirect = get_file(f);
    return 0;
}

int tty_tiocmget(tty_struct* tty, int __user* p)
{
    if (!tty->ops->tiocmget)
        return -ENOTTY;
    int retval = tty->ops->tiocmget(tty);
    if (retval >= 0)
        retval = put_user(retval, p);
    return retval;
}

int tty_tiocmset(tty_struct* tty, unsigned int cmd, const unsigned __user* p)
{
    if (!tty->ops->tiocmset)
        return -ENOTTY;
    unsigned val;
    if (get_user(val, p))
        return -EFAULT;
    unsigned set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    return tty->ops->tiocmset(tty, set & TIOCM_SETTABLE, clear & TIOCM_SETTABLE);
}

int tty_tiocgserial(tty_struct* tty, serial_info __user* ss)
{
    if (!tty->ops->get_serial)
        return -ENOTTY;
    serial_info v;
    memset(&v, 0, sizeof(v));
    if (int err = tty->ops->get_serial(tty, &v))
        return err;
    return copy_to_user(ss, &v, sizeof(v)) ? -EFAULT : 0;
}

int tty_tiocsserial(tty_struct* tty, const serial_info __user* ss)
{
    serial_info v;
    if (copy_from_user(&v, ss, sizeof(v)))
        return -EFAULT;
    if (int flags = v.flags & ASYNC_DEPRECATED_FLAGS) {
        char comm[TASK_COMM_LEN];
        pr_warn_ratelimited("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
                            "tty_set_serial", __get_task_comm(comm, sizeof(comm), current), unsigned(flags));
    }
    if (!tty->ops->set_serial)
        return -ENOTTY;
    return tty->ops->set_serial(tty, &v);
}

int tty_tiocgicount(tty_struct* tty, serial_icount __user* arg)
{
    serial_icount icount;
    if (int retval = tty_get_icount(tty, &icount))
        return retval;
    return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

int send_break(tty_struct* tty, unsigned int duration)
{
    if (!tty->ops->break_ctl)
        return 0;
    if (tty->driver->flags & TTYD_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, int(duration));
    if (tty_write_lock(tty, false) < 0)
        return -EINTR;
    int retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        msleep_interruptible(duration);
        retval = tty->ops->break_ctl(tty, 0);
    } else if (retval == -EOPNOTSUPP) {
        // A line that cannot send a break is no error to the caller.
        retval = 0;
    }
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

}  // namespace

int tty_do_resize(tty_struct* tty, winsize* ws)
{
    mutex_guard g(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        return 0;
    if (pid* pgrp = tty_get_pgrp(tty)) {
        kill_pgrp(pgrp, SIGWINCH, 1);
        put_pid(pgrp);
    }
    tty->winsize = *ws;
    return 0;
}

int tty_get_icount(tty_struct* tty, serial_icount* icount)
{
    memset(icount, 0, sizeof(*icount));
    if (!tty->ops->get_icount)
        return -ENOTTY;
    return tty->ops->get_icount(tty, icount);
}

long tty_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    tty_struct* tty = tty_of_file(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_ioctl"))
        return -EINVAL;
    tty_struct* real_tty = is_pty_master(tty) ? tty->link : tty;
    void __user* p = reinterpret_cast<void __user*>(arg);

    // Breaks and discipline changes are changes of the line: background jobs
    // may not make them, and a break follows the output already queued.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        if (int retval = tty_check_change(tty))
            return retval;
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, static_cast<const u8 __user*>(p));
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, static_cast<winsize __user*>(p));
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, static_cast<const winsize __user*>(p));
    case TIOCCONS:
        return real_tty != tty ? -EINVAL : tioccons(f);
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL:
        return put_user(int(test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0), static_cast<int __user*>(p));
    case TIOCGETD: {
        tty_ldisc* ld = tty_ldisc_ref_wait(tty);
        if (!ld)
            return -EIO;
        int num = ld->ops->num;
        tty_ldisc_deref(ld);
        return put_user(num, static_cast<int __user*>(p));
    }
    case TIOCSETD: {
        int disc;
        if (get_user(disc, static_cast<const int __user*>(p)))
            return -EFAULT;
        return tty_set_ldisc(tty, disc);
    }
    case TIOCGDEV:
        return put_user(new_encode_dev(tty_devnum(real_tty)), static_cast<unsigned __user*>(p));
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // Only a zero argument asks for a break (POSIX tcsendbreak).
        return arg ? 0 : send_break(tty, DEFAULT_BREAK_MS);
    case TCSBRKP:
        return send_break(tty, arg ? unsigned(arg) * 100 : DEFAULT_BREAK_MS);
    case TIOCMGET:
        return tty_tiocmget(tty, static_cast<int __user*>(p));
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, static_cast<const unsigned __user*>(p));
    case TIOCGICOUNT:
        return tty_tiocgicount(tty, static_cast<serial_icount __user*>(p));
    case TCFLSH:
        // Input waiting in the flip buffer goes first; the driver and the
        // discipline then flush their own parts below.
        if (arg == TCIFLUSH || arg == TCIOFLUSH)
            tty_buffer_flush(tty, nullptr);
        break;
    case TIOCSSERIAL:
        return tty_tiocsserial(tty, static_cast<const serial_info __user*>(p));
    case TIOCGSERIAL:
        return tty_tiocgserial(tty, static_cast<serial_info __user*>(p));
    case TIOCGPTPEER:
        return ptm_open_peer(f, tty, int(arg));
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    default: {
        long retval = tty_jobctrl_ioctl(tty, real_tty, f, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
        break;
    }
    }

    if (tty->ops->ioctl) {
        int retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
    long retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

}  // namespace orvek
