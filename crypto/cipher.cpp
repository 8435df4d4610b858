// The single-block cipher front end: key-length checks and bounce buffers
// for keys and blocks that miss the algorithm's alignment. The aligned
// paths call the algorithm directly, allocating nothing and taking no lock.
#include <orvek/crypto/api.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

constexpr unsigned CIPHER_MAX_BLOCK = 16;

bool crypto_unaligned(const void* p, unsigned align_mask) { return uintptr_t(p) & align_mask; }

int setkey_unaligned(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    crypto_alg* alg = tfm->alg;
    unsigned align_mask = alg->align_mask;
    auto* buffer = static_cast<u8*>(kmalloc(keylen + align_mask, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8* aligned = crypto_align_ptr(buffer, align_mask);
    memcpy(aligned, key, keylen);
    int ret = alg->cipher.setkey(tfm, aligned, keylen);
    kfree_sensitive(buffer);
    return ret;
}

void cipher_crypt_one(crypto_tfm* tfm, u8* dst, const u8* src, bool enc)
{
    crypto_alg* alg = tfm->alg;
    unsigned align_mask = alg->align_mask;
    auto fn = enc ? alg->cipher.encrypt : alg->cipher.decrypt;
    if (!crypto_unaligned(dst, align_mask) && !crypto_unaligned(src, align_mask)) {
        fn(tfm, dst, src);
        return;
    }
    // Room for one block at any alignment the registration allows.
    u8 stack[CIPHER_MAX_BLOCK * 2 - 1];
    u8* tmp = crypto_align_ptr(stack, align_mask);
    unsigned bs = alg->block_size;
    memcpy(tmp, src, bs);
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, bs);
}

}  // namespace

int crypto_cipher_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    crypto_alg* alg = tfm->alg;
    if (keylen < alg->cipher.min_keysize || keylen > alg->cipher.max_keysize)
        return -EINVAL;
    if (crypto_unaligned(key, alg->align_mask))
        return setkey_unaligned(tfm, key, keylen);
    return alg->cipher.setkey(tfm, key, keylen);
}

void crypto_cipher_encrypt_one(crypto_tfm* tfm, u8* dst, const u8* src) { cipher_crypt_one(tfm, dst, src, true); }

void crypto_cipher_decrypt_one(crypto_tfm* tfm, u8* dst, const u8* src) { cipher_crypt_one(tfm, dst, src, false); }

crypto_tfm* crypto_clone_cipher(crypto_tfm* tfm)
{
    crypto_alg* alg = tfm->alg;
    // A constructor may have set up state that a copy would share.
    if (alg->init)
        return ERR_PTR<crypto_tfm>(-ENOSYS);
    if (!crypto_mod_get(alg))
        return ERR_PTR<crypto_tfm>(-ESTALE);
    crypto_tfm* ntfm = __crypto_alloc_tfmgfp(alg, ALG_KIND_CIPHER, ALG_KIND_MASK, GFP_ATOMIC);
    if (IS_ERR(ntfm)) {
        crypto_mod_put(alg);
        return ntfm;
    }
    ntfm->flags = tfm->flags;
    return ntfm;
}

EXPORT_SYMBOL_NS(crypto_cipher_setkey, CRYPTO_INTERNAL);
EXPORT_SYMBOL_NS(crypto_cipher_encrypt_one, CRYPTO_INTERNAL);
EXPORT_SYMBOL_NS(crypto_cipher_decrypt_one, CRYPTO_INTERNAL);

}  // namespace orvek
