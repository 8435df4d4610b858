// Block-device records and the "bdev" pseudo file system that holds their
// inodes (each inode's page cache is its device's buffer cache), opening
// and closing devices, exclusive claims, freezing, block sizes and writing
// devices back.
//
// Locking: a disk's open_mutex serialises opens, closes and scans; inside
// it bdev_lock guards every claim field of every record; inside that a
// record's bd_holder_lock guards its holder against the holder callbacks.
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/path.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/kstat.h>
#include <orvek/swap.h>
#include <orvek/sysfs.h>
#include <orvek/wait.h>

#include "blk.h"

namespace orvek {

namespace {

// A record and its inode in one object of bdev_cachep.
struct bdev_inode {
    // The record comes first and the inode second, but the code relies on neither position: BDEV_I
    // goes from inode to object by member offset, and I_BDEV goes through i_private.
    block_device bdev;
    inode vfs_inode;
};

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;
constexpr unsigned SB_I_CGROUPWB = 1;

kmem_cache* bdev_cachep;
DEFINE_MUTEX(bdev_lock);
// Woken whenever a half-way claim is finished or aborted.
DECLARE_WAIT_QUEUE_HEAD(bdev_claim_wq);

// Valid just for inodes that bdev_alloc_inode handed out, since it steps back from the inode to
// the object around it.
bdev_inode* BDEV_I(inode* ino) { return container_of(ino, bdev_inode, vfs_inode); }

inode* bdev_alloc_inode(superblock* sb)
{
    auto* ei = static_cast<bdev_inode*>(kmem_cache_alloc_lru(bdev_cachep, &sb->s_inode_lru, GFP_KERNEL));
    if (!ei)
        return nullptr;
    // Only the record is cleared. The inode behind it keeps the state init_once gave it when the
    // slab object was constructed, and a memset over the whole object would destroy that. The
    // zeroes matter later: bdev_free_inode passes pointers to kfree that may never have been
    // filled in.
    memset(static_cast<void*>(&ei->bdev), 0, sizeof ei->bdev);
    return &ei->vfs_inode;
}

void bdev_free_inode(inode* ino)
{
    // The record for the whole device owns the gendisk and its reference on the bdi, so both go
    // with that record. A partition shares the same bd_disk pointer and must leave it alone.
    // Minors of the extended major are handed back here, so such a number stays taken until the
    // inode itself is freed.
    block_device* bdev = I_BDEV(ino);
    kfree(bdev->bd_meta_info);
    if (!bdev_is_partition(bdev)) {
        if (bdev->bd_disk && bdev->bd_disk->bdi)
            bdi_put(bdev->bd_disk->bdi);
        kfree(bdev->bd_disk);
    }
    if (MAJOR(bdev->bd_dev) == BLOCK_EXT_MAJOR)
        blk_free_ext_minor(MINOR(bdev->bd_dev));
    kmem_cache_free(bdev_cachep, BDEV_I(ino));
}

void bdev_evict_inode(inode* ino)
{
    // The cached pages go first, then the buffers still attached to the inode, and clear_inode
    // comes last, once nothing refers to the mapping any more.
    truncate_inode_pages_final(&ino->i_data);
    invalidate_inode_buffers(ino);
    clear_inode(ino);
}

void init_once(void* data)
{
    auto* ei = static_cast<bdev_inode*>(data);
    inode_init_once(&ei->vfs_inode);
}

const superblock_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .free_inode = bdev_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

int bd_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, BDEVFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    fc->s_iflags |= SB_I_CGROUPWB;
    ctx->ops = &bdev_sops;
    return 0;
}

constinit fs_type bd_type = {
    .name = "bdev",
    .init_fs_context = bd_init_fs_context,
    .kill_sb = kill_anon_super,
};

// The exponent of a block size, never below 9: 512 gives 9, 4096 gives 12. A size that is no power
// of two is rounded up, so 3000 gives 12.
unsigned blksize_bits(unsigned size)
{
    unsigned bits = 9;
    while ((1u << bits) < size)
        ++bits;
    return bits;
}

void set_init_blocksize(block_device* bdev)
{
    // Picks the largest block size, from the logical block size up to a page, that divides the
    // device size, so that the last block is not cut off. With 512-byte logical blocks and a size
    // of 1049600 bytes (1 MiB + 1024), bit 512 is clear and bsize doubles to 1024; bit 1024 is
    // set, so the loop stops and i_blkbits becomes 10.
    unsigned bsize = bdev_logical_block_size(bdev);
    loff_t size = bdev->bd_inode->i_size;
    while (bsize < PAGE_SIZE) {
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    bdev->bd_inode->i_blkbits = u8(blksize_bits(bsize));
}

void kill_bdev(block_device* bdev)
{
    // Throws the cache away, dirty pages included. Callers that want the data kept must run
    // sync_blockdev first, as blkdev_flush_mapping and set_blocksize do. The buffer-head LRUs are
    // emptied beforehand because they hold references to buffers on these pages.
    address_space* mapping = bdev->bd_inode->i_mapping;
    if (!mapping->nr_pages)
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

void blkdev_flush_mapping(block_device* bdev)
{
    WARN_ON_ONCE(bdev->bd_holders);
    sync_blockdev(bdev);
    kill_bdev(bdev);
    inode* ino = bdev->bd_inode;
    // Writes the inode until it is clean or a write succeeds. A failing write is retried for as
    // long as the inode stays dirty, with a rate-limited warning for the failures.
    while (ino->i_state & I_DIRTY_ALL) {
        int err = write_inode_now(ino, true);
        if (!err)
            break;
        pr_warn_ratelimited("VFS: Dirty inode writeback failed for block device %pg (err=%d).\n", bdev, err);
    }
}

int blkdev_get_whole(block_device* bdev, blk_mode_t mode)
{
    // Runs under the disk's open_mutex. The driver's open is called for every open, partitions
    // included, and blkdev_put_whole pairs it with release. Nothing after the driver's open can
    // fail here, so no undo is needed.
    gendisk* disk = bdev->bd_disk;
    if (disk->fops->open) {
        int ret = disk->fops->open(disk, mode);
        if (ret) {
            // Without a medium the open still fails, but a pending scan is carried out with the
            // invalidate argument set before the error is returned.
            if (ret == -ENOMEDIUM && test_bit(GD_NEED_PART_SCAN, &disk->state))
                bdev_disk_changed(disk, true);
            return ret;
        }
    }
    // The block size is derived from the device size just for the first opener; later openers must
    // not undo a size chosen with set_blocksize.
    if (!atomic_read(&bdev->bd_openers))
        set_init_blocksize(bdev);
    if (test_bit(GD_NEED_PART_SCAN, &disk->state))
        bdev_disk_changed(disk, false);
    atomic_inc(&bdev->bd_openers);
    return 0;
}

void blkdev_put_whole(block_device* bdev)
{
    // bd_openers of a whole device also counts the opens of its partitions, so the whole device's
    // cache is flushed when the last of them all goes. The flush comes before release, while the
    // driver still has the device open.
    if (atomic_dec_and_test(&bdev->bd_openers))
        blkdev_flush_mapping(bdev);
    if (bdev->bd_disk->fops->release)
        bdev->bd_disk->fops->release(bdev->bd_disk);
}

int blkdev_get_part(block_device* part, blk_mode_t mode)
{
    gendisk* disk = part->bd_disk;
    // Opening a partition opens the whole device first. That may run the partition scan, so the
    // size of the partition is looked at afterwards.
    int ret = blkdev_get_whole(bdev_whole(part), mode);
    if (ret)
        return ret;
    // An empty partition cannot be opened; the open of the whole device made above is taken back.
    if (!bdev_nr_sectors(part)) {
        blkdev_put_whole(bdev_whole(part));
        return -ENXIO;
    }
    // open_partitions counts partitions that are open, not opens: opening one partition twice
    // leaves bd_openers at 2 and adds 1 here. blkdev_put_part subtracts it again at the last
    // close.
    if (!atomic_read(&part->bd_openers)) {
        disk->open_partitions++;
        set_init_blocksize(part);
    }
    atomic_inc(&part->bd_openers);
    return 0;
}

void blkdev_put_part(block_device* part)
{
    block_device* whole = bdev_whole(part);
    // The partition's own cache is written out before the whole device is put, since that put may
    // be the driver's last release.
    if (atomic_dec_and_test(&part->bd_openers)) {
        blkdev_flush_mapping(part);
        whole->bd_disk->open_partitions--;
    }
    blkdev_put_whole(whole);
}

// Finishes a prepared claim; bdev_lock taken here.
void bd_finish_claiming(block_device* bdev, void* holder, const blk_holder_ops* hops)
{
    block_device* whole = bdev_whole(bdev);
    mutex_guard g(&bdev_lock);
    BUG_ON(!bd_may_claim(bdev, holder, hops));
    // The whole device is updated before the claimed one on purpose. For a partition, the whole
    // device gets the address of bd_may_claim as a marker meaning "some partition is claimed".
    // When bdev is the whole device itself, the marker is overwritten by the real holder a few
    // steps below, and bd_holders goes up by two, which bd_end_claim takes off again.
    whole->bd_holders++;
    whole->bd_holder = reinterpret_cast<void*>(bd_may_claim);
    bdev->bd_holders++;
    {
        mutex_guard h(&bdev->bd_holder_lock);
        bdev->bd_holder = holder;
        bdev->bd_holder_ops = hops;
    }
    // The claim in progress must be the one bd_prepare_to_claim set up for this holder. Clearing
    // it lets the waiters there check again.
    BUG_ON(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_all(&bdev_claim_wq);
}

// Ends one claim; bdev_lock taken here. True when the write holder that
// blocked event polling went.
bool bd_end_claim(block_device* bdev, void* holder)
{
    block_device* whole = bdev_whole(bdev);
    bool unblock = false;
    mutex_guard g(&bdev_lock);
    WARN_ON_ONCE(bdev->bd_holder != holder);
    // The decrements are part of the warning conditions. Both must happen before bd_holders is
    // tested, because for a whole device they hit the same counter: one claim goes from 2 to 0.
    WARN_ON_ONCE(--bdev->bd_holders < 0);
    WARN_ON_ONCE(--whole->bd_holders < 0);
    if (!bdev->bd_holders) {
        mutex_guard h(&bdev->bd_holder_lock);
        bdev->bd_holder = nullptr;
        bdev->bd_holder_ops = nullptr;
        // bd_write_holder is left set here; blkdev_put clears it after it has unblocked the
        // events.
        if (bdev->bd_write_holder)
            unblock = true;
    }
    // The marker on the whole device goes when its last claimed partition does.
    if (!whole->bd_holders)
        whole->bd_holder = nullptr;
    return unblock;
}

}  // namespace

superblock* blockdev_superblock;

block_device* I_BDEV(inode* ino) { return static_cast<block_device*>(ino->i_private); }

void bdev_cache_init()
{
    // SLAB_PANIC makes a failed creation fatal, so the result needs no check. This must run before
    // the first bdev_alloc, which takes its inode from blockdev_superblock.
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
    vfsmount* mnt = kern_mount(&bd_type);
    if (IS_ERR(mnt))
        panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = mnt->mnt_sb;
}

block_device* bdev_alloc(gendisk* disk, u8 partno)
{
    inode* ino = new_inode(blockdev_superblock);
    if (!ino)
        return nullptr;
    // The new inode is not hashed yet, so blkdev_get_no_open cannot find the device until bdev_add
    // has run.
    ino->i_mode = S_IFBLK;
    ino->i_rdev = 0;
    ino->i_data.ops = &def_blk_aops;
    ino->i_data.gfp_mask = GFP_USER;
    block_device* bdev = &BDEV_I(ino)->bdev;
    ino->i_private = bdev;
    __mutex_init(&bdev->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex", nullptr);
    __mutex_init(&bdev->bd_holder_lock, "&bdev->bd_holder_lock", nullptr);
    atomic_set(&bdev->bd_openers, 0);
    bdev->bd_partno = partno;
    bdev->bd_inode = ino;
    bdev->bd_queue = disk->queue;
    // A partition inherits the flag from the whole device, so it must already have its final value
    // on part0 when partitions are allocated.
    bdev->bd_has_submit_bio = partno ? disk->part0->bd_has_submit_bio : false;
    bdev->bd_stamp = jiffies;
    bdev->bd_disk = disk;
    return bdev;
}

void bdev_set_nr_sectors(block_device* bdev, u64 sectors)
{
    // The inode size is in bytes and bd_nr_sectors in 512-byte sectors, and the two must change
    // together: 2048 sectors make an i_size of 1048576.
    bdev->bd_inode->i_size = loff_t(sectors) << 9;
    bdev->bd_nr_sectors = sectors;
}

void bdev_add(block_device* bdev, dev_t dev)
{
    // A device that needs its pages steady while they are written makes
    // writers of its own page cache wait for writeback.
    if (bdev->bd_queue && test_bit(QF_STABLE_WRITES, &bdev->bd_queue->queue_flags))
        bdev->bd_inode->i_mapping->flags |= 1ul << MAPPING_STABLE_WRITES;
    // Hashing the inode by device number publishes it: from then on ilookup finds it. The number
    // and the flags are therefore set before.
    bdev->bd_dev = dev;
    bdev->bd_inode->i_rdev = dev;
    bdev->bd_inode->i_ino = dev;
    __insert_inode_hash(bdev->bd_inode, dev);
}

unsigned long nr_blockdev_pages()
{
    // Zero until bdev_cache_init has run. The page counts are read without locking the mappings,
    // so the sum is a snapshot.
    if (!blockdev_superblock)
        return 0;
    unsigned long ret = 0;
    spin_guard g(&blockdev_superblock->s_inode_list_lock);
    for (inode& ino : list_entries<&inode::i_sb_list>(&blockdev_superblock->s_inodes))
        ret += ino.i_mapping->nr_pages;
    return ret;
}

block_device* blkdev_get_no_open(dev_t dev)
{
    // Takes a reference on the device without opening it; blkdev_put_no_open drops it. An unknown
    // number gets one more lookup after a module request, since a driver loaded by it may have
    // added the device.
    inode* ino = ilookup(blockdev_superblock, dev);
    if (!ino) {
        blk_request_module(dev);
        ino = ilookup(blockdev_superblock, dev);
        if (ino)
            pr_warn_ratelimited("block device autoloading is deprecated and will be removed.\n");
        if (!ino)
            return nullptr;
    }
    block_device* bdev = I_BDEV(ino);
    // The inode reference keeps the record in memory while the device reference is tried. A count
    // that is already zero means the device is being released, and the caller gets null as if it
    // did not exist.
    bool got = kobject_get_unless_zero(&bdev->bd_device.kobj);
    iput(ino);
    return got ? bdev : nullptr;
}

void blkdev_put_no_open(block_device* bdev) { put_device(&bdev->bd_device); }

bool bd_may_claim(block_device* bdev, void* holder, const blk_holder_ops* hops)
{
    block_device* whole = bdev_whole(bdev);
    // Call with bdev_lock held. The same holder may claim again, provided it brings the same
    // callbacks; another holder is refused. The marker left by a claimed partition counts as
    // another holder here, so a whole device cannot be claimed while one of its partitions is.
    if (bdev->bd_holder) {
        if (bdev->bd_holder == holder) {
            if (WARN_ON_ONCE(bdev->bd_holder_ops != hops))
                return false;
            return true;
        }
        return false;
    }
    // A partition is free to claim when the whole device is unclaimed or carries just the marker,
    // so different holders can have sibling partitions. A real holder on the whole device blocks
    // them, even when the same holder asks.
    if (whole != bdev && whole->bd_holder && whole->bd_holder != reinterpret_cast<void*>(bd_may_claim))
        return false;
    return true;
}

int bd_prepare_to_claim(block_device* bdev, void* holder, const blk_holder_ops* hops)
{
    block_device* whole = bdev_whole(bdev);
    if (WARN_ON_ONCE(!holder))
        return -EINVAL;
    // Reserves the claim in bd_claiming of the whole device, so one claim at a time is under way
    // per disk. Success must be followed by bd_finish_claiming or bd_abort_claiming with the same
    // holder, or later claimers sleep forever. After a wait everything is checked again, because
    // the finished claim may now exclude this one.
    for (;;) {
        mutex_lock(&bdev_lock);
        if (!bd_may_claim(bdev, holder, hops)) {
            mutex_unlock(&bdev_lock);
            return -EBUSY;
        }
        if (!whole->bd_claiming) {
            whole->bd_claiming = holder;
            mutex_unlock(&bdev_lock);
            return 0;
        }
        void* claiming = whole->bd_claiming;
        mutex_unlock(&bdev_lock);
        wait_event(bdev_claim_wq, READ_ONCE(whole->bd_claiming) != claiming);
    }
}

void bd_abort_claiming(block_device* bdev, void* holder)
{
    block_device* whole = bdev_whole(bdev);
    mutex_guard g(&bdev_lock);
    BUG_ON(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_all(&bdev_claim_wq);
}

block_device* blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void* holder, const blk_holder_ops* hops)
{
    block_device* bdev = blkdev_get_no_open(dev);
    if (!bdev)
        return ERR_PTR<block_device>(-ENXIO);
    gendisk* disk = bdev->bd_disk;
    // The claim is prepared before open_mutex is taken, because it may sleep until another opener,
    // which needs that mutex, has finished its claim.
    if (holder) {
        mode |= BLK_OPEN_EXCL;
        int ret = bd_prepare_to_claim(bdev, holder, hops);
        if (ret) {
            blkdev_put_no_open(bdev);
            return ERR_PTR<block_device>(ret);
        }
    } else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL)) {
        blkdev_put_no_open(bdev);
        return ERR_PTR<block_device>(-EIO);
    }
    disk_block_events(disk);
    bool unblock_events = true;
    bool module_held = false;
    int ret = -ENXIO;
    mutex_lock(&disk->open_mutex);
    // The disk may have been removed since the lookup, so it is checked again under open_mutex.
    // The module reference lasts as long as the open and is dropped in blkdev_put.
    if (disk_live(disk) && try_module_get(disk->fops->owner)) {
        module_held = true;
        ret = bdev_is_partition(bdev) ? blkdev_get_part(bdev, mode) : blkdev_get_whole(bdev, mode);
    }
    if (ret) {
        // module_held tells a driver that refused the open from a disk or module that was already
        // gone, where no module reference was taken.
        if (module_held)
            module_put(disk->fops->owner);
        if (holder)
            bd_abort_claiming(bdev, holder);
        mutex_unlock(&disk->open_mutex);
        disk_unblock_events(disk);
        blkdev_put_no_open(bdev);
        return ERR_PTR<block_device>(ret);
    }
    if (holder) {
        // The claim becomes real only after the open succeeded, and still under open_mutex, so a
        // close cannot come in between.
        bd_finish_claiming(bdev, holder, hops);
        // On disks with this flag the first exclusive writer leaves the events blocked for as long
        // as it holds the claim. bd_write_holder records that debt so that it is paid once, when
        // blkdev_put sees the last claim end.
        if ((mode & BLK_OPEN_WRITE) && !bdev->bd_write_holder &&
            (disk->event_flags & DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE)) {
            bdev->bd_write_holder = true;
            unblock_events = false;
        }
    }
    mutex_unlock(&disk->open_mutex);
    if (unblock_events)
        disk_unblock_events(disk);
    return bdev;
}

bdev_handle* bdev_open_by_dev(dev_t dev, blk_mode_t mode, void* holder, const blk_holder_ops* hops)
{
    // Allocated before the open, so running out of memory never leaves an open to undo. The holder
    // is kept so that bdev_release closes with the same one.
    auto* handle = static_cast<bdev_handle*>(kmalloc(sizeof(bdev_handle), GFP_KERNEL));
    if (!handle)
        return ERR_PTR<bdev_handle>(-ENOMEM);
    block_device* bdev = blkdev_get_by_dev(dev, mode, holder, hops);
    if (IS_ERR(bdev)) {
        kfree(handle);
        return ERR_CAST<bdev_handle>(bdev);
    }
    handle->bdev = bdev;
    handle->holder = holder;
    return handle;
}

int lookup_bdev(const char* pathname, dev_t* dev)
{
    if (!pathname || !*pathname)
        return -EINVAL;
    path p;
    int error = kern_path(pathname, LOOKUP_FOLLOW, &p);
    if (error)
        return error;
    // *dev is written only on success. Every outcome from here on leaves through path_put.
    inode* ino = d_backing_inode(p.dentry);
    if (!S_ISBLK(ino->i_mode))
        error = -ENOTBLK;
    else if (!may_open_dev(&p))
        error = -EACCES;
    else
        *dev = ino->i_rdev;
    path_put(&p);
    return error;
}

block_device* blkdev_get_by_path(const char* path, blk_mode_t mode, void* holder, const blk_holder_ops* hops)
{
    dev_t dev;
    int error = lookup_bdev(path, &dev);
    if (error)
        return ERR_PTR<block_device>(error);
    block_device* bdev = blkdev_get_by_dev(dev, mode, holder, hops);
    // Whether the device is read-only is checked after the open, so a refusal has to close it
    // again, which also ends the claim.
    if (!IS_ERR(bdev) && (mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, holder);
        return ERR_PTR<block_device>(-EACCES);
    }
    return bdev;
}

bdev_handle* bdev_open_by_path(const char* path, blk_mode_t mode, void* holder, const blk_holder_ops* hops)
{
    dev_t dev;
    int error = lookup_bdev(path, &dev);
    if (error)
        return ERR_PTR<bdev_handle>(error);
    bdev_handle* handle = bdev_open_by_dev(dev, mode, holder, hops);
    if (!IS_ERR(handle) && (mode & BLK_OPEN_WRITE) && bdev_read_only(handle->bdev)) {
        bdev_release(handle);
        return ERR_PTR<bdev_handle>(-EACCES);
    }
    return handle;
}

void blkdev_put(block_device* bdev, void* holder)
{
    gendisk* disk = bdev->bd_disk;
    // A long writeback of the last close runs outside the mutex.
    if (atomic_read(&bdev->bd_openers) == 1)
        sync_blockdev(bdev);
    {
        mutex_guard guard(&disk->open_mutex);
        // The claim ends before the open is dropped, because blkdev_flush_mapping warns when
        // holders remain.
        if (holder && bd_end_claim(bdev, holder)) {
            disk_unblock_events(disk);
            bdev->bd_write_holder = false;
        }
        disk_flush_events(disk, 1);
        if (bdev_is_partition(bdev))
            blkdev_put_part(bdev);
        else
            blkdev_put_whole(bdev);
    }
    // The device reference goes last: bdev and its disk are still used up to this point.
    module_put(disk->fops->owner);
    blkdev_put_no_open(bdev);
}

void bdev_release(bdev_handle* handle)
{
    blkdev_put(handle->bdev, handle->holder);
    kfree(handle);
}

int truncate_bdev_range(block_device* bdev, blk_mode_t mode, loff_t lstart, loff_t lend)
{
    // The address of this function serves as a holder nobody else uses. The temporary claim keeps
    // exclusive openers out while pages are discarded; a caller that opened with BLK_OPEN_EXCL
    // already has that protection.
    void* self = reinterpret_cast<void*>(truncate_bdev_range);
    if (!(mode & BLK_OPEN_EXCL)) {
        // Someone else holds the device, so its pages are not simply truncated: they are
        // invalidated, and the result tells whether that worked. The range is inclusive in pages:
        // with 4 KiB pages, bytes 4096 to 8191 become page 1 to page 1.
        if (bd_prepare_to_claim(bdev, self, nullptr))
            return invalidate_inode_pages2_range(bdev->bd_inode->i_mapping, (unsigned long)(lstart >> PAGE_SHIFT),
                                                 (unsigned long)(lend >> PAGE_SHIFT));
    }
    truncate_inode_pages_range(bdev->bd_inode->i_mapping, lstart, lend);
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(bdev, self);
    return 0;
}

void bdev_mark_dead(block_device* bdev, bool surprise)
{
    // The lock stays held across the callback, since bd_end_claim needs it to clear the holder;
    // the holder cannot vanish while it is being told. Without a callback the device is written
    // back here, except on a surprise removal.
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->mark_dead) {
        bdev->bd_holder_ops->mark_dead(bdev, surprise);
        mutex_unlock(&bdev->bd_holder_lock);
    } else {
        mutex_unlock(&bdev->bd_holder_lock);
        if (!surprise)
            sync_blockdev(bdev);
    }
    invalidate_bdev(bdev);
}

int sync_blockdev(block_device* bdev)
{
    if (!bdev)
        return 0;
    // The end is the largest positive loff_t, so the whole device is covered.
    return filemap_write_and_wait_range(bdev->bd_inode->i_mapping, 0, loff_t(~0ull >> 1));
}

int sync_blockdev_nowait(block_device* bdev)
{
    if (!bdev)
        return 0;
    return filemap_flush(bdev->bd_inode->i_mapping);
}

int sync_blockdev_range(block_device* bdev, loff_t lstart, loff_t lend)
{
    return filemap_write_and_wait_range(bdev->bd_inode->i_mapping, lstart, lend);
}

void invalidate_bdev(block_device* bdev)
{
    address_space* mapping = bdev->bd_inode->i_mapping;
    // Gentler than kill_bdev: pages that are dirty or in use stay. The buffer LRUs and the per-CPU
    // page batches are drained first because their references would make idle pages look busy.
    if (mapping->nr_pages) {
        invalidate_bh_lrus();
        lru_add_drain_all();
        invalidate_mapping_pages(mapping, 0, ~0ul);
    }
}

void sync_bdevs(bool wait)
{
    // One call does half the work: without wait it starts writeback, with wait it waits for
    // writeback already started. A full sync therefore takes a call with false and then one with
    // true. Waiting keeps recorded errors for whoever checks them later.
    if (!blockdev_superblock)
        return;
    inode* old_inode = nullptr;
    spin_lock(&blockdev_superblock->s_inode_list_lock);
    for (inode& ino : list_entries<&inode::i_sb_list>(&blockdev_superblock->s_inodes)) {
        address_space* mapping = ino.i_mapping;
        spin_lock(&ino.i_lock);
        // Inodes being set up or torn down must not gain a reference, and i_lock keeps that state
        // still until __iget has taken one. Devices with nothing cached are passed over.
        if ((ino.i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->nr_pages) {
            spin_unlock(&ino.i_lock);
            continue;
        }
        __iget(&ino);
        spin_unlock(&ino.i_lock);
        spin_unlock(&blockdev_superblock->s_inode_list_lock);
        // The reference keeps this inode on the list while we sleep; the
        // previous one is dropped here, outside the list lock.
        iput(old_inode);
        old_inode = &ino;
        block_device* bdev = I_BDEV(&ino);
        {
            mutex_guard g(&bdev->bd_disk->open_mutex);
            // A device without openers was flushed at its last close; open_mutex keeps it from
            // being opened or closed meanwhile.
            if (atomic_read(&bdev->bd_openers)) {
                if (wait)
                    filemap_fdatawait_keep_errors(mapping);
                else
                    filemap_fdatawrite(mapping);
            }
        }
        spin_lock(&blockdev_superblock->s_inode_list_lock);
    }
    spin_unlock(&blockdev_superblock->s_inode_list_lock);
    iput(old_inode);
}

int freeze_bdev(block_device* bdev)
{
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    // Freezes nest: the first does the work and later ones just count. A failed freeze takes its
    // count back, so the device does not look frozen.
    if (++bdev->bd_fsfreeze_count > 1)
        return 0;
    superblock* sb = get_active_super(bdev);
    if (sb) {
        int error = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE)
                                           : freeze_super(sb, FREEZE_HOLDER_USERSPACE);
        deactivate_super(sb);
        if (error) {
            bdev->bd_fsfreeze_count--;
            return error;
        }
        bdev->bd_fsfreeze_sb = sb;
    }
    // Also reached when no file system is mounted on the device; bd_fsfreeze_sb then stays unset
    // and the last thaw has nothing to do.
    sync_blockdev(bdev);
    return 0;
}

int thaw_bdev(block_device* bdev)
{
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        return -EINVAL;
    // After two freezes the first thaw goes from 2 to 1 and leaves the file system frozen.
    if (--bdev->bd_fsfreeze_count > 0)
        return 0;
    superblock* sb = bdev->bd_fsfreeze_sb;
    if (!sb)
        return 0;
    int error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE)
                                     : thaw_super(sb, FREEZE_HOLDER_USERSPACE);
    // If the file system cannot be thawed, the count goes back up and the superblock pointer
    // stays, so the thaw can be tried again.
    if (error)
        bdev->bd_fsfreeze_count++;
    else
        bdev->bd_fsfreeze_sb = nullptr;
    return error;
}

