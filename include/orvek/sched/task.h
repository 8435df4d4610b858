// Task creation, references and exit: fork and clone, kernel threads, the
// task record's lifetime, exit and the wait calls.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/types.h>

// The host C library defines macros of some of these names; they are hidden
// here and restored at the end, so tests may include both.
#pragma push_macro("CLD_CONTINUED")
#undef CLD_CONTINUED
#pragma push_macro("CLD_DUMPED")
#undef CLD_DUMPED
#pragma push_macro("CLD_EXITED")
#undef CLD_EXITED
#pragma push_macro("CLD_KILLED")
#undef CLD_KILLED
#pragma push_macro("CLD_STOPPED")
#undef CLD_STOPPED
#pragma push_macro("CLD_TRAPPED")
#undef CLD_TRAPPED
#pragma push_macro("CLONE_ARGS_SIZE_VER0")
#undef CLONE_ARGS_SIZE_VER0
#pragma push_macro("CLONE_ARGS_SIZE_VER2")
#undef CLONE_ARGS_SIZE_VER2
#pragma push_macro("CLONE_CHILD_CLEARTID")
#undef CLONE_CHILD_CLEARTID
#pragma push_macro("CLONE_CHILD_SETTID")
#undef CLONE_CHILD_SETTID
#pragma push_macro("CLONE_CLEAR_SIGHAND")
#undef CLONE_CLEAR_SIGHAND
#pragma push_macro("CLONE_DETACHED")
#undef CLONE_DETACHED
#pragma push_macro("CLONE_FILES")
#undef CLONE_FILES
#pragma push_macro("CLONE_FS")
#undef CLONE_FS
#pragma push_macro("CLONE_INTO_CGROUP")
#undef CLONE_INTO_CGROUP
#pragma push_macro("CLONE_IO")
#undef CLONE_IO
#pragma push_macro("CLONE_NEWCGROUP")
#undef CLONE_NEWCGROUP
#pragma push_macro("CLONE_NEWIPC")
#undef CLONE_NEWIPC
#pragma push_macro("CLONE_NEWNET")
#undef CLONE_NEWNET
#pragma push_macro("CLONE_NEWNS")
#undef CLONE_NEWNS
#pragma push_macro("CLONE_NEWPID")
#undef CLONE_NEWPID
#pragma push_macro("CLONE_NEWTIME")
#undef CLONE_NEWTIME
#pragma push_macro("CLONE_NEWUSER")
#undef CLONE_NEWUSER
#pragma push_macro("CLONE_NEWUTS")
#undef CLONE_NEWUTS
#pragma push_macro("CLONE_PARENT")
#undef CLONE_PARENT
#pragma push_macro("CLONE_PARENT_SETTID")
#undef CLONE_PARENT_SETTID
#pragma push_macro("CLONE_PIDFD")
#undef CLONE_PIDFD
#pragma push_macro("CLONE_PTRACE")
#undef CLONE_PTRACE
#pragma push_macro("CLONE_SETTLS")
#undef CLONE_SETTLS
#pragma push_macro("CLONE_SIGHAND")
#undef CLONE_SIGHAND
#pragma push_macro("CLONE_SYSVSEM")
#undef CLONE_SYSVSEM
#pragma push_macro("CLONE_THREAD")
#undef CLONE_THREAD
#pragma push_macro("CLONE_UNTRACED")
#undef CLONE_UNTRACED
#pragma push_macro("CLONE_VFORK")
#undef CLONE_VFORK
#pragma push_macro("CLONE_VM")
#undef CLONE_VM
#pragma push_macro("CSIGNAL")
#undef CSIGNAL
#pragma push_macro("P_ALL")
#undef P_ALL
#pragma push_macro("P_PGID")
#undef P_PGID
#pragma push_macro("P_PID")
#undef P_PID
#pragma push_macro("P_PIDFD")
#undef P_PIDFD
#pragma push_macro("WCONTINUED")
#undef WCONTINUED
#pragma push_macro("WEXITED")
#undef WEXITED
#pragma push_macro("WNOHANG")
#undef WNOHANG
#pragma push_macro("WNOWAIT")
#undef WNOWAIT
#pragma push_macro("WSTOPPED")
#undef WSTOPPED
#pragma push_macro("WUNTRACED")
#undef WUNTRACED
#pragma push_macro("__WALL")
#undef __WALL
#pragma push_macro("__WCLONE")
#undef __WCLONE
#pragma push_macro("__WNOTHREAD")
#undef __WNOTHREAD

