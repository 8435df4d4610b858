// Block offload: binding a block to a device asks its driver (or, for a
// device without a set-up operation, the indirect drivers) for callbacks;
// every filter instance and chain template is replayed to a callback that
// comes or goes while the block holds filters. Kinds push their filters to
// the callbacks through the tc_setup_cb_* calls, which keep each filter's
// in-hardware flag and counter and the block's count of offloaded filters.
// Last, the translation of a filter's actions into the neutral action list
// drivers read.
//
// Lock order: RTNL, then the block's cb_lock (written on bind and unbind,
// read around callback calls).
#include <orvek/act_api.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>

#include "cls_internal.h"

namespace orvek {

namespace {

// Keeps the hardware copies of a block's filters in step with the callbacks bound to it. A bind or
// unbind fills a command record on the stack, gets callback records onto its list from the driver
// side, and then replays the block's filters to each of them through the kinds' reoffload. Later
// pushes run over the records that a successful bind spliced onto the block. Both paths meet in
// the offload count tested here: while it is above zero, binds refuse devices and kinds that
// cannot offload.
bool tcf_block_offload_in_use(const tcf_block* block) { return atomic_read(&block->offload_count) > 0; }

void tcf_block_offload_init(flow_block_offload* bo, net_device* dev, Qdisc* sch, flow_block_command command,
                            u32 binder_type, flow_block* flow_block, bool shared, netlink_ext_ack* extack)
{
    bo->command = command;
    bo->binder_type = flow_block_binder_type(binder_type);
    bo->block_shared = shared;
    bo->unlocked_driver_cb = false;
    bo->net = dev_net(dev);
    bo->block = flow_block;
    INIT_LIST_HEAD(&bo->cb_list);
    bo->driver_block_list = nullptr;
    bo->extack = extack;
    bo->sch = sch;
    bo->cb_list_head = &flow_block->cb_list;
}

// A record the driver may or may not have put on its own list.
void driver_list_del(flow_block_cb* block_cb)
{
    // A null next pointer means the record was never linked, and list_del_init would then write
    // through null. After an unlink the node points at itself, so a second call does no harm.
    if (block_cb->driver_list.next)
        list_del_init(&block_cb->driver_list);
}

}  // namespace

// Hands every filter instance of every chain to one callback. With add, the first error ends the
// walk after everything has been taken back from this callback; without add, errors are ignored
// and the result is 0. The caller holds RTNL, which __tcf_get_next_proto asserts and the puts rely
// on.
int tcf_block_playback_offloads(tcf_block* block, flow_setup_cb_t cb, void* cb_priv, bool add, bool offload_in_use,
                                netlink_ext_ack* extack)
{
    tcf_chain* chain = __tcf_get_next_chain(block, nullptr);
    while (chain) {
        // The template is offered ahead of the chain's filters and withdrawn after them, so the
        // callback does not get a filter before the template of its chain.
        if (add && chain->tmplt_ops && chain->tmplt_ops->tmplt_reoffload)
            chain->tmplt_ops->tmplt_reoffload(chain, true, cb, cb_priv);
        tcf_proto* tp = __tcf_get_next_proto(chain, nullptr);
        while (tp) {
            int err = 0;
            if (tp->ops->reoffload) {
                err = tp->ops->reoffload(tp, add, cb, cb_priv, extack);
                // A removal has to reach every filter. An error kept here would end the walk and
                // start the undo below, which is itself a removal.
                if (!add)
                    err = 0;
            } else if (add && offload_in_use) {
                nl_set_err_msg(extack, "Filter HW offload failed - classifier without re-offloading support");
                err = -EOPNOTSUPP;
            }
            if (err) {
                // The walk's two references are dropped before the undo starts again from the
                // first chain. The undo runs with add false, so it cannot fail and recurse
                // further. It covers the whole block, including filters the add never reached.
                tcf_proto_put(tp, true, nullptr);
                tcf_chain_put(chain);
                tcf_block_playback_offloads(block, cb, cb_priv, false, offload_in_use, extack);
                return err;
            }
            // The successor is looked up while tp is still referenced, because the lookup reads
            // tp's next pointer, deleting flag and priority. The put may free tp.
            tcf_proto* next = __tcf_get_next_proto(chain, tp);
            tcf_proto_put(tp, true, nullptr);
            tp = next;
        }
        if (!add && chain->tmplt_ops && chain->tmplt_ops->tmplt_reoffload)
            chain->tmplt_ops->tmplt_reoffload(chain, false, cb, cb_priv);
        tcf_chain* next = __tcf_get_next_chain(block, chain);
        tcf_chain_put(chain);
        chain = next;
    }
    return 0;
}

// Works on the records of this command's list, not on those of the block. Filters are removed
// first, as that still needs the record's cb and cb_priv; then the record is unlinked and freed.
void tcf_block_unbind(tcf_block* block, flow_block_offload* bo)
{
    flow_block_cb *block_cb, *next;
    list_for_each_entry_safe(block_cb, next, &bo->cb_list, list)
    {
        tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, false, tcf_block_offload_in_use(block),
                                    nullptr);
        list_del(&block_cb->list);
        flow_block_cb_free(block_cb);
        // Undoes the count made at bind, one per record. While it is nonzero, tc_setup_cb_lock
        // takes RTNL around the callbacks.
        if (!bo->unlocked_driver_cb)
            block->locked_dev_count--;
    }
}

