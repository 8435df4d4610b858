// The generic Clause-22 and Clause-45 operations on the model: negotiation
// against random partners resolved as IEEE 802.3 annex 28B orders it,
// abilities, the latching link bit, forced modes, master/slave, reset and
// the Clause-45 abilities, forced modes and EEE.
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "phy_support.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/mutex.h>

using namespace orvek;
using namespace phy_test;

namespace {

// Fixture around one simulated PHY at bus address 2. Tests set registers or partner in the model,
// call the PHY functions on phydev, then check both phydev's fields and the model's registers and
// access log.
struct GenericPhy : ::testing::Test {
    test_bus tb;
    phy_device* phydev = nullptr;
    host_phy* model = nullptr;

    // The abilities go into the model before the bus is registered, because phydev's supported
    // modes are already expected to reflect them once make() returns. A register changed after
    // make() has to be read again explicitly, as the EEE tests do.
    void make(u16 bmsr_abilities, u16 estatus, bool c45 = false)
    {
        // The mask has bit 2 set, which matches index 2 in tb.phy and the address given to
        // mdiobus_get_phy.
        tb.alloc(1u << 2, 0x01410cc2, c45);
        model = tb.phy[2];
        model->bmsr_abilities = bmsr_abilities;
        model->estatus = estatus;
        // Negotiation takes 300 ms of model time. The 500 ms and 1200 ms sleeps in the tests are
        // chosen against this value, so raising it means raising them too.
        model->aneg_ns = 300ull * 1000 * 1000;
        ASSERT_EQ(tb.reg(), 0);
        phydev = mdiobus_get_phy(tb.bus, 2);
        ASSERT_NE(phydev, nullptr);
        // No network device is attached, so the tests exercise the PHY layer on its own.
        ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
    }
    void TearDown() override
    {
        // Stop comes before detach, and only for a PHY that was started, since several tests never
        // call phy_start. The driver check below skips the detach when no driver is bound.
        if (phydev && phy_is_started(phydev))
            phy_stop(phydev);
        if (phydev && phydev->mdio.dev.driver)
            phy_detach(phydev);
    }
};

// BMSR_ESTATEN announces the extended status register, which is where GIG is reported. Without
// that bit the gigabit abilities must be ignored, even if estatus holds them.
constexpr u16 ALL_BMSR = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ESTATEN | BMSR_ANEGCAPABLE;
constexpr u16 GIG = ESTATUS_1000_TFULL | ESTATUS_1000_THALF;

// The highest common technology by the priority of IEEE 802.3 annex 28B.3
// (1000BASE-T full, half, 100BASE-TX full, half, 10BASE-T full, half).
struct resolved {
    // A speed of -1 means that the two sides share no mode.
    int speed, duplex;
};
// Each ability word is ANDed with the partner's and the first match wins, so the order of the
// tests is the priority. If both sides offer 1000 half and 100 full, the result is 1000 half. Both
// gigabit arguments use the control register layout; the partner bits of the status register sit
// two places higher and would not line up.
resolved ieee_priority(u16 adv, u16 ctrl1000, u16 lp_adv, u16 lp_ctrl1000)
{
    u16 g = ctrl1000 & lp_ctrl1000;
    u16 c = adv & lp_adv;
    if (g & ADVERTISE_1000FULL)
        return {1000, DUPLEX_FULL};
    if (g & ADVERTISE_1000HALF)
        return {1000, DUPLEX_HALF};
    if (c & ADVERTISE_100FULL)
        return {100, DUPLEX_FULL};
    if (c & ADVERTISE_100HALF)
        return {100, DUPLEX_HALF};
    if (c & ADVERTISE_10FULL)
        return {10, DUPLEX_FULL};
    if (c & ADVERTISE_10HALF)
        return {10, DUPLEX_HALF};
    return {-1, DUPLEX_UNKNOWN};
}

// Pause resolution of IEEE 802.3 annex 28B table 28B-3 (full duplex only).
void ieee_pause(bool lp, bool la, bool pp, bool pa, bool* tx, bool* rx)
{
    *tx = *rx = false;
    // The arguments are local pause, local asymmetric, partner pause and partner asymmetric.
    // Symmetric pause on both sides gives both directions. Local asymmetric only against a partner
    // with both bits gives transmit only, and the mirrored case gives receive only.
    if (lp && pp) {
        *tx = *rx = true;
    } else if (!lp && la && pp && pa) {
        *tx = true;
    } else if (lp && la && !pp && pa) {
        *rx = true;
    }
}

TEST_F(GenericPhy, NegotiationWithRandomSetsResolvesAsTheStandardOrdersIt)
{
    make(ALL_BMSR, GIG);
    // The fixed seed makes every run draw the same 60 rounds, so a failing round number can be
    // reproduced.
    std::mt19937 rng(50);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        // What we advertise: a random subset of what is supported.
        unsigned long adv[PHY_LINKMODE_WORDS] = {};
        // Pause and asymmetric pause are drawn independently like the speeds, so all four local
        // pause combinations can occur.
        const unsigned modes[] = {ETHTOOL_LINK_MODE_10baseT_Half_BIT,   ETHTOOL_LINK_MODE_10baseT_Full_BIT,
                                  ETHTOOL_LINK_MODE_100baseT_Half_BIT,  ETHTOOL_LINK_MODE_100baseT_Full_BIT,
                                  ETHTOOL_LINK_MODE_1000baseT_Half_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
                                  ETHTOOL_LINK_MODE_Pause_BIT,          ETHTOOL_LINK_MODE_Asym_Pause_BIT};
        for (unsigned m : modes)
            if (rng() & 1)
                lm_put(adv, m);
        lm_put(adv, ETHTOOL_LINK_MODE_Autoneg_BIT);
        lm_copy(phydev->advertising, adv);
        // The expectation is computed from the register forms of the advertisement, so local and
        // partner sides can be compared bit by bit in ieee_priority and ieee_pause.
        u16 local_adv = u16(linkmode_adv_to_mii_adv_t(adv));
        u16 local_1000 = u16(linkmode_adv_to_mii_ctrl1000_t(adv));
        // The partner's base page and 1000BASE-T control, and master/slave
        // settings on both sides.
        host_phy_partner p{};
        p.present = true;
        p.aneg = true;
        // Bit 0 is set in every page, so the page is nonzero even when no ability was drawn. The
        // abilities may still share nothing with ours, which leads to the no-link branch.
        p.adv = u16((rng() & (ADVERTISE_ALL | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM)) | 0x0001);
        // The mask 0x0300 covers the 1000 full and 1000 half bits only; the master/slave bits are
        // added separately below.
        p.ctrl1000 = u16(rng() & 0x0300);
        // The partner's choices are no preference, prefer master, forced slave and forced master.
        // CTL1000_ENABLE_MASTER means the role is set by hand, and CTL1000_AS_MASTER then says
        // which role.
        const u16 ms[] = {0, CTL1000_PREFER_MASTER, CTL1000_ENABLE_MASTER,
                          CTL1000_ENABLE_MASTER | CTL1000_AS_MASTER};
        u16 lp_ms = ms[rng() % 4];
        p.ctrl1000 |= lp_ms;
        // The order matters to the checks below: indexes 2 and 3 are the forced settings, and the
        // odd indexes 1 and 3 are the master ones.
        const u8 local_ms_cfg[] = {MASTER_SLAVE_CFG_SLAVE_PREFERRED, MASTER_SLAVE_CFG_MASTER_PREFERRED,
                                   MASTER_SLAVE_CFG_SLAVE_FORCE, MASTER_SLAVE_CFG_MASTER_FORCE};
        unsigned lm = rng() % 4;
        phydev->master_slave_set = local_ms_cfg[lm];
        host_phy_set_partner(model, &p);

        phy_start(phydev);
        // This covers the 300 ms negotiation and leaves time for the state machine to pick up the
        // result.
        msleep(1200);
        resolved want = ieee_priority(local_adv, local_1000, p.adv, p.ctrl1000 & 0x0300);
        // A fault needs both sides forced into the same role. With lm at 2 and a partner that sets
        // only CTL1000_ENABLE_MASTER, both are forced slaves and the comparison is false == false,
        // hence a fault. With lm at 3 and the same partner the roles differ and there is none.
        bool ms_fault = (lm >= 2 && lp_ms & CTL1000_ENABLE_MASTER) &&
                        ((lm == 3) == bool(lp_ms & CTL1000_AS_MASTER));
        // Roles matter only at 1000 Mbit/s, so the same conflicting settings are harmless when a
        // lower speed is resolved.
        if (want.speed == 1000 && ms_fault) {
            // A master/slave configuration fault is an error of the read.
            EXPECT_EQ(phydev->state, PHY_ERROR);
            EXPECT_EQ(phydev->link, 0u);
        } else if (want.speed == -1) {
            EXPECT_EQ(phydev->state, PHY_NOLINK);
            EXPECT_EQ(phydev->link, 0u);
        } else {
            ASSERT_EQ(phydev->state, PHY_RUNNING);
            EXPECT_EQ(phydev->speed, want.speed);
            EXPECT_EQ(phydev->duplex, want.duplex);
            bool tx, rx, wtx = false, wrx = false;
            phy_get_pause(phydev, &tx, &rx);
            // At half duplex wtx and wrx keep their initial false, so no pause is expected
            // whatever the two sides advertised.
            if (want.duplex == DUPLEX_FULL)
                ieee_pause(local_adv & ADVERTISE_PAUSE_CAP, local_adv & ADVERTISE_PAUSE_ASYM,
                           p.adv & ADVERTISE_PAUSE_CAP, p.adv & ADVERTISE_PAUSE_ASYM, &wtx, &wrx);
            EXPECT_EQ(tx, wtx);
            EXPECT_EQ(rx, wrx);
            // Master/slave: a forced side wins; a preference wins against
            // an indifferent partner; a tie is the seed's (either).
            bool lman = lm >= 2, pman = lp_ms & CTL1000_ENABLE_MASTER;
            bool lmas = lm == 1 || lm == 3;
            // Which partner bit gives the role depends on whether it is forced: CTL1000_AS_MASTER
            // counts for a forced partner, CTL1000_PREFER_MASTER otherwise.
            bool pmas = pman ? bool(lp_ms & CTL1000_AS_MASTER) : bool(lp_ms & CTL1000_PREFER_MASTER);
            // The value -1 stands for a tie, where either role is accepted. If both sides are
            // forced at 1000 Mbit/s, equal roles have already gone to the fault branch, so the
            // local setting alone decides. If only the partner is forced, we take the opposite of
            // its role.
            int want_state = -1;
            if (lman)
                want_state = lmas ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
            else if (pman)
                want_state = pmas ? MASTER_SLAVE_STATE_SLAVE : MASTER_SLAVE_STATE_MASTER;
            else if (lmas != pmas)
                want_state = lmas ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
            if (want.speed == 1000) {
                if (want_state >= 0)
                    EXPECT_EQ(phydev->master_slave_state, want_state);
                else
                    EXPECT_TRUE(phydev->master_slave_state == MASTER_SLAVE_STATE_MASTER ||
                                phydev->master_slave_state == MASTER_SLAVE_STATE_SLAVE);
                EXPECT_EQ(phydev->master_slave_get, local_ms_cfg[lm]);
            }
        }
        // Each round ends stopped, without a partner and with the default advertisement, so no
        // link or setting of one round carries into the next.
        phy_stop(phydev);
        host_phy_partner none{};
        host_phy_set_partner(model, &none);
        lm_copy(phydev->advertising, phydev->supported);
        phydev->master_slave_set = MASTER_SLAVE_CFG_UNKNOWN;
    }
}

