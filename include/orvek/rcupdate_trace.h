// RCU Tasks Trace: grace periods that wait for sleepable read sections.
//
// TODO(interim): the callbacks and barrier that callers queue, on plain RCU,
// until the tasks-trace flavour exists. No tasks-trace reader exists yet, so
// a normal grace period is all a callback needs today; readers that sleep
// need the real flavour.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>

namespace orvek {

ORVEK_C_BEGIN
void call_rcu_tasks_trace(rcu_callback* head, rcu_callback_t func);
void rcu_barrier_tasks_trace();
void synchronize_rcu_tasks_trace();
// The exit path's brackets for the tasks flavours; empty on this build.
void exit_tasks_rcu_start();
void exit_tasks_rcu_stop();
void exit_tasks_rcu_finish();
ORVEK_C_END

}  // namespace orvek
