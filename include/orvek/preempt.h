// The preemption count of the running task. The kernel is never preempted
// (voluntary preemption points only), so these count nesting for the
// context checks that depend on them.
#pragma once

#include <orvek/sched.h>

namespace orvek {

inline int preempt_count() { return READ_ONCE(current_thread_info()->preempt_count); }
inline void preempt_count_add(int v) { current_thread_info()->preempt_count += v; barrier(); }
inline void preempt_count_sub(int v) { barrier(); current_thread_info()->preempt_count -= v; }
inline void preempt_disable() { preempt_count_add(PREEMPT_OFFSET); }
inline void preempt_enable() { preempt_count_sub(PREEMPT_OFFSET); }
inline void preempt_enable_no_resched() { preempt_count_sub(PREEMPT_OFFSET); }

inline bool in_nmi() { return preempt_count() & NMI_MASK; }
inline bool in_hardirq() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
inline bool in_interrupt() { return preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK); }
// Task context: no NMI or hard interrupt, and no soft interrupt being served
// (soft interrupts merely disabled still count as task context).
inline bool in_task() { return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)); }
inline bool in_atomic() { return preempt_count() != 0; }

}  // namespace orvek
