// The local bus controller against a register model: its set-up at probe,
// the error interrupt's messages, clearing and wake-ups, the bank look-up
// and UPM helpers; the legacy CMOS clock device and the CPM set-up from the
// tree. The board boots through its initcalls from the tests' tree (the
// controller's driver registers), with the model on the bus.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"
#include "support/board_mpic.h"
#include "support/console_capture.h"

#include <orvek/arch/fsl_lbc.h>
#include <orvek/arch/fsl_soc.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/io.h>
#include <orvek/host/platform.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/wait.h>

using namespace orvek;

namespace {

constexpr phys_addr_t LBC_BASE = 0xf0005000;
// A second register window with a model of its own, so that accesses to it leave the state of
// `lbc` alone.
constexpr phys_addr_t SPARE_BASE = 0xf0006000;
// Must be one of the sources handed to board_mpic::start, since both `interrupt` and the model
// drive this line.
constexpr unsigned LBC_ERR_SOURCE = 19;

// The controller's registers: plain storage, LTESR written one to clear,
// every write recorded.
struct lbc_model {
    // Looked up with operator[], so a register that was never set reads as 0.
    std::map<u32, u32> regs;
    std::vector<std::pair<u32, u32>> writes;
};
lbc_model lbc, spare;

u32 lbc_read(void* p, u32 off, unsigned) { return static_cast<lbc_model*>(p)->regs[off]; }
// The list keeps the value as written, while LTESR keeps only the bits not written as ones: with
// 0x40000001 pending, writing 0x40000001 leaves 0 and drops the line. Writing only part of the
// status leaves the line up.
void lbc_write(void* p, u32 off, unsigned, u32 v)
{
    auto* m = static_cast<lbc_model*>(p);
    m->writes.push_back({off, v});
    m->regs[off] = off == LBC_LTESR ? m->regs[off] & ~v : v;
    // The error interrupt is a level: it drops when the status is cleared.
    if (m == &lbc && off == LBC_LTESR && !m->regs[off])
        host_mpic_set_line(host_board_mpic(), LBC_ERR_SOURCE, false);
}
const host_mmio_ops lbc_ops = {lbc_read, lbc_write};

// A UPM-driven device's window: records what starts a pattern.
struct window_model {
    std::vector<std::pair<unsigned, u32>> writes;  // (size, value)
};
window_model window;
u32 window_read(void*, u32, unsigned) { return 0; }
void window_write(void* p, u32, unsigned size, u32 v) { static_cast<window_model*>(p)->writes.push_back({size, v}); }
const host_mmio_ops window_ops = {window_read, window_write};

// Wake-ups of the flash-command waiters.
unsigned wakeups;
// Leaves its entry on the queue, so one waiter can count several wake-ups from a single interrupt.
int count_wake(wait_queue_entry*, unsigned, int, void*)
{
    wakeups++;
    return 0;
}

// The controller's register writes its probe made.
std::vector<std::pair<u32, u32>> probe_writes;
// Taken with the write list straight after the probe, because later tests clear `lbc.writes` and
// change the registers.
u32 probe_lteir;

// The controller's device, made once from its node (the simulated board
// reads its tree after start-up): the driver registered at start-up probes
// it against the model.
void ensure_controller()
{
    static bool made;
    if (made)
        return;
    // Set before the checks, so a failed first attempt is not repeated. A failed ASSERT here
    // leaves only this function, which is why SetUp tests fsl_lbc_ctrl_dev again.
    made = true;
    // The interrupt controller is started before the device is created, as the probe needs both of
    // the controller's interrupts.
    ASSERT_TRUE(test_support::board_mpic::start({19, 20}));
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,elbc");
    ASSERT_NE(np, nullptr);
    ASSERT_NE(of_platform_device_create(np, nullptr, nullptr), nullptr);
    of_node_put(np);
    probe_writes = lbc.writes;
    probe_lteir = lbc.regs[LBC_LTEIR];
}

class Lbc : public ::testing::Test {
protected:
    // Linked into the controller's queue, which outlives the fixture, so TearDown must unlink it
    // before this object goes away.
    wait_queue_entry waiter;
    void SetUp() override
    {
        ensure_controller();
        ASSERT_NE(fsl_lbc_ctrl_dev, nullptr);
        // The entry is given its function before it is queued, and the counter restarts because
        // all tests share it.
        init_waitqueue_func_entry(&waiter, count_wake);
        add_wait_queue(&fsl_lbc_ctrl_dev->irq_wait, &waiter);
        wakeups = 0;
    }
    void TearDown() override { remove_wait_queue(&fsl_lbc_ctrl_dev->irq_wait, &waiter); }
    // Raises the error interrupt with the status set, as the controller does.
    void interrupt(u32 status)
    {
        // The status is in place before the line goes up, since the tests read the handler's
        // results as soon as this call returns. The other two registers get non-zero values so
        // that their clearing can be seen.
        lbc.regs[LBC_LTESR] = status;
        lbc.regs[LBC_LTEATR] = 0x1234;
        lbc.regs[LBC_LTEAR] = 0xdead0000;
        host_mpic_set_line(host_board_mpic(), LBC_ERR_SOURCE, true);
    }
};

TEST_F(Lbc, ProbeClearsAndEnablesEveryErrorAndGivesTheBusMonitorItsLongestTimeOut)
{
    // Gives the first value written to a register. The 0x5a5a5a5a fallback tells a register that
    // was never written from one written with 0.
    auto written = [](u32 off) {
        for (auto& w : probe_writes)
            if (w.first == off)
                return w.second;
        return 0x5a5a5a5au;
    };
    EXPECT_EQ(written(LBC_LTESR), 0xffffffffu);
    EXPECT_EQ(written(LBC_LTEATR), 0u);
    EXPECT_EQ(written(LBC_LTEAR), 0u);
    EXPECT_EQ(written(LBC_LTECCR), 0xffffffffu);
    EXPECT_EQ(written(LBC_LTEDR), 0u);
    // The start value is 0x8004ff05, set in main: clearing bits 15-8 gives 0x80040005, and a low
    // nibble of 0xf gives 0x8004000f.
    EXPECT_EQ(written(LBC_LBCR), 0x8004000fu) << "bits 15-8 cleared, prescale 0xf, the rest kept";
    // The enabled bits cover the statuses in the error table below except 0x00000004, the one
    // reported as unknown.
    EXPECT_EQ(probe_lteir, 0xe4c80003u);
    EXPECT_EQ(fsl_lbc_ctrl_dev->regs != nullptr, true);
    EXPECT_NE(fsl_lbc_ctrl_dev->irq[0], 0);
    EXPECT_NE(fsl_lbc_ctrl_dev->irq[1], 0);
}

TEST_F(Lbc, EachErrorIsReportedInOrderClearedAndWakesTheWaitersItShould)
{
    // Messages and wake-ups are independent. Bit 0x00000001 wakes once without a message and
    // 0x40000000 wakes once with one, so 0x40000001 gives two wake-ups and one message. 0x84c80000
    // has five bits set and gives five messages but no wake-up.
    struct {
        u32 status;
        std::vector<std::string> messages;
        unsigned wakeups;
    } cases[] = {
        {0x40000001, {"FCM command time-out: LTESR 0x40000001"}, 2},
        {0x00000004, {"Unknown error: LTESR 0x00000004"}, 0},
        {0x00000001, {}, 1},
        {0x84c80000,
         {"Local bus monitor time-out: LTESR 0x84C80000", "Write protect error: LTESR 0x84C80000",
          "Atomic write error: LTESR 0x84C80000", "Atomic read error: LTESR 0x84C80000",
          "Chip select error: LTESR 0x84C80000"},
         0},
        {0x20000000, {"Parity or Uncorrectable ECC error: LTESR 0x20000000"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh capture for each case, so the count at the end covers this interrupt's lines
        // only.
        test_support::console_capture log;
        wakeups = 0;
        interrupt(c.status);
        EXPECT_EQ(lbc.regs[LBC_LTESR], 0u) << "cleared by writing ones";
        EXPECT_EQ(lbc.regs[LBC_LTEATR], 0u);
        EXPECT_EQ(lbc.regs[LBC_LTEAR], 0u);
        // The handler saves the status in the controller's record before it is lost from the
        // register, so waiters can still read it.
        EXPECT_EQ(fsl_lbc_ctrl_dev->irq_status, c.status);
        EXPECT_EQ(wakeups, c.wakeups);
        // Each search starts where the last message was found, so the messages must appear in the
        // listed order. A missing one leaves the position alone and the rest are still looked for.
        size_t at = 0;
        for (const std::string& m : c.messages) {
            size_t found = test_support::console_text.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << "\n" << test_support::console_text;
            at = found == std::string::npos ? at : found;
        }
        // Every expected message holds "LTESR" once, so an extra report fails here, as does any
        // report at all for the silent case.
        EXPECT_EQ(log.count("LTESR"), c.messages.size()) << test_support::console_text;
    }
}

TEST_F(Lbc, AnInterruptWithNoStatusIsNotTheControllers)
{
    // The handler is called directly, without the interrupt line. The first call relies on LTESR
    // being 0, which the probe and each handled interrupt leave behind.
    EXPECT_EQ(fsl_lbc_ctrl_irq(0, fsl_lbc_ctrl_dev), IRQ_RET_NONE);
    lbc.regs[LBC_LTESR] = LTESR_CC;
    EXPECT_EQ(fsl_lbc_ctrl_irq(0, fsl_lbc_ctrl_dev), IRQ_RET_HANDLED);
}

TEST_F(Lbc, BanksAreFoundByTheirValidDecodingOfTheBase)
{
    // The register model is shared by all tests, so banks left over from another one could match.
    for (unsigned i = 0; i < LBC_BANKS; ++i)
        lbc.regs[LBC_BR(i)] = lbc.regs[LBC_OR(i)] = 0;
    // Bank 2 matches but is not valid; bank 5 matches; bank 7 matches too.
    lbc.regs[LBC_BR(2)] = 0xe0000000 | BR_PS_16;
    lbc.regs[LBC_OR(2)] = 0xffff8000;
    lbc.regs[LBC_BR(5)] = 0xe0000000 | BR_PS_16 | BR_V;
    // A wider mask than bank 7's, yet both decode 0xe0000000; the answer is 5 because the lowest
    // matching valid bank wins.
    lbc.regs[LBC_OR(5)] = 0xfff00000;
    lbc.regs[LBC_BR(7)] = 0xe0000000 | BR_V;
    lbc.regs[LBC_OR(7)] = 0xffff8000;
    // The base is the address with its low 15 bits dropped: 0xe0007fff & 0xffff8000 = 0xe0000000.
    EXPECT_EQ(fsl_lbc_addr(0xe0007fff), 0xe0000000u);
    EXPECT_EQ(fsl_lbc_find(0xe0000000), 5);
    EXPECT_EQ(fsl_lbc_find(0xe0004000), 5) << "the low 15 bits are not the base";
    EXPECT_EQ(fsl_lbc_find(0xd0000000), -ENOENT);
}

TEST_F(Lbc, UpmBanksGiveTheirModeRegisterAndWidth)
{
    // Every value has the valid bit, so the look-up succeeds and the errors come from decoding the
    // bank. The low byte selects the machine: 0x81 gives MAMR, 0xa1 MBMR and 0xc1 MCMR, while the
    // port size bits give the width.
    struct {
        u32 br;
        int result;
        unsigned mode;
        int width;
    } cases[] = {
        {0xff8000a1 | BR_PS_16, 0, LBC_MBMR, 16},
        {0xff800081 | BR_PS_8, 0, LBC_MAMR, 8},
        {0xff8000c1 | BR_PS_32, 0, LBC_MCMR, 32},
        {0xff800001 | BR_PS_16, -EINVAL, 0, 0},  // driven by the general-purpose machine
        {0xff8000a1, -EINVAL, 0, 0},             // no port size
    };
    // Clearing the base registers is enough: without the valid bit a bank cannot match, whatever
    // its option register holds.
    for (unsigned i = 0; i < LBC_BANKS; ++i)
        lbc.regs[LBC_BR(i)] = 0;
    lbc.regs[LBC_OR(3)] = 0xffff8000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.br);
        lbc.regs[LBC_BR(3)] = c.br;
        fsl_upm upm = {};
        ASSERT_EQ(fsl_upm_find(0xff800000, &upm), c.result);
        if (c.result)
            continue;
        EXPECT_EQ(upm.width, c.width);
        // The mode register is returned as a mapped pointer, so it is compared as an offset from
        // the start of the mapped registers.
        EXPECT_EQ(static_cast<char*>(upm.mxmr) - static_cast<char*>(fsl_lbc_ctrl_dev->regs), ptrdiff_t(c.mode));
    }
    // No bank matches, so the error is returned before the null result pointer would be needed.
    EXPECT_EQ(fsl_upm_find(0xfe000000, nullptr), -ENOENT);
}

TEST_F(Lbc, APatternRunWritesTheAddressThenAZeroOfTheBusWidth)
{
    // The bus address at which main registers the window model, so that accesses through this
    // mapping are recorded.
    void __iomem* io = ioremap(0xf1000000, 0x100);
    ASSERT_NE(io, nullptr);
    for (int width : {8, 16, 32}) {
        SCOPED_TRACE(width);
        window.writes.clear();
        lbc.writes.clear();
        // The mode register pointer can be null here: running a pattern touches just the address
        // register and the device window.
        fsl_upm upm = {nullptr, width};
        EXPECT_EQ(fsl_upm_run_pattern(&upm, io, 0x00000040), 0);
        ASSERT_EQ(lbc.writes.size(), 1u);
        EXPECT_EQ(lbc.writes[0], std::make_pair(u32(LBC_MAR), 0x40u));
        ASSERT_EQ(window.writes.size(), 1u);
        // The access size is in bytes, so a 16-bit bus must show one write of size 2.
        EXPECT_EQ(window.writes[0], std::make_pair(unsigned(width / 8), 0u));
    }
    // No single access is 24 bits wide, so the call must fail before anything reaches the window,
    // where even a write of zero starts a pattern.
    fsl_upm odd = {nullptr, 24};
    window.writes.clear();
    EXPECT_EQ(fsl_upm_run_pattern(&odd, io, 0), -EINVAL);
    EXPECT_TRUE(window.writes.empty());
    iounmap(io);
}

TEST_F(Lbc, AControllerWithoutAnInterruptIsRefusedAndLeavesNoRecord)
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,pq3-localbus");
    ASSERT_NE(np, nullptr);
    // Saved first, because the failed probe leaves the global pointer null.
    fsl_lbc_ctrl* kept = fsl_lbc_ctrl_dev;
    test_support::console_capture log;
    platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
    ASSERT_NE(pdev, nullptr);
    EXPECT_TRUE(log.has("failed to get irq resource")) << test_support::console_text;
    EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);
    // Creating the device succeeds even though its probe fails; it just stays without a driver and
    // has to be destroyed here.
    EXPECT_EQ(pdev->dev.driver, nullptr);
    of_platform_device_destroy(&pdev->dev, nullptr);
    of_node_put(np);
    fsl_lbc_ctrl_dev = kept;
    // Without a controller the helpers have nothing to look in.
    fsl_lbc_ctrl_dev = nullptr;
    fsl_upm upm = {nullptr, 8};
    EXPECT_EQ(fsl_lbc_find(0xe0000000), -ENODEV);
    EXPECT_EQ(fsl_upm_find(0xe0000000, &upm), -ENODEV);
    EXPECT_EQ(fsl_upm_run_pattern(&upm, nullptr, 0), -ENODEV);
    // Needed before the test ends, as TearDown reaches the wait queue through this pointer.
    fsl_lbc_ctrl_dev = kept;
}

