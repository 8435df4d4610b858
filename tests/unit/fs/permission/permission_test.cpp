// Permission checks and id-mapped mounts: the mode-bit check with its
// capability overrides, the read-only and immutable rules, open-time checks
// by file type, removal from sticky directories, the "protected" rules and
// their sysctls, and id translation through a mount's mapping.
#include <string>

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/sysctl.h>

#include "fs/walkfs.h"
#include "internal.h"
#include "support/as_caller.h"

namespace {

using namespace orvek;

using test_support::as_caller;
using test_support::CAP;

// Gives each test its own walkfs mount, and builds bare inodes on that mount's superblock so that
// mode, owner, group and flags can be chosen freely. The tests pass these inodes straight to the
// permission functions, or wrap them in dentries and paths where a function needs one. The fixture
// holds one reference to each inode in the list and drops it in teardown.
class Perm : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    superblock* sb = nullptr;
    std::vector<inode*> inodes;
    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        sb = mnt->mnt_sb;
    }
    void TearDown() override
    {
        // The inodes belong to the mount's superblock, so their references go before the mount's.
        for (inode* i : inodes)
            iput(i);
        mntput(mnt);
        walkfs::settle();
    }
    // The new inode joins the list, so callers must not iput it themselves. It gets the
    // regular-file operations whatever type the mode names; tests that need directory or symlink
    // operations replace i_op afterwards.
    inode* make(umode_t mode, kuid_t uid, kgid_t gid, unsigned flags = 0)
    {
        inode* i = new_inode(sb);
        i->i_mode = mode;
        i->i_uid = uid;
        i->i_gid = gid;
        i->i_flags = flags;
        i->i_op = &walkfs::file_iops;
        inodes.push_back(i);
        return i;
    }
};

// Each row gives an inode's mode and owners, then the caller's ids and capabilities, the access
// asked for and the expected result. Only one class of bits is used: with 0604, uid 11 and gid 21
// match neither 10 nor 20, so the last digit, 4, grants the read.
TEST_F(Perm, ModeBitsOwnerGroupOtherAndCapabilities)
{
    struct {
        umode_t mode;
        kuid_t owner;
        kgid_t group;
        kuid_t uid;
        kgid_t gid;
        u64 caps;
        int mask;
        int want;
    } cases[] = {
        // The owner is judged by the owner bits alone.
        {S_IFREG | 0077, 10, 20, 10, 20, 0, MAY_READ, -EACCES},
        {S_IFREG | 0077, 10, 20, 10, 20, CAP(CAP_DAC_OVERRIDE), MAY_READ, 0},
        {S_IFREG | 0600, 10, 20, 10, 99, 0, MAY_READ | MAY_WRITE, 0},
        {S_IFREG | 0640, 10, 20, 11, 20, 0, MAY_READ, 0},
        {S_IFREG | 0640, 10, 20, 11, 20, 0, MAY_WRITE, -EACCES},
        {S_IFREG | 0604, 10, 20, 11, 21, 0, MAY_READ, 0},
        // A member of the group gets the group bits even if other has more.
        {S_IFREG | 0607, 10, 20, 11, 20, 0, MAY_READ, -EACCES},
        {S_IFREG | 0600, 10, 20, 11, 21, CAP(CAP_DAC_READ_SEARCH), MAY_READ, 0},
        {S_IFREG | 0600, 10, 20, 11, 21, CAP(CAP_DAC_READ_SEARCH), MAY_WRITE, -EACCES},
        // Execution needs an execute bit whatever the privilege.
        {S_IFREG | 0600, 10, 20, 11, 21, CAP(CAP_DAC_OVERRIDE), MAY_EXEC, -EACCES},
        {S_IFREG | 0601, 10, 20, 11, 21, 0, MAY_EXEC, 0},
        {S_IFREG | 0700, 10, 20, 11, 21, CAP(CAP_DAC_OVERRIDE), MAY_EXEC, 0},
        {S_IFDIR | 0700, 10, 20, 11, 21, CAP(CAP_DAC_READ_SEARCH), MAY_READ | MAY_EXEC, 0},
        {S_IFDIR | 0700, 10, 20, 11, 21, CAP(CAP_DAC_READ_SEARCH), MAY_WRITE, -EACCES},
        {S_IFDIR | 0700, 10, 20, 11, 21, CAP(CAP_DAC_OVERRIDE), MAY_WRITE | MAY_EXEC, 0},
        {S_IFDIR | 0711, 10, 20, 11, 21, 0, MAY_EXEC, 0},
        {S_IFDIR | 0700, 10, 20, 11, 21, 0, MAY_EXEC | MAY_NOT_BLOCK, -EACCES},
    };
    // The row number goes into the failure message, since all rows share one EXPECT line.
    int n = 0;
    for (auto& c : cases) {
        inode* i = make(c.mode, c.owner, c.group);
        as_caller who(c.uid, c.gid, c.caps);
        // The two execute rows with CAP_DAC_OVERRIDE differ only in mode: 0700 has an execute bit
        // for the owner, which is enough for the capability to work on, while 0600 has none. The
        // last row shows that MAY_NOT_BLOCK does not change a plain refusal into some other error.
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, c.mask), c.want) << "case " << n;
        n++;
    }
}

