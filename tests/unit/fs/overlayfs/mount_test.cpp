// Overlays mounted through the VFS on tmpfs layers: the mount and its
// refusals, lookup across layers with overlay xattrs planted on the real
// upper, copy-up, whiteouts, merged listings, removal and rename.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/dcache.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fcntl.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/kthread.h>
#include <orvek/namei.h>
#include <orvek/posix_acl.h>
#include <orvek/ramfs.h>
#include <orvek/sched/task.h>
#include <orvek/statfs.h>
#include <orvek/xattr.h>

#include "lib/test_support.h"
#include "ovl_mount_fixture.h"

namespace {

using namespace orvek;

using ovltest::OverlayMount;

TEST_F(OverlayMount, MountsOverTmpfsLayersAndShowsTheMagic)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    path p = lookup("/m");
    ASSERT_NE(p.dentry, nullptr);
    kstatfs st = {};
    EXPECT_EQ(vfs_statfs(&p, &st), 0);
    EXPECT_EQ(st.f_type, OVL_SUPER_MAGIC);
    EXPECT_EQ(st.f_namelen, 255);
    path_put(&p);
    EXPECT_EQ(read_file("/m/f"), "lower data");
    EXPECT_EQ(read_file("/m/a/x"), "x in l");
    // The work directory was made and emptied of the probes.
    EXPECT_TRUE(exists("/w/work"));
    EXPECT_TRUE(list("/w/work").empty());
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, RefusedMountsNameTheirReason)
{
    ASSERT_EQ(init_mkdir("/u/in", 0755), 0);
    struct {
        std::string options;
        int err;
        const char* message;
    } cases[] = {
        {"lowerdir=/l", -EINVAL, "at least 2 lowerdir are needed while upperdir nonexistent"},
        {"lowerdir=/l,upperdir=/u,workdir=/u", -EINVAL, "workdir and upperdir must be separate subtrees"},
        {"lowerdir=/l,upperdir=/u,workdir=/u/in", -EINVAL, "workdir and upperdir must be separate subtrees"},
        {"lowerdir=/l:/l,upperdir=/u,workdir=/w", -ELOOP, "conflicting lowerdir path"},
        {"lowerdir=/u/in,upperdir=/u,workdir=/w", -ELOOP, "overlapping lowerdir path"},
    };
    for (const auto& c : cases) {
        libtest::log_capture log;
        EXPECT_EQ(mount_ovl(c.options), c.err) << c.options;
        EXPECT_NE(log.text().find(std::string("overlayfs: ") + c.message), std::string::npos)
            << c.options << "\n"
            << log.text();
        EXPECT_FALSE(exists("/m/f")) << c.options;
    }
}

TEST_F(OverlayMount, TwoLowerLayersWithoutUpperMountReadOnly)
{
    ASSERT_EQ(mount_ovl("lowerdir=/l:/l2"), 0);
    EXPECT_EQ(read_file("/m/a/y"), "y in l2");
    std::vector<std::string> names = list("/m/a");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(init_mkdir("/m/new", 0755), -EROFS);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, LowerFileSystemsSharingAUuidAreBothMarkedBad)
{
    // Two lower file systems whose superblocks carry one uuid: origin
    // handles could not tell them apart, even with no feature that needs
    // them turned on.
    for (const char* d : {"/t1", "/t2"})
        ASSERT_EQ(init_mkdir(d, 0755), 0) << d;
    ASSERT_EQ(mount_at("tmpfs", "/t1", "tmpfs", 0), 0);
    ASSERT_EQ(mount_at("tmpfs", "/t2", "tmpfs", 0), 0);
    for (const char* d : {"/t1", "/t2"}) {
        path p = lookup(d);
        ASSERT_NE(p.dentry, nullptr) << d;
        std::memset(p.dentry->d_sb->s_uuid, 0x5a, UUID_SIZE);
        path_put(&p);
    }
    ASSERT_EQ(mount_ovl("lowerdir=/t1:/t2,upperdir=/u,workdir=/w"), 0);
    path m = lookup("/m");
    ASSERT_NE(m.dentry, nullptr);
    ovl_fs* ofs = OVL_FS(m.dentry->d_sb);
    ASSERT_EQ(ofs->numfs, 3u);
    EXPECT_FALSE(ofs->fs[0].bad_uuid);
    EXPECT_TRUE(ofs->fs[1].bad_uuid);
    EXPECT_TRUE(ofs->fs[2].bad_uuid);
    path_put(&m);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, SecondOverlayOnOneUpperIsRefusedWithIndexAndWarnedWithout)
{
    ASSERT_EQ(init_mkdir("/m2", 0755), 0);
    ASSERT_EQ(init_mkdir("/w2", 0755), 0);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    {
        libtest::log_capture log;
        EXPECT_EQ(mount_ovl("lowerdir=/l2,upperdir=/u,workdir=/w2,index=on", "/m2"), -EBUSY);
        EXPECT_NE(log.text().find("overlayfs: upperdir is in-use as upperdir/workdir of another mount, mount with "
                                  "'-o index=off' to override exclusive upperdir protection."),
                  std::string::npos)
            << log.text();
    }
    {
        libtest::log_capture log;
        EXPECT_EQ(mount_ovl("lowerdir=/l2,upperdir=/u,workdir=/w2,index=off", "/m2"), 0);
        EXPECT_NE(log.text().find("overlayfs: upperdir is in-use as upperdir/workdir of another mount, accessing "
                                  "files from both mounts will result in undefined behavior."),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(umount("/m2"), 0);
    }
    EXPECT_EQ(umount(), 0);
    // The marks went with the mount: the same upper mounts again with index.
    EXPECT_EQ(mount_ovl("lowerdir=/l2,upperdir=/u,workdir=/w2,index=on", "/m2"), 0);
    EXPECT_EQ(umount("/m2"), 0);
}

TEST_F(OverlayMount, LookupHonoursWhiteoutsOpaqueDirectoriesAndTypes)
{
    // Upper objects planted as a former mount would have left them.
    ASSERT_EQ(init_mknod("/u/f", S_IFCHR | 0, 0), 0);             // whiteout over a lower file
    ASSERT_EQ(init_mkdir("/u/a", 0755), 0);                        // opaque over a lower directory
    ASSERT_EQ(set_xattr("/u/a", "trusted.overlay.opaque", "y"), 0);
    write_file("/u/a/z", "z");
    ASSERT_EQ(init_mkdir("/l/d/sub", 0755), 0);
    write_file("/u/d", "file over dir");                           // file over a lower directory
    write_file("/l/c2", "lower file");
    ASSERT_EQ(init_mkdir("/u/c2", 0755), 0);                       // directory over a lower file
    ASSERT_EQ(mount_ovl("lowerdir=/l:/l2,upperdir=/u,workdir=/w"), 0);

    EXPECT_FALSE(exists("/m/f"));
    EXPECT_EQ(list("/m/a"), std::vector<std::string>{"z"});
    EXPECT_EQ(read_file("/m/d"), "file over dir");
    EXPECT_TRUE(S_ISDIR(stat_of("/m/c2").mode));
    EXPECT_TRUE(list("/m/c2").empty());
    std::vector<std::string> root = list("/m");
    EXPECT_EQ(std::count(root.begin(), root.end(), "f"), 0);
    // The lower-only directory of the second layer merges in.
    EXPECT_TRUE(exists("/m/e"));
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, NameOneByteOverTheLongestIsTooLong)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    std::string name = "/m/" + std::string(256, 'n');
    int err = 0;
    stat_of(name, &err);
    EXPECT_EQ(err, -ENAMETOOLONG);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, RedirectsFollowByMode)
{
    // A directory that was renamed from /a: its lower contents are found
    // through the redirect, unless redirects are not followed.
    ASSERT_EQ(init_mkdir("/u/moved", 0755), 0);
    ASSERT_EQ(set_xattr("/u/moved", "trusted.overlay.redirect", "/a"), 0);
    ASSERT_EQ(init_mkdir("/u/rel", 0755), 0);
    ASSERT_EQ(set_xattr("/u/rel", "trusted.overlay.redirect", "b"), 0);
    write_file("/l/b/x", "x in l/b");
    struct {
        const char* mode;
        int err;
    } cases[] = {{"on", 0}, {"follow", 0}, {"nofollow", -EPERM}};
    for (const auto& c : cases) {
        ASSERT_EQ(mount_ovl(std::string(std_opts) + ",redirect_dir=" + c.mode), 0) << c.mode;
        libtest::log_capture log;
        for (const char* dir : {"/m/moved", "/m/rel"}) {
            int err = 0;
            stat_of(dir, &err);
            EXPECT_EQ(err, c.err) << c.mode << " " << dir;
            if (!c.err) {
                EXPECT_EQ(read_file(std::string(dir) + "/x"), std::string(dir) == "/m/rel" ? "x in l/b" : "x in l")
                    << c.mode << " " << dir;
            }
        }
        if (c.err) {
            EXPECT_NE(log.text().find("overlayfs: refusing to follow redirect for (/moved)"), std::string::npos)
                << log.text();
        }
        EXPECT_EQ(umount(), 0);
    }
}

