// The AF_INET6 route messages: RTM_NEWROUTE and RTM_DELROUTE turned into route requests,
// RTM_GETROUTE answered by a real lookup, one route written as a route message (for replies,
// dumps and notifications), and the notifications to RTNLGRP_IPV6_ROUTE.
//
// RTM_NEWROUTE and RTM_DELROUTE run under the RTNL; RTM_GETROUTE requests run without it, their
// lookups and the fill under RCU.
#include <orvek/addrconf.h>
#include <orvek/addrconf_abi.h>
#include <orvek/cred.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nexthop.h>
#include <orvek/nlattr.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/route_abi.h>
#include <orvek/rtm_getroute.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

// RTA_EXPIRES in seconds: this value means no expiry, larger ones are capped.
constexpr u32 RTA_EXPIRES_NONE = 0xFFFFFFFF;
constexpr u32 RTA_EXPIRES_MAX = 21474836;
// A reply buffer has this fixed size, while notifications are sized with rt6_nlmsg_size. A route
// whose message does not fit in it makes rt6_fill_node return -EMSGSIZE, and the request fails
// with that.
constexpr unsigned int RT6_GETROUTE_REPLY_SIZE = 3840;
// The metric of a route request that names none.
constexpr u32 RT6_PRIO_USER = 1024;