TEST_F(Perm, SupplementaryGroupsCount)
{
    // Mode 0060 gives nothing to owner or other, so access can only come through group 30. The
    // caller's primary group is 21 and 30 is the second supplementary entry, so the lookup has to
    // go past the first.
    inode* i = make(S_IFREG | 0060, 10, 30);
    as_caller who(11, 21, 0, {29, 30});
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, MAY_READ | MAY_WRITE), 0);
}

TEST_F(Perm, ReadOnlySuperblockAndImmutableInodes)
{
    inode* reg = make(S_IFREG | 0666, 10, 20);
    inode* dir = make(S_IFDIR | 0777, 10, 20);
    inode* chr = make(S_IFCHR | 0666, 10, 20);
    inode* chr_ro = make(S_IFCHR | 0444, 10, 20);
    inode* imm = make(S_IFREG | 0666, 10, 20, S_IMMUTABLE);
    as_caller root(0, 0, CAP_FULL_SET);
    // Even the full capability set does not override S_IMMUTABLE, and the error is -EPERM rather
    // than the -EACCES of a mode-bit refusal. This runs before the superblock becomes read-only,
    // so the result can only come from the inode's flag.
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, imm, MAY_WRITE), -EPERM);
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, imm, MAY_READ), 0);
    sb->s_flags |= SB_RDONLY;
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, reg, MAY_WRITE), -EROFS);
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, dir, MAY_WRITE), -EROFS);
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, reg, MAY_READ), 0);
    // Writing to a device node does not change the file system that holds it, so the read-only
    // flag does not apply.
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, chr, MAY_WRITE), 0);
    {
        // The exemption for devices lifts only the read-only rule. An unprivileged caller is
        // needed here, because root's capabilities would override the 0444 mode bits.
        as_caller user(11, 21, 0);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, chr_ro, MAY_WRITE), -EACCES);
    }
    sb->s_flags &= ~SB_RDONLY;
}

TEST_F(Perm, PermissionOperationReplacesTheGenericCheck)
{
    // The counter is static so that the lambda can reach it without a capture; only a captureless
    // lambda converts to the plain function pointer stored in the table.
    static int calls;
    static const inode_operations ops = {.permission = [](mnt_idmap*, inode*, int) {
        calls++;
        return -EIO;
    }};
    // Static storage keeps its value if the test is repeated in one process, so the count starts
    // afresh here.
    calls = 0;
    inode* i = make(S_IFREG | 0777, 10, 20);
    inode* plain = make(S_IFREG | 0777, 10, 20);
    // The operation is attached before the first check. A check on an inode without one sets
    // IOP_FASTPERM, as the last line shows for plain, and that mark records that there is no
    // operation to call.
    i->i_op = &ops;
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, MAY_READ), -EIO);
    EXPECT_EQ(calls, 1);
    // An inode with its own permission operation must not get the mark, or later checks could
    // bypass the operation.
    EXPECT_FALSE(i->i_opflags & IOP_FASTPERM);
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, plain, MAY_READ), 0);
    EXPECT_TRUE(plain->i_opflags & IOP_FASTPERM);
}

