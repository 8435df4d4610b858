// Number records: allocation, growth, copying, the shared constants and the
// bit accessors. Limb arrays are exactly as long as asked (growth adds no
// spare room) and always leave through the wiping free.
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "mpi-internal.h"

namespace orvek {

namespace {

// One shared number per selector, built by mpi_init and handed out by mpi_const; a null entry has
// not been built yet.
constinit mpi* constants[MPI_NUMBER_OF_CONSTANTS];

// Limb arrays above this many limbs are refused: their byte size would not
// fit the allocator's size type.
constexpr unsigned MAX_LIMBS = 0x3fffffff;

}  // namespace

// The limbs come back uninitialised, unlike those mpi_resize gets from kcalloc. Null stands for a
// zero request, one above MAX_LIMBS and lack of memory alike. At the limit the size is 0x3fffffff
// * 4 = 0xfffffffc bytes; one limb more would wrap a 32-bit size to 0.
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs)
{
    if (nlimbs == 0 || nlimbs > MAX_LIMBS)
        return nullptr;
    return static_cast<mpi_ptr_t>(kmalloc(size_t(nlimbs) * sizeof(mpi_limb_t), GFP_KERNEL));
}

void mpi_free_limb_space(mpi_ptr_t a)
{
    if (a)
        kfree_sensitive(a);
}

// The number takes ownership of ap. The old array is freed first, so ap must not be the array a
// already holds. Only the capacity is set; a->nlimbs is left alone.
void mpi_assign_limb_space(mpi* a, mpi_ptr_t ap, unsigned nlimbs)
{
    mpi_free_limb_space(a->d);
    a->d = ap;
    a->alloced = int(nlimbs);
}

// Zero limbs gives a record without an array, which mpi_resize can supply later. The value starts
// as zero whatever the room, because nlimbs counts limbs in use and alloced counts capacity.
mpi* mpi_alloc(unsigned nlimbs)
{
    auto* a = static_cast<mpi*>(kmalloc(sizeof(mpi), GFP_KERNEL));
    if (!a)
        return nullptr;
    a->d = nullptr;
    if (nlimbs) {
        a->d = mpi_alloc_limb_space(nlimbs);
        if (!a->d) {
            kfree(a);
            return nullptr;
        }
    }
    a->alloced = int(nlimbs);
    a->nlimbs = 0;
    a->sign = 0;
    a->flags = 0;
    a->nbits = 0;
    return a;
}

