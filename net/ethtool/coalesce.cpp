// The coalescing message: the 22 fields of the coalescing record, the
// completion-queue modes and the transmit aggregation limits. Attribute n
// exists for a driver only when bit n - 2 of its supported_coalesce_params
// is set: replies carry exactly those, and a SET naming another fails.
#include "ethnl.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Serves the coalescing settings over ethtool netlink through the callbacks gathered in
// ethnl_coalesce_request_ops. A read goes from coalesce_prepare_data, which fills this record from
// the driver, to coalesce_fill_reply, which turns it into attributes. A change is checked by
// ethnl_set_coalesce_validate, then ethnl_set_coalesce runs a read-modify-write pass, and a second
// one when values and modes changed together. Both directions walk coalesce_fields by index, so
// that array, the attribute numbers and the driver's support mask must keep the same order.
struct coalesce_reply_data {
    // Must stay the first member: the callbacks receive a pointer to this base and cast it to the
    // whole record.
    ethnl_reply_data base;
    ethtool_coalesce coalesce;
    kernel_ethtool_coalesce kernel_coalesce;
    u32 supported_params;
};

using ec_field = unsigned int ethtool_coalesce::*;

// Attributes 2-23 in order; 11 and 12 are booleans on the wire.
constexpr ec_field coalesce_fields[22] = {
    &ethtool_coalesce::rx_coalesce_usecs,
    &ethtool_coalesce::rx_max_coalesced_frames,
    &ethtool_coalesce::rx_coalesce_usecs_irq,
    &ethtool_coalesce::rx_max_coalesced_frames_irq,
    &ethtool_coalesce::tx_coalesce_usecs,
    &ethtool_coalesce::tx_max_coalesced_frames,
    &ethtool_coalesce::tx_coalesce_usecs_irq,
    &ethtool_coalesce::tx_max_coalesced_frames_irq,
    &ethtool_coalesce::stats_block_coalesce_usecs,
    &ethtool_coalesce::use_adaptive_rx_coalesce,
    &ethtool_coalesce::use_adaptive_tx_coalesce,
    &ethtool_coalesce::pkt_rate_low,
    &ethtool_coalesce::rx_coalesce_usecs_low,
    &ethtool_coalesce::rx_max_coalesced_frames_low,
    &ethtool_coalesce::tx_coalesce_usecs_low,
    &ethtool_coalesce::tx_max_coalesced_frames_low,
    &ethtool_coalesce::pkt_rate_high,
    &ethtool_coalesce::rx_coalesce_usecs_high,
    &ethtool_coalesce::rx_max_coalesced_frames_high,
    &ethtool_coalesce::tx_coalesce_usecs_high,
    &ethtool_coalesce::tx_max_coalesced_frames_high,
    &ethtool_coalesce::rate_sample_interval,
};

// Picks the u8 wire form for the two adaptive switches, which the record stores as unsigned int
// like its other fields. In a change it also decides whether a difference counts as a mode or as a
// value.
bool coalesce_attr_is_bool(int attr)
{
    return attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX || attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX;
}

// The shift counts from the first coalescing attribute: attribute 11 tests bit 9, and attribute
// 28, the last, tests bit 26. The header attribute must not be passed, as it would give a negative
// shift.
bool attr_supported(u32 supported, int attr) { return supported & (1u << (attr - ETHTOOL_A_COALESCE_RX_USECS)); }

int coalesce_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* data = reinterpret_cast<coalesce_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_coalesce)
        return -EOPNOTSUPP;
    // Kept with the data so that coalesce_fill_reply can filter attributes without going back to
    // the driver.
    data->supported_params = ops->supported_coalesce_params;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->coalesce.cmd = ETHTOOL_GCOALESCE;
    // info may be null, and the driver then gets a null extack. The completion below runs even
    // when this read fails, so a successful begin is matched on both outcomes.
    ret = ops->get_coalesce(dev, &data->coalesce, &data->kernel_coalesce, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return ret;
}

int coalesce_reply_size(const ethnl_req_info*, const ethnl_reply_data*)
{
    // Worst case: attributes 2 to 28 all present. A u8 attribute pads to the same 8 bytes as a u32
    // one, so the flags need no separate sum: 27 * 8 = 216 bytes.
    return 27 * nla_total_size(sizeof(u32));
}

int coalesce_put(sk_buff* skb, u32 supported, int attr, u32 val, bool boolean)
{
    // A skipped attribute counts as success, so the callers simply go on to the next one.
    if (!attr_supported(supported, attr))
        return 0;
    return boolean ? nla_put_u8(skb, attr, !!val) : nla_put_u32(skb, attr, val);
}

