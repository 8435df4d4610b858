// The "pkcs1pad" template: PKCS#1 v1.5 encodings around a raw RSA child.
// EME-PKCS1-v1_5 (block type 2, random non-zero padding) for encryption
// and decryption; EMSA-PKCS1-v1_5 (block type 1, 0xff padding, an optional
// DigestInfo prefix chosen by hash name) for signatures. The child always
// works on k - 1 bytes: the leading 0x00 of the encoded block is implied.
#include <orvek/bug.h>
#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/rsa.h>
#include <orvek/crypto/utils.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// The DER prefix of a DigestInfo SEQUENCE, up to and including the OCTET
// STRING header; the hash value follows it.
struct rsa_asn1_template {
    const char* name;
    const u8* data;
    // The length is stored because the prefixes contain 0x00 bytes, so they cannot be measured as
    // strings.
    size_t size;
};

constexpr u8 digest_info_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr u8 digest_info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr u8 digest_info_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                     0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
constexpr u8 digest_info_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr u8 digest_info_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr u8 digest_info_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr u8 digest_info_sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};

// Each size is taken from its array, so a changed prefix needs no second edit here. A hash name
// that is not in this table cannot be used to create an instance.
constexpr rsa_asn1_template rsa_asn1_templates[] = {
    {"md5", digest_info_md5, sizeof digest_info_md5},
    {"sha1", digest_info_sha1, sizeof digest_info_sha1},
    {"rmd160", digest_info_rmd160, sizeof digest_info_rmd160},
    {"sha256", digest_info_sha256, sizeof digest_info_sha256},
    {"sha384", digest_info_sha384, sizeof digest_info_sha384},
    {"sha512", digest_info_sha512, sizeof digest_info_sha512},
    {"sha224", digest_info_sha224, sizeof digest_info_sha224},
};

// A linear scan with an exact, case-sensitive match. The name must not be null: pkcs1pad_create
// calls this only when a hash argument was given, and turns a null result into -EINVAL.
const rsa_asn1_template* rsa_lookup_asn1(const char* name)
{
    for (const rsa_asn1_template& t : rsa_asn1_templates)
        if (!strcmp(name, t.name))
            return &t;
    return nullptr;
}

// The largest key the encodings handle, in bytes.
constexpr unsigned PKCS1PAD_MAX_KEY_SIZE = 4096;

// Lives in the context area behind the akcipher_instance, in the same allocation, and is shared by
// the transforms made from that instance.
struct pkcs1pad_instance_data {
    // Grabbed in pkcs1pad_create and dropped in pkcs1pad_free; pkcs1pad_init_tfm makes each
    // transform's child from it.
    crypto_akcipher_spawn spawn;
    // Null when the instance was created without a hash name. Signing then adds no prefix and
    // verification expects none, so the caller's data directly follows the 0x00 separator.
    const rsa_asn1_template* digest_info;
};

struct pkcs1pad_tfm_data {
    // Created in pkcs1pad_init_tfm and owned by this transform until pkcs1pad_exit_tfm frees it.
    crypto_akcipher* child;
    unsigned key_size;  // the child's output size once a key is set, else 0
};

// Per request, followed by the child's own request area.
struct pkcs1pad_req_data {
    scatterlist in_sg[2];  // the prefix chained in front of the caller's data
    scatterlist out_sg[1];
    // Allocated by encryption and signing and freed by pkcs1pad_encrypt_sign_complete. It holds
    // only the prefix; the message or digest stays in the caller's list.
    u8* in_buf;
    // Receives the child's output. Decryption allocates k bytes; verification allocates dst_len
    // more, to hold the expected digest behind them.
    u8* out_buf;
    // Must stay the last member, because the child's own request area begins right after it;
    // pkcs1pad_init_tfm sizes the request to match.
    akcipher_request child_req;
};

pkcs1pad_tfm_data* pkcs1pad_ctx(crypto_akcipher* tfm) { return static_cast<pkcs1pad_tfm_data*>(akcipher_tfm_ctx(tfm)); }

pkcs1pad_req_data* pkcs1pad_req(akcipher_request* req) { return static_cast<pkcs1pad_req_data*>(akcipher_request_ctx(req)); }

