// Partition tables from the device tree: every board tree of
// arch/powerpc/boot/dts gives the partitions fdtget reads from its blob, and
// small trees give the cases of the two bindings.
#include <map>

#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/slab.h>

#include "lib/test_support.h"
#include "mtd_support.h"
#include "parsers/ofpart.h"


namespace {

using namespace mtdtest;
using orvek::device_node;
using orvek::mtd_partition;

// A blob unflattened beside the boot tree, kept for the program's life in
// 8-byte aligned storage, as the boot loader hands a blob over.
device_node* detached_tree(const std::string& file)
{
    // When the outer vector grows it moves the inner ones, and their heap buffers stay where they
    // are, so trees unflattened earlier remain valid.
    static std::vector<std::vector<unsigned long long>> blobs;
    std::vector<u8> bytes = read_fixture(file);
    // Rounds up to whole 8-byte words: 13 bytes take two words, and the unused tail is zero.
    blobs.emplace_back((bytes.size() + 7) / 8);
    std::memcpy(blobs.back().data(), bytes.data(), bytes.size());
    device_node* root = nullptr;
    orvek::of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(blobs.back().data()), nullptr, &root);
    EXPECT_NE(root, nullptr) << file;
    return root;
}

// Walks down from the root one path component at a time. Names are compared whole, unit address
// included, so "config" does not find "config@40000". A missing component gives null and ends the
// walk; "/" gives the root.
device_node* at_path(device_node* root, const std::string& path)
{
    device_node* np = root;
    size_t pos = 1;
    while (np && pos < path.size()) {
        size_t next = path.find('/', pos);
        std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        device_node* child = nullptr;
        for (device_node* c = np->child; c; c = c->sibling)
            if (part == c->node_name)
                child = c;
        np = child;
        pos = next == std::string::npos ? path.size() : next + 1;
    }
    return np;
}

class DeviceTreePartitions : public Registry {};

TEST_F(DeviceTreePartitions, EachBoardTreeGivesWhatFdtgetReads)
{
    for (const char* board : {"mpc8544ds", "tl-wdr4900-v1", "br200-wp", "ws-ap3715i", "firebox-t10", "red-15w-rev1"}) {
        SCOPED_TRACE(board);
        device_node* root = detached_tree(std::string(board) + ".dtb");
        std::ifstream lst(std::string(ORVEK_MTD_FIXTURES) + "/" + board + ".parts");
        std::map<std::string, std::vector<listed>> want;
        std::map<std::string, std::vector<bool>> want_rw;
        std::string flash, name, rw;
        u64 off, size;
        // Each entry holds the flash's node path, partition name, offset and size in hex, and the
        // access word. Entries are grouped by flash path because a board may have more than one
        // flash.
        while (lst >> flash >> name >> std::hex >> off >> size >> std::dec >> rw) {
            want[flash].push_back({name, off, size});
            want_rw[flash].push_back(rw == "rw");
        }
        // A listing that could not be opened would leave the map empty, and the loop below would
        // then pass without checking anything.
        ASSERT_FALSE(want.empty()) << "every board has its flash partitions";
        for (auto& [path, parts] : want) {
            device_node* np = at_path(root, path);
            ASSERT_NE(np, nullptr) << path;
            ram_flash* f = chip(board_chip(), "flash");
            // The node is the one link to the tree: registration has to find the partitions
            // through it, as no parser is called directly here.
            f->mtd.dev.of_node = np;
            ASSERT_EQ(register_chip(f), 0);
            std::vector<listed> got = registered();
            EXPECT_EQ(got, parts);
            // The wanted entries are built from name, offset and size alone, so write access is
            // compared separately. The comparison above does not stop the test, hence the bound on
            // both lengths.
            for (size_t i = 0; i < got.size() && i < parts.size(); i++) {
                EXPECT_EQ(got[i].writeable, want_rw[path][i]) << got[i];
            }
            // Unregisters this flash, or registered() would list its partitions with those of the
            // next one. The framework calls TearDown() again after the test, so it must bear a
            // second call.
            TearDown();
        }
    }
}

// One parser call's outcome: the count or negative error it returned, and copies of the entries.
struct parsed {
    int ret;
    std::vector<mtd_partition> parts;
};

