// Decoding a module's identification record (SFF-8472 base and extended ID
// fields) into ethtool link modes, an ethtool port, interface modes and
// whether a PHY may sit on the module. Outside input: every byte value is
// accepted; unknown codes only warn.
#include <initializer_list>

#include <orvek/device.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/sfp.h>

#include "phylib_internal.h"
#include "sfp_internal.h"

namespace orvek {

namespace {

// Turns a module's raw identification bytes into capabilities by matching flag bits, code tables
// and signalling-rate windows. sfp_parse_support gathers the matches in a local link-mode set,
// applies the module's quirk and merges the result into the caller's bitmap; sfp_select_interface
// picks one interface mode from such a set. sfp_parse_port and sfp_may_have_phy each read the
// record on their own. No state is kept between calls, and the bus supplies just the quirk and the
// device named in warnings.
const device* sfp_dev_of(const sfp_bus* bus) { return bus ? bus->sfp_dev : nullptr; }

bool sfp_has(const sfp_eeprom_id* id, unsigned off, unsigned bit) { return (sfp_id_byte(id, off) >> bit) & 1; }
bool sfp_passive(const sfp_eeprom_id* id) { return sfp_has(id, SFP_CABLE_TECH, 2); }
bool sfp_active(const sfp_eeprom_id* id) { return sfp_has(id, SFP_CABLE_TECH, 3); }
bool sfp_1000baset(const sfp_eeprom_id* id) { return sfp_has(id, SFP_COMPLIANCE_ETH, 3); }

// Nominal, maximum and minimum signalling rates in MBd.
struct sfp_rates {
    unsigned nom, max, min;
};

// A raw nominal below 255 counts units of 100 MBd, with both margins in percent. At 255 the max
// byte holds the rate in units of 250 MBd and the min byte a percentage either way. Raw 0, or 255
// with a zero max byte, leaves the rates at 0, meaning unknown.
sfp_rates sfp_read_rates(const sfp_eeprom_id* id)
{
    sfp_rates r = {0, 0, 0};
    unsigned n = sfp_id_byte(id, SFP_BR_NOMINAL);
    unsigned hi = sfp_id_byte(id, SFP_BR_MAX), lo = sfp_id_byte(id, SFP_BR_MIN);
    if (n && n != 255) {
        // Raw 103 with both margins 5 gives nominal 10300, max 10300 + 515 = 10815 and min 9785.
        r.nom = 100 * n;
        r.max = 100 * n + n * hi;
        // A minimum margin above 100% would wrap: it means no lower bound.
        r.min = n * lo >= 100 * n ? 0 : 100 * n - n * lo;
    } else if (n == 255 && hi) {
        r.nom = 250 * hi;
        // This is lo percent of 250 * hi. With hi 103 and lo 1 the nominal is 25750 and the margin
        // truncates to 257, so the range is 25493 to 26007.
        unsigned margin = hi * lo * 5 / 2;
        r.max = r.nom + margin;
        r.min = margin >= r.nom ? 0 : r.nom - margin;
    }
    // A passive cable with no stated tolerance gets no lower bound. With raw 103 and zero margins,
    // min drops from 10300 to 0, so the 2500baseX and 1000baseX windows match as well as the
    // 10000baseCR one.
    if (r.min == r.max && sfp_passive(id))
        r.min = 0;
    return r;
}

// True when the module's range overlaps max_ge to min_le, so min_le is the larger argument. A
// range of 9785 to 10815 passes (12000, 10300) but fails (3200, 3100).
bool sfp_window(const sfp_rates& r, unsigned min_le, unsigned max_ge) { return r.min <= min_le && r.max >= max_ge; }
bool sfp_1000basex_window(const sfp_rates& r) { return sfp_window(r, 1300, 1200); }

void sfp_add(unsigned long* modes, unsigned long* ifaces, unsigned mode, int iface)
{
    lm_set(mode, modes);
    if (iface != PHY_INTERFACE_MODE_NA)
        ifaces[iface / 32] |= 1ul << (iface % 32);
}

void sfp_parse_ext_compliance(const sfp_bus* bus, const sfp_eeprom_id* id, const sfp_rates& r,
                              unsigned long* modes, unsigned long* ifaces)
{
    u8 code = sfp_id_byte(id, SFP_EXT_COMPLIANCE);
    switch (code) {
    case 0:
        break;
    case 1:
        if (sfp_window(r, 28000, 25000))
            sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_25000baseSR_Full_BIT, PHY_INTERFACE_MODE_25GBASER);
        break;
    case 2:
        sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_25000baseSR_Full_BIT, PHY_INTERFACE_MODE_25GBASER);
        sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT, PHY_INTERFACE_MODE_25GBASER);
        break;
    case 3:
    case 4:
        lm_set(ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT, modes);
        break;
    // Falls through so that code 11 also gets 25000baseCR and its interface mode; the 100G mode
    // itself adds no interface.
    case 11:
        lm_set(ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT, modes);
        [[fallthrough]];
    case 12:
    case 13:
        sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_25000baseCR_Full_BIT, PHY_INTERFACE_MODE_25GBASER);
        break;
    case 22:
    case 28:
        sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_10000baseT_Full_BIT, PHY_INTERFACE_MODE_10GBASER);
        break;
    case 29:
        sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_5000baseT_Full_BIT, PHY_INTERFACE_MODE_5GBASER);
        break;
    case 30:
        sfp_add(modes, ifaces, ETHTOOL_LINK_MODE_2500baseT_Full_BIT, PHY_INTERFACE_MODE_2500BASEX);
        break;
    default:
        dev_warn(sfp_dev_of(bus), "Unknown/unsupported extended compliance code: 0x%02x\n", code);
        break;
    }
}

}  // namespace

