// Barriers of the simulated board: the host process is the only CPU, so a
// compiler barrier orders everything that matters.
#pragma once

namespace orvek {

inline void mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void rmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void wmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void isync() { __asm__ __volatile__("" ::: "memory"); }

}  // namespace orvek
