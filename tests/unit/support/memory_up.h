// The simulated board's memory comes up on the first page or slab request of
// a program that does not boot. A case that measures against the RAM the page
// allocator manages, or counts requests, before it makes one brings it up
// first: it may be the first case of its program.
#pragma once

#include <orvek/mm.h>

namespace test_support {

// Brings the memory up as that first request does; once up, or in a program
// that boots, nothing.
inline void bring_memory_up() { orvek::arch_memory_unavailable(); }

}  // namespace test_support
