// Superblocks and file-system types: the type registry and its listings,
// the find-or-create search with its namespace and exclusivity rules, the
// born / dying / dead handshake against a racing unmount, anonymous device
// numbers, references and the shrinker's count.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/shrinker.h>

#include "lib/test_support.h"
#include "fs/procfs_read.h"
#include "fs/walkfs.h"

namespace {

using namespace orvek;

// Each type here ends its superblocks with kill_anon_super, because the set callbacks these tests
// use give a superblock an anonymous device number that has to be returned.
orvek::fs_type tmpfs_like = {.name = "memfs", .kill_sb = kill_anon_super};
// FS_REQUIRES_DEV shows in two places below: the listing leaves the nodev column blank, and
// list_bdev_fs_names includes the type. No block device is ever attached.
orvek::fs_type squash_like = {.name = "squashfs", .fs_flags = FS_REQUIRES_DEV, .kill_sb = kill_anon_super};
// With FS_HAS_SUBTYPE, "fuselike.sshfs" resolves by the part before the dot. squash_like lacks the
// flag, so "squashfs.x" finds nothing.
orvek::fs_type sub_like = {.name = "fuselike", .fs_flags = FS_HAS_SUBTYPE, .kill_sb = kill_anon_super};
// Same name as tmpfs_like but a different object, so a refusal can only come from comparing names.
// It must never get into the registry.
orvek::fs_type dup_name = {.name = "memfs", .kill_sb = kill_anon_super};

// Keeps three types registered for the whole suite. A test that registers another one has to
// unregister it again, or it stays visible to the tests that follow.
class Types : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order of these three calls is what the listing test checks: memfs before squashfs
        // before fuselike.
        ASSERT_EQ(register_filesystem(&tmpfs_like), 0);
        ASSERT_EQ(register_filesystem(&squash_like), 0);
        ASSERT_EQ(register_filesystem(&sub_like), 0);
    }
    static void TearDownTestSuite()
    {
        // Checking for 0 here also proves that no test has removed a shared type, since
        // unregistering an unknown type gives -EINVAL.
        EXPECT_EQ(unregister_filesystem(&tmpfs_like), 0);
        EXPECT_EQ(unregister_filesystem(&squash_like), 0);
        EXPECT_EQ(unregister_filesystem(&sub_like), 0);
    }
};

TEST_F(Types, NamesMatchOnlyInFullAndSubtypesOnlyWhereAllowed)
{
    struct {
        const char* name;
        // Null means that no type may match. The table tries a prefix, an extended name, a
        // forbidden subtype and the empty string.
        fs_type* want;
    } cases[] = {
        {"memfs", &tmpfs_like}, {"mem", nullptr},           {"memfsx", nullptr},        {"squashfs.x", nullptr},
        {"fuselike.sshfs", &sub_like}, {"fuselike", &sub_like}, {"", nullptr},
    };
    for (auto& c : cases) {
        fs_type* t = get_fs_type(c.name);
        EXPECT_EQ(t, c.want) << c.name;
        // A successful lookup holds a reference on the type, which has to be given back or the
        // type stays pinned.
        if (t)
            put_filesystem(t);
    }
}

TEST_F(Types, RegisteringTwiceOrADuplicateNameIsRefused)
{
    EXPECT_EQ(register_filesystem(&tmpfs_like), -EBUSY);
    EXPECT_EQ(register_filesystem(&dup_name), -EBUSY);
    // The refused object must stay unlinked; a non-null next would mean it had been chained in
    // before the check.
    EXPECT_EQ(dup_name.next, nullptr);
    orvek::fs_type never = {.name = "never", .kill_sb = kill_anon_super};
    EXPECT_EQ(unregister_filesystem(&never), -EINVAL);
}

