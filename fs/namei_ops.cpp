// The operations that change the name space once the caller holds the
// parent directory (or both, for a rename) locked: creating files,
// directories, nodes and links, removing names and directories, renaming
// and exchanging, and the directory locking of a rename.
//
// Each checks the caller's rights, calls the directory's operation and
// reports the change to the directory's watchers. A change of an inode's
// link count first breaks its delegations; a break under way is handed back
// through the delegated-inode pointer with -EWOULDBLOCK so that the caller
// can wait for it with no directory lock held.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/libfs.h>

#include "internal.h"

namespace orvek {

namespace {

// Removes a name that lost its inode and reports it; the inode is held
// across d_delete so that the report can still name it.
void d_delete_notify(inode* dir, dentry* d)
{
    inode* ino = d_inode(d);
    ihold(ino);
    d_delete(d);
    fsnotify_delete(dir, ino, d);
    iput(ino);
}

// ---- Delegations, mounts and modes -------------------------------------------------

int try_break_deleg(inode* ino, inode** delegated_inode)
{
    if (!inode_has_leases(ino))
        return 0;
    int error = __break_lease(ino, LEASE_BREAK_NONBLOCK, FL_DELEG);
    if (error == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = ino;
        ihold(ino);
    }
    return error;
}

bool is_local_mountpoint(dentry* d) { return d_mountpoint(d) && __is_local_mountpoint(d); }

// A name that is gone can never be mounted on.
void dont_mount(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    d->d_flags |= DCACHE_CANT_MOUNT;
}

void detach_mounts(dentry* d)
{
    if (d_mountpoint(d))
        __detach_mounts(d);
}

// The mode of a new object: set-group-id removed where the caller may not
// keep it, the umask applied unless ACLs decide, then masked and typed.
umode_t prepare_mode(mnt_idmap* idmap, const inode* dir, umode_t mode, umode_t mask_perms, umode_t type)
{
    mode = mode_strip_sgid(idmap, dir, mode);
    if (!IS_POSIXACL(dir))
        mode &= umode_t(~current_umask());
    return umode_t((mode & mask_perms) | type);
}

constexpr umode_t S_IALLUGO = 07777;

bool has_unmapped_id(mnt_idmap* idmap, const inode* ino)
{
    return !vfsuid_valid(i_uid_into_vfsuid(idmap, ino)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, ino));
}

// Locks both directories, the ancestor first; otherwise p1 first. Returns
// the child of the ancestor on the way to the other, or null.
dentry* lock_two_directories(dentry* p1, dentry* p2)
{
    dentry* p = d_ancestor(p2, p1);
    if (p) {
        inode_lock(p2->d_inode);
        inode_lock(p1->d_inode);
        return p;
    }
    p = d_ancestor(p1, p2);
    inode_lock(p1->d_inode);
    inode_lock(p2->d_inode);
    return p;
}

}  // namespace

// ---- Creation --------------------------------------------------------------------

