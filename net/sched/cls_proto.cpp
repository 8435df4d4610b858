// Classifier kinds, filter instances and classification: the registry of
// kinds that modules register, the instance record with its references and
// its destroying table, the instance lookups of the filter requests, the
// per-packet loop over a chain, and the action extensions of filters.
#include <orvek/act_api.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/inet.h>
#include <orvek/jhash.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "cls_internal.h"

namespace orvek {

// Holds the registered filter kinds, manages the life of filter instances and runs packets through
// them. An instance starts with one reference for its creator, gains one when linked into its
// chain, and is destroyed when the last is put. A removed instance enters the block's destroying
// table before it leaves the chain, and inserts check that table under the same filter_chain_lock,
// so an equal instance is turned away until the teardown is over. Packets follow the next pointers
// without references, which is why memory is freed through RCU.
atomic_t tcf_sw_enabled;
atomic_t tc_skb_ext_tc;

namespace {

LIST_HEAD(tcf_proto_base);

const u16 ETH_P_ALL_BE = u16(cpu_to_be16(0x0003));  // every protocol, as stored

const tcf_proto_ops* tcf_proto_lookup_ops_locked(const char* kind)
{
    tcf_proto_ops* t;
    list_for_each_entry(t, &tcf_proto_base, head)
    {
        if (!strcmp(kind, t->kind))
            return t;
    }
    return nullptr;
}

void tcf_proto_free_rcu(rcu_head* head)
{
    kfree(container_of(head, tcf_proto, rcu));
}

u32 destroy_bucket(const tcf_proto* tp)
{
    return (destroy_obj_hashfn(tp) * 0x61C88647u) >> (32 - TCF_BLOCK_DESTROY_BITS);
}

// What counts as the same instance in the destroying table. destroy_obj_hashfn mixes exactly these
// three values, so equal instances land in the same bucket.
bool tcf_proto_same(const tcf_proto* a, const tcf_proto* b)
{
    return a->chain->index == b->chain->index && a->prio == b->prio && a->protocol == b->protocol;
}

}  // namespace

// ---- Kinds -------------------------------------------------------------------------------

int register_tcf_proto_ops(tcf_proto_ops* ops)
{
    if (tcf_proto_lookup_ops_locked(ops->kind))
        return -EEXIST;
    list_add_tail(&ops->head, &tcf_proto_base);
    return 0;
}
EXPORT_SYMBOL(register_tcf_proto_ops);

void unregister_tcf_proto_ops(tcf_proto_ops* ops)
{
    // Filters of the kind may still be freed by callbacks and work items.
    rcu_barrier();
    // Comes after the RCU barrier because a callback may queue work; flushed the other way round,
    // that work could still be pending when the kind is unlinked.
    tcf_filter_wq_flush();
    tcf_proto_ops* t;
    list_for_each_entry(t, &tcf_proto_base, head)
    {
        if (t == ops) {
            list_del(&t->head);
            return;
        }
    }
    WARN(1, "unregister tc filter kind(%s) failed %d\n", ops->kind, -ENOENT);
}
EXPORT_SYMBOL(unregister_tcf_proto_ops);

const tcf_proto_ops* __tcf_proto_lookup_ops(const char* kind)
{
    const tcf_proto_ops* t = tcf_proto_lookup_ops_locked(kind);
    // A module on its way out refuses the reference, and its kind is then treated as not
    // registered. On success the caller owes a module_put.
    if (t && !try_module_get(t->owner))
        return nullptr;
    return t;
}

const tcf_proto_ops* tcf_proto_lookup_ops(const char* kind, bool rtnl_held, netlink_ext_ack* extack)
{
    const tcf_proto_ops* ops = __tcf_proto_lookup_ops(kind);
    if (ops)
        return ops;
    // request_module sleeps until the loader is done, and the init of a module may itself need
    // RTNL.
    if (rtnl_held)
        rtnl_unlock();
    request_module("cls_%s", kind);
    if (rtnl_held)
        rtnl_lock();
    ops = __tcf_proto_lookup_ops(kind);
    // The kind came with its module while RTNL may have been released: the
    // caller replays the whole request.
    if (ops) {
        module_put(ops->owner);
        return static_cast<const tcf_proto_ops*>(ERR_PTR(-EAGAIN));
    }
    nl_set_err_msg(extack, "TC classifier not found");
    return static_cast<const tcf_proto_ops*>(ERR_PTR(-ENOENT));
}

// Nonzero means the name does not fit: 15 characters plus the terminator is the limit. Without the
// attribute the name becomes empty and the result is 0; tcf_proto_is_unlocked answers false for an
// empty name.
int tcf_proto_check_kind(nlattr* kind, char* name)
{
    if (kind)
        return nla_strscpy(name, kind, 16) < 0;
    memset(name, 0, 16);
    return 0;
}

bool tcf_proto_is_unlocked(const char* kind)
{
    if (!*kind)
        return false;
    const tcf_proto_ops* ops = tcf_proto_lookup_ops(kind, false, nullptr);
    // A kind that had to be loaded is not trusted without RTNL this time.
    if (IS_ERR(ops))
        return false;
    bool ret = ops->flags & TCF_PROTO_UNLOCKED;
    module_put(ops->owner);
    return ret;
}

// ---- Instances ---------------------------------------------------------------------------

u32 destroy_obj_hashfn(const tcf_proto* tp)
{
    u32 a = JHASH_INITVAL + 12, b = a, c = a;
    a += tp->chain->index;
    b += tp->prio;
    c += u32(tp->protocol);
    __jhash_final(a, b, c);
    return c;
}

// The new instance has one reference and is in no chain yet. Errors come back as ERR_PTR, among
// them the lookup's -EAGAIN, on which the request has to be replayed. The module reference from
// the lookup stays with the instance until tcf_proto_destroy.
tcf_proto* tcf_proto_create(const char* kind, u32 protocol, u32 prio, tcf_chain* chain, bool rtnl_held,
                            netlink_ext_ack* extack)
{
    auto* tp = static_cast<tcf_proto*>(kzalloc(sizeof(tcf_proto), GFP_KERNEL));
    if (!tp)
        return static_cast<tcf_proto*>(ERR_PTR(-ENOBUFS));
    const tcf_proto_ops* ops = tcf_proto_lookup_ops(kind, rtnl_held, extack);
    if (IS_ERR(ops)) {
        kfree(tp);
        return static_cast<tcf_proto*>(ERR_PTR(PTR_ERR(ops)));
    }
    tp->ops = ops;
    tp->classify = ops->classify;
    tp->protocol = u16(protocol);
    tp->prio = prio;
    tp->chain = chain;
    tp->uses_sw = !ops->reoffload;
    refcount_set(&tp->refcnt, 1);
    int err = ops->init(tp);
    if (err) {
        module_put(ops->owner);
        kfree(tp);
        return static_cast<tcf_proto*>(ERR_PTR(err));
    }
    return tp;
}

void tcf_proto_get(tcf_proto* tp) { refcount_inc(&tp->refcnt); }

// Counts on two levels: the block counts its instances that use software, and tcf_sw_enabled
// counts the blocks that have at least one. Two such instances in a block give sw_user_count 2 but
// add just 1 to tcf_sw_enabled. sw_counted makes a repeated add, or the removal of an instance
// never added, do nothing.
void tcf_proto_count_usesw(tcf_proto* tp, bool add)
{
    if (!tp->uses_sw)
        return;
    tcf_block* block = tp->chain->block;
    if (add && !tp->sw_counted) {
        if (atomic_inc_return(&block->sw_user_count) == 1)
            atomic_inc(&tcf_sw_enabled);
        tp->sw_counted = true;
    } else if (!add && tp->sw_counted) {
        if (atomic_dec_and_test(&block->sw_user_count))
            atomic_dec(&tcf_sw_enabled);
        tp->sw_counted = false;
    }
}

void tcf_proto_signal_destroying(tcf_chain* chain, tcf_proto* tp)
{
    tcf_block* block = chain->block;
    mutex_guard g(&block->proto_destroy_lock);
    hlist_add_head(&tp->destroy_node, &block->proto_destroy_ht[destroy_bucket(tp)]);
}

bool tcf_proto_exists_destroying(tcf_chain* chain, tcf_proto* tp)
{
    tcf_block* block = chain->block;
    mutex_guard g(&block->proto_destroy_lock);
    tcf_proto* iter;
    hlist_for_each_entry(iter, &block->proto_destroy_ht[destroy_bucket(tp)], destroy_node)
    {
        if (tcf_proto_same(iter, tp))
            return true;
    }
    return false;
}

namespace {

void tcf_proto_signal_destroyed(tcf_chain* chain, tcf_proto* tp)
{
    tcf_block* block = chain->block;
    mutex_guard g(&block->proto_destroy_lock);
    hlist_del_init(&tp->destroy_node);
}

}  // namespace

void tcf_proto_destroy(tcf_proto* tp, bool rtnl_held, bool sig_destroy, netlink_ext_ack* extack)
{
    // A kind without TCF_PROTO_UNLOCKED needs RTNL in its destroy, so it is taken here when the
    // caller does not hold it.
    bool take_rtnl = !rtnl_held && !(tp->ops->flags & TCF_PROTO_UNLOCKED);
    if (take_rtnl)
        rtnl_lock();
    tp->ops->destroy(tp, rtnl_held || take_rtnl, extack);
    if (take_rtnl)
        rtnl_unlock();
    tcf_proto_count_usesw(tp, false);
    // After the kind's destroy, so that no equal instance gets in during the teardown, and before
    // the chain is put, since the table is reached through tp->chain. sig_destroy is false for an
    // instance that lost the insert and never was in the table.
    if (sig_destroy)
        tcf_proto_signal_destroyed(tp->chain, tp);
    tcf_chain_put(tp->chain);
    module_put(tp->ops->owner);
    call_rcu(&tp->rcu, tcf_proto_free_rcu);
}

void tcf_proto_put(tcf_proto* tp, bool rtnl_held, netlink_ext_ack* extack)
{
    if (refcount_dec_and_test(&tp->refcnt))
        tcf_proto_destroy(tp, rtnl_held, true, extack);
}

// A true result also means the instance is to be unlinked. A kind with delete_empty may refuse;
// without that operation the instance is marked and the answer is true.
bool tcf_proto_check_delete(tcf_proto* tp)
{
    if (tp->ops->delete_empty)
        return tp->ops->delete_empty(tp);
    tp->deleting = true;
    return tp->deleting;
}

// Relies on the chain being sorted by rising priority. With 10, 20 and 30, a search for 20 returns
// that instance with a reference, while 25 returns null and leaves pprev at the next field of 20,
// so an insert lands before 30. Protocol 0 matches any. A different protocol at the same priority,
// or a priority to be allocated that is taken, gives -EINVAL with chain_info not filled in.
tcf_proto* tcf_chain_tp_find(tcf_chain* chain, tcf_chain_info* chain_info, u32 protocol, u32 prio,
                             bool prio_allocate)
{
    tcf_proto** pprev = &chain->filter_chain;
    tcf_proto* tp;
    for (; (tp = *pprev) != nullptr; pprev = &tp->next) {
        if (tp->prio >= prio) {
            if (tp->prio == prio) {
                if (prio_allocate || (tp->protocol != protocol && protocol))
                    return static_cast<tcf_proto*>(ERR_PTR(-EINVAL));
            } else {
                tp = nullptr;
            }
            break;
        }
    }
    chain_info->pprev = pprev;
    if (tp) {
        chain_info->next = tp->next;
        tcf_proto_get(tp);
    } else {
        chain_info->next = nullptr;
    }
    return tp;
}

namespace {

void tcf_chain_tp_insert(tcf_chain* chain, tcf_chain_info* chain_info, tcf_proto* tp)
{
    if (*chain_info->pprev == chain->filter_chain)
        tcf_chain0_head_change(chain, tp);
    // This reference is the chain's; the one from tcf_proto_create stays with the caller.
    tcf_proto_get(tp);
    tp->next = *chain_info->pprev;
    rcu_assign_pointer(*chain_info->pprev, tp);
}

}  // namespace

// tp keeps its own next pointer, so a packet that is at tp still finds the rest of the chain. The
// chain's reference is left for the caller to put.
void tcf_chain_tp_remove(tcf_chain* chain, tcf_chain_info* chain_info, tcf_proto* tp)
{
    tcf_proto* next = chain_info->next;
    if (tp == chain->filter_chain)
        tcf_chain0_head_change(chain, next);
    rcu_assign_pointer(*chain_info->pprev, next);
}

// Uses up tp_new unless it is the one returned. A returned instance, be it tp_new or one that
// another request inserted first, carries a reference for the caller. The losing instance is
// destroyed after filter_chain_lock is released, because the destroy may take RTNL, which
// elsewhere is taken before that lock.
tcf_proto* tcf_chain_tp_insert_unique(tcf_chain* chain, tcf_proto* tp_new, u32 protocol, u32 prio,
                                      bool rtnl_held)
{
    tcf_proto* tp;
    {
        mutex_guard filters(&chain->filter_chain_lock);
        tcf_chain_info chain_info;
        if (tcf_proto_exists_destroying(chain, tp_new)) {
            tp = static_cast<tcf_proto*>(ERR_PTR(-EAGAIN));
        } else {
            tp = tcf_chain_tp_find(chain, &chain_info, protocol, prio, false);
            if (!tp && chain->flushing) {
                tp = static_cast<tcf_proto*>(ERR_PTR(-EAGAIN));
            } else if (!tp) {
                tcf_chain_tp_insert(chain, &chain_info, tp_new);
                return tp_new;
            }
        }
    }
    // An instance of the same priority is still being destroyed, another
    // request inserted first, or the chain is being flushed: the new
    // instance goes.
    tcf_proto_destroy(tp_new, rtnl_held, false, nullptr);
    return tp;
}

void tcf_chain_tp_delete_empty(tcf_chain* chain, tcf_proto* tp, bool rtnl_held, netlink_ext_ack* extack)
{
    {
        mutex_guard filters(&chain->filter_chain_lock);
        tcf_chain_info chain_info;
        tcf_proto** pprev;
        tcf_proto* tp_iter;
        for (pprev = &chain->filter_chain; (tp_iter = *pprev) != nullptr; pprev = &tp_iter->next)
            if (tp_iter == tp) {
                chain_info.pprev = pprev;
                chain_info.next = tp_iter->next;
                WARN_ON(tp_iter->deleting);
                break;
            }
        // Gone meanwhile, or not empty any more (a filter was added).
        if (!tp_iter || !tcf_proto_check_delete(tp))
            return;
        // Both steps happen under filter_chain_lock, table first: an insert that no longer finds
        // the instance in the chain finds it in the table.
        tcf_proto_signal_destroying(chain, tp);
        tcf_chain_tp_remove(chain, &chain_info, tp);
    }
    // Puts the chain's reference. If others remain, the destroy waits for the last of them, and
    // the table entry keeps equal inserts out until then.
    tcf_proto_put(tp, rtnl_held, extack);
}

// The result carries a reference the caller must put, and the caller's reference on tp is kept.
// With priorities 10, 20 and 30 and tp the deleting 20, the search from the head returns 30.
tcf_proto* __tcf_get_next_proto(tcf_chain* chain, tcf_proto* tp)
{
    ASSERT_RTNL();
    mutex_guard filters(&chain->filter_chain_lock);
    if (!tp) {
        tp = chain->filter_chain;
    } else if (tp->deleting) {
        // Its successor may be stale: start again past its priority.
        u32 prio = tp->prio;
        for (tp = chain->filter_chain; tp; tp = tp->next)
            if (!tp->deleting && tp->prio >= prio + 1)
                break;
    } else {
        tp = tp->next;
    }
    if (tp)
        tcf_proto_get(tp);
    return tp;
}

tcf_proto* tcf_get_next_proto(tcf_chain* chain, tcf_proto* tp)
{
    tcf_proto* tp_next = __tcf_get_next_proto(chain, tp);
    if (tp)
        tcf_proto_put(tp, true, nullptr);
    return tp_next;
}
EXPORT_SYMBOL(tcf_get_next_proto);

struct net* tcf_proto_net(const tcf_proto* tp) { return tp->chain->block->net; }

// ---- Classification ----------------------------------------------------------------------

int tcf_classify(sk_buff* skb, const tcf_block* block, const tcf_proto* tp, tcf_result* res, bool compat_mode)
{
    (void)block;
    const tcf_proto* const orig_tp = tp;
    const tcf_proto* first_tp;
    int limit = 0;
    const u16 protocol = u16(skb_vlan_tag_present(skb) ? skb->vlan_proto : skb->protocol);
reclassify:
    for (; tp; tp = rcu_dereference(tp->next)) {
        if (tp->protocol != protocol && tp->protocol != ETH_P_ALL_BE)
            continue;
        int err = tp->classify(skb, tp, res);
        // In compat_mode this verdict falls through and is returned to the caller like any other.
        if (err == TC_ACT_RECLASSIFY && !compat_mode) {
            first_tp = orig_tp;
            goto reset;
        }
        if (tc_act_ext_cmp(err, TC_ACT_GOTO_CHAIN)) {
            // A null goto_tp ends the loop at once, with TC_ACT_UNSPEC as the result.
            first_tp = res->goto_tp;
            goto reset;
        }
        // A negative result passes the packet on to the next instance; the first other one ends
        // the search.
        if (err >= 0)
            return err;
    }
    return TC_ACT_UNSPEC;
reset:
    // Reclassify and goto share this counter, so chains that jump to each other end too.
    // TCF_MAX_RECLASSIFY_LOOP restarts are allowed and the next one drops the packet. tp still is
    // the instance that asked for the restart, which the message names.
    if (++limit > TCF_MAX_RECLASSIFY_LOOP) {
        if (net_ratelimit())
            pr_notice("%u: reclassify loop, rule prio %u, protocol %02x\n", tp->chain->block->block_index,
                      tp->prio >> 16, unsigned(be16_to_cpu(be16(tp->protocol))));
        qdisc_skb_cb(skb)->drop_reason = SKB_DROP_REASON_TC_RECLASSIFY_LOOP;
        return TC_ACT_SHOT;
    }
    tp = first_tp;
    goto reclassify;
}
EXPORT_SYMBOL(tcf_classify);

// ---- Extensions --------------------------------------------------------------------------

int tcf_exts_init_ex(tcf_exts* exts, struct net* net, int action, int police)
{
    exts->type = 0;
    exts->nr_actions = 0;
    exts->miss_cookie_node = nullptr;
    exts->net = net;
    // Zeroed, because tc_setup_action and tcf_exts_num_actions stop at the first null slot. When
    // this fails the pointer stays null, and tcf_exts_destroy then has nothing to release.
    exts->actions = static_cast<tc_action**>(kcalloc(TCA_ACT_MAX_PRIO, sizeof(tc_action*), GFP_KERNEL));
    if (!exts->actions)
        return -ENOMEM;
    exts->action = action;
    exts->police = police;
    return 0;
}
EXPORT_SYMBOL(tcf_exts_init_ex);

void tcf_exts_destroy(tcf_exts* exts)
{
    if (exts->actions) {
        tcf_action_destroy(exts->actions, 1);
        kfree(exts->actions);
    }
    exts->actions = nullptr;
    exts->nr_actions = 0;
}
EXPORT_SYMBOL(tcf_exts_destroy);

int tcf_exts_validate_ex(struct net* net, tcf_proto* tp, nlattr** tb, nlattr* rate_tlv, tcf_exts* exts, u32 flags,
                         u32 fl_flags, netlink_ext_ack* extack)
{
    // The single police attribute goes before the action list if both are present. It fills slot 0
    // and marks the extensions as TCA_OLD_COMPAT, by which tcf_exts_dump knows to write the same
    // form back.
    if (exts->police && tb[exts->police]) {
        bool rtnl_held = !(flags & TCA_ACT_FLAGS_NO_RTNL);
        const tc_action_ops* a_o = tc_action_load_ops(tb[exts->police], true, rtnl_held, extack);
        if (IS_ERR(a_o))
            return int(PTR_ERR(a_o));
        int init_res = 0;
        tc_action* act = tcf_action_init_1(net, tp, tb[exts->police], rate_tlv, a_o, &init_res,
                                           flags | TCA_ACT_FLAGS_POLICE | TCA_ACT_FLAGS_BIND, extack);
        module_put(a_o->owner);
        if (IS_ERR(act))
            return int(PTR_ERR(act));
        act->type = exts->type = TCA_OLD_COMPAT;
        exts->actions[0] = act;
        exts->nr_actions = 1;
        tcf_idr_insert_many(exts->actions);
    } else if (exts->action && tb[exts->action]) {
        size_t attr_size = 0;
        int init_res[TCA_ACT_MAX_PRIO] = {};
        int err = tcf_action_init(net, tp, tb[exts->action], rate_tlv, exts->actions, init_res, &attr_size,
                                  flags | TCA_ACT_FLAGS_BIND, fl_flags, extack);
        if (err < 0)
            return err;
        exts->nr_actions = err;
    }
    return 0;
}
EXPORT_SYMBOL(tcf_exts_validate_ex);

int tcf_exts_validate(struct net* net, tcf_proto* tp, nlattr** tb, nlattr* rate_tlv, tcf_exts* exts, u32 flags,
                      netlink_ext_ack* extack)
{
    return tcf_exts_validate_ex(net, tp, tb, rate_tlv, exts, flags, 0, extack);
}
EXPORT_SYMBOL(tcf_exts_validate);

// Hands src's action array over to dst and destroys what dst held before. src still points at the
// same array afterwards, so it must not be destroyed as well.
void tcf_exts_change(tcf_exts* dst, tcf_exts* src)
{
    tcf_exts old = *dst;
    *dst = *src;
    tcf_exts_destroy(&old);
}
EXPORT_SYMBOL(tcf_exts_change);

namespace {

tc_action* tcf_exts_first_act(tcf_exts* exts)
{
    if (exts->nr_actions == 0)
        return nullptr;
    return exts->actions[0];
}

}  // namespace

// Having nothing to write is a success. On a failure the nest that was begun is cancelled, so no
// partial attribute stays in the message.
int tcf_exts_dump(sk_buff* skb, tcf_exts* exts)
{
    if (!exts->action || !exts->nr_actions)
        return 0;
    nlattr* nest;
    if (exts->type == u32(TCA_OLD_COMPAT) && exts->police) {
        // The old form: the one police action, not in a list.
        tc_action* act = tcf_exts_first_act(exts);
        if (!act)
            return -1;
        nest = nla_nest_start_noflag(skb, exts->police);
        if (!nest || tcf_action_dump_old(skb, act, 0, 0) < 0)
            goto fail;
        nla_nest_end(skb, nest);
        return 0;
    }
    nest = nla_nest_start_noflag(skb, exts->action);
    if (!nest || tcf_action_dump(skb, exts->actions, 0, 0, false) < 0)
        goto fail;
    nla_nest_end(skb, nest);
    return 0;
fail:
    if (nest)
        nla_nest_cancel(skb, nest);
    return -1;
}
EXPORT_SYMBOL(tcf_exts_dump);

int tcf_exts_terse_dump(sk_buff* skb, tcf_exts* exts)
{
    if (!exts->action || !exts->nr_actions)
        return 0;
    nlattr* nest = nla_nest_start_noflag(skb, exts->action);
    if (!nest || tcf_action_dump(skb, exts->actions, 0, 0, true) < 0) {
        if (nest)
            nla_nest_cancel(skb, nest);
        return -1;
    }
    nla_nest_end(skb, nest);
    return 0;
}
EXPORT_SYMBOL(tcf_exts_terse_dump);

int tcf_exts_dump_stats(sk_buff* skb, tcf_exts* exts)
{
    tc_action* a = tcf_exts_first_act(exts);
    if (a && tcf_action_copy_stats(skb, a, 1) < 0)
        return -1;
    return 0;
}
EXPORT_SYMBOL(tcf_exts_dump_stats);

// The result can exceed nr_actions: an action reporting 3 entries and one reporting 1 give 4. An
// entry array sized by nr_actions would then make tc_setup_action fail with -ENOSPC.
unsigned int tcf_exts_num_actions(tcf_exts* exts)
{
    unsigned int num_acts = 0;
    for (int i = 0; i < exts->nr_actions && i < int(TCA_ACT_MAX_PRIO); i++) {
        tc_action* act = exts->actions[i];
        if (!act)
            break;
        // A packet-editing action counts its edit keys.
        num_acts += tcf_offload_act_num_entries(act);
    }
    return num_acts;
}
EXPORT_SYMBOL(tcf_exts_num_actions);

// Users are counted, so each enable needs one matching disable.
void tc_skb_ext_tc_enable() { atomic_inc(&tc_skb_ext_tc); }
EXPORT_SYMBOL(tc_skb_ext_tc_enable);
void tc_skb_ext_tc_disable() { atomic_dec(&tc_skb_ext_tc); }
EXPORT_SYMBOL(tc_skb_ext_tc_disable);

}  // namespace orvek