TEST_F(OverlayMount, MetacopyNeedsTheOptionAndItsData)
{
    // An upper holding only metadata of /f.
    write_file("/u/f", "");
    ASSERT_EQ(set_xattr("/u/f", "trusted.overlay.metacopy", "", 0), 0);
    // The same over nothing below.
    write_file("/u/nodata", "");
    ASSERT_EQ(set_xattr("/u/nodata", "trusted.overlay.metacopy", "", 0), 0);
    {
        ASSERT_EQ(mount_ovl(std::string(std_opts) + ",metacopy=off"), 0);
        libtest::log_capture log;
        int err = 0;
        stat_of("/m/f", &err);
        EXPECT_EQ(err, -EPERM);
        EXPECT_NE(log.text().find("overlayfs: refusing to follow metacopy origin for (/f)"), std::string::npos)
            << log.text();
        EXPECT_EQ(umount(), 0);
    }
    {
        ASSERT_EQ(mount_ovl(std::string(std_opts) + ",metacopy=on"), 0);
        libtest::log_capture log;
        int err = 0;
        stat_of("/m/nodata", &err);
        EXPECT_EQ(err, -EIO);
        EXPECT_NE(log.text().find("overlayfs: metacopy with no lower data found - abort lookup (/nodata)"),
                  std::string::npos)
            << log.text();
        // With its data below, the data is read from the lower file.
        EXPECT_EQ(read_file("/m/f"), "lower data");
        EXPECT_EQ(umount(), 0);
    }
}

TEST_F(OverlayMount, WritingCopiesUpAndKeepsTheInodeNumber)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    u64 ino_before = stat_of("/m/a/x").ino;
    EXPECT_FALSE(exists("/u/a"));
    ASSERT_EQ(append("/m/a/x", "+more"), 0);
    EXPECT_EQ(read_file("/m/a/x"), "x in l+more");
    // The copy is in the real upper, its parent made on the way; the lower
    // file never changes.
    EXPECT_EQ(read_file("/u/a/x"), "x in l+more");
    EXPECT_EQ(read_file("/l/a/x"), "x in l");
    EXPECT_EQ(stat_of("/m/a/x").ino, ino_before);
    EXPECT_EQ(stat_of("/u/a/x").mode, stat_of("/l/a/x").mode);
    // The copy records where it came from.
    EXPECT_GT(get_xattr("/u/a/x", "trusted.overlay.origin", nullptr), 0);
    // Nothing is left in the work directory.
    EXPECT_TRUE(list("/w/work").empty());
    EXPECT_EQ(umount(), 0);
    // After a remount the overlay shows the copy.
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_EQ(read_file("/m/a/x"), "x in l+more");
    EXPECT_EQ(umount(), 0);
}

// Up to 64 bytes from the start of an open file.
std::string read_open(file* f)
{
    char buf[64];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    return std::string(buf, size_t(n > 0 ? n : 0));
}

TEST_F(OverlayMount, AFileOpenedBeforeACopyUpReadsTheCopy)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    file* reader = filp_open("/m/f", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(reader));
    ASSERT_EQ(append("/m/f", "!"), 0);
    EXPECT_EQ(read_open(reader), "lower data!");
    fput(reader);
    EXPECT_EQ(umount(), 0);
}

// A second task copies the file up (a mode change) while this task holds
// it open for reading; the open file then reads the upper copy.
struct copy_up_job {
    path p;
    int err = 1;
    completion done;
};

int copy_up_job_fn(void* arg)
{
    auto* j = static_cast<copy_up_job*>(arg);
    j->err = chmod_common(&j->p, 0640);
    complete(&j->done);
    return 0;
}

TEST_F(OverlayMount, AFileOpenedBeforeAnotherTasksCopyUpReadsTheCopy)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    file* reader = filp_open("/m/f", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(reader));
    copy_up_job job{lookup("/m/f")};
    ASSERT_NE(job.p.dentry, nullptr);
    init_completion(&job.done);
    task_struct* t = kthread_create(copy_up_job_fn, &job, "ovl-copy-up");
    ASSERT_FALSE(IS_ERR(t));
    get_task_struct(t);  // kept until it is stopped
    wake_up_process(t);
    wait_for_completion(&job.done);
    EXPECT_EQ(kthread_stop_put(t), 0);
    EXPECT_EQ(job.err, 0);
    path_put(&job.p);
    EXPECT_EQ(stat_of("/u/f").mode & 07777, 0640u);
    // Changed in the upper layer behind the overlay: only the copy has it.
    write_file("/u/f", "upper data");
    EXPECT_EQ(read_open(reader), "upper data");
    fput(reader);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, UnlinkLeavesAWhiteoutAndTheListingHidesIt)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(init_unlink("/m/f"), 0);
    EXPECT_FALSE(exists("/m/f"));
    kstat st = stat_of("/u/f");
    EXPECT_TRUE(S_ISCHR(st.mode));
    EXPECT_EQ(st.rdev, 0u);
    std::vector<std::string> root = list("/m");
    EXPECT_EQ(std::count(root.begin(), root.end(), "f"), 0);
    // A new file over the whiteout.
    write_file("/m/f", "new");
    EXPECT_EQ(read_file("/m/f"), "new");
    EXPECT_EQ(read_file("/u/f"), "new");
    EXPECT_EQ(umount(), 0);
}

