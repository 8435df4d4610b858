// 32-bit atomics of the simulated board.
#pragma once

namespace orvek {

inline int arch_atomic_add_return(int i, int* v) { return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST); }
inline int arch_atomic_cmpxchg(int* v, int old, int newv)
{
    __atomic_compare_exchange_n(v, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
inline int arch_xchg(int* v, int newv) { return __atomic_exchange_n(v, newv, __ATOMIC_SEQ_CST); }
// Atomic OR and AND-NOT of a word of flag bits; both return the old value.
inline unsigned long arch_fetch_or(unsigned long* v, unsigned long bits)
{
    return __atomic_fetch_or(v, bits, __ATOMIC_SEQ_CST);
}
inline unsigned long arch_fetch_andnot(unsigned long* v, unsigned long bits)
{
    return __atomic_fetch_and(v, ~bits, __ATOMIC_SEQ_CST);
}

}  // namespace orvek
