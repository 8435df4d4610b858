// The "ethtool" generic-netlink family's private records: the description
// of one message pair, the common request and reply parts, and the helpers
// every message uses.
#pragma once

#include "common.h"

#include <orvek/genetlink.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>

namespace orvek {

// The common part of every request record: the device named in the header
// (one reference held) and the header flags.
struct ethnl_req_info {
    net_device* dev;
    u32 flags;
};

// The common part of every reply record.
struct ethnl_reply_data {
    net_device* dev;
};

// One GET message with its reply and, for most, a SET with its notification.
struct ethnl_request_ops {
    u8 request_cmd;
    u8 reply_cmd;
    u16 hdr_attr;
    unsigned int req_info_size;
    unsigned int reply_data_size;
    bool allow_nodev_do;
    u8 set_ntf_cmd;
    int (*parse_request)(ethnl_req_info* req_info, nlattr** tb, netlink_ext_ack* extack);
    int (*prepare_data)(const ethnl_req_info* req_info, ethnl_reply_data* reply_data, const genl_info* info);
    int (*reply_size)(const ethnl_req_info* req_info, const ethnl_reply_data* reply_data);
    int (*fill_reply)(sk_buff* skb, const ethnl_req_info* req_info, const ethnl_reply_data* reply_data);
    void (*cleanup_data)(ethnl_reply_data* reply_data);
    int (*set_validate)(ethnl_req_info* req_info, genl_info* info);
    int (*set)(ethnl_req_info* req_info, genl_info* info);
};

// The reserved size of a reply header: the nest, the index and a 16-byte name.
constexpr int ETHNL_REPLY_HEADER_SIZE = 32;
constexpr u32 ETHTOOL_FLAGS_BASIC = ETHTOOL_FLAG_COMPACT_BITSETS | ETHTOOL_FLAG_OMIT_REPLY;
constexpr u32 ETHTOOL_FLAGS_STATS = ETHTOOL_FLAGS_BASIC | ETHTOOL_FLAG_STATS;

// The header policies: flags limited to the basic set, or with statistics.
extern const nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1];
extern const nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1];

extern genl_family ethtool_genl_family;