// Steps back from the algorithm embedded in the instance to the instance around it, so it works
// only on transforms whose algorithm was built by pkcs1pad_create.
akcipher_instance* pkcs1pad_instance(crypto_akcipher* tfm)
{
    return akcipher_instance_of(owner_of<&crypto_instance::alg>(tfm->base.alg));
}

pkcs1pad_instance_data* pkcs1pad_ictx(crypto_akcipher* tfm)
{
    return static_cast<pkcs1pad_instance_data*>(akcipher_instance_ctx(pkcs1pad_instance(tfm)));
}

int pkcs1pad_set_key(crypto_akcipher* tfm, const void* key, unsigned keylen, bool priv)
{
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(tfm);
    // Cleared before the child is touched, so that a failed call leaves the transform without a
    // usable key. The four operations return -EINVAL while the size is 0.
    ctx->key_size = 0;
    int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
                   : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
    if (err)
        return err;
    // The size is known only after the child has accepted the key, since it follows from the
    // modulus.
    unsigned size = crypto_akcipher_maxsize(ctx->child);
    if (size > PKCS1PAD_MAX_KEY_SIZE)
        return -ENOTSUPP;
    ctx->key_size = size;
    return 0;
}

int pkcs1pad_set_pub_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return pkcs1pad_set_key(tfm, key, keylen, false);
}

int pkcs1pad_set_priv_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return pkcs1pad_set_key(tfm, key, keylen, true);
}

unsigned pkcs1pad_get_max_size(crypto_akcipher* tfm) { return pkcs1pad_ctx(tfm)->key_size; }

// buf (len bytes) followed by next, or alone.
void pkcs1pad_sg_set_buf(scatterlist* sg, void* buf, unsigned len, scatterlist* next)
{
    unsigned nsegs = next ? 2 : 1;
    // sg_chain gives up the last of the nsegs entries to the link. With a next list, two entries
    // are therefore needed for a single buffer; without one, the only entry ends the list.
    sg_init_table(sg, nsegs);
    sg_set_buf(sg, buf, len);
    if (next)
        sg_chain(sg, nsegs, next);
}

// The child request on the given lists, with the caller's flags and the
// completion callback that finishes the caller's request.
void pkcs1pad_child_request(akcipher_request* req, scatterlist* src, scatterlist* dst, unsigned slen,
                            unsigned dlen, void (*cb)(void*, int))
{
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    akcipher_request_set_tfm(&rctx->child_req, pkcs1pad_ctx(crypto_akcipher_reqtfm(req))->child);
    // The caller's request travels as the callback data, which is how the callbacks find their way
    // back from the child's completion.
    akcipher_request_set_callback(&rctx->child_req, req->base.flags, cb, req);
    akcipher_request_set_crypt(&rctx->child_req, src, dst, slen, dlen);
}

// Used only by the asynchronous callbacks. When the child finishes at once, the result is the
// operation's return value and the caller's callback is not called.
void pkcs1pad_complete(akcipher_request* req, int err) { req->base.complete(req->base.data, err); }

// Encryption and signing: the output left-padded with zeros to exactly k
// bytes; dst_len becomes k in every case and the prefix is freed.
int pkcs1pad_encrypt_sign_complete(akcipher_request* req, int err)
{
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    unsigned len = rctx->child_req.dst_len;
    // Zero when the child already filled k bytes, as "rsa" does by padding its own output and
    // leaving dst_len alone. A child reporting 254 bytes for k = 256 gives pad = 2.
    unsigned pad = len < ctx->key_size ? ctx->key_size - len : 0;
    if (!err && pad) {
        // GFP_ATOMIC because this may run from the child's completion callback, where sleeping may
        // not be allowed. The zeroed buffer supplies the padding bytes.
        auto* out = static_cast<u8*>(kzalloc(ctx->key_size, GFP_ATOMIC));
        if (!out) {
            err = -ENOMEM;
        } else {
            // The result is shifted through the buffer: len bytes go in behind the zeros, then all
            // k bytes go back over the start of the destination.
            sg_copy_to_buffer(req->dst, unsigned(sg_nents(req->dst)), out + pad, len);
            sg_copy_from_buffer(req->dst, unsigned(sg_nents(req->dst)), out,
                                ctx->key_size);
            kfree_sensitive(out);
        }
    }
    req->dst_len = ctx->key_size;
    // Reached on failure as well, so the prefix is released whatever the child reported.
    kfree(rctx->in_buf);
    rctx->in_buf = nullptr;
    return err;
}

