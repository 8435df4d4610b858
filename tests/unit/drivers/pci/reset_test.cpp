// Resets against the model: the methods a function lists and the
// "reset_method" attribute, FLR and PM resets with their waits, bus resets
// below a 2.5 GT/s root port in virtual time, and slot resets through a
// hot-plug driver's record, with the state put back after each.
#include "pci_support.h"

#include <orvek/arch/time.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/workqueue.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Drives the PCI reset paths against model functions and checks the methods chosen, the waits and
// the state afterwards. Tests add endpoints below a root port, then scan, then reset; the model
// counts the resets and keeps a function silent for reset_ready_ticks after one. Time is measured
// in timebase ticks, of which this constant is one millisecond's worth. The slot tests add a
// hot-plug record whose callback either fails on request or resets the bus below the port, so its
// own counter and the function's show which path ran.
constexpr u64 MS = HOST_TB_FREQ / 1000;

// The attribute is reached through its group, as the first member, and turned back into the
// device_attribute around it, so the tests call the same show and store handlers as sysfs would.
device_attribute* reset_method_attr()
{
    return container_of(pci_dev_reset_method_attr_group.attrs[0], device_attribute, attr);
}

std::string show_reset_method(pci_dev* d)
{
    return read_attribute([&](char* buf) { return reset_method_attr()->show(&d->dev, reset_method_attr(), buf); });
}

ssize_t store_reset_method(pci_dev* d, const std::string& text)
{
    return reset_method_attr()->store(&d->dev, reset_method_attr(), text.c_str(), text.size());
}

// A root port on bus 0 with bus 1 behind it; functions on bus 1.
class PciReset : public assigned_bus_test {
protected:
    host_pci_function* port = nullptr;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        port = t.bridge(t.root, PCI_DEVFN(1, 0));
        // Only a 32-bit memory window is given, which the endpoints' BARs are placed in.
        host_pci_set_bridge_windows(port, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        host_pci_add_pcie_cap(port, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    }
    // An endpoint below the port: PCI Express (FLR as asked), a PM
    // capability (No_Soft_Reset as asked) unless pm is false.
    host_pci_function* endpoint(unsigned devfn, bool flr, bool pm = true, bool nsr = false)
    {
        host_pci_function* f = t.function(port->secondary, devfn, 0x1af4, u16(0x1040 + devfn), 0x01080200);
        host_pci_set_bar(f, 0, 16 * KB, 0);
        host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, flr ? PCI_EXP_DEVCAP_FLR : 0, false, 0);
        if (pm)
            host_pci_add_pm_cap(f, 0, nsr);
        // Comes last, so the snapshot includes the BAR and the capabilities added above.
        host_pci_snapshot_reset_state(f);
        return f;
    }
};

// One row of the method table. The quirks are device flags set after the scan, and listed is the
// exact attribute text with its newline, empty when no method remains.
struct methods_case {
    const char* name;
    bool flr, pm, nsr, second_function, af_flr;
    u32 quirks;
    const char* listed;
};

class PciResetMethods : public PciReset, public ::testing::WithParamInterface<methods_case> {};

TEST_P(PciResetMethods, AFunctionListsTheMethodsItsCapabilitiesOffer)
{
    const methods_case& c = GetParam();
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), c.flr, c.pm, c.nsr);
    if (c.af_flr) {
        // The length of 6 covers the whole capability: the two header bytes, ID and next pointer,
        // and the four given here.
        u8 af[4] = {0x06, 0x03, 0, 0};  // length, capabilities: TP and FLR
        host_pci_add_cap(f, 0x13, af, sizeof af);
    }
    if (c.second_function) {
        // The multi-function bit has to be set before the scan, or function 1 would not be looked
        // for.
        f->cfg[PCI_HEADER_TYPE] |= 0x80;
        endpoint(PCI_DEVFN(0, 1), false, false);
    }
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    // Function 0 is set up before its siblings are found, so its list is
    // made again once they are there (as "default" does).
    if (c.quirks || c.second_function) {
        // The scan has already built the list without these flags, so it takes effect only when
        // the list is built again.
        d->dev_flags |= c.quirks;
        pci_init_reset_methods(d);
    }
    EXPECT_EQ(c.listed, show_reset_method(d));
    // An empty list and "reset not supported" must go together.
    EXPECT_EQ(*c.listed != 0, pci_reset_supported(d));
    // The root port sits on a root bus and has a bus below it: nothing.
    EXPECT_EQ("", show_reset_method(dev(0, PCI_DEVFN(1, 0))));
}

