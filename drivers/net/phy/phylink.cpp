// The phylink core: creation from the firmware node, the major
// (reconfiguration) path, the resolve work, start/stop/suspend/resume and PHY
// attachment.
//
// Locking: the state lock guards the link configuration, PHY state, attached
// PHY, current mode, PCS, interface, old link state and MAC-link-dropped
// flag; resolve holds it for its whole run and the MAC and PCS operations
// are called only with it held. Connect and disconnect take the PHY's lock
// first and the state lock second. The disable word changes with atomic bit
// operations; the resolve work is queued only while it is zero (resolve's
// own retrigger and the first bit of run-and-disable aside). The poll timer
// and the link interrupt only queue the work.
#include <initializer_list>

#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/jiffies.h>
#include <orvek/of.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "phylink_internal.h"

namespace orvek {

// Keeps a MAC's link in step with a PHY, a fixed-link description or a PCS. Creation reads the
// firmware node and settles on one of these three modes; start programs the MAC and PCS through
// the major configuration, then lets the resolve work run. Later events record what changed and
// queue that work, which computes one link state, compares it with the carrier (or the old link
// state when there is no netdev) and calls link up or link down on a difference. Stop and
// disconnect must come before destroy.
const phy_interface_t phylink_sfp_interface_preference[8] = {
    PHY_INTERFACE_MODE_25GBASER,  PHY_INTERFACE_MODE_USXGMII, PHY_INTERFACE_MODE_10GBASER,
    PHY_INTERFACE_MODE_5GBASER,   PHY_INTERFACE_MODE_2500BASEX, PHY_INTERFACE_MODE_SGMII,
    PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_100BASEX,
};
// The same modes as the array above in bit-set form, for masking against a MAC's or PHY's set. It
// is empty until phylink_init has run. The array goes from fast to slow: index 0 is 25GBASER,
// index 7 is 100BASEX.
unsigned long phylink_sfp_interfaces[PHY_INTERFACE_WORDS];

namespace {

bool phylink_iface_is_8023z(phy_interface_t i)
{
    return i == PHY_INTERFACE_MODE_1000BASEX || i == PHY_INTERFACE_MODE_2500BASEX;
}

bool phylink_autoneg_inband(unsigned int mode) { return mode == MLO_AN_INBAND; }

const char* phylink_pause_str(int pause)
{
    switch (pause & MLO_PAUSE_TXRX_MASK) {
    case MLO_PAUSE_TX | MLO_PAUSE_RX:
        return "rx/tx";
    case MLO_PAUSE_TX:
        return "tx";
    case MLO_PAUSE_RX:
        return "rx";
    default:
        return "off";
    }
}

// Clearing first keeps the bits beyond PHY_LINKMODE_NBITS in the last word at zero, which matters
// to helpers such as lm_empty and lm_subset that compare whole words.
void lm_fill(unsigned long* m)
{
    lm_zero(m);
    for (unsigned b = 0; b < PHY_LINKMODE_NBITS; b++)
        lm_set(b, m);
}

void lm_add(unsigned long* m, std::initializer_list<unsigned> bits)
{
    for (unsigned b : bits)
        lm_set(b, m);
}

// ---- Creation: the in-band and fixed-link forms of the firmware node ----

void phylink_inband_modes(unsigned long* s, phy_interface_t iface, bool* ok)
{
    const std::initializer_list<unsigned> base_t = {
        ETHTOOL_LINK_MODE_10baseT_Half_BIT,   ETHTOOL_LINK_MODE_10baseT_Full_BIT,
        ETHTOOL_LINK_MODE_100baseT_Half_BIT,  ETHTOOL_LINK_MODE_100baseT_Full_BIT,
        ETHTOOL_LINK_MODE_1000baseT_Half_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT};
    *ok = true;
    // Modes are added to what s already holds. An interface without an in-band form leaves s as it
    // was and sets ok to false, which phylink_parse_mode turns into -EINVAL.
    switch (iface) {
    case PHY_INTERFACE_MODE_SGMII: case PHY_INTERFACE_MODE_RGMII: case PHY_INTERFACE_MODE_RGMII_ID:
    case PHY_INTERFACE_MODE_RGMII_RXID: case PHY_INTERFACE_MODE_RGMII_TXID: case PHY_INTERFACE_MODE_RTBI:
    case PHY_INTERFACE_MODE_PSGMII: case PHY_INTERFACE_MODE_QSGMII: case PHY_INTERFACE_MODE_QUSGMII:
        lm_add(s, base_t);
        break;
    case PHY_INTERFACE_MODE_1000BASEX:
        lm_set(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, s);
        break;
    case PHY_INTERFACE_MODE_2500BASEX:
        lm_set(ETHTOOL_LINK_MODE_2500baseX_Full_BIT, s);
        break;
    case PHY_INTERFACE_MODE_5GBASER:
        lm_set(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, s);
        break;
    case PHY_INTERFACE_MODE_25GBASER:
        // Falls into the 10G group, so 25GBASER ends up with its three 25G modes plus the base-T
        // set and the 10G, 5G, 2.5G and 1G modes below.
        lm_add(s, {ETHTOOL_LINK_MODE_25000baseCR_Full_BIT, ETHTOOL_LINK_MODE_25000baseKR_Full_BIT,
                   ETHTOOL_LINK_MODE_25000baseSR_Full_BIT});
        [[fallthrough]];
    case PHY_INTERFACE_MODE_10GBASER: case PHY_INTERFACE_MODE_USXGMII: case PHY_INTERFACE_MODE_10GKR:
        lm_add(s, base_t);
        lm_add(s, {ETHTOOL_LINK_MODE_10000baseT_Full_BIT, ETHTOOL_LINK_MODE_2500baseX_Full_BIT,
                   ETHTOOL_LINK_MODE_1000baseKX_Full_BIT, ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT,
                   ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, ETHTOOL_LINK_MODE_1000baseX_Full_BIT,
                   ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, ETHTOOL_LINK_MODE_10000baseSR_Full_BIT,
                   ETHTOOL_LINK_MODE_10000baseLR_Full_BIT, ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT,
                   ETHTOOL_LINK_MODE_10000baseER_Full_BIT, ETHTOOL_LINK_MODE_2500baseT_Full_BIT,
                   ETHTOOL_LINK_MODE_5000baseT_Full_BIT});
        break;
    case PHY_INTERFACE_MODE_XLGMII:
        lm_add(s, {ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT,
                   ETHTOOL_LINK_MODE_40000baseSR4_Full_BIT, ETHTOOL_LINK_MODE_40000baseLR4_Full_BIT,
                   ETHTOOL_LINK_MODE_25000baseCR_Full_BIT, ETHTOOL_LINK_MODE_25000baseKR_Full_BIT,
                   ETHTOOL_LINK_MODE_25000baseSR_Full_BIT, ETHTOOL_LINK_MODE_50000baseCR2_Full_BIT,
                   ETHTOOL_LINK_MODE_50000baseKR2_Full_BIT, ETHTOOL_LINK_MODE_50000baseSR2_Full_BIT,
                   ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT,
                   ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT, ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT,
                   ETHTOOL_LINK_MODE_50000baseKR_Full_BIT, ETHTOOL_LINK_MODE_50000baseSR_Full_BIT,
                   ETHTOOL_LINK_MODE_50000baseCR_Full_BIT, ETHTOOL_LINK_MODE_50000baseLR_ER_FR_Full_BIT,
                   ETHTOOL_LINK_MODE_50000baseDR_Full_BIT, ETHTOOL_LINK_MODE_100000baseKR2_Full_BIT,
                   ETHTOOL_LINK_MODE_100000baseSR2_Full_BIT, ETHTOOL_LINK_MODE_100000baseCR2_Full_BIT,
                   ETHTOOL_LINK_MODE_100000baseLR2_ER2_FR2_Full_BIT, ETHTOOL_LINK_MODE_100000baseDR2_Full_BIT});
        break;
    default:
        *ok = false;
        break;
    }
}

// Chooses the configured mode. The structure was zeroed at creation, so without a fixed-link or
// in-band request the mode stays 0, which is the PHY mode. A fixed link is recognised either as a
// child node or as a property of the same name.
int phylink_parse_mode(phylink* pl, const fwnode_handle* fwnode)
{
    fwnode_handle* dn = fwnode ? fwnode_get_named_child_node(fwnode, "fixed-link") : nullptr;
    if (dn || (fwnode && fwnode_property_present(fwnode, "fixed-link")))
        pl->cfg_link_an_mode = MLO_AN_FIXED;
    fwnode_handle_put(dn);

    const char* managed;
    // The order of the tests matters: managed is compared only after the read has succeeded and
    // set it.
    bool inband = fwnode && fwnode_property_read_string(fwnode, "managed", &managed) == 0 &&
                  strcmp(managed, "in-band-status") == 0;
    // The MAC's configuration can force in-band mode even when the firmware node doesn't ask for
    // it.
    if (!inband && !pl->config->ovr_an_inband)
        return 0;
    if (pl->cfg_link_an_mode == MLO_AN_FIXED) {
        phylink_err(pl, "can't use both fixed-link and in-band-status\n");
        return -EINVAL;
    }
    // Drops the wide set that phylink_create validated, and starts again from the modes that the
    // in-band interface can carry.
    lm_zero(pl->supported);
    lm_add(pl->supported, {ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_MII_BIT, ETHTOOL_LINK_MODE_Pause_BIT,
                           ETHTOOL_LINK_MODE_Asym_Pause_BIT});
    bool ok;
    phylink_inband_modes(pl->supported, pl->link_config.interface, &ok);
    if (!ok) {
        phylink_err(pl, "incorrect link mode %s for in-band status\n", phy_modes(pl->link_config.interface));
        return -EINVAL;
    }
    lm_copy(pl->link_config.advertising, pl->supported);
    if (phylink_validate(pl, pl->supported, &pl->link_config)) {
        phylink_err(pl, "failed to validate link configuration for in-band status\n");
        return -EINVAL;
    }
    // Set last, so a refused interface or a failed validation returns with the mode untouched.
    pl->cfg_link_an_mode = MLO_AN_INBAND;
    return 0;
}

// Reads the child-node form. Speed is required; a missing full-duplex property means half duplex.
// The pause properties go into the partner's advertisement, because phylink_get_fixed_state later
// works out pause as if it had been negotiated.
int phylink_parse_fixedlink_node(phylink* pl, fwnode_handle* fixed)
{
    u32 speed;
    int ret = fwnode_property_read_u32_array(fixed, "speed", &speed, 1);
    if (ret)
        return ret;
    pl->link_config.speed = int(speed);
    pl->link_config.duplex = fwnode_property_present(fixed, "full-duplex") ? DUPLEX_FULL : DUPLEX_HALF;
    if (fwnode_property_present(fixed, "pause"))
        lm_set(ETHTOOL_LINK_MODE_Pause_BIT, pl->link_config.lp_advertising);
    if (fwnode_property_present(fixed, "asym-pause"))
        lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, pl->link_config.lp_advertising);
    gpio_desc* desc = fwnode_gpiod_get_index(fixed, "link", 0, GPIOD_IN, "?");
    // Only a GPIO that isn't ready yet stops creation, so that the probe can be retried. With
    // another error the link simply has no GPIO.
    if (!IS_ERR(desc))
        pl->link_gpio = desc;
    else if (PTR_ERR(desc) == -EPROBE_DEFER)
        return -EPROBE_DEFER;
    return 0;
}

// Fills link_config from either form of fixed-link, then narrows the supported modes to the one
// that matches.
int phylink_parse_fixedlink(phylink* pl, const fwnode_handle* fwnode)
{
    fwnode_handle* fixed = fwnode_get_named_child_node(fwnode, "fixed-link");
    if (fixed) {
        int ret = phylink_parse_fixedlink_node(pl, fixed);
        fwnode_handle_put(fixed);
        if (ret)
            return ret;
    } else {
        u32 prop[5];
        // A null buffer asks for the number of cells. The property form needs exactly five; <0 1
        // 1000 1 0> gives full duplex, 1000 Mb/s, pause set and asymmetric pause clear. Cell 0
        // isn't used here.
        int count = fwnode_property_read_u32_array(fwnode, "fixed-link", nullptr, 0);
        if (count != 5 || fwnode_property_read_u32_array(fwnode, "fixed-link", prop, 5)) {
            phylink_err(pl, "broken fixed-link?\n");
            return -EINVAL;
        }
        pl->link_config.duplex = prop[1] ? DUPLEX_FULL : DUPLEX_HALF;
        pl->link_config.speed = int(prop[2]);
        if (prop[3])
            lm_set(ETHTOOL_LINK_MODE_Pause_BIT, pl->link_config.lp_advertising);
        if (prop[4])
            lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, pl->link_config.lp_advertising);
    }
    if (pl->link_config.speed > SPEED_1000 && pl->link_config.duplex != DUPLEX_FULL)
        phylink_warn(pl, "fixed link specifies half duplex for %dMbps link?\n", pl->link_config.speed);