void pkcs1pad_encrypt_sign_complete_cb(void* data, int err)
{
    auto* req = static_cast<akcipher_request*>(data);
    // -EINPROGRESS only announces that a backlogged request has started. The child still reads the
    // prefix, so the notice is passed on and nothing is freed; the final result arrives in a later
    // call.
    if (err == -EINPROGRESS) {
        pkcs1pad_complete(req, err);
        return;
    }
    pkcs1pad_complete(req, pkcs1pad_encrypt_sign_complete(req, err));
}

// Builds 0x02, random non-zero bytes and 0x00 in in_buf, chains the message behind them and runs
// the child's public-key operation on the k - 1 bytes.
int pkcs1pad_encrypt(akcipher_request* req)
{
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    if (!k)
        return -EINVAL;
    // The 11 bytes are the implied 0x00, the type byte, at least 8 padding bytes and the
    // separator. The subtraction is unsigned and needs k >= 11; "rsa-generic" accepts no modulus
    // below 512 bits, which is 64 bytes.
    if (req->src_len > k - 11)
        return -EOVERFLOW;
    if (req->dst_len < k) {
        // Tells the caller how much room is needed.
        req->dst_len = k;
        return -EOVERFLOW;
    }
    // Index of the 0x00 separator. For k = 256 and a 100-byte message it is 154: the type byte at
    // 0, 153 random bytes at 1 to 153, and a prefix of 155 bytes, which with the message makes 255
    // = k - 1.
    unsigned ps_end = k - req->src_len - 2;
    rctx->in_buf = static_cast<u8*>(kmalloc(ps_end + 1, GFP_KERNEL));
    if (!rctx->in_buf)
        return -ENOMEM;
    rctx->in_buf[0] = 0x02;
    for (unsigned i = 1; i < ps_end; i++) {
        unsigned r;
        // A zero must be redrawn, because decryption takes the first 0x00 after the type byte as
        // the end of the padding.
        do {
            r = get_random_u8();
        } while (!r);
        // For r from 1 to 255 this yields r itself: 255 * 1 / 256 + 1 = 1 and 255 * 255 / 256 + 1
        // = 255. The stored byte is thus never zero.
        rctx->in_buf[i] = u8(255 * r / 256 + 1);
    }
    rctx->in_buf[ps_end] = 0x00;
    pkcs1pad_sg_set_buf(rctx->in_sg, rctx->in_buf, ps_end + 1, req->src);
    // The child writes exactly k bytes: given the caller's larger room it
    // would left-pad to that and the caller's first k bytes would be wrong.
    pkcs1pad_child_request(req, rctx->in_sg, req->dst, k - 1, k, pkcs1pad_encrypt_sign_complete_cb);
    int err = crypto_akcipher_encrypt(&rctx->child_req);
    // Any other result is final, so the completion runs here, on errors too, to free the prefix.
    // For these two codes the callback does it, and rctx must not be touched any more.
    if (err != -EINPROGRESS && err != -EBUSY)
        return pkcs1pad_encrypt_sign_complete(req, err);
    return err;
}

// The child's output in out_buf, L bytes: a dropped leading 0x00 when it
// has k bytes, and the offset where the padding's type byte stands.
bool pkcs1pad_strip_zero(const u8* out, unsigned len, unsigned k, unsigned* pos)
{
    if (len < k - 1)
        return false;
    *pos = 0;
    // At k - 1 bytes the child has already dropped the leading zero and the type byte stands at 0;
    // at k bytes the zero must be there and the type byte stands at 1.
    if (len == k) {
        if (out[0] != 0x00)
            return false;
        *pos = 1;
    }
    return true;
}

