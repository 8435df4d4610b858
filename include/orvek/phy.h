// The PHY layer: one record per Ethernet PHY found on an MDIO bus, the PHY
// driver record, attachment to a network device, register access (Clause
// 22, Clause-45 MMDs, package and paged registers), the settings table, the
// state machine that follows the link, and the generic Clause-22/45 driver
// operations.
//
// Locking: phy_device.lock guards the record and every register sequence of
// the PHY that must not interleave; the bus's mdio_lock (mdio.h) serialises
// single transfers and the multi-register sequences of this header.
// Attach, detach, connect and disconnect run under the routing lock.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/ethtool_abi.h>
#include <orvek/list.h>
#include <orvek/mdio.h>
#include <orvek/mutex.h>
#include <orvek/property.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct net_device;
struct ifreq;
struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct kernel_hwtstamp_config;
struct mii_timestamper;
struct sfp_bus;
struct sfp_upstream_ops;
struct phylink;
struct device_link;
struct ethtool_wolinfo;
struct ethtool_tunable;
struct ethtool_modinfo;
struct ethtool_eeprom;
struct ethtool_stats;
struct ethtool_ts_info;
struct phy_tdr_config;
struct phy_plca_cfg;
struct phy_plca_status;
struct led_classdev;
struct ethtool_link_ksettings;
struct phy_package_shared;
using phy_sfp_bus_t = sfp_bus;
using phy_phylink_t = phylink;

// Link-mode sets: 102 bits, bit n = ethtool link mode n. Speeds are
// signed here: SPEED_UNKNOWN (all ones) reads -1.
constexpr unsigned PHY_LINKMODE_NBITS = 102;
constexpr unsigned PHY_LINKMODE_WORDS = (PHY_LINKMODE_NBITS + 31) / 32;

// The electrical interface between MAC and PHY.
enum phy_interface_t : int {
    PHY_INTERFACE_MODE_NA = 0,
    PHY_INTERFACE_MODE_INTERNAL,
    PHY_INTERFACE_MODE_MII,
    PHY_INTERFACE_MODE_GMII,
    PHY_INTERFACE_MODE_SGMII,
    PHY_INTERFACE_MODE_TBI,
    PHY_INTERFACE_MODE_REVMII,
    PHY_INTERFACE_MODE_RMII,
    PHY_INTERFACE_MODE_REVRMII,
    PHY_INTERFACE_MODE_RGMII,
    PHY_INTERFACE_MODE_RGMII_ID,
    PHY_INTERFACE_MODE_RGMII_RXID,
    PHY_INTERFACE_MODE_RGMII_TXID,
    PHY_INTERFACE_MODE_RTBI,
    PHY_INTERFACE_MODE_SMII,
    PHY_INTERFACE_MODE_XGMII,
    PHY_INTERFACE_MODE_XLGMII,
    PHY_INTERFACE_MODE_MOCA,
    PHY_INTERFACE_MODE_PSGMII,
    PHY_INTERFACE_MODE_QSGMII,
    PHY_INTERFACE_MODE_TRGMII,
    PHY_INTERFACE_MODE_100BASEX,
    PHY_INTERFACE_MODE_1000BASEX,
    PHY_INTERFACE_MODE_2500BASEX,
    PHY_INTERFACE_MODE_5GBASER,
    PHY_INTERFACE_MODE_RXAUI,
    PHY_INTERFACE_MODE_XAUI,
    PHY_INTERFACE_MODE_10GBASER,
    PHY_INTERFACE_MODE_25GBASER,
    PHY_INTERFACE_MODE_USXGMII,
    PHY_INTERFACE_MODE_10GKR,
    PHY_INTERFACE_MODE_QUSGMII,
    PHY_INTERFACE_MODE_1000BASEKX,
};
static_assert(PHY_INTERFACE_MODE_1000BASEKX + 1 == PHY_INTERFACE_MODE_MAX);

// Whether a mode is RGMII, with or without the internal delays.
inline bool phy_interface_mode_is_rgmii(phy_interface_t mode)
{
    return mode == PHY_INTERFACE_MODE_RGMII || mode == PHY_INTERFACE_MODE_RGMII_ID ||
           mode == PHY_INTERFACE_MODE_RGMII_RXID || mode == PHY_INTERFACE_MODE_RGMII_TXID;
}
constexpr unsigned PHY_INTERFACE_WORDS = 2;

