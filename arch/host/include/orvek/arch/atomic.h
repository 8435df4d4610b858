// 32-bit atomics of the simulated board. Its tasks and interrupts all run on
// one host thread; the counting read-modify-writes still use the host's
// atomic instructions and are compiler barriers as the board's are; the bit
// operations are plain (see below).
#pragma once

#include <type_traits>

namespace orvek {

inline int arch_atomic_add_return(int i, int* v) { return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST); }
inline int arch_atomic_cmpxchg(int* v, int old, int newv)
{
    __atomic_compare_exchange_n(v, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
inline int arch_xchg(int* v, int newv) { return __atomic_exchange_n(v, newv, __ATOMIC_SEQ_CST); }

// Atomic operations on any 32-bit word (an integer or a pointer).
template <typename T>
concept arch_atomic_word = sizeof(T) == 4 && (std::is_integral_v<T> || std::is_pointer_v<T>);

// Stores v, returns the old value.
template <arch_atomic_word T>
inline T xchg(T* p, std::type_identity_t<T> v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Stores newv if the word holds *old and returns true; otherwise stores the
// word's value in *old and returns false.
template <arch_atomic_word T>
inline bool try_cmpxchg(T* p, T* old, std::type_identity_t<T> newv)
{
    return __atomic_compare_exchange_n(p, old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// Stores newv if the word holds old; returns the value it held.
template <arch_atomic_word T>
inline T cmpxchg(T* p, std::type_identity_t<T> old, std::type_identity_t<T> newv)
{
    try_cmpxchg(p, &old, newv);
    return old;
}

// Bit operations and addition on an integer word; each returns the old value.
template <typename T>
concept arch_atomic_int = arch_atomic_word<T> && std::is_integral_v<T>;

// The bit operations are plain read-modify-writes between compiler barriers:
// they are atomic against the simulated board's interrupts, which are only
// ever taken at a delivery point, never between two instructions, and every
// kernel task runs on the one host thread. A locked instruction (some 20
// cycles on the host, on every flag word a packet passes: queue, NAPI and
// qdisc states) would buy nothing. The counting operations above and
// fetch_add stay locked: tests run a second host thread against a counter.
template <arch_atomic_int T>
inline T host_word_load(T* p)
{
    __asm__ __volatile__("" ::: "memory");
    return *static_cast<volatile T*>(p);
}
template <arch_atomic_int T>
inline void host_word_store(T* p, T v)
{
    *static_cast<volatile T*>(p) = v;
    __asm__ __volatile__("" ::: "memory");
}
template <arch_atomic_int T>
inline T fetch_or(T* p, std::type_identity_t<T> bits)
{
    T old = host_word_load(p);
    host_word_store(p, T(old | bits));
    return old;
}
template <arch_atomic_int T>
inline T fetch_and(T* p, std::type_identity_t<T> bits)
{
    T old = host_word_load(p);
    host_word_store(p, T(old & bits));
    return old;
}
template <arch_atomic_int T>
inline T fetch_andnot(T* p, std::type_identity_t<T> bits)
{
    T old = host_word_load(p);
    host_word_store(p, T(old & ~bits));
    return old;
}
template <arch_atomic_int T>
inline T fetch_xor(T* p, std::type_identity_t<T> bits)
{
    T old = host_word_load(p);
    host_word_store(p, T(old ^ bits));
    return old;
}
template <arch_atomic_int T>
inline T fetch_add(T* p, std::type_identity_t<T> v)
{
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

}  // namespace orvek