namespace {

int tcf_block_bind(tcf_block* block, flow_block_offload* bo)
{
    flow_block_cb *block_cb, *next;
    int err = 0;
    unsigned int replayed = 0;
    list_for_each_entry(block_cb, &bo->cb_list, list)
    {
        // The in-use state is read again for each record, since replaying to the one before may
        // have put the block's first filter in hardware.
        err = tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, true,
                                          tcf_block_offload_in_use(block), bo->extack);
        if (err)
            break;
        if (!bo->unlocked_driver_cb)
            block->locked_dev_count++;
        replayed++;
    }
    if (!err) {
        list_splice(&bo->cb_list, &block->flow_block_head.cb_list);
        INIT_LIST_HEAD(&bo->cb_list);
        return 0;
    }
    // Undo: the records replayed so far are taken back; none stays.
    list_for_each_entry_safe(block_cb, next, &bo->cb_list, list)
    {
        driver_list_del(block_cb);
        // If the second of three records fails, replayed is 1 and just the first has its filters
        // removed here. The second was already emptied by its own failing playback and the third
        // never got a filter, so both are merely unlinked and freed.
        if (replayed) {
            replayed--;
            tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, false,
                                        tcf_block_offload_in_use(block), bo->extack);
            if (!bo->unlocked_driver_cb)
                block->locked_dev_count--;
        }
        list_del(&block_cb->list);
        // An indirect driver is not told of the failure: its record leaves
        // the registry here, or the registry would keep a freed record.
        if (block_cb->indr.cleanup)
            flow_indr_block_cb_unlink(block_cb);
        flow_block_cb_free(block_cb);
    }
    return err;
}

}  // namespace

int tcf_block_setup(tcf_block* block, flow_block_offload* bo)
{
    switch (bo->command) {
    case FLOW_BLOCK_BIND:
        return tcf_block_bind(block, bo);
    case FLOW_BLOCK_UNBIND:
        tcf_block_unbind(block, bo);
        return 0;
    }
    WARN_ON_ONCE(true);
    return -EOPNOTSUPP;
}

// Builds an unbind command for a single indirect record and runs it through tcf_block_unbind. It
// takes RTNL and then cb_lock itself, so the caller must hold neither.
void tc_block_indr_cleanup(flow_block_cb* block_cb)
{
    auto* block = static_cast<tcf_block*>(block_cb->indr.data);
    net_device* dev = block_cb->indr.dev;
    Qdisc* sch = block_cb->indr.sch;
    flow_block_offload bo = {};
    tcf_block_offload_init(&bo, dev, sch, FLOW_BLOCK_UNBIND, block_cb->indr.binder_type, &block->flow_block_head,
                           tcf_block_shared(block), nullptr);
    rtnl_lock();
    {
        rwsem_write_guard cbs(&block->cb_lock);
        driver_list_del(block_cb);
        // Moving the record to the local list limits the unbind to it; the block's other records
        // keep their filters.
        list_move(&block_cb->list, &bo.cb_list);
        tcf_block_unbind(block, &bo);
    }
    rtnl_unlock();
}

// With ndo_setup_tc, the result is the driver's error or that of the replay. The indirect path
// returns -EOPNOTSUPP even when a driver took the block, so its callers count such a device among
// those that do not offload.
int tcf_block_offload_cmd(tcf_block* block, net_device* dev, Qdisc* sch, tcf_block_ext_info* ei,
                          flow_block_command command, netlink_ext_ack* extack)
{
    flow_block_offload bo = {};
    tcf_block_offload_init(&bo, dev, sch, command, ei->binder_type, &block->flow_block_head,
                           tcf_block_shared(block), extack);
    if (dev->netdev_ops && dev->netdev_ops->ndo_setup_tc) {
        int err = dev->netdev_ops->ndo_setup_tc(dev, TC_SETUP_BLOCK, &bo);
        if (err < 0) {
            if (err != -EOPNOTSUPP)
                nl_set_err_msg(extack, "Driver ndo_setup_tc failed");
            return err;
        }
        return tcf_block_setup(block, &bo);
    }
    flow_indr_dev_setup_offload(dev, sch, TC_SETUP_BLOCK, block, &bo, tc_block_indr_cleanup);
    tcf_block_setup(block, &bo);
    return -EOPNOTSUPP;
}

