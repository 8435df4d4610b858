// The string-set message: the fixed sets of the system and the per-device
// sets of one device, with or without their names. The only message that
// may name no device.
#include "ethnl.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// State of one string set while a reply is built. strset_prepare_data copies the shared table into
// it, strset_prepare_set replaces the count and names with what the driver or PHY reports, and the
// size and fill steps only read it. strings may point at the shared table or at memory of this
// reply; free_strings tells the two apart.
struct strset_info {
    bool per_dev;
    bool free_strings;  // the reply owns strings
    u32 count;
    const char (*strings)[ETH_GSTRING_LEN];
};

// base has to stay first, since the callbacks receive an ethnl_req_info pointer and cast it to
// this type. req_ids holds one bit per set id; zero means that the request named no set.
struct strset_req_info {
    ethnl_req_info base;
    u32 req_ids;
    bool counts_only;
};

// Indexed by set id, and laid out with base first for the same kind of cast.
struct strset_reply_data {
    ethnl_reply_data base;
    strset_info sets[ETH_SS_COUNT];
};

// Covers the entries inside the string-sets nest, each a nest of its own; get_stringset_policy
// then covers the id within one entry.
constinit const nla_policy strset_stringsets_policy[ETHTOOL_A_STRINGSETS_STRINGSET + 1] = {
    {},
    {.kind = nla_kind_nested},
};

constinit const nla_policy get_stringset_policy[ETHTOOL_A_STRINGSET_ID + 1] = {
    {},
    {.kind = nla_kind_u32},
};

// The prepare, size and fill steps all ask this one function, so they agree on which sets the
// reply holds. Named ids win; with none named, a device gets its per-device sets, and a request
// without a device gets the fixed sets that have names.
bool strset_include(const strset_req_info* info, const strset_reply_data* data, u32 id)
{
    // With req_ids 0b1010, sets 1 and 3 are included, whether or not there is a device.
    if (info->req_ids)
        return info->req_ids & (1u << id);
    bool per_dev = data->sets[id].per_dev;
    if (data->base.dev)
        return per_dev;
    return !per_dev && data->sets[id].strings;
}

int strset_get_id(const nlattr* nest, u32* val, netlink_ext_ack* extack)
{
    nlattr* tb[ETHTOOL_A_STRINGSET_ID + 1];
    int ret = nla_parse_nested(tb, ETHTOOL_A_STRINGSET_ID, nest, get_stringset_policy, extack);
    if (ret < 0)
        return ret;
    // The policy checks the type of an id that is present; its absence has to be caught here,
    // before nla_get_u32 reads through the pointer.
    if (!tb[ETHTOOL_A_STRINGSET_ID]) {
        nl_set_err_attr_missing(extack, nest, ETHTOOL_A_STRINGSET_ID);
        nl_set_err_msg(extack, "missing attribute");
        return -EINVAL;
    }
    *val = nla_get_u32(tb[ETHTOOL_A_STRINGSET_ID]);
    return 0;
}

