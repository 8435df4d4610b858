// TODO(interim): the rights check and the copy of a setattr, until attribute
// changes exist: only the owner (or CAP_FOWNER) changes mode and times,
// owner changes need CAP_CHOWN, group changes too unless the owner picks
// one of its groups, a
// size must fit the superblock's limit, and a mode outside the caller's
// groups loses set-group-id without CAP_FSETID.
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_attr_interim.h>

namespace orvek {

int setattr_prepare(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    u32 valid = attr->ia_valid;
    if (valid & ATTR_SIZE) {
        if (attr->ia_size < 0 || attr->ia_size > ino->i_sb->s_maxbytes)
            return -EFBIG;
    }
    if (valid & ATTR_FORCE)
        return 0;
    if ((valid & ATTR_UID) && !vfsuid_eq(attr->ia_vfsuid, i_uid_into_vfsuid(idmap, ino)) &&
        !capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN))
        return -EPERM;
    if (valid & ATTR_GID) {
        bool owner = vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, ino), current_fsuid());
        bool allowed =
            owner && (vfsgid_eq(attr->ia_vfsgid, i_gid_into_vfsgid(idmap, ino)) || vfsgid_in_group_p(attr->ia_vfsgid));
        if (!allowed && !capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN))
            return -EPERM;
    }
    if (valid & ATTR_MODE) {
        if (!inode_owner_or_capable(idmap, ino))
            return -EPERM;
        vfsgid_t gid = (valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, ino);
        if (!vfsgid_in_group_p(gid) && !capable_wrt_inode_uidgid(idmap, ino, CAP_FSETID))
            attr->ia_mode &= umode_t(~S_ISGID);
    }
    if ((valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(idmap, ino))
        return -EPERM;
    return 0;
}

void setattr_copy(mnt_idmap* idmap, inode* ino, const iattr* attr)
{
    u32 valid = attr->ia_valid;
    if (valid & ATTR_UID)
        ino->i_uid = from_vfsuid(idmap, i_user_ns(ino), attr->ia_vfsuid);
    if (valid & ATTR_GID)
        ino->i_gid = from_vfsgid(idmap, i_user_ns(ino), attr->ia_vfsgid);
    if (valid & ATTR_ATIME)
        ino->i_atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        ino->i_mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        ino->i_ctime = attr->ia_ctime;
    if (valid & ATTR_MODE)
        ino->i_mode = attr->ia_mode;
}

}  // namespace orvek
