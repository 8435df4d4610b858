// Power states through the model's PM capability (states it refuses, the
// header lost from D3hot without No_Soft_Reset), the waits for a function
// in virtual time, PME, and saving and restoring configuration state.
#include "pci_support.h"

#include <cstring>
#include <random>

#include <orvek/arch/time.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/pm_wakeup.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Drives modelled functions through power changes, reset waits, wake-up arming and state saving,
// and compares the returned code, the pci_dev record and the model's raw registers. A test adds
// its functions with endpoint() or bridge() first and then calls scan(), which reads the
// capabilities and assigns the BARs. After that, registers changed through host_pci_put or cfg are
// unknown to the record, which is how mismatches are staged. Waits use the virtual timebase, so a
// function can be made absent until a chosen tick. Several tests change globals or device flags
// and put them back.
constexpr u16 PMC_D1 = 0x0200, PMC_D2 = 0x0400;

class PciPower : public assigned_bus_test {
protected:
    // Call it before scan(), as functions added later are not found. The devfn goes into the
    // device ID, so slot 1 becomes 0x1008 and functions stay distinct. The two BARs give the scan
    // something to assign and D3hot something to lose.
    host_pci_function* endpoint(unsigned devfn, u16 pmc, bool nsr, bool pm = true)
    {
        host_pci_function* f = t.function(t.root, devfn, 0x1af4, u16(0x1000 + devfn), 0x02000000);
        host_pci_set_bar(f, 0, 4 * KB, 0);
        host_pci_set_bar(f, 2, 64 * KB, 0);
        if (pm)
            host_pci_add_pm_cap(f, pmc, nsr);
        return f;
    }
    // Hides the two-argument version of the base class and looks on bus 0 only. The reference is
    // already dropped on return, so the pointer is good only while the bus keeps the device.
    pci_dev* dev(unsigned devfn) { return assigned_bus_test::dev(0, devfn); }
    // Reads the two state bits straight from the model, past the code under test. They hold 0 to
    // 3, so D3cold has no value of its own here.
    static int pm_state(const host_pci_function* f) { return f->cfg[f->pm_cap + PCI_PM_CTRL] & 3; }
};

TEST_F(PciPower, TheCapabilityIsReadAtSetUp)
{
    // Bits 11 to 15 of the capability word name the states that can signal PME, from D0 up to
    // D3cold; 0x4800 sets bits 11 and 14, D0 and D3hot. The low three bits are the version, 3
    // here.
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), PMC_D1 | PMC_D2 | 0x4800 | 0x0003, false);
    f->cfg[PCI_STATUS] |= PCI_STATUS_IMM_READY;
    // Version 4 is refused, so this function must end up looking like the one without a
    // capability.
    host_pci_function* bad = endpoint(PCI_DEVFN(2, 0), 0x0004, false);
    endpoint(PCI_DEVFN(3, 0), 0, false, false);
    // Starts before the scan because the messages checked below are printed while the devices are
    // set up.
    console_capture cap;
    // scan() asserts inside a helper, which leaves only the helper; this wrapper makes a failure
    // there end the test as well.
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(f->pm_cap, d->pm_cap);
    EXPECT_TRUE(d->d1_support && d->d2_support);
    // 0x4800 shifted right by 11 is 9, with bits 0 and 3 set for D0 and D3hot.
    EXPECT_EQ(0x09, d->pme_support) << "D0 and D3hot";
    EXPECT_TRUE(d->pme_poll);
    EXPECT_TRUE(d->imm_ready);
    EXPECT_EQ(10u, d->d3hot_delay);
    EXPECT_EQ(100u, d->d3cold_delay);
    EXPECT_NE(log_text.find("0000:00:01.0: supports D1 D2"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("0000:00:01.0: PME# supported from D0 D3hot\n"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("0000:00:02.0: unsupported PM cap regs version (4)"), std::string::npos);
    EXPECT_EQ(0, dev(PCI_DEVFN(2, 0))->pm_cap);
    EXPECT_EQ(0, dev(PCI_DEVFN(3, 0))->pm_cap);
    for (unsigned devfn : {PCI_DEVFN(1, 0), PCI_DEVFN(2, 0), PCI_DEVFN(3, 0)})
        EXPECT_TRUE(dev(devfn)->dev.power.async_suspend) << "with a capability or without";
    EXPECT_TRUE(to_pci_host_bridge(bus->bridge)->dev.power.async_suspend);
    (void)bad;
}

// One row of the table: the function is placed in from, asked for to, and must answer with result
// and be left in ends_in.
struct transition {
    const char* name;
    u16 pmc;
    int from;    // the state the function is put in first (by the registers)
    int to;
    int result;
    int ends_in;  // current_state and the model's state field
};

class PciTransitions : public PciPower, public ::testing::WithParamInterface<transition> {};

TEST_P(PciTransitions, RequestsEndInTheStatesTheRulesAllow)
{
    const transition& c = GetParam();
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), c.pmc, true);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // The register and the record are set to the same starting state, since the code consults
    // both. D3cold cannot be written to the two-bit field, so D3hot stands in for it.
    f->cfg[f->pm_cap + PCI_PM_CTRL] = u8(c.from == PCI_D3cold ? PCI_D3hot : c.from);
    d->current_state = c.from;
    EXPECT_EQ(c.result, pci_set_power_state(d, c.to));
    EXPECT_EQ(c.ends_in, d->current_state);
    // A record of D3cold would show as D3hot in the register, so the expected value is mapped the
    // same way as when the state was set.
    EXPECT_EQ(c.ends_in == PCI_D3cold ? PCI_D3hot : c.ends_in, pm_state(f));
}

