// Task work: callbacks a task runs itself at its next return to user mode,
// signal check or exit.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>

namespace orvek {

enum task_work_notify_mode {
    TWA_NONE = 0,
    TWA_RESUME = 1,
    TWA_SIGNAL = 2,
    TWA_SIGNAL_NO_IPI = 3,
    TWA_NMI_CURRENT = 4,
};

ORVEK_C_BEGIN
// 0; -ESRCH once the task accepts no more work; -EINVAL for TWA_NMI_CURRENT
// on another task.
int task_work_add(task_struct* task, callback_head* work, int mode);
// Removes and returns the newest queued item with this function, or null.
callback_head* task_work_cancel_func(task_struct* task, rcu_callback_t func);
// Runs all work of the current task, including work added meanwhile.
void task_work_run();
ORVEK_C_END

inline bool task_work_pending(task_struct* task) { return READ_ONCE(task->task_works) != nullptr; }
inline void exit_task_work(task_struct*) { task_work_run(); }

}  // namespace orvek
