// Workqueue creation and destruction, the active limit, the release of pool
// workqueues and workqueues, and the three start-up stages: early (pools
// and system workqueues, nothing runs), online (workers and rescuers) and
// topology (CPU pods).
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kthread.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "workqueue_internal.h"

namespace orvek {

// Builds workqueues, takes them down and brings the subsystem up in stages. Creation fills in the
// record, attaches pool workqueues through the per-CPU pools or the attribute code, adds a rescuer
// and then publishes the workqueue on the global list. Destruction drains it, unlists it and drops
// the base references; the memory goes later, through the release worker and RCU. Where both
// mutexes are needed, wq_pool_mutex is taken before a workqueue's own mutex. Until wq_online is
// set, pools get no workers and workqueues no rescuers, and workqueue_init makes up for both.
DEFINE_MUTEX(wq_pool_mutex);
constinit list_head workqueues = {&workqueues, &workqueues};
idr worker_pool_idr;
worker_pool cpu_worker_pools[2];
bool wq_online;
kthread_worker* pwq_release_worker;
kmem_cache* pwq_cache;
cpumask wq_unbound_cpumask;
cpumask wq_cmdline_cpumask;
workqueue_attrs* unbound_std_wq_attrs[2];
workqueue_attrs* ordered_wq_attrs[2];
bool wq_power_efficient;
module_param_prefixed("workqueue.", power_efficient, wq_power_efficient, bool, 0444);

namespace {

// Bit n stands for CPU n, so "0-2" gives 0b111. An unreadable list leaves the mask empty, which
// workqueue_init_early takes as "not given". Returning 1 tells the boot code that the option was
// handled.
int workqueue_unbound_cpus_setup(char* str)
{
    cpumask mask = {};
    if (bitmap_parselist(str, mask.bits, int(NR_CPUS)) < 0) {
        wq_cmdline_cpumask = {};
        pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
    } else {
        wq_cmdline_cpumask = mask;
    }
    return 1;
}
__setup("workqueue.unbound_cpus=", workqueue_unbound_cpus_setup);

void rcu_free_wq(rcu_callback* rcu)
{
    workqueue* wq = container_of(rcu, workqueue, rcu);
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
}

void rcu_free_pwq(rcu_callback* rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu));
}

}  // namespace

// alloc_workqueue replaces 0 by WQ_DFL_ACTIVE before it calls this; workqueue_set_max_active does
// not, so there a 0 ends up as 1 with a warning.
int wq_clamp_max_active(int max_active, unsigned, const char* name)
{
    if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, WQ_MAX_ACTIVE);
    return max_active < 1 ? 1 : max_active > WQ_MAX_ACTIVE ? WQ_MAX_ACTIVE : max_active;
}

