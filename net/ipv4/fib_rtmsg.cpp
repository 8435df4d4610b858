// IPv4 route messages: the netlink description of one route (an alias and
// its fib_info) and the notification of route changes to the IPv4 route
// group.
#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip_fib.h>
#include <orvek/nexthop.h>
#include <orvek/lwtunnel.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "fib_lookup.h"

namespace orvek {

namespace {

// An IPv6 gateway of an IPv4 route goes out as a via attribute: the
// 16-bit family, then the address.
constexpr int RTA_VIA_IPV6_LEN = 2 + 16;

// Decides whether fib_nexthop_info reports a link-down path as dead as well. The families differ
// when the device has no state of their kind: no in_device means false, no inet6_dev means true.
bool nhc_ignores_linkdown(const fib_nh_common* nhc)
{
    // An IPv6 nexthop follows its device's IPv6 setting; a device without IPv6 state ignores
    // link-down routes.
    if (nhc->nhc_family == 10) {
        const inet6_dev* idev = nhc->nhc_dev ? __in6_dev_get(nhc->nhc_dev) : nullptr;
        return !idev || idev->conf.ignore_routes_with_linkdown;
    }
    const in_device* in_dev = nhc->nhc_dev ? __in_dev_get_rtnl(nhc->nhc_dev) : nullptr;
    return in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev);
}

// The class id of an IPv4 nexthop; an IPv6 one (of a nexthop object) has none.
u32 nhc_tclassid(const fib_nh_common* nhc)
{
    // Only an IPv4 nexthop sits inside a fib_nh; container_of on any other would point at memory
    // that is not one.
    if (nhc->nhc_family != 2)
        return 0;
    return container_of(const_cast<fib_nh_common*>(nhc), fib_nh, nh_common)->nh_tclassid;
}

}  // namespace

// Writes the gateway, device and encapsulation of one path. Bits are only ever added to *flags, so
// the caller starts from zero. A failure can leave attributes half written, and the caller has to
// cancel the message.
int fib_nexthop_info(sk_buff* skb, const fib_nh_common* nhc, u8 rt_family, unsigned char* flags, bool skip_oif)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        *flags |= RTNH_F_DEAD;
    if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
        *flags |= RTNH_F_LINKDOWN;
        // This dead bit is derived for the reader only; the path's own nhc_flags are left
        // unchanged.
        if (nhc_ignores_linkdown(nhc))
            *flags |= RTNH_F_DEAD;
    }
    switch (nhc->nhc_gw_family) {
    case 2:
        if (nla_put(skb, RTA_GATEWAY, 4, &nhc->nhc_gw.ipv4))
            return -EMSGSIZE;
        break;
    case 10:
        // RTA_GATEWAY has the size of the route's own family, so 16 bytes fit only an IPv6 route.
        // An IPv4 route carries the address in RTA_VIA, which names its family.
        if (rt_family == 10) {
            if (nla_put(skb, RTA_GATEWAY, 16, &nhc->nhc_gw.ipv6))
                return -EMSGSIZE;
        } else {
            nlattr* via = nla_reserve(skb, RTA_VIA, RTA_VIA_IPV6_LEN);
            if (!via)
                return -EMSGSIZE;
            u16 family = 10;
            memcpy(nla_data(via), &family, 2);
            memcpy(static_cast<u8*>(nla_data(via)) + 2, &nhc->nhc_gw.ipv6, 16);
        }
        break;
    }
    *flags |= u8(nhc->nhc_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD | RTNH_F_TRAP));
    // Multipath entries skip this attribute, as their rtnexthop header already holds the interface
    // index.
    if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, u32(nhc->nhc_dev->ifindex)))
        return -EMSGSIZE;
    if (nhc->nhc_lwtstate && lwtunnel_fill_encap(skb, nhc->nhc_lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
        return -EMSGSIZE;
    return 0;
}

// Appends one multipath entry: an rtnexthop header followed by the path's attributes. Flags and
// length are known only at the end and are filled in then.
int fib_add_nexthop(sk_buff* skb, const fib_nh_common* nhc, int nh_weight, u8 rt_family, u32 nh_tclassid)
{
    // Checked first because skb_put beyond the end of the buffer is a fatal error, not one it
    // returns.
    if (skb_tailroom(skb) < int(sizeof(rtnexthop)))
        return -EMSGSIZE;
    auto* rtnh = static_cast<rtnexthop*>(skb_put(skb, sizeof(rtnexthop)));
    memset(rtnh, 0, sizeof(*rtnh));
    // Kept as an offset from skb->data, which stays right even if the data moves.
    const int start = int(skb->len) - int(sizeof(*rtnh));
    unsigned char flags = 0;
    rtnh->rtnh_flags = 0;
    // The field holds the weight minus one, so that weights 1 to 256 fit into 8 bits.
    rtnh->rtnh_hops = u8(nh_weight - 1);
    rtnh->rtnh_ifindex = nhc->nhc_dev ? nhc->nhc_dev->ifindex : 0;
    if (fib_nexthop_info(skb, nhc, rt_family, &flags, true) < 0)
        return -EMSGSIZE;
    if (nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh_tclassid))
        return -EMSGSIZE;
    // The header may have moved if the buffer was reallocated: find it again.
    rtnh = reinterpret_cast<rtnexthop*>(skb->data + start);
    rtnh->rtnh_flags = flags;
    // Covers the header and its attributes: 8 bytes plus an 8-byte IPv4 gateway give 16. Readers
    // step to the next entry by this length.
    rtnh->rtnh_len = u16(int(skb->len) - start);
    return 0;
}

