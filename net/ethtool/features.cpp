// The features message: the changeable, wanted, active and never-changed
// feature sets of a device as 64-bit bitsets named by the features string
// set; its notification follows every change of the active set.
#include "bitset.h"
#include "ethnl.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/rtnetlink.h>

#include <initializer_list>

namespace orvek {

namespace {

// Answers feature queries and applies feature changes, with each set held as two 32-bit words so
// that the bitset helpers can size and write it. For a GET, the callbacks in the request ops share
// one features_reply_data: prepare fills it from the device, reply_size measures it and fill_reply
// writes it, so the last two must pass the same sets, masks and compact choice. A SET does not go
// through those callbacks. Its handler merges the request into the wanted set under the rtnl lock,
// lets the core recompute the active set, then answers with the differences and announces a
// changed active set.
constexpr unsigned FEATURE_WORDS = 2;

// The common part must stay the first member, because the callbacks receive a pointer to it and
// cast that to the whole record. The sets are stored inline, so the record owns no extra memory
// and needs no cleanup callback.
struct features_reply_data {
    ethnl_reply_data base;
    u32 hw[FEATURE_WORDS];
    u32 wanted[FEATURE_WORDS];
    u32 active[FEATURE_WORDS];
    u32 nochange[FEATURE_WORDS];
    u32 all[FEATURE_WORDS];
};

// Word 0 takes bits 0 to 31 and word 1 the rest, so feature bit 33 becomes bit 1 of words[1].
// features_from_words is the exact inverse.
void features_to_words(u32* words, netdev_features_t features)
{
    words[0] = u32(features);
    words[1] = u32(features >> 32);
}

int features_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<features_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    // Like every GET, between the driver's begin and complete hooks.
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    features_to_words(data->hw, dev->hw_features);
    features_to_words(data->wanted, dev->wanted_features);
    features_to_words(data->active, dev->features);
    features_to_words(data->nochange, NETIF_F_NEVER_CHANGE);
    // Every bit set: this is the mask that goes with the hw set, while the other three sets are
    // sent with no mask.
    features_to_words(data->all, ~netdev_features_t(0));
    ethnl_ops_complete(dev);
    return 0;
}

int features_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const features_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = 0;
    int ret = ethnl_bitset32_size(data->hw, data->all, 64, netdev_features_strings, compact);
    if (ret < 0)
        return ret;
    len += ret;
    // These three sets go without a mask, as in features_fill_reply; a set or mask changed in one
    // function must change in the other too, or the size no longer fits what is written.
    for (const u32* set : {data->wanted, data->active, data->nochange}) {
        ret = ethnl_bitset32_size(set, nullptr, 64, netdev_features_strings, compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    return len;
}

int features_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const features_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if (ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_HW, data->hw, data->all, 64, netdev_features_strings, compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_WANTED, data->wanted, nullptr, 64, netdev_features_strings,
                           compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_ACTIVE, data->active, nullptr, 64, netdev_features_strings,
                           compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_NOCHANGE, data->nochange, nullptr, 64, netdev_features_strings,
                           compact))
        return -EMSGSIZE;
    return 0;
}

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
netdev_features_t features_from_words(const u32* words) { return netdev_features_t(words[1]) << 32 | words[0]; }

// The SET reply: the wanted set with the wishes the device did not take as
// its mask, and the active set with the bits that changed as its mask.
int features_send_reply(net_device* dev, genl_info* info, const u32* wanted, const u32* wanted_mask,
                        const u32* active, const u32* active_mask, bool compact)
{
    // Every failure to answer is reported as such.
    int wanted_len = ethnl_bitset32_size(wanted, wanted_mask, 64, netdev_features_strings, compact);
    int active_len = ethnl_bitset32_size(active, active_mask, 64, netdev_features_strings, compact);
    // Both sizes are taken before this test; when both fail, the error of the wanted set is the
    // one returned.
    if (wanted_len < 0 || active_len < 0) {
        nl_set_err_msg(info->extack, "failed to send reply message");
        return wanted_len < 0 ? wanted_len : active_len;
    }
    // The reply header (device index and name) comes first.
    int reply_len = wanted_len + active_len + ETHNL_REPLY_HEADER_SIZE;
    void* reply_payload;
    sk_buff* rskb = ethnl_reply_init(size_t(reply_len), dev, ETHTOOL_MSG_FEATURES_SET_REPLY,
                                     ETHTOOL_A_FEATURES_HEADER, info, &reply_payload);
    if (!rskb) {
        nl_set_err_msg(info->extack, "failed to send reply message");
        return -ENOMEM;
    }
    int ret = ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_WANTED, wanted, wanted_mask, 64, netdev_features_strings,
                                 compact);
    if (!ret)
        ret = ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_ACTIVE, active, active_mask, 64, netdev_features_strings,
                                 compact);
    // The second put is skipped once the first fails. The room was computed from the same
    // arguments, so landing here means the size and put helpers disagree, hence the warning. The
    // message has not been sent yet and is freed here.
    if (ret < 0) {
        WARN_ONCE(1, "calculated message payload length (%d) not sufficient\n", reply_len);
        nlmsg_free(rskb);
        nl_set_err_msg(info->extack, "failed to send reply message");
        return ret;
    }
    genlmsg_end(rskb, reply_payload);
    // The message is handed over here and not touched afterwards, even when sending fails.
    ret = genlmsg_reply(rskb, info);
    if (ret < 0)
        nl_set_err_msg(info->extack, "failed to send reply message");
    return ret < 0 ? ret : 0;
}

}  // namespace

