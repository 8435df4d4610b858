// Phylink's ethtool link operations and MII ioctls: with a PHY attached they
// go to the PHY library; without one phylink answers from its link
// configuration, the fixed link or the PCS, and emulates Clause-22
// registers for tools that read them. Every operation but
// phylink_init_eee runs under RTNL.
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/mdio.h>
#include <orvek/if.h>
#include <orvek/string.h>

#include "phylink_internal.h"

namespace orvek {

namespace {

// Serves ethtool requests and MII register access for one phylink. Reads without a PHY gather a
// link state from the fixed link or the PCS, then turn it into ethtool words or an emulated
// register. Setters test a request against pl->supported before they take state_mutex and change
// link_config, so a request refused by those tests leaves the configuration alone. Calls into the
// PHY library are made without state_mutex held.
constexpr int SIOCGMIIPHY_CMD = 0x8947, SIOCGMIIREG_CMD = 0x8948, SIOCSMIIREG_CMD = 0x8949;

// Pairs word i with u32 i, so mode numbers are kept as long as a mask word stands for 32 modes.
// lm_to_ks relies on the same layout.
void ks_to_lm(unsigned long* d, const u32* s)
{
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        d[i] = s[i];
}

void lm_to_ks(u32* d, const unsigned long* s)
{
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        d[i] = u32(s[i]);
}

// Replaces the link modes in dst but keeps its port kinds. With TP and 100baseT_Full in dst and
// 1000baseT_Full in b, the result is TP and 1000baseT_Full.
void phylink_merge_link_mode(u32* dst, const unsigned long* b)
{
    unsigned long mask[PHY_LINKMODE_WORDS] = {}, cur[PHY_LINKMODE_WORDS];
    phylink_set_port_modes(mask);
    ks_to_lm(cur, dst);
    lm_and(cur, cur, mask);
    lm_or(cur, cur, b);
    lm_to_ks(dst, cur);
}

void phylink_get_ksettings(const phylink_link_state* state, ethtool_link_ksettings* kset)
{
    phylink_merge_link_mode(kset->link_modes.advertising, state->advertising);
    lm_to_ks(kset->link_modes.lp_advertising, state->lp_advertising);
    // Under rate matching the line and the MAC side may run at different speeds, so the speed and
    // duplex already in kset are kept.
    if (kset->base.rate_matching == RATE_MATCH_NONE) {
        kset->base.speed = unsigned(state->speed);
        kset->base.duplex = u8(state->duplex);
    }
    kset->base.autoneg = lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, state->advertising) ? AUTONEG_ENABLE
                                                                                     : AUTONEG_DISABLE;
}

// Lets the software PHY compute the register value from a link state. The pause bits come from the
// partner's advertisement, not from the local one.
int phylink_mii_emul_read(unsigned int reg, const phylink_link_state* state)
{
    fixed_phy_status fs = {};
    fs.link = state->link;
    fs.speed = state->speed;
    fs.duplex = state->duplex;
    fs.pause = lm_test(ETHTOOL_LINK_MODE_Pause_BIT, state->lp_advertising);
    fs.asym_pause = lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, state->lp_advertising);
    int val = swphy_read_reg(int(reg), &fs);
    // fs has no field set for negotiation progress, so the bit is cleared here while negotiation
    // is unfinished; a tool could otherwise take it for complete.
    if (reg == MII_BMSR && !state->an_complete)
        val &= ~BMSR_ANEGCOMPLETE;
    return val;
}

// The Clause-45 device and register a plain identifier reads on a C45 PHY.
int phylink_c45_target(phy_device* phy, unsigned reg, int* devad, unsigned* regnum)
{
    switch (reg) {
    case MII_BMCR: case MII_BMSR: case MII_PHYSID1: case MII_PHYSID2: {
        // Each bit of mmds_present stands for one device, and the lowest one present answers for
        // these registers: 0x0a has bits 1 and 3 and gives device 1. Zero is refused first because
        // __builtin_ctz(0) is undefined.
        u32 present = phy->c45_ids.mmds_present;
        if (!present)
            return -EINVAL;
        *devad = __builtin_ctz(present);
        *regnum = reg;
        return 0;
    }
    case MII_ADVERTISE: case MII_LPA:
        // Both registers belong to the auto-negotiation device, number 7, whose presence is bit 7,
        // or 0x80. Their numbers there are 16 and 19, so reg cannot be passed through as it is
        // above.
        if (!(phy->c45_ids.mmds_present & 0x80))
            return -EINVAL;
        *devad = 7;
        *regnum = reg == MII_ADVERTISE ? 16 : 19;
        return 0;
    default:
        return -EINVAL;
    }
}

