// The per-CPU statistics of interrupt handling, `kstat`: the system-wide
// interrupt sum (every handled interrupt counts once, whatever its line) and
// the runs of each softirq vector. Interrupt flow handlers and the softirq
// loop count into the running CPU's record with interrupts off; /proc/stat
// and /proc/softirqs read it. The record is exported, so that modules can
// read the same counts. This build runs on one CPU: the record has one
// instance.
#pragma once

#include <orvek/compiler.h>
#include <orvek/interrupt.h>
#include <orvek/percpu.h>

namespace orvek {

struct kernel_stat {
    unsigned int irqs_sum;
    unsigned int softirqs[NR_SOFTIRQS];
};

// The record is named `kstat`, as the file-attribute record of
// <orvek/kstat.h> is. It is declared in a namespace of its own so that a
// source that sees both still reads `kstat` as that type, and is reached
// through the accessors below.
namespace kernel_stats {
ORVEK_C_BEGIN
DECLARE_PER_CPU(kernel_stat, kstat);
ORVEK_C_END
}  // namespace kernel_stats

inline kernel_stat* kstat_cpu(unsigned int cpu) { return per_cpu_ptr(&kernel_stats::kstat, cpu); }
inline kernel_stat* kstat_this_cpu() { return this_cpu_ptr(&kernel_stats::kstat); }

inline void kstat_incr_softirqs_this_cpu(unsigned int nr) { ++kstat_this_cpu()->softirqs[nr]; }
inline unsigned int kstat_softirqs_cpu(unsigned int nr, unsigned int cpu) { return kstat_cpu(cpu)->softirqs[nr]; }
inline unsigned int kstat_cpu_irqs_sum(unsigned int cpu) { return kstat_cpu(cpu)->irqs_sum; }

}  // namespace orvek
