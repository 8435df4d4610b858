// The speculation barrier of the simulated board: there is no speculation
// to stop, so only the compiler is kept from moving accesses across it.
#pragma once

namespace orvek {

inline void barrier_nospec() { __asm__ __volatile__("" ::: "memory"); }

}  // namespace orvek