bool mii_is_c45_id(u16 id) { return (id & MDIO_PHY_ID_C45_MASK) == MDIO_PHY_ID_C45; }

int phylink_phy_read(phylink* pl, unsigned int phy_id, unsigned int reg)
{
    phy_device* phy = pl->phydev;
    if (mii_is_c45_id(u16(phy_id)))
        return mdiobus_c45_read(phy->mdio.bus, int((phy_id >> 5) & 0x1f), int(phy_id & 0x1f), reg);
    // The device comes from the attached PHY's list, while the access goes to the address in
    // phy_id. A register without a translation fails before the bus is used.
    if (phy->is_c45) {
        int devad;
        unsigned regnum;
        int ret = phylink_c45_target(phy, reg, &devad, &regnum);
        if (ret)
            return ret;
        return mdiobus_c45_read(phy->mdio.bus, int(phy_id), devad, regnum);
    }
    return mdiobus_read(phy->mdio.bus, int(phy_id), reg);
}

int phylink_phy_write(phylink* pl, unsigned int phy_id, unsigned int reg, unsigned int val)
{
    phy_device* phy = pl->phydev;
    if (mii_is_c45_id(u16(phy_id)))
        return mdiobus_c45_write(phy->mdio.bus, int((phy_id >> 5) & 0x1f), int(phy_id & 0x1f), reg, u16(val));
    // Uses the same translation as the read, so a register written under a plain identifier is
    // read back from the same place.
    if (phy->is_c45) {
        int devad;
        unsigned regnum;
        int ret = phylink_c45_target(phy, reg, &devad, &regnum);
        if (ret)
            return ret;
        return mdiobus_c45_write(phy->mdio.bus, int(phy_id), devad, regnum, u16(val));
    }
    return mdiobus_write(phy->mdio.bus, int(phy_id), reg, u16(val));
}

// The emulation has a single PHY at address 0. Other addresses read as 0xffff, as an MDIO bus does
// where no device answers, so a scan finds just the one.
int phylink_mii_read(phylink* pl, unsigned int phy_id, unsigned int reg)
{
    phylink_link_state state;
    switch (pl->cur_link_an_mode) {
    case MLO_AN_FIXED:
        if (phy_id == 0) {
            phylink_get_fixed_state(pl, &state);
            return phylink_mii_emul_read(reg, &state);
        }
        return 0xffff;
    // In PHY mode the link state would come from a PHY; with none attached there is nothing to
    // emulate from.
    case MLO_AN_PHY:
        return -EOPNOTSUPP;
    case MLO_AN_INBAND:
        if (phy_id == 0) {
            phylink_mac_pcs_get_state(pl, &state);
            return phylink_mii_emul_read(reg, &state);
        }
        return 0xffff;
    }
    return 0xffff;
}

}  // namespace

// Reports the configured choice from link_config, not what negotiation settled on.
void phylink_ethtool_get_pauseparam(phylink* pl, ethtool_pauseparam* pause)
{
    PHYLINK_ASSERT_RTNL();
    pause->autoneg = !!(pl->link_config.pause & MLO_PAUSE_AN);
    pause->rx_pause = !!(pl->link_config.pause & MLO_PAUSE_RX);
    pause->tx_pause = !!(pl->link_config.pause & MLO_PAUSE_TX);
}

