// The board's signal frames: the user-visible layouts of the classic and
// real-time frames, delivery on the way back to user mode and the calls that
// return from a handler or switch user contexts.
#pragma once

#include <orvek/compiler.h>
#include <orvek/signal.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct task_struct;

// The register context of a frame: the 48 user words of the register frame
// (word 33 the adjusted MSR), floating-point slots this core never writes,
// the fallback trampoline and the SPE area (upper register halves,
// accumulator, SPEFSCR in word 34).
struct alignas(16) mcontext {
    u32 gregs[48];
    u64 fpregs[33];
    u32 tramp[2];
    u32 vregs[132];
};
static_assert(sizeof(mcontext) == 992);
static_assert(__builtin_offsetof(mcontext, fpregs) == 192);
static_assert(__builtin_offsetof(mcontext, tramp) == 456);
static_assert(__builtin_offsetof(mcontext, vregs) == 464);

struct signal_context {
    u32 unused[3];
    u32 oldmask_high;
    s32 signal;
    u32 handler;
    u32 oldmask;
    u32 regs;  // the frame's mcontext
};
static_assert(sizeof(signal_context) == 32);

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    stack_t uc_stack;
    u32 pad[7];
    u32 uc_regs;  // the mcontext in use
    sigset_t uc_sigmask;
    u32 maskext[30];
    u32 pad2[3];
    mcontext uc_mcontext;
};
static_assert(sizeof(ucontext) == 1184);
static_assert(__builtin_offsetof(ucontext, uc_stack) == 8);
static_assert(__builtin_offsetof(ucontext, uc_regs) == 48);
static_assert(__builtin_offsetof(ucontext, uc_sigmask) == 52);
static_assert(__builtin_offsetof(ucontext, uc_mcontext) == 192);

struct signal_frame {
    signal_context sctx;
    mcontext mctx;
    u32 abigap[56];
};
static_assert(sizeof(signal_frame) == 1248);
static_assert(__builtin_offsetof(signal_frame, mctx) == 32);

struct rt_signal_frame {
    u8 info[SIGINFO_USER_SIZE];
    ucontext uc;
    u32 abigap[56];
};
static_assert(sizeof(rt_signal_frame) == 1536);
static_assert(__builtin_offsetof(rt_signal_frame, uc) == 128);

// The system-call numbers the fallback trampolines make.
constexpr u32 NR_SIGRETURN = 119;
constexpr u32 NR_RT_SIGRETURN = 172;

ORVEK_C_BEGIN
// 0 on success, 1 when the frame could not be written.
int handle_signal32(signal_delivery* ksig, sigset_t* oldset, task_struct* tsk);
int handle_rt_signal32(signal_delivery* ksig, sigset_t* oldset, task_struct* tsk);
unsigned long get_sigframe(signal_delivery* ksig, task_struct* tsk, unsigned long frame_size, int is_32);
int restore_user_regs(pt_regs* regs, mcontext __user* sr, int sig);
int do_setcontext(ucontext __user* ucp, pt_regs* regs, int sig);
void signal_fault(task_struct* tsk, pt_regs* regs, const char* where, void __user* ptr);
unsigned long get_min_sigframe_size();
unsigned long get_min_sigframe_size_32();

long sys_sigreturn(pt_regs* regs);
long sys_rt_sigreturn(pt_regs* regs);
long sys_swapcontext(pt_regs* regs);
long sys_debug_setcontext(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
