// Name-space operations for start-up code: the effect of the matching
// system calls on kernel strings, resolved from the current task's working
// directory and root, before any user process exists. Each returns the
// first error of its steps and drops every path it looked up. They go with
// the rest of the init code after boot.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/sched.h>

namespace orvek {

namespace {

// The caller's umask applies unless the directory's ACLs decide the mode.
__init umode_t strip_umask(const inode* dir, umode_t mode)
{
    // With a umask of 022 a mode of 0777 becomes 0755. Where ACLs are supported it passes
    // unchanged.
    return IS_POSIXACL(dir) ? mode : umode_t(mode & ~umode_t(current_umask()));
}

// The directory for chdir and chroot, checked for search: 0 with *p
// referenced, or an error with nothing held.
__init int lookup_dir_to_enter(const char* filename, path* p)
{
    int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, p);
    if (error)
        return error;
    error = path_permission(p, MAY_EXEC | MAY_CHDIR);
    // Dropped here, so that the callers can return the error without any clean-up.
    if (error)
        path_put(p);
    return error;
}

}  // namespace

__init int init_mount(const char* dev_name, const char* dir_name, const char* type_page, unsigned long flags,
                      void* data_page)
{
    path p;
    int ret = kern_path(dir_name, LOOKUP_FOLLOW, &p);
    if (ret)
        return ret;
    ret = int(path_mount(dev_name, &p, type_page, flags, data_page));
    path_put(&p);
    return ret;
}

__init int init_umount(const char* name, int flags)
{
    unsigned lookup_flags = LOOKUP_MOUNTPOINT;
    // A final symbolic link is followed to the mount behind it unless the caller asked for the
    // link's own place.
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    path p;
    int ret = kern_path(name, lookup_flags, &p);
    if (ret)
        return ret;
    // The path goes to path_umount together with its reference, so no path_put follows here.
    return path_umount(&p, flags);
}

__init int init_chdir(const char* filename)
{
    path p;
    int error = lookup_dir_to_enter(filename, &p);
    if (error)
        return error;
    // set_fs_pwd takes a reference of its own, so the one from the lookup still has to be dropped.
    set_fs_pwd(current->fs, &p);
    path_put(&p);
    return 0;
}

__init int init_chroot(const char* filename)
{
    path p;
    int error = lookup_dir_to_enter(filename, &p);
    if (error)
        return error;
    // Privilege is checked after the lookup: a missing directory is reported as such even to a
    // caller without CAP_SYS_CHROOT.
    if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        error = -EPERM;
    else
        set_fs_root(current->fs, &p);
    path_put(&p);
    return error;
}

