// Output route lookup for flows and sockets, with source selection and the socket route cache.
//
// TODO(interim): not built yet; until it is, no route is found: the lookups fail with -ENETUNREACH.
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int ip6_dst_lookup(struct net* net, struct sock* sk, dst_entry** dst, flowi6* fl6)
{
    *dst = nullptr;
    return -ENETUNREACH;
}

dst_entry* ip6_dst_lookup_flow(struct net* net, const struct sock* sk, flowi6* fl6, const in6_addr* final_dst)
{
    return ERR_PTR<dst_entry>(-ENETUNREACH);
}

dst_entry* ip6_sk_dst_lookup_flow(struct sock* sk, flowi6* fl6, const in6_addr* final_dst, bool connected)
{
    return ERR_PTR<dst_entry>(-ENETUNREACH);
}

}  // namespace orvek