// From a low-power state a function may go deeper or back to D0, but not to a shallower sleep
// state: D2 to D1 gives -EINVAL and changes nothing. Requests out of range are clamped first, so 9
// acts as D3cold and -3 as D0. A request for D3cold succeeds but stops in D3hot, the lowest state
// that the register can reach.
INSTANTIATE_TEST_SUITE_P(
    States, PciTransitions,
    ::testing::Values(transition{"D3hotToD1", PMC_D1, PCI_D3hot, PCI_D1, -EINVAL, PCI_D3hot},
                      transition{"D0ToD1", PMC_D1, PCI_D0, PCI_D1, 0, PCI_D1},
                      transition{"D1ToD2", PMC_D1 | PMC_D2, PCI_D1, PCI_D2, 0, PCI_D2},
                      transition{"D2ToD1", PMC_D1 | PMC_D2, PCI_D2, PCI_D1, -EINVAL, PCI_D2},
                      transition{"D1Unsupported", 0, PCI_D0, PCI_D1, -EIO, PCI_D0},
                      transition{"D3coldEndsInD3hot", 0, PCI_D0, PCI_D3cold, 0, PCI_D3hot},
                      transition{"D3hotToD0", 0, PCI_D3hot, PCI_D0, 0, PCI_D0},
                      transition{"D1ToD0", PMC_D1, PCI_D1, PCI_D0, 0, PCI_D0},
                      transition{"AboveD3coldIsD3cold", 0, PCI_D0, 9, 0, PCI_D3hot},
                      transition{"BelowD0IsD0", 0, PCI_D3hot, -3, 0, PCI_D0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciPower, RefusedStatesAreRecordedAsTheFunctionReportsThem)
{
    // The function claims D1 but its state field never takes it.
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), PMC_D1, true);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // D1 support was cached at the scan, so clearing the word now lets the request pass the
    // software checks and fail only at the register.
    host_pci_put(f, f->pm_cap + PCI_PM_PMC, 2, 0);  // the model now refuses D1
    console_capture cap;
    // The call still returns 0; the refusal shows in the record, which takes the state read back,
    // and in the log.
    EXPECT_EQ(0, pci_set_power_state(d, PCI_D1));
    EXPECT_EQ(PCI_D0, d->current_state);
    EXPECT_NE(log_text.find("Refused to change power state from D0 to D1"), std::string::npos) << log_text;
}

