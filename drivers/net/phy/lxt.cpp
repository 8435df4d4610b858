// Intel LXT970, LXT971 and LXT973 10/100 PHYs. Unfilled hooks take the PHY
// layer's generic Clause-22 behaviour.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/mdio.h>
#include <orvek/phy.h>

#include "phylib_internal.h"

namespace orvek {

namespace {

// LXT970.
constexpr int MII_LXT970_IER = 17, MII_LXT970_ISR = 18, MII_LXT970_CONFIG = 19;
constexpr u16 MII_LXT970_IER_IEN = 0x0002, MII_LXT970_ISR_MDINTR = 0x8000;
// LXT971.
constexpr int MII_LXT971_IER = 18, MII_LXT971_ISR = 19;
constexpr u16 MII_LXT971_IER_IEN = 0x00f2, MII_LXT971_ISR_MASK = 0x00f0;
// LXT973.
constexpr int MII_LXT973_PCR = 16;
constexpr u16 PCR_FIBER_SELECT = 0x0001;

// Status then interrupt status: the order that clears the interrupt.
int lxt970_ack_interrupt(phy_device* phydev)
{
    int err = phy_read(phydev, MII_BMSR);
    if (err < 0)
        return err;
    err = phy_read(phydev, MII_LXT970_ISR);
    return err < 0 ? err : 0;
}

int lxt970_config_intr(phy_device* phydev)
{
    if (phydev->interrupts) {
        int err = lxt970_ack_interrupt(phydev);
        if (err)
            return err;
        return phy_write(phydev, MII_LXT970_IER, MII_LXT970_IER_IEN);
    }
    int err = phy_write(phydev, MII_LXT970_IER, 0);
    if (err)
        return err;
    return lxt970_ack_interrupt(phydev);
}

irqreturn_t lxt970_handle_interrupt(phy_device* phydev)
{
    int status = phy_read(phydev, MII_BMSR);
    if (status >= 0)
        status = phy_read(phydev, MII_LXT970_ISR);
    if (status < 0) {
        phy_error(phydev);
        return IRQ_RET_NONE;
    }
    if (!(status & MII_LXT970_ISR_MDINTR))
        return IRQ_RET_NONE;
    phy_trigger_machine(phydev);
    return IRQ_RET_HANDLED;
}

int lxt970_config_init(phy_device* phydev) { return phy_write(phydev, MII_LXT970_CONFIG, 0); }

int lxt971_ack_interrupt(phy_device* phydev)
{
    int err = phy_read(phydev, MII_LXT971_ISR);
    return err < 0 ? err : 0;
}

int lxt971_config_intr(phy_device* phydev)
{
    if (phydev->interrupts) {
        int err = lxt971_ack_interrupt(phydev);
        if (err)
            return err;
        return phy_write(phydev, MII_LXT971_IER, MII_LXT971_IER_IEN);
    }
    int err = phy_write(phydev, MII_LXT971_IER, 0);
    if (err)
        return err;
    return lxt971_ack_interrupt(phydev);
}

irqreturn_t lxt971_handle_interrupt(phy_device* phydev)
{
    int status = phy_read(phydev, MII_LXT971_ISR);
    if (status < 0) {
        phy_error(phydev);
        return IRQ_RET_NONE;
    }
    if (!(status & MII_LXT971_ISR_MASK))
        return IRQ_RET_NONE;
    phy_trigger_machine(phydev);
    return IRQ_RET_HANDLED;
}

// The A2 revision's status register reads back the control register's value
// for a while after some accesses; reading it again gives the real status.
int lxt973a2_update_link(phy_device* phydev)
{
    int status = phy_read(phydev, MII_BMSR);
    if (status < 0)
        return status;
    int control = phy_read(phydev, MII_BMCR);
    if (control < 0)
        return control;
    int retry = 8;
    do {
        status = phy_read(phydev, MII_BMSR);
    } while (status >= 0 && retry-- && status == control);
    if (status < 0)
        return status;
    phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
    return 0;
}

int lxt973a2_read_status(phy_device* phydev)
{
    int err = lxt973a2_update_link(phydev);
    if (err)
        return err;
    phydev->speed = SPEED_10;
    phydev->duplex = DUPLEX_HALF;
    phydev->pause = phydev->asym_pause = 0;

    if (phydev->autoneg == AUTONEG_ENABLE) {
        int adv = phy_read(phydev, MII_ADVERTISE);
        if (adv < 0)
            return adv;
        int lpa = phy_read(phydev, MII_LPA);
        if (lpa < 0)
            return lpa;
        // Equal values are the same read-back effect as above.
        if (lpa == adv) {
            lpa = phy_read(phydev, MII_LPA);
            if (lpa < 0)
                return lpa;
        }
        mii_lpa_mod_linkmode_lpa_t(phydev->lp_advertising, u32(lpa));
        int common = lpa & adv;
        if (common & (ADVERTISE_100FULL | ADVERTISE_100HALF)) {
            phydev->speed = SPEED_100;
            if (common & ADVERTISE_100FULL)
                phydev->duplex = DUPLEX_FULL;
        } else if (common & ADVERTISE_10FULL) {
            phydev->duplex = DUPLEX_FULL;
        }
        phy_resolve_aneg_pause(phydev);
    } else {
        err = genphy_read_status_fixed(phydev);
        if (err < 0)
            return err;
        phydev->pause = phydev->asym_pause = 0;
        lm_zero(phydev->lp_advertising);
    }
    return 0;
}

int lxt973_probe(phy_device* phydev)
{
    int val = phy_read(phydev, MII_LXT973_PCR);
    if (val < 0)
        return 0;
    if (val & PCR_FIBER_SELECT) {
        // Fibre runs at 100 Mbit/s full duplex, without negotiation.
        val = phy_read(phydev, MII_BMCR);
        if (val < 0)
            return 0;
        val |= BMCR_SPEED100 | BMCR_FULLDPLX;
        val &= ~BMCR_ANENABLE;
        phy_write(phydev, MII_BMCR, u16(val));
        phydev->priv = reinterpret_cast<void*>(lxt973_probe);
        phydev->port = PORT_FIBRE;
    } else {
        phydev->priv = nullptr;
    }
    return 0;
}

int lxt973_config_aneg(phy_device* phydev)
{
    // Nothing to negotiate on fibre.
    return phydev->priv ? 0 : genphy_config_aneg(phydev);
}

phy_driver lxt_driver[] = {
    {
        .phy_id = 0x78100000,
        .name = "LXT970",
        .phy_id_mask = 0xfffffff0,
        .config_init = lxt970_config_init,
        .config_intr = lxt970_config_intr,
        .handle_interrupt = lxt970_handle_interrupt,
    },
    {
        .phy_id = 0x001378e0,
        .name = "LXT971",
        .phy_id_mask = 0xfffffff0,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_intr = lxt971_config_intr,
        .handle_interrupt = lxt971_handle_interrupt,
    },
    {
        .phy_id = 0x00137a10,
        .name = "LXT973-A2",
        .phy_id_mask = 0xffffffff,
        .probe = lxt973_probe,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = lxt973_config_aneg,
        .read_status = lxt973a2_read_status,
    },
    {
        .phy_id = 0x00137a10,
        .name = "LXT973",
        .phy_id_mask = 0xfffffff0,
        .probe = lxt973_probe,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = lxt973_config_aneg,
    },
};

int phy_module_init() { return phy_drivers_register(lxt_driver, ARRAY_SIZE(lxt_driver), nullptr); }

}  // namespace

device_initcall(phy_module_init);

}  // namespace orvek
