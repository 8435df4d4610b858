// Images made by mkfs.jffs2 (plain, with summaries, padded) from a tree on
// the build host, mounted through the VFS: the mounted tree is the tree they
// were made from (types, modes, owners, sizes, link counts, contents and
// link targets), also after a file is added and the medium mounted again.
#include <sys/stat.h>

#include <filesystem>

#include "jffs2_support.h"
#include "vfs_support.h"

namespace {

using namespace jffs2_vfs_test;
namespace stdfs = std::filesystem;

const std::string IMG_MNT = "/mnt/jffs2img";

superblock* jffs2_test_sb(const std::string& dir)
{
    orvek::path p;
    if (kern_path(dir.c_str(), 0, &p))
        return nullptr;
    superblock* s = p.dentry->d_sb;
    path_put(&p);
    return s;
}

// The host tree as a snapshot: directories count their subdirectories.
void host_snapshot(const std::string& root, const std::string& rel, tree* t)
{
    for (const auto& e : stdfs::directory_iterator(root + rel)) {
        std::string r = rel + "/" + e.path().filename().string();
        struct ::stat st;
        ASSERT_EQ(::lstat((root + r).c_str(), &st), 0);
        node_state s;
        s.mode = st.st_mode;
        s.nlink = unsigned(st.st_nlink);
        if (S_ISREG(st.st_mode)) {
            s.size = st.st_size;
            std::vector<u8> bytes = jffs2_test::read_file(root + r);
            s.data.assign(bytes.begin(), bytes.end());
        } else if (S_ISLNK(st.st_mode)) {
            s.size = st.st_size;
            s.data = stdfs::read_symlink(root + r).string();
        }
        if (S_ISDIR(st.st_mode)) {
            unsigned subdirs = 0;
            for (const auto& c : stdfs::directory_iterator(root + r))
                subdirs += c.is_directory() && !c.is_symlink();
            s.nlink = 2 + subdirs;
        }
        (*t)[r] = s;
        if (S_ISDIR(st.st_mode))
            host_snapshot(root, r, t);
    }
}

TEST(jffs2_images, mounted_trees_are_the_trees_they_were_made_from)
{
    const char* images[] = {"nor64_none", "nor64_none_sum", "nor64_pad"};
    tree want;
    host_snapshot(std::string(ORVEK_JFFS2_IMAGES) + "/tree", "", &want);
    ASSERT_GT(want.size(), 5u);
    for (const char* name : images) {
        SCOPED_TRACE(name);
        std::vector<u8> img = jffs2_test::read_file(std::string(ORVEK_JFFS2_IMAGES) + "/" + name + ".img");
        ASSERT_FALSE(img.empty());
        flash_dev dev("jffs2img", 16);
        // The image over the erased chip; the blocks after it are free.
        std::memcpy(dev.chip.data.data(), img.data(), img.size());
        for (size_t b = (img.size() + 0xffff) / 0x10000; b < 16; b++)
            std::memcpy(&dev.chip.data[b * 0x10000], jffs2_test::cleanmarker().data(), 12);
        if (img.size() % 0x10000)
            std::memset(&dev.chip.data[img.size()], 0xff, 0x10000 - img.size() % 0x10000);
        ASSERT_EQ(mount_at("mtd:jffs2img", IMG_MNT, "jffs2", ""), 0);
        tree got = snapshot(IMG_MNT);
        EXPECT_EQ(got, want) << describe(got) << "---- wanted\n" << describe(want);
        // Owners come through as stored.
        kstat st{};
        ASSERT_EQ(init_stat((IMG_MNT + "/dir").c_str(), &st, 0), 0);
        EXPECT_EQ(st.uid, 1001u);
        EXPECT_EQ(st.gid, 101u);
        ASSERT_EQ(write_at(IMG_MNT + "/dir/added", 0, "added"), 0);
        EXPECT_EQ(umount_at(IMG_MNT), 0);
        ASSERT_EQ(mount_at("mtd:jffs2img", IMG_MNT, "jffs2", ""), 0);
        got = snapshot(IMG_MNT);
        want["/dir/added"] = node_state{S_IFREG | 0644, 5, 1, 0, "added"};
        EXPECT_EQ(got, want) << describe(got);
        want.erase("/dir/added");
        EXPECT_EQ(umount_at(IMG_MNT), 0);
        EXPECT_EQ(jffs2dump_faults(dev.chip.data), "");
    }
}

}  // namespace

namespace {

TEST(jffs2_images, a_nand_image_mounts_read_only_and_matches_its_tree)
{
    tree want;
    host_snapshot(std::string(ORVEK_JFFS2_IMAGES) + "/tree", "", &want);
    for (const char* name : {"nand128_none", "nand128_none_sum"}) {
        SCOPED_TRACE(name);
        std::vector<u8> img = jffs2_test::read_file(std::string(ORVEK_JFFS2_IMAGES) + "/" + name + ".img");
        ASSERT_FALSE(img.empty());
        flash_dev dev("jffs2nand", 8, 0x20000, true);
        ASSERT_TRUE(dev.registered);
        std::memcpy(dev.chip.data.data(), img.data(), img.size());
        ASSERT_EQ(mount_at("mtd:jffs2nand", IMG_MNT, "jffs2", "", MS_RDONLY), 0);
        // The cleanmarkers of NAND live out of band.
        EXPECT_EQ(JFFS2_SB_INFO(jffs2_test_sb(IMG_MNT))->cleanmarker_size, 0u);
        tree got = snapshot(IMG_MNT);
        EXPECT_EQ(got, want) << describe(got);
        EXPECT_EQ(write_at(IMG_MNT + "/new", 0, "x"), -EROFS);
        EXPECT_EQ(umount_at(IMG_MNT), 0);
    }
}

}  // namespace
