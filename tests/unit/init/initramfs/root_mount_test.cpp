// The root mount: the root options of the command line, the choice of the
// initial root file system, and the mount loop over test file-system types
// that answer 0, -13 (unless read-only), -22 or -5, with its read-only
// retry and its panic texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/stat.h>
#include <orvek/moduleparam.h>
#include <orvek/mount.h>
#include <orvek/ramfs.h>
#include <orvek/start.h>

#include "do_mounts.h"
#include "fs/tmpfs_ns.h"
#include "initramfs.h"

namespace {

using namespace orvek;
using tmpfsns::TmpfsNamespace;

// Length of the option string that record_options last received, or 0 when it got none;
// OptionsAreCutToThePage clears it before mounting so that an old value cannot pass for a new one.
size_t options_seen;

int ok_init(fs_context* fc) { return ramfs_init_fs_context(fc); }
// Accepts a mount only when the context already carries SB_RDONLY and otherwise answers -EACCES
// (-13), the one refusal after which the type loop has to come back with a read-only pass.
int rw_refused_init(fs_context* fc)
{
    if (!(fc->sb_flags & SB_RDONLY))
        return -EACCES;
    return ramfs_init_fs_context(fc);
}
// The two plain failures steer the type loop differently: after -EINVAL (-22) it tries the next
// name, while -EIO (-5) ends it in a panic even if a later type would have mounted.
int inval_init(fs_context*) { return -EINVAL; }
int eio_init(fs_context*) { return -EIO; }

// Takes the place of ramfs's own option parsing and returns 0 whatever the text says, so a long
// run of meaningless letters is measured instead of being refused.
int record_options(fs_context*, void* data)
{
    options_seen = data ? std::strlen(static_cast<const char*>(data)) : 0;
    return 0;
}
int options_init(fs_context* fc)
{
    int err = ramfs_init_fs_context(fc);
    if (err)
        return err;
    // The context keeps a pointer to this table after the function returns, hence static. It is a
    // copy of the ramfs operations with one entry replaced, which leaves the rest of the mount
    // working as ramfs does.
    static fs_context_operations ops;
    ops = *fc->ops;
    ops.parse_monolithic = record_options;
    fc->ops = &ops;
    return 0;
}

// Registered by address and not unregistered here, so the array needs static storage. The working
// types are ramfs underneath and need no block device, which lets the loop mount them under any
// source name.
fs_type test_types[] = {
    {.name = "orvek_ok", .init_fs_context = ok_init, .kill_sb = ramfs_kill_sb},
    {.name = "orvek_rw_refused", .init_fs_context = rw_refused_init, .kill_sb = ramfs_kill_sb},
    {.name = "orvek_inval", .init_fs_context = inval_init, .kill_sb = ramfs_kill_sb},
    {.name = "orvek_eio", .init_fs_context = eio_init, .kill_sb = ramfs_kill_sb},
    {.name = "orvek_opts", .init_fs_context = options_init, .kill_sb = ramfs_kill_sb},
};

class RootMount : public TmpfsNamespace {
protected:
    void SetUp() override
    {
        TmpfsNamespace::SetUp();
        // SetUp runs before each test but the registrations outlast a test, so the flag keeps a
        // second test in the same process from registering the same types again.
        static bool registered = false;
        if (!registered) {
            for (fs_type& t : test_types)
                ASSERT_EQ(register_filesystem(&t), 0);
            registered = true;
        }
        // /root is the mount point the root mount code uses, and /dev has to exist before the
        // /dev/root node can be made in it.
        ASSERT_EQ(init_mkdir("/root", 0700), 0);
        ASSERT_EQ(init_mkdir("/dev", 0755), 0);
        root_fs_types = nullptr;
        root_mount_options = nullptr;
        root_mount_flags = int(MS_RDONLY | MS_SILENT);
        root_dev_number = 0;
        root_name_setting[0] = '\0';
    }
    void TearDown() override
    {
        // A successful root mount leaves the working directory inside /root, and a mount in use
        // that way cannot be unmounted without force, so the test steps out first.
        init_chdir("/");
        // Mounts may be stacked on /root, so they are peeled off until the path lies on the
        // fixture's own root mount again. A failing unmount leaves TearDown through the assertion
        // instead of looping for ever.
        while (mnt_of("/root") != root)
            ASSERT_EQ(init_umount("/root", 0), 0);
        TmpfsNamespace::TearDown();
    }

