// The private-flags message: the driver's own flag word as a bitset named
// by the driver's private-flag strings (at most 32 of them).
#include "bitset.h"
#include "ethnl.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Carries a driver's private flags as a bitset of at most 32 bits, named by the driver's own
// strings. One helper fetches the flag count and, on demand, a newly allocated name table that its
// caller must free. A GET keeps that table in the reply struct through the size and fill steps
// until the cleanup callback frees it. A SET reads the current word, applies the request's bitset
// and frees any names itself before returning.
constexpr int PRIV_FLAGS_MAX = 32;

struct privflags_reply_data {
    ethnl_reply_data base;
    const char (*priv_flag_names)[ETH_GSTRING_LEN];
    unsigned int n_priv_flags;
    u32 priv_flags;
};

}  // namespace

// Pass null for names to get only the count. On success the caller owns *names and frees it with
// kfree; on failure neither output is written. get_sset_count, and get_strings when names are
// wanted, must exist, as they are called untested.
int ethnl_get_priv_flags_info(net_device* dev, unsigned int* count, const char (**names)[ETH_GSTRING_LEN])
{
    const ethtool_ops* ops = dev->ethtool_ops;
    int nflags = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
    if (nflags < 0)
        return nflags;
    if (names) {
        if (nflags > 0x7ffffff)
            return -ENOMEM;
        // Sized by the driver's full count, because get_strings is given no limit and the cut to
        // 32 comes later. A driver with 40 flags gets 40 rows here, while the caller is told 32. A
        // count of 0 still allocates one row, so that success yields a real buffer.
        auto* buff = static_cast<u8*>(kcalloc(size_t(nflags ? nflags : 1), ETH_GSTRING_LEN, GFP_KERNEL));
        if (!buff)
            return -ENOMEM;
        ops->get_strings(dev, ETH_SS_PRIV_FLAGS, buff);
        *names = reinterpret_cast<const char (*)[ETH_GSTRING_LEN]>(buff);
    }
    // The flags are one 32-bit word.
    if (WARN_ONCE(nflags > PRIV_FLAGS_MAX, "device %s reports more than %d private flags (%d)\n",
                  netdev_name_for_warning(dev), PRIV_FLAGS_MAX, nflags))
        nflags = PRIV_FLAGS_MAX;
    *count = unsigned(nflags);
    return 0;
}

namespace {

int privflags_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<privflags_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    // Checked here because ethnl_get_priv_flags_info calls the last two without testing them.
    if (!ops->get_priv_flags || !ops->get_sset_count || !ops->get_strings)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = ethnl_get_priv_flags_info(dev, &data->n_priv_flags, &data->priv_flag_names);
    // The flag word is read only once the names and count are in hand.
    if (ret >= 0)
        data->priv_flags = ops->get_priv_flags(dev);
    ethnl_ops_complete(dev);
    return ret < 0 ? ret : 0;
}

// Gives a mask with the low n bits set: 5 gives 0x1f and 0 gives 0. 32 is handled apart because
// shifting a 32-bit value by its full width is undefined.
u32 privflags_all(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

int privflags_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const privflags_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    u32 all = privflags_all(data->n_priv_flags);
    // Takes the same flags, mask, count, names and format as the call in privflags_fill_reply; the
    // two must stay alike for the size to fit what is written.
    return ethnl_bitset32_size(&data->priv_flags, &all, data->n_priv_flags, data->priv_flag_names, compact);
}

int privflags_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const privflags_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    u32 all = privflags_all(data->n_priv_flags);
    return ethnl_put_bitset32(skb, ETHTOOL_A_PRIVFLAGS_FLAGS, &data->priv_flags, &all, data->n_priv_flags,
                              data->priv_flag_names, compact);
}

// Frees the table that privflags_prepare_data stored. Clearing the pointer makes a second call
// harmless, since kfree accepts null.
void privflags_cleanup_data(ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<privflags_reply_data*>(reply_base);
    kfree(const_cast<char (*)[ETH_GSTRING_LEN]>(data->priv_flag_names));
    data->priv_flag_names = nullptr;
}

int ethnl_set_privflags_validate(ethnl_req_info* req_info, genl_info* info)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    // Unlike the module message, where a missing setting counts as nothing to do, this one is an
    // error. It is tested before device support, so it gives -EINVAL even on a driver without
    // private flags.
    if (!info->attrs[ETHTOOL_A_PRIVFLAGS_FLAGS]) {
        nl_set_err_attr_missing(info->extack, nullptr, ETHTOOL_A_PRIVFLAGS_FLAGS);
        nl_set_err_msg(info->extack, "missing attribute");
        return -EINVAL;
    }
    if (!ops->get_priv_flags || !ops->set_priv_flags || !ops->get_sset_count || !ops->get_strings)
        return -EOPNOTSUPP;
    return 1;
}

int ethnl_set_privflags(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    const nlattr* attr = info->attrs[ETHTOOL_A_PRIVFLAGS_FLAGS];
    bool compact;
    int ret = ethnl_bitset_is_compact(attr, &compact);
    if (ret < 0)
        return ret;
    unsigned int nflags = 0;
    const char (*names)[ETH_GSTRING_LEN] = nullptr;
    // Names are needed only to read a verbose request.
    ret = ethnl_get_priv_flags_info(dev, &nflags, compact ? nullptr : &names);
    // Returning directly leaks nothing, because the helper hands out a table only when it
    // succeeds.
    if (ret < 0)
        return ret;
    // The request is applied on top of the current word, so bits it does not touch keep their
    // value.
    u32 flags = dev->ethtool_ops->get_priv_flags(dev);
    bool mod = false;
    ret = ethnl_update_bitset32(&flags, nflags, attr, names, info->extack, &mod);
    // The driver is called only when a bit really changed. Any result that is not negative then
    // becomes 1, and an unchanged word gives 0.
    if (ret >= 0 && mod) {
        ret = dev->ethtool_ops->set_priv_flags(dev, flags);
        if (ret >= 0)
            ret = 1;
    } else if (ret >= 0) {
        ret = 0;
    }
    // Success and failure of the update both pass here, so the names are freed once. For a compact
    // request the pointer is still null and nothing happens.
    kfree(const_cast<char (*)[ETH_GSTRING_LEN]>(names));
    return ret;
}

}  // namespace

constinit const nla_policy ethnl_privflags_get_policy[ETHTOOL_A_PRIVFLAGS_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// The flags slot has no inner policy, so this table says only that it is nested; its contents are
// left to the bitset helpers.
constinit const nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
};

// The cleanup callback is what releases the name table after a GET; without it each reply would
// leak one.
constinit const ethnl_request_ops ethnl_privflags_request_ops = {
    .request_cmd = ETHTOOL_MSG_PRIVFLAGS_GET,
    .reply_cmd = ETHTOOL_MSG_PRIVFLAGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PRIVFLAGS_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(privflags_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_PRIVFLAGS_NTF,
    .prepare_data = privflags_prepare_data,
    .reply_size = privflags_reply_size,
    .fill_reply = privflags_fill_reply,
    .cleanup_data = privflags_cleanup_data,
    .set_validate = ethnl_set_privflags_validate,
    .set = ethnl_set_privflags,
};

}  // namespace orvek
