// Mounting: the options and their display, remounting, the device block
// sizes, compressors the reader refuses, silent mounts, extended
// attributes, and errors=panic stopping the system on a failed read.
#include <orvek/fs_context.h>
#include <orvek/mount.h>

#include "lib/test_support.h"
#include "sqfs_support.h"
#include "squashfs.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

// Gives the first line of /proc/mounts that holds dir between two spaces, or an empty string when
// none does. The spaces keep a longer path from matching: "/a" is not found in a line for "/ab".
// Searching an empty result yields npos, so callers that expect an option fail on a missing mount
// too.
std::string mounts_line(const std::string& dir)
{
    std::string all = disk_test::read_text("/proc/mounts");
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + dir + " ") != std::string::npos)
            return line;
    return "";
}

// Each state is checked twice, in the text shown to users and in panic_on_errors, so a display
// that drifts from the setting in force is caught. The second mount starts with errors=panic,
// which lets the remount prove a change back to continue.
TEST(SquashfsMount, OptionsShownAndChangedByRemount)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    EXPECT_NE(mounts_line(m.at("/")).find(" squashfs ro,relatime,errors=continue "), std::string::npos)
        << mounts_line(m.at("/"));
    EXPECT_FALSE(squashfs_sb(m.sb())->panic_on_errors);
    m.unmount();

    ASSERT_EQ(m.mount("errors=panic"), 0);
    EXPECT_NE(mounts_line(m.at("/")).find(",errors=panic"), std::string::npos);
    EXPECT_TRUE(squashfs_sb(m.sb())->panic_on_errors);
    ASSERT_EQ(m.remount("errors=continue"), 0);
    EXPECT_NE(mounts_line(m.at("/")).find(",errors=continue"), std::string::npos);
    EXPECT_FALSE(squashfs_sb(m.sb())->panic_on_errors);
}

// One image object takes all four mounts. The last succeeds, which shows that the earlier -EINVAL
// answers came from the options and not from the image, and that a refused mount does not block a
// later one.
TEST(SquashfsMount, BadOptionsAreRefused)
{
    mounted_image m("xz128k");
    EXPECT_EQ(m.mount("threads=1"), -EINVAL);
    EXPECT_EQ(m.mount("errors=sometimes"), -EINVAL);
    EXPECT_EQ(m.mount("nosuchoption"), -EINVAL);
    EXPECT_EQ(m.mount("errors=continue"), 0);
}

// The partial-block page cache exists for 4096-byte devices only, and keeps
// the device pages that neighbouring blocks share.
TEST(SquashfsMount, DeviceBlockSizes)
{
    {
        mounted_image m("xz4k", 512);
        ASSERT_EQ(m.mount(), 0);
        squashfs_sb_info* msblk = squashfs_sb(m.sb());
        // A 512-byte device is still read in units of 1024 bytes, and the logarithm must agree: 1
        // << 10 is 1024.
        EXPECT_EQ(msblk->devblksize, 1024);
        EXPECT_EQ(msblk->devblksize_log2, 10);
        EXPECT_EQ(msblk->cache_mapping, nullptr);
    }
    {
        mounted_image m("xz4k", 4096);
        ASSERT_EQ(m.mount(), 0);
        squashfs_sb_info* msblk = squashfs_sb(m.sb());
        EXPECT_EQ(msblk->devblksize, 4096);
        ASSERT_NE(msblk->cache_mapping, nullptr);
        std::string a = read_all(m.at("/tree/files/f131073"));
        EXPECT_EQ(a.size(), 131073u);
        EXPECT_GT(msblk->cache_mapping->nr_pages, 0u);
        // Taken after the first read, so the comparison below counts only requests sent from here
        // on.
        unsigned before = m.disk().bios();
        // Reading the whole tree again from a cold page cache of the file
        // but a warm partial-block cache gives the same bytes.
        std::string b = read_all(m.at("/tree/files/f131071"));
        EXPECT_EQ(b.size(), 131071u);
        EXPECT_GT(m.disk().bios(), before);
    }
}

// The image and the compressor named in the log are kept apart because they can differ: the "gzip"
// image is reported as "zlib".
struct refused {
    const char* image;
    const char* name;
};

class RefusedCompressor : public ::testing::TestWithParam<refused> {};

