// Mounting a file system that lives directly on flash: the mount source
// names an MTD device (by name, by number or through its mtdblock node);
// the super block is keyed by the mtdblock device number and holds the
// device reference until it is killed.
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kdev_t.h>
#include <orvek/kstrtox.h>
#include <orvek/mtd/mtd.h>
#include <orvek/string.h>

namespace orvek {

namespace {

using fill_super_fn = int (*)(superblock* sb, fs_context* fc);

int mtd_get_sb(fs_context* fc, mtd_device* mtd, fill_super_fn fill_super)
{
    superblock* sb = sget_dev(fc, MKDEV(MTD_BLOCK_MAJOR, unsigned(mtd->index)));
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return int(PTR_ERR(sb));
    }
    if (sb->s_root) {
        // Already mounted: the super block holds its own reference.
        put_mtd_device(mtd);
    } else {
        sb->s_mtd = mtd;
        // The super block holds a reference on the shared backing device,
        // which its shutdown drops.
        sb->s_bdi = bdi_get(mtd_backing_dev);
        int ret = fill_super(sb, fc);
        if (ret < 0) {
            deactivate_locked_super(sb);
            return ret;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    BUG_ON(fc->root);
    fc->root = dget(sb->s_root);
    return 0;
}

int mtd_get_sb_by_nr(fs_context* fc, int mtdnr, fill_super_fn fill_super)
{
    mtd_device* mtd = get_mtd_device(nullptr, mtdnr);
    if (IS_ERR(mtd)) {
        errorf(fc, "MTDSB: Device #%u doesn't appear to exist\n", unsigned(mtdnr));
        return int(PTR_ERR(mtd));
    }
    return mtd_get_sb(fc, mtd, fill_super);
}

}  // namespace

int get_tree_mtd(fs_context* fc, fill_super_fn fill_super)
{
    const char* source = fc->source;
    if (!source)
        return invalf(fc, "No source specified");
    if (!strncmp(source, "mtd:", 4)) {
        mtd_device* mtd = get_mtd_device_nm(source + 4);
        if (!IS_ERR(mtd))
            return mtd_get_sb(fc, mtd, fill_super);
        errorf(fc, "MTD: MTD device with name \"%s\" not found", source + 4);
    } else if (!strncmp(source, "mtd", 3) && isdigit(source[3])) {
        char* endptr;
        unsigned long mtdnr = simple_strtoul(source + 3, &endptr, 0);
        if (!*endptr)
            return mtd_get_sb_by_nr(fc, int(mtdnr), fill_super);
    }
    dev_t dev;
    int ret = lookup_bdev(source, &dev);
    if (ret) {
        errorf(fc, "MTD: Couldn't look up '%s': %d", source, ret);
        return ret;
    }
    if (MAJOR(dev) == MTD_BLOCK_MAJOR)
        return mtd_get_sb_by_nr(fc, int(MINOR(dev)), fill_super);
    if (!(fc->sb_flags & SB_SILENT))
        errorf(fc, "MTD: Attempt to mount non-MTD device \"%s\"", source);
    return -EINVAL;
}

void kill_mtd_super(superblock* sb)
{
    generic_shutdown_super(sb);
    put_mtd_device(sb->s_mtd);
    sb->s_mtd = nullptr;
}

}  // namespace orvek
