// The pause message: autonegotiation and the two pause directions, with
// the pause-frame counters of a chosen MAC when the request asks for
// statistics.
#include "ethnl.h"
#include "stats.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Reports and changes pause autonegotiation and the RX and TX pause settings, with optional frame
// counters. A GET passes through parsing, which picks the statistics source, then through prepare,
// size and fill, which share one reply struct. The chosen source travels from the request struct
// into the statistics struct, where the driver can see it and from where the reply echoes it. A
// SET reads the current parameters, overlays the request and calls the driver only on a change.
struct pause_req_info {
    ethnl_req_info base;
    u32 src;
};

struct pause_reply_data {
    // Kept as the first member, because the callbacks cast between a pointer to this base and one
    // to the whole struct.
    ethnl_reply_data base;
    ethtool_pauseparam pauseparam;
    ethtool_pause_stats pausestat;
};

int pause_parse_request(ethnl_req_info* req_base, nlattr** tb, netlink_ext_ack* extack)
{
    auto* req = reinterpret_cast<pause_req_info*>(req_base);
    // Set before the early return, so a request that names no source asks for the aggregate.
    req->src = ETHTOOL_MAC_STATS_SRC_AGGREGATE;
    if (!tb[ETHTOOL_A_PAUSE_STATS_SRC])
        return 0;
    // A source without the statistics flag is refused rather than ignored, as the reply would
    // carry no counters for it to apply to.
    if (!(req_base->flags & ETHTOOL_FLAG_STATS)) {
        nl_set_err_msg(extack, "ethtool_nl: ETHTOOL_FLAG_STATS must be set when requesting a source of stats");
        return -EINVAL;
    }
    req->src = nla_get_u32(tb[ETHTOOL_A_PAUSE_STATS_SRC]);
    return 0;
}

int pause_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* req = reinterpret_cast<const pause_req_info*>(req_base);
    auto* data = reinterpret_cast<pause_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_pauseparam)
        return -EOPNOTSUPP;
    // Marked as not set ahead of the driver call, so an unfilled counter can be told from a real
    // zero.
    data->pausestat.tx_pause_frames = ETHTOOL_STAT_NOT_SET;
    data->pausestat.rx_pause_frames = ETHTOOL_STAT_NOT_SET;
    // Must come before get_pause_stats, which receives this struct and has no other argument that
    // names the source.
    data->pausestat.src = req->src;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // Any source but the aggregate needs a MAC merge layer. The check may call the driver's
    // get_mm, so it sits after begin, and it uses the variant that does no begin of its own.
    if (req->src != ETHTOOL_MAC_STATS_SRC_AGGREGATE && !__ethtool_dev_mm_supported(dev)) {
        // info can be null here, in which case there is no place to report the message and only
        // the error code remains.
        nl_set_err_msg(info ? info->extack : nullptr, "ethtool_nl: Device does not support MAC merge layer");
        ethnl_ops_complete(dev);
        return -EOPNOTSUPP;
    }
    data->pauseparam.cmd = ETHTOOL_GPAUSEPARAM;
    ops->get_pauseparam(dev, &data->pauseparam);
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_pause_stats)
        ops->get_pause_stats(dev, &data->pausestat);
    ethnl_ops_complete(dev);
    return 0;
}

// The fixed part is three u8 attributes of 8 bytes each, 24 in all. The statistics part counts the
// nest header, the u32 source and two u64 counters.
int pause_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data*)
{
    int n = 3 * nla_total_size(sizeof(u8));
    if (req_base->flags & ETHTOOL_FLAG_STATS)
        n += nla_total_size(0) + nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u64));
    return n;
}

