// IPv6 policy routing rules.
//
// TODO(interim): not built yet; until it is, no rule exists and lookups through rules find nothing.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

dst_entry* fib6_rule_lookup(struct net* net, flowi6* fl6, const sk_buff* skb, int flags, pol_lookup_t lookup)
{
    return nullptr;
}

int fib6_lookup(struct net* net, int oif, flowi6* fl6, fib6_result* res, int flags)
{
    return -EAFNOSUPPORT;
}

bool fib6_rule_default(const fib_rule* rule)
{
    return false;
}

int fib6_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    return 0;
}

unsigned int fib6_rules_seq_read(struct net* net)
{
    return 0;
}

int fib6_rules_init()
{
    return -EAFNOSUPPORT;
}

void fib6_rules_cleanup() {}

}  // namespace orvek
