// "uimage-fw": a firmware partition holding a kernel with a legacy U-Boot
// image header and a root file system (before or after it) becomes "kernel"
// and "rootfs" (or "ubi" for a UBI area).
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/mtd/partitions.h>
#include <orvek/of.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// The legacy image header: 64 bytes, big-endian fields.
constexpr size_t IH_SIZE = 64;
constexpr size_t IH_OFF_MAGIC = 0;
constexpr size_t IH_OFF_SIZE = 12;
constexpr size_t IH_OFF_OS = 28;
constexpr size_t IH_OFF_TYPE = 30;
constexpr u32 IH_MAGIC_DEFAULT = 0x27051956;
constexpr u8 IH_OS_DEFAULT = 5;
constexpr u8 IH_TYPE_KERNEL = 2;

// The defaults describe a plain image at the start of a block. Both header_offset and padding
// count towards the image length, and a part_magic of 0 turns that check off.
struct uimage_params {
    u32 padding = 0;
    u32 ih_magic = IH_MAGIC_DEFAULT;
    u32 ih_type = IH_TYPE_KERNEL;
    u32 header_offset = 0;
    u32 part_magic = 0;
};

// Results of the property reads are ignored on purpose: a property that is absent leaves the
// default in place.
void uimage_read_params(const device_node* np, uimage_params* p)
{
    // A node that is compatible with just "denx,uimage" keeps all the defaults, even if it carries
    // the other properties.
    if (!np || !of_device_is_compatible(np, "kalvren,uimage"))
        return;
    of_property_read_u32(np, "kalvren,padding", &p->padding);
    of_property_read_u32(np, "kalvren,ih-magic", &p->ih_magic);
    of_property_read_u32(np, "kalvren,ih-type", &p->ih_type);
    of_property_read_u32(np, "kalvren,offset", &p->header_offset);
    of_property_read_u32(np, "kalvren,partition-magic", &p->part_magic);
}

// The length of the image whose header is in buf, or 0 when the header is
// not one this parser takes.
u64 uimage_verify(const u8* buf, const uimage_params& p)
{
    // The partition magic sits at the very start of the block, ahead of the image header, so it is
    // compared only when header_offset leaves room for something there.
    if (p.header_offset && p.part_magic && get_unaligned_be32(buf) != p.part_magic)
        return 0;
    // The buffer must hold header_offset + IH_SIZE bytes; __mtdsplit_parse_uimage sizes it that
    // way.
    const u8* header = buf + p.header_offset;
    if (get_unaligned_be32(header + IH_OFF_MAGIC) != p.ih_magic || header[IH_OFF_OS] != IH_OS_DEFAULT ||
        header[IH_OFF_TYPE] != p.ih_type)
        return 0;
    // 64 bits: a data size near 4 GiB must not wrap into a small length.
    return u64(IH_SIZE) + get_unaligned_be32(header + IH_OFF_SIZE) + p.header_offset + p.padding;
}

// The first erase block holding an image that fits the partition.
int uimage_find(mtd_device* master, const uimage_params& p, u8* buf, size_t buflen, u64* img_offset, u64* img_len)
{
    // Images are looked for at erase block starts only. With 0x20000-byte blocks the tries are at
    // 0, 0x20000, 0x40000 and so on.
    for (u64 offset = 0; offset < master->size; offset += master->erasesize) {
        size_t retlen;
        int ret = mtd_read(master, loff_t(offset), buflen, &retlen, buf);
        // An unreadable block is no reason to give up, since the image may lie in a later one.
        if (ret || retlen != buflen)
            continue;
        u64 len = uimage_verify(buf, p);
        // A matching header whose length runs past the end of the device counts as a chance match,
        // and the search goes on.
        if (!len || offset + len > master->size)
            continue;
        *img_offset = offset;
        *img_len = len;
        return 0;
    }
    return -ENODEV;
}

