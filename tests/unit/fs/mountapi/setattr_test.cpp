// mount_setattr: the record and its sizes, the attribute and propagation
// rules, recursion over a tree, the all-or-nothing read-only switch, and
// id mappings on detached trees.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fcntl.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/ns_common.h>
#include <orvek/sched/task.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>

#include "mountapi_support.h"

namespace {

using namespace mountapi;

// Drives mount_setattr on a small tree, a tmpfs at /t with a second one at /t/s, and reads the
// results straight from the mount structures. A test writes a record to BUF with put_attr, then
// calls setattr for a path or setattr_fd for a descriptor. The record stays in user memory until
// the next put_attr, so several calls may use one record. The pointers t and s tell whether a call
// touched the top only, the whole tree or nothing.
class Setattr : public MountApi {
protected:
    void SetUp() override
    {
        MountApi::SetUp();
        for (const char* d : {"/t", "/u"})
            ASSERT_EQ(init_mkdir(d, 0755), 0);
        ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
        // Must follow the mount on /t: made earlier, the directory would lie in the root file
        // system, hidden under that mount.
        ASSERT_EQ(init_mkdir("/t/s", 0755), 0);
        ASSERT_EQ(mount_at("none", "/t/s", "tmpfs", 0), 0);
        t = real_mount(mnt_of("/t"));
        s = real_mount(mnt_of("/t/s"));
    }
    void TearDown() override
    {
        // Set only in tests that called child_userns_fd; the others have no reference to give
        // back.
        if (child_ns)
            put_user_ns(child_ns);
        MountApi::TearDown();
    }

    // A child user namespace of the caller's and a descriptor of its file.
    long child_userns_fd()
    {
        // Call this at most once in a test: child_ns holds one namespace, and TearDown puts just
        // that one. The returned descriptor has its own reference and is closed by the test.
        cred* c = prepare_creds();
        EXPECT_EQ(create_user_ns(c), 0);
        child_ns = get_user_ns(c->user_ns);
        put_cred(c);
        return ns_fd(&child_ns->ns_base);
    }