TEST_F(GenericPhy, WithoutExtendedStatusThereAreNoGigabitModesAndRegister9IsNeverWritten)
{
    // The model still holds the gigabit abilities in estatus; only the bit that announces that
    // register is removed.
    make(ALL_BMSR & ~BMSR_ESTATEN, GIG);
    EXPECT_FALSE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    EXPECT_FALSE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_1000baseT_Half_BIT));
    EXPECT_FALSE(phydev->is_gigabit_capable);
    // Clearing the log here limits the check to the accesses made by phy_start_aneg.
    model->nlog = 0;
    ASSERT_EQ(phy_start_aneg(phydev), 0);
    for (unsigned i = 0; i < model->nlog; i++)
        EXPECT_FALSE(model->log[i].op == HOST_PHY_WRITE && model->log[i].reg == MII_CTRL1000) << i;
    // Without this check the loop above would also pass if nothing had been accessed at all.
    EXPECT_GT(model->nlog, 0u);
}

TEST_F(GenericPhy, TheLinkBitLatchesLowAndPollingTrustsOnlyOneRead)
{
    make(ALL_BMSR, GIG);
    host_phy_partner p = full_partner();
    host_phy_set_partner(model, &p);
    ASSERT_EQ(phy_start_aneg(phydev), 0);
    // The sleep outlasts the 300 ms negotiation, so the link is up before the glitch is injected.
    msleep(500);
    // Polled with the link up: one BMSR read, which shows a glitch.
    phydev->link = 1;
    // The glitch is a short drop that is already over: the next BMSR read shows the link down, the
    // one after it shows it up again.
    host_phy_link_glitch(model);
    model->nlog = 0;
    ASSERT_EQ(genphy_update_link(phydev), 0);
    // The link value of 0 left by this call is also the starting state of the next step, where it
    // makes a second read permissible.
    EXPECT_EQ(phydev->link, 0u);
    unsigned bmsr_reads = 0;
    for (unsigned i = 0; i < model->nlog; i++)
        bmsr_reads += model->log[i].op == HOST_PHY_READ && model->log[i].reg == MII_BMSR;
    EXPECT_EQ(bmsr_reads, 1u);
    // The link was down before: a first read without the link bit is
    // followed by a second, whose value counts.
    host_phy_link_glitch(model);
    model->nlog = 0;
    ASSERT_EQ(genphy_update_link(phydev), 0);
    EXPECT_EQ(phydev->link, 1u);
    bmsr_reads = 0;
    for (unsigned i = 0; i < model->nlog; i++)
        bmsr_reads += model->log[i].op == HOST_PHY_READ && model->log[i].reg == MII_BMSR;
    EXPECT_EQ(bmsr_reads, 2u);
    // A first read with the link up is used as is.
    model->nlog = 0;
    // Starting from a link that is down allows a second read, but the first one already shows the
    // link up, so it must not happen.
    phydev->link = 0;
    ASSERT_EQ(genphy_update_link(phydev), 0);
    EXPECT_EQ(phydev->link, 1u);
    EXPECT_EQ(model->nlog, 2u);  // BMCR, then one BMSR
}