// Whiteouts are links to one shared inode of the work directory until the
// upper's link limit refuses another link; the next whiteout then starts a
// fresh inode, and sharing stays on.
TEST_F(OverlayMount, WhiteoutsShareAnInodeUpToTheUpperLinkLimit)
{
    ASSERT_EQ(init_mkdir("/t", 0755), 0);
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    ASSERT_EQ(init_mkdir("/t/u", 0755), 0);
    ASSERT_EQ(init_mkdir("/t/w", 0755), 0);
    const int count = 7;
    for (int i = 0; i < count; i++)
        make_file("/l/n" + std::to_string(i));
    {
        path p = lookup("/t");
        ASSERT_NE(p.dentry, nullptr);
        p.dentry->d_sb->s_max_links = 3;
        path_put(&p);
    }
    libtest::log_capture log;
    ASSERT_EQ(mount_ovl("lowerdir=/l,upperdir=/t/u,workdir=/t/w"), 0);
    for (int i = 0; i < count; i++)
        ASSERT_EQ(init_unlink(("/m/n" + std::to_string(i)).c_str()), 0) << i;
    std::vector<std::pair<unsigned long long, unsigned>> inodes;  // inode number, names in the upper
    for (int i = 0; i < count; i++) {
        std::string name = "/t/u/n" + std::to_string(i);
        kstat st = stat_of(name);
        EXPECT_TRUE(S_ISCHR(st.mode)) << name;
        EXPECT_EQ(st.rdev, 0u) << name;
        EXPECT_LE(st.nlink, 3u) << name;
        EXPECT_FALSE(exists("/m/n" + std::to_string(i)));
        auto it = std::find_if(inodes.begin(), inodes.end(), [&](auto& e) { return e.first == st.ino; });
        if (it == inodes.end())
            inodes.emplace_back(st.ino, 1);
        else
            it->second++;
    }
    // Three names per inode while the limit allows: 3 + 3 + 1.
    ASSERT_EQ(inodes.size(), 3u);
    EXPECT_EQ(inodes[0].second, 3u);
    EXPECT_EQ(inodes[1].second, 3u);
    EXPECT_EQ(inodes[2].second, 1u);
    EXPECT_EQ(log.text().find("Failed to link whiteout"), std::string::npos) << log.text();
    EXPECT_EQ(umount(), 0);
    // The whiteouts hide the lower files after a remount too.
    ASSERT_EQ(mount_ovl("lowerdir=/l,upperdir=/t/u,workdir=/t/w"), 0);
    for (int i = 0; i < count; i++)
        EXPECT_FALSE(exists("/m/n" + std::to_string(i))) << i;
    EXPECT_EQ(umount(), 0);
    EXPECT_EQ(init_umount("/t", 0), 0);
}

// The merged order: the lowest layer's names in its own order, then the
// names only the upper has, in the upper's order; whiteouts hide names.
std::vector<std::string> merged_order(const std::vector<std::string>& lower, const std::vector<std::string>& upper,
                                      const std::vector<std::string>& whiteouts)
{
    std::vector<std::string> out;
    auto hidden = [&](const std::string& n) {
        return std::find(whiteouts.begin(), whiteouts.end(), n) != whiteouts.end();
    };
    for (const auto& n : lower)
        if (!hidden(n))
            out.push_back(n);
    for (const auto& n : upper)
        if (!hidden(n) && std::find(lower.begin(), lower.end(), n) == lower.end())
            out.push_back(n);
    return out;
}

TEST_F(OverlayMount, MergedListingPutsTheLowestLayerFirst)
{
    // lower: a, b; upper: c, a.
    ASSERT_EQ(init_mkdir("/l/m1", 0755), 0);
    write_file("/l/m1/a", "");
    write_file("/l/m1/b", "");
    ASSERT_EQ(init_mkdir("/u/m1", 0755), 0);
    write_file("/u/m1/c", "");
    write_file("/u/m1/a", "");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    std::vector<std::string> lower = list("/l/m1");
    EXPECT_EQ(list("/m/m1"), merged_order(lower, list("/u/m1"), {}));
    // An upper character device that is not 0:0 is listed, a whiteout not.
    ASSERT_EQ(init_mknod("/m/m1/dev", S_IFCHR | 0600, new_encode_dev(MKDEV(1, 3))), 0);
    ASSERT_EQ(init_unlink("/m/m1/b"), 0);
    std::vector<std::string> upper = list("/u/m1");
    EXPECT_NE(std::find(upper.begin(), upper.end(), "b"), upper.end());
    std::vector<std::string> shown = list("/m/m1");
    EXPECT_EQ(shown, merged_order(lower, upper, {"b"}));
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(umount(), 0);
}

// A lower device node copied up keeps its device number; stat reports the
// overlay's own device, as the mount shows it.
TEST_F(OverlayMount, ACopiedUpDeviceNodeKeepsItsNumber)
{
    ASSERT_EQ(init_mknod("/l/dev13", S_IFCHR | 0600, new_encode_dev(MKDEV(1, 3))), 0);
    ASSERT_EQ(init_mknod("/l/dev300", S_IFBLK | 0600, new_encode_dev(MKDEV(8, 300))), 0);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    for (const char* name : {"dev13", "dev300"}) {
        SCOPED_TRACE(name);
        std::string m = std::string("/m/") + name, u = std::string("/u/") + name, l = std::string("/l/") + name;
        ASSERT_EQ(init_chmod(m.c_str(), 0640), 0);
        kstat up = stat_of(u), low = stat_of(l), ov = stat_of(m);
        EXPECT_EQ(up.rdev, low.rdev);
        EXPECT_EQ(ov.rdev, low.rdev);
        EXPECT_EQ(up.mode & 07777, 0640u);
    }
    path p;
    ASSERT_EQ(kern_path("/m", 0, &p), 0);
    EXPECT_EQ(stat_of("/m/f").dev, p.dentry->d_sb->s_dev) << "one file system below: the overlay's device";
    path_put(&p);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, RmdirOverWhiteoutsAndNotEmpty)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_EQ(init_rmdir("/m/a"), -ENOTEMPTY);
    ASSERT_EQ(init_unlink("/m/a/x"), 0);
    // Only a whiteout is left in the upper copy of /a.
    EXPECT_TRUE(S_ISCHR(stat_of("/u/a/x").mode));
    EXPECT_EQ(init_rmdir("/m/a"), 0);
    EXPECT_FALSE(exists("/m/a"));
    EXPECT_TRUE(S_ISCHR(stat_of("/u/a").mode));
    // A directory made again over the whiteout is opaque: the old lower
    // entries stay hidden.
    ASSERT_EQ(init_mkdir("/m/a", 0755), 0);
    EXPECT_TRUE(list("/m/a").empty());
    std::string v;
    EXPECT_EQ(get_xattr("/u/a", "trusted.overlay.opaque", &v), 1);
    EXPECT_EQ(v, "y");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, MergedDirectoryRenameNeedsRedirects)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_EQ(rename("/m/a", "/m/a2"), -EXDEV);
    // Files move, leaving a whiteout.
    EXPECT_EQ(rename("/m/f", "/m/g"), 0);
    EXPECT_EQ(read_file("/m/g"), "lower data");
    EXPECT_FALSE(exists("/m/f"));
    EXPECT_TRUE(S_ISCHR(stat_of("/u/f").mode));
    EXPECT_EQ(umount(), 0);

    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",redirect_dir=on"), 0);
    ASSERT_EQ(rename("/m/a", "/m/a2"), 0);
    EXPECT_EQ(read_file("/m/a2/x"), "x in l");
    EXPECT_FALSE(exists("/m/a"));
    std::string v;
    EXPECT_GT(get_xattr("/u/a2", "trusted.overlay.redirect", &v), 0);
    EXPECT_EQ(v, "a");
    EXPECT_EQ(umount(), 0);
    // The redirect holds over a remount.
    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",redirect_dir=on"), 0);
    EXPECT_EQ(read_file("/m/a2/x"), "x in l");
    EXPECT_FALSE(exists("/m/a"));
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, PrivateXattrsAreHiddenAndRefused)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(append("/m/f", "x"), 0);
    EXPECT_GT(get_xattr("/u/f", "trusted.overlay.origin", nullptr), 0);
    EXPECT_EQ(get_xattr("/m/f", "trusted.overlay.origin", nullptr), -EOPNOTSUPP);
    EXPECT_EQ(set_xattr("/m/f", "trusted.overlay.opaque", "y"), -EOPNOTSUPP);
    EXPECT_EQ(set_xattr("/m/f", "user.note", "hello"), 0);
    std::string v;
    EXPECT_EQ(get_xattr("/u/f", "user.note", &v), 5);
    EXPECT_EQ(v, "hello");
    path p = lookup("/m/f");
    ASSERT_NE(p.dentry, nullptr);
    char names[256] = {};
    ssize_t n = vfs_listxattr(p.dentry, names, sizeof(names));
    path_put(&p);
    ASSERT_GT(n, 0);
    std::string all(names, size_t(n));
    EXPECT_EQ(all.find("trusted.overlay."), std::string::npos);
    EXPECT_NE(all.find("user.note"), std::string::npos);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, TruncateAndAttributesCopyUp)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    file* f = filp_open("/m/f", O_WRONLY | O_TRUNC, 0);
    ASSERT_FALSE(IS_ERR(f));
    fput(f);
    EXPECT_EQ(read_file("/m/f"), "");
    EXPECT_EQ(read_file("/l/f"), "lower data");
    EXPECT_EQ(init_chmod("/m/a/x", 0600), 0);
    EXPECT_EQ(stat_of("/m/a/x").mode & 07777, 0600u);
    EXPECT_EQ(stat_of("/u/a/x").mode & 07777, 0600u);
    EXPECT_EQ(stat_of("/l/a/x").mode & 07777, 0644u);
    EXPECT_EQ(read_file("/m/a/x"), "x in l");
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, AnUpperWithoutXattrsMountsWithItsFallbacks)
{
    ASSERT_NO_FATAL_FAILURE(register_ramfs());
    ASSERT_EQ(init_mkdir("/r", 0755), 0);
    ASSERT_EQ(mount_at("ramfs", "/r", "ramfs", 0), 0);
    ASSERT_EQ(init_mkdir("/r/u", 0755), 0);
    ASSERT_EQ(init_mkdir("/r/w", 0755), 0);
    libtest::log_capture log;
    ASSERT_EQ(mount_ovl("lowerdir=/l,upperdir=/r/u,workdir=/r/w,redirect_dir=on,index=on,uuid=on"), 0);
    for (const char* m : {"overlayfs: failed to set xattr on upper",
                          "overlayfs: upper fs does not support xattr, falling back to redirect_dir=nofollow.",
                          "overlayfs: upper fs does not support xattr, falling back to index=off.",
                          "overlayfs: upper fs does not support xattr, falling back to uuid=null."})
        EXPECT_NE(log.text().find(m), std::string::npos) << m << "\n" << log.text();
    // Still writable: files copy up without origins, unlinks leave whiteouts.
    ASSERT_EQ(append("/m/f", "+"), 0);
    EXPECT_EQ(read_file("/r/u/f"), "lower data+");
    ASSERT_EQ(init_unlink("/m/a/x"), 0);
    EXPECT_TRUE(S_ISCHR(stat_of("/r/u/a/x").mode));
    // The shown options carry the fallbacks.
    EXPECT_EQ(umount(), 0);
    EXPECT_EQ(init_umount("/r", 0), 0);
}

