// The null algorithms' shared copy engine: one system-wide
// "ecb(cipher_null)" transform that copies a request's source to its
// destination.
#pragma once

#include <orvek/crypto/skcipher.h>

namespace orvek {

ORVEK_C_BEGIN
// The shared transform, made on first use, with one more user counted; or
// the allocation's error pointer.
crypto_sync_skcipher* crypto_get_default_null_skcipher();
// One user less; the last frees the shared transform.
void crypto_put_default_null_skcipher();
ORVEK_C_END

}  // namespace orvek
