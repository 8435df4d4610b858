// Reverse-path validation of a received packet's source: the route back
// to the source must leave through the device the packet came in on
// (strict), or at least exist (loose), as the device's rp_filter asks.
//
// Runs under RCU in packet context.
#include <orvek/errno.h>
#include <orvek/flow_dissector.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>

#include "fib_lookup.h"
#include "fib_rules_v4.h"
#include "route_internal.h"

namespace orvek {

namespace {

// Tells whether some path of the route leaves through dev, or through a device whose l3 master is
// dev. One match is enough, so a multipath route passes on each of its devices. Paths with no
// device are skipped.
bool fib_info_nh_uses_dev(fib_info* fi, const net_device* dev)
{
    for (int i = 0; i < fib_info_num_path(fi); i++) {
        fib_nh_common* nhc = fib_info_nhc(fi, i);
        if (!nhc || !nhc->nhc_dev)
            continue;
        if (nhc->nhc_dev == dev || l3mdev_master_ifindex_rcu(nhc->nhc_dev) == dev->ifindex)
            return true;
    }
    return false;
}

// Returns a negative errno to refuse the source, otherwise 0 or 1, where 1 means the next hop's
// scope is RT_SCOPE_HOST or narrower. Callers must therefore test for a negative result, not for
// nonzero.
int __fib_validate_source(sk_buff* skb, be32 src, be32 dst, u8 dscp, int oif, net_device* dev, int rpf,
                          in_device* idev, u32* itag)
{
    struct net* net = dev_net(dev);
    bool dev_match;
    ipv4_flow fl4 = {};
    fl4.flowi4_oif = 0;
    fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
    fl4.flowi4_iif = oif ? oif : 1;
    // Source and destination trade places because the lookup asks for the route back to the
    // sender.
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_tos = dscp;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    // The way back is looked up as the namespace's root would send.
    fl4.flowi4_uid = rt_net_root_uid(net);
    fl4.flowi4_mark = IN_DEV_SRC_VMARK(idev) ? skb->mark : 0;
    // Rules on protocol or ports see the packet's ports swapped, as the
    // flow runs back to its source.
    flow_keys flkeys;
    if (fib4_rules_early_flow_dissect(net, skb, &fl4, &flkeys)) {
        be16 sport = fl4.fl4_sport;
        fl4.fl4_sport = fl4.fl4_dport;
        fl4.fl4_dport = sport;
    }
    fib_result res = {};
    if (fib_lookup(net, &fl4, &res, 0))
        goto last_resort;
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !IN_DEV_ACCEPT_LOCAL(idev))) {
        // The lookup took a reference on res.fi, so each exit after a successful one has to drop
        // it.
        fib_info_put(res.fi);
        return -EINVAL;
    }
    {
        // The next hop's own class wins the upper half of the tag, and the route's class fills in
        // when it is zero. With res.tclassid 0x00030007, an nh_tclassid of 5 gives 0x00050003, and
        // 0 gives 0x00070003.
        u32 realm = 0;
        if (res.nhc && res.nhc->nhc_family == 2) {
            fib_nh* nh = container_of(res.nhc, fib_nh, nh_common);
            if (nh->nh_tclassid)
                realm = nh->nh_tclassid << 16;
        }
        *itag = realm ? realm | (res.tclassid >> 16) : (res.tclassid << 16) | (res.tclassid >> 16);
    }
    dev_match = fib_info_nh_uses_dev(res.fi, dev);
    // A local route through the loopback device answers for its own
    // addresses received on it.
    dev_match = dev_match || (res.type == RTN_LOCAL && dev == net->loopback_dev);
    if (dev_match) {
        // The scope is read before the put, since the next hop may go away with the route.
        int ret = res.nhc->nhc_scope >= RT_SCOPE_HOST;
        fib_info_put(res.fi);
        return ret;
    }
    fib_info_put(res.fi);
    // On a device with no addresses a mismatch fails under any nonzero rpf, not just 1.
    if (!idev->ifa_list)
        goto last_resort;
    if (rpf == 1)
        return -EXDEV;
    // The second lookup is tied to the receiving device and only picks between 0 and 1. Finding no
    // route still accepts the packet.
    fl4.flowi4_oif = dev->ifindex;
    {
        int ret = 0;
        if (fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) == 0) {
            if (res.type == RTN_UNICAST)
                ret = res.nhc->nhc_scope >= RT_SCOPE_HOST;
            fib_info_put(res.fi);
        }
        return ret;
    }
last_resort:
    if (rpf)
        return -EXDEV;
    *itag = 0;
    return 0;
}

}  // namespace

int fib_validate_source(sk_buff* skb, be32 src, be32 dst, u8 dscp, int oif, net_device* dev, in_device* idev,
                        u32* itag)
{
    struct net* net = dev_net(dev);
    // A packet carrying a security path is not held to the device's rp_filter.
    int r = skb_ext_exist(skb, SKB_EXT_SEC_PATH) ? 0 : IN_DEV_RPFILTER(idev);
    // The full lookup can be skipped only when nobody needs its result: no filter, no class users
    // for itag, and no possible redirect out of the arrival device.
    if (!r && !net_fib(net)->fib_num_tclassid_users &&
        !(oif == dev->ifindex && IN_DEV_TX_REDIRECTS(idev))) {
        if (IN_DEV_ACCEPT_LOCAL(idev)) {
            *itag = 0;
            return 0;
        }
        if (net_fib(net)->fib_has_custom_local_routes || net_fib(net)->fib_has_custom_rules)
            return __fib_validate_source(skb, src, dst, dscp, oif, dev, r, idev, itag);
        // A source that is one of this namespace's own addresses is refused.
        if (inet_lookup_ifaddr_rcu(net, src))
            return -EINVAL;
        *itag = 0;
        return 0;
    }
    return __fib_validate_source(skb, src, dst, dscp, oif, dev, r, idev, itag);
}

// Picks the local address to answer from: the packet's own destination if it was plain local,
// otherwise the preferred source of the route back to the sender.
be32 fib_compute_spec_dst(sk_buff* skb)
{
    net_device* dev = skb->dev;
    const rtable* rt = skb_rtable(skb);
    const iphdr* iph = ip_hdr(skb);
    if ((rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST | ROUTE_LOCAL)) == ROUTE_LOCAL)
        return iph->daddr;
    in_device* in_dev = __in_dev_get_rcu(dev);
    struct net* net = dev_net(dev);
    // A zero source has no route back, so a link-scope address of the device is used.
    if (iph->saddr == be32{})
        return inet_select_addr(dev, be32{}, RT_SCOPE_LINK);
    ipv4_flow fl4 = {};
    fl4.daddr = iph->saddr;
    // Only bits 2 to 4 take part in the lookup, so 0xB8 becomes 0x18.
    fl4.flowi4_tos = iph->tos & 0x1C;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = in_dev && IN_DEV_SRC_VMARK(in_dev) ? skb->mark : 0;
    fl4.flowi4_iif = 1;
    fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
    fib_result res = {};
    // No reference is taken here, so there is no put, and res is good only under the caller's RCU
    // section.
    if (!fib_lookup(net, &fl4, &res, LOOKUP_F_NOREF))
        return fib_result_prefsrc(net, &res);
    return inet_select_addr(dev, iph->saddr, RT_SCOPE_UNIVERSE);
}

}  // namespace orvek