TEST_F(Perm, OpenChecksByFileType)
{
    // The caller owns every inode in the table, and the owner bits would grant each request except
    // the FIFO's MAY_EXEC. The other refusals therefore come from the file type, the mount flags
    // or S_APPEND.
    as_caller user(10, 20, 0);
    struct {
        umode_t mode;
        unsigned iflags;
        int mnt_flags;
        int acc;
        unsigned flag;
        int want;
    } cases[] = {
        {S_IFLNK | 0777, 0, 0, MAY_READ, O_RDONLY, -ELOOP},
        {S_IFDIR | 0777, 0, 0, MAY_WRITE, O_WRONLY, -EISDIR},
        {S_IFDIR | 0777, 0, 0, MAY_EXEC, O_RDONLY, -EACCES},
        {S_IFDIR | 0777, 0, 0, MAY_READ, O_RDONLY, 0},
        {S_IFCHR | 0666, 0, MNT_NODEV, MAY_READ, O_RDONLY, -EACCES},
        {S_IFCHR | 0666, 0, 0, MAY_READ, O_RDONLY, 0},
        {S_IFIFO | 0666, 0, 0, MAY_EXEC, O_RDONLY, -EACCES},
        {S_IFREG | 0777, 0, MNT_NOEXEC, MAY_EXEC, O_RDONLY, -EACCES},
        {S_IFREG | 0666, S_APPEND, 0, MAY_WRITE, O_WRONLY, -EPERM},
        {S_IFREG | 0666, S_APPEND, 0, MAY_WRITE, O_WRONLY | O_APPEND, 0},
        {S_IFREG | 0666, S_APPEND, 0, MAY_READ, O_RDONLY | O_TRUNC, -EPERM},
        {S_IFREG | 0666, S_APPEND, 0, MAY_READ, O_RDONLY, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        inode* i = make(c.mode, 10, 20, c.iflags);
        if (S_ISLNK(c.mode))
            i->i_op = &walkfs::link_iops;
        dentry* d = d_alloc_anon(sb);
        // The dentry takes over the reference from igrab and drops it in dput, which leaves the
        // fixture's own reference for teardown.
        d_instantiate(d, igrab(i));
        // All rows share one mount, so its flags are put back after each. Otherwise MNT_NODEV from
        // case 4 would also refuse the same device in case 5, which expects 0.
        int saved = mnt->mnt_flags;
        mnt->mnt_flags |= c.mnt_flags;
        path p = {mnt, d};
        EXPECT_EQ(may_open(&nop_mnt_idmap, &p, c.acc, int(c.flag)), c.want) << "case " << n;
        mnt->mnt_flags = saved;
        dput(d);
        n++;
    }
}

TEST_F(Perm, NoatimeNeedsOwnershipOrFowner)
{
    inode* i = make(S_IFREG | 0666, 10, 20);
    dentry* d = d_alloc_anon(sb);
    d_instantiate(d, igrab(i));
    path p = {mnt, d};
    {
        as_caller other(11, 21, 0);
        // Mode 0666 lets anyone read, so the -EPERM comes from O_NOATIME alone.
        EXPECT_EQ(may_open(&nop_mnt_idmap, &p, MAY_READ, int(O_NOATIME)), -EPERM);
    }
    {
        as_caller other(11, 21, CAP(CAP_FOWNER));
        EXPECT_EQ(may_open(&nop_mnt_idmap, &p, MAY_READ, int(O_NOATIME)), 0);
    }
    {
        as_caller owner(10, 21, 0);
        EXPECT_EQ(may_open(&nop_mnt_idmap, &p, MAY_READ, int(O_NOATIME)), 0);
    }
    dput(d);
}

TEST_F(Perm, DeleteRulesWithStickyDirectories)
{
    // Mode 0777 lets everyone write and search the directory, so the differences between callers
    // below come from the sticky bit and the owners: 30 for the directory, 10 or 11 for the files.
    inode* dir = make(S_IFDIR | 01777, 30, 30);
    dir->i_op = &walkfs::dir_iops;
    dentry* dd = d_alloc_anon(sb);
    d_instantiate(dd, igrab(dir));
    // A null inode leaves the dentry negative, that is, a name with no file behind it.
    auto child = [&](const char* name, inode* ino) {
        dentry* c = d_alloc_name(dd, name);
        if (ino)
            d_instantiate(c, igrab(ino));
        return c;
    };
    inode* theirs = make(S_IFREG | 0666, 10, 10);
    inode* subdir = make(S_IFDIR | 0777, 10, 10);
    subdir->i_op = &walkfs::dir_iops;
    inode* append = make(S_IFREG | 0666, 11, 11, S_APPEND);
    dentry* f = child("f", theirs);
    dentry* sd = child("d", subdir);
    dentry* neg = child("n", nullptr);
    dentry* ap = child("a", append);
    {
        as_caller third(11, 11, 0);
        // Uid 11 owns neither the directory nor the file and has no CAP_FOWNER, so the sticky rule
        // refuses.
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, f, false), -EPERM);
        // A result of 1 means that the sticky rule forbids the removal.
        EXPECT_EQ(__check_sticky(&nop_mnt_idmap, dir, theirs), 1);
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, neg, false), -ENOENT);
        // The caller owns this file, so the sticky rule is satisfied and the refusal comes from
        // S_APPEND.
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, ap, false), -EPERM);
    }
    {
        as_caller fowner(11, 11, CAP(CAP_FOWNER));
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, f, false), 0);
    }
    {
        as_caller owner(10, 10, 0);
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, f, false), 0);
        // The last argument says whether the caller is removing a directory. A mismatch is refused
        // in both directions, with a different error for each.
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, f, true), -ENOTDIR);
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, sd, false), -EISDIR);
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, sd, true), 0);
    }
    {
        as_caller diruser(30, 30, 0);
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, f, false), 0);
    }
    // S_DEAD marks a directory that has itself been removed. The call below is the one that
    // returned 0 for the same owner above, so only the flag makes the difference.
    dir->i_flags |= S_DEAD;
    {
        as_caller owner(10, 10, 0);
        EXPECT_EQ(may_delete(&nop_mnt_idmap, dir, f, false), -ENOENT);
    }
    dir->i_flags &= ~S_DEAD;
    dput(f);
    dput(sd);
    dput(neg);
    dput(ap);
    dput(dd);
}

