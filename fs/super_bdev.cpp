// Superblocks on block devices: the get_tree step and legacy mount helper
// that find or make the superblock of a device, the opening of the device
// with the superblock as its exclusive holder, the holder hooks through
// which the block layer reports a vanished device or asks for a sync, and
// the private backing devices of file systems without a block device.
//
// A device's open_mutex ranks above s_umount: the helpers drop s_umount
// around setup_bdev_super; their active reference and the missing SB_BORN
// keep the superblock from being used or frozen meanwhile.
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>
#include <orvek/sprintf.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// The holder of a device is the superblock; the hooks run with the
// device's bd_holder_lock held, which keeps it from being freed. super_lock
// returns with s_umount held even for a dying superblock, so each hook
// releases it whatever it finds.
void fs_bdev_mark_dead(block_device* bdev, bool surprise)
{
    auto* sb = static_cast<superblock*>(bdev->bd_holder);
    bool born = super_lock(sb, false);
    if (born && sb->s_root && (sb->s_flags & SB_ACTIVE)) {
        if (!surprise)
            sync_filesystem(sb);
        shrink_dcache_sb(sb);
        invalidate_inodes(sb);
        if (sb->s_op->shutdown)
            sb->s_op->shutdown(sb);
    }
    super_unlock(sb, false);
}

void fs_bdev_sync(block_device* bdev)
{
    auto* sb = static_cast<superblock*>(bdev->bd_holder);
    bool born = super_lock(sb, false);
    if (born && sb->s_root && (sb->s_flags & SB_ACTIVE))
        sync_filesystem(sb);
    super_unlock(sb, false);
}

}  // namespace

const blk_holder_ops fs_holder_ops = {
    .mark_dead = fs_bdev_mark_dead,
    .sync = fs_bdev_sync,
};

int setup_bdev_super(superblock* sb, int sb_flags, fs_context* fc)
{
    blk_mode_t mode = BLK_OPEN_READ | ((sb_flags & SB_RDONLY) ? 0 : BLK_OPEN_WRITE);
    bdev_handle* handle = bdev_open_by_dev(sb->s_dev, mode, sb, &fs_holder_ops);
    if (IS_ERR(handle)) {
        if (fc)
            errorf(fc, "%s: Can't open blockdev", fc->source);
        return int(PTR_ERR(handle));
    }
    block_device* bdev = handle->bdev;
    if ((mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
        bdev_release(handle);
        return -EACCES;
    }
    bool frozen;
    {
        mutex_guard freeze(&bdev->bd_fsfreeze_mutex);
        frozen = bdev->bd_fsfreeze_count > 0;
        if (!frozen) {
            sb->s_bdev_handle = handle;
            sb->s_bdev = bdev;
            sb->s_bdi = bdi_get(bdev->bd_disk->bdi);
            if (bdev->bd_queue && test_bit(QF_STABLE_WRITES, &bdev->bd_queue->queue_flags))
                sb->s_iflags |= SB_I_STABLE_WRITES;
        }
    }
    if (frozen) {
        if (fc)
            warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
        bdev_release(handle);
        return -EBUSY;
    }
    snprintf(sb->s_id, sizeof sb->s_id, "%pg", bdev);
    sb_set_blocksize(sb, 1 << bdev->bd_inode->i_blkbits);
    return 0;
}

int get_tree_bdev(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc))
{
    if (!fc->source)
        return invalf(fc, "No source specified");
    dev_t dev;
    int error = lookup_bdev(fc->source, &dev);
    if (error) {
        errorf(fc, "%s: Can't lookup blockdev", fc->source);
        return error;
    }
    fc->sb_flags |= SB_NOSEC;
    superblock* s = sget_dev(fc, dev);
    if (IS_ERR(s))
        return int(PTR_ERR(s));
    if (s->s_root) {
        if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
            warnf(fc, "%pg: Can't mount, would change RO state", s->s_bdev);
            deactivate_locked_super(s);
            return -EBUSY;
        }
    } else {
        up_write(&s->s_umount);
        error = setup_bdev_super(s, int(fc->sb_flags), fc);
        down_write(&s->s_umount);
        if (!error)
            error = fill_super(s, fc);
        if (error) {
            deactivate_locked_super(s);
            return error;
        }
        s->s_flags |= SB_ACTIVE;
    }
    // A context makes one tree.
    BUG_ON(fc->root);
    fc->root = dget(s->s_root);
    return 0;
}

dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data,
                   int (*fill_super)(superblock*, void*, int))
{
    dev_t dev;
    int error = lookup_bdev(dev_name, &dev);
    if (error)
        return ERR_PTR<dentry>(error);
    flags |= SB_NOSEC;
    superblock* s = sget(type, test_bdev_super, set_bdev_super, flags, &dev);
    if (IS_ERR(s))
        return ERR_CAST<dentry>(s);
    if (s->s_root) {
        if ((flags ^ int(s->s_flags)) & SB_RDONLY) {
            deactivate_locked_super(s);
            return ERR_PTR<dentry>(-EBUSY);
        }
    } else {
        up_write(&s->s_umount);
        error = setup_bdev_super(s, flags, nullptr);
        down_write(&s->s_umount);
        if (!error)
            error = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return ERR_PTR<dentry>(error);
        }
        s->s_flags |= SB_ACTIVE;
    }
    return dget(s->s_root);
}

// ---- Private backing devices ----

int super_setup_bdi_name(superblock* sb, const char* fmt, ...)
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    if (!bdi)
        return -ENOMEM;
    va_list args;
    va_start(args, fmt);
    int err = bdi_register_va(bdi, fmt, args);
    va_end(args);
    if (err) {
        bdi_put(bdi);
        return err;
    }
    WARN_ON(sb->s_bdi != &noop_backing_dev_info);
    sb->s_bdi = bdi;
    sb->s_iflags |= SB_I_PERSB_BDI;
    return 0;
}

int super_setup_bdi(superblock* sb)
{
    static atomic_t bdi_seq;
    return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, long(atomic_inc_return(&bdi_seq) - 1));
}

EXPORT_SYMBOL(get_tree_bdev);
EXPORT_SYMBOL(mount_bdev);
EXPORT_SYMBOL(setup_bdev_super);
EXPORT_SYMBOL(super_setup_bdi);
EXPORT_SYMBOL(super_setup_bdi_name);

}  // namespace orvek