int set_blocksize(block_device* bdev, int size)
{
    // A power of two shares no bit with the number below it: 3072 & 3071 is 2048, so 3072 is
    // refused. Zero already fails the lower limit.
    if (size > int(PAGE_SIZE) || size < 512 || (size & (size - 1)))
        return -EINVAL;
    if (unsigned(size) < bdev_logical_block_size(bdev))
        return -EINVAL;
    inode* ino = bdev->bd_inode;
    if (ino->i_blkbits == blksize_bits(unsigned(size)))
        return 0;
    rwsem_write_guard g1(&ino->i_rwsem);
    rwsem_write_guard g2(&ino->i_mapping->invalidate_lock);
    // Cached buffers have the old block size, so they must go before i_blkbits changes, and dirty
    // data has to be written first because kill_bdev discards it. Both locks are held across the
    // switch.
    sync_blockdev(bdev);
    kill_bdev(bdev);
    ino->i_blkbits = u8(blksize_bits(unsigned(size)));
    kill_bdev(bdev);
    return 0;
}

int sb_set_blocksize(superblock* sb, int size)
{
    // Unlike set_blocksize, zero means failure here and success returns the size. The superblock
    // fields change only once the device has accepted it.
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = unsigned(size);
    sb->s_blocksize_bits = u8(blksize_bits(unsigned(size)));
    return size;
}