// -EOPNOTSUPP from the command need not fail the bind: as long as no filter of the block is in
// hardware, the device is counted as not offloading and the result is 0. From then on, adds and
// replaces with err_stop are refused. Other errors are returned without touching that count.
int tcf_block_offload_bind(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei, netlink_ext_ack* extack)
{
    net_device* dev = qdisc_dev(q);
    if (dev->netdev_ops && dev->netdev_ops->ndo_setup_tc && !(dev->features & NETIF_F_HW_TC) &&
        tcf_block_offload_in_use(block)) {
        nl_set_err_msg(extack, "Bind to offloaded block failed as dev has offload disabled");
        return -EOPNOTSUPP;
    }
    int err = tcf_block_offload_cmd(block, dev, q, ei, FLOW_BLOCK_BIND, extack);
    if (err == -EOPNOTSUPP) {
        if (tcf_block_offload_in_use(block)) {
            // The indirect drivers were offered the block and keep it among
            // their known blocks: withdraw it, as no unbind follows a bind
            // that fails.
            if (!(dev->netdev_ops && dev->netdev_ops->ndo_setup_tc))
                tcf_block_offload_cmd(block, dev, q, ei, FLOW_BLOCK_UNBIND, nullptr);
            return -EOPNOTSUPP;
        }
        block->nooffload_dev_count++;
        return 0;
    }
    return err;
}

// The -EOPNOTSUPP that raised the count at bind lowers it here, so a device has to answer both
// commands alike for the count to balance.
void tcf_block_offload_unbind(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei)
{
    rwsem_write_guard cbs(&block->cb_lock);
    int err = tcf_block_offload_cmd(block, qdisc_dev(q), q, ei, FLOW_BLOCK_UNBIND, nullptr);
    if (err == -EOPNOTSUPP) {
        WARN_ON(block->nooffload_dev_count == 0);
        if (block->nooffload_dev_count)
            block->nooffload_dev_count--;
    }
}

// ---- Filter push ---------------------------------------------------------------------------

namespace {

// The flag lets a filter count once, so offload_count is the number of filters in hardware and not
// the number of callbacks holding them.
void tcf_block_offload_inc(tcf_block* block, u32* flags)
{
    if (*flags & TCA_CLS_FLAGS_IN_HW)
        return;
    *flags |= TCA_CLS_FLAGS_IN_HW;
    atomic_inc(&block->offload_count);
}

void tcf_block_offload_dec(tcf_block* block, u32* flags)
{
    if (!(*flags & TCA_CLS_FLAGS_IN_HW))
        return;
    *flags &= ~TCA_CLS_FLAGS_IN_HW;
    atomic_dec(&block->offload_count);
}

// Just the steps from and to zero reach the block. From 0, adding 2 sets the flag and raises
// offload_count by one; removing 1 leaves 1 and changes nothing else; removing the last one clears
// the flag and lowers offload_count. On removal diff must not exceed *cnt, which is unsigned.
void tc_cls_offload_cnt_update(tcf_block* block, u32* cnt, u32* flags, u32 diff, bool add)
{
    if (add) {
        if (!*cnt)
            tcf_block_offload_inc(block, flags);
        *cnt += diff;
    } else {
        *cnt -= diff;
        if (!*cnt)
            tcf_block_offload_dec(block, flags);
    }
}

void tc_cls_offload_cnt_reset(tcf_block* block, u32* cnt, u32* flags)
{
    *cnt = 0;
    tcf_block_offload_dec(block, flags);
}

// Calls every callback; the number that accepted, or the first error with
// err_stop.
int __tc_setup_cb_call(tcf_block* block, int type, void* type_data, bool err_stop)
{
    int ok_count = 0;
    flow_block_cb* block_cb;
    list_for_each_entry(block_cb, &block->flow_block_head.cb_list, list)
    {
        int err = block_cb->cb(type, type_data, block_cb->cb_priv);
        if (err) {
            // Callbacks ahead of the failing one keep what they accepted; nothing is undone here.
            // Without err_stop a failure is merely left out of the count.
            if (err_stop)
                return err;
        } else {
            ok_count++;
        }
    }
    return ok_count;
}

// Takes cb_lock for reading, with RTNL first when a callback needs it and
// the caller does not hold it: true when RTNL was taken here.
bool tc_setup_cb_lock(tcf_block* block, bool rtnl_held)
{
    // A first guess, read without cb_lock; the test made below with the lock held settles it.
    bool take_rtnl = block->locked_dev_count && !rtnl_held;
    for (;;) {
        if (take_rtnl)
            rtnl_lock();
        down_read(&block->cb_lock);
        // A driver that needs RTNL may have been bound meanwhile: keep the
        // order RTNL before cb_lock by starting again.
        if (!rtnl_held && !take_rtnl && block->locked_dev_count) {
            up_read(&block->cb_lock);
            take_rtnl = true;
            continue;
        }
        return take_rtnl;
    }
}

void tc_setup_cb_unlock(tcf_block* block, bool take_rtnl)
{
    up_read(&block->cb_lock);
    if (take_rtnl)
        rtnl_unlock();
}

}  // namespace

