// The link-information message: port, PHY address, MDI-X state and control,
// transceiver, read from and written through the driver's link settings.
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/rtnetlink.h>

namespace orvek {

namespace {

struct linkinfo_reply_data {
    ethnl_reply_data base;
    ethtool_link_ksettings ksettings;
};

int linkinfo_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* data = reinterpret_cast<linkinfo_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
    if (ret < 0 && info)
        nl_set_err_msg(info->extack, "failed to retrieve link settings");
    ethnl_ops_complete(dev);
    return ret;
}

int linkinfo_reply_size(const ethnl_req_info*, const ethnl_reply_data*)
{
    return 5 * nla_total_size(sizeof(u8));
}

int linkinfo_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const linkinfo_reply_data*>(reply_base);
    const ethtool_link_settings& lsettings = data->ksettings.base;
    if (nla_put_u8(skb, ETHTOOL_A_LINKINFO_PORT, lsettings.port) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_PHYADDR, lsettings.phy_address) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX, lsettings.eth_tp_mdix) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, lsettings.eth_tp_mdix_ctrl) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TRANSCEIVER, lsettings.transceiver))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_linkinfo_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    if (!ops->get_link_ksettings || !ops->set_link_ksettings)
        return -EOPNOTSUPP;
    return 1;
}

int ethnl_set_linkinfo(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    ethtool_link_ksettings ksettings;
    int ret = dev->ethtool_ops->get_link_ksettings ? __ethtool_get_link_ksettings(dev, &ksettings) : -EOPNOTSUPP;
    if (ret < 0) {
        nl_set_err_msg(info->extack, "failed to retrieve link settings");
        return ret;
    }
    ethtool_link_settings& lsettings = ksettings.base;
    bool mod = false;
    ethnl_update_u8(&lsettings.port, tb[ETHTOOL_A_LINKINFO_PORT], &mod);
    ethnl_update_u8(&lsettings.phy_address, tb[ETHTOOL_A_LINKINFO_PHYADDR], &mod);
    ethnl_update_u8(&lsettings.eth_tp_mdix_ctrl, tb[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL], &mod);
    if (!mod)
        return 0;
    ret = dev->ethtool_ops->set_link_ksettings(dev, &ksettings);
    if (ret < 0) {
        nl_set_err_msg(info->extack, "link settings update failed");
        return ret;
    }
    return 1;
}

}  // namespace

constinit const nla_policy ethnl_linkinfo_get_policy[ETHTOOL_A_LINKINFO_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

constinit const nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_reject},
};

constinit const ethnl_request_ops ethnl_linkinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKINFO_GET,
    .reply_cmd = ETHTOOL_MSG_LINKINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKINFO_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(linkinfo_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_LINKINFO_NTF,
    .prepare_data = linkinfo_prepare_data,
    .reply_size = linkinfo_reply_size,
    .fill_reply = linkinfo_fill_reply,
    .set_validate = ethnl_set_linkinfo_validate,
    .set = ethnl_set_linkinfo,
};

}  // namespace orvek