int sfp_parse_port(sfp_bus* bus, const sfp_eeprom_id* id, unsigned long* support)
{
    u8 connector = sfp_id_byte(id, SFP_CONNECTOR);
    int port;
    switch (connector) {
    case 1: case 6: case 7: case 8: case 9: case 11: case 12: case 13:
        port = PORT_FIBRE;
        break;
    case 34:
        port = PORT_TP;
        break;
    case 33:
        port = PORT_DA;
        break;
    case 0:
        // Connector 0 does not settle the port, so the 1000baseT compliance bit decides.
        port = sfp_1000baset(id) ? PORT_TP : PORT_OTHER;
        break;
    case 10: case 32: case 35: case 36:
        port = PORT_OTHER;
        break;
    default:
        dev_warn(sfp_dev_of(bus), "SFP: unknown connector id 0x%02x\n", connector);
        port = PORT_OTHER;
        break;
    }
    // support may be null when the caller wants only the port. PORT_DA and PORT_OTHER set no bit.
    if (support && port == PORT_FIBRE)
        lm_set(ETHTOOL_LINK_MODE_FIBRE_BIT, support);
    if (support && port == PORT_TP)
        lm_set(ETHTOOL_LINK_MODE_TP_BIT, support);
    return port;
}

void sfp_parse_support(sfp_bus* bus, const sfp_eeprom_id* id, unsigned long* support, unsigned long* interfaces)
{
    unsigned long modes[PHY_LINKMODE_WORDS] = {};
    sfp_rates r = sfp_read_rates(id);
    u8 eth = sfp_id_byte(id, SFP_COMPLIANCE_ETH);

    constexpr unsigned tenge[4] = {ETHTOOL_LINK_MODE_10000baseSR_Full_BIT, ETHTOOL_LINK_MODE_10000baseLR_Full_BIT,
                                   ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT, ETHTOOL_LINK_MODE_10000baseER_Full_BIT};
    // The table's order follows bits 4 to 7 of the byte: b = 0 tests bit 4 and adds SR, b = 3
    // tests bit 7 and adds ER.
    for (unsigned b = 0; b < 4; b++)
        if (sfp_has(id, SFP_COMPLIANCE_10GE, 4 + b))
            sfp_add(modes, interfaces, tenge[b], PHY_INTERFACE_MODE_10GBASER);
    if (eth & 0x07)
        sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseX_Full_BIT, PHY_INTERFACE_MODE_1000BASEX);
    if (eth & 0x08) {
        sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseT_Half_BIT, PHY_INTERFACE_MODE_SGMII);
        sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseT_Full_BIT, PHY_INTERFACE_MODE_1000BASEX);
    }
    bool bx_px = eth & 0xc0;
    if (bx_px && sfp_1000basex_window(r))
        sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseX_Full_BIT, PHY_INTERFACE_MODE_1000BASEX);
    // A nominal of 100 comes from raw 1, whose max of at most 355 cannot reach the 1000baseX
    // window, so the two readings of bx_px never both apply.
    if ((eth & 0x30) || (bx_px && r.nom == 100))
        sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_100baseFX_Full_BIT, PHY_INTERFACE_MODE_100BASEX);
    if ((sfp_passive(id) || sfp_active(id)) && r.nom) {
        if (sfp_window(r, 12000, 10300))
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, PHY_INTERFACE_MODE_10GBASER);
        if (sfp_window(r, 3200, 3100))
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_2500baseX_Full_BIT, PHY_INTERFACE_MODE_2500BASEX);
        if (sfp_1000basex_window(r))
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseX_Full_BIT, PHY_INTERFACE_MODE_1000BASEX);
    }
    bool appx_e = sfp_has(id, SFP_CABLE_SPEC, 0), limiting = sfp_has(id, SFP_CABLE_SPEC, 2);
    if ((sfp_passive(id) && appx_e) || (sfp_active(id) && (appx_e || limiting)))
        sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, PHY_INTERFACE_MODE_10GBASER);
    sfp_parse_ext_compliance(bus, id, r, modes, interfaces);
    // These thresholds use the raw byte, not the decoded rates: 21 adds 1000baseX only, 42 adds
    // both modes.
    if (sfp_id_byte(id, SFP_FC_SPEED) & 0x15) {
        u8 raw = sfp_id_byte(id, SFP_BR_NOMINAL);
        if (raw >= 31)
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_2500baseX_Full_BIT, PHY_INTERFACE_MODE_2500BASEX);
        if (raw >= 12)
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseX_Full_BIT, PHY_INTERFACE_MODE_1000BASEX);
    }
    // A fallback from the rate alone. It must run before the autoneg and pause bits go in, or the
    // set would never be empty. Raw 25 with zero margins gives 2500 and adds 2500baseX.
    if (lm_empty(modes) && r.nom) {
        if (sfp_1000basex_window(r))
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_1000baseX_Full_BIT, PHY_INTERFACE_MODE_1000BASEX);
        if (sfp_window(r, 3200, 2500))
            sfp_add(modes, interfaces, ETHTOOL_LINK_MODE_2500baseX_Full_BIT, PHY_INTERFACE_MODE_2500BASEX);
    }
    lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, modes);
    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, modes);
    lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, modes);
    // The quirk sees the complete set and can clear modes as well as add them, because the merge
    // into support comes after. interfaces is the caller's own bitmap, so edits there take effect
    // directly.
    if (bus && bus->sfp_quirk && bus->sfp_quirk->modes)
        bus->sfp_quirk->modes(id, modes, interfaces);
    lm_or(support, support, modes);
}

