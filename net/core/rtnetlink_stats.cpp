// Link statistics messages: per-device counters selected by a filter mask,
// answered to get requests and dumps, and the switch of offloaded layer-3
// statistics with its notification to the statistics group.
//
// Every handler runs with the RTNL held.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "rtnetlink_internal.h"

namespace orvek {

namespace {

// Builds statistics messages about devices for get requests, dumps and notifications, and turns
// layer-3 offload statistics on or off. A get or dump validates its header and parses its masks
// into a filter table, from which one fill function writes the selected blocks; a notification
// fills that table itself. A single message is sized beforehand from the same table, so the size
// and fill functions have to change together. Only a dump may stop midway: it keeps its bucket,
// device, block and place inside the block in the callback's arguments and resumes there on the
// next call.
constexpr u32 FILTER_ALL = ~0u;

// Slot 0 holds the request's filter_mask, which picks the blocks of the message. A higher slot
// narrows the block of that number; the size and fill functions read just the one for
// IFLA_STATS_LINK_OFFLOAD_XSTATS.
struct rtnl_stats_dump_filters {
    // Indexed by attribute; index 0 unused.
    u32 mask[IFLA_STATS_MAX + 1];
};

// The mask rule makes the parser refuse a value with a bit outside 0xf: 0x5 passes, 0x10 fails the
// whole request.
constexpr nla_policy offload_filter_entry()
{
    nla_policy p{};
    p.kind = nla_kind_u32;
    p.rule = nla_rule_mask;
    p.mask = 0xf;
    return p;
}
// Bounds the switch to 0 or 1, so a value of 2 fails in the parser and rtnl_stats_set can treat
// what it reads as a plain on or off.
constexpr nla_policy l3_set_entry()
{
    return nla_policy{.kind = nla_kind_u8, .rule = nla_rule_max, .len = 0, .min = 0, .max = 1};
}

// The position in the table is the attribute number, so the rule has to stay at index 4, the place
// of the offload block's filter.
constexpr nla_policy rtnl_stats_get_policy_filters[IFLA_STATS_MAX + 1] = {
    {}, {}, {}, {}, offload_filter_entry(), {},
};
constexpr nla_policy make_filters_entry()
{
    nla_policy p{};
    p.kind = nla_kind_nested;
    p.len = IFLA_STATS_MAX;
    p.nested_policy = rtnl_stats_get_policy_filters;
    return p;
}
// Get and set requests share one attribute numbering but have a table each: index 1, the nested
// filters, has its rule here, and index 2, the layer-3 switch, has its rule in the set table.
constexpr nla_policy rtnl_stats_get_policy[IFLA_STATS_GETSET_MAX + 1] = {
    {},
    make_filters_entry(),
    {},
};
constexpr nla_policy rtnl_stats_set_policy[IFLA_STATS_GETSET_MAX + 1] = {
    {},
    {},
    l3_set_entry(),
};

// Decides whether a block is written in this pass. An idxattr of 0 admits every block in the mask;
// otherwise only the recorded one passes, so a dump resumed at block 3 skips 1 and 2. The fill
// function sets idxattr back to 0 once the recorded block is done, which lets 4 and 5 through in
// the same message.
bool stats_attr_valid(unsigned int mask, int attrid, int idxattr)
{
    return (mask & IFLA_STATS_FILTER_BIT(attrid)) && (!idxattr || idxattr == attrid);
}

// Both operations have to be present before either is used, because a positive answer here lets
// rtnl_offload_xstats_fill_ndo call ndo_get_offload_stats without a further test. The size
// estimate asks the same question, which keeps the two in step.
bool offload_cpu_hit_supported(const net_device* dev)
{
    const net_device_ops* ops = dev->netdev_ops;
    return ops && ops->ndo_has_offload_stats && ops->ndo_get_offload_stats &&
           ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT);
}

int rtnl_offload_xstats_fill_ndo(net_device* dev, int attr_id, sk_buff* skb)
{
    if (!offload_cpu_hit_supported(dev))
        return -ENODATA;
    nlattr* attr = nla_reserve(skb, attr_id, int(sizeof(rtnl_link_stats64)));
    if (!attr)
        return -EMSGSIZE;
    void* attr_data = nla_data(attr);
    // Reserved room holds whatever was in the buffer, so it is cleared first; a counter the driver
    // leaves alone is then reported as 0 and no stale memory reaches the reader.
    memset(attr_data, 0, sizeof(rtnl_link_stats64));
    int err = dev->netdev_ops->ndo_get_offload_stats(attr_id, dev, attr_data);
    // Counters the device turns out not to have leave no attribute.
    if (err == -ENODATA)
        nlmsg_trim(skb, attr);
    return err;
}

// Reports whether layer-3 statistics were requested and whether hardware is using them. The nest
// is written for a disabled device too, with both values 0, so this sub-attribute does not end in
// -ENODATA merely because the statistics are off.
int rtnl_offload_xstats_fill_hw_s_info(sk_buff* skb, net_device* dev, netlink_ext_ack* extack)
{
    nlattr* nest = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    if (!nest)
        return -EMSGSIZE;
    bool enabled = netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
    bool used = false;
    if (enabled) {
        // The null statistics pointer asks for the used state alone. A disabled device is not
        // queried at all, and used keeps its initial false.
        int err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr, &used, extack);
        if (err) {
            nla_nest_cancel(skb, nest);
            return err;
        }
    }
    nlattr* kind = nla_nest_start(skb, NETDEV_OFFLOAD_XSTATS_TYPE_L3 + 2);
    if (!kind || nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST, enabled) ||
        nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED, used)) {
        // Cancelling the outer nest cuts the buffer back to its start, which also removes the
        // inner nest and any value already put in it, so the inner one needs no cancel of its own.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, kind);
    nla_nest_end(skb, nest);
    return 0;
}

