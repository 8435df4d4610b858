// TODO(interim): irq work until the interrupt core provides it: nothing is
// ever queued, so running the list does nothing.
#include <orvek/irq_work.h>

namespace orvek {

[[gnu::weak]] void irq_work_run() {}

}  // namespace orvek
