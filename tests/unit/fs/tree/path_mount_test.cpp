// The classic mount request: flag conversion, the old magic, the order of
// the branches and their refusals, remounts of mounts and superblocks, moves,
// the once-only warnings, and the system call's copy of its option page.
#include <cstring>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/page_layout.h>
#include <orvek/uaccess.h>

#include "lib/test_support.h"
#include "tree_support.h"
#include "support/own_process.h"

namespace {

using namespace orvek;
using treetest::Namespace;

// A type with subtypes that records the subtype it was given.
std::string seen_subtype;
// Takes only "subtype" and answers -ENOPARAM for other keys, which tells the caller that the
// parameter was not handled here.
int sub_parse_param(fs_context*, fs_parameter* param)
{
    if (std::strcmp(param->key, "subtype"))
        return -ENOPARAM;
    seen_subtype = param->string;
    return 0;
}
const fs_context_operations sub_ops = {.parse_param = sub_parse_param, .get_tree = treefs::get_tree};
// Hands treefs::next on as the private data for the borrowed treefs::get_tree, so a mount of this
// type needs an instance prepared first, as for treefs.
int sub_init(fs_context* fc)
{
    fc->ops = &sub_ops;
    fc->s_fs_info = treefs::next;
    return 0;
}
// FS_HAS_SUBTYPE is what lets a name such as "subfs.fuse.x" find this type. Without the flag the
// part after the dot would have no use.
fs_type sub_type = {.name = "subfs", .fs_flags = FS_HAS_SUBTYPE, .init_fs_context = sub_init,
                    .kill_sb = walkfs::walkfs_kill_sb};

// A type that keeps the option page it is handed and goes no further.
std::string seen_page;
// Records the full page, zero bytes included, so a test can check the fill behind the text. A null
// page is recorded as the 6 characters of "(none)". The error stops the mount before get_tree, so
// -EINVAL is what a test expects once the page has arrived.
int opt_parse_monolithic(fs_context*, void* data)
{
    seen_page.assign(data ? static_cast<const char*>(data) : "(none)", data ? PAGE_SIZE : 6);
    return -EINVAL;
}
const fs_context_operations opt_ops = {.parse_monolithic = opt_parse_monolithic, .get_tree = treefs::get_tree};
int opt_init(fs_context* fc)
{
    fc->ops = &opt_ops;
    return 0;
}
fs_type opt_type = {.name = "optfs", .init_fs_context = opt_init, .kill_sb = walkfs::walkfs_kill_sb};

// Registers the two extra types once for the whole suite and removes them in reverse order before
// the base class tears down.
class PathMount : public Namespace {
protected:
    static void SetUpTestSuite()
    {
        Namespace::SetUpTestSuite();
        ASSERT_EQ(register_filesystem(&sub_type), 0);
        ASSERT_EQ(register_filesystem(&opt_type), 0);
    }
    static void TearDownTestSuite()
    {
        unregister_filesystem(&opt_type);
        unregister_filesystem(&sub_type);
        Namespace::TearDownTestSuite();
    }
    void prepare() override
    {
        dirs({"a", "b", "c", "f!"});
        // Directories d0 to d11 give each row of the flag table a mount point of its own. The
        // table must not grow past twelve rows.
        for (int i = 0; i < 12; i++)
            add_paths(&root_inst, {("d" + std::to_string(i)).c_str()});
    }
};

TEST_F(PathMount, FlagWordBecomesMountAndSuperblockFlags)
{
    struct row {
        unsigned long flags;
        int mnt_flags;           // the user-settable part
        unsigned long sb_flags;  // of MS_SB_FLAGS_MASK
    };
    // Relatime is the default unless noatime or strictatime is given. Strictatime wins over
    // noatime: strictatime, noatime and nodiratime together leave only MNT_NODIRATIME. Read-only
    // is the one flag here that reaches both the mount and the superblock.
    const row rows[] = {
        {0, MNT_RELATIME, 0},
        {MS_NOSUID | MS_NODEV | MS_NOEXEC, MNT_RELATIME | MNT_NOSUID | MNT_NODEV | MNT_NOEXEC, 0},
        {MS_NOATIME, MNT_NOATIME, 0},
        {MS_NODIRATIME, MNT_RELATIME | MNT_NODIRATIME, 0},
        {MS_STRICTATIME, 0, 0},
        {MS_STRICTATIME | MS_NOATIME | MS_NODIRATIME, MNT_NODIRATIME, 0},
        {MS_RDONLY, MNT_RELATIME | MNT_READONLY, SB_RDONLY},
        {MS_NOSYMFOLLOW, MNT_RELATIME | MNT_NOSYMFOLLOW, 0},
        {MS_SYNCHRONOUS | MS_DIRSYNC | MS_LAZYTIME | MS_SILENT | MS_I_VERSION | MS_POSIXACL, MNT_RELATIME,
         SB_SYNCHRONOUS | SB_DIRSYNC | SB_LAZYTIME | SB_SILENT | SB_I_VERSION | SB_POSIXACL},
        // The old magic in the upper half is ignored.
        {MS_MGC_VAL | MS_NOSUID, MNT_RELATIME | MNT_NOSUID, 0},
        {MS_MGC_VAL, MNT_RELATIME, 0},
    };
    int i = 0;
    for (const row& r : rows) {
        std::string dir = "/d" + std::to_string(i++);
        instance();
        ASSERT_EQ(mount_at("none", dir.c_str(), "treefs", r.flags), 0) << std::hex << r.flags;
        mount* m = at(dir.c_str());
        // at() falls back to the mount that contains the path, so this makes sure the new mount
        // was found and not the root.
        ASSERT_EQ(where(m), dir);
        EXPECT_EQ(m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, r.mnt_flags) << std::hex << r.flags;
        EXPECT_EQ(m->mnt.mnt_sb->s_flags & MS_SB_FLAGS_MASK, r.sb_flags) << std::hex << r.flags;
        EXPECT_STREQ(m->mnt_devname, "none");
    }
}

TEST_F(PathMount, RefusalsOfEachBranch)
{
    // x is a directory and y a file, which gives the rows below targets of both kinds inside the
    // mount.
    ASSERT_EQ(new_mount("/a", {"x", "y!"}), 0);
    struct row {
        const char* dev;
        const char* target;
        const char* type;
        unsigned long flags;
        int error;
    };
    // "subfs." fails because nothing follows the dot. Moving /a onto /a/x would put the mount
    // inside itself and gives -ELOOP. Moving it onto the file /a/y would do that too, but the
    // mismatch of directory and file is found first and gives -EINVAL. /a/x cannot be moved
    // because it is not the root of a mount.
    const row rows[] = {
        {"none", "/b", "treefs", MS_NOUSER, -EINVAL},
        {"none", "/b", nullptr, 0, -EINVAL},
        {"none", "/b", "nosuchfs", 0, -ENODEV},
        {"none", "/b", "subfs.", 0, -EINVAL},
        // Propagation: exactly one type, nothing else but MS_REC and MS_SILENT.
        {nullptr, "/a", nullptr, MS_SHARED | MS_PRIVATE, -EINVAL},
        {nullptr, "/a", nullptr, MS_SHARED | MS_RDONLY, -EINVAL},
        {nullptr, "/a/x", nullptr, MS_SHARED, -EINVAL},
        // Binds.
        {"", "/b", nullptr, MS_BIND, -EINVAL},
        {nullptr, "/b", nullptr, MS_BIND, -EINVAL},
        {"/nowhere", "/b", nullptr, MS_BIND, -ENOENT},
        {"/f", "/b", nullptr, MS_BIND, -ENOTDIR},
        {"/a", "/f", nullptr, MS_BIND, -ENOTDIR},
        // Moves.
        {"/a", "/a/x", nullptr, MS_MOVE, -ELOOP},
        {"/a/x", "/b", nullptr, MS_MOVE, -EINVAL},
        {"/a", "/a/y", nullptr, MS_MOVE, -EINVAL},
        {"", "/b", nullptr, MS_MOVE, -EINVAL},
        // Remounts need the root of a mount.
        {"none", "/a/x", nullptr, MS_REMOUNT, -EINVAL},
        {"none", "/a/x", nullptr, MS_REMOUNT | MS_BIND, -EINVAL},
    };
    for (const row& r : rows) {
        unsigned before = ns->mounts;
        EXPECT_EQ(mount_at(r.dev, r.target, r.type, r.flags), r.error)
            << (r.dev ? r.dev : "(null)") << " " << r.target << " " << std::hex << r.flags;
        // A refused request must not leave a mount counted in the namespace.
        EXPECT_EQ(ns->mounts, before);
    }
    // With MS_REC and MS_SILENT the change goes through.
    EXPECT_EQ(make("/a", MS_SHARED | MS_REC | MS_SILENT), 0);
    EXPECT_TRUE(IS_MNT_SHARED(at("/a")));
}

TEST_F(PathMount, WithoutTheCapabilityNothingIsMounted)
{
    cred* c = prepare_creds();
    c->cap_effective = 0;
    const cred* old = override_creds(c);
    instance();
    EXPECT_EQ(mount_at("none", "/a", "treefs", 0), -EPERM);
    // Changing propagation needs the capability too, although nothing new is mounted.
    EXPECT_EQ(mount_at(nullptr, "/", nullptr, MS_SHARED), -EPERM);
    revert_creds(old);
    put_cred(c);
    // With nothing mounted on /a, the lookup ends in the root mount.
    EXPECT_EQ(at("/a"), real_mount(root));
}

TEST_F(PathMount, SubtypeIsPassedAsAParameter)
{
    instance();
    seen_subtype.clear();
    // The name is split at the first dot only: "subfs" selects the type and "fuse.x" is passed on
    // whole, with its own dot.
    ASSERT_EQ(mount_at("none", "/a", "subfs.fuse.x", 0), 0);
    EXPECT_EQ(seen_subtype, "fuse.x");
    EXPECT_EQ(at("/a")->mnt.mnt_sb->s_type, &sub_type);
}

TEST_F(PathMount, RemountKeepsOrReplacesTheAccessTimeFlags)
{
    ASSERT_EQ(new_mount("/a", {}, MS_NOATIME), 0);
    mount* a = at("/a");
    // The request names no access-time flag, so noatime is kept while nosuid is added.
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID), 0);
    EXPECT_EQ(a->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_NOATIME | MNT_NOSUID);
    // An access-time flag in the request replaces the old setting, and strictatime is stored as no
    // flag at all. Nosuid is not repeated, so it is dropped: the other flags are replaced on each
    // remount.
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME), 0);
    EXPECT_EQ(a->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, 0);
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RELATIME), 0);
    EXPECT_EQ(a->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_RELATIME);
    // Internal flags survive the change.
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV), 0);
    EXPECT_TRUE(IS_MNT_SHARED(a));
    EXPECT_EQ(a->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_RELATIME | MNT_NODEV);
}

