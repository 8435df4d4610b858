// What happens between open and release on a tty file: reading and writing
// through the line discipline, polling, asynchronous notification, output
// flow control, priority characters, and the operations of a hung-up file.
//
// Writers are serialised by atomic_write_lock. Readers, writers and pollers
// hold a discipline reference while they call the discipline, so a
// discipline change or a hang-up waits for them.
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/kdev_t.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/tty.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "tty_internal.h"
#include "tty_rw.h"

namespace orvek {

file* redirect;

namespace {

// Read staging: the discipline fills at most this much per call.
constexpr size_t TTY_READ_CHUNK = 64;
constexpr size_t TTY_WRITE_CHUNK = 2048;
constexpr size_t TTY_WRITE_CHUNK_NOSPLIT = 65536;
constexpr size_t TTY_WRITE_BUF_MIN = 1024;

// A tty without a discipline (hung up) polls readable, writable, error and
// hang-up.
constexpr __poll_t HUNG_UP_POLL = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
static_assert(HUNG_UP_POLL == 0x15D);

ssize_t iterate_tty_read(tty_ldisc* ld, tty_struct* tty, file* f, iov_iter* to)
{
    u8 kernel_buf[TTY_READ_CHUNK];
    void* cookie = nullptr;
    unsigned long offset = 0;
    ssize_t retval = 0;
    size_t count = iov_iter_count(to);
    do {
        size_t size = count < sizeof(kernel_buf) ? count : sizeof(kernel_buf);
        ssize_t n = ld->ops->read(tty, f, kernel_buf, size, &cookie, offset);
        if (!n)
            break;
        if (n < 0) {
            if (retval)
                break;
            retval = n;
            // An overflow voids what this read already returned.
            if (n == -EOVERFLOW)
                offset = 0;
            break;
        }
        size_t copied = copy_to_iter(kernel_buf, size_t(n), to);
        offset += copied;
        count -= copied;
        if (copied != size_t(n)) {
            // The discipline may still hold a cookie: let it finish with
            // nothing more to copy.
            count = 0;
            retval = -EFAULT;
        }
    } while (cookie);
    // The staging buffer may have held a password.
    memzero_explicit(kernel_buf, sizeof(kernel_buf));
    return offset ? ssize_t(offset) : retval;
}

ssize_t iterate_tty_write(tty_ldisc* ld, tty_struct* tty, file* f, iov_iter* from)
{
    size_t count = iov_iter_count(from);
    ssize_t written = 0;
    ssize_t ret = tty_write_lock(tty, f->f_flags & O_NONBLOCK);
    if (ret < 0)
        return ret;

    size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;
    if (count < chunk)
        chunk = count;
    if (size_t(tty->write_buf_size) < chunk) {
        if (chunk < TTY_WRITE_BUF_MIN)
            chunk = TTY_WRITE_BUF_MIN;
        // A large write may fail rather than wait for memory.
        u8* buf = static_cast<u8*>(kvmalloc(chunk, GFP_KERNEL | __GFP_RETRY_MAYFAIL));
        if (!buf) {
            tty_write_unlock(tty);
            return -ENOMEM;
        }
        kvfree(tty->write_buf);
        tty->write_buf = buf;
        tty->write_buf_size = int(chunk);
    }

    for (;;) {
        size_t size = count < chunk ? count : chunk;
        ret = -EFAULT;
        if (copy_from_iter(tty->write_buf, size, from) != size)
            break;
        ret = ld->ops->write(tty, f, tty->write_buf, size);
        if (ret <= 0)
            break;
        written += ret;
        if (size_t(ret) > size)
            break;
        // What the discipline did not take is offered again.
        if (size_t(ret) != size)
            iov_iter_revert(from, size - size_t(ret));
        count -= size_t(ret);
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(tty, true);
        ret = written;
    }
    tty_write_unlock(tty);
    return ret;
}

int __tty_fasync(int fd, file* f, int on)
{
    tty_struct* tty = file_tty(f);
    int retval = fasync_helper(fd, f, on, &tty->fasync_list);
    if (retval <= 0 || !on)
        return retval;
    // Input signals go to the foreground group, or to the caller's process
    // when the terminal has none.
    pid* owner;
    pid_type type;
    {
        irq_save_guard g;
        if (tty->pgrp) {
            owner = tty->pgrp;
            type = PIDTYPE_PGID;
        } else {
            owner = task_pid(current);
            type = PIDTYPE_TGID;
        }
        get_pid(owner);
    }
    __f_setown(f, owner, type, 0);
    put_pid(owner);
    return 0;
}

ssize_t file_tty_write(file* f, kiocb*, iov_iter* from)
{
    tty_struct* tty = tty_of_file(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_write"))
        return -EIO;
    if (!tty->ops->write || tty_io_error(tty))
        return -EIO;
    // Without write_room the discipline assumes 2048 bytes of room.
    if (!tty->ops->write_room)
        pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret = ld->ops->write ? iterate_tty_write(ld, tty, f, from) : -EIO;
    tty_ldisc_deref(ld);
    return ret;
}

}  // namespace

tty_struct* tty_of_file(file* f)
{
    auto* priv = static_cast<tty_file_record*>(f->private_data);
    return priv ? priv->tty : nullptr;
}

bool tty_paranoia_check(tty_struct* tty, inode* ino, const char* routine)
{
    if (tty)
        return false;
    pr_warn("(%d:%d): %s: NULL tty\n", int(MAJOR(ino->i_rdev)), int(MINOR(ino->i_rdev)), routine);
    return true;
}

void tty_update_time(tty_struct* tty, bool mtime)
{
    time64_t sec = ktime_get_real_seconds();
    // Stamps move in steps of 8 seconds, so that a stream of reads or writes
    // does not dirty the inode every second.
    for (tty_file_record& priv : list_entries<&tty_file_record::list>(&tty->tty_files)) {
        inode* ino = file_inode(priv.filp);
        timespec64* ts = mtime ? &ino->i_mtime : &ino->i_atime;
        if ((ts->tv_sec ^ sec) & ~time64_t(7))
            ts->tv_sec = sec;
    }
}

ssize_t tty_read(kiocb* iocb, iov_iter* to)
{
    file* f = iocb->ki_filp;
    tty_struct* tty = tty_of_file(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_read"))
        return -EIO;
    if (tty_io_error(tty))
        return -EIO;
    // No discipline: the tty was hung up, which reads as end of file.
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0;
    ssize_t ret = ld->ops->read ? iterate_tty_read(ld, tty, f, to) : -EIO;
    tty_ldisc_deref(ld);
    if (ret > 0)
        tty_update_time(tty, false);
    return ret;
}

ssize_t tty_write(kiocb* iocb, iov_iter* from) { return file_tty_write(iocb->ki_filp, iocb, from); }

ssize_t redirected_tty_write(kiocb* iocb, iov_iter* from)
{
    file* p = nullptr;
    {
        irq_save_guard g;
        if (redirect)
            p = get_file(redirect);
    }
    if (!p)
        return tty_write(iocb, from);
    // Console output goes to the terminal it was redirected to.
    ssize_t res = file_tty_write(p, iocb, from);
    fput(p);
    return res;
}

__poll_t tty_poll(file* f, poll_table* wait)
{
    tty_struct* tty = tty_of_file(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_poll"))
        return 0;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return HUNG_UP_POLL;
    __poll_t ret = ld->ops->poll ? ld->ops->poll(tty, f, wait) : 0;
    tty_ldisc_deref(ld);
    return ret;
}

int tty_fasync(int fd, file* f, int on)
{
    tty_struct* tty = tty_of_file(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_fasync"))
        return 0;
    int retval = -ENOTTY;
    tty_lock(tty);
    if (!tty_hung_up_p(f))
        retval = __tty_fasync(fd, f, on);
    tty_unlock(tty);
    return retval;
}

void tty_show_fdinfo(seq_file* m, file* f)
{
    tty_struct* tty = tty_of_file(f);
    if (tty && tty->ops && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

// ---- Output room, the write lock and flow control ---------------------------

void tty_wakeup(tty_struct* tty)
{
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

int tty_write_lock(tty_struct* tty, bool ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(tty_struct* tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

void __stop_tty(tty_struct* tty)
{
    if (tty->flow_stopped)
        return;
    tty->flow_stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(tty_struct* tty)
{
    irq_save_guard g;
    __stop_tty(tty);
}

void __start_tty(tty_struct* tty)
{
    // Output suspended by request stays stopped until it is resumed the
    // same way.
    if (!tty->flow_stopped || tty->flow_tcooff)
        return;
    tty->flow_stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(tty_struct* tty)
{
    irq_save_guard g;
    __start_tty(tty);
}

int tty_put_char(tty_struct* tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return int(tty->ops->write(tty, &ch, 1));
}

int tty_send_xchar(tty_struct* tty, u8 ch)
{
    if (tty->ops->send_xchar) {
        rwsem_read_guard guard(&tty->termios_rwsem);
        tty->ops->send_xchar(tty, ch);
        return 0;
    }
    if (tty_write_lock(tty, false) < 0)
        return -ERESTARTSYS;
    {
        rwsem_read_guard guard(&tty->termios_rwsem);
        // A stopped line still sends the priority character.
        bool was_stopped = tty->flow_stopped;
        if (was_stopped)
            start_tty(tty);
        tty->ops->write(tty, &ch, 1);
        if (was_stopped)
            stop_tty(tty);
    }
    tty_write_unlock(tty);
    return 0;
}

}  // namespace orvek
