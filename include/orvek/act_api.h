// The action layer as filters use it: creating the actions of a filter's
// extension, running them on a packet, releasing and dumping them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct nlattr;
struct sk_buff;
struct netlink_ext_ack;
struct tcf_proto;
struct tcf_result;
struct tc_action;
struct tc_action_ops;

ORVEK_C_BEGIN
tc_action_ops* tc_action_load_ops(nlattr* nla, bool police, bool rtnl_held, netlink_ext_ack* extack);
tc_action* tcf_action_init_1(struct net* net, tcf_proto* tp, nlattr* nla, nlattr* est, tc_action_ops* a_o,
                             int* init_res, u32 flags, netlink_ext_ack* extack);
int tcf_action_init(struct net* net, tcf_proto* tp, nlattr* nla, nlattr* est, tc_action* actions[],
                    int init_res[], size_t* attr_size, u32 flags, u32 fl_flags, netlink_ext_ack* extack);
void tcf_idr_insert_many(tc_action* actions[]);
int tcf_action_exec(sk_buff* skb, tc_action** actions, int nr_actions, tcf_result* res);
int tcf_action_destroy(tc_action* actions[], int bind);
int tcf_action_dump(sk_buff* skb, tc_action* actions[], int bind, int ref, bool terse);
int tcf_action_dump_old(sk_buff* skb, tc_action* a, int bind, int ref);
int tcf_action_copy_stats(sk_buff* skb, tc_action* a, int compat_mode);
ORVEK_C_END

}  // namespace orvek
