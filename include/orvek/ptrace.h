// Process tracing: who may inspect or attach to a task. The register frame
// (pt_regs) is the target's, from <orvek/arch/ptrace.h>.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <orvek/arch/ptrace.h>

namespace orvek {

struct task_struct;

// Access modes of ptrace_may_access: reading or attaching, judged by the
// caller's file-system or real ids.
constexpr unsigned PTRACE_MODE_READ = 0x01;
constexpr unsigned PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;

ORVEK_C_BEGIN
// Whether the current task may inspect or attach to task in that mode.
bool ptrace_may_access(task_struct* task, unsigned mode);
ORVEK_C_END

}  // namespace orvek
