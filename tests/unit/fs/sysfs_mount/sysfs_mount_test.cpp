// sysfs through the VFS: the "sysfs" file system mounted, its files opened
// with the checks the hierarchy makes at open, their sizes, reads and
// writes through the open file, and the mount point debugfs lives on.
#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/mount.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/namei.h>
#include <orvek/radix-tree.h>
#include <orvek/seq_file.h>
#include <orvek/sched/task.h>
#include <orvek/sysfs.h>
#include <orvek/user_namespace.h>

#include "lib/debugfs_files.h"

#include <string>

#include "support/own_process.h"

namespace {

using orvek::attribute;
using orvek::kobject;

ssize_t show(kobject*, attribute*, char* buf) { return orvek::sysfs_emit(buf, "shown\n"); }
std::string stored;
ssize_t store(kobject*, attribute*, const char* buf, size_t count)
{
    stored.assign(buf, count);
    return ssize_t(count);
}
const orvek::sysfs_ops ops_rw = {.show = show, .store = store};
const orvek::sysfs_ops ops_ro = {.show = show, .store = nullptr};
void no_release(kobject*) {}
const orvek::kobj_type type_rw = {.release = no_release, .sysfs_ops = &ops_rw};
const orvek::kobj_type type_ro = {.release = no_release, .sysfs_ops = &ops_ro};

orvek::vfsmount* sysfs_mount()
{
    static orvek::vfsmount* m;
    if (!m) {
        // The node numbers of kernfs live in an IDR and text attributes are
        // read through sequential files, both made at start-up.
        orvek::radix_tree_init();
        orvek::seq_file_init();
        debugfs_files::ready();
        m = orvek::vfs_kern_mount(orvek::get_fs_type("sysfs"), 0, "sysfs", nullptr);
        if (orvek::IS_ERR(m))
            m = nullptr;
    }
    return m;
}

orvek::dentry* lookup(const std::string& path)
{
    orvek::vfsmount* m = sysfs_mount();
    if (!m)
        return orvek::ERR_PTR<orvek::dentry>(-ENODEV);
    return debugfs_files::lookup_below(m, path);
}

// The open file at path (below the mount), or an error pointer.
orvek::file* open_sys(const std::string& path, unsigned flags)
{
    orvek::dentry* d = lookup(path);
    if (orvek::IS_ERR(d))
        return orvek::ERR_PTR<orvek::file>(orvek::PTR_ERR(d));
    orvek::path p = {sysfs_mount(), d};
    orvek::file* f = orvek::dentry_open(&p, int(flags), orvek::current_cred());
    orvek::dput(d);
    return f;
}

long open_error(const std::string& path, unsigned flags)
{
    orvek::file* f = open_sys(path, flags);
    if (orvek::IS_ERR(f))
        return orvek::PTR_ERR(f);
    orvek::__fput_sync(f);
    return 0;
}

struct test_obj {
    kobject kobj = {};
    test_obj(const char* name, const orvek::kobj_type* type)
    {
        EXPECT_NE(sysfs_mount(), nullptr);
        EXPECT_EQ(orvek::kobject_init_and_add(&kobj, type, nullptr, "%s", name), 0);
    }
    ~test_obj() { orvek::kobject_put(&kobj); }
};

TEST(SysfsMount, OpenRefusesWhatTheFileCannotDoEvenForRoot)
{
    test_obj rw("mnt_rw", &type_rw);
    test_obj ro("mnt_ro", &type_ro);
    attribute writable = {"writable", 0644}, read_only_mode = {"ro_mode", 0444}, write_only = {"wo", 0200};
    ASSERT_EQ(orvek::sysfs_create_file(&rw.kobj, &writable), 0);
    ASSERT_EQ(orvek::sysfs_create_file(&rw.kobj, &read_only_mode), 0);
    ASSERT_EQ(orvek::sysfs_create_file(&rw.kobj, &write_only), 0);
    ASSERT_EQ(orvek::sysfs_create_file(&ro.kobj, &writable), 0);
    struct {
        const char* path;
        unsigned flags;
        long result;
    } cases[] = {
        {"mnt_rw/writable", orvek::O_RDWR, 0},        {"mnt_rw/ro_mode", orvek::O_WRONLY, -EACCES},
        {"mnt_rw/ro_mode", orvek::O_RDONLY, 0},       {"mnt_ro/writable", orvek::O_WRONLY, -EACCES},
        {"mnt_ro/writable", orvek::O_RDONLY, 0},      {"mnt_rw/wo", orvek::O_RDONLY, -EACCES},
        {"mnt_rw/wo", orvek::O_WRONLY, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_error(c.path, c.flags), c.result) << c.path << " flags " << c.flags;
}

ssize_t blob_read(orvek::file*, kobject*, orvek::bin_attribute*, char* buf, orvek::loff_t pos, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        buf[i] = char('a' + (pos + i) % 26);
    return ssize_t(count);
}

TEST(SysfsMount, SizesReadsAndWritesThroughTheOpenFile)
{
    test_obj obj("mnt_io", &type_rw);
    attribute text = {"text", 0644};
    orvek::bin_attribute blob = {.attr = {"blob", 0444}, .size = 100, .read = blob_read};
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &text), 0);
    ASSERT_EQ(orvek::sysfs_create_bin_file(&obj.kobj, &blob), 0);

