// The crypto API: algorithm records, transforms and the front-end tables of
// the algorithm kinds, the lookup that finds the best implementation of a
// name, and the single-block cipher and compression calls.
//
// An algorithm is found by its generic name ("aes", "gcm(aes)") or its
// unique driver name ("aes-generic"). A transform is one user's instance of
// an algorithm: it holds one algorithm and one module reference, and its
// context (keys) follows the header. Lookups and allocations return error
// pointers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct crypto_alg;
struct crypto_instance;
struct crypto_tfm;
struct module;
struct seq_file;
struct sk_buff;

// Kinds: flags & ALG_KIND_MASK.
constexpr u32 ALG_KIND_MASK = 0xf;
constexpr u32 ALG_KIND_CIPHER = 0x1;
constexpr u32 ALG_KIND_COMPRESS = 0x2;
constexpr u32 ALG_KIND_AEAD = 0x3;
constexpr u32 ALG_KIND_SKCIPHER = 0x5;
constexpr u32 ALG_KIND_AKCIPHER = 0x6;
constexpr u32 ALG_KIND_ACOMPRESS = 0xa;
constexpr u32 ALG_KIND_SCOMPRESS = 0xb;
constexpr u32 ALG_KIND_RNG = 0xc;
constexpr u32 ALG_KIND_SHASH = 0xe;
constexpr u32 ALG_KIND_AHASH = 0xf;

// Flag bits of crypto_alg::flags; the same values are the type and mask
// bits of every lookup.
constexpr u32 ALG_LARVAL = 0x10;             // the record is a larval
constexpr u32 ALG_DEAD = 0x20;               // removed, or an answered larval
constexpr u32 ALG_DYING = 0x40;              // shot down: no new users
constexpr u32 ALG_ASYNC = 0x80;
constexpr u32 ALG_NEED_FALLBACK = 0x100;
constexpr u32 ALG_TESTED = 0x400;            // self-test passed or not needed
constexpr u32 ALG_INSTANCE = 0x800;          // made by a template
constexpr u32 ALG_INTERNAL = 0x2000;         // found only by a caller naming the bit
constexpr u32 ALG_OPTIONAL_KEY = 0x4000;
constexpr u32 ALG_NO_AUTOLOAD = 0x8000;      // mask only: load nothing, build nothing
constexpr u32 ALG_ALLOCATES_MEMORY = 0x10000;
constexpr u32 ALG_FIPS_INTERNAL = 0x20000;   // only inside a template
constexpr u32 ALG_INHERITED_FLAGS = ALG_ASYNC | ALG_NEED_FALLBACK | ALG_ALLOCATES_MEMORY;

// Transform flags (crypto_tfm::flags) and request flags.
constexpr u32 TFM_NEED_KEY = 0x1;
constexpr u32 TFM_REQ_FORBID_WEAK_KEYS = 0x100;
constexpr u32 TFM_REQ_MAY_SLEEP = 0x200;
constexpr u32 TFM_REQ_MAY_BACKLOG = 0x400;

constexpr unsigned CRYPTO_MAX_ALG_NAME = 128;

// The largest context alignment a transform guarantees by itself.
constexpr unsigned CRYPTO_MINALIGN = 8;

// The front-end table of one algorithm kind: how its transforms are sized,
// built and listed, and how its template instances are freed.
struct crypto_type {
    unsigned (*ctxsize)(crypto_alg* alg, u32 type, u32 mask);
    unsigned (*extsize)(crypto_alg* alg);
    int (*init_tfm)(crypto_tfm* tfm);
    void (*show)(seq_file* m, crypto_alg* alg);
    int (*report)(sk_buff* skb, crypto_alg* alg);
    void (*free)(crypto_instance* inst);
    u32 type;
    u32 maskclear;
    u32 maskset;
    u32 tfmsize;  // bytes of the kind's wrapper before the crypto_tfm header
};

