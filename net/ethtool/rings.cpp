// The rings and channels messages: ring sizes with their maximums and the
// driver's extra ring settings, and channel counts with their maximums.
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/sprintf.h>

namespace orvek {

namespace {

// ---- Rings ----

struct rings_reply_data {
    // The callbacks receive a pointer to this base and cast it to the whole struct, so base has to
    // stay the first member.
    ethnl_reply_data base;
    ethtool_ringparam ringparam;
    kernel_ethtool_ringparam kernel_ringparam;
    // A copy of the driver's capability bits, taken in rings_prepare_data so that rings_fill_reply
    // can decide about the TX push buffer attributes from the reply data alone.
    u32 supported_ring_params;
};

// Takes a snapshot of the driver's ring settings into the reply data, from which rings_fill_reply
// later writes the message without calling the driver again.
int rings_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* data = reinterpret_cast<rings_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    // Tested before ethnl_ops_begin, so this early return has nothing to undo.
    if (!ops->get_ringparam)
        return -EOPNOTSUPP;
    // A begin that succeeds must be paired with ethnl_ops_complete below; when it fails the
    // function returns without completing.
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->supported_ring_params = ops->supported_ring_params;
    data->ringparam.cmd = ETHTOOL_GRINGPARAM;
    // info may be null, in which case the driver gets no ack to write a message to.
    ops->get_ringparam(dev, &data->ringparam, &data->kernel_ringparam, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return 0;
}

int rings_reply_size(const ethnl_req_info*, const ethnl_reply_data*)
{
    // Room for the fullest reply: eight ring sizes, five extra settings and two TX push buffer
    // lengths make 15 attributes. The u8 ones are counted as u32 because padding brings both to 8
    // bytes, so the total is 15 * 8 = 120. An attribute added to rings_fill_reply has to be
    // counted here too.
    return 15 * nla_total_size(sizeof(u32));
}

int rings_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const rings_reply_data*>(reply_base);
    const ethtool_ringparam& r = data->ringparam;
    const kernel_ethtool_ringparam& k = data->kernel_ringparam;
    struct pair {
        int max_attr, cur_attr;
        u32 max, cur;
    };
    // Each row joins a maximum and a current size with their attribute numbers, so the loop below
    // can treat the four kinds of ring alike.
    const pair pairs[] = {
        {ETHTOOL_A_RINGS_RX_MAX, ETHTOOL_A_RINGS_RX, r.rx_max_pending, r.rx_pending},
        {ETHTOOL_A_RINGS_RX_MINI_MAX, ETHTOOL_A_RINGS_RX_MINI, r.rx_mini_max_pending, r.rx_mini_pending},
        {ETHTOOL_A_RINGS_RX_JUMBO_MAX, ETHTOOL_A_RINGS_RX_JUMBO, r.rx_jumbo_max_pending, r.rx_jumbo_pending},
        {ETHTOOL_A_RINGS_TX_MAX, ETHTOOL_A_RINGS_TX, r.tx_max_pending, r.tx_pending},
    };
    // A maximum of zero means the device has no such ring, and both attributes are left out. With
    // a maximum of 4096 and a current size of 0 both are sent, so a zero size can be told from a
    // missing ring.
    for (const pair& p : pairs)
        if (p.max && (nla_put_u32(skb, p.max_attr, p.max) || nla_put_u32(skb, p.cur_attr, p.cur)))
            return -EMSGSIZE;
    // The buffer length, data split and CQE size count as not reported when zero and are skipped.
    // The two push flags are written whatever their value, and !! brings any nonzero value down to
    // 1.
    if ((k.rx_buf_len && nla_put_u32(skb, ETHTOOL_A_RINGS_RX_BUF_LEN, k.rx_buf_len)) ||
        (k.tcp_data_split && nla_put_u8(skb, ETHTOOL_A_RINGS_TCP_DATA_SPLIT, k.tcp_data_split)) ||
        (k.cqe_size && nla_put_u32(skb, ETHTOOL_A_RINGS_CQE_SIZE, k.cqe_size)) ||
        nla_put_u8(skb, ETHTOOL_A_RINGS_TX_PUSH, !!k.tx_push) || nla_put_u8(skb, ETHTOOL_A_RINGS_RX_PUSH, !!k.rx_push))
        return -EMSGSIZE;
    // Here the capability bit decides and not the value, so a driver that supports the setting
    // reports a length of 0 as well.
    if ((data->supported_ring_params & ETHTOOL_RING_USE_TX_PUSH_BUF_LEN) &&
        (nla_put_u32(skb, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX, k.tx_push_buf_max_len) ||
         nla_put_u32(skb, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, k.tx_push_buf_len)))
        return -EMSGSIZE;
    return 0;
}

// Refuses a request before anything is read from the driver. A result of 1 lets the request go on
// to ethnl_set_rings, a negative one ends it.
int ethnl_set_rings_validate(ethnl_req_info* req_info, genl_info* info)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    nlattr** tb = info->attrs;
    struct need {
        int attr;
        u32 bit;
        const char* msg;
    };
    // Each row ties an attribute to the capability bit a driver must declare before the attribute
    // may be set. The plain ring sizes have no row, as they need only the two ringparam callbacks.
    const need needs[] = {
        {ETHTOOL_A_RINGS_RX_BUF_LEN, ETHTOOL_RING_USE_RX_BUF_LEN, "setting rx buf len not supported"},
        {ETHTOOL_A_RINGS_CQE_SIZE, ETHTOOL_RING_USE_CQE_SIZE, "setting cqe size not supported"},
        {ETHTOOL_A_RINGS_TX_PUSH, ETHTOOL_RING_USE_TX_PUSH, "setting tx push not supported"},
        {ETHTOOL_A_RINGS_RX_PUSH, ETHTOOL_RING_USE_RX_PUSH, "setting rx push not supported"},
        {ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, ETHTOOL_RING_USE_TX_PUSH_BUF_LEN, "setting tx push buf len is not supported"},
    };
    for (const need& n : needs) {
        // Only attributes present in the request are tested, so a driver with no extra
        // capabilities still accepts a request that changes just the ring sizes. The first
        // unsupported attribute ends the check and is the one the ack points at.
        if (tb[n.attr] && !(ops->supported_ring_params & n.bit)) {
            nl_set_err_msg_attr(info->extack, tb[n.attr], n.msg);
            return -EOPNOTSUPP;
        }
    }
    // Both callbacks are needed, because ethnl_set_rings calls get_ringparam before set_ringparam
    // and tests neither for null.
    return ops->get_ringparam && ops->set_ringparam ? 1 : -EOPNOTSUPP;
}

