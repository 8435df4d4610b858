// Spin-lock guarded reference counts.
#include <orvek/export.h>
#include <orvek/lockref.h>

namespace orvek {

void lockref_get(lockref* l)
{
    spin_guard g(&l->lock);
    l->count++;
}

bool lockref_get_not_zero(lockref* l)
{
    spin_guard g(&l->lock);
    // A negative count marks a dead object, so this one test turns away dead and unreferenced
    // ones.
    if (l->count <= 0)
        return false;
    l->count++;
    return true;
}

bool lockref_get_not_dead(lockref* l)
{
    spin_guard g(&l->lock);
    // Zero passes here, unlike in lockref_get_not_zero: a count of 0 becomes 1.
    if (l->count < 0)
        return false;
    l->count++;
    return true;
}

bool lockref_put_not_zero(lockref* l)
{
    spin_guard g(&l->lock);
    // A count of 1 is refused because dropping it would reach zero; 2 becomes 1.
    if (l->count <= 1)
        return false;
    l->count--;
    return true;
}

// On false the count is unchanged and the lock is still held, so the caller must unlock it.
bool lockref_put_or_lock(lockref* l)
{
    spin_lock(&l->lock);
    if (l->count <= 1)
        return false;
    l->count--;
    spin_unlock(&l->lock);
    return true;
}

int lockref_put_return(lockref*) { return -1; }

void lockref_mark_dead(lockref* l) { l->count = LOCKREF_DEAD; }

EXPORT_SYMBOL(lockref_get);
EXPORT_SYMBOL(lockref_get_not_dead);
EXPORT_SYMBOL(lockref_get_not_zero);
EXPORT_SYMBOL(lockref_mark_dead);
EXPORT_SYMBOL(lockref_put_not_zero);
EXPORT_SYMBOL(lockref_put_or_lock);
EXPORT_SYMBOL(lockref_put_return);

}  // namespace orvek
