// Reference counts kept per CPU while the object is live and folded into one
// atomic count when it is being shut down (killed). In per-CPU mode gets and
// puts touch only this CPU's counter; the shared count carries a bias that
// keeps it from reaching 0 until the switch to atomic mode, after an RCU
// grace period, adds the per-CPU balance back. Switches serialise on one
// system-wide lock (interrupts disabled here) and waiters share one wait
// queue.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref* ref);

// Flag bits in the low two bits of percpu_count_ptr.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned __PERCPU_REF_FLAG_BITS = 2;

// percpu_ref_init flags.
constexpr unsigned PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned PERCPU_REF_INIT_DEAD = 1u << 1;
constexpr unsigned PERCPU_REF_ALLOW_REINIT = 1u << 2;

struct percpu_ref_data {
    atomic_t count;
    percpu_ref_func_t release;
    percpu_ref_func_t confirm_switch;  // non-null while a switch to atomic is in progress
    bool force_atomic : 1;
    bool allow_reinit : 1;
    rcu_head rcu;
    percpu_ref* ref;
};

struct percpu_ref {
    // The per-CPU counter's address with the flag bits; after exit, the
    // final count shifted left by 2 with both flags.
    unsigned long percpu_count_ptr;
    percpu_ref_data* data;  // null after exit
};

ORVEK_C_BEGIN
// 0 or -ENOMEM.
int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref* ref);
void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref* ref);
void percpu_ref_switch_to_percpu(percpu_ref* ref);
// Marks the ref dead, switches it to atomic mode and drops the initial reference.
void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill);
void percpu_ref_resurrect(percpu_ref* ref);
void percpu_ref_reinit(percpu_ref* ref);
bool percpu_ref_is_zero(percpu_ref* ref);
ORVEK_C_END

inline void percpu_ref_kill(percpu_ref* ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter when the ref is in per-CPU mode (both flags clear).
inline bool __ref_is_percpu(percpu_ref* ref, unsigned long** percpu_countp)
{
    unsigned long ptr = READ_ONCE(ref->percpu_count_ptr);
    if (ptr & __PERCPU_REF_ATOMIC_DEAD)
        return false;
    *percpu_countp = reinterpret_cast<unsigned long*>(ptr);
    return true;
}

inline void percpu_ref_get_many(percpu_ref* ref, unsigned long nr)
{
    unsigned long* percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count)) {
        irq_save_guard irq;
        *percpu_count += nr;
    } else {
        atomic_add(static_cast<int>(nr), &ref->data->count);
    }
}
inline void percpu_ref_get(percpu_ref* ref) { percpu_ref_get_many(ref, 1); }

// Fails only when the count already reached 0.
inline bool percpu_ref_tryget_many(percpu_ref* ref, unsigned long nr)
{
    unsigned long* percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count)) {
        irq_save_guard irq;
        *percpu_count += nr;
        return true;
    }
    int c = atomic_read(&ref->data->count);
    for (;;) {
        if (!c)
            return false;
        int seen = atomic_cmpxchg(&ref->data->count, c, c + static_cast<int>(nr));
        if (seen == c)
            return true;
        c = seen;
    }
}
inline bool percpu_ref_tryget(percpu_ref* ref) { return percpu_ref_tryget_many(ref, 1); }

// Fails once the ref was killed.
inline bool percpu_ref_tryget_live(percpu_ref* ref)
{
    if (READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)
        return false;
    return percpu_ref_tryget(ref);
}

inline void percpu_ref_put_many(percpu_ref* ref, unsigned long nr)
{
    unsigned long* percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count)) {
        irq_save_guard irq;
        *percpu_count -= nr;
    } else if (unlikely(atomic_sub_return(static_cast<int>(nr), &ref->data->count) == 0)) {
        ref->data->release(ref);
    }
}
inline void percpu_ref_put(percpu_ref* ref) { percpu_ref_put_many(ref, 1); }

inline bool percpu_ref_is_dying(percpu_ref* ref) { return ref->percpu_count_ptr & __PERCPU_REF_DEAD; }

}  // namespace orvek
