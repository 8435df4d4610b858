// The task record, the process record and their helpers.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/current.h>
#include <orvek/arch/thread.h>
#include <orvek/compiler.h>
#include <orvek/cpumask.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/page_frag.h>
#include <orvek/posix-timers.h>
#include <orvek/rbtree.h>
#include <orvek/restart_block.h>
#include <orvek/refcount.h>
#include <orvek/sched/entity.h>
#include <orvek/signal_types.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

constexpr int TASK_COMM_LEN = 16;

// Thread-flag bits read by the CPU layer.
constexpr unsigned long TIF_SYSCALL_TRACE = 0x1;
constexpr unsigned long TIF_SIGPENDING = 0x2;
constexpr unsigned long TIF_NEED_RESCHED = 0x4;
constexpr unsigned long TIF_NOTIFY_SIGNAL = 0x8;
constexpr unsigned long TIF_SYSCALL_EMU = 0x10;
constexpr unsigned long TIF_SYSCALL_AUDIT = 0x80;
constexpr unsigned long TIF_SINGLESTEP = 0x100;
constexpr unsigned long TIF_SECCOMP = 0x400;
constexpr unsigned long TIF_RESTOREALL = 0x800;
constexpr unsigned long TIF_NOERROR = 0x1000;
constexpr unsigned long TIF_NOTIFY_RESUME = 0x2000;
constexpr unsigned long TIF_SYSCALL_TRACEPOINT = 0x8000;
constexpr unsigned long TIF_EMULATE_STACK_STORE = 0x10000;
constexpr unsigned long TIF_MEMDIE = 0x20000;  // an OOM victim: may use the memory reserves to exit

// Counts of the preemption word: preemption 0xff, soft interrupts 0xff00,
// hard interrupts 0xf0000, NMI 0xf00000.
constexpr int PREEMPT_OFFSET = 0x1;
constexpr int SOFTIRQ_OFFSET = 0x100;
constexpr int HARDIRQ_OFFSET = 0x10000;
constexpr int NMI_OFFSET = 0x100000;
constexpr int SOFTIRQ_MASK = 0xff00;
constexpr int HARDIRQ_MASK = 0xf0000;
constexpr int NMI_MASK = 0xf00000;

// At the start of every task: the preemption count (word 0; bits 8-23 count
// soft-interrupt, hard-interrupt and NMI nesting), the local flags (0x1
// napping, 0x2 sleeping, set by the idle code) and the thread-flag word,
// changed with atomic operations because interrupt handlers set its bits.
struct thread_info {
    int preempt_count;
    unsigned long local_flags;
    unsigned long flags;
};
static_assert(__builtin_offsetof(thread_info, preempt_count) == 0);

// Task flag bits (`flags`).
constexpr unsigned int PF_IDLE = 0x2;
constexpr unsigned int PF_EXITING = 0x4;
constexpr unsigned int PF_POSTCOREDUMP = 0x8;
constexpr unsigned int PF_IO_WORKER = 0x10;
constexpr unsigned int PF_WQ_WORKER = 0x20;
constexpr unsigned int PF_FORKNOEXEC = 0x40;
constexpr unsigned int PF_SUPERPRIV = 0x100;
constexpr unsigned int PF_SIGNALED = 0x400;
constexpr unsigned int PF_MEMALLOC = 0x800;  // reclaiming for its own allocation
constexpr unsigned int PF_NPROC_EXCEEDED = 0x1000;
constexpr unsigned int PF_USER_WORKER = 0x4000;
constexpr unsigned int PF_NOFREEZE = 0x8000;
constexpr unsigned int PF_KCOMPACTD = 0x10000;  // the compaction daemon
constexpr unsigned int PF_KSWAPD = 0x20000;  // the page-reclaim daemon
constexpr unsigned int PF_MEMALLOC_NOFS = 0x40000;  // allocation scope without __GFP_FS
constexpr unsigned int PF_MEMALLOC_NOIO = 0x80000;  // allocation scope without __GFP_IO and __GFP_FS
constexpr unsigned int PF_LOCAL_THROTTLE = 0x100000;  // dirty throttling looks at its own device only, and a congested node never throttles it
constexpr unsigned int PF_KTHREAD = 0x200000;
constexpr unsigned int PF_RANDOMIZE = 0x400000;  // the address-space layout is randomised
constexpr unsigned int PF_NO_SETAFFINITY = 0x04000000;
constexpr unsigned int PF_MEMALLOC_PIN = 0x10000000;  // allocation scope without __GFP_MOVABLE

