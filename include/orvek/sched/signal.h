// The process record shared by the threads of one process, the table of
// signal actions, and walks over a process's threads.
#pragma once

#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/posix-timers.h>
#include <orvek/refcount.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/wait.h>


ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

struct core_dump_rendezvous;

// The process record, shared by the threads of one process.
struct signal_struct {
    refcount_t sigcnt;      // tasks referencing the record
    atomic_t live;          // live threads of the thread group
    int nr_threads;         // threads on thread_head
    int quick_threads;      // threads that have not begun their exit
    list_head thread_head;  // the group's threads, through task_struct::thread_node
    waitqueue_head wait_chldexit;  // waiters of the wait calls
    // Signal state, guarded by the action table's lock.
    task_struct* next_target;   // where the search for a group signal's receiver starts
    sigpending shared_pending;  // signals sent to the whole group
    list_head fork_collectors;  // fork_signal_collector records of forking threads
    core_dump_rendezvous* core_dump_state;  // the dump being written, or null
    int group_exit_code;        // exit code, or the stop signal of a group stop
    int notify_count;
    task_struct* exec_task;
    int group_stop_count;
    unsigned int group_flags;  // GRP_* bits
    bool is_child_subreaper;
    bool has_child_subreaper;
    bool leader;  // the process leads its session
    pid* pids[PIDTYPE_MAX];  // TGID, PGID and SID entries are used
    tty_struct* tty;        // the controlling terminal, with a tty reference
    pid* tty_old_pgrp;      // a leader's foreground group after its terminal hung up
    u64 utime, stime, cutime, cstime, gtime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    prev_cputime prev_cputime_;  // the process times last reported (thread_group_cputime_adjusted)
    u32 rlimits[16][2];  // soft and hard limit pairs, read and written without a lock
    // Timers (kernel/time/), guarded by the action table's lock.
    list_head posix_timers;            // the process's POSIX timers
    unsigned int next_posix_timer_id;  // the id the next timer tries first
    hrtimer real_timer;                // ITIMER_REAL: monotonic, relative, it_real_fn
    ktime_t real_incr;                 // its period, 0 for a single shot
    cpu_itimer it[2];                  // ITIMER_PROF (0) and ITIMER_VIRTUAL (1)
    thread_group_cputimer cputimer;    // the process sums, while its timers run
    struct posix_cputimers posix_cputimers;  // the process's CPU timers and limits
    short oom_score_adj, oom_score_adj_min;
    bool oom_flag_origin;  // the process asked to be the OOM killer's first choice
    mm_struct* oom_mm;     // the address space of its first OOM marking, with a refs count
    mutex cred_guard_mutex;  // serialises exec and ptrace attach
    rwsem exec_update_lock;  // held for writing while exec replaces creds and mm
};

// Indexes of the resource limits.
constexpr int RLIMIT_CPU_INDEX = 0;
constexpr int RLIMIT_FSIZE_INDEX = 1;
constexpr int RLIMIT_DATA_INDEX = 2;
constexpr int RLIMIT_STACK_INDEX = 3;
constexpr int RLIMIT_CORE_INDEX = 4;
constexpr int RLIMIT_RSS_INDEX = 5;
constexpr int RLIMIT_NPROC_INDEX = 6;
constexpr int RLIMIT_NOFILE_INDEX = 7;
constexpr int RLIMIT_MEMLOCK_INDEX = 8;
constexpr int RLIMIT_AS_INDEX = 9;
constexpr int RLIMIT_LOCKS_INDEX = 10;
constexpr int RLIMIT_SIGPENDING_INDEX = 11;
constexpr int RLIMIT_MSGQUEUE_INDEX = 12;
constexpr int RLIMIT_NICE_INDEX = 13;
constexpr int RLIMIT_RTPRIO_INDEX = 14;
constexpr int RLIMIT_RTTIME_INDEX = 15;
// A limit of all ones is no limit.
constexpr u32 RLIM_INFINITY_VALUE = 0xffffffffu;

constexpr unsigned int GRP_STOP_STOPPED = 0x01;    // a group stop has completed
constexpr unsigned int GRP_STOP_CONTINUED = 0x02;  // continued since, not yet reported by wait
constexpr unsigned int GRP_EXITING = 0x04;         // the whole group is exiting
constexpr unsigned int GRP_CLD_STOPPED = 0x10;     // the parent is yet to hear of the stop
constexpr unsigned int GRP_CLD_CONTINUED = 0x20;   // the parent is yet to hear of the continue
constexpr unsigned int GRP_UNKILLABLE = 0x40;      // a namespace init: default-fatal signals are ignored
constexpr unsigned int GRP_STOP_MASK = 0x33;

// The table of signal actions, shared with CLONE_SIGHAND.
struct sighand_struct {
    refcount_t count;
    waitqueue_head signalfd_waiters;
    k_sigaction actions[_NSIG];
};

// The scheduler's charge of run time to the process sum. The test is inline:
// most processes run no CPU timers, and every charge makes it.
inline void account_group_exec_runtime(task_struct* tsk, u64 ns)
{
    if (READ_ONCE(tsk->signal->posix_cputimers.timers_active) && tsk->sighand)
        account_group_exec_runtime_add(tsk, ns);
}

inline bool thread_group_leader(const task_struct* p) { return p->exit_signal >= 0; }
inline bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
inline task_struct* next_thread(const task_struct* p)
{
    return container_of(p->thread_group.next, task_struct, thread_group);
}
// Has the current system call run again from its start: the signal check on
// the way out finds a signal pending and rewinds the call, so the caller
// never sees the code.
inline int restart_syscall()
{
    fetch_or(&current->ti.flags, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

// Iterates t over every thread of p's process (through the process record).
#define for_each_thread(p, t)                                                                      \
    for (::orvek::list_head* __pos = (p)->signal->thread_head.next;                                \
         __pos != &(p)->signal->thread_head &&                                                     \
         ((t) = container_of(__pos, ::orvek::task_struct, thread_node), true);                     \
         __pos = __pos->next)

ORVEK_C_BEGIN
extern signal_struct init_signals;
extern sighand_struct init_sighand;
// Drops a reference on an action table; the last frees it.
void __cleanup_sighand(sighand_struct* sighand);
// An uninitialised action table from its cache (its wait queue made), or
// null.
sighand_struct* sighand_alloc();
ORVEK_C_END

}  // namespace orvek

ORVEK_RESTORE_SIGNAL_MACROS

