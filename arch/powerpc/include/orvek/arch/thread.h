// The architecture's part of every task on the board: the kernel stack size
// and the record of <orvek/arch/thread_booke.h>.
#pragma once

#include <orvek/arch/thread_booke.h>

namespace orvek {

// Kernel stacks are 8 KB.
constexpr unsigned THREAD_SIZE = 8192;

}  // namespace orvek
