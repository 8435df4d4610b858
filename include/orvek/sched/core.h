// The scheduler's interface: task switches, wake-ups, new tasks, policies and
// priorities, the scheduling system calls, the idle loop, the tick and CPU
// time, the load average and start-up.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/time.h>
#include <orvek/compiler.h>
#include <orvek/jump_label.h>
#include <orvek/sched.h>
#include <orvek/types.h>

// The scheduler's switch, its sleeping entry points and their slow paths are
// kept together in one text section, so that a stack walk can step over them
// (in_sched_functions). Definitions only, kernel sources only.
#if defined(ORVEK_KERNEL)
#define __sched [[gnu::section("orvek_sched_text")]]
#endif

namespace orvek {

struct wait_entry;
struct ctl_table;
struct pt_regs;

// A deferred wake-up list, owned by one caller (on its stack).
struct wake_q_head {
    wake_q_node* first;
    wake_q_node** lastp;
};
inline wake_q_node* const WAKE_Q_TAIL = reinterpret_cast<wake_q_node*>(1);
inline void wake_q_init(wake_q_head* head)
{
    head->first = WAKE_Q_TAIL;
    head->lastp = &head->first;
}

// The user record of sched_setattr and sched_getattr (big-endian on the board,
// native order as every user record).
struct sched_attributes {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
    u32 sched_util_min;
    u32 sched_util_max;
};
static_assert(sizeof(sched_attributes) == 56);
constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;
constexpr u32 SCHED_ATTR_SIZE_VER1 = 56;

struct sched_param {
    int sched_priority;
};

constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x1;
constexpr u64 SCHED_FLAG_RECLAIM = 0x2;
constexpr u64 SCHED_FLAG_DL_OVERRUN = 0x4;
constexpr u64 SCHED_FLAG_KEEP_POLICY = 0x8;
constexpr u64 SCHED_FLAG_KEEP_PARAMS = 0x10;
constexpr u64 SCHED_FLAG_UTIL_CLAMP_MIN = 0x20;
constexpr u64 SCHED_FLAG_UTIL_CLAMP_MAX = 0x40;
constexpr u64 SCHED_FLAG_UTIL_CLAMP = 0x60;
constexpr u64 SCHED_FLAG_ALL = 0x7f;
constexpr u64 SCHED_FLAG_SUGOV = 0x10000000;

// The user time records sched_rr_get_interval writes (<orvek/time.h>).
struct user_timespec64;
struct old_timespec32;

// Indexes of the per-processor CPU-time counters.
enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct task_cputime {
    u64 utime;
    u64 stime;
    u64 sum_exec_runtime;
};

// Task states beyond those every sleeper uses, which <orvek/wait.h> names
// (running, interruptible, uninterruptible, wake-kill, no-load, killable,
// idle). The exit states 0x10 and 0x20 are <orvek/sched.h>'s.
constexpr long __TASK_STOPPED = 0x0004;
constexpr long __TASK_TRACED = 0x0008;
constexpr long TASK_PARKED = 0x0040;
constexpr long TASK_DEAD = 0x0080;
constexpr long TASK_WAKING = 0x0200;
constexpr long TASK_NEW = 0x0800;
constexpr long TASK_RTLOCK_WAIT = 0x1000;
constexpr long TASK_FREEZABLE = 0x2000;
constexpr long TASK_FROZEN = 0x8000;

// Task flags read or set by the scheduler.
constexpr unsigned PF_VCPU = 0x1;
// The other task flags are in <orvek/sched.h>.

// The thread flag set while the idle loop watches need-resched itself.
constexpr unsigned long TIF_POLLING_NRFLAG = 0x80000;

// The host C library defines macros of these names: they are hidden while
// the constants are declared (a test writes the plain numbers).
#pragma push_macro("SCHED_NORMAL")
#undef SCHED_NORMAL
#pragma push_macro("SCHED_FIFO")
#undef SCHED_FIFO
#pragma push_macro("SCHED_RR")
#undef SCHED_RR
#pragma push_macro("SCHED_BATCH")
#undef SCHED_BATCH
#pragma push_macro("SCHED_IDLE")
#undef SCHED_IDLE
#pragma push_macro("SCHED_DEADLINE")
#undef SCHED_DEADLINE
#pragma push_macro("SCHED_RESET_ON_FORK")
#undef SCHED_RESET_ON_FORK
// Policies.
constexpr unsigned SCHED_NORMAL = 0;
constexpr unsigned SCHED_FIFO = 1;
constexpr unsigned SCHED_RR = 2;
constexpr unsigned SCHED_BATCH = 3;
constexpr unsigned SCHED_IDLE = 5;
constexpr unsigned SCHED_DEADLINE = 6;
constexpr int SCHED_RESET_ON_FORK = 0x40000000;
#pragma pop_macro("SCHED_NORMAL")
#pragma pop_macro("SCHED_FIFO")
#pragma pop_macro("SCHED_RR")
#pragma pop_macro("SCHED_BATCH")
#pragma pop_macro("SCHED_IDLE")
#pragma pop_macro("SCHED_DEADLINE")
#pragma pop_macro("SCHED_RESET_ON_FORK")

constexpr int MAX_RT_PRIO = 100;
constexpr int DEFAULT_PRIO = 120;
constexpr int MAX_PRIO = 140;
constexpr int MAX_DL_PRIO = 0;
inline int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
inline int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }
inline int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_prio); }

