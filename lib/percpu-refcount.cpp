// Per-CPU reference counts: initialisation, mode switches, kill and exit.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/percpu-refcount.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Keeps a reference count that is cheap while its object is in use and exact once it is being shut
// down. Users count on a per-CPU counter until a switch to atomic mode folds that balance into one
// shared atomic after an RCU grace period, when reaching zero can be noticed. Mode changes run
// under one global lock, and a non-null confirm callback marks a switch still in progress, for
// which later switches wait. The usual order is init, use, kill, release and exit, with reinit or
// resurrect leading back to use.
constexpr unsigned long PERCPU_COUNT_BIAS = 1ul << 31;

constinit spinlock_t percpu_ref_switch_lock;
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
// Underflows reported with the long form so far (the first three are).
constinit int underflows_reported;

unsigned long* percpu_count_ptr(percpu_ref* ref)
{
    // One word holds both the counter's address and the mode flags in its low bits, so the flags
    // are masked off before use.
    return reinterpret_cast<unsigned long*>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_noop_confirm_switch(percpu_ref*) {}

void __percpu_ref_exit(percpu_ref* ref)
{
    unsigned long* percpu_count = percpu_count_ptr(ref);
    if (percpu_count) {
        WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
        free_percpu(percpu_count);
        // The address part becomes null while both flags stay set, so a second call finds nothing
        // to free.
        ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
    }
}

void percpu_ref_call_confirm_rcu(rcu_head* rcu)
{
    percpu_ref_data* data = container_of(rcu, percpu_ref_data, rcu);
    percpu_ref* ref = data->ref;
    data->confirm_switch(ref);
    data->confirm_switch = nullptr;
    // Wake after the callback has been cleared, since the waiters test exactly that field.
    wake_up_all(&percpu_ref_switch_waitq);
    // Without reinit the count cannot return to per-CPU mode, so its counter is given up now.
    if (!data->allow_reinit)
        __percpu_ref_exit(ref);
    // Drops the reference taken when the switch started; may release.
    percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_head* rcu)
{
    percpu_ref_data* data = container_of(rcu, percpu_ref_data, rcu);
    percpu_ref* ref = data->ref;
    unsigned long* percpu_count = percpu_count_ptr(ref);
    // One CPU: its counter is the whole per-CPU balance.
    unsigned long count = *percpu_count;
    // Taking the bias off in the same step folds in the balance: a shared count of bias + 1 and a
    // per-CPU count of 2 give 3. Until then the bias keeps puts on the shared count from reaching
    // zero too early.
    atomic_add(static_cast<int>(count - PERCPU_COUNT_BIAS), &data->count);
    long now = atomic_read(&data->count);
    // The switch still holds its own reference, so a sound count is at least 1 here.
    if (now <= 0) {
        WARN_ONCE(true, "percpu ref (%ps) <= 0 (%ld) after switching to atomic\n",
                  reinterpret_cast<void*>(data->release), now);
        if (underflows_reported < 3) {
            underflows_reported++;
            pr_err("%s: %s(): percpu_ref underflow", __func__, __func__);
            mem_dump_obj(data);
        }
    }
    percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
    // Nothing has to be folded, so the callback runs at once, in the caller's context and under
    // the switch lock, and no reference is taken.
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    // A callback is always set, so that a switch in progress is visible.
    ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
    percpu_ref_get(ref);  // put after confirmation
    // The flag was set first, so after the grace period no RCU reader that saw per-CPU mode is
    // still changing the counter.
    call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref* ref)
{
    unsigned long* percpu_count = percpu_count_ptr(ref);
    BUG_ON(!percpu_count);
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    if (WARN_ON_ONCE(!ref->data->allow_reinit))
        return;
    // Bias first, then a cleared counter, then the release store that drops the flag: whoever sees
    // per-CPU mode also sees both, and the shared count cannot hit zero while references live on
    // the per-CPU side.
    atomic_add(static_cast<int>(PERCPU_COUNT_BIAS), &ref->data->count);
    *percpu_count = 0;
    smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

// Called with interrupts disabled (the switch lock); may sleep with them on
// while an earlier switch to atomic is still in progress.
void __percpu_ref_switch_mode(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
    percpu_ref_data* data = ref->data;
    if (data->confirm_switch) {
        wait_entry wait;
        init_wait_entry(&wait, 0);
        for (;;) {
            prepare_to_wait_event(&percpu_ref_switch_waitq, &wait, TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(data->confirm_switch))
                break;
            // The lock is given up for the sleep, so the condition is tested again after each
            // wake-up.
            spin_unlock_irq(&percpu_ref_switch_lock);
            schedule();
            spin_lock_irq(&percpu_ref_switch_lock);
        }
        finish_wait(&percpu_ref_switch_waitq, &wait);
    }
    // Decided after the wait, from the flags as they are now, because another caller may have
    // changed them meanwhile. A dying count stays atomic even if per-CPU mode was asked for.
    if (data->force_atomic || percpu_ref_is_dying(ref))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

}  // namespace

int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp)
{
    // The alignment leaves the low address bits zero, which makes room for the flags.
    constexpr size_t align = max<size_t>(1u << __PERCPU_REF_FLAG_BITS, alignof(unsigned long));
    unsigned long start_count = 0;
    ref->percpu_count_ptr = reinterpret_cast<unsigned long>(__alloc_percpu_gfp(sizeof(unsigned long), align, gfp));
    if (!ref->percpu_count_ptr)
        return -ENOMEM;
    auto* data = static_cast<percpu_ref_data*>(kzalloc(sizeof(percpu_ref_data), gfp));
    if (!data) {
        free_percpu(reinterpret_cast<void*>(ref->percpu_count_ptr));
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }
    data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        // A count that starts out atomic could otherwise not move to per-CPU mode later.
        data->allow_reinit = true;
    } else {
        start_count += PERCPU_COUNT_BIAS;
    }
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++;
    // The start is bias + 1 in per-CPU mode, 1 in atomic mode and 0 when dead; the 1 is the
    // initial reference that kill drops.
    atomic_set(&data->count, static_cast<int>(start_count));
    data->release = release;
    data->confirm_switch = nullptr;
    data->ref = ref;
    ref->data = data;
    return 0;
}

