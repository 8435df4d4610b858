// The system calls that create, remove, link and rename names, the
// creation lookups other kernel code uses, and symbolic-link bodies.
//
// Every call walks to the parent, takes write access to the mount, locks
// the parent (for a rename: both, through lock_rename), looks the last
// component up, runs the primitive and releases all of it in reverse. A
// stale answer (-ESTALE) is retried once with revalidation of every step;
// a delegation to break is waited for with no directory lock held, then
// the locked part is repeated.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/sched/mm.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

namespace {

// Waits for the delegation break the primitive asked for and drops the
// inode it handed back.
int break_deleg_wait(inode** delegated_inode)
{
    int error = inode_has_leases(*delegated_inode) ? __break_lease(*delegated_inode, LEASE_BREAK_WAIT, FL_DELEG) : 0;
    // The reference is dropped only after the wait, which still uses the inode. The pointer is
    // then cleared because the callers test it after an attempt to see whether a break was asked
    // for, and a leftover value would look like a new request.
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return error;
}

// A name given with a trailing "/".
bool has_trailing_slash(const qstr& last) { return last.name[last.len] != 0; }

// Accepts the types mknod can make, with type 0 standing for a regular file. A directory gives
// -EPERM and any other type, such as S_IFLNK, gives -EINVAL. The test needs only the mode, so it
// runs before any walk and a bad type is reported even when the path does not exist.
int may_mknod(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

}  // namespace

// ---- Creation lookups --------------------------------------------------------------

dentry* filename_create(int dfd, filename* name, path* p, unsigned int lookup_flags)
{
    // On success the caller gets a negative dentry with the parent locked, write access to the
    // mount held and *p referenced, and must finish with done_path_create. On an error pointer
    // nothing is held and *p must not be used.
    bool want_dir = lookup_flags & LOOKUP_DIRECTORY;
    unsigned int reval_flag = lookup_flags & LOOKUP_REVAL;
    unsigned int create_flags = LOOKUP_CREATE | LOOKUP_EXCL;
    qstr last;
    int type;

    int error = __filename_parentat(dfd, name, reval_flag, p, &last, &type, nullptr);
    if (error)
        return ERR_PTR<dentry>(error);
    // "/", "." and ".." always exist.
    if (unlikely(type != LAST_NORM)) {
        path_put(p);
        return ERR_PTR<dentry>(-EEXIST);
    }
    // A refused write access is told only when nothing else is wrong.
    int err2 = mnt_want_write(p->mnt);
    // Only a directory may be created through a name with a trailing "/".
    if (unlikely(has_trailing_slash(last)) && !want_dir)
        create_flags = 0;
    inode_lock(p->dentry->d_inode);
    // The lookup runs even when write access was refused or the name cannot be created, because an
    // existing name has to win. On a read-only mount, mkdir of a directory that is already there
    // has err2 set, yet the positive dentry makes the answer -EEXIST.
    dentry* d = lookup_one_qstr_excl(&last, p->dentry, reval_flag | create_flags);
    if (!IS_ERR(d)) {
        // The order of these tests decides which error is reported: existing name, then a trailing
        // "/" on something that is no directory (create_flags of 0 doubles as the mark for it),
        // then the refused write access. Only a name that passes all three leaves with the locks
        // held.
        if (d_is_positive(d))
            error = -EEXIST;
        else if (unlikely(!create_flags))
            error = -ENOENT;
        else if (unlikely(err2))
            error = err2;
        else
            return d;
        dput(d);
        // From here on this case looks like a failed lookup, whose d is already an error pointer
        // and holds no reference, so both share the release below.
        d = ERR_PTR<dentry>(error);
    }
    inode_unlock(p->dentry->d_inode);
    if (!err2)
        mnt_drop_write(p->mnt);
    path_put(p);
    return d;
}

// Takes the path from kernel memory. The name is released on success and on failure alike, so only
// p and the dentry outlive the call, under the same contract as filename_create.
dentry* kern_path_create(int dfd, const char* pathname, path* p, unsigned int lookup_flags)
{
    filename* fn = getname_kernel(pathname);
    dentry* d = filename_create(dfd, fn, p, lookup_flags);
    putname(fn);
    return d;
}

dentry* user_path_create(int dfd, const char __user* pathname, path* p, unsigned int lookup_flags)
{
    filename* fn = getname(pathname);
    dentry* d = filename_create(dfd, fn, p, lookup_flags);
    putname(fn);
    return d;
}

// Undoes a successful filename_create, and must run whether or not the primitive worked. It must
// not be given an error pointer, since in that case everything has been released already. The path
// goes last because the unlock and the end of write access still reach the directory and the mount
// through it.
void done_path_create(path* p, dentry* d)
{
    dput(d);
    inode_unlock(p->dentry->d_inode);
    mnt_drop_write(p->mnt);
    path_put(p);
}

// ---- Creating names ----------------------------------------------------------------

int do_mknodat(int dfd, filename* name, umode_t mode, unsigned int dev)
{
    unsigned int lookup_flags = 0;
    int error = may_mknod(mode);
    // A refused type skips the loop and goes straight to the release of the name. The loop
    // condition is also why error is set back to 0 before a retry: with -ESTALE left in it, the
    // second walk would never start.
    while (!error) {
        path p;
        dentry* d = filename_create(dfd, name, &p, lookup_flags);
        if (IS_ERR(d)) {
            error = int(PTR_ERR(d));
        } else {
            mnt_idmap* idmap = mnt_idmap_of(p.mnt);
            inode* dir = p.dentry->d_inode;
            switch (mode & S_IFMT) {
            // A mode without type bits is created as a regular file, so 0644 and S_IFREG | 0644
            // take the same branch.
            case 0:
            case S_IFREG:
                error = vfs_create(idmap, dir, d, mode, true);
                break;
            case S_IFCHR:
            case S_IFBLK:
                // Only device nodes use dev, which arrives in the encoding of the system call and
                // is decoded here. For a FIFO or socket the argument is ignored and 0 is passed.
                error = vfs_mknod(idmap, dir, d, mode, new_decode_dev(dev));
                break;
            default:  // FIFO and socket
                error = vfs_mknod(idmap, dir, d, mode, 0);
                break;
            }
            // Everything is released before the -ESTALE test, so a retry walks again with no lock
            // or reference left from the first try.
            done_path_create(&p, d);
        }
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
        error = 0;
    }
    putname(name);
    return error;
}

int do_mkdirat(int dfd, filename* name, umode_t mode)
{
    // LOOKUP_DIRECTORY makes filename_create accept "dir/" as a new name. The retry adds
    // LOOKUP_REVAL to it and does not replace it, so the second try accepts the same names.
    unsigned int lookup_flags = LOOKUP_DIRECTORY;
    int error;
    for (;;) {
        path p;
        dentry* d = filename_create(dfd, name, &p, lookup_flags);
        if (IS_ERR(d)) {
            error = int(PTR_ERR(d));
        } else {
            error = vfs_mkdir(mnt_idmap_of(p.mnt), p.dentry->d_inode, d, mode);
            done_path_create(&p, d);
        }
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    putname(name);
    return error;
}

int do_symlinkat(filename* from, int newdfd, filename* to)
{
    unsigned int lookup_flags = 0;
    int error;
    // This function reads from->name itself, so an error pointer has to be caught before the loop.
    // It also means that a bad link body is reported before the place of the new link is walked at
    // all.
    if (IS_ERR(from)) {
        error = int(PTR_ERR(from));
    } else {
        for (;;) {
            path p;
            dentry* d = filename_create(newdfd, to, &p, lookup_flags);
            if (IS_ERR(d)) {
                error = int(PTR_ERR(d));
            } else {
                // The body is stored as text and is not walked, so a link to a name that does not
                // exist can be made.
                error = vfs_symlink(mnt_idmap_of(p.mnt), p.dentry->d_inode, d, from->name);
                done_path_create(&p, d);
            }
            if (!retry_estale(error, lookup_flags))
                break;
            lookup_flags |= LOOKUP_REVAL;
        }
    }
    putname(to);
    putname(from);
    return error;
}

// Consumes both names on every path, including the early refusals. The old name is looked up to
// its end, since the file itself is needed, while the new one is walked to its parent and returned
// locked.
int do_linkat(int olddfd, filename* old, int newdfd, filename* new_, int flags)
{
    inode* delegated_inode = nullptr;
    int error;
    unsigned int how = 0;

    if (unsigned(flags) & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) {
        error = -EINVAL;
        goto out_putnames;
    }
    // Linking an open descriptor's file would let anyone give a name to a
    // file they only hold open.
    if ((unsigned(flags) & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH)) {
        error = -ENOENT;
        goto out_putnames;
    }
    // Without this flag a symbolic link in the last place is linked itself; with it, the file it
    // leads to.
    if (unsigned(flags) & AT_SYMLINK_FOLLOW)
        how |= LOOKUP_FOLLOW;

    for (;;) {
        path old_path, new_path;
        error = filename_lookup(olddfd, old, how, &old_path, nullptr);
        if (error)
            break;
        // Only the revalidation bit is passed on: LOOKUP_FOLLOW concerns the old name, and the
        // last component of the new one must not exist yet.
        dentry* new_dentry = filename_create(newdfd, new_, &new_path, how & LOOKUP_REVAL);
        if (IS_ERR(new_dentry)) {
            error = int(PTR_ERR(new_dentry));
        } else {
            // The mounts are compared, not the file systems, so linking between two mounts of one
            // file system is refused too.
            if (old_path.mnt != new_path.mnt) {
                error = -EXDEV;
            } else {
                mnt_idmap* idmap = mnt_idmap_of(new_path.mnt);
                error = may_linkat(idmap, &old_path);
                if (!error)
                    error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, new_dentry,
                                     &delegated_inode);
            }
            // The parent has to be unlocked before the wait below. That gives up the looked-up
            // dentry as well, so after a successful wait the whole turn is repeated, with both
            // names walked again, unlike unlink and rename, which keep their parents.
            done_path_create(&new_path, new_dentry);
            if (delegated_inode) {
                error = break_deleg_wait(&delegated_inode);
                if (!error) {
                    // The next turn fills a fresh old_path, so this one is put here. The continue
                    // also bypasses the -ESTALE test, so waiting for a delegation does not use up
                    // the one retry.
                    path_put(&old_path);
                    continue;
                }
            }
        }
        path_put(&old_path);
        if (!retry_estale(error, how))
            break;
        how |= LOOKUP_REVAL;
    }
out_putnames:
    putname(old);
    putname(new_);
    return error;
}

// ---- Removing names ----------------------------------------------------------------

int do_rmdir(int dfd, filename* name)
{
    unsigned int lookup_flags = 0;
    int error;
    for (;;) {
        path p;
        qstr last;
        int type;
        error = __filename_parentat(dfd, name, lookup_flags, &p, &last, &type, nullptr);
        if (error)
            break;
        // A last component that is no ordinary name has its own error: "a/.." gives -ENOTEMPTY,
        // "a/." gives -EINVAL and "/" gives -EBUSY. The breaks, also the one after a refused write
        // access, leave only the switch, so the path_put below still runs.
        switch (type) {
        case LAST_DOTDOT:
            error = -ENOTEMPTY;
            break;
        case LAST_DOT:
            error = -EINVAL;
            break;
        case LAST_ROOT:
            error = -EBUSY;
            break;
        default:
            // A refused write access ends the attempt here, before the lookup. On a read-only
            // mount, rmdir of a missing name therefore reports the mount's error and not -ENOENT,
            // unlike the creation path, which looks first.
            error = mnt_want_write(p.mnt);
            if (error)
                break;
            inode_lock(p.dentry->d_inode);
            {
                dentry* d = lookup_one_qstr_excl(&last, p.dentry, lookup_flags);
                if (IS_ERR(d)) {
                    error = int(PTR_ERR(d));
                } else {
                    if (d_is_negative(d))
                        error = -ENOENT;
                    else
                        error = vfs_rmdir(mnt_idmap_of(p.mnt), p.dentry->d_inode, d);
                    dput(d);
                }
            }
            inode_unlock(p.dentry->d_inode);
            mnt_drop_write(p.mnt);
            break;
        }
        path_put(&p);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    putname(name);
    return error;
}

int do_unlinkat(int dfd, filename* name)
{
    unsigned int lookup_flags = 0;
    inode* delegated_inode = nullptr;
    int error;
    for (;;) {
        path p;
        qstr last;
        int type;
        // On failure p has not been filled for the caller to release, so the loop is left at once,
        // past the path_put.
        error = __filename_parentat(dfd, name, lookup_flags, &p, &last, &type, nullptr);
        if (error)
            break;
        if (type != LAST_NORM) {
            error = -EISDIR;
        } else if (!(error = mnt_want_write(p.mnt))) {
            // The parent is walked once; a delegation break repeats from here.
            for (;;) {
                inode* held = nullptr;
                inode_lock(p.dentry->d_inode);
                dentry* d = lookup_one_qstr_excl(&last, p.dentry, lookup_flags);
                if (IS_ERR(d)) {
                    error = int(PTR_ERR(d));
                } else {
                    // A name with a trailing "/" is never unlinked; the branch only picks the
                    // error. "x/" gives -ENOENT when x is missing, -EISDIR when it is a directory
                    // and -ENOTDIR when it is a file.
                    if (has_trailing_slash(last) || d_is_negative(d)) {
                        if (d_is_negative(d))
                            error = -ENOENT;
                        else if (d_is_dir(d))
                            error = -EISDIR;
                        else
                            error = -ENOTDIR;
                    } else {
                        // The inode is read and pinned before the primitive runs, because the
                        // dentry may no longer lead to it afterwards. With this extra reference,
                        // neither vfs_unlink nor the dput can drop the last one under the lock.
                        held = d->d_inode;
                        ihold(held);
                        error = vfs_unlink(mnt_idmap_of(p.mnt), p.dentry->d_inode, d, &delegated_inode);
                    }
                    dput(d);
                }
                inode_unlock(p.dentry->d_inode);
                // The last reference may free the inode: not under the
                // directory's lock.
                if (held)
                    iput(held);
                // Without a break request the result of this attempt stands, good or bad. With
                // one, a successful wait leads to a new lock and a new lookup, since the name may
                // have changed while the directory was unlocked.
                if (!delegated_inode)
                    break;
                error = break_deleg_wait(&delegated_inode);
                if (error)
                    break;
            }
            mnt_drop_write(p.mnt);
        }
        path_put(&p);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    putname(name);
    return error;
}

// ---- Renaming ----------------------------------------------------------------------

namespace {

// The child of one of two distinct directories on the way to the other, as
// lock_rename reports it; null when neither is an ancestor of the other.
dentry* rename_trap(dentry* p1, dentry* p2)
{
    // d_ancestor(a, b) gives the child of a through which b is reached. With the new parent /a/b/c
    // and the old parent /a, the first call returns b. With the new parent / and the old parent
    // /a/b, the first finds nothing and the second returns a.
    dentry* p = d_ancestor(p2, p1);
    return p ? p : d_ancestor(p1, p2);
}

// The locked part of a rename: both parents locked, both names looked up,
// the checks of the names and the primitive.
int rename_locked(const path& old_path, const qstr& old_last, const path& new_path, const qstr& new_last,
                  unsigned int lookup_flags, unsigned int target_flags, unsigned int flags,
                  inode** delegated_inode)
{
    bool exchange = flags & RENAME_EXCHANGE;
    dentry* trap = lock_rename(new_path.dentry, old_path.dentry);
    int error;
    dentry* old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
    if (IS_ERR(old_dentry)) {
        error = int(PTR_ERR(old_dentry));
        goto unlock;
    }
    {
        dentry* new_dentry = nullptr;
        error = -ENOENT;
        // The jump goes past put_new, because the target has not been looked up yet and there is
        // no second dentry to put.
        if (d_is_negative(old_dentry))
            goto put_old;
        new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
        if (IS_ERR(new_dentry)) {
            error = int(PTR_ERR(new_dentry));
            goto put_old;
        }
        // The error is set ahead of each test, so the value at a goto is the one reported. A new
        // test has to set its own or it inherits the previous one.
        error = -EEXIST;
        if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
            goto put_new;
        // An exchange needs both names to exist, and its target may be a directory even if the
        // source is a file. The trailing "/" of the new name is therefore judged here by the
        // target's own type, while the plain rename below judges it by the source's.
        if (exchange) {
            error = -ENOENT;
            if (d_is_negative(new_dentry))
                goto put_new;
            error = -ENOTDIR;
            if (!d_is_dir(new_dentry) && has_trailing_slash(new_last))
                goto put_new;
        }
        // Only a directory may be named with a trailing "/". Renaming file "f" to "g/" gives
        // -ENOTDIR even if g does not exist, because the result would be a file.
        if (!d_is_dir(old_dentry)) {
            error = -ENOTDIR;
            if (has_trailing_slash(old_last))
                goto put_new;
            if (!exchange && has_trailing_slash(new_last))
                goto put_new;
        }
        // A lookup may have moved the cached alias of a directory known
        // under two names into the looked-up place, which changes how the
        // two parents are related: take the relation from the tree again.
        if (old_path.dentry != new_path.dentry)
            trap = rename_trap(new_path.dentry, old_path.dentry);
        // A directory moved into its own subtree, or onto an ancestor of
        // the source.
        error = -EINVAL;
        // Moving /a/b to /a/b/c/d has the parents /a and /a/b/c, so the trap is b, which is the
        // source: -EINVAL.
        if (old_dentry == trap)
            goto put_new;
        // Moving /a/b/c onto /a has the parents /a/b and /, so the trap is a, which is the target.
        // It holds at least b, hence -ENOTEMPTY. In an exchange, a would have to move below
        // itself, so -EINVAL stays.
        if (!exchange)
            error = -ENOTEMPTY;
        if (new_dentry == trap)
            goto put_new;
        {
            renamedata rd = {
                .old_mnt_idmap = mnt_idmap_of(old_path.mnt),
                .old_dir = old_path.dentry->d_inode,
                .old_dentry = old_dentry,
                .new_mnt_idmap = mnt_idmap_of(new_path.mnt),
                .new_dir = new_path.dentry->d_inode,
                .new_dentry = new_dentry,
                .delegated_inode = delegated_inode,
                .flags = flags,
            };
            // If a delegation is in the way, the primitive leaves the inode in *delegated_inode.
            // It is not waited for here, as both parents are still locked; do_renameat2 does that
            // after the return.
            error = vfs_rename(&rd);
        }
    put_new:
        dput(new_dentry);
    }
put_old:
    dput(old_dentry);
unlock:
    // The parents are unlocked after both dentries are put, and in the same argument order as they
    // were locked.
    unlock_rename(new_path.dentry, old_path.dentry);
    return error;
}

}  // namespace

// Consumes both names on every path. Flags are judged before any walk, so a bad combination gives
// -EINVAL whatever the names are.
int do_renameat2(int olddfd, filename* from, int newdfd, filename* to, unsigned int flags)
{
    unsigned int lookup_flags = 0;
    unsigned int target_flags = LOOKUP_RENAME_TARGET;
    inode* delegated_inode = nullptr;
    int error = -EINVAL;

    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        goto put_names;
    // An exchange always has an existing target and leaves something at the old name, which
    // contradicts both "do not replace" and "leave a whiteout".
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
        goto put_names;
    // In an exchange the target is not a place to be filled but a file that must exist, so its
    // lookup is an ordinary one.
    if (flags & RENAME_EXCHANGE)
        target_flags = 0;

    for (;;) {
        path old_path, new_path;
        qstr old_last, new_last;
        int old_type, new_type;
        error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
        if (error)
            break;
        error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
        // When only the second walk failed, new_path is skipped but old_path is still put below,
        // and an -ESTALE can still be retried.
        if (!error) {
            if (old_path.mnt != new_path.mnt) {
                error = -EXDEV;
            } else if (old_type != LAST_NORM) {
                error = -EBUSY;
            } else if (new_type != LAST_NORM) {
                // "/", "." and ".." always exist, so with RENAME_NOREPLACE they count as an
                // existing target.
                error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
            } else if (!(error = mnt_want_write(old_path.mnt))) {
                // Both parents stay referenced across the wait, so only the locked part is
                // repeated. It looks both names up again, because they may have changed while
                // unlocked.
                for (;;) {
                    error = rename_locked(old_path, old_last, new_path, new_last, lookup_flags, target_flags, flags,
                                          &delegated_inode);
                    if (!delegated_inode)
                        break;
                    error = break_deleg_wait(&delegated_inode);
                    if (error)
                        break;
                }
                // One write access covers both parents, since they were found to be on the same
                // mount.
                mnt_drop_write(old_path.mnt);
            }
            path_put(&new_path);
        }
        path_put(&old_path);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
put_names:
    putname(from);
    putname(to);
    return error;
}

// ---- The system calls --------------------------------------------------------------

long sys_mknodat(pt_regs* regs)
{
    return do_mknodat(syscall_arg_int(regs, 0), getname(syscall_arg_ptr<const char>(regs, 1)),
                      umode_t(syscall_arg(regs, 2)), unsigned(syscall_arg(regs, 3)));
}

long sys_mknod(pt_regs* regs)
{
    return do_mknodat(AT_FDCWD, getname(syscall_arg_ptr<const char>(regs, 0)), umode_t(syscall_arg(regs, 1)),
                      unsigned(syscall_arg(regs, 2)));
}

long sys_mkdirat(pt_regs* regs)
{
    return do_mkdirat(syscall_arg_int(regs, 0), getname(syscall_arg_ptr<const char>(regs, 1)),
                      umode_t(syscall_arg(regs, 2)));
}

long sys_mkdir(pt_regs* regs)
{
    return do_mkdirat(AT_FDCWD, getname(syscall_arg_ptr<const char>(regs, 0)), umode_t(syscall_arg(regs, 1)));
}

long sys_rmdir(pt_regs* regs) { return do_rmdir(AT_FDCWD, getname(syscall_arg_ptr<const char>(regs, 0))); }

long sys_unlink(pt_regs* regs) { return do_unlinkat(AT_FDCWD, getname(syscall_arg_ptr<const char>(regs, 0))); }

long sys_unlinkat(pt_regs* regs)
{
    int dfd = syscall_arg_int(regs, 0);
    const char __user* pathname = syscall_arg_ptr<const char>(regs, 1);
    unsigned int flag = unsigned(syscall_arg(regs, 2));
    // Unknown flags are refused before getname, so this exit has no name to release.
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, getname(pathname));
    return do_unlinkat(dfd, getname(pathname));
}

long sys_symlinkat(pt_regs* regs)
{
    return do_symlinkat(getname(syscall_arg_ptr<const char>(regs, 0)), syscall_arg_int(regs, 1),
                        getname(syscall_arg_ptr<const char>(regs, 2)));
}

long sys_symlink(pt_regs* regs)
{
    return do_symlinkat(getname(syscall_arg_ptr<const char>(regs, 0)), AT_FDCWD,
                        getname(syscall_arg_ptr<const char>(regs, 1)));
}

long sys_linkat(pt_regs* regs)
{
    // The flags are needed twice: getname_uflags accepts an empty old name only with
    // AT_EMPTY_PATH, and do_linkat then checks them as a whole, releasing both names if they are
    // bad.
    int flags = syscall_arg_int(regs, 4);
    return do_linkat(syscall_arg_int(regs, 0), getname_uflags(syscall_arg_ptr<const char>(regs, 1), flags),
                     syscall_arg_int(regs, 2), getname(syscall_arg_ptr<const char>(regs, 3)), flags);
}

long sys_link(pt_regs* regs)
{
    return do_linkat(AT_FDCWD, getname(syscall_arg_ptr<const char>(regs, 0)), AT_FDCWD,
                     getname(syscall_arg_ptr<const char>(regs, 1)), 0);
}

long sys_renameat2(pt_regs* regs)
{
    return do_renameat2(syscall_arg_int(regs, 0), getname(syscall_arg_ptr<const char>(regs, 1)),
                        syscall_arg_int(regs, 2), getname(syscall_arg_ptr<const char>(regs, 3)),
                        unsigned(syscall_arg(regs, 4)));
}

long sys_renameat(pt_regs* regs)
{
    return do_renameat2(syscall_arg_int(regs, 0), getname(syscall_arg_ptr<const char>(regs, 1)),
                        syscall_arg_int(regs, 2), getname(syscall_arg_ptr<const char>(regs, 3)), 0);
}

long sys_rename(pt_regs* regs)
{
    return do_renameat2(AT_FDCWD, getname(syscall_arg_ptr<const char>(regs, 0)), AT_FDCWD,
                        getname(syscall_arg_ptr<const char>(regs, 1)), 0);
}

// ---- Symbolic-link bodies ----------------------------------------------------------

int readlink_copy(char __user* buffer, int buflen, const char* link)
{
    // Error pointers are passed through, so a caller may hand in the result of a get_link
    // unchecked, as page_readlink does.
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    size_t len = strlen(link);
    if (buflen < 0)
        buflen = 0;
    // A body that does not fit is cut without an error, and no terminating NUL is copied. With the
    // body "usr/bin" and buflen 4, the caller gets "usr/" and the result 4; a buflen of 0 or less
    // gives 0.
    if (len > size_t(buflen))
        len = size_t(buflen);
    if (copy_to_user(buffer, link, len))
        return -EFAULT;
    return int(len);
}

int vfs_readlink(dentry* d, char __user* buffer, int buflen)
{
    inode* ino = d_inode(d);
    // The slow part decides once per inode whether the default way applies, and the flag lets
    // later calls skip it. An inode with its own readlink operation does not get the flag here and
    // comes through this branch each time.
    if (unlikely(!(ino->i_opflags & IOP_DEFAULT_READLINK))) {
        if (unlikely(ino->i_op->readlink))
            return ino->i_op->readlink(d, buffer, buflen);
        if (!d_is_symlink(d))
            return -EINVAL;
        // i_opflags holds other bits too, so the read and write back are done under i_lock to keep
        // a concurrent update from being lost.
        spin_guard g(&ino->i_lock);
        ino->i_opflags |= IOP_DEFAULT_READLINK;
    }
    delayed_call done = {};
    const char* link = READ_ONCE(ino->i_link);
    // A body kept in i_link needs no release and leaves done empty. Otherwise get_link may
    // register one in done, which has to wait until the copy to user space is over.
    if (!link) {
        link = ino->i_op->get_link(d, ino, &done);
        if (IS_ERR(link))
            return int(PTR_ERR(link));
    }
    int res = readlink_copy(buffer, buflen, link);
    do_delayed_call(&done);
    return res;
}

// The returned body is valid only until the caller runs done. The caller should pass an empty
// record, since a body taken from i_link leaves it untouched.
const char* vfs_get_link(dentry* d, delayed_call* done)
{
    if (!d_is_symlink(d))
        return ERR_PTR<const char>(-EINVAL);
    inode* ino = d_inode(d);
    const char* res = ino->i_link;
    if (!res)
        res = ino->i_op->get_link(d, ino, done);
    return res;
}

namespace {

// Returns the first page of the mapping as the link body. A null d means a lock-free walk: only a
// page already cached and up to date will do, and otherwise -ECHILD makes the walk start over with
// references, where a read may sleep.
const char* __page_get_link(dentry* d, inode* ino, delayed_call* callback)
{
    address_space* mapping = ino->i_mapping;
    page* pg;
    if (!d) {
        // A lock-free walk may not sleep for a read.
        pg = pagecache_get_page(mapping, 0, 0, gfp_t{});
        if (!pg)
            return ERR_PTR<const char>(-ECHILD);
        if (!folio_test_uptodate(page_folio(pg))) {
            put_page(pg);
            return ERR_PTR<const char>(-ECHILD);
        }
    } else {
        pg = read_cache_page(mapping, 0, nullptr, nullptr);
        if (IS_ERR(pg))
            return ERR_PTR<const char>(int(PTR_ERR(pg)));
    }
    // The page reference moves to the callback, which keeps the body mapped in the cache while it
    // is used. It is set only on success, so error returns leave nothing to release.
    set_delayed_call(callback, page_put_link, pg);
    return static_cast<const char*>(page_address(pg));
}

}  // namespace

// Gives the page's bytes as they are, without writing a terminating NUL, so the caller has to
// limit the body itself.
const char* page_get_link_raw(dentry* d, inode* ino, delayed_call* callback)
{
    return __page_get_link(d, ino, callback);
}

const char* page_get_link(dentry* d, inode* ino, delayed_call* callback)
{
    const char* res = __page_get_link(d, ino, callback);
    if (!IS_ERR(res)) {
        // The body is what the size says, and never the whole page.
        loff_t end = ino->i_size < loff_t(PAGE_SIZE - 1) ? ino->i_size : loff_t(PAGE_SIZE - 1);
        // With a size of 7 the NUL goes to byte 7, right behind the body; with a size beyond the
        // page it goes to the page's last byte. It is written into the cached page itself, and
        // repeated calls store the same byte.
        const_cast<char*>(res)[end] = '\0';
    }
    return res;
}

// Gives back the reference taken by __page_get_link. It takes void* because it is called through a
// delayed_call.
void page_put_link(void* arg) { put_page(static_cast<page*>(arg)); }

const inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};

int page_readlink(dentry* d, char __user* buffer, int buflen)
{
    delayed_call done = {};
    // If the body cannot be had, readlink_copy returns that error and done is still empty, so the
    // call below has nothing to put.
    int res = readlink_copy(buffer, buflen, page_get_link(d, d_inode(d), &done));
    do_delayed_call(&done);
    return res;
}

int page_symlink(inode* ino, const char* symname, int len)
{
    address_space* mapping = ino->i_mapping;
    const address_space_operations* aops = mapping->ops;
    bool nofs = !bool(mapping_gfp_mask(mapping) & __GFP_FS);
    // len counts the terminating NUL, which is not stored: "abc" comes with len 4 and three bytes
    // are written. A len of 0 would wrap to a huge count, so it must be at least 1.
    unsigned int n = unsigned(len - 1);
    for (;;) {
        page* pg = nullptr;
        void* fsdata = nullptr;
        // A mapping that must not recurse into file systems keeps its
        // allocations from doing so.
        unsigned int saved = nofs ? memalloc_nofs_save() : 0;
        int err = aops->write_begin(nullptr, mapping, 0, n, &pg, &fsdata);
        if (nofs)
            memalloc_nofs_restore(saved);
        if (err)
            return err;
        memcpy(page_address(pg), symname, n);
        err = aops->write_end(nullptr, mapping, 0, n, n, pg, fsdata);
        if (err < 0)
            return err;
        // A short write is not continued but done again from offset 0: if write_end accepts 5 of
        // 20 bytes, all 20 are copied once more. Errors have been returned above, so the cast only
        // sees values of 0 or more.
        if (unsigned(err) >= n)
            break;
    }
    __mark_inode_dirty(ino, int(I_DIRTY));
    return 0;
}

EXPORT_SYMBOL(done_path_create);
EXPORT_SYMBOL(kern_path_create);
EXPORT_SYMBOL(page_get_link);
EXPORT_SYMBOL(page_get_link_raw);
EXPORT_SYMBOL(page_put_link);
EXPORT_SYMBOL(page_readlink);
EXPORT_SYMBOL(page_symlink);
EXPORT_SYMBOL(user_path_create);
EXPORT_SYMBOL(vfs_get_link);
EXPORT_SYMBOL(vfs_readlink);

}  // namespace orvek
