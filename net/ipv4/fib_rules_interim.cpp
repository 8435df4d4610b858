// IPv4 policy rules as the FIB notifier sees them.
//
// TODO(interim): the IPv4 rule family is not registered with the rule
// engine yet, so its change counter is the engine's (0 for an unknown
// family) and its replay sends nothing.
#include <orvek/errno.h>
#include <orvek/fib_rules.h>

#include "fib_rules_v4.h"

namespace orvek {

unsigned int fib4_rules_seq_read(struct net* net) { return fib_rules_seq_read(net, 2); }

int fib4_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    int err = fib_rules_dump(net, nb, 2, extack);
    return err == -EAFNOSUPPORT ? 0 : err;
}

}  // namespace orvek
