// devpts instances: the mount options and what they show, remounts, the
// ptmx and slave nodes, index allocation against the instance's and the
// system's limits, and the driver's look-ups.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/devpts_fs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/kdev_t.h>
#include <orvek/mount.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/statfs.h>
#include <orvek/string.h>
#include <orvek/task_work.h>

#include "internal.h"

namespace {

using namespace orvek;

// Task work runs first, so the grace period that follows also covers whatever that work has just
// retired.
void settle()
{
    task_work_run();
    synchronize_rcu();
}

// A devpts instance mounted with the options (null for none): the mount, or
// null with the error in *err.
vfsmount* mount_devpts(const char* options, int* err = nullptr)
{
    fs_type* t = get_fs_type("devpts");
    EXPECT_NE(t, nullptr);
    if (!t)
        return nullptr;
    // The mount call takes a writable char*, so the literal is copied into a string that lives
    // until the function returns. Null stays null and does not become "", which lets the tests
    // tell the two apart.
    std::string opts = options ? options : "";
    vfsmount* m = vfs_kern_mount(t, 0, "devpts", options ? opts.data() : nullptr);
    // Dropped before the result is looked at, so the success and the error path both give back the
    // reference from get_fs_type.
    put_filesystem(t);
    if (IS_ERR(m)) {
        if (err)
            *err = int(PTR_ERR(m));
        return nullptr;
    }
    if (err)
        *err = 0;
    return m;
}

void unmount(vfsmount* m)
{
    kern_unmount(m);
    settle();
}

// Calls the superblock's show_options on a hand-made seq_file over a stack buffer. The text is cut
// by s.count, so it needs no terminator.
std::string shown_options(vfsmount* m)
{
    char buf[160] = {};
    seq_file s = {};
    s.buf = buf;
    s.size = sizeof buf;
    EXPECT_EQ(m->mnt_sb->s_op->show_options(&s, m->mnt_root), 0);
    return std::string(buf, s.count);
}

// Goes straight to the superblock operation, so the tests see its own return value. The options
// are copied for the same reason as in mount_devpts.
int remount(vfsmount* m, const char* options)
{
    std::string opts = options ? options : "";
    int flags = 0;
    return m->mnt_sb->s_op->remount_fs(m->mnt_sb, &flags, options ? opts.data() : nullptr);
}

pts_fs_info* fsi_of(vfsmount* m) { return static_cast<pts_fs_info*>(m->mnt_sb->s_fs_info); }

// Searches the dentry cache under the root by hashed name. A dentry that is found comes back with
// a reference, which the caller must drop with dput; null needs nothing.
dentry* child(vfsmount* m, const char* name)
{
    qstr q = QSTR_INIT(name, u32(std::strlen(name)));
    return d_hash_and_lookup(m->mnt_root, &q);
}

// Reads the inode and not the stored options, so it shows whether a remount has reached the node
// itself.
umode_t ptmx_mode(vfsmount* m) { return d_inode(fsi_of(m)->ptmx_dentry)->i_mode; }

TEST(Devpts, MountOptionsAreCheckedAndShown)
{
    struct option_case {
        const char* options;
        int err;
        const char* shown;
    };
    // The limit cases sit around 1048576: that value is accepted but not shown, being the default,
    // and one more is refused. Modes are octal and cut to 07777, so 012345 shows as 2345 and the
    // digit 9 is an error. Empty items between commas are skipped, and newinstance is accepted but
    // takes no value.
    const option_case cases[] = {
        {nullptr, 0, ",mode=600,ptmxmode=000"},
        {"", 0, ",mode=600,ptmxmode=000"},
        {",,newinstance,", 0, ",mode=600,ptmxmode=000"},
        {"max=0", 0, ",mode=600,ptmxmode=000,max=0"},
        {"max=1048575", 0, ",mode=600,ptmxmode=000,max=1048575"},
        {"max=1048576", 0, ",mode=600,ptmxmode=000"},
        {"max=1048577", -EINVAL, nullptr},
        {"max=-1", -EINVAL, nullptr},
        {"mode=012345", 0, ",mode=2345,ptmxmode=000"},
        {"uid=1000,gid=5,mode=620,ptmxmode=666", 0, ",uid=1000,gid=5,mode=620,ptmxmode=666"},
        {"uid=x", -EINVAL, nullptr},
        {"mode=9", -EINVAL, nullptr},
        {"bogus", -EINVAL, nullptr},
        {"mode=600,newinstance=1", -EINVAL, nullptr},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        // Starts at a value that no case expects, so a mount that never set it would fail the
        // comparison.
        int err = 1;
        vfsmount* m = mount_devpts(c.options, &err);
        EXPECT_EQ(err, c.err);
        // A refused case has a null shown string, which must not reach the std::string comparison
        // below.
        if (!m)
            continue;
        EXPECT_EQ(shown_options(m), c.shown);
        unmount(m);
    }
}

TEST(Devpts, RootAndPtmxNodes)
{
    vfsmount* m = mount_devpts("ptmxmode=0666");
    ASSERT_NE(m, nullptr);
    inode* root = d_inode(m->mnt_root);
    EXPECT_EQ(root->i_ino, 1u);
    EXPECT_EQ(root->i_mode, umode_t(S_IFDIR | 0755));
    EXPECT_EQ(root->i_nlink, 2u);
    dentry* ptmx = child(m, "ptmx");
    ASSERT_NE(ptmx, nullptr);
    // The look-up by name must give the very dentry that the instance keeps for itself, since
    // remounts change the mode through that one.
    EXPECT_EQ(ptmx, fsi_of(m)->ptmx_dentry);
    inode* ino = d_inode(ptmx);
    EXPECT_EQ(ino->i_ino, 2u);
    EXPECT_EQ(ino->i_mode, umode_t(S_IFCHR | 0666));
    EXPECT_EQ(ino->i_rdev, MKDEV(5, 2));
    dput(ptmx);
    kstatfs st{};
    EXPECT_EQ(m->mnt_sb->s_op->statfs(m->mnt_root, &st), 0);
    EXPECT_EQ(st.f_type, DEVPTS_SUPER_MAGIC);
    EXPECT_EQ(m->mnt_sb->s_blocksize, 1024u);
    unmount(m);
}

// A remount resets what it does not name; one that fails to parse changes
// nothing at all.
TEST(Devpts, RemountResetsOmittedOptionsButAFailedOneKeepsThem)
{
    vfsmount* m = mount_devpts("uid=7,mode=620,ptmxmode=666,max=10");
    ASSERT_NE(m, nullptr);
    const std::string before = shown_options(m);
    EXPECT_EQ(before, ",uid=7,mode=620,ptmxmode=666,max=10");

    // mode=644 is valid and comes before the bad word, so options written to the instance while
    // parsing was still going on would show up here.
    EXPECT_EQ(remount(m, "mode=644,bogus"), -EINVAL);
    EXPECT_EQ(shown_options(m), before);
    EXPECT_EQ(ptmx_mode(m), umode_t(S_IFCHR | 0666));
    EXPECT_EQ(remount(m, "max=1048577"), -EINVAL);
    EXPECT_EQ(shown_options(m), before);

    EXPECT_EQ(remount(m, nullptr), 0);
    EXPECT_EQ(shown_options(m), ",mode=600,ptmxmode=000");
    EXPECT_EQ(ptmx_mode(m), umode_t(S_IFCHR));
    EXPECT_EQ(remount(m, "ptmxmode=644"), 0);
    EXPECT_EQ(ptmx_mode(m), umode_t(S_IFCHR | 0644));
    // The reserve was decided at mount and stays.
    EXPECT_EQ(fsi_of(m)->mount_opts.reserve, 1);
    unmount(m);
}

TEST(Devpts, IndexesAreTheLowestFreeBelowMax)
{
    vfsmount* m = mount_devpts("max=3");
    ASSERT_NE(m, nullptr);
    pts_fs_info* fsi = fsi_of(m);
    // pty_count is shared by the whole system, so the test measures changes from its starting
    // value.
    const int base = atomic_read(&pty_count);
    EXPECT_EQ(devpts_new_index(fsi), 0);
    EXPECT_EQ(devpts_new_index(fsi), 1);
    EXPECT_EQ(devpts_new_index(fsi), 2);
    EXPECT_EQ(atomic_read(&pty_count), base + 3);
    EXPECT_EQ(devpts_new_index(fsi), -ENOSPC);
    EXPECT_EQ(atomic_read(&pty_count), base + 3);  // a failure counts nothing
    // Frees the middle index while 0 and 2 stay taken, so the next allocation has to fill the gap.
    devpts_kill_index(fsi, 1);
    EXPECT_EQ(devpts_new_index(fsi), 1);
    for (int i = 0; i < 3; ++i)
        devpts_kill_index(fsi, i);
    EXPECT_EQ(atomic_read(&pty_count), base);
    unmount(m);

    m = mount_devpts("max=0");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(devpts_new_index(fsi_of(m)), -ENOSPC);
    EXPECT_EQ(atomic_read(&pty_count), base);
    unmount(m);
}

// With the default limit 4096 and reserve 1024, the count after taking an
// index must stay below 3072 for an instance without the reserve, and below
// 4096 for one with it.
TEST(Devpts, TheSystemLimitKeepsAReserveForTheInitialNamespace)
{
    // The figures in the table below hold just for these two values.
    ASSERT_EQ(pty_limit, 4096);
    ASSERT_EQ(pty_reserve, 1024);
    vfsmount* m = mount_devpts(nullptr);
    ASSERT_NE(m, nullptr);
    pts_fs_info* fsi = fsi_of(m);
    ASSERT_EQ(fsi->mount_opts.reserve, 1);  // mounted from the initial mount namespace
    const int base = atomic_read(&pty_count);

    struct limit_case {
        int reserve;
        int in_use;  // ptys counted elsewhere
        bool granted;
    };
    const limit_case cases[] = {
        {0, 3070, true},   // the 3071st pty
        {0, 3071, false},  // the 3072nd
        {1, 3071, true},
        {1, 4094, true},   // the 4095th
        {1, 4095, false},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reserve " << c.reserve << ", in use " << c.in_use);
        fsi->mount_opts.reserve = c.reserve;
        // Sets the counter directly in place of opening thousands of ptys. With reserve 0 the
        // bound is 4096 - 1024 = 3072: 3070 in use becomes 3071 and is granted, while 3071 would
        // become 3072 and is refused.
        atomic_set(&pty_count, c.in_use);
        const int idx = devpts_new_index(fsi);
        if (c.granted) {
            EXPECT_EQ(idx, 0);
            EXPECT_EQ(atomic_read(&pty_count), c.in_use + 1);
            // Gives the index back, so the next case finds index 0 free again.
            devpts_kill_index(fsi, idx);
        } else {
            EXPECT_EQ(idx, -ENOSPC);
        }
        EXPECT_EQ(atomic_read(&pty_count), c.in_use);
    }
    // The counter outlives this mount, so the real count must be back before other tests use it.
    atomic_set(&pty_count, base);
    fsi->mount_opts.reserve = 1;
    unmount(m);
}

TEST(Devpts, SlaveNodesAreNamedByTheirIndex)
{
    vfsmount* m = mount_devpts("uid=12,mode=620");
    ASSERT_NE(m, nullptr);
    pts_fs_info* fsi = fsi_of(m);
    int priv = 0;
    // The index is passed in directly and was not taken from devpts_new_index, so no
    // devpts_kill_index is due. The private pointer is just compared, hence any address will do.
    dentry* d = devpts_pty_new(fsi, 7, &priv);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_STREQ(reinterpret_cast<const char*>(d->d_name.name), "7");
    inode* ino = d_inode(d);
    // Inode numbers 1 and 2 belong to the root and ptmx, so slave n gets n + 3: index 7 gives 10.
    EXPECT_EQ(ino->i_ino, 10u);
    EXPECT_EQ(ino->i_rdev, MKDEV(136, 7));
    EXPECT_EQ(ino->i_mode, umode_t(S_IFCHR | 0620));
    EXPECT_EQ(ino->i_uid, 12u);
    EXPECT_EQ(devpts_get_priv(d), &priv);

    dentry* found = child(m, "7");
    EXPECT_EQ(found, d);
    dput(found);
    // A dentry of another file system has no slave behind it.
    EXPECT_EQ(devpts_get_priv(current->fs->root.dentry), nullptr);

    // Takes the node out of the directory, so the look-up after it finds nothing and has no
    // reference to drop. d is not used past this point.
    devpts_pty_kill(d);
    EXPECT_EQ(child(m, "7"), nullptr);
    unmount(m);
}

}  // namespace
