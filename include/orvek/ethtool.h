// ethtool: a network driver's table of settings and diagnostics operations,
// the kernel's link-settings record and the helpers drivers and other
// subsystems call. The user records and numbers are in ethtool_abi.h.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ethtool_abi.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct net;
struct ifreq;
struct phy_device;
struct netlink_ext_ack;
struct sk_buff;
struct flow_rule;

// Records the driver slots take that only their own messages define.
struct ethtool_pause_stats;
struct ethtool_fec_stats;
struct ethtool_module_eeprom;
struct ethtool_eth_phy_stats;
struct ethtool_eth_mac_stats;
struct ethtool_eth_ctrl_stats;
struct ethtool_rmon_stats;
struct ethtool_rmon_hist_range;
struct ethtool_mm_state;
struct ethtool_mm_cfg;
struct ethtool_mm_stats;

// One module EEPROM page read: a window of length bytes at offset within
// the page (offsets 0-127 are the lower half, shared by every page; 128-255
// the page's own upper half) of the given bank, at the module's I2C
// address. The reader fills data (length bytes) and returns the number of
// bytes read or an error.
struct ethtool_module_eeprom {
    u32 offset;
    u32 length;
    u8 page;
    u8 bank;
    u8 i2c_address;
    u8* data;
};

// A plug-in module's power mode: the policy asked for (1 high, 2 automatic)
// and the mode it is in; 0 for either means not reported.
struct ethtool_module_power_mode_params {
    u8 policy;
    u8 mode;
};

// The user records' sizes are ABI.
static_assert(sizeof(ethtool_cmd) == 44 && sizeof(ethtool_link_settings) == 48);
static_assert(sizeof(ethtool_drvinfo) == 196 && sizeof(ethtool_wolinfo) == 20 && sizeof(ethtool_cmd_value) == 8);
static_assert(sizeof(ethtool_coalesce) == 92 && sizeof(ethtool_ringparam) == 36 && sizeof(ethtool_channels) == 36);
static_assert(sizeof(ethtool_pauseparam) == 16 && sizeof(ethtool_eee) == 40 && sizeof(ethtool_fecparam) == 16);
static_assert(sizeof(ethtool_ts_info) == 44 && sizeof(ethtool_modinfo) == 44 && sizeof(ethtool_flash) == 136);
static_assert(sizeof(ethtool_regs) == 12 && sizeof(ethtool_eeprom) == 16 && sizeof(ethtool_tunable) == 16);
static_assert(sizeof(ethtool_test) == 16 && sizeof(ethtool_gstrings) == 12 && sizeof(ethtool_stats) == 8);
static_assert(sizeof(ethtool_sset_info) == 16 && sizeof(ethtool_dump) == 16 && sizeof(ethtool_perm_addr) == 8);
static_assert(sizeof(ethtool_per_queue_op) == 520 && sizeof(ethtool_rxfh) == 24 && sizeof(ethtool_rxfh_indir) == 8);
static_assert(sizeof(ethtool_rx_flow_spec) == 168 && __builtin_offsetof(ethtool_rxnfc, fs) == 16);
static_assert(__builtin_offsetof(ethtool_rxnfc, rule_cnt) == 184 && __builtin_offsetof(ethtool_rxnfc, rule_locs) == 188);
static_assert(sizeof(ethtool_features_get_req) == 8 && sizeof(ethtool_get_features_block) == 16);

// ---- Link-mode bitmaps ---------------------------------------------------------------
// 102 bits in 4 words; bits 96-101 are the low 6 bits of the fourth word,
// the rest of that word is always 0.
constexpr unsigned ETHTOOL_LINK_MODE_NBITS = __ETHTOOL_LINK_MODE_MASK_NBITS;
constexpr unsigned ETHTOOL_LINK_MODE_WORDS = ETHTOOL_LINK_MODE_MASK_NU32;
constexpr u32 ETHTOOL_LINK_MODE_LAST_WORD_MASK = 0x3f;

inline void ethtool_link_mode_set_bit(unsigned nr, u32* map) { map[nr / 32] |= 1u << (nr % 32); }
inline void ethtool_link_mode_clear_bit(unsigned nr, u32* map) { map[nr / 32] &= ~(1u << (nr % 32)); }
inline bool ethtool_link_mode_test_bit(unsigned nr, const u32* map) { return map[nr / 32] >> (nr % 32) & 1; }

