// Helpers of the firmware-image split parsers: recognising a root file
// system by its first four bytes, searching for one erase block by erase
// block, and the length of a SquashFS image.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/mtd/partitions.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

constexpr u32 SQUASHFS_MAGIC = 0x68737173;  // "hsqs"
constexpr u32 JFFS2_NODE_MAGIC = 0x19852003;
constexpr u32 UBI_EC_MAGIC = 0x55424923;  // "UBI#"

// The SquashFS super block fields read here (little-endian on flash).
constexpr size_t SQUASHFS_SB_READ = 48;
constexpr size_t SQUASHFS_SB_BYTES_USED = 40;

}  // namespace

int mtd_check_rootfs_magic(mtd_device* mtd, size_t offset, mtdsplit_part_type* type)
{
    u8 buf[4];
    size_t retlen;
    int ret = mtd_read(mtd, loff_t(offset), sizeof buf, &retlen, buf);
    if (ret)
        return ret;
    if (retlen != sizeof buf)
        return -EIO;
    mtdsplit_part_type kind;
    switch (get_unaligned_be32(buf)) {
    case SQUASHFS_MAGIC: kind = MTDSPLIT_PART_TYPE_SQUASHFS; break;
    case JFFS2_NODE_MAGIC: kind = MTDSPLIT_PART_TYPE_JFFS2; break;
    case UBI_EC_MAGIC: kind = MTDSPLIT_PART_TYPE_UBI; break;
    default: return -EINVAL;
    }
    if (type)
        *type = kind;
    return 0;
}

int mtd_find_rootfs_from(mtd_device* mtd, size_t from, size_t limit, size_t* ret_offset, mtdsplit_part_type* type)
{
    // 64-bit positions: the next block after one near 4 GiB must not wrap.
    for (u64 offset = from; offset < limit;
         offset = mtd_div_by_eb(offset, mtd) * mtd->erasesize + mtd->erasesize) {
        if (mtd_check_rootfs_magic(mtd, size_t(offset), type))
            continue;
        *ret_offset = size_t(offset);
        return 0;
    }
    return -ENODEV;
}

int mtd_get_squashfs_len(mtd_device* mtd, size_t offset, size_t* squashfs_len)
{
    u8 sb[SQUASHFS_SB_READ];
    size_t retlen;
    int err = mtd_read(mtd, loff_t(offset), sizeof sb, &retlen, sb);
    if (err || retlen != sizeof sb) {
        pr_alert("mtdsplit: error occured while reading from \"%s\"\n", mtd->name);
        return -EIO;
    }
    if (get_unaligned_be32(sb) != SQUASHFS_MAGIC) {
        pr_alert("mtdsplit: no squashfs found in \"%s\"\n", mtd->name);
        return -EINVAL;
    }
    u32 bytes_used = get_unaligned_le32(sb + SQUASHFS_SB_BYTES_USED);
    if (!bytes_used) {
        pr_alert("mtdsplit: squashfs is empty in \"%s\"\n", mtd->name);
        return -ENODEV;
    }
    if (u64(offset) + bytes_used > mtd->size) {
        pr_alert("mtdsplit: squashfs has invalid size in \"%s\"\n", mtd->name);
        return -EINVAL;
    }
    *squashfs_len = bytes_used;
    return 0;
}

}  // namespace orvek
