// The PLCA configuration and status messages, answered by the PHY library,
// and the PSE message: this system has no power-sourcing equipment, so
// every PSE request ends in -EOPNOTSUPP after naming what is missing.
#include "ethnl.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Serves three messages: PLCA configuration, PLCA status and PSE. The PLCA callbacks fetch the PHY
// operations on each call, check that a PHY and the needed operation exist, and pass the PHY a
// struct in which -1 marks a configuration value as unknown or not requested. Both PLCA reads
// share one reply struct, each filling its own part. The PSE callbacks have the same shape, but
// their prepare and set steps end in a helper that returns an error. This accessor gives null when
// no PHY is attached, so its callers test it first.
phy_device* dev_phy(const net_device* dev) { return static_cast<phy_device*>(dev->phydev); }

// ---- PLCA configuration ----

struct plca_reply_data {
    ethnl_reply_data base;
    // Filled only by the configuration GET.
    phy_plca_cfg plca_cfg;
    // Filled only by the status GET.
    phy_plca_status plca_st;
};

int plca_get_cfg_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<plca_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_phy_ops* ops = ethtool_get_phy_ops();
    // Support is checked before begin, so this error return needs no matching complete.
    if (!dev_phy(dev) || !ops || !ops->get_plca_cfg)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // One -1 for each of the seven values. A value the PHY does not fill stays negative and is
    // left out of the reply; a field added without its own -1 would start at 0 and be reported as
    // real.
    data->plca_cfg = {-1, -1, -1, -1, -1, -1, -1};
    ret = ops->get_plca_cfg(dev_phy(dev), &data->plca_cfg);
    ethnl_ops_complete(dev);
    return ret;
}

// An upper bound that assumes every value is known: seven attributes of 8 bytes each, 56 in all.
// The fill step may write fewer.
int plca_get_cfg_reply_size(const ethnl_req_info*, const ethnl_reply_data*)
{
    return nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u8)) + 5 * nla_total_size(sizeof(u32));
}

int plca_get_cfg_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const plca_reply_data*>(reply_base);
    const phy_plca_cfg& c = data->plca_cfg;
    // The test is for not negative rather than nonzero, because 0 is a proper value here: a
    // node_id of 0 is sent, one of -1 is not.
    if ((c.version >= 0 && nla_put_u16(skb, ETHTOOL_A_PLCA_VERSION, u16(c.version))) ||
        (c.enabled >= 0 && nla_put_u8(skb, ETHTOOL_A_PLCA_ENABLED, !!c.enabled)) ||
        (c.node_id >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_NODE_ID, u32(c.node_id))) ||
        (c.node_cnt >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_NODE_CNT, u32(c.node_cnt))) ||
        (c.to_tmr >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_TO_TMR, u32(c.to_tmr))) ||
        (c.burst_cnt >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_BURST_CNT, u32(c.burst_cnt))) ||
        (c.burst_tmr >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_BURST_TMR, u32(c.burst_tmr))))
        return -EMSGSIZE;
    return 0;
}

// Unlike the update helpers of the other messages, this sets *mod whenever the attribute is
// present, even if the value is the one in force. is_u8 must match the attribute's width in the
// set policy, or the wrong number of payload bytes is read.
void plca_update_int(int* dst, const nlattr* attr, bool is_u8, bool* mod)
{
    if (!attr)
        return;
    *dst = is_u8 ? int(nla_get_u8(attr)) : int(nla_get_u32(attr));
    *mod = true;
}

// The PLCA SET always reaches the PHY when it names a setting: the PHY
// decides what changes.
int ethnl_set_plca(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    const ethtool_phy_ops* ops = ethtool_get_phy_ops();
    // The table for this message has no validate callback, so the support check is made here,
    // ahead of any look at the attributes.
    if (!dev_phy(dev) || !ops || !ops->set_plca_cfg)
        return -EOPNOTSUPP;
    // Settings the request does not name reach the PHY as -1. version is never filled in below, so
    // it is always passed that way.
    phy_plca_cfg cfg = {-1, -1, -1, -1, -1, -1, -1};
    bool mod = false;
    plca_update_int(&cfg.enabled, tb[ETHTOOL_A_PLCA_ENABLED], true, &mod);
    plca_update_int(&cfg.node_id, tb[ETHTOOL_A_PLCA_NODE_ID], false, &mod);
    plca_update_int(&cfg.node_cnt, tb[ETHTOOL_A_PLCA_NODE_CNT], false, &mod);
    plca_update_int(&cfg.to_tmr, tb[ETHTOOL_A_PLCA_TO_TMR], false, &mod);
    plca_update_int(&cfg.burst_cnt, tb[ETHTOOL_A_PLCA_BURST_CNT], false, &mod);
    plca_update_int(&cfg.burst_tmr, tb[ETHTOOL_A_PLCA_BURST_TMR], false, &mod);
    // A request that names no setting succeeds with 0 and does not reach the PHY.
    if (!mod)
        return 0;
    int ret = ops->set_plca_cfg(dev_phy(dev), &cfg, info->extack);
    return ret < 0 ? ret : 1;
}

// ---- PLCA status ----

int plca_get_status_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<plca_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_phy_ops* ops = ethtool_get_phy_ops();
    if (!dev_phy(dev) || !ops || !ops->get_plca_status)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // Unknown until the PHY says.
    data->plca_st.pst = 255;
    ret = ops->get_plca_status(dev_phy(dev), &data->plca_st);
    // Runs whether or not the PHY could give a status, to balance the begin above.
    ethnl_ops_complete(dev);
    return ret;
}

