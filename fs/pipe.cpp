// Pipes and FIFOs: the pipe object, its file operations, the pipe and pipe2
// calls, "pipefs", the per-user page accounting with its three settings, and
// resizing through fcntl.
//
// Readers sleep exclusively on rd_wait and writers on wr_wait, beside the
// non-exclusive poll registrations on the same queues: a data or room
// wake-up calls every poller and releases one sleeper, and a woken reader
// (writer) that leaves data (room) behind wakes the next one. Readers wake
// writers only when the pipe was full, writers wake readers only when it was
// empty, unless the pipe has been polled: then every write wakes its readers.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

namespace orvek {

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard = 0;
unsigned long pipe_user_pages_soft = 16384;

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;  // "PIPE"
constexpr unsigned PIPE_DEF_BUFFERS = 16;
// What a new pipe of a user over the soft limit gets.
constexpr unsigned PIPE_MIN_DEF_BUFFERS = 2;
// pipe2's request for a notification pipe, which this system does not have.
constexpr int O_NOTIFICATION_PIPE = 0x80;

constinit vfsmount* pipe_mount = nullptr;

// ---- Per-user accounting ------------------------------------------------------

// Moves the user's charge from `old` to `fresh` pages; the new total.
unsigned long account_pipe_buffers(user_struct* user, unsigned long old, unsigned long fresh)
{
    return static_cast<unsigned long>(atomic_add_return(int(fresh - old), &user->pipe_pages));
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
    unsigned long soft = READ_ONCE(pipe_user_pages_soft);
    return soft && user_bufs > soft;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
    unsigned long hard = READ_ONCE(pipe_user_pages_hard);
    return hard && user_bufs > hard;
}

bool pipe_is_unprivileged_user() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// ---- Slot operations --------------------------------------------------------------

void anon_pipe_buf_release(pipe_info* pipe, pipe_buf* buf)
{
    struct page* pg = buf->page;
    // A page nobody else holds is kept for the next write.
    if (page_ref_count(pg) == 1 && !pipe->spare_page)
        pipe->spare_page = pg;
    else
        put_page(pg);
}

bool anon_pipe_buf_try_steal(pipe_info*, pipe_buf* buf)
{
    struct page* pg = buf->page;
    if (page_ref_count(pg) != 1)
        return false;
    // The only holder: nobody else can have it locked.
    return folio_trylock(page_folio(pg));
}

const pipe_buf_ops anon_pipe_buf_ops = {
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// pipe_buf_release for a reader: a slot a write filled carries the
// anonymous pipe's ops, and its release is made in line; any other slot (a
// page spliced in) is released through its ops.
inline void pipe_read_release(pipe_info* pipe, pipe_buf* buf)
{
    const pipe_buf_ops* ops = buf->ops;
    buf->ops = nullptr;
    if (ops == &anon_pipe_buf_ops)
        anon_pipe_buf_release(pipe, buf);
    else
        ops->release(pipe, buf);
}

// ---- Waiting ------------------------------------------------------------------------

bool pipe_readable(const pipe_info* pipe)
{
    return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}

bool pipe_writable(const pipe_info* pipe)
{
    return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usage_limit)) ||
           !READ_ONCE(pipe->readers);
}

// Data and room wake-ups: synchronous (the waker is about to sleep or
// return), one exclusive sleeper, every poller, with the events as key. An
// empty queue (the usual case for the writer of a busy pipe) is not locked.
void pipe_wake_poll(waitqueue_head* q, __poll_t events)
{
    if (wq_has_sleeper(q))
        __wake_up_sync_key(q, TASK_INTERRUPTIBLE, poll_to_key(events));
}

void pipe_advance_tail(pipe_info* pipe, u32 tail)
{
    spin_irq_guard guard(&pipe->rd_wait.lock);
    pipe->tail = tail;
}

// ---- Read, write, poll, ioctl ------------------------------------------------------

