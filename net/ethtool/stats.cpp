// The statistics message: the requested standard groups (IEEE 802.3 PHY,
// MAC and MAC-control counters, RMON counters with the frame-size
// histograms) of a chosen MAC, and the helpers with which a driver adds up
// the counters of its express and preemptable MAC.
#include "bitset.h"
#include "ethnl.h"
#include "stats.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Each group's counters in the order of its string set.
constexpr u64 ethtool_eth_phy_stats::*phy_counters[] = {&ethtool_eth_phy_stats::SymbolErrorDuringCarrier};
using M = ethtool_eth_mac_stats;
// A counter's position here is the attribute type it is sent with: FramesReceivedOK at index 3
// goes out as type 3. New counters belong at the end, as one put in the middle would renumber
// those after it.
constexpr u64 M::*mac_counters[] = {
    &M::FramesTransmittedOK,         &M::SingleCollisionFrames,
    &M::MultipleCollisionFrames,     &M::FramesReceivedOK,
    &M::FrameCheckSequenceErrors,    &M::AlignmentErrors,
    &M::OctetsTransmittedOK,         &M::FramesWithDeferredXmissions,
    &M::LateCollisions,              &M::FramesAbortedDueToXSColls,
    &M::FramesLostDueToIntMACXmitError, &M::CarrierSenseErrors,
    &M::OctetsReceivedOK,            &M::FramesLostDueToIntMACRcvError,
    &M::MulticastFramesXmittedOK,    &M::BroadcastFramesXmittedOK,
    &M::FramesWithExcessiveDeferral, &M::MulticastFramesReceivedOK,
    &M::BroadcastFramesReceivedOK,   &M::InRangeLengthErrors,
    &M::OutOfRangeLengthField,       &M::FrameTooLongErrors,
};
constexpr u64 ethtool_eth_ctrl_stats::*ctrl_counters[] = {
    &ethtool_eth_ctrl_stats::MACControlFramesTransmitted,
    &ethtool_eth_ctrl_stats::MACControlFramesReceived,
    &ethtool_eth_ctrl_stats::UnsupportedOpcodesReceived,
};
constexpr u64 ethtool_rmon_stats::*rmon_counters[] = {
    &ethtool_rmon_stats::undersize_pkts,
    &ethtool_rmon_stats::oversize_pkts,
    &ethtool_rmon_stats::fragments,
    &ethtool_rmon_stats::jabbers,
};
// Used only to add up the two MACs. Pause counters are no group of the statistics message, so the
// assertion below does not cover them.
constexpr u64 ethtool_pause_stats::*pause_counters[] = {
    &ethtool_pause_stats::tx_pause_frames,
    &ethtool_pause_stats::rx_pause_frames,
};

// Binds to real arrays only, so passing a pointer fails to compile instead of giving a wrong
// count.
template <typename T, size_t N>
constexpr size_t countof(T (&)[N])
{
    return N;
}
// Stops the build when a table changes length, a reminder that the sizes in stats_groups are
// written by hand.
static_assert(countof(phy_counters) == 1 && countof(mac_counters) == 22 && countof(ctrl_counters) == 3 &&
              countof(rmon_counters) == 4);

// Writes only the counters listed in the table, so other members of the record, such as src, keep
// their values.
template <typename R, size_t N>
void stats_mark_unset(R* rec, u64 R::*const (&counters)[N])
{
    for (auto c : counters)
        rec->*c = ETHTOOL_STAT_NOT_SET;
}

// The histograms are arrays and have no entry in rmon_counters, so they are marked separately.
void rmon_mark_unset(ethtool_rmon_stats* rmon)
{
    stats_mark_unset(rmon, rmon_counters);
    ethtool_stats_init(rmon->hist, ETHTOOL_RMON_HIST_MAX);
    ethtool_stats_init(rmon->hist_tx, ETHTOOL_RMON_HIST_MAX);
}

