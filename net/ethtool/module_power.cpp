// The module message: a plug-in module's power-mode policy (settable) and
// its current power mode, each reported only when the driver gives one.
#include "ethnl.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Reports a module's power-mode policy and current mode, and lets a client change the policy. On a
// GET, the prepare step lets the driver fill the power struct, and the size and fill steps then
// leave out whichever value is zero. On a SET, validation makes sure that the policy attribute and
// both driver operations are present, which the set callback then takes for granted.
struct module_reply_data {
    ethnl_reply_data base;
    ethtool_module_power_mode_params power;
};

int module_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* data = reinterpret_cast<module_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // A driver without this operation is not an error: ret keeps the result of begin and the power
    // struct is left untouched.
    if (dev->ethtool_ops->get_module_power_mode)
        ret = dev->ethtool_ops->get_module_power_mode(dev, &data->power, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return ret;
}

// The two tests must mirror those in module_fill_reply. With both values nonzero this gives 2 * 8
// = 16 bytes, and with neither it gives 0.
int module_reply_size(const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const module_reply_data*>(reply_base);
    int len = 0;
    if (data->power.policy)
        len += nla_total_size(sizeof(u8));
    if (data->power.mode)
        len += nla_total_size(sizeof(u8));
    return len;
}

int module_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const module_reply_data*>(reply_base);
    // Zero stands for a value the driver did not give, so it is skipped rather than sent.
    if ((data->power.policy && nla_put_u8(skb, ETHTOOL_A_MODULE_POWER_MODE_POLICY, data->power.policy)) ||
        (data->power.mode && nla_put_u8(skb, ETHTOOL_A_MODULE_POWER_MODE, data->power.mode)))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_module_validate(ethnl_req_info* req_info, genl_info* info)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    const nlattr* policy = info->attrs[ETHTOOL_A_MODULE_POWER_MODE_POLICY];
    // With no policy in the request there is nothing to set, so the result is 0 and not an error,
    // even on a device that could not change it.
    if (!policy)
        return 0;
    // The getter is required as well, because ethnl_set_module reads the current policy before it
    // writes.
    if (!ops->get_module_power_mode || !ops->set_module_power_mode) {
        nl_set_err_msg_attr(info->extack, policy, "Setting power mode policy is not supported by this device");
        return -EOPNOTSUPP;
    }
    return 1;
}

int ethnl_set_module(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_module_power_mode_params power = {};
    int ret = ops->get_module_power_mode(dev, &power, info->extack);
    if (ret < 0)
        return ret;
    u8 policy = nla_get_u8(info->attrs[ETHTOOL_A_MODULE_POWER_MODE_POLICY]);
    // The driver's setter is not called when the policy is already in force.
    if (power.policy == policy)
        return 0;
    // Built fresh instead of reusing the struct just read, so the setter gets only the policy and
    // the mode stays zero.
    ethtool_module_power_mode_params wanted = {};
    wanted.policy = policy;
    ret = ops->set_module_power_mode(dev, &wanted, info->extack);
    return ret < 0 ? ret : 1;
}

}  // namespace

constinit const nla_policy ethnl_module_get_policy[ETHTOOL_A_MODULE_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// The range of 1 to 2 keeps out 0, which the reply code treats as no policy at all.
constinit const nla_policy ethnl_module_set_policy[ETHTOOL_A_MODULE_POWER_MODE_POLICY + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    nla_policy_range(nla_kind_u8, 1, 2),
};

// The set callback must stay paired with its validator, since it reads the policy attribute
// without a null check.
constinit const ethnl_request_ops ethnl_module_request_ops = {
    .request_cmd = ETHTOOL_MSG_MODULE_GET,
    .reply_cmd = ETHTOOL_MSG_MODULE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MODULE_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(module_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_MODULE_NTF,
    .prepare_data = module_prepare_data,
    .reply_size = module_reply_size,
    .fill_reply = module_fill_reply,
    .set_validate = ethnl_set_module_validate,
    .set = ethnl_set_module,
};

}  // namespace orvek
