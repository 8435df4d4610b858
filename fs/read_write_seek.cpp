// Seeking: the llseek implementations file systems choose from, and the
// lseek and _llseek system calls.
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

#include "read_write.h"

namespace orvek {

// With these bits gone vfs_llseek answers -ESPIPE, and so does sendfile when given an explicit
// offset. FMODE_ATOMIC_POS is left alone, unlike in stream_open.
int nonseekable_open(inode*, file* f)
{
    f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

// A stream has no position at all: reads and writes pass no offset, and
// nothing serialises position updates.
int stream_open(inode*, file* f)
{
    f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    f->f_mode |= FMODE_STREAM;
    return 0;
}

// The common end of the seeks here that have a size limit. An offset equal to maxsize is accepted;
// one past it, or a negative one on a file without FMODE_UNSIGNED_OFFSET, gives -EINVAL and leaves
// the position as it was.
loff_t vfs_setpos(file* f, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !(f->f_mode & FMODE_UNSIGNED_OFFSET))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        // f_version is reset only on a real move, so that state tied to the old position is not
        // taken as current.
        f->f_version = 0;
    }
    return offset;
}

// The file is all data up to eof and its only hole is at the end, so
// SEEK_DATA stays where it is and SEEK_HOLE goes to eof.
loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // Asking for the current position returns at once, without a limit check or a store.
        if (offset == 0)
            return f->f_pos;
        offset += f->f_pos;
        break;
    case SEEK_DATA:
        // The unsigned comparison makes a negative offset look huge, so it gets -ENXIO along with
        // offsets at or past eof.
        if (static_cast<u64>(offset) >= static_cast<u64>(eof))
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (static_cast<u64>(offset) >= static_cast<u64>(eof))
            return -ENXIO;
        offset = eof;
        break;
    default:
        break;
    }
    return vfs_setpos(f, offset, maxsize);
}

loff_t generic_file_llseek(file* f, loff_t offset, int whence)
{
    inode* ino = f->f_mapping->host;
    return generic_file_llseek_size(f, offset, whence, ino->i_sb->s_maxbytes, rw_isize(ino));
}

// size serves as both the limit and the end: SEEK_END with 0 lands on size itself, and anything
// further is refused. SEEK_DATA and SEEK_HOLE give -EINVAL.
loff_t fixed_size_llseek(file* f, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        return generic_file_llseek_size(f, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}

loff_t no_seek_end_llseek(file* f, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
        // The eof of 0 is never looked at, since SEEK_END does not get this far.
        return generic_file_llseek_size(f, offset, whence, OFFSET_MAX, 0);
    default:
        return -EINVAL;
    }
}

loff_t no_seek_end_llseek_size(file* f, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
        return generic_file_llseek_size(f, offset, whence, size, 0);
    default:
        return -EINVAL;
    }
}

loff_t noop_llseek(file* f, loff_t, int) { return f->f_pos; }

// Works under the inode lock, so every exit has to pass through out. Unlike generic_file_llseek it
// sets no upper limit on the position.
loff_t default_llseek(file* f, loff_t offset, int whence)
{
    inode* ino = file_inode(f);
    inode_lock(ino);
    loff_t retval;
    switch (whence) {
    case SEEK_END:
        offset += rw_isize(ino);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = f->f_pos;
            goto out;
        }
        offset += f->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= rw_isize(ino)) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= rw_isize(ino)) {
            retval = -ENXIO;
            goto out;
        }
        offset = rw_isize(ino);
        break;
    default:
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || (f->f_mode & FMODE_UNSIGNED_OFFSET)) {
        if (offset != f->f_pos) {
            f->f_pos = offset;
            f->f_version = 0;
        }
        retval = offset;
    }
out:
    inode_unlock(ino);
    return retval;
}

loff_t vfs_llseek(file* f, loff_t offset, int whence)
{
    if (!(f->f_mode & FMODE_LSEEK))
        return -ESPIPE;
    return f->f_op->llseek(f, offset, whence);
}

namespace {

loff_t ksys_llseek(unsigned fd, loff_t offset, unsigned whence)
{
    rw_fd f = rw_fdget_pos(fd);
    if (!f.filp)
        return -EBADF;
    loff_t ret = -EINVAL;
    // whence is unsigned, so a negative value from the caller becomes a large one and fails this
    // single test.
    if (whence <= unsigned(SEEK_MAX))
        ret = vfs_llseek(f.filp, offset, int(whence));
    rw_fdput_pos(f);
    return ret;
}

}  // namespace

long sys_lseek(pt_regs* regs)
{
    loff_t ret = ksys_llseek(unsigned(syscall_arg(regs, 0)), static_cast<long>(syscall_arg(regs, 1)),
                             unsigned(syscall_arg(regs, 2)));
    // The result may not fit a long, as with a position of 4294967296 where long has 32 bits. The
    // file has moved by then; only the answer is lost.
    if (ret != static_cast<long>(ret))
        return -EOVERFLOW;
    return long(ret);
}

long sys_llseek(pt_regs* regs)
{
    // Joins the two halves of the offset: high 1 and low 0 make 4294967296.
    const loff_t offset =
        static_cast<loff_t>((static_cast<u64>(syscall_arg(regs, 1)) << 32) | u32(syscall_arg(regs, 2)));
    auto* result = reinterpret_cast<loff_t __user*>(syscall_arg(regs, 3));
    loff_t ret = ksys_llseek(unsigned(syscall_arg(regs, 0)), offset, unsigned(syscall_arg(regs, 4)));
    // Only -4095 to -1 are errors. A file with FMODE_UNSIGNED_OFFSET can have other negative
    // values as real positions, and these go to the caller through result.
    if (ret < 0 && ret >= -4095)
        return long(ret);
    if (copy_to_user(result, &ret, sizeof(ret)))
        return -EFAULT;
    return 0;
}

}  // namespace orvek
