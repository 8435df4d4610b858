// Realtek Ethernet PHYs: the RTL8201/RTL8208 Fast Ethernet PHYs, the RTL8211
// gigabit family (RGMII delays, power saving, clock output, LEDs and
// wake-on-LAN on the newer members), the RTL822x/RTL8251B/RTL8224 multi-gigabit
// PHYs in Clause-22 and Clause-45 access forms, the PHYs inside Realtek
// switches, the RTL9000A 100BASE-T1 PHY and generic records for Realtek PHYs
// built into other chips. Unfilled hooks take the PHY layer's generic
// behaviour.
//
// Register 31 selects a Clause-22 page; the paged accessors of the PHY layer
// take the bus lock around a page change. MMD device 30 (vendor 1) and 31
// (vendor 2) hold the vendor registers of the multi-gigabit PHYs.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/mdio.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>

#include "phylib_internal.h"

namespace orvek {

namespace {

// Gives the PHY layer a table of driver records and the hooks they point to. A record is chosen by
// identifier or by a match function that may probe the chip, since different parts share an
// identifier. Registers are reached directly, through a page, through an extension page behind
// page 7, or in the vendor MMDs. Newer status hooks build on older ones: rtl822xb_read_status
// calls rtl822x_read_status, which calls rtlgen_read_status. Only the two RTL8211F records keep
// private state, which rtl821x_probe must fill before rtl8211f_config_init reads it.
constexpr int MDIO_MMD_VEND1 = 30;
constexpr int RTL821X_PAGE_SELECT = 31;
constexpr int RTL821X_EXT_PAGE_SELECT = 30;  // on page 7

// Clause-22 registers.
constexpr int RTL_1000BASET_CTRL = 9, RTL_1000BASET_STAT = 10;
// Manual mode makes the master bit binding instead of leaving the role to negotiation. The status
// bit tells which role the PHY actually took.
constexpr u16 RTL_CTL1000_MASTER = 0x0800, RTL_CTL1000_MANUAL = 0x1000, RTL_STAT1000_MASTER = 0x4000;
constexpr int RTL8211B_PHY_CR = 14, RTL8211_QUIRK_REG = 23;
constexpr u16 RTL8211B_POWER_SAVING = 0x0200;
constexpr int RTL821X_INER = 18, RTL821X_INSR = 19;
constexpr u16 RTL8211B_INER_INIT = 0x6400, RTL8211E_INER_LINK_STATUS = 0x0400;
constexpr int RTL8366RB_POWER_SAVE = 21;
constexpr u16 RTL8366RB_POWER_SAVE_ON = 0x1000;
constexpr int RTL9000A_GINMR = 20, RTL9000A_GINSR = 29;
constexpr u16 RTL9000A_GINMR_LINK_STATUS = 0x0010;
constexpr int RTL8201F_ISR = 30, RTL8201F_IER = 19;
// The status bits that are tested differ from the enable bits, so the handler needs a mask of its
// own and cannot compare the two registers.
constexpr u16 RTL8201F_ISR_MASK = 0xa800, RTL8201F_IER_ENABLE = 0x3800;

// Pages.
constexpr int RTL8211F_INER = 18, RTL8211F_INSR = 29;  // pages 0xa42 and 0xa43
// The same bit position serves for enabling in the INER register and for testing in the INSR
// register.
constexpr u16 RTL8211F_INER_LINK_STATUS = 0x0010;
constexpr int RTL_PHYSR = 18;  // page 0xa43
constexpr int RTL8211F_PHYCR1 = 24, RTL8211F_PHYCR2 = 25;  // page 0xa43
constexpr u16 RTL8211F_ALDPS_PLL_OFF = 0x0002, RTL8211F_ALDPS_ENABLE = 0x0004, RTL8211F_ALDPS_XTAL_OFF = 0x1000;
// The three power-saving bits are saved, set and cleared as a group.
constexpr u16 RTL8211F_ALDPS = RTL8211F_ALDPS_PLL_OFF | RTL8211F_ALDPS_ENABLE | RTL8211F_ALDPS_XTAL_OFF;
constexpr u16 RTL8211F_CLKOUT_EN = 0x0001, RTL8211F_PHYCR2_PHY_EEE_ENABLE = 0x0020;
constexpr int RTL8211F_TX_DELAY_REG = 17, RTL8211F_RX_DELAY_REG = 21;  // page 0xd08
constexpr u16 RTL8211F_TX_DELAY = 0x0100, RTL8211F_RX_DELAY = 0x0008;
constexpr int RTL8211F_LEDCR = 16;  // page 0xd04
constexpr u16 RTL8211F_LEDCR_MODE = 0x8000, RTL8211F_LEDCR_LINK_10 = 0x01, RTL8211F_LEDCR_LINK_100 = 0x02,
              RTL8211F_LEDCR_LINK_1000 = 0x08, RTL8211F_LEDCR_ACT_TXRX = 0x10, RTL8211F_LEDCR_MASK = 0x1f;
// Each LED has a five-bit field: bits 0 to 4, 5 to 9 and 10 to 14 for LEDs 0, 1 and 2. Bit 15 is
// the shared mode bit.
constexpr int RTL8211F_LEDCR_SHIFT = 5;
constexpr int RTL8211F_WOL_SETTINGS_EVENTS = 16, RTL8211F_WOL_SETTINGS_STATUS = 17;  // page 0xd8a
constexpr u16 RTL8211F_WOL_EVENT_MAGIC = 0x1000, RTL8211F_WOL_STATUS_RESET = 0x9fff;
constexpr int RTL8211F_PHYCR3 = 22;  // page 0xd40
constexpr u16 RTL8211F_PMEB_ENABLE = 0x0020;
constexpr int RTL8211F_PHYSICAL_ADDR_WORD0 = 16;  // page 0xd8c, words 16-18
constexpr int RTL8211E_CTRL_DELAY_REG = 28;  // extension page 0xa4
constexpr u16 RTL8211E_CTRL_DELAY = 0x2000, RTL8211E_TX_DELAY = 0x1000, RTL8211E_RX_DELAY = 0x0800,
              RTL8211E_DELAY_MASK = 0x3800;
constexpr int RTL8211E_LEDCR1 = 26, RTL8211E_LEDCR2 = 28;  // extension page 0x2c
constexpr u16 RTL8211E_LEDCR1_ACT_TXRX = 0x10, RTL8211E_LEDCR2_LINK_10 = 0x1, RTL8211E_LEDCR2_LINK_100 = 0x2,
              RTL8211E_LEDCR2_LINK_1000 = 0x4, RTL8211E_LEDCR2_MASK = 0x7;
// The link fields are three bits wide but four bits apart, so LED 1 uses bits 4 to 6.
constexpr int RTL8211E_LEDCR2_SHIFT = 4;
constexpr int RTL8211F_LED_COUNT = 3;
constexpr u32 RTL_8211FVD_PHYID = 0x001cc878;

// Vendor 2 (MMD 31) registers.
constexpr u16 RTL822X_VND2_PHYCR = 0xa430, RTL822X_VND2_PHYCR_ALDPS_ENABLE_BIT = 0x2000;
constexpr u16 RTL822X_VND2_GBCR = 0xa412, RTL822X_VND2_GANLPAR = 0xa414, RTL822X_VND2_PHYSR = 0xa434;
constexpr u16 RTL_MDIO_AN_10GBT_CTRL = 0xa5d4, RTL_MDIO_AN_10GBT_STAT = 0xa5d6, RTL_MDIO_PMA_SPEED = 0xa616;
constexpr u16 RTL8221B_VND2_INER = 0xa4d2, RTL8221B_VND2_INSR = 0xa4d4;
constexpr u16 RTL8221B_VND2_INER_ALL = 0x07ff;
constexpr u16 RTL_VND2_EEE_ABLE = 0xa5c4, RTL_VND2_EEE_ADV = 0xa5d0, RTL_VND2_EEE_LPABLE = 0xa5d2,
              RTL_VND2_EEE_ABLE2 = 0xa6ec, RTL_VND2_EEE_ADV2 = 0xa6d4, RTL_VND2_EEE_LPABLE2 = 0xa6d0;
// Vendor 1 (MMD 30) registers.
constexpr u16 RTL822X_VND1_SERDES_OPTION = 0x697a, RTL822X_VND1_SERDES_CTRL3 = 0x7580,
              RTL822X_VND1_PHYCR = 0xa430;
constexpr u16 RTL822X_VND1_SERDES_OPTION_MODE_MASK = 0x003f, RTL822X_VND1_SERDES_MODE_SGMII = 0x02,
              RTL822X_VND1_SERDES_MODE_2500BASEX = 0x16, RTL822X_VND1_ALDPS = 0x1004;
// Option 0 lets the host side change between 2500BASE-X and SGMII; option 2 stays at 2500BASE-X
// and needs rate matching.
constexpr u16 RTL822X_SERDES_OPTION_MODE_2500BASEX_SGMII = 0, RTL822X_SERDES_OPTION_MODE_2500BASEX = 2;

// Clause-22 MMD indirect access, used to tell whether MMD reads work.
constexpr int RTL_MMD_CTRL = 13, RTL_MMD_DATA = 14;
constexpr int RTL_2G5_CAPABLE_REG = 19;  // page 0xa61
constexpr u16 RTL_2G5_CAPABLE = 0x2000;

// Identifiers of the records matched by function.
constexpr u32 RTL_GENERIC_PHYID = 0x001cc800, RTL_8221B = 0x001cc840, RTL_8221B_VB_CG = 0x001cc849,
              RTL_8221B_VN_CG = 0x001cc84a, RTL_8251B = 0x001cc862, RTL_8261C = 0x001cc890,
              RTL_INTERNAL_2 = 0x001cc841;

// LED trigger rules a hardware LED can follow.
constexpr unsigned long TRIGGER_NETDEV_LINK_10 = 1ul << 1, TRIGGER_NETDEV_LINK_100 = 1ul << 2,
                        TRIGGER_NETDEV_LINK_1000 = 1ul << 3, TRIGGER_NETDEV_TX = 1ul << 9,
                        TRIGGER_NETDEV_RX = 1ul << 10;

// Settings gathered at probe and written again at each set-up, so that they survive a reset of the
// PHY.
struct rtl821x_priv {
    u16 phycr1;  // desired power-saving bits
    u16 phycr2;  // desired clock-output bit
    // False for RTL_8211FVD_PHYID. The set-up then skips the clock-output step and the soft reset
    // that follows it.
    bool has_phycr2;
};

// The page accessors use the unlocked register calls, so the bus lock must be held already. The
// paged helpers of the PHY layer call them through the driver record.
int rtl821x_read_page(phy_device* phydev) { return __phy_read(phydev, RTL821X_PAGE_SELECT); }
int rtl821x_write_page(phy_device* phydev, int page) { return __phy_write(phydev, RTL821X_PAGE_SELECT, u16(page)); }

// Extension pages sit behind page 7 and register 30.
int rtl821x_modify_ext_page(phy_device* phydev, u16 ext_page, u32 regnum, u16 mask, u16 val)
{
    int ret = 0;
    // Takes the bus lock and returns the page that was selected, or an error. Either way
    // phy_restore_page has to follow, because it is what releases the lock.
    int oldpage = phy_select_page(phydev, 7);
    if (oldpage >= 0) {
        // The extension page register exists only on page 7, so the page must be selected before
        // this write, and the target register is touched only if it succeeds.
        ret = __phy_write(phydev, RTL821X_EXT_PAGE_SELECT, ext_page);
        if (!ret)
            ret = __phy_modify(phydev, regnum, mask, val);
    }
    // Goes back to the old page and unlocks. An error from the steps above is passed on, and a
    // failed page selection comes back through oldpage.
    return phy_restore_page(phydev, oldpage, ret);
}

// The read counterpart of rtl821x_modify_ext_page: the register value, or a negative error,
// travels through phy_restore_page to the caller.
int rtl821x_read_ext_page(phy_device* phydev, u16 ext_page, u32 regnum)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, 7);
    if (oldpage >= 0) {
        ret = __phy_write(phydev, RTL821X_EXT_PAGE_SELECT, ext_page);
        if (!ret)
            ret = __phy_read(phydev, regnum);
    }
    return phy_restore_page(phydev, oldpage, ret);
}

