// Cable tests: the requests that start a plain or a TDR test in the PHY,
// the notification that a test started, and the report of a finished test
// that the PHY library builds with the helpers below and sends when the
// test ends.
//
// Locking: a test starts under RTNL. The report lives in the PHY record
// (skb, ehdr, nest) and is built, sent or dropped by the PHY library under
// the PHY's lock; these helpers take no lock of their own.
#include "ethnl.h"

#include <initializer_list>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/phy.h>
#include <orvek/rtnetlink.h>

namespace orvek {

namespace {

// The longest cable a TDR test may measure, in cm.
constexpr u32 MAX_CABLE_LENGTH_CM = 150 * 100;
// The room of a finished test's report.
constexpr size_t CABLE_TEST_REPORT_SIZE = 16384;

// The notification that a test started: header and status 1 on "monitor".
void ethnl_cable_test_started(phy_device* phydev, u8 cmd)
{
    net_device* dev = phydev->attached_dev;
    int err = -ENOMEM;
    void* ehdr;
    sk_buff* skb = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!skb)
        goto out;
    err = -EMSGSIZE;
    ehdr = ethnl_bcastmsg_put(skb, cmd);
    if (!ehdr)
        goto out;
    err = ethnl_fill_reply_header(skb, dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
    if (err)
        goto out;
    err = nla_put_u8(skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
    if (err)
        goto out;
    genlmsg_end(skb, ehdr);
    ethnl_multicast(skb, dev);
    return;
out:
    if (skb)
        nlmsg_free(skb);
    phydev_err(phydev, "%s: Error %pe\n", "ethnl_cable_test_started", ERR_PTR<void>(err));
}

int ethnl_act_cable_test_tdr_cfg(const nlattr* nest, genl_info* info, phy_tdr_config* cfg);

// The common path of both requests: a TDR request's configuration is read
// once the device is known to have a PHY, then the PHY starts the test
// under RTNL between the driver's begin and complete, and a test that
// started is announced.
template <typename Start>
int ethnl_act_cable_test_common(genl_info* info, const nlattr* header, u8 ntf_cmd, phy_tdr_config* tdr, Start start)
{
    ethnl_req_info req_info = {};
    int ret = ethnl_parse_header_dev_get(&req_info, header, genl_info_net(info), info->extack, true);
    if (ret < 0)
        return ret;
    net_device* dev = req_info.dev;
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (!phydev) {
        ret = -EOPNOTSUPP;
        goto out_dev_put;
    }
    if (tdr) {
        ret = ethnl_act_cable_test_tdr_cfg(info->attrs[ETHTOOL_A_CABLE_TEST_TDR_CFG], info, tdr);
        if (ret)
            goto out_dev_put;
    }
    rtnl_lock();
    {
        const ethtool_phy_ops* ops = ethtool_get_phy_ops();
        if (!ops || !(tdr ? ops->start_cable_test_tdr != nullptr : ops->start_cable_test != nullptr)) {
            ret = -EOPNOTSUPP;
            goto out_rtnl;
        }
        ret = ethnl_ops_begin(dev);
        if (ret < 0)
            goto out_rtnl;
        ret = start(ops, phydev);
        ethnl_ops_complete(dev);
        if (!ret)
            ethnl_cable_test_started(phydev, ntf_cmd);
    }
out_rtnl:
    rtnl_unlock();
out_dev_put:
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

constinit const nla_policy cable_test_tdr_act_cfg_policy[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u8},
};

// The TDR configuration: the defaults, then what the request gives, then
// the checks of the values together.
int ethnl_act_cable_test_tdr_cfg(const nlattr* nest, genl_info* info, phy_tdr_config* cfg)
{
    cfg->first = 100;
    cfg->last = MAX_CABLE_LENGTH_CM;
    cfg->step = 100;
    cfg->pair = PHY_PAIR_ALL;
    if (!nest)
        return 0;
    if (!(nest->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(info->extack, nest, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1];
    int ret = nla_parse_nested(tb, ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX, nest, cable_test_tdr_act_cfg_policy,
                               info->extack);
    if (ret < 0)
        return ret;
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST])
        cfg->first = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST]);
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST])
        cfg->last = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST]);
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP])
        cfg->step = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP]);
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]) {
        cfg->pair = s8(nla_get_u8(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]));
        if (cfg->pair > ETHTOOL_A_CABLE_PAIR_D) {
            nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR], "invalid pair parameter");
            return -EINVAL;
        }
    }
    if (cfg->first > MAX_CABLE_LENGTH_CM) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST], "invalid first parameter");
        return -EINVAL;
    }
    if (cfg->last > MAX_CABLE_LENGTH_CM) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST], "invalid last parameter");
        return -EINVAL;
    }
    if (cfg->first > cfg->last) {
        nl_set_err_msg(info->extack, "invalid first/last parameter");
        return -EINVAL;
    }
    if (!cfg->step) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], "invalid step parameter");
        return -EINVAL;
    }
    if (cfg->step > (cfg->last - cfg->first)) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], "step parameter too big");
        return -EINVAL;
    }
    return 0;
}

