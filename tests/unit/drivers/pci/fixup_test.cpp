// The fixup table: rows by vendor, device and class, their passes and
// order, and the final pass opened once with the cache line size settled.
#include "pci_support.h"

using namespace orvek;
using namespace pci_test;

namespace {

std::vector<std::string> ran;

void any_device(pci_dev* dev) { ran.push_back(std::string("any ") + pci_name(dev)); }
void host_bridges(pci_dev* dev) { ran.push_back(std::string("host ") + pci_name(dev)); }
void first(pci_dev*) { ran.push_back("first"); }
void second(pci_dev*) { ran.push_back("second"); }
void final_hook(pci_dev* dev) { ran.push_back(std::string("final ") + pci_name(dev)); }

}  // namespace

// The test's own rows, in the table with the kernel's.
DECLARE_PCI_FIXUP_HEADER(0xffff, 0xffff, any_device);
DECLARE_PCI_FIXUP_CLASS_HEADER(0xffff, 0xffff, 0x0600, 8, host_bridges);
DECLARE_PCI_FIXUP_EARLY(0x7777, 0x0001, first);
DECLARE_PCI_FIXUP_EARLY(0x7777, 0xffff, second);
DECLARE_PCI_FIXUP_FINAL(0x7777, 0xffff, final_hook);

namespace {

TEST(PciFixup, RowsRunByPassVendorDeviceAndClass)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    t.function(t.root, PCI_DEVFN(0, 0), 0x7777, 0x0001, 0x06000000);  // a host bridge
    t.function(t.root, PCI_DEVFN(1, 0), 0x7777, 0x0002, 0x06048000);  // not one: subclass 04
    ran.clear();
    pci_bus* bus = make_root(&ctx);
    ASSERT_NE(bus, nullptr);
    pci_scan_child_bus(bus);
    const std::vector<std::string> want = {
        "first", "second", "any 0000:00:00.0", "host 0000:00:00.0", "second", "any 0000:00:01.0",
    };
    EXPECT_EQ(want, ran);

    // The final pass was opened at boot: a device made visible now gets it.
    // Passes above 7, and those nothing runs here, do nothing.
    ran.clear();
    pci_bus_add_devices(bus);
    EXPECT_EQ((std::vector<std::string>{"final 0000:00:00.0", "final 0000:00:01.0"}), ran);
    pci_dev* dev = pci_get_slot(bus, 0);
    ran.clear();
    pci_fixup_device(8, dev);
    pci_fixup_device(pci_fixup_resume, dev);
    EXPECT_TRUE(ran.empty());

    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, 16);
    console_capture log;
    pci_cache_line_size = 0;
    EXPECT_EQ(0, pci_apply_final_quirks());
    EXPECT_EQ((std::vector<std::string>{"final 0000:00:00.0", "final 0000:00:01.0"}), ran)
        << "every device present gets the final pass";
    EXPECT_EQ(16, pci_cache_line_size) << "a zero never counts as a mismatch";
    EXPECT_TRUE(log.has("PCI: CLS 64 bytes, default 32")) << log_text;

    pci_dev* other = pci_get_slot(bus, PCI_DEVFN(1, 0));
    pci_write_config_byte(other, PCI_CACHE_LINE_SIZE, 8);
    pci_cache_line_size = 0;
    ran.clear();
    console_capture log2;
    pci_apply_final_quirks();
    EXPECT_TRUE(log2.has("CLS mismatch (64 != 32), using 32 bytes")) << log_text;
    EXPECT_FALSE(log2.has("default")) << log_text;
    EXPECT_EQ(8, pci_cache_line_size);
    pci_dev_put(dev);
    pci_dev_put(other);
    remove_root(bus);
}

}  // namespace
