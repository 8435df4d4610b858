// Elliptic-curve point arithmetic on the three curve models. The
// Weierstrass routines and the affine conversions use the generic field
// operations; the Edwards and Montgomery routines call the context's
// installed ones, which are the fast routines for the two special primes.
#include <initializer_list>

#include <orvek/export.h>
#include <orvek/mpi_ec.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "mpi-internal.h"

namespace orvek {

namespace {

// Adds, doubles and multiplies points on Weierstrass, Montgomery and Edwards curves, converts them
// to affine form and tests whether they lie on the curve. mpi_ec_init comes first: it copies the
// curve numbers into the context, fills the scratch slots and picks the field routines by
// comparing the prime. The public operations then switch on the model. The Weierstrass and Edwards
// formulas keep intermediate values in the context's scratch slots, so one context can't serve two
// of them at once. The fast field routines work on a fixed limb count, which is why points are
// resized before they reach them.
void ec_mod(mpi* w, mpi_ec_context* ec)
{
    if (ec->t.p_barrett)
        mpi_mod_barrett(w, w, ec->t.p_barrett);
    else
        mpi_mod(w, w, ec->p);
}

void ec_addm(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    mpi_add(w, u, v);
    ec_mod(w, ctx);
}

// Normalises w first, so that a zero with its sign set doesn't count as negative; the loop in
// ec_subm would otherwise turn it into p.
bool is_negative(mpi* w)
{
    mpi_normalize(w);
    return w->sign && w->nlimbs;
}

void ec_subm(mpi* w, mpi* u, mpi* v, mpi_ec_context* ec)
{
    mpi_sub(w, u, v);
    // One addition is enough when u and v are below p: modulo 7, 2 - 5 = -3 becomes 4. Nothing is
    // reduced from above, so u has to be below p for the result to be.
    while (is_negative(w))
        mpi_add(w, w, ec->p);
}

void ec_mulm(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    mpi_mul(w, u, v);
    ec_mod(w, ctx);
}

void ec_mul2(mpi* w, mpi* u, mpi_ec_context* ctx)
{
    mpi_lshift(w, u, 1);
    ec_mod(w, ctx);
}

void ec_pow2(mpi* w, const mpi* b, mpi_ec_context* ctx)
{
    mpi* bb = const_cast<mpi*>(b);
    mpi_mul(w, bb, bb);
    ec_mod(w, ctx);
}

void ec_powm(mpi* w, mpi* b, mpi* e, mpi_ec_context* ctx)
{
    if (mpi_powm(w, b, e, ctx->p))
        return;
    mpi_mod(w, w, ctx->p);
}

// A missing inverse is logged but not returned, so a caller has to rule out a zero a beforehand,
// as mpi_ec_get_affine does with z.
void ec_invm(mpi* x, mpi* a, mpi_ec_context* ctx)
{
    if (!mpi_invm(x, a, ctx->p))
        pr_err("ec_invm: inverse does not exist:\n");
}

// ---- The fast fields: fixed-size limb arrays, masks instead of branches ----

// Copies a number into n limbs (missing limbs zero) for the fast routines.
void load(mpi_limb_t* d, const mpi* a, int n)
{
    for (int i = 0; i < n; ++i)
        d[i] = i < a->nlimbs ? a->d[i] : 0;
}

// Keeps all n limbs even when the top ones are zero, so that the result passes the size check of
// the next fast operation. Comparisons with small numbers may need mpi_normalize first.
void store(mpi* w, const mpi_limb_t* d, int n)
{
    if (!mpi_grow(w, unsigned(n)))
        return;
    mpi_limb_copy(w->d, d, n);
    w->nlimbs = n;
    w->sign = 0;
}

// The fast routines use this as a diagnostic and go on after a mismatch, with load filling up
// short inputs.
bool sizes_differ(mpi* w, mpi* u, mpi* v, int n, const char* what)
{
    if (w->nlimbs != n || u->nlimbs != n || v->nlimbs != n) {
        printk(KERN_DEFAULT "%s: different sizes\n", what);
        return true;
    }
    return false;
}

// d += p & mask
void add_masked(mpi_limb_t* d, const mpi_limb_t* p, mpi_limb_t mask, int n)
{
    // Sized for the larger of the two primes, 14 limbs; the other one uses 8.
    mpi_limb_t t[14];
    for (int i = 0; i < n; ++i)
        t[i] = p[i] & mask;
    // The addition runs whether the mask is zero or all ones. Its carry out is dropped, as it
    // cancels the borrow that set the mask.
    mpihelp_add_n(d, d, t, n);
}

constexpr mpi_limb_t p25519[8] = {0xffffffed, 0xffffffff, 0xffffffff, 0xffffffff,
                                  0xffffffff, 0xffffffff, 0xffffffff, 0x7fffffff};

void ec_addm_25519(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    sizes_differ(w, u, v, 8, "addm_25519");
    mpi_limb_t a[8], b[8];
    load(a, u, 8);
    load(b, v, 8);
    mpihelp_add_n(a, a, b, 8);
    // Two inputs below p sum to less than 2^256, which fits 8 limbs. If taking p off borrows, the
    // sum was below p already, and the mask 0u - 1 = 0xffffffff puts p back.
    mpi_limb_t borrow = mpihelp_sub_n(a, a, p25519, 8);
    add_masked(a, p25519, 0u - borrow, 8);
    a[7] &= 0x7fffffff;
    store(w, a, 8);
}

void ec_subm_25519(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    sizes_differ(w, u, v, 8, "subm_25519");
    mpi_limb_t a[8], b[8];
    load(a, u, 8);
    load(b, v, 8);
    // A negative difference wraps modulo 2^256 and borrows; adding p then wraps it back into
    // range. Without a borrow the mask is zero.
    mpi_limb_t borrow = mpihelp_sub_n(a, a, b, 8);
    add_masked(a, p25519, 0u - borrow, 8);
    a[7] &= 0x7fffffff;
    store(w, a, 8);
}

// Folds the bits from 255 up of an 9-limb value back in as 19 times them
// (2^255 = 19 modulo p).
void fold_25519(mpi_limb_t* s)
{
    // Bit 255 is the top bit of s[7], and s[8] starts at bit 256. For the value 2^256, s[8] is 1
    // and top is 2, so 2 * 19 = 38 is added in its place.
    mpi_limb_t top = (s[8] << 1) | (s[7] >> 31);
    s[7] &= 0x7fffffff;
    s[8] = 0;
    mpi_limb_t add[9] = {};
    u64 t = u64(top) * 19;
    add[0] = mpi_limb_t(t);
    add[1] = mpi_limb_t(t >> 32);
    mpihelp_add_n(s, s, add, 9);
}

void ec_mulm_25519(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    sizes_differ(w, u, v, 8, "mulm_25519");
    mpi_limb_t a[8], b[8], prod[16];
    load(a, u, 8);
    load(b, v, 8);
    mpihelp_mul_n(prod, a, b, 8);
    // low 255 bits + 19 * (the bits from 255 up)
    mpi_limb_t high[9];
    // Limb 7 starts at bit 224, and a shift by 31 more brings bit 255 down to bit 0.
    mpihelp_rshift(high, prod + 7, 9, 31);  // below 2^255: high[8] is 0
    mpi_limb_t s[9];
    mpi_limb_copy(s, prod, 8);
    s[7] &= 0x7fffffff;
    s[8] = 0;
    mpi_limb_t h19[9];
    h19[8] = mpihelp_mul_1(h19, high, 8, 19);
    mpihelp_add_n(s, s, h19, 9);
    // The sum is below 20 * 2^255, so the first fold adds at most 19 * 19 = 361. That may set bit
    // 255 once more, which the second fold clears. The value is then below 2^255, and a single
    // masked subtraction of p reduces it.
    fold_25519(s);
    fold_25519(s);
    mpi_limb_t borrow = mpihelp_sub_n(s, s, p25519, 8);
    add_masked(s, p25519, 0u - borrow, 8);
    store(w, s, 8);
}

void ec_mul2_25519(mpi* w, mpi* u, mpi_ec_context* ctx) { ec_addm_25519(w, u, u, ctx); }
void ec_pow2_25519(mpi* w, const mpi* b, mpi_ec_context* ctx)
{
    ec_mulm_25519(w, const_cast<mpi*>(b), const_cast<mpi*>(b), ctx);
}

// 2^448 - 2^224 - 1: 2^448 = 2^224 + 1 modulo p.
constexpr mpi_limb_t p448[14] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                 0xfffffffe, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};

// s (14 limbs) += c * (2^224 + 1); returns the carry out.
mpi_limb_t add_carry_448(mpi_limb_t* s, mpi_limb_t c)
{
    // c goes in at bit 0 and again at limb 7, which is bit 7 * 32 = 224. Both carries out have the
    // weight 2^448, so they can be summed.
    mpi_limb_t cy = mpihelp_add_1(s, s, 14, c);
    cy += mpihelp_add_1(s + 7, s + 7, 7, c);
    return cy;
}

void ec_addm_448(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    sizes_differ(w, u, v, 14, "addm_448");
    mpi_limb_t a[14], b[14];
    load(a, u, 14);
    load(b, v, 14);
    // The carry, not a comparison with p, triggers the reduction: a sum that fits into 448 bits is
    // stored as it is.
    mpi_limb_t cy = mpihelp_add_n(a, a, b, 14);
    // Subtracting p modulo 2^448 is adding 2^224 + 1.
    add_carry_448(a, cy);
    store(w, a, 14);
}

void ec_subm_448(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    sizes_differ(w, u, v, 14, "subm_448");
    mpi_limb_t a[14], b[14];
    load(a, u, 14);
    load(b, v, 14);
    // A borrow means the difference wrapped modulo 2^448, and adding p brings it back.
    mpi_limb_t borrow = mpihelp_sub_n(a, a, b, 14);
    add_masked(a, p448, 0u - borrow, 14);
    store(w, a, 14);
}

void ec_mulm_448(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx)
{
    sizes_differ(w, u, v, 14, "mulm_448");
    mpi_limb_t a[14], b[14], prod[28];
    load(a, u, 14);
    load(b, v, 14);
    mpihelp_mul_n(prod, a, b, 14);
    // Quarters b0, b1, a2, a3 of 7 limbs: low = b0 + a2 + a3, high = b1 +
    // a2 + 2 a3 + the carry of low.
    const mpi_limb_t* b0 = prod;
    const mpi_limb_t* b1 = prod + 7;
    const mpi_limb_t* a2 = prod + 14;
    const mpi_limb_t* a3 = prod + 21;
    mpi_limb_t r[14];
    // With f = 2^224, f^2 is f + 1 and f^3 is 2f + 1 modulo p. So a2 counts once in both halves,
    // and a3 once in the low half and twice in the high one.
    mpi_limb_t c0 = mpihelp_add_n(r, b0, a2, 7);
    c0 += mpihelp_add_n(r, r, a3, 7);
    mpi_limb_t c1 = mpihelp_add_n(r + 7, b1, a2, 7);
    c1 += mpihelp_add_n(r + 7, r + 7, a3, 7);
    c1 += mpihelp_add_n(r + 7, r + 7, a3, 7);
    c1 += mpihelp_add_1(r + 7, r + 7, 7, c0);
    // c1 counts multiples of 2^448. Folding them in can carry again, hence the second fold; what
    // remains is below 2^448 and so below 2p, and one masked subtraction completes it.
    mpi_limb_t c = add_carry_448(r, c1);
    add_carry_448(r, c);
    mpi_limb_t borrow = mpihelp_sub_n(r, r, p448, 14);
    add_masked(r, p448, 0u - borrow, 14);
    store(w, r, 14);
}

void ec_mul2_448(mpi* w, mpi* u, mpi_ec_context* ctx) { ec_addm_448(w, u, u, ctx); }
void ec_pow2_448(mpi* w, const mpi* b, mpi_ec_context* ctx)
{
    ec_mulm_448(w, const_cast<mpi*>(b), const_cast<mpi*>(b), ctx);
}

// One special prime, as text that mpi_ec_init parses and compares, with the five routines that
// replace the generic ones as a set.
struct field_table {
    const char* p;
    void (*addm)(mpi*, mpi*, mpi*, mpi_ec_context*);
    void (*subm)(mpi*, mpi*, mpi*, mpi_ec_context*);
    void (*mulm)(mpi*, mpi*, mpi*, mpi_ec_context*);
    void (*mul2)(mpi*, mpi*, mpi_ec_context*);
    void (*pow2)(mpi*, const mpi*, mpi_ec_context*);
};

constexpr field_table field_table_list[] = {
    {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", ec_addm_25519, ec_subm_25519,
     ec_mulm_25519, ec_mul2_25519, ec_pow2_25519},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     ec_addm_448, ec_subm_448, ec_mulm_448, ec_mul2_448, ec_pow2_448},
};

