// Mounting a file system on an MTD device: the mount sources by name, by
// number in any base and through an mtdblock node; sources that name no
// MTD device; one super block per device; no reference left behind.
#include <orvek/backing-dev.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kdev_t.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/rcupdate.h>
#include <orvek/string.h>
#include <orvek/task_work.h>

#include "lib/test_support.h"
#include "mtd_support.h"

// The block-device lookup of this program: /dev/mtdblock3 is (31, 3) and
// /dev/sda1 is (8, 1); nothing else exists.
extern "C" int __wrap__ZN5orvek11lookup_bdevEPKcPj(const char* path, orvek::dev_t* dev);
// The linker's symbol wrapping sends calls of orvek::lookup_bdev here. The mangled name spells out
// the parameter types, so a changed signature needs a changed name. On -ENOENT the device number
// is left unwritten.
extern "C" int __wrap__ZN5orvek11lookup_bdevEPKcPj(const char* path, orvek::dev_t* dev)
{
    if (!std::strcmp(path, "/dev/mtdblock3")) {
        *dev = orvek::MKDEV(31, 3);
        return 0;
    }
    if (!std::strcmp(path, "/dev/sda1")) {
        *dev = orvek::MKDEV(8, 1);
        return 0;
    }
    return -ENOENT;
}