int rtnl_offload_xstats_fill_l3(sk_buff* skb, net_device* dev, netlink_ext_ack* extack)
{
    if (!netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3))
        return -ENODATA;
    nlattr* attr = nla_reserve(skb, IFLA_OFFLOAD_XSTATS_L3_STATS, int(sizeof(hw_stats64)));
    if (!attr)
        return -EMSGSIZE;
    bool used;
    return netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, static_cast<hw_stats64*>(nla_data(attr)),
                                     &used, extack);
}

// Fills the offload nest's sub-attributes from the one recorded in
// *prividx; -ENODATA when none was written.
int rtnl_offload_xstats_fill(sk_buff* skb, net_device* dev, int* prividx, u32 off_filter, netlink_ext_ack* extack)
{
    bool have_data = false;
    // Starts at the sub-attribute where an earlier dump message stopped, or at 1. The number is
    // recorded before each write, so when number 3 runs out of room, *prividx stays 3 and the next
    // message begins with it instead of repeating 1 and 2.
    for (int attr_id = *prividx ? *prividx : 1; attr_id <= IFLA_OFFLOAD_XSTATS_MAX; attr_id++) {
        if (!(off_filter & IFLA_STATS_FILTER_BIT(attr_id)))
            continue;
        *prividx = attr_id;
        int err;
        switch (attr_id) {
        case IFLA_OFFLOAD_XSTATS_CPU_HIT:
            err = rtnl_offload_xstats_fill_ndo(dev, attr_id, skb);
            break;
        case IFLA_OFFLOAD_XSTATS_HW_S_INFO:
            err = rtnl_offload_xstats_fill_hw_s_info(skb, dev, extack);
            break;
        default:
            err = rtnl_offload_xstats_fill_l3(skb, dev, extack);
            break;
        }
        // A sub-attribute the device does not have is passed over and the loop goes on; other
        // errors stop it with *prividx still naming the one that failed.
        if (err == -ENODATA)
            continue;
        if (err)
            return err;
        have_data = true;
    }
    if (!have_data)
        return -ENODATA;
    *prividx = 0;
    return 0;
}

