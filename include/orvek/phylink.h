// The link manager between one MAC and whatever decides its link: a PHY, a
// fixed link from the firmware node, or an in-band negotiating PCS (possibly
// towards an SFP module). The MAC driver creates one phylink per port and
// forwards its open, close, ethtool and MII-ioctl calls to it.
//
// Locking: start, stop, suspend, resume, connect, disconnect and the ethtool
// operations run under RTNL. The phylink's state lock guards its link
// configuration, PHY state, attached PHY, current mode, PCS and interface; a
// PHY's own lock is always taken before it. The MAC and PCS operations are
// called with the state lock held, from process context only.
#pragma once

#include <orvek/compiler.h>
#include <orvek/phy.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct fwnode_handle;
struct ethtool_pauseparam;
struct ethtool_wolinfo;
struct ethtool_eee;
struct ethtool_link_ksettings;
struct mii_ioctl_data;
struct mdio_device;

// Link negotiation modes.
constexpr u8 MLO_AN_PHY = 0, MLO_AN_FIXED = 1, MLO_AN_INBAND = 2;
// Pause word bits.
constexpr int MLO_PAUSE_RX = 1, MLO_PAUSE_TX = 2, MLO_PAUSE_TXRX_MASK = 3, MLO_PAUSE_AN = 4;
// PCS negotiation modes.
constexpr unsigned PHYLINK_PCS_NEG_NONE = 0, PHYLINK_PCS_NEG_OUTBAND = 0x20,
                   PHYLINK_PCS_NEG_INBAND_DISABLED = 0x40, PHYLINK_PCS_NEG_INBAND_ENABLED = 0x50;

// MAC capability bits.
constexpr unsigned long MAC_CAP_SYM_PAUSE = 0x1, MAC_CAP_ASYM_PAUSE = 0x2, MAC_CAP_10HD = 0x4, MAC_CAP_10FD = 0x8,
                        MAC_CAP_100HD = 0x10, MAC_CAP_100FD = 0x20, MAC_CAP_1000HD = 0x40, MAC_CAP_1000FD = 0x80,
                        MAC_CAP_2500FD = 0x100, MAC_CAP_5000FD = 0x200, MAC_CAP_10000FD = 0x400,
                        MAC_CAP_20000FD = 0x800, MAC_CAP_25000FD = 0x1000, MAC_CAP_40000FD = 0x2000,
                        MAC_CAP_50000FD = 0x4000, MAC_CAP_56000FD = 0x8000, MAC_CAP_100000FD = 0x10000,
                        MAC_CAP_200000FD = 0x20000, MAC_CAP_400000FD = 0x40000;

// Interface sets: bit n = interface mode n.
using phy_interface_set = unsigned long[PHY_INTERFACE_WORDS];
inline bool phy_interface_test(const unsigned long* s, int i) { return (s[i / 32] >> (i % 32)) & 1; }
inline void phy_interface_set_bit(unsigned long* s, int i) { s[i / 32] |= 1ul << (i % 32); }
inline bool phy_interface_empty(const unsigned long* s) { return !s[0] && !(s[1] & 1); }

// A link state, copied by value.
struct phylink_link_state {
    unsigned long advertising[PHY_LINKMODE_WORDS];
    unsigned long lp_advertising[PHY_LINKMODE_WORDS];
    phy_interface_t interface;
    int speed;
    int duplex;
    int pause;
    int rate_matching;
    unsigned int link : 1;
    unsigned int an_complete : 1;
};

// config.type
constexpr int PHYLINK_NETDEV = 0, PHYLINK_DEV = 1;

struct phylink_config {
    device* dev;
    int type;
    bool poll_fixed_state;
    bool mac_managed_pm;
    bool ovr_an_inband;
    void (*get_fixed_state)(phylink_config* config, phylink_link_state* state);
    unsigned long supported_interfaces[PHY_INTERFACE_WORDS];
    unsigned long mac_capabilities;
};

struct phylink_pcs;

struct phylink_mac_operations {
    void (*validate)(phylink_config* config, unsigned long* supported, phylink_link_state* state);
    phylink_pcs* (*mac_select_pcs)(phylink_config* config, phy_interface_t interface);
    int (*mac_prepare)(phylink_config* config, unsigned int mode, phy_interface_t iface);
    void (*mac_config)(phylink_config* config, unsigned int mode, const phylink_link_state* state);
    int (*mac_finish)(phylink_config* config, unsigned int mode, phy_interface_t iface);
    void (*mac_link_down)(phylink_config* config, unsigned int mode, phy_interface_t interface);
    void (*mac_link_up)(phylink_config* config, phy_device* phy, unsigned int mode, phy_interface_t interface,
                        int speed, int duplex, bool tx_pause, bool rx_pause);
};

struct phylink_pcs_operations;
struct phylink;

// Embedded by a PCS driver in its own record; phylink sets and clears the
// back pointer.
struct phylink_pcs {
    const phylink_pcs_operations* ops;
    orvek::phylink* phylink;
    bool neg_mode;
    bool poll;
};

