// Limb-array multiplication: schoolbook below KARATSUBA_THRESHOLD limbs,
// Karatsuba above it, with a squaring path of its own and a context of
// scratch arrays for unbalanced products that repeat (the exponentiation).
//
// Karatsuba on u = U1 B + U0, v = V1 B + V0 (B = 2^(32 h), h = n / 2):
//   uv = B^2 U1V1 + B (U1V1 + U0V0 - (U1 - U0)(V1 - V0)) + U0V0.
// The product fits its 2n limbs, so the middle sum is formed modulo
// 2^(64 n): carries and borrows out of the top cancel and are dropped.
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/slab.h>

#include "mpi-internal.h"

namespace orvek {

namespace {

// Adds (or subtracts) s (n limbs) into p at its start, carrying through the
// following extra limbs; what leaves the top is dropped (see above).
void add_in(mpi_ptr_t p, const mpi_limb_t* s, mpi_size_t n, mpi_size_t extra)
{
    mpi_limb_t cy = mpihelp_add_n(p, p, s, n);
    if (extra)
        mpihelp_add_1(p + n, p + n, extra, cy);
}

void sub_in(mpi_ptr_t p, const mpi_limb_t* s, mpi_size_t n, mpi_size_t extra)
{
    mpi_limb_t borrow = mpihelp_sub_n(p, p, s, n);
    if (extra)
        mpihelp_sub_1(p + n, p + n, extra, borrow);
}

// |a - b| of n limbs into d; true when a < b.
bool abs_diff(mpi_ptr_t d, const mpi_limb_t* a, const mpi_limb_t* b, mpi_size_t n)
{
    if (mpihelp_cmp(a, b, n) >= 0) {
        mpihelp_sub_n(d, a, b, n);
        return false;
    }
    mpihelp_sub_n(d, b, a, n);
    return true;
}

void mul_rec(mpi_ptr_t p, const mpi_limb_t* u, const mpi_limb_t* v, mpi_size_t n, mpi_ptr_t scratch)
{
    if (n < KARATSUBA_THRESHOLD)
        mul_n_basecase(p, u, v, n);
    else
        mul_n(p, u, v, n, scratch);
}

void sqr_rec(mpi_ptr_t p, const mpi_limb_t* u, mpi_size_t n, mpi_ptr_t scratch)
{
    if (n < KARATSUBA_THRESHOLD)
        mpih_sqr_n_basecase(p, u, n);
    else
        mpih_sqr_n(p, u, n, scratch);
}

// Schoolbook product of usize by vsize limbs (vsize >= 1) into usize + vsize
// limbs; returns the top limb.
mpi_limb_t mul_basecase(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v,
                        mpi_size_t vsize)
{
    mpi_limb_t cy;
    if (v[0] <= 1) {
        if (v[0] == 1)
            mpi_limb_copy(prod, u, usize);
        else
            mpi_limb_zero(prod, usize);
        cy = 0;
    } else {
        cy = mpihelp_mul_1(prod, u, usize, v[0]);
    }
    prod[usize] = cy;
    for (mpi_size_t i = 1; i < vsize; ++i) {
        mpi_limb_t limb = v[i];
        if (limb == 0)
            cy = 0;
        else if (limb == 1)
            cy = mpihelp_add_n(prod + i, prod + i, u, usize);
        else
            cy = mpihelp_addmul_1(prod + i, u, usize, limb);
        prod[usize + i] = cy;
    }
    return cy;
}

// Grows one scratch array of a context to at least n limbs.
bool ensure_scratch(mpi_ptr_t& array, mpi_size_t& size, mpi_size_t n)
{
    if (array && size >= n)
        return true;
    mpi_free_limb_space(array);
    array = mpi_alloc_limb_space(unsigned(n));
    size = array ? n : 0;
    return array != nullptr;
}

}  // namespace

void mul_n_basecase(mpi_ptr_t prod, const mpi_limb_t* up, const mpi_limb_t* vp, mpi_size_t size)
{
    mul_basecase(prod, up, size, vp, size);
}

void mpih_sqr_n_basecase(mpi_ptr_t prod, const mpi_limb_t* up, mpi_size_t size)
{
    mul_basecase(prod, up, size, up, size);
}

void mul_n(mpi_ptr_t prodp, const mpi_limb_t* up, const mpi_limb_t* vp, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size & 1) {
        // The even part recursively, then the last row and column.
        mpi_size_t e = size - 1;
        mul_rec(prodp, up, vp, e, tspace);
        prodp[2 * e] = mpihelp_addmul_1(prodp + e, up, e, vp[e]);
        prodp[2 * e + 1] = mpihelp_addmul_1(prodp + e, vp, size, up[e]);
        return;
    }
    mpi_size_t h = size / 2;
    mul_rec(prodp + size, up + h, vp + h, h, tspace);  // U1V1, high half
    bool neg_u = abs_diff(prodp, up + h, up, h);      // |U1 - U0|
    bool neg_v = abs_diff(prodp + h, vp + h, vp, h);  // |V1 - V0|
    mul_rec(tspace, prodp, prodp + h, h, tspace + size);
    mul_rec(tspace + size, up, vp, h, prodp);  // U0V0; the low half is free now
    mpi_limb_copy(prodp, tspace + size, size);
    // prodp = B^2 U1V1 + U0V0; the middle sum goes in at limb h. The
    // ascending add reads each limb of the high half before it writes it.
    add_in(prodp + h, prodp + size, size, h);
    add_in(prodp + h, tspace + size, size, h);
    if (neg_u == neg_v)
        sub_in(prodp + h, tspace, size, h);
    else
        add_in(prodp + h, tspace, size, h);
}

