// Atomic 32-bit counters.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

inline int atomic_read(const atomic_t* v) { return READ_ONCE(v->counter); }
inline void atomic_set(atomic_t* v, int i) { WRITE_ONCE(v->counter, i); }
inline int atomic_add_return(int i, atomic_t* v) { return arch_atomic_add_return(i, &v->counter); }
inline int atomic_sub_return(int i, atomic_t* v) { return arch_atomic_add_return(-i, &v->counter); }
inline void atomic_add(int i, atomic_t* v) { arch_atomic_add_return(i, &v->counter); }
inline void atomic_sub(int i, atomic_t* v) { arch_atomic_add_return(-i, &v->counter); }
inline void atomic_inc(atomic_t* v) { atomic_add(1, v); }
inline void atomic_dec(atomic_t* v) { atomic_sub(1, v); }
inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t* v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t* v) { return atomic_dec_return(v) == 0; }
inline int atomic_cmpxchg(atomic_t* v, int old, int newv) { return arch_atomic_cmpxchg(&v->counter, old, newv); }
inline int atomic_xchg(atomic_t* v, int newv) { return arch_xchg(&v->counter, newv); }
inline bool atomic_inc_and_test(atomic_t* v) { return atomic_inc_return(v) == 0; }
// Adds a unless the value is u; whether it added.
inline bool atomic_add_unless(atomic_t* v, int a, int u)
{
    int c = atomic_read(v);
    while (c != u) {
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}
inline bool atomic_inc_not_zero(atomic_t* v) { return atomic_add_unless(v, 1, 0); }

}  // namespace orvek
