// Encrypt-then-MAC for ESP with 64-bit extended sequence numbers, the AEAD
// template "authencesn(hash,cipher)". The associated data starts with the
// SPI (bytes 0-3) and the high half of the sequence number (bytes 4-7);
// the tag covers SPI | associated bytes 8 onwards | ciphertext | high
// half. To hash that as one run, the SPI is moved over the high half and
// the high half to the end of the data before hashing, and both are put
// back afterwards.
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/crypto/utils.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Each request runs one cipher pass and, unless the tag size is 0, one hash pass, through
// sub-requests that share the tail of the request context. Encryption ciphers first and then
// hashes what landed in the destination; decryption hashes first and starts the cipher only once
// the tag matches. A pass may finish at once, and the calling function goes on, or later, and its
// done callback takes the same next step. The hash area has to stay intact between the passes,
// since it carries the computed and the received tag. The init function fixes the offset and
// request size that all of this relies on.
struct crypto_authenc_esn_ctx {
    unsigned reqoff;  // the hash area's size
    crypto_ahash* auth;
    crypto_skcipher* enc;
};

// Per-request scratch space. The two tables back the lists that scatterwalk_ffwd builds to skip
// the start of the caller's lists. They have to outlive the function that fills them, because an
// asynchronous pass still walks them after it has returned.
struct authenc_esn_request_ctx {
    scatterlist src[2];
    scatterlist dst[2];
    alignas(CRYPTO_MINALIGN) u8 tail[];  // the hash area, then the sub-request
};

inline crypto_authenc_esn_ctx* esn_ctx(crypto_aead* tfm)
{
    return static_cast<crypto_authenc_esn_ctx*>(crypto_aead_ctx(tfm));
}

inline authenc_esn_request_ctx* esn_rctx(aead_request* req)
{
    return static_cast<authenc_esn_request_ctx*>(aead_request_ctx(req));
}

// The computed hash; the received tag is kept one digest further.
inline u8* esn_hash(aead_request* req)
{
    // The hash writes its result straight to this address, so it is aligned at run time for the
    // hash in use, whose mask may ask for more than the tail's own alignment.
    return crypto_align_ptr(esn_rctx(req)->tail, crypto_ahash_alignmask(esn_ctx(crypto_aead_reqtfm(req))->auth));
}

// The hash and the cipher sub-request start at the same address, so setting up one destroys the
// other. That is done only after the earlier pass has finished.
inline void* esn_subreq(aead_request* req) { return esn_rctx(req)->tail + esn_ctx(crypto_aead_reqtfm(req))->reqoff; }

int crypto_authenc_esn_setkey(crypto_aead* authenc_esn, const u8* key, unsigned keylen)
{
    crypto_authenc_esn_ctx* ctx = esn_ctx(authenc_esn);
    return crypto_authenc_setkey_children(authenc_esn, ctx->auth, ctx->enc, key, keylen);
}

int crypto_authenc_esn_setauthsize(crypto_aead*, unsigned authsize)
{
    // Sizes 1 to 3 would leave less room than the 4 bytes parked there during hashing. Size 0 is
    // accepted and means no tag: both directions then skip the hash pass.
    if (authsize > 0 && authsize < 4)
        return -EINVAL;
    return 0;
}

int crypto_authenc_esn_genicv_tail(aead_request* req, u32)
{
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    unsigned n = req->assoclen + req->cryptlen;
    scatterlist* dst = req->dst;
    u32 tmp[2];
    // The SPI and the high half back to bytes 0-7, the tag after the data.
    scatterwalk_map_and_copy(tmp, dst, 4, 4, 0);
    // The high half has to be read before the tag is written, since both start at offset n. With
    // 12 bytes of associated data and 32 of ciphertext, n is 44: the half sits in bytes 44 to 47,
    // and a 12-byte tag then covers 44 to 55.
    scatterwalk_map_and_copy(tmp + 1, dst, n, 4, 0);
    scatterwalk_map_and_copy(tmp, dst, 0, 8, 1);
    scatterwalk_map_and_copy(esn_hash(req), dst, n, authsize, 1);
    return 0;
}