TEST_F(Perm, RmdirOfARootIsBusy)
{
    // The root's parent is itself, so it is its own directory.
    dentry* root = sb->s_root;
    as_caller root_caller(0, 0, CAP_FULL_SET);
    // With full capabilities and a real directory as the victim, neither permission nor type gets
    // in the way of -EBUSY.
    EXPECT_EQ(may_delete(&nop_mnt_idmap, root->d_inode, root, true), -EBUSY);
}

TEST_F(Perm, HardlinkProtection)
{
    // The caller, uid 11, owns none of these. Each of the first, third and fourth inodes breaks
    // one condition for linking to another user's file: no setuid bit, no setgid bit together with
    // group execute, and both read and write access. The second, plain, meets them all.
    inode* suid = make(S_IFREG | 04777, 10, 10);
    inode* plain = make(S_IFREG | 0666, 10, 10);
    inode* sgid_x = make(S_IFREG | 02777, 10, 10);
    inode* unreadable = make(S_IFREG | 0600, 10, 10);
    auto link_check = [&](inode* i) {
        dentry* d = d_alloc_anon(sb);
        d_instantiate(d, igrab(i));
        path p = {mnt, d};
        int r = may_linkat(&nop_mnt_idmap, &p);
        dput(d);
        return r;
    };
    as_caller other(11, 11, 0);
    // With the sysctl at 0 even the setuid file may be linked, which shows that the later refusals
    // come from the setting.
    sysctl_protected_hardlinks = 0;
    EXPECT_EQ(link_check(suid), 0);
    sysctl_protected_hardlinks = 1;
    EXPECT_EQ(link_check(suid), -EPERM);
    EXPECT_EQ(link_check(sgid_x), -EPERM);
    EXPECT_EQ(link_check(unreadable), -EPERM);
    EXPECT_EQ(link_check(plain), 0);
    {
        as_caller fowner(11, 11, CAP(CAP_FOWNER));
        EXPECT_EQ(link_check(suid), 0);
    }
    // The sysctls are globals that outlive the test, so the value is put back to 0.
    sysctl_protected_hardlinks = 0;
}

