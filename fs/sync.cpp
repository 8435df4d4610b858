// Pushing dirty data to storage: sync, syncfs, fsync, fdatasync and
// sync_file_range, the superblock sync of unmount, freeze and remount, and
// the emergency sync. The writing itself is inode writeback's and the page
// cache's; this file fixes the order in which they are driven.
#include "internal.h"

#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/fdtable.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

namespace orvek {

namespace {

void sync_inodes_one_sb(superblock* sb, void*)
{
    if (!sb_rdonly(sb))
        sync_inodes_sb(sb);
}

void sync_fs_one_sb(superblock* sb, void* arg)
{
    if (!sb_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_op && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, *static_cast<int*>(arg));
}

// Run twice, to catch the inodes and pages that were locked the first time.
void do_sync_work(work_struct* work)
{
    int nowait = 0;
    for (int pass = 0; pass < 2; ++pass) {
        iterate_supers(sync_inodes_one_sb, nullptr);
        iterate_supers(sync_fs_one_sb, &nowait);
        sync_bdevs(false);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

}  // namespace

int sync_filesystem(superblock* sb)
{
    // The unmount lock keeps the superblock from turning read-only or
    // read-write during the sequence.
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb_rdonly(sb))
        return 0;

    // Start writeback everywhere first, so that the integrity pass below
    // mostly waits instead of writing one inode at a time.
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    const superblock_operations* op = sb->s_op;
    if (op && op->sync_fs) {
        int ret = op->sync_fs(sb, 0);
        if (ret)
            return ret;
    }
    int ret = sync_blockdev_nowait(sb->s_bdev);
    if (ret)
        return ret;

    sync_inodes_sb(sb);
    if (op && op->sync_fs) {
        ret = op->sync_fs(sb, 1);
        if (ret)
            return ret;
    }
    return sync_blockdev(sb->s_bdev);
}

void ksys_sync()
{
    int nowait = 0;
    int wait = 1;
    wakeup_flusher_threads(WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    sync_bdevs(false);
    sync_bdevs(true);
    if (laptop_mode)
        laptop_sync_completion();
}

long sys_sync(pt_regs*)
{
    ksys_sync();
    return 0;
}

void emergency_sync()
{
    auto* work = static_cast<work_struct*>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(work, do_sync_work);
    schedule_work(work);
}

long sys_syncfs(pt_regs* regs)
{
    struct fd f = fdget(unsigned(syscall_arg(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    file* filp = fd_file(f);
    superblock* sb = filp->f_path.dentry->d_sb;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    // A writeback error since this file last looked is reported once.
    int ret2 = errseq_check_and_advance(&sb->s_wb_err, &filp->f_sb_err);
    fdput(f);
    return ret ? ret : ret2;
}

int vfs_fsync_range(file* f, loff_t start, loff_t end, int datasync)
{
    if (!f->f_op || !f->f_op->fsync)
        return -EINVAL;
    inode* ino = f->f_mapping->host;
    // fsync writes the timestamps too; fdatasync leaves timestamp-only dirt.
    if (!datasync && ino && (ino->i_state & I_DIRTY_TIME))
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, WHOLE_FILE_END, datasync); }

namespace {

long do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int ret = vfs_fsync(fd_file(f), datasync);
    fdput(f);
    return ret;
}

}  // namespace

long sys_fsync(pt_regs* regs) { return do_fsync(unsigned(syscall_arg(regs, 0)), 0); }
long sys_fdatasync(pt_regs* regs) { return do_fsync(unsigned(syscall_arg(regs, 0)), 1); }

int sync_file_range(file* f, loff_t offset, loff_t nbytes, unsigned int flags)
{
    if (flags & ~SYNC_FILE_RANGE_WRITE_AND_WAIT)
        return -EINVAL;
    // Computed unsigned: a sum past the signed range is refused below.
    loff_t endbyte = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(nbytes));
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    // Past what the page cache can index there is nothing to write; a range
    // that reaches beyond it covers the rest of the file.
    if (offset >= PAGECACHE_BYTES)
        return 0;
    if (endbyte >= PAGECACHE_BYTES)
        nbytes = 0;
    endbyte = nbytes == 0 ? WHOLE_FILE_END : endbyte - 1;

    umode_t mode = file_inode(f)->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
        return -ESPIPE;

    address_space* mapping = f->f_mapping;
    int ret = 0;
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = file_fdatawait_range(f, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        int sync_mode = (flags & SYNC_FILE_RANGE_WRITE_AND_WAIT) == SYNC_FILE_RANGE_WRITE_AND_WAIT ? WB_SYNC_ALL
                                                                                                    : WB_SYNC_NONE;
        ret = __filemap_fdatawrite_range(mapping, offset, endbyte, sync_mode);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = file_fdatawait_range(f, offset, endbyte);
    return ret;
}

long ksys_sync_file_range(int fd, s64 offset, s64 nbytes, unsigned int flags)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    long ret = sync_file_range(fd_file(f), offset, nbytes, flags);
    fdput(f);
    return ret;
}

}  // namespace orvek
