// The limits every write path checks, and the calls that copy between two
// files: sendfile and copy_file_range.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/splice.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "internal.h"
#include "read_write.h"

namespace orvek {


// Both limits shorten *count while at least one byte still fits and fail only when none does. With
// a resource limit of 1000, pos 900 and *count 300, *count becomes 100; at pos 1000 the answer is
// -EFBIG. *count is never raised, so callers compare it with what they asked for.
int generic_write_check_limits(file* f, loff_t pos, loff_t* count)
{
    inode* ino = f->f_mapping->host;
    const u32 limit = current->signal->rlimits[RLIMIT_FSIZE_INDEX][0];
    if (limit != RLIM_INFINITY_VALUE) {
        if (pos >= loff_t(limit)) {
            // The signal belongs to the resource limit alone; running into the size limit below
            // gives -EFBIG without one.
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        *count = min(*count, loff_t(limit) - pos);
    }
    // Without O_LARGEFILE the file ends at MAX_NON_LFS, however much its super block could hold.
    loff_t max_size = (f->f_flags & O_LARGEFILE) ? ino->i_sb->s_maxbytes : MAX_NON_LFS;
    if (unlikely(pos >= max_size))
        return -EFBIG;
    *count = min(*count, max_size - pos);
    return 0;
}

int generic_write_checks_count(kiocb* iocb, loff_t* count)
{
    file* f = iocb->ki_filp;
    inode* ino = f->f_mapping->host;
    if (IS_SWAPFILE(ino))
        return -ETXTBSY;
    // An empty write succeeds here, before the append position and the limits, so it neither moves
    // ki_pos nor raises SIGXFSZ.
    if (!*count)
        return 0;
    // The position has to move to the end first, since the limits below are measured from it. It
    // stays the end only while the caller keeps other writers from growing the file.
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = rw_isize(ino);
    if ((iocb->ki_flags & IOCB_NOWAIT) && !((iocb->ki_flags & IOCB_DIRECT) || (f->f_mode & FMODE_BUF_WASYNC)))
        return -EINVAL;
    return generic_write_check_limits(f, iocb->ki_pos, count);
}

// The answer is the number of bytes to write, 0 for nothing to do, or an error. The iterator
// itself is cut to the allowed count, so a caller that writes what is left in it stays within the
// limits.
ssize_t generic_write_checks(kiocb* iocb, iov_iter* from)
{
    loff_t count = loff_t(iov_iter_count(from));
    int ret = generic_write_checks_count(iocb, &count);
    if (ret)
        return ret;
    if (size_t(count) < iov_iter_count(from))
        from->count = size_t(count);
    return static_cast<ssize_t>(iov_iter_count(from));
}

int generic_file_rw_checks(file* file_in, file* file_out)
{
    inode* inode_in = file_inode(file_in);
    inode* inode_out = file_inode(file_out);
    // Directories are sorted out before the regular-file test so that they answer -EISDIR instead
    // of -EINVAL.
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;
    // An append file is refused as output because the caller names the output position, which
    // append mode would override.
    if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) || (file_out->f_flags & O_APPEND))
        return -EBADF;
    return 0;
}

namespace {

// Settles how much can be copied. *req_count is written only on success and may come back shorter,
// or as 0 when pos_in is at or past the input's end.
int generic_copy_file_checks(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, size_t* req_count,
                             unsigned flags)
{
    inode* inode_in = file_inode(file_in);
    inode* inode_out = file_inode(file_out);
    int ret = generic_file_rw_checks(file_in, file_out);
    if (ret)
        return ret;
    // Without the splice flag, both files must share one copy_file_range operation, or the output
    // must have none and both must be on one super block. The splice flag lifts this, as the data
    // then goes through do_splice_direct.
    if (!(flags & COPY_FILE_SPLICE)) {
        if (file_out->f_op->copy_file_range) {
            if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
                return -EXDEV;
        } else if (inode_in->i_sb != inode_out->i_sb) {
            return -EXDEV;
        }
    }
    if (IS_IMMUTABLE(inode_out))
        return -EPERM;
    if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
        return -ETXTBSY;
    size_t len = *req_count;
    loff_t end;
    // Only the overflow matters; end is not used afterwards. The test takes the length as asked,
    // before it is cut to the input's size, so a huge length can fail even where little data is
    // left.
    if (__builtin_add_overflow(pos_in, loff_t(len), &end) || __builtin_add_overflow(pos_out, loff_t(len), &end))
        return -EOVERFLOW;
    const loff_t size_in = rw_isize(inode_in);
    if (pos_in >= size_in)
        len = 0;
    else
        len = min(len, size_t(min<loff_t>(size_in - pos_in, loff_t(size_t(-1)))));
    loff_t count = loff_t(len);
    // This runs even when len is already 0, so an output position at the limit still answers
    // -EFBIG.
    ret = generic_write_check_limits(file_out, pos_out, &count);
    if (ret)
        return ret;
    len = size_t(count);
    // Within one file the ranges may touch but not overlap, judged by the shortened length. With
    // pos_in 0 and len 100, pos_out 50 is refused and pos_out 100 is accepted.
    if (inode_in == inode_out && pos_out + loff_t(len) > pos_in && pos_out < pos_in + loff_t(len))
        return -EINVAL;
    *req_count = len;
    return 0;
}

}  // namespace

