// The firmware-image split on images laid out as the boards' firmware, made
// by mkimage, mksquashfs, mkfs.jffs2 and ubinize (tests/fixtures/flash/
// make-firmware): each image gives the partitions its layout says, at their
// offsets, and only those; the root device is the "rootfs" partition.
#include <algorithm>

#include <orvek/kdev_t.h>

#include <orvek/of.h>

#include "lib/test_support.h"
#include "mtd_support.h"

namespace {

using namespace mtdtest;

// What the index expects of one image: its file name under "firmware/" and its partitions, in the
// order the index lists them.
struct firmware_image {
    std::string file;
    std::vector<listed> parts;
};

// Reads the index word by word. "image" opens a new entry and "part" adds to the entry opened
// last, so an "image" has to come before the first "part"; other words are skipped.
std::vector<firmware_image> firmware_index()
{
    std::vector<firmware_image> images;
    std::ifstream in(std::string(ORVEK_MTD_FIXTURES) + "/firmware/index");
    EXPECT_TRUE(in);
    std::string word;
    while (in >> word) {
        if (word == "image") {
            images.emplace_back();
            in >> images.back().file;
        } else if (word == "part") {
            // Offset and size are hexadecimal in the index; the stream goes back to decimal once
            // they are read.
            listed l{};
            in >> l.name >> std::hex >> l.offset >> l.size >> std::dec;
            images.back().parts.push_back(l);
        }
    }
    return images;
}

// The name breaks ties because partitions can overlap: "kernel" (0x50000) and "rootfs" (0x770000)
// together are as large as "firmware" (0x7c0000), so a parent and its first child can share an
// offset.
bool by_place(const listed& a, const listed& b)
{
    return a.offset != b.offset ? a.offset < b.offset : a.name < b.name;
}

class Split : public Registry {};

TEST_F(Split, EachImageGivesThePartitionsOfItsLayout)
{
    std::vector<firmware_image> images = firmware_index();
    // Without this, an empty or truncated index would let the loop pass with little or nothing
    // compared.
    ASSERT_GE(images.size(), 10u);
    for (const firmware_image& img : images) {
        SCOPED_TRACE(img.file);
        ram_flash* f = chip(board_chip(), "board-flash");
        f->load(read_fixture("firmware/" + img.file));
        // Copied after loading and before registering, so that a write by the parsers shows up in
        // the comparison below.
        std::vector<u8> before = f->data;
        libtest::log_capture log;
        ASSERT_EQ(register_chip(f, board_parts, 3), 0);
        std::vector<listed> got = registered();
        std::vector<listed> want = img.parts;
        std::sort(got.begin(), got.end(), by_place);
        std::sort(want.begin(), want.end(), by_place);
        EXPECT_EQ(got, want);
        // The limit is the end of the flash: "firmware" with 0x7c0000 bytes plus "config" and
        // "loader" with 0x20000 each make 0x800000.
        for (const listed& l : got) {
            EXPECT_LE(l.offset + l.size, 0x800000u) << l;
        }
        EXPECT_EQ(f->data, before) << "parsing only reads";

        mtd_device* rootfs = find("rootfs");
        if (rootfs) {
            EXPECT_EQ(orvek::root_dev_number, orvek::MKDEV(31, unsigned(rootfs->index)));
            EXPECT_NE(log.text().find("mtd: setting mtd" + std::to_string(rootfs->index) + " (rootfs) as root device"),
                      std::string::npos);
        } else {
            // This needs the root device number to be zero again at the start of each round.
            EXPECT_EQ(orvek::root_dev_number, 0u);
        }
        mtd_device* loader = find("loader");
        ASSERT_NE(loader, nullptr);
        EXPECT_FALSE(loader->flags & orvek::MTD_WRITEABLE);
        // Called by hand so that the next image starts without this one's partitions, which
        // registered() would also return. The framework calls it once more after the test, so it
        // has to bear running twice.
        TearDown();
    }
}

TEST_F(Split, ProcMtdListsTheSplitPartitionsInNumberOrder)
{
    ram_flash* f = chip(board_chip(), "board-flash");
    f->load(read_fixture("firmware/uimage-squashfs.bin"));
    ASSERT_EQ(register_chip(f, board_parts, 3), 0);
    std::string text = proc_mtd();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "dev:    size   erasesize  name\n");
    EXPECT_NE(text.find("mtd0: 007c0000 00010000 \"firmware\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mtd1: 00050000 00010000 \"kernel\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mtd2: 00770000 00010000 \"rootfs\"\n"), std::string::npos) << text;
    // The size of "rootfs_data" is left out of the match; that its line stands right before mtd4
    // is what gives it number 3.
    EXPECT_NE(text.find("\"rootfs_data\"\nmtd4: 00020000 00010000 \"config\"\n"
                        "mtd5: 00020000 00010000 \"loader\"\n"),
              std::string::npos)
        << text;
}

TEST_F(Split, OnlyTheFirstRootPartitionIsSplit)
{
    ram_flash* f = chip(board_chip(), "board-flash");
    f->load(read_fixture("firmware/uimage-squashfs.bin"));
    ASSERT_EQ(register_chip(f, board_parts, 3), 0);
    ASSERT_NE(find("rootfs_data"), nullptr);
    // A second chip with the same image: nothing is split any more.
    ram_flash* g = chip(board_chip(), "second-flash");
    g->load(read_fixture("firmware/uimage-squashfs.bin"));
    ASSERT_EQ(register_chip(g, board_parts, 3), 0);
    EXPECT_EQ(registered().size(), 9u) << "six on the first chip, three on the second";
}

TEST_F(Split, AFirmwarePartitionWithACompatibleNodeIsNotSplit)
{
    orvek::device_node* np = orvek::of_find_node_by_path("/flash-tests/chip@0");
    ASSERT_NE(np, nullptr);
    ram_flash* f = chip(board_chip(), "board-flash");
    f->load(read_fixture("firmware/uimage-squashfs.bin"));
    // A copy, so that the node set here does not reach the shared board_parts table used by the
    // other tests.
    orvek::mtd_partition parts[3] = {board_parts[0], board_parts[1], board_parts[2]};
    parts[0].of_node = np;  // a node with a "compatible" property
    ASSERT_EQ(register_chip(f, parts, 3), 0);
    EXPECT_EQ(registered().size(), 3u);
    EXPECT_EQ(find("kernel"), nullptr);
}

TEST_F(Split, ARootfsPartitionIsSplitWithoutANode)
{
    ram_flash* f = chip(board_chip(), "board-flash");
    std::vector<u8> image = read_fixture("firmware/uimage-squashfs.bin");
    // The SquashFS image of the layout at the start of a partition "rootfs".
    std::vector<u8> moved(image.begin() + 0x50000, image.end());
    // Dropping the first 0x50000 bytes, the kernel's share of the image, puts the SquashFS at
    // offset 0 of the flash and so at the start of "rootfs".
    f->load(moved);
    const orvek::mtd_partition parts[] = {{"rootfs", nullptr, 0x400000, 0, 0, 0, nullptr},
                                          {"data", nullptr, 0, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 2), 0);
    mtd_device* data = find("rootfs_data");
    ASSERT_NE(data, nullptr);
    // "rootfs" starts at 0, so the master offset is also the offset inside it: 0x20000 + 0x3e0000
    // = 0x400000, which means the data part runs to the end of "rootfs".
    EXPECT_EQ(orvek::mtd_get_master_ofs(data, 0), 0x20000u);
    EXPECT_EQ(data->size, 0x3e0000u);
}

}  // namespace
