// The boot option "crypto_selftest" checks the crypto API on the running
// board once the built-in algorithms have registered, and reports a TAP
// stream on the console (a plan, then "ok N - ..." or "not ok N - ..." per
// check) for the boot harness:
// - the /proc/crypto text lists the built-in records in list order;
// - the built-in algorithms work through their front ends;
// - the compressors decode streams made on the host by the reference tools,
//   the LZO compressors make the host's streams byte for byte, and the
//   Zstandard interface makes the host's frames with every strategy;
// - a lookup of a template's name builds the instance in a
//   "cryptomgr_probe" thread;
// - the crypto manager's parameters exist with their modes;
// - AES, the counter modes, GCM, CCM, GHASH, CBC-MAC and the
//   encrypt-then-MAC templates give the published vectors and the answers
//   the crypto oracle wrote into crypto_selftest_cases.h when building, on
//   the board's byte order.
#include <orvek/arch/crypto.h>
#include <orvek/byteorder.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/authenc.h>
#include <orvek/crypto/blake2s.h>
#include <orvek/crypto/chacha.h>
#include <orvek/crypto/null.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/crc.h>
#include <orvek/hexdump.h>
#include <orvek/mpi.h>
#include <orvek/rtattr.h>
#include <orvek/scatterlist.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/zstd.h>

#include "crypto_selftest_streams.h"
#include "internal.h"

