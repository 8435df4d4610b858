// Abstract scalar arithmetic of the verifier, written once over a word type:
// tracked numbers, the eight bounds of a register, their derivation, the
// bounds of each ALU operation and the refinement of conditional jumps.
//
// The kernel instantiates everything with 64-bit words and 32-bit
// subregisters (tnum and bpf_reg_state); the bounds tests instantiate it
// with narrow words, where every concrete value can be enumerated. A word
// type W is described by bpf_word_traits<W>: the full-width unsigned and
// signed types U and S, the subregister types U32 and S32, their widths
// and the highest-set-bit count. Arithmetic goes through the unsigned types
// so that it wraps instead of overflowing.
//
// A register type R needs the fields var_off (a tnum over W), smin_value,
// smax_value, umin_value, umax_value, s32_min_value, s32_max_value,
// u32_min_value and u32_max_value. The routines here touch only those; ids,
// types and liveness stay with their callers.
#pragma once

#include <type_traits>

#include <orvek/bpf_abi.h>
#include <orvek/tnum.h>
#include <orvek/types.h>

// The kernel's u64 and s64 carry an alignment attribute that template
// arguments drop; the word types are looked up by their plain type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace orvek {

template <class W>
struct bpf_word_traits;

template <>
struct bpf_word_traits<unsigned long long> {
    using U = unsigned long long;
    using S = long long;
    using U32 = unsigned int;
    using S32 = int;
    static constexpr int bits = 64;
    static constexpr int subbits = 32;
    static int fls(U x) { return x ? 64 - __builtin_clzll(x) : 0; }
};

