// Freezing and thawing with holders, the order in which the freeze levels
// stop writers, page faults and internal writers, reconfiguration with its
// refusals and forced read-only switches, and the two emergency actions.
#include <atomic>
#include <string>

#include <orvek/blkdev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "tree_support.h"

namespace freeze_test {
namespace {

using namespace orvek;
using treetest::Namespace;

// A file system that counts its freeze, thaw and reconfigure calls and
// can be told to fail them; "dev" superblocks claim a block device.
struct counts {
    int freeze = 0, unfreeze = 0, reconfigure = 0;
    int freeze_err = 0, unfreeze_err = 0, reconfigure_err = 0;
};
// Each hook below adds to its counter and returns the error stored for it. A stored error stays in
// force until the test sets it back to 0.
counts calls;
bool next_has_bdev = false;
gendisk fake_disk = {.disk_name = "mmcblk0"};
block_device fake_bdev = {.bd_disk = &fake_disk, .bd_partno = 0};

int ffs_freeze(superblock*)
{
    calls.freeze++;
    return calls.freeze_err;
}
int ffs_unfreeze(superblock*)
{
    calls.unfreeze++;
    return calls.unfreeze_err;
}
const superblock_operations ffs_sops = {.freeze_fs = ffs_freeze, .unfreeze_fs = ffs_unfreeze};

// treefs::fill_super builds the tree first; the operations are replaced afterwards, so that
// freezing and thawing reach the counting hooks whatever the first step stored in s_op.
int ffs_fill(superblock* sb, fs_context* fc)
{
    int err = treefs::fill_super(sb, fc);
    sb->s_op = &ffs_sops;
    if (next_has_bdev)
        sb->s_bdev = &fake_bdev;
    return err;
}
int ffs_get_tree(fs_context* fc) { return get_tree_nodev(fc, ffs_fill); }
int ffs_reconfigure(fs_context*)
{
    calls.reconfigure++;
    return calls.reconfigure_err;
}
const fs_context_operations ffs_ops = {.get_tree = ffs_get_tree, .reconfigure = ffs_reconfigure};
// Only a new mount needs the instance from treefs::next. A reconfiguration works on a superblock
// that already has its tree, so nothing is handed over there.
int ffs_init(fs_context* fc)
{
    fc->ops = &ffs_ops;
    if (fc->purpose != FS_CONTEXT_FOR_RECONFIGURE)
        fc->s_fs_info = treefs::next;
    return 0;
}
// The device is a static object that ffs_fill only points to and does not open. The pointer is
// cleared first, so the shared teardown sees a superblock without a device.
void ffs_kill(superblock* sb)
{
    sb->s_bdev = nullptr;
    walkfs::walkfs_kill_sb(sb);
}
fs_type ffs_type = {.name = "freezefs", .init_fs_context = ffs_init, .kill_sb = ffs_kill};

// Waits (a bounded number of ticks) until cond holds.
template <typename Cond>
bool wait_for(Cond cond, int ticks = 200)
{
    for (int i = 0; i < ticks && !cond(); ++i)
        schedule_timeout_uninterruptible(1);
    // Tested once more, so that a change during the last sleep still counts. A condition is thus
    // evaluated again after it came true and must stay true.
    return cond();
}

class Freeze : public Namespace {
protected:
    static void SetUpTestSuite()
    {
        Namespace::SetUpTestSuite();
        ASSERT_EQ(register_filesystem(&ffs_type), 0);
    }
    static void TearDownTestSuite()
    {
        unregister_filesystem(&ffs_type);
        Namespace::TearDownTestSuite();
    }
    void prepare() override
    {
        // Clears the counters and also any error that an earlier test left set.
        calls = {};
        next_has_bdev = false;
        dirs({"a", "b", "c"});
    }
    // The claimed device gets an inode of its own (its page cache) for the
    // test's length.
    void SetUp() override
    {
        Namespace::SetUp();
        fake_bdev.bd_read_only = false;
        fake_bdev.bd_fsfreeze_count = 0;
        fake_bdev.bd_fsfreeze_sb = nullptr;
        // The inode belongs to the superblock of the root mount, so it can only be made after
        // Namespace::SetUp, and TearDown must put it before the namespace goes.
        fake_bdev.bd_inode = new_inode(root->mnt_sb);
        ASSERT_NE(fake_bdev.bd_inode, nullptr);
    }
    void TearDown() override
    {
        iput(fake_bdev.bd_inode);
        fake_bdev.bd_inode = nullptr;
        Namespace::TearDown();
    }

