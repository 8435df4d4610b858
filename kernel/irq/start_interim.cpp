// TODO(interim): the interrupt-core entry points of start-up before the
// interrupt core exists.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void early_irq_init() {}
[[gnu::weak]] void softirq_init() {}
[[gnu::weak]] void init_irq_proc() {}

}  // namespace orvek
