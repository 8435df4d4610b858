// The debug message: the driver's message level as a list bitset of the
// fifteen message classes.
#include "bitset.h"
#include "ethnl.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Reads and changes a driver's 32-bit message mask through get_msglevel and set_msglevel. A GET
// keeps the mask in debug_reply_data, from which the reply is first sized and then written. A SET
// reads the current mask, applies the request to it and writes it back only if a bit changed. The
// count below has to match the length of netif_msg_class_names, because the bitset helpers take
// both together.
constexpr unsigned NETIF_MSG_CLASS_COUNT = 15;

struct debug_reply_data {
    // Has to stay the first member, because the callbacks cast between ethnl_reply_data and this
    // struct.
    ethnl_reply_data base;
    u32 msg_mask;
};

int debug_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<debug_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    if (!dev->ethtool_ops->get_msglevel)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->msg_mask = dev->ethtool_ops->get_msglevel(dev);
    ethnl_ops_complete(dev);
    return 0;
}

int debug_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const debug_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // Uses the same mask, count, names and compact flag as debug_fill_reply; if they differed, the
    // buffer could be too small for the bitset.
    return ethnl_bitset32_size(&data->msg_mask, nullptr, NETIF_MSG_CLASS_COUNT, netif_msg_class_names, compact);
}

int debug_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const debug_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    return ethnl_put_bitset32(skb, ETHTOOL_A_DEBUG_MSGMASK, &data->msg_mask, nullptr, NETIF_MSG_CLASS_COUNT,
                              netif_msg_class_names, compact);
}

int ethnl_set_debug_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    // 1 lets the generic SET go on. Both hooks are required because ethnl_set_debug edits the
    // level it has just read.
    return ops->get_msglevel && ops->set_msglevel ? 1 : -EOPNOTSUPP;
}

int ethnl_set_debug(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    u32 msg_mask = dev->ethtool_ops->get_msglevel(dev);
    bool mod = false;
    int ret = ethnl_update_bitset32(&msg_mask, NETIF_MSG_CLASS_COUNT, info->attrs[ETHTOOL_A_DEBUG_MSGMASK],
                                    netif_msg_class_names, info->extack, &mod);
    if (ret < 0 || !mod)
        return ret;
    dev->ethtool_ops->set_msglevel(dev, msg_mask);
    // 1 reports a change, which makes ethnl_default_set_doit send the notification; the unchanged
    // case returned earlier without one.
    return 1;
}

}  // namespace

constinit const nla_policy ethnl_debug_get_policy[ETHTOOL_A_DEBUG_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

constinit const nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
};

constinit const ethnl_request_ops ethnl_debug_request_ops = {
    .request_cmd = ETHTOOL_MSG_DEBUG_GET,
    .reply_cmd = ETHTOOL_MSG_DEBUG_GET_REPLY,
    .hdr_attr = ETHTOOL_A_DEBUG_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(debug_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_DEBUG_NTF,
    .prepare_data = debug_prepare_data,
    .reply_size = debug_reply_size,
    .fill_reply = debug_fill_reply,
    .set_validate = ethnl_set_debug_validate,
    .set = ethnl_set_debug,
};

}  // namespace orvek