    // Starts from every mode and lets validation cut the set down to what the MAC can do. The
    // speed and duplex are then looked up in that result, so a fixed speed that the MAC doesn't
    // support finds no entry.
    lm_fill(pl->supported);
    lm_copy(pl->link_config.advertising, pl->supported);
    phylink_validate(pl, pl->supported, &pl->link_config);
    const phy_setting* s = phy_lookup_setting(pl->link_config.speed, pl->link_config.duplex, pl->supported, true);

    // Keeps just the pause and autoneg bits of the validated set, then adds MII and the matched
    // speed. A 1000 full link therefore has one speed mode in supported, and the same mode is put
    // in the partner's set.
    unsigned long mask[PHY_LINKMODE_WORDS] = {};
    lm_add(mask, {ETHTOOL_LINK_MODE_Pause_BIT, ETHTOOL_LINK_MODE_Asym_Pause_BIT, ETHTOOL_LINK_MODE_Autoneg_BIT});
    lm_and(pl->supported, pl->supported, mask);
    lm_set(ETHTOOL_LINK_MODE_MII_BIT, pl->supported);
    if (s) {
        lm_set(s->bit, pl->supported);
        lm_set(s->bit, pl->link_config.lp_advertising);
    } else {
        // An unknown speed only draws a warning: creation goes on with no speed mode in the
        // supported set.
        phylink_warn(pl, "fixed link %s duplex %dMbps not recognised\n",
                     pl->link_config.duplex == DUPLEX_FULL ? "full" : "half", pl->link_config.speed);
    }
    // Advertising was copied while supported was still full, so it has to be cut to the narrowed
    // set.
    lm_and(pl->link_config.advertising, pl->link_config.advertising, pl->supported);
    pl->link_config.link = 1;
    pl->link_config.an_complete = 1;
    return 0;
}

