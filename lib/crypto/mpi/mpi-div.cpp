// Division of numbers (truncating and floor remainders) and Barrett
// reduction. The long division runs on private copies of the normalised
// dividend and divisor, so quotient and remainder may be any of the
// operands' records.
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/slab.h>

#include "mpi-internal.h"

namespace orvek {

namespace {

// Division by one limb; a result that cannot grow is left as it was.
void tdiv_qr_1(mpi* quot, mpi* rem, mpi* num, mpi_size_t nsize, mpi_limb_t d, int qsign, int rsign)
{
    mpi_limb_t r;
    if (quot) {
        if (!mpi_grow(quot, unsigned(nsize)))
            return;
        // The quotient limbs are written from the top, each after the
        // dividend limbs it needs: quot may be num.
        r = mpihelp_divmod_1(quot->d, num->d, nsize, d);
        mpi_size_t qsize = nsize;
        mpi_normalize_size(quot->d, qsize);
        quot->nlimbs = qsize;
        quot->sign = qsign;
    } else {
        r = mpihelp_mod_1(num->d, nsize, d);
    }
    if (!mpi_grow(rem, 1))
        return;
    rem->d[0] = r;
    rem->nlimbs = r != 0;
    rem->sign = rsign;
}

}  // namespace

void mpi_tdiv_qr(mpi* quot, mpi* rem, mpi* num, mpi* den)
{
    mpi_size_t nsize = num->nlimbs, dsize = den->nlimbs;
    mpi_normalize_size(num->d, nsize);
    mpi_normalize_size(den->d, dsize);
    int qsign = num->sign ^ den->sign, rsign = num->sign;
    if (!dsize) {
        // Division by zero: no caller divides by zero; give zeros.
        if (quot)
            quot->nlimbs = 0;
        rem->nlimbs = 0;
        return;
    }
    if (nsize < dsize) {
        if (rem != num)
            mpi_set(rem, num);
        if (quot)
            quot->nlimbs = 0;
        return;
    }
    if (dsize == 1) {
        tdiv_qr_1(quot, rem, num, nsize, den->d[0], qsign, rsign);
        return;
    }

    unsigned shift = unsigned(__builtin_clz(den->d[dsize - 1]));
    mpi_ptr_t np = mpi_alloc_limb_space(unsigned(nsize + 1));
    mpi_ptr_t dp = mpi_alloc_limb_space(unsigned(dsize));
    mpi_size_t qalloc = nsize - dsize + 1;
    mpi_ptr_t qp = quot ? mpi_alloc_limb_space(unsigned(qalloc)) : nullptr;
    if (!np || !dp || (quot && !qp)) {
        mpi_free_limb_space(np);
        mpi_free_limb_space(dp);
        mpi_free_limb_space(qp);
        return;
    }
    mpi_size_t nn = nsize;
    if (shift) {
        mpihelp_lshift(dp, den->d, dsize, shift);
        mpi_limb_t cy = mpihelp_lshift(np, num->d, nsize, shift);
        np[nsize] = cy;
        nn += cy != 0;
    } else {
        mpi_limb_copy(dp, den->d, dsize);
        mpi_limb_copy(np, num->d, nsize);
    }
    // Without a quotient wanted, its limbs go to the dividend's copy above
    // the window being divided, which is consumed by then.
    mpi_limb_t msq = mpihelp_divrem(qp ? qp : np + dsize, 0, np, nn, dp, dsize);
    mpi_free_limb_space(dp);
    if (shift)
        mpihelp_rshift(np, np, dsize, shift);
    if (quot) {
        mpi_size_t qsize = nn - dsize;
        if (msq)
            qp[qsize++] = msq;
        mpi_normalize_size(qp, qsize);
        mpi_assign_limb_space(quot, qp, unsigned(qalloc));
        quot->nlimbs = qsize;
        quot->sign = qsign;
    }
    mpi_size_t rsize = dsize;
    mpi_normalize_size(np, rsize);
    mpi_assign_limb_space(rem, np, unsigned(nsize + 1));
    rem->nlimbs = rsize;
    rem->sign = rsign;
}

void mpi_tdiv_r(mpi* rem, mpi* num, mpi* den) { mpi_tdiv_qr(nullptr, rem, num, den); }

void mpi_fdiv_r(mpi* rem, mpi* dividend, mpi* divisor)
{
    int divisor_sign = divisor->sign, dividend_sign = dividend->sign;
    mpi* temp = nullptr;
    if (rem == divisor) {
        temp = mpi_copy(divisor);
        if (!temp)
            return;
        divisor = temp;
    }
    mpi_tdiv_r(rem, dividend, divisor);
    if ((divisor_sign ^ dividend_sign) && rem->nlimbs)
        mpi_add(rem, rem, divisor);
    mpi_free(temp);
}

void mpi_mod(mpi* rem, mpi* dividend, mpi* divisor) { mpi_fdiv_r(rem, dividend, divisor); }

mpi_barrett_t mpi_barrett_init(mpi* m, int copy)
{
    mpi_normalize(m);
    auto* ctx = static_cast<barrett_ctx_s*>(kzalloc(sizeof(barrett_ctx_s), GFP_KERNEL));
    if (!ctx)
        return nullptr;
    if (copy) {
        ctx->m = mpi_copy(m);
        ctx->m_copied = 1;
    } else {
        ctx->m = m;
    }
    ctx->k = m->nlimbs;
    unsigned k = unsigned(ctx->k);
    mpi* b2k = mpi_alloc(2 * k + 1);
    ctx->y = mpi_alloc(k + 2);
    ctx->r1 = mpi_alloc(2 * k + 1);
    ctx->r2 = mpi_alloc(2 * k + 1);
    if (!ctx->m || !b2k || !ctx->y || !ctx->r1 || !ctx->r2) {
        mpi_free(b2k);
        mpi_barrett_free(ctx);
        return nullptr;
    }
    // y = floor(b^2k / m)
    mpi_limb_zero(b2k->d, mpi_size_t(2 * k));
    b2k->d[2 * k] = 1;
    b2k->nlimbs = int(2 * k + 1);
    mpi_tdiv_qr(ctx->y, ctx->r1, b2k, m);
    mpi_free(b2k);
    return ctx;
}

void mpi_barrett_free(mpi_barrett_t ctx)
{
    if (!ctx)
        return;
    mpi_free(ctx->y);
    mpi_free(ctx->r1);
    mpi_free(ctx->r2);
    mpi_free(ctx->r3);
    if (ctx->m_copied)
        mpi_free(ctx->m);
    kfree(ctx);
}

void mpi_mod_barrett(mpi* r, mpi* x, mpi_barrett_t ctx)
{
    mpi* m = ctx->m;
    int k = ctx->k;
    mpi* r1 = ctx->r1;
    mpi* r2 = ctx->r2;
    mpi_normalize(x);
    if (x->nlimbs > 2 * k) {
        mpi_mod(r, x, m);
        return;
    }
    int sign = x->sign;
    x->sign = 0;
    // q = floor(floor(x / b^(k-1)) * y / b^(k+1))
    mpi_set(r2, x);
    mpi_rshift_limbs(r2, unsigned(k - 1));
    mpi_mul(r2, r2, ctx->y);
    mpi_rshift_limbs(r2, unsigned(k + 1));
    // r1 = x mod b^(k+1), r2 = q m mod b^(k+1)
    mpi_set(r1, x);
    if (r1->nlimbs > k + 1)
        r1->nlimbs = k + 1;
    mpi_mul(r2, r2, m);
    if (r2->nlimbs > k + 1)
        r2->nlimbs = k + 1;
    mpi_sub(r, r1, r2);
    mpi_normalize(r);
    if (r->sign && r->nlimbs) {
        if (!ctx->r3) {
            ctx->r3 = mpi_alloc(unsigned(k + 2));
            if (ctx->r3) {
                mpi_set_ui(ctx->r3, 1);
                mpi_lshift_limbs(ctx->r3, unsigned(k + 1));
            }
        }
        if (ctx->r3)
            mpi_add(r, r, ctx->r3);
    }
    // At most two subtractions are due; a subtraction that found no memory
    // would leave r as it was, so the plain reduction takes over then.
    for (int i = 0; mpi_cmp(r, m) >= 0; ++i) {
        if (i == 2) {
            mpi_mod(r, r, m);
            break;
        }
        mpi_sub(r, r, m);
    }
    x->sign = sign;
}

}  // namespace orvek
