// Phylink capability mapping and validation: which link modes a MAC, its PCS
// and an interface can carry together. Pure functions of their arguments
// except the validation of a phylink, which asks its MAC and PCS.
#include <initializer_list>

#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/stacktrace.h>

#include "phylink_internal.h"

namespace orvek {

namespace {

// Works out which ethtool link modes fit an interface and a MAC, and narrows a caller's supported
// and advertised masks to them. For a known interface the PCS narrows the masks first; the MAC
// follows, through its own hook or through a mask built from its capability bits. When the
// interface is still open, the same check runs on private copies for each interface in the config,
// and the results are merged. The speed table, which ties one capability bit to one speed and
// duplex, serves both the rate-matching lookup and the speed limit.
struct phylink_speed_row {
    unsigned long mask;
    int speed;
    int duplex;
};

// Searched from the top: the fastest row first.
constexpr phylink_speed_row phylink_caps_params[] = {
    {MAC_CAP_400000FD, 400000, DUPLEX_FULL}, {MAC_CAP_200000FD, 200000, DUPLEX_FULL},
    {MAC_CAP_100000FD, 100000, DUPLEX_FULL}, {MAC_CAP_56000FD, 56000, DUPLEX_FULL},
    {MAC_CAP_50000FD, 50000, DUPLEX_FULL},   {MAC_CAP_40000FD, 40000, DUPLEX_FULL},
    {MAC_CAP_25000FD, 25000, DUPLEX_FULL},   {MAC_CAP_20000FD, 20000, DUPLEX_FULL},
    {MAC_CAP_10000FD, 10000, DUPLEX_FULL},   {MAC_CAP_5000FD, 5000, DUPLEX_FULL},
    {MAC_CAP_2500FD, 2500, DUPLEX_FULL},     {MAC_CAP_1000FD, 1000, DUPLEX_FULL},
    {MAC_CAP_1000HD, 1000, DUPLEX_HALF},     {MAC_CAP_100FD, 100, DUPLEX_FULL},
    {MAC_CAP_100HD, 100, DUPLEX_HALF},       {MAC_CAP_10FD, 10, DUPLEX_FULL},
    {MAC_CAP_10HD, 10, DUPLEX_HALF},
};

// Matches speed and duplex exactly, so a pair without a row, such as 2500 at half duplex, gives 0.
// The rate-matching tests rely on this: 0 ANDed with the MAC's capabilities is false, and no extra
// speeds are granted.
unsigned long phylink_cap_from_speed_duplex(int speed, int duplex)
{
    for (const auto& row : phylink_caps_params)
        if (row.speed == speed && row.duplex == duplex)
            return row.mask;
    return 0;
}

// Adds bits and clears none, so a mask can be built up over several calls.
void lm_set_all(unsigned long* m, std::initializer_list<unsigned> bits)
{
    for (unsigned b : bits)
        lm_set(b, m);
}

// Every capability bit from MAC_CAP_10HD up to the highest bit of caps.
unsigned long phylink_caps_range(unsigned long caps)
{
    // __builtin_clzl is undefined for 0, so an empty set has to leave here.
    if (!caps)
        return 0;
    // Isolates the highest set bit. The 31 goes with a 32-bit unsigned long: if bit 12 is the
    // highest, clzl gives 19 and the shift is 31 - 19 = 12.
    unsigned long top = 1ul << (31 - __builtin_clzl(caps));
    // Fills every bit up to top, then clears those under MAC_CAP_10HD. If MAC_CAP_10HD were bit 2
    // and top bit 5, this gives 63 & ~3 = 60, bits 2 to 5. A top below MAC_CAP_10HD means that
    // caps names no speed, hence 0.
    return top < MAC_CAP_10HD ? 0 : ((top << 1) - 1) & ~(MAC_CAP_10HD - 1);
}

// Narrows supported and state->advertising in place for the one interface in state. On failure the
// masks may already be cut down, so a caller that still needs them passes copies, as
// phylink_validate_one does.
int phylink_validate_mac_and_pcs(phylink* pl, unsigned long* supported, phylink_link_state* state)
{
    phylink_pcs* pcs;
    // A MAC that selects its PCS is asked per interface, so trying several interfaces may consult
    // several PCSs. Otherwise the one stored in pl serves for whichever interface is tried.
    if (pl->using_mac_select_pcs) {
        pcs = pl->mac_ops->mac_select_pcs(pl->config, state->interface);
        // An error pointer is not null and would pass the test below as a PCS, so it is caught
        // first and its errno handed on. A null pcs means there is no PCS to ask, and the check
        // goes straight to the MAC.
        if (IS_ERR(pcs))
            return int(PTR_ERR(pcs));
    } else {
        pcs = pl->pcs;
    }
    if (pcs) {
        // Without ops there is nothing to call through. The stack trace shows which path led to
        // the unprepared PCS.
        if (!pcs->ops) {
            phylink_err(pl, "interface %s: uninitialised PCS\n", phy_modes(state->interface));
            dump_stack();
            return -EINVAL;
        }
        if (pcs->ops->pcs_validate) {
            int ret = pcs->ops->pcs_validate(pcs, supported, state);
            // A mask left with nothing but port, Autoneg and pause bits describes no link, so the
            // MAC is not asked. The PCS's own error code is replaced by -EINVAL.
            if (ret < 0 || phylink_is_empty_linkmode(supported))
                return -EINVAL;
            // The PCS may have removed modes from supported alone. This brings advertising back
            // within supported before the MAC sees either.
            lm_and(state->advertising, state->advertising, supported);
        }
    }
    // The MAC starts from the masks as the PCS left them. Without a hook of its own, its
    // mac_capabilities decide, together with the interface and rate matching in state.
    if (pl->mac_ops->validate)
        pl->mac_ops->validate(pl->config, supported, state);
    else
        phylink_validate_mask_caps(supported, state, pl->config->mac_capabilities);
    return lm_empty(supported) ? -EINVAL : 0;
}

// Tries one interface on copies, so the caller's supported and state stay as they were for the
// next try. The accumulators grow only on success; a rejected interface adds nothing to them.
bool phylink_validate_one(phylink* pl, phy_device* phy, const unsigned long* supported,
                          const phylink_link_state* state, phy_interface_t interface, unsigned long* accum_supported,
                          unsigned long* accum_advertising)
{
    unsigned long tmp_supported[PHY_LINKMODE_WORDS];
    phylink_link_state tmp_state = *state;
    lm_copy(tmp_supported, supported);
    tmp_state.interface = interface;
    // A PHY's rate matching can differ from one interface to another, so it is asked anew for this
    // one, and before validation, because the generic mask depends on it. Without a PHY the value
    // copied from state stands.
    if (phy)
        tmp_state.rate_matching = phy_get_rate_matching(phy, interface);
    if (phylink_validate_mac_and_pcs(pl, tmp_supported, &tmp_state))
        return false;
    lm_or(accum_supported, accum_supported, tmp_supported);
    lm_or(accum_advertising, accum_advertising, tmp_state.advertising);
    return true;
}

}  // namespace

bool phylink_test(const unsigned long* modes, unsigned bit) { return lm_test(bit, modes); }

// Gives the top speed of an interface, which phylink_get_capabilities turns into the capability
// bit that rate matching requires. NA and INTERNAL name no speed and give the unknown value.
int phylink_interface_max_speed(phy_interface_t interface)
{
    switch (interface) {
    case PHY_INTERFACE_MODE_MII: case PHY_INTERFACE_MODE_REVMII: case PHY_INTERFACE_MODE_RMII:
    case PHY_INTERFACE_MODE_REVRMII: case PHY_INTERFACE_MODE_SMII: case PHY_INTERFACE_MODE_100BASEX:
        return SPEED_100;
    case PHY_INTERFACE_MODE_2500BASEX:
        return SPEED_2500;
    case PHY_INTERFACE_MODE_5GBASER:
        return SPEED_5000;
    case PHY_INTERFACE_MODE_XGMII: case PHY_INTERFACE_MODE_RXAUI: case PHY_INTERFACE_MODE_XAUI:
    case PHY_INTERFACE_MODE_10GBASER: case PHY_INTERFACE_MODE_USXGMII: case PHY_INTERFACE_MODE_10GKR:
        return SPEED_10000;
    case PHY_INTERFACE_MODE_25GBASER:
        return 25000;
    case PHY_INTERFACE_MODE_XLGMII:
        return 40000;
    case PHY_INTERFACE_MODE_NA: case PHY_INTERFACE_MODE_INTERNAL:
        return PHYLINK_SPEED_UNKNOWN;
    default:
        // Modes without a case above end up at 1000 below, so a new mode with another top speed
        // needs its own case. MAX is the bound of the enum, not a mode, and gives unknown without
        // a warning.
        if (int(interface) == PHY_INTERFACE_MODE_MAX)
            return PHYLINK_SPEED_UNKNOWN;
        // A value outside the enum is warned about once only, so a caller that repeats it does not
        // flood the log.
        if (interface < 0 || int(interface) > PHY_INTERFACE_MODE_MAX) {
            WARN_ONCE(true, "phylink: unknown interface mode %d\n", int(interface));
            return PHYLINK_SPEED_UNKNOWN;
        }
        return SPEED_1000;
    }
}

// Intersects what the interface can carry with what the MAC can do, then adds the speeds that rate
// matching opens up. Without rate matching, SGMII offers 10, 100 and 1000 in both duplexes; a MAC
// with MAC_CAP_1000FD and MAC_CAP_2500FD is left with MAC_CAP_1000FD.
unsigned long phylink_get_capabilities(phy_interface_t interface, unsigned long mac_capabilities, int rate_matching)
{
    // Pause does not depend on the interface, so both bits start out set and the AND with
    // mac_capabilities at the end decides.
    unsigned long caps = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE;
    constexpr unsigned long c10_100 = MAC_CAP_10HD | MAC_CAP_10FD | MAC_CAP_100HD | MAC_CAP_100FD;
    constexpr unsigned long c1000 = MAC_CAP_1000HD | MAC_CAP_1000FD;
    switch (interface) {
    case PHY_INTERFACE_MODE_INTERNAL:
        // An internal link sets no limit of its own: with all bits set, the final AND yields
        // exactly the MAC's capabilities.
        caps |= ~0ul;
        break;
    case PHY_INTERFACE_MODE_MII: case PHY_INTERFACE_MODE_REVMII: case PHY_INTERFACE_MODE_RMII:
    case PHY_INTERFACE_MODE_REVRMII: case PHY_INTERFACE_MODE_SMII:
        caps |= c10_100;
        break;
    case PHY_INTERFACE_MODE_GMII: case PHY_INTERFACE_MODE_SGMII: case PHY_INTERFACE_MODE_RGMII:
    case PHY_INTERFACE_MODE_RGMII_ID: case PHY_INTERFACE_MODE_RGMII_RXID: case PHY_INTERFACE_MODE_RGMII_TXID:
    case PHY_INTERFACE_MODE_PSGMII: case PHY_INTERFACE_MODE_QSGMII: case PHY_INTERFACE_MODE_QUSGMII:
        caps |= c10_100 | c1000;
        break;
    case PHY_INTERFACE_MODE_USXGMII:
        caps |= c10_100 | c1000 | MAC_CAP_2500FD | MAC_CAP_5000FD | MAC_CAP_10000FD;
        break;
    case PHY_INTERFACE_MODE_100BASEX:
        caps |= MAC_CAP_100HD | MAC_CAP_100FD;
        break;
    case PHY_INTERFACE_MODE_TBI: case PHY_INTERFACE_MODE_RTBI: case PHY_INTERFACE_MODE_MOCA:
    case PHY_INTERFACE_MODE_1000BASEX:
        caps |= c1000;
        break;
    case PHY_INTERFACE_MODE_TRGMII: case PHY_INTERFACE_MODE_1000BASEKX:
        caps |= MAC_CAP_1000FD;
        break;
    case PHY_INTERFACE_MODE_2500BASEX:
        caps |= MAC_CAP_2500FD;
        break;
    case PHY_INTERFACE_MODE_5GBASER:
        caps |= MAC_CAP_5000FD;
        break;
    case PHY_INTERFACE_MODE_XGMII: case PHY_INTERFACE_MODE_RXAUI: case PHY_INTERFACE_MODE_XAUI:
    case PHY_INTERFACE_MODE_10GBASER: case PHY_INTERFACE_MODE_10GKR:
        caps |= MAC_CAP_10000FD;
        break;
    case PHY_INTERFACE_MODE_25GBASER:
        caps |= MAC_CAP_25000FD;
        break;
    case PHY_INTERFACE_MODE_XLGMII:
        caps |= MAC_CAP_40000FD;
        break;
    // NA and modes without a case bring no speed, leaving just the pause bits in caps.
    default:
        break;
    }

    unsigned long matched = 0;
    int max_speed = phylink_interface_max_speed(interface);
    switch (rate_matching) {
    // Here the MAC runs at the interface's full speed and the PHY slows it with pause frames. The
    // MAC therefore needs both pause bits and full duplex at max_speed. The half-duplex modes are
    // taken out, since the MAC works in full duplex throughout.
    case RATE_MATCH_PAUSE: {
        constexpr unsigned long pause = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE;
        // Take 10GBASER and a MAC with both pause bits and MAC_CAP_10000FD. max_speed is 10000,
        // its bit is present, and matched becomes the range from MAC_CAP_10HD to MAC_CAP_10000FD
        // less the three half-duplex bits.
        if ((mac_capabilities & pause) == pause &&
            (mac_capabilities & phylink_cap_from_speed_duplex(max_speed, DUPLEX_FULL)))
            matched = phylink_caps_range(caps) & ~(MAC_CAP_10HD | MAC_CAP_100HD | MAC_CAP_1000HD);
        break;
    }
    // Carrier sense can hold back only a half-duplex MAC, so half duplex at max_speed is required;
    // above 1000 no such row exists and nothing is added. For 1000BASEX and a MAC with
    // MAC_CAP_1000HD and MAC_CAP_100FD, the interface alone allows 1000HD, and the range adds
    // 100FD.
    case RATE_MATCH_CRS:
        if (mac_capabilities & phylink_cap_from_speed_duplex(max_speed, DUPLEX_HALF))
            matched = phylink_caps_range(caps) & mac_capabilities;
        break;
    default:
        break;
    }
    // matched stays outside the AND because pause matching may grant speeds the MAC lacks: the PHY
    // runs at them on the line, not the MAC.
    return (caps & mac_capabilities) | matched;
}

// Adds to m the link modes of each capability bit in caps and leaves other bits alone. A new
// ethtool mode has to be listed under its speed here, or phylink_validate_mask_caps will strip it
// from the masks it filters.
void phylink_caps_to_linkmodes(unsigned long* m, unsigned long caps)
{
    if (caps & MAC_CAP_SYM_PAUSE)
        lm_set(ETHTOOL_LINK_MODE_Pause_BIT, m);
    if (caps & MAC_CAP_ASYM_PAUSE)
        lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, m);
    if (caps & MAC_CAP_10HD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_10baseT_Half_BIT, ETHTOOL_LINK_MODE_10baseT1S_Half_BIT,
                       ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT});
    if (caps & MAC_CAP_10FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_10baseT_Full_BIT, ETHTOOL_LINK_MODE_10baseT1L_Full_BIT,
                       ETHTOOL_LINK_MODE_10baseT1S_Full_BIT});
    if (caps & MAC_CAP_100HD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_100baseT_Half_BIT, ETHTOOL_LINK_MODE_100baseFX_Half_BIT});
    if (caps & MAC_CAP_100FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_100baseT_Full_BIT, ETHTOOL_LINK_MODE_100baseT1_Full_BIT,
                       ETHTOOL_LINK_MODE_100baseFX_Full_BIT});
    if (caps & MAC_CAP_1000HD)
        lm_set(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, m);
    if (caps & MAC_CAP_1000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_1000baseT_Full_BIT, ETHTOOL_LINK_MODE_1000baseKX_Full_BIT,
                       ETHTOOL_LINK_MODE_1000baseX_Full_BIT, ETHTOOL_LINK_MODE_1000baseT1_Full_BIT});
    if (caps & MAC_CAP_2500FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_2500baseX_Full_BIT, ETHTOOL_LINK_MODE_2500baseT_Full_BIT});
    if (caps & MAC_CAP_5000FD)
        lm_set(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, m);
    // One bit covers the different media at this speed, since a MAC capability fixes speed and
    // duplex only. The medium is narrowed by the supported mask that the result is later ANDed
    // with.
    if (caps & MAC_CAP_10000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_10000baseT_Full_BIT, ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT,
                       ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, ETHTOOL_LINK_MODE_10000baseR_FEC_BIT,
                       ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, ETHTOOL_LINK_MODE_10000baseSR_Full_BIT,
                       ETHTOOL_LINK_MODE_10000baseLR_Full_BIT, ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT,
                       ETHTOOL_LINK_MODE_10000baseER_Full_BIT});
    if (caps & MAC_CAP_25000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_25000baseCR_Full_BIT, ETHTOOL_LINK_MODE_25000baseKR_Full_BIT,
                       ETHTOOL_LINK_MODE_25000baseSR_Full_BIT});
    if (caps & MAC_CAP_40000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT,
                       ETHTOOL_LINK_MODE_40000baseSR4_Full_BIT, ETHTOOL_LINK_MODE_40000baseLR4_Full_BIT});
    if (caps & MAC_CAP_50000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_50000baseCR2_Full_BIT, ETHTOOL_LINK_MODE_50000baseKR2_Full_BIT,
                       ETHTOOL_LINK_MODE_50000baseSR2_Full_BIT, ETHTOOL_LINK_MODE_50000baseKR_Full_BIT,
                       ETHTOOL_LINK_MODE_50000baseSR_Full_BIT, ETHTOOL_LINK_MODE_50000baseCR_Full_BIT,
                       ETHTOOL_LINK_MODE_50000baseLR_ER_FR_Full_BIT, ETHTOOL_LINK_MODE_50000baseDR_Full_BIT});
    if (caps & MAC_CAP_56000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_56000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_56000baseCR4_Full_BIT,
                       ETHTOOL_LINK_MODE_56000baseSR4_Full_BIT, ETHTOOL_LINK_MODE_56000baseLR4_Full_BIT});
    if (caps & MAC_CAP_100000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT,
                       ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT, ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT,
                       ETHTOOL_LINK_MODE_100000baseKR2_Full_BIT, ETHTOOL_LINK_MODE_100000baseSR2_Full_BIT,
                       ETHTOOL_LINK_MODE_100000baseCR2_Full_BIT, ETHTOOL_LINK_MODE_100000baseLR2_ER2_FR2_Full_BIT,
                       ETHTOOL_LINK_MODE_100000baseDR2_Full_BIT, ETHTOOL_LINK_MODE_100000baseKR_Full_BIT,
                       ETHTOOL_LINK_MODE_100000baseSR_Full_BIT, ETHTOOL_LINK_MODE_100000baseLR_ER_FR_Full_BIT,
                       ETHTOOL_LINK_MODE_100000baseCR_Full_BIT, ETHTOOL_LINK_MODE_100000baseDR_Full_BIT});
    if (caps & MAC_CAP_200000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_200000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_200000baseSR4_Full_BIT,
                       ETHTOOL_LINK_MODE_200000baseLR4_ER4_FR4_Full_BIT, ETHTOOL_LINK_MODE_200000baseDR4_Full_BIT,
                       ETHTOOL_LINK_MODE_200000baseCR4_Full_BIT, ETHTOOL_LINK_MODE_200000baseKR2_Full_BIT,
                       ETHTOOL_LINK_MODE_200000baseSR2_Full_BIT, ETHTOOL_LINK_MODE_200000baseLR2_ER2_FR2_Full_BIT,
                       ETHTOOL_LINK_MODE_200000baseDR2_Full_BIT, ETHTOOL_LINK_MODE_200000baseCR2_Full_BIT});
    if (caps & MAC_CAP_400000FD)
        lm_set_all(m, {ETHTOOL_LINK_MODE_400000baseKR8_Full_BIT, ETHTOOL_LINK_MODE_400000baseSR8_Full_BIT,
                       ETHTOOL_LINK_MODE_400000baseLR8_ER8_FR8_Full_BIT, ETHTOOL_LINK_MODE_400000baseDR8_Full_BIT,
                       ETHTOOL_LINK_MODE_400000baseCR8_Full_BIT, ETHTOOL_LINK_MODE_400000baseKR4_Full_BIT,
                       ETHTOOL_LINK_MODE_400000baseSR4_Full_BIT, ETHTOOL_LINK_MODE_400000baseLR4_ER4_FR4_Full_BIT,
                       ETHTOOL_LINK_MODE_400000baseDR4_Full_BIT, ETHTOOL_LINK_MODE_400000baseCR4_Full_BIT});
}

