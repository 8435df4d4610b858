// Process tracing: who may inspect or attach to a task, the tracer's
// requests, the links between tracer and tracee, and the stops a traced task
// reports. The register frame (pt_regs) is the target's, from
// <orvek/arch/ptrace.h>.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <orvek/arch/ptrace.h>

namespace orvek {

struct task_struct;
struct cred;
struct list_head;
struct pt_regs;
struct user_namespace;
struct user_regset_view;

// Access modes of ptrace_may_access: reading or attaching, judged by the
// caller's file-system or real ids.
constexpr unsigned PTRACE_MODE_READ = 0x01;
constexpr unsigned PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;

// Requests of the ptrace call.
constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_PEEKUSR = 3;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_POKEUSR = 6;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_SYSCALL = 24;
constexpr long PTRACE_SYSEMU = 29;
constexpr long PTRACE_SYSEMU_SINGLESTEP = 30;
constexpr long PTRACE_SINGLEBLOCK = 256;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;
constexpr long PTRACE_GETREGSET = 0x4204;
constexpr long PTRACE_SETREGSET = 0x4205;
constexpr long PTRACE_SEIZE = 0x4206;
constexpr long PTRACE_INTERRUPT = 0x4207;
constexpr long PTRACE_LISTEN = 0x4208;
constexpr long PTRACE_PEEKSIGINFO = 0x4209;
constexpr long PTRACE_GETSIGMASK = 0x420a;
constexpr long PTRACE_SETSIGMASK = 0x420b;
constexpr long PTRACE_SECCOMP_GET_FILTER = 0x420c;
constexpr long PTRACE_SECCOMP_GET_METADATA = 0x420d;
constexpr long PTRACE_GET_SYSCALL_INFO = 0x420e;
constexpr long PTRACE_GET_RSEQ_CONFIGURATION = 0x420f;
constexpr long PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG = 0x4210;
constexpr long PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG = 0x4211;

// Options of PTRACE_SETOPTIONS and PTRACE_SEIZE; option bit b is bit b + 3
// of the task's ptrace_flags.
constexpr unsigned long PTRACE_O_TRACESYSGOOD = 0x1;
constexpr unsigned long PTRACE_O_TRACEFORK = 0x2;
constexpr unsigned long PTRACE_O_TRACEVFORK = 0x4;
constexpr unsigned long PTRACE_O_TRACECLONE = 0x8;
constexpr unsigned long PTRACE_O_TRACEEXEC = 0x10;
constexpr unsigned long PTRACE_O_TRACEVFORKDONE = 0x20;
constexpr unsigned long PTRACE_O_TRACEEXIT = 0x40;
constexpr unsigned long PTRACE_O_TRACESECCOMP = 0x80;
constexpr unsigned long PTRACE_O_EXITKILL = 0x100000;
constexpr unsigned long PTRACE_O_SUSPEND_SECCOMP = 0x200000;
constexpr unsigned long PTRACE_O_MASK = 0x3000ff;
constexpr unsigned PTRACE_OPT_SHIFT = 3;
constexpr unsigned int PT_TRACESYSGOOD = PTRACE_O_TRACESYSGOOD << PTRACE_OPT_SHIFT;
constexpr unsigned int PT_EXITKILL = PTRACE_O_EXITKILL << PTRACE_OPT_SHIFT;
constexpr unsigned int PT_OPT_FLAG_MASK = PTRACE_O_MASK << PTRACE_OPT_SHIFT;

// Events reported as SIGTRAP | event << 8.
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_EXEC = 4;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PTRACE_EVENT_SECCOMP = 7;
constexpr int PTRACE_EVENT_STOP = 128;
// Whether the task's tracer asked for the event.
constexpr unsigned int pt_event_flag(int event) { return 1u << (PTRACE_OPT_SHIFT + unsigned(event)); }

// Messages of a system-call stop.
constexpr unsigned long PTRACE_EVENTMSG_SYSCALL_ENTRY = 1;
constexpr unsigned long PTRACE_EVENTMSG_SYSCALL_EXIT = 2;

// The argument of PTRACE_PEEKSIGINFO.
struct ptrace_peeksiginfo_args {
    u64 off;    // position in the queue
    u32 flags;  // PTRACE_PEEKSIGINFO_SHARED: the process's queue
    s32 nr;     // entries to copy
};
static_assert(sizeof(ptrace_peeksiginfo_args) == 16);
constexpr u32 PTRACE_PEEKSIGINFO_SHARED = 1;

// The record of PTRACE_GET_SYSCALL_INFO.
constexpr u8 PTRACE_SYSCALL_INFO_NONE = 0;
constexpr u8 PTRACE_SYSCALL_INFO_ENTRY = 1;
constexpr u8 PTRACE_SYSCALL_INFO_EXIT = 2;
constexpr u8 PTRACE_SYSCALL_INFO_SECCOMP = 3;
struct ptrace_syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 instruction_pointer;
    u64 stack_pointer;
    union {
        struct {
            u64 nr;
            u64 args[6];
        } entry;
        struct {
            s64 rval;
            u8 is_error;
        } exit;
        struct {
            u64 nr;
            u64 args[6];
            u32 ret_data;
        } seccomp;
    };
};
static_assert(sizeof(ptrace_syscall_info) == 88);
static_assert(__builtin_offsetof(ptrace_syscall_info, entry.args) == 32);
static_assert(__builtin_offsetof(ptrace_syscall_info, seccomp.ret_data) == 80);

