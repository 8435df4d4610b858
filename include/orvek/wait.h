// Wait queues and sleeping.
//
// TODO(interim): without a scheduler no other task can run, so a sleep lets
// the deferred work that could end it run instead (RCU callbacks and queued
// work items). The scheduler replaces the implementation behind this
// interface.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/spinlock.h>

namespace orvek {

constexpr long TASK_RUNNING = 0x0000;
constexpr long TASK_INTERRUPTIBLE = 0x0001;
constexpr long TASK_UNINTERRUPTIBLE = 0x0002;
constexpr unsigned TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

struct wait_queue_entry;
using wait_queue_func_t = int (*)(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

struct wait_queue_entry {
    unsigned int flags;
    void* private_;
    wait_queue_func_t func;
    list_head entry;
};

struct wait_queue_head {
    spinlock_t lock;
    list_head head;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {{}, {&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) ::orvek::wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

ORVEK_C_BEGIN
void __init_waitqueue_head(wait_queue_head* wq_head, const char* name, void* key);
void init_wait_entry(wait_queue_entry* wq_entry, int flags);
// Queues the entry (once) and sets the task state; returns 0.
long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state);
void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
// Wakes nr_exclusive waiters (0: all).
void __wake_up(wait_queue_head* wq_head, unsigned int mode, int nr_exclusive, void* key);
int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int sync, void* key);
// Whether the task was woken.
int wake_up_process(task_struct* p);
// Gives up the processor until the current task is chosen again.
void schedule();
// Yields when a reschedule is due; returns whether it did.
int __cond_resched();
ORVEK_C_END

inline void init_waitqueue_head(wait_queue_head* q) { __init_waitqueue_head(q, "wq", nullptr); }
inline void wake_up_all(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline int cond_resched() { return __cond_resched(); }
inline void set_current_state(long state) { __atomic_store_n(&get_current()->state, state, __ATOMIC_SEQ_CST); }
inline void __set_current_state(long state) { get_current()->state = state; }

// Sleeps until cond is true, re-checking after every wake-up.
#define wait_event(wq_head, cond)                                                      \
    do {                                                                               \
        ::orvek::wait_queue_entry __wq_entry;                                          \
        ::orvek::init_wait_entry(&__wq_entry, 0);                                      \
        for (;;) {                                                                     \
            ::orvek::prepare_to_wait_event(&(wq_head), &__wq_entry,                    \
                                           ::orvek::TASK_UNINTERRUPTIBLE);            \
            if (cond)                                                                  \
                break;                                                                 \
            ::orvek::schedule();                                                       \
        }                                                                              \
        ::orvek::finish_wait(&(wq_head), &__wq_entry);                                 \
    } while (0)

}  // namespace orvek
