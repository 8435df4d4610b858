// Route exceptions: learned path MTUs and redirects cached per nexthop, their ageing and flushes.
//
// TODO(interim): not built yet; until it is, no exception is stored or found.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

#include "ip6_route_internal.h"

namespace orvek {

int rt6_insert_exception(rt6_info* nrt, const fib6_result* res)
{
    return -EINVAL;
}

rt6_info* rt6_find_cached_rt(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    return nullptr;
}

int rt6_remove_exception_rt(rt6_info* rt)
{
    return -ENOENT;
}

int fib6_nh_remove_exception(const fib6_nh* nh, int plen, const rt6_info* rt)
{
    return -ENOENT;
}

void rt6_flush_exceptions(fib6_info* f6i) {}

void fib6_nh_flush_exceptions(fib6_nh* nh, fib6_info* from) {}

void rt6_age_exceptions(fib6_info* f6i, fib6_gc_args* gc_args, unsigned long now) {}

void fib6_nh_age_exceptions(const fib6_nh* nh, fib6_gc_args* gc_args, unsigned long now) {}

int ip6_del_cached_rt(fib6_config* cfg, fib6_info* rt, fib6_nh* nh)
{
    return 0;
}

void __ip6_rt_update_pmtu(dst_entry* dst, const sock* sk, const ipv6hdr* iph, u32 mtu, bool confirm_neigh) {}

void ip6_update_pmtu(sk_buff* skb, struct net* net, be32 mtu, int oif, u32 mark, kuid_t uid) {}

void ip6_sk_update_pmtu(sk_buff* skb, struct sock* sk, be32 mtu) {}

}  // namespace orvek
