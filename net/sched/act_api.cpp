// Actions: the per-namespace index of each kind (numbers reserved by a
// placeholder while their action is built, reference and bind counts,
// deferred freeing), the kind registry with its module autoload, the
// creation of one action from its attributes, control verdicts and the run
// of a filter's action list on a packet.
#include <orvek/act_api.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gen_stats.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "act_internal.h"

namespace orvek {

namespace {

// Keeps actions alive between the configuration path and the packet path. A new action takes its
// number through tcf_idr_check_alloc, is built by tcf_idr_create and becomes visible in
// tcf_idr_insert_many; a failed build gives the number back with tcf_idr_cleanup. Every put that
// reaches zero takes the action out of its index and ends in tcf_action_cleanup, where the memory
// waits for an RCU grace period because lookups and packets read without the mutex. Kinds live on
// act_base, and a successful lookup there hands the caller a module reference.
void tcf_free_cookie_rcu(rcu_head* p)
{
    tc_cookie* cookie = container_of(p, tc_cookie, rcu);
    kfree(cookie->data);
    kfree(cookie);
}

// The xchg gives each old cookie to exactly one caller, which frees it after a grace period so
// that RCU readers can finish with it. A null new_cookie just clears the slot.
void tcf_set_action_cookie(tc_cookie** old_cookie, tc_cookie* new_cookie)
{
    tc_cookie* old = xchg(old_cookie, new_cookie);
    if (old)
        call_rcu(&old->rcu, tcf_free_cookie_rcu);
}

void free_tcf_rcu(rcu_head* head)
{
    tc_action* p = container_of(head, tc_action, rcu);
    kfree(p);
}

// Also serves the failure path of tcf_idr_create, where some of these pointers are still null from
// kzalloc.
void tcf_free_stats(tc_action* p)
{
    free_percpu(p->cpu_bstats);
    free_percpu(p->cpu_bstats_hw);
    free_percpu(p->cpu_qstats);
    p->cpu_bstats = nullptr;
    p->cpu_bstats_hw = nullptr;
    p->cpu_qstats = nullptr;
}

// Runs once the last reference is gone and the number is out of the index. The kind's cleanup
// comes first, while the action is still whole, and the estimator is stopped before the counters
// it samples are freed. The module reference is left to the caller.
void tcf_action_cleanup(tc_action* p)
{
    tcf_action_offload_del_ex(p, nullptr, nullptr);
    if (p->ops->cleanup)
        p->ops->cleanup(p);
    gen_kill_estimator(&p->rate_est);
    tcf_free_stats(p);
    tcf_set_action_cookie(&p->user_cookie, nullptr);
    if (p->goto_chain)
        tcf_chain_put_by_act(p->goto_chain);
    call_rcu(&p->rcu, free_tcf_rcu);
}

// The module reference of a deleted action's kind.
void put_kind(const tc_action_ops* ops) { module_put(ops->owner); }

}  // namespace

// ---- The index -----------------------------------------------------------------------------

int tc_action_net_init(struct net* net, tc_action_net* tn, const tc_action_ops* ops)
{
    tn->idrinfo = static_cast<tcf_idrinfo*>(kzalloc(sizeof(tcf_idrinfo), GFP_KERNEL));
    if (!tn->idrinfo)
        return -ENOMEM;
    tn->ops = ops;
    tn->idrinfo->net = net;
    mutex_init(&tn->idrinfo->lock);
    idr_init(&tn->idrinfo->action_idr);
    return 0;
}

// A null idrinfo means init failed or exit already ran, so a second call does nothing.
void tc_action_net_exit(tc_action_net* tn)
{
    if (!tn->idrinfo)
        return;
    tcf_idrinfo_destroy(tn->ops, tn->idrinfo);
    kfree(tn->idrinfo);
    tn->idrinfo = nullptr;
}

// Returns 1 with a referenced action in *a when the number exists, 0 when a placeholder was
// reserved, or a negative error. After 0 the caller owes either tcf_idr_insert_many or
// tcf_idr_cleanup, or the number stays blocked. -EAGAIN asks for the request to be replayed.
int tcf_idr_check_alloc(tc_action_net* tn, u32* index, tc_action** a, int bind)
{
    tcf_idrinfo* idrinfo = tn->idrinfo;
    unsigned long max;
    bool single = *index;
    if (single) {
        {
            // The RCU section keeps a found action's memory valid until its reference is taken,
            // since free_tcf_rcu runs only after a grace period.
            rcu_read_guard rcu;
            void* p = idr_find(&idrinfo->action_idr, *index);
            // Someone else is still building this action; a replay finds it finished or the number
            // free.
            if (tcf_idr_is_placeholder(p))
                return -EAGAIN;
            if (p) {
                tc_action* act = static_cast<tc_action*>(p);
                // Being deleted: the replay finds the number free.
                if (!refcount_inc_not_zero(&act->refcnt))
                    return -EAGAIN;
                if (bind)
                    atomic_inc(&act->bindcnt);
                *a = act;
                return 1;
            }
        }
        // With start and limit equal, the allocation can give only this number. An index of 0
        // instead searches from 1 upwards and writes the number found back to *index.
        max = *index;
    } else {
        *index = 1;
        max = 0xFFFFFFFFul;
    }
    *a = nullptr;
    int ret;
    {
        mutex_guard g(&idrinfo->lock);
        ret = idr_alloc_u32(&idrinfo->action_idr, ERR_PTR(-EBUSY), index, max, GFP_KERNEL);
    }
    // The one number asked for was reserved by someone else meanwhile.
    if (ret == -ENOSPC && single)
        ret = -EAGAIN;
    return ret;
}

// The new action starts with one reference, and one bind if asked for, but is not in the index
// yet: the number must already be reserved, and tcf_idr_insert_many publishes it.
int tcf_idr_create(tc_action_net* tn, u32 index, nlattr* est, tc_action** a, const tc_action_ops* ops, int bind,
                   bool cpustats, u32 flags)
{
    tc_action* p = static_cast<tc_action*>(kzalloc(ops->size, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    tcf_idrinfo* idrinfo = tn->idrinfo;
    refcount_set(&p->refcnt, 1);
    if (bind)
        atomic_set(&p->bindcnt, 1);
    int err = -ENOMEM;
    if (cpustats) {
        p->cpu_bstats = static_cast<gnet_stats_basic_sync*>(
            __alloc_percpu_gfp(sizeof(gnet_stats_basic_sync), alignof(gnet_stats_basic_sync), GFP_KERNEL));
        if (!p->cpu_bstats)
            goto fail;
        p->cpu_bstats_hw = static_cast<gnet_stats_basic_sync*>(
            __alloc_percpu_gfp(sizeof(gnet_stats_basic_sync), alignof(gnet_stats_basic_sync), GFP_KERNEL));
        if (!p->cpu_bstats_hw)
            goto fail;
        p->cpu_qstats = static_cast<gnet_stats_queue*>(
            __alloc_percpu_gfp(sizeof(gnet_stats_queue), alignof(gnet_stats_queue), GFP_KERNEL));
        if (!p->cpu_qstats)
            goto fail;
    }
    spin_lock_init(&p->lock);
    gnet_stats_basic_sync_init(&p->bstats);
    gnet_stats_basic_sync_init(&p->bstats_hw);
    p->index = index;
    p->tm.install = jiffies;
    p->tm.lastuse = jiffies;
    p->tm.firstuse = 0;
    p->flags = flags;
    p->hw_stats = TCA_ACT_HW_STATS_ANY;
    if (est) {
        // The estimator is handed the counters and the lock, so both are initialised before this
        // call.
        err = gen_new_estimator(&p->bstats, p->cpu_bstats, &p->rate_est, &p->lock, false, est);
        if (err)
            goto fail;
    }
    p->idrinfo = idrinfo;
    // Taken after the last step that can fail, so the fail path has no module reference to drop.
    // __module_get cannot refuse, so the caller must already hold a reference on the kind.
    __module_get(ops->owner);
    p->ops = ops;
    *a = p;
    return 0;
fail:
    tcf_free_stats(p);
    kfree(p);
    return err;
}

int tcf_idr_create_from_flags(tc_action_net* tn, u32 index, nlattr* est, tc_action** a, const tc_action_ops* ops,
                              int bind, u32 flags)
{
    bool cpustats = !(flags & TCA_ACT_FLAGS_NO_PERCPU_STATS);
    return tcf_idr_create(tn, index, est, a, ops, bind, cpustats, flags);
}

// Until this runs, a lookup by number meets the placeholder. The lock is taken per action because
// a list can mix kinds, each with its own index.
void tcf_idr_insert_many(tc_action* actions[])
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
        tc_action* a = actions[i];
        if (!a)
            continue;
        tcf_idrinfo* idrinfo = a->idrinfo;
        mutex_guard g(&idrinfo->lock);
        // Replaces the placeholder (or, for a found action, itself).
        idr_replace(&idrinfo->action_idr, a, a->index);
    }
}

// Undoes a reservation after a failed build. Finding a real action here would mean it was
// published and then lost from the index, hence the warning.
void tcf_idr_cleanup(tc_action_net* tn, u32 index)
{
    tcf_idrinfo* idrinfo = tn->idrinfo;
    mutex_guard g(&idrinfo->lock);
    void* p = idr_remove(&idrinfo->action_idr, index);
    WARN_ON(!tcf_idr_is_placeholder(p));
}

int tcf_idr_search(tc_action_net* tn, tc_action** a, u32 index)
{
    tcf_idrinfo* idrinfo = tn->idrinfo;
    mutex_guard g(&idrinfo->lock);
    void* p = idr_find(&idrinfo->action_idr, index);
    if (!p || tcf_idr_is_placeholder(p))
        return 0;
    tc_action* act = static_cast<tc_action*>(p);
    // A plain increment is enough under the mutex: __tcf_action_put drops the last reference and
    // removes the entry while holding it, so an action found here has not reached zero through
    // that path.
    refcount_inc(&act->refcnt);
    *a = act;
    return 1;
}

// The mutex is taken only when the count falls to zero, and is then held over the removal so that
// no search can find a dying action. Returns 1 when the action was destroyed; the caller must then
// drop the module reference, using an ops pointer read before the call.
int __tcf_action_put(tc_action* p, bool bind)
{
    tcf_idrinfo* idrinfo = p->idrinfo;
    if (refcount_dec_and_mutex_lock(&p->refcnt, &idrinfo->lock)) {
        if (bind)
            atomic_dec(&p->bindcnt);
        idr_remove(&idrinfo->action_idr, p->index);
        mutex_unlock(&idrinfo->lock);
        tcf_action_cleanup(p);
        return 1;
    }
    if (bind)
        atomic_dec(&p->bindcnt);
    return 0;
}

int tcf_idr_release(tc_action* a, bool bind)
{
    if (!a)
        return 0;
    const tc_action_ops* ops = a->ops;
    int ret = __tcf_action_put(a, bind);
    if (ret)
        put_kind(ops);
    return ret;
}

// Takes no mutex around the removal, so the caller must hold the index lock. It refuses a bound
// action with -EPERM, and after a return of 1 the module reference is still the caller's to drop.
int tcf_idr_release_unsafe(tc_action* p)
{
    if (atomic_read(&p->bindcnt) > 0)
        return -EPERM;
    WARN_ON(int(refcount_read(&p->refcnt)) <= 0);
    if (refcount_dec_and_test(&p->refcnt)) {
        idr_remove(&p->idrinfo->action_idr, p->index);
        tcf_action_cleanup(p);
        return 1;
    }
    return 0;
}

// Stops at the first empty slot and clears each slot before its put, so the array keeps no stale
// pointers. -EPERM outranks the other results: with three actions of which a filter uses the
// second, all three references are dropped and -EPERM is returned.
int tcf_action_destroy(tc_action* actions[], int bind)
{
    int ret = 0;
    int err = 0;
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tc_action* a = actions[i];
        actions[i] = nullptr;
        const tc_action_ops* ops = a->ops;
        // A standalone request may name an action a filter uses: only the
        // request's own reference goes (the index keeps its own), and the
        // rest of the list is still released, so nothing is leaked.
        if (!bind && atomic_read(&a->bindcnt) > 0) {
            err = -EPERM;
            if (__tcf_action_put(a, false))
                put_kind(ops);
            continue;
        }
        ret = __tcf_action_put(a, bind);
        if (ret == 1)
            put_kind(ops);
    }
    return err ? err : ret;
}

