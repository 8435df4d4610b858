// fsync of a JFFS2 file reports a failed write-buffer flush of the file's
// data as -EIO instead of success.
#include "jffs2_support.h"
#include "vfs_support.h"

namespace {
// Nonzero replaces the result of the real flush; zero lets that result through.
int flush_result = 0;
unsigned flushed_ino = 0;
}  // namespace

// With the linker's --wrap option, calls to the mangled name land in __wrap_ and __real_ reaches
// the original; extern "C" keeps these names from being mangled again.
extern "C" int __real__ZN5orvek19jffs2_flush_wbuf_gcEPNS_13jffs2_sb_infoEj(orvek::jffs2_sb_info* c, orvek::u32 ino);
extern "C" int __wrap__ZN5orvek19jffs2_flush_wbuf_gcEPNS_13jffs2_sb_infoEj(orvek::jffs2_sb_info* c, orvek::u32 ino)
{
    // The real flush runs even when a failure is to be reported, so only the result is forged.
    int ret = __real__ZN5orvek19jffs2_flush_wbuf_gcEPNS_13jffs2_sb_infoEj(c, ino);
    flushed_ino = ino;
    return flush_result ? flush_result : ret;
}

namespace {

using namespace jffs2_vfs_test;

TEST(jffs2_fsync, a_flush_that_leaves_the_data_buffered_is_an_error)
{
    flash_dev dev("jffs2sync", 8);
    const std::string J = "/mnt/jffs2sync";
    ASSERT_EQ(mount_at("mtd:jffs2sync", J, "jffs2", ""), 0);
    // The -ENOSPC case expects -EIO: fsync must not pass the flush's own error code on.
    struct { int flush; int result; } cases[] = {{0, 0}, {-EIO, -EIO}, {-ENOSPC, -EIO}};
    for (auto cs : cases) {
        SCOPED_TRACE(cs.flush);
        file* f = filp_open((J + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_FALSE(IS_ERR(f));
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(f, "data", 4, &pos), 4);
        flush_result = cs.flush;
        EXPECT_EQ(vfs_fsync(f, 0), cs.result);
        // Cleared before the close and the unmount, so that a flush made there reports its real
        // result.
        flush_result = 0;
        EXPECT_EQ(flushed_ino, unsigned(file_inode(f)->i_ino));
        close_now(f);
    }
    EXPECT_EQ(umount_at(J), 0);
}

}  // namespace
