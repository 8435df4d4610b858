// Signed addition and subtraction, comparison, shifts and multiplication of
// numbers. Results may be the same record as an operand: every routine
// grows its result before it reads the operands' limb pointers. Where a
// result cannot grow it is left as it was.
#include <orvek/errno.h>

#include "mpi-internal.h"

namespace orvek {

// Does signed arithmetic on magnitudes: the mpihelp routines work on bare limb arrays, while the
// code here settles sign and length around them. Subtraction is addition of a negated copy, the
// modular forms run the plain operation into w and then reduce w in place, and a left shift by
// bits is built from a limb shift and a right shift. The void routines do not report a failed
// allocation, whereas mpi_sub_ui returns -ENOMEM.
void mpi_add(mpi* w, mpi* u, mpi* v)
{
    // Puts the longer operand in u, as mpihelp_add and mpihelp_sub need; the signs are read after
    // the swap and so stay with their magnitudes.
    if (u->nlimbs < v->nlimbs) {
        mpi* t = u;
        u = v;
        v = t;
    }
    mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
    int usign = u->sign, vsign = v->sign;
    if (!mpi_grow(w, unsigned(usize + 1)))
        return;
    const mpi_limb_t* up = u->d;
    const mpi_limb_t* vp = v->d;
    mpi_ptr_t wp = w->d;
    mpi_size_t wsize;
    int wsign = usign;
    if (!vsize) {
        mpi_limb_copy(wp, up, usize);
        wsize = usize;
    } else if (usign == vsign) {
        mpi_limb_t cy = mpihelp_add(wp, up, usize, vp, vsize);
        wp[usize] = cy;
        wsize = usize + mpi_size_t(cy);
    } else if (usize != vsize) {
        // The longer operand is taken to be the larger, so the borrow is ignored and u's sign
        // stands. This relies on operands without leading zero limbs.
        mpihelp_sub(wp, up, usize, vp, vsize);
        wsize = usize;
        mpi_normalize_size(wp, wsize);
    } else {
        if (mpihelp_cmp(up, vp, usize) < 0) {
            mpihelp_sub_n(wp, vp, up, usize);
            // The smaller magnitude is taken from the larger, whose sign wins: 3 + (-5) stores 5 -
            // 3 = 2 with the sign flipped to negative, giving -2.
            wsign = !usign;
        } else {
            mpihelp_sub_n(wp, up, vp, usize);
        }
        wsize = usize;
        mpi_normalize_size(wp, wsize);
    }
    w->nlimbs = wsize;
    w->sign = wsign;
}

void mpi_sub(mpi* w, mpi* u, mpi* v)
{
    // The sign is flipped on a copy, so v keeps its own sign and w may be v.
    mpi* vv = mpi_copy(v);
    if (!vv)
        return;
    vv->sign = !vv->sign;
    mpi_add(w, u, vv);
    mpi_free(vv);
}

int mpi_sub_ui(mpi* w, mpi* u, unsigned long vval)
{
    mpi_limb_t value = mpi_limb_t(vval);
    mpi_size_t usize = u->nlimbs;
    if (!usize) {
        if (!mpi_grow(w, 1))
            return -ENOMEM;
        w->d[0] = value;
        w->nlimbs = value != 0;
        // 0 - value is -value, but a zero value must not leave a negative zero.
        w->sign = value != 0;
        return 0;
    }
    if (!mpi_grow(w, unsigned(usize + 1)))
        return -ENOMEM;
    const mpi_limb_t* up = u->d;
    mpi_ptr_t wp = w->d;
    mpi_size_t wsize;
    int wsign;
    if (u->sign) {
        // For negative u the magnitudes add up: -5 - 3 becomes -(5 + 3). The carry limb is why w
        // was grown by one.
        mpi_limb_t cy = mpihelp_add_1(wp, up, usize, value);
        wp[usize] = cy;
        wsize = usize + mpi_size_t(cy);
        wsign = 1;
    } else if (usize == 1 && up[0] < value) {
        wp[0] = value - up[0];
        wsize = 1;
        wsign = 1;
    } else {
        mpihelp_sub_1(wp, up, usize, value);
        wsize = usize - (wp[usize - 1] == 0);
        wsign = 0;
    }
    w->nlimbs = wsize;
    w->sign = wsign;
    mpi_normalize(w);
    return 0;
}

void mpi_addm(mpi* w, mpi* u, mpi* v, mpi* m)
{
    mpi_add(w, u, v);
    mpi_mod(w, w, m);
}

void mpi_subm(mpi* w, mpi* u, mpi* v, mpi* m)
{
    mpi_sub(w, u, v);
    mpi_mod(w, w, m);
}

namespace {

// Returns a value whose sign alone matters, since differing lengths yield their difference. Both
// operands are normalised first because length is compared before limbs. For two negatives the
// order reverses: -2 against -7 has cmp < 0 and usign set, giving 1.
int do_mpi_cmp(mpi* u, mpi* v, bool absmode)
{
    mpi_normalize(u);
    mpi_normalize(v);
    mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
    int usign = absmode ? 0 : u->sign;
    int vsign = absmode ? 0 : v->sign;
    if (!usign && vsign)
        return 1;
    if (usign && !vsign)
        return -1;
    if (usize != vsize)
        return usign ? vsize - usize : usize - vsize;
    if (!usize)
        return 0;
    int cmp = mpihelp_cmp(u->d, v->d, usize);
    if (!cmp)
        return 0;
    return (cmp < 0) == bool(usign) ? 1 : -1;
}

}  // namespace

int mpi_cmp(mpi* u, mpi* v) { return do_mpi_cmp(u, v, false); }
int mpi_cmpabs(mpi* u, mpi* v) { return do_mpi_cmp(u, v, true); }

int mpi_cmp_ui(mpi* u, unsigned long v)
{
    mpi_limb_t limb = mpi_limb_t(v);
    mpi_normalize(u);
    if (!u->nlimbs)
        return limb ? -1 : 0;
    if (u->sign)
        return -1;
    if (u->nlimbs > 1)
        return 1;
    if (u->d[0] == limb)
        return 0;
    return u->d[0] > limb ? 1 : -1;
}

void mpi_rshift_limbs(mpi* a, unsigned int count)
{
    unsigned n = unsigned(a->nlimbs);
    if (count >= n) {
        a->nlimbs = 0;
        return;
    }
    for (unsigned i = 0; i < n - count; ++i)
        a->d[i] = a->d[i + count];
    a->nlimbs = int(n - count);
}

void mpi_lshift_limbs(mpi* a, unsigned int count)
{
    unsigned n = unsigned(a->nlimbs);
    if (!n || !count)
        return;
    if (!mpi_grow(a, n + count))
        return;
    // Runs from the top down, since source and destination overlap and an upward copy would
    // overwrite limbs not yet moved.
    for (unsigned i = n; i-- > 0;)
        a->d[i + count] = a->d[i];
    mpi_limb_zero(a->d, mpi_size_t(count));
    a->nlimbs = int(n + count);
}

// Shifts the magnitude and keeps the sign, so negative numbers round towards zero: -5 shifted by 1
// gives -2.
void mpi_rshift(mpi* x, mpi* a, unsigned int n)
{
    unsigned limbs = n / BITS_PER_MPI_LIMB, bits = n % BITS_PER_MPI_LIMB;
    int sign = a->sign;
    if (limbs >= unsigned(a->nlimbs)) {
        x->nlimbs = 0;
        x->sign = sign;
        return;
    }
    mpi_size_t size = a->nlimbs - mpi_size_t(limbs);
    if (x != a && !mpi_grow(x, unsigned(size)))
        return;
    // Downward copy: safe when x is a.
    for (mpi_size_t i = 0; i < size; ++i)
        x->d[i] = a->d[i + mpi_size_t(limbs)];
    if (bits)
        mpihelp_rshift(x->d, x->d, size, bits);
    x->nlimbs = size;
    x->sign = sign;
    mpi_normalize(x);
}

void mpi_lshift(mpi* x, mpi* a, unsigned int n)
{
    unsigned limbs = n / BITS_PER_MPI_LIMB, bits = n % BITS_PER_MPI_LIMB;
    if (x != a) {
        if (!mpi_grow(x, unsigned(a->nlimbs)))
            return;
        mpi_limb_copy(x->d, a->d, a->nlimbs);
        x->nlimbs = a->nlimbs;
        x->flags = a->flags;
        x->sign = a->sign;
    }
    if (!bits) {
        mpi_lshift_limbs(x, limbs);
    } else {
        // One limb too far, then back by the rest of the bits.
        mpi_lshift_limbs(x, limbs + 1);
        // With 32-bit limbs, n = 5 moves up one limb (32 bits) and back by 27, a net shift of 5.
        mpi_rshift(x, x, BITS_PER_MPI_LIMB - bits);
    }
    mpi_normalize(x);
}

void mpi_mul(mpi* w, mpi* u, mpi* v)
{
    if (u->nlimbs < v->nlimbs) {
        mpi* t = u;
        u = v;
        v = t;
    }
    mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
    int sign = u->sign ^ v->sign;
    if (!vsize) {
        w->nlimbs = 0;
        w->sign = sign;
        return;
    }
    mpi_size_t wsize = usize + vsize;
    const mpi_limb_t* up = u->d;
    const mpi_limb_t* vp = v->d;
    mpi_ptr_t wp = w->d;
    mpi_ptr_t fresh = nullptr;  // a new array for w, adopted at the end
    mpi_ptr_t copy = nullptr;   // an aliased operand's limbs, set aside
    if (w->alloced < wsize) {
        // Growing w could move the array that up or vp still points to, so an aliased product is
        // built in a separate array.
        if (wp == up || wp == vp) {
            fresh = mpi_alloc_limb_space(unsigned(wsize));
            if (!fresh)
                return;
            wp = fresh;
        } else {
            if (!mpi_grow(w, unsigned(wsize)))
                return;
            wp = w->d;
        }
    } else if (wp == up || wp == vp) {
        mpi_size_t n = wp == up ? usize : vsize;
        copy = mpi_alloc_limb_space(unsigned(n));
        if (!copy)
            return;
        mpi_limb_copy(copy, wp, n);
        if (wp == up)
            up = copy;
        // Not an else: when w is both operands, both pointers move to the one copy and stay equal,
        // which keeps mpihelp_mul_n's squaring path available.
        if (wp == vp)
            vp = copy;
    }
    mpi_limb_t top;
    int err = mpihelp_mul(wp, up, usize, vp, vsize, &top);
    mpi_free_limb_space(copy);
    if (err) {
        if (fresh)
            mpi_free_limb_space(fresh);
        else
            w->nlimbs = 0;  // its limbs were overwritten part way
        return;
    }
    if (fresh)
        mpi_assign_limb_space(w, fresh, unsigned(wsize));
    // A product of normalised operands has wsize or wsize - 1 limbs: 2 * 3 has wsize 2 and a zero
    // top limb, so one limb remains.
    w->nlimbs = wsize - (top == 0);
    w->sign = sign;
}

// Truncating division lets the remainder take the product's sign: a product of -7 with m = 5 gives
// -2, where mpi_mod would give 3.
void mpi_mulm(mpi* w, mpi* u, mpi* v, mpi* m)
{
    mpi_mul(w, u, v);
    mpi_tdiv_r(w, w, m);
}

}  // namespace orvek
