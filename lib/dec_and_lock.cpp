// The fast path decrements without the lock unless the count is 1.
#include <orvek/dec_and_lock.h>

namespace orvek {

namespace {

// Adds a unless the value is u; true if it added.
bool atomic_add_unless(atomic_t* v, int a, int u)
{
    int c = atomic_read(v);
    while (c != u) {
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

template <typename L>
bool dec_and_lock(atomic_t* atomic, L* lock)
{
    if (atomic_add_unless(atomic, -1, 1))
        return false;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return true;
    spin_unlock(lock);
    return false;
}

template <typename L>
bool dec_and_lock_irqsave(atomic_t* atomic, L* lock, unsigned long* flags)
{
    if (atomic_add_unless(atomic, -1, 1))
        return false;
    *flags = spin_lock_irqsave(lock);
    if (atomic_dec_and_test(atomic))
        return true;
    spin_unlock_irqrestore(lock, *flags);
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
