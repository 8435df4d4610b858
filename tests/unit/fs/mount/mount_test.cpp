// Mount records: references and the deferred tear-down of the last one,
// the mount and mountpoint hashes, write access and the read-only switch.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mount.h>

#include "fs/walkfs.h"

namespace {

using namespace orvek;

// Each test starts with one mounted instance holding a directory "dir". mnt owns one reference,
// and a test that puts it itself must set mnt to null.
class Mounts : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    void SetUp() override
    {
        walkfs::add(&inst, &inst.root, "dir", S_IFDIR | 0755);
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
    }
    void TearDown() override
    {
        if (mnt)
            mntput(mnt);
        // The last put may only queue the tear-down, so it has to finish while inst still exists.
        walkfs::settle();
    }
    // The lookup returns references to both mount and dentry. The mount's is dropped here, so that
    // mnt alone keeps it alive; the dentry's passes to the caller, who must dput it.
    dentry* child(const char* name)
    {
        path p;
        EXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p), 0);
        mntput(p.mnt);
        return p.dentry;
    }
};

TEST_F(Mounts, NullReferencesAreIgnored)
{
    EXPECT_EQ(mntget(nullptr), nullptr);
    mntput(nullptr);
    kern_unmount(ERR_PTR<vfsmount>(-ENOMEM));
    // A zeroed context has no root, so there is nothing to mount.
    fs_context fc{};
    EXPECT_EQ(vfs_create_mount(&fc), ERR_PTR<vfsmount>(-EINVAL));
}

TEST_F(Mounts, NewMountIsDetachedWithTheContextRoot)
{
    mount* m = real_mount(mnt);
    // A mount without a parent points at itself, and its mountpoint is its own root.
    EXPECT_EQ(m->mnt_parent, m);
    EXPECT_EQ(m->mnt_mountpoint, mnt->mnt_root);
    EXPECT_EQ(mnt->mnt_root, mnt->mnt_sb->s_root);
    EXPECT_STREQ(m->mnt_devname, "none");
    EXPECT_EQ(mnt->mnt_idmap, &nop_mnt_idmap);
    EXPECT_EQ(mnt_get_count(m), 1);
    EXPECT_FALSE(list_empty(&mnt->mnt_sb->s_mounts));
}

TEST_F(Mounts, WriteAccessRefusedOnReadOnlyLeavesTheCountAlone)
{
    mount* m = real_mount(mnt);
    ASSERT_EQ(mnt_want_write(mnt), 0);
    EXPECT_EQ(m->mnt_writers, 1);
    mnt_drop_write(mnt);
    EXPECT_EQ(m->mnt_writers, 0);

    // Superblock and mount flags each refuse writers alone, so the first is cleared before the
    // second is set. A refusal must not count a writer, because the caller has nothing to drop.
    mnt->mnt_sb->s_flags |= SB_RDONLY;  // the mount itself stays read-write
    EXPECT_EQ(mnt_want_write(mnt), -EROFS);
    EXPECT_EQ(m->mnt_writers, 0);
    mnt->mnt_sb->s_flags &= ~SB_RDONLY;
    mnt->mnt_flags |= MNT_READONLY;
    EXPECT_EQ(mnt_want_write(mnt), -EROFS);
    EXPECT_EQ(m->mnt_writers, 0);
    mnt->mnt_flags &= ~MNT_READONLY;
}

TEST_F(Mounts, OpenForWriteFileNeedsNoNewWriter)
{
    mount* m = real_mount(mnt);
    file f{};
    f.f_path = {mnt, mnt->mnt_root};
    f.f_inode = d_inode(mnt->mnt_root);
    // FMODE_WRITER marks a file that already has write access. This one is made by hand and was
    // never counted, so the count stays 0 through both calls.
    f.f_mode = FMODE_WRITE | FMODE_WRITER;
    EXPECT_EQ(mnt_want_write_file(&f), 0);
    EXPECT_EQ(m->mnt_writers, 0);
    mnt_drop_write_file(&f);
    EXPECT_EQ(m->mnt_writers, 0);
    // Existing write access does not skip the read-only check.
    mnt->mnt_flags |= MNT_READONLY;
    EXPECT_EQ(mnt_want_write_file(&f), -EROFS);
    mnt->mnt_flags &= ~MNT_READONLY;
    // A file open only for reading takes a real writer, 0 to 1. The drop looks at the same mode,
    // so f_mode must not change between the two calls.
    f.f_mode = FMODE_READ;
    EXPECT_EQ(mnt_want_write_file(&f), 0);
    EXPECT_EQ(m->mnt_writers, 1);
    mnt_drop_write_file(&f);
    EXPECT_EQ(m->mnt_writers, 0);
}

