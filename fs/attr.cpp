// Attribute changes: every change of an inode's owner, group, mode, size or
// times goes through notify_change, which applies the generic rules (the
// immutable and append-only flags, symbolic-link modes, the set-id bits, id
// mappings and delegations) before the file system's setattr, which checks
// the caller's rights with setattr_prepare and stores the result with
// setattr_copy.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/security.h>
#include <orvek/xattr.h>
#include <orvek/signal.h>

#include "internal.h"

namespace orvek {

namespace {

bool vfsuid_has_fsmapping(mnt_idmap* idmap, user_namespace* fs_userns, vfsuid_t vfsuid)
{
    return vfsuid_valid(vfsuid) && from_vfsuid(idmap, fs_userns, vfsuid) != INVALID_UID;
}

bool vfsgid_has_fsmapping(mnt_idmap* idmap, user_namespace* fs_userns, vfsgid_t vfsgid)
{
    return vfsgid_valid(vfsgid) && from_vfsgid(idmap, fs_userns, vfsgid) != INVALID_GID;
}

// The owner may be changed: a change to the same owner by the owner, or
// CAP_CHOWN over the inode, or CAP_CHOWN in the file system's namespace for
// an owner the mount cannot show.
bool chown_ok(mnt_idmap* idmap, const inode* ino, vfsuid_t ia_vfsuid)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()) && vfsuid_eq(ia_vfsuid, vfsuid))
        return true;
    if (capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN))
        return true;
    if (!vfsuid_valid(vfsuid) && ns_capable(ino->i_sb->s_user_ns, CAP_CHOWN))
        return true;
    return false;
}

// The group may be changed: by the owner to the same group or one of the
// owner's groups, or with CAP_CHOWN as for the owner.
bool chgrp_ok(mnt_idmap* idmap, const inode* ino, vfsgid_t ia_vfsgid)
{
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, ino);
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
        if (vfsgid_eq(ia_vfsgid, vfsgid))
            return true;
        if (vfsgid_in_group_p(ia_vfsgid))
            return true;
    }
    if (capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN))
        return true;
    if (!vfsgid_valid(vfsgid) && ns_capable(ino->i_sb->s_user_ns, CAP_CHOWN))
        return true;
    return false;
}

void fsnotify_change(dentry* d, unsigned int ia_valid)
{
    inode* ino = d_inode(d);
    if (!atomic_read(&ino->i_sb->s_fsnotify_connectors))
        return;
    u32 mask = notify_change_event_mask(ia_valid, ino->i_mode);
    if (!mask)
        return;
    fsnotify_dentry(d, mask);
}

}  // namespace

u32 notify_change_event_mask(unsigned int ia_valid, umode_t mode)
{
    u32 mask = 0;
    if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
        mask |= FS_ATTRIB;
    if (ia_valid & ATTR_SIZE)
        mask |= FS_MODIFY;
    // Both times at once is an attribute change, one alone an access or a
    // modification.
    if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= FS_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= FS_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= FS_MODIFY;
    if (mask && S_ISDIR(mode))
        mask |= FS_ISDIR;
    return mask;
}

bool in_group_or_capable(mnt_idmap* idmap, const inode* ino, vfsgid_t vfsgid)
{
    if (vfsgid_in_group_p(vfsgid))
        return true;
    return capable_wrt_inode_uidgid(idmap, ino, CAP_FSETID);
}

int setattr_should_drop_sgid(mnt_idmap* idmap, const inode* ino)
{
    umode_t mode = ino->i_mode;
    if (!(mode & S_ISGID))
        return 0;
    if (mode & MODE_IXGRP)
        return int(ATTR_KILL_SGID);
    if (!in_group_or_capable(idmap, ino, i_gid_into_vfsgid(idmap, ino)))
        return int(ATTR_KILL_SGID);
    return 0;
}

