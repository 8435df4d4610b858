// Opening by name: the walk to the last component, its lookup or creation
// under the directory lock (or in one step by a file system that opens
// atomically), the open-time checks, truncation, and the O_PATH and
// O_TMPFILE forms. The file is allocated here and handed to the open-file
// layer's vfs_open or finish_open; every failure drops it again.
//
// The first attempt walks in RCU mode; -ECHILD repeats it with references
// and -ESTALE once more with revalidation. A file system's -EOPENSTALE is
// mapped to whichever of the two repeats the attempt.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/wait.h>

#include "internal.h"
#include "namei.h"

namespace orvek {

namespace {

// Whether the caller's filesystem ids have a place in the superblock's
// namespace as the mount shows them: a new inode must be owned by someone
// the file system can record.
bool fsids_mapped(mnt_idmap* idmap, user_namespace* s_user_ns)
{
    kuid_t uid = from_vfsuid(idmap, s_user_ns, vfsuid_t{current_fsuid()});
    kgid_t gid = from_vfsgid(idmap, s_user_ns, vfsgid_t{current_fsgid()});
    return uid != INVALID_UID && gid != INVALID_GID && from_kuid(s_user_ns, uid) != u32(-1) &&
           from_kgid(s_user_ns, gid) != u32(-1);
}

int may_o_create(mnt_idmap* idmap, const path* dir)
{
    inode* dir_inode = dir->dentry->d_inode;
    if (!fsids_mapped(idmap, dir_inode->i_sb->s_user_ns))
        return -EOVERFLOW;
    return inode_permission(idmap, dir_inode, MAY_WRITE | MAY_EXEC);
}

// The mode of a new inode in dir: set-group-id as the directory's group
// rules allow, and without the umask where no default ACL takes its place.
umode_t prepare_create_mode(mnt_idmap* idmap, const inode* dir, umode_t mode)
{
    mode = mode_strip_sgid(idmap, dir, mode);
    if (!IS_POSIXACL(dir))
        mode = umode_t(mode & ~umode_t(current_umask()));
    return mode;
}

void d_lookup_done(dentry* d)
{
    if (d_in_lookup(d))
        __d_lookup_unhash_wake(d);
}

// A file system that looks up, creates and opens in one step. Its answer
// replaces the dentry: the file opened (on its own dentry, perhaps), or a
// dentry left for the caller to open, or an error.
dentry* atomic_open(nameidata* nd, dentry* d, file* f, int open_flag, umode_t mode)
{
    dentry* const dentry_not_set = reinterpret_cast<dentry*>(~uintptr_t(0));
    inode* dir = nd->path.dentry->d_inode;
    if (nd->flags & LOOKUP_DIRECTORY)
        open_flag |= int(O_DIRECTORY);
    // The file system sees access mode 3 as read and write.
    if ((unsigned(open_flag) & O_ACCMODE) == 3)
        open_flag--;
    f->f_path.dentry = dentry_not_set;
    f->f_path.mnt = nd->path.mnt;
    int error = dir->i_op->atomic_open(dir, d, f, unsigned(open_flag), mode);
    d_lookup_done(d);
    if (!error) {
        if (f->f_mode & FMODE_OPENED) {
            if (unlikely(d != f->f_path.dentry)) {
                dput(d);
                d = dget(f->f_path.dentry);
            }
        } else if (WARN_ON(f->f_path.dentry == dentry_not_set)) {
            error = -EIO;
        } else {
            if (f->f_path.dentry) {
                dput(d);
                d = f->f_path.dentry;
            }
            if (unlikely(d_is_negative(d)))
                error = -ENOENT;
        }
    }
    if (error) {
        dput(d);
        d = ERR_PTR<dentry>(error);
    }
    return d;
}

// With the directory locked: the last component, found, looked up or
// created. A positive dentry is returned as it is; the open happens later.
dentry* lookup_open(nameidata* nd, file* f, const open_flags* op, bool got_write)
{
    dentry* dir = nd->path.dentry;
    inode* dir_inode = dir->d_inode;
    int open_flag = op->open_flag;
    umode_t mode = op->mode;
    int error;
    int create_error = 0;
    DECLARE_WAIT_QUEUE_HEAD(wq);

    if (unlikely(IS_DEADDIR(dir_inode)))
        return ERR_PTR<dentry>(-ENOENT);
    f->f_mode &= ~FMODE_CREATED;
    dentry* d = d_lookup(dir, &nd->last);
    for (;;) {
        if (!d) {
            d = d_alloc_parallel(dir, &nd->last, &wq);
            if (IS_ERR(d))
                return d;
        }
        if (d_in_lookup(d))
            break;
        error = d_revalidate(d, nd->flags);
        if (likely(error > 0))
            break;
        if (error)
            goto out_dput;
        d_invalidate(d);
        dput(d);
        d = nullptr;
    }
    if (d->d_inode)
        return d;

    // Without write access an existing name is still opened, but nothing is
    // truncated or created.
    if (unlikely(!got_write))
        open_flag &= ~int(O_TRUNC);
    mnt_idmap* idmap;
    idmap = nd_idmap(nd);
    if (open_flag & int(O_CREAT)) {
        if (open_flag & int(O_EXCL))
            open_flag &= ~int(O_TRUNC);
        mode = prepare_create_mode(idmap, dir_inode, mode);
        if (likely(got_write))
            create_error = may_o_create(idmap, &nd->path);
        else
            create_error = -EROFS;
    }
    if (create_error)
        open_flag &= ~int(O_CREAT);

    if (dir_inode->i_op->atomic_open) {
        d = atomic_open(nd, d, f, open_flag, mode);
        if (unlikely(create_error) && d == ERR_PTR<dentry>(-ENOENT))
            d = ERR_PTR<dentry>(create_error);
        return d;
    }

    if (d_in_lookup(d)) {
        dentry* res = dir_inode->i_op->lookup(dir_inode, d, nd->flags);
        d_lookup_done(d);
        if (unlikely(res)) {
            if (IS_ERR(res)) {
                error = int(PTR_ERR(res));
                goto out_dput;
            }
            dput(d);
            d = res;
        }
    }

    if (!d->d_inode && (open_flag & int(O_CREAT))) {
        f->f_mode |= FMODE_CREATED;
        if (!dir_inode->i_op->create) {
            error = -EACCES;
            goto out_dput;
        }
        error = dir_inode->i_op->create(idmap, dir_inode, d, mode, open_flag & int(O_EXCL));
        if (error)
            goto out_dput;
    }
    if (unlikely(create_error) && !d->d_inode) {
        error = create_error;
        goto out_dput;
    }
    return d;

out_dput:
    dput(d);
    return ERR_PTR<dentry>(error);
}

// The last component: null when it is settled (the walk stands on it), a
// link body to walk next, or an error pointer.
const char* open_last_lookups(nameidata* nd, file* f, const open_flags* op)
{
    dentry* dir = nd->path.dentry;
    int open_flag = op->open_flag;
    bool got_write = false;
    dentry* d;
    const char* res;

    nd->flags |= unsigned(op->intent);

    if (nd->last_kind != LAST_NORM) {
        if (nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->last_kind);
    }

    if (!(open_flag & int(O_CREAT))) {
        if (nd->last.name[nd->last.len])
            nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        d = lookup_fast(nd);
        if (IS_ERR(d))
            return ERR_CAST<const char>(d);
        if (likely(d))
            goto finish_lookup;
        BUG_ON(nd->flags & LOOKUP_RCU);
    } else {
        // Creation needs the directory lock, so the walk holds references.
        if (nd->flags & LOOKUP_RCU) {
            if (!try_to_unlazy(nd))
                return ERR_PTR<const char>(-ECHILD);
        }
        if (unlikely(nd->last.name[nd->last.len]))
            return ERR_PTR<const char>(-EISDIR);
    }

    if (open_flag & int(O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
        got_write = !mnt_want_write(nd->path.mnt);
    if (open_flag & int(O_CREAT))
        inode_lock(dir->d_inode);
    else
        inode_lock_shared(dir->d_inode);
    d = lookup_open(nd, f, op, got_write);
    if (!IS_ERR(d) && (f->f_mode & FMODE_CREATED))
        fsnotify_create(dir->d_inode, d);
    if (open_flag & int(O_CREAT))
        inode_unlock(dir->d_inode);
    else
        inode_unlock_shared(dir->d_inode);
    if (got_write)
        mnt_drop_write(nd->path.mnt);
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);

    if (f->f_mode & (FMODE_OPENED | FMODE_CREATED)) {
        dput(nd->path.dentry);
        nd->path.dentry = d;
        return nullptr;
    }

finish_lookup:
    if (nd->depth)
        put_link(nd);
    res = step_into(nd, WALK_TRAILING, d);
    if (unlikely(res))
        nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
    return res;
}

int handle_truncate(mnt_idmap* idmap, file* filp)
{
    inode* ino = filp->f_path.dentry->d_inode;
    int error = get_write_access(ino);
    if (error)
        return error;
    error = do_truncate(idmap, filp->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    put_write_access(ino);
    return error;
}

// The checks on what the walk found, the open itself and the truncation.
int do_open(nameidata* nd, file* f, const open_flags* op)
{
    int open_flag = op->open_flag;
    int error;
    if (!(f->f_mode & (FMODE_OPENED | FMODE_CREATED))) {
        error = complete_walk(nd);
        if (error)
            return error;
    }
    mnt_idmap* idmap = nd_idmap(nd);
    if (open_flag & int(O_CREAT)) {
        if ((open_flag & int(O_EXCL)) && !(f->f_mode & FMODE_CREATED))
            return -EEXIST;
        if (d_is_dir(nd->path.dentry))
            return -EISDIR;
        error = may_create_in_sticky(idmap, nd->dir_mode, nd->dir_owner, d_inode(nd->path.dentry));
        if (unlikely(error))
            return error;
    }
    if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        return -ENOTDIR;

    bool truncate = false;
    int acc_mode = op->acc_mode;
    if (f->f_mode & FMODE_CREATED) {
        // A new file is empty, and its creator may open it as asked.
        open_flag &= ~int(O_TRUNC);
        acc_mode = 0;
    } else if (d_is_reg(nd->path.dentry) && (open_flag & int(O_TRUNC))) {
        error = mnt_want_write(nd->path.mnt);
        if (error)
            return error;
        truncate = true;
    }
    error = may_open(idmap, &nd->path, acc_mode, open_flag);
    if (!error && !(f->f_mode & FMODE_OPENED))
        error = vfs_open(&nd->path, f);
    if (!error && truncate)
        error = handle_truncate(idmap, f);
    if (unlikely(error > 0)) {
        WARN_ON(1);
        error = -EINVAL;
    }
    if (truncate)
        mnt_drop_write(nd->path.mnt);
    return error;
}

int do_tmpfile(nameidata* nd, unsigned flags, const open_flags* op, file* f)
{
    path p;
    int error = path_lookupat(nd, flags | LOOKUP_DIRECTORY, &p);
    if (unlikely(error))
        return error;
    error = mnt_want_write(p.mnt);
    if (unlikely(error))
        goto out;
    error = vfs_tmpfile(mnt_idmap_of(p.mnt), &p, f, op->mode);
    mnt_drop_write(p.mnt);
out:
    path_put(&p);
    return error;
}

int do_o_path(nameidata* nd, unsigned flags, file* f)
{
    path p;
    int error = path_lookupat(nd, flags, &p);
    if (!error) {
        error = vfs_open(&p, f);
        path_put(&p);
    }
    return error;
}

// One attempt in the mode the flags give.
file* path_openat(nameidata* nd, const open_flags* op, unsigned flags)
{
    file* f = alloc_empty_file(op->open_flag, current_cred());
    if (IS_ERR(f))
        return f;
    int error;
    if (unlikely(f->f_flags & __O_TMPFILE)) {
        error = do_tmpfile(nd, flags, op, f);
    } else if (unlikely(f->f_flags & O_PATH)) {
        error = do_o_path(nd, flags, f);
    } else {
        const char* s = path_init(nd, flags);
        while (!(error = link_path_walk(s, nd)) && (s = open_last_lookups(nd, f, op)) != nullptr)
            ;
        if (!error)
            error = do_open(nd, f, op);
        terminate_walk(nd);
    }
    if (likely(!error)) {
        if (likely(f->f_mode & FMODE_OPENED))
            return f;
        WARN_ON(1);
        error = -EINVAL;
    }
    fput(f);
    if (error == -EOPENSTALE)
        error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
    return ERR_PTR<file>(error);
}

file* open_with_retries(nameidata* nd, const open_flags* op)
{
    unsigned flags = unsigned(op->lookup_flags);
    file* filp = path_openat(nd, op, flags | LOOKUP_RCU);
    if (unlikely(filp == ERR_PTR<file>(-ECHILD)))
        filp = path_openat(nd, op, flags);
    if (unlikely(filp == ERR_PTR<file>(-ESTALE)))
        filp = path_openat(nd, op, flags | LOOKUP_REVAL);
    return filp;
}

}  // namespace

file* do_filp_open(int dfd, filename* pathname, const open_flags* op)
{
    nameidata nd;
    set_nameidata(&nd, dfd, pathname, nullptr);
    file* filp = open_with_retries(&nd, op);
    restore_nameidata();
    return filp;
}

file* do_file_open_root(const path* root, const char* name, const open_flags* op)
{
    if (d_is_symlink(root->dentry) && (op->intent & int(LOOKUP_OPEN)))
        return ERR_PTR<file>(-ELOOP);
    filename* fn = getname_kernel(name);
    if (IS_ERR(fn))
        return ERR_CAST<file>(fn);
    nameidata nd;
    set_nameidata(&nd, -1, fn, root);
    file* filp = open_with_retries(&nd, op);
    restore_nameidata();
    putname(fn);
    return filp;
}

int vfs_tmpfile(mnt_idmap* idmap, const path* parentpath, file* f, umode_t mode)
{
    inode* dir = d_inode(parentpath->dentry);
    // The open clears O_EXCL from the file's flags; the request is kept.
    const unsigned open_flag = f->f_flags;
    if (!fsids_mapped(idmap, dir->i_sb->s_user_ns))
        return -EOVERFLOW;
    int error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (!dir->i_op->tmpfile)
        return -EOPNOTSUPP;
    const qstr slash_name = QSTR_INIT("/", 1);
    dentry* child = d_alloc(parentpath->dentry, &slash_name);
    if (unlikely(!child))
        return -ENOMEM;
    f->f_path.mnt = parentpath->mnt;
    f->f_path.dentry = child;
    mode = prepare_create_mode(idmap, dir, mode);
    error = dir->i_op->tmpfile(idmap, dir, f, mode);
    dput(child);
    if (error)
        return error;
    error = may_open(idmap, &f->f_path, 0, int(f->f_flags));
    if (error)
        return error;
    // Unless the opener asked for it never to have a name, the first link
    // may give it one.
    if (!(open_flag & O_EXCL)) {
        inode* ino = file_inode(f);
        spin_guard g(&ino->i_lock);
        ino->i_state |= I_LINKABLE;
    }
    return 0;
}

file* kernel_tmpfile_open(mnt_idmap* idmap, const path* parentpath, umode_t mode, int open_flag, const cred* c)
{
    file* f = alloc_empty_file_noaccount(open_flag, c);
    if (IS_ERR(f))
        return f;
    int error = vfs_tmpfile(idmap, parentpath, f, mode);
    if (error) {
        fput(f);
        f = ERR_PTR<file>(error);
    }
    return f;
}

file* file_open_root(const path* root, const char* filename, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    open_flags op;
    int err = build_open_flags(&how, &op);
    if (err)
        return ERR_PTR<file>(err);
    return do_file_open_root(root, filename, &op);
}

EXPORT_SYMBOL(kernel_tmpfile_open);

}  // namespace orvek
