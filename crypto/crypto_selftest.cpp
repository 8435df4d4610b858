// The boot option "crypto_selftest" checks the crypto API on the running
// board once the built-in algorithms have registered, and reports a TAP
// stream on the console (a plan, then "ok N - ..." or "not ok N - ..." per
// check) for the boot harness:
// - the /proc/crypto text lists the built-in records in list order;
// - the built-in algorithms work through their front ends;
// - a lookup of a template's name builds the instance in a
//   "cryptomgr_probe" thread;
// - the crypto manager's parameters exist with their modes.
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/null.h>
#include <orvek/scatterlist.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

bool crypto_selftest_requested;

__init int crypto_selftest_setup(char*)
{
    crypto_selftest_requested = true;
    return 1;
}
__setup("crypto_selftest", crypto_selftest_setup);

// The records the built-in code registers, newest first, with the
// reference counts masked.
const char crypto_selftest_expected[] =
    "name         : ecb(cipher_null)\n"
    "driver       : ecb-cipher_null\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : skcipher\n"
    "async        : no\n"
    "blocksize    : 1\n"
    "min keysize  : 0\n"
    "max keysize  : 0\n"
    "ivsize       : 0\n"
    "chunksize    : 1\n"
    "walksize     : 1\n"
    "\n"
    "name         : digest_null\n"
    "driver       : digest_null-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : shash\n"
    "blocksize    : 1\n"
    "digestsize   : 0\n"
    "\n"
    "name         : compress_null\n"
    "driver       : compress_null-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : compression\n"
    "\n"
    "name         : cipher_null\n"
    "driver       : cipher_null-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : cipher\n"
    "blocksize    : 1\n"
    "min keysize  : 0\n"
    "max keysize  : 0\n"
    "\n"
    "name         : rsa\n"
    "driver       : rsa-generic\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : akcipher\n"
    "\n";

constexpr int CRYPTO_SELFTEST_CHECKS = 7;
int crypto_selftest_reported;

void crypto_selftest_report(bool ok, const char* what)
{
    ++crypto_selftest_reported;
    if (ok)
        pr_info("ok %d - crypto_selftest: %s\n", crypto_selftest_reported, what);
    else
        pr_err("not ok %d - crypto_selftest: %s\n", crypto_selftest_reported, what);
}

// The /proc/crypto text into buf (NUL-terminated), through the file's
// sequence operations; false when it does not fit.
bool crypto_selftest_render(char* buf, size_t size)
{
    seq_file m{};
    m.buf = buf;
    m.size = size - 1;
    loff_t pos = 0;
    void* p = crypto_seq_ops.start(&m, &pos);
    while (p && m.count < m.size) {
        crypto_seq_ops.show(&m, p);
        p = crypto_seq_ops.next(&m, p, &pos);
    }
    crypto_seq_ops.stop(&m, p);
    if (m.count >= m.size)
        return false;
    buf[m.count] = 0;
    return true;
}

