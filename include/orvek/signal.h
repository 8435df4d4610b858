// Signals: set operations, the classes of signals, the send operations, the
// delivery loop and job control, and the signal system calls. The records
// themselves are in <orvek/signal_types.h>, the process-wide fields in
// <orvek/sched/signal.h>.
//
// All signal state of a thread group is guarded by its action table's lock,
// which on this single-processor build is interrupt disabling.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sched.h>
#include <orvek/signal_types.h>
#include <orvek/signum.h>
#include <orvek/types.h>

// The host C library defines macros of some of these names; they are hidden
// here and restored at the end, so tests may include both.
#pragma push_macro("SA_NOCLDSTOP")
#undef SA_NOCLDSTOP
#pragma push_macro("SA_NOCLDWAIT")
#undef SA_NOCLDWAIT
#pragma push_macro("SA_SIGINFO")
#undef SA_SIGINFO
#pragma push_macro("SA_EXPOSE_TAGBITS")
#undef SA_EXPOSE_TAGBITS
#pragma push_macro("SA_RESTORER")
#undef SA_RESTORER
#pragma push_macro("SA_ONSTACK")
#undef SA_ONSTACK
#pragma push_macro("SA_RESTART")
#undef SA_RESTART
#pragma push_macro("SA_NODEFER")
#undef SA_NODEFER
#pragma push_macro("SA_RESETHAND")
#undef SA_RESETHAND
#pragma push_macro("SI_USER")
#undef SI_USER
#pragma push_macro("SI_KERNEL")
#undef SI_KERNEL
#pragma push_macro("SI_QUEUE")
#undef SI_QUEUE
#pragma push_macro("SI_TIMER")
#undef SI_TIMER
#pragma push_macro("SI_MESGQ")
#undef SI_MESGQ
#pragma push_macro("SI_ASYNCIO")
#undef SI_ASYNCIO
#pragma push_macro("SI_SIGIO")
#undef SI_SIGIO
#pragma push_macro("SI_TKILL")
#undef SI_TKILL
#pragma push_macro("SI_DETHREAD")
#undef SI_DETHREAD
#pragma push_macro("SI_ASYNCNL")
#undef SI_ASYNCNL
#pragma push_macro("SS_ONSTACK")
#undef SS_ONSTACK
#pragma push_macro("SS_DISABLE")
#undef SS_DISABLE
#pragma push_macro("SS_AUTODISARM")
#undef SS_AUTODISARM
#pragma push_macro("MINSIGSTKSZ")
#undef MINSIGSTKSZ
#pragma push_macro("SIG_BLOCK")
#undef SIG_BLOCK
#pragma push_macro("SIG_UNBLOCK")
#undef SIG_UNBLOCK
#pragma push_macro("SIG_SETMASK")
#undef SIG_SETMASK
#pragma push_macro("SIG_DFL")
#undef SIG_DFL
#pragma push_macro("SIG_IGN")
#undef SIG_IGN
#pragma push_macro("sigmask")
#undef sigmask

ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

struct pt_regs;
struct pid;
struct cred;
struct task_struct;

// ---- Sets --------------------------------------------------------------

constexpr bool valid_signal(unsigned long sig) { return sig <= unsigned(_NSIG); }
constexpr u32 sigmask(int sig) { return 1u << ((sig - 1) & 31); }
constexpr int sigword(int sig) { return (sig - 1) / 32; }

