// Modular exponentiation, left to right over the exponent's bits. The
// running value is reduced against the modulus shifted until its top bit is
// set (a multiple of the modulus, so residues are kept); one final step
// reduces by the true modulus. Two buffers alternate as source and product,
// one squaring scratch and one Karatsuba context serve the whole run, and a
// rescheduling point follows every exponent bit.
#include <orvek/errno.h>
#include <orvek/wait.h>

#include "mpi-internal.h"

namespace orvek {

namespace {

struct powm_state {
    mpi_ptr_t mp = nullptr;  // the shifted modulus
    mpi_ptr_t bp = nullptr;  // the base reduced below it, when reduced
    mpi_ptr_t rp = nullptr;  // running value
    mpi_ptr_t xp = nullptr;  // product
    mpi_ptr_t qp = nullptr;  // quotient limbs of the reductions (dropped)
    mpi_ptr_t tspace = nullptr;
    mpi_size_t tsize = 0;
    karatsuba_ctx karactx{};

    ~powm_state()
    {
        mpi_free_limb_space(mp);
        mpi_free_limb_space(bp);
        mpi_free_limb_space(rp);
        mpi_free_limb_space(xp);
        mpi_free_limb_space(qp);
        mpi_free_limb_space(tspace);
        mpihelp_release_karatsuba_ctx(&karactx);
    }
};

void set_one_or_zero(mpi* res, bool one)
{
    res->d[0] = 1;
    res->nlimbs = one;
    res->sign = 0;
}

}  // namespace

int mpi_powm(mpi* res, mpi* base, mpi* exp, mpi* mod)
{
    mpi_size_t msize = mod->nlimbs, esize = exp->nlimbs, bsize = base->nlimbs;
    mpi_normalize_size(mod->d, msize);
    mpi_normalize_size(exp->d, esize);
    mpi_normalize_size(base->d, bsize);
    if (!msize)
        return -EINVAL;
    if (!esize) {
        if (!mpi_grow(res, 1))
            return -ENOMEM;
        set_one_or_zero(res, !(msize == 1 && mod->d[0] == 1));
        return 0;
    }

    powm_state s;
    unsigned mshift = unsigned(__builtin_clz(mod->d[msize - 1]));
    s.mp = mpi_alloc_limb_space(unsigned(msize));
    s.qp = mpi_alloc_limb_space(unsigned(bsize > 2 * msize ? bsize : 2 * msize + 1));
    s.rp = mpi_alloc_limb_space(unsigned(2 * msize + 1));
    s.xp = mpi_alloc_limb_space(unsigned(2 * msize + 1));
    if (!s.mp || !s.qp || !s.rp || !s.xp)
        return -ENOMEM;
    if (mshift)
        mpihelp_lshift(s.mp, mod->d, msize, mshift);
    else
        mpi_limb_copy(s.mp, mod->d, msize);

    const mpi_limb_t* bp = base->d;
    if (bsize > msize) {
        s.bp = mpi_alloc_limb_space(unsigned(bsize));
        if (!s.bp)
            return -ENOMEM;
        mpi_limb_copy(s.bp, base->d, bsize);
        mpihelp_divrem(s.qp, 0, s.bp, bsize, s.mp, msize);
        bsize = msize;
        mpi_normalize_size(s.bp, bsize);
        bp = s.bp;
    }
    if (!bsize) {
        if (!mpi_grow(res, 1))
            return -ENOMEM;
        set_one_or_zero(res, false);
        return 0;
    }

    bool negative_result = (exp->d[0] & 1) && base->sign;
    mpi_limb_copy(s.rp, bp, bsize);
    mpi_size_t rsize = bsize;

    // Reduces the product (xsize limbs) and makes it the running value.
    auto take_product = [&](mpi_size_t xsize) {
        if (xsize > msize) {
            mpihelp_divrem(s.qp, 0, s.xp, xsize, s.mp, msize);
            xsize = msize;
        }
        mpi_ptr_t t = s.rp;
        s.rp = s.xp;
        s.xp = t;
        rsize = xsize;
    };

    mpi_limb_t e = exp->d[esize - 1];
    int c = int(BITS_PER_MPI_LIMB) - __builtin_clz(e) - 1;  // bits below the top one
    // The top bit is done (it set the running value): the next one moves
    // to bit 31.
    e = c ? e << (BITS_PER_MPI_LIMB - unsigned(c)) : 0;
    for (mpi_size_t i = esize - 1;;) {
        for (; c > 0; --c, e <<= 1) {
            if (rsize < KARATSUBA_THRESHOLD) {
                mpih_sqr_n_basecase(s.xp, s.rp, rsize);
            } else {
                if (s.tsize < 2 * rsize) {
                    mpi_free_limb_space(s.tspace);
                    s.tsize = 0;
                    s.tspace = mpi_alloc_limb_space(unsigned(2 * rsize));
                    if (!s.tspace)
                        return -ENOMEM;
                    s.tsize = 2 * rsize;
                }
                mpih_sqr_n(s.xp, s.rp, rsize, s.tspace);
            }
            take_product(2 * rsize);
            if (e & 0x80000000u) {
                if (bsize < KARATSUBA_THRESHOLD) {
                    mpi_limb_t top;
                    if (mpihelp_mul(s.xp, s.rp, rsize, bp, bsize, &top))
                        return -ENOMEM;
                } else if (mpihelp_mul_karatsuba_case(s.xp, s.rp, rsize, bp, bsize, &s.karactx)) {
                    return -ENOMEM;
                }
                take_product(rsize + bsize);
            }
            cond_resched();
        }
        if (--i < 0)
            break;
        e = exp->d[i];
        c = BITS_PER_MPI_LIMB;
    }

    // (r 2^s) mod (m 2^s) = (r mod m) 2^s
    if (mshift) {
        mpi_limb_t cy = mpihelp_lshift(s.rp, s.rp, rsize, mshift);
        s.rp[rsize] = cy;
        rsize += cy != 0;
    }
    if (rsize >= msize) {
        mpihelp_divrem(s.qp, 0, s.rp, rsize, s.mp, msize);
        rsize = msize;
    }
    if (mshift)
        mpihelp_rshift(s.rp, s.rp, rsize, mshift);
    mpi_normalize_size(s.rp, rsize);

    int rsign = 0;
    if (negative_result && rsize) {
        mpihelp_sub(s.rp, mod->d, msize, s.rp, rsize);
        rsize = msize;
        mpi_normalize_size(s.rp, rsize);
        rsign = mod->sign;
    }
    mpi_assign_limb_space(res, s.rp, unsigned(2 * msize + 1));
    s.rp = nullptr;
    res->nlimbs = rsize;
    res->sign = rsign;
    return 0;
}

}  // namespace orvek
