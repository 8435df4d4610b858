// The boot task, task 0: it runs start-up and then becomes the idle task.
// Its 8 KB kernel stack is the first thing in the section of the initial
// task. Its process record, action table and credentials are static too.
#include <orvek/cred.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs_struct.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>

namespace orvek {

// The records of the boot task are built at compile time, since no allocator or fork has run when
// it starts. They point at one another: init_task names init_signals and init_sighand, and
// init_signals names init_task as the one member of its thread list. List heads that point at
// themselves are empty lists, and the counts start at values that already include the boot task.
// The stack is aligned to its own size, so rounding down an address inside it gives its base.
ORVEK_C_BEGIN
ORVEK_INIT_TASK_DATA alignas(THREAD_SIZE) unsigned char init_thread_union[THREAD_SIZE];
ORVEK_C_END

signal_struct init_signals = {
    .sigcnt = {{1}},
    .live = {1},
    .nr_threads = 1,
    .quick_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .next_target = &init_task,
    .shared_pending = {.list = {&init_signals.shared_pending.list, &init_signals.shared_pending.list}, .signal = {}},
    .fork_collectors = {&init_signals.fork_collectors, &init_signals.fork_collectors},
    .pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
    // The limits every process inherits; RLIMIT_NPROC and RLIMIT_SIGPENDING
    // are set at boot from the thread maximum.
    .rlimits = {{RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE},   // CPU
                {RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE},   // FSIZE
                {RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE},   // DATA
                {8388608, RLIM_INFINITY_VALUE},               // STACK
                {0, RLIM_INFINITY_VALUE},                     // CORE
                {RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE},   // RSS
                {0, 0},                                       // NPROC
                {1024, 4096},                                 // NOFILE
                {8388608, 8388608},                           // MEMLOCK
                {RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE},   // AS
                {RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE},   // LOCKS
                {0, 0},                                       // SIGPENDING
                {819200, 819200},                             // MSGQUEUE
                {0, 0},                                       // NICE
                {0, 0},                                       // RTPRIO
                {RLIM_INFINITY_VALUE, RLIM_INFINITY_VALUE}},  // RTTIME
    .posix_timers = {&init_signals.posix_timers, &init_signals.posix_timers},
    .posix_cputimers = {.bases = {{CPUTIMER_NONE, {}}, {CPUTIMER_NONE, {}}, {CPUTIMER_NONE, {}}},
                        .timers_active = 0,
                        .expiry_active = 0},
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
    .exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

// The count of 1 stands for init_task, whose sighand field points here. The empty action table is
// all zero. The wait queue's initializer is given its own member because an empty queue head has
// to hold its own address, which also means that this record cannot simply be copied byte for
// byte.
sighand_struct init_sighand = {
    .count = {{1}},
    .signalfd_waiters = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_waiters),
    .actions = {},
};

// With no creator, the task is its own parent, tracer and group leader, so a walk up the parents
// must stop when it reaches a task that is its own parent. thread_node and
// init_signals.thread_head point at each other and form a ring of one thread. Each pid link has no
// successor and points back at the matching list head in init_struct_pid. The mask 1ul has bit 0
// alone, so the task may run on CPU 0 only, and cpus_ptr refers to the mask inside this same
// record. A copy of the record would still point here, so such links need setting anew.
task_struct init_task = {
    .ti = {.preempt_count = 0, .local_flags = 0, .flags = 0},
    .state = 0,
    .stack = init_thread_union,
    .usage = {{2}},
    .flags = PF_KTHREAD,
    .tasks = {&init_task.tasks, &init_task.tasks},
    .exit_signal = 0,
    .pid = 0,
    .tgid = 0,
    .real_parent = &init_task,
    .tracer = &init_task,
    .children = {&init_task.children, &init_task.children},
    .sibling = {&init_task.sibling, &init_task.sibling},
    .group_leader = &init_task,
    .tracees = {&init_task.tracees, &init_task.tracees},
    .tracee_link = {&init_task.tracee_link, &init_task.tracee_link},
    .thread_pid = &init_struct_pid,
    .pid_links = {{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first},
                  {nullptr, &init_struct_pid.tasks[PIDTYPE_TGID].first},
                  {nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first},
                  {nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}},
    .thread_group = {&init_task.thread_group, &init_task.thread_group},
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .objective_cred = &boot_cred,
    .subjective_cred = &boot_cred,
    .comm = "swapper",
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {.list = {&init_task.pending.list, &init_task.pending.list}, .signal = {}},
    .rcu_users = {{1}},
    .thread = {},
    .stack_refcount = REFCOUNT_INIT(1),
    .prio = 120,
    .static_prio = 120,
    .normal_prio = 120,
    .cpus_ptr = &init_task.cpus_mask,
    .cpus_mask = {{1ul}},
    .restart_block = {.fn = do_no_restart_syscall, .nanosleep = {}, .futex = {}},
    .trace_nesting = 0,
    .trace_ipi_cpu = -1,
    .trace_special = {},
    .trace_holdout_link = {&init_task.trace_holdout_link, &init_task.trace_holdout_link},
    .trace_blocked_link = {&init_task.trace_blocked_link, &init_task.trace_blocked_link},
    .trace_blocked_cpu = 0,
    .posix_cputimers = {.bases = {{CPUTIMER_NONE, {}}, {CPUTIMER_NONE, {}}, {CPUTIMER_NONE, {}}},
                        .timers_active = 0,
                        .expiry_active = 0},
    .pi_waiters = RB_ROOT_CACHED,
    .pi_state_list = {&init_task.pi_state_list, &init_task.pi_state_list},
    .futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
    .futex_state = 0,
};
// Gives modules access to the record by name, for example as a fixed starting point for walking
// the tasks list, whose ring begins with this task.
EXPORT_SYMBOL(init_task);

}  // namespace orvek
