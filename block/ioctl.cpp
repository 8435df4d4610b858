// The ioctls of block-device files: sizes, block sizes, the read-only
// state, readahead, partition-table changes, discarding and zeroing
// ranges, persistent reservations and geometry. Anything else goes to the
// disk's driver.
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/blkdev_abi.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/rwsem.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

#include "blk.h"

namespace orvek {

namespace {

// Result stores of the commands: 0, or -EFAULT with nothing stored.
int put_int(unsigned long arg, int val) { return put_user(val, user_ptr<int>(arg)); }
// Each helper writes exactly the width its command promises. A wider one would overwrite memory
// next to the caller's variable, and a narrower one would leave part of it unset.
int put_uint(unsigned long arg, unsigned int val) { return put_user(val, user_ptr<unsigned int>(arg)); }
int put_ushort(unsigned long arg, unsigned short val) { return put_user(val, user_ptr<unsigned short>(arg)); }
int put_u64(unsigned long arg, u64 val) { return put_user(val, user_ptr<u64>(arg)); }

// Serves three commands: kind 0 discards, 1 erases securely and 2 writes zeroes. Support is
// checked before the range is read, so an unsupported command gives -EOPNOTSUPP even with a bad
// pointer. All checks are done before the locks are taken.
int blk_ioctl_range(block_device* bdev, blk_mode_t mode, unsigned long arg, int kind)
{
    if (!(mode & BLK_OPEN_WRITE))
        return -EBADF;
    if (kind == 0 && !bdev_max_discard_sectors(bdev))
        return -EOPNOTSUPP;
    if (kind == 1 && !bdev_max_secure_erase_sectors(bdev))
        return -EOPNOTSUPP;
    blk_ioc_range r;
    if (copy_from_user(&r, user_ptr<void>(arg), sizeof r))
        return -EFAULT;
    u64 start = r.start, len = r.length;
    // The OR tests both values at once: start 4096 with length 700 fails because 700 is not a
    // multiple of 512.
    if ((start | len) & 511)
        return -EINVAL;
    u64 size = u64(bdev_nr_sectors(bdev)) << 9;
    u64 end;
    if (kind == 2) {
        // The inclusive end also rejects a length of 0: start 4096 gives 4095, which is below
        // start, and start 0 wraps to the largest value, beyond any size.
        end = start + len - 1;
        if (end >= size || end < start)
            return -EINVAL;
    } else {
        // A sum that wraps shows up as an end below start. On a device of 1048576 bytes, start
        // 1044480 and length 4096 end exactly at the size and pass; the end then becomes 1048575,
        // the last byte, as truncate_bdev_range expects.
        end = start + len;
        if (end < start || end > size)
            return -EINVAL;
        end -= 1;
    }
    inode* ino = bdev->bd_inode;
    // Both locks stay held until the device operation returns. Otherwise a write or a page fault
    // could bring old data back into the cache after the truncation.
    rwsem_write_guard g1(&ino->i_rwsem);
    rwsem_write_guard g2(&ino->i_mapping->invalidate_lock);
    int err = truncate_bdev_range(bdev, mode, loff_t(start), loff_t(end));
    if (err)
        return err;
    switch (kind) {
    case 0:
        return blkdev_issue_discard(bdev, start >> 9, len >> 9, GFP_KERNEL);
    case 1:
        return blkdev_issue_secure_erase(bdev, start >> 9, len >> 9, GFP_KERNEL);
    default:
        return blkdev_issue_zeroout(bdev, start >> 9, len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
    }
}

// Reservations cover the whole device, so a partition is refused even to an administrator. On a
// whole disk either the capability or a descriptor open for writing is enough.
bool blkdev_pr_allowed(block_device* bdev, blk_mode_t mode)
{
    if (bdev_is_partition(bdev))
        return false;
    return capable(CAP_SYS_ADMIN) || (mode & BLK_OPEN_WRITE);
}

// Preempts (or, with abort, preempts and aborts) the reservation held
// under old_key, for a caller blkdev_pr has already let through.
int blkdev_pr_preempt(block_device* bdev, const blk_pr_ops* ops, unsigned long arg, bool abort)
{
    blk_pr_preempt p;
    if (!ops->pr_preempt)
        return -EOPNOTSUPP;
    if (copy_from_user(&p, user_ptr<void>(arg), sizeof p))
        return -EFAULT;
    if (p.flags)
        return -EOPNOTSUPP;
    return ops->pr_preempt(bdev, p.old_key, p.new_key, p.type, abort);
}

// Permission comes before support, so an unprivileged caller gets -EPERM whether or not the driver
// has pr_ops. Each command then checks for its operation, copies the argument and refuses flags it
// does not know.
int blkdev_pr(block_device* bdev, blk_mode_t mode, unsigned cmd, unsigned long arg)
{
    const blk_pr_ops* ops = bdev->bd_disk->fops->pr_ops;
    if (!blkdev_pr_allowed(bdev, mode))
        return -EPERM;
    if (!ops)
        return -EOPNOTSUPP;
    switch (cmd) {
    case BLK_IOC_PR_REGISTER: {
        blk_pr_registration r;
        if (!ops->pr_register)
            return -EOPNOTSUPP;
        if (copy_from_user(&r, user_ptr<void>(arg), sizeof r))
            return -EFAULT;
        // Only 0 and 1 are accepted and handed on to the driver.
        if (r.flags > 1)
            return -EOPNOTSUPP;
        return ops->pr_register(bdev, r.old_key, r.new_key, r.flags);
    }
    case BLK_IOC_PR_RESERVE: {
        blk_pr_reservation r;
        if (!ops->pr_reserve)
            return -EOPNOTSUPP;
        if (copy_from_user(&r, user_ptr<void>(arg), sizeof r))
            return -EFAULT;
        if (r.flags > 1)
            return -EOPNOTSUPP;
        return ops->pr_reserve(bdev, r.key, r.type, r.flags);
    }
    case BLK_IOC_PR_RELEASE: {
        blk_pr_reservation r;
        if (!ops->pr_release)
            return -EOPNOTSUPP;
        if (copy_from_user(&r, user_ptr<void>(arg), sizeof r))
            return -EFAULT;
        if (r.flags)
            return -EOPNOTSUPP;
        return ops->pr_release(bdev, r.key, r.type);
    }
    case BLK_IOC_PR_PREEMPT:
        return blkdev_pr_preempt(bdev, ops, arg, false);
    case BLK_IOC_PR_PREEMPT_ABORT:
        return blkdev_pr_preempt(bdev, ops, arg, true);
    // blkdev_common_ioctl passes on six commands, so only BLK_IOC_PR_CLEAR ends up here. A command
    // added there needs its own case, or it would clear the reservations.
    default: {
        blk_pr_clear c;
        if (!ops->pr_clear)
            return -EOPNOTSUPP;
        if (copy_from_user(&c, user_ptr<void>(arg), sizeof c))
            return -EFAULT;
        if (c.flags)
            return -EOPNOTSUPP;
        return ops->pr_clear(bdev, c.key);
    }
    }
}

int blkdev_flushbuf(block_device* bdev, unsigned long)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    {
        // Keeps the holder from changing between the test of its operations and the call. A holder
        // with sync writes out its own state too; otherwise only the device's cached pages are
        // written.
        mutex_guard g(&bdev->bd_holder_lock);
        if (bdev->bd_holder_ops && bdev->bd_holder_ops->sync)
            bdev->bd_holder_ops->sync(bdev);
        else
            sync_blockdev(bdev);
    }
    // Comes after the sync, so that the pages are clean and can be dropped.
    invalidate_bdev(bdev);
    return 0;
}

int blkdev_roset(block_device* bdev, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    int n;
    if (copy_from_user(&n, user_ptr<void>(arg), sizeof n))
        return -EFAULT;
    // The driver can refuse, and bd_read_only changes only after it has agreed.
    if (bdev->bd_disk->fops->set_read_only) {
        int ret = bdev->bd_disk->fops->set_read_only(bdev, n != 0);
        if (ret)
            return ret;
    }
    bdev->bd_read_only = n != 0;
    return 0;
}

int blkdev_getgeo(block_device* bdev, unsigned long arg)
{
    gendisk* disk = bdev->bd_disk;
    if (!arg)
        return -EINVAL;
    if (!disk->fops->getgeo)
        return -ENOTTY;
    // The whole structure is copied out, so it is zeroed first; fields the driver leaves alone
    // would otherwise carry old stack contents. start is filled in before the call, so a driver
    // can replace it.
    disk_geometry geo = {};
    geo.start = u32(bdev->bd_start_sect);
    int ret = disk->fops->getgeo(bdev, &geo);
    if (ret)
        return ret;
    if (copy_to_user(user_ptr<void>(arg), &geo, sizeof geo))
        return -EFAULT;
    return 0;
}

int blkdev_bszset(block_device* bdev, blk_mode_t mode, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!arg)
        return -EINVAL;
    int n;
    if (copy_from_user(&n, user_ptr<void>(arg), sizeof n))
        return -EFAULT;
    if (mode & BLK_OPEN_EXCL)
        return set_blocksize(bdev, n);
    // Only the address of this variable is used, as a holder unique to this call. The short
    // exclusive open keeps the block size from changing under a mounted file system or another
    // holder, and its failure is reported as -EBUSY.
    int holder;
    block_device* b = blkdev_get_by_dev(bdev->bd_dev, mode, &holder, nullptr);
    if (IS_ERR(b))
        return -EBUSY;
    int ret = set_blocksize(bdev, n);
    blkdev_put(b, &holder);
    return ret;
}

// The commands shared by every caller; ENOIOCTLCMD passes one on.
int blkdev_common_ioctl(block_device* bdev, blk_mode_t mode, unsigned cmd, unsigned long arg)
{
    // May be null, so the commands that read its limits have fallback values.
    request_queue* q = bdev_get_queue(bdev);
    switch (cmd) {
    case BLK_IOC_FLUSH:
        return blkdev_flushbuf(bdev, arg);
    case BLK_IOC_SET_RO:
        return blkdev_roset(bdev, arg);
    case BLK_IOC_DISCARD:
        return blk_ioctl_range(bdev, mode, arg, 0);
    case BLK_IOC_SECURE_DISCARD:
        return blk_ioctl_range(bdev, mode, arg, 1);
    case BLK_IOC_ZEROOUT:
        return blk_ioctl_range(bdev, mode, arg, 2);
    case BLK_IOC_GET_DISKSEQ:
        return put_u64(arg, bdev->bd_disk->diskseq);
    case BLK_IOC_GET_ZONE_SECTORS:
    case BLK_IOC_GET_NR_ZONES:
        return put_uint(arg, 0);
    case BLK_IOC_REPORT_ZONE:
    case BLK_IOC_RESET_ZONE:
    case BLK_IOC_OPEN_ZONE:
    case BLK_IOC_CLOSE_ZONE:
    case BLK_IOC_FINISH_ZONE:
        return -ENOTTY;
    case BLK_IOC_GET_RO:
        return put_int(arg, bdev_read_only(bdev) ? 1 : 0);
    case BLK_IOC_GET_LOGICAL_BS:
        return put_int(arg, int(bdev_logical_block_size(bdev)));
    case BLK_IOC_PHYS_BS:
        return put_uint(arg, q ? q->limits.physical_block_size : 512);
    case BLK_IOC_IO_MIN:
        return put_uint(arg, q ? q->limits.io_min : 0);
    case BLK_IOC_IO_OPT:
        return put_uint(arg, q ? q->limits.io_opt : 0);
    case BLK_IOC_ALIGN_OFFSET:
        return put_int(arg, bdev_alignment_offset(bdev));
    case BLK_IOC_DISCARD_ZEROES:
        return put_uint(arg, 0);
    case BLK_IOC_GET_MAX_SECTORS: {
        unsigned max = q ? q->limits.max_sectors : 0;
        // The result has 16 bits, so 70000 sectors are reported as 65535 and do not wrap to 4464.
        return put_ushort(arg, (unsigned short)(max > 0xffff ? 0xffff : max));
    }
    case BLK_IOC_ROTATIONAL:
        return put_ushort(arg, (q && test_bit(QF_NONROT, &q->queue_flags)) ? 0 : 1);
    case BLK_IOC_SET_RA:
    case BLK_IOC_SET_FS_RA:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        // The argument counts 512-byte units: 256 becomes 32 pages, and 4 rounds down to 0. The
        // value belongs to the disk, so setting it through a partition affects the whole disk.
        bdev->bd_disk->bdi->ra_pages = u32(arg * 512) / 4096;
        return 0;
    case BLK_IOC_RESCAN:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (bdev_is_partition(bdev))
            return -EINVAL;
        // The mode goes along so that an exclusive opener is not blocked by its own claim.
        return disk_scan_partitions(bdev->bd_disk, mode);
    case BLK_IOC_TRACE_START:
    case BLK_IOC_TRACE_STOP:
    case BLK_IOC_TRACE_TEARDOWN:
        return -ENOTTY;
    case BLK_IOC_PR_REGISTER:
    case BLK_IOC_PR_RESERVE:
    case BLK_IOC_PR_RELEASE:
    case BLK_IOC_PR_PREEMPT:
    case BLK_IOC_PR_PREEMPT_ABORT:
    case BLK_IOC_PR_CLEAR:
        return blkdev_pr(bdev, mode, cmd, arg);
    default:
        return -ENOIOCTLCMD;
    }
}

}  // namespace

