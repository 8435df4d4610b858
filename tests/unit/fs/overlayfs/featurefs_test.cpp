// The work-directory probes on an upper whose features the test switches:
// a small in-memory file system (ramfs inodes under directory operations of
// its own) that can go without unnamed temporary files, without entry
// types in listings, and with revalidated entries as a remote file system
// has them. It never renames with RENAME_WHITEOUT and keeps no attributes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/libfs.h>
#include <orvek/ramfs.h>
#include <orvek/fcntl.h>
#include <orvek/init_syscalls.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"

namespace {

using namespace orvek;

// Each switch is read at a different moment: revalidate when a superblock is filled, tmpfile when
// a directory inode is made, d_type for each entry listed. A test therefore sets revalidate before
// the mount, while a change of tmpfile reaches only directories created after it.
struct {
    bool tmpfile = true;
    bool d_type = true;
    bool revalidate = false;
} feat;

// Declared ahead because the two need each other: ffs_mknod makes its inodes here, and the
// directories made here get operation tables that lead back to ffs_mknod.
inode* ffs_inode(superblock* sb, const inode* dir, umode_t mode, orvek::dev_t dev);

int ffs_mknod(mnt_idmap*, inode* dir, dentry* d, umode_t mode, orvek::dev_t dev)
{
    inode* ino = ffs_inode(dir->i_sb, dir, mode, dev);
    if (!ino)
        return -ENOSPC;
    d_instantiate(d, ino);
    dget(d);  // pinned, as ramfs pins its entries
    return 0;
}
int ffs_create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool)
{
    return ffs_mknod(idmap, dir, d, mode | S_IFREG, 0);
}
int ffs_mkdir(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode)
{
    int err = ffs_mknod(idmap, dir, d, mode | S_IFDIR, 0);
    // The child's ".." is a link to the parent, counted only once the child exists; simple_rmdir
    // takes it away again.
    if (!err)
        inc_nlink(dir);
    return err;
}
int ffs_tmpfile(mnt_idmap*, inode* dir, file* f, umode_t mode)
{
    inode* ino = ffs_inode(dir->i_sb, dir, mode, 0);
    if (!ino)
        return -ENOSPC;
    // Unlike ffs_mknod this takes no extra dget, so the unnamed inode goes away with the last
    // reference to the file.
    d_tmpfile(f, ino);
    return finish_open(f, f->f_path.dentry, nullptr);
}

// With .tmpfile left null the VFS refuses O_TMPFILE here. simple_rename rejects flags it does not
// know, RENAME_WHITEOUT among them.
const inode_operations ffs_dir_iops = {
    .lookup = simple_lookup,
    .create = ffs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .mkdir = ffs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ffs_mknod,
    .rename = simple_rename,
};
inode_operations ffs_dir_iops_tmpfile = [] {
    inode_operations ops = ffs_dir_iops;
    ops.tmpfile = ffs_tmpfile;
    return ops;
}();

// Listings that leave the entry type out when the switch says so.
struct shim_ctx {
    // Must stay the first member: shim_actor gets a pointer to it and casts that back to the whole
    // shim_ctx.
    dir_context ctx;
    dir_context* orig;
};
bool shim_actor(dir_context* c, const char* name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto* s = reinterpret_cast<shim_ctx*>(c);
    // The caller's actor may look at its own context's position, so that is brought up to date
    // before each entry is passed on. Type 0 is DT_UNKNOWN.
    s->orig->pos = c->pos;
    return s->orig->actor(s->orig, name, len, pos, ino, feat.d_type ? type : 0);
}
int ffs_readdir(file* f, dir_context* ctx)
{
    // The walk starts at the caller's position, and the final one is copied back below; without
    // that the next read of the directory would list the same entries again.
    shim_ctx s = {{shim_actor, ctx->pos}, ctx};
    int err = dcache_readdir(f, &s.ctx);
    ctx->pos = s.ctx.pos;
    return err;
}
file_operations ffs_dir_fops = [] {
    file_operations ops = simple_dir_operations;
    ops.iterate_shared = ffs_readdir;
    return ops;
}();

inode* ffs_inode(superblock* sb, const inode* dir, umode_t mode, orvek::dev_t dev)
{
    inode* ino = ramfs_get_inode(sb, dir, mode, dev);
    // Only directories get the test's operations; files and device nodes keep what ramfs gave
    // them. The table is chosen once, at creation, and a later flip of the switch does not change
    // it.
    if (ino && S_ISDIR(mode)) {
        ino->i_op = feat.tmpfile ? &ffs_dir_iops_tmpfile : &ffs_dir_iops;
        ino->i_fop = &ffs_dir_fops;
    }
    return ino;
}

// Entries are always reported valid. Having the hook at all is what makes the overlay take the
// file system for a remote one.
int ffs_revalidate(dentry*, unsigned) { return 1; }
const dentry_operations ffs_remote_dops = {.d_revalidate = ffs_revalidate};
const superblock_operations ffs_sops = {.drop_inode = generic_delete_inode, .statfs = simple_statfs};

