// Backing files, as the overlay opens real files under its own: the file
// shows the overlay's path while its inode, data and write access are the
// real file's, and both paths are held exactly as long as the file.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/percpu-rwsem.h>

#include "ovl_fixture.h"
#include "ovl_mount_fixture.h"

namespace {

using namespace orvek;

class BackingFile : public ovltest::OverlayNamespace {};
class BackingFileOfAnOverlay : public ovltest::OverlayMount {};

TEST_F(BackingFile, ShowsOnePathAndUsesTheOther)
{
    make_file("/u/shown");
    {
        file* w = filp_open("/l/f", O_WRONLY, 0);
        ASSERT_FALSE(IS_ERR(w));
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(w, "real data", 9, &pos), 9);
        fput(w);
        walkfs::settle();
    }
    path user = lookup("/u/shown"), real = lookup("/l/f");
    unsigned user_refs = d_count(user.dentry), real_refs = d_count(real.dentry);
    inode* ri = d_inode(real.dentry);

    for (int flags : {O_RDONLY, O_RDWR}) {
        file* f = backing_file_open(&user, flags, &real, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(f->f_mode & FMODE_BACKING);
        EXPECT_EQ(f->f_path.dentry, user.dentry);
        EXPECT_EQ(f->f_path.mnt, user.mnt);
        EXPECT_EQ(f->f_inode, ri);
        EXPECT_EQ(backing_file_real_path(f)->dentry, real.dentry);
        EXPECT_GT(d_count(user.dentry), user_refs);
        EXPECT_GT(d_count(real.dentry), real_refs);
        char buf[16] = {};
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), 9);
        EXPECT_STREQ(buf, "real data");
        if (flags == O_RDWR) {
            EXPECT_EQ(atomic_read(&ri->i_writecount), 1);
        }
        fput(f);
        walkfs::settle();
        EXPECT_EQ(d_count(user.dentry), user_refs);
        EXPECT_EQ(d_count(real.dentry), real_refs);
        EXPECT_EQ(atomic_read(&ri->i_writecount), 0);
    }
    // A path-only backing file is still a backing file: its release drops
    // the real path and frees it as one.
    file* f = backing_file_open(&user, O_PATH, &real, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_mode & (FMODE_BACKING | FMODE_PATH), FMODE_BACKING | FMODE_PATH);
    fput(f);
    walkfs::settle();
    EXPECT_EQ(d_count(user.dentry), user_refs);
    EXPECT_EQ(d_count(real.dentry), real_refs);
    path_put(&user);
    path_put(&real);
}

// Write access through a backing file holds off a freeze of the file system
// the data goes to, not of the overlay.
TEST_F(BackingFileOfAnOverlay, WriteAccessHoldsTheRealFileSystemsFreezeLevel)
{
    ASSERT_EQ(mount_ovl(std_opts), 0);
    path user = lookup("/m/f"), real = lookup("/l/f");
    file* f = backing_file_open(&user, O_RDWR, &real, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    auto write_level = [](superblock* sb) { return &sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]; };
    superblock* real_sb = d_inode(real.dentry)->i_sb;
    superblock* shown_sb = d_inode(user.dentry)->i_sb;
    ASSERT_NE(real_sb, shown_sb);
    ASSERT_EQ(mnt_want_write_file(f), 0);
    EXPECT_TRUE(percpu_is_read_locked(write_level(real_sb)));
    EXPECT_FALSE(percpu_is_read_locked(write_level(shown_sb)));
    mnt_drop_write_file(f);
    EXPECT_FALSE(percpu_is_read_locked(write_level(real_sb)));
    fput(f);
    walkfs::settle();
    path_put(&user);
    path_put(&real);
    EXPECT_EQ(umount(), 0);
}

TEST_F(BackingFile, AFailedOpenHoldsNothing)
{
    walkfs::settle();  // the set-up's writer is closed
    path user = lookup("/u"), real = lookup("/l/f");
    unsigned user_refs = d_count(user.dentry), real_refs = d_count(real.dentry);
    file* exe = filp_open("/l/f", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(exe));
    // A file being executed cannot be opened for writing.
    ASSERT_EQ(deny_write_access(exe), 0);
    EXPECT_EQ(backing_file_open(&user, O_WRONLY, &real, current_cred()), ERR_PTR(-ETXTBSY));
    walkfs::settle();
    EXPECT_EQ(d_count(user.dentry), user_refs);
    EXPECT_EQ(d_count(real.dentry), real_refs + 1);  // the executing file's
    allow_write_access(exe);
    fput(exe);
    walkfs::settle();
    EXPECT_EQ(d_count(real.dentry), real_refs);
    path_put(&user);
    path_put(&real);
}

}  // namespace