// Port kinds say nothing about speed. They are added to filter masks so that an AND does not lose
// them, and phylink_is_empty_linkmode uses them as bits that do not count.
void phylink_set_port_modes(unsigned long* mask)
{
    lm_set_all(mask, {ETHTOOL_LINK_MODE_TP_BIT, ETHTOOL_LINK_MODE_AUI_BIT, ETHTOOL_LINK_MODE_MII_BIT,
                      ETHTOOL_LINK_MODE_FIBRE_BIT, ETHTOOL_LINK_MODE_BNC_BIT, ETHTOOL_LINK_MODE_Backplane_BIT});
}

// Tests whether no actual link mode is set. TP with Autoneg and Pause counts as empty, as does an
// all-zero mask; adding 1000baseT_Full makes it non-empty.
bool phylink_is_empty_linkmode(const unsigned long* linkmode)
{
    unsigned long tmp[PHY_LINKMODE_WORDS] = {};
    phylink_set_port_modes(tmp);
    lm_set_all(tmp, {ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_Pause_BIT, ETHTOOL_LINK_MODE_Asym_Pause_BIT});
    return lm_subset(linkmode, tmp);
}

// Removes the faster speeds from the config itself, so later validations that read
// mac_capabilities see the lower limit. Pause bits have no row in the table and are kept.
void phylink_limit_mac_speed(phylink_config* config, u32 max_speed)
{
    for (const auto& row : phylink_caps_params) {
        // The walk can stop at the first row within the limit because the table runs from fast to
        // slow. With max_speed 1000 it clears 400000 down to 2500 and stops at MAC_CAP_1000FD, so
        // both 1000 rows stay.
        if (u32(row.speed) <= max_speed)
            break;
        config->mac_capabilities &= ~row.mask;
    }
}