TEST_F(PciPower, WithoutACapabilityOnlyD0IsRecorded)
{
    endpoint(PCI_DEVFN(1, 0), 0, false, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // Starts from an unknown state, so the D0 seen afterwards must have been recorded by the call.
    d->current_state = PCI_UNKNOWN;
    EXPECT_EQ(0, pci_set_power_state(d, PCI_D0));
    EXPECT_EQ(PCI_D0, d->current_state);
    // With no register to write, a sleep state is refused with -EIO and the record stays at D0.
    EXPECT_EQ(-EIO, pci_set_power_state(d, PCI_D3hot));
    EXPECT_EQ(PCI_D0, d->current_state);
    EXPECT_EQ(PCI_D0, pci_choose_state(d, false));
    EXPECT_FALSE(pci_pme_capable(d, PCI_D0));
}

TEST_F(PciPower, AnInaccessibleFunctionIsRecordedInD3cold)
{
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    d->current_state = PCI_D3hot;
    // The largest timebase value keeps the function absent for the rest of the test; it is set
    // back to 0 at the end so that the removal in TearDown finds the function present.
    f->absent_until = ~0ull;
    console_capture cap;
    // The failed attempt also moves the record from D3hot to D3cold.
    EXPECT_EQ(-EIO, pci_power_up(d));
    EXPECT_EQ(PCI_D3cold, d->current_state);
    EXPECT_NE(log_text.find("Unable to change power state from D3hot to D0, device inaccessible"),
              std::string::npos);
    f->absent_until = 0;
}

TEST_F(PciPower, PoweringUpFromD3hotRewritesTheBarsTheFunctionLost)
{
    for (bool nsr : {false, true}) {
        SCOPED_TRACE(nsr ? "No_Soft_Reset" : "soft reset");
        host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, nsr);
        ASSERT_NO_FATAL_FAILURE(scan());
        pci_dev* d = dev(PCI_DEVFN(1, 0));
        ASSERT_NE(d, nullptr);
        u32 bar0 = host_pci_get(f, 0x10, 4), bar2 = host_pci_get(f, 0x18, 4);
        ASSERT_NE(0u, bar0);
        ASSERT_EQ(0, pci_set_power_state(d, PCI_D3hot));
        EXPECT_EQ(PCI_D3hot, pm_state(f));
        // A result of 1 tells the caller that the function came back without its BARs.
        // pci_power_up itself does not rewrite them, which is why BAR 0 still reads as zero two
        // lines below.
        EXPECT_EQ(nsr ? 0 : 1, pci_power_up(d));
        EXPECT_EQ(PCI_D0, pm_state(f));
        EXPECT_EQ(nsr ? bar0 : 0u, host_pci_get(f, 0x10, 4)) << "what the function kept";
        // Through the power-state call the lost BARs are written back.
        ASSERT_EQ(0, pci_set_power_state(d, PCI_D3hot));
        // Both BARs must return to the addresses read after the scan, although the direct call
        // above left them lost in the soft-reset round.
        ASSERT_EQ(0, pci_set_power_state(d, PCI_D0));
        EXPECT_EQ(PCI_D0, pm_state(f));
        EXPECT_EQ(bar0, host_pci_get(f, 0x10, 4));
        EXPECT_EQ(bar2, host_pci_get(f, 0x18, 4));
        // The next round scans again and stores a new bus in the same member, so the old one is
        // removed here. Clearing the pointer keeps TearDown from removing it twice.
        remove_root(bus);
        bus = nullptr;
        t.root->fn[PCI_DEVFN(1, 0)] = nullptr;
    }
}

TEST_F(PciPower, EnablingBringsAFunctionInD3hotBackWithItsBars)
{
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    u32 bar0 = host_pci_get(f, 0x10, 4);
    ASSERT_EQ(0, pci_set_power_state(d, PCI_D3hot));
    // Enabling has to raise the function to D0 and rewrite the BARs before it turns memory
    // decoding on, or the function would decode at the wrong addresses.
    ASSERT_EQ(0, pci_enable_device(d));
    EXPECT_EQ(PCI_D0, pm_state(f));
    EXPECT_EQ(PCI_D0, d->current_state);
    EXPECT_EQ(bar0, host_pci_get(f, 0x10, 4));
    EXPECT_TRUE(host_pci_get(f, PCI_COMMAND, 2) & PCI_COMMAND_MEMORY);
    pci_disable_device(d);
}

