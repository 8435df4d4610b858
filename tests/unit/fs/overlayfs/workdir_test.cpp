// The work directory of a mount on real uppers (tmpfs with every feature,
// ramfs without whiteout renames or attributes): making it afresh over
// leftovers of one to three levels, refusing an "incompat" mark, keeping a
// persistent directory, the whiteout-rename and entry-type probes, real
// objects of every type, temporary names, and replacing entries by
// whiteouts.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/ramfs.h>
#include <orvek/xattr.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"

namespace {

using namespace orvek;

// Runs the work-directory code on a real tmpfs or ramfs directory, through a hand-filled record
// whose single layer is the upper. The fixture points the record at a base directory; the tests
// then create the work directory under it, either directly or through ovl_make_workdir, and check
// both the resulting tree and the logged messages. Dentries stored in the record are owned by it
// and dropped in TearDown, so a test that replaces ofs.workdir has to put the old one first.
// Changes made inside the work directory run under its inode lock.
class OverlayWorkdir : public ovltest::OverlayNamespace {
protected:
    ovl_fs ofs{};
    ovl_layer upper{};
    // The record's config points into this buffer, so the string is not a heap allocation. The
    // initializer fills the unused bytes with zeros, and use_upper copies at most seven
    // characters, which leaves the last byte as terminator.
    char workdir_name[8] = "/w";

    void SetUp() override
    {
        OverlayNamespace::SetUp();
        use_upper("/w");
    }
    void TearDown() override
    {
        // Entries a test never set are null, which dput accepts. The references go before the name
        // space whose dentries they pin is taken down.
        dput(ofs.whiteout);
        dput(ofs.workdir);
        dput(ofs.workbasedir);
        OverlayNamespace::TearDown();
    }
    // Makes name the base work directory, on whatever is mounted there.
    void use_upper(const std::string& name)
    {
        // Allows a second call in one test: the earlier base is released before it is replaced. On
        // the first call, from SetUp, it is null.
        dput(ofs.workbasedir);
        path p = lookup(name);
        ASSERT_NE(p.dentry, nullptr);
        // The mount is borrowed, since path_put below returns the lookup's reference; it stays
        // usable while it is attached in the name space. The dentry gets its own reference through
        // dget.
        upper.mnt = p.mnt;
        ofs.layers = &upper;
        ofs.numlayer = 1;
        ofs.workbasedir = dget(p.dentry);
        std::strncpy(workdir_name, name.c_str(), sizeof workdir_name - 1);
        ofs.config.workdir = workdir_name;
        path_put(&p);
    }
    void mount_ramfs_at(const std::string& name)
    {
        // The result is not asserted because several tests in one program register the type; a
        // missing type would make mount_at fail.
        init_ramfs_fs();
        ASSERT_EQ(init_mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(mount_at("none", name, "ramfs", 0), 0);
    }
    // A missing name gives 0, which differs from S_IFDIR | 0, so a comparison with a mode without
    // permission bits also proves that the object exists.
    umode_t mode_of(const std::string& name)
    {
        inode* i = ino(name, false);
        return i ? i->i_mode : 0;
    }
};

TEST_F(OverlayWorkdir, MadeWithoutPermissionBits)
{
    dentry* work = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(work));
    EXPECT_EQ(mode_of("/w/work"), S_IFDIR | 0);
    dput(work);
}

// The work and upper directories are locked together for a rename between
// them only when neither is the other or holds it.
TEST_F(OverlayWorkdir, TheRenameLockRefusesDirectoriesHoldingOneAnother)
{
    ASSERT_EQ(init_mkdir("/w/inner", 0755), 0);
    const struct {
        const char *work, *upper;
        int result;
    } rows[] = {
        {"/w", "/u", 0},
        {"/w", "/w", -EIO},
        {"/w", "/w/inner", -EIO},
        {"/w/inner", "/w", -EIO},
    };
    // A refusal must leave both inodes unlocked and log the message, while success must leave both
    // locked and log nothing. The checks compare against r.result == 0 so that one body covers
    // both outcomes.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.work) + " " + r.upper);
        path work = lookup(r.work), upper = lookup(r.upper);
        ASSERT_NE(work.dentry, nullptr);
        ASSERT_NE(upper.dentry, nullptr);
        libtest::log_capture log;
        EXPECT_EQ(ovl_lock_rename_workdir(work.dentry, upper.dentry), r.result);
        EXPECT_EQ(inode_is_locked(work.dentry->d_inode), r.result == 0);
        EXPECT_EQ(inode_is_locked(upper.dentry->d_inode), r.result == 0);
        EXPECT_EQ(log.text().find("overlayfs: failed to lock workdir+upperdir") != std::string::npos, r.result != 0)
            << log.text();
        // Only a successful call holds the locks. They have to be released here, before the next
        // row locks /w again.
        if (r.result == 0)
            unlock_rename(work.dentry, upper.dentry);
        path_put(&work);
        path_put(&upper);
    }
}

