// Public-key ciphers (kind ALG_KIND_AKCIPHER): encrypt, decrypt, sign and
// verify through requests over scatterlists, with separately set public
// and private keys, and one-shot synchronous helpers over flat buffers.
#pragma once

#include <orvek/crypto/algapi.h>
#include <orvek/scatterlist.h>

namespace orvek {

struct crypto_akcipher;
struct akcipher_request;

struct akcipher_alg {
    int (*sign)(akcipher_request* req);
    int (*verify)(akcipher_request* req);
    int (*encrypt)(akcipher_request* req);
    int (*decrypt)(akcipher_request* req);
    int (*set_pub_key)(crypto_akcipher* tfm, const void* key, unsigned keylen);
    int (*set_priv_key)(crypto_akcipher* tfm, const void* key, unsigned keylen);
    unsigned (*max_size)(crypto_akcipher* tfm);  // largest output in bytes
    int (*init)(crypto_akcipher* tfm);
    void (*exit)(crypto_akcipher* tfm);
    // Placed where an instance's crypto_instance puts its record.
    alignas(CRYPTO_MINALIGN) crypto_alg base;
};

struct akcipher_instance {
    void (*free)(akcipher_instance* inst);
    union {
        struct {
            char head[offsetof(akcipher_alg, base)];
            crypto_instance base;
        } s;
        akcipher_alg alg;
    };
};
static_assert(offsetof(akcipher_instance, s.base) == offsetof(akcipher_instance, alg.base));

struct crypto_akcipher {
    u32 reqsize;  // per-request context, set by the implementation's init
    crypto_tfm base;
};

// A request; reqsize bytes of context follow, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) akcipher_request {
    crypto_async_request base;
    scatterlist* src;
    scatterlist* dst;
    u32 src_len;
    u32 dst_len;  // capacity on entry; bytes produced, or needed, on return
};

struct crypto_akcipher_spawn {
    crypto_spawn base;
};

// One synchronous call over flat buffers.
struct crypto_akcipher_sync_data {
    crypto_akcipher* tfm;
    const void* src;
    void* dst;
    u32 slen;
    u32 dlen;
    akcipher_request* req;
    crypto_wait cwait;
    scatterlist sg;
    u8* buf;  // the bounce buffer inside the request allocation
};

// The front end matches kinds 6 and 7 (its kind with bit 0 left out).
constexpr u32 ALG_KIND_AKCIPHER_MASK = 0xe;

// The front end of public-key ciphers.
extern const crypto_type crypto_akcipher_type;

ORVEK_C_BEGIN
crypto_akcipher* crypto_alloc_akcipher(const char* name, u32 type, u32 mask);
int crypto_grab_akcipher(crypto_akcipher_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask);
// Missing operations and a missing private-key setter answer -ENOSYS.
int crypto_register_akcipher(akcipher_alg* alg);
void crypto_unregister_akcipher(akcipher_alg* alg);
int akcipher_register_instance(crypto_template* tmpl, akcipher_instance* inst);
// Builds the request and its bounce buffer: 0, -EOVERFLOW or -ENOMEM.
int crypto_akcipher_sync_prep(crypto_akcipher_sync_data* data);
// Waits for an asynchronous result, copies the output out and frees the
// request; the error.
int crypto_akcipher_sync_post(crypto_akcipher_sync_data* data, int err);
// 0 or an error.
int crypto_akcipher_sync_encrypt(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen);
// The bytes produced, or an error.
int crypto_akcipher_sync_decrypt(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen);
// Backs the transform of a signature front end with an akcipher transform
// held in its context.
int crypto_init_akcipher_ops_sig(crypto_tfm* tfm);
ORVEK_C_END

inline crypto_akcipher* __crypto_akcipher_tfm(crypto_tfm* tfm) { return owner_of<&crypto_akcipher::base>(tfm); }
inline akcipher_alg* crypto_akcipher_alg(crypto_akcipher* tfm) { return owner_of<&akcipher_alg::base>(tfm->base.alg); }
inline unsigned crypto_akcipher_reqsize(crypto_akcipher* tfm) { return tfm->reqsize; }
inline void* akcipher_tfm_ctx(crypto_akcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void crypto_free_akcipher(crypto_akcipher* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline crypto_akcipher* crypto_akcipher_reqtfm(akcipher_request* req) { return __crypto_akcipher_tfm(req->base.tfm); }
inline void* akcipher_request_ctx(akcipher_request* req) { return req + 1; }
inline void akcipher_request_set_tfm(akcipher_request* req, crypto_akcipher* tfm) { req->base.tfm = &tfm->base; }
inline void akcipher_request_set_callback(akcipher_request* req, u32 flags, void (*complete)(void*, int), void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void akcipher_request_set_crypt(akcipher_request* req, scatterlist* src, scatterlist* dst, unsigned src_len,
                                       unsigned dst_len)
{
    req->src = src;
    req->dst = dst;
    req->src_len = src_len;
    req->dst_len = dst_len;
}
inline int crypto_akcipher_encrypt(akcipher_request* req)
{
    return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}
inline int crypto_akcipher_decrypt(akcipher_request* req)
{
    return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}
inline int crypto_akcipher_sign(akcipher_request* req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->sign(req); }
inline int crypto_akcipher_verify(akcipher_request* req)
{
    return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->verify(req);
}
inline int crypto_akcipher_set_pub_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}
inline int crypto_akcipher_set_priv_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}
inline unsigned crypto_akcipher_maxsize(crypto_akcipher* tfm) { return crypto_akcipher_alg(tfm)->max_size(tfm); }

inline akcipher_instance* akcipher_instance_of(crypto_instance* inst)
{
    return reinterpret_cast<akcipher_instance*>(reinterpret_cast<char*>(inst) - offsetof(akcipher_instance, s.base));
}
inline crypto_instance* akcipher_crypto_instance(akcipher_instance* inst) { return &inst->s.base; }
inline void* akcipher_instance_ctx(akcipher_instance* inst) { return crypto_instance_ctx(&inst->s.base); }

}  // namespace orvek
