// Sleeping locks.
//
// TODO(interim): without a scheduler nothing can wait, so a mutex records its
// owner and a contended lock is reported as a BUG. The scheduler's sleeping
// mutex replaces this.
#pragma once

#include <orvek/bug.h>
#include <orvek/sched.h>

namespace orvek {

struct mutex {
    task_struct* owner;
};

inline void mutex_init(mutex* m) { m->owner = nullptr; }
inline void __mutex_init(mutex* m, const char*, void*) { mutex_init(m); }
inline void mutex_lock(mutex* m)
{
    BUG_ON(m->owner != nullptr);
    m->owner = get_current();
}
inline int mutex_lock_interruptible(mutex* m) { mutex_lock(m); return 0; }
inline int mutex_lock_killable(mutex* m) { mutex_lock(m); return 0; }
inline bool mutex_trylock(mutex* m)
{
    if (m->owner)
        return false;
    m->owner = get_current();
    return true;
}
inline void mutex_unlock(mutex* m)
{
    BUG_ON(m->owner != get_current());
    m->owner = nullptr;
}
inline bool mutex_is_locked(const mutex* m) { return m->owner != nullptr; }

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