ssize_t pipe_read(kiocb* iocb, iov_iter* to)
{
    size_t total_len = iov_iter_count(to);
    if (!total_len)
        return 0;
    file* filp = iocb->ki_filp;
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    bool wake_next_reader = false;
    ssize_t ret = 0;

    mutex_lock(&pipe->mutex);
    // Under the mutex neither end moves: the head and tail read for the
    // first test are the ones the first pass would read again.
    u32 head = smp_load_acquire(&pipe->head);
    u32 tail = pipe->tail;
    bool was_full = pipe_full(head, tail, pipe->usage_limit);
    for (;;) {
        if (!pipe_empty(head, tail)) {
            pipe_buf* buf = pipe_slot(pipe, tail);
            size_t chars = buf->len;
            if (chars > total_len) {
                if (buf->flags & PIPE_BUF_WHOLE) {
                    if (!ret)
                        ret = -ENOBUFS;
                    break;
                }
                chars = total_len;
            }
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
            if (unlikely(written < chars)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += ssize_t(chars);
            buf->offset += u32(chars);
            buf->len -= u32(chars);
            // A packet is consumed whole; what did not fit is dropped.
            if (buf->flags & PIPE_BUF_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                pipe_read_release(pipe, buf);
                pipe_advance_tail(pipe, ++tail);
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (!pipe_empty(head, tail)) {
                head = smp_load_acquire(&pipe->head);
                tail = pipe->tail;
                continue;
            }
        }
        if (!pipe->writers)
            break;
        if (ret)
            break;
        if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_full)
            pipe_wake_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
        kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
        if (wait_event_interruptible_exclusive(pipe->rd_wait, pipe_readable(pipe)) < 0)
            return -ERESTARTSYS;
        mutex_lock(&pipe->mutex);
        head = smp_load_acquire(&pipe->head);
        tail = pipe->tail;
        was_full = pipe_full(head, tail, pipe->usage_limit);
        wake_next_reader = true;
    }
    // head and tail are still the ring's: the mutex is held, and each
    // advance of the tail above was made from them.
    if (pipe_empty(head, tail))
        wake_next_reader = false;
    mutex_unlock(&pipe->mutex);

    if (was_full)
        pipe_wake_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
    if (wake_next_reader)
        pipe_wake_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
    kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
    if (ret > 0 && !(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    return ret;
}

// A new page for a write that found no spare one, kept as the spare page;
// null when none could be had. Out of line, so that a write that finds the
// spare page keeps the allocation's flags out of its registers.
__noinline struct page* pipe_new_spare_page(pipe_info* pipe)
{
    struct page* pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
    if (pg)
        pipe->spare_page = pg;
    return pg;
}

// The flags of a slot a write fills: a packet on a pipe opened with
// O_DIRECT, else a slot a later small write may top up. Worked out by one
// shift and one subtraction from the file's flags, with no constant kept in
// a register across the write's loop.
static_assert(O_DIRECT / (O_DIRECT & -O_DIRECT) == 1 && O_DIRECT > PIPE_BUF_PACKET &&
              PIPE_BUF_CAN_MERGE - PIPE_BUF_PACKET == PIPE_BUF_PACKET);
constexpr u32 new_slot_flags(u32 f_flags)
{
    return PIPE_BUF_CAN_MERGE - ((f_flags / (O_DIRECT / PIPE_BUF_PACKET)) & PIPE_BUF_PACKET);
}
static_assert(new_slot_flags(0) == PIPE_BUF_CAN_MERGE && new_slot_flags(~0u) == PIPE_BUF_PACKET &&
              new_slot_flags(O_DIRECT) == PIPE_BUF_PACKET && new_slot_flags(~O_DIRECT) == PIPE_BUF_CAN_MERGE);

// A writer that found the ring full: drops the lock, tells the readers of
// what is there, sleeps until there is room or no reader is left, and takes
// the lock again. Out of line, so that a write that fits keeps the sleep's
// values out of its registers. Returns whether the pipe was found empty.
__noinline bool pipe_write_wait_room(pipe_info* pipe, bool was_empty)
{
    mutex_unlock(&pipe->mutex);
    if (was_empty)
        pipe_wake_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    // A signal only ends the sleep; the writer's next check reports it.
    (void)wait_event_interruptible_exclusive(pipe->wr_wait, pipe_writable(pipe));
    mutex_lock(&pipe->mutex);
    return pipe_empty(pipe->head, pipe->tail);
}

ssize_t pipe_write(kiocb* iocb, iov_iter* from)
{
    size_t total_len = iov_iter_count(from);
    // Nothing to write: no lock and no SIGPIPE.
    if (unlikely(!total_len))
        return 0;
    file* filp = iocb->ki_filp;
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    ssize_t ret = 0;
    bool wake_next_writer = false;
    bool was_empty = false;

    mutex_lock(&pipe->mutex);
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    {
        // The first (total mod 4096) bytes top up the last page, so that the
        // rest of a large write starts page-aligned.
        u32 head = pipe->head;
        was_empty = pipe_empty(head, pipe->tail);
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (chars && !was_empty) {
            pipe_buf* buf = pipe_slot(pipe, head - 1);
            size_t offset = buf->offset + buf->len;
            if ((buf->flags & PIPE_BUF_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
                int err = pipe_buf_confirm(pipe, buf);
                if (err) {
                    ret = err;
                    goto out;
                }
                size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
                if (unlikely(copied < chars)) {
                    ret = -EFAULT;
                    goto out;
                }
                buf->len += u32(copied);
                ret = ssize_t(copied);
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        u32 head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->usage_limit)) {
            struct page* pg = pipe->spare_page;
            if (!pg) {
                pg = pipe_new_spare_page(pipe);
                if (unlikely(!pg)) {
                    if (!ret)
                        ret = -ENOMEM;
                    break;
                }
            }
            // poll reads head without the mutex.
            {
                spin_irq_guard wait_lock(&pipe->rd_wait.lock);
                head = pipe->head;
                if (pipe_full(head, pipe->tail, pipe->usage_limit))
                    continue;
                pipe->head = head + 1;
            }

            pipe_buf* buf = pipe_slot(pipe, head);
            buf->page = pg;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = 0;
            buf->flags = new_slot_flags(filp->f_flags);
            buf->private_ = 0;
            pipe->spare_page = nullptr;

            size_t copied = copy_page_from_iter(pg, 0, PAGE_SIZE, from);
            if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
                // The bytes that did arrive in the slot are not counted.
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += ssize_t(copied);
            buf->len = u32(copied);
            if (!iov_iter_count(from))
                break;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
            continue;
        if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        was_empty = pipe_write_wait_room(pipe, was_empty);
        wake_next_writer = true;
    }
out:
    if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
        wake_next_writer = false;
    mutex_unlock(&pipe->mutex);

    if (was_empty || READ_ONCE(pipe->polled))
        pipe_wake_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    if (wake_next_writer)
        pipe_wake_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
    // While the coarse clock has not moved since the last write, nothing is
    // written and no freeze protection is needed. The test of the result is
    // made here, not kept from the loop in a condition field that would
    // have to be saved across the calls above.
    __asm__("" : "+r"(ret));
    if (ret > 0 && inode_needs_update_time(file_inode(filp)) > 0) {
        superblock* sb = file_inode(filp)->i_sb;
        if (sb_start_write_trylock(sb)) {
            int err = file_update_time(filp);
            if (err)
                ret = err;
            sb_end_write(sb);
        }
    }
    return ret;
}

__poll_t pipe_poll(file* filp, poll_table* wait)
{
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    WRITE_ONCE(pipe->polled, true);
    // Register first, then look: a change in between wakes the poller.
    if (filp->f_mode & FMODE_READ)
        poll_register(filp, &pipe->rd_wait, wait);
    if (filp->f_mode & FMODE_WRITE)
        poll_register(filp, &pipe->wr_wait, wait);
    u32 head = READ_ONCE(pipe->head);
    u32 tail = READ_ONCE(pipe->tail);
    __poll_t mask = 0;
    if (filp->f_mode & FMODE_READ) {
        if (!pipe_empty(head, tail))
            mask |= EPOLLIN | EPOLLRDNORM;
        // A FIFO reader opened without a writer sees no hang-up until some
        // writer has come and gone.
        if (!pipe->writers && filp->f_version != pipe->writer_opens)
            mask |= EPOLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        if (!pipe_full(head, tail, pipe->usage_limit))
            mask |= EPOLLOUT | EPOLLWRNORM;
        if (!pipe->readers)
            mask |= EPOLLERR;
    }
    return mask;
}

long pipe_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    mutex_lock(&pipe->mutex);
    u32 count = 0;
    for (u32 i = pipe->tail; i != pipe->head; i++)
        count += pipe_slot(pipe, i)->len;
    mutex_unlock(&pipe->mutex);
    return put_user(int(count), reinterpret_cast<int __user*>(arg));
}

// ---- Open and close ------------------------------------------------------------------

// Drops one user of the pipe; the last one detaches it from the inode.
void put_pipe_info(inode* ino, pipe_info* pipe)
{
    bool kill = false;
    {
        spin_guard guard(&ino->i_lock);
        if (!--pipe->open_files) {
            ino->i_pipe = nullptr;
            kill = true;
        }
    }
    if (kill)
        free_pipe_info(pipe);
}

int pipe_release(inode* ino, file* filp)
{
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    {
        mutex_guard guard(&pipe->mutex);
        if (filp->f_mode & FMODE_READ)
            pipe->readers--;
        if (filp->f_mode & FMODE_WRITE)
            pipe->writers--;
        // One side gone: readers see end of file, writers the broken pipe.
        if (!pipe->readers != !pipe->writers) {
            wake_up_interruptible_all(&pipe->rd_wait);
            wake_up_interruptible_all(&pipe->wr_wait);
            kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
            kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
        }
    }
    put_pipe_info(ino, pipe);
    return 0;
}

int pipe_fasync(int fd, file* filp, int on)
{
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    int retval = 0;
    mutex_guard guard(&pipe->mutex);
    if (filp->f_mode & FMODE_READ)
        retval = fasync_helper(fd, filp, on, &pipe->async_readers);
    if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->async_writers);
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            fasync_helper(-1, filp, 0, &pipe->async_readers);
    }
    return retval;
}

void wake_up_partner(pipe_info* pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

// Sleeps (pipe locked on entry and exit) until *cnt changes: 0, or
// -ERESTARTSYS when a signal came first.
int wait_for_partner(pipe_info* pipe, u32* cnt)
{
    u32 cur = *cnt;
    while (cur == READ_ONCE(*cnt)) {
        wait_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&pipe->rd_wait, &wait, int(TASK_INTERRUPTIBLE));
        mutex_unlock(&pipe->mutex);
        schedule();
        finish_wait(&pipe->rd_wait, &wait);
        mutex_lock(&pipe->mutex);
        if (signal_pending(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

int fifo_open(inode* ino, file* filp)
{
    bool is_pipe = ino->i_sb->s_magic == PIPEFS_MAGIC;
    filp->f_version = 0;

    pipe_info* pipe;
    {
        spin_guard lock(&ino->i_lock);
        pipe = ino->i_pipe;
        if (pipe)
            pipe->open_files++;
    }
    if (!pipe) {
        pipe_info* fresh = alloc_pipe_info();
        if (!fresh)
            return -ENOMEM;
        fresh->open_files = 1;
        bool raced;
        {
            spin_guard lock(&ino->i_lock);
            // Another opener may have installed its pipe meanwhile.
            raced = ino->i_pipe != nullptr;
            if (unlikely(raced))
                ino->i_pipe->open_files++;
            else
                ino->i_pipe = fresh;
            pipe = ino->i_pipe;
        }
        if (unlikely(raced))
            free_pipe_info(fresh);
    }
    filp->private_data = pipe;
    mutex_lock(&pipe->mutex);
    stream_open(ino, filp);

    int ret = 0;
    switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
        pipe->reader_opens++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up in poll until a writer has come and gone.
                filp->f_version = pipe->writer_opens;
            } else if (wait_for_partner(pipe, &pipe->writer_opens)) {
                if (!--pipe->readers)
                    wake_up_interruptible(&pipe->wr_wait);
                ret = -ERESTARTSYS;
            }
        }
        break;
    case FMODE_WRITE:
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) {
            ret = -ENXIO;
            break;
        }
        pipe->writer_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers) {
            if (wait_for_partner(pipe, &pipe->reader_opens)) {
                if (!--pipe->writers)
                    wake_up_interruptible_all(&pipe->rd_wait);
                ret = -ERESTARTSYS;
            }
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        // Both ends in one file: never waits.
        pipe->readers++;
        pipe->writers++;
        pipe->reader_opens++;
        pipe->writer_opens++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    if (ret)
        put_pipe_info(ino, pipe);
    return ret;
}

// ---- pipefs -------------------------------------------------------------------------------

char* pipefs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "pipe:[%lu]", d_inode(d)->i_ino);
}

const dentry_operations pipefs_dentry_ops = {
    .d_dname = pipefs_dname,
};

const superblock_operations pipefs_super_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

int pipefs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &pipefs_super_ops;
    ctx->dops = &pipefs_dentry_ops;
    return 0;
}