// Does nothing for a pool workqueue that is already linked, which callers rely on when one serves
// two roles. Colour and limit are set before the list insertion, since RCU walkers can see the
// entry from then on.
void link_pwq(pool_workqueue* pwq)
{
    workqueue* wq = pwq->wq;
    mutex_assert_held(&wq->mutex);
    if (!list_empty(&pwq->pwqs_node))
        return;
    // It takes no part in flushes that began earlier.
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// Runs on the release worker. wq->mutex is let go before wq_pool_mutex is taken, because other
// paths nest them the other way round and holding both here could deadlock. Per-CPU pools are
// static and have no reference to give back. The last linked pool workqueue to go takes the
// workqueue with it, each freed after a grace period.
void pwq_release_workfn(kthread_work* work)
{
    pool_workqueue* pwq = container_of(work, pool_workqueue, release_work);
    workqueue* wq = pwq->wq;
    worker_pool* pool = pwq->pool;
    bool is_last = false;
    // Only linked pool workqueues hold on to the workqueue.
    if (!list_empty(&pwq->pwqs_node)) {
        mutex_guard guard(&wq->mutex);
        list_del_rcu(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
    }
    if (wq->flags & WQ_UNBOUND) {
        mutex_guard guard(&wq_pool_mutex);
        put_unbound_pool(pool);
    }
    call_rcu(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        call_rcu(&wq->rcu, rcu_free_wq);
}

namespace {

int alloc_and_link_pwqs(workqueue* wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;
    if (!(wq->flags & WQ_UNBOUND)) {
        worker_pool* pool = &cpu_worker_pools[highpri ? 1 : 0];
        auto* pwq = static_cast<pool_workqueue*>(kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node));
        if (!pwq)
            return -ENOMEM;
        init_pwq(pwq, wq, pool);
        wq->cpu_pwq = pwq;
        mutex_guard guard(&wq->mutex);
        link_pwq(pwq);
        return 0;
    }
    mutex_lock(&wq_pool_mutex);
    int ret;
    if (wq->flags & __WQ_ORDERED) {
        ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
        // Both ends of the list must be the default pool workqueue, which means that it is the
        // sole entry; a second one could run items out of order.
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
    } else {
        ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
    }
    mutex_unlock(&wq_pool_mutex);
    // Pool workqueues dropped by the failed attempt are released on another thread, which still
    // reads wq. The flush lets that finish before the caller frees wq.
    if (ret)
        kthread_flush_worker(pwq_release_worker);
    return ret;
}

}  // namespace

workqueue* alloc_workqueue(const char* fmt, unsigned flags, int max_active, ...)
{
    // Tested before the power-efficient case adds WQ_UNBOUND: a WQ_POWER_EFFICIENT workqueue with
    // max_active 1 may become unbound below, but it does not become ordered by that.
    if ((flags & WQ_UNBOUND) && max_active == 1)
        flags |= __WQ_ORDERED;
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    auto* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }
    va_list args;
    va_start(args, max_active);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    max_active = max_active ? max_active : WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);
    wq->flags = flags;
    wq->saved_max_active = max_active;
    __mutex_init(&wq->mutex, "&wq->mutex", nullptr);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    // A failure further down ends in destroy_workqueue, which unlinks this node even if it never
    // reached the global list; pointing at itself makes that possible.
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0) {
        // Nothing was published: undo by hand.
        if (wq->cpu_pwq && !(flags & WQ_UNBOUND))
            kmem_cache_free(pwq_cache, wq->cpu_pwq);
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
        return nullptr;
    }
    // Before wq_online no rescuer thread is made; workqueue_init walks the global list and adds
    // them. From here on the pool workqueues are linked, so an error has to go through the full
    // destroy path.
    if (wq_online && init_rescuer(wq) < 0)
        goto err_destroy;
    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
        goto err_destroy;

    {
        // Walkers of the global list hold this mutex, so they meet the workqueue with its limits
        // applied or not at all.
        mutex_guard wq_pool_held(&wq_pool_mutex);
        {
            mutex_guard guard(&wq->mutex);
            for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs))
                pwq_adjust_max_active(&pwq);
        }
        list_add_tail_rcu(&wq->list, &workqueues);
    }
    return wq;

err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

namespace {

// Pool lock held.
bool pwq_busy(pool_workqueue* pwq)
{
    for (int n : pwq->nr_in_flight)
        if (n)
            return true;
    // One reference is the base; more means that something still uses it. The default one is
    // exempt because it can rightly hold several, such as two in an ordered workqueue, where it
    // also serves as cpu_pwq.
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    return pwq->nr_active || !list_empty(&pwq->inactive_works);
}

}  // namespace

