// Unbound workqueue attributes and pools: every distinct attribute set gets
// one shared unbound pool; CPUs are grouped into pods per affinity scope;
// an attribute change prepares new pool workqueues and commits them, and
// the old ones retire through their references once their items are done.
#include <orvek/bug.h>
#include <orvek/cpu.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/jhash.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "workqueue_internal.h"

namespace orvek {

// Turns requested unbound attributes into pools and pool workqueues. A prepare step cuts the CPUs
// down to the unbound mask and picks a pod, get_unbound_pool finds or builds a pool for the
// result, a commit step swaps the new pool workqueues in and a cleanup step drops whatever is left
// in the context. The hash table, the pool reference counts and the scratch record are shared, and
// the paths here change them with wq_pool_mutex held. The system pod type has to exist before the
// first unbound workqueue, because the pod lookup falls back on it.
hlist_head unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER];
workqueue_attrs* wq_update_pod_attrs_buf;
wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
int wq_affn_dfl = WQ_AFFN_CACHE;
const char* const wq_affn_names[WQ_AFFN_NR_TYPES] = {"default", "cpu", "smt", "cache", "numa", "system"};

const char* wq_affn_scope_name(int scope) { return scope >= 0 && scope < WQ_AFFN_NR_TYPES ? wq_affn_names[scope] : ""; }

// ---- Attribute records ---------------------------------------------------------

workqueue_attrs* alloc_workqueue_attrs()
{
    auto* attrs = static_cast<workqueue_attrs*>(kzalloc(sizeof(workqueue_attrs), GFP_KERNEL));
    if (!attrs)
        return nullptr;
    attrs->cpumask = *cpu_possible_mask;
    attrs->affn_scope = WQ_AFFN_DFL;
    return attrs;
}

void free_workqueue_attrs(workqueue_attrs* attrs) { kfree(attrs); }

void copy_workqueue_attrs(workqueue_attrs* to, const workqueue_attrs* from) { *to = *from; }

// Leaves out affn_scope and ordered. They steer how the pod mask and the pool workqueues are
// chosen, but requests that end in the same nice value, masks and strictness can share one pool.
bool wqattrs_equal(const workqueue_attrs* a, const workqueue_attrs* b)
{
    return a->nice == b->nice && a->cpumask.bits[0] == b->cpumask.bits[0] &&
           a->pod_cpumask.bits[0] == b->pod_cpumask.bits[0] && a->affn_strict == b->affn_strict;
}

namespace {

u32 jhash_1word(u32 a, u32 initval)
{
    u32 b = JHASH_INITVAL + (1 << 2) + initval, c = b;
    a += b;
    __jhash_final(a, b, c);
    return c;
}

}  // namespace

// Must not take in a field that wqattrs_equal ignores, or equal records would land in different
// buckets and get two pools. Each step seeds the next; just the low 32 bits of a mask count, which
// costs no more than a collision.
u32 wqattrs_hash(const workqueue_attrs* attrs)
{
    u32 hash = jhash_1word(u32(attrs->nice), 0);
    u32 word = u32(attrs->cpumask.bits[0]);
    hash = jhash(&word, sizeof(word), hash);
    word = u32(attrs->pod_cpumask.bits[0]);
    hash = jhash(&word, sizeof(word), hash);
    return jhash_1word(attrs->affn_strict, hash);
}

// Each name is compared over its own length only, ignoring case: "cache"
// followed by a newline selects "cache".
int parse_affn_scope(const char* val)
{
    for (int i = 0; i < WQ_AFFN_NR_TYPES; i++) {
        const char* name = wq_affn_names[i];
        size_t n = 0;
        // Stops at a mismatch or at the end of either string, and a match needs the whole name
        // used up: "ca" ends at name[2] of "cache" and selects nothing, while "CPU" is lowered and
        // returns index 1.
        while (name[n] && val[n] && tolower(val[n]) == name[n])
            n++;
        if (!name[n])
            return i;
    }
    return -EINVAL;
}

// ---- The default affinity scope parameter ------------------------------------------