// Upper estimate for the offload block, taken from the same filter bits the fill loop tests. An
// unavailable counter block still counts as an empty attribute of 4 bytes, which costs a little
// room and nothing else.
size_t rtnl_offload_xstats_get_size(const net_device* dev, u32 off_filter)
{
    size_t size = 0;
    if (off_filter & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_CPU_HIT))
        size += size_t(nla_total_size(offload_cpu_hit_supported(dev) ? int(sizeof(rtnl_link_stats64)) : 0));
    // The 24 bytes are two nest headers of 4 each and two u8 attributes, each taking 8 once its
    // 4-byte header and 1-byte value are padded.
    if (off_filter & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO))
        size += 24;
    if (off_filter & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_L3_STATS))
        size += size_t(nla_total_size(netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3)
                                          ? int(sizeof(hw_stats64))
                                          : 0));
    // The fill opens the nest before it knows whether anything goes in.
    size += size_t(nla_total_size(0));
    return size;
}

// The nest of a kind's statistics: the kind's own estimate, or just the
// nest when a kind that fills the block gives none.
size_t link_xstats_nest_size(const net_device* dev, const rtnl_link_ops* ops, int attr)
{
    if (!ops || !ops->put_link_xstats)
        return 0;
    // An estimate of 100 bytes gives 104 with its header, plus 4 more, 108 in all; a kind without
    // an estimate gets 8. Such a kind has to write nothing beyond that, or a single reply runs out
    // of room.
    const size_t inner = ops->link_xstats_size ? ops->link_xstats_size(dev, attr) : 0;
    return size_t(nla_total_size(int(inner))) + size_t(nla_total_size(0));
}

// The slave block is written by the master's kind, not the device's own, so its size has to come
// from the master's operations. Null when there is no master or its kind has no operations, which
// link_xstats_nest_size turns into 0.
const rtnl_link_ops* master_link_ops(const net_device* dev)
{
    net_device* master = netdev_master_upper_dev_get(const_cast<net_device*>(dev));
    return master ? master->rtnl_link_ops : nullptr;
}

// Whether a kind's statistics selected by the mask need more than one
// attribute's 16-bit length can carry (a bridge with a long VLAN list):
// no single message holds them, and only a dump, which continues inside
// the block in its next message, can send them. The margin covers the
// room the block keeps for padding before its 64-bit records.
bool link_xstats_past_attr_limit(const net_device* dev, unsigned int filter_mask)
{
    // The limit is 65535 - 8 = 65527. A kind's estimate of 65516 makes a nest size of 65520 + 4 =
    // 65524 and fits; 65517 is padded to 65524 + 4 = 65528 and does not.
    const size_t limit = 0xffff - 2 * size_t(NLA_HDRLEN);
    return (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, 0) &&
            link_xstats_nest_size(dev, dev->rtnl_link_ops, IFLA_STATS_LINK_XSTATS) > limit) ||
           (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, 0) &&
            link_xstats_nest_size(dev, master_link_ops(dev), IFLA_STATS_LINK_XSTATS_SLAVE) > limit);
}

// Payload size for a single message, with idxattr fixed at 0 because a get or a notification
// always starts from the first block. A block added to rtnl_fill_statsinfo needs its term here, or
// the fill fails with -EMSGSIZE and the get handler warns.
size_t if_nlmsg_stats_size(const net_device* dev, const rtnl_stats_dump_filters* filters)
{
    size_t size = NLMSG_ALIGN(sizeof(if_stats_msg));
    unsigned int filter_mask = filters->mask[0];
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, 0))
        size += size_t(nla_total_size(int(sizeof(rtnl_link_stats64))));
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, 0))
        size += link_xstats_nest_size(dev, dev->rtnl_link_ops, IFLA_STATS_LINK_XSTATS);
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, 0))
        size += link_xstats_nest_size(dev, master_link_ops(dev), IFLA_STATS_LINK_XSTATS_SLAVE);
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0))
        size += rtnl_offload_xstats_get_size(dev, filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS]);
    if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, 0)) {
        size += size_t(nla_total_size(0));
        rcu_read_guard rcu;
        // Every family the fill asks opens a nest, sized or not.
        for (rtnl_af_ops& af : list_entries<&rtnl_af_ops::list>(rtnl_af_ops_list()))
            if (af.stats_af_size)
                size += size_t(nla_total_size(int(af.stats_af_size(dev)))) + size_t(nla_total_size(0));
            else if (af.put_stats_af)
                size += size_t(nla_total_size(0));
    }
    return size;
}

