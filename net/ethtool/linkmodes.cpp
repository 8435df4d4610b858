// The link-modes message: autonegotiation, our and the partner's modes,
// speed, duplex, lanes, master/slave and rate matching; a SET without modes
// but with speed, lanes or duplex recomputes the advertised modes.
#include "bitset.h"
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/phy.h>
#include <orvek/string.h>

namespace orvek {

namespace {

struct linkmodes_reply_data {
    ethnl_reply_data base;
    ethtool_link_ksettings ksettings;
    bool peer_empty;
};

bool link_modes_empty(const u32* map)
{
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        if (map[i])
            return false;
    return true;
}

int linkmodes_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* data = reinterpret_cast<linkmodes_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
    if (ret < 0) {
        if (info)
            nl_set_err_msg(info->extack, "failed to retrieve link settings");
        goto out;
    }
    if (!(dev->ethtool_ops->cap_flags & ETHTOOL_CAP_LINK_LANES_SUPPORTED))
        data->ksettings.lanes = 0;
    data->peer_empty = link_modes_empty(data->ksettings.link_modes.lp_advertising);
out:
    ethnl_ops_complete(dev);
    return ret;
}

int linkmodes_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const linkmodes_reply_data*>(reply_base);
    const ethtool_link_ksettings& ks = data->ksettings;
    const ethtool_link_settings& lsettings = ks.base;
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // Autonegotiation, speed, lanes, duplex and rate matching.
    int len = nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u32)) +
              nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u8));
    int ret = ethnl_bitset32_size(ks.link_modes.advertising, ks.link_modes.supported, ETHTOOL_LINK_MODE_NBITS,
                                  link_mode_names, compact);
    if (ret < 0)
        return ret;
    len += ret;
    if (!data->peer_empty) {
        ret = ethnl_bitset32_size(ks.link_modes.lp_advertising, nullptr, ETHTOOL_LINK_MODE_NBITS, link_mode_names,
                                  compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    if (lsettings.master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED)
        len += nla_total_size(sizeof(u8));
    if (lsettings.master_slave_state != 0)
        len += nla_total_size(sizeof(u8));
    return len;
}

int linkmodes_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const linkmodes_reply_data*>(reply_base);
    const ethtool_link_ksettings& ks = data->ksettings;
    const ethtool_link_settings& lsettings = ks.base;
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_AUTONEG, lsettings.autoneg))
        return -EMSGSIZE;
    if (ethnl_put_bitset32(skb, ETHTOOL_A_LINKMODES_OURS, ks.link_modes.advertising, ks.link_modes.supported,
                           ETHTOOL_LINK_MODE_NBITS, link_mode_names, compact) < 0)
        return -EMSGSIZE;
    if (!data->peer_empty && ethnl_put_bitset32(skb, ETHTOOL_A_LINKMODES_PEER, ks.link_modes.lp_advertising, nullptr,
                                                ETHTOOL_LINK_MODE_NBITS, link_mode_names, compact) < 0)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_LINKMODES_SPEED, lsettings.speed) ||
        nla_put_u8(skb, ETHTOOL_A_LINKMODES_DUPLEX, lsettings.duplex))
        return -EMSGSIZE;
    if (ks.lanes && nla_put_u32(skb, ETHTOOL_A_LINKMODES_LANES, ks.lanes))
        return -EMSGSIZE;
    if (lsettings.master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED &&
        nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, lsettings.master_slave_cfg))
        return -EMSGSIZE;
    if (lsettings.master_slave_state != 0 &&
        nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, lsettings.master_slave_state))
        return -EMSGSIZE;
    if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_RATE_MATCHING, lsettings.rate_matching))
        return -EMSGSIZE;
    return 0;
}

// Advertises every supported mode whose parameters match the request's
// given speed, lanes and duplex; modes without a speed keep their bit.
bool ethnl_auto_linkmodes(ethtool_link_ksettings* ks, bool req_speed, bool req_lanes, bool req_duplex)
{
    u32* advertising = ks->link_modes.advertising;
    u32 old_adv[ETHTOOL_LINK_MODE_WORDS];
    memcpy(old_adv, advertising, sizeof(old_adv));
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_NBITS; i++) {
        const link_mode_info& info = link_mode_params[i];
        if (info.speed == SPEED_UNKNOWN)
            continue;
        bool match = ethtool_link_mode_test_bit(i, ks->link_modes.supported) &&
                     (!req_speed || info.speed == ks->base.speed) && (!req_lanes || info.lanes == ks->lanes) &&
                     (!req_duplex || info.duplex == ks->base.duplex);
        if (match)
            ethtool_link_mode_set_bit(i, advertising);
        else
            ethtool_link_mode_clear_bit(i, advertising);
    }
    return memcmp(old_adv, advertising, sizeof(old_adv)) != 0;
}

bool ethnl_validate_master_slave_cfg(u8 cfg)
{
    // Preferred master, preferred slave, forced master, forced slave.
    return cfg >= 2 && cfg <= 5;
}