int rtl821x_probe(phy_device* phydev)
{
    device* dev = &phydev->mdio.dev;
    auto* priv = static_cast<rtl821x_priv*>(devm_kzalloc(dev, sizeof(rtl821x_priv), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    int ret = phy_read_paged(phydev, 0xa43, RTL8211F_PHYCR1);
    if (ret < 0)
        return ret;
    // What the hardware has at probe is the starting point, so bits set by reset defaults or
    // earlier firmware are kept. The property can only add power saving, not remove it.
    priv->phycr1 = u16(ret & RTL8211F_ALDPS);
    if (of_property_read_bool(dev->of_node, "realtek,aldps-enable"))
        priv->phycr1 |= RTL8211F_ALDPS;
    // This variant is told apart by its identifier before the second register is read.
    priv->has_phycr2 = phydev->phy_id != RTL_8211FVD_PHYID;
    if (priv->has_phycr2) {
        ret = phy_read_paged(phydev, 0xa43, RTL8211F_PHYCR2);
        if (ret < 0)
            return ret;
        priv->phycr2 = u16(ret & RTL8211F_CLKOUT_EN);
        // Here the property works the other way: it can only take the clock output away. Without
        // it the state found at probe is kept.
        if (of_property_read_bool(dev->of_node, "realtek,clkout-disable"))
            priv->phycr2 &= u16(~RTL8211F_CLKOUT_EN);
    }
    // Set only after the reads have succeeded. On an earlier failure the device-managed memory is
    // released along with the device.
    phydev->priv = priv;
    return 0;
}

// ---- Interrupts ----

unsigned int rtl_trigger_if(phy_device* phydev, int status, bool pending)
{
    // A failed read says nothing about the cause of the interrupt, so the PHY layer is told of the
    // error and the interrupt is not claimed.
    if (status < 0) {
        phy_error(phydev);
        return IRQ_RET_NONE;
    }
    // Not claiming it lets other handlers on a shared line have their turn.
    if (!pending)
        return IRQ_RET_NONE;
    phy_trigger_machine(phydev);
    return IRQ_RET_HANDLED;
}

// A read returns the register value, which may be positive. Folding that to 0 lets callers treat
// any nonzero result as an error.
int rtl_ack_result(int err) { return err < 0 ? err : 0; }

int rtl8201_ack_interrupt(phy_device* phydev) { return rtl_ack_result(phy_read(phydev, RTL8201F_ISR)); }
int rtl821x_ack_interrupt(phy_device* phydev) { return rtl_ack_result(phy_read(phydev, RTL821X_INSR)); }
int rtl8211f_ack_interrupt(phy_device* phydev)
{
    // The status register is on page 0xa43 while the enable register is on page 0xa42, so
    // acknowledging needs its own page change.
    return rtl_ack_result(phy_read_paged(phydev, 0xa43, RTL8211F_INSR));
}
int rtl9000a_ack_interrupt(phy_device* phydev) { return rtl_ack_result(phy_read(phydev, RTL9000A_GINSR)); }
int rtl8221b_ack_interrupt(phy_device* phydev)
{
    return rtl_ack_result(phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL8221B_VND2_INSR));
}

int rtl8201_config_intr(phy_device* phydev)
{
    if (phydev->interrupts) {
        // Clears pending events before enabling, so that an old one does not fire at once. The
        // disable path below uses the reverse order: mask first, then clear what came in
        // meanwhile.
        int err = rtl8201_ack_interrupt(phydev);
        if (err)
            return err;
        return phy_write_paged(phydev, 0x7, RTL8201F_IER, RTL8201F_IER_ENABLE);
    }
    int err = phy_write_paged(phydev, 0x7, RTL8201F_IER, 0);
    if (err)
        return err;
    return rtl8201_ack_interrupt(phydev);
}

// Shared by the RTL8211B and RTL8211E style parts, which differ only in the bits they enable. The
// enable register is written whole, so bits not in the argument go off.
int rtl821x_config_intr_with(phy_device* phydev, u16 enable)
{
    if (phydev->interrupts) {
        int err = rtl821x_ack_interrupt(phydev);
        if (err)
            return err;
        return phy_write(phydev, RTL821X_INER, enable);
    }
    int err = phy_write(phydev, RTL821X_INER, 0);
    if (err)
        return err;
    return rtl821x_ack_interrupt(phydev);
}

int rtl8211b_config_intr(phy_device* phydev) { return rtl821x_config_intr_with(phydev, RTL8211B_INER_INIT); }
int rtl8211e_config_intr(phy_device* phydev) { return rtl821x_config_intr_with(phydev, RTL8211E_INER_LINK_STATUS); }

int rtl8211f_config_intr(phy_device* phydev)
{
    if (phydev->interrupts) {
        int err = rtl8211f_ack_interrupt(phydev);
        if (err)
            return err;
        return phy_write_paged(phydev, 0xa42, RTL8211F_INER, RTL8211F_INER_LINK_STATUS);
    }
    // Masked before it is acknowledged: in the other order an event arriving between the two would
    // stay pending.
    int err = phy_write_paged(phydev, 0xa42, RTL8211F_INER, 0);
    if (err)
        return err;
    return rtl8211f_ack_interrupt(phydev);
}

// The mask is written once more at the end in both directions.
int rtl9000a_config_intr(phy_device* phydev)
{
    u16 val;
    if (phydev->interrupts) {
        int err = rtl9000a_ack_interrupt(phydev);
        if (err)
            return err;
        // The mask register is inverted: a set bit blocks its source. All ones but 0x0010 gives
        // 0xffef, which lets link changes alone through.
        val = u16(~RTL9000A_GINMR_LINK_STATUS);
        phy_write_paged(phydev, 0xa42, RTL9000A_GINMR, val);
    } else {
        // All ones blocks every source.
        val = 0xffff;
        int err = phy_write_paged(phydev, 0xa42, RTL9000A_GINMR, val);
        if (err)
            return err;
        err = rtl9000a_ack_interrupt(phydev);
        if (err)
            return err;
    }
    return phy_write_paged(phydev, 0xa42, RTL9000A_GINMR, val);
}

// The same order as the other parts, but with both registers in the vendor 2 MMD, so no page is
// changed.
int rtl8221b_config_intr(phy_device* phydev)
{
    if (phydev->interrupts) {
        int err = rtl8221b_ack_interrupt(phydev);
        if (err)
            return err;
        return phy_write_mmd(phydev, MDIO_MMD_VEND2, RTL8221B_VND2_INER, RTL8221B_VND2_INER_ALL);
    }
    int err = phy_write_mmd(phydev, MDIO_MMD_VEND2, RTL8221B_VND2_INER, 0);
    if (err)
        return err;
    return rtl8221b_ack_interrupt(phydev);
}

unsigned int rtl8201_handle_interrupt(phy_device* phydev)
{
    int status = phy_read(phydev, RTL8201F_ISR);
    return rtl_trigger_if(phydev, status, status >= 0 && (status & RTL8201F_ISR_MASK));
}

unsigned int rtl821x_handle_interrupt(phy_device* phydev)
{
    int status = phy_read(phydev, RTL821X_INSR);
    // Events that are pending but not enabled must not be claimed, so the enable register is read
    // as well. After a failed status read it is left alone and the error is carried on.
    int enable = status < 0 ? status : phy_read(phydev, RTL821X_INER);
    int err = status < 0 ? status : enable;
    return rtl_trigger_if(phydev, err, err >= 0 && (status & enable));
}

unsigned int rtl8211f_handle_interrupt(phy_device* phydev)
{
    int status = phy_read_paged(phydev, 0xa43, RTL8211F_INSR);
    return rtl_trigger_if(phydev, status, status >= 0 && (status & RTL8211F_INER_LINK_STATUS));
}

unsigned int rtl9000a_handle_interrupt(phy_device* phydev)
{
    int status = phy_read(phydev, RTL9000A_GINSR);
    // Status bits are not inverted, unlike the mask: a set bit means that the link changed.
    return rtl_trigger_if(phydev, status, status >= 0 && (status & RTL9000A_GINMR_LINK_STATUS));
}

unsigned int rtl8221b_handle_interrupt(phy_device* phydev)
{
    int status = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL8221B_VND2_INSR);
    // Any successful read counts as ours: the status value is not examined, and the state machine
    // finds out what changed.
    return rtl_trigger_if(phydev, status, true);
}

