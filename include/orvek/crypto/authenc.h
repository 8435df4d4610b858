// The key blob of the encrypt-then-MAC templates "authenc" and
// "authencesn": a 4-byte attribute header (length 8 and type 1, each 16
// bits in CPU order), the cipher key length as a big-endian 32-bit number,
// then the hash key and the cipher key.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr u16 CRYPTO_AUTHENC_KEYA_PARAM = 1;

struct crypto_authenc_key_param {
    be32 enckeylen;
};

// The two keys of a blob: pointers into it.
struct crypto_authenc_keys {
    const u8* authkey;
    const u8* enckey;
    unsigned authkeylen;
    unsigned enckeylen;
};

ORVEK_C_BEGIN
// Splits a blob: 0, or -EINVAL for a short blob, a header other than
// length 8 and type 1, or a cipher key longer than what follows.
int crypto_authenc_extractkeys(crypto_authenc_keys* keys, const u8* key, unsigned keylen);
ORVEK_C_END

}  // namespace orvek
