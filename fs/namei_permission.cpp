// Access decisions of the name layer: the mode-bit check of one inode with
// its capability overrides, the full check with read-only and immutable
// rules, the open-time checks by file type, removal from sticky
// directories, and the "protected" rules for links, FIFOs and regular files
// in sticky directories. Owners are compared as seen through the mount's id
// mapping.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/mount.h>
#include <orvek/sysctl.h>

#include "internal.h"

namespace orvek {

// Decides whether the caller may use, open, create, remove or link an inode; 0 means yes and a
// negative errno says why not. inode_permission is the core: it applies the read-only, immutable
// and id-mapping rules, then hands over to the file system's own check or to generic_permission,
// which tries the mode bits and ACL before capabilities. may_open, may_create and may_delete add
// their rules around that call. The four settings here start at 0, which is off, and are read
// without a lock; the sysctl table at the end changes them.
int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
// For this and the next setting, 1 covers sticky directories writable by others, and 2 adds those
// writable only by the group; see may_create_in_sticky.
int sysctl_protected_fifos;
int sysctl_protected_regular;

namespace {

// One class of bits decides, with no fallback to a more generous one. With mode 0077 the owner
// asking to read is refused, since 0077 >> 6 is 0, although others may read.
int acl_permission_check(mnt_idmap* idmap, inode* ino, int mask)
{
    unsigned mode = ino->i_mode;
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    // The owner is judged by the owner bits alone.
    if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
        // Only read, write and execute may meet the mode bits; a further flag such as MAY_OPEN
        // left in the mask could turn into a denial.
        mask &= 7;
        mode >>= 6;
        return (mask & ~mode) ? -EACCES : 0;
    }
    if (IS_POSIXACL(ino) && (mode & 0070)) {
        // The mask goes in whole because check_acl needs MAY_NOT_BLOCK; it is cut to three bits
        // only afterwards. -EAGAIN leaves the decision to the mode bits.
        int error = check_acl(idmap, ino, mask);
        if (error != -EAGAIN)
            return error;
    }
    mask &= 7;
    // Group bits only matter where they differ from the other bits in a
    // requested bit; then group membership decides which apply.
    if (mask & (mode ^ (mode >> 3))) {
        // Reading a 0644 file gives 4 ^ 4 = 0 and skips this lookup. With 0640 it gives 0 ^ 4 = 4,
        // so membership is looked up: a member gets the 4, others the 0.
        vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, ino);
        if (vfsgid_in_group_p(vfsgid))
            mode >>= 3;
    }
    return (mask & ~mode) ? -EACCES : 0;
}

// Devices, FIFOs and sockets stay writable on a read-only file system, because writing to them
// does not change what it stores.
int sb_permission(superblock* sb, inode* ino, int mask)
{
    if (mask & MAY_WRITE) {
        umode_t mode = ino->i_mode;
        if (sb_rdonly(sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
    }
    return 0;
}

int do_inode_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    // The flag remembers that the inode has no permission operation, so later checks skip the two
    // pointer loads. It is set under i_lock because i_opflags is changed by read-modify-write.
    if (!(ino->i_opflags & IOP_FASTPERM)) {
        if (ino->i_op && ino->i_op->permission)
            return ino->i_op->permission(idmap, ino, mask);
        spin_guard guard(&ino->i_lock);
        ino->i_opflags |= IOP_FASTPERM;
    }
    return generic_permission(idmap, ino, mask);
}

}  // namespace

// The access ACL's verdict: -EAGAIN when there is none to decide.
int check_acl(mnt_idmap* idmap, inode* ino, int mask)
{
    // The caller may not sleep here, so only a cached ACL is used and no reference is taken or
    // released. -ECHILD asks for a retry in a mode that may sleep and fetch the ACL.
    if (mask & MAY_NOT_BLOCK) {
        posix_acl* acl = get_cached_acl_rcu(ino, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        if (is_uncached_acl(acl))
            return -ECHILD;
        return posix_acl_permission(idmap, ino, acl, mask);
    }
    posix_acl* acl = get_inode_acl(ino, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return int(PTR_ERR(acl));
    if (acl) {
        int error = posix_acl_permission(idmap, ino, acl, mask);
        posix_acl_release(acl);
        return error;
    }
    return -EAGAIN;
}

int generic_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    // Capabilities can overturn only -EACCES. A grant, or an error such as -ECHILD, is returned
    // untouched.
    int ret = acl_permission_check(idmap, ino, mask);
    if (ret != -EACCES)
        return ret;
    if (S_ISDIR(ino->i_mode)) {
        // Listing and searching need just the read-and-search capability; a request that includes
        // writing has to have CAP_DAC_OVERRIDE.
        if (!(mask & MAY_WRITE) && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_READ_SEARCH))
            return 0;
        if (capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    // Drops flags such as MAY_OPEN, which would otherwise make the comparison with MAY_READ fail
    // for a plain read.
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (mask == MAY_READ && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_READ_SEARCH))
        return 0;
    // Executing needs at least one execute bit, whatever the privilege.
    if ((!(mask & MAY_EXEC) || (ino->i_mode & 0111)) && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_OVERRIDE))
        return 0;
    // Executing a file of mode 0600 ends here even for a holder of CAP_DAC_OVERRIDE.
    return -EACCES;
}

