// Multi-precision integers for the public-key code: signed numbers of any
// size held as sign and magnitude, the magnitude an array of 32-bit limbs,
// least significant first. Every routine works on caller-owned records; a
// number must not be used by two callers at once. Limb arrays are freed
// with the wiping free, since they may hold key material.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct scatterlist;

using mpi_limb_t = u32;
using mpi_ptr_t = mpi_limb_t*;
using mpi_size_t = int;
constexpr unsigned BITS_PER_MPI_LIMB = 32;
constexpr unsigned BYTES_PER_MPI_LIMB = 4;

// Import limits: raw and prefixed numbers in bits, hexadecimal strings in
// characters.
constexpr unsigned MAX_EXTERN_MPI_BITS = 16384;
constexpr unsigned MAX_EXTERN_SCAN_BYTES = 16 * 1024 * 1024;

// Flag bits of a number: immutable, and one of the shared constants.
constexpr unsigned MPI_FLAG_IMMUTABLE = 16;
constexpr unsigned MPI_FLAG_CONST = 32;

struct mpi {
    int alloced;  // limbs in d
    int nlimbs;   // limbs in use
    int nbits;    // bit length recorded by the imports
    int sign;     // non-zero: negative
    unsigned flags;
    mpi_limb_t* d;
};

// Selectors of the shared constants.
enum gcry_mpi_constants {
    MPI_C_ZERO,
    MPI_C_ONE,
    MPI_C_TWO,
    MPI_C_THREE,
    MPI_C_FOUR,
    MPI_C_EIGHT,
};
constexpr int MPI_NUMBER_OF_CONSTANTS = MPI_C_EIGHT + 1;

// Output formats of mpi_print.
enum gcry_mpi_format {
    MPI_PRINT_STD = 1,
    MPI_PRINT_PGP = 2,
    MPI_PRINT_SSH = 3,
    MPI_PRINT_HEX = 4,
    MPI_PRINT_USG = 5,
};

// A precomputed Barrett reduction context for one modulus.
struct barrett_ctx_s;
using mpi_barrett_t = barrett_ctx_s*;

ORVEK_C_BEGIN

// Records and limb arrays. Allocation is GFP_KERNEL and may sleep.
mpi* mpi_alloc(unsigned nlimbs);
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs);
void mpi_free_limb_space(mpi_ptr_t a);
void mpi_assign_limb_space(mpi* a, mpi_ptr_t ap, unsigned nlimbs);
[[nodiscard]] int mpi_resize(mpi* a, unsigned nlimbs);
void mpi_free(mpi* a);
void mpi_clear(mpi* a);
mpi* mpi_set(mpi* w, mpi* u);
mpi* mpi_set_ui(mpi* w, unsigned long u);
mpi* mpi_copy(mpi* a);
mpi* mpi_alloc_like(mpi* a);
mpi* mpi_alloc_set_ui(unsigned long u);
void mpi_swap_cond(mpi* a, mpi* b, unsigned long swap);
// The shared constant of a selector; callers must not change or free it.
mpi* mpi_const(enum gcry_mpi_constants no);
int mpi_init();

void mpi_normalize(mpi* a);
unsigned mpi_get_nbits(mpi* a);
int mpi_test_bit(mpi* a, unsigned n);
void mpi_set_highbit(mpi* a, unsigned n);
void mpi_clear_bit(mpi* a, unsigned n);

// Import and export.
mpi* mpi_read_raw_data(const void* xbuffer, size_t nbytes);
mpi* mpi_read_from_buffer(const void* buffer, unsigned* ret_nread);
int mpi_fromstr(mpi* val, const char* str);
mpi* mpi_scanval(const char* string);
int mpi_read_buffer(mpi* a, u8* buf, unsigned buf_len, unsigned* nbytes, int* sign);
void* mpi_get_buffer(mpi* a, unsigned* nbytes, int* sign);
int mpi_write_to_sgl(mpi* a, scatterlist* sgl, unsigned nbytes, int* sign);
mpi* mpi_read_raw_from_sgl(scatterlist* sgl, unsigned int len);
int mpi_print(enum gcry_mpi_format format, unsigned char* buffer, size_t buflen, size_t* nwritten, mpi* a);

// Arithmetic. The result may be the same record as an operand.
void mpi_add(mpi* w, mpi* u, mpi* v);
void mpi_sub(mpi* w, mpi* u, mpi* v);
[[nodiscard]] int mpi_sub_ui(mpi* w, mpi* u, unsigned long vval);
void mpi_addm(mpi* w, mpi* u, mpi* v, mpi* m);
void mpi_subm(mpi* w, mpi* u, mpi* v, mpi* m);
void mpi_mul(mpi* w, mpi* u, mpi* v);
void mpi_mulm(mpi* w, mpi* u, mpi* v, mpi* m);
int mpi_cmp(mpi* u, mpi* v);
int mpi_cmpabs(mpi* u, mpi* v);
int mpi_cmp_ui(mpi* u, unsigned long v);
void mpi_rshift(mpi* x, mpi* a, unsigned int n);
void mpi_lshift(mpi* x, mpi* a, unsigned int n);
void mpi_rshift_limbs(mpi* a, unsigned int count);
void mpi_lshift_limbs(mpi* a, unsigned int count);
void mpi_tdiv_qr(mpi* quot, mpi* rem, mpi* num, mpi* den);
void mpi_tdiv_r(mpi* rem, mpi* num, mpi* den);
void mpi_fdiv_r(mpi* rem, mpi* dividend, mpi* divisor);
void mpi_mod(mpi* rem, mpi* dividend, mpi* divisor);
// res = base^exp mod mod: 0, -22 for a zero modulus, -12 when memory is
// short. Sleeps voluntarily between exponent bits: process context only.
[[nodiscard]] int mpi_powm(mpi* res, mpi* base, mpi* exp, mpi* mod);
// 1 with x = a^-1 mod n, or 0 when no inverse exists.
int mpi_invm(mpi* x, mpi* a, mpi* n);

void mpi_barrett_free(mpi_barrett_t ctx);
void mpi_mod_barrett(mpi* r, mpi* x, mpi_barrett_t ctx);

ORVEK_C_END

// Bytes needed for the magnitude of a.
inline unsigned mpi_get_size(mpi* a) { return unsigned(a->nlimbs) * BYTES_PER_MPI_LIMB; }
inline bool mpi_has_sign(const mpi* a) { return a->sign != 0; }

}  // namespace orvek
