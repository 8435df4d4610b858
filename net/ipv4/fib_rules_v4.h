// The IPv4 policy-rule services the FIB front end and its notifier call.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct net;
struct notifier_block;
struct netlink_ext_ack;

// The IPv4 rules' change counter (under the RTNL).
unsigned int fib4_rules_seq_read(struct net* net);
// Replays the IPv4 rules to one listener; 0 or the first error.
int fib4_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
// Replays every route of the namespace to one listener (table upkeep).
int fib_notify(struct net* net, notifier_block* nb, netlink_ext_ack* extack);

}  // namespace orvek