int phylink_register_sfp(phylink* pl, const fwnode_handle* fwnode)
{
    if (!fwnode)
        return 0;
    sfp_bus* bus = sfp_bus_find_fwnode(fwnode);
    if (IS_ERR(bus)) {
        phylink_err(pl, "unable to attach SFP bus: %pe\n", bus);
        return int(PTR_ERR(bus));
    }
    pl->sfp_bus = bus;
    int ret = sfp_bus_add_upstream(bus, pl, &sfp_phylink_ops);
    // Releases the reference taken by the lookup, whether or not the upstream registration
    // succeeded.
    sfp_bus_put(bus);
    return ret;
}

// ---- The resolve work and its triggers ----

void phylink_apply_manual_flow(phylink* pl, phylink_link_state* state)
{
    // Without autoneg there is no negotiated pause. If the user has also turned off pause autoneg,
    // the configured tx and rx bits replace whatever was resolved: with link_config.pause at
    // MLO_PAUSE_TX, the result is tx only, whatever the partner offers.
    if (!lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, state->advertising))
        state->pause &= ~MLO_PAUSE_AN;
    if (!(pl->link_config.pause & MLO_PAUSE_AN))
        state->pause = pl->link_config.pause;
}

// A PCS that sets neg_mode gets the PHYLINK_PCS_NEG value; the others get the plain MLO_AN mode.
// Calls that pass a mode to the PCS must go through here, as the two number spaces differ.
unsigned int phylink_pcs_mode_for(phylink* pl, phylink_pcs* pcs)
{
    return pcs->neg_mode ? pl->pcs_neg_mode : pl->cur_link_an_mode;
}

// Takes the state by value and adjusts only local copies of speed, duplex and rx pause, so the log
// message still shows the media side.
void phylink_link_up(phylink* pl, phylink_link_state link_state)
{
    int speed = link_state.speed, duplex = link_state.duplex;
    bool rx_pause = link_state.pause & MLO_PAUSE_RX;
    switch (link_state.rate_matching) {
    // The PHY converts between media and interface speed and holds the MAC back with pause frames.
    // For 1000 Mb/s media over 10GBASER, the MAC is told 10000 full with rx pause on, while the
    // log says 1Gbps.
    case RATE_MATCH_PAUSE:
        speed = phylink_interface_max_speed(link_state.interface);
        duplex = DUPLEX_FULL;
        rx_pause = true;
        break;
    // Here the PHY throttles the MAC by carrier sense, which works only in half duplex.
    case RATE_MATCH_CRS:
        speed = phylink_interface_max_speed(link_state.interface);
        duplex = DUPLEX_HALF;
        break;
    default:
        break;
    }
    // Remembered so that phylink_link_down can name the interface the link came up with, even
    // after link_config has moved on.
    pl->cur_interface = link_state.interface;
    phylink_pcs* pcs = pl->pcs;
    if (pcs && pcs->ops && pcs->ops->pcs_link_up)
        pcs->ops->pcs_link_up(pcs, phylink_pcs_mode_for(pl, pcs), pl->cur_interface, speed, duplex);
    pl->mac_ops->mac_link_up(pl->config, pl->phydev, pl->cur_link_an_mode, pl->cur_interface, speed, duplex,
                             link_state.pause & MLO_PAUSE_TX, rx_pause);
    // The carrier goes on last, when PCS and MAC are both set up, so the network stack doesn't
    // transmit into a half-configured path.
    if (pl->netdev)
        netif_carrier_on(pl->netdev);
    phylink_info(pl, "Link is Up - %s/%s - flow control %s\n", phy_speed_to_str(link_state.speed),
                 phy_duplex_to_str(unsigned(link_state.duplex)), phylink_pause_str(link_state.pause));
}

// The single place that decides whether the link is up. It builds a fresh state from the mode's
// source, reconfigures if the interface changed, then reports a difference between that state and
// the current one. A link that has to go down and come back does so over two runs, the first of
// which queues the second.
void phylink_resolve(work_struct* w)
{
    phylink* pl = container_of(w, phylink, resolve);
    phylink_link_state link_state = {};
    bool mac_config = false, retrigger = false;

    mutex_guard g(&pl->state_mutex);
    bool cur_link_state = pl->netdev ? netif_carrier_ok(pl->netdev) : pl->old_link_state;

    // Being disabled outranks a recorded drop: the link is forced down and no second run is
    // queued.
    if (pl->phylink_disable_state) {
        pl->mac_link_dropped = false;
        link_state.link = 0;
    } else if (pl->mac_link_dropped) {
        link_state.link = 0;
        retrigger = true;
    } else {
        switch (pl->cur_link_an_mode) {
        case MLO_AN_PHY:
            // PHY mode trusts the snapshot that phylink_phy_change stored. The interface is looked
            // at only when the link is up, so a PHY that is down can't cause a reconfiguration.
            link_state = pl->phy_state;
            phylink_apply_manual_flow(pl, &link_state);
            mac_config = link_state.link;
            break;
        case MLO_AN_FIXED:
            phylink_get_fixed_state(pl, &link_state);
            mac_config = link_state.link;
            break;
        case MLO_AN_INBAND:
            phylink_mac_pcs_get_state(pl, &link_state);
            // A PCS may latch a link failure until it is read. If the link was up, the loss is
            // reported and checked again in the next run; if it was already down, a second read
            // gets past the stale latch to the present state.
            if (!link_state.link) {
                if (cur_link_state)
                    retrigger = true;
                else
                    phylink_mac_pcs_get_state(pl, &link_state);
            }
            // With a PHY behind the PCS both must report link, so the media side going down takes
            // the whole link down.
            if (pl->phydev)
                link_state.link &= pl->phy_state.link;
            if (pl->phydev && pl->phy_state.link) {
                // The PCS state was read for the old interface and says nothing about the new one.
                // The link is held down for this run, the code below reconfigures, and the
                // retrigger reads the PCS again.
                if (link_state.interface != pl->phy_state.interface) {
                    retrigger = true;
                    link_state.link = 0;
                }
                link_state.interface = pl->phy_state.interface;
                // With rate matching the PCS knows only the interface speed, so the media speed
                // and duplex come from the PHY.
                if (pl->phy_state.rate_matching) {
                    link_state.rate_matching = pl->phy_state.rate_matching;
                    link_state.speed = pl->phy_state.speed;
                    link_state.duplex = pl->phy_state.duplex;
                }
                link_state.pause = pl->phy_state.pause;
                mac_config = true;
            }
            phylink_apply_manual_flow(pl, &link_state);
            break;
        }
    }

    // Suppose the link is up in PHY mode and the PHY moves from SGMII to 2500BASEX. The link goes
    // down under SGMII, the major configuration sets up 2500BASEX, and because cur_link_state is
    // now false the comparison below brings the link up again in the same run.
    if (mac_config && link_state.interface != pl->link_config.interface) {
        if (cur_link_state) {
            phylink_link_down(pl);
            cur_link_state = false;
        }
        phylink_major_config(pl, false, &link_state);
        pl->link_config.interface = link_state.interface;
    }
    // Nothing is called when the state is unchanged, so repeated polls and spurious interrupts
    // cause no MAC calls. old_link_state is what the next run compares with when there is no
    // netdev.
    if (bool(link_state.link) != cur_link_state) {
        pl->old_link_state = link_state.link;
        if (!link_state.link)
            phylink_link_down(pl);
        else
            phylink_link_up(pl, link_state);
    }
    // The flag is cleared before queueing, or the next run would force the link down again without
    // end.
    if (!link_state.link && retrigger) {
        pl->mac_link_dropped = false;
        queue_work(system_power_efficient_wq, &pl->resolve);
    }
}

