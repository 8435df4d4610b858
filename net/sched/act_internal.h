// What the action sources share: parsing one action's attributes, the
// registry's slot list and the request helpers.
#pragma once

#include <orvek/act_api.h>
#include <orvek/mutex.h>

namespace orvek {

// Guards the list of per-namespace slot numbers of registered kinds.
extern mutex act_id_mutex;
// Calls fn for every listed slot number (act_id_mutex held).
void act_for_each_pernet_id(void (*fn)(unsigned int id, void* data), void* data);

// One action's attributes, parsed by the action-level policy (highest type
// TCA_ACT_MAX, liberal validation).
int tcf_action_parse_one(nlattr** tb, const nlattr* nla, netlink_ext_ack* extack);

// A message for actions whose estimate is attr_size: at least a full page.
sk_buff* tcf_action_msg_new(size_t attr_size);
// Whether anyone listens to the scheduler's multicast group in net.
bool tcf_tc_group_has_listeners(struct net* net);

}  // namespace orvek
