// The architecture's part of every task on the board: the kernel stack size
// and the record of <orvek/arch/thread_booke.h>.
#pragma once

#include <orvek/arch/thread_booke.h>

namespace orvek {

// Kernel stacks are 8 KB.
constexpr unsigned THREAD_SIZE = 8192;

// Every frame starts with a back-chain word to the caller's frame, followed
// by the saved link register; the hardened user-copy check walks them.
constexpr bool arch_stack_has_back_chain = true;

}  // namespace orvek
