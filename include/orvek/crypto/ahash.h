// Message digests and MACs: the synchronous hash kind (ALG_KIND_SHASH),
// which works on flat buffers with the caller's descriptor holding the
// running state, and the asynchronous hash kind (ALG_KIND_AHASH), which
// works on scatterlists through requests that may complete later. Every
// synchronous hash also serves the asynchronous interface through an
// adapter transform.
//
// The state hooks are named export_ and import_: both words are reserved
// in the language.
#pragma once

#include <orvek/crypto/algapi.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

struct page;
struct scatterlist;
struct ahash_request;
struct crypto_ahash;
struct crypto_shash;
struct shash_desc;

// Limits of the hash kinds.
constexpr unsigned HASH_MAX_DIGESTSIZE = 64;
constexpr unsigned HASH_MAX_DESCSIZE = 368;
constexpr unsigned SHASH_MAX_ALIGNMASK = 63;

// Matches kinds 0xe and 0xf: the asynchronous front end takes both.
constexpr u32 ALG_KIND_AHASH_MASK = 0xe;

// The part every hash record shares.
struct hash_alg_common {
    u32 digestsize;
    u32 statesize;  // bytes of exported state
    crypto_alg base;
};

struct ahash_alg {
    int (*init)(ahash_request* req);
    int (*update)(ahash_request* req);
    int (*final)(ahash_request* req);
    int (*finup)(ahash_request* req);
    int (*digest)(ahash_request* req);
    int (*export_)(ahash_request* req, void* out);
    int (*import_)(ahash_request* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned keylen);
    int (*init_tfm)(crypto_ahash* tfm);
    void (*exit_tfm)(crypto_ahash* tfm);
    int (*clone_tfm)(crypto_ahash* nhash, crypto_ahash* hash);
    u32 reqsize;  // request context bytes
    hash_alg_common halg;
};

struct crypto_ahash {
    int (*init)(ahash_request* req);
    int (*update)(ahash_request* req);
    int (*final)(ahash_request* req);
    int (*finup)(ahash_request* req);
    int (*digest)(ahash_request* req);
    int (*export_)(ahash_request* req, void* out);
    int (*import_)(ahash_request* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned keylen);
    u32 statesize;
    u32 reqsize;
    crypto_tfm base;
};

// A request; reqsize bytes of context follow, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) ahash_request {
    crypto_async_request base;
    u32 nbytes;
    scatterlist* src;
    u8* result;
    void* priv;  // the sub-request while a bounce is in progress
};

struct shash_alg {
    int (*init)(shash_desc* desc);
    int (*update)(shash_desc* desc, const u8* data, unsigned len);
    int (*final)(shash_desc* desc, u8* out);
    int (*finup)(shash_desc* desc, const u8* data, unsigned len, u8* out);
    int (*digest)(shash_desc* desc, const u8* data, unsigned len, u8* out);
    int (*export_)(shash_desc* desc, void* out);
    int (*import_)(shash_desc* desc, const void* in);
    int (*setkey)(crypto_shash* tfm, const u8* key, unsigned keylen);
    int (*init_tfm)(crypto_shash* tfm);
    void (*exit_tfm)(crypto_shash* tfm);
    int (*clone_tfm)(crypto_shash* nhash, crypto_shash* hash);
    u32 descsize;  // bytes of state per descriptor
    hash_alg_common halg;
};

struct crypto_shash {
    u32 descsize;  // the algorithm's init_tfm may raise it
    crypto_tfm base;
};

// A descriptor: the transform, then descsize bytes of state, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) shash_desc {
    crypto_shash* tfm;
};

// A descriptor with room for the largest state, for the stack.
struct shash_desc_on_stack {
    shash_desc desc;
    alignas(CRYPTO_MINALIGN) u8 ctx[HASH_MAX_DESCSIZE];
};

// Template instances of the hash kinds: the record, with its base the
// crypto_instance; the instance context follows.
struct ahash_instance {
    void (*free)(ahash_instance* inst);
    union {
        struct {
            char head[offsetof(ahash_alg, halg) + offsetof(hash_alg_common, base)];
            crypto_instance base;
        } s;
        ahash_alg alg;
    };
};

struct shash_instance {
    void (*free)(shash_instance* inst);
    union {
        struct {
            char head[offsetof(shash_alg, halg) + offsetof(hash_alg_common, base)];
            crypto_instance base;
        } s;
        shash_alg alg;
    };
};

// A spawn of an inner hash.
struct crypto_ahash_spawn {
    crypto_spawn base;
};
struct crypto_shash_spawn {
    crypto_spawn base;
};

// The state of a walk over a request's scatterlist in mapped chunks that
// respect the transform's alignment.
struct crypto_hash_walk {
    char* data;         // mapped address of the current chunk
    unsigned offset;    // in the current page
    unsigned alignmask;
    page* pg;
    unsigned entrylen;  // bytes left in the entry after this chunk
    unsigned total;     // bytes left in the request after the entry
    scatterlist* sg;
    unsigned flags;     // the request's flags
};

