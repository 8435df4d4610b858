// TODO(interim): no signal queue exists yet, so no fatal signal is pending.
#include <orvek/sched/signal_interim.h>

namespace orvek {

bool fatal_signal_pending(task_struct*) { return false; }

}  // namespace orvek