void authenc_esn_geniv_ahash_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (err == -EINPROGRESS)
        return;
    if (!err)
        err = crypto_authenc_esn_genicv_tail(req, 0);
    aead_request_complete(req, err);
}

int crypto_authenc_esn_genicv(aead_request* req, u32 flags)
{
    crypto_aead* authenc_esn = crypto_aead_reqtfm(req);
    crypto_authenc_esn_ctx* ctx = esn_ctx(authenc_esn);
    authenc_esn_request_ctx* areq_ctx = esn_rctx(req);
    auto* ahreq = static_cast<ahash_request*>(esn_subreq(req));
    unsigned n = req->assoclen + req->cryptlen;
    scatterlist* dst = req->dst;
    u32 tmp[2];
    // Without a tag there is no room behind the data to park the high half in, so the destination
    // is left untouched.
    if (!crypto_aead_authsize(authenc_esn))
        return 0;
    // SPI over the high half, the high half where the tag goes.
    scatterwalk_map_and_copy(tmp, dst, 0, 8, 0);
    scatterwalk_map_and_copy(tmp, dst, 4, 4, 1);
    scatterwalk_map_and_copy(tmp + 1, dst, n, 4, 1);
    sg_init_table(areq_ctx->dst, 2);
    // Skipping 4 bytes makes the moved SPI the start of the hash input. The length stays n because
    // bytes are only reordered: with n = 44, bytes 4 to 47 are hashed, which are 4 of SPI, 36 of
    // other associated data and ciphertext, and 4 of high half.
    dst = scatterwalk_ffwd(areq_ctx->dst, dst, 4);
    ahash_request_set_tfm(ahreq, ctx->auth);
    ahreq->priv = nullptr;
    ahash_request_set_crypt(ahreq, dst, esn_hash(req), n);
    ahash_request_set_callback(ahreq, flags, authenc_esn_geniv_ahash_done, req);
    // Only 0 means that the hash is ready to be copied now. Any other result goes back as it is,
    // and after -EINPROGRESS the callback runs the tail instead.
    return crypto_ahash_digest(ahreq) ?: crypto_authenc_esn_genicv_tail(req, req->base.flags);
}

void crypto_authenc_esn_encrypt_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (!err) {
        // The flags are 0 because this runs in the cipher's completion context, where the caller's
        // permission to sleep no longer holds.
        err = crypto_authenc_esn_genicv(req, 0);
        // The hash is now running on its own and authenc_esn_geniv_ahash_done will complete the
        // request; going on here would complete it twice.
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

int crypto_authenc_esn_encrypt(aead_request* req)
{
    crypto_authenc_esn_ctx* ctx = esn_ctx(crypto_aead_reqtfm(req));
    authenc_esn_request_ctx* areq_ctx = esn_rctx(req);
    auto* skreq = static_cast<skcipher_request*>(esn_subreq(req));
    unsigned assoclen = req->assoclen;
    // The shuffle reads and rewrites the first 8 bytes, so with shorter associated data it would
    // reach into the payload.
    if (assoclen < 8)
        return -EINVAL;
    sg_init_table(areq_ctx->src, 2);
    scatterlist* src = scatterwalk_ffwd(areq_ctx->src, req->src, assoclen);
    scatterlist* dst = src;
    if (req->src != req->dst) {
        // The cipher writes only the payload, but the hash pass reads its whole input from the
        // destination, so the associated data has to be there as well.
        memcpy_sglist(req->dst, req->src, assoclen);
        sg_init_table(areq_ctx->dst, 2);
        dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, assoclen);
    }
    skcipher_request_set_tfm(skreq, ctx->enc);
    skcipher_request_set_callback(skreq, req->base.flags, crypto_authenc_esn_encrypt_done, req);
    skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
    int err = crypto_skcipher_encrypt(skreq);
    if (err)
        return err;
    return crypto_authenc_esn_genicv(req, req->base.flags);
}

