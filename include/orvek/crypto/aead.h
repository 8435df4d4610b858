// Authenticated encryption with associated data (kind ALG_KIND_AEAD). Both
// lists of a request start with assoclen bytes of associated data;
// cryptlen counts the plaintext on encryption and the ciphertext plus tag
// on decryption.
#pragma once

#include <orvek/crypto/algapi.h>
#include <orvek/slab.h>

namespace orvek {

struct crypto_aead;
struct aead_request;
struct scatterlist;
struct skcipher_walk;

constexpr unsigned AEAD_MAX_SIZE = 512;  // ivsize, maxauthsize, chunksize

struct aead_alg {
    int (*setkey)(crypto_aead* tfm, const u8* key, unsigned keylen);
    int (*setauthsize)(crypto_aead* tfm, unsigned authsize);
    int (*encrypt)(aead_request* req);
    int (*decrypt)(aead_request* req);
    int (*init)(crypto_aead* tfm);
    void (*exit)(crypto_aead* tfm);
    u32 ivsize;
    u32 maxauthsize;
    u32 chunksize;
    // Placed where an instance's crypto_instance puts its record.
    alignas(CRYPTO_MINALIGN) crypto_alg base;
};

struct aead_instance {
    void (*free)(aead_instance* inst);
    union {
        struct {
            char head[offsetof(aead_alg, base)];
            crypto_instance base;
        } s;
        aead_alg alg;
    };
};
static_assert(offsetof(aead_instance, s.base) == offsetof(aead_instance, alg.base));

struct crypto_aead {
    u32 authsize;  // the current tag length
    u32 reqsize;   // per-request context, set by the implementation's init
    crypto_tfm base;
};

// A request; reqsize bytes of context follow, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) aead_request {
    crypto_async_request base;
    u32 assoclen;
    u32 cryptlen;
    u8* iv;
    scatterlist* src;
    scatterlist* dst;
};

struct crypto_aead_spawn {
    crypto_spawn base;
};

ORVEK_C_BEGIN
crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask);
// -ENOMEM when a misaligned key cannot be copied; any error leaves the
// transform keyless.
int crypto_aead_setkey(crypto_aead* tfm, const u8* key, unsigned keylen);
// -EINVAL for 0 on an algorithm with tags or above the maximum.
int crypto_aead_setauthsize(crypto_aead* tfm, unsigned authsize);
// -ENOKEY before a key is set; decryption -EINVAL when cryptlen is below
// the tag size.
int crypto_aead_encrypt(aead_request* req);
int crypto_aead_decrypt(aead_request* req);
int crypto_grab_aead(crypto_aead_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask);
// -EINVAL for an ivsize, maxauthsize or chunksize over 512.
int crypto_register_aead(aead_alg* alg);
void crypto_unregister_aead(aead_alg* alg);
int crypto_register_aeads(aead_alg* algs, int count);
void crypto_unregister_aeads(aead_alg* algs, int count);
int aead_register_instance(crypto_template* tmpl, aead_instance* inst);

// Walks of the data after the associated data of both lists: cryptlen
// bytes on encryption, cryptlen less the tag on decryption.
int skcipher_walk_aead_encrypt(skcipher_walk* walk, aead_request* req, bool atomic);
int skcipher_walk_aead_decrypt(skcipher_walk* walk, aead_request* req, bool atomic);
ORVEK_C_END

inline crypto_aead* __crypto_aead_cast(crypto_tfm* tfm) { return owner_of<&crypto_aead::base>(tfm); }
inline aead_alg* crypto_aead_alg(crypto_aead* tfm) { return owner_of<&aead_alg::base>(tfm->base.alg); }
inline unsigned crypto_aead_authsize(crypto_aead* tfm) { return tfm->authsize; }
inline unsigned crypto_aead_maxauthsize(crypto_aead* tfm) { return crypto_aead_alg(tfm)->maxauthsize; }
inline unsigned crypto_aead_ivsize(crypto_aead* tfm) { return crypto_aead_alg(tfm)->ivsize; }
inline unsigned crypto_aead_chunksize(crypto_aead* tfm) { return crypto_aead_alg(tfm)->chunksize; }
inline unsigned crypto_aead_blocksize(crypto_aead* tfm) { return tfm->base.alg->block_size; }
inline unsigned crypto_aead_alignmask(crypto_aead* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_aead_reqsize(crypto_aead* tfm) { return tfm->reqsize; }
inline u32 crypto_aead_get_flags(crypto_aead* tfm) { return crypto_tfm_get_flags(&tfm->base); }
inline void* crypto_aead_ctx(crypto_aead* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void crypto_free_aead(crypto_aead* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline crypto_aead* crypto_aead_reqtfm(aead_request* req) { return __crypto_aead_cast(req->base.tfm); }
inline void* aead_request_ctx(aead_request* req) { return req + 1; }
inline void aead_request_set_tfm(aead_request* req, crypto_aead* tfm) { req->base.tfm = &tfm->base; }
inline aead_request* aead_request_alloc(crypto_aead* tfm, gfp_t gfp)
{
    auto* req = static_cast<aead_request*>(kmalloc(sizeof(aead_request) + crypto_aead_reqsize(tfm), gfp));
    if (req)
        aead_request_set_tfm(req, tfm);
    return req;
}
inline void aead_request_free(aead_request* req) { kfree_sensitive(req); }
// Calls the request's completion with its result.
inline void aead_request_complete(aead_request* req, int err) { req->base.complete(req->base.data, err); }
inline void aead_request_set_callback(aead_request* req, u32 flags, void (*complete)(void*, int), void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void aead_request_set_crypt(aead_request* req, scatterlist* src, scatterlist* dst, unsigned cryptlen, u8* iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
inline void aead_request_set_ad(aead_request* req, unsigned assoclen) { req->assoclen = assoclen; }

inline aead_instance* aead_instance_of(crypto_instance* inst)
{
    return reinterpret_cast<aead_instance*>(reinterpret_cast<char*>(inst) - offsetof(aead_instance, s.base));
}
inline crypto_instance* aead_crypto_instance(aead_instance* inst) { return &inst->s.base; }
inline void* aead_instance_ctx(aead_instance* inst) { return crypto_instance_ctx(&inst->s.base); }

}  // namespace orvek
