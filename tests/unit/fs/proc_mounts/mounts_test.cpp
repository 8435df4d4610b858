// The mount-table files of /proc/<pid> read by a process whose namespace
// has a tmpfs root: the three line formats, octal escapes of names, bind
// and read-only bind mounts, a chrooted reader and polling for changes.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kdev_t.h>
#include <orvek/poll.h>
#include <orvek/splice.h>

#include "fs/procfs_read.h"
#include "fs/tmpfs_ns.h"

namespace {

using namespace orvek;

// Checks the mount tables that a process reads about itself, inside a mount namespace whose root
// is a tmpfs. Each test gets its own proc mount, changes the namespace by mounting, binding,
// unmounting or chrooting where it needs to, and then reads the files through `proc`. Short tables
// are compared whole; in longer ones line_with() picks a line by its mount point, and ids and
// device numbers that vary are left out of the comparison or computed from the mount.
class ProcMounts : public tmpfsns::TmpfsNamespace {
protected:
    void SetUp() override
    {
        TmpfsNamespace::SetUp();
        proc = procfs_read::mount();
        ASSERT_NE(proc, nullptr);
    }
    void TearDown() override
    {
        // gtest calls TearDown even after a fatal failure in SetUp, so `proc` can still be null
        // here. It is unmounted before the base class takes the namespace down.
        walkfs::settle();
        if (proc)
            kern_unmount(proc);
        TmpfsNamespace::TearDown();
    }

    std::string text_of(const char* name) { return procfs_read::read_file(proc, name); }
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // The line of the file whose field number `field` (from 0) is `value`.
    static std::string line_with(const std::string& text, size_t field, const std::string& value)
    {
        // Splitting at blanks works because blanks inside names are escaped. The mount point is
        // field 1 in "mounts" and field 4 in "mountinfo", after id, parent, device and root. The
        // first match wins, and without one the empty result equals no expected line.
        for (const auto& l : lines(text)) {
            std::istringstream in(l);
            std::string f;
            for (size_t i = 0; i <= field && in >> f; i++)
                if (i == field && f == value)
                    return l;
        }
        return "";
    }