// Checks the block in out_buf, copies the message to the caller and frees the buffer on every
// path. A malformed block gives -EINVAL.
int pkcs1pad_decrypt_complete(akcipher_request* req, int err)
{
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    if (!err) {
        const u8* out = rctx->out_buf;
        unsigned len = rctx->child_req.dst_len;
        unsigned pos;
        err = -EINVAL;
        if (pkcs1pad_strip_zero(out, len, k, &pos) && pos < len && out[pos] == 0x02) {
            // The message starts after the first 0x00 past the type byte,
            // which must leave at least 8 padding bytes.
            unsigned i = pos + 1;
            while (i < len && out[i])
                i++;
            // i - pos counts the type byte as well as the padding, so 9 means 8 padding bytes. If
            // no 0x00 was found, i equals len and the block is refused. A separator in the last
            // place is accepted and gives an empty message.
            if (i < len && i - pos >= 9) {
                i++;
                unsigned mlen = len - i;
                // The room is checked only now because the message length is unknown until the
                // padding is parsed. On -EOVERFLOW dst_len reports the length needed and nothing
                // is copied.
                if (req->dst_len < mlen) {
                    req->dst_len = mlen;
                    err = -EOVERFLOW;
                } else {
                    sg_copy_from_buffer(req->dst, unsigned(sg_nents(req->dst)), out + i, mlen);
                    req->dst_len = mlen;
                    err = 0;
                }
            }
        }
    }
    // The buffer holds the decrypted message, so it is wiped before it is freed.
    kfree_sensitive(rctx->out_buf);
    rctx->out_buf = nullptr;
    return err;
}

void pkcs1pad_decrypt_complete_cb(void* data, int err)
{
    auto* req = static_cast<akcipher_request*>(data);
    if (err == -EINPROGRESS) {
        pkcs1pad_complete(req, err);
        return;
    }
    pkcs1pad_complete(req, pkcs1pad_decrypt_complete(req, err));
}

int pkcs1pad_decrypt(akcipher_request* req)
{
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    // The ciphertext must be exactly k bytes long; a shorter one has to be zero-padded on the left
    // by the caller.
    if (!k || req->src_len != k)
        return -EINVAL;
    rctx->out_buf = static_cast<u8*>(kmalloc(k, GFP_KERNEL));
    if (!rctx->out_buf)
        return -ENOMEM;
    pkcs1pad_sg_set_buf(rctx->out_sg, rctx->out_buf, k, nullptr);
    pkcs1pad_child_request(req, req->src, rctx->out_sg, req->src_len, k, pkcs1pad_decrypt_complete_cb);
    int err = crypto_akcipher_decrypt(&rctx->child_req);
    if (err != -EINPROGRESS && err != -EBUSY)
        return pkcs1pad_decrypt_complete(req, err);
    return err;
}

// Like encryption, but with 0xff padding, the optional DigestInfo prefix and the child's
// private-key operation. The source is the bare digest, whose length is not compared with the hash
// named by the instance.
int pkcs1pad_sign(akcipher_request* req)
{
    crypto_akcipher* tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(tfm);
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    const rsa_asn1_template* digest_info = pkcs1pad_ictx(tfm)->digest_info;
    unsigned k = ctx->key_size;
    unsigned digest_size = digest_info ? unsigned(digest_info->size) : 0;
    if (!k)
        return -EINVAL;
    if (req->src_len + digest_size > k - 11)
        return -EOVERFLOW;
    if (req->dst_len < k) {
        req->dst_len = k;
        return -EOVERFLOW;
    }
    // With k = 256, a 19-byte SHA-256 prefix and a 32-byte digest, ps_end is 203. That gives 202
    // bytes of 0xff and a 223-byte buffer, which with the digest makes 255 = k - 1.
    unsigned ps_end = k - digest_size - req->src_len - 2;
    rctx->in_buf = static_cast<u8*>(kmalloc(ps_end + 1 + digest_size, GFP_KERNEL));
    if (!rctx->in_buf)
        return -ENOMEM;
    rctx->in_buf[0] = 0x01;
    // The limit checked above keeps ps_end at 9 or more, so at least 8 bytes are set.
    memset(rctx->in_buf + 1, 0xff, ps_end - 1);
    rctx->in_buf[ps_end] = 0x00;
    if (digest_info)
        memcpy(rctx->in_buf + ps_end + 1, digest_info->data, digest_info->size);
    pkcs1pad_sg_set_buf(rctx->in_sg, rctx->in_buf, ps_end + 1 + digest_size, req->src);
    pkcs1pad_child_request(req, rctx->in_sg, req->dst, k - 1, k, pkcs1pad_encrypt_sign_complete_cb);
    // Signing is the raw private-key operation, which the child offers as decrypt.
    int err = crypto_akcipher_decrypt(&rctx->child_req);
    if (err != -EINPROGRESS && err != -EBUSY)
        return pkcs1pad_encrypt_sign_complete(req, err);
    return err;
}