inline void sigemptyset(sigset_t* s) { s->sig[0] = s->sig[1] = 0; }
inline void sigfillset(sigset_t* s) { s->sig[0] = s->sig[1] = ~0u; }
inline void sigaddset(sigset_t* s, int sig) { s->sig[sigword(sig)] |= sigmask(sig); }
inline void sigdelset(sigset_t* s, int sig) { s->sig[sigword(sig)] &= ~sigmask(sig); }
inline bool sigismember(const sigset_t* s, int sig) { return s->sig[sigword(sig)] & sigmask(sig); }
inline bool sigisemptyset(const sigset_t* s) { return !(s->sig[0] | s->sig[1]); }
inline bool sigequalsets(const sigset_t* a, const sigset_t* b)
{
    return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1];
}
inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
// r = a without b.
inline void sigandnsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
inline void signotset(sigset_t* s)
{
    s->sig[0] = ~s->sig[0];
    s->sig[1] = ~s->sig[1];
}
// Operations on signals 1-32 given as a mask of the first word.
inline void sigaddsetmask(sigset_t* s, u32 mask) { s->sig[0] |= mask; }
inline void sigdelsetmask(sigset_t* s, u32 mask) { s->sig[0] &= ~mask; }
inline bool sigtestsetmask(const sigset_t* s, u32 mask) { return s->sig[0] & mask; }
inline void siginitset(sigset_t* s, u32 mask)
{
    s->sig[0] = mask;
    s->sig[1] = 0;
}
inline void siginitsetinv(sigset_t* s, u32 mask)
{
    s->sig[0] = ~mask;
    s->sig[1] = ~0u;
}

// ---- Classes -----------------------------------------------------------

constexpr u32 SYNCHRONOUS_SIGNALS = 0x400004d8;
constexpr u32 STOP_SIGNALS = 0x3c0000;
constexpr u32 IGNORE_SIGNALS = 0x8430000;
constexpr u32 COREDUMP_SIGNALS = 0x418004fc;
constexpr u32 KERNEL_ONLY_SIGNALS = 0x40100;
// Legacy signals whose default action does not end the group.
constexpr u32 NONFATAL_SIGNALS = STOP_SIGNALS | IGNORE_SIGNALS;

constexpr bool sig_in_class(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && (mask & sigmask(sig)); }
constexpr bool sig_kernel_only(int sig) { return sig_in_class(sig, KERNEL_ONLY_SIGNALS); }
constexpr bool sig_kernel_coredump(int sig) { return sig_in_class(sig, COREDUMP_SIGNALS); }
constexpr bool sig_kernel_ignore(int sig) { return sig_in_class(sig, IGNORE_SIGNALS); }
constexpr bool sig_kernel_stop(int sig) { return sig_in_class(sig, STOP_SIGNALS); }
constexpr bool sig_kernel_synchronous(int sig) { return sig_in_class(sig, SYNCHRONOUS_SIGNALS); }
// The default action ends the group: real-time signals and legacy ones that
// neither stop nor are ignored.
constexpr bool sig_default_fatal(int sig) { return sig >= SIGRTMIN || !sig_in_class(sig, NONFATAL_SIGNALS); }

// ---- Actions -----------------------------------------------------------

constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;
constexpr unsigned long SIG_KTHREAD_ALLOW = 2;  // a kernel thread accepts the signal
constexpr unsigned long SIG_KTHREAD_KERNEL = 3; // only forced signals reach the kernel thread

constexpr u32 SA_NOCLDSTOP = 0x1;
constexpr u32 SA_NOCLDWAIT = 0x2;
constexpr u32 SA_SIGINFO = 0x4;
constexpr u32 SA_EXPOSE_TAGBITS = 0x800;
constexpr u32 ACTION_IMMUTABLE = 0x800000;  // kernel-internal: the action cannot change
constexpr u32 SA_RESTORER = 0x4000000;
constexpr u32 SA_ONSTACK = 0x8000000;
constexpr u32 SA_RESTART = 0x10000000;
constexpr u32 SA_NODEFER = 0x40000000;
constexpr u32 SA_RESETHAND = 0x80000000;
// The flags user space may set and see.
constexpr u32 SA_UAPI_FLAGS = 0xdc000807;

// ---- Signal information ------------------------------------------------

constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 128;
constexpr int SI_QUEUE = -1;
constexpr int SI_TIMER = -2;
constexpr int SI_MESGQ = -3;
constexpr int SI_ASYNCIO = -4;
constexpr int SI_SIGIO = -5;
constexpr int SI_TKILL = -6;
constexpr int SI_DETHREAD = -7;
constexpr int SI_ASYNCNL = -60;