void destroy_workqueue(workqueue* wq)
{
    workqueue_sysfs_unregister(wq);
    {
        mutex_guard guard(&wq->mutex);
        wq->flags |= __WQ_DESTROYING;
    }
    drain_workqueue(wq);

    if (wq->rescuer) {
        worker* rescuer = wq->rescuer;
        {
            spin_irqsave_guard guard(&wq_mayday_lock);
            wq->rescuer = nullptr;
        }
        kthread_stop(rescuer->task);
        kfree(rescuer);
    }

    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    // A busy pool workqueue stops the destruction: the workqueue stays allocated and on the global
    // list, since freeing it under a pending or running item would be worse.
    for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs)) {
        spin_lock_irq(&pwq.pool->lock);
        if (WARN_ON(pwq_busy(&pwq))) {
            pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
            show_pwq(&pwq);
            spin_unlock_irq(&pwq.pool->lock);
            mutex_unlock(&wq->mutex);
            mutex_unlock(&wq_pool_mutex);
            show_one_workqueue(wq);
            return;
        }
        spin_unlock_irq(&pwq.pool->lock);
    }
    mutex_unlock(&wq->mutex);
    list_del_rcu(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    // The records go with their last references, on the release worker.
    rcu_read_guard rcu;
    // Dropping the first reference may already let the release worker queue wq for freeing, for
    // instance when a per-CPU workqueue loses its sole pool workqueue. The RCU read section keeps
    // wq valid for the accesses to dfl_pwq that follow.
    pool_workqueue* pwq = wq->cpu_pwq;
    wq->cpu_pwq = nullptr;
    put_pwq_unlocked(pwq);
    put_pwq_unlocked(wq->dfl_pwq);
    wq->dfl_pwq = nullptr;
}

void workqueue_set_max_active(workqueue* wq, int max_active)
{
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    mutex_guard guard(&wq->mutex);
    // With a limit that may exceed 1 the implied ordering no longer holds, so the flag goes.
    wq->flags &= ~__WQ_ORDERED;
    wq->saved_max_active = max_active;
    for (pool_workqueue& pwq : list_entries<&pool_workqueue::pwqs_node>(&wq->pwqs))
        pwq_adjust_max_active(&pwq);
}

// ---- Start-up --------------------------------------------------------------------------

namespace {

// Never leaves the mask empty: 0b011 restricted by 0b001 becomes 0b001, while 0b011 restricted by
// 0b100 stays as it is, with a warning.
void restrict_unbound_cpumask(const char* name, const cpumask* mask)
{
    if (!(wq_unbound_cpumask.bits[0] & mask->bits[0])) {
        pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
                int(NR_CPUS), wq_unbound_cpumask.bits, name, int(NR_CPUS), mask->bits);
        return;
    }
    wq_unbound_cpumask.bits[0] &= mask->bits[0];
}

}  // namespace

__init void workqueue_init_early()
{
    int std_nice[2] = {0, -20};
    wq_unbound_cpumask = *cpu_possible_mask;
    // The housekeeping masks "HK_TYPE_WQ" and "HK_TYPE_DOMAIN" cover every
    // possible CPU in this build.
    restrict_unbound_cpumask("HK_TYPE_WQ", cpu_possible_mask);
    restrict_unbound_cpumask("HK_TYPE_DOMAIN", cpu_possible_mask);
    if (wq_cmdline_cpumask.bits[0])
        restrict_unbound_cpumask("workqueue.unbound_cpus", &wq_cmdline_cpumask);

    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 256, SLAB_PANIC, nullptr);
    wq_update_pod_attrs_buf = alloc_workqueue_attrs();
    BUG_ON(!wq_update_pod_attrs_buf);
    // Has to come before the unbound workqueues below, because their setup looks up a pod and the
    // lookup stops the kernel if the system type has no pods.
    wq_init_system_pod_type();
    idr_init(&worker_pool_idr);

    for (int i = 0; i < 2; i++) {
        worker_pool* pool = &cpu_worker_pools[i];
        BUG_ON(init_worker_pool(pool));
        // A CPU number of 0 or more marks a bound pool, which put_unbound_pool refuses to tear
        // down.
        pool->cpu = 0;
        pool->attrs->cpumask.bits[0] = 1;
        pool->attrs->pod_cpumask.bits[0] = 1;
        pool->attrs->nice = std_nice[i];
        pool->attrs->affn_strict = true;
        pool->node = 0;
        mutex_guard guard(&wq_pool_mutex);
        int id = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_MAX + 1, GFP_KERNEL);
        BUG_ON(id < 0);
        pool->id = id;
    }

    for (int i = 0; i < 2; i++) {
        workqueue_attrs* attrs;
        BUG_ON(!(attrs = alloc_workqueue_attrs()));
        attrs->nice = std_nice[i];
        unbound_std_wq_attrs[i] = attrs;
        BUG_ON(!(attrs = alloc_workqueue_attrs()));
        attrs->nice = std_nice[i];
        attrs->ordered = true;
        ordered_wq_attrs[i] = attrs;
    }

    system_wq = alloc_workqueue("events", 0, 0);
    system_percpu_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_dfl_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
           !system_freezable_power_efficient_wq);
}