inline bool task_has_idle_policy(const task_struct* p) { return p->policy == SCHED_IDLE; }
inline bool task_has_dl_policy(const task_struct* p) { return p->policy == SCHED_DEADLINE; }
inline bool task_has_rt_policy(const task_struct* p) { return p->policy == SCHED_FIFO || p->policy == SCHED_RR; }
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
// Thread flags are set and cleared atomically: interrupt handlers set them.
inline void set_ti_flag_bits(task_struct* p, unsigned long bits)
{
    fetch_or(&p->ti.flags, bits);
}
inline void clear_ti_flag_bits(task_struct* p, unsigned long bits)
{
    fetch_andnot(&p->ti.flags, bits);
}
inline bool test_tsk_need_resched(const task_struct* p) { return READ_ONCE(p->ti.flags) & TIF_NEED_RESCHED; }
// Whether the running task should give the processor up.
inline bool need_resched() { return test_tsk_need_resched(current); }

constexpr unsigned FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned LOAD_FREQ = 501;
constexpr unsigned long EXP_1 = 1884;
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;

ORVEK_C_BEGIN
// ---- Switching -------------------------------------------------------------
void schedule();
void schedule_idle();
void schedule_preempt_disabled();
void preempt_schedule_irq();
void io_schedule();
// schedule_timeout (timeout in jiffies) counted as I/O wait: the jiffies left.
long io_schedule_timeout(long timeout);
int io_schedule_prepare();
void io_schedule_finish(int token);
int __cond_resched();
int __cond_resched_lock(void* lock);
int __cond_resched_rwlock_read(void* lock);
int __cond_resched_rwlock_write(void* lock);
[[noreturn]] void do_task_dead();
unsigned long get_wchan(task_struct* p);
bool task_curr(const task_struct* p);
// Asks the task running on the CPU to reschedule at its next chance.
void resched_cpu(int cpu);
task_struct* cpu_curr_snapshot(int cpu);
bool single_task_running();
unsigned int nr_running();
u64 nr_context_switches();
unsigned int nr_iowait();
int task_call_func(task_struct* p, int (*func)(task_struct* p, void* arg), void* arg);
extern bool scheduler_running;

// ---- Wake-ups and new tasks ------------------------------------------------
// 1 when the task's state (or saved state) matched the mask.
int try_to_wake_up(task_struct* p, unsigned int state, int wake_flags);
int wake_up_process(task_struct* p);
int wake_up_state(task_struct* p, unsigned int state);
int default_wake_function(wait_entry* curr, unsigned mode, int wake_flags, void* key);
void wake_q_add(wake_q_head* head, task_struct* task);
void wake_q_add_safe(wake_q_head* head, task_struct* task);
void wake_up_q(wake_q_head* head);
// 0, or -EAGAIN for a deadline task that may not fork.
int sched_fork(unsigned long clone_flags, task_struct* p);
void sched_cgroup_fork(task_struct* p, void* args);
void sched_post_fork(task_struct* p);
void wake_up_new_task(task_struct* p);

// ---- Policies and priorities ----------------------------------------------
void set_user_nice(task_struct* p, long nice);
bool can_nice(const task_struct* p, long nice);
int task_prio(const task_struct* p);
int __sched_setscheduler(task_struct* p, const sched_attributes* attr, bool user, bool pi);
int sched_setattr_nocheck(task_struct* p, const sched_attributes* attr);
int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param);
void sched_set_fifo(task_struct* p);
void sched_set_fifo_low(task_struct* p);
void sched_set_normal(task_struct* p, int nice);
void rt_mutex_setprio(task_struct* p, task_struct* pi_task);
// Turns every user task of a real-time or deadline policy into a nice-0
// normal one, and negative nice values of the others to 0.
void normalize_rt_tasks();
long sched_setaffinity(int pid, unsigned long mask);
long sched_getaffinity(int pid, unsigned long* mask);
void yield();
int yield_to(task_struct* p, bool preempt);

// The scheduling system calls with their arguments, for kernel callers.
long __do_sys_nice(int increment);
long __do_sys_sched_setparam(int pid, sched_param __user* param);
long __do_sys_sched_getparam(int pid, sched_param __user* param);
long __do_sys_sched_setscheduler(int pid, int policy, sched_param __user* param);
long __do_sys_sched_getscheduler(int pid);
long __do_sys_sched_yield();
// membarrier: the command's result, or -EINVAL for a bad command or flags.
long do_membarrier(int cmd, unsigned int flags, int cpu_id);
// Exec gives the new address space a clear membarrier state.
void membarrier_exec_mmap(mm_struct* mm);
// A kernel thread adopts or drops an address space, or a task exits.
void membarrier_update_current_mm(mm_struct* next_mm);
long __do_sys_sched_get_priority_max(int policy);
long __do_sys_sched_get_priority_min(int policy);
long __do_sys_sched_rr_get_interval(int pid, user_timespec64 __user* interval);
long __do_sys_sched_rr_get_interval_time32(int pid, old_timespec32 __user* interval);
long __do_sys_sched_setaffinity(int pid, unsigned int len, unsigned long __user* user_mask_ptr);
long __do_sys_sched_getaffinity(int pid, unsigned int len, unsigned long __user* user_mask_ptr);
long __do_sys_sched_setattr(int pid, sched_attributes __user* uattr, unsigned int flags);
long __do_sys_sched_getattr(int pid, sched_attributes __user* uattr, unsigned int usize, unsigned int flags);