TEST_F(Mounts, ReadOnlySwitchIsBusyWithAWriterAndHoldsNothing)
{
    superblock* sb = mnt->mnt_sb;
    // A second mount of the same superblock, as a bind mount would be.
    fs_context fc{};
    fc.root = sb->s_root;
    vfsmount* bind = vfs_create_mount(&fc);
    ASSERT_FALSE(IS_ERR(bind));
    // The writer is on the second mount only, so the switch has to check all mounts of the
    // superblock, not just mnt.
    ASSERT_EQ(mnt_want_write(bind), 0);
    EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY);
    // A refused switch must take back the hold on both mounts, whichever was visited first.
    EXPECT_FALSE(mnt->mnt_flags & MNT_WRITE_HOLD);
    EXPECT_FALSE(bind->mnt_flags & MNT_WRITE_HOLD);
    EXPECT_EQ(sb->s_readonly_remount, 0);
    mnt_drop_write(bind);

    EXPECT_EQ(sb_prepare_remount_readonly(sb), 0);
    // This field alone turns writers away; SB_RDONLY is not set yet. The test clears it by hand to
    // go on.
    EXPECT_EQ(sb->s_readonly_remount, 1);
    EXPECT_FALSE(mnt->mnt_flags & MNT_WRITE_HOLD);
    EXPECT_EQ(mnt_want_write(mnt), -EROFS);
    sb->s_readonly_remount = 0;

    // A removal in progress makes the superblock busy even with no writer on either mount.
    atomic_inc(&sb->s_remove_count);
    EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY);
    atomic_dec(&sb->s_remove_count);
    mntput(bind);
}

TEST_F(Mounts, MountpointRecordsAreSharedAndVanishWithTheLastUser)
{
    dentry* d = child("dir");
    mountpoint* a = get_mountpoint(d);
    ASSERT_FALSE(IS_ERR(a));
    mountpoint* b = get_mountpoint(d);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->m_count, 2);
    EXPECT_TRUE(d_mountpoint(d));
    // Dentries are collected on the list under the hash lock and disposed of after it is released.
    LIST_HEAD(list);
    lock_mount_hash();
    __put_mountpoint(a, &list);
    EXPECT_TRUE(d_mountpoint(d));
    __put_mountpoint(b, &list);
    unlock_mount_hash();
    shrink_dentry_list(&list);
    EXPECT_FALSE(d_mountpoint(d));
    read_seqlock_excl(&mount_lock);
    EXPECT_EQ(lookup_mountpoint(d), nullptr);
    read_sequnlock_excl(&mount_lock);
    dput(d);
}

TEST_F(Mounts, LookupFindsTheMountOnTopWithAReference)
{
    walkfs::instance upper;
    vfsmount* top = walkfs::mount_instance(&upper);
    ASSERT_FALSE(IS_ERR(top));
    dentry* d = child("dir");
    walkfs::attach(mnt, d, top);
    path p = {mnt, d};
    EXPECT_TRUE(path_is_mountpoint(&p));
    vfsmount* found = lookup_mnt(&p);
    EXPECT_EQ(found, top);
    // One reference is from mount_instance and one from the lookup; attaching added none.
    EXPECT_EQ(mnt_get_count(real_mount(top)), 2);
    mntput(found);
    path root = {mnt, mnt->mnt_root};
    EXPECT_EQ(lookup_mnt(&root), nullptr);
    EXPECT_FALSE(path_is_mountpoint(&root));
    walkfs::detach(top);
    EXPECT_FALSE(path_is_mountpoint(&p));
    mntput(top);
    dput(d);
    // upper is local, so its tear-down must end before the test returns; the settle in TearDown
    // would come too late.
    walkfs::settle();
    EXPECT_EQ(upper.kills, 1);
}

TEST_F(Mounts, LastPutWithChildrenFreesTheWholeTree)
{
    walkfs::instance a, b, c;
    walkfs::add(&a, &a.root, "sub", S_IFDIR | 0755);
    vfsmount* ma = walkfs::mount_instance(&a);
    vfsmount* mb = walkfs::mount_instance(&b);
    vfsmount* mc = walkfs::mount_instance(&c);
    ASSERT_FALSE(IS_ERR(ma) || IS_ERR(mb) || IS_ERR(mc));
    dentry* d = child("dir");
    walkfs::attach(mnt, d, ma);
    path in_a;
    ASSERT_EQ(vfs_path_lookup(ma->mnt_root, ma, "sub", 0, &in_a), 0);
    walkfs::attach(ma, in_a.dentry, mb);
    walkfs::attach(ma, ma->mnt_root, mc);  // stacked on a's root
    path_put(&in_a);
    dput(d);
    // The test never puts ma, mb or mc: their references went to the tree, and this one put must
    // release all four.
    mntput(mnt);
    mnt = nullptr;
    walkfs::settle();
    EXPECT_EQ(inst.kills, 1);
    EXPECT_EQ(a.kills, 1);
    EXPECT_EQ(b.kills, 1);
    EXPECT_EQ(c.kills, 1);
}

TEST_F(Mounts, InternalMountsCleanUpAtOnceAndKernelThreadsDefer)
{
    walkfs::instance k;
    vfsmount* internal = walkfs::mount_instance(&k, SB_KERNMOUNT);
    ASSERT_FALSE(IS_ERR(internal));
    EXPECT_TRUE(internal->mnt_flags & MNT_INTERNAL);
    mntput(internal);
    EXPECT_EQ(k.kills, 1);

    walkfs::instance t;
    vfsmount* m = walkfs::mount_instance(&t);
    ASSERT_FALSE(IS_ERR(m));
    bool put = false;
    // Starting at -1 keeps a value that was never recorded from passing as 0 kills.
    int kills_at_put = -1;
    // The thread uses locals by reference and sets put last, so the test can wait for it before
    // they go out of scope.
    wq_boot::spawn([&] {
        mntput(m);
        kills_at_put = t.kills;  // queued for the workqueue, one tick later
        put = true;
    });
    while (!put)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(kills_at_put, 0);
    walkfs::settle();
    EXPECT_EQ(t.kills, 1);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