enum siginfo_layout_kind : int {
    SIL_KILL = 0,
    SIL_TIMER = 1,
    SIL_POLL = 2,
    SIL_FAULT = 3,
    SIL_FAULT_MCEERR = 5,
    SIL_FAULT_BNDERR = 6,
    SIL_FAULT_PKUERR = 7,
    SIL_FAULT_PERF_EVENT = 8,
    SIL_CHLD = 9,
    SIL_RT = 10,
    SIL_SYS = 11,
};

// The two special values a send function takes instead of a record: sent
// by the calling process, or by the kernel.
#define SIGINFO_NONE (static_cast<::orvek::kernel_siginfo*>(nullptr))
#define SIGINFO_KERNEL (reinterpret_cast<::orvek::kernel_siginfo*>(1))
inline bool is_si_special(const kernel_siginfo* info) { return uintptr_t(info) <= 1; }
inline bool si_fromuser(const kernel_siginfo* info)
{
    return info == SIGINFO_NONE || (!is_si_special(info) && info->si_code <= 0);
}
inline void clear_siginfo(kernel_siginfo* info) { __builtin_memset(info, 0, sizeof(*info)); }

// The user record: the kernel part and 96 bytes the kernel writes as zero.
constexpr unsigned long SIGINFO_USER_SIZE = 128;

// ---- Job control -------------------------------------------------------

constexpr unsigned long JOB_STOP_SIGMASK = 0xffff;
constexpr unsigned long JOB_STOP_DEQUEUED = 1ul << 16;
constexpr unsigned long JOB_STOP_PENDING = 1ul << 17;
constexpr unsigned long JOB_STOP_CONSUME = 1ul << 18;
constexpr unsigned long JOB_TRAP_STOP = 1ul << 19;
constexpr unsigned long JOB_TRAP_NOTIFY = 1ul << 20;
constexpr unsigned long JOB_TRAPPING = 1ul << 21;
constexpr unsigned long JOB_LISTENING = 1ul << 22;
constexpr unsigned long JOB_PTRACE_FROZEN = 1ul << 24;
constexpr unsigned long JOB_STOPPED = 1ul << 26;
constexpr unsigned long JOB_TRACED = 1ul << 27;
constexpr int JOB_TRAPPING_BIT = 21;
constexpr unsigned long JOB_TRAP_MASK = JOB_TRAP_STOP | JOB_TRAP_NOTIFY;
constexpr unsigned long JOB_PENDING_MASK = JOB_STOP_PENDING | JOB_TRAP_MASK;

// Tracing flags of the task record.
constexpr unsigned int TRACE_ATTACHED = 0x1;
constexpr unsigned int TRACE_SEIZED = 0x10000;

// The sleep states of a stopped and of a traced task.
constexpr long TASK_STOPPED = 0x0100 | 0x0004;
constexpr long TASK_TRACED = 0x0008;

// Modes of force_sig_info_to_task.
enum force_handler_mode : int { HANDLER_CURRENT = 0, HANDLER_SIG_DFL = 1, HANDLER_EXIT = 2 };

// ---- Alternate stacks, masks -------------------------------------------

constexpr int SS_ONSTACK = 1;
constexpr int SS_DISABLE = 2;
constexpr unsigned SS_AUTODISARM = 0x80000000u;
constexpr unsigned long MINSIGSTKSZ = 2048;
constexpr int SIG_BLOCK = 0;
constexpr int SIG_UNBLOCK = 1;
constexpr int SIG_SETMASK = 2;

// The user's stack record of sigaltstack.
struct stack_t {
    u32 ss_sp;
    s32 ss_flags;
    u32 ss_size;
};
static_assert(sizeof(stack_t) == 12);

// The delivery record that get_signal fills for the frame builder.
struct signal_delivery {
    k_sigaction ka;
    kernel_siginfo info;
    int sig;
};

// A forking task's record of the group-wide signals sent while it forks.
struct fork_signal_collector {
    sigset_t signal;
    list_head node;
};

inline bool signal_pending(task_struct* t) { return t->ti.flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL); }
inline bool __fatal_signal_pending(task_struct* t) { return sigismember(&t->pending.signal, SIGKILL); }
inline bool fatal_signal_pending(task_struct* t) { return signal_pending(t) && __fatal_signal_pending(t); }

// Whether sp lies on the current task's alternate stack.
bool on_sig_stack(unsigned long sp);
inline int sas_ss_flags(unsigned long sp);

