// TODO(interim): IPv4 output routes, the least the AF_INET socket calls
// need until the routing layer exists. Only the
// loopback network (local, through the loopback device), the limited
// broadcast address and multicast groups have routes; the source chosen for
// them is 127.0.0.1. Every other destination is unreachable. No route is
// kept in a cache, so a flush has nothing to invalidate; the inet peer,
// address code's and FIB start-ups, which the route start-up makes, run from
// their own initcall.
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

dst_entry* ipv4_dst_check(dst_entry* dst, u32 cookie) { return dst; }

}  // namespace

dst_ops ipv4_route_dst_ops = {
    .family = AF_INET,
    .check = ipv4_dst_check,
};

namespace {

int ip_rt_interim_init()
{
    ipv4_route_dst_ops.cache = kmem_cache_create("ip_dst_cache", sizeof(rtable), 0, 0, nullptr);
    return ipv4_route_dst_ops.cache ? 0 : -ENOMEM;
}
core_initcall(ip_rt_interim_init);

int ip_rt_start()
{
    inet_initpeers();
    devinet_init();
    ip_fib_init();
    return 0;
}
fs_initcall(ip_rt_start);

int ip_blackhole_start() { return inet_blackhole_dev_init(); }
late_initcall(ip_blackhole_start);

u16 route_type_of(be32 daddr)
{
    if (ipv4_is_loopback(daddr))
        return RTN_LOCAL;
    if (ipv4_is_lbcast(daddr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(daddr))
        return RTN_MULTICAST;
    return RTN_UNSPEC;
}

}  // namespace

rtable* ip_route_output_key_hash(net* net, ipv4_flow* fl4, const sk_buff* skb)
{
    if (fl4->daddr == be32{})
        fl4->daddr = cpu_to_be32(0x7f000001);
    u16 type = route_type_of(fl4->daddr);
    if (type == RTN_UNSPEC || !net->loopback_dev)
        return ERR_PTR<rtable>(-ENETUNREACH);
    if (fl4->saddr == be32{})
        fl4->saddr = cpu_to_be32(0x7f000001);
    auto* rt = static_cast<rtable*>(dst_alloc(&ipv4_route_dst_ops, net->loopback_dev, 1, DST_OBSOLETE_FORCE_CHK, 0));
    if (!rt)
        return ERR_PTR<rtable>(-ENOBUFS);
    rt->rt_type = type;
    rt->rt_is_input = 0;
    rt->rt_iif = 0;
    return rt;
}

rtable* ip_route_output_flow(net* net, ipv4_flow* fl4, const struct sock* sk) { return ip_route_output_key_hash(net, fl4, nullptr); }

void rt_cache_flush(struct net*) {}


}  // namespace orvek
