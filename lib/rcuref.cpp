// Slow paths of the RCU-safe reference count, taken only when the counter
// left its valid zone.
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/rcuref.h>

namespace orvek {

namespace {
void rcuref_store(rcuref_t* ref, u32 v) { atomic_set(&ref->refcnt, static_cast<int>(v)); }
}  // namespace

bool rcuref_get_slowpath(rcuref_t* ref)
{
    u32 cnt = static_cast<u32>(atomic_read(&ref->refcnt));
    // Released or dead: keep it in the middle of the dead zone, so racing
    // gets and puts cannot leave it.
    if (cnt >= RCUREF_RELEASED) {
        rcuref_store(ref, RCUREF_DEAD);
        return false;
    }
    if (cnt > RCUREF_MAXREF) {
        WARN_ONCE(true, "rcuref saturated - leaking memory\n");
        rcuref_store(ref, RCUREF_SATURATED);
    }
    return true;
}

bool rcuref_put_slowpath(rcuref_t* ref, unsigned int cnt)
{
    if (cnt == RCUREF_NOREF) {
        // The last reference went; a concurrent get or put wins the race.
        return atomic_cmpxchg(&ref->refcnt, static_cast<int>(RCUREF_NOREF), static_cast<int>(RCUREF_DEAD)) ==
               static_cast<int>(RCUREF_NOREF);
    }
    if (cnt >= RCUREF_RELEASED) {
        WARN_ONCE(true, "rcuref - imbalanced put()\n");
        rcuref_store(ref, RCUREF_DEAD);
        return false;
    }
    if (cnt > RCUREF_MAXREF)
        rcuref_store(ref, RCUREF_SATURATED);
    return false;
}

EXPORT_SYMBOL(rcuref_get_slowpath);
EXPORT_SYMBOL(rcuref_put_slowpath);

}  // namespace orvek
