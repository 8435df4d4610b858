// Mutexes: sleeping locks with one owner, and wound/wait mutexes for taking a
// set of locks in any order without deadlock.
//
// `owner` holds the owning task with three flag bits in its low bits. A free
// mutex costs one compare-and-exchange to take and one to release; contended
// lockers wait first-in-first-out, and a first waiter that lost the race asks
// the owner to hand the lock straight to it. Task context only; a zeroed
// mutex is a valid unlocked one.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/sched.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long MUTEX_WAITERS = 0x01;  // unlock must wake the first waiter
constexpr unsigned long MUTEX_HANDOFF = 0x02;  // the first waiter asks for a hand-off
constexpr unsigned long MUTEX_PICKUP = 0x04;   // handed to the task in owner, not yet taken
constexpr unsigned long MUTEX_FLAGS = 0x07;

#define DEFINE_MUTEX(name) ::orvek::mutex name = __MUTEX_INITIALIZER(name)

struct ww_acquire_context;

struct mutex_waiter {
    list_head link;
    task_struct* task;
    ww_acquire_context* ctx;  // null for plain mutexes
};

// The acquire context of a task taking a set of wound/wait mutexes. A smaller
// stamp is older; stamps compare by signed difference.
struct ww_acquire_context {
    task_struct* task;
    u32 stamp;
    unsigned acquired;  // locks of this context held now
    u16 wounded;        // an older context asks this one to back off
    u16 is_wait_die;
};

struct ww_class {
    unsigned long stamp;  // atomic counter of context stamps
    const char* acquire_name;
    const char* mutex_name;
    unsigned is_wait_die;
};

#define DEFINE_WW_CLASS(classname) ::orvek::ww_class classname = {0, #classname "_acquire", #classname "_mutex", 0}
#define DEFINE_WD_CLASS(classname) ::orvek::ww_class classname = {0, #classname "_acquire", #classname "_mutex", 1}

struct ww_mutex {
    mutex base;               // the lock itself; its holder owns ctx
    ww_acquire_context* ctx;  // the holder's context, or null; set by the holder
};

ORVEK_C_BEGIN
void __mutex_init(mutex* lock, const char* name, void* key);
void mutex_lock(mutex* lock);
// 0, or -EINTR when a signal (a fatal one for the killable form) stopped the
// wait.
int mutex_lock_interruptible(mutex* lock);
int mutex_lock_killable(mutex* lock);
// mutex_lock, counted as I/O wait.
void mutex_lock_io(mutex* lock);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(mutex* lock);
void mutex_unlock(mutex* lock);
// Decrements the counter; takes the mutex only when that reaches 0, and then
// returns 1 with it held.
int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock);

// 0; -EALREADY when ctx already holds this lock; -EDEADLK when ctx must
// release all its locks and start again; -EINTR (interruptible form).
int ww_mutex_lock(ww_mutex* lock, ww_acquire_context* ctx);
int ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_context* ctx);
int ww_mutex_trylock(ww_mutex* lock, ww_acquire_context* ctx);
void ww_mutex_unlock(ww_mutex* lock);
ORVEK_C_END

inline void mutex_init(mutex* lock) { __mutex_init(lock, "mutex", nullptr); }
inline task_struct* __mutex_owner(const mutex* lock)
{
    return reinterpret_cast<task_struct*>(smp_load_acquire(&lock->owner) & ~MUTEX_FLAGS);
}
inline bool mutex_is_locked(const mutex* lock) { return __mutex_owner(lock) != nullptr; }
inline void mutex_lock_nested(mutex* lock, unsigned) { mutex_lock(lock); }

inline void ww_mutex_init(ww_mutex* lock, ww_class*)
{
    __mutex_init(&lock->base, "ww_mutex", nullptr);
    lock->ctx = nullptr;
}
inline bool ww_mutex_is_locked(const ww_mutex* lock) { return mutex_is_locked(&lock->base); }
inline void ww_acquire_init(ww_acquire_context* ctx, ww_class* ww_class)
{
    ctx->task = current;
    ctx->stamp = u32(fetch_add(&ww_class->stamp, 1ul) + 1);
    ctx->acquired = 0;
    ctx->wounded = 0;
    ctx->is_wait_die = u16(ww_class->is_wait_die);
}
inline void ww_acquire_done(ww_acquire_context*) {}
inline void ww_acquire_fini(ww_acquire_context*) {}
// After -EDEADLK: sleeps until the contended lock is free and takes it.
inline void ww_mutex_lock_slow(ww_mutex* lock, ww_acquire_context* ctx) { ww_mutex_lock(lock, ctx); }

// Held-lock check for functions whose contract says the caller holds the
// mutex: a warning (once per site) when nobody holds it.
#define mutex_assert_held(m) WARN_ON_ONCE(!::orvek::mutex_is_locked(m))

class mutex_guard {
public:
    explicit mutex_guard(mutex* m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    mutex* m_;
};

}  // namespace orvek