TEST_F(PciPower, AFunctionThatNeverAnswersIsGivenUpAfter65535ms)
{
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    f->absent_until = ~0ull;
    u64 start = get_tb();
    console_capture cap;
    // The sleeps double from 1 ms, so the total after n of them is 2^n - 1. At 32767 ms the next
    // sleep of 32768 is still below the limit of 60000; at 65535 the next one, 65536, is above it
    // and the wait ends. The limit is thus compared with the coming sleep and the real wait can
    // exceed it.
    EXPECT_EQ(-ENOTTY, pci_dev_wait(d, "test reset", 60000));
    u64 waited_ms = (get_tb() - start) / (HOST_TB_FREQ / 1000);
    EXPECT_GE(waited_ms, 65535u);
    EXPECT_LT(waited_ms, 70000u) << "sleeps round up to whole ticks";
    std::string expected;
    // Progress is logged only once the next sleep is longer than a second, so the first message
    // comes at 1023 ms and the shorter waits stay silent.
    for (int ms : {1023, 2047, 4095, 8191, 16383, 32767})
        expected += "0000:00:01.0: not ready " + std::to_string(ms) + "ms after test reset; waiting\n";
    expected += "0000:00:01.0: not ready 65535ms after test reset; giving up\n";
    std::string got;
    // Collects only the whole lines about this wait, so other output cannot disturb the comparison
    // of their text and order.
    for (size_t pos = 0; (pos = log_text.find("0000:00:01.0: not ready", pos)) != std::string::npos;) {
        size_t nl = log_text.find('\n', pos);
        got += log_text.substr(pos, nl + 1 - pos);
        pos = nl;
    }
    EXPECT_EQ(expected, got);
    f->absent_until = 0;
}

TEST_F(PciPower, AFunctionThatAnswersLateIsReportedReady)
{
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // Lies between two checks: the function is still absent at 1023 ms and present at the next
    // look, 2047 ms, which is therefore the time reported.
    f->absent_until = get_tb() + 1500 * (HOST_TB_FREQ / 1000);
    console_capture cap;
    EXPECT_EQ(0, pci_dev_wait(d, "test reset", 60000));
    EXPECT_NE(log_text.find("ready 2047ms after test reset"), std::string::npos) << log_text;
    // A quick answer logs nothing.
    log_text.clear();
    // Answers after 5 ms, seen at the latest when the sleeps add up to 1 + 2 + 4 = 7 ms, well
    // before anything is logged.
    f->absent_until = get_tb() + 5 * (HOST_TB_FREQ / 1000);
    EXPECT_EQ(0, pci_dev_wait(d, "test reset", 60000));
    EXPECT_EQ(log_text.find("ready"), std::string::npos) << log_text;
    // A disconnected function is not waited for.
    d->error_state = pci_channel_io_perm_failure;
    EXPECT_EQ(-ENOTTY, pci_dev_wait(d, "test reset", 60000));
    d->error_state = pci_channel_io_normal;
}

TEST_F(PciPower, PmeIsArmedAndDisarmedForWakeUp)
{
    // PME from D0, D3hot and D3cold.
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0xc800, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    unsigned pmcsr = f->pm_cap + PCI_PM_CTRL;
    EXPECT_FALSE(host_pci_get(f, pmcsr, 2) & PCI_PM_CTRL_PME_ENABLE) << "disarmed at set-up";
    // Plants a pending status directly in the model, so arming has something stale to clear.
    host_pci_put(f, pmcsr, 2, PCI_PM_CTRL_PME_STATUS);
    pci_pme_active(d, true);
    // The whole register is compared, so this also proves that the status bit is gone and the
    // state is still D0.
    EXPECT_EQ(PCI_PM_CTRL_PME_ENABLE, host_pci_get(f, pmcsr, 2)) << "enabled, the stale status cleared";
    EXPECT_TRUE(pci_pme_polled(d));
    // The poll keeps the entry while the device is polled, and every
    // second looks again.
    msleep(2500);
    EXPECT_TRUE(pci_pme_polled(d));
    d->pme_poll = false;
    // Slightly longer than the one-second period, so the poll runs at least once after polling was
    // switched off.
    msleep(1100);
    EXPECT_FALSE(pci_pme_polled(d)) << "dropped by the poll once no longer polled";
    // Turned on again so that the disarming below takes the path of a polled device.
    d->pme_poll = true;
    pci_pme_active(d, false);
    EXPECT_EQ(0u, host_pci_get(f, pmcsr, 2));
    EXPECT_FALSE(pci_pme_polled(d));
    EXPECT_TRUE(pci_pme_capable(d, PCI_D3cold));
    EXPECT_FALSE(pci_pme_capable(d, PCI_D1));
    EXPECT_EQ(PCI_D3hot, pci_choose_state(d, false));
    EXPECT_EQ(PCI_D0, pci_choose_state(d, true));
    // The device may not wake the system (no wake-up sources here).
    EXPECT_EQ(-EINVAL, pci_enable_wake(d, PCI_D3hot, true));
    EXPECT_EQ(0, pci_enable_wake(d, PCI_D3hot, false));
    // Sleep does not depend on wake-up: the function still goes to D3hot when it cannot be armed.
    EXPECT_EQ(0, pci_prepare_to_sleep(d));
    EXPECT_EQ(PCI_D3hot, pm_state(f));
    EXPECT_EQ(0, pci_back_from_sleep(d));
    EXPECT_EQ(PCI_D0, pm_state(f));
}

