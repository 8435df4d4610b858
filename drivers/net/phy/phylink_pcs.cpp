// Register routines for PCS blocks that follow the Clause-22 layout (SGMII,
// 1000BASE-X, 2500BASE-X), Clause 37, Clause 45 and USXGMII: decoding a
// partner's code word into a link state and encoding an advertisement. A
// failed read clears the link flag; only configuration and restart return
// errors.
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/mdio.h>

#include "phylink_internal.h"

namespace orvek {

namespace {

constexpr u16 C37_FULL = 0x0020, C37_PAUSE = 0x0080, C37_ASYM = 0x0100, C37_ACK = 0x4000;
constexpr u16 SGMII_LINK = 0x8000, SGMII_DUPLEX = 0x1000, SGMII_SPEED = 0x0c00;
// The speed field is three bits wide here (bits 9 to 11) but two in SGMII (bits 10 and 11), so
// 0x0400 means 1000 under this mask and 100 under SGMII_SPEED.
constexpr u16 USX_DUPLEX = 0x1000, USX_SPEED = 0x0e00;

// The word names no speed, so the caller supplies it. Speed and duplex are set only if both ends
// offer full duplex at that speed; otherwise the link is cleared. 0x41a0 sets the partner's
// Autoneg, Pause, Asym_Pause and full-duplex bits.
void phylink_decode_c37_word(phylink_link_state* state, u16 config_reg, int speed)
{
    unsigned fd_bit = speed == SPEED_2500 ? ETHTOOL_LINK_MODE_2500baseX_Full_BIT : ETHTOOL_LINK_MODE_1000baseX_Full_BIT;
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, state->lp_advertising, config_reg & C37_ACK);
    lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, state->lp_advertising, config_reg & C37_PAUSE);
    lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, state->lp_advertising, config_reg & C37_ASYM);
    lm_mod(fd_bit, state->lp_advertising, config_reg & C37_FULL);
    if (lm_test(fd_bit, state->advertising) && lm_test(fd_bit, state->lp_advertising)) {
        state->speed = speed;
        state->duplex = DUPLEX_FULL;
    } else {
        state->link = 0;
    }
    phylink_resolve_an_pause(state);
}

// The word reports the partner's own link, speed and duplex, so nothing is compared with the local
// advertisement. 0x9800 gives 1000 full. A clear link bit or speed code 0x0c00 clears the link and
// leaves speed and duplex as they were.
void phylink_decode_sgmii_word(phylink_link_state* state, u16 config_reg)
{
    if (!(config_reg & SGMII_LINK)) {
        state->link = 0;
        return;
    }
    switch (config_reg & SGMII_SPEED) {
    case 0x0000:
        state->speed = SPEED_10;
        break;
    case 0x0400:
        state->speed = SPEED_100;
        break;
    case 0x0800:
        state->speed = SPEED_1000;
        break;
    default:
        state->link = 0;
        return;
    }
    state->duplex = config_reg & SGMII_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
}

// Uses the same masks as the USXGMII decoder but accepts only the codes for 10, 100 and 1000:
// 0x0600, which is 10000 there, clears the link here. With a valid code the link stays as the
// caller set it.
void phylink_decode_qusgmii_word(phylink_link_state* state, u16 lpa)
{
    switch (lpa & USX_SPEED) {
    case 0x0000:
        state->speed = SPEED_10;
        break;
    case 0x0200:
        state->speed = SPEED_100;
        break;
    case 0x0400:
        state->speed = SPEED_1000;
        break;
    default:
        state->link = 0;
        return;
    }
    state->duplex = lpa & USX_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
}

}  // namespace

// The codes do not rise with speed: 0x0600 is 10000 but 0x0800 is 2500, so 0x1800 gives 2500 full.
// Codes 0x0c00 and 0x0e00 clear the link; the others leave the flag as the caller set it.
void phylink_decode_usxgmii_word(phylink_link_state* state, u16 lpa)
{
    switch (lpa & USX_SPEED) {
    case 0x0000:
        state->speed = SPEED_10;
        break;
    case 0x0200:
        state->speed = SPEED_100;
        break;
    case 0x0400:
        state->speed = SPEED_1000;
        break;
    case 0x0600:
        state->speed = SPEED_10000;
        break;
    case 0x0800:
        state->speed = SPEED_2500;
        break;
    case 0x0a00:
        state->speed = SPEED_5000;
        break;
    default:
        state->link = 0;
        return;
    }
    state->duplex = lpa & USX_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
}

void phylink_resolve_c73(phylink_link_state* state)
{
    // Rows must stay sorted from fastest to slowest, because the search stops at the first mode
    // both ends advertise. If one end offers 40000baseCR4 and 10000baseKR and the other
    // 10000baseKR and 1000baseKX, the result is 10000 full.
    static constexpr struct {
        unsigned bit;
        int speed;
    } c73[] = {
        {ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT, 100000}, {ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT, 100000},
        {ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT, 40000},   {ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT, 40000},
        {ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, 10000},    {ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT, 10000},
        {ETHTOOL_LINK_MODE_2500baseX_Full_BIT, 2500},       {ETHTOOL_LINK_MODE_1000baseKX_Full_BIT, 1000},
    };
    bool found = false;
    for (const auto& row : c73) {
        if (lm_test(row.bit, state->advertising) && lm_test(row.bit, state->lp_advertising)) {
            state->speed = row.speed;
            state->duplex = DUPLEX_FULL;
            found = true;
            break;
        }
    }
    if (!found)
        state->link = 0;
    phylink_resolve_an_pause(state);
}

