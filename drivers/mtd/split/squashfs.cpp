// "squashfs-split": the flash after the SquashFS image of a root partition,
// from the next erase block on, becomes "rootfs_data".
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mtd/partitions.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

int mtdsplit_parse_squashfs(mtd_device* master, const mtd_partition** pparts, void*)
{
    size_t squashfs_len;
    int err = mtd_get_squashfs_len(master, 0, &squashfs_len);
    if (err)
        return err;
    mtd_device* parent = mtd_get_master(master);
    u64 part_offset = mtd_is_partition(master) ? u32(master->part.offset) : 0;
    // 64 bits: a partition near the top of a 4 GiB device must not wrap.
    u64 end = part_offset + squashfs_len;
    u32 rem = mtd_mod_by_eb(end, parent);
    if (rem)
        end += parent->erasesize - rem;
    u64 offset = end - part_offset;
    if (offset >= master->size)
        return -ENODEV;
    u64 size = master->size - offset;
    size -= mtd_mod_by_eb(size, master);
    // Less than one whole erase block left: a size of 0 would read as "to
    // the end of the parent", so there is nothing to make.
    if (!size)
        return -ENODEV;
    auto* part = static_cast<mtd_partition*>(kzalloc(sizeof(mtd_partition), GFP_KERNEL));
    if (!part) {
        pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n", "rootfs_data");
        return -ENOMEM;
    }
    part->name = "rootfs_data";
    part->offset = offset;
    part->size = size;
    *pparts = part;
    return 1;
}

namespace {

mtd_part_parser mtdsplit_squashfs_parser = {
    .name = "squashfs-split",
    .parse_fn = mtdsplit_parse_squashfs,
    .type = MTD_PARSER_TYPE_ROOTFS,
};

int mtdsplit_squashfs_init()
{
    __register_mtd_parser(&mtdsplit_squashfs_parser, nullptr);
    return 0;
}

}  // namespace

subsys_initcall(mtdsplit_squashfs_init);

}  // namespace orvek