// ---- Older gigabit PHYs ----

int rtl8211_config_aneg(phy_device* phydev)
{
    // The generic set-up runs first; the quirk registers are then written for the mode that was
    // asked for. They are rewritten on each call, so going back to negotiation undoes the
    // forced-mode values.
    int ret = genphy_config_aneg(phydev);
    if (ret < 0)
        return ret;
    // Quirk values of the first RTL8211: one set for forced 100 Mbit/s, one
    // for everything else.
    if (phydev->speed == SPEED_100 && phydev->autoneg == AUTONEG_DISABLE) {
        phy_write(phydev, RTL8211_QUIRK_REG, 0x2138);
        phy_write(phydev, RTL8211B_PHY_CR, 0x0260);
    } else {
        phy_write(phydev, RTL8211_QUIRK_REG, 0x2108);
        phy_write(phydev, RTL8211B_PHY_CR, 0);
    }
    return 0;
}

int rtl8211c_config_init(phy_device* phydev)
{
    // Forces the master role by hand: the manual bit without the master bit would force the slave
    // role instead.
    return phy_set_bits(phydev, RTL_1000BASET_CTRL, RTL_CTL1000_MANUAL | RTL_CTL1000_MASTER);
}

int rtl8211b_suspend(phy_device* phydev)
{
    // Power saving is switched on while the PHY is still running, and rtl8211b_resume switches it
    // off before powering up. The write replaces the whole register.
    phy_write(phydev, RTL8211B_PHY_CR, RTL8211B_POWER_SAVING);
    return genphy_suspend(phydev);
}

int rtl8211b_resume(phy_device* phydev)
{
    phy_write(phydev, RTL8211B_PHY_CR, 0);
    return genphy_resume(phydev);
}

int rtl8211e_config_init(phy_device* phydev)
{
    u16 val;
    switch (phydev->interface) {
    // Plain RGMII means that the PHY adds no delay. The control bit is still set, so that the
    // register and not the PHY's default decides, and both delay bits are cleared.
    case PHY_INTERFACE_MODE_RGMII: val = RTL8211E_CTRL_DELAY; break;
    // With both delays the value is 0x3800, the full mask; with the receive delay alone it is
    // 0x2800.
    case PHY_INTERFACE_MODE_RGMII_ID: val = RTL8211E_CTRL_DELAY | RTL8211E_TX_DELAY | RTL8211E_RX_DELAY; break;
    case PHY_INTERFACE_MODE_RGMII_RXID: val = RTL8211E_CTRL_DELAY | RTL8211E_RX_DELAY; break;
    case PHY_INTERFACE_MODE_RGMII_TXID: val = RTL8211E_CTRL_DELAY | RTL8211E_TX_DELAY; break;
    // Other interfaces have no RGMII delays to set, so the register keeps its contents.
    default: return 0;
    }
    return rtl821x_modify_ext_page(phydev, 0xa4, RTL8211E_CTRL_DELAY_REG, RTL8211E_DELAY_MASK, val);
}

// ---- RTL8211F ----

int rtl8211f_config_init(phy_device* phydev)
{
    auto* priv = static_cast<rtl821x_priv*>(phydev->priv);
    // The mask covers the whole group, so a saved value of 0 turns power saving off. A result of 1
    // means changed and is no error, which is why only negative values are tested.
    int ret = phy_modify_paged_changed(phydev, 0xa43, RTL8211F_PHYCR1, RTL8211F_ALDPS, priv->phycr1);
    if (ret < 0) {
        phydev_err(phydev, "aldps mode  configuration failed: %pe\n", ERR_PTR(ret));
        return ret;
    }
    u16 tx, rx;
    // Sets both delays explicitly for each RGMII mode, so a delay enabled earlier, for instance by
    // a boot loader, is removed when the mode does not want it.
    switch (phydev->interface) {
    case PHY_INTERFACE_MODE_RGMII: tx = 0; rx = 0; break;
    case PHY_INTERFACE_MODE_RGMII_ID: tx = RTL8211F_TX_DELAY; rx = RTL8211F_RX_DELAY; break;
    case PHY_INTERFACE_MODE_RGMII_RXID: tx = 0; rx = RTL8211F_RX_DELAY; break;
    case PHY_INTERFACE_MODE_RGMII_TXID: tx = RTL8211F_TX_DELAY; rx = 0; break;
    // This leaves before the EEE and clock-output steps too: for an interface other than RGMII
    // only the power-saving bits are written.
    default: return 0;  // the delays are the MAC's business
    }
    // Transmit and receive delay are in different registers of the same page, so they take two
    // updates, each with its own one-bit mask.
    ret = phy_modify_paged_changed(phydev, 0xd08, RTL8211F_TX_DELAY_REG, RTL8211F_TX_DELAY, tx);
    if (ret < 0) {
        phydev_err(phydev, "Failed to update the TX delay register\n");
        return ret;
    }
    ret = phy_modify_paged_changed(phydev, 0xd08, RTL8211F_RX_DELAY_REG, RTL8211F_RX_DELAY, rx);
    if (ret < 0) {
        phydev_err(phydev, "Failed to update the RX delay register\n");
        return ret;
    }
    // The PHY's own EEE mode off, so that low-power idle reaches the MAC.
    ret = phy_modify_paged(phydev, 0xa43, RTL8211F_PHYCR2, RTL8211F_PHYCR2_PHY_EEE_ENABLE, 0);
    if (ret < 0)
        return ret;
    if (!priv->has_phycr2)
        return 0;
    // The saved value is either 0 or the enable bit, so this restores the choice made at probe.
    ret = phy_modify_paged(phydev, 0xa43, RTL8211F_PHYCR2, RTL8211F_CLKOUT_EN, priv->phycr2);
    if (ret < 0) {
        phydev_err(phydev, "clkout configuration failed: %pe\n", ERR_PTR(ret));
        return ret;
    }
    // The reset comes last, after the configuration has been written, and only for parts whose
    // clock output was configured.
    return genphy_soft_reset(phydev);
}

int rtl821x_suspend(phy_device* phydev)
{
    // The records carry PHY_ALWAYS_CALL_SUSPEND, so the hook has to make this decision itself.
    if (phydev->wol_enabled)
        return 0;  // the PHY stays powered to watch for the wake-up packet
    return genphy_suspend(phydev);
}

int rtl821x_resume(phy_device* phydev)
{
    int ret = genphy_resume(phydev);
    if (ret < 0)
        return ret;
    // Gives the PHY time to settle after power-up before the next register access. The wait is
    // skipped if the resume failed.
    msleep(20);
    return 0;
}

// There is no error to return, so a failed read shows as magic packet supported but not enabled.
void rtl8211f_get_wol(phy_device* phydev, ethtool_wolinfo* wol)
{
    wol->supported = WAKE_MAGIC;
    wol->wolopts = 0;
    int val = phy_read_paged(phydev, 0xd8a, RTL8211F_WOL_SETTINGS_EVENTS);
    if (val < 0)
        return;
    if (val & RTL8211F_WOL_EVENT_MAGIC)
        wol->wolopts = WAKE_MAGIC;
}

