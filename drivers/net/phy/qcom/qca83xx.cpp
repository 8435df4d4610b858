// The PHYs built into the Qualcomm Atheros QCA8337 and QCA8327 switches:
// per-revision set-up through the debug registers, the QCA8327's link-speed
// quirk, suspend and resume, and three error counters as statistics.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/init.h>
#include <orvek/mdio.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "qcom.h"

namespace orvek {

namespace {

// Supplies the hooks of three PHY driver records, one for the QCA8337 and two for the QCA8327.
// Probe allocates the counter totals that the statistics hooks add to, so it has to succeed before
// they run. Set-up chooses its register values by the switch revision held in the device flags,
// and resume runs that same set-up again before resetting the PHY. Each suspend hook does a
// chip-specific step on the control register and then joins a common step on the debug registers.
constexpr u16 AT803X_DEBUG_ANALOG_TEST_CTRL = 0x00, AT803X_DEBUG_SYSTEM_CTRL_MODE = 0x05,
              AT803X_DEBUG_REG_HIB_CTRL = 0x0b, AT803X_DEBUG_REG_3C = 0x3c, AT803X_DEBUG_REG_GREEN = 0x3d;
constexpr u16 QCA8327_DEBUG_MANU_CTRL_EN = 0x0004;
constexpr u16 AT803X_DEBUG_HIB_CTRL_EN_ANY_CHANGE = 0x2000, AT803X_DEBUG_HIB_CTRL_PS_HIB_EN = 0x0400;
constexpr u16 AT803X_DEBUG_GATE_CLK_IN1000 = 0x0040;
constexpr u16 QCA8327_SUSPEND_KEEP = 0x0040 | 0x0100;  // bits kept in the control register

// The switch driver puts the switch's revision in the PHY's device flags.
constexpr u32 QCA8K_DEVFLAGS_REVISION_MASK = 0x7;

// A row holds a counter's name, register, valid bits and whether it lies in the PCS device rather
// than in Clause-22 space. The row index also selects the string slot, the output value and the
// running total, so reordering rows moves all of them together.
struct qca83xx_hw_stat {
    const char* string;
    u8 reg;
    // Drops bits that are not part of the count: 0x00ff keeps the low byte of register 0x0a, whose
    // high byte carries link status flags.
    u32 mask;
    bool mmd;
};

constexpr qca83xx_hw_stat qca83xx_hw_stats[] = {
    {"phy_idle_errors", 0x0a, 0x00ff, false},
    {"phy_receive_errors", 0x15, 0xffff, false},
    {"eee_wake_errors", 0x16, 0xffff, true},
};
constexpr int QCA83XX_NR_STATS = ARRAY_SIZE(qca83xx_hw_stats);

struct qca83xx_priv {
    // Software totals, zeroed at probe and indexed like qca83xx_hw_stats.
    u64 stats[QCA83XX_NR_STATS];
};

int qca83xx_get_sset_count(phy_device*) { return QCA83XX_NR_STATS; }

// The buffer must hold QCA83XX_NR_STATS slots of ETH_GSTRING_LEN bytes. Name i starts at i *
// ETH_GSTRING_LEN, and strscpy cuts a longer name and still terminates it.
void qca83xx_get_strings(phy_device*, u8* data)
{
    for (int i = 0; i < QCA83XX_NR_STATS; i++)
        strscpy(reinterpret_cast<char*>(data + i * ETH_GSTRING_LEN), qca83xx_hw_stats[i].string, ETH_GSTRING_LEN);
}

// A read error shows as all ones for the counter and leaves its total.
u64 qca83xx_get_stat(phy_device* phydev, int i)
{
    const qca83xx_hw_stat& stat = qca83xx_hw_stats[i];
    auto* priv = static_cast<qca83xx_priv*>(phydev->priv);
    int val = stat.mmd ? phy_read_mmd(phydev, MDIO_MMD_PCS, stat.reg) : phy_read(phydev, stat.reg);
    if (val < 0)
        return ~0ull;
    // The reading is added, not stored, which suits a counter that restarts from 0 when read. With
    // a total of 10 and 0x4003 in register 0x0a, the mask leaves 3 and the new total is 13.
    priv->stats[i] += u32(val) & stat.mask;
    return priv->stats[i];
}

void qca83xx_get_stats(phy_device* phydev, ethtool_stats*, u64* data)
{
    for (int i = 0; i < QCA83XX_NR_STATS; i++)
        data[i] = qca83xx_get_stat(phydev, i);
}

int qca83xx_probe(phy_device* phydev)
{
    // The memory is zeroed and tied to the MDIO device, so it goes away with the device and the
    // records need no remove hook.
    auto* priv = static_cast<qca83xx_priv*>(devm_kzalloc(&phydev->mdio.dev, sizeof(qca83xx_priv), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    phydev->priv = priv;
    return 0;
}

int qca83xx_config_init(phy_device* phydev)
{
    u32 switch_revision = phydev->dev_flags & QCA8K_DEVFLAGS_REVISION_MASK;
    switch (switch_revision) {
    case 1:
        at803x_debug_reg_write(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, 0x02ea);
        at803x_debug_reg_write(phydev, AT803X_DEBUG_REG_GREEN, 0x68a0);
        break;
    // Revision 2 needs what revision 4 needs plus the EEE advertisement cleared, hence the fall
    // through.
    case 2:
        phy_write_mmd(phydev, MDIO_MMD_AN, 0x3c, 0);  // no EEE advertisement
        [[fallthrough]];
    case 4:
        phy_write_mmd(phydev, MDIO_MMD_PCS, 0x800d, 0x803f);
        at803x_debug_reg_write(phydev, AT803X_DEBUG_REG_GREEN, 0x6860);
        at803x_debug_reg_write(phydev, AT803X_DEBUG_SYSTEM_CTRL_MODE, 0x2c46);
        at803x_debug_reg_write(phydev, AT803X_DEBUG_REG_3C, 0x6000);
        break;
    // Other revisions keep their debug registers as they are and still get the master preference
    // below.
    default:
        break;
    }
    // Prefer master, so that two switch ports facing each other settle.
    phy_set_bits(phydev, MII_CTRL1000, CTL1000_PREFER_MASTER);
    return 0;
}

int qca8327_config_init(phy_device* phydev)
{
    // Starts with the bit clear, the state for a link that is down. It is set later by
    // qca83xx_link_change_notify when the link runs at 100 Mbit/s.
    at803x_debug_reg_mask(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, QCA8327_DEBUG_MANU_CTRL_EN, 0);
    return qca83xx_config_init(phydev);
}

// The QCA8327's analog test bit follows the link: on at 100 Mbit/s, off
// while the link is down.
void qca83xx_link_change_notify(phy_device* phydev)
{
    // At 10 or 1000 Mbit/s the bit is left alone: it was already cleared when the state machine
    // reported a state other than running.
    if (phydev->state == PHY_RUNNING) {
        if (phydev->speed == SPEED_100)
            at803x_debug_reg_mask(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, QCA8327_DEBUG_MANU_CTRL_EN,
                                  QCA8327_DEBUG_MANU_CTRL_EN);
    } else {
        at803x_debug_reg_mask(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, QCA8327_DEBUG_MANU_CTRL_EN, 0);
    }
}

int qca83xx_suspend_common(phy_device* phydev)
{
    // For revisions 2 and 4 the set-up on resume writes 0x6860 to this register, which contains
    // 0x0040 and so turns the bit on again.
    at803x_debug_reg_mask(phydev, AT803X_DEBUG_REG_GREEN, AT803X_DEBUG_GATE_CLK_IN1000, 0);
    at803x_debug_reg_mask(phydev, AT803X_DEBUG_REG_HIB_CTRL,
                          AT803X_DEBUG_HIB_CTRL_EN_ANY_CHANGE | AT803X_DEBUG_HIB_CTRL_PS_HIB_EN, 0);
    return 0;
}

int qca8337_suspend(phy_device* phydev)
{
    genphy_suspend(phydev);
    return qca83xx_suspend_common(phydev);
}

int qca8327_suspend(phy_device* phydev)
{
    // Powering down is not used on the QCA8327: its control register is
    // cleared instead, but for the speed bit and duplex.
    phy_modify(phydev, MII_BMCR, u16(~QCA8327_SUSPEND_KEEP), 0);
    return qca83xx_suspend_common(phydev);
}

int qca83xx_resume(phy_device* phydev)
{
    // A PHY that was not suspended keeps its link: going on would reset it and restart
    // negotiation.
    if (!phydev->suspended)
        return 0;
    qca83xx_config_init(phydev);
    // The reset bit clears itself when the PHY is done, which is what the loop below waits for.
    // Auto-negotiation is enabled in the same write.
    phy_set_bits(phydev, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);

    u64 deadline = ktime_get_ns() + 600ull * 1000 * 1000;
    int ret, val;
    for (;;) {
        // Sleeping comes before the first read, so the PHY gets at least 12.5 ms before it is
        // asked.
        usleep_range(12500, 50000);
        val = phy_read(phydev, MII_BMCR);
        if (val < 0 || !(val & BMCR_RESET))
            break;
        if (ktime_get_ns() > deadline) {
            // One last read after the time-out.
            val = phy_read(phydev, MII_BMCR);
            break;
        }
    }
    // Three outcomes: a read error is passed on, a reset bit still set becomes a time-out, and a
    // cleared bit is success.
    ret = val < 0 ? val : (val & BMCR_RESET) ? -ETIMEDOUT : 0;
    if (ret) {
        phydev_err(phydev, "%s failed: %d\n", "qca83xx_resume", ret);
        return ret;
    }
    // A short pause after the reset bit clears, before the caller touches the PHY again.
    usleep_range(1000, 2000);
    return 0;
}

// The identifiers are matched in full. Both QCA8327 records use the same hooks and differ from the
// QCA8337 in set-up, suspend and the link change hook.
phy_driver qca83xx_driver[] = {
    {
        .phy_id = 0x004dd036,
        .name = "Qualcomm Atheros 8337 internal PHY",
        .phy_id_mask = 0xffffffff,
        .flags = PHY_IS_INTERNAL,
        .soft_reset = genphy_soft_reset,
        .config_init = qca83xx_config_init,
        .probe = qca83xx_probe,
        .suspend = qca8337_suspend,
        .resume = qca83xx_resume,
        .get_sset_count = qca83xx_get_sset_count,
        .get_strings = qca83xx_get_strings,
        .get_stats = qca83xx_get_stats,
    },
    {
        .phy_id = 0x004dd033,
        .name = "Qualcomm Atheros 8327-A internal PHY",
        .phy_id_mask = 0xffffffff,
        .flags = PHY_IS_INTERNAL,
        .soft_reset = genphy_soft_reset,
        .config_init = qca8327_config_init,
        .probe = qca83xx_probe,
        .suspend = qca8327_suspend,
        .resume = qca83xx_resume,
        .link_change_notify = qca83xx_link_change_notify,
        .get_sset_count = qca83xx_get_sset_count,
        .get_strings = qca83xx_get_strings,
        .get_stats = qca83xx_get_stats,
    },
    {
        .phy_id = 0x004dd034,
        .name = "Qualcomm Atheros 8327-B internal PHY",
        .phy_id_mask = 0xffffffff,
        .flags = PHY_IS_INTERNAL,
        .soft_reset = genphy_soft_reset,
        .config_init = qca8327_config_init,
        .probe = qca83xx_probe,
        .suspend = qca8327_suspend,
        .resume = qca83xx_resume,
        .link_change_notify = qca83xx_link_change_notify,
        .get_sset_count = qca83xx_get_sset_count,
        .get_strings = qca83xx_get_strings,
        .get_stats = qca83xx_get_stats,
    },
};

int phy_module_init() { return phy_drivers_register(qca83xx_driver, ARRAY_SIZE(qca83xx_driver), nullptr); }

}  // namespace

device_initcall(phy_module_init);

}  // namespace orvek