    orvek::dentry* d = lookup("mnt_io/text");
    ASSERT_FALSE(orvek::IS_ERR(d));
    EXPECT_EQ(d->d_inode->i_size, 4096);
    orvek::dput(d);
    d = lookup("mnt_io/blob");
    ASSERT_FALSE(orvek::IS_ERR(d));
    EXPECT_EQ(d->d_inode->i_size, 100);
    orvek::dput(d);

    orvek::file* f = open_sys("mnt_io/text", orvek::O_RDWR);
    ASSERT_FALSE(orvek::IS_ERR(f));
    char buf[256];
    orvek::loff_t pos = 0;
    ssize_t n = orvek::kernel_read(f, buf, sizeof buf, &pos);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "shown\n");
    pos = 0;
    EXPECT_EQ(orvek::kernel_write(f, "new", 3, &pos), 3);
    EXPECT_EQ(stored, "new");
    orvek::__fput_sync(f);

    f = open_sys("mnt_io/blob", orvek::O_RDONLY);
    ASSERT_FALSE(orvek::IS_ERR(f));
    pos = 80;
    n = orvek::kernel_read(f, buf, 50, &pos);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(std::string(buf, 2), "cd") << "bytes 80 and 81";
    orvek::__fput_sync(f);
}

// Before the network namespace type is registered, which another case does
// for the rest of the boot: the case has a process of its own.
TEST(SysfsMount, TheSuperBlockIsShared)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::vfsmount* first = sysfs_mount();
    ASSERT_NE(first, nullptr);
    orvek::vfsmount* second = orvek::vfs_kern_mount(orvek::get_fs_type("sysfs"), 0, "sysfs", nullptr);
    ASSERT_FALSE(orvek::IS_ERR(second));
    EXPECT_EQ(second->mnt_sb, first->mnt_sb);
    EXPECT_EQ(first->mnt_sb->s_magic, orvek::SYSFS_MAGIC);
    orvek::mntput(second);
}

// A mount context is tagged with the caller's network namespace and belongs
// to that namespace's owner.
TEST(SysfsMount, ATaggedMountBelongsToTheNamespacesOwner)
{
    ASSERT_NE(sysfs_mount(), nullptr);
    // The network type as the network core registers it (this test runs
    // without the start-up that does): tags are the caller's namespace.
    static const orvek::kobj_ns_type_ops net_type = {
        .type = orvek::KOBJ_NS_TYPE_NET,
        .may_mount = [] { return true; },
        .grab_current = []() -> void* { return orvek::get_net(orvek::current->nsproxy->net_ns); },
        .netlink_tag = nullptr,
        .initial_tag = []() -> const void* { return &orvek::init_net; },
        .drop = [](void* tag) { orvek::put_net(static_cast<orvek::net*>(tag)); },
    };
    int reg = orvek::kobj_ns_type_register(&net_type);
    ASSERT_TRUE(reg == 0 || reg == -EBUSY);
    struct orvek::net* n = orvek::current->nsproxy->net_ns;
    // A stand-in owner of the caller's namespace, distinct from the
    // caller's user namespace.
    static orvek::user_namespace owner{};
    orvek::refcount_set(&owner.ns_base.count, 1);
    orvek::user_namespace* real_owner = n->user_ns;
    n->user_ns = &owner;
    orvek::fs_context* fc = orvek::fs_context_for_mount(orvek::get_fs_type("sysfs"), 0);
    ASSERT_FALSE(orvek::IS_ERR(fc));
    EXPECT_EQ(static_cast<orvek::kernfs_fs_context*>(fc->fs_private)->ns_tag, n);
    EXPECT_EQ(fc->user_ns, &owner);
    EXPECT_EQ(orvek::refcount_read(&owner.ns_base.count), 2u);
    orvek::put_fs_context(fc);
    EXPECT_EQ(orvek::refcount_read(&owner.ns_base.count), 1u);
    n->user_ns = real_owner;
}

TEST(SysfsMount, DebugfsHasItsMountPoint)
{
    ASSERT_NE(sysfs_mount(), nullptr);
    orvek::dentry* d = lookup("kernel/debug");
    ASSERT_FALSE(orvek::IS_ERR(d));
    EXPECT_EQ(d->d_inode->i_mode & 0170000, 0040000) << "a directory";
    orvek::dput(d);
}

}  // namespace
