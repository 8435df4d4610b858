// Memory barriers of the e500 core (which has no lwsync: every ordering point
// is a full sync).
#pragma once

#include <orvek/compiler.h>

#include <type_traits>

namespace orvek {

// Ordering against devices and DMA: real barrier instructions.
__attribute__((always_inline)) inline void mb() { __asm__ __volatile__("sync" ::: "memory"); }
__attribute__((always_inline)) inline void rmb() { __asm__ __volatile__("sync" ::: "memory"); }
__attribute__((always_inline)) inline void wmb() { __asm__ __volatile__("mbar 1" ::: "memory"); }
__attribute__((always_inline)) inline void isync() { __asm__ __volatile__("isync" ::: "memory"); }

// Ordering between processors. The board has one core, and an interrupt
// handler sees the memory of the code it interrupted in program order, so
// these only keep the compiler from moving accesses across them. Device
// registers and DMA memory are ordered by mb/rmb/wmb and the MMIO accessors.
__attribute__((always_inline)) inline void smp_mb() { barrier(); }
__attribute__((always_inline)) inline void smp_rmb() { barrier(); }
__attribute__((always_inline)) inline void smp_wmb() { barrier(); }

// A load that later accesses are not moved ahead of.
template <typename T>
__attribute__((always_inline)) inline T smp_load_acquire(const T* p)
{
    T v = READ_ONCE(*p);
    barrier();
    return v;
}
// A store that earlier accesses are not moved after.
template <typename T>
__attribute__((always_inline)) inline void smp_store_release(T* p, std::type_identity_t<T> v)
{
    barrier();
    WRITE_ONCE(*p, v);
}
// A store followed by a full barrier (publish a state, then test a condition).
template <typename T>
__attribute__((always_inline)) inline void smp_store_mb(T& x, std::type_identity_t<T> v)
{
    WRITE_ONCE(x, v);
    smp_mb();
}

}  // namespace orvek
