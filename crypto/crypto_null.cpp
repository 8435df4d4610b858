// Identity algorithms: a single-block cipher and a compressor that copy
// their input and a hash with an empty digest, for users and templates that
// ask for no encryption or no digest through the normal interfaces.
#include <orvek/crypto/ahash.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

int null_compress(crypto_tfm*, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

int null_setkey(crypto_tfm*, const u8*, unsigned) { return 0; }

void null_crypt(crypto_tfm*, u8* dst, const u8* src) { memcpy(dst, src, 1); }

int null_init(shash_desc*) { return 0; }
int null_update(shash_desc*, const u8*, unsigned) { return 0; }
int null_final(shash_desc*, u8*) { return 0; }
int null_digest(shash_desc*, const u8*, unsigned, u8*) { return 0; }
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

__init int crypto_null_mod_init()
{
    int ret = crypto_register_algs(null_algs, 2);
    if (ret < 0)
        return ret;
    ret = crypto_register_shash(&digest_null);
    if (ret < 0) {
        crypto_unregister_algs(null_algs, 2);
        return ret;
    }
    return 0;
}
subsys_initcall(crypto_null_mod_init);

}  // namespace orvek
