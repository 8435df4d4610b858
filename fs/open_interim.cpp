// TODO(interim): the least of the open-file layer that opening by name
// needs: binding a file to its path and inode with the write access it
// takes, declining to open, truncation at open, the flag translation of an
// open request, and the inode writer count, until that layer exists.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errseq.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>

#include "internal.h"

namespace orvek {

namespace {

// The table of O_PATH files: no operation at all.
constexpr file_operations empty_fops = {};

// For these types a write does not change data stored in the filesystem, so do_dentry_open takes
// neither writer count nor mount write access for them.
bool special_file(umode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// Expects f_path, f_flags and the access bits of f_mode to be set already. On success the file
// holds its own path reference and counts; on failure everything taken here is given back and the
// path and inode fields are cleared, so a caller has nothing to undo.
int do_dentry_open(file* f, inode* ino, int (*open)(inode*, file*))
{
    path_get(&f->f_path);
    f->f_inode = ino;
    f->f_mapping = ino->i_mapping;
    // Write-back errors reported before this open are not this file's.
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);

    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FMODE_PATH | FMODE_OPENED;
        f->f_op = &empty_fops;
        return 0;
    }

    int error = 0;
    // A file open for both reading and writing counts as a writer only, not as a reader.
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        atomic_inc(&ino->i_readcount);
    } else if ((f->f_mode & FMODE_WRITE) && !special_file(ino->i_mode)) {
        error = get_write_access(ino);
        if (unlikely(error))
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (unlikely(error)) {
            // FMODE_WRITER is not set yet and cleanup_file releases only the path, so the inode
            // count has to be given back here.
            put_write_access(ino);
            goto cleanup_file;
        }
        // Records that both the inode count and the mount write access are held. The cleanup tests
        // this bit and not FMODE_WRITE, which special files carry without holding either.
        f->f_mode |= FMODE_WRITER;
    }

    if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;

    f->f_op = ino->i_fop;
    if (WARN_ON(!f->f_op)) {
        error = -ENODEV;
        goto cleanup_all;
    }
    // Set before the open method runs, so that the method can still clear them.
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(ino, f);
        if (error)
            goto cleanup_all;
    }
    f->f_mode |= FMODE_OPENED;
    // These flags matter only to the open itself; they go after the open method has had its chance
    // to see them.
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    file_ra_state_init(&f->f_ra, ino->i_mapping);
    return 0;

cleanup_all:
    f->f_op = nullptr;
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        atomic_dec(&ino->i_readcount);
    } else if (f->f_mode & FMODE_WRITER) {
        put_write_access(ino);
        __mnt_drop_write(f->f_path.mnt);
        f->f_mode &= ~FMODE_WRITER;
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    f->f_mapping = nullptr;
    return error;
}

}  // namespace

// The caller keeps its own reference on p, since do_dentry_open takes a separate one for the file.
int vfs_open(const path* p, file* f)
{
    f->f_path = *p;
    return do_dentry_open(f, d_inode(p->dentry), nullptr);
}

// Only the dentry is filled in, so f_path.mnt must be set beforehand. A null open falls back to
// the one in the inode's file operations.
int finish_open(file* f, dentry* d, int (*open)(inode*, file*))
{
    BUG_ON(f->f_mode & FMODE_OPENED);
    f->f_path.dentry = d;
    return do_dentry_open(f, d_inode(d), open);
}

// Leaves FMODE_OPENED clear, which is how the file shows that it was not opened. No reference is
// taken on d here.
int finish_no_open(file* f, dentry* d)
{
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    f->f_path.dentry = d;
    return 0;
}

// A negative count means writing is denied. Test and increment must be one step: if 2 was read but
// another task made it 3, the exchange fails, returns 3, and the loop tries 3 to 4.
int get_write_access(inode* ino)
{
    int c = atomic_read(&ino->i_writecount);
    for (;;) {
        if (c < 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&ino->i_writecount, c, c + 1);
        if (old == c)
            return 0;
        c = old;
    }
}

void put_write_access(inode* ino) { atomic_dec(&ino->i_writecount); }

int do_truncate(mnt_idmap* idmap, dentry* d, loff_t length, unsigned int time_attrs, file* filp)
{
    if (length < 0)
        return -EINVAL;
    iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    // A positive result is a mask of further attribute bits, merged below so that the privileges
    // go in the same change as the size.
    int ret = dentry_needs_remove_privs(idmap, d);
    if (ret < 0)
        return ret;
    if (ret)
        newattrs.ia_valid |= unsigned(ret) | ATTR_FORCE;
    inode_lock(d->d_inode);
    ret = notify_change(idmap, d, &newattrs, nullptr);
    inode_unlock(d->d_inode);
    return ret;
}

int build_open_flags(unsigned flags, umode_t mode, open_flags* op)
{
    flags &= ~O_CLOEXEC;
    // Taken before O_NOFOLLOW may be added below, so op->open_flag keeps what the caller asked
    // for, less O_CLOEXEC.
    const unsigned open_flag = flags;
    bool creates = (flags & O_CREAT) || (flags & __O_TMPFILE);
    if (creates) {
        if (mode & ~0xfffu)
            return -EINVAL;
        op->mode = umode_t(mode | S_IFREG);
    } else {
        op->mode = 0;
    }
    if ((flags & O_DIRECTORY) && (flags & O_CREAT))
        return -EINVAL;
    if (flags & __O_TMPFILE) {
        if (!(flags & O_DIRECTORY) || (flags & O_ACCMODE) == O_RDONLY)
            return -EINVAL;
    }
    if (flags & O_PATH) {
        if (flags & ~(O_PATH | O_DIRECTORY | O_NOFOLLOW))
            return -EINVAL;
        op->acc_mode = 0;
        op->intent = 0;
    } else {
        // Indexed by the access bits; the value 3 asks for both permissions. O_RDONLY with O_TRUNC
        // starts at MAY_READ and gains MAY_WRITE below, as truncation changes the file.
        static constexpr int acc_table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
        op->acc_mode = acc_table[flags & O_ACCMODE];
        if (flags & O_TRUNC)
            op->acc_mode |= MAY_WRITE;
        if (flags & O_APPEND)
            op->acc_mode |= MAY_APPEND;
        op->intent = int(LOOKUP_OPEN);
        if (flags & O_CREAT) {
            op->intent |= int(LOOKUP_CREATE);
            // An exclusive creation never follows a last link.
            if (flags & O_EXCL) {
                op->intent |= int(LOOKUP_EXCL);
                flags |= O_NOFOLLOW;
            }
        }
    }
    op->open_flag = int(open_flag);
    unsigned lookup_flags = 0;
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    op->lookup_flags = int(lookup_flags);
    return 0;
}

}  // namespace orvek