// The kernel's link settings: the 48-byte base of the user form, the three
// bitmaps, and the lane count (0 = unknown).
struct ethtool_link_ksettings {
    ethtool_link_settings base;
    struct {
        u32 supported[ETHTOOL_LINK_MODE_WORDS];
        u32 advertising[ETHTOOL_LINK_MODE_WORDS];
        u32 lp_advertising[ETHTOOL_LINK_MODE_WORDS];
    } link_modes;
    u32 lanes;
};

// Capability word bit: the driver takes a lane count in link settings.
constexpr u32 ETHTOOL_CAP_LINK_LANES_SUPPORTED = 1u << 31;

// ---- Kernel-side companions of user records --------------------------------------
struct kernel_ethtool_coalesce {
    u8 use_cqe_mode_tx;
    u8 use_cqe_mode_rx;
    u32 tx_aggr_max_bytes;
    u32 tx_aggr_max_frames;
    u32 tx_aggr_time_usecs;
};

struct kernel_ethtool_ringparam {
    u32 rx_buf_len;
    u8 tcp_data_split;
    u8 tx_push;
    u8 rx_push;
    u32 cqe_size;
    u32 tx_push_buf_len;
    u32 tx_push_buf_max_len;
};

// Why the link is down (state and a per-state sub-state, both 0 = none).
struct ethtool_link_ext_state_info {
    u32 link_ext_state;
    u8 substate;
};

// Link-down event counter; all ones means "not reported".
struct ethtool_link_ext_stats {
    u64 link_down_events;
};
constexpr u64 ETHTOOL_STAT_NOT_SET = ~0ull;

// ---- Counter records of the statistics messages -----------------------------------
// Every counter is all ones (ETHTOOL_STAT_NOT_SET) until the driver reports
// it. src says which MAC the counters are of (ETHTOOL_MAC_STATS_SRC_*); the
// driver reads it and leaves it as it is.
struct ethtool_pause_stats {
    u32 src;
    u64 tx_pause_frames;
    u64 rx_pause_frames;
};

// FEC counters: a total and, when the device counts per lane, up to 8
// lanes (the lanes after the first one not reported are not reported).
constexpr unsigned ETHTOOL_MAX_LANES = 8;
struct ethtool_fec_stat {
    u64 total;
    u64 lanes[ETHTOOL_MAX_LANES];
};
struct ethtool_fec_stats {
    ethtool_fec_stat corrected_blocks;
    ethtool_fec_stat uncorrectable_blocks;
    ethtool_fec_stat corrected_bits;
};

// The standard groups; their counters follow the names of string sets
// 17-20 in order.
struct ethtool_eth_phy_stats {
    u32 src;
    u64 SymbolErrorDuringCarrier;
};
struct ethtool_eth_mac_stats {
    u32 src;
    u64 FramesTransmittedOK;
    u64 SingleCollisionFrames;
    u64 MultipleCollisionFrames;
    u64 FramesReceivedOK;
    u64 FrameCheckSequenceErrors;
    u64 AlignmentErrors;
    u64 OctetsTransmittedOK;
    u64 FramesWithDeferredXmissions;
    u64 LateCollisions;
    u64 FramesAbortedDueToXSColls;
    u64 FramesLostDueToIntMACXmitError;
    u64 CarrierSenseErrors;
    u64 OctetsReceivedOK;
    u64 FramesLostDueToIntMACRcvError;
    u64 MulticastFramesXmittedOK;
    u64 BroadcastFramesXmittedOK;
    u64 FramesWithExcessiveDeferral;
    u64 MulticastFramesReceivedOK;
    u64 BroadcastFramesReceivedOK;
    u64 InRangeLengthErrors;
    u64 OutOfRangeLengthField;
    u64 FrameTooLongErrors;
};
struct ethtool_eth_ctrl_stats {
    u32 src;
    u64 MACControlFramesTransmitted;
    u64 MACControlFramesReceived;
    u64 UnsupportedOpcodesReceived;
};