// The messages of this family.
extern const ethnl_request_ops ethnl_strset_request_ops;
extern const ethnl_request_ops ethnl_linkinfo_request_ops;
extern const ethnl_request_ops ethnl_linkmodes_request_ops;
extern const ethnl_request_ops ethnl_linkstate_request_ops;
extern const ethnl_request_ops ethnl_features_request_ops;
extern const ethnl_request_ops ethnl_debug_request_ops;
extern const ethnl_request_ops ethnl_wol_request_ops;
extern const ethnl_request_ops ethnl_privflags_request_ops;
extern const ethnl_request_ops ethnl_eee_request_ops;
extern const ethnl_request_ops ethnl_tsinfo_request_ops;
extern const ethnl_request_ops ethnl_phc_vclocks_request_ops;
extern const ethnl_request_ops ethnl_rss_request_ops;
extern const ethnl_request_ops ethnl_rings_request_ops;
extern const ethnl_request_ops ethnl_channels_request_ops;
extern const ethnl_request_ops ethnl_coalesce_request_ops;
extern const ethnl_request_ops ethnl_plca_cfg_request_ops;
extern const ethnl_request_ops ethnl_plca_status_request_ops;
extern const ethnl_request_ops ethnl_pse_request_ops;
extern const ethnl_request_ops ethnl_module_request_ops;
extern const ethnl_request_ops ethnl_module_eeprom_request_ops;
extern const ethnl_request_ops ethnl_pause_request_ops;
extern const ethnl_request_ops ethnl_fec_request_ops;
extern const ethnl_request_ops ethnl_mm_request_ops;
extern const ethnl_request_ops ethnl_stats_request_ops;
extern const nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_MAX + 1];
extern const nla_policy ethnl_linkinfo_get_policy[ETHTOOL_A_LINKINFO_HEADER + 1];
extern const nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_MAX + 1];
extern const nla_policy ethnl_linkmodes_get_policy[ETHTOOL_A_LINKMODES_HEADER + 1];
extern const nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_MAX + 1];
extern const nla_policy ethnl_linkstate_get_policy[ETHTOOL_A_LINKSTATE_HEADER + 1];
extern const nla_policy ethnl_features_get_policy[ETHTOOL_A_FEATURES_HEADER + 1];
extern const nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_WANTED + 1];
extern const nla_policy ethnl_debug_get_policy[ETHTOOL_A_DEBUG_HEADER + 1];
extern const nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MAX + 1];
extern const nla_policy ethnl_wol_get_policy[ETHTOOL_A_WOL_HEADER + 1];
extern const nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_MAX + 1];
extern const nla_policy ethnl_privflags_get_policy[ETHTOOL_A_PRIVFLAGS_HEADER + 1];
extern const nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_MAX + 1];
extern const nla_policy ethnl_eee_get_policy[ETHTOOL_A_EEE_HEADER + 1];
extern const nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_MAX + 1];
extern const nla_policy ethnl_tsinfo_get_policy[ETHTOOL_A_TSINFO_HEADER + 1];
extern const nla_policy ethnl_phc_vclocks_get_policy[ETHTOOL_A_PHC_VCLOCKS_HEADER + 1];
extern const nla_policy ethnl_rss_get_policy[ETHTOOL_A_RSS_CONTEXT + 1];
extern const nla_policy ethnl_rings_get_policy[ETHTOOL_A_RINGS_HEADER + 1];
extern const nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1];
extern const nla_policy ethnl_channels_get_policy[ETHTOOL_A_CHANNELS_HEADER + 1];
extern const nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_MAX + 1];
extern const nla_policy ethnl_coalesce_get_policy[ETHTOOL_A_COALESCE_HEADER + 1];
extern const nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1];
extern const nla_policy ethnl_plca_get_cfg_policy[ETHTOOL_A_PLCA_HEADER + 1];
extern const nla_policy ethnl_plca_get_status_policy[ETHTOOL_A_PLCA_HEADER + 1];
extern const nla_policy ethnl_plca_set_cfg_policy[ETHTOOL_A_PLCA_MAX + 1];
extern const nla_policy ethnl_pse_get_policy[ETHTOOL_A_PSE_HEADER + 1];
extern const nla_policy ethnl_pse_set_policy[ETHTOOL_A_PSE_MAX + 1];
extern const nla_policy ethnl_module_get_policy[ETHTOOL_A_MODULE_HEADER + 1];
extern const nla_policy ethnl_module_set_policy[ETHTOOL_A_MODULE_POWER_MODE_POLICY + 1];
extern const nla_policy ethnl_module_eeprom_get_policy[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS + 1];
extern const nla_policy ethnl_pause_get_policy[ETHTOOL_A_PAUSE_MAX + 1];
extern const nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_TX + 1];
extern const nla_policy ethnl_fec_get_policy[ETHTOOL_A_FEC_HEADER + 1];
extern const nla_policy ethnl_fec_set_policy[ETHTOOL_A_FEC_AUTO + 1];
extern const nla_policy ethnl_mm_get_policy[ETHTOOL_A_MM_HEADER + 1];
extern const nla_policy ethnl_mm_set_policy[ETHTOOL_A_MM_MAX + 1];
extern const nla_policy ethnl_stats_get_policy[ETHTOOL_A_STATS_SRC + 1];
extern const nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_HEADER + 1];
extern const nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_CFG + 1];
extern const nla_policy ethnl_tunnel_info_get_policy[ETHTOOL_A_TUNNEL_INFO_HEADER + 1];
// Cable tests: start a plain or a TDR test in the device's PHY; a test
// that started is announced on "monitor".
int ethnl_act_cable_test(sk_buff* skb, genl_info* info);
int ethnl_act_cable_test_tdr(sk_buff* skb, genl_info* info);
// Tunnel information for one device, or a dump over the namespace.
int ethnl_tunnel_info_doit(sk_buff* skb, genl_info* info);
int ethnl_tunnel_info_start(netlink_callback* cb);
int ethnl_tunnel_info_dumpit(sk_buff* skb, netlink_callback* cb);
// The UDP ports attribute of the device in req_base: -EOPNOTSUPP without a
// tunnel description, -EMSGSIZE with nothing written when out of room.
int ethnl_tunnel_info_fill_reply(const ethnl_req_info* req_base, sk_buff* skb);
// The features SET: its own handler, with a reply of its own.
int ethnl_set_features(sk_buff* skb, genl_info* info);