// Unlike tcf_action_destroy, it skips gaps in the array, leaves the slots as they are and pays no
// regard to binds.
void tcf_action_put_many(tc_action* actions[])
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
        tc_action* a = actions[i];
        if (!a)
            continue;
        const tc_action_ops* ops = a->ops;
        if (__tcf_action_put(a, false))
            put_kind(ops);
    }
}

// Drops the index's own reference on each action. The walk does not hold the mutex, because
// __tcf_action_put takes it for the last reference.
void tcf_idrinfo_destroy(const tc_action_ops*, tcf_idrinfo* idrinfo)
{
    idr* idr = &idrinfo->action_idr;
    unsigned long id = 0;
    unsigned long tmp;
    void* p;
    idr_for_each_entry_ul(idr, p, tmp, id)
    {
        // A placeholder is an error pointer and must not be dereferenced.
        if (tcf_idr_is_placeholder(p))
            continue;
        tc_action* a = static_cast<tc_action*>(p);
        if (atomic_read(&a->bindcnt) > 0)
            return;  // a filter still holds it: the map stays
        const tc_action_ops* kind = a->ops;
        if (__tcf_action_put(a, false))
            put_kind(kind);
    }
    idr_destroy(idr);
}

void tcf_action_update_stats(tc_action* a, u64 bytes, u64 packets, u64 drops, bool hw)
{
    // One test covers all three per-CPU blocks, because tcf_idr_create allocates them together or
    // fails. Hardware traffic is counted twice on purpose, in the total and in the hardware share.
    if (a->cpu_bstats) {
        _bstats_update(this_cpu_ptr(a->cpu_bstats), bytes, packets);
        this_cpu_ptr(a->cpu_qstats)->drops += u32(drops);
        if (hw)
            _bstats_update(this_cpu_ptr(a->cpu_bstats_hw), bytes, packets);
        return;
    }
    _bstats_update(&a->bstats, bytes, packets);
    a->qstats.drops += u32(drops);
    if (hw)
        _bstats_update(&a->bstats_hw, bytes, packets);
}