namespace {

int wq_affn_dfl_set(const char* val, const kernel_param*)
{
    int affn = parse_affn_scope(val);
    if (affn < 0)
        return affn;
    // "default" means "look in wq_affn_dfl", so it cannot be stored there itself.
    if (affn == WQ_AFFN_DFL)
        return -EINVAL;
    mutex_guard guard(&wq_pool_mutex);
    wq_affn_dfl = affn;
    for (workqueue& wq : list_entries<&workqueue::list>(&workqueues))
        wq_update_pod(&wq);
    return 0;
}

int wq_affn_dfl_get(char* buffer, const kernel_param*)
{
    return snprintf(buffer, 4096, "%s\n", wq_affn_names[wq_affn_dfl]);
}

const kernel_param_ops wq_affn_dfl_ops = {
    .flags = 0,
    .set = wq_affn_dfl_set,
    .get = wq_affn_dfl_get,
};

}  // namespace

__module_param_call("workqueue.", default_affinity_scope, &wq_affn_dfl_ops, nullptr, 0644, -1, 0);

// ---- Pods -----------------------------------------------------------------------------

namespace {

wq_pod_type* wqattrs_pod_type(const workqueue_attrs* attrs)
{
    int scope;
    if (attrs->affn_scope == WQ_AFFN_DFL)
        scope = wq_affn_dfl;
    else
        scope = attrs->affn_scope;
    // get_unbound_pool puts this value on a pool's own attributes, which have no scope. As an
    // index it would lie one past the end of wq_pod_types.
    if (WARN_ON_ONCE(scope == WQ_AFFN_NR_TYPES))
        scope = WQ_AFFN_SYSTEM;
    wq_pod_type* pt = &wq_pod_types[scope];
    // A scope has no pods until init_pod_type has run for it, so workqueues made earlier get the
    // single system pod.
    if (pt->nr_pods)
        return pt;
    pt = &wq_pod_types[WQ_AFFN_SYSTEM];
    BUG_ON(!pt->nr_pods);
    return pt;
}

}  // namespace

void wq_init_system_pod_type()
{
    wq_pod_type* pt = &wq_pod_types[WQ_AFFN_SYSTEM];
    pt->pod_cpus = static_cast<cpumask*>(kcalloc(1, sizeof(cpumask), GFP_KERNEL));
    pt->pod_node = static_cast<int*>(kcalloc(1, sizeof(int), GFP_KERNEL));
    pt->cpu_pod = static_cast<int*>(kcalloc(NR_CPUS, sizeof(int), GFP_KERNEL));
    BUG_ON(!pt->pod_cpus || !pt->pod_node || !pt->cpu_pod);
    pt->nr_pods = 1;
    pt->pod_cpus[0] = *cpu_possible_mask;
    pt->pod_node[0] = -1;
    pt->cpu_pod[0] = 0;
}

// Builds one pod that holds CPU 0 alone (mask value 1 is bit 0) on node 0. nr_pods has to be set
// before the last two allocations, which take their size from it.
void init_pod_type(wq_pod_type* pt)
{
    pt->cpu_pod = static_cast<int*>(kcalloc(NR_CPUS, sizeof(int), GFP_KERNEL));
    BUG_ON(!pt->cpu_pod);
    pt->nr_pods = 1;
    pt->cpu_pod[0] = 0;
    pt->pod_cpus = static_cast<cpumask*>(kcalloc(size_t(pt->nr_pods), sizeof(cpumask), GFP_KERNEL));
    pt->pod_node = static_cast<int*>(kcalloc(size_t(pt->nr_pods), sizeof(int), GFP_KERNEL));
    BUG_ON(!pt->pod_cpus || !pt->pod_node);
    pt->pod_cpus[0].bits[0] = 1;
    pt->pod_node[0] = 0;
}

// Sets pod_cpumask to the part of cpumask inside CPU 0's pod, or to all of cpumask if no online
// CPU would remain there. With cpumask 0b11, pod 0b01 and CPU 0 online the result is 0b01; if CPU
// 0 is going down, the test mask becomes 0 and the result is 0b11. Offline CPUs of the pod stay in
// the result.
void wq_calc_pod_cpumask(workqueue_attrs* attrs, int cpu_going_down)
{
    const wq_pod_type* pt = wqattrs_pod_type(attrs);
    int pod = pt->cpu_pod[0];
    unsigned long online = __cpu_online_mask.bits[0];
    unsigned long mask = pt->pod_cpus[pod].bits[0] & attrs->cpumask.bits[0] & online;
    if (cpu_going_down >= 0)
        mask &= ~(1ul << cpu_going_down);
    if (!mask) {
        attrs->pod_cpumask = attrs->cpumask;
        return;
    }
    attrs->pod_cpumask.bits[0] = attrs->cpumask.bits[0] & pt->pod_cpus[pod].bits[0];
    if (!attrs->pod_cpumask.bits[0])
        pr_warn_once("WARNING: workqueue cpumask: online intersect > possible intersect\n");
}

