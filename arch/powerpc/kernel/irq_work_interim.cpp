// TODO(interim): the decrementer code sets the irq_work mark and fires the
// decrementer at once; until it exists urgent irq_work waits for the next
// run of the lists.
#include <orvek/irq_work.h>

namespace orvek {

[[gnu::weak]] void arch_irq_work_raise() {}

}  // namespace orvek
