// The emulated registers of a link without a PHY: every register over every
// status, checked against the bits IEEE 802.3 Clause 22 gives each
// register, and the validation of a status.
#include "phy_support.h"

#include <orvek/errno.h>

using namespace orvek;
using namespace phy_test;

namespace {

// The expected register, built from the meaning of each bit rather than
// from row tables.
int expected_reg(int reg, const fixed_phy_status& st)
{
    // Speeds 0 and 2500 from the test's list fall outside this set.
    bool known = st.speed == 10 || st.speed == 100 || st.speed == 1000;
    // This check comes before the speed check, so registers 30 and 31 give -1 at any speed. The
    // MMD registers further down give -1 only for a known speed and 0 otherwise.
    if (reg > 29)
        return -1;
    if (!known)
        return 0;
    bool full = st.duplex != 0;
    switch (reg) {
    case MII_BMCR:
        return BMCR_ANENABLE;
    // The ability bits follow speed and duplex even with the link down; only link status and
    // autonegotiation complete depend on the link.
    case MII_BMSR: {
        int v = BMSR_ANEGCAPABLE;
        if (st.speed == 10)
            v |= full ? BMSR_10FULL : BMSR_10HALF;
        if (st.speed == 100)
            v |= full ? BMSR_100FULL : BMSR_100HALF;
        // Gigabit sets no duplex bit here; the duplex appears in MII_ESTATUS instead.
        if (st.speed == 1000)
            v |= BMSR_ESTATEN;
        if (st.link)
            v |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
        return v;
    }
    case MII_PHYSID1:
    case MII_PHYSID2:
        return 0;
    case MII_LPA: {
        if (!st.link)
            return 0;
        int v = 0;
        if (st.speed == 10)
            v = full ? ADVERTISE_10FULL : ADVERTISE_10HALF;
        if (st.speed == 100)
            v = full ? ADVERTISE_100FULL : ADVERTISE_100HALF;
        // The pause bits don't depend on speed, so a gigabit link with pause reads 0x0400 although
        // it has no speed bit here.
        if (st.pause)
            v |= ADVERTISE_PAUSE_CAP;
        if (st.asym_pause)
            v |= ADVERTISE_PAUSE_ASYM;
        return v;
    }
    case MII_STAT1000:
        // Unlike MII_ESTATUS, which describes ability, this is the partner's side and reads 0
        // while the link is down.
        return (st.link && st.speed == 1000) ? (full ? LPA_1000FULL : LPA_1000HALF) : 0;
    case MII_ESTATUS:
        return st.speed == 1000 ? (full ? ESTATUS_1000_TFULL : ESTATUS_1000_THALF) : 0;
    case MII_MMD_CTRL:
    case MII_MMD_DATA:
        return -1;
    default:
        return 0xffff;
    }
}

TEST(Swphy, EveryRegisterOverEveryStatus)
{
    for (int link : {0, 1})
        for (int speed : {10, 100, 1000, 0, 2500})
            for (int duplex : {0, 1})
                for (int pause : {0, 1})
                    for (int asym : {0, 1}) {
                        fixed_phy_status st{link, speed, duplex, pause, asym};
                        // Running to 31 also covers the two registers past the limit of 29.
                        for (int reg = 0; reg < 32; reg++)
                            EXPECT_EQ(swphy_read_reg(reg, &st), expected_reg(reg, st))
                                << "reg " << reg << " link " << link << " speed " << speed << " duplex " << duplex
                                << " pause " << pause << asym;
                    }
}

TEST(Swphy, TheListedValues)
{
    fixed_phy_status gig{1, 1000, 1, 0, 0};
    // 0x0100 extended status, 0x0020 autonegotiation complete, 0x0008 autonegotiation capable and
    // 0x0004 link up.
    EXPECT_EQ(swphy_read_reg(MII_BMSR, &gig), 0x012c);
    EXPECT_EQ(swphy_read_reg(MII_LPA, &gig), 0x0000);
    EXPECT_EQ(swphy_read_reg(MII_STAT1000, &gig), 0x0800);
    EXPECT_EQ(swphy_read_reg(MII_ESTATUS, &gig), 0x2000);
    fixed_phy_status fe{1, 100, 0, 1, 0};
    EXPECT_EQ(swphy_read_reg(MII_BMSR, &fe), 0x202c);
    // 0x0080 for 100 half plus 0x0400 for pause.
    EXPECT_EQ(swphy_read_reg(MII_LPA, &fe), 0x0480);
    fixed_phy_status down{0, 10, 1, 0, 0};
    // 0x1000 for 10 full plus 0x0008; the link bits are missing.
    EXPECT_EQ(swphy_read_reg(MII_BMSR, &down), 0x1008);
    EXPECT_EQ(swphy_read_reg(MII_LPA, &down), 0);
    EXPECT_EQ(swphy_read_reg(MII_ADVERTISE, &down), 0xffff);
    EXPECT_EQ(swphy_read_reg(31, &down), -1);
    EXPECT_EQ(swphy_read_reg(MII_MMD_CTRL, &down), -1);
}

TEST(Swphy, AnOddSpeedIsAFaultOnlyWhileTheLinkIsUp)
{
    console_capture log;
    fixed_phy_status down{0, 2500, 1, 0, 0};
    EXPECT_EQ(swphy_validate_state(&down), 0);
    // A down in-band link carries speed 0 and is read every second: quiet.
    fixed_phy_status inband{0, 0, 0, 0, 0};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(swphy_read_reg(MII_BMSR, &inband), 0);
    // Must be checked before the status with the link up is used, because reading that one does
    // log a warning.
    EXPECT_FALSE(log.has("WARNING"));
    fixed_phy_status up{1, 2500, 1, 0, 0};
    EXPECT_EQ(swphy_validate_state(&up), -EINVAL);
    EXPECT_TRUE(log.has("swphy: unknown speed\n"));
    // The value matches the quiet case above; only the log tells them apart.
    EXPECT_EQ(swphy_read_reg(MII_BMSR, &up), 0);
    EXPECT_TRUE(log.has("WARNING"));
}

}  // namespace
