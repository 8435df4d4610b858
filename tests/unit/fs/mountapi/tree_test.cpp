// open_tree, move_mount and the detached trees of open_tree and fsmount:
// copies that live only while their descriptor does unless attached, moves
// of attached mounts, mounts beneath, and copying a mount's sharing.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fcntl.h>

#include "mountapi_support.h"

namespace {

using namespace mountapi;

// Follows mounts through their life as descriptors: open_tree or fsmount makes a detached tree,
// move_mount attaches it or moves one already attached, and closing the descriptor discards a tree
// that was never attached. Tests keep mount pointers to tell a moved mount from a copy, and
// superblock pointers to tell which tmpfs a path leads to. Counting the mounts of a superblock
// shows whether a discarded copy has gone; close_fd lets the deferred release finish first, so the
// counts may be read right after it.
class Tree : public MountApi {
protected:
    void SetUp() override
    {
        MountApi::SetUp();
        for (const char* d : {"/t", "/u", "/v"})
            ASSERT_EQ(init_mkdir(d, 0755), 0);
        ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
        ASSERT_EQ(init_mkdir("/t/s", 0755), 0);
        ASSERT_EQ(mount_at("none", "/t/s", "tmpfs", 0), 0);
        // Copies of a mount share its superblock, so these pointers name the two file systems
        // whichever mount a path reaches.
        t_sb = mnt_of("/t")->mnt_sb;
        s_sb = mnt_of("/t/s")->mnt_sb;
    }

    // Gives the new descriptor or a negative error, resolving the name as the caller's own path.
    static long open_tree(const char* name, unsigned long flags)
    {
        return sys(NR_open_tree, ul(FDCWD), uname(name), flags);
    }
    static size_t tree_size(mount* m)
    {
        // Counts m itself and every mount below it; the walk ends when next_mnt leaves the tree
        // under m.
        size_t n = 0;
        for (mount* p = m; p; p = next_mnt(p, m))
            n++;
        return n;
    }