int pause_put_stats(sk_buff* skb, const ethtool_pause_stats* stats)
{
    nlattr* nest = nla_nest_start(skb, ETHTOOL_A_PAUSE_STATS);
    if (!nest)
        return -EMSGSIZE;
    if (ethtool_put_stat(skb, stats->tx_pause_frames, ETHTOOL_A_PAUSE_STAT_TX_FRAMES, ETHTOOL_A_PAUSE_STAT_PAD) ||
        ethtool_put_stat(skb, stats->rx_pause_frames, ETHTOOL_A_PAUSE_STAT_RX_FRAMES, ETHTOOL_A_PAUSE_STAT_PAD)) {
        // Drops the nest along with a counter that may already be in it, so no half-filled nest
        // stays in the message.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int pause_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const pause_reply_data*>(reply_base);
    const ethtool_pauseparam& p = data->pauseparam;
    // The double negation folds any nonzero driver value to 1, so the reply carries just 0 or 1.
    if (nla_put_u8(skb, ETHTOOL_A_PAUSE_AUTONEG, !!p.autoneg) || nla_put_u8(skb, ETHTOOL_A_PAUSE_RX, !!p.rx_pause) ||
        nla_put_u8(skb, ETHTOOL_A_PAUSE_TX, !!p.tx_pause))
        return -EMSGSIZE;
    if (!(req_base->flags & ETHTOOL_FLAG_STATS))
        return 0;
    // The source is written beside the statistics nest, not inside it.
    if (nla_put_u32(skb, ETHTOOL_A_PAUSE_STATS_SRC, data->pausestat.src) || pause_put_stats(skb, &data->pausestat))
        return -EMSGSIZE;
    return 0;
}

// Both operations are needed, since ethnl_set_pause reads the current settings before writing them
// back.
int ethnl_set_pause_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    return ops->get_pauseparam && ops->set_pauseparam ? 1 : -EOPNOTSUPP;
}

int ethnl_set_pause(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    ethtool_pauseparam p = {};
    p.cmd = ETHTOOL_GPAUSEPARAM;
    // Starting from the driver's current values means that an attribute left out of the request
    // keeps its setting.
    dev->ethtool_ops->get_pauseparam(dev, &p);
    bool mod = false;
    ethnl_update_bool32(&p.autoneg, tb[ETHTOOL_A_PAUSE_AUTONEG], &mod);
    ethnl_update_bool32(&p.rx_pause, tb[ETHTOOL_A_PAUSE_RX], &mod);
    ethnl_update_bool32(&p.tx_pause, tb[ETHTOOL_A_PAUSE_TX], &mod);
    if (!mod)
        return 0;
    int ret = dev->ethtool_ops->set_pauseparam(dev, &p);
    return ret < 0 ? ret : 1;
}

}  // namespace

// A GET may carry only the header and a statistics source; the slots between them are rejected.
// The range keeps source values outside aggregate to pMAC from reaching the driver.
constinit const nla_policy ethnl_pause_get_policy[ETHTOOL_A_PAUSE_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy_stats},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u32, ETHTOOL_MAC_STATS_SRC_AGGREGATE, ETHTOOL_MAC_STATS_SRC_PMAC),
};

constinit const nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_TX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    nla_policy_range(nla_kind_u8, 0, 1),
    nla_policy_range(nla_kind_u8, 0, 1),
    nla_policy_range(nla_kind_u8, 0, 1),
};

// This table also sets parse_request and a larger request size, since pause_req_info adds the
// source to the common request.
constinit const ethnl_request_ops ethnl_pause_request_ops = {
    .request_cmd = ETHTOOL_MSG_PAUSE_GET,
    .reply_cmd = ETHTOOL_MSG_PAUSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PAUSE_HEADER,
    .req_info_size = sizeof(pause_req_info),
    .reply_data_size = sizeof(pause_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_PAUSE_NTF,
    .parse_request = pause_parse_request,
    .prepare_data = pause_prepare_data,
    .reply_size = pause_reply_size,
    .fill_reply = pause_fill_reply,
    .set_validate = ethnl_set_pause_validate,
    .set = ethnl_set_pause,
};

}  // namespace orvek