struct stats_req_info {
    ethnl_req_info base;
    // Bit g asks for group g, the same number that indexes stats_groups and the table of writers
    // in stats_fill_reply.
    u32 stat_mask;
    u32 src;
};

struct stats_reply_data {
    ethnl_reply_data base;
    ethtool_eth_phy_stats phy_stats;
    ethtool_eth_mac_stats mac_stats;
    ethtool_eth_ctrl_stats ctrl_stats;
    ethtool_rmon_stats rmon_stats;
    // Set by the driver and not freed here. It is read in stats_fill_reply, after
    // ethnl_ops_complete, so the ranges must remain valid until then.
    const ethtool_rmon_hist_range* rmon_ranges;
};

// What each group is: its string set, and what it adds to a reply.
struct stats_group_desc {
    u32 ss_id;
    int reply_size;
};
// Indexed by group number. Each counter accounts for 16 bytes: 52 for one, 52 + 2 * 16 = 84 for
// three and 52 + 21 * 16 = 388 for 22. A longer counter table needs a larger figure here, or the
// reply may not fit.
constexpr stats_group_desc stats_groups[ETHTOOL_STATS_CNT] = {
    {ETH_SS_STATS_ETH_PHY, 52},
    {ETH_SS_STATS_ETH_MAC, 388},
    {ETH_SS_STATS_ETH_CTRL, 84},
    {ETH_SS_STATS_RMON, 820},
};

int stats_parse_request(ethnl_req_info* req_base, nlattr** tb, netlink_ext_ack* extack)
{
    auto* req = reinterpret_cast<stats_req_info*>(req_base);
    bool mod = false;
    // The bitset update works on the mask in place, so it has to start from no groups.
    req->stat_mask = 0;
    int err = ethnl_update_bitset32(&req->stat_mask, ETHTOOL_STATS_CNT, tb[ETHTOOL_A_STATS_GROUPS], stats_std_names,
                                    extack, &mod);
    if (err)
        return err;
    // A request that names no group is an error and does not produce an empty reply.
    if (!req->stat_mask) {
        nl_set_err_msg(extack, "no stats requested");
        return -EINVAL;
    }
    // Without a source the counters of both MACs together are meant.
    req->src = tb[ETHTOOL_A_STATS_SRC] ? nla_get_u32(tb[ETHTOOL_A_STATS_SRC]) : u32(ETHTOOL_MAC_STATS_SRC_AGGREGATE);
    return 0;
}

int stats_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* req = reinterpret_cast<const stats_req_info*>(req_base);
    auto* data = reinterpret_cast<stats_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // Asking for one MAC by itself makes sense only on a device that has two, while the aggregate
    // works on any device. The device has already been begun at this point, so the error path must
    // complete it.
    if (req->src != ETHTOOL_MAC_STATS_SRC_AGGREGATE && !__ethtool_dev_mm_supported(dev)) {
        nl_set_err_msg(info ? info->extack : nullptr, "ethtool_nl: Device does not support MAC merge layer");
        ethnl_ops_complete(dev);
        return -EOPNOTSUPP;
    }
    // Everything is marked before the driver is called. A counter the driver does not touch, or a
    // group it has no callback for, is then left out of the reply and not shown as 0.
    stats_mark_unset(&data->phy_stats, phy_counters);
    stats_mark_unset(&data->mac_stats, mac_counters);
    stats_mark_unset(&data->ctrl_stats, ctrl_counters);
    rmon_mark_unset(&data->rmon_stats);
    // Tells the driver which MAC to read, so it has to be set before the callbacks run.
    data->phy_stats.src = data->mac_stats.src = data->ctrl_stats.src = data->rmon_stats.src = req->src;
    // Stays null if the driver supplies no ranges, which makes stats_put_rmon_hist write nothing.
    data->rmon_ranges = nullptr;
    // A requested group without a callback is not an error: its nest is still sent, with its ids
    // but no counters.
    if ((req->stat_mask & (1u << ETHTOOL_STATS_ETH_PHY)) && ops->get_eth_phy_stats)
        ops->get_eth_phy_stats(dev, &data->phy_stats);
    if ((req->stat_mask & (1u << ETHTOOL_STATS_ETH_MAC)) && ops->get_eth_mac_stats)
        ops->get_eth_mac_stats(dev, &data->mac_stats);
    if ((req->stat_mask & (1u << ETHTOOL_STATS_ETH_CTRL)) && ops->get_eth_ctrl_stats)
        ops->get_eth_ctrl_stats(dev, &data->ctrl_stats);
    if ((req->stat_mask & (1u << ETHTOOL_STATS_RMON)) && ops->get_rmon_stats)
        ops->get_rmon_stats(dev, &data->rmon_stats, &data->rmon_ranges);
    ethnl_ops_complete(dev);
    return 0;
}