constinit fs_type pipe_fs_type = {
    .name = "pipefs",
    .fs_flags = 0,
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = {},
};

// An inode on pipefs on no superblock list, with its pipe.
inode* get_pipe_inode()
{
    inode* ino = new_inode_pseudo(pipe_mount->mnt_sb);
    if (!ino)
        return nullptr;
    ino->i_ino = get_next_ino();
    pipe_info* pipe = alloc_pipe_info();
    if (!pipe) {
        iput(ino);
        return nullptr;
    }
    ino->i_pipe = pipe;
    pipe->open_files = 2;
    pipe->readers = pipe->writers = 1;
    ino->i_fop = &pipe_fops;
    // Dirty from the start, so that writeback never picks it up.
    ino->i_state = I_DIRTY;
    ino->i_mode = S_IFIFO | 0600;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    simple_inode_init_ts(ino);
    return ino;
}

// Detaches and frees the pipe of an inode that no file holds yet.
void drop_new_pipe_inode(inode* ino)
{
    free_pipe_info(ino->i_pipe);
    ino->i_pipe = nullptr;
    iput(ino);
}

int proc_dopipe_max_size_conv(unsigned long* lvalp, unsigned* valp, int write, void*)
{
    if (write) {
        unsigned val = round_pipe_size(*lvalp);
        if (!val)
            return -EINVAL;
        *valp = val;
    } else {
        *lvalp = *valp;
    }
    return 0;
}

