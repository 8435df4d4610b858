// Disabling softirq processing (bottom halves) on the only CPU. Re-enabling
// runs the softirqs that became pending meanwhile.
#pragma once

#include <orvek/compiler.h>
#include <orvek/preempt.h>

namespace orvek {

// The preemption-count step of one bottom-half disable.
constexpr int SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;

ORVEK_C_BEGIN
// Re-enables bottom halves from a local_bh_disable-style count and runs
// pending softirqs when that leaves task context.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
ORVEK_C_END

inline void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }
inline void local_bh_enable_ip(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET); }
inline void local_bh_enable()
{
    __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

}  // namespace orvek
