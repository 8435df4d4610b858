// The IPv4 policy-rule family: its rule record, its per-namespace set-up,
// and the services the FIB front end, the input path and the FIB notifier
// call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fib_rules.h>
#include <orvek/flow.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct notifier_block;
struct netlink_ext_ack;
struct sk_buff;
struct flow_keys;

// An IPv4 rule: the engine's rule followed by the IPv4 selectors.
// Addresses and masks in network order; a prefix length of 0 matches any
// address (its mask is 0).
struct ipv4_fib_rule {
    fib_rule common;
    u8 dst_prefix_len;
    u8 src_prefix_len;
    u8 tos_match;  // a TOS byte with the two ECN bits clear; 0 = any
    be32 src_addr;
    be32 src_mask;
    be32 dst_addr;
    be32 dst_mask;
    u32 class_id;  // the realm a lookup through this rule reports; 0 = none
};

// The flow the IPv4 rule walk hands to the engine: the family-independent
// part the engine's selectors read, and the IPv4 flow the IPv4 selectors
// and the table lookups read.
struct fib4_rule_flow {
    flowi common;
    const ipv4_flow* fl4;
};

ORVEK_C_BEGIN
// Registers the namespace's IPv4 rules with the three default rules (local
// 0, main 32766, default 32767); 0 or the error of the failing step.
int fib4_rules_init(struct net* net);
// Unregisters them, freeing every rule (RTNL).
void fib4_rules_exit(struct net* net);
// When the namespace has rules that match on the protocol or ports:
// dissects skb (stopping at an encapsulation) into flkeys, copies protocol
// and ports into fl4 and returns true. Otherwise false, fl4 untouched.
bool fib4_rules_early_flow_dissect(struct net* net, const sk_buff* skb, ipv4_flow* fl4, flow_keys* flkeys);
// The IPv4 rules' change counter (under the RTNL).
unsigned int fib4_rules_seq_read(struct net* net);
// Replays the IPv4 rules to one listener; 0 or the first error.
int fib4_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
// Replays every route of the namespace to one listener (table upkeep).
int fib_notify(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
ORVEK_C_END

}  // namespace orvek
