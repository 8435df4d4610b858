// The FIB6 tree: adding, deleting and finding routes, serial numbers and route records.
//
// TODO(interim): not built yet; until it is, no route can be added (-EAFNOSUPPORT), found or
// allocated.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int fib6_add(fib6_node* root, fib6_info* rt, nl_info* info, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int fib6_del(fib6_info* rt, nl_info* info)
{
    return -ENOENT;
}

fib6_node* fib6_locate(fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len, bool exact_match)
{
    return nullptr;
}

fib6_node* fib6_node_lookup(fib6_node* root, const in6_addr* daddr, const in6_addr* saddr)
{
    return nullptr;
}

fib6_node* fib6_backtrack(fib6_node* fn, in6_addr* saddr)
{
    return nullptr;
}

void fib6_update_sernum(struct net* net, fib6_info* rt) {}

void fib6_update_sernum_upto_root(struct net* net, fib6_info* rt) {}

void fib6_update_sernum_stub(struct net* net, fib6_info* f6i) {}

void fib6_metric_set(fib6_info* f6i, int metric, u32 val) {}

int fib6_nh_drop_pcpu_from(fib6_nh* nh, void* arg)
{
    return 0;
}

fib6_info* fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh)
{
    return nullptr;
}

void fib6_info_destroy_rcu(rcu_head* head) {}

}  // namespace orvek