// Second half of decryption, entered directly or from the hash callback. It repairs the associated
// data and compares the tags before the cipher starts, so a mismatch returns -EBADMSG with nothing
// decrypted.
int crypto_authenc_esn_decrypt_tail(aead_request* req, u32 flags)
{
    crypto_aead* authenc_esn = crypto_aead_reqtfm(req);
    crypto_authenc_esn_ctx* ctx = esn_ctx(authenc_esn);
    authenc_esn_request_ctx* areq_ctx = esn_rctx(req);
    unsigned authsize = crypto_aead_authsize(authenc_esn);
    unsigned assoclen = req->assoclen;
    unsigned cryptlen = req->cryptlen - authsize;
    u8* ohash = esn_hash(req);
    u8* ihash = ohash + crypto_ahash_digestsize(ctx->auth);
    scatterlist* src = req->src;
    scatterlist* dst = req->dst;
    if (authsize) {
        if (src == dst) {
            u32 tmp[2];
            // In place, the SPI is still in bytes 4-7 and the high half behind the ciphertext.
            // Undoing this before the comparison gives the caller its associated data back even
            // when the tag is wrong.
            scatterwalk_map_and_copy(tmp, dst, 4, 4, 0);
            scatterwalk_map_and_copy(tmp + 1, dst, assoclen + cryptlen, 4, 0);
            scatterwalk_map_and_copy(tmp, dst, 0, 8, 1);
        } else {
            // Out of place, the destination still holds the shifted hash input. Only the
            // associated data is copied anew, because the cipher reads the ciphertext from the
            // source and overwrites the rest.
            memcpy_sglist(dst, src, assoclen);
        }
        if (__crypto_memneq(ihash, ohash, authsize))
            return -EBADMSG;
    }
    // Noted before dst is advanced, since afterwards the pointers differ even for a single buffer.
    bool in_place = src == dst;
    sg_init_table(areq_ctx->dst, 2);
    dst = scatterwalk_ffwd(areq_ctx->dst, dst, assoclen);
    if (in_place) {
        src = dst;
    } else {
        sg_init_table(areq_ctx->src, 2);
        src = scatterwalk_ffwd(areq_ctx->src, src, assoclen);
    }
    auto* skreq = static_cast<skcipher_request*>(esn_subreq(req));
    skcipher_request_set_tfm(skreq, ctx->enc);
    // Nothing is left to do after decryption, so the cipher reports straight to the request's own
    // completion function.
    skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(skreq, src, dst, cryptlen, req->iv);
    return crypto_skcipher_decrypt(skreq);
}