// The first row shows the order of preference: flr, pm, bus. The others take methods away:
// No_Soft_Reset means that going from D3hot to D0 resets nothing, so pm is dropped, and a second
// function on the bus rules out bus, since that reset would hit the neighbour too.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, PciResetMethods,
    ::testing::Values(methods_case{"FlrPmBus", true, true, false, false, false, 0, "flr pm bus\n"},
                      methods_case{"NoFlrQuirk", true, true, false, false, false, PCI_DEV_FLAGS_NO_FLR_RESET,
                                   "pm bus\n"},
                      methods_case{"NoSoftReset", false, true, true, false, false, 0, "bus\n"},
                      methods_case{"NoPmResetQuirk", false, true, false, false, false, PCI_DEV_FLAGS_NO_PM_RESET,
                                   "bus\n"},
                      methods_case{"SharedBus", true, false, false, true, false, 0, "flr\n"},
                      methods_case{"NoBusResetQuirk", false, false, false, false, false, PCI_DEV_FLAGS_NO_BUS_RESET,
                                   ""},
                      methods_case{"AdvancedFeatures", false, false, false, false, true, 0, "af_flr bus\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciReset, TheMethodListIsChangedOnlyToUsableMethods)
{
    endpoint(PCI_DEVFN(0, 0), false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ("pm bus\n", show_reset_method(d));
    // The rows run in order on one device, so each starts from the list the row before left. A
    // refused text changes nothing, even when its first word is valid, as in "pm bogus". A result
    // of 0 stands for success.
    struct {
        const char* text;
        ssize_t result;
        const char* listed;
        const char* logged;
    } cases[] = {
        {"flr pm", -EINVAL, "pm bus\n", "Unsupported reset method 'flr'"},
        {"pm bogus", -EINVAL, "pm bus\n", "Invalid reset method 'bogus'"},
        {"bus pm pm pm pm pm pm", -EINVAL, "pm bus\n", "Too many reset methods"},
        {"  bus   pm \n", 0, "bus pm\n", nullptr},
        {"\n", 0, "", "All device reset methods disabled by user"},
        {"default\n", 0, "pm bus\n", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        console_capture cap;
        ssize_t n = store_reset_method(d, c.text);
        // A successful store returns the length of the text, spaces included: 12 for the row that
        // ends in "bus pm".
        EXPECT_EQ(c.result ? c.result : ssize_t(std::string(c.text).size()), n);
        EXPECT_EQ(c.listed, show_reset_method(d));
        if (c.logged) {
            EXPECT_NE(log_text.find(c.logged), std::string::npos) << log_text;
        }
    }
    // An emptied list shows nothing and resets nothing.
    store_reset_method(d, "");
    EXPECT_EQ(0u, show_reset_method(d).size());
    // With the list empty there is no fallback to a method the hardware offers.
    EXPECT_EQ(-ENOTTY, pci_reset_function(d));
    store_reset_method(d, "default");
}

TEST_F(PciReset, AFunctionResetPutsTheStateBack)
{
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), true);
    // The function stays silent for 300 ms after its reset, so the reset has to wait before it can
    // restore anything.
    f->reset_ready_ticks = 300 * MS;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(0, pci_enable_device(d));
    pci_set_master(d);
    // A value set by hand in the PCI Express capability. It lies outside the 64-byte header
    // compared below, so it gets a check of its own.
    host_pci_put(f, d->pcie_cap + PCI_EXP_DEVCTL, 2, 0x2810);
    // The sixteen header registers, Command and BARs among them, are read after the device is
    // enabled and made a bus master, so losing either setting would show.
    u32 before[16];
    for (unsigned i = 0; i < 16; i++)
        before[i] = host_pci_get(f, 4 * i, 4);
    u64 start = get_tb();
    EXPECT_EQ(0, pci_reset_function(d));
    // Several methods are listed for this endpoint, but the first one that succeeds ends the
    // reset.
    EXPECT_EQ(1u, f->resets);
    EXPECT_GE(elapsed_ms(start), 300u) << "waited for the function to answer";
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(before[i], host_pci_get(f, 4 * i, 4)) << "register " << i;
    EXPECT_EQ(0x2810u, host_pci_get(f, d->pcie_cap + PCI_EXP_DEVCTL, 2));
    EXPECT_FALSE(d->block_cfg_access);
    pci_disable_device(d);
}

// A user-space read of BAR 0 made from a work item.
struct user_read {
    work_struct work;
    pci_dev* dev;
    u32 value = 0;
    // Never a successful result, so it marks a read that has not run yet.
    int rc = -1;
    u64 done_at = 0;
};

// Runs on a workqueue thread, not in the test's own, so it can be held up while the reset blocks
// access. The time is taken after the read returns and therefore includes that wait.
void user_read_fn(work_struct* w)
{
    user_read* r = container_of(w, user_read, work);
    r->rc = pci_user_read_config_dword(r->dev, 0x10, &r->value);
    r->done_at = get_tb();
}

TEST_F(PciReset, AUserReadDuringAResetWaitsAndSeesTheRestoredSpace)
{
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), true);
    f->reset_ready_ticks = 300 * MS;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    u32 bar0 = host_pci_get(f, 0x10, 4);
    // The BAR must hold an address, or the restored value could not be told from a cleared one.
    ASSERT_NE(0u, bar0);
    user_read r;
    r.dev = d;
    INIT_WORK(&r.work, user_read_fn);
    // The work runs once the reset sleeps, with the device's access blocked.
    queue_work(system_wq, &r.work);
    EXPECT_EQ(-1, r.rc) << "not run yet";
    EXPECT_EQ(0, pci_reset_function(d));
    u64 reset_done = get_tb();
    // The work item and its results live on this stack frame, so the work must be finished before
    // they are read or go out of scope.
    flush_work(&r.work);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(bar0, r.value) << "the restored BAR, not the reset one";
    // Access is opened again shortly before pci_reset_function() returns, so the read may finish
    // slightly earlier than the time noted here. The millisecond allows for that.
    EXPECT_GE(r.done_at, reset_done - 1 * MS);
}

