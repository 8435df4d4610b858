// 32-bit atomic operations with reservation pairs.
//
// Every read-modify-write here is a lwarx/stwcx. loop, so it is atomic against
// interrupts, and none carries a sync: the board has one core, so no other
// processor needs the ordering. Each is a compiler barrier, as the inline
// assembly's memory clobber is.
#pragma once

#include <orvek/compiler.h>

#include <type_traits>

namespace orvek {

__attribute__((always_inline)) inline int arch_atomic_add_return(int i, int* v)
{
    int t;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "   add %0,%1,%0\n"
                         "   stwcx. %0,0,%2\n"
                         "   bne- 1b"
                         : "=&r"(t)
                         : "r"(i), "r"(v)
                         : "cc", "memory");
    return t;
}

__attribute__((always_inline)) inline int arch_atomic_cmpxchg(int* v, int old, int newv)
{
    int prev;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "   cmpw 0,%0,%3\n"
                         "   bne- 2f\n"
                         "   stwcx. %4,0,%2\n"
                         "   bne- 1b\n"
                         "2:"
                         : "=&r"(prev), "+m"(*v)
                         : "r"(v), "r"(old), "r"(newv)
                         : "cc", "memory");
    return prev;
}

__attribute__((always_inline)) inline int arch_xchg(int* v, int newv)
{
    int prev;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "   stwcx. %3,0,%2\n"
                         "   bne- 1b"
                         : "=&r"(prev), "+m"(*v)
                         : "r"(v), "r"(newv)
                         : "cc", "memory");
    return prev;
}

// Atomic operations on any 32-bit word (an integer or a pointer). GCC's
// relaxed forms are the bare lwarx/stwcx. loop; the compiler barriers on both
// sides keep other accesses from moving across them.
template <typename T>
concept arch_atomic_word = sizeof(T) == 4 && (std::is_integral_v<T> || std::is_pointer_v<T>);

// Stores v, returns the old value.
template <arch_atomic_word T>
__attribute__((always_inline)) inline T xchg(T* p, std::type_identity_t<T> v)
{
    barrier();
    T old = __atomic_exchange_n(p, v, __ATOMIC_RELAXED);
    barrier();
    return old;
}
// Stores newv if the word holds *old and returns true; otherwise stores the
// word's value in *old and returns false.
template <arch_atomic_word T>
__attribute__((always_inline)) inline bool try_cmpxchg(T* p, T* old, std::type_identity_t<T> newv)
{
    barrier();
    bool done = __atomic_compare_exchange_n(p, old, newv, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    barrier();
    return done;
}
// Stores newv if the word holds old; returns the value it held.
template <arch_atomic_word T>
__attribute__((always_inline)) inline T cmpxchg(T* p, std::type_identity_t<T> old, std::type_identity_t<T> newv)
{
    try_cmpxchg(p, &old, newv);
    return old;
}

// Bit operations and addition on an integer word; each returns the old value.
template <typename T>
concept arch_atomic_int = arch_atomic_word<T> && std::is_integral_v<T>;

template <arch_atomic_int T>
__attribute__((always_inline)) inline T fetch_or(T* p, std::type_identity_t<T> bits)
{
    barrier();
    T old = __atomic_fetch_or(p, bits, __ATOMIC_RELAXED);
    barrier();
    return old;
}
template <arch_atomic_int T>
__attribute__((always_inline)) inline T fetch_and(T* p, std::type_identity_t<T> bits)
{
    barrier();
    T old = __atomic_fetch_and(p, bits, __ATOMIC_RELAXED);
    barrier();
    return old;
}
template <arch_atomic_int T>
__attribute__((always_inline)) inline T fetch_andnot(T* p, std::type_identity_t<T> bits)
{
    return fetch_and(p, T(~bits));
}
template <arch_atomic_int T>
__attribute__((always_inline)) inline T fetch_xor(T* p, std::type_identity_t<T> bits)
{
    barrier();
    T old = __atomic_fetch_xor(p, bits, __ATOMIC_RELAXED);
    barrier();
    return old;
}
template <arch_atomic_int T>
__attribute__((always_inline)) inline T fetch_add(T* p, std::type_identity_t<T> v)
{
    barrier();
    T old = __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
    barrier();
    return old;
}

}  // namespace orvek