// Computes the buffer size for one route message. It may count too much, such as a source address
// the route does not have, but never too little: an attribute added to fib_dump_info has to be
// added here too, or rtmsg_fib fails and warns.
size_t fib_nlmsg_size(const fib_info* fi)
{
    // The four 4-byte attributes are the table, destination, priority and preferred source; the
    // last term is room for a congestion control name among the metrics.
    size_t payload = NLMSG_ALIGN(sizeof(rtmsg)) + size_t(nla_total_size(4)) + size_t(nla_total_size(4)) +
                     size_t(nla_total_size(4)) + size_t(nla_total_size(4)) + size_t(nla_total_size(int(TCP_CA_NAME_MAX)));
    payload += size_t(nla_total_size(int(RTAX_MAX) * nla_total_size(4)));
    if (fi->nh)
        payload += size_t(nla_total_size(4));
    int nhs = fib_info_num_path(fi);
    if (nhs == 1) {
        const fib_nh_common* nhc = fib_info_nhc(const_cast<fib_info*>(fi), 0);
        if (!nhc)
            return payload;
        // An IPv4 gateway takes 4 + 4 = 8 bytes. The via form takes 4 + 18 = 22, padded to 24.
        if (nhc->nhc_gw_family == 2)
            payload += size_t(nla_total_size(4));
        else if (nhc->nhc_gw_family == 10)
            payload += size_t(nla_total_size(RTA_VIA_IPV6_LEN));
        payload += size_t(nla_total_size(4));
        if (nhc->nhc_lwtstate)
            payload += size_t(lwtunnel_get_encap_size(nhc->nhc_lwtstate)) + size_t(nla_total_size(2));
        if (nhc_tclassid(nhc))
            payload += size_t(nla_total_size(4));
    } else if (nhs > 1) {
        size_t s = 0;
        for (int i = 0; i < nhs; i++) {
            const fib_nh_common* nhc = fib_info_nhc(const_cast<fib_info*>(fi), i);
            s += sizeof(rtnexthop);
            if (!nhc)
                continue;
            if (nhc->nhc_gw_family == 2)
                s += size_t(nla_total_size(4));
            else if (nhc->nhc_gw_family == 10)
                s += size_t(nla_total_size(RTA_VIA_IPV6_LEN));
            if (nhc->nhc_lwtstate)
                s += size_t(lwtunnel_get_encap_size(nhc->nhc_lwtstate)) + size_t(nla_total_size(2));
            if (nhc_tclassid(nhc))
                s += size_t(nla_total_size(4));
        }
        // Adds the 4-byte header of the enclosing attribute and rounds up to 4. Two paths with an
        // IPv4 gateway need 2 * (8 + 8) = 32 bytes, and (32 + 7) & ~3 = 36.
        payload += (s + 7) & ~size_t(3);
    }
    return payload;
}