constexpr nla_policy NONE = {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy U8 = {.kind = nla_kind_u8, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy U16 = {.kind = nla_kind_u16, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy U32 = {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy NEST = {.kind = nla_kind_nested, .rule = 0, .len = 0};
// The length of 16 is what lets rtm_to_fib6_config copy a gateway or a preferred source without
// measuring the attribute. RTA_DST and RTA_SRC use NONE instead, because they may be shorter and
// are checked against the prefix length in code.
constexpr nla_policy ADDR = {.kind = nla_kind_unspec, .rule = 0, .len = 16, .strict_start_type = 0};
constexpr nla_policy MP = {.kind = nla_kind_unspec, .rule = 0, .len = 8, .strict_start_type = 0};

// Types from RTA_NH_ID on are checked strictly even in a liberal parse.
constinit const nla_policy rtm_ipv6_policy[RTA_MAX + 1] = {
    {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = RTA_NH_ID},
    NONE,  // 1 RTA_DST
    NONE,  // 2 RTA_SRC
    U32,   // 3 RTA_IIF
    U32,   // 4 RTA_OIF
    ADDR,  // 5 RTA_GATEWAY
    U32,   // 6 RTA_PRIORITY
    ADDR,  // 7 RTA_PREFSRC
    NEST,  // 8 RTA_METRICS
    MP,    // 9 RTA_MULTIPATH
    NONE,  // 10
    NONE,  // 11
    NONE,  // 12
    NONE,  // 13
    NONE,  // 14
    U32,   // 15 RTA_TABLE
    U32,   // 16 RTA_MARK
    NONE,  // 17
    NONE,  // 18 RTA_VIA (refused by the parser)
    NONE,  // 19
    U8,    // 20 RTA_PREF
    U16,   // 21 RTA_ENCAP_TYPE
    NEST,  // 22 RTA_ENCAP
    U32,   // 23 RTA_EXPIRES
    NONE,  // 24
    U32,   // 25 RTA_UID
    NONE,  // 26
    U8,    // 27 RTA_IP_PROTO
    U16,   // 28 RTA_SPORT
    U16,   // 29 RTA_DPORT
    U32,   // 30 RTA_NH_ID
};

// The result goes into bits 27 and 28 of the route flags. The value 2 would fit there but becomes
// 0, as does anything from 4 up, so the shift in rtm_to_fib6_config cannot reach bit 29 or above.
u8 rt6_pref_of(u8 pref)
{
    // High and low are kept; anything else is medium.
    return (pref == 1 || pref == 3) ? pref : 0;
}

// Shared by add and delete. The pointers fc_mx, fc_mp and fc_nlinfo.nlh lead into the message
// itself, so cfg must not be used after the message is gone. On an error cfg may be untouched or
// half filled, and both callers drop it.
int rtm_to_fib6_config(sk_buff* skb, nlmsghdr* nlh, fib6_config* cfg, netlink_ext_ack* extack)
{
    // The fixed header must be known to be complete before rtm is read and before the attributes
    // behind it are located.
    if (int(nlh->nlmsg_len) < RTM_MSG_MIN) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv6_policy, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
    if (rtm->rtm_tos) {
        nl_set_err_msg(extack, "Invalid dsfield (tos): option not available for IPv6");
        return -EINVAL;
    }
    // Zeroing gives absent attributes a definite meaning: interface 0, metric 0, no nexthop id, no
    // multipath block. Later steps such as inet6_rtm_newroute and ip6_route_info_create test for
    // exactly these zeros.
    memset(cfg, 0, sizeof(*cfg));
    // The header has one byte for the table. RTA_TABLE replaces this value further down, so a
    // table such as 1000 can be named through the attribute only.
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_src_len = rtm->rtm_src_len;
    cfg->fc_flags = RTF_UP;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = sock_net(skb->sk);

    // Routes of these types forward nothing. RTF_REJECT later makes fib6_nh_init bind the route to
    // the loopback device, whatever interface was asked for.
    if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
        rtm->rtm_type == RTN_THROW || rtm->rtm_type == RTN_POLICY_FAILED)
        cfg->fc_flags |= RTF_REJECT;
    if (rtm->rtm_type == RTN_LOCAL)
        cfg->fc_flags |= RTF_LOCAL;
    // An add request with this flag fails later, since ip6_route_info_create refuses RTF_CACHE.
    if (rtm->rtm_flags & RTM_F_CLONED)
        cfg->fc_flags |= RTF_CACHE;
    // RTNH_F_ONLINK lives in the same word as the RTF_ flags. The mask keeps the other header
    // flags out, so that they cannot be taken for route flags.
    cfg->fc_flags |= (rtm->rtm_flags & RTNH_F_ONLINK);

    if (tb[RTA_NH_ID]) {
        // A nexthop object brings its own gateway, device and encapsulation. A request naming both
        // would have two sources for the same values.
        if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
            nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return -EINVAL;
        }
        cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);
    }
    if (tb[RTA_GATEWAY]) {
        memcpy(&cfg->fc_gateway, nla_data(tb[RTA_GATEWAY]), 16);
        cfg->fc_flags |= RTF_GATEWAY;
    }
    if (tb[RTA_VIA]) {
        nl_set_err_msg(extack, "IPv6 does not support RTA_VIA attribute");
        return -EINVAL;
    }
    // A prefix longer than an address is refused before its bytes are copied: the copy of
    // (length + 7) / 8 bytes would otherwise run past the 16-byte address.
    if (cfg->fc_dst_len > 128) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return -EINVAL;
    }
    if (cfg->fc_src_len > 128) {
        nl_set_err_msg(extack, "Invalid source address length");
        return -EINVAL;
    }
    if (tb[RTA_DST]) {
        // Only the bytes covered by the prefix must be present: a length of 48 needs (48 + 7) >> 3
        // = 6 bytes, a length of 0 none. The rest of fc_dst stays zero from the memset, and stray
        // bits in the last byte are cut by ipv6_addr_prefix when a route is created.
        int plen = (rtm->rtm_dst_len + 7) >> 3;
        if (nla_len(tb[RTA_DST]) < plen)
            return -EINVAL;
        memcpy(&cfg->fc_dst, nla_data(tb[RTA_DST]), size_t(plen));
    }
    if (tb[RTA_SRC]) {
        int plen = (rtm->rtm_src_len + 7) >> 3;
        if (nla_len(tb[RTA_SRC]) < plen)
            return -EINVAL;
        memcpy(&cfg->fc_src, nla_data(tb[RTA_SRC]), size_t(plen));
    }
    if (tb[RTA_PREFSRC])
        memcpy(&cfg->fc_prefsrc, nla_data(tb[RTA_PREFSRC]), 16);
    if (tb[RTA_OIF])
        cfg->fc_ifindex = int(nla_get_u32(tb[RTA_OIF]));
    if (tb[RTA_PRIORITY])
        cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        // Only the inside of the nest is passed on. ip_fib_metrics_init reads it when the route is
        // created.
        cfg->fc_mx = static_cast<nlattr*>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<nlattr*>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
        // Checking the whole block here makes a bad encapsulation type fail the request before any
        // member has become a route.
        err = lwtunnel_valid_encap_type_attr(cfg->fc_mp, cfg->fc_mp_len, extack);
        if (err < 0)
            return err;
    }
    if (tb[RTA_PREF]) {
        u8 pref = rt6_pref_of(nla_get_u8(tb[RTA_PREF]));
        // High (1) sets bit 27 and low (3) sets bits 27 and 28. rt6_fill_node gets the value back
        // with (flags >> 27) & 3.
        cfg->fc_flags |= u32(pref) << 27;
    }
    err = lwtunnel_parse_rtm_encap(tb, &cfg->fc_encap, &cfg->fc_encap_type, extack);
    if (err < 0)
        return err;
    if (tb[RTA_EXPIRES]) {
        u32 seconds = nla_get_u32(tb[RTA_EXPIRES]);
        if (seconds != RTA_EXPIRES_NONE) {
            if (seconds > RTA_EXPIRES_MAX)
                seconds = RTA_EXPIRES_MAX;
            // The lifetime travels in clock ticks and is relative. ip6_route_info_create turns it
            // into jiffies and adds the current time, but only if RTF_EXPIRES is set, so the two
            // belong together.
            cfg->fc_expires = jiffies_to_clock_t(seconds * HZ);
            cfg->fc_flags |= RTF_EXPIRES;
        }
    }
    return 0;
}

}  // namespace

