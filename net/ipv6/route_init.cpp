// Per-namespace route set-up, special routes, "net/ipv6/route" and /proc/net/rt6_stats.
//
// TODO(interim): not built yet; until it is, start-up registers nothing (-EAFNOSUPPORT) and no
// namespace gets its route state.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int ip6_route_init()
{
    return -EAFNOSUPPORT;
}

void ip6_route_cleanup() {}

void ip6_route_init_special_entries() {}

ctl_table* ipv6_route_sysctl_init(struct net* net)
{
    return nullptr;
}

size_t ipv6_route_sysctl_table_size(struct net* net)
{
    return 0;
}

int rt6_stats_seq_show(seq_file* seq, void* v)
{
    return 0;
}

}  // namespace orvek
