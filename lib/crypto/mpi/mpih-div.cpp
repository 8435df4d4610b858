// Limb-array division. The board has no 64-by-32 division instruction, so
// the two-limb by one-limb step works in 16-bit halves, each half a 32-by-16
// division; single-limb division over several limbs uses a reciprocal of
// the divisor computed once, after which each step takes multiplications
// only.
#include "mpi-internal.h"

namespace orvek {

void mpi_udiv_qrnnd(mpi_limb_t& q, mpi_limb_t& r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d)
{
    mpi_limb_t d1 = d >> 16, d0 = d & 0xffff;

    mpi_limb_t q1 = n1 / d1, r1 = n1 - q1 * d1;
    mpi_limb_t m = q1 * d0;
    r1 = (r1 << 16) | (n0 >> 16);
    if (r1 < m) {
        --q1;
        r1 += d;
        if (r1 >= d && r1 < m) {  // no carry out of r1 += d
            --q1;
            r1 += d;
        }
    }
    r1 -= m;

    mpi_limb_t q0 = r1 / d1, r0 = r1 - q0 * d1;
    m = q0 * d0;
    r0 = (r0 << 16) | (n0 & 0xffff);
    if (r0 < m) {
        --q0;
        r0 += d;
        if (r0 >= d && r0 < m) {
            --q0;
            r0 += d;
        }
    }
    r0 -= m;
    q = (q1 << 16) | q0;
    r = r0;
}

namespace {

// (nh:nl) / d with di = floor((2^64 - 1) / d) - 2^32 for a normalised d and
// nh < d: the quotient estimate from the reciprocal is at most two short.
void udiv_qrnnd_preinv(mpi_limb_t& q, mpi_limb_t& r, mpi_limb_t nh, mpi_limb_t nl, mpi_limb_t d, mpi_limb_t di)
{
    mpi_limb_t qe = mpi_limb_t((u64(nh) * di) >> 32) + nh;
    u64 rem = mpi_dlimb(nh, nl) - u64(qe) * d;
    while (rem >= d) {
        rem -= d;
        ++qe;
    }
    q = qe;
    r = mpi_limb_t(rem);
}

mpi_limb_t reciprocal(mpi_limb_t d)
{
    mpi_limb_t q, r;
    mpi_udiv_qrnnd(q, r, ~d, ~mpi_limb_t(0), d);
    return q;
}

// Divides num by divisor from the top, storing the quotient limbs when quot
// is given; returns the remainder. The divisor is normalised by a shift and
// the dividend shifted with it on the fly; the remainder is shifted back.
mpi_limb_t divide_1(mpi_ptr_t quot, const mpi_limb_t* num, mpi_size_t n, mpi_limb_t divisor)
{
    if (n == 0)
        return 0;
    unsigned shift = unsigned(__builtin_clz(divisor));
    mpi_limb_t d = divisor << shift;
    mpi_limb_t di = n >= 2 ? reciprocal(d) : 0;
    // The bits shifted out of the top limb start the remainder (below d).
    mpi_limb_t r = shift ? num[n - 1] >> (32 - shift) : 0;
    for (mpi_size_t i = n - 1; i >= 0; --i) {
        mpi_limb_t n0 = num[i] << shift;
        if (shift && i > 0)
            n0 |= num[i - 1] >> (32 - shift);
        mpi_limb_t q;
        if (n >= 2)
            udiv_qrnnd_preinv(q, r, r, n0, d, di);
        else
            mpi_udiv_qrnnd(q, r, r, n0, d);
        if (quot)
            quot[i] = q;
    }
    return r >> shift;
}

}  // namespace

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t* num, mpi_size_t n, mpi_limb_t divisor)
{
    return divide_1(quot, num, n, divisor);
}

mpi_limb_t mpihelp_mod_1(const mpi_limb_t* num, mpi_size_t n, mpi_limb_t divisor)
{
    return divide_1(nullptr, num, n, divisor);
}

namespace {

mpi_limb_t divrem_1(mpi_ptr_t qp, mpi_size_t qextra, mpi_ptr_t np, mpi_size_t nsize, mpi_limb_t d)
{
    mpi_limb_t msq = 0;
    mpi_limb_t r = np[nsize - 1];
    if (r >= d) {
        r -= d;
        msq = 1;
    }
    for (mpi_size_t i = nsize - 2; i >= 0; --i)
        mpi_udiv_qrnnd(qp[qextra + i], r, r, np[i], d);
    for (mpi_size_t i = qextra - 1; i >= 0; --i)
        mpi_udiv_qrnnd(qp[i], r, r, 0, d);
    np[0] = r;
    return msq;
}

// One quotient limb of the window w[0..dsize] (top limb below the divisor's
// top limb or equal to it): estimated from the top two limbs and the top
// divisor limb, corrected by the second divisor limb, then the product is
// subtracted and added back once when the estimate was still one too big.
mpi_limb_t divrem_step(mpi_ptr_t w, const mpi_limb_t* dp, mpi_size_t dsize)
{
    mpi_limb_t dx = dp[dsize - 1], d1 = dp[dsize - 2];
    mpi_limb_t n2 = w[dsize], n1 = w[dsize - 1], n0 = w[dsize - 2];
    mpi_limb_t q;
    if (n2 == dx) {
        q = ~mpi_limb_t(0);
    } else {
        mpi_limb_t r;
        mpi_udiv_qrnnd(q, r, n2, n1, dx);
        for (;;) {
            u64 p = u64(d1) * q;
            if (p <= mpi_dlimb(r, n0))
                break;
            --q;
            mpi_limb_t old = r;
            r += dx;
            if (r < old)  // r no longer fits one limb: the estimate is right
                break;
        }
    }
    mpi_limb_t borrow = mpihelp_submul_1(w, dp, dsize, q);
    if (borrow > n2) {
        mpihelp_add_n(w, w, dp, dsize);
        --q;
    }
    w[dsize] = 0;
    return q;
}

}  // namespace

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t* dp, mpi_size_t dsize)
{
    if (dsize <= 0 || nsize < dsize)
        return 0;
    if (dsize == 1)
        return divrem_1(qp, qextra_limbs, np, nsize, dp[0]);

    mpi_limb_t msq = 0;
    mpi_ptr_t top = np + nsize - dsize;
    if (mpihelp_cmp(top, dp, dsize) >= 0) {
        mpihelp_sub_n(top, top, dp, dsize);
        msq = 1;
    }
    for (mpi_size_t i = nsize - dsize - 1; i >= 0; --i)
        qp[qextra_limbs + i] = divrem_step(np + i, dp, dsize);
    // Fractional quotient limbs (np then needs dsize + 1 limbs): the
    // remainder moves up one limb per step with a zero limb brought in.
    for (mpi_size_t i = qextra_limbs - 1; i >= 0; --i) {
        for (mpi_size_t k = dsize; k > 0; --k)
            np[k] = np[k - 1];
        np[0] = 0;
        qp[i] = divrem_step(np, dp, dsize);
    }
    return msq;
}

}  // namespace orvek
