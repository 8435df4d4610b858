// TODO(interim): RT mutexes as plain mutexes, without priority inheritance.
// See <orvek/rtmutex.h>.
#include <orvek/rtmutex.h>

namespace orvek {

int max_lock_depth = 1024;

void __rt_mutex_init(rt_mutex* lock, const char* name, void* key) { __mutex_init(&lock->base, name, key); }
void rt_mutex_lock_nested(rt_mutex* lock, unsigned) { mutex_lock(&lock->base); }
int rt_mutex_trylock(rt_mutex* lock) { return mutex_trylock(&lock->base); }
void rt_mutex_unlock(rt_mutex* lock) { mutex_unlock(&lock->base); }

}  // namespace orvek