namespace orvek {

namespace {

bool crypto_selftest_requested;

// Only records the request: option parsing runs long before the algorithms are registered, so the
// checks wait for crypto_selftest_init. Returning 1 tells the __setup machinery that the option
// has been consumed.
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
    "name         : ghash\n"
    "driver       : ghash-generic\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : shash\n"
    "blocksize    : 16\n"
    "digestsize   : 16\n"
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
    "name         : aes\n"
    "driver       : aes-generic\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : #\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : cipher\n"
    "blocksize    : 16\n"
    "min keysize  : 16\n"
    "max keysize  : 32\n"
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

// The number in the TAP plan. It must equal the number of crypto_selftest_report calls made in one
// run, one of them inside crypto_selftest_proc; adding or removing a check means changing it, or
// the harness sees a plan that does not match.
constexpr int CRYPTO_SELFTEST_CHECKS = 18;
int crypto_selftest_reported;

void crypto_selftest_report(bool ok, const char* what)
{
    // Counted before printing, so the first check is number 1, as TAP numbers its tests. Passed
    // and failed checks both advance the count.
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
    // One byte is held back for the terminating NUL: a 16384-byte buffer offers 16383 to the
    // sequence operations.
    m.size = size - 1;
    loff_t pos = 0;
    void* p = crypto_seq_ops.start(&m, &pos);
    while (p && m.count < m.size) {
        crypto_seq_ops.show(&m, p);
        p = crypto_seq_ops.next(&m, p, &pos);
    }
    // Runs even when the loop was left early with a record still in hand, so that whatever start
    // set up is ended by its partner.
    crypto_seq_ops.stop(&m, p);
    // A count that reaches the size is treated as overflow, because an exactly full buffer cannot
    // be told from a truncated one. With 16383 bytes offered, the longest text accepted is 16382
    // bytes.
    if (m.count >= m.size)
        return false;
    buf[m.count] = 0;
    return true;
}

// Replaces the number of every "refcnt" line by "#", in place.
void crypto_selftest_mask_refcnt(char* text)
{
    static const char key[] = "refcnt       : ";
    // out never gets ahead of in: the one-byte mark replaces a number of at least one digit, and
    // everything else is copied at equal length. "refcnt       : 12" becomes "refcnt       : #"
    // and leaves out one byte behind.
    char* out = text;
    for (const char* in = text; *in;) {
        if (!strncmp(in, key, sizeof key - 1)) {
            // Copied from key and not from the text, since in and out may lie closer together than
            // the key is long and memcpy must not be given overlapping regions.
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

// Must be the first check to run. Later checks build template instances, which add records to the
// list, and the comparison is against the exact text of the built-in records alone.
void crypto_selftest_proc()
{
    constexpr size_t size = 16384;
    char* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    bool ok = buf && crypto_selftest_render(buf, size);
    if (ok) {
        // The reference counts depend on who is using an algorithm at this moment, so they are
        // masked before the strict comparison.
        crypto_selftest_mask_refcnt(buf);
        ok = !strcmp(buf, crypto_selftest_expected);
        // On a mismatch the masked text is printed line by line, so that the console log shows
        // what differed. Each newline is overwritten by a NUL in buf itself, which is fine because
        // the text is not used again.
        if (!ok)
            for (char* line = buf; line && *line;) {
                char* end = strchr(line, '\n');
                if (end)
                    *end = 0;
                pr_info("crypto_selftest: listed: %s\n", line);
                // A last line without a newline ends the loop through the null pointer; a text
                // that ends in a newline ends it through the NUL that follows.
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
    // The front end checks the length before it calls the algorithm: 0 lies within the registered
    // range 0 to 0 and passes even with a null key, which null_setkey does not read, while 1
    // exceeds the maximum and gives -EINVAL.
    bool ok = crypto_cipher_setkey(tfm, nullptr, 0) == 0 && crypto_cipher_setkey(tfm, &in, 1) == -EINVAL;
    // The block size is 1, so one byte goes through. out starts as 0 and can only become 0xa5 by
    // the copy.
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
    // A capacity one byte short of the 4-byte source must be refused with dlen left at 3. The
    // second call offers exactly 4 and must report 4 written.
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
    // The spawn lies in the instance's own context area, so it has to be dropped before the memory
    // that holds it is freed.
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

int crypto_selftest_init_tfm(crypto_tfm*) { return 0; }

// The kind under which the test instance is registered and looked up. It borrows the AEAD kind
// bits without supplying any AEAD operation, which is enough because crypto_selftest_instance
// looks the algorithm up and puts it back without making a transform from it.
const crypto_type crypto_selftest_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_selftest_init_tfm,
    .free = crypto_selftest_free,
    .type = ALG_KIND_AEAD,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
};

// Set by crypto_selftest_create and read by crypto_selftest_instance after the lookup, to show
// which thread built the instance.
bool crypto_selftest_created_by_probe;

// "selftest(<cipher>)" on a single-block cipher.
int crypto_selftest_create(crypto_template* tmpl, rtattr** tb)
{
    // The thread is known by its name: a lookup that ran the template in the caller's own context
    // would leave this false and fail the check.
    crypto_selftest_created_by_probe = !strcmp(current->comm, "cryptomgr_probe");
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err)
        return err;
    // One allocation holds the instance followed by its context, which here is a single spawn.
    // Zeroing it gives the fields not set below a defined value.
    auto* inst = static_cast<crypto_instance*>(kzalloc(sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    // tb[1] carries the template's first parameter, the name between the parentheses. Asking for
    // the cipher kind under the full kind mask keeps other kinds of algorithm from being taken.
    err = crypto_grab_spawn(spawn, inst, crypto_attr_alg_name(tb[1]), ALG_KIND_CIPHER, ALG_KIND_MASK);
    // Needs the algorithm the spawn has just found: from "cipher_null" and its driver
    // "cipher_null-generic" come the name "selftest(cipher_null)" and the driver
    // "selftest(cipher_null-generic)", which crypto_selftest_instance compares.
    if (!err)
        err = crypto_inst_setname(inst, tmpl->name, spawn->alg);
    if (!err) {
        inst->alg.flags |= ALG_KIND_AEAD;
        inst->alg.type = &crypto_selftest_type;
        inst->alg.block_size = 1;
        err = crypto_register_instance(tmpl, inst);
    }
    // Once registered, the instance belongs to the crypto core and is released through the type's
    // free operation. Until then it is still ours, so a failure at any step frees it here.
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
    // No such algorithm is registered yet, so the lookup has to find the template by the part
    // before the parenthesis and have it build the instance.
    crypto_alg* alg = crypto_find_alg("selftest(cipher_null)", &crypto_selftest_type, 0, 0);
    // The error test comes first because the later terms read through alg, which holds an encoded
    // error and no object when the lookup failed.
    bool ok = !IS_ERR(alg) && crypto_selftest_created_by_probe &&
              !strcmp(alg->driver_name, "selftest(cipher_null-generic)") && (alg->flags & ALG_INSTANCE);
    // The reference taken by the lookup is given back before the template is unregistered along
    // with the instance built from it.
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
    // One byte serves as key, data and digest buffer. The digest must fail with -ENOKEY until a
    // key is set and succeed afterwards, and the final 0x5a shows that a digest of size 0 wrote
    // nothing.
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
        // Bytes 4000 to 4199 of the buffer pass offset 4096, so with 4 KiB pages the data lies on
        // two pages. The contents are left unset because digest_null does not read them.
        sg_init_one(&sg, buf + 4000, 200);
        ahash_request_set_callback(req, 0, nullptr, nullptr);
        ahash_request_set_crypt(req, &sg, &out, 200);
        // Tries the one-shot digest and then the init, update and final sequence on the same
        // request. The key is set once for the transform and holds for both; the last term again
        // checks that out was not written.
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
    // A second get must hand out the same transform. It raises the user count, and the put that
    // follows lowers it again, so the transform stays alive for the rest of the check under the
    // first get.
    bool ok = crypto_get_default_null_skcipher() == tfm;
    crypto_put_default_null_skcipher();
    u8 key = 1;
    // The algorithm registers a largest key size of 0, so a one-byte key has to be refused.
    ok = ok && crypto_sync_skcipher_setkey(tfm, &key, 1) == -EINVAL;
    crypto_skcipher* base = crypto_sync_skcipher_base(tfm);
    skcipher_request* req = skcipher_request_alloc(base, GFP_KERNEL);
    char* a = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    char* b = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
    if (req && a && b) {
        // A pattern that changes from byte to byte, so that data copied to a shifted position
        // would not compare equal.
        for (int i = 0; i < 8192; ++i)
            a[i] = char(i * 5);
        scatterlist src, dst;
        // The different offsets 1 and 3 make the two sides reach a page end at different points.
        // With page-aligned buffers and 4 KiB pages the source does so after 4095 bytes and the
        // destination after 4093, so no single cut suits both.
        sg_init_one(&src, a + 1, 6000);
        sg_init_one(&dst, b + 3, 6000);
        skcipher_request_set_callback(req, 0, nullptr, nullptr);
        skcipher_request_set_crypt(req, &src, &dst, 6000, nullptr);
        // b[6003] is the first byte after the 3 + 6000 written. The buffer began as zeros and the
        // source byte that would land there, a[6001], is 53, so a copy running one byte too far
        // shows up.
        ok = ok && crypto_skcipher_encrypt(req) == 0 && !memcmp(a + 1, b + 3, 6000) && !b[6003];
    } else {
        ok = false;
    }
    kfree(a);
    kfree(b);
    // The request was allocated for this transform, so it goes before the put that may free the
    // transform.
    skcipher_request_free(req);
    crypto_put_default_null_skcipher();
    return ok;
}

// A 2048-bit key made on the host, a message, its raw encryption and the
// PKCS#1 v1.5 signature of SHA-256("abc"): the big-endian board must give
// the same bytes.
constexpr u8 crypto_selftest_rsa_pub[] = {
    0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc9, 0x22, 0x82, 0x30, 0xae, 0x35, 0x53,
    0x9d, 0x62, 0x42, 0x48, 0x97, 0x2a, 0x38, 0x56, 0x35, 0xdc, 0x75, 0x17, 0xfa, 0xf4, 0x73, 0xdc,
    0xe4, 0x19, 0x7a, 0x5c, 0x3b, 0x62, 0x9c, 0x5c, 0x76, 0x24, 0x2f, 0x8d, 0x6a, 0x35, 0xa5, 0x02,
    0x40, 0x14, 0x3d, 0x67, 0xe2, 0x05, 0x16, 0x81, 0x2f, 0xe1, 0xc4, 0x1a, 0x52, 0xc3, 0x06, 0x83,
    0x9a, 0x5f, 0xec, 0xc3, 0x0d, 0xd7, 0x45, 0xe4, 0xae, 0xc5, 0xcc, 0x82, 0x48, 0x8c, 0x01, 0xfa,
    0x65, 0x72, 0x84, 0xae, 0x44, 0x02, 0xde, 0x2b, 0x16, 0x9b, 0x6a, 0x3b, 0x30, 0x29, 0x04, 0xcc,
    0xc9, 0xc1, 0xb6, 0xf6, 0x9b, 0xa9, 0x9a, 0x4c, 0x6b, 0x2a, 0x2b, 0xe7, 0x9a, 0xba, 0x78, 0x71,
    0xcb, 0x38, 0xa8, 0x8e, 0xc6, 0xef, 0x6e, 0x12, 0x61, 0xa4, 0x43, 0x97, 0xce, 0x29, 0x52, 0x19,
    0x6b, 0x69, 0x11, 0x5f, 0x6c, 0x19, 0xc4, 0x42, 0x3e, 0x0e, 0xad, 0xeb, 0x09, 0xac, 0xad, 0xab,
    0xe0, 0xe2, 0x36, 0xa9, 0x61, 0xf0, 0x35, 0x0f, 0xbb, 0xb6, 0x28, 0x04, 0xd0, 0x82, 0x13, 0xf4,
    0xc8, 0xd6, 0xcf, 0x2f, 0x3d, 0x11, 0x9e, 0xff, 0xdf, 0x01, 0x3b, 0xd5, 0xa1, 0xdc, 0x86, 0x37,
    0x28, 0x9a, 0xb1, 0x5e, 0xf8, 0x66, 0x20, 0xa3, 0xa4, 0xc6, 0xf6, 0x9b, 0xd2, 0x2a, 0xdb, 0x1a,
    0x15, 0x47, 0xfd, 0x80, 0xef, 0xef, 0xa8, 0xdf, 0xba, 0x82, 0xa7, 0x24, 0x50, 0x64, 0x3c, 0xc9,
    0x45, 0xc2, 0xfe, 0x3e, 0xef, 0xc5, 0x4e, 0xcc, 0x42, 0x39, 0xea, 0x6e, 0x6e, 0x3b, 0x99, 0xd8,
    0x60, 0x44, 0xdf, 0xf9, 0x96, 0x21, 0x6c, 0x78, 0x59, 0xfd, 0x73, 0x4b, 0xd8, 0xc2, 0x82, 0xa8,
    0x00, 0xa4, 0x2d, 0x56, 0x1f, 0x02, 0x33, 0xcf, 0x8f, 0x7a, 0x3a, 0x76, 0xbf, 0x2a, 0xea, 0x8b,
    0xac, 0xfc, 0xcc, 0xf9, 0xff, 0x76, 0x67, 0xd4, 0x37, 0x02, 0x03, 0x01, 0x00, 0x01,
};
// Given whole to set_priv_key, both for the raw decryption and for the padded signature.
constexpr u8 crypto_selftest_rsa_priv[] = {
    0x30, 0x82, 0x04, 0xa3, 0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc9, 0x22, 0x82, 0x30,
    0xae, 0x35, 0x53, 0x9d, 0x62, 0x42, 0x48, 0x97, 0x2a, 0x38, 0x56, 0x35, 0xdc, 0x75, 0x17, 0xfa,
    0xf4, 0x73, 0xdc, 0xe4, 0x19, 0x7a, 0x5c, 0x3b, 0x62, 0x9c, 0x5c, 0x76, 0x24, 0x2f, 0x8d, 0x6a,
    0x35, 0xa5, 0x02, 0x40, 0x14, 0x3d, 0x67, 0xe2, 0x05, 0x16, 0x81, 0x2f, 0xe1, 0xc4, 0x1a, 0x52,
    0xc3, 0x06, 0x83, 0x9a, 0x5f, 0xec, 0xc3, 0x0d, 0xd7, 0x45, 0xe4, 0xae, 0xc5, 0xcc, 0x82, 0x48,
    0x8c, 0x01, 0xfa, 0x65, 0x72, 0x84, 0xae, 0x44, 0x02, 0xde, 0x2b, 0x16, 0x9b, 0x6a, 0x3b, 0x30,
    0x29, 0x04, 0xcc, 0xc9, 0xc1, 0xb6, 0xf6, 0x9b, 0xa9, 0x9a, 0x4c, 0x6b, 0x2a, 0x2b, 0xe7, 0x9a,
    0xba, 0x78, 0x71, 0xcb, 0x38, 0xa8, 0x8e, 0xc6, 0xef, 0x6e, 0x12, 0x61, 0xa4, 0x43, 0x97, 0xce,
    0x29, 0x52, 0x19, 0x6b, 0x69, 0x11, 0x5f, 0x6c, 0x19, 0xc4, 0x42, 0x3e, 0x0e, 0xad, 0xeb, 0x09,
    0xac, 0xad, 0xab, 0xe0, 0xe2, 0x36, 0xa9, 0x61, 0xf0, 0x35, 0x0f, 0xbb, 0xb6, 0x28, 0x04, 0xd0,
    0x82, 0x13, 0xf4, 0xc8, 0xd6, 0xcf, 0x2f, 0x3d, 0x11, 0x9e, 0xff, 0xdf, 0x01, 0x3b, 0xd5, 0xa1,
    0xdc, 0x86, 0x37, 0x28, 0x9a, 0xb1, 0x5e, 0xf8, 0x66, 0x20, 0xa3, 0xa4, 0xc6, 0xf6, 0x9b, 0xd2,
    0x2a, 0xdb, 0x1a, 0x15, 0x47, 0xfd, 0x80, 0xef, 0xef, 0xa8, 0xdf, 0xba, 0x82, 0xa7, 0x24, 0x50,
    0x64, 0x3c, 0xc9, 0x45, 0xc2, 0xfe, 0x3e, 0xef, 0xc5, 0x4e, 0xcc, 0x42, 0x39, 0xea, 0x6e, 0x6e,
    0x3b, 0x99, 0xd8, 0x60, 0x44, 0xdf, 0xf9, 0x96, 0x21, 0x6c, 0x78, 0x59, 0xfd, 0x73, 0x4b, 0xd8,
    0xc2, 0x82, 0xa8, 0x00, 0xa4, 0x2d, 0x56, 0x1f, 0x02, 0x33, 0xcf, 0x8f, 0x7a, 0x3a, 0x76, 0xbf,
    0x2a, 0xea, 0x8b, 0xac, 0xfc, 0xcc, 0xf9, 0xff, 0x76, 0x67, 0xd4, 0x37, 0x02, 0x03, 0x01, 0x00,
    0x01, 0x02, 0x82, 0x01, 0x00, 0x62, 0x77, 0xda, 0xfd, 0xe3, 0x23, 0xa7, 0x4a, 0x4b, 0x23, 0x01,
    0x2f, 0xc4, 0x53, 0x2d, 0x5d, 0x94, 0x0e, 0xdd, 0x4d, 0x16, 0x65, 0x2c, 0xb4, 0x9d, 0x06, 0x8a,
    0xe5, 0xe5, 0xda, 0x7f, 0xe7, 0xb4, 0xc2, 0x74, 0xfc, 0x94, 0xc3, 0xb2, 0x4c, 0xd5, 0xbb, 0xd4,
    0x42, 0x52, 0x54, 0x58, 0xad, 0xac, 0xdd, 0x19, 0x38, 0x00, 0x53, 0x8d, 0x95, 0x43, 0xb6, 0x01,
    0x2e, 0x23, 0x00, 0x8c, 0x3a, 0xc6, 0x0a, 0x5f, 0x94, 0x0d, 0xbb, 0x20, 0x2f, 0x8f, 0x37, 0x86,
    0xab, 0x34, 0x2e, 0x39, 0x31, 0x09, 0xa8, 0x21, 0xce, 0xeb, 0x9d, 0xf6, 0x76, 0x25, 0xb8, 0xa1,
    0x95, 0xc6, 0x9c, 0x0c, 0x22, 0x80, 0xd4, 0x5a, 0xc0, 0x24, 0xdf, 0x37, 0x72, 0x92, 0xcb, 0xee,
    0x8e, 0x55, 0x04, 0x71, 0xca, 0x4c, 0xa5, 0x6c, 0xc9, 0xd8, 0xef, 0xe1, 0x12, 0xf5, 0x2e, 0xb4,
    0xa5, 0x13, 0x1e, 0x42, 0x81, 0x09, 0xa1, 0xb7, 0xad, 0x2b, 0x46, 0xe7, 0x99, 0x5b, 0x87, 0x8a,
    0x97, 0x32, 0x66, 0x84, 0x2d, 0xfd, 0xa5, 0x2b, 0x15, 0x2b, 0xd2, 0x68, 0x75, 0x7f, 0x14, 0x0e,
    0x5c, 0x9d, 0xc7, 0x1c, 0xa5, 0xd0, 0x9b, 0xab, 0xcf, 0xa7, 0xee, 0x6c, 0x8b, 0xfe, 0xfa, 0x32,
    0x2e, 0x76, 0x6a, 0x3a, 0x4f, 0x79, 0x0d, 0xbf, 0xf2, 0x21, 0x1f, 0x1d, 0x6f, 0x50, 0x29, 0xa7,
    0x94, 0x84, 0xf9, 0xe5, 0xdc, 0x24, 0xb8, 0x81, 0x4e, 0x13, 0x33, 0x95, 0x5c, 0xe6, 0xa2, 0xfe,
    0x82, 0xe4, 0x7f, 0x0f, 0xb9, 0xf5, 0x8c, 0x0f, 0x2a, 0x9e, 0x81, 0x2f, 0x08, 0x6b, 0x26, 0xac,
    0xaf, 0x94, 0x44, 0xbd, 0x1e, 0xb8, 0x66, 0xc1, 0xc7, 0x7b, 0x38, 0x86, 0x09, 0xfa, 0x64, 0x9f,
    0xe4, 0x5c, 0xc0, 0xdf, 0xa0, 0xbf, 0x67, 0xf0, 0x51, 0xac, 0x45, 0x2b, 0x1f, 0xa0, 0xb5, 0x8f,
    0x96, 0x78, 0x1c, 0xf4, 0x09, 0x02, 0x81, 0x81, 0x00, 0xef, 0xb2, 0x32, 0x40, 0x4e, 0x2e, 0xfa,
    0x9f, 0x57, 0xa3, 0x5d, 0xef, 0x70, 0x47, 0xac, 0x43, 0xc5, 0x2e, 0xb2, 0xf6, 0xde, 0x66, 0x8f,
    0x24, 0x37, 0x57, 0x0c, 0x76, 0xe3, 0xa5, 0x8f, 0x23, 0x11, 0x82, 0x12, 0x23, 0xb7, 0x04, 0x08,
    0xc0, 0x1f, 0xba, 0x2d, 0x20, 0xd1, 0x26, 0xe4, 0xfa, 0x78, 0xaf, 0x57, 0xb4, 0x1f, 0x1c, 0xa3,
    0xce, 0x5f, 0xa0, 0x94, 0x20, 0x8a, 0x70, 0x00, 0x9d, 0x41, 0x0b, 0xf8, 0x26, 0x22, 0xa6, 0x9c,
    0xe7, 0x1d, 0x04, 0x1c, 0xf5, 0x47, 0x67, 0xb8, 0x63, 0x18, 0xf4, 0xd3, 0xa7, 0x85, 0x82, 0x0c,
    0x74, 0x0c, 0x23, 0x06, 0x8a, 0xc8, 0x91, 0x41, 0x2e, 0x80, 0xee, 0x6e, 0xb2, 0x15, 0x1e, 0x3b,
    0x23, 0x93, 0x75, 0x1c, 0x76, 0xb2, 0x91, 0xe4, 0x72, 0x0f, 0xf7, 0x97, 0x14, 0x12, 0x63, 0xc9,
    0xb3, 0x59, 0x4a, 0x92, 0x27, 0x64, 0xa3, 0x98, 0x2f, 0x02, 0x81, 0x81, 0x00, 0xd6, 0xd0, 0xd9,
    0x3b, 0xdb, 0xf2, 0x70, 0x93, 0xa3, 0xb5, 0xb5, 0xfb, 0xe9, 0xb5, 0xd3, 0x9d, 0xc7, 0x5e, 0xd8,
    0x87, 0x1e, 0x37, 0x94, 0xf7, 0x84, 0x07, 0x81, 0x77, 0x7a, 0x71, 0x4f, 0xfb, 0x2f, 0xf6, 0xd0,
    0xa8, 0xcc, 0xc9, 0x41, 0xfd, 0x33, 0x0d, 0xd0, 0x4e, 0x70, 0x76, 0x63, 0xcc, 0xb2, 0x30, 0x53,
    0xa0, 0x19, 0x11, 0x1d, 0x85, 0x1a, 0x47, 0x89, 0x1b, 0xa7, 0x50, 0xf8, 0x1e, 0xb3, 0x27, 0x32,
    0xd4, 0xb0, 0xa9, 0xfe, 0x12, 0x75, 0x21, 0x82, 0xf5, 0x94, 0xa9, 0xb4, 0xb5, 0xf1, 0x7d, 0x14,
    0xc5, 0xcb, 0xdd, 0x73, 0x49, 0xb8, 0xa4, 0xc2, 0x31, 0xfe, 0x50, 0x17, 0x7e, 0x6c, 0x58, 0x8c,
    0x25, 0xa6, 0xea, 0xd7, 0x19, 0x57, 0xba, 0x30, 0x93, 0xda, 0x17, 0xcd, 0xd7, 0xdd, 0xd0, 0x89,
    0xae, 0xb8, 0xb5, 0x6c, 0x5f, 0xf4, 0x30, 0xda, 0xc7, 0xc0, 0x39, 0xfa, 0x79, 0x02, 0x81, 0x80,
    0x60, 0xc7, 0x65, 0x2c, 0xbb, 0xa4, 0x92, 0x42, 0x95, 0xe2, 0xfb, 0x41, 0x7a, 0xe7, 0x25, 0x71,
    0xb3, 0x82, 0xb8, 0x75, 0x9e, 0xb4, 0x70, 0x25, 0x22, 0x46, 0xfe, 0x5c, 0x5e, 0x6b, 0xf1, 0x50,
    0x2a, 0x78, 0x87, 0x14, 0x6e, 0x87, 0xad, 0x74, 0xcd, 0x1a, 0xa1, 0xaf, 0xf7, 0x62, 0xa9, 0xdf,
    0x4b, 0xad, 0x18, 0x4f, 0x3c, 0xa4, 0x96, 0xaa, 0xf3, 0xc7, 0x65, 0x27, 0x82, 0x5d, 0xd8, 0x91,
    0xa5, 0xba, 0xcc, 0x75, 0xb1, 0x55, 0xee, 0x52, 0x0e, 0x50, 0x23, 0xd5, 0x11, 0x00, 0x9a, 0xdd,
    0x40, 0x2d, 0x51, 0xeb, 0xf8, 0xa6, 0xda, 0x9a, 0x5c, 0x70, 0x23, 0xeb, 0x13, 0x32, 0x3a, 0xcc,
    0x28, 0xf8, 0x9c, 0x2f, 0x41, 0x01, 0x94, 0xc5, 0x37, 0x7b, 0x78, 0x83, 0xa0, 0x73, 0xf1, 0x75,
    0xf0, 0x66, 0x7a, 0x54, 0x7b, 0x5c, 0x59, 0x0b, 0x16, 0x09, 0x5a, 0xdb, 0x96, 0xf1, 0xca, 0xb7,
    0x02, 0x81, 0x81, 0x00, 0xc7, 0xa4, 0x9a, 0x00, 0x13, 0xce, 0x21, 0xea, 0x54, 0xbf, 0xd0, 0x3e,
    0x2b, 0x5a, 0x9d, 0x2d, 0x89, 0xd9, 0x10, 0x0b, 0xa3, 0x7d, 0xac, 0xa8, 0xcc, 0xbf, 0xdd, 0x07,
    0x19, 0x78, 0xae, 0x08, 0x98, 0xef, 0x1d, 0xc5, 0x83, 0x6d, 0x98, 0x32, 0xa5, 0x7c, 0x35, 0x18,
    0x71, 0x54, 0xd6, 0x33, 0xab, 0x77, 0x56, 0x80, 0xf8, 0x4a, 0xfb, 0xd0, 0x74, 0x37, 0xff, 0xa8,
    0xff, 0xbb, 0x34, 0x9d, 0xf3, 0x8a, 0x7e, 0xa7, 0x44, 0xf8, 0xf7, 0xf4, 0x57, 0x7f, 0xa9, 0xa2,
    0x6b, 0x63, 0xbd, 0x5b, 0x4a, 0xf0, 0x20, 0x9a, 0x23, 0x79, 0xd0, 0x67, 0xb7, 0x7f, 0x08, 0x2c,
    0x46, 0x5a, 0x51, 0x3b, 0x61, 0x9e, 0x79, 0xc1, 0x94, 0x7b, 0xb5, 0x25, 0x0c, 0x6f, 0x32, 0x2e,
    0x77, 0x06, 0xa0, 0x7b, 0xfa, 0xde, 0x90, 0xd7, 0x1d, 0x3b, 0x1f, 0x59, 0x9e, 0x2c, 0xb9, 0x67,
    0xe3, 0xb2, 0xfe, 0xa1, 0x02, 0x81, 0x80, 0x66, 0x89, 0xa6, 0x48, 0x1f, 0x99, 0xcb, 0xb6, 0x14,
    0x59, 0x84, 0xf9, 0xa4, 0x39, 0x4b, 0x42, 0x40, 0xae, 0xc4, 0x61, 0x49, 0x78, 0x29, 0x93, 0x7c,
    0x51, 0x96, 0xb3, 0xd9, 0x73, 0xd7, 0xc8, 0x2f, 0x16, 0xad, 0x96, 0xa5, 0xd0, 0x0e, 0x71, 0xe2,
    0x06, 0x15, 0xcb, 0x38, 0x34, 0x6d, 0x48, 0xba, 0x57, 0x19, 0x3d, 0x1a, 0xe4, 0xdc, 0xe1, 0x7f,
    0xe7, 0x8a, 0x13, 0xc2, 0xb3, 0x96, 0x57, 0x4c, 0x01, 0x24, 0x00, 0xa4, 0x21, 0x0d, 0x9e, 0x21,
    0x07, 0x57, 0x50, 0x9a, 0x2f, 0x36, 0x4f, 0x66, 0x2d, 0x31, 0xb4, 0x14, 0x07, 0x30, 0x92, 0xec,
    0x39, 0x63, 0x31, 0x88, 0xb1, 0x73, 0x0d, 0x4a, 0x8b, 0x67, 0xe6, 0xe9, 0x00, 0x99, 0x7e, 0x31,
    0xac, 0x16, 0x54, 0x1f, 0x1b, 0xad, 0x83, 0x9d, 0xd8, 0x4f, 0xe4, 0x7a, 0x56, 0x24, 0x9a, 0x08,
    0xf9, 0xb9, 0x3d, 0x9d, 0x85, 0x91, 0xd8,
};
// As long as the modulus, 256 bytes. It is the input of the encryption and the expected result of
// the decryption.
constexpr u8 crypto_selftest_rsa_m[] = {
    0xc8, 0xd0, 0x41, 0xa5, 0x7e, 0x4b, 0x6f, 0x5d, 0x09, 0xbb, 0xa6, 0x8a, 0x6e, 0xfb, 0xde, 0x90,
    0xb3, 0xde, 0x35, 0xb8, 0xe5, 0x46, 0xcc, 0xed, 0xc5, 0xdb, 0xb7, 0xa2, 0xab, 0x74, 0x7c, 0xf6,
    0xf5, 0x84, 0x0b, 0x81, 0x77, 0x30, 0x91, 0xd5, 0xed, 0x7b, 0xb5, 0xb6, 0x2c, 0x69, 0xaa, 0x68,
    0x88, 0x49, 0xa9, 0x48, 0xce, 0x99, 0xe3, 0xa4, 0x24, 0xd8, 0x69, 0xa5, 0x16, 0xef, 0x35, 0xb7,
    0xc8, 0xd0, 0x41, 0xa5, 0x7e, 0x4b, 0x6f, 0x5d, 0x09, 0xbb, 0xa6, 0x8a, 0x6e, 0xfb, 0xde, 0x90,
    0xb3, 0xde, 0x35, 0xb8, 0xe5, 0x46, 0xcc, 0xed, 0xc5, 0xdb, 0xb7, 0xa2, 0xab, 0x74, 0x7c, 0xf6,
    0xf5, 0x84, 0x0b, 0x81, 0x77, 0x30, 0x91, 0xd5, 0xed, 0x7b, 0xb5, 0xb6, 0x2c, 0x69, 0xaa, 0x68,
    0x88, 0x49, 0xa9, 0x48, 0xce, 0x99, 0xe3, 0xa4, 0x24, 0xd8, 0x69, 0xa5, 0x16, 0xef, 0x35, 0xb7,
    0xc8, 0xd0, 0x41, 0xa5, 0x7e, 0x4b, 0x6f, 0x5d, 0x09, 0xbb, 0xa6, 0x8a, 0x6e, 0xfb, 0xde, 0x90,
    0xb3, 0xde, 0x35, 0xb8, 0xe5, 0x46, 0xcc, 0xed, 0xc5, 0xdb, 0xb7, 0xa2, 0xab, 0x74, 0x7c, 0xf6,
    0xf5, 0x84, 0x0b, 0x81, 0x77, 0x30, 0x91, 0xd5, 0xed, 0x7b, 0xb5, 0xb6, 0x2c, 0x69, 0xaa, 0x68,
    0x88, 0x49, 0xa9, 0x48, 0xce, 0x99, 0xe3, 0xa4, 0x24, 0xd8, 0x69, 0xa5, 0x16, 0xef, 0x35, 0xb7,
    0xc8, 0xd0, 0x41, 0xa5, 0x7e, 0x4b, 0x6f, 0x5d, 0x09, 0xbb, 0xa6, 0x8a, 0x6e, 0xfb, 0xde, 0x90,
    0xb3, 0xde, 0x35, 0xb8, 0xe5, 0x46, 0xcc, 0xed, 0xc5, 0xdb, 0xb7, 0xa2, 0xab, 0x74, 0x7c, 0xf6,
    0xf5, 0x84, 0x0b, 0x81, 0x77, 0x30, 0x91, 0xd5, 0xed, 0x7b, 0xb5, 0xb6, 0x2c, 0x69, 0xaa, 0x68,
    0x88, 0x49, 0xa9, 0x48, 0xce, 0x99, 0xe3, 0xa4, 0x24, 0xd8, 0x69, 0xa5, 0x16, 0xef, 0x35, 0xb7,
};
// Expected from encrypting with the public key, then fed to the decryption, so either direction
// can fail independently of the other's output.
constexpr u8 crypto_selftest_rsa_c[] = {
    0x55, 0xf9, 0xf8, 0xe5, 0x6e, 0xb0, 0x42, 0xd9, 0xd0, 0xfa, 0xe9, 0xa6, 0xaa, 0x44, 0x13, 0xff,
    0x93, 0xa7, 0xcd, 0x71, 0x89, 0x4d, 0x6d, 0xd0, 0x7f, 0x0e, 0xd1, 0x6f, 0x7d, 0xf5, 0x4d, 0x2c,
    0x27, 0xb6, 0x8d, 0x0d, 0x55, 0xde, 0xc3, 0xf1, 0xfe, 0x3d, 0x13, 0x77, 0x2d, 0xf4, 0xe3, 0x70,
    0xad, 0xc3, 0xcd, 0x7b, 0xe2, 0xf9, 0x50, 0x50, 0x91, 0xdb, 0x9f, 0x30, 0x4c, 0x7b, 0xf4, 0x77,
    0xc8, 0x77, 0xaf, 0x65, 0xd6, 0x1e, 0x2c, 0xa7, 0x3a, 0x61, 0x6e, 0x00, 0x69, 0xc3, 0xc4, 0x5d,
    0x20, 0xb1, 0x65, 0xed, 0x16, 0x43, 0xb8, 0x77, 0xd6, 0x1c, 0xe0, 0xf9, 0x6b, 0x64, 0x8a, 0xd0,
    0x98, 0xa1, 0xb7, 0x43, 0x27, 0x4f, 0x45, 0x86, 0x87, 0xb8, 0xe6, 0x57, 0x2d, 0x41, 0xfb, 0xef,
    0x31, 0xb2, 0x0a, 0x63, 0xd6, 0x17, 0xe3, 0xb8, 0x2a, 0x04, 0x70, 0x14, 0x8c, 0xc5, 0xce, 0x6f,
    0xaf, 0x8b, 0x24, 0x4f, 0xc5, 0xa5, 0x8f, 0x3f, 0x67, 0xf1, 0xe3, 0x60, 0x21, 0x70, 0xc1, 0x0a,
    0x86, 0xbf, 0xdc, 0xd3, 0x98, 0x4e, 0x56, 0xa7, 0x67, 0x4a, 0xa4, 0xb4, 0xa9, 0x46, 0x7f, 0x4c,
    0x9e, 0x92, 0x84, 0xca, 0x81, 0xf5, 0x4f, 0x81, 0xc9, 0x97, 0x5a, 0x8a, 0x50, 0x71, 0x74, 0x45,
    0xcd, 0xa3, 0xde, 0x09, 0x93, 0xbe, 0x5b, 0xfb, 0x72, 0x0e, 0x6d, 0x8b, 0x38, 0xa9, 0xb4, 0x79,
    0x5f, 0xdb, 0xc1, 0x90, 0xa0, 0xd3, 0x0f, 0x5f, 0x16, 0x33, 0x96, 0xf1, 0x1c, 0x70, 0x9a, 0x85,
    0x27, 0x9f, 0xf6, 0xd9, 0x43, 0x85, 0x7c, 0xc4, 0xed, 0x0f, 0x0c, 0xf3, 0xda, 0xc7, 0x6d, 0xbe,
    0x8a, 0xc2, 0xcb, 0x7c, 0x9f, 0x26, 0xa1, 0x43, 0xb8, 0x1d, 0xda, 0x32, 0x54, 0xd7, 0xff, 0xcb,
    0x76, 0xe5, 0x96, 0x78, 0xf9, 0xc2, 0x9d, 0x15, 0x76, 0x21, 0x49, 0xdd, 0x4b, 0x5b, 0xce, 0x13,
};
constexpr u8 crypto_selftest_rsa_digest[] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad,
};
// A signature with this padding scheme is deterministic: the same key and digest give the same
// bytes, so it can be compared with a stored answer.
constexpr u8 crypto_selftest_rsa_sig[] = {
    0x33, 0x18, 0xf2, 0x79, 0xb1, 0x35, 0xc2, 0x31, 0xf0, 0xee, 0x1a, 0xba, 0x76, 0x36, 0xa4, 0x5a,
    0xf4, 0x0d, 0x5f, 0xdf, 0x2c, 0xbd, 0xf2, 0x91, 0x8d, 0x9e, 0xb7, 0x82, 0x71, 0x7c, 0xc5, 0xfe,
    0xc9, 0x15, 0xc2, 0x85, 0xee, 0x35, 0x7a, 0x55, 0xd2, 0x0a, 0x81, 0x96, 0x02, 0x86, 0x9d, 0x8a,
    0x8a, 0x35, 0x64, 0x81, 0xb7, 0xa0, 0xba, 0x94, 0x6f, 0x92, 0xc2, 0xeb, 0x14, 0x34, 0x9a, 0xea,
    0xa8, 0xed, 0x35, 0x3d, 0x81, 0xb1, 0xff, 0xfa, 0xad, 0x1e, 0xff, 0x82, 0x36, 0xb9, 0x9c, 0xc2,
    0x16, 0x04, 0x7a, 0x01, 0x05, 0x71, 0x8b, 0x53, 0xa8, 0x70, 0x46, 0x35, 0x5a, 0xc9, 0x06, 0xf3,
    0x5f, 0x97, 0x78, 0x4f, 0xdf, 0x4d, 0xd7, 0x72, 0x40, 0x16, 0x20, 0x06, 0x94, 0x6d, 0x0c, 0x96,
    0x97, 0x85, 0xc0, 0x29, 0x1c, 0xf7, 0xd7, 0xb3, 0xb6, 0x8f, 0x17, 0x1c, 0xeb, 0xf4, 0x6c, 0x99,
    0xba, 0x96, 0x0f, 0x77, 0x08, 0x54, 0x70, 0xd2, 0x88, 0x8c, 0x9e, 0xdb, 0xf0, 0xe2, 0xe1, 0x44,
    0x3e, 0x17, 0xda, 0x25, 0xfc, 0x45, 0xc4, 0xe4, 0x08, 0x03, 0xad, 0x8c, 0xcf, 0x17, 0x64, 0xe5,
    0xd0, 0xd0, 0x39, 0x86, 0x2c, 0x91, 0x25, 0xb0, 0x05, 0xf6, 0x6a, 0x84, 0x07, 0xf6, 0xe9, 0x3d,
    0xd3, 0x4a, 0x8e, 0x3c, 0xe2, 0x3d, 0x97, 0xa6, 0xc4, 0xf1, 0xc3, 0x70, 0xc4, 0x28, 0x7d, 0x2e,
    0x26, 0x0e, 0x8d, 0x9e, 0x0a, 0xbc, 0x8f, 0x74, 0x6f, 0x8f, 0xed, 0x47, 0x10, 0xb3, 0x0e, 0xba,
    0x36, 0x60, 0x10, 0xa2, 0x5b, 0x0b, 0x79, 0x3a, 0xb1, 0x5e, 0x0c, 0x9f, 0x34, 0xfb, 0xd0, 0x17,
    0x93, 0x77, 0x53, 0xbd, 0x7c, 0xdc, 0x93, 0x08, 0x39, 0x63, 0x5c, 0x18, 0x1f, 0xaa, 0xa0, 0x7c,
    0xb9, 0x8a, 0x38, 0x26, 0xab, 0x67, 0x57, 0xa8, 0x2f, 0xf3, 0x70, 0xe4, 0x0b, 0x25, 0x6d, 0x07,
};
// mpi_print(GCRYMPI_FMT_HEX) of the 40 bytes 01 02 ... 28.
constexpr char crypto_selftest_mpi_hex[] = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728";

// Runs one operation, chosen by op, on a fresh request and demands exactly the wlen bytes at want.
// Any allocation failure, error code or differing byte gives false.
bool crypto_selftest_rsa_op(crypto_akcipher* tfm, int (*op)(akcipher_request*), const u8* src, unsigned slen,
                            const u8* want, unsigned wlen)
{
    // The algorithm keeps its per-request state directly behind the request, so the size it asks
    // for is added to the allocation.
    akcipher_request* req =
        static_cast<akcipher_request*>(kzalloc(sizeof(akcipher_request) + crypto_akcipher_reqsize(tfm), GFP_KERNEL));
    // A scatterlist describes memory by page, so the constant tables, which are part of the kernel
    // image, are copied to the heap and not mapped themselves.
    u8* in = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
    u8* out = static_cast<u8*>(kzalloc(wlen, GFP_KERNEL));
    bool ok = false;
    if (req && in && out) {
        memcpy(in, src, slen);
        scatterlist sin, sout;
        sg_init_one(&sin, in, slen);
        sg_init_one(&sout, out, wlen);
        akcipher_request_set_tfm(req, tfm);
        // No completion callback is set, so the operation has to finish before it returns; a
        // status such as "in progress" is not 0 and counts as a failure.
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
    // The steps depend on their order: the public key must be set before the size query and the
    // encryption, and the private key before the decryption. A 2048-bit modulus gives the largest
    // output of 2048 / 8 = 256 bytes.
    bool ok = crypto_akcipher_set_pub_key(rsa, crypto_selftest_rsa_pub, sizeof crypto_selftest_rsa_pub) == 0 &&
              crypto_akcipher_maxsize(rsa) == 256 &&
              crypto_selftest_rsa_op(rsa, crypto_akcipher_encrypt, crypto_selftest_rsa_m, 256, crypto_selftest_rsa_c,
                                     256) &&
              crypto_akcipher_set_priv_key(rsa, crypto_selftest_rsa_priv, sizeof crypto_selftest_rsa_priv) == 0 &&
              crypto_selftest_rsa_op(rsa, crypto_akcipher_decrypt, crypto_selftest_rsa_c, 256, crypto_selftest_rsa_m,
                                     256);
    crypto_free_akcipher(rsa);
    // Names a template, so this lookup builds an instance around rsa. The template pads and
    // prefixes the 32-byte digest to the modulus size before the private key operation, which is
    // why 32 bytes in give 256 out.
    crypto_akcipher* pad = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
    if (IS_ERR(pad))
        return false;
    // The keys set on the rsa transform do not carry over; this is a separate transform and needs
    // its own.
    ok = ok && crypto_akcipher_set_priv_key(pad, crypto_selftest_rsa_priv, sizeof crypto_selftest_rsa_priv) == 0 &&
         crypto_selftest_rsa_op(pad, crypto_akcipher_sign, crypto_selftest_rsa_digest, 32, crypto_selftest_rsa_sig, 256);
    crypto_free_akcipher(pad);
    return ok;
}

// Import, export and print of a 40-byte number.
bool crypto_selftest_mpi()
{
    u8 raw[40];
    // Each byte differs from the others, so a swap of bytes or words on import or export cannot go
    // unseen.
    for (unsigned i = 0; i < sizeof raw; ++i)
        raw[i] = u8(i + 1);
    mpi* a = mpi_read_raw_data(raw, sizeof raw);
    if (!a)
        return false;
    u8 out[48] = {};
    unsigned nbytes = 0;
    // Starts as 1 so that the 0 expected for a positive number must have been written by
    // mpi_read_buffer.
    int sign = 1;
    unsigned char text[100];
    size_t written = 0;
    // 40 bytes are 320 bits, and the top byte 0x01 has seven leading zero bits, which leaves 313.
    // The 48-byte buffer is larger than needed, so nbytes must come back as 40. The printed length
    // counts the terminating NUL: 80 digits and 1 make the 81 bytes of crypto_selftest_mpi_hex.
    bool ok = mpi_get_nbits(a) == 313 && mpi_read_buffer(a, out, sizeof out, &nbytes, &sign) == 0 &&
              nbytes == sizeof raw && sign == 0 && !memcmp(out, raw, sizeof raw) &&
              mpi_print(MPI_PRINT_HEX, text, sizeof text, &written, a) == 0 &&
              written == sizeof crypto_selftest_mpi_hex && !memcmp(text, crypto_selftest_mpi_hex, written);
    mpi_free(a);
    return ok;
}

// One of the host's answers: the stream the named algorithm makes of the
// input (compress) or that it decodes to the input.
struct crypto_selftest_answer {
    const char* name;
    // Gives the direction: true makes stream the expected output for the common input, false makes
    // it the source that must decode to that input.
    bool compress;
    const u8* stream;
    unsigned len;
};

// The lzo-rle stream is used both ways, while lzo decodes one stream and must produce another. For
// deflate and zstd only decoding is compared here; zstd output has its own check in
// crypto_selftest_zstd_strategies.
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
    // The kind and its mask matter because the same names are also registered as scomp algorithms;
    // only the compression kind may be found here.
    crypto_tfm* tfm = crypto_alloc_base(a.name, ALG_KIND_COMPRESS, ALG_KIND_MASK);
    if (IS_ERR(tfm))
        return false;
    const u8* src = a.compress ? input : a.stream;
    const unsigned slen = a.compress ? unsigned(CRYPTO_SELFTEST_INPUT_SIZE) : a.len;
    const u8* expect = a.compress ? a.stream : input;
    const unsigned expect_len = a.compress ? a.len : unsigned(CRYPTO_SELFTEST_INPUT_SIZE);
    // 64 bytes more than the answer needs, so output that is somewhat too long shows as a wrong
    // length and not merely as a lack of room. dlen goes in as this capacity and comes back as the
    // length produced.
    unsigned dlen = expect_len + 64;
    u8* dst = static_cast<u8*>(kmalloc(dlen, GFP_KERNEL));
    // The length is compared before the bytes, so memcmp reads only what the call has produced.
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
    // The input is generated on the board and not stored; it has to match what the host
    // compressed, byte for byte.
    crypto_selftest_input(input);
    bool ok = true;
    // After the first failure ok stays false and the remaining answers are skipped.
    for (const crypto_selftest_answer& a : crypto_selftest_answers)
        if (a.compress == compress)
            ok = ok && crypto_selftest_comp(a, input);
    kfree(input);
    return ok;
}

// One strategy's frame of the longer input through the Zstandard interface,
// in a context sized by its bound: the host's size and CRC-32, and it
// decodes to the input.
bool crypto_selftest_zstd_strategy(int strategy, const u8* input, u8* frame, u8* back, zstd_dctx* dctx)
{
    constexpr size_t size = CRYPTO_SELFTEST_ZSTD_INPUT_SIZE;
    // Starts from the level's parameters for this input size and replaces the strategy alone, so
    // the window and table sizes are the same for every strategy.
    zstd_parameters p = zstd_get_params(CRYPTO_SELFTEST_ZSTD_LEVEL, size);
    p.cParams.strategy = zstd_strategy(strategy);
    // Worked out after the strategy has been replaced, because the strategies need different
    // amounts of workspace. A bound that is too small would show as a failure here.
    const size_t wsize = zstd_cctx_workspace_bound(&p.cParams);
    void* ws = vmalloc(wsize);
    zstd_cctx* cctx = zstd_init_cctx(ws, wsize);
    const size_t n = cctx ? zstd_compress_cctx(cctx, frame, zstd_compress_bound(size), input, size, &p) : 0;
    // The context lives inside this workspace and is dead from here on; the tests below compare
    // cctx with null but do not follow it. The compressed frame is in a buffer of its own.
    vfree(ws);
    if (!cctx || zstd_is_error(n))
        return false;
    // The table starts with the fast strategy, so subtracting ZSTD_fast turns a strategy number
    // into an index from 0.
    const crypto_selftest_zstd_answer& a = crypto_selftest_zstd_frames[strategy - ZSTD_fast];
    // Starting from all ones and inverting the result gives the usual CRC-32, as common host tools
    // compute it.
    const u32 crc = ~crc32_le(~0u, frame, n);
    if (n != a.size || crc != a.crc) {
        // Prints what the board produced, so that it can be set beside the host's values in the
        // table.
        pr_info("crypto_selftest: zstd strategy %d: frame of %zu bytes, crc %08x\n", strategy, n, crc);
        return false;
    }
    // The size and checksum compare the frame with the host's; decoding it also shows that the
    // board can read back its own output.
    return zstd_decompress_dctx(dctx, back, size, frame, n) == size && !memcmp(back, input, size);
}

// Every strategy, fast to btultra2, with level 19's parameters.
bool crypto_selftest_zstd_strategies()
{
    constexpr size_t size = CRYPTO_SELFTEST_ZSTD_INPUT_SIZE;
    const size_t dsize = zstd_dctx_workspace_bound();
    u8* input = static_cast<u8*>(vmalloc(size));
    // Sized by the compression bound, the same value that crypto_selftest_zstd_strategy passes as
    // the frame's capacity, so even input that does not shrink fits.
    u8* frame = static_cast<u8*>(vmalloc(zstd_compress_bound(size)));
    u8* back = static_cast<u8*>(vmalloc(size));
    void* dws = vmalloc(dsize);
    // One decompression context is shared by the rounds, while each strategy gets a compression
    // context of its own.
    zstd_dctx* dctx = zstd_init_dctx(dws, dsize);
    bool ok = input && frame && back && dctx;
    if (ok)
        crypto_selftest_words(input, size);
    // Stops at the first strategy that fails; that strategy's line on the console tells which one
    // it was when the frame differed.
    for (int strategy = ZSTD_fast; ok && strategy <= ZSTD_btultra2; ++strategy)
        ok = crypto_selftest_zstd_strategy(strategy, input, frame, back, dctx);
    vfree(dws);
    vfree(back);
    vfree(frame);
    vfree(input);
    return ok;
}

bool crypto_selftest_param(const char* name, u16 perm)
{
    // Walks the linker's table of kernel parameters. The first entry with the name decides: both
    // the mode and the boolean operations must match, and a name that is not found gives false.
    for (const kernel_param* kp = __start___param; kp && kp < __stop___param; ++kp)
        if (!strcmp(kp->name, name))
            return kp->perm == perm && kp->ops == &param_ops_bool;
    return false;
}

// ---- Ciphers, modes and AEADs on the board's byte order ---------------------

// How a case is run: an AEAD, a symmetric cipher, a keyed hash, or an AEAD
// whose key is the encrypt-then-MAC blob of key (hash key | cipher key).
enum : u8 {
    CRYPTO_SELFTEST_AEAD,
    CRYPTO_SELFTEST_SKCIPHER,
    CRYPTO_SELFTEST_SHASH,
    CRYPTO_SELFTEST_AUTHENC,
    CRYPTO_SELFTEST_CIPHER,  // one block each way, in place
};

// A case made by tools/crypto-selftest-cases: offsets and lengths into
// crypto_selftest_data.
struct crypto_selftest_case {
    // The algorithm's name as looked up, template parameters included.
    const char* alg;
    u8 kind;
    u8 authsize;
    // Length of the cipher key at the end of the key bytes; read for the encrypt-then-MAC kind
    // only.
    u16 enckeylen;
    // Pairs of offset and length. They are trusted as generated: crypto_selftest_oracle_cases adds
    // the offsets to the data's start without checking them.
    u32 key, keylen, iv, ivlen, assoc, assoclen, in, inlen, out, outlen;
};

#include "crypto_selftest_cases.h"

// One case with its bytes.
struct crypto_selftest_bytes {
    // The common form of a generated case and a decoded published vector. The pointers are
    // borrowed, from crypto_selftest_data or from the pool in crypto_selftest_vectors, and that
    // memory must stay in place while the case runs.
    const char* alg;
    u8 kind;
    u8 authsize;
    u16 enckeylen;
    const u8* key;
    unsigned keylen;
    const u8* iv;
    unsigned ivlen;
    const u8* assoc;
    unsigned assoclen;
    const u8* in;
    unsigned inlen;
    const u8* out;
    unsigned outlen;
};

// Upper limit for the raw key of an encrypt-then-MAC case. crypto_selftest_aead sizes its blob as
// this plus the 8 header bytes, and crypto_selftest_key copies without a check, so a longer
// generated key needs a larger value here.
constexpr unsigned CRYPTO_SELFTEST_MAX_KEY = 80;

// The data over a two-entry list cut at split (one entry when it cuts
// nothing).
void crypto_selftest_sg(scatterlist* sg, u8* buf, unsigned len, unsigned split)
{
    // Avoids a list with an empty entry. A length of 20 with split 7 gives entries of 7 and 13
    // bytes, while split 0 or 20 and above gives one entry of 20.
    if (split == 0 || split >= len) {
        sg_init_one(sg, buf, len);
        return;
    }
    // Clears both entries and marks the second as the end of the list; sg_set_buf then fills them
    // without disturbing that mark.
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], buf, split);
    sg_set_buf(&sg[1], buf + split, len - split);
}

// The key as given to setkey: an encrypt-then-MAC case gets its blob, with
// the header's fields in the board's order.
const u8* crypto_selftest_key(const crypto_selftest_bytes& c, u8* blob, unsigned* keylen)
{
    *keylen = c.keylen;
    // Other kinds use the key where it lies; blob is left unwritten for them.
    if (c.kind != CRYPTO_SELFTEST_AUTHENC)
        return c.key;
    // The attribute's length of 8 covers its own 4-byte header and the 4-byte parameter. The
    // header fields are in the board's order, but the parameter is big-endian on every machine.
    rtattr rta = {.rta_len = 8, .rta_type = CRYPTO_AUTHENC_KEYA_PARAM};
    be32 enckeylen = cpu_to_be32(c.enckeylen);
    memcpy(blob, &rta, sizeof rta);
    memcpy(blob + 4, &enckeylen, sizeof enckeylen);
    // The hash key and the cipher key follow as one run, and enckeylen tells where to cut it. A
    // 16-byte hash key with a 20-byte cipher key gives 36 key bytes, enckeylen 20 and a blob of 44
    // bytes.
    memcpy(blob + 8, c.key, c.keylen);
    *keylen = c.keylen + 8;
    return blob;
}

// Encrypts in place, decrypts back, and refuses a flipped tag bit.
bool crypto_selftest_aead(const crypto_selftest_bytes& c, unsigned split)
{
    crypto_aead* tfm = crypto_alloc_aead(c.alg, 0, 0);
    if (IS_ERR(tfm))
        return false;
    u8 blob[CRYPTO_SELFTEST_MAX_KEY + 8];
    unsigned keylen;
    const u8* key = crypto_selftest_key(c, blob, &keylen);
    // Room for the associated data and the longer of the two texts: out is the ciphertext with its
    // tag. The same size is used when encrypting in place, so that the tag has somewhere to go.
    unsigned total = c.assoclen + c.outlen;
    // The extra byte keeps the allocation from being empty when a case has neither associated data
    // nor output.
    u8* buf = static_cast<u8*>(kmalloc(total + 1, GFP_KERNEL));
    aead_request* req = aead_request_alloc(tfm, GFP_KERNEL);
    // The transform needs its key and tag length before the first request; the loop below does not
    // start unless both were accepted.
    bool ok = buf && req && crypto_aead_setkey(tfm, key, keylen) == 0 &&
              crypto_aead_setauthsize(tfm, c.authsize) == 0;
    scatterlist sg[2];
    u8 iv[16];
    // Step 0 encrypts, step 1 decrypts the expected output and step 2 decrypts it again after one
    // bit has been changed. Decryption starts from the stored answer and not from step 0's result.
    for (int step = 0; ok && step < 3; ++step) {
        // The buffer is rebuilt for each step, because the operation works in place and has
        // overwritten it.
        memcpy(buf, c.assoc, c.assoclen);
        memcpy(buf + c.assoclen, step ? c.out : c.in, step ? c.outlen : c.inlen);
        // The last byte belongs to the tag when there is one. Flipping its lowest bit is the
        // smallest change that authentication has to notice.
        if (step == 2)
            buf[total - 1] ^= 1;
        // A fresh copy each time, since the cipher may update the IV it is given. The buffer holds
        // 16 bytes, which is the longest IV a case may have.
        memcpy(iv, c.iv, c.ivlen);
        crypto_selftest_sg(sg, buf, total, split);
        aead_request_set_callback(req, 0, nullptr, nullptr);
        // The length excludes the associated data. When encrypting it is the plaintext alone, when
        // decrypting it includes the tag: the first GCM vector passes 16 and then 32.
        aead_request_set_crypt(req, sg, sg, step ? c.outlen : c.inlen, iv);
        aead_request_set_ad(req, c.assoclen);
        int err = step ? crypto_aead_decrypt(req) : crypto_aead_encrypt(req);
        if (step == 0)
            ok = !err && !memcmp(buf + c.assoclen, c.out, c.outlen);
        else if (step == 1)
            ok = !err && !memcmp(buf + c.assoclen, c.in, c.inlen);
        else
            ok = c.authsize ? err == -EBADMSG : !err;
    }
    aead_request_free(req);
    kfree(buf);
    crypto_free_aead(tfm);
    // The blob may hold key bytes. memzero_explicit is used because a plain memset of a local that
    // is not read again may be dropped by the compiler.
    memzero_explicit(blob, sizeof blob);
    return ok;
}

bool crypto_selftest_skcipher(const crypto_selftest_bytes& c, unsigned split)
{
    crypto_skcipher* tfm = crypto_alloc_skcipher(c.alg, 0, 0);
    if (IS_ERR(tfm))
        return false;
    u8* buf = static_cast<u8*>(kmalloc(c.inlen + 1, GFP_KERNEL));
    skcipher_request* req = skcipher_request_alloc(tfm, GFP_KERNEL);
    // Unlike the AEAD case, the key goes in as it stands, including any nonce that a template such
    // as rfc3686 expects at its end.
    bool ok = buf && req && crypto_skcipher_setkey(tfm, c.key, c.keylen) == 0;
    if (ok) {
        u8 iv[16];
        scatterlist sg[2];
        // Works on heap copies, because the encryption is in place and the case's own bytes must
        // stay intact; the IV is copied for the same reason.
        memcpy(buf, c.in, c.inlen);
        memcpy(iv, c.iv, c.ivlen);
        crypto_selftest_sg(sg, buf, c.inlen, split);
        skcipher_request_set_callback(req, 0, nullptr, nullptr);
        skcipher_request_set_crypt(req, sg, sg, c.inlen, iv);
        // Only the encryption is run. The comparison covers outlen bytes, which for these ciphers
        // is the same as inlen.
        ok = crypto_skcipher_encrypt(req) == 0 && !memcmp(buf, c.out, c.outlen);
    }
    skcipher_request_free(req);
    kfree(buf);
    crypto_free_skcipher(tfm);
    return ok;
}

// The digest of the data fed in two updates cut at split.
bool crypto_selftest_shash(const crypto_selftest_bytes& c, unsigned split)
{
    crypto_shash* tfm = crypto_alloc_shash(c.alg, 0, 0);
    if (IS_ERR(tfm))
        return false;
    // The descriptor with its room for any hash's state is large, so it is taken from the heap in
    // spite of its type's name.
    auto* d = static_cast<shash_desc_on_stack*>(kzalloc(sizeof(shash_desc_on_stack), GFP_KERNEL));
    bool ok = d && crypto_shash_setkey(tfm, c.key, c.keylen) == 0;
    if (ok) {
        // Cases of this kind must name a hash with a 16-byte digest, the size of this buffer; the
        // expected length is compared with it as well.
        u8 digest[16];
        // Held within the data, so a cut past the end makes the second update empty, just as split
        // 0 makes the first one empty. Both must leave the digest unchanged.
        split = split > c.inlen ? c.inlen : split;
        d->desc.tfm = tfm;
        ok = crypto_shash_init(&d->desc) == 0 && crypto_shash_update(&d->desc, c.in, split) == 0 &&
             crypto_shash_update(&d->desc, c.in + split, c.inlen - split) == 0 &&
             crypto_shash_final(&d->desc, digest) == 0 && c.outlen == sizeof digest &&
             !memcmp(digest, c.out, sizeof digest);
    }
    // Cleared before it is freed, because the hash state is derived from the key.
    kfree_sensitive(d);
    crypto_free_shash(tfm);
    return ok;
}

bool crypto_selftest_cipher(const crypto_selftest_bytes& c)
{
    crypto_tfm* tfm = crypto_alloc_cipher(c.alg, 0, 0);
    if (IS_ERR(tfm))
        return false;
    u8 block[16];
    // Only full 16-byte inputs are accepted, so the copies and comparisons below stay inside
    // block.
    bool ok = c.inlen == sizeof block && crypto_cipher_setkey(tfm, c.key, c.keylen) == 0;
    if (ok) {
        memcpy(block, c.in, sizeof block);
        // The source and destination are the same block, which the front end has to allow on both
        // its direct path and its bounce path.
        crypto_cipher_encrypt_one(tfm, block, block);
        ok = !memcmp(block, c.out, sizeof block);
        // Decrypts what the encryption left in block, so a wrong ciphertext spoils this half too;
        // ok keeps the first result either way.
        crypto_cipher_decrypt_one(tfm, block, block);
        ok = ok && !memcmp(block, c.in, sizeof block);
    }
    crypto_free_tfm(tfm);
    return ok;
}

bool crypto_selftest_run(const crypto_selftest_bytes& c, unsigned split)
{
    bool ok;
    switch (c.kind) {
    case CRYPTO_SELFTEST_CIPHER:
        ok = crypto_selftest_cipher(c);
        break;
    case CRYPTO_SELFTEST_SKCIPHER:
        ok = crypto_selftest_skcipher(c, split);
        break;
    case CRYPTO_SELFTEST_SHASH:
        ok = crypto_selftest_shash(c, split);
        break;
    // Takes both the plain AEAD kind and the encrypt-then-MAC kind. They differ only in how
    // crypto_selftest_key prepares the key.
    default:
        ok = crypto_selftest_aead(c, split);
        break;
    }
    // Names the algorithm on the console, since a single TAP line stands for a whole table of
    // cases.
    if (!ok)
        pr_info("crypto_selftest: %s: wrong answer\n", c.alg);
    return ok;
}

// A published vector, in hex.
struct crypto_selftest_vector {
    // There is no field for the cipher key's length, and crypto_selftest_vectors sets it to 0, so
    // encrypt-then-MAC cases cannot be written in this form.
    const char* alg;
    u8 kind;
    u8 authsize;
    const char* key;
    const char* iv;
    const char* assoc;
    const char* in;
    const char* out;
};

// FIPS 197 appendix C, SP 800-38A F.5.1, RFC 3686 vectors 1 and 2.
const crypto_selftest_vector crypto_selftest_cipher_vectors[] = {
    {"aes", CRYPTO_SELFTEST_CIPHER, 0, "000102030405060708090a0b0c0d0e0f", "", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes", CRYPTO_SELFTEST_CIPHER, 0, "000102030405060708090a0b0c0d0e0f1011121314151617", "", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"aes", CRYPTO_SELFTEST_CIPHER, 0, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "", "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"ctr(aes)", CRYPTO_SELFTEST_SKCIPHER, 0, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"rfc3686(ctr(aes))", CRYPTO_SELFTEST_SKCIPHER, 0, "ae6852f8121067cc4bf7a5765577f39e00000030", "0000000000000000",
     "", "53696e676c6520626c6f636b206d7367", "e4095d4fb7a7b3792d6175a3261311b8"},
    {"rfc3686(ctr(aes))", CRYPTO_SELFTEST_SKCIPHER, 0, "7e24067817fae0d743d6ce1f32539163006cb6db", "c0543b59da48d90b",
     "", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
};

// The published GCM test cases 2 to 4 and the GHASH of case 2.
const crypto_selftest_vector crypto_selftest_gcm_vectors[] = {
    {"gcm(aes)", CRYPTO_SELFTEST_AEAD, 16, "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"gcm(aes)", CRYPTO_SELFTEST_AEAD, 16, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
    {"gcm(aes)", CRYPTO_SELFTEST_AEAD, 16, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
    {"ghash", CRYPTO_SELFTEST_SHASH, 0, "66e94bd4ef8a2c3b884cfa59ca342b2e", "", "",
     "0388dace60b6a392f328c2b971b2fe7800000000000000000000000000000080", "f38cbb1ad69223dcc3457ae5b6b0f885"},
};

// RFC 3610 packet vectors 1 to 3.
const crypto_selftest_vector crypto_selftest_ccm_vectors[] = {
    {"ccm(aes)", CRYPTO_SELFTEST_AEAD, 8, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "0100000003020100a0a1a2a3a4a50000",
     "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
    {"ccm(aes)", CRYPTO_SELFTEST_AEAD, 8, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "0100000004030201a0a1a2a3a4a50000",
     "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
    {"ccm(aes)", CRYPTO_SELFTEST_AEAD, 8, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "0100000005040302a0a1a2a3a4a50000",
     "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
};

// Decodes one hex field into pool at *used; null when it does not fit.
const u8* crypto_selftest_unhex(const char* hex, u8* pool, unsigned size, unsigned* used, unsigned* len)
{
    // Two digits make a byte. The room left in the pool is checked before anything is written, and
    // a character that is not a hex digit makes hex2bin fail; both give null.
    unsigned n = unsigned(strlen(hex)) / 2;
    if (*used + n > size || hex2bin(pool + *used, hex, n))
        return nullptr;
    // Taken before *used moves on. The five fields of a vector thus lie one after another in the
    // pool without overlapping.
    const u8* p = pool + *used;
    *used += n;
    *len = n;
    return p;
}

// N is deduced from the table, so a vector can be added without touching a count. The run stops at
// the first vector that fails.
template <size_t N>
bool crypto_selftest_vectors(const crypto_selftest_vector (&vectors)[N])
{
    // Has to hold all fields of one vector together, decoded; a vector that needs more fails in
    // crypto_selftest_unhex.
    constexpr unsigned size = 1024;
    u8* pool = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    bool ok = pool;
    for (size_t i = 0; ok && i < N; ++i) {
        const crypto_selftest_vector& v = vectors[i];
        crypto_selftest_bytes c = {.alg = v.alg, .kind = v.kind, .authsize = v.authsize, .enckeylen = 0};
        // Starts again at 0 for each vector, reusing the pool. The bytes of the vector before are
        // overwritten, which is fine because its run has finished.
        unsigned used = 0;
        c.key = crypto_selftest_unhex(v.key, pool, size, &used, &c.keylen);
        c.iv = crypto_selftest_unhex(v.iv, pool, size, &used, &c.ivlen);
        c.assoc = crypto_selftest_unhex(v.assoc, pool, size, &used, &c.assoclen);
        c.in = crypto_selftest_unhex(v.in, pool, size, &used, &c.inlen);
        c.out = crypto_selftest_unhex(v.out, pool, size, &used, &c.outlen);
        // The cut moves by 7 bytes per vector, and the first vector runs uncut. The third GCM
        // vector has 20 bytes of associated data and 76 of output, and its cut at 14 falls inside
        // the associated data, giving entries of 14 and 82 bytes.
        ok = c.key && c.iv && c.assoc && c.in && c.out && crypto_selftest_run(c, unsigned(i * 7));
    }
    kfree(pool);
    return ok;
}

// The instances the cases built, as /proc/crypto lists them.
bool crypto_selftest_instances_listed()
{
    // Whole lines, from the label to the newline, because one driver name can be part of another:
    // the gcm_base name also occurs inside the rfc4106 and rfc4543 ones and would otherwise be
    // found there.
    static const char* const drivers[] = {
        "driver       : gcm_base(ctr(aes-generic),ghash-generic)\n",
        "driver       : rfc4106(gcm_base(ctr(aes-generic),ghash-generic))\n",
        "driver       : rfc4543(gcm_base(ctr(aes-generic),ghash-generic))\n",
        "driver       : ccm_base(ctr(aes-generic),cbcmac(aes-generic))\n",
        "driver       : rfc4309(ccm_base(ctr(aes-generic),cbcmac(aes-generic)))\n",
        "driver       : rfc3686(ctr(aes-generic))\n",
        "driver       : authenc(cbcmac(aes-generic),ctr(aes-generic))\n",
        "driver       : authencesn(cbcmac(aes-generic),ctr(aes-generic))\n",
    };
    // Four times the size used by crypto_selftest_proc, since the listing now holds the instances
    // as well as the built-in records.
    constexpr size_t size = 65536;
    char* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    bool ok = buf && crypto_selftest_render(buf, size);
    // Instances stay registered after their transforms are freed, so those built by the earlier
    // vector and oracle checks can still be found. A null or unfinished buffer has made ok false,
    // and strstr is then not called.
    for (const char* d : drivers)
        ok = ok && strstr(buf, d);
    kfree(buf);
    return ok;
}

// Every oracle-made case, each over a list cut at a different place.
bool crypto_selftest_oracle_cases()
{
    const u8* d = crypto_selftest_data;
    bool ok = true;
    unsigned i = 0;
    for (const crypto_selftest_case& k : crypto_selftest_cases) {
        crypto_selftest_bytes c = {k.alg,        k.kind,       k.authsize,   k.enckeylen, d + k.key,
                                   k.keylen,     d + k.iv,     k.ivlen,      d + k.assoc, k.assoclen,
                                   d + k.in,     k.inlen,      d + k.out,    k.outlen};
        // The run stands before ok, so every case is run and every failing name printed even after
        // a failure. The cuts go 0, 37, 74, 111, 148, 185, 11 and so on; as 211 is prime, 211
        // cases pass before one repeats.
        ok = crypto_selftest_run(c, (i++ * 37) % 211) && ok;
    }
    // Tells how many cases the generated table really held, which the single TAP line does not.
    pr_info("crypto_selftest: %u oracle cases\n", i);
    return ok;
}

// BLAKE2s-256 under key (keylen 0 for the plain hash) of len bytes.
void crypto_selftest_blake2s(u8* out, const u8* key, size_t keylen, const u8* in, size_t len)
{
    blake2s_hash_state s = {};
    for (int i = 0; i < 8; ++i)
        s.h[i] = BLAKE2S_IV[i];
    // The first word carries the BLAKE2 parameters: fanout and depth 1, key length in the second
    // byte and digest length in the lowest. Without a key that is 0x01010020; with a 32-byte key,
    // 32 << 8 adds 0x2000 and gives 0x01012020.
    s.h[0] ^= 0x01010000u ^ u32(keylen << 8) ^ BLAKE2S_HASH_SIZE;
    s.outlen = BLAKE2S_HASH_SIZE;
    if (keylen) {
        // A key is hashed as a first block of its own, padded with the zeros already in the state.
        // Marking the buffer full does not compress it yet: that waits until more data arrives,
        // because the last block needs the final flag.
        memcpy(s.buf, key, keylen);
        s.buflen = BLAKE2S_BLOCK_SIZE;
    }
    blake2s_update(&s, in, len);
    blake2s_final(&s, out);
}

// BLAKE2s and the ChaCha block function: the digests hashlib gives for
// "abc" and for 200 bytes under a 32-byte key (hashed from a word-aligned
// buffer, whose blocks the board's SPE code compresses, and from an odd
// address, whose blocks the portable code takes), the block of RFC 8439
// section 2.3.2 as the cryptography package gives it, then both codes on
// the same pseudo-random states: compressions of one to four blocks with
// counters that carry into the high word, and blocks of 12 and 20 rounds
// whose counter wraps.
bool crypto_selftest_primitives()
{
    static const u8 abc_digest[32] = {
        0x50, 0x8c, 0x5e, 0x8c, 0x32, 0x7c, 0x14, 0xe2, 0xe1, 0xa7, 0x2b, 0xa3, 0x4e, 0xeb, 0x45, 0x2f,
        0x37, 0x45, 0x8b, 0x20, 0x9e, 0xd6, 0x3a, 0x29, 0x4d, 0x99, 0x9b, 0x4c, 0x86, 0x67, 0x59, 0x82};
    static const u8 keyed_digest[32] = {
        0xbb, 0x92, 0xcc, 0x4c, 0x38, 0x12, 0x45, 0xc0, 0xa4, 0x2e, 0x59, 0x5e, 0x9e, 0x27, 0x28, 0x0c,
        0xaa, 0xe4, 0xd9, 0x0d, 0x6a, 0xe7, 0x37, 0xab, 0xbc, 0xc3, 0xcb, 0x98, 0x4d, 0x95, 0x6c, 0xc0};
    static const u8 chacha_out[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
    bool ok = true;
    // Word alignment decides which code takes a block, so the buffers are aligned explicitly and
    // the odd addresses are then made by adding 1.
    alignas(4) u8 digest[32];
    alignas(4) u8 key[32];
    // Must hold the largest shifted use: four 64-byte blocks starting at offset 1, which is 257
    // bytes.
    alignas(4) u8 data[264];
    alignas(4) u8 block_copy[256];
    for (unsigned i = 0; i < 32; ++i)
        key[i] = u8(i);
    crypto_selftest_blake2s(digest, nullptr, 0, reinterpret_cast<const u8*>("abc"), 3);
    ok = memcmp(digest, abc_digest, 32) == 0 && ok;
    // Shift 0 hashes from the aligned start and shift 1 from the next byte. The data is rewritten
    // at the new place, so both rounds must give the same digest.
    for (unsigned shift = 0; shift < 2; ++shift) {
        for (unsigned i = 0; i < 200; ++i)
            data[shift + i] = u8(i * 7);
        crypto_selftest_blake2s(digest, key, 32, data + shift, 200);
        ok = memcmp(digest, keyed_digest, 32) == 0 && ok;
    }

    u32 state[16];
    chacha_init_consts(state);
    // The state is sixteen words: four constants, eight key words read as little-endian on any
    // board, the block counter in word 12 and the nonce in words 13 to 15.
    for (unsigned i = 0; i < 8; ++i)
        state[4 + i] = get_unaligned_le32(key + 4 * i);
    state[12] = 1;
    // The nonce bytes 00 00 00 09 read as a little-endian word; the next word holds 00 00 00 4a in
    // the same way.
    state[13] = 0x09000000;
    state[14] = 0x4a000000;
    state[15] = 0;
    // One byte more than a block, so that block + 1 can serve as an odd output address in the loop
    // below.
    alignas(4) u8 block[65];
    chacha_block_generic(state, block, 20);
    // Besides the output, the block function must have advanced the counter from 1 to 2.
    ok = memcmp(block, chacha_out, 64) == 0 && state[12] == 2 && ok;

    // A fixed seed gives the same sequence on every boot, so a failure can be repeated.
    u32 seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    for (unsigned it = 0; it < 64; ++it) {
        blake2s_hash_state a = {}, b;
        for (unsigned i = 0; i < 8; ++i)
            a.h[i] = next();
        // Every fourth round starts the low counter word within 64 of its wrap. From 0xffffffc0 an
        // increment of 64 gives 0 and has to carry 1 into t[1].
        a.t[0] = it % 4 == 0 ? 0xffffffc0u | (next() & 0x3f) : next();
        a.t[1] = next();
        // Odd rounds set the final-block flag, so compression is compared with and without it.
        a.f[0] = it & 1 ? 0xffffffffu : 0;
        b = a;
        size_t blocks = 1 + it % 4;
        // The second copy starts one byte past a word boundary.
        u8* odd = data + 1;
        // Takes bits from the middle of the word, since the low bits of such a generator repeat
        // after a short period. Both copies get the same byte.
        for (size_t i = 0; i < 64 * blocks; ++i)
            block_copy[i] = odd[i] = u8(next() >> 13);
        // The increment is the number of message bytes counted per block: 64 for a full one,
        // otherwise anything from 1 to 64.
        u32 inc = it % 3 == 0 ? 64 : (next() & 63) + 1;
        blake2s_compress(&a, block_copy, blocks, inc);
        blake2s_compress(&b, odd, blocks, inc);
        // Compares the fields in front of buf, which are the ones compression changes; the message
        // was passed separately and buf was not involved.
        ok = memcmp(&a, &b, offsetof(blake2s_hash_state, buf)) == 0 && ok;

        u32 x[16], y[16];
        for (unsigned i = 0; i < 16; ++i)
            x[i] = y[i] = next();
        // The largest counter value must wrap to 0 in the same way in both codes, including what
        // happens to the word after it.
        if (it % 5 == 0)
            x[12] = y[12] = 0xffffffffu;
        int rounds = it & 1 ? 20 : 12;
        alignas(4) u8 out[64];
        chacha_block_generic(x, out, rounds);
        chacha_block_generic(y, block + 1, rounds);
        // The first output is word-aligned and the second is not. The states are compared too, so
        // the counters must have advanced alike.
        ok = memcmp(out, block + 1, 64) == 0 && memcmp(x, y, sizeof x) == 0 && ok;
    }
    return ok;
}

// The random generator's key extraction and fast key erasure, step by step
// in the portable code (every block compressed from an odd address, so that
// the board's SPE code takes none): seed = final of the pool; a state keyed
// with the seed, its key block taken in; next key and output = the keyed
// hashes of the 36-byte block (eight seed words, then the counter 0 or 1);
// the pool keyed again with the next key; one 20-round ChaCha block keyed
// with the output, its halves to key and rest.
void crypto_selftest_crng_reference(blake2s_hash_state* pool, const u32* block, u8* key, u32* chacha, u8* rest)
{
    // A word-aligned array with one byte in front, so odd + 1 lies just off a word boundary and
    // still has room for a whole block.
    alignas(4) u8 odd[1 + BLAKE2S_BLOCK_SIZE];
    auto compress_odd = [&odd](blake2s_hash_state* s, const u8* from, u32 inc) {
        memcpy(odd + 1, from, BLAKE2S_BLOCK_SIZE);
        blake2s_compress(s, odd + 1, 1, inc);
    };
    // Resets a state to the start of a hash with a 32-byte key and a 32-byte digest; 0x01012020 is
    // the parameter word that crypto_selftest_blake2s works out for those lengths. buf and buflen
    // are left to the caller.
    auto keyed_iv = [](blake2s_hash_state* s) {
        for (unsigned i = 0; i < 8; ++i)
            s->h[i] = BLAKE2S_IV[i];
        s->h[0] ^= 0x01012020u;
        s->t[0] = s->t[1] = s->f[0] = s->f[1] = 0;
    };
    // Finishes the pool's hash by hand: final flag, zero padding after the buffered bytes, then
    // one compression that counts only those bytes. Padding that was counted would change the
    // digest.
    pool->f[0] = 0xffffffffu;
    memset(pool->buf + pool->buflen, 0, BLAKE2S_BLOCK_SIZE - pool->buflen);
    compress_odd(pool, pool->buf, pool->buflen);
    u8 seed_block[BLAKE2S_BLOCK_SIZE] = {};
    // The digest is defined as bytes in little-endian word order, so it is stored that way on any
    // board. The other 32 bytes of the block stay zero, as the padding of a key block requires.
    for (unsigned i = 0; i < 8; ++i)
        put_unaligned_le32(pool->h[i], seed_block + 4 * i);
    blake2s_hash_state keyed = {}, next, out;
    keyed_iv(&keyed);
    compress_odd(&keyed, seed_block, BLAKE2S_BLOCK_SIZE);
    u32 data[16] = {};
    // Only the first eight words of block are used; data[8] then takes the counter, which makes
    // the 36 bytes hashed below. The words are hashed as they lie in memory.
    memcpy(data, block, 32);
    // Both hashes begin with the same key block, so it is compressed once and the state is then
    // copied. Each copy ends after its single 36-byte block, hence the final flag on both before
    // compressing.
    next = out = keyed;
    next.f[0] = out.f[0] = 0xffffffffu;
    data[8] = 0;
    compress_odd(&next, reinterpret_cast<u8*>(data), 36);
    data[8] = 1;
    compress_odd(&out, reinterpret_cast<u8*>(data), 36);
    // From here the old pool state is gone. The pool becomes a new keyed hash whose key block
    // holds the next key, waiting uncompressed with buflen at 64, so the key can be replaced
    // without ever having been handed out.
    keyed_iv(pool);
    memset(pool->buf, 0, sizeof pool->buf);
    for (unsigned i = 0; i < 8; ++i)
        put_unaligned_le32(next.h[i], pool->buf + 4 * i);
    pool->buflen = BLAKE2S_BLOCK_SIZE;
    pool->outlen = BLAKE2S_HASH_SIZE;
    chacha_init_consts(chacha);
    // The hash words are used directly as key words: writing them out and reading them back as
    // little-endian would give the same values.
    for (unsigned i = 0; i < 8; ++i)
        chacha[4 + i] = out.h[i];
    // The counter and nonce can be zero each time because the key is new for every extraction. The
    // block function leaves the counter at 1, which crypto_selftest_crng checks.
    chacha[12] = chacha[13] = chacha[14] = chacha[15] = 0;
    chacha_block_generic(chacha, odd + 1, 20);
    // The 64-byte block starts at odd + 1, so its second half starts at odd + 33. The first half
    // becomes the new key and the second is output, so the output does not reveal the key that
    // follows.
    memcpy(key, odd + 1, 32);
    memcpy(rest, odd + 33, 32);
}

// The extraction where the architecture has it, else the reference.
void crypto_selftest_crng_extract(blake2s_hash_state* pool, const u32* block, u8* key, u32* chacha, u8* rest)
{
    // A false return means the architecture did not take this pool. It must then have left the
    // pool as it was, because the reference runs on the same one.
    if (!arch_crng_extract(pool, block, key, chacha, rest))
        crypto_selftest_crng_reference(pool, block, key, chacha, rest);
}

// The generator's extraction with fast key erasure: from a pool keyed with
// bytes 0 to 31 that took 40 more bytes, the next key, the extracted key and
// the ChaCha block that hashlib and the cryptography package give; then
// extractions in a row from the pool so left and pseudo-random pools (every
// buffered length a multiple of four from 0 to 64, full blocks with a zero
// second half, counters that carry into the high word) against the
// reference, and a pool with a buffered length the architecture's code does
// not take.
bool crypto_selftest_crng()
{
    static const u8 crng_next_key[32] = {
        0x98, 0xaf, 0xee, 0x77, 0xde, 0xfa, 0x05, 0x71, 0x37, 0x17, 0x9f, 0x17, 0xab, 0x50, 0x0a, 0x47,
        0x75, 0x7b, 0x15, 0xb9, 0xd9, 0xa0, 0x16, 0xa7, 0xb8, 0x42, 0x60, 0xa0, 0xdd, 0x80, 0x24, 0x58,
    };
    static const u8 crng_output[32] = {
        0xa6, 0xf5, 0xd5, 0xb2, 0xd0, 0x32, 0x98, 0x27, 0xa9, 0x6b, 0x01, 0xfd, 0x46, 0x9f, 0x31, 0xc3,
        0x6c, 0xc1, 0xff, 0xce, 0x92, 0x51, 0xb2, 0x92, 0x36, 0xe9, 0x6d, 0x4b, 0x24, 0xbc, 0xdf, 0xe7,
    };
    static const u8 crng_block[64] = {
        0x3d, 0xe1, 0xbd, 0x8d, 0x97, 0xef, 0xc2, 0xea, 0x17, 0xac, 0xec, 0xdc, 0x64, 0xaf, 0xb0, 0x91,
        0x15, 0x99, 0xeb, 0x5d, 0x55, 0xd6, 0xdf, 0x99, 0xf7, 0x77, 0x4b, 0x47, 0x8a, 0xb5, 0x9d, 0xe1,
        0xa9, 0x18, 0x84, 0x7d, 0xfa, 0x8b, 0x2d, 0x7a, 0x9f, 0x52, 0xaf, 0x73, 0x7e, 0xcb, 0xd5, 0x96,
        0xee, 0xe7, 0xa9, 0x2c, 0x07, 0x17, 0x20, 0x7b, 0xe3, 0x32, 0xce, 0xf3, 0x68, 0xb9, 0xcc, 0x43,
    };
    bool ok = true;
    alignas(4) u8 key[32], rest[32], want_key[32], want_rest[32];
    u32 block[16], want_block[16], chacha[16], want_chacha[16];

    blake2s_hash_state pool = {};
    for (unsigned i = 0; i < 8; ++i)
        pool.h[i] = BLAKE2S_IV[i];
    // The pool is set up by hand as a keyed hash, with the key in a full first block, just as the
    // extraction leaves it.
    pool.h[0] ^= 0x01012020u;
    pool.outlen = BLAKE2S_HASH_SIZE;
    for (unsigned i = 0; i < 32; ++i)
        pool.buf[i] = u8(i);
    pool.buflen = BLAKE2S_BLOCK_SIZE;
    u8 data[40];
    for (unsigned i = 0; i < 40; ++i)
        data[i] = u8(i * 3);
    // The arriving data pushes the key block through compression, so the extraction starts with 40
    // buffered bytes and a counter of 64.
    blake2s_update(&pool, data, sizeof data);
    for (unsigned i = 0; i < 8; ++i)
        block[i] = 0x01020304u * (i + 1);
    crypto_selftest_crng_extract(&pool, block, key, chacha, rest);
    // The next key must sit in the buffer as a pending full block, with the counter and the final
    // flag cleared for the new hash.
    ok = memcmp(pool.buf, crng_next_key, 32) == 0 && pool.buflen == 64 && pool.t[0] == 0 && pool.f[0] == 0 && ok;
    ok = memcmp(key, crng_block, 32) == 0 && memcmp(rest, crng_block + 32, 32) == 0 && ok;
    // The extracted key is checked inside the ChaCha state, since the extraction does not return
    // it by itself.
    for (unsigned i = 0; i < 8; ++i)
        ok = chacha[4 + i] == get_unaligned_le32(crng_output + 4 * i) && ok;
    // Word 0 is the first ChaCha constant, and the counter shows that exactly one block was made.
    ok = chacha[0] == 0x61707865 && chacha[12] == 1 && chacha[13] == 0 && ok;

    // Extractions one after another from the pool so left: nothing taken
    // in between, the last block is the next key and zeros.
    for (unsigned it = 0; it < 3; ++it) {
        // Copied before the call, because the extraction changes the pool in place and the
        // reference has to start from the same state.
        blake2s_hash_state b = pool;
        // Multiplying by an odd constant maps different numbers to different 32-bit words, so no
        // two of the 48 words used here are equal.
        for (unsigned i = 0; i < 16; ++i)
            block[i] = want_block[i] = 0x9e3779b9u * (it * 16 + i + 1);
        crypto_selftest_crng_extract(&pool, block, key, chacha, rest);
        crypto_selftest_crng_reference(&b, want_block, want_key, want_chacha, want_rest);
        // The whole structure is compared, buffer and lengths included: whatever the faster code
        // leaves in the pool has to match what the portable code leaves.
        ok = memcmp(&pool, &b, sizeof pool) == 0 && memcmp(key, want_key, 32) == 0 && ok;
        ok = memcmp(rest, want_rest, 32) == 0 && memcmp(chacha, want_chacha, sizeof chacha) == 0 && ok;
    }

    // The same generator as in crypto_selftest_primitives, from another seed.
    u32 seed = 54321;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    // 34 rounds go twice through the 17 buffered lengths 0, 4 and so on to 64. The odd rounds of
    // the second pass also clear the buffer's second half.
    for (unsigned it = 0; it < 34; ++it) {
        blake2s_hash_state a = {};
        for (unsigned i = 0; i < 8; ++i)
            a.h[i] = next();
        // Every third round starts near the wrap of the low word. Round 33 has a full buffer of 64
        // bytes, so its counter is certain to carry, and it also has the zero second half.
        a.t[0] = it % 3 == 0 ? 0xffffffc0u | (next() & 0x3f) : next();
        a.t[1] = next();
        for (unsigned i = 0; i < sizeof a.buf; ++i)
            a.buf[i] = u8(next() >> 13);
        a.buflen = 4 * (it % 17);
        // Some full last blocks whose second half is zero.
        if (it >= 17 && it % 2 == 1)
            memset(a.buf + 32, 0, 32);
        // Both codes end with this digest length in the pool; setting it beforehand keeps the
        // starting state a valid one.
        a.outlen = BLAKE2S_HASH_SIZE;
        blake2s_hash_state b = a;
        for (unsigned i = 0; i < 16; ++i)
            block[i] = want_block[i] = next();
        crypto_selftest_crng_extract(&a, block, key, chacha, rest);
        crypto_selftest_crng_reference(&b, want_block, want_key, want_chacha, want_rest);
        ok = memcmp(&a, &b, sizeof a) == 0 && memcmp(key, want_key, 32) == 0 && ok;
        ok = memcmp(rest, want_rest, 32) == 0 && memcmp(chacha, want_chacha, sizeof chacha) == 0 && ok;
        // The eight words taken in are input only and must come out as they went in.
        ok = memcmp(block, want_block, 32) == 0 && ok;
    }
    pool.buflen = 6;
    // 6 is not a multiple of four, so the architecture's code has to decline. Where there is no
    // such code the call returns false as well, and the check holds on every board.
    ok = !arch_crng_extract(&pool, block, key, chacha, rest) && ok;
    return ok;
}

// Every check reports whether it passed or not, so a failure does not change the number of lines.
// Where one line joins two checks with &&, a failure of the first skips the second.
void crypto_selftest()
{
    // The plan comes before any result, so the harness can tell a run that stopped halfway from a
    // complete one.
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
    crypto_selftest_report(crypto_selftest_mpi(), "a number imported, exported and printed as on the host");
    crypto_selftest_report(crypto_selftest_host_answers(false),
                           "lzo, lzo-rle, deflate and zstd decode the streams made on the host");
    crypto_selftest_report(crypto_selftest_host_answers(true), "lzo and lzo-rle compress as on the host");
    crypto_selftest_report(crypto_selftest_zstd_strategies(), "zstd makes the host's frames with every strategy");
    crypto_selftest_report(crypto_selftest_vectors(crypto_selftest_cipher_vectors),
                           "aes, ctr(aes) and rfc3686(ctr(aes)) give the published vectors");
    crypto_selftest_report(crypto_selftest_vectors(crypto_selftest_gcm_vectors),
                           "gcm(aes) and ghash give the published GCM test cases");
    crypto_selftest_report(crypto_selftest_vectors(crypto_selftest_ccm_vectors), "ccm(aes) gives the RFC 3610 packets");
    crypto_selftest_report(crypto_selftest_oracle_cases(), "the templates give the oracle's answers");
    // Has to follow the vector and oracle checks above, whose lookups build the instances it
    // searches for.
    crypto_selftest_report(crypto_selftest_instances_listed(), "/proc/crypto lists the instances built");
    crypto_selftest_report(crypto_selftest_primitives(),
                           "blake2s and the chacha block give hashlib's and RFC 8439's answers in both codes");
    crypto_selftest_report(crypto_selftest_crng(),
                           "the generator's key extraction gives hashlib's and cryptography's answers in both codes");
}

// Returns 0 whatever the outcome: failed checks are for the harness to read in the log and do not
// fail the boot step.
__init int crypto_selftest_init()
{
    if (crypto_selftest_requested)
        crypto_selftest();
    return 0;
}
// The late level runs after the ordinary initcall levels, by which time the built-in algorithms
// and the template code have registered.
late_initcall(crypto_selftest_init);

}  // namespace

}  // namespace orvek