int phylink_ethtool_set_pauseparam(phylink* pl, ethtool_pauseparam* pause)
{
    PHYLINK_ASSERT_RTNL();
    phylink_link_state* config = &pl->link_config;
    if (pl->cur_link_an_mode == MLO_AN_FIXED)
        return -EOPNOTSUPP;
    // With neither pause mode supported there is nothing to set. With Pause alone both directions
    // must agree: rx on with tx off gets -EINVAL, both on passes.
    if (!lm_test(ETHTOOL_LINK_MODE_Pause_BIT, pl->supported) &&
        !lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, pl->supported))
        return -EOPNOTSUPP;
    if (!lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, pl->supported) && pause->rx_pause != pause->tx_pause)
        return -EINVAL;

    int pause_state = 0;
    if (pause->autoneg)
        pause_state |= MLO_PAUSE_AN;
    if (pause->rx_pause)
        pause_state |= MLO_PAUSE_RX;
    if (pause->tx_pause)
        pause_state |= MLO_PAUSE_TX;

    bool manual_changed;
    {
        // The lock covers advertising, pause and the in-band update together, and its scope ends
        // before the PHY library is called.
        mutex_guard g(&pl->state_mutex);
        linkmode_set_pause(config->advertising, pause->tx_pause, pause->rx_pause);
        // True if the AN flag flips, or if AN is off and RX or TX changes. Going from RX to TX
        // counts; going from AN with RX to AN with TX does not, since there only the advertisement
        // differs.
        manual_changed = (config->pause ^ pause_state) & MLO_PAUSE_AN ||
                         (!(pause_state & MLO_PAUSE_AN) && (config->pause ^ pause_state) & MLO_PAUSE_TXRX_MASK);
        config->pause = pause_state;
        // Without a PHY the new pause bits reach the partner through the in-band advertisement.
        // With one, phy_set_asym_pause below carries them.
        if (!pl->phydev)
            phylink_change_inband_advert(pl);
    }
    if (pl->phydev)
        phy_set_asym_pause(pl->phydev, pause->rx_pause, pause->tx_pause);
    // A manual change need not make the link cycle by itself, so a resolve is started. The flag is
    // set first so that the resolve can see it.
    if (manual_changed) {
        pl->mac_link_dropped = true;
        phylink_run_resolve(pl);
    }
    return 0;
}

int phylink_ethtool_ksettings_get(phylink* pl, ethtool_link_ksettings* kset)
{
    PHYLINK_ASSERT_RTNL();
    if (pl->phydev)
        phy_ethtool_ksettings_get(pl->phydev, kset);
    else
        kset->base.port = pl->link_port;
    // Comes after the PHY's report so that phylink's own supported mask replaces the PHY's.
    lm_to_ks(kset->link_modes.supported, pl->supported);

    phylink_link_state link_state;
    switch (pl->cur_link_an_mode) {
    case MLO_AN_FIXED:
        phylink_get_fixed_state(pl, &link_state);
        phylink_get_ksettings(&link_state, kset);
        break;
    case MLO_AN_INBAND:
        // With a PHY attached, what it reported above stands and the PCS is not read.
        if (pl->phydev)
            break;
        phylink_mac_pcs_get_state(pl, &link_state);
        phylink_get_ksettings(&link_state, kset);
        break;
    default:
        break;
    }
    return 0;
}