ctl_table fs_pipe_sysctls[] = {
    {
        .procname = "pipe-max-size",
        .data = &pipe_max_size,
        .maxlen = sizeof(pipe_max_size),
        .mode = 0644,
        .proc_handler = proc_dopipe_max_size,
    },
    {
        .procname = "pipe-user-pages-hard",
        .data = &pipe_user_pages_hard,
        .maxlen = sizeof(pipe_user_pages_hard),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
    {
        .procname = "pipe-user-pages-soft",
        .data = &pipe_user_pages_soft,
        .maxlen = sizeof(pipe_user_pages_soft),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
};


long pipe_set_size(pipe_info* pipe, unsigned int arg)
{
    unsigned size = round_pipe_size(arg);
    unsigned nr_slots = size >> PAGE_SHIFT;
    if (!nr_slots)
        return -EINVAL;
    // Growing beyond the settings needs privilege; shrinking never does.
    if (nr_slots > pipe->usage_limit && size > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->accounted_pages, nr_slots);
    long ret;
    if (nr_slots > pipe->usage_limit &&
        (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
        pipe_is_unprivileged_user()) {
        ret = -EPERM;
        goto out_revert_acct;
    }
    ret = pipe_resize_ring(pipe, nr_slots);
    if (ret < 0)
        goto out_revert_acct;
    return long(pipe->usage_limit) * long(PAGE_SIZE);

out_revert_acct:
    account_pipe_buffers(pipe->user, nr_slots, pipe->accounted_pages);
    return ret;
}

}  // namespace

const file_operations pipe_fops = {
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .fasync = pipe_fasync,
    .splice_write = iter_file_splice_write,
};

// ---- Exported slot operations ------------------------------------------------------

bool generic_pipe_buf_get(pipe_info*, pipe_buf* buf)
{
    struct page* head = compound_head(buf->page);
    if (WARN_ON_ONCE(page_ref_count(head) <= 0))
        return false;
    get_page(buf->page);
    return true;
}

void generic_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->page); }

