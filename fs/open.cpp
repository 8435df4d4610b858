// Opening and closing files: the translation of an open request, the
// binding of a file to its inode (do_dentry_open) with the undoing of every
// step on failure, the open, openat, openat2, creat and close calls, the
// kernel's own opens, and truncation by path and by descriptor.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dnotify.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/openat2.h>
#include <orvek/pagemap.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

namespace {

// Every open flag openat2 accepts (FMODE_NONOTIFY included), and the bits
// open, openat, creat and the kernel's own opens keep.
constexpr u64 VALID_OPEN_FLAGS = 0x047FFFC3;
constexpr unsigned KEPT_OPEN_FLAGS = 0x007FFFC3;
// O_PATH with the flags that may go with it.
constexpr unsigned O_PATH_FLAGS = O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC;
// The lease type an open breaks leases with.
constexpr unsigned LEASE_BREAK_OPEN = 0x20;
constexpr size_t OPEN_HOW_SIZE_MAX = 4096;

// The table of O_PATH files: no operation at all.
constexpr file_operations empty_fops = {};

// Gives back what step 3 of the binding took: the read count or the two
// write accesses.
void put_file_access(file* f, inode* ino)
{
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        atomic_dec(&ino->i_readcount);
    } else if (f->f_mode & FMODE_WRITER) {
        put_write_access(ino);
        __mnt_drop_write(f->f_path.mnt);
        f->f_mode &= ~FMODE_WRITER;
    }
}

// Binds f (whose f_path is set) to ino and runs the open; on failure
// everything taken here is given back and f_path and f_inode are cleared,
// so the caller's fput only frees the record. A failure after the file is
// opened (O_DIRECT without direct I/O) leaves it opened for fput's full
// teardown.
int do_dentry_open(file* f, inode* ino, int (*open)(inode*, file*))
{
    path_get(&f->f_path);
    f->f_inode = ino;
    f->f_mapping = ino->i_mapping;
    // Write-back errors reported before this open are not this file's, on
    // the mapping nor on the super block (syncfs).
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
    f->f_sb_err = errseq_sample(&f->f_path.dentry->d_sb->s_wb_err);

    if (unlikely(f->f_flags & O_PATH)) {
        // An uncounted file stays uncounted: its release must not count it
        // out. A backing file stays one, since its release frees it as one.
        f->f_mode = FMODE_PATH | FMODE_OPENED | (f->f_mode & (FMODE_NOACCOUNT | FMODE_BACKING));
        f->f_op = &empty_fops;
        return 0;
    }

    int error = 0;
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        atomic_inc(&ino->i_readcount);
    } else if ((f->f_mode & FMODE_WRITE) && !special_file(ino->i_mode)) {
        error = get_write_access(ino);
        if (unlikely(error))
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (unlikely(error)) {
            put_write_access(ino);
            goto cleanup_file;
        }
        f->f_mode |= FMODE_WRITER;
    }

    if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;

    // The table's module stays while the file is open; __fput lets it go.
    f->f_op = fops_get(ino->i_fop);
    if (WARN_ON(!f->f_op)) {
        error = -ENODEV;
        goto cleanup_all;
    }

    // Only leases are broken: an inode with locks but no lease has nothing
    // to break and no lease record is made for it.
    if (inode_has_leases(ino)) {
        error = __break_lease(ino, f->f_flags, LEASE_BREAK_OPEN);
        if (WARN_ON(error > 0))
            error = -EINVAL;
        if (error)
            goto cleanup_all;
    }

    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(ino, f);
        if (error)
            goto cleanup_all;
    }
    f->f_mode |= FMODE_OPENED;
    if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    if (!f->f_op->llseek)
        f->f_mode &= ~FMODE_LSEEK;
    if (f->f_mapping->ops && f->f_mapping->ops->direct_IO)
        f->f_mode |= FMODE_CAN_ODIRECT;

    f->f_iocb_flags = iocb_flags(f);
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);

    if ((f->f_flags & O_DIRECT) && !(f->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    // An open for execution carries FMODE_EXEC among its open flags.
    fsnotify_file(f, FS_OPEN | ((f->f_flags & FMODE_EXEC) ? FS_OPEN_EXEC : 0));
    return 0;

cleanup_all:
    fops_put(f->f_op);
    f->f_op = nullptr;
    put_file_access(f, ino);
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

file* open_counted(const path* p, int flags, const cred* c, bool counted)
{
    BUG_ON(!p->mnt);
    file* f = counted ? alloc_empty_file(flags, c) : alloc_empty_file_noaccount(flags, c);
    if (IS_ERR(f))
        return f;
    int error = vfs_open(p, f);
    if (error) {
        fput(f);
        return ERR_PTR<file>(error);
    }
    return f;
}

long do_sys_openat2(int dfd, const char __user* uname, const open_how* how)
{
    open_flags op;
    int err = build_open_flags(how, &op);
    if (err)
        return err;
    filename* name = getname(uname);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int fd = get_unused_fd_flags(unsigned(how->flags));
    if (fd >= 0) {
        file* f = do_filp_open(dfd, name, &op);
        if (IS_ERR(f)) {
            put_unused_fd(unsigned(fd));
            fd = int(PTR_ERR(f));
        } else {
            fd_install(unsigned(fd), f);
        }
    }
    putname(name);
    return fd;
}

// A close's result: a flush interrupted by a signal is not restarted, since
// the descriptor is already gone.
int close_result(int retval)
{
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
                 retval == -ERESTART_RESTARTBLOCK))
        return -EINTR;
    return retval;
}

}  // namespace

