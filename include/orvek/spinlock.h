// Spin locks on a single-CPU kernel that never preempts kernel code: the lock
// itself has no state. The interrupt-disabling and bottom-half-disabling forms
// act on the CPU; the plain forms count preemption nesting only.
#pragma once

#include <orvek/bottom_half.h>
#include <orvek/irqflags.h>
#include <orvek/preempt.h>

namespace orvek {

struct spinlock_t {};
struct raw_spinlock_t {};
struct rwlock_t {};

inline void spin_lock_init(spinlock_t*) {}
inline void raw_spin_lock_init(raw_spinlock_t*) {}
inline void rwlock_init(rwlock_t*) {}

template <typename L> inline void spin_lock(L*) { preempt_disable(); }
template <typename L> inline void spin_unlock(L*) { preempt_enable(); }
template <typename L> inline bool spin_trylock(L*) { preempt_disable(); return true; }
template <typename L> inline void spin_lock_irq(L*) { local_irq_disable(); preempt_disable(); }
template <typename L> inline void spin_unlock_irq(L*) { preempt_enable(); local_irq_enable(); }
template <typename L> inline unsigned long spin_lock_irqsave(L*)
{
    unsigned long f = local_irq_save();
    preempt_disable();
    return f;
}
template <typename L> inline void spin_unlock_irqrestore(L*, unsigned long flags)
{
    preempt_enable();
    local_irq_restore(flags);
}
template <typename L> inline void spin_lock_bh(L*) { local_bh_disable(); }
template <typename L> inline void spin_unlock_bh(L*) { local_bh_enable(); }

inline void raw_spin_lock(raw_spinlock_t* l) { spin_lock(l); }
inline void raw_spin_unlock(raw_spinlock_t* l) { spin_unlock(l); }
inline void read_lock(rwlock_t* l) { spin_lock(l); }
inline void read_unlock(rwlock_t* l) { spin_unlock(l); }
inline void write_lock(rwlock_t* l) { spin_lock(l); }
inline void write_unlock(rwlock_t* l) { spin_unlock(l); }
inline void write_lock_bh(rwlock_t* l) { spin_lock_bh(l); }
inline void write_unlock_bh(rwlock_t* l) { spin_unlock_bh(l); }
inline void read_lock_bh(rwlock_t* l) { spin_lock_bh(l); }
inline void read_unlock_bh(rwlock_t* l) { spin_unlock_bh(l); }

// Scoped forms beside the named calls.
template <typename L>
class spin_guard {
public:
    explicit spin_guard(L* l) : l_(l) { spin_lock(l_); }
    ~spin_guard() { spin_unlock(l_); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    L* l_;
};

template <typename L>
class spin_irqsave_guard {
public:
    explicit spin_irqsave_guard(L* l) : l_(l), flags_(spin_lock_irqsave(l)) {}
    ~spin_irqsave_guard() { spin_unlock_irqrestore(l_, flags_); }
    spin_irqsave_guard(const spin_irqsave_guard&) = delete;
    spin_irqsave_guard& operator=(const spin_irqsave_guard&) = delete;

private:
    L* l_;
    unsigned long flags_;
};

}  // namespace orvek
