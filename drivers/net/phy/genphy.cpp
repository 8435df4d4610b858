// The generic Clause-22 operations: PHY driver hooks built only from the
// IEEE 802.3 Clause-22 register set (abilities, advertisement, forced
// modes, link and partner results, master/slave, power, reset, loopback),
// and the Clause-22 register/link-mode mappings.
//
// Called with phydev->lock held (or during probe/attach); each register
// access takes the bus lock itself.
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/phy.h>
#include <orvek/printk.h>

#include <orvek/ethtool_abi.h>
#include "phylib_internal.h"

namespace orvek {

// ---- Register / link-mode mappings ----

void mii_adv_mod_linkmode_adv_t(unsigned long* adv, u32 val)
{
    // Each bit is set or cleared to match val, while modes not named here keep their value.
    // Callers can therefore combine several registers in one mask.
    lm_mod(ETHTOOL_LINK_MODE_10baseT_Half_BIT, adv, val & ADVERTISE_10HALF);
    lm_mod(ETHTOOL_LINK_MODE_10baseT_Full_BIT, adv, val & ADVERTISE_10FULL);
    lm_mod(ETHTOOL_LINK_MODE_100baseT_Half_BIT, adv, val & ADVERTISE_100HALF);
    lm_mod(ETHTOOL_LINK_MODE_100baseT_Full_BIT, adv, val & ADVERTISE_100FULL);
    lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, adv, val & ADVERTISE_PAUSE_CAP);
    lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, adv, val & ADVERTISE_PAUSE_ASYM);
}

void mii_ctrl1000_mod_linkmode_adv_t(unsigned long* adv, u32 val)
{
    lm_mod(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, adv, val & ADVERTISE_1000HALF);
    lm_mod(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, adv, val & ADVERTISE_1000FULL);
}

// The partner's base page places its ability bits like our advertisement register, so that mapping
// is reused. The acknowledge bit stands for a partner that autonegotiates.
void mii_lpa_mod_linkmode_lpa_t(unsigned long* lp, u32 lpa)
{
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, lp, lpa & LPA_LPACK);
    mii_adv_mod_linkmode_adv_t(lp, lpa);
}

// The partner's gigabit bits sit at other positions in the status register than ours do in the
// control register, hence a separate mapping.
void mii_stat1000_mod_linkmode_lpa_t(unsigned long* lp, u32 stat)
{
    lm_mod(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, lp, stat & LPA_1000HALF);
    lm_mod(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, lp, stat & LPA_1000FULL);
}

// Modes without a bit in this register are dropped. For example, 10baseT full, 1000baseT full and
// Pause give ADVERTISE_10FULL | ADVERTISE_PAUSE_CAP; the gigabit mode goes through
// linkmode_adv_to_mii_ctrl1000_t().
u32 linkmode_adv_to_mii_adv_t(const unsigned long* adv)
{
    u32 r = 0;
    if (lm_test(ETHTOOL_LINK_MODE_10baseT_Half_BIT, adv))
        r |= ADVERTISE_10HALF;
    if (lm_test(ETHTOOL_LINK_MODE_10baseT_Full_BIT, adv))
        r |= ADVERTISE_10FULL;
    if (lm_test(ETHTOOL_LINK_MODE_100baseT_Half_BIT, adv))
        r |= ADVERTISE_100HALF;
    if (lm_test(ETHTOOL_LINK_MODE_100baseT_Full_BIT, adv))
        r |= ADVERTISE_100FULL;
    if (lm_test(ETHTOOL_LINK_MODE_Pause_BIT, adv))
        r |= ADVERTISE_PAUSE_CAP;
    if (lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, adv))
        r |= ADVERTISE_PAUSE_ASYM;
    return r;
}

u32 linkmode_adv_to_mii_ctrl1000_t(const unsigned long* adv)
{
    u32 r = 0;
    if (lm_test(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, adv))
        r |= ADVERTISE_1000HALF;
    if (lm_test(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, adv))
        r |= ADVERTISE_1000FULL;
    return r;
}

