// Read-copy-update on one CPU: readers mark their sections; writers defer frees
// until every reader that could see the old object has left.
//
// TODO(interim): a grace period ends only when rcu_barrier() or
// synchronize_rcu() runs the queued callbacks. The RCU subsystem replaces this
// with grace periods driven by the scheduler.
#pragma once

#include <orvek/compiler.h>
#include <orvek/preempt.h>

namespace orvek {

struct rcu_head {
    rcu_head* next;
    void (*func)(rcu_head* head);
};
using callback_head = rcu_head;
using rcu_callback_t = void (*)(rcu_head*);

ORVEK_C_BEGIN
// Queues func(head) to run after the next grace period; returns at once.
void call_rcu(rcu_head* head, rcu_callback_t func);
// Waits for a grace period (runs the callbacks queued before it).
void synchronize_rcu();
// Waits until every queued callback has run.
void rcu_barrier();
ORVEK_C_END

inline void rcu_read_lock() { preempt_disable(); }
inline void rcu_read_unlock() { preempt_enable(); }
inline void rcu_read_lock_bh() { preempt_disable(); }
inline void rcu_read_unlock_bh() { preempt_enable(); }

template <typename T>
inline T* rcu_dereference(T* const& p) { return READ_ONCE(p); }
template <typename T>
inline T* rcu_dereference_protected(T* const& p, bool) { return p; }
template <typename T>
inline T* rcu_dereference_raw(T* const& p) { return READ_ONCE(p); }
template <typename T, typename V>
inline void rcu_assign_pointer(T*& p, V* v)
{
    __atomic_store_n(&p, static_cast<T*>(v), __ATOMIC_RELEASE);
}
template <typename T>
inline void RCU_INIT_POINTER(T*& p, T* v) { WRITE_ONCE(p, v); }

class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard&) = delete;
    rcu_read_guard& operator=(const rcu_read_guard&) = delete;
};

}  // namespace orvek
