// The board's record inside every task: the saved kernel stack pointer and
// user frame, the MMU context, the debug-register settings and the SPE save
// area. The simulated board of the host test platform keeps the same record.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct arch_thread_state {
    unsigned long kernel_sp;         // saved kernel stack pointer
    unsigned long user_frame;        // user register frame, if any
    unsigned long entry_scratch[4];  // exception-entry scratch words
    unsigned long page_dir;          // user page directory (kernel address), 0 without one
    unsigned long user_pid;          // MMU context loaded on return to user mode
    struct {
        unsigned long dbcr0, dbcr1, dbcr2;
        unsigned long dbsr;  // status saved by the debug handler
        unsigned long iac1, iac2, dac1, dac2;
    } debug_state;                   // the task's debug-register settings
    unsigned long fp_exc_mode;       // floating-point exception mode
    unsigned long unaligned_ctl;     // unaligned-access policy
    unsigned long last_fault_code;   // signal code of the last fault signal
    unsigned long spe_high[32];      // upper halves of r0-r31 while the SPE unit is not owned
    alignas(8) u64 spe_acc;          // the SPE accumulator
    unsigned long spefscr;
    unsigned long spefscr_at_trap;
    unsigned long spe_used;
    u32 kstack_offset_seed;          // seed of the system-call stack offset
    // Further per-architecture state; the host test platform keeps its
    // stack bounds and thread start there.
    alignas(8) unsigned char arch_private[32];
};
static_assert(sizeof(arch_thread_state) == 264);

}  // namespace orvek
