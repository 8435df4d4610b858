// The mutex record, apart from its operations, so that the task record can
// embed one (see <orvek/mutex.h>).
#pragma once

#include <orvek/list.h>
#include <orvek/spinlock_types.h>

namespace orvek {

struct mutex {
    unsigned long owner;  // the holder and flag bits; every change is an atomic operation
    // Initialised but not taken: with one CPU and no kernel preemption the
    // waiter list is only touched in task context, one task at a time.
    spinlock_t lock;
    list_head waiters;  // mutex_waiter links; for wound/wait mutexes contexts oldest first; task context only
};

#define __MUTEX_INITIALIZER(name) {0, {}, LIST_HEAD_INIT((name).waiters)}

}  // namespace orvek