// ---- Unbound pools ------------------------------------------------------------------

namespace {

void rcu_free_pool(rcu_callback* rcu)
{
    worker_pool* pool = container_of(rcu, worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// Returns a pool with one reference for the caller. Hold wq_pool_mutex: the count, the hash chain
// and the ID table are changed here under no other lock. A new pool is hashed last, so a lookup
// cannot find a half-built one.
worker_pool* get_unbound_pool(const workqueue_attrs* attrs)
{
    u32 hash = wqattrs_hash(attrs);
    hlist_head* bucket = &unbound_pool_hash[wq_hash_bits(hash, UNBOUND_POOL_HASH_ORDER)];
    for (hlist_node* n = bucket->first; n; n = n->next) {
        worker_pool* pool = container_of(n, worker_pool, hash_node);
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    // The node of the first "numa" pod holding all of the pod's CPUs.
    int node = -1;
    const wq_pod_type* pt = &wq_pod_types[WQ_AFFN_NUMA];
    for (int pod = 0; pod < pt->nr_pods; pod++) {
        // Bits left over are CPUs outside the pod: 0b11 & ~0b01 gives 0b10, so that pod is passed
        // over. If no pod fits, node stays -1 and the pool is not tied to a node.
        if ((attrs->pod_cpumask.bits[0] & ~pt->pod_cpus[pod].bits[0]) == 0) {
            node = pt->pod_node[pod];
            break;
        }
    }
    auto* pool = static_cast<worker_pool*>(kzalloc_node(sizeof(worker_pool), GFP_KERNEL, node));
    if (!pool)
        return nullptr;
    if (init_worker_pool(pool) < 0)
        goto fail;
    pool->node = node;
    copy_workqueue_attrs(pool->attrs, attrs);
    // Scope and ordering belong to a workqueue, not to a pool that several may share, so the copy
    // must not keep those of the first user.
    pool->attrs->affn_scope = WQ_AFFN_NR_TYPES;
    pool->attrs->ordered = false;
    {
        int id = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_MAX + 1, GFP_KERNEL);
        if (id < 0)
            goto fail;
        pool->id = id;
    }
    // Pools made before the workers go online get their first one there.
    if (wq_online && !create_worker(pool))
        goto fail;
    hlist_add_head(&pool->hash_node, bucket);
    return pool;
fail:
    put_unbound_pool(pool);
    return nullptr;
}

}  // namespace

// On the last reference the pool is dismantled in a fixed order: out of the ID table and the hash,
// so that no new user finds it, then a stop to new workers, then the idle workers, the timers and
// the cull work, and the memory after a grace period. It can sleep, and it needs wq_pool_mutex as
// get_unbound_pool does.
void put_unbound_pool(worker_pool* pool)
{
    if (--pool->refcnt)
        return;
    if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
        return;
    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, unsigned(pool->id));
    hlist_del_init(&pool->hash_node);

    // Become the manager for good, so that no worker is created meanwhile.
    for (;;) {
        // This test runs without the pool lock, so another manager may step in before the lock is
        // held; hence the second test below, and a fresh wait if that fails. The mutex can sleep
        // and so has to be taken before the spinlock. The break leaves the loop with both held.
        rcuwait_wait_event(wq_manager_wait(), [pool] { return !(pool->flags & POOL_MANAGER_ACTIVE); },
                           TASK_UNINTERRUPTIBLE);
        mutex_lock(&wq_pool_attach_mutex);
        spin_lock_irq(&pool->lock);
        if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
            pool->flags |= POOL_MANAGER_ACTIVE;
            break;
        }
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&wq_pool_attach_mutex);
    }
    LIST_HEAD(cull_list);
    while (!list_empty(&pool->idle_list))
        set_worker_dying(list_first_entry(&pool->idle_list, worker, entry), &cull_list);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);
    wake_dying_workers(&cull_list);

    completion detach_completion;
    bool wait = false;
    // Workers that are still attached, dying ones included, may use the pool until they detach.
    // The completion lives on this stack, so the function must not return before it is signalled.
    if (!list_empty(&pool->workers) || !list_empty(&pool->dying_workers)) {
        init_completion(&detach_completion);
        pool->detach_completion = &detach_completion;
        wait = true;
    }
    mutex_unlock(&wq_pool_attach_mutex);
    if (wait)
        wait_for_completion(&detach_completion);

    timer_delete_sync(&pool->idle_timer);
    cancel_work_sync(&pool->idle_cull_work);
    timer_delete_sync(&pool->mayday_timer);
    call_rcu(&pool->rcu, rcu_free_pool);
}