int setattr_should_drop_suidgid(mnt_idmap* idmap, inode* ino)
{
    umode_t mode = ino->i_mode;
    int kill = 0;
    if (mode & S_ISUID)
        kill = int(ATTR_KILL_SUID);
    kill |= setattr_should_drop_sgid(idmap, ino);
    if (kill && !capable(CAP_FSETID) && S_ISREG(mode))
        return kill;
    return 0;
}

int inode_newsize_ok(const inode* ino, loff_t offset)
{
    if (offset < 0)
        return -EINVAL;
    if (ino->i_size < offset) {
        u32 limit = current->signal->rlimits[RLIMIT_FSIZE_INDEX][0];
        if (limit != RLIM_INFINITY_VALUE && offset > loff_t(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > ino->i_sb->s_maxbytes)
            return -EFBIG;
    } else {
        // Shrinking a swap file would pull blocks from under the swapper.
        if (IS_SWAPFILE(ino))
            return -ETXTBSY;
    }
    return 0;
}

int may_setattr(mnt_idmap* idmap, inode* ino, unsigned int ia_valid)
{
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(ino) || IS_APPEND(ino))
            return -EPERM;
    }
    // Setting both times to now needs only write permission.
    if (ia_valid & ATTR_TOUCH) {
        if (IS_IMMUTABLE(ino))
            return -EPERM;
        if (!inode_owner_or_capable(idmap, ino)) {
            int error = inode_permission(idmap, ino, MAY_WRITE);
            if (error)
                return error;
        }
    }
    return 0;
}

int setattr_prepare(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    unsigned int ia_valid = attr->ia_valid;

    // The size is checked first: even a forced change may not exceed the
    // limits.
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(ino, attr->ia_size);
        if (error)
            return error;
    }

    if (!(ia_valid & ATTR_FORCE)) {
        if ((ia_valid & ATTR_UID) && !chown_ok(idmap, ino, attr->ia_vfsuid))
            return -EPERM;
        if ((ia_valid & ATTR_GID) && !chgrp_ok(idmap, ino, attr->ia_vfsgid))
            return -EPERM;
        if (ia_valid & ATTR_MODE) {
            if (!inode_owner_or_capable(idmap, ino))
                return -EPERM;
            vfsgid_t vfsgid = (ia_valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, ino);
            // Set-group-id only for a member of the file's group.
            if (!in_group_or_capable(idmap, ino, vfsgid))
                attr->ia_mode = umode_t(attr->ia_mode & ~S_ISGID);
        }
        if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
            if (!inode_owner_or_capable(idmap, ino))
                return -EPERM;
        }
    }

    if (ia_valid & ATTR_KILL_PRIV) {
        if (int error = cap_inode_killpriv(idmap, d))
            return error;
    }
    return 0;
}

void setattr_copy(mnt_idmap* idmap, inode* ino, const iattr* attr)
{
    unsigned int ia_valid = attr->ia_valid;
    user_namespace* fs_userns = i_user_ns(ino);

    if (ia_valid & ATTR_UID)
        ino->i_uid = from_vfsuid(idmap, fs_userns, attr->ia_vfsuid);
    if (ia_valid & ATTR_GID)
        ino->i_gid = from_vfsgid(idmap, fs_userns, attr->ia_vfsgid);
    if (ia_valid & ATTR_ATIME)
        ino->i_atime = attr->ia_atime;
    if (ia_valid & ATTR_MTIME)
        ino->i_mtime = attr->ia_mtime;
    if (ia_valid & ATTR_CTIME)
        ino->i_ctime = attr->ia_ctime;
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_or_capable(idmap, ino, i_gid_into_vfsgid(idmap, ino)))
            mode = umode_t(mode & ~S_ISGID);
        ino->i_mode = mode;
    }
}