    // Returns a borrowed superblock: the mount keeps it alive and no reference is taken for the
    // caller. On failure the error is recorded here and null comes back.
    superblock* mount_ffs(const char* target, unsigned long flags = 0, bool bdev = false)
    {
        instance();
        next_has_bdev = bdev;
        long err = mount_at("none", target, "freezefs", flags);
        next_has_bdev = false;
        EXPECT_EQ(err, 0) << target;
        return err ? nullptr : at(target)->mnt.mnt_sb;
    }
    // Reconfigures the superblock under s_umount as remount does.
    static int reconfigure(superblock* sb, unsigned long flags, unsigned long mask)
    {
        // The mask says which flag bits may change and flags gives their new values: flags 0 with
        // mask SB_RDONLY clears the read-only bit and so asks for read-write.
        fs_context* fc = fs_context_for_reconfigure(sb->s_root, unsigned(flags), unsigned(mask));
        if (IS_ERR(fc))
            return int(PTR_ERR(fc));
        down_write(&sb->s_umount);
        int err = reconfigure_super(fc);
        up_write(&sb->s_umount);
        put_fs_context(fc);
        return err;
    }
};

// Each holder that gets in owns one active reference, so two holders move s_active from n to n +
// 2. Only the first freeze and the last thaw reach the file system's hooks.
TEST_F(Freeze, HoldersNestAndTheFileSystemFreezesAndThawsOnce)
{
    superblock* sb = mount_ffs("/a");
    ASSERT_NE(sb, nullptr);
    int active = atomic_read(&sb->s_active);

    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EBUSY);
    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
    EXPECT_EQ(sb->s_writers.freeze_holders, FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE);
    EXPECT_EQ(calls.freeze, 1);
    EXPECT_EQ(atomic_read(&sb->s_active), active + 2);
    EXPECT_FALSE(sb_start_write_trylock(sb));

    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(calls.unfreeze, 0);
    // User space gave up its hold just above, so a second thaw by it is an error even though the
    // kernel still keeps the superblock frozen.
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
    EXPECT_EQ(calls.unfreeze, 1);
    EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(sb->s_writers.freeze_holders, 0);
    EXPECT_EQ(atomic_read(&sb->s_active), active);
    ASSERT_TRUE(sb_start_write_trylock(sb));
    sb_end_write(sb);
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), -EINVAL);
}

// Three tasks block on a frozen superblock, one each for ordinary writes, page faults and internal
// writes. Dropping one of two holds must wake none of them; dropping the last must release all
// three.
TEST_F(Freeze, BlockedWritersFaultsAndInternalWritersContinueAfterTheLastThaw)
{
    superblock* sb = mount_ffs("/a");
    ASSERT_NE(sb, nullptr);
    vfsmount* m = &at("/a")->mnt;
    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);

    std::atomic<int> wrote{0}, faulted{0}, internal{0}, done{0};
    int want = 1;
    wq_boot::spawn([&] {
        want = mnt_want_write(m);
        wrote = 1;
        if (!want)
            mnt_drop_write(m);
        // Raised as the last act of each task. Once it reads 3, want has been written and all
        // three protected sections have ended.
        done++;
    });
    wq_boot::spawn([&] {
        sb_start_pagefault(sb);
        faulted = 1;
        sb_end_pagefault(sb);
        done++;
    });
    wq_boot::spawn([&] {
        sb_start_intwrite(sb);
        internal = 1;
        sb_end_intwrite(sb);
        done++;
    });
    // Gives the tasks a few ticks to start and reach their blocking calls. Each flag is set only
    // after its call returns, so a sum of 0 means that none got through.
    for (int i = 0; i < 5; ++i)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(wrote + faulted + internal, 0);

    ASSERT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
    for (int i = 0; i < 5; ++i)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(wrote + faulted + internal, 0) << "released before the last holder thawed";

    ASSERT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    ASSERT_TRUE(wait_for([&] { return done == 3; }));
    EXPECT_EQ(want, 0);
    EXPECT_EQ(calls.unfreeze, 1);
}