TEST_F(PciReset, AnImmediatelyReadyFunctionIsNotWaitedForAfterFlr)
{
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), true);
    // Set before the scan, which is when imm_ready is taken from the Status register.
    f->cfg[PCI_STATUS] |= PCI_STATUS_IMM_READY;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->imm_ready);
    u64 start = get_tb();
    unsigned reads = f->reads;
    // Called directly rather than through pci_reset_function(), so that the reads of saving and
    // restoring the state do not enter the count.
    EXPECT_EQ(0, pcie_flr(d));
    EXPECT_EQ(0u, elapsed_ms(start));
    EXPECT_EQ(1u, f->resets);
    EXPECT_EQ(reads + 2, f->reads) << "the pending-transaction check and the Device Control read only";
}

TEST_F(PciReset, APmResetNeedsTheFunctionInD0)
{
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(0, pci_set_power_state(d, PCI_D3hot));
    EXPECT_EQ(-EINVAL, pci_pm_reset(d, false));
    ASSERT_EQ(0, pci_set_power_state(d, PCI_D0));
    // Taken after the return to D0, because without No_Soft_Reset that transition is itself a
    // reset and would otherwise be counted.
    unsigned resets = f->resets;
    EXPECT_EQ(0, pci_pm_reset(d, false));
    EXPECT_EQ(resets + 1, f->resets) << "D3hot to D0 without No_Soft_Reset resets it";
    // The low two bits of this register are the power state, and 0 is D0.
    EXPECT_EQ(0, f->cfg[f->pm_cap + PCI_PM_CTRL] & 3);
}

