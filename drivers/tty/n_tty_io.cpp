// The default line discipline, consumer and output side: reads of canonical
// lines or raw bytes under the VMIN/VTIME rules with job control and packet
// mode, writes with output post-processing (newline translation, tab
// expansion, column tracking), poll and the queue-size ioctls.
//
// A reader holds atomic_read_lock and, while it copies, termios_rwsem for
// reading; it drops the semaphore around every sleep. A read that leaves
// data behind returns with both still held and its cookie set, and the TTY
// core's next call continues the copy. Writers and echo processing
// serialise their output on output_lock, which alone guards the columns.
#include <orvek/arch/barrier.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/poll.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signum.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_port.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "n_tty.h"
#include "tty_internal.h"

namespace orvek {

namespace {

inline u32 O(const tty_struct* tty, u32 f) { return tty->termios.c_oflag & f; }

inline bool canon_read(const tty_struct* tty)
{
    return (n_tty_ldata(tty)->flags & N_TTY_CANONICAL) && !L(tty, EXTPROC);
}

// Whether a reader would find input: a whole line in canonical mode, else
// at least one byte, or VMIN bytes for a poll in the VMIN > 0, VTIME 0
// mode.
bool input_available(const tty_struct* tty, bool poll)
{
    const n_tty_data* ld = n_tty_ldata(tty);
    u32 amt = 1;
    if (poll && !tty->termios.c_cc[VTIME] && tty->termios.c_cc[VMIN])
        amt = tty->termios.c_cc[VMIN];
    if (canon_read(tty))
        return smp_load_acquire(&ld->line_end) != ld->in_tail;
    return smp_load_acquire(&ld->in_published) - ld->in_tail >= amt;
}

inline bool io_nonblock(const tty_struct* tty, const file* filp)
{
    return (filp->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags);
}

// Typed passwords (canonical input without echo) do not stay in memory.
void zero_buffer(const tty_struct* tty, u8* p, size_t n)
{
    if (L(tty, ICANON) && !L(tty, ECHO))
        memset(p, 0, n);
}

// n bytes from buffer position tail (wrapping at the end) to `to`.
void tty_copy(tty_struct* tty, u8* to, u32 tail, size_t n)
{
    n_tty_data* ld = n_tty_ldata(tty);
    size_t size = N_TTY_BUF_SIZE - tail;
    u8* from = &ld->in_buf[tail];
    if (n > size) {
        memcpy(to, from, size);
        zero_buffer(tty, from, size);
        to += size;
        n -= size;
        from = ld->in_buf;
    }
    memcpy(to, from, n);
    zero_buffer(tty, from, n);
}

// Raw data: one contiguous piece. True when unread data remains.
bool copy_from_read_buf(tty_struct* tty, u8** kbp, size_t* nr)
{
    n_tty_data* ld = n_tty_ldata(tty);
    u32 head = smp_load_acquire(&ld->in_published);
    u32 tail = ld->in_tail & N_TTY_BUF_MASK;
    size_t n = min(min(size_t(head - ld->in_tail), size_t(N_TTY_BUF_SIZE - tail)), *nr);
    if (!n)
        return false;
    u8* from = &ld->in_buf[tail];
    memcpy(*kbp, from, n);
    bool is_eof = n == 1 && *from == tty->termios.c_cc[VEOF];
    zero_buffer(tty, from, n);
    smp_store_release(&ld->in_tail, ld->in_tail + u32(n));
    // Under external processing a lone end-of-file character reads as a
    // zero-length read.
    if (L(tty, EXTPROC) && (ld->flags & N_TTY_CANONICAL) && is_eof && head == ld->in_tail)
        return false;
    *kbp += n;
    *nr -= n;
    return head != ld->in_tail;
}

// A canonical line, up to and including its delimiter (an end-of-file mark
// is consumed but not copied). True when the caller's buffer filled before
// the line ended and more of it is there.
bool canon_copy_from_read_buf(tty_struct* tty, u8** kbp, size_t* nr)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (!*nr)
        return false;
    u32 line_end = smp_load_acquire(&ld->line_end);
    size_t n = min(*nr, size_t(line_end - ld->in_tail));
    u32 tail = ld->in_tail & N_TTY_BUF_MASK;