TEST_F(Types, ProcFilesystemsListsInRegistrationOrderWithNodevColumn)
{
    proc_filesystems_init();
    vfsmount* proc = procfs_read::mount();
    ASSERT_NE(proc, nullptr);
    std::string text = procfs_read::read_file(proc, "filesystems");
    // The pattern for squashfs starts with the tab alone, so it would also match a line that
    // begins with nodev. The later search for "nodev\tsquashfs" rules that out.
    std::size_t a = text.find("nodev\tmemfs\n"), b = text.find("\tsquashfs\n"), c = text.find("nodev\tfuselike\n");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(c, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(text.find("nodev\tsquashfs"), std::string::npos);

    // A type registered later comes last; after unregistering it is gone.
    orvek::fs_type late = {.name = "latefs", .kill_sb = kill_anon_super};
    ASSERT_EQ(register_filesystem(&late), 0);
    text = procfs_read::read_file(proc, "filesystems", 7);
    // Compares the last 13 characters of the listing, so nothing may follow the latefs line.
    EXPECT_EQ(text.substr(text.size() - std::strlen("nodev\tlatefs\n")), "nodev\tlatefs\n");
    ASSERT_EQ(unregister_filesystem(&late), 0);
    EXPECT_EQ(get_fs_type("latefs"), nullptr);
    EXPECT_EQ(procfs_read::read_file(proc, "filesystems").find("latefs"), std::string::npos);
    kern_unmount(proc);
    walkfs::settle();
}

TEST_F(Types, BlockDeviceNamesStopWhenTheBufferIsFull)
{
    orvek::fs_type second = {.name = "jffs2", .fs_flags = FS_REQUIRES_DEV, .kill_sb = kill_anon_super};
    ASSERT_EQ(register_filesystem(&second), 0);
    char big[64];
    // Names are packed one after another, each with its terminator: squashfs takes bytes 0 to 8,
    // so jffs2 starts at offset 9. memfs and fuselike are left out because they need no device.
    EXPECT_EQ(list_bdev_fs_names(big, sizeof(big)), 2);
    EXPECT_STREQ(big, "squashfs");
    EXPECT_STREQ(big + 9, "jffs2");
    // Twelve bytes hold squashfs with its terminator (9) and leave 3, too few for the 6 that jffs2
    // needs. The result counts the whole names stored, here 1.
    char small[12];
    libtest::log_capture log;
    EXPECT_EQ(list_bdev_fs_names(small, sizeof(small)), 1);
    EXPECT_NE(log.text().find("list_bdev_fs_names: truncating file system list"), std::string::npos);
    ASSERT_EQ(unregister_filesystem(&second), 0);
}

TEST(FileTypes, ModesMapToEntryTypes)
{
    // The dtype column is the file type part of the mode shifted down by 12 bits, for example
    // S_IFREG 0100000 gives 8, while ftype numbers the seven kinds from 1 to 7. Permission bits
    // play no part, and an unknown type gives 0 for both.
    struct {
        umode_t mode;
        u8 ftype, dtype;
    } cases[] = {
        {S_IFREG | 0644, 1, 8}, {S_IFDIR, 2, 4},  {S_IFCHR, 3, 2}, {S_IFBLK, 4, 6},
        {S_IFIFO, 5, 1},        {S_IFSOCK, 6, 12}, {S_IFLNK, 7, 10}, {0x3000, 0, 0}, {0, 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(fs_umode_to_ftype(c.mode), c.ftype) << std::hex << c.mode;
        EXPECT_EQ(fs_umode_to_dtype(c.mode), c.dtype) << std::hex << c.mode;
    }
    // 7 is the highest entry type in the table above, so 8 is the first value out of range. Both
    // it and 200 must give 0.
    EXPECT_EQ(fs_ftype_to_dtype(8), 0);
    EXPECT_EQ(fs_ftype_to_dtype(200), 0);
}

// ---- Superblocks -------------------------------------------------------------------

int keyed_set(superblock* sb, fs_context* fc) { return set_anon_super_fc(sb, fc); }

struct sb_fixture : ::testing::Test {
    walkfs::instance inst;
    // Builds a fresh context for one sget_fc call. Creating a superblock moves s_fs_info out of
    // the context and leaves null there, so a used context no longer carries the key and cannot
    // serve for a second search.
    fs_context ctx(orvek::fs_type* type, void* key)
    {
        fs_context fc{};
        fc.fs_type = type;
        fc.user_ns = &init_user_ns;
        fc.s_fs_info = key;
        // The prefix is what puts "memfs: " in front of the messages logged for this context.
        fc.log.prefix = type->name;
        return fc;
    }
};

using Super = sb_fixture;

TEST_F(Super, NewSuperblockDefaultsAndReuseByKey)
{
    int key = 1;
    fs_context fc = ctx(&tmpfs_like, &key);
    // A new superblock comes back with s_umount held for writing and one active reference. The
    // caller has to release both.
    superblock* sb = sget_fc(&fc, test_keyed_super, keyed_set);
    ASSERT_FALSE(IS_ERR(sb));
    // 2^31 - 1 bytes is the default size limit, and the time granularity of 1000000000 ns is one
    // full second. A file system that can do better has to set its own values.
    EXPECT_EQ(sb->s_maxbytes, 2147483647);
    EXPECT_EQ(sb->s_time_gran, 1000000000u);
    // The quota state's semaphore is ready: free, with an empty waiter list.
    EXPECT_FALSE(rwsem_is_locked(&sb->s_dquot.dqio_sem));
    EXPECT_TRUE(list_empty(&sb->s_dquot.dqio_sem.waiters));
    EXPECT_STREQ(sb->s_id, "memfs");
    EXPECT_EQ(MAJOR(sb->s_dev), 0u);
    // Minor 0 is never given out, so an anonymous device number cannot be confused with the number
    // zero.
    EXPECT_NE(MINOR(sb->s_dev), 0u);
    // The key now belongs to the superblock. The null in the context shows that ownership moved
    // and was not shared.
    EXPECT_EQ(fc.s_fs_info, nullptr);
    EXPECT_EQ(sb->s_fs_info, &key);
    EXPECT_FALSE(sb->s_iflags & SB_I_NODEV);
    // Born: a search for the same key gets it back.
    sb->s_root = nullptr;
    // Marks the superblock as ready for others. The searches below depend on this, since a match
    // that is not yet born is not handed out.
    super_wake(sb, SB_BORN);
    up_write(&sb->s_umount);

    fs_context again = ctx(&tmpfs_like, &key);
    superblock* same = sget_fc(&again, test_keyed_super, keyed_set);
    ASSERT_EQ(same, sb);
    // One reference from the creation and one from the search. deactivate_locked_super then drops
    // the second one together with the lock that the search returned held.
    EXPECT_EQ(atomic_read(&sb->s_active), 2);
    EXPECT_EQ(again.s_fs_info, &key);  // not moved: nothing new was made
    deactivate_locked_super(same);

    libtest::log_capture log;
    fs_context excl = ctx(&tmpfs_like, &key);
    // With exclusive set, a matching superblock is an error and is not shared.
    excl.exclusive = true;
    EXPECT_EQ(sget_fc(&excl, test_keyed_super, keyed_set), ERR_PTR<superblock>(-EBUSY));
    EXPECT_NE(log.text().find("memfs: reusing existing filesystem not allowed"), std::string::npos);

    // A hand-made child of the initial namespace, one level down and with a count of one. It lives
    // on the stack, so nothing may keep a pointer to it after the test.
    user_namespace other{};
    refcount_set(&other.ns_base.count, 1);
    other.parent = &init_user_ns;
    other.level = 1;
    fs_context foreign = ctx(&tmpfs_like, &key);
    foreign.user_ns = &other;
    // The key matches a live superblock, yet the namespace decides: tmpfs_like has no flag that
    // would allow mounts from outside the initial one.
    EXPECT_EQ(sget_fc(&foreign, test_keyed_super, keyed_set), ERR_PTR<superblock>(-EPERM));
    EXPECT_NE(log.text().find("VFS: Mounting from non-initial user namespace is not allowed"), std::string::npos);

    // The two refused searches took no active reference, so this drops the last one. s_umount is
    // not held here, hence the variant that takes the lock itself.
    deactivate_super(sb);
    walkfs::settle();
}

// Leaves the superblock without a key. That is enough for compare_single, which accepts whatever
// instance the type already has.
int set_nothing(superblock* sb, void*) { return set_anon_super(sb, nullptr); }
int refuse_set(superblock*, void*) { return -EINVAL; }

TEST_F(Super, LegacySearchReusesTheSingleInstanceAndReportsSetErrors)
{
    orvek::fs_type single = {.name = "singlefs", .kill_sb = kill_anon_super};
    superblock* sb = sget(&single, compare_single, set_nothing, 0, nullptr);
    ASSERT_FALSE(IS_ERR(sb));
    // sget gets no fs_context, so the namespace cannot come from the caller's arguments.
    EXPECT_EQ(sb->s_user_ns, &init_user_ns);
    super_wake(sb, SB_BORN);
    up_write(&sb->s_umount);
    superblock* again = sget(&single, compare_single, set_nothing, 0, nullptr);
    EXPECT_EQ(again, sb);
    deactivate_locked_super(again);
    orvek::fs_type other = {.name = "otherfs", .kill_sb = kill_anon_super};
    // A null compare function skips the search and goes straight to creation. The error from the
    // set callback comes back unchanged as an error pointer.
    EXPECT_EQ(sget(&other, nullptr, refuse_set, 0, nullptr), ERR_PTR<superblock>(-EINVAL));
    // A superblock whose set step failed must not remain on its type's list, where a later search
    // could find it.
    EXPECT_EQ(other.fs_supers.first, nullptr);
    deactivate_super(sb);
    walkfs::settle();
}

TEST_F(Super, DeactivateWithOtherActiveReferencesNeverTakesTheLock)
{
    int key = 2;
    fs_context fc = ctx(&tmpfs_like, &key);
    superblock* sb = sget_fc(&fc, test_keyed_super, keyed_set);
    ASSERT_FALSE(IS_ERR(sb));
    super_wake(sb, SB_BORN);
    // Raises the count from 1 to 2, so the next deactivation only lowers it and the one after that
    // performs the shutdown.
    atomic_inc(&sb->s_active);
    // Still write-locked by us: a deactivation that took the lock would
    // never return.
    deactivate_super(sb);
    EXPECT_EQ(atomic_read(&sb->s_active), 1);
    deactivate_locked_super(sb);
    walkfs::settle();
}

TEST_F(Super, IdOfALongTypeNameIsTruncated)
{
    orvek::fs_type longname = {.name = "a_type_name_of_more_than_thirty_one_characters", .kill_sb = kill_anon_super};
    int key = 3;
    fs_context fc = ctx(&longname, &key);
    // Without a test function nothing is compared, and a new superblock is made each time.
    superblock* sb = sget_fc(&fc, nullptr, keyed_set);
    ASSERT_FALSE(IS_ERR(sb));
    // s_id has room for 31 characters and a terminator. A longer type name is cut and does not
    // make the creation fail.
    EXPECT_EQ(std::strlen(sb->s_id), 31u);
    EXPECT_EQ(std::string(sb->s_id), std::string(longname.name).substr(0, 31));
    deactivate_locked_super(sb);
    walkfs::settle();
}

// The unmount's kill_sb stops between shutdown (dying) and its end (dead).
completion kill_may_finish, kill_started;
// Stretches the gap between the two states. Shutdown marks the superblock dying, but it counts as
// dead only once the kill step is over, so blocking in here holds it in between for as long as the
// test wants.
void slow_kill(superblock* sb)
{
    orvek::dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    complete(&kill_started);
    wait_for_completion(&kill_may_finish);
    free_anon_bdev(dev);
}
orvek::fs_type slow_type = {.name = "slowfs", .kill_sb = slow_kill};

TEST_F(Super, SearchRacingAnUnmountWaitsForDeadAndMakesANewOne)
{
    // Both completions are globals shared with slow_kill and must be set up before any slowfs
    // superblock can be killed.
    init_completion(&kill_may_finish);
    init_completion(&kill_started);
    int key = 4;
    fs_context fc = ctx(&slow_type, &key);
    superblock* old = sget_fc(&fc, test_keyed_super, keyed_set);
    ASSERT_FALSE(IS_ERR(old));
    super_wake(old, SB_BORN);
    up_write(&old->s_umount);

    // The unmount needs its own thread, because slow_kill blocks until this test lets it go on.
    wq_boot::spawn([old] { deactivate_super(old); }, "umount");
    wait_for_completion(&kill_started);
    EXPECT_TRUE(old->s_flags & SB_DYING);
    EXPECT_FALSE(old->s_flags & SB_DEAD);

    superblock* found = nullptr;
    // Sampled by the mount thread as soon as its search returns, which ties the new superblock to
    // the death of the old one.
    bool old_was_dead = false;
    wq_boot::spawn(
        [&] {
            fs_context again = ctx(&slow_type, &key);
            found = sget_fc(&again, test_keyed_super, keyed_set);
            old_was_dead = old->s_flags & SB_DEAD;
        },
        "mount");
    // Gives the mount thread time to reach its wait. If found were already set, the search would
    // have returned while the old superblock was still dying.
    schedule_timeout_uninterruptible(5);
    EXPECT_EQ(found, nullptr);  // still waiting
    complete(&kill_may_finish);
    schedule_timeout_uninterruptible(5);
    ASSERT_NE(found, nullptr);
    ASSERT_FALSE(IS_ERR(found));
    EXPECT_TRUE(old_was_dead);
    EXPECT_FALSE(found->s_flags & SB_DYING);
    // The new superblock is nascent and locked by the mounter.
    reinit_completion(&kill_started);
    // The first completion was used up by the first unmount. Without this second one, slow_kill
    // would block this very thread when found is deactivated below.
    complete(&kill_may_finish);
    deactivate_locked_super(found);
    walkfs::settle();
}

// A shutdown that finds an inode still in use says so and points the
// inode's superblock, operations and mapping into the never-mapped first
// page, so that a later use faults at once. The kill step puts the inode
// back together and drops it.
orvek::inode* busy_inode;
// The overwritten values of i_sb, i_op and i_mapping, in that order. They are kept as integers
// because they are not valid pointers.
orvek::uintptr_t busy_pointers[3];
// Saves the operations and the mapping before shutdown overwrites them; the superblock pointer can
// be restored from the argument.
void kill_with_busy_inode(superblock* sb)
{
    const inode_operations* op = busy_inode->i_op;
    address_space* mapping = busy_inode->i_mapping;
    orvek::dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    busy_pointers[0] = orvek::uintptr_t(busy_inode->i_sb);
    busy_pointers[1] = orvek::uintptr_t(busy_inode->i_op);
    busy_pointers[2] = orvek::uintptr_t(busy_inode->i_mapping);
    // These three have to be valid again before iput, which works through them and would otherwise
    // fault on the poisoned addresses.
    busy_inode->i_sb = sb;
    busy_inode->i_op = op;
    busy_inode->i_mapping = mapping;
    iput(busy_inode);
    free_anon_bdev(dev);
}
orvek::fs_type busy_type = {.name = "busyfs", .kill_sb = kill_with_busy_inode};

TEST_F(Super, BusyInodesAtShutdownAreReportedAndPoisoned)
{
    int key = 5;
    fs_context fc = ctx(&busy_type, &key);
    superblock* sb = sget_fc(&fc, test_keyed_super, keyed_set);
    ASSERT_FALSE(IS_ERR(sb));
    inode* root = new_inode(sb);
    ASSERT_NE(root, nullptr);
    root->i_mode = S_IFDIR | 0755;
    // The root dentry takes over the reference on its inode, so shutdown can drop that one.
    // busy_inode stays referenced until the kill step and is the only one left over.
    sb->s_root = d_make_root(root);
    ASSERT_NE(sb->s_root, nullptr);
    busy_inode = new_inode(sb);
    ASSERT_NE(busy_inode, nullptr);
    busy_inode->i_mode = S_IFREG | 0644;
    super_wake(sb, SB_BORN);
    libtest::log_capture log;
    deactivate_locked_super(sb);
    EXPECT_NE(log.text().find("VFS: Busy inodes after unmount of busyfs (busyfs)"), std::string::npos);
    EXPECT_NE(log.text().find("WARNING:"), std::string::npos);
    // 0xf5 is 245, inside the first 4096 bytes. All three pointers get the same value.
    for (orvek::uintptr_t p : busy_pointers)
        EXPECT_EQ(p, 0xf5u);
    walkfs::settle();
}

TEST_F(Super, AnonymousMinorsStartAtOneAndRunOutWithEmfile)
{
    orvek::dev_t first;
    ASSERT_EQ(get_anon_bdev(&first), 0);
    EXPECT_EQ(MAJOR(first), 0u);
    // Not an exact 1, because superblocks that are still alive may hold the lowest minors.
    EXPECT_GE(MINOR(first), 1u);
    std::vector<orvek::dev_t> taken{first};
    orvek::dev_t d;
    int err;
    // Takes every minor that is left, so that the failure comes from real exhaustion.
    while ((err = get_anon_bdev(&d)) == 0)
        taken.push_back(d);
    EXPECT_EQ(err, -EMFILE);
    orvek::dev_t highest = 0;
    for (orvek::dev_t t : taken)
        highest = std::max(highest, t);
    // 2^20 - 1, the largest value that fits in the minor part of a device number.
    EXPECT_EQ(MINOR(highest), 1048575u);
    // A freed minor is the next one handed out.
    free_anon_bdev(taken[10]);
    ASSERT_EQ(get_anon_bdev(&d), 0);
    EXPECT_EQ(d, taken[10]);
    // taken[10] was freed and handed out again as d, so this loop still returns each number
    // exactly once.
    for (orvek::dev_t t : taken)
        free_anon_bdev(t);
}

TEST_F(Super, ShrinkerCountFollowsBirthAndPressure)
{
    walkfs::instance inst;
    int key = 5;
    fs_context fc = ctx(&tmpfs_like, &key);
    superblock* sb = sget_fc(&fc, nullptr, keyed_set);
    ASSERT_FALSE(IS_ERR(sb));
    shrink_control sc{.gfp_mask = GFP_KERNEL, .nid = 0, .nr_to_scan = 0, .nr_scanned = 0, .memcg = nullptr};
    // Before birth the count is a plain 0. Once born, an empty cache answers SHRINK_EMPTY, which
    // is a different value.
    EXPECT_EQ(super_cache_count(&sb->s_shrink, &sc), 0u);
    super_wake(sb, SB_BORN);
    EXPECT_EQ(super_cache_count(&sb->s_shrink, &sc), SHRINK_EMPTY);
    // Static, because a lambda used as a plain function pointer cannot capture locals.
    static long cached;
    static const superblock_operations ops = {
        .nr_cached_objects = [](superblock*, shrink_control*) { return cached; },
    };
    sb->s_op = &ops;
    cached = 250;
    EXPECT_EQ(super_cache_count(&sb->s_shrink, &sc), 250u);
    // The count is scaled as a percentage: 250 * 50 / 100 = 125. The setting is global, so it is
    // put back to 100 afterwards.
    sysctl_vfs_cache_pressure = 50;
    EXPECT_EQ(super_cache_count(&sb->s_shrink, &sc), 125u);
    sysctl_vfs_cache_pressure = 100;
    // A scan that may not recurse into file systems does nothing.
    sc.gfp_mask = GFP_NOFS;
    EXPECT_EQ(super_cache_scan(&sb->s_shrink, &sc), SHRINK_STOP);
    deactivate_locked_super(sb);
    walkfs::settle();
}

TEST_F(Super, ShrinkerScanPrunesUnusedDentriesAndInodes)
{
    for (int i = 0; i < 20; ++i)
        walkfs::add(&inst, &inst.root, "n" + std::to_string(i), S_IFREG | 0644);
    vfsmount* m = walkfs::mount_instance(&inst);
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_sb;
    // Each lookup brings a dentry and an inode into the caches, and path_put leaves them unused,
    // which makes them candidates for pruning.
    for (int i = 0; i < 20; ++i) {
        path p;
        ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, ("n" + std::to_string(i)).c_str(), 0, &p), 0);
        path_put(&p);
    }
    shrink_control sc{.gfp_mask = GFP_KERNEL, .nid = 0, .nr_to_scan = 0, .nr_scanned = 0, .memcg = nullptr};
    unsigned long before = super_cache_count(&sb->s_shrink, &sc);
    // At least one object per file; the count may include others.
    EXPECT_GE(before, 20u);
    // Far more than is cached, so a single scan can empty everything.
    sc.nr_to_scan = sc.nr_scanned = 1000;
    EXPECT_GT(super_cache_scan(&sb->s_shrink, &sc), 0u);
    EXPECT_EQ(super_cache_count(&sb->s_shrink, &sc), SHRINK_EMPTY);  // everything went
    // What was pruned is found again through the file system.
    path p;
    EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, "n7", 0, &p), 0);
    path_put(&p);
    // A superblock whose lock is held is skipped, not waited for.
    down_write(&sb->s_umount);
    // This thread holds the lock itself, so a scan that waited for it would never return.
    sc.nr_to_scan = 1000;
    EXPECT_EQ(super_cache_scan(&sb->s_shrink, &sc), SHRINK_STOP);
    up_write(&sb->s_umount);
    mntput(m);
    walkfs::settle();
    EXPECT_EQ(inst.kills, 1);
}