TEST_F(OverlayWorkdir, LeftoversOfEarlierMountsAreRemoved)
{
    // Depth is counted below /w/work: in the last case a is level one, a/b level two and a/b/c
    // level three, which is deeper than the cleanup goes. That case stays last because its
    // leftovers remain on disk and would make the mkdir of a following case fail.
    struct {
        const char* what;
        std::vector<std::string> dirs, files;
        bool made;
    } cases[] = {
        {"empty", {"/w/work"}, {}, true},
        {"one level", {"/w/work"}, {"/w/work/f"}, true},
        {"two levels", {"/w/work", "/w/work/a", "/w/work/a/b"}, {"/w/work/a/f", "/w/work/g"}, true},
        {"three levels", {"/w/work", "/w/work/a", "/w/work/a/b"}, {"/w/work/a/b/c"}, false},
    };
    for (auto& c : cases) {
        for (auto& d : c.dirs)
            ASSERT_EQ(init_mkdir(d.c_str(), 0755), 0) << c.what;
        for (auto& f : c.files)
            make_file(f);
        libtest::log_capture log;
        dentry* work = ovl_workdir_create(&ofs, "work", false);
        ASSERT_FALSE(IS_ERR(work)) << c.what;
        // Failing to clear the leftovers gives a null pointer, not an error pointer, so the caller
        // can go on without a work directory.
        EXPECT_EQ(work != nullptr, c.made) << c.what;
        if (work) {
            EXPECT_FALSE(exists("/w/work/a")) << c.what;
            EXPECT_FALSE(exists("/w/work/f")) << c.what;
            dput(work);
            // Clears the way for the next case's mkdir, and succeeds only if the fresh directory
            // is empty.
            ASSERT_EQ(init_rmdir("/w/work"), 0);
        } else {
            // Errno 17 is EEXIST: the old directory could not be removed, so its name is still
            // taken.
            EXPECT_NE(log.text().find("overlayfs: failed to create directory /w/work (errno: 17); mounting read-only"),
                      std::string::npos)
                << log.text();
        }
    }
}

TEST_F(OverlayWorkdir, AnIncompatMarkFailsTheMount)
{
    ASSERT_EQ(init_mkdir("/w/work", 0755), 0);
    ASSERT_EQ(init_mkdir("/w/work/incompat", 0755), 0);
    ASSERT_EQ(init_mkdir("/w/work/incompat/volatile", 0755), 0);
    libtest::log_capture log;
    // Unlike leftovers that are too deep, an entry inside incompat gives an error pointer, which
    // fails the mount instead of making it read-only.
    EXPECT_EQ(ovl_workdir_create(&ofs, "work", false), ERR_PTR(-EINVAL));
    EXPECT_NE(log.text().find("overlayfs: overlay with incompat feature 'volatile' cannot be mounted"),
              std::string::npos);
    // An empty mark directory is only a leftover.
    ASSERT_EQ(init_rmdir("/w/work/incompat/volatile"), 0);
    dentry* work = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(work));
    EXPECT_FALSE(exists("/w/work/incompat"));
    dput(work);
}