TEST_F(GenericPhy, AnUnchangedLinkIsNotReadAgain)
{
    make(ALL_BMSR, GIG);
    host_phy_partner p = full_partner();
    host_phy_set_partner(model, &p);
    ASSERT_EQ(phy_start_aneg(phydev), 0);
    msleep(500);
    ASSERT_EQ(genphy_read_status(phydev), 0);
    ASSERT_EQ(phydev->link, 1u);
    // The impossible speed acts as a marker. If it survives the second call, the result was not
    // resolved again, and the loop below confirms that the partner's ability register was not read
    // either.
    phydev->speed = 12345;  // would be overwritten by a resolution
    model->nlog = 0;
    ASSERT_EQ(genphy_read_status(phydev), 0);
    EXPECT_EQ(phydev->speed, 12345);
    for (unsigned i = 0; i < model->nlog; i++)
        EXPECT_NE(model->log[i].reg, MII_LPA) << i;
}

TEST_F(GenericPhy, ForcedModesAndTheirEncoding)
{
    make(ALL_BMSR, GIG);
    struct forced_case {
        int speed, duplex;
        u16 bits;
    };
    // The 2500 case gets the same speed bits as 1000. An unknown speed such as 42 sets no speed
    // bit, which is the encoding of 10 Mbit/s, but the duplex bit is still honoured.
    const forced_case cases[] = {
        {2500, DUPLEX_FULL, BMCR_SPEED1000 | BMCR_FULLDPLX}, {1000, DUPLEX_HALF, BMCR_SPEED1000},
        {100, DUPLEX_FULL, BMCR_SPEED100 | BMCR_FULLDPLX},   {10, DUPLEX_HALF, 0},
        {42, DUPLEX_FULL, BMCR_FULLDPLX},
    };
    for (const auto& c : cases) {
        phydev->autoneg = 0;
        phydev->speed = c.speed;
        phydev->duplex = c.duplex;
        // Set beforehand so that the check after the call proves that forcing a mode clears it.
        phydev->pause = 1;
        ASSERT_EQ(genphy_setup_forced(phydev), 0);
        // BMCR_ANENABLE is in the mask but in none of the expected values, so this also proves
        // that negotiation is switched off.
        EXPECT_EQ(model->bmcr & (BMCR_SPEED1000 | BMCR_SPEED100 | BMCR_FULLDPLX | BMCR_ANENABLE), c.bits) << c.speed;
        EXPECT_EQ(phydev->pause, 0);
    }
    // A forced link against a partner with that speed comes up.
    host_phy_partner p = full_partner();
    host_phy_set_partner(model, &p);
    // Autonegotiation is still off from the loop above, so phy_start uses this speed and duplex as
    // a forced mode.
    phydev->speed = 100;
    phydev->duplex = DUPLEX_FULL;
    phy_start(phydev);
    msleep(1200);
    EXPECT_EQ(phydev->state, PHY_RUNNING);
    EXPECT_EQ(phydev->speed, 100);
}

