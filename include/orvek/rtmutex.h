// Priority-inheriting mutexes.
//
// TODO(interim): the lock, try-lock and unlock that the I2C bus lock needs,
// on a plain mutex without priority inheritance, until the RT-mutex code
// exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mutex.h>

namespace orvek {

struct rt_mutex {
    mutex base;
};

ORVEK_C_BEGIN
// The longest chain of lock owners a priority hand-down follows, the sysctl
// "max_lock_depth".
extern int max_lock_depth;
ORVEK_C_END

ORVEK_C_BEGIN
void __rt_mutex_init(rt_mutex* lock, const char* name, void* key);
void rt_mutex_lock_nested(rt_mutex* lock, unsigned subclass);
// 1 when taken, else 0.
int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);
ORVEK_C_END

inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, "rt_mutex", nullptr); }
inline void rt_mutex_lock(rt_mutex* lock) { rt_mutex_lock_nested(lock, 0); }
inline bool rt_mutex_is_locked(const rt_mutex* lock) { return mutex_is_locked(&lock->base); }

}  // namespace orvek