// Low-order x-coordinates of the Montgomery curves, each list led by its
// prime.
const char* const curve25519_bad_points[] = {
    "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
    "0x0000000000000000000000000000000000000000000000000000000000000000",
    "0x0000000000000000000000000000000000000000000000000000000000000001",
    "0x00b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0",
    "0x57119fd0dd4e22d8868e1c58c45c44045bef839c55b1d0b1248c50a3bc959c5f",
    "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
    "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee",
    nullptr,
};
const char* const curve448_bad_points[] = {
    "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "0x00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000",
    "0x00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000001",
    "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffe",
    "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "00000000000000000000000000000000000000000000000000000000",
    nullptr,
};
// mpi_ec_init takes element 0 of a list as the prime to match and reads on up to the null, so both
// have to keep their places.
const char* const* const bad_points_table[] = {curve25519_bad_points, curve448_bad_points};

// Gives a number exactly n limbs (for the fast routines).
void size_to(mpi* a, int n)
{
    // Null is let through, so an absent coordinate or curve constant needs no test by the caller.
    // A number longer than n loses its upper limbs and has to be reduced beforehand.
    if (!a || !mpi_grow(a, unsigned(n)))
        return;
    for (int i = a->nlimbs; i < n; ++i)
        a->d[i] = 0;
    a->nlimbs = n;
}