TEST_F(GenericPhy, AnUnsupportedMasterSlaveSettingFailsConfiguration)
{
    make(ALL_BMSR, GIG);
    // The value 6 is not an accepted setting, and the error must reach the caller instead of being
    // ignored.
    phydev->master_slave_set = 6;
    EXPECT_EQ(genphy_config_aneg(phydev), -EOPNOTSUPP);
    phydev->master_slave_set = MASTER_SLAVE_CFG_MASTER_FORCE;
    EXPECT_EQ(genphy_config_aneg(phydev), 0);
    // The mask 0x1c00 also covers CTL1000_PREFER_MASTER, so a forced setting must leave the
    // preference bit clear.
    EXPECT_EQ(model->ctrl1000 & 0x1c00, CTL1000_ENABLE_MASTER | CTL1000_AS_MASTER);
}

TEST_F(GenericPhy, AResetThatNeverClearsTimesOut)
{
    make(ALL_BMSR, GIG);
    model->reset_stuck = true;
    console_capture log;
    u64 t0 = now_ns();
    EXPECT_EQ(genphy_soft_reset(phydev), -ETIMEDOUT);
    u64 d = now_ns() - t0;
    // The lower bound shows that the reset bit was polled for 600 ms before giving up, and the
    // upper bound shows that the wait is limited.
    EXPECT_GE(d, 600000000ull);
    EXPECT_LE(d, 700000000ull);
    EXPECT_TRUE(log.has("phy_poll_reset failed: -110"));
    model->reset_stuck = false;
    EXPECT_EQ(genphy_soft_reset(phydev), 0);
    EXPECT_EQ(host_phy_read(model, MII_BMCR) & BMCR_RESET, 0);
}

TEST_F(GenericPhy, PowerDownAndLoopback)
{
    make(ALL_BMSR, GIG);
    host_phy_partner p = full_partner();
    host_phy_set_partner(model, &p);
    ASSERT_EQ(phy_suspend(phydev), 0);
    EXPECT_TRUE(model->bmcr & BMCR_PDOWN);
    ASSERT_EQ(phy_resume(phydev), 0);
    EXPECT_FALSE(model->bmcr & BMCR_PDOWN);
    // Loopback takes its forced mode from these two fields, so they are set before it is enabled.
    phydev->speed = 1000;
    phydev->duplex = DUPLEX_FULL;
    ASSERT_EQ(phy_loopback(phydev, true), 0);
    // The whole register is compared, so autonegotiation must be off during loopback. It is
    // expected back once loopback ends.
    EXPECT_EQ(model->bmcr, BMCR_LOOPBACK | BMCR_SPEED1000 | BMCR_FULLDPLX);
    // Loopback is a tracked state: enabling it twice gives -EBUSY, and disabling it when it is off
    // gives -EINVAL.
    EXPECT_EQ(phy_loopback(phydev, true), -EBUSY);
    ASSERT_EQ(phy_loopback(phydev, false), 0);
    EXPECT_FALSE(model->bmcr & BMCR_LOOPBACK);
    EXPECT_TRUE(model->bmcr & BMCR_ANENABLE);
    EXPECT_EQ(phy_loopback(phydev, false), -EINVAL);
}