// Builds one mask of everything allowed and ANDs it into both supported and advertising. Modes are
// only taken away here, never added.
void phylink_validate_mask_caps(unsigned long* supported, phylink_link_state* state, unsigned long mac_capabilities)
{
    unsigned long mask[PHY_LINKMODE_WORDS] = {};
    phylink_set_port_modes(mask);
    // Autoneg and the port kinds have no capability bit, so they are put in by hand; otherwise the
    // ANDs below would remove them.
    lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, mask);
    phylink_caps_to_linkmodes(mask, phylink_get_capabilities(state->interface, mac_capabilities,
                                                             state->rate_matching));
    lm_and(supported, supported, mask);
    lm_and(state->advertising, state->advertising, mask);
}

// Takes the same arguments as the MAC's validate hook, so it can serve as that hook.
void phylink_generic_validate(phylink_config* config, unsigned long* supported, phylink_link_state* state)
{
    phylink_validate_mask_caps(supported, state, config->mac_capabilities);
}

// Merges the tries over all listed interfaces: a mode survives if at least one of them can carry
// it. state->interface is left as it was, so the caller still has to choose one.
int phylink_validate_mask(phylink* pl, phy_device* phy, unsigned long* supported, phylink_link_state* state,
                          const unsigned long* interfaces)
{
    unsigned long all_adv[PHY_LINKMODE_WORDS] = {};
    unsigned long all_s[PHY_LINKMODE_WORDS] = {};
    for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++)
        if (phy_interface_test(interfaces, i))
            phylink_validate_one(pl, phy, supported, state, phy_interface_t(i), all_s, all_adv);
    // Written back only after the loop, because every try has to start from the original supported
    // and advertising.
    lm_copy(supported, all_s);
    lm_copy(state->advertising, all_adv);
    return lm_empty(supported) ? -EINVAL : 0;
}

// Entry point that picks between one interface and all of them. For NA no PHY is passed on, so the
// rate matching already in state applies to each try.
int phylink_validate(phylink* pl, unsigned long* supported, phylink_link_state* state)
{
    const unsigned long* interfaces = pl->config->supported_interfaces;
    if (state->interface == PHY_INTERFACE_MODE_NA)
        return phylink_validate_mask(pl, nullptr, supported, state, interfaces);
    // The range check has to come before the bit test, or a value outside the enum would index
    // beyond the interface bitmap.
    if (state->interface < 0 || state->interface >= PHY_INTERFACE_MODE_MAX ||
        !phy_interface_test(interfaces, state->interface))
        return -EINVAL;
    return phylink_validate_mac_and_pcs(pl, supported, state);
}

EXPORT_SYMBOL(phylink_caps_to_linkmodes);
EXPORT_SYMBOL(phylink_generic_validate);
EXPORT_SYMBOL(phylink_get_capabilities);
EXPORT_SYMBOL(phylink_limit_mac_speed);
EXPORT_SYMBOL(phylink_set_port_modes);
EXPORT_SYMBOL(phylink_validate_mask_caps);

}  // namespace orvek
