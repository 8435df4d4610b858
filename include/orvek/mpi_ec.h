// Point arithmetic over prime fields on multi-precision integers, for the
// short Weierstrass, Montgomery and twisted Edwards curve models, with fast
// field routines for 2^255 - 19 and 2^448 - 2^224 - 1. A context and its
// scratch numbers belong to one caller at a time.
#pragma once

#include <orvek/mpi.h>

namespace orvek {

// Weierstrass: Jacobian coordinates; Edwards: projective; Montgomery: x
// and z of the x-only form. z = 0 is the point at infinity (Weierstrass,
// Montgomery); the Edwards neutral element is (0, 1, 1).
struct mpi_point {
    mpi* x;
    mpi* y;
    mpi* z;
};

enum gcry_mpi_ec_models {
    EC_MODEL_WEIERSTRASS = 0,
    EC_MODEL_MONTGOMERY = 1,
    EC_MODEL_EDWARDS = 2,
};

enum ecc_dialects {
    EC_DIALECT_STANDARD = 0,
    EC_DIALECT_ED25519 = 1,  // Edwards with a = -1
};

struct mpi_ec_context;

// Montgomery: a holds (A - 2) / 4 and b the inverse of B; Edwards: b holds d.
struct mpi_ec_context {
    enum gcry_mpi_ec_models model;
    enum ecc_dialects dialect;
    int flags;
    unsigned int nbits;
    mpi* p;
    mpi* a;
    mpi* b;
    mpi_point* G;
    mpi* n;
    unsigned int h;
    mpi_point* Q;
    mpi* d;
    const char* name;
    struct {
        struct {
            unsigned int a_is_pminus3 : 1;
            unsigned int two_inv_p : 1;
        } valid;
        int a_is_pminus3;
        mpi* two_inv_p;
        mpi_barrett_t p_barrett;
        mpi* scratch[11];
    } t;
    void (*addm)(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx);
    void (*subm)(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx);
    void (*mulm)(mpi* w, mpi* u, mpi* v, mpi_ec_context* ctx);
    void (*pow2)(mpi* w, const mpi* b, mpi_ec_context* ctx);
    void (*mul2)(mpi* w, mpi* u, mpi_ec_context* ctx);
};

ORVEK_C_BEGIN
mpi_point* mpi_point_new();
void mpi_point_release(mpi_point* p);
void mpi_point_init(mpi_point* p);
void mpi_point_free_parts(mpi_point* p);

void mpi_ec_init(mpi_ec_context* ctx, enum gcry_mpi_ec_models model, enum ecc_dialects dialect, int flags, mpi* p,
                 mpi* a, mpi* b);
void mpi_ec_deinit(mpi_ec_context* ctx);
// 0 with the affine coordinates asked for, or -1.
int mpi_ec_get_affine(mpi* x, mpi* y, mpi_point* point, mpi_ec_context* ctx);
void mpi_ec_dup_point(mpi_point* result, mpi_point* point, mpi_ec_context* ctx);
void mpi_ec_add_points(mpi_point* result, mpi_point* p1, mpi_point* p2, mpi_ec_context* ctx);
void mpi_ec_mul_point(mpi_point* result, mpi* scalar, mpi_point* point, mpi_ec_context* ctx);
// 1 when the point lies on the curve.
int mpi_ec_curve_point(mpi_point* point, mpi_ec_context* ctx);
ORVEK_C_END

}  // namespace orvek