// Exit states (`exit_state`).
constexpr int EXIT_DEAD = 0x10;
constexpr int EXIT_ZOMBIE = 0x20;
constexpr int EXIT_TRACE = 0x30;

struct mm_struct;  // <orvek/mm_types.h>
struct reclaim_state;  // <orvek/reclaim.h>
struct capture_control;  // <orvek/compaction.h>
struct pid;
struct cred;
struct sighand_struct;
struct nsproxy;
struct completion;
struct fs_struct;
struct nameidata;
struct files_struct;
struct sem_undo_list;
struct tty_struct;
struct io_context;
struct blk_plug;
struct bio_list;
struct kthread;
struct rt_mutex_waiter;     // <orvek/rtmutex.h>
struct robust_list_head;    // <orvek/futex.h>
struct futex_pi_state;

// PID types: a task's own id, its thread group's, its process group's and
// its session's.
enum pid_type { PIDTYPE_PID = 0, PIDTYPE_TGID = 1, PIDTYPE_PGID = 2, PIDTYPE_SID = 3, PIDTYPE_MAX = 4 };

struct signal_struct;  // <orvek/sched/signal.h>
struct rcu_callback;
using callback_head = rcu_callback;

// A wait-call status word for an exit with code (0-255) or death by a signal.
constexpr int exit_status_code(int code) { return (code & 0xff) << 8; }

// One task: a thread of a process, a kernel thread or the idle task.
struct task_struct {
    struct thread_info ti;  // first, so the task pointer is also its thread_info
    long state;
    void* stack;          // base of the kernel stack, null once freed
    refcount_t usage;     // references to the record itself
    unsigned int flags;   // PF_* bits
    unsigned long atomic_flags;  // PFA_* bits, changed with atomic operations
    unsigned int ptrace_flags;
    list_head tasks;      // in the list of thread-group leaders, headed by init_task
    mm_struct* mm;        // null for kernel threads
    mm_struct* active_mm;
    int exit_state;       // 0 alive, EXIT_ZOMBIE, EXIT_DEAD
    int exit_code;        // wait status of the exit
    int exit_signal;      // signal to the parent at death; -1 for non-leader threads
    int pdeath_signal;
    bool dumpable_at_exit;  // the space given up at exit was user-dumpable
    unsigned int personality;
    int pid;              // thread id in the initial PID namespace
    int tgid;             // thread-group id
    u32 stack_canary;
    task_struct* real_parent;  // the creator, or the reaper after re-parenting
    task_struct* tracer;       // receiver of the wait reports: real_parent while untraced
    list_head children;        // children, through their sibling
    list_head sibling;
    task_struct* group_leader;
    list_head tracees, tracee_link;
    struct pid* thread_pid;
    hlist_node pid_links[PIDTYPE_MAX];
    list_head thread_group;    // ring of the group's threads
    list_head thread_node;     // in signal->thread_head
    completion* vfork_done;
    int __user* set_child_tid;
    int __user* clear_child_tid;
    void* worker_private;      // the kernel-thread control record or a worker
    u64 start_time, start_boottime;
    const cred* ptracer_cred;
    const cred* objective_cred;   // what others see when they act on the task
    const cred* subjective_cred;  // what the task acts with
    char comm[TASK_COMM_LEN];
    fs_struct* fs;
    struct nameidata* nameidata;  // the innermost path walk in progress, or null
    files_struct* files;
    struct nsproxy* nsproxy;
    signal_struct* signal;
    sighand_struct* sighand;  // null once released
    // Signal state (kernel/signal*.cpp), guarded by the action table's lock.
    sigpending pending;         // the thread's own queue
    sigset_t blocked;
    sigset_t real_blocked;      // blocked while sigtimedwait unblocked its set
    sigset_t saved_sigmask;     // restored after delivery when restore_sigmask
    bool restore_sigmask;
    unsigned long altstack_sp;  // the alternate signal stack
    unsigned long altstack_size;
    unsigned int altstack_flags;
    unsigned long job_control;  // stop signal and JOB_* bits
    kernel_siginfo* stop_siginfo;
    unsigned long ptrace_event_msg;
    callback_head* task_works;  // newest first; work_exited once closed
    u64 parent_exec_id, self_exec_id;
    struct sem_undo_list* sysvsem_undo_list;  // System V semaphore undo list, or null (ipc/sem.cpp)
    list_head sysvshm_list;  // System V segments this task created (ipc/shm.cpp); null links: none yet
    struct io_context* io_context;
    struct blk_plug* plug;           // the active block plug, or null
    struct bio_list* bio_list;       // the pair of lists while inside bio submission
    unsigned long min_flt, maj_flt;
    // Room for the callback record that frees the task after a grace
    // period (an rcu_head, placed here by the release path).
    alignas(void*) unsigned char rcu[2 * sizeof(void*)];
    refcount_t rcu_users;
    int pagefault_disabled;
    arch_thread_state thread;  // the architecture's record (<orvek/arch/thread.h>)
    // References on the kernel stack, which stays while any reader of the
    // task's frame holds one.
    refcount_t stack_refcount;

