// Resource usage of a task, a process or its reaped children.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#pragma push_macro("RUSAGE_SELF")
#undef RUSAGE_SELF
#pragma push_macro("RUSAGE_CHILDREN")
#undef RUSAGE_CHILDREN
#pragma push_macro("RUSAGE_THREAD")
#undef RUSAGE_THREAD
#pragma push_macro("RUSAGE_BOTH")
#undef RUSAGE_BOTH

namespace orvek {

struct task_struct;

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_THREAD = 1;
constexpr int RUSAGE_BOTH = -2;  // inside the kernel: self and reaped children

struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};

// The user record, 32-bit words; maxrss in KiB.
struct rusage {
    old_timeval32 ru_utime, ru_stime;
    s32 ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock,
        ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

ORVEK_C_BEGIN
// Fills r with the usage of who (RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD
// or RUSAGE_BOTH) of the task's process.
void getrusage(task_struct* p, int who, rusage* r);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("RUSAGE_SELF")
#pragma pop_macro("RUSAGE_CHILDREN")
#pragma pop_macro("RUSAGE_THREAD")
#pragma pop_macro("RUSAGE_BOTH")