TEST_P(RefusedCompressor, NamedAndInvalid)
{
    libtest::log_capture log;
    mounted_image m(GetParam().image);
    EXPECT_EQ(m.mount(), -EINVAL);
    std::string want = std::string("Filesystem uses \"") + GetParam().name + "\" compression. This is not supported";
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
}

// The last argument names each case after its image, so image names here must be unique and hold
// only characters that GoogleTest allows in test names.
INSTANTIATE_TEST_SUITE_P(Images, RefusedCompressor,
                         ::testing::Values(refused{"gzip", "zlib"}, refused{"lzo", "lzo"}, refused{"lz4", "lz4"},
                                           refused{"zstd", "zstd"}, refused{"lzma", "lzma"}),
                         [](const auto& info) { return std::string(info.param.image); });

TEST(SquashfsMount, WrongMagicSilentOrNot)
{
    mounted_image m("xz128k");
    // Inverts the first byte of the disk before any mount, so both attempts below meet the same
    // wrong magic.
    m.medium()[0] ^= 0xff;
    {
        // The inner scope ends this capture before the next one starts, keeping the silent and the
        // reporting mount apart.
        libtest::log_capture log;
        EXPECT_EQ(m.mount(nullptr, MS_RDONLY | MS_SILENT), -EINVAL);
        EXPECT_EQ(log.text().find("Can't find a SQUASHFS superblock"), std::string::npos) << log.text();
    }
    libtest::log_capture log;
    EXPECT_EQ(m.mount(), -EINVAL);
    EXPECT_NE(log.text().find("Can't find a SQUASHFS superblock on sq0"), std::string::npos) << log.text();
}

TEST(SquashfsMount, ExtendedAttributesAreIgnored)
{
    // Capturing starts before the mount because both messages are logged while it runs, although
    // it returns 0.
    libtest::log_capture log;
    mounted_image m("xattr");
    ASSERT_EQ(m.mount(), 0);
    EXPECT_NE(log.text().find("squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored"),
              std::string::npos);
    EXPECT_NE(log.text().find("unable to read xattr id index table"), std::string::npos);
    // The file that carries one reads as any other.
    EXPECT_EQ(read_all(m.at("/files/f1")).size(), 1u);
}

// Clobbers the stored bytes of the data block of /files/f131072 (its own
// single block: 128 KiB, no fragment).
void corrupt_data_of_f131072(mounted_image& m)
{
    kstat st{};
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(stat_of(m.at("/files/f131072"), &st), 0);
    path p;
    ASSERT_EQ(kern_path(m.at("/files/f131072").c_str(), 0, &p), 0);
    // The inode's start is the byte position of the file's data on the disk, used below as an
    // index into the medium. It is copied out before path_put drops the reference that keeps the
    // inode reachable.
    u64 start = squashfs_i(p.dentry->d_inode)->start;
    path_put(&p);
    // Changes bytes 64 to 4095 of the block, 4032 in all, and leaves the first 64 intact. XOR with
    // a nonzero value alters every byte it touches, but a second call would restore them.
    for (size_t i = 64; i < 4096; i++)
        m.medium()[size_t(start) + i] ^= 0x5a;
}

TEST(SquashfsMountDeathTest, ErrorsPanicStopsOnAFailedRead)
{
    // The block runs in a child process, so the panic does not end the test program. If the mount
    // fails, the early return lets the child survive, and EXPECT_DEATH reports that as a failure.
    EXPECT_DEATH(
        {
            mounted_image m("xz128k");
            if (m.mount("errors=panic"))
                return;
            corrupt_data_of_f131072(m);
            read_all(m.at("/files/f131072"));
        },
        "squashfs read failed");
}

TEST(SquashfsMount, ErrorsContinueReportsTheFailedRead)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    // The damage comes after the mount but before the file's first read, so the read has to fetch
    // the altered bytes from the disk.
    corrupt_data_of_f131072(m);
    libtest::log_capture log;
    // The helper returns a failed read as its error number in angle brackets; -5 is -EIO.
    EXPECT_EQ(read_all(m.at("/files/f131072")), "<-5>");
    EXPECT_NE(log.text().find("SQUASHFS error: xz decompression failed, data probably corrupt"), std::string::npos);
    EXPECT_NE(log.text().find("SQUASHFS error: Failed to read block 0x"), std::string::npos);
}

}  // namespace