void phylink_fixed_poll(timer* t)
{
    phylink* pl = container_of(t, phylink, link_poll);
    // The timer arms itself again on each expiry, so polling goes on once a second until
    // timer_delete_sync stops it.
    mod_timer(t, jiffies + HZ);
    phylink_run_resolve(pl);
}

irqreturn_t phylink_link_handler(int, void* data)
{
    phylink_run_resolve(static_cast<phylink*>(data));
    return IRQ_RET_HANDLED;
}

// Installed as the PHY's link callback. It copies the PHY's result into phy_state under the state
// lock, so that resolve sees a consistent set, then queues resolve after the lock is released.
void phylink_phy_change(phy_device* phydev, bool up)
{
    phylink* pl = phydev->phylink;
    bool tx_pause, rx_pause;
    phy_get_pause(phydev, &tx_pause, &rx_pause);
    {
        mutex_guard g(&pl->state_mutex);
        pl->phy_state.speed = phydev->speed;
        pl->phy_state.duplex = phydev->duplex;
        pl->phy_state.rate_matching = phydev->rate_matching;
        pl->phy_state.pause = 0;
        if (tx_pause)
            pl->phy_state.pause |= MLO_PAUSE_TX;
        if (rx_pause)
            pl->phy_state.pause |= MLO_PAUSE_RX;
        pl->phy_state.interface = phydev->interface;
        pl->phy_state.link = up;
    }
    phylink_run_resolve(pl);
}

// A fixed link has no PHY, and neither do 1000BASEX and 2500BASEX with in-band signalling, where
// the PCS talks to the far end directly. In-band SGMII still expects one.
bool phylink_expects_phy_mode(const phylink* pl)
{
    return !(pl->cfg_link_an_mode == MLO_AN_FIXED ||
             (pl->cfg_link_an_mode == MLO_AN_INBAND && phylink_iface_is_8023z(pl->link_config.interface)));
}

}  // namespace

const char* phylink_an_mode_str(unsigned int mode)
{
    static const char* const modestr[] = {"phy", "fixed", "inband"};
    // The table follows the numeric order of the MLO_AN modes; a value of 3 or more gives
    // "unknown" rather than a read past the end.
    return mode < 3 ? modestr[mode] : "unknown";
}

// For the SGMII family the mode alone decides. For 1000BASEX and 2500BASEX the advertised Autoneg
// bit counts too: in-band with Autoneg gives INBAND_ENABLED, in-band without it gives
// INBAND_DISABLED. Other interfaces have no in-band negotiation and give NONE.
unsigned int phylink_pcs_neg_mode(unsigned int mode, phy_interface_t interface, const unsigned long* advertising)
{
    switch (interface) {
    case PHY_INTERFACE_MODE_SGMII: case PHY_INTERFACE_MODE_QSGMII: case PHY_INTERFACE_MODE_USXGMII:
    case PHY_INTERFACE_MODE_QUSGMII:
        return phylink_autoneg_inband(mode) ? PHYLINK_PCS_NEG_INBAND_ENABLED : PHYLINK_PCS_NEG_OUTBAND;
    case PHY_INTERFACE_MODE_1000BASEX: case PHY_INTERFACE_MODE_2500BASEX:
        if (!phylink_autoneg_inband(mode))
            return PHYLINK_PCS_NEG_OUTBAND;
        return lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, advertising) ? PHYLINK_PCS_NEG_INBAND_ENABLED
                                                                     : PHYLINK_PCS_NEG_INBAND_DISABLED;
    default:
        return PHYLINK_PCS_NEG_NONE;
    }
}

// Does nothing unless a PCS is present, Autoneg is advertised, the interface is 1000BASEX or
// 2500BASEX and the current mode is in-band. Callers can therefore request a restart without
// checking these first.
void phylink_pcs_an_restart(phylink* pl)
{
    if (pl->pcs && lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, pl->link_config.advertising) &&
        phylink_iface_is_8023z(pl->link_config.interface) && phylink_autoneg_inband(pl->cur_link_an_mode))
        pl->pcs->ops->pcs_an_restart(pl->pcs);
}

namespace {

// Line rate in megabaud with coding overhead included: 1000 Mb/s with 8b/10b gives 1000 * 10 / 8 =
// 1250, and 10000 Mb/s with 64b/66b gives 10312.5, rounded to 10313. Zero means no rate is known,
// and the caller then leaves the SFP side alone.
unsigned int phylink_signal_rate(phy_interface_t i)
{
    switch (i) {
    case PHY_INTERFACE_MODE_SGMII: case PHY_INTERFACE_MODE_1000BASEX:
        return 1250;
    case PHY_INTERFACE_MODE_2500BASEX:
        return 3125;
    case PHY_INTERFACE_MODE_5GBASER:
        return 5156;
    case PHY_INTERFACE_MODE_10GBASER:
        return 10313;
    default:
        return 0;
    }
}

}  // namespace