TEST_F(OverlayMount, VolatileLeavesItsMarkAndTheNextMountRefusesIt)
{
    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",volatile"), 0);
    EXPECT_TRUE(exists("/w/work/incompat/volatile/dirty"));
    // fsync on a volatile mount syncs nothing and succeeds.
    write_file("/m/v", "v");
    file* f = filp_open("/m/v", O_WRONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(vfs_fsync(f, 0), 0);
    fput(f);
    EXPECT_EQ(umount(), 0);
    libtest::log_capture log;
    EXPECT_EQ(mount_ovl(std_opts), -EINVAL);
    EXPECT_NE(log.text().find("overlayfs: overlay with incompat feature 'volatile' cannot be mounted"),
              std::string::npos)
        << log.text();
}

TEST_F(OverlayMount, IndexDirectoryIsMadeAndVerified)
{
    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",index=on"), 0);
    EXPECT_TRUE(S_ISDIR(stat_of("/w/index").mode));
    // The upper root belongs to the lower root; the index to the upper.
    EXPECT_GT(get_xattr("/u", "trusted.overlay.origin", nullptr), 0);
    EXPECT_GT(get_xattr("/w/index", "trusted.overlay.upper", nullptr), 0);
    EXPECT_EQ(umount(), 0);
    // The same layers mount again; another lower does not fit the stored origin.
    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",index=on"), 0);
    EXPECT_EQ(umount(), 0);
    libtest::log_capture log;
    EXPECT_EQ(mount_ovl("lowerdir=/l2,upperdir=/u,workdir=/w,index=on"), -ESTALE);
    EXPECT_NE(log.text().find("overlayfs: failed to verify upper root origin"), std::string::npos) << log.text();
}

TEST_F(OverlayMount, MergedDirectorySeeksCountHiddenEntries)
{
    ASSERT_EQ(init_mkdir("/l/s", 0755), 0);
    for (const char* n : {"/l/s/1", "/l/s/2", "/l/s/3", "/l/s/4"})
        write_file(n, "");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(init_unlink("/m/s/3"), 0);
    std::vector<std::string> all = list("/m/s");
    ASSERT_EQ(all.size(), 3u);
    // Positions count every entry of the merged list, whiteouts included;
    // "." and ".." are entries of the lowest layer.
    file* f = filp_open("/m/s", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<std::string> seen;
    names_ctx c = {};
    c.ctx.actor = fill_names;
    c.out = &seen;
    ASSERT_EQ(iterate_dir(f, &c.ctx), 0);
    loff_t end = c.ctx.pos;
    EXPECT_EQ(end, 6);  // ".", "..", four names, one of them hidden
    EXPECT_EQ(seen, all);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
    // Position 2 is the first name after "." and ".."; a read that goes on
    // from there after a change keeps its listing until rewound.
    EXPECT_EQ(vfs_llseek(f, 2, SEEK_SET), 2);
    write_file("/m/s/5", "");
    seen.clear();
    c.ctx.pos = 2;
    EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
    EXPECT_EQ(seen, all);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
    seen.clear();
    c.ctx.pos = 0;
    EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "5"), seen.end());
    fput(f);
    EXPECT_EQ(umount(), 0);
}

