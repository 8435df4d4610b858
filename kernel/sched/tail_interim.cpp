// TODO(interim): the end of a context switch as seen by a new task, until the
// scheduler exists. The switch runs with interrupts disabled; the new task's
// first act is to turn them back on, as the end of a real switch does.
#include <orvek/irqflags.h>
#include <orvek/sched.h>

namespace orvek {

void schedule_tail(task_struct*) { local_irq_enable(); }

}  // namespace orvek