// Replaces the number of every "refcnt" line by "#", in place.
void crypto_selftest_mask_refcnt(char* text)
{
    static const char key[] = "refcnt       : ";
    char* out = text;
    for (const char* in = text; *in;) {
        if (!strncmp(in, key, sizeof key - 1)) {
            memcpy(out, key, sizeof key - 1);
            out += sizeof key - 1;
            in += sizeof key - 1;
            // The digits are passed before the mark is written over them.
            while (*in >= '0' && *in <= '9')
                ++in;
            *out++ = '#';
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}

void crypto_selftest_proc()
{
    constexpr size_t size = 16384;
    char* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    bool ok = buf && crypto_selftest_render(buf, size);
    if (ok) {
        crypto_selftest_mask_refcnt(buf);
        ok = !strcmp(buf, crypto_selftest_expected);
        if (!ok)
            for (char* line = buf; line && *line;) {
                char* end = strchr(line, '\n');
                if (end)
                    *end = 0;
                pr_info("crypto_selftest: listed: %s\n", line);
                line = end ? end + 1 : nullptr;
            }
    }
    kfree(buf);
    crypto_selftest_report(ok, "/proc/crypto lists the built-in algorithms in list order");
}

bool crypto_selftest_null_cipher()
{
    crypto_tfm* tfm = crypto_alloc_cipher("cipher_null", 0, 0);
    if (IS_ERR(tfm))
        return false;
    u8 in = 0xa5, out = 0;
    bool ok = crypto_cipher_setkey(tfm, nullptr, 0) == 0 && crypto_cipher_setkey(tfm, &in, 1) == -EINVAL;
    crypto_cipher_encrypt_one(tfm, &out, &in);
    ok = ok && out == 0xa5;
    crypto_free_tfm(tfm);
    return ok;
}

bool crypto_selftest_null_compress()
{
    crypto_tfm* tfm = crypto_alloc_comp("compress_null", 0, 0);
    if (IS_ERR(tfm))
        return false;
    const u8 src[4] = {1, 2, 3, 4};
    u8 dst[4] = {};
    unsigned dlen = 3;
    bool ok = crypto_comp_compress(tfm, src, 4, dst, &dlen) == -EINVAL && dlen == 3;
    dlen = 4;
    ok = ok && crypto_comp_compress(tfm, src, 4, dst, &dlen) == 0 && dlen == 4 && !memcmp(dst, src, 4);
    crypto_free_tfm(tfm);
    return ok;
}

// A test kind whose instances come from kmalloc.
void crypto_selftest_free(crypto_instance* inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

int crypto_selftest_init_tfm(crypto_tfm*) { return 0; }

const crypto_type crypto_selftest_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_selftest_init_tfm,
    .free = crypto_selftest_free,
    .type = ALG_KIND_AEAD,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
};

bool crypto_selftest_created_by_probe;

// "selftest(<cipher>)" on a single-block cipher.
int crypto_selftest_create(crypto_template* tmpl, rtattr** tb)
{
    crypto_selftest_created_by_probe = !strcmp(current->comm, "cryptomgr_probe");
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err)
        return err;
    auto* inst = static_cast<crypto_instance*>(kzalloc(sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    err = crypto_grab_spawn(spawn, inst, crypto_attr_alg_name(tb[1]), ALG_KIND_CIPHER, ALG_KIND_MASK);
    if (!err)
        err = crypto_inst_setname(inst, tmpl->name, spawn->alg);
    if (!err) {
        inst->alg.flags |= ALG_KIND_AEAD;
        inst->alg.type = &crypto_selftest_type;
        inst->alg.block_size = 1;
        err = crypto_register_instance(tmpl, inst);
    }
    if (err)
        crypto_selftest_free(inst);
    return err;
}

crypto_template crypto_selftest_tmpl = {
    .create = crypto_selftest_create,
    .name = "selftest",
};

bool crypto_selftest_instance()
{
    if (crypto_register_template(&crypto_selftest_tmpl))
        return false;
    crypto_alg* alg = crypto_find_alg("selftest(cipher_null)", &crypto_selftest_type, 0, 0);
    bool ok = !IS_ERR(alg) && crypto_selftest_created_by_probe &&
              !strcmp(alg->driver_name, "selftest(cipher_null-generic)") && (alg->flags & ALG_INSTANCE);
    if (!IS_ERR(alg))
        crypto_mod_put(alg);
    crypto_unregister_template(&crypto_selftest_tmpl);
    return ok;
}

// digest_null through both hash interfaces, on data that crosses a page.
bool crypto_selftest_digest_null()
{
    crypto_shash* shash = crypto_alloc_shash("digest_null", 0, 0);
    if (IS_ERR(shash))
        return false;
    // It takes any key and wants one before digesting.
    u8 out = 0x5a;
    bool ok = crypto_shash_digestsize(shash) == 0 && crypto_shash_tfm_digest(shash, &out, 1, &out) == -ENOKEY &&
              crypto_shash_setkey(shash, &out, 1) == 0 && crypto_shash_tfm_digest(shash, &out, 1, &out) == 0 &&
              out == 0x5a;
    crypto_free_shash(shash);
    crypto_ahash* ahash = crypto_alloc_ahash("digest_null", 0, 0);
    if (IS_ERR(ahash))
        return false;
    ahash_request* req = ahash_request_alloc(ahash, GFP_KERNEL);
    char* buf = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    if (req && buf) {
        scatterlist sg;
        sg_init_one(&sg, buf + 4000, 200);
        ahash_request_set_callback(req, 0, nullptr, nullptr);
        ahash_request_set_crypt(req, &sg, &out, 200);
        ok = ok && crypto_ahash_setkey(ahash, nullptr, 0) == 0 && crypto_ahash_digest(req) == 0 && crypto_ahash_init(req) == 0 && crypto_ahash_update(req) == 0 &&
             crypto_ahash_final(req) == 0 && out == 0x5a;
    } else {
        ok = false;
    }
    kfree(buf);
    ahash_request_free(req);
    crypto_free_ahash(ahash);
    return ok;
}

// ecb(cipher_null) out of place across pages, its key-size check and the
// shared transform kept while it has users.
bool crypto_selftest_null_skcipher()
{
    crypto_sync_skcipher* tfm = crypto_get_default_null_skcipher();
    if (IS_ERR(tfm))
        return false;
    bool ok = crypto_get_default_null_skcipher() == tfm;
    crypto_put_default_null_skcipher();
    u8 key = 1;
    ok = ok && crypto_sync_skcipher_setkey(tfm, &key, 1) == -EINVAL;
    crypto_skcipher* base = crypto_sync_skcipher_base(tfm);
    skcipher_request* req = skcipher_request_alloc(base, GFP_KERNEL);
    char* a = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    char* b = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
    if (req && a && b) {
        for (int i = 0; i < 8192; ++i)
            a[i] = char(i * 5);
        scatterlist src, dst;
        sg_init_one(&src, a + 1, 6000);
        sg_init_one(&dst, b + 3, 6000);
        skcipher_request_set_callback(req, 0, nullptr, nullptr);
        skcipher_request_set_crypt(req, &src, &dst, 6000, nullptr);
        ok = ok && crypto_skcipher_encrypt(req) == 0 && !memcmp(a + 1, b + 3, 6000) && !b[6003];
    } else {
        ok = false;
    }
    kfree(a);
    kfree(b);
    skcipher_request_free(req);
    crypto_put_default_null_skcipher();
    return ok;
}

// A 512-bit key made on the host, a message, its raw encryption and the
// PKCS#1 v1.5 signature of SHA-256("abc"): the big-endian board must give
// the same bytes.
constexpr u8 crypto_selftest_rsa_pub[] = {
    0x30, 0x48, 0x02, 0x41, 0x00, 0xb4, 0x0b, 0x03, 0x69, 0x0a, 0xdf, 0x3e, 0xa7, 0xda, 0x9f, 0xc7,
    0xac, 0x51, 0xfc, 0xd8, 0xfe, 0xbf, 0xa6, 0x65, 0x5e, 0xb4, 0x23, 0x84, 0x87, 0xa9, 0x07, 0xf5,
    0x2c, 0x18, 0x79, 0x37, 0x59, 0x03, 0x69, 0xdf, 0x3e, 0x51, 0x5b, 0x7f, 0x66, 0x9f, 0x69, 0xd4,
    0xb6, 0x33, 0x11, 0x29, 0x9c, 0x13, 0x24, 0x87, 0x14, 0xad, 0xdf, 0xea, 0x15, 0x31, 0xc8, 0x37,
    0x44, 0x94, 0xc0, 0x2f, 0xf1, 0x02, 0x03, 0x01, 0x00, 0x01,
};
constexpr u8 crypto_selftest_rsa_priv[] = {
    0x30, 0x82, 0x01, 0x3a, 0x02, 0x01, 0x00, 0x02, 0x41, 0x00, 0xb4, 0x0b, 0x03, 0x69, 0x0a, 0xdf,
    0x3e, 0xa7, 0xda, 0x9f, 0xc7, 0xac, 0x51, 0xfc, 0xd8, 0xfe, 0xbf, 0xa6, 0x65, 0x5e, 0xb4, 0x23,
    0x84, 0x87, 0xa9, 0x07, 0xf5, 0x2c, 0x18, 0x79, 0x37, 0x59, 0x03, 0x69, 0xdf, 0x3e, 0x51, 0x5b,
    0x7f, 0x66, 0x9f, 0x69, 0xd4, 0xb6, 0x33, 0x11, 0x29, 0x9c, 0x13, 0x24, 0x87, 0x14, 0xad, 0xdf,
    0xea, 0x15, 0x31, 0xc8, 0x37, 0x44, 0x94, 0xc0, 0x2f, 0xf1, 0x02, 0x03, 0x01, 0x00, 0x01, 0x02,
    0x40, 0x51, 0x40, 0x47, 0x21, 0xb8, 0x8e, 0x57, 0x30, 0x59, 0x31, 0x92, 0x62, 0xe9, 0xfd, 0x39,
    0xd0, 0x7d, 0x9d, 0x12, 0x52, 0x52, 0xe9, 0x54, 0x7e, 0x04, 0x82, 0x5a, 0xda, 0xb3, 0x90, 0xc0,
    0xb0, 0xe1, 0x3b, 0x80, 0x11, 0xfd, 0x96, 0x6e, 0x26, 0x6d, 0x01, 0x38, 0x08, 0x96, 0xfa, 0xab,
    0xd4, 0xfc, 0x70, 0x62, 0xb1, 0xf2, 0x88, 0x3d, 0x58, 0x22, 0x22, 0x70, 0xe4, 0xab, 0xfc, 0xf0,
    0x01, 0x02, 0x21, 0x00, 0xde, 0x7d, 0x6b, 0x37, 0x79, 0x36, 0xd5, 0x36, 0x24, 0x3d, 0x35, 0x70,
    0x2c, 0x1e, 0xea, 0x1f, 0x26, 0x59, 0x74, 0xa7, 0xcc, 0x96, 0x6f, 0x46, 0xc6, 0xaa, 0x7d, 0x55,
    0x01, 0x01, 0xb8, 0x11, 0x02, 0x21, 0x00, 0xcf, 0x28, 0xf6, 0x5e, 0x40, 0x8f, 0xc1, 0x46, 0x79,
    0x4e, 0xc9, 0x26, 0xbc, 0x9e, 0x28, 0xea, 0xbe, 0xe8, 0x06, 0x26, 0x10, 0xe8, 0xad, 0x01, 0x86,
    0xa7, 0x4a, 0x63, 0xa8, 0xc7, 0xd9, 0xe1, 0x02, 0x20, 0x42, 0x3e, 0x83, 0x82, 0xd3, 0xd3, 0x70,
    0xae, 0x1b, 0x22, 0x22, 0x5c, 0x10, 0xb6, 0xef, 0xac, 0x70, 0xa5, 0xa7, 0xe7, 0x22, 0x32, 0x14,
    0x55, 0xb5, 0x67, 0x23, 0xc4, 0x00, 0x75, 0xbb, 0x91, 0x02, 0x20, 0x17, 0x03, 0x05, 0xdb, 0x12,
    0x70, 0xe5, 0x97, 0x5e, 0x82, 0x51, 0xf5, 0xeb, 0x9d, 0xe6, 0x0d, 0xad, 0x87, 0x38, 0xa7, 0xa1,
    0xd9, 0x36, 0xde, 0xa4, 0x86, 0x90, 0xcc, 0xe1, 0x42, 0xd2, 0x01, 0x02, 0x21, 0x00, 0xbb, 0xee,
    0xb7, 0x5e, 0x56, 0x79, 0xf0, 0x04, 0x68, 0x33, 0x1f, 0x75, 0xb8, 0xe0, 0x1f, 0x71, 0x05, 0xac,
    0xc7, 0x38, 0xe2, 0xac, 0x83, 0xd2, 0x28, 0x5c, 0x5c, 0x6f, 0x1e, 0xbf, 0xde, 0x3e,
};
constexpr u8 crypto_selftest_rsa_m[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4f, 0x72, 0x76, 0x65, 0x6b, 0x20,
    0x52, 0x53, 0x41, 0x20, 0x73, 0x65, 0x6c, 0x66, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x20, 0x6d, 0x65,
    0x73, 0x73, 0x61, 0x67, 0x65, 0x4f, 0x72, 0x76, 0x65, 0x6b, 0x20, 0x52, 0x53, 0x41, 0x20, 0x73,
    0x65, 0x6c, 0x66, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x20, 0x6d, 0x65, 0x73, 0x73, 0x61, 0x67, 0x65,
};
constexpr u8 crypto_selftest_rsa_c[] = {
    0x22, 0x45, 0xf1, 0xb3, 0x5c, 0x22, 0x24, 0xeb, 0x05, 0x73, 0xac, 0xa7, 0x67, 0xae, 0x12, 0xe7,
    0x2b, 0x91, 0x17, 0x0f, 0xb2, 0x21, 0x37, 0xc6, 0x18, 0x07, 0x2e, 0x2f, 0xe6, 0x48, 0x00, 0x32,
    0xef, 0xfe, 0x7d, 0x40, 0x6c, 0xbe, 0x8a, 0xd0, 0xe5, 0x2d, 0xc1, 0xff, 0x20, 0xf4, 0xa2, 0xfd,
    0x6e, 0xa7, 0x9c, 0x5f, 0x5b, 0xd1, 0x46, 0x30, 0xda, 0xa8, 0xf0, 0xc8, 0x01, 0x1e, 0x16, 0x1a,
};
constexpr u8 crypto_selftest_rsa_digest[] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad,
};
constexpr u8 crypto_selftest_rsa_sig[] = {
    0x79, 0x66, 0x8d, 0xc8, 0x54, 0x11, 0xa1, 0x5a, 0xeb, 0xa0, 0x43, 0x09, 0xf4, 0xce, 0xab, 0x1a,
    0x43, 0x5a, 0x77, 0xac, 0x6d, 0xe2, 0xee, 0xf0, 0x1a, 0x7a, 0x9a, 0x10, 0xad, 0x17, 0x51, 0xa6,
    0x55, 0x2d, 0xf0, 0x79, 0x71, 0xe3, 0xe5, 0xbc, 0x20, 0x16, 0x8f, 0x07, 0xd8, 0x31, 0x31, 0xbc,
    0x33, 0xbb, 0x96, 0xd8, 0xdb, 0x8c, 0x9a, 0xf5, 0xe0, 0x08, 0x44, 0x3f, 0xfb, 0xfd, 0x04, 0xb2,
};

bool crypto_selftest_rsa_op(crypto_akcipher* tfm, int (*op)(akcipher_request*), const u8* src, unsigned slen,
                            const u8* want, unsigned wlen)
{
    akcipher_request* req =
        static_cast<akcipher_request*>(kzalloc(sizeof(akcipher_request) + crypto_akcipher_reqsize(tfm), GFP_KERNEL));
    u8* in = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
    u8* out = static_cast<u8*>(kzalloc(wlen, GFP_KERNEL));
    bool ok = false;
    if (req && in && out) {
        memcpy(in, src, slen);
        scatterlist sin, sout;
        sg_init_one(&sin, in, slen);
        sg_init_one(&sout, out, wlen);
        akcipher_request_set_tfm(req, tfm);
        akcipher_request_set_callback(req, 0, nullptr, nullptr);
        akcipher_request_set_crypt(req, &sin, &sout, slen, wlen);
        ok = op(req) == 0 && !memcmp(out, want, wlen);
    }
    kfree(out);
    kfree(in);
    kfree(req);
    return ok;
}

bool crypto_selftest_rsa()
{
    crypto_akcipher* rsa = crypto_alloc_akcipher("rsa", 0, 0);
    if (IS_ERR(rsa))
        return false;
    bool ok = crypto_akcipher_set_pub_key(rsa, crypto_selftest_rsa_pub, sizeof crypto_selftest_rsa_pub) == 0 &&
              crypto_akcipher_maxsize(rsa) == 64 &&
              crypto_selftest_rsa_op(rsa, crypto_akcipher_encrypt, crypto_selftest_rsa_m, 64, crypto_selftest_rsa_c,
                                     64) &&
              crypto_akcipher_set_priv_key(rsa, crypto_selftest_rsa_priv, sizeof crypto_selftest_rsa_priv) == 0 &&
              crypto_selftest_rsa_op(rsa, crypto_akcipher_decrypt, crypto_selftest_rsa_c, 64, crypto_selftest_rsa_m,
                                     64);
    crypto_free_akcipher(rsa);
    crypto_akcipher* pad = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
    if (IS_ERR(pad))
        return false;
    ok = ok && crypto_akcipher_set_priv_key(pad, crypto_selftest_rsa_priv, sizeof crypto_selftest_rsa_priv) == 0 &&
         crypto_selftest_rsa_op(pad, crypto_akcipher_sign, crypto_selftest_rsa_digest, 32, crypto_selftest_rsa_sig, 64);
    crypto_free_akcipher(pad);
    return ok;
}

bool crypto_selftest_param(const char* name, u16 perm)
{
    for (const kernel_param* kp = __start___param; kp && kp < __stop___param; ++kp)
        if (!strcmp(kp->name, name))
            return kp->perm == perm && kp->ops == &param_ops_bool;
    return false;
}

void crypto_selftest()
{
    pr_info("1..%d\n", CRYPTO_SELFTEST_CHECKS);
    crypto_selftest_proc();
    crypto_selftest_report(crypto_selftest_null_cipher() && crypto_selftest_null_compress(),
                           "cipher_null and compress_null through their front ends");
    crypto_selftest_report(crypto_selftest_digest_null(), "digest_null through the synchronous and asynchronous hash");
    crypto_selftest_report(crypto_selftest_null_skcipher(), "ecb(cipher_null) copies between lists and is shared");
    crypto_selftest_report(crypto_selftest_instance(), "selftest(cipher_null) built by a cryptomgr_probe thread");
    crypto_selftest_report(crypto_selftest_param("cryptomgr.notests", 0644) &&
                               crypto_selftest_param("cryptomgr.panic_on_fail", 0444),
                           "cryptomgr.notests 0644 and cryptomgr.panic_on_fail 0444");
    crypto_selftest_report(crypto_selftest_rsa(), "rsa and pkcs1pad(rsa,sha256) give the host's answers");
}

__init int crypto_selftest_init()
{
    if (crypto_selftest_requested)
        crypto_selftest();
    return 0;
}
late_initcall(crypto_selftest_init);

}  // namespace

}  // namespace orvek