// The positions are taken by value, so the caller's own do not move and it must advance them by
// the result.
ssize_t generic_copy_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, size_t len,
                                unsigned flags)
{
    return do_splice_direct(file_in, &pos_in, file_out, &pos_out, min(len, MAX_RW_COUNT), flags);
}

// Tries the output's own copy operation, or else sharing storage and then splicing. It returns the
// bytes copied, which may be fewer than len, and leaves advancing the positions to the caller.
ssize_t vfs_copy_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, size_t len,
                            unsigned flags)
{
    if (flags & ~COPY_FILE_SPLICE)
        return -EINVAL;
    ssize_t ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(MAY_READ, file_in, &pos_in, len);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(MAY_WRITE, file_out, &pos_out, len);
    if (unlikely(ret))
        return ret;
    // The empty copy returns only after the checks, so bad files or positions are reported even
    // for length 0.
    if (len == 0)
        return 0;
    file_start_write(file_out);
    // generic_copy_file_checks has made sure that file_in has this same operation, so the output's
    // file system can be handed both files.
    if (!(flags & COPY_FILE_SPLICE) && file_out->f_op->copy_file_range) {
        ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
    } else {
        ret = 0;
        if (!(flags & COPY_FILE_SPLICE) && file_in->f_op->remap_file_range &&
            file_inode(file_in)->i_sb == file_inode(file_out)->i_sb) {
            ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
                                                  loff_t(min(len, MAX_RW_COUNT)), REMAP_FILE_CAN_SHORTEN);
            // Failing to share is no failure of the copy: an error or 0 becomes 0, which sends the
            // range to the splice below.
            if (ret <= 0)
                ret = 0;
        }
        if (ret == 0)
            ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, min(len, MAX_RW_COUNT), 0);
    }
    if (ret > 0) {
        fsnotify_file(file_in, FS_ACCESS);
        fsnotify_file(file_out, FS_MODIFY);
    }
    file_end_write(file_out);
    return ret;
}