void authenc_esn_verify_ahash_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (!err) {
        err = crypto_authenc_esn_decrypt_tail(req, 0);
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

int crypto_authenc_esn_decrypt(aead_request* req)
{
    crypto_aead* authenc_esn = crypto_aead_reqtfm(req);
    crypto_authenc_esn_ctx* ctx = esn_ctx(authenc_esn);
    authenc_esn_request_ctx* areq_ctx = esn_rctx(req);
    auto* ahreq = static_cast<ahash_request*>(esn_subreq(req));
    unsigned authsize = crypto_aead_authsize(authenc_esn);
    unsigned assoclen = req->assoclen;
    // On decryption cryptlen includes the tag, so n is the offset of the tag: 12 + 44 - 12 = 44
    // for 12 bytes of associated data, 32 of ciphertext and a 12-byte tag.
    unsigned n = assoclen + req->cryptlen - authsize;
    scatterlist* src = req->src;
    scatterlist* dst = req->dst;
    if (assoclen < 8)
        return -EINVAL;
    if (authsize) {
        u8* ohash = esn_hash(req);
        u32 tmp[2];
        // The tag is saved first because, in place, the high half is about to overwrite its first
        // 4 bytes.
        scatterwalk_map_and_copy(ohash + crypto_ahash_digestsize(ctx->auth), src, n, authsize, 0);
        scatterwalk_map_and_copy(tmp, src, 0, 8, 0);
        if (src == dst) {
            scatterwalk_map_and_copy(tmp, dst, 4, 4, 1);
            scatterwalk_map_and_copy(tmp + 1, dst, n, 4, 1);
            sg_init_table(areq_ctx->dst, 2);
            dst = scatterwalk_ffwd(areq_ctx->dst, dst, 4);
        } else {
            // The hashed sequence built in the destination.
            scatterwalk_map_and_copy(tmp, dst, 0, 4, 1);
            // Here the sequence starts at byte 0 instead of 4, so it ends at n and the destination
            // needs no room for a tag. With n = 44, the SPI is in bytes 0 to 3, source bytes 8 to
            // 43 go to 4 to 39, and the high half is in 40 to 43.
            scatterwalk_map_and_copy(tmp + 1, dst, n - 4, 4, 1);
            sg_init_table(areq_ctx->src, 2);
            sg_init_table(areq_ctx->dst, 2);
            scatterlist* from = scatterwalk_ffwd(areq_ctx->src, src, 8);
            scatterlist* to = scatterwalk_ffwd(areq_ctx->dst, dst, 4);
            memcpy_sglist(to, from, n - 8);
        }
        ahash_request_set_tfm(ahreq, ctx->auth);
        ahreq->priv = nullptr;
        ahash_request_set_crypt(ahreq, dst, ohash, n);
        ahash_request_set_callback(ahreq, req->base.flags, authenc_esn_verify_ahash_done, req);
        int err = crypto_ahash_digest(ahreq);
        if (err)
            return err;
    }
    return crypto_authenc_esn_decrypt_tail(req, req->base.flags);
}

int crypto_authenc_esn_init_tfm(crypto_aead* tfm)
{
    crypto_authenc_esn_ctx* ctx = esn_ctx(tfm);
    int err = crypto_authenc_init_children(tfm, &ctx->auth, &ctx->enc);
    if (err)
        return err;
    ctx->reqoff = crypto_authenc_hash_area(ctx->auth);
    // The two sub-requests are never in use together, so the larger of them, with its algorithm's
    // own context, sets the size.
    tfm->reqsize = unsigned(sizeof(authenc_esn_request_ctx)) + ctx->reqoff +
                   max(unsigned(sizeof(ahash_request)) + crypto_ahash_reqsize(ctx->auth),
                       unsigned(sizeof(skcipher_request)) + crypto_skcipher_reqsize(ctx->enc));
    return 0;
}

void crypto_authenc_esn_exit_tfm(crypto_aead* tfm)
{
    crypto_authenc_esn_ctx* ctx = esn_ctx(tfm);
    crypto_free_ahash(ctx->auth);
    crypto_free_skcipher(ctx->enc);
}

void crypto_authenc_esn_free(aead_instance* inst) { crypto_authenc_free_instance(inst); }

int crypto_authenc_esn_create(crypto_template* tmpl, rtattr** tb)
{
    int err;
    aead_instance* inst = crypto_authenc_instance_alloc(tmpl, tb, "authencesn", sizeof(authenc_spawns), &err);
    if (!inst)
        return err;
    auto* ictx = static_cast<authenc_spawns*>(aead_instance_ctx(inst));
    unsigned digestsize = __crypto_hash_alg_common(ictx->auth.base.alg)->digestsize;
    // The high half travels in the tag's room: a tag is 0 or 4 bytes or more.
    if (digestsize > 0 && digestsize < 4) {
        crypto_authenc_free_instance(inst);
        return -EINVAL;
    }
    inst->alg.base.ctx_size = sizeof(crypto_authenc_esn_ctx);
    inst->alg.init = crypto_authenc_esn_init_tfm;
    inst->alg.exit = crypto_authenc_esn_exit_tfm;
    inst->alg.setkey = crypto_authenc_esn_setkey;
    inst->alg.setauthsize = crypto_authenc_esn_setauthsize;
    inst->alg.encrypt = crypto_authenc_esn_encrypt;
    inst->alg.decrypt = crypto_authenc_esn_decrypt;
    inst->free = crypto_authenc_esn_free;
    err = aead_register_instance(tmpl, inst);
    // The instance passes to the crypto core only when registration succeeds; after a failure it
    // still has to be freed here.
    if (err)
        crypto_authenc_free_instance(inst);
    return err;
}

crypto_template crypto_authenc_esn_tmpl = {.create = crypto_authenc_esn_create, .name = "authencesn"};

}  // namespace

__init int crypto_authenc_esn_module_init() { return crypto_register_template(&crypto_authenc_esn_tmpl); }

}  // namespace orvek