namespace bounds {

template <class T>
using tword = decltype(T::value + 0);
template <class R>
using rword = decltype(R::umin_value + 0);
template <class R>
using rtnum = std::remove_cv_t<decltype(R::var_off)>;

// Limits of one word configuration.
template <class C>
struct lim {
    using U = typename C::U;
    using S = typename C::S;
    using U32 = typename C::U32;
    using S32 = typename C::S32;
    static U umax() { return U(~U(0)); }
    static S smin() { return S(U(1) << (C::bits - 1)); }
    static S smax() { return S(~(U(1) << (C::bits - 1))); }
    static U32 u32max() { return U32(~U32(0)); }
    static S32 s32min() { return S32(U32(1) << (C::subbits - 1)); }
    static S32 s32max() { return S32(~(U32(1) << (C::subbits - 1))); }
    // All bits of the subregister, as a full word.
    static U lomask() { return U(u32max()); }
    static U himask() { return U(~lomask()); }
};

template <class X>
X max_w(X a, X b) { return a > b ? a : b; }
template <class X>
X min_w(X a, X b) { return a < b ? a : b; }

// Signed sums and differences that report overflow instead of committing it.
template <class U, class S>
bool sadd_overflows_w(S a, S b, S* res)
{
    *res = S(U(a) + U(b));
    return ((a ^ *res) & (b ^ *res)) < S(0);
}

template <class U, class S>
bool ssub_overflows_w(S a, S b, S* res)
{
    *res = S(U(a) - U(b));
    return ((a ^ b) & (a ^ *res)) < S(0);
}

// ---- Tracked numbers ----------------------------------------------------------------------------

template <class T>
T tnum_const_w(tword<T> v) { return T{v, tword<T>(0)}; }

template <class T>
T tnum_unknown_w() { return T{tword<T>(0), tword<T>(~tword<T>(0))}; }

template <class T>
bool tnum_is_const_w(T a) { return a.mask == tword<T>(0); }

template <class T>
T tnum_range_w(tword<T> min, tword<T> max)
{
    using C = bpf_word_traits<tword<T>>;
    using W = tword<T>;
    int bits = C::fls(W(min ^ max));
    // Bounds that differ in the top bit cover the whole sign boundary.
    if (bits > C::bits - 1)
        return tnum_unknown_w<T>();
    W delta = W((W(1) << bits) - W(1));
    return T{W(min & ~delta), delta};
}

template <class T>
T tnum_lshift_w(T a, u8 shift) { return T{tword<T>(a.value << shift), tword<T>(a.mask << shift)}; }

template <class T>
T tnum_rshift_w(T a, u8 shift) { return T{tword<T>(a.value >> shift), tword<T>(a.mask >> shift)}; }

template <class T>
T tnum_arshift_w(T a, u8 min_shift, u8 insn_bitness)
{
    using C = bpf_word_traits<tword<T>>;
    using U = typename C::U;
    using U32 = typename C::U32;
    using S32 = typename C::S32;
    using S = typename C::S;
    if (insn_bitness == C::subbits)
        return T{U(U32(S32(U32(a.value)) >> min_shift)), U(U32(S32(U32(a.mask)) >> min_shift))};
    return T{U(S(a.value) >> min_shift), U(S(a.mask) >> min_shift)};
}

template <class T>
T tnum_add_w(T a, T b)
{
    using W = tword<T>;
    W sm = W(a.mask + b.mask);
    W sv = W(a.value + b.value);
    W sigma = W(sm + sv);
    W chi = W(sigma ^ sv);
    W mu = W(chi | a.mask | b.mask);
    return T{W(sv & ~mu), mu};
}

template <class T>
T tnum_sub_w(T a, T b)
{
    using W = tword<T>;
    W dv = W(a.value - b.value);
    W alpha = W(dv + a.mask);
    W beta = W(dv - b.mask);
    W chi = W(alpha ^ beta);
    W mu = W(chi | a.mask | b.mask);
    return T{W(dv & ~mu), mu};
}

template <class T>
T tnum_and_w(T a, T b)
{
    using W = tword<T>;
    W alpha = W(a.value | a.mask);
    W beta = W(b.value | b.mask);
    W v = W(a.value & b.value);
    return T{v, W(alpha & beta & ~v)};
}

template <class T>
T tnum_or_w(T a, T b)
{
    using W = tword<T>;
    W v = W(a.value | b.value);
    W mu = W(a.mask | b.mask);
    return T{v, W(mu & ~v)};
}

template <class T>
T tnum_xor_w(T a, T b)
{
    using W = tword<T>;
    W v = W(a.value ^ b.value);
    W mu = W(a.mask | b.mask);
    return T{W(v & ~mu), mu};
}

// Shift-and-add over the bits of a: a known 1 adds b's unknown bits, an
// unknown bit adds everything b may hold, a known 0 adds nothing.
template <class T>
T tnum_mul_w(T a, T b)
{
    using W = tword<T>;
    W acc_v = W(a.value * b.value);
    T acc_m = tnum_const_w<T>(W(0));
    while (a.value != W(0) || a.mask != W(0)) {
        if ((a.value & W(1)) != W(0))
            acc_m = tnum_add_w(acc_m, T{W(0), b.mask});
        else if ((a.mask & W(1)) != W(0))
            acc_m = tnum_add_w(acc_m, T{W(0), W(b.value | b.mask)});
        a = tnum_rshift_w(a, 1);
        b = tnum_lshift_w(b, 1);
    }
    return tnum_add_w(tnum_const_w<T>(acc_v), acc_m);
}

template <class T>
T tnum_intersect_w(T a, T b)
{
    using W = tword<T>;
    W v = W(a.value | b.value);
    W mu = W(a.mask & b.mask);
    return T{W(v & ~mu), mu};
}

// Both words cut to their low nbits bits.
template <class T>
T tnum_cast_bits_w(T a, int nbits)
{
    using C = bpf_word_traits<tword<T>>;
    using W = tword<T>;
    if (nbits >= C::bits)
        return a;
    if (nbits <= 0)
        return tnum_const_w<T>(W(0));
    W keep = W((W(1) << nbits) - W(1));
    return T{W(a.value & keep), W(a.mask & keep)};
}

template <class T>
bool tnum_is_aligned_w(T a, tword<T> size)
{
    using W = tword<T>;
    if (size == W(0))
        return true;
    return ((a.value | a.mask) & W(size - W(1))) == W(0);
}

template <class T>
bool tnum_in_w(T a, T b)
{
    if ((b.mask & ~a.mask) != tword<T>(0))
        return false;
    return tword<T>(b.value & ~a.mask) == a.value;
}

template <class T>
T tnum_subreg_w(T a) { return tnum_cast_bits_w(a, bpf_word_traits<tword<T>>::subbits); }

template <class T>
T tnum_clear_subreg_w(T a)
{
    using L = lim<bpf_word_traits<tword<T>>>;
    return T{tword<T>(a.value & L::himask()), tword<T>(a.mask & L::himask())};
}

template <class T>
T tnum_const_subreg_w(T a, typename bpf_word_traits<tword<T>>::U32 value)
{
    return tnum_or_w(tnum_clear_subreg_w(a), tnum_const_w<T>(tword<T>(value)));
}

// ---- Register bounds -------------------------------------------------------------------------------

template <class R>
struct rc {
    using C = bpf_word_traits<rword<R>>;
    using T = rtnum<R>;
    using U = typename C::U;
    using S = typename C::S;
    using U32 = typename C::U32;
    using S32 = typename C::S32;
    using L = lim<C>;
};

template <class R>
void mark_reg64_unbounded_w(R* reg)
{
    using L = typename rc<R>::L;
    reg->smin_value = L::smin();
    reg->smax_value = L::smax();
    reg->umin_value = 0;
    reg->umax_value = L::umax();
}

template <class R>
void mark_reg32_unbounded_w(R* reg)
{
    using L = typename rc<R>::L;
    reg->s32_min_value = L::s32min();
    reg->s32_max_value = L::s32max();
    reg->u32_min_value = 0;
    reg->u32_max_value = L::u32max();
}

template <class R>
void mark_reg_unbounded_w(R* reg)
{
    mark_reg64_unbounded_w(reg);
    mark_reg32_unbounded_w(reg);
}

// The scalar part of an unknown value: nothing known of any bit or bound.
template <class R>
void mark_scalar_unknown_w(R* reg)
{
    reg->var_off = tnum_unknown_w<typename rc<R>::T>();
    mark_reg_unbounded_w(reg);
}

// The scalar part of a known value; ids and types stay with the caller.
template <class R>
void mark_scalar_known_w(R* reg, rword<R> imm)
{
    using X = rc<R>;
    reg->var_off = tnum_const_w<typename X::T>(imm);
    reg->smin_value = typename X::S(imm);
    reg->smax_value = typename X::S(imm);
    reg->umin_value = imm;
    reg->umax_value = imm;
    reg->s32_min_value = typename X::S32(typename X::U32(imm));
    reg->s32_max_value = typename X::S32(typename X::U32(imm));
    reg->u32_min_value = typename X::U32(imm);
    reg->u32_max_value = typename X::U32(imm);
}

template <class R>
void mark_reg32_known_w(R* reg, typename rc<R>::U32 imm)
{
    using X = rc<R>;
    reg->var_off = tnum_const_subreg_w(reg->var_off, imm);
    reg->s32_min_value = typename X::S32(imm);
    reg->s32_max_value = typename X::S32(imm);
    reg->u32_min_value = imm;
    reg->u32_max_value = imm;
}

template <class R>
void update_reg32_bounds_w(R* reg)
{
    using X = rc<R>;
    using U32 = typename X::U32;
    using S32 = typename X::S32;
    using L = typename X::L;
    auto t = tnum_subreg_w(reg->var_off);
    U32 v = U32(t.value), m = U32(t.mask);
    reg->s32_min_value = max_w(reg->s32_min_value, S32(U32(v | (m & U32(L::s32min())))));
    reg->s32_max_value = min_w(reg->s32_max_value, S32(U32(v | (m & U32(L::s32max())))));
    reg->u32_min_value = max_w(reg->u32_min_value, v);
    reg->u32_max_value = min_w(reg->u32_max_value, U32(v | m));
}

template <class R>
void update_reg64_bounds_w(R* reg)
{
    using X = rc<R>;
    using U = typename X::U;
    using S = typename X::S;
    using L = typename X::L;
    U v = reg->var_off.value, m = reg->var_off.mask;
    reg->smin_value = max_w(reg->smin_value, S(U(v | (m & U(L::smin())))));
    reg->smax_value = min_w(reg->smax_value, S(U(v | (m & U(L::smax())))));
    reg->umin_value = max_w(reg->umin_value, v);
    reg->umax_value = min_w(reg->umax_value, U(v | m));
}

template <class R>
void update_reg_bounds_w(R* reg)
{
    update_reg32_bounds_w(reg);
    update_reg64_bounds_w(reg);
}

// Sign deduction inside one half: where the signed range stays on one side
// of the sign boundary, signed and unsigned bounds describe the same set.
template <class U, class S>
void deduce_bounds_w(S* smin, S* smax, U* umin, U* umax)
{
    if (*smin >= S(0) || *smax < S(0)) {
        U lo = max_w(U(*smin), *umin);
        U hi = min_w(U(*smax), *umax);
        *smin = S(lo);
        *umin = lo;
        *smax = S(hi);
        *umax = hi;
    } else if (S(*umax) >= S(0)) {
        *smin = S(*umin);
        U hi = min_w(U(*smax), *umax);
        *smax = S(hi);
        *umax = hi;
    } else if (S(*umin) < S(0)) {
        U lo = max_w(U(*smin), *umin);
        *smin = S(lo);
        *umin = lo;
        *smax = S(*umax);
    }
}

template <class R>
void reg_bound_offset_w(R* reg)
{
    auto wide = tnum_intersect_w(reg->var_off, tnum_range_w<rtnum<R>>(reg->umin_value, reg->umax_value));
    using W = rword<R>;
    auto narrow = tnum_intersect_w(tnum_subreg_w(wide),
                                   tnum_range_w<rtnum<R>>(W(reg->u32_min_value), W(reg->u32_max_value)));
    reg->var_off = tnum_or_w(tnum_clear_subreg_w(wide), narrow);
}

template <class R>
void reg_bounds_sync_w(R* reg)
{
    using X = rc<R>;
    update_reg_bounds_w(reg);
    deduce_bounds_w<typename X::U32, typename X::S32>(&reg->s32_min_value, &reg->s32_max_value,
                                                      &reg->u32_min_value, &reg->u32_max_value);
    deduce_bounds_w<typename X::U, typename X::S>(&reg->smin_value, &reg->smax_value, &reg->umin_value,
                                                  &reg->umax_value);
    reg_bound_offset_w(reg);
    update_reg_bounds_w(reg);
}

template <class R>
void reg_combine_64_into_32_w(R* reg)
{
    using X = rc<R>;
    using L = typename X::L;
    using S = typename X::S;
    using U = typename X::U;
    mark_reg32_unbounded_w(reg);
    if (reg->smin_value >= S(L::s32min()) && reg->smin_value <= S(L::s32max()) &&
        reg->smax_value >= S(L::s32min()) && reg->smax_value <= S(L::s32max())) {
        reg->s32_min_value = typename X::S32(reg->smin_value);
        reg->s32_max_value = typename X::S32(reg->smax_value);
    }
    if (reg->umin_value <= U(L::u32max()) && reg->umax_value <= U(L::u32max())) {
        reg->u32_min_value = typename X::U32(reg->umin_value);
        reg->u32_max_value = typename X::U32(reg->umax_value);
    }
    reg_bounds_sync_w(reg);
}

// The 64-bit bounds of a register whose upper half is known zero.
template <class R>
void assign_32_into_64_w(R* reg)
{
    using X = rc<R>;
    using U = typename X::U;
    using S = typename X::S;
    reg->umin_value = U(reg->u32_min_value);
    reg->umax_value = U(reg->u32_max_value);
    if (reg->s32_min_value >= typename X::S32(0) && reg->s32_max_value >= typename X::S32(0)) {
        reg->smin_value = S(reg->s32_min_value);
        reg->smax_value = S(reg->s32_max_value);
    } else {
        reg->smin_value = 0;
        reg->smax_value = S(U(X::L::u32max()));
    }
}

template <class R>
void reg_combine_32_into_64_w(R* reg)
{
    if (tnum_clear_subreg_w(reg->var_off).mask == rword<R>(0) &&
        tnum_clear_subreg_w(reg->var_off).value == rword<R>(0))
        assign_32_into_64_w(reg);
    else
        mark_reg64_unbounded_w(reg);
    reg_bounds_sync_w(reg);
}

template <class R>
void reg_combine_min_max_w(R* src, R* dst)
{
    src->umin_value = dst->umin_value = max_w(src->umin_value, dst->umin_value);
    src->umax_value = dst->umax_value = min_w(src->umax_value, dst->umax_value);
    src->smin_value = dst->smin_value = max_w(src->smin_value, dst->smin_value);
    src->smax_value = dst->smax_value = min_w(src->smax_value, dst->smax_value);
    src->var_off = dst->var_off = tnum_intersect_w(src->var_off, dst->var_off);
    reg_bounds_sync_w(src);
    reg_bounds_sync_w(dst);
}

template <class R>
void zext_32_to_64_w(R* reg)
{
    reg->var_off = tnum_subreg_w(reg->var_off);
    assign_32_into_64_w(reg);
}

// The low nbits bits of x sign-extended to the whole word.
template <class U, class S>
S sext_bits_w(U x, int nbits, int width)
{
    return S(U(x << (width - nbits))) >> (width - nbits);
}

// The register after sign-extending its low nbits bits (a quarter, half or
// eighth of the word) to the whole word.
template <class R>
void coerce_reg_to_size_sx_w(R* reg, int nbits)
{
    using X = rc<R>;
    using U = typename X::U;
    using S = typename X::S;
    using U32 = typename X::U32;
    using S32 = typename X::S32;
    constexpr int bits = X::C::bits;
    if (tnum_is_const_w(reg->var_off)) {
        S v = sext_bits_w<U, S>(reg->var_off.value, nbits, bits);
        reg->var_off = tnum_const_w<typename X::T>(U(v));
        reg->smin_value = reg->smax_value = v;
        reg->umin_value = reg->umax_value = U(v);
        reg->s32_min_value = reg->s32_max_value = S32(U32(U(v)));
        reg->u32_min_value = reg->u32_max_value = U32(U(v));
        return;
    }
    if (U(U(reg->smax_value) >> nbits) == U(U(reg->smin_value) >> nbits)) {
        S a = sext_bits_w<U, S>(U(reg->smax_value), nbits, bits);
        S b = sext_bits_w<U, S>(U(reg->smin_value), nbits, bits);
        S hi = max_w(a, b), lo = min_w(a, b);
        if ((hi >= S(0)) == (lo >= S(0))) {
            reg->smin_value = lo;
            reg->s32_min_value = S32(U32(U(lo)));
            reg->umin_value = U(lo);
            reg->u32_min_value = U32(U(lo));
            reg->smax_value = hi;
            reg->s32_max_value = S32(U32(U(hi)));
            reg->umax_value = U(hi);
            reg->u32_max_value = U32(U(hi));
            reg->var_off = tnum_range_w<typename X::T>(U(lo), U(hi));
            return;
        }
    }
    S top = S(U((U(1) << (nbits - 1)) - U(1)));
    S bottom = S(U(~U(top)));
    reg->smin_value = bottom;
    reg->s32_min_value = S32(bottom);
    reg->smax_value = top;
    reg->s32_max_value = S32(top);
    reg->umin_value = 0;
    reg->u32_min_value = 0;
    reg->umax_value = X::L::umax();
    reg->u32_max_value = X::L::u32max();
    reg->var_off = tnum_unknown_w<typename X::T>();
}

// The subregister after sign-extending its low nbits bits (a quarter or a
// half of the subregister) to the whole subregister.
template <class R>
void coerce_subreg_to_size_sx_w(R* reg, int nbits)
{
    using X = rc<R>;
    using U = typename X::U;
    using S = typename X::S;
    using U32 = typename X::U32;
    using S32 = typename X::S32;
    constexpr int sub = X::C::subbits;
    if (tnum_is_const_w(reg->var_off)) {
        S32 v = sext_bits_w<U32, S32>(U32(reg->var_off.value), nbits, sub);
        reg->var_off = tnum_const_w<typename X::T>(U(S(v)));
        reg->s32_min_value = reg->s32_max_value = v;
        reg->u32_min_value = reg->u32_max_value = U32(v);
        return;
    }
    if (U32(U32(reg->s32_max_value) >> nbits) == U32(U32(reg->s32_min_value) >> nbits)) {
        S32 a = sext_bits_w<U32, S32>(U32(reg->s32_max_value), nbits, sub);
        S32 b = sext_bits_w<U32, S32>(U32(reg->s32_min_value), nbits, sub);
        S32 hi = max_w(a, b), lo = min_w(a, b);
        if ((hi >= S32(0)) == (lo >= S32(0))) {
            reg->s32_min_value = lo;
            reg->u32_min_value = U32(lo);
            reg->s32_max_value = hi;
            reg->u32_max_value = U32(hi);
            reg->var_off = tnum_subreg_w(tnum_range_w<typename X::T>(U(S(lo)), U(S(hi))));
            return;
        }
    }
    S32 top = S32(U32((U32(1) << (nbits - 1)) - U32(1)));
    reg->s32_min_value = S32(U32(~U32(top)));
    reg->s32_max_value = top;
    reg->u32_min_value = 0;
    reg->u32_max_value = X::L::u32max();
    reg->var_off = tnum_subreg_w(tnum_unknown_w<typename X::T>());
}

// ---- ALU operations on two scalars -------------------------------------------------------------------

// Whether the source's bounds can be trusted: a constant whose bounds are not
// that constant, or bounds that cross, arise only on dead branches.
template <class R>
bool scalar_src_sane_w(const R& src, bool alu32)
{
    if (alu32) {
        bool known = tnum_is_const_w(tnum_subreg_w(src.var_off));
        return !((known && (src.s32_min_value != src.s32_max_value || src.u32_min_value != src.u32_max_value)) ||
                 src.s32_min_value > src.s32_max_value || src.u32_min_value > src.u32_max_value);
    }
    bool known = tnum_is_const_w(src.var_off);
    return !((known && (src.smin_value != src.smax_value || src.umin_value != src.umax_value)) ||
             src.smin_value > src.smax_value || src.umin_value > src.umax_value);
}

// The part of a scalar an operation reads is a constant: its subregister for
// a 32-bit operation or jump, all of it otherwise.
template <class R>
bool scalar_part_const_w(const R& reg, bool sub)
{
    return sub ? tnum_is_const_w(tnum_subreg_w(reg.var_off)) : tnum_is_const_w(reg.var_off);
}

// One half's bounds (types U and S, signed limits lo and hi, unsigned top)
// after an add or a subtract.
template <class U, class S>
void bounds_add_w(S* smin, S* smax, U* umin, U* umax, S ssmin, S ssmax, U sumin, U sumax, S lo, S hi, U top)
{
    S a, b;
    bool o1 = sadd_overflows_w<U, S>(*smin, ssmin, &a);
    bool o2 = sadd_overflows_w<U, S>(*smax, ssmax, &b);
    *smin = o1 || o2 ? lo : a;
    *smax = o1 || o2 ? hi : b;
    U c = U(*umin + sumin), d = U(*umax + sumax);
    bool w = c < *umin || d < *umax;
    *umin = w ? U(0) : c;
    *umax = w ? top : d;
}

template <class U, class S>
void bounds_sub_w(S* smin, S* smax, U* umin, U* umax, S ssmin, S ssmax, U sumin, U sumax, S lo, S hi, U top)
{
    S a, b;
    bool o1 = ssub_overflows_w<U, S>(*smin, ssmax, &a);
    bool o2 = ssub_overflows_w<U, S>(*smax, ssmin, &b);
    *smin = o1 || o2 ? lo : a;
    *smax = o1 || o2 ? hi : b;
    if (*umin < sumax) {
        *umin = 0;
        *umax = top;
    } else {
        *umin = U(*umin - sumax);
        *umax = U(*umax - sumin);
    }
}

// Products of one half's bounds; only factors that are not negative and
// no wider than half the word keep bounds.
template <class U, class S>
void bounds_mul_w(S* smin, S* smax, U* umin, U* umax, S ssmin, U sumin, U sumax, S lo, S hi, U top, U small)
{
    if (ssmin < S(0) || *smin < S(0) || sumax > small || *umax > small) {
        *smin = lo;
        *smax = hi;
        *umin = 0;
        *umax = top;
        return;
    }
    *umin = U(*umin * sumin);
    *umax = U(*umax * sumax);
    bool big = *umax > U(hi);
    *smin = big ? lo : S(*umin);
    *smax = big ? hi : S(*umax);
}

// One half's bounds after and, or or xor, from the new tracked number's
// value tv and mask tm (that half of them).
template <class U, class S>
void bounds_bitop_w(u8 op, S* smin, S* smax, U* umin, U* umax, S ssmin, U sumin, U sumax, U tv, U tm, S lo, S hi)
{
    bool neg = *smin < S(0) || ssmin < S(0);
    if (op == BPF_AND) {
        *umin = tv;
        *umax = min_w(*umax, sumax);
    } else if (op == BPF_OR) {
        *umin = max_w(*umin, sumin);
        *umax = U(tv | tm);
    } else {
        *umin = tv;
        *umax = U(tv | tm);
    }
    *smin = neg ? lo : S(*umin);
    *smax = neg ? hi : S(*umax);
}

template <class R>
void scalar_bitop_w(R* dst, const R& src, u8 op)
{
    using X = rc<R>;
    using L = typename X::L;
    using T = typename X::T;
    using U32 = typename X::U32;
    T t = op == BPF_AND  ? tnum_and_w(dst->var_off, src.var_off)
          : op == BPF_OR ? tnum_or_w(dst->var_off, src.var_off)
                         : tnum_xor_w(dst->var_off, src.var_off);
    dst->var_off = t;
    T t32 = tnum_subreg_w(t);
    if (tnum_is_const_w(tnum_subreg_w(src.var_off)) && tnum_is_const_w(t32))
        mark_reg32_known_w(dst, U32(t32.value));
    else
        bounds_bitop_w<U32, typename X::S32>(op, &dst->s32_min_value, &dst->s32_max_value, &dst->u32_min_value,
                                            &dst->u32_max_value, src.s32_min_value, src.u32_min_value,
                                            src.u32_max_value, U32(t32.value), U32(t32.mask), L::s32min(),
                                            L::s32max());
    if (tnum_is_const_w(src.var_off) && tnum_is_const_w(t)) {
        mark_scalar_known_w(dst, t.value);
        return;
    }
    bounds_bitop_w<typename X::U, typename X::S>(op, &dst->smin_value, &dst->smax_value, &dst->umin_value,
                                                 &dst->umax_value, src.smin_value, src.umin_value, src.umax_value,
                                                 t.value, t.mask, L::smin(), L::smax());
    update_reg_bounds_w(dst);
}

// The 32-bit half of a left shift by [a, b].
template <class R>
void scalar32_lsh_w(R* dst, int a, int b)
{
    using X = rc<R>;
    using U32 = typename X::U32;
    dst->s32_min_value = X::L::s32min();
    dst->s32_max_value = X::L::s32max();
    if (b > X::C::subbits - 1 || dst->u32_max_value > U32(U32(1) << (X::C::subbits - 1 - b))) {
        dst->u32_min_value = 0;
        dst->u32_max_value = X::L::u32max();
    } else {
        dst->u32_min_value = U32(dst->u32_min_value << a);
        dst->u32_max_value = U32(dst->u32_max_value << b);
    }
}

// The bounds of dst after `op` with the scalar src (both classes; alu32 for
// the 32-bit one). mark_unknown(dst) makes the destination an unknown
// scalar where nothing can be said. Returns false when the operation stopped
// at an untrusted or unknown source (the destination is then unknown and
// neither extended nor synced); the caller's sanitising of add and subtract
// runs between scalar_alu_prepare_w and scalar_alu_apply_w.
template <class R, class F>
bool scalar_alu_prepare_w(R* dst, const R& src, u8 op, bool alu32, F mark_unknown)
{
    if (!scalar_src_sane_w(src, alu32) ||
        (!scalar_part_const_w(src, alu32) && op != BPF_ADD && op != BPF_SUB && op != BPF_AND)) {
        mark_unknown(dst);
        return false;
    }
    return true;
}

template <class R, class F>
void scalar_alu_apply_w(R* dst, const R& src, u8 op, bool alu32, F mark_unknown)
{
    using X = rc<R>;
    using L = typename X::L;
    using U = typename X::U;
    using S = typename X::S;
    using U32 = typename X::U32;
    using S32 = typename X::S32;
    constexpr int width_all = X::C::bits, sub = X::C::subbits;
    int width = alu32 ? sub : width_all;

    switch (op) {
    case BPF_ADD:
        bounds_add_w<U32, S32>(&dst->s32_min_value, &dst->s32_max_value, &dst->u32_min_value, &dst->u32_max_value,
                               src.s32_min_value, src.s32_max_value, src.u32_min_value, src.u32_max_value,
                               L::s32min(), L::s32max(), L::u32max());
        bounds_add_w<U, S>(&dst->smin_value, &dst->smax_value, &dst->umin_value, &dst->umax_value, src.smin_value,
                           src.smax_value, src.umin_value, src.umax_value, L::smin(), L::smax(), L::umax());
        dst->var_off = tnum_add_w(dst->var_off, src.var_off);
        break;
    case BPF_SUB:
        bounds_sub_w<U32, S32>(&dst->s32_min_value, &dst->s32_max_value, &dst->u32_min_value, &dst->u32_max_value,
                               src.s32_min_value, src.s32_max_value, src.u32_min_value, src.u32_max_value,
                               L::s32min(), L::s32max(), L::u32max());
        bounds_sub_w<U, S>(&dst->smin_value, &dst->smax_value, &dst->umin_value, &dst->umax_value, src.smin_value,
                           src.smax_value, src.umin_value, src.umax_value, L::smin(), L::smax(), L::umax());
        dst->var_off = tnum_sub_w(dst->var_off, src.var_off);
        break;
    case BPF_MUL:
        dst->var_off = tnum_mul_w(dst->var_off, src.var_off);
        bounds_mul_w<U32, S32>(&dst->s32_min_value, &dst->s32_max_value, &dst->u32_min_value, &dst->u32_max_value,
                               src.s32_min_value, src.u32_min_value, src.u32_max_value, L::s32min(), L::s32max(),
                               L::u32max(), U32((U32(1) << (sub / 2)) - U32(1)));
        bounds_mul_w<U, S>(&dst->smin_value, &dst->smax_value, &dst->umin_value, &dst->umax_value, src.smin_value,
                           src.umin_value, src.umax_value, L::smin(), L::smax(), L::umax(), U(L::u32max()));
        break;
    case BPF_AND:
    case BPF_OR:
    case BPF_XOR:
        scalar_bitop_w(dst, src, op);
        break;
    case BPF_LSH:
    case BPF_RSH:
    case BPF_ARSH: {
        if (src.umax_value >= U(width)) {
            mark_unknown(dst);
            break;
        }
        int a = alu32 ? int(src.u32_min_value) : int(src.umin_value);
        int b = alu32 ? int(src.u32_max_value) : int(src.umax_value);
        if (op == BPF_LSH) {
            if (alu32) {
                scalar32_lsh_w(dst, a, b);
                dst->var_off = tnum_subreg_w(tnum_lshift_w(tnum_subreg_w(dst->var_off), u8(a)));
                mark_reg64_unbounded_w(dst);
                update_reg32_bounds_w(dst);
                break;
            }
            if (a == sub && b == sub) {
                dst->smin_value = S(S(dst->s32_min_value) * S(U(1) << sub));
                dst->smax_value = S(S(dst->s32_max_value) * S(U(1) << sub));
            } else {
                dst->smin_value = L::smin();
                dst->smax_value = L::smax();
            }
            if (dst->umax_value > U(U(1) << (width_all - 1 - b))) {
                dst->umin_value = 0;
                dst->umax_value = L::umax();
            } else {
                dst->umin_value = U(dst->umin_value << a);
                dst->umax_value = U(dst->umax_value << b);
            }
            scalar32_lsh_w(dst, a, b);
            dst->var_off = tnum_lshift_w(dst->var_off, u8(a));
            update_reg_bounds_w(dst);
        } else if (op == BPF_RSH) {
            if (alu32) {
                dst->s32_min_value = L::s32min();
                dst->s32_max_value = L::s32max();
                dst->var_off = tnum_rshift_w(tnum_subreg_w(dst->var_off), u8(a));
                dst->u32_min_value = U32(dst->u32_min_value >> b);
                dst->u32_max_value = U32(dst->u32_max_value >> a);
                mark_reg64_unbounded_w(dst);
                update_reg32_bounds_w(dst);
                break;
            }
            dst->smin_value = L::smin();
            dst->smax_value = L::smax();
            dst->var_off = tnum_rshift_w(dst->var_off, u8(a));
            dst->umin_value = U(dst->umin_value >> b);
            dst->umax_value = U(dst->umax_value >> a);
            mark_reg32_unbounded_w(dst);
            update_reg_bounds_w(dst);
        } else {
            if (alu32) {
                dst->s32_min_value = S32(dst->s32_min_value >> a);
                dst->s32_max_value = S32(dst->s32_max_value >> a);
                dst->var_off = tnum_arshift_w(tnum_subreg_w(dst->var_off), u8(a), u8(sub));
                dst->u32_min_value = 0;
                dst->u32_max_value = L::u32max();
                mark_reg64_unbounded_w(dst);
                update_reg32_bounds_w(dst);
                break;
            }
            dst->smin_value = S(dst->smin_value >> a);
            dst->smax_value = S(dst->smax_value >> a);
            dst->var_off = tnum_arshift_w(dst->var_off, u8(a), u8(width_all));
            dst->umin_value = 0;
            dst->umax_value = L::umax();
            mark_reg32_unbounded_w(dst);
            update_reg_bounds_w(dst);
        }
        break;
    }
    default:
        mark_unknown(dst);
        break;
    }
    if (alu32)
        zext_32_to_64_w(dst);
    reg_bounds_sync_w(dst);
}

// ---- Conditional jumps on scalars ---------------------------------------------------------------

// The same test with its operands swapped; 0 for an operation that is no
// conditional jump.
inline u8 flip_opcode_w(u8 op)
{
    switch (op) {
    case BPF_JEQ:
    case BPF_JNE:
    case BPF_JSET:
        return op;
    case BPF_JGT:
        return BPF_JLT;
    case BPF_JLT:
        return BPF_JGT;
    case BPF_JGE:
        return BPF_JLE;
    case BPF_JLE:
        return BPF_JGE;
    case BPF_JSGT:
        return BPF_JSLT;
    case BPF_JSLT:
        return BPF_JSGT;
    case BPF_JSGE:
        return BPF_JSLE;
    case BPF_JSLE:
        return BPF_JSGE;
    default:
        return 0;
    }
}

// The outcome of comparing a value with tracked number t and the given
// bounds (one half's types) against val: 1 always taken, 0 never, -1
// unknown.
template <class T, class U, class S>
int branch_taken_bounds_w(T t, U umin, U umax, S smin, S smax, U val, u8 op)
{
    S sval = S(val);
    U tv = U(t.value), tm = U(t.mask);
    bool is_const = tm == U(0);
    switch (op) {
    case BPF_JEQ:
        if (is_const)
            return tv == val;
        if (val < umin || val > umax)
            return 0;
        break;
    case BPF_JNE:
        if (is_const)
            return tv != val;
        if (val < umin || val > umax)
            return 1;
        break;
    case BPF_JSET:
        if ((tv & ~tm & val) != U(0))
            return 1;
        if (((tv | tm) & val) == U(0))
            return 0;
        break;
    case BPF_JGT:
        if (umin > val)
            return 1;
        if (umax <= val)
            return 0;
        break;
    case BPF_JGE:
        if (umin >= val)
            return 1;
        if (umax < val)
            return 0;
        break;
    case BPF_JLT:
        if (umax < val)
            return 1;
        if (umin >= val)
            return 0;
        break;
    case BPF_JLE:
        if (umax <= val)
            return 1;
        if (umin > val)
            return 0;
        break;
    case BPF_JSGT:
        if (smin > sval)
            return 1;
        if (smax <= sval)
            return 0;
        break;
    case BPF_JSGE:
        if (smin >= sval)
            return 1;
        if (smax < sval)
            return 0;
        break;
    case BPF_JSLT:
        if (smax < sval)
            return 1;
        if (smin >= sval)
            return 0;
        break;
    case BPF_JSLE:
        if (smax <= sval)
            return 1;
        if (smin > sval)
            return 0;
        break;
    }
    return -1;
}

// The lower half of a tracked number, as the 32-bit jumps test it. A named
// type: the symbol table holds every instance under a plain name.
template <class U32>
struct subreg_tnum_w {
    U32 value, mask;
};

template <class R>
int scalar_branch_taken_w(const R& reg, rword<R> val, u8 op, bool is_jmp32)
{
    using X = rc<R>;
    using U32 = typename X::U32;
    if (is_jmp32) {
        auto t = tnum_subreg_w(reg.var_off);
        subreg_tnum_w<U32> t32{U32(t.value), U32(t.mask)};
        return branch_taken_bounds_w<subreg_tnum_w<U32>, U32, typename X::S32>(
            t32, reg.u32_min_value, reg.u32_max_value, reg.s32_min_value, reg.s32_max_value, U32(val), op);
    }
    return branch_taken_bounds_w<typename X::T, typename X::U, typename X::S>(
        reg.var_off, reg.umin_value, reg.umax_value, reg.smin_value, reg.smax_value, val, op);
}

template <class U>
bool is_power_of_2_w(U x) { return x != U(0) && (x & U(x - U(1))) == U(0); }

// Unsigned and signed bound narrowing of one half for the jump `op` against
// val: the true register is where the test holds, the false one where not.
template <class U, class S>
void narrow_bounds_w(u8 op, U val, U* tumin, U* tumax, S* tsmin, S* tsmax, U* fumin, U* fumax, S* fsmin, S* fsmax)
{
    S sval = S(val);
    switch (op) {
    case BPF_JGT:
    case BPF_JGE: {
        U fmax = op == BPF_JGT ? val : U(val - U(1));
        U tmin = op == BPF_JGT ? U(val + U(1)) : val;
        *fumax = min_w(*fumax, fmax);
        *tumin = max_w(*tumin, tmin);
        break;
    }
    case BPF_JSGT:
    case BPF_JSGE: {
        S fmax = op == BPF_JSGT ? sval : S(U(U(sval) - U(1)));
        S tmin = op == BPF_JSGT ? S(U(U(sval) + U(1))) : sval;
        *fsmax = min_w(*fsmax, fmax);
        *tsmin = max_w(*tsmin, tmin);
        break;
    }
    case BPF_JLT:
    case BPF_JLE: {
        U fmin = op == BPF_JLT ? val : U(val + U(1));
        U tmax = op == BPF_JLT ? U(val - U(1)) : val;
        *fumin = max_w(*fumin, fmin);
        *tumax = min_w(*tumax, tmax);
        break;
    }
    case BPF_JSLT:
    case BPF_JSLE: {
        S fmin = op == BPF_JSLT ? sval : S(U(U(sval) + U(1)));
        S tmax = op == BPF_JSLT ? S(U(U(sval) - U(1))) : sval;
        *fsmin = max_w(*fsmin, fmin);
        *tsmax = min_w(*tsmax, tmax);
        break;
    }
    }
}

// Narrowing of a scalar compared with a constant in the taken (true) and
// the not-taken (false) state.
template <class R>
void reg_set_min_max_w(R* true_reg, R* false_reg, rword<R> val, typename rc<R>::U32 val32, u8 op, bool is_jmp32)
{
    using X = rc<R>;
    using T = typename X::T;
    using U = typename X::U;
    using U32 = typename X::U32;
    T false_32off = tnum_subreg_w(false_reg->var_off), false_64off = false_reg->var_off;
    T true_32off = tnum_subreg_w(true_reg->var_off), true_64off = true_reg->var_off;

    switch (op) {
    case BPF_JEQ:
    case BPF_JNE: {
        R* reg = op == BPF_JEQ ? true_reg : false_reg;
        if (is_jmp32)
            mark_reg32_known_w(reg, val32);
        else
            mark_scalar_known_w(reg, val);
        // The constant is the register's whole knowledge of that half.
        if (is_jmp32)
            (op == BPF_JEQ ? true_32off : false_32off) = tnum_const_w<T>(U(val32));
        else
            (op == BPF_JEQ ? true_64off : false_64off) = tnum_const_w<T>(val);
        break;
    }
    case BPF_JSET:
        mark_reg_unbounded_w(false_reg);
        if (is_jmp32) {
            false_32off = tnum_and_w(false_32off, tnum_const_w<T>(U(U32(~val32))));
            if (is_power_of_2_w(val32))
                true_32off = tnum_or_w(true_32off, tnum_const_w<T>(U(val32)));
        } else {
            false_64off = tnum_and_w(false_64off, tnum_const_w<T>(U(~val)));
            if (is_power_of_2_w(val))
                true_64off = tnum_or_w(true_64off, tnum_const_w<T>(val));
        }
        break;
    default:
        if (is_jmp32)
            narrow_bounds_w<U32, typename X::S32>(op, val32, &true_reg->u32_min_value, &true_reg->u32_max_value,
                                                 &true_reg->s32_min_value, &true_reg->s32_max_value,
                                                 &false_reg->u32_min_value, &false_reg->u32_max_value,
                                                 &false_reg->s32_min_value, &false_reg->s32_max_value);
        else
            narrow_bounds_w<U, typename X::S>(op, val, &true_reg->umin_value, &true_reg->umax_value,
                                              &true_reg->smin_value, &true_reg->smax_value, &false_reg->umin_value,
                                              &false_reg->umax_value, &false_reg->smin_value,
                                              &false_reg->smax_value);
        break;
    }

    if (is_jmp32) {
        false_reg->var_off = tnum_or_w(tnum_clear_subreg_w(false_64off), tnum_subreg_w(false_32off));
        true_reg->var_off = tnum_or_w(tnum_clear_subreg_w(true_64off), tnum_subreg_w(true_32off));
        reg_combine_32_into_64_w(false_reg);
        reg_combine_32_into_64_w(true_reg);
    } else {
        false_reg->var_off = false_64off;
        true_reg->var_off = true_64off;
        reg_combine_64_into_32_w(false_reg);
        reg_combine_64_into_32_w(true_reg);
    }
}

// The narrowing of two compared scalars in both states (t_* in the taken
// state, f_* in the other).
template <class R>
void scalar_cmp_refine_w(R* t_dst, R* f_dst, R* t_src, R* f_src, u8 op, bool is_jmp32)
{
    using U32 = typename rc<R>::U32;
    if (scalar_part_const_w(*f_src, is_jmp32)) {
        auto v = f_src->var_off.value;
        reg_set_min_max_w(t_dst, f_dst, v, U32(v), op, is_jmp32);
    } else if (scalar_part_const_w(*f_dst, is_jmp32)) {
        auto v = f_dst->var_off.value;
        if (u8 flipped = flip_opcode_w(op))
            reg_set_min_max_w(t_src, f_src, v, U32(v), flipped, is_jmp32);
    } else if (!is_jmp32 && op == BPF_JEQ) {
        reg_combine_min_max_w(t_src, t_dst);
    } else if (!is_jmp32 && op == BPF_JNE) {
        reg_combine_min_max_w(f_src, f_dst);
    }
}

}  // namespace bounds
}  // namespace orvek

#pragma GCC diagnostic pop