namespace {

// Speed 2500 uses the 1000 encoding, and any speed not listed falls back to 10 Mbit/s, which has
// no speed bit. A duplex other than full becomes half. For example, 100 and full give
// BMCR_SPEED100 | BMCR_FULLDPLX.
u16 mii_bmcr_encode_fixed(int speed, int duplex)
{
    u16 bmcr;
    if (speed == SPEED_1000 || speed == SPEED_2500)
        bmcr = BMCR_SPEED1000;
    else if (speed == SPEED_100)
        bmcr = BMCR_SPEED100;
    else
        bmcr = 0;
    if (duplex == DUPLEX_FULL)
        bmcr |= BMCR_FULLDPLX;
    return bmcr;
}

// Polls reg of the PHY until cond(value) holds: sleeps [sleep_min,
// sleep_max] us before each read, gives up after timeout_us with one final
// read. The read's error, 0, or -ETIMEDOUT.
template <typename Cond>
int phy_poll(phy_device* phydev, u32 reg, Cond cond, unsigned long sleep_min, unsigned long sleep_max,
             unsigned long timeout_us)
{
    u64 deadline = get_jiffies_64() + usecs_to_jiffies(static_cast<unsigned>(timeout_us));
    for (;;) {
        usleep_range(sleep_min, sleep_max);
        // Sampled before the read, so a value read after the deadline still counts. If a long
        // sleep overshoots the timeout, the condition gets one more test before -ETIMEDOUT.
        bool expired = time_after64(get_jiffies_64(), deadline);
        int val = phy_read(phydev, reg);
        if (val < 0)
            return val;
        if (cond(val))
            return 0;
        if (expired)
            return -ETIMEDOUT;
    }
}

}  // namespace

// ---- Abilities ----

int genphy_read_abilities(phy_device* phydev)
{
    // These bits are set without asking the PHY; the register reads below then correct the modes
    // they cover.
    for (int b : phy_basic_ports_array)
        lm_set(static_cast<unsigned>(b), phydev->supported);
    int val = phy_read(phydev, MII_BMSR);
    if (val < 0)
        return val;
    // Bits are cleared as well as set, so the register overrides what supported held for these
    // modes.
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported, val & BMSR_ANEGCAPABLE);
    lm_mod(ETHTOOL_LINK_MODE_100baseT_Full_BIT, phydev->supported, val & BMSR_100FULL);
    lm_mod(ETHTOOL_LINK_MODE_100baseT_Half_BIT, phydev->supported, val & BMSR_100HALF);
    lm_mod(ETHTOOL_LINK_MODE_10baseT_Full_BIT, phydev->supported, val & BMSR_10FULL);
    lm_mod(ETHTOOL_LINK_MODE_10baseT_Half_BIT, phydev->supported, val & BMSR_10HALF);
    // The extended status register is defined only when this bit is set. Without it the gigabit
    // modes are left as they were.
    if (val & BMSR_ESTATEN) {
        val = phy_read(phydev, MII_ESTATUS);
        if (val < 0)
            return val;
        lm_mod(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->supported, val & ESTATUS_1000_TFULL);
        lm_mod(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->supported, val & ESTATUS_1000_THALF);
        lm_mod(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, phydev->supported, val & ESTATUS_1000_XFULL);
    }
    // The result is ignored, so a PHY whose EEE abilities cannot be read still probes.
    genphy_c45_read_eee_abilities(phydev);
    return 0;
}

// ---- Configuration ----