// The freeze raises its level to SB_FREEZE_WRITE and then waits for writers already inside. While
// it waits the superblock is half frozen: writes are refused, faults pass and the file system has
// not been called.
TEST_F(Freeze, LevelsStopWritersBeforeFaultsAndAThawMidwayFails)
{
    superblock* sb = mount_ffs("/a");
    ASSERT_NE(sb, nullptr);
    // A writer inside the file system holds the freeze at the first level.
    sb_start_write(sb);
    std::atomic<int> froze{0};
    int ret = 1;
    wq_boot::spawn([&] {
        ret = freeze_super(sb, FREEZE_HOLDER_USERSPACE);
        froze = 1;
    });
    ASSERT_TRUE(wait_for([&] { return sb->s_writers.frozen == SB_FREEZE_WRITE; }));
    for (int i = 0; i < 3; ++i)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(froze, 0);
    EXPECT_EQ(calls.freeze, 0);
    // New writers are already refused; page faults still pass.
    EXPECT_FALSE(sb_start_write_trylock(sb));
    sb_start_pagefault(sb);
    sb_end_pagefault(sb);
    // Only a completed freeze can be thawed. The refusal must not disturb the freeze in progress,
    // which completes below once the writer leaves.
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);

    sb_end_write(sb);
    ASSERT_TRUE(wait_for([&] { return froze == 1; }));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(calls.freeze, 1);
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
}

// A read-only superblock has no writers to drain, so the freeze goes straight to
// SB_FREEZE_COMPLETE and skips the hooks. The write level is not taken either, which is why
// sb_start_write_trylock still succeeds.
TEST_F(Freeze, ReadOnlySuperblockFreezesWithoutTheFileSystemOrTheLevels)
{
    superblock* sb = mount_ffs("/a", MS_RDONLY);
    ASSERT_NE(sb, nullptr);
    ASSERT_TRUE(sb_rdonly(sb));
    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(calls.freeze, 0);
    ASSERT_TRUE(sb_start_write_trylock(sb));
    sb_end_write(sb);
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(calls.unfreeze, 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
}

// The two failures end differently. A failed freeze is undone completely: level, holder and active
// reference return to what they were. A failed thaw leaves the superblock frozen with its holder,
// so the same holder can try again.
TEST_F(Freeze, FailuresOfTheFileSystemStepsLeaveTheRightState)
{
    superblock* sb = mount_ffs("/a");
    ASSERT_NE(sb, nullptr);
    int active = atomic_read(&sb->s_active);
    {
        libtest::log_capture log;
        calls.freeze_err = -EIO;
        EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EIO);
        EXPECT_NE(log.text().find("VFS:Filesystem freeze failed"), std::string::npos);
    }
    calls.freeze_err = 0;
    EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(sb->s_writers.freeze_holders, 0);
    EXPECT_EQ(atomic_read(&sb->s_active), active);
    ASSERT_TRUE(sb_start_write_trylock(sb));
    sb_end_write(sb);

    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    {
        libtest::log_capture log;
        calls.unfreeze_err = -EIO;
        EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EIO);
        EXPECT_NE(log.text().find("VFS:Filesystem thaw failed"), std::string::npos);
    }
    calls.unfreeze_err = 0;
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_FALSE(sb_start_write_trylock(sb));
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(atomic_read(&sb->s_active), active);
}