int ffs_fill_super(superblock* sb, fs_context*)
{
    sb->s_magic = 0x66667331;
    sb->s_op = &ffs_sops;
    sb->s_time_gran = 1;
    // Has to come before d_make_root, since a dentry takes its operations from the superblock when
    // it is allocated.
    if (feat.revalidate)
        sb->s_d_op = &ffs_remote_dops;
    inode* ino = ffs_inode(sb, nullptr, S_IFDIR | 0755, 0);
    if (!ino)
        return -ENOMEM;
    // d_make_root consumes the inode even when it fails, so there is no iput on the error path.
    sb->s_root = d_make_root(ino);
    return sb->s_root ? 0 : -ENOMEM;
}
// Every mount gets a superblock of its own, so a new mount starts empty and reads the switches
// afresh.
int ffs_get_tree(fs_context* fc) { return get_tree_nodev(fc, ffs_fill_super); }
const fs_context_operations ffs_context_ops = {.get_tree = ffs_get_tree};
int ffs_init_fs_context(fs_context* fc)
{
    fc->ops = &ffs_context_ops;
    return 0;
}
// kill_litter_super drops the extra references ffs_mknod took; with a plain kill the pinned
// entries would still be in use at unmount.
fs_type ffs_type = {.name = "featurefs", .init_fs_context = ffs_init_fs_context, .kill_sb = kill_litter_super};

class OverlaySwitchableUpper : public ovltest::OverlayNamespace {
protected:
    // Filled in by hand in probe(), so that ovl_make_workdir runs without an overlay mount. The
    // fixture owns the references in workdir and workbasedir.
    ovl_fs ofs{};
    ovl_layer upper{};
    char workdir_name[8] = "/f/w";

    void SetUp() override
    {
        OverlayNamespace::SetUp();
        // The registration outlasts a single test, and registering the same type twice fails.
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(register_filesystem(&ffs_type), 0);
            registered = true;
        }
    }
    void TearDown() override
    {
        // Either may be null if the probe never ran or stopped early; dput ignores null. The
        // switches go back to their defaults for the next test.
        dput(ofs.workdir);
        dput(ofs.workbasedir);
        feat = {};
        OverlayNamespace::TearDown();
    }
    // Mounts the file system with the current switches and probes it.
    int probe(std::string* messages)
    {
        EXPECT_EQ(init_mkdir("/f", 0755), 0);
        EXPECT_EQ(mount_at("none", "/f", "featurefs", 0), 0);
        EXPECT_EQ(init_mkdir("/f/w", 0755), 0);
        path p = lookup("/f/w");
        // Borrowed without a reference: the mount at /f keeps it alive after path_put below. The
        // dentry in workbasedir does get its own.
        upper.mnt = p.mnt;
        ofs.layers = &upper;
        ofs.numlayer = 1;
        ofs.workbasedir = dget(p.dentry);
        ofs.config.workdir = workdir_name;
        ofs.config.redirect_mode = OVL_REDIRECT_FOLLOW;
        libtest::log_capture log;
        int err = ovl_make_workdir(&ofs, &p);
        path_put(&p);
        *messages = log.text();
        return err;
    }
};

