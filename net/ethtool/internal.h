// The SIOCETHTOOL command handlers, split by group over the ioctl files.
// Every handler runs under RTNL inside dev_ethtool, after the permission
// check and the driver's begin hook; a failed user copy gives -EFAULT.
#pragma once

#include "common.h"

#include <orvek/netdevice.h>

namespace orvek {

struct devlink;

// The per-call state of one SIOCETHTOOL request.
struct ethtool_devlink_compat {
    struct devlink* devlink;  // taken by the driver-information and flash commands
    union {
        ethtool_flash efl;
        ethtool_drvinfo info;
    };
};

// Link settings (0x01, 0x02, 0x4c, 0x4d).
int ethtool_get_settings(net_device* dev, void __user* useraddr);
int ethtool_set_settings(net_device* dev, void __user* useraddr);
int ethtool_get_link_ksettings(net_device* dev, void __user* useraddr);
int ethtool_set_link_ksettings(net_device* dev, void __user* useraddr);

// Receive classification and hashing.
int ethtool_get_rxnfc(net_device* dev, u32 cmd, void __user* useraddr);
int ethtool_set_rxnfc(net_device* dev, u32 cmd, void __user* useraddr);
int ethtool_get_rxfh_indir(net_device* dev, void __user* useraddr);
int ethtool_set_rxfh_indir(net_device* dev, void __user* useraddr);
int ethtool_get_rxfh(net_device* dev, void __user* useraddr);
int ethtool_set_rxfh(net_device* dev, void __user* useraddr);
// The number of classification rules, or the driver's error.
int ethtool_get_rxnfc_rule_count(net_device* dev);

// The other groups.
int ethtool_get_drvinfo(net_device* dev, ethtool_devlink_compat* rsp);
int ethtool_get_regs(net_device* dev, char __user* useraddr);
int ethtool_get_wol(net_device* dev, char __user* useraddr);
int ethtool_set_wol(net_device* dev, char __user* useraddr);
int ethtool_get_eeprom(net_device* dev, void __user* useraddr);
int ethtool_set_eeprom(net_device* dev, void __user* useraddr);
int ethtool_get_coalesce(net_device* dev, void __user* useraddr);
int ethtool_set_coalesce(net_device* dev, void __user* useraddr);
int ethtool_get_ringparam(net_device* dev, void __user* useraddr);
int ethtool_set_ringparam(net_device* dev, void __user* useraddr);
int ethtool_get_pauseparam(net_device* dev, void __user* useraddr);
int ethtool_set_pauseparam(net_device* dev, void __user* useraddr);
int ethtool_get_channels(net_device* dev, void __user* useraddr);
int ethtool_set_channels(net_device* dev, void __user* useraddr);
int ethtool_get_eee(net_device* dev, char __user* useraddr);
int ethtool_set_eee(net_device* dev, char __user* useraddr);
int ethtool_get_fecparam(net_device* dev, void __user* useraddr);
int ethtool_set_fecparam(net_device* dev, void __user* useraddr);
int ethtool_get_tunable(net_device* dev, void __user* useraddr);
int ethtool_set_tunable(net_device* dev, void __user* useraddr);
int ethtool_get_phy_tunable(net_device* dev, void __user* useraddr);
int ethtool_set_phy_tunable(net_device* dev, void __user* useraddr);
int ethtool_self_test(net_device* dev, char __user* useraddr);
int ethtool_phys_id(net_device* dev, void __user* useraddr);
int ethtool_get_strings(net_device* dev, void __user* useraddr);
int ethtool_get_stats(net_device* dev, void __user* useraddr);
int ethtool_get_phy_stats(net_device* dev, void __user* useraddr);
int ethtool_get_sset_info(net_device* dev, void __user* useraddr);
int ethtool_set_dump(net_device* dev, void __user* useraddr);
int ethtool_get_dump_flag(net_device* dev, void __user* useraddr);
int ethtool_get_dump_data(net_device* dev, void __user* useraddr);
int ethtool_get_ts_info(net_device* dev, void __user* useraddr);
int ethtool_get_module_info(net_device* dev, void __user* useraddr);
int ethtool_get_module_eeprom(net_device* dev, void __user* useraddr);
int ethtool_reset(net_device* dev, char __user* useraddr);
int ethtool_flash_device(net_device* dev, ethtool_devlink_compat* req);
int ethtool_set_per_queue(net_device* dev, void __user* useraddr, u32 sub_cmd);

// The module's information and EEPROM: from the device's SFP bus, else the
// PHY driver's module hooks, else the driver's slots (-EOPNOTSUPP without
// any of them).
int ethtool_get_module_info_call(net_device* dev, ethtool_modinfo* modinfo);
int ethtool_get_module_eeprom_call(net_device* dev, ethtool_eeprom* ee, u8* data);

// Sets or clears the device's testing state, with a link-watch event when
// it changes.
void ethtool_netif_testing(net_device* dev, bool on);

// The user address off bytes past base.
inline void* user_at(void __user* base, size_t off) { return static_cast<char __user*>(base) + off; }

}  // namespace orvek
