// The raw RSA primitive as the public-key cipher "rsa" ("rsa-generic"):
// c = m^e mod n, and m from c through the private key's factors (the
// Chinese remainder theorem form). No padding: "pkcs1pad" wraps it.
#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/rsa.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/init.h>
#include <orvek/mpi.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// The transform's key; unset numbers are null, a public key sets n and e.
struct rsa_key_numbers {
    mpi* n;
    mpi* e;
    mpi* d;
    mpi* p;
    mpi* q;
    mpi* dp;
    mpi* dq;
    mpi* qinv;
};

rsa_key_numbers* rsa_get_key(crypto_akcipher* tfm) { return static_cast<rsa_key_numbers*>(akcipher_tfm_ctx(tfm)); }

void rsa_free_key(rsa_key_numbers* key)
{
    mpi** all[] = {&key->d, &key->e, &key->n, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};
    for (mpi** m : all) {
        mpi_free(*m);
        *m = nullptr;
    }
}

// The limb-rounded size of n in bits must be one of the supported ones.
bool rsa_check_key_length(mpi* n)
{
    switch (mpi_get_size(n) * 8) {
    case 512:
    case 1024:
    case 1536:
    case 2048:
    case 3072:
    case 4096:
        return true;
    default:
        return false;
    }
}

struct rsa_field {
    mpi** dst;
    const u8* raw;
    unsigned size;
};

// Discards the key held, parses the blob and imports the numbers in the
// listed order (raw bytes, leading zeros dropped); -ENOMEM when one cannot
// be had and -EINVAL for an unsupported modulus, leaving no key either way.
int rsa_set_key(crypto_akcipher* tfm, const void* key, unsigned keylen, bool priv)
{
    rsa_key_numbers* k = rsa_get_key(tfm);
    rsa_free_key(k);
    rsa_raw_key raw = {};
    int ret = priv ? rsa_parse_priv_key(&raw, key, keylen) : rsa_parse_pub_key(&raw, key, keylen);
    if (ret)
        return ret;
    const rsa_field priv_fields[] = {
        {&k->d, raw.d, raw.d_sz},    {&k->e, raw.e, raw.e_sz},    {&k->n, raw.n, raw.n_sz},
        {&k->p, raw.p, raw.p_sz},    {&k->q, raw.q, raw.q_sz},    {&k->dp, raw.dp, raw.dp_sz},
        {&k->dq, raw.dq, raw.dq_sz}, {&k->qinv, raw.qinv, raw.qinv_sz},
    };
    const rsa_field pub_fields[] = {{&k->e, raw.e, raw.e_sz}, {&k->n, raw.n, raw.n_sz}};
    const rsa_field* fields = priv ? priv_fields : pub_fields;
    const size_t count = priv ? ARRAY_SIZE(priv_fields) : ARRAY_SIZE(pub_fields);
    for (size_t i = 0; i < count; ++i) {
        *fields[i].dst = mpi_read_raw_data(fields[i].raw, fields[i].size);
        if (!*fields[i].dst) {
            rsa_free_key(k);
            return -ENOMEM;
        }
    }
    if (!rsa_check_key_length(k->n)) {
        rsa_free_key(k);
        return -EINVAL;
    }
    return 0;
}

int rsa_set_pub_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return rsa_set_key(tfm, key, keylen, false);
}

int rsa_set_priv_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return rsa_set_key(tfm, key, keylen, true);
}

// The request's source as a number below n: -ENOMEM when it cannot be read
// (the import limit included), -EINVAL when it is not below n.
int rsa_read_input(akcipher_request* req, mpi* n, mpi** out)
{
    mpi* v = mpi_read_raw_from_sgl(req->src, req->src_len);
    if (!v)
        return -ENOMEM;
    if (mpi_cmp(v, n) >= 0) {  // a raw import is never negative
        mpi_free(v);
        return -EINVAL;
    }
    *out = v;
    return 0;
}

// The result as exactly dst_len bytes, zero-padded on the left; -EOVERFLOW
// below 4 bytes a limb of it. dst_len itself is left as it is.
int rsa_write_output(akcipher_request* req, mpi* v) { return mpi_write_to_sgl(v, req->dst, req->dst_len, nullptr); }

int rsa_enc(akcipher_request* req)
{
    rsa_key_numbers* k = rsa_get_key(crypto_akcipher_reqtfm(req));
    mpi* c = mpi_alloc(0);
    if (!c)
        return -ENOMEM;
    int ret = -EINVAL;
    mpi* m = nullptr;
    if (k->n && k->e) {
        ret = rsa_read_input(req, k->n, &m);
        if (!ret)
            ret = mpi_powm(c, m, k->e, k->n);
        if (!ret)
            ret = rsa_write_output(req, c);
    }
    mpi_free(m);
    mpi_free(c);
    return ret;
}

// RFC 8017 5.1.2, the CRT form: m1 = c^dp mod p, m2 = c^dq mod q,
// h = (m1 - m2) * qinv (remainder by p, truncating), m = (m2 + q h) mod n
// with the floor remainder, so a negative h still gives the right residue.
// d must be present, though this form does not use it.
int rsa_dec(akcipher_request* req)
{
    rsa_key_numbers* k = rsa_get_key(crypto_akcipher_reqtfm(req));
    mpi* m = mpi_alloc(0);
    if (!m)
        return -ENOMEM;
    int ret = -EINVAL;
    mpi *c = nullptr, *m2 = nullptr, *h = nullptr;
    if (!k->n || !k->d || !k->p || !k->q || !k->dp || !k->dq || !k->qinv)
        goto out;
    ret = rsa_read_input(req, k->n, &c);
    if (ret)
        goto out;
    ret = -ENOMEM;
    m2 = mpi_alloc(0);
    h = mpi_alloc(0);
    if (!m2 || !h)
        goto out;
    ret = mpi_powm(m, c, k->dp, k->p);  // m1
    if (!ret)
        ret = mpi_powm(m2, c, k->dq, k->q);
    if (ret)
        goto out;
    mpi_sub(h, m, m2);
    mpi_mulm(h, h, k->qinv, k->p);
    mpi_mul(m, h, k->q);
    mpi_addm(m, m, m2, k->n);
    ret = rsa_write_output(req, m);
out:
    mpi_free(h);
    mpi_free(m2);
    mpi_free(c);
    mpi_free(m);
    return ret;
}

// The output size in bytes; 0 before a key is set.
unsigned rsa_max_size(crypto_akcipher* tfm)
{
    rsa_key_numbers* k = rsa_get_key(tfm);
    return k->n ? mpi_get_size(k->n) : 0;
}

void rsa_exit_tfm(crypto_akcipher* tfm) { rsa_free_key(rsa_get_key(tfm)); }

akcipher_alg rsa = {
    .encrypt = rsa_enc,
    .decrypt = rsa_dec,
    .set_pub_key = rsa_set_pub_key,
    .set_priv_key = rsa_set_priv_key,
    .max_size = rsa_max_size,
    .exit = rsa_exit_tfm,
    .base = {
        .ctx_size = sizeof(rsa_key_numbers),
        .priority = 100,
        .name = "rsa",
        .driver_name = "rsa-generic",
    },
};

}  // namespace

__init int rsa_init()
{
    int err = crypto_register_akcipher(&rsa);
    if (err)
        return err;
    err = pkcs1pad_register();
    if (err) {
        crypto_unregister_akcipher(&rsa);
        return err;
    }
    return 0;
}

}  // namespace orvek