namespace {

// A long work item without a sleep is CPU-intensive after this long: about
// 40 million loop iterations' worth of time, kept between 10 ms and 1 s.
void wq_cpu_intensive_thresh_init()
{
    if (wq_cpu_intensive_thresh_us != 0xffffffff)
        return;
    // The division can give 0 on a slow CPU, so 1 is the floor and the division below is defined.
    // A bogo of 1000 gives 40000 us; 8 would give 5000000 us and is cut to 1000000; from 4000 on
    // the 10000 us minimum applies.
    unsigned long bogo = (loops_per_jiffy / 500000) * HZ;
    if (bogo < 1)
        bogo = 1;
    unsigned long thresh = 10 * 1000;
    if (bogo < 4000) {
        unsigned long t = 40000000ul / bogo;
        thresh = t < 1000000ul ? t : 1000000ul;
    }
    wq_cpu_intensive_thresh_us = unsigned(thresh);
}

}  // namespace

__init void workqueue_init()
{
    pwq_release_worker = kthread_create_worker(0, "pool_workqueue_release");
    BUG_ON(IS_ERR_OR_NULL(pwq_release_worker));
    wq_cpu_intensive_thresh_init();

    {
        mutex_guard guard(&wq_pool_mutex);
        for (worker_pool& pool : cpu_worker_pools)
            pool.node = 0;
        for (workqueue& wq : list_entries<&workqueue::list>(&workqueues))
            WARN(init_rescuer(&wq), "workqueue: failed to create early rescuer for %s", wq.name);
    }

    for (worker_pool& pool : cpu_worker_pools) {
        pool.flags &= ~POOL_DISASSOCIATED;
        BUG_ON(!create_worker(&pool));
    }
    // Unbound pools made during the early stage were hashed without a worker, because
    // get_unbound_pool skips create_worker while wq_online is false.
    for (hlist_head& bucket : unbound_pool_hash)
        for (hlist_node* n = bucket.first; n; n = n->next)
            BUG_ON(!create_worker(container_of(n, worker_pool, hash_node)));
    // Set last. From here on get_unbound_pool and alloc_workqueue create workers and rescuers
    // themselves and flushes are accepted, so everything made earlier must have been supplied by
    // now.
    wq_online = true;
}

__init void workqueue_init_topology()
{
    // The system type is left out because the early stage built it. Once these scopes have pods,
    // wqattrs_pod_type stops falling back, so each listed workqueue is checked again and moved if
    // its pod mask changed.
    for (int scope = WQ_AFFN_CPU; scope <= WQ_AFFN_NUMA; scope++)
        init_pod_type(&wq_pod_types[scope]);
    mutex_guard guard(&wq_pool_mutex);
    for (workqueue& wq : list_entries<&workqueue::list>(&workqueues))
        wq_update_pod(&wq);
}

EXPORT_SYMBOL(alloc_workqueue);
EXPORT_SYMBOL(destroy_workqueue);
EXPORT_SYMBOL(workqueue_set_max_active);

}  // namespace orvek