int put_link_xstats(sk_buff* skb, net_device* dev, const rtnl_link_ops* ops, int attr, int* prividx)
{
    nlattr* nest = nla_nest_start_noflag(skb, attr);
    if (!nest)
        return -EMSGSIZE;
    int err = ops->put_link_xstats(skb, dev, prividx, attr);
    // Closed even on failure, so that a dump may continue inside it.
    nla_nest_end(skb, nest);
    return err;
}

// Writes one message for one device, or the part of it that idxattr and prividx still leave to do.
// Both are read on entry as the place to resume and updated as blocks start and finish. Returns 0
// for a finished message; on an error the message is either cancelled or, in a dump that advanced
// inside a block, closed with what it holds.
int rtnl_fill_statsinfo(sk_buff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
                        const rtnl_stats_dump_filters* filters, int* idxattr, int* prividx,
                        netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    (void)change;
    unsigned int filter_mask = filters->mask[0];
    // The entry value is kept so that the failure path can tell whether this call moved forward
    // inside a block.
    int s_prividx = *prividx;
    int err = 0;
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, int(sizeof(if_stats_msg)), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ifsm = static_cast<if_stats_msg*>(nlmsg_data(nlh));
    ifsm->family = AF_UNSPEC;
    ifsm->pad1 = 0;
    ifsm->pad2 = 0;
    ifsm->ifindex = u32(dev->ifindex);
    ifsm->filter_mask = filter_mask;

    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
        nlattr* attr = nla_reserve(skb, IFLA_STATS_LINK_64, int(sizeof(rtnl_link_stats64)));
        if (!attr) {
            err = -EMSGSIZE;
            goto nla_put_failure;
        }
        // Netlink aligns attribute data to 4 bytes only, so the 64-bit counters are gathered in a
        // local and copied over as bytes.
        rtnl_link_stats64 s;
        dev_get_stats(dev, &s);
        memcpy(nla_data(attr), &s, sizeof(s));
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, *idxattr)) {
        const rtnl_link_ops* ops = dev->rtnl_link_ops;
        if (ops && ops->put_link_xstats) {
            *idxattr = IFLA_STATS_LINK_XSTATS;
            // The kind's callback owns prividx while it runs: it records its place there when the
            // room ends and has to leave it 0 on success, since it is not reset here and the next
            // block would take a leftover value as its own place to resume.
            err = put_link_xstats(skb, dev, ops, IFLA_STATS_LINK_XSTATS, prividx);
            if (err)
                goto nla_put_failure;
            *idxattr = 0;
        }
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr)) {
        // The master's kind describes the device as its port, so the callback comes from the
        // master while the device passed to it is still dev.
        net_device* master = netdev_master_upper_dev_get(dev);
        const rtnl_link_ops* ops = master ? master->rtnl_link_ops : nullptr;
        if (ops && ops->put_link_xstats) {
            *idxattr = IFLA_STATS_LINK_XSTATS_SLAVE;
            err = put_link_xstats(skb, dev, ops, IFLA_STATS_LINK_XSTATS_SLAVE, prividx);
            if (err)
                goto nla_put_failure;
            *idxattr = 0;
        }
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
        u32 off_filter = filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS];
        *idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
        nlattr* attr = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
        if (!attr) {
            err = -EMSGSIZE;
            goto nla_put_failure;
        }
        // A recorded sub-attribute past the last means none is left.
        if (*prividx <= IFLA_OFFLOAD_XSTATS_MAX)
            err = rtnl_offload_xstats_fill(skb, dev, prividx, off_filter, extack);
        else
            err = -ENODATA;
        // An offload block with nothing in it is removed rather than sent empty, and -ENODATA is
        // then cleared so that a device without these counters still gets the rest of its message.
        if (err == -ENODATA)
            nla_nest_cancel(skb, attr);
        else
            nla_nest_end(skb, attr);
        if (err && err != -ENODATA)
            goto nla_put_failure;
        err = 0;
        *idxattr = 0;
        *prividx = 0;
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
        *idxattr = IFLA_STATS_AF_SPEC;
        nlattr* attr = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
        if (!attr) {
            err = -EMSGSIZE;
            goto nla_put_failure;
        }
        // Guards the walk of the address family list. It is held across the put_stats_af calls, so
        // those callbacks must not sleep; leaving through the failure label releases it as well.
        rcu_read_guard rcu;
        for (rtnl_af_ops& af : list_entries<&rtnl_af_ops::list>(rtnl_af_ops_list())) {
            if (!af.put_stats_af)
                continue;
            nlattr* af_nest = nla_nest_start_noflag(skb, af.family);
            if (!af_nest) {
                err = -EMSGSIZE;
                goto nla_put_failure;
            }
            err = af.put_stats_af(skb, dev);
            // A family with nothing to report loses its nest and the walk goes on. The -ENODATA
            // may remain in err after the last family, which is why the function returns a literal
            // 0 at its end.
            if (err == -ENODATA) {
                nla_nest_cancel(skb, af_nest);
                continue;
            }
            if (err < 0)
                goto nla_put_failure;
            nla_nest_end(skb, af_nest);
        }
        nla_nest_end(skb, attr);
        *idxattr = 0;
    }
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    // Keep what was written when a dump will continue inside the attribute.
    if ((flags & NLM_F_MULTI) && s_prividx != *prividx)
        nlmsg_end(skb, nlh);
    else
        nlmsg_cancel(skb, nlh);
    return err;
}