enum phy_state : int {
    PHY_DOWN = 0,
    PHY_READY,
    PHY_HALTED,
    PHY_ERROR,
    PHY_UP,
    PHY_RUNNING,
    PHY_NOLINK,
    PHY_CABLETEST,
};

constexpr int SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000, SPEED_2500 = 2500, SPEED_5000 = 5000,
              SPEED_10000 = 10000;
constexpr int RATE_MATCH_NONE = 0, RATE_MATCH_PAUSE = 1, RATE_MATCH_CRS = 2, RATE_MATCH_OPEN_LOOP = 3;
constexpr u8 MASTER_SLAVE_CFG_UNSUPPORTED = 0, MASTER_SLAVE_CFG_UNKNOWN = 1, MASTER_SLAVE_CFG_MASTER_PREFERRED = 2,
             MASTER_SLAVE_CFG_SLAVE_PREFERRED = 3, MASTER_SLAVE_CFG_MASTER_FORCE = 4,
             MASTER_SLAVE_CFG_SLAVE_FORCE = 5;
constexpr u8 MASTER_SLAVE_STATE_UNSUPPORTED = 0, MASTER_SLAVE_STATE_UNKNOWN = 1, MASTER_SLAVE_STATE_MASTER = 2,
             MASTER_SLAVE_STATE_SLAVE = 3, MASTER_SLAVE_STATE_ERR = 4;

// phy_driver.flags
constexpr u32 PHY_IS_INTERNAL = 0x1;
constexpr u32 PHY_RST_AFTER_CLK_EN = 0x2;
constexpr u32 PHY_POLL_CABLE_TEST = 0x4;
constexpr u32 PHY_ALWAYS_CALL_SUSPEND = 0x8;
// phy_device.dev_flags bit 31: no interrupt, poll the PHY.
constexpr u32 PHY_F_NO_IRQ = 0x80000000u;

constexpr u32 MDIO_EEE_100TX = 0x0002, MDIO_EEE_1000T = 0x0004, MDIO_EEE_10GT = 0x0008,
              MDIO_EEE_1000KX = 0x0010, MDIO_EEE_10GKX4 = 0x0020, MDIO_EEE_10GKR = 0x0040;

constexpr unsigned long PHY_STATE_TIME = 100;  // poll interval in ticks

// The Clause-45 identity of a PHY.
struct phy_c45_device_ids {
    u32 devices_in_package;
    u32 mmds_present;
    u32 device_ids[32];
};

struct phy_driver;

// A PHY. lock serialises the state machine, every entry point, the
// interrupt thread and the MAC's calls, and guards the link state they
// share: state, link, speed, duplex, pause, the link modes and the
// negotiation results.
struct phy_device {
    mdio_device mdio;
    const phy_driver* drv;
    device_link* devlink;
    u32 phy_id;
    phy_c45_device_ids c45_ids;
    unsigned is_c45 : 1;
    unsigned is_internal : 1;
    unsigned is_pseudo_fixed_link : 1;
    unsigned is_gigabit_capable : 1;
    unsigned has_fixups : 1;
    unsigned suspended : 1;
    unsigned sysfs_links : 1;
    unsigned loopback_enabled : 1;
    unsigned downshifted_rate : 1;
    unsigned is_on_sfp_module : 1;
    unsigned mac_managed_pm : 1;
    unsigned wol_enabled : 1;
    unsigned autoneg : 1;
    unsigned link : 1;
    unsigned autoneg_complete : 1;
    unsigned interrupts : 1;
    int rate_matching;
    phy_state state;
    u32 dev_flags;
    phy_interface_t interface;
    unsigned long possible_interfaces[PHY_INTERFACE_WORDS];
    int speed;
    int duplex;
    int port;
    int pause;
    int asym_pause;
    u8 master_slave_get;
    u8 master_slave_set;
    u8 master_slave_state;
    unsigned long supported[PHY_LINKMODE_WORDS];
    unsigned long advertising[PHY_LINKMODE_WORDS];
    unsigned long lp_advertising[PHY_LINKMODE_WORDS];
    unsigned long adv_old[PHY_LINKMODE_WORDS];
    unsigned long supported_eee[PHY_LINKMODE_WORDS];
    unsigned long advertising_eee[PHY_LINKMODE_WORDS];
    bool eee_enabled;
    unsigned long host_interfaces[PHY_INTERFACE_WORDS];
    u32 eee_broken_modes;
    list_head leds;
    int irq;
    void* priv;
    phy_package_shared* shared;
    sk_buff* skb;
    void* ehdr;
    nlattr* nest;
    delayed_work state_queue;
    struct mutex lock;  // the state machine and the link state above
    bool sfp_bus_attached;
    phy_sfp_bus_t* sfp_bus;
    phy_phylink_t* phylink;
    net_device* attached_dev;
    mii_timestamper* mii_ts;
    u8 mdix;
    u8 mdix_ctrl;
    int pma_extable;
    unsigned int link_down_events;
    void (*phy_link_change)(phy_device* phydev, bool up);
    void (*adjust_link)(net_device* dev);
};