// The single-block cipher part of an algorithm record.
struct cipher_alg {
    u32 min_keysize;
    u32 max_keysize;
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    void (*encrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
};

// The legacy compression part: *dlen is the capacity of dst on entry and
// the bytes written on success.
struct compress_alg {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};

// One algorithm implementation. Kind records embed it as their last member.
// The list link, users and flags of a listed record are guarded by
// crypto_alg_sem; an unregistered record has a self-linked list.
struct crypto_alg {
    list_head list;   // in crypto_alg_list
    list_head users;  // spawns of instances built on this algorithm
    u32 flags;
    u32 block_size;
    u32 ctx_size;
    u32 align_mask;
    s32 priority;
    refcount_t refcount;
    char name[CRYPTO_MAX_ALG_NAME];
    char driver_name[CRYPTO_MAX_ALG_NAME];
    const crypto_type* type;  // null for the kinds cipher and compression
    union {
        cipher_alg cipher;
        compress_alg compress;
    };
    int (*init)(crypto_tfm* tfm);
    void (*exit)(crypto_tfm* tfm);
    void (*destroy)(crypto_alg* alg);
    module* owner;
};

// A transform header; the algorithm context follows, 8-byte aligned.
struct alignas(CRYPTO_MINALIGN) crypto_tfm {
    refcount_t refcount;
    u32 flags;
    s32 node;
    void (*exit)(crypto_tfm* tfm);  // the front end's destructor, if it set one
    crypto_alg* alg;
};
static_assert(sizeof(crypto_tfm) % CRYPTO_MINALIGN == 0);

inline void* crypto_tfm_ctx(crypto_tfm* tfm) { return tfm + 1; }
inline crypto_alg* crypto_tfm_alg(crypto_tfm* tfm) { return tfm->alg; }
inline u32 crypto_tfm_get_flags(const crypto_tfm* tfm) { return tfm->flags; }
inline void crypto_tfm_set_flags(crypto_tfm* tfm, u32 flags) { tfm->flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm* tfm, u32 flags) { tfm->flags &= ~flags; }

// A synchronous caller's wait for an asynchronous request.
struct crypto_wait {
    struct completion completion;
    int err;
};

inline void crypto_init_wait(crypto_wait* wait) { init_completion(&wait->completion); wait->err = 0; }

// The header of every asynchronous request.
struct crypto_async_request {
    list_head list;
    void (*complete)(void* data, int err);
    void* data;
    crypto_tfm* tfm;
    u32 flags;
};

ORVEK_C_BEGIN
// A module and an algorithm reference; null if the module is going away.
crypto_alg* crypto_mod_get(crypto_alg* alg);
// Drops both references of crypto_mod_get.
void crypto_mod_put(crypto_alg* alg);

// The best algorithm of name (generic or driver name) whose flags match
// type under mask, with a reference; builds it from a template or waits for
// it to appear when needed. -ENOENT, -ELIBBAD (present but untested),
// -ETIMEDOUT, -EINTR or -ENOMEM as an error pointer.
crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask);
// As crypto_alg_mod_lookup, with the kind bits of a front end applied.
crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask);
// 1 when a full lookup finds the algorithm, else 0.
int crypto_has_alg(const char* name, u32 type, u32 mask);
int crypto_type_has_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask);

// A transform of a cipher or compression algorithm, found by name.
crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask);
// The same for an algorithm already held; its reference passes to the
// transform on success and stays with the caller on failure.
crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask);
crypto_tfm* __crypto_alloc_tfmgfp(crypto_alg* alg, u32 type, u32 mask, gfp_t gfp);
// A transform of a kind with a front end: the front end's wrapper, whose
// crypto_tfm header lies frontend->tfmsize bytes in.
void* crypto_alloc_tfm_node(const char* name, const crypto_type* frontend, u32 type, u32 mask, int node);
// The same for an algorithm already held (reference passes on success).
void* crypto_create_tfm_node(crypto_alg* alg, const crypto_type* frontend, int node);
// A new transform of old's algorithm with its flags and exit hook; no
// constructor runs. -ESTALE when the algorithm's module is going away.
void* crypto_clone_tfm(const crypto_type* frontend, crypto_tfm* old);
// Drops a transform reference; the last one runs the destructors and frees
// the allocation mem (zeroed). Null and error pointers are ignored.
void crypto_destroy_tfm(void* mem, crypto_tfm* tfm);

// Marks an algorithm dying: it stays listed but nobody finds it.
void crypto_shoot_alg(crypto_alg* alg);
// ctx_size plus the alignment slack beyond the header's own alignment.
unsigned crypto_alg_extsize(crypto_alg* alg);
// The completion callback of asynchronous requests for synchronous callers
// (data is a crypto_wait); -EINPROGRESS is ignored.
void crypto_req_done(void* data, int err);

// Single-block ciphers (kind 1; allocate with type 1, mask 0xf).
// -EINVAL for a key length out of range, -ENOMEM when an unaligned key
// cannot be copied, else the algorithm's result.
int crypto_cipher_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen);
void crypto_cipher_encrypt_one(crypto_tfm* tfm, u8* dst, const u8* src);
void crypto_cipher_decrypt_one(crypto_tfm* tfm, u8* dst, const u8* src);
// A new transform of the same cipher, without its key: -ENOSYS for an
// algorithm with an init hook, -ESTALE when its module is going away.
crypto_tfm* crypto_clone_cipher(crypto_tfm* tfm);

// Legacy compression (kind 2; allocate with type 2, mask 0xf): the
// algorithm's result, unchanged. One transform serves one caller at a time.
int crypto_comp_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
int crypto_comp_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
ORVEK_C_END

inline crypto_tfm* crypto_alloc_cipher(const char* name, u32 type, u32 mask)
{
    return crypto_alloc_base(name, (type & ~ALG_KIND_MASK) | ALG_KIND_CIPHER, mask | ALG_KIND_MASK);
}
inline crypto_tfm* crypto_alloc_comp(const char* name, u32 type, u32 mask)
{
    return crypto_alloc_base(name, (type & ~ALG_KIND_MASK) | ALG_KIND_COMPRESS, mask | ALG_KIND_MASK);
}
inline void crypto_free_tfm(crypto_tfm* tfm) { crypto_destroy_tfm(tfm, tfm); }
inline unsigned crypto_cipher_blocksize(crypto_tfm* tfm) { return tfm->alg->block_size; }
inline unsigned crypto_tfm_alg_alignmask(crypto_tfm* tfm) { return tfm->alg->align_mask; }

}  // namespace orvek
