// Pause and advertisement operations: setting and resolving pause bits,
// validation of requested pause, and the support helpers.
#include "phy_support.h"

#include <orvek/errno.h>

using namespace orvek;
using namespace phy_test;

namespace {

// Both are bit numbers within a link-mode bitmap, as lm_put and lm_has expect, not masks to be
// ORed together.
constexpr unsigned P = ETHTOOL_LINK_MODE_Pause_BIT, A = ETHTOOL_LINK_MODE_Asym_Pause_BIT;

TEST(PhyPause, SetPauseEncodesRxAndTxAsPauseAndAsymPause)
{
    // The encoding follows from two rules: Pause is set when rx is on, and Asym_Pause when rx and
    // tx differ. For example, tx=0 rx=1 gives both bits, while tx=1 rx=0 gives Asym_Pause alone.
    struct row {
        bool tx, rx, pause, asym;
    };
    const row rows[] = {{false, false, false, false}, {true, true, true, false},
                        {false, true, true, true},    {true, false, false, true}};
    for (const auto& r : rows) {
        unsigned long adv[PHY_LINKMODE_WORDS] = {};
        linkmode_set_pause(adv, r.tx, r.rx);
        EXPECT_EQ(lm_has(adv, P), r.pause) << r.tx << r.rx;
        EXPECT_EQ(lm_has(adv, A), r.asym) << r.tx << r.rx;
    }
}

// Bit 0 of l and p stands for Pause and bit 1 for Asym_Pause, so the two loops cover all 16 pairs.
TEST(PhyPause, ResolutionOfEveryPairOfAdvertisements)
{
    // local (pause, asym), partner (pause, asym) -> tx, rx
    for (int l = 0; l < 4; l++)
        for (int p = 0; p < 4; p++) {
            unsigned long la[PHY_LINKMODE_WORDS] = {}, pa[PHY_LINKMODE_WORDS] = {};
            if (l & 1)
                lm_put(la, P);
            if (l & 2)
                lm_put(la, A);
            if (p & 1)
                lm_put(pa, P);
            if (p & 2)
                lm_put(pa, A);
            // Left unset, so the resolver has to write both results even when no pause is agreed.
            bool tx, rx;
            linkmode_resolve_pause(la, pa, &tx, &rx);
            bool wtx = false, wrx = false;
            if ((l & 1) && (p & 1)) {
                wtx = wrx = true;
            } else if ((l & 2) && (p & 2)) {
                // Here at most one side has Pause, and that side is the one that receives. With
                // l=2 and p=3 the partner receives, so the local end gets tx=1, rx=0; with l=2 and
                // p=2 neither direction is on.
                wtx = p & 1;
                wrx = l & 1;
            }
            EXPECT_EQ(tx, wtx) << l << p;
            EXPECT_EQ(rx, wrx) << l << p;
        }
}

struct PhyPauseOps : ::testing::Test {
    test_bus tb;
    phy_device* phydev = nullptr;
    void SetUp() override
    {
        tb.create(1u << 0);
        phydev = mdiobus_get_phy(tb.bus, 0);
        lm_copy(phydev->supported, phy_gbit_features);
        lm_put(phydev->supported, P);
        lm_put(phydev->supported, A);
        // Copied last, so that both masks start out with the two pause bits.
        lm_copy(phydev->advertising, phydev->supported);
    }
};

// The steps build on each other: each helper narrows the supported pause bits further, so the same
// request passes early and fails later.
TEST_F(PhyPauseOps, SupportHelpersAndValidation)
{
    EXPECT_TRUE(phy_validate_pause(phydev, true, false));
    phy_support_sym_pause(phydev);
    EXPECT_FALSE(lm_has(phydev->supported, A));
    EXPECT_FALSE(lm_has(phydev->advertising, A));
    EXPECT_TRUE(lm_has(phydev->advertising, P));
    EXPECT_FALSE(phy_validate_pause(phydev, true, false));  // asymmetric without Asym_Pause
    EXPECT_TRUE(phy_validate_pause(phydev, true, true));
    // With rx and tx on but autonegotiation off, symmetric pause is withdrawn altogether, and from
    // here only "no pause" validates.
    phy_set_sym_pause(phydev, true, true, false);
    EXPECT_FALSE(lm_has(phydev->supported, P));
    EXPECT_FALSE(phy_validate_pause(phydev, true, true));
    EXPECT_TRUE(phy_validate_pause(phydev, false, false));
    phy_remove_link_mode(phydev, ETHTOOL_LINK_MODE_1000baseT_Half_BIT);
    EXPECT_FALSE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_1000baseT_Half_BIT));
    EXPECT_FALSE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_1000baseT_Half_BIT));
}

TEST_F(PhyPauseOps, GetPauseIsOffAtHalfDuplex)
{
    lm_put(phydev->lp_advertising, P);
    phydev->duplex = DUPLEX_HALF;
    // Both start true, so the false results must have been written by the call.
    bool tx = true, rx = true;
    phy_get_pause(phydev, &tx, &rx);
    EXPECT_FALSE(tx);
    EXPECT_FALSE(rx);
    phydev->duplex = DUPLEX_FULL;
    phy_get_pause(phydev, &tx, &rx);
    EXPECT_TRUE(tx);
    EXPECT_TRUE(rx);
}

TEST_F(PhyPauseOps, AsymmetricPauseRenegotiatesOnlyWhenTheAdvertisementChanges)
{
    ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
    // This leaves Pause alone set, which is what rx and tx both on encodes to, so the first
    // request below changes nothing and touches no register.
    linkmode_set_pause(phydev->advertising, true, true);
    host_phy* m = tb.phy[0];
    m->nlog = 0;
    phy_set_asym_pause(phydev, true, true);
    EXPECT_EQ(m->nlog, 0u);
    // The arguments are rx, then tx. Receive-only encodes as Pause plus Asym_Pause, which differs
    // from the current advertisement and so reaches the model.
    phy_set_asym_pause(phydev, true, false);
    EXPECT_GT(m->nlog, 0u);
    EXPECT_EQ(m->adv & (ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM), ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
    phy_detach(phydev);
}

TEST_F(PhyPauseOps, ResetAfterClockEnableOnlyForDriversThatAskForIt)
{
    EXPECT_EQ(phy_reset_after_clk_enable(nullptr), -ENODEV);
    EXPECT_EQ(phy_reset_after_clk_enable(phydev), -ENODEV);  // no driver
    phy_driver d = {.mdiodrv = {}, .phy_id = 0, .name = "clk", .phy_id_mask = 0};
    phydev->drv = &d;
    EXPECT_EQ(phy_reset_after_clk_enable(phydev), 0);
    d.flags = PHY_RST_AFTER_CLK_EN;
    EXPECT_EQ(phy_reset_after_clk_enable(phydev), 1);
    // The driver record lives on this stack frame, so the PHY must drop its pointer before the
    // fixture tears the bus down.
    phydev->drv = nullptr;
}

}  // namespace
