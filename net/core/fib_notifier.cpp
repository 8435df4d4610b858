// The FIB notifier chain: per namespace, the list of family records and
// the chain of listeners; registration retries its replay until the
// families' change counters agree before and after.
//
// The family list changes under the RTNL and is read under RCU; the
// listener chain is atomic, so listeners must not sleep.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fib_notifier.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Counts attempts in total, not repeats after the first one.
constexpr int FIB_DUMP_MAX_RETRIES = 5;

struct fib_notifier_net {
    list_head fib_notifier_ops;
    atomic_notifier_head fib_chain;
};

unsigned int fib_notifier_net_id;

fib_notifier_net* fn_net(struct net* net) { return static_cast<fib_notifier_net*>(net_generic(net, fib_notifier_net_id)); }

// Adds up the families' change counters. It takes the RTNL itself, so callers, and thus
// register_fib_notifier, must not hold it. The sum is useful only for comparing two readings;
// unsigned wraparound does no harm there.
unsigned int fib_seq_sum(struct net* net)
{
    unsigned int fib_seq = 0;
    rtnl_lock();
    rcu_read_lock();
    fib_notifier_ops* ops;
    list_for_each_entry_rcu (ops, &fn_net(net)->fib_notifier_ops, list) {
        if (!try_module_get(ops->owner))
            continue;  // going away
        fib_seq += ops->fib_seq_read(net);
        module_put(ops->owner);
    }
    rcu_read_unlock();
    rtnl_unlock();
    return fib_seq;
}

// Replays the present state to one listener, family by family, and stops at the first error. The
// RCU section spans the callbacks, so fib_dump must not sleep.
int fib_net_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    int err = 0;
    rcu_read_lock();
    fib_notifier_ops* ops;
    list_for_each_entry_rcu (ops, &fn_net(net)->fib_notifier_ops, list) {
        if (!try_module_get(ops->owner))
            continue;
        err = ops->fib_dump(net, nb, extack);
        module_put(ops->owner);
        if (err)
            break;
    }
    rcu_read_unlock();
    return err;
}

bool fib_dump_is_consistent(struct net* net, notifier_block* nb, void (*cb)(notifier_block*), unsigned int fib_seq)
{
    fib_notifier_net* fn = fn_net(net);
    // The listener joins the chain before the second sum is taken. A change after that sum reaches
    // it as an event, and a counted change between the two sums makes them differ; with the order
    // reversed, a change in the gap would be lost.
    atomic_notifier_chain_register(&fn->fib_chain, nb);
    if (fib_seq == fib_seq_sum(net))
        return true;
    atomic_notifier_chain_unregister(&fn->fib_chain, nb);
    // Lets the listener throw away what the failed replay gave it, since the next attempt replays
    // from the start.
    if (cb)
        cb(nb);
    return false;
}

void fib_notifier_ops_free_rcu(rcu_callback* head) { kfree(owner_of<&fib_notifier_ops::rcu>(head)); }

int fib_notifier_net_init(struct net* net)
{
    fib_notifier_net* fn = fn_net(net);
    INIT_LIST_HEAD(&fn->fib_notifier_ops);
    fn->fib_chain.head = nullptr;
    return 0;
}

void fib_notifier_net_exit(struct net* net)
{
    // Families must have unregistered by now, as their records are linked into this namespace's
    // storage.
    WARN_ON_ONCE(!list_empty(&fn_net(net)->fib_notifier_ops));
}

constinit pernet_operations fib_notifier_net_ops = {
    .init = fib_notifier_net_init,
    .exit = fib_notifier_net_exit,
    .id = &fib_notifier_net_id,
    .size = sizeof(fib_notifier_net),
};

int fib_notifier_init() { return register_pernet_subsys(&fib_notifier_net_ops); }

}  // namespace

int call_fib_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info)
{
    // Calls one listener directly, past the chain; replays use it so that listeners already
    // registered do not hear old state again.
    return notifier_to_errno(nb->notifier_call(nb, event_type, info));
}

int call_fib_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info)
{
    return notifier_to_errno(atomic_notifier_call_chain(&fn_net(net)->fib_chain, event_type, info));
}

// With sums 7 before and 7 after the dump, registration succeeds; with 7 and 8 the listener is
// removed and the replay repeated. A dump error ends the attempts at once, and steady changes end
// in -EBUSY. On failure nb is not on the chain.
int register_fib_notifier(struct net* net, notifier_block* nb, void (*cb)(notifier_block* nb),
                          netlink_ext_ack* extack)
{
    for (int retries = 0; retries < FIB_DUMP_MAX_RETRIES; retries++) {
        unsigned int fib_seq = fib_seq_sum(net);
        int err = fib_net_dump(net, nb, extack);
        if (err)
            return err;
        if (fib_dump_is_consistent(net, nb, cb, fib_seq))
            return 0;
    }
    return -EBUSY;
}

int unregister_fib_notifier(struct net* net, notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&fn_net(net)->fib_chain, nb);
}

// Works on a private copy of the template, so the returned pointer, not tmpl, goes to the
// unregister call. One record per family is allowed in a namespace. No lock is taken here, so
// callers must serialize.
fib_notifier_ops* fib_notifier_ops_register(const fib_notifier_ops* tmpl, struct net* net)
{
    auto* ops = static_cast<fib_notifier_ops*>(kmemdup(tmpl, sizeof(fib_notifier_ops), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<fib_notifier_ops>(-ENOMEM);
    fib_notifier_net* fn = fn_net(net);
    fib_notifier_ops* o;
    list_for_each_entry (o, &fn->fib_notifier_ops, list) {
        if (ops->family == o->family) {
            kfree(ops);
            return ERR_PTR<fib_notifier_ops>(-EEXIST);
        }
    }
    list_add_tail_rcu(&ops->list, &fn->fib_notifier_ops);
    return ops;
}

void fib_notifier_ops_unregister(fib_notifier_ops* ops)
{
    list_del_rcu(&ops->list);
    // A walker in fib_net_dump may still stand on the record, so the free waits for a grace
    // period.
    call_rcu(&ops->rcu, fib_notifier_ops_free_rcu);
}

subsys_initcall(fib_notifier_init);

}  // namespace orvek