int phylink_ethtool_ksettings_set(phylink* pl, const ethtool_link_ksettings* kset)
{
    PHYLINK_ASSERT_RTNL();
    unsigned long support[PHY_LINKMODE_WORDS];
    phylink_link_state config;

    if (pl->phydev) {
        ethtool_link_ksettings phy_kset = *kset;
        unsigned long adv[PHY_LINKMODE_WORDS];
        ks_to_lm(adv, phy_kset.link_modes.advertising);
        // Drops modes phylink does not support before the PHY library sees them, on a copy because
        // kset is const. This path leaves link_config untouched.
        lm_and(adv, adv, pl->supported);
        lm_to_ks(phy_kset.link_modes.advertising, adv);
        return phy_ethtool_ksettings_set(pl->phydev, &phy_kset);
    }

    // From here on the request is worked out in a copy; pl->link_config changes only after the
    // last check.
    config = pl->link_config;
    lm_copy(support, pl->supported);
    ks_to_lm(config.advertising, kset->link_modes.advertising);
    lm_and(config.advertising, config.advertising, support);

    switch (kset->base.autoneg) {
    case AUTONEG_DISABLE: {
        // The false allows a setting other than the exact one asked for, so speed and duplex are
        // taken from s below and not from kset.
        const phy_setting* s = phy_lookup_setting(int(kset->base.speed), kset->base.duplex, support, false);
        if (!s)
            return -EINVAL;
        // A fixed link cannot be changed, but a request that restates its present speed and duplex
        // succeeds without doing anything.
        if (pl->cur_link_an_mode == MLO_AN_FIXED) {
            if (int(s->speed) != pl->link_config.speed || s->duplex != pl->link_config.duplex)
                return -EINVAL;
            return 0;
        }
        config.speed = int(s->speed);
        config.duplex = s->duplex;
        break;
    }
    case AUTONEG_ENABLE:
        // The same rule for autoneg: only the present advertisement is accepted, compared after
        // the mask by pl->supported.
        if (pl->cur_link_an_mode == MLO_AN_FIXED) {
            if (!lm_equal(config.advertising, pl->link_config.advertising))
                return -EINVAL;
            return 0;
        }
        config.speed = PHYLINK_SPEED_UNKNOWN;
        config.duplex = DUPLEX_UNKNOWN;
        break;
    default:
        return -EINVAL;
    }
    // The Autoneg bit follows the autoneg field, whatever the caller's mask held.
    // phylink_get_ksettings later reports autoneg from this bit, so the two have to agree.
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, config.advertising, kset->base.autoneg == AUTONEG_ENABLE);

    if (pl->sfp_bus) {
        // The modes wanted may need another interface to the module, such as 2500BASEX in place of
        // 1000BASEX. It is chosen before validation, which depends on the interface.
        config.interface = sfp_select_interface(pl->sfp_bus, config.advertising);
        if (config.interface == PHY_INTERFACE_MODE_NA) {
            phylink_err(pl, "selection of interface failed, advertisement %*pb\n", int(PHY_LINKMODE_NBITS),
                        config.advertising);
            return -EINVAL;
        }
        // phylink_validate narrows its mask in place, so it gets a copy; pl->supported has to stay
        // whole for later requests.
        lm_copy(support, pl->supported);
        if (phylink_validate(pl, support, &config)) {
            phylink_err(pl, "validation of %s/%s with support %*pb failed\n",
                        phylink_an_mode_str(pl->cur_link_an_mode), phy_modes(config.interface),
                        int(PHY_LINKMODE_NBITS), support);
            return -EINVAL;
        }
    } else {
        lm_copy(support, pl->supported);
        if (phylink_validate(pl, support, &config))
            return -EINVAL;
    }
    // Validation may have trimmed the advertisement. With autoneg on, at least one actual link
    // mode must remain to be offered.
    if (kset->base.autoneg == AUTONEG_ENABLE && phylink_is_empty_linkmode(config.advertising))
        return -EINVAL;

    mutex_guard g(&pl->state_mutex);
    pl->link_config.speed = config.speed;
    pl->link_config.duplex = config.duplex;
    if (pl->link_config.interface != config.interface) {
        // A link that is up is taken down before the interface is reconfigured, and old_link_state
        // is cleared to record that it is down.
        if (pl->old_link_state) {
            phylink_link_down(pl);
            pl->old_link_state = 0;
        }
        // While phylink is stopped the hardware is not reconfigured; the new interface and
        // advertisement are still recorded below.
        if (!test_bit(PHYLINK_DISABLE_STOPPED, &pl->phylink_disable_state))
            phylink_major_config(pl, false, &config);
        pl->link_config.interface = config.interface;
        lm_copy(pl->link_config.advertising, config.advertising);
    } else if (!lm_equal(pl->link_config.advertising, config.advertising)) {
        // Stored before the call, which is given only pl and so has to find the new advertisement
        // there. An unchanged advertisement skips both steps.
        lm_copy(pl->link_config.advertising, config.advertising);
        phylink_change_inband_advert(pl);
    }
    return 0;
}

int phylink_ethtool_nway_reset(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    int ret = 0;
    if (pl->phydev)
        ret = phy_restart_aneg(pl->phydev);
    // The PCS restarts even if the PHY's restart failed; the value returned is the PHY's result.
    phylink_pcs_an_restart(pl);
    return ret;
}

void phylink_ethtool_get_wol(phylink* pl, ethtool_wolinfo* wol)
{
    PHYLINK_ASSERT_RTNL();
    // Cleared first, so that without a PHY the caller reads no wake-up support and not leftovers
    // in its structure.
    wol->supported = 0;
    wol->wolopts = 0;
    if (pl->phydev)
        phy_ethtool_get_wol(pl->phydev, wol);
}

int phylink_ethtool_set_wol(phylink* pl, ethtool_wolinfo* wol)
{
    PHYLINK_ASSERT_RTNL();
    if (!pl->phydev)
        return -EOPNOTSUPP;
    return phy_ethtool_set_wol(pl->phydev, wol);
}

int phylink_ethtool_get_eee(phylink* pl, ethtool_eee* eee)
{
    PHYLINK_ASSERT_RTNL();
    return pl->phydev ? phy_ethtool_get_eee(pl->phydev, eee) : -EOPNOTSUPP;
}

