// The EEE message: advertised, supported and link-partner modes (the low
// 32 link modes), the active and enabled states and the LPI settings.
#include "bitset.h"
#include "ethnl.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Reports and changes Energy Efficient Ethernet settings through the driver's get_eee and set_eee.
// A GET fills one ethtool_eee, and both the size and the fill callback work from it, so the two
// have to agree on the attributes. A SET reads the current settings, edits them and calls the
// driver only if something changed. The mode masks are single u32 words, which is why only the
// first 32 entries of link_mode_names are used.
constexpr unsigned EEE_MODE_BITS = 32;

struct eee_reply_data {
    ethnl_reply_data base;
    ethtool_eee eee;
};

int eee_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<eee_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    if (!dev->ethtool_ops->get_eee)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // The rest of the struct was zeroed by ethnl_init_reply_data, so a field the driver leaves
    // alone is reported as 0.
    data->eee.cmd = ETHTOOL_GEEE;
    ret = dev->ethtool_ops->get_eee(dev, &data->eee);
    // Runs even if get_eee failed, because begin succeeded and has to be paired; the driver's
    // error is returned afterwards.
    ethnl_ops_complete(dev);
    return ret;
}

int eee_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const eee_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    const ethtool_eee& eee = data->eee;
    // Three u8 flags and the u32 timer. Each has a 4-byte attribute header and is padded to 4
    // bytes, so this is 3 * 8 + 8 = 32 bytes before the two bitsets.
    int len = 3 * nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32));
    int ret = ethnl_bitset32_size(&eee.advertised, &eee.supported, EEE_MODE_BITS, link_mode_names, compact);
    if (ret < 0)
        return ret;
    len += ret;
    ret = ethnl_bitset32_size(&eee.lp_advertised, nullptr, EEE_MODE_BITS, link_mode_names, compact);
    if (ret < 0)
        return ret;
    return len + ret;
}

int eee_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const eee_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    const ethtool_eee& eee = data->eee;
    // The advertised modes go out with the supported modes as their mask, the partner's as a plain
    // list without one. The chain stops at the first put that fails and turns its code into
    // -EMSGSIZE.
    if (ethnl_put_bitset32(skb, ETHTOOL_A_EEE_MODES_OURS, &eee.advertised, &eee.supported, EEE_MODE_BITS,
                           link_mode_names, compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_EEE_MODES_PEER, &eee.lp_advertised, nullptr, EEE_MODE_BITS,
                           link_mode_names, compact) ||
        nla_put_u8(skb, ETHTOOL_A_EEE_ACTIVE, !!eee.eee_active) ||
        nla_put_u8(skb, ETHTOOL_A_EEE_ENABLED, !!eee.eee_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_EEE_TX_LPI_ENABLED, !!eee.tx_lpi_enabled) ||
        nla_put_u32(skb, ETHTOOL_A_EEE_TX_LPI_TIMER, eee.tx_lpi_timer))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_eee_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    return ops->get_eee && ops->set_eee ? 1 : -EOPNOTSUPP;
}

int ethnl_set_eee(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    ethtool_eee eee = {};
    eee.cmd = ETHTOOL_GEEE;
    int ret = dev->ethtool_ops->get_eee(dev, &eee);
    if (ret < 0)
        return ret;
    // Shared by the four updates below, so that a single set_eee call carries all the changes; a
    // request that changes nothing skips the driver.
    bool mod = false;
    ret = ethnl_update_bitset32(&eee.advertised, EEE_MODE_BITS, tb[ETHTOOL_A_EEE_MODES_OURS], link_mode_names,
                                info->extack, &mod);
    if (ret < 0)
        return ret;
    ethnl_update_bool32(&eee.eee_enabled, tb[ETHTOOL_A_EEE_ENABLED], &mod);
    ethnl_update_bool32(&eee.tx_lpi_enabled, tb[ETHTOOL_A_EEE_TX_LPI_ENABLED], &mod);
    ethnl_update_u32(&eee.tx_lpi_timer, tb[ETHTOOL_A_EEE_TX_LPI_TIMER], &mod);
    if (!mod)
        return 0;
    ret = dev->ethtool_ops->set_eee(dev, &eee);
    return ret < 0 ? ret : 1;
}

}  // namespace

constinit const nla_policy ethnl_eee_get_policy[ETHTOOL_A_EEE_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// The peer modes and the active state are rejected here, as ethnl_set_eee has no code to apply
// them.
constinit const nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u32},
};

constinit const ethnl_request_ops ethnl_eee_request_ops = {
    .request_cmd = ETHTOOL_MSG_EEE_GET,
    .reply_cmd = ETHTOOL_MSG_EEE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_EEE_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(eee_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_EEE_NTF,
    .prepare_data = eee_prepare_data,
    .reply_size = eee_reply_size,
    .fill_reply = eee_fill_reply,
    .set_validate = ethnl_set_eee_validate,
    .set = ethnl_set_eee,
};

}  // namespace orvek