// ---- Translating a request ----

open_how build_open_how(int flags, umode_t mode)
{
    open_how how = {};
    unsigned uflags = unsigned(flags);
    how.flags = (uflags & O_PATH) ? (uflags & O_PATH_FLAGS) : (uflags & KEPT_OPEN_FLAGS);
    if (how.flags & (O_CREAT | __O_TMPFILE))
        how.mode = mode & 0xfffu;
    return how;
}

int build_open_flags(const open_how* how, open_flags* op)
{
    u64 flags64 = how->flags;
    // O_CLOEXEC reaches the descriptor through get_unused_fd_flags; the
    // no-notification bit only has a meaning for the kernel's own opens.
    flags64 &= ~u64(O_CLOEXEC | FMODE_NONOTIFY);
    if (flags64 & ~VALID_OPEN_FLAGS)
        return -EINVAL;
    unsigned flags = unsigned(flags64);
    if (how->resolve & ~VALID_RESOLVE_FLAGS)
        return -EINVAL;
    if ((how->resolve & RESOLVE_BENEATH) && (how->resolve & RESOLVE_IN_ROOT))
        return -EINVAL;

    const bool creates = (flags & O_CREAT) || (flags & __O_TMPFILE);
    if (creates) {
        if (how->mode & ~u64(0xfff))
            return -EINVAL;
        op->mode = umode_t(how->mode | S_IFREG);
    } else {
        if (how->mode != 0)
            return -EINVAL;
        op->mode = 0;
    }

    if ((flags & O_DIRECTORY) && (flags & O_CREAT))
        return -EINVAL;
    if (flags & __O_TMPFILE) {
        if (!(flags & O_DIRECTORY))
            return -EINVAL;
        if ((flags & O_ACCMODE) == O_RDONLY)
            return -EINVAL;
    }

    bool follow = !(flags & O_NOFOLLOW);
    if (flags & O_PATH) {
        if (flags & ~(O_PATH | O_DIRECTORY | O_NOFOLLOW))
            return -EINVAL;
        op->acc_mode = 0;
        op->intent = 0;
    } else {
        if (flags & __O_SYNC)
            flags |= O_DSYNC;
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
                follow = false;
            }
        }
    }
    op->open_flag = int(flags);

    unsigned lookup_flags = 0;
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (follow)
        lookup_flags |= LOOKUP_FOLLOW;
    if (how->resolve & RESOLVE_NO_XDEV)
        lookup_flags |= LOOKUP_NO_XDEV;
    if (how->resolve & RESOLVE_NO_MAGICLINKS)
        lookup_flags |= LOOKUP_NO_MAGICLINKS;
    if (how->resolve & RESOLVE_NO_SYMLINKS)
        lookup_flags |= LOOKUP_NO_SYMLINKS;
    if (how->resolve & RESOLVE_BENEATH)
        lookup_flags |= LOOKUP_BENEATH;
    if (how->resolve & RESOLVE_IN_ROOT)
        lookup_flags |= LOOKUP_IN_ROOT;
    if (how->resolve & RESOLVE_CACHED) {
        // A walk that may not sleep cannot truncate or create.
        if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE))
            return -EAGAIN;
        lookup_flags |= LOOKUP_CACHED;
    }
    op->lookup_flags = int(lookup_flags);
    return 0;
}