int phylink_ethtool_set_eee(phylink* pl, ethtool_eee* eee)
{
    PHYLINK_ASSERT_RTNL();
    return pl->phydev ? phy_ethtool_set_eee(pl->phydev, eee) : -EOPNOTSUPP;
}

int phylink_get_eee_err(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    // Without a PHY the error count is 0, unlike the EEE settings, which are refused with
    // -EOPNOTSUPP.
    return pl->phydev ? phy_get_eee_err(pl->phydev) : 0;
}

int phylink_init_eee(phylink* pl, bool clk_stop_enable)
{
    return pl->phydev ? phy_init_eee(pl->phydev, clk_stop_enable) : -EOPNOTSUPP;
}

int phylink_speed_down(phylink* pl, bool sync)
{
    PHYLINK_ASSERT_RTNL();
    // With an SFP bus the PHY's speed is left alone, even if one is attached. Having nothing to do
    // counts as success, here and in phylink_speed_up.
    if (!pl->sfp_bus && pl->phydev)
        return phy_speed_down(pl->phydev, sync);
    return 0;
}

int phylink_speed_up(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    if (!pl->sfp_bus && pl->phydev)
        return phy_speed_up(pl->phydev);
    return 0;
}

int phylink_mii_ioctl(phylink* pl, mii_ioctl_data* mii, int cmd)
{
    PHYLINK_ASSERT_RTNL();
    int ret;
    if (pl->phydev) {
        switch (cmd) {
        case SIOCGMIIPHY_CMD:
            // Falls through on purpose: asking for the address also reads register reg_num at that
            // address.
            mii->phy_id = u16(pl->phydev->mdio.addr);
            [[fallthrough]];
        case SIOCGMIIREG_CMD:
            ret = phylink_phy_read(pl, mii->phy_id, mii->reg_num);
            // A read returns a value or a negative errno in one int; the value moves to val_out
            // and the call itself returns 0.
            if (ret >= 0) {
                mii->val_out = u16(ret);
                ret = 0;
            }
            return ret;
        case SIOCSMIIREG_CMD:
            return phylink_phy_write(pl, mii->phy_id, mii->reg_num, mii->val_in);
        default: {
            // The PHY library takes the request inside an interface request.
            ifreq ifr = {};
            // The data is copied in before the call and back out after it, so the library's answer
            // reaches the caller's mii.
            memcpy(&ifr.ifr_addr, mii, sizeof *mii);
            ret = phy_mii_ioctl(pl->phydev, &ifr, cmd);
            memcpy(mii, &ifr.ifr_addr, sizeof *mii);
            return ret;
        }
        }
    }
    switch (cmd) {
    case SIOCGMIIPHY_CMD:
        // Address 0 is the one at which phylink_mii_read emulates a PHY.
        mii->phy_id = 0;
        [[fallthrough]];
    case SIOCGMIIREG_CMD:
        ret = phylink_mii_read(pl, mii->phy_id, mii->reg_num);
        if (ret >= 0) {
            mii->val_out = u16(ret);
            ret = 0;
        }
        return ret;
    case SIOCSMIIREG_CMD:
        // Writes to the emulated registers are dropped but reported as success. In PHY mode
        // without a PHY they are refused, as reads are.
        return pl->cur_link_an_mode == MLO_AN_PHY ? -EOPNOTSUPP : 0;
    default:
        return -EOPNOTSUPP;
    }
}

EXPORT_SYMBOL(phylink_ethtool_get_eee);
EXPORT_SYMBOL(phylink_ethtool_get_pauseparam);
EXPORT_SYMBOL(phylink_ethtool_get_wol);
EXPORT_SYMBOL(phylink_ethtool_ksettings_get);
EXPORT_SYMBOL(phylink_ethtool_ksettings_set);
EXPORT_SYMBOL(phylink_ethtool_nway_reset);
EXPORT_SYMBOL(phylink_ethtool_set_eee);
EXPORT_SYMBOL(phylink_ethtool_set_pauseparam);
EXPORT_SYMBOL(phylink_ethtool_set_wol);
EXPORT_SYMBOL(phylink_get_eee_err);
EXPORT_SYMBOL(phylink_init_eee);
EXPORT_SYMBOL(phylink_mii_ioctl);
EXPORT_SYMBOL(phylink_speed_down);
EXPORT_SYMBOL(phylink_speed_up);

}  // namespace orvek
