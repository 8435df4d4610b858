// Simple wait queues: each waiter is a task, and a wake-up wakes either the
// first waiter or all of them. The lock disables interrupts.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/spinlock.h>

namespace orvek {

struct swait_queue_head {
    spinlock_t lock;    // guards entries
    list_head entries;  // swait_waiter links, oldest first; changed under lock
};

// On the sleeper's stack; a link pointing to itself is not queued.
struct swait_waiter {
    task_struct* task;
    list_head link;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {{}, {&(name).entries, &(name).entries}}
#define DECLARE_SWAIT_QUEUE_HEAD(name) ::orvek::swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

ORVEK_C_BEGIN
void __init_swait_queue_head(swait_queue_head* head, const char* name, void* key);
void prepare_to_swait_exclusive(swait_queue_head* head, swait_waiter* waiter, int state);
// 0, or -ERESTARTSYS (waiter unlinked, state unchanged) on a pending signal.
long prepare_to_swait_event(swait_queue_head* head, swait_waiter* waiter, int state);
void finish_swait(swait_queue_head* head, swait_waiter* waiter);
// For a caller holding the lock: wakes and unlinks the first waiter.
void swake_up_locked(swait_queue_head* head, int wake_flags);
void swake_up_one(swait_queue_head* head);
// Wakes every waiter queued at the call; interrupts must be enabled.
void swake_up_all(swait_queue_head* head);
ORVEK_C_END

inline void init_swait_queue_head(swait_queue_head* q) { __init_swait_queue_head(q, "swq", nullptr); }
inline void init_swait_waiter(swait_waiter* w)
{
    w->task = current;
    INIT_LIST_HEAD(&w->link);
}
inline bool swait_active(const swait_queue_head* q) { return !list_empty(&q->entries); }

// Waits exclusively until cond holds, in the given state (which must not
// admit signals).
#define swait_event_exclusive(wq, cond, state)                                 \
    do {                                                                       \
        if (cond)                                                              \
            break;                                                             \
        ::orvek::swait_waiter __w;                                             \
        ::orvek::init_swait_waiter(&__w);                                      \
        for (;;) {                                                             \
            ::orvek::prepare_to_swait_event(&(wq), &__w, (state));             \
            if (cond)                                                          \
                break;                                                         \
            ::orvek::schedule();                                               \
        }                                                                      \
        ::orvek::finish_swait(&(wq), &__w);                                    \
    } while (0)

}  // namespace orvek
