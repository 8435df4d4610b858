// Wait queues: the general place to sleep until a condition holds.
//
// A sleeper queues a wait_entry on a waitqueue_head, sets its task state,
// re-checks its condition and calls schedule; a waker changes the condition
// and walks the queue calling each entry's wake function. The queue lock holds
// no state on this one-CPU build: taking it disables interrupts, so wake-ups
// from interrupt handlers and sleepers in tasks are serialised.
//
// Queue order: priority entries first (oldest first), then non-exclusive
// entries (newest first), then exclusive entries (oldest first).
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>

namespace orvek {

constexpr long TASK_RUNNING = 0x0000;
constexpr long TASK_INTERRUPTIBLE = 0x0001;
constexpr long TASK_UNINTERRUPTIBLE = 0x0002;
constexpr long TASK_WAKEKILL = 0x0100;
constexpr long TASK_NOLOAD = 0x0400;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_IDLE = TASK_NOLOAD | TASK_UNINTERRUPTIBLE;
constexpr unsigned TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// Flags of wait_entry::flags.
constexpr unsigned WAIT_EXCLUSIVE = 0x01;  // counts against the exclusive budget; queued at the tail
constexpr unsigned WAIT_WOKEN = 0x02;      // set by woken_wake_function, consumed by wait_woken
constexpr unsigned WAIT_BOOKMARK = 0x04;   // a paused wake-up walk's place, not a waiter
constexpr unsigned WAIT_CUSTOM = 0x08;     // free for a custom wake function
constexpr unsigned WAIT_DONE = 0x10;       // likewise
constexpr unsigned WAIT_PRIORITY = 0x20;   // ahead of all others; always also exclusive

// Entries a locked wake-up walk calls before it pauses at a bookmark.
constexpr int WAKE_WALK_BREAK = 64;


// Poll key of __wake_up_pollfree: hang-up together with "queue freed".
constexpr unsigned long POLLFREE_KEY = 0x4010;

struct wait_entry;
// Positive: the entry was woken (counts against the exclusive budget when it
// is exclusive); 0: not woken; negative: stop the walk.
using wait_fn = int (*)(wait_entry* entry, unsigned mode, int wake_flags, void* key);

struct wait_entry {
    unsigned flags;
    void* task;  // the sleeping task, or any object of a custom wake function
    wait_fn wake_fn;
    list_head link;  // pointing to itself: not queued
};

struct waitqueue_head {
    spinlock_t lock;    // guards entries
    list_head entries;  // wait_entry links; changed under lock
};

// The longer names of the two records, for code that spells them so.
using wait_queue_head = waitqueue_head;
using wait_queue_entry = wait_entry;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {{}, {&(name).entries, &(name).entries}}
#define DECLARE_WAIT_QUEUE_HEAD(name) ::orvek::waitqueue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// A bit (or, with bit -1, a variable) to wait for; a timed bit wait gives up
// at jiffies value `timeout` (0 when unused).
struct bit_wait_key {
    void* word;
    int bit;
    unsigned long timeout;
};

// The wake functions of bit waits find the key right before the entry.
struct bit_wait_entry {
    bit_wait_key key;
    wait_entry entry;
};

// An action of a bit wait: 0 to go on waiting, else the wait's result.
using wait_bit_action_f = int (*)(bit_wait_key* key, int mode);

ORVEK_C_BEGIN
// The pending-signal test of every sleeping primitive: true when the task has
// a signal that ends a sleep in `state` (any signal for an interruptible
// sleep, SIGKILL for a wake-kill one).
bool signal_pending_state(long state, task_struct* p);

void __init_waitqueue_head(waitqueue_head* head, const char* name, void* key);
// flags as given, the current task, autoremove_wake_function, not queued.
void init_wait_entry(wait_entry* entry, int flags);

void add_wait_queue(waitqueue_head* head, wait_entry* entry);
void add_wait_queue_exclusive(waitqueue_head* head, wait_entry* entry);
void add_wait_queue_priority(waitqueue_head* head, wait_entry* entry);
// Unlinks the entry and poisons its link: it must be initialised again.
void remove_wait_queue(waitqueue_head* head, wait_entry* entry);

void prepare_to_wait(waitqueue_head* head, wait_entry* entry, int state);
// True only when the entry was queued now on an empty queue.
bool prepare_to_wait_exclusive(waitqueue_head* head, wait_entry* entry, int state);
// 0, or -ERESTARTSYS (entry unlinked, state unchanged) on a pending signal.
long prepare_to_wait_event(waitqueue_head* head, wait_entry* entry, int state);
void finish_wait(waitqueue_head* head, wait_entry* entry);
// One pass of an interruptible wait whose caller holds the queue lock: 0, or
// -ERESTARTSYS on a pending signal.
int do_wait_intr(waitqueue_head* head, wait_entry* entry);
int do_wait_intr_irq(waitqueue_head* head, wait_entry* entry);
// Sleeps unless woken_wake_function has marked the entry; returns the time
// left.
long wait_woken(wait_entry* entry, unsigned mode, long timeout);

// default_wake_function, like the scheduler's calls every sleeper makes
// (schedule, io_schedule, wake_up_process), is in <orvek/sched/core.h>.
int autoremove_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key);
// Wakes the sleeper and always takes the entry off the queue, so that the
// queue's owner may free it once the wake-up is done.
int synchronous_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key);
int woken_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key);
int wake_bit_function(wait_entry* entry, unsigned mode, int wake_flags, void* key);
int var_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key);