ORVEK_C_BEGIN
// Whether the current task may inspect or attach to task in that mode
// (takes the task's lock around __ptrace_may_access).
bool ptrace_may_access(task_struct* task, unsigned mode);
// 0 or -EPERM; the caller holds the task's lock.
int __ptrace_may_access(task_struct* task, unsigned mode);
// Copies len bytes of the traced task's memory at addr to or from buf (the
// gup flags say which); the bytes moved, 0 when the caller may not.
int ptrace_access_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned int gup_flags);
// The generic requests, for the platform's arch_ptrace.
long ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data);
int generic_ptrace_peekdata(task_struct* tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct* tsk, unsigned long addr, unsigned long data);
int ptrace_get_syscall_info(task_struct* child, unsigned long user_size, void __user* datavp);

// Task-list lock held: links the task to its new tracer, with a reference to
// the credentials; unlinks it again.
void __ptrace_link(task_struct* child, task_struct* new_parent, const cred* ptracer_cred);
void __ptrace_unlink(task_struct* child);
// Task-list lock held: the tracee is unlinked; true when the caller must
// release it (a zombie nobody else will reap).
bool __ptrace_detach(task_struct* tracer, task_struct* p);
// Task-list lock held, from the exit of tracer: detaches every tracee (killing
// those attached with PTRACE_O_EXITKILL); those to release go on dead,
// through their tracee_link.
void exit_ptrace(task_struct* tracer, list_head* dead);
// At fork (task-list lock held): a child of a traced caller is traced as
// well, with its caller's options.
void ptrace_init_task(task_struct* child, bool ptrace);
// Reports a ptrace event to the tracer when it asked for it.
void ptrace_event(int event, unsigned long message);
// The event stop of fork and clone, with the child's pid for the tracer.
void ptrace_event_pid(int event, struct pid* pid);

// The stops of a system call: the signal the tracer resumed the task with
// is sent to it again; true at entry when the call is to be skipped (killed).
bool ptrace_report_syscall_entry(pt_regs* regs);
void ptrace_report_syscall_exit(pt_regs* regs, int step);

long sys_ptrace(pt_regs* regs);

// ---- The platform's part ----------------------------------------------------

// The requests the platform handles (register and debug-register access),
// everything else through ptrace_request.
long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data);
// The register sets of tracing and core dumps.
const user_regset_view* task_user_regset_view(task_struct* task);
// Instruction and branch stepping of a stopped tracee, and switching both
// off.
void user_enable_single_step(task_struct* task);
void user_enable_block_step(task_struct* task);
void user_disable_single_step(task_struct* task);
// The platform's clean-up of a tracee at detach.
void ptrace_disable(task_struct* child);
ORVEK_C_END

}  // namespace orvek