    vfsmount* proc = nullptr;
};

TEST_F(ProcMounts, RootLineInEachFormat)
{
    mount* r = real_mount(root);
    EXPECT_EQ(text_of("self/mounts"), "tmpfs / tmpfs rw 0 0\n");
    const std::string dev = std::to_string(MAJOR(root->mnt_sb->s_dev)) + ":" +
                            std::to_string(MINOR(root->mnt_sb->s_dev));
    // The root mount is its own parent, so its id appears twice.
    EXPECT_EQ(text_of("self/mountinfo"), std::to_string(r->mnt_id) + " " + std::to_string(r->mnt_id) + " " + dev +
                                          " / / rw - tmpfs tmpfs rw\n");
    EXPECT_EQ(text_of("self/mountstats"), "device tmpfs mounted on / with fstype tmpfs\n");
    // /proc/mounts is the link to the reader's own file.
    EXPECT_EQ(text_of("mounts"), text_of("self/mounts"));
}

TEST_F(ProcMounts, NamesWithSpaceTabAndNumberSignAreEscaped)
{
    ASSERT_EQ(init_mkdir("/a b", 0755), 0);
    ASSERT_EQ(init_mkdir("/t\tx", 0755), 0);
    ASSERT_EQ(init_mkdir("/h#sh", 0755), 0);
    ASSERT_EQ(mount_at("my dev#1", "/a b", "tmpfs", MS_NOSUID | MS_NODEV), 0);
    ASSERT_EQ(mount_at("tab\tdev", "/t\tx", "tmpfs", MS_NOEXEC), 0);
    ASSERT_EQ(mount_at("back\\slash", "/h#sh", "tmpfs", MS_RDONLY), 0);

    const std::string mounts = text_of("self/mounts");
    // Escapes are three octal digits: a space is \040 and a number sign \043. "\0431" is therefore
    // the escaped sign followed by the 1 of "dev#1".
    EXPECT_EQ(line_with(mounts, 1, "/a\\040b"), "my\\040dev\\0431 /a\\040b tmpfs rw,nosuid,nodev,relatime 0 0");
    EXPECT_EQ(line_with(mounts, 1, "/t\\011x"), "tab\\011dev /t\\011x tmpfs rw,noexec,relatime 0 0");
    // A number sign in a mount point stays as it is.
    EXPECT_EQ(line_with(mounts, 1, "/h#sh"), "back\\134slash /h#sh tmpfs ro,relatime 0 0");

    const std::string info = text_of("self/mountinfo");
    std::string l = line_with(info, 4, "/a\\040b");
    ASSERT_NE(l, "");
    EXPECT_NE(l.find(" / /a\\040b rw,nosuid,nodev,relatime - tmpfs my\\040dev\\0431 rw"), std::string::npos) << l;
    l = line_with(info, 4, "/h#sh");
    // "ro" stands on both sides of the dash, since MS_RDONLY on a new mount makes the mount and
    // its file system read-only; compare the read-only bind below.
    EXPECT_NE(l.find(" / /h#sh ro,relatime - tmpfs back\\134slash ro"), std::string::npos) << l;

    const std::string stats = text_of("self/mountstats");
    EXPECT_NE(stats.find("device my\\040dev\\0431 mounted on /a\\040b with fstype tmpfs\n"), std::string::npos)
        << stats;
    EXPECT_NE(stats.find("device tab\\011dev mounted on /t\\011x with fstype tmpfs\n"), std::string::npos) << stats;
}

TEST_F(ProcMounts, MountWithoutDeviceNameHasNoDevice)
{
    ASSERT_EQ(init_mkdir("/nodev", 0755), 0);
    ASSERT_EQ(mount_at("x", "/nodev", "tmpfs", 0), 0);
    mount* mnt = real_mount(mnt_of("/nodev"));
    const char* saved = mnt->mnt_devname;
    // The name is missing only during the two reads and is put back before teardown unmounts the
    // tmpfs.
    mnt->mnt_devname = nullptr;
    const std::string stats = text_of("self/mountstats");
    const std::string mounts = text_of("self/mounts");
    mnt->mnt_devname = saved;
    EXPECT_NE(stats.find("no device mounted on /nodev with fstype tmpfs\n"), std::string::npos) << stats;
    EXPECT_EQ(line_with(mounts, 1, "/nodev"), "none /nodev tmpfs rw,relatime 0 0");
}

TEST_F(ProcMounts, BindAndReadOnlyBindRoots)
{
    ASSERT_EQ(init_mkdir("/src", 0755), 0);
    ASSERT_EQ(init_mkdir("/src/sub", 0755), 0);
    ASSERT_EQ(init_mkdir("/b", 0755), 0);
    ASSERT_EQ(init_mkdir("/rob", 0755), 0);
    ASSERT_EQ(mount_at("/src/sub", "/b", nullptr, MS_BIND), 0);
    ASSERT_EQ(mount_at("/src", "/rob", nullptr, MS_BIND), 0);
    // With MS_BIND, the remount changes the flags of this one mount and leaves the shared file
    // system writable.
    ASSERT_EQ(mount_at(nullptr, "/rob", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);

    const std::string info = text_of("self/mountinfo");
    std::string b = line_with(info, 4, "/b");
    // The root field is the bound directory within the file system, here /src/sub. There is no
    // "relatime" as on the new mounts: a bind takes its flags from the mount it copies, and the
    // root mount shows none.
    EXPECT_NE(b.find(" /src/sub /b rw - tmpfs tmpfs rw"), std::string::npos) << b;
    // Read-only at the mount, read-write at the file system.
    std::string rob = line_with(info, 4, "/rob");
    EXPECT_NE(rob.find(" /src /rob ro - tmpfs tmpfs rw"), std::string::npos) << rob;
    // This format has a single option field, and a read-only mount is enough to make it "ro".
    EXPECT_EQ(line_with(text_of("self/mounts"), 1, "/rob"), "tmpfs /rob tmpfs ro 0 0");
    // The parent field is the root mount's id.
    std::istringstream in(b);
    int id = 0, parent = 0;
    in >> id >> parent;
    EXPECT_EQ(parent, real_mount(root)->mnt_id);
    EXPECT_EQ(id, real_mount(mnt_of("/b"))->mnt_id);
}

TEST_F(ProcMounts, ChrootedReaderSeesOnlyMountsBelowItsRoot)
{
    ASSERT_EQ(init_mkdir("/jail", 0755), 0);
    ASSERT_EQ(init_mkdir("/jail/in", 0755), 0);
    ASSERT_EQ(init_mkdir("/out", 0755), 0);
    ASSERT_EQ(mount_at("inside", "/jail/in", "tmpfs", 0), 0);
    ASSERT_EQ(mount_at("outside", "/out", "tmpfs", 0), 0);
    // `proc` is reached through its own vfsmount, so the files stay readable although it does not
    // lie below /jail.
    ASSERT_EQ(init_chroot("/jail"), 0);
    const std::string mounts = text_of("self/mounts");
    const std::string info = text_of("self/mountinfo");
    const std::string stats = text_of("self/mountstats");
    // /jail/in is shown as /in. The root mount and /out lie outside the new root and are left out,
    // which leaves one mount of three.
    EXPECT_EQ(mounts, "inside /in tmpfs rw,relatime 0 0\n");
    EXPECT_EQ(lines(info).size(), 1u) << info;
    EXPECT_NE(info.find(" / /in rw,relatime - tmpfs inside rw\n"), std::string::npos) << info;
    EXPECT_EQ(stats, "device inside mounted on /in with fstype tmpfs\n");
}

TEST_F(ProcMounts, PollReportsEachChangeOnce)
{
    path proot = {proc, proc->mnt_root};
    orvek::file* f = file_open_root(&proot, "self/mountinfo", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    ASSERT_NE(f->f_op->poll, nullptr);
    EXPECT_EQ(f->f_op->poll(f, nullptr), EPOLLIN | EPOLLRDNORM);
    ASSERT_EQ(init_mkdir("/p", 0755), 0);
    ASSERT_EQ(mount_at("p", "/p", "tmpfs", 0), 0);
    // 0x41 is EPOLLIN | EPOLLRDNORM, and a change adds 0x0a, which is EPOLLPRI | EPOLLERR.
    // Reporting it marks the change as seen by this open file, so the next poll is back to 0x41.
    EXPECT_EQ(f->f_op->poll(f, nullptr), __poll_t(0x4b));
    EXPECT_EQ(f->f_op->poll(f, nullptr), __poll_t(0x41));
    ASSERT_EQ(init_umount("/p", 0), 0);
    EXPECT_EQ(f->f_op->poll(f, nullptr), __poll_t(0x4b));
    EXPECT_EQ(f->f_op->poll(f, nullptr), __poll_t(0x41));
    fput(f);

    // "mountstats" has no poll.
    f = file_open_root(&proot, "self/mountstats", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_op->poll, nullptr);
    fput(f);
}

// The files can be spliced (sendfile reads them through a pipe).
TEST_F(ProcMounts, TheFilesSpliceTheirText)
{
    path proot = {proc, proc->mnt_root};
    for (const char* name : {"self/mounts", "self/mountinfo", "self/mountstats"}) {
        const std::string whole = text_of(name);
        orvek::file* in = file_open_root(&proot, name, O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(in)) << name;
        // The same output file serves all three rounds; O_TRUNC empties it each time.
        orvek::file* out = filp_open("/spliced", O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_FALSE(IS_ERR(out));
        loff_t ipos = 0, opos = 0;
        // The result is the number of bytes moved, so one call has to pass on the whole text,
        // which must fit in the 4096 asked for.
        EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 4096, 0), ssize_t(whole.size())) << name;
        fput(out);
        fput(in);
    }
}

TEST_F(ProcMounts, ReadInSmallPiecesResumesAtTheCursor)
{
    for (int i = 0; i < 6; i++) {
        std::string dir = "/m" + std::to_string(i);
        ASSERT_EQ(init_mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mount_at(("d" + std::to_string(i)).c_str(), dir, "tmpfs", 0), 0);
    }
    const std::string whole = text_of("self/mounts");
    // Six new mounts and the root.
    EXPECT_EQ(lines(whole).size(), 7u);
    // A line such as "d0 /m0 tmpfs rw,relatime 0 0" takes 29 bytes with its newline, so it needs
    // about six reads of 5 bytes, and most of them stop in the middle of a line.
    EXPECT_EQ(procfs_read::read_file(proc, "self/mounts", 5), whole);
}

}  // namespace
