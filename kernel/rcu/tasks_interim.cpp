// TODO(interim): RCU Tasks Trace on plain RCU until the flavour exists. See
// <orvek/rcupdate_trace.h>.
#include <orvek/rcupdate_trace.h>
#include <orvek/rcupdate.h>

namespace orvek {

void call_rcu_tasks_trace(rcu_callback* head, rcu_callback_t func) { call_rcu(head, func); }
void rcu_barrier_tasks_trace() { rcu_barrier(); }
void synchronize_rcu_tasks_trace() { synchronize_rcu(); }
void exit_tasks_rcu_start() {}
void exit_tasks_rcu_stop() {}
void exit_tasks_rcu_finish() {}
[[gnu::weak]] void rcu_init_tasks_generic() {}

}  // namespace orvek
