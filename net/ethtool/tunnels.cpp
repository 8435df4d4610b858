// The tunnel information message: the UDP tunnel port tables a device
// offloads, for one device or every device of the namespace. The entries
// of a table come from the UDP tunnel offload core when it is loaded;
// without it the tables are reported empty.
#include "bitset.h"
#include "ethnl.h"

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/udp_tunnel.h>
#include <orvek/xarray.h>

namespace orvek {

// Hook through which the offload core supplies the entries of a table. While it is null, the two
// helpers below report a size of zero and write nothing, so a table still shows its size and
// tunnel types but has no entries.
constinit const struct udp_tunnel_nic_ops* udp_tunnel_nic_ops = nullptr;

namespace {

size_t udp_tunnel_nic_dump_size(net_device* dev, unsigned int table)
{
    return udp_tunnel_nic_ops ? udp_tunnel_nic_ops->dump_size(dev, table) : 0;
}

int udp_tunnel_nic_dump_write(net_device* dev, unsigned int table, sk_buff* skb)
{
    return udp_tunnel_nic_ops ? udp_tunnel_nic_ops->dump_write(dev, table, skb) : 0;
}

// Computes the room that ethnl_tunnel_info_fill_reply needs, and has to follow it step by step:
// any attribute added there must be counted here. It also reports the missing tunnel information
// to the requester, which the fill step does without a message.
int ethnl_tunnel_info_reply_size(const ethnl_req_info* req_base, netlink_ext_ack* extack)
{
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    net_device* dev = req_base->dev;
    const udp_tunnel_nic_info* info = dev->udp_tunnel_nic_info;
    if (!info) {
        nl_set_err_msg(extack, "device does not report tunnel offload info");
        return -EOPNOTSUPP;
    }
    size_t size = size_t(nla_total_size(0));
    for (unsigned i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES; i++) {
        // The first table without entries ends the list, so used tables must come first in the
        // array.
        if (!info->tables[i].n_entries)
            break;
        // The table's nest header takes 4 bytes and its size attribute 8; the types and the
        // entries are added below.
        size += size_t(nla_total_size(0) + nla_total_size(sizeof(u32)));
        u32 types = info->tables[i].tunnel_types;
        int ret = ethnl_bitset32_size(&types, nullptr, __ETHTOOL_UDP_TUNNEL_TYPE_CNT, udp_tunnel_type_names, compact);
        if (ret < 0)
            return ret;
        // Entry sizes come from the offload core, which alone knows the ports in use.
        size += size_t(ret) + udp_tunnel_nic_dump_size(dev, i);
    }
    // This table is not part of info->tables and is added after them, also when the loop found
    // none.
    if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
        u32 none = 0;
        int ret = ethnl_bitset32_size(&none, nullptr, __ETHTOOL_UDP_TUNNEL_TYPE_CNT, udp_tunnel_type_names, compact);
        if (ret < 0)
            return ret;
        // Besides the bitset this comes to 32 bytes: 4 for the table nest, 8 for the size, 4 for
        // the entry nest, 8 for the port (4 + 2, padded) and 8 for the type.
        size += size_t(nla_total_size(0) + nla_total_size(sizeof(u32)) + ret + nla_total_size(0) +
                       nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u32)));
    }
    return int(size);
}

// The table of the IANA VXLAN port that the device always offloads.
int ethnl_tunnel_info_put_iana_vxlan(sk_buff* skb, bool compact)
{
    nlattr* table = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
    if (!table)
        return -EMSGSIZE;
    // The table lists no tunnel types, as its only entry is fixed; the entry itself names the
    // VXLAN type.
    u32 none = 0;
    // The port attribute is sent in network byte order.
    be16 port = cpu_to_be16(IANA_VXLAN_UDP_PORT);
    nlattr* entry;
    if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, 1) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &none, nullptr, __ETHTOOL_UDP_TUNNEL_TYPE_CNT,
                           udp_tunnel_type_names, compact))
        goto err_cancel;
    entry = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY);
    if (!entry)
        goto err_cancel;
    if (nla_put(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT, sizeof(port), &port) ||
        nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE, ETHTOOL_UDP_TUNNEL_TYPE_VXLAN))
        goto err_cancel;
    nla_nest_end(skb, entry);
    nla_nest_end(skb, table);
    return 0;
