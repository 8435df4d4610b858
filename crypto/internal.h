// The registry's private records and calls, shared by the files of crypto/.
#pragma once

#include <orvek/completion.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/algapi.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/jiffies.h>
#include <orvek/scatterlist.h>
#include <orvek/seq_file.h>

namespace orvek {

// A placeholder on crypto_alg_list while someone waits for an algorithm. A
// request larval has an empty driver name; a test larval carries the tested
// algorithm's.
struct crypto_larval {
    crypto_alg alg;
    crypto_alg* adult;  // the answer, with a reference; an error pointer; or null
    struct completion completion;
    u32 mask;
    bool test_started;
};

// How long a lookup waits for a larval: 60 s.
constexpr unsigned long CRYPTO_LARVAL_WAIT = 60 * HZ;

// Scoped holds of crypto_alg_sem.
class crypto_alg_read_guard {
public:
    crypto_alg_read_guard() { down_read(&crypto_alg_sem); }
    ~crypto_alg_read_guard() { up_read(&crypto_alg_sem); }
    crypto_alg_read_guard(const crypto_alg_read_guard&) = delete;
    crypto_alg_read_guard& operator=(const crypto_alg_read_guard&) = delete;
};

class crypto_alg_write_guard {
public:
    crypto_alg_write_guard() { down_write(&crypto_alg_sem); }
    ~crypto_alg_write_guard() { up_write(&crypto_alg_sem); }
    crypto_alg_write_guard(const crypto_alg_write_guard&) = delete;
    crypto_alg_write_guard& operator=(const crypto_alg_write_guard&) = delete;
};

inline crypto_larval* crypto_larval_of(crypto_alg* alg) { return owner_of<&crypto_larval::alg>(alg); }
inline bool crypto_is_test_larval(const crypto_larval* larval) { return larval->alg.driver_name[0]; }

inline crypto_alg* crypto_alg_get(crypto_alg* alg)
{
    refcount_inc(&alg->refcount);
    return alg;
}
// Drops a bare reference; the last one calls destroy.
void crypto_alg_put(crypto_alg* alg);

// The list search, under crypto_alg_sem held either way.
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask);
// Sends a message on crypto_chain.
int crypto_notify(unsigned long msg, void* data);

// /proc/crypto's sequence operations and its creation (late start-up).
extern const seq_operations crypto_seq_ops;
void crypto_init_proc();

ORVEK_C_BEGIN
// Start-up of the crypto manager (arch level).
int cryptomgr_init();
// The built-in algorithms and templates, registered in this order by
// crypto_builtin_init (subsys level).
int crypto_builtin_init();
int crypto_null_mod_init();
int crypto_ctr_module_init();
int crypto_gcm_module_init();
int crypto_ccm_module_init();
int aes_init();
int crypto_authenc_module_init();
int crypto_authenc_esn_module_init();
int ghash_mod_init();
int deflate_mod_init();
int lzo_mod_init();
int lzorle_mod_init();
int zstd_mod_init();
ORVEK_C_END

// The templates' request flags that a parent passes to its children.
constexpr u32 TFM_REQ_FLAGS_MASK = 0xfff00;

// Puts the list rest (what scatterwalk_ffwd returned into tbl + 1) after
// the entry tbl[0], which ends the list when nothing follows.
inline void crypto_sg_follow(scatterlist* tbl, scatterlist* rest)
{
    if (!rest)
        sg_mark_end(tbl);
    else if (rest != tbl + 1)
        sg_chain(tbl, 2, rest);
}

// The IPsec AEAD forms (rfc4106, rfc4543, rfc4309): ESP's associated data
// is an 8- or 12-byte header and the 8-byte IV (0 or -EINVAL).
inline int crypto_ipsec_check_assoclen(unsigned assoclen) { return assoclen == 16 || assoclen == 20 ? 0 : -22; }
// An instance "<prefix>(<inner>)" over the AEAD named by tb[1], which must
// have IV size inner_ivsize and block size 1, with the inner priority,
// alignment, chunk size and tag size; its context is one crypto_aead_spawn.
// Null with *errp set on failure (-EINVAL, -ENAMETOOLONG, -ENOMEM or the
// lookup's error).
aead_instance* crypto_ipsec_instance_alloc(crypto_template* tmpl, rtattr** tb, const char* prefix,
                                          unsigned inner_ivsize, int* errp);