    // The superblock mounted on /root, or null when nothing is.
    superblock* root_sb()
    {
        // With nothing mounted there, /root is an ordinary directory of the fixture's root mount,
        // so that mount has to be told apart from a real one.
        vfsmount* m = mnt_of("/root");
        return m && m != root ? m->mnt_sb : nullptr;
    }
};

// The writable pass goes through the whole list before any read-only retry. With
// "orvek_inval,orvek_rw_refused,orvek_ok" the answers are -22, -13 and success, so the root is
// writable; without the last name the pass ends with nothing mounted, and the retry with MS_RDONLY
// mounts orvek_rw_refused.
TEST_F(RootMount, TypeLoopSkipsRefusingTypesAndRetriesReadOnly)
{
    struct row {
        const char* types;
        int flags;
        const char* mounted;
        bool rdonly;
    };
    const row rows[] = {
        {"orvek_inval,,orvek_ok", int(MS_SILENT), "orvek_ok", false},
        {"orvek_rw_refused", int(MS_SILENT), "orvek_rw_refused", true},
        {"orvek_inval,orvek_rw_refused,orvek_ok", int(MS_SILENT), "orvek_ok", false},
        {"orvek_inval,orvek_rw_refused", int(MS_SILENT), "orvek_rw_refused", true},
        {"orvek_ok", int(MS_SILENT | MS_RDONLY), "orvek_ok", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.types);
        root_fs_types = r.types;
        mount_root_generic("rootdev", "rootdev", r.flags);
        superblock* sb = root_sb();
        ASSERT_NE(sb, nullptr);
        EXPECT_STREQ(sb->s_type->name, r.mounted);
        EXPECT_EQ(sb_rdonly(sb), r.rdonly);
        // The number was 0 before the first mount; it now has to be that of the superblock
        // actually mounted.
        EXPECT_EQ(root_dev_number, sb->s_dev);
        EXPECT_EQ(current->fs->pwd.mnt, mnt_of("/root")) << "the new root is the working directory";
        EXPECT_STREQ(real_mount(mnt_of("/root"))->mnt_devname, "rootdev");
        // The next row needs an empty /root, or root_sb() could report this row's mount; leaving
        // the directory has to come before the unmount.
        ASSERT_EQ(init_chdir("/"), 0);
        ASSERT_EQ(init_umount("/root", 0), 0);
    }
}

// The device number alone picks the way the root is mounted. The network rows list orvek_ok, which
// would mount if it were tried, so an empty /root there shows that the number stopped it.
TEST_F(RootMount, DispatchByDeviceNumber)
{
    struct row {
        // Qualified because the host's headers may declare a global dev_t, which would make the
        // bare name ambiguous under the using directive.
        orvek::dev_t dev;
        const char* types;
        const char* name;
        const char* mounted;  // null: nothing mounted
        const char* source;
    };
    const row rows[] = {
        // No device: the listed types that need none get the name.
        {0, "orvek_inval,orvek_ok", "none", "orvek_ok", "none"},
        // A name for the file systems: each listed type gets it as it is.
        {ROOT_DEV_GENERIC, "orvek_inval,orvek_rw_refused", "mtd:rootfs", "orvek_rw_refused", "mtd:rootfs"},
        // Network roots are not built in.
        {ROOT_DEV_NFS, "orvek_ok", "/dev/nfs", nullptr, nullptr},
        {ROOT_DEV_CIFS, "orvek_ok", "/dev/cifs", nullptr, nullptr},
        // Any other number: /dev/root is made for it and mounted.
        {MKDEV(31, 3), "orvek_ok", "/dev/mtdblock3", "orvek_ok", "/dev/root"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Set again for each row, since a successful mount replaces it with the new superblock's
        // number.
        root_dev_number = r.dev;
        root_fs_types = r.types;
        mount_root(r.name);
        superblock* sb = root_sb();
        if (!r.mounted) {
            EXPECT_EQ(sb, nullptr);
            // There is nothing to unmount, so the clean-up at the end of the loop must be skipped.
            continue;
        }
        ASSERT_NE(sb, nullptr);
        EXPECT_STREQ(sb->s_type->name, r.mounted);
        EXPECT_STREQ(real_mount(mnt_of("/root"))->mnt_devname, r.source);
        if (r.dev == MKDEV(31, 3)) {
            kstat st{};
            ASSERT_EQ(init_stat("/dev/root", &st, 0), 0);
            EXPECT_TRUE(S_ISBLK(st.mode));
            // The mask drops the file type bits and keeps the permission bits: the node is for its
            // owner only.
            EXPECT_EQ(st.mode & 07777, 0600);
            EXPECT_EQ(st.rdev, MKDEV(31, 3));
        }
        ASSERT_EQ(init_chdir("/"), 0);
        ASSERT_EQ(init_umount("/root", 0), 0);
    }
}

// Of 5000 option characters 4095 arrive: one 4096-byte page less the terminating zero. The two
// calls after that show that a type's own error, or -ENODEV for an unknown type, comes back to the
// caller unchanged.
TEST_F(RootMount, OptionsAreCutToThePage)
{
    const std::string opts(5000, 'o');
    options_seen = 0;
    EXPECT_EQ(do_mount_root("src", "orvek_opts", int(MS_SILENT), opts.c_str()), 0);
    EXPECT_EQ(options_seen, 4095u);
    EXPECT_EQ(do_mount_root("src", "orvek_inval", int(MS_SILENT), "x"), -EINVAL);
    EXPECT_EQ(do_mount_root("src", "no_such_type", int(MS_SILENT), nullptr), -ENODEV);
}

using RootMountDeathTest = RootMount;

TEST_F(RootMountDeathTest, NoTypeMountsTheRoot)
{
    // The child runs the test binary again: it boots afresh and panics there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* types;
        orvek::dev_t dev;
        // A regular expression searched for in the child's error output; "(.|\n)*" allows other
        // log lines in between, and the escaped parentheses are literal.
        const char* expected;
    };
    // No block-device file system is registered here, so the list of them
    // is empty.
    const row rows[] = {
        // Every type refuses on both passes; the empty name was not tried
        // and is not listed.
        {"orvek_inval,,orvek_inval", 0,
         "No filesystem could mount root, tried:  orvek_inval orvek_inval\n"
         "(.|\n)*VFS: Unable to mount root fs on unknown-block\\(0,0\\)"},
        // Another error means the device is wrong: the loop stops there.
        {"orvek_eio,orvek_ok", MKDEV(31, 2),
         "VFS: Cannot open root device \"mtd:x\" or unknown-block\\(31,2\\): error -5\n"
         "Please append a correct \"root=\" boot option; here are the available partitions:\n"
         "(.|\n)*Can't find any bdev filesystem to be used for mount!"
         "(.|\n)*VFS: Unable to mount root fs on unknown-block\\(31,2\\)"},
        // So does a type that does not exist.
        {"orvek_missing,orvek_ok", MKDEV(31, 2), "error -19(.|\n)*VFS: Unable to mount root fs on unknown-block"},
    };
    for (const row& r : rows) {
        // These assignments must stand before EXPECT_DEATH: the child runs the test from its start
        // and repeats them on its way to the statement that panics.
        root_fs_types = r.types;
        root_dev_number = r.dev;
        // The first argument is the source to mount, the second the name shown to the user, which
        // is why the panic text speaks of "mtd:x" and not of /dev/root.
        EXPECT_DEATH(mount_root_generic("/dev/root", "mtd:x", int(MS_SILENT)), r.expected) << r.types;
    }
}

// The count includes empty names, so a caller can step over that many zero-terminated strings:
// "a,,b" gives 3 and the bytes a, 0, 0, b, 0. They are compared with memcmp because a string
// comparison would stop at the first zero.
TEST(SplitFsNames, CommasBecomeZerosAndEmptyNamesCount)
{
    char page[64];
    root_fs_types = "a,,b";
    EXPECT_EQ(split_fs_names(page, sizeof(page)), 3);
    EXPECT_EQ(std::memcmp(page, "a\0\0b\0", 5), 0);
    root_fs_types = "squashfs";
    EXPECT_EQ(split_fs_names(page, sizeof(page)), 1);
    EXPECT_STREQ(page, "squashfs");
    root_fs_types = nullptr;
}

// With neither a root nor a type list the choice is tmpfs. A type list containing "tmpfs" also
// selects it, even beside a named root, and the match is by substring: "mytmpfsx" counts.
TEST(InitRootfs, TmpfsUnlessARootIsNamedOrTmpfsIsListed)
{
    struct row {
        const char* root;
        const char* types;
        bool tmpfs;
    };
    const row rows[] = {
        {"", nullptr, true},
        {"/dev/mtdblock2", nullptr, false},
        {"", "squashfs", false},
        {"ubi0:rootfs", "ubifs,tmpfs", true},
        {"", "mytmpfsx", true},
    };
    for (const row& r : rows) {
        std::strcpy(root_name_setting, r.root);
        root_fs_types = r.types;
        // Cleared so that a true from the row before cannot be taken for this row's answer.
        rootfs_is_tmpfs = false;
        init_rootfs();
        EXPECT_EQ(rootfs_is_tmpfs, r.tmpfs) << r.root << " " << (r.types ? r.types : "-");
    }
    root_name_setting[0] = '\0';
    root_fs_types = nullptr;
}

// Runs a command line through parse_args with an empty parameter table, so that each option
// reaches unknown_bootoption, and then reads the global settings it leaves. SetUp restores the
// defaults and also serves as the reset between rows.
class RootOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Options passed on to init collect in these vectors, and envs() reads up to the first
        // null, so leftovers would show up in the next row.
        for (auto& p : init_arg_vector)
            p = nullptr;
        for (auto& p : init_env_vector)
            p = nullptr;
        init_arg_vector[0] = "init";
        root_name_setting[0] = '\0';
        root_wait_ms = 0;
        root_delay_sec = 0;
        root_fs_types = nullptr;
        root_mount_options = nullptr;
        root_mount_flags = int(MS_RDONLY | MS_SILENT);
        mount_initrd_enabled = 1;
        initramfs_async = true;
    }
    void main_pass(const std::string& line)
    {
        // The parser needs writable text, and settings such as root_fs_types may point into it
        // after the call. A member keeps the text alive until the checks are done; SetUp must drop
        // the old pointers before the buffer is filled again.
        buf_.assign(line.begin(), line.end());
        buf_.push_back('\0');
        parse_args("Booting kernel", buf_.data(), nullptr, 0, -1, -1, nullptr, unknown_bootoption);
    }
    std::vector<std::string> envs() const
    {
        std::vector<std::string> out;
        for (const char* const* v = init_env_vector; *v; ++v)
            out.emplace_back(*v);
        return out;
    }
    std::vector<char> buf_;
};

