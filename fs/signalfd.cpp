// Signal files on the shared anonymous inode. The file holds only the set of
// signals it does not take, the form dequeue_signal reads as a blocked mask;
// the signals themselves stay on the queues of whichever task reads or polls.
#include <orvek/anon_inodes.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/poll.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/signalfd.h>
#include <orvek/signum.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

struct signalfd_ctx {
    sigset_t sigmask;  // the signals NOT taken; under the signal lock of the task that uses it
};

// Sign extension of a 32-bit user value into a 64-bit record field.
u64 sext(u32 v) { return u64(s64(s32(v))); }

int signalfd_release(inode*, file* f)
{
    kfree(f->private_data);
    return 0;
}

__poll_t signalfd_poll(file* f, poll_table* wait)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
    task_struct* t = current;
    poll_wait(f, &t->sighand->signalfd_waiters, wait);
    __poll_t events = 0;
    unsigned long flags = local_irq_save();
    if (next_signal(&t->pending, &ctx->sigmask) || next_signal(&t->signal->shared_pending, &ctx->sigmask))
        events |= EPOLLIN;
    local_irq_restore(flags);
    return events;
}

// Fills the record of one taken signal by the kind of its information.
void signalfd_copyinfo(signalfd_siginfo* out, const kernel_siginfo* k)
{
    memset(out, 0, sizeof(*out));
    out->ssi_signo = u32(k->si_signo);
    out->ssi_errno = k->si_errno;
    out->ssi_code = k->si_code;
    switch (siginfo_layout(unsigned(k->si_signo), k->si_code)) {
    case SIL_KILL:
        out->ssi_pid = u32(k->f.kill.pid);
        out->ssi_uid = k->f.kill.uid;
        break;
    case SIL_TIMER:
        out->ssi_tid = u32(k->f.timer.tid);
        out->ssi_overrun = u32(k->f.timer.overrun);
        out->ssi_ptr = sext(k->f.timer.value);
        out->ssi_int = s32(k->f.timer.value);
        break;
    case SIL_POLL:
        out->ssi_band = u32(k->f.poll.band);
        out->ssi_fd = k->f.poll.fd;
        break;
    case SIL_FAULT_MCEERR:
        out->ssi_addr = sext(k->f.fault.addr);
        out->ssi_addr_lsb = u16(k->f.fault.addr_lsb);
        break;
    case SIL_FAULT:
    case 4:  // with a trap number, which this build's records do not carry
    case SIL_FAULT_BNDERR:
    case SIL_FAULT_PKUERR:
    case SIL_FAULT_PERF_EVENT:
        out->ssi_addr = sext(k->f.fault.addr);
        break;
    case SIL_CHLD:
        out->ssi_pid = u32(k->f.chld.pid);
        out->ssi_uid = k->f.chld.uid;
        out->ssi_status = k->f.chld.status;
        out->ssi_utime = sext(u32(k->f.chld.utime));
        out->ssi_stime = sext(u32(k->f.chld.stime));
        break;
    case SIL_RT:
        out->ssi_pid = u32(k->f.kill.pid);
        out->ssi_uid = k->f.kill.uid;
        out->ssi_ptr = sext(k->f.kill.value);
        out->ssi_int = s32(k->f.kill.value);
        break;
    case SIL_SYS:
        out->ssi_call_addr = sext(k->f.sys.call_addr);
        out->ssi_syscall = k->f.sys.syscall;
        out->ssi_arch = k->f.sys.arch;
        break;
    default:
        break;
    }
}

// Takes one signal outside the file's set: its number, -EAGAIN (none and
// nonblock) or -ERESTARTSYS (a signal the file does not take is pending).
int signalfd_dequeue(signalfd_ctx* ctx, kernel_siginfo* info, bool nonblock)
{
    task_struct* t = current;
    pid_type type;
    local_irq_disable();
    int ret = dequeue_signal(t, &ctx->sigmask, info, &type);
    if (ret || nonblock) {
        local_irq_enable();
        return ret ? ret : -EAGAIN;
    }
    wait_entry wait;
    init_waitqueue_entry(&wait, t);
    add_wait_queue(&t->sighand->signalfd_waiters, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(t, &ctx->sigmask, info, &type);
        if (ret)
            break;
        if (signal_pending(t)) {
            ret = -ERESTARTSYS;
            break;
        }
        local_irq_enable();
        schedule();
        local_irq_disable();
    }
    local_irq_enable();
    remove_wait_queue(&t->sighand->signalfd_waiters, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

// Only the first record may wait; later ones take what is already pending.
ssize_t signalfd_read(file* f, char __user* buf, size_t count, loff_t*)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
    size_t n = count / sizeof(signalfd_siginfo);
    if (!n)
        return -EINVAL;
    bool nonblock = f->f_flags & O_NONBLOCK;
    ssize_t total = 0;
    int ret = 0;
    auto* out = reinterpret_cast<signalfd_siginfo __user*>(buf);
    for (; n; --n, ++out) {
        kernel_siginfo info;
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (ret <= 0)
            break;
        signalfd_siginfo rec;
        signalfd_copyinfo(&rec, &info);
        if (copy_to_user(out, &rec, sizeof(rec))) {
            ret = -EFAULT;
            break;
        }
        total += ssize_t(sizeof(rec));
        nonblock = true;
    }
    return total ? total : ret;
}

void signalfd_show_fdinfo(seq_file* m, file* f)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
    sigset_t taken;
    {
        irq_save_guard g;
        taken = ctx->sigmask;
    }
    signotset(&taken);
    render_sigset_t(m, "sigmask:\t", &taken);
}

const file_operations signalfd_fops = {
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
    .llseek = noop_llseek,
    .read = signalfd_read,
};

}  // namespace

int do_signalfd4(int ufd, const sigset_t* set, int flags)
{
    if (unsigned(flags) & ~(SFD_NONBLOCK | SFD_CLOEXEC))
        return -EINVAL;
    sigset_t mask = *set;
    sigdelset(&mask, SIGKILL);
    sigdelset(&mask, SIGSTOP);
    signotset(&mask);

    if (ufd == -1) {
        auto* ctx = static_cast<signalfd_ctx*>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = mask;
        int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
                                  O_RDWR | (unsigned(flags) & (SFD_NONBLOCK | SFD_CLOEXEC)));
        if (fd < 0)
            kfree(ctx);
        return fd;
    }

    struct fd d = fdget(unsigned(ufd));
    if (ufd < 0 || fd_empty(d))
        return -EBADF;
    file* f = fd_file(d);
    if (f->f_op != &signalfd_fops) {
        fdput(d);
        return -EINVAL;
    }
    auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
    {
        irq_save_guard g;
        ctx->sigmask = mask;
    }
    // Sleeping readers check again against the new set.
    wake_up(&current->sighand->signalfd_waiters);
    fdput(d);
    return ufd;
}

void signalfd_cleanup(sighand_struct* sighand) { wake_up_pollfree(&sighand->signalfd_waiters); }

namespace {

long signalfd_call(pt_regs* regs, int flags)
{
    if (syscall_arg(regs, 2) != sizeof(sigset_t))
        return -EINVAL;
    sigset_t set;
    if (copy_from_user(&set, reinterpret_cast<const void __user*>(syscall_arg(regs, 1)), sizeof(set)))
        return -EFAULT;
    return do_signalfd4(int(syscall_arg(regs, 0)), &set, flags);
}

}  // namespace

long sys_signalfd4(pt_regs* regs) { return signalfd_call(regs, int(syscall_arg(regs, 3))); }
long sys_signalfd(pt_regs* regs) { return signalfd_call(regs, 0); }

}  // namespace orvek