int coalesce_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const coalesce_reply_data*>(reply_base);
    const kernel_ethtool_coalesce& k = data->kernel_coalesce;
    u32 sup = data->supported_params;
    for (unsigned i = 0; i < 22; i++) {
        int attr = ETHTOOL_A_COALESCE_RX_USECS + int(i);
        if (coalesce_put(skb, sup, attr, data->coalesce.*coalesce_fields[i], coalesce_attr_is_bool(attr)))
            return -EMSGSIZE;
    }
    // These five live in the kernel-side record, out of reach of the member pointers in
    // coalesce_fields. The chain stops at the first put that fails.
    if (coalesce_put(skb, sup, ETHTOOL_A_COALESCE_USE_CQE_MODE_TX, k.use_cqe_mode_tx, true) ||
        coalesce_put(skb, sup, ETHTOOL_A_COALESCE_USE_CQE_MODE_RX, k.use_cqe_mode_rx, true) ||
        coalesce_put(skb, sup, ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES, k.tx_aggr_max_bytes, false) ||
        coalesce_put(skb, sup, ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES, k.tx_aggr_max_frames, false) ||
        coalesce_put(skb, sup, ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS, k.tx_aggr_time_usecs, false))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_coalesce_validate(ethnl_req_info* req_info, genl_info* info)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    // A change needs the getter too, because coalesce_set_once starts from the driver's current
    // state.
    if (!ops->get_coalesce || !ops->set_coalesce)
        return -EOPNOTSUPP;
    nlattr** tb = info->attrs;
    // Runs before the driver is called, so one refused attribute rejects the whole request with
    // nothing applied. Presence alone counts: an unsupported attribute fails even if its value
    // equals the current one.
    for (int a = ETHTOOL_A_COALESCE_RX_USECS; a <= ETHTOOL_A_COALESCE_MAX; a++) {
        if (tb[a] && !attr_supported(ops->supported_coalesce_params, a)) {
            nl_set_err_msg_attr(info->extack, tb[a], "cannot modify an unsupported parameter");
            return -EINVAL;
        }
    }
    return 1;
}

// One pass: read the driver's state, apply the request, write it back.
// *dual_change tells whether both a value and a mode changed.
int coalesce_set_once(net_device* dev, genl_info* info, bool* dual_change)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    nlattr** tb = info->attrs;
    // Zeroed so that a field the driver leaves unset reads as 0 instead of stack contents.
    ethtool_coalesce coalesce = {};
    kernel_ethtool_coalesce kernel_coalesce = {};
    coalesce.cmd = ETHTOOL_GCOALESCE;
    int ret = ops->get_coalesce(dev, &coalesce, &kernel_coalesce, info->extack);
    if (ret < 0)
        return ret;
    // Values and modes are tracked apart because a change of both at once makes ethnl_set_coalesce
    // repeat the pass.
    bool mod = false, mod_mode = false;
    for (unsigned i = 0; i < 22; i++) {
        int attr = ETHTOOL_A_COALESCE_RX_USECS + int(i);
        if (coalesce_attr_is_bool(attr))
            ethnl_update_bool32(&(coalesce.*coalesce_fields[i]), tb[attr], &mod_mode);
        else
            ethnl_update_u32(&(coalesce.*coalesce_fields[i]), tb[attr], &mod);
    }
    ethnl_update_bool(&kernel_coalesce.use_cqe_mode_tx, tb[ETHTOOL_A_COALESCE_USE_CQE_MODE_TX], &mod_mode);
    ethnl_update_bool(&kernel_coalesce.use_cqe_mode_rx, tb[ETHTOOL_A_COALESCE_USE_CQE_MODE_RX], &mod_mode);
    ethnl_update_u32(&kernel_coalesce.tx_aggr_max_bytes, tb[ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES], &mod);
    ethnl_update_u32(&kernel_coalesce.tx_aggr_max_frames, tb[ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES], &mod);
    ethnl_update_u32(&kernel_coalesce.tx_aggr_time_usecs, tb[ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS], &mod);
    *dual_change = mod && mod_mode;
    // With no difference the driver's setter is not called and the result is 0; a result of 1
    // means that a write took place.
    if (!mod && !mod_mode)
        return 0;
    ret = ops->set_coalesce(dev, &coalesce, &kernel_coalesce, info->extack);
    return ret < 0 ? ret : 1;
}

int ethnl_set_coalesce(ethnl_req_info* req_info, genl_info* info)
{
    bool dual_change = false;
    int ret = coalesce_set_once(req_info->dev, info, &dual_change);
    if (ret <= 0 || !dual_change)
        return ret;
    // A driver may reset its values when a mode changes: apply the same
    // request once more so the requested values hold in the new mode.
    int again = coalesce_set_once(req_info->dev, info, &dual_change);
    // The repeat returns 0 when the driver kept the values, yet the first pass did change
    // something, so its 1 is what the caller gets. An error from the repeat replaces it, although
    // the first write has already been made.
    return again < 0 ? again : ret;
}

}  // namespace

constinit const nla_policy ethnl_coalesce_get_policy[ETHTOOL_A_COALESCE_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// Indexed by attribute number, so the order is fixed: 2 to 10 are u32, 11 and 12 u8, 13 to 23 u32,
// 24 and 25 u8 limited to 0 or 1, and 26 to 28 u32.
constinit const nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    nla_policy_range(nla_kind_u8, 0, 1),
    nla_policy_range(nla_kind_u8, 0, 1),
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
};

// Requests must name a device, which is why the callbacks use dev without a null check. The reply
// size covers the whole coalesce_reply_data, not just its base.
constinit const ethnl_request_ops ethnl_coalesce_request_ops = {
    .request_cmd = ETHTOOL_MSG_COALESCE_GET,
    .reply_cmd = ETHTOOL_MSG_COALESCE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_COALESCE_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(coalesce_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_COALESCE_NTF,
    .prepare_data = coalesce_prepare_data,
    .reply_size = coalesce_reply_size,
    .fill_reply = coalesce_fill_reply,
    .set_validate = ethnl_set_coalesce_validate,
    .set = ethnl_set_coalesce,
};

}  // namespace orvek