TEST_F(GenericPhy, Clause45AbilitiesForcedModesAndEee)
{
    // The setup is written out instead of calling make(), because the Clause-45 registers must be
    // in place before the bus is registered.
    tb.alloc(1u << 2, 0, true);
    model = tb.phy[2];
    model->phy_id = 0xffffffff;
    // The value 0x000a has bits 1 and 3 set, for MMDs 1 and 3. MMD 7, autonegotiation, is absent,
    // which is why no Autoneg mode is expected below.
    host_phy_mmd_set(model, 1, MDIO_DEVS1, 0x000a);  // PMA/PMD and PCS only
    host_phy_mmd_set(model, 1, MDIO_DEVID1, 0x002b);
    host_phy_mmd_set(model, 1, MDIO_DEVID2, 0x0980);
    host_phy_mmd_set(model, 1, MDIO_STAT2, 0x0200);   // extended abilities
    host_phy_mmd_set(model, 1, 11, 0x4000 | 0x0004 | 0x0020);  // 10GBASE-T, 1000BASE-T, 2.5G/5G
    host_phy_mmd_set(model, 1, 21, 0x0003);
    // An all-ones reading must count as no EEE ability, not as every ability; supported_eee is
    // checked to be empty below.
    host_phy_mmd_set(model, 3, 20, 0xffff);  // no EEE
    ASSERT_EQ(tb.reg(), 0);
    phydev = mdiobus_get_phy(tb.bus, 2);
    ASSERT_NE(phydev, nullptr);
    ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_10GBASER), 0);
    EXPECT_TRUE(phy_driver_is_genphy_10g(phydev));
    EXPECT_FALSE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_Autoneg_BIT));
    EXPECT_EQ(phydev->autoneg, 0u);
    EXPECT_TRUE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_10000baseT_Full_BIT));
    EXPECT_TRUE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_2500baseT_Full_BIT));
    EXPECT_TRUE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_5000baseT_Full_BIT));
    EXPECT_TRUE(lm_empty(phydev->supported_eee));
    // No EEE: the advertisement register is never written.
    model->nlog = 0;
    unsigned long adv[PHY_LINKMODE_WORDS] = {};
    lm_put(adv, ETHTOOL_LINK_MODE_10000baseT_Full_BIT);
    EXPECT_EQ(genphy_c45_write_eee_adv(phydev, adv), 0);
    EXPECT_EQ(model->nlog, 0u);
    // The forced modes.
    struct c45_forced {
        int speed;
        u16 ctrl1, ctrl2;
    };
    // The mask 0x207c keeps the speed selection: bits 13 and 6 plus the field in bits 2 to 5. For
    // 2500, 0x2058 is 0x2040 with 0x18 in that field, while 10000 leaves the field at zero. The
    // second value is the PMA type in the low six bits of control 2.
    const c45_forced cases[] = {{2500, 0x2058, 0x30}, {5000, 0x205c, 0x31}, {10000, 0x2040, 0x09},
                                {1000, 0x0040, 0x0c}, {100, 0x2000, 0x0e},  {10, 0x0000, 0x0f}};
    for (const auto& c : cases) {
        phydev->speed = c.speed;
        phydev->duplex = DUPLEX_FULL;
        ASSERT_EQ(genphy_c45_pma_setup_forced(phydev), 0) << c.speed;
        EXPECT_EQ(host_phy_mmd_get(model, 1, 0) & 0x207c, c.ctrl1) << c.speed;
        EXPECT_EQ(host_phy_mmd_get(model, 1, 7) & 0x3f, c.ctrl2) << c.speed;
    }
    phydev->duplex = DUPLEX_HALF;
    model->nlog = 0;
    EXPECT_EQ(genphy_c45_pma_setup_forced(phydev), -EINVAL);
    // Full duplex is restored first, so that the speed is the only reason left for the next
    // refusal.
    phydev->duplex = DUPLEX_FULL;
    phydev->speed = 40000;
    EXPECT_EQ(genphy_c45_pma_setup_forced(phydev), -EINVAL);
    // The link comes from PMA/PMD status 1 alone (no autonegotiation MMD).
    host_phy_partner p = full_partner();
    p.aneg = false;
    p.forced_speed = 10000;
    host_phy_set_partner(model, &p);
    model->bmcr &= u16(~BMCR_ANENABLE);  // the model's link follows its forced state
    model->bmcr |= BMCR_SPEED1000;
    host_phy_partner p2 = p;
    // The partner's forced speed has to match the 1000 Mbit/s now set in the model's control
    // register, so the 10000 partner is replaced.
    p2.forced_speed = 1000;
    host_phy_set_partner(model, &p2);
    model->nlog = 0;
    ASSERT_EQ(genphy_c45_read_link(phydev), 0);
    EXPECT_EQ(phydev->link, 1u);
    for (unsigned i = 0; i < model->nlog; i++) {
        EXPECT_EQ(model->log[i].devad, 1) << i;
        EXPECT_EQ(model->log[i].reg, 1) << i;
    }
}