inline phy_device* to_phy_device(device* dev) { return container_of(to_mdio_device(dev), phy_device, mdio); }

struct phy_driver {
    mdio_driver_common mdiodrv;
    u32 phy_id;
    const char* name;
    u32 phy_id_mask;
    const unsigned long* features;
    u32 flags;
    const void* driver_data;
    int (*soft_reset)(phy_device* phydev);
    int (*config_init)(phy_device* phydev);
    int (*probe)(phy_device* phydev);
    int (*get_features)(phy_device* phydev);
    int (*get_rate_matching)(phy_device* phydev, phy_interface_t iface);
    int (*suspend)(phy_device* phydev);
    int (*resume)(phy_device* phydev);
    int (*config_aneg)(phy_device* phydev);
    int (*aneg_done)(phy_device* phydev);
    int (*read_status)(phy_device* phydev);
    int (*config_intr)(phy_device* phydev);
    unsigned int (*handle_interrupt)(phy_device* phydev);
    void (*detach)(phy_device* phydev);
    void (*remove)(phy_device* phydev);
    int (*match_phy_device)(phy_device* phydev);
    int (*set_wol)(phy_device* phydev, ethtool_wolinfo* wol);
    void (*get_wol)(phy_device* phydev, ethtool_wolinfo* wol);
    void (*link_change_notify)(phy_device* phydev);
    int (*read_mmd)(phy_device* phydev, int devnum, u16 regnum);
    int (*write_mmd)(phy_device* phydev, int devnum, u16 regnum, u16 val);
    int (*read_page)(phy_device* phydev);
    int (*write_page)(phy_device* phydev, int page);
    int (*module_info)(phy_device* phydev, ethtool_modinfo* modinfo);
    int (*module_eeprom)(phy_device* phydev, ethtool_eeprom* ee, u8* data);
    int (*cable_test_start)(phy_device* phydev);
    int (*cable_test_tdr_start)(phy_device* phydev, const phy_tdr_config* config);
    int (*cable_test_get_status)(phy_device* phydev, bool* finished);
    int (*get_sset_count)(phy_device* phydev);
    void (*get_strings)(phy_device* phydev, u8* data);
    void (*get_stats)(phy_device* phydev, ethtool_stats* stats, u64* data);
    int (*get_tunable)(phy_device* phydev, ethtool_tunable* tuna, void* data);
    int (*set_tunable)(phy_device* phydev, ethtool_tunable* tuna, const void* data);
    int (*set_loopback)(phy_device* phydev, bool enable);
    int (*get_sqi)(phy_device* phydev);
    int (*get_sqi_max)(phy_device* phydev);
    int (*get_plca_cfg)(phy_device* phydev, phy_plca_cfg* plca_cfg);
    int (*set_plca_cfg)(phy_device* phydev, const phy_plca_cfg* plca_cfg);
    int (*get_plca_status)(phy_device* phydev, phy_plca_status* plca_st);
    int (*led_brightness_set)(phy_device* dev, u8 index, int value);
    int (*led_blink_set)(phy_device* dev, u8 index, unsigned long* delay_on, unsigned long* delay_off);
    int (*led_hw_is_supported)(phy_device* dev, u8 index, unsigned long rules);
    int (*led_hw_control_set)(phy_device* dev, u8 index, unsigned long rules);
    int (*led_hw_control_get)(phy_device* dev, u8 index, unsigned long* rules);
    int (*led_polarity_set)(phy_device* dev, int index, unsigned long modes);
};