// ---- The CMOS clock device and the CPM --------------------------------------

device* find_rtc_cmos()
{
    // The match function returns non-zero for a match, the reverse of strcmp. The device comes
    // back with a reference held, which the caller drops with put_device.
    return bus_find_device(&platform_bus_type, nullptr, "rtc_cmos", [](device* d, const void* name) {
        return int(std::strcmp(dev_name(d), static_cast<const char*>(name)) == 0);
    });
}

// A property's bytes, changed in place for one case and restored after.
struct property_patch {
    property* prop;
    std::vector<u8> saved;
    property_patch(device_node* np, const char* name, const void* bytes, size_t len)
        : prop(of_find_property(np, name, nullptr))
    {
        auto* v = static_cast<u8*>(const_cast<void*>(prop->value));
        saved.assign(v, v + prop->length);
        // Never writes past the property's own length, and a shorter patch leaves the remaining
        // bytes as they were. The destructor puts back the whole saved value.
        std::memcpy(v, bytes, std::min<size_t>(len, size_t(prop->length)));
    }
    ~property_patch() { std::memcpy(const_cast<void*>(prop->value), saved.data(), saved.size()); }
};

// The clock's device, registered once as start-up does.
void ensure_rtc()
{
    // The device can be registered once only, and either clock test may be the first to run.
    static bool made;
    if (!made) {
        made = true;
        EXPECT_EQ(add_rtc(), 0);
    }
}

