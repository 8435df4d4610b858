// A reference count guarded by a spin lock. On this single-processor build
// the lock has no state and every operation is a plain read-modify-write.
#pragma once

#include <orvek/compiler.h>
#include <orvek/spinlock.h>

namespace orvek {

struct lockref {
    spinlock_t lock;  // guards count
    int count;        // under lock
};

constexpr int LOCKREF_DEAD = -128;

ORVEK_C_BEGIN
void lockref_get(lockref* l);
// False when the count is 0 or below.
bool lockref_get_not_zero(lockref* l);
// False when the object is dead (count below 0).
bool lockref_get_not_dead(lockref* l);
// False when the count is 1 or below (left unchanged).
bool lockref_put_not_zero(lockref* l);
// When the count is 1 or below: false with the lock taken. Else decrements.
bool lockref_put_or_lock(lockref* l);
// Always -1 here: there is no lock-free path, callers take the locked one.
int lockref_put_return(lockref* l);
void lockref_mark_dead(lockref* l);
ORVEK_C_END

inline bool __lockref_is_dead(const lockref* l) { return l->count < 0; }

}  // namespace orvek
