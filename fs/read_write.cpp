// The data path of open files: range checks, read and write through the
// plain or the iterator slots, the vectored and positional forms, kernel
// reads and writes, and the system calls that reach them.
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/ioprio.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "internal.h"
#include "read_write.h"

namespace orvek {

namespace {

// Moves data between open files and user or kernel buffers. A system call looks up the descriptor,
// chooses a position and goes through mode and range checks to the file's own operations. Single
// user buffers prefer the plain slot, vectors prefer the iterator slot, and kernel buffers use the
// iterator slot alone. Calls that use the file's position work on a local copy and store it back
// unless the result is negative; positional calls leave it alone. System-call writes to regular
// files run inside a write bracket on the superblock.
loff_t* file_ppos(file* f) { return (f->f_mode & FMODE_STREAM) ? nullptr : &f->f_pos; }

// The one-buffer user iterator of a plain read or write, built in place:
// vfs_read and vfs_write have checked the range and cut the length to
// MAX_RW_COUNT, so the checks of import_ubuf would find nothing new, and
// the iterator records that its range was checked.
inline void checked_ubuf(unsigned direction, void __user* buf, size_t len, iov_iter* i)
{
    i->kind = iter_kind::ubuf;
    i->nofault = 0;
    i->is_source = u8(direction);
    i->user_memory = USER_BACKED | USER_RANGE_CHECKED;
    i->seg_offset = 0;
    i->ubuf = buf;
    i->count = len;
    i->xa_start = 0;
    i->nr_segments = 1;
}

// The record of a synchronous request, filled in line by the plain read
// and write paths that every call takes.
[[gnu::always_inline]] inline void fill_sync_kiocb(kiocb* kiocb_, file* f)
{
    // Every field by name (a field added to the record is set here too):
    // each read and write starts here, and a fill of the whole record
    // would be a call. The priority is worked out first, so that the
    // stores come together and a caller's own store of the position
    // replaces the zero.
    u16 ioprio = u16(__get_task_ioprio(current));
    kiocb_->ki_filp = f;
    kiocb_->ki_pos = 0;
    // A null completion hook marks the request as synchronous: the operation has to finish before
    // it returns.
    kiocb_->ki_complete = nullptr;
    kiocb_->private_ = nullptr;
    // The flags of the open file are the starting point. kiocb_set_rw_flags only adds bits, so a
    // call cannot switch off a flag that the file has.
    kiocb_->ki_flags = int(f->f_iocb_flags);
    kiocb_->ki_ioprio = ioprio;
    kiocb_->ki_waitq = nullptr;
}

// Wraps one user buffer in a request and an iterator for read_iter. A null ppos stands for a file
// without a position: the request starts at 0 and its end position is dropped.
[[gnu::always_inline]] inline ssize_t new_sync_read(file* f, char __user* buf, size_t len, loff_t* ppos)
{
    kiocb kiocb_;
    iov_iter iter;
    fill_sync_kiocb(&kiocb_, f);
    kiocb_.ki_pos = ppos ? *ppos : 0;
    checked_ubuf(ITER_DEST, buf, len, &iter);
    ssize_t ret = f->f_op->read_iter(&kiocb_, &iter);
    // A queued request would go on using kiocb_ and iter after this frame is gone.
    BUG_ON(ret == -EIOCBQUEUED);
    // Stored whatever the result. ksys_rw_at_pos passes a copy and discards it on error, so the
    // file's own position does not move then.
    if (ppos)
        *ppos = kiocb_.ki_pos;
    return ret;
}

// The counterpart of new_sync_read, but the position moves only when bytes were written; a zero or
// an error leaves *ppos as it was.
[[gnu::always_inline]] inline ssize_t new_sync_write(file* f, const char __user* buf, size_t len, loff_t* ppos)
{
    kiocb kiocb_;
    iov_iter iter;
    fill_sync_kiocb(&kiocb_, f);
    kiocb_.ki_pos = ppos ? *ppos : 0;
    checked_ubuf(ITER_SOURCE, const_cast<char __user*>(buf), len, &iter);
    ssize_t ret = f->f_op->write_iter(&kiocb_, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ret > 0 && ppos)
        *ppos = kiocb_.ki_pos;
    return ret;
}

// The per-call flags as IOCB_ bits of the request.
int kiocb_set_rw_flags(kiocb* ki, rwf_t flags)
{
    if (!flags)
        return 0;
    if (flags & ~RWF_SUPPORTED)
        return -EOPNOTSUPP;
    int kiocb_flags = 0;
    // Not waiting needs the support of the file. It also forbids starting I/O, which could block.
    if (flags & RWF_NOWAIT) {
        if (!(ki->ki_filp->f_mode & FMODE_NOWAIT))
            return -EOPNOTSUPP;
        kiocb_flags |= IOCB_NOIO;
    }
    // The RWF_ bits serve as request bits with the same values, so no translation is needed.
    kiocb_flags |= flags & RWF_SUPPORTED;
    // A full sync includes the data, so code that tests only for IOCB_DSYNC must see that bit as
    // well.
    if (flags & RWF_SYNC)
        kiocb_flags |= IOCB_DSYNC;
    ki->ki_flags |= kiocb_flags;
    return 0;
}

// Runs the whole iterator as one synchronous request. The flags are settled first, so a refused
// flag returns with no data moved and *ppos untouched. After the operation the position is stored
// whatever the result.
ssize_t do_iter_readv_writev(file* filp, iov_iter* iter, loff_t* ppos, int type, rwf_t flags)
{
    kiocb kiocb_;
    init_sync_kiocb(&kiocb_, filp);
    int err = kiocb_set_rw_flags(&kiocb_, flags);
    if (err)
        return err;
    kiocb_.ki_pos = ppos ? *ppos : 0;
    ssize_t ret = type == ITER_DEST ? filp->f_op->read_iter(&kiocb_, iter) : filp->f_op->write_iter(&kiocb_, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb_.ki_pos;
    return ret;
}

// Segment by segment through the plain slot: stops at the first short
// transfer; the bytes done, or the first error when none were.
ssize_t do_loop_readv_writev(file* filp, iov_iter* iter, loff_t* ppos, int type, rwf_t flags)
{
    // The plain slots have no parameter for flags. RWF_HIPRI is accepted but not passed on.
    if (flags & ~RWF_HIPRI)
        return -EOPNOTSUPP;
    ssize_t ret = 0;
    while (iov_iter_count(iter)) {
        size_t len = iov_iter_single_seg_count(iter);
        char __user* base = iter_is_ubuf(iter) ? static_cast<char __user*>(iter->ubuf)
                                               : static_cast<char __user*>(iter->__iov->iov_base);
        // seg_offset is the part of the current segment that is already done.
        base += iter->seg_offset;
        ssize_t nr = type == ITER_DEST ? filp->f_op->read(filp, base, len, ppos)
                                       : filp->f_op->write(filp, base, len, ppos);
        // With segments of 100 and 50 bytes, a result of 100 followed by an error returns 100 and
        // the error is dropped. If the first call gives 60, the loop ends with 60. A zero for a
        // segment with bytes in it is short too, which ends the loop at end of file.
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if (size_t(nr) != len)
            break;
        iov_iter_advance(iter, size_t(nr));
    }
    return ret;
}

// Prefers the iterator slot and falls back to the plain one. A vector with no bytes skips the
// range and flag checks, returns 0 and is still reported as an access.
ssize_t do_iter_read(file* f, iov_iter* iter, loff_t* pos, rwf_t flags)
{
    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    ssize_t ret = 0;
    if (tot_len) {
        ret = rw_verify_area(MAY_READ, f, pos, tot_len);
        if (ret < 0)
            return ret;
        if (f->f_op->read_iter)
            ret = do_iter_readv_writev(f, iter, pos, ITER_DEST, flags);
        else
            ret = do_loop_readv_writev(f, iter, pos, ITER_DEST, flags);
    }
    if (ret >= 0)
        fsnotify_file(f, FS_ACCESS);
    return ret;
}

// Follows do_iter_read, except that an empty vector returns at once without a report, and only a
// write that moved bytes is reported. The write bracket is left to the caller.
ssize_t do_iter_write(file* f, iov_iter* iter, loff_t* pos, rwf_t flags)
{
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(MAY_WRITE, f, pos, tot_len);
    if (ret < 0)
        return ret;
    if (f->f_op->write_iter)
        ret = do_iter_readv_writev(f, iter, pos, ITER_SOURCE, flags);
    else
        ret = do_loop_readv_writev(f, iter, pos, ITER_SOURCE, flags);
    if (ret > 0)
        fsnotify_file(f, FS_MODIFY);
    return ret;
}

// Refuses the kernel entry points on files they cannot drive.
bool kernel_rw_supported(file* f, const char* what, bool has_plain, bool has_iter)
{
    // The plain slots take user pointers, so a kernel buffer can go only through the iterator. A
    // file that has both slots is refused too.
    if (has_iter && !has_plain)
        return true;
    pr_warn_ratelimited("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", what, f,
                        current->pid, current->comm);
    return false;
}

// The checks and the transfer of vfs_read and vfs_write, in line in them
// and in the read and write system calls, whose frame they then share.
[[gnu::always_inline]] inline ssize_t read_checked(file* f, char __user* buf, size_t count, loff_t* pos)
{
    // The first bit tells how the file was opened, the second whether its operations can read at
    // all; hence the two error codes.
    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    // This check has to stay ahead of the transfer: new_sync_read marks its iterator as already
    // checked, without testing the address itself.
    if (!access_ok(buf, count))
        return -EFAULT;
    ssize_t ret = rw_verify_area(MAY_READ, f, pos, count);
    if (ret)
        return ret;
    // Cut after the checks, so that they judge the length the caller gave. A larger request moves
    // at most MAX_RW_COUNT bytes.
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    if (f->f_op->read)
        ret = f->f_op->read(f, buf, count, pos);
    else if (f->f_op->read_iter)
        ret = new_sync_read(f, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0)
        fsnotify_file(f, FS_ACCESS);
    return ret;
}

[[gnu::always_inline]] inline ssize_t write_checked(file* f, const char __user* buf, size_t count, loff_t* pos)
{
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (!access_ok(buf, count))
        return -EFAULT;
    ssize_t ret = rw_verify_area(MAY_WRITE, f, pos, count);
    if (ret)
        return ret;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    // The inode's type is looked at once for both ends of the bracket.
    superblock* write_sb = is_regular(f) ? f->f_inode->i_sb : nullptr;
    // The bracket keeps a freeze of the file system from completing while data changes. Once it is
    // open, control must reach sb_end_write, which is why a missing slot sets -EINVAL below
    // instead of returning.
    if (write_sb)
        sb_start_write(write_sb);
    if (f->f_op->write)
        ret = f->f_op->write(f, buf, count, pos);
    else if (f->f_op->write_iter)
        ret = new_sync_write(f, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0)
        fsnotify_file(f, FS_MODIFY);
    if (write_sb)
        sb_end_write(write_sb);
    return ret;
}

}  // namespace

void init_sync_kiocb(kiocb* kiocb_, file* f) { fill_sync_kiocb(kiocb_, f); }

// Tests whether count bytes from *ppos form a valid range, giving 0 or a negative error. With a
// null ppos, as for a stream, only the length is checked. For ordinary files the end may reach
// OFFSET_MAX but not pass it: at OFFSET_MAX - 10, a count of 10 is accepted and 11 gives -EINVAL.
int rw_verify_area(int read_write, file* f, const loff_t* ppos, size_t count)
{
    (void)read_write;
    // Results are returned as ssize_t, so a byte count with the top bit set would look like an
    // error.
    if (static_cast<ssize_t>(count) < 0)
        return -EINVAL;
    if (!ppos)
        return 0;
    loff_t pos = *ppos;
    // Such files use all 64 bits as the offset, so a negative pos is just a high one.
    const bool unsigned_offsets = f->f_mode & FMODE_UNSIGNED_OFFSET;
    if (pos < 0) {
        if (!unsigned_offsets)
            return -EINVAL;
        // -pos is the distance to the wrap at 2^64. With pos at -4096, a count of 4095 passes and
        // 4096 gives -EOVERFLOW.
        if (count >= static_cast<u64>(-pos))
            return -EOVERFLOW;
    } else if (static_cast<u64>(pos) + count > static_cast<u64>(OFFSET_MAX)) {
        // With unsigned offsets the range may cross OFFSET_MAX. The sum itself cannot wrap, as
        // both terms are below 2^63.
        if (!unsigned_offsets)
            return -EINVAL;
    }
    return 0;
}

// pos may be null for a file without a position; otherwise it is advanced by the transfer.
ssize_t vfs_read(file* f, char __user* buf, size_t count, loff_t* pos) { return read_checked(f, buf, count, pos); }

ssize_t vfs_write(file* f, const char __user* buf, size_t count, loff_t* pos)
{
    return write_checked(f, buf, count, pos);
}

// Insists on the iterator slot, so do_iter_read never falls back to the plain one here. The
// caller's iterator may describe kernel memory, which a plain slot cannot take.
ssize_t vfs_iter_read(file* f, iov_iter* iter, loff_t* ppos, rwf_t flags)
{
    if (!f->f_op->read_iter)
        return -EINVAL;
    return do_iter_read(f, iter, ppos, flags);
}

// Takes no write bracket; a caller that needs one opens it around this call, as vfs_writev does
// around do_iter_write.
ssize_t vfs_iter_write(file* f, iov_iter* iter, loff_t* ppos, rwf_t flags)
{
    if (!f->f_op->write_iter)
        return -EINVAL;
    return do_iter_write(f, iter, ppos, flags);
}

// Works on a request that the caller has filled in. Its ki_pos is range-checked, and its flags and
// completion hook reach read_iter unchanged. An asynchronous request may therefore return
// -EIOCBQUEUED, which is passed on and not reported as an access.
ssize_t vfs_iocb_iter_read(file* f, kiocb* iocb, iov_iter* iter)
{
    if (!f->f_op->read_iter)
        return -EINVAL;
    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    ssize_t ret = 0;
    if (tot_len) {
        ret = rw_verify_area(MAY_READ, f, &iocb->ki_pos, tot_len);
        if (ret < 0)
            return ret;
        ret = f->f_op->read_iter(iocb, iter);
    }
    if (ret >= 0)
        fsnotify_file(f, FS_ACCESS);
    return ret;
}

// The write form of vfs_iocb_iter_read. An empty iterator returns 0 before the range check, and
// the write bracket is again the caller's business.
ssize_t vfs_iocb_iter_write(file* f, kiocb* iocb, iov_iter* iter)
{
    if (!f->f_op->write_iter)
        return -EINVAL;
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(MAY_WRITE, f, &iocb->ki_pos, tot_len);
    if (ret < 0)
        return ret;
    ret = f->f_op->write_iter(iocb, iter);
    if (ret > 0)
        fsnotify_file(f, FS_MODIFY);
    return ret;
}

ssize_t vfs_readv(file* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, rwf_t flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    iov_iter iter;
    // iov goes in pointing at the stack array. It comes back null if UIO_FASTIOV entries were
    // enough, or as a heap block otherwise, so the kfree below fits both. After a failure there is
    // nothing to free.
    ssize_t ret = import_iovec(ITER_DEST, vec, unsigned(vlen), UIO_FASTIOV, &iov, &iter);
    if (ret >= 0) {
        ret = do_iter_read(f, &iter, pos, flags);
        kfree(iov);
    }
    return ret;
}

ssize_t vfs_writev(file* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, rwf_t flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_SOURCE, vec, unsigned(vlen), UIO_FASTIOV, &iov, &iter);
    if (ret >= 0) {
        // Opened after the import, so a bad vector needs no file_end_write, and the copy from user
        // memory, which may sleep, does not hold off a freeze.
        file_start_write(f);
        ret = do_iter_write(f, &iter, pos, flags);
        file_end_write(f);
        kfree(iov);
    }
    return ret;
}

// ---- Kernel reads and writes -------------------------------------------------------

ssize_t __kernel_read(file* f, void* buf, size_t count, loff_t* pos)
{
    // A kernel caller that reads a file not opened for reading has a bug, hence the warning. The
    // range is not checked here; kernel_read does that first.
    if (WARN_ON_ONCE(!(f->f_mode & FMODE_READ)))
        return -EINVAL;
    if (!(f->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    if (!kernel_rw_supported(f, "read", f->f_op->read, f->f_op->read_iter))
        return -EINVAL;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    // The vector, the request and the iterator all lie on this stack frame, which is enough
    // because the request is synchronous.
    kvec iov = {.iov_base = buf, .iov_len = count};
    kiocb kiocb_;
    iov_iter iter;
    init_sync_kiocb(&kiocb_, f);
    kiocb_.ki_pos = pos ? *pos : 0;
    iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
    ssize_t ret = f->f_op->read_iter(&kiocb_, &iter);
    // At end of file or on an error the caller's position stays as it was.
    if (ret > 0) {
        if (pos)
            *pos = kiocb_.ki_pos;
        fsnotify_file(f, FS_ACCESS);
    }
    return ret;
}

ssize_t kernel_read(file* f, void* buf, size_t count, loff_t* pos)
{
    ssize_t ret = rw_verify_area(MAY_READ, f, pos, count);
    if (ret)
        return ret;
    return __kernel_read(f, buf, count, pos);
}

// Takes an iterator that is already set up, and neither checks the range nor cuts the length nor
// opens the write bracket. __kernel_write adds the cut, and kernel_write the other two.
ssize_t __kernel_write_iter(file* f, iov_iter* from, loff_t* pos)
{
    if (WARN_ON_ONCE(!(f->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (!kernel_rw_supported(f, "write", f->f_op->write, f->f_op->write_iter))
        return -EINVAL;
    kiocb kiocb_;
    init_sync_kiocb(&kiocb_, f);
    kiocb_.ki_pos = pos ? *pos : 0;
    ssize_t ret = f->f_op->write_iter(&kiocb_, from);
    if (ret > 0) {
        if (pos)
            *pos = kiocb_.ki_pos;
        fsnotify_file(f, FS_MODIFY);
    }
    return ret;
}

ssize_t __kernel_write(file* f, const void* buf, size_t count, loff_t* pos)
{
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    kvec iov = {.iov_base = const_cast<void*>(buf), .iov_len = count};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
    return __kernel_write_iter(f, &iter, pos);
}

// The complete form for kernel callers. The range check covers the full count, before
// __kernel_write cuts it, and comes before the bracket so that a refusal has nothing to close.
ssize_t kernel_write(file* f, const void* buf, size_t count, loff_t* pos)
{
    ssize_t ret = rw_verify_area(MAY_WRITE, f, pos, count);
    if (ret)
        return ret;
    file_start_write(f);
    ret = __kernel_write(f, buf, count, pos);
    file_end_write(f);
    return ret;
}

// ---- The system calls ----------------------------------------------------------

namespace {

// The read and write system calls on a file with a position, out of line:
// a stream (a pipe, a socket) has none, and its copy of the checks and the
// transfer, in line in the system call, then keeps no position, and no test
// of one, across the call. fd_word is the descriptor as rw_fdget_pos took
// it, given back here; transfer is read_checked or write_checked.
template <typename Buf, ssize_t (*transfer)(file*, Buf, size_t, loff_t*)>
__noinline ssize_t ksys_rw_at_pos(unsigned long fd_word, Buf buf, size_t count)
{
    // Rebuilds the pair from the single word that was passed. From here the duty to release the
    // descriptor lies with this function.
    rw_fd f = {fd_file(fd{fd_word}), fd{fd_word}};
    loff_t pos = f.filp->f_pos;
    ssize_t ret = transfer(f.filp, buf, count, &pos);
    // An error throws the copy away. The store must come before rw_fdput_pos, which ends the hold
    // under which the position may be changed.
    if (ret >= 0)
        f.filp->f_pos = pos;
    rw_fdput_pos(f);
    return ret;
}

}  // namespace

ssize_t ksys_read(unsigned int fd, char __user* buf, size_t count)
{
    rw_fd f = rw_fdget_pos_inline(fd);
    if (!f.filp)
        return -EBADF;
    // The helper gives the descriptor back itself, so this path must not do it again.
    if (file_ppos(f.filp))
        return ksys_rw_at_pos<char __user*, read_checked>(f.raw.word, buf, count);
    // With a null position rw_verify_area checks only the length.
    ssize_t ret = read_checked(f.filp, buf, count, nullptr);
    rw_fdput_pos(f);
    return ret;
}

// Takes the same two paths as ksys_read: files with a position go to the helper, which also
// releases the descriptor, and streams are written here.
ssize_t ksys_write(unsigned int fd, const char __user* buf, size_t count)
{
    rw_fd f = rw_fdget_pos_inline(fd);
    if (!f.filp)
        return -EBADF;
    if (file_ppos(f.filp))
        return ksys_rw_at_pos<const char __user*, write_checked>(f.raw.word, buf, count);
    ssize_t ret = write_checked(f.filp, buf, count, nullptr);
    rw_fdput_pos(f);
    return ret;
}

// pos is this call's own copy: vfs_read advances it and it is then lost. f_pos is neither read nor
// changed, so the plain rw_fdget is enough. A negative offset is refused before the lookup, even
// for files with unsigned offsets.
long ksys_pread64(unsigned int fd, char __user* buf, unsigned long count, s64 pos)
{
    if (pos < 0)
        return -EINVAL;
    rw_fd f = rw_fdget(fd);
    if (!f.filp)
        return -EBADF;
    // Stays the result when the file does not allow reads at an offset, as with a pipe.
    ssize_t ret = -ESPIPE;
    if (f.filp->f_mode & FMODE_PREAD)
        ret = vfs_read(f.filp, buf, count, &pos);
    rw_fdput(f);
    return ret;
}

long ksys_pwrite64(unsigned int fd, const char __user* buf, unsigned long count, s64 pos)
{
    if (pos < 0)
        return -EINVAL;
    rw_fd f = rw_fdget(fd);
    if (!f.filp)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.filp->f_mode & FMODE_PWRITE)
        ret = vfs_write(f.filp, buf, count, &pos);
    rw_fdput(f);
    return ret;
}

namespace {

ssize_t do_readv(unsigned long fd, const iovec __user* vec, unsigned long vlen, rwf_t flags)
{
    rw_fd f = rw_fdget_pos(unsigned(fd));
    if (!f.filp)
        return -EBADF;
    // ppos first tells whether the file has a position and is then turned to the local copy. For a
    // stream it stays null, and pos, which is not set then, is not used.
    loff_t pos, *ppos = file_ppos(f.filp);
    if (ppos) {
        pos = *ppos;
        ppos = &pos;
    }
    ssize_t ret = vfs_readv(f.filp, vec, vlen, ppos, flags);
    if (ret >= 0 && ppos)
        f.filp->f_pos = pos;
    rw_fdput_pos(f);
    return ret;
}

ssize_t do_writev(unsigned long fd, const iovec __user* vec, unsigned long vlen, rwf_t flags)
{
    rw_fd f = rw_fdget_pos(unsigned(fd));
    if (!f.filp)
        return -EBADF;
    loff_t pos, *ppos = file_ppos(f.filp);
    if (ppos) {
        pos = *ppos;
        ppos = &pos;
    }
    ssize_t ret = vfs_writev(f.filp, vec, vlen, ppos, flags);
    // As in do_readv, a failed transfer leaves the file's position alone, and the store precedes
    // the release.
    if (ret >= 0 && ppos)
        f.filp->f_pos = pos;
    rw_fdput_pos(f);
    return ret;
}

// The vectored form of ksys_pread64: the by-value pos is advanced and dropped, and the file's own
// position is untouched.
ssize_t do_preadv(unsigned long fd, const iovec __user* vec, unsigned long vlen, loff_t pos, rwf_t flags)
{
    if (pos < 0)
        return -EINVAL;
    rw_fd f = rw_fdget(unsigned(fd));
    if (!f.filp)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.filp->f_mode & FMODE_PREAD)
        ret = vfs_readv(f.filp, vec, vlen, &pos, flags);
    rw_fdput(f);
    return ret;
}

ssize_t do_pwritev(unsigned long fd, const iovec __user* vec, unsigned long vlen, loff_t pos, rwf_t flags)
{
    if (pos < 0)
        return -EINVAL;
    rw_fd f = rw_fdget(unsigned(fd));
    if (!f.filp)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.filp->f_mode & FMODE_PWRITE)
        ret = vfs_writev(f.filp, vec, vlen, &pos, flags);
    rw_fdput(f);
    return ret;
}

// A high of 1 and a low of 2 give 4294967298. low is not masked, so a 64-bit caller can pass the
// whole offset in it with a high of 0.
loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
    return static_cast<loff_t>((static_cast<u64>(high) << 32) | low);
}

const iovec __user* user_vec(pt_regs* regs, unsigned n)
{
    return reinterpret_cast<const iovec __user*>(syscall_arg(regs, n));
}

}  // namespace

long sys_read(pt_regs* regs)
{
    return ksys_read(unsigned(syscall_arg(regs, 0)), reinterpret_cast<char __user*>(syscall_arg(regs, 1)),
                     syscall_arg(regs, 2));
}

long sys_write(pt_regs* regs)
{
    return ksys_write(unsigned(syscall_arg(regs, 0)), reinterpret_cast<const char __user*>(syscall_arg(regs, 1)),
                      syscall_arg(regs, 2));
}

long sys_readv(pt_regs* regs)
{
    return do_readv(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), 0);
}

long sys_writev(pt_regs* regs)
{
    return do_writev(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), 0);
}

