// Hardware offload of standalone actions through the drivers' indirect
// flow-offload callbacks: installing an action when it is created, removing
// it when it is freed, reading back hardware statistics, and replaying all
// actions to a callback that registers or withdrawing them from one that
// unregisters. Actions a filter created are offloaded with their filter.
#include <orvek/act_api.h>
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/rwsem.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "act_internal.h"

namespace orvek {

int (*tcf_pedit_nkeys)(const tc_action* a);
EXPORT_SYMBOL(tcf_pedit_nkeys);

namespace {

int offload_action_init(flow_offload_action* fl_action, tc_action* act, u32 cmd, netlink_ext_ack* extack)
{
    fl_action->extack = extack;
    fl_action->command = cmd;
    fl_action->index = act->index;
    fl_action->cookie = reinterpret_cast<unsigned long>(act);
    if (!act->ops->offload_act_setup)
        return -EOPNOTSUPP;
    spin_bh_guard g(&act->lock);
    return act->ops->offload_act_setup(act, fl_action, nullptr, false, extack);
}

// Asks every indirect callback (cb null) or only cb; *hw_count receives the
// number of devices that took the request.
int tcf_action_offload_cmd(flow_offload_action* fl_act, u32* hw_count, flow_indr_block_bind_cb_t cb, void* cb_priv)
{
    int err;
    if (cb) {
        err = cb(nullptr, nullptr, cb_priv, TC_SETUP_ACT, nullptr, fl_act, nullptr);
        if (err < 0)
            return err;
        *hw_count = 1;
        return 0;
    }
    err = flow_indr_dev_setup_offload(nullptr, nullptr, TC_SETUP_ACT, fl_act, nullptr, nullptr);
    if (err < 0)
        return err;
    *hw_count = u32(err);
    return 0;
}


// Deletes a skip-software action that no device holds any more, telling
// the group when it listens.
int tcf_reoffload_del_notify(struct net* net, tc_action* action)
{
    const tc_action_ops* ops = action->ops;
    tc_action* actions[TCA_ACT_MAX_PRIO] = {action};
    sk_buff* skb = nullptr;
    // Listeners are told when a message can be made; the action, which no
    // device runs any more, goes either way.
    if (tcf_tc_group_has_listeners(net)) {
        skb = tcf_action_msg_new(tcf_action_fill_size(action) + 24);
        if (skb && tca_get_fill(skb, actions, 0, 0, 0, RTM_DELACTION, 1, nullptr) <= 0) {
            kfree_skb(skb);
            skb = nullptr;
        }
    }
    int ret = tcf_idr_release_unsafe(action);
    if (ret == 1) {
        module_put(ops->owner);
        if (skb)
            return rtnetlink_send(skb, net, 0, RTNLGRP_TC, 0);
        return 0;
    }
    if (skb)
        kfree_skb(skb);
    return ret;
}

}  // namespace

unsigned int tcf_offload_act_num_entries(const tc_action* act)
{
    if (act->ops->id != TCA_ID_PEDIT || !tcf_pedit_nkeys)
        return 1;
    local_bh_disable();
    int n = tcf_pedit_nkeys(act);
    local_bh_enable();
    return n > 0 ? unsigned(n) : 1;
}

int tcf_action_offload_add_ex(tc_action* action, netlink_ext_ack* extack, flow_indr_block_bind_cb_t cb,
                              void* cb_priv)
{
    if (tc_act_skip_hw(action->flags))
        return 0;
    tc_action* actions[TCA_ACT_MAX_PRIO] = {action};
    flow_offload_action* fl_action = offload_action_alloc(tcf_offload_act_num_entries(action));
    if (!fl_action)
        return -ENOMEM;
    u32 in_hw_count = 0;
    int err = offload_action_init(fl_action, action, FLOW_ACT_REPLACE, extack);
    if (err)
        goto out;
    err = tc_setup_action(&fl_action->action, actions, 0, extack);
    if (err) {
        nl_set_err_msg(extack, "act_api: Failed to setup tc actions for offload");
        goto out;
    }
    err = tcf_action_offload_cmd(fl_action, &in_hw_count, cb, cb_priv);
    if (!err) {
        if (cb)
            action->in_hw_count += in_hw_count;
        else
            action->in_hw_count = in_hw_count;
    }
    if (tc_act_skip_sw(action->flags) && !action->in_hw_count)
        err = -EINVAL;
    tc_cleanup_offload_action(&fl_action->action);
out:
    kfree(fl_action);
    return err;
}

int tcf_action_offload_del_ex(tc_action* action, flow_indr_block_bind_cb_t cb, void* cb_priv)
{
    if (!action->in_hw_count)
        return 0;
    flow_offload_action* fl_act = offload_action_alloc(0);
    if (!fl_act)
        return -ENOMEM;
    u32 in_hw_count = 0;
    int err = offload_action_init(fl_act, action, FLOW_ACT_DESTROY, nullptr);
    if (!err)
        err = tcf_action_offload_cmd(fl_act, &in_hw_count, cb, cb_priv);
    kfree(fl_act);
    if (err < 0)
        return err;
    if (!cb)
        return action->in_hw_count == in_hw_count ? 0 : -EINVAL;
    if (in_hw_count)
        action->in_hw_count = in_hw_count > action->in_hw_count ? 0 : action->in_hw_count - in_hw_count;
    return 0;
}

int tcf_action_update_hw_stats(tc_action* action)
{
    flow_offload_action* fl_act = offload_action_alloc(0);
    if (!fl_act)
        return -ENOMEM;
    int err = offload_action_init(fl_act, action, FLOW_ACT_STATS, nullptr);
    if (!err && flow_indr_dev_setup_offload(nullptr, nullptr, TC_SETUP_ACT, fl_act, nullptr, nullptr) < 0)
        err = -EOPNOTSUPP;
    if (!err) {
        if (action->ops->stats_update)
            action->ops->stats_update(action, fl_act->stats.bytes, fl_act->stats.pkts, fl_act->stats.drops,
                                      fl_act->stats.lastused, true);
        action->used_hw_stats = fl_act->stats.used_hw_stats;
        action->used_hw_stats_valid = true;
    }
    kfree(fl_act);
    return err;
}

EXPORT_SYMBOL(tcf_action_update_hw_stats);

namespace {

struct reoffload_walk {
    flow_indr_block_bind_cb_t cb;
    void* cb_priv;
    bool add;
    struct net* net;
};

void reoffload_kind(unsigned int id, void* data)
{
    reoffload_walk* w = static_cast<reoffload_walk*>(data);
    tc_action_net* tn = static_cast<tc_action_net*>(net_generic(w->net, id));
    if (!tn || !tn->idrinfo)
        return;
    tcf_idrinfo* idrinfo = tn->idrinfo;
    mutex_guard guard(&idrinfo->lock);
    idr* idr = &idrinfo->action_idr;
    unsigned long id_ = 0;
    unsigned long tmp;
    void* p;
    idr_for_each_entry_ul(idr, p, tmp, id_)
    {
        if (tcf_idr_is_placeholder(p))
            continue;
        tc_action* a = static_cast<tc_action*>(p);
        if (a->flags & ACTF_BIND)
            continue;
        if (w->add) {
            tcf_action_offload_add_ex(a, nullptr, w->cb, w->cb_priv);
            continue;
        }
        if (tcf_action_offload_del_ex(a, w->cb, w->cb_priv))
            continue;
        if (tc_act_skip_sw(a->flags) && !a->in_hw_count) {
            u32 index = a->index;
            if (tcf_reoffload_del_notify(w->net, a) < 0)
                pr_warn("tcf_action_reoffload_cb: failed to delete action %u\n", index);
        }
    }
}

}  // namespace

int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t cb, void* cb_priv, bool add)
{
    if (!cb)
        return -EINVAL;
    reoffload_walk w{cb, cb_priv, add, nullptr};
    rwsem_read_guard nets(&net_rwsem);
    mutex_guard ids(&act_id_mutex);
    for (struct net& net : list_entries<&net::list>(&net_namespace_list)) {
        w.net = &net;
        act_for_each_pernet_id(reoffload_kind, &w);
    }
    return 0;
}

}  // namespace orvek
