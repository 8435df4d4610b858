// TODO(interim): the byte and block counts of an inode and the filling of
// its attribute record, until the attribute code exists: i_blocks counts
// 512-byte blocks and i_bytes the rest.
#include <orvek/fs.h>
#include <orvek/kstat.h>

namespace orvek {

void inode_add_bytes(inode* ino, loff_t bytes)
{
    spin_guard g(&ino->i_lock);
    ino->i_blocks += u64(bytes) >> 9;
    bytes &= 511;
    ino->i_bytes = static_cast<unsigned short>(ino->i_bytes + bytes);
    if (ino->i_bytes >= 512) {
        ino->i_blocks++;
        ino->i_bytes = static_cast<unsigned short>(ino->i_bytes - 512);
    }
}

void inode_sub_bytes(inode* ino, loff_t bytes)
{
    spin_guard g(&ino->i_lock);
    ino->i_blocks -= u64(bytes) >> 9;
    bytes &= 511;
    if (ino->i_bytes < bytes) {
        ino->i_blocks--;
        ino->i_bytes = static_cast<unsigned short>(ino->i_bytes + 512);
    }
    ino->i_bytes = static_cast<unsigned short>(ino->i_bytes - bytes);
}

void generic_fillattr(mnt_idmap* idmap, u32 request_mask, inode* ino, kstat* stat)
{
    stat->dev = ino->i_sb->s_dev;
    stat->ino = ino->i_ino;
    stat->mode = ino->i_mode;
    stat->nlink = ino->i_nlink;
    stat->uid = vfsuid_into_kuid(i_uid_into_vfsuid(idmap, ino));
    stat->gid = vfsgid_into_kgid(i_gid_into_vfsgid(idmap, ino));
    stat->rdev = ino->i_rdev;
    stat->size = ino->i_size;
    stat->atime = ino->i_atime;
    stat->mtime = ino->i_mtime;
    stat->ctime = ino->i_ctime;
    stat->blksize = 1u << ino->i_blkbits;
    stat->blocks = ino->i_blocks;
    if ((request_mask & STATX_CHANGE_COOKIE) && (ino->i_sb->s_flags & SB_I_VERSION)) {
        stat->result_mask |= STATX_CHANGE_COOKIE;
        stat->change_cookie = ino->i_version;
    }
}

}  // namespace orvek
