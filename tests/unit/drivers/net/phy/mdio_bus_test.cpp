// The MDIO bus: registration refusals and states, scanning (masked
// addresses, the Clause-45 scan and its suppression), per-address transfer
// statistics and their sysfs files, access forms and the delay rule.
#include "phy_support.h"
#include "support/gpio_test_chip.h"

#include <cstdlib>
#include <vector>

#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_machine.h>

using namespace orvek;
using namespace phy_test;

namespace {

TEST(MdioBus, RegistrationRefusesInconsistentHooksAndStaysAllocated)
{
    struct hook_case {
        const char* what;
        // Each flag says what the bus keeps; the loop sets the others to null on a bus that starts
        // with all four hooks and a name.
        bool read, write, read_c45, write_c45, name;
    };
    const hook_case cases[] = {
        {"read without write", true, false, false, false, true},
        {"write without read", false, true, false, false, true},
        {"c45 read without c45 write", true, true, true, false, true},
        {"c45 write without c45 read", true, true, false, true, true},
        {"no read hook at all", false, false, false, false, true},
        {"no name", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        test_bus tb;
        tb.alloc(1, 0x01410cc2, true);
        if (!c.read)
            tb.bus->read = nullptr;
        if (!c.write)
            tb.bus->write = nullptr;
        if (!c.read_c45)
            tb.bus->read_c45 = nullptr;
        if (!c.write_c45)
            tb.bus->write_c45 = nullptr;
        if (!c.name)
            tb.bus->name = nullptr;
        EXPECT_EQ(tb.reg(), -EINVAL) << c.what;
        EXPECT_EQ(tb.bus->state, MDIOBUS_ALLOCATED) << c.what;
        // No logged transfer means the refusal comes before any access to the PHY.
        EXPECT_EQ(tb.phy[0]->nlog, 0u) << c.what;
    }
}

TEST(MdioBus, ScanCreatesPhysOnlyAtUnmaskedAnsweringAddresses)
{
    test_bus tb;
    tb.alloc((1u << 0) | (1u << 5) | (1u << 31));
    // A set bit excludes an address. The complement leaves only 0 and 31 to scan, although a PHY
    // would answer at 5 as well.
    tb.bus->phy_mask = ~((1u << 0) | (1u << 31));
    ASSERT_EQ(tb.reg(), 0);
    EXPECT_EQ(tb.bus->state, MDIOBUS_REGISTERED);
    EXPECT_NE(mdiobus_get_phy(tb.bus, 0), nullptr);
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 5), nullptr);  // masked
    EXPECT_NE(mdiobus_get_phy(tb.bus, 31), nullptr);
    // A masked address is not merely left without a device, it is never accessed.
    EXPECT_EQ(tb.phy[5]->nlog, 0u);
    for (unsigned a = 1; a < 31; a++)
        EXPECT_FALSE(mdiobus_is_registered_device(tb.bus, int(a))) << a;
    phy_device* phydev = mdiobus_get_phy(tb.bus, 31);
    EXPECT_EQ(phydev->phy_id, 0x01410cc2u);
    // The address in a device name is two hex digits, so 31 becomes "1f".
    EXPECT_EQ(std::string(phydev_name(phydev)), std::string(tb.bus->id) + ":1f");
    EXPECT_EQ(phy_find_first(tb.bus), mdiobus_get_phy(tb.bus, 0));
}

TEST(MdioBus, MaskOfAllButAddressZeroScansOnlyAddressZero)
{
    test_bus tb;
    // A model answers at every address, so silence at 1 to 31 can only come from the mask.
    tb.alloc(0xffffffff);
    tb.bus->phy_mask = 0xfffffffe;
    ASSERT_EQ(tb.reg(), 0);
    EXPECT_GT(tb.phy[0]->nlog, 0u);
    for (int a = 1; a < 32; a++)
        EXPECT_EQ(tb.phy[a]->nlog, 0u) << a;
}

// A Clause-45 PHY model: MMD 1 and 3 present, with identifiers.
void make_c45(host_phy* p, u32 mmd1_id)
{
    host_phy_mmd_set(p, 1, MDIO_DEVS1, 0x000a);  // MMDs 1 and 3
    host_phy_mmd_set(p, 1, MDIO_DEVS2, 0x0000);
    // An identifier is split over two registers, high half first: 0x002b0980 is stored as 0x002b
    // and 0x0980.
    host_phy_mmd_set(p, 1, MDIO_DEVID1, u16(mmd1_id >> 16));
    host_phy_mmd_set(p, 1, MDIO_DEVID2, u16(mmd1_id));
    host_phy_mmd_set(p, 3, MDIO_DEVID1, 0x1234);
    host_phy_mmd_set(p, 3, MDIO_DEVID2, 0x5678);
}