// Where size_t has 32 bits, a 5 GiB device gives 0xFFFFFFFF here instead of wrapping to 1 GiB.
size_t size_limit(u64 v) { return v > u64(SIZE_MAX) ? SIZE_MAX : size_t(v); }

// Expects two zeroed entries and fills them in flash order, so which entry is the kernel depends
// on where the image was found. Returns 2 or a negative error.
int uimage_fill(mtd_device* master, mtd_partition* parts, u64 uimage_offset, u64 uimage_size)
{
    mtdsplit_part_type type = MTDSPLIT_PART_TYPE_UNK;
    mtd_partition *kernel, *rootfs;
    int ret;
    // With the image first, the search for the root file system begins where the image ends. The
    // kernel partition is stretched to meet it: an image of 0x1F0040 bytes with a root file system
    // at 0x200000 gives a kernel of 0x200000 bytes.
    if (uimage_offset == 0) {
        size_t rf_offset;
        ret = mtd_find_rootfs_from(master, size_t(uimage_size), size_limit(master->size), &rf_offset, &type);
        if (ret)
            return ret;
        u64 rf_size = master->size - rf_offset;
        // A root file system offset equal to the device size would make an empty partition.
        if (!rf_size)
            return -ENODEV;
        kernel = &parts[0];
        rootfs = &parts[1];
        kernel->offset = 0;
        kernel->size = rf_offset;
        rootfs->offset = rf_offset;
        rootfs->size = rf_size;
    } else {
        // With the image further in, the root file system has to start at offset 0 and gets
        // everything up to the image. The kernel keeps its exact image length, so space after it
        // is in neither partition.
        ret = mtd_check_rootfs_magic(master, 0, &type);
        if (ret)
            return ret;
        rootfs = &parts[0];
        kernel = &parts[1];
        rootfs->offset = 0;
        rootfs->size = uimage_offset;
        kernel->offset = uimage_offset;
        kernel->size = uimage_size;
    }
    kernel->name = "kernel";
    rootfs->name = type == MTDSPLIT_PART_TYPE_UBI ? "ubi" : "rootfs";
    return 2;
}

}  // namespace

int __mtdsplit_parse_uimage(mtd_device* master, const mtd_partition** pparts, void*)
{
    uimage_params p;
    auto* parts = static_cast<mtd_partition*>(kcalloc(2, sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;
    uimage_read_params(master->dev.of_node, &p);
    size_t buflen = size_t(p.header_offset) + IH_SIZE;
    // On a 32-bit size_t a huge header_offset would wrap buflen to a few bytes, and uimage_verify
    // would then read far outside the buffer. Such an offset is reported as -ENOMEM.
    u8* buf = p.header_offset > SIZE_MAX - IH_SIZE ? nullptr : static_cast<u8*>(kmalloc(buflen, GFP_KERNEL));
    if (!buf) {
        kfree(parts);
        return -ENOMEM;
    }
    u64 uimage_offset = 0, uimage_size = 0;
    int ret = uimage_find(master, p, buf, buflen, &uimage_offset, &uimage_size);
    if (!ret)
        ret = uimage_fill(master, parts, uimage_offset, uimage_size);
    kfree(buf);
    // The array is handed over only on success; the header buffer is scratch space and goes in
    // both cases.
    if (ret < 0) {
        kfree(parts);
        return ret;
    }
    *pparts = parts;
    return ret;
}

namespace {

constexpr of_device_id mtdsplit_uimage_of_match[] = {
    {"", "", "denx,uimage", nullptr},
    {"", "", "kalvren,uimage", nullptr},
    {},
};

mtd_part_parser uimage_generic_parser = {
    .name = "uimage-fw",
    .of_match_table = mtdsplit_uimage_of_match,
    .parse_fn = __mtdsplit_parse_uimage,
    .type = MTD_PARSER_TYPE_FIRMWARE,
};

int mtdsplit_uimage_init()
{
    __register_mtd_parser(&uimage_generic_parser, nullptr);
    return 0;
}

}  // namespace

device_initcall(mtdsplit_uimage_init);

}  // namespace orvek