int rtl8211f_set_wol(phy_device* phydev, ethtool_wolinfo* wol)
{
    net_device* ndev = phydev->attached_dev;
    // The station address comes from the network device: without one there
    // is nothing to wake on.
    if ((wol->wolopts & WAKE_MAGIC) && !ndev)
        return -ENODEV;
    // From here to phy_restore_page the bus lock is held, so the calls between must be the
    // unlocked ones. A locked accessor would block on the same lock.
    int oldpage = phy_save_page(phydev);
    // Called even on failure, since the lock was taken and has to be released. It also passes the
    // error on.
    if (oldpage < 0)
        return phy_restore_page(phydev, oldpage, 0);
    if (wol->wolopts & WAKE_MAGIC) {
        const u8* mac = ndev->dev_addr;
        rtl821x_write_page(phydev, 0xd8c);
        // Three words hold the six address bytes, the earlier byte low: 0x12 and 0x34 give 0x3412.
        // All three are written before the magic packet event is enabled on the next page.
        for (int i = 0; i < 3; i++)
            __phy_write(phydev, u32(RTL8211F_PHYSICAL_ADDR_WORD0 + i), u16(mac[2 * i] | mac[2 * i + 1] << 8));
        rtl821x_write_page(phydev, 0xd8a);
        __phy_write(phydev, RTL8211F_WOL_SETTINGS_EVENTS, RTL8211F_WOL_EVENT_MAGIC);
        // Clears old wake state after the event is chosen and before the output is enabled, so
        // that an earlier wake-up is not signalled again.
        __phy_write(phydev, RTL8211F_WOL_SETTINGS_STATUS, RTL8211F_WOL_STATUS_RESET);
        rtl821x_write_page(phydev, 0xd40);
        __phy_modify(phydev, RTL8211F_PHYCR3, 0, RTL8211F_PMEB_ENABLE);
    } else {
        // The reverse of the enable order: the output goes off first, so that clearing the events
        // below cannot be seen from outside.
        rtl821x_write_page(phydev, 0xd40);
        __phy_modify(phydev, RTL8211F_PHYCR3, RTL8211F_PMEB_ENABLE, 0);
        rtl821x_write_page(phydev, 0xd8a);
        __phy_write(phydev, RTL8211F_WOL_SETTINGS_EVENTS, 0);
        __phy_write(phydev, RTL8211F_WOL_SETTINGS_STATUS, RTL8211F_WOL_STATUS_RESET);
    }
    // Selects the page that was active on entry and drops the lock. The register writes above are
    // not checked, so 0 means that the page handling worked.
    return phy_restore_page(phydev, oldpage, 0);
}

// ---- LEDs ----

int rtl8211x_led_hw_is_supported(phy_device*, u8 index, unsigned long rules)
{
    const unsigned long mask = TRIGGER_NETDEV_LINK_10 | TRIGGER_NETDEV_LINK_100 | TRIGGER_NETDEV_LINK_1000 |
                               TRIGGER_NETDEV_RX | TRIGGER_NETDEV_TX;
    // Checked before the rules: a missing LED is an invalid argument, while a rule the hardware
    // cannot follow is merely unsupported.
    if (index >= RTL8211F_LED_COUNT)
        return -EINVAL;
    // A single unknown bit is enough to refuse the whole set. The hardware is not asked to follow
    // part of the rules.
    if (rules & ~mask)
        return -EOPNOTSUPP;
    // One activity bit serves both directions.
    if (!(rules & TRIGGER_NETDEV_TX) != !(rules & TRIGGER_NETDEV_RX))
        return -EOPNOTSUPP;
    return 0;
}

int rtl8211f_led_hw_control_get(phy_device* phydev, u8 index, unsigned long* rules)
{
    if (index >= RTL8211F_LED_COUNT)
        return -EINVAL;
    int val = phy_read_paged(phydev, 0xd04, RTL8211F_LEDCR);
    if (val < 0)
        return val;
    // Brings the LED's field down to bit 0. For LED 1, 0x0160 shifted by 5 gives 0x0b, which means
    // links at 10, 100 and 1000 Mbit/s without activity.
    val >>= RTL8211F_LEDCR_SHIFT * index;
    val &= RTL8211F_LEDCR_MASK;
    *rules = 0;
    if (val & RTL8211F_LEDCR_LINK_10)
        *rules |= TRIGGER_NETDEV_LINK_10;
    if (val & RTL8211F_LEDCR_LINK_100)
        *rules |= TRIGGER_NETDEV_LINK_100;
    if (val & RTL8211F_LEDCR_LINK_1000)
        *rules |= TRIGGER_NETDEV_LINK_1000;
    // One hardware bit is reported as both directions, the combination that
    // rtl8211x_led_hw_is_supported requires.
    if (val & RTL8211F_LEDCR_ACT_TXRX)
        *rules |= TRIGGER_NETDEV_RX | TRIGGER_NETDEV_TX;
    return 0;
}

int rtl8211f_led_hw_control_set(phy_device* phydev, u8 index, unsigned long rules)
{
    if (index >= RTL8211F_LED_COUNT)
        return -EINVAL;
    u16 reg = 0;
    if (rules & TRIGGER_NETDEV_LINK_10)
        reg |= RTL8211F_LEDCR_LINK_10;
    if (rules & TRIGGER_NETDEV_LINK_100)
        reg |= RTL8211F_LEDCR_LINK_100;
    if (rules & TRIGGER_NETDEV_LINK_1000)
        reg |= RTL8211F_LEDCR_LINK_1000;
    // Either direction sets the shared bit. Requests for just one are refused by the support
    // check, which is expected to run first.
    if (rules & (TRIGGER_NETDEV_RX | TRIGGER_NETDEV_TX))
        reg |= RTL8211F_LEDCR_ACT_TXRX;
    int shift = RTL8211F_LEDCR_SHIFT * index;
    u16 mask = u16(RTL8211F_LEDCR_MASK << shift);
    // The mode bit lies outside the mask and is set along with the field; the other LEDs' fields
    // stay. For LED 2 with gigabit link and activity, 0x18 << 10 is 0x6000, and with the mode bit
    // 0xe000, under the mask 0x7c00.
    reg = u16(reg << shift) | RTL8211F_LEDCR_MODE;
    return phy_modify_paged(phydev, 0xd04, RTL8211F_LEDCR, mask, reg);
}

int rtl8211e_led_hw_control_get(phy_device* phydev, u8 index, unsigned long* rules)
{
    if (index >= RTL8211F_LED_COUNT)
        return -EINVAL;
    // The setting is split over two registers: activity in the first, link speeds in the second.
    // The rules are written only when both reads have worked.
    int cr1 = rtl821x_read_ext_page(phydev, 0x2c, RTL8211E_LEDCR1);
    if (cr1 < 0)
        return cr1;
    int cr2 = rtl821x_read_ext_page(phydev, 0x2c, RTL8211E_LEDCR2);
    if (cr2 < 0)
        return cr2;
    *rules = 0;
    // The activity bits are adjacent, one per LED: 0x10, 0x20 and 0x40.
    if (cr1 & (RTL8211E_LEDCR1_ACT_TXRX << index))
        *rules |= TRIGGER_NETDEV_RX | TRIGGER_NETDEV_TX;
    // Each LED's link bits start four higher than the last: for LED 1, 0x0040 shifted by 4 gives
    // 0x4, the gigabit link.
    cr2 = (cr2 >> (RTL8211E_LEDCR2_SHIFT * index)) & RTL8211E_LEDCR2_MASK;
    if (cr2 & RTL8211E_LEDCR2_LINK_10)
        *rules |= TRIGGER_NETDEV_LINK_10;
    if (cr2 & RTL8211E_LEDCR2_LINK_100)
        *rules |= TRIGGER_NETDEV_LINK_100;
    if (cr2 & RTL8211E_LEDCR2_LINK_1000)
        *rules |= TRIGGER_NETDEV_LINK_1000;
    return 0;
}

int rtl8211e_led_hw_control_set(phy_device* phydev, u8 index, unsigned long rules)
{
    if (index >= RTL8211F_LED_COUNT)
        return -EINVAL;
    // The LED's own bit serves as the mask, so the update can clear it when no activity is wanted
    // without touching the other LEDs.
    u16 act = u16(RTL8211E_LEDCR1_ACT_TXRX << index);
    u16 cr1 = (rules & (TRIGGER_NETDEV_RX | TRIGGER_NETDEV_TX)) ? act : 0;
    u16 cr2 = 0;
    if (rules & TRIGGER_NETDEV_LINK_10)
        cr2 |= RTL8211E_LEDCR2_LINK_10;
    if (rules & TRIGGER_NETDEV_LINK_100)
        cr2 |= RTL8211E_LEDCR2_LINK_100;
    if (rules & TRIGGER_NETDEV_LINK_1000)
        cr2 |= RTL8211E_LEDCR2_LINK_1000;
    int shift = RTL8211E_LEDCR2_SHIFT * index;
    int ret = 0;
    // Both registers are updated under one page selection and one hold of the bus lock, so no
    // other access sees the LED half changed. A failure skips the steps after it.
    int oldpage = phy_select_page(phydev, 7);
    if (oldpage >= 0) {
        ret = __phy_write(phydev, RTL821X_EXT_PAGE_SELECT, 0x2c);
        if (!ret)
            ret = __phy_modify(phydev, RTL8211E_LEDCR1, act, cr1);
        // For LED 1 the mask is 0x70, and a gigabit link gives 0x40. Unlike the RTL8211F, there is
        // no mode bit to set.
        if (!ret)
            ret = __phy_modify(phydev, RTL8211E_LEDCR2, u16(RTL8211E_LEDCR2_MASK << shift), u16(cr2 << shift));
    }
    return phy_restore_page(phydev, oldpage, ret);
}

// ---- Generic and multi-gigabit PHYs ----

// The PHY status word of page 0xa43 register 18 and vendor 2 0xa434.
void rtlgen_decode_physr(phy_device* phydev, int val)
{
    phydev->duplex = (val & 0x0008) ? DUPLEX_FULL : DUPLEX_HALF;
    // The speed code is in two parts, bits 4 to 5 and 9 to 10. A value of 0x0210 is 2500 Mbit/s,
    // where 0x0010 alone is 100. An unlisted code keeps the speed set before.
    switch (val & 0x0630) {
    case 0x0000: phydev->speed = SPEED_10; break;
    case 0x0010: phydev->speed = SPEED_100; break;
    case 0x0020: phydev->speed = SPEED_1000; break;
    case 0x0200: phydev->speed = SPEED_10000; break;
    case 0x0210: phydev->speed = SPEED_2500; break;
    case 0x0220: phydev->speed = SPEED_5000; break;
    default: break;
    }
    // The master and slave roles are reported from gigabit upwards. This tests the speed just
    // decoded, so it must follow the switch.
    if (phydev->speed >= SPEED_1000)
        phydev->master_slave_state = (val & 0x0800) ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
    else
        phydev->master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
}

