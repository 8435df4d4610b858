// Modular inversion by the binary form of the extended Euclidean algorithm.
// When n is odd (the usual case) only the coefficient of a is tracked;
// otherwise the one of n is carried along as well. The loop ends with the
// greatest common divisor of the two (after their common factors of 2) in
// u3: an inverse exists only when no factor of 2 was common and u3 is 1.
#include <initializer_list>

#include "mpi-internal.h"

namespace orvek {

namespace {

struct invm_vars {
    mpi* u = nullptr;
    mpi* v = nullptr;
    mpi* u1 = nullptr;
    mpi* u2 = nullptr;
    mpi* u3 = nullptr;
    mpi* v1 = nullptr;
    mpi* v2 = nullptr;
    mpi* v3 = nullptr;
    mpi* t1 = nullptr;
    mpi* t2 = nullptr;
    mpi* t3 = nullptr;

    ~invm_vars()
    {
        for (mpi* m : {u, v, u1, u2, u3, v1, v2, v3, t1, t2, t3})
            mpi_free(m);
    }
};

bool odd(mpi* a) { return mpi_test_bit(a, 0); }

// Halves t3 while it is even, keeping t1 (and t2) in step.
void halve_t3(invm_vars& s, bool track2)
{
    while (s.t3->nlimbs && !odd(s.t3)) {
        if (odd(s.t1) || (track2 && odd(s.t2))) {
            mpi_add(s.t1, s.t1, s.v);
            if (track2)
                mpi_sub(s.t2, s.t2, s.u);
        }
        mpi_rshift(s.t1, s.t1, 1);
        if (track2)
            mpi_rshift(s.t2, s.t2, 1);
        mpi_rshift(s.t3, s.t3, 1);
    }
}

}  // namespace

int mpi_invm(mpi* x, mpi* a, mpi* n)
{
    if (!mpi_cmp_ui(a, 0) || !mpi_cmp_ui(n, 1))
        return 0;
    invm_vars s;
    s.u = mpi_copy(a);
    s.v = mpi_copy(n);
    if (!s.u || !s.v)
        return 0;
    unsigned common_twos = 0;
    for (; !odd(s.u) && !odd(s.v); ++common_twos) {
        mpi_rshift(s.u, s.u, 1);
        mpi_rshift(s.v, s.v, 1);
    }
    bool track2 = !odd(s.v);
    s.u1 = mpi_alloc_set_ui(1);
    s.u3 = mpi_copy(s.u);
    s.v1 = mpi_copy(s.v);
    s.v3 = mpi_copy(s.v);
    if (track2) {
        s.u2 = mpi_alloc_set_ui(0);
        s.v2 = mpi_alloc(unsigned(s.u->nlimbs));
        if (s.v2)
            mpi_sub(s.v2, s.u1, s.u);
    }
    if (odd(s.u)) {
        s.t1 = mpi_alloc_set_ui(0);
        if (track2) {
            s.t2 = mpi_alloc_set_ui(1);
            if (s.t2)
                s.t2->sign = 1;
        }
        s.t3 = mpi_copy(s.v);
        if (s.t3)
            s.t3->sign = !s.t3->sign;
    } else {
        s.t1 = mpi_alloc_set_ui(1);
        if (track2)
            s.t2 = mpi_alloc_set_ui(0);
        s.t3 = mpi_copy(s.u);
    }
    if (!s.u1 || !s.u3 || !s.v1 || !s.v3 || !s.t1 || !s.t3 || (track2 && (!s.u2 || !s.v2 || !s.t2)))
        return 0;

    // Each round at least halves one of u3 and v3, so the rounds are bounded
    // by their bit lengths; more only happen when a step found no memory.
    unsigned rounds = 2 * (mpi_get_nbits(s.u) + mpi_get_nbits(s.v)) + 8;
    do {
        if (!rounds--)
            return 0;
        halve_t3(s, track2);
        if (!s.t3->sign) {
            mpi_set(s.u1, s.t1);
            if (track2)
                mpi_set(s.u2, s.t2);
            mpi_set(s.u3, s.t3);
        } else {
            mpi_sub(s.v1, s.v, s.t1);
            if (track2) {
                // v2 = -u - t2
                s.u->sign = !s.u->sign;
                mpi_sub(s.v2, s.u, s.t2);
                s.u->sign = !s.u->sign;
            }
            s.t3->sign = !s.t3->sign;
            mpi_set(s.v3, s.t3);
            s.t3->sign = !s.t3->sign;
        }
        mpi_sub(s.t1, s.u1, s.v1);
        if (track2)
            mpi_sub(s.t2, s.u2, s.v2);
        mpi_sub(s.t3, s.u3, s.v3);
        if (s.t1->sign && mpi_cmp_ui(s.t1, 0)) {
            mpi_add(s.t1, s.t1, s.v);
            if (track2)
                mpi_sub(s.t2, s.t2, s.u);
        }
    } while (mpi_cmp_ui(s.t3, 0));

    // Not coprime: u1 is no inverse, so none is reported.
    if (common_twos || mpi_cmp_ui(s.u3, 1))
        return 0;
    mpi_set(x, s.u1);
    return 1;
}

}  // namespace orvek
