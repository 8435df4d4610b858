// The LXT970/971/973 drivers on the PHY model: binding by identifier, the
// interrupt set-up and handlers, the LXT973's fibre mode and the A2
// revision's status read-back.
#include "vendor_support.h"

#include <orvek/errno.h>
#include <orvek/interrupt.h>

using namespace orvek;
using namespace phy_test;

namespace {

struct bind_case {
    u32 id;
    const char* name;
};

TEST(Lxt, RecordsBindByIdentifierAndMask)
{
    // The identifiers probe the masks at their edges. 0x78100000 and 0x7810000f differ only in the
    // low four bits and must reach the same driver, while 0x00137a10 and 0x00137a11 differ in one
    // bit and must not, so the A2 revision needs a match on its low digit too.
    const bind_case cases[] = {
        {0x78100000, "LXT970"},     {0x7810000f, "LXT970"},    {0x001378e0, "LXT971"},
        {0x001378e5, "LXT971"},     {0x00137a10, "LXT973-A2"}, {0x00137a11, "LXT973"},
        {0x00137a1f, "LXT973"},
    };
    for (const bind_case& c : cases) {
        vendor_phy v;
        v.make(c.id);
        EXPECT_STREQ(v.driver_name(), c.name) << std::hex << c.id;
    }
}

TEST(Lxt, Lxt970InitAndInterrupts)
{
    vendor_phy v;
    v.make(0x78100000);
    // A search rather than an exact comparison, because bringing the PHY up may write other
    // registers as well.
    EXPECT_NE(v.writes().find("w19=0000"), std::string::npos) << v.log();

    v.clear_log();
    v.phydev->interrupts = 1;
    EXPECT_EQ(v.phydev->drv->config_intr(v.phydev), 0);
    // Log entries are decimal register numbers with hex values. Enabling acknowledges first, by
    // reading registers 1 and 18, and only then writes the enable.
    EXPECT_EQ(v.log(), "r1 r18 w17=0002");
    v.clear_log();
    v.phydev->interrupts = 0;
    EXPECT_EQ(v.phydev->drv->config_intr(v.phydev), 0);
    // Disabling runs the other way round: the enable is cleared before the two acknowledging
    // reads.
    EXPECT_EQ(v.log(), "w17=0000 r1 r18");

    // An acknowledge error stops before the enable write.
    v.clear_log();
    // Register 18 is the second acknowledging read, so the error arrives when the first has
    // already succeeded.
    v.model->read_error[18] = -EIO;
    v.phydev->interrupts = 1;
    EXPECT_EQ(v.phydev->drv->config_intr(v.phydev), -EIO);
    EXPECT_EQ(v.writes(), "");
    // The same model serves the handler checks below, which must not meet the injected error.
    v.model->read_error[18] = 0;

    reg_script s;
    // Successive reads of register 18 take successive values, one per handler call: 0x8000 is an
    // event, 0x0001 is not.
    s.c22[18] = {0x8000, 0x0001};
    s.install(v.model);
    v.clear_log();
    EXPECT_EQ(v.phydev->drv->handle_interrupt(v.phydev), IRQ_RET_HANDLED);
    EXPECT_EQ(v.log(), "r1 r18");
    EXPECT_EQ(v.phydev->drv->handle_interrupt(v.phydev), IRQ_RET_NONE);
}

TEST(Lxt, Lxt971Interrupts)
{
    vendor_phy v;
    v.make(0x001378e0);
    v.clear_log();
    v.phydev->interrupts = 1;
    EXPECT_EQ(v.phydev->drv->config_intr(v.phydev), 0);
    // Here the acknowledgement is a single read of register 19, and the enable goes to register
    // 18.
    EXPECT_EQ(v.log(), "r19 w18=00f2");
    v.clear_log();
    v.phydev->interrupts = 0;
    EXPECT_EQ(v.phydev->drv->config_intr(v.phydev), 0);
    EXPECT_EQ(v.log(), "w18=0000 r19");

    reg_script s;
    // One value for each of the three handler calls below, in this order.
    s.c22[19] = {0x0010, 0x0100, -EIO};
    s.install(v.model);
    EXPECT_EQ(v.phydev->drv->handle_interrupt(v.phydev), IRQ_RET_HANDLED);
    EXPECT_EQ(v.phydev->drv->handle_interrupt(v.phydev), IRQ_RET_NONE) << "0x0100 is no event";
    // Only the call that meets the read error, and so changes the PHY's state, is made with the
    // PHY's lock held.
    mutex_lock(&v.phydev->lock);
    EXPECT_EQ(v.phydev->drv->handle_interrupt(v.phydev), IRQ_RET_NONE);
    mutex_unlock(&v.phydev->lock);
    EXPECT_EQ(v.phydev->state, PHY_ERROR) << "a read error is a PHY error";
}

TEST(Lxt, Lxt973FibreKeeps100FullAndIgnoresNegotiation)
{
    vendor_phy v;
    // The callback presets the model before the driver is bound. Bit 0 of this word is what makes
    // the PHY come up as fibre; the copper PHY below differs only in lacking it.
    v.make(0x00137a11, [](host_phy* m) { m->paged[0][0] = 0x0001; });
    ASSERT_STREQ(v.driver_name(), "LXT973");
    EXPECT_NE(v.phydev->priv, nullptr);
    EXPECT_EQ(v.phydev->port, PORT_FIBRE);
    // Autonegotiation is in the mask but not in the expected value, so the comparison also proves
    // that it is off.
    EXPECT_EQ(v.model->bmcr & (BMCR_SPEED100 | BMCR_FULLDPLX | BMCR_ANENABLE), BMCR_SPEED100 | BMCR_FULLDPLX);
    v.clear_log();
    EXPECT_EQ(v.phydev->drv->config_aneg(v.phydev), 0);
    // An empty log means that fibre returns success without touching a register, leaving the
    // forced mode as it was set.
    EXPECT_EQ(v.log(), "");
    EXPECT_EQ(v.model->bmcr & BMCR_ANENABLE, 0);

    // Copper: the marker is clear and negotiation is the generic one.
    vendor_phy c;
    c.make(0x00137a11);
    EXPECT_EQ(c.phydev->priv, nullptr);
    c.clear_log();
    c.phydev->autoneg = AUTONEG_ENABLE;
    EXPECT_EQ(c.phydev->drv->config_aneg(c.phydev), 0);
    EXPECT_NE(c.log().find("r4"), std::string::npos) << "the generic set-up looks at the advertisement: " << c.log();
}

struct a2_case {
    const char* what;
    // Values for successive status reads. Together with the expected read count they show at which
    // read the driver stopped.
    std::vector<int> bmsr;
    int link;
    unsigned bmsr_reads;
};

TEST(Lxt, Lxt973A2StatusSkipsTheControlValue)
{
    // As a control value it is 0x2000 + 0x1000 + 0x0100 (100 Mb/s, negotiation, full duplex) +
    // 0x0004. Taken for a status, that last bit is the link bit.
    constexpr int ctrl = 0x3104;  // bit 2 set: a status equal to it reads as link up
    // In each row the first read is discarded. Row one then sees nine control values, ten reads in
    // all, and takes the link from the last one; the trailing 0x7809 would say link down and must
    // stay unread. Row two stops at its fourth read, 0x7809, whose bit 2 is clear. Row three
    // accepts 0x782d, with bit 2 set, at once.
    const a2_case cases[] = {
        {"nine equal reads: the ninth decides", {0x7809, ctrl, ctrl, ctrl, ctrl, ctrl, ctrl, ctrl, ctrl, ctrl, 0x7809},
         1, 10},
        {"a differing third read decides", {0x7809, ctrl, ctrl, 0x7809}, 0, 4},
        {"a first differing read decides", {0x782d, 0x782d}, 1, 2},
    };
    for (const a2_case& c : cases) {
        vendor_phy v;
        v.make(0x00137a10);
        reg_script s;
        s.c22[MII_BMSR] = c.bmsr;
        s.c22[MII_BMCR] = {ctrl};
        s.c22[MII_ADVERTISE] = {0x01e1};
        // The first value equals the advertisement and forces another read. The second, 0x45e1,
        // adds the acknowledge bit 0x4000 and the pause bit 0x0400.
        s.c22[MII_LPA] = {0x01e1, 0x45e1};
        s.install(v.model);
        v.phydev->autoneg = AUTONEG_ENABLE;
        EXPECT_EQ(v.phydev->drv->read_status(v.phydev), 0) << c.what;
        EXPECT_EQ(v.phydev->link, unsigned(c.link)) << c.what;
        EXPECT_EQ(s.reads[MII_BMSR], c.bmsr_reads) << c.what;
        // The partner page equal to the advertisement was read again.
        EXPECT_EQ(s.reads[MII_LPA], 2u) << c.what;
        // Expected in the row without link too: the modes are resolved whatever the link state.
        EXPECT_EQ(v.phydev->speed, SPEED_100) << c.what;
        EXPECT_EQ(v.phydev->duplex, DUPLEX_FULL) << c.what;
        // Pause follows the partner's word alone, since the local advertisement 0x01e1 has no
        // pause bit.
        EXPECT_EQ(v.phydev->pause, 1) << c.what;
        EXPECT_TRUE(lm_has(v.phydev->lp_advertising, ETHTOOL_LINK_MODE_Autoneg_BIT)) << c.what;
    }
}

struct a2_res_case {
    int adv, lpa, speed, duplex;
};

TEST(Lxt, Lxt973A2ResolvesTheCommonModes)
{
    // The highest bit common to both words decides. 0x01e1 & 0x0081 leaves 0x0080, 100 half;
    // 0x0061 & 0x0041 leaves 0x0040, 10 full; 0x0161 & 0x01e1 keeps 0x0100, 100 full. In row three
    // only the selector bit 0x0001 is left, so the result falls back to 10 half.
    const a2_res_case cases[] = {
        {0x01e1, 0x0081, SPEED_100, DUPLEX_HALF},
        {0x0061, 0x0041, SPEED_10, DUPLEX_FULL},
        {0x0021, 0x0041, SPEED_10, DUPLEX_HALF},
        {0x0161, 0x01e1, SPEED_100, DUPLEX_FULL},
    };
    for (const a2_res_case& c : cases) {
        vendor_phy v;
        v.make(0x00137a10);
        reg_script s;
        s.c22[MII_BMSR] = {0x782d};
        s.c22[MII_BMCR] = {0x1000};
        s.c22[MII_ADVERTISE] = {c.adv};
        s.c22[MII_LPA] = {c.lpa};
        s.install(v.model);
        v.phydev->autoneg = AUTONEG_ENABLE;
        EXPECT_EQ(v.phydev->drv->read_status(v.phydev), 0);
        EXPECT_EQ(v.phydev->speed, c.speed) << std::hex << c.adv << " " << c.lpa;
        EXPECT_EQ(v.phydev->duplex, c.duplex) << std::hex << c.adv << " " << c.lpa;
        EXPECT_EQ(v.phydev->pause, 0);
    }
    // Forced: speed and duplex from the control register, partner cleared.
    vendor_phy v;
    v.make(0x00137a10);
    reg_script s;
    s.c22[MII_BMSR] = {0x782d};
    s.c22[MII_BMCR] = {BMCR_SPEED100};
    s.install(v.model);
    v.phydev->autoneg = AUTONEG_DISABLE;
    // Planted beforehand, so that the last check proves a clearing and not merely a bit that was
    // never set.
    lm_put(v.phydev->lp_advertising, ETHTOOL_LINK_MODE_Pause_BIT);
    EXPECT_EQ(v.phydev->drv->read_status(v.phydev), 0);
    EXPECT_EQ(v.phydev->speed, SPEED_100);
    EXPECT_EQ(v.phydev->duplex, DUPLEX_HALF);
    EXPECT_FALSE(lm_has(v.phydev->lp_advertising, ETHTOOL_LINK_MODE_Pause_BIT));
}

}  // namespace