// Directory changes and the reads that compare a cache with the version are
// all made with the directory's inode lock held; a read without it warns.
TEST_F(OverlayMount, DirectoryVersionIsReadUnderTheInodeLock)
{
    ASSERT_EQ(init_mkdir("/l/s", 0755), 0);
    write_file("/l/s/1", "");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    libtest::log_capture log;
    // Copied up with a lower origin: listed merged, from a cache.
    write_file("/m/s/2", "");
    file* f = filp_open("/m/s", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    inode* dir = file_inode(f);
    std::vector<std::string> seen;
    names_ctx c = {};
    c.ctx.actor = fill_names;
    c.out = &seen;
    ASSERT_EQ(iterate_dir(f, &c.ctx), 0);
    EXPECT_EQ(seen.size(), 2u);
    ASSERT_EQ(init_unlink("/m/s/1"), 0);
    // A seek made at position 0 drops the stale cache, as a read from there.
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_CUR), 0);
    seen.clear();
    c.ctx.pos = 0;
    ASSERT_EQ(iterate_dir(f, &c.ctx), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"2"});
    EXPECT_EQ(log.text().find("cut here"), std::string::npos) << log.text();
    // A merged directory counts each change.
    inode_lock(dir);
    u64 version = ovl_inode_version_get(dir);
    inode_unlock(dir);
    EXPECT_GE(version, 1u);
    EXPECT_EQ(log.text().find("cut here"), std::string::npos) << log.text();
    EXPECT_EQ(ovl_inode_version_get(dir), version);
    EXPECT_NE(log.text().find("cut here"), std::string::npos) << log.text();
    fput(f);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, RenameOverAWhiteoutAndExchange)
{
    write_file("/l/g", "g");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(init_unlink("/m/g"), 0);
    // Onto a whiteout: the whiteout moves to the old name.
    ASSERT_EQ(rename("/m/f", "/m/g"), 0);
    EXPECT_EQ(read_file("/m/g"), "lower data");
    EXPECT_FALSE(exists("/m/f"));
    EXPECT_TRUE(S_ISCHR(stat_of("/u/f").mode));
    // Exchange of two lower files.
    write_file("/l/h1", "one");
    write_file("/l/h2", "two");
    ASSERT_EQ(rename("/m/h1", "/m/h2", RENAME_EXCHANGE), 0);
    EXPECT_EQ(read_file("/m/h1"), "two");
    EXPECT_EQ(read_file("/m/h2"), "one");
    EXPECT_EQ(rename("/m/h1", "/m/h2", RENAME_NOREPLACE), -EEXIST);
    // The upper changed behind the overlay's back: a known whiteout that
    // is gone is no obstacle, an object in its place is.
    write_file("/l/w1", "w1");
    write_file("/l/w2", "w2");
    for (const char* n : {"/m/w1", "/m/w2"}) {
        ASSERT_EQ(init_unlink(n), 0);
        EXPECT_FALSE(exists(n));
    }
    ASSERT_EQ(init_unlink("/u/w1"), 0);
    ASSERT_EQ(init_unlink("/u/w2"), 0);
    write_file("/u/w2", "stranger");
    write_file("/m/p1", "p1");
    write_file("/m/p2", "p2");
    EXPECT_EQ(rename("/m/p1", "/m/w1"), 0);
    EXPECT_EQ(read_file("/m/w1"), "p1");
    EXPECT_EQ(rename("/m/p2", "/m/w2"), -ESTALE);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, CreatedObjectsBelongToTheirCreatorAndLinksWork)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(init_mkdir("/m/a/newdir", 0750), 0);
    EXPECT_TRUE(S_ISDIR(stat_of("/u/a/newdir").mode));
    EXPECT_EQ(stat_of("/u/a/newdir").mode & 0777, 0750u);
    ASSERT_EQ(init_symlink("x", "/m/a/sl"), 0);
    EXPECT_EQ(read_file("/m/a/sl"), "x in l");
    ASSERT_EQ(init_link("/m/a/x", "/m/a/x2"), 0);
    EXPECT_EQ(read_file("/m/a/x2"), "x in l");
    EXPECT_EQ(stat_of("/u/a/x").ino, stat_of("/u/a/x2").ino);
    EXPECT_EQ(init_mknod("/m/a/wh", S_IFCHR | 0, 0), -EPERM);
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, OriginHandlesDecideTheInodeNumber)
{
    // Real handles from copy-ups: of a lower file and of a lower directory.
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(append("/m/f", "+"), 0);
    ASSERT_TRUE(S_ISDIR(stat_of("/m/a").mode));
    ASSERT_EQ(init_mkdir("/m/a/sub", 0755), 0);  // copies up /a with its origin
    EXPECT_EQ(umount(), 0);
    std::string file_fh, dir_fh;
    ASSERT_GT(get_xattr("/u/f", "trusted.overlay.origin", &file_fh), 21);
    ASSERT_GT(get_xattr("/u/a", "trusted.overlay.origin", &dir_fh), 21);
    const u64 lower_ino = stat_of("/l/f").ino;

    std::string bad_magic = file_fh;
    bad_magic[1] = char(0xfa);
    std::string no_endian = file_fh;
    no_endian[3] = char(no_endian[3] & ~(OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN));
    struct {
        const char* name;
        std::string origin;
        bool lower_ino;  // st_ino comes from the origin
        const char* message;
    } cases[] = {
        {"valid", file_fh, true, nullptr},
        {"empty", "", false, nullptr},
        {"magic", bad_magic, false, "overlayfs: invalid origin ("},
        {"endian", no_endian, false, nullptr},
        {"wrongtype", dir_fh, false, "overlayfs: invalid origin (u/wrongtype, ftype=8000, origin ftype=4000)."},
    };
    for (const auto& c : cases) {
        std::string name = std::string("/u/") + c.name;
        write_file(name, "upper");
        ASSERT_EQ(set_xattr(name, "trusted.overlay.origin", c.origin), 0) << c.name;
    }
    ASSERT_EQ(mount_ovl(std_opts), 0);
    for (const auto& c : cases) {
        libtest::log_capture log;
        jiffies_64 += DEFAULT_RATELIMIT_INTERVAL + 1;
        std::string name = std::string("/m/") + c.name;
        int err = 1;
        kstat st = stat_of(name, &err);
        EXPECT_EQ(err, 0) << c.name;
        EXPECT_EQ(st.ino == lower_ino, c.lower_ino) << c.name;
        EXPECT_EQ(read_file(name), "upper") << c.name;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
        }
    }
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, FailedMountsLeaveNoMarksOrMounts)
{
    // Every refusal after the layers were taken gives all of them back:
    // the in-use marks, the clones (the layers unmount) and the inodes.
    ASSERT_EQ(init_mkdir("/u/in", 0755), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mount_ovl("lowerdir=/l:/l,upperdir=/u,workdir=/w,index=on"), -ELOOP);
        EXPECT_EQ(mount_ovl("lowerdir=/u/in,upperdir=/u,workdir=/w"), -ELOOP);
    }
    walkfs::settle();
    path u = lookup("/u");
    ASSERT_NE(u.dentry, nullptr);
    EXPECT_FALSE(ovl_is_inuse(u.dentry));
    path_put(&u);
    path w = lookup("/w");
    ASSERT_NE(w.dentry, nullptr);
    EXPECT_FALSE(ovl_is_inuse(w.dentry));
    path_put(&w);
    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",index=on"), 0);
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, MetacopyCopiesMetadataFirstAndDataOnWrite)
{
    ASSERT_EQ(mount_ovl(std::string(std_opts) + ",metacopy=on"), 0);
    ASSERT_EQ(init_chmod("/m/f", 0600), 0);
    // Only the metadata came up: an empty record marks it.
    std::string v = "x";
    EXPECT_EQ(get_xattr("/u/f", "trusted.overlay.metacopy", &v), 0);
    EXPECT_EQ(stat_of("/u/f").size, 10);
    EXPECT_EQ(stat_of("/u/f").blocks, 0u);
    EXPECT_EQ(stat_of("/m/f").mode & 07777, 0600u);
    EXPECT_EQ(read_file("/m/f"), "lower data");
    // A write brings the data and drops the mark.
    ASSERT_EQ(append("/m/f", "!"), 0);
    EXPECT_EQ(get_xattr("/u/f", "trusted.overlay.metacopy", nullptr), -ENODATA);
    EXPECT_EQ(read_file("/u/f"), "lower data!");
    EXPECT_EQ(read_file("/m/f"), "lower data!");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, SparseFilesCopyUpWithTheirHoles)
{
    file* f = filp_open("/l/sparse", O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 10 * 1024 * 1024 - 4;
    ASSERT_EQ(kernel_write(f, "tail", 4, &pos), 4);
    fput(f);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(append("/m/sparse", "!"), 0);
    kstat st = stat_of("/u/sparse");
    EXPECT_EQ(st.size, 10 * 1024 * 1024 + 1);
    // Only the data block came up, not 10 MiB of zeroes.
    EXPECT_LT(st.blocks, 64u);
    f = filp_open("/m/sparse", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    char buf[5] = {};
    pos = 10 * 1024 * 1024 - 4;
    EXPECT_EQ(kernel_read(f, buf, 5, &pos), 5);
    EXPECT_EQ(std::string(buf, 5), "tail!");
    fput(f);
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

struct ino_ctx {
    dir_context ctx;
    std::vector<std::pair<std::string, unsigned long long>>* out;
};

bool fill_inos(dir_context* ctx, const char* name, int len, loff_t, u64 ino, unsigned)
{
    auto* c = reinterpret_cast<ino_ctx*>(ctx);
    c->out->emplace_back(std::string(name, size_t(len)), ino);
    return true;
}

std::vector<std::pair<std::string, unsigned long long>> list_inos(const std::string& dir)
{
    std::vector<std::pair<std::string, unsigned long long>> out;
    file* f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    EXPECT_FALSE(IS_ERR(f)) << dir;
    if (IS_ERR(f))
        return out;
    ino_ctx c = {};
    c.ctx.actor = fill_inos;
    c.out = &out;
    EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
    fput(f);
    return out;
}

TEST_F(OverlayMount, ListedInodeNumbersMatchStat)
{
    ASSERT_EQ(init_mkdir("/l/pure", 0755), 0);
    write_file("/l/pure/p", "p");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    // Copied-up entries keep the lower number in stat and in listings: in a
    // merged directory, in the root, and in an impure upper directory.
    ASSERT_EQ(append("/m/a/x", "+"), 0);
    ASSERT_EQ(append("/m/f", "+"), 0);
    ASSERT_EQ(append("/m/pure/p", "+"), 0);
    // A directory made on the overlay is pure upper until a copied-up file
    // moves in: then it is impure and read with number translation.
    ASSERT_EQ(init_mkdir("/m/fresh", 0755), 0);
    ASSERT_EQ(rename("/m/pure/p", "/m/fresh/p"), 0);
    std::string v;
    EXPECT_EQ(get_xattr("/u/fresh", "trusted.overlay.impure", &v), 1);
    EXPECT_NE(stat_of("/m/fresh/p").ino, stat_of("/u/fresh/p").ino);
    for (const char* dir : {"/m/a", "/m", "/m/pure", "/m/fresh"}) {
        for (const auto& [name, ino] : list_inos(dir)) {
            std::string full = std::string(dir) + "/" + name;
            if (name == "..")
                continue;
            EXPECT_EQ(ino, stat_of(name == "." ? dir : full).ino) << full;
        }
    }
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, ProtectionFlagsLiveInTheOverlayAttribute)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    path p = lookup("/m/f");
    ASSERT_NE(p.dentry, nullptr);
    fileattr fa = {};
    fileattr_fill_flags(&fa, FS_IMMUTABLE_FL | FS_APPEND_FL);
    ASSERT_EQ(vfs_fileattr_set(&nop_mnt_idmap, p.dentry, &fa), 0);
    path_put(&p);
    std::string v;
    EXPECT_EQ(get_xattr("/u/f", "trusted.overlay.protattr", &v), 2);
    EXPECT_EQ(v, "ai");
    // The overlay file is protected; its upper file is not.
    EXPECT_EQ(append("/m/f", "x"), -EPERM);
    EXPECT_FALSE(IS_IMMUTABLE(ino("/u/f")));
    EXPECT_TRUE(IS_IMMUTABLE(ino("/m/f")));
    EXPECT_EQ(umount(), 0);
    // The flags come back with the next mount, and go when cleared.
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_TRUE(IS_IMMUTABLE(ino("/m/f")));
    EXPECT_TRUE(IS_APPEND(ino("/m/f")));
    p = lookup("/m/f");
    ASSERT_NE(p.dentry, nullptr);
    fileattr got = {};
    EXPECT_EQ(vfs_fileattr_get(p.dentry, &got), 0);
    EXPECT_EQ(got.flags & (FS_IMMUTABLE_FL | FS_APPEND_FL), FS_IMMUTABLE_FL | FS_APPEND_FL);
    fileattr clear = {};
    fileattr_fill_flags(&clear, 0);
    EXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, p.dentry, &clear), 0);
    path_put(&p);
    EXPECT_EQ(get_xattr("/u/f", "trusted.overlay.protattr", nullptr), -ENODATA);
    EXPECT_EQ(append("/m/f", "x"), 0);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, RemovingAMissingAttributeCopiesNothingUp)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    path p = lookup("/m/f");
    ASSERT_NE(p.dentry, nullptr);
    EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, p.dentry, "user.none"), -ENODATA);
    path_put(&p);
    EXPECT_FALSE(exists("/u/f"));
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