// The locking forms return the number of exclusive wake-ups used.
int __wake_up(waitqueue_head* head, unsigned mode, int nr_exclusive, void* key);
void __wake_up_sync_key(waitqueue_head* head, unsigned mode, void* key);
void __wake_up_sync(waitqueue_head* head, unsigned mode);
// For callers that hold the queue lock.
void __wake_up_locked(waitqueue_head* head, unsigned mode, int nr);
void __wake_up_locked_key(waitqueue_head* head, unsigned mode, void* key);
void __wake_up_locked_sync_key(waitqueue_head* head, unsigned mode, void* key);
void __wake_up_locked_key_bookmark(waitqueue_head* head, unsigned mode, void* key, wait_entry* bookmark);
// Wakes every entry with the queue-freed poll key before the queue goes away.
void __wake_up_pollfree(waitqueue_head* head);
int __wake_up_common(waitqueue_head* head, unsigned mode, int nr_exclusive, int wake_flags, void* key,
                     wait_entry* bookmark);

// ---- Bit and variable waits --------------------------------------------------
void wait_bit_init();
waitqueue_head* bit_waitqueue(void* word, int bit);
waitqueue_head* __var_waitqueue(void* var);
void init_wait_var_entry(bit_wait_entry* entry, void* var, int flags);
// Sets up entry to wait for the bit of word to clear (wake_bit_function).
void init_wait_bit_entry(bit_wait_entry* entry, void* word, int bit);
int __wait_on_bit(waitqueue_head* head, bit_wait_entry* entry, wait_bit_action_f action, unsigned mode);
int __wait_on_bit_lock(waitqueue_head* head, bit_wait_entry* entry, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode);
void __wake_up_bit(waitqueue_head* head, void* word, int bit);
void wake_up_bit(void* word, int bit);
void wake_up_var(void* var);
int bit_wait(bit_wait_key* key, int mode);
int bit_wait_io(bit_wait_key* key, int mode);
int bit_wait_timeout(bit_wait_key* key, int mode);
int bit_wait_io_timeout(bit_wait_key* key, int mode);
ORVEK_C_END

// Whether a pending signal can end a sleep in this state at all.
constexpr bool state_is_interruptible(long state) { return state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL); }

inline void init_waitqueue_head(waitqueue_head* q) { __init_waitqueue_head(q, "wq", nullptr); }
inline bool waitqueue_active(const waitqueue_head* q) { return !list_empty(&q->entries); }
// Whether anyone waits, for a waker that changed the condition just before:
// the barrier orders that change before the look at the list, against a
// sleeper that queues itself (under the lock) before it tests the condition.
inline bool wq_has_sleeper(waitqueue_head* q)
{
    smp_mb();
    return waitqueue_active(q);
}
inline void init_waitqueue_entry(wait_entry* e, task_struct* p)
{
    e->flags = 0;
    e->task = p;
    e->wake_fn = default_wake_function;
    INIT_LIST_HEAD(&e->link);
}
inline void init_waitqueue_func_entry(wait_entry* e, wait_fn fn)
{
    e->flags = 0;
    e->task = nullptr;
    e->wake_fn = fn;
    INIT_LIST_HEAD(&e->link);
}

