// Read-copy-update on one CPU without kernel preemption: a read section can
// never be switched away from, so every context switch, every tick that
// interrupted user mode and every pass of the soft-interrupt thread is a
// quiescent state that ends a grace period. Readers cost nothing;
// synchronize_rcu returns at once; callbacks wait for the next quiescent
// state and run in the RCU soft interrupt, in queueing order.
#pragma once

#include <type_traits>

#include <orvek/arch/barrier.h>
#include <orvek/bottom_half.h>
#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/kernel.h>
#include <orvek/preempt.h>
#include <orvek/vmalloc.h>

namespace orvek {

struct softirq;
// struct rcu_callback is in <orvek/types.h>, so that records embed it
// without this header.
using rcu_head = rcu_callback;
using callback_head = rcu_callback;

// Offsets below this in `func` mean "free the block".
constexpr unsigned long RCU_KVFREE_OFFSET_LIMIT = 4096;

// The cookie of a grace period that has already completed.
constexpr unsigned long RCU_GET_STATE_COMPLETED = 1;

// A full-state cookie; one field on this build.
struct rcu_gp_oldstate {
    unsigned long rgos_norm;
};

// Waiting for one callback to run.
struct rcu_synchronize {
    rcu_callback head;
    ::orvek::completion completion;
};

using call_rcu_func_t = void (*)(rcu_callback* head, rcu_callback_t func);

// 0 until the first tasks exist, then 2 (the scheduler runs).
constexpr int RCU_SCHEDULER_INACTIVE = 0;
constexpr int RCU_SCHEDULER_RUNNING = 2;

ORVEK_C_BEGIN
extern int rcu_scheduler_state;

// Queues func(head) to run after the next quiescent state; any context.
void call_rcu(rcu_callback* head, rcu_callback_t func);
void call_rcu_hurry(rcu_callback* head, rcu_callback_t func);
// Waits for a grace period: the caller's being able to call it is one.
void synchronize_rcu();
// Waits until every callback queued before the call has run.
void rcu_barrier();
// Queues one callback with each distinct queueing function (call_rcu
// skipped when skip_rcu is set) and waits for them all.
void __wait_rcu_gp(bool skip_rcu, int n, call_rcu_func_t* crcu_array, rcu_synchronize* rs_array);
void wakeme_after_rcu(rcu_callback* head);

unsigned long get_state_synchronize_rcu();
unsigned long start_poll_synchronize_rcu();
bool poll_state_synchronize_rcu(unsigned long oldstate);
unsigned long get_completed_synchronize_rcu();
void get_completed_synchronize_rcu_full(rcu_gp_oldstate* rgosp);

// A quiescent state: every waiting callback becomes done.
void rcu_qs();
// The same with interrupts already disabled, as the scheduler calls it.
void rcu_qs_irqs_off();
// The tick's hook, in hard-interrupt context.
void rcu_sched_clock_irq(int user);
// The RCU soft interrupt: runs the done callbacks.
void rcu_process_callbacks(softirq* h);
// Called by a task in a context that may sleep: its quiescent state ends the
// grace period on this single CPU, and the callbacks waiting for it run at
// once. Does nothing inside a read-side section, with interrupts off or in
// interrupt context. Returns whether it ran the callbacks.
bool rcu_qs_run_callbacks();
void rcu_init();
void rcu_scheduler_starting();
ORVEK_C_END

// Read sections need no bookkeeping on this build. They must not sleep: the
// preemption count they raise makes a sleep inside one reported.
inline void rcu_read_lock() { preempt_disable(); }
inline void rcu_read_unlock() { preempt_enable(); }
inline void rcu_read_lock_bh() { local_bh_disable(); }
inline void rcu_read_unlock_bh() { local_bh_enable(); }
inline void rcu_read_lock_sched() { preempt_disable(); }
inline void rcu_read_unlock_sched() { preempt_enable(); }
inline bool rcu_read_lock_held() { return true; }

template <typename T>
inline T* rcu_dereference(T* const& p) { return READ_ONCE(p); }
template <typename T>
inline T* rcu_dereference_protected(T* const& p, bool) { return p; }
template <typename T>
inline T* rcu_dereference_raw(T* const& p) { return READ_ONCE(p); }
template <typename T, typename V>
inline void rcu_assign_pointer(T*& p, V* v)
{
    smp_store_release(&p, static_cast<T*>(v));
}
template <typename T>
inline void RCU_INIT_POINTER(T*& p, T* v) { WRITE_ONCE(p, v); }

// Frees a kmalloc or kvmalloc block after a grace period through the RCU
// record embedded in it.
#define kvfree_rcu(ptr, field)                                                                   \
    ::orvek::call_rcu(&(ptr)->field,                                                             \
                      reinterpret_cast<::orvek::rcu_callback_t>(offsetof(                        \
                          std::remove_reference_t<decltype(*(ptr))>, field)))
#define kfree_rcu(ptr, field) kvfree_rcu(ptr, field)

// Frees a block without an RCU record: waits for a grace period first, so
// the caller must be allowed to sleep.
inline void kvfree_rcu_mightsleep(const void* ptr)
{
    synchronize_rcu();
    kvfree(ptr);
}

class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard&) = delete;
    rcu_read_guard& operator=(const rcu_read_guard&) = delete;
};

ORVEK_C_BEGIN
// Start-up of the tasks flavours of RCU.
void rcu_init_tasks_generic();
ORVEK_C_END

}  // namespace orvek