void point_resize(mpi_point* p, mpi_ec_context* ctx)
{
    int n = ctx->p->nlimbs;
    size_to(p->x, n);
    size_to(p->y, n);
    size_to(p->z, n);
}

void point_set(mpi_point* d, mpi_point* s)
{
    mpi_set(d->x, s->x);
    mpi_set(d->y, s->y);
    mpi_set(d->z, s->z);
}

}  // namespace

// An allocation can fail and leave a coordinate null, so callers test the coordinates before using
// the point.
void mpi_point_init(mpi_point* p)
{
    p->x = mpi_alloc(0);
    p->y = mpi_alloc(0);
    p->z = mpi_alloc(0);
}

// Leaves the struct itself alone, which suits the points that the multiplications keep on the
// stack.
void mpi_point_free_parts(mpi_point* p)
{
    mpi_free(p->x);
    p->x = nullptr;
    mpi_free(p->y);
    p->y = nullptr;
    mpi_free(p->z);
    p->z = nullptr;
}

mpi_point* mpi_point_new()
{
    auto* p = static_cast<mpi_point*>(kmalloc(sizeof(mpi_point), GFP_KERNEL));
    if (!p)
        return nullptr;
    mpi_point_init(p);
    // The release also frees the coordinates that were obtained before one failed.
    if (!p->x || !p->y || !p->z) {
        mpi_point_release(p);
        return nullptr;
    }
    return p;
}

void mpi_point_release(mpi_point* p)
{
    if (!p)
        return;
    mpi_point_free_parts(p);
    kfree(p);
}

// The context gets its own copies of p, a and b, but a negative a or b is first rewritten in the
// caller's number. ctx is overwritten without freeing anything, so a context in use has to go
// through mpi_ec_deinit first.
void mpi_ec_init(mpi_ec_context* ctx, enum gcry_mpi_ec_models model, enum ecc_dialects dialect, int flags, mpi* p,
                 mpi* a, mpi* b)
{
    // A negative a or b is stored as p - |a|.
    for (mpi* c : {a, b}) {
        if (c && c->sign) {
            (void)mpi_resize(c, unsigned(p->nlimbs));
            // Dropping the sign leaves |a| for the subtraction: with p = 23, a = -3 becomes 23 - 3
            // = 20.
            c->sign = 0;
            mpi_sub(c, p, c);
            size_to(c, p->nlimbs);
        }
    }
    *ctx = {};
    // The context has just been cleared. mpi_ec_deinit and the cached values rely on this: fields
    // not set below, such as G and Q, are null, and the valid flags are zero.
    ctx->model = model;
    ctx->dialect = dialect;
    ctx->flags = flags;
    // The prime of this dialect has 255 bits; the count is set to the full 32 bytes instead.
    ctx->nbits = dialect == EC_DIALECT_ED25519 ? 256 : mpi_get_nbits(p);
    ctx->p = mpi_copy(p);
    ctx->a = mpi_copy(a);
    ctx->b = mpi_copy(b);

    // For Montgomery curves the scratch slots hold the listed x-coordinates and are not working
    // space, as the ladder allocates its own points. If the prime matches neither list, the slots
    // stay null.
    if (model == EC_MODEL_MONTGOMERY) {
        for (const char* const* list : bad_points_table) {
            mpi* first = mpi_scanval(list[0]);
            bool match = first && !mpi_cmp(p, first);
            mpi_free(first);
            if (!match)
                continue;
            for (int i = 0; i < 11 && list[i]; ++i)
                ctx->t.scratch[i] = mpi_scanval(list[i]);
        }
    } else {
        // add_points_weierstrass, the largest user, needs all eleven slots, s[0] to s[10].
        for (mpi*& s : ctx->t.scratch)
            s = mpi_alloc_like(ctx->p);
    }

    // The generic routines stand unless the prime matches an entry below.
    ctx->addm = ec_addm;
    ctx->subm = ec_subm;
    ctx->mulm = ec_mulm;
    ctx->mul2 = ec_mul2;
    ctx->pow2 = ec_pow2;
    for (const field_table& f : field_table_list) {
        mpi* fp = mpi_scanval(f.p);
        bool match = fp && !mpi_cmp(p, fp);
        mpi_free(fp);
        if (!match)
            continue;
        ctx->addm = f.addm;
        ctx->subm = f.subm;
        ctx->mulm = f.mulm;
        ctx->mul2 = f.mul2;
        ctx->pow2 = f.pow2;
        // A small constant has fewer limbs than p, so the numbers handed to the fast routines are
        // padded to the limb count of p.
        int n = ctx->p->nlimbs;
        size_to(ctx->a, n);
        size_to(ctx->b, n);
        for (int i = 0; i < 11 && ctx->t.scratch[i]; ++i)
            size_to(ctx->t.scratch[i], n);
        break;
    }
}

