// Space allocation of open files: the checks of vfs_fallocate before a file
// system's fallocate operation runs, and the fallocate system call.
#include <orvek/errno.h>
#include <orvek/falloc.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/syscalls.h>

#include "internal.h"

namespace orvek {

namespace {

// The mode's bits are checked for combinations no file system could serve
// before anything about the file is looked at.
int fallocate_check_mode(int mode)
{
    if (mode & ~FALLOC_FL_SUPPORTED_MASK)
        return -EOPNOTSUPP;
    // A hole never changes the size, and zeroing a range already says what
    // a hole would.
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    // Collapsing and inserting move data and change the size: alone only.
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
        return -EINVAL;
    return 0;
}

}  // namespace

int vfs_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    if (offset < 0 || len <= 0)
        return -EINVAL;
    int ret = fallocate_check_mode(mode);
    if (ret)
        return ret;
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    inode* ino = file_inode(f);
    // An append-only file may only grow at its end.
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(ino))
        return -EPERM;
    if (IS_IMMUTABLE(ino))
        return -EPERM;
    if (IS_SWAPFILE(ino))
        return -ETXTBSY;
    if (S_ISFIFO(ino->i_mode))
        return -ESPIPE;
    if (S_ISDIR(ino->i_mode))
        return -EISDIR;
    if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
        return -ENODEV;
    loff_t end;
    if (__builtin_add_overflow(offset, len, &end) || end > ino->i_sb->s_maxbytes)
        return -EFBIG;
    if (!f->f_op || !f->f_op->fallocate)
        return -EOPNOTSUPP;

    // A freeze waits for space changes of regular files as for writes.
    const bool regular = S_ISREG(ino->i_mode);
    if (regular)
        sb_start_write(ino->i_sb);
    ret = int(f->f_op->fallocate(f, mode, offset, len));
    if (ret == 0)
        fsnotify_file(f, FS_MODIFY);
    if (regular)
        sb_end_write(ino->i_sb);
    return ret;
}

long ksys_fallocate(int fd, int mode, s64 offset, s64 len)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    long error = vfs_fallocate(fd_file(f), mode, offset, len);
    fdput(f);
    return error;
}

}  // namespace orvek