// Folds the listed ids into req_ids. A missing or empty nest adds no bit, and strset_include falls
// back to its defaults as long as req_ids is zero.
int strset_parse_request(ethnl_req_info* req_base, nlattr** tb, netlink_ext_ack* extack)
{
    auto* data = reinterpret_cast<strset_req_info*>(req_base);
    const nlattr* nest = tb[ETHTOOL_A_STRSET_STRINGSETS];
    if (!nest)
        return 0;
    int ret = __nla_validate(static_cast<const nlattr*>(nla_data(nest)), nla_len(nest), ETHTOOL_A_STRINGSETS_STRINGSET,
                             strset_stringsets_policy, nla_validate_strict, extack);
    if (ret < 0)
        return ret;
    data->counts_only = tb[ETHTOOL_A_STRSET_COUNTS_ONLY] != nullptr;
    const nlattr* attr;
    int rem;
    nla_for_each_nested(attr, nest, rem)
    {
        if (WARN_ONCE(nla_type(attr) != ETHTOOL_A_STRINGSETS_STRINGSET,
                      "unexpected attrtype %u in ETHTOOL_A_STRSET_STRINGSETS\n", unsigned(nla_type(attr))))
            return -EINVAL;
        // nla_type() masks the flag bits off, so the nested flag is read from the raw field.
        if (!(attr->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr(extack, attr, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        u32 id;
        ret = strset_get_id(attr, &id, extack);
        if (ret < 0)
            return ret;
        // Bounds both the shift below and the later use of the id as an index into sets.
        if (id >= ETH_SS_COUNT) {
            nl_set_err_msg_attr(extack, attr, "unknown string set id");
            return -EOPNOTSUPP;
        }
        // A repeated id sets the same bit again and changes nothing; ids 0 and 2 give 0b101.
        data->req_ids |= 1u << id;
    }
    return 0;
}

// Frees the arrays that strset_prepare_set allocated and leaves the shared names alone. Clearing
// the pointer, count and flag lets a second call find nothing to free, which matters because a
// failed prepare already calls this itself.
void strset_cleanup_data(ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<strset_reply_data*>(reply_base);
    for (strset_info& set : data->sets) {
        if (set.free_strings) {
            kfree(const_cast<char(*)[ETH_GSTRING_LEN]>(set.strings));
            set.strings = nullptr;
            set.count = 0;
            set.free_strings = false;
        }
    }
}

// Fetches the count of one per-device set and, unless only counts are wanted, its names. An error
// or a zero from the count callback gives an empty set and success, so one unsupported set does
// not fail the whole request; only -ENOMEM does.
int strset_prepare_set(strset_info* info, net_device* dev, unsigned id, bool counts_only)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    const ethtool_phy_ops* phy_ops = ethtool_get_phy_ops();
    int ret;
    // The same source must give the count and the names, or the buffer would be sized by one and
    // filled by the other.
    bool from_phy = id == ETH_SS_PHY_STATS && ethtool_phy_stats_from_phy(dev);
    if (from_phy)
        ret = phy_ops->get_sset_count ? phy_ops->get_sset_count(static_cast<phy_device*>(dev->phydev)) : -EOPNOTSUPP;
    else if (ops->get_sset_count && ops->get_strings)
        ret = ops->get_sset_count(dev, int(id));
    else
        ret = -EOPNOTSUPP;
    if (ret <= 0) {
        info->count = 0;
        return 0;
    }
    unsigned count = unsigned(ret);
    if (!counts_only) {
        if (count > 0x7ffffff)
            return -ENOMEM;
        // The callbacks below are passed no length, so the buffer must have a slot for each of the
        // count names they were just asked about.
        auto* strings = static_cast<char(*)[ETH_GSTRING_LEN]>(kcalloc(count, ETH_GSTRING_LEN, GFP_KERNEL));
        if (!strings)
            return -ENOMEM;
        if (from_phy)
            phy_ops->get_strings(static_cast<phy_device*>(dev->phydev), reinterpret_cast<u8*>(strings));
        else
            ops->get_strings(dev, id, reinterpret_cast<u8*>(strings));
        info->strings = strings;
        // From here on strset_cleanup_data owns the array, also when a later set fails.
        info->free_strings = true;
    }
    info->count = count;
    return 0;
}

int strset_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* req_info = reinterpret_cast<const strset_req_info*>(req_base);
    auto* data = reinterpret_cast<strset_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    // Every entry is reset before anything can fail, so the error path may run the cleanup even
    // when no set has been prepared yet.
    for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
        data->sets[i].per_dev = ethtool_ssets[i].per_dev;
        data->sets[i].free_strings = false;
        data->sets[i].count = ethtool_ssets[i].count;
        data->sets[i].strings = ethtool_ssets[i].strings;
    }
    if (!dev) {
        for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
            // Without a device, a named per-device set is an error rather than an empty set. info
            // may be null, in which case only the error code is returned.
            if ((req_info->req_ids & (1u << i)) && data->sets[i].per_dev) {
                if (info)
                    nl_set_err_msg(info->extack, "requested per device strings without dev");
                return -EINVAL;
            }
        }
        return 0;
    }
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto err_strset;
    for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
        // Fixed sets already have their count and names from the table and need no call into the
        // driver.
        if (!strset_include(req_info, data, i) || !data->sets[i].per_dev)
            continue;
        ret = strset_prepare_set(&data->sets[i], dev, i, req_info->counts_only);
        if (ret < 0)
            goto err_ops;
    }
    ethnl_ops_complete(dev);
    return 0;
// A failure inside the loop undoes both steps; a failed ethnl_ops_begin enters one label lower, as
// there is nothing to complete.
err_ops:
    ethnl_ops_complete(dev);
err_strset:
    strset_cleanup_data(reply_base);
    return ret;
}

// One set's size: its id and count, and its names unless counts only.
int strset_set_size(const strset_info* info, bool counts_only)
{
    // Mirrors strset_fill_set, which writes no nest for an empty set.
    if (info->count == 0)
        return 0;
    // The id and the count take 8 bytes each, a 4-byte header and 4 bytes of data; the nest header
    // brings the set to 20.
    if (counts_only)
        return nla_total_size(2 * nla_total_size(sizeof(u32)));
    int len = 0;
    for (u32 i = 0; i < info->count; i++) {
        const char* name = info->strings[i];
        // For the name "abc" the index takes 8 bytes, the value with its terminator 8 and the nest
        // header 4, so 20 in all.
        len += nla_total_size(nla_total_size(sizeof(u32)) +
                              nla_total_size(int(strnlen(name, ETH_GSTRING_LEN)) + 1));
    }
    // The nest, the id and the count, and the strings nest.
    return nla_total_size(2 * nla_total_size(sizeof(u32)) + nla_total_size(len));
}