TEST_F(PciReset, ABusResetWaitsByTheLinkSpeedOfThePort)
{
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), false, false);
    f->reset_ready_ticks = ~0ull / 2;  // never answers again
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* rp = dev(0, PCI_DEVFN(1, 0));
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_TRUE(rp && d);
    // These two values decide the path: the 100 ms delay is the first wait, and a port limited to
    // 2.5 GT/s is handled by time rather than by link training reports.
    ASSERT_EQ(100u, d->d3cold_delay);
    ASSERT_EQ(PCIE_SPEED_2_5GT, pcie_get_speed_cap(rp));
    u64 start = get_tb();
    console_capture cap;
    EXPECT_EQ(-ENOTTY, pci_bridge_secondary_bus_reset(rp));
    EXPECT_EQ(1u, f->resets);
    // The reset bit must be released even though the function below never answers.
    EXPECT_FALSE(host_pci_get(port, PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_BUS_RESET);
    // 100 ms, then polls up to 900 ms; the link is up, so the full wait.
    size_t first = log_text.find("0000:01:00.0: not ready 1023ms after bus reset; giving up");
    size_t last = log_text.find("0000:01:00.0: not ready 65535ms after bus reset; giving up");
    EXPECT_NE(first, std::string::npos) << log_text;
    EXPECT_NE(last, std::string::npos) << log_text;
    EXPECT_LT(first, last);
    // The reset is held for 2 ms, then come the settling delay and both polls: 66660 ms in all.
    EXPECT_GE(elapsed_ms(start), 2u + 100 + 1023 + 65535);
    // Lets the function answer again before the fixture is torn down.
    f->absent_until = 0;
}

TEST_F(PciReset, ABusResetOfALinkThatStaysDownIsGivenUpAfterTheFirstWait)
{
    host_pci_function* f = endpoint(PCI_DEVFN(0, 0), false, false);
    f->reset_ready_ticks = ~0ull / 2;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* rp = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(rp, nullptr);
    host_pci_put(port, rp->pcie_cap + PCI_EXP_LNKSTA, 2, 0x0011);  // Data Link Layer Link Active clear
    u64 start = get_tb();
    console_capture cap;
    EXPECT_EQ(-ENOTTY, pci_bridge_secondary_bus_reset(rp));
    EXPECT_NE(log_text.find("not ready 1023ms after bus reset; giving up"), std::string::npos);
    EXPECT_EQ(log_text.find("not ready 65535ms"), std::string::npos);
    // 2 + 100 + 1023 is 1125 ms, so the bound leaves some slack but no room for the long poll.
    EXPECT_LT(elapsed_ms(start), 1600u);
    f->absent_until = 0;
}

TEST_F(PciReset, ABusResetRestoresEveryFunctionBelow)
{
    host_pci_function* f0 = endpoint(PCI_DEVFN(0, 0), false, false);
    f0->cfg[PCI_HEADER_TYPE] |= 0x80;
    host_pci_function* f1 = endpoint(PCI_DEVFN(0, 1), true, false);
    for (host_pci_function* f : {f0, f1})
        f->reset_ready_ticks = 200 * MS;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d0 = dev(1, PCI_DEVFN(0, 0));
    pci_dev* d1 = dev(1, PCI_DEVFN(0, 1));
    ASSERT_TRUE(d0 && d1);
    // With true the call only asks whether the method would work; nothing is reset.
    EXPECT_EQ(-ENOTTY, pci_reset_bus_function(d0, true)) << "not alone on its bus";
    // Both functions are enabled so that their Command registers hold something a reset would
    // lose.
    ASSERT_EQ(0, pci_enable_device(d0));
    ASSERT_EQ(0, pci_enable_device(d1));
    u32 bar0 = host_pci_get(f0, 0x10, 4), bar1 = host_pci_get(f1, 0x10, 4);
    u16 cmd0 = u16(host_pci_get(f0, PCI_COMMAND, 2));
    EXPECT_EQ(0, pci_probe_reset_bus(d0->bus));
    EXPECT_EQ(0, pci_reset_bus(d0));
    EXPECT_EQ(1u, f0->resets);
    EXPECT_EQ(1u, f1->resets);
    EXPECT_EQ(bar0, host_pci_get(f0, 0x10, 4));
    EXPECT_EQ(bar1, host_pci_get(f1, 0x10, 4));
    EXPECT_EQ(cmd0, host_pci_get(f0, PCI_COMMAND, 2));
    EXPECT_FALSE(d0->block_cfg_access || d1->block_cfg_access);
    // A bus whose function is already locked is not reset.
    pci_dev_lock(d1);
    EXPECT_EQ(-EAGAIN, pci_reset_bus(d0));
    EXPECT_EQ(1u, f0->resets);
    EXPECT_FALSE(d0->block_cfg_access) << "what the try took was released";
    EXPECT_EQ(-EAGAIN, pci_try_reset_function(d1));
    pci_dev_unlock(d1);
    // The quirk bit makes the bus unresettable.
    d1->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
    EXPECT_EQ(-ENOTTY, pci_reset_bus(d0));
    d1->dev_flags &= ~PCI_DEV_FLAGS_NO_BUS_RESET;
    pci_disable_device(d0);
    pci_disable_device(d1);
}