inline void wake_up(waitqueue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(waitqueue_head* q, int nr) { __wake_up(q, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(waitqueue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(waitqueue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_all(waitqueue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr); }
inline void wake_up_interruptible_sync(waitqueue_head* q) { __wake_up_sync(q, TASK_INTERRUPTIBLE); }
inline void wake_up_locked(waitqueue_head* q) { __wake_up_locked(q, TASK_NORMAL, 1); }
inline void wake_up_all_locked(waitqueue_head* q) { __wake_up_locked(q, TASK_NORMAL, 0); }
inline void wake_up_poll(waitqueue_head* q, unsigned long m)
{
    __wake_up(q, TASK_NORMAL, 1, reinterpret_cast<void*>(m));
}
inline void wake_up_interruptible_poll(waitqueue_head* q, unsigned long m)
{
    __wake_up(q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(m));
}
inline void wake_up_pollfree(waitqueue_head* q)
{
    if (waitqueue_active(q))
        __wake_up_pollfree(q);
}

inline void set_current_state(long state) { smp_store_mb(current->state, state); }
inline void __set_current_state(long state) { current->state = state; }
inline int cond_resched() { return __cond_resched(); }

// ---- wait_event and its forms --------------------------------------------------

// The loop behind every wait_event form. `cond(ret)` reports whether the wait
// is over (a time-out form also ends it when ret reached 0); `sleep(ret)`
// sleeps once and returns the new ret. A pending signal ends the wait with
// -ERESTARTSYS when the state allows it. After a sleep the condition is
// looked at first: a wake-up that made it true (and, through
// autoremove_wake_function, took the entry off the queue) ends the wait
// without queueing the entry again only for finish_wait to take it off; the
// task runs, the entry is off the queue and ret is the same as through
// another pass, where the condition is also looked at before the signal.
template <typename Cond, typename Sleep>
long __wait_event_loop(waitqueue_head* head, long state, bool exclusive, long ret, Cond cond, Sleep sleep)
{
    wait_entry entry;
    init_wait_entry(&entry, exclusive ? int(WAIT_EXCLUSIVE) : 0);
    for (;;) {
        long intr = prepare_to_wait_event(head, &entry, int(state));
        if (cond(ret))
            break;
        if (state_is_interruptible(state) && intr) {
            ret = intr;
            break;
        }
        ret = sleep(ret);
        if (cond(ret))
            break;
    }
    finish_wait(head, &entry);
    return ret;
}

// Time-out forms: a condition that became true just as the time ran out
// still counts as success (1 jiffy left).
#define __wait_cond_timeout(cond, ret) \
    ({                                 \
        bool __c = (cond);             \
        if (__c && !(ret))             \
            (ret) = 1;                 \
        __c || !(ret);                 \
    })

#define __wait_event_form(wq_head, cond, state, excl, ret0, sleep_expr)                         \
    ::orvek::__wait_event_loop(                                                                 \
        &(wq_head), (state), (excl), (ret0), [&](long&) -> bool { return (cond); },             \
        [&](long __ret) -> long { (void)__ret; sleep_expr; return 0; })

#define __wait_event_timeout_form(wq_head, cond, state, excl, timeout, sleep_fn)                         \
    ::orvek::__wait_event_loop(                                                                          \
        &(wq_head), (state), (excl), long(timeout),                                                      \
        [&](long& __ret) -> bool { return __wait_cond_timeout(cond, __ret); },                           \
        [&](long __ret) -> long { return sleep_fn(__ret); })

// Sleeps uninterruptibly until cond is true.
#define wait_event(wq_head, cond)                                                                      \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            __wait_event_form(wq_head, cond, ::orvek::TASK_UNINTERRUPTIBLE, false, 0,                  \
                              ::orvek::schedule());                                                    \
    } while (0)
#define io_wait_event(wq_head, cond)                                                                   \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            __wait_event_form(wq_head, cond, ::orvek::TASK_UNINTERRUPTIBLE, false, 0,                  \
                              ::orvek::io_schedule());                                                 \
    } while (0)