// Seconds become milliseconds: "rootwait=0x10" is 16 s, so 16000. Three million seconds would be
// 3000000000 ms, more than an int holds, and gives -1, the wait without end, as unreadable text
// does. Of "rw ro" the last one wins, and a root name that is too long is cut to 63 characters.
TEST_F(RootOptions, EachOptionSetsItsSetting)
{
    struct row {
        const char* line;
        const char* root;
        int wait_ms;
        unsigned long delay;
        const char* types;
        const char* options;
        int flags;
        int initrd;
        bool async;
        // Options that were not taken, such as "ro=1", which is no form of "ro"; they are expected
        // whole in init's environment.
        std::vector<std::string> passed_on;
    };
    const int defaults = int(MS_RDONLY | MS_SILENT);
    const row rows[] = {
        {"root=/dev/mtdblock3 rootfstype=squashfs,jffs2 rootflags=noatime", "/dev/mtdblock3", 0, 0,
         "squashfs,jffs2", "noatime", defaults, 1, true, {}},
        {"rootwait", "", -1, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootwait=5", "", 5000, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootwait=0x10", "", 16000, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootwait=0", "", 0, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootwait=-1", "", -1, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootwait=soon", "", -1, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootwait=3000000", "", -1, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"rootdelay=0x3", "", 0, 3, nullptr, nullptr, defaults, 1, true, {}},
        {"rw", "", 0, 0, nullptr, nullptr, int(MS_SILENT), 1, true, {}},
        {"rw ro", "", 0, 0, nullptr, nullptr, defaults, 1, true, {}},
        {"ro=1 rw=yes", "", 0, 0, nullptr, nullptr, defaults, 1, true, {"ro=1", "rw=yes"}},
        {"noinitrd load_ramdisk=1", "", 0, 0, nullptr, nullptr, defaults, 0, true, {}},
        {"initramfs_async=0", "", 0, 0, nullptr, nullptr, defaults, 1, false, {}},
        {"initramfs_async=x", "", 0, 0, nullptr, nullptr, defaults, 1, true, {"initramfs_async=x"}},
        {"root=0123456789012345678901234567890123456789012345678901234567890123456789",
         "012345678901234567890123456789012345678901234567890123456789012", 0, 0, nullptr, nullptr, defaults, 1,
         true, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        // An option absent from this line has to show its default, not what the row before set.
        SetUp();
        main_pass(r.line);
        EXPECT_STREQ(root_name_setting, r.root);
        EXPECT_EQ(root_wait_ms, r.wait_ms);
        EXPECT_EQ(root_delay_sec, r.delay);
        // EXPECT_STREQ takes null as equal to null only, so a null in the row means the option was
        // never set.
        EXPECT_STREQ(root_fs_types, r.types);
        EXPECT_STREQ(root_mount_options, r.options);
        EXPECT_EQ(root_mount_flags, r.flags);
        EXPECT_EQ(mount_initrd_enabled, r.initrd);
        EXPECT_EQ(initramfs_async, r.async);
        EXPECT_EQ(envs(), r.passed_on);
    }
    // Drops pointers into buf_ before the fixture and its buffer are destroyed.
    SetUp();
}

}  // namespace