class OverlayExport : public OverlayMount {
protected:
    static const export_ops* ops()
    {
        vfsmount* m = mnt_of("/m");
        return m ? static_cast<const export_ops*>(m->mnt_sb->s_export_op) : nullptr;
    }
    // The overlay handle of a name: its type, body and length in words.
    static int encode(const std::string& name, fid* f, int* words)
    {
        path p = lookup(name, false);
        if (!p.dentry)
            return -ENOENT;
        int type = ops()->encode_fh(d_inode(p.dentry), f->raw, words, nullptr);
        path_put(&p);
        return type;
    }
    static dentry* decode(fid* f, int words, int type)
    {
        path p = lookup("/m");
        dentry* d = exportfs_decode_fh(p.mnt, f, words, type, nullptr, nullptr);
        path_put(&p);
        return d;
    }
    static const ovl_fb* fb_of(const fid* f) { return reinterpret_cast<const ovl_fb*>(reinterpret_cast<const u8*>(f) + 3); }
};

TEST_F(OverlayExport, EncodingNamesTheLowerOrTheUpperObject)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_NE(ops(), nullptr);
    EXPECT_EQ(ops()->fh_to_dentry, nullptr);  // encoding only without nfs_export
    write_file("/m/pure", "p");
    fid f = {};
    int words = 32;
    EXPECT_EQ(encode("/m/f", &f, &words), 0xf8);
    EXPECT_EQ(words, (3 + fb_of(&f)->len + 3) / 4);
    EXPECT_EQ(fb_of(&f)->flags & OVL_FH_FLAG_PATH_UPPER, 0);
    const int needed = words;
    words = 32;
    EXPECT_EQ(encode("/m/pure", &f, &words), 0xf8);
    EXPECT_NE(fb_of(&f)->flags & OVL_FH_FLAG_PATH_UPPER, 0);
    // One word too small: invalid, with the length it needs.
    words = needed - 1;
    EXPECT_EQ(encode("/m/f", &f, &words), FILEID_INVALID);
    EXPECT_EQ(words, needed);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayExport, ALowerHandleStillOpensTheFileAfterCopyUpAndRename)
{
    const std::string opts = std::string(std_opts) + ",index=on,nfs_export=on";
    ASSERT_EQ(mount_ovl(opts), 0);
    ASSERT_NE(ops()->fh_to_dentry, nullptr);
    fid f = {};
    int words = 32;
    ASSERT_EQ(encode("/m/a/x", &f, &words), 0xf8);
    EXPECT_EQ(fb_of(&f)->flags & OVL_FH_FLAG_PATH_UPPER, 0);
    ASSERT_EQ(append("/m/a/x", "+"), 0);
    ASSERT_EQ(rename("/m/a/x", "/m/moved"), 0);
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    dentry* d = decode(&f, words, 0xf8);
    ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
    EXPECT_EQ(d_inode(d), ino("/m/moved"));
    dput(d);
    // The older form without the alignment bytes names the same object.
    fid old = {};
    std::memcpy(old.raw, reinterpret_cast<u8*>(f.raw) + 3, size_t(words) * 4 - 3);
    d = decode(&old, words, 0xfb);
    ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
    EXPECT_EQ(d_inode(d), ino("/m/moved"));
    dput(d);
    {
        libtest::log_capture log;
        EXPECT_EQ(ops()->fh_to_parent(mnt_of("/m")->mnt_sb, &f, words, 0xf8), ERR_PTR(-EACCES));
        EXPECT_NE(log.text().find("overlayfs: connectable file handles not supported; use 'no_subtree_check' "
                                  "exportfs option."),
                  std::string::npos);
    }
    // The copy lives in the index, linked up to its name.
    EXPECT_EQ(umount(), 0);
    // (Its parent directory /a has an entry of its own.)
    std::vector<std::string> index;
    for (const auto& n : list("/w/index"))
        if (!S_ISDIR(stat_of("/w/index/" + n).mode))
            index.push_back(n);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(stat_of("/w/index/" + index[0]).ino, stat_of("/u/moved").ino);
    // An index entry that is a whiteout marks an object gone: its handle
    // is stale, silently.
    ASSERT_EQ(init_unlink("/u/moved"), 0);
    ASSERT_EQ(init_unlink(("/w/index/" + index[0]).c_str()), 0);
    ASSERT_EQ(init_mknod(("/w/index/" + index[0]).c_str(), S_IFCHR | 0, 0), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    {
        libtest::log_capture log;
        d = decode(&f, words, 0xf8);
        EXPECT_EQ(d, ERR_PTR(-ESTALE));
        if (!IS_ERR_OR_NULL(d))
            dput(d);
        EXPECT_EQ(log.text().find("failed to decode"), std::string::npos) << log.text();
    }
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayExport, DirectoryHandlesDecodeConnected)
{
    const std::string opts = std::string(std_opts) + ",index=on,nfs_export=on";
    ASSERT_EQ(init_mkdir("/l/a/deep", 0755), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    fid f = {};
    int words = 32;
    ASSERT_EQ(encode("/m/a/deep", &f, &words), 0xf8);
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    dentry* d = decode(&f, words, 0xf8);
    ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
    path p = lookup("/m/a/deep");
    EXPECT_EQ(d, p.dentry);
    path_put(&p);
    dput(d);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayExport, AFileReachedByHandleAloneIsCopiedIntoTheIndex)
{
    const std::string opts = std::string(std_opts) + ",index=on,nfs_export=on";
    ASSERT_EQ(mount_ovl(opts), 0);
    fid f = {};
    int words = 32;
    ASSERT_EQ(encode("/m/f", &f, &words), 0xf8);
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    // Decoded without a test, the file has no parent to copy up first.
    dentry* d = decode(&f, words, 0xf8);
    ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
    ASSERT_NE(d->d_flags & DCACHE_DISCONNECTED, 0u);
    EXPECT_EQ(ovl_want_write(d), 0);
    EXPECT_EQ(ovl_copy_up(d), 0);
    ovl_drop_write(d);
    dput(d);
    std::vector<std::string> index;
    for (const auto& n : list("/w/index"))
        if (S_ISREG(stat_of("/w/index/" + n).mode))
            index.push_back(n);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_FALSE(exists("/u/f"));
    // The name is linked to the copy when it is next needed there.
    ASSERT_EQ(append("/m/f", "+"), 0);
    EXPECT_EQ(stat_of("/u/f").ino, stat_of("/w/index/" + index[0]).ino);
    EXPECT_EQ(read_file("/m/f"), "lower data+");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayExport, ADirectoryHandleFindsItsParentRenamedAfterCopyUp)
{
    // The parent is copied up and renamed, so no overlay name leads to
    // its lower directory: only its index entry connects the handle.
    const std::string opts = std::string(std_opts) + ",index=on,nfs_export=on,redirect_dir=on";
    ASSERT_EQ(init_mkdir("/l/a/deep", 0755), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    fid f = {};
    int words = 32;
    ASSERT_EQ(encode("/m/a/deep", &f, &words), 0xf8);
    ASSERT_EQ(init_mkdir("/m/a/sub", 0755), 0);
    ASSERT_EQ(rename("/m/a", "/m/b"), 0);
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(opts), 0);
    dentry* d = decode(&f, words, 0xf8);
    ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
    path p = lookup("/m/b/deep");
    EXPECT_EQ(d, p.dentry);
    path_put(&p);
    dput(d);
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, LowerHardLinksStayOneFileWithTheIndex)
{
    write_file("/l/h1", "shared");
    ASSERT_EQ(init_link("/l/h1", "/l/h2"), 0);
    // Without the index the names break apart on copy-up.
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_EQ(stat_of("/m/h1").ino, stat_of("/m/h2").ino);
    ASSERT_EQ(append("/m/h1", "+1"), 0);
    EXPECT_EQ(read_file("/m/h2"), "shared");
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(init_unlink("/u/h1"), 0);

    const std::string opts = std::string(std_opts) + ",index=on";
    ASSERT_EQ(mount_ovl(opts), 0);
    ASSERT_EQ(append("/m/h1", "+1"), 0);
    EXPECT_EQ(read_file("/m/h2"), "shared+1");
    EXPECT_EQ(stat_of("/m/h1").ino, stat_of("/m/h2").ino);
    EXPECT_EQ(stat_of("/m/h1").nlink, 2u);
    std::vector<std::string> index = list("/w/index");
    ASSERT_EQ(index.size(), 1u);
    std::string v;
    EXPECT_GT(get_xattr("/w/index/" + index[0], "trusted.overlay.nlink", &v), 0);
    EXPECT_EQ(v[0], 'U');
    EXPECT_EQ(umount(), 0);
    // Over a remount the second name finds the copy through the index.
    ASSERT_EQ(mount_ovl(opts), 0);
    EXPECT_EQ(read_file("/m/h2"), "shared+1");
    ASSERT_EQ(append("/m/h2", "+2"), 0);
    EXPECT_EQ(read_file("/m/h1"), "shared+1+2");
    EXPECT_EQ(read_file("/l/h1"), "shared");
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayExport, CopiedUpDirectoriesAreIndexedWithExports)
{
    const std::string opts = std::string(std_opts) + ",index=on,nfs_export=on";
    ASSERT_EQ(mount_ovl(opts), 0);
    ASSERT_EQ(init_mkdir("/m/a/sub", 0755), 0);
    EXPECT_EQ(umount(), 0);
    // One entry for /a, a directory naming its upper.
    std::vector<std::string> index = list("/w/index");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_TRUE(S_ISDIR(stat_of("/w/index/" + index[0]).mode));
    EXPECT_GT(get_xattr("/w/index/" + index[0], "trusted.overlay.upper", nullptr), 0);
    // The entry is verified at the next mount and used by lookup.
    libtest::log_capture log;
    ASSERT_EQ(mount_ovl(opts), 0);
    EXPECT_EQ(read_file("/m/a/x"), "x in l");
    EXPECT_TRUE(exists("/m/a/sub"));
    EXPECT_EQ(log.text().find("overlayfs: failed"), std::string::npos) << log.text();
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, UpperAndWorkMustShareAWritableMount)
{
    ASSERT_EQ(init_mkdir("/t2", 0755), 0);
    ASSERT_EQ(mount_at("tmpfs", "/t2", "tmpfs", 0), 0);
    ASSERT_EQ(init_mkdir("/t2/w", 0755), 0);
    ASSERT_EQ(init_mkdir("/t2/u", 0755), 0);
    ASSERT_EQ(init_mkdir("/ro2", 0755), 0);
    ASSERT_EQ(mount_at("tmpfs", "/ro2", "tmpfs", MS_RDONLY), 0);
    struct {
        const char* options;
        int err;
        const char* message;
    } cases[] = {
        {"lowerdir=/l,upperdir=/u,workdir=/t2/w", -EINVAL,
         "overlayfs: workdir and upperdir must reside under the same mount"},
        // Refused already when the option is parsed.
        {"lowerdir=/l,upperdir=/ro2,workdir=/w", -EINVAL, "filesystem on /ro2 is read-only"},
        {"lowerdir=/l,workdir=/w", -EINVAL, "overlayfs: option \"workdir=/w\" is useless in a non-upper mount, ignore"},
    };
    for (const auto& c : cases) {
        libtest::log_capture log;
        EXPECT_EQ(mount_ovl(c.options), c.err) << c.options;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.options << "\n" << log.text();
        }
    }
    // Both on the second mount: fine.
    ASSERT_EQ(mount_ovl("lowerdir=/l,upperdir=/t2/u,workdir=/t2/w"), 0);
    ASSERT_EQ(append("/m/f", "+"), 0);
    EXPECT_EQ(read_file("/t2/u/f"), "lower data+");
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, AclsGoToTheUpperAndAreReadFromTheRealInode)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    path p = lookup("/m/a/x");
    ASSERT_NE(p.dentry, nullptr);
    // Removing an ACL the lower file does not have copies nothing up.
    EXPECT_EQ(vfs_remove_acl(&nop_mnt_idmap, p.dentry, XATTR_NAME_POSIX_ACL_ACCESS), -ENODATA);
    EXPECT_FALSE(exists("/u/a/x"));
    // A default ACL on a file is refused.
    posix_acl* acl = posix_acl_from_mode(0640, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR_OR_NULL(acl));
    EXPECT_EQ(vfs_set_acl(&nop_mnt_idmap, p.dentry, XATTR_NAME_POSIX_ACL_DEFAULT, acl), -EACCES);
    posix_acl_release(acl);
    // An access ACL with a named user lands on the upper copy.
    acl = posix_acl_alloc(4, GFP_KERNEL);
    ASSERT_NE(acl, nullptr);
    acl->a_entries[0] = {ACL_USER_OBJ, 6, ACL_UNDEFINED_ID};
    acl->a_entries[1] = {ACL_USER, 4, 1000};
    acl->a_entries[2] = {ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID};
    acl->a_entries[3] = {ACL_MASK, 4, ACL_UNDEFINED_ID};
    posix_acl* full = posix_acl_alloc(5, GFP_KERNEL);
    ASSERT_NE(full, nullptr);
    for (int i = 0; i < 4; i++)
        full->a_entries[i] = acl->a_entries[i];
    full->a_entries[4] = {ACL_OTHER, 0, ACL_UNDEFINED_ID};
    posix_acl_release(acl);
    EXPECT_EQ(vfs_set_acl(&nop_mnt_idmap, p.dentry, XATTR_NAME_POSIX_ACL_ACCESS, full), 0);
    posix_acl_release(full);
    EXPECT_TRUE(exists("/u/a/x"));
    posix_acl* got = vfs_get_acl(&nop_mnt_idmap, p.dentry, XATTR_NAME_POSIX_ACL_ACCESS);
    ASSERT_FALSE(IS_ERR_OR_NULL(got));
    EXPECT_EQ(got->a_count, 5u);
    bool named = false;
    for (unsigned i = 0; i < got->a_count; i++)
        named |= got->a_entries[i].e_tag == ACL_USER && got->a_entries[i].e_id == 1000;
    EXPECT_TRUE(named);
    posix_acl_release(got);
    path_put(&p);
    path up = lookup("/u/a/x");
    ASSERT_NE(up.dentry, nullptr);
    got = vfs_get_acl(&nop_mnt_idmap, up.dentry, XATTR_NAME_POSIX_ACL_ACCESS);
    EXPECT_FALSE(IS_ERR_OR_NULL(got));
    if (!IS_ERR_OR_NULL(got))
        posix_acl_release(got);
    path_put(&up);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayMount, AclsOfAnIdMappedLowerAreTranslatedCopies)
{
    // The lower file's named user 1000 is 101000 through the layer's mapping.
    path lp = lookup("/l/a/x");
    ASSERT_NE(lp.dentry, nullptr);
    posix_acl* acl = posix_acl_alloc(5, GFP_KERNEL);
    ASSERT_NE(acl, nullptr);
    acl->a_entries[0] = {ACL_USER_OBJ, 6, ACL_UNDEFINED_ID};
    acl->a_entries[1] = {ACL_USER, 4, 1000};
    acl->a_entries[2] = {ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID};
    acl->a_entries[3] = {ACL_MASK, 4, ACL_UNDEFINED_ID};
    acl->a_entries[4] = {ACL_OTHER, 0, ACL_UNDEFINED_ID};
    ASSERT_EQ(vfs_set_acl(&nop_mnt_idmap, lp.dentry, XATTR_NAME_POSIX_ACL_ACCESS, acl), 0);
    posix_acl_release(acl);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    path m = lookup("/m");
    ASSERT_NE(m.dentry, nullptr);
    vfsmount* lower_mnt = OVL_FS(m.dentry->d_sb)->layers[1].mnt;
    path_put(&m);
    user_namespace mapped{};
    mapped.uid_map.extent_count = 1;
    mapped.uid_map.inline_extents[0] = {0, 100000, 65536};
    mapped.gid_map.extent_count = 1;
    mapped.gid_map.inline_extents[0] = {0, 100000, 65536};
    mapped.parent = &init_user_ns;
    mapped.level = 1;
    mnt_idmap idmap = {&mapped, {}};
    refcount_set(&idmap.count, 1);
    mnt_idmap* saved = lower_mnt->mnt_idmap;
    lower_mnt->mnt_idmap = &idmap;
    path p = lookup("/m/a/x");
    ASSERT_NE(p.dentry, nullptr);
    inode* ino = d_inode(p.dentry);
    // A lockless walk cannot translate: it must retry with references.
    EXPECT_EQ(ino->i_op->get_inode_acl(ino, ACL_TYPE_ACCESS, true), ERR_PTR<posix_acl>(-ECHILD));
    posix_acl* got = get_inode_acl(ino, ACL_TYPE_ACCESS);
    ASSERT_FALSE(IS_ERR_OR_NULL(got));
    bool translated = false;
    for (unsigned i = 0; i < got->a_count; i++)
        translated |= got->a_entries[i].e_tag == ACL_USER && got->a_entries[i].e_id == 101000;
    EXPECT_TRUE(translated);
    posix_acl_release(got);
    path_put(&p);
    lower_mnt->mnt_idmap = saved;
    // The lower file system's own ACL is unchanged.
    got = get_inode_acl(d_inode(lp.dentry), ACL_TYPE_ACCESS);
    ASSERT_FALSE(IS_ERR_OR_NULL(got));
    EXPECT_EQ(got->a_entries[1].e_id, 1000u);
    posix_acl_release(got);
    path_put(&lp);
    EXPECT_EQ(umount(), 0);
}

}  // namespace

