// Resource limits of a process and resource usage of a task, a process or
// its reaped children, with the system calls that read and change them.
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
struct pt_regs;

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_THREAD = 1;
constexpr int RUSAGE_BOTH = -2;  // inside the kernel: self and reaped children

// The number of resource limits; indexes are the *_INDEX constants of
// <orvek/sched/signal.h>.
constexpr unsigned RLIM_NLIMITS = 16;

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

// A soft and hard limit pair as user space reads and writes it; 0xffffffff
// (RLIM_INFINITY_VALUE) is no limit.
struct rlimit {
    u32 rlim_cur, rlim_max;
};
static_assert(sizeof(rlimit) == 8);

// The prlimit64 form: 64-bit values, all ones for no limit.
struct rlimit64 {
    u64 rlim_cur, rlim_max;
};
static_assert(sizeof(rlimit64) == 16);

// The times record: user, system, children's user and system time in
// 1/100 s ticks.
struct tms {
    s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(tms) == 16);

// The sysinfo record; memory counts are in units of mem_unit bytes.
struct sysinfo {
    s32 uptime;
    u32 loads[3];
    u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    u16 procs;
    u16 pad;
    u32 totalhigh, freehigh;
    u32 mem_unit;
    char _f[8];
};
static_assert(sizeof(sysinfo) == 64);

ORVEK_C_BEGIN
// The fs.nr_open setting: the highest hard limit of RLIMIT_NOFILE.
extern unsigned int sysctl_nr_open;

// Fills r with the usage of who (RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD
// or RUSAGE_BOTH) of the task's process.
void getrusage(task_struct* p, int who, rusage* r);
// Reads (old_rlim) and sets (new_rlim) limit `resource` of tsk's process;
// either may be null. 0, -EINVAL (bad resource or soft above hard) or
// -EPERM (raising the hard limit without CAP_SYS_RESOURCE, or RLIMIT_NOFILE
// above nr_open).
int do_prlimit(task_struct* tsk, unsigned int resource, const rlimit* new_rlim, rlimit* old_rlim);

long sys_getrlimit(pt_regs* regs);
long sys_old_getrlimit(pt_regs* regs);
long sys_setrlimit(pt_regs* regs);
long sys_prlimit64(pt_regs* regs);
long sys_getrusage(pt_regs* regs);
long sys_times(pt_regs* regs);
long sys_sysinfo(pt_regs* regs);
long sys_umask(pt_regs* regs);
long sys_getcpu(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("RUSAGE_SELF")
#pragma pop_macro("RUSAGE_CHILDREN")
#pragma pop_macro("RUSAGE_THREAD")
#pragma pop_macro("RUSAGE_BOTH")
