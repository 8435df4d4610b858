// RSA keys and padded blocks from outside: the first byte picks the mode.
//   0: the rest as a public key (DER) for "rsa", then one encryption;
//   1: the rest as a private key, then one decryption;
//   2: pkcs1pad decryption of the rest (64 bytes, cut or zero-filled) over
//      an identity key (e = d = dp = dq = 1), so that the input is the
//      decoded block itself;
//   3: pkcs1pad(rsa,sha256) verification likewise, byte 1 giving the
//      expected digest's length.
// A rejected key leaves no key behind; every allocation comes back (the
// memory check of fuzz_support.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/rsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"
#include "internal.h"

namespace orvek {
namespace {

// A 512-bit modulus n = p q with e = d = dp = dq = 1 and qinv = q^-1 mod p:
// both raw operations are the identity below n.
constexpr u8 identity_key[] = {
    0x30, 0x81, 0xbb, 0x02, 0x01, 0x00, 0x02, 0x41, 0x00, 0xb9, 0xde, 0x83, 0x96, 0xac, 0xe3, 0xdb,
    0xa6, 0x76, 0x44, 0xcb, 0x22, 0xb5, 0xf8, 0xbc, 0x5b, 0x26, 0xf8, 0x8e, 0x0e, 0x48, 0x90, 0x75,
    0x16, 0xac, 0xeb, 0x0f, 0x41, 0xce, 0x85, 0x7f, 0x1c, 0x97, 0x4f, 0x70, 0x4a, 0x9a, 0x45, 0x2f,
    0xd4, 0x5e, 0xae, 0x48, 0x87, 0x42, 0x22, 0x90, 0xd2, 0x71, 0x60, 0x94, 0x33, 0xb6, 0xfd, 0x5f,
    0xcf, 0xf2, 0xd7, 0x9a, 0xb1, 0xff, 0x38, 0x24, 0x6f, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02,
    0x21, 0x00, 0xd3, 0x2d, 0x76, 0xed, 0x96, 0x87, 0xe9, 0x82, 0xb5, 0xfe, 0x95, 0x83, 0xf2, 0xc4,
    0xa1, 0x07, 0xa0, 0x5b, 0xba, 0x7d, 0x8e, 0xa6, 0x8a, 0xa9, 0xf8, 0x87, 0x0b, 0x78, 0x5e, 0x85,
    0xa0, 0x29, 0x02, 0x21, 0x00, 0xe1, 0x51, 0xe4, 0xb9, 0x27, 0x90, 0x9f, 0xf7, 0xf3, 0x01, 0xc0,
    0x83, 0x21, 0xf7, 0xc5, 0xa9, 0x5c, 0x7a, 0x69, 0x65, 0x40, 0x87, 0x37, 0x14, 0xbf, 0x27, 0x46,
    0x2e, 0x82, 0x55, 0xd2, 0xd7, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x21, 0x00, 0xc7, 0xdc,
    0x01, 0xd4, 0xa5, 0x75, 0x1e, 0x7d, 0x9e, 0x7c, 0xb0, 0x65, 0xa5, 0xc0, 0x4e, 0x19, 0xb7, 0x4c,
    0xa4, 0x95, 0x1c, 0x8d, 0xdc, 0x6c, 0xbc, 0x5a, 0x83, 0x6b, 0xba, 0x88, 0xf5, 0xe2,
};

constexpr unsigned K = 64;

crypto_akcipher* rsa_tfm;
crypto_akcipher* pad_tfm;
crypto_akcipher* sha_tfm;

void setup(void*)
{
    if (cryptomgr_init() || rsa_init())
        std::abort();
    rsa_tfm = crypto_alloc_akcipher("rsa", 0, 0);
    pad_tfm = crypto_alloc_akcipher("pkcs1pad(rsa)", 0, 0);
    sha_tfm = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
    if (IS_ERR(rsa_tfm) || IS_ERR(pad_tfm) || IS_ERR(sha_tfm))
        std::abort();
    if (crypto_akcipher_set_priv_key(pad_tfm, identity_key, sizeof identity_key) ||
        crypto_akcipher_set_priv_key(sha_tfm, identity_key, sizeof identity_key))
        std::abort();
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

// One request with kernel buffers; the result.
int one_request(crypto_akcipher* tfm, int (*op)(akcipher_request*), const u8* src, unsigned slen, unsigned tail,
                unsigned dlen, bool with_dst)
{
    auto* req = static_cast<akcipher_request*>(
        kzalloc(sizeof(akcipher_request) + crypto_akcipher_reqsize(tfm), GFP_KERNEL));
    u8* in = static_cast<u8*>(kzalloc(slen + tail + 1, GFP_KERNEL));
    u8* out = static_cast<u8*>(kzalloc(dlen + 1, GFP_KERNEL));
    if (!req || !in || !out)
        std::abort();
    memcpy(in, src, slen);
    scatterlist sin, sout;
    sg_init_one(&sin, in, slen + tail);
    sg_init_one(&sout, out, dlen);
    akcipher_request_set_tfm(req, tfm);
    akcipher_request_set_callback(req, 0, nullptr, nullptr);
    akcipher_request_set_crypt(req, &sin, with_dst ? &sout : nullptr, slen, dlen);
    int err = op(req);
    if (err == -EINPROGRESS || err == -EBUSY)
        std::abort();  // the built-in child completes at once
    if (err == 0 && req->dst_len > dlen && with_dst) {
        std::fprintf(stderr, "rsa: %u bytes reported for %u of room\n", req->dst_len, dlen);
        std::abort();
    }
    kfree(out);
    kfree(in);
    kfree(req);
    return err;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8 mode = in->data[0] % 4;
    const u8* rest = in->data + 1;
    const unsigned len = unsigned(in->size - 1);
    // The key in a block of exactly its size, so that any over-read shows.
    u8* key = static_cast<u8*>(kmalloc(len ? len : 1, GFP_KERNEL));
    if (!key)
        std::abort();
    memcpy(key, rest, len);
    static const u8 two = 2, three = 3;
    switch (mode) {
    case 0:
        if (crypto_akcipher_set_pub_key(rsa_tfm, key, len) == 0)
            one_request(rsa_tfm, crypto_akcipher_encrypt, &two, 1, 0, crypto_akcipher_maxsize(rsa_tfm), true);
        else if (one_request(rsa_tfm, crypto_akcipher_encrypt, &two, 1, 0, 512, true) != -EINVAL)
            std::abort();  // a refused key leaves none behind
        break;
    case 1:
        if (crypto_akcipher_set_priv_key(rsa_tfm, key, len) == 0)
            one_request(rsa_tfm, crypto_akcipher_decrypt, &three, 1, 0, crypto_akcipher_maxsize(rsa_tfm), true);
        else if (one_request(rsa_tfm, crypto_akcipher_decrypt, &three, 1, 0, 512, true) != -EINVAL)
            std::abort();
        break;
    case 2: {
        u8 block[K] = {};
        memcpy(block, rest, len < K ? len : K);
        one_request(pad_tfm, crypto_akcipher_decrypt, block, K, 0, len > K ? (len - K) % 80 : K, true);
        break;
    }
    default: {
        u8 block[K + 64] = {};
        unsigned dlen = len ? rest[0] % 64 + 1 : 32;
        if (len > 1)
            memcpy(block, rest + 1, len - 1 < sizeof block ? len - 1 : sizeof block);
        one_request(sha_tfm, crypto_akcipher_verify, block, K, dlen, dlen, false);
        break;
    }
    }
    kfree(key);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (!size)
        return -1;
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
