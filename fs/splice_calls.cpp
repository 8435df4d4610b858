// The splice, tee and vmsplice calls: descriptor, offset and flag checks,
// the choice of direction, the pipe-to-pipe move and the tee loop.
#include <orvek/arch/atomic.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "internal.h"
#include "read_write.h"
#include "splice_internal.h"

namespace orvek {

namespace {

// Segments of a vmsplice iovec array kept on the stack.
constexpr unsigned VMSPLICE_FAST_SEGS = 8;

// Splicing may sleep on the pipe whatever the file's mode says: the bit
// goes, atomically, and only when it is set.
void pipe_clear_nowait(file* f)
{
    // A failed try_cmpxchg is expected to reload fmode with the current mode, so the loop tests
    // the bit again on fresh data and ends at once if another task has already cleared it. Other
    // mode bits changed meanwhile are kept.
    unsigned fmode = READ_ONCE(f->f_mode);
    while (fmode & FMODE_NOWAIT) {
        if (try_cmpxchg(&f->f_mode, &fmode, fmode & ~FMODE_NOWAIT))
            break;
    }
}

// Waits under the input pipe's lock until it has data: 0 (data, or no
// writers) or an error.
int ipipe_prep(pipe_info* pipe, unsigned int flags)
{
    // Data there already: no lock needed to see it.
    if (!pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    // The test is repeated under the lock because the unlocked look above may be stale by now, and
    // again after each wait, since another reader can take the data first.
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        // No data and no writers leaves ret at 0. The callers tell this from "data ready" by
        // looking at the pipe again under their own lock, where it reads as the end of the data.
        if (!pipe->writers)
            break;
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait_readable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits under the output pipe's lock until it has room: 0 or an error.
int opipe_prep(pipe_info* pipe, unsigned int flags)
{
    // This early return skips the check for readers, so a pipe with room but no readers passes
    // here. Both callers' loops test opipe->readers again under the lock and raise SIGPIPE there.
    if (!pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usage_limit)))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_wait_writable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Moves up to len bytes of slots from ipipe to opipe: whole slots are moved,
// a partly wanted one is shared through an extra page reference.
long splice_pipe_to_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, unsigned int flags)
{
    long ret = 0;
    bool input_wakeup = false;
retry:
    // A retry comes back here with both locks dropped and ret still 0, so nothing has been moved
    // yet and either wait may return its error directly.
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;

    // Both locks, in address order; the waits above held one at a time.
    pipe_double_lock(ipipe, opipe);
    // The tail and head count on without wrapping, and the mask picks the slot, which needs
    // slot_count to be a power of two: with 16 slots, tail 18 is slot 2. They are read after the
    // locks are taken, so each retry starts from fresh values.
    u32 i_tail = ipipe->tail;
    u32 i_mask = ipipe->slot_count - 1;
    u32 o_head = opipe->head;
    u32 o_mask = opipe->slot_count - 1;
    do {
        if (!opipe->readers) {
            // The signal is sent even when slots have already moved, but then the byte count is
            // returned rather than -EPIPE.
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        u32 i_head = ipipe->head;
        u32 o_tail = opipe->tail;
        if (pipe_empty(i_head, i_tail) && !ipipe->writers)
            break;
        // Another reader or writer got there first: start over, as a 0 here
        // would mean the end of the data.
        if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->usage_limit)) {
            // Once something has moved, a short count is returned instead of waiting for more.
            // Only a call that has moved nothing goes on to -EAGAIN or the retry.
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            // Both locks must go before the retry, because the prep functions take the pipe locks
            // themselves and may sleep.
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }

        pipe_buf* ibuf = &ipipe->slots[i_tail & i_mask];
        pipe_buf* obuf = &opipe->slots[o_head & o_mask];
        // With len 5000 and two input slots of 4096 bytes, the first moves whole and leaves len at
        // 904. The second is then split: the output gets 904 bytes, and the input slot keeps 3192
        // bytes starting 904 further on.
        if (len >= ibuf->len) {
            // The whole slot changes pipes.
            *obuf = *ibuf;
            // The page reference went over with the copied slot, so no get or put is needed.
            // Clearing ops marks the old slot as holding nothing, so that code which releases
            // slots by their ops does not drop the reference twice.
            ibuf->ops = nullptr;
            i_tail++;
            ipipe->tail = i_tail;
            // Only a whole slot frees room in the input pipe. A split one stays occupied, so its
            // writers gain nothing and are not woken for it.
            input_wakeup = true;
            o_head++;
            opipe->head = o_head;
        } else {
            // Part of the slot: both pipes share the page.
            if (!pipe_buf_get(ipipe, ibuf)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            *obuf = *ibuf;
            // The page is now shared. A gift flag on the copy would let
            // user_page_pipe_buf_try_steal go ahead, and bytes merged in behind the copy would
            // land on those the input slot still holds.
            obuf->flags &= ~(PIPE_BUF_GIFT | PIPE_BUF_CAN_MERGE);
            obuf->len = u32(len);
            ibuf->offset += u32(len);
            ibuf->len -= u32(len);
            o_head++;
            opipe->head = o_head;
        }
        // obuf->len is at most len in both branches, so the subtraction below cannot wrap.
        ret += long(obuf->len);
        len -= obuf->len;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);

    // Wake-ups wait until both locks are dropped, so a woken task does not run straight into them.
    if (ret > 0)
        splice_wakeup_readers(opipe);
    if (input_wakeup)
        splice_wakeup_writers(ipipe);
    return ret;
}

// Copies slot references of ipipe into opipe without consuming them.
long link_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, unsigned int flags)
{
    long ret = 0;
    pipe_double_lock(ipipe, opipe);
    // i_tail is a private cursor here: it is never written back to ipipe->tail, which is what
    // leaves the input data in place for its reader.
    u32 i_tail = ipipe->tail;
    u32 i_mask = ipipe->slot_count - 1;
    u32 o_head = opipe->head;
    u32 o_mask = opipe->slot_count - 1;
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        u32 i_head = ipipe->head;
        u32 o_tail = opipe->tail;
        // Nothing waits or retries in this loop. It stops at the last filled input slot or the
        // last free output slot and returns the count so far.
        if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->usage_limit))
            break;
        pipe_buf* ibuf = &ipipe->slots[i_tail & i_mask];
        pipe_buf* obuf = &opipe->slots[o_head & o_mask];
        if (!pipe_buf_get(ipipe, ibuf)) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        *obuf = *ibuf;
        obuf->flags &= ~(PIPE_BUF_GIFT | PIPE_BUF_CAN_MERGE);
        // The last slot is cut to the bytes still wanted: with len 5000 and slots of 4096, the
        // second copy gets 904. The input slot keeps its full length.
        if (obuf->len > len)
            obuf->len = u32(len);
        ret += long(obuf->len);
        len -= obuf->len;
        o_head++;
        opipe->head = o_head;
        i_tail++;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    (void)flags;
    // Only the output's readers have news; no input slot was freed, so the input's writers are
    // left alone.
    if (ret > 0)
        splice_wakeup_readers(opipe);
    return ret;
}

}  // namespace