void phylink_mii_c22_pcs_decode_state(phylink_link_state* state, u16 bmsr, u16 lpa)
{
    state->link = !!(bmsr & BMSR_LSTATUS);
    state->an_complete = !!(bmsr & BMSR_ANEGCOMPLETE);
    // The partner's word is not decoded without a link or when Autoneg is not advertised. In the
    // second case the link follows BMSR alone, and speed and duplex keep the caller's values.
    if (!state->link || !lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, state->advertising))
        return;
    switch (state->interface) {
    case PHY_INTERFACE_MODE_1000BASEX:
        phylink_decode_c37_word(state, lpa, SPEED_1000);
        break;
    case PHY_INTERFACE_MODE_2500BASEX:
        phylink_decode_c37_word(state, lpa, SPEED_2500);
        break;
    case PHY_INTERFACE_MODE_SGMII: case PHY_INTERFACE_MODE_QSGMII:
        phylink_decode_sgmii_word(state, lpa);
        break;
    case PHY_INTERFACE_MODE_QUSGMII:
        phylink_decode_qusgmii_word(state, lpa);
        break;
    default:
        state->link = 0;
        break;
    }
}

void phylink_mii_c22_pcs_get_state(mdio_device* pcs, phylink_link_state* state)
{
    int bmsr = mdiobus_read(pcs->bus, pcs->addr, MII_BMSR);
    // A failed BMSR read is carried into lpa, which skips the second bus access; an_complete then
    // keeps its old value.
    int lpa = bmsr < 0 ? bmsr : mdiobus_read(pcs->bus, pcs->addr, MII_LPA);
    if (bmsr < 0 || lpa < 0) {
        state->link = 0;
        return;
    }
    phylink_mii_c22_pcs_decode_state(state, u16(bmsr), u16(lpa));
}

// Returns the register value or -EINVAL, so callers must test the sign. 1000BASE-X with both pause
// modes gives 0x0020 | 0x0080 | 0x0100 = 0x01a0. SGMII and QSGMII ignore the advertising mask.
int phylink_mii_c22_pcs_encode_advertisement(phy_interface_t interface, const unsigned long* advertising)
{
    switch (interface) {
    case PHY_INTERFACE_MODE_1000BASEX: case PHY_INTERFACE_MODE_2500BASEX: {
        u16 adv = C37_FULL;
        if (lm_test(ETHTOOL_LINK_MODE_Pause_BIT, advertising))
            adv |= C37_PAUSE;
        if (lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, advertising))
            adv |= C37_ASYM;
        return adv;
    }
    case PHY_INTERFACE_MODE_SGMII: case PHY_INTERFACE_MODE_QSGMII:
        return 0x0001;
    default:
        return -EINVAL;
    }
}

// Returns a negative error, or whether the advertisement register changed; a change to BMCR alone
// is not reported. An interface that has no encoding skips the advertisement but still gets its
// BMCR written.
int phylink_mii_c22_pcs_config(mdio_device* pcs, phy_interface_t interface, const unsigned long* advertising,
                               unsigned int neg_mode)
{
    bool changed = false;
    int adv = phylink_mii_c22_pcs_encode_advertisement(interface, advertising);
    if (adv >= 0) {
        int ret = mdiobus_modify_changed(pcs->bus, pcs->addr, MII_ADVERTISE, 0xffff, u16(adv));
        if (ret < 0)
            return ret;
        changed = ret;
    }
    // BMCR_ISOLATE is in the mask but never in the value, so this write also takes the PCS out of
    // isolation. Any neg_mode other than INBAND_ENABLED turns autonegotiation off.
    u16 bmcr = neg_mode == PHYLINK_PCS_NEG_INBAND_ENABLED ? BMCR_ANENABLE : 0;
    int ret = mdiobus_modify(pcs->bus, pcs->addr, MII_BMCR, BMCR_ANENABLE | BMCR_ISOLATE, bmcr);
    if (ret < 0)
        return ret;
    return changed;
}

int phylink_mii_c22_pcs_an_restart(mdio_device* pcs)
{
    int val = mdiobus_read(pcs->bus, pcs->addr, MII_BMCR);
    if (val < 0)
        return val;
    // Building on the value just read keeps the other BMCR settings; the sign test above stops an
    // error code from being written to the register.
    return mdiobus_write(pcs->bus, pcs->addr, MII_BMCR, u16(val | BMCR_ANRESTART));
}

void phylink_mii_c45_pcs_get_state(mdio_device* pcs, phylink_link_state* state)
{
    int stat = mdiobus_c45_read(pcs->bus, pcs->addr, 3, 1);
    if (stat < 0) {
        state->link = 0;
        return;
    }
    state->link = !!(stat & 0x0004);
    // The status value is used only for the link, so speed is filled in just for 10GBASE-R, which
    // has a single rate. Other interfaces keep the caller's speed and duplex.
    if (state->link && state->interface == PHY_INTERFACE_MODE_10GBASER) {
        state->speed = SPEED_10000;
        state->duplex = DUPLEX_FULL;
    }
}

EXPORT_SYMBOL(phylink_decode_usxgmii_word);
EXPORT_SYMBOL(phylink_mii_c22_pcs_an_restart);
EXPORT_SYMBOL(phylink_mii_c22_pcs_config);
EXPORT_SYMBOL(phylink_mii_c22_pcs_decode_state);
EXPORT_SYMBOL(phylink_mii_c22_pcs_encode_advertisement);
EXPORT_SYMBOL(phylink_mii_c22_pcs_get_state);
EXPORT_SYMBOL(phylink_mii_c45_pcs_get_state);
EXPORT_SYMBOL(phylink_resolve_c73);

}  // namespace orvek