int inet6_rtm_newroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // A missing RTA_PRIORITY and an explicit 0 look the same here, and both get the default. The
    // delete path leaves a metric of 0 as it is.
    if (cfg.fc_metric == 0)
        cfg.fc_metric = RT6_PRIO_USER;
    // fc_mp is set only by RTA_MULTIPATH. The multipath path makes one route per member out of
    // copies of cfg.
    if (cfg.fc_mp)
        return ip6_route_multipath_add(&cfg, extack);
    return ip6_route_add(&cfg, GFP_KERNEL, extack);
}

int inet6_rtm_delroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // An unknown id gets its own message here, before any table is searched for the route.
    if (cfg.fc_nh_id && !nexthop_find_by_id(cfg.fc_nlinfo.nl_net, cfg.fc_nh_id)) {
        nl_set_err_msg(extack, "Nexthop id does not exist");
        return -EINVAL;
    }
    if (cfg.fc_mp)
        return ip6_route_multipath_del(&cfg, extack);
    cfg.fc_delete_all_nh = 1;
    return ip6_route_del(&cfg, extack);
}

// ---- One route as a message ----

namespace {

// Returns 0 for a nexthop without encapsulation, so callers can add the result without testing for
// one.
size_t rt6_nh_encap_size(const fib6_nh* nh)
{
    lwtunnel_state* lws = nh->nh_common.nhc_lwtstate;
    return lws ? size_t(lwtunnel_get_encap_size(lws)) + 8 : 0;
}

// Writes the members of a multipath group, the route itself first.
int rt6_fill_multipath(sk_buff* skb, fib6_info* rt)
{
    nlattr* mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
    if (!mp)
        return -EMSGSIZE;
    // A failure leaves the nest open. That does no harm, because rt6_fill_node then cancels the
    // whole message, nest included.
    if (fib_add_nexthop(skb, &rt->fib6_nh[0].nh_common, rt->fib6_nh[0].nh_common.nhc_weight, AF_INET6, 0) < 0)
        return -EMSGSIZE;
    fib6_info* sibling;
    // The sibling ring has no separate head: walking it from rt yields the other members but never
    // rt itself, hence the call for rt above.
    list_for_each_entry(sibling, &rt->siblings, siblings) {
        if (fib_add_nexthop(skb, &sibling->fib6_nh[0].nh_common, sibling->fib6_nh[0].nh_common.nhc_weight,
                            AF_INET6, 0) < 0)
            return -EMSGSIZE;
    }
    nla_nest_end(skb, mp);
    return 0;
}

// The nexthop object in compatibility mode: its members, or its one nexthop.
int rt6_fill_nexthop_object(sk_buff* skb, nexthop* nh, unsigned char* flags)
{
    // A group that is not multipath falls through both tests and is written like a single nexthop,
    // using the first fib6_nh found in it.
    if (nh->is_group) {
        nh_grp_table* grp = rcu_dereference_raw(nh->nh_grp);
        if (grp->is_multipath) {
            nlattr* mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
            if (!mp)
                return -EMSGSIZE;
            for (unsigned i = 0; i < grp->num_nh; i++) {
                nexthop_single* nhi = rcu_dereference_raw(grp->nh_entries[i].nh->nhi);
                // The weight comes from the group entry and not from the nexthop, since one
                // nexthop object can sit in several groups with different weights.
                if (fib_add_nexthop(skb, &nhi->nh6.nh_common, grp->nh_entries[i].weight, AF_INET6, 0) < 0)
                    return -EMSGSIZE;
            }
            nla_nest_end(skb, mp);
            return 0;
        }
    }
    // When the object has no IPv6 nexthop, nothing is written and the call still succeeds.
    fib6_nh* f6nh = nexthop_find_fib6_nh(nh, [](fib6_nh*) { return true; });
    if (f6nh && fib_nexthop_info(skb, &f6nh->nh_common, AF_INET6, flags, false) < 0)
        return -EMSGSIZE;
    return 0;
}

}  // namespace