int rtlgen_read_status(phy_device* phydev)
{
    int ret = genphy_read_status(phydev);
    if (ret < 0)
        return ret;
    // The status word is decoded only with the link up; without it the generic result stands.
    if (!phydev->link)
        return 0;
    int val = phy_read_paged(phydev, 0xa43, RTL_PHYSR);
    if (val < 0)
        return val;
    // Replaces the generic speed and duplex by what the PHY reports, which also covers speeds that
    // the generic Clause-22 code does not know.
    rtlgen_decode_physr(phydev, val);
    return 0;
}

int rtlgen_resume(phy_device* phydev)
{
    int ret = genphy_resume(phydev);
    // The wait is taken even if the resume failed, and the result of the resume is returned
    // afterwards.
    msleep(20);  // internal PHY settling time
    return ret;
}

// The Clause-45 counterpart of rtlgen_resume, with the same settling time.
int rtlgen_c45_resume(phy_device* phydev)
{
    int ret = genphy_c45_pma_resume(phydev);
    msleep(20);
    return ret;
}

// Vendor-2 registers by Clause-45 cycles at address 0; the standard EEE
// registers are mapped onto them.
int rtlgen_read_vend2(phy_device* phydev, u16 regnum)
{
    // An unlocked bus access: the read_mmd and write_mmd hooks that lead here are called with the
    // bus lock held.
    return __mdiobus_c45_read(phydev->mdio.bus, 0, MDIO_MMD_VEND2, regnum);
}
int rtlgen_write_vend2(phy_device* phydev, u16 regnum, u16 val)
{
    return __mdiobus_c45_write(phydev->mdio.bus, 0, MDIO_MMD_VEND2, regnum, val);
}

int rtlgen_read_mmd(phy_device* phydev, int devnum, u16 regnum)
{
    // Vendor 2 registers pass straight through. Below, the EEE ability, advertisement and link
    // partner registers are translated to their vendor 2 places, and anything else is refused.
    if (devnum == MDIO_MMD_VEND2)
        return rtlgen_read_vend2(phydev, regnum);
    if (devnum == MDIO_MMD_PCS && regnum == 0x14)
        return rtlgen_read_vend2(phydev, RTL_VND2_EEE_ABLE);
    if (devnum == MDIO_MMD_AN && regnum == 0x3c)
        return rtlgen_read_vend2(phydev, RTL_VND2_EEE_ADV);
    if (devnum == MDIO_MMD_AN && regnum == 0x3d)
        return rtlgen_read_vend2(phydev, RTL_VND2_EEE_LPABLE);
    // rtl822x_read_mmd takes this exact code as the sign to try its own registers, so it must not
    // be changed on its own.
    return -EOPNOTSUPP;
}

int rtlgen_write_mmd(phy_device* phydev, int devnum, u16 regnum, u16 val)
{
    if (devnum == MDIO_MMD_VEND2)
        return rtlgen_write_vend2(phydev, regnum, val);
    // Of the translated registers only the advertisement can be written; the ability and link
    // partner registers are for reading.
    if (devnum == MDIO_MMD_AN && regnum == 0x3c)
        return rtlgen_write_vend2(phydev, RTL_VND2_EEE_ADV, val);
    return -EOPNOTSUPP;
}

int rtl822x_read_mmd(phy_device* phydev, int devnum, u16 regnum)
{
    int ret = rtlgen_read_mmd(phydev, devnum, regnum);
    // A value or a real bus error is final. Only a register that the common function does not know
    // goes on to the second set, which holds EEE for the faster speeds.
    if (ret != -EOPNOTSUPP)
        return ret;
    if (devnum == MDIO_MMD_PCS && regnum == 0x15)
        return rtlgen_read_vend2(phydev, RTL_VND2_EEE_ABLE2);
    if (devnum == MDIO_MMD_AN && regnum == 0x3e)
        return rtlgen_read_vend2(phydev, RTL_VND2_EEE_ADV2);
    if (devnum == MDIO_MMD_AN && regnum == 0x3f)
        return rtlgen_read_vend2(phydev, RTL_VND2_EEE_LPABLE2);
    return ret;
}

int rtl822x_write_mmd(phy_device* phydev, int devnum, u16 regnum, u16 val)
{
    int ret = rtlgen_write_mmd(phydev, devnum, regnum, val);
    if (ret != -EOPNOTSUPP)
        return ret;
    // As in the common function, the advertisement is the one register of the second set that may
    // be written.
    if (devnum == MDIO_MMD_AN && regnum == 0x3e)
        return rtlgen_write_vend2(phydev, RTL_VND2_EEE_ADV2, val);
    return ret;
}

int rtl822x_get_features(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL_MDIO_PMA_SPEED);
    if (val < 0)
        return val;
    // Each multi-gigabit mode is set or cleared by one bit of the speed ability register: 0x6000
    // means 2.5 and 5 Gbit/s but not 10. The generic call at the end reads the slower modes.
    lm_mod(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->supported, val & 0x2000);
    lm_mod(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, phydev->supported, val & 0x4000);
    lm_mod(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, phydev->supported, val & 0x0001);
    return genphy_read_abilities(phydev);
}

// Turns the advertised modes into control register bits: 2.5 and 5 Gbit/s together give 0x0180.
// Slower modes are left to the generic code.
u16 rtl822x_adv_multigig(const unsigned long* adv)
{
    u16 v = 0;
    if (lm_test(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, adv))
        v |= 0x0080;
    if (lm_test(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, adv))
        v |= 0x0100;
    if (lm_test(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, adv))
        v |= 0x1000;
    return v;
}

int rtl822x_config_aneg(phy_device* phydev)
{
    int ret = 0;
    if (phydev->autoneg == AUTONEG_ENABLE) {
        // The mask covers every bit the value may hold, 10G's too, so a
        // mode no longer advertised is cleared.
        ret = phy_modify_mmd_changed(phydev, MDIO_MMD_VEND2, RTL_MDIO_AN_10GBT_CTRL, 0x1180,
                                     rtl822x_adv_multigig(phydev->advertising));
        if (ret < 0)
            return ret;
    }
    // The flag tells the generic code that the multi-gigabit part changed, so negotiation restarts
    // even when the slower modes stayed the same. In forced mode it is false.
    return __genphy_config_aneg(phydev, ret > 0);
}

// Called with 0 to clear the three modes, or with the status register to set each of them by its
// own bit.
void rtl822x_lp_multigig(phy_device* phydev, int val)
{
    lm_mod(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->lp_advertising, val & 0x0020);
    lm_mod(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, phydev->lp_advertising, val & 0x0040);
    lm_mod(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, phydev->lp_advertising, val & 0x0800);
}

int rtl822x_read_status(phy_device* phydev)
{
    // Cleared first because the function can leave early: with the link partner gone or
    // negotiation unfinished, old modes would otherwise remain.
    rtl822x_lp_multigig(phydev, 0);
    int ret = rtlgen_read_status(phydev);
    if (ret < 0)
        return ret;
    // The partner's abilities mean something only after a completed negotiation.
    if (phydev->autoneg == AUTONEG_DISABLE || !phydev->autoneg_complete)
        return 0;
    int lpadv = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL_MDIO_AN_10GBT_STAT);
    if (lpadv < 0)
        return lpadv;
    rtl822x_lp_multigig(phydev, lpadv);
    return 0;
}

int rtl822x_c45_get_features(phy_device* phydev)
{
    // The list of devices is filled in by hand, so that the generic Clause-45 code looks in these
    // three. It has to be set before the ability read below.
    phydev->c45_ids.mmds_present = (1u << MDIO_MMD_PMAPMD) | (1u << MDIO_MMD_PCS) | (1u << MDIO_MMD_AN);
    // Twisted pair is added here, separately from the speeds that the generic call collects.
    lm_set(ETHTOOL_LINK_MODE_TP_BIT, phydev->supported);
    return genphy_c45_pma_read_abilities(phydev);
}

int rtl822x_c45_config_aneg(phy_device* phydev)
{
    if (phydev->autoneg == AUTONEG_DISABLE)
        return genphy_c45_pma_setup_forced(phydev);
    int ret = genphy_c45_an_config_aneg(phydev);
    if (ret < 0)
        return ret;
    bool changed = ret > 0;
    // The generic Clause-45 call does not cover gigabit, so its two advertisement bits are written
    // to a vendor register: full duplex is 0x0200, half duplex 0x0100.
    u16 val = 0;
    if (lm_test(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->advertising))
        val |= 0x0200;
    if (lm_test(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->advertising))
        val |= 0x0100;
    // The mask 0x0300 holds both bits, so a mode that is no longer advertised is cleared.
    ret = phy_modify_mmd_changed(phydev, MDIO_MMD_VEND2, RTL822X_VND2_GBCR, 0x0300, val);
    if (ret < 0)
        return ret;
    changed |= ret > 0;
    // A change in either part restarts negotiation, so the two results were joined first.
    // Restarting once at the end avoids two restarts in a row.
    return genphy_c45_check_and_restart_aneg(phydev, changed);
}