inline const phy_driver* to_phy_driver(const device_driver* d)
{
    auto* drv = const_cast<device_driver*>(d);
    return container_of(container_of(drv, mdio_driver_common, driver), phy_driver, mdiodrv);
}

// One row of the settings table.
struct phy_setting {
    u32 speed;
    u8 duplex;
    u8 bit;
};

// A board fixup, run on every matching PHY at registration and at
// phy_init_hw.
constexpr unsigned PHY_FIXUP_ID_SIZE = 64;
struct phy_fixup {
    list_head list;
    char bus_id[PHY_FIXUP_ID_SIZE];
    u32 phy_uid;
    u32 phy_uid_mask;
    int (*run)(phy_device* phydev);
};
inline constexpr const char PHY_ANY_ID[] = "MATCH ANY PHY";
constexpr u32 PHY_ANY_UID = 0xffffffffu;

// The record the PHYs of one package share, filed on the bus by base
// address.
struct phy_package_shared {
    u8 base_addr;
    device_node* np;
    refcount_t refcnt;
    unsigned long flags;
    size_t priv_size;
    void* priv;
};

// A LED of a PHY, described by a child of the PHY node's "leds" node.
constexpr unsigned long PHY_LED_ACTIVE_HIGH = 1ul << 0;
constexpr unsigned long PHY_LED_ACTIVE_LOW = 1ul << 1;
constexpr unsigned long PHY_LED_INACTIVE_HIGH_IMPEDANCE = 1ul << 2;
}  // namespace orvek
#include <orvek/leds.h>
namespace orvek {
struct phy_led {
    list_head list;
    phy_device* phydev;
    led_classdev led_cdev;
    u8 index;
};

ORVEK_C_BEGIN
// ---- Feature masks, built by phy_init ----
extern unsigned long phy_basic_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_basic_t1_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_basic_t1s_p2mp_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_gbit_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_gbit_fibre_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_gbit_all_ports_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_10gbit_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_10gbit_fec_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_10gbit_full_features[PHY_LINKMODE_WORDS];
extern unsigned long phy_eee_cap1_features[PHY_LINKMODE_WORDS];
extern const int phy_basic_ports_array[3];
extern const int phy_fibre_port_array[1];
extern const int phy_all_ports_features_array[7];
extern const int phy_10_100_features_array[4];
extern const int phy_basic_t1_features_array[3];
extern const int phy_basic_t1s_p2mp_features_array[2];
extern const int phy_gbit_features_array[2];
extern const int phy_10gbit_features_array[1];

// ---- Records, creation, drivers, attachment ----
int phy_init();
void phy_exit();
phy_device* get_phy_device(mii_bus* bus, int addr, bool is_c45);
phy_device* phy_device_create(mii_bus* bus, int addr, u32 phy_id, bool is_c45, const phy_c45_device_ids* c45_ids);
int phy_get_c45_ids(phy_device* phydev);
int phy_device_register(phy_device* phy);
void phy_device_remove(phy_device* phydev);
void phy_device_free(phy_device* phydev);
int phy_bus_match(device* dev, device_driver* drv);
int phy_driver_register(phy_driver* new_driver, module* owner);
void phy_driver_unregister(phy_driver* drv);
int phy_drivers_register(phy_driver* new_driver, int n, module* owner);
void phy_drivers_unregister(phy_driver* drv, int n);
int phy_attach_direct(net_device* dev, phy_device* phydev, u32 flags, phy_interface_t interface);
int phy_connect_direct(net_device* dev, phy_device* phydev, void (*handler)(net_device*),
                       phy_interface_t interface);
phy_device* phy_connect(net_device* dev, const char* bus_id, void (*handler)(net_device*),
                        phy_interface_t interface);
phy_device* phy_attach(net_device* dev, const char* bus_id, phy_interface_t interface);
void phy_disconnect(phy_device* phydev);
void phy_detach(phy_device* phydev);
int phy_init_hw(phy_device* phydev);
int phy_suspend(phy_device* phydev);
int phy_resume(phy_device* phydev);
int __phy_resume(phy_device* phydev);
int phy_loopback(phy_device* phydev, bool enable);
int phy_reset_after_clk_enable(phy_device* phydev);
phy_device* phy_find_first(mii_bus* bus);
bool phy_driver_is_genphy(phy_device* phydev);
bool phy_driver_is_genphy_10g(phy_device* phydev);
void phy_attached_info(phy_device* phydev);
void phy_attached_print(phy_device* phydev, const char* fmt, ...) __printf(2, 3);
// The interrupt text of the attached line: "MAC", "POLL" or the number; a
// number is written into buf (at least 12 bytes).
const char* phy_attached_info_irq(phy_device* phydev, char* buf, size_t size);
void phy_link_change(phy_device* phydev, bool up);
// The SFP cage behind a PHY named by its firmware node's "sfp" reference:
// joins the cage's bus as its upstream with the driver's operations; 0 (also
// without a node or a reference) or the bus's error, sfp_bus then cleared.
int phy_sfp_probe(phy_device* phydev, const sfp_upstream_ops* ops);
// The upstream attach and detach operations a PHY driver puts in its table:
// they record whether the bus is attached and hand it to the attached
// network device.
void phy_sfp_attach(void* upstream, sfp_bus* bus);
void phy_sfp_detach(void* upstream, sfp_bus* bus);
const char* phy_modes(phy_interface_t interface);

// ---- Pause and advertisement ----
void phy_advertise_supported(phy_device* phydev);
void phy_remove_link_mode(phy_device* phydev, u32 link_mode);
void phy_support_sym_pause(phy_device* phydev);
void phy_support_asym_pause(phy_device* phydev);
void phy_set_sym_pause(phy_device* phydev, bool rx, bool tx, bool autoneg);
void phy_set_asym_pause(phy_device* phydev, bool rx, bool tx);
bool phy_validate_pause(phy_device* phydev, bool rx_pause, bool tx_pause);
void phy_get_pause(phy_device* phydev, bool* tx_pause, bool* rx_pause);
void linkmode_set_pause(unsigned long* advertisement, bool tx, bool rx);
void linkmode_resolve_pause(const unsigned long* local_adv, const unsigned long* partner_adv, bool* tx_pause,
                            bool* rx_pause);

// ---- Register access ----
int __phy_read_mmd(phy_device* phydev, int devad, u32 regnum);
int phy_read_mmd(phy_device* phydev, int devad, u32 regnum);
int __phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val);
int phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val);
int __phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_package_read_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum);
int phy_package_read_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum);
int __phy_package_write_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum, u16 val);
int phy_package_write_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum, u16 val);
int phy_save_page(phy_device* phydev);
int phy_select_page(phy_device* phydev, int page);
int phy_restore_page(phy_device* phydev, int oldpage, int ret);
int phy_read_paged(phy_device* phydev, int page, u32 regnum);
int phy_write_paged(phy_device* phydev, int page, u32 regnum, u16 val);
int phy_modify_paged_changed(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set);
int phy_modify_paged(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set);