// Estimates the room that rt6_fill_node needs and is used to size notification buffers. An
// attribute added to that function must be counted here too, or the fill can end with -EMSGSIZE. A
// route with two siblings and no encapsulation gives 324 + 3 * 32 = 420.
size_t rt6_nlmsg_size(fib6_info* f6i)
{
    size_t nexthop_len;
    if (f6i->nh) {
        nexthop_len = size_t(nla_total_size(4));  // RTA_NH_ID
        nexthop_for_each_fib6_nh(f6i->nh, [&](fib6_nh* nh) { nexthop_len += 32 + rt6_nh_encap_size(nh); });
    } else {
        nexthop_len = 0;
        if (f6i->sibling_count) {
            nexthop_len = 32 + rt6_nh_encap_size(f6i->fib6_nh);
            fib6_info* sibling;
            list_for_each_entry(sibling, &f6i->siblings, siblings)
                nexthop_len += 32 + rt6_nh_encap_size(sibling->fib6_nh);
        }
        // For a route outside a group this is the only place that counts the encapsulation.
        lwtunnel_state* lws = f6i->fib6_nh[0].nh_common.nhc_lwtstate;
        if (lws)
            nexthop_len += size_t(lwtunnel_get_encap_size(lws));
    }
    return 324 + nexthop_len;
}