int rtl822x_c45_read_status(phy_device* phydev)
{
    int ret;
    // Gigabit partner modes are taken only from a finished negotiation; in any other case, a
    // failed check included, they are cleared.
    if (phydev->autoneg == AUTONEG_ENABLE && (ret = genphy_c45_aneg_done(phydev)) > 0) {
        int val = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_GANLPAR);
        if (val < 0)
            return val;
        lm_mod(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->lp_advertising, val & 0x0400);
        lm_mod(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->lp_advertising, val & 0x0800);
    } else {
        lm_clear(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->lp_advertising);
        lm_clear(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->lp_advertising);
    }
    // Reads link and the remaining modes the Clause-45 way. It comes before the vendor status word
    // so that the decoded speed and duplex are the ones that stay.
    ret = genphy_c45_read_status(phydev);
    if (ret < 0)
        return ret;
    // Without link the status word would give a meaningless role, so the role is reported as
    // unknown.
    if (!phydev->link) {
        phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
        return 0;
    }
    int val = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_PHYSR);
    if (val < 0)
        return val;
    rtlgen_decode_physr(phydev, val);
    return 0;
}

// With link, the SerDes mode in use gives the host interface.
void rtl822xb_update_interface(phy_device* phydev)
{
    if (!phydev->link)
        return;
    int val = phy_read_mmd(phydev, MDIO_MMD_VEND1, RTL822X_VND1_SERDES_CTRL3);
    if (val < 0)
        return;  // keep the interface as it was
    // Two of the SerDes modes are recognised; with any other the interface stays as it was.
    switch (val & RTL822X_VND1_SERDES_OPTION_MODE_MASK) {
    case RTL822X_VND1_SERDES_MODE_SGMII: phydev->interface = PHY_INTERFACE_MODE_SGMII; break;
    case RTL822X_VND1_SERDES_MODE_2500BASEX: phydev->interface = PHY_INTERFACE_MODE_2500BASEX; break;
    default: break;
    }
}

int rtl822xb_read_status(phy_device* phydev)
{
    int ret = rtl822x_read_status(phydev);
    if (ret < 0)
        return ret;
    // Runs after the status read because it depends on the link state found there.
    rtl822xb_update_interface(phydev);
    return 0;
}

int rtl822xb_c45_read_status(phy_device* phydev)
{
    int ret = rtl822x_c45_read_status(phydev);
    if (ret < 0)
        return ret;
    rtl822xb_update_interface(phydev);
    return 0;
}

int rtl822xb_get_rate_matching(phy_device* phydev, phy_interface_t iface)
{
    // Only 2500BASE-X can carry a slower line speed by pause frames here. SGMII changes its own
    // speed instead.
    if (iface != PHY_INTERFACE_MODE_2500BASEX)
        return RATE_MATCH_NONE;
    // A failed read is no rate matching: callers take any other answer as
    // a mode.
    int val = phy_read_mmd(phydev, MDIO_MMD_VEND1, RTL822X_VND1_SERDES_OPTION);
    if (val < 0)
        return RATE_MATCH_NONE;
    // Reads back the option that rtl822xb_config_init wrote, so the answer follows the actual
    // configuration and is meaningful after set-up.
    if ((val & RTL822X_VND1_SERDES_OPTION_MODE_MASK) == RTL822X_SERDES_OPTION_MODE_2500BASEX)
        return RATE_MATCH_PAUSE;
    return RATE_MATCH_NONE;
}

// Picks the word and the bit within it: with 64-bit words, bit 70 is bit 6 of word 1. Clearing
// matters as well, since the set may hold the result of an earlier set-up.
void assign_iface_bit(unsigned long* set, unsigned nr, bool on)
{
    if (on)
        set[nr / BITS_PER_LONG] |= 1ul << (nr % BITS_PER_LONG);
    else
        set[nr / BITS_PER_LONG] &= ~(1ul << (nr % BITS_PER_LONG));
}

int rtl822xb_config_init(phy_device* phydev)
{
    // The current interface counts as well as the host's list, so a host that gave no list still
    // gets a set-up.
    bool has_2500 = test_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->host_interfaces) ||
                    phydev->interface == PHY_INTERFACE_MODE_2500BASEX;
    bool has_sgmii = test_bit(PHY_INTERFACE_MODE_SGMII, phydev->host_interfaces) ||
                     phydev->interface == PHY_INTERFACE_MODE_SGMII;
    // Done before the interfaces are looked at, so it takes effect even when the SerDes set-up is
    // skipped.
    int ret = phy_modify_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_PHYCR, RTL822X_VND2_PHYCR_ALDPS_ENABLE_BIT, 0);
    if (ret < 0)
        return ret;
    assign_iface_bit(phydev->possible_interfaces, PHY_INTERFACE_MODE_2500BASEX, has_2500);
    assign_iface_bit(phydev->possible_interfaces, PHY_INTERFACE_MODE_SGMII, has_sgmii);
    // With neither interface known there is no SerDes mode to choose, and the SerDes is left as
    // found.
    if (!has_2500 && !has_sgmii)
        return 0;

    u16 mode;
    // A host that can do nothing but 2500BASE-X keeps that rate when the line is slower, so the
    // PHY must hold it back with pause frames.
    if (has_2500 && !has_sgmii) {
        mode = RTL822X_SERDES_OPTION_MODE_2500BASEX;
        phydev->rate_matching = RATE_MATCH_PAUSE;
    } else {
        // With SGMII available the host interface follows the line speed, and
        // rtl822xb_update_interface reports which one is in use.
        mode = RTL822X_SERDES_OPTION_MODE_2500BASEX_SGMII;
        phydev->rate_matching = RATE_MATCH_NONE;
    }

    // SerDes set-up, written with the vendor's values.
    ret = phy_write_mmd(phydev, MDIO_MMD_VEND1, 0x75f3, 0);
    if (ret < 0)
        return ret;
    // Replaces the six mode bits and keeps the rest of the register. The result may be 1 for
    // changed, so only negative values are errors.
    ret = phy_modify_mmd_changed(phydev, MDIO_MMD_VEND1, RTL822X_VND1_SERDES_OPTION,
                                 RTL822X_VND1_SERDES_OPTION_MODE_MASK, mode);
    if (ret < 0)
        return ret;
    const struct {
        u16 reg, val;
    } serdes[] = {{0x6a04, 0x0503}, {0x6f10, 0xd455}, {0x6f11, 0x8020}};
    // Written in the order of the table, stopping at the first failure so that the set-up is not
    // started on half-written values.
    for (const auto& w : serdes) {
        ret = phy_write_mmd(phydev, MDIO_MMD_VEND1, w.reg, w.val);
        if (ret < 0)
            return ret;
    }

    // Power saving is set either way, so a missing property turns it off even if it was on before.
    if (of_property_read_bool(phydev->mdio.dev.of_node, "realtek,aldps-enable"))
        ret = phy_set_bits_mmd(phydev, MDIO_MMD_VEND1, RTL822X_VND1_PHYCR, RTL822X_VND1_ALDPS);
    else
        ret = phy_clear_bits_mmd(phydev, MDIO_MMD_VEND1, RTL822X_VND1_PHYCR, RTL822X_VND1_ALDPS);
    if (ret < 0)
        return ret;

    // These writes come after the SerDes values, and their order matters: the last one, to 0x7587,
    // sets the bit that the loop below waits on.
    const struct {
        u16 reg, val;
    } start[] = {{0x7588, 0x0002}, {0x7589, 0x71d0}, {0x7587, 0x0003}};
    for (const auto& w : start) {
        ret = phy_write_mmd(phydev, MDIO_MMD_VEND1, w.reg, w.val);
        if (ret < 0)
            return ret;
    }

    // Wait for the SerDes to take the set-up: bit 0 of 0x7587 clears.
    u64 deadline = ktime_get_ns() + 100ull * 1000 * 1000;
    int val;
    for (;;) {
        // Sleeps before each read, in steps far shorter than the limit of 100 ms, since the bit
        // may clear quickly.
        usleep_range(125, 500);
        val = phy_read_mmd(phydev, MDIO_MMD_VEND1, 0x7587);
        if (val < 0 || !(val & 0x0001))
            break;
        if (ktime_get_ns() > deadline) {
            val = phy_read_mmd(phydev, MDIO_MMD_VEND1, 0x7587);  // one last read
            break;
        }
    }
    // A time-out gets its own code, because rtl822xb_config_init_war retries on that and on
    // nothing else.
    ret = val < 0 ? val : (val & 0x0001) ? -ETIMEDOUT : 0;
    if (ret) {
        phydev_err(phydev, "%s failed: %d\n", "rtl822xb_config_init", ret);
        return ret;
    }
    return 0;
}

// Some RTL8221B-VB-CG need a reset before their SerDes takes the set-up.
int rtl822xb_config_init_war(phy_device* phydev)
{
    int ret = rtl822xb_config_init(phydev);
    // A bus error or another failure goes straight back: a reset is tried for a time-out only, and
    // only once.
    if (ret == -ETIMEDOUT) {
        phydev_warn(phydev, "SerDes setup timed out, retrying\n");
        // Asserts the reset line and then releases it. The reset undoes the register writes, so
        // the whole set-up runs again.
        mdio_device_reset(&phydev->mdio, 1);
        mdio_device_reset(&phydev->mdio, 0);
        ret = rtl822xb_config_init(phydev);
    }
    return ret;
}

// These records keep no private state, so there is nothing to allocate.
int rtl822x_probe(phy_device*) { return 0; }