bool generic_pipe_buf_try_steal(pipe_info*, pipe_buf* buf)
{
    struct page* pg = buf->page;
    if (page_ref_count(pg) != 1)
        return false;
    folio_lock(page_folio(pg));
    return true;
}

const pipe_buf_ops generic_pipe_buf_ops = {
    .release = generic_pipe_buf_release,
    .try_steal = generic_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_ops nosteal_pipe_buf_ops = {
    .release = generic_pipe_buf_release,
    .get = generic_pipe_buf_get,
};

// ---- The pipe object ------------------------------------------------------------------

pipe_info* alloc_pipe_info()
{
    user_struct* user = get_uid(current_cred()->user);
    auto* pipe = static_cast<pipe_info*>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
    if (!pipe) {
        free_uid(user);
        return nullptr;
    }
    unsigned pipe_bufs = PIPE_DEF_BUFFERS;
    unsigned max_size = READ_ONCE(pipe_max_size);
    if (pipe_bufs * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE))
        pipe_bufs = max_size >> PAGE_SHIFT;

    unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
    // A user over the soft limit still gets working pipes, only small ones.
    if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
        user_bufs = account_pipe_buffers(user, pipe_bufs, PIPE_MIN_DEF_BUFFERS);
        pipe_bufs = PIPE_MIN_DEF_BUFFERS;
    }
    if (!(too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())) {
        pipe->slots = static_cast<pipe_buf*>(kcalloc(pipe_bufs, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT));
        if (pipe->slots) {
            init_waitqueue_head(&pipe->rd_wait);
            init_waitqueue_head(&pipe->wr_wait);
            mutex_init(&pipe->mutex);
            pipe->reader_opens = pipe->writer_opens = 1;
            pipe->usage_limit = pipe->slot_count = pipe->accounted_pages = pipe_bufs;
            pipe->user = user;
            return pipe;
        }
    }
    account_pipe_buffers(user, pipe_bufs, 0);
    kfree(pipe);
    free_uid(user);
    return nullptr;
}

