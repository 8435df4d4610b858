// The user register frame of a task, as the board's process and thread
// code reach it.
#pragma once

#include <orvek/arch/ptrace.h>
#include <orvek/sched.h>

namespace orvek {

// The frame saved at the task's entry from user mode (null for a kernel
// thread).
inline pt_regs* user_regs(task_struct* t) { return reinterpret_cast<pt_regs*>(t->thread.user_frame); }

}  // namespace orvek