// ---- Settings table ----
const phy_setting* phy_lookup_setting(int speed, int duplex, const unsigned long* mask, bool exact);
bool phy_check_valid(int speed, int duplex, const unsigned long* features);
void phy_set_max_speed(phy_device* phydev, u32 max_speed);
void phy_resolve_aneg_linkmode(phy_device* phydev);
void phy_resolve_aneg_pause(phy_device* phydev);
void phy_check_downshift(phy_device* phydev);
int phy_speed_down_core(phy_device* phydev);
const char* phy_speed_to_str(int speed);
const char* phy_duplex_to_str(unsigned int duplex);
const char* phy_rate_matching_to_str(int rate_matching);
int phy_interface_num_ports(phy_interface_t interface);
// The table itself (rows fastest first) and its length.
extern const phy_setting phy_settings_table[];
extern const unsigned phy_settings_table_size;

// ---- State machine and ethtool glue ----
void phy_start(phy_device* phydev);
void phy_stop(phy_device* phydev);
void phy_start_machine(phy_device* phydev);
void phy_trigger_machine(phy_device* phydev);
void phy_mac_interrupt(phy_device* phydev);
void phy_queue_state_machine(phy_device* phydev, unsigned long jiffies);
void phy_state_machine(work_struct* work);
void phy_error(phy_device* phydev);
int phy_start_aneg(phy_device* phydev);
int _phy_start_aneg(phy_device* phydev);
int phy_config_aneg(phy_device* phydev);
int phy_restart_aneg(phy_device* phydev);
int phy_aneg_done(phy_device* phydev);
int phy_speed_down(phy_device* phydev, bool sync);
int phy_speed_up(phy_device* phydev);
void phy_request_interrupt(phy_device* phydev);
void phy_free_interrupt(phy_device* phydev);
int phy_disable_interrupts(phy_device* phydev);
void phy_print_status(phy_device* phydev);
int phy_get_rate_matching(phy_device* phydev, phy_interface_t iface);
void phy_ethtool_ksettings_get(phy_device* phydev, ethtool_link_ksettings* cmd);
int phy_ethtool_ksettings_set(phy_device* phydev, const ethtool_link_ksettings* cmd);
int phy_ethtool_get_link_ksettings(net_device* ndev, ethtool_link_ksettings* cmd);
int phy_ethtool_set_link_ksettings(net_device* ndev, const ethtool_link_ksettings* cmd);
int phy_ethtool_nway_reset(net_device* ndev);
int phy_ethtool_set_wol(phy_device* phydev, ethtool_wolinfo* wol);
void phy_ethtool_get_wol(phy_device* phydev, ethtool_wolinfo* wol);
int phy_ethtool_get_sset_count(phy_device* phydev);
int phy_ethtool_get_strings(phy_device* phydev, u8* data);
int phy_ethtool_get_stats(phy_device* phydev, ethtool_stats* stats, u64* data);
// PLCA through the driver's hooks, under the PHY's mutex (-EOPNOTSUPP
// without them); a change is refused for what the PHY does not support.
int phy_ethtool_get_plca_cfg(phy_device* phydev, phy_plca_cfg* plca_cfg);
int phy_ethtool_set_plca_cfg(phy_device* phydev, const phy_plca_cfg* plca_cfg, netlink_ext_ack* extack);
int phy_ethtool_get_plca_status(phy_device* phydev, phy_plca_status* plca_st);
int phy_get_eee_err(phy_device* phydev);
int phy_ethtool_get_eee(phy_device* phydev, ethtool_eee* data);
int phy_ethtool_set_eee(phy_device* phydev, ethtool_eee* data);
int phy_init_eee(phy_device* phydev, bool clk_stop_enable);
int phy_start_cable_test(phy_device* phydev, netlink_ext_ack* extack);
// config is the ethtool layer's TDR configuration record.
int phy_start_cable_test_tdr(phy_device* phydev, netlink_ext_ack* extack, const void* config);
int phy_mii_ioctl(phy_device* phydev, ifreq* ifr, int cmd);
int phy_do_ioctl(net_device* dev, ifreq* ifr, int cmd);
int phy_do_ioctl_running(net_device* dev, ifreq* ifr, int cmd);
int __phy_hwtstamp_get(phy_device* phydev, kernel_hwtstamp_config* config);
int __phy_hwtstamp_set(phy_device* phydev, kernel_hwtstamp_config* config, netlink_ext_ack* extack);
const char* phy_state_to_str(phy_state st);