// Calls without bookkeeping: the filter's flag and counter and the kind's hw_add and hw_del stay
// out of it. The result is the number of callbacks that accepted, 0 when none is bound.
int tc_setup_cb_call(tcf_block* block, int type, void* type_data, bool err_stop, bool rtnl_held)
{
    bool take_rtnl = tc_setup_cb_lock(block, rtnl_held);
    int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    tc_setup_cb_unlock(block, take_rtnl);
    return ok_count;
}
EXPORT_SYMBOL(tc_setup_cb_call);

namespace {

// Calls the callbacks, then the kind's hw_add, and counts the callbacks
// that accepted; cb_lock held.
int tc_setup_cb_push(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                     unsigned int* in_hw_count)
{
    int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    if (ok_count < 0)
        return ok_count;
    // Runs even when no callback accepted, since a count of 0 is not an error.
    if (tp->ops->hw_add)
        tp->ops->hw_add(tp, type_data);
    if (ok_count > 0)
        tc_cls_offload_cnt_update(block, in_hw_count, flags, u32(ok_count), true);
    return 0;
}

}  // namespace

int tc_setup_cb_add(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                    unsigned int* in_hw_count, bool rtnl_held)
{
    bool take_rtnl = tc_setup_cb_lock(block, rtnl_held);
    // A filter that must be in hardware cannot be while a bound device
    // does not offload.
    int err = block->nooffload_dev_count && err_stop
                  ? -EOPNOTSUPP
                  : tc_setup_cb_push(block, tp, type, type_data, err_stop, flags, in_hw_count);
    tc_setup_cb_unlock(block, take_rtnl);
    return err;
}
EXPORT_SYMBOL(tc_setup_cb_add);

// The old filter's counter and flag are cleared before the push, so after a failed push neither
// filter is counted. A refusal because of a device that does not offload comes earlier and leaves
// the old filter's state as it was.
int tc_setup_cb_replace(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* old_flags,
                        unsigned int* old_in_hw_count, u32* new_flags, unsigned int* new_in_hw_count, bool rtnl_held)
{
    bool take_rtnl = tc_setup_cb_lock(block, rtnl_held);
    int err = -EOPNOTSUPP;
    if (!block->nooffload_dev_count || !err_stop) {
        tc_cls_offload_cnt_reset(block, old_in_hw_count, old_flags);
        if (tp->ops->hw_del)
            tp->ops->hw_del(tp, type_data);
        err = tc_setup_cb_push(block, tp, type, type_data, err_stop, new_flags, new_in_hw_count);
    }
    tc_setup_cb_unlock(block, take_rtnl);
    return err;
}
EXPORT_SYMBOL(tc_setup_cb_replace);

// The counter is reset even when a callback failed. The error is still reported, while a positive
// number of callbacks becomes 0.
int tc_setup_cb_destroy(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                        unsigned int* in_hw_count, bool rtnl_held)
{
    bool take_rtnl = tc_setup_cb_lock(block, rtnl_held);
    int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    tc_cls_offload_cnt_reset(block, in_hw_count, flags);
    if (tp->ops->hw_del)
        tp->ops->hw_del(tp, type_data);
    tc_setup_cb_unlock(block, take_rtnl);
    return ok_count < 0 ? ok_count : 0;
}
EXPORT_SYMBOL(tc_setup_cb_destroy);

