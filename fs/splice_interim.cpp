// TODO(interim): file-to-file copies go through a kernel bounce buffer and
// the files' iterator slots, and file data moves into a pipe only through
// the file's splice_read slot, until the splice engine brings its
// pipe-backed transfers.
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/splice.h>

namespace orvek {

namespace {

constexpr unsigned SPLICE_F_NONBLOCK = 0x2;

}  // namespace

ssize_t splice_file_to_pipe(file* in, pipe_info* opipe, loff_t* offset, size_t len, unsigned flags)
{
    if (!in->f_op->splice_read)
        return -EINVAL;
    ssize_t ret = 0;
    pipe_lock(opipe);
    // Room for at least one slot, as a writer waits for it.
    for (;;) {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (!pipe_full(opipe->head, opipe->tail, opipe->usage_limit))
            break;
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_wait_writable(opipe);
    }
    if (!ret)
        ret = in->f_op->splice_read(in, offset, opipe, len, flags);
    pipe_unlock(opipe);
    if (ret > 0) {
        __wake_up_sync_key(&opipe->rd_wait, TASK_INTERRUPTIBLE, poll_to_key(EPOLLIN | EPOLLRDNORM));
        kill_fasync(&opipe->async_readers, SIGIO, POLL_IN);
    }
    return ret;
}

ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned)
{
    if (!(out->f_mode & FMODE_WRITE))
        return -EBADF;
    if (out->f_flags & O_APPEND)
        return -EINVAL;
    int err = rw_verify_area(MAY_WRITE, out, opos, len);
    if (err)
        return err;
    constexpr size_t CHUNK = 4096;
    char* buf = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    loff_t pos = *ppos;
    ssize_t done = 0;
    ssize_t ret = 0;
    while (size_t(done) < len) {
        size_t want = len - size_t(done) < CHUNK ? len - size_t(done) : CHUNK;
        ssize_t got = __kernel_read(in, buf, want, &pos);
        if (got <= 0) {
            ret = got;
            break;
        }
        ssize_t put = __kernel_write(out, buf, size_t(got), opos);
        if (put <= 0) {
            ret = put;
            break;
        }
        done += put;
        if (put < got) {
            pos -= got - put;
            break;
        }
        if (size_t(got) < want)
            break;
    }
    kfree(buf);
    if (done > 0) {
        *ppos = pos;
        return done;
    }
    return ret;
}

}  // namespace orvek
