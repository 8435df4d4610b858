// Resizable BARs of model functions: the sizes and codes their capability
// entries give (and one GPU's corrected mask), the resizes refused, a
// resize through "resource0_resize" with decoding off, the codes written
// back on restore, and lspci's reading of the same capability.
#include <string>
#include <vector>

#include "bin_file.h"
#include "pci_support.h"

#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/pci_regs.h>

#include "lib/sysfs_text.h"

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Checks how the PCI core handles resizable BARs on a modelled endpoint, through direct calls and
// through the sysfs files. The fixture builds the function and its capability in SetUp(), and each
// test calls scan() itself, so a test can still add functions before the bus is enumerated.
// Results are then read back from the model's configuration space, where the size code, the write
// counter and the write trace show what was really written.
const std::string EP = "/sys/bus/pci/devices/0000:00:02.0/";

// Bit n of the mask offers 2^n MiB and sits at bit n + 4 of an entry's first register:
// sizes(0x1007) is 0x10070, whose bits 4, 5, 6 and 16 stand for 1, 2, 4 MiB and 4 GiB.
constexpr u32 sizes(u32 codes) { return codes << 4; }
// The second register holds the BAR number in its low bits and the size code from bit 8, so
// ctrl(2, 1) is 0x102: BAR 2 at 2 MiB.
constexpr u32 ctrl(unsigned bar, unsigned code) { return bar | code << 8; }

// A PCI Express endpoint at 00:02.0 whose BAR 0 offers 1, 2, 4 MiB and
// 4 GiB (at 1 MiB now) and BAR 2 2 and 8 MiB (at 2 MiB); BAR 1 is an I/O
// BAR without an entry. 00:03.0 has no capability.
class PciRebar : public assigned_bus_test {
protected:
    host_pci_function* ep = nullptr;
    u16 pos = 0;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        ep = t.function(t.root, PCI_DEVFN(2, 0), 0x1af4, 0x1110, 0x05000001);
        host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
        host_pci_set_bar(ep, 0, 1 * MB, 0);
        host_pci_set_bar(ep, 1, 64, HOST_PCI_BAR_IO);
        host_pci_set_bar(ep, 2, 2 * MB, 0);
        // Two registers make one entry, so the count passed below is 2 for four words. The codes
        // must agree with the BAR sizes set above: code 0 for 1 MiB, code 1 for 2 MiB.
        const u32 entries[] = {sizes(0x1007), ctrl(0, 0), sizes(0xa), ctrl(2, 1)};
        pos = host_pci_add_rebar_cap(ep, entries, 2);
        host_pci_function* plain = t.function(t.root, PCI_DEVFN(3, 0), 0x1234, 0x1111, 0x03000002);
        host_pci_set_bar(plain, 0, 1 * MB, 0);
    }
    pci_dev* epdev() { return dev(0, PCI_DEVFN(2, 0)); }
    // The argument counts entries, not BARs: entry 1 belongs to BAR 2. Control registers come
    // after a 4-byte header and the 4-byte size mask, hence at pos + 8 and pos + 16.
    unsigned code(unsigned entry) { return (host_pci_get(ep, pos + 8 + 8 * entry, 4) >> 8) & 0x1f; }
};