    // The first delimiter within n bytes, wrapping to position 0.
    size_t eol = n;
    for (size_t i = 0; i < n; ++i) {
        if (n_tty_bit(ld->delimiters, (tail + u32(i)) & N_TTY_BUF_MASK)) {
            eol = i;
            break;
        }
    }
    bool found = eol < n;
    size_t len = eol;  // bytes before the delimiter
    size_t consumed = len + (found ? 1 : 0);
    u32 eol_pos = (tail + u32(eol)) & N_TTY_BUF_MASK;
    if (found && ld->in_buf[eol_pos] != DISABLED_CHAR)
        len = consumed;

    tty_copy(tty, *kbp, tail, len);
    *kbp += len;
    *nr -= len;
    if (found)
        n_tty_clear_bit(ld->delimiters, eol_pos);
    smp_store_release(&ld->in_tail, ld->in_tail + u32(consumed));
    if (found) {
        if (!(ld->flags & N_TTY_PUSH_LINE))
            ld->line_begin = ld->in_tail;
        else
            ld->flags &= u8(~N_TTY_PUSH_LINE);
        return false;
    }
    return ld->in_tail != line_end;
}

// With the caller's buffer full, a pending end-of-file mark is consumed so
// that the next read does not return 0 for it.
void canon_skip_eof(n_tty_data* ld)
{
    u32 line_end = smp_load_acquire(&ld->line_end);
    if (ld->in_tail == line_end)
        return;
    u32 tail = ld->in_tail & N_TTY_BUF_MASK;
    if (!n_tty_bit(ld->delimiters, tail) || ld->in_buf[tail] != DISABLED_CHAR)
        return;
    n_tty_clear_bit(ld->delimiters, tail);
    smp_store_release(&ld->in_tail, ld->in_tail + 1);
}

// Background readers stop (SIGTTIN); console reads never do.
int job_control(tty_struct* tty, file* filp)
{
    if (filp->f_op->write_iter == redirected_tty_write)
        return 0;
    return __tty_check_change(tty, SIGTTIN);
}

// As many bytes as need no translation, in one driver write: the bytes
// written, or the driver's error, or 0 when the first byte needs
// individual treatment.
ssize_t process_output_block(tty_struct* tty, const u8* buf, size_t nr)
{
    n_tty_data* ld = n_tty_ldata(tty);
    mutex_guard g(&ld->output_lock);
    int space = int(tty_write_room(tty));
    if (space <= 0)
        return space;
    if (nr > size_t(space))
        nr = size_t(space);
    size_t i = 0;
    for (; i < nr; ++i) {
        u8 c = buf[i];
        bool stop = false;
        switch (c) {
        case '\n':
            if (O(tty, ONLRET))
                ld->out_column = 0;
            if (O(tty, ONLCR)) {
                stop = true;
                break;
            }
            ld->line_column = ld->out_column;
            break;
        case '\r':
            if ((O(tty, ONOCR) && ld->out_column == 0) || O(tty, OCRNL)) {
                stop = true;
                break;
            }
            ld->line_column = ld->out_column = 0;
            break;
        case '\t':
            stop = true;
            break;
        case '\b':
            if (ld->out_column > 0)
                ld->out_column--;
            break;
        default:
            if (!n_tty_iscntrl(c)) {
                if (O(tty, OLCUC)) {
                    stop = true;
                    break;
                }
                if (!n_tty_is_continuation(c, tty))
                    ld->out_column++;
            }
            break;
        }
        if (stop)
            break;
    }
    return tty->ops->write(tty, buf, i);
}

int process_output(u8 c, tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    mutex_guard g(&ld->output_lock);
    return do_output_char(c, tty, int(tty_write_room(tty))) < 0 ? -1 : 0;
}

}  // namespace