int inode_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    // The read-only and immutable rules come before the mode check, so no capability consulted
    // there can lift them.
    int retval = sb_permission(ino->i_sb, ino, mask);
    if (retval)
        return retval;
    if (mask & MAY_WRITE) {
        if (IS_IMMUTABLE(ino))
            return -EPERM;
        // Writing would store ids that mean nothing to the file system.
        if (!inode_owner_group_mapped(idmap, ino))
            return -EACCES;
    }
    return do_inode_permission(idmap, ino, mask);
}

int path_permission(const path* p, int mask) { return inode_permission(mnt_idmap_of(p->mnt), d_inode(p->dentry), mask); }

bool may_open_dev(const path* p)
{
    return !(p->mnt->mnt_flags & MNT_NODEV) && !(p->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

bool path_noexec(const path* p)
{
    return (p->mnt->mnt_flags & MNT_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// Rules that depend on the file type come first, as they hold whatever the caller's rights; then
// the permission check, then the append-only and no-atime conditions on the flags.
int may_open(mnt_idmap* idmap, const path* p, int acc_mode, int flag)
{
    dentry* d = p->dentry;
    inode* ino = d->d_inode;
    if (!ino)
        return -ENOENT;
    switch (ino->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & MAY_WRITE)
            return -EISDIR;
        if (acc_mode & MAY_EXEC)
            return -EACCES;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (!may_open_dev(p))
            return -EACCES;
        [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
        if (acc_mode & MAY_EXEC)
            return -EACCES;
        // There is nothing to truncate in these types. Clearing the bit in this local copy also
        // keeps the append-only test below from refusing the open for it.
        flag &= ~int(O_TRUNC);
        break;
    case S_IFREG:
        if ((acc_mode & MAY_EXEC) && path_noexec(p))
            return -EACCES;
        break;
    }
    int error = inode_permission(idmap, ino, MAY_OPEN | acc_mode);
    if (error)
        return error;
    if (IS_APPEND(ino)) {
        // An append-only file may be opened for writing only with O_APPEND, and O_TRUNC is refused
        // even together with read-only access.
        if ((unsigned(flag) & O_ACCMODE) != O_RDONLY && !(unsigned(flag) & O_APPEND))
            return -EPERM;
        if (unsigned(flag) & O_TRUNC)
            return -EPERM;
    }
    if ((unsigned(flag) & O_NOATIME) && !inode_owner_or_capable(idmap, ino))
        return -EPERM;
    return 0;
}

int may_create(mnt_idmap* idmap, inode* dir, dentry* child)
{
    if (child->d_inode)
        return -EEXIST;
    // vfs_rmdir marks a removed directory dead while others may still hold it; no new name may
    // appear in it.
    if (IS_DEADDIR(dir))
        return -ENOENT;
    user_namespace* s_user_ns = dir->i_sb->s_user_ns;
    // The new inode will be owned by the caller's ids, so they must survive the trip back through
    // the mount's mapping and also have a value in the file system's user namespace. An id lost on
    // either step gives -EOVERFLOW.
    kuid_t uid = from_vfsuid(idmap, s_user_ns, vfsuid_t{current_fsuid()});
    kgid_t gid = from_vfsgid(idmap, s_user_ns, vfsgid_t{current_fsgid()});
    if (uid == INVALID_UID || gid == INVALID_GID || from_kuid(s_user_ns, uid) == u32(-1) ||
        from_kgid(s_user_ns, gid) == u32(-1))
        return -EOVERFLOW;
    return inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
}

// Nonzero means that removal is refused. The owner of the file, the owner of the directory and a
// holder of CAP_FOWNER over the file get 0.
int __check_sticky(mnt_idmap* idmap, inode* dir, inode* ino)
{
    kuid_t fsuid = current_fsuid();
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, ino), fsuid))
        return 0;
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, dir), fsuid))
        return 0;
    return !capable_wrt_inode_uidgid(idmap, ino, CAP_FOWNER);
}

