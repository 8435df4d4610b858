// The register frame of the simulated board: the board's 240-byte layout,
// word for word, so that code reading arguments and results from it is the
// same on both targets.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct pt_regs {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long orig_gpr3;
    unsigned long ctr;
    unsigned long link;
    unsigned long xer;
    unsigned long ccr;
    unsigned long mq;
    unsigned long trap;
    unsigned long dar;
    unsigned long dsisr;
    unsigned long result;
    unsigned long saved_pid;
    unsigned long pad[3];
    unsigned long mas0, mas1, mas2, mas3, mas6, mas7;
    unsigned long srr0, srr1;
    unsigned long csrr0, csrr1;
    unsigned long dsrr0, dsrr1;
};
static_assert(sizeof(pt_regs) == 240);

// Machine-state bits the entry paths test.
constexpr unsigned long MSR_EE = 0x8000;
constexpr unsigned long MSR_PR = 0x4000;
// The machine state of a user program (critical, external and machine-check
// enable, problem state, recoverable).
constexpr unsigned long MSR_USER = 0x0002d002;
// The summary-overflow bit of CR0: set on a failed system call.
constexpr unsigned long CR0_SO = 0x10000000;

inline bool user_mode(const pt_regs* regs) { return regs->msr & MSR_PR; }

// The register frame of the interrupt being handled, null outside one.
extern pt_regs* __irq_regs;

}  // namespace orvek