// Writes one complete route message, or leaves the skb as it was and returns -EMSGSIZE.
int fib_dump_info(sk_buff* skb, u32 portid, u32 seq, int event, const fib_route_info* fri, unsigned int flags)
{
    fib_info* fi = fri->fi;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    rtm->rtm_family = 2;
    rtm->rtm_dst_len = fri->dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = fri->dscp;
    // The header field has 8 bits, so a larger id is replaced by 252 and the real one is found in
    // RTA_TABLE: table 1000 goes out as 252 here and 1000 there.
    rtm->rtm_table = u8(fri->tb_id < 256 ? fri->tb_id : 252);
    rtm->rtm_protocol = fi->fib_protocol;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_type = fri->type;
    rtm->rtm_flags = fi->fib_flags;
    if (nla_put_u32(skb, RTA_TABLE, fri->tb_id))
        goto nla_put_failure;
    // A default route has length 0 and goes out without a destination.
    if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 4, &fri->dst))
        goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0)
        goto nla_put_failure;
    if (u32(fi->fib_prefsrc) && nla_put(skb, RTA_PREFSRC, 4, &fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, fi->nh->id))
            goto nla_put_failure;
        if (nexthop_is_blackhole(fi->nh))
            rtm->rtm_type = RTN_BLACKHOLE;
        // Outside compat mode the id says everything, and the paths are left for the reader to
        // look up. In compat mode they are written out as well, for readers that do not know
        // nexthop ids.
        if (!READ_ONCE(fi->fib_net->ipv4.sysctl_nexthop_compat_mode))
            goto offload;
    }
    if (fib_info_num_path(fi) == 1) {
        const fib_nh_common* nhc = fib_info_nhc(fi, 0);
        unsigned char nh_flags = 0;
        if (nhc) {
            if (fib_nexthop_info(skb, nhc, 2, &nh_flags, false) < 0)
                goto nla_put_failure;
            rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
            // For a single path, its flags replace those copied from the route. The offload bits
            // must therefore be added later, after the label below.
            rtm->rtm_flags = nh_flags;
            // Routes with a nexthop object send no class id, in this branch as in the group
            // branch.
            u32 tclassid = fi->nh ? 0 : nhc_tclassid(nhc);
            if (tclassid && nla_put_u32(skb, RTA_FLOW, tclassid))
                goto nla_put_failure;
        }
    } else if (fi->nh) {
        // A group's members, each with its weight and no class id.
        nlattr* mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
        if (!mp)
            goto nla_put_failure;
        const nh_grp_table* nhg = rcu_dereference(fi->nh->nh_grp);
        for (int i = 0; i < nhg->num_nh; i++) {
            const fib_nh_common* nhc = fib_info_nhc(fi, i);
            // Members without a path are left out rather than failing the whole message.
            if (nhc && fib_add_nexthop(skb, nhc, nhg->nh_entries[i].weight, 2, 0) < 0)
                goto nla_put_failure;
        }
        nla_nest_end(skb, mp);
    } else if (fi->fib_nhs > 1) {
        // Written without the nested flag bit, as listeners expect.
        nlattr* mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
        if (!mp)
            goto nla_put_failure;
        for (int i = 0; i < fi->fib_nhs; i++) {
            const fib_nh* nh = &fi->fib_nhv[i];
            if (fib_add_nexthop(skb, &nh->nh_common, nh->nh_common.nhc_weight, 2, nh->nh_tclassid) < 0)
                goto nla_put_failure;
        }
        nla_nest_end(skb, mp);
    }
offload:
    rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    // Every way of describing the paths ends up here, so these bits are added whether or not the
    // paths were written.
    if (fri->offload)
        rtm->rtm_flags |= RTM_F_OFFLOAD;
    if (fri->trap)
        rtm->rtm_flags |= RTM_F_TRAP;
    if (fri->offload_failed)
        rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Cuts the skb back to where this message began, so that routes already in it can still be
    // delivered.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Builds one route message and sends it to the route group. info_ptr must point to the fc_nlinfo
// of a fib_config, as the cast takes it on trust.
void rtmsg_fib(int event, be32 key, fib_alias* fa, int dst_len, u32 tb_id, const void* info_ptr,
               unsigned int nlm_flags)
{
    const auto* info = static_cast<const decltype(fib_config::fc_nlinfo)*>(info_ptr);
    // Without a namespace there is nobody to notify, so such a change goes unannounced.
    if (!info->nl_net)
        return;
    // A change that no request caused has no message to take a sequence number from and uses 0.
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
    if (skb) {
        fib_route_info fri = {};
        fri.fi = fa->fa_info;
        fri.tb_id = tb_id;
        fri.dst = key;
        fri.dst_len = u8(dst_len);
        fri.dscp = READ_ONCE(fa->fa_dscp);
        fri.type = READ_ONCE(fa->fa_type);
        fri.offload = READ_ONCE(fa->offload) & 1;
        fri.trap = READ_ONCE(fa->trap) & 1;
        fri.offload_failed = READ_ONCE(fa->offload_failed) & 1;
        err = fib_dump_info(skb, info->portid, seq, event, &fri, nlm_flags);
        if (err < 0) {
            // The buffer was sized by fib_nlmsg_size for this very route, so running out of room
            // means that the two functions disagree.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // Takes over the skb, which must not be touched or freed afterwards.
            rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
            return;
        }
    }
    // Reached when there was no memory or the message could not be built. Listeners get an error
    // on their sockets, so they learn that they missed a change and can dump the routes again.
    rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

}  // namespace orvek
