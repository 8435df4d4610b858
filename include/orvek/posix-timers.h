// POSIX timers and CPU-time clocks: the records embedded in the task and
// process records, the timer signal's hand-over to its next period, and
// the calls of the task code at fork, exit and limit changes.
#pragma once

#include <orvek/alarmtimer.h>
#include <orvek/atomic64.h>
#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/timerqueue.h>
#include <orvek/types.h>

namespace orvek {

struct kernel_siginfo;
struct pid;
struct pt_regs;
struct signal_struct;
struct task_struct;

// CPU clock ids: bits 3-31 the complement of the target's id (0 the
// caller), bit 2 a thread clock, bits 0-1 the sample.
constexpr int CPUCLOCK_PROF = 0;   // user + system time
constexpr int CPUCLOCK_VIRT = 1;   // user time
constexpr int CPUCLOCK_SCHED = 2;  // run time
constexpr int CPUCLOCK_MAX = 3;
constexpr int CLOCKFD = 3;  // not a CPU clock: a clock device's descriptor
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
// A negative id names a clock device when its low three bits are CLOCKFD.
constexpr int CLOCKFD_MASK = CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK;

constexpr int CPUCLOCK_PID(int clock) { return ~(clock >> 3); }
constexpr bool CPUCLOCK_PERTHREAD(int clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
constexpr int CPUCLOCK_WHICH(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr int make_process_cpuclock(unsigned int pid, int clock) { return int((~pid) << 3) | clock; }
constexpr int make_thread_cpuclock(unsigned int pid, int clock)
{
    return make_process_cpuclock(pid, clock) | CPUCLOCK_PERTHREAD_MASK;
}
constexpr int fd_to_clockid(int fd) { return make_process_cpuclock(unsigned(fd), CLOCKFD); }
constexpr int clockid_to_fd(int clk) { return ~(clk >> 3); }

// One sample kind of a thread's or process's CPU timers: the earliest
// expiry of anything on it (all ones for none) and the armed timers by
// expiry.
struct posix_cputimer_base {
    u64 nextevt;
    timerqueue_head tqhead;
};

// The CPU timers of a thread (in its task record) or a process (in its
// process record), guarded by the target's signal lock.
struct posix_cputimers {
    posix_cputimer_base bases[CPUCLOCK_MAX];
    unsigned int timers_active;  // the process sums run (process record only)
    unsigned int expiry_active;  // a task handles the process expiry now
};

// The clock-specific part of a CPU-clock POSIX timer.
struct cpu_timer {
    timerqueue_node node;   // expiry in CPU-clock ns, 0 disarmed
    timerqueue_head* head;  // the queue it is on, or null
    pid* clock_pid;         // whose clock (a counted reference)
    list_head elist;        // on a firing list
    int firing;             // 1 on a firing list, -1 a set collided with it
    task_struct* handling;  // the task firing it
};

// A process's virtual or profiling interval timer.
struct cpu_itimer {
    u64 expires;  // absolute CPU-clock ns, 0 off
    u64 incr;
};

// The process-wide CPU time sums, kept while timers_active is set.
struct thread_group_cputimer {
    atomic64_t utime;
    atomic64_t stime;
    atomic64_t sum_exec_runtime;
};

constexpr u64 CPUTIMER_NONE = ~0ull;

// The delivery modes of a timer's event.
#pragma push_macro("SIGEV_SIGNAL")
#undef SIGEV_SIGNAL
#pragma push_macro("SIGEV_NONE")
#undef SIGEV_NONE
#pragma push_macro("SIGEV_THREAD")
#undef SIGEV_THREAD
#pragma push_macro("SIGEV_THREAD_ID")
#undef SIGEV_THREAD_ID
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;
#pragma pop_macro("SIGEV_SIGNAL")
#pragma pop_macro("SIGEV_NONE")
#pragma pop_macro("SIGEV_THREAD")
#pragma pop_macro("SIGEV_THREAD_ID")

// The user's timer event (64 bytes).
struct sigevent {
    u32 sigev_value;
    s32 sigev_signo;
    s32 sigev_notify;
    union {
        s32 tid;  // the thread of mode 4
        s32 pad[13];
    } sigev_un;
};
static_assert(sizeof(sigevent) == 64);

ORVEK_C_BEGIN
// Called by the dequeuer, action-table lock held, for a timer signal whose
// record asks for a re-arm: starts the timer's next period and stores the
// overrun count in the record.
void posixtimer_rearm(kernel_siginfo* info);
// Deletes every POSIX timer of tsk's process (exit and exec).
void exit_itimers(task_struct* tsk);

// The expiry run of the current task's CPU timers, from the tick with
// interrupts disabled.
void run_posix_cpu_timers();
// A new task's thread timers: empty.
void posix_cputimers_init(posix_cputimers* pct);
// A new process's timers: empty, with RLIMIT_CPU (seconds, all ones for
// none) as the profiling expiry.
void posix_cputimers_group_init(posix_cputimers* pct, u64 cpu_limit);
// Detaches the thread's (or the process's) CPU timers; they stay
// allocated, disarmed.
void posix_cpu_timers_exit(task_struct* tsk);
void posix_cpu_timers_exit_group(task_struct* tsk);
// Arms the RLIMIT_CPU check for the new soft limit: 0, or -ESRCH when the
// task has no signal handlers any more.
int update_rlimit_cpu(task_struct* task, unsigned long rlim_new);
// Sets a process CPU timer of sample kind `clkid` (0 or 1) to *newval, made
// absolute when oldval is given (which then receives the time left).
void set_process_cpu_timer(task_struct* task, unsigned int clkid, u64* newval, u64* oldval);
// The process's CPU time samples, with the sums started.
void thread_group_sample_cputime(task_struct* tsk, u64* samples);

// The scheduler's charges to the process sums, which run only while the
// process has CPU timers or limits.
void account_group_user_time(task_struct* tsk, u64 cputime);
void account_group_system_time(task_struct* tsk, u64 cputime);
// The add that account_group_exec_runtime (<orvek/sched/signal.h>) makes.
void account_group_exec_runtime_add(task_struct* tsk, u64 ns);

// The real interval timer's expiry: SIGALRM to the process.
hrtimer_restart it_real_fn(hrtimer* timer);

long sys_timer_create(pt_regs* regs);
long sys_timer_settime(pt_regs* regs);
long sys_timer_settime32(pt_regs* regs);
long sys_timer_gettime(pt_regs* regs);
long sys_timer_gettime32(pt_regs* regs);
long sys_timer_getoverrun(pt_regs* regs);
long sys_timer_delete(pt_regs* regs);
long sys_clock_settime(pt_regs* regs);
long sys_clock_settime32(pt_regs* regs);
long sys_clock_gettime(pt_regs* regs);
long sys_clock_gettime32(pt_regs* regs);
long sys_clock_getres(pt_regs* regs);
long sys_clock_getres_time32(pt_regs* regs);
long sys_clock_nanosleep(pt_regs* regs);
long sys_clock_nanosleep_time32(pt_regs* regs);
long sys_clock_adjtime(pt_regs* regs);
long sys_clock_adjtime32(pt_regs* regs);
long sys_getitimer(pt_regs* regs);
long sys_setitimer(pt_regs* regs);
long sys_alarm(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