int vfs_create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool want_excl)
{
    int error = may_create(idmap, dir, d);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode = prepare_mode(idmap, dir, mode, S_IALLUGO, S_IFREG);
    error = dir->i_op->create(idmap, dir, d, mode, want_excl);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

int vfs_mkobj(dentry* d, umode_t mode, int (*f)(dentry*, umode_t, void*), void* arg)
{
    inode* dir = d->d_parent->d_inode;
    int error = may_create(&nop_mnt_idmap, dir, d);
    if (error)
        return error;
    mode = umode_t((mode & S_IALLUGO) | S_IFREG);
    error = f(d, mode, arg);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

int vfs_mkdir(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode)
{
    int error = may_create(idmap, dir, d);
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode = prepare_mode(idmap, dir, mode, 0777 | S_ISVTX, S_IFDIR);
    unsigned max_links = dir->i_sb->s_max_links;
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    error = dir->i_op->mkdir(idmap, dir, d, mode);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

int vfs_mknod(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev)
{
    int error = may_create(idmap, dir, d);
    if (error)
        return error;
    if (!dir->i_op->mknod)
        return -EPERM;
    // The type stays as given; only the permission bits are prepared.
    mode = prepare_mode(idmap, dir, mode, S_IALLUGO, umode_t(mode & S_IFMT));
    // A character device numbered 0 is a whiteout, which anyone may make.
    bool is_whiteout = S_ISCHR(mode) && dev == 0;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
        return -EPERM;
    error = dir->i_op->mknod(idmap, dir, d, mode, dev);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

int vfs_symlink(mnt_idmap* idmap, inode* dir, dentry* d, const char* oldname)
{
    int error = may_create(idmap, dir, d);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    error = dir->i_op->symlink(idmap, dir, d, oldname);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

int vfs_link(dentry* old_dentry, mnt_idmap* idmap, inode* dir, dentry* new_dentry, inode** delegated_inode)
{
    inode* ino = old_dentry->d_inode;
    if (!ino)
        return -ENOENT;
    int error = may_create(idmap, dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != ino->i_sb)
        return -EXDEV;
    if (IS_APPEND(ino) || IS_IMMUTABLE(ino))
        return -EPERM;
    if (has_unmapped_id(idmap, ino))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(ino->i_mode))
        return -EPERM;

    unsigned max_links = dir->i_sb->s_max_links;
    inode_lock(ino);
    // An inode whose last name is gone stays unnamed, unless it was made
    // to be linked (an unnamed temporary file).
    if (ino->i_nlink == 0 && !(ino->i_state & I_LINKABLE)) {
        error = -ENOENT;
    } else if (max_links && ino->i_nlink >= max_links) {
        error = -EMLINK;
    } else {
        error = try_break_deleg(ino, delegated_inode);
        if (!error)
            error = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    if (!error && (ino->i_state & I_LINKABLE)) {
        spin_guard g(&ino->i_lock);
        ino->i_state &= ~I_LINKABLE;
    }
    inode_unlock(ino);
    if (!error) {
        fsnotify_inode(ino, FS_ATTRIB);
        fsnotify_create(dir, new_dentry);
    }
    return error;
}

// ---- Removal ---------------------------------------------------------------------

int vfs_unlink(mnt_idmap* idmap, inode* dir, dentry* d, inode** delegated_inode)
{
    inode* target = d->d_inode;
    int error = may_delete(idmap, dir, d, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;

    inode_lock(target);
    if (IS_SWAPFILE(target)) {
        error = -EPERM;
    } else if (is_local_mountpoint(d)) {
        error = -EBUSY;
    } else {
        error = try_break_deleg(target, delegated_inode);
        if (!error) {
            error = dir->i_op->unlink(dir, d);
            if (!error) {
                dont_mount(d);
                detach_mounts(d);
            }
        }
    }
    inode_unlock(target);

    if (error)
        return error;
    if (d->d_flags & DCACHE_NFSFS_RENAMED) {
        // The name was already replaced by the file system: only the
        // deletion is news.
        fsnotify_delete(dir, target, d);
    } else {
        fsnotify_inode(target, FS_ATTRIB);
        d_delete_notify(dir, d);
    }
    return 0;
}

int vfs_rmdir(mnt_idmap* idmap, inode* dir, dentry* d)
{
    int error = may_delete(idmap, dir, d, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;

    dget(d);
    inode* victim = d->d_inode;
    inode_lock(victim);
    if (is_local_mountpoint(d) || (victim->i_flags & S_KERNEL_FILE)) {
        error = -EBUSY;
    } else {
        error = dir->i_op->rmdir(dir, d);
        if (!error) {
            shrink_dcache_parent(d);
            victim->i_flags |= S_DEAD;
            dont_mount(d);
            detach_mounts(d);
        }
    }
    inode_unlock(victim);
    dput(d);
    if (!error)
        d_delete_notify(dir, d);
    return error;
}

// ---- Rename ----------------------------------------------------------------------

int vfs_rename(renamedata* rd)
{
    inode* old_dir = rd->old_dir;
    inode* new_dir = rd->new_dir;
    dentry* old_dentry = rd->old_dentry;
    dentry* new_dentry = rd->new_dentry;
    unsigned int flags = rd->flags;
    inode* source = old_dentry->d_inode;
    inode* target = new_dentry->d_inode;
    bool is_dir = d_is_dir(old_dentry);
    bool new_is_dir = false;
    bool exchange = flags & RENAME_EXCHANGE;

    // Two names of one inode (or nothing onto nothing): nothing to do.
    if (source == target)
        return 0;

    int error = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!target) {
        error = may_create(rd->new_mnt_idmap, new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, exchange ? new_is_dir : is_dir);
    }
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;

    // A directory that changes parent has its ".." rewritten.
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(rd->old_mnt_idmap, source, MAY_WRITE);
            if (error)
                return error;
        }
        if (exchange && new_is_dir) {
            error = inode_permission(rd->new_mnt_idmap, target, MAY_WRITE);
            if (error)
                return error;
        }
    }

    name_snapshot old_name;
    take_dentry_name_snapshot(&old_name, old_dentry);
    dget(new_dentry);

    // Children: a directory before a non-directory. A directory whose
    // parent does not change needs no lock of its own.
    bool lock_old_subdir = new_dir != old_dir;
    bool lock_new_subdir = new_dir != old_dir || !exchange;
    bool locked_source = false, locked_target = false;
    if (is_dir) {
        if (lock_old_subdir) {
            inode_lock(source);
            locked_source = true;
        }
        if (target && (!new_is_dir || lock_new_subdir)) {
            inode_lock(target);
            locked_target = true;
        }
    } else if (new_is_dir) {
        if (lock_new_subdir) {
            inode_lock(target);
            locked_target = true;
        }
        inode_lock(source);
        locked_source = true;
    } else {
        lock_two_nondirectories(source, target);
    }

    unsigned max_links = new_dir->i_sb->s_max_links;
    if (IS_SWAPFILE(source) || (target && IS_SWAPFILE(target))) {
        error = -EPERM;
    } else if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry)) {
        error = -EBUSY;
    } else if (max_links && new_dir != old_dir &&
               ((is_dir && !new_is_dir && new_dir->i_nlink >= max_links) ||
                (exchange && !is_dir && new_is_dir && old_dir->i_nlink >= max_links))) {
        error = -EMLINK;
    } else {
        if (!is_dir)
            error = try_break_deleg(source, rd->delegated_inode);
        if (!error && target && !new_is_dir)
            error = try_break_deleg(target, rd->delegated_inode);
        if (!error)
            error = old_dir->i_op->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
    }
    if (!error) {
        if (!exchange && target) {
            if (is_dir) {
                shrink_dcache_parent(new_dentry);
                target->i_flags |= S_DEAD;
            }
            dont_mount(new_dentry);
            detach_mounts(new_dentry);
        }
        if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
            if (!exchange)
                d_move(old_dentry, new_dentry);
            else
                d_exchange(old_dentry, new_dentry);
        }
    }

    if (is_dir || new_is_dir) {
        if (locked_source)
            inode_unlock(source);
        if (locked_target)
            inode_unlock(target);
    } else {
        unlock_two_nondirectories(source, target);
    }
    dput(new_dentry);

    if (!error) {
        fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, exchange ? nullptr : target, old_dentry);
        if (exchange)
            fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
    }
    release_dentry_name_snapshot(&old_name);
    return error;
}

