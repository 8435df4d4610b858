// Identity algorithms: a single-block cipher, a compressor and a symmetric
// cipher that copy their input and a hash with an empty digest, for users
// and templates that ask for no encryption or no digest through the normal
// interfaces; and the shared "ecb(cipher_null)" transform templates borrow
// to copy between lists.
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/null.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/spinlock.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// dlen carries the capacity of dst in and the length written out. A source that does not fit gives
// -EINVAL before dst or *dlen is touched. The same body serves as decompress in null_algs, since a
// copy is its own inverse.
int null_compress(crypto_tfm*, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

int null_setkey(crypto_tfm*, const u8*, unsigned) { return 0; }

// Copies one byte because null_algs registers the cipher with a block size of 1; the two must
// change together.
void null_crypt(crypto_tfm*, u8* dst, const u8* src) { memcpy(dst, src, 1); }

int null_init(shash_desc*) { return 0; }
int null_update(shash_desc*, const u8*, unsigned) { return 0; }
int null_final(shash_desc*, u8*) { return 0; }
// Serves as both finup and digest in digest_null. The output buffer is left untouched, which is
// what a digest size of 0 means.
int null_digest(shash_desc*, const u8*, unsigned, u8*) { return 0; }
// Takes any key, yet having a setkey makes digest_null a keyed hash: the boot selftest expects
// -ENOKEY from a digest asked for before a key is set.
int null_hash_setkey(crypto_shash*, const u8*, unsigned) { return 0; }

shash_alg digest_null = {
    .init = null_init,
    .update = null_update,
    .final = null_final,
    .finup = null_digest,
    .digest = null_digest,
    .setkey = null_hash_setkey,
    .descsize = 0,
    .halg = {
        .digestsize = 0,
        .base = {.block_size = 1, .name = "digest_null", .driver_name = "digest_null-generic"},
    },
};

int null_skcipher_setkey(crypto_skcipher*, const u8*, unsigned) { return 0; }

int null_skcipher_crypt(skcipher_request* req)
{
    skcipher_walk walk;
    int err = skcipher_walk_virt(&walk, req, false);
    // Each turn handles the stretch the walk has mapped; the 0 passed to skcipher_walk_done says
    // none of it is left over. The loop ends when nbytes is 0, and err holds the result of the
    // last walk call.
    while (walk.nbytes) {
        // An in-place request maps both sides to the same address; the copy is then needless, and
        // memcpy does not permit overlapping regions.
        if (walk.src.virt.addr != walk.dst.virt.addr)
            memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
}

skcipher_alg skcipher_null = {
    .setkey = null_skcipher_setkey,
    .encrypt = null_skcipher_crypt,
    .decrypt = null_skcipher_crypt,
    .min_keysize = 0,
    .max_keysize = 0,
    .ivsize = 0,
    .base = {.block_size = 1, .priority = 100, .name = "ecb(cipher_null)", .driver_name = "ecb-cipher_null"},
};

// The shared transform and its users, under a bottom-half-disabling lock.
constinit spinlock_t crypto_default_null_skcipher_lock;
crypto_sync_skcipher* crypto_default_null_skcipher;
int crypto_default_null_skcipher_refcnt;

class null_skcipher_guard {
public:
    // Used in short inner blocks, so that the lock is dropped before a transform is allocated or
    // freed.
    null_skcipher_guard() { spin_lock_bh(&crypto_default_null_skcipher_lock); }
    ~null_skcipher_guard() { spin_unlock_bh(&crypto_default_null_skcipher_lock); }
    null_skcipher_guard(const null_skcipher_guard&) = delete;
    null_skcipher_guard& operator=(const null_skcipher_guard&) = delete;
};

crypto_alg null_algs[] = {
    {
        .flags = ALG_KIND_CIPHER,
        .block_size = 1,
        .name = "cipher_null",
        .driver_name = "cipher_null-generic",
        .cipher = {.min_keysize = 0, .max_keysize = 0, .setkey = null_setkey, .encrypt = null_crypt,
                   .decrypt = null_crypt},
    },
    {
        .flags = ALG_KIND_COMPRESS,
        .block_size = 1,
        .name = "compress_null",
        .driver_name = "compress_null-generic",
        .compress = {.compress = null_compress, .decompress = null_compress},
    },
};

}  // namespace

crypto_sync_skcipher* crypto_get_default_null_skcipher()
{
    crypto_sync_skcipher* ntfm = nullptr;
    crypto_sync_skcipher* tfm;
    {
        // Allocating a transform can sleep, which is forbidden under a spinlock with bottom halves
        // off. Hence the lock is taken twice, once to look and once to publish.
        null_skcipher_guard guard;
        tfm = crypto_default_null_skcipher;
    }
    if (!tfm) {
        // Allocated outside the lock; a racing first user may win.
        ntfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
        if (IS_ERR(ntfm))
            return ntfm;
    }
    crypto_sync_skcipher* surplus = nullptr;
    {
        null_skcipher_guard guard;
        tfm = crypto_default_null_skcipher;
        if (!tfm) {
            tfm = ntfm;
            crypto_default_null_skcipher = ntfm;
        } else {
            // When two first users both allocate, the second to get here keeps the transform
            // already published and frees its own after unlocking.
            surplus = ntfm;
        }
        crypto_default_null_skcipher_refcnt++;
    }
    if (surplus)
        crypto_free_sync_skcipher(surplus);
    return tfm;
}

// Pairs with one successful get. The last user detaches the pointer under the lock, so that no
// later get can pick it up, and frees the transform after unlocking.
void crypto_put_default_null_skcipher()
{
    crypto_sync_skcipher* tfm = nullptr;
    {
        null_skcipher_guard guard;
        if (!--crypto_default_null_skcipher_refcnt) {
            tfm = crypto_default_null_skcipher;
            crypto_default_null_skcipher = nullptr;
        }
    }
    if (tfm)
        crypto_free_sync_skcipher(tfm);
}

__init int crypto_null_mod_init()
{
    // The count 2 is the length of null_algs, here and in the unwinding below.
    int ret = crypto_register_algs(null_algs, 2);
    if (ret < 0)
        return ret;
    ret = crypto_register_shash(&digest_null);
    if (ret < 0)
        goto out_unregister_algs;
    ret = crypto_register_skcipher(&skcipher_null);
    if (ret < 0)
        goto out_unregister_shash;
    return 0;
// The labels fall through, so a failure undoes the earlier registrations in reverse order.
out_unregister_shash:
    crypto_unregister_shash(&digest_null);
out_unregister_algs:
    crypto_unregister_algs(null_algs, 2);
    return ret;
}

EXPORT_SYMBOL(crypto_get_default_null_skcipher);
EXPORT_SYMBOL(crypto_put_default_null_skcipher);

}  // namespace orvek
