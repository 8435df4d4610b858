// Shared between the nexthop object files.
#pragma once

#include <orvek/nexthop.h>

namespace orvek {

struct pernet_operations;
extern unsigned int nexthop_net_id;
extern pernet_operations nexthop_net_ops;

// Under the RTNL: runs the namespace's chain with nh's body; 0 at once with
// an empty chain, else the chain's result as an error number.
int call_nexthop_notifiers(struct net* net, unsigned long event_type, nexthop* nh, netlink_ext_ack* extack);
// Runs one block with nh's body (the replay of a registration).
int call_nexthop_notifier_block(notifier_block* nb, struct net* net, unsigned long event_type, nexthop* nh,
                                netlink_ext_ack* extack);
void nh_hthr_group_rebalance(nh_group* nhg);
// Dismantles nh: its routes die, its group links and device hash link go.
void __remove_nexthop(struct net* net, nexthop* nh, const nh_nl_info* nlinfo);

}  // namespace orvek