// Writes one route in one of two views. With dst null it describes the table entry rt. With dst
// set, the prefixes, flags, gateway, device, metrics and expiry come from the clone, while table,
// type, protocol, metric and preferred source still come from rt. The caller must keep rt alive
// during the call. It returns 0 or -EMSGSIZE, and a failed message is cut out again, so skb is
// left holding complete messages only.
int rt6_fill_node(struct net* net, sk_buff* skb, fib6_info* rt, dst_entry* dst, const in6_addr* dest,
                  const in6_addr* src, int iif, int type, u32 portid, u32 seq, unsigned int flags)
{
    rt6_info* rt6 = dst ? dst_rt6_info(dst) : nullptr;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, sizeof(rtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;

    const rt6key *rt6_dst, *rt6_src;
    u32 rt6_flags;
    if (rt6) {
        rt6_dst = &rt6->dst_key;
        rt6_src = &rt6->src_key;
        rt6_flags = rt6->flags;
    } else {
        rt6_dst = &rt->dst;
        rt6_src = &rt->src;
        rt6_flags = rt->flags;
    }
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = u8(rt6_dst->plen);
    rtm->rtm_src_len = u8(rt6_src->plen);
    rtm->rtm_tos = 0;
    u32 table = rt->table ? rt->table->id : RT_TABLE_UNSPEC;
    // Ids above 255 do not fit the header byte. Table 1000 is written as RT_TABLE_COMPAT here and
    // as 1000 in RTA_TABLE.
    rtm->rtm_table = table < 256 ? u8(table) : u8(RT_TABLE_COMPAT);
    rtm->rtm_type = rt->type;
    rtm->rtm_flags = 0;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = rt->protocol;
    if (nla_put_u32(skb, RTA_TABLE, table))
        goto nla_put_failure;
    if (rt6_flags & RTF_CACHE)
        rtm->rtm_flags |= RTM_F_CLONED;

    // A given dest is the address that was looked up, so it is reported with length 128 even if
    // the matching prefix is shorter. Without dest, a prefix length of 0 is the default route and
    // RTA_DST is left out.
    if (dest) {
        if (nla_put(skb, RTA_DST, 16, dest))
            goto nla_put_failure;
        rtm->rtm_dst_len = 128;
    } else if (rtm->rtm_dst_len) {
        if (nla_put(skb, RTA_DST, 16, &rt6_dst->addr))
            goto nla_put_failure;
    }
    if (src) {
        if (nla_put(skb, RTA_SRC, 16, src))
            goto nla_put_failure;
        rtm->rtm_src_len = 128;
    } else if (rtm->rtm_src_len) {
        if (nla_put(skb, RTA_SRC, 16, &rt6_src->addr))
            goto nla_put_failure;
    }
    if (iif) {
        if (nla_put_u32(skb, RTA_IIF, u32(iif)))
            goto nla_put_failure;
    } else if (dest) {
        // The source a packet to dest would leave with.
        in6_addr saddr_buf;
        // If no source address can be chosen, this stays false and the reply just lacks the
        // attribute. That is not treated as a failure.
        bool have = false;
        if (rt->prefsrc.plen) {
            saddr_buf = rt->prefsrc.addr;
            have = true;
        } else {
            fib6_nh* nh = rt->nh ? nexthop_find_fib6_nh(rt->nh, [](fib6_nh*) { return true; }) : rt->fib6_nh;
            net_device* dev = nh ? nh->nh_common.nhc_dev : nullptr;
            have = ipv6_dev_get_saddr(net, dev, dest, 0, &saddr_buf) == 0;
        }
        if (have && nla_put(skb, RTA_PREFSRC, 16, &saddr_buf))
            goto nla_put_failure;
    }
    if (rt->prefsrc.plen) {
        if (nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr))
            goto nla_put_failure;
    }
    {
        // A clone can have metrics of its own, such as a learned path MTU, so they are used in
        // place of the route's when there is one.
        u32* pmetrics = dst ? dst_metrics_ptr(dst) : rt->metrics->metrics;
        if (rtnetlink_put_metrics(skb, pmetrics) < 0)
            goto nla_put_failure;
    }
    if (nla_put_u32(skb, RTA_PRIORITY, rt->metric))
        goto nla_put_failure;

    // The order of these branches matters. A clone has one resolved gateway and device even if its
    // route is a group or uses a nexthop object, so it comes first. Then come a group, which lists
    // its members, an object, which is named by id, and last a plain route with its single
    // nexthop.
    if (rt6) {
        if ((rt6_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt6->gateway))
            goto nla_put_failure;
        if (dst->device && nla_put_u32(skb, RTA_OIF, u32(dst->device->ifindex)))
            goto nla_put_failure;
        if (dst->lwt_state && lwtunnel_fill_encap(skb, dst->lwt_state, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
            goto nla_put_failure;
    } else if (rt->sibling_count) {
        if (rt6_fill_multipath(skb, rt) < 0)
            goto nla_put_failure;
    } else if (rt->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, rt->nh->id))
            goto nla_put_failure;
        // The blackhole property belongs to the nexthop object and not to rt->type, so the type
        // written above is replaced.
        if (nexthop_is_blackhole(rt->nh))
            rtm->rtm_type = RTN_BLACKHOLE;
        // Compatibility mode spells out the nexthops besides the id, for readers that do not know
        // RTA_NH_ID.
        if (READ_ONCE(net->ipv4.sysctl_nexthop_compat_mode)) {
            unsigned char nh_flags = 0;
            if (rt6_fill_nexthop_object(skb, rt->nh, &nh_flags) < 0)
                goto nla_put_failure;
            rtm->rtm_flags |= nh_flags;
        }
    } else {
        unsigned char nh_flags = 0;
        if (fib_nexthop_info(skb, &rt->fib6_nh[0].nh_common, AF_INET6, &nh_flags, false) < 0)
            goto nla_put_failure;
        rtm->rtm_flags |= nh_flags;
    }

    {
        long expires = 0;
        if (rt6_flags & RTF_EXPIRES) {
            unsigned long when = dst ? dst->expiry : rt->expires;
            // Reading the unsigned difference as signed keeps it right when jiffies wraps: an
            // expiry 500 ticks ahead gives 500, one 20 ticks past gives -20.
            expires = long(when - jiffies);
        }
        // These marks describe the table entry, so a message about a clone omits them. READ_ONCE
        // pairs with the WRITE_ONCE in fib6_info_hw_flags_set, which may run at the same time.
        if (!dst) {
            if (READ_ONCE(rt->offload))
                rtm->rtm_flags |= RTM_F_OFFLOAD;
            if (READ_ONCE(rt->trap))
                rtm->rtm_flags |= RTM_F_TRAP;
            if (READ_ONCE(rt->offload_failed))
                rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
        }
        if (rtnl_put_cacheinfo(skb, dst, 0, expires, dst ? u32(dst->route_error) : 0) < 0)
            goto nla_put_failure;
    }
    if (nla_put_u8(skb, RTA_PREF, u8((rt6_flags >> 27) & 3)))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// ---- Notifications ----

namespace {

// The null dst, dest and src mean that notifications describe the table entry, never a clone. The
// sequence number is that of the request behind the change, or 0 when there was no request.
void rt6_send_route_msg(struct net* net, fib6_info* rt, int event, u32 portid, const nlmsghdr* nlh,
                        unsigned int nlm_flags, gfp_t gfp)
{
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    rtnl_notify_fill(net, rt6_nlmsg_size(rt), gfp, portid, RTNLGRP_IPV6_ROUTE, nlh, [&](sk_buff* skb) {
        return rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, event, portid, seq, nlm_flags);
    });
}

}  // namespace