TEST_F(PathMount, ReadOnlyReconfigurationWaitsForNoWriter)
{
    ASSERT_EQ(new_mount("/a"), 0);
    mount* a = at("/a");
    // Holds the mount as a writer would, so the switch to read-only has to be refused.
    ASSERT_EQ(mnt_want_write(&a->mnt), 0);
    EXPECT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
    EXPECT_FALSE(__mnt_is_readonly(&a->mnt));
    // The refused attempt must clear its hold again, or later writers would keep waiting on it.
    EXPECT_FALSE(a->mnt.mnt_flags & MNT_WRITE_HOLD);
    mnt_drop_write(&a->mnt);
    EXPECT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
    EXPECT_TRUE(a->mnt.mnt_flags & MNT_READONLY);
    // With MS_BIND only the mount turns read-only. The superblock stays writable for other mounts
    // of it.
    EXPECT_FALSE(sb_rdonly(a->mnt.mnt_sb));
    EXPECT_EQ(mnt_want_write(&a->mnt), -EROFS);
    // Leaving out MS_RDONLY makes the mount writable again.
    EXPECT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND), 0);
    EXPECT_EQ(mnt_want_write(&a->mnt), 0);
    mnt_drop_write(&a->mnt);
}

TEST_F(PathMount, RemountChangesTheSuperblock)
{
    ASSERT_EQ(new_mount("/a"), 0);
    mount* a = at("/a");
    // Without MS_BIND the request changes the superblock and the mount's flags together.
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOEXEC), 0);
    EXPECT_TRUE(sb_rdonly(a->mnt.mnt_sb));
    EXPECT_EQ(a->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_RELATIME | MNT_READONLY | MNT_NOEXEC);
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT), 0);
    EXPECT_FALSE(sb_rdonly(a->mnt.mnt_sb));
}