TEST_F(OverlayWorkdir, APersistentDirectoryKeepsItsEntries)
{
    ASSERT_EQ(init_mkdir("/w/index", 0700), 0);
    make_file("/w/index/entry");
    // The last argument asks for persistence: an existing directory is used as it is, with its
    // entry and its mode 0700, where a non-persistent one would be emptied and made again with
    // mode 0.
    dentry* index = ovl_workdir_create(&ofs, "index", true);
    ASSERT_FALSE(IS_ERR_OR_NULL(index));
    EXPECT_TRUE(exists("/w/index/entry"));
    EXPECT_EQ(mode_of("/w/index"), S_IFDIR | 0700);
    dput(index);
}

TEST_F(OverlayWorkdir, ProbesOnTmpfsAndRamfs)
{
    // The whiteout probe works inside ofs.workdir, so the directory has to be in the record before
    // the probe is called.
    ofs.workdir = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(ofs.workdir));
    EXPECT_EQ(ovl_check_rename_whiteout(&ofs), 1);
    // The probe reads the base work directory, which holds "work".
    path work = {upper.mnt, ofs.workbasedir};
    EXPECT_EQ(ovl_check_d_type_supported(&work), 1);
    // The probe leaves nothing behind.
    EXPECT_EQ(ofs.workdir->d_inode->i_nlink, 2u);
    // The next ovl_workdir_create overwrites this pointer, so the reference is dropped first.
    // Setting it to null keeps TearDown from dropping it again if the test stops early.
    dput(ofs.workdir);
    ofs.workdir = nullptr;

    mount_ramfs_at("/r");
    // Comes after the mount, because the lookup has to land on the root of the ramfs and not on
    // the tmpfs directory beneath it.
    use_upper("/r");
    ofs.workdir = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(ofs.workdir));
    // The two probes are independent: ramfs lacks the whiteout rename, which gives 0 and not a
    // negative error, yet it still reports entry types.
    EXPECT_EQ(ovl_check_rename_whiteout(&ofs), 0);
    path rwork = {upper.mnt, ofs.workbasedir};
    EXPECT_EQ(ovl_check_d_type_supported(&rwork), 1);
}

TEST_F(OverlayWorkdir, TheEntryTypeProbeIgnoresDotEntries)
{
    ASSERT_EQ(init_mkdir("/w/empty", 0755), 0);
    path p = lookup("/w/empty");
    // An empty directory lists just "." and "..". Counting those would give 1 here, so 0 shows
    // that the probe needs a real entry to decide.
    EXPECT_EQ(ovl_check_d_type_supported(&p), 0);
    path_put(&p);
}