// RMON: four counters and the frame-size histograms, one count per range
// of the driver's table (at most 10 ranges, ended by a range of zeros).
constexpr unsigned ETHTOOL_RMON_HIST_MAX = 10;
struct ethtool_rmon_stats {
    u32 src;
    u64 undersize_pkts;
    u64 oversize_pkts;
    u64 fragments;
    u64 jabbers;
    u64 hist[ETHTOOL_RMON_HIST_MAX];
    u64 hist_tx[ETHTOOL_RMON_HIST_MAX];
};
struct ethtool_rmon_hist_range {
    u16 low;
    u16 high;
};

// The MAC merge layer: its state as the driver reports it, the part of it
// a request sets, and its counters.
struct ethtool_mm_state {
    u32 verify_time;
    u32 max_verify_time;
    u8 verify_status;
    bool tx_enabled;
    bool tx_active;
    bool pmac_enabled;
    bool verify_enabled;
    u32 tx_min_frag_size;
    u32 rx_min_frag_size;
};
struct ethtool_mm_cfg {
    u32 verify_time;
    bool verify_enabled;
    bool tx_enabled;
    bool pmac_enabled;
    u32 tx_min_frag_size;
};
struct ethtool_mm_stats {
    u64 MACMergeFrameAssErrorCount;
    u64 MACMergeFrameSmdErrorCount;
    u64 MACMergeFrameAssOkCount;
    u64 MACMergeFragCountRx;
    u64 MACMergeFragCountTx;
    u64 MACMergeHoldCount;
};

// A TDR cable test's configuration: distances in cm, one pair (0-3) or
// all of them (-1).
struct phy_tdr_config {
    u32 first;
    u32 last;
    u32 step;
    s8 pair;
};
constexpr s8 PHY_PAIR_ALL = -1;

// Port identification states handed to set_phys_id.
enum ethtool_phys_id_state : u32 {
    ETHTOOL_ID_INACTIVE = 0,
    ETHTOOL_ID_ACTIVE = 1,
    ETHTOOL_ID_ON = 2,
    ETHTOOL_ID_OFF = 3,
};

