// The running task of the simulated board.
#pragma once

namespace orvek {

struct task_struct;
extern task_struct* host_current_task;

inline task_struct* get_current() { return host_current_task; }
inline void set_current(task_struct* t) { host_current_task = t; }

}  // namespace orvek
