// Memory barriers of the e500 core (which has no lwsync: every ordering point
// is a full sync).
#pragma once

namespace orvek {

__attribute__((always_inline)) inline void mb() { __asm__ __volatile__("sync" ::: "memory"); }
__attribute__((always_inline)) inline void rmb() { __asm__ __volatile__("sync" ::: "memory"); }
__attribute__((always_inline)) inline void wmb() { __asm__ __volatile__("mbar 1" ::: "memory"); }
__attribute__((always_inline)) inline void isync() { __asm__ __volatile__("isync" ::: "memory"); }

}  // namespace orvek