TEST_F(Perm, CreationInStickyDirectories)
{
    // Level 1 covers sticky directories that anyone may write; level 2 adds those writable by the
    // group. So mode 01770 passes with a value of 1 and is refused with 2. FIFOs and regular files
    // each follow their own value, as the FIFO row with 0 and 2 shows.
    struct {
        umode_t dir_mode;
        kuid_t dir_owner;
        umode_t file_mode;
        kuid_t file_owner;
        int fifos, regular;
        int want;
    } cases[] = {
        {S_IFDIR | 01777, 30, S_IFREG | 0666, 10, 0, 0, 0},
        {S_IFDIR | 01777, 30, S_IFREG | 0666, 10, 0, 1, -EACCES},
        {S_IFDIR | 01770, 30, S_IFREG | 0666, 10, 0, 1, 0},
        {S_IFDIR | 01770, 30, S_IFREG | 0666, 10, 0, 2, -EACCES},
        {S_IFDIR | 00777, 30, S_IFREG | 0666, 10, 0, 2, 0},
        {S_IFDIR | 01777, 30, S_IFREG | 0666, 30, 0, 2, 0},   // owned by the directory's owner
        {S_IFDIR | 01777, 30, S_IFREG | 0666, 11, 0, 2, 0},   // owned by the caller
        {S_IFDIR | 01777, 30, S_IFIFO | 0666, 10, 1, 0, -EACCES},
        {S_IFDIR | 01770, 30, S_IFIFO | 0666, 10, 2, 0, -EACCES},
        {S_IFDIR | 01777, 30, S_IFIFO | 0666, 10, 0, 2, 0},
        // Device nodes and sockets: refused whatever the two values.
        {S_IFDIR | 01777, 30, S_IFCHR | 0666, 10, 0, 0, -EACCES},
        {S_IFDIR | 01777, 30, S_IFSOCK | 0666, 10, 0, 0, -EACCES},
    };
    as_caller caller(11, 11, 0);
    int n = 0;
    for (auto& c : cases) {
        inode* f = make(c.file_mode, c.file_owner, 10);
        sysctl_protected_fifos = c.fifos;
        sysctl_protected_regular = c.regular;
        EXPECT_EQ(may_create_in_sticky(&nop_mnt_idmap, c.dir_mode, vfsuid_t{c.dir_owner}, f), c.want) << "case " << n;
        n++;
    }
    sysctl_protected_fifos = sysctl_protected_regular = 0;
}

TEST(ProtectedSysctls, DefaultsAndRanges)
{
    init_fs_namei_sysctls();
    struct {
        const char* name;
        int max;
    } cases[] = {{"protected_symlinks", 1}, {"protected_hardlinks", 1}, {"protected_fifos", 2}, {"protected_regular", 2}};
    for (auto& c : cases) {
        ctl_table* t = find_sysctl_entry("fs", c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->mode, 0644);
        EXPECT_EQ(*static_cast<int*>(t->data), 0) << c.name;
        // The maximum is written first so that the two bad values have something to leave
        // untouched. For protected_fifos, 2 is stored, then 3 and -1 both return -EINVAL and the
        // value stays 2.
        for (int v : {c.max, c.max + 1, -1}) {
            std::string text = std::to_string(v);
            size_t len = text.size();
            loff_t pos = 0;
            // The second argument, 1, selects a write. The length and position are passed by
            // pointer and may be changed by the handler, so they are set up again for each value.
            int r = t->proc_handler(t, 1, text.data(), &len, &pos);
            if (v >= 0 && v <= c.max) {
                EXPECT_EQ(r, 0) << c.name << " " << v;
                EXPECT_EQ(*static_cast<int*>(t->data), v);
            } else {
                EXPECT_EQ(r, -EINVAL) << c.name << " " << v;
                EXPECT_EQ(*static_cast<int*>(t->data), c.max);
            }
        }
        *static_cast<int*>(t->data) = 0;
    }
}