// Cancelling the table also removes the entry nest inside it, so neither needs a label of its own.
err_cancel:
    nla_nest_cancel(skb, table);
    return -EMSGSIZE;
}

}  // namespace

// Writes the ports nest for req_base->dev, for a single reply as well as for each device of a
// dump. -EOPNOTSUPP comes before anything is written, and the dump relies on that code to tell a
// device without tunnel information from a full buffer.
int ethnl_tunnel_info_fill_reply(const ethnl_req_info* req_base, sk_buff* skb)
{
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    net_device* dev = req_base->dev;
    const udp_tunnel_nic_info* info = dev->udp_tunnel_nic_info;
    if (!info)
        return -EOPNOTSUPP;
    nlattr* ports = nla_nest_start(skb, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
    if (!ports)
        return -EMSGSIZE;
    for (unsigned i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES; i++) {
        if (!info->tables[i].n_entries)
            break;
        nlattr* table = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
        if (!table)
            goto err_cancel_ports;
        u32 types = info->tables[i].tunnel_types;
        // Any failure of the three steps ends as -EMSGSIZE, and cancelling the ports nest takes
        // the open table with it.
        if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, info->tables[i].n_entries) ||
            ethnl_put_bitset32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &types, nullptr, __ETHTOOL_UDP_TUNNEL_TYPE_CNT,
                               udp_tunnel_type_names, compact) ||
            udp_tunnel_nic_dump_write(dev, i, skb))
            goto err_cancel_ports;
        nla_nest_end(skb, table);
    }
    if ((info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) && ethnl_tunnel_info_put_iana_vxlan(skb, compact))
        goto err_cancel_ports;
    nla_nest_end(skb, ports);
    return 0;
err_cancel_ports:
    nla_nest_cancel(skb, ports);
    return -EMSGSIZE;
}