namespace {

using namespace mtdtest;
using namespace orvek;

// Calls of flashfs_fill since SetUp. A mount that shares an existing super block does not raise
// it.
int fills;
// While set, a fill fails with -EIO before it has made an inode.
bool fail_fill;

// Gives the super block an empty root directory and nothing else. The call is counted before the
// planted failure, so failed fills count too.
int flashfs_fill(superblock* sb, fs_context*)
{
    fills++;
    if (fail_fill)
        return -EIO;
    inode* ino = new_inode(sb);
    if (!ino)
        return -ENOMEM;
    ino->i_ino = 1;
    ino->i_mode = umode_t(S_IFDIR | 0755);
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    // d_make_root takes over the inode even when it fails and returns null, so there is no inode
    // to release on that path.
    sb->s_root = d_make_root(ino);
    return sb->s_root ? 0 : -ENOMEM;
}

// get_tree_mtd resolves the source to a device and calls the fill function for a new super block,
// not for one that is already mounted.
int flashfs_get_tree(fs_context* fc) { return get_tree_mtd(fc, flashfs_fill); }
const fs_context_operations flashfs_ops = {.get_tree = flashfs_get_tree};
int flashfs_init(fs_context* fc)
{
    fc->ops = &flashfs_ops;
    return 0;
}
// kill_mtd_super is the counterpart of get_tree_mtd: it gives back the device reference that the
// tests count.
fs_type flashfs_type = {.name = "flashtestfs", .init_fs_context = flashfs_init, .kill_sb = kill_mtd_super};

class MtdSuper : public Registry {
protected:
    void SetUp() override
    {
        ram_flash* f = chip();
        // The order matters: the tests expect these as mtd0 to mtd3, so "mtd1" has to be "one" and
        // "mtd3" has to be "rootfs_data".
        static const mtd_partition parts[] = {{"zero", nullptr, 0x40000, 0, 0, 0, nullptr},
                                              {"one", nullptr, 0x40000, MTDPART_OFS_APPEND, 0, 0, nullptr},
                                              {"two", nullptr, 0x40000, MTDPART_OFS_APPEND, 0, 0, nullptr},
                                              {"rootfs_data", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr}};
        ASSERT_EQ(register_chip(f, parts, 4), 0);
        fills = 0;
        fail_fill = false;
    }
    // Failure comes back as an error pointer and not as null, so callers test the result with
    // IS_ERR.
    static vfsmount* mount(const char* source) { return vfs_kern_mount(&flashfs_type, 0, source, nullptr); }
    // Unmounts and lets the deferred release of the mount run.
    static void unmount(vfsmount* mnt)
    {
        // All three steps have to be done before a reference count is checked: the unmount leaves
        // its final release to task work, and RCU callbacks may still be pending after that.
        kern_unmount(mnt);
        task_work_run();
        synchronize_rcu();
    }
    // The name has to exist, since find() gives null for an unknown one and the result is used
    // directly.
    static unsigned refs(const char* name) { return refcount_read(&find(name)->refcnt); }
};

TEST_F(MtdSuper, SourcesNamingADevice)
{
    // The number is read in the base its prefix tells: "mtd3", hexadecimal "mtd0x3" and octal
    // "mtd03" all mean device 3. The block node leads there through its minor number, (31, 3).
    const std::pair<const char*, const char*> sources[] = {
        {"mtd:rootfs_data", "rootfs_data"}, {"mtd3", "rootfs_data"}, {"mtd0x3", "rootfs_data"},
        {"mtd03", "rootfs_data"},           {"/dev/mtdblock3", "rootfs_data"}, {"mtd1", "one"},
    };
    for (auto [source, name] : sources) {
        SCOPED_TRACE(source);
        vfsmount* mnt = mount(source);
        ASSERT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
        superblock* sb = mnt->mnt_sb;
        EXPECT_EQ(sb->s_mtd, find(name));
        EXPECT_EQ(sb->s_dev, MKDEV(31, unsigned(find(name)->index)));
        EXPECT_EQ(sb->s_bdi, mtd_backing_dev);
        // An unmounted device counts 1, and the super block adds one.
        EXPECT_EQ(refs(name), 2u) << "the super block's reference";
        unmount(mnt);
        EXPECT_EQ(refs(name), 1u) << "given back with the super block";
    }
    EXPECT_STREQ(mtd_backing_dev->dev_name, "mtd-0");
    EXPECT_EQ(mtd_backing_dev->ra_pages, 0u);
}

TEST_F(MtdSuper, SourcesThatNameNoMtdDevice)
{
    struct row {
        const char* source;
        int error;
        const char* message;
    };
    // "mtd:nosuch" appears twice because one failed mount logs two messages. "mtd3x" is not taken
    // as number 3 because of the trailing letter; it goes on to the block-device lookup, which
    // gives -ENOENT (-2). "/dev/sda1" is found there, but its major number is 8 and not 31.
    const row rows[] = {
        {"/dev/sda1", -EINVAL, "MTD: Attempt to mount non-MTD device \"/dev/sda1\""},
        {"mtd:nosuch", -ENOENT, "MTD: MTD device with name \"nosuch\" not found"},
        {"mtd:nosuch", -ENOENT, "MTD: Couldn't look up 'mtd:nosuch': -2"},
        {"mtd9", -ENODEV, "MTDSB: Device #9 doesn't appear to exist"},
        {"mtd3x", -ENOENT, "MTD: Couldn't look up 'mtd3x': -2"},
        {"/dev/other", -ENOENT, "MTD: Couldn't look up '/dev/other': -2"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.source);
        libtest::log_capture log;
        vfsmount* mnt = mount(r.source);
        ASSERT_TRUE(IS_ERR(mnt));
        EXPECT_EQ(PTR_ERR(mnt), r.error);
        EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
    }
    // Each of these sources is refused before a super block is filled.
    EXPECT_EQ(fills, 0);
    for (const char* name : {"zero", "one", "two", "rootfs_data"})
        EXPECT_EQ(refs(name), 1u) << name;
}

TEST_F(MtdSuper, TheSameDeviceTwiceSharesOneSuperBlock)
{
    vfsmount* a = mount("mtd:two");
    vfsmount* b = mount("mtd2");
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(a->mnt_sb, b->mnt_sb);
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(refs("two"), 2u) << "the second mount's reference was dropped";
    // An exclusive mount of a mounted device is refused and keeps no
    // reference either.
    fs_context* fc = fs_context_for_mount(&flashfs_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    // The 4 is the length of "mtd2".
    ASSERT_EQ(vfs_parse_fs_string(fc, "source", "mtd2", 4), 0);
    fc->exclusive = true;
    EXPECT_EQ(vfs_get_tree(fc), -EBUSY);
    // The context belongs to the caller, so it is released even though vfs_get_tree failed.
    put_fs_context(fc);
    EXPECT_EQ(refs("two"), 2u);
    // The count stays at 2 because the reference belongs to the super block, which the first mount
    // still uses.
    unmount(b);
    EXPECT_EQ(refs("two"), 2u);
    unmount(a);
    EXPECT_EQ(refs("two"), 1u);
}

TEST_F(MtdSuper, AFailedFillLeavesNoReference)
{
    fail_fill = true;
    vfsmount* mnt = mount("mtd:zero");
    ASSERT_TRUE(IS_ERR(mnt));
    EXPECT_EQ(PTR_ERR(mnt), -EIO);
    EXPECT_EQ(refs("zero"), 1u);
    // Cleared first, since the flag would make the second mount fail as well.
    fail_fill = false;
    mnt = mount("mtd:zero");
    ASSERT_FALSE(IS_ERR(mnt)) << "a new super block after the failed one";
    unmount(mnt);
}

}  // namespace
