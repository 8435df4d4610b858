// The register frame saved on a kernel stack by every exception, interrupt
// and system call: 60 32-bit words, the first 44 user-visible.
//
// TODO(interim): the layout the library reads, until the CPU layer owns the
// frame with its accessors.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct pt_regs {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long orig_gpr3;  // r3 at system-call entry; r3 then holds the result
    unsigned long ctr;
    unsigned long link;
    unsigned long xer;
    unsigned long ccr;
    unsigned long mq;
    unsigned long trap;
    unsigned long dar;
    unsigned long dsisr;
    unsigned long result;
    unsigned long kernel_words[16];
};
static_assert(sizeof(pt_regs) == 60 * 4);

constexpr unsigned long TRAP_SYSCALL = 0xc00;

}  // namespace orvek