// ---- Kinds ---------------------------------------------------------------------------------

namespace {

// The registered kinds; registration keeps both their ids and their names unique.
LIST_HEAD(act_base);

struct tcf_pernet_id {
    list_head list;
    unsigned int id;
};
static_assert(sizeof(tcf_pernet_id) == 12);

// Pernet ids of the registered kinds, through which act_for_each_pernet_id reaches each kind's
// per-namespace data. Changed only under act_id_mutex.
LIST_HEAD(act_pernet_id_list);

bool tcf_pernet_id_listed(unsigned int id)
{
    for (tcf_pernet_id& e : list_entries<&tcf_pernet_id::list>(&act_pernet_id_list))
        if (e.id == id)
            return true;
    return false;
}

int tcf_pernet_add_id_list(unsigned int id)
{
    // Held over both the check and the insertion, so that two callers cannot add the same id.
    mutex_guard guard(&act_id_mutex);
    if (tcf_pernet_id_listed(id))
        return -EEXIST;
    tcf_pernet_id* e = static_cast<tcf_pernet_id*>(kzalloc(sizeof(*e), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    e->id = id;
    list_add_tail(&e->list, &act_pernet_id_list);
    return 0;
}

}  // namespace

DEFINE_MUTEX(act_id_mutex);

// Does not take act_id_mutex, so the caller must hold it or otherwise keep the list still. The
// callback must not remove entries, as the walk does not allow for deletion.
void act_for_each_pernet_id(void (*fn)(unsigned int id, void* data), void* data)
{
    for (tcf_pernet_id& e : list_entries<&tcf_pernet_id::list>(&act_pernet_id_list))
        fn(e.id, data);
}

void tcf_pernet_del_id_list(unsigned int id)
{
    mutex_guard guard(&act_id_mutex);
    tcf_pernet_id *e, *next;
    list_for_each_entry_safe(e, next, &act_pernet_id_list, list)
    {
        if (e->id == id) {
            list_del(&e->list);
            kfree(e);
            return;
        }
    }
}

// The pernet part is set up first, so every namespace has its index before a lookup can find the
// kind. Each later failure undoes the earlier steps.
int tcf_register_action(tc_action_ops* act, pernet_operations* ops)
{
    if (!act->act || !act->dump || !act->init)
        return -EINVAL;
    int ret = register_pernet_subsys(ops);
    if (ret)
        return ret;
    // The id can be read only now, because registering the pernet operations is what assigns it.
    if (ops->id) {
        ret = tcf_pernet_add_id_list(*ops->id);
        if (ret) {
            unregister_pernet_subsys(ops);
            return ret;
        }
    }
    for (tc_action_ops& a : list_entries<&tc_action_ops::head>(&act_base)) {
        // Either match is a conflict: a new name with a used id is refused just like a used name
        // with a new id.
        if (act->id == a.id || strcmp(act->kind, a.kind) == 0) {
            if (ops->id)
                tcf_pernet_del_id_list(*ops->id);
            unregister_pernet_subsys(ops);
            return -EEXIST;
        }
    }
    list_add_tail(&act->head, &act_base);
    return 0;
}

int tcf_unregister_action(tc_action_ops* act, pernet_operations* ops)
{
    for (tc_action_ops& a : list_entries<&tc_action_ops::head>(&act_base)) {
        if (&a == act) {
            // Off the list first, so that no new lookup finds the kind while its namespace data is
            // torn down.
            list_del(&act->head);
            unregister_pernet_subsys(ops);
            if (ops->id)
                tcf_pernet_del_id_list(*ops->id);
            return 0;
        }
    }
    return -ENOENT;
}

// A hit carries a module reference that the caller must put. A kind whose module is on its way out
// counts as not found.
const tc_action_ops* tc_lookup_action_n(const char* kind)
{
    if (!kind)
        return nullptr;
    for (tc_action_ops& a : list_entries<&tc_action_ops::head>(&act_base))
        if (strcmp(kind, a.kind) == 0)
            return try_module_get(a.owner) ? &a : nullptr;
    return nullptr;
}

const tc_action_ops* tc_lookup_action(const nlattr* kind)
{
    if (!kind)
        return nullptr;
    for (tc_action_ops& a : list_entries<&tc_action_ops::head>(&act_base))
        if (nla_strcmp(kind, a.kind) == 0)
            return try_module_get(a.owner) ? &a : nullptr;
    return nullptr;
}

// ---- Creation ------------------------------------------------------------------------------

const tc_action_ops* tc_action_load_ops(nlattr* nla, bool police, bool rtnl_held, netlink_ext_ack* extack)
{
    char act_name[IFNAMSIZ];
    // A police request has no kind attribute to parse, so its name is fixed.
    if (!police) {
        nlattr* tb[TCA_ACT_MAX + 1];
        int err = tcf_action_parse_one(tb, nla, extack);
        if (err < 0)
            return static_cast<const tc_action_ops*>(ERR_PTR(err));
        nlattr* kind = tb[TCA_ACT_KIND];
        if (!kind) {
            nl_set_err_msg(extack, "TC action kind must be specified");
            return static_cast<const tc_action_ops*>(ERR_PTR(-EINVAL));
        }
        if (nla_strscpy(act_name, kind, IFNAMSIZ) < 0) {
            nl_set_err_msg(extack, "TC action name too long");
            return static_cast<const tc_action_ops*>(ERR_PTR(-EINVAL));
        }
    } else {
        strscpy(act_name, "police", IFNAMSIZ);
    }
    const tc_action_ops* a_o = tc_lookup_action_n(act_name);
    if (a_o)
        return a_o;
    // Loading a module can sleep for long, and its init may need RTNL itself, so the lock is
    // dropped meanwhile. Anything the caller looked up under RTNL may be stale afterwards, which
    // is why even success ends in a replay.
    if (rtnl_held)
        rtnl_unlock();
    request_module("act_%s", act_name);
    if (rtnl_held)
        rtnl_lock();
    a_o = tc_lookup_action_n(act_name);
    if (a_o) {
        // The module came: the whole request is replayed with it.
        module_put(a_o->owner);
        return static_cast<const tc_action_ops*>(ERR_PTR(-EAGAIN));
    }
    nl_set_err_msg(extack, "Failed to load TC action module");
    return static_cast<const tc_action_ops*>(ERR_PTR(-ENOENT));
}

// For a police request nla holds the options themselves, otherwise a nest with kind, options,
// cookie and flags. *init_res receives the non-negative result of the kind's init and is not
// written on failure. The reference on a_o stays with the caller.
tc_action* tcf_action_init_1(struct net* net, tcf_proto* tp, nlattr* nla, nlattr* est, const tc_action_ops* a_o,
                             int* init_res, u32 flags, netlink_ext_ack* extack)
{
    bool police = flags & ACTF_POLICE;
    tc_cookie* user_cookie = nullptr;
    u8 hw_stats = TCA_ACT_HW_STATS_ANY;
    tc_action* a = nullptr;
    int err;
    if (!police) {
        nlattr* tb[TCA_ACT_MAX + 1];
        err = tcf_action_parse_one(tb, nla, extack);
        if (err < 0)
            return static_cast<tc_action*>(ERR_PTR(err));
        if (tb[TCA_ACT_COOKIE]) {
            user_cookie = static_cast<tc_cookie*>(kzalloc(sizeof(*user_cookie), GFP_KERNEL));
            if (user_cookie) {
                int len = nla_len(tb[TCA_ACT_COOKIE]);
                // An empty cookie still gets one byte, so a null data pointer can only mean that
                // the allocation failed.
                user_cookie->data = static_cast<u8*>(kmalloc(len ? len : 1, GFP_KERNEL));
                if (user_cookie->data) {
                    memcpy(user_cookie->data, nla_data(tb[TCA_ACT_COOKIE]), len);
                    user_cookie->len = u32(len);
                } else {
                    kfree(user_cookie);
                    user_cookie = nullptr;
                }
            }
            if (!user_cookie) {
                nl_set_err_msg(extack, "No memory to generate TC cookie");
                return static_cast<tc_action*>(ERR_PTR(-ENOMEM));
            }
        }
        if (tb[TCA_ACT_HW_STATS])
            hw_stats = u8(static_cast<const nla_bitfield32*>(nla_data(tb[TCA_ACT_HW_STATS]))->value);
        if (tb[TCA_ACT_FLAGS]) {
            u32 userflags = static_cast<const nla_bitfield32*>(nla_data(tb[TCA_ACT_FLAGS]))->value;
            // With both set, the action would run neither in hardware nor in software.
            if (tc_act_skip_hw(userflags) && tc_act_skip_sw(userflags)) {
                err = -EINVAL;
                goto fail;
            }
            flags |= userflags;
        }
        err = a_o->init(net, tb[TCA_ACT_OPTIONS], est, &a, tp, flags, extack);
    } else {
        err = a_o->init(net, nla, est, &a, tp, flags, extack);
    }
    if (err < 0)
        goto fail;
    *init_res = err;
    // Attached only after init succeeded, and any earlier cookie of the action is replaced.
    // Without a cookie in the request, the present one stays.
    if (!police && user_cookie)
        tcf_set_action_cookie(&a->user_cookie, user_cookie);
    if (!police)
        a->hw_stats = hw_stats;
    return a;
fail:
    // This cookie was never published, so it can be freed at once without a grace period.
    if (user_cookie) {
        kfree(user_cookie->data);
        kfree(user_cookie);
    }
    return static_cast<tc_action*>(ERR_PTR(err));
}

// ---- Verdicts ------------------------------------------------------------------------------

int tcf_action_check_ctrlact(int action, tcf_proto* tp, tcf_chain** newchain, netlink_ext_ack* extack)
{
    // Splits off the extended opcode. TC_ACT_GOTO_CHAIN | 5 has the goto-chain opcode and the
    // value 5, the chain number; a plain verdict has opcode 0.
    int opcode = int(u32(action) & ~u32(TC_ACT_EXT_VAL_MASK));
    bool ok;
    // Plain verdicts up to TC_ACT_TRAP; extended ones up to goto-chain,
    // compared signed, so that TC_ACT_UNSPEC and every negative value pass.
    if (!opcode)
        ok = action <= TC_ACT_TRAP;
    else
        ok = opcode <= TC_ACT_EXT_OPCODE_MAX;
    if (!ok) {
        nl_set_err_msg(extack, "invalid control action");
        return -EINVAL;
    }
    // *newchain is written only for goto-chain, so the caller presets it to null. After success
    // the caller owns the chain reference, to hand to tcf_action_set_ctrlact or to put.
    if (TC_ACT_EXT_CMP(action, TC_ACT_GOTO_CHAIN)) {
        if (!tp || !newchain) {
            nl_set_err_msg(extack, "can't goto NULL proto/chain");
            return -EINVAL;
        }
        // A goto reference on the target chain of the instance's block,
        // made if needed.
        *newchain = tcf_chain_get_by_act(tp->chain->block, u32(action) & TC_ACT_EXT_VAL_MASK);
        if (!*newchain) {
            nl_set_err_msg(extack, "can't allocate goto_chain");
            return -ENOMEM;
        }
    }
    return 0;
}

// The action takes over the reference on goto_chain, and tcf_action_cleanup puts it at the end.
// The reference on the returned old chain, which may be null, passes to the caller.
tcf_chain* tcf_action_set_ctrlact(tc_action* a, int action, tcf_chain* goto_chain)
{
    a->action = action;
    tcf_chain* old = a->goto_chain;
    rcu_assign_pointer(a->goto_chain, goto_chain);
    return old;
}

// ---- Execution -----------------------------------------------------------------------------

int tcf_action_exec(sk_buff* skb, tc_action** actions, int nr_actions, tcf_result* res)
{
    // The mark works once: it is cleared here, so the next action list to see the packet runs
    // normally.
    if (skb->tc_skip_classify) {
        skb->tc_skip_classify = 0;
        return TC_ACT_OK;
    }
    if (nr_actions <= 0)
        return TC_ACT_OK;
    constexpr int MAX_REC_LOOP = 32;
    // The number of leading actions still to be skipped after a jump. jmp_ttl bounds the jumps, as
    // a backward one could loop forever.
    int jmp_prgcnt = 0;
    int jmp_ttl = MAX_REC_LOOP;
    int ret = TC_ACT_OK;
restart_act_graph:
    for (int i = 0; i < nr_actions; i++) {
        const tc_action* a = actions[i];
        // Tested before the software-skip flag, so a jump counts positions in the list and not
        // actions that run.
        if (jmp_prgcnt > 0) {
            jmp_prgcnt -= 1;
            continue;
        }
        if (tc_act_skip_sw(a->flags))
            continue;
        int repeat_ttl = MAX_REC_LOOP;
        for (;;) {
            ret = a->ops->act(skb, a, res);
            if (ret != TC_ACT_REPEAT)
                break;
            // An action may run 32 times in a row; if the last run still asks for a repeat, the
            // packet is let through.
            if (--repeat_ttl == 0) {
                pr_warn_ratelimited("TC_ACT_REPEAT abuse ?\n");
                return TC_ACT_OK;
            }
        }
        if (TC_ACT_EXT_CMP(ret, TC_ACT_JUMP)) {
            // A jump target is absolute: 2 in a list of four restarts at the top, skips actions 0
            // and 1 and goes on with action 2. A target of 0 or beyond the list ends the run with
            // OK.
            jmp_prgcnt = ret & 0x1FF;
            if (!jmp_prgcnt || jmp_prgcnt > nr_actions)
                return TC_ACT_OK;
            if (--jmp_ttl == 0)
                return TC_ACT_OK;
            goto restart_act_graph;
        }
        if (TC_ACT_EXT_CMP(ret, TC_ACT_GOTO_CHAIN)) {
            // The action alone cannot continue in another chain; it leaves that chain's first
            // filter in res and the caller carries on there. Without a chain the packet is dropped
            // with a reason.
            tcf_chain* chain = rcu_dereference(a->goto_chain);
            if (!chain) {
                qdisc_skb_cb(skb)->drop_reason = SKB_DROP_REASON_TC_CHAIN_NOTFOUND;
                return TC_ACT_SHOT;
            }
            res->goto_tp = rcu_dereference(chain->filter_chain);
            return ret;
        }
        // Only PIPE moves on to the next action; any other verdict is final.
        if (ret != TC_ACT_PIPE)
            return ret;
    }
    // Reached when the last action run returned PIPE, or with the initial OK when every action was
    // skipped in software.
    return ret;
}

int tcf_frag_xmit_count;

// While the count is above zero, packets go through the fragmenting hook, which gets xmit to send
// with; otherwise xmit is called directly.
int tcf_dev_queue_xmit(sk_buff* skb, int (*xmit)(sk_buff* skb))
{
    if (READ_ONCE(tcf_frag_xmit_count) > 0)
        return sch_frag_xmit_hook(skb, xmit);
    return xmit(skb);
}

EXPORT_SYMBOL(tc_action_net_init);
EXPORT_SYMBOL(tc_action_net_exit);
EXPORT_SYMBOL(tcf_idr_check_alloc);
EXPORT_SYMBOL(tcf_idr_create);
EXPORT_SYMBOL(tcf_idr_create_from_flags);
EXPORT_SYMBOL(tcf_idr_cleanup);
EXPORT_SYMBOL(tcf_idr_search);
EXPORT_SYMBOL(tcf_idr_release);
EXPORT_SYMBOL(tcf_idrinfo_destroy);
EXPORT_SYMBOL(tcf_action_update_stats);
EXPORT_SYMBOL(tcf_register_action);
EXPORT_SYMBOL(tcf_unregister_action);
EXPORT_SYMBOL(tcf_action_check_ctrlact);
EXPORT_SYMBOL(tcf_action_set_ctrlact);
EXPORT_SYMBOL(tcf_action_exec);
EXPORT_SYMBOL(tcf_dev_queue_xmit);
EXPORT_SYMBOL(tcf_frag_xmit_count);

}  // namespace orvek