// Capacity never shrinks here and a->nlimbs keeps its value. On failure the old array stays in
// place; after real growth, pointers taken earlier from a->d are dead.
int mpi_resize(mpi* a, unsigned nlimbs)
{
    if (nlimbs <= unsigned(a->alloced))
        return 0;
    if (nlimbs > MAX_LIMBS)
        return -ENOMEM;
    auto* p = static_cast<mpi_ptr_t>(kcalloc(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    if (a->d) {
        // The whole old capacity is copied, not just the limbs in use; kcalloc has zeroed the
        // limbs beyond it.
        mpi_limb_copy(p, a->d, a->alloced);
        kfree_sensitive(a->d);
    }
    a->d = p;
    a->alloced = int(nlimbs);
    return 0;
}

void mpi_clear(mpi* a)
{
    if (!a)
        return;
    a->nlimbs = 0;
    a->flags = 0;
}

void mpi_free(mpi* a)
{
    if (!a)
        return;
    // Unknown flag bits are only logged; the number is freed all the same.
    if (a->flags & ~7u)
        pr_info("invalid flag value in mpi\n");
    mpi_free_limb_space(a->d);
    kfree(a);
}

mpi* mpi_copy(mpi* a)
{
    if (!a)
        return nullptr;
    mpi* b = mpi_alloc(unsigned(a->nlimbs));
    if (!b)
        return nullptr;
    b->nlimbs = a->nlimbs;
    b->sign = a->sign;
    // The copy of a shared constant is an ordinary number, so it must not inherit the constant's
    // marks.
    b->flags = a->flags & ~(MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
    mpi_limb_copy(b->d, a->d, a->nlimbs);
    return b;
}

mpi* mpi_alloc_like(mpi* a)
{
    if (!a)
        return nullptr;
    mpi* b = mpi_alloc(unsigned(a->nlimbs));
    if (!b)
        return nullptr;
    b->flags = a->flags;
    return b;
}

// Callers must go on with the returned pointer, since a null w is replaced by a new number.
mpi* mpi_set(mpi* w, mpi* u)
{
    mpi_size_t usize = u->nlimbs;
    if (!w) {
        w = mpi_alloc(unsigned(usize));
        if (!w)
            return nullptr;
    }
    if (w == u)
        return w;
    // Without room for u the number is left as it was.
    if (!mpi_grow(w, unsigned(usize)))
        return w;
    mpi_limb_copy(w->d, u->d, usize);
    w->nlimbs = usize;
    w->flags = u->flags & ~(MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
    w->sign = u->sign;
    return w;
}

mpi* mpi_set_ui(mpi* w, unsigned long u)
{
    if (!w) {
        w = mpi_alloc(1);
        if (!w)
            return nullptr;
    }
    if (!mpi_grow(w, 1)) {
        // No limb to hold the value: zero is the one value that needs none.
        w->nlimbs = 0;
        w->sign = 0;
        w->flags = 0;
        return w;
    }
    w->d[0] = mpi_limb_t(u);
    w->nlimbs = u ? 1 : 0;
    w->sign = 0;
    w->flags = 0;
    return w;
}

mpi* mpi_alloc_set_ui(unsigned long u)
{
    mpi* w = mpi_alloc(1);
    if (!w)
        return nullptr;
    w->d[0] = mpi_limb_t(u);
    w->nlimbs = u ? 1 : 0;
    w->sign = 0;
    return w;
}

// The same operations run whether or not the numbers are exchanged.
void mpi_swap_cond(mpi* a, mpi* b, unsigned long swap)
{
    // swap must be 0 or 1, giving a mask of 0 or 0xffffffff. x is then 0, which changes nothing,
    // or the differing bits, which turn each side into the other.
    mpi_limb_t mask = mpi_limb_t(0) - mpi_limb_t(swap);
    // The loop runs over the smaller capacity, not the limbs in use, so its length does not depend
    // on the values' sizes.
    mpi_size_t n = a->alloced < b->alloced ? a->alloced : b->alloced;
    if (a->nlimbs > n || b->nlimbs > n)
        return;
    for (mpi_size_t i = 0; i < n; ++i) {
        mpi_limb_t x = mask & (a->d[i] ^ b->d[i]);
        a->d[i] ^= x;
        b->d[i] ^= x;
    }
    mpi_limb_t x = mask & mpi_limb_t(a->nlimbs ^ b->nlimbs);
    a->nlimbs ^= int(x);
    b->nlimbs ^= int(x);
    x = mask & mpi_limb_t(a->sign ^ b->sign);
    a->sign ^= int(x);
    b->sign ^= int(x);
}

mpi* mpi_const(enum gcry_mpi_constants no)
{
    // The cast turns a negative selector into a large one, so one test covers both ends.
    if (unsigned(no) >= unsigned(MPI_NUMBER_OF_CONSTANTS)) {
        pr_err("MPI: invalid mpi_const selector %d\n", int(no));
        return nullptr;
    }
    if (!constants[no]) {
        pr_err("MPI: MPI subsystem not initialized\n");
        return nullptr;
    }
    // This is the shared number itself: freeing it would leave the table pointing at freed memory.
    return constants[no];
}

int mpi_init()
{
    static constexpr unsigned long values[MPI_NUMBER_OF_CONSTANTS] = {0, 1, 2, 3, 4, 8};
    for (int i = 0; i < MPI_NUMBER_OF_CONSTANTS; ++i) {
        // Entries already built are kept, so a call after a failed one carries on from there.
        if (constants[i])
            continue;
        mpi* c = mpi_alloc_set_ui(values[i]);
        if (!c)
            return -ENOMEM;
        c->flags = MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST;
        constants[i] = c;
    }
    return 0;
}
postcore_initcall(mpi_init);

void mpi_normalize(mpi* a)
{
    mpi_normalize_size(a->d, a->nlimbs);
}

unsigned mpi_get_nbits(mpi* a)
{
    // The top limb must be nonzero, as __builtin_clz(0) is undefined. Limbs {5, 1, 0} shrink to
    // two, and 2 * 32 - 31 gives 33 bits.
    mpi_normalize(a);
    if (!a->nlimbs)
        return 0;
    mpi_limb_t top = a->d[a->nlimbs - 1];
    return unsigned(a->nlimbs) * BITS_PER_MPI_LIMB - unsigned(__builtin_clz(top));
}

int mpi_test_bit(mpi* a, unsigned n)
{
    unsigned limb = n / BITS_PER_MPI_LIMB;
    if (limb >= unsigned(a->nlimbs))
        return 0;
    return (a->d[limb] >> (n % BITS_PER_MPI_LIMB)) & 1;
}

// Bit n becomes the top bit and everything above it is dropped. For n = 35, limb 1 gets bit 3, is
// masked with 0xf, and nlimbs becomes 2.
void mpi_set_highbit(mpi* a, unsigned n)
{
    unsigned limb = n / BITS_PER_MPI_LIMB;
    unsigned bit = n % BITS_PER_MPI_LIMB;
    if (limb >= unsigned(a->nlimbs)) {
        // Grown with zero limbs; without memory the number stays as it was.
        if (!mpi_grow(a, limb + 1))
            return;
        for (unsigned i = unsigned(a->nlimbs); i <= limb; ++i)
            a->d[i] = 0;
    }
    a->d[limb] |= mpi_limb_t(1) << bit;
    // Bit 31 has nothing above it in the limb, and a shift by 32 would be undefined.
    if (bit + 1 < BITS_PER_MPI_LIMB)
        a->d[limb] &= (mpi_limb_t(1) << (bit + 1)) - 1;
    a->nlimbs = int(limb + 1);
}

// Clearing the top limb's last bit leaves nlimbs as it was; mpi_normalize trims it.
void mpi_clear_bit(mpi* a, unsigned n)
{
    unsigned limb = n / BITS_PER_MPI_LIMB;
    if (limb >= unsigned(a->nlimbs))
        return;
    a->d[limb] &= ~(mpi_limb_t(1) << (n % BITS_PER_MPI_LIMB));
}

}  // namespace orvek