void inet6_rt_notify(int event, fib6_info* rt, nl_info* info, unsigned int nlm_flags)
{
    // GFP_ATOMIC keeps this call usable where sleeping is not allowed, such as under a table lock.
    rt6_send_route_msg(info->nl_net, rt, event, info->portid, info->nlh, nlm_flags, GFP_ATOMIC);
}

void fib6_rt_update(struct net* net, fib6_info* rt, nl_info* info)
{
    // NLM_F_REPLACE tells listeners that a route they already know has changed in place.
    rt6_send_route_msg(net, rt, RTM_NEWROUTE, info->portid, info->nlh, NLM_F_REPLACE,
                       in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
}

// Stores the new hardware state and then decides whether to announce it. offload_failed is written
// only after the mode test, because that test compares its old value with the new one.
void fib6_info_hw_flags_set(struct net* net, fib6_info* f6i, bool offload, bool trap, bool offload_failed)
{
    if (f6i->offload == offload && f6i->trap == trap && f6i->offload_failed == offload_failed)
        return;
    WRITE_ONCE(f6i->offload, offload);
    WRITE_ONCE(f6i->trap, trap);
    u8 mode = READ_ONCE(net->ipv6.sysctl_fib_notify_on_flag_change);
    // In mode 2 only a change of offload_failed is announced.
    if (mode == 2 && f6i->offload_failed == offload_failed)
        return;
    WRITE_ONCE(f6i->offload_failed, offload_failed);
    // A route without a node is not in the tree, so its flags are stored but not announced. Mode 0
    // turns these messages off altogether.
    if (!rcu_dereference_raw(f6i->node) || mode == 0)
        return;
    rt6_send_route_msg(net, f6i, RTM_NEWROUTE, 0, nullptr, 0, GFP_KERNEL);
}

// ---- RTM_GETROUTE ----

namespace {

int inet6_rtm_valid_getroute_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    // The attribute policy is the one used for add and delete. The other members are what narrows
    // it to a lookup request.
    static constexpr rtm_getroute_rules rules = {
        .policy = rtm_ipv6_policy,
        .addr_bits = 128,
        .flags_ok = RTM_F_FIB_MATCH,
        // Strictly: no trailing bytes and no type above the policy's (the
        // addresses have no check of their own, so attributes without one
        // pass).
        .strict = nla_reject_trailing | nla_reject_unknown_type,
        .bad_header = "ipv6: Invalid header for get route request",
        .bad_values = "ipv6: Invalid values in header for get route request",
        .bad_flags = "ipv6: Invalid flags for get route request",
        .bad_len = "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6",
        .bad_attr = "ipv6: Unsupported attribute in get route request",
    };
    return rtm_valid_getroute_req(skb, nlh, tb, extack, rules);
}

}  // namespace