int strset_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* req_info = reinterpret_cast<const strset_req_info*>(req_base);
    auto* data = reinterpret_cast<const strset_reply_data*>(reply_base);
    int len = 0;
    for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req_info, data, i))
            continue;
        int ret = strset_set_size(&data->sets[i], req_info->counts_only);
        if (ret < 0)
            return ret;
        len += ret;
    }
    return nla_total_size(len);
}

int strset_fill_string(sk_buff* skb, const strset_info* set_info, u32 idx)
{
    nlattr* string_attr = nla_nest_start(skb, ETHTOOL_A_STRINGS_STRING);
    if (!string_attr)
        return -EMSGSIZE;
    const char* value = set_info->strings[idx];
    // A name may fill its whole slot without a terminator, so the length is bounded here and the
    // zero byte is added by hand after the copy.
    size_t len = strnlen(value, ETH_GSTRING_LEN);
    nlattr* name = nullptr;
    if (nla_put_u32(skb, ETHTOOL_A_STRING_INDEX, idx) ||
        !(name = nla_reserve(skb, ETHTOOL_A_STRING_VALUE, int(len + 1)))) {
        nla_nest_cancel(skb, string_attr);
        return -EMSGSIZE;
    }
    memcpy(nla_data(name), value, len);
    static_cast<char*>(nla_data(name))[len] = '\0';
    nla_nest_end(skb, string_attr);
    return 0;
}

int strset_fill_set(sk_buff* skb, const strset_info* set_info, u32 id, bool counts_only)
{
    // A fixed set without names can only get here by being named in the request, and it fails the
    // reply. A per-device set with nothing to report is left out quietly below.
    if (!set_info->per_dev && !set_info->strings)
        return -EOPNOTSUPP;
    if (!set_info->count)
        return 0;
    nlattr* stringset_attr = nla_nest_start(skb, ETHTOOL_A_STRINGSETS_STRINGSET);
    if (!stringset_attr)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_STRINGSET_ID, id) || nla_put_u32(skb, ETHTOOL_A_STRINGSET_COUNT, set_info->count))
        goto nla_put_failure;
    if (!counts_only) {
        nlattr* strings_attr = nla_nest_start(skb, ETHTOOL_A_STRINGSET_STRINGS);
        if (!strings_attr)
            goto nla_put_failure;
        for (u32 i = 0; i < set_info->count; i++)
            if (strset_fill_string(skb, set_info, i))
                goto nla_put_failure;
        nla_nest_end(skb, strings_attr);
    }
    nla_nest_end(skb, stringset_attr);
    return 0;
// Cancelling the outer nest trims the message back to its start, which also drops a strings nest
// still open inside it.
nla_put_failure:
    nla_nest_cancel(skb, stringset_attr);
    return -EMSGSIZE;
}

int strset_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* req_info = reinterpret_cast<const strset_req_info*>(req_base);
    auto* data = reinterpret_cast<const strset_reply_data*>(reply_base);
    nlattr* nest = nla_nest_start(skb, ETHTOOL_A_STRSET_STRINGSETS);
    if (!nest)
        return -EMSGSIZE;
    // Walks the sets in the same order and with the same filter as strset_reply_size; a failing
    // set removes the whole nest, so no partial list is left behind.
    for (u32 i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req_info, data, i))
            continue;
        int ret = strset_fill_set(skb, &data->sets[i], i, req_info->counts_only);
        if (ret < 0) {
            nla_nest_cancel(skb, nest);
            return ret == -EMSGSIZE ? -EMSGSIZE : ret;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

}  // namespace

// Entries are positional: header, string sets, counts-only flag. The string-sets nest has no inner
// policy here because strset_parse_request validates its contents itself.
constinit const nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_flag},
};

// allow_nodev_do goes with the branch of strset_prepare_data that handles a null device, and
// cleanup_data is needed because a reply may own name arrays.
constinit const ethnl_request_ops ethnl_strset_request_ops = {
    .request_cmd = ETHTOOL_MSG_STRSET_GET,
    .reply_cmd = ETHTOOL_MSG_STRSET_GET_REPLY,
    .hdr_attr = ETHTOOL_A_STRSET_HEADER,
    .req_info_size = sizeof(strset_req_info),
    .reply_data_size = sizeof(strset_reply_data),
    .allow_nodev_do = true,
    .set_ntf_cmd = 0,
    .parse_request = strset_parse_request,
    .prepare_data = strset_prepare_data,
    .reply_size = strset_reply_size,
    .fill_reply = strset_fill_reply,
    .cleanup_data = strset_cleanup_data,
};

}  // namespace orvek
