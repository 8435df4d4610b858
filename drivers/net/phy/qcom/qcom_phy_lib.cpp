// Operations shared by the Qualcomm Atheros PHY drivers: see qcom.h.
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/interrupt.h>
#include <orvek/mdio.h>
#include <orvek/netdevice.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/timekeeping.h>

#include "qcom.h"

namespace orvek {

namespace {

// LED control registers of device 7: force bit and forced mode.
constexpr u16 QCA808X_LED_FORCE_EN = 0x8000, QCA808X_LED_FORCE_MODE_MASK = 0x6000,
              QCA808X_LED_FORCE_ON = 0x2000, QCA808X_LED_FORCE_OFF = 0x0000, QCA808X_LED_FORCE_BLINK_1 = 0x6000;
constexpr u16 QCA808X_MMD7_LED_GLOBAL = 0x8073, QCA808X_LED_BLINK_MASK = 0x003f, QCA808X_LED_BLINK_4HZ_50 = 0x08;

// Cable-test result codes as the ethtool reports carry them.
constexpr u8 CABLE_RESULT_UNSPEC = 0, CABLE_RESULT_OK = 1, CABLE_RESULT_OPEN = 2, CABLE_RESULT_SAME_SHORT = 3,
             CABLE_RESULT_CROSS_SHORT = 4;
constexpr u16 QCA808X_CDT_START = 0x8400;  // start, with the inter-pair short check

// Downshift tunable values.
constexpr u8 DOWNSHIFT_DEV_DISABLE = 0, DOWNSHIFT_DEV_DEFAULT_COUNT = 0xff;
// The limits follow from the register: its three-bit field stores the count minus 2, so 0 to 7
// stands for 2 to 9 attempts.
constexpr u8 AT803X_DEFAULT_DOWNSHIFT = 5, AT803X_MIN_DOWNSHIFT = 2, AT803X_MAX_DOWNSHIFT = 9;

// The controller's status code of one pair as a cable-test result.
u8 qca808x_cable_test_result_trans(u16 code)
{
    // Several controller codes collapse into one result, because the report has a single value for
    // a short between pairs.
    switch (code) {
    case 1: return CABLE_RESULT_OK;
    case 2: return CABLE_RESULT_OPEN;
    case 3: return CABLE_RESULT_SAME_SHORT;
    case 4: case 6: case 7: case 8: case 10: case 11: case 12: case 14: case 15: return CABLE_RESULT_CROSS_SHORT;
    default: return CABLE_RESULT_UNSPEC;  // 0 and the reserved 5, 9, 13
    }
}

// Lists the codes for which a distance register is worth reading: those that translate to an open
// or a short. A good pair (1) and the unspecified codes have no fault to locate. Keep it in step
// with qca808x_cable_test_result_trans.
bool qca808x_cdt_fault_length_valid(u16 code)
{
    switch (code) {
    case 2: case 3: case 4: case 6: case 7: case 8: case 10: case 11: case 12: case 14: case 15: return true;
    default: return false;
    }
}

}  // namespace

// Access takes two steps: the register number goes to 29, then the value is read from 30. Another
// debug access between the two would redirect the read, so callers must hold the PHY device's
// lock.
int at803x_debug_reg_read(phy_device* phydev, u16 reg)
{
    int ret = phy_write(phydev, AT803X_DEBUG_ADDR, reg);
    if (ret < 0)
        return ret;
    return phy_read(phydev, AT803X_DEBUG_DATA);
}

// If selecting the register fails, nothing is written to 30, since the data would land in
// whichever debug register was selected before.
int at803x_debug_reg_write(phy_device* phydev, u16 reg, u16 data)
{
    int ret = phy_write(phydev, AT803X_DEBUG_ADDR, reg);
    if (ret < 0)
        return ret;
    return phy_write(phydev, AT803X_DEBUG_DATA, data);
}

int at803x_debug_reg_mask(phy_device* phydev, u16 reg, u16 clear, u16 set)
{
    int ret = at803x_debug_reg_read(phydev, reg);
    if (ret < 0)
        return ret;
    // Bits in both clear and set end up set. With 0x6860 read, clear 0x0040 and set 0, the value
    // written back is 0x6820.
    u16 val = u16((u16(ret) & ~clear) | set);
    // The read above left the register number in 29, so the data can go straight to 30 without
    // selecting again.
    return phy_write(phydev, AT803X_DEBUG_DATA, val);
}

// Reading the status register is what clears the pending events. The value is dropped, and a
// successful read becomes 0 so that callers can test for any nonzero result.
int at803x_ack_interrupt(phy_device* phydev)
{
    int err = phy_read(phydev, AT803X_INTR_STATUS);
    return err < 0 ? err : 0;
}

int at803x_config_intr(phy_device* phydev)
{
    int value = phy_read(phydev, AT803X_INTR_ENABLE);
    if (value < 0)
        return value;
    if (phydev->interrupts) {
        // Old events are cleared before the sources are enabled, so that one left from earlier
        // does not raise an interrupt at once.
        int err = at803x_ack_interrupt(phydev);
        if (err)
            return err;
        // Link events are added to the bits already enabled, which keeps a wake-on-LAN bit set by
        // at803x_set_wol.
        return phy_write(phydev, AT803X_INTR_ENABLE, u16(value | AT803X_INTR_ENABLE_LINK_EVENTS));
    }
    // The sources go off first and the status is cleared after, so no new event can slip in
    // between. This also turns off the wake-on-LAN bit.
    int err = phy_write(phydev, AT803X_INTR_ENABLE, 0);
    if (err)
        return err;
    return at803x_ack_interrupt(phydev);
}

unsigned int at803x_handle_interrupt(phy_device* phydev)
{
    int status = phy_read(phydev, AT803X_INTR_STATUS);
    // A failed status read is carried over into enable and the second read is skipped, so one test
    // below covers both.
    int enable = status < 0 ? status : phy_read(phydev, AT803X_INTR_ENABLE);
    if (status < 0 || enable < 0) {
        phy_error(phydev);
        return IRQ_RET_NONE;
    }
    // The status may hold events whose source is not enabled, and the line may be shared, so an
    // interrupt is claimed only when an enabled event is pending.
    if (!(status & enable))
        return IRQ_RET_NONE;
    phy_trigger_machine(phydev);
    return IRQ_RET_HANDLED;
}

// Mask and shift are parameters because the speed field differs between PHYs. While speed and
// duplex are unresolved it returns 0 and changes nothing, so the caller must have set the fields
// to unknown beforehand.
int at803x_read_specific_status(phy_device* phydev, u16 speed_mask, u8 speed_shift)
{
    int ss = phy_read(phydev, AT803X_SPECIFIC_STATUS);
    if (ss < 0)
        return ss;
    if (!(ss & AT803X_SS_SPEED_DUPLEX_RESOLVED))
        return 0;
    int sfc = phy_read(phydev, AT803X_SPECIFIC_FUNCTION_CONTROL);
    if (sfc < 0)
        return sfc;
    // at803x_read_status passes 0xc000 and 14, so 0x8000 in the field gives 2, gigabit. Code 4
    // needs a field of at least three bits. An unlisted code keeps the speed the caller set.
    switch ((ss & speed_mask) >> speed_shift) {
    case 0: phydev->speed = SPEED_10; break;
    case 1: phydev->speed = SPEED_100; break;
    case 2: phydev->speed = SPEED_1000; break;
    case 4: phydev->speed = SPEED_2500; break;
    default: break;
    }
    phydev->duplex = (ss & AT803X_SS_DUPLEX) ? DUPLEX_FULL : DUPLEX_HALF;
    phydev->mdix = (ss & AT803X_SS_MDIX) ? ETH_TP_MDI_X : ETH_TP_MDI;
    // The crossover setting sits in bits 5 and 6: 0x0060 shifts down to 3, automatic. The unlisted
    // value 2 leaves mdix_ctrl alone.
    switch ((sfc & AT803X_SFC_MDI_CROSSOVER_MODE_M) >> 5) {
    case AT803X_SFC_MANUAL_MDI: phydev->mdix_ctrl = ETH_TP_MDI; break;
    case AT803X_SFC_MANUAL_MDIX: phydev->mdix_ctrl = ETH_TP_MDI_X; break;
    case AT803X_SFC_AUTOMATIC_CROSSOVER: phydev->mdix_ctrl = ETH_TP_MDI_AUTO; break;
    default: break;
    }
    return 0;
}

int at803x_config_mdix(phy_device* phydev, u8 ctrl)
{
    u16 val;
    switch (ctrl) {
    case ETH_TP_MDI: val = AT803X_SFC_MANUAL_MDI; break;
    case ETH_TP_MDI_X: val = AT803X_SFC_MANUAL_MDIX; break;
    case ETH_TP_MDI_AUTO: val = AT803X_SFC_AUTOMATIC_CROSSOVER; break;
    // An unknown setting counts as unchanged, so the caller does not reset the PHY for it.
    default: return 0;
    }
    // Automatic crossover, 3, becomes 0x0060 after the shift and fills the whole mask. The result
    // tells at803x_prepare_config_aneg whether a reset is due.
    return phy_modify_changed(phydev, AT803X_SPECIFIC_FUNCTION_CONTROL, AT803X_SFC_MDI_CROSSOVER_MODE_M,
                              u16(val << 5));
}

int at803x_prepare_config_aneg(phy_device* phydev)
{
    int ret = at803x_config_mdix(phydev, phydev->mdix_ctrl);
    if (ret < 0)
        return ret;
    // A new crossover mode takes effect with a reset.
    if (ret == 1)
        return genphy_soft_reset(phydev);
    return 0;
}

int at803x_read_status(phy_device* phydev)
{
    int old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    // With negotiation on, a link that was up and still is keeps its negotiated values, so the
    // further reads are skipped.
    if (phydev->autoneg == AUTONEG_ENABLE && old_link && phydev->link)
        return 0;
    // The old results are dropped first: at803x_read_specific_status fills speed and duplex only
    // if the PHY has resolved them.
    phydev->speed = SPEED_UNKNOWN;
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = phydev->asym_pause = 0;
    err = genphy_read_lpa(phydev);
    if (err < 0)
        return err;
    err = at803x_read_specific_status(phydev, 0xc000, 14);
    if (err < 0)
        return err;
    // Pause depends on both sides' advertisements, so it is worked out only after negotiation has
    // completed.
    if (phydev->autoneg == AUTONEG_ENABLE && phydev->autoneg_complete)
        phy_resolve_aneg_pause(phydev);
    return 0;
}

// Turning the wake-up on programs the station address before the wake interrupt is enabled, so the
// PHY does not watch for a stale address. Turning it off leaves the address registers as they are.
int at803x_set_wol(phy_device* phydev, ethtool_wolinfo* wol)
{
    int ret;
    if (wol->wolopts & WAKE_MAGIC) {
        net_device* ndev = phydev->attached_dev;
        if (!ndev)
            return -ENODEV;
        const u8* mac = ndev->dev_addr;
        if (!is_valid_ether_addr(mac))
            return -EINVAL;
        const u16 regs[3] = {AT803X_LOC_MAC_ADDR_32_47_OFFSET, AT803X_LOC_MAC_ADDR_16_31_OFFSET,
                             AT803X_LOC_MAC_ADDR_0_15_OFFSET};
        for (int i = 0; i < 3; i++) {
            // Two address bytes form a word with the earlier byte on top: 0x12 and 0x34 give
            // 0x1234. The first pair goes to the register named for bits 32 to 47.
            ret = phy_write_mmd(phydev, MDIO_MMD_PCS, regs[i], u16(mac[i * 2] << 8 | mac[i * 2 + 1]));
            if (ret)
                return ret;
        }
        ret = phy_modify(phydev, AT803X_INTR_ENABLE, 0, AT803X_INTR_ENABLE_WOL);
    } else {
        ret = phy_modify(phydev, AT803X_INTR_ENABLE, AT803X_INTR_ENABLE_WOL, 0);
    }
    if (ret)
        return ret;

    // Reading the status clears a pending wake event, and with it any other
    // pending event: hand those to the state machine so that none is lost.
    int irq_status = phy_read(phydev, AT803X_INTR_STATUS);
    if (irq_status < 0)
        return irq_status;
    int irq_enabled = phy_read(phydev, AT803X_INTR_ENABLE);
    if (irq_enabled < 0)
        return irq_enabled;
    // The wake event itself is no link change, so its bit is left out of the test.
    irq_enabled &= ~AT803X_INTR_ENABLE_WOL;
    // In polling mode the state machine runs on its own timer and will see the change without a
    // trigger.
    if ((irq_status & irq_enabled) && !phy_polling_mode(phydev))
        phy_trigger_machine(phydev);
    return 0;
}

// The hook returns no error, so a failed read shows as supported but not enabled.
void at803x_get_wol(phy_device* phydev, ethtool_wolinfo* wol)
{
    wol->supported = WAKE_MAGIC;
    wol->wolopts = 0;
    int value = phy_read(phydev, AT803X_INTR_ENABLE);
    if (value < 0)
        return;
    if (value & AT803X_INTR_ENABLE_WOL)
        wol->wolopts |= WAKE_MAGIC;
}

int at803x_get_tunable(phy_device* phydev, ethtool_tunable* tuna, void* data)
{
    if (tuna->id != ETHTOOL_PHY_DOWNSHIFT)
        return -EOPNOTSUPP;
    int val = phy_read(phydev, AT803X_SMART_SPEED);
    if (val < 0)
        return val;
    u8* d = static_cast<u8*>(data);
    // The inverse of at803x_set_tunable: 0x002c has the enable bit and 3 in the count field, which
    // is reported as 5.
    if (val & AT803X_SMART_SPEED_ENABLE)
        *d = u8(((val & AT803X_SMART_SPEED_RETRY_LIMIT_MASK) >> 2) + 2);
    else
        *d = DOWNSHIFT_DEV_DISABLE;
    return 0;
}

int at803x_set_tunable(phy_device* phydev, ethtool_tunable* tuna, const void* data)
{
    if (tuna->id != ETHTOOL_PHY_DOWNSHIFT)
        return -EOPNOTSUPP;
    u8 cnt = *static_cast<const u8*>(data);
    u16 mask = AT803X_SMART_SPEED_ENABLE | AT803X_SMART_SPEED_BYPASS_TIMER | AT803X_SMART_SPEED_RETRY_LIMIT_MASK;
    u16 set;
    // The default request is replaced before the range test, which would otherwise reject 0xff.
    if (cnt == DOWNSHIFT_DEV_DEFAULT_COUNT)
        cnt = AT803X_DEFAULT_DOWNSHIFT;
    // Disabling clears the enable, timer and count bits together. A count of 5 becomes 3 << 2 =
    // 0x0c, and with both flag bits 0x2e. Counts of 1 and above 9 are refused.
    if (cnt == DOWNSHIFT_DEV_DISABLE)
        set = 0;
    else if (cnt >= AT803X_MIN_DOWNSHIFT && cnt <= AT803X_MAX_DOWNSHIFT)
        set = u16(AT803X_SMART_SPEED_ENABLE | AT803X_SMART_SPEED_BYPASS_TIMER | ((cnt - 2) << 2));
    else
        return -EINVAL;
    // Gives 1 only when the register really changed, so asking for the count already in force does
    // not set the PHY up again.
    int ret = phy_modify_changed(phydev, AT803X_SMART_SPEED, mask, set);
    // The new retry count takes effect once the PHY is set up again.
    if (ret > 0)
        return phy_init_hw(phydev);
    return ret;
}

int at803x_cdt_start(phy_device* phydev, u32 cdt_start) { return phy_write(phydev, AT803X_CDT, u16(cdt_start)); }

// Sleeps first, then polls for about 100 ms. A read error, a bit that stays set and success are
// told apart after the loop, and both failures are logged.
int at803x_cdt_wait_for_completion(phy_device* phydev, u32 cdt_en)
{
    u64 deadline = ktime_get_ns() + 100ull * 1000 * 1000;
    int val;
    for (;;) {
        usleep_range(7500, 30000);
        val = phy_read(phydev, AT803X_CDT);
        if (val < 0 || !(u32(val) & cdt_en))
            break;
        if (ktime_get_ns() > deadline) {
            // One last read after the time-out.
            val = phy_read(phydev, AT803X_CDT);
            break;
        }
    }
    int ret = val < 0 ? val : (u32(val) & cdt_en) ? -ETIMEDOUT : 0;
    if (ret)
        phydev_err(phydev, "%s failed: %d\n", "at803x_cdt_wait_for_completion", ret);
    return ret;
}

int qca808x_cable_test_get_status(phy_device* phydev, bool* finished)
{
    *finished = false;
    int ret = at803x_cdt_start(phydev, QCA808X_CDT_START);
    if (ret)
        return ret;
    // The result registers are read only after the controller has cleared its start bit. On
    // failure the caller gets the error with finished still false.
    ret = at803x_cdt_wait_for_completion(phydev, AT803X_CDT_ENABLE_TEST);
    if (ret)
        return ret;
    int val = phy_read_mmd(phydev, MDIO_MMD_PCS, QCA808X_MMD3_CDT_STATUS);
    if (val < 0)
        return val;
    for (u8 pair = 0; pair < 4; pair++) {
        // Four bits per pair, the first pair on top: a status of 0x2111 gives code 2, open, for
        // pair 0 and code 1, OK, for the other three.
        u16 code = u16((val >> (12 - 4 * pair)) & 0xf);
        ethnl_cable_test_result(phydev, pair, qca808x_cable_test_result_trans(code));
        if (!qca808x_cdt_fault_length_valid(code))
            continue;
        // The distance registers are consecutive, one per pair, starting at that of pair A.
        int dist = phy_read_mmd(phydev, MDIO_MMD_PCS, u16(QCA808X_MMD3_CDT_DIAG_PAIR_A + pair));
        if (dist < 0)
            continue;  // no distance for this pair
        // The distance word has two halves: the high byte is used for a short within the pair, the
        // low byte for an open or a short to another pair.
        int dt = qca808x_cable_test_result_trans(code) == CABLE_RESULT_SAME_SHORT ? (dist >> 8) & 0xff
                                                                                  : dist & 0xff;
        ethnl_cable_test_fault_length(phydev, pair, u32(at803x_cdt_fault_length(dt)));
    }
    *finished = true;
    return 0;
}

int at803x_cdt_fault_length(int dt)
{
    // Each step is 0.824 m.
    return (dt * 824) / 10;
}

// Clearing the force bit hands the LED back to the hardware. The forced mode bits stay in the
// register, and the brightness and blink calls rewrite them.
int qca808x_led_reg_hw_control_enable(phy_device* phydev, u16 reg)
{
    return phy_clear_bits_mmd(phydev, MDIO_MMD_AN, reg, QCA808X_LED_FORCE_EN);
}

bool qca808x_led_reg_hw_control_status(phy_device* phydev, u16 reg)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, reg);
    // A negative error code has the force bit set too, so a failed read is reported as not under
    // hardware control.
    return !(val & QCA808X_LED_FORCE_EN);
}