    // Scheduling state (kernel/sched/).
    long saved_state;  // a state set aside while the task waits for something else
    int on_rq;         // 0 not queued, 1 queued
    int prio;          // effective: -1 deadline, 0-99 real-time, 100-139 fair
    int static_prio;   // 120 + nice
    int normal_prio;   // prio without boosting
    unsigned int rt_priority;
    sched_entity se;
    sched_rt_entity rt;
    sched_dl_entity dl;
    const struct sched_class* sched_class;
    unsigned int policy;
    // The CPUs the task may run on: cpus_ptr points at its own cpus_mask;
    // user_cpus_ptr, a mask the user asked for beside it, stays null here.
    const cpumask* cpus_ptr;
    cpumask* user_cpus_ptr;
    cpumask cpus_mask;
    unsigned int sched_reset_on_fork : 1;
    unsigned int sched_contributes_to_load : 1;
    unsigned int in_iowait : 1;
    unsigned int in_execve : 1;  // between the open of a program and the end of its exec
    unsigned int in_eventfd : 1;  // inside the wake-up of an eventfd; a nested signal is refused
    // A fault whose pages the LRU may treat as reused. A byte of its own,
    // set and cleared by plain stores around each fault, without a
    // read-modify-write of the bits beside it.
    bool in_lru_fault;
    struct reclaim_state* reclaim_state;  // credited with pages freed while reclaiming, or null
    struct capture_control* capture_control;  // a direct compaction's slot for a block freed meanwhile, or null
    unsigned long nvcsw, nivcsw;  // voluntary and involuntary switches
    wake_q_node wake_q;
    task_struct* pi_top_task;
    u64 timer_slack_ns;
    u64 default_timer_slack_ns;
    // Tick-sampled CPU time, ns, and the last adjusted pair reported.
    u64 utime, stime, gtime;
    prev_cputime prev_cputime_;
    // The restart record of an interrupted sleeping system call.
    struct restart_block restart_block;