int plca_get_status_reply_size(const ethnl_req_info*, const ethnl_reply_data*)
{
    return nla_total_size(sizeof(u8));
}

int plca_get_status_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const plca_reply_data*>(reply_base);
    // The status is written unconditionally, with no marker for leaving it out as the
    // configuration values have.
    return nla_put_u8(skb, ETHTOOL_A_PLCA_STATUS, data->plca_st.pst) ? -EMSGSIZE : 0;
}

// ---- PSE ----

struct pse_reply_data {
    ethnl_reply_data base;
    u32 admin_state;
    u32 pw_d_status;
};

// The PHY and its controller must exist; even then no status can be read.
int pse_unsupported(net_device* dev, netlink_ext_ack* extack)
{
    phy_device* phydev = dev_phy(dev);
    // Both outcomes return the same error code, so only the message tells a client whether the PHY
    // or the PSE is absent.
    if (!phydev) {
        nl_set_err_msg(extack, "No PHY is attached");
        return -EOPNOTSUPP;
    }
    nl_set_err_msg(extack, "No PSE is attached");
    return -EOPNOTSUPP;
}

// Ends in an error on every path: either begin fails or pse_unsupported supplies the code.
int pse_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // info may be null, and then only the error code is passed on.
    ret = pse_unsupported(dev, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return ret;
}

int pse_reply_size(const ethnl_req_info*, const ethnl_reply_data*) { return 2 * nla_total_size(sizeof(u32)); }

int pse_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const pse_reply_data*>(reply_base);
    // Zero means that a value is absent, so it is skipped; pse_reply_size still counts both.
    if ((data->admin_state && nla_put_u32(skb, ETHTOOL_A_PODL_PSE_ADMIN_STATE, data->admin_state)) ||
        (data->pw_d_status && nla_put_u32(skb, ETHTOOL_A_PODL_PSE_PW_D_STATUS, data->pw_d_status)))
        return -EMSGSIZE;
    return 0;
}

// A SET without the admin control attribute asks for nothing and gives 0. Only one that carries it
// goes on to ethnl_set_pse and its error.
int ethnl_set_pse_validate(ethnl_req_info*, genl_info* info)
{
    return info->attrs[ETHTOOL_A_PODL_PSE_ADMIN_CONTROL] ? 1 : 0;
}

int ethnl_set_pse(ethnl_req_info* req_info, genl_info* info) { return pse_unsupported(req_info->dev, info->extack); }

}  // namespace

constinit const nla_policy ethnl_plca_get_cfg_policy[ETHTOOL_A_PLCA_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

constinit const nla_policy ethnl_plca_get_status_policy[ETHTOOL_A_PLCA_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// Slots go by attribute number. The upper limit of 255 also keeps each u32 from turning negative
// when plca_update_int stores it in an int, where it would read as not set.
constinit const nla_policy ethnl_plca_set_cfg_policy[ETHTOOL_A_PLCA_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u8, 0, 1),
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u32, 1, 255),
    nla_policy_range(nla_kind_u32, 0, 255),
    nla_policy_range(nla_kind_u32, 0, 255),
    nla_policy_range(nla_kind_u32, 0, 255),
    nla_policy_range(nla_kind_u32, 0, 255),
};

constinit const nla_policy ethnl_pse_get_policy[ETHTOOL_A_PSE_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// The admin control is limited to 2 or 3, and the rejected slots cannot be set by a client.
constinit const nla_policy ethnl_pse_set_policy[ETHTOOL_A_PSE_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u32, 2, 3),
    {.kind = nla_kind_reject},
};

// Configuration changes have a notification command, while the status and PSE tables below set
// theirs to 0.
constinit const ethnl_request_ops ethnl_plca_cfg_request_ops = {
    .request_cmd = ETHTOOL_MSG_PLCA_GET_CFG,
    .reply_cmd = ETHTOOL_MSG_PLCA_GET_CFG_REPLY,
    .hdr_attr = ETHTOOL_A_PLCA_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(plca_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_PLCA_NTF,
    .prepare_data = plca_get_cfg_prepare_data,
    .reply_size = plca_get_cfg_reply_size,
    .fill_reply = plca_get_cfg_fill_reply,
    .set = ethnl_set_plca,
};

// Read only: there is no set callback. It shares plca_reply_data with the configuration table, so
// the reply size must stay that of the whole struct.
constinit const ethnl_request_ops ethnl_plca_status_request_ops = {
    .request_cmd = ETHTOOL_MSG_PLCA_GET_STATUS,
    .reply_cmd = ETHTOOL_MSG_PLCA_GET_STATUS_REPLY,
    .hdr_attr = ETHTOOL_A_PLCA_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(plca_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .prepare_data = plca_get_status_prepare_data,
    .reply_size = plca_get_status_reply_size,
    .fill_reply = plca_get_status_fill_reply,
};

// Validation has to stay in front of the set callback, as it is what lets a request without a
// control value end quietly.
constinit const ethnl_request_ops ethnl_pse_request_ops = {
    .request_cmd = ETHTOOL_MSG_PSE_GET,
    .reply_cmd = ETHTOOL_MSG_PSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PSE_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(pse_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .prepare_data = pse_prepare_data,
    .reply_size = pse_reply_size,
    .fill_reply = pse_fill_reply,
    .set_validate = ethnl_set_pse_validate,
    .set = ethnl_set_pse,
};

}  // namespace orvek
