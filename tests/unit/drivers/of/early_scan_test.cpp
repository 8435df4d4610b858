// The early scans of the flat tree: the chosen node (command line, initrd,
// random seed) and the reserved regions, on copies of a dtc-compiled board
// tree edited with libfdt.
#include <orvek/libfdt.h>

#include "of_fixture.h"
#include "../../lib/test_support.h"
#include "support/own_process.h"

#include <orvek/device.h>
#include <orvek/earlycon.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/memblock.h>
#include <orvek/sysfs.h>
#include <orvek/random.h>
#include <orvek/start.h>

#include <cstring>
#include <optional>

namespace {

// A copy of the reference tree with room to edit.
std::vector<char> editable_tree()
{
    std::vector<char> blob = oftest::read_file(oftest::fixture("mpc8544ds.dtb"));
    // fdt_open_into copies the tree and records the larger buffer as its total size, which gives
    // later fdt_setprop calls 16384 spare bytes to grow into. A checksum over fdt_totalsize
    // therefore covers the spare bytes too.
    std::vector<char> room(blob.size() + 16384);
    EXPECT_EQ(fdt_open_into(blob.data(), room.data(), int(room.size())), 0);
    return room;
}

// Looked up afresh at each use, since an edit to the tree can shift node offsets. Without the node
// the result is a negative libfdt error, not an offset.
int chosen(std::vector<char>& blob) { return fdt_path_offset(blob.data(), "/chosen"); }

// With terminated set, the length grows by one and takes in the zero that c_str() supplies:
// "quiet" is stored as 6 bytes, or as 5 without it. A failed assertion leaves only this helper,
// and the calling test goes on.
void set_text(std::vector<char>& blob, const char* name, const std::string& value, bool terminated = true)
{
    ASSERT_EQ(fdt_setprop(blob.data(), chosen(blob), name, value.c_str(), int(value.size() + terminated)), 0);
}

// The scan takes no blob, so the verify call before it is what selects the tree to read. The
// buffer is static and cleared on each call, so no text from an earlier scan can pass for this
// one's result; the caller gets a copy as a string.
std::string scan_chosen(std::vector<char>& blob)
{
    EXPECT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
    static char cmdline[orvek::COMMAND_LINE_SIZE];
    std::memset(cmdline, 0, sizeof cmdline);
    EXPECT_EQ(orvek::early_init_dt_scan_chosen(cmdline), 0);
    return cmdline;
}

TEST(ChosenScan, CommandLineRules)
{
    // An override replaces both other properties, an append is joined on without any separator of
    // its own (hence the leading blank in " quiet"), and an append alone is enough to keep the
    // built-in line out. Empty bootargs count as none.
    struct {
        const char* name;
        std::optional<std::string> bootargs, append, override_;
        const char* want;
    } cases[] = {
        {"bootargs alone", "root=/dev/mtdblock2", {}, {}, "root=/dev/mtdblock2"},
        {"appended", "root=/dev/mtdblock2", " quiet", {}, "root=/dev/mtdblock2 quiet"},
        {"overridden", "root=/dev/mtdblock2", " quiet", "console=ttyS1", "console=ttyS1"},
        {"append alone", {}, "quiet", {}, "quiet"},
        {"none", {}, {}, {}, "console=ttyS0,115200"},
        {"empty bootargs", "", {}, {}, "console=ttyS0,115200"},
    };
    for (const auto& c : cases) {
        std::vector<char> blob = editable_tree();
        // Removes whatever the board tree brings along, so that the rows without bootargs really
        // have none. The result is not checked, as a missing property is fine here.
        fdt_delprop(blob.data(), chosen(blob), "bootargs");
        // The optional tells an absent property from an empty one: "" is still written, as a
        // single zero byte.
        if (c.bootargs)
            set_text(blob, "bootargs", *c.bootargs);
        if (c.append)
            set_text(blob, "bootargs-append", *c.append);
        if (c.override_)
            set_text(blob, "bootargs-override", *c.override_);
        EXPECT_EQ(scan_chosen(blob), c.want) << c.name;
    }
}

TEST(ChosenScan, WithoutChosenTheBuiltInCommandLineApplies)
{
    std::vector<char> blob = editable_tree();
    // The scan must still return 0 with the whole node gone, which scan_chosen checks on the way.
    ASSERT_EQ(fdt_del_node(blob.data(), chosen(blob)), 0);
    EXPECT_EQ(scan_chosen(blob), "console=ttyS0,115200");
}

TEST(ChosenScan, LongAndUnterminatedBootargsAreCut)
{
    std::vector<char> blob = editable_tree();
    // The stored property is 3001 bytes; 2047 of them survive, leaving room for the terminating
    // zero.
    set_text(blob, "bootargs", std::string(3000, 'a'));
    EXPECT_EQ(scan_chosen(blob), std::string(2047, 'a'));

    // The property is now exactly the 13 characters of the text. The copy stops at the property's
    // length and gives its last byte to the zero, so 12 characters are left and the "0" is lost.
    set_text(blob, "bootargs", "console=ttyS0", false);
    EXPECT_EQ(scan_chosen(blob), "console=ttyS") << "the last byte makes room for the zero";

    // The 2040 bytes leave room for 7 more before the zero: the blank, "quiet" and the next blank.
    // "splash" no longer fits, and the append is cut rather than dropped.
    set_text(blob, "bootargs", std::string(2040, 'b'));
    set_text(blob, "bootargs-append", " quiet splash");
    EXPECT_EQ(scan_chosen(blob), std::string(2040, 'b') + " quiet ") << "2047 bytes and the zero";
}

TEST(ChosenScan, InitrdBounds)
{
    // The end address is exclusive, so 0x2100000 less 0x2000000 gives a size of 0x100000. With two
    // cells the high word comes first. A pair that makes no sense, or lacks its end, must leave
    // start and size at zero.
    struct {
        const char* name;
        std::vector<orvek::u32> start, end;
        orvek::phys_addr_t want_start;
        unsigned long want_size;
    } cases[] = {
        {"one cell each", {0x2000000}, {0x2100000}, 0x2000000, 0x100000},
        {"two cells each", {0, 0x3000000}, {0, 0x3000800}, 0x3000000, 0x800},
        {"end below start", {0x2000000}, {0x1000000}, 0, 0},
        {"no end", {0x2000000}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<char> blob = editable_tree();
        // Writes the cells in the big-endian order of a flat tree, by swapping them on a
        // little-endian host. An empty list writes no property at all, which is how the "no end"
        // row is made.
        auto put = [&](const char* name, const std::vector<orvek::u32>& cells) {
            std::vector<orvek::u32> be;
            for (orvek::u32 v : cells)
                be.push_back(__builtin_bswap32(v));
            if (!cells.empty()) {
                ASSERT_EQ(fdt_setprop(blob.data(), chosen(blob), name, be.data(), int(4 * be.size())), 0);
            }
        };
        put("orvek,initrd-start", c.start);
        put("orvek,initrd-end", c.end);
        // These globals outlive a case. Without the reset, the refused rows could find the values
        // of an earlier, accepted one.
        orvek::phys_initrd_start = 0;
        orvek::phys_initrd_size = 0;
        scan_chosen(blob);
        EXPECT_EQ(orvek::phys_initrd_start, c.want_start) << c.name;
        EXPECT_EQ(orvek::phys_initrd_size, c.want_size) << c.name;
        if (c.want_size) {
            // The virtual start is the physical one plus the kernel's offset: 0x2000000 becomes
            // 0xc2000000. It is checked just for accepted rows, since the loop does not reset it.
            EXPECT_EQ(orvek::initrd_start, c.want_start + 0xc0000000ul) << c.name;
            EXPECT_EQ(orvek::initrd_below_start_ok, 1) << c.name;
        }
    }
    // Leaves no initrd behind for tests that run later in the same process.
    orvek::phys_initrd_start = 0;
    orvek::phys_initrd_size = 0;
}

// CRC-32, most significant bit first, written out here to check the tree's.
orvek::u32 crc32_msb(const std::vector<char>& blob, size_t len)
{
    // Starts from all ones and returns the register without a final inversion; a variant that
    // inverts or reflects bits would not agree with of_flat_tree_crc.
    orvek::u32 crc = ~0u;
    for (size_t i = 0; i < len; i++) {
        crc ^= orvek::u32(static_cast<unsigned char>(blob[i])) << 24;
        // One step per bit: when the top bit is set it is shifted out and the polynomial is folded
        // in. A register of 0x80000000 thus becomes 0x04C11DB7.
        for (int b = 0; b < 8; b++)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(ChosenScan, TheRandomSeedLeavesTheTreeAndTheChecksumFollows)
{
    std::vector<char> blob = editable_tree();
    const char seed[] = "0123456789abcdef0123456789abcdef";
    // The length is 32 and not sizeof seed, which would add the literal's zero as a 33rd byte.
    ASSERT_EQ(fdt_setprop(blob.data(), chosen(blob), "rng-seed", seed, 32), 0);
    ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
    EXPECT_EQ(orvek::of_flat_tree_crc, crc32_msb(blob, fdt_totalsize(blob.data())));
    // scan_chosen verifies the blob again, but the bytes are still the same then, so any
    // difference from this value comes from the scan itself.
    orvek::u32 before = orvek::of_flat_tree_crc;
    scan_chosen(blob);
    EXPECT_EQ(fdt_getprop(blob.data(), chosen(blob), "rng-seed", nullptr), nullptr);
    // A property that can no longer be looked up may still have its bytes lying in the buffer, so
    // the whole buffer is searched, spare room included. The bound keeps the last comparison
    // inside it.
    for (size_t i = 0; i + 32 <= blob.size(); i++)
        ASSERT_NE(std::memcmp(blob.data() + i, seed, 32), 0) << "the seed's bytes are gone";
    EXPECT_NE(orvek::of_flat_tree_crc, before);
    // A stale checksum would make of_fdt_raw_init take the tree for one changed after its check,
    // and it would not publish it.
    EXPECT_EQ(orvek::of_flat_tree_crc, crc32_msb(blob, fdt_totalsize(blob.data())));
    EXPECT_TRUE(orvek::rng_is_initialized());
}

// The reserved-memory table is filled once in a boot, from the tree the boot
// loader gave (its names point into it): the case runs in a process of its
// own.
TEST(ReservedMemory, MalformedNodesAreReportedAndTheReservationBlockStillCounts)
{
    if (test_support::ran_in_own_process())
        return;
    // Far above RAM, so that nothing the test platform uses is touched.
    constexpr orvek::u64 rsv_base = 0x60000000, rsv_size = 0x1000;
    // The first round gives the node one size cell, which is refused as a format; the second gives
    // it two, which is accepted, so that its children are judged one by one.
    for (bool good_root : {false, true}) {
        std::vector<char> blob = editable_tree();
        ASSERT_EQ(fdt_add_mem_rsv(blob.data(), rsv_base, rsv_size), 0);
        int rm = fdt_add_subnode(blob.data(), 0, "reserved-memory");
        ASSERT_GE(rm, 0);
        ASSERT_EQ(fdt_setprop_u32(blob.data(), rm, "#address-cells", 2), 0);
        ASSERT_EQ(fdt_setprop_u32(blob.data(), rm, "#size-cells", good_root ? 2 : 1), 0);
        ASSERT_EQ(fdt_setprop(blob.data(), rm, "ranges", nullptr, 0), 0);
        // libfdt puts a new subnode right after its parent's properties. Hence rm stays valid,
        // while adding the good node moves this one and makes the offset in bad stale; it is not
        // used after that point.
        int bad = fdt_add_subnode(blob.data(), rm, "bad@61000000");
        // Two address and two size cells make an entry of 16 bytes. These 20 bytes are not a whole
        // number of entries, whereas the four cells below read as base 0x62000000 and size 0x2000.
        const orvek::u32 five_cells[] = {0, __builtin_bswap32(0x61000000), 0, 0, __builtin_bswap32(0x1000)};
        ASSERT_EQ(fdt_setprop(blob.data(), bad, "reg", five_cells, sizeof five_cells), 0);
        int good = fdt_add_subnode(blob.data(), rm, "good@62000000");
        const orvek::u32 four_cells[] = {0, __builtin_bswap32(0x62000000), 0, __builtin_bswap32(0x2000)};
        ASSERT_EQ(fdt_setprop(blob.data(), good, "reg", four_cells, sizeof four_cells), 0);

        libtest::log_capture log;
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::early_init_dt_scan_root();
        orvek::early_init_fdt_scan_reserved_mem();
        const std::string& text = log.text();
        // The entry from the reservation block holds in both rounds, even when the whole node is
        // ignored.
        EXPECT_TRUE(orvek::memblock_is_region_reserved(rsv_base, rsv_size)) << good_root;
        if (!good_root) {
            EXPECT_NE(text.find("OF: fdt: Reserved memory: unsupported node format, ignoring"), std::string::npos)
                << text;
            // An ignored node's children are not looked at: no complaint about the bad one, and no
            // reservation for the good one either.
            EXPECT_EQ(text.find("invalid reg"), std::string::npos) << text;
            EXPECT_FALSE(orvek::memblock_is_region_reserved(0x62000000, 0x2000));
        } else {
            EXPECT_NE(text.find("OF: fdt: Reserved memory: invalid reg property in 'bad@61000000', skipping node."),
                      std::string::npos)
                << text;
            EXPECT_FALSE(orvek::memblock_is_region_reserved(0x61000000, 0x1000));
            EXPECT_TRUE(orvek::memblock_is_region_reserved(0x62000000, 0x2000));
        }
        // Both rounds share one process. A region left reserved by the first would let the second
        // round's checks pass without its scan doing anything.
        orvek::memblock_phys_free(0x62000000, 0x2000);
        orvek::memblock_phys_free(rsv_base, rsv_size);
    }
}

}  // namespace

namespace {

// /sys/firmware/fdt is not made for a blob that changed after its check,
// and shows the checked blob byte for byte, for its owner only. The file is
// made once in a boot: the case has a process of its own.
TEST(RawBlob, PublishedUnderFirmwareUnlessItsCrcChanged)
{
    if (test_support::ran_in_own_process())
        return;
    // The file is placed under this object, which may not have been made yet in this process.
    if (!orvek::firmware_kobj) {
        ASSERT_EQ(orvek::firmware_init(), 0);
    }
    std::vector<char> blob = editable_tree();
    char buf[64];
    {
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        // The edit must come after the verify call: the recorded checksum then no longer fits the
        // bytes. The refusal is only logged, and the init call still returns 0.
        set_text(blob, "bootargs", "changed behind the check");
        libtest::log_capture log;
        EXPECT_EQ(orvek::of_fdt_raw_init(), 0);
        EXPECT_NE(log.text().find("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed"), std::string::npos);
        EXPECT_EQ(orvek::sysfs_read_file("/sys/firmware/fdt", buf, sizeof buf), -ENOENT);
    }
    // The board tree as dtc made it (the stand-in sysfs reads at most a
    // page at once).
    blob = oftest::read_file(oftest::fixture("mpc8544ds.dtb"));
    // The assignment replaces the buffer's contents and may move it, so the new bytes have to be
    // verified before they can be published.
    ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
    ASSERT_EQ(orvek::of_fdt_raw_init(), 0);
    size_t size = fdt_totalsize(blob.data());
    // The 64 extra bytes would let a file longer than the blob show itself in the returned count.
    std::vector<char> shown(size + 64);
    ASSERT_EQ(orvek::sysfs_read_file("/sys/firmware/fdt", shown.data(), shown.size()), ssize_t(size));
    EXPECT_EQ(std::memcmp(shown.data(), blob.data(), size), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/firmware/fdt") & 0777, 0400);
}

}  // namespace

namespace {

// The chosen node's console path: missing or empty paths, a path naming no
// node, and a node whose kind no early console can drive.
TEST(ChosenStdout, PathRules)
{
    // A missing or empty path is an error, but a path that names no node is only logged and gives
    // 0. The message shows the path without its options, cut at the colon. The /cpus row has a
    // node, but no driver for it, hence -ENODEV.
    struct {
        const char* name;
        const char* prop;  // null: neither property
        const char* value;
        int want;
        const char* logged;
    } cases[] = {
        {"no path", nullptr, nullptr, -ENOENT, nullptr},
        {"empty path", "stdout-path", "", -ENOENT, nullptr},
        {"no such node", "stdout-path", "/soc/nothing@1:115200", 0, "OF: fdt: earlycon: stdout-path /soc/nothing@1 not found"},
        {"alternate name", "orvek,stdout-path", "/soc/nothing@2", 0, "OF: fdt: earlycon: stdout-path /soc/nothing@2 not found"},
        {"a node no early console drives", "stdout-path", "/cpus:115200n8", -ENODEV, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<char> blob = editable_tree();
        // Both property names are cleared, so that only the one the row sets can supply a path.
        fdt_delprop(blob.data(), chosen(blob), "stdout-path");
        fdt_delprop(blob.data(), chosen(blob), "orvek,stdout-path");
        if (c.prop) {
            ASSERT_EQ(fdt_setprop_string(blob.data(), chosen(blob), c.prop, c.value), 0) << c.name;
        }
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        libtest::log_capture log;
        EXPECT_EQ(orvek::early_init_dt_scan_chosen_stdout(), c.want) << c.name;
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
        }
    }
}

}  // namespace
