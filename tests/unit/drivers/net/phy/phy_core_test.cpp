// PHY register access and the settings table: look-ups against a
// declarative search, speed limits, the indirect MMD and page sequences as
// the PHY sees them, the bus lock after every page path, and the text forms.
#include <random>
#include <vector>

#include "phy_support.h"

#include <orvek/errno.h>

using namespace orvek;
using namespace phy_test;

namespace {

// The best row by the rules a caller relies on, stated as a search over the
// whole table: an exact row; else (not exact) a row of that speed; else the
// fastest slower row; else the slowest row of the set.
const phy_setting* oracle_lookup(int speed, int duplex, const unsigned long* mask, bool exact)
{
    // The candidates keep the table's order, fastest first, so the first hit in each pass below is
    // also the fastest that qualifies, and the last element is the slowest row of the set.
    std::vector<const phy_setting*> in;
    for (unsigned i = 0; i < phy_settings_table_size; i++)
        if (lm_has(mask, phy_settings_table[i].bit))
            in.push_back(&phy_settings_table[i]);
    for (auto* p : in)
        if (int(p->speed) == speed && p->duplex == duplex)
            return p;
    // An exact look-up never falls back to another row. The empty test also guards the final
    // back(), which is undefined on an empty vector.
    if (exact || in.empty())
        return nullptr;
    for (auto* p : in)
        if (int(p->speed) == speed)
            return p;
    // With 1000, 100 and 10 in the set, a request for 2500 stops at 1000 here, while a request for
    // 5 finds nothing slower and drops through to the last row.
    for (auto* p : in)
        if (int(p->speed) < speed)
            return p;
    return in.back();
}

TEST(PhySettings, TheTableIsOrderedBySpeedAndNamesEachModeOnce)
{
    // The assertion is fatal because the literal index 88 further down relies on this size. Adding
    // a row means changing both numbers.
    ASSERT_EQ(phy_settings_table_size, 89u);
    std::vector<bool> seen(PHY_LINKMODE_NBITS);
    for (unsigned i = 0; i < phy_settings_table_size; i++) {
        // Row 0 has no predecessor, and since i is unsigned, i - 1 would wrap round.
        if (i) {
            // Equal neighbours are allowed, since several modes share one speed; only a rise in
            // speed breaks the order.
            EXPECT_GE(phy_settings_table[i - 1].speed, phy_settings_table[i].speed) << i;
        }
        EXPECT_FALSE(seen[phy_settings_table[i].bit]) << i;
        seen[phy_settings_table[i].bit] = true;
    }
    EXPECT_EQ(phy_settings_table[0].bit, ETHTOOL_LINK_MODE_800000baseCR8_Full_BIT);
    EXPECT_EQ(phy_settings_table[88].bit, ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT);
}

TEST(PhySettings, LookupEdgeCases)
{
    unsigned long set[PHY_LINKMODE_WORDS] = {};
    // The set offers 100 at half duplex only. Without exact, the speed outranks the duplex, so a
    // request for 100 full takes the half row rather than dropping to 10 full; with exact it gets
    // null.
    lm_put(set, ETHTOOL_LINK_MODE_1000baseT_Full_BIT);
    lm_put(set, ETHTOOL_LINK_MODE_100baseT_Half_BIT);
    lm_put(set, ETHTOOL_LINK_MODE_10baseT_Full_BIT);
    const phy_setting* s = phy_lookup_setting(100, DUPLEX_FULL, set, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bit, ETHTOOL_LINK_MODE_100baseT_Half_BIT);
    EXPECT_EQ(phy_lookup_setting(100, DUPLEX_FULL, set, true), nullptr);

    // The set has nothing at 2500, so the fastest slower row wins, and of the 1000 rows it is the
    // one that comes first in the table.
    s = phy_lookup_setting(2500, DUPLEX_FULL, phy_gbit_features, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bit, ETHTOOL_LINK_MODE_1000baseT_Full_BIT);
    // Nothing in the set is as slow as 5, so the look-up goes up to the slowest row instead of
    // giving null.
    s = phy_lookup_setting(5, DUPLEX_FULL, phy_gbit_features, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bit, ETHTOOL_LINK_MODE_10baseT_Half_BIT);
    unsigned long none[PHY_LINKMODE_WORDS] = {};
    EXPECT_EQ(phy_lookup_setting(100, DUPLEX_FULL, none, false), nullptr);
    EXPECT_TRUE(phy_check_valid(1000, DUPLEX_HALF, phy_gbit_features));
    EXPECT_FALSE(phy_check_valid(2500, DUPLEX_FULL, phy_gbit_features));
}

TEST(PhySettings, LookupEqualsASearchForEverySpeedDuplexAndRandomSets)
{
    // The int comparison in the oracle puts -1 below every row, so it must select the slowest one;
    // an unsigned comparison would put it above them all. The neighbours added below, one up and
    // one down from each table speed, catch an off-by-one at every boundary.
    std::vector<int> speeds = {-1, 0, 5, 15, 50000000};
    for (unsigned i = 0; i < phy_settings_table_size; i++) {
        int sp = int(phy_settings_table[i].speed);
        speeds.push_back(sp);
        speeds.push_back(sp + 1);
        speeds.push_back(sp - 1);
    }
    // The fixed seed gives the same sets on every run, so a failure can be repeated.
    std::mt19937 rng(133);
    std::vector<std::vector<unsigned long>> sets;
    sets.push_back(std::vector<unsigned long>(phy_gbit_features, phy_gbit_features + PHY_LINKMODE_WORDS));
    // All ones also sets bits that no table row names, as 89 rows cannot fill whole words. The
    // look-up has to ignore them, as the oracle does by walking the table.
    sets.push_back(std::vector<unsigned long>(PHY_LINKMODE_WORDS, ~0ul));
    for (int n = 0; n < 300; n++) {
        std::vector<unsigned long> v(PHY_LINKMODE_WORDS);
        // A density of 0 keeps a bit with chance 1 in 8, and a density of 3 with chance 4 in 8.
        unsigned density = rng() % 4;  // sparse to dense sets
        for (unsigned b = 0; b < PHY_LINKMODE_NBITS; b++)
            if (rng() % 8 <= density)
                lm_put(v.data(), b);
        sets.push_back(v);
    }
    // The row pointers are compared, not just the speeds, so the choice between rows of equal
    // speed and duplex has to agree too. The fatal assertion stops at the first mismatch.
    for (const auto& v : sets)
        for (int sp : speeds)
            for (int dup : {DUPLEX_HALF, DUPLEX_FULL})
                for (bool exact : {false, true})
                    ASSERT_EQ(phy_lookup_setting(sp, dup, v.data(), exact), oracle_lookup(sp, dup, v.data(), exact))
                        << "speed " << sp << " duplex " << dup << " exact " << exact;
}

TEST(PhySettings, TextForms)
{
    // The unknown speed -1 has a text of its own, while a speed without a name, such as 3, gets
    // the fallback text.
    const std::pair<int, const char*> speeds[] = {
        {10, "10Mbps"}, {1000, "1Gbps"}, {2500, "2.5Gbps"}, {800000, "800Gbps"}, {-1, "Unknown"},
        {3, "Unsupported (update phy-core.c)"},
    };
    for (const auto& c : speeds)
        EXPECT_STREQ(phy_speed_to_str(c.first), c.second);
    EXPECT_STREQ(phy_duplex_to_str(0), "Half");
    EXPECT_STREQ(phy_duplex_to_str(1), "Full");
    EXPECT_STREQ(phy_duplex_to_str(0xff), "Unknown");
    EXPECT_STREQ(phy_duplex_to_str(2), "Unsupported (update phy-core.c)");
    EXPECT_STREQ(phy_rate_matching_to_str(3), "open-loop");
    EXPECT_STREQ(phy_rate_matching_to_str(4), "Unsupported (update phy-core.c)");
    EXPECT_EQ(phy_interface_num_ports(PHY_INTERFACE_MODE_NA), 0);
    EXPECT_EQ(phy_interface_num_ports(PHY_INTERFACE_MODE_PSGMII), 5);
    EXPECT_EQ(phy_interface_num_ports(PHY_INTERFACE_MODE_QUSGMII), 4);
    EXPECT_EQ(phy_interface_num_ports(PHY_INTERFACE_MODE_RGMII_ID), 1);
    EXPECT_EQ(phy_interface_num_ports(phy_interface_t(33)), 0);
    EXPECT_EQ(phy_interface_num_ports(phy_interface_t(40)), 0);
}

struct PhyAccess : ::testing::Test {
    test_bus tb;
    phy_device* phydev = nullptr;
    void SetUp() override
    {
        tb.create(1u << 6);
        phydev = mdiobus_get_phy(tb.bus, 6);
        ASSERT_NE(phydev, nullptr);
        // The scan in create has already logged its own transfers. Clearing the count makes log[0]
        // the first access of the test body.
        tb.phy[6]->nlog = 0;
    }
    host_phy* model() { return tb.phy[6]; }
};

TEST_F(PhyAccess, SetMaxSpeedDropsFasterModesAndKeepsPause)
{
    // Both masks are filled by hand, so the result does not depend on what was found when the
    // device was created.
    lm_copy(phydev->supported, phy_gbit_features);
    lm_copy(phydev->advertising, phy_gbit_features);
    lm_put(phydev->advertising, ETHTOOL_LINK_MODE_Pause_BIT);
    // The limit is inclusive: 100 stays and both 1000 modes go. Pause has no speed, so the cap
    // must leave it alone.
    phy_set_max_speed(phydev, 100);
    for (unsigned long* s : {phydev->supported, phydev->advertising}) {
        EXPECT_FALSE(lm_has(s, ETHTOOL_LINK_MODE_1000baseT_Half_BIT));
        EXPECT_FALSE(lm_has(s, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
        EXPECT_TRUE(lm_has(s, ETHTOOL_LINK_MODE_100baseT_Full_BIT));
    }
    EXPECT_TRUE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_Pause_BIT));
}

TEST_F(PhyAccess, IndirectMmdAccessIsThreeWritesAndOneTransferAtThePhysAddress)
{
    // The value is put straight into the model without a bus transfer, so it adds nothing to the
    // log or to the transfer count.
    host_phy_mmd_set(model(), 3, 20, 0x0006);
    u64 t = tb.bus->stats[6].transfers;
    EXPECT_EQ(phy_read_mmd(phydev, 3, 20), 0x0006);
    EXPECT_EQ(phy_write_mmd(phydev, 7, 60, 0x0004), 0);
    EXPECT_EQ(host_phy_mmd_get(model(), 7, 60), 0x0004);
    struct step {
        host_phy_op op;
        u16 reg;
        int val;
    };
    // Register 13 takes the MMD number, 14 the register inside it, then 13 again with 0x4000
    // added, which turns the next access of 14 into a data transfer. For MMD 3 that second value
    // is 0x4000 + 3 = 0x4003. Any other order would reach the wrong register.
    const step want[] = {
        {HOST_PHY_WRITE, 13, 3}, {HOST_PHY_WRITE, 14, 20}, {HOST_PHY_WRITE, 13, 0x4003}, {HOST_PHY_READ, 14, 6},
        {HOST_PHY_WRITE, 13, 7}, {HOST_PHY_WRITE, 14, 60}, {HOST_PHY_WRITE, 13, 0x4007}, {HOST_PHY_WRITE, 14, 4},
    };
    ASSERT_EQ(model()->nlog, std::size(want));
    for (unsigned i = 0; i < std::size(want); i++) {
        EXPECT_EQ(model()->log[i].op, want[i].op) << i;
        EXPECT_EQ(model()->log[i].reg, want[i].reg) << i;
        EXPECT_EQ(model()->log[i].val, want[i].val) << i;
        EXPECT_EQ(model()->log[i].addr, 6) << i;
    }
    EXPECT_EQ(tb.bus->stats[6].transfers, t + 8);
    // The register holds 4. Replacing bit 4 by 4 leaves it as it was and answers 0; clearing 4 and
    // setting 2 gives 2, a change, and answers 1.
    EXPECT_EQ(phy_modify_mmd_changed(phydev, 7, 60, 0x0004, 0x0004), 0);
    EXPECT_EQ(phy_modify_mmd_changed(phydev, 7, 60, 0x0004, 0x0002), 1);
    EXPECT_EQ(host_phy_mmd_get(model(), 7, 60), 0x0002);
}

TEST_F(PhyAccess, MmdArgumentsOutOfRangeTouchNoRegister)
{
    // MMD numbers end at 31 and register numbers at 0xffff. The package call is made without a
    // join and with an offset past the last bus address, and its error is -EIO, not -EINVAL. The
    // empty log shows that each call was refused before the bus was used.
    EXPECT_EQ(phy_write_mmd(phydev, 33, 0, 1), -EINVAL);
    EXPECT_EQ(phy_read_mmd(phydev, 1, 0x10000), -EINVAL);
    EXPECT_EQ(phy_package_read_mmd(phydev, 32, 1, 0), -EIO);
    EXPECT_EQ(model()->nlog, 0u);
}

TEST_F(PhyAccess, PackageAccessGoesToTheBaseAddressPlusTheOffset)
{
    tb.phy[6]->c45 = false;
    ASSERT_EQ(phy_package_join(phydev, 4, 0), 0);
    // Offset 2 from base 4 is this PHY's own address 6.
    EXPECT_EQ(phy_package_write_mmd(phydev, 2, 7, 60, 0x0006), 0);
    EXPECT_EQ(host_phy_mmd_get(model(), 7, 60), 0x0006);
    // With base 4, offset 27 would be address 31, the last on the bus, so 28 is the first one out
    // of range.
    EXPECT_EQ(phy_package_read_mmd(phydev, 28, 7, 60), -EIO);  // address 32
    phy_package_leave(phydev);
}

// A driver with page hooks on register 31, answering a fixed error when the
// test says so.
int page_write_error;
// The hooks run with the bus lock already held, so they use the unlocked accessors; phy_read would
// take the same mutex again and hang.
int test_read_page(phy_device* p) { return __phy_read(p, 31); }
int test_write_page(phy_device* p, int page)
{
    if (page_write_error)
        return page_write_error;
    return __phy_write(p, 31, u16(page));
}
// The tests never register this driver but point phydev->drv at it, so its zero identifier and
// mask match nothing and only the two hooks matter.
phy_driver paged_driver = {.mdiodrv = {}, .phy_id = 0, .name = "paged test", .phy_id_mask = 0,
                           .read_page = test_read_page, .write_page = test_write_page};
phy_driver no_page_driver = {.mdiodrv = {}, .phy_id = 0, .name = "no pages", .phy_id_mask = 0};

TEST_F(PhyAccess, PagedAccessSelectsAccessesAndRestoresThePage)
{
    phydev->drv = &paged_driver;
    page_write_error = 0;
    // The model's paged registers start at 16, so register 20 of page 2 is slot 4.
    model()->paged[2][20 - 16] = 0x1234;
    EXPECT_EQ(phy_read_paged(phydev, 2, 20), 0x1234);
    EXPECT_EQ(phy_write_paged(phydev, 3, 21, 0xbeef), 0);
    EXPECT_EQ(model()->paged[3][21 - 16], 0xbeef);
    // The mask replaces the low byte: 0xbeef becomes 0xbe11, a change, so the answer is 1. The
    // next call makes it 0xbe22 but answers 0, since it reports success and not whether the value
    // changed.
    EXPECT_EQ(phy_modify_paged_changed(phydev, 3, 21, 0x00ff, 0x0011), 1);
    EXPECT_EQ(phy_modify_paged(phydev, 3, 21, 0x00ff, 0x0022), 0);
    EXPECT_EQ(model()->paged[3][21 - 16], 0xbe22);
    EXPECT_EQ(model()->page, 0);
    // Read old page, select, access, restore: the first read's sequence.
    const std::pair<host_phy_op, u16> want[] = {
        {HOST_PHY_READ, 31}, {HOST_PHY_WRITE, 31}, {HOST_PHY_READ, 20}, {HOST_PHY_WRITE, 31}};
    // The log goes on with the later calls, so only its first four entries are compared.
    for (unsigned i = 0; i < std::size(want); i++) {
        EXPECT_EQ(model()->log[i].op, want[i].first) << i;
        EXPECT_EQ(model()->log[i].reg, want[i].second) << i;
    }
    EXPECT_EQ(model()->log[3].val, 0);
    EXPECT_FALSE(mutex_is_locked(&tb.bus->mdio_lock));
    phydev->drv = nullptr;
}

TEST_F(PhyAccess, EveryPagePathReleasesTheBusLock)
{
    struct page_case {
        const char* what;
        const phy_driver* drv;
        int page_err, reg_err;
        int want;
    };
    const page_case cases[] = {
        {"no page hooks", &no_page_driver, 0, 0, -EOPNOTSUPP},
        {"selecting the page fails", &paged_driver, -EIO, 0, -EIO},
        {"the access fails", &paged_driver, 0, -ETIMEDOUT, -ETIMEDOUT},
        {"the same page needs no select", &paged_driver, 0, 0, 0},
    };
    for (const auto& c : cases) {
        phydev->drv = c.drv;
        page_write_error = c.page_err;
        // The error sits on register 20 alone, so reading the page register still works and the
        // failure comes from the access itself.
        model()->read_error[20] = c.reg_err;
        // The model stays on page 0, so asking for page 0 needs no select, while page 5 always
        // does.
        int page = std::string(c.what) == "the same page needs no select" ? 0 : 5;
        int r = phy_read_paged(phydev, page, 20);
        if (c.want)
            EXPECT_EQ(r, c.want) << c.what;
        else
            EXPECT_GE(r, 0) << c.what;
        // A lock left behind here would make the write below wait for ever.
        EXPECT_FALSE(mutex_is_locked(&tb.bus->mdio_lock)) << c.what;
        // The injected register error hits reads only. In the -ETIMEDOUT row the read fails but
        // the write goes through, so a failing write is expected just where the hooks are missing
        // or the select fails.
        EXPECT_EQ(phy_write_paged(phydev, page, 20, 1) < 0, c.want < 0 && c.reg_err == 0) << c.what;
        EXPECT_FALSE(mutex_is_locked(&tb.bus->mdio_lock)) << c.what;
        model()->read_error[20] = 0;
    }
    page_write_error = 0;
    phydev->drv = nullptr;
}

}  // namespace
