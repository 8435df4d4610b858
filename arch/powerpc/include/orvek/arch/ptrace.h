// The register frame of the board (Book-E, e500): 60 32-bit words that every
// exception, interrupt and system call saves on a kernel stack. Words 0-43
// are the user-visible register set (ptrace and signal frames show them word
// by word); the rest is for the kernel only. The simulated board of the host
// test platform saves the same frame.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs {
    unsigned long gpr[32];  // r0-r31; gpr[1] is the interrupted stack pointer
    unsigned long nip;      // interrupted instruction address
    unsigned long msr;      // interrupted MSR, wait-enable cleared
    unsigned long orig_r3;  // r3 at system-call entry (kept for restarts)
    unsigned long ctr;
    unsigned long link;
    unsigned long xer;
    unsigned long ccr;      // CR; CR0[SO] cleared at system-call entry
    unsigned long mq;       // unused on this core
    unsigned long trap;     // exception number and level flags
    unsigned long dar;      // fault address
    unsigned long dsisr;    // ESR, or DBSR for debug exceptions
    unsigned long result;   // system-call result
    unsigned long saved_pid;
    unsigned long pad[3];
    unsigned long mas0, mas1, mas2, mas3, mas6, mas7;
    unsigned long srr0, srr1;
    unsigned long csrr0, csrr1;
    unsigned long dsrr0, dsrr1;
};
static_assert(sizeof(unsigned long) == 4);
static_assert(sizeof(pt_regs) == 60 * 4);
static_assert(__builtin_offsetof(pt_regs, nip) == 32 * 4);
static_assert(__builtin_offsetof(pt_regs, trap) == 40 * 4);
static_assert(__builtin_offsetof(pt_regs, result) == 43 * 4);
static_assert(__builtin_offsetof(pt_regs, saved_pid) == 44 * 4);
static_assert(__builtin_offsetof(pt_regs, mas0) == 48 * 4);
static_assert(__builtin_offsetof(pt_regs, srr0) == 54 * 4);
static_assert(__builtin_offsetof(pt_regs, dsrr1) == 59 * 4);

// Words of a stack frame: the back chain and the saved return address.
constexpr unsigned STACK_FRAME_LR_SAVE = 1;
constexpr unsigned STACK_FRAME_MIN_SIZE = 16;

// An exception frame on the stack: a 16-byte stack-frame header (back chain,
// saved return address, marker, spare) and then the registers.
constexpr unsigned STACK_FRAME_OVERHEAD = 16;
constexpr unsigned INT_FRAME_SIZE = STACK_FRAME_OVERHEAD + sizeof(pt_regs);
static_assert(INT_FRAME_SIZE == 256);
// Header word 2 while the frame is live: the ASCII codes of "REGS".
constexpr unsigned long STACK_FRAME_REGS_MARKER = 0x52454753;
constexpr unsigned STACK_FRAME_MARKER_WORD = 2;

// Trap numbers stored in `trap`; the low four bits are flags.
constexpr unsigned long TRAP_CRITICAL_INPUT = 0x102;
constexpr unsigned long TRAP_MACHINE_CHECK = 0x204;
constexpr unsigned long TRAP_DATA_STORAGE = 0x300;
constexpr unsigned long TRAP_DATA_SEGMENT = 0x380;
constexpr unsigned long TRAP_INSTRUCTION_STORAGE = 0x400;
constexpr unsigned long TRAP_INSTRUCTION_SEGMENT = 0x480;
constexpr unsigned long TRAP_EXTERNAL = 0x500;
constexpr unsigned long TRAP_ALIGNMENT = 0x600;
constexpr unsigned long TRAP_PROGRAM = 0x700;
constexpr unsigned long TRAP_FP_UNAVAILABLE = 0x800;
constexpr unsigned long TRAP_DECREMENTER = 0x900;
constexpr unsigned long TRAP_SYSCALL = 0xc00;
constexpr unsigned long TRAP_HV_DATA_STORAGE = 0xe00;
constexpr unsigned long TRAP_SPE_UNAVAILABLE = 0x2010;
constexpr unsigned long TRAP_SPE_FP_DATA = 0x2030;
constexpr unsigned long TRAP_SPE_FP_ROUND = 0x2050;
constexpr unsigned long TRAP_PERF_MONITOR = 0x2060;
constexpr unsigned long TRAP_AP_UNAVAILABLE = 0x2900;
constexpr unsigned long TRAP_FIT = 0x3100;
constexpr unsigned long TRAP_WATCHDOG = 0x3202;
constexpr unsigned long TRAP_DEBUG = 0x7d2;
constexpr unsigned long TRAP_FLAG_NORESTART = 0x1;
constexpr unsigned long TRAP_FLAG_CRITICAL = 0x2;
constexpr unsigned long TRAP_FLAG_MCHECK = 0x4;
constexpr unsigned long TRAP_FLAGS = 0xf;