TEST_F(PathMount, MoveTakesTheTreeAlong)
{
    ASSERT_EQ(new_mount("/a", {"x"}), 0);
    ASSERT_EQ(new_mount("/a/x"), 0);
    mount* a = at("/a");
    mount* x = at("/a/x");
    // The move leaves one mountpoint in the root mount and takes another there, so the root
    // mount's count must come out the same.
    int parent_count = mnt_get_count(real_mount(root));
    ASSERT_EQ(mount_at("/a", "/b", nullptr, MS_MOVE), 0);
    EXPECT_EQ(at("/a"), real_mount(root));
    // The same mount objects are found under the new name, so the tree was moved and not copied.
    EXPECT_EQ(at("/b"), a);
    EXPECT_EQ(at("/b/x"), x);
    EXPECT_EQ(where(x), "/b/x");
    EXPECT_EQ(mnt_get_count(real_mount(root)), parent_count);
    // Not out of a shared parent.
    ASSERT_EQ(make("/b", MS_SHARED), 0);
    EXPECT_EQ(mount_at("/b/x", "/c", nullptr, MS_MOVE), -EINVAL);
}

TEST_F(PathMount, TimestampWarningOncePerSuperblockAndNeverReadOnly)
{
    libtest::log_capture log;
    // The limit of zero makes each mount of the type due for a warning, and the message then shows
    // the first second of 1970 and 0x0.
    treefs::time_max = 0;
    instance();
    // The read-only mount comes first, so an empty log here cannot be explained by an earlier
    // warning.
    ASSERT_EQ(mount_at("none", "/b", "treefs", MS_RDONLY), 0);
    EXPECT_EQ(log.text().find("supports timestamps"), std::string::npos) << log.text();
    ASSERT_EQ(new_mount("/a"), 0);
    EXPECT_NE(log.text().find("treefs filesystem being mounted at /a supports timestamps until 1970-01-01 (0x0)\n"),
              std::string::npos)
        << log.text();
    log.clear();
    // The superblock has already warned, so a change to its mount stays quiet.
    ASSERT_EQ(mount_at(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID), 0);
    EXPECT_EQ(log.text().find("supports timestamps"), std::string::npos) << log.text();
    // The limit is a shared static and would make later cases warn as well.
    treefs::time_max = std::numeric_limits<long long>::max();
}

