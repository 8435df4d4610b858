// The "pci" boot option and device-list entries, each value and entry
// against the model of options-model: the settings a value leaves, the
// answer an entry gives for each device of a fixed hierarchy and where the
// entry ends.
#include "pci_support.h"

#include <cstring>

#include "pci.h"

#include ORVEK_PCI_OPTION_CASES

using namespace orvek;
using namespace pci_test;

namespace {

// Runs tables of expected results, supplied by a generated header, through the option parser and
// the device matcher. Each option row starts from reset_settings(), passes a writable copy of its
// value to pci_setup() and compares every setting the row lists, changed or not. The entry rows
// share one kind of scanned hierarchy, built by the fixture, and check the match result and the
// place where parsing stopped. The settings are globals, so the option tests also reset them when
// they finish.
struct option_case {
    const char* value;
    int mps, realloc;
    unsigned busres, hpio, hpmem, hppref, cbio, cbmem;
    int domains, earlydump, ats_off, ari_off;
    const char* align;
    const char* acs;
    int scan_all, unknown;
};
const option_case option_cases[] = {PCI_OPTION_CASES};

// Must cover each setting that the table compares: one left out would carry its value from one row
// into the next and make results depend on row order.
void reset_settings()
{
    mps_policy = PCIE_BUS_DEFAULT;
    realloc_mode = -1;
    hotplug_bus_reserve = 1;
    hotplug_io_size = 256;
    hotplug_mem_size = 2 * 1024 * 1024;
    hotplug_prefmem_size = 2 * 1024 * 1024;
    cardbus_io_size = 256;
    cardbus_mem_size = 64 * 1024 * 1024;
    pci_domains_supported = 1;
    pci_early_dump = false;
    pcie_ats_disabled = false;
    pcie_ari_disabled = false;
    resource_alignment_param = nullptr;
    disable_acs_redir_param = nullptr;
    pci_flags = 0;
}

// Compares by content and keeps null apart from an empty string: null gives none, while an empty
// string gives a pair of quotes.
std::string text_or_none(const char* s) { return s ? std::string("\"") + s + "\"" : "none"; }

TEST(PciOptions, EachValueLeavesTheSettingsOfTheModel)
{
    for (const option_case& c : option_cases) {
        SCOPED_TRACE(c.value);
        reset_settings();
        // pci_setup takes a modifiable string, so the constant is copied, with one byte more for
        // its terminator.
        std::vector<char> buf(c.value, c.value + std::strlen(c.value) + 1);
        console_capture log;
        // The result is 0 for rows with unknown pieces too; those show up only in the log, where
        // their number is checked.
        EXPECT_EQ(0, pci_setup(buf.data()));
        EXPECT_EQ(c.mps, mps_policy);
        EXPECT_EQ(c.realloc, realloc_mode);
        EXPECT_EQ(c.busres, hotplug_bus_reserve);
        EXPECT_EQ(c.hpio, hotplug_io_size);
        EXPECT_EQ(c.hpmem, hotplug_mem_size);
        EXPECT_EQ(c.hppref, hotplug_prefmem_size);
        EXPECT_EQ(c.cbio, cardbus_io_size);
        EXPECT_EQ(c.cbmem, cardbus_mem_size);
        EXPECT_EQ(c.domains, pci_domains_supported);
        EXPECT_EQ(c.earlydump != 0, pci_early_dump);
        EXPECT_EQ(c.ats_off != 0, pci_ats_disabled());
        EXPECT_EQ(c.ari_off != 0, pcie_ari_disabled);
        EXPECT_EQ(text_or_none(c.align), text_or_none(resource_alignment_param));
        EXPECT_EQ(text_or_none(c.acs), text_or_none(disable_acs_redir_param));
        EXPECT_EQ(c.scan_all != 0, pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS));
        EXPECT_EQ(unsigned(c.unknown), log.count("PCI: Unknown option `")) << log_text;
        EXPECT_EQ(c.ats_off != 0, log.has("PCIe: ATS is disabled")) << log_text;
    }
    reset_settings();
}

TEST(PciOptions, AnUnknownPieceIsNamed)
{
    // The unknown piece and the empty one stand before the last option, so the policy check below
    // shows that parsing goes on past both.
    char value[] = "nomsi,foo,,pcie_bus_perf";
    console_capture log;
    pci_setup(value);
    EXPECT_TRUE(log.has("PCI: Unknown option `foo'")) << log_text;
    EXPECT_EQ(PCIE_BUS_PERFORMANCE, mps_policy);
    reset_settings();
}

// A negative ret means that the entry was refused; end is the offset from the start of the entry
// at which the matcher stopped.
struct entry_case {
    char device;
    const char* entry;
    int ret;
    int end;  // -1: not given
};
const entry_case entry_cases[] = {PCI_ENTRY_CASES};

// The entries' hierarchy: domain 5, root bus 0x10, bridge A at 10:03.0,
// bridge B behind it at 11:05.0, E behind that at 12:07.3.
class PciDeviceList : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;
    pci_dev* devs[3] = {};

    void SetUp() override
    {
        ctx.root = t.root;
        ctx.domain = 5;
        // Has to equal the bus number given to make_root below, since the model compares it with
        // the bus number of each access.
        ctx.root_bus = 0x10;
        host_pci_function* a = t.bridge(t.root, PCI_DEVFN(3, 0), 0x1b36, 0x0001);
        host_pci_function* b = t.bridge(a->secondary, PCI_DEVFN(5, 0), 0x1b36, 0x0002);
        // Function 0 must exist and carry the multi-function bit 0x80 in its header type, or the
        // scan would not go on to function 3 of the slot.
        t.function(b->secondary, PCI_DEVFN(7, 0), 0x1af4, 0x1000, 0x02000000, 0x80);
        host_pci_function* e = t.function(b->secondary, PCI_DEVFN(7, 3), 0x8086, 0x10d3, 0x02000000, 0x80);
        host_pci_put(e, PCI_SUBSYSTEM_VENDOR_ID, 2, 0x8086);
        host_pci_put(e, PCI_SUBSYSTEM_ID, 2, 0xa01f);
        bus = make_root(&ctx, 0x10);
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
        // These lookups take references, held in the order A, B, E until TearDown gives them back
        // before the bus is removed.
        devs[0] = pci_get_domain_bus_and_slot(5, 0x10, PCI_DEVFN(3, 0));
        devs[1] = pci_get_domain_bus_and_slot(5, 0x11, PCI_DEVFN(5, 0));
        devs[2] = pci_get_domain_bus_and_slot(5, 0x12, PCI_DEVFN(7, 3));
        for (pci_dev* d : devs)
            ASSERT_NE(d, nullptr);
    }
    void TearDown() override
    {
        for (pci_dev* d : devs)
            pci_dev_put(d);
        remove_root(bus);
    }
};

TEST_F(PciDeviceList, EachEntryAnswersAsTheModelSays)
{
    for (const entry_case& c : entry_cases) {
        SCOPED_TRACE(testing::Message() << c.device << " \"" << c.entry << "\"");
        pci_dev* dev = devs[c.device == 'A' ? 0 : c.device == 'B' ? 1 : 2];
        const char* end = nullptr;
        int ret = pci_dev_str_match(dev, c.entry, &end);
        EXPECT_EQ(c.ret, ret);
        // The stop position is compared only for entries that parsed and only where the model
        // gives one; after an error it is not looked at.
        if (ret >= 0 && c.end >= 0) {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(c.end, int(end - c.entry));
        }
    }
}

}  // namespace