// Reprograms MAC and PCS for an interface. The order is the contract with the drivers: select the
// PCS, prepare the MAC, swap the PCS, configure MAC then PCS, restart negotiation if needed, and
// finish the MAC. The link should be down when this runs; resolve takes it down first.
void phylink_major_config(phylink* pl, bool restart, const phylink_link_state* state)
{
    phylink_pcs* pcs = nullptr;
    bool pcs_changed = false;

    pl->pcs_neg_mode = phylink_pcs_neg_mode(pl->cur_link_an_mode, state->interface, state->advertising);
    if (pl->using_mac_select_pcs) {
        pcs = pl->mac_ops->mac_select_pcs(pl->config, state->interface);
        if (IS_ERR(pcs)) {
            phylink_err(pl, "mac_select_pcs unexpectedly failed: %pe\n", pcs);
            return;
        }
        // A null answer from the MAC counts as no change, so a PCS that is already attached stays
        // in use.
        pcs_changed = pcs && pl->pcs != pcs;
    }
    // Polling stops while the hardware is being reprogrammed and is armed again at the end.
    // Waiting for the timer with the state lock held can't deadlock, as its handler only queues
    // work.
    if (pl->cfg_link_an_mode == MLO_AN_INBAND)
        timer_delete_sync(&pl->link_poll);
    if (pl->mac_ops->mac_prepare) {
        int err = pl->mac_ops->mac_prepare(pl->config, pl->cur_link_an_mode, state->interface);
        if (err < 0) {
            phylink_err(pl, "mac_prepare failed: %pe\n", ERR_PTR(err));
            return;
        }
    }
    if (pcs_changed) {
        if (pl->pcs && pl->pcs->ops && pl->pcs->ops->pcs_disable)
            pl->pcs->ops->pcs_disable(pl->pcs);
        // The back pointer is what phylink_pcs_change follows. Clearing it on the old PCS makes
        // its late events harmless, and setting it on the new one directs events here.
        if (pl->pcs)
            pl->pcs->phylink = nullptr;
        pcs->phylink = pl;
        pl->pcs = pcs;
    }
    if (pl->pcs && pl->pcs->ops->pcs_pre_config)
        pl->pcs->ops->pcs_pre_config(pl->pcs, state->interface);

    // The MAC gets a copy with link, speed, duplex and partner modes blanked, because they aren't
    // settled yet. The final speed, duplex and pause arrive through mac_link_up.
    phylink_link_state st = *state;
    lm_zero(st.lp_advertising);
    st.speed = PHYLINK_SPEED_UNKNOWN;
    st.duplex = DUPLEX_UNKNOWN;
    st.link = 0;
    st.an_complete = 0;
    pl->mac_ops->mac_config(pl->config, pl->cur_link_an_mode, &st);

    if (pl->pcs && pl->pcs->ops->pcs_post_config)
        pl->pcs->ops->pcs_post_config(pl->pcs, state->interface);
    // Enabled on a swap, and also at start with an unchanged PCS, because phylink_stop disabled
    // it.
    if ((pl->pcs_state == PCS_STATE_STARTING || pcs_changed) && pl->pcs && pl->pcs->ops->pcs_enable)
        pl->pcs->ops->pcs_enable(pl->pcs);
    if (pl->pcs) {
        int err = pl->pcs->ops->pcs_config(pl->pcs, phylink_pcs_mode_for(pl, pl->pcs), state->interface,
                                           state->advertising, pl->link_config.pause & MLO_PAUSE_AN);
        if (err < 0)
            phylink_err(pl, "pcs_config failed: %pe\n", ERR_PTR(err));
        else if (err > 0)
            restart = true;
    }
    if (restart)
        phylink_pcs_an_restart(pl);
    if (pl->mac_ops->mac_finish) {
        int err = pl->mac_ops->mac_finish(pl->config, pl->cur_link_an_mode, state->interface);
        if (err < 0)
            phylink_err(pl, "mac_finish failed: %pe\n", ERR_PTR(err));
    }
    if (pl->sfp_bus) {
        unsigned int rate = phylink_signal_rate(state->interface);
        if (rate)
            sfp_upstream_set_signal_rate(pl->sfp_bus, rate);
    }
    // Only a PCS that asks for polling, in in-band mode, gets the timer; others are expected to
    // report changes through phylink_pcs_change.
    if (pl->pcs && pl->pcs->poll && pl->cfg_link_an_mode == MLO_AN_INBAND)
        mod_timer(&pl->link_poll, jiffies + HZ);
}

// Applies a changed in-band advertisement without a full reconfiguration. While stopped it writes
// nothing, since the next start programs the PCS from link_config anyway. A negative PCS result
// goes to the caller; a positive one restarts negotiation.
int phylink_change_inband_advert(phylink* pl)
{
    if (test_bit(PHYLINK_DISABLE_STOPPED, &pl->phylink_disable_state))
        return 0;
    pl->pcs_neg_mode =
        phylink_pcs_neg_mode(pl->cur_link_an_mode, pl->link_config.interface, pl->link_config.advertising);
    if (!pl->pcs)
        return 0;
    int ret = pl->pcs->ops->pcs_config(pl->pcs, phylink_pcs_mode_for(pl, pl->pcs), pl->link_config.interface,
                                       pl->link_config.advertising, pl->link_config.pause & MLO_PAUSE_AN);
    if (ret < 0)
        return ret;
    if (ret > 0)
        phylink_pcs_an_restart(pl);
    return 0;
}

void phylink_mac_pcs_get_state(phylink* pl, phylink_link_state* state)
{
    lm_copy(state->advertising, pl->link_config.advertising);
    lm_zero(state->lp_advertising);
    state->interface = pl->link_config.interface;
    state->rate_matching = pl->link_config.rate_matching;
    // With Autoneg the PCS has to find speed, duplex and pause, so they start as unknown. Without
    // it, the configured values stand unless the PCS changes them.
    if (lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, state->advertising)) {
        state->speed = PHYLINK_SPEED_UNKNOWN;
        state->duplex = DUPLEX_UNKNOWN;
        state->pause = 0;
    } else {
        state->speed = pl->link_config.speed;
        state->duplex = pl->link_config.duplex;
        state->pause = pl->link_config.pause;
    }
    state->an_complete = 0;
    // Link starts at 1 and the PCS is expected to clear it when there is none. Without a PCS
    // nothing can confirm the link, so it reads as down.
    state->link = 1;
    if (pl->pcs)
        pl->pcs->ops->pcs_get_state(pl->pcs, state);
    else
        state->link = 0;
}

void phylink_resolve_an_pause(phylink_link_state* state)
{
    // Pause frames exist only in full duplex, so with half or unknown duplex the pause bits stay
    // as they are.
    if (state->duplex != DUPLEX_FULL)
        return;
    bool tx_pause, rx_pause;
    linkmode_resolve_pause(state->advertising, state->lp_advertising, &tx_pause, &rx_pause);
    if (tx_pause)
        state->pause |= MLO_PAUSE_TX;
    if (rx_pause)
        state->pause |= MLO_PAUSE_RX;
}