// Picks one of three transfers by which side is a pipe; with none, the call is refused. A null
// offset pointer means the file's own f_pos is used and advanced, otherwise the caller's value is.
// Returns the bytes moved, 0 at the end of the data, or a negative error.
long do_splice(file* in, loff_t* off_in, file* out, loff_t* off_out, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    pipe_info* ipipe = get_pipe_info(in, true);
    pipe_info* opipe = get_pipe_info(out, true);
    long ret;

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        // Moving a pipe into itself would have the loop use one ring as both source and target,
        // and take the same pipe's lock twice.
        if (ipipe == opipe)
            return -EINVAL;
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        ret = splice_pipe_to_pipe(ipipe, opipe, len, flags);
    } else if (ipipe) {
        if (off_in)
            return -ESPIPE;
        loff_t offset;
        if (off_out) {
            if (!(out->f_mode & FMODE_PWRITE))
                return -EINVAL;
            offset = *off_out;
        } else {
            offset = out->f_pos;
        }
        // Append mode is refused because this write goes to a chosen offset.
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        ret = rw_verify_area(MAY_WRITE, out, &offset, len);
        if (unlikely(ret < 0))
            return ret;
        // Only the pipe's own O_NONBLOCK is turned into the splice flag; the output file's mode
        // does not affect waiting on the pipe.
        if (in->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        if (!out->f_op->splice_write)
            return -EINVAL;
        const bool regular = is_regular(out);
        // For a regular file the write is bracketed by sb_start_write and sb_end_write. No return
        // may be added between the two, or the pair is left unbalanced.
        if (regular)
            sb_start_write(file_inode(out)->i_sb);
        ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
        if (regular)
            sb_end_write(file_inode(out)->i_sb);
        // The position is stored whatever ret is; how far it moved is up to splice_write, which
        // gets it by address.
        if (!off_out)
            out->f_pos = offset;
        else
            *off_out = offset;
    } else if (opipe) {
        if (off_out)
            return -ESPIPE;
        loff_t offset;
        if (off_in) {
            if (!(in->f_mode & FMODE_PREAD))
                return -EINVAL;
            offset = *off_in;
        } else {
            offset = in->f_pos;
        }
        if (out->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        // The input range needs no rw_verify_area here, as vfs_splice_read does that check after
        // limiting len to the pipe's free slots.
        ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
        if (!off_in)
            in->f_pos = offset;
        else
            *off_in = offset;
    } else {
        return -EINVAL;
    }

    if (ret > 0) {
        fsnotify_file(out, FS_MODIFY);
        fsnotify_file(in, FS_ACCESS);
    }
    return ret;
}

// Both pipes must differ, and both waits finish before link_pipe takes the two locks together. A 0
// from ipipe_prep can also mean an empty pipe without writers, for which link_pipe then returns 0.
long do_tee(file* in, file* out, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    pipe_info* ipipe = get_pipe_info(in, true);
    pipe_info* opipe = get_pipe_info(out, true);
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    if ((in->f_flags | out->f_flags) & O_NONBLOCK)
        flags |= SPLICE_F_NONBLOCK;
    long ret = ipipe_prep(ipipe, flags);
    if (!ret) {
        ret = opipe_prep(opipe, flags);
        if (!ret)
            ret = link_pipe(ipipe, opipe, len, flags);
    }
    if (ret > 0) {
        fsnotify_file(in, FS_ACCESS);
        fsnotify_file(out, FS_MODIFY);
    }
    return ret;
}

long sys_splice(pt_regs* regs)
{
    int fd_in = int(syscall_arg(regs, 0));
    auto* off_in = reinterpret_cast<loff_t __user*>(syscall_arg(regs, 1));
    int fd_out = int(syscall_arg(regs, 2));
    auto* off_out = reinterpret_cast<loff_t __user*>(syscall_arg(regs, 3));
    size_t len = syscall_arg(regs, 4);
    unsigned int flags = unsigned(syscall_arg(regs, 5));

    // A zero length succeeds before the flags and descriptors are looked at; sys_tee checks its
    // flags first.
    if (unlikely(!len))
        return 0;
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;

    long error = -EBADF;
    rw_fd in = rw_fdget(unsigned(fd_in));
    if (!in.filp)
        return error;
    rw_fd out = rw_fdget(unsigned(fd_out));
    if (out.filp) {
        // The offsets: refused for a pipe side, copied in for the other.
        pipe_info* ipipe = get_pipe_info(in.filp, true);
        pipe_info* opipe = get_pipe_info(out.filp, true);
        // One variable serves both offsets. A pipe side may not have one, and do_splice refuses a
        // call with no pipe, so at most one offset matters in a transfer that runs.
        loff_t offset = 0;
        if (ipipe) {
            if (off_in) {
                error = -ESPIPE;
                goto out_put;
            }
            pipe_clear_nowait(in.filp);
        }
        if (opipe) {
            if (off_out) {
                error = -ESPIPE;
                goto out_put;
            }
            pipe_clear_nowait(out.filp);
        }
        if (off_out && copy_from_user(&offset, off_out, sizeof(loff_t))) {
            error = -EFAULT;
            goto out_put;
        }
        if (off_in && copy_from_user(&offset, off_in, sizeof(loff_t))) {
            error = -EFAULT;
            goto out_put;
        }
        error = do_splice(in.filp, off_in ? &offset : nullptr, out.filp, off_out ? &offset : nullptr, len, flags);
        if (error >= 0) {
            // A failed copy-out replaces the byte count with -EFAULT even though the data has
            // already moved.
            if (off_out && copy_to_user(off_out, &offset, sizeof(loff_t)))
                error = -EFAULT;
            else if (off_in && copy_to_user(off_in, &offset, sizeof(loff_t)))
                error = -EFAULT;
        }
    out_put:
        rw_fdput(out);
    }
    rw_fdput(in);
    return error;
}

long sys_tee(pt_regs* regs)
{
    int fdin = int(syscall_arg(regs, 0));
    int fdout = int(syscall_arg(regs, 1));
    size_t len = syscall_arg(regs, 2);
    unsigned int flags = unsigned(syscall_arg(regs, 3));
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    rw_fd in = rw_fdget(unsigned(fdin));
    if (in.filp) {
        rw_fd out = rw_fdget(unsigned(fdout));
        if (out.filp) {
            error = do_tee(in.filp, out.filp, len, flags);
            rw_fdput(out);
        }
        rw_fdput(in);
    }
    return error;
}

// ---- vmsplice ------------------------------------------------------------------------------

namespace {

// Copies a slot's bytes out to the user iterator.
int pipe_to_user(pipe_info*, pipe_buf* buf, splice_transfer* sd)
{
    auto* iter = static_cast<iov_iter*>(sd->target.data);
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, iter);
    // A short copy counts as a fault. __splice_from_pipe then leaves this slot's offset and length
    // unchanged and returns the bytes of earlier slots, if there were some.
    return n == sd->len ? int(n) : -EFAULT;
}

long vmsplice_to_user(file* f, iov_iter* iter, unsigned int flags)
{
    pipe_info* pipe = get_pipe_info(f, true);
    if (!pipe)
        return -EBADF;
    pipe_clear_nowait(f);
    long ret = 0;
    if (iov_iter_count(iter)) {
        splice_transfer sd{};
        sd.total_len = iov_iter_count(iter);
        sd.flags = flags;
        sd.target.data = iter;
        pipe_lock(pipe);
        // __splice_from_pipe needs the pipe lock held by its caller, and finds the iterator again
        // through sd.target.data.
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    if (ret > 0)
        fsnotify_file(f, FS_ACCESS);
    return ret;
}

// Pins the user pages behind the iterator into pipe slots.
long vmsplice_to_pipe(file* f, iov_iter* iter, unsigned int flags)
{
    pipe_info* pipe = get_pipe_info(f, true);
    if (!pipe)
        return -EBADF;
    pipe_clear_nowait(f);
    pipe_buf buf = {nullptr, 0, 0, &user_page_pipe_buf_ops, (flags & SPLICE_F_GIFT) ? PIPE_BUF_GIFT : 0u, 0};
    long ret = 0;
    pipe_lock(pipe);
    // This is the only wait for room. When the pipe fills up later, add_to_pipe returns -EAGAIN
    // and the call ends with the bytes added so far.
    ret = splice_wait_for_space(pipe, flags);
    if (!ret) {
        while (iov_iter_count(iter)) {
            page* pages[SPLICE_BATCH_PAGES];
            size_t start;
            ssize_t copied = iov_iter_get_pages2(iter, pages, ~size_t(0), SPLICE_BATCH_PAGES, &start);
            if (copied <= 0) {
                if (!ret)
                    ret = copied;
                break;
            }
            // Only the first page starts at an offset. With 4096-byte pages, start 100 and copied
            // 8000, the 8100 bytes span two pages: the first slot takes 3996 bytes from offset
            // 100, the second 4004 from offset 0.
            const int npages = DIV_ROUND_UP(int(start + size_t(copied)), int(PAGE_SIZE));
            size_t left = size_t(copied);
            int n = 0;
            for (; left; start = 0, n++) {
                size_t size = min<size_t>(left, PAGE_SIZE - start);
                buf.page = pages[n];
                buf.offset = u32(start);
                buf.len = u32(size);
                ssize_t r = add_to_pipe(pipe, &buf);
                if (unlikely(r < 0)) {
                    // The bytes not added go back to the iterator, and
                    // their pages are dropped.
                    iov_iter_revert(iter, left);
                    // Starts at n + 1 because add_to_pipe has already released page n on its error
                    // path; putting it here too would drop its reference twice.
                    for (int k = n + 1; k < npages; k++)
                        put_page(pages[k]);
                    ret = ret ? ret : r;
                    goto out_unlock;
                }
                ret += r;
                left -= size;
            }
        }
    }
out_unlock:
    pipe_unlock(pipe);
    if (ret > 0) {
        splice_wakeup_readers(pipe);
        fsnotify_file(f, FS_MODIFY);
    }
    return ret;
}

}  // namespace

// The descriptor's mode picks the direction. Write access is tested first, so a descriptor open
// both ways has user memory spliced into the pipe.
long sys_vmsplice(pt_regs* regs)
{
    int fd = int(syscall_arg(regs, 0));
    auto* uiov = reinterpret_cast<const iovec __user*>(syscall_arg(regs, 1));
    unsigned long nr_segs = syscall_arg(regs, 2);
    unsigned int flags = unsigned(syscall_arg(regs, 3));
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;

    rw_fd f = rw_fdget(unsigned(fd));
    if (!f.filp)
        return -EBADF;
    long error;
    int type;
    if (f.filp->f_mode & FMODE_WRITE) {
        type = ITER_SOURCE;
    } else if (f.filp->f_mode & FMODE_READ) {
        type = ITER_DEST;
    } else {
        rw_fdput(f);
        return -EBADF;
    }
    iovec iovstack[VMSPLICE_FAST_SEGS];
    iovec* iov = iovstack;
    iov_iter iter;
    error = import_iovec(type, uiov, unsigned(nr_segs), VMSPLICE_FAST_SEGS, &iov, &iter);
    if (error < 0)
        goto out_put;
    if (!iov_iter_count(&iter))
        error = 0;
    else if (type == int(ITER_SOURCE))
        error = vmsplice_to_pipe(f.filp, &iter, flags);
    else
        error = vmsplice_to_user(f.filp, &iter, flags);
    // import_iovec is given the address of iov, so the pointer freed is the one it left there. Its
    // failure path jumps past this line.
    kfree(iov);
out_put:
    rw_fdput(f);
    return error;
}

}  // namespace orvek
