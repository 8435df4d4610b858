// Phylink as the upstream of an SFP bus: decoding an inserted module's
// modes and interfaces, switching the phylink's negotiation mode and
// interface for it, and connecting PHYs found on copper modules. Every
// operation is called by the socket side through the bus under RTNL.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/rtnetlink.h>

#include "phylink_internal.h"

namespace orvek {

namespace {

// A phylink without a netdev has nowhere to record the bus, so nothing is done for it.
void phylink_sfp_attach(void* upstream, sfp_bus* bus)
{
    auto* pl = static_cast<phylink*>(upstream);
    if (pl->netdev)
        pl->netdev->sfp_bus = bus;
}

void phylink_sfp_detach(void* upstream, sfp_bus*)
{
    auto* pl = static_cast<phylink*>(upstream);
    if (pl->netdev)
        pl->netdev->sfp_bus = nullptr;
}

// Stores the modes, advertisement, negotiation mode and interface, and reconfigures the MAC only
// if one of them differed, so repeating the same settings leaves it alone. While the phylink is
// stopped the settings are stored without touching the MAC.
void phylink_sfp_set_config(phylink* pl, u8 mode, const unsigned long* supported, const phylink_link_state* state)
{
    bool changed = false;
    if (!lm_equal(pl->supported, supported)) {
        lm_copy(pl->supported, supported);
        changed = true;
    }
    if (!lm_equal(pl->link_config.advertising, state->advertising)) {
        lm_copy(pl->link_config.advertising, state->advertising);
        changed = true;
    }
    if (pl->cur_link_an_mode != mode || pl->link_config.interface != state->interface) {
        pl->cur_link_an_mode = mode;
        pl->link_config.interface = state->interface;
        changed = true;
        phylink_info(pl, "switched to %s/%s link mode\n", phylink_an_mode_str(mode), phy_modes(state->interface));
    }
    if (changed && !test_bit(PHYLINK_DISABLE_STOPPED, &pl->phylink_disable_state)) {
        mutex_guard g(&pl->state_mutex);
        phylink_mac_initial_config(pl, false);
    }
}

// The record is zeroed before the copy, so advertising must not point into config. Speed is set
// explicitly because its unknown marker is -1, not 0. The interface stays NA until the caller has
// picked one.
void phylink_sfp_fresh_state(phylink_link_state* config, const unsigned long* advertising)
{
    *config = {};
    lm_copy(config->advertising, advertising);
    config->interface = PHY_INTERFACE_MODE_NA;
    config->speed = PHYLINK_SPEED_UNKNOWN;
    config->duplex = DUPLEX_UNKNOWN;
    config->pause = MLO_PAUSE_AN;
}

// Works in two passes: the modes are validated against all interfaces that MAC and module share,
// then the most preferred of these is validated alone. link_port and the link settings are written
// only once both have passed.
int phylink_sfp_config_optical(phylink* pl)
{
    unsigned long support[PHY_LINKMODE_WORDS], interfaces[PHY_INTERFACE_WORDS];
    phylink_link_state config;

    for (unsigned i = 0; i < PHY_INTERFACE_WORDS; i++)
        interfaces[i] = pl->config->supported_interfaces[i] & pl->sfp_interfaces[i];
    if (phy_interface_empty(interfaces)) {
        phylink_err(pl, "unsupported SFP module: no common interface modes\n");
        return -EINVAL;
    }
    // The first validation gets sfp_support itself and may change it, so the module's parsed modes
    // are kept here for the error messages and the second validation.
    lm_copy(support, pl->sfp_support);
    phylink_sfp_fresh_state(&config, pl->sfp_support);

    int ret = phylink_validate_mask(pl, nullptr, pl->sfp_support, &config, interfaces);
    if (ret) {
        phylink_err(pl, "unsupported SFP module: validation with support %*pb failed\n", int(PHY_LINKMODE_NBITS),
                    support);
        return ret;
    }
    phy_interface_t interface = PHY_INTERFACE_MODE_NA;
    for (phy_interface_t i : phylink_sfp_interface_preference) {
        if (phy_interface_test(interfaces, i)) {
            interface = i;
            break;
        }
    }
    if (interface == PHY_INTERFACE_MODE_NA) {
        phylink_err(pl, "failed to select SFP interface\n");
        return -EINVAL;
    }
    config.interface = interface;
    ret = phylink_validate(pl, support, &config);
    if (ret) {
        phylink_err(pl, "validation with support %*pb failed: %pe\n", int(PHY_LINKMODE_NBITS), support,
                    ERR_PTR(ret));
        return ret;
    }
    pl->link_port = pl->sfp_port;
    phylink_sfp_set_config(pl, MLO_AN_INBAND, pl->sfp_support, &config);
    return 0;
}

// A module that may carry a PHY is only parsed here; it is configured later by
// phylink_sfp_connect_phy or, if no PHY turned up, by phylink_sfp_module_start. Any other module
// is configured at once and a failure is returned to the bus.
int phylink_sfp_module_insert(void* upstream, const sfp_eeprom_id* id)
{
    auto* pl = static_cast<phylink*>(upstream);
    PHYLINK_ASSERT_RTNL();
    // Both masks are emptied first so that nothing from an earlier module is left in them.
    lm_zero(pl->sfp_support);
    for (unsigned i = 0; i < PHY_INTERFACE_WORDS; i++)
        pl->sfp_interfaces[i] = 0;
    sfp_parse_support(pl->sfp_bus, id, pl->sfp_support, pl->sfp_interfaces);
    pl->sfp_port = u8(sfp_parse_port(pl->sfp_bus, id, pl->sfp_support));
    pl->sfp_may_have_phy = sfp_may_have_phy(pl->sfp_bus, id);
    if (pl->sfp_may_have_phy)
        return 0;
    return phylink_sfp_config_optical(pl);
}

// An attached PHY is started. Without one, a module that could not carry a PHY was already
// configured at insertion, while one that might have is now configured as optical.
int phylink_sfp_module_start(void* upstream)
{
    auto* pl = static_cast<phylink*>(upstream);
    if (pl->phydev) {
        phy_start(pl->phydev);
        return 0;
    }
    if (!pl->sfp_may_have_phy)
        return 0;
    return phylink_sfp_config_optical(pl);
}

void phylink_sfp_module_stop(void* upstream)
{
    auto* pl = static_cast<phylink*>(upstream);
    if (pl->phydev)
        phy_stop(pl->phydev);
}

void phylink_sfp_link_down(void* upstream)
{
    PHYLINK_ASSERT_RTNL();
    phylink_run_resolve_and_disable(static_cast<phylink*>(upstream), PHYLINK_DISABLE_LINK);
}

// Lifts only the LINK bit. If STOPPED is set as well, the disable word goes from 3 to 1 and the
// resolve work still does not run.
void phylink_sfp_link_up(void* upstream)
{
    PHYLINK_ASSERT_RTNL();
    phylink_enable_and_run_resolve(static_cast<phylink*>(upstream), PHYLINK_DISABLE_LINK);
}

// A Clause-45 module PHY whose PMA/PMD identifier (low nibble aside) is this
// one runs in PHY mode; every other module PHY in band.
constexpr u32 phylink_sfp_c45_phy_mode_id = 0xae025150;

// Applies the chosen mode and interface through phylink_sfp_set_config before attaching the PHY,
// because the attach uses the interface stored there. A failed attach or bring-up leaves those
// settings in place.
int phylink_sfp_connect_phy(void* upstream, phy_device* phy)
{
    auto* pl = static_cast<phylink*>(upstream);
    unsigned long supported[PHY_LINKMODE_WORDS];
    phylink_link_state config;

    phy_support_asym_pause(phy);
    u8 mode = MLO_AN_INBAND;
    // The mask drops the low four bits, so 0xae025150 to 0xae02515f all match.
    if (phy->is_c45 && (phy->c45_ids.device_ids[1] & 0xfffffff0u) == phylink_sfp_c45_phy_mode_id)
        mode = MLO_AN_PHY;
    for (unsigned i = 0; i < PHY_INTERFACE_WORDS; i++)
        phy->host_interfaces[i] = phylink_sfp_interfaces[i] & pl->config->supported_interfaces[i];

    lm_copy(supported, phy->supported);
    // The first validation runs with no interface chosen; the advertisement left in config is what
    // sfp_select_interface then picks from.
    phylink_sfp_fresh_state(&config, phy->advertising);
    int ret = phylink_validate(pl, supported, &config);
    if (ret) {
        phylink_err(pl, "validation with support %*pb failed: %pe\n", int(PHY_LINKMODE_NBITS), phy->supported,
                    ERR_PTR(ret));
        return ret;
    }
    phy_interface_t iface = sfp_select_interface(pl->sfp_bus, config.advertising);
    if (iface == PHY_INTERFACE_MODE_NA) {
        phylink_err(pl, "selection of interface failed, advertisement %*pb\n", int(PHY_LINKMODE_NBITS),
                    config.advertising);
        return -EINVAL;
    }
    config.interface = iface;
    unsigned long support1[PHY_LINKMODE_WORDS];
    // The second validation works on a scratch copy, so the mask stored below is the one from the
    // first pass.
    lm_copy(support1, supported);
    ret = phylink_validate(pl, support1, &config);
    if (ret) {
        phylink_err(pl, "validation of %s/%s with support %*pb failed: %pe\n", phylink_an_mode_str(mode),
                    phy_modes(config.interface), int(PHY_LINKMODE_NBITS), supported, ERR_PTR(ret));
        return ret;
    }
    pl->link_port = pl->sfp_port;
    phylink_sfp_set_config(pl, mode, supported, &config);

    ret = phylink_attach_phy(pl, phy, pl->link_config.interface);
    if (ret < 0)
        return ret;
    ret = phylink_bringup_phy(pl, phy, pl->link_config.interface);
    // The PHY is attached by now, so a failed bring-up has to detach it again before the error is
    // returned.
    if (ret)
        phy_detach(phy);
    return ret;
}

void phylink_sfp_disconnect_phy(void* upstream) { phylink_disconnect_phy(static_cast<phylink*>(upstream)); }

}  // namespace

// The functions are local to this file and are reached through this table. Each casts upstream to
// a phylink, so the bus must be given a phylink pointer.
const sfp_upstream_ops sfp_phylink_ops = {
    .attach = phylink_sfp_attach,
    .detach = phylink_sfp_detach,
    .module_insert = phylink_sfp_module_insert,
    .module_start = phylink_sfp_module_start,
    .module_stop = phylink_sfp_module_stop,
    .link_down = phylink_sfp_link_down,
    .link_up = phylink_sfp_link_up,
    .connect_phy = phylink_sfp_connect_phy,
    .disconnect_phy = phylink_sfp_disconnect_phy,
};

}  // namespace orvek