    // RCU Tasks Trace (kernel/rcu/tasks.cpp): the read-section nesting (a
    // reader leaving its outermost section briefly stores INT_MIN plus the
    // new count), the CPU of an outstanding inspection or -1, the pending
    // word (byte 0 blocked, byte 1 need-qs, read and exchanged as a whole),
    // and the links of the grace period's holdout and blocked lists.
    int trace_nesting;
    int trace_ipi_cpu;
    union {
        struct {
            u8 blocked;
            u8 need_qs;
            u8 pad[2];
        } b;
        u32 s;
    } trace_special;
    list_head trace_holdout_link;
    list_head trace_blocked_link;
    int trace_blocked_cpu;
    // The thread's CPU timers (kernel/time/), under its process's signal lock.
    struct posix_cputimers posix_cputimers;

    // Priority inheritance (kernel/locking/rtmutex.cpp), changed with
    // interrupts off: the top waiters of the RT mutexes the task owns, in
    // waiter order, and the waiter the task is blocked on.
    rb_root_cached pi_waiters;
    struct rt_mutex_waiter* pi_blocked_on;
    // Futexes (kernel/futex/): the registered robust-list head, the PI
    // states the task owns, one spare PI state, the mutex held during the
    // exit and exec clean-up and the task's futex exit state.
    struct robust_list_head __user* robust_list;
    list_head pi_state_list;
    struct futex_pi_state* pi_state_cache;
    struct mutex futex_exit_mutex;  // held for the whole clean-up; PI lockers that find the task exiting wait on it
    // Changed by the task's own clean-up under futex_exit_mutex, but for
    // the last DEAD of a fault in the clean-up, set after the unlock.
    unsigned int futex_state;
    // Dirty-page throttling (mm/page-writeback.cpp): pages dirtied since
    // the last check, the budget before the next one, and the end of the
    // task's virtual pause time (0: none).
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;
    // Splicing (fs/splice.cpp): the private pipe of direct file-to-file
    // transfers, made on first use and freed at exit.
    struct pipe_info* splice_pipe;
    // Sending (net/core/sock_mem.cpp): the page fragment that the sockets
    // allowed to (sk_use_task_frag) copy their data into while this task
    // sends through them; never inherited, its page dropped at exit. Only
    // the task itself touches it, from process context.
    sock_page_frag task_frag;
    // The OOM killer (mm/oom_kill.cpp): the timer that hands a victim to
    // the reaper, and the link of the reaper's queue (interrupts disabled).
    timer oom_reaper_timer;
    task_struct* oom_reaper_list;
    // The task's BPF task storage (kernel/bpf/bpf_task_storage.cpp), or
    // null; published with a compare-and-exchange, freed with the task.
    struct bpf_local_storage* bpf_storage;
    // The run context of the BPF program this task is running, or null
    // (kernel/bpf/core.cpp): set around test runs, trampolines and
    // iterator runs, so code a program calls knows it runs inside one.
    struct bpf_run_ctx* bpf_ctx;
};

ORVEK_C_BEGIN
extern task_struct init_task;
ORVEK_C_END

ORVEK_C_BEGIN
// Stack references (a reference is taken only while the count is not 0) and
// the scheduler's off-CPU wait: a non-zero switch count while the task is
// off the processor in match_state, 0 when its state changed.
bool try_get_task_stack(task_struct* task);
void put_task_stack(task_struct* task);
unsigned long wait_task_inactive(task_struct* task, long match_state);
ORVEK_C_END

ORVEK_C_BEGIN
// True when no other task shares the current task's address space.
bool current_is_single_threaded();
ORVEK_C_END

inline thread_info* current_thread_info() { return &current->ti; }
// Marks the running system call's return value as a success even when it
// lies in the error range (a negative process-group owner, a position in
// the upper half of the address space).
inline void force_successful_syscall_return()
{
    fetch_or(&current->ti.flags, TIF_NOERROR);
}

ORVEK_C_BEGIN
// The scheduler's half of a new task's first run: called by the architecture's
// first-return path with the task that ran before it.
void schedule_tail(task_struct* prev);
ORVEK_C_END

// Whether two tasks are threads of one process (share its signal state).
inline bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }
// Whether a task has not yet been released (still has its pid).
inline bool task_alive(const task_struct* t) { return t->thread_pid != nullptr; }

}  // namespace orvek