void percpu_ref_exit(percpu_ref* ref)
{
    percpu_ref_data* data = ref->data;
    __percpu_ref_exit(ref);
    // A second exit, or one after a failed init on zeroed memory, ends here.
    if (!data)
        return;
    {
        spin_irqsave_guard guard(&percpu_ref_switch_lock);
        // Late percpu_ref_is_zero calls answer from the folded count.
        ref->percpu_count_ptr |= static_cast<unsigned long>(atomic_read(&data->count)) << __PERCPU_REF_FLAG_BITS;
        // Done under the lock, so percpu_ref_is_zero sees either live data or the saved count. The
        // memory can then be freed outside the lock.
        ref->data = nullptr;
    }
    kfree(data);
}

void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
    spin_irqsave_guard guard(&percpu_ref_switch_lock);
    ref->data->force_atomic = true;
    __percpu_ref_switch_mode(ref, confirm_switch);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref* ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    // The callback field becomes null once the balance has been folded, so on return the shared
    // count is exact.
    wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->confirm_switch));
}

void percpu_ref_switch_to_percpu(percpu_ref* ref)
{
    spin_irqsave_guard guard(&percpu_ref_switch_lock);
    // This lifts just the forced mode; a killed count turns per-CPU after percpu_ref_resurrect.
    ref->data->force_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr);
}

void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill)
{
    spin_irqsave_guard guard(&percpu_ref_switch_lock);
    WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!\n", __func__,
              reinterpret_cast<void*>(ref->data->release));
    // Set before the mode is chosen, which makes that choice atomic. The initial reference is
    // dropped last, on the shared count, where zero can be detected.
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_mode(ref, confirm_kill);
    percpu_ref_put(ref);
}

bool percpu_ref_is_zero(percpu_ref* ref)
{
    unsigned long* percpu_count;
    // Per-CPU mode means that the count has not been killed, so the answer needs no lock.
    if (__ref_is_percpu(ref, &percpu_count))
        return false;
    unsigned long count;
    {
        spin_irqsave_guard guard(&percpu_ref_switch_lock);
        if (ref->data)
            count = static_cast<unsigned long>(atomic_read(&ref->data->count));
        else
            count = ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
    }
    return count == 0;
}

void percpu_ref_reinit(percpu_ref* ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(percpu_ref* ref)
{
    unsigned long* percpu_count;
    spin_irqsave_guard guard(&percpu_ref_switch_lock);
    WARN_ON_ONCE(!percpu_ref_is_dying(ref));
    WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
    ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
    // Gives back the initial reference that kill dropped, while the count is still atomic and
    // before a return to per-CPU mode adds the bias.
    percpu_ref_get(ref);
    __percpu_ref_switch_mode(ref, nullptr);
}

EXPORT_SYMBOL(percpu_ref_exit);
EXPORT_SYMBOL(percpu_ref_init);
EXPORT_SYMBOL(percpu_ref_is_zero);
EXPORT_SYMBOL(percpu_ref_kill_and_confirm);
EXPORT_SYMBOL(percpu_ref_reinit);
EXPORT_SYMBOL(percpu_ref_resurrect);
EXPORT_SYMBOL(percpu_ref_switch_to_atomic);
EXPORT_SYMBOL(percpu_ref_switch_to_atomic_sync);
EXPORT_SYMBOL(percpu_ref_switch_to_percpu);

}  // namespace orvek