TEST(LegacyRtc, TheClockDeviceHasThePortsAndThe8259Interrupt)
{
    ensure_rtc();
    device* dev = find_rtc_cmos();
    ASSERT_NE(dev, nullptr);
    platform_device* pdev = to_platform_device(dev);
    ASSERT_EQ(pdev->num_resources, 2u);
    EXPECT_EQ(pdev->resource[0].start, 0x70u);
    // Resource ends are inclusive, so 0x70 to 0x71 is two ports.
    EXPECT_EQ(pdev->resource[0].end, 0x71u);
    EXPECT_EQ(pdev->resource[1].start, 8u);
    EXPECT_TRUE(pdev->resource[1].flags & IORESOURCE_IRQ);
    put_device(dev);
}

TEST(LegacyRtc, AClockAtAnotherPortOrNoneRegistersNothing)
{
    // Registers the good device first, so that the look-up at the end finds it and the patched
    // calls can only add to it.
    ensure_rtc();
    device_node* np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,b00");
    ASSERT_NE(np, nullptr);
    {
        // Device tree cells are big-endian, so these bytes make the first cell of `reg` 0x71.
        const u8 port71[4] = {0, 0, 0, 0x71};
        property_patch p(np, "reg", port71, sizeof port71);
        EXPECT_EQ(add_rtc(), -EINVAL);
    }
    {
        // Ten bytes replace the final '0' of the name with 'x' and leave its terminator in place.
        // The node was found beforehand, as this name would no longer match.
        property_patch p(np, "compatible", "pnpPNP,b0x", 10);
        EXPECT_EQ(add_rtc(), -ENODEV);
    }
    of_node_put(np);
    // Only the first registration exists.
    device* dev = find_rtc_cmos();
    ASSERT_NE(dev, nullptr);
    put_device(dev);
}

TEST(Cpm, SetUpOnlyWithACpm)
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm2");
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(cpm_init(), 0);
    {
        // Eight bytes change just the last digit, so the look-up by name fails until the patch
        // goes out of scope.
        property_patch p(np, "compatible", "fsl,cpm9", 8);
        EXPECT_EQ(cpm_init(), -ENODEV);
    }
    of_node_put(np);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The controller's registers are on the bus before its driver probes;
    // the bus monitor's timing field starts with firmware's value.
    lbc.regs[LBC_LBCR] = 0x8004ff05;
    // A non-zero result means that a window could not be registered; the program then exits with 1
    // before any test runs.
    if (host_mmio_register(LBC_BASE, 0x1000, &lbc_ops, &lbc) ||
        host_mmio_register(SPARE_BASE, 0x1000, &lbc_ops, &spare) ||
        host_mmio_register(0xf1000000, 0x100, &window_ops, &window))
        return 1;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_LBC_DTB, true);
}