// ---- Generic Clause 22 ----
int genphy_read_abilities(phy_device* phydev);
int __genphy_config_aneg(phy_device* phydev, bool changed);
int genphy_setup_forced(phy_device* phydev);
int genphy_restart_aneg(phy_device* phydev);
int genphy_check_and_restart_aneg(phy_device* phydev, bool restart);
int genphy_aneg_done(phy_device* phydev);
int genphy_update_link(phy_device* phydev);
int genphy_read_status(phy_device* phydev);
int genphy_read_lpa(phy_device* phydev);
int genphy_read_master_slave(phy_device* phydev);
int genphy_read_status_fixed(phy_device* phydev);
int genphy_c37_config_aneg(phy_device* phydev);
int genphy_c37_read_status(phy_device* phydev, bool* changed);
int genphy_config_eee_advert(phy_device* phydev);
int genphy_soft_reset(phy_device* phydev);
int genphy_suspend(phy_device* phydev);
int genphy_resume(phy_device* phydev);
int genphy_loopback(phy_device* phydev, bool enable);
unsigned int genphy_handle_interrupt_no_ack(phy_device* phydev);
int genphy_read_mmd_unsupported(phy_device* phdev, int devad, u16 regnum);
int genphy_write_mmd_unsupported(phy_device* phdev, int devnum, u16 regnum, u16 val);