TEST_F(PciPower, SleepWithWakeUpPicksTheDeepestStateThatSignalsPme)
{
    // PME from D3cold only: D3hot (the deepest state this system can
    // enter); from D0 and D2: D2; from D0 only: D0.
    const struct {
        // Bits 11 to 15 are the PME states: 0x2800 sets bits 11 and 13, D0 and D2, so D2 is the
        // deepest that can still signal. PMC_D2 is added because the function must also support
        // entering D2.
        u16 pmc;
        int state;
    } table[] = {{0x8000, PCI_D3hot}, {0x2800 | PMC_D2, PCI_D2}, {0x0800, PCI_D0}};
    unsigned slot = 1;
    for (const auto& e : table)
        endpoint(PCI_DEVFN(slot++, 0), e.pmc, true);
    ASSERT_NO_FATAL_FAILURE(scan());
    slot = 1;
    for (const auto& e : table) {
        pci_dev* d = dev(PCI_DEVFN(slot, 0));
        ASSERT_NE(d, nullptr);
        // Unlike in the test before, wake-up is allowed here, so the target is limited by the PME
        // states and not simply D3hot.
        ASSERT_EQ(0, device_set_wakeup_enable(&d->dev, true));
        EXPECT_EQ(0, pci_prepare_to_sleep(d)) << std::hex << e.pmc;
        EXPECT_EQ(e.state, d->current_state) << std::hex << e.pmc;
        EXPECT_TRUE(d->wakeup_prepared) << std::hex << e.pmc;
        // Waking must undo both halves of the preparation, the power state and the armed wake-up.
        EXPECT_EQ(0, pci_back_from_sleep(d));
        EXPECT_EQ(PCI_D0, d->current_state);
        EXPECT_FALSE(d->wakeup_prepared);
        device_set_wakeup_enable(&d->dev, false);
        slot++;
    }
}

// ---- Save and restore ---------------------------------------------------------

// Writable header registers filled with random values that the model keeps.
void scramble(host_pci_function* f, std::mt19937& rng)
{
    for (unsigned r = 0x04; r < 0x40; r += 4) {
        // Command and Status are left to the caller, which sets Command separately before the save
        // and clears it before the restore.
        if (r == 0x04)
            continue;
        u32 v = u32(rng());
        u32 wm;
        std::memcpy(&wm, &f->wmask[r], 4);
        // With a write mask of 0xfffff000 the low twelve bits keep their old value and the upper
        // twenty become random.
        host_pci_put(f, r, 4, (host_pci_get(f, r, 4) & ~wm) | (v & wm));
    }
}