ORVEK_C_BEGIN

extern int print_fatal_signals;
// The "exception-trace" switch: whether faults that kill a task are logged.
extern int show_unhandled_signals;

// Creates the "sigqueue" cache; fatal on failure.
void signals_init();
void init_sigpending(sigpending* sig);

int siginfo_layout(unsigned sig, int si_code);

// ---- Sending (callers hold RCU or the task list) -------------------------

int send_signal_locked(int sig, kernel_siginfo* info, task_struct* t, pid_type type);
int do_send_sig_info(int sig, kernel_siginfo* info, task_struct* p, pid_type type);
int send_sig_info(int sig, kernel_siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int group_send_sig_info(int sig, kernel_siginfo* info, task_struct* p, pid_type type);
int kill_pid_info(int sig, kernel_siginfo* info, pid* p);
int kill_pid(pid* p, int sig, int priv);
int __kill_pgrp_info(int sig, kernel_siginfo* info, pid* pgrp);
int kill_pgrp(pid* p, int sig, int priv);
int do_send_specific(int tgid, int pid, int sig, kernel_siginfo* info);
int check_kill_permission(int sig, kernel_siginfo* info, task_struct* t);
int force_sig_info_to_task(kernel_siginfo* info, task_struct* t, force_handler_mode mode);
int force_sig_info(kernel_siginfo* info);
void force_sig(int sig);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_fault_to_task(int sig, int code, unsigned long addr, task_struct* t);
int send_sig_fault(int sig, int code, unsigned long addr, task_struct* t);
int force_sig_mceerr(int code, unsigned long addr, short lsb);
int send_sig_mceerr(int code, unsigned long addr, short lsb, task_struct* t);
int force_sig_ptrace_errno_trap(int errno_value, unsigned long addr);
int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid* p, const cred* c);

// POSIX timer entries.
sigqueue* sigqueue_alloc();
void sigqueue_free(sigqueue* q);
int send_sigqueue(sigqueue* q, pid* p, pid_type type);

// Lock held: kills every other thread of the group; the number of them.
int zap_other_threads(task_struct* p);
// Tells the parent of a dead task; true when the task is reaped at once.
bool do_notify_parent(task_struct* tsk, int sig);
void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why);
void do_notify_pidfd(task_struct* task);

void flush_sigqueue(sigpending* queue);
void flush_sigqueue_mask(sigset_t* mask, sigpending* s);
void flush_signals(task_struct* t);
void flush_itimer_signals();
void ignore_signals(task_struct* t);
void flush_signal_handlers(task_struct* t, int force_default);
void kernel_sigaction(int sig, unsigned long handler);
bool unhandled_signal(task_struct* tsk, int sig);
void task_join_group_stop(task_struct* task);

// ---- Delivery and job control --------------------------------------------

bool recalc_sigpending_tsk(task_struct* t);
void recalc_sigpending();
void calculate_sigpending();
void signal_wake_up_state(task_struct* t, unsigned int state);
inline void signal_wake_up(task_struct* t, bool fatal);
int next_signal(sigpending* pending, sigset_t* mask);
int dequeue_signal(task_struct* tsk, sigset_t* mask, kernel_siginfo* info, pid_type* type);
// A kernel thread that dequeued a stop signal it allows stops until SIGCONT
// (or SIGKILL) wakes it.
void kernel_signal_stop();
bool get_signal(signal_delivery* ksig);
void signal_setup_done(int failed, signal_delivery* ksig, int stepping);
bool task_set_jobctl_pending(task_struct* task, unsigned long mask);
void task_clear_jobctl_trapping(task_struct* task);
void task_clear_jobctl_pending(task_struct* task, unsigned long mask);
bool task_participate_group_stop(task_struct* task);
void ptrace_trap_notify(task_struct* t);
int ptrace_notify(int exit_code, unsigned long message);
void exit_signals(task_struct* tsk);
void __set_task_blocked(task_struct* tsk, const sigset_t* newset);
void set_current_blocked(sigset_t* newset);
void __set_current_blocked(const sigset_t* newset);

// ---- Calls and user records ----------------------------------------------