namespace {

TEST_F(OverlayMount, MetacopyDataIsFoundInDataOnlyLayersOnFirstUse)
{
    // A metadata layer whose file names its data by an absolute redirect
    // into a data-only layer.
    ASSERT_EQ(init_mkdir("/lm", 0755), 0);
    write_file("/l2/g", "second");
    ASSERT_NO_FATAL_FAILURE(make_metacopy("/lm/dm", 6));
    ASSERT_EQ(set_xattr("/lm/dm", "trusted.overlay.redirect", "/g"), 0);
    write_file("/lm/nodata", "");
    ASSERT_EQ(set_xattr("/lm/nodata", "trusted.overlay.metacopy", "", 0), 0);
    ASSERT_EQ(set_xattr("/lm/nodata", "trusted.overlay.redirect", "/missing"), 0);
    ASSERT_EQ(mount_ovl("lowerdir=/lm::/l2,metacopy=on"), 0);
    kstat st = stat_of("/m/dm");
    EXPECT_EQ(st.size, 6);
    EXPECT_EQ(read_file("/m/dm"), "second");
    // Data that is not there shows when the file is opened.
    libtest::log_capture log;
    int err = 0;
    stat_of("/m/nodata", &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_file("/m/nodata"), "E2");
    EXPECT_NE(log.text().find("overlayfs: lazy lowerdata lookup failed (/nodata, err=-2)"), std::string::npos)
        << log.text();
    EXPECT_EQ(umount(), 0);
}

}  // namespace