pool_workqueue* alloc_unbound_pwq(workqueue* wq, const workqueue_attrs* attrs)
{
    worker_pool* pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    auto* pwq = static_cast<pool_workqueue*>(kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node));
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

// ---- Prepare and commit ---------------------------------------------------------------

namespace {

// Carries one attribute change from prepare to cleanup. It owns the new pool workqueues before the
// commit and the old ones after it, so the same cleanup serves success and failure. Of pwq_tbl,
// slot 0 alone is used.
struct apply_wqattrs_ctx {
    workqueue* wq;
    workqueue_attrs* attrs;
    list_head list;
    pool_workqueue* dfl_pwq;
    pool_workqueue* pwq_tbl[NR_CPUS];
};

void apply_wqattrs_cleanup(apply_wqattrs_ctx* ctx)
{
    if (!ctx)
        return;
    put_pwq_unlocked(ctx->pwq_tbl[0]);
    put_pwq_unlocked(ctx->dfl_pwq);
    free_workqueue_attrs(ctx->attrs);
    kfree(ctx);
}

// Falls back to the whole unbound mask when nothing is left: with an unbound mask of 0b0011, a
// request for 0b0110 becomes 0b0010 and one for 0b1100 becomes 0b0011.
void wqattrs_actualize_cpumask(workqueue_attrs* attrs, const cpumask* unbound_cpumask)
{
    attrs->cpumask.bits[0] &= unbound_cpumask->bits[0];
    if (!attrs->cpumask.bits[0])
        attrs->cpumask = *unbound_cpumask;
}

apply_wqattrs_ctx* apply_wqattrs_prepare(workqueue* wq, const workqueue_attrs* attrs, const cpumask* unbound_cpumask)
{
    if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
        return ERR_PTR<apply_wqattrs_ctx>(-EINVAL);
    auto* ctx = static_cast<apply_wqattrs_ctx*>(kzalloc(sizeof(apply_wqattrs_ctx), GFP_KERNEL));
    workqueue_attrs* new_attrs = alloc_workqueue_attrs();
    if (!ctx || !new_attrs)
        goto out_free;

    copy_workqueue_attrs(new_attrs, attrs);
    wqattrs_actualize_cpumask(new_attrs, unbound_cpumask);
    // The default pool workqueue spans the whole mask instead of one pod, as wq_update_pod falls
    // back on it when an allocation fails.
    new_attrs->pod_cpumask = new_attrs->cpumask;
    ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!ctx->dfl_pwq)
        goto out_free;
    if (new_attrs->ordered) {
        // An ordered workqueue uses one pool workqueue in both roles, since two could run items
        // side by side. The second role needs its own reference because each is dropped
        // separately.
        ctx->dfl_pwq->refcnt++;
        ctx->pwq_tbl[0] = ctx->dfl_pwq;
    } else {
        wq_calc_pod_cpumask(new_attrs, -1);
        ctx->pwq_tbl[0] = alloc_unbound_pwq(wq, new_attrs);
        if (!ctx->pwq_tbl[0])
            goto out_free;
    }
    // The unbound mask applies again at every use, so it may widen later.
    copy_workqueue_attrs(new_attrs, attrs);
    new_attrs->cpumask.bits[0] &= cpu_possible_mask->bits[0];
    new_attrs->pod_cpumask = new_attrs->cpumask;
    // Set at the very end: the failure path frees new_attrs itself and then calls the cleanup,
    // which must still find a null attrs pointer.
    ctx->attrs = new_attrs;
    ctx->wq = wq;
    INIT_LIST_HEAD(&ctx->list);
    return ctx;

out_free:
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    return ERR_PTR<apply_wqattrs_ctx>(-ENOMEM);
}