int ethnl_set_features(sk_buff*, genl_info* info)
{
    nlattr** tb = info->attrs;
    // The policy does not insist on this attribute, so its presence is tested here, before a
    // device reference or lock is held that would need releasing.
    if (!tb[ETHTOOL_A_FEATURES_WANTED]) {
        nl_set_err_attr_missing(info->extack, nullptr, ETHTOOL_A_FEATURES_WANTED);
        nl_set_err_msg(info->extack, "missing attribute");
        return -EINVAL;
    }
    ethnl_req_info req_info = {};
    int ret = ethnl_parse_header_dev_get(&req_info, tb[ETHTOOL_A_FEATURES_HEADER], genl_info_net(info),
                                         info->extack, true);
    if (ret < 0)
        return ret;
    net_device* dev = req_info.dev;
    rtnl_lock();
    ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto out_rtnl;
    {
        // Both sets are saved before anything is written, for the comparisons below. The inner
        // block also keeps these initialised variables out of scope at the labels, since C++
        // forbids a goto from jumping past them into their scope.
        netdev_features_t old_active = dev->features;
        netdev_features_t old_wanted = dev->wanted_features;
        u32 req_wanted[FEATURE_WORDS], req_mask[FEATURE_WORDS];
        ret = ethnl_parse_bitset(req_wanted, req_mask, 64, tb[ETHTOOL_A_FEATURES_WANTED], netdev_features_strings,
                                 info->extack);
        if (ret < 0)
            goto out_ops;
        netdev_features_t wanted = features_from_words(req_wanted);
        netdev_features_t mask = features_from_words(req_mask);
        // The mask is tested, not the value, so naming such a bit is refused even if its state
        // would stay the same. Nothing in the device has been modified yet.
        if (mask & NETIF_F_NEVER_CHANGE) {
            nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEATURES_WANTED], "attempt to change non-ethtool features");
            ret = -EINVAL;
            goto out_ops;
        }
        // Bits outside the mask keep their old state. With old_wanted 0011, wanted 0100 and mask
        // 0110, the result is 0001 | 0100 = 0101: bit 1 is cleared, bit 2 set and bit 0 kept.
        netdev_features_t new_wanted = (old_wanted & ~mask) | (wanted & mask);
        if (new_wanted != old_wanted) {
            // Only bits in hw_features are replaced. Continuing the example with hw_features 0011,
            // the stored low bits become 0001 and the request for bit 2 is not stored.
            dev->wanted_features = (dev->wanted_features & ~dev->hw_features) | (new_wanted & dev->hw_features);
            __netdev_update_features(dev);
        }
        netdev_features_t new_active = dev->features;
        if (!(req_info.flags & ETHTOOL_FLAG_OMIT_REPLY)) {
            u32 w[FEATURE_WORDS], wm[FEATURE_WORDS], a[FEATURE_WORDS], am[FEATURE_WORDS];
            features_to_words(w, new_wanted);
            // Requested bits whose active state differs from the wish. In the example, if 0001
            // ends up active, (0100 ^ 0001) & 0110 = 0100 reports bit 2 as not taken.
            features_to_words(wm, (wanted ^ new_active) & mask);
            features_to_words(a, new_active);
            features_to_words(am, old_active ^ new_active);
            ret = features_send_reply(dev, info, w, wm, a, am, req_info.flags & ETHTOOL_FLAG_COMPACT_BITSETS);
        }
        // Reached even when the reply failed: the change stays in place and is still announced,
        // though the caller gets the reply's error.
        if (new_active != old_active)
            netdev_features_change(dev);
    }
out_ops:
    // Unwinding runs in reverse order of setup. A failed begin jumps past this call to out_rtnl,
    // so complete is paired only with a begin that succeeded.
    ethnl_ops_complete(dev);
out_rtnl:
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

// Entries are matched to attributes by position, so their order matters: the header, the refused
// hw set, then the wanted bitset.
constinit const nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_WANTED + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_reject},
    {.kind = nla_kind_nested},
};

constinit const nla_policy ethnl_features_get_policy[ETHTOOL_A_FEATURES_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// The set and set_validate callbacks stay null because ethnl_set_features handles the SET itself;
// parse_request is null too, as a request carries nothing beyond its header.
constinit const ethnl_request_ops ethnl_features_request_ops = {
    .request_cmd = ETHTOOL_MSG_FEATURES_GET,
    .reply_cmd = ETHTOOL_MSG_FEATURES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_FEATURES_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(features_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_FEATURES_NTF,
    .prepare_data = features_prepare_data,
    .reply_size = features_reply_size,
    .fill_reply = features_fill_reply,
};

}  // namespace orvek