    // Borrowed pointers, valid while the two mounts exist; no reference is held.
    mount* t = nullptr;
    mount* s = nullptr;
    // Owned reference, put in TearDown.
    user_namespace* child_ns = nullptr;
};

TEST_F(Setattr, RecordSizes)
{
    // The 64 zero bytes follow the 32-byte record, so the 40-byte call below reads known zeros as
    // its extra part. Sizes 24 and 0 are shorter than the record, and 4097 is one byte more than a
    // page.
    put_attr(MOUNT_ATTR_NOSUID, 0, 0, 0, std::vector<unsigned char>(64, 0));
    EXPECT_EQ(setattr("/t", 0, 24), -EINVAL);
    EXPECT_EQ(setattr("/t", 0, 0), -EINVAL);
    EXPECT_EQ(setattr("/t", 0, 4097), -E2BIG);
    EXPECT_EQ(t->mnt.mnt_flags & MNT_NOSUID, 0);
    // Extra bytes that are all zero are fine, up to a page.
    EXPECT_EQ(setattr("/t", 0, 40), 0);
    EXPECT_NE(t->mnt.mnt_flags & MNT_NOSUID, 0);
    // The extra bytes land at offsets 32 and 33. A size of 40 covers both, and the 1 at offset 33
    // asks for something unknown, so the whole request is refused and NODEV stays off.
    put_attr(MOUNT_ATTR_NODEV, 0, 0, 0, {0, 1});
    EXPECT_EQ(setattr("/t", 0, 40), -E2BIG);
    EXPECT_EQ(t->mnt.mnt_flags & MNT_NODEV, 0);
    // A record running into unmapped memory.
    EXPECT_EQ(sys(NR_mount_setattr, ul(FDCWD), uname("/t"), 0, BASE + 2 * PAGE_SIZE - 16, 32), -EFAULT);
    EXPECT_EQ(sys(NR_mount_setattr, ul(FDCWD), uname("/t"), 0, BASE + 2 * PAGE_SIZE - 32, 64), -EFAULT);
}

TEST_F(Setattr, EmptyRequestReturnsAtOnce)
{
    put_attr(0, 0, 0, 0);
    // Not even the path is looked at.
    EXPECT_EQ(setattr("/nowhere", 0), 0);
    // The shortcut for an empty record comes after the checks of flags and of capability, so a bad
    // flag or a caller without CAP_SYS_ADMIN still gets an error.
    EXPECT_EQ(setattr("/nowhere", 0x2), -EINVAL);
    without_admin([] { EXPECT_EQ(setattr("/t", 0), -EPERM); });
}

TEST_F(Setattr, RequestRules)
{
    // Three open descriptors that are each wrong for an id mapping in a different way: no
    // namespace file, a namespace of another type, and the initial user namespace.
    long regular = sys(NR_open, uname("/t/f"), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(regular, 0);
    long uts = ns_fd(&current->nsproxy->uts_ns->ns_base);
    long init_user = ns_fd(&init_user_ns.ns_base);
    // Access time is one field of several bits, not separate flags. It has to be cleared whole
    // with MOUNT_ATTR__ATIME whenever a value is set, and 0x30 lies inside the field without being
    // a valid value. The descriptor 0x80000000 is one more than an int can hold.
    struct row {
        const char* what;
        u64 set, clr, prop, userns;
        long want;
    } rows[] = {
        {"access time set without clearing the field", MOUNT_ATTR_NOATIME, 0, 0, 0, -EINVAL},
        {"part of the access-time field cleared", 0, MOUNT_ATTR_NOATIME, 0, 0, -EINVAL},
        {"access-time value out of range", 0x30, MOUNT_ATTR__ATIME, 0, 0, -EINVAL},
        {"unknown attribute set", 0x400, 0, 0, 0, -EINVAL},
        {"unknown attribute cleared", 0, 0x1ull << 32, 0, 0, -EINVAL},
        {"two propagation types", 0, 0, MS_SHARED | MS_SLAVE, 0, -EINVAL},
        {"no propagation type", 0, 0, MS_RDONLY, 0, -EINVAL},
        {"id mapping cleared", 0, MOUNT_ATTR_IDMAP, 0, 0, -EINVAL},
        {"user namespace descriptor too large", MOUNT_ATTR_IDMAP, 0, 0, 0x80000000ull, -EINVAL},
        {"user namespace descriptor not open", MOUNT_ATTR_IDMAP, 0, 0, 200, -EBADF},
        {"not a namespace file", MOUNT_ATTR_IDMAP, 0, 0, u64(regular), -EINVAL},
        {"not a user namespace", MOUNT_ATTR_IDMAP, 0, 0, u64(uts), -EINVAL},
        {"the initial user namespace", MOUNT_ATTR_IDMAP, 0, 0, u64(init_user), -EPERM},
    };
    // Compared once after the loop: none of the refused rows may leave a partial change behind.
    const int before = t->mnt.mnt_flags;
    for (const row& r : rows) {
        put_attr(r.set, r.clr, r.prop, r.userns);
        EXPECT_EQ(setattr("/t", 0), r.want) << r.what;
    }
    EXPECT_EQ(t->mnt.mnt_flags, before);
    // Only a mount root can be changed.
    put_attr(MOUNT_ATTR_NOEXEC, 0, 0, 0);
    ASSERT_EQ(init_mkdir("/t/d", 0755), 0);
    EXPECT_EQ(setattr("/t/d", 0), -EINVAL);
    EXPECT_EQ(setattr("/none", 0), -ENOENT);
    close_fd(init_user);
    close_fd(uts);
    close_fd(regular);
}

TEST_F(Setattr, SetsAndClearsFlagsAndAccessTime)
{
    // The rows build on each other. The first sets RDONLY and the second must clear it while
    // adding NOEXEC. The fifth clears the access-time field and sets nothing, which selects
    // relatime, as that is the field's zero value.
    struct row {
        u64 set, clr;
        int want_set, want_clear;
    } rows[] = {
        {MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0, MNT_READONLY | MNT_NOSUID | MNT_NODEV, 0},
        {MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSYMFOLLOW | MOUNT_ATTR_NODIRATIME, MOUNT_ATTR_RDONLY,
         MNT_NOEXEC | MNT_NOSYMFOLLOW | MNT_NODIRATIME, MNT_READONLY},
        {MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME, MNT_NOATIME, MNT_RELATIME},
        {MOUNT_ATTR_STRICTATIME, MOUNT_ATTR__ATIME, 0, MNT_RELATIME | MNT_NOATIME},
        {0, MOUNT_ATTR__ATIME, MNT_RELATIME, MNT_NOATIME},
        {0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0, MNT_NOSUID | MNT_NODEV | MNT_NOEXEC},
    };
    for (const row& r : rows) {
        put_attr(r.set, r.clr, 0, 0);
        ASSERT_EQ(setattr("/t", 0), 0) << r.set;
        EXPECT_EQ(t->mnt.mnt_flags & r.want_set, r.want_set) << r.set;
        EXPECT_EQ(t->mnt.mnt_flags & r.want_clear, 0) << r.set;
        // Without recursion the child keeps its flags.
        EXPECT_EQ(s->mnt.mnt_flags & (MNT_READONLY | MNT_NOSUID | MNT_NOEXEC | MNT_NOATIME), 0);
    }
}

TEST_F(Setattr, RecursionChangesTheWholeTree)
{
    put_attr(MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOEXEC, 0, MS_SHARED, 0);
    ASSERT_EQ(setattr("/t", AT_RECURSIVE), 0);
    for (mount* m : {t, s}) {
        EXPECT_EQ(m->mnt.mnt_flags & (MNT_READONLY | MNT_NOEXEC), MNT_READONLY | MNT_NOEXEC);
        EXPECT_TRUE(IS_MNT_SHARED(m));
        EXPECT_NE(m->mnt_group_id, 0);
    }
    // The two mounts are not peers of each other, so each gets a group of its own.
    EXPECT_NE(t->mnt_group_id, s->mnt_group_id);
    // Only RDONLY is cleared, so NOEXEC from the first call must survive on both mounts.
    put_attr(0, MOUNT_ATTR_RDONLY, MS_PRIVATE, 0);
    ASSERT_EQ(setattr("/t", AT_RECURSIVE), 0);
    for (mount* m : {t, s}) {
        EXPECT_EQ(m->mnt.mnt_flags & (MNT_READONLY | MNT_NOEXEC), MNT_NOEXEC);
        EXPECT_FALSE(IS_MNT_SHARED(m));
        EXPECT_EQ(m->mnt_group_id, 0);
    }
}

TEST_F(Setattr, ReadOnlyWithAWriterChangesNothing)
{
    // The writer sits on the child mount. The top could go read-only by itself, so only a check of
    // the whole tree before any change can leave it as it was.
    long w = sys(NR_open, uname("/t/s/f"), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(w, 0);
    const int t_before = t->mnt.mnt_flags, s_before = s->mnt.mnt_flags;
    put_attr(MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID, 0, 0, 0);
    EXPECT_EQ(setattr("/t", AT_RECURSIVE), -EBUSY);
    // No mount of the tree changed, and no write hold is left.
    EXPECT_EQ(t->mnt.mnt_flags, t_before);
    EXPECT_EQ(s->mnt.mnt_flags, s_before);
    EXPECT_EQ(sys(NR_write, ul(w), BUF, 4), 4);
    // The top alone has no writer.
    EXPECT_EQ(setattr("/t", 0), 0);
    EXPECT_NE(t->mnt.mnt_flags & MNT_READONLY, 0);
    // Ends the write access that made the recursive call fail; the same record then succeeds.
    close_fd(w);
    EXPECT_EQ(setattr("/t", AT_RECURSIVE), 0);
    EXPECT_NE(s->mnt.mnt_flags & MNT_READONLY, 0);
    // The file exists and O_CREAT is not given, so the error comes from the mount being read-only.
    EXPECT_EQ(sys(NR_open, uname("/t/s/f"), O_WRONLY, 0), -EROFS);
}

TEST_F(Setattr, IdMappingOnlyOnADetachedTreeAndOnlyOnce)
{
    long userns = child_userns_fd();
    put_attr(MOUNT_ATTR_IDMAP, 0, 0, u64(userns));
    EXPECT_EQ(setattr("/t", 0), -EINVAL) << "an attached mount";

    // The copy holds two mounts, of /t and /t/s, and belongs to the descriptor until it is
    // attached.
    long fd = sys(NR_open_tree, ul(FDCWD), uname("/t"), OPEN_TREE_CLONE | AT_RECURSIVE);
    ASSERT_GE(fd, 0);
    mount* copy = mount_of_fd(fd);
    ASSERT_EQ(setattr_fd(fd, AT_RECURSIVE), 0);
    for (mount* m = copy; m; m = next_mnt(m, copy)) {
        ASSERT_NE(m->mnt.mnt_idmap, &nop_mnt_idmap);
        EXPECT_EQ(m->mnt.mnt_idmap->owner, child_ns);
    }
    // next_mnt from the top gives the copy of /t/s. One idmap object serves the whole tree, so the
    // pointers are equal and not merely the owners.
    EXPECT_EQ(copy->mnt.mnt_idmap, next_mnt(copy, copy)->mnt.mnt_idmap);
    EXPECT_EQ(t->mnt.mnt_idmap, &nop_mnt_idmap);
    EXPECT_EQ(setattr_fd(fd, 0), -EPERM) << "already id-mapped";
    // Attached, it keeps its mapping.
    ASSERT_EQ(attach(fd, "/u"), 0);
    EXPECT_EQ(mnt_idmap_of(mnt_of("/u"))->owner, child_ns);
    close_fd(fd);
    close_fd(userns);
}

TEST_F(Setattr, DetachedTreeAndPlainPathFile)
{
    long fd = sys(NR_open_tree, ul(FDCWD), uname("/t"), OPEN_TREE_CLONE);
    ASSERT_GE(fd, 0);
    put_attr(MOUNT_ATTR_NOEXEC, 0, 0, 0);
    ASSERT_EQ(setattr_fd(fd, 0), 0);
    // The flag is read from the detached copy that the descriptor stands for; the record in BUF is
    // then used again on the attached mount.
    EXPECT_NE(mount_of_fd(fd)->mnt.mnt_flags & MNT_NOEXEC, 0);
    // A plain O_PATH file of an attached mount of the caller's namespace.
    long plain = sys(NR_open_tree, ul(FDCWD), uname("/t"), 0);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(setattr_fd(plain, 0), 0);
    close_fd(plain);
    close_fd(fd);
}

}  // namespace