TEST_F(Freeze, ReconfigurationRefusals)
{
    superblock* sb = mount_ffs("/a");
    ASSERT_NE(sb, nullptr);
    // SB_NOATIME is not among the flags a superblock reconfiguration accepts, so its presence in
    // the mask is refused.
    EXPECT_EQ(reconfigure(sb, SB_NOATIME, SB_NOATIME), -EINVAL);
    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(reconfigure(sb, SB_RDONLY, SB_RDONLY), -EBUSY);
    ASSERT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(calls.reconfigure, 0);

    // A failing file-system step of a plain request changes nothing.
    calls.reconfigure_err = -EINVAL;
    // Two bits are requested, so a partial change would show. The mark in s_readonly_remount, used
    // while a switch to read-only runs, must also be clear after the failure.
    EXPECT_EQ(reconfigure(sb, SB_RDONLY | SB_SYNCHRONOUS, SB_RDONLY | SB_SYNCHRONOUS), -EINVAL);
    EXPECT_FALSE(sb_rdonly(sb));
    EXPECT_FALSE(sb->s_flags & SB_SYNCHRONOUS);
    EXPECT_EQ(sb->s_readonly_remount, 0);
    calls.reconfigure_err = 0;

    // Only the masked bits change.
    ASSERT_EQ(reconfigure(sb, SB_SYNCHRONOUS | SB_LAZYTIME, SB_SYNCHRONOUS), 0);
    // The new flags are the old ones outside the mask plus the requested ones inside it.
    // SB_LAZYTIME was in the value but not in the mask, so it stays clear.
    EXPECT_TRUE(sb->s_flags & SB_SYNCHRONOUS);
    EXPECT_FALSE(sb->s_flags & SB_LAZYTIME);
}

// A writer makes an ordinary switch to read-only fail before the file system is asked. SB_FORCE
// passes over both the writer and a failing file-system step.
TEST_F(Freeze, ReadOnlySwitchWithAWriterIsBusyUnlessForced)
{
    superblock* sb = mount_ffs("/a");
    ASSERT_NE(sb, nullptr);
    vfsmount* m = &at("/a")->mnt;
    ASSERT_EQ(mnt_want_write(m), 0);  // as a file open for writing holds it
    EXPECT_EQ(reconfigure(sb, SB_RDONLY, SB_RDONLY), -EBUSY);
    EXPECT_FALSE(sb_rdonly(sb));
    EXPECT_EQ(calls.reconfigure, 0);
    EXPECT_EQ(sb->s_readonly_remount, 0);

    // Forced, and even with the file system's step failing, it switches.
    calls.reconfigure_err = -EIO;
    {
        libtest::log_capture log;
        // The injected -EIO is only logged, as the -5 in the message, and the call still returns
        // 0.
        EXPECT_EQ(reconfigure(sb, SB_RDONLY | SB_FORCE, SB_RDONLY), 0);
        EXPECT_NE(log.text().find("forced remount of a freezefs fs returned -5"), std::string::npos) << log.text();
    }
    calls.reconfigure_err = 0;
    EXPECT_TRUE(sb_rdonly(sb));
    EXPECT_EQ(sb->s_readonly_remount, 0);
    mnt_drop_write(m);
    EXPECT_EQ(mnt_want_write(m), -EROFS);

    // And back to read-write.
    ASSERT_EQ(reconfigure(sb, 0, SB_RDONLY), 0);
    EXPECT_FALSE(sb_rdonly(sb));
    ASSERT_EQ(mnt_want_write(m), 0);
    mnt_drop_write(m);
}

