// The limb-array layer of the multi-precision library and the helpers the
// number-level code shares. Arrays are least significant limb first and
// lengths are in limbs; nothing here allocates unless its contract says so.
#pragma once

#include <orvek/mpi.h>

namespace orvek {

// Operands shorter than this go to the schoolbook routines.
constexpr mpi_size_t KARATSUBA_THRESHOLD = 16;

// Scratch for repeated unbalanced multiplications; starts zeroed.
struct karatsuba_ctx {
    karatsuba_ctx* next;  // chained context for the recursion
    mpi_ptr_t tspace;
    mpi_size_t tspace_size;
    mpi_ptr_t tp;
    mpi_size_t tp_size;
};

struct barrett_ctx_s {
    mpi* m;
    int m_copied;
    int k;
    mpi* y;
    mpi* r1;
    mpi* r2;
    mpi* r3;  // b^(k+1), made on first need
};

// Two limbs as one 64-bit value and back.
inline u64 mpi_dlimb(mpi_limb_t hi, mpi_limb_t lo) { return (u64(hi) << 32) | lo; }

inline void mpi_limb_copy(mpi_ptr_t d, const mpi_limb_t* s, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; ++i)
        d[i] = s[i];
}
inline void mpi_limb_zero(mpi_ptr_t d, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; ++i)
        d[i] = 0;
}
inline void mpi_normalize_size(const mpi_limb_t* d, mpi_size_t& n)
{
    while (n > 0 && d[n - 1] == 0)
        --n;
}

// Grows a to n limbs; false (and a unchanged) when memory is short.
inline bool mpi_grow(mpi* a, unsigned n) { return mpi_resize(a, n) == 0; }

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n);
// res = s1 (s1_size limbs) + limb or s2 (s2_size <= s1_size limbs).
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, mpi_limb_t limb);
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, const mpi_limb_t* s2,
                       mpi_size_t s2_size);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, mpi_limb_t limb);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, const mpi_limb_t* s2,
                       mpi_size_t s2_size);
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t limb);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t limb);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t limb);
mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned count);
mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned count);
int mpihelp_cmp(const mpi_limb_t* a, const mpi_limb_t* b, mpi_size_t n);

// prod (usize + vsize limbs) = u * v for usize >= vsize >= 1; 0 or -12.
int mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v, mpi_size_t vsize,
                mpi_limb_t* result);
// prod (2n limbs) = u * v; the squaring path when u and v are the same
// array. Allocates its scratch; a failed allocation falls back to the
// schoolbook routines.
void mpihelp_mul_n(mpi_ptr_t prod, const mpi_limb_t* u, const mpi_limb_t* v, mpi_size_t size);
int mpihelp_mul_karatsuba_case(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v,
                               mpi_size_t vsize, karatsuba_ctx* ctx);
void mpihelp_release_karatsuba_ctx(karatsuba_ctx* ctx);
// Equal-length workers with caller scratch of 2 * size limbs.
void mul_n_basecase(mpi_ptr_t prod, const mpi_limb_t* up, const mpi_limb_t* vp, mpi_size_t size);
void mul_n(mpi_ptr_t prodp, const mpi_limb_t* up, const mpi_limb_t* vp, mpi_size_t size, mpi_ptr_t tspace);
void mpih_sqr_n_basecase(mpi_ptr_t prod, const mpi_limb_t* up, mpi_size_t size);
void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t* up, mpi_size_t size, mpi_ptr_t tspace);

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t* dp, mpi_size_t dsize);
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t* num, mpi_size_t n, mpi_limb_t divisor);
mpi_limb_t mpihelp_mod_1(const mpi_limb_t* num, mpi_size_t n, mpi_limb_t divisor);

// The two-limb by one-limb step in 16-bit halves: (n1:n0) / d for a
// normalised d and n1 < d.
void mpi_udiv_qrnnd(mpi_limb_t& q, mpi_limb_t& r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d);

// Builds a Barrett context for m (a private copy when copy is set).
mpi_barrett_t mpi_barrett_init(mpi* m, int copy);

}  // namespace orvek
