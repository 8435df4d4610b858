// The IPv6 records of the IPsec layer: the route operations of IPv6
// bundle entries, the route lookup and source choice of a transform hop,
// the IPv6 state operations with the transmit and receive glue, and the
// per-namespace copies of the bundle operations with their
// "xfrm6_gc_thresh" setting. Started and stopped with IPv6 routing.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

// The policy and state tables let the address-family-independent IPsec code call into these
// functions, and a per-namespace hook sets up each namespace. A route query becomes an IPv6 flow
// and then a held route, and source selection runs the same lookup to find the outgoing device.
// Filling a bundle entry copies the base route's keys and takes references on the device and its
// IPv6 state. Device shutdown moves the IPv6 state reference to loopback, and destruction drops
// whatever is held then. Start-up registers the tables before the namespaces and unwinds in
// reverse on failure.
void xfrm6_dst_destroy(dst_entry* dst)
{
    auto* xdst = to_xfrm_dst(dst);
    dst_destroy_metrics_generic(dst);
    // An entry whose fill failed was never put on the uncached list, so membership is tested
    // before removal.
    if (!list_empty(&dst->uncached_node))
        rt6_uncached_list_del(&xdst->u.rt6);
    // Null is normal here: the fill may have failed, or shutdown may have found no IPv6 state on
    // loopback.
    if (xdst->u.rt6.idev) {
        in6_dev_put(xdst->u.rt6.idev);
        xdst->u.rt6.idev = nullptr;
    }
    xfrm_dst_release_bundle(xdst);
}

// Not const, because the initial namespace's sysctl entry points straight at gc_thresh in this
// object.
constinit dst_ops xfrm6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 32768,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm6_dst_destroy,
    .ifdown = xfrm6_dst_ifdown,
    .update_pmtu = xfrm_dst_update_pmtu,
    .redirect = xfrm_dst_redirect,
    .local_out = __ip6_local_out,
    .counter = 0,
};

}  // namespace

// Returns a route whose reference the caller must release, or an ERR_PTR, never null.
dst_entry* xfrm6_dst_lookup(const xfrm_route_query* q)
{
    flowi6 fl6{};
    // The interface only selects its L3 master device. It is not set as the flow's output
    // interface, so the lookup is not tied to it.
    fl6.flowi6_l3mdev = q->oif ? l3mdev_master_ifindex_by_index(q->net, q->oif) : 0;
    fl6.flowi6_mark = q->mark;
    memcpy(&fl6.daddr, q->daddr, sizeof(fl6.daddr));
    if (q->saddr)
        memcpy(&fl6.saddr, q->saddr, sizeof(fl6.saddr));
    fl6.flowi6_proto = q->ipproto;
    fl6.fl6_dport = q->dport;
    fl6.fl6_sport = q->sport;
    dst_entry* dst = ip6_route_output_flags(q->net, nullptr, &fl6, 0);
    // The lookup reports failure through a referenced error route, so the code is copied out
    // before the release that may free it.
    int err = dst->route_error;
    if (err) {
        dst_release(dst);
        return ERR_PTR<dst_entry>(err);
    }
    return dst;
}

// Every failure becomes -EHOSTUNREACH, and saddr is written only on success.
int xfrm6_get_saddr(xfrm_address_t* saddr, const xfrm_route_query* q)
{
    dst_entry* dst = xfrm6_dst_lookup(q);
    if (IS_ERR(dst))
        return -EHOSTUNREACH;
    inet6_dev* idev = dst_rt6_info(dst)->idev;
    if (!idev) {
        dst_release(dst);
        return -EHOSTUNREACH;
    }
    in6_addr chosen;
    // idev is borrowed from the route, so the route stays held until the address has been chosen.
    // The query's destination must not be null here.
    int err = ipv6_dev_get_saddr(q->net, idev->dev, &q->daddr->in6, 0, &chosen);
    dst_release(dst);
    if (err)
        return -EHOSTUNREACH;
    saddr->in6 = chosen;
    return 0;
}

// Expects base_route to be set already. On failure the entry keeps neither a device nor an IPv6
// state reference.
int xfrm6_fill_dst(xfrm_dst* xdst, net_device* dev, const void*)
{
    const rt6_info* rt = dst_rt6_info(xdst->base_route);
    xdst->u.dst.device = dev;
    dev_hold(dev);
    xdst->u.rt6.idev = in6_dev_get(dev);
    if (!xdst->u.rt6.idev) {
        dev_put(dev);
        xdst->u.dst.device = nullptr;
        return -ENODEV;
    }
    // Only these two flags carry over from the base route; all others are dropped.
    xdst->u.rt6.flags = rt->flags & (RTF_ANYCAST | RTF_LOCAL);
    xdst->u.rt6.gateway = rt->gateway;
    xdst->u.rt6.dst_key = rt->dst_key;
    xdst->u.rt6.src_key = rt->src_key;
    xdst->route_check_cookie = rt6_get_cookie(rt);
    // Listed last, after the only failure return, so destruction can rely on list membership.
    rt6_uncached_list_add(&xdst->u.rt6);
    return 0;
}