// ---- Generic Clause 45 ----
int genphy_c45_pma_read_abilities(phy_device* phydev);
int genphy_c45_pma_read_ext_abilities(phy_device* phydev);
int genphy_c45_read_eee_abilities(phy_device* phydev);
int genphy_c45_read_status(phy_device* phydev);
int genphy_c45_read_link(phy_device* phydev);
int genphy_c45_read_lpa(phy_device* phydev);
int genphy_c45_read_pma(phy_device* phydev);
int genphy_c45_read_mdix(phy_device* phydev);
int genphy_c45_config_aneg(phy_device* phydev);
int genphy_c45_an_config_aneg(phy_device* phydev);
int genphy_c45_pma_setup_forced(phy_device* phydev);
int genphy_c45_an_disable_aneg(phy_device* phydev);
int genphy_c45_restart_aneg(phy_device* phydev);
int genphy_c45_check_and_restart_aneg(phy_device* phydev, bool restart);
int genphy_c45_aneg_done(phy_device* phydev);
int genphy_c45_pma_suspend(phy_device* phydev);
int genphy_c45_pma_resume(phy_device* phydev);
int genphy_c45_loopback(phy_device* phydev, bool enable);
int genphy_c45_fast_retrain(phy_device* phydev, bool enable);
// PLCA of a 10BASE-T1S PHY in the OPEN Alliance registers of MMD 31.
int genphy_c45_plca_get_cfg(phy_device* phydev, phy_plca_cfg* plca_cfg);
int genphy_c45_plca_set_cfg(phy_device* phydev, const phy_plca_cfg* plca_cfg);
int genphy_c45_plca_get_status(phy_device* phydev, phy_plca_status* plca_st);
int genphy_c45_read_eee_adv(phy_device* phydev, unsigned long* adv);
int genphy_c45_write_eee_adv(phy_device* phydev, unsigned long* adv);
int genphy_c45_an_config_eee_aneg(phy_device* phydev);
int genphy_c45_eee_is_active(phy_device* phydev, unsigned long* adv, unsigned long* lp, bool* is_enabled);
int gen10g_config_aneg(phy_device* phydev);
int genphy_c45_ethtool_get_eee(phy_device* phydev, ethtool_eee* data);
int genphy_c45_ethtool_set_eee(phy_device* phydev, ethtool_eee* data);