namespace {

// A range is kept when it starts at a kernel address and ends after its start; one byte at
// 0xc0000000 is enough. Otherwise both bounds become 0 and the root device stays unset. The
// addresses are mere numbers with no memory set up behind them here.
TEST(CheckForInitrd, AnInitrdInTheKernelRangeBecomesTheRootDevice)
{
    struct row {
        unsigned long start, end;
        bool kept;
    };
    const row rows[] = {
        {0xc3000000, 0xc3000400, true},
        {0xc0000000, 0xc0000001, true},
        {0x03000000, 0x03000400, false},  // a physical address
        {0xc3000400, 0xc3000400, false},  // empty
        {0xc3000400, 0xc3000000, false},  // ends before it starts
        {0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.start);
        orvek::initrd_start = r.start;
        orvek::initrd_end = r.end;
        // Cleared for each row, so that device 1:0 from a kept range cannot carry over into a
        // rejected one.
        orvek::root_dev_number = 0;
        orvek::check_for_initrd();
        EXPECT_EQ(orvek::initrd_start, r.kept ? r.start : 0);
        EXPECT_EQ(orvek::initrd_end, r.kept ? r.end : 0);
        EXPECT_EQ(orvek::root_dev_number, r.kept ? orvek::MKDEV(1, 0) : 0);
    }
    // The last row already leaves both bounds at 0, so the device number is reset for the tests
    // that follow.
    orvek::root_dev_number = 0;
}

}  // namespace