// Runs cmd1 before and cmd2 after every sleep.
#define wait_event_cmd(wq_head, cond, cmd1, cmd2)                                                      \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            __wait_event_form(wq_head, cond, ::orvek::TASK_UNINTERRUPTIBLE, false, 0,                  \
                              (cmd1, ::orvek::schedule(), cmd2));                                      \
    } while (0)
#define wait_event_idle(wq_head, cond)                                                                 \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            __wait_event_form(wq_head, cond, ::orvek::TASK_IDLE, false, 0, ::orvek::schedule());      \
    } while (0)
#define wait_event_idle_exclusive(wq_head, cond)                                                       \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            __wait_event_form(wq_head, cond, ::orvek::TASK_IDLE, true, 0, ::orvek::schedule());       \
    } while (0)

// 0, or -ERESTARTSYS when a signal (a fatal one for the killable forms, any
// that the state admits for wait_event_state) ended the wait.
#define __wait_event_signal(wq_head, cond, state, excl)                                                \
    ((cond) ? 0 : int(__wait_event_form(wq_head, cond, state, excl, 0, ::orvek::schedule())))
#define wait_event_interruptible(wq_head, cond) \
    __wait_event_signal(wq_head, cond, ::orvek::TASK_INTERRUPTIBLE, false)
#define wait_event_interruptible_exclusive(wq_head, cond) \
    __wait_event_signal(wq_head, cond, ::orvek::TASK_INTERRUPTIBLE, true)
#define wait_event_killable(wq_head, cond) __wait_event_signal(wq_head, cond, ::orvek::TASK_KILLABLE, false)
#define wait_event_killable_exclusive(wq_head, cond) \
    __wait_event_signal(wq_head, cond, ::orvek::TASK_KILLABLE, true)
#define wait_event_state(wq_head, cond, state) __wait_event_signal(wq_head, cond, state, false)

// 0 when the time (jiffies) ran out with cond false, else the jiffies left
// (at least 1); the signal forms return -ERESTARTSYS on a signal.
#define __wait_event_timed(wq_head, cond, state, excl, timeout, sleep_fn)                              \
    ({                                                                                                 \
        long __t = long(timeout);                                                                      \
        if (!__wait_cond_timeout(cond, __t))                                                           \
            __t = __wait_event_timeout_form(wq_head, cond, state, excl, __t, sleep_fn);                \
        __t;                                                                                           \
    })
#define wait_event_timeout(wq_head, cond, timeout) \
    __wait_event_timed(wq_head, cond, ::orvek::TASK_UNINTERRUPTIBLE, false, timeout, ::orvek::schedule_timeout)
#define io_wait_event_timeout(wq_head, cond, timeout)                                                  \
    __wait_event_timed(wq_head, cond, ::orvek::TASK_UNINTERRUPTIBLE, false, timeout,                 \
                       ::orvek::io_schedule_timeout)
#define wait_event_idle_timeout(wq_head, cond, timeout) \
    __wait_event_timed(wq_head, cond, ::orvek::TASK_IDLE, false, timeout, ::orvek::schedule_timeout)
#define wait_event_idle_exclusive_timeout(wq_head, cond, timeout) \
    __wait_event_timed(wq_head, cond, ::orvek::TASK_IDLE, true, timeout, ::orvek::schedule_timeout)
#define wait_event_interruptible_timeout(wq_head, cond, timeout) \
    __wait_event_timed(wq_head, cond, ::orvek::TASK_INTERRUPTIBLE, false, timeout, ::orvek::schedule_timeout)
#define wait_event_killable_timeout(wq_head, cond, timeout) \
    __wait_event_timed(wq_head, cond, ::orvek::TASK_KILLABLE, false, timeout, ::orvek::schedule_timeout)