// Header parsing: the device (with a reference) and the flags.
int ethnl_parse_header_dev_get(ethnl_req_info* req_info, const nlattr* header, struct net* net,
                               netlink_ext_ack* extack, bool require_dev);
int ethnl_fill_reply_header(sk_buff* skb, net_device* dev, u16 attrtype);
sk_buff* ethnl_reply_init(size_t payload, net_device* dev, u8 cmd, u16 hdr_attrtype, genl_info* info,
                          void** ehdrp);
void* ethnl_dump_put(sk_buff* skb, netlink_callback* cb, u8 cmd);
void* ethnl_bcastmsg_put(sk_buff* skb, u8 cmd);
int ethnl_multicast(sk_buff* skb, net_device* dev);

// -ENODEV for no device, an absent one or one past registration; else the
// driver's begin.
int ethnl_ops_begin(net_device* dev);
void ethnl_ops_complete(net_device* dev);

inline void ethnl_parse_header_dev_put(ethnl_req_info* req_info)
{
    if (req_info->dev)
        dev_put(req_info->dev);
}

// The update rule of SET handlers: a present attribute replaces the value,
// marking the request modified when it differs.
inline void ethnl_update_u32(u32* dst, const nlattr* attr, bool* mod)
{
    if (!attr)
        return;
    u32 val = nla_get_u32(attr);
    if (*dst == val)
        return;
    *dst = val;
    *mod = true;
}

inline void ethnl_update_u8(u8* dst, const nlattr* attr, bool* mod)
{
    if (!attr)
        return;
    u8 val = nla_get_u8(attr);
    if (*dst == val)
        return;
    *dst = val;
    *mod = true;
}

// The driver's private-flag count (cut to 32, with a warning once) and,
// when names is not null, a new array of their names the caller frees.
int ethnl_get_priv_flags_info(net_device* dev, unsigned int* count, const char (**names)[ETH_GSTRING_LEN]);

// A device name fit for a message: "(unnamed net_device)" before the
// device got one.
const char* netdev_name_for_warning(const net_device* dev);

// The same for a u8 attribute read as a boolean, into a u8 or a 32-bit
// field.
inline void ethnl_update_bool(u8* dst, const nlattr* attr, bool* mod)
{
    if (!attr)
        return;
    u8 val = nla_get_u8(attr) ? 1 : 0;
    if (*dst == val)
        return;
    *dst = val;
    *mod = true;
}

inline void ethnl_update_bool32(u32* dst, const nlattr* attr, bool* mod)
{
    if (!attr)
        return;
    u32 val = nla_get_u8(attr) ? 1 : 0;
    if (*dst == val)
        return;
    *dst = val;
    *mod = true;
}

// A policy entry with a lower bound (a range is nla_policy_range).
constexpr nla_policy ethnl_policy_min(u8 kind, s16 min)
{
    nla_policy p{};
    p.kind = kind;
    p.rule = nla_rule_min;
    p.min = min;
    p.max = 0;  // unused by the rule; set so that the whole value is constant
    return p;
}

// The family is registered (notifications before that are dropped).
extern bool ethnl_ok;

}  // namespace orvek
