// libfdt over a board tree compiled by dtc: header check, node and property
// walk, path and alias lookup, in-place updates and damaged blobs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <orvek/libfdt.h>

namespace {

// Binary mode keeps every byte as stored. If the file cannot be opened, the iterators start at the
// end and the result is an empty vector, which the size check in SetUp turns into a failure.
std::vector<char> read_blob()
{
    std::ifstream in(ORVEK_TEST_DTB, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a new fixture object for each test, so the tests that write into the tree
// start from a freshly read blob. The fdt pointer refers to the storage of blob, so blob must not
// be resized or reassigned while fdt is in use.
class FdtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        blob = read_blob();
        // A fatal failure here keeps the test body from running, so no test works on a null fdt.
        ASSERT_GT(blob.size(), 64u);
        fdt = blob.data();
    }
    std::string prop_string(int node, const char* name)
    {
        int len = 0;
        auto* p = static_cast<const char*>(fdt_getprop(fdt, node, name, &len));
        return p ? std::string(p, strnlen(p, len)) : std::string("<none>");
    }
    // The index counts 32-bit big-endian cells, so index 2 needs a value of at least 12 bytes. A
    // missing or shorter property gives 0xdeadbeef, which no caller expects.
    uint32_t prop_u32(int node, const char* name, int index = 0)
    {
        int len = 0;
        auto* p = static_cast<const fdt32_t*>(fdt_getprop(fdt, node, name, &len));
        if (!p || len < int(sizeof(fdt32_t)) * (index + 1))
            return 0xdeadbeef;
        return fdt32_to_cpu(p[index]);
    }
    std::vector<char> blob;
    void* fdt = nullptr;
};

TEST_F(FdtTest, HeaderAndFullCheck)
{
    EXPECT_EQ(fdt_check_header(fdt), 0);
    EXPECT_EQ(fdt_totalsize(fdt), blob.size());
    EXPECT_EQ(fdt_check_full(fdt, blob.size()), 0);
}

TEST_F(FdtTest, PathLookupAndProperties)
{
    int root = fdt_path_offset(fdt, "/");
    ASSERT_GE(root, 0);
    EXPECT_EQ(prop_string(root, "model"), "test,board");
    EXPECT_EQ(fdt_address_cells(fdt, root), 2);
    EXPECT_EQ(fdt_size_cells(fdt, root), 1);
    EXPECT_EQ(fdt_stringlist_count(fdt, root, "compatible"), 2);
    // Zero means that the string is in the list; a mismatch or an error gives a nonzero value.
    EXPECT_EQ(fdt_node_check_compatible(fdt, root, "fsl,P1020RDB"), 0);

    int chosen = fdt_path_offset(fdt, "/chosen");
    ASSERT_GE(chosen, 0);
    EXPECT_EQ(prop_string(chosen, "bootargs"), "console=ttyS0,115200 root=/dev/mtdblock2");

    int mem = fdt_path_offset(fdt, "/memory@0");
    ASSERT_GE(mem, 0);
    EXPECT_EQ(prop_string(mem, "device_type"), "memory");
    // With two address cells and one size cell at the root, cells 0 and 1 of reg hold the address
    // and cell 2 the size, here 256 MiB.
    EXPECT_EQ(prop_u32(mem, "reg", 2), 0x10000000u);

    int cpu = fdt_path_offset(fdt, "/cpus/cpu@0");
    ASSERT_GE(cpu, 0);
    EXPECT_EQ(prop_u32(cpu, "clock-frequency"), 800000000u);
    // A failed lookup returns a negated error code in place of an offset, which is why the other
    // lookups are first checked to be at least 0.
    EXPECT_EQ(fdt_path_offset(fdt, "/cpus/cpu@7"), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_getprop(fdt, cpu, "no-such-property", nullptr), nullptr);
}

TEST_F(FdtTest, AliasResolvesToNode)
{
    // A path without a leading slash starts with an alias name, which libfdt looks up in /aliases.
    int serial = fdt_path_offset(fdt, "serial0");
    ASSERT_GE(serial, 0);
    EXPECT_EQ(serial, fdt_path_offset(fdt, "/soc@ffe00000/serial@4500"));
    char path[64];
    ASSERT_EQ(fdt_get_path(fdt, serial, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/soc@ffe00000/serial@4500");
    EXPECT_EQ(fdt_get_name(fdt, fdt_parent_offset(fdt, serial), nullptr), std::string("soc@ffe00000"));
}

TEST_F(FdtTest, WalkVisitsEveryNodeInOrder)
{
    std::vector<std::string> names;
    int depth = 0;
    // fdt_next_node updates depth as it enters and leaves nodes. Leaving the root takes it to -1,
    // and the loop must stop there, since a negative count would make a huge string of dashes.
    for (int node = 0; node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth))
        names.push_back(std::string(depth, '-') + fdt_get_name(fdt, node, nullptr));
    const std::vector<std::string> expect = {"",          "-aliases",       "-chosen",
                                             "-memory@0", "-cpus",          "--cpu@0",
                                             "--cpu@1",   "-soc@ffe00000", "--serial@4500",
                                             "--serial@4600"};
    EXPECT_EQ(names, expect);

    int serials = 0;
    // The search starts after the given offset, so -1 includes the root, and passing the last
    // match moves on to the next one.
    for (int n = fdt_node_offset_by_compatible(fdt, -1, "ns16550"); n >= 0;
         n = fdt_node_offset_by_compatible(fdt, n, "ns16550"))
        ++serials;
    EXPECT_EQ(serials, 2);

    int cpus = fdt_path_offset(fdt, "/cpus");
    std::vector<std::string> props;
    int cpu1 = fdt_subnode_offset(fdt, cpus, "cpu@1");
    int prop;
    fdt_for_each_property_offset(prop, fdt, cpu1)
    {
        const char* name = nullptr;
        fdt_getprop_by_offset(fdt, prop, &name, nullptr);
        props.push_back(name);
    }
    EXPECT_EQ(props, (std::vector<std::string>{"device_type", "reg", "status"}));
}

TEST_F(FdtTest, InPlaceSetAndNop)
{
    int serial = fdt_path_offset(fdt, "/soc@ffe00000/serial@4500");
    // Property values are stored big-endian and the setter copies raw bytes, so the number is
    // converted first.
    fdt32_t freq = cpu_to_fdt32(400000000);
    ASSERT_EQ(fdt_setprop_inplace(fdt, serial, "clock-frequency", &freq, sizeof(freq)), 0);
    EXPECT_EQ(prop_u32(serial, "clock-frequency"), 400000000u);
    // A value of another length does not fit in place.
    uint64_t wide = 0;
    EXPECT_EQ(fdt_setprop_inplace(fdt, serial, "clock-frequency", &wide, sizeof(wide)),
              -FDT_ERR_NOSPACE);

    int cpu1 = fdt_path_offset(fdt, "/cpus/cpu@1");
    // The property is overwritten with NOP tags, so nothing moves: cpu1 stays a valid offset and
    // the tree still fills blob.size() bytes.
    ASSERT_EQ(fdt_nop_property(fdt, cpu1, "status"), 0);
    EXPECT_EQ(fdt_getprop(fdt, cpu1, "status", nullptr), nullptr);
    EXPECT_EQ(fdt_check_full(fdt, blob.size()), 0);
}

TEST_F(FdtTest, GrowingSetpropAfterOpenInto)
{
    std::vector<char> room(blob.size() + 256);
    // The copy takes the whole buffer as its total size, which leaves free space for edits that
    // move data. The tree in blob stays as it was.
    ASSERT_EQ(fdt_open_into(fdt, room.data(), int(room.size())), 0);
    int chosen = fdt_path_offset(room.data(), "/chosen");
    ASSERT_EQ(fdt_setprop_string(room.data(), chosen, "bootargs", "console=ttyS0,115200 rootwait"), 0);
    int len = 0;
    auto* p = static_cast<const char*>(fdt_getprop(room.data(), chosen, "bootargs", &len));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "console=ttyS0,115200 rootwait");
}

TEST_F(FdtTest, DamagedBlobsAreRejected)
{
    // The copy is restored from blob before each new change, so each check sees one damaged field.
    std::vector<char> bad = blob;
    bad[0] ^= 0xff;  // magic
    EXPECT_EQ(fdt_check_header(bad.data()), -FDT_ERR_BADMAGIC);

    bad = blob;
    fdt_set_version(bad.data(), 1);
    EXPECT_EQ(fdt_check_header(bad.data()), -FDT_ERR_BADVERSION);

    bad = blob;
    fdt_set_totalsize(bad.data(), 0x7ffffff0);  // claims far more than the buffer
    // The header alone cannot reveal this; the claimed size has to be compared with the real
    // buffer size passed in.
    EXPECT_LT(fdt_check_full(bad.data(), blob.size()), 0);

    bad = blob;
    fdt_set_off_dt_struct(bad.data(), 0x7ffffff0);
    EXPECT_LT(fdt_check_header(bad.data()), 0);

    // A truncated copy: the full check must not read past the given size.
    std::vector<char> cut(blob.begin(), blob.begin() + long(blob.size() / 2));
    EXPECT_LT(fdt_check_full(cut.data(), cut.size()), 0);
}

}  // namespace
