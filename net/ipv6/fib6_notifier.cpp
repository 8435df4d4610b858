// The FIB6 notifier glue: the IPv6 family's entry in the FIB notifier service (sequence read and
// replay) and the calls through which route changes reach its listeners.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fib_notifier.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/socket_abi.h>

namespace orvek {

namespace {

unsigned int fib6_seq_read(struct net* net) { return fib6_tables_seq_read(net) + fib6_rules_seq_read(net); }

int fib6_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    int err = fib6_rules_dump(net, nb, extack);
    if (err)
        return err;
    return fib6_tables_dump(net, nb, extack);
}

const fib_notifier_ops fib6_notifier_ops_template = {
    .family = AF_INET6,
    .list = {},
    .fib_seq_read = fib6_seq_read,
    .fib_dump = fib6_dump,
    .rcu = {},
};

}  // namespace

int fib6_notifier_init(struct net* net)
{
    fib_notifier_ops* ops = fib_notifier_ops_register(&fib6_notifier_ops_template, net);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    net->ipv6.notifier_ops = ops;
    return 0;
}

void fib6_notifier_exit(struct net* net)
{
    if (net->ipv6.notifier_ops)
        fib_notifier_ops_unregister(net->ipv6.notifier_ops);
    net->ipv6.notifier_ops = nullptr;
}

int call_fib6_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info)
{
    info->family = AF_INET6;
    return call_fib_notifier(nb, event_type, info);
}

int call_fib6_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info)
{
    info->family = AF_INET6;
    return call_fib_notifiers(net, event_type, info);
}

}  // namespace orvek