TEST(MdioBus, Clause45ScanFindsAddressesTheClause22ScanLeftEmpty)
{
    test_bus tb;
    tb.alloc(1u << 3, 0, true);
    // All ones is what an empty address reads as, so the Clause-22 scan passes it over and leaves
    // it to the Clause-45 scan.
    tb.phy[3]->phy_id = 0xffffffff;  // no Clause-22 registers
    make_c45(tb.phy[3], 0x002b0980);
    ASSERT_EQ(tb.reg(), 0);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 3);
    ASSERT_NE(phydev, nullptr);
    EXPECT_TRUE(phydev->is_c45);
    EXPECT_EQ(phydev->c45_ids.devices_in_package, 0x000au);
    EXPECT_EQ(phydev->c45_ids.mmds_present, 0x000au);
    EXPECT_EQ(phydev->c45_ids.device_ids[1], 0x002b0980u);
    EXPECT_EQ(phydev->c45_ids.device_ids[3], 0x12345678u);
    // MMD 2 is not among the bits of 0x000a, so its identifier keeps the all-ones value for
    // "none".
    EXPECT_EQ(phydev->c45_ids.device_ids[2], 0xffffffffu);
}

TEST(MdioBus, A0x885PhyOnClause22SuppressesTheWholeClause45Scan)
{
    test_bus tb;
    tb.alloc((1u << 0) | (1u << 3), 0, true);
    // The shift binds before the OR, giving 0x00221412. Shifted right by ten bits that is 0x885
    // again, so the low bits do not matter to the match.
    tb.phy[0]->phy_id = 0x885u << 10 | 0x12;
    tb.phy[3]->phy_id = 0xffffffff;
    make_c45(tb.phy[3], 0x002b0980);
    ASSERT_EQ(tb.reg(), 0);
    EXPECT_NE(mdiobus_get_phy(tb.bus, 0), nullptr);
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 3), nullptr);
    // Stronger than the missing device above: the address was not even tried with Clause-45 reads.
    for (unsigned i = 0; i < tb.phy[3]->nlog; i++)
        EXPECT_NE(tb.phy[3]->log[i].op, HOST_PHY_READ_C45) << i;
}

TEST(MdioBus, StatisticsCountEveryTransferPerAddressAndTotalsAreTheirSum)
{
    test_bus tb;
    tb.create((1u << 1) | (1u << 2));
    const std::string s = tb.sys() + "/statistics/";
    // The scan at registration has already counted reads, so the checks below compare with these
    // starting values.
    u64 before_reads = std::stoull(read_sys(s + "reads"));
    u64 before_r1 = std::stoull(read_sys(s + "reads_1"));
    EXPECT_EQ(mdiobus_read(tb.bus, 1, MII_BMSR) >= 0, true);
    EXPECT_EQ(mdiobus_write(tb.bus, 2, MII_ADVERTISE, 0x01e1), 0);
    tb.phy[2]->read_error[MII_LPA] = -EIO;
    // A failed read counts as an error and not as a read, which is why the total of reads grows by
    // one only, from the read at address 1.
    EXPECT_EQ(mdiobus_read(tb.bus, 2, MII_LPA), -EIO);
    EXPECT_EQ(std::stoull(read_sys(s + "reads_1")), before_r1 + 1);
    EXPECT_EQ(std::stoull(read_sys(s + "reads")), before_reads + 1);
    EXPECT_EQ(read_sys(s + "errors_2"), "1\n");
    u64 sums[4] = {};
    const char* names[4] = {"transfers", "errors", "writes", "reads"};
    // The files are compared with each other while no transfer runs, so each total must equal the
    // sum of its 32 per-address files exactly.
    for (int f = 0; f < 4; f++) {
        for (int a = 0; a < 32; a++)
            sums[f] += std::stoull(read_sys(s + names[f] + "_" + std::to_string(a)));
        EXPECT_EQ(std::stoull(read_sys(s + names[f])), sums[f]) << names[f];
    }
    // Every transfer falls into exactly one of the three outcomes.
    EXPECT_EQ(sums[0], sums[1] + sums[2] + sums[3]);
    // The device's own group shows its address's counters.
    phy_device* phydev = mdiobus_get_phy(tb.bus, 2);
    EXPECT_EQ(read_sys(std::string("/sys/bus/mdio_bus/devices/") + phydev_name(phydev) + "/statistics/errors"), "1\n");
    EXPECT_FALSE(sys_exists(s + "reads_32"));
}

