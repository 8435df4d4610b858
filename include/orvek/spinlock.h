// Spin locks on a single-CPU kernel that never preempts kernel code: the lock
// itself has no state. The interrupt-disabling and bottom-half-disabling forms
// act on the CPU; the plain forms count preemption nesting only.
#pragma once

#include <orvek/bottom_half.h>
#include <orvek/irqflags.h>
#include <orvek/preempt.h>
#include <orvek/spinlock_types.h>

namespace orvek {

inline void spin_lock_init(spinlock_t*) {}
inline void raw_spin_lock_init(raw_spinlock_t*) {}
inline void rwlock_init(rwlock_t*) {}

// Each call takes its own lock type only: a raw lock, a reader-writer lock or
// anything else passed to a spin_ call does not compile.
inline void spin_lock(spinlock_t*) { preempt_disable(); }
inline void spin_unlock(spinlock_t*) { preempt_enable(); }
inline bool spin_trylock(spinlock_t*)
{
    preempt_disable();
    return true;
}
inline void spin_lock_irq(spinlock_t*)
{
    local_irq_disable();
    preempt_disable();
}
inline void spin_unlock_irq(spinlock_t*)
{
    preempt_enable();
    local_irq_enable();
}
inline unsigned long spin_lock_irqsave(spinlock_t*)
{
    unsigned long f = local_irq_save();
    preempt_disable();
    return f;
}
inline void spin_unlock_irqrestore(spinlock_t*, unsigned long flags)
{
    preempt_enable();
    local_irq_restore(flags);
}
inline void spin_lock_bh(spinlock_t*) { local_bh_disable(); }
inline void spin_unlock_bh(spinlock_t*) { local_bh_enable(); }

inline void raw_spin_lock(raw_spinlock_t*) { preempt_disable(); }
inline void raw_spin_unlock(raw_spinlock_t*) { preempt_enable(); }
inline unsigned long raw_spin_lock_irqsave(raw_spinlock_t*)
{
    unsigned long f = local_irq_save();
    preempt_disable();
    return f;
}
inline void raw_spin_unlock_irqrestore(raw_spinlock_t*, unsigned long flags)
{
    preempt_enable();
    local_irq_restore(flags);
}
inline void read_lock(rwlock_t*) { preempt_disable(); }
inline void read_unlock(rwlock_t*) { preempt_enable(); }
inline void write_lock(rwlock_t*) { preempt_disable(); }
inline void write_unlock(rwlock_t*) { preempt_enable(); }
inline void write_lock_bh(rwlock_t*) { local_bh_disable(); }
inline void write_unlock_bh(rwlock_t*) { local_bh_enable(); }
inline void read_lock_bh(rwlock_t*) { local_bh_disable(); }
inline void read_unlock_bh(rwlock_t*) { local_bh_enable(); }

// Scoped forms beside the named calls.
class spin_guard {
public:
    explicit spin_guard(spinlock_t* l) : l_(l) { spin_lock(l_); }
    ~spin_guard() { spin_unlock(l_); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    spinlock_t* l_;
};

// Bottom halves disabled while held.
class spin_bh_guard {
public:
    explicit spin_bh_guard(spinlock_t* l) : l_(l) { spin_lock_bh(l_); }
    ~spin_bh_guard() { spin_unlock_bh(l_); }
    spin_bh_guard(const spin_bh_guard&) = delete;
    spin_bh_guard& operator=(const spin_bh_guard&) = delete;

private:
    spinlock_t* l_;
};

// For code that runs with interrupts enabled and may not nest inside an
// interrupts-off section: the unlock enables them again.
class spin_irq_guard {
public:
    explicit spin_irq_guard(spinlock_t* l) : l_(l) { spin_lock_irq(l_); }
    ~spin_irq_guard() { spin_unlock_irq(l_); }
    spin_irq_guard(const spin_irq_guard&) = delete;
    spin_irq_guard& operator=(const spin_irq_guard&) = delete;

private:
    spinlock_t* l_;
};

class spin_irqsave_guard {
public:
    explicit spin_irqsave_guard(spinlock_t* l) : l_(l), flags_(spin_lock_irqsave(l)) {}
    ~spin_irqsave_guard() { spin_unlock_irqrestore(l_, flags_); }
    spin_irqsave_guard(const spin_irqsave_guard&) = delete;
    spin_irqsave_guard& operator=(const spin_irqsave_guard&) = delete;

private:
    spinlock_t* l_;
    unsigned long flags_;
};

}  // namespace orvek
