// The SFP bus: the meeting point of an SFP cage's socket driver and the
// upstream that carries its link (a phylink or a PHY). One bus per cage
// firmware node, reference-counted, registered only while both sides are
// present. It also decodes a module's identification EEPROM into ethtool
// link modes, a port and a set of interface modes.
//
// Locking: joining, leaving, registration and every socket event run under
// RTNL; the bus list and the last reference drop under the bus-list mutex.
#pragma once

#include <orvek/compiler.h>
#include <orvek/phy.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;
struct ethtool_modinfo;
struct ethtool_eeprom;
struct ethtool_module_eeprom;
struct netlink_ext_ack;
struct sfp_bus;

// The module's base and extended identification fields (SFF-8472, the
// first 96 bytes of address 0x50).
struct sfp_eeprom_id {
    u8 base[64];
    u8 ext[32];
};
static_assert(sizeof(sfp_eeprom_id) == 96);
// Byte offsets into the record.
constexpr unsigned SFP_PHYS_ID = 0, SFP_CONNECTOR = 2, SFP_COMPLIANCE_10GE = 3, SFP_COMPLIANCE_ETH = 6,
                   SFP_CABLE_TECH = 8, SFP_FC_SPEED = 10, SFP_BR_NOMINAL = 12, SFP_EXT_COMPLIANCE = 36,
                   SFP_CABLE_SPEC = 60, SFP_BR_MAX = 66, SFP_BR_MIN = 67;
constexpr u8 SFF8024_ID_DWDM_SFP = 11;
inline u8 sfp_id_byte(const sfp_eeprom_id* id, unsigned off)
{
    return off < 64 ? id->base[off] : id->ext[off - 64];
}

struct sfp_quirk {
    const char* vendor;
    const char* part;
    void (*modes)(const sfp_eeprom_id* id, unsigned long* modes, unsigned long* interfaces);
};

struct sfp_socket_ops {
    void (*attach)(void* sfp);
    void (*detach)(void* sfp);
    void (*start)(void* sfp);
    void (*stop)(void* sfp);
    void (*set_signal_rate)(void* sfp, unsigned int rate_kbd);
    int (*module_info)(void* sfp, ethtool_modinfo* modinfo);
    int (*module_eeprom)(void* sfp, ethtool_eeprom* ee, u8* buf);
    int (*module_eeprom_by_page)(void* sfp, const ethtool_module_eeprom* page, netlink_ext_ack* extack);
};

struct sfp_upstream_ops {
    void (*attach)(void* priv, sfp_bus* bus);
    void (*detach)(void* priv, sfp_bus* bus);
    int (*module_insert)(void* priv, const sfp_eeprom_id* id);
    void (*module_remove)(void* priv);
    int (*module_start)(void* priv);
    void (*module_stop)(void* priv);
    void (*link_down)(void* priv);
    void (*link_up)(void* priv);
    int (*connect_phy)(void* priv, phy_device* phy);
    void (*disconnect_phy)(void* priv);
};

ORVEK_C_BEGIN
// ---- Upstream side ----
// The bus of the node's "sfp" reference with one reference held by the
// caller; null when there is none (or its cage is disabled); an error
// pointer on another property error or -ENOMEM.
sfp_bus* sfp_bus_find_fwnode(const fwnode_handle* fwnode);
void sfp_bus_put(sfp_bus* bus);
int sfp_bus_add_upstream(sfp_bus* bus, void* upstream, const sfp_upstream_ops* ops);
void sfp_bus_del_upstream(sfp_bus* bus);
void sfp_upstream_start(sfp_bus* bus);
void sfp_upstream_stop(sfp_bus* bus);
void sfp_upstream_set_signal_rate(sfp_bus* bus, unsigned int rate_kbd);
int sfp_get_module_info(sfp_bus* bus, ethtool_modinfo* modinfo);
int sfp_get_module_eeprom(sfp_bus* bus, ethtool_eeprom* ee, u8* data);
int sfp_get_module_eeprom_by_page(sfp_bus* bus, const ethtool_module_eeprom* page, netlink_ext_ack* extack);

// ---- Decoders ----
int sfp_parse_port(sfp_bus* bus, const sfp_eeprom_id* id, unsigned long* support);
void sfp_parse_support(sfp_bus* bus, const sfp_eeprom_id* id, unsigned long* support, unsigned long* interfaces);
phy_interface_t sfp_select_interface(sfp_bus* bus, const unsigned long* link_modes);
bool sfp_may_have_phy(sfp_bus* bus, const sfp_eeprom_id* id);

// ---- Socket side (RTNL held for the events) ----
sfp_bus* sfp_register_socket(device* dev, void* sfp, const sfp_socket_ops* ops);
void sfp_unregister_socket(sfp_bus* bus);
int sfp_module_insert(sfp_bus* bus, const sfp_eeprom_id* id, const sfp_quirk* quirk);
void sfp_module_remove(sfp_bus* bus);
int sfp_module_start(sfp_bus* bus);
void sfp_module_stop(sfp_bus* bus);
void sfp_link_up(sfp_bus* bus);
void sfp_link_down(sfp_bus* bus);
int sfp_add_phy(sfp_bus* bus, phy_device* phydev);
void sfp_remove_phy(sfp_bus* bus);
ORVEK_C_END

}  // namespace orvek