// The LED is either on or off: any nonzero value gives 0xa000, and zero gives 0x8000, which forces
// the LED dark rather than releasing it.
int qca808x_led_reg_brightness_set(phy_device* phydev, u16 reg, int value)
{
    return phy_modify_mmd(phydev, MDIO_MMD_AN, reg, QCA808X_LED_FORCE_EN | QCA808X_LED_FORCE_MODE_MASK,
                          u16(QCA808X_LED_FORCE_EN | (value ? QCA808X_LED_FORCE_ON : QCA808X_LED_FORCE_OFF)));
}

// The requested delays are not looked at: one fixed rate is set and then reported back through the
// pointers. They are written only when both register updates succeed, so on error the caller's
// values stand.
int qca808x_led_reg_blink_set(phy_device* phydev, u16 reg, unsigned long* delay_on, unsigned long* delay_off)
{
    // The rate lives in a register apart from the LED's own, and is set first so that the LED
    // starts blinking at the right speed.
    int ret = phy_modify_mmd(phydev, MDIO_MMD_AN, QCA808X_MMD7_LED_GLOBAL, QCA808X_LED_BLINK_MASK,
                             QCA808X_LED_BLINK_4HZ_50);
    if (ret)
        return ret;
    ret = phy_modify_mmd(phydev, MDIO_MMD_AN, reg, QCA808X_LED_FORCE_EN | QCA808X_LED_FORCE_MODE_MASK,
                         QCA808X_LED_FORCE_EN | QCA808X_LED_FORCE_BLINK_1);
    if (ret)
        return ret;
    // 4 Hz at half duty: 125 ms on, 125 ms off.
    *delay_on = 125;
    *delay_off = 125;
    return 0;
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(at803x_ack_interrupt);
EXPORT_SYMBOL(at803x_cdt_fault_length);
EXPORT_SYMBOL(at803x_cdt_start);
EXPORT_SYMBOL(at803x_cdt_wait_for_completion);
EXPORT_SYMBOL(at803x_config_intr);
EXPORT_SYMBOL(at803x_config_mdix);
EXPORT_SYMBOL(at803x_debug_reg_mask);
EXPORT_SYMBOL(at803x_debug_reg_read);
EXPORT_SYMBOL(at803x_debug_reg_write);
EXPORT_SYMBOL(at803x_get_tunable);
EXPORT_SYMBOL(at803x_get_wol);
EXPORT_SYMBOL(at803x_handle_interrupt);
EXPORT_SYMBOL(at803x_prepare_config_aneg);
EXPORT_SYMBOL(at803x_read_specific_status);
EXPORT_SYMBOL(at803x_read_status);
EXPORT_SYMBOL(at803x_set_tunable);
EXPORT_SYMBOL(at803x_set_wol);
EXPORT_SYMBOL(qca808x_cable_test_get_status);
EXPORT_SYMBOL(qca808x_led_reg_blink_set);
EXPORT_SYMBOL(qca808x_led_reg_brightness_set);
EXPORT_SYMBOL(qca808x_led_reg_hw_control_enable);
EXPORT_SYMBOL(qca808x_led_reg_hw_control_status);

}  // namespace orvek
