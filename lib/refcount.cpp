// Checked reference counts: the reporting and the slow paths.
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>

namespace orvek {

// Reports misused reference counts and drops references, taking a lock for the last one where
// asked. A misused counter is pinned at REFCOUNT_SATURATED, and refcount_dec_not_one leaves a
// pinned counter alone, so the object leaks instead of going away too early. The dec-and-lock
// functions share one pattern: refcount_dec_not_one deals with counts above 1 without the lock,
// and a count seen as 1 goes through the lock and refcount_dec_and_test.
void refcount_warn_saturate(refcount_t* r, refcount_saturation_type t)
{
    refcount_set(r, REFCOUNT_SATURATED);
    // Each kind has its own once-only flag.
    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
        WARN_ONCE(true, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_OVF:
        WARN_ONCE(true, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_UAF:
        WARN_ONCE(true, "refcount_t: addition on 0; use-after-free.\n");
        break;
    case REFCOUNT_SUB_UAF:
        WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
        break;
    case REFCOUNT_DEC_LEAK:
        WARN_ONCE(true, "refcount_t: decrement hit 0; leaking memory.\n");
        break;
    default:
        WARN_ONCE(true, "refcount_t: unknown saturation event!?.\n");
        break;
    }
}
EXPORT_SYMBOL(refcount_warn_saturate);

// Goes from 1 to 0 in one atomic step and otherwise leaves the counter as it is; true means the
// caller took the last reference.
bool refcount_dec_if_one(refcount_t* r) { return atomic_cmpxchg(&r->refs, 1, 0) == 1; }

bool refcount_dec_not_one(refcount_t* r)
{
    int val = atomic_read(&r->refs);
    for (;;) {
        // True only means the caller has nothing left to drop: a saturated counter and one at 0
        // also give true, without a decrement.
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        if (val == 1)
            return false;
        if (unlikely(!val)) {
            WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
        int seen = atomic_cmpxchg(&r->refs, val, val - 1);
        if (seen == val)
            return true;
        val = seen;
    }
}

// On true the caller holds the lock and must release it. The count is tested again under the lock
// because it may have risen from 1 since the first look; then this is an ordinary decrement.
bool refcount_dec_and_mutex_lock(refcount_t* r, mutex* lock)
{
    if (refcount_dec_not_one(r))
        return false;
    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock(refcount_t* r, spinlock_t* lock)
{
    if (refcount_dec_not_one(r))
        return false;
    spin_lock(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t* r, spinlock_t* lock, unsigned long* flags)
{
    if (refcount_dec_not_one(r))
        return false;
    *flags = spin_lock_irqsave(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}

EXPORT_SYMBOL(refcount_dec_and_lock);
EXPORT_SYMBOL(refcount_dec_and_lock_irqsave);
EXPORT_SYMBOL(refcount_dec_and_mutex_lock);
EXPORT_SYMBOL(refcount_dec_if_one);
EXPORT_SYMBOL(refcount_dec_not_one);

}  // namespace orvek
