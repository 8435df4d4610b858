// Emulated Clause-22 registers of a link without a real PHY (a fixed link):
// the values of BMSR, LPA, STAT1000 and ESTATUS follow from the fixed-link
// status, so the generic Clause-22 code reads link, speed, duplex and pause
// as from a real PHY.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/phy.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// Each register is the AND of a speed row and a duplex row, so each row
// holds the bits of every value of the other dimension. BMSR offers the
// ability of the link's own speed and duplex, 10 Mb/s included: the generic
// driver takes the PHY's abilities from it, and a link at a speed it does
// not offer would resolve to no speed at all once the link is read again.
struct swmii_regs {
    u16 bmsr;
    u16 lpa;
    u16 lpagb;
    u16 estat;
};

enum { SWMII_SPEED_10 = 0, SWMII_SPEED_100, SWMII_SPEED_1000, SWMII_DUPLEX_HALF = 0, SWMII_DUPLEX_FULL };

constexpr swmii_regs speed_rows[] = {
    {0x1800, 0x0060, 0x0000, 0x0000},
    {0x6000, 0x0180, 0x0000, 0x0000},
    {0x0100, 0x0000, 0x0c00, 0x3000},
};
constexpr swmii_regs duplex_rows[] = {
    {0x2900, 0x00a0, 0x0400, 0x1000},
    {0x5100, 0x0140, 0x0800, 0x2000},
};

int swphy_decode_speed(int speed)
{
    switch (speed) {
    case 1000: return SWMII_SPEED_1000;
    case 100: return SWMII_SPEED_100;
    case 10: return SWMII_SPEED_10;
    default: return -EINVAL;
    }
}

}  // namespace

int swphy_validate_state(const fixed_phy_status* state)
{
    if (state->link && swphy_decode_speed(state->speed) < 0) {
        pr_warn("swphy: unknown speed\n");
        return -EINVAL;
    }
    return 0;
}

int swphy_read_reg(int reg, const fixed_phy_status* state)
{
    if (reg > 29)
        return -1;
    int speed_index = swphy_decode_speed(state->speed);
    if (speed_index < 0) {
        // A link that is down may carry speed 0 (an in-band fixed link
        // before it comes up); only an up link with an odd speed is a fault.
        WARN_ON(state->link);
        return 0;
    }
    int duplex_index = state->duplex ? SWMII_DUPLEX_FULL : SWMII_DUPLEX_HALF;
    u16 bmsr = static_cast<u16>(BMSR_ANEGCAPABLE | (speed_rows[speed_index].bmsr & duplex_rows[duplex_index].bmsr));
    u16 estat = static_cast<u16>(speed_rows[speed_index].estat & duplex_rows[duplex_index].estat);
    u16 lpa = 0, lpagb = 0;
    if (state->link) {
        bmsr |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
        lpa = static_cast<u16>(speed_rows[speed_index].lpa & duplex_rows[duplex_index].lpa);
        lpagb = static_cast<u16>(speed_rows[speed_index].lpagb & duplex_rows[duplex_index].lpagb);
        if (state->pause)
            lpa |= ADVERTISE_PAUSE_CAP;
        if (state->asym_pause)
            lpa |= ADVERTISE_PAUSE_ASYM;
    }
    switch (reg) {
    case MII_BMCR: return BMCR_ANENABLE;
    case MII_BMSR: return bmsr;
    case MII_PHYSID1:
    case MII_PHYSID2: return 0;
    case MII_LPA: return lpa;
    case MII_STAT1000: return lpagb;
    case MII_ESTATUS: return estat;
    case MII_MMD_CTRL:
    case MII_MMD_DATA: return -1;
    default: return 0xffff;
    }
}

}  // namespace orvek