__init int init_chown(const char* filename, uid_t user, gid_t group, int flags)
{
    unsigned lookup_flags = (unsigned(flags) & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    path p;
    int error = kern_path(filename, lookup_flags, &p);
    if (error)
        return error;
    // Write access to the mount is held just around the change. If it is refused, as on a
    // read-only mount, there is nothing to give back but the path.
    error = mnt_want_write(p.mnt);
    if (!error) {
        error = chown_common(&p, user, group);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return error;
}

__init int init_chmod(const char* filename, umode_t mode)
{
    path p;
    int error = kern_path(filename, LOOKUP_FOLLOW, &p);
    if (error)
        return error;
    error = chmod_common(&p, mode);
    path_put(&p);
    return error;
}

__init int init_eaccess(const char* filename)
{
    path p;
    int error = kern_path(filename, LOOKUP_FOLLOW, &p);
    if (error)
        return error;
    error = path_permission(&p, MAY_ACCESS);
    path_put(&p);
    return error;
}

__init int init_stat(const char* filename, kstat* stat, int flags)
{
    unsigned lookup_flags = (unsigned(flags) & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    path p;
    int error = kern_path(filename, lookup_flags, &p);
    if (error)
        return error;
    // AT_NO_AUTOMOUNT is added to whatever the caller passed, so asking for attributes does not
    // ask for a mount.
    error = vfs_getattr(&p, stat, STATX_BASIC_STATS, unsigned(flags) | AT_NO_AUTOMOUNT);
    path_put(&p);
    return error;
}

__init int init_mknod(const char* filename, umode_t mode, unsigned int dev)
{
    // A device number means nothing for a FIFO or a socket. Other types are refused before any
    // lookup: 0644 without type bits gives -EINVAL, so regular files cannot be made here.
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        dev = 0;
    else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
        return -EINVAL;

    path p;
    // On success p names the parent, whose directory is locked, and the result is the new entry.
    // done_path_create must follow whether or not the creation works, since it unlocks the
    // directory and drops both.
    dentry* d = kern_path_create(AT_FDCWD, filename, &p, 0);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    inode* dir = p.dentry->d_inode;
    // new_decode_dev turns the packed number used by the system call into a dev_t.
    int error = vfs_mknod(mnt_idmap_of(p.mnt), dir, d, strip_umask(dir, mode), new_decode_dev(dev));
    done_path_create(&p, d);
    return error;
}

__init int init_link(const char* oldname, const char* newname)
{
    path old_path;
    // A final symbolic link is linked itself.
    int error = kern_path(oldname, 0, &old_path);
    if (error)
        return error;
    path new_path;
    dentry* new_dentry = kern_path_create(AT_FDCWD, newname, &new_path, 0);
    // A failed create holds nothing, which leaves only old_path to put.
    if (IS_ERR(new_dentry)) {
        error = int(PTR_ERR(new_dentry));
    } else {
        mnt_idmap* idmap = mnt_idmap_of(new_path.mnt);
        // The mounts are compared, not the file systems: a link between two mounts of one file
        // system is refused too.
        if (old_path.mnt != new_path.mnt)
            error = -EXDEV;
        else
            error = may_linkat(idmap, &old_path);
        if (!error)
            error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, new_dentry, nullptr);
        done_path_create(&new_path, new_dentry);
    }
    path_put(&old_path);
    return error;
}

__init int init_symlink(const char* oldname, const char* newname)
{
    path p;
    dentry* d = kern_path_create(AT_FDCWD, newname, &p, 0);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    // The target is stored as text and not looked up, so it need not exist.
    int error = vfs_symlink(mnt_idmap_of(p.mnt), p.dentry->d_inode, d, oldname);
    done_path_create(&p, d);
    return error;
}

__init int init_unlink(const char* pathname) { return do_unlinkat(AT_FDCWD, getname_kernel(pathname)); }

__init int init_mkdir(const char* pathname, umode_t mode)
{
    path p;
    // LOOKUP_DIRECTORY allows the new name to end in a slash.
    dentry* d = kern_path_create(AT_FDCWD, pathname, &p, LOOKUP_DIRECTORY);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    inode* dir = p.dentry->d_inode;
    int error = vfs_mkdir(mnt_idmap_of(p.mnt), dir, d, strip_umask(dir, mode));
    done_path_create(&p, d);
    return error;
}

__init int init_rmdir(const char* pathname) { return do_rmdir(AT_FDCWD, getname_kernel(pathname)); }

__init int init_utimes(const char* filename, timespec64* ts)
{
    path p;
    // No LOOKUP_FOLLOW: for a final symbolic link, the times of the link itself are set.
    int error = kern_path(filename, 0, &p);
    if (error)
        return error;
    error = vfs_utimes(&p, ts);
    path_put(&p);
    return error;
}

__init int init_dup(file* f)
{
    int fd = get_unused_fd_flags(0);
    if (fd < 0)
        return fd;
    // The table gets a reference of its own and the caller keeps its own. The number is not
    // returned, but the lowest free one is used, so three calls on an empty table fill 0, 1 and 2.
    fd_install(unsigned(fd), get_file(f));
    return 0;
}

}  // namespace orvek