// The system-call handlers (each reads its arguments from the frame; their
// table belongs to the system-call layer).
long sys_nice(pt_regs* regs);
long sys_sched_setparam(pt_regs* regs);
long sys_sched_getparam(pt_regs* regs);
long sys_sched_setscheduler(pt_regs* regs);
long sys_sched_getscheduler(pt_regs* regs);
long sys_sched_yield(pt_regs* regs);
long sys_sched_get_priority_max(pt_regs* regs);
long sys_sched_get_priority_min(pt_regs* regs);
long sys_sched_rr_get_interval(pt_regs* regs);
long sys_sched_rr_get_interval_time32(pt_regs* regs);
long sys_sched_setaffinity(pt_regs* regs);
long sys_sched_getaffinity(pt_regs* regs);
long sys_sched_setattr(pt_regs* regs);
long sys_sched_getattr(pt_regs* regs);

// ---- Idle ------------------------------------------------------------------
[[noreturn]] void cpu_startup_entry(int state);
void do_idle();
void cpu_idle_poll_ctrl(bool enable);
void init_idle(task_struct* idle, int cpu);
// A real-time kernel thread bound to the processor lets the idle loop run in
// its place for duration_ns (timer slack latency_ns).
void play_idle_precise(u64 duration_ns, u64 latency_ns);
void arch_cpu_idle_prepare();
void arch_cpu_idle_enter();
void arch_cpu_idle_exit();
extern int cpu_idle_force_poll;

// ---- Tick, CPU time, clock, load average -----------------------------------
void scheduler_tick();
void account_process_tick(task_struct* p, int user_tick);
void account_user_time(task_struct* p, u64 cputime);
void account_system_time(task_struct* p, int hardirq_offset, u64 cputime);
void account_guest_time(task_struct* p, u64 cputime);
u64 task_sched_runtime(task_struct* p);
void cputime_adjust(task_cputime* curr, prev_cputime* prev, u64* ut, u64* st);
void task_cputime_adjusted(task_struct* p, u64* ut, u64* st);
// The times of every thread of tsk's process, live and exited, with the
// caller's running slice charged first when it belongs to that process.
void thread_group_cputime(task_struct* tsk, task_cputime* times);
// The process's times scaled to its run time, never below those reported
// before (the process's own previous pair).
void thread_group_cputime_adjusted(task_struct* p, u64* ut, u64* st);
// Raised once by sched_clock_init.
extern static_key sched_clock_running;
// The scheduler clock once sched_clock_init has run, 0 before. Inline: the
// scheduler reads it on every task switch.
inline u64 sched_clock_cpu(int)
{
    if (static_key_enabled(&sched_clock_running)) [[likely]]
        return sched_clock();
    return 0;
}
void sched_clock_init();
extern u64 cpustat[NR_STATS];
extern unsigned long avenrun[3];
extern atomic_t calc_load_tasks;
extern unsigned long calc_load_update;
void calc_global_load();
void get_avenrun(unsigned long* loads, unsigned long offset, int shift);

// ---- Task dumps ----------------------------------------------------------
// The state letter of a dump: one of "RSDTtXZPI".
char task_state_to_char(const task_struct* p);
void sched_show_task(task_struct* p);
// Dumps the tasks whose state has a bit of the mask (0: all).
void show_state_filter(unsigned int state_filter);

// ---- Start-up and settings -------------------------------------------------
void sched_init();
void sched_init_smp();
void sched_init_granularity();
extern int sysctl_sched_child_runs_first;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
extern int sched_thermal_decay_shift;
// Boot options "sched_thermal_decay_shift=", "nohlt" and "hlt".
int setup_sched_thermal_decay_shift(char* str);
// Handlers of the real-time settings: "sched_rt_period_us" and
// "sched_rt_runtime_us" (refused with -EINVAL when the runtime exceeds the
// period, -EBUSY when deadline tasks hold more; the old values then stay), and
// "sched_rr_timeslice_ms" (a value <= 0 restores 100 ms).
int sched_rt_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int sched_rr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Registration of the settings' tables under "kernel", at the late level.
int sched_core_sysctl_init();
int sched_fair_sysctl_init();
int sched_rt_sysctl_init();
int sched_dl_sysctl_init();
int cpu_idle_poll_setup(char* str);
int cpu_idle_nopoll_setup(char* str);
ORVEK_C_END

}  // namespace orvek
