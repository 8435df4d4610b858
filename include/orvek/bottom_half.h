// Disabling soft-interrupt processing on the only CPU.
//
// TODO(interim): counts only; pending soft interrupts run when the interrupt
// subsystem exists.
#pragma once

#include <orvek/preempt.h>

namespace orvek {

inline void local_bh_disable() { preempt_count_add(2 * SOFTIRQ_OFFSET); }
inline void local_bh_enable() { preempt_count_sub(2 * SOFTIRQ_OFFSET); }

}  // namespace orvek
