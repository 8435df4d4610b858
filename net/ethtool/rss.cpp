// The RSS message: the hash function, indirection table and hash key of
// the default receive-hashing context or of a numbered one.
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// The generic request with the context number added; base comes first because the callbacks cast
// between the two.
struct rss_req_info {
    ethnl_req_info base;
    u32 rss_context;
};

struct rss_reply_data {
    ethnl_reply_data base;
    u32 indir_size;
    u32 hkey_size;
    u32 hfunc;
    // Start of the single allocation that holds both the table and the key; this is the pointer to
    // free.
    u32* indir_table;
    // Points into the allocation at indir_table, just past the table, and must not be freed by
    // itself.
    u8* hkey;
};

int rss_parse_request(ethnl_req_info* req_base, nlattr** tb, netlink_ext_ack*)
{
    auto* req = reinterpret_cast<rss_req_info*>(req_base);
    // Without the attribute the field is left alone; a value of 0 selects the default context in
    // rss_prepare_data.
    if (tb[ETHTOOL_A_RSS_CONTEXT])
        req->rss_context = nla_get_u32(tb[ETHTOOL_A_RSS_CONTEXT]);
    return 0;
}

int rss_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* req = reinterpret_cast<const rss_req_info*>(req_base);
    auto* data = reinterpret_cast<rss_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh)
        return -EOPNOTSUPP;
    // A numbered context needs a callback of its own, so a driver with only get_rxfh can serve
    // just the default one.
    if (req->rss_context && !ops->get_rxfh_context)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // A driver without a size callback has no table or no key, and the size of 0 keeps that part
    // out of the reply.
    data->indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
    data->hkey_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
    {
        // The inner block ends the scope of these variables before out_ops, since C++ does not let
        // a goto jump past initialised variables into their scope. The u32 table goes first to
        // stay aligned: 128 entries and a 40-byte key take 552 bytes, with the key at offset 512.
        size_t total = size_t(data->indir_size) * sizeof(u32) + data->hkey_size;
        // Asks for at least one byte, so that a null result means a failed allocation and not an
        // empty one.
        u8* buf = static_cast<u8*>(kzalloc(total ? total : 1, GFP_KERNEL));
        if (!buf) {
            ret = -ENOMEM;
            goto out_ops;
        }
        data->indir_table = reinterpret_cast<u32*>(buf);
        data->hkey = buf + size_t(data->indir_size) * sizeof(u32);
        // A part of size zero is passed to the driver as null, not as a pointer to no bytes.
        u32* indir = data->indir_size ? data->indir_table : nullptr;
        u8* key = data->hkey_size ? data->hkey : nullptr;
        u8 hfunc = 0;
        if (req->rss_context)
            ret = ops->get_rxfh_context(dev, indir, key, &hfunc, req->rss_context);
        else
            ret = ops->get_rxfh(dev, indir, key, &hfunc);
        // On an error the buffer stays in the reply data and is left for rss_cleanup_data to free.
        if (ret == 0)
            data->hfunc = hfunc;
    }
out_ops:
    ethnl_ops_complete(dev);
    return ret;
}

int rss_reply_size(const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const rss_reply_data*>(reply_base);
    // Counts all three attributes even though rss_fill_reply may skip some, so this is an upper
    // bound.
    return nla_total_size(sizeof(u32)) + nla_total_size(int(sizeof(u32) * data->indir_size)) +
           nla_total_size(int(data->hkey_size));
}

int rss_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const rss_reply_data*>(reply_base);
    if ((data->hfunc && nla_put_u32(skb, ETHTOOL_A_RSS_HFUNC, data->hfunc)) ||
        (data->indir_size &&
         nla_put(skb, ETHTOOL_A_RSS_INDIR, int(sizeof(u32) * data->indir_size), data->indir_table)) ||
        (data->hkey_size && nla_put(skb, ETHTOOL_A_RSS_HKEY, int(data->hkey_size), data->hkey)))
        return -EMSGSIZE;
    return 0;
}

void rss_cleanup_data(ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<rss_reply_data*>(reply_base);
    // Frees the key too, as it lies in the same buffer. The pointers are cleared so that a second
    // call does no harm.
    kfree(data->indir_table);
    data->indir_table = nullptr;
    data->hkey = nullptr;
}

}  // namespace

constinit const nla_policy ethnl_rss_get_policy[ETHTOOL_A_RSS_CONTEXT + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_u32},
};

// Has no set callbacks and so no notification command. cleanup_data is needed because
// rss_prepare_data allocates.
constinit const ethnl_request_ops ethnl_rss_request_ops = {
    .request_cmd = ETHTOOL_MSG_RSS_GET,
    .reply_cmd = ETHTOOL_MSG_RSS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_RSS_HEADER,
    .req_info_size = sizeof(rss_req_info),
    .reply_data_size = sizeof(rss_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = rss_parse_request,
    .prepare_data = rss_prepare_data,
    .reply_size = rss_reply_size,
    .fill_reply = rss_fill_reply,
    .cleanup_data = rss_cleanup_data,
};

}  // namespace orvek