int tc_setup_cb_reoffload(tcf_block* block, tcf_proto* tp, bool add, flow_setup_cb_t cb, int type, void* type_data,
                          void* cb_priv, u32* flags, unsigned int* in_hw_count)
{
    (void)tp;
    int err = cb(type, type_data, cb_priv);
    if (err) {
        // A filter barred from software would run nowhere, so its refusal fails the replay. Any
        // other filter goes on without this callback, and its counter does not move.
        if (add && (*flags & TCA_CLS_FLAGS_SKIP_SW))
            return err;
        return 0;
    }
    tc_cls_offload_cnt_update(block, in_hw_count, flags, 1, add);
    return 0;
}
EXPORT_SYMBOL(tc_setup_cb_reoffload);

// ---- Action translation --------------------------------------------------------------------

namespace {

u8 tc_act_hw_stats(u8 hw_stats)
{
    return hw_stats ? hw_stats : FLOW_ACTION_HW_STATS_DISABLED;
}

// Fills entries for one action under its lock, bottom halves disabled:
// the user cookie's copy goes to the first one. *filled is the room on
// entry and the entries the kind filled on return.
int tc_setup_one_action(tc_action* act, flow_action_entry* entry, u32* filled, netlink_ext_ack* extack)
{
    spin_bh_guard guard(&act->lock);
    tc_cookie* cookie = rcu_dereference_protected(act->user_cookie, true);
    if (cookie) {
        // GFP_ATOMIC because a spinlock is held and sleeping is not allowed. If a later step
        // fails, the copy stays in the entry and the cleanup in tc_setup_action frees it.
        entry->user_cookie = flow_action_cookie_create(cookie->data, cookie->len, GFP_ATOMIC);
        if (!entry->user_cookie)
            return -ENOMEM;
    }
    if (!act->ops->offload_act_setup) {
        nl_set_err_msg(extack, "Action does not support offload");
        return -EOPNOTSUPP;
    }
    u32 room = *filled;
    int err = act->ops->offload_act_setup(act, entry, filled, true, extack);
    if (err)
        return err;
    if (*filled > room)
        *filled = room;
    return 0;
}

}  // namespace

// One action may fill several entries, so used advances by what the kind reports while i counts
// actions. With four entries and a first action filling three, the second gets entry 3 and a room
// of 1, and a third fails with -ENOSPC. Entries must start out zeroed, as the cleanup after an
// error reads all of them.
int tc_setup_action(flow_action* flow_action, tc_action* actions[], u32 miss_cookie_base, netlink_ext_ack* extack)
{
    unsigned int used = 0;
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tc_action* act = actions[i];
        int err;
        if (used >= flow_action->num_entries) {
            nl_set_err_msg(extack, "cls_api: Flow action buffer overflow");
            err = -ENOSPC;
        } else {
            flow_action_entry* entry = &flow_action->entries[used];
            u32 filled = flow_action->num_entries - used;
            err = tc_setup_one_action(act, entry, &filled, extack);
            for (u32 k = 0; !err && k < filled; k++) {
                entry[k].hw_stats = tc_act_hw_stats(act->hw_stats);
                entry[k].hw_index = act->index;
                entry[k].cookie = reinterpret_cast<unsigned long>(act);
                // The base goes in the upper 32 bits and the action's position in the lower: base
                // 5 and position 2 give 0x500000002. A base of 0 means no miss cookie.
                entry[k].miss_cookie = miss_cookie_base ? (u64(miss_cookie_base) << 32) | u32(i) : 0;
            }
            used += filled;
        }
        if (err) {
            tc_cleanup_offload_action(flow_action);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(tc_setup_action);

int tc_setup_offload_action(flow_action* flow_action, const tcf_exts* exts, netlink_ext_ack* extack)
{
    if (!exts)
        return 0;
    return tc_setup_action(flow_action, exts->actions, 0, extack);
}
EXPORT_SYMBOL(tc_setup_offload_action);

// Covers all num_entries, filled or not, so it can run after a translation that stopped half way.
// Pointers are cleared once released, so a second call does not release anything twice.
void tc_cleanup_offload_action(flow_action* flow_action)
{
    for (unsigned int i = 0; i < flow_action->num_entries; i++) {
        flow_action_entry* entry = &flow_action->entries[i];
        flow_action_cookie_destroy(entry->user_cookie);
        entry->user_cookie = nullptr;
        if (entry->destructor) {
            entry->destructor(entry->destructor_priv);
            entry->destructor = nullptr;
        }
    }
}
EXPORT_SYMBOL(tc_cleanup_offload_action);

}  // namespace orvek
