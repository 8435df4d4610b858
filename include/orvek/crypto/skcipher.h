// Symmetric ciphers over scatterlists (kind ALG_KIND_SKCIPHER): records,
// transforms and requests, and the walk through which an implementation
// sees the source and destination lists as mapped, aligned, contiguous
// chunks.
#pragma once

#include <orvek/crypto/algapi.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/slab.h>

namespace orvek {

struct crypto_skcipher;
struct skcipher_request;

constexpr unsigned SKCIPHER_MAX_SIZE = 512;          // ivsize, chunksize, walksize
constexpr unsigned MAX_SYNC_SKCIPHER_REQSIZE = 384;  // a request that fits on the stack

struct skcipher_alg {
    int (*setkey)(crypto_skcipher* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(skcipher_request* req);
    int (*decrypt)(skcipher_request* req);
    int (*init)(crypto_skcipher* tfm);
    void (*exit)(crypto_skcipher* tfm);
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
    u32 chunksize;  // granularity of the operation
    u32 walksize;   // preferred bytes per walk step, a multiple of chunksize
    crypto_alg base;
};

struct skcipher_instance {
    void (*free)(skcipher_instance* inst);
    union {
        struct {
            char head[offsetof(skcipher_alg, base)];
            crypto_instance base;
        } s;
        skcipher_alg alg;
    };
};
static_assert(offsetof(skcipher_instance, s.base) == offsetof(skcipher_instance, alg.base));

struct crypto_skcipher {
    u32 reqsize;  // per-request context bytes, set by the implementation's init
    crypto_tfm base;
};

// A transform whose requests complete synchronously and fit on the stack.
struct crypto_sync_skcipher {
    crypto_skcipher base;
};

// A request; reqsize bytes of context follow, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) skcipher_request {
    u32 cryptlen;
    u8* iv;
    scatterlist* src;
    scatterlist* dst;
    crypto_async_request base;
};

struct crypto_skcipher_spawn {
    crypto_spawn base;
};

// Walk flags.
constexpr u32 SKCIPHER_WALK_PHYS = 0x1;   // the caller wants pages, not addresses
constexpr u32 SKCIPHER_WALK_SLOW = 0x2;   // the step is a bounce of one block
constexpr u32 SKCIPHER_WALK_COPY = 0x4;   // the step is a copy in the bounce page
constexpr u32 SKCIPHER_WALK_DIFF = 0x8;   // source and destination differ
constexpr u32 SKCIPHER_WALK_SLEEP = 0x10; // steps may sleep

struct skcipher_walk {
    union side {
        struct {
            page* pg;
            unsigned long offset;
        } phys;
        struct {
            void* page;
            u8* addr;
        } virt;
    } src, dst;
    scatter_walk in;
    unsigned nbytes;  // bytes available in the current step
    scatter_walk out;
    unsigned total;   // bytes still to process, the current step included
    list_head buffers;
    u8* page;         // the bounce page, allocated on demand
    u8* buffer;       // the small bounce buffer
    u8* oiv;          // the caller's IV
    u8* iv;           // the IV the implementation works on
    unsigned ivsize;
    u32 flags;
    unsigned blocksize;
    unsigned stride;
    unsigned alignmask;
};

ORVEK_C_BEGIN
crypto_skcipher* crypto_alloc_skcipher(const char* name, u32 type, u32 mask);
int crypto_has_skcipher(const char* name, u32 type, u32 mask);
// Only synchronous algorithms whose request context fits on the stack:
// -EINVAL (with a warning) for a larger one.
crypto_sync_skcipher* crypto_alloc_sync_skcipher(const char* name, u32 type, u32 mask);
// -EINVAL for a length out of range, -ENOMEM when a misaligned key
// cannot be copied.
int crypto_skcipher_setkey(crypto_skcipher* tfm, const u8* key, unsigned keylen);
// -ENOKEY before a key is set.
int crypto_skcipher_encrypt(skcipher_request* req);
int crypto_skcipher_decrypt(skcipher_request* req);
int crypto_grab_skcipher(crypto_skcipher_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask);
// -EINVAL for an ivsize, chunksize or walksize over 512.
int crypto_register_skcipher(skcipher_alg* alg);
void crypto_unregister_skcipher(skcipher_alg* alg);
int crypto_register_skciphers(skcipher_alg* algs, int count);
void crypto_unregister_skciphers(skcipher_alg* algs, int count);
int skcipher_register_instance(crypto_template* tmpl, skcipher_instance* inst);
// An instance "tmpl(cipher)" over the single-block cipher named by tb[1],
// its key sizes, block size, alignment and priority copied and an IV of
// one block; the template fills encrypt and decrypt and registers it. The
// transform's context holds the inner cipher's transform.
skcipher_instance* skcipher_alloc_instance_simple(crypto_template* tmpl, rtattr** tb);

// Starts a walk over the request with mapped addresses; atomic forbids
// sleeping between steps. The first step's length is in walk->nbytes;
// after each step the implementation calls skcipher_walk_done with the
// bytes it left unprocessed (0, or an error), until nbytes is 0.
int skcipher_walk_virt(skcipher_walk* walk, skcipher_request* req, bool atomic);
// The same with pages and in-page offsets (walk->src.phys, dst.phys) for
// work that finishes later: bounced output is queued and written back by
// skcipher_walk_complete once the work is done (err: its result).
int skcipher_walk_async(skcipher_walk* walk, skcipher_request* req);
int skcipher_walk_done(skcipher_walk* walk, int err);
void skcipher_walk_complete(skcipher_walk* walk, int err);
ORVEK_C_END

inline crypto_skcipher* __crypto_skcipher_cast(crypto_tfm* tfm) { return owner_of<&crypto_skcipher::base>(tfm); }
inline crypto_tfm* crypto_skcipher_tfm(crypto_skcipher* tfm) { return &tfm->base; }
inline skcipher_alg* crypto_skcipher_alg(crypto_skcipher* tfm) { return owner_of<&skcipher_alg::base>(tfm->base.alg); }
inline unsigned crypto_skcipher_ivsize(crypto_skcipher* tfm) { return crypto_skcipher_alg(tfm)->ivsize; }
inline unsigned crypto_skcipher_blocksize(crypto_skcipher* tfm) { return tfm->base.alg->block_size; }
inline unsigned crypto_skcipher_alignmask(crypto_skcipher* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_skcipher_reqsize(crypto_skcipher* tfm) { return tfm->reqsize; }
inline u32 crypto_skcipher_get_flags(crypto_skcipher* tfm) { return crypto_tfm_get_flags(&tfm->base); }
inline void crypto_skcipher_set_flags(crypto_skcipher* tfm, u32 flags) { crypto_tfm_set_flags(&tfm->base, flags); }
inline void crypto_skcipher_clear_flags(crypto_skcipher* tfm, u32 flags) { crypto_tfm_clear_flags(&tfm->base, flags); }
inline void* crypto_skcipher_ctx(crypto_skcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void crypto_free_skcipher(crypto_skcipher* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline crypto_skcipher* crypto_sync_skcipher_base(crypto_sync_skcipher* tfm) { return &tfm->base; }
inline void crypto_free_sync_skcipher(crypto_sync_skcipher* tfm) { crypto_free_skcipher(&tfm->base); }
inline int crypto_sync_skcipher_setkey(crypto_sync_skcipher* tfm, const u8* key, unsigned keylen)
{
    return crypto_skcipher_setkey(&tfm->base, key, keylen);
}

inline crypto_skcipher* crypto_skcipher_reqtfm(skcipher_request* req) { return __crypto_skcipher_cast(req->base.tfm); }
inline void* skcipher_request_ctx(skcipher_request* req) { return req + 1; }
inline void skcipher_request_set_tfm(skcipher_request* req, crypto_skcipher* tfm) { req->base.tfm = &tfm->base; }
inline void skcipher_request_set_sync_tfm(skcipher_request* req, crypto_sync_skcipher* tfm)
{
    skcipher_request_set_tfm(req, &tfm->base);
}
inline skcipher_request* skcipher_request_alloc(crypto_skcipher* tfm, gfp_t gfp)
{
    auto* req = static_cast<skcipher_request*>(kmalloc(sizeof(skcipher_request) + crypto_skcipher_reqsize(tfm), gfp));
    if (req)
        skcipher_request_set_tfm(req, tfm);
    return req;
}
inline void skcipher_request_free(skcipher_request* req) { kfree_sensitive(req); }
inline void skcipher_request_set_callback(skcipher_request* req, u32 flags, void (*complete)(void*, int), void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void skcipher_request_set_crypt(skcipher_request* req, scatterlist* src, scatterlist* dst, unsigned cryptlen,
                                       u8* iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}

inline skcipher_instance* skcipher_instance_of(crypto_instance* inst)
{
    return reinterpret_cast<skcipher_instance*>(reinterpret_cast<char*>(inst) - offsetof(skcipher_instance, s.base));
}
inline skcipher_instance* skcipher_alg_instance(crypto_skcipher* tfm)
{
    return skcipher_instance_of(crypto_alg_instance(tfm->base.alg));
}
inline crypto_tfm* skcipher_cipher_simple(crypto_skcipher* tfm)
{
    return *static_cast<crypto_tfm**>(crypto_skcipher_ctx(tfm));
}
inline crypto_instance* skcipher_crypto_instance(skcipher_instance* inst) { return &inst->s.base; }
inline void* skcipher_instance_ctx(skcipher_instance* inst) { return crypto_instance_ctx(&inst->s.base); }

}  // namespace orvek