namespace {

// A null ppos means that the input's own position is used and moved; otherwise *ppos is, and the
// file's stays put. A max of 0 stands for the smaller size limit of the two super blocks.
ssize_t do_sendfile(int out_fd, int in_fd, loff_t* ppos, size_t count, loff_t max)
{
    rw_fd in = rw_fdget(unsigned(in_fd));
    if (!in.filp)
        return -EBADF;
    ssize_t retval = -EBADF;
    rw_fd out{};
    loff_t pos, out_pos;
    if (!(in.filp->f_mode & FMODE_READ))
        goto fput_in;
    retval = -ESPIPE;
    if (!ppos) {
        pos = in.filp->f_pos;
    } else {
        pos = *ppos;
        if (!(in.filp->f_mode & FMODE_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(MAY_READ, in.filp, &pos, count);
    if (retval < 0)
        goto fput_in;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;

    retval = -EBADF;
    out = rw_fdget(unsigned(out_fd));
    if (!out.filp)
        goto fput_in;
    if (!(out.filp->f_mode & FMODE_WRITE))
        goto fput_out;
    out_pos = out.filp->f_pos;

    if (!max)
        max = min(file_inode(in.filp)->i_sb->s_maxbytes, file_inode(out.filp)->i_sb->s_maxbytes);
    // With max 1000, pos 900 and count 300, the count becomes 100; at pos 1000 nothing can be sent
    // and -EOVERFLOW stands.
    if (unlikely(pos + loff_t(count) > max)) {
        retval = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = size_t(max - pos);
    }

    // A pipe takes the data directly and leaves out_pos as it was read, so the store to f_pos
    // below changes nothing for it.
    if (get_pipe_info(out.filp, true)) {
        retval = splice_file_to_pipe(in.filp, get_pipe_info(out.filp, true), &pos, count,
                                     (out.filp->f_flags & O_NONBLOCK) ? SPLICE_F_NONBLOCK : 0);
    } else {
        retval = rw_verify_area(MAY_WRITE, out.filp, &out_pos, count);
        if (retval < 0)
            goto fput_out;
        file_start_write(out.filp);
        retval = do_splice_direct(in.filp, &pos, out.filp, &out_pos, count, 0);
        file_end_write(out.filp);
    }
    // Positions are stored only after progress, so a failed call leaves *ppos and both files where
    // they were.
    if (retval > 0) {
        fsnotify_file(in.filp, FS_ACCESS);
        fsnotify_file(out.filp, FS_MODIFY);
        out.filp->f_pos = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in.filp->f_pos = pos;
    }
    if (pos > max)
        retval = -EOVERFLOW;

fput_out:
    rw_fdput(out);
fput_in:
    rw_fdput(in);
    return retval;
}

}  // namespace

long sys_sendfile(pt_regs* regs)
{
    int out_fd = int(syscall_arg(regs, 0));
    int in_fd = int(syscall_arg(regs, 1));
    auto* offset = reinterpret_cast<long __user*>(syscall_arg(regs, 2));
    size_t count = syscall_arg(regs, 3);
    if (offset) {
        long off;
        if (copy_from_user(&off, offset, sizeof(off)))
            return -EFAULT;
        loff_t pos = off;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
        // The offset is written back after a failure too, with its value unchanged. A fault here
        // hides the count of bytes already sent.
        off = long(pos);
        if (copy_to_user(offset, &off, sizeof(off)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(pt_regs* regs)
{
    int out_fd = int(syscall_arg(regs, 0));
    int in_fd = int(syscall_arg(regs, 1));
    auto* offset = reinterpret_cast<loff_t __user*>(syscall_arg(regs, 2));
    size_t count = syscall_arg(regs, 3);
    if (offset) {
        loff_t pos;
        if (copy_from_user(&pos, offset, sizeof(pos)))
            return -EFAULT;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (copy_to_user(offset, &pos, sizeof(pos)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_copy_file_range(pt_regs* regs)
{
    int fd_in = int(syscall_arg(regs, 0));
    auto* off_in = reinterpret_cast<loff_t __user*>(syscall_arg(regs, 1));
    int fd_out = int(syscall_arg(regs, 2));
    auto* off_out = reinterpret_cast<loff_t __user*>(syscall_arg(regs, 3));
    size_t len = syscall_arg(regs, 4);
    unsigned flags = unsigned(syscall_arg(regs, 5));
    // COPY_FILE_SPLICE is thus for callers inside the kernel; user space may pass no flag.
    if (flags != 0)
        return -EINVAL;
    rw_fd f_in = rw_fdget(unsigned(fd_in));
    if (!f_in.filp)
        return -EBADF;
    ssize_t ret = -EBADF;
    loff_t pos_in, pos_out;
    rw_fd f_out = rw_fdget(unsigned(fd_out));
    if (!f_out.filp)
        goto out_in;
    ret = -EFAULT;
    if (off_in) {
        if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
            goto out;
    } else {
        pos_in = f_in.filp->f_pos;
    }
    if (off_out) {
        if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
            goto out;
    } else {
        pos_out = f_out.filp->f_pos;
    }
    ret = vfs_copy_file_range(f_in.filp, pos_in, f_out.filp, pos_out, len, flags);
    // Each side advances on its own: the caller's offset if one was given, else the file's
    // position. A fault while storing an offset turns the result into -EFAULT although the data
    // has been copied.
    if (ret > 0) {
        pos_in += ret;
        pos_out += ret;
        if (off_in) {
            if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
                ret = -EFAULT;
        } else {
            f_in.filp->f_pos = pos_in;
        }
        if (off_out) {
            if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
                ret = -EFAULT;
        } else {
            f_out.filp->f_pos = pos_out;
        }
    }
out:
    rw_fdput(f_out);
out_in:
    rw_fdput(f_in);
    return ret;
}

}  // namespace orvek