// Builds a flow from the attributes and looks it up as a received packet if RTA_IIF is given, else
// as one sent from this host. With RTM_F_FIB_MATCH the reply shows the matching table entry,
// otherwise the resolved clone together with the addresses asked for.
int inet6_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(in_skb->sk);
    nlattr* tb[RTA_MAX + 1] = {};
    int err = inet6_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;

    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
    bool fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;
    flowi6 fl6 = {};
    // The traffic class sits above the 20-bit flow label: a value of 0x10 becomes 0x01000000
    // before the conversion to network order.
    fl6.flowlabel = cpu_to_be32(u32(rtm->rtm_tos) << 20);
    int iif = 0, oif = 0;
    if (tb[RTA_SRC]) {
        // The policy sets no length for this attribute, so a short one has to be refused before 16
        // bytes are copied.
        if (nla_len(tb[RTA_SRC]) < int(sizeof(in6_addr)))
            return -EINVAL;
        memcpy(&fl6.saddr, nla_data(tb[RTA_SRC]), 16);
    }
    if (tb[RTA_DST]) {
        if (nla_len(tb[RTA_DST]) < int(sizeof(in6_addr)))
            return -EINVAL;
        memcpy(&fl6.daddr, nla_data(tb[RTA_DST]), 16);
    }
    if (tb[RTA_IIF])
        iif = int(nla_get_u32(tb[RTA_IIF]));
    if (tb[RTA_OIF])
        oif = int(nla_get_u32(tb[RTA_OIF]));
    if (tb[RTA_MARK])
        fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
    // A given uid is read in the caller's user namespace. Without one, an output lookup runs as
    // the caller, while a received packet has no local user and gets INVALID_UID.
    if (tb[RTA_UID])
        fl6.flowi6_uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
    else
        fl6.flowi6_uid = iif ? INVALID_UID : current_uid();
    // Ports stay in network byte order, so their two bytes are copied and not converted to a
    // number.
    if (tb[RTA_SPORT])
        memcpy(&fl6.fl6_sport, nla_data(tb[RTA_SPORT]), 2);
    if (tb[RTA_DPORT])
        memcpy(&fl6.fl6_dport, nla_data(tb[RTA_DPORT]), 2);
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.flowi6_proto, AF_INET6, extack);
        if (err)
            return err;
    }

    dst_entry* dst = nullptr;
    if (iif) {
        // The device is found without taking a reference, so the read section must last until the
        // lookup no longer needs it.
        rcu_read_lock();
        net_device* dev = dev_get_by_index_rcu(net, iif);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        fl6.flowi6_iif = iif;
        int flags = 0;
        if (!ipv6_addr_any(&fl6.saddr))
            flags |= RT6_LOOKUP_F_HAS_SADDR;
        dst = ip6_route_input_lookup(net, dev, &fl6, nullptr, flags);
        rcu_read_unlock();
    } else {
        fl6.flowi6_oif = oif;
        dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
    }
    // No route state at all answers as the null entry does.
    if (!dst)
        return -ENETUNREACH;
    rt6_info* rt = dst_rt6_info(dst);
    // A failed lookup can still return an entry, with the reason in route_error. That entry is
    // counted like any other and must be released. The null entry without an error of its own is
    // reported as -ENETUNREACH.
    if (rt->dst.route_error || rt == net->ipv6.ip6_null_entry) {
        err = rt->dst.route_error ? rt->dst.route_error : -ENETUNREACH;
        dst_release(&rt->dst);
        return err;
    }
    sk_buff* skb = alloc_skb(RT6_GETROUTE_REPLY_SIZE, GFP_KERNEL);
    if (!skb) {
        dst_release(&rt->dst);
        return -ENOBUFS;
    }
    // The route reference moves into skb here. From now on, freeing skb drops it, and a separate
    // dst_release would drop it twice.
    skb_dst_set(skb, &rt->dst);

    {
        rcu_read_guard rcu;
        // The table entry is protected by RCU alone, so the whole fill stays inside the guard. It
        // can be null, and then there is no route to describe.
        fib6_info* from = rcu_dereference(rt->from);
        if (from) {
            if (fibmatch)
                err = rt6_fill_node(net, skb, from, nullptr, nullptr, nullptr, iif, RTM_NEWROUTE,
                                    NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0);
            else
                err = rt6_fill_node(net, skb, from, dst, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE,
                                    NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0);
        } else {
            err = -ENETUNREACH;
        }
    }
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// ---- Dumps ----