void phylink_get_fixed_state(phylink* pl, phylink_link_state* state)
{
    *state = pl->link_config;
    // A MAC callback takes precedence over the GPIO; with neither, the link stays at the 1 set
    // during parsing. A negative GPIO read is an error and counts as link down.
    if (pl->config->get_fixed_state)
        pl->config->get_fixed_state(pl->config, state);
    else if (pl->link_gpio)
        state->link = gpiod_get_value_cansleep(pl->link_gpio) > 0;
    // Cleared because the copy carries the configured pause bits, while the result should come
    // only from the two advertisements.
    state->pause = 0;
    phylink_resolve_an_pause(state);
}

// Builds the starting state for the current mode and runs the major configuration with it. Used by
// start and resume, which hold the state lock around it.
void phylink_mac_initial_config(phylink* pl, bool force_restart)
{
    phylink_link_state state;
    switch (pl->cur_link_an_mode) {
    case MLO_AN_PHY:
        state = pl->phy_state;
        break;
    case MLO_AN_FIXED:
        phylink_get_fixed_state(pl, &state);
        break;
    case MLO_AN_INBAND:
        state = pl->link_config;
        // SGMII in-band signalling carries no pause information, so no pause is claimed here until
        // a PHY supplies it.
        if (state.interface == PHY_INTERFACE_MODE_SGMII)
            state.pause = 0;
        break;
    default:
        return;
    }
    state.link = 0;
    phylink_apply_manual_flow(pl, &state);
    phylink_major_config(pl, force_restart, &state);
}

// Mirror image of link up: the carrier goes off first, so the stack stops sending before the MAC
// is told.
void phylink_link_down(phylink* pl)
{
    if (pl->netdev)
        netif_carrier_off(pl->netdev);
    pl->mac_ops->mac_link_down(pl->config, pl->cur_link_an_mode, pl->cur_interface);
    phylink_info(pl, "Link is Down\n");
}

void phylink_run_resolve(phylink* pl)
{
    if (!pl->phylink_disable_state)
        queue_work(system_power_efficient_wq, &pl->resolve);
}

// Sets a disable bit and waits until the link is really down. If no bit was set before, resolve is
// queued once by hand, because phylink_run_resolve would now refuse; that run sees the bit and
// takes the link down. If another bit was already set, no run is needed. The caller must not hold
// the state lock, which resolve takes.
void phylink_run_resolve_and_disable(phylink* pl, unsigned bit)
{
    unsigned long state = pl->phylink_disable_state;
    set_bit(bit, &pl->phylink_disable_state);
    if (state == 0) {
        queue_work(system_power_efficient_wq, &pl->resolve);
        flush_work(&pl->resolve);
    }
}

void phylink_enable_and_run_resolve(phylink* pl, unsigned bit)
{
    clear_bit(bit, &pl->phylink_disable_state);
    phylink_run_resolve(pl);
}

// ---- Creation and destruction ----

phylink* phylink_create(phylink_config* config, const fwnode_handle* fwnode, phy_interface_t iface,
                        const phylink_mac_operations* mac_ops)
{
    // An empty set would leave validation with no interface to accept, so it is refused before
    // anything is allocated.
    if (phy_interface_empty(config->supported_interfaces)) {
        dev_err(config->dev, "phylink: error: empty supported_interfaces\n");
        return ERR_PTR<phylink>(-EINVAL);
    }
    bool using_mac_select_pcs = false;
    // A trial call with no interface finds out whether the MAC really implements PCS selection: an
    // -EOPNOTSUPP answer leaves the feature off, and the major configuration then never asks for a
    // PCS.
    if (mac_ops->mac_select_pcs &&
        mac_ops->mac_select_pcs(config, PHY_INTERFACE_MODE_NA) != ERR_PTR<phylink_pcs>(-EOPNOTSUPP))
        using_mac_select_pcs = true;

    auto* pl = static_cast<phylink*>(kzalloc(sizeof(phylink), GFP_KERNEL));
    if (!pl)
        return ERR_PTR<phylink>(-ENOMEM);
    mutex_init(&pl->state_mutex);
    INIT_WORK(&pl->resolve, phylink_resolve);
    pl->config = config;
    if (config->type == PHYLINK_NETDEV) {
        pl->netdev = to_net_dev(config->dev);
        netif_carrier_off(pl->netdev);
    } else if (config->type == PHYLINK_DEV) {
        pl->dev = config->dev;
    } else {
        kfree(pl);
        return ERR_PTR<phylink>(-EINVAL);
    }
    pl->using_mac_select_pcs = using_mac_select_pcs;
    pl->link_interface = iface;
    pl->link_port = iface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : PORT_MII;
    pl->link_config.interface = iface;
    pl->phy_state.interface = iface;
    pl->link_config.pause = MLO_PAUSE_AN;
    pl->link_config.speed = PHYLINK_SPEED_UNKNOWN;
    pl->link_config.duplex = DUPLEX_UNKNOWN;
    pl->pcs_state = PCS_STATE_DOWN;
    pl->mac_ops = mac_ops;
    // Starts out stopped, so events can't queue resolve before phylink_start clears the bit. The
    // non-atomic form is enough because nobody else can see the structure yet.
    __set_bit(PHYLINK_DISABLE_STOPPED, &pl->phylink_disable_state);
    timer_setup(&pl->link_poll, phylink_fixed_poll, 0);

    // Default for PHY mode: everything that the MAC supports. In-band and fixed-link parsing
    // replace it below.
    lm_fill(pl->supported);
    lm_copy(pl->link_config.advertising, pl->supported);
    phylink_validate(pl, pl->supported, &pl->link_config);

    int ret = phylink_parse_mode(pl, fwnode);
    if (ret == 0 && pl->cfg_link_an_mode == MLO_AN_FIXED)
        ret = phylink_parse_fixedlink(pl, fwnode);
    pl->cur_link_an_mode = pl->cfg_link_an_mode;
    if (ret == 0)
        ret = phylink_register_sfp(pl, fwnode);
    if (ret < 0) {
        gpiod_put(pl->link_gpio);
        kfree(pl);
        return ERR_PTR<phylink>(ret);
    }
    return pl;
}

// Doesn't stop the poll timer, free the link interrupt or detach a PHY, so phylink_stop and
// phylink_disconnect_phy have to run first where they apply.
void phylink_destroy(phylink* pl)
{
    sfp_bus_del_upstream(pl->sfp_bus);
    if (pl->link_gpio)
        gpiod_put(pl->link_gpio);
    // A running resolve uses pl, so it must have finished before the memory is freed.
    cancel_work_sync(&pl->resolve);
    kfree(pl);
}

// ---- PHY attachment ----

bool phylink_expects_phy(phylink* pl) { return phylink_expects_phy_mode(pl); }

// A fixed link can't take a PHY, and in-band 1000BASEX or 2500BASEX can take one only when there
// is an SFP bus, as on a module with a PHY. A second PHY gives -EBUSY.
int phylink_attach_phy(phylink* pl, phy_device* phy, phy_interface_t interface)
{
    if (WARN_ON(pl->cfg_link_an_mode == MLO_AN_FIXED ||
                (pl->cfg_link_an_mode == MLO_AN_INBAND && phylink_iface_is_8023z(interface) && !pl->sfp_bus)))
        return -EINVAL;
    if (pl->phydev)
        return -EBUSY;
    return phy_attach_direct(pl->netdev, phy, 0, interface);
}

