// The legacy compression front end: the algorithm's operation is called
// with the caller's arguments and its result returned as it is. One
// transform serves one caller at a time; its user serialises the calls.
#include <orvek/crypto/api.h>

namespace orvek {

int crypto_comp_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return tfm->alg->compress.compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return tfm->alg->compress.decompress(tfm, src, slen, dst, dlen);
}

}  // namespace orvek
