// A file system mounted on a disk: the superblock holds its device
// exclusively, shares it with a second mount of the same kind, refuses a
// frozen device, and is told when the disk goes away.
#include <string>

#include <gtest/gtest.h>

#include "fs_support.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>

namespace disk_test {
namespace {

using namespace orvek;

int syncs, shutdowns;

int tfs_sync_fs(superblock*, int)
{
    syncs++;
    return 0;
}

void tfs_shutdown(superblock*) { shutdowns++; }

const superblock_operations tfs_sops = {
    .sync_fs = tfs_sync_fs,
    .statfs = simple_statfs,
    .shutdown = tfs_shutdown,
};

int tfs_fill_super(superblock* sb, fs_context*)
{
    sb->s_op = &tfs_sops;
    sb->s_magic = 0x7e57;
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = 0x4000 | 0755;  // a directory
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    set_nlink(root, 2);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int tfs_get_tree(fs_context* fc) { return get_tree_bdev(fc, tfs_fill_super); }
const fs_context_operations tfs_ctx_ops = {.get_tree = tfs_get_tree};
int tfs_init(fs_context* fc)
{
    fc->ops = &tfs_ctx_ops;
    return 0;
}
fs_type tfs_type = {.name = "tdfs", .fs_flags = FS_REQUIRES_DEV, .init_fs_context = tfs_init, .kill_sb = kill_block_super};

struct mounted_disk {
    test_disk d;
    std::string node;
    mounted_disk() : d(opts())
    {
        EXPECT_EQ(d.add(), 0);
        node = make_node("mnt0", d.devt());
    }
    static test_disk_options opts()
    {
        test_disk_options o;
        o.name = "mnt0";
        o.flags = GENHD_FL_NO_PART;
        return o;
    }
    vfsmount* mount(int flags = 0) { return vfs_kern_mount(&tfs_type, flags, node.c_str(), nullptr); }
};

void unmount(vfsmount* m)
{
    mntput(m);
    task_work_run();
}

TEST(BlockMount, SuperblockHoldsItsDevice)
{
    wq_boot::run_in_kernel([] {
        mounted_disk t;
        vfsmount* m = t.mount();
        ASSERT_FALSE(IS_ERR(m)) << PTR_ERR(m);
        superblock* sb = m->mnt_sb;
        EXPECT_EQ(sb->s_bdev, t.d.whole());
        EXPECT_EQ(t.d.whole()->bd_holder, sb);
        EXPECT_STREQ(sb->s_id, "mnt0");
        EXPECT_EQ(sb->s_bdi, t.d.disk()->bdi);
        file* f = filp_open(t.node.c_str(), O_RDONLY | O_EXCL, 0);
        EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -EBUSY);
        // The same device with the same flags: the same superblock.
        vfsmount* m2 = t.mount();
        ASSERT_FALSE(IS_ERR(m2));
        EXPECT_EQ(m2->mnt_sb, sb);
        EXPECT_EQ(PTR_ERR(t.mount(SB_RDONLY)), -EBUSY);
        unmount(m2);
        unmount(m);
        EXPECT_EQ(t.d.whole()->bd_holder, nullptr);
        EXPECT_EQ(atomic_read(&t.d.whole()->bd_openers), 0);
    });
}

TEST(BlockMount, FrozenDeviceCannotBeMounted)
{
    wq_boot::run_in_kernel([] {
        mounted_disk t;
        ASSERT_EQ(freeze_bdev(t.d.whole()), 0);
        EXPECT_EQ(PTR_ERR(t.mount()), -EBUSY);
        EXPECT_EQ(atomic_read(&t.d.whole()->bd_openers), 0);
        ASSERT_EQ(thaw_bdev(t.d.whole()), 0);
        vfsmount* m = t.mount();
        ASSERT_FALSE(IS_ERR(m));
        unmount(m);
    });
}

TEST(BlockMount, RemovalUnderAMountedFileSystem)
{
    wq_boot::run_in_kernel([] {
        mounted_disk t;
        vfsmount* m = t.mount();
        ASSERT_FALSE(IS_ERR(m));
        syncs = shutdowns = 0;
        t.d.remove();
        // An orderly removal syncs the file system before shutting it down.
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(shutdowns, 1);
        unmount(m);
    });
}

TEST(BlockMount, SurpriseRemovalDoesNotSync)
{
    wq_boot::run_in_kernel([] {
        mounted_disk t;
        vfsmount* m = t.mount();
        ASSERT_FALSE(IS_ERR(m));
        syncs = shutdowns = 0;
        blk_mark_disk_dead(t.d.disk());
        EXPECT_EQ(syncs, 0);
        EXPECT_EQ(shutdowns, 1);
        unmount(m);
    });
}

TEST(BlockMount, HooksOnADyingSuperblockReleaseItsLock)
{
    wq_boot::run_in_kernel([] {
        mounted_disk t;
        vfsmount* m = t.mount();
        ASSERT_FALSE(IS_ERR(m));
        superblock* sb = m->mnt_sb;
        block_device* bdev = t.d.whole();
        // While it is being shut down the superblock still holds its device;
        // a removal or a sync request in that window leaves it alone and
        // must not keep s_umount.
        syncs = shutdowns = 0;
        sb->s_flags |= SB_DYING;
        // Read locks a hook left behind (given back so that the unmount
        // below can still run).
        auto leaked = [sb] {
            int n = 0;
            while (!down_write_trylock(&sb->s_umount)) {
                if (n == 4)
                    return n;
                up_read(&sb->s_umount);
                n++;
            }
            up_write(&sb->s_umount);
            return n;
        };
        {
            mutex_guard holder(&bdev->bd_holder_lock);
            bdev->bd_holder_ops->mark_dead(bdev, false);
        }
        EXPECT_EQ(leaked(), 0);
        {
            mutex_guard holder(&bdev->bd_holder_lock);
            bdev->bd_holder_ops->sync(bdev);
        }
        EXPECT_EQ(leaked(), 0);
        EXPECT_EQ(syncs, 0);
        EXPECT_EQ(shutdowns, 0);
        sb->s_flags &= ~SB_DYING;
        unmount(m);
    });
}

}  // namespace
}  // namespace disk_test
