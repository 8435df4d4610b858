// The fast path decrements without the lock unless the count is 1.
#include <orvek/dec_and_lock.h>

namespace orvek {

namespace {

// The same steps for either lock type, each taken with its own calls.
inline void lock(spinlock_t* l) { spin_lock(l); }
inline void lock(raw_spinlock_t* l) { raw_spin_lock(l); }
inline void unlock(spinlock_t* l) { spin_unlock(l); }
inline void unlock(raw_spinlock_t* l) { raw_spin_unlock(l); }
inline unsigned long lock_irqsave(spinlock_t* l) { return spin_lock_irqsave(l); }
inline unsigned long lock_irqsave(raw_spinlock_t* l) { return raw_spin_lock_irqsave(l); }
inline void unlock_irqrestore(spinlock_t* l, unsigned long flags) { spin_unlock_irqrestore(l, flags); }
inline void unlock_irqrestore(raw_spinlock_t* l, unsigned long flags) { raw_spin_unlock_irqrestore(l, flags); }

// Returns true with the lock held when the count reached zero, and the caller must unlock; on
// false the lock is not held. A count of 2 drops to 1 without locking, while a count of 1 goes
// through the lock.
template <typename L>
bool dec_and_lock(atomic_t* atomic, L* l)
{
    if (atomic_add_unless(atomic, -1, 1))
        return false;
    lock(l);
    // The count may have been raised while this CPU waited for the lock, so the result is tested
    // again: 2 drops to 1 here and the lock is given back.
    if (atomic_dec_and_test(atomic))
        return true;
    unlock(l);
    return false;
}

template <typename L>
bool dec_and_lock_irqsave(atomic_t* atomic, L* l, unsigned long* flags)
{
    // The fast path returns before *flags is written, so the caller may use *flags only after a
    // true result.
    if (atomic_add_unless(atomic, -1, 1))
        return false;
    *flags = lock_irqsave(l);
    if (atomic_dec_and_test(atomic))
        return true;
    unlock_irqrestore(l, *flags);
    return false;
}

}  // namespace

bool _atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock) { return dec_and_lock(atomic, lock); }
bool _atomic_dec_and_raw_lock(atomic_t* atomic, raw_spinlock_t* lock) { return dec_and_lock(atomic, lock); }

bool _atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags)
{
    return dec_and_lock_irqsave(atomic, lock, flags);
}

bool _atomic_dec_and_raw_lock_irqsave(atomic_t* atomic, raw_spinlock_t* lock, unsigned long* flags)
{
    return dec_and_lock_irqsave(atomic, lock, flags);
}

}  // namespace orvek