namespace {

// Returns a negative error, 0 when the register already matched or was left alone, and a positive
// value when it changed, which makes __genphy_config_aneg() restart autonegotiation.
int genphy_setup_master_slave(phy_device* phydev)
{
    u16 ctl = 0;
    if (!phydev->is_gigabit_capable)
        return 0;
    switch (phydev->master_slave_set) {
    case MASTER_SLAVE_CFG_MASTER_PREFERRED:
        ctl |= CTL1000_PREFER_MASTER;
        break;
    case MASTER_SLAVE_CFG_SLAVE_PREFERRED:
        break;
    case MASTER_SLAVE_CFG_MASTER_FORCE:
        // Forcing needs the enable bit plus the role: master sets both bits, slave sets only
        // CTL1000_ENABLE_MASTER.
        ctl |= CTL1000_AS_MASTER;
        [[fallthrough]];
    case MASTER_SLAVE_CFG_SLAVE_FORCE:
        ctl |= CTL1000_ENABLE_MASTER;
        break;
    // No preference is known, so the PHY keeps its current setting.
    case MASTER_SLAVE_CFG_UNKNOWN:
    case MASTER_SLAVE_CFG_UNSUPPORTED:
        return 0;
    default:
        phydev_warn(phydev, "Unsupported Master/Slave mode\n");
        return -EOPNOTSUPP;
    }
    // All three bits are in the mask, so going from a forced to a preferred role clears the old
    // force. The 1000BASE-T advertisement bits in the same register are untouched.
    return phy_modify_changed(phydev, MII_CTRL1000, CTL1000_ENABLE_MASTER | CTL1000_AS_MASTER | CTL1000_PREFER_MASTER,
                              ctl);
}

// Returns 1 if either advertisement register changed, 0 if neither did, or a negative error.
int genphy_config_advert(phy_device* phydev)
{
    // Trimmed in place, so phydev->advertising afterwards shows no mode the PHY lacks.
    lm_and(phydev->advertising, phydev->advertising, phydev->supported);
    u32 adv = linkmode_adv_to_mii_adv_t(phydev->advertising);
    // ADVERTISE_100BASE4 is in the mask but never in the value, so it is always cleared.
    int err = phy_modify_changed(phydev, MII_ADVERTISE,
                                 ADVERTISE_ALL | ADVERTISE_100BASE4 | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM,
                                 static_cast<u16>(adv));
    if (err < 0)
        return err;
    // Remembered here because err is reused for the gigabit register.
    bool changed = err > 0;
    int bmsr = phy_read(phydev, MII_BMSR);
    if (bmsr < 0)
        return bmsr;
    // Only a PHY with extended status has the 1000BASE-T registers.
    if (!(bmsr & BMSR_ESTATEN))
        return changed;
    adv = linkmode_adv_to_mii_ctrl1000_t(phydev->advertising);
    err = phy_modify_changed(phydev, MII_CTRL1000, ADVERTISE_1000FULL | ADVERTISE_1000HALF, static_cast<u16>(adv));
    if (err < 0)
        return err;
    return changed || err > 0;
}

}  // namespace

int genphy_setup_forced(phy_device* phydev)
{
    // Pause is agreed through autonegotiation, so a forced link has none.
    phydev->pause = 0;
    phydev->asym_pause = 0;
    u16 ctl = mii_bmcr_encode_fixed(phydev->speed, phydev->duplex);
    // The mask is a complement: loopback, isolate and power-down survive and every other bit is
    // replaced. That clears BMCR_ANENABLE too, which is what turns autonegotiation off.
    return phy_modify(phydev, MII_BMCR, static_cast<u16>(~(BMCR_LOOPBACK | BMCR_ISOLATE | BMCR_PDOWN)), ctl);
}

int genphy_restart_aneg(phy_device* phydev)
{
    // Isolate is cleared in the same write, since an isolated PHY is cut off from the MAC.
    return phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, BMCR_ANENABLE | BMCR_ANRESTART);
}

// Avoids a needless restart, which would drop a working link. With restart false it still restarts
// if autonegotiation is disabled or the PHY is isolated.
int genphy_check_and_restart_aneg(phy_device* phydev, bool restart)
{
    if (!restart) {
        int ret = phy_read(phydev, MII_BMCR);
        if (ret < 0)
            return ret;
        if (!(ret & BMCR_ANENABLE) || (ret & BMCR_ISOLATE))
            restart = true;
    }
    return restart ? genphy_restart_aneg(phydev) : 0;
}

// Writes all settings first and restarts at most once at the end. The changed argument lets a
// driver report changes it made itself; each step can only turn it on.
int __genphy_config_aneg(phy_device* phydev, bool changed)
{
    int err = genphy_c45_an_config_eee_aneg(phydev);
    if (err < 0)
        return err;
    if (err > 0)
        changed = true;
    err = genphy_setup_master_slave(phydev);
    if (err < 0)
        return err;
    if (err)
        changed = true;
    // A forced link ends here: no advertisement is written and nothing is restarted.
    if (!phydev->autoneg)
        return genphy_setup_forced(phydev);
    err = genphy_config_advert(phydev);
    if (err < 0)
        return err;
    if (err)
        changed = true;
    return genphy_check_and_restart_aneg(phydev, changed);
}

