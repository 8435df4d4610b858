// Event counters on the shared anonymous inode.
#include <orvek/anon_inodes.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/eventfd.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/poll.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

namespace orvek {

// One counter, shared by its file and by kernel holders.
struct eventfd_ctx {
    // The open file owns the first reference, and eventfd_ctx_fileget takes one more for each
    // kernel holder, so the context can outlive its file.
    refcount_t refs;
    // Readers waiting for a count, writers waiting for room and pollers all share this one queue;
    // the key of a wake-up tells them which change happened.
    waitqueue_head wqh;  // its lock guards counter
    u64 counter;         // never ULLONG_MAX through writes
    unsigned flags;
    int id;  // in eventfd_ida; negative when none could be had
};

namespace {

// Serves as a mark rather than an ordinary count: writes stay below it, but eventfd_signal_mask
// can fill the counter up to it, and poll then reports EPOLLERR.
constexpr u64 EVENTFD_MAX = ~0ull;

DEFINE_IDA(eventfd_ida);

void eventfd_free_ctx(eventfd_ctx* ctx)
{
    // A failed ida_alloc leaves a negative id that was not taken from the allocator and must not
    // be given back.
    if (ctx->id >= 0)
        ida_free(&eventfd_ida, ctx->id);
    kfree(ctx);
}

// Wakes the queue's waiters with the key, marking the task so that a wake
// function that signals an eventfd again is caught; the queue lock is held.
void eventfd_wake_locked(eventfd_ctx* ctx, __poll_t key)
{
    current->in_eventfd = 1;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(key));
    current->in_eventfd = 0;
}

int eventfd_release(inode*, file* f)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    // Pollers are told of the hang-up first, because eventfd_ctx_put may free the context and the
    // queue inside it.
    wake_up_poll(&ctx->wqh, EPOLLHUP);
    eventfd_ctx_put(ctx);
    return 0;
}

__poll_t eventfd_poll(file* f, poll_table* wait)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    // Hooked before the counter is read, so that a change after the read still finds this poller
    // on the queue.
    poll_wait(f, &ctx->wqh, wait);
    // The count is read without the lock: a wake-up follows every change,
    // so a stale value is corrected by the next poll.
    const u64 count = READ_ONCE(ctx->counter);
    __poll_t events = 0;
    if (count > 0)
        events |= EPOLLIN;
    if (count == EVENTFD_MAX)
        events |= EPOLLERR;
    // Room for a write of at least 1. At EVENTFD_MAX - 1 even that would reach the reserved value,
    // so EPOLLOUT is left out.
    if (EVENTFD_MAX - 1 > count)
        events |= EPOLLOUT;
    return events;
}

ssize_t eventfd_read(kiocb* iocb, iov_iter* to)
{
    file* f = iocb->ki_filp;
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    if (iov_iter_count(to) < sizeof(u64))
        return -EINVAL;
    u64 ucnt = 0;
    {
        spin_irq_guard lock(&ctx->wqh.lock);
        if (!ctx->counter) {
            if ((f->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
                return -EAGAIN;
            // The wait gives up the queue lock while asleep and holds it again on return, so the
            // nonzero counter it saw cannot be taken by another reader before the read below.
            if (wait_event_interruptible_locked_irq(ctx->wqh, ctx->counter))
                return -ERESTARTSYS;
        }
        eventfd_ctx_do_read(ctx, &ucnt);
        eventfd_wake_locked(ctx, EPOLLOUT);
    }
    // The copy may fault and sleep, so it runs after the spinlock is released. By then the count
    // has been taken, and -EFAULT does not put it back.
    if (unlikely(copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt)))
        return -EFAULT;
    return sizeof(ucnt);
}

ssize_t eventfd_write(file* f, const char __user* buf, size_t count, loff_t*)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    // This value could not fit even into an empty counter, so a blocking writer would wait without
    // end.
    if (ucnt == EVENTFD_MAX)
        return -EINVAL;
    spin_irq_guard lock(&ctx->wqh.lock);
    // The sum has to stay below EVENTFD_MAX, and subtracting avoids an overflow in the test
    // itself. With the counter at EVENTFD_MAX - 3, a write of 2 goes through and leaves
    // EVENTFD_MAX - 1, while a write of 3 waits or gets -EAGAIN.
    if (EVENTFD_MAX - ctx->counter <= ucnt) {
        if (f->f_flags & O_NONBLOCK)
            return -EAGAIN;
        if (wait_event_interruptible_locked_irq(ctx->wqh, EVENTFD_MAX - ctx->counter > ucnt))
            return -ERESTARTSYS;
    }
    ctx->counter += ucnt;
    eventfd_wake_locked(ctx, EPOLLIN);
    return sizeof(ucnt);
}

void eventfd_show_fdinfo(seq_file* m, file* f)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    u64 count;
    {
        spin_irqsave_guard g(&ctx->wqh.lock);
        count = ctx->counter;
    }
    seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(count));
    seq_printf(m, "eventfd-id: %d\n", ctx->id);
    seq_printf(m, "eventfd-semaphore: %d\n", !!(ctx->flags & EFD_SEMAPHORE));
}