// Validates the PHY's modes against the MAC, then ties the two together. Validation works on local
// copies, so a failure leaves phylink's own sets unchanged and the caller only has to detach the
// PHY.
int phylink_bringup_phy(phylink* pl, phy_device* phy, phy_interface_t interface)
{
    unsigned long supported[PHY_LINKMODE_WORDS];
    phylink_link_state config = {};
    int ret;

    phy_support_asym_pause(phy);
    lm_copy(supported, phy->supported);
    lm_copy(config.advertising, phy->advertising);
    config.interface = interface;

    if (phy_interface_empty(phy->possible_interfaces)) {
        config.rate_matching = phy_get_rate_matching(phy, interface);
        // A clause-45 PHY that doesn't match rates may change its host interface with the media
        // speed, so it isn't validated against a single interface. RXAUI, XAUI and USXGMII are
        // exempt and keep the one given.
        if (phy->is_c45 && config.rate_matching == RATE_MATCH_NONE && interface != PHY_INTERFACE_MODE_RXAUI &&
            interface != PHY_INTERFACE_MODE_XAUI && interface != PHY_INTERFACE_MODE_USXGMII)
            config.interface = PHY_INTERFACE_MODE_NA;
        ret = phylink_validate(pl, supported, &config);
    } else {
        unsigned long interfaces[PHY_INTERFACE_WORDS];
        // The PHY lists the interfaces it may switch to, so just those that the MAC shares are
        // validated. If the PHY offers SGMII and 2500BASEX and the MAC supports only SGMII, SGMII
        // alone is left.
        for (unsigned i = 0; i < PHY_INTERFACE_WORDS; i++)
            interfaces[i] = phy->possible_interfaces[i] & pl->config->supported_interfaces[i];
        if (phy_interface_empty(interfaces)) {
            phylink_err(pl, "PHY has no common interfaces\n");
            return -EINVAL;
        }
        // A PHY on an SFP module is limited further to the interfaces that an SFP cage can carry.
        if (phy->is_on_sfp_module) {
            for (unsigned i = 0; i < PHY_INTERFACE_WORDS; i++)
                interfaces[i] &= phylink_sfp_interfaces[i];
            if (phy_interface_empty(interfaces)) {
                phylink_err(pl, "SFP PHY's possible interfaces becomes empty\n");
                return -EINVAL;
            }
        }
        ret = phylink_validate_mask(pl, phy, supported, &config, interfaces);
    }
    if (ret) {
        phylink_warn(pl, "validation of %s with support %*pb and advertisement %*pb failed: %pe\n",
                     phy_modes(config.interface), int(PHY_LINKMODE_NBITS), phy->supported, int(PHY_LINKMODE_NBITS),
                     config.advertising, ERR_PTR(ret));
        return ret;
    }

    phy->phylink = pl;
    phy->phy_link_change = phylink_phy_change;
    char irq_buf[16];
    phylink_info(pl, "PHY [%s] driver [%s] (irq=%s)\n", dev_name(&phy->mdio.dev), phy->drv ? phy->drv->name : "",
                 phy_attached_info_irq(phy, irq_buf, sizeof irq_buf));

    {
        mutex_guard pg(&phy->lock);
        mutex_guard sg(&pl->state_mutex);
        pl->phydev = phy;
        // Old results from an earlier PHY are wiped, so resolve doesn't act on them before this
        // PHY's first report.
        pl->phy_state.interface = interface;
        pl->phy_state.pause = 0;
        pl->phy_state.speed = PHYLINK_SPEED_UNKNOWN;
        pl->phy_state.duplex = DUPLEX_UNKNOWN;
        pl->phy_state.rate_matching = RATE_MATCH_NONE;
        lm_copy(pl->supported, supported);
        lm_copy(pl->link_config.advertising, config.advertising);
        // The PHY must not advertise what the MAC can't do, so it gets the validated set.
        lm_copy(phy->advertising, config.advertising);
    }
    // Requested only after the callback and the phydev pointer are in place, since an interrupt
    // may lead to a link report straight away.
    if (phy_interrupt_is_valid(phy))
        phy_request_interrupt(phy);
    if (pl->config->mac_managed_pm)
        phy->mac_managed_pm = 1;
    return 0;
}

// If no interface was given at creation, the PHY's own is adopted and kept for later connects. A
// failed bring-up undoes the attach.
int phylink_connect_phy(phylink* pl, phy_device* phy)
{
    if (pl->link_interface == PHY_INTERFACE_MODE_NA) {
        pl->link_interface = phy->interface;
        pl->link_config.interface = pl->link_interface;
    }
    int ret = phylink_attach_phy(pl, phy, pl->link_config.interface);
    if (ret < 0)
        return ret;
    ret = phylink_bringup_phy(pl, phy, pl->link_config.interface);
    if (ret)
        phy_detach(phy);
    return ret;
}

int phylink_of_phy_connect(phylink* pl, device_node* dn, u32 flags)
{
    return phylink_fwnode_phy_connect(pl, dn ? of_fwnode_handle(dn) : nullptr, flags);
}

int phylink_fwnode_phy_connect(phylink* pl, const fwnode_handle* fwnode, u32 flags)
{
    // Links that need no PHY report success, so a MAC driver can call this without looking at the
    // mode first.
    if (!phylink_expects_phy_mode(pl))
        return 0;
    fwnode_handle* phy_fwnode = fwnode_get_phy_node(fwnode);
    // A missing PHY node is an error only in PHY mode; an in-band link can work without one.
    if (IS_ERR_OR_NULL(phy_fwnode))
        return pl->cfg_link_an_mode == MLO_AN_PHY ? -ENODEV : 0;
    phy_device* phy_dev = fwnode_phy_find_device(phy_fwnode);
    fwnode_handle_put(phy_fwnode);
    if (!phy_dev)
        return -ENODEV;

    if (pl->link_interface == PHY_INTERFACE_MODE_NA) {
        pl->link_interface = phy_dev->interface;
        pl->link_config.interface = pl->link_interface;
    }
    for (int i = 7; i >= 0; i--) {
        phy_interface_t iface = phylink_sfp_interface_preference[i];
        if (phy_interface_test(pl->config->supported_interfaces, iface))
            phy_interface_set_bit(phy_dev->host_interfaces, iface);
        if (iface == pl->link_interface)
            break;
    }
    if (pl->link_interface >= 0 && pl->link_interface < PHY_INTERFACE_MODE_MAX &&
        phy_interface_test(phylink_sfp_interfaces, pl->link_interface))
        for (unsigned i = 0; i < PHY_INTERFACE_WORDS; i++)
            phy_dev->host_interfaces[i] = phylink_sfp_interfaces[i] & pl->config->supported_interfaces[i];

    int ret = phy_attach_direct(pl->netdev, phy_dev, flags, pl->link_interface);
    // Balances the reference from the device lookup, whether the attach succeeded or failed.
    put_device(&phy_dev->mdio.dev);
    if (ret)
        return ret;
    ret = phylink_bringup_phy(pl, phy_dev, pl->link_config.interface);
    if (ret)
        phy_detach(phy_dev);
    return ret;
}