// Only exchanges pointers, so it has no way to fail. link_pwq comes before the pointer is
// published, so that an RCU reader meets a pool workqueue whose colour and limit are set. For an
// ordered workqueue the second link_pwq finds it linked already and returns.
void apply_wqattrs_commit(apply_wqattrs_ctx* ctx)
{
    workqueue* wq = ctx->wq;
    mutex_guard guard(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
    link_pwq(ctx->pwq_tbl[0]);
    pool_workqueue* old = wq->cpu_pwq;
    rcu_assign_pointer(wq->cpu_pwq, ctx->pwq_tbl[0]);
    ctx->pwq_tbl[0] = old;
    link_pwq(ctx->dfl_pwq);
    old = wq->dfl_pwq;
    wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old;
}

}  // namespace

int apply_workqueue_attrs_locked(workqueue* wq, const workqueue_attrs* attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // The list is empty during the first setup from alloc_and_link_pwqs, which therefore keeps
    // __WQ_ORDERED. A later change drops ordering that was merely implied and is refused where it
    // was asked for explicitly.
    if (!list_empty(&wq->pwqs)) {
        if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
            return -EINVAL;
        // Several pool workqueues may now be alive at once.
        wq->flags &= ~__WQ_ORDERED;
    }
    apply_wqattrs_ctx* ctx = apply_wqattrs_prepare(wq, attrs, &wq_unbound_cpumask);
    if (IS_ERR(ctx))
        return int(PTR_ERR(ctx));
    apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
    return 0;
}

int apply_workqueue_attrs(workqueue* wq, const workqueue_attrs* attrs)
{
    mutex_guard guard(&wq_pool_mutex);
    int ret = apply_workqueue_attrs_locked(wq, attrs);
    return ret;
}

void wq_update_pod(workqueue* wq)
{
    if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
        return;
    workqueue_attrs* target = wq_update_pod_attrs_buf;
    copy_workqueue_attrs(target, wq->unbound_attrs);
    wqattrs_actualize_cpumask(target, &wq_unbound_cpumask);
    wq_calc_pod_cpumask(target, -1);
    if (wqattrs_equal(target, wq->cpu_pwq->pool->attrs))
        return;
    pool_workqueue* pwq = alloc_unbound_pwq(wq, target);
    if (!pwq) {
        pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
        mutex_guard guard(&wq->mutex);
        pwq = wq->dfl_pwq;
        // This pool workqueue is already in use, so its count is changed under the pool lock;
        // link_pwq below then leaves it where it is.
        spin_irq_guard pool_lock(&pwq->pool->lock);
        get_pwq(pwq);
    }
    mutex_lock(&wq->mutex);
    link_pwq(pwq);
    pool_workqueue* old = wq->cpu_pwq;
    rcu_assign_pointer(wq->cpu_pwq, pwq);
    mutex_unlock(&wq->mutex);
    put_pwq_unlocked(old);
}

// All or nothing: a context is prepared for each affected workqueue first, and one failure means
// that none is committed. The global mask changes after the commits, which is why prepare is
// handed the new mask. The caller's mask is trimmed in place to possible CPUs.
int workqueue_set_unbound_cpumask(cpumask* mask)
{
    mask->bits[0] &= cpu_possible_mask->bits[0];
    if (!mask->bits[0])
        return -EINVAL;
    mutex_guard pool_lock(&wq_pool_mutex);
    if (mask->bits[0] == wq_unbound_cpumask.bits[0])
        return 0;
    LIST_HEAD(ctxs);
    int ret = 0;
    for (workqueue& wq : list_entries<&workqueue::list>(&workqueues)) {
        if (!(wq.flags & WQ_UNBOUND) || (wq.flags & __WQ_ORDERED))
            continue;
        apply_wqattrs_ctx* ctx = apply_wqattrs_prepare(&wq, wq.unbound_attrs, mask);
        if (IS_ERR(ctx)) {
            ret = int(PTR_ERR(ctx));
            break;
        }
        list_add_tail(&ctx->list, &ctxs);
    }
    apply_wqattrs_ctx *ctx, *n;
    list_for_each_entry_safe(ctx, n, &ctxs, list) {
        if (!ret)
            apply_wqattrs_commit(ctx);
        apply_wqattrs_cleanup(ctx);
    }
    if (!ret) {
        mutex_guard attach_lock(&wq_pool_attach_mutex);
        wq_unbound_cpumask = *mask;
    }
    return ret;
}

}  // namespace orvek