namespace {

// One matching nexthop is enough, so a dump filtered by device also shows a multipath route that
// uses the device through a single member.
bool fib6_info_uses_dev(fib6_info* f6i, const net_device* dev)
{
    if (f6i->nh)
        return nexthop_find_fib6_nh(f6i->nh, [dev](fib6_nh* nh) { return nh->nh_common.nhc_dev == dev; });
    if (f6i->fib6_nh[0].nh_common.nhc_dev == dev)
        return true;
    fib6_info* sibling;
    list_for_each_entry(sibling, &f6i->siblings, siblings) {
        if (sibling->fib6_nh[0].nh_common.nhc_dev == dev)
            return true;
    }
    return false;
}

// State carried through the void pointer of the exception walk. One instance serves all nexthops
// of a route, so skip and count run on from one nexthop to the next.
struct exception_dump {
    rt6_rtnl_dump_arg* arg;
    fib6_info* rt;
    unsigned int flags;
    unsigned int skip;  // entries a previous call already handled
    int count;          // entries handled now: written, or expired and passed over
};

// 0 to go on, -EMSGSIZE when the buffer is full.
int rt6_dump_one_exception(rt6_info* entry, void* data)
{
    auto* d = static_cast<exception_dump*>(data);
    // Entries handled before are in the caller's skip count already: they do not count again.
    if (d->skip) {
        d->skip--;
        return 0;
    }
    // Expired entries are counted but not written.
    if (rt6_check_expired(entry)) {
        // skip is used up by expired entries too. If they were not counted, the next call would
        // skip too few and write an entry twice.
        d->count++;
        return 0;
    }
    rt6_rtnl_dump_arg* arg = d->arg;
    int err = rt6_fill_node(arg->net, arg->skb, d->rt, &entry->dst, nullptr, nullptr, 0, RTM_NEWROUTE,
                            NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq, d->flags);
    // The entry that did not fit is not counted, so the next call begins with it.
    if (err)
        return err;
    d->count++;
    return 0;
}

}  // namespace

// Writes a route and its exceptions in a way that can be resumed. It returns -1 when the route is
// finished or filtered out, else the number of entries handled now, by which the next call's skip
// must grow. If a route and two exceptions fit but the third exception does not, it returns 1 + 2
// = 3; with skip 3 the next call passes over those and writes the third exception.
int rt6_dump_route(fib6_info* rt, void* p_arg, unsigned int skip)
{
    auto* arg = static_cast<rt6_rtnl_dump_arg*>(p_arg);
    fib_dump_filter* filter = &arg->filter;
    unsigned int flags = NLM_F_MULTI;
    struct net* net = arg->net;
    int count = 0;

    if (rt == net->ipv6.fib6_null_entry)
        return -1;
    if ((filter->flags & RTM_F_PREFIX) && !(rt->flags & RTF_PREFIX_RT))
        return -1;
    if (filter->filter_set) {
        if ((filter->rt_type && rt->type != filter->rt_type) || (filter->dev && !fib6_info_uses_dev(rt, filter->dev)) ||
            (filter->protocol && rt->protocol != filter->protocol))
            return -1;
    }
    // Tells the reader that this is not the full table: a filter was applied, or routes or
    // exceptions were left out.
    if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
        flags |= NLM_F_DUMP_FILTERED;

    if (filter->dump_routes) {
        if (skip) {
            skip--;
        } else {
            // Returning 0 differs from -1: nothing of this route was written, and it must be tried
            // again from the start.
            if (rt6_fill_node(net, arg->skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
                              NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq, flags))
                return 0;
            count++;
        }
    }
    if (filter->dump_exceptions) {
        exception_dump d = {arg, rt, flags, skip, 0};
        int err = 0;
        if (rt->nh) {
            // The lambda cannot end the walk over the nexthops, so after an error it passes over
            // the remaining ones. Going on would write entries behind the one that did not fit and
            // spoil the count.
            nexthop_for_each_fib6_nh(rt->nh, [&](fib6_nh* nh) {
                if (!err)
                    err = fib6_nh_for_each_exception(nh, rt6_dump_one_exception, &d);
            });
        } else {
            err = fib6_nh_for_each_exception(rt->fib6_nh, rt6_dump_one_exception, &d);
        }
        if (err)
            return count + d.count;
    }
    return -1;
}

EXPORT_SYMBOL(fib6_info_hw_flags_set);

}  // namespace orvek