// Appends one nested entry of u8/u16/u32 attributes; the entry is removed
// when it does not fit.
struct ct_field {
    u16 type;
    u8 size;
    u32 value;
};
int ethnl_cable_test_entry(phy_device* phydev, u16 nest_type, std::initializer_list<ct_field> fields)
{
    if (!phydev->skb)
        return -EINVAL;
    nlattr* nest = nla_nest_start(phydev->skb, nest_type);
    if (!nest)
        return -EMSGSIZE;
    for (const ct_field& f : fields) {
        int err = f.size == 1   ? nla_put_u8(phydev->skb, f.type, u8(f.value))
                  : f.size == 2 ? nla_put_u16(phydev->skb, f.type, u16(f.value))
                                : nla_put_u32(phydev->skb, f.type, f.value);
        if (err) {
            nla_nest_cancel(phydev->skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(phydev->skb, nest);
    return 0;
}

}  // namespace

int ethnl_act_cable_test(sk_buff*, genl_info* info)
{
    return ethnl_act_cable_test_common(info, info->attrs[ETHTOOL_A_CABLE_TEST_HEADER], ETHTOOL_MSG_CABLE_TEST_NTF,
                                       nullptr, [info](const ethtool_phy_ops* ops, phy_device* phydev) {
                                           return ops->start_cable_test(phydev, info->extack);
                                       });
}

int ethnl_act_cable_test_tdr(sk_buff*, genl_info* info)
{
    phy_tdr_config cfg;
    return ethnl_act_cable_test_common(info, info->attrs[ETHTOOL_A_CABLE_TEST_TDR_HEADER],
                                       ETHTOOL_MSG_CABLE_TEST_TDR_NTF, &cfg,
                                       [info, &cfg](const ethtool_phy_ops* ops, phy_device* phydev) {
                                           return ops->start_cable_test_tdr(phydev, info->extack, &cfg);
                                       });
}

int ethnl_cable_test_alloc(phy_device* phydev, u8 cmd)
{
    int err = -EMSGSIZE;
    phydev->skb = genlmsg_new(CABLE_TEST_REPORT_SIZE, GFP_KERNEL);
    if (!phydev->skb)
        return -ENOMEM;
    phydev->ehdr = ethnl_bcastmsg_put(phydev->skb, cmd);
    if (!phydev->ehdr)
        goto out;
    err = ethnl_fill_reply_header(phydev->skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
    if (err)
        goto out;
    err = nla_put_u8(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
    if (err)
        goto out;
    err = -EMSGSIZE;
    phydev->nest = nla_nest_start(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_NEST);
    if (!phydev->nest)
        goto out;
    return 0;
out:
    nlmsg_free(phydev->skb);
    phydev->skb = nullptr;
    return err;
}

void ethnl_cable_test_free(phy_device* phydev)
{
    if (phydev->skb)
        nlmsg_free(phydev->skb);
    phydev->skb = nullptr;
}

void ethnl_cable_test_finished(phy_device* phydev)
{
    sk_buff* skb = phydev->skb;
    if (!skb)
        return;
    // A report with nowhere to go (the family not up, or the PHY detached
    // from its device) is dropped.
    if (!ethnl_ok || !phydev->attached_dev) {
        ethnl_cable_test_free(phydev);
        return;
    }
    nla_nest_end(skb, phydev->nest);
    genlmsg_end(skb, phydev->ehdr);
    phydev->skb = nullptr;
    ethnl_multicast(skb, phydev->attached_dev);
}

int ethnl_cable_test_result(phy_device* phydev, u8 pair, u8 result)
{
    return ethnl_cable_test_entry(phydev, ETHTOOL_A_CABLE_NEST_RESULT,
                                  {{ETHTOOL_A_CABLE_RESULT_PAIR, 1, pair}, {ETHTOOL_A_CABLE_RESULT_CODE, 1, result}});
}

int ethnl_cable_test_fault_length(phy_device* phydev, u8 pair, u32 cm)
{
    return ethnl_cable_test_entry(
        phydev, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH,
        {{ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR, 1, pair}, {ETHTOOL_A_CABLE_FAULT_LENGTH_CM, 4, cm}});
}

int ethnl_cable_test_amplitude(phy_device* phydev, u8 pair, s16 mV)
{
    return ethnl_cable_test_entry(
        phydev, ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE,
        {{ETHTOOL_A_CABLE_AMPLITUDE_PAIR, 1, pair}, {ETHTOOL_A_CABLE_AMPLITUDE_mV, 2, u16(mV)}});
}

int ethnl_cable_test_pulse(phy_device* phydev, s16 mV)
{
    return ethnl_cable_test_entry(phydev, ETHTOOL_A_CABLE_TDR_NEST_PULSE, {{ETHTOOL_A_CABLE_PULSE_mV, 2, u16(mV)}});
}

int ethnl_cable_test_step(phy_device* phydev, u32 first, u32 last, u32 step)
{
    return ethnl_cable_test_entry(phydev, ETHTOOL_A_CABLE_TDR_NEST_STEP,
                                  {{ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE, 4, first},
                                   {ETHTOOL_A_CABLE_STEP_LAST_DISTANCE, 4, last},
                                   {ETHTOOL_A_CABLE_STEP_STEP_DISTANCE, 4, step}});
}

constinit const nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

constinit const nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_CFG + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
};

}  // namespace orvek