TEST_F(PciPower, RestoringGivesBackTheSavedHeaderWithTheBarsBeforeCommand)
{
    // A fixed seed repeats the same values in every run, so a failing round can be reproduced.
    std::mt19937 rng(205);
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        scramble(f, rng);
        host_pci_put(f, PCI_COMMAND, 2, u16(rng()) & 0x0547);
        // Bit 15 stays clear because in Device Control it can start a function-level reset, which
        // has no place in a saved value.
        u16 devctl = u16(rng()) & 0x7fff;
        host_pci_put(f, d->pcie_cap + PCI_EXP_DEVCTL, 2, devctl);
        u32 saved[16];
        for (unsigned i = 0; i < 16; i++)
            saved[i] = host_pci_get(f, 4 * i, 4);
        ASSERT_EQ(0, pci_save_state(d));
        EXPECT_TRUE(d->state_saved);
        // The header is changed once more after the save, so equal values at the end can only come
        // from the restore.
        scramble(f, rng);
        host_pci_put(f, PCI_COMMAND, 2, 0);
        host_pci_put(f, d->pcie_cap + PCI_EXP_DEVCTL, 2, 0);
        // The counter is zeroed and tracing switched on just around the restore, so the trace
        // holds nothing but its writes.
        f->traced = 0;
        f->tracing = true;
        pci_restore_state(d);
        f->tracing = false;
        EXPECT_FALSE(d->state_saved);
        for (unsigned i = 0; i < 16; i++)
            EXPECT_EQ(saved[i], host_pci_get(f, 4 * i, 4)) << "register " << i;
        EXPECT_EQ(devctl, host_pci_get(f, d->pcie_cap + PCI_EXP_DEVCTL, 2));
        // Within the header: highest first, the BARs before Command.
        int last_bar = -1, command = -1;
        // Records the position of the last BAR write and the last Command write; -1 means that
        // there was none.
        for (unsigned i = 0; i < f->traced; i++) {
            if (f->write_trace[i] >= 0x10 && f->write_trace[i] < 0x28)
                last_bar = int(i);
            if (f->write_trace[i] == PCI_COMMAND)
                command = int(i);
        }
        // A register that already holds its saved value may not be written at all, so the order is
        // checked only when both kinds occur. Command has to come later because it turns decoding
        // on, which must wait until the BARs hold their addresses.
        if (command >= 0 && last_bar >= 0) {
            EXPECT_LT(last_bar, command);
        }
        // A second restore without a save does nothing.
        unsigned writes = f->writes;
        // The first restore used up the saved state, so this one must not reach the function at
        // all.
        pci_restore_state(d);
        EXPECT_EQ(writes, f->writes);
    }
}

TEST_F(PciPower, ABridgeRestoreRewritesItsWindowUpperHalvesAlways)
{
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(1, 0));
    host_pci_set_bridge_windows(br, HOST_PCI_WIN_32, HOST_PCI_WIN_64);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // Nothing changes between save and restore, so registers that are written only when they
    // differ stay out of the trace.
    ASSERT_EQ(0, pci_save_state(d));
    br->traced = 0;
    br->tracing = true;
    pci_restore_state(d);
    br->tracing = false;
    std::vector<u16> writes(br->write_trace, br->write_trace + br->traced);
    // These are the prefetchable limit's and base's upper halves and the register with the lower
    // parts; they are written even though their values already match.
    EXPECT_EQ((std::vector<u16>{0x2c, 0x28, 0x24}), writes) << "only the unconditional ones, highest first";
}