parsed parse(int (*fn)(mtd_device*, const mtd_partition**, void*), device_node* np)
{
    ram_flash f;
    f.mtd.dev.of_node = np;
    const mtd_partition* parts = nullptr;
    parsed r;
    r.ret = fn(&f.mtd, &parts, nullptr);
    // A zero or negative result skips both the copying and the kfree(). With a positive one the
    // caller owns the array. The copies still hold the parser's name pointers, so the names must
    // not live inside that array.
    for (int i = 0; i < r.ret; i++)
        r.parts.push_back(parts[i]);
    if (r.ret > 0)
        orvek::kfree(parts);
    return r;
}

TEST_F(DeviceTreePartitions, TheBindingCases)
{
    device_node* root = detached_tree("ofpart_cases.dtb");
    libtest::log_capture log;

    parsed d = parse(orvek::parse_fixed_partitions, at_path(root, "/dedicated"));
    ASSERT_EQ(d.ret, 2);
    EXPECT_STREQ(d.parts[0].name, "boot") << "the label";
    EXPECT_EQ(d.parts[0].size, 0x40000u);
    EXPECT_EQ(d.parts[0].mask_flags, 0u);
    EXPECT_STREQ(d.parts[1].name, "config") << "the node name without unit address";
    EXPECT_EQ(d.parts[1].offset, 0x40000u);
    EXPECT_EQ(d.parts[1].size, 0x10000u);
    // These are flags to be taken away, so this partition ends up read-only and locked.
    EXPECT_EQ(d.parts[1].mask_flags, orvek::MTD_WRITEABLE | orvek::MTD_POWERUP_LOCK);
    EXPECT_EQ(d.parts[1].of_node, at_path(root, "/dedicated/partitions/config@40000"));

    EXPECT_EQ(parse(orvek::parse_fixed_partitions, at_path(root, "/unmatched")).ret, 0)
        << "a dedicated container must match the table";
    EXPECT_EQ(parse(orvek::parse_fixed_partitions, at_path(root, "/quirked")).ret, 1)
        << "the quirk's result is not looked at";

    log.clear();
    parsed fb = parse(orvek::parse_fixed_partitions, at_path(root, "/fallback"));
    ASSERT_EQ(fb.ret, 2) << "nodes with compatible or without reg are no partitions";
    EXPECT_EQ(fb.parts[1].offset, 0x20000u);
    EXPECT_EQ(fb.parts[1].size, 0x20000u);
    size_t warnings = 0;
    // Moving one character past each match lets find() go on to the next message instead of
    // finding the same one again.
    for (size_t at = 0; (at = log.text().find("#size-cells is wrongly set to <0>, assuming <1>", at)) != std::string::npos;
         at++)
        warnings++;
    EXPECT_EQ(warnings, 2u) << "once per child";

    log.clear();
    EXPECT_EQ(parse(orvek::parse_fixed_partitions, at_path(root, "/missing-reg")).ret, -EINVAL);
    EXPECT_NE(log.text().find(": error parsing ofpart partition"), std::string::npos);
    EXPECT_EQ(parse(orvek::parse_fixed_partitions, at_path(root, "/short-reg")).ret, -EINVAL);

    parsed w = parse(orvek::parse_fixed_partitions, at_path(root, "/wide"));
    ASSERT_EQ(w.ret, 1);
    // 4 GiB, one more than 32 bits can hold, so both address cells must have been joined.
    EXPECT_EQ(w.parts[0].offset, 0x100000000ull);
    EXPECT_EQ(w.parts[0].add_flags, orvek::MTD_SLC_ON_MLC_EMULATION);

    // A device without a node has no partitions, which is not an error.
    EXPECT_EQ(parse(orvek::parse_fixed_partitions, nullptr).ret, 0);

    log.clear();
    parsed old = parse(orvek::parse_ofoldpart_partitions, at_path(root, "/obsolete"));
    ASSERT_EQ(old.ret, 2);
    EXPECT_STREQ(old.parts[0].name, "boot");
    EXPECT_EQ(old.parts[0].size, 0x40000u);
    EXPECT_EQ(old.parts[0].mask_flags, orvek::MTD_WRITEABLE);
    EXPECT_STREQ(old.parts[1].name, "unnamed");
    EXPECT_EQ(old.parts[1].offset, 0x40000u);
    // It starts where "boot" ends, and 0x40000 + 0x3c0000 = 0x400000, so the two cover 4 MiB
    // without a gap.
    EXPECT_EQ(old.parts[1].size, 0x3c0000u);
    EXPECT_NE(log.text().find("Device tree uses obsolete partition map binding: "), std::string::npos);
    // The parser of the old binding must leave a node with a dedicated container alone.
    EXPECT_EQ(parse(orvek::parse_ofoldpart_partitions, at_path(root, "/dedicated")).ret, 0);
}

}  // namespace
