// TODO(interim): RCU's per-tick hook; the queue of callbacks waits for a
// writer to ask for a grace period, so a tick has nothing to note yet.
#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
[[gnu::weak]] void rcu_sched_clock_irq(int) {}
ORVEK_C_END

}  // namespace orvek
