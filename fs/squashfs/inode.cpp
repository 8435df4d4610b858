// In-memory inodes from the image's inode records: the base every record
// starts with, then the fields of its type. Inodes are cached by number;
// the record is read once, when the inode is first asked for.
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kdev_t.h>
#include <orvek/namei.h>
#include <orvek/printk.h>
#include <orvek/stat.h>
#include <orvek/uidgid.h>

#include "squashfs.h"

namespace orvek {

namespace {

// The record buffer is a byte array with no alignment promise, so fields are read with the
// unaligned helpers; off counts bytes from the start of the record.
inline u32 le32_at(const u8* p, unsigned off) { return get_unaligned_le32(p + off); }
inline u64 le64_at(const u8* p, unsigned off) { return u64(le32_at(p, off)) | u64(le32_at(p, off + 4)) << 32; }

// The fields of the base record every inode starts with.
int squashfs_new_inode(superblock* sb, inode* ino, const u8* base)
{
    unsigned int uid, gid;
    // The record holds 16-bit indexes into the id table, not the ids themselves. Both lookups
    // finish before the inode is written, so an index outside the table leaves it unchanged.
    int err = squashfs_get_id(sb, get_unaligned_le16(base + 4), &uid);
    if (err)
        return err;
    err = squashfs_get_id(sb, get_unaligned_le16(base + 6), &gid);
    if (err)
        return err;
    ino->i_ino = le32_at(base, 12);
    if (ino->i_ino == 0)
        return -EINVAL;
    ino->i_uid = make_kuid(i_user_ns(ino), uid);
    ino->i_gid = make_kgid(i_user_ns(ino), gid);
    ino->i_mtime.tv_sec = s64(le32_at(base, 8));
    // The record carries one time in whole seconds, which also serves as access and change time.
    ino->i_mtime.tv_nsec = 0;
    ino->i_atime = ino->i_mtime;
    ino->i_ctime = ino->i_mtime;
    // The file type bits are not set here; squashfs_read_inode ORs them in once it knows the
    // record type.
    ino->i_mode = get_unaligned_le16(base + 2);
    ino->i_size = 0;
    return 0;
}

// A regular file's fragment: its block and size word, or none.
int squashfs_inode_fragment(superblock* sb, inode* ino, u32 frag, u32 frag_offset, u64 size)
{
    // block_size must be a power of two for the mask test below. With 131072-byte blocks, a size
    // of 300000 leaves a tail of 37856 bytes and may name a fragment; 262144 leaves 0 and is
    // refused, as is an empty file that names one.
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_info* si = squashfs_i(ino);
    if (frag == SQUASHFS_INVALID_FRAG) {
        si->fragment_block = SQUASHFS_INVALID_BLK;
        si->fragment_size = 0;
        si->fragment_offset = 0;
        return 0;
    }
    // The tail of a file whose size is a whole number of blocks cannot be
    // in a fragment.
    if ((size & (msblk->block_size - 1)) == 0)
        return -EINVAL;
    u64 frag_blk;
    // The lookup can fill frag_blk and still fail on a bad size word, so the inode's fields are
    // set only after the check.
    int frag_size = squashfs_frag_lookup(sb, frag, &frag_blk);
    if (frag_size < 0)
        return frag_size;
    si->fragment_block = frag_blk;
    si->fragment_size = frag_size;
    si->fragment_offset = int(frag_offset);
    return 0;
}

}  // namespace

// Reads the record twice: first the common base, which gives the type, then the full record whose
// length depends on that type. Returns 0 or a negative error. On error the inode may be partly
// filled, and the caller must discard it.
int squashfs_read_inode(inode* ino, u64 ino_ref)
{
    superblock* sb = ino->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_info* si = squashfs_i(ino);
    const u64 start = squashfs_inode_blk(ino_ref) + msblk->inode_table;
    const int start_offset = int(squashfs_inode_offset(ino_ref));
    u64 block = start;
    int offset = start_offset;
    u8 rec[SQUASHFS_MAX_INODE_SIZE];
    int type;
    // Initialised ahead of the first goto because C++ forbids jumping over an initialised variable
    // into its scope. The case bodies that declare such variables have braces for the same reason.
    unsigned int xattr_id = SQUASHFS_INVALID_XATTR;

    int err = squashfs_read_metadata(sb, rec, &block, &offset, SQUASHFS_BASE_INODE_SIZE);
    if (err < 0)
        goto failed_read;
    err = squashfs_new_inode(sb, ino, rec);
    if (err)
        goto failed_read;

    // The whole record of the type, from the same start.
    block = start;
    // The first read moved block and offset past the base. Resetting both makes the field offsets
    // below count from the start of the record.
    offset = start_offset;
    type = get_unaligned_le16(rec + 0);
    switch (type) {
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE: {
        bool ext = type == SQUASHFS_LREG_TYPE;
        err = squashfs_read_metadata(sb, rec, &block, &offset, ext ? 56 : 32);
        if (err < 0)
            goto failed_read;
        u64 size = ext ? le64_at(rec, 24) : le32_at(rec, 28);
        // A size with the top bit set would turn negative as loff_t. The plain record's 32-bit
        // size cannot.
        if (ext && s64(size) < 0) {
            err = -EINVAL;
            goto failed_read;
        }
        err = squashfs_inode_fragment(sb, ino, le32_at(rec, ext ? 44 : 20), le32_at(rec, ext ? 48 : 24), size);
        if (err)
            goto failed_read;
        // The plain record has no link count, so such a file has exactly one link.
        set_nlink(ino, ext ? le32_at(rec, 40) : 1);
        ino->i_size = loff_t(size);
        ino->i_fop = &generic_ro_fops;
        ino->i_mode |= S_IFREG;
        // Counts 512-byte sectors, rounded up. The extended record's 64-bit field at 32 is
        // subtracted from the size first. In the plain case 1000 bytes give (999 >> 9) + 1 = 2,
        // and the signed cast makes an empty file give (-1 >> 9) + 1 = 0.
        if (ext)
            ino->i_blocks = (size - le64_at(rec, 32) + 511) >> 9;
        else
            ino->i_blocks = u64(((s64(size) - 1) >> 9) + 1);
        si->start = ext ? le64_at(rec, 16) : le32_at(rec, 16);
        // The read left block and offset just past the fixed fields, where the list of block sizes
        // begins.
        si->block_list_start = block;
        si->offset = offset;
        ino->i_data.ops = &squashfs_aops;
        if (ext)
            xattr_id = le32_at(rec, 52);
        break;
    }
    case SQUASHFS_DIR_TYPE:
        err = squashfs_read_metadata(sb, rec, &block, &offset, 32);
        if (err < 0)
            goto failed_read;
        set_nlink(ino, le32_at(rec, 20));
        ino->i_size = get_unaligned_le16(rec + 24);
        ino->i_op = &squashfs_dir_inode_ops;
        ino->i_fop = &squashfs_dir_ops;
        ino->i_mode |= S_IFDIR;
        si->start = le32_at(rec, 16);
        si->offset = get_unaligned_le16(rec + 26);
        // A plain directory record has no index, and the zero count says so.
        si->dir_idx_cnt = 0;
        // parent shares a union with the regular file's fragment and block list fields, so it is
        // meaningful only for directories.
        si->parent = int(le32_at(rec, 28));
        break;
    case SQUASHFS_LDIR_TYPE:
        err = squashfs_read_metadata(sb, rec, &block, &offset, 40);
        if (err < 0)
            goto failed_read;
        set_nlink(ino, le32_at(rec, 16));
        ino->i_size = le32_at(rec, 20);
        ino->i_op = &squashfs_dir_inode_ops;
        ino->i_fop = &squashfs_dir_ops;
        ino->i_mode |= S_IFDIR;
        si->start = le32_at(rec, 24);
        si->offset = get_unaligned_le16(rec + 34);
        // The directory index follows the 40-byte record, so its position is where this read
        // stopped.
        si->dir_idx_start = block;
        si->dir_idx_offset = offset;
        si->dir_idx_cnt = get_unaligned_le16(rec + 32);
        si->parent = int(le32_at(rec, 28));
        xattr_id = le32_at(rec, 36);
        break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
        err = squashfs_read_metadata(sb, rec, &block, &offset, 24);
        if (err < 0)
            goto failed_read;
        set_nlink(ino, le32_at(rec, 16));
        ino->i_size = le32_at(rec, 20);
        // Checked before the size is used as an int length below. This return skips failed_read,
        // so only the message here is logged.
        if (ino->i_size > SQUASHFS_SYMLINK_MAX) {
            pr_err("SQUASHFS error: Corrupted symlink\n");
            return -EINVAL;
        }
        ino->i_op = &squashfs_symlink_inode_ops;
        inode_nohighmem(ino);
        ino->i_data.ops = &squashfs_symlink_aops;
        ino->i_mode |= S_IFLNK;
        // The target text follows the fixed fields. Its position is saved now because the reads
        // below move block and offset on.
        si->start = block;
        si->offset = offset;
        if (type == SQUASHFS_LSYMLINK_TYPE) {
            le32 x;
            // The attribute id is stored after the target text, so a read without a buffer steps
            // over i_size bytes to reach it.
            err = squashfs_read_metadata(sb, nullptr, &block, &offset, int(ino->i_size));
            if (err < 0)
                goto failed_read;
            err = squashfs_read_metadata(sb, &x, &block, &offset, 4);
            if (err < 0)
                goto failed_read;
            xattr_id = le32_to_cpu(x);
        }
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
    case SQUASHFS_LBLKDEV_TYPE:
    case SQUASHFS_LCHRDEV_TYPE: {
        bool ext = type == SQUASHFS_LBLKDEV_TYPE || type == SQUASHFS_LCHRDEV_TYPE;
        err = squashfs_read_metadata(sb, rec, &block, &offset, ext ? 28 : 24);
        if (err < 0)
            goto failed_read;
        bool blk = type == SQUASHFS_BLKDEV_TYPE || type == SQUASHFS_LBLKDEV_TYPE;
        // The type bits must be in i_mode before init_special_inode, which picks the file
        // operations from them.
        ino->i_mode |= blk ? S_IFBLK : S_IFCHR;
        set_nlink(ino, le32_at(rec, 16));
        // The device number is packed in 32 bits: 0x801 decodes to major 8, minor 1.
        init_special_inode(ino, ino->i_mode, new_decode_dev(le32_at(rec, 20)));
        if (ext)
            xattr_id = le32_at(rec, 24);
        break;
    }
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_SOCKET_TYPE:
    case SQUASHFS_LFIFO_TYPE:
    case SQUASHFS_LSOCKET_TYPE: {
        bool ext = type == SQUASHFS_LFIFO_TYPE || type == SQUASHFS_LSOCKET_TYPE;
        err = squashfs_read_metadata(sb, rec, &block, &offset, ext ? 24 : 20);
        if (err < 0)
            goto failed_read;
        bool fifo = type == SQUASHFS_FIFO_TYPE || type == SQUASHFS_LFIFO_TYPE;
        ino->i_mode |= fifo ? S_IFIFO : S_IFSOCK;
        set_nlink(ino, le32_at(rec, 16));
        // FIFOs and sockets have no device number, so 0 is passed.
        init_special_inode(ino, ino->i_mode, 0);
        if (ext)
            xattr_id = le32_at(rec, 20);
        break;
    }
    default:
        pr_err("SQUASHFS error: Unknown inode type %d in squashfs_iget!\n", type);
        return -EINVAL;
    }
    // Extended attributes are not supported: the field is read and ignored.
    (void)xattr_id;
    si->xattr_count = 0;
    return 0;

failed_read:
    pr_err("SQUASHFS error: Unable to read inode 0x%llx\n", (unsigned long long)ino_ref);
    return err;
}

// Returns the inode with a reference held, or an error pointer. ino_number is the cache key;
// ino_ref is used only when the inode is not cached yet.
inode* squashfs_iget(superblock* sb, u64 ino_ref, unsigned int ino_number)
{
    inode* ino = iget_locked(sb, ino_number);
    if (!ino)
        return ERR_PTR<inode>(-ENOMEM);
    // Without I_NEW another caller has already filled the inode, so the image is not read again.
    if (!(ino->i_state & I_NEW))
        return ino;
    int err = squashfs_read_inode(ino, ino_ref);
    if (err) {
        // Marks the half-filled inode bad, wakes anyone waiting for it and drops the reference, so
        // it must not be touched afterwards.
        iget_failed(ino);
        return ERR_PTR<inode>(err);
    }
    // Lookups of the same number wait until this call, so every field must be set before it.
    unlock_new_inode(ino);
    return ino;
}

}  // namespace orvek
