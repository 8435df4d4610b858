// QCA8327/QCA8328/QCA8334/QCA8337 Ethernet switch driver: the driver record,
// the register addresses and the functions its files share.
#pragma once

#include <orvek/atomic.h>
#include <orvek/completion.h>
#include <orvek/dsa.h>
#include <orvek/leds.h>
#include <orvek/mdio.h>
#include <orvek/mutex.h>
#include <orvek/phylink.h>
#include <orvek/regmap.h>
#include <orvek/spinlock.h>
#include <orvek/switchdev.h>
#include <orvek/types.h>

namespace orvek {

struct gpio_desc;
struct sk_buff;

constexpr int QCA8K_NUM_PORTS = 7;
constexpr int QCA8K_CPU_PORT0 = 0, QCA8K_CPU_PORT6 = 6;
constexpr u8 QCA8K_ID_QCA8327 = 0x12, QCA8K_ID_QCA8337 = 0x13;
constexpr int QCA8K_NUM_LEDS = 15;

// Registers.
constexpr u32 QCA8K_REG_MASK_CTRL = 0x0000;
constexpr u32 QCA8K_REG_PORT0_PAD_CTRL = 0x0004;
constexpr u32 QCA8K_REG_PORT5_PAD_CTRL = 0x0008;
constexpr u32 QCA8K_REG_PORT6_PAD_CTRL = 0x000c;
constexpr u32 QCA8K_REG_PWS = 0x0010;
constexpr u32 QCA8K_REG_MODULE_EN = 0x0030;
constexpr u32 QCA8K_REG_MIB = 0x0034;
constexpr u32 QCA8K_MDIO_MASTER_CTRL = 0x003c;
constexpr u32 QCA8K_MDIO_MASTER_BUSY = 1u << 31, QCA8K_MDIO_MASTER_EN = 1u << 30,
              QCA8K_MDIO_MASTER_READ = 1u << 27, QCA8K_MDIO_MASTER_WRITE = 0;
constexpr u32 QCA8K_MDIO_MASTER_MAX_REG = 32;
constexpr u32 QCA8K_MAX_FRAME_SIZE = 0x0078;
inline constexpr u32 QCA8K_REG_PORT_STATUS(int p) { return 0x007c + 4 * u32(p); }
inline constexpr u32 QCA8K_REG_PORT_HDR_CTRL(int p) { return 0x009c + 4 * u32(p); }
constexpr u32 QCA8K_REG_SGMII_CTRL = 0x00e0;
constexpr u32 QCA8K_REG_EEE_CTRL = 0x0100;
constexpr u32 QCA8K_TRUNK_HASH_EN_CTRL = 0x0270;
inline constexpr u32 QCA8K_REG_PORT_VLAN_CTRL0(int p) { return 0x0420 + 8 * u32(p); }
constexpr u32 QCA8K_REG_ATU_DATA0 = 0x0600, QCA8K_REG_ATU_DATA1 = 0x0604, QCA8K_REG_ATU_DATA2 = 0x0608,
              QCA8K_REG_ATU_FUNC = 0x060c;
constexpr u32 QCA8K_REG_VTU_FUNC0 = 0x0610, QCA8K_REG_VTU_FUNC1 = 0x0614;
constexpr u32 QCA8K_REG_ATU_CTRL = 0x0618;
constexpr u32 QCA8K_REG_GLOBAL_FW_CTRL0 = 0x0620;
constexpr u32 QCA8K_REG_GLOBAL_FW_CTRL1 = 0x0624;
inline constexpr u32 QCA8K_PORT_LOOKUP_CTRL(int p) { return 0x0660 + 12 * u32(p); }
constexpr u32 QCA8K_PORT_LOOKUP_MEMBER = 0x7f;
constexpr u32 QCA8K_PORT_LOOKUP_LEARN = 1u << 20;
constexpr u32 QCA8K_REG_GOL_TRUNK_CTRL0 = 0x0700;
// Four 4-bit member slots per LAG: LAGs 1-2 in 0x0704, LAGs 3-4 in 0x0708.
inline constexpr u32 QCA8K_REG_GOL_TRUNK_CTRL(int id) { return 0x0704 + 4 * u32(id / 2); }
constexpr u32 QCA8K_TRUNK_BYTE_EN = 0x80, QCA8K_TRUNK_SLOT_EN = 0x8;
inline constexpr u32 QCA8K_EGRESS_VLAN(int p) { return 0x0c70 + 4 * u32(p / 2); }
constexpr u32 QCA8K_MIB_BASE = 0x1000;

constexpr u32 QCA8K_PORT_STATUS_TXMAC = 1u << 2, QCA8K_PORT_STATUS_RXMAC = 1u << 3,
              QCA8K_PORT_STATUS_LINK_AUTO = 1u << 9;

// Register-map reads of at most eight registers.
constexpr unsigned QCA8K_MAX_BULK = 32;
// Waits of the frame path, in ticks.
constexpr unsigned long QCA8K_ETHERNET_TIMEOUT = 1, QCA8K_ETHERNET_PHY_TIMEOUT = 5;
constexpr u32 QCA8K_BUSY_WAIT_MS = 2000;

// One row of the counter table.
struct qca8k_mib_desc {
    u8 size;    // 32-bit words
    u8 offset;  // within the port's counter block
    const char* name;
};
extern const qca8k_mib_desc ar8327_mib[41];

struct qca8k_ctx;
struct qca8k_info_ops {
    int (*autocast_mib)(dsa_switch* ds, int port, u64* data);
};

struct qca8k_chip_info {
    u8 id;
    u8 reduced_package;
    u8 mib_count;
    const qca8k_info_ops* ops;
};

struct qca8k_mgmt_eth_data {
    completion rw_done;
    struct mutex mutex;  // one outstanding request
    bool ack;
    u32 seq;
    u32 data[8];
};

struct qca8k_mib_eth_data {
    completion rw_done;
    struct mutex mutex;  // one autocast request
    spinlock_t lock;    // guards data against the receive path
    atomic_t port_parsed;
    u8 req_port;
    u64* data;          // the caller's counters; null once the request ended
};

struct qca8k_ports_config {
    bool sgmii_rx_clk_falling_edge;
    bool sgmii_tx_clk_falling_edge;
    bool sgmii_enable_pll;
    u8 rgmii_rx_delay[2];  // ns; slot 0: port 0, slot 1: port 6
    u8 rgmii_tx_delay[2];
};

struct qca8k_port_pcs {
    phylink_pcs pcs;
    qca8k_ctx* priv;
    int port;
};

// A port LED: port number 0-4 (switch ports 1-5), LED number 0-2.
struct qca8k_port_led {
    u8 port_num;
    u8 led_num;
    qca8k_ctx* priv;
    led_classdev cdev;
};

struct qca8k_ctx {
    u8 switch_id;
    u8 switch_revision;
    u8 mirror_rx;
    u8 mirror_tx;
    u8 lag_hash_mode;
    u8 port_enabled_map;
    u8 port_isolated_map;
    qca8k_ports_config ports_config;
    regmap* map;
    mii_bus* bus;
    dsa_switch* ds;
    mutex reg_mutex;  // read-modify-write sequences of the switch registers
    device* dev;
    gpio_desc* reset_gpio;
    net_device* mgmt_master;  // may carry management frames; null: MDIO only
    qca8k_mgmt_eth_data mgmt_eth_data;
    qca8k_mib_eth_data mib_eth_data;
    u16 mdio_cache_page;  // 0xffff: unknown
    qca8k_port_pcs pcs_port_0;
    qca8k_port_pcs pcs_port_6;
    const qca8k_chip_info* info;
    qca8k_port_led ports_led[QCA8K_NUM_LEDS];  // port number * 3 + LED number
};

// Register access (0 or a negative error).
int qca8k_read(qca8k_ctx* priv, u32 reg, u32* val);
int qca8k_write(qca8k_ctx* priv, u32 reg, u32 val);
int qca8k_rmw(qca8k_ctx* priv, u32 reg, u32 mask, u32 write_val);
inline int qca8k_reg_set(qca8k_ctx* priv, u32 reg, u32 val) { return qca8k_rmw(priv, reg, 0, val); }
inline int qca8k_reg_clear(qca8k_ctx* priv, u32 reg, u32 val) { return qca8k_rmw(priv, reg, val, 0); }
int qca8k_busy_wait(qca8k_ctx* priv, u32 reg, u32 mask);

// The register map's callbacks and the frame path.
int qca8k_bulk_read(void* ctx, const void* reg_buf, size_t reg_len, void* val_buf, size_t val_len);
int qca8k_bulk_write(void* ctx, const void* data, size_t bytes);
int qca8k_regmap_update_bits(void* ctx, unsigned int reg, unsigned int mask, unsigned int write_val);
int qca8k_read_eth(qca8k_ctx* priv, u32 reg, u32* val, int len);
int qca8k_write_eth(qca8k_ctx* priv, u32 reg, const u32* val, int len);
int qca8k_regmap_create(qca8k_ctx* priv);
// The MDIO paging of a register, for the tests.
void qca8k_split_addr(u32 regaddr, u16* r1, u16* r2, u16* page);

// PHY access.
int qca8k_internal_mdio_read(mii_bus* bus, int phy, int regnum);
int qca8k_internal_mdio_write(mii_bus* bus, int phy, int regnum, u16 data);
int qca8k_legacy_mdio_read(mii_bus* bus, int port, int regnum);
int qca8k_legacy_mdio_write(mii_bus* bus, int port, int regnum, u16 data);
int qca8k_phy_eth_command(qca8k_ctx* priv, bool read, int phy, int regnum, u16 data);

// Tagger hooks and the conduit.
void qca8k_rw_reg_ack_handler(dsa_switch* ds, sk_buff* skb);
void qca8k_mib_autocast_handler(dsa_switch* ds, sk_buff* skb);
int qca8k_get_ethtool_stats_eth(dsa_switch* ds, int port, u64* data);
void qca8k_master_change(dsa_switch* ds, const net_device* master, bool operational);
dsa_tag_protocol qca8k_get_tag_protocol(dsa_switch* ds, int port, dsa_tag_protocol mp);
int qca8k_connect_tag_protocol(dsa_switch* ds, dsa_tag_protocol proto);
int qca8k_read_switch_id(qca8k_ctx* priv);

// Set-up and links.
int qca8k_port_set_status(qca8k_ctx* priv, int port, bool enable);
int qca8k_setup(dsa_switch* ds);
extern const dsa_switch_ops qca8k_switch_ops;
extern const phylink_pcs_operations qca8k_pcs_ops;

void qca8k_phylink_get_caps(dsa_switch* ds, int port, phylink_config* config);
phylink_pcs* qca8k_phylink_mac_select_pcs(dsa_switch* ds, int port, phy_interface_t interface);
void qca8k_phylink_mac_config(dsa_switch* ds, int port, unsigned int mode, const phylink_link_state* state);
void qca8k_phylink_mac_link_down(dsa_switch* ds, int port, unsigned int mode, phy_interface_t interface);
void qca8k_phylink_mac_link_up(dsa_switch* ds, int port, unsigned int mode, phy_interface_t interface,
                               phy_device* phydev, int speed, int duplex, bool tx_pause, bool rx_pause);
int qca8k_port_enable(dsa_switch* ds, int port, phy_device* phy);
void qca8k_port_disable(dsa_switch* ds, int port);
int qca8k_port_change_mtu(dsa_switch* ds, int port, int new_mtu);
int qca8k_port_max_mtu(dsa_switch* ds, int port);
int qca8k_set_mac_eee(dsa_switch* ds, int port, ethtool_eee* eee);
int qca8k_get_mac_eee(dsa_switch* ds, int port, ethtool_eee* eee);
u32 qca8k_get_phy_flags(dsa_switch* ds, int port);
int qca8k_port_change_master(dsa_switch* ds, int port, net_device* master, netlink_ext_ack* extack);

// Tables and counters.
void qca8k_get_strings(dsa_switch* ds, int port, u32 stringset, u8* data);
void qca8k_get_ethtool_stats(dsa_switch* ds, int port, u64* data);
int qca8k_get_sset_count(dsa_switch* ds, int port, int sset);
int qca8k_set_ageing_time(dsa_switch* ds, unsigned int msecs);
int qca8k_port_bridge_join(dsa_switch* ds, int port, dsa_bridge bridge, bool* tx_fwd_offload,
                           netlink_ext_ack* extack);
void qca8k_port_bridge_leave(dsa_switch* ds, int port, dsa_bridge bridge);
void qca8k_port_stp_state_set(dsa_switch* ds, int port, u8 state);
void qca8k_port_fast_age(dsa_switch* ds, int port);
int qca8k_port_pre_bridge_flags(dsa_switch* ds, int port, switchdev_brport_flags flags, netlink_ext_ack* extack);
int qca8k_port_bridge_flags(dsa_switch* ds, int port, switchdev_brport_flags flags, netlink_ext_ack* extack);
int qca8k_port_vlan_filtering(dsa_switch* ds, int port, bool on, netlink_ext_ack* extack);
int qca8k_port_vlan_add(dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack);
int qca8k_port_vlan_del(dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan);
int qca8k_port_fdb_add(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db);
int qca8k_port_fdb_del(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db);
int qca8k_port_fdb_dump(dsa_switch* ds, int port, dsa_fdb_dump_cb_t cb, void* data);
int qca8k_lag_fdb_add(dsa_switch* ds, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db db);
int qca8k_lag_fdb_del(dsa_switch* ds, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db db);
int qca8k_port_mdb_add(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db);
int qca8k_port_mdb_del(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db);
int qca8k_port_mirror_add(dsa_switch* ds, int port, dsa_mall_mirror_tc_entry* mirror, bool ingress,
                          netlink_ext_ack* extack);
void qca8k_port_mirror_del(dsa_switch* ds, int port, dsa_mall_mirror_tc_entry* mirror);
int qca8xxx_port_lag_join(dsa_switch* ds, int port, dsa_lag lag, netdev_lag_upper_info* info,
                          netlink_ext_ack* extack);
int qca8xxx_port_lag_leave(dsa_switch* ds, int port, dsa_lag lag);
int qca8k_fdb_flush(qca8k_ctx* priv);
int qca8k_mib_init(qca8k_ctx* priv);

// LEDs.
int qca8k_setup_led_ctrl(qca8k_ctx* priv);
// The switch rule for netdev-trigger rules: 0, or -EOPNOTSUPP when only
// modes the switch cannot show were asked for.
int qca8k_parse_netdev(unsigned long rules, u32* offload);
// The LED registers: the 2-bit pattern field (0 off, 1 blink, 2 on,
// 3 hardware rule) and the 14-bit rule field of LED n.
inline constexpr u32 QCA8K_LED_CTRL_REG(int led) { return 0x0050 + 4 * u32(led); }
constexpr u32 QCA8K_LED_CTRL3_REG = 0x005c;
constexpr u32 QCA8K_LED_PATTERN_OFF = 0, QCA8K_LED_PATTERN_BLINK = 1, QCA8K_LED_PATTERN_ON = 2,
              QCA8K_LED_PATTERN_RULE = 3;

inline qca8k_ctx* ctx_of(dsa_switch* ds) { return static_cast<qca8k_ctx*>(ds->priv); }

}  // namespace orvek