// The error tells the stage: -EINVAL for a block of the wrong size or leading byte, -EBADMSG for
// bad padding or prefix, -EKEYREJECTED for a digest of another length or value.
int pkcs1pad_verify_complete(akcipher_request* req, int err)
{
    crypto_akcipher* tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(tfm);
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    const rsa_asn1_template* digest_info = pkcs1pad_ictx(tfm)->digest_info;
    unsigned k = ctx->key_size;
    u8* out = rctx->out_buf;
    unsigned dst_len = rctx->child_req.dst_len;
    unsigned pos = 0;
    if (err)
        goto done;
    err = -EINVAL;
    if (!pkcs1pad_strip_zero(out, dst_len, k, &pos))
        goto done;
    err = -EBADMSG;
    if (out[pos] != 0x01)
        goto done;
    {
        unsigned i = pos + 1;
        while (i < dst_len && out[i] == 0xff)
            i++;
        // The separator: present, after at least 8 bytes of 0xff, and not
        // the last byte.
        if (i - pos < 9 || i + 1 >= dst_len || out[i] != 0x00)
            goto done;
        pos = i + 1;
    }
    if (digest_info) {
        // The length is compared first so that the prefix comparison stays inside the child's
        // output.
        if (dst_len - pos < digest_info->size || crypto_memneq(out + pos, digest_info->data, digest_info->size))
            goto done;
        pos += unsigned(digest_info->size);
    }
    err = 0;
    // Everything after the prefix must be the digest. The exact match refuses trailing bytes, and
    // on a mismatch dst_len reports the length found.
    if (req->dst_len != dst_len - pos) {
        err = -EKEYREJECTED;
        req->dst_len = dst_len - pos;
        goto done;
    }
    // The expected digest follows the signature in the source.
    sg_pcopy_to_buffer(req->src, unsigned(sg_nents(req->src)), out + k,
                       req->dst_len, req->src_len);
    // Both digests lie in out_buf: the expected one at k, behind the child's output, and the
    // recovered one at pos.
    if (memcmp(out + k, out + pos, req->dst_len))
        err = -EKEYREJECTED;
done:
    kfree_sensitive(rctx->out_buf);
    rctx->out_buf = nullptr;
    return err;
}

void pkcs1pad_verify_complete_cb(void* data, int err)
{
    auto* req = static_cast<akcipher_request*>(data);
    if (err == -EINPROGRESS) {
        pkcs1pad_complete(req, err);
        return;
    }
    pkcs1pad_complete(req, pkcs1pad_verify_complete(req, err));
}

// The request holds the signature (src_len bytes) and then the expected
// digest (dst_len bytes) in its source; the destination must be null.
int pkcs1pad_verify(akcipher_request* req)
{
    pkcs1pad_tfm_data* ctx = pkcs1pad_ctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_req_data* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    // dst_len is an input here, the length of the expected digest, and a zero length is refused so
    // that an empty comparison cannot succeed.
    if (WARN_ON(req->dst) || !req->dst_len || !k || req->src_len != k)
        return -EINVAL;
    rctx->out_buf = static_cast<u8*>(kmalloc(size_t(k) + req->dst_len, GFP_KERNEL));
    if (!rctx->out_buf)
        return -ENOMEM;
    // The list covers only the first k bytes; the room behind them is filled later by
    // pkcs1pad_verify_complete.
    pkcs1pad_sg_set_buf(rctx->out_sg, rctx->out_buf, k, nullptr);
    pkcs1pad_child_request(req, req->src, rctx->out_sg, req->src_len, k, pkcs1pad_verify_complete_cb);
    // Verification recovers the encoded block with the raw public-key operation, which the child
    // offers as encrypt.
    int err = crypto_akcipher_encrypt(&rctx->child_req);
    if (err != -EINPROGRESS && err != -EBUSY)
        return pkcs1pad_verify_complete(req, err);
    return err;
}

