// TODO(interim): the least of the interrupt core that the external-interrupt
// path needs until the interrupt subsystem exists: hard-interrupt nesting in
// the preemption count, no interrupt descriptors yet, no soft interrupts.
#include <orvek/errno.h>
#include <orvek/irq_entry.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>

namespace orvek {

[[gnu::weak]] void irq_enter() { current_thread_info()->preempt_count += HARDIRQ_OFFSET; }
[[gnu::weak]] void irq_exit() { current_thread_info()->preempt_count -= HARDIRQ_OFFSET; }
[[gnu::weak]] void __do_softirq() {}

}  // namespace orvek

namespace orvek {

[[gnu::weak]] void __local_bh_enable_ip(unsigned long, unsigned int cnt) { preempt_count_sub(int(cnt)); }

}  // namespace orvek
