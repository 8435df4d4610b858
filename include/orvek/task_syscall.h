// A consistent snapshot of the system call a task is in (for the per-process
// "syscall" file).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;

struct syscall_snapshot {
    u64 sp;                   // user stack pointer
    s32 nr;                   // system-call number, -1 when in none
    u32 arch;                 // left as the caller set it
    u64 instruction_pointer;  // saved user instruction address
    u64 args[6];
};

ORVEK_C_BEGIN
// 0, or -EAGAIN when the task ran while its frame was read (retry).
int task_current_syscall(task_struct* target, syscall_snapshot* info);
// The unsynchronised read behind it.
int collect_syscall(task_struct* target, syscall_snapshot* info);
ORVEK_C_END

}  // namespace orvek
