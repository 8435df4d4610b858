// Start-up of the built-in algorithms and templates. They register in one
// fixed order, which is the order /proc/crypto lists them in (newest
// first), whatever their files are called; each start-up function runs as
// an initcall of its own would, so a failing one does not stop the rest.
#include <orvek/crypto/rsa.h>
#include <orvek/init.h>
#include <orvek/start.h>

#include "internal.h"

namespace orvek {

namespace {

constexpr initcall_t crypto_builtin_inits[] = {
    rsa_init,  // "rsa", then the "pkcs1pad" template
    crypto_null_mod_init,
    crypto_ctr_module_init,
    crypto_gcm_module_init,
    crypto_ccm_module_init,
    aes_init,
    deflate_mod_init,
    crypto_authenc_module_init,
    crypto_authenc_esn_module_init,
    lzo_mod_init,
    lzorle_mod_init,
    ghash_mod_init,
    zstd_mod_init,
};

}  // namespace

__init int crypto_builtin_init()
{
    for (initcall_t fn : crypto_builtin_inits)
        do_one_initcall(fn);
    return 0;
}
subsys_initcall(crypto_builtin_init);

}  // namespace orvek