int notify_change(mnt_idmap* idmap, dentry* d, iattr* attr, inode** delegated_inode)
{
    inode* ino = d_inode(d);
    umode_t mode = ino->i_mode;
    unsigned int ia_valid = attr->ia_valid;

    WARN_ON_ONCE(!rwsem_is_locked(&ino->i_rwsem));

    int error = may_setattr(idmap, ino, ia_valid);
    if (error)
        return error;

    if (ia_valid & ATTR_MODE) {
        if (S_ISLNK(ino->i_mode))
            return -EOPNOTSUPP;
        // A set-id mode ends the cached answer that writes have nothing to
        // remove.
        if (attr->ia_mode & (S_ISUID | S_ISGID))
            ino->i_flags &= ~S_NOSEC;
    }

    timespec64 now = current_time(ino);
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    else
        attr->ia_atime = timestamp_truncate(attr->ia_atime, ino);
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    else
        attr->ia_mtime = timestamp_truncate(attr->ia_mtime, ino);

    if (ia_valid & ATTR_KILL_PRIV) {
        error = cap_inode_need_killpriv(d);
        if (error < 0)
            return error;
        if (error == 0) {
            attr->ia_valid &= ~ATTR_KILL_PRIV;
            ia_valid &= ~ATTR_KILL_PRIV;
        }
    }

    // Callers never ask for a mode together with a kill bit.
    BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));

    if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
        ia_valid = attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = umode_t(ino->i_mode & ~S_ISUID);
    }
    if ((ia_valid & ATTR_KILL_SGID) && (mode & S_ISGID)) {
        if (!(ia_valid & ATTR_MODE)) {
            ia_valid = attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = ino->i_mode;
        }
        attr->ia_mode = umode_t(attr->ia_mode & ~S_ISGID);
    }
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;

    user_namespace* fs_userns = i_user_ns(ino);
    if ((ia_valid & ATTR_UID) && !vfsuid_has_fsmapping(idmap, fs_userns, attr->ia_vfsuid))
        return -EOVERFLOW;
    if ((ia_valid & ATTR_GID) && !vfsgid_has_fsmapping(idmap, fs_userns, attr->ia_vfsgid))
        return -EOVERFLOW;
    if (!(ia_valid & ATTR_UID) && !vfsuid_valid(i_uid_into_vfsuid(idmap, ino)))
        return -EOVERFLOW;
    if (!(ia_valid & ATTR_GID) && !vfsgid_valid(i_gid_into_vfsgid(idmap, ino)))
        return -EOVERFLOW;

    // A delegation is broken outside the inode lock: the caller waits and
    // comes back.
    if (inode_has_leases(ino)) {
        error = __break_lease(ino, LEASE_BREAK_NONBLOCK, FL_DELEG);
        if (error == -EWOULDBLOCK && delegated_inode) {
            *delegated_inode = ino;
            ihold(ino);
        }
        if (error)
            return error;
    }

    if (ino->i_op->setattr)
        error = ino->i_op->setattr(idmap, d, attr);
    else
        error = simple_setattr(idmap, d, attr);

    if (!error)
        fsnotify_change(d, ia_valid);
    return error;
}

void fsstack_copy_inode_size(inode* dst, inode* src)
{
    dst->i_size = src->i_size;
    dst->i_blocks = src->i_blocks;
}

void fsstack_copy_attr_all(inode* dst, const inode* src)
{
    dst->i_mode = src->i_mode;
    dst->i_uid = src->i_uid;
    dst->i_gid = src->i_gid;
    dst->i_rdev = src->i_rdev;
    dst->i_atime = src->i_atime;
    dst->i_mtime = src->i_mtime;
    dst->i_ctime = src->i_ctime;
    dst->i_blkbits = src->i_blkbits;
    dst->i_flags = src->i_flags;
    set_nlink(dst, src->i_nlink);
}

EXPORT_SYMBOL(fsstack_copy_attr_all);
EXPORT_SYMBOL(fsstack_copy_inode_size);
EXPORT_SYMBOL(inode_newsize_ok);
EXPORT_SYMBOL(may_setattr);
EXPORT_SYMBOL(notify_change);
EXPORT_SYMBOL(setattr_copy);
EXPORT_SYMBOL(setattr_prepare);
EXPORT_SYMBOL(setattr_should_drop_sgid);
EXPORT_SYMBOL(setattr_should_drop_suidgid);

}  // namespace orvek
