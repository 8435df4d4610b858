// The MAC merge message: the preemptable MAC's state and configuration
// with its counters, and whether a device has a MAC merge layer at all.
#include "ethnl.h"
#include "stats.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/rtnetlink.h>

namespace orvek {

namespace {

// Answers a GET by reading the driver's MAC merge state, and its counters when asked, into one
// reply struct, then sizing and writing the message from it. A SET starts from the driver's
// current state, lays the request's attributes over it, checks the combined result and hands it to
// the driver only if something changed. The request table at the end ties these callbacks
// together; validation has to pass before the set callback, which calls get_mm and set_mm without
// testing them. Two more functions tell other code whether get_mm succeeds on a device, and the
// pause message relies on one of them.
struct mm_reply_data {
    ethnl_reply_data base;
    ethtool_mm_state state;
    ethtool_mm_stats stats;
};

// The order is a contract: mm_put_stats numbers the attributes by counting up from
// ETHTOOL_A_MM_STAT_REASSEMBLY_ERRORS as it walks this table, so swapping two entries would send
// each count under the other's attribute.
constexpr u64 ethtool_mm_stats::*mm_counters[] = {
    &ethtool_mm_stats::MACMergeFrameAssErrorCount, &ethtool_mm_stats::MACMergeFrameSmdErrorCount,
    &ethtool_mm_stats::MACMergeFrameAssOkCount,    &ethtool_mm_stats::MACMergeFragCountRx,
    &ethtool_mm_stats::MACMergeFragCountTx,        &ethtool_mm_stats::MACMergeHoldCount,
};
// Stops the build when a statistic is added to the enum but not to the table, or the reverse. It
// compares counts only, so a wrong order still compiles.
static_assert(sizeof(mm_counters) / sizeof(mm_counters[0]) == ETHTOOL_A_MM_STAT_MAX - ETHTOOL_A_MM_STAT_PAD);

int mm_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<mm_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_mm)
        return -EOPNOTSUPP;
    // Marked before the driver runs, so that a counter it leaves alone, or a driver with no
    // get_mm_stats, does not look like a count of zero.
    for (auto c : mm_counters)
        data->stats.*c = ETHTOOL_STAT_NOT_SET;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = ops->get_mm(dev, &data->state);
    if (ret == 0 && (req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_mm_stats)
        ops->get_mm_stats(dev, &data->stats);
    // Reached when get_mm fails too, since a successful begin must be paired with a complete.
    ethnl_ops_complete(dev);
    return ret;
}

int mm_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data*)
{
    // Has to cover what mm_fill_reply writes: five u8 and four u32 attributes. Each is a 4-byte
    // header plus a payload padded to 4 bytes, so 9 * 8 = 72 bytes before any statistics.
    int len = 5 * nla_total_size(sizeof(u8)) + 4 * nla_total_size(sizeof(u32));
    if (req_base->flags & ETHTOOL_FLAG_STATS)
        len += nla_total_size(0) + 6 * nla_total_size(sizeof(u64));
    return len;
}