static_assert(offsetof(ahash_instance, s.base) == offsetof(ahash_instance, alg.halg.base));
static_assert(offsetof(shash_instance, s.base) == offsetof(shash_instance, alg.halg.base));

ORVEK_C_BEGIN
crypto_ahash* crypto_alloc_ahash(const char* name, u32 type, u32 mask);
int crypto_has_ahash(const char* name, u32 type, u32 mask);
// The same transform with one more reference when the hash has no key,
// else a new transform with the key: -ENOSYS when the algorithm cannot
// clone, -EOVERFLOW for a keyless transform already being freed.
crypto_ahash* crypto_clone_ahash(crypto_ahash* tfm);
int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen);
// -ENOKEY before a key is set; results misaligned for the algorithm are
// served through a sub-request.
int crypto_ahash_digest(ahash_request* req);
int crypto_ahash_final(ahash_request* req);
int crypto_ahash_finup(ahash_request* req);
int crypto_grab_ahash(crypto_ahash_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask);
// -EINVAL for statesize 0, a statesize above a set reqsize or a digest
// over 64 bytes; else as crypto_register_alg.
int crypto_register_ahash(ahash_alg* alg);
void crypto_unregister_ahash(ahash_alg* alg);
int crypto_register_ahashes(ahash_alg* algs, int count);
void crypto_unregister_ahashes(ahash_alg* algs, int count);
int ahash_register_instance(crypto_template* tmpl, ahash_instance* inst);
bool crypto_hash_alg_has_setkey(hash_alg_common* halg);

// The first chunk's length (0 for an empty request); then, after hashing
// each chunk with result err, crypto_hash_walk_done gives the next length,
// 0 at the end or an error. Loop while the result is positive.
int crypto_hash_walk_first(ahash_request* req, crypto_hash_walk* walk);
int crypto_hash_walk_done(crypto_hash_walk* walk, int err);

crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask);
int crypto_has_shash(const char* name, u32 type, u32 mask);
crypto_shash* crypto_clone_shash(crypto_shash* tfm);
int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen);
int crypto_shash_update(shash_desc* desc, const u8* data, unsigned len);
int crypto_shash_final(shash_desc* desc, u8* out);
int crypto_shash_finup(shash_desc* desc, const u8* data, unsigned len, u8* out);
// -ENOKEY before a key is set.
int crypto_shash_digest(shash_desc* desc, const u8* data, unsigned len, u8* out);
// A digest with a descriptor on the stack; allocates nothing.
int crypto_shash_tfm_digest(crypto_shash* tfm, const u8* data, unsigned len, u8* out);
int crypto_grab_shash(crypto_shash_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask);
// -EINVAL for a descsize over 368, an alignment mask over 63, an export
// without import or the reverse, or a digest over 64 bytes.
int crypto_register_shash(shash_alg* alg);
void crypto_unregister_shash(shash_alg* alg);
int crypto_register_shashes(shash_alg* algs, int count);
void crypto_unregister_shashes(shash_alg* algs, int count);
int shash_register_instance(crypto_template* tmpl, shash_instance* inst);
void shash_free_singlespawn_instance(shash_instance* inst);
// The adapter's operations on a request whose context is desc.
int shash_ahash_update(ahash_request* req, shash_desc* desc);
int shash_ahash_finup(ahash_request* req, shash_desc* desc);
int shash_ahash_digest(ahash_request* req, shash_desc* desc);
ORVEK_C_END

// ---- Asynchronous hash transforms and requests ----------------------------

