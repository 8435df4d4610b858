// The per-mount record's release: everything a mount puts in it (layer
// clones, file-system slots with their anonymous devices, in-use marks,
// directory references, credentials, option strings) is given back by
// ovl_free_fs, and a mount context that never got a superblock gives back
// its parsed layers. The in-use report for another overlay's directories.
#include <string>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mount.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"

namespace {

using namespace orvek;

// Builds a mount record by hand and releases it, comparing reference counts, in-use marks and
// device numbers from before and after. A second test drops a mount context after a failed option
// string, and a third takes and gives back the in-use mark of one directory. The baseline is read
// before anything is acquired, so a leaked reference shows as a count that does not return to it.
class OverlayRecord : public ovltest::OverlayNamespace {};

TEST_F(OverlayRecord, FreeGivesBackEverythingAMountHolds)
{
    superblock* sb = root->mnt_sb;
    int active = atomic_read(&sb->s_active);
    // These lookups hold references of their own until the end of the test, so work_refs is taken
    // after them and the dentries can still be inspected once the record is gone.
    path up = lookup("/u"), work = lookup("/w"), la = lookup("/l/a"), lb = lookup("/l/b");
    unsigned work_refs = d_count(work.dentry);

    auto* ofs = static_cast<ovl_fs*>(kzalloc(sizeof(ovl_fs), GFP_KERNEL));
    ofs->layers = static_cast<ovl_layer*>(kcalloc(3, sizeof(ovl_layer), GFP_KERNEL));
    ofs->fs = static_cast<ovl_layer_fs*>(kcalloc(4, sizeof(ovl_layer_fs), GFP_KERNEL));
    ofs->config.lowerdirs = static_cast<char**>(kcalloc(3, sizeof(char*), GFP_KERNEL));
    ofs->config.lowerdirs[0] = kstrdup("/l/a:/l/b", GFP_KERNEL);
    ofs->config.lowerdirs[1] = kstrdup("/l/a", GFP_KERNEL);
    ofs->config.lowerdirs[2] = kstrdup("/l/b", GFP_KERNEL);
    ofs->config.upperdir = kstrdup("/u", GFP_KERNEL);
    ofs->config.workdir = kstrdup("/w", GFP_KERNEL);
    ofs->creator_cred = prepare_creds();
    const path* layer_paths[] = {&up, &la, &lb};
    // Layer 0 is the upper, then come the two lowers; all three use file-system slot 0. The clones
    // raise s_active, which is how a clone that was not released would be noticed.
    for (int i = 0; i < 3; i++) {
        vfsmount* clone = clone_private_mount(layer_paths[i]);
        ASSERT_FALSE(IS_ERR(clone));
        ofs->layers[i] = {clone, nullptr, &ofs->fs[0], i, 0};
    }
    ofs->numlayer = 3;
    orvek::dev_t devs[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(get_anon_bdev(&ofs->fs[i].pseudo_dev), 0);
        devs[i] = ofs->fs[i].pseudo_dev;
    }
    ofs->numfs = 2;
    // The mark is taken through the clone's root and checked later through up.dentry, since both
    // name the same directory. The _locked flags record that this mount holds the marks.
    ASSERT_TRUE(ovl_inuse_trylock(ovl_upper_mnt(ofs)->mnt_root));
    ofs->upperdir_locked = true;
    // A reference for the record itself, separate from the one in work; its release brings the
    // count back to work_refs.
    ofs->workbasedir = dget(work.dentry);
    ASSERT_TRUE(ovl_inuse_trylock(ofs->workbasedir));
    ofs->workdir_locked = true;
    EXPECT_GT(atomic_read(&sb->s_active), active);

    ovl_free_fs(ofs);
    // Mount release is deferred, so the counts are read only after pending work has run.
    walkfs::settle();
    EXPECT_EQ(atomic_read(&sb->s_active), active);
    EXPECT_EQ(d_count(work.dentry), work_refs);
    EXPECT_FALSE(ovl_is_inuse(up.dentry));
    EXPECT_FALSE(ovl_is_inuse(work.dentry));
    // Both device numbers are free again: the allocator hands them out next.
    orvek::dev_t again[2];
    for (orvek::dev_t& d : again)
        ASSERT_EQ(get_anon_bdev(&d), 0);
    EXPECT_EQ(again[0], devs[0]);
    EXPECT_EQ(again[1], devs[1]);
    for (orvek::dev_t d : again)
        free_anon_bdev(d);
    for (path* p : {&up, &work, &la, &lb})
        path_put(p);
}

TEST_F(OverlayRecord, AContextWithoutSuperblockGivesBackItsLayers)
{
    path la = lookup("/l/a");
    unsigned refs = d_count(la.dentry);
    {
        ovltest::ovl_context oc;
        // The string fails as a whole, but layers parsed before the failure remain in the context,
        // as the raised count on /l/a shows. Leaving the scope puts the context.
        ASSERT_EQ(oc.monolithic("lowerdir=/l/a:/l/a::/l/a,upperdir=/l/a,workdir=/l/a,lowerdir+=/l/b"), -EINVAL);
        EXPECT_GT(d_count(la.dentry), refs);
    }
    EXPECT_EQ(d_count(la.dentry), refs);
    path_put(&la);
    ovl_free_fs(nullptr);
}

TEST_F(OverlayRecord, InUseMarksAreExclusive)
{
    path up = lookup("/u");
    ASSERT_TRUE(ovl_inuse_trylock(up.dentry));
    EXPECT_TRUE(ovl_is_inuse(up.dentry));
    EXPECT_FALSE(ovl_inuse_trylock(up.dentry));
    ovl_fs ofs{};
    {
        libtest::log_capture log;
        EXPECT_EQ(ovl_report_in_use(&ofs, "upperdir"), 0);
        EXPECT_NE(log.text().find("overlayfs: upperdir is in-use as upperdir/workdir of another mount, accessing "
                                  "files from both mounts will result in undefined behavior."),
                  std::string::npos);
    }
    // The index option decides between a warning with result 0 and a refusal with -EBUSY.
    ofs.config.index = true;
    {
        libtest::log_capture log;
        EXPECT_EQ(ovl_report_in_use(&ofs, "workdir"), -EBUSY);
        EXPECT_NE(log.text().find("overlayfs: workdir is in-use as upperdir/workdir of another mount, mount with "
                                  "'-o index=off' to override exclusive upperdir protection."),
                  std::string::npos);
    }
    ovl_inuse_unlock(up.dentry);
    EXPECT_FALSE(ovl_is_inuse(up.dentry));
    ovl_inuse_unlock(nullptr);
    path_put(&up);
}

}  // namespace
