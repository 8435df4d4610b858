// The process-wide system calls of the task layer: priorities, process
// groups and sessions, prctl, the execution personality, and the handlers
// of calls this build does not provide.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct task_struct;
struct mm_struct;

// The `which` of the priority calls.
constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;

// Bit 0 of task_struct::atomic_flags: no new privileges on exec; set once,
// never cleared.
constexpr unsigned long PFA_NO_NEW_PRIVS = 0;

// The prctl option numbers this layer handles.
constexpr int PR_SET_PDEATHSIG = 1;
constexpr int PR_GET_PDEATHSIG = 2;
constexpr int PR_GET_DUMPABLE = 3;
constexpr int PR_SET_DUMPABLE = 4;
constexpr int PR_GET_UNALIGN = 5;
constexpr int PR_SET_UNALIGN = 6;
constexpr int PR_GET_FPEXC = 11;
constexpr int PR_SET_FPEXC = 12;
constexpr int PR_GET_TIMING = 13;
constexpr int PR_SET_TIMING = 14;
constexpr int PR_SET_NAME = 15;
constexpr int PR_GET_NAME = 16;
constexpr int PR_GET_ENDIAN = 19;
constexpr int PR_SET_ENDIAN = 20;
constexpr int PR_SET_TIMERSLACK = 29;
constexpr int PR_GET_TIMERSLACK = 30;
constexpr int PR_MCE_KILL = 33;
constexpr int PR_MCE_KILL_GET = 34;
constexpr int PR_SET_MM = 35;
constexpr int PR_SET_CHILD_SUBREAPER = 36;
constexpr int PR_GET_CHILD_SUBREAPER = 37;
constexpr int PR_SET_NO_NEW_PRIVS = 38;
constexpr int PR_GET_NO_NEW_PRIVS = 39;
constexpr int PR_SET_THP_DISABLE = 41;
constexpr int PR_GET_THP_DISABLE = 42;
constexpr int PR_GET_SPECULATION_CTRL = 52;
constexpr int PR_SET_SPECULATION_CTRL = 53;
constexpr int PR_SET_IO_FLUSHER = 57;
constexpr int PR_GET_IO_FLUSHER = 58;
constexpr int PR_SET_MDWE = 65;
constexpr int PR_GET_MDWE = 66;
constexpr int PR_GET_AUXV = 0x41555856;

// PR_SET_MM sub-options.
constexpr int PR_SET_MM_START_CODE = 1;
constexpr int PR_SET_MM_END_CODE = 2;
constexpr int PR_SET_MM_START_DATA = 3;
constexpr int PR_SET_MM_END_DATA = 4;
constexpr int PR_SET_MM_START_STACK = 5;
constexpr int PR_SET_MM_START_BRK = 6;
constexpr int PR_SET_MM_BRK = 7;
constexpr int PR_SET_MM_ARG_START = 8;
constexpr int PR_SET_MM_ARG_END = 9;
constexpr int PR_SET_MM_ENV_START = 10;
constexpr int PR_SET_MM_ENV_END = 11;
constexpr int PR_SET_MM_AUXV = 12;
constexpr int PR_SET_MM_EXE_FILE = 13;
constexpr int PR_SET_MM_MAP = 14;
constexpr int PR_SET_MM_MAP_SIZE = 15;

// The bytes of the saved auxiliary vector that prctl reads and writes.
constexpr unsigned long PRCTL_AUXV_SIZE = 304;

ORVEK_C_BEGIN
// 1 to descend into task's children, 0 to skip them (a process that is
// already marked, or a namespace's init).
int propagate_has_child_subreaper(task_struct* p, void* data);
// Speculation control: this board has none to change; -EINVAL.
int arch_prctl_spec_ctrl_get(task_struct* task, unsigned long which);
int arch_prctl_spec_ctrl_set(task_struct* task, unsigned long which, unsigned long ctrl);
int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5);
int prctl_set_auxv(mm_struct* mm, unsigned long addr, unsigned long len);
long __sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

// The body of setsid: the new session id or -EPERM.
int ksys_setsid();

long sys_setpriority(pt_regs* regs);
long sys_getpriority(pt_regs* regs);
long sys_setpgid(pt_regs* regs);
long sys_getpgid(pt_regs* regs);
long sys_getpgrp(pt_regs* regs);
long sys_getsid(pt_regs* regs);
long sys_setsid(pt_regs* regs);
long sys_prctl(pt_regs* regs);
long sys_personality(pt_regs* regs);

// Features this build leaves out: each answers -ENOSYS.
long sys_acct(pt_regs* regs);
long sys_sgetmask(pt_regs* regs);
long sys_ssetmask(pt_regs* regs);
long sys_uselib(pt_regs* regs);
long sys_swapon(pt_regs* regs);
long sys_swapoff(pt_regs* regs);
long sys_quotactl(pt_regs* regs);
long sys_sysfs(pt_regs* regs);
long sys_io_setup(pt_regs* regs);
long sys_io_destroy(pt_regs* regs);
long sys_io_getevents_time32(pt_regs* regs);
long sys_io_submit(pt_regs* regs);
long sys_io_cancel(pt_regs* regs);
long sys_lookup_dcookie(pt_regs* regs);
long sys_rtas(pt_regs* regs);
long sys_migrate_pages(pt_regs* regs);
long sys_mbind(pt_regs* regs);
long sys_get_mempolicy(pt_regs* regs);
long sys_set_mempolicy(pt_regs* regs);
long sys_kexec_load(pt_regs* regs);
long sys_spu_run(pt_regs* regs);
long sys_spu_create(pt_regs* regs);
long sys_move_pages(pt_regs* regs);
long sys_subpage_prot(pt_regs* regs);
long sys_perf_event_open(pt_regs* regs);
long sys_fanotify_init(pt_regs* regs);
long sys_fanotify_mark(pt_regs* regs);
long sys_name_to_handle_at(pt_regs* regs);
long sys_open_by_handle_at(pt_regs* regs);
long sys_process_vm_readv(pt_regs* regs);
long sys_process_vm_writev(pt_regs* regs);
long sys_kcmp(pt_regs* regs);
long sys_seccomp(pt_regs* regs);
long sys_userfaultfd(pt_regs* regs);
long sys_kexec_file_load(pt_regs* regs);
long sys_pkey_alloc(pt_regs* regs);
long sys_pkey_free(pt_regs* regs);
long sys_pkey_mprotect(pt_regs* regs);
long sys_rseq(pt_regs* regs);
long sys_io_pgetevents_time32(pt_regs* regs);
long sys_io_pgetevents(pt_regs* regs);
long sys_io_uring_setup(pt_regs* regs);
long sys_io_uring_enter(pt_regs* regs);
long sys_io_uring_register(pt_regs* regs);
long sys_quotactl_fd(pt_regs* regs);
long sys_landlock_create_ruleset(pt_regs* regs);
long sys_landlock_add_rule(pt_regs* regs);
long sys_landlock_restrict_self(pt_regs* regs);
long sys_set_mempolicy_home_node(pt_regs* regs);
long sys_cachestat(pt_regs* regs);

// The execution-domain listing boot hook: there is none; 0.
int proc_execdomains_init();
ORVEK_C_END

}  // namespace orvek