// Also frees G, n, Q and d, so whatever is stored in those fields belongs to the context.
// Afterwards the context needs mpi_ec_init before any further use.
void mpi_ec_deinit(mpi_ec_context* ctx)
{
    mpi_barrett_free(ctx->t.p_barrett);
    mpi_free(ctx->p);
    mpi_free(ctx->a);
    mpi_free(ctx->b);
    mpi_point_release(ctx->G);
    mpi_free(ctx->n);
    mpi_point_release(ctx->Q);
    mpi_free(ctx->d);
    mpi_free(ctx->t.two_inv_p);
    for (mpi*& s : ctx->t.scratch) {
        mpi_free(s);
        s = nullptr;
    }
}

// Returns 0 on success and -1 for a point with z = 0, the point at infinity, which has no affine
// form. x or y may be null when that coordinate isn't wanted.
int mpi_ec_get_affine(mpi* x, mpi* y, mpi_point* point, mpi_ec_context* ctx)
{
    if (!mpi_cmp_ui(point->z, 0))
        return -1;
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS: {
        mpi* z1 = mpi_alloc(0);
        mpi* z2 = mpi_alloc(0);
        if (!z1 || !z2) {
            mpi_free(z1);
            mpi_free(z2);
            return -1;
        }
        // Weierstrass points are Jacobian: x = X / Z^2 and y = Y / Z^3, so one inversion serves
        // both. Modulo 7 with Z = 2 the inverse is 4, its square 2 and its cube 1, which gives x =
        // 2X and y = Y.
        ec_invm(z1, point->z, ctx);
        ec_mulm(z2, z1, z1, ctx);
        if (x)
            ec_mulm(x, point->x, z2, ctx);
        if (y) {
            mpi* z3 = mpi_alloc(0);
            if (z3) {
                ec_mulm(z3, z2, z1, ctx);
                ec_mulm(y, point->y, z3, ctx);
                mpi_free(z3);
            }
        }
        mpi_free(z2);
        mpi_free(z1);
        return 0;
    }
    case EC_MODEL_MONTGOMERY:
        // x is copied without a division by z. That fits the output of mul_point_montgomery, which
        // has divided already and set z to 1; a point from elsewhere needs z = 1 too.
        if (x)
            mpi_set(x, point->x);
        if (y) {
            pr_err("%s: Getting Y-coordinate on %s is not supported\n", "mpi_ec_get_affine", "Montgomery");
            return -1;
        }
        return 0;
    case EC_MODEL_EDWARDS: {
        mpi* z = mpi_alloc(0);
        if (!z)
            return -1;
        ec_invm(z, point->z, ctx);
        // Edwards points are projective, x = X / Z and y = Y / Z. The generic inverse may come out
        // with fewer limbs than p, so it is padded before the installed mulm sees it.
        size_to(z, ctx->p->nlimbs);
        if (x) {
            size_to(x, ctx->p->nlimbs);
            ctx->mulm(x, point->x, z, ctx);
        }
        if (y) {
            size_to(y, ctx->p->nlimbs);
            ctx->mulm(y, point->y, z, ctx);
        }
        mpi_free(z);
        return 0;
    }
    default:
        return -1;
    }
}

namespace {

// Tells whether a = p - 3, which allows the shorter slope formula in doubling. The answer is
// cached on first use; if the temporary can't be allocated it stays false, and the general formula
// holds for this a as well.
bool ec_get_a_is_pminus3(mpi_ec_context* ec)
{
    if (!ec->t.valid.a_is_pminus3) {
        ec->t.valid.a_is_pminus3 = 1;
        mpi* tmp = mpi_alloc_like(ec->p);
        if (tmp && mpi_sub_ui(tmp, ec->p, 3) == 0)
            ec->t.a_is_pminus3 = !mpi_cmp(ec->a, tmp);
        mpi_free(tmp);
    }
    return ec->t.a_is_pminus3;
}

// The inverse of 2 modulo p, computed on first use and kept until mpi_ec_deinit, so callers must
// not free it. For p = 7 it is 4, as 2 * 4 = 8 = 1.
mpi* ec_get_two_inv_p(mpi_ec_context* ec)
{
    if (!ec->t.valid.two_inv_p) {
        ec->t.valid.two_inv_p = 1;
        if (!ec->t.two_inv_p)
            ec->t.two_inv_p = mpi_alloc(0);
        if (ec->t.two_inv_p)
            ec_invm(ec->t.two_inv_p, mpi_const(MPI_C_TWO), ec);
    }
    return ec->t.two_inv_p;
}

// result may be the same point as point, as in mul_point_weierstrass. This depends on the order:
// Z3, X3 and Y3 are each written after the last read of the coordinate they replace.
void dup_point_weierstrass(mpi_point* result, mpi_point* point, mpi_ec_context* ctx)
{
    mpi** s = ctx->t.scratch;
    mpi *t1 = s[0], *t2 = s[1], *l1 = s[3], *l2 = s[4], *l3 = s[5];
    // A point with y = 0 is its own negative, so its double is infinity, and infinity doubled
    // stays infinity. It is written as (1, 1, 0); z = 0 is what marks it.
    if (!mpi_cmp_ui(point->y, 0) || !mpi_cmp_ui(point->z, 0)) {
        mpi_set_ui(result->x, 1);
        mpi_set_ui(result->y, 1);
        mpi_set_ui(result->z, 0);
        return;
    }
    if (ec_get_a_is_pminus3(ctx)) {
        // L1 = 3 (X - Z^2)(X + Z^2)
        ec_pow2(t1, point->z, ctx);
        // With a = -3, 3 X^2 + a Z^4 is 3 (X^2 - Z^4), which factors and so needs no power of four
        // and no product with a.
        ec_subm(l1, point->x, t1, ctx);
        ec_mulm(l1, l1, mpi_const(MPI_C_THREE), ctx);
        ec_addm(t2, point->x, t1, ctx);
        ec_mulm(l1, l1, t2, ctx);
    } else {
        // L1 = 3 X^2 + a Z^4
        ec_pow2(l1, point->x, ctx);
        ec_mulm(l1, l1, mpi_const(MPI_C_THREE), ctx);
        ec_powm(t1, point->z, mpi_const(MPI_C_FOUR), ctx);
        ec_mulm(t1, t1, ctx->a, ctx);
        ec_addm(l1, l1, t1, ctx);
    }
    // Z3 = 2 Y Z
    ec_mulm(result->z, point->y, point->z, ctx);
    ec_mul2(result->z, result->z, ctx);
    // L2 = 4 X Y^2
    ec_pow2(t2, point->y, ctx);
    ec_mulm(l2, t2, point->x, ctx);
    ec_mulm(l2, l2, mpi_const(MPI_C_FOUR), ctx);
    // X3 = L1^2 - 2 L2
    ec_pow2(result->x, l1, ctx);
    ec_mul2(t1, l2, ctx);
    ec_subm(result->x, result->x, t1, ctx);
    // L3 = 8 Y^4
    ec_pow2(t2, t2, ctx);
    ec_mulm(l3, t2, mpi_const(MPI_C_EIGHT), ctx);
    // Y3 = L1 (L2 - X3) - L3
    ec_subm(result->y, l2, result->x, ctx);
    ec_mulm(result->y, result->y, l1, ctx);
    ec_subm(result->y, result->y, l3, ctx);
}

// Works in place too, since the coordinates of point go into scratch slots before result receives
// a value. For Ed25519 a is -1, so the product a u becomes the subtraction p - u.
void dup_point_edwards(mpi_point* result, mpi_point* point, mpi_ec_context* ctx)
{
    mpi** s = ctx->t.scratch;
    mpi *B = s[0], *C = s[1], *D = s[2], *E = s[3], *F = s[4], *H = s[5], *J = s[6];
    point_resize(result, ctx);
    // s = (X + Y)^2, u = X^2, v = Y^2
    ctx->addm(B, point->x, point->y, ctx);
    ctx->pow2(B, B, ctx);
    ctx->pow2(C, point->x, ctx);
    ctx->pow2(D, point->y, ctx);
    // e = a u
    if (ctx->dialect == EC_DIALECT_ED25519)
        ctx->subm(E, ctx->p, C, ctx);
    else
        ctx->mulm(E, ctx->a, C, ctx);
    // f = e + v, w = Z^2, j = f - 2 w
    ctx->addm(F, E, D, ctx);
    ctx->pow2(H, point->z, ctx);
    ctx->mul2(J, H, ctx);
    ctx->subm(J, F, J, ctx);
    // X3 = (s - u - v) j
    ctx->subm(B, B, C, ctx);
    // (X + Y)^2 - X^2 - Y^2 leaves 2 X Y, at the price of a squaring in place of a product.
    ctx->subm(B, B, D, ctx);
    ctx->mulm(result->x, B, J, ctx);
    // Y3 = f (e - v)
    ctx->subm(B, E, D, ctx);
    ctx->mulm(result->y, F, B, ctx);
    // Z3 = f j
    ctx->mulm(result->z, F, J, ctx);
}

}  // namespace