    superblock* t_sb = nullptr;
    superblock* s_sb = nullptr;
};

TEST_F(Tree, PlainOpenTreeIsAnOpathFileOfTheMount)
{
    long fd = -1;
    // Without OPEN_TREE_CLONE the call only opens a path, so CAP_SYS_ADMIN is not required;
    // FlagChecks shows that cloning needs it.
    without_admin([&] { fd = open_tree("/t", 0); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_of(fd), nullptr) << "an O_PATH file is not usable for I/O";
    EXPECT_EQ(mount_of_fd(fd), real_mount(mnt_of("/t")));
    EXPECT_FALSE(cloexec(fd));
    close_fd(fd);
    fd = open_tree("/t", OPEN_TREE_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    close_fd(fd);
}

TEST_F(Tree, FlagChecks)
{
    // AT_RECURSIVE is a known flag, but it only has a meaning for a copy, so it is refused without
    // OPEN_TREE_CLONE.
    struct row {
        const char* what;
        unsigned long flags;
        long want;
    } rows[] = {
        {"recursive without clone", AT_RECURSIVE, -EINVAL},
        {"unknown bit", 0x2, -EINVAL},
        {"another unknown bit", 0x400, -EINVAL},
    };
    // Remembers the lowest free descriptor number, to be compared after the failing calls.
    long probe = open_tree("/t", 0);
    close_fd(probe);
    for (const row& r : rows)
        EXPECT_EQ(open_tree("/t", r.flags), r.want) << r.what;
    without_admin([&] { EXPECT_EQ(open_tree("/t", OPEN_TREE_CLONE), -EPERM); });
    EXPECT_EQ(open_tree("/none", OPEN_TREE_CLONE), -ENOENT);
    EXPECT_EQ(open_tree("/none", 0), -ENOENT);
    // The reserved descriptor is given back on every failure.
    long fd = open_tree("/t", 0);
    EXPECT_EQ(fd, probe);
    close_fd(fd);
}

TEST_F(Tree, CloneIsDetachedAndDiscardedOnClose)
{
    // mounts is the expected size of the copy: the top alone, or the top with /t/s.
    struct row {
        unsigned long flags;
        size_t mounts;
    } rows[] = {{OPEN_TREE_CLONE, 1}, {OPEN_TREE_CLONE | AT_RECURSIVE, 2}};
    for (const row& r : rows) {
        size_t before_t = sb_mounts(t_sb), before_s = sb_mounts(s_sb);
        long fd = open_tree("/t", r.flags);
        ASSERT_GE(fd, 0);
        mount* copy = mount_of_fd(fd);
        ASSERT_NE(copy, real_mount(mnt_of("/t")));
        EXPECT_EQ(copy->mnt.mnt_sb, t_sb);
        // A detached copy still belongs to a namespace, an anonymous one made to hold it, with the
        // copy as its root. The check stops the test before the lines below follow a null pointer.
        ASSERT_NE(copy->mnt_ns_, nullptr);
        EXPECT_TRUE(is_anon_ns(copy->mnt_ns_));
        EXPECT_EQ(copy->mnt_ns_->root, copy);
        EXPECT_EQ(copy->mnt_ns_->mounts, r.mounts);
        EXPECT_EQ(tree_size(copy), r.mounts);
        EXPECT_EQ(sb_mounts(t_sb), before_t + 1);
        // The top is always copied, so the second superblock gains one mount fewer than the tree
        // has: 1 - 1 = 0 for the plain clone and 2 - 1 = 1 for the recursive one.
        EXPECT_EQ(sb_mounts(s_sb), before_s + r.mounts - 1);
        close_fd(fd);
        EXPECT_EQ(sb_mounts(t_sb), before_t);
        EXPECT_EQ(sb_mounts(s_sb), before_s);
    }
}

TEST_F(Tree, CloneAttachedByMoveMountStaysAfterClose)
{
    long fd = open_tree("/t", OPEN_TREE_CLONE | AT_RECURSIVE);
    ASSERT_GE(fd, 0);
    mount* copy = mount_of_fd(fd);
    // Has to be read before attaching, which changes copy->mnt_ns_. Afterwards the pointer is only
    // compared and never followed.
    mnt_ns* anon = copy->mnt_ns_;
    unsigned before = ns->mounts;
    ASSERT_EQ(attach(fd, "/u"), 0);
    EXPECT_EQ(copy->mnt_ns_, ns);
    // Both mounts of the copy are now counted in the fixture's namespace.
    EXPECT_EQ(ns->mounts, before + 2);
    EXPECT_EQ(mnt_of("/u"), &copy->mnt);
    EXPECT_EQ(mnt_of("/u/s")->mnt_sb, s_sb);
    EXPECT_NE(anon, ns);
    // The tree no longer belongs to the descriptor, so this close must not discard it.
    close_fd(fd);
    EXPECT_EQ(mnt_of("/u"), &copy->mnt);
    // The child goes first, since a plain unmount of a mount that still has one below it is
    // refused as busy.
    EXPECT_EQ(init_umount("/u/s", 0), 0);
    EXPECT_EQ(init_umount("/u", 0), 0);
}

TEST_F(Tree, FsmountTreeClosedUnattachedGoesAway)
{
    long fd = created_tmpfs();
    long mfd = sys(NR_fsmount, ul(fd), 0, 0);
    ASSERT_GE(mfd, 0);
    // Stays valid after mfd is closed because the context descriptor fd keeps the superblock
    // alive.
    superblock* sb = mount_of_fd(mfd)->mnt.mnt_sb;
    EXPECT_EQ(sb_mounts(sb), 1u);
    EXPECT_EQ(sys(NR_fsmount, ul(fd), 0x2, 0), -EINVAL);
    close_fd(mfd);
    // The context still holds the superblock, but no mount is left.
    EXPECT_EQ(sb_mounts(sb), 0u);
    close_fd(fd);
}

TEST_F(Tree, FsmountChecks)
{
    long fd = created_tmpfs();
    // Two kinds of wrong descriptor: an O_PATH one is refused as if it were not open (EBADF),
    // while an ordinary directory is found but is no context file (EINVAL).
    long path_fd = open_tree("/t", 0);
    ASSERT_GE(path_fd, 0);
    long dir = sys(NR_open, uname("/t"), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dir, 0);
    // A single created context serves all these rows, as every one of them is refused. The value
    // 0x30 lies in the access-time field without naming a mode.
    struct row {
        const char* what;
        long fd;
        unsigned long flags, attr;
        long want;
    } rows[] = {
        {"unknown flag", fd, 0x2, 0, -EINVAL},
        {"attribute outside the mask", fd, 0, 0x100, -EINVAL},
        {"id mapping", fd, 0, MOUNT_ATTR_IDMAP, -EINVAL},
        {"bad access-time value", fd, 0, 0x30, -EINVAL},
        {"descriptor not open", 200, 0, 0, -EBADF},
        {"negative descriptor", -1, 0, 0, -EBADF},
        {"an O_PATH descriptor", path_fd, 0, 0, -EBADF},
        {"not a context file", dir, 0, 0, -EINVAL},
    };
    for (const row& r : rows)
        EXPECT_EQ(sys(NR_fsmount, ul(r.fd), r.flags, r.attr), r.want) << r.what;
    without_admin([&] { EXPECT_EQ(sys(NR_fsmount, ul(fd), 0, 0), -EPERM); });

    // set lists flags that must be on and clear those that must be off. With no access-time
    // attribute the mount gets relatime, which is why the first row expects MNT_RELATIME;
    // strictatime shows as neither RELATIME nor NOATIME.
    struct attr_row {
        unsigned long attr;
        int set, clear;
    } attrs[] = {
        {MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOEXEC, MNT_READONLY | MNT_NOEXEC | MNT_RELATIME, MNT_NOATIME},
        {MOUNT_ATTR_NOATIME | MOUNT_ATTR_NODIRATIME, MNT_NOATIME | MNT_NODIRATIME, MNT_RELATIME},
        {MOUNT_ATTR_STRICTATIME | MOUNT_ATTR_NOSYMFOLLOW, MNT_NOSYMFOLLOW, MNT_RELATIME | MNT_NOATIME},
    };
    for (const attr_row& a : attrs) {
        long cfd = created_tmpfs();
        // Flag 1 asks for a close-on-exec descriptor, which is checked below.
        long mfd = sys(NR_fsmount, ul(cfd), 1, a.attr);
        ASSERT_GE(mfd, 0);
        EXPECT_TRUE(cloexec(mfd));
        int flags = mount_of_fd(mfd)->mnt.mnt_flags;
        EXPECT_EQ(flags & a.set, a.set) << a.attr;
        EXPECT_EQ(flags & a.clear, 0) << a.attr;
        close_fd(mfd);
        close_fd(cfd);
    }
    close_fd(dir);
    close_fd(path_fd);
    close_fd(fd);
}

TEST_F(Tree, MoveMountChecks)
{
    // The second value, 0x1000, is EMPTY_PATH, which open_tree and mount_setattr accept;
    // move_mount has separate flags for its source and its target and refuses it.
    struct row {
        const char* what;
        unsigned long flags;
        long want;
    } rows[] = {
        {"unknown flag", 0x8, -EINVAL},
        {"flag outside the mask", 0x1000, -EINVAL},
        {"set group beneath", MOVE_MOUNT_SET_GROUP | MOVE_MOUNT_BENEATH, -EINVAL},
    };
    // The target name goes to NAME2 because both strings must be in user memory at the same time.
    for (const row& r : rows)
        EXPECT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/t"), ul(FDCWD), uname("/u", NAME2), r.flags), r.want)
            << r.what;
    without_admin([&] {
        EXPECT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/t"), ul(FDCWD), uname("/u", NAME2), 0), -EPERM);
    });
    EXPECT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/none"), ul(FDCWD), uname("/u", NAME2), 0), -ENOENT);
    EXPECT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/t"), ul(FDCWD), uname("/none", NAME2), 0), -ENOENT);
    // The root of an ordinary namespace has no parent to move from.
    EXPECT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/"), ul(FDCWD), uname("/u", NAME2), 0), -EINVAL);
    // An empty source path needs its flag.
    long fd = open_tree("/t", OPEN_TREE_CLONE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys(NR_move_mount, ul(fd), EMPTY, ul(FDCWD), uname("/u"), 0), -ENOENT);
    close_fd(fd);
}

TEST_F(Tree, MoveMountMovesAnAttachedTree)
{
    // Comparing this pointer later shows that the same mount was moved and no copy was made.
    mount* t = real_mount(mnt_of("/t"));
    ASSERT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/t"), ul(FDCWD), uname("/u", NAME2), 0), 0);
    EXPECT_EQ(mnt_of("/u"), &t->mnt);
    EXPECT_EQ(mnt_of("/u/s")->mnt_sb, s_sb);
    // With the mount gone, the path leads to the bare directory in the root file system.
    EXPECT_NE(mnt_of("/t"), &t->mnt);
    // A target given by descriptor.
    long dir = sys(NR_open, uname("/v"), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dir, 0);
    // The empty target name makes the directory descriptor itself the target, which needs
    // MOVE_MOUNT_T_EMPTY_PATH just as an empty source needs its own flag.
    ASSERT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/u"), ul(dir), EMPTY, MOVE_MOUNT_T_EMPTY_PATH), 0);
    EXPECT_EQ(mnt_of("/v"), &t->mnt);
    close_fd(dir);
    EXPECT_EQ(init_umount("/v/s", 0), 0);
    EXPECT_EQ(init_umount("/v", 0), 0);
}

TEST_F(Tree, MoveMountBeneathTheTopMount)
{
    long cfd = created_tmpfs();
    long mfd = sys(NR_fsmount, ul(cfd), 0, 0);
    ASSERT_GE(mfd, 0);
    mount* under = mount_of_fd(mfd);
    mount* top = real_mount(mnt_of("/t/s"));
    ASSERT_EQ(sys(NR_move_mount, ul(mfd), EMPTY, ul(FDCWD), uname("/t/s"), MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH),
              0);
    // The path still shows the old top, which now sits on the new mount.
    EXPECT_EQ(mnt_of("/t/s"), &top->mnt);
    // The new mount took the old top's place on /t, and the top was hung on it: /t, then under,
    // then top.
    EXPECT_EQ(top->mnt_parent, under);
    EXPECT_EQ(under->mnt_parent, real_mount(mnt_of("/t")));
    close_fd(mfd);
    close_fd(cfd);
    // Removes the old top, which uncovers the mount placed beneath; a second unmount then takes
    // that one away too.
    EXPECT_EQ(init_umount("/t/s", 0), 0);
    EXPECT_EQ(mnt_of("/t/s"), &under->mnt);
    EXPECT_EQ(init_umount("/t/s", 0), 0);
}

TEST_F(Tree, SetGroupCopiesSharing)
{
    // Binding a shared mount makes a peer, and MS_PRIVATE then takes /u out of the group. That
    // leaves two mounts of one superblock, one shared and one not, which is the starting point
    // that copying a group needs.
    ASSERT_EQ(mount_at(nullptr, "/t", nullptr, MS_SHARED), 0);
    ASSERT_EQ(mount_at("/t", "/u", nullptr, MS_BIND), 0);
    ASSERT_EQ(mount_at(nullptr, "/u", nullptr, MS_PRIVATE), 0);
    mount* t = real_mount(mnt_of("/t"));
    mount* u = real_mount(mnt_of("/u"));
    ASSERT_TRUE(IS_MNT_SHARED(t));
    ASSERT_FALSE(IS_MNT_SHARED(u));
    auto set_group = [](const char* from, const char* to) {
        return sys(NR_move_mount, ul(FDCWD), uname(from), ul(FDCWD), uname(to, NAME2), MOVE_MOUNT_SET_GROUP);
    };
    // A private source has no sharing to copy; different superblocks and
    // paths that are no mount roots are refused.
    EXPECT_EQ(set_group("/u", "/t"), -EINVAL);
    EXPECT_EQ(set_group("/t", "/t/s"), -EINVAL);
    ASSERT_EQ(init_mkdir("/u/sub", 0755), 0);
    EXPECT_EQ(set_group("/t", "/u/sub"), -EINVAL);

    ASSERT_EQ(set_group("/t", "/u"), 0);
    EXPECT_TRUE(IS_MNT_SHARED(u));
    EXPECT_EQ(u->mnt_group_id, t->mnt_group_id);
    // The target is linked into the ring of peers directly after the source.
    EXPECT_EQ(u->mnt_share.prev, &t->mnt_share);
    // Now shared itself, the target takes no second group.
    EXPECT_EQ(set_group("/t", "/u"), -EINVAL);
    // A mount made on one peer propagates to the other.
    ASSERT_EQ(init_mkdir("/t/p", 0755), 0);
    ASSERT_EQ(mount_at("none", "/t/p", "tmpfs", 0), 0);
    // Were nothing mounted there, /u/p would be a plain directory and resolve to the mount of /u
    // itself.
    EXPECT_NE(mnt_of("/u/p"), mnt_of("/u"));
    EXPECT_EQ(mnt_of("/u/p")->mnt_sb, mnt_of("/t/p")->mnt_sb);
}

TEST_F(Tree, SetGroupMakesASlaveOfTheSameMaster)
{
    // The order matters: /u has to be bound while /t is shared, so that MS_SLAVE turns the peer
    // into a slave of /t. /v ends up private, with no master and no group.
    ASSERT_EQ(mount_at(nullptr, "/t", nullptr, MS_SHARED), 0);
    ASSERT_EQ(mount_at("/t", "/u", nullptr, MS_BIND), 0);
    ASSERT_EQ(mount_at(nullptr, "/u", nullptr, MS_SLAVE), 0);
    ASSERT_EQ(mount_at("/t", "/v", nullptr, MS_BIND), 0);
    ASSERT_EQ(mount_at(nullptr, "/v", nullptr, MS_PRIVATE), 0);
    mount* t = real_mount(mnt_of("/t"));
    mount* u = real_mount(mnt_of("/u"));
    mount* v = real_mount(mnt_of("/v"));
    ASSERT_EQ(u->mnt_master, t);
    // The source is a slave, so what gets copied is its master, not a peer group.
    ASSERT_EQ(sys(NR_move_mount, ul(FDCWD), uname("/u"), ul(FDCWD), uname("/v", NAME2), MOVE_MOUNT_SET_GROUP), 0);
    EXPECT_EQ(v->mnt_master, t);
    // The target enters the master's list of slaves right behind the source.
    EXPECT_EQ(v->mnt_slave.prev, &u->mnt_slave);
    // The source was a slave but not shared, and the target takes over exactly that state.
    EXPECT_FALSE(IS_MNT_SHARED(v));
}

}  // namespace