int pkcs1pad_init_tfm(crypto_akcipher* tfm)
{
    void* child = crypto_spawn_tfm2(&pkcs1pad_ictx(tfm)->spawn.base);
    if (IS_ERR(child))
        return int(PTR_ERR(child));
    auto* c = static_cast<crypto_akcipher*>(child);
    pkcs1pad_ctx(tfm)->child = c;
    // The request size depends on the child actually obtained, so it is set per transform: this
    // template's data, then whatever the child needs.
    tfm->reqsize = u32(sizeof(pkcs1pad_req_data) + crypto_akcipher_reqsize(c));
    return 0;
}

void pkcs1pad_exit_tfm(crypto_akcipher* tfm) { crypto_free_akcipher(pkcs1pad_ctx(tfm)->child); }

// Also the error path of pkcs1pad_create. The spawn lies inside the instance, so it must be
// dropped before the memory is freed.
void pkcs1pad_free(akcipher_instance* inst)
{
    auto* ictx = static_cast<pkcs1pad_instance_data*>(akcipher_instance_ctx(inst));
    crypto_drop_spawn(&ictx->spawn.base);
    kfree(inst);
}

int pkcs1pad_create(crypto_template* tmpl, rtattr** tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AKCIPHER, &mask);
    if (err)
        return err;
    // Zero-filled, which leaves digest_info null when no hash is named.
    auto* inst =
        static_cast<akcipher_instance*>(kzalloc(sizeof(akcipher_instance) + sizeof(pkcs1pad_instance_data), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* ictx = static_cast<pkcs1pad_instance_data*>(akcipher_instance_ctx(inst));
    crypto_alg* rsa_alg;
    const char* hash_name;
    err = crypto_grab_akcipher(&ictx->spawn, akcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto err_free_inst;
    rsa_alg = ictx->spawn.base.alg;
    // Stays in force for both a child that is not "rsa" and an unknown hash name.
    err = -EINVAL;
    if (strcmp(rsa_alg->name, "rsa"))
        goto err_free_inst;
    // tb[1] names the child and tb[2] the hash, which may be absent. A null name passes the IS_ERR
    // test below and selects the form without a prefix.
    hash_name = tb[2] ? crypto_attr_alg_name(tb[2]) : nullptr;
    if (IS_ERR(hash_name)) {
        err = int(PTR_ERR(hash_name));
        goto err_free_inst;
    }
    if (hash_name) {
        ictx->digest_info = rsa_lookup_asn1(hash_name);
        if (!ictx->digest_info)
            goto err_free_inst;
    }
    {
        int name_len, driver_len;
        if (hash_name) {
            name_len = snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", rsa_alg->name, hash_name);
            driver_len = snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)",
                                  rsa_alg->driver_name, hash_name);
        } else {
            name_len = snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->name);
            driver_len =
                snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->driver_name);
        }
        err = -ENAMETOOLONG;
        // snprintf returns the length the full text would have had, so a result at or above the
        // limit means that the name was cut.
        if (name_len >= int(CRYPTO_MAX_ALG_NAME) || driver_len >= int(CRYPTO_MAX_ALG_NAME))
            goto err_free_inst;
    }
    inst->alg.base.priority = rsa_alg->priority;
    inst->alg.base.ctx_size = sizeof(pkcs1pad_tfm_data);
    inst->alg.init = pkcs1pad_init_tfm;
    inst->alg.exit = pkcs1pad_exit_tfm;
    inst->alg.encrypt = pkcs1pad_encrypt;
    inst->alg.decrypt = pkcs1pad_decrypt;
    inst->alg.sign = pkcs1pad_sign;
    inst->alg.verify = pkcs1pad_verify;
    inst->alg.set_pub_key = pkcs1pad_set_pub_key;
    inst->alg.set_priv_key = pkcs1pad_set_priv_key;
    inst->alg.max_size = pkcs1pad_get_max_size;
    inst->free = pkcs1pad_free;
    err = akcipher_register_instance(tmpl, inst);
    // After successful registration the instance must not be freed here; its free hook does that
    // later.
    if (!err)
        return 0;
err_free_inst:
    pkcs1pad_free(inst);
    return err;
}

crypto_template rsa_pkcs1pad_tmpl = {
    .create = pkcs1pad_create,
    .name = "pkcs1pad",
};

}  // namespace

int pkcs1pad_register() { return crypto_register_template(&rsa_pkcs1pad_tmpl); }

void pkcs1pad_unregister() { crypto_unregister_template(&rsa_pkcs1pad_tmpl); }

}  // namespace orvek
