// 64-bit atomics made atomic by disabling this CPU's interrupts.
#include <orvek/atomic64.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>

namespace orvek {

// Every operation keeps an irq_save_guard alive over its load and store of the counter, directly
// or through another operation, so an interrupt handler on this CPU cannot run between the steps
// and see or change a half-done value. One macro produces the add, sub, and, or and xor families,
// each with a void form and a form returning the old value, and the add_return and sub_return
// forms build on the latter. Arithmetic is done on u64 and converted back by wrap, because signed
// overflow would be undefined.
s64 generic_atomic64_read(const atomic64_t* v)
{
    irq_save_guard g;
    return v->counter;
}

void generic_atomic64_set(atomic64_t* v, s64 i)
{
    irq_save_guard g;
    v->counter = i;
}

namespace {
// Wrapping arithmetic on the two's-complement value, as the hardware would do.
s64 wrap(u64 v) { return static_cast<s64>(v); }
}  // namespace

// The expression is written in terms of c, the current counter, and x, the operand, which are u64
// locals of the generated bodies.
#define ORVEK_ATOMIC64_OP(name, expr)                                   \
    void generic_atomic64_##name(s64 a, atomic64_t* v)                  \
    {                                                                   \
        irq_save_guard g;                                               \
        u64 c = static_cast<u64>(v->counter), x = static_cast<u64>(a);  \
        v->counter = wrap(expr);                                        \
    }                                                                   \
    s64 generic_atomic64_fetch_##name(s64 a, atomic64_t* v)             \
    {                                                                   \
        irq_save_guard g;                                               \
        s64 old = v->counter;                                           \
        u64 c = static_cast<u64>(old), x = static_cast<u64>(a);         \
        v->counter = wrap(expr);                                        \
        return old;                                                     \
    }

ORVEK_ATOMIC64_OP(add, c + x)
ORVEK_ATOMIC64_OP(sub, c - x)
ORVEK_ATOMIC64_OP(and, c & x)
ORVEK_ATOMIC64_OP(or, c | x)
ORVEK_ATOMIC64_OP(xor, c ^ x)
#undef ORVEK_ATOMIC64_OP

s64 generic_atomic64_add_return(s64 a, atomic64_t* v) { return wrap(static_cast<u64>(generic_atomic64_fetch_add(a, v)) + static_cast<u64>(a)); }
// The second subtraction runs after the guard is gone, but it uses the returned old value and not
// the counter, so it yields what this call stored: old 5 with a = 7 gives -2.
s64 generic_atomic64_sub_return(s64 a, atomic64_t* v) { return wrap(static_cast<u64>(generic_atomic64_fetch_sub(a, v)) - static_cast<u64>(a)); }

s64 generic_atomic64_dec_if_positive(atomic64_t* v)
{
    irq_save_guard g;
    s64 val = wrap(static_cast<u64>(v->counter) - 1);
    // The decremented value is returned even when it is not stored: a counter of 0 stays 0 and the
    // caller gets -1.
    if (val >= 0)
        v->counter = val;
    return val;
}

s64 generic_atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n)
{
    irq_save_guard g;
    s64 val = v->counter;
    // The caller detects success by comparing the result with o.
    if (val == o)
        v->counter = n;
    return val;
}

s64 generic_atomic64_xchg(atomic64_t* v, s64 n)
{
    irq_save_guard g;
    s64 val = v->counter;
    v->counter = n;
    return val;
}

s64 generic_atomic64_fetch_add_unless(atomic64_t* v, s64 a, s64 u)
{
    irq_save_guard g;
    s64 val = v->counter;
    // With u = 0 and a = 1, a counter of 3 becomes 4 and 3 is returned, while a counter of 0 stays
    // and 0 is returned.
    if (val != u)
        v->counter = wrap(static_cast<u64>(val) + static_cast<u64>(a));
    return val;
}

EXPORT_SYMBOL(generic_atomic64_add);
EXPORT_SYMBOL(generic_atomic64_add_return);
EXPORT_SYMBOL(generic_atomic64_and);
EXPORT_SYMBOL(generic_atomic64_cmpxchg);
EXPORT_SYMBOL(generic_atomic64_dec_if_positive);
EXPORT_SYMBOL(generic_atomic64_fetch_add);
EXPORT_SYMBOL(generic_atomic64_fetch_add_unless);
EXPORT_SYMBOL(generic_atomic64_fetch_and);
EXPORT_SYMBOL(generic_atomic64_fetch_or);
EXPORT_SYMBOL(generic_atomic64_fetch_sub);
EXPORT_SYMBOL(generic_atomic64_fetch_xor);
EXPORT_SYMBOL(generic_atomic64_or);
EXPORT_SYMBOL(generic_atomic64_read);
EXPORT_SYMBOL(generic_atomic64_set);
EXPORT_SYMBOL(generic_atomic64_sub);
EXPORT_SYMBOL(generic_atomic64_sub_return);
EXPORT_SYMBOL(generic_atomic64_xchg);
EXPORT_SYMBOL(generic_atomic64_xor);

}  // namespace orvek