TEST(MdioBus, AnAddressAbove31FailsWithoutCountingAndAMissingHookCountsAnError)
{
    test_bus tb;
    tb.create(1u << 0);
    u64 t0 = tb.bus->stats[0].transfers;
    // Valid addresses are 0 to 31, so 32 is the first one refused.
    EXPECT_EQ(mdiobus_read(tb.bus, 32, MII_BMSR), -ENXIO);
    EXPECT_EQ(mdiobus_write(tb.bus, 32, MII_BMCR, 0), -ENXIO);
    EXPECT_EQ(tb.bus->stats[0].transfers, t0);
    // The bus has no Clause-45 hooks: such a transfer is a counted error.
    u64 e0 = tb.bus->stats[0].errors;
    EXPECT_EQ(mdiobus_c45_read(tb.bus, 0, 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(mdiobus_c45_modify(tb.bus, 0, 1, 0, 0xffff, 0), -EOPNOTSUPP);
    // One error for the read and one for the modify, which gives up at its own read and never
    // reaches the write.
    EXPECT_EQ(tb.bus->stats[0].errors, e0 + 2);
}

TEST(MdioBus, ModifyWritesOnlyWhenTheValueChanges)
{
    test_bus tb;
    tb.create(1u << 4);
    ASSERT_EQ(mdiobus_write(tb.bus, 4, MII_ADVERTISE, 0x05e1), 0);
    u64 t = tb.bus->stats[4].transfers, w = tb.bus->stats[4].writes;
    // 0x05e1 already contains 0x0400, so the result equals the old value: one read is counted, no
    // write, and 0 reports "unchanged".
    EXPECT_EQ(mdiobus_modify_changed(tb.bus, 4, MII_ADVERTISE, 0x0400, 0x0400), 0);
    EXPECT_EQ(tb.bus->stats[4].transfers, t + 1);
    EXPECT_EQ(tb.bus->stats[4].writes, w);
    // Clearing the bit gives 0x01e1, a real change, reported as 1. The plain modify that follows
    // restores 0x05e1 and returns 0 although it writes, since it reports only errors.
    EXPECT_EQ(mdiobus_modify_changed(tb.bus, 4, MII_ADVERTISE, 0x0400, 0), 1);
    EXPECT_EQ(mdiobus_modify(tb.bus, 4, MII_ADVERTISE, 0, 0x0400), 0);
    EXPECT_EQ(tb.bus->stats[4].writes, w + 2);
    EXPECT_EQ(mdiobus_read(tb.bus, 4, MII_ADVERTISE), 0x05e1);
    // Shows that a failed read ends the modify with the read's own error code.
    tb.phy[4]->read_error[MII_ADVERTISE] = -ETIMEDOUT;
    EXPECT_EQ(mdiobus_modify(tb.bus, 4, MII_ADVERTISE, 0, 1), -ETIMEDOUT);
}

TEST(MdioBus, FreeingARegisteredBusWarnsAndLeavesItRegistered)
{
    test_bus tb;
    tb.create(1u << 0);
    mdiobus_free(tb.bus);
    // The bus may still be used here only because a registered bus is not released by the call.
    EXPECT_EQ(tb.bus->state, MDIOBUS_REGISTERED);
    EXPECT_NE(mdiobus_get_phy(tb.bus, 0), nullptr);
}

TEST(MdioBus, UnregisterRemovesThePhysAndTheBusCanRegisterAgain)
{
    test_bus tb;
    tb.create(1u << 7);
    std::string phy_path = std::string("/sys/bus/mdio_bus/devices/") + tb.bus->id + ":07";
    EXPECT_TRUE(sys_exists(phy_path));
    EXPECT_EQ(mdio_find_bus(tb.bus->id), tb.bus);
    // Gives back the reference taken by the look-up; otherwise the bus device would stay pinned
    // after its last user.
    put_device(&tb.bus->dev);
    mdiobus_unregister(tb.bus);
    EXPECT_EQ(tb.bus->state, MDIOBUS_UNREGISTERED);
    EXPECT_FALSE(sys_exists(phy_path));
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 7), nullptr);
    // An unregistered bus is still allocated, and a second registration scans it afresh and
    // recreates the PHY.
    ASSERT_EQ(tb.reg(), 0);
    EXPECT_TRUE(sys_exists(phy_path));
}