void free_pipe_info(pipe_info* pipe)
{
    account_pipe_buffers(pipe->user, pipe->accounted_pages, 0);
    free_uid(pipe->user);
    for (u32 i = 0; i < pipe->slot_count; i++) {
        pipe_buf* buf = &pipe->slots[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (pipe->spare_page)
        __free_page(pipe->spare_page);
    kfree(pipe->slots);
    kfree(pipe);
}

int create_pipe_files(file** res, int flags)
{
    inode* ino = get_pipe_inode();
    if (!ino)
        return -ENFILE;
    if (flags & O_NOTIFICATION_PIPE) {
        drop_new_pipe_inode(ino);
        return -ENOPKG;
    }
    file* f = alloc_file_pseudo(ino, pipe_mount, "", int(O_WRONLY | (unsigned(flags) & (O_NONBLOCK | O_DIRECT))),
                                &pipe_fops);
    if (IS_ERR(f)) {
        drop_new_pipe_inode(ino);
        return int(PTR_ERR(f));
    }
    f->private_data = ino->i_pipe;

    res[0] = alloc_file_clone(f, int(O_RDONLY | (unsigned(flags) & O_NONBLOCK)), &pipe_fops);
    if (IS_ERR(res[0])) {
        // The write end's release drops the other count and frees the pipe.
        put_pipe_info(ino, ino->i_pipe);
        fput(f);
        return int(PTR_ERR(res[0]));
    }
    res[0]->private_data = ino->i_pipe;
    res[1] = f;
    stream_open(ino, res[0]);
    stream_open(ino, res[1]);
    return 0;
}

int do_pipe2(int __user* fildes, int flags)
{
    if (unsigned(flags) & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | unsigned(O_NOTIFICATION_PIPE)))
        return -EINVAL;
    file* files[2];
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    int fdr = get_unused_fd_flags(unsigned(flags));
    if (fdr < 0) {
        error = fdr;
        goto err_files;
    }
    {
        int fdw = get_unused_fd_flags(unsigned(flags));
        if (fdw < 0) {
            error = fdw;
            put_unused_fd(unsigned(fdr));
            goto err_files;
        }
        files[0]->f_mode |= FMODE_NOWAIT;
        files[1]->f_mode |= FMODE_NOWAIT;
        int fd[2] = {fdr, fdw};
        if (copy_to_user(fildes, fd, sizeof fd)) {
            put_unused_fd(unsigned(fdr));
            put_unused_fd(unsigned(fdw));
            error = -EFAULT;
            goto err_files;
        }
        fd_install(unsigned(fdr), files[0]);
        fd_install(unsigned(fdw), files[1]);
        return 0;
    }
err_files:
    fput(files[0]);
    fput(files[1]);
    return error;
}

long sys_pipe2(pt_regs* regs)
{
    return do_pipe2(reinterpret_cast<int __user*>(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)));
}

long sys_pipe(pt_regs* regs) { return do_pipe2(reinterpret_cast<int __user*>(syscall_arg(regs, 0)), 0); }

pipe_info* get_pipe_info(file* f, bool)
{
    if (f->f_op != &pipe_fops)
        return nullptr;
    return static_cast<pipe_info*>(f->private_data);
}

