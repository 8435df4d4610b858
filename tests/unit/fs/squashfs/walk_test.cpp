// Mounted images made by mksquashfs, walked through the VFS and checked
// against what unsquashfs lists and extracts: every entry's type, mode,
// owner, size, device number, link target and bytes, every directory's
// names, listings resumed at any position, and reads at random places.
#include <algorithm>
#include <random>
#include <set>

#include <orvek/statfs.h>

#include "sqfs_support.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

std::string parent_of(const std::string& p)
{
    auto at = p.rfind('/');
    return at == 0 ? "/" : p.substr(0, at);
}

std::string base_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }

unsigned dtype_of(unsigned mode)
{
    switch (mode & TYPE_MASK) {
    case 0040000: return 4;
    case 0100000: return 8;
    case 0120000: return 10;
    case 0060000: return 6;
    case 0020000: return 2;
    case 0010000: return 1;
    case 0140000: return 12;
    }
    return 0;
}

// Checks every manifest entry against the mount.
void check_tree(mounted_image& m, const std::vector<entry>& want)
{
    std::map<std::string, std::set<std::string>> children;
    for (const entry& e : want)
        if (e.path != "/")
            children[parent_of(e.path)].insert(base_of(e.path));
    for (const entry& e : want) {
        SCOPED_TRACE(e.path);
        kstat st{};
        ASSERT_EQ(stat_of(m.at(e.path), &st), 0);
        EXPECT_EQ(st.mode, e.mode);
        EXPECT_EQ(st.uid, e.uid);
        EXPECT_EQ(st.gid, e.gid);
        EXPECT_EQ(st.mtime.tv_sec, 1700000000);
        switch (e.mode & TYPE_MASK) {
        case TYPE_REG: {
            EXPECT_EQ(u64(st.size), e.size);
            std::string data = read_all(m.at(e.path));
            EXPECT_EQ(data.size(), e.size);
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)fnv1a64(data));
            EXPECT_EQ(hex, e.what);
            break;
        }
        case TYPE_LNK:
            EXPECT_EQ(u64(st.size), e.size);
            // The whole target is in the page; the VFS hands out at most
            // a page less its terminating NUL.
            EXPECT_TRUE(link_page(m.at(e.path), e.size) == e.what);
            EXPECT_TRUE(link_target(m.at(e.path)) == e.what.substr(0, 4095));
            break;
        case TYPE_BLK:
        case TYPE_CHR:
            EXPECT_EQ(std::to_string(MAJOR(st.rdev)) + "," + std::to_string(MINOR(st.rdev)), e.what);
            break;
        case TYPE_DIR: {
            EXPECT_EQ(u64(st.size), e.size);
            auto seen = list_dir(m.at(e.path));
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(seen[0].name, ".");
            EXPECT_EQ(seen[0].ino, st.ino);
            EXPECT_EQ(seen[1].name, "..");
            std::set<std::string> names;
            for (size_t i = 2; i < seen.size(); i++) {
                names.insert(seen[i].name);
                kstat cst{};
                std::string child = (e.path == "/" ? "" : e.path) + "/" + seen[i].name;
                ASSERT_EQ(stat_of(m.at(child), &cst), 0) << child;
                EXPECT_EQ(seen[i].ino, cst.ino) << child;
                EXPECT_EQ(seen[i].type, dtype_of(cst.mode)) << child;
            }
            EXPECT_EQ(names, children[e.path]);
            break;
        }
        default: break;
        }
    }
}

struct variant {
    const char* image;
    unsigned logical_block_size;
};

class TreeMatchesUnsquashfs : public ::testing::TestWithParam<variant> {};

TEST_P(TreeMatchesUnsquashfs, EveryEntry)
{
    mounted_image m(GetParam().image, GetParam().logical_block_size);
    ASSERT_EQ(m.mount(), 0);
    check_tree(m, manifest(GetParam().image));
}

INSTANTIATE_TEST_SUITE_P(Images, TreeMatchesUnsquashfs,
                         ::testing::Values(variant{"xz4k", 512}, variant{"xz4k", 4096}, variant{"xz128k", 512},
                                           variant{"xz1m", 4096}, variant{"raw", 512}, variant{"raw", 4096},
                                           variant{"nofrag", 4096}, variant{"allfrag", 512},
                                           variant{"noexport", 512}, variant{"xattr", 4096}),
                         [](const auto& info) {
                             return std::string(info.param.image) + "_" +
                                    std::to_string(info.param.logical_block_size);
                         });