// ---- Binding a file ----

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

int vfs_open(const path* p, file* f)
{
    f->f_path = *p;
    return do_dentry_open(f, d_inode(p->dentry), nullptr);
}

int finish_open(file* f, dentry* d, int (*open)(inode*, file*))
{
    BUG_ON(f->f_mode & FMODE_OPENED);
    f->f_path.dentry = d;
    return do_dentry_open(f, d_inode(d), open);
}

int finish_no_open(file* f, dentry* d)
{
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    f->f_path.dentry = d;
    return 0;
}

int generic_file_open(inode* ino, file* f)
{
    if (!(f->f_flags & O_LARGEFILE) && ino->i_size > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

file* dentry_open(const path* p, int flags, const cred* c) { return open_counted(p, flags, c, true); }

file* dentry_create(const path* p, int flags, umode_t mode, const cred* c)
{
    BUG_ON(!p->mnt);
    file* f = alloc_empty_file(flags, c);
    if (IS_ERR(f))
        return f;
    int error = vfs_create(mnt_idmap_of(p->mnt), d_inode(p->dentry->d_parent), p->dentry, mode, true);
    if (!error)
        error = vfs_open(p, f);
    if (unlikely(error)) {
        fput(f);
        return ERR_PTR<file>(error);
    }
    return f;
}

file* kernel_file_open(const path* p, int flags, inode* ino, const cred* c)
{
    file* f = alloc_empty_file_noaccount(flags, c);
    if (IS_ERR(f))
        return f;
    f->f_path = *p;
    int error = do_dentry_open(f, ino, nullptr);
    if (error) {
        fput(f);
        return ERR_PTR<file>(error);
    }
    return f;
}

file* backing_file_open(const path* user_path, int flags, const path* real_path, const cred* c)
{
    file* f = alloc_empty_backing_file(flags, c);
    if (IS_ERR(f))
        return f;
    // The user-visible path is what the file shows; its data, inode and
    // notifications are the real file's.
    f->f_path = *user_path;
    path_get(real_path);
    *backing_file_real_path(f) = *real_path;
    int error = do_dentry_open(f, d_inode(real_path->dentry), nullptr);
    if (error) {
        fput(f);
        return ERR_PTR<file>(error);
    }
    return f;
}

file* file_open_name(filename* name, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    open_flags op;
    int err = build_open_flags(&how, &op);
    if (err)
        return ERR_PTR<file>(err);
    return do_filp_open(AT_FDCWD, name, &op);
}

file* filp_open(const char* filename, int flags, umode_t mode)
{
    struct filename* name = getname_kernel(filename);
    if (IS_ERR(name))
        return ERR_CAST<file>(name);
    file* f = file_open_name(name, flags, mode);
    putname(name);
    return f;
}

// ---- Closing ----

int filp_flush(file* f, void* id)
{
    if (WARN(!atomic_read(&f->f_count), "VFS: Close: file count is 0 (f_op=%ps)\n",
             static_cast<const void*>(f->f_op)))
        return 0;
    int retval = 0;
    if (f->f_op && f->f_op->flush)
        retval = f->f_op->flush(f, id);
    // The directory notification and the POSIX locks that the closing
    // table holds through the file go with the descriptor.
    if (likely(!(f->f_mode & FMODE_PATH))) {
        dnotify_flush(f, id);
        locks_remove_posix(f, id);
    }
    return retval;
}

int filp_close(file* f, void* id)
{
    int retval = filp_flush(f, id);
    fput(f);
    return retval;
}

// ---- Truncation ----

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

long vfs_truncate(const path* p, loff_t length)
{
    inode* ino = p->dentry->d_inode;
    if (S_ISDIR(ino->i_mode))
        return -EISDIR;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    mnt_idmap* idmap = mnt_idmap_of(p->mnt);
    long error = mnt_want_write(p->mnt);
    if (error)
        return error;
    error = inode_permission(idmap, ino, MAY_WRITE);
    if (error)
        goto mnt_drop;
    error = -EPERM;
    if (IS_APPEND(ino))
        goto mnt_drop;
    error = get_write_access(ino);
    if (error)
        goto mnt_drop;
    if (inode_has_leases(ino))
        error = __break_lease(ino, O_WRONLY, LEASE_BREAK_OPEN);
    if (!error)
        error = do_truncate(idmap, p->dentry, length, 0, nullptr);
    put_write_access(ino);
mnt_drop:
    mnt_drop_write(p->mnt);
    return error;
}

long do_sys_truncate(const char __user* pathname, s64 length)
{
    if (length < 0)
        return -EINVAL;
    unsigned lookup_flags = LOOKUP_FOLLOW;
    for (;;) {
        path p{};
        long error = user_path_at_empty(AT_FDCWD, pathname, lookup_flags, &p, nullptr);
        if (error)
            return error;
        error = vfs_truncate(&p, length);
        path_put(&p);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}

long do_sys_ftruncate(unsigned int fd, s64 length, int small)
{
    if (length < 0)
        return -EINVAL;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    long error = -EBADF;
    inode* ino = file_inode(f);
    if (f->f_flags & O_LARGEFILE)
        small = 0;
    if (f->f_mode & FMODE_PATH)
        goto out;
    error = -EINVAL;
    if (S_ISREG(ino->i_mode) && (f->f_mode & FMODE_WRITE) && !(small && length > MAX_NON_LFS)) {
        error = -EPERM;
        if (!IS_APPEND(ino)) {
            superblock* sb = ino->i_sb;
            sb_start_write(sb);
            error = do_truncate(mnt_idmap_of(f->f_path.mnt), f->f_path.dentry, length, ATTR_MTIME | ATTR_CTIME, f);
            sb_end_write(sb);
        }
    }
out:
    fput(f);
    return error;
}

// ---- The system calls ----

long do_sys_open(int dfd, const char __user* uname, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    return do_sys_openat2(dfd, uname, &how);
}

long sys_open(pt_regs* regs)
{
    return do_sys_open(AT_FDCWD, user_ptr<const char>(syscall_arg(regs, 0)), syscall_arg_int(regs, 1),
                       umode_t(syscall_arg(regs, 2)));
}

long sys_openat(pt_regs* regs)
{
    return do_sys_open(syscall_arg_int(regs, 0), user_ptr<const char>(syscall_arg(regs, 1)), syscall_arg_int(regs, 2),
                       umode_t(syscall_arg(regs, 3)));
}

long sys_creat(pt_regs* regs)
{
    return do_sys_open(AT_FDCWD, user_ptr<const char>(syscall_arg(regs, 0)), int(O_CREAT | O_WRONLY | O_TRUNC),
                       umode_t(syscall_arg(regs, 1)));
}

long sys_openat2(pt_regs* regs)
{
    const int dfd = syscall_arg_int(regs, 0);
    const char __user* uname = user_ptr<const char>(syscall_arg(regs, 1));
    const void __user* uhow = user_ptr<const void>(syscall_arg(regs, 2));
    const size_t usize = syscall_arg(regs, 3);
    if (usize < OPEN_HOW_SIZE_VER0)
        return -EINVAL;
    if (usize > OPEN_HOW_SIZE_MAX)
        return -E2BIG;
    // A newer, larger record is understood when its extra bytes are zero.
    if (usize > OPEN_HOW_SIZE_VER0) {
        int ret = check_zeroed_user(static_cast<const char __user*>(uhow) + OPEN_HOW_SIZE_VER0,
                                    usize - OPEN_HOW_SIZE_VER0);
        if (ret < 0)
            return ret;
        if (ret == 0)
            return -E2BIG;
    }
    open_how how;
    if (copy_from_user(&how, uhow, sizeof(how)))
        return -EFAULT;
    return do_sys_openat2(dfd, uname, &how);
}

long sys_close(pt_regs* regs)
{
    file* f = close_fd_get_file(unsigned(syscall_arg(regs, 0)));
    if (!f)
        return -EBADF;
    int retval = filp_flush(f, current->files);
    // The last reference goes now: the release has run before close returns.
    __fput_sync(f);
    return close_result(retval);
}

long sys_truncate(pt_regs* regs)
{
    return do_sys_truncate(user_ptr<const char>(syscall_arg(regs, 0)), static_cast<long>(syscall_arg(regs, 1)));
}

long sys_ftruncate(pt_regs* regs)
{
    return do_sys_ftruncate(unsigned(syscall_arg(regs, 0)), s64(syscall_arg(regs, 1)), 1);
}

}  // namespace orvek