// ---- Id mappings ----------------------------------------------------------------------

user_namespace make_mapped_ns()
{
    user_namespace ns{};
    ns.uid_map.extent_count = 1;
    // The extent holds the first id inside the namespace, the first id outside and the count, so 0
    // to 65535 inside are 100000 to 165535 outside. Groups start at 200000 instead, so that mixing
    // up the two maps gives a wrong number.
    ns.uid_map.inline_extents[0] = {0, 100000, 65536};
    ns.gid_map.extent_count = 1;
    ns.gid_map.inline_extents[0] = {0, 200000, 65536};
    ns.parent = &init_user_ns;
    ns.level = 1;
    ns.owner = 0;
    // This first reference belongs to the static object itself, so balanced gets and puts in the
    // tests never bring the count to zero.
    refcount_set(&ns.ns_base.count, 1);
    return ns;
}
user_namespace mapped_ns = make_mapped_ns();

TEST(Idmap, IdentityMapsEverythingUnchanged)
{
    for (kuid_t u : {0u, 5u, 100000u, INVALID_UID}) {
        EXPECT_EQ(make_vfsuid(&nop_mnt_idmap, &init_user_ns, u).val, u);
        EXPECT_EQ(from_vfsuid(&nop_mnt_idmap, &init_user_ns, vfsuid_t{u}), u);
        // The identity mapping ignores the file system's namespace as well, so even mapped_ns
        // leaves the id alone.
        EXPECT_EQ(make_vfsgid(&nop_mnt_idmap, &mapped_ns, u).val, u);
    }
    // The identity mapping is a shared static object and is not counted: after one get and two
    // puts the count is still 1.
    EXPECT_EQ(mnt_idmap_get(&nop_mnt_idmap), &nop_mnt_idmap);
    mnt_idmap_put(&nop_mnt_idmap);
    mnt_idmap_put(&nop_mnt_idmap);
    EXPECT_EQ(refcount_read(&nop_mnt_idmap.count), 1u);
}

TEST(Idmap, RoundTripsThroughAMappedMount)
{
    unsigned ns_refs = refcount_read(&mapped_ns.ns_base.count);
    mnt_idmap* idmap = alloc_mnt_idmap(&mapped_ns);
    ASSERT_FALSE(IS_ERR(idmap));
    EXPECT_EQ(refcount_read(&mapped_ns.ns_base.count), ns_refs + 1);
    // 65535 is the last id in the extent and 65536 the first beyond it, so 65535 becomes 165535
    // and 65536 has no mapping.
    struct {
        kuid_t fs_id;
        kuid_t mnt_id;
    } cases[] = {{0, 100000}, {5, 100005}, {65535, 165535}, {65536, INVALID_UID}, {INVALID_UID, INVALID_UID}};
    for (auto& c : cases) {
        vfsuid_t v = make_vfsuid(idmap, &init_user_ns, c.fs_id);
        EXPECT_EQ(v.val, c.mnt_id) << c.fs_id;
        // Only an id that was mapped can be translated back; an invalid one no longer tells which
        // id it came from.
        if (vfsuid_valid(v)) {
            EXPECT_EQ(from_vfsuid(idmap, &init_user_ns, v), c.fs_id);
        }
        vfsgid_t g = make_vfsgid(idmap, &init_user_ns, c.fs_id);
        if (vfsgid_valid(g)) {
            EXPECT_EQ(from_vfsgid(idmap, &init_user_ns, g), c.fs_id);
        }
    }
    EXPECT_EQ(make_vfsgid(idmap, &init_user_ns, 7).val, 200007u);
    // Invalid ids do not compare equal even to themselves, so two unmapped owners are never taken
    // for the same user.
    EXPECT_FALSE(vfsuid_eq(INVALID_VFSUID, INVALID_VFSUID));
    // A file system owned by the mapping's own namespace is not remapped.
    EXPECT_EQ(make_vfsuid(idmap, &mapped_ns, 100005).val, 100005u);
    // The allocation gave one reference and this adds a second. The last put frees the mapping and
    // with it the namespace reference it held, so idmap must not be used after that.
    mnt_idmap_get(idmap);
    mnt_idmap_put(idmap);
    mnt_idmap_put(idmap);
    EXPECT_EQ(refcount_read(&mapped_ns.ns_base.count), ns_refs);
}

