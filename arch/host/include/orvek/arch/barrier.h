// Barriers of the simulated board: the host process is the only CPU, so a
// compiler barrier orders everything that matters.
#pragma once

#include <orvek/compiler.h>

#include <type_traits>

namespace orvek {

// Device and DMA ordering. The device models run on the same host thread as
// the code that drives them, inside the MMIO accessors or at a later delivery
// point, and the host keeps one thread's accesses in program order, so the
// compiler is all there is to stop: a fence instruction here (a locked
// read-modify-write of the stack on the host, some 20 cycles) bought nothing
// on every descriptor hand-over.
inline void mb() { barrier(); }
inline void rmb() { barrier(); }
inline void wmb() { barrier(); }
inline void isync() { __asm__ __volatile__("" ::: "memory"); }

// Ordering between processors: the simulated board runs every task and
// interrupt on one host thread, so, as on the single-core board, these only
// keep the compiler from moving accesses across them.
inline void smp_mb() { barrier(); }
inline void smp_rmb() { barrier(); }
inline void smp_wmb() { barrier(); }

// A load that later accesses are not moved ahead of.
template <typename T>
inline T smp_load_acquire(const T* p)
{
    T v = READ_ONCE(*p);
    barrier();
    return v;
}
// A store that earlier accesses are not moved after.
template <typename T>
inline void smp_store_release(T* p, std::type_identity_t<T> v)
{
    barrier();
    WRITE_ONCE(*p, v);
}
// A store followed by a full barrier (publish a state, then test a condition).
template <typename T>
inline void smp_store_mb(T& x, std::type_identity_t<T> v)
{
    WRITE_ONCE(x, v);
    smp_mb();
}

}  // namespace orvek