TEST_F(PciPower, AStoredStateLoadsOnlyIntoMatchingSaveBuffers)
{
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    endpoint(PCI_DEVFN(2, 0), 0, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    pci_dev* plain = dev(PCI_DEVFN(2, 0));
    ASSERT_TRUE(d && plain);
    // Without a completed save there is no state to copy, so the result is null and not an empty
    // copy.
    EXPECT_EQ(nullptr, pci_store_saved_state(d)) << "nothing saved yet";
    host_pci_put(f, d->pcie_cap + PCI_EXP_DEVCTL, 2, 0x1234);
    ASSERT_EQ(0, pci_save_state(d));
    pci_state_copy* copy = pci_store_saved_state(d);
    ASSERT_NE(copy, nullptr);
    // The function lacks the PCI Express capability of the copy.
    plain->state_saved = true;
    EXPECT_EQ(-EINVAL, pci_load_saved_state(plain, copy));
    EXPECT_FALSE(plain->state_saved);
    // Into the function it came from, after a change: restored as copied.
    host_pci_put(f, d->pcie_cap + PCI_EXP_DEVCTL, 2, 0);
    // This second save puts the zeroed Device Control value into the buffer, so 0x1234 can come
    // back only if the load overwrites it with the copy.
    ASSERT_EQ(0, pci_save_state(d));
    // Takes the address of the pointer, frees the copy and sets the pointer to null, so the test
    // has nothing left to free.
    EXPECT_EQ(0, pci_load_and_free_saved_state(d, &copy));
    EXPECT_EQ(nullptr, copy);
    EXPECT_TRUE(d->state_saved);
    pci_restore_state(d);
    EXPECT_EQ(0x1234u, host_pci_get(f, d->pcie_cap + PCI_EXP_DEVCTL, 2));
    // A null copy is accepted and means that there is no state: the call returns 0 and marks the
    // device as having nothing saved.
    EXPECT_EQ(0, pci_load_saved_state(d, nullptr));
    EXPECT_FALSE(d->state_saved);
}

TEST_F(PciPower, VirtualChannelRegistersComeBackWithTheSavedState)
{
    host_pci_function* f = endpoint(PCI_DEVFN(1, 0), 0, false);
    host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    // One extended VC, a 32-phase port arbitration table of 1-bit entries
    // for VC1 at 0x40 bytes into the capability.
    u8 body[0x3c] = {};
    body[0] = 0x01;  // Port VC Capability 1: one extended VC
    u32 vc1_cap = 0x04000002;  // table offset 4 x 16 bytes, 32 phases
    std::memcpy(&body[0x1c - 4], &vc1_cap, 4);
    u16 vc = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_VC, 1, body, sizeof body);
    // Makes writable the port control, the controls of VC0 and VC1 and the table, since a restore
    // could not change them otherwise.
    for (unsigned off : {0x0cu, 0x14u, 0x20u, 0x40u})
        std::fill(&f->wmask[vc + off], &f->wmask[vc + off + 4], 0xff);
    // The four-byte fill at 0x0c also covered the status register at 0x0e, whose low byte is made
    // read-only again.
    f->wmask[vc + 0x0e] = 0;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // The buffer exists straight after the scan, before the first save, and its size is fixed by
    // the number of channels and the table found there.
    pci_cap_buffer* buf = pci_find_saved_ext_cap(d, PCI_EXT_CAP_ID_VC);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(4u + 4 + 4 + 4, buf->cap.size) << "port control, VC0 control, VC1 table and control";
    host_pci_put(f, vc + 0x0c, 2, 0x0002);
    host_pci_put(f, vc + 0x20, 4, 0x01000080);  // VC1: ID 1, TC7 mapped, not enabled
    host_pci_put(f, vc + 0x40, 4, 0xa5a5a5a5);
    ASSERT_EQ(0, pci_save_state(d));
    // Clears all three registers, so the values checked below must have been written by the
    // restore.
    host_pci_put(f, vc + 0x0c, 2, 0);
    host_pci_put(f, vc + 0x20, 4, 0);
    host_pci_put(f, vc + 0x40, 4, 0);
    pci_restore_state(d);
    EXPECT_EQ(0x0002u, host_pci_get(f, vc + 0x0c, 2));
    EXPECT_EQ(0x01000080u, host_pci_get(f, vc + 0x20, 4));
    EXPECT_EQ(0xa5a5a5a5u, host_pci_get(f, vc + 0x40, 4));
}

TEST_F(PciPower, PortsMayGoToD3OnlyWhenForcedOrThunderbolt)
{
    host_pci_function* rp = t.bridge(t.root, PCI_DEVFN(1, 0));
    host_pci_set_bridge_windows(rp, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(pci_bridge_d3_possible(d));
    pci_bridge_d3_force = true;
    EXPECT_TRUE(pci_bridge_d3_possible(d));
    // Both switches are on at this point, which shows that disabling takes precedence over
    // forcing.
    pci_bridge_d3_disable = true;
    EXPECT_FALSE(pci_bridge_d3_possible(d)) << "off wins";
    // The two switches are globals and would otherwise change how bridges behave in later tests.
    pci_bridge_d3_force = pci_bridge_d3_disable = false;
    d->is_thunderbolt = true;
    EXPECT_TRUE(pci_bridge_d3_possible(d));
    d->is_thunderbolt = false;
}

TEST_F(PciPower, ARemovedDeviceLeavesThePmePoll)
{
    endpoint(PCI_DEVFN(1, 0), 0xc800, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    // Unlike dev(), this keeps a reference, so the record survives its removal from the bus and is
    // freed at a known point below.
    pci_dev* d = pci_get_slot(bus, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    pci_pme_active(d, true);
    ASSERT_TRUE(pci_pme_polled(d));
    // Polling was turned off (as a quirk may) before the poll work dropped
    // the entry, so disarming at removal leaves it.
    d->pme_poll = false;
    pci_stop_and_remove_bus_device_locked(d);
    pci_dev_put(d);  // the record is freed here
    // No entry names the freed record (only its address is compared), so
    // the poll work never reads it.
    EXPECT_FALSE(pci_pme_polled(d));
    // Lets the poll work run at least once after the record has been freed, so a leftover entry
    // would be used here.
    msleep(1100);
}

}  // namespace