TEST(MdioBus, DelaysBusyWaitSleepARangeOrWholeMilliseconds)
{
    // Sleeps end on the board's 100 Hz tick, so a sleep may last up to a few
    // ticks longer than asked; a busy wait lasts what it was asked.
    constexpr u64 tick = 10000000;
    struct delay_case {
        unsigned long us;
        u64 min_ns, max_ns;
    };
    // The rows lie on both sides of the changes of method: between 10 and 15 us, and between 20000
    // and 25000 us. A range sleep may take twice the time asked, so 20000 us is allowed 40 ms plus
    // two ticks, 60 ms in all. For 15 us the doubling is lost in the two ticks.
    const delay_case cases[] = {
        {5, 5000, 6000},
        {10, 10000, 11000},
        {15, 15000, 2 * tick},
        {20000, 20000000, 40000000 + 2 * tick},
        {25000, 25000000, 25000000 + 3 * tick},
    };
    for (const auto& c : cases) {
        u64 t0 = now_ns();
        mdio_fsleep(c.us);
        u64 d = now_ns() - t0;
        EXPECT_GE(d, c.min_ns) << c.us;
        EXPECT_LE(d, c.max_ns) << c.us;
    }
}

TEST(MdioBus, TheBusClassAndTheGenericDriversAreInSysfs)
{
    EXPECT_TRUE(sys_exists("/sys/class/mdio_bus"));
    EXPECT_TRUE(sys_exists("/sys/bus/mdio_bus/drivers/Generic PHY"));
    EXPECT_TRUE(sys_exists("/sys/bus/mdio_bus/drivers/Generic Clause 45 PHY"));
}

}  // namespace

namespace {

struct gpio_event {
    int value;
    u64 t;
};
// Filled by the chip's callback, a lambda without captures, which can therefore reach only a
// variable of static storage.
std::vector<gpio_event> reset_line;


TEST(MdioBus, TheBusResetLineIsHeldForItsDelayAndAssertedAgainAtUnregistration)
{
    test_bus tb;
    tb.alloc(1u << 0);
    tb.bus->reset_delay_us = 25000;
    tb.bus->reset_post_delay_us = 15;
    // The bus's reset line, found by a lookup table under the bus's name.
    test_support::gpio_test_chip chip;
    ASSERT_EQ(chip.add("mdio-reset", 1), 0);
    chip.on_set = [](unsigned, int value) { reset_line.push_back({value, now_ns()}); };
    // The table ends in an array without a fixed size, so room for two entries is added: the line
    // itself and one left zeroed by calloc, which ends the list.
    auto* table = static_cast<gpio_lookup_table*>(calloc(1, sizeof(gpio_lookup_table) + 2 * sizeof(gpio_lookup_entry)));
    // The table points at the bus's own name buffer, so the bus has to outlive the table's
    // registration.
    table->dev_id = tb.bus->id;
    table->table[0] = {"mdio-reset", 0, "reset", 0, 0};
    gpiod_add_lookup_table(table);
    // Drops anything recorded during the set-up, so that entry 0 is the first change made by the
    // registration.
    reset_line.clear();
    u64 t0 = now_ns();
    ASSERT_EQ(tb.reg(), 0);
    ASSERT_GE(reset_line.size(), 2u);
    EXPECT_EQ(reset_line[0].value, 1);
    EXPECT_EQ(reset_line[1].value, 0);
    // Measured from before the registration, so this is a lower bound only: the release comes no
    // earlier than the 25 ms hold time.
    EXPECT_GE(reset_line[1].t - t0, 25000000ull);
    EXPECT_TRUE(tb.phy[0]->nlog > 0 && reset_line.size() == 2);  // scanned after the release
    mdiobus_unregister(tb.bus);
    // The line is left asserted, so the devices stay in reset while the bus is unregistered.
    EXPECT_EQ(reset_line.back().value, 1);
    // Has to come before the free, because the registered table is this very memory.
    gpiod_remove_lookup_table(table);
    free(table);
}

}  // namespace