// The length test comes first and applies to every caller, because the header fields are read
// right after it. The remaining tests bind only strict requests; a dump covers all devices, so
// there an ifindex is an error.
int rtnl_valid_stats_req(const nlmsghdr* nlh, bool strict_check, bool is_dump, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(if_stats_msg)))) {
        nl_set_err_msg(extack, "Invalid header for stats dump");
        return -EINVAL;
    }
    if (!strict_check)
        return 0;
    const auto* ifsm = static_cast<const if_stats_msg*>(nlmsg_data(nlh));
    if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
        nl_set_err_msg(extack, "Invalid values in header for stats dump request");
        return -EINVAL;
    }
    // Refuses bits above the last known attribute. With 5 as the highest number the bound is 1 <<
    // 5 = 32, so 0x1f passes and 0x20 does not.
    if (ifsm->filter_mask >= IFLA_STATS_FILTER_BIT(IFLA_STATS_MAX + 1)) {
        nl_set_err_msg(extack, "Invalid stats requested through filter mask");
        return -EINVAL;
    }
    return 0;
}

int rtnl_stats_get_parse_filters(nlattr* ifla_filters, rtnl_stats_dump_filters* filters,
                                 netlink_ext_ack* extack)
{
    nlattr* tb[IFLA_STATS_MAX + 1];
    int err = __nla_parse(tb, IFLA_STATS_MAX, static_cast<nlattr*>(nla_data(ifla_filters)), nla_len(ifla_filters),
                          rtnl_stats_get_policy_filters, nla_validate_strict, extack);
    if (err < 0)
        return err;
    // Copies each given filter into its slot; slots without one keep the all-ones default set by
    // the caller. A filter for a block that filter_mask does not select is an error, so slot 0 has
    // to be filled before this runs.
    for (int at = 1; at <= IFLA_STATS_MAX; at++) {
        if (!tb[at])
            continue;
        if (!(filters->mask[0] & IFLA_STATS_FILTER_BIT(at))) {
            nl_set_err_msg(extack, "Filtered attribute not enabled in filter_mask");
            return -EINVAL;
        }
        filters->mask[at] = nla_get_u32(tb[at]);
    }
    return 0;
}