// Counterpart of __genphy_config_aneg() for 1000BASE-X, where the advertisement register has a
// different bit layout and the usual mapping does not apply.
int genphy_c37_config_aneg(phy_device* phydev)
{
    if (!phydev->autoneg)
        return genphy_setup_forced(phydev);
    // The speed is fixed at 1000, so the 100 bit is cleared and the 1000 bit set.
    int err = phy_modify(phydev, MII_BMCR, BMCR_SPEED100, BMCR_SPEED1000);
    if (err)
        return err;
    lm_and(phydev->advertising, phydev->advertising, phydev->supported);
    u16 adv = 0;
    if (lm_test(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, phydev->advertising))
        adv |= ADVERTISE_1000XFULL;
    if (lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising))
        adv |= ADVERTISE_1000XPAUSE;
    if (lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising))
        adv |= ADVERTISE_1000XPSE_ASYM;
    // Half duplex is in the mask but never in adv, so it is not advertised.
    int changed = phy_modify_changed(phydev, MII_ADVERTISE,
                                     ADVERTISE_1000XFULL | ADVERTISE_1000XPAUSE | ADVERTISE_1000XHALF |
                                         ADVERTISE_1000XPSE_ASYM,
                                     adv);
    if (changed < 0)
        return changed;
    return genphy_check_and_restart_aneg(phydev, changed > 0);
}

// Withdraws the EEE modes marked broken. Returns a positive value if the register changed, and 0
// when nothing is marked.
int genphy_config_eee_advert(phy_device* phydev)
{
    if (!phydev->eee_broken_modes)
        return 0;
    int err = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, 60, static_cast<u16>(phydev->eee_broken_modes), 0);
    // A PHY without EEE fails the access; that is no error here.
    return err < 0 ? 0 : err;
}

int genphy_aneg_done(phy_device* phydev)
{
    int retval = phy_read(phydev, MII_BMSR);
    // Success is the raw status bit, so callers must test for nonzero and not for 1.
    return retval < 0 ? retval : (retval & BMSR_ANEGCOMPLETE);
}

// ---- Link and status ----

int genphy_update_link(phy_device* phydev)
{
    // Leaves link and autoneg_complete in phydev. The return value is only 0 or a read error; a
    // link that is down is not an error.
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0)
        return bmcr;
    // While autonegotiation restarts the status bits are stale.
    if (bmcr & BMCR_ANRESTART)
        goto done;
    {
        int status;
        // The link bit latches low: unless a polled link was up, a first read
        // showing the link up is trusted, else a second read gives the state.
        if (!phy_polling_mode(phydev) || !phydev->link) {
            status = phy_read(phydev, MII_BMSR);
            if (status < 0)
                return status;
            if (status & BMSR_LSTATUS)
                goto set;
        }
        // If the link was recorded as down, the first read may show an old latched drop and clears
        // it, so this one shows the present state. If a polled link was up, this is the only read,
        // so a short drop between two polls is still noticed.
        status = phy_read(phydev, MII_BMSR);
        if (status < 0)
            return status;
    set:
        phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
        phydev->autoneg_complete = (status & BMSR_ANEGCOMPLETE) ? 1 : 0;
        // The PHY may report a link before the negotiated mode is known; the link counts as up
        // only once autonegotiation completes.
        if (phydev->autoneg && !phydev->autoneg_complete)
            phydev->link = 0;
        return 0;
    }
done:
    phydev->link = 0;
    phydev->autoneg_complete = 0;
    return 0;
}

int genphy_read_master_slave(phy_device* phydev)
{
    // Both fields stay unknown if a read below fails, as the results are stored only at the end.
    phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
    phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
    int val = phy_read(phydev, MII_CTRL1000);
    if (val < 0)
        return val;
    u8 cfg;
    // With the enable bit set the role is forced and CTL1000_AS_MASTER selects it; otherwise only
    // a preference is configured. For example, the enable bit alone decodes as forced slave,
    // matching genphy_setup_master_slave().
    if (val & CTL1000_ENABLE_MASTER)
        cfg = (val & CTL1000_AS_MASTER) ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
    else
        cfg = (val & CTL1000_PREFER_MASTER) ? MASTER_SLAVE_CFG_MASTER_PREFERRED : MASTER_SLAVE_CFG_SLAVE_PREFERRED;
    val = phy_read(phydev, MII_STAT1000);
    if (val < 0)
        return val;
    u8 state;
    // A resolution fault outranks the link state. The resolved role has a meaning only while the
    // link is up.
    if (val & LPA_1000MSFAIL)
        state = MASTER_SLAVE_STATE_ERR;
    else if (phydev->link)
        state = (val & LPA_1000MSRES) ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
    else
        state = MASTER_SLAVE_STATE_UNKNOWN;
    phydev->master_slave_get = cfg;
    phydev->master_slave_state = state;
    return 0;
}