TEST_F(PciRebar, TheEntriesGiveEachBarsSizesAndCurrentCode)
{
    scan();
    pci_dev* d = epdev();
    pci_dev* plain = dev(0, PCI_DEVFN(3, 0));
    // A BAR without an entry and a function without the capability both give an empty mask; the
    // error for the current size tells them apart, -ENOENT against -ENOTSUPP.
    struct {
        pci_dev* d;
        int bar;
        u32 possible;
        int current;
    } cases[] = {
        {d, 0, 0x1007, 0}, {d, 2, 0xa, 1}, {d, 1, 0, -ENOENT}, {plain, 0, 0, -ENOTSUPP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(pci_name(c.d)) + " BAR " + std::to_string(c.bar));
        EXPECT_EQ(c.possible, pci_rebar_get_possible_sizes(c.d, c.bar));
        EXPECT_EQ(c.current, pci_rebar_get_current_size(c.d, c.bar));
    }
    // Code 3 is 8 MiB, bit 3 of the mask 0xa. BAR 2 is entry 1, so mixing up BAR number and entry
    // index would show in the next two checks.
    EXPECT_EQ(0, pci_rebar_set_size(d, 2, 3));
    EXPECT_EQ(3u, code(1));
    EXPECT_EQ(0u, code(0)) << "the other entry is left alone";
    EXPECT_EQ(-ENOTSUPP, pci_rebar_set_size(plain, 0, 1));

    // The files exist for the BARs with an entry only, and show the mask.
    EXPECT_EQ("0000000000001007\n", sysfs_text::read(EP + "resource0_resize"));
    EXPECT_EQ("000000000000000a\n", sysfs_text::read(EP + "resource2_resize"));
    EXPECT_FALSE(sysfs_text::exists(EP + "resource1_resize"));
    EXPECT_FALSE(sysfs_text::exists("/sys/bus/pci/devices/0000:00:03.0/resource0_resize"));
}

