// Devlink instances: the registry, the instance life cycle and references,
// the namespace hook that brings a dying namespace's instances home, and the
// subsystem's boot registration.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

#include "devl_internal.h"

namespace orvek {

// Index to instance; mark 1 means registered.
DEFINE_XARRAY_ALLOC(devlinks);

// The registry's cyclic cursor: where the next search starts (one past
// the index handed out last).
u32 devlinks_next;

namespace {

// This is the callback of the RCU work that devlink_put queues. container_of steps from the
// embedded rwork back to its instance, and one kfree releases the driver's private area too, since
// devlink_alloc_ns allocates both as a single block.
void devlink_release(work_struct* work)
{
    devlink* dl = container_of(to_rcu_work(work), devlink, rwork);
    kfree(dl);
}

}  // namespace

// Registration is kept only as a mark on the xarray entry, not as a field of the instance, so this
// test and the lookup in devlinks_xa_find_get cannot disagree.
bool devl_is_registered(devlink* dl) { return xa_get_mark(&devlinks, dl->index, DEVLINK_REGISTERED); }

// Takes a reference only while the count is above zero. A null result means the last reference is
// gone and the release is on its way, so the count must not be revived.
devlink* devlink_try_get(devlink* dl)
{
    if (refcount_inc_not_zero(&dl->refcount))
        return dl;
    return nullptr;
}

void devlink_put(devlink* dl)
{
    // The last put does not free at once: a walker inside devlinks_xa_find_get may still be
    // looking at the record under RCU, so the release waits for a grace period.
    if (refcount_dec_and_test(&dl->refcount))
        queue_rcu_work(system_wq, &dl->rwork);
}

// Returns the next registered instance of the namespace with a reference that the caller must
// drop. *indexp is left at the index found, so the caller must step past it before the next call
// or it gets the same instance again.
devlink* devlinks_xa_find_get(net* net, unsigned long* indexp)
{
    // The read section keeps a record returned by xa_find in memory until devlink_try_get has
    // settled whether it can be held.
    rcu_read_guard g;
    for (;;) {
        devlink* dl = static_cast<devlink*>(xa_find(&devlinks, indexp, ~0ul, DEVLINK_REGISTERED));
        if (!dl)
            return nullptr;
        // A record whose count reached zero may still be seen here until its
        // grace period ends; it is passed over like another namespace's.
        if (devlink_try_get(dl)) {
            if (net_eq(devlink_net(dl), net))
                return dl;
            devlink_put(dl);
        }
        (*indexp)++;
    }
}

void devl_lock(devlink* dl) { mutex_lock(&dl->lock); }
int devl_trylock(devlink* dl) { return mutex_trylock(&dl->lock); }
void devl_unlock(devlink* dl) { mutex_unlock(&dl->lock); }
EXPORT_SYMBOL(devl_lock);
EXPORT_SYMBOL(devl_trylock);
EXPORT_SYMBOL(devl_unlock);

// On success the instance is unregistered and holds one reference, which devlink_free drops. Null
// covers bad arguments, an invalid reload declaration, lack of memory and a full index range
// alike.
devlink* devlink_alloc_ns(const devlink_ops* ops, size_t priv_size, net* net, device* dev)
{
    WARN_ON(!ops || !dev);
    if (!ops || !dev)
        return nullptr;
    if (!devlink_reload_actions_valid(ops))
        return nullptr;
    auto* dl = static_cast<devlink*>(kzalloc(sizeof(devlink) + priv_size, GFP_KERNEL));
    if (!dl)
        return nullptr;
    u32 id;
    // The entry goes in without the registered mark, so marked lookups pass over it while the
    // fields below are still being filled. Only a negative result is a failure: xa_alloc_cyclic
    // returns 1 when the search wrapped round to low indexes, and that allocation is good.
    if (xa_alloc_cyclic(&devlinks, &id, dl, XA_LIMIT(0, 0x7FFFFFFF), &devlinks_next, GFP_KERNEL) < 0) {
        kfree(dl);
        return nullptr;
    }
    dl->index = id;
    dl->dev = dev;
    dl->ops = ops;
    dl->_net = net;
    xa_init_flags(&dl->ports, XA_FLAGS_ALLOC);
    xa_init_flags(&dl->params, XA_FLAGS_ALLOC);
    xa_init_flags(&dl->snapshot_ids, XA_FLAGS_ALLOC);
    INIT_LIST_HEAD(&dl->rate_list);
    INIT_LIST_HEAD(&dl->sb_list);
    INIT_LIST_HEAD(&dl->dpipe_table_list);
    INIT_LIST_HEAD(&dl->resource_list);
    INIT_LIST_HEAD(&dl->region_list);
    INIT_LIST_HEAD(&dl->reporter_list);
    INIT_LIST_HEAD(&dl->trap_list);
    INIT_LIST_HEAD(&dl->trap_group_list);
    INIT_LIST_HEAD(&dl->trap_policer_list);
    INIT_LIST_HEAD(&dl->linecard_list);
    INIT_RCU_WORK(&dl->rwork, devlink_release);
    __mutex_init(&dl->lock, "&devlink->lock", nullptr);
    refcount_set(&dl->refcount, 1);
    return dl;
}
EXPORT_SYMBOL(devlink_alloc_ns);

devlink* devlink_alloc(const devlink_ops* ops, size_t priv_size, device* dev)
{
    return devlink_alloc_ns(ops, priv_size, &init_net, dev);
}
EXPORT_SYMBOL(devlink_alloc);

int devl_register(devlink* dl)
{
    WARN_ON(devl_is_registered(dl));
    // The mark must be set before the notifications, because devlink_notify refuses an instance
    // that is not registered.
    xa_set_mark(&devlinks, dl->index, DEVLINK_REGISTERED);
    devlink_notify_register(dl);
    return 0;
}
EXPORT_SYMBOL(devl_register);

int devlink_register(devlink* dl)
{
    devl_lock(dl);
    int err = devl_register(dl);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_register);

void devl_unregister(devlink* dl)
{
    WARN_ON(!devl_is_registered(dl));
    // The mirror of devl_register: the removal messages need the mark still set, so it is cleared
    // last.
    devlink_notify_unregister(dl);
    xa_clear_mark(&devlinks, dl->index, DEVLINK_REGISTERED);
}
EXPORT_SYMBOL(devl_unregister);

void devlink_unregister(devlink* dl)
{
    devl_lock(dl);
    devl_unregister(dl);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_unregister);

// The instance must be unregistered and its lists and ports emptied beforehand. The checks only
// warn, and the teardown goes on regardless.
void devlink_free(devlink* dl)
{
    WARN_ON(devl_is_registered(dl));
    WARN_ON(!list_empty(&dl->trap_policer_list));
    WARN_ON(!list_empty(&dl->trap_group_list));
    WARN_ON(!list_empty(&dl->trap_list));
    WARN_ON(!list_empty(&dl->reporter_list));
    WARN_ON(!list_empty(&dl->region_list));
    WARN_ON(!list_empty(&dl->resource_list));
    WARN_ON(!list_empty(&dl->dpipe_table_list));
    WARN_ON(!list_empty(&dl->sb_list));
    WARN_ON(!list_empty(&dl->rate_list));
    WARN_ON(!list_empty(&dl->linecard_list));
    WARN_ON(!xa_empty(&dl->ports));
    xa_destroy(&dl->snapshot_ids);
    xa_destroy(&dl->params);
    xa_destroy(&dl->ports);
    // Erasing the index stops new lookups from finding the instance, and only then is the initial
    // reference dropped. Holders of other references can keep the memory alive beyond this call.
    xa_erase(&devlinks, dl->index);
    devlink_put(dl);
}
EXPORT_SYMBOL(devlink_free);

void devlink_pernet_pre_exit(net* net)
{
    unsigned long index = 0;
    while (devlink* dl = devlinks_xa_find_get(net, &index)) {
        int err = 0;
        devl_lock(dl);
        // The lookup ran without the instance lock, so the instance may have been unregistered
        // before the lock was obtained; it is then left alone.
        if (devl_is_registered(dl))
            err = devlink_reload(dl, &init_net, DEVLINK_RELOAD_ACTION_DRIVER_REINIT, DEVLINK_RELOAD_LIMIT_UNSPEC,
                                 nullptr, nullptr);
        devl_unlock(dl);
        devlink_put(dl);
        // A driver without reload hooks answers -EOPNOTSUPP, which passes without a message. Other
        // failures are logged and the walk continues with the next index.
        if (err && err != -EOPNOTSUPP)
            pr_warn("Failed to reload devlink instance into init_net\n");
        index++;
    }
}

namespace {

pernet_operations devlink_pernet_ops = {
    .pre_exit = devlink_pernet_pre_exit,
};

notifier_block devlink_port_netdevice_nb = {
    .notifier_call = devlink_port_netdevice_event,
};

// Registers the three hooks in turn. A failure undoes those already registered in reverse order,
// so a failed notifier drops the netlink family and then the namespace hook, while a failed first
// step has nothing to undo.
__init int devlink_init()
{
    int err = register_pernet_subsys(&devlink_pernet_ops);
    if (err)
        goto out;
    err = genl_register_family(&devlink_nl_family);
    if (err)
        goto out_unreg_pernet;
    err = register_netdevice_notifier(&devlink_port_netdevice_nb);
    if (!err)
        return 0;
    genl_unregister_family(&devlink_nl_family);
out_unreg_pernet:
    unregister_pernet_subsys(&devlink_pernet_ops);
out:
    WARN_ON(err);
    return err;
}

}  // namespace

subsys_initcall(devlink_init);

}  // namespace orvek