phy_interface_t sfp_select_interface(sfp_bus* bus, const unsigned long* link)
{
    // The groups are tested from fastest to slowest and the first hit wins: 2500baseX with
    // 1000baseX yields 2500BASEX. 1000baseT is tested before 1000baseX, so having both yields
    // SGMII.
    auto any = [link](std::initializer_list<unsigned> bits) {
        for (unsigned b : bits)
            if (lm_test(b, link))
                return true;
        return false;
    };
    if (any({ETHTOOL_LINK_MODE_25000baseCR_Full_BIT, ETHTOOL_LINK_MODE_25000baseKR_Full_BIT,
             ETHTOOL_LINK_MODE_25000baseSR_Full_BIT}))
        return PHY_INTERFACE_MODE_25GBASER;
    if (any({ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, ETHTOOL_LINK_MODE_10000baseSR_Full_BIT,
             ETHTOOL_LINK_MODE_10000baseLR_Full_BIT, ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT,
             ETHTOOL_LINK_MODE_10000baseER_Full_BIT, ETHTOOL_LINK_MODE_10000baseT_Full_BIT}))
        return PHY_INTERFACE_MODE_10GBASER;
    if (any({ETHTOOL_LINK_MODE_5000baseT_Full_BIT}))
        return PHY_INTERFACE_MODE_5GBASER;
    if (any({ETHTOOL_LINK_MODE_2500baseX_Full_BIT}))
        return PHY_INTERFACE_MODE_2500BASEX;
    if (any({ETHTOOL_LINK_MODE_1000baseT_Half_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT}))
        return PHY_INTERFACE_MODE_SGMII;
    if (any({ETHTOOL_LINK_MODE_1000baseX_Full_BIT}))
        return PHY_INTERFACE_MODE_1000BASEX;
    if (any({ETHTOOL_LINK_MODE_100baseFX_Full_BIT}))
        return PHY_INTERFACE_MODE_100BASEX;
    dev_warn(sfp_dev_of(bus), "Unable to ascertain link mode\n");
    return PHY_INTERFACE_MODE_NA;
}

bool sfp_may_have_phy(sfp_bus*, const sfp_eeprom_id* id)
{
    if (sfp_1000baset(id))
        return true;
    // Codes 22, 28, 29 and 30 are the ones sfp_parse_ext_compliance maps to BASE-T modes; they are
    // ignored under the DWDM identifier.
    if (sfp_id_byte(id, SFP_PHYS_ID) != SFF8024_ID_DWDM_SFP) {
        switch (sfp_id_byte(id, SFP_EXT_COMPLIANCE)) {
        case 22: case 28: case 29: case 30:
            return true;
        }
    }
    return false;
}

EXPORT_SYMBOL(sfp_may_have_phy);
EXPORT_SYMBOL(sfp_parse_port);
EXPORT_SYMBOL(sfp_parse_support);
EXPORT_SYMBOL(sfp_select_interface);

}  // namespace orvek