// ---- Locking ------------------------------------------------------------------------

void pipe_lock(pipe_info* pipe)
{
    if (pipe->open_files)
        mutex_lock(&pipe->mutex);
}

void pipe_unlock(pipe_info* pipe)
{
    if (pipe->open_files)
        mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(pipe_info* pipe1, pipe_info* pipe2)
{
    BUG_ON(pipe1 == pipe2);
    if (pipe1 < pipe2) {
        pipe_lock(pipe1);
        pipe_lock(pipe2);
    } else {
        pipe_lock(pipe2);
        pipe_lock(pipe1);
    }
}

void pipe_wait_readable(pipe_info* pipe)
{
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
    pipe_lock(pipe);
}

void pipe_wait_writable(pipe_info* pipe)
{
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
    pipe_lock(pipe);
}

// ---- Size ------------------------------------------------------------------------------

unsigned int round_pipe_size(unsigned long size)
{
    if (size > (1ul << 31))
        return 0;
    if (size < PAGE_SIZE)
        return unsigned(PAGE_SIZE);
    return unsigned(1ul << (BITS_PER_LONG - __builtin_clzl(size - 1)));
}

int pipe_resize_ring(pipe_info* pipe, unsigned int nr_slots)
{
    if (nr_slots > ~0u / sizeof(pipe_buf))
        return -ENOMEM;
    auto* bufs = static_cast<pipe_buf*>(kcalloc(nr_slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
    if (unlikely(!bufs))
        return -ENOMEM;

    {
        spin_irq_guard lock(&pipe->rd_wait.lock);
        u32 mask = pipe->slot_count - 1;
        u32 head = pipe->head;
        u32 tail = pipe->tail;
        u32 n = pipe_occupancy(head, tail);
        if (nr_slots < n) {
            kfree(bufs);
            return -EBUSY;
        }
        // The filled slots move, in ring order, to the start of the new array.
        if (n > 0) {
            u32 h = head & mask;
            u32 t = tail & mask;
            if (h > t) {
                memcpy(bufs, pipe->slots + t, n * sizeof(pipe_buf));
            } else {
                u32 tsize = pipe->slot_count - t;
                if (tsize)
                    memcpy(bufs, pipe->slots + t, tsize * sizeof(pipe_buf));
                memcpy(bufs + tsize, pipe->slots, h * sizeof(pipe_buf));
            }
        }
        kfree(pipe->slots);
        pipe->slots = bufs;
        pipe->slot_count = nr_slots;
        pipe->head = n;
        pipe->tail = 0;
        pipe->usage_limit = nr_slots;
        pipe->accounted_pages = nr_slots;
    }

    wake_up_interruptible(&pipe->wr_wait);
    return 0;
}

long pipe_fcntl(file* f, unsigned int cmd, unsigned int arg)
{
    pipe_info* pipe = get_pipe_info(f, false);
    if (!pipe)
        return -EBADF;
    long ret;
    mutex_lock(&pipe->mutex);
    switch (cmd) {
    case F_SETPIPE_SZ:
        ret = pipe_set_size(pipe, arg);
        break;
    case F_GETPIPE_SZ:
        ret = long(pipe->usage_limit) * long(PAGE_SIZE);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    return ret;
}

int proc_dopipe_max_size(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_proc_douintvec(table, write, buffer, lenp, ppos, proc_dopipe_max_size_conv, nullptr);
}

int init_pipe_fs()
{
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mount = kern_mount(&pipe_fs_type);
        if (IS_ERR(pipe_mount)) {
            err = int(PTR_ERR(pipe_mount));
            pipe_mount = nullptr;
            unregister_filesystem(&pipe_fs_type);
        }
    }
    register_sysctl_init("fs", fs_pipe_sysctls, "fs_pipe_sysctls");
    return err;
}
fs_initcall(init_pipe_fs);

EXPORT_SYMBOL(generic_pipe_buf_get);
EXPORT_SYMBOL(generic_pipe_buf_release);
EXPORT_SYMBOL(generic_pipe_buf_try_steal);
EXPORT_SYMBOL(nosteal_pipe_buf_ops);
EXPORT_SYMBOL(pipe_lock);
EXPORT_SYMBOL(pipe_unlock);

}  // namespace orvek
