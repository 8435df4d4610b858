// The start-up name-space operations on a tmpfs tree: each one's effect and
// its main errors, the umask, the device number of special files, the
// capability chroot needs, links across mounts, and unmounting through a
// final symbolic link or the link itself.
#include <string>
#include <vector>

#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/time.h>

#include "fs/attr/caller.h"
#include "fs/tmpfs_ns.h"
#include "internal.h"

namespace {

using namespace orvek;
using attrtest::as_caller;
using attrtest::CAP;
using tmpfsns::TmpfsNamespace;

// Runs the init_* calls by name on a small tmpfs tree and checks both the value returned and the
// state left behind. The fixture builds the tree anew for each test, and the tests then read
// inodes by name or look at the task's working directory and root. Steps within a test share that
// tree, so a later line often depends on a name or mode made by an earlier one. Checks that need a
// weaker caller switch credentials in a block of their own, and the results are mostly read after
// that block ends.
constexpr u64 ALL_CAPS = (u64(1) << (CAP_LAST_CAP + 1)) - 1;

class InitOps : public TmpfsNamespace {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the calls below resolve their names in the tree it
        // provides. A failed assertion here keeps the test body from running.
        TmpfsNamespace::SetUp();
        // Neither 0755 nor 0644 has a bit in common with the umask 022, so both modes are stored
        // as written and the tests can compare against them.
        ASSERT_EQ(init_mkdir("/d", 0755), 0);
        ASSERT_EQ(init_mknod("/d/fifo", S_IFIFO | 0644, 0), 0);
        ASSERT_EQ(init_symlink("/d", "/link"), 0);
        ASSERT_EQ(init_symlink("/nowhere", "/dangling"), 0);
    }

    // Gives 0 for a name that is not found, so a comparison with a real mode fails instead of
    // reading through a null inode. With follow false, a final link reports its own mode.
    static umode_t mode_of(const std::string& name, bool follow = true)
    {
        inode* i = ino(name, follow);
        return i ? i->i_mode : 0;
    }
    // Opens read-only from inside the kernel, without a descriptor. The caller owns the returned
    // reference and must fput it; after a failed open the test is marked failed and null comes
    // back.
    static file* open_file(const std::string& name)
    {
        open_flags op{};
        const open_how how = build_open_how(O_RDONLY, 0);
        EXPECT_EQ(build_open_flags(&how, &op), 0);
        filename* fn = getname_kernel(name.c_str());
        file* f = do_filp_open(AT_FDCWD, fn, &op);
        putname(fn);
        EXPECT_FALSE(IS_ERR(f)) << name;
        return IS_ERR(f) ? nullptr : f;
    }
    // Both accessors return references into the running task's fs structure, so each use reads the
    // present value and not a copy from before a chdir or chroot.
    const path& cwd() const { return current->fs->pwd; }
    const path& fs_root() const { return current->fs->root; }
};

TEST_F(InitOps, MkdirAppliesTheUmaskAndReportsItsErrors)
{
    EXPECT_EQ(init_mkdir("/d/sub", 0777), 0);
    EXPECT_EQ(mode_of("/d/sub"), S_IFDIR | 0755);
    EXPECT_EQ(init_mkdir("/d/slash/", 0755), 0) << "a directory's name may end in a slash";
    EXPECT_TRUE(exists("/d/slash"));
    // The umask takes only 022 away, so the sticky bit survives: 01777 becomes 01755.
    EXPECT_EQ(init_mkdir("/d/sticky", 01777), 0);
    EXPECT_EQ(mode_of("/d/sticky"), S_IFDIR | 01755);
    EXPECT_EQ(init_mkdir("/d/sub", 0755), -EEXIST);
    EXPECT_EQ(init_mkdir("/missing/sub", 0755), -ENOENT);
    EXPECT_EQ(init_mkdir("/d/fifo/sub", 0755), -ENOTDIR);
}

