// I/O priorities: the 16-bit value a task's requests carry (class in bits
// 13-15, hint in bits 3-12, level in bits 0-2), its checks, and the
// ioprio_set and ioprio_get system calls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ioprio_abi.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct task_struct;

constexpr int IOPRIO_NR_LEVELS = 8;
// Class 7 at level 0: a value no check accepts.
constexpr int IOPRIO_CLASS_INVALID = 7;


constexpr int IOPRIO_PRIO_CLASS(int prio) { return (prio >> IOPRIO_CLASS_SHIFT) & 7; }
constexpr int IOPRIO_PRIO_LEVEL(int prio) { return prio & 7; }
constexpr int IOPRIO_PRIO_VALUE(int cls, int level) { return cls << IOPRIO_CLASS_SHIFT | level; }
// A value is set when it names a class.
constexpr bool ioprio_valid(int prio) { return IOPRIO_PRIO_CLASS(prio) != IOPRIO_CLASS_NONE; }
constexpr int IOPRIO_DEFAULT = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0);

ORVEK_C_BEGIN
// Whether the caller may use the priority: 0, -EPERM (real time without
// CAP_SYS_ADMIN or CAP_SYS_NICE) or -EINVAL (no such class, or class NONE
// at a level other than 0).
int ioprio_check_cap(int ioprio);
// Stores a priority in the task's I/O context, making the context when the
// task has none: 0, -EPERM (another user's task), -ENOMEM, or the security
// hook's refusal. An exiting task gets nothing stored and 0.
int set_task_ioprio(task_struct* task, int ioprio);
long sys_ioprio_set(pt_regs* regs);
long sys_ioprio_get(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
