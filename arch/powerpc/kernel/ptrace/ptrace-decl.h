// The board's half of process tracing: register words of the user area,
// the register-set operations of the "ppc" view, and the debug-control
// settings behind single and branch stepping and the hardware breakpoints.
// The settings live in the task's debug record and reach the debug
// registers when the task next runs.
#pragma once

#include <orvek/regset.h>
#include <orvek/sched.h>
#include <orvek/types.h>

#include <orvek/arch/ptrace.h>

namespace orvek {

// DBCR0: internal-debug mode, instruction-complete and branch-taken events,
// the four instruction-address and the two data-address compares.
constexpr unsigned long DBCR0_INT_DEBUG = 0x40000000;
constexpr unsigned long DBCR0_ICMP = 0x08000000;
constexpr unsigned long DBCR0_BRT = 0x04000000;
constexpr unsigned long DBCR0_IAC1 = 0x00800000;
constexpr unsigned long DBCR0_IAC2 = 0x00400000;
constexpr unsigned long DBCR0_IAC3 = 0x00200000;
constexpr unsigned long DBCR0_IAC4 = 0x00100000;
constexpr unsigned long DBCR0_DAC1R = 0x00080000;
constexpr unsigned long DBCR0_DAC1W = 0x00040000;
constexpr unsigned long DBCR0_DAC2R = 0x00020000;
constexpr unsigned long DBCR0_DAC2W = 0x00010000;
// The events that keep debug mode on, as each path counts them.
constexpr unsigned long DBCR0_STEP_OTHER_EVENTS = 0x00ff0000;
constexpr unsigned long DBCR0_DAC_OTHER_EVENTS = 0x08f30000;
constexpr unsigned long DBCR0_ALL_EVENTS = 0x08ff0000;
// DBCR1: the range modes of the IAC1/IAC2 and IAC3/IAC4 pairs.
constexpr unsigned long DBCR1_IAC12_INCLUSIVE = 0x00800000;
constexpr unsigned long DBCR1_IAC12_EXCLUSIVE = 0x00c00000;
constexpr unsigned long DBCR1_IAC12_MODE = 0x00c00000;
constexpr unsigned long DBCR1_IAC34_MODE = 0x000000c0;
// MSR[DE]: debug interrupts enabled.
constexpr unsigned long MSR_DEBUG_ENABLE = 0x200;

// Words of the user area: the frame's 44 user-visible words, four more
// that are not readable, then the floating-point slots (all zero here).
constexpr unsigned PT_MSR_WORD = 33;
constexpr unsigned PT_TRAP_WORD = 40;
constexpr unsigned PT_USER_WORDS = 44;
constexpr unsigned PT_FPR0_WORD = 48;
constexpr unsigned PT_FPSCR_WORD = PT_FPR0_WORD + 2 * 32 + 1;

// Sizes of the register-block requests.
constexpr unsigned PT_GPR_BYTES = PT_USER_WORDS * 4;
constexpr unsigned PT_FPR_BYTES = 33 * 8;
constexpr unsigned PT_SPE_BYTES = 35 * 4;

// The hardware-debug records of the debugger.
struct ppc_debug_info {
    u32 version;
    u32 num_instruction_bps;
    u32 num_data_bps;
    u32 num_condition_regs;
    u32 data_bp_alignment;
    u32 sizeof_condition;
    u64 features;
};
static_assert(sizeof(ppc_debug_info) == 32);

struct ppc_hw_breakpoint {
    u32 version;
    u32 trigger_type;
    u32 addr_mode;
    u32 condition_mode;
    u64 addr;
    u64 addr2;
    u64 condition_value;
};
static_assert(sizeof(ppc_hw_breakpoint) == 40);

constexpr u32 PPC_BREAKPOINT_TRIGGER_EXECUTE = 0x1;
constexpr u32 PPC_BREAKPOINT_TRIGGER_READ = 0x2;
constexpr u32 PPC_BREAKPOINT_TRIGGER_WRITE = 0x4;
constexpr u32 PPC_BREAKPOINT_TRIGGER_RW = 0x6;
constexpr u32 PPC_BREAKPOINT_MODE_EXACT = 0x0;
constexpr u32 PPC_BREAKPOINT_MODE_RANGE_INCLUSIVE = 0x1;
constexpr u32 PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE = 0x2;
constexpr u32 PPC_BREAKPOINT_MODE_MASK = 0x3;

// The architecture-specific requests of arch_ptrace.
constexpr long PTRACE_GETREGS = 12;
constexpr long PTRACE_SETREGS = 13;
constexpr long PTRACE_GETFPREGS = 14;
constexpr long PTRACE_SETFPREGS = 15;
constexpr long PTRACE_GETEVRREGS = 20;
constexpr long PTRACE_SETEVRREGS = 21;
constexpr long PTRACE_GET_DEBUGREG = 25;
constexpr long PTRACE_SET_DEBUGREG = 26;
constexpr long PPC_PTRACE_DELHWDEBUG = 0x87;
constexpr long PPC_PTRACE_SETHWDEBUG = 0x88;
constexpr long PPC_PTRACE_GETHWDBGINFO = 0x89;

// Indices of the sets in the "ppc" view.
enum { REGSET_GPR = 0, REGSET_FPR = 1, REGSET_SPE = 2 };

ORVEK_C_BEGIN
// The user-area words: 0 or -EIO (no user frame, an index out of range).
int ptrace_get_reg(task_struct* task, unsigned regno, unsigned long* data);
int ptrace_put_reg(task_struct* task, unsigned regno, unsigned long data);
int ptrace_get_fpr(task_struct* task, unsigned index, unsigned long* data);
int ptrace_put_fpr(task_struct* task, unsigned index, unsigned long data);

int gpr_get(task_struct* target, const user_regset* regset, membuf to);
int gpr_set(task_struct* target, const user_regset* regset, unsigned pos, unsigned count, const void* kbuf,
            const void __user* ubuf);
int fpr_get(task_struct* target, const user_regset* regset, membuf to);
int fpr_set(task_struct* target, const user_regset* regset, unsigned pos, unsigned count, const void* kbuf,
            const void __user* ubuf);
int evr_active(task_struct* target, const user_regset* regset);
int evr_get(task_struct* target, const user_regset* regset, membuf to);
int evr_set(task_struct* target, const user_regset* regset, unsigned pos, unsigned count, const void* kbuf,
            const void __user* ubuf);

void ppc_gethwdinfo(ppc_debug_info* dbginfo);
// The slot used (1, 2, 5 or 6), or a negative error.
long ppc_set_hwdebug(task_struct* child, const ppc_hw_breakpoint* bp_info);
long ppc_del_hwdebug(task_struct* child, long data);
int ptrace_get_debugreg(task_struct* child, unsigned long addr, unsigned long __user* datalp);
int ptrace_set_debugreg(task_struct* child, unsigned long addr, unsigned long data);
// Always 1: the hardware breakpoints are there.
int ppc_breakpoint_available();
ORVEK_C_END

// The task's user frame, null for a kernel thread.
inline pt_regs* ptrace_user_frame(task_struct* task) { return reinterpret_cast<pt_regs*>(task->thread.user_frame); }

}  // namespace orvek