int rtnl_stats_get_parse(const nlmsghdr* nlh, u32 filter_mask, rtnl_stats_dump_filters* filters,
                         netlink_ext_ack* extack)
{
    filters->mask[0] = filter_mask;
    for (int at = 1; at <= IFLA_STATS_MAX; at++)
        filters->mask[at] = FILTER_ALL;
    nlattr* tb[IFLA_STATS_GETSET_MAX + 1];
    int err = rtnl_nlmsg_parse(nlh, sizeof(if_stats_msg), tb, IFLA_STATS_GETSET_MAX, rtnl_stats_get_policy,
                               nla_validate_strict, extack);
    if (err < 0)
        return err;
    nlattr* ifla_filters = tb[IFLA_STATS_GETSET_FILTERS];
    if (!ifla_filters)
        return 0;
    return rtnl_stats_get_parse_filters(ifla_filters, filters, extack);
}

int rtnl_stats_get(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    int idxattr = 0, prividx = 0;
    int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
    if (err)
        return err;
    const auto* ifsm = static_cast<const if_stats_msg*>(nlmsg_data(nlh));
    if (!ifsm->ifindex)
        return -EINVAL;
    // The lookup takes no reference; the RTNL keeps the device in place until the reply is built,
    // and also keeps the size estimate and the fill looking at the same configuration.
    net_device* dev = __dev_get_by_index(net, int(ifsm->ifindex));
    if (!dev)
        return -ENODEV;
    if (!ifsm->filter_mask) {
        nl_set_err_msg(extack, "Filter mask must be set for stats get");
        return -EINVAL;
    }
    rtnl_stats_dump_filters filters;
    err = rtnl_stats_get_parse(nlh, ifsm->filter_mask, &filters, extack);
    if (err)
        return err;
    sk_buff* nskb = nlmsg_new(if_nlmsg_stats_size(dev, &filters), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_statsinfo(nskb, dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, &filters,
                              &idxattr, &prividx, extack);
    if (err < 0) {
        // The buffer covers the whole message; a statistics block too long
        // for one attribute is refused whatever the room.
        WARN_ON(err == -EMSGSIZE && !link_xstats_past_attr_limit(dev, filters.mask[0]));
        kfree_skb(nskb);
        return err;
    }
    // The reply buffer is handed over here, so it is freed in this function only on the failure
    // path above.
    return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// Walks the device index hash and returns the bytes written; a non-zero length brings another
// call. After the last bucket h stays at NETDEV_HASHENTRIES, so the following call adds nothing,
// returns 0 and ends the dump. The filters are parsed anew on each call, since they live on the
// stack.
int rtnl_stats_dump(sk_buff* skb, netlink_callback* cb)
{
    netlink_ext_ack* extack = cb->extack;
    int h, s_h = int(cb->args[0]);
    int s_idx = int(cb->args[1]);
    int s_idxattr = int(cb->args[2]);
    int s_prividx = int(cb->args[3]);
    struct net* net = sock_net(skb->sk);
    int idx = 0;
    int err = 0;

    // Taken before any message is written: the consistency check compares it with the previous
    // call's value and marks the message when the device list changed in between.
    cb->seq = net->dev_base_seq;
    err = rtnl_valid_stats_req(cb->nlh, cb->strict_check, true, extack);
    if (err)
        return err;
    const auto* ifsm = static_cast<const if_stats_msg*>(nlmsg_data(cb->nlh));
    u32 filter_mask = ifsm->filter_mask;
    if (!filter_mask) {
        nl_set_err_msg(extack, "Filter mask must be set for stats dump");
        return -EINVAL;
    }
    rtnl_stats_dump_filters filters;
    err = rtnl_stats_get_parse(cb->nlh, filter_mask, &filters, extack);
    if (err)
        return err;

    for (h = s_h; h < int(NETDEV_HASHENTRIES); h++, s_idx = 0) {
        idx = 0;
        // Devices are skipped by position within the bucket. A stop at the third device of bucket
        // 5 saves 5 and 2; the next call passes positions 0 and 1 and resumes at 2, and later
        // buckets start from 0 again.
        for (net_device& dev : hlist_entries<&net_device::index_hlist>(&net->dev_index_head[h])) {
            if (idx < s_idx)
                goto cont;
            err = rtnl_fill_statsinfo(skb, &dev, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
                                      NLM_F_MULTI, &filters, &s_idxattr, &s_prividx, extack);
            // A message that fits no empty buffer can never be sent.
            WARN_ON((err == -EMSGSIZE) && (skb->len == 0));
            if (err)
                goto out;
            s_prividx = 0;
            s_idxattr = 0;
            nl_dump_check_consistent(cb, nlmsg_hdr(skb));
        cont:
            idx++;
        }
    }
out:
    // Reached both at the end and when a fill fails. In the second case idx still names the failed
    // device, because it is raised only after a success, and the block and inner place say where
    // to go on with it.
    cb->args[3] = s_prividx;
    cb->args[2] = s_idxattr;
    cb->args[1] = idx;
    cb->args[0] = h;
    return int(skb->len);
}

}  // namespace

// Tells the RTNLGRP_STATS listeners the new state of the layer-3 statistics. The table starts
// zeroed rather than all ones, so the message carries the request and used flags alone and no
// counters. Port and sequence are 0 because it answers no request. The caller must hold the RTNL.
void rtnl_offload_xstats_notify(net_device* dev)
{
    rtnl_stats_dump_filters response_filters = {};
    struct net* net = dev_net(dev);
    int idxattr = 0, prividx = 0;
    ASSERT_RTNL();
    response_filters.mask[0] |= IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_OFFLOAD_XSTATS);
    response_filters.mask[IFLA_STATS_LINK_OFFLOAD_XSTATS] |= IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(if_nlmsg_stats_size(dev, &response_filters), GFP_KERNEL);
    if (skb) {
        err = rtnl_fill_statsinfo(skb, dev, RTM_NEWSTATS, 0, 0, 0, 0, &response_filters, &idxattr, &prividx,
                                  nullptr);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, RTNLGRP_STATS, nullptr, GFP_KERNEL);
            return;
        }
        kfree_skb(skb);
    }
    // When no message could be built, the error is set on the group's sockets instead, so
    // listeners learn that they missed a change and can query the state again.
    rtnl_set_sk_err(net, RTNLGRP_STATS, err);
}