const file_operations eventfd_fops = {
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
    .llseek = noop_llseek,
    .write = eventfd_write,
    .read_iter = eventfd_read,
};

}  // namespace

// Does not wait for room as a write does: the addition is cut to what fits and the amount really
// added is returned. With the counter at EVENTFD_MAX - 2, signalling 5 adds 2 and returns 2.
u64 eventfd_signal_mask(eventfd_ctx* ctx, u64 n, __poll_t mask)
{
    // A wake function that signals an eventfd from inside an eventfd
    // wake-up could recurse without end.
    if (WARN_ON_ONCE(current->in_eventfd))
        return 0;
    spin_irqsave_guard g(&ctx->wqh.lock);
    current->in_eventfd = 1;
    if (EVENTFD_MAX - ctx->counter < n)
        n = EVENTFD_MAX - ctx->counter;
    ctx->counter += n;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(EPOLLIN | mask));
    current->in_eventfd = 0;
    return n;
}

u64 eventfd_signal(eventfd_ctx* ctx, u64 n) { return eventfd_signal_mask(ctx, n, 0); }

void eventfd_ctx_put(eventfd_ctx* ctx)
{
    if (refcount_dec_and_test(&ctx->refs))
        eventfd_free_ctx(ctx);
}

void eventfd_ctx_do_read(eventfd_ctx* ctx, u64* cnt)
{
    *cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->counter;
    ctx->counter -= *cnt;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_entry* wait, u64* cnt)
{
    spin_irqsave_guard g(&ctx->wqh.lock);
    eventfd_ctx_do_read(ctx, cnt);
    // Unlinked under the same lock hold as the read, so no signal can fall between the two.
    list_del_init(&wait->link);
    if (*cnt != 0)
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(EPOLLOUT));
    return *cnt != 0 ? 0 : -EAGAIN;
}

file* eventfd_fget(int fd)
{
    file* f = fd < 0 ? nullptr : fget(unsigned(fd));
    if (!f)
        return ERR_PTR<file>(-EBADF);
    // The operations table is what identifies an eventfd. On success the caller owns the file
    // reference and has to drop it with fput.
    if (f->f_op != &eventfd_fops) {
        fput(f);
        return ERR_PTR<file>(-EINVAL);
    }
    return f;
}

eventfd_ctx* eventfd_ctx_fileget(file* f)
{
    if (f->f_op != &eventfd_fops)
        return ERR_PTR<eventfd_ctx>(-EINVAL);
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    // The reference is on the context, not on the file: the holder may go on signalling after the
    // file is closed, until it calls eventfd_ctx_put.
    refcount_inc(&ctx->refs);
    return ctx;
}

eventfd_ctx* eventfd_ctx_fdget(int fd)
{
    struct fd d = fdget(unsigned(fd));
    if (fd < 0 || fd_empty(d))
        return ERR_PTR<eventfd_ctx>(-EBADF);
    eventfd_ctx* ctx = eventfd_ctx_fileget(fd_file(d));
    // Dropped on success and on error alike, as the context reference does not depend on the file.
    fdput(d);
    return ctx;
}

int do_eventfd(unsigned count, int flags)
{
    if (unsigned(flags) & ~(EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC))
        return -EINVAL;
    auto* ctx = static_cast<eventfd_ctx*>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // This reference passes to the file. Until anon_inode_getfile has succeeded, the error paths
    // free the context directly.
    refcount_set(&ctx->refs, 1);
    init_waitqueue_head(&ctx->wqh);
    ctx->counter = count;
    ctx->flags = unsigned(flags);
    // A failure here is tolerated, since the id is only shown in fdinfo.
    ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);

    const unsigned fflags = (unsigned(flags) & (EFD_NONBLOCK | EFD_CLOEXEC)) | O_RDWR;
    const int fd = get_unused_fd_flags(fflags);
    if (fd < 0) {
        eventfd_free_ctx(ctx);
        return fd;
    }
    file* f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, fflags);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        eventfd_free_ctx(ctx);
        return int(PTR_ERR(f));
    }
    f->f_mode |= FMODE_NOWAIT;
    // Comes last: from here on other threads can use the descriptor, so the file has to be
    // complete.
    fd_install(unsigned(fd), f);
    return fd;
}

long sys_eventfd2(pt_regs* regs) { return do_eventfd(unsigned(syscall_arg(regs, 0)), int(syscall_arg(regs, 1))); }
long sys_eventfd(pt_regs* regs) { return do_eventfd(unsigned(syscall_arg(regs, 0)), 0); }

EXPORT_SYMBOL(eventfd_ctx_do_read);
EXPORT_SYMBOL(eventfd_ctx_fdget);
EXPORT_SYMBOL(eventfd_ctx_fileget);
EXPORT_SYMBOL(eventfd_ctx_put);
EXPORT_SYMBOL(eventfd_ctx_remove_wait_queue);
EXPORT_SYMBOL(eventfd_fget);
EXPORT_SYMBOL(eventfd_signal);
EXPORT_SYMBOL(eventfd_signal_mask);

}  // namespace orvek