void mpi_ec_dup_point(mpi_point* result, mpi_point* point, mpi_ec_context* ctx)
{
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS:
        dup_point_weierstrass(result, point, ctx);
        break;
    case EC_MODEL_MONTGOMERY:
        // Leaves result as it was; the ladder does its own doubling and doesn't come through here.
        pr_err("%s: %s not yet supported\n", "mpi_ec_dup_point", "Montgomery");
        break;
    case EC_MODEL_EDWARDS:
        dup_point_edwards(result, point, ctx);
        break;
    }
}

namespace {

void add_points_weierstrass(mpi_point* result, mpi_point* p1, mpi_point* p2, mpi_ec_context* ctx)
{
    mpi** s = ctx->t.scratch;
    mpi *l1 = s[0], *l2 = s[1], *l3 = s[2], *l4 = s[3], *l5 = s[4], *l6 = s[5], *l7 = s[6], *l8 = s[7],
        *l9 = s[8], *t1 = s[9], *t2 = s[10];
    mpi *x1 = p1->x, *y1 = p1->y, *z1 = p1->z, *x2 = p2->x, *y2 = p2->y, *z2 = p2->z;
    // The addition formula breaks down for equal points, so they are doubled. This catches
    // identical coordinates; the same point under another z is found further down, through l3 and
    // l6.
    if (!mpi_cmp(x1, x2) && !mpi_cmp(y1, y2) && !mpi_cmp(z1, z2)) {
        mpi_ec_dup_point(result, p1, ctx);
        return;
    }
    // Infinity is the neutral element, so the sum is the other point.
    if (!mpi_cmp_ui(z1, 0)) {
        point_set(result, p2);
        return;
    }
    if (!mpi_cmp_ui(z2, 0)) {
        point_set(result, p1);
        return;
    }
    // A z of 1 saves a squaring and a product. mul_point_weierstrass gains from this, as the point
    // it adds has z = 1.
    bool z1_is_one = !mpi_cmp_ui(z1, 1), z2_is_one = !mpi_cmp_ui(z2, 1);
    // l1 = x1 z2^2, l2 = x2 z1^2
    if (z2_is_one) {
        mpi_set(l1, x1);
    } else {
        ec_pow2(l1, z2, ctx);
        ec_mulm(l1, l1, x1, ctx);
    }
    if (z1_is_one) {
        mpi_set(l2, x2);
    } else {
        ec_pow2(l2, z1, ctx);
        ec_mulm(l2, l2, x2, ctx);
    }
    ec_subm(l3, l1, l2, ctx);
    // l4 = y1 z2^3, l5 = y2 z1^3
    ec_powm(l4, z2, mpi_const(MPI_C_THREE), ctx);
    ec_mulm(l4, l4, y1, ctx);
    ec_powm(l5, z1, mpi_const(MPI_C_THREE), ctx);
    ec_mulm(l5, l5, y2, ctx);
    ec_subm(l6, l4, l5, ctx);
    // l3 = 0 means the same affine x. If l6 is 0 too, the points are equal and get doubled;
    // otherwise they are negatives of each other and the sum is infinity. The doubling overwrites
    // the scratch slots, so nothing computed here may be used after it.
    if (!mpi_cmp_ui(l3, 0)) {
        if (!mpi_cmp_ui(l6, 0)) {
            mpi_ec_dup_point(result, p1, ctx);
        } else {
            mpi_set_ui(result->x, 1);
            mpi_set_ui(result->y, 1);
            mpi_set_ui(result->z, 0);
        }
        return;
    }
    // Past the next two sums just z1 and z2 are still read from the inputs, and result->z takes
    // them first, so result may be p1 or p2.
    ec_addm(l7, l1, l2, ctx);
    ec_addm(l8, l4, l5, ctx);
    // z3 = z1 z2 l3
    ec_mulm(result->z, z1, z2, ctx);
    ec_mulm(result->z, result->z, l3, ctx);
    // x3 = l6^2 - l7 l3^2
    ec_pow2(t1, l6, ctx);
    ec_pow2(t2, l3, ctx);
    // This product stays in t2, since l9 needs it again after X3 is done.
    ec_mulm(t2, t2, l7, ctx);
    ec_subm(result->x, t1, t2, ctx);
    // l9 = l7 l3^2 - 2 x3
    ec_mul2(t1, result->x, ctx);
    ec_subm(l9, t2, t1, ctx);
    // y3 = (l9 l6 - l8 l3^3) / 2
    ec_mulm(l9, l9, l6, ctx);
    ec_powm(t1, l3, mpi_const(MPI_C_THREE), ctx);
    ec_mulm(t1, t1, l8, ctx);
    ec_subm(result->y, l9, t1, ctx);
    // Halves by multiplying with the inverse of 2, which also works for odd residues where a shift
    // would not: modulo 7, 5 * 4 = 20 = 6, and twice 6 is 5 again.
    ec_mulm(result->y, result->y, ec_get_two_inv_p(ctx), ctx);
}

// On a complete curve such as Ed25519 the same formula covers equal points and the neutral point,
// so there are no special cases as in the Weierstrass routine.
void add_points_edwards(mpi_point* result, mpi_point* p1, mpi_point* p2, mpi_ec_context* ctx)
{
    mpi** s = ctx->t.scratch;
    mpi *A = s[0], *B = s[1], *C = s[2], *D = s[3], *E = s[4], *F = s[5], *G = s[6], *tmp = s[7];
    point_resize(result, ctx);
    // m = Z1 Z2, s = m^2, u = X1 X2, v = Y1 Y2, e = d u v, f = s - e, g = s + e
    ctx->mulm(A, p1->z, p2->z, ctx);
    ctx->pow2(B, A, ctx);
    ctx->mulm(C, p1->x, p2->x, ctx);
    ctx->mulm(D, p1->y, p2->y, ctx);
    // In the Edwards model ctx->b holds the curve constant d.
    ctx->mulm(E, ctx->b, C, ctx);
    ctx->mulm(E, E, D, ctx);
    ctx->subm(F, B, E, ctx);
    ctx->addm(G, B, E, ctx);
    // X3 = m f ((X1 + Y1)(X2 + Y2) - u - v)
    ctx->addm(tmp, p1->x, p1->y, ctx);
    // tmp has taken X1 + Y1 by now, so writing result->x does no harm when result is p1, as it is
    // in mul_point_edwards.
    ctx->addm(result->x, p2->x, p2->y, ctx);
    ctx->mulm(result->x, result->x, tmp, ctx);
    ctx->subm(result->x, result->x, C, ctx);
    ctx->subm(result->x, result->x, D, ctx);
    ctx->mulm(result->x, result->x, F, ctx);
    ctx->mulm(result->x, result->x, A, ctx);
    // Y3 = m g (v - a u)
    if (ctx->dialect == EC_DIALECT_ED25519) {
        // With a = -1, v - a u is v + u.
        ctx->addm(result->y, D, C, ctx);
    } else {
        ctx->mulm(result->y, ctx->a, C, ctx);
        ctx->subm(result->y, D, result->y, ctx);
    }
    ctx->mulm(result->y, result->y, G, ctx);
    ctx->mulm(result->y, result->y, A, ctx);
    // Z3 = f g
    ctx->mulm(result->z, F, G, ctx);
}

}  // namespace