// Reads the current settings, lays the request's attributes over them, checks the result and hands
// the complete set to the driver. Returns 0 when nothing changed, 1 when the driver took the new
// settings and a negative error otherwise.
int ethnl_set_rings(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    nlattr** tb = info->attrs;
    ethtool_ringparam ringparam = {};
    kernel_ethtool_ringparam kernel_ringparam = {};
    ringparam.cmd = ETHTOOL_GRINGPARAM;
    // The driver is given full structures on a set, so they must first hold its present values.
    // Starting from zeros would turn every size the request leaves out into 0. The call also fills
    // in the maximums tested below.
    ops->get_ringparam(dev, &ringparam, &kernel_ringparam, info->extack);
    bool mod = false;
    // One mod flag is shared by all nine updates and is not cleared between them, so a single
    // change is enough to go on.
    ethnl_update_u32(&ringparam.rx_pending, tb[ETHTOOL_A_RINGS_RX], &mod);
    ethnl_update_u32(&ringparam.rx_mini_pending, tb[ETHTOOL_A_RINGS_RX_MINI], &mod);
    ethnl_update_u32(&ringparam.rx_jumbo_pending, tb[ETHTOOL_A_RINGS_RX_JUMBO], &mod);
    ethnl_update_u32(&ringparam.tx_pending, tb[ETHTOOL_A_RINGS_TX], &mod);
    ethnl_update_u32(&kernel_ringparam.rx_buf_len, tb[ETHTOOL_A_RINGS_RX_BUF_LEN], &mod);
    ethnl_update_u32(&kernel_ringparam.cqe_size, tb[ETHTOOL_A_RINGS_CQE_SIZE], &mod);
    ethnl_update_bool(&kernel_ringparam.tx_push, tb[ETHTOOL_A_RINGS_TX_PUSH], &mod);
    ethnl_update_bool(&kernel_ringparam.rx_push, tb[ETHTOOL_A_RINGS_RX_PUSH], &mod);
    ethnl_update_u32(&kernel_ringparam.tx_push_buf_len, tb[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN], &mod);
    // A request that leaves the settings as they are ends here, and the driver's set callback is
    // not called.
    if (!mod)
        return 0;
    // Only the sizes the request gives are held to their maximums.
    const nlattr* err_attr = nullptr;
    // The first size found too large is the one reported. With a maximum of 4096, a request for
    // 8192 is refused while 4096 itself passes.
    if (tb[ETHTOOL_A_RINGS_RX] && ringparam.rx_pending > ringparam.rx_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_RX];
    else if (tb[ETHTOOL_A_RINGS_RX_MINI] && ringparam.rx_mini_pending > ringparam.rx_mini_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_RX_MINI];
    else if (tb[ETHTOOL_A_RINGS_RX_JUMBO] && ringparam.rx_jumbo_pending > ringparam.rx_jumbo_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_RX_JUMBO];
    else if (tb[ETHTOOL_A_RINGS_TX] && ringparam.tx_pending > ringparam.tx_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_TX];
    if (err_attr) {
        nl_set_err_msg_attr(info->extack, err_attr, "requested ring size exceeds maximum");
        return -EINVAL;
    }
    // A driver without a TX push buffer leaves both values at 0, and 0 > 0 is false, so this check
    // does not get in its way. With a maximum of 256, 256 passes and 257 is refused.
    if (kernel_ringparam.tx_push_buf_len > kernel_ringparam.tx_push_buf_max_len) {
        // The message names the maximum, formatted into the ack's own buffer.
        if (netlink_ext_ack* extack = info->extack) {
            // The text has to last until the ack is sent, which a buffer on this function's stack
            // would not. snprintf cuts it to the size of the buffer.
            snprintf(extack->_msg_buf, sizeof(extack->_msg_buf), "Requested TX push buffer exceeds the maximum of %u",
                     kernel_ringparam.tx_push_buf_max_len);
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN], extack->_msg_buf);
        }
        return -EINVAL;
    }
    // The driver has the last word and may still refuse sizes that are within the maximums.
    int ret = ops->set_ringparam(dev, &ringparam, &kernel_ringparam, info->extack);
    return ret < 0 ? ret : 1;
}

