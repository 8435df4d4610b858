// The FIB6 notifier glue.
//
// TODO(interim): not built yet; until it is, no namespace registers its notifier operations
// (-EAFNOSUPPORT) and no listener is called.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int fib6_notifier_init(struct net* net)
{
    return -EAFNOSUPPORT;
}

void fib6_notifier_exit(struct net* net) {}

int call_fib6_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info)
{
    return 0;
}

int call_fib6_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info)
{
    return 0;
}

}  // namespace orvek