TEST_F(Super, FindingByDeviceNumberLocksAsAsked)
{
    vfsmount* m = walkfs::mount_instance(&inst);
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_sb;
    superblock* found = user_get_super(sb->s_dev, false);
    ASSERT_EQ(found, sb);
    // The second argument of user_get_super selects the exclusive lock. A shared hold is proved by
    // a failing write attempt, an exclusive one further down by a failing read attempt, and each
    // needs its matching drop function.
    EXPECT_FALSE(down_write_trylock(&sb->s_umount));  // held shared
    drop_super(found);
    found = user_get_super(sb->s_dev, true);
    ASSERT_EQ(found, sb);
    EXPECT_FALSE(down_read_trylock(&sb->s_umount));
    drop_super_exclusive(found);
    // No superblock has this highest minor, so the lookup returns null and there is nothing to
    // unlock.
    EXPECT_EQ(user_get_super(MKDEV(0, MINORMASK), false), nullptr);
    EXPECT_EQ(get_active_super(nullptr), nullptr);
    mntput(m);
    walkfs::settle();
}

TEST_F(Super, IterateVisitsOnlyBornSuperblocksWithARoot)
{
    ASSERT_EQ(register_filesystem(&walkfs::walkfs_type), 0);
    vfsmount* m = walkfs::mount_instance(&inst);
    ASSERT_FALSE(IS_ERR(m));
    int key = 6;
    fs_context fc = ctx(&walkfs::walkfs_type, &key);
    superblock* nascent = sget_fc(&fc, nullptr, keyed_set);
    ASSERT_FALSE(IS_ERR(nascent));
    up_write(&nascent->s_umount);
    // Dying without ever being born lets the iteration pass over it and not wait for its birth.
    super_wake(nascent, SB_DYING);  // gave up before it was filled

    std::vector<superblock*> seen;
    iterate_supers_type(
        &walkfs::walkfs_type, [](superblock* sb, void* arg) { static_cast<std::vector<superblock*>*>(arg)->push_back(sb); },
        &seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], m->mnt_sb);
    down_write(&nascent->s_umount);
    // The kill step of walkfs_type works on the instance found here, and the int key used so far
    // is not one. This is also why inst.kills ends at 2, one for each superblock.
    nascent->s_fs_info = &inst;
    deactivate_locked_super(nascent);
    mntput(m);
    walkfs::settle();
    EXPECT_EQ(inst.kills, 2);
    ASSERT_EQ(unregister_filesystem(&walkfs::walkfs_type), 0);
}

}  // namespace

// InitGoogleTest has to come first, since it takes its own flags out of argv. The tests are then
// run through the walkfs runner.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