void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t* up, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size & 1) {
        mpi_size_t e = size - 1;
        sqr_rec(prodp, up, e, tspace);
        prodp[2 * e] = mpihelp_addmul_1(prodp + e, up, e, up[e]);
        prodp[2 * e + 1] = mpihelp_addmul_1(prodp + e, up, size, up[e]);
        return;
    }
    mpi_size_t h = size / 2;
    sqr_rec(prodp + size, up + h, h, tspace);
    abs_diff(prodp, up + h, up, h);
    sqr_rec(tspace, prodp, h, tspace + size);
    sqr_rec(tspace + size, up, h, prodp);
    mpi_limb_copy(prodp, tspace + size, size);
    add_in(prodp + h, prodp + size, size, h);
    add_in(prodp + h, tspace + size, size, h);
    sub_in(prodp + h, tspace, size, h);  // (U1 - U0)^2 is never negative
}

void mpihelp_mul_n(mpi_ptr_t prod, const mpi_limb_t* u, const mpi_limb_t* v, mpi_size_t size)
{
    bool square = u == v;
    mpi_ptr_t tspace = size >= KARATSUBA_THRESHOLD ? mpi_alloc_limb_space(unsigned(2 * size)) : nullptr;
    if (!tspace) {
        // Below the threshold, or no scratch to be had: schoolbook.
        mul_basecase(prod, u, size, v, size);
        return;
    }
    if (square)
        mpih_sqr_n(prod, u, size, tspace);
    else
        mul_n(prod, u, v, size, tspace);
    mpi_free_limb_space(tspace);
}

int mpihelp_mul_karatsuba_case(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v,
                               mpi_size_t vsize, karatsuba_ctx* ctx)
{
    if (!ensure_scratch(ctx->tspace, ctx->tspace_size, 2 * vsize))
        return -ENOMEM;
    mul_rec(prod, u, v, vsize, ctx->tspace);
    prod += vsize;
    u += vsize;
    usize -= vsize;
    if (usize >= vsize) {
        if (!ensure_scratch(ctx->tp, ctx->tp_size, 2 * vsize)) {
            mpi_free_limb_space(ctx->tspace);
            ctx->tspace = nullptr;
            ctx->tspace_size = 0;
            return -ENOMEM;
        }
        do {
            mul_rec(ctx->tp, u, v, vsize, ctx->tspace);
            mpi_limb_t cy = mpihelp_add_n(prod, prod, ctx->tp, vsize);
            mpihelp_add_1(prod + vsize, ctx->tp + vsize, vsize, cy);
            prod += vsize;
            u += vsize;
            usize -= vsize;
        } while (usize >= vsize);
    }
    if (usize == 0)
        return 0;
    // The short rest: v times the remaining limbs.
    if (!ensure_scratch(ctx->tp, ctx->tp_size, 2 * vsize))
        return -ENOMEM;
    if (usize < KARATSUBA_THRESHOLD) {
        mpi_limb_t top;
        if (mpihelp_mul(ctx->tp, v, vsize, u, usize, &top) < 0)
            return -ENOMEM;
    } else {
        if (!ctx->next) {
            ctx->next = static_cast<karatsuba_ctx*>(kzalloc(sizeof(karatsuba_ctx), GFP_KERNEL));
            if (!ctx->next)
                return -ENOMEM;
        }
        if (mpihelp_mul_karatsuba_case(ctx->tp, v, vsize, u, usize, ctx->next) < 0)
            return -ENOMEM;
    }
    mpi_limb_t cy = mpihelp_add_n(prod, prod, ctx->tp, vsize);
    mpihelp_add_1(prod + vsize, ctx->tp + vsize, usize, cy);
    return 0;
}

void mpihelp_release_karatsuba_ctx(karatsuba_ctx* ctx)
{
    mpi_free_limb_space(ctx->tp);
    mpi_free_limb_space(ctx->tspace);
    ctx->tp = ctx->tspace = nullptr;
    karatsuba_ctx* next = ctx->next;
    ctx->next = nullptr;
    while (next) {
        karatsuba_ctx* after = next->next;
        mpi_free_limb_space(next->tp);
        mpi_free_limb_space(next->tspace);
        kfree(next);
        next = after;
    }
}

int mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v, mpi_size_t vsize,
                mpi_limb_t* result)
{
    if (vsize < KARATSUBA_THRESHOLD) {
        *result = mul_basecase(prod, u, usize, v, vsize);
        return 0;
    }
    karatsuba_ctx ctx{};
    int err = mpihelp_mul_karatsuba_case(prod, u, usize, v, vsize, &ctx);
    mpihelp_release_karatsuba_ctx(&ctx);
    if (err)
        return err;
    *result = prod[usize + vsize - 1];
    return 0;
}

}  // namespace orvek