TEST_F(GenericPhy, EeeAdvertisementMasksBrokenModesAndIsActiveOnlyAtACommonSetting)
{
    make(ALL_BMSR, GIG);
    host_phy_mmd_set(model, 3, 20, 0x0006);  // EEE at 100BASE-TX and 1000BASE-T
    // The EEE ability register was filled only after make(), so the set is emptied and read again.
    lm_zero(phydev->supported_eee);
    ASSERT_EQ(genphy_c45_read_eee_abilities(phydev), 0);
    EXPECT_TRUE(lm_has(phydev->supported_eee, ETHTOOL_LINK_MODE_100baseT_Full_BIT));
    EXPECT_TRUE(lm_has(phydev->supported_eee, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    unsigned long adv[PHY_LINKMODE_WORDS] = {};
    lm_copy(adv, phydev->supported_eee);
    phydev->eee_broken_modes = MDIO_EEE_1000T;
    // The return value is 1 when the register changed and 0 when it already held the value. The
    // supported modes give 0x0006, and masking the broken 1000BASE-T bit 0x0004 leaves 0x0002.
    EXPECT_EQ(genphy_c45_write_eee_adv(phydev, adv), 1);
    EXPECT_EQ(host_phy_mmd_get(model, 7, 60), 0x0002);
    EXPECT_EQ(genphy_c45_write_eee_adv(phydev, adv), 0);
    host_phy_mmd_set(model, 7, 61, 0x0002);  // the partner's EEE
    phydev->speed = 100;
    phydev->duplex = DUPLEX_FULL;
    bool enabled = false;
    EXPECT_EQ(genphy_c45_eee_is_active(phydev, nullptr, nullptr, &enabled), 1);
    EXPECT_TRUE(enabled);
    // At 1000 Mbit/s neither side advertises EEE, so it is inactive although both still advertise
    // it at 100. The null arguments show that each output is optional.
    phydev->speed = 1000;
    EXPECT_EQ(genphy_c45_eee_is_active(phydev, nullptr, nullptr, nullptr), 0);
}

TEST_F(GenericPhy, EthtoolEeeRefusesUnsupportedModesAndCopiesTheSupportedOnesByDefault)
{
    make(ALL_BMSR, GIG);
    host_phy_mmd_set(model, 3, 20, 0x0006);
    lm_zero(phydev->supported_eee);
    ASSERT_EQ(genphy_c45_read_eee_abilities(phydev), 0);
    ethtool_eee e{};
    e.eee_enabled = 1;
    // The PHY supports EEE at 100 and 1000 only, so asking for 10000 must be refused before any
    // Clause-45 write.
    e.advertised = 1u << ETHTOOL_LINK_MODE_10000baseT_Full_BIT;
    model->nlog = 0;
    EXPECT_EQ(phy_ethtool_set_eee(phydev, &e), -EINVAL);
    for (unsigned i = 0; i < model->nlog; i++)
        EXPECT_NE(model->log[i].op, HOST_PHY_WRITE_C45) << i;
    EXPECT_EQ(host_phy_mmd_get(model, 7, 60), 0);
    // An empty advertisement together with eee_enabled stands for everything supported, so 0x0006
    // is written.
    e.advertised = 0;
    EXPECT_EQ(phy_ethtool_set_eee(phydev, &e), 0);
    EXPECT_EQ(host_phy_mmd_get(model, 7, 60), 0x0006);
    EXPECT_TRUE(phydev->eee_enabled);
    // The partner offers EEE at 1000BASE-T only, which is enough for it to be active at the speed
    // set below.
    host_phy_mmd_set(model, 7, 61, 0x0004);
    phydev->speed = 1000;
    phydev->duplex = DUPLEX_FULL;
    ethtool_eee g{};
    ASSERT_EQ(phy_ethtool_get_eee(phydev, &g), 0);
    EXPECT_EQ(g.eee_enabled, 1u);
    EXPECT_EQ(g.eee_active, 1u);
    EXPECT_EQ(g.supported, (1u << ETHTOOL_LINK_MODE_100baseT_Full_BIT) | (1u << ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    EXPECT_EQ(g.lp_advertised, 1u << ETHTOOL_LINK_MODE_1000baseT_Full_BIT);
    e.eee_enabled = 0;
    EXPECT_EQ(phy_ethtool_set_eee(phydev, &e), 0);
    EXPECT_EQ(host_phy_mmd_get(model, 7, 60), 0);
}

// Wake-on-LAN options the PHY driver reports keep a PHY powered, unless its
// driver asks to be suspended anyway.
TEST_F(GenericPhy, WakeOnLanOptionsKeepThePhyAwake)
{
    make(ALL_BMSR, GIG);
    // The hook is added to a copy, so the driver structure that phydev was bound to stays
    // unchanged.
    phy_driver d = *phydev->drv;
    // A lambda without captures is needed for the function pointer, and it can use this variable
    // only because it is static.
    static u32 wolopts;
    d.get_wol = [](phy_device*, ethtool_wolinfo* wol) { wol->wolopts = wolopts; };
    const phy_driver* saved = phydev->drv;
    phydev->drv = &d;
    wolopts = WAKE_MAGIC;
    EXPECT_EQ(phy_suspend(phydev), -EBUSY);
    EXPECT_TRUE(phydev->wol_enabled);
    EXPECT_FALSE(model->bmcr & BMCR_PDOWN);
    // With this flag the PHY is powered down although the wake-up option is still set.
    d.flags |= PHY_ALWAYS_CALL_SUSPEND;
    EXPECT_EQ(phy_suspend(phydev), 0);
    EXPECT_TRUE(model->bmcr & BMCR_PDOWN);
    ASSERT_EQ(phy_resume(phydev), 0);
    d.flags &= ~PHY_ALWAYS_CALL_SUSPEND;
    wolopts = 0;
    EXPECT_EQ(phy_suspend(phydev), 0);
    EXPECT_FALSE(phydev->wol_enabled);
    ASSERT_EQ(phy_resume(phydev), 0);
    // The copy d ends with this test, so the bound driver goes back before TearDown looks at
    // phydev again.
    phydev->drv = saved;
}

// The PLCA registers of a 10BASE-T1S PHY in MMD 31, read and written by the
// generic code and reached through ethtool's PLCA calls.
struct PlcaPhy : GenericPhy {
    // A copy of the bound driver with the PLCA hooks filled in. As a fixture member it outlives
    // the test body, and tests may replace single hooks in it.
    phy_driver drv{};
    void SetUp() override
    {
        tb.alloc(1u << 2, 0, true);
        model = tb.phy[2];
        model->phy_id = 0xffffffff;
        host_phy_mmd_set(model, 1, MDIO_DEVS1, 0x000a);
        // The high byte 0x0a identifies the block and the low byte 0x10 is the version. A
        // different high byte makes the configuration read fail with -ENODEV.
        host_phy_mmd_set(model, 31, 0xca00, 0x0a10);  // TC14 PLCA, version 0x10
        host_phy_mmd_set(model, 31, 0xca01, 0x0000);
        // The high byte is the node count and the low byte the node id, so changing one of them
        // alone needs a read first.
        host_phy_mmd_set(model, 31, 0xca02, 0x0803);  // 8 nodes, node 3
        host_phy_mmd_set(model, 31, 0xca03, 0x8000);
        host_phy_mmd_set(model, 31, 0xca04, 0x0020);
        host_phy_mmd_set(model, 31, 0xca05, 0x0480);  // burst count 4, timer 0x80
        ASSERT_EQ(tb.reg(), 0);
        phydev = mdiobus_get_phy(tb.bus, 2);
        ASSERT_NE(phydev, nullptr);
        ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
        // The copy can be made only after attaching, once phydev->drv points to the bound driver.
        drv = *phydev->drv;
        drv.get_plca_cfg = genphy_c45_plca_get_cfg;
        drv.set_plca_cfg = genphy_c45_plca_set_cfg;
        drv.get_plca_status = genphy_c45_plca_get_status;
        saved = phydev->drv;
        phydev->drv = &drv;
    }
    void TearDown() override
    {
        // The bound driver is put back before the base class stops and detaches the PHY.
        if (phydev)
            phydev->drv = saved;
        GenericPhy::TearDown();
    }
    // In a request, -1 means leave this attribute alone, while 0 is a real value.
    static phy_plca_cfg unchanged() { return {-1, -1, -1, -1, -1, -1, -1}; }
    // The MMD-31 writes since the log was cleared, as (register, value).
    std::vector<std::pair<int, int>> vend2_writes() const
    {
        // The log order is kept, because the tests check which register was written first.
        std::vector<std::pair<int, int>> out;
        for (unsigned i = 0; i < model->nlog; i++)
            if (model->log[i].op == HOST_PHY_WRITE_C45 && model->log[i].devad == 31)
                out.emplace_back(model->log[i].reg, model->log[i].val);
        return out;
    }
    const phy_driver* saved = nullptr;
};

TEST_F(PlcaPhy, ConfigurationAndStatusAreReadFromTheOpenAllianceRegisters)
{
    phy_plca_cfg c{};
    ASSERT_EQ(phy_ethtool_get_plca_cfg(phydev, &c), 0);
    EXPECT_EQ(c.version, 0x10);
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.node_cnt, 8);
    EXPECT_EQ(c.node_id, 3);
    EXPECT_EQ(c.to_tmr, 0x20);
    EXPECT_EQ(c.burst_cnt, 4);
    EXPECT_EQ(c.burst_tmr, 0x80);
    phy_plca_status st{};
    ASSERT_EQ(phy_ethtool_get_plca_status(phydev, &st), 0);
    // The status bit comes from register 0xca03, which the setup loaded with 0x8000.
    EXPECT_TRUE(st.pst);
    // Another identification is no TC14 PLCA block.
    host_phy_mmd_set(model, 31, 0xca00, 0x0b10);
    EXPECT_EQ(phy_ethtool_get_plca_cfg(phydev, &c), -ENODEV);
    // A PHY without a driver answers -EIO; a driver without the hooks,
    // -EOPNOTSUPP.
    const phy_driver* bound = phydev->drv;
    phydev->drv = nullptr;
    EXPECT_EQ(phy_ethtool_get_plca_cfg(phydev, &c), -EIO);
    EXPECT_EQ(phy_ethtool_get_plca_status(phydev, &st), -EIO);
    EXPECT_EQ(phy_ethtool_set_plca_cfg(phydev, &c, nullptr), -EIO);
    phy_driver none{};
    phydev->drv = &none;
    EXPECT_EQ(phy_ethtool_get_plca_cfg(phydev, &c), -EOPNOTSUPP);
    phydev->drv = bound;
}

TEST_F(PlcaPhy, ChangesDisableFirstKeepUnsetBytesAndEnableLast)
{
    // Enabling PLCA is refused unless the PHY supports this mode, so it is added by hand.
    lm_put(phydev->supported, ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT);
    // Node id 5 alone keeps the node count's byte.
    phy_plca_cfg r = unchanged();
    // The register goes from 0x0803 to 0x0805: the high byte with the node count 8 is read back
    // and kept.
    r.node_id = 5;
    model->nlog = 0;
    ASSERT_EQ(phy_ethtool_set_plca_cfg(phydev, &r, nullptr), 0);
    EXPECT_EQ(host_phy_mmd_get(model, 31, 0xca02), 0x0805);
    // Enabling with a new timer: the timer is written before the enable bit.
    r = unchanged();
    r.enabled = 1;
    r.to_tmr = 0x30;
    model->nlog = 0;
    ASSERT_EQ(phy_ethtool_set_plca_cfg(phydev, &r, nullptr), 0);
    auto w = vend2_writes();
    // Exactly two writes are expected, so attributes left at -1 must not cause any.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::make_pair(0xca04, 0x30));
    EXPECT_EQ(w[1], std::make_pair(0xca01, 0x8000));
    // Disabling with a new burst: the enable bit is cleared first.
    r = unchanged();
    r.enabled = 0;
    // PLCA is still enabled from the step above. Only the burst count changes, so 0x0480 becomes
    // 0x0280 and the timer byte 0x80 is kept.
    r.burst_cnt = 2;
    model->nlog = 0;
    ASSERT_EQ(phy_ethtool_set_plca_cfg(phydev, &r, nullptr), 0);
    w = vend2_writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::make_pair(0xca01, 0x0000));
    EXPECT_EQ(w[1], std::make_pair(0xca05, 0x0280));
    // The version is never set.
    r = unchanged();
    r.version = 1;
    EXPECT_EQ(phy_ethtool_set_plca_cfg(phydev, &r, nullptr), -EINVAL);
}

TEST_F(PlcaPhy, RequestsThePhyCannotMeetAreRefusedWithoutWrites)
{
    struct refusal {
        const char* what;
        // Prepare is a plain function pointer, so the lambdas capture nothing and get the fixture
        // as an argument.
        void (*prepare)(PlcaPhy*, phy_plca_cfg*);
        int err;
    };
    const refusal cases[] = {
        {"no point-to-multipoint mode",
         [](PlcaPhy*, phy_plca_cfg* r) { r->enabled = 1; }, -EOPNOTSUPP},
        {"node id 255 when enabling",
         [](PlcaPhy* t, phy_plca_cfg* r) {
             // The mode is made available so that the node id is the only reason left to refuse.
             lm_put(t->phydev->supported, ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT);
             r->enabled = 1;
             r->node_id = 255;
         },
         -EINVAL},
        {"an attribute the PHY does not report",
         [](PlcaPhy* t, phy_plca_cfg* r) {
             // This wraps the generic read and then reports -1 for the burst timer, which marks it
             // as not provided. Setting it to 9 must then fail.
             t->drv.get_plca_cfg = [](phy_device* p, phy_plca_cfg* c) {
                 int ret = genphy_c45_plca_get_cfg(p, c);
                 c->burst_tmr = -1;
                 return ret;
             };
             r->burst_tmr = 9;
         },
         -EINVAL},
        {"a driver without the set hook",
         [](PlcaPhy* t, phy_plca_cfg* r) {
             t->drv.set_plca_cfg = nullptr;
             r->node_id = 1;
         },
         -EOPNOTSUPP},
    };
    for (const refusal& c : cases) {
        // Earlier cases replace hooks and add modes, so both are reset before each prepare. The
        // empty mode set is also the condition that the first case tests.
        drv.get_plca_cfg = genphy_c45_plca_get_cfg;
        drv.set_plca_cfg = genphy_c45_plca_set_cfg;
        lm_zero(phydev->supported);
        phy_plca_cfg r = unchanged();
        c.prepare(this, &r);
        model->nlog = 0;
        EXPECT_EQ(phy_ethtool_set_plca_cfg(phydev, &r, nullptr), c.err) << c.what;
        EXPECT_TRUE(vend2_writes().empty()) << c.what;
        // An early return must still release the lock, or the next call on this PHY would block.
        EXPECT_FALSE(mutex_is_locked(&phydev->lock)) << c.what;
    }
}

}  // namespace