inline crypto_ahash* __crypto_ahash_cast(crypto_tfm* tfm) { return owner_of<&crypto_ahash::base>(tfm); }
inline crypto_tfm* crypto_ahash_tfm(crypto_ahash* tfm) { return &tfm->base; }
inline hash_alg_common* __crypto_hash_alg_common(crypto_alg* alg) { return owner_of<&hash_alg_common::base>(alg); }
inline hash_alg_common* crypto_hash_alg_common(crypto_ahash* tfm) { return __crypto_hash_alg_common(tfm->base.alg); }
inline ahash_alg* __crypto_ahash_alg(crypto_alg* alg)
{
    return owner_of<&ahash_alg::halg>(__crypto_hash_alg_common(alg));
}
inline ahash_alg* crypto_ahash_alg(crypto_ahash* tfm) { return __crypto_ahash_alg(tfm->base.alg); }
inline unsigned crypto_ahash_digestsize(crypto_ahash* tfm) { return crypto_hash_alg_common(tfm)->digestsize; }
inline unsigned crypto_ahash_statesize(crypto_ahash* tfm) { return tfm->statesize; }
inline unsigned crypto_ahash_reqsize(crypto_ahash* tfm) { return tfm->reqsize; }
inline unsigned crypto_ahash_alignmask(crypto_ahash* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_ahash_blocksize(crypto_ahash* tfm) { return tfm->base.alg->block_size; }
inline u32 crypto_ahash_get_flags(crypto_ahash* tfm) { return crypto_tfm_get_flags(&tfm->base); }
inline void crypto_ahash_set_flags(crypto_ahash* tfm, u32 flags) { crypto_tfm_set_flags(&tfm->base, flags); }
inline void crypto_ahash_clear_flags(crypto_ahash* tfm, u32 flags) { crypto_tfm_clear_flags(&tfm->base, flags); }
inline void* crypto_ahash_ctx(crypto_ahash* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void crypto_free_ahash(crypto_ahash* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }

inline crypto_ahash* crypto_ahash_reqtfm(ahash_request* req) { return __crypto_ahash_cast(req->base.tfm); }
inline void* ahash_request_ctx(ahash_request* req) { return req + 1; }
inline void ahash_request_set_tfm(ahash_request* req, crypto_ahash* tfm) { req->base.tfm = &tfm->base; }
inline ahash_request* ahash_request_alloc(crypto_ahash* tfm, gfp_t gfp)
{
    auto* req = static_cast<ahash_request*>(kmalloc(sizeof(ahash_request) + crypto_ahash_reqsize(tfm), gfp));
    if (req) {
        ahash_request_set_tfm(req, tfm);
        req->priv = nullptr;
    }
    return req;
}
inline void ahash_request_free(ahash_request* req) { kfree_sensitive(req); }
inline void ahash_request_set_callback(ahash_request* req, u32 flags, void (*complete)(void*, int), void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void ahash_request_set_crypt(ahash_request* req, scatterlist* src, u8* result, unsigned nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
inline int crypto_ahash_init(ahash_request* req) { return crypto_ahash_reqtfm(req)->init(req); }
inline int crypto_ahash_update(ahash_request* req) { return crypto_ahash_reqtfm(req)->update(req); }
inline int crypto_ahash_export(ahash_request* req, void* out) { return crypto_ahash_reqtfm(req)->export_(req, out); }
inline int crypto_ahash_import(ahash_request* req, const void* in) { return crypto_ahash_reqtfm(req)->import_(req, in); }

inline bool crypto_hash_walk_last(const crypto_hash_walk* walk) { return !(walk->entrylen | walk->total); }

inline ahash_instance* ahash_instance_of(crypto_instance* inst)
{
    return reinterpret_cast<ahash_instance*>(reinterpret_cast<char*>(inst) - offsetof(ahash_instance, s.base));
}
inline crypto_instance* ahash_crypto_instance(ahash_instance* inst) { return &inst->s.base; }
inline void* ahash_instance_ctx(ahash_instance* inst) { return crypto_instance_ctx(&inst->s.base); }

// ---- Synchronous hash transforms and descriptors --------------------------

inline crypto_shash* __crypto_shash_cast(crypto_tfm* tfm) { return owner_of<&crypto_shash::base>(tfm); }
inline crypto_tfm* crypto_shash_tfm(crypto_shash* tfm) { return &tfm->base; }
inline shash_alg* __crypto_shash_alg(crypto_alg* alg)
{
    return owner_of<&shash_alg::halg>(__crypto_hash_alg_common(alg));
}
inline shash_alg* crypto_shash_alg(crypto_shash* tfm) { return __crypto_shash_alg(tfm->base.alg); }
inline unsigned crypto_shash_digestsize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->halg.digestsize; }
inline unsigned crypto_shash_statesize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->halg.statesize; }
inline unsigned crypto_shash_descsize(crypto_shash* tfm) { return tfm->descsize; }
inline unsigned crypto_shash_alignmask(crypto_shash* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_shash_blocksize(crypto_shash* tfm) { return tfm->base.alg->block_size; }
inline u32 crypto_shash_get_flags(crypto_shash* tfm) { return crypto_tfm_get_flags(&tfm->base); }
inline void crypto_shash_set_flags(crypto_shash* tfm, u32 flags) { crypto_tfm_set_flags(&tfm->base, flags); }
inline void crypto_shash_clear_flags(crypto_shash* tfm, u32 flags) { crypto_tfm_clear_flags(&tfm->base, flags); }
inline void* crypto_shash_ctx(crypto_shash* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void crypto_free_shash(crypto_shash* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline void* shash_desc_ctx(shash_desc* desc) { return desc + 1; }

// init and import refuse while the transform needs a key.
inline int crypto_shash_init(shash_desc* desc)
{
    if (crypto_shash_get_flags(desc->tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(desc->tfm)->init(desc);
}
inline int crypto_shash_export(shash_desc* desc, void* out) { return crypto_shash_alg(desc->tfm)->export_(desc, out); }
inline int crypto_shash_import(shash_desc* desc, const void* in)
{
    if (crypto_shash_get_flags(desc->tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(desc->tfm)->import_(desc, in);
}

inline shash_instance* shash_instance_of(crypto_instance* inst)
{
    return reinterpret_cast<shash_instance*>(reinterpret_cast<char*>(inst) - offsetof(shash_instance, s.base));
}
inline crypto_instance* shash_crypto_instance(shash_instance* inst) { return &inst->s.base; }
inline void* shash_instance_ctx(shash_instance* inst) { return crypto_instance_ctx(&inst->s.base); }

}  // namespace orvek
