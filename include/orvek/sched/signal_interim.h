// Pending-signal queries of a task.
//
// TODO(interim): until the signal subsystem queues signals, a signal is
// pending when the task's signal-pending or notify-signal flag is set, and
// no fatal signal is ever pending.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sched.h>

namespace orvek {

inline bool signal_pending(task_struct* t) { return t->ti.flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL); }

ORVEK_C_BEGIN
// True when SIGKILL is pending for the task.
bool fatal_signal_pending(task_struct* t);
ORVEK_C_END

}  // namespace orvek