TEST_F(OverlaySwitchableUpper, EachMissingFeatureIsReported)
{
    struct {
        const char* what;
        bool tmpfile, d_type;
        std::vector<const char*> present, absent;
    } cases[] = {
        {"all", true, true, {"upper fs does not support RENAME_WHITEOUT.", "failed to set xattr on upper"},
         {"tmpfile", "d_type"}},
        {"no tmpfile", false, true, {"overlayfs: upper fs does not support tmpfile."}, {"d_type"}},
        {"no d_type", true, false, {"overlayfs: upper fs needs to support d_type."}, {"tmpfile"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        feat.tmpfile = c.tmpfile;
        feat.d_type = c.d_type;
        std::string log;
        // On an upper that is not remote a missing feature only brings a warning, so the probe
        // succeeds in all three cases.
        ASSERT_EQ(probe(&log), 0);
        ASSERT_NE(ofs.workdir, nullptr);
        EXPECT_EQ(ofs.tmpfile, c.tmpfile);
        EXPECT_TRUE(ofs.noxattr);
        EXPECT_TRUE(ofs.nofh);  // no export operations
        for (const char* m : c.present)
            EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
        for (const char* m : c.absent)
            EXPECT_EQ(log.find(m), std::string::npos) << m << "\n" << log;
        // Start again on a new instance.
        dput(ofs.workdir);
        dput(ofs.workbasedir);
        // Clears the pointers just released, or TearDown would drop them a second time.
        ofs = {};
        walkfs::settle();  // the probe's temporary file is closed
        ASSERT_EQ(init_umount("/f", 0), 0);
        walkfs::settle();
        // The next probe makes /f again and expects mkdir to succeed.
        ASSERT_EQ(init_rmdir("/f"), 0);
    }
}

TEST_F(OverlaySwitchableUpper, ARemoteUpperWithoutTheFeaturesIsRefused)
{
    // No other switch is needed: RENAME_WHITEOUT and attributes are missing in any case.
    feat.revalidate = true;
    std::string log;
    EXPECT_EQ(probe(&log), -EINVAL);
    EXPECT_NE(log.find("overlayfs: upper fs missing required features."), std::string::npos) << log;
}

// Whole mounts on the switchable upper.
class OverlayOnSwitchableUpper : public OverlaySwitchableUpper {
protected:
    void SetUp() override
    {
        OverlaySwitchableUpper::SetUp();
        ovltest::register_overlay();
        for (const char* d : {"/f", "/ov"})
            ASSERT_EQ(init_mkdir(d, 0755), 0);
        ASSERT_EQ(mount_at("none", "/f", "featurefs", 0), 0);
        for (const char* d : {"/f/u", "/f/w"})
            ASSERT_EQ(init_mkdir(d, 0755), 0);
        // Cut to exactly five bytes, so that appended data starts at offset 5.
        file* f = filp_open("/l/f", O_WRONLY | O_TRUNC, 0);
        ASSERT_FALSE(IS_ERR(f));
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(f, "lower", 5, &pos), 5);
        fput(f);
    }
    static int umount_all()
    {
        walkfs::settle();
        // The overlay goes first because it holds the upper mount. If it fails, /f stays mounted
        // and the first error is returned.
        int err = init_umount("/ov", 0);
        walkfs::settle();
        if (!err)
            err = init_umount("/f", 0);
        walkfs::settle();
        return err;
    }
};

TEST_F(OverlayOnSwitchableUpper, WithoutTmpfileAndAttributesCopyUpGoesThroughTheWorkDirectory)
{
    // /f, /f/u and /f/w were made with the switch on. The directory that counts is /f/w/work,
    // which the overlay mount creates below, after the flip.
    feat.tmpfile = false;
    libtest::log_capture log;
    ASSERT_EQ(mount_at("overlay", "/ov", "overlay", 0, "lowerdir=/l,upperdir=/f/u,workdir=/f/w"), 0);
    for (const char* m : {"overlayfs: upper fs does not support tmpfile.",
                          "overlayfs: upper fs does not support RENAME_WHITEOUT.",
                          "overlayfs: failed to set xattr on upper"})
        EXPECT_NE(log.text().find(m), std::string::npos) << m << "\n" << log.text();
    // Opening for writing triggers the copy-up. Five copied bytes and three appended ones give the
    // eight read back straight from the upper.
    file* f = filp_open("/ov/f", O_WRONLY | O_APPEND, 0);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 5;
    EXPECT_EQ(kernel_write(f, "+up", 3, &pos), 3);
    fput(f);
    f = filp_open("/f/u/f", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    char buf[16] = {};
    pos = 0;
    EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 8);
    EXPECT_EQ(std::string(buf), "lower+up");
    fput(f);
    // Nothing is left under a temporary name.
    EXPECT_FALSE(exists("/f/w/work/#0"));
    // Removal still leaves a whiteout, made without RENAME_WHITEOUT.
    ASSERT_EQ(init_unlink("/ov/f"), 0);
    EXPECT_FALSE(exists("/ov/f"));
    inode* w = ino("/f/u/f", false);
    ASSERT_NE(w, nullptr);
    // A whiteout is a character device with device number 0.
    EXPECT_TRUE(S_ISCHR(w->i_mode));
    EXPECT_EQ(w->i_rdev, 0u);
    EXPECT_EQ(umount_all(), 0);
}

TEST_F(OverlayOnSwitchableUpper, ARemoteUpperMissingFeaturesIsRefusedAndLeavesNothingMounted)
{
    walkfs::settle();
    // The instance from SetUp was filled without revalidation, so it is replaced; the new one is
    // empty and needs its directories again.
    ASSERT_EQ(init_umount("/f", 0), 0);
    walkfs::settle();
    feat.revalidate = true;
    ASSERT_EQ(mount_at("none", "/f", "featurefs", 0), 0);
    for (const char* d : {"/f/u", "/f/w"})
        ASSERT_EQ(init_mkdir(d, 0755), 0);
    libtest::log_capture log;
    EXPECT_EQ(mount_at("overlay", "/ov", "overlay", 0, "lowerdir=/l,upperdir=/f/u,workdir=/f/w"), -EINVAL);
    EXPECT_NE(log.text().find("overlayfs: upper fs missing required features."), std::string::npos) << log.text();
    EXPECT_FALSE(exists("/ov/f"));
    walkfs::settle();
    // This unmount would report busy if the refused overlay still held the upper mount.
    EXPECT_EQ(init_umount("/f", 0), 0);
    walkfs::settle();
}

}  // namespace
