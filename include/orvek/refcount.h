// Checked reference counts: a counter that refuses to wrap. A misuse (an
// increment from 0, an overflow, an underflow) pins the counter at a saturation
// value, so the object is leaked instead of freed while still in use, and is
// reported once per kind of misuse.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct refcount_t {
    atomic_t refs;
};
using refcount_struct = refcount_t;

// Half of the most negative value: far from 0 in both directions, so racing
// increments and decrements of a saturated counter never bring it back to 0.
constexpr int REFCOUNT_SATURATED = static_cast<int>(0xc0000000u);
constexpr int REFCOUNT_MAX = 0x7fffffff;

enum refcount_saturation_type {
    REFCOUNT_ADD_NOT_ZERO_OVF = 0,
    REFCOUNT_ADD_OVF = 1,
    REFCOUNT_ADD_UAF = 2,
    REFCOUNT_SUB_UAF = 3,
    REFCOUNT_DEC_LEAK = 4,
};

#define REFCOUNT_INIT(n) {{(n)}}

struct mutex;
struct spinlock_t;

ORVEK_C_BEGIN
// Saturates the counter, then reports the kind of misuse (once per kind).
void refcount_warn_saturate(refcount_t* r, refcount_saturation_type t) __cold;
// True when it changed the value from 1 to 0.
bool refcount_dec_if_one(refcount_t* r);
// False when the value is 1 (left alone); otherwise decrements and returns true.
bool refcount_dec_not_one(refcount_t* r);
// Decrement; true with the lock held when the count dropped to 0.
bool refcount_dec_and_mutex_lock(refcount_t* r, mutex* lock);
bool refcount_dec_and_lock(refcount_t* r, spinlock_t* lock);
bool refcount_dec_and_lock_irqsave(refcount_t* r, spinlock_t* lock, unsigned long* flags);
ORVEK_C_END

inline void refcount_set(refcount_t* r, int n) { atomic_set(&r->refs, n); }
inline unsigned refcount_read(const refcount_t* r) { return static_cast<unsigned>(atomic_read(&r->refs)); }

namespace refcount_detail {
inline int refs_fetch_add(atomic_t* v, int i)
{
    return static_cast<int>(static_cast<unsigned>(atomic_add_return(i, v)) - static_cast<unsigned>(i));
}
inline int wrapping_add(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }
}  // namespace refcount_detail

// Adds i unless the count is 0; returns whether it added. *oldp gets the value found.
[[nodiscard]] inline bool __refcount_add_not_zero(int i, refcount_t* r, int* oldp = nullptr)
{
    int old = atomic_read(&r->refs);
    for (;;) {
        if (!old)
            break;
        int seen = atomic_cmpxchg(&r->refs, old, refcount_detail::wrapping_add(old, i));
        if (seen == old)
            break;
        old = seen;
    }
    if (oldp)
        *oldp = old;
    if (unlikely(old < 0 || refcount_detail::wrapping_add(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return old;
}
[[nodiscard]] inline bool refcount_add_not_zero(int i, refcount_t* r) { return __refcount_add_not_zero(i, r); }
[[nodiscard]] inline bool refcount_inc_not_zero(refcount_t* r) { return __refcount_add_not_zero(1, r); }

inline void __refcount_add(int i, refcount_t* r, int* oldp = nullptr)
{
    int old = refcount_detail::refs_fetch_add(&r->refs, i);
    if (oldp)
        *oldp = old;
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || refcount_detail::wrapping_add(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
inline void refcount_add(int i, refcount_t* r) { __refcount_add(i, r); }
inline void refcount_inc(refcount_t* r) { __refcount_add(1, r); }

// Subtracts i; true when the count reached 0 (the caller frees the object).
[[nodiscard]] inline bool __refcount_sub_and_test(int i, refcount_t* r, int* oldp = nullptr)
{
    int old = refcount_detail::refs_fetch_add(&r->refs, -i);
    if (oldp)
        *oldp = old;
    if (old == i) {
        smp_rmb();
        return true;
    }
    if (unlikely(old < 0 || old - i < 0))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}
[[nodiscard]] inline bool refcount_sub_and_test(int i, refcount_t* r) { return __refcount_sub_and_test(i, r); }
[[nodiscard]] inline bool refcount_dec_and_test(refcount_t* r) { return __refcount_sub_and_test(1, r); }

// A decrement that must not be the last one.
inline void refcount_dec(refcount_t* r)
{
    int old = refcount_detail::refs_fetch_add(&r->refs, -1);
    if (unlikely(old <= 1))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

}  // namespace orvek
