// The IPv4 records of the IPsec layer: the route operations of IPv4
// bundle entries, the route lookup and source choice of a transform hop,
// the IPv4 state operations, and the per-namespace copies of the bundle
// operations with their "xfrm4_gc_thresh" setting.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

void xfrm4_dst_destroy(dst_entry* dst)
{
    auto* xdst = to_xfrm_dst(dst);
    dst_destroy_metrics_generic(dst);
    if (!list_empty(&dst->uncached_node))
        rt_del_uncached_list(&xdst->u.rt);
    xfrm_dst_release_bundle(xdst);
}

constinit dst_ops xfrm4_dst_ops_template = {
    .family = AF_INET,
    .gc_thresh = 32768,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_dst_destroy,
    .ifdown = xfrm_dst_ifdown,
    .update_pmtu = xfrm_dst_update_pmtu,
    .redirect = xfrm_dst_redirect,
    .local_out = __ip_local_out,
    .counter = 0,
};

rtable* __xfrm4_dst_lookup(ipv4_flow* fl4, const xfrm_route_query* q)
{
    memset(fl4, 0, sizeof(*fl4));
    fl4->daddr = q->daddr->a4;
    fl4->flowi4_tos = u8(q->tos);
    fl4->flowi4_l3mdev = q->oif ? l3mdev_master_ifindex_by_index(q->net, q->oif) : 0;
    fl4->flowi4_mark = q->mark;
    if (q->saddr)
        fl4->saddr = q->saddr->a4;
    fl4->flowi4_proto = q->ipproto;
    fl4->fl4_dport = q->dport;
    fl4->fl4_sport = q->sport;
    return ip_route_output_key_hash(q->net, fl4, nullptr);
}

}  // namespace

dst_entry* xfrm4_dst_lookup(const xfrm_route_query* q)
{
    ipv4_flow fl4;
    rtable* rt = __xfrm4_dst_lookup(&fl4, q);
    if (IS_ERR(rt))
        return ERR_CAST<dst_entry>(rt);
    return &rt->dst;
}

int xfrm4_get_saddr(xfrm_address_t* saddr, const xfrm_route_query* q)
{
    ipv4_flow fl4;
    rtable* rt = __xfrm4_dst_lookup(&fl4, q);
    if (IS_ERR(rt))
        return -EHOSTUNREACH;
    saddr->a4 = fl4.saddr;
    ip_rt_put(rt);
    return 0;
}

int xfrm4_fill_dst(xfrm_dst* xdst, net_device* dev, const void* fl)
{
    const auto* fl4 = static_cast<const ipv4_flow*>(fl);
    const rtable* rt = dst_rtable(xdst->base_route);
    xdst->u.dst.device = dev;
    dev_hold(dev);
    xdst->u.rt.rt_iif = fl4->flowi4_iif;
    xdst->u.rt.rt_is_input = rt->rt_is_input;
    xdst->u.rt.rt_flags = rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST | ROUTE_LOCAL);
    xdst->u.rt.rt_type = rt->rt_type;
    xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
    xdst->u.rt.rt_gw_family = rt->rt_gw_family;
    if (rt->rt_gw_family == AF_INET)
        xdst->u.rt.rt_gw4 = rt->rt_gw4;
    else if (rt->rt_gw_family == AF_INET6)
        xdst->u.rt.rt_gw6 = rt->rt_gw6;
    xdst->u.rt.rt_pmtu = rt->rt_pmtu;
    xdst->u.rt.rt_mtu_locked = rt->rt_mtu_locked;
    rt_add_uncached_list(&xdst->u.rt);
    return 0;
}

namespace {

constinit const xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .dst_ops = &xfrm4_dst_ops_template,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_blackhole_route,
};

// The output, transport-mode completion and local-error functions are
// those of the IPv4 transmit and receive glue.
constinit xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = AF_INET,
    .proto = IPPROTO_IPIP,
    .output = xfrm4_output,
    .transport_finish = xfrm4_transport_finish,
    .local_error = xfrm4_local_error,
};

// The initial namespace's entry; every other namespace registers a copy.
constinit ctl_table xfrm4_policy_table[] = {
    {.procname = "xfrm4_gc_thresh",
     .data = &xfrm4_dst_ops_template.gc_thresh,
     .maxlen = int(sizeof(int)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_dointvec},
    {},
};

int xfrm4_net_init(struct net* net)
{
    return xfrm_family_net_init(net, &xfrm4_dst_ops_template, xfrm4_policy_table, sizeof(xfrm4_policy_table),
                                "net/ipv4", &net->xfrm.xdst_ops4, &net->xfrm.xfrm4_hdr);
}

void xfrm4_net_exit(struct net* net)
{
    xfrm_family_net_exit(xfrm4_policy_table, &net->xfrm.xdst_ops4, &net->xfrm.xfrm4_hdr);
}

pernet_operations xfrm4_net_ops = {
    .init = xfrm4_net_init,
    .exit = xfrm4_net_exit,
};

}  // namespace

void xfrm4_state_init() { xfrm_state_register_afinfo(&xfrm4_state_afinfo); }

int xfrm4_init()
{
    xfrm4_state_init();
    xfrm_policy_register_afinfo(&xfrm4_policy_afinfo, AF_INET);
    xfrm4_protocol_init();
    (void)register_pernet_subsys(&xfrm4_net_ops);
    return 0;
}

}  // namespace orvek
