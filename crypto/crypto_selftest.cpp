// The boot option "crypto_selftest" checks the crypto API on the running
// board once the built-in algorithms have registered, and reports a TAP
// stream on the console (a plan, then "ok N - ..." or "not ok N - ..." per
// check) for the boot harness:
// - the /proc/crypto text lists the built-in records in list order;
// - the built-in algorithms work through their front ends;
// - the compressors decode streams made on the host by the reference tools,
//   and the LZO compressors make the host's streams byte for byte;
// - a lookup of a template's name builds the instance in a
//   "cryptomgr_probe" thread;
// - the crypto manager's parameters exist with their modes.
#include <orvek/crypto/ahash.h>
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

#include "crypto_selftest_streams.h"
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
    "name         : zstd\n"
    "driver       : zstd-scomp\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : scomp\n"
    "\n"
    "name         : zstd\n"
    "driver       : zstd-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : compression\n"
    "\n"
    "name         : lzo-rle\n"
    "driver       : lzo-rle-scomp\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : scomp\n"
    "\n"
    "name         : lzo-rle\n"
    "driver       : lzo-rle-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : compression\n"
    "\n"
    "name         : lzo\n"
    "driver       : lzo-scomp\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : scomp\n"
    "\n"
    "name         : lzo\n"
    "driver       : lzo-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : compression\n"
    "\n"
    "name         : zlib-deflate\n"
    "driver       : zlib-deflate-scomp\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : scomp\n"
    "\n"
    "name         : deflate\n"
    "driver       : deflate-scomp\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : scomp\n"
    "\n"
    "name         : deflate\n"
    "driver       : deflate-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : compression\n"
    "\n"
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
    "\n";

constexpr int CRYPTO_SELFTEST_CHECKS = 8;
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

// One of the host's answers: the stream the named algorithm makes of the
// input (compress) or that it decodes to the input.
struct crypto_selftest_answer {
    const char* name;
    bool compress;
    const u8* stream;
    unsigned len;
};

const crypto_selftest_answer crypto_selftest_answers[] = {
    {"lzo", false, crypto_selftest_lzo_liblzo2, sizeof crypto_selftest_lzo_liblzo2},
    {"lzo-rle", false, crypto_selftest_lzorle_stream, sizeof crypto_selftest_lzorle_stream},
    {"deflate", false, crypto_selftest_raw_deflate, sizeof crypto_selftest_raw_deflate},
    {"zstd", false, crypto_selftest_zstd_frame, sizeof crypto_selftest_zstd_frame},
    {"lzo", true, crypto_selftest_lzo_stream, sizeof crypto_selftest_lzo_stream},
    {"lzo-rle", true, crypto_selftest_lzorle_stream, sizeof crypto_selftest_lzorle_stream},
};

// One compress-kind call; true when it gives the expected bytes.
bool crypto_selftest_comp(const crypto_selftest_answer& a, const u8* input)
{
    crypto_tfm* tfm = crypto_alloc_base(a.name, ALG_KIND_COMPRESS, ALG_KIND_MASK);
    if (IS_ERR(tfm))
        return false;
    const u8* src = a.compress ? input : a.stream;
    const unsigned slen = a.compress ? unsigned(CRYPTO_SELFTEST_INPUT_SIZE) : a.len;
    const u8* expect = a.compress ? a.stream : input;
    const unsigned expect_len = a.compress ? a.len : unsigned(CRYPTO_SELFTEST_INPUT_SIZE);
    unsigned dlen = expect_len + 64;
    u8* dst = static_cast<u8*>(kmalloc(dlen, GFP_KERNEL));
    bool ok = dst &&
              (a.compress ? crypto_comp_compress(tfm, src, slen, dst, &dlen)
                          : crypto_comp_decompress(tfm, src, slen, dst, &dlen)) == 0 &&
              dlen == expect_len && !memcmp(dst, expect, expect_len);
    kfree(dst);
    crypto_free_tfm(tfm);
    return ok;
}

// Every answer of one direction.
bool crypto_selftest_host_answers(bool compress)
{
    u8* input = static_cast<u8*>(kmalloc(CRYPTO_SELFTEST_INPUT_SIZE, GFP_KERNEL));
    if (!input)
        return false;
    crypto_selftest_input(input);
    bool ok = true;
    for (const crypto_selftest_answer& a : crypto_selftest_answers)
        if (a.compress == compress)
            ok = ok && crypto_selftest_comp(a, input);
    kfree(input);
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
    crypto_selftest_report(crypto_selftest_host_answers(false),
                           "lzo, lzo-rle, deflate and zstd decode the streams made on the host");
    crypto_selftest_report(crypto_selftest_host_answers(true), "lzo and lzo-rle compress as on the host");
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