// The warning is given once in a boot: the case has a process of its own.
TEST_F(PathMount, MandatoryLockingWarnsOnce)
{
    // True in the process that only started the separate run, which then has nothing left to do.
    // In a shared process an earlier mount with MS_MANDLOCK could have used up the single warning.
    if (test_support::ran_in_own_process())
        return;
    libtest::log_capture log;
    instance();
    ASSERT_EQ(mount_at("none", "/a", "treefs", MS_MANDLOCK), 0);
    instance();
    ASSERT_EQ(mount_at("none", "/b", "treefs", MS_MANDLOCK), 0);
    const std::string warning = "=======================================================\n"
                                "WARNING: The mand mount option has been deprecated and\n"
                                "         and is ignored by this kernel. Remove the mand\n"
                                "         option from the mount to silence this warning.\n"
                                "=======================================================\n";
    size_t first = log.text().find(warning);
    EXPECT_NE(first, std::string::npos) << log.text();
    // Searching from one past the first hit finds a second copy of the text if the other mount
    // printed one.
    EXPECT_EQ(log.text().find(warning, first + 1), std::string::npos);
}

// mount(2) from simulated user memory: one page at BASE, nothing after it.
class MountCall : public PathMount {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    // The first address past the mapped page. A read that reaches it faults.
    static constexpr unsigned long END = BASE + PAGE_SIZE;
    unsigned long pgdir = 0;