long sys_preadv(pt_regs* regs)
{
    // The low half comes first among the arguments, the high half after it.
    loff_t pos = pos_from_hilo(syscall_arg(regs, 4), syscall_arg(regs, 3));
    return do_preadv(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), pos, 0);
}

long sys_pwritev(pt_regs* regs)
{
    loff_t pos = pos_from_hilo(syscall_arg(regs, 4), syscall_arg(regs, 3));
    return do_pwritev(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), pos, 0);
}

long sys_preadv2(pt_regs* regs)
{
    loff_t pos = pos_from_hilo(syscall_arg(regs, 4), syscall_arg(regs, 3));
    rwf_t flags = rwf_t(syscall_arg(regs, 5));
    // An offset of -1 asks for the file's own position, which is then moved as in readv, but with
    // flags. Other negative offsets go on to do_preadv and give -EINVAL.
    if (pos == -1)
        return do_readv(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), flags);
    return do_preadv(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), pos, flags);
}

long sys_pwritev2(pt_regs* regs)
{
    loff_t pos = pos_from_hilo(syscall_arg(regs, 4), syscall_arg(regs, 3));
    rwf_t flags = rwf_t(syscall_arg(regs, 5));
    // The same rule as in sys_preadv2: -1 writes at the file's position and moves it.
    if (pos == -1)
        return do_writev(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), flags);
    return do_pwritev(syscall_arg(regs, 0), user_vec(regs, 1), syscall_arg(regs, 2), pos, flags);
}

// Has no write slot of either kind, so write_checked would end in -EINVAL even for a file whose
// mode bits allowed writing.
const file_operations generic_ro_fops = {
    .mmap = generic_file_readonly_mmap,
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .splice_read = filemap_splice_read,
};

EXPORT_SYMBOL(generic_ro_fops);

}  // namespace orvek