// A listing resumed at the position after any entry goes on with the next
// entry and gives nothing twice, in the 3000-entry directory whose index
// is used to find the right metadata block.
TEST(SquashfsListing, ResumesAnywhere)
{
    for (const char* image : {"xz4k", "raw"}) {
        SCOPED_TRACE(image);
        mounted_image m(image);
        ASSERT_EQ(m.mount(), 0);
        std::string big = m.at(std::string(image) == std::string("xz4k") ? "/tree/big" : "/big");
        auto all = list_dir(big, 0, 1);
        ASSERT_EQ(all.size(), 3002u);
        for (size_t i = 3; i < all.size(); i++)
            EXPECT_LT(all[i - 1].name, all[i].name);
        // Each entry is given with the position where it starts: a listing
        // sought there gives it again (the offset of the record before it).
        EXPECT_EQ(all[0].emitted, 0);
        for (size_t i = 1; i < all.size(); i++)
            ASSERT_EQ(all[i].emitted, all[i - 1].pos) << all[i].name;
        std::mt19937 rng(7);
        std::vector<size_t> at = {0, 1, 2, all.size() - 2, all.size() - 1};
        for (int n = 0; n < 60; n++)
            at.push_back(rng() % all.size());
        for (size_t i : at) {
            auto rest = list_dir(big, all[i].pos);
            ASSERT_EQ(rest.size(), all.size() - i - 1) << "after " << all[i].name;
            for (size_t k = 0; k < rest.size(); k++)
                EXPECT_EQ(rest[k].name, all[i + 1 + k].name);
        }
        // From position 1: ".." and then the entries.
        auto from1 = list_dir(big, 1);
        ASSERT_EQ(from1.size(), all.size() - 1);
        EXPECT_EQ(from1[0].name, "..");
        // Small buffers: one entry per call.
        auto single = list_dir(big, 0, 1, 40);
        ASSERT_EQ(single.size(), 40u);
        for (size_t k = 0; k < single.size(); k++)
            EXPECT_EQ(single[k].name, all[k].name);
    }
}

// Reads at random places agree with the file read whole, in images of
// every block size and on both device block sizes.
TEST(SquashfsRead, RandomReadsMatchWholeFile)
{
    for (variant v : {variant{"xz4k", 4096}, variant{"xz128k", 512}, variant{"xz1m", 4096}, variant{"allfrag", 512}}) {
        SCOPED_TRACE(v.image);
        bool tree = std::string(v.image) == "xz4k";
        std::string prefix = tree ? "/tree" : "";
        std::vector<std::string> files = {prefix + "/files/f1048577", prefix + "/files/f131073",
                                          prefix + "/files/sparse", prefix + "/files/f4097"};
        if (tree)
            files.push_back("/huge/huge");
        std::map<std::string, std::string> whole;
        {
            mounted_image m(v.image, v.logical_block_size);
            ASSERT_EQ(m.mount(), 0);
            for (auto& f : files)
                whole[f] = read_all(m.at(f));
        }
        // A fresh mount: the pages are read in the random order.
        mounted_image m(v.image, v.logical_block_size, "sq1");
        ASSERT_EQ(m.mount(), 0);
        std::mt19937 rng(11);
        for (auto& name : files) {
            const std::string& all = whole[name];
            file* f = filp_open(m.at(name).c_str(), O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR(f));
            for (int i = 0; i < 40; i++) {
                loff_t pos = loff_t(rng() % (all.size() + 10));
                size_t len = 1 + rng() % 9000;
                std::string got;
                ssize_t n = read_at(f, pos, len, &got);
                size_t expect = pos >= loff_t(all.size()) ? 0 : std::min(len, all.size() - size_t(pos));
                ASSERT_EQ(size_t(n), expect) << name << " at " << pos;
                EXPECT_EQ(got, all.substr(size_t(std::min<loff_t>(pos, loff_t(all.size()))), expect)) << name;
            }
            disk_test::close_file(f);
        }
    }
}

// The long sparse file: block 5000 read first on a fresh mount, through
// the block-list index, gives what unsquashfs extracts there.
TEST(SquashfsRead, LongBlockListThroughTheIndex)
{
    std::string whole;
    {
        mounted_image m("xz4k");
        ASSERT_EQ(m.mount(), 0);
        whole = read_all(m.at("/huge/huge"));
    }
    mounted_image m("xz4k", 512, "sq1");
    ASSERT_EQ(m.mount(), 0);
    file* f = filp_open(m.at("/huge/huge").c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    for (loff_t block : {5000, 4096, 6000, 2048, 1, 5001, 3000}) {
        std::string got;
        ASSERT_EQ(read_at(f, block * 4096, 4096, &got), 4096);
        EXPECT_EQ(got, whole.substr(size_t(block) * 4096, 4096)) << "block " << block;
    }
    disk_test::close_file(f);
}

TEST(SquashfsLinks, HardLinksShareTheInode)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    kstat a{}, b{};
    ASSERT_EQ(stat_of(m.at("/links/target"), &a), 0);
    ASSERT_EQ(stat_of(m.at("/links/hard"), &b), 0);
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_EQ(a.nlink, 2u);
    // The 4096-byte target read whole, across metadata blocks.
    EXPECT_TRUE(link_page(m.at("/links/long"), 4096) == std::string(4096, 't'));
}

TEST(SquashfsStatfs, ReportsTheImage)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    auto bytes = image_bytes("xz128k");
    u64 bytes_used = 0;
    for (int i = 7; i >= 0; i--)
        bytes_used = bytes_used << 8 | bytes[40 + size_t(i)];
    u32 inodes = u32(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | u32(bytes[7]) << 24);
    path p;
    ASSERT_EQ(kern_path(m.at("/").c_str(), 0, &p), 0);
    kstatfs st{};
    ASSERT_EQ(vfs_statfs(&p, &st), 0);
    path_put(&p);
    EXPECT_EQ(st.f_type, 0x73717368u);
    EXPECT_EQ(st.f_bsize, 131072);
    EXPECT_EQ(st.f_blocks, ((bytes_used - 1) >> 17) + 1);
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_EQ(st.f_bavail, 0u);
    EXPECT_EQ(st.f_files, inodes);
    EXPECT_EQ(st.f_namelen, 256);
    EXPECT_EQ(u32(st.f_fsid.val[0]), new_encode_dev(m.disk().devt()));
}

}  // namespace
