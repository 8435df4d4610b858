// The fixup table: rows by vendor, device and class, their passes and
// order, and the final pass opened once with the cache line size settled.
#include "pci_support.h"

#include <orvek/host/platform.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

std::vector<std::string> ran;

void any_device(pci_dev* dev) { ran.push_back(std::string("any ") + pci_name(dev)); }
void host_bridges(pci_dev* dev) { ran.push_back(std::string("host ") + pci_name(dev)); }
void first(pci_dev*) { ran.push_back("first"); }
void second(pci_dev*) { ran.push_back("second"); }
void final_hook(pci_dev* dev) { ran.push_back(std::string("final ") + pci_name(dev)); }
void full_class(pci_dev* dev) { ran.push_back(std::string("class0 ") + pci_name(dev)); }
void base_class(pci_dev* dev) { ran.push_back(std::string("class16 ") + pci_name(dev)); }
void enable_hook(pci_dev* dev) { ran.push_back(std::string("enable ") + pci_name(dev)); }
void resume_early_hook(pci_dev* dev) { ran.push_back(std::string("resume_early ") + pci_name(dev)); }

// A hook that lasts hook_ns of virtual time.
u64 hook_ns;
void slow_hook(pci_dev*) { host_time_advance_ns(hook_ns); }

}  // namespace

// The test's own rows, in the table with the kernel's.
DECLARE_PCI_FIXUP_HEADER(0xffff, 0xffff, any_device);
DECLARE_PCI_FIXUP_CLASS_HEADER(0xffff, 0xffff, 0x0600, 8, host_bridges);
DECLARE_PCI_FIXUP_EARLY(0x7777, 0x0001, first);
DECLARE_PCI_FIXUP_EARLY(0x7777, 0xffff, second);
DECLARE_PCI_FIXUP_FINAL(0x7777, 0xffff, final_hook);
DECLARE_PCI_FIXUP_CLASS_HEADER(0x7778, 0xffff, 0x0c0330, 0, full_class);
DECLARE_PCI_FIXUP_CLASS_HEADER(0x7778, 0xffff, 0x03, 16, base_class);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x7778, 0x0001, resume_early_hook);
DECLARE_PCI_FIXUP_ENABLE(0x7778, 0x0003, enable_hook);
DECLARE_PCI_FIXUP_EARLY(0x7779, 0xffff, slow_hook);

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

// The class compared with all three bytes (shift 0) or the base class
// alone (shift 16); the later passes' stretches run only when asked for.
TEST(PciFixup, ClassShiftsAndTheLaterPasses)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    t.function(t.root, PCI_DEVFN(0, 0), 0x7778, 0x0001, 0x0c033000);  // xHCI
    t.function(t.root, PCI_DEVFN(1, 0), 0x7778, 0x0002, 0x0c032000);  // EHCI
    t.function(t.root, PCI_DEVFN(2, 0), 0x7778, 0x0003, 0x03000000);  // VGA
    t.function(t.root, PCI_DEVFN(3, 0), 0x7778, 0x0004, 0x03800000);  // other display
    ran.clear();
    pci_bus* bus = make_root(&ctx);
    ASSERT_NE(bus, nullptr);
    pci_scan_child_bus(bus);
    const std::vector<std::string> want = {
        "any 0000:00:00.0", "class0 0000:00:00.0", "any 0000:00:01.0",   "any 0000:00:02.0",
        "class16 0000:00:02.0", "any 0000:00:03.0",   "class16 0000:00:03.0",
    };
    EXPECT_EQ(want, ran);
    pci_dev* dev = pci_get_slot(bus, 0);
    ran.clear();
    for (unsigned pass : {pci_fixup_enable, pci_fixup_resume, pci_fixup_suspend, pci_fixup_suspend_late})
        pci_fixup_device(pass, dev);
    EXPECT_TRUE(ran.empty());
    pci_fixup_device(pci_fixup_resume_early, dev);
    EXPECT_EQ((std::vector<std::string>{"resume_early 0000:00:00.0"}), ran);
    pci_dev_put(dev);

    // Enabling a device runs its enable pass.
    dev = pci_get_slot(bus, PCI_DEVFN(2, 0));
    ran.clear();
    ASSERT_EQ(0, pci_enable_device(dev));
    EXPECT_EQ((std::vector<std::string>{"enable 0000:00:02.0"}), ran);
    pci_disable_device(dev);
    pci_dev_put(dev);
    remove_root(bus);
}

// Before the final pass is opened, asking for it does nothing.
TEST(PciFixup, TheFinalPassWaitsForItsGate)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    t.function(t.root, PCI_DEVFN(0, 0), 0x7777, 0x0009, 0x02000000);
    pci_bus* bus = make_root(&ctx);
    ASSERT_NE(bus, nullptr);
    pci_scan_child_bus(bus);
    pci_dev* dev = pci_get_slot(bus, 0);
    bool opened = apply_final_fixups;
    apply_final_fixups = false;
    ran.clear();
    pci_fixup_device(pci_fixup_final, dev);
    EXPECT_TRUE(ran.empty());
    u8 cls = pci_cache_line_size;
    pci_apply_final_quirks();
    EXPECT_EQ((std::vector<std::string>{"final 0000:00:00.0"}), ran);
    EXPECT_TRUE(apply_final_fixups);
    apply_final_fixups = opened;
    pci_cache_line_size = cls;
    pci_dev_put(dev);
    remove_root(bus);
}

// A hook is reported when it lasts more than 10,000 units of 1,024 ns, or
// always with initcall_debug, which also announces it. (The host's
// monotonic clock moves in 10 ms ticks: 10 ms reads as 9,765 units.)
struct timing_case {
    const char* name;
    u64 ns;
    bool debug;
    const char* took;  // null: nothing logged
};

class PciFixupTiming : public ::testing::TestWithParam<timing_case> {};

TEST_P(PciFixupTiming, SlowHooksAreLogged)
{
    const timing_case& c = GetParam();
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    t.function(t.root, PCI_DEVFN(0, 0), 0x7779, 0x0001, 0x02000000);
    pci_bus* bus = make_root(&ctx);
    ASSERT_NE(bus, nullptr);
    hook_ns = 0;
    pci_scan_child_bus(bus);
    pci_dev* dev = pci_get_slot(bus, 0);
    bool saved = initcall_debug;
    initcall_debug = c.debug;
    hook_ns = c.ns;
    console_capture log;
    pci_fixup_device(pci_fixup_early, dev);
    initcall_debug = saved;
    char hook[64];
    orvek::snprintf(hook, sizeof hook, "%pS", reinterpret_cast<void*>(slow_hook));
    if (c.took)
        EXPECT_TRUE(log.has(std::string("pci 0000:00:00.0: ") + hook + c.took)) << log_text;
    else
        EXPECT_FALSE(log.has("took")) << log_text;
    EXPECT_EQ(c.debug, log.has(std::string("pci 0000:00:00.0: calling  ") + hook + " @ " + std::to_string(current->pid)))
        << log_text;
    pci_dev_put(dev);
    remove_root(bus);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, PciFixupTiming,
    ::testing::Values(timing_case{"TenMilliseconds", 10'000'000, false, nullptr},
                      timing_case{"TwentyMilliseconds", 20'000'000, false, " took 19531 usecs"},
                      timing_case{"Debug", 0, true, " took 0 usecs"},
                      timing_case{"DebugSlow", 20'000'000, true, " took 19531 usecs"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
