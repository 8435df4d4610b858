// PKCS#1 key parsing: two compiled grammars for the BER decoder and the
// actions that record each INTEGER's place in the key blob.
#include <orvek/asn1_decoder.h>
#include <orvek/crypto/rsa.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

// The action's element as a recorded field: -EINVAL when it is missing or
// empty, or (but for n) longer than n's encoding.
int record(rsa_raw_key* key, const u8** field, unsigned* size, const void* value, size_t vlen, bool is_n)
{
    if (!value || !vlen)
        return -EINVAL;
    if (!is_n && vlen > key->n_sz)
        return -EINVAL;
    *field = static_cast<const u8*>(value);
    *size = unsigned(vlen);
    return 0;
}

int rsa_get_n(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    return record(key, &key->n, &key->n_sz, value, vlen, true);
}

// e and d also need n to be recorded first (an unrecorded n has size 0, so
// any non-empty value is longer than it).
int rsa_get_e(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    if (!key->n || !key->n_sz)
        return -EINVAL;
    return record(key, &key->e, &key->e_sz, value, vlen, false);
}

int rsa_get_d(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    if (!key->n || !key->n_sz)
        return -EINVAL;
    return record(key, &key->d, &key->d_sz, value, vlen, false);
}

int rsa_get_p(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    return record(key, &key->p, &key->p_sz, value, vlen, false);
}

int rsa_get_q(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    return record(key, &key->q, &key->q_sz, value, vlen, false);
}

int rsa_get_dp(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    return record(key, &key->dp, &key->dp_sz, value, vlen, false);
}

int rsa_get_dq(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    return record(key, &key->dq, &key->dq_sz, value, vlen, false);
}

int rsa_get_qinv(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    auto* key = static_cast<rsa_raw_key*>(context);
    return record(key, &key->qinv, &key->qinv_sz, value, vlen, false);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
constexpr unsigned char rsa_public_key_machine[] = {
    ASN1_OP_MATCH, 0x30,                 // SEQUENCE
    ASN1_OP_MATCH_ACT, 0x02, 1,          // n
    ASN1_OP_MATCH_ACT, 0x02, 0,          // e
    ASN1_OP_END_SEQ, ASN1_OP_COMPLETE,
};
constexpr asn1_action rsa_public_key_actions[] = {rsa_get_e, rsa_get_n};

// RSAPrivateKey ::= SEQUENCE { version, modulus, publicExponent,
// privateExponent, prime1, prime2, exponent1, exponent2, coefficient },
// all INTEGER; nothing may follow the coefficient (no otherPrimeInfos).
constexpr unsigned char rsa_private_key_machine[] = {
    ASN1_OP_MATCH, 0x30,                 // SEQUENCE
    ASN1_OP_MATCH, 0x02,                 // version, matched but not checked
    ASN1_OP_MATCH_ACT, 0x02, 4,          // n
    ASN1_OP_MATCH_ACT, 0x02, 3,          // e
    ASN1_OP_MATCH_ACT, 0x02, 0,          // d
    ASN1_OP_MATCH_ACT, 0x02, 5,          // p
    ASN1_OP_MATCH_ACT, 0x02, 6,          // q
    ASN1_OP_MATCH_ACT, 0x02, 1,          // dp
    ASN1_OP_MATCH_ACT, 0x02, 2,          // dq
    ASN1_OP_MATCH_ACT, 0x02, 7,          // qinv
    ASN1_OP_END_SEQ, ASN1_OP_COMPLETE,
};
constexpr asn1_action rsa_private_key_actions[] = {rsa_get_d, rsa_get_dp, rsa_get_dq, rsa_get_e,
                                                   rsa_get_n, rsa_get_p,  rsa_get_q,  rsa_get_qinv};

static_assert(sizeof rsa_public_key_machine == 10 && sizeof rsa_private_key_machine == 30);

constexpr asn1_grammar rsa_public_key_grammar = {rsa_public_key_machine, sizeof rsa_public_key_machine,
                                                 rsa_public_key_actions};
constexpr asn1_grammar rsa_private_key_grammar = {rsa_private_key_machine, sizeof rsa_private_key_machine,
                                                  rsa_private_key_actions};

}  // namespace

int rsa_parse_pub_key(rsa_raw_key* key, const void* blob, unsigned key_len)
{
    return asn1_ber_decoder(&rsa_public_key_grammar, key, static_cast<const unsigned char*>(blob), key_len);
}

int rsa_parse_priv_key(rsa_raw_key* key, const void* blob, unsigned key_len)
{
    return asn1_ber_decoder(&rsa_private_key_grammar, key, static_cast<const unsigned char*>(blob), key_len);
}

}  // namespace orvek