TEST_F(OverlayWorkdir, RealObjectsOfEveryType)
{
    ofs.workdir = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(ofs.workdir));
    make_file("/w/src");
    path src = lookup("/w/src");
    // A set hardlink takes the place of the mode, which is why that row has mode 0. In the last
    // row 0170000 sets all the file-type bits, which is no existing type, and the creation is
    // refused with -EPERM.
    struct {
        ovl_create_attr attr;
        int err;
    } cases[] = {
        {{S_IFREG | 0640, 0, nullptr, nullptr}, 0},
        {{S_IFDIR | 0750, 0, nullptr, nullptr}, 0},
        {{S_IFCHR | 0600, MKDEV(1, 3), nullptr, nullptr}, 0},
        {{S_IFBLK | 0600, MKDEV(8, 1), nullptr, nullptr}, 0},
        {{S_IFIFO | 0600, 0, nullptr, nullptr}, 0},
        {{S_IFSOCK | 0600, 0, nullptr, nullptr}, 0},
        {{S_IFLNK, 0, "target", nullptr}, 0},
        {{0, 0, nullptr, src.dentry}, 0},
        {{0170000, 0, nullptr, nullptr}, -EPERM},
    };
    // The work directory is locked around its changes.
    inode_lock(ofs.workdir->d_inode);
    for (auto& c : cases) {
        dentry* d = ovl_create_temp(&ofs, ofs.workdir, &c.attr);
        if (c.err) {
            // An error pointer is no dentry, so there is nothing to clean up or put.
            EXPECT_EQ(d, ERR_PTR(c.err));
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(d)) << std::oct << c.attr.mode;
        ASSERT_NE(d->d_inode, nullptr);
        if (c.attr.hardlink) {
            EXPECT_EQ(d->d_inode, src.dentry->d_inode);
        } else if (S_ISLNK(c.attr.mode)) {
            // Only the type is compared, as the file system picks a symlink's permission bits
            // itself.
            EXPECT_TRUE(S_ISLNK(d->d_inode->i_mode));
        } else {
            EXPECT_EQ(d->d_inode->i_mode, c.attr.mode);
            if (S_ISCHR(c.attr.mode) || S_ISBLK(c.attr.mode)) {
                EXPECT_EQ(d->d_inode->i_rdev, c.attr.rdev);
            }
        }
        EXPECT_EQ(d->d_name.name[0], '#');
        // Removes the object under the directory lock already held; the dput after it drops the
        // reference that ovl_create_temp returned.
        EXPECT_EQ(ovl_cleanup(&ofs, ofs.workdir->d_inode, d), 0);
        dput(d);
    }
    // An existing name is refused.
    const ovl_create_attr reg = {S_IFREG, 0, nullptr, nullptr};
    // The call consumes the dentry reference it is given, even when it fails. The extra dget pays
    // for that, and src keeps its own for path_put.
    EXPECT_EQ(ovl_create_real(&ofs, ofs.workdir->d_inode, dget(src.dentry), &reg), ERR_PTR(-ESTALE));
    inode_unlock(ofs.workdir->d_inode);
    path_put(&src);
}

TEST_F(OverlayWorkdir, ATemporaryNameInUseIsRefused)
{
    ofs.workdir = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(ofs.workdir));
    inode_lock(ofs.workdir->d_inode);
    // This only looks up an unused name and creates nothing, so the file made below cannot clash
    // with it.
    dentry* t = ovl_lookup_temp(&ofs, ofs.workdir);
    // The lock is released before make_file, since creating a file in the same directory takes
    // this lock and would wait for itself.
    inode_unlock(ofs.workdir->d_inode);
    ASSERT_FALSE(IS_ERR(t));
    // A name is '#' followed by a counter in hexadecimal. If this lookup gave "#1f", n is 31 and
    // the file made below is "#20", the name the next lookup will try.
    unsigned n = std::stoul(std::string(reinterpret_cast<const char*>(t->d_name.name) + 1), nullptr, 16);
    dput(t);
    char next[20];
    // The buffer has room for the eight characters of "/w/work/", the '#', eight hexadecimal
    // digits and the terminator, 18 bytes in all. Adding 8 to next later skips the directory part.
    std::snprintf(next, sizeof next, "/w/work/#%x", n + 1);
    make_file(next);
    libtest::log_capture log;
    inode_lock(ofs.workdir->d_inode);
    EXPECT_EQ(ovl_lookup_temp(&ofs, ofs.workdir), ERR_PTR(-EIO));
    inode_unlock(ofs.workdir->d_inode);
    EXPECT_NE(log.text().find(std::string("overlayfs: workdir/") + (next + 8) + " already exists"), std::string::npos);
}