int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact);
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
int sigsuspend(sigset_t* set);
int set_user_sigmask(const sigset_t __user* umask, size_t sigsetsize);
void restore_saved_sigmask();
void do_sigpending(sigset_t* set);
int copy_siginfo_to_user(void __user* to, const kernel_siginfo* from);
int copy_siginfo_from_user(kernel_siginfo* to, const void __user* from);
int do_sigaltstack(const stack_t* ss, stack_t* oss, unsigned long sp);
int restore_altstack(const stack_t __user* uss);
int __save_altstack(stack_t __user* uss, unsigned long sp);
// The record __save_altstack writes: the alternate stack and whether sp is on it.
stack_t altstack_record(unsigned long sp);
// The signal number, -EAGAIN or -EINTR; ts null waits without limit.
int do_sigtimedwait(const sigset_t* which, kernel_siginfo* info, const s64* timeout_ns);

long sys_restart_syscall(pt_regs* regs);
long sys_pause(pt_regs* regs);
long sys_kill(pt_regs* regs);
long sys_signal(pt_regs* regs);
long sys_sigaction(pt_regs* regs);
long sys_sigsuspend(pt_regs* regs);
long sys_sigpending(pt_regs* regs);
long sys_sigprocmask(pt_regs* regs);
long sys_rt_sigaction(pt_regs* regs);
long sys_rt_sigprocmask(pt_regs* regs);
long sys_rt_sigpending(pt_regs* regs);
long sys_rt_sigtimedwait_time32(pt_regs* regs);
long sys_rt_sigqueueinfo(pt_regs* regs);
long sys_rt_sigsuspend(pt_regs* regs);
long sys_sigaltstack(pt_regs* regs);
long sys_tkill(pt_regs* regs);
long sys_tgkill(pt_regs* regs);
long sys_rt_tgsigqueueinfo(pt_regs* regs);
long sys_rt_sigtimedwait(pt_regs* regs);
long sys_pidfd_send_signal(pt_regs* regs);

ORVEK_C_END

inline void signal_wake_up(task_struct* t, bool fatal)
{
    unsigned int state = 0;
    if (fatal && !(t->job_control & JOB_PTRACE_FROZEN)) {
        t->job_control &= ~(JOB_STOPPED | JOB_TRACED);
        state = 0x0100 | 0x0008;  // killable and traced sleeps too
    }
    signal_wake_up_state(t, state);
}

inline int sas_ss_flags(unsigned long sp)
{
    task_struct* t = current;
    if (!t->altstack_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

}  // namespace orvek

ORVEK_RESTORE_SIGNAL_MACROS

#pragma pop_macro("sigmask")
#pragma pop_macro("SIG_IGN")
#pragma pop_macro("SIG_DFL")
#pragma pop_macro("SIG_SETMASK")
#pragma pop_macro("SIG_UNBLOCK")
#pragma pop_macro("SIG_BLOCK")
#pragma pop_macro("MINSIGSTKSZ")
#pragma pop_macro("SS_AUTODISARM")
#pragma pop_macro("SS_DISABLE")
#pragma pop_macro("SS_ONSTACK")
#pragma pop_macro("SI_ASYNCNL")
#pragma pop_macro("SI_DETHREAD")
#pragma pop_macro("SI_TKILL")
#pragma pop_macro("SI_SIGIO")
#pragma pop_macro("SI_ASYNCIO")
#pragma pop_macro("SI_MESGQ")
#pragma pop_macro("SI_TIMER")
#pragma pop_macro("SI_QUEUE")
#pragma pop_macro("SI_KERNEL")
#pragma pop_macro("SI_USER")
#pragma pop_macro("SA_RESETHAND")
#pragma pop_macro("SA_NODEFER")
#pragma pop_macro("SA_RESTART")
#pragma pop_macro("SA_ONSTACK")
#pragma pop_macro("SA_RESTORER")
#pragma pop_macro("SA_EXPOSE_TAGBITS")
#pragma pop_macro("SA_SIGINFO")
#pragma pop_macro("SA_NOCLDWAIT")
#pragma pop_macro("SA_NOCLDSTOP")