namespace orvek {

struct rusage;
struct pt_regs;

// Clone flags.
constexpr unsigned long CSIGNAL = 0x000000ff;
constexpr unsigned long CLONE_VM = 0x00000100;
constexpr unsigned long CLONE_FS = 0x00000200;
constexpr unsigned long CLONE_FILES = 0x00000400;
constexpr unsigned long CLONE_SIGHAND = 0x00000800;
constexpr unsigned long CLONE_PIDFD = 0x00001000;
constexpr unsigned long CLONE_PTRACE = 0x00002000;
constexpr unsigned long CLONE_VFORK = 0x00004000;
constexpr unsigned long CLONE_PARENT = 0x00008000;
constexpr unsigned long CLONE_THREAD = 0x00010000;
constexpr unsigned long CLONE_NEWNS = 0x00020000;
constexpr unsigned long CLONE_SYSVSEM = 0x00040000;
constexpr unsigned long CLONE_SETTLS = 0x00080000;
constexpr unsigned long CLONE_PARENT_SETTID = 0x00100000;
constexpr unsigned long CLONE_CHILD_CLEARTID = 0x00200000;
constexpr unsigned long CLONE_DETACHED = 0x00400000;
constexpr unsigned long CLONE_UNTRACED = 0x00800000;
constexpr unsigned long CLONE_CHILD_SETTID = 0x01000000;
constexpr unsigned long CLONE_NEWCGROUP = 0x02000000;
constexpr unsigned long CLONE_NEWUTS = 0x04000000;
constexpr unsigned long CLONE_NEWIPC = 0x08000000;
constexpr unsigned long CLONE_NEWUSER = 0x10000000;
constexpr unsigned long CLONE_NEWPID = 0x20000000;
constexpr unsigned long CLONE_NEWNET = 0x40000000;
constexpr unsigned long CLONE_IO = 0x80000000;
constexpr u64 CLONE_CLEAR_SIGHAND = 0x100000000ull;
constexpr u64 CLONE_INTO_CGROUP = 0x200000000ull;
constexpr unsigned long CLONE_NEWTIME = 0x00000080;

// One creation request.
struct kernel_clone_args {
    u64 flags;
    int __user* pidfd;
    int __user* child_tid;
    int __user* parent_tid;
    const char* name;
    int exit_signal;
    u32 kthread : 1;
    u32 io_thread : 1;
    u32 user_worker : 1;
    u32 no_files : 1;
    unsigned long stack;  // the new user stack pointer, 0 to keep the parent's
    unsigned long stack_size;
    unsigned long tls;
    int* set_tid;
    size_t set_tid_size;
    int cgroup;
    int idle;
    int (*fn)(void*);  // start function of kernel and user-mode threads
    void* fn_arg;
};

// The user record of clone3, big-endian 64-bit fields.
struct clone_args {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
static_assert(sizeof(clone_args) == 88);
constexpr size_t CLONE_ARGS_SIZE_VER0 = 64;
constexpr size_t CLONE_ARGS_SIZE_VER2 = 88;
constexpr int MAX_PID_NS_LEVEL = 32;

// Wait options.
constexpr int WNOHANG = 0x1;
constexpr int WUNTRACED = 0x2;
constexpr int WSTOPPED = WUNTRACED;
constexpr int WEXITED = 0x4;
constexpr int WCONTINUED = 0x8;
constexpr int WNOWAIT = 0x01000000;
constexpr int __WNOTHREAD = 0x20000000;
constexpr int __WALL = 0x40000000;
constexpr int __WCLONE = int(0x80000000u);
// waitid id types and child-event codes.
constexpr int P_ALL = 0, P_PID = 1, P_PGID = 2, P_PIDFD = 3;
constexpr int CLD_EXITED = 1, CLD_KILLED = 2, CLD_DUMPED = 3, CLD_TRAPPED = 4, CLD_STOPPED = 5, CLD_CONTINUED = 6;

struct waitid_info {
    int pid;
    u32 uid;
    int status;
    int cause;
};

constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

ORVEK_C_BEGIN
extern int nr_threads;
// Thread-group leaders: raised at fork, lowered when the group is reaped.
extern int process_counts;
extern unsigned long total_forks;
extern int max_threads;
// Core-dump filter bits of address spaces made by tasks without one.
extern unsigned long default_dump_filter;
int coredump_filter_setup(char* s);

void fork_init();
// Sets max_threads for a machine of that many RAM pages, and the boot
// process's thread and pending-signal limits to half of it.
void set_max_threads(unsigned long pages);
long ksys_unshare(unsigned long unshare_flags);
long __do_sys_set_tid_address(int __user* tidptr);
// Gives the current task a private copy of its descriptor table if it shares
// one: 0 or a negative error.
int unshare_files();
// Depth-first walk over the descendants of top's process: the visitor's 0
// goes on to the next child, a positive result descends into that child's
// process, a negative one ends the walk.
using proc_visitor = int (*)(task_struct* p, void* data);
void walk_process_tree(task_struct* top, proc_visitor visitor, void* data);
void proc_caches_init();
int nr_processes();
struct ctl_table;
// The handler of the sysctl "threads-max".
int sysctl_max_threads(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

void free_task(task_struct* tsk);
void __put_task_struct(task_struct* t);
// An RCU callback on the task's rcu record: the last usage reference's
// release after a grace period.
void __put_task_struct_rcu_cb(rcu_callback* rhp);
void put_task_struct_rcu_user(task_struct* task);
// The lowest word of the task's kernel stack, where the end marker lies.
inline unsigned long* end_of_stack(task_struct* t) { return static_cast<unsigned long*>(t->stack); }
void set_task_stack_end_magic(task_struct* tsk);
void exit_task_stack_account(task_struct* tsk);

// A new task, not yet started; an error pointer on failure.
task_struct* copy_process(pid* p, int trace, int node, kernel_clone_args* args);
// Creates and starts a task: its number in the caller's namespace or an error.
long kernel_clone(kernel_clone_args* args);
int kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags);
// The idle task of a CPU, made from the caller and handed to the scheduler;
// an error pointer on failure.
task_struct* fork_idle(int cpu);
int user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
// The legacy clone with its arguments in the board's order.
long __do_sys_clone(unsigned long clone_flags, unsigned long newsp, int __user* parent_tidptr, unsigned long tls,
                    int __user* child_tidptr);
long __do_sys_clone3(clone_args __user* uargs, size_t size);
// Checks and converts a clone3 record already in kernel memory (size bytes).
int copy_clone_args_from_kernel(kernel_clone_args* kargs, const void* uargs, size_t size, int* kset_tid);
bool clone3_args_valid(kernel_clone_args* kargs);

[[noreturn]] void do_exit(long code);
[[noreturn]] void do_group_exit(int exit_code);
// Ends the current task after an oops; the oops_limit-th oops (0: none)
// panics.
[[noreturn]] void make_task_dead(int signr);
extern atomic_t oops_count;
extern unsigned oops_limit;
// Adds the read-only "oops_count" to /sys/kernel.
int kernel_exit_sysfs_init();
void release_task(task_struct* p);
long kernel_wait4(int upid, int* stat_addr, int options, rusage* ru);
long kernel_waitid(int which, int upid, waitid_info* infop, int options, rusage* ru);
int kernel_wait(int pid, int* stat);
long __do_sys_wait4(int upid, int __user* stat_addr, int options, void __user* ru);
// waitid with its user siginfo (128 bytes, of which the first six words
// are written).
long __do_sys_waitid(int which, int upid, void __user* infop, int options, void __user* ru);
bool thread_group_exited(pid* p);
void __wake_up_parent(task_struct* p, task_struct* parent);
bool is_current_pgrp_orphaned();

// The system-call handlers (each reads its arguments from the frame).
long sys_fork(pt_regs* regs);
long sys_vfork(pt_regs* regs);
long sys_clone(pt_regs* regs);
long sys_clone3(pt_regs* regs);
long sys_unshare(pt_regs* regs);
long sys_set_tid_address(pt_regs* regs);
long sys_exit(pt_regs* regs);
long sys_exit_group(pt_regs* regs);
long sys_waitpid(pt_regs* regs);
long sys_wait4(pt_regs* regs);
long sys_waitid(pt_regs* regs);

ORVEK_C_END

// Platform hooks of the task cache's creation and of a task record's
// release; neither target needs them.
inline void arch_task_cache_init() {}
inline void arch_release_task_struct(task_struct*) {}

inline void get_task_struct(task_struct* t) { refcount_inc(&t->usage); }
inline void put_task_struct(task_struct* t)
{
    if (refcount_dec_and_test(&t->usage))
        __put_task_struct(t);
}

ORVEK_C_BEGIN
// The cache of kernel stacks, set up before fork_init.
void thread_stack_cache_init();
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("CLD_CONTINUED")
#pragma pop_macro("CLD_DUMPED")
#pragma pop_macro("CLD_EXITED")
#pragma pop_macro("CLD_KILLED")
#pragma pop_macro("CLD_STOPPED")
#pragma pop_macro("CLD_TRAPPED")
#pragma pop_macro("CLONE_ARGS_SIZE_VER0")
#pragma pop_macro("CLONE_ARGS_SIZE_VER2")
#pragma pop_macro("CLONE_CHILD_CLEARTID")
#pragma pop_macro("CLONE_CHILD_SETTID")
#pragma pop_macro("CLONE_CLEAR_SIGHAND")
#pragma pop_macro("CLONE_DETACHED")
#pragma pop_macro("CLONE_FILES")
#pragma pop_macro("CLONE_FS")
#pragma pop_macro("CLONE_INTO_CGROUP")
#pragma pop_macro("CLONE_IO")
#pragma pop_macro("CLONE_NEWCGROUP")
#pragma pop_macro("CLONE_NEWIPC")
#pragma pop_macro("CLONE_NEWNET")
#pragma pop_macro("CLONE_NEWNS")
#pragma pop_macro("CLONE_NEWPID")
#pragma pop_macro("CLONE_NEWTIME")
#pragma pop_macro("CLONE_NEWUSER")
#pragma pop_macro("CLONE_NEWUTS")
#pragma pop_macro("CLONE_PARENT")
#pragma pop_macro("CLONE_PARENT_SETTID")
#pragma pop_macro("CLONE_PIDFD")
#pragma pop_macro("CLONE_PTRACE")
#pragma pop_macro("CLONE_SETTLS")
#pragma pop_macro("CLONE_SIGHAND")
#pragma pop_macro("CLONE_SYSVSEM")
#pragma pop_macro("CLONE_THREAD")
#pragma pop_macro("CLONE_UNTRACED")
#pragma pop_macro("CLONE_VFORK")
#pragma pop_macro("CLONE_VM")
#pragma pop_macro("CSIGNAL")
#pragma pop_macro("P_ALL")
#pragma pop_macro("P_PGID")
#pragma pop_macro("P_PID")
#pragma pop_macro("P_PIDFD")
#pragma pop_macro("WCONTINUED")
#pragma pop_macro("WEXITED")
#pragma pop_macro("WNOHANG")
#pragma pop_macro("WNOWAIT")
#pragma pop_macro("WSTOPPED")
#pragma pop_macro("WUNTRACED")
#pragma pop_macro("__WALL")
#pragma pop_macro("__WCLONE")
#pragma pop_macro("__WNOTHREAD")