TEST_F(OverlayWorkdir, EntriesAreReplacedByWhiteouts)
{
    ofs.workdir = ovl_workdir_create(&ofs, "work", false);
    ASSERT_FALSE(IS_ERR_OR_NULL(ofs.workdir));
    ASSERT_EQ(init_mkdir("/w/up", 0755), 0);
    make_file("/w/up/file");
    ASSERT_EQ(init_mkdir("/w/up/dir", 0755), 0);
    path up = lookup("/w/up");
    inode* dir = up.dentry->d_inode;
    for (const char* name : {"file", "dir"}) {
        path victim = lookup(std::string("/w/up/") + name);
        dentry* wdir = ofs.workdir;
        // Replacing an entry renames between the two directories, so both are locked. They are
        // siblings under /w, neither holding the other, hence no trap dentry.
        dentry* trap = lock_rename(wdir, up.dentry);
        EXPECT_EQ(trap, nullptr);
        EXPECT_EQ(ovl_cleanup_and_whiteout(&ofs, dir, victim.dentry), 0) << name;
        unlock_rename(wdir, up.dentry);
        path_put(&victim);
        // Looked up afresh, because the name now belongs to another object than the one victim
        // referred to.
        path w = lookup(std::string("/w/up/") + name);
        ASSERT_NE(w.dentry, nullptr);
        EXPECT_TRUE(ovl_is_whiteout(w.dentry)) << name;
        path_put(&w);
    }
    // Both whiteouts share one inode with the cached one in the work
    // directory.
    EXPECT_EQ(ino("/w/up/file", false), ino("/w/up/dir", false));
    ASSERT_NE(ofs.whiteout, nullptr);
    EXPECT_EQ(ofs.whiteout->d_inode, ino("/w/up/file", false));
    // Three links to one inode: the cached whiteout and the two names in /w/up. Later whiteouts
    // are hard links to the cached one and not new device nodes.
    EXPECT_EQ(ofs.whiteout->d_inode->i_nlink, 3u);
    // Only the cached whiteout is left in the work directory.
    EXPECT_EQ(ofs.workdir->d_inode->i_nlink, 2u);
    path_put(&up);
}

// ---- the work directory of a mount and its feature probes ----

struct probe_case {
    const char* what;
    bool ramfs;
    bool index, metacopy, nfs_export;
    int redirect;
    std::vector<std::string> messages;  // exactly these overlay messages, in order
    bool index_after, metacopy_after, nfs_export_after, noxattr, nofh;
    int redirect_after, uuid_after;
};

TEST_F(OverlayWorkdir, FeatureProbesAndTheirFallbacks)
{
    // In the ramfs row the fallbacks build on one another: without attributes the index is
    // switched off, and without the index NFS export goes too. The tmpfs row keeps export because
    // its index stays on. The ramfs row is last, as use_upper leaves the fixture on /r.
    const probe_case cases[] = {
        {"tmpfs", false, false, false, false, OVL_REDIRECT_FOLLOW, {}, false, false, false, false, false,
         OVL_REDIRECT_FOLLOW, OVL_UUID_AUTO},
        {"tmpfs with index and export", false, true, false, true, OVL_REDIRECT_ON, {}, true, false, true, false,
         false, OVL_REDIRECT_ON, OVL_UUID_AUTO},
        {"ramfs", true, true, true, true, OVL_REDIRECT_ON,
         {"upper fs does not support RENAME_WHITEOUT.", "failed to set xattr on upper",
          "upper fs does not support xattr, falling back to redirect_dir=nofollow.",
          "upper fs does not support xattr, falling back to metacopy=off.",
          "upper fs does not support xattr, falling back to index=off.",
          "upper fs does not support xattr, falling back to uuid=null.",
          "NFS export requires \"index=on\", falling back to nfs_export=off."},
         false, false, false, true, true, OVL_REDIRECT_NOFOLLOW, OVL_UUID_NULL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ramfs) {
            mount_ramfs_at("/r");
            use_upper("/r");
        }
        // The reset also clears the workdir pointer, which is therefore set again on the next
        // line.
        ofs.config = {};
        ofs.config.workdir = workdir_name;
        ofs.config.index = c.index;
        ofs.config.metacopy = c.metacopy;
        ofs.config.nfs_export = c.nfs_export;
        ofs.config.redirect_mode = c.redirect;
        ofs.config.uuid = OVL_UUID_AUTO;
        // The probes set these flags, so results of an earlier case must not carry over.
        ofs.noxattr = ofs.nofh = ofs.tmpfile = false;
        path work = {upper.mnt, ofs.workbasedir};
        libtest::log_capture log;
        ASSERT_EQ(ovl_make_workdir(&ofs, &work), 0);
        ASSERT_NE(ofs.workdir, nullptr);
        EXPECT_EQ(mode_of(std::string(workdir_name) + "/work"), S_IFDIR | 0);
        std::vector<std::string> got;
        // The prefix "overlayfs: " is 11 characters long. For "overlayfs: ab" and a newline, at is
        // 0 and the newline is at 13, so two characters, "ab", are taken.
        for (size_t at = log.text().find("overlayfs: "); at != std::string::npos;
             at = log.text().find("overlayfs: ", at + 1))
            got.push_back(log.text().substr(at + 11, log.text().find('\n', at) - at - 11));
        // Comparing whole lists also catches an extra message or a changed order, which searching
        // for single texts would miss.
        EXPECT_EQ(got, c.messages);
        EXPECT_TRUE(ofs.tmpfile);
        EXPECT_EQ(ofs.config.index, c.index_after);
        EXPECT_EQ(ofs.config.metacopy, c.metacopy_after);
        EXPECT_EQ(ofs.config.nfs_export, c.nfs_export_after);
        EXPECT_EQ(ofs.config.redirect_mode, c.redirect_after);
        EXPECT_EQ(ofs.config.uuid, c.uuid_after);
        EXPECT_EQ(ofs.noxattr, c.noxattr);
        EXPECT_EQ(ofs.nofh, c.nofh);
        // The xattr probe leaves nothing behind.
        EXPECT_LT(vfs_getxattr(&nop_mnt_idmap, ofs.workdir, "trusted.overlay.opaque", nullptr, 0), 0);
        dput(ofs.workdir);
        ofs.workdir = nullptr;
    }
}

