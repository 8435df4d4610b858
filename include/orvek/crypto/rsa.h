// RSA keys as DER-encoded PKCS#1 structures (RSAPublicKey, RSAPrivateKey):
// the parsers record where each INTEGER's contents lie in the caller's
// blob, for the "rsa" algorithm to import.
#pragma once

#include <orvek/types.h>

namespace orvek {

// Pointers into the key blob and the contents' lengths as encoded (with
// the leading zero byte DER puts before a positive value whose top bit is
// set). The caller zeroes it before parsing.
struct rsa_raw_key {
    const u8* n;
    const u8* e;
    const u8* d;
    const u8* p;
    const u8* q;
    const u8* dp;
    const u8* dq;
    const u8* qinv;
    unsigned n_sz;
    unsigned e_sz;
    unsigned d_sz;
    unsigned p_sz;
    unsigned q_sz;
    unsigned dp_sz;
    unsigned dq_sz;
    unsigned qinv_sz;
};

// 0, -EINVAL from an element check, -EBADMSG for malformed DER, or
// -EMSGSIZE for a blob over 65535 bytes.
int rsa_parse_pub_key(rsa_raw_key* key, const void* blob, unsigned key_len);
int rsa_parse_priv_key(rsa_raw_key* key, const void* blob, unsigned key_len);

// Registers "rsa" and then the "pkcs1pad" template; 0 or the error (the
// algorithm is taken off again when the template fails).
int rsa_init();

// The "pkcs1pad" template, registered by rsa_init.
int pkcs1pad_register();
void pkcs1pad_unregister();

}  // namespace orvek
