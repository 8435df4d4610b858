// rcuwait: a slot where one task waits for a condition, woken by any context.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

namespace orvek {

struct rcuwait {
    task_struct* task;  // the one waiting task, or null
};

ORVEK_C_BEGIN
// Wakes the waiting task if there is one; returns whether it was woken.
int rcuwait_wake_up(rcuwait* w);
ORVEK_C_END

inline void rcuwait_init(rcuwait* w) { w->task = nullptr; }
inline bool rcuwait_active(const rcuwait* w) { return READ_ONCE(w->task) != nullptr; }

inline void finish_rcuwait(rcuwait* w)
{
    smp_store_release(&w->task, nullptr);
    __set_current_state(TASK_RUNNING);
}

// Sleeps in `state` until cond() holds; 0, or -EINTR on a signal that the
// state admits.
template <typename Cond>
int rcuwait_wait_event(rcuwait* w, Cond cond, long state)
{
    int ret = 0;
    smp_store_release(&w->task, current);
    for (;;) {
        set_current_state(state);
        if (cond())
            break;
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        schedule();
    }
    finish_rcuwait(w);
    return ret;
}

}  // namespace orvek
