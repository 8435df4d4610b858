// The time-stamping information message and the PHC virtual-clock message.
// Time stamping: capabilities, transmit types and receive filters as list
// bitsets, each only when not empty, and the PTP clock index when there is
// one. Virtual clocks: their number and indexes (none on this system).
#include "bitset.h"
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Bit widths of the three sets. tsinfo_sets hands them to both the size and the fill step, so the
// estimate and the message describe the same bits.
constexpr unsigned SOF_TIMESTAMPING_BITS = 17;
constexpr unsigned TX_TYPE_BITS = 4;
constexpr unsigned RX_FILTER_BITS = 16;

// Filled once by tsinfo_prepare_data and only read afterwards. base must stay first for the casts
// from ethnl_reply_data.
struct tsinfo_reply_data {
    ethnl_reply_data base;
    ethtool_ts_info ts_info;
};

int tsinfo_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<tsinfo_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // The result is kept until after ethnl_ops_complete, so the begin is balanced on failure as
    // well.
    ret = __ethtool_get_ts_info(dev, &data->ts_info);
    ethnl_ops_complete(dev);
    return ret;
}

// Describes one bitset of the reply: its attribute, its value word, its width and its bit names.
// word points into the reply data, so an entry must not outlive it.
struct tsinfo_set {
    int attr;
    const u32* word;
    unsigned nbits;
    ethnl_string_array_t names;
};

// Single list of the bitsets for tsinfo_reply_size and tsinfo_fill_reply. A set added here reaches
// both, provided that the size 3 is raised here and in both callers. The order is the order of the
// attributes in the message.
void tsinfo_sets(const ethtool_ts_info& ts, tsinfo_set out[3])
{
    out[0] = {ETHTOOL_A_TSINFO_TIMESTAMPING, &ts.so_timestamping, SOF_TIMESTAMPING_BITS, sof_timestamping_names};
    out[1] = {ETHTOOL_A_TSINFO_TX_TYPES, &ts.tx_types, TX_TYPE_BITS, ts_tx_type_names};
    out[2] = {ETHTOOL_A_TSINFO_RX_FILTERS, &ts.rx_filters, RX_FILTER_BITS, ts_rx_filter_names};
}

// Adds up what tsinfo_fill_reply will write and has to skip the same parts: sets whose word is
// zero and a negative clock index.
int tsinfo_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const tsinfo_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    tsinfo_set sets[3];
    tsinfo_sets(data->ts_info, sets);
    int len = 0;
    for (const tsinfo_set& s : sets) {
        if (!*s.word)
            continue;
        // The null argument stands where a mask would go: these sets are plain lists of bits,
        // without a second word to tell which bits are valid.
        int ret = ethnl_bitset32_size(s.word, nullptr, s.nbits, s.names, compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    // Zero is a valid clock index, so the test is for negative values and not for zero.
    if (data->ts_info.phc_index >= 0)
        len += nla_total_size(sizeof(u32));
    return len;
}

int tsinfo_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const tsinfo_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    tsinfo_set sets[3];
    tsinfo_sets(data->ts_info, sets);
    for (const tsinfo_set& s : sets) {
        if (!*s.word)
            continue;
        // An error here is returned as it is, with the attributes already written left in the
        // message for the caller to discard.
        int ret = ethnl_put_bitset32(skb, s.attr, s.word, nullptr, s.nbits, s.names, compact);
        if (ret < 0)
            return ret;
    }
    if (data->ts_info.phc_index >= 0 &&
        nla_put_u32(skb, ETHTOOL_A_TSINFO_PHC_INDEX, u32(data->ts_info.phc_index)))
        return -EMSGSIZE;
    return 0;
}

// num is the result of ethtool_get_phc_vclocks, and index is the array it hands out, which
// phc_vclocks_cleanup_data frees.
struct phc_vclocks_reply_data {
    ethnl_reply_data base;
    int num;
    int* index;
};

int phc_vclocks_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<phc_vclocks_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // A count of zero or below still counts as success here; the size and fill steps then add
    // nothing, and the reply carries no clock attributes.
    data->num = ethtool_get_phc_vclocks(dev, &data->index);
    ethnl_ops_complete(dev);
    return 0;
}

int phc_vclocks_reply_size(const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const phc_vclocks_reply_data*>(reply_base);
    if (data->num <= 0)
        return 0;
    // With three clocks the number takes 8 bytes and the index array 4 + 3 * 4 = 16, so 24 in all.
    return nla_total_size(sizeof(u32)) + nla_total_size(int(sizeof(s32)) * data->num);
}

int phc_vclocks_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const phc_vclocks_reply_data*>(reply_base);
    if (data->num <= 0)
        return 0;
    // The indexes go out as one binary attribute, an array of s32 in host byte order, so its
    // length alone also gives the number of clocks.
    if (nla_put_u32(skb, ETHTOOL_A_PHC_VCLOCKS_NUM, u32(data->num)) ||
        nla_put(skb, ETHTOOL_A_PHC_VCLOCKS_INDEX, int(sizeof(s32)) * data->num, data->index))
        return -EMSGSIZE;
    return 0;
}

// Clearing the pointer keeps a second call from freeing the array twice; kfree accepts null.
void phc_vclocks_cleanup_data(ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<phc_vclocks_reply_data*>(reply_base);
    kfree(data->index);
    data->index = nullptr;
}

}  // namespace

// The request carries a header and nothing else, so the table ends at the header attribute.
constinit const nla_policy ethnl_tsinfo_get_policy[ETHTOOL_A_TSINFO_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

constinit const nla_policy ethnl_phc_vclocks_get_policy[ETHTOOL_A_PHC_VCLOCKS_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// No parse_request is set, as there is nothing beyond the header to read, and the plain
// ethnl_req_info is enough. No cleanup_data is set either, because tsinfo_reply_data holds its
// values inline.
constinit const ethnl_request_ops ethnl_tsinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_TSINFO_GET,
    .reply_cmd = ETHTOOL_MSG_TSINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_TSINFO_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(tsinfo_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .prepare_data = tsinfo_prepare_data,
    .reply_size = tsinfo_reply_size,
    .fill_reply = tsinfo_fill_reply,
};

// Unlike the time-stamping message, this one needs cleanup_data, since its reply data points to a
// separately allocated array.
constinit const ethnl_request_ops ethnl_phc_vclocks_request_ops = {
    .request_cmd = ETHTOOL_MSG_PHC_VCLOCKS_GET,
    .reply_cmd = ETHTOOL_MSG_PHC_VCLOCKS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PHC_VCLOCKS_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(phc_vclocks_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .prepare_data = phc_vclocks_prepare_data,
    .reply_size = phc_vclocks_reply_size,
    .fill_reply = phc_vclocks_fill_reply,
    .cleanup_data = phc_vclocks_cleanup_data,
};

}  // namespace orvek