// ---- Fixups, packages, lookups ----
int phy_register_fixup(const char* bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*));
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*));
int phy_register_fixup_for_id(const char* bus_id, int (*run)(phy_device*));
int phy_unregister_fixup(const char* bus_id, u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_id(const char* bus_id);
int phy_scan_fixups(phy_device* phydev);
// Registers the LEDs of the PHY's device-tree node; on failure none stays.
int of_phy_leds(phy_device* phydev);
void phy_leds_unregister(phy_device* phydev);
int phy_package_join(phy_device* phydev, int base_addr, size_t priv_size);
int devm_phy_package_join(device* dev, phy_device* phydev, int base_addr, size_t priv_size);
int of_phy_package_join(phy_device* phydev, size_t priv_size);
int devm_of_phy_package_join(device* dev, phy_device* phydev, size_t priv_size);
void phy_package_leave(phy_device* phydev);
int fwnode_get_phy_id(fwnode_handle* fwnode, u32* phy_id);
fwnode_handle* fwnode_get_phy_node(const fwnode_handle* fwnode);
mdio_device* fwnode_mdio_find_device(fwnode_handle* fwnode);
phy_device* fwnode_phy_find_device(fwnode_handle* phy_fwnode);
phy_device* device_phy_find_device(device* dev);
s32 phy_get_internal_delay(phy_device* phydev, device* dev, const int* delay_values, int size, bool is_rx);

// ---- Emulated registers of a link without a PHY ----
struct fixed_phy_status {
    int link;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
};
int swphy_validate_state(const fixed_phy_status* state);
int swphy_read_reg(int reg, const fixed_phy_status* state);

// ---- Fixed-link PHYs on the pseudo bus "fixed-0" ----
struct gpio_desc;
// Called on every register read of the fixed PHY with its status, which the
// callback may change.
using fixed_phy_link_update_t = int (*)(net_device* dev, fixed_phy_status* status);
// irq: the interrupt or PHY_POLL. np: the MAC node whose "fixed-link" child
// may name a "link" GPIO, or null. An error pointer on failure
// (-EPROBE_DEFER while the pseudo bus is not registered).
phy_device* fixed_phy_register(int irq, const fixed_phy_status* status, device_node* np);
// The same with the link following gpiod (which the fixed PHY then owns).
phy_device* fixed_phy_register_with_gpiod(int irq, const fixed_phy_status* status, gpio_desc* gpiod);
void fixed_phy_unregister(phy_device* phydev);
// A record at a chosen address, without a PHY device: 0 or an error.
int fixed_phy_add(int irq, int phy_addr, const fixed_phy_status* status);
int fixed_phy_set_link_update(phy_device* phydev, fixed_phy_link_update_t link_update);
// The carrier-change operation of a MAC on a fixed link.
int fixed_phy_change_carrier(net_device* dev, bool new_carrier);
ORVEK_C_END

extern phy_driver genphy_driver;
extern phy_driver genphy_c45_driver;

// ---- Inline register access on the PHY's own address ----
// A time stamper on the MII bus beside a PHY, with its time-stamping
// report and its configuration request. This system attaches none (a PHY
// node's "timestamper" reference is only parsed); ethtool asks its report
// first, and time-stamping requests go to it instead of the driver, when a
// PHY has one.
struct mii_timestamper {
    int (*ts_info)(mii_timestamper* mii_ts, ethtool_ts_info* ts_info);
    int (*hwtstamp)(mii_timestamper* mii_ts, ifreq* ifr);
    // Told of every link change of the PHY, after the MAC; optional.
    void (*link_state)(mii_timestamper* mii_ts, phy_device* phydev);
};

// Whether the PHY does the time stamping: its stamper takes requests.
inline bool phy_has_hwtstamp(const phy_device* phydev)
{
    return phydev && phydev->mii_ts && phydev->mii_ts->hwtstamp;
}

inline int phy_read(phy_device* phydev, u32 regnum) { return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum); }
inline int __phy_read(phy_device* phydev, u32 regnum)
{
    return __mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum);
}
inline int phy_write(phy_device* phydev, u32 regnum, u16 val)
{
    return mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
inline int __phy_write(phy_device* phydev, u32 regnum, u16 val)
{
    return __mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
inline int __phy_modify_changed(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    return __mdiobus_modify_changed(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}
inline int phy_modify_changed(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    return mdiobus_modify_changed(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}
inline int __phy_modify(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    return __mdiobus_modify(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}
inline int phy_modify(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    return mdiobus_modify(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}
inline int phy_set_bits(phy_device* phydev, u32 regnum, u16 val) { return phy_modify(phydev, regnum, 0, val); }
inline int phy_clear_bits(phy_device* phydev, u32 regnum, u16 val) { return phy_modify(phydev, regnum, val, 0); }
inline int phy_set_bits_mmd(phy_device* phydev, int devad, u32 regnum, u16 val)
{
    return phy_modify_mmd(phydev, devad, regnum, 0, val);
}
inline int phy_clear_bits_mmd(phy_device* phydev, int devad, u32 regnum, u16 val)
{
    return phy_modify_mmd(phydev, devad, regnum, val, 0);
}
inline bool phy_interrupt_is_valid(const phy_device* phydev)
{
    return phydev->irq != PHY_POLL && phydev->irq != PHY_MAC_INTERRUPT;
}
inline bool phy_polling_mode(const phy_device* phydev)
{
    if (phydev->state == PHY_CABLETEST && phydev->drv && (phydev->drv->flags & PHY_POLL_CABLE_TEST))
        return true;
    return phydev->irq == PHY_POLL;
}
inline bool phy_is_started(const phy_device* phydev) { return phydev->state >= PHY_UP; }
inline bool phy_is_internal(const phy_device* phydev) { return phydev->is_internal; }
inline const char* phydev_name(const phy_device* phydev) { return dev_name(&phydev->mdio.dev); }
inline int genphy_config_aneg(phy_device* phydev) { return __genphy_config_aneg(phydev, false); }
inline int genphy_no_config_intr(phy_device*) { return 0; }

}  // namespace orvek

#define phydev_err(_phydev, fmt, ...) dev_err(&(_phydev)->mdio.dev, fmt, ##__VA_ARGS__)
#define phydev_warn(_phydev, fmt, ...) dev_warn(&(_phydev)->mdio.dev, fmt, ##__VA_ARGS__)
#define phydev_info(_phydev, fmt, ...) dev_info(&(_phydev)->mdio.dev, fmt, ##__VA_ARGS__)
