// The architecture's part of every task on the simulated board: the board's
// own record, so the board's entry code runs unchanged, and a larger kernel
// stack.
#pragma once

#include "../../../../powerpc/include/orvek/arch/thread_booke.h"

namespace orvek {

// 64 KB per task, where the board has 8 KB: code built with AddressSanitizer
// keeps its redzones on the stack and needs several times the board's depth.
constexpr unsigned THREAD_SIZE = 65536;

// The host compiler keeps no back chain the hardened user-copy check could
// walk: an object on the stack is only checked against the stack bounds.
constexpr bool arch_stack_has_back_chain = false;

}  // namespace orvek
