// 64-bit atomic integers. This 32-bit processor has no 64-bit reservation
// pair, so each operation disables interrupts around plain loads and stores;
// that is atomic only because there is a single CPU.
#pragma once

#include <orvek/compiler.h>
#include <orvek/irqflags.h>
#include <orvek/types.h>

namespace orvek {

// The value is held big-endian on the board: high word first.
struct atomic64_t {
    s64 counter;
};

#define ATOMIC64_INIT(i) {(i)}

ORVEK_C_BEGIN
s64 generic_atomic64_read(const atomic64_t* v);
void generic_atomic64_set(atomic64_t* v, s64 i);
void generic_atomic64_add(s64 a, atomic64_t* v);
void generic_atomic64_sub(s64 a, atomic64_t* v);
void generic_atomic64_and(s64 a, atomic64_t* v);
void generic_atomic64_or(s64 a, atomic64_t* v);
void generic_atomic64_xor(s64 a, atomic64_t* v);
s64 generic_atomic64_add_return(s64 a, atomic64_t* v);
s64 generic_atomic64_sub_return(s64 a, atomic64_t* v);
s64 generic_atomic64_fetch_add(s64 a, atomic64_t* v);
s64 generic_atomic64_fetch_sub(s64 a, atomic64_t* v);
s64 generic_atomic64_fetch_and(s64 a, atomic64_t* v);
s64 generic_atomic64_fetch_or(s64 a, atomic64_t* v);
s64 generic_atomic64_fetch_xor(s64 a, atomic64_t* v);
// Returns the old value minus 1, stored only when it is not negative.
s64 generic_atomic64_dec_if_positive(atomic64_t* v);
// Returns the value found; replaces it by n only when it equals o.
s64 generic_atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n);
s64 generic_atomic64_xchg(atomic64_t* v, s64 n);
// Adds a unless the old value equals u; returns the old value.
s64 generic_atomic64_fetch_add_unless(atomic64_t* v, s64 a, s64 u);
ORVEK_C_END

inline s64 atomic64_read(const atomic64_t* v) { return generic_atomic64_read(v); }
inline void atomic64_set(atomic64_t* v, s64 i) { generic_atomic64_set(v, i); }
// The add and subtract are made inline: interrupts off around the two words'
// load, add with carry and store, the same wrapping result as the generic
// form without its call (counters such as an address space's pages are
// added to on every fault).
inline void atomic64_add(s64 a, atomic64_t* v)
{
    irq_save_guard g;
    v->counter = static_cast<s64>(static_cast<u64>(v->counter) + static_cast<u64>(a));
}
inline void atomic64_sub(s64 a, atomic64_t* v)
{
    irq_save_guard g;
    v->counter = static_cast<s64>(static_cast<u64>(v->counter) - static_cast<u64>(a));
}
inline void atomic64_inc(atomic64_t* v) { atomic64_add(1, v); }
inline void atomic64_dec(atomic64_t* v) { atomic64_sub(1, v); }
inline s64 atomic64_add_return(s64 a, atomic64_t* v) { return generic_atomic64_add_return(a, v); }
inline s64 atomic64_sub_return(s64 a, atomic64_t* v) { return generic_atomic64_sub_return(a, v); }
inline s64 atomic64_inc_return(atomic64_t* v) { return generic_atomic64_add_return(1, v); }
inline s64 atomic64_dec_return(atomic64_t* v) { return generic_atomic64_sub_return(1, v); }
inline s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n) { return generic_atomic64_cmpxchg(v, o, n); }
inline s64 atomic64_xchg(atomic64_t* v, s64 n) { return generic_atomic64_xchg(v, n); }
// Adds a unless the counter is u; the old value.
inline s64 atomic64_fetch_add_unless(atomic64_t* v, s64 a, s64 u) { return generic_atomic64_fetch_add_unless(v, a, u); }
// Adds 1 unless the counter is 0: whether it did.
inline bool atomic64_inc_not_zero(atomic64_t* v) { return generic_atomic64_fetch_add_unless(v, 1, 0) != 0; }

}  // namespace orvek