int genphy_read_lpa(phy_device* phydev)
{
    // A forced link learns nothing about its partner, so the whole mask is emptied.
    if (phydev->autoneg == 0) {
        lm_zero(phydev->lp_advertising);
        return 0;
    }
    // Only the bits that this function fills in are cleared, so partner modes obtained elsewhere
    // stay.
    if (!phydev->autoneg_complete) {
        static constexpr unsigned bits[] = {
            ETHTOOL_LINK_MODE_10baseT_Half_BIT,   ETHTOOL_LINK_MODE_10baseT_Full_BIT,
            ETHTOOL_LINK_MODE_100baseT_Half_BIT,  ETHTOOL_LINK_MODE_100baseT_Full_BIT,
            ETHTOOL_LINK_MODE_1000baseT_Half_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
            ETHTOOL_LINK_MODE_Autoneg_BIT,        ETHTOOL_LINK_MODE_Pause_BIT,
            ETHTOOL_LINK_MODE_Asym_Pause_BIT,
        };
        for (unsigned b : bits)
            lm_clear(b, phydev->lp_advertising);
        return 0;
    }
    if (phydev->is_gigabit_capable) {
        int lpagb = phy_read(phydev, MII_STAT1000);
        if (lpagb < 0)
            return lpagb;
        // Both ends insisted on the same clock role or could not settle it, so no gigabit link can
        // form. The partner modes are not updated, and genphy_read_status() passes -ENOLINK on.
        if (lpagb & LPA_1000MSFAIL) {
            // Read only to choose the message: a forced role points to a conflict of manual
            // settings.
            int adv = phy_read(phydev, MII_CTRL1000);
            if (adv < 0)
                return adv;
            if (adv & CTL1000_ENABLE_MASTER)
                phydev_err(phydev, "Master/Slave resolution failed, maybe conflicting manual settings?\n");
            else
                phydev_err(phydev, "Master/Slave resolution failed\n");
            return -ENOLINK;
        }
        mii_stat1000_mod_linkmode_lpa_t(phydev->lp_advertising, static_cast<u32>(lpagb));
    }
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0)
        return lpa;
    mii_lpa_mod_linkmode_lpa_t(phydev->lp_advertising, static_cast<u32>(lpa));
    return 0;
}

// Takes speed and duplex from the control register, as a forced link has no negotiated result. The
// 1000 bit is tested first, and neither speed bit means 10 Mbit/s.
int genphy_read_status_fixed(phy_device* phydev)
{
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0)
        return bmcr;
    phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    if (bmcr & BMCR_SPEED1000)
        phydev->speed = SPEED_1000;
    else if (bmcr & BMCR_SPEED100)
        phydev->speed = SPEED_100;
    else
        phydev->speed = SPEED_10;
    return 0;
}

int genphy_read_status(phy_device* phydev)
{
    // Saved first because genphy_update_link() overwrites phydev->link.
    int old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    // With autonegotiation on and the link up before and now nothing changed.
    if (phydev->autoneg == 1 && old_link && phydev->link)
        return 0;
    // Old results are reset before they are read again, so an unfinished negotiation leaves speed
    // and duplex unknown instead of stale. The master/slave values stay unsupported unless the PHY
    // is gigabit capable.
    phydev->master_slave_get = MASTER_SLAVE_CFG_UNSUPPORTED;
    phydev->master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
    phydev->speed = SPEED_UNKNOWN;
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->is_gigabit_capable) {
        err = genphy_read_master_slave(phydev);
        if (err < 0)
            return err;
    }
    err = genphy_read_lpa(phydev);
    if (err < 0)
        return err;
    // Three cases: a finished negotiation is resolved from both advertisements, a forced link is
    // read from the control register, and an unfinished negotiation keeps the unknown values.
    if (phydev->autoneg == 1 && phydev->autoneg_complete) {
        phy_resolve_aneg_linkmode(phydev);
    } else if (phydev->autoneg == 0) {
        err = genphy_read_status_fixed(phydev);
        if (err < 0)
            return err;
    }
    return 0;
}

