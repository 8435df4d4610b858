// Notifier chains: registration in priority order, removal, the call loop
// with its stop rule and the robust call that rolls back on refusal.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/notifier.h>
#include <orvek/rcupdate.h>
#include <orvek/start.h>

namespace orvek {

namespace {

// Keeps linked lists of callbacks sorted by falling priority and calls them in that order until
// one sets the stop bit. The four kinds of chain share the same list helpers and differ in the
// locking around them and in how removal waits for running callers. Links are changed with release
// stores that pair with the acquire loads of the call loop, so a loop that meets a new block sees
// it complete. The die chain is an atomic chain that notify_die feeds.
int notifier_chain_register(notifier_block** nl, notifier_block* n, bool unique_priority)
{
    // nl points at the link to change, so an insert at the head needs no special case. With
    // priorities 10, 5 and 0, a new 5 passes the old 5 and stops at 0: equal priorities run in
    // order of registration.
    while (*nl) {
        if (unlikely(*nl == n)) {
            WARN(1, "notifier callback %ps already registered", n->notifier_call);
            return -EEXIST;
        }
        if (n->priority > (*nl)->priority)
            break;
        // Only the newcomer is checked; a later plain registration may still add an equal
        // priority.
        if (n->priority == (*nl)->priority && unique_priority)
            return -EBUSY;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    smp_store_release(nl, n);
    return 0;
}

int notifier_chain_unregister(notifier_block** nl, notifier_block* n)
{
    while (*nl) {
        if (*nl == n) {
            // n->next stays as it was, so a loop that stands on n can still reach the rest of the
            // chain.
            smp_store_release(nl, n->next);
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

// Returns the value of the last callback run, or NOTIFY_DONE if none ran. An nr_to_call of -1 sets
// no practical limit, since it counts down away from zero.
int notifier_call_chain(notifier_block** nl, unsigned long val, void* v, int nr_to_call, int* nr_calls)
{
    int ret = NOTIFY_DONE;
    notifier_block* nb = smp_load_acquire(nl);
    while (nb && nr_to_call) {
        // Loaded before the call, so nb isn't read again once its callback has run.
        notifier_block* next_nb = smp_load_acquire(&nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            ++*nr_calls;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        --nr_to_call;
    }
    return ret;
}

// Callbacks that accepted val_up get val_down in the same order; the one that refused doesn't. If
// the third of five stops, nr is 3 and the first two are called again; if the first stops, none
// is. The chain must not change between the passes, or the count would cover other blocks.
int notifier_call_chain_robust(notifier_block** nl, unsigned long val_up, unsigned long val_down, void* v)
{
    int nr = 0;
    int ret = notifier_call_chain(nl, val_up, v, -1, &nr);
    if (ret & NOTIFY_STOP_MASK)
        notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
    return ret;
}

bool booting() { return system_state == SYSTEM_BOOTING; }

}  // namespace

// Atomic chains.

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* n)
{
    unsigned long flags = local_irq_save();
    int ret = notifier_chain_register(&nh->head, n, false);
    local_irq_restore(flags);
    return ret;
}

int atomic_notifier_chain_register_unique_prio(atomic_notifier_head* nh, notifier_block* n)
{
    unsigned long flags = local_irq_save();
    int ret = notifier_chain_register(&nh->head, n, true);
    local_irq_restore(flags);
    return ret;
}

int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* n)
{
    unsigned long flags = local_irq_save();
    int ret = notifier_chain_unregister(&nh->head, n);
    local_irq_restore(flags);
    // Comes after the interrupt state is restored, since the wait may sleep. Once it ends, no
    // earlier call loop can still use n. A callback must not unregister from an atomic chain, as
    // it runs inside the read section being waited for.
    synchronize_rcu();
    return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v)
{
    rcu_read_guard rcu;
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    return ret;
}

bool atomic_notifier_call_chain_is_empty(atomic_notifier_head* nh) { return !smp_load_acquire(&nh->head); }

// Blocking chains.

namespace {

int blocking_register(blocking_notifier_head* nh, notifier_block* n, bool unique)
{
    if (booting())
        return notifier_chain_register(&nh->head, n, unique);
    rwsem_write_guard guard(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n, unique);
    return ret;
}

}  // namespace

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* n)
{
    return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(blocking_notifier_head* nh, notifier_block* n)
{
    return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* n)
{
    if (booting())
        return notifier_chain_unregister(&nh->head, n);
    // The write lock waits for running call loops, which hold the read side, so no grace period is
    // needed. A callback that unregisters from its own chain would deadlock here.
    rwsem_write_guard guard(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v)
{
    // An empty chain costs no lock; a block registered just after this test misses the event.
    if (!smp_load_acquire(&nh->head))
        return NOTIFY_DONE;
    rwsem_read_guard guard(&nh->rwsem);
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    return ret;
}

int blocking_notifier_call_chain_robust(blocking_notifier_head* nh, unsigned long val_up, unsigned long val_down,
                                        void* v)
{
    if (!smp_load_acquire(&nh->head))
        return NOTIFY_DONE;
    // One read section spans both passes, so the rollback reaches the same blocks that saw val_up.
    rwsem_read_guard guard(&nh->rwsem);
    int ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
    return ret;
}

// Raw chains: the caller serialises.

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* n)
{
    return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v)
{
    return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(raw_notifier_head* nh, unsigned long val_up, unsigned long val_down, void* v)
{
    // The caller's locking must cover this whole call, as both passes have to see the same chain.
    return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

// SRCU chains.

void srcu_init_notifier_head(srcu_notifier_head* nh)
{
    __mutex_init(&nh->mtx, "&nh->mutex", nullptr);
    // Has to succeed before the chain is used: its callers and its removals both rely on this SRCU
    // state.
    BUG_ON(init_srcu_struct(&nh->srcu) < 0);
    nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* n)
{
    if (booting())
        return notifier_chain_register(&nh->head, n, false);
    mutex_guard guard(&nh->mtx);
    int ret = notifier_chain_register(&nh->head, n, false);
    return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* n)
{
    if (booting())
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mtx);
    int ret = notifier_chain_unregister(&nh->head, n);
    // Released before the wait, so other registrations needn't sit out the grace period.
    mutex_unlock(&nh->mtx);
    synchronize_srcu(&nh->srcu);
    return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v)
{
    // An SRCU read section allows callbacks to sleep; idx has to go to the matching unlock.
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

// The die chain of the exception handlers.

namespace {

ATOMIC_NOTIFIER_HEAD(die_chain);

}  // namespace

int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig)
{
    if (atomic_notifier_call_chain_is_empty(&die_chain))
        return NOTIFY_DONE;
    // args lives on this stack, so a handler must not keep the pointer after it returns.
    die_args args = {.regs = regs, .str = str, .err = err, .trapnr = trap, .signr = sig};
    return atomic_notifier_call_chain(&die_chain, static_cast<unsigned long>(val), &args);
}

int register_die_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&die_chain, nb); }
int unregister_die_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

EXPORT_SYMBOL(atomic_notifier_call_chain);
EXPORT_SYMBOL(atomic_notifier_chain_register);
EXPORT_SYMBOL(atomic_notifier_chain_register_unique_prio);
EXPORT_SYMBOL(atomic_notifier_chain_unregister);
EXPORT_SYMBOL(blocking_notifier_call_chain);
EXPORT_SYMBOL(blocking_notifier_call_chain_robust);
EXPORT_SYMBOL(blocking_notifier_chain_register);
EXPORT_SYMBOL(blocking_notifier_chain_register_unique_prio);
EXPORT_SYMBOL(blocking_notifier_chain_unregister);
EXPORT_SYMBOL(raw_notifier_call_chain);
EXPORT_SYMBOL(raw_notifier_call_chain_robust);
EXPORT_SYMBOL(raw_notifier_chain_register);
EXPORT_SYMBOL(raw_notifier_chain_unregister);
EXPORT_SYMBOL(register_die_notifier);
EXPORT_SYMBOL(srcu_init_notifier_head);
EXPORT_SYMBOL(srcu_notifier_call_chain);
EXPORT_SYMBOL(srcu_notifier_chain_register);
EXPORT_SYMBOL(srcu_notifier_chain_unregister);
EXPORT_SYMBOL(unregister_die_notifier);

}  // namespace orvek
