// Deterministic random number generators (kind ALG_KIND_RNG) and the shared
// default generator "stdrng".
#pragma once

#include <orvek/crypto/api.h>

namespace orvek {

// A generator's transform is the bare header.
struct crypto_rng {
    crypto_tfm base;
};

struct rng_alg {
    // src/slen: optional additional input.
    int (*generate)(crypto_rng* tfm, const u8* src, unsigned slen, u8* dst, unsigned dlen);
    int (*seed)(crypto_rng* tfm, const u8* seed, unsigned slen);
    void (*set_ent)(crypto_rng* tfm, const u8* data, unsigned len);  // test entropy; optional
    unsigned seedsize;  // at most 512
    crypto_alg base;
};

constexpr unsigned RNG_MAX_SEEDSIZE = 512;

ORVEK_C_BEGIN
// The shared generator, null while none exists; guarded by the default
// generator's mutex.
extern crypto_rng* crypto_default_rng;

crypto_rng* crypto_alloc_rng(const char* name, u32 type, u32 mask);
// Seeds with seed, or with slen fresh random bytes when seed is null.
int crypto_rng_reset(crypto_rng* tfm, const u8* seed, unsigned slen);
// -EINVAL for a seed size over 512, else as crypto_register_alg.
int crypto_register_rng(rng_alg* alg);
void crypto_unregister_rng(rng_alg* alg);
int crypto_register_rngs(rng_alg* algs, int count);
void crypto_unregister_rngs(rng_alg* algs, int count);
// One more user of the default generator, made on first use: 0 or the
// error of allocating or seeding it (no default is kept then).
int crypto_get_default_rng();
void crypto_put_default_rng();
// Frees the default generator: 0, or -EBUSY while it has users.
int crypto_del_default_rng();
ORVEK_C_END

inline rng_alg* crypto_rng_alg(crypto_rng* tfm) { return owner_of<&rng_alg::base>(tfm->base.alg); }
inline unsigned crypto_rng_seedsize(crypto_rng* tfm) { return crypto_rng_alg(tfm)->seedsize; }
inline int crypto_rng_generate(crypto_rng* tfm, const u8* src, unsigned slen, u8* dst, unsigned dlen)
{
    return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
inline int crypto_rng_get_bytes(crypto_rng* tfm, u8* rdata, unsigned dlen)
{
    return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}
inline void crypto_free_rng(crypto_rng* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }

}  // namespace orvek
