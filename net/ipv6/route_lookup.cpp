// Route lookup: table lookups, path selection, the multipath hash, input and output lookups.
//
// TODO(interim): not built yet; until it is, no route is found (none, or an error).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int fib6_table_lookup(struct net* net, fib6_table* table, int oif, flowi6* fl6, fib6_result* res, int strict)
{
    res->f6i = nullptr;
    res->nh = nullptr;
    return 0;
}

void fib6_select_path(const struct net* net, fib6_result* res, flowi6* fl6, int oif, bool have_oif_match, const sk_buff* skb, int strict) {}

u32 rt6_multipath_hash(const struct net* net, const flowi6* fl6, const sk_buff* skb, void* flkeys)
{
    return 0;
}

rt6_info* ip6_pol_route(struct net* net, fib6_table* table, int oif, flowi6* fl6, const sk_buff* skb, int flags)
{
    return nullptr;
}

rt6_info* ip6_pol_route_input(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    return nullptr;
}

rt6_info* ip6_pol_route_output(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    return nullptr;
}

rt6_info* ip6_pol_route_lookup(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    return nullptr;
}

dst_entry* ip6_route_lookup(struct net* net, flowi6* fl6, const sk_buff* skb, int flags)
{
    return nullptr;
}

rt6_info* rt6_lookup(struct net* net, const in6_addr* daddr, const in6_addr* saddr, int oif, const sk_buff* skb, int flags)
{
    return nullptr;
}

dst_entry* ip6_route_input_lookup(struct net* net, net_device* dev, flowi6* fl6, const sk_buff* skb, int flags)
{
    return nullptr;
}

void ip6_route_input(sk_buff* skb) {}

dst_entry* ip6_route_output_flags(struct net* net, const struct sock* sk, flowi6* fl6, int flags)
{
    return nullptr;
}

u32 ip6_mtu_from_fib6(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    return 0;
}

}  // namespace orvek