    // The page directory is installed on the current task because the system call reads its
    // strings through that task's address space.
    void SetUp() override
    {
        PathMount::SetUp();
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }
    void TearDown() override
    {
        // The directory is detached before the flush, so no translation of the test page is left
        // for a later case.
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        PathMount::TearDown();
    }
    // Writes exactly the bytes given and adds no terminator. Callers that want one pass an
    // explicit length, as in std::string("/a\0", 3), because the plain constructor would stop at
    // the zero.
    static unsigned long put(unsigned long at, const std::string& bytes)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), bytes.data(), bytes.size()), 0u);
        return at;
    }
    // Passes the five arguments the way a real call does, in registers 3 to 7 in order.
    static long call(unsigned long dev, unsigned long dir, unsigned long type, unsigned long flags, unsigned long data)
    {
        pt_regs regs = {};
        regs.gpr[3] = dev;
        regs.gpr[4] = dir;
        regs.gpr[5] = type;
        regs.gpr[6] = flags;
        regs.gpr[7] = data;
        return sys_mount(&regs);
    }
};

TEST_F(MountCall, OptionPageEndingAtAnUnmappedPageIsZeroFilled)
{
    unsigned long dev = put(BASE, std::string("src\0", 4));
    unsigned long dir = put(BASE + 16, std::string("/a\0", 3));
    unsigned long type = put(BASE + 32, std::string("optfs\0", 6));
    // The 6 bytes end at the last mapped one. Copying a whole page stops there, and the remaining
    // PAGE_SIZE - 6 bytes have to be zeros and not an error.
    unsigned long data = put(END - 6, "mode=1");
    seen_page.clear();
    // This -EINVAL comes from opt_parse_monolithic, so the page did reach the file system.
    EXPECT_EQ(call(dev, dir, type, 0, data), -EINVAL);
    ASSERT_EQ(seen_page.size(), PAGE_SIZE);
    EXPECT_EQ(seen_page.substr(0, 6), "mode=1");
    EXPECT_EQ(seen_page.find_first_not_of('\0', 6), std::string::npos);

    // Nothing readable at all.
    EXPECT_EQ(call(dev, dir, type, 0, END), -EFAULT);
    // No page: the file system sees none.
    seen_page.clear();
    // A null option pointer is no fault, unlike an unreadable one.
    EXPECT_EQ(call(dev, dir, type, 0, 0), -EINVAL);
    EXPECT_EQ(seen_page, "(none)");
}

TEST_F(MountCall, StringsAndTargetComeFromUserMemory)
{
    unsigned long dir = put(BASE + 16, std::string("/b\0", 3));
    unsigned long type = put(BASE + 32, std::string("treefs\0", 7));
    instance();
    // The null device pointer is accepted, and the mount gets the device name "none".
    EXPECT_EQ(call(0, dir, type, MS_NOSUID, 0), 0);
    mount* b = at("/b");
    EXPECT_EQ(where(b), "/b");
    EXPECT_STREQ(b->mnt_devname, "none");
    EXPECT_TRUE(b->mnt.mnt_flags & MNT_NOSUID);
    // A type name running into the missing page.
    unsigned long bad_type = put(END - 3, "tre");
    // The 3 letters fill the page up to its end without a terminator, so the string copy reads on
    // into the unmapped page and faults.
    EXPECT_EQ(call(0, dir, bad_type, 0, 0), -EFAULT);
    EXPECT_EQ(call(0, END, type, 0, 0), -EFAULT);
}

}  // namespace