TEST_F(Perm, ANewInodeBelongsToRootOfItsSuperblocksNamespace)
{
    user_namespace* saved = sb->s_user_ns;
    // The namespace is swapped only while the inode is created, and restored before any assertion
    // can leave the test, so teardown sees the superblock as it was.
    sb->s_user_ns = &mapped_ns;
    inode* i = new_inode(sb);
    sb->s_user_ns = saved;
    ASSERT_NE(i, nullptr);
    inodes.push_back(i);
    // Id 0 inside mapped_ns is 100000 for users and 200000 for groups. The make helper would
    // overwrite both ids, so this test calls new_inode directly.
    EXPECT_EQ(i->i_uid, 100000u);
    EXPECT_EQ(i->i_gid, 200000u);
}

TEST_F(Perm, MappedMountChecksOwnersAsTheMountShowsThem)
{
    mnt_idmap* idmap = alloc_mnt_idmap(&mapped_ns);
    ASSERT_FALSE(IS_ERR(idmap));
    EXPECT_TRUE(check_fsmapping(idmap, sb));
    // Owner 5 appears through the mount as 100005, the caller's uid, so the owner bits of 0600
    // apply. Without the mapping, 5 does not match and the other bits grant nothing.
    inode* mine = make(S_IFREG | 0600, 5, 5);
    // 70000 lies beyond the 65536 mapped ids, so the mount has no owner to show. Mode 0666 would
    // allow the write, so its refusal comes from the missing mapping.
    inode* unmapped = make(S_IFREG | 0666, 70000, 5);
    {
        as_caller owner_through_mount(100005, 200005, 0);
        EXPECT_EQ(inode_permission(idmap, mine, MAY_READ | MAY_WRITE), 0);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, mine, MAY_READ), -EACCES);
        // An owner the mapping cannot show may not be written through it.
        EXPECT_EQ(inode_permission(idmap, unmapped, MAY_WRITE), -EACCES);
        EXPECT_EQ(inode_permission(idmap, unmapped, MAY_READ), 0);
    }
    // A mapping built from the superblock's own namespace is rejected, while the one from
    // mapped_ns was accepted above.
    mnt_idmap* own = alloc_mnt_idmap(sb->s_user_ns);
    EXPECT_FALSE(check_fsmapping(own, sb));
    mnt_idmap_put(own);
    mnt_idmap_put(idmap);
}

TEST_F(Perm, FownerInAChildNamespaceNeedsOnlyTheOwnerMapped)
{
    // The owner is mapped into the caller's namespace, the group is not.
    inode* owned_there = make(S_IFREG | 0600, 100005, 5);
    // The reverse case: group 200005 is mapped but owner 5 is not, so CAP_FOWNER in the child
    // namespace does not reach this inode.
    inode* owned_outside = make(S_IFREG | 0600, 5, 200005);
    struct {
        u64 caps;
        inode* ino;
        bool capable;
    } cases[] = {
        {CAP(CAP_FOWNER), owned_there, true},
        {CAP(CAP_FOWNER), owned_outside, false},
        {0, owned_there, false},
    };
    for (auto& c : cases) {
        // Uid 100007 owns neither inode, so a true result can only come from the capability.
        as_caller inside(100007, 200007, c.caps);
        user_namespace* saved = inside.c->user_ns;
        // The credentials borrow mapped_ns without taking a reference, so the saved pointer goes
        // back before the caller object leaves scope.
        inside.c->user_ns = &mapped_ns;
        EXPECT_EQ(inode_owner_or_capable(&nop_mnt_idmap, c.ino), c.capable) << c.ino->i_uid << " " << c.caps;
        inside.c->user_ns = saved;
    }
}

}  // namespace

// GoogleTest has to be initialised before any test runs, so that comes first; the result of the
// walkfs runner is then returned as this function's own.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
