// Terminal settings and line control: applying a setting (locked parts,
// driver and discipline told), the mode ioctls with their user records,
// input throttling, flushing, waiting for output to drain and the frame-size
// helpers.
//
// termios_rwsem guards termios and termios_locked; the driver's and the
// discipline's set_termios run inside its write side.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/termios.h>
#include <orvek/timer.h>
#include <orvek/tty.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "tty_internal.h"

namespace orvek {

namespace {

// Options of set_termios.
constexpr int TERMIOS_FLUSH = 1;   // discard input first
constexpr int TERMIOS_WAIT = 2;    // wait for output to drain first
constexpr int TERMIOS_TERMIO = 4;  // the argument is the old record
constexpr int TERMIOS_SETTINGS = 8;     // the argument is the settings record

constexpr u32 HW_KEPT_CFLAGS = HUPCL | CREAD | CLOCAL;

// The mode commands of a pseudo-terminal master act on its slave.
inline tty_struct* mode_target(tty_struct* tty) { return is_pty_master(tty) ? tty->link : tty; }

inline u32 keep_masked(u32 now, u32 old, u32 locked) { return (now & ~locked) | (old & locked); }

// Puts back every part of the new setting that termios_locked marks as
// locked; the speeds cannot be locked.
void unset_locked_termios(tty_struct* tty, const kernel_termios* old)
{
    kernel_termios* t = &tty->termios;
    const kernel_termios* locked = &tty->termios_locked;
    t->c_iflag = keep_masked(t->c_iflag, old->c_iflag, locked->c_iflag);
    t->c_oflag = keep_masked(t->c_oflag, old->c_oflag, locked->c_oflag);
    t->c_cflag = keep_masked(t->c_cflag, old->c_cflag, locked->c_cflag);
    t->c_lflag = keep_masked(t->c_lflag, old->c_lflag, locked->c_lflag);
    if (locked->c_line)
        t->c_line = old->c_line;
    for (unsigned i = 0; i < NCCS; ++i)
        if (locked->c_cc[i])
            t->c_cc[i] = old->c_cc[i];
}

kernel_termios read_termios(tty_struct* tty)
{
    rwsem_read_guard guard(&tty->termios_rwsem);
    kernel_termios t = tty->termios;
    return t;
}

int set_termios(tty_struct* tty, void __user* arg, int opt)
{
    if (int retval = tty_check_change(tty))
        return retval;
    kernel_termios tmp = read_termios(tty);
    if (opt & TERMIOS_TERMIO) {
        if (user_termio_to_kernel_termios(&tmp, static_cast<const termio __user*>(arg)))
            return -EFAULT;
    } else if (user_termios_to_kernel_termios(&tmp, static_cast<const kernel_termios __user*>(arg))) {
        return -EFAULT;
    }
    // The speed fields always hold the speeds the codes stand for.
    tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    tmp.c_ospeed = tty_termios_baud_rate(&tmp);

    if (!(opt & (TERMIOS_FLUSH | TERMIOS_WAIT))) {
        tty_set_termios(tty, &tmp);
        return 0;
    }
    // Drain, then hold the write lock across flush, wait and set so that no
    // writer queues output in between.
    for (;;) {
        if (wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty)) < 0)
            return -ERESTARTSYS;
        if (tty_write_lock(tty, false) < 0)
            continue;
        if (!tty_chars_in_buffer(tty))
            break;
        tty_write_unlock(tty);
    }
    if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
        if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }
    if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
        tty->ops->wait_until_sent(tty, 0);
        if (signal_pending(current)) {
            tty_write_unlock(tty);
            return -ERESTARTSYS;
        }
    }
    tty_set_termios(tty, &tmp);
    tty_write_unlock(tty);
    return 0;
}

int get_termio(tty_struct* tty, termio __user* p)
{
    kernel_termios t = read_termios(tty);
    return kernel_termios_to_user_termio(p, &t);
}

// ---- The legacy records ---------------------------------------------------