// The lock forms: `lock` (a spin lock taken with interrupts off) is held on
// entry and exit and released around each sleep.
#define wait_event_lock_irq(wq_head, cond, lock)                                                       \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            __wait_event_form(wq_head, cond, ::orvek::TASK_UNINTERRUPTIBLE, false, 0,                  \
                              (::orvek::spin_unlock_irq(&(lock)), ::orvek::schedule(),                 \
                               ::orvek::spin_lock_irq(&(lock))));                                      \
    } while (0)
#define wait_event_interruptible_lock_irq(wq_head, cond, lock)                                         \
    ((cond) ? 0                                                                                        \
            : int(__wait_event_form(wq_head, cond, ::orvek::TASK_INTERRUPTIBLE, false, 0,              \
                                    (::orvek::spin_unlock_irq(&(lock)), ::orvek::schedule(),           \
                                     ::orvek::spin_lock_irq(&(lock))))))

// The locked forms: the caller holds the queue's own lock (with interrupts
// off for the _irq forms); 0 or -ERESTARTSYS.
template <typename Cond>
int __wait_event_interruptible_locked(waitqueue_head* head, bool exclusive, bool irq, Cond cond)
{
    wait_entry entry;
    init_wait_entry(&entry, 0);
    if (exclusive)
        entry.flags |= WAIT_EXCLUSIVE;
    int ret = 0;
    do {
        ret = irq ? do_wait_intr_irq(head, &entry) : do_wait_intr(head, &entry);
        if (ret)
            break;
    } while (!cond());
    if (!list_empty(&entry.link))
        list_del_init(&entry.link);
    __set_current_state(TASK_RUNNING);
    return ret;
}
#define wait_event_interruptible_locked(wq, cond) \
    ((cond) ? 0 : ::orvek::__wait_event_interruptible_locked(&(wq), false, false, [&] { return bool(cond); }))
#define wait_event_interruptible_locked_irq(wq, cond) \
    ((cond) ? 0 : ::orvek::__wait_event_interruptible_locked(&(wq), false, true, [&] { return bool(cond); }))
#define wait_event_interruptible_exclusive_locked(wq, cond) \
    ((cond) ? 0 : ::orvek::__wait_event_interruptible_locked(&(wq), true, false, [&] { return bool(cond); }))
#define wait_event_interruptible_exclusive_locked_irq(wq, cond) \
    ((cond) ? 0 : ::orvek::__wait_event_interruptible_locked(&(wq), true, true, [&] { return bool(cond); }))

// ---- Bit waits -------------------------------------------------------------------

// Waits until bit `bit` of `word` is clear; 0, or the action's result.
inline int wait_on_bit(unsigned long* word, int bit, unsigned mode)
{
    if (!(smp_load_acquire(&word[bit / 32]) & (1ul << (bit % 32))))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
inline int wait_on_bit_io(unsigned long* word, int bit, unsigned mode)
{
    if (!(smp_load_acquire(&word[bit / 32]) & (1ul << (bit % 32))))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
inline int wait_on_bit_timeout(unsigned long* word, int bit, unsigned mode, unsigned long timeout)
{
    if (!(smp_load_acquire(&word[bit / 32]) & (1ul << (bit % 32))))
        return 0;
    return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
// Waits until it can set the bit itself; 0 with the bit owned.
inline int wait_on_bit_lock(unsigned long* word, int bit, unsigned mode)
{
    if (!(fetch_or(&word[bit / 32], 1ul << (bit % 32)) & (1ul << (bit % 32))))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

// Waits on a variable until cond holds (woken by wake_up_var).
#define wait_var_event(var, cond)                                                                      \
    do {                                                                                               \
        if (cond)                                                                                      \
            break;                                                                                     \
        ::orvek::waitqueue_head* __wq = ::orvek::__var_waitqueue(var);                                 \
        ::orvek::bit_wait_entry __e;                                                                   \
        ::orvek::init_wait_var_entry(&__e, var, 0);                                                    \
        for (;;) {                                                                                     \
            ::orvek::prepare_to_wait_event(__wq, &__e.entry, ::orvek::TASK_UNINTERRUPTIBLE);           \
            if (cond)                                                                                  \
                break;                                                                                 \
            ::orvek::schedule();                                                                       \
        }                                                                                              \
        ::orvek::finish_wait(__wq, &__e.entry);                                                        \
    } while (0)

}  // namespace orvek