// ---- The driver's operation table ------------------------------------------------------
// One constant table per driver; an empty slot means "not supported". Every
// slot runs under RTNL; begin precedes each command and complete follows
// each command that passed begin.
struct ethtool_ops {
    u32 cap_flags;
    u32 supported_coalesce_params;
    u32 supported_ring_params;
    void (*get_drvinfo)(net_device* dev, ethtool_drvinfo* info);
    int (*get_regs_len)(net_device* dev);
    void (*get_regs)(net_device* dev, ethtool_regs* regs, void* buf);
    void (*get_wol)(net_device* dev, ethtool_wolinfo* wol);
    int (*set_wol)(net_device* dev, ethtool_wolinfo* wol);
    u32 (*get_msglevel)(net_device* dev);
    void (*set_msglevel)(net_device* dev, u32 level);
    int (*nway_reset)(net_device* dev);
    u32 (*get_link)(net_device* dev);
    int (*get_link_ext_state)(net_device* dev, ethtool_link_ext_state_info* info);
    void (*get_link_ext_stats)(net_device* dev, ethtool_link_ext_stats* stats);
    int (*get_eeprom_len)(net_device* dev);
    int (*get_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
    int (*set_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
    int (*get_coalesce)(net_device* dev, ethtool_coalesce* ec, kernel_ethtool_coalesce* kec, netlink_ext_ack* extack);
    int (*set_coalesce)(net_device* dev, ethtool_coalesce* ec, kernel_ethtool_coalesce* kec, netlink_ext_ack* extack);
    void (*get_ringparam)(net_device* dev, ethtool_ringparam* ring, kernel_ethtool_ringparam* kring,
                          netlink_ext_ack* extack);
    int (*set_ringparam)(net_device* dev, ethtool_ringparam* ring, kernel_ethtool_ringparam* kring,
                         netlink_ext_ack* extack);
    void (*get_pause_stats)(net_device* dev, ethtool_pause_stats* stats);
    void (*get_pauseparam)(net_device* dev, ethtool_pauseparam* pause);
    int (*set_pauseparam)(net_device* dev, ethtool_pauseparam* pause);
    void (*self_test)(net_device* dev, ethtool_test* test, u64* data);
    void (*get_strings)(net_device* dev, u32 stringset, u8* data);
    int (*set_phys_id)(net_device* dev, ethtool_phys_id_state state);
    void (*get_ethtool_stats)(net_device* dev, ethtool_stats* stats, u64* data);
    int (*begin)(net_device* dev);
    void (*complete)(net_device* dev);
    u32 (*get_priv_flags)(net_device* dev);
    int (*set_priv_flags)(net_device* dev, u32 flags);
    int (*get_sset_count)(net_device* dev, int sset);
    int (*get_rxnfc)(net_device* dev, ethtool_rxnfc* info, u32* rule_locs);
    int (*set_rxnfc)(net_device* dev, ethtool_rxnfc* info);
    int (*flash_device)(net_device* dev, ethtool_flash* flash);
    int (*reset)(net_device* dev, u32* flags);
    u32 (*get_rxfh_key_size)(net_device* dev);
    u32 (*get_rxfh_indir_size)(net_device* dev);
    int (*get_rxfh)(net_device* dev, u32* indir, u8* key, u8* hfunc);
    int (*set_rxfh)(net_device* dev, const u32* indir, const u8* key, const u8 hfunc);
    int (*get_rxfh_context)(net_device* dev, u32* indir, u8* key, u8* hfunc, u32 rss_context);
    int (*set_rxfh_context)(net_device* dev, const u32* indir, const u8* key, const u8 hfunc, u32* rss_context,
                            bool del);
    void (*get_channels)(net_device* dev, ethtool_channels* ch);
    int (*set_channels)(net_device* dev, ethtool_channels* ch);
    int (*get_dump_flag)(net_device* dev, ethtool_dump* dump);
    int (*get_dump_data)(net_device* dev, ethtool_dump* dump, void* data);
    int (*set_dump)(net_device* dev, ethtool_dump* dump);
    int (*get_ts_info)(net_device* dev, ethtool_ts_info* info);
    int (*get_module_info)(net_device* dev, ethtool_modinfo* modinfo);
    int (*get_module_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
    int (*get_eee)(net_device* dev, ethtool_eee* eee);
    int (*set_eee)(net_device* dev, ethtool_eee* eee);
    int (*get_tunable)(net_device* dev, const ethtool_tunable* tuna, void* data);
    int (*set_tunable)(net_device* dev, const ethtool_tunable* tuna, const void* data);
    int (*get_per_queue_coalesce)(net_device* dev, u32 queue, ethtool_coalesce* ec);
    int (*set_per_queue_coalesce)(net_device* dev, u32 queue, ethtool_coalesce* ec);
    int (*get_link_ksettings)(net_device* dev, ethtool_link_ksettings* ks);
    int (*set_link_ksettings)(net_device* dev, const ethtool_link_ksettings* ks);
    void (*get_fec_stats)(net_device* dev, ethtool_fec_stats* stats);
    int (*get_fecparam)(net_device* dev, ethtool_fecparam* fec);
    int (*set_fecparam)(net_device* dev, ethtool_fecparam* fec);
    void (*get_ethtool_phy_stats)(net_device* dev, ethtool_stats* stats, u64* data);
    int (*get_phy_tunable)(net_device* dev, const ethtool_tunable* tuna, void* data);
    int (*set_phy_tunable)(net_device* dev, const ethtool_tunable* tuna, const void* data);
    int (*get_module_eeprom_by_page)(net_device* dev, const ethtool_module_eeprom* page, netlink_ext_ack* extack);
    void (*get_eth_phy_stats)(net_device* dev, ethtool_eth_phy_stats* stats);
    void (*get_eth_mac_stats)(net_device* dev, ethtool_eth_mac_stats* stats);
    void (*get_eth_ctrl_stats)(net_device* dev, ethtool_eth_ctrl_stats* stats);
    void (*get_rmon_stats)(net_device* dev, ethtool_rmon_stats* stats, const ethtool_rmon_hist_range** ranges);
    int (*get_module_power_mode)(net_device* dev, ethtool_module_power_mode_params* params,
                                 netlink_ext_ack* extack);
    int (*set_module_power_mode)(net_device* dev, const ethtool_module_power_mode_params* params,
                                 netlink_ext_ack* extack);
    int (*get_mm)(net_device* dev, ethtool_mm_state* state);
    int (*set_mm)(net_device* dev, ethtool_mm_cfg* cfg, netlink_ext_ack* extack);
    void (*get_mm_stats)(net_device* dev, ethtool_mm_stats* stats);
};
static_assert(sizeof(ethtool_ops) == 75 * sizeof(void*));

// The PLCA configuration of a 10BASE-T1S PHY. Each field is negative for
// "not supported" in a configuration read from the PHY, and for "do not
// change" in a request.
struct phy_plca_cfg {
    int version;
    int enabled;
    int node_id;
    int node_cnt;
    int to_tmr;
    int burst_cnt;
    int burst_tmr;
};

// The PLCA status: 1 when the PHY reports PLCA as active, 0 when not; a
// PHY that reports nothing leaves the 255 it was handed.
struct phy_plca_status {
    u8 pst;
};

// The PHY library's services to ethtool, installed once under RTNL; a
// missing table or slot means "not supported".
struct ethtool_phy_ops {
    int (*get_sset_count)(phy_device* dev);
    int (*get_strings)(phy_device* dev, u8* data);
    int (*get_stats)(phy_device* dev, ethtool_stats* stats, u64* data);
    int (*get_plca_cfg)(phy_device* dev, phy_plca_cfg* cfg);
    int (*set_plca_cfg)(phy_device* dev, const phy_plca_cfg* cfg, netlink_ext_ack* extack);
    int (*get_plca_status)(phy_device* dev, phy_plca_status* status);
    int (*start_cable_test)(phy_device* phydev, netlink_ext_ack* extack);
    int (*start_cable_test_tdr)(phy_device* phydev, netlink_ext_ack* extack, const void* config);
};

// Link-mode parameters: speed in Mb/s (SPEED_UNKNOWN), lanes, duplex.
struct link_mode_info {
    u32 speed;
    u8 lanes;
    u8 duplex;
};

ORVEK_C_BEGIN
extern const ethtool_ops default_ethtool_ops;
// The parameter table, indexed by link mode.
extern const link_mode_info link_mode_params[ETHTOOL_LINK_MODE_NBITS];

// 0, or -EINVAL (with a warning) when set_coalesce is filled without
// supported_coalesce_params.
int ethtool_check_ops(const ethtool_ops* ops);
// Installs the PHY library's table; the caller holds RTNL.
void ethtool_set_ethtool_phy_ops(const ethtool_phy_ops* ops);
// The table installed by the PHY library, or null.
const ethtool_phy_ops* ethtool_get_phy_ops();

// Default slots for drivers: carrier as link, software time stamping.
u32 ethtool_op_get_link(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);

// The SIOCETHTOOL entry: called by the device core with no lock held, with
// the request's device name and the user pointer of the request.
int dev_ethtool(net* net, ifreq* ifr, void __user* useraddr);

// Under RTNL: -EOPNOTSUPP without get_link, else 1 only when the device is up
// and its driver reports link.
int __ethtool_get_link(net_device* dev);
u32 __ethtool_get_flags(net_device* dev);
int __ethtool_set_flags(net_device* dev, u32 data);

// Under RTNL: the driver's link settings into a zeroed record.
int __ethtool_get_link_ksettings(net_device* dev, ethtool_link_ksettings* ks);
void ethtool_params_from_link_mode(ethtool_link_ksettings* ks, unsigned link_mode);
void ethtool_intersect_link_masks(ethtool_link_ksettings* dst, const ethtool_link_ksettings* src);
void ethtool_convert_legacy_u32_to_link_mode(u32* dst, u32 legacy_u32);
bool ethtool_convert_link_mode_to_legacy_u32(u32* legacy_u32, const u32* src);
int ethtool_virtdev_set_link_ksettings(net_device* dev, const ethtool_link_ksettings* cmd, u32* dev_speed,
                                       u8* dev_duplex);

// String sets for the ioctl and netlink: counts and names of one set.
int __ethtool_get_sset_count(net_device* dev, int sset);
void __ethtool_get_strings(net_device* dev, u32 stringset, u8* data);
int __ethtool_get_ts_info(net_device* dev, ethtool_ts_info* info);
// The PTP virtual clocks of a device: always none (0, no array).
int ethtool_get_phc_vclocks(net_device* dev, int** vclock_index);
// Names into 32-byte slots, advancing the cursor by one slot.
void ethtool_sprintf(u8** data, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ethtool_puts(u8** data, const char* str);
// A zeroed array of n_stats counters: a negative count is returned as is,
// more than 0x0fffffff gives -ENOMEM.
int ethtool_vzalloc_stats_array(int n_stats, u64** data);

// The highest queue that classification rules and the RSS table use.
// A classification rule in the shared offload form, for drivers: the input
// is the rule and the RSS context it may name (flow-type bit FLOW_RSS).
struct flow_rule;
struct ethtool_rx_flow_spec_input {
    const ethtool_rx_flow_spec* fs;
    u32 rss_ctx;
};
struct ethtool_rx_flow_rule {
    flow_rule* rule;
    alignas(8) unsigned long priv[];  // the match's dissector, keys and masks
};
// The rule's holder, or an error pointer: -ENOMEM, or -EINVAL for a flow
// kind other than TCP/UDP over IPv4 or IPv6 and Ethernet.
ethtool_rx_flow_rule* ethtool_rx_flow_rule_create(const ethtool_rx_flow_spec_input* input);
void ethtool_rx_flow_rule_destroy(ethtool_rx_flow_rule* flow);
int ethtool_get_max_rxnfc_channel(net_device* dev, u64* max);
int ethtool_get_max_rxfh_channel(net_device* dev, u32* max);
// Copies len bytes of the system's random RSS key (len at most 52).
void netdev_rss_key_fill(void* buffer, size_t len);

// Sends ethtool notification cmd for the device on "monitor"; under RTNL.
void ethtool_notify(net_device* dev, unsigned int cmd, const void* data);
ORVEK_C_END

// ---- Cable-test reports of the PHY library ----
//
// The PHY library builds the report of a test that ended in the PHY record
// (skb, ehdr, nest): alloc starts it with the notification number (27 or
// 28), the result helpers add entries, finished sends it on "monitor" and
// free drops it. Each helper returns 0 or -EMSGSIZE (the entry removed);
// they do nothing and return -EINVAL when no report is being built.
ORVEK_C_BEGIN
int ethnl_cable_test_alloc(phy_device* phydev, u8 cmd);
void ethnl_cable_test_free(phy_device* phydev);
void ethnl_cable_test_finished(phy_device* phydev);
int ethnl_cable_test_result(phy_device* phydev, u8 pair, u8 result);
int ethnl_cable_test_fault_length(phy_device* phydev, u8 pair, u32 cm);
int ethnl_cable_test_amplitude(phy_device* phydev, u8 pair, s16 mV);
int ethnl_cable_test_pulse(phy_device* phydev, s16 mV);
int ethnl_cable_test_step(phy_device* phydev, u32 first, u32 last, u32 step);

// ---- MAC merge layer and counter aggregation, for drivers ----
// Under RTNL: whether the driver has get_mm and it succeeds (the second
// form also runs the driver's begin and complete around it).
bool __ethtool_dev_mm_supported(net_device* dev);
bool ethtool_dev_mm_supported(net_device* dev);
// The sums of the express and preemptable MAC's counters into the caller's
// record: each counter the sum when both report it, the one reported, or
// not reported.
void ethtool_aggregate_mac_stats(net_device* dev, ethtool_eth_mac_stats* mac_stats);
void ethtool_aggregate_phy_stats(net_device* dev, ethtool_eth_phy_stats* phy_stats);
void ethtool_aggregate_ctrl_stats(net_device* dev, ethtool_eth_ctrl_stats* ctrl_stats);
void ethtool_aggregate_pause_stats(net_device* dev, ethtool_pause_stats* pause_stats);
void ethtool_aggregate_rmon_stats(net_device* dev, ethtool_rmon_stats* rmon_stats);
ORVEK_C_END

}  // namespace orvek