namespace {

inline bool check_sticky(mnt_idmap* idmap, inode* dir, inode* ino)
{
    if (!(dir->i_mode & S_ISVTX))
        return false;
    return __check_sticky(idmap, dir, ino);
}

}  // namespace

// isdir states what the victim must be. A plain rename passes the kind of its source, so a
// directory can replace only a directory.
int may_delete(mnt_idmap* idmap, inode* dir, dentry* victim, bool isdir)
{
    if (d_is_negative(victim))
        return -ENOENT;
    inode* ino = d_backing_inode(victim);
    BUG_ON(!ino);
    // The name must belong to the directory the caller passed, since the permission and sticky
    // checks below judge that directory.
    BUG_ON(victim->d_parent->d_inode != dir);
    if (!vfsuid_valid(i_uid_into_vfsuid(idmap, ino)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, ino)))
        return -EOVERFLOW;
    int error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    // Of these conditions only the sticky one yields to a capability.
    if (check_sticky(idmap, dir, ino) || IS_APPEND(ino) || IS_IMMUTABLE(ino) || IS_SWAPFILE(ino) ||
        !inode_owner_group_mapped(idmap, ino))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (victim->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    return 0;
}

namespace {

// A source that a hard link may not turn into something dangerous.
bool safe_hardlink_source(mnt_idmap* idmap, inode* ino)
{
    umode_t mode = ino->i_mode;
    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    // Mode 02755 keeps both bits and is refused; 02644 has set-group-id without group execute and
    // passes this test.
    if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010))
        return false;
    return inode_permission(idmap, ino, MAY_READ | MAY_WRITE) == 0;
}

}  // namespace

int may_linkat(mnt_idmap* idmap, const path* link)
{
    inode* ino = link->dentry->d_inode;
    // The id check applies even when the protection is switched off.
    if (!vfsuid_valid(i_uid_into_vfsuid(idmap, ino)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, ino)))
        return -EOVERFLOW;
    if (!sysctl_protected_hardlinks)
        return 0;
    if (safe_hardlink_source(idmap, ino) || inode_owner_or_capable(idmap, ino))
        return 0;
    return -EPERM;
}

// Say the directory has mode 01777 and a FIFO in it belongs to neither its owner nor the caller:
// setting 1 refuses with -EACCES. With 01770 only the group bit 0020 is set, so the refusal needs
// setting 2.
int may_create_in_sticky(mnt_idmap* idmap, umode_t dir_mode, vfsuid_t dir_vfsuid, inode* ino)
{
    vfsuid_t i_vfsuid = i_uid_into_vfsuid(idmap, ino);
    if ((!sysctl_protected_fifos && S_ISFIFO(ino->i_mode)) || (!sysctl_protected_regular && S_ISREG(ino->i_mode)) ||
        !(dir_mode & S_ISVTX) || vfsuid_eq(i_vfsuid, dir_vfsuid) || vfsuid_eq_kuid(i_vfsuid, current_fsuid()))
        return 0;
    if ((dir_mode & 0002) || ((dir_mode & 0020) && ((sysctl_protected_fifos >= 2 && S_ISFIFO(ino->i_mode)) ||
                                                    (sysctl_protected_regular >= 2 && S_ISREG(ino->i_mode)))))
        return -EACCES;
    return 0;
}

namespace {

// The table takes its limits as pointers, so they need storage that lasts as long as the table.
constinit int zero;
constinit int one = 1;
constinit int two = 2;

constinit ctl_table namei_sysctls[] = {
    {.procname = "protected_symlinks", .data = &sysctl_protected_symlinks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "protected_fifos", .data = &sysctl_protected_fifos, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "protected_regular", .data = &sysctl_protected_regular, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
};

int namei_sysctls_initcall()
{
    init_fs_namei_sysctls();
    return 0;
}

}  // namespace

// The entries appear under /proc/sys/fs; a write outside the limits is rejected by
// proc_dointvec_minmax.
void init_fs_namei_sysctls() { register_sysctl_init("fs", namei_sysctls, "namei_sysctls"); }
fs_initcall(namei_sysctls_initcall);

EXPORT_SYMBOL(__check_sticky);
EXPORT_SYMBOL(generic_permission);
EXPORT_SYMBOL(inode_permission);

}  // namespace orvek
