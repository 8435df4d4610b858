// Filter blocks and chains: the blocks qdiscs bind (private, or shared by
// index in a namespace), their chains with explicit, filter and action
// references, the chain-0 head that the owners of an attachment follow,
// flushing, and the deferred-work queue classifier kinds free through.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/netdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>

#include "cls_internal.h"

namespace orvek {

namespace {

workqueue* tc_filter_wq;

struct tcf_net {
    mutex idr_lock;
    struct idr blocks;  // idr_lock for writers; lookups under RCU
};
unsigned int tcf_net_id;

int tcf_net_init(struct net* net)
{
    auto* tn = static_cast<tcf_net*>(net_generic(net, tcf_net_id));
    __mutex_init(&tn->idr_lock, "&tn->idr_lock", nullptr);
    idr_init(&tn->blocks);
    return 0;
}

void tcf_net_exit(struct net* net)
{
    auto* tn = static_cast<tcf_net*>(net_generic(net, tcf_net_id));
    idr_destroy(&tn->blocks);
}

pernet_operations tcf_net_ops = {
    .init = tcf_net_init,
    .exit = tcf_net_exit,
    .id = &tcf_net_id,
    .size = sizeof(tcf_net),
};

struct tcf_block_owner_item {
    list_head list;
    Qdisc* q;
    u32 binder_type;
};

struct tcf_filter_chain_list_item {
    list_head list;
    tcf_chain_head_change_t chain_head_change;
    void* chain_head_change_priv;
};

tcf_net* tn_of(struct net* net) { return static_cast<tcf_net*>(net_generic(net, tcf_net_id)); }

void tcf_block_destroy(tcf_block* block)
{
    // Nothing of the block outlives it but the memory readers may still see.
    kfree_rcu(block, rcu);
}

void tcf_chain_destroy(tcf_chain* chain, bool free_block)
{
    tcf_block* block = chain->block;
    kfree_rcu(chain, rcu);
    if (free_block)
        tcf_block_destroy(block);
}

bool tcf_chain_held_by_acts(const tcf_chain* c) { return tcf_chain_held_by_acts_only(c); }

void tcf_chain_tmplt_destroy(const tcf_proto_ops* ops, void* priv)
{
    if (!ops)
        return;
    ops->tmplt_destroy(priv);
    module_put(ops->owner);
}

void tcf_block_owner_netif_keep_dst(tcf_block*, Qdisc* q, u32 binder_type)
{
    if (binder_type == FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS || binder_type == FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS)
        return;
    net_device* dev = qdisc_dev(q);
    dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
}

int tcf_block_owner_add(tcf_block* block, Qdisc* q, u32 binder_type)
{
    auto* item = static_cast<tcf_block_owner_item*>(kmalloc(sizeof(tcf_block_owner_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->q = q;
    item->binder_type = binder_type;
    list_add(&item->list, &block->owner_list);
    return 0;
}

void tcf_block_owner_del(tcf_block* block, Qdisc* q, u32 binder_type)
{
    tcf_block_owner_item* item;
    list_for_each_entry(item, &block->owner_list, list)
    {
        if (item->q == q && item->binder_type == binder_type) {
            list_del(&item->list);
            kfree(item);
            return;
        }
    }
    WARN_ON(1);
}

tcf_filter_chain_list_item* tcf_chain0_head_change_cb_add(tcf_block* block, tcf_block_ext_info* ei,
                                                          netlink_ext_ack* extack, int* err)
{
    auto* item = static_cast<tcf_filter_chain_list_item*>(kmalloc(sizeof(tcf_filter_chain_list_item), GFP_KERNEL));
    if (!item) {
        nl_set_err_msg(extack, "Memory allocation for head change callback item failed");
        *err = -ENOMEM;
        return nullptr;
    }
    item->chain_head_change = ei->chain_head_change;
    item->chain_head_change_priv = ei->chain_head_change_priv;

    tcf_chain* chain0;
    {
        mutex_guard g(&block->lock);
        chain0 = block->chain0.chain;
        if (chain0)
            tcf_chain_hold(chain0);
        else
            list_add(&item->list, &block->chain0.filter_chain_list);
    }

    if (chain0) {
        {
            // The new owner learns the current head before it is linked for
            // later changes, with the chain's filter lock keeping the head.
            mutex_guard filters(&chain0->filter_chain_lock);
            tcf_proto* head = chain0->filter_chain;
            if (head && item->chain_head_change)
                item->chain_head_change(head, item->chain_head_change_priv);
            mutex_guard g(&block->lock);
            list_add(&item->list, &block->chain0.filter_chain_list);
        }
        tcf_chain_put(chain0);
    }
    *err = 0;
    return item;
}

tcf_block* tcf_block_create(struct net* net, Qdisc* q, u32 block_index, netlink_ext_ack* extack)
{
    auto* block = static_cast<tcf_block*>(kzalloc(sizeof(tcf_block), GFP_KERNEL));
    if (!block) {
        nl_set_err_msg(extack, "Memory allocation for block failed");
        return static_cast<tcf_block*>(ERR_PTR(-ENOMEM));
    }
    __mutex_init(&block->lock, "&block->lock", nullptr);
    __mutex_init(&block->proto_destroy_lock, "&block->proto_destroy_lock", nullptr);
    __init_rwsem(&block->cb_lock, "&block->cb_lock", nullptr);
    INIT_LIST_HEAD(&block->flow_block_head.cb_list);
    INIT_LIST_HEAD(&block->chain_list);
    INIT_LIST_HEAD(&block->owner_list);
    INIT_LIST_HEAD(&block->chain0.filter_chain_list);
    refcount_set(&block->refcnt, 1);
    block->net = net;
    block->block_index = block_index;
    if (!block_index)
        block->q = q;
    return block;
}

int tcf_block_insert(tcf_block* block, struct net* net)
{
    tcf_net* tn = tn_of(net);
    u32 index = block->block_index;
    // Exactly the one index; the mutex lets the allocation sleep.
    mutex_guard g(&tn->idr_lock);
    return idr_alloc_u32(&tn->blocks, block, &index, index, GFP_KERNEL);
}

void tcf_block_remove(tcf_block* block, struct net* net)
{
    tcf_net* tn = tn_of(net);
    mutex_guard g(&tn->idr_lock);
    idr_remove(&tn->blocks, block->block_index);
}

tcf_block* tcf_block_lookup(struct net* net, u32 block_index)
{
    return static_cast<tcf_block*>(idr_find(&tn_of(net)->blocks, block_index));
}

void tcf_block_flush_all_chains(tcf_block* block, bool rtnl_held)
{
    tcf_chain* chain;
    // Each visible chain loses its explicit reference and its filters; the
    // iteration's own reference keeps it until the step to the next.
    for (chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        __tcf_chain_put(chain, false, true);
        tcf_chain_flush(chain, rtnl_held);
    }
}

}  // namespace

void tcf_chain_hold(tcf_chain* chain)
{
    chain->refcnt++;
}

// ---- Chains ----------------------------------------------------------------------------------

tcf_chain* tcf_chain_create(tcf_block* block, u32 chain_index)
{
    auto* chain = static_cast<tcf_chain*>(kzalloc(sizeof(tcf_chain), GFP_KERNEL));
    if (!chain)
        return nullptr;
    __mutex_init(&chain->filter_chain_lock, "&chain->filter_chain_lock", nullptr);
    list_add_tail(&chain->list, &block->chain_list);
    chain->block = block;
    chain->index = chain_index;
    chain->refcnt = 1;
    if (!chain->index)
        block->chain0.chain = chain;
    return chain;
}

tcf_chain* tcf_chain_lookup(tcf_block* block, u32 chain_index)
{
    tcf_chain* chain;
    list_for_each_entry(chain, &block->chain_list, list)
    {
        if (chain->index == chain_index)
            return chain;
    }
    return nullptr;
}

tcf_chain* __tcf_chain_get(tcf_block* block, u32 chain_index, bool create, bool by_act)
{
    tcf_chain* chain;
    bool is_first_reference;
    {
        mutex_guard g(&block->lock);
        chain = tcf_chain_lookup(block, chain_index);
        if (chain) {
            tcf_chain_hold(chain);
        } else {
            if (!create)
                return nullptr;
            chain = tcf_chain_create(block, chain_index);
            if (!chain)
                return nullptr;
        }
        if (by_act)
            ++chain->action_refcnt;
        is_first_reference = chain->refcnt - chain->action_refcnt == 1;
    }
    // The first non-action reference makes the chain visible.
    if (is_first_reference && !by_act)
        tc_chain_notify(chain, nullptr, 0, NLM_F_CREATE | NLM_F_EXCL, RTM_NEWCHAIN, false, nullptr);
    return chain;
}

tcf_chain* tcf_chain_get_by_act(tcf_block* block, u32 chain_index)
{
    return __tcf_chain_get(block, chain_index, true, true);
}
EXPORT_SYMBOL(tcf_chain_get_by_act);

void __tcf_chain_put(tcf_chain* chain, bool by_act, bool explicitly_created)
{
    tcf_block* block = chain->block;
    bool free_block = false;
    unsigned int refcnt;
    const tcf_proto_ops* tmplt_ops;
    void* tmplt_priv;
    {
        mutex_guard g(&block->lock);
        if (explicitly_created) {
            if (!chain->explicitly_created)
                return;
            chain->explicitly_created = false;
        }
        if (by_act)
            chain->action_refcnt--;
        refcnt = --chain->refcnt;
        unsigned int non_act_refcnt = refcnt - chain->action_refcnt;
        tmplt_ops = chain->tmplt_ops;
        tmplt_priv = chain->tmplt_priv;

        if (non_act_refcnt == unsigned(chain->explicitly_created) && !by_act) {
            if (non_act_refcnt == 0)
                tc_chain_notify_delete(tmplt_ops, tmplt_priv, chain->index, block, nullptr, 0);
            chain->flushing = false;
        }
        if (refcnt == 0) {
            list_del(&chain->list);
            if (!chain->index)
                block->chain0.chain = nullptr;
            free_block = list_empty(&block->chain_list) && refcount_read(&block->refcnt) == 0;
        }
    }
    if (refcnt == 0) {
        tcf_chain_tmplt_destroy(tmplt_ops, tmplt_priv);
        tcf_chain_destroy(chain, free_block);
    }
}

void tcf_chain_put_by_act(tcf_chain* chain) { __tcf_chain_put(chain, true, false); }
EXPORT_SYMBOL(tcf_chain_put_by_act);

tcf_chain* __tcf_get_next_chain(tcf_block* block, tcf_chain* chain)
{
    mutex_guard g(&block->lock);
    if (chain)
        chain = list_is_last(&chain->list, &block->chain_list) ? nullptr
                                                                : list_next_entry(chain, list);
    else
        chain = list_first_entry_or_null(&block->chain_list, tcf_chain, list);
    // Chains that only goto actions hold are not visible.
    while (chain && tcf_chain_held_by_acts(chain))
        chain = list_is_last(&chain->list, &block->chain_list) ? nullptr : list_next_entry(chain, list);
    if (chain)
        tcf_chain_hold(chain);
    return chain;
}

tcf_chain* tcf_get_next_chain(tcf_block* block, tcf_chain* chain)
{
    tcf_chain* next = __tcf_get_next_chain(block, chain);
    if (chain)
        tcf_chain_put(chain);
    return next;
}
EXPORT_SYMBOL(tcf_get_next_chain);

void tcf_chain0_head_change(tcf_chain* chain, tcf_proto* tp_head)
{
    if (chain->index)
        return;
    tcf_block* block = chain->block;
    mutex_guard g(&block->lock);
    tcf_filter_chain_list_item* item;
    list_for_each_entry(item, &block->chain0.filter_chain_list, list)
    {
        if (item->chain_head_change)
            item->chain_head_change(tp_head, item->chain_head_change_priv);
    }
}

void tcf_chain0_head_change_cb_del(tcf_block* block, tcf_block_ext_info* ei)
{
    tcf_filter_chain_list_item* found = nullptr;
    {
        mutex_guard g(&block->lock);
        tcf_filter_chain_list_item* item;
        list_for_each_entry(item, &block->chain0.filter_chain_list, list)
        {
            if ((!ei->chain_head_change && !ei->chain_head_change_priv) ||
                (item->chain_head_change == ei->chain_head_change &&
                 item->chain_head_change_priv == ei->chain_head_change_priv)) {
                if (block->chain0.chain && item->chain_head_change)
                    item->chain_head_change(nullptr, item->chain_head_change_priv);
                list_del(&item->list);
                found = item;
                break;
            }
        }
    }
    if (found)
        kfree(found);
    else
        WARN_ON(1);
}

void tcf_chain_flush(tcf_chain* chain, bool rtnl_held)
{
    tcf_proto* tp;
    {
        mutex_guard filters(&chain->filter_chain_lock);
        tp = chain->filter_chain;
        for (tcf_proto* t = tp; t; t = t->next)
            tcf_proto_signal_destroying(chain, t);
        rcu_assign_pointer(chain->filter_chain, static_cast<tcf_proto*>(nullptr));
        tcf_chain0_head_change(chain, nullptr);
        chain->flushing = true;
    }

    while (tp) {
        tcf_proto* next = tp->next;
        tcf_proto_put(tp, rtnl_held, nullptr);
        tp = next;
    }
}

// ---- Blocks ----------------------------------------------------------------------------------

void tcf_chain_head_change_dflt(tcf_proto* tp_head, void* priv)
{
    auto** p_filter_chain = static_cast<tcf_proto**>(priv);
    rcu_assign_pointer(*p_filter_chain, tp_head);
}

tcf_block* tcf_block_refcnt_get(struct net* net, u32 block_index)
{
    rcu_read_guard rcu;
    tcf_block* block = tcf_block_lookup(net, block_index);
    if (block && !refcount_inc_not_zero(&block->refcnt))
        return nullptr;
    return block;
}

void __tcf_block_put(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei, bool rtnl_held)
{
    if (refcount_dec_and_mutex_lock(&block->refcnt, &block->lock)) {
        bool free_block = list_empty(&block->chain_list);
        mutex_unlock(&block->lock);
        if (tcf_block_shared(block))
            tcf_block_remove(block, block->net);
        if (q)
            tcf_block_offload_unbind(block, q, ei);
        if (free_block)
            tcf_block_destroy(block);
        else
            tcf_block_flush_all_chains(block, rtnl_held);
    } else if (q) {
        tcf_block_offload_unbind(block, q, ei);
    }
}

void tcf_block_release(Qdisc* q, tcf_block* block, bool rtnl_held)
{
    if (!IS_ERR_OR_NULL(block))
        __tcf_block_put(block, nullptr, nullptr, rtnl_held);
    if (q) {
        if (rtnl_held)
            qdisc_put(q);
        else
            qdisc_put_unlocked(q);
    }
}

int tcf_block_get_ext(tcf_block** p_block, Qdisc* q, tcf_block_ext_info* ei, netlink_ext_ack* extack)
{
    struct net* net = dev_net(qdisc_dev(q));
    tcf_block* block = nullptr;
    int err;

    if (ei->block_index)
        block = tcf_block_refcnt_get(net, ei->block_index);
    if (!block) {
        block = tcf_block_create(net, q, ei->block_index, extack);
        if (IS_ERR(block))
            return int(PTR_ERR(block));
        if (tcf_block_shared(block)) {
            err = tcf_block_insert(block, net);
            if (err)
                goto err_block_insert;
        }
    }

    err = tcf_block_owner_add(block, q, ei->binder_type);
    if (err)
        goto err_block_owner_add;
    if (block->keep_dst)
        tcf_block_owner_netif_keep_dst(block, q, ei->binder_type);

    {
        tcf_filter_chain_list_item* item = tcf_chain0_head_change_cb_add(block, ei, extack, &err);
        if (!item)
            goto err_chain0_head_change_cb_add;

        {
            rwsem_write_guard cbs(&block->cb_lock);
            err = tcf_block_offload_bind(block, q, ei, extack);
        }
        if (err) {
            // The item is found again by its callback and private pointer.
            tcf_chain0_head_change_cb_del(block, ei);
            goto err_chain0_head_change_cb_add;
        }
    }
    *p_block = block;
    return 0;

err_chain0_head_change_cb_add:
    tcf_block_owner_del(block, q, ei->binder_type);
err_block_owner_add:
err_block_insert:
    __tcf_block_put(block, nullptr, nullptr, true);
    return err;
}
EXPORT_SYMBOL(tcf_block_get_ext);

int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc* q, netlink_ext_ack* extack)
{
    tcf_block_ext_info ei = {
        .binder_type = FLOW_BLOCK_BINDER_TYPE_UNSPEC,
        .chain_head_change = tcf_chain_head_change_dflt,
        .chain_head_change_priv = p_filter_chain,
        .block_index = 0,
    };
    WARN_ON(!p_filter_chain);
    return tcf_block_get_ext(p_block, q, &ei, extack);
}
EXPORT_SYMBOL(tcf_block_get);

void tcf_block_put_ext(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei)
{
    if (!block)
        return;
    tcf_chain0_head_change_cb_del(block, ei);
    tcf_block_owner_del(block, q, ei->binder_type);
    __tcf_block_put(block, q, ei, true);
}
EXPORT_SYMBOL(tcf_block_put_ext);

void tcf_block_put(tcf_block* block)
{
    if (!block)
        return;
    tcf_block_ext_info ei = {};
    tcf_block_put_ext(block, block->q, &ei);
}
EXPORT_SYMBOL(tcf_block_put);

void tcf_block_netif_keep_dst(tcf_block* block)
{
    block->keep_dst = true;
    tcf_block_owner_item* item;
    list_for_each_entry(item, &block->owner_list, list)
        tcf_block_owner_netif_keep_dst(block, item->q, item->binder_type);
}
EXPORT_SYMBOL(tcf_block_netif_keep_dst);

int __tcf_qdisc_find(struct net* net, Qdisc** q, u32* parent, int ifindex, bool rtnl_held,
                     netlink_ext_ack* extack)
{
    if (ifindex == int(TCF_BLOCK_MARKER))
        return 0;
    int err = 0;
    {
        rcu_read_guard rcu;
        net_device* dev = dev_get_by_index_rcu(net, ifindex);
        if (!dev)
            return -ENODEV;
        if (!*parent) {
            *q = rcu_dereference(dev->qdisc);
            *parent = (*q)->handle;
        } else {
            *q = qdisc_lookup_rcu(dev, TC_H_MAJ(*parent));
            if (!*q) {
                nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
                return -EINVAL;
            }
        }
        if (!((*q)->flags & QF_BUILTIN) && !refcount_inc_not_zero(&(*q)->refcnt)) {
            nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
            *q = nullptr;
            return -EINVAL;
        }
        const Qdisc_class_ops* cops = (*q)->ops->cl_ops;
        if (!cops) {
            nl_set_err_msg(extack, "Qdisc not classful");
            err = -EINVAL;
        } else if (!cops->tcf_block) {
            nl_set_err_msg(extack, "Class doesn't support blocks");
            err = -EOPNOTSUPP;
        }
        if (!err)
            return 0;
    }
    // The reference taken above goes outside RCU: putting may sleep.
    if (rtnl_held)
        qdisc_put(*q);
    else
        qdisc_put_unlocked(*q);
    *q = nullptr;
    return err;
}

int __tcf_qdisc_cl_find(Qdisc* q, u32 parent, unsigned long* cl, int ifindex, netlink_ext_ack* extack)
{
    if (ifindex == int(TCF_BLOCK_MARKER))
        return 0;
    if (TC_H_MIN(parent)) {
        const Qdisc_class_ops* cops = q->ops->cl_ops;
        *cl = cops->find(q, parent);
        if (*cl == 0) {
            nl_set_err_msg(extack, "Specified class doesn't exist");
            return -ENOENT;
        }
    }
    return 0;
}

tcf_block* __tcf_block_find(struct net* net, Qdisc* q, unsigned long cl, int ifindex, u32 block_index,
                            netlink_ext_ack* extack)
{
    tcf_block* block;
    if (ifindex == int(TCF_BLOCK_MARKER)) {
        block = tcf_block_refcnt_get(net, block_index);
        if (!block) {
            nl_set_err_msg(extack, "Block of given index was not found");
            return static_cast<tcf_block*>(ERR_PTR(-EINVAL));
        }
        return block;
    }
    block = q->ops->cl_ops->tcf_block(q, cl, extack);
    if (!block)
        return static_cast<tcf_block*>(ERR_PTR(-EINVAL));
    if (tcf_block_shared(block)) {
        nl_set_err_msg(extack,
                       "This filter block is shared. Please use the block index to manipulate the filters");
        return static_cast<tcf_block*>(ERR_PTR(-EOPNOTSUPP));
    }
    // A private block may be on its way out with its qdisc; the request
    // holds the qdisc, which holds the block.
    refcount_inc(&block->refcnt);
    return block;
}

// ---- Deferred work and start-up -------------------------------------------------------------

bool tcf_queue_work(rcu_work* rwork, work_func_t func)
{
    INIT_RCU_WORK(rwork, func);
    return queue_rcu_work(tc_filter_wq, rwork);
}
EXPORT_SYMBOL(tcf_queue_work);

void tcf_filter_wq_flush()
{
    if (tc_filter_wq)
        flush_workqueue(tc_filter_wq);
}

int tc_filter_init()
{
    tc_filter_wq = alloc_ordered_workqueue("tc_filter_workqueue", 0);
    if (!tc_filter_wq)
        return -ENOMEM;
    int err = register_pernet_subsys(&tcf_net_ops);
    if (err) {
        destroy_workqueue(tc_filter_wq);
        tc_filter_wq = nullptr;
        return err;
    }
    tc_filter_register_handlers();
    return 0;
}
subsys_initcall(tc_filter_init);

}  // namespace orvek
