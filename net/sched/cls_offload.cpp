// TODO(interim): the offload side of block binding: no driver is asked for
// block callbacks yet, so every bound device counts as one that cannot
// offload (as a device without a setup operation and without indirect
// drivers does), and unbinding takes that count back. The translation of
// actions into offload entries asks each kind to fill them and sets their
// statistics choice, index and cookie; the entries carry no user cookie
// and no destructor, so cleaning them up frees nothing.
#include <orvek/act_api.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/netlink.h>
#include <orvek/pkt_cls.h>

#include "cls_internal.h"

namespace orvek {

int tcf_block_offload_bind(tcf_block* block, Qdisc*, tcf_block_ext_info*, netlink_ext_ack*)
{
    block->nooffload_dev_count++;
    return 0;
}

void tcf_block_offload_unbind(tcf_block* block, Qdisc*, tcf_block_ext_info*)
{
    down_write(&block->cb_lock);
    WARN_ON(block->nooffload_dev_count == 0);
    if (block->nooffload_dev_count)
        block->nooffload_dev_count--;
    up_write(&block->cb_lock);
}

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
