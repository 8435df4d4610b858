// The process record shared by the threads of one process, the table of
// signal actions, and walks over a process's threads.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

// The host C library defines macros of some of these names; they are hidden
// here and restored at the end, so tests may include both.
#pragma push_macro("SIGHUP")
#undef SIGHUP
#pragma push_macro("SIGKILL")
#undef SIGKILL
#pragma push_macro("SIGCHLD")
#undef SIGCHLD
#pragma push_macro("SIGCONT")
#undef SIGCONT
#pragma push_macro("SIGSTOP")
#undef SIGSTOP
#pragma push_macro("_NSIG")
#undef _NSIG
#pragma push_macro("SA_NOCLDWAIT")
#undef SA_NOCLDWAIT

namespace orvek {

// The process record, shared by the threads of one process.
// TODO(interim): the signal, timer and resource-limit fields are the least
// the task subsystem needs until signals and limits exist.
struct signal_struct {
    refcount_t sigcnt;      // tasks referencing the record
    atomic_t live;          // live threads of the thread group
    int nr_threads;         // threads on thread_head
    int quick_threads;      // threads that have not begun their exit
    list_head thread_head;  // the group's threads, through task_struct::thread_node
    waitqueue_head wait_chldexit;  // waiters of the wait calls
    task_struct* next_target;
    int group_exit_code;
    int notify_count;
    task_struct* exec_task;
    int group_stop_count;
    unsigned int group_flags;  // GRP_* bits
    bool is_child_subreaper;
    bool has_child_subreaper;
    pid* pids[PIDTYPE_MAX];  // TGID, PGID and SID entries are used
    tty_struct* tty;
    u64 utime, stime, cutime, cstime, gtime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    u32 rlimits[16][2];  // soft and hard limit pairs
    short oom_score_adj, oom_score_adj_min;
    mutex cred_guard_mutex;  // serialises exec and ptrace attach
    rwsem exec_update_lock;  // held for writing while exec replaces creds and mm
};

// Indexes of the resource limits the task layer reads.
constexpr int RLIMIT_NPROC_INDEX = 6;
constexpr int RLIMIT_SIGPENDING_INDEX = 11;

constexpr unsigned int GRP_EXITING = 0x4;  // the whole group is exiting
constexpr unsigned int GRP_STOP_STOPPED = 0x1;
constexpr unsigned int GRP_STOP_CONTINUED = 0x2;
constexpr unsigned int GRP_UNKILLABLE = 0x40;

constexpr int SIGHUP = 1;
constexpr int SIGKILL = 9;
constexpr int SIGCHLD = 17;
constexpr int SIGCONT = 18;
constexpr int SIGSTOP = 19;
constexpr int _NSIG = 64;

// TODO(interim): the least of a signal action until the signal subsystem
// defines the whole record: the handler (0 default, 1 ignore) and flags.
constexpr unsigned long SIG_DFL_HANDLER = 0;
constexpr unsigned long SIG_IGN_HANDLER = 1;
constexpr unsigned long SA_NOCLDWAIT = 0x2;
struct k_sigaction {
    unsigned long handler;
    unsigned long flags;
    u64 mask;
};

// The table of signal actions, shared with CLONE_SIGHAND.
struct sighand_struct {
    refcount_t count;
    waitqueue_head signalfd_waiters;
    k_sigaction actions[_NSIG];
};

inline bool thread_group_leader(const task_struct* p) { return p->exit_signal >= 0; }
inline bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
inline task_struct* next_thread(const task_struct* p)
{
    return container_of(p->thread_group.next, task_struct, thread_group);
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
ORVEK_C_END

ORVEK_C_BEGIN
// The signal queue's cache, at start-up.
void signals_init();
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("SIGHUP")
#pragma pop_macro("SIGKILL")
#pragma pop_macro("SIGCHLD")
#pragma pop_macro("SIGCONT")
#pragma pop_macro("SIGSTOP")
#pragma pop_macro("_NSIG")
#pragma pop_macro("SA_NOCLDWAIT")