// Answers a request for one device. The header parser takes a reference to the device, which both
// exits below give back once the lock is dropped.
int ethnl_tunnel_info_doit(sk_buff*, genl_info* info)
{
    ethnl_req_info req_info = {};
    nlattr** tb = info->attrs;
    sk_buff* rskb = nullptr;
    void* reply_payload;
    int ret = ethnl_parse_header_dev_get(&req_info, tb[ETHTOOL_A_TUNNEL_INFO_HEADER], genl_info_net(info),
                                         info->extack, true);
    if (ret < 0)
        return ret;
    // Held over both the size and the fill step, so that changes made under this lock cannot make
    // the tables outgrow the computed size in between.
    rtnl_lock();
    ret = ethnl_tunnel_info_reply_size(&req_info, info->extack);
    if (ret < 0)
        goto err_unlock;
    rskb = ethnl_reply_init(size_t(ret + ETHNL_REPLY_HEADER_SIZE), req_info.dev, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY,
                            ETHTOOL_A_TUNNEL_INFO_HEADER, info, &reply_payload);
    if (!rskb) {
        ret = -ENOMEM;
        goto err_unlock;
    }
    ret = ethnl_tunnel_info_fill_reply(&req_info, rskb);
    if (ret) {
        // The message has not been sent yet and still belongs to this function.
        nlmsg_free(rskb);
        goto err_unlock;
    }
    // The reply is complete and no longer needs the device, so lock and reference go before the
    // message is sent.
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    genlmsg_end(rskb, reply_payload);
    ret = genlmsg_reply(rskb, info);
    // A positive result of the send is success too and is turned into zero.
    return ret > 0 ? 0 : ret;
err_unlock:
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

namespace {

// The dump's state in the callback's context: the request's flags and the
// next device index.
struct ethnl_tunnel_info_dump_ctx {
    // Only the flags last between calls; dev is set for one fill at a time and is null otherwise.
    ethnl_req_info req_info;
    unsigned long pos_ifindex;
};
// The context is a fixed buffer inside the callback, and a larger struct would overwrite what
// follows it.
static_assert(sizeof(ethnl_tunnel_info_dump_ctx) <= sizeof(netlink_callback::ctx));

ethnl_tunnel_info_dump_ctx* tunnel_dump_ctx(netlink_callback* cb)
{
    return reinterpret_cast<ethnl_tunnel_info_dump_ctx*>(cb->ctx);
}

}  // namespace

int ethnl_tunnel_info_start(netlink_callback* cb)
{
    const genl_info* info = genl_info_dump(cb);
    ethnl_tunnel_info_dump_ctx* ctx = tunnel_dump_ctx(cb);
    *ctx = {};
    int ret = ethnl_parse_header_dev_get(&ctx->req_info, info->attrs[ETHTOOL_A_TUNNEL_INFO_HEADER],
                                         sock_net(cb->skb->sk), cb->extack, false);
    // A dump covers every device of the namespace.
    ethnl_parse_header_dev_put(&ctx->req_info);
    // The reference has just been returned, so the pointer must not stay in the context;
    // ethnl_tunnel_info_dumpit fills it in per device.
    ctx->req_info.dev = nullptr;
    return ret;
}

// Writes one message per device until the devices or the buffer run out. pos_ifindex moves on only
// after a device is finished or skipped, so the device that did not fit comes first in the next
// call.
int ethnl_tunnel_info_dumpit(sk_buff* skb, netlink_callback* cb)
{
    ethnl_tunnel_info_dump_ctx* ctx = tunnel_dump_ctx(cb);
    struct net* net = sock_net(skb->sk);
    int ret = 0;
    rtnl_lock();
    for (;;) {
        unsigned long index = ctx->pos_ifindex;
        // xa_find moves index to the entry it found. With devices 1, 2 and 5, a search from 3
        // returns device 5 with index 5, and the position becomes 6.
        auto* dev = static_cast<net_device*>(xa_find(&net->dev_by_index, &index, ULONG_MAX, XA_PRESENT));
        if (!dev)
            break;
        void* ehdr = ethnl_dump_put(skb, cb, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY);
        if (!ehdr) {
            ret = -EMSGSIZE;
            break;
        }
        ret = ethnl_fill_reply_header(skb, dev, ETHTOOL_A_TUNNEL_INFO_HEADER);
        if (ret < 0) {
            genlmsg_cancel(skb, ehdr);
            break;
        }
        ctx->req_info.dev = dev;
        ret = ethnl_tunnel_info_fill_reply(&ctx->req_info, skb);
        ctx->req_info.dev = nullptr;
        if (ret < 0) {
            // Cancelling takes back the header too, so a skipped device leaves no trace in the
            // dump.
            genlmsg_cancel(skb, ehdr);
            if (ret != -EOPNOTSUPP)
                break;
            ret = 0;  // no tunnel information: the device is skipped
        } else {
            genlmsg_end(skb, ehdr);
        }
        ctx->pos_ifindex = index + 1;
    }
    rtnl_unlock();
    // A full buffer with finished messages in it is progress: the positive length asks for another
    // call. With an empty buffer not even one device fits, and the error goes out.
    if (ret == -EMSGSIZE && skb->len)
        return int(skb->len);
    return ret;
}

// Shared shape of a request that has only a header; other options travel in the header's flags.
constinit const nla_policy ethnl_tunnel_info_get_policy[ETHTOOL_A_TUNNEL_INFO_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

EXPORT_SYMBOL(udp_tunnel_nic_ops);

}  // namespace orvek
