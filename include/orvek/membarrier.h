// The membarrier system call's handler (kernel/sched/membarrier.cpp); it
// reads its arguments from the frame, and its table belongs to the
// system-call layer.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct pt_regs;

ORVEK_C_BEGIN
long sys_membarrier(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