inline unsigned long trap_number(const pt_regs* regs) { return regs->trap & ~TRAP_FLAGS; }

// Exception-reason bits of ESR (saved in the frame's `dsisr`).
constexpr unsigned long ESR_PIL = 0x08000000;   // illegal instruction
constexpr unsigned long ESR_PPR = 0x04000000;   // privileged instruction
constexpr unsigned long ESR_PTR = 0x02000000;   // trap
constexpr unsigned long ESR_FP = 0x01000000;    // floating point
constexpr unsigned long ESR_ST = 0x00800000;    // the access was a store
constexpr unsigned long ESR_PUO = 0x00040000;   // unimplemented operation
constexpr unsigned long ESR_DLK = 0x00200000;   // data cache locking
constexpr unsigned long ESR_ILK = 0x00100000;   // instruction cache locking

// Machine-state bits the entry paths test (the board's start-up bits are in
// its register header).
constexpr unsigned long MSR_SPE = 0x02000000;
constexpr unsigned long MSR_WE = 0x00040000;
constexpr unsigned long MSR_EE = 0x8000;
constexpr unsigned long MSR_PR = 0x4000;
constexpr unsigned long MSR_FP = 0x2000;
constexpr unsigned long MSR_FE0 = 0x800;  // floating-point exception mode bits
constexpr unsigned long MSR_FE1 = 0x100;
// The machine state of a user program (critical, external and machine-check
// enable, problem state, recoverable).
constexpr unsigned long MSR_USER = 0x0002d002;
// The summary-overflow bit of CR0: set on a failed system call.
constexpr unsigned long CR0_SO = 0x10000000;

inline bool user_mode(const pt_regs* regs) { return regs->msr & MSR_PR; }

struct k_sigaction;
// On the way back to user mode with a signal to handle (has_handler) or
// none: a failed system call that asked for a restart is re-executed or
// turned into EINTR, as its error and the action's SA_RESTART say.
void check_syscall_restart(pt_regs* regs, const k_sigaction* ka, bool has_handler);

// The frame as portable code reads it: the interrupted instruction and
// stack pointer, and the board's system-call convention (the call number in
// r0, up to six arguments in r3-r8; r3 is kept in orig_r3 at entry, as the
// result overwrites it).
inline unsigned long instruction_pointer(const pt_regs* regs) { return regs->nip; }
inline unsigned long user_stack_pointer(const pt_regs* regs) { return regs->gpr[1]; }
inline bool trap_is_syscall(const pt_regs* regs) { return trap_number(regs) == TRAP_SYSCALL; }
// The call number of a system-call frame.
inline long syscall_get_nr(const pt_regs* regs) { return static_cast<long>(regs->gpr[0]); }
// Argument n (0-5) of the system call being handled.
inline unsigned long syscall_arg(const pt_regs* regs, unsigned n) { return regs->gpr[3 + n]; }
// The error of a finished system call (negative), 0 when it succeeded, and
// its raw result register.
inline long syscall_get_error(const pt_regs* regs)
{
    return (regs->ccr & CR0_SO) ? -static_cast<long>(regs->gpr[3]) : 0;
}
inline long syscall_get_return_value(const pt_regs* regs) { return static_cast<long>(regs->gpr[3]); }
// The six arguments as they were at entry.
inline void syscall_get_arguments(const pt_regs* regs, unsigned long args[6])
{
    args[0] = regs->orig_r3;
    for (unsigned i = 1; i < 6; ++i)
        args[i] = regs->gpr[3 + i];
}

ORVEK_C_BEGIN
// The register frame of the interrupt being handled, null outside one.
extern pt_regs* __irq_regs;
ORVEK_C_END

}  // namespace orvek