int mm_put_stats(sk_buff* skb, const ethtool_mm_stats* stats)
{
    nlattr* nest = nla_nest_start(skb, ETHTOOL_A_MM_STATS);
    if (!nest)
        return -EMSGSIZE;
    int attr = ETHTOOL_A_MM_STAT_REASSEMBLY_ERRORS;
    for (auto c : mm_counters) {
        if (ethtool_put_stat(skb, stats->*c, attr++, ETHTOOL_A_MM_STAT_PAD)) {
            // Takes the partly written nest back out of the message before the error is returned.
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

int mm_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const mm_reply_data*>(reply_base);
    const ethtool_mm_state& st = data->state;
    if (nla_put_u8(skb, ETHTOOL_A_MM_TX_ENABLED, st.tx_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_MM_TX_ACTIVE, st.tx_active) ||
        nla_put_u8(skb, ETHTOOL_A_MM_PMAC_ENABLED, st.pmac_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_MM_VERIFY_ENABLED, st.verify_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_MM_VERIFY_STATUS, st.verify_status) ||
        nla_put_u32(skb, ETHTOOL_A_MM_VERIFY_TIME, st.verify_time) ||
        nla_put_u32(skb, ETHTOOL_A_MM_MAX_VERIFY_TIME, st.max_verify_time) ||
        nla_put_u32(skb, ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, st.tx_min_frag_size) ||
        nla_put_u32(skb, ETHTOOL_A_MM_RX_MIN_FRAG_SIZE, st.rx_min_frag_size))
        return -EMSGSIZE;
    // Tests the same flag as mm_reply_size; the two must agree or the nest would be written into
    // space that was not counted.
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && mm_put_stats(skb, &data->stats))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_mm_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    return ops->get_mm && ops->set_mm ? 1 : -EOPNOTSUPP;
}

// The caller declares its config without an initialiser, so a field that is not copied here would
// reach the driver with an indeterminate value.
void mm_state_to_cfg(const ethtool_mm_state* state, ethtool_mm_cfg* cfg)
{
    cfg->verify_time = state->verify_time;
    cfg->verify_enabled = state->verify_enabled;
    cfg->tx_enabled = state->tx_enabled;
    cfg->pmac_enabled = state->pmac_enabled;
    cfg->tx_min_frag_size = state->tx_min_frag_size;
}

// Sets *mod only on a real change and never clears it, so one flag can gather several calls. With
// *dst true, a request of 1 changes nothing, while a request of 0 stores false and sets *mod.
void mm_update_bool(bool* dst, const nlattr* attr, bool* mod)
{
    if (!attr)
        return;
    bool val = nla_get_u8(attr) != 0;
    if (*dst != val) {
        *dst = val;
        *mod = true;
    }
}

int ethnl_set_mm(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    netlink_ext_ack* extack = info->extack;
    nlattr** tb = info->attrs;
    ethtool_mm_state state = {};
    int ret = dev->ethtool_ops->get_mm(dev, &state);
    if (ret)
        return ret;
    ethtool_mm_cfg cfg;
    mm_state_to_cfg(&state, &cfg);
    bool mod = false;
    mm_update_bool(&cfg.verify_enabled, tb[ETHTOOL_A_MM_VERIFY_ENABLED], &mod);
    mm_update_bool(&cfg.tx_enabled, tb[ETHTOOL_A_MM_TX_ENABLED], &mod);
    mm_update_bool(&cfg.pmac_enabled, tb[ETHTOOL_A_MM_PMAC_ENABLED], &mod);
    ethnl_update_u32(&cfg.verify_time, tb[ETHTOOL_A_MM_VERIFY_TIME], &mod);
    ethnl_update_u32(&cfg.tx_min_frag_size, tb[ETHTOOL_A_MM_TX_MIN_FRAG_SIZE], &mod);
    // A request that repeats the current settings ends here with 0, before the checks below and
    // without calling the driver.
    if (!mod)
        return 0;
    if (cfg.verify_time > state.max_verify_time) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MM_VERIFY_TIME], "verifyTime exceeds device maximum");
        return -ERANGE;
    }
    // The checks look at the merged config, not at the request alone: asking only for verification
    // fails if TX is currently off on the device.
    if (cfg.verify_enabled && !cfg.tx_enabled) {
        nl_set_err_msg(extack, "Verification requires TX enabled");
        return -EINVAL;
    }
    // With the check above this forms a chain, verification needing TX and TX needing the pMAC, so
    // switching off only the pMAC while TX is on is refused.
    if (cfg.tx_enabled && !cfg.pmac_enabled) {
        nl_set_err_msg(extack, "TX enabled requires pMAC enabled");
        return -EINVAL;
    }
    ret = dev->ethtool_ops->set_mm(dev, &cfg, extack);
    return ret < 0 ? ret : 1;
}

}  // namespace

// Does no begin or complete of its own; both callers here and in the pause message call it between
// theirs. Missing ops or a missing get_mm leave the preset error in place and give false.
bool __ethtool_dev_mm_supported(net_device* dev)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_mm_state state = {};
    int ret = -EOPNOTSUPP;
    if (ops && ops->get_mm)
        ret = ops->get_mm(dev, &state);
    return ret == 0;
}

// A missing RTNL lock is only warned about, and the query still goes on. False also covers a
// failed begin, so it does not prove that the device lacks the layer.
bool ethtool_dev_mm_supported(net_device* dev)
{
    if (!rtnl_is_locked())
        WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", "net/ethtool/mm", __LINE__);
    if (!dev->ethtool_ops)
        return false;
    if (ethnl_ops_begin(dev) < 0)
        return false;
    bool supported = __ethtool_dev_mm_supported(dev);
    ethnl_ops_complete(dev);
    return supported;
}

constinit const nla_policy ethnl_mm_get_policy[ETHTOOL_A_MM_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy_stats},
};

// Entries are matched to attributes by position, so their order must follow the attribute enum.
// The ranges are fixed limits; the device's own verify time maximum is checked in ethnl_set_mm.
constinit const nla_policy ethnl_mm_set_policy[ETHTOOL_A_MM_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    nla_policy_range(nla_kind_u8, 0, 1),
    nla_policy_range(nla_kind_u8, 0, 1),
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u32, 60, 252),
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u8, 0, 1),
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u32, 1, 128),
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
};

// The reply size must be that of mm_reply_data, because the callbacks cast the base pointer to
// that type.
constinit const ethnl_request_ops ethnl_mm_request_ops = {
    .request_cmd = ETHTOOL_MSG_MM_GET,
    .reply_cmd = ETHTOOL_MSG_MM_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MM_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(mm_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_MM_NTF,
    .prepare_data = mm_prepare_data,
    .reply_size = mm_reply_size,
    .fill_reply = mm_fill_reply,
    .set_validate = ethnl_set_mm_validate,
    .set = ethnl_set_mm,
};

}  // namespace orvek
