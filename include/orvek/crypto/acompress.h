// Compression through scatterlists: the request-based kind
// ALG_KIND_ACOMPRESS and the synchronous flat-buffer kind
// ALG_KIND_SCOMPRESS. Every synchronous compressor also serves request
// users through an adapter that copies the data through one pair of
// 128 KiB scratch buffers shared by all such transforms.
#pragma once

#include <orvek/crypto/algapi.h>

namespace orvek {

struct acomp_req;
struct crypto_acomp;
struct crypto_scomp;
struct scatterlist;

constexpr unsigned SCOMP_SCRATCH_SIZE = 131072;
constexpr u32 CRYPTO_ACOMP_ALLOC_OUTPUT = 0x1;  // the request owns an allocated destination
// Matches kinds 0xa and 0xb: the request front end takes both.
constexpr u32 ALG_KIND_ACOMPRESS_MASK = 0xe;

struct comp_alg_common {
    crypto_alg base;
};

struct acomp_alg {
    int (*compress)(acomp_req* req);
    int (*decompress)(acomp_req* req);
    void (*dst_free)(scatterlist* dst);
    int (*init)(crypto_acomp* tfm);
    void (*exit)(crypto_acomp* tfm);
    u32 reqsize;
    comp_alg_common calg;
};

struct scomp_alg {
    void* (*alloc_ctx)(crypto_scomp* tfm);
    void (*free_ctx)(crypto_scomp* tfm, void* ctx);
    // *dlen: the capacity on entry, the bytes produced on success.
    int (*compress)(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx);
    int (*decompress)(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx);
    comp_alg_common calg;
};

struct crypto_acomp {
    int (*compress)(acomp_req* req);
    int (*decompress)(acomp_req* req);
    void (*dst_free)(scatterlist* dst);
    u32 reqsize;
    crypto_tfm base;
};

struct crypto_scomp {
    crypto_tfm base;
};

// A request; reqsize bytes of context follow, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) acomp_req {
    crypto_async_request base;
    scatterlist* src;
    scatterlist* dst;
    u32 slen;
    u32 dlen;
    u32 flags;
};

ORVEK_C_BEGIN
crypto_acomp* crypto_alloc_acomp(const char* name, u32 type, u32 mask);
crypto_acomp* crypto_alloc_acomp_node(const char* name, u32 type, u32 mask, int node);
// A zeroed request bound to the transform, or null.
acomp_req* acomp_request_alloc(crypto_acomp* tfm);
// Frees an allocated destination of the request too.
void acomp_request_free(acomp_req* req);
int crypto_register_acomp(acomp_alg* alg);
void crypto_unregister_acomp(acomp_alg* alg);
int crypto_register_acomps(acomp_alg* algs, int count);
void crypto_unregister_acomps(acomp_alg* algs, int count);
int crypto_register_scomp(scomp_alg* alg);
void crypto_unregister_scomp(scomp_alg* alg);
int crypto_register_scomps(scomp_alg* algs, int count);
void crypto_unregister_scomps(scomp_alg* algs, int count);
// Whether the scratch pair is allocated (for tests and diagnostics).
bool crypto_scomp_scratch_allocated();
ORVEK_C_END

inline crypto_acomp* __crypto_acomp_tfm(crypto_tfm* tfm) { return owner_of<&crypto_acomp::base>(tfm); }
inline void* acomp_tfm_ctx(crypto_acomp* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void crypto_free_acomp(crypto_acomp* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline crypto_acomp* crypto_acomp_reqtfm(acomp_req* req) { return __crypto_acomp_tfm(req->base.tfm); }
inline void* acomp_request_ctx(acomp_req* req) { return req + 1; }
inline void acomp_request_set_callback(acomp_req* req, u32 flags, void (*complete)(void*, int), void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void acomp_request_set_params(acomp_req* req, scatterlist* src, scatterlist* dst, unsigned slen, unsigned dlen)
{
    req->src = src;
    req->dst = dst;
    req->slen = slen;
    req->dlen = dlen;
    req->flags &= ~CRYPTO_ACOMP_ALLOC_OUTPUT;
    if (!dst)
        req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT;
}
inline int crypto_acomp_compress(acomp_req* req) { return crypto_acomp_reqtfm(req)->compress(req); }
inline int crypto_acomp_decompress(acomp_req* req) { return crypto_acomp_reqtfm(req)->decompress(req); }

}  // namespace orvek
