// EDAC PCI sources and the parity scan: the "pci" switches and a source's
// counters in sysfs, reports, polling while the scan is on, and the scan
// over the functions of a configuration-space model with latched status
// bits.
#include <csetjmp>
#include <string>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/edac.h>
#include <orvek/errno.h>

#include "drivers/pci/pci_support.h"
#include "edac_support.h"
#include "lib/sysfs_text.h"

namespace edac_pci_tests {
namespace {

using namespace orvek;
using edac_test::parent_dev;

const std::string top = "/sys/devices/system/edac/pci";

// A source registered under index idx for a root device.
struct source {
    parent_dev parent;
    edac_pci_ctl_info* pci;
    int added = -1;
    source(const char* pname, int idx, void (*check)(edac_pci_ctl_info*) = nullptr)
        : parent(pname), pci(edac_pci_alloc_ctl_info(4, "mpc85xx_pci_err"))
    {
        pci->dev = parent.dev;
        pci->mod_name = "MPC85xx_edac";
        pci->ctl_name = "mpc85xx_pci_err";
        pci->dev_name = pname;
        pci->edac_check = check;
        added = edac_pci_add_device(pci, idx);
    }
    ~source()
    {
        if (added == 0) {
            EXPECT_EQ(edac_pci_del_device(parent.dev), pci);
        }
        edac_pci_free_ctl_info(pci);
    }
};

TEST(EdacPci, SwitchesAndCountersInSysfs)
{
    EXPECT_FALSE(sysfs_text::exists(top));
    {
        source s("edac-pci-files", 0);
        ASSERT_EQ(s.added, 0);
        EXPECT_EQ(s.pci->op_state, OP_RUNNING_INTERRUPT);
        EXPECT_EQ(sysfs_text::read(top + "/pci0/pe_count"), "0\n");
        EXPECT_EQ(sysfs_text::read(top + "/pci0/npe_count"), "0\n");
        EXPECT_TRUE(sysfs_text::exists(top + "/pci0/device"));
        EXPECT_EQ(sysfs_text::read(top + "/check_pci_errors"), "0\n");
        EXPECT_EQ(sysfs_text::read(top + "/pci_parity_count"), std::to_string(atomic_read(&pci_parity_count)) + "\n");
        EXPECT_EQ(sysfs_text::read(top + "/pci_nonparity_count"),
                  std::to_string(atomic_read(&pci_nonparity_count)) + "\n");
        EXPECT_EQ(sysfs_text::read(top + "/edac_pci_log_pe"), "1\n");
        // A write not starting with a digit is taken and ignored.
        EXPECT_EQ(sysfs_text::write(top + "/check_pci_errors", "x"), 1);
        EXPECT_EQ(sysfs_text::read(top + "/check_pci_errors"), "0\n");
        EXPECT_EQ(sysfs_text::write(top + "/check_pci_errors", "1\n"), 2);
        EXPECT_EQ(check_pci_errors, 1);
        EXPECT_EQ(sysfs_text::write(top + "/check_pci_errors", "0"), 1);

        test_support::console_capture cap;
        edac_pci_handle_pe(s.pci, "parity");
        edac_pci_handle_npe(s.pci, "abort");
        EXPECT_TRUE(cap.has("EDAC PCI0: Parity Error ctl: mpc85xx_pci_err 0: parity\n"));
        EXPECT_TRUE(cap.has("EDAC PCI0: Non-Parity Error ctl: mpc85xx_pci_err 0: abort\n"));
        EXPECT_EQ(sysfs_text::read(top + "/pci0/pe_count"), "1\n");
        EXPECT_EQ(sysfs_text::read(top + "/pci0/npe_count"), "1\n");
        // A second source shares "pci"; the clash of an index is refused.
        source t("edac-pci-second", 1);
        EXPECT_EQ(t.added, 0);
        source u("edac-pci-third", 1);
        EXPECT_EQ(u.added, 1);
        EXPECT_TRUE(cap.has("EDAC PCI: but in low-level driver: attempt to assign\n\tduplicate pci_idx 1 in "
                            "add_edac_pci_to_global_list()"));
    }
    EXPECT_FALSE(sysfs_text::exists(top));
}

int pci_polls;
void count_pci_poll(edac_pci_ctl_info*) { pci_polls++; }

TEST(EdacPci, PolledSourcesCheckOnlyWhileTheScanIsOn)
{
    pci_polls = 0;
    source s("edac-pci-poll", 0, count_pci_poll);
    ASSERT_EQ(s.added, 0);
    EXPECT_EQ(s.pci->op_state, OP_RUNNING_POLL);
    msleep(3500);
    EXPECT_EQ(pci_polls, 0);
    // Three seconds of polls on whole seconds: three, or four when the first
    // falls right after the switch and the sleep ends on a boundary.
    check_pci_errors = 1;
    msleep(3000);
    check_pci_errors = 0;
    EXPECT_GE(pci_polls, 2);
    EXPECT_LE(pci_polls, 4);
}

TEST(EdacPci, GenericSourceNamesItselfAfterItsDevice)
{
    parent_dev parent("edac-pci-generic");
    edac_pci_ctl_info* pci = edac_pci_create_generic_ctl(parent.dev, "edac_pci_generic");
    ASSERT_NE(pci, nullptr);
    EXPECT_EQ(std::string(pci->ctl_name), "EDAC PCI controller");
    EXPECT_EQ(std::string(pci->dev_name), "edac-pci-generic");
    EXPECT_EQ(pci->edac_check, nullptr);  // the operating state is not "poll"
    EXPECT_TRUE(sysfs_text::exists(top + "/pci" + std::to_string(pci->pci_idx)));
    edac_pci_release_generic_ctl(pci);
    EXPECT_FALSE(sysfs_text::exists(top));
}

// ---- the parity scan ----

class ParityScan : public pci_test::assigned_bus_test {
protected:
    host_pci_function* fn = nullptr;
    host_pci_function* quiet = nullptr;
    host_pci_function* bridge = nullptr;
    void SetUp() override
    {
        assigned_bus_test::SetUp();
        fn = t.function(t.root, 0x08, 0x1957, 0x0070, 0x02000000);
        quiet = t.function(t.root, 0x18, 0x1957, 0x0071, 0x02000000);
        bridge = t.bridge(t.root, 0x10);
        scan();
    }
    void TearDown() override
    {
        check_pci_errors = 0;
        edac_pci_panic_on_pe = 0;
        assigned_bus_test::TearDown();
    }
    static void latch(host_pci_function* f, int where, u16 bits)
    {
        f->cfg[where] |= u8(bits);
        f->cfg[where + 1] |= u8(bits >> 8);
    }
    static u16 status(host_pci_function* f, int where) { return u16(f->cfg[where] | f->cfg[where + 1] << 8); }
};

TEST_F(ParityScan, CountsAndClearsLatchedBits)
{
    latch(fn, 0x06, 0x8100 | 0x2000);  // detected + master parity, and a target abort the scan ignores
    latch(bridge, 0x1e, 0x4000);       // signalled system error behind the bridge
    int parity = atomic_read(&pci_parity_count), nonparity = atomic_read(&pci_nonparity_count);

    // Off: nothing is read or cleared.
    edac_pci_do_parity_check();
    EXPECT_EQ(status(fn, 0x06) & 0x8100, 0x8100);

    check_pci_errors = 1;
    pci_test::console_capture cap;
    edac_pci_do_parity_check();
    EXPECT_TRUE(cap.has("EDAC PCI: Master Data Parity Error on 0000:00:01.0\n")) << pci_test::log_text;
    EXPECT_TRUE(cap.has("EDAC PCI: Detected Parity Error on 0000:00:01.0\n"));
    EXPECT_TRUE(cap.has("EDAC PCI: Bridge Signaled System Error on 0000:00:02.0\n"));
    EXPECT_FALSE(cap.has("0000:00:03.0"));
    EXPECT_EQ(atomic_read(&pci_parity_count), parity + 2);
    EXPECT_EQ(atomic_read(&pci_nonparity_count), nonparity + 1);
    // Only the error bits were written back: the abort stays latched.
    EXPECT_EQ(status(fn, 0x06) & 0xe100, 0x2000);
    EXPECT_EQ(status(bridge, 0x1e) & 0xc100, 0);

    // A second scan finds nothing new.
    pci_test::log_text.clear();
    edac_pci_do_parity_check();
    EXPECT_FALSE(cap.has("EDAC PCI:"));
    EXPECT_EQ(atomic_read(&pci_parity_count), parity + 2);
}

TEST_F(ParityScan, BrokenParityFunctionsAreClearedSilently)
{
    pci_dev* d = dev(0, 0x08);
    ASSERT_NE(d, nullptr);
    d->broken_parity_status = true;
    latch(fn, 0x06, 0x8000);
    int parity = atomic_read(&pci_parity_count);
    check_pci_errors = 1;
    pci_test::console_capture cap;
    edac_pci_do_parity_check();
    d->broken_parity_status = false;
    EXPECT_FALSE(cap.has("EDAC PCI:"));
    EXPECT_EQ(atomic_read(&pci_parity_count), parity);
    EXPECT_EQ(status(fn, 0x06) & 0x8000, 0);
}

TEST_F(ParityScan, AFunctionThatIsGoneIsSkippedWithoutAMessage)
{
    quiet->absent_until = ~0ull;
    check_pci_errors = 1;
    pci_test::console_capture cap;
    edac_pci_do_parity_check();
    quiet->absent_until = 0;
    EXPECT_FALSE(cap.has("EDAC PCI:")) << pci_test::log_text;
}

TEST_F(ParityScan, NewParityErrorsPanicWhenAsked)
{
    check_pci_errors = 1;
    EXPECT_EQ(sysfs_text::write("/sys/module/edac_core/parameters/edac_pci_panic_on_pe", "1"), 1);
    // A system error alone is not a parity error.
    latch(bridge, 0x1e, 0x4000);
    edac_pci_do_parity_check();
    latch(fn, 0x06, 0x0100);
    std::jmp_buf jump;
    bool panicked = false;
    if (setjmp(jump) == 0) {
        edac_test::panic_jump = &jump;
        edac_pci_do_parity_check();
    } else {
        panicked = true;
    }
    edac_test::panic_jump = nullptr;
    EXPECT_TRUE(panicked);
    EXPECT_EQ(edac_test::panic_text, "EDAC: PCI Parity Error");
}

TEST_F(ParityScan, ClearingAtStartUpCountsNothing)
{
    latch(fn, 0x06, 0x8000);
    latch(bridge, 0x1e, 0x0100);
    int parity = atomic_read(&pci_parity_count);
    pci_test::console_capture cap;
    edac_pci_clear_parity_errors();
    EXPECT_FALSE(cap.has("EDAC PCI:"));
    EXPECT_EQ(atomic_read(&pci_parity_count), parity);
    EXPECT_EQ(status(fn, 0x06) & 0x8000, 0);
    EXPECT_EQ(status(bridge, 0x1e) & 0x0100, 0);
}

}  // namespace
}  // namespace edac_pci_tests