int sb_min_blocksize(superblock* sb, int size)
{
    int minsize = int(bdev_logical_block_size(sb->s_bdev));
    // A request for 1024 on a device with 4096-byte logical blocks becomes 4096; callers must use
    // the returned size.
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

void bdev_statx_dioalign(inode* ino, kstat* stat)
{
    // The inode passed in may be a device node in another file system, so the device is looked up
    // by i_rdev. If it is gone, stat is left untouched and STATX_DIOALIGN stays unset.
    block_device* bdev = blkdev_get_no_open(ino->i_rdev);
    if (!bdev)
        return;
    // The DMA alignment is a mask: 511 means 512 bytes.
    stat->dio_mem_align = bdev_dma_alignment(bdev) + 1;
    stat->dio_offset_align = bdev_logical_block_size(bdev);
    stat->result_mask |= STATX_DIOALIGN;
    blkdev_put_no_open(bdev);
}

// ---- Holder links of stacked disks -------------------------------------------

namespace {

// One per pair of lower device and stacked disk, on the upper disk's slave_bdevs list and guarded
// by that disk's open_mutex. It owns one reference on holder_dir however high refcnt goes.
struct bd_holder_disk {
    list_head list;
    kobject* holder_dir;
    int refcnt;
};

bd_holder_disk* bd_find_holder_disk(block_device* bdev, gendisk* disk)
{
    for (bd_holder_disk& holder : list_entries<&bd_holder_disk::list>(&disk->slave_bdevs))
        if (holder.holder_dir == bdev->bd_holder_dir)
            return &holder;
    return nullptr;
}

}  // namespace

int bd_link_disk_holder(block_device* bdev, gendisk* disk)
{
    if (WARN_ON_ONCE(!disk->slave_dir))
        return -EINVAL;
    if (bdev->bd_disk == disk)
        return -EINVAL;
    {
        // The lower disk's removal drops the directory's own reference; the
        // link keeps one of its own.
        mutex_guard g(&bdev->bd_disk->open_mutex);
        if (!disk_live(bdev->bd_disk))
            return -ENODEV;
        // Taken while the lower disk is known to be live. This mutex is released before the upper
        // disk's is taken, so the two are never held together here.
        kobject_get(bdev->bd_holder_dir);
    }
    mutex_guard g(&disk->open_mutex);
    WARN_ON_ONCE(!bdev->bd_holder);
    bd_holder_disk* holder = bd_find_holder_disk(bdev, disk);
    // Linked before: the existing entry already owns a directory reference, so the extra one goes
    // back. Two links leave refcnt at 2 and need two unlinks.
    if (holder) {
        kobject_put(bdev->bd_holder_dir);
        holder->refcnt++;
        return 0;
    }
    holder = static_cast<bd_holder_disk*>(kzalloc(sizeof(bd_holder_disk), GFP_KERNEL));
    int ret = -ENOMEM;
    if (!holder)
        goto out_put;
    INIT_LIST_HEAD(&holder->list);
    holder->refcnt = 1;
    holder->holder_dir = bdev->bd_holder_dir;
    // Two links, one in each direction: the upper disk's slave directory points to the lower
    // device, and the lower device's holder directory points to the upper disk. If the second
    // fails the first is removed, so there are both or none.
    ret = sysfs_create_link(disk->slave_dir, &bdev->bd_device.kobj, kobject_name(&bdev->bd_device.kobj));
    if (ret)
        goto out_free;
    ret = sysfs_create_link(bdev->bd_holder_dir, &disk_to_dev(disk)->kobj, kobject_name(&disk_to_dev(disk)->kobj));
    if (ret) {
        sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->bd_device.kobj));
        goto out_free;
    }
    list_add(&holder->list, &disk->slave_bdevs);
    return 0;
// Falls through to out_put, so a failure after the allocation frees the entry and also drops the
// directory reference.
out_free:
    kfree(holder);
out_put:
    kobject_put(bdev->bd_holder_dir);
    return ret;
}

void bd_unlink_disk_holder(block_device* bdev, gendisk* disk)
{
    if (WARN_ON_ONCE(!disk->slave_dir))
        return;
    mutex_guard g(&disk->open_mutex);
    bd_holder_disk* holder = bd_find_holder_disk(bdev, disk);
    if (!WARN_ON_ONCE(!holder) && !--holder->refcnt) {
        sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->bd_device.kobj));
        sysfs_remove_link(bdev->bd_holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
        // Dropped after the link inside that directory has been removed, since this may be the
        // last reference to it.
        kobject_put(bdev->bd_holder_dir);
        list_del_init(&holder->list);
        kfree(holder);
    }
}

EXPORT_SYMBOL(bd_link_disk_holder);
EXPORT_SYMBOL(bd_prepare_to_claim);
EXPORT_SYMBOL(bd_unlink_disk_holder);

}  // namespace orvek
