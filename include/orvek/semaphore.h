// Counting semaphores: `count` permits may be held at once; a task that
// finds none waits in first-in-first-out order. A release that finds waiters
// hands its permit straight to the oldest one. There is no owner, so any
// context may release, and down_trylock and up may run in interrupt context.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct semaphore {
    u32 count;
    list_head waiters;
};

#define __SEMAPHORE_INITIALIZER(name, n) {(n), LIST_HEAD_INIT((name).waiters)}
#define DEFINE_SEMAPHORE(name, n) ::orvek::semaphore name = __SEMAPHORE_INITIALIZER(name, n)

inline void sema_init(semaphore* sem, int val)
{
    sem->count = u32(val);
    INIT_LIST_HEAD(&sem->waiters);
}

ORVEK_C_BEGIN
void down(semaphore* sem);
int down_interruptible(semaphore* sem);
int down_killable(semaphore* sem);
// 0, or -ETIME when the given jiffies passed without a permit.
int down_timeout(semaphore* sem, long jiffies);
// 0 when a permit was taken, 1 when none was free.
int down_trylock(semaphore* sem);
void up(semaphore* sem);
ORVEK_C_END

}  // namespace orvek
