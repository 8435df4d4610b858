// Reader/writer semaphores: many readers or one writer. The state lives in one
// atomic count word, so an uncontended lock or unlock is one atomic operation.
// Contended lockers queue first-in-first-out; a reader at the head is granted
// together with every queued reader (up to 256 per wake-up), writers one at a
// time. A waiter that has waited longer than a jiffy may demand a hand-off,
// which stops newcomers from stealing the lock. Task context only; a zeroed
// rwsem is a valid unlocked one.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/spinlock.h>

namespace orvek {

// Bits of rwsem::count.
constexpr int RWSEM_WRITER = 0x1;
constexpr int RWSEM_WAITERS = 0x2;
constexpr int RWSEM_HANDOFF = 0x4;
constexpr int RWSEM_READER_UNIT = 0x100;
constexpr int RWSEM_READ_FAIL = int(0x80000000u);
constexpr int RWSEM_READ_FAILED_MASK = RWSEM_WRITER | RWSEM_WAITERS | RWSEM_HANDOFF | RWSEM_READ_FAIL;
constexpr int RWSEM_READER_MASK = ~(RWSEM_READER_UNIT - 1);

// Flag bits of rwsem::owner.
constexpr unsigned long RWSEM_OWNER_READER = 0x1;  // held by readers; the task is only the last one
constexpr unsigned long RWSEM_OWNER_NOSPIN = 0x2;  // the reader count once overflowed
constexpr unsigned long RWSEM_OWNER_FLAGS = 0x3;

struct rwsem {
    atomic_t count;
    // The writer, or the last reader with RWSEM_OWNER_READER: written by
    // the holder without the lock (WRITE_ONCE, or an atomic or of a flag).
    unsigned long owner;
    spinlock_t lock;    // guards waiters
    list_head waiters;  // rwsem_waiter links, oldest first; under lock
};
using rw_semaphore = rwsem;

#define __RWSEM_INITIALIZER(name) {{0}, 0, {}, LIST_HEAD_INIT((name).waiters)}
#define DECLARE_RWSEM(name) ::orvek::rwsem name = __RWSEM_INITIALIZER(name)

ORVEK_C_BEGIN
void __init_rwsem(rwsem* sem, const char* name, void* key);
void down_read(rwsem* sem);
// 0, or -EINTR when a signal (a fatal one for the killable forms) ended the
// wait. A reader granted the lock as the signal came keeps it.
int down_read_interruptible(rwsem* sem);
int down_read_killable(rwsem* sem);
// 1 when taken, else 0; never sleeps.
int down_read_trylock(rwsem* sem);
void down_write(rwsem* sem);
int down_write_killable(rwsem* sem);
int down_write_trylock(rwsem* sem);
void up_read(rwsem* sem);
void up_write(rwsem* sem);
// Turns the caller's write lock into a read lock, admitting queued readers.
void downgrade_write(rwsem* sem);
ORVEK_C_END

inline void init_rwsem(rwsem* sem) { __init_rwsem(sem, "rwsem", nullptr); }
inline bool rwsem_is_locked(rwsem* sem) { return atomic_read(&sem->count) != 0; }
inline bool rwsem_is_write_locked(rwsem* sem) { return atomic_read(&sem->count) & RWSEM_WRITER; }
inline bool rwsem_is_contended(rwsem* sem) { return atomic_read(&sem->count) & RWSEM_WAITERS; }
inline void down_read_nested(rwsem* sem, int) { down_read(sem); }
inline void down_write_nested(rwsem* sem, int) { down_write(sem); }

// Held-lock checks for functions whose contract says the caller holds the
// semaphore: a warning (once per site) when it is not held at all, or not
// for writing.
#define rwsem_assert_held(sem) WARN_ON_ONCE(!::orvek::rwsem_is_locked(sem))
#define rwsem_assert_held_write(sem) WARN_ON_ONCE(!::orvek::rwsem_is_write_locked(sem))

// Scoped forms beside the named calls.
class rwsem_read_guard {
public:
    explicit rwsem_read_guard(rwsem* sem) : sem_(sem) { down_read(sem_); }
    ~rwsem_read_guard() { up_read(sem_); }
    rwsem_read_guard(const rwsem_read_guard&) = delete;
    rwsem_read_guard& operator=(const rwsem_read_guard&) = delete;

private:
    rwsem* sem_;
};

class rwsem_write_guard {
public:
    explicit rwsem_write_guard(rwsem* sem) : sem_(sem) { down_write(sem_); }
    ~rwsem_write_guard() { up_write(sem_); }
    rwsem_write_guard(const rwsem_write_guard&) = delete;
    rwsem_write_guard& operator=(const rwsem_write_guard&) = delete;

private:
    rwsem* sem_;
};

}  // namespace orvek