int ethnl_check_linkmodes(genl_info* info, nlattr** tb)
{
    const nlattr* master_slave_cfg = tb[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
    if (master_slave_cfg && !ethnl_validate_master_slave_cfg(nla_get_u8(master_slave_cfg))) {
        nl_set_err_msg_attr(info->extack, master_slave_cfg, "master/slave value is invalid");
        return -EOPNOTSUPP;
    }
    const nlattr* lanes_cfg = tb[ETHTOOL_A_LINKMODES_LANES];
    if (lanes_cfg && !is_power_of_2(nla_get_u32(lanes_cfg))) {
        nl_set_err_msg_attr(info->extack, lanes_cfg, "lanes value is invalid");
        return -EINVAL;
    }
    return 0;
}

int ethnl_update_linkmodes(genl_info* info, nlattr** tb, ethtool_link_ksettings* ksettings, bool* mod,
                           const net_device* dev)
{
    ethtool_link_settings* lsettings = &ksettings->base;
    const nlattr* master_slave_cfg = tb[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
    if (master_slave_cfg && lsettings->master_slave_cfg == MASTER_SLAVE_CFG_UNSUPPORTED) {
        nl_set_err_msg_attr(info->extack, master_slave_cfg, "master/slave configuration not supported by device");
        return -EOPNOTSUPP;
    }
    bool req_speed = tb[ETHTOOL_A_LINKMODES_SPEED] != nullptr;
    bool req_lanes = tb[ETHTOOL_A_LINKMODES_LANES] != nullptr;
    bool req_duplex = tb[ETHTOOL_A_LINKMODES_DUPLEX] != nullptr;
    ethnl_update_u8(&lsettings->autoneg, tb[ETHTOOL_A_LINKMODES_AUTONEG], mod);
    if (req_lanes) {
        if (lsettings->autoneg == AUTONEG_DISABLE &&
            !(dev->ethtool_ops->cap_flags & ETHTOOL_CAP_LINK_LANES_SUPPORTED)) {
            nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_LINKMODES_LANES],
                                "lanes configuration not supported by device");
            return -EOPNOTSUPP;
        }
    } else if (!lsettings->autoneg && ksettings->lanes) {
        // Without autonegotiation a lane count left from before no longer
        // fits the request.
        ksettings->lanes = 0;
        *mod = true;
    }
    int ret = ethnl_update_bitset32(ksettings->link_modes.advertising, ETHTOOL_LINK_MODE_NBITS,
                                    tb[ETHTOOL_A_LINKMODES_OURS], link_mode_names, info->extack, mod);
    if (ret < 0)
        return ret;
    ethnl_update_u32(&lsettings->speed, tb[ETHTOOL_A_LINKMODES_SPEED], mod);
    ethnl_update_u32(&ksettings->lanes, tb[ETHTOOL_A_LINKMODES_LANES], mod);
    ethnl_update_u8(&lsettings->duplex, tb[ETHTOOL_A_LINKMODES_DUPLEX], mod);
    ethnl_update_u8(&lsettings->master_slave_cfg, master_slave_cfg, mod);
    if (!tb[ETHTOOL_A_LINKMODES_OURS] && lsettings->autoneg && (req_speed || req_lanes || req_duplex) &&
        ethnl_auto_linkmodes(ksettings, req_speed, req_lanes, req_duplex))
        *mod = true;
    return 0;
}

int ethnl_set_linkmodes_validate(ethnl_req_info* req_info, genl_info* info)
{
    int ret = ethnl_check_linkmodes(info, info->attrs);
    if (ret < 0)
        return ret;
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    if (!ops->get_link_ksettings || !ops->set_link_ksettings)
        return -EOPNOTSUPP;
    return 1;
}

int ethnl_set_linkmodes(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    ethtool_link_ksettings ksettings;
    int ret = __ethtool_get_link_ksettings(dev, &ksettings);
    if (ret < 0) {
        nl_set_err_msg(info->extack, "failed to retrieve link settings");
        return ret;
    }
    bool mod = false;
    ret = ethnl_update_linkmodes(info, info->attrs, &ksettings, &mod, dev);
    if (ret < 0)
        return ret;
    if (!mod)
        return 0;
    ret = dev->ethtool_ops->set_link_ksettings(dev, &ksettings);
    if (ret < 0) {
        nl_set_err_msg(info->extack, "link settings update failed");
        return ret;
    }
    return 1;
}

constexpr nla_policy lanes_policy()
{
    nla_policy p{};
    p.kind = nla_kind_u32;
    p.rule = nla_rule_range;
    p.min = 1;
    p.max = 8;
    return p;
}

}  // namespace

constinit const nla_policy ethnl_linkmodes_get_policy[ETHTOOL_A_LINKMODES_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

constinit const nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_reject},
    lanes_policy(),
    {.kind = nla_kind_reject},
};

constinit const ethnl_request_ops ethnl_linkmodes_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKMODES_GET,
    .reply_cmd = ETHTOOL_MSG_LINKMODES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKMODES_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(linkmodes_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_LINKMODES_NTF,
    .prepare_data = linkmodes_prepare_data,
    .reply_size = linkmodes_reply_size,
    .fill_reply = linkmodes_fill_reply,
    .set_validate = ethnl_set_linkmodes_validate,
    .set = ethnl_set_linkmodes,
};

}  // namespace orvek
