// FIB6 dumps, /proc/net/ipv6_route and the notifier replay.
//
// TODO(interim): not built yet; until it is, dumps and the listing are empty and nothing is replayed.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int inet6_dump_fib(sk_buff* skb, netlink_callback* cb)
{
    return 0;
}

int fib6_tables_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    return 0;
}

int call_fib6_entry_notifiers_replace(struct net* net, fib6_info* rt)
{
    return 0;
}

int call_fib6_multipath_entry_notifiers(struct net* net, fib_event_type event_type, fib6_info* rt, unsigned int nsiblings, netlink_ext_ack* extack)
{
    return 0;
}

void* ipv6_route_seq_start(seq_file* seq, loff_t* pos)
{
    return nullptr;
}

void* ipv6_route_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    return nullptr;
}

void ipv6_route_seq_stop(seq_file* seq, void* v) {}

int ipv6_route_seq_show(seq_file* seq, void* v)
{
    return 0;
}

}  // namespace orvek
