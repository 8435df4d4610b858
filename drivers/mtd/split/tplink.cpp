// "tplink-fw": a firmware partition that starts with a TP-Link firmware
// header becomes "kernel" (header and kernel) and "rootfs".
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mtd/partitions.h>
#include <orvek/of.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// The whole header is read in one go into a stack buffer of this size, so each field offset in the
// tables below plus its four bytes must stay under 512.
constexpr size_t TPLINK_HEADER_SIZE = 512;
// A header naming another kernel offset is refused, so an accepted kernel starts right behind the
// header.
constexpr u32 TPLINK_KERNEL_OFFSET = 512;
constexpr size_t TPLINK_MIN_ROOTFS_OFFSET = 0x80000;

// Where the kernel offset, kernel length and root offset lie per header version.
struct tplink_fields {
    size_t kernel_ofs, kernel_len, rootfs_ofs;
};
constexpr tplink_fields TPLINK_V1 = {128, 132, 136};
constexpr tplink_fields TPLINK_V2 = {116, 120, 124};

}  // namespace

// Returns 2 with the new array in *pparts, or a negative error with *pparts untouched. The array
// then belongs to the caller.
int mtdsplit_parse_tplink(mtd_device* master, const mtd_partition** pparts, void*)
{
    u8 hdr[TPLINK_HEADER_SIZE];
    size_t retlen;
    int err = mtd_read(master, 0, sizeof hdr, &retlen, hdr);
    if (err)
        return err;
    // A short read would leave the end of hdr unset, and the fields below would be read from stack
    // garbage.
    if (retlen != sizeof hdr)
        return -EIO;
    const tplink_fields* f;
    // The version is little-endian while the other fields are big-endian: the bytes 03 00 00 00
    // select TPLINK_V2.
    switch (get_unaligned_le32(hdr)) {
    case 1: f = &TPLINK_V1; break;
    case 2:
    case 3: f = &TPLINK_V2; break;
    default: return -EINVAL;
    }
    if (get_unaligned_be32(hdr + f->kernel_ofs) != TPLINK_KERNEL_OFFSET)
        return -EINVAL;
    // 64 bits: a kernel length near 4 GiB must not wrap into a small size.
    u64 kernel_size = u64(TPLINK_HEADER_SIZE) + get_unaligned_be32(hdr + f->kernel_len);
    size_t rootfs_offset = get_unaligned_be32(hdr + f->rootfs_ofs);
    if (kernel_size > master->size)
        return -EINVAL;
    // The offset in the header is just a hint. If no root file system is recognised there, a
    // search from 512 KiB upwards replaces it, and a failed search ends the parse.
    if (mtd_check_rootfs_magic(master, rootfs_offset, nullptr)) {
        // The search takes a size_t limit, so a device larger than that type can express is
        // searched up to SIZE_MAX.
        size_t limit = master->size > u64(SIZE_MAX) ? SIZE_MAX : size_t(master->size);
        err = mtd_find_rootfs_from(master, TPLINK_MIN_ROOTFS_OFFSET, limit, &rootfs_offset, nullptr);
        if (err)
            return err;
    }
    auto* parts = static_cast<mtd_partition*>(kcalloc(2, sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;
    parts[0].name = "kernel";
    parts[0].offset = 0;
    // A kernel length of 0x100000 gives 0x100200 with the header. Space between that end and
    // rootfs belongs to neither partition.
    parts[0].size = kernel_size;
    parts[1].name = "rootfs";
    parts[1].offset = rootfs_offset;
    parts[1].size = master->size - rootfs_offset;
    *pparts = parts;
    return 2;
}

namespace {

constexpr of_device_id mtdsplit_tplink_of_match[] = {
    {"", "", "tplink,firmware", nullptr},
    {},
};

mtd_part_parser mtdsplit_tplink_parser = {
    .name = "tplink-fw",
    .of_match_table = mtdsplit_tplink_of_match,
    .parse_fn = mtdsplit_parse_tplink,
    .type = MTD_PARSER_TYPE_FIRMWARE,
};

int mtdsplit_tplink_init()
{
    __register_mtd_parser(&mtdsplit_tplink_parser, nullptr);
    return 0;
}

}  // namespace

subsys_initcall(mtdsplit_tplink_init);

}  // namespace orvek