int do_output_char(u8 c, tty_struct* tty, int space)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (O(tty, ONLRET))
            ld->out_column = 0;
        if (O(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ld->line_column = ld->out_column = 0;
            tty->ops->write(tty, reinterpret_cast<const u8*>("\r\n"), 2);
            return 2;
        }
        ld->line_column = ld->out_column;
        break;
    case '\r':
        if (O(tty, ONOCR) && ld->out_column == 0)
            return 0;
        if (O(tty, OCRNL)) {
            c = '\n';
            if (O(tty, ONLRET))
                ld->line_column = ld->out_column = 0;
            break;
        }
        ld->line_column = ld->out_column = 0;
        break;
    case '\t': {
        int spaces = int(8 - (ld->out_column & 7));
        if (O(tty, TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ld->out_column += u32(spaces);
            tty->ops->write(tty, reinterpret_cast<const u8*>("        "), size_t(spaces));
            return spaces;
        }
        ld->out_column += u32(spaces);
        break;
    }
    case '\b':
        if (ld->out_column > 0)
            ld->out_column--;
        break;
    default:
        if (!n_tty_iscntrl(c)) {
            if (O(tty, OLCUC))
                c = n_tty_toupper(c);
            if (!n_tty_is_continuation(c, tty))
                ld->out_column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

ssize_t n_tty_read(tty_struct* tty, file* filp, u8* kbuf, size_t nr, void** cookie, unsigned long)
{
    n_tty_data* ld = n_tty_ldata(tty);
    u8* kb = kbuf;

    if (*cookie) {
        // A continuation: both locks are still held from the last call.
        if (canon_read(tty)) {
            if (!nr)
                canon_skip_eof(ld);
            else if (canon_copy_from_read_buf(tty, &kb, &nr))
                return kb - kbuf;
        } else if (copy_from_read_buf(tty, &kb, &nr)) {
            return kb - kbuf;
        }
        n_tty_kick_worker(tty);
        n_tty_check_unthrottle(tty);
        up_read(&tty->termios_rwsem);
        mutex_unlock(&ld->atomic_read_lock);
        *cookie = nullptr;
        return kb - kbuf;
    }

    if (int r = job_control(tty, filp); r < 0)
        return r;

    if (filp->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ld->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
        return -ERESTARTSYS;
    }

    down_read(&tty->termios_rwsem);

    // VMIN > 0: that many bytes, VTIME as the inter-byte timer once data
    // came. VMIN 0: one byte, VTIME as the whole wait.
    size_t minimum = 0;
    long time = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (!(ld->flags & N_TTY_CANONICAL)) {
        minimum = tty->termios.c_cc[VMIN];
        long vtime = long(HZ / 10) * tty->termios.c_cc[VTIME];
        if (minimum) {
            time = vtime;
        } else {
            timeout = vtime;
            minimum = 1;
        }
    }

    bool packet = tty->packet_mode;
    u32 old_tail = ld->in_tail;
    ssize_t retval = 0;

    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
        if (packet && tty->link->packet_status) {
            if (kb != kbuf)
                break;
            u8 cs;
            {
                irq_save_guard g;
                cs = tty->link->packet_status;
                tty->link->packet_status = 0;
            }
            *kb++ = cs;
            nr--;
            break;
        }

        if (!input_available(tty, false)) {
            up_read(&tty->termios_rwsem);
            tty_buffer_flush_work(tty->port);
            down_read(&tty->termios_rwsem);
            if (!input_available(tty, false)) {
                if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
                    retval = -EIO;
                    break;
                }
                if (tty_hung_up_p(filp))
                    break;
                // Readers of ttys that are never really hung up.
                if (test_bit(TTY_HUPPING, &tty->flags))
                    break;
                if (!timeout)
                    break;
                if (io_nonblock(tty, filp)) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                up_read(&tty->termios_rwsem);
                timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }

        if (canon_read(tty)) {
            if (canon_copy_from_read_buf(tty, &kb, &nr))
                goto more_to_be_read;
        } else {
            if (packet && kb == kbuf) {
                *kb++ = TIOCPKT_DATA;
                nr--;
            }
            if (copy_from_read_buf(tty, &kb, &nr) && size_t(kb - kbuf) >= minimum)
                goto more_to_be_read;
        }

        n_tty_check_unthrottle(tty);
        if (size_t(kb - kbuf) >= minimum)
            break;
        if (time)
            timeout = time;
    }
    // The receive path may be waiting for the room this read made.
    if (old_tail != ld->in_tail)
        n_tty_kick_worker(tty);
    up_read(&tty->termios_rwsem);
    remove_wait_queue(&tty->read_wait, &wait);
    mutex_unlock(&ld->atomic_read_lock);
    return kb != kbuf ? kb - kbuf : retval;

more_to_be_read:
    // Returns with both locks held: the caller continues the copy.
    remove_wait_queue(&tty->read_wait, &wait);
    *cookie = cookie;
    return kb - kbuf;
}

ssize_t n_tty_write(tty_struct* tty, file* filp, const u8* buf, size_t nr)
{
    // The background check comes first; console writes are exempt.
    if (L(tty, TOSTOP) && filp->f_op->write_iter != redirected_tty_write) {
        if (int r = tty_check_change(tty))
            return r;
    }
    n_tty_data* ld = n_tty_ldata(tty);
    const u8* b = buf;
    ssize_t retval = 0;

    down_read(&tty->termios_rwsem);
    process_echoes(tty);

    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    add_wait_queue(&tty->write_wait, &wait);
    for (;;) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(filp) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (O(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= size_t(num);
                if (!nr)
                    break;
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            while (nr > 0) {
                ssize_t c;
                {
                    mutex_guard g(&ld->output_lock);
                    c = tty->ops->write(tty, b, nr);
                }
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                if (!c)
                    break;
                b += c;
                nr -= size_t(c);
            }
        }
        if (!nr)
            break;
        if (io_nonblock(tty, filp)) {
            retval = -EAGAIN;
            break;
        }
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    if (nr && tty->fasync_list)
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    up_read(&tty->termios_rwsem);
    return b != buf ? b - buf : retval;
}

__poll_t n_tty_poll(tty_struct* tty, file* filp, poll_table_struct* wait)
{
    __poll_t mask = 0;
    poll_wait(filp, &tty->read_wait, wait);
    poll_wait(filp, &tty->write_wait, wait);
    if (input_available(tty, true)) {
        mask |= EPOLLIN | EPOLLRDNORM;
    } else {
        tty_buffer_flush_work(tty->port);
        if (input_available(tty, true))
            mask |= EPOLLIN | EPOLLRDNORM;
    }
    if (tty->packet_mode && tty->link->packet_status)
        mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(filp))
        mask |= EPOLLHUP;
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
        tty_write_room(tty) > 0)
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

int n_tty_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    n_tty_data* ld = n_tty_ldata(tty);
    switch (cmd) {
    case TIOCOUTQ:
        return put_user(int(tty_chars_in_buffer(tty)), reinterpret_cast<int __user*>(arg));
    case TIOCINQ: {
        u32 num;
        {
            rwsem_write_guard guard(&tty->termios_rwsem);
            if (L(tty, ICANON) && !L(tty, EXTPROC)) {
                // Complete lines only, less their end-of-file marks.
                num = ld->line_end - ld->in_tail;
                for (u32 tail = ld->in_tail; tail != ld->line_end; ++tail)
                    if (n_tty_bit(ld->delimiters, tail & N_TTY_BUF_MASK) && n_tty_read_buf(ld, tail) == DISABLED_CHAR)
                        num--;
            } else {
                num = n_tty_read_cnt(ld);
            }
        }
        return put_user(num, reinterpret_cast<u32 __user*>(arg));
    }
    default:
        return n_tty_ioctl_helper(tty, cmd, arg);
    }
}

}  // namespace orvek