// ---- Directory locking of a rename ------------------------------------------------

dentry* lock_rename(dentry* p1, dentry* p2)
{
    if (p1 == p2) {
        inode_lock(p1->d_inode);
        return nullptr;
    }
    mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
    return lock_two_directories(p1, p2);
}

dentry* lock_rename_child(dentry* c1, dentry* p2)
{
    if (READ_ONCE(c1->d_parent) == p2) {
        // c1 may move away before the lock is had: look again under it.
        inode_lock(p2->d_inode);
        if (likely(c1->d_parent == p2))
            return nullptr;
        inode_unlock(p2->d_inode);
    }
    mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
    // Cross-directory moves need the mutex: c1's parent is stable now.
    if (c1->d_parent != p2)
        return lock_two_directories(c1->d_parent, p2);
    inode_lock(p2->d_inode);
    mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
    return nullptr;
}

void unlock_rename(dentry* p1, dentry* p2)
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
    }
}

EXPORT_SYMBOL(lock_rename);
EXPORT_SYMBOL(lock_rename_child);
EXPORT_SYMBOL(unlock_rename);
EXPORT_SYMBOL(vfs_create);
EXPORT_SYMBOL(vfs_link);
EXPORT_SYMBOL(vfs_mkdir);
EXPORT_SYMBOL(vfs_mknod);
EXPORT_SYMBOL(vfs_mkobj);
EXPORT_SYMBOL(vfs_rename);
EXPORT_SYMBOL(vfs_rmdir);
EXPORT_SYMBOL(vfs_symlink);
EXPORT_SYMBOL(vfs_unlink);

}  // namespace orvek