TEST_F(PciRebar, OneGpuOffersMoreThanItsBarZeroEntrySays)
{
    // 0x700 offers 256 MiB, 512 MiB and 1 GiB; the corrected 0x3f00 runs from 256 MiB to 8 GiB.
    // The function in slot 5 differs in its device ID, so the checks tie the correction to both
    // that ID and BAR 0.
    const u32 entries[] = {sizes(0x700), ctrl(0, 0), sizes(0x700), ctrl(2, 0)};
    for (unsigned slot : {4u, 5u}) {
        host_pci_function* gpu = t.function(t.root, PCI_DEVFN(slot, 0), 0x1002, slot == 4 ? 0x731f : 0x731e,
                                            0x03000000);
        host_pci_add_pcie_cap(gpu, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
        host_pci_add_rebar_cap(gpu, entries, 2);
    }
    scan();
    EXPECT_EQ(0x3f00u, pci_rebar_get_possible_sizes(dev(0, PCI_DEVFN(4, 0)), 0));
    EXPECT_EQ(0x700u, pci_rebar_get_possible_sizes(dev(0, PCI_DEVFN(4, 0)), 2));
    EXPECT_EQ(0x700u, pci_rebar_get_possible_sizes(dev(0, PCI_DEVFN(5, 0)), 0));
}

TEST_F(PciRebar, AResizeIsRefusedBeforeTheControlWordIsWritten)
{
    scan();
    pci_dev* d = epdev();
    pci_host_bridge* host = pci_find_host_bridge(d->bus);
    // Code 12 is in the mask 0x1007 and code 3 is not, so the two -EINVAL rows are refused for
    // different reasons.
    struct {
        const char* what;
        int bar, size;
        bool decoding, preserve;
        int result;
    } cases[] = {
        {"memory decoding on", 0, 1, true, false, -EBUSY},
        {"a code not offered", 0, 3, false, false, -EINVAL},
        // 4 GiB does not fit a 32-bit resource: an empty BAR would remain.
        {"a size past 32 bits", 0, 12, false, false, -EINVAL},
        {"a BAR without an entry", 1, 0, false, false, -ENOTSUPP},
        {"the firmware's layout kept", 0, 1, false, true, -ENOTSUPP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u16 cmd = u16(host_pci_get(ep, PCI_COMMAND, 2));
        // The direct call does not switch decoding off for its caller but answers -EBUSY, so the
        // rows after the first clear the bit beforehand.
        host_pci_put(ep, PCI_COMMAND, 2, c.decoding ? cmd | PCI_COMMAND_MEMORY : cmd & ~PCI_COMMAND_MEMORY);
        host->preserve_config = c.preserve;
        // Taken after the setup write to the Command register, so that write cannot be mistaken
        // for one made by the resize.
        unsigned writes = ep->writes;
        resource_size_t len = pci_resource_len(d, c.bar);
        EXPECT_EQ(c.result, pci_resize_resource(d, c.bar, c.size, 0));
        EXPECT_EQ(writes, ep->writes) << "nothing written";
        EXPECT_EQ(len, pci_resource_len(d, c.bar));
        EXPECT_EQ(0u, code(0));
    }
    // The last row leaves the flag set.
    host->preserve_config = false;
}

TEST_F(PciRebar, TheResizeFilePlacesTheBarAgainWithDecodingOff)
{
    scan();
    pci_dev* d = epdev();
    // Enabling turns memory decoding on, the state in which pci_resize_resource() refuses. The
    // file has to switch it off and on again around the resize.
    ASSERT_EQ(0, pci_enable_device(d));
    ASSERT_TRUE(host_pci_get(ep, PCI_COMMAND, 2) & PCI_COMMAND_MEMORY);
    ep->tracing = true;
    ep->traced = 0;
    // The 2 returned is the number of bytes taken, "2" and the newline, not the size code.
    EXPECT_EQ(2, sysfs_text::write(EP + "resource0_resize", "2\n"));
    ep->tracing = false;
    EXPECT_EQ(2u, code(0));
    EXPECT_EQ(resource_size_t(4 * MB), pci_resource_len(d, 0));
    // The low four bits of a memory BAR are type flags, not address.
    u32 bar = host_pci_get(ep, PCI_BASE_ADDRESS_0, 4) & ~0xfu;
    EXPECT_EQ(u32(d->resource[0].start), bar);
    EXPECT_EQ(0u, bar % (4 * MB));
    EXPECT_TRUE(host_pci_get(ep, PCI_COMMAND, 2) & PCI_COMMAND_MEMORY) << "decoding back on";
    // The Command register was written (decoding off) before the entry.
    ASSERT_GE(ep->traced, 2u);
    EXPECT_EQ(PCI_COMMAND, ep->write_trace[0]);
    // Stays 0 if the control word is never written, so the check after the loop demands both that
    // the write happened and that it was not the first one.
    unsigned entry_at = 0;
    for (unsigned i = 0; i < ep->traced; i++)
        if (ep->write_trace[i] == pos + 8)
            entry_at = i;
    EXPECT_GT(entry_at, 0u);
    // The BAR's file follows its new size.
    bin_file res0(d, "resource0", current_cred());
    ASSERT_NE(nullptr, res0.kn);
    EXPECT_EQ(loff_t(4 * MB), res0.ino.i_size);

    // Code 5, 32 MiB, is not in the mask, and the second text is no number; both leave the code at
    // 2.
    EXPECT_EQ(-EINVAL, sysfs_text::write(EP + "resource0_resize", "5\n"));
    EXPECT_EQ(-EINVAL, sysfs_text::write(EP + "resource0_resize", "big\n"));
    EXPECT_EQ(2u, code(0));
    pci_disable_device(d);

    // A bound driver keeps its BARs: nothing is written.
    static const pci_id_entry ids[] = {{0x1af4, 0x1110, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0}, {}};
    pci_driver drv = {};
    drv.name = "rebar-test";
    drv.id_table = ids;
    drv.probe = [](pci_dev*, const pci_id_entry*) { return 0; };
    // Registering binds the driver to the endpoint at once, as its ID table matches and the probe
    // returns 0. The record is a local, so it must be unregistered before the test returns.
    ASSERT_EQ(0, pci_register_driver(&drv));
    ASSERT_EQ(&drv, d->driver);
    unsigned writes = ep->writes;
    EXPECT_EQ(-EBUSY, sysfs_text::write(EP + "resource0_resize", "1\n"));
    EXPECT_EQ(writes, ep->writes);
    EXPECT_EQ(2u, code(0));
    pci_unregister_driver(&drv);
}

TEST_F(PciRebar, RestoringWritesTheCodeOfEachResourcesSize)
{
    scan();
    pci_dev* d = epdev();
    resource saved0 = d->resource[0], saved2 = d->resource[2];
    // The ends are inclusive, hence the - 1. 256 MiB is 2^8 MiB and gives code 8; 512 KiB is below
    // the smallest size, 1 MiB, and gives code 0.
    d->resource[0].end = d->resource[0].start + 256 * MB - 1;
    d->resource[2].end = d->resource[2].start + 512 * 1024 - 1;
    // Fills the whole code field with ones, so a restore that merely ORed its code in would not
    // end at 8.
    host_pci_put(ep, pos + 8, 4, host_pci_get(ep, pos + 8, 4) | 0x1f00);
    pci_restore_rebar_state(d);
    EXPECT_EQ(8u, code(0));
    EXPECT_EQ(0u, code(1));
    EXPECT_EQ(2u, (host_pci_get(ep, pos + 8, 4) >> 5) & 7) << "the entry count is kept";
    // A function that no longer answers reads all ones: nothing is written.
    ep->absent_until = ~0ull;
    unsigned writes = ep->writes;
    pci_restore_rebar_state(d);
    EXPECT_EQ(writes, ep->writes);
    ep->absent_until = 0;
    // The ends were edited in place with no new allocation, so the saved copies go back before the
    // fixture is torn down.
    d->resource[0] = saved0;
    d->resource[2] = saved2;
}

TEST_F(PciRebar, LspciReadsTheSameSizesFromTheConfigDump)
{
    scan();
    pci_dev* d = epdev();
    // The whole 4 KiB is needed because this is an extended capability, which lies beyond the
    // first 256 bytes.
    std::vector<u8> cfg(4096);
    {
        bin_file config(d, "config", current_cred());
        ASSERT_EQ(4096, config.read(cfg.data(), cfg.size(), 0));
    }
    std::string out = lspci_decode(cfg.data(), cfg.size(), "-vv");
    EXPECT_NE(std::string::npos, out.find("Physical Resizable BAR")) << out;
    EXPECT_NE(std::string::npos, out.find("BAR 0: current size: 1MB, supported: 1MB 2MB 4MB 4GB")) << out;
    EXPECT_NE(std::string::npos, out.find("BAR 2: current size: 2MB, supported: 2MB 8MB")) << out;
    EXPECT_EQ("0000000000001007\n", sysfs_text::read(EP + "resource0_resize"));
}

TEST_F(PciRebar, ASizeThatFindsNoRoomLeavesTheOldCodeAndPlace)
{
    // Behind a root port: 512 MiB cannot fit the 256 MiB host window.
    host_pci_function* port = t.bridge(t.root, PCI_DEVFN(1, 0));
    host_pci_set_bridge_windows(port, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    host_pci_add_pcie_cap(port, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    host_pci_function* big = t.function(port->secondary, PCI_DEVFN(0, 0), 0x1af4, 0x1111, 0x05000001);
    host_pci_add_pcie_cap(big, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    host_pci_set_bar(big, 0, 1 * MB, 0);
    // Bits 0 and 9 offer 1 MiB and 512 MiB, so code 9 is a size the BAR offers and the lack of
    // room is what stops it.
    const u32 entries[] = {sizes(0x201), ctrl(0, 0)};
    u16 at = host_pci_add_rebar_cap(big, entries, 1);
    scan();
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(nullptr, d);
    resource_size_t start = d->resource[0].start;
    // The BAR must have a place to begin with, or finding it there after the failure would prove
    // nothing.
    ASSERT_NE(nullptr, d->resource[0].parent);
    int ret = pci_resize_resource(d, 0, 9, 0);
    EXPECT_LT(ret, 0);
    EXPECT_EQ(0u, (host_pci_get(big, at + 8, 4) >> 8) & 0x1f) << "the old code is back";
    EXPECT_EQ(resource_size_t(1 * MB), pci_resource_len(d, 0));
    EXPECT_EQ(start, d->resource[0].start);
    EXPECT_NE(nullptr, d->resource[0].parent);
    // And a size that fits is taken, the window above growing for it.
    EXPECT_EQ(0, pci_resize_resource(d, 0, 0, 0));
}

}  // namespace