// ---- Channels ----

struct channels_reply_data {
    // Must stay first, since the callbacks cast between this base and the whole struct.
    ethnl_reply_data base;
    ethtool_channels channels;
};

// Works like rings_prepare_data, but get_channels takes no ack, so the request info is not used.
int channels_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<channels_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    if (!dev->ethtool_ops->get_channels)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->channels.cmd = ETHTOOL_GCHANNELS;
    dev->ethtool_ops->get_channels(dev, &data->channels);
    ethnl_ops_complete(dev);
    return 0;
}

int channels_reply_size(const ethnl_req_info*, const ethnl_reply_data*)
{
    // Four kinds of channel with a maximum and a count each: 8 attributes of 8 bytes, 64 in all.
    return 8 * nla_total_size(sizeof(u32));
}

int channels_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const channels_reply_data*>(reply_base);
    const ethtool_channels& c = data->channels;
    struct pair {
        int max_attr, cur_attr;
        u32 max, cur;
    };
    const pair pairs[] = {
        {ETHTOOL_A_CHANNELS_RX_MAX, ETHTOOL_A_CHANNELS_RX_COUNT, c.max_rx, c.rx_count},
        {ETHTOOL_A_CHANNELS_TX_MAX, ETHTOOL_A_CHANNELS_TX_COUNT, c.max_tx, c.tx_count},
        {ETHTOOL_A_CHANNELS_OTHER_MAX, ETHTOOL_A_CHANNELS_OTHER_COUNT, c.max_other, c.other_count},
        {ETHTOOL_A_CHANNELS_COMBINED_MAX, ETHTOOL_A_CHANNELS_COMBINED_COUNT, c.max_combined, c.combined_count},
    };
    // A kind of channel whose maximum is zero does not exist on the device and is left out, while
    // a count of zero under a nonzero maximum is sent.
    for (const pair& p : pairs)
        if (p.max && (nla_put_u32(skb, p.max_attr, p.max) || nla_put_u32(skb, p.cur_attr, p.cur)))
            return -EMSGSIZE;
    return 0;
}