// ---- Identification ----

bool rtlgen_supports_2_5gbps(phy_device* phydev)
{
    // This runs while a driver is still being chosen, so the paged accessors of a record cannot be
    // used. The lock is held across all three accesses, so that no one else sees the changed page.
    mutex_lock(&phydev->mdio.bus->mdio_lock);
    rtl821x_write_page(phydev, 0xa61);
    int val = __phy_read(phydev, RTL_2G5_CAPABLE_REG);
    // Back to page 0 before unlocking: other code expects the standard registers there.
    rtl821x_write_page(phydev, 0);
    mutex_unlock(&phydev->mdio.bus->mdio_lock);
    // A failed read counts as not capable, which sends the PHY towards the plain gigabit record.
    return val >= 0 && (val & RTL_2G5_CAPABLE);
}

// The integrated PHYs of some chips answer MMD reads with 0.
bool rtlgen_supports_mmd(phy_device* phydev)
{
    mutex_lock(&phydev->mdio.bus->mdio_lock);
    // Indirect access in four steps: select the device, give the register number, switch to data
    // mode, then read. The steps depend on each other, so the lock covers them all.
    __phy_write(phydev, RTL_MMD_CTRL, MDIO_MMD_PCS);
    __phy_write(phydev, RTL_MMD_DATA, 0x0014);  // EEE abilities
    __phy_write(phydev, RTL_MMD_CTRL, MII_MMD_CTRL_NOINCR | MDIO_MMD_PCS);
    int val = __phy_read(phydev, RTL_MMD_DATA);
    mutex_unlock(&phydev->mdio.bus->mdio_lock);
    // Both 0 and a read error mean that MMD access does not work. A working PHY must have at least
    // one EEE ability bit set to pass.
    return val > 0;
}

int rtlgen_match_phy_device(phy_device* phydev)
{
    // Three match functions divide this identifier: without 2.5 Gbit/s it is this generic record,
    // with it and working MMD reads the RTL8226, and with it but without MMD reads the internal
    // PHY.
    return phydev->phy_id == RTL_GENERIC_PHYID && !rtlgen_supports_2_5gbps(phydev);
}

int rtl8226_match_phy_device(phy_device* phydev)
{
    return phydev->phy_id == RTL_GENERIC_PHYID && rtlgen_supports_2_5gbps(phydev) && rtlgen_supports_mmd(phydev);
}

int rtl8221b_match_phy_device(phy_device* phydev)
{
    // The MMD test keeps out internal PHYs that carry the same identifier and belong to
    // rtl_internal_nbaset_match_phy_device.
    return phydev->phy_id == RTL_8221B && rtlgen_supports_mmd(phydev);
}

// Tells apart parts that have one record for Clause 22 and another for Clause 45. The access form
// must agree first; then the identifier is taken from the place where that form keeps it.
bool rtlgen_is_c45_match(phy_device* phydev, u32 id, bool is_c45)
{
    if (bool(phydev->is_c45) != is_c45)
        return false;
    if (!is_c45)
        return phydev->phy_id == id;
    u32 pma_id = phydev->c45_ids.device_ids[MDIO_MMD_PMAPMD];
    // All ones means that no identifier was recorded for this device during the scan. If the bus
    // can do Clause 45, it is read directly from the two identifier registers.
    if (pma_id == 0xffffffffu && phydev->mdio.bus->read_c45) {
        int hi = mdiobus_c45_read(phydev->mdio.bus, phydev->mdio.addr, MDIO_MMD_PMAPMD, 14);
        if (hi < 0)
            return false;
        int lo = mdiobus_c45_read(phydev->mdio.bus, phydev->mdio.addr, MDIO_MMD_PMAPMD, 15);
        if (lo < 0)
            return false;
        // The first register is the high half: 0x001c and 0xc849 give 0x001cc849.
        pma_id = u32(hi) << 16 | u32(lo);
    }
    return pma_id == id;
}

int rtl8221b_vb_cg_c22_match_phy_device(phy_device* phydev)
{
    return rtlgen_is_c45_match(phydev, RTL_8221B_VB_CG, false);
}
int rtl8221b_vb_cg_c45_match_phy_device(phy_device* phydev)
{
    return rtlgen_is_c45_match(phydev, RTL_8221B_VB_CG, true);
}
int rtl8221b_vn_cg_c22_match_phy_device(phy_device* phydev)
{
    return rtlgen_is_c45_match(phydev, RTL_8221B_VN_CG, false);
}
int rtl8221b_vn_cg_c45_match_phy_device(phy_device* phydev)
{
    return rtlgen_is_c45_match(phydev, RTL_8221B_VN_CG, true);
}
int rtl8251b_c45_match_phy_device(phy_device* phydev) { return rtlgen_is_c45_match(phydev, RTL_8251B, true); }

int rtl_internal_nbaset_match_phy_device(phy_device* phydev)
{
    // Clause-45 devices are left to their own records; this one works with Clause-22 access.
    if (phydev->is_c45)
        return false;
    switch (phydev->phy_id) {
    // The identifiers are shared with stand-alone chips, so being on the list is not enough and
    // the two probes below decide.
    case RTL_GENERIC_PHYID:
    case RTL_8221B:
    case RTL_INTERNAL_2:
    case RTL_8251B:
    case RTL_8261C: break;
    default: return false;
    }
    // The cheap identifier test comes first, so the bus is probed only for candidates. Working MMD
    // reads mean a stand-alone chip, which has another record.
    return rtlgen_supports_2_5gbps(phydev) && !rtlgen_supports_mmd(phydev);
}

// ---- Switch-embedded and automotive PHYs ----

int rtl8366rb_config_init(phy_device* phydev)
{
    // A failure is logged and also returned, so the set-up as a whole fails with it.
    int ret = phy_set_bits(phydev, RTL8366RB_POWER_SAVE, RTL8366RB_POWER_SAVE_ON);
    if (ret)
        phydev_err(phydev, "error enabling power management\n");
    return ret;
}

int rtl9000a_config_init(phy_device* phydev)
{
    // The part is run at a fixed 100 Mbit/s full duplex, so these values are set once here, and
    // rtl9000a_read_status leaves speed and duplex alone.
    phydev->autoneg = AUTONEG_DISABLE;
    phydev->speed = SPEED_100;
    phydev->duplex = DUPLEX_FULL;
    return 0;
}

int rtl9000a_config_aneg(phy_device* phydev)
{
    // The slave role is the value 0, so that case has nothing to add: the mask in the update below
    // clears the master bit.
    u16 ctl = 0;
    switch (phydev->master_slave_set) {
    case MASTER_SLAVE_CFG_MASTER_FORCE: ctl |= RTL_CTL1000_MASTER; break;
    case MASTER_SLAVE_CFG_SLAVE_FORCE: break;
    // With no role asked for, the register is left as it is and the call succeeds. Preferred roles
    // land in the default case, as only forced ones can be set.
    case MASTER_SLAVE_CFG_UNKNOWN:
    case MASTER_SLAVE_CFG_UNSUPPORTED: return 0;
    default: phydev_warn(phydev, "Unsupported Master/Slave mode\n"); return -EOPNOTSUPP;
    }
    int ret = phy_modify_changed(phydev, RTL_1000BASET_CTRL, RTL_CTL1000_MASTER, ctl);
    // The PHY is reset only when the role really changed, so repeating the same request does not
    // drop the link.
    if (ret == 1)
        ret = genphy_soft_reset(phydev);
    return ret;
}

int rtl9000a_read_status(phy_device* phydev)
{
    // Both are set to unknown first, so that a failed read leaves no stale role behind.
    phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
    phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
    int ret = genphy_update_link(phydev);
    if (ret)
        return ret;
    ret = phy_read(phydev, RTL_1000BASET_CTRL);
    if (ret < 0)
        return ret;
    // The configured role comes from the control register and the actual one from the status
    // register below, so the two can differ while a change is taking effect.
    phydev->master_slave_get = (ret & RTL_CTL1000_MASTER) ? MASTER_SLAVE_CFG_MASTER_FORCE
                                                          : MASTER_SLAVE_CFG_SLAVE_FORCE;
    ret = phy_read(phydev, RTL_1000BASET_STAT);
    if (ret < 0)
        return ret;
    phydev->master_slave_state = (ret & RTL_STAT1000_MASTER) ? MASTER_SLAVE_STATE_MASTER
                                                             : MASTER_SLAVE_STATE_SLAVE;
    return 0;
}

// ---- Records ----

#define RTL_PAGED .read_page = rtl821x_read_page, .write_page = rtl821x_write_page
#define RTL_NO_MMD .read_mmd = genphy_read_mmd_unsupported, .write_mmd = genphy_write_mmd_unsupported

// The 2.5 Gbps PHYs come in families whose variants share their operations
// and differ in name and identification: a record per family, and a row per
// variant in the table below.
constexpr phy_driver RTL8226_FAMILY = {
    .soft_reset = genphy_soft_reset,
    .get_features = rtl822x_get_features,
    .suspend = genphy_suspend,
    .resume = rtlgen_resume,
    .config_aneg = rtl822x_config_aneg,
    .read_status = rtl822x_read_status,
    RTL_PAGED,
};

// The RTL8226 with the SerDes set-up and rate matching.
constexpr phy_driver RTL8226B_FAMILY = [] {
    // Starts from a copy and replaces what differs, so a hook later changed in RTL8226_FAMILY
    // carries over. It is evaluated at compile time.
    phy_driver drv = RTL8226_FAMILY;
    drv.config_init = rtl822xb_config_init;
    drv.get_rate_matching = rtl822xb_get_rate_matching;
    // Adds the host interface update to the inherited status read.
    drv.read_status = rtl822xb_read_status;
    return drv;
}();

