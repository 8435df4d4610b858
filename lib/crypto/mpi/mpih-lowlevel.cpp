// Limb-array addition, subtraction, single-limb products, shifts and
// comparison. Results may overlap their sources when they start at the same
// limb (or below, for the shifts that walk upward).
#include "mpi-internal.h"

namespace orvek {

// Provides the carry and borrow loops on which the division and exponentiation code builds, over
// arrays of 32-bit limbs with the least significant first. Each arithmetic routine stores as many
// limbs as its longer operand has and returns what did not fit, a carry, borrow, high limb or
// shifted-out bits, which the caller must place or test. Nothing is allocated and no length is
// checked, so sizes are the caller's duty.
mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 t = u64(s1[i]) + s2[i] + cy;
        res[i] = mpi_limb_t(t);
        cy = mpi_limb_t(t >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n)
{
    mpi_limb_t borrow = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 t = u64(s1[i]) - s2[i] - borrow;
        res[i] = mpi_limb_t(t);
        // A negative difference wraps in 64 bits and sets the whole upper half, so one bit of it
        // is the borrow: 0 - 1 stores ffffffff and borrows 1.
        borrow = mpi_limb_t(t >> 32) & 1;
    }
    return borrow;
}

mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, mpi_limb_t limb)
{
    mpi_limb_t cy = limb;
    for (mpi_size_t i = 0; i < s1_size; ++i) {
        mpi_limb_t x = s1[i] + cy;
        // The sum wrapped exactly when it is below what was added: ffffffff + 2 gives 1, so 1 is
        // carried. The loop runs on after the carry dies because the remaining limbs must still be
        // copied to res.
        cy = x < cy;
        res[i] = x;
    }
    return cy;
}

// s1 must be at least as long as s2. With equal lengths the second call has no limbs and hands the
// carry straight back.
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, const mpi_limb_t* s2,
                       mpi_size_t s2_size)
{
    mpi_limb_t cy = s2_size ? mpihelp_add_n(res, s1, s2, s2_size) : 0;
    return mpihelp_add_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, mpi_limb_t limb)
{
    mpi_limb_t borrow = limb;
    for (mpi_size_t i = 0; i < s1_size; ++i) {
        // Read before the store, since res may be s1 and the borrow test needs the old value.
        mpi_limb_t x = s1[i];
        res[i] = x - borrow;
        borrow = x < borrow;
    }
    return borrow;
}

mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t s1_size, const mpi_limb_t* s2,
                       mpi_size_t s2_size)
{
    mpi_limb_t borrow = s2_size ? mpihelp_sub_n(res, s1, s2, s2_size) : 0;
    return mpihelp_sub_1(res + s2_size, s1 + s2_size, s1_size - s2_size, borrow);
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 t = u64(s1[i]) * limb + cy;
        res[i] = mpi_limb_t(t);
        cy = mpi_limb_t(t >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1: no overflow.
        u64 t = u64(s1[i]) * limb + res[i] + cy;
        res[i] = mpi_limb_t(t);
        cy = mpi_limb_t(t >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 p = u64(s1[i]) * limb + cy;
        mpi_limb_t lo = mpi_limb_t(p);
        cy = mpi_limb_t(p >> 32);
        mpi_limb_t x = res[i];
        res[i] = x - lo;
        // This cannot overflow: the high half reaches 2^32 - 1 only when the low half is 0, and
        // then no borrow is added.
        cy += x < lo;
    }
    return cy;
}

// Walks from the top, so res may start at or above s.
mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned count)
{
    // count must be 1 to 31, as a shift by 32 is undefined; mpi_powm branches around a zero shift.
    // n must be at least 1.
    unsigned back = 32 - count;
    mpi_limb_t out = s[n - 1] >> back;
    for (mpi_size_t i = n - 1; i > 0; --i)
        res[i] = (s[i] << count) | (s[i - 1] >> back);
    res[0] = s[0] << count;
    return out;
}

// Walks from the bottom, so res may start at or below s.
mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned count)
{
    unsigned back = 32 - count;
    // The lost bits are returned at the top of the limb: 5 shifted by 1 stores 2 and returns
    // 0x80000000.
    mpi_limb_t out = s[0] << back;
    for (mpi_size_t i = 0; i < n - 1; ++i)
        res[i] = (s[i] >> count) | (s[i + 1] << back);
    res[n - 1] = s[n - 1] >> count;
    return out;
}

int mpihelp_cmp(const mpi_limb_t* a, const mpi_limb_t* b, mpi_size_t n)
{
    // The highest differing limb decides; with n of 0 the operands count as equal.
    for (mpi_size_t i = n - 1; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

}  // namespace orvek