void mpi_ec_add_points(mpi_point* result, mpi_point* p1, mpi_point* p2, mpi_ec_context* ctx)
{
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS:
        add_points_weierstrass(result, p1, p2, ctx);
        break;
    case EC_MODEL_MONTGOMERY:
        pr_err("%s: %s not yet supported\n", "mpi_ec_add_points", "Montgomery");
        break;
    case EC_MODEL_EDWARDS:
        add_points_edwards(result, p1, p2, ctx);
        break;
    }
}

namespace {

// One ladder step on x and z alone: prd becomes 2 p1 and sum becomes p1 + p2. dif_x is the
// x-coordinate of the difference between p2 and p1. Both inputs are used up as working space, so
// prd and sum must be different points from them.
void montgomery_ladder(mpi_point* prd, mpi_point* sum, mpi_point* p1, mpi_point* p2, mpi* dif_x,
                       mpi_ec_context* ctx)
{
    ctx->addm(sum->x, p2->x, p2->z, ctx);
    ctx->subm(p2->z, p2->x, p2->z, ctx);
    ctx->addm(prd->x, p1->x, p1->z, ctx);
    ctx->subm(p1->z, p1->x, p1->z, ctx);
    ctx->mulm(p2->x, p1->z, sum->x, ctx);
    ctx->mulm(p2->z, prd->x, p2->z, ctx);
    ctx->pow2(p1->x, prd->x, ctx);
    ctx->pow2(p1->z, p1->z, ctx);
    ctx->addm(sum->x, p2->x, p2->z, ctx);
    ctx->subm(p2->z, p2->x, p2->z, ctx);
    ctx->mulm(prd->x, p1->x, p1->z, ctx);
    ctx->subm(p1->z, p1->x, p1->z, ctx);
    ctx->pow2(sum->x, sum->x, ctx);
    ctx->pow2(sum->z, p2->z, ctx);
    // In the Montgomery model ctx->a holds (A - 2) / 4 for the curve coefficient A: 121665 for
    // Curve25519, where A is 486662.
    ctx->mulm(prd->z, p1->z, ctx->a, ctx);
    ctx->mulm(sum->z, sum->z, dif_x, ctx);
    ctx->addm(prd->z, p1->x, prd->z, ctx);
    ctx->mulm(prd->z, prd->z, p1->z, ctx);
}

// y is left out, as the ladder doesn't use it.
void point_swap_cond(mpi_point* d, mpi_point* s, unsigned long swap)
{
    mpi_swap_cond(d->x, s->x, swap);
    mpi_swap_cond(d->z, s->z, swap);
}

void mul_point_montgomery(mpi_point* result, mpi* scalar, mpi_point* point, mpi_ec_context* ctx)
{
    unsigned nbits = mpi_get_nbits(scalar);
    mpi_point p1, p2, p1_, p2_;
    mpi_point_init(&p1);
    mpi_point_init(&p2);
    mpi_point_init(&p1_);
    mpi_point_init(&p2_);
    mpi* z1 = mpi_alloc(0);
    if (p1.x && p1.y && p1.z && p2.x && p2.y && p2.z && p1_.x && p1_.y && p1_.z && p2_.x && p2_.y && p2_.z && z1) {
        // Starts with infinity (1 : 0) and the point itself. Their difference is the point, and
        // each step preserves it, which is what lets point->x serve as dif_x throughout.
        mpi_set_ui(p1.x, 1);
        mpi_set_ui(p1.z, 0);
        mpi_set(p2.x, point->x);
        mpi_set_ui(p2.z, 1);
        point_resize(&p1, ctx);
        point_resize(&p2, ctx);
        point_resize(&p1_, ctx);
        point_resize(&p2_, ctx);
        size_to(point->x, ctx->p->nlimbs);
        mpi_point *q1 = &p1, *q2 = &p2, *prd = &p1_, *sum = &p2_;
        for (int j = int(nbits) - 1; j >= 0; --j) {
            unsigned long sw = unsigned(mpi_test_bit(scalar, unsigned(j)));
            // A set bit makes the step double the other point, and the second swap restores the
            // roles; the field operations are the same for both bit values. q1 goes from m to 2m +
            // bit: for scalar 5, binary 101, it takes the multiples 0, 1, 2, 5.
            point_swap_cond(q1, q2, sw);
            montgomery_ladder(prd, sum, q1, q2, point->x, ctx);
            point_swap_cond(prd, sum, sw);
            // The outputs become the next inputs, and the used-up inputs the next outputs, without
            // copying any number.
            mpi_point* t = q1;
            q1 = prd;
            prd = t;
            t = q2;
            q2 = sum;
            sum = t;
        }
        mpi_clear(result->y);
        // The pointers change places on each step, so after an odd number of them the result lies
        // in p1_. Scalar 5 takes 3 steps and needs this swap; scalar 2 takes 2 and doesn't.
        point_swap_cond(&p1, &p1_, nbits & 1);
        // z = 0 is infinity and has no inverse, so it is stored as x = 1, z = 0. Otherwise the
        // division is done here and z set to 1.
        if (!mpi_cmp_ui(p1.z, 0)) {
            mpi_set_ui(result->x, 1);
            mpi_set_ui(result->z, 0);
        } else {
            ec_invm(z1, p1.z, ctx);
            ec_mulm(result->x, p1.x, z1, ctx);
            mpi_normalize(result->x);
            mpi_set_ui(result->z, 1);
        }
    }
    mpi_free(z1);
    mpi_point_free_parts(&p1);
    mpi_point_free_parts(&p2);
    mpi_point_free_parts(&p1_);
    mpi_point_free_parts(&p2_);
}

void mul_point_weierstrass(mpi_point* result, mpi* scalar, mpi_point* point, mpi_ec_context* ctx)
{
    mpi* k = mpi_copy(scalar);
    mpi* h = mpi_alloc(0);
    mpi* yy = mpi_copy(point->y);
    mpi* x1 = mpi_alloc_like(ctx->p);
    mpi* y1 = mpi_alloc_like(ctx->p);
    mpi_point p2;
    mpi_point_init(&p2);
    if (k && h && yy && x1 && y1 && p2.x && p2.y && p2.z) {
        // Multiplies the negated point by |k|, the negative of (x, y) being (x, p - y). k and yy
        // are copies, so the caller's scalar and point keep their values.
        if (k->sign) {
            k->sign = 0;
            ec_subm(yy, ctx->p, yy, ctx);
        }
        // x1 and y1 must be affine, because the point added in the loop is given z = 1.
        if (!mpi_cmp_ui(point->z, 1)) {
            mpi_set(x1, point->x);
            mpi_set(y1, yy);
        } else {
            mpi* z1 = mpi_alloc(0);
            mpi* z2 = mpi_alloc(0);
            if (z1 && z2) {
                ec_invm(z2, point->z, ctx);
                ec_pow2(z1, z2, ctx);  // z^-2
                ec_mulm(x1, point->x, z1, ctx);
                ec_mulm(z1, z1, z2, ctx);  // z^-3
                ec_mulm(y1, yy, z1, ctx);
            }
            mpi_free(z2);
            mpi_free(z1);
        }
        // Comparing the bits of h = 3k and k yields signed digits, as (3k - k) / 2 = k. For k = 7,
        // h = 21 is 10101 and k is 00111: starting from P, the loop doubles to 2P, to 4P, then to
        // 8P and subtracts P, which leaves 7P.
        mpi_mul(h, k, mpi_const(MPI_C_THREE));
        unsigned loops = mpi_get_nbits(h);
        // Reached for k = 0, where h has no bits. The zero z marks infinity.
        if (loops < 2) {
            mpi_clear(result->x);
            mpi_clear(result->y);
            mpi_clear(result->z);
        } else {
            mpi* y1neg = mpi_alloc(0);
            // The top bit of h is accounted for by starting from the point itself, so the loop
            // begins one bit lower.
            mpi_set(result->x, point->x);
            mpi_set(result->y, yy);
            mpi_set(result->z, point->z);
            mpi_set(p2.x, x1);
            mpi_set_ui(p2.z, 1);
            if (y1neg) {
                ec_subm(y1neg, ctx->p, y1, ctx);
                // Stops before bit 0: 3k and k are both odd or both even, so that digit would be
                // zero, and its doubling is the one that the division by 2 takes away.
                for (int i = int(loops) - 2; i > 0; --i) {
                    mpi_ec_dup_point(result, result, ctx);
                    bool hb = mpi_test_bit(h, unsigned(i)), kb = mpi_test_bit(k, unsigned(i));
                    // A bit set in h alone is the digit +1, one set in k alone the digit -1; equal
                    // bits add nothing.
                    if (hb && !kb) {
                        mpi_set(p2.y, y1);
                        mpi_ec_add_points(result, result, &p2, ctx);
                    } else if (!hb && kb) {
                        mpi_set(p2.y, y1neg);
                        mpi_ec_add_points(result, result, &p2, ctx);
                    }
                }
            }
            mpi_free(y1neg);
        }
    }
    mpi_point_free_parts(&p2);
    mpi_free(y1);
    mpi_free(x1);
    mpi_free(yy);
    mpi_free(h);
    mpi_free(k);
}

void mul_point_edwards(mpi_point* result, mpi* scalar, mpi_point* point, mpi_ec_context* ctx)
{
    unsigned nbits = mpi_get_nbits(scalar);
    // A scalar below p is processed over the full bit length of p, so the number of doublings
    // doesn't depend on its leading zeros. Doubling the neutral point in those steps leaves it
    // neutral.
    if (mpi_cmp(scalar, ctx->p) < 0)
        nbits = mpi_get_nbits(ctx->p);
    // (0, 1, 1) is the neutral point. Doubling it gives X = 0 and Y = Z = p - 1, which is again
    // (0, 1) in affine form.
    mpi_set_ui(result->x, 0);
    mpi_set_ui(result->y, 1);
    mpi_set_ui(result->z, 1);
    // Pads the caller's own point to the limb count of p, since the additions read it directly.
    point_resize(point, ctx);
    point_resize(result, ctx);
    for (int j = int(nbits) - 1; j >= 0; --j) {
        mpi_ec_dup_point(result, result, ctx);
        if (mpi_test_bit(scalar, unsigned(j)))
            mpi_ec_add_points(result, result, point, ctx);
    }
}

}  // namespace