void phylink_disconnect_phy(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    phy_device* phy = pl->phydev;
    if (!phy)
        return;
    {
        mutex_guard pg(&phy->lock);
        mutex_guard sg(&pl->state_mutex);
        // Cleared under both locks, and resolve holds the state lock for its whole run, so a later
        // run sees null and doesn't touch the PHY.
        pl->phydev = nullptr;
    }
    // Done outside the locks, because resolve needs the state lock and waiting for it while
    // holding that lock would deadlock. It must come before the PHY is disconnected.
    flush_work(&pl->resolve);
    phy_disconnect(phy);
}

// ---- Running ----

void phylink_start(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    bool poll = false;
    phylink_info(pl, "configuring for %s/%s link mode\n", phylink_an_mode_str(pl->cur_link_an_mode),
                 phy_modes(pl->link_config.interface));
    if (pl->netdev)
        netif_carrier_off(pl->netdev);
    // STARTING makes the major configuration enable the PCS even if it is the same one as before;
    // later reconfigurations see STARTED and enable it only on a swap.
    pl->pcs_state = PCS_STATE_STARTING;
    {
        mutex_guard g(&pl->state_mutex);
        phylink_mac_initial_config(pl, true);
    }
    pl->pcs_state = PCS_STATE_STARTED;
    // The stopped bit is cleared only after the MAC and PCS are configured, so the first resolve
    // can't bring up a link on unprogrammed hardware.
    phylink_enable_and_run_resolve(pl, PHYLINK_DISABLE_STOPPED);

    if (pl->cfg_link_an_mode == MLO_AN_FIXED && pl->link_gpio) {
        int irq = gpiod_to_irq(pl->link_gpio);
        // link_irq is recorded only when the request succeeds, so phylink_stop frees just what was
        // obtained. A GPIO without a usable interrupt is polled once a second instead.
        if (irq > 0 &&
            !request_irq(unsigned(irq), phylink_link_handler, IRQ_TYPE_EDGE_BOTH, "netdev link", pl))
            pl->link_irq = unsigned(irq);
        else
            irq = 0;
        if (irq <= 0)
            poll = true;
    }
    if (pl->cfg_link_an_mode == MLO_AN_FIXED)
        poll |= pl->config->poll_fixed_state;
    if (poll)
        mod_timer(&pl->link_poll, jiffies + HZ);
    // The PHY and SFP start last, as their link reports rely on the setup above.
    if (pl->phydev)
        phy_start(pl->phydev);
    if (pl->sfp_bus)
        sfp_upstream_start(pl->sfp_bus);
}

void phylink_stop(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    // The sources of events are shut down first: SFP, PHY, timer and interrupt. Then the final
    // resolve takes the link down, and only after that is the PCS disabled.
    if (pl->sfp_bus)
        sfp_upstream_stop(pl->sfp_bus);
    if (pl->phydev)
        phy_stop(pl->phydev);
    timer_delete_sync(&pl->link_poll);
    if (pl->link_irq) {
        free_irq(pl->link_irq, pl);
        pl->link_irq = 0;
    }
    phylink_run_resolve_and_disable(pl, PHYLINK_DISABLE_STOPPED);
    pl->pcs_state = PCS_STATE_DOWN;
    if (pl->pcs && pl->pcs->ops && pl->pcs->ops->pcs_disable)
        pl->pcs->ops->pcs_disable(pl->pcs);
}

void phylink_suspend(phylink* pl, bool mac_wol)
{
    PHYLINK_ASSERT_RTNL();
    // With wake-on-LAN handled by the MAC, the link must stay up to receive the wake packet. Only
    // the carrier or old link state is cleared, mac_link_down isn't called, and the disable bit
    // keeps resolve from being queued. Otherwise suspend is a plain stop.
    if (mac_wol && (!pl->netdev || pl->netdev->wol_enabled)) {
        mutex_guard g(&pl->state_mutex);
        set_bit(PHYLINK_DISABLE_MAC_WOL, &pl->phylink_disable_state);
        if (pl->netdev)
            netif_carrier_off(pl->netdev);
        else
            pl->old_link_state = 0;
    } else {
        phylink_stop(pl);
    }
}

void phylink_resume(phylink* pl)
{
    PHYLINK_ASSERT_RTNL();
    if (test_bit(PHYLINK_DISABLE_MAC_WOL, &pl->phylink_disable_state)) {
        {
            mutex_guard g(&pl->state_mutex);
            // Makes up for the mac_link_down that suspend left out, so the MAC sees matching up
            // and down calls before it is configured again.
            phylink_link_down(pl);
            phylink_mac_initial_config(pl, true);
        }
        phylink_enable_and_run_resolve(pl, PHYLINK_DISABLE_MAC_WOL);
    } else {
        phylink_start(pl);
    }
}

// A drop is recorded, not just signalled: if the link is back before the work runs, resolve would
// otherwise see no change and the MAC would never get its down and up calls.
void phylink_mac_change(phylink* pl, bool up)
{
    if (!up)
        pl->mac_link_dropped = true;
    phylink_run_resolve(pl);
}

void phylink_pcs_change(phylink_pcs* pcs, bool up)
{
    // Null when the PCS isn't attached, for example after the major configuration replaced it; the
    // event is then ignored.
    phylink* pl = pcs->phylink;
    if (pl)
        phylink_mac_change(pl, up);
}

// Builds the bit set from the preference array, so the two can't disagree. It runs as an initcall
// because PHY bring-up masks against the set.
int phylink_init()
{
    for (phy_interface_t i : phylink_sfp_interface_preference)
        phy_interface_set_bit(phylink_sfp_interfaces, i);
    return 0;
}

device_initcall(phylink_init);

EXPORT_SYMBOL(phylink_connect_phy);
EXPORT_SYMBOL(phylink_create);
EXPORT_SYMBOL(phylink_destroy);
EXPORT_SYMBOL(phylink_disconnect_phy);
EXPORT_SYMBOL(phylink_expects_phy);
EXPORT_SYMBOL(phylink_fwnode_phy_connect);
EXPORT_SYMBOL(phylink_mac_change);
EXPORT_SYMBOL(phylink_of_phy_connect);
EXPORT_SYMBOL(phylink_pcs_change);
EXPORT_SYMBOL(phylink_resume);
EXPORT_SYMBOL(phylink_start);
EXPORT_SYMBOL(phylink_stop);
EXPORT_SYMBOL(phylink_suspend);

}  // namespace orvek