namespace {

int rtnl_stats_set(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
    if (err)
        return err;
    const auto* ifsm = static_cast<const if_stats_msg*>(nlmsg_data(nlh));
    if (ifsm->family != AF_UNSPEC) {
        nl_set_err_msg(extack, "Address family should be AF_UNSPEC");
        return -EINVAL;
    }
    if (!ifsm->ifindex)
        return -EINVAL;
    net_device* dev = __dev_get_by_index(net, int(ifsm->ifindex));
    if (!dev)
        return -ENODEV;
    // A set request selects its work by attribute and not by mask, so a non-zero mask is refused,
    // whether or not the socket asked for strict checking.
    if (ifsm->filter_mask) {
        nl_set_err_msg(extack, "Filter mask must be 0 for stats set");
        return -EINVAL;
    }
    nlattr* tb[IFLA_STATS_GETSET_MAX + 1];
    err = rtnl_nlmsg_parse(nlh, sizeof(if_stats_msg), tb, IFLA_STATS_GETSET_MAX, rtnl_stats_set_policy,
                           nla_validate_strict, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]) {
        u8 req = nla_get_u8(tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]);
        if (req)
            err = netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, extack);
        else
            err = netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        // Asking for the state the device is already in succeeds without a notification; listeners
        // hear of actual changes only.
        if (err == -EALREADY)
            return 0;
        if (err)
            return err;
        rtnl_offload_xstats_notify(dev);
    }
    return 0;
}

}  // namespace

void rtnl_register_stats_requests()
{
    // Get has both a single and a dump handler, while set has no dump.
    rtnl_register(AF_UNSPEC, RTM_GETSTATS, rtnl_stats_get, rtnl_stats_dump, 0);
    rtnl_register(AF_UNSPEC, RTM_SETSTATS, rtnl_stats_set, nullptr, 0);
}

EXPORT_SYMBOL(rtnl_offload_xstats_notify);

}  // namespace orvek