// The RTL8221B-CG parts reached by Clause 22: the RTL8226B with interrupts.
constexpr phy_driver RTL8221B_CG_C22_FAMILY = [] {
    // Inherits the SerDes set-up without the reset retry, which the Clause-45 family uses instead.
    phy_driver drv = RTL8226B_FAMILY;
    drv.probe = rtl822x_probe;
    drv.config_intr = rtl8221b_config_intr;
    drv.handle_interrupt = rtl8221b_handle_interrupt;
    return drv;
}();

// The RTL8221B-CG parts reached by Clause 45.
constexpr phy_driver RTL8221B_CG_C45_FAMILY = {
    .soft_reset = genphy_soft_reset,
    .config_init = rtl822xb_config_init_war,
    .probe = rtl822x_probe,
    .get_features = rtl822x_c45_get_features,
    .get_rate_matching = rtl822xb_get_rate_matching,
    .suspend = genphy_c45_pma_suspend,
    .resume = rtlgen_c45_resume,
    .config_aneg = rtl822x_c45_config_aneg,
    .read_status = rtl822xb_c45_read_status,
    .config_intr = rtl8221b_config_intr,
    .handle_interrupt = rtl8221b_handle_interrupt,
};

// A variant of a family, identified by its exact PHY identifier.
constexpr phy_driver variant(phy_driver family, const char* name, u32 phy_id)
{
    // The family is passed by value, so these fields change a copy and the shared record stays
    // without a name or identifier.
    family.name = name;
    family.phy_id = phy_id;
    family.phy_id_mask = 0xffffffff;
    return family;
}

// A variant of a family that its match function recognises.
constexpr phy_driver variant(phy_driver family, const char* name, int (*match)(phy_device*))
{
    family.name = name;
    // The identifier and mask stay 0 here: the match function alone decides.
    family.match_phy_device = match;
    return family;
}

// Built at compile time, so it is complete before any initcall runs, and not const, since
// registration takes a modifiable array. Records without a match function are compared by
// identifier under their mask; 0xfffffff0 on the RTL8208 ignores the lowest four bits.
constinit phy_driver realtek_drvs[] = {
    {
        .phy_id = 0x00008201,
        .name = "RTL8201CP Ethernet",
        .phy_id_mask = 0xffffffff,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc816,
        .name = "RTL8201F Fast Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_intr = rtl8201_config_intr,
        .handle_interrupt = rtl8201_handle_interrupt,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc880,
        .name = "RTL8208 Fast Ethernet",
        .phy_id_mask = 0xfffffff0,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        RTL_NO_MMD,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc910,
        .name = "RTL8211 Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_aneg = rtl8211_config_aneg,
        RTL_NO_MMD,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc912,
        .name = "RTL8211B Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = rtl8211b_suspend,
        .resume = rtl8211b_resume,
        .config_intr = rtl8211b_config_intr,
        .handle_interrupt = rtl821x_handle_interrupt,
        RTL_NO_MMD,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc913,
        .name = "RTL8211C Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtl8211c_config_init,
        RTL_NO_MMD,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc914,
        .name = "RTL8211DN Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_intr = rtl8211e_config_intr,
        .handle_interrupt = rtl821x_handle_interrupt,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc915,
        .name = "RTL8211E Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtl8211e_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_intr = rtl8211e_config_intr,
        .handle_interrupt = rtl821x_handle_interrupt,
        RTL_PAGED,
        .led_hw_is_supported = rtl8211x_led_hw_is_supported,
        .led_hw_control_set = rtl8211e_led_hw_control_set,
        .led_hw_control_get = rtl8211e_led_hw_control_get,
    },
    {
        .phy_id = 0x001cc916,
        .name = "RTL8211F Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .flags = PHY_ALWAYS_CALL_SUSPEND,
        .config_init = rtl8211f_config_init,
        .probe = rtl821x_probe,
        .suspend = rtl821x_suspend,
        .resume = rtl821x_resume,
        .read_status = rtlgen_read_status,
        .config_intr = rtl8211f_config_intr,
        .handle_interrupt = rtl8211f_handle_interrupt,
        .set_wol = rtl8211f_set_wol,
        .get_wol = rtl8211f_get_wol,
        RTL_PAGED,
        .led_hw_is_supported = rtl8211x_led_hw_is_supported,
        .led_hw_control_set = rtl8211f_led_hw_control_set,
        .led_hw_control_get = rtl8211f_led_hw_control_get,
    },
    {
        .phy_id = RTL_8211FVD_PHYID,
        .name = "RTL8211F-VD Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .flags = PHY_ALWAYS_CALL_SUSPEND,
        .config_init = rtl8211f_config_init,
        .probe = rtl821x_probe,
        .suspend = rtl821x_suspend,
        .resume = rtl821x_resume,
        .read_status = rtlgen_read_status,
        .config_intr = rtl8211f_config_intr,
        .handle_interrupt = rtl8211f_handle_interrupt,
        RTL_PAGED,
    },
    {
        .name = "Generic FE-GE Realtek PHY",
        .suspend = genphy_suspend,
        .resume = rtlgen_resume,
        .read_status = rtlgen_read_status,
        .match_phy_device = rtlgen_match_phy_device,
        .read_mmd = rtlgen_read_mmd,
        .write_mmd = rtlgen_write_mmd,
        RTL_PAGED,
    },
    variant(RTL8226_FAMILY, "RTL8226 2.5Gbps PHY", rtl8226_match_phy_device),
    variant(RTL8226B_FAMILY, "RTL8226B_RTL8221B 2.5Gbps PHY", rtl8221b_match_phy_device),
    variant(RTL8226_FAMILY, "RTL8226-CG 2.5Gbps PHY", 0x001cc838),
    variant(RTL8226B_FAMILY, "RTL8226B-CG_RTL8221B-CG 2.5Gbps PHY", 0x001cc848),
    variant(RTL8221B_CG_C22_FAMILY, "RTL8221B-VB-CG 2.5Gbps PHY (C22)", rtl8221b_vb_cg_c22_match_phy_device),
    variant(RTL8221B_CG_C45_FAMILY, "RTL8221B-VB-CG 2.5Gbps PHY (C45)", rtl8221b_vb_cg_c45_match_phy_device),
    variant(RTL8221B_CG_C22_FAMILY, "RTL8221B-VM-CG 2.5Gbps PHY (C22)", rtl8221b_vn_cg_c22_match_phy_device),
    variant(RTL8221B_CG_C45_FAMILY, "RTL8221B-VN-CG 2.5Gbps PHY (C45)", rtl8221b_vn_cg_c45_match_phy_device),
    {
        .name = "RTL8251B 5Gbps PHY",
        .probe = rtl822x_probe,
        .get_features = rtl822x_get_features,
        .suspend = genphy_suspend,
        .resume = rtlgen_resume,
        .config_aneg = rtl822x_config_aneg,
        .read_status = rtl822x_read_status,
        .match_phy_device = rtl8251b_c45_match_phy_device,
        RTL_PAGED,
    },
    {
        .name = "Realtek Internal NBASE-T PHY",
        .flags = PHY_IS_INTERNAL,
        .probe = rtl822x_probe,
        .get_features = rtl822x_get_features,
        .suspend = genphy_suspend,
        .resume = rtlgen_resume,
        .config_aneg = rtl822x_config_aneg,
        .read_status = rtl822x_read_status,
        .match_phy_device = rtl_internal_nbaset_match_phy_device,
        .read_mmd = rtl822x_read_mmd,
        .write_mmd = rtl822x_write_mmd,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001ccad0,
        .name = "RTL8224 2.5Gbps PHY",
        .phy_id_mask = 0xffffffff,
        .get_features = rtl822x_c45_get_features,
        .suspend = genphy_c45_pma_suspend,
        .resume = rtlgen_c45_resume,
        .config_aneg = rtl822x_c45_config_aneg,
        .read_status = rtl822x_c45_read_status,
    },
    {
        .phy_id = 0x001cc961,
        .name = "RTL8366RB Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtl8366rb_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_intr = genphy_no_config_intr,
        .handle_interrupt = genphy_handle_interrupt_no_ack,
    },
    {
        .phy_id = 0x001ccb00,
        .name = "RTL9000AA_RTL9000AN Ethernet",
        .phy_id_mask = 0xffffffff,
        .features = phy_basic_t1_features,
        .config_init = rtl9000a_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = rtl9000a_config_aneg,
        .read_status = rtl9000a_read_status,
        .config_intr = rtl9000a_config_intr,
        .handle_interrupt = rtl9000a_handle_interrupt,
        RTL_PAGED,
    },
    {
        .phy_id = 0x001cc942,
        .name = "RTL8365MB-VC Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_intr = genphy_no_config_intr,
        .handle_interrupt = genphy_handle_interrupt_no_ack,
    },
    {
        .phy_id = 0x001cc960,
        .name = "RTL8366S Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        RTL_NO_MMD,
    },
};
// Stops the build when a record is added or lost by accident. Change the number together with the
// table.
static_assert(ARRAY_SIZE(realtek_drvs) == 26);

#undef RTL_PAGED
#undef RTL_NO_MMD

// Registers the whole table in one call and hands its result back as the result of the initcall.
int phy_module_init() { return phy_drivers_register(realtek_drvs, ARRAY_SIZE(realtek_drvs), nullptr); }

}  // namespace

device_initcall(phy_module_init);

}  // namespace orvek