struct phylink_pcs_operations {
    int (*pcs_validate)(phylink_pcs* pcs, unsigned long* supported, const phylink_link_state* state);
    int (*pcs_enable)(phylink_pcs* pcs);
    void (*pcs_disable)(phylink_pcs* pcs);
    void (*pcs_pre_config)(phylink_pcs* pcs, phy_interface_t interface);
    int (*pcs_post_config)(phylink_pcs* pcs, phy_interface_t interface);
    void (*pcs_get_state)(phylink_pcs* pcs, phylink_link_state* state);
    int (*pcs_config)(phylink_pcs* pcs, unsigned int neg_mode, phy_interface_t interface,
                      const unsigned long* advertising, bool permit_pause_to_mac);
    void (*pcs_an_restart)(phylink_pcs* pcs);
    void (*pcs_link_up)(phylink_pcs* pcs, unsigned int neg_mode, phy_interface_t interface, int speed, int duplex);
};

ORVEK_C_BEGIN
// Creation and destruction. Returns the phylink or an error pointer; the
// config and ops outlive it.
phylink* phylink_create(phylink_config* config, const fwnode_handle* fwnode, phy_interface_t iface,
                        const phylink_mac_operations* mac_ops);
void phylink_destroy(phylink* pl);

// PHY attachment.
int phylink_connect_phy(phylink* pl, phy_device* phy);
int phylink_of_phy_connect(phylink* pl, device_node* dn, u32 flags);
int phylink_fwnode_phy_connect(phylink* pl, const fwnode_handle* fwnode, u32 flags);
void phylink_disconnect_phy(phylink* pl);
bool phylink_expects_phy(phylink* pl);

// Running (RTNL).
void phylink_start(phylink* pl);
void phylink_stop(phylink* pl);
void phylink_suspend(phylink* pl, bool mac_wol);
void phylink_resume(phylink* pl);

// Change notifications from MAC and PCS drivers, from any context.
void phylink_mac_change(phylink* pl, bool up);
void phylink_pcs_change(phylink_pcs* pcs, bool up);

// Capabilities and validation helpers for MAC drivers.
unsigned long phylink_get_capabilities(phy_interface_t interface, unsigned long mac_capabilities, int rate_matching);
void phylink_caps_to_linkmodes(unsigned long* linkmodes, unsigned long caps);
void phylink_limit_mac_speed(phylink_config* config, u32 max_speed);
void phylink_generic_validate(phylink_config* config, unsigned long* supported, phylink_link_state* state);
void phylink_validate_mask_caps(unsigned long* supported, phylink_link_state* state, unsigned long mac_capabilities);
void phylink_set_port_modes(unsigned long* mask);

// Ethtool and MII (RTNL, except phylink_init_eee).
void phylink_ethtool_get_pauseparam(phylink* pl, ethtool_pauseparam* pause);
int phylink_ethtool_set_pauseparam(phylink* pl, ethtool_pauseparam* pause);
int phylink_ethtool_ksettings_get(phylink* pl, ethtool_link_ksettings* kset);
int phylink_ethtool_ksettings_set(phylink* pl, const ethtool_link_ksettings* kset);
int phylink_ethtool_nway_reset(phylink* pl);
void phylink_ethtool_get_wol(phylink* pl, ethtool_wolinfo* wol);
int phylink_ethtool_set_wol(phylink* pl, ethtool_wolinfo* wol);
int phylink_ethtool_get_eee(phylink* pl, ethtool_eee* eee);
int phylink_ethtool_set_eee(phylink* pl, ethtool_eee* eee);
int phylink_get_eee_err(phylink* pl);
int phylink_init_eee(phylink* pl, bool clk_stop_enable);
int phylink_speed_down(phylink* pl, bool sync);
int phylink_speed_up(phylink* pl);
int phylink_mii_ioctl(phylink* pl, mii_ioctl_data* mii, int cmd);

// Register routines for PCS blocks with the Clause-22/37/45 layouts.
void phylink_mii_c22_pcs_get_state(mdio_device* pcs, phylink_link_state* state);
void phylink_mii_c22_pcs_decode_state(phylink_link_state* state, u16 bmsr, u16 lpa);
int phylink_mii_c22_pcs_encode_advertisement(phy_interface_t interface, const unsigned long* advertising);
int phylink_mii_c22_pcs_config(mdio_device* pcs, phy_interface_t interface, const unsigned long* advertising,
                               unsigned int neg_mode);
int phylink_mii_c22_pcs_an_restart(mdio_device* pcs);
void phylink_mii_c45_pcs_get_state(mdio_device* pcs, phylink_link_state* state);
void phylink_decode_usxgmii_word(phylink_link_state* state, u16 lpa);
void phylink_resolve_c73(phylink_link_state* state);

// Fills the SFP interface set; run once at start-up.
int phylink_init();
ORVEK_C_END

}  // namespace orvek
