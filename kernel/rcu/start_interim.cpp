// TODO(interim): the RCU entry points of start-up before RCU exists.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void rcu_init() {}
[[gnu::weak]] void srcu_init() {}
[[gnu::weak]] void rcu_scheduler_starting() {}
[[gnu::weak]] void rcu_init_tasks_generic() {}

}  // namespace orvek