// ---- Slot resets --------------------------------------------------------------------

// A hot-plug driver's slot: its reset is the secondary bus reset of the port
// above the slot with the wait for the bus below, as a hot-plug controller's
// is, unless told to fail.
struct test_hotplug {
    // The PCI core only sees this member; the callback gets from it back to the whole record.
    hotplug_slot hp;
    pci_dev* port = nullptr;
    int probe_result = 0, reset_result = 0;
    unsigned probes = 0, resets = 0;
};

// A probe is counted and answered without touching the hardware. A reset told to fail returns
// before the port is used, so hotplug.resets goes up while the function's own count stays.
int test_reset_slot(hotplug_slot* hp, bool probe)
{
    auto* t = container_of(hp, test_hotplug, hp);
    if (probe) {
        t->probes++;
        return t->probe_result;
    }
    t->resets++;
    if (t->reset_result)
        return t->reset_result;
    return pci_bridge_secondary_bus_reset(t->port);
}

const hotplug_slot_ops test_hotplug_ops = {.reset_slot = test_reset_slot};

class PciSlotReset : public PciReset {
public:
    // Public because the table of cases further down reaches these members through a PciSlotReset
    // pointer, which a derived test class may not do with protected ones.
    module owner{};
    test_hotplug hotplug{.hp = {.ops = &test_hotplug_ops, .owner = &owner}};
    pci_slot* slot = nullptr;
    host_pci_function* f = nullptr;
    pci_dev* d = nullptr;

protected:
    // The endpoint 01:00.0 in slot 0 of the bus below the port, which a
    // hot-plug driver claims.
    void SetUp() override
    {
        PciReset::SetUp();
        owner.state = MODSTATE_LIVE;
        // A count of 1 is the base of a loaded module with no users, which module_refcount()
        // reports as 0.
        atomic_set(&owner.refcnt, 1);
        f = endpoint(PCI_DEVFN(0, 0), false, false);
        f->reset_ready_ticks = 200 * MS;
        ASSERT_NO_FATAL_FAILURE(scan());
        d = dev(1, PCI_DEVFN(0, 0));
        ASSERT_NE(d, nullptr);
        hotplug.port = dev(0, PCI_DEVFN(1, 0));
        slot = pci_create_slot(d->bus, 0, "hp0", &hotplug.hp);
        ASSERT_FALSE(IS_ERR(slot));
        // The link from the slot to its driver. Without it the slot cannot be reset and
        // pci_probe_reset_slot() answers -ENOTTY.
        slot->hotplug = &hotplug.hp;
        ASSERT_EQ(d->slot, slot);
    }

protected:
    void TearDown() override
    {
        // TearDown() runs even when an assertion stopped SetUp() early, so the slot may be null or
        // an error pointer. It is destroyed before the base fixture takes the bus away.
        if (!IS_ERR_OR_NULL(slot))
            pci_destroy_slot(slot);
        PciReset::TearDown();
    }
};