int ethnl_set_channels_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    // ethnl_set_channels calls both callbacks without testing them, so a driver lacking either is
    // turned away here.
    return ops->get_channels && ops->set_channels ? 1 : -EOPNOTSUPP;
}

// Follows the same course as ethnl_set_rings: read, overlay, check, apply, with the same meaning
// of 0, 1 and negative results. The checks on what the new counts leave working come after the one
// against the maximums.
int ethnl_set_channels(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    ethtool_channels channels = {};
    channels.cmd = ETHTOOL_GCHANNELS;
    // Supplies the counts the request does not mention as well as the maximums to compare with.
    dev->ethtool_ops->get_channels(dev, &channels);
    bool mod = false;
    ethnl_update_u32(&channels.rx_count, tb[ETHTOOL_A_CHANNELS_RX_COUNT], &mod);
    ethnl_update_u32(&channels.tx_count, tb[ETHTOOL_A_CHANNELS_TX_COUNT], &mod);
    ethnl_update_u32(&channels.other_count, tb[ETHTOOL_A_CHANNELS_OTHER_COUNT], &mod);
    ethnl_update_u32(&channels.combined_count, tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT], &mod);
    if (!mod)
        return 0;
    const nlattr* err_attr = nullptr;
    if (channels.rx_count > channels.max_rx)
        err_attr = tb[ETHTOOL_A_CHANNELS_RX_COUNT];
    else if (channels.tx_count > channels.max_tx)
        err_attr = tb[ETHTOOL_A_CHANNELS_TX_COUNT];
    else if (channels.other_count > channels.max_other)
        err_attr = tb[ETHTOOL_A_CHANNELS_OTHER_COUNT];
    else if (channels.combined_count > channels.max_combined)
        err_attr = tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT];
    if (err_attr) {
        nl_set_err_msg_attr(info->extack, err_attr, "requested channel count exceeds maximum");
        return -EINVAL;
    }
    // At least one receive and one transmit channel must remain.
    if (!channels.combined_count && (!channels.rx_count || !channels.tx_count)) {
        // Chooses which attribute the ack points at: the combined count if the request gave one,
        // otherwise the count that is zero, with receive looked at first.
        if (tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT])
            err_attr = tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT];
        else if (!channels.rx_count)
            err_attr = tb[ETHTOOL_A_CHANNELS_RX_COUNT];
        else
            err_attr = tb[ETHTOOL_A_CHANNELS_TX_COUNT];
        nl_set_err_msg_attr(info->extack, err_attr,
                            "requested channel counts would result in no RX or TX channel being configured");
        return -EINVAL;
    }
    // The receive channels left must cover the queues the user's RSS table
    // and the classification rules steer to.
    u32 max_rxfh_in_use = 0;
    // Only a table set by the user limits the change. Without one, or when the helper returns
    // nonzero, the limit falls back to 0, which refuses nothing because the check above leaves at
    // least one receiving channel.
    if (!(dev->priv_flags & IFF_RXFH_CONFIGURED) || ethtool_get_max_rxfh_channel(dev, &max_rxfh_in_use))
        max_rxfh_in_use = 0;
    u64 max_rxnfc_in_use = 0;
    if (ethtool_get_max_rxnfc_channel(dev, &max_rxnfc_in_use))
        max_rxnfc_in_use = 0;
    // Widened before adding, so that two large u32 counts cannot wrap round to a small total.
    u64 rx_total = u64(channels.combined_count) + channels.rx_count;
    // The limit is a queue index counted from 0, hence <= and not <. If the table steers to queue
    // 7, a total of 7 covers queues 0 to 6 and is refused, while 8 passes.
    if (rx_total <= max_rxfh_in_use) {
        nl_set_err_msg(info->extack, "requested channel counts are too low for existing indirection table settings");
        return -EINVAL;
    }
    // The same index rule for the classification rules, with a message of its own so the user
    // knows which setting stands in the way.
    if (rx_total <= max_rxnfc_in_use) {
        nl_set_err_msg(info->extack, "requested channel counts are too low for existing ntuple filter settings");
        return -EINVAL;
    }
    int ret = dev->ethtool_ops->set_channels(dev, &channels);
    return ret < 0 ? ret : 1;
}

}  // namespace

