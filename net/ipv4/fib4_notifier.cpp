// The IPv4 member of the FIB notifier chain: every IPv4 FIB event is
// stamped with family 2 and counted per namespace, and a new listener gets
// the IPv4 rules and routes replayed.
#include <orvek/err.h>
#include <orvek/fib_notifier.h>
#include <orvek/ip_fib.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "fib_lookup.h"
#include "fib_rules_v4.h"

namespace orvek {

int call_fib4_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info)
{
    info->family = 2;
    return call_fib_notifier(nb, event_type, info);
}

int call_fib4_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info)
{
    if (!rtnl_is_locked()) {
        ASSERT_RTNL();
        return 0;
    }
    info->family = 2;
    // Counted before the listeners run, so that a replay racing with this
    // change sees the sequence move.
    net_fib(net)->fib_seq++;
    return call_fib_notifiers(net, event_type, info);
}

unsigned int fib4_seq_read(struct net* net)
{
    ASSERT_RTNL();
    return net_fib(net)->fib_seq + fib4_rules_seq_read(net);
}

int fib4_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    int err = fib4_rules_dump(net, nb, extack);
    if (err)
        return err;
    return fib_notify(net, nb, extack);
}

namespace {

const fib_notifier_ops fib4_notifier_ops_template = {
    .family = 2,
    .list = {},
    .fib_seq_read = fib4_seq_read,
    .fib_dump = fib4_dump,
    .rcu = {},
};

}  // namespace

int fib4_notifier_init(struct net* net)
{
    net_fib(net)->fib_seq = 0;
    fib_notifier_ops* ops = fib_notifier_ops_register(&fib4_notifier_ops_template, net);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    net_fib(net)->notifier_ops = ops;
    return 0;
}

void fib4_notifier_exit(struct net* net) { fib_notifier_ops_unregister(net_fib(net)->notifier_ops); }

}  // namespace orvek