long blkdev_ioctl(file* f, unsigned cmd, unsigned long arg)
{
    // The mapping's host is used because the file's own inode may be the device node in some other
    // file system.
    block_device* bdev = I_BDEV(f->f_mapping->host);
    blk_mode_t mode = file_to_blk_mode(f);
    switch (cmd) {
    case BLK_IOC_GET_GEOMETRY:
        return blkdev_getgeo(bdev, arg);
    case BLK_IOC_PARTITION: {
        blk_ioc_part_arg a;
        if (copy_from_user(&a, user_ptr<void>(arg), sizeof a))
            return -EFAULT;
        // The structure carries the user pointer as an integer, so it is converted back here.
        return blkpg_do_ioctl(bdev, reinterpret_cast<void __user*>(static_cast<unsigned long>(a.data)), a.op);
    }
    case BLK_IOC_GET_RA:
    case BLK_IOC_GET_FS_RA:
        if (!arg)
            return -EINVAL;
        return put_uint(arg, u32(bdev->bd_disk->bdi->ra_pages * 4096) / 512);
    case BLK_IOC_GET_SIZE:
        // The result has 32 bits, so the largest size it can report is 4294967295 sectors, 512
        // bytes short of 2 TiB. BLK_IOC_GET_SIZE64 covers larger devices and answers in bytes.
        if (bdev_nr_sectors(bdev) > 0xffffffffull)
            return -EFBIG;
        return put_uint(arg, u32(bdev_nr_sectors(bdev)));
    case BLK_IOC_GET_SOFT_BS:
        return put_int(arg, 1 << bdev->bd_inode->i_blkbits);
    case BLK_IOC_SET_SOFT_BS:
        return blkdev_bszset(bdev, mode, arg);
    case BLK_IOC_GET_SIZE64:
        return put_u64(arg, u64(bdev_nr_sectors(bdev)) << 9);
    case BLK_IOC_TRACE_SETUP:
        return -ENOTTY;
    default:
        break;
    }
    int ret = blkdev_common_ioctl(bdev, mode, cmd, arg);
    if (ret != -ENOIOCTLCMD)
        return ret;
    // The driver sees only commands that neither switch handled, so it cannot override a common
    // one.
    if (!bdev->bd_disk->fops->ioctl)
        return -ENOTTY;
    return bdev->bd_disk->fops->ioctl(bdev, mode, cmd, arg);
}

}  // namespace orvek
