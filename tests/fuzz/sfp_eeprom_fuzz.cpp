// SFP module identification records through the decoders: support, port,
// PHY expectation and interface choice. Whatever the bytes, the decoded
// interfaces are among those the decoders can name, the port is one of the
// four codes with its port mode set to match, the three negotiation modes
// are present, and the chosen interface belongs to a link mode present.
//
// Input: the 96 bytes of the base and extended ID fields (shorter inputs are
// padded with zeros).
#include <cstring>

#include <orvek/ethtool_abi.h>
#include <orvek/phylink.h>
#include <orvek/sfp.h>

#include "fuzz_support.h"

using namespace orvek;

namespace {

bool test(const unsigned long* m, unsigned bit) { return (m[bit / 32] >> (bit % 32)) & 1; }

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size > sizeof(sfp_eeprom_id))
        return -1;
    auto* id = new sfp_eeprom_id;
    std::memset(id, 0, sizeof *id);
    std::memcpy(id, data, size);

    unsigned long modes[PHY_LINKMODE_WORDS] = {}, ifaces[PHY_INTERFACE_WORDS] = {};
    sfp_parse_support(nullptr, id, modes, ifaces);
    check(test(modes, ETHTOOL_LINK_MODE_Autoneg_BIT) && test(modes, ETHTOOL_LINK_MODE_Pause_BIT) &&
          test(modes, ETHTOOL_LINK_MODE_Asym_Pause_BIT));
    check(!test(modes, ETHTOOL_LINK_MODE_TP_BIT) && !test(modes, ETHTOOL_LINK_MODE_FIBRE_BIT));
    unsigned long named[PHY_INTERFACE_WORDS] = {};
    for (phy_interface_t i : {PHY_INTERFACE_MODE_100BASEX, PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_SGMII,
                              PHY_INTERFACE_MODE_2500BASEX, PHY_INTERFACE_MODE_5GBASER, PHY_INTERFACE_MODE_10GBASER,
                              PHY_INTERFACE_MODE_25GBASER})
        phy_interface_set_bit(named, i);
    for (unsigned w = 0; w < PHY_INTERFACE_WORDS; w++)
        check(!(ifaces[w] & ~named[w]));

    int port = sfp_parse_port(nullptr, id, modes);
    check(port == 0 || port == 3 || port == 5 || port == 255);
    check(test(modes, ETHTOOL_LINK_MODE_TP_BIT) == (port == 0));
    check(test(modes, ETHTOOL_LINK_MODE_FIBRE_BIT) == (port == 3));
    check(sfp_parse_port(nullptr, id, nullptr) == port);

    bool phy = sfp_may_have_phy(nullptr, id);
    u8 ext = id->base[SFP_EXT_COMPLIANCE];
    bool t1000 = id->base[SFP_COMPLIANCE_ETH] & 0x08;
    check(phy == (t1000 || (id->base[SFP_PHYS_ID] != SFF8024_ID_DWDM_SFP &&
                            (ext == 22 || ext == 28 || ext == 29 || ext == 30))));

    phy_interface_t sel = sfp_select_interface(nullptr, modes);
    switch (sel) {
    case PHY_INTERFACE_MODE_NA:
        break;
    case PHY_INTERFACE_MODE_SGMII:
        check(test(modes, ETHTOOL_LINK_MODE_1000baseT_Full_BIT) || test(modes, ETHTOOL_LINK_MODE_1000baseT_Half_BIT));
        break;
    case PHY_INTERFACE_MODE_1000BASEX:
        check(test(modes, ETHTOOL_LINK_MODE_1000baseX_Full_BIT));
        break;
    case PHY_INTERFACE_MODE_2500BASEX:
        check(test(modes, ETHTOOL_LINK_MODE_2500baseX_Full_BIT));
        break;
    case PHY_INTERFACE_MODE_100BASEX:
        check(test(modes, ETHTOOL_LINK_MODE_100baseFX_Full_BIT));
        break;
    case PHY_INTERFACE_MODE_5GBASER:
        check(test(modes, ETHTOOL_LINK_MODE_5000baseT_Full_BIT));
        break;
    case PHY_INTERFACE_MODE_10GBASER:
    case PHY_INTERFACE_MODE_25GBASER:
        break;
    default:
        check(false);
    }
    delete id;
    return 0;
}