int stats_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data*)
{
    auto* req = reinterpret_cast<const stats_req_info*>(req_base);
    // Starts with the source attribute, 8 bytes, and adds the requested groups. Asking for MAC and
    // RMON gives 8 + 388 + 820 = 1216.
    int len = nla_total_size(sizeof(u32));
    for (unsigned g = 0; g < ETHTOOL_STATS_CNT; g++)
        if (req->stat_mask & (1u << g))
            len += stats_groups[g].reply_size;
    return len;
}

// One counter: a nest holding a single u64 whose type is the counter's
// number in the group's string set; nothing when not reported.
int stat_put(sk_buff* skb, u16 attrtype, u64 val)
{
    if (val == ETHTOOL_STAT_NOT_SET)
        return 0;
    nlattr* nest = nla_nest_start(skb, ETHTOOL_A_STATS_GRP_STAT);
    if (!nest)
        return -EMSGSIZE;
    // The types in this nest are counter numbers, which leaves none set aside for padding, so -1
    // is passed for it.
    if (nla_put_u64_64bit(skb, attrtype, val, -1)) {
        // Takes the opened nest back out, so a failure leaves no half-written counter in the
        // message.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

template <typename R, size_t N>
int stats_put_counters(sk_buff* skb, const R* rec, u64 R::*const (&counters)[N])
{
    // The index must advance for counters left out as well, because it is the number by which the
    // receiver finds the name.
    for (size_t i = 0; i < N; i++)
        if (stat_put(skb, u16(i), rec->*counters[i]))
            return -EMSGSIZE;
    return 0;
}

// This and the other group writers tie a record to its counter table behind one signature, so
// stats_fill_reply can call them through a table.
int stats_put_phy_stats(sk_buff* skb, const stats_reply_data* data)
{
    return stats_put_counters(skb, &data->phy_stats, phy_counters);
}

int stats_put_mac_stats(sk_buff* skb, const stats_reply_data* data)
{
    return stats_put_counters(skb, &data->mac_stats, mac_counters);
}

int stats_put_ctrl_stats(sk_buff* skb, const stats_reply_data* data)
{
    return stats_put_counters(skb, &data->ctrl_stats, ctrl_counters);
}

// A histogram: one bucket per range until the first range of zeros,
// counts not reported left out.
int stats_put_rmon_hist(sk_buff* skb, u32 attr, const u64* hist, const ethtool_rmon_hist_range* ranges)
{
    if (!ranges)
        return 0;
    // The index is tested first, so a table that uses all the slots needs no closing zeros. A
    // range ends the list only if both its bounds are 0: {0, 64}, {65, 127}, {0, 0} gives two
    // buckets, the first of them starting at 0.
    for (unsigned i = 0; i < ETHTOOL_RMON_HIST_MAX && (ranges[i].low || ranges[i].high); i++) {
        // Skips just this bucket; later ones are still written, each with its own bounds.
        if (hist[i] == ETHTOOL_STAT_NOT_SET)
            continue;
        nlattr* nest = nla_nest_start(skb, int(attr));
        if (!nest)
            return -EMSGSIZE;
        if (nla_put_u32(skb, ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, ranges[i].low) ||
            nla_put_u32(skb, ETHTOOL_A_STATS_GRP_HIST_BKT_HI, ranges[i].high) ||
            nla_put_u64_64bit(skb, ETHTOOL_A_STATS_GRP_HIST_VAL, hist[i], ETHTOOL_A_STATS_GRP_PAD)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

int stats_put_rmon_stats(sk_buff* skb, const stats_reply_data* data)
{
    // Receive and transmit share one set of ranges and differ only in the attribute that holds
    // their buckets.
    if (stats_put_rmon_hist(skb, ETHTOOL_A_STATS_GRP_HIST_RX, data->rmon_stats.hist, data->rmon_ranges) ||
        stats_put_rmon_hist(skb, ETHTOOL_A_STATS_GRP_HIST_TX, data->rmon_stats.hist_tx, data->rmon_ranges))
        return -EMSGSIZE;
    return stats_put_counters(skb, &data->rmon_stats, rmon_counters);
}

int stats_put_stats(sk_buff* skb, const stats_reply_data* data, u32 id, u32 ss_id,
                    int (*cb)(sk_buff* skb, const stats_reply_data* data))
{
    nlattr* nest = nla_nest_start(skb, ETHTOOL_A_STATS_GRP);
    if (!nest)
        return -EMSGSIZE;
    // The writer cb runs only after both ids are in place. If any of the three fails, the whole
    // group is removed, including the counters already written.
    if (nla_put_u32(skb, ETHTOOL_A_STATS_GRP_ID, id) || nla_put_u32(skb, ETHTOOL_A_STATS_GRP_SS_ID, ss_id) ||
        cb(skb, data)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int stats_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* req = reinterpret_cast<const stats_req_info*>(req_base);
    auto* data = reinterpret_cast<const stats_reply_data*>(reply_base);
    using put_fn = int (*)(sk_buff*, const stats_reply_data*);
    // Must keep the order of stats_groups, since the same g picks the id, the string set and the
    // writer. Swapping two entries would send counters under another group's names.
    constexpr put_fn puts[ETHTOOL_STATS_CNT] = {stats_put_phy_stats, stats_put_mac_stats, stats_put_ctrl_stats,
                                                stats_put_rmon_stats};
    if (nla_put_u32(skb, ETHTOOL_A_STATS_SRC, req->src))
        return -EMSGSIZE;
    for (unsigned g = 0; g < ETHTOOL_STATS_CNT; g++) {
        if (!(req->stat_mask & (1u << g)))
            continue;
        int ret = stats_put_stats(skb, data, g, stats_groups[g].ss_id, puts[g]);
        if (ret)
            return ret;
    }
    return 0;
}

// ---- Aggregation for drivers ----

u64 stats_sum(u64 a, u64 b)
{
    // A missing value is not treated as a number: unset and 5 give 5, 3 and 5 give 8, and two
    // unset values stay unset because b is returned as it is.
    if (a == ETHTOOL_STAT_NOT_SET)
        return b;
    if (b == ETHTOOL_STAT_NOT_SET)
        return a;
    return a + b;
}

// Reads the group of both MACs through get and writes their sum.
template <typename R, size_t N>
void stats_aggregate(net_device* dev, R* out, u64 R::*const (&counters)[N], void (*get)(net_device*, R*))
{
    // Separate records are used so that one MAC's values cannot overwrite the other's before they
    // are added.
    R emac = {}, pmac = {};
    stats_mark_unset(&emac, counters);
    stats_mark_unset(&pmac, counters);
    // Each call asks for a single MAC. A driver may therefore call this helper from its own
    // callback to answer an aggregate request without being asked for the aggregate again.
    emac.src = ETHTOOL_MAC_STATS_SRC_EMAC;
    pmac.src = ETHTOOL_MAC_STATS_SRC_PMAC;
    get(dev, &emac);
    get(dev, &pmac);
    // Only the listed counters of out are written; its src stays as the caller set it.
    for (auto c : counters)
        out->*c = stats_sum(emac.*c, pmac.*c);
}

}  // namespace

void ethtool_aggregate_mac_stats(net_device* dev, ethtool_eth_mac_stats* mac_stats)
{
    // The callback is passed on untested, here and in the three helpers like it, so the driver
    // must provide it.
    stats_aggregate(dev, mac_stats, mac_counters, dev->ethtool_ops->get_eth_mac_stats);
}

void ethtool_aggregate_phy_stats(net_device* dev, ethtool_eth_phy_stats* phy_stats)
{
    stats_aggregate(dev, phy_stats, phy_counters, dev->ethtool_ops->get_eth_phy_stats);
}

void ethtool_aggregate_ctrl_stats(net_device* dev, ethtool_eth_ctrl_stats* ctrl_stats)
{
    stats_aggregate(dev, ctrl_stats, ctrl_counters, dev->ethtool_ops->get_eth_ctrl_stats);
}

void ethtool_aggregate_pause_stats(net_device* dev, ethtool_pause_stats* pause_stats)
{
    stats_aggregate(dev, pause_stats, pause_counters, dev->ethtool_ops->get_pause_stats);
}

// Does by hand what stats_aggregate does, because get_rmon_stats takes an extra argument for the
// ranges and the histograms are not in the counter table.
void ethtool_aggregate_rmon_stats(net_device* dev, ethtool_rmon_stats* rmon_stats)
{
    ethtool_rmon_stats emac = {}, pmac = {};
    // Receives the ranges of both calls and is never read. A caller that reports ranges has to set
    // them itself.
    const ethtool_rmon_hist_range* dummy;
    rmon_mark_unset(&emac);
    rmon_mark_unset(&pmac);
    emac.src = ETHTOOL_MAC_STATS_SRC_EMAC;
    pmac.src = ETHTOOL_MAC_STATS_SRC_PMAC;
    dev->ethtool_ops->get_rmon_stats(dev, &emac, &dummy);
    dev->ethtool_ops->get_rmon_stats(dev, &pmac, &dummy);
    for (auto c : rmon_counters)
        rmon_stats->*c = stats_sum(emac.*c, pmac.*c);
    // Goes through all the slots without looking at the ranges; a slot neither MAC filled stays
    // unset and is not sent.
    for (unsigned i = 0; i < ETHTOOL_RMON_HIST_MAX; i++) {
        rmon_stats->hist[i] = stats_sum(emac.hist[i], pmac.hist[i]);
        rmon_stats->hist_tx[i] = stats_sum(emac.hist_tx[i], pmac.hist_tx[i]);
    }
}

// The groups entry names no nested policy, so what the bitset holds is left to
// ethnl_update_bitset32 to check. The source is limited to the span from aggregate to pMAC before
// stats_parse_request reads it.
constinit const nla_policy ethnl_stats_get_policy[ETHTOOL_A_STATS_SRC + 1] = {
    {},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_reject},
    nla_policy_range(nla_kind_u32, ETHTOOL_MAC_STATS_SRC_AGGREGATE, ETHTOOL_MAC_STATS_SRC_PMAC),
};

// Read-only, so there is no set callback or notification command. No cleanup_data is needed
// either, as the records lie inside the reply data and the ranges are not owned by it.
constinit const ethnl_request_ops ethnl_stats_request_ops = {
    .request_cmd = ETHTOOL_MSG_STATS_GET,
    .reply_cmd = ETHTOOL_MSG_STATS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_STATS_HEADER,
    .req_info_size = sizeof(stats_req_info),
    .reply_data_size = sizeof(stats_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = stats_parse_request,
    .prepare_data = stats_prepare_data,
    .reply_size = stats_reply_size,
    .fill_reply = stats_fill_reply,
};

}  // namespace orvek
