// Capabilities of tasks.
//
// TODO(interim): no credentials exist yet, so no task holds a capability; the
// credential subsystem replaces this header and kernel/capability.cpp.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct task_struct;

constexpr int CAP_FOWNER = 3;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_CHECKPOINT_RESTORE = 40;

ORVEK_C_BEGIN
// True when the task holds the capability and its effective user and group
// ids equal its real ones; no audit record is written.
bool has_capability_noaudit(task_struct* t, int cap);
// True when the current task holds the capability.
bool capable(int cap);
ORVEK_C_END

}  // namespace orvek