TEST_F(PciSlotReset, ABusResetOfADeviceInAClaimedSlotIsTheSlotsReset)
{
    ASSERT_EQ(0, pci_enable_device(d));
    u32 bar0 = host_pci_get(f, 0x10, 4);
    u16 cmd = u16(host_pci_get(f, PCI_COMMAND, 2));
    EXPECT_EQ(0, pci_probe_reset_slot(slot));
    EXPECT_EQ(1u, hotplug.probes) << "the probe asks the hot-plug driver";
    EXPECT_EQ(0u, hotplug.resets);
    EXPECT_EQ(0, pci_reset_bus(d));
    EXPECT_EQ(1u, hotplug.resets);
    EXPECT_EQ(1u, f->resets);
    EXPECT_EQ(bar0, host_pci_get(f, 0x10, 4));
    EXPECT_EQ(cmd, host_pci_get(f, PCI_COMMAND, 2));
    EXPECT_FALSE(d->block_cfg_access || hotplug.port->block_cfg_access) << "the slot's locks are released";
    EXPECT_EQ(0u, module_refcount(&owner)) << "the driver's module is held only during the call";
    // The function reset's bus method tries the slot first.
    EXPECT_EQ("bus\n", show_reset_method(d));
    EXPECT_EQ(0, pci_reset_function(d));
    EXPECT_EQ(2u, hotplug.resets);
    EXPECT_EQ(2u, f->resets);
    // A slot whose device is locked is not reset.
    pci_dev_lock(d);
    EXPECT_EQ(-EAGAIN, pci_reset_bus(d));
    EXPECT_EQ(2u, hotplug.resets);
    EXPECT_FALSE(hotplug.port->block_cfg_access) << "what the try took was released";
    pci_dev_unlock(d);
    // A slot reset that fails is the function reset's answer: the parent
    // bus is not reset in its place.
    hotplug.reset_result = -EIO;
    // The callback was entered, so its count goes to 3, but the function's count stays at 2:
    // neither the slot nor the bus was really reset.
    EXPECT_EQ(-EIO, pci_reset_function(d));
    EXPECT_EQ(3u, hotplug.resets);
    EXPECT_EQ(2u, f->resets);
    EXPECT_EQ(bar0, host_pci_get(f, 0x10, 4));
    hotplug.reset_result = 0;
    pci_disable_device(d);
}

TEST_F(PciSlotReset, ASlotThatCannotBeResetLeavesTheParentBusReset)
{
    // Each row breaks one link between the slot and its driver and mends it again, so the next row
    // starts from a working slot.
    struct {
        const char* what;
        void (*make)(PciSlotReset* t);
        void (*undo)(PciSlotReset* t);
    } cases[] = {
        {"no hot-plug record", [](PciSlotReset* t) { t->slot->hotplug = nullptr; },
         [](PciSlotReset* t) { t->slot->hotplug = &t->hotplug.hp; }},
        {"the driver's module is going", [](PciSlotReset* t) { t->owner.state = MODSTATE_GOING; },
         [](PciSlotReset* t) { t->owner.state = MODSTATE_LIVE; }},
        {"the driver cannot reset the slot", [](PciSlotReset* t) { t->hotplug.probe_result = -ENOTTY; },
         [](PciSlotReset* t) { t->hotplug.probe_result = 0; }},
    };
    static const hotplug_slot_ops no_reset = {};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(this);
        // Every row ends in a real bus reset, so the count is compared with its value at the start
        // of the row.
        unsigned resets = f->resets;
        EXPECT_EQ(-ENOTTY, pci_probe_reset_slot(slot));
        EXPECT_EQ(0, pci_reset_bus(d)) << "a bus reset instead";
        EXPECT_EQ(resets + 1, f->resets);
        EXPECT_EQ(0u, hotplug.resets);
        // Whether the module could be held or not, no reference may remain after the probe.
        EXPECT_EQ(0u, module_refcount(&owner));
        c.undo(this);
    }
    hotplug.hp.ops = &no_reset;
    EXPECT_EQ(-ENOTTY, pci_probe_reset_slot(slot)) << "no reset operation";
    // Put back first, so that the quirk flag alone accounts for the refusal checked next.
    hotplug.hp.ops = &test_hotplug_ops;
    // The no-bus-reset quirk makes the slot unresettable.
    d->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
    EXPECT_EQ(-ENOTTY, pci_probe_reset_slot(slot));
    d->dev_flags &= ~PCI_DEV_FLAGS_NO_BUS_RESET;
    EXPECT_EQ(0u, hotplug.resets) << "never reset through the slot";
}

}  // namespace