// The 1000BASE-X version of genphy_read_status(). It sets changed to false only when an
// autonegotiated link was up and still is; a link that stays down also gives true. After an error
// from the link update, changed is not written.
int genphy_c37_read_status(phy_device* phydev, bool* changed)
{
    int old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    if (phydev->autoneg == 1 && old_link && phydev->link) {
        *changed = false;
        return 0;
    }
    *changed = true;
    // Speed is left alone here, unlike in genphy_read_status().
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->autoneg == 1 && phydev->autoneg_complete) {
        int lpa = phy_read(phydev, MII_LPA);
        if (lpa < 0)
            return lpa;
        // The partner register uses the 1000BASE-X layout, so it is decoded with the 1000X bits
        // and not by mii_lpa_mod_linkmode_lpa_t().
        lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->lp_advertising, lpa & LPA_LPACK);
        lm_mod(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, phydev->lp_advertising, lpa & ADVERTISE_1000XFULL);
        lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, phydev->lp_advertising, lpa & ADVERTISE_1000XPAUSE);
        lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->lp_advertising, lpa & ADVERTISE_1000XPSE_ASYM);
        phy_resolve_aneg_linkmode(phydev);
    } else if (phydev->autoneg == 0) {
        int bmcr = phy_read(phydev, MII_BMCR);
        if (bmcr < 0)
            return bmcr;
        phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    }
    return 0;
}

// ---- Reset, power, loopback ----

int genphy_soft_reset(phy_device* phydev)
{
    u16 res = BMCR_RESET;
    if (phydev->autoneg == 1)
        res |= BMCR_ANRESTART;
    int ret = phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, res);
    if (ret < 0)
        return ret;
    // A reset returns the control register to its defaults, which ends power-down, so the PHY no
    // longer counts as suspended.
    phydev->suspended = 0;
    // The reset bit clears itself when the reset is done. It is checked after sleeps of about 12.5
    // to 50 ms, for up to 600 ms.
    ret = phy_poll(phydev, MII_BMCR, [](int v) { return !(v & BMCR_RESET); }, 12501, 50000, 600000);
    if (ret) {
        phydev_err(phydev, "%s failed: %d\n", "phy_poll_reset", ret);
        return ret;
    }
    // Some PHYs need a moment after the reset bit clears.
    msleep(1);
    // The reset wiped the forced speed and duplex, so they are written again.
    if (!phydev->autoneg)
        return genphy_setup_forced(phydev);
    return 0;
}

// Only the power-down bit changes, so speed, duplex and autonegotiation settings are still in the
// register when genphy_resume() clears it.
int genphy_suspend(phy_device* phydev) { return phy_set_bits(phydev, MII_BMCR, BMCR_PDOWN); }

int genphy_resume(phy_device* phydev) { return phy_clear_bits(phydev, MII_BMCR, BMCR_PDOWN); }

int genphy_loopback(phy_device* phydev, bool enable)
{
    if (enable) {
        // This replaces the whole control register. Autonegotiation is thereby off, and the PHY
        // loops back at the speed and duplex now in phydev.
        u16 ctl = static_cast<u16>(BMCR_LOOPBACK | mii_bmcr_encode_fixed(phydev->speed, phydev->duplex));
        int ret = phy_write(phydev, MII_BMCR, ctl);
        if (ret < 0)
            return ret;
        // Waits up to 500 ms for the link, so that a caller can send test traffic as soon as this
        // returns 0.
        ret = phy_poll(phydev, MII_BMSR, [](int v) { return (v & BMSR_LSTATUS) != 0; }, 1251, 5000, 500000);
        if (ret) {
            phydev_err(phydev, "%s failed: %d\n", "genphy_loopback", ret);
            return ret;
        }
        return 0;
    }
    phy_modify(phydev, MII_BMCR, BMCR_LOOPBACK, 0);
    // Enabling loopback overwrote the autonegotiation or forced settings, so they are configured
    // anew.
    phy_config_aneg(phydev);
    return 0;
}

unsigned int genphy_handle_interrupt_no_ack(phy_device* phydev)
{
    // The status is not read here; the state machine is asked to run and picks up the change
    // itself.
    phy_trigger_machine(phydev);
    return 0;
}

// This and the write stub below are hooks for PHYs without MMD registers: they fail at once and
// never touch the bus.
int genphy_read_mmd_unsupported(phy_device*, int, u16) { return -EOPNOTSUPP; }
int genphy_write_mmd_unsupported(phy_device*, int, u16, u16) { return -EOPNOTSUPP; }

}  // namespace orvek
