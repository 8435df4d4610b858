// The link-state message: link up or down, signal quality, why the link is
// down, and the link-down event counter.
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/phy.h>

namespace orvek {

namespace {

struct linkstate_reply_data {
    ethnl_reply_data base;
    int link;
    int sqi;
    int sqi_max;
    ethtool_link_ext_stats link_stats;
    bool link_ext_state_provided;
    ethtool_link_ext_state_info ext_state_info;
};

// Signal quality or its maximum from the device's PHY driver, under the
// PHY's mutex: -EOPNOTSUPP without a PHY or the hook, -ENETDOWN while the
// PHY's link is down.
int linkstate_phy_sqi(net_device* dev, int (*phy_driver::*hook)(phy_device*))
{
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (!phydev)
        return -EOPNOTSUPP;
    mutex_guard guard(&phydev->lock);
    if (!phydev->drv || !(phydev->drv->*hook))
        return -EOPNOTSUPP;
    if (!phydev->link)
        return -ENETDOWN;
    return (phydev->drv->*hook)(phydev);
}

int linkstate_get_sqi(net_device* dev) { return linkstate_phy_sqi(dev, &phy_driver::get_sqi); }
int linkstate_get_sqi_max(net_device* dev) { return linkstate_phy_sqi(dev, &phy_driver::get_sqi_max); }

bool linkstate_sqi_critical_error(int sqi) { return sqi < 0 && sqi != -EOPNOTSUPP && sqi != -ENETDOWN; }

bool linkstate_sqi_valid(const linkstate_reply_data* data)
{
    return data->sqi >= 0 && data->sqi_max >= 0 && data->sqi <= data->sqi_max;
}

int linkstate_get_link_ext_state(net_device* dev, linkstate_reply_data* data)
{
    if (!dev->ethtool_ops->get_link_ext_state)
        return -EOPNOTSUPP;
    int err = dev->ethtool_ops->get_link_ext_state(dev, &data->ext_state_info);
    if (err)
        return err;
    data->link_ext_state_provided = true;
    return 0;
}

int linkstate_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<linkstate_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->link = __ethtool_get_link(dev);
    ret = linkstate_get_sqi(dev);
    if (linkstate_sqi_critical_error(ret))
        goto out;
    data->sqi = ret;
    ret = linkstate_get_sqi_max(dev);
    if (linkstate_sqi_critical_error(ret))
        goto out;
    data->sqi_max = ret;
    if (dev->flags & IFF_UP) {
        ret = linkstate_get_link_ext_state(dev, data);
        if (ret < 0 && ret != -EOPNOTSUPP && ret != -ENODATA)
            goto out;
    }
    data->link_stats.link_down_events = ETHTOOL_STAT_NOT_SET;
    if (req_base->flags & ETHTOOL_FLAG_STATS) {
        if (dev->phydev)
            data->link_stats.link_down_events = static_cast<phy_device*>(dev->phydev)->link_down_events;
        if (dev->ethtool_ops->get_link_ext_stats)
            dev->ethtool_ops->get_link_ext_stats(dev, &data->link_stats);
    }
    ret = 0;
out:
    ethnl_ops_complete(dev);
    return ret;
}

int linkstate_reply_size(const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const linkstate_reply_data*>(reply_base);
    int len = nla_total_size(sizeof(u8));
    if (linkstate_sqi_valid(data))
        len += 2 * nla_total_size(sizeof(u32));
    if (data->link_ext_state_provided)
        len += nla_total_size(sizeof(u8));
    if (data->ext_state_info.substate)
        len += nla_total_size(sizeof(u8));
    if (data->link_stats.link_down_events != ETHTOOL_STAT_NOT_SET)
        len += nla_total_size(sizeof(u32));
    return len;
}

int linkstate_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const linkstate_reply_data*>(reply_base);
    if (data->link >= 0 && nla_put_u8(skb, ETHTOOL_A_LINKSTATE_LINK, u8(data->link ? 1 : 0)))
        return -EMSGSIZE;
    if (linkstate_sqi_valid(data) && (nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI, u32(data->sqi)) ||
                                      nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI_MAX, u32(data->sqi_max))))
        return -EMSGSIZE;
    if (data->link_ext_state_provided) {
        const ethtool_link_ext_state_info& st = data->ext_state_info;
        if (nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_STATE, u8(st.link_ext_state)))
            return -EMSGSIZE;
        if (st.substate && nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_SUBSTATE, st.substate))
            return -EMSGSIZE;
    }
    if (data->link_stats.link_down_events != ETHTOOL_STAT_NOT_SET &&
        nla_put_u32(skb, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT, u32(data->link_stats.link_down_events)))
        return -EMSGSIZE;
    return 0;
}

}  // namespace

constinit const nla_policy ethnl_linkstate_get_policy[ETHTOOL_A_LINKSTATE_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy_stats},
};

constinit const ethnl_request_ops ethnl_linkstate_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKSTATE_GET,
    .reply_cmd = ETHTOOL_MSG_LINKSTATE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKSTATE_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(linkstate_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .prepare_data = linkstate_prepare_data,
    .reply_size = linkstate_reply_size,
    .fill_reply = linkstate_fill_reply,
};

}  // namespace orvek