TEST_F(OverlayWorkdir, AVolatileMountLeavesAMarkTheNextMountRefuses)
{
    ofs.config.ovl_volatile = true;
    path work = {upper.mnt, ofs.workbasedir};
    ASSERT_EQ(ovl_make_workdir(&ofs, &work), 0);
    // The mark is a file inside incompat/volatile, so that directory is not empty, which is what
    // the next mount refuses.
    EXPECT_EQ(mode_of("/w/work/incompat/volatile/dirty"), S_IFREG | 0);
    EXPECT_EQ(mode_of("/w/work/incompat"), S_IFDIR | 0);
    // Dropping the dentry stands for the end of the first mount; the mark stays on disk. The
    // second call runs with the volatile option still set and is refused all the same.
    dput(ofs.workdir);
    ofs.workdir = nullptr;
    libtest::log_capture log;
    EXPECT_EQ(ovl_make_workdir(&ofs, &work), -EINVAL);
    EXPECT_EQ(ofs.workdir, nullptr);
    EXPECT_NE(log.text().find("overlay with incompat feature 'volatile' cannot be mounted"), std::string::npos);
}

TEST_F(OverlayWorkdir, WithoutAWorkDirectoryTheMountIsReadOnly)
{
    for (const char* d : {"/w/work", "/w/work/a", "/w/work/a/b"})
        ASSERT_EQ(init_mkdir(d, 0755), 0);
    make_file("/w/work/a/b/c");
    path work = {upper.mnt, ofs.workbasedir};
    libtest::log_capture log;
    // The result is 0 although no work directory was made: the leftover at level three blocks the
    // cleanup, and a null ofs.workdir is what tells the caller to go on read-only.
    EXPECT_EQ(ovl_make_workdir(&ofs, &work), 0);
    EXPECT_EQ(ofs.workdir, nullptr);
    EXPECT_NE(log.text().find("mounting read-only"), std::string::npos);
    // Nothing was probed.
    EXPECT_EQ(log.text().find("RENAME_WHITEOUT"), std::string::npos);
}

}  // namespace