// Only the top entry's IPv6 state is compared with the device, but a match moves every transform
// level below it too. The walk ends at the first entry without a transform state.
void xfrm6_dst_ifdown(dst_entry* dst, net_device* dev)
{
    auto* xdst = to_xfrm_dst(dst);
    if (xdst->u.rt6.idev && xdst->u.rt6.idev->dev == dev) {
        // This reference belongs to the function and each level takes its own. With two levels the
        // count rises by one, then two, then falls by one, leaving one per level. If loopback has
        // no IPv6 state, the levels are left with null.
        inet6_dev* loopback_idev = in6_dev_get(dev_net(dev)->loopback_dev);
        for (dst_entry* level = dst; level && level->bundle_state; level = xfrm_dst_child(level)) {
            rt6_info* rt = &to_xfrm_dst(level)->u.rt6;
            if (rt->idev)
                in6_dev_put(rt->idev);
            rt->idev = loopback_idev;
            if (loopback_idev)
                in6_dev_hold(loopback_idev);
        }
        if (loopback_idev)
            in6_dev_put(loopback_idev);
    }
    // Runs even when the IPv6 state belonged to another device and nothing was moved.
    xfrm_dst_ifdown(dst, dev);
}

namespace {

constinit const xfrm_policy_afinfo xfrm6_policy_afinfo = {
    .dst_ops = &xfrm6_dst_ops_template,
    .dst_lookup = xfrm6_dst_lookup,
    .get_saddr = xfrm6_get_saddr,
    .fill_dst = xfrm6_fill_dst,
    .blackhole_route = ip6_blackhole_route,
};

constinit xfrm_state_afinfo xfrm6_state_afinfo = {
    .family = AF_INET6,
    .proto = IPPROTO_IPV6,
    .output = xfrm6_output,
    .transport_finish = xfrm6_transport_finish,
    .local_error = xfrm6_local_error,
};

// The initial namespace's entry; every other namespace registers a copy.
constinit ctl_table xfrm6_policy_table[] = {
    {.procname = "xfrm6_gc_thresh",
     .data = &xfrm6_dst_ops_template.gc_thresh,
     .maxlen = int(sizeof(int)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_dointvec},
    {},
};

int xfrm6_net_init(struct net* net)
{
    return xfrm_family_net_init(net, &xfrm6_dst_ops_template, xfrm6_policy_table, sizeof(xfrm6_policy_table),
                                "net/ipv6", &net->xfrm.xdst_ops6, &net->xfrm.xfrm6_hdr);
}

void xfrm6_net_exit(struct net* net)
{
    xfrm_family_net_exit(xfrm6_policy_table, &net->xfrm.xdst_ops6, &net->xfrm.xfrm6_hdr);
}

pernet_operations xfrm6_net_ops = {
    .init = xfrm6_net_init,
    .exit = xfrm6_net_exit,
};

}  // namespace

int xfrm6_state_init() { return xfrm_state_register_afinfo(&xfrm6_state_afinfo); }

void xfrm6_state_fini() { xfrm_state_unregister_afinfo(&xfrm6_state_afinfo); }

// Each label falls through to the next, so a failure undoes only the steps that succeeded. If
// xfrm6_protocol_init fails, for example, the state table and then the policy table are
// unregistered, and its error is returned.
int xfrm6_init()
{
    int ret = xfrm_policy_register_afinfo(&xfrm6_policy_afinfo, AF_INET6);
    if (ret)
        return ret;
    ret = xfrm6_state_init();
    if (ret)
        goto out_policy;
    ret = xfrm6_protocol_init();
    if (ret)
        goto out_state;
    ret = register_pernet_subsys(&xfrm6_net_ops);
    if (ret)
        goto out_protocol;
    return 0;
out_protocol:
    xfrm6_protocol_fini();
out_state:
    xfrm6_state_fini();
out_policy:
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
    return ret;
}

// Expects a successful xfrm6_init. The namespaces, set up last, are taken down first.
void xfrm6_fini()
{
    unregister_pernet_subsys(&xfrm6_net_ops);
    xfrm6_protocol_fini();
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
    xfrm6_state_fini();
}

}  // namespace orvek
