// TODO(interim): the least of the classifier framework a discipline binds
// to: no filter block exists and no filter can be added, so a block is
// none, the filter list stays empty and nothing is classified, until the
// filter blocks and classifiers exist; a filter instance, of which none
// can exist yet, is taken to be of the initial namespace. The translation
// of a standalone action into offload entries asks the kind to fill them
// and sets their statistics choice, index and cookie; the entries carry no
// user cookie and no destructor, so cleaning them up frees nothing.
#include <orvek/act_api.h>
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>

namespace orvek {

int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc*, netlink_ext_ack*)
{
    *p_block = nullptr;
    *p_filter_chain = nullptr;
    return 0;
}

void tcf_block_put(tcf_block*) {}

int tcf_classify(sk_buff*, const tcf_block*, const tcf_proto*, tcf_result*, bool) { return TC_ACT_UNSPEC; }

struct net* tcf_proto_net(const tcf_proto*) { return &init_net; }

int tc_setup_action(flow_action* flow_action, tc_action* actions[], u32, netlink_ext_ack* extack)
{
    unsigned int used = 0;
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tc_action* act = actions[i];
        if (used >= flow_action->num_entries) {
            nl_set_err_msg(extack, "cls_api: Flow action buffer overflow");
            return -ENOSPC;
        }
        if (!act->ops->offload_act_setup) {
            nl_set_err_msg(extack, "Action does not support offload");
            return -EOPNOTSUPP;
        }
        u32 filled = flow_action->num_entries - used;
        flow_action_entry* entry = &flow_action->entries[used];
        local_bh_disable();
        int err = act->ops->offload_act_setup(act, entry, &filled, true, extack);
        local_bh_enable();
        if (err)
            return err;
        for (u32 k = 0; k < filled && used + k < flow_action->num_entries; k++) {
            entry[k].hw_stats = act->hw_stats ? act->hw_stats : FLOW_ACTION_HW_STATS_DISABLED;
            entry[k].hw_index = act->index;
            entry[k].cookie = reinterpret_cast<unsigned long>(act);
        }
        used += filled;
    }
    return 0;
}

void tc_cleanup_offload_action(flow_action*) {}

}  // namespace orvek
