// The calls that change a file's mode or owner, test access, or move the
// calling process's working or root directory: chmod, fchmod, fchmodat(2),
// chown, lchown, fchown, fchownat, access, faccessat(2), chdir, fchdir,
// chroot and vhangup.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/security.h>
#include <orvek/syscalls.h>
#include <orvek/tty.h>
#include <orvek/uidgid.h>

#include "internal.h"

namespace orvek {

namespace {

const char __user* arg_name(const pt_regs* regs, unsigned n) { return user_ptr<const char>(syscall_arg(regs, n)); }

// The walk flags of the at-flags AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH.
unsigned at_lookup_flags(unsigned flags)
{
    unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

// Walks to the name and runs op on the path; a stale answer from the walk or
// the operation is tried once more with revalidation.
template <typename Op>
long with_user_path(int dfd, const char __user* name, unsigned lookup_flags, Op op)
{
    for (;;) {
        path p{};
        long error = user_path_at_empty(dfd, name, lookup_flags, &p, nullptr);
        if (!error) {
            error = op(&p);
            path_put(&p);
        }
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}

// Applies attr under the inode lock; a delegation to break is waited for
// outside the lock and the change made again. build fills attr afresh
// under the lock each time.
template <typename Build>
int change_attr(const path* p, iattr* attr, Build build)
{
    inode* ino = p->dentry->d_inode;
    inode* delegated_inode = nullptr;
    for (;;) {
        inode_lock(ino);
        build(attr, ino);
        int error = notify_change(mnt_idmap_of(p->mnt), p->dentry, attr, &delegated_inode);
        inode_unlock(ino);
        if (!delegated_inode)
            return error;
        error = __break_lease(delegated_inode, LEASE_BREAK_WAIT, FL_DELEG);
        iput(delegated_inode);
        delegated_inode = nullptr;
        if (error)
            return error;
    }
}

// ---- Access tests ----

// Whether the access test must run with other credentials than the
// caller's: the test is for the real ids, and a set-id program's effective
// capabilities are not the real user's.
bool access_need_override_creds(const cred* c)
{
    if (c->fsuid != c->uid || c->fsgid != c->gid)
        return true;
    if (!(c->securebits & SECURE_NO_SETUID_FIXUP)) {
        const kuid_t root_uid = make_kuid(c->user_ns, 0);
        if (c->uid != root_uid) {
            if (c->cap_effective)
                return true;
        } else if (c->cap_effective != c->cap_permitted) {
            return true;
        }
    }
    return false;
}

// Installs the real identity for the test: the previous credentials (to
// revert to), null when the caller's already serve, or an error pointer.
const cred* access_override_creds(cred** made)
{
    *made = nullptr;
    const cred* c = current_cred();
    if (!access_need_override_creds(c))
        return nullptr;
    cred* override_cred = prepare_creds();
    if (!override_cred)
        return static_cast<const cred*>(ERR_PTR(-ENOMEM));
    override_cred->fsuid = override_cred->uid;
    override_cred->fsgid = override_cred->gid;
    if (!(override_cred->securebits & SECURE_NO_SETUID_FIXUP)) {
        // A root real user keeps what it is permitted; anyone else tests
        // without capabilities.
        if (override_cred->uid != make_kuid(override_cred->user_ns, 0))
            override_cred->cap_effective = 0;
        else
            override_cred->cap_effective = override_cred->cap_permitted;
    }
    *made = override_cred;
    return override_creds(override_cred);
}

int access_path(const path* p, int mode)
{
    inode* ino = d_backing_inode(p->dentry);
    // A program on a mount that forbids running programs cannot be run,
    // whatever its mode says.
    if ((mode & MAY_EXEC) && S_ISREG(ino->i_mode) && path_noexec(p))
        return -EACCES;
    int res = inode_permission(mnt_idmap_of(p->mnt), ino, mode | MAY_ACCESS);
    // Writing to a device, FIFO or socket node does not write the mount.
    if (!res && (mode & MAY_WRITE) && !special_file(ino->i_mode) && __mnt_is_readonly(p->mnt))
        res = -EROFS;
    return res;
}

// ---- Directories ----

long chdir_path(const path* p)
{
    long error = path_permission(p, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, p);
    return error;
}

long chroot_path(const path* p)
{
    long error = path_permission(p, MAY_EXEC | MAY_CHDIR);
    if (error)
        return error;
    if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        return -EPERM;
    set_fs_root(current->fs, p);
    return 0;
}

}  // namespace

// ---- Mode ----

int chmod_common(const path* p, umode_t mode)
{
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    iattr newattrs{};
    error = change_attr(p, &newattrs, [mode](iattr* a, inode* ino) {
        a->ia_mode = umode_t((mode & 07777) | (ino->i_mode & S_IFMT));
        a->ia_valid = ATTR_MODE | ATTR_CTIME;
    });
    mnt_drop_write(p->mnt);
    return error;
}

int vfs_fchmod(file* f, umode_t mode) { return chmod_common(&f->f_path, mode); }

long do_fchmodat(int dfd, const char __user* filename, umode_t mode, unsigned flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    return with_user_path(dfd, filename, at_lookup_flags(flags),
                          [mode](const path* p) -> long { return chmod_common(p, mode); });
}

// ---- Owner ----

int chown_common(const path* p, uid_t user, gid_t group)
{
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    unsigned int valid = ATTR_CTIME;
    if (user != uid_t(-1)) {
        if (!uid_valid(uid))
            return -EINVAL;
        valid |= ATTR_UID;
    }
    if (group != gid_t(-1)) {
        if (!gid_valid(gid))
            return -EINVAL;
        valid |= ATTR_GID;
    }
    iattr newattrs{};
    mnt_idmap* idmap = mnt_idmap_of(p->mnt);
    return change_attr(p, &newattrs, [&](iattr* a, inode* ino) {
        a->ia_valid = valid;
        a->ia_vfsuid = (valid & ATTR_UID) ? vfsuid_t{uid} : INVALID_VFSUID;
        a->ia_vfsgid = (valid & ATTR_GID) ? vfsgid_t{gid} : INVALID_VFSGID;
        // A new owner of a file takes away the set-id bits it would lend.
        if (!S_ISDIR(ino->i_mode))
            a->ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV | unsigned(setattr_should_drop_sgid(idmap, ino));
    });
}

long do_fchownat(int dfd, const char __user* filename, uid_t user, gid_t group, unsigned flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    return with_user_path(dfd, filename, at_lookup_flags(flags), [user, group](const path* p) -> long {
        long error = mnt_want_write(p->mnt);
        if (error)
            return error;
        error = chown_common(p, user, group);
        mnt_drop_write(p->mnt);
        return error;
    });
}

int vfs_fchown(file* f, uid_t user, gid_t group)
{
    int error = mnt_want_write_file(f);
    if (error)
        return error;
    error = chown_common(&f->f_path, user, group);
    mnt_drop_write_file(f);
    return error;
}

long ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    long error = vfs_fchown(fd_file(f), user, group);
    fdput(f);
    return error;
}

// ---- Access ----

long do_faccessat(int dfd, const char __user* filename, int mode, int flags)
{
    if (mode & ~7)
        return -EINVAL;
    if (unsigned(flags) & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    const unsigned lookup_flags = at_lookup_flags(unsigned(flags));

    cred* made = nullptr;
    const cred* old_cred = nullptr;
    if (!(unsigned(flags) & AT_EACCESS)) {
        old_cred = access_override_creds(&made);
        if (IS_ERR(old_cred))
            return PTR_ERR(old_cred);
    }
    long res = with_user_path(dfd, filename, lookup_flags, [mode](const path* p) -> long { return access_path(p, mode); });
    if (made) {
        revert_creds(old_cred);
        put_cred(made);
    }
    return res;
}

// ---- Working and root directory ----

long ksys_chdir(const char __user* filename)
{
    return with_user_path(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, chdir_path);
}

long ksys_fchdir(unsigned int fd)
{
    // A path-only descriptor of a directory is enough to enter it.
    struct fd f = fdget_raw(fd);
    if (fd_empty(f))
        return -EBADF;
    long error = -ENOTDIR;
    if (d_can_lookup(fd_file(f)->f_path.dentry))
        error = chdir_path(&fd_file(f)->f_path);
    fdput(f);
    return error;
}

long ksys_chroot(const char __user* filename)
{
    return with_user_path(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, chroot_path);
}

// ---- The system calls ----

long sys_chmod(pt_regs* regs) { return do_fchmodat(AT_FDCWD, arg_name(regs, 0), umode_t(syscall_arg(regs, 1)), 0); }

long sys_fchmod(pt_regs* regs)
{
    struct fd f = fdget(unsigned(syscall_arg(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    long error = vfs_fchmod(fd_file(f), umode_t(syscall_arg(regs, 1)));
    fdput(f);
    return error;
}

long sys_fchmodat(pt_regs* regs)
{
    return do_fchmodat(syscall_arg_int(regs, 0), arg_name(regs, 1), umode_t(syscall_arg(regs, 2)), 0);
}

long sys_fchmodat2(pt_regs* regs)
{
    return do_fchmodat(syscall_arg_int(regs, 0), arg_name(regs, 1), umode_t(syscall_arg(regs, 2)),
                       unsigned(syscall_arg(regs, 3)));
}

long sys_chown(pt_regs* regs)
{
    return do_fchownat(AT_FDCWD, arg_name(regs, 0), uid_t(syscall_arg(regs, 1)), gid_t(syscall_arg(regs, 2)), 0);
}

long sys_lchown(pt_regs* regs)
{
    return do_fchownat(AT_FDCWD, arg_name(regs, 0), uid_t(syscall_arg(regs, 1)), gid_t(syscall_arg(regs, 2)),
                       AT_SYMLINK_NOFOLLOW);
}

long sys_fchown(pt_regs* regs)
{
    return ksys_fchown(unsigned(syscall_arg(regs, 0)), uid_t(syscall_arg(regs, 1)), gid_t(syscall_arg(regs, 2)));
}

long sys_fchownat(pt_regs* regs)
{
    return do_fchownat(syscall_arg_int(regs, 0), arg_name(regs, 1), uid_t(syscall_arg(regs, 2)),
                       gid_t(syscall_arg(regs, 3)), unsigned(syscall_arg(regs, 4)));
}

long sys_access(pt_regs* regs) { return do_faccessat(AT_FDCWD, arg_name(regs, 0), syscall_arg_int(regs, 1), 0); }

long sys_faccessat(pt_regs* regs)
{
    return do_faccessat(syscall_arg_int(regs, 0), arg_name(regs, 1), syscall_arg_int(regs, 2), 0);
}

long sys_faccessat2(pt_regs* regs)
{
    return do_faccessat(syscall_arg_int(regs, 0), arg_name(regs, 1), syscall_arg_int(regs, 2),
                        syscall_arg_int(regs, 3));
}

long sys_chdir(pt_regs* regs) { return ksys_chdir(arg_name(regs, 0)); }

long sys_fchdir(pt_regs* regs) { return ksys_fchdir(unsigned(syscall_arg(regs, 0))); }

long sys_chroot(pt_regs* regs) { return ksys_chroot(arg_name(regs, 0)); }

long sys_vhangup(pt_regs*)
{
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_vhangup_self();
    return 0;
}

}  // namespace orvek
