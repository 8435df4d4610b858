// Export support: file handles name inodes by number, and the inode lookup
// table (present only when the image was made with it) maps a number to its
// inode reference, so a handle can be turned back into an inode without a
// path. Only the numbers of type 1 and 2 handles are used.
#include <orvek/byteorder.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>

#include "squashfs.h"
#include "squashfs_table.h"

namespace orvek {

namespace {

// The inode reference of inode number ino_num, or -ENOENT.
long long squashfs_inode_lookup(superblock* sb, unsigned int ino_num)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    if (ino_num == 0 || ino_num > msblk->inodes)
        return -ENOENT;
    unsigned int n = ino_num - 1;
    int blk = int(squashfs_lookup_index(n));
    int offset = int(squashfs_lookup_index_offset(n));
    u64 start = msblk->inode_lookup_table[blk];
    le64 ino;
    int err = squashfs_read_metadata(sb, &ino, &start, &offset, sizeof ino);
    if (err < 0)
        return -ENOENT;
    u64 ref = le64_to_cpu(ino);
    if (ref & (u64(1) << 63))
        return -ENOENT;
    return (long long)ref;
}

dentry* squashfs_export_iget(superblock* sb, unsigned int ino_num)
{
    long long ref = squashfs_inode_lookup(sb, ino_num);
    if (ref < 0)
        return ERR_PTR<dentry>(int(ref));
    return d_obtain_alias(squashfs_iget(sb, u64(ref), ino_num));
}

}  // namespace

dentry* squashfs_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2)
        return nullptr;
    return squashfs_export_iget(sb, fid->raw[0]);
}

dentry* squashfs_fh_to_parent(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4)
        return nullptr;
    return squashfs_export_iget(sb, fid->raw[2]);
}

dentry* squashfs_get_parent(dentry* child)
{
    inode* ino = child->d_inode;
    unsigned int parent_ino = unsigned(squashfs_i(ino)->parent);
    return squashfs_export_iget(ino->i_sb, parent_ino);
}

u64* squashfs_read_inode_lookup_table(superblock* sb, u64 lookup_table_start, u64 next_table, unsigned int inodes)
{
    if (inodes == 0)
        return ERR_PTR<u64>(-EINVAL);
    return squashfs_read_index_table(sb, lookup_table_start, next_table, squashfs_index_bytes(u64(inodes) * 8));
}

const export_ops squashfs_export_ops = {
    .fh_to_dentry = squashfs_fh_to_dentry,
    .fh_to_parent = squashfs_fh_to_parent,
    .get_parent = squashfs_get_parent,
};

}  // namespace orvek