void crypto_ipsec_instance_free(aead_instance* inst);
// Registers the instance; a failure frees it.
int crypto_ipsec_instance_register(crypto_template* tmpl, aead_instance* inst);
// The transform context of rfc4106 and rfc4309: the child and the salt
// (4 or 3 bytes).
struct crypto_ipsec_ctx {
    crypto_aead* child;
    u8 nonce[4];
};
// Their request context: the lists that replace the associated data by
// its copy, then the child's request; the IV area follows that.
struct crypto_ipsec_req_ctx {
    scatterlist src[3];
    scatterlist dst[3];
    aead_request subreq;
};
// The last saltlen key bytes become the salt, the rest keys the child.
int crypto_ipsec_setkey(crypto_aead* parent, const u8* key, unsigned keylen, unsigned saltlen);
// 8, 12 or 16, then set on the child; else -EINVAL.
int crypto_ipsec_setauthsize(crypto_aead* parent, unsigned authsize);
// Makes the child; the request size leaves extra bytes of IV area.
int crypto_ipsec_init_tfm(crypto_aead* tfm, unsigned extra);
void crypto_ipsec_exit_tfm(crypto_aead* tfm);
// The IV area of a request, aligned for the child.
u8* crypto_ipsec_iv(aead_request* req);
// The child's request for req: the nonce iv, and the associated data
// without its last 8 bytes, copied to iv + copy_at.
aead_request* crypto_ipsec_forward(aead_request* req, u8* iv, unsigned copy_at);

// The encrypt-then-MAC templates share their instance's spawns (an
// instance context that starts with these two), its making and its key.
struct crypto_ahash;
struct crypto_skcipher;
struct crypto_aead;
struct authenc_spawns {
    crypto_ahash_spawn auth;
    crypto_skcipher_spawn enc;
};
// "<prefix>(<hash>,<cipher>)" over tb[1] and tb[2] with ictx_size bytes of
// instance context: priority cipher x 10 + hash, the cipher's block size,
// IV and chunk sizes, the hash's digest as the largest tag. Null with
// *errp set on failure; the caller fills the operations and registers.
aead_instance* crypto_authenc_instance_alloc(crypto_template* tmpl, rtattr** tb, const char* prefix,
                                            unsigned ictx_size, int* errp);
void crypto_authenc_free_instance(aead_instance* inst);
// The hash and cipher children of a transform of the instance.
int crypto_authenc_init_children(crypto_aead* tfm, crypto_ahash** auth, crypto_skcipher** enc);
// Splits the key blob and keys both children; -EINVAL for a bad blob.
int crypto_authenc_setkey_children(crypto_aead* aead, crypto_ahash* auth, crypto_skcipher* enc, const u8* key,
                                   unsigned keylen);
// Bytes of the hash area: two digests, with room to align the first for
// the hash and the sub-request after them.
unsigned crypto_authenc_hash_area(crypto_ahash* auth);

// The pointer rounded up to a multiple of align_mask + 1.
inline u8* crypto_align_ptr(void* p, unsigned align_mask)
{
    return reinterpret_cast<u8*>((uintptr_t(p) + align_mask) & ~uintptr_t(align_mask));
}

// Shared by the two hash front ends.
struct crypto_ahash;
struct hash_alg_common;
struct shash_alg;
extern const crypto_type crypto_ahash_type;
extern const crypto_type crypto_shash_type;
// -EINVAL for a digest over 64 bytes; clears the kind bits.
int hash_prepare_alg(hash_alg_common* halg);
// Whether the synchronous hash has a key of its own.
bool crypto_shash_alg_has_setkey(shash_alg* alg);
// The adapter: backs an asynchronous transform with an inner synchronous
// one, and clones it (0 or the inner clone's error).
int crypto_init_shash_ops_async(crypto_tfm* tfm);
int crypto_clone_shash_ops_async(crypto_ahash* nhash, crypto_ahash* hash);

// The crypto manager's parameters.
extern bool cryptomgr_notests;
extern bool cryptomgr_panic_on_fail;

}  // namespace orvek