TEST_F(Freeze, ReadWriteOnAReadOnlyDeviceIsRefusedAndReadOnlyDropsTheDevicesCache)
{
    superblock* sb = mount_ffs("/a", MS_RDONLY, true);
    ASSERT_NE(sb, nullptr);
    fake_bdev.bd_read_only = true;
    EXPECT_EQ(reconfigure(sb, 0, SB_RDONLY), -EACCES);
    EXPECT_TRUE(sb_rdonly(sb));
    EXPECT_EQ(calls.reconfigure, 0);
    fake_bdev.bd_read_only = false;
    ASSERT_EQ(reconfigure(sb, 0, SB_RDONLY), 0);
    EXPECT_FALSE(sb_rdonly(sb));

    address_space* cache = fake_bdev.bd_inode->i_mapping;
    // Puts one folio at index 0 of the device's cache. It is unlocked and the test's reference
    // dropped, because a folio locked or in use would not be discarded by the switch to read-only.
    folio* f = __filemap_get_folio(cache, 0, GET_LOCK | GET_CREATE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    folio_unlock(f);
    folio_put(f);
    EXPECT_EQ(cache->nr_pages, 1u);
    ASSERT_EQ(reconfigure(sb, SB_RDONLY, SB_RDONLY), 0);
    EXPECT_EQ(cache->nr_pages, 0u);
}

// Of the three superblocks only the first qualifies: the second has no device and the third is
// already read-only, so the hook runs once. The write access held on /a shows that the switch is
// forced.
TEST_F(Freeze, EmergencyRemountForcesOnlyWritableBlockDeviceSuperblocks)
{
    superblock* dev = mount_ffs("/a", 0, true);
    superblock* anon = mount_ffs("/b");
    superblock* ro = mount_ffs("/c", MS_RDONLY, true);
    ASSERT_TRUE(dev && anon && ro);
    vfsmount* m = &at("/a")->mnt;
    ASSERT_EQ(mnt_want_write(m), 0);

    // The capture must be in place before the request. The work may go on after emergency_remount
    // returns, and its closing message is the sign that the results can be checked.
    libtest::log_capture log;
    emergency_remount();
    ASSERT_TRUE(wait_for([&] { return log.text().find("Emergency Remount complete") != std::string::npos; }));
    EXPECT_TRUE(sb_rdonly(dev));
    EXPECT_FALSE(sb_rdonly(anon));
    EXPECT_TRUE(sb_rdonly(ro));
    EXPECT_EQ(calls.reconfigure, 1);
    mnt_drop_write(m);
    EXPECT_EQ(mnt_want_write(m), -EROFS);
}

// Both superblocks lose their user-space hold, but only the first had no other holder, so unfreeze
// runs once here and a second time when the kernel hold on /b is given up.
TEST_F(Freeze, EmergencyThawReleasesOnlyTheUserSpaceHold)
{
    superblock* user = mount_ffs("/a");
    superblock* both = mount_ffs("/b");
    ASSERT_TRUE(user && both);
    int active_user = atomic_read(&user->s_active), active_both = atomic_read(&both->s_active);
    ASSERT_EQ(freeze_super(user, FREEZE_HOLDER_USERSPACE), 0);
    ASSERT_EQ(freeze_super(both, FREEZE_HOLDER_USERSPACE), 0);
    ASSERT_EQ(freeze_super(both, FREEZE_HOLDER_KERNEL), 0);

    libtest::log_capture log;
    emergency_thaw_all();
    ASSERT_TRUE(wait_for([&] { return log.text().find("Emergency Thaw complete") != std::string::npos; }));
    EXPECT_EQ(user->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(atomic_read(&user->s_active), active_user);
    EXPECT_EQ(both->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(both->s_writers.freeze_holders, FREEZE_HOLDER_KERNEL);
    EXPECT_EQ(calls.unfreeze, 1);
    EXPECT_EQ(thaw_super(both, FREEZE_HOLDER_KERNEL), 0);
    EXPECT_EQ(atomic_read(&both->s_active), active_both);
    EXPECT_EQ(calls.unfreeze, 2);
}

// Freezes through the device nest in bd_fsfreeze_count, which is 2 after the two calls. The
// emergency thaw undoes them one at a time until the count is 0 and logs a line for each.
TEST_F(Freeze, EmergencyThawUndoesTheFreezesOfTheBlockDevice)
{
    superblock* sb = mount_ffs("/a", 0, true);
    ASSERT_NE(sb, nullptr);
    int active = atomic_read(&sb->s_active);
    ASSERT_EQ(freeze_bdev(&fake_bdev), 0);
    ASSERT_EQ(freeze_bdev(&fake_bdev), 0);
    ASSERT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);

    libtest::log_capture log;
    emergency_thaw_all();
    ASSERT_TRUE(wait_for([&] { return log.text().find("Emergency Thaw complete") != std::string::npos; }));
    EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(fake_bdev.bd_fsfreeze_count, 0);
    EXPECT_EQ(atomic_read(&sb->s_active), active);
    size_t first = log.text().find("Emergency Thaw on mmcblk0");
    ASSERT_NE(first, std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Emergency Thaw on mmcblk0", first + 1), std::string::npos) << "one line per freeze";
}

}  // namespace
}  // namespace freeze_test