void mpi_ec_mul_point(mpi_point* result, mpi* scalar, mpi_point* point, mpi_ec_context* ctx)
{
    switch (ctx->model) {
    case EC_MODEL_EDWARDS:
        mul_point_edwards(result, scalar, point, ctx);
        break;
    case EC_MODEL_MONTGOMERY:
        mul_point_montgomery(result, scalar, point, ctx);
        break;
    case EC_MODEL_WEIERSTRASS:
        mul_point_weierstrass(result, scalar, point, ctx);
        break;
    }
}

// Returns 1 for a point on the curve. The answer 0 also covers coordinates of p or more, the point
// at infinity and failed allocations.
int mpi_ec_curve_point(mpi_point* point, mpi_ec_context* ctx)
{
    if (mpi_cmpabs(point->x, ctx->p) >= 0 || mpi_cmpabs(point->y, ctx->p) >= 0 ||
        mpi_cmpabs(point->z, ctx->p) >= 0)
        return 0;
    mpi* x = mpi_alloc(0);
    mpi* y = mpi_alloc(0);
    mpi* w = mpi_alloc(0);
    mpi* xx = mpi_alloc(0);
    int res = 0;
    if (!x || !y || !w || !xx)
        goto out;
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS: {
        if (mpi_ec_get_affine(x, y, point, ctx))
            break;
        ec_pow2(y, y, ctx);  // y^2
        ec_powm(xx, x, mpi_const(MPI_C_THREE), ctx);
        ec_mulm(w, ctx->a, x, ctx);
        ec_addm(w, w, ctx->b, ctx);
        ec_addm(w, w, xx, ctx);
        // Compares both sides of y^2 = x^3 + a x + b, each reduced modulo p.
        res = !mpi_cmp(y, w);
        break;
    }
    case EC_MODEL_MONTGOMERY: {
        if (mpi_ec_get_affine(x, nullptr, point, ctx))
            break;
        // w = x (x^2 + (4a + 2) x + 1) b, a square when w^((p-1)/2) = 1
        mpi* p_minus1 = mpi_alloc(0);
        if (!p_minus1)
            break;
        // Recovers the curve coefficient from the stored constant: 4 * 121665 + 2 = 486662.
        mpi_mul(xx, ctx->a, mpi_const(MPI_C_FOUR));
        mpi_add(xx, xx, mpi_const(MPI_C_TWO));
        ec_mulm(xx, xx, x, ctx);
        ec_pow2(w, x, ctx);
        ec_addm(xx, xx, w, ctx);
        ec_addm(xx, xx, mpi_const(MPI_C_ONE), ctx);
        ec_mulm(xx, xx, x, ctx);
        ec_mulm(xx, xx, ctx->b, ctx);
        if (mpi_sub_ui(p_minus1, ctx->p, 1) == 0) {
            mpi_rshift(p_minus1, p_minus1, 1);
            // No y is known in this model, so the test asks whether one exists. The power is 1 for
            // a nonzero square: modulo 7 the exponent is 3, and 2^3 = 8 = 1 accepts 2, while 3^3 =
            // 27 = 6 rejects 3. A w of zero gives 0 and isn't accepted either.
            ec_powm(w, xx, p_minus1, ctx);
            res = !mpi_cmp_ui(w, 1);
        }
        mpi_free(p_minus1);
        break;
    }
    case EC_MODEL_EDWARDS: {
        if (mpi_ec_get_affine(x, y, point, ctx))
            break;
        int n = ctx->p->nlimbs;
        size_to(w, n);
        size_to(xx, n);
        // a x^2 + y^2 - d x^2 y^2 = 1
        ctx->pow2(x, x, ctx);
        ctx->pow2(y, y, ctx);
        if (ctx->dialect == EC_DIALECT_ED25519)
            ctx->subm(w, ctx->p, x, ctx);
        else
            ctx->mulm(w, ctx->a, x, ctx);
        ctx->addm(w, w, y, ctx);
        ctx->mulm(x, x, y, ctx);
        ctx->mulm(x, x, ctx->b, ctx);
        ctx->subm(w, w, x, ctx);
        // The fast routines leave w at the full limb count, so leading zero limbs are stripped
        // before the comparison with 1.
        mpi_normalize(w);
        res = !mpi_cmp_ui(w, 1);
        break;
    }
    }
out:
    // Reached by the early goto as well, when some of these may be null, which mpi_free ignores.
    mpi_free(xx);
    mpi_free(w);
    mpi_free(y);
    mpi_free(x);
    return res;
}

EXPORT_SYMBOL(mpi_ec_add_points);
EXPORT_SYMBOL(mpi_ec_curve_point);
EXPORT_SYMBOL(mpi_ec_deinit);
EXPORT_SYMBOL(mpi_ec_dup_point);
EXPORT_SYMBOL(mpi_ec_get_affine);
EXPORT_SYMBOL(mpi_ec_init);
EXPORT_SYMBOL(mpi_ec_mul_point);
EXPORT_SYMBOL(mpi_point_free_parts);
EXPORT_SYMBOL(mpi_point_init);
EXPORT_SYMBOL(mpi_point_new);
EXPORT_SYMBOL(mpi_point_release);

}  // namespace orvek