// The array is indexed by attribute number. Slot 0 is unused and a get request takes nothing but
// the header.
constinit const nla_policy ethnl_rings_get_policy[ETHTOOL_A_RINGS_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// Entries go by position, so their order must match the attribute numbers. The maximums, the data
// split and the TX push buffer maximum are reported but cannot be set, hence the rejects. A buffer
// length or CQE size of 0 is refused, in keeping with rings_fill_reply, where 0 means not
// reported.
constinit const nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    ethnl_policy_min(nla_kind_u32, 1),
    {.kind = nla_kind_reject},
    ethnl_policy_min(nla_kind_u32, 1),
    nla_policy_range(nla_kind_u8, 0, 1),
    nla_policy_range(nla_kind_u8, 0, 1),
    {.kind = nla_kind_u32},
    {.kind = nla_kind_reject},
};

constinit const nla_policy ethnl_channels_get_policy[ETHTOOL_A_CHANNELS_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// Positional as well: after the header come the four maximums, which a request may not carry, and
// then the four counts. Their upper limits depend on the device and are tested in
// ethnl_set_channels.
constinit const nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
};

// reply_data_size has to name the same struct the callbacks cast to. There is no parse_request
// because a get has no attributes beyond the header, and no cleanup_data because the reply data
// owns no memory.
constinit const ethnl_request_ops ethnl_rings_request_ops = {
    .request_cmd = ETHTOOL_MSG_RINGS_GET,
    .reply_cmd = ETHTOOL_MSG_RINGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_RINGS_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(rings_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_RINGS_NTF,
    .prepare_data = rings_prepare_data,
    .reply_size = rings_reply_size,
    .fill_reply = rings_fill_reply,
    .set_validate = ethnl_set_rings_validate,
    .set = ethnl_set_rings,
};

constinit const ethnl_request_ops ethnl_channels_request_ops = {
    .request_cmd = ETHTOOL_MSG_CHANNELS_GET,
    .reply_cmd = ETHTOOL_MSG_CHANNELS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_CHANNELS_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(channels_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_CHANNELS_NTF,
    .prepare_data = channels_prepare_data,
    .reply_size = channels_reply_size,
    .fill_reply = channels_fill_reply,
    .set_validate = ethnl_set_channels_validate,
    .set = ethnl_set_channels,
};

}  // namespace orvek
