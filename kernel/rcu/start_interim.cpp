// TODO(interim): the start-up entry of RCU Tasks Trace before it exists.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void rcu_init_tasks_generic() {}

}  // namespace orvek