TEST_F(InitOps, MknodMakesSpecialFilesOnly)
{
    struct row {
        const char* name;
        umode_t mode;
        // The major sits from bit 8 and the low eight minor bits below it. In the block row 0x34
        // is the low part of the minor and 0x12 the high part, which together give 0x1234 under
        // major 31.
        unsigned dev;
        int want;
        orvek::dev_t rdev;  // of the new node
    } rows[] = {
        {"/d/chr", S_IFCHR | 0666, (5u << 8) | 1, 0, MKDEV(5, 1)},
        // The user form: minor bits above 8 sit in bits 20 and up.
        {"/d/blk", S_IFBLK | 0600, (0x12u << 20) | (31u << 8) | 0x34, 0, MKDEV(31, 0x1234)},
        {"/d/fifo2", S_IFIFO | 0666, 0x1234, 0, 0},
        {"/d/sock", S_IFSOCK | 0666, 0x0807, 0, 0},
        {"/d/regular", S_IFREG | 0644, 0, -EINVAL, 0},
        {"/d/typeless", 0644, 0, -EINVAL, 0},
        {"/d/dir", S_IFDIR | 0755, 0, -EINVAL, 0},
        {"/d/lnk", S_IFLNK | 0777, 0, -EINVAL, 0},
        {"/d/fifo", S_IFIFO | 0644, 0, -EEXIST, 0},
        {"/missing/chr", S_IFCHR | 0644, 0x0101, -ENOENT, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(init_mknod(r.name, r.mode, r.dev), r.want) << r.name;
        // Absence is checked only for a refused type. The -EEXIST row names the fifo from SetUp,
        // which must still be there.
        if (r.want == -EINVAL) {
            EXPECT_FALSE(exists(r.name)) << r.name;
        }
        if (r.want)
            continue;
        inode* i = ino(r.name);
        ASSERT_NE(i, nullptr) << r.name;
        // Only device nodes keep a number: the fifo and socket rows pass 0x1234 and 0x0807 and
        // still expect 0.
        EXPECT_EQ(i->i_rdev, r.rdev) << r.name;
        // The umask (022) is taken away.
        EXPECT_EQ(i->i_mode, umode_t(r.mode & ~022u)) << r.name;
    }
}

TEST_F(InitOps, SymlinkHoldsItsTextAndLinkLinksTheNameItself)
{
    EXPECT_EQ(init_symlink("/d", "/link"), -EEXIST);
    EXPECT_EQ(init_symlink("x", "/missing/l"), -ENOENT);
    EXPECT_EQ(ino("/link/fifo"), ino("/d/fifo")) << "the link leads to its text";

    EXPECT_EQ(init_link("/d/fifo", "/hard"), 0);
    EXPECT_EQ(ino("/hard"), ino("/d/fifo"));
    // The two names are the one from SetUp and the one just made.
    EXPECT_EQ(ino("/hard")->i_nlink, 2u);
    // A final link is not followed: the new name is another link.
    EXPECT_EQ(init_link("/link", "/link2"), 0);
    EXPECT_TRUE(S_ISLNK(mode_of("/link2", false)));
    // Both lookups stop at the link. Followed, either name would lead to /d and the comparison
    // would hold for two separate links as well.
    EXPECT_EQ(ino("/link2", false), ino("/link", false));

    // The second row relies on /hard from above. The others cover a missing source, a directory as
    // source and a missing parent of the new name.
    struct row {
        const char* from;
        const char* to;
        int want;
    } errors[] = {
        {"/missing", "/new", -ENOENT},
        {"/d/fifo", "/hard", -EEXIST},
        {"/d", "/dirlink", -EPERM},
        {"/d/fifo", "/missing/new", -ENOENT},
    };
    for (const row& r : errors)
        EXPECT_EQ(init_link(r.from, r.to), r.want) << r.from << " -> " << r.to;
}

TEST_F(InitOps, LinkAcrossMountsFailsWithExdev)
{
    ASSERT_EQ(init_mkdir("/mnt", 0755), 0);
    ASSERT_EQ(mount_at("none", "/mnt", "tmpfs", 0), 0);
    EXPECT_EQ(init_link("/d/fifo", "/mnt/fifo"), -EXDEV);
    EXPECT_FALSE(exists("/mnt/fifo"));
    // A bind of the same superblock is another mount too.
    ASSERT_EQ(init_mkdir("/bind", 0755), 0);
    ASSERT_EQ(mount_at("/d", "/bind", nullptr, MS_BIND), 0);
    EXPECT_EQ(init_link("/d/fifo", "/bind/again"), -EXDEV);
    // The same fifo can be linked when both names go through /bind, so the refusal above comes
    // from the differing mounts and not from the inode.
    EXPECT_EQ(init_link("/bind/fifo", "/bind/again"), 0);
}

TEST_F(InitOps, UnlinkAndRmdirRemoveOnlyTheirKind)
{
    ASSERT_EQ(init_mkdir("/empty", 0755), 0);
    // The rows run in order on one tree. /d is refused with -ENOTEMPTY while the fifo is in it,
    // and the last row can remove it only because an earlier one unlinked the fifo.
    struct row {
        const char* what;
        int (*op)(const char*);
        const char* name;
        int want;
    } rows[] = {
        {"unlink", init_unlink, "/missing", -ENOENT},
        {"unlink", init_unlink, "/d", -EISDIR},
        {"rmdir", init_rmdir, "/d", -ENOTEMPTY},
        {"rmdir", init_rmdir, "/d/fifo", -ENOTDIR},
        {"rmdir", init_rmdir, "/missing", -ENOENT},
        {"unlink", init_unlink, "/link", 0},
        {"unlink", init_unlink, "/d/fifo", 0},
        {"rmdir", init_rmdir, "/empty", 0},
        {"rmdir", init_rmdir, "/d", 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.op(r.name), r.want) << r.what << " " << r.name;
        // The name must be gone after success and absent after -ENOENT. After any other error it
        // must remain: -EISDIR expects true, 0 expects false.
        EXPECT_EQ(exists(r.name), r.want != 0 && r.want != -ENOENT) << r.what << " " << r.name;
    }
}

TEST_F(InitOps, ChdirMovesTheWorkingDirectoryForRelativeNames)
{
    ASSERT_EQ(init_chdir("/link"), 0) << "the final link is followed";
    EXPECT_EQ(d_inode(cwd().dentry), ino("/d"));
    EXPECT_EQ(init_mkdir("rel", 0755), 0);
    EXPECT_TRUE(exists("/d/rel"));
    // A bare name is found only because the working directory is now /d.
    EXPECT_EQ(init_eaccess("fifo"), 0);

    EXPECT_EQ(init_chdir("/d/fifo"), -ENOTDIR);
    EXPECT_EQ(init_chdir("/missing"), -ENOENT);
    EXPECT_EQ(d_inode(cwd().dentry), ino("/d")) << "a failed chdir moves nothing";

    // Search permission is needed.
    ASSERT_EQ(init_mkdir("/closed", 0700), 0);
    {
        // Mode 0700 grants nothing to group and others, and this caller has no capability to
        // override that.
        as_caller other(1000, 1000, 0);
        EXPECT_EQ(init_chdir("/closed"), -EACCES);
    }
    EXPECT_EQ(d_inode(cwd().dentry), ino("/d"));
}

TEST_F(InitOps, ChrootNeedsCapSysChroot)
{
    {
        // Every capability except the one under test is held, so the refusal cannot come from
        // lacking another.
        as_caller no_chroot(0, 0, ALL_CAPS & ~CAP(CAP_SYS_CHROOT));
        EXPECT_EQ(init_chroot("/d"), -EPERM);
        EXPECT_EQ(init_chroot("/missing"), -ENOENT) << "the lookup comes first";
    }
    EXPECT_EQ(fs_root().dentry, root->mnt_root) << "a refused chroot moves nothing";
    EXPECT_EQ(init_chroot("/d/fifo"), -ENOTDIR);
    // Taken before the chroot, because afterwards the name /d is looked up below the new root and
    // no longer leads here.
    inode* const d = ino("/d");
    {
        as_caller only_chroot(0, 0, CAP(CAP_SYS_CHROOT));
        EXPECT_EQ(init_chroot("/link"), 0);
    }
    EXPECT_EQ(d_inode(fs_root().dentry), d);
    EXPECT_EQ(ino("/"), d) << "/ is the new root";
    EXPECT_EQ(init_eaccess("/fifo"), 0);
    // The name now means an entry d inside the old /d, and there is none.
    EXPECT_EQ(init_eaccess("/d"), -ENOENT);
}

TEST_F(InitOps, ChownAndChmodChangeTheInode)
{
    ASSERT_EQ(init_mknod("/d/suid", S_IFCHR | 0644, 0), 0);
    // Sets the set-user-ID and set-group-ID bits, so that the chown below has something to drop.
    ASSERT_EQ(init_chmod("/d/suid", 06755), 0);
    EXPECT_EQ(mode_of("/d/suid"), S_IFCHR | 06755) << "the type is kept";

    EXPECT_EQ(init_chown("/d/suid", 1000, u32(-1), 0), 0);
    inode* i = ino("/d/suid");
    EXPECT_EQ(i->i_uid, kuid_t(1000));
    EXPECT_EQ(i->i_gid, kgid_t(0)) << "-1 keeps the group";
    EXPECT_EQ(i->i_mode & (S_ISUID | S_ISGID), 0) << "a new owner drops the set-id bits";
    // The mirror case: an id of -1 for the user keeps 1000 while the group changes.
    EXPECT_EQ(init_chown("/d/suid", u32(-1), 2000, 0), 0);
    EXPECT_EQ(i->i_uid, kuid_t(1000));
    EXPECT_EQ(i->i_gid, kgid_t(2000));
    {
        // Neither the owner nor privileged.
        as_caller other(1001, 1001, 0);
        EXPECT_EQ(init_chmod("/d/fifo", 0777), -EPERM);
        EXPECT_EQ(init_chown("/d/fifo", 1001, 1001, 0), -EPERM);
    }
    EXPECT_EQ(mode_of("/d/fifo"), S_IFIFO | 0644);
    EXPECT_EQ(ino("/d/fifo")->i_uid, kuid_t(0));

    // Through a link, or the link itself.
    EXPECT_EQ(init_chmod("/link", 0700), 0);
    EXPECT_EQ(mode_of("/d"), S_IFDIR | 0700);
    // Ids 7 and 9 tell the two targets apart. The no-follow call gives 7 to the link and leaves /d
    // at 0; the following call gives 9 to /d and leaves the link at 7.
    EXPECT_EQ(init_chown("/link", 7, 8, int(AT_SYMLINK_NOFOLLOW)), 0);
    EXPECT_EQ(ino("/link", false)->i_uid, kuid_t(7));
    EXPECT_EQ(ino("/d")->i_uid, kuid_t(0));
    EXPECT_EQ(init_chown("/link", 9, 9, 0), 0);
    EXPECT_EQ(ino("/d")->i_uid, kuid_t(9));
    EXPECT_EQ(ino("/link", false)->i_uid, kuid_t(7));

    EXPECT_EQ(init_chmod("/missing", 0644), -ENOENT);
    EXPECT_EQ(init_chown("/missing", 1, 1, 0), -ENOENT);
    EXPECT_EQ(init_chmod("/dangling", 0644), -ENOENT);

    // A read-only mount refuses both.
    ASSERT_EQ(init_mkdir("/ro", 0755), 0);
    ASSERT_EQ(mount_at("/d", "/ro", nullptr, MS_BIND), 0);
    // Read-only is added by a second call that remounts the bind. The checks go through /ro, while
    // the fifo's mode is read back through /d.
    ASSERT_EQ(mount_at(nullptr, "/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
    EXPECT_EQ(init_chmod("/ro/fifo", 0600), -EROFS);
    EXPECT_EQ(init_chown("/ro/fifo", 3, 3, 0), -EROFS);
    EXPECT_EQ(mode_of("/d/fifo"), S_IFIFO | 0644);
    // A write count left behind by a refused change would show here as a value above 0.
    EXPECT_EQ(real_mount(mnt_of("/ro"))->mnt_writers, 0) << "write access was given back";
}

TEST_F(InitOps, EaccessAndStatFollowTheFinalLinkUnlessTold)
{
    EXPECT_EQ(init_eaccess("/link"), 0);
    EXPECT_EQ(init_eaccess("/d/fifo"), 0);
    EXPECT_EQ(init_eaccess("/missing"), -ENOENT);
    EXPECT_EQ(init_eaccess("/dangling"), -ENOENT);

    kstat st{};
    ASSERT_EQ(init_stat("/link", &st, 0), 0);
    EXPECT_EQ(st.mode, S_IFDIR | 0755);
    EXPECT_EQ(st.ino, u64(ino("/d")->i_ino));
    ASSERT_EQ(init_stat("/link", &st, int(AT_SYMLINK_NOFOLLOW)), 0);
    EXPECT_EQ(st.mode & S_IFMT, S_IFLNK);
    // The text is /d, two characters long.
    EXPECT_EQ(st.size, 2) << "the link's text";
    // The link itself exists, so it can be examined without following; only the lookup of its
    // target fails.
    ASSERT_EQ(init_stat("/dangling", &st, int(AT_SYMLINK_NOFOLLOW)), 0);
    EXPECT_EQ(init_stat("/dangling", &st, 0), -ENOENT);
    EXPECT_EQ(init_stat("/missing", &st, 0), -ENOENT);
}

TEST_F(InitOps, UtimesSetsTheTimesOfTheNameItself)
{
    // The first entry is the access time and the second the modification time.
    timespec64 ts[2] = {{1000, 5}, {2000, 6}};
    ASSERT_EQ(init_utimes("/d/fifo", ts), 0);
    inode* f = ino("/d/fifo");
    EXPECT_EQ(f->i_atime.tv_sec, 1000);
    EXPECT_EQ(f->i_atime.tv_nsec, 5);
    EXPECT_EQ(f->i_mtime.tv_sec, 2000);
    EXPECT_EQ(f->i_mtime.tv_nsec, 6);

    // A final link is not followed.
    timespec64 lts[2] = {{3000, 0}, {4000, 0}};
    ASSERT_EQ(init_utimes("/link", lts), 0);
    EXPECT_EQ(ino("/link", false)->i_mtime.tv_sec, 4000);
    EXPECT_NE(ino("/d")->i_mtime.tv_sec, 4000);

    // One nanosecond past the largest valid value, 999999999. The access time must stay at 1000
    // and not become 1.
    timespec64 bad[2] = {{1, 1000000000}, {1, 0}};
    EXPECT_EQ(init_utimes("/d/fifo", bad), -EINVAL);
    EXPECT_EQ(f->i_atime.tv_sec, 1000);
    EXPECT_EQ(init_utimes("/missing", ts), -ENOENT);
}

TEST_F(InitOps, DupInstallsNewReferencesAtTheLowestFreeDescriptors)
{
    ASSERT_EQ(init_mkdir("/dupdir", 0755), 0);
    file* f = open_file("/dupdir");
    ASSERT_NE(f, nullptr);
    // Finds the lowest free descriptor by reserving it and giving it back at once. The two dups
    // below are then expected at first and first + 1.
    const int first = get_unused_fd_flags(0);
    ASSERT_GE(first, 0);
    put_unused_fd(unsigned(first));

    const int count_before = atomic_read(&f->f_count);
    ASSERT_EQ(init_dup(f), 0);
    ASSERT_EQ(init_dup(f), 0);
    EXPECT_EQ(atomic_read(&f->f_count), count_before + 2);
    // fget takes a reference of its own, so it is dropped at once to keep the count right for the
    // comparison further down.
    for (int fd : {first, first + 1}) {
        file* got = fget(unsigned(fd));
        EXPECT_EQ(got, f) << fd;
        if (got)
            fput(got);
    }
    // Until the table is full.
    std::vector<int> extra;
    int ret = 0;
    // The size limit ends the loop even if init_dup never fails. Each success is noted as the next
    // number in line, from first + 2 on, and closing those numbers later proves the guess.
    while (extra.size() < 100000 && (ret = init_dup(f)) == 0)
        extra.push_back(first + 2 + int(extra.size()));
    EXPECT_EQ(ret, -EMFILE);
    EXPECT_EQ(atomic_read(&f->f_count), count_before + 2 + int(extra.size())) << "a failed dup takes no reference";

    for (int fd : extra)
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
    EXPECT_EQ(close_fd(unsigned(first)), 0);
    EXPECT_EQ(close_fd(unsigned(first + 1)), 0);
    // Drops the reference from open_file, which is separate from those the descriptors held.
    fput(f);
    walkfs::settle();
}

TEST_F(InitOps, MountAndUmountByName)
{
    ASSERT_EQ(init_mkdir("/m", 0755), 0);
    ASSERT_EQ(init_symlink("/m", "/mlink"), 0);
    EXPECT_EQ(init_mount("none", "/missing", "tmpfs", 0, nullptr), -ENOENT);
    EXPECT_EQ(init_mount("none", "/m", "no-such-type", 0, nullptr), -ENODEV);
    // Through the final link, onto its target.
    ASSERT_EQ(init_mount("none", "/mlink", "tmpfs", 0, nullptr), 0);
    vfsmount* m = mnt_of("/m");
    ASSERT_NE(m, root);
    EXPECT_STREQ(m->mnt_sb->s_type->name, "tmpfs");
    // A second tmpfs mount has a superblock of its own and does not share the root's.
    EXPECT_NE(m->mnt_sb, root->mnt_sb);

    EXPECT_EQ(init_umount("/missing", 0), -ENOENT);
    EXPECT_EQ(init_umount("/d", 0), -EINVAL) << "not a mount point";
    // With the no-follow bit the link itself is named: no mount is there.
    EXPECT_EQ(init_umount("/mlink", UMOUNT_NOFOLLOW), -EINVAL);
    // The refused unmounts must leave the mount in place, or the next step would have nothing to
    // remove.
    EXPECT_EQ(mnt_of("/m"), m);
    // Without it the link is followed to the mount point.
    EXPECT_EQ(init_umount("/mlink", 0), 0);
    EXPECT_EQ(mnt_of("/m"), root);

    // Flags reach the unmount.
    ASSERT_EQ(init_mount("none", "/m", "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(init_mknod("/m/target", S_IFIFO | 0644, 0), 0);
    ASSERT_EQ(init_mount("/m/target", "/dangling", nullptr, MS_BIND, nullptr), -ENOENT)
        << "a dangling link is followed";
    EXPECT_EQ(init_umount("/m", MNT_DETACH), 0);
    EXPECT_EQ(mnt_of("/m"), root);
}

}  // namespace
