// 32-bit atomic operations with reservation pairs.
#pragma once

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

}  // namespace orvek