int get_sgflags(const kernel_termios* t)
{
    int flags = 0;
    if (!(t->c_lflag & ICANON))
        flags |= (t->c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
    if (t->c_lflag & ECHO)
        flags |= SG_ECHO;
    if ((t->c_oflag & OPOST) && (t->c_oflag & ONLCR))
        flags |= SG_CRMOD;
    return flags;
}

int get_sgttyb(tty_struct* tty, sgttyb __user* sgttyb_p)
{
    kernel_termios t = read_termios(tty);
    sgttyb tmp = {};
    tmp.sg_ispeed = u8(t.c_ispeed);
    tmp.sg_ospeed = u8(t.c_ospeed);
    tmp.sg_erase = t.c_cc[VERASE];
    tmp.sg_kill = t.c_cc[VKILL];
    tmp.sg_flags = s16(get_sgflags(&t));
    return copy_to_user(sgttyb_p, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

void set_sgflags(kernel_termios* t, int flags)
{
    t->c_iflag = ICRNL | IXON;
    t->c_oflag = 0;
    t->c_lflag = ISIG | ICANON;
    if (flags & SG_CBREAK) {
        t->c_iflag = 0;
        t->c_lflag &= ~ICANON;
    }
    if (flags & SG_ECHO)
        t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & SG_CRMOD)
        t->c_oflag |= OPOST | ONLCR;
    if (flags & SG_RAW) {
        t->c_iflag = 0;
        t->c_lflag &= ~(ISIG | ICANON);
    }
    if (!(t->c_lflag & ICANON)) {
        t->c_cc[VMIN] = 1;
        t->c_cc[VTIME] = 0;
    }
}

int set_sgttyb(tty_struct* tty, const sgttyb __user* sgttyb_p)
{
    if (int retval = tty_check_change(tty))
        return retval;
    sgttyb tmp;
    if (copy_from_user(&tmp, sgttyb_p, sizeof(tmp)))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    kernel_termios t = tty->termios;
    t.c_cc[VERASE] = tmp.sg_erase;
    t.c_cc[VKILL] = tmp.sg_kill;
    set_sgflags(&t, tmp.sg_flags);
    // The record's speed bytes are not used: the codes follow the setting's
    // own speed fields.
    tty_termios_encode_baud_rate(&t, t.c_ispeed, t.c_ospeed);
    up_write(&tty->termios_rwsem);
    tty_set_termios(tty, &t);
    return 0;
}

int get_tchars(tty_struct* tty, tchars __user* tchars_p)
{
    kernel_termios t = read_termios(tty);
    tchars tmp = {t.c_cc[VINTR], t.c_cc[VQUIT], t.c_cc[VSTART], t.c_cc[VSTOP], t.c_cc[VEOF], t.c_cc[VEOL2]};
    return copy_to_user(tchars_p, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_tchars(tty_struct* tty, const tchars __user* tchars_p)
{
    tchars tmp;
    if (copy_from_user(&tmp, tchars_p, sizeof(tmp)))
        return -EFAULT;
    rwsem_write_guard guard(&tty->termios_rwsem);
    u8* cc = tty->termios.c_cc;
    cc[VINTR] = tmp.t_intrc;
    cc[VQUIT] = tmp.t_quitc;
    cc[VSTART] = tmp.t_startc;
    cc[VSTOP] = tmp.t_stopc;
    cc[VEOF] = tmp.t_eofc;
    cc[VEOL2] = tmp.t_brkc;
    return 0;
}

int get_ltchars(tty_struct* tty, ltchars __user* ltchars_p)
{
    kernel_termios t = read_termios(tty);
    // There is no delayed suspend: it reads as the suspend character.
    ltchars tmp = {t.c_cc[VSUSP], t.c_cc[VSUSP], t.c_cc[VREPRINT], t.c_cc[VEOL2], t.c_cc[VWERASE], t.c_cc[VLNEXT]};
    return copy_to_user(ltchars_p, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_ltchars(tty_struct* tty, const ltchars __user* ltchars_p)
{
    ltchars tmp;
    if (copy_from_user(&tmp, ltchars_p, sizeof(tmp)))
        return -EFAULT;
    rwsem_write_guard guard(&tty->termios_rwsem);
    u8* cc = tty->termios.c_cc;
    cc[VSUSP] = tmp.t_suspc;
    cc[VREPRINT] = tmp.t_rprntc;
    cc[VEOL2] = tmp.t_flushc;
    cc[VWERASE] = tmp.t_werasc;
    cc[VLNEXT] = tmp.t_lnextc;
    return 0;
}

// Sets or clears CLOCAL; -EINVAL when the driver would not take it.
int tty_change_softcar(tty_struct* tty, bool enable)
{
    u32 bit = enable ? CLOCAL : 0;
    int ret = 0;
    rwsem_write_guard guard(&tty->termios_rwsem);
    kernel_termios old = tty->termios;
    tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    if ((tty->termios.c_cflag & CLOCAL) != bit)
        ret = -EINVAL;
    return ret;
}

}  // namespace

// ---- Driver queries -----------------------------------------------------

unsigned int tty_chars_in_buffer(tty_struct* tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(tty_struct* tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(tty_struct* tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// ---- Input throttling ---------------------------------------------------

void tty_unthrottle(tty_struct* tty)
{
    rwsem_write_guard guard(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}

// The discipline asks for the change with flow_change first; a request that
// was withdrawn meanwhile (flow_change moved on) does nothing and returns 1.
int tty_throttle_safe(tty_struct* tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (tty_throttled(tty))
        return 0;
    if (tty->flow_change != TTY_THROTTLE_SAFE)
        return 1;
    set_bit(TTY_THROTTLED, &tty->flags);
    if (tty->ops->throttle)
        tty->ops->throttle(tty);
    return 0;
}

int tty_unthrottle_safe(tty_struct* tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (!tty_throttled(tty))
        return 0;
    if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
        return 1;
    clear_bit(TTY_THROTTLED, &tty->flags);
    if (tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    return 0;
}

// ---- Draining and flushing -------------------------------------------------

void tty_wait_until_sent(tty_struct* tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
    if (timeout <= 0)
        return;
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, int(timeout));
}

int __tty_perform_flush(tty_struct* tty, unsigned long arg)
{
    tty_ldisc* ld = tty->ldisc;
    auto flush_input = [&] {
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
    };
    switch (arg) {
    case TCIFLUSH:
        flush_input();
        break;
    case TCIOFLUSH:
        flush_input();
        tty_driver_flush_buffer(tty);
        break;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int tty_perform_flush(tty_struct* tty, unsigned long arg)
{
    if (int retval = tty_check_change(tty))
        return retval;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    int retval = __tty_perform_flush(tty, arg);
    if (ld)
        tty_ldisc_deref(ld);
    return retval;
}

// ---- Settings ---------------------------------------------------------------

void tty_termios_copy_hw(kernel_termios* new_termios, const kernel_termios* old)
{
    new_termios->c_cflag = (new_termios->c_cflag & HW_KEPT_CFLAGS) | (old->c_cflag & ~HW_KEPT_CFLAGS);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const kernel_termios* a, const kernel_termios* b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return true;
    return ((a->c_cflag ^ b->c_cflag) & ~HW_KEPT_CFLAGS) != 0;
}

unsigned char tty_get_char_size(unsigned int cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

unsigned char tty_get_frame_size(unsigned int cflag)
{
    // A start bit and one stop bit around every character.
    unsigned char bits = tty_get_char_size(cflag) + 2;
    if (cflag & CSTOPB)
        ++bits;
    if (cflag & PARENB)
        ++bits;
    if (cflag & ADDRB)
        ++bits;
    return bits;
}

int tty_set_termios(tty_struct* tty, kernel_termios* new_termios)
{
    WARN_ON(is_pty_master(tty));
    rwsem_write_guard guard(&tty->termios_rwsem);
    kernel_termios old = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(tty, &old);
    // The address bit is the driver's to set, never a caller's.
    tty->termios.c_cflag = (tty->termios.c_cflag & ~ADDRB) | (old.c_cflag & ADDRB);
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);
    if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old);
        tty_ldisc_deref(ld);
    }
    return 0;
}

// ---- Record conversion ------------------------------------------------------

int user_termio_to_kernel_termios(kernel_termios* k, const termio __user* u)
{
    termio v;
    if (copy_from_user(&v, u, sizeof(v)))
        return -EFAULT;
    k->c_iflag = (k->c_iflag & 0xffff0000u) | v.c_iflag;
    k->c_oflag = (k->c_oflag & 0xffff0000u) | v.c_oflag;
    k->c_cflag = (k->c_cflag & 0xffff0000u) | v.c_cflag;
    k->c_lflag = (k->c_lflag & 0xffff0000u) | v.c_lflag;
    k->c_line = v.c_line;
    memcpy(k->c_cc, v.c_cc, NCC);
    return 0;
}

int kernel_termios_to_user_termio(termio __user* u, const kernel_termios* k)
{
    termio v;
    memset(&v, 0, sizeof(v));
    v.c_iflag = u16(k->c_iflag);
    v.c_oflag = u16(k->c_oflag);
    v.c_cflag = u16(k->c_cflag);
    v.c_lflag = u16(k->c_lflag);
    v.c_line = k->c_line;
    memcpy(v.c_cc, k->c_cc, NCC);
    return copy_to_user(u, &v, sizeof(v)) ? -EFAULT : 0;
}

int user_termios_to_kernel_termios(kernel_termios* k, const kernel_termios __user* u)
{
    return int(copy_from_user(k, u, sizeof(*k)));
}

int kernel_termios_to_user_termios(kernel_termios __user* u, const kernel_termios* k)
{
    return int(copy_to_user(u, k, sizeof(*k)));
}

// ---- The mode ioctls ----------------------------------------------------------

int tty_mode_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    tty_struct* real_tty = mode_target(tty);
    void __user* p = reinterpret_cast<void __user*>(arg);

    switch (cmd) {
    case TCGETS: {
        kernel_termios t = read_termios(real_tty);
        return kernel_termios_to_user_termios(static_cast<kernel_termios __user*>(p), &t) ? -EFAULT : 0;
    }
    case TCSETSF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_SETTINGS);
    case TCSETSW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_SETTINGS);
    case TCSETS:
        return set_termios(real_tty, p, TERMIOS_SETTINGS);
    case TCGETA:
        return get_termio(real_tty, static_cast<termio __user*>(p));
    case TCSETAF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS: {
        down_read(&real_tty->termios_rwsem);
        kernel_termios t = real_tty->termios_locked;
        up_read(&real_tty->termios_rwsem);
        return kernel_termios_to_user_termios(static_cast<kernel_termios __user*>(p), &t) ? -EFAULT : 0;
    }
    case TIOCSLCKTRMIOS: {
        if (!capable(CAP_SYS_ADMIN) && !ns_capable(&init_user_ns, CAP_CHECKPOINT_RESTORE))
            return -EPERM;
        down_read(&real_tty->termios_rwsem);
        kernel_termios t = real_tty->termios_locked;
        up_read(&real_tty->termios_rwsem);
        if (user_termios_to_kernel_termios(&t, static_cast<const kernel_termios __user*>(p)))
            return -EFAULT;
        rwsem_write_guard guard(&real_tty->termios_rwsem);
        real_tty->termios_locked = t;
        return 0;
    }
    case TIOCGETP:
        return get_sgttyb(real_tty, static_cast<sgttyb __user*>(p));
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real_tty, static_cast<const sgttyb __user*>(p));
    case TIOCGETC:
        return get_tchars(real_tty, static_cast<tchars __user*>(p));
    case TIOCSETC:
        return set_tchars(real_tty, static_cast<const tchars __user*>(p));
    case TIOCGLTC:
        return get_ltchars(real_tty, static_cast<ltchars __user*>(p));
    case TIOCSLTC:
        return set_ltchars(real_tty, static_cast<const ltchars __user*>(p));
    case TIOCGSOFTCAR: {
        kernel_termios t = read_termios(real_tty);
        return put_user(int((t.c_cflag & CLOCAL) ? 1 : 0), static_cast<int __user*>(p));
    }
    case TIOCSSOFTCAR: {
        int value;
        if (get_user(value, static_cast<const int __user*>(p)))
            return -EFAULT;
        return tty_change_softcar(real_tty, value != 0);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int n_tty_ioctl_helper(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCXONC: {
        if (int retval = tty_check_change(tty))
            return retval;
        switch (arg) {
        case TCOOFF: {
            irq_save_guard g;
            if (!tty->flow_tcooff) {
                tty->flow_tcooff = true;
                __stop_tty(tty);
            }
            return 0;
        }
        case TCOON: {
            irq_save_guard g;
            if (tty->flow_tcooff) {
                tty->flow_tcooff = false;
                __start_tty(tty);
            }
            return 0;
        }
        case TCIOFF:
            if (u8 stop = tty->termios.c_cc[VSTOP])
                return tty_send_xchar(tty, stop);
            return 0;
        case TCION:
            if (u8 start = tty->termios.c_cc[VSTART])
                return tty_send_xchar(tty, start);
            return 0;
        default:
            return -EINVAL;
        }
    }
    case TCFLSH:
        if (int retval = tty_check_change(tty))
            return retval;
        return __tty_perform_flush(tty, arg);
    default:
        return tty_mode_ioctl(tty, cmd, arg);
    }
}

EXPORT_SYMBOL(n_tty_ioctl_helper);
EXPORT_SYMBOL(tty_mode_ioctl);
EXPORT_SYMBOL(tty_set_termios);

}  // namespace orvek
