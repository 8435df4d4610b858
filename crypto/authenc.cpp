// Encrypt-then-MAC as the AEAD template "authenc(hash,cipher)": the
// payload is encrypted, then the hash runs over the associated data and
// the ciphertext and its first tag-size bytes follow the ciphertext. On
// decryption the tag is checked before anything is decrypted. The pieces
// shared with "authencesn" (the key blob, the instance and its children)
// are here too.
#include <orvek/byteorder.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/authenc.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/crypto/utils.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/rtattr.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// Splits one key blob between two child transforms and passes each request through a hash and a
// cipher in turn. crypto_authenc_create builds an instance from two algorithm names, and each
// transform of it opens one child of either kind. The two children share one sub-request area
// inside the request, so a step may start only when the one before has finished. When a child
// finishes at once, the next step runs inline; when it answers -EINPROGRESS or -EBUSY, its
// completion callback picks up the same request and carries on.
int crypto_authenc_extractkeys(crypto_authenc_keys* keys, const u8* key, unsigned keylen)
{
    rtattr rta;
    if (keylen < sizeof rta)
        return -EINVAL;
    // Copied out because key need not be aligned for an rtattr.
    memcpy(&rta, key, sizeof rta);
    if (rta.rta_len < sizeof rta || rta.rta_len > keylen)
        return -EINVAL;
    if (rta.rta_type != CRYPTO_AUTHENC_KEYA_PARAM)
        return -EINVAL;
    if (RTA_PAYLOAD(&rta) != sizeof(crypto_authenc_key_param))
        return -EINVAL;
    be32 enckeylen;
    memcpy(&enckeylen, key + RTA_LENGTH(0), sizeof enckeylen);
    keys->enckeylen = be32_to_cpu(enckeylen);
    key += rta.rta_len;
    keylen -= rta.rta_len;
    if (keylen < keys->enckeylen)
        return -EINVAL;
    // The hash key comes first and takes what the cipher key leaves. A 56-byte blob with an 8-byte
    // attribute and an enckeylen of 16 leaves 48 bytes: 32 for the hash, then 16 for the cipher.
    // An enckeylen of 48 gives an empty hash key, and 49 is refused. Both results point into the
    // caller's blob.
    keys->authkeylen = keylen - keys->enckeylen;
    keys->authkey = key;
    keys->enckey = key + keys->authkeylen;
    return 0;
}

int crypto_authenc_setkey_children(crypto_aead* aead, crypto_ahash* auth, crypto_skcipher* enc, const u8* key,
                                   unsigned keylen)
{
    crypto_authenc_keys keys;
    int err = -EINVAL;
    if (crypto_authenc_extractkeys(&keys, key, keylen))
        goto out;
    crypto_ahash_clear_flags(auth, TFM_REQ_FLAGS_MASK);
    crypto_ahash_set_flags(auth, crypto_aead_get_flags(aead) & TFM_REQ_FLAGS_MASK);
    err = crypto_ahash_setkey(auth, keys.authkey, keys.authkeylen);
    if (err)
        goto out;
    crypto_skcipher_clear_flags(enc, TFM_REQ_FLAGS_MASK);
    crypto_skcipher_set_flags(enc, crypto_aead_get_flags(aead) & TFM_REQ_FLAGS_MASK);
    err = crypto_skcipher_setkey(enc, keys.enckey, keys.enckeylen);
out:
    // Reached on success and failure alike. A plain memset of a local about to go out of scope
    // could be optimised away.
    memzero_explicit(&keys, sizeof keys);
    return err;
}

int crypto_authenc_init_children(crypto_aead* tfm, crypto_ahash** auth, crypto_skcipher** enc)
{
    aead_instance* inst = aead_instance_of(crypto_alg_instance(tfm->base.alg));
    auto* ictx = static_cast<authenc_spawns*>(aead_instance_ctx(inst));
    auto* a = static_cast<crypto_ahash*>(crypto_spawn_tfm2(&ictx->auth.base));
    if (IS_ERR(a))
        return int(PTR_ERR(a));
    auto* e = static_cast<crypto_skcipher*>(crypto_spawn_tfm2(&ictx->enc.base));
    if (IS_ERR(e)) {
        // The outputs are written only once both children exist, so after an error the caller has
        // nothing to free.
        crypto_free_ahash(a);
        return int(PTR_ERR(e));
    }
    *auth = a;
    *enc = e;
    return 0;
}

// Room for two digests, the computed and the received one, plus slack to align the first. A
// 20-byte digest with a mask of 3 gives 43, rounded up to 48 where CRYPTO_MINALIGN is 8 or 16.
unsigned crypto_authenc_hash_area(crypto_ahash* auth)
{
    unsigned n = 2 * crypto_ahash_digestsize(auth) + crypto_ahash_alignmask(auth);
    return (n + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1);
}

// Also serves the error path of crypto_authenc_instance_alloc, where one or both spawns may still
// be zeroed.
void crypto_authenc_free_instance(aead_instance* inst)
{
    auto* ictx = static_cast<authenc_spawns*>(aead_instance_ctx(inst));
    crypto_drop_spawn(&ictx->enc.base);
    crypto_drop_spawn(&ictx->auth.base);
    kfree(inst);
}

// Returns null on failure, with the reason in errp. The instance context must begin with an
// authenc_spawns, and ictx_size must cover it, because the context is accessed through that type
// here.
aead_instance* crypto_authenc_instance_alloc(crypto_template*, rtattr** tb, const char* prefix,
                                            unsigned ictx_size, int* errp)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err) {
        *errp = err;
        return nullptr;
    }
    auto* inst = static_cast<aead_instance*>(kzalloc(sizeof(aead_instance) + ictx_size, GFP_KERNEL));
    if (!inst) {
        *errp = -ENOMEM;
        return nullptr;
    }
    auto* ictx = static_cast<authenc_spawns*>(aead_instance_ctx(inst));
    hash_alg_common* auth;
    skcipher_alg* enc;
    err = crypto_grab_ahash(&ictx->auth, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto err_free_inst;
    auth = __crypto_hash_alg_common(ictx->auth.base.alg);
    err = crypto_grab_skcipher(&ictx->enc, aead_crypto_instance(inst), crypto_attr_alg_name(tb[2]), 0, mask);
    if (err)
        goto err_free_inst;
    enc = owner_of<&skcipher_alg::base>(ictx->enc.base.alg);
    err = -ENAMETOOLONG;
    // snprintf returns the length it needed, so CRYPTO_MAX_ALG_NAME or more means the name was
    // cut. The cast turns a negative return into a large value, which ends in the same error.
    if (unsigned(snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", prefix, auth->base.name,
                          enc->base.name)) >= CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", prefix,
                          auth->base.driver_name, enc->base.driver_name)) >= CRYPTO_MAX_ALG_NAME)
        goto err_free_inst;
    inst->alg.base.flags = (auth->base.flags | enc->base.flags) & ALG_ASYNC;
    // The cipher weighs ten times as much as the hash: 300 and 150 give 3150.
    inst->alg.base.priority = enc->base.priority * 10 + auth->base.priority;
    inst->alg.base.block_size = enc->base.block_size;
    inst->alg.base.align_mask = auth->base.align_mask | enc->base.align_mask;
    inst->alg.ivsize = enc->ivsize;
    inst->alg.chunksize = enc->chunksize;
    // A tag may be shorter than the digest but not longer; the two digest slots of the hash area
    // rely on this.
    inst->alg.maxauthsize = auth->digestsize;
    inst->free = crypto_authenc_free_instance;
    return inst;
err_free_inst:
    crypto_authenc_free_instance(inst);
    *errp = err;
    return nullptr;
}

namespace {

struct authenc_instance_ctx {
    authenc_spawns spawns;
    unsigned reqoff;  // the hash area's size
};

struct crypto_authenc_ctx {
    crypto_ahash* auth;
    crypto_skcipher* enc;
};

// The two lists are scratch space for scatterwalk_ffwd, one for each side of a request. The
// sub-request after the hash area stays aligned because reqoff is a multiple of CRYPTO_MINALIGN.
struct authenc_request_ctx {
    scatterlist src[2];
    scatterlist dst[2];
    alignas(CRYPTO_MINALIGN) u8 tail[];  // the hash area, then the sub-request
};

inline crypto_authenc_ctx* authenc_ctx(crypto_aead* tfm) { return static_cast<crypto_authenc_ctx*>(crypto_aead_ctx(tfm)); }

inline authenc_instance_ctx* authenc_ictx(crypto_aead* tfm)
{
    return static_cast<authenc_instance_ctx*>(aead_instance_ctx(aead_instance_of(crypto_alg_instance(tfm->base.alg))));
}

inline authenc_request_ctx* authenc_rctx(aead_request* req)
{
    return static_cast<authenc_request_ctx*>(aead_request_ctx(req));
}

// The computed hash, aligned for the hash, at the start of the hash area.
inline u8* authenc_hash(aead_request* req)
{
    crypto_ahash* auth = authenc_ctx(crypto_aead_reqtfm(req))->auth;
    return crypto_align_ptr(authenc_rctx(req)->tail, crypto_ahash_alignmask(auth));
}

// The hash area lies ahead of this address, so the digest survives when the cipher's sub-request
// overwrites the hash's.
inline void* authenc_subreq(aead_request* req)
{
    return authenc_rctx(req)->tail + authenc_ictx(crypto_aead_reqtfm(req))->reqoff;
}

int crypto_authenc_setkey(crypto_aead* authenc, const u8* key, unsigned keylen)
{
    crypto_authenc_ctx* ctx = authenc_ctx(authenc);
    return crypto_authenc_setkey_children(authenc, ctx->auth, ctx->enc, key, keylen);
}

void authenc_copy_tag(aead_request* req)
{
    scatterwalk_map_and_copy(authenc_hash(req), req->dst, req->assoclen + req->cryptlen,
                             crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
}

// Completion of a digest started directly from the encrypt call. Here -EINPROGRESS is passed on,
// because the caller itself received the -EBUSY that it follows up.
void authenc_geniv_ahash_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (!err)
        authenc_copy_tag(req);
    aead_request_complete(req, err);
}

// The same when the encryption itself had completed asynchronously: an
// answer still in progress or queued is reported later.
void authenc_geniv_ahash_done2(void* data, int err)
{
    if (err == -EINPROGRESS || err == -EBUSY)
        return;
    authenc_geniv_ahash_done(data, err);
}

int crypto_authenc_genicv(aead_request* req, u32 flags, void (*done)(void*, int))
{
    crypto_ahash* auth = authenc_ctx(crypto_aead_reqtfm(req))->auth;
    auto* ahreq = static_cast<ahash_request*>(authenc_subreq(req));
    ahash_request_set_tfm(ahreq, auth);
    ahreq->priv = nullptr;
    // The digest covers dst from its first byte, associated data included, which is why
    // crypto_authenc_encrypt copies that data over when src and dst differ.
    ahash_request_set_crypt(ahreq, req->dst, authenc_hash(req), req->assoclen + req->cryptlen);
    ahash_request_set_callback(ahreq, flags, done, req);
    int err = crypto_ahash_digest(ahreq);
    // A pending digest leaves here as well as a failed one; its callback then copies the tag. Only
    // a digest finished on the spot reaches the copy below.
    if (err)
        return err;
    authenc_copy_tag(req);
    return 0;
}

void crypto_authenc_encrypt_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (!err) {
        // A completion callback may not sleep, so that flag is cleared. With either pending code
        // authenc_geniv_ahash_done2 finishes the request, and completing it here too would report
        // it twice.
        err = crypto_authenc_genicv(req, req->base.flags & ~TFM_REQ_MAY_SLEEP, authenc_geniv_ahash_done2);
        if (err == -EINPROGRESS || err == -EBUSY)
            return;
    }
    aead_request_complete(req, err);
}

int crypto_authenc_encrypt(aead_request* req)
{
    crypto_authenc_ctx* ctx = authenc_ctx(crypto_aead_reqtfm(req));
    authenc_request_ctx* areq_ctx = authenc_rctx(req);
    auto* skreq = static_cast<skcipher_request*>(authenc_subreq(req));
    scatterlist* src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen);
    scatterlist* dst = src;
    if (req->src != req->dst) {
        memcpy_sglist(req->dst, req->src, req->assoclen);
        dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
    }
    skcipher_request_set_tfm(skreq, ctx->enc);
    skcipher_request_set_callback(skreq, req->base.flags, crypto_authenc_encrypt_done, req);
    skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
    int err = crypto_skcipher_encrypt(skreq);
    if (err)
        return err;
    return crypto_authenc_genicv(req, req->base.flags, authenc_geniv_ahash_done);
}

void authenc_decrypt_tail_done(void* data, int err)
{
    // authenc_verify_ahash_done kept the pending state of the cipher to itself, so only the final
    // result goes to the caller.
    if (err == -EINPROGRESS || err == -EBUSY)
        return;
    aead_request_complete(static_cast<aead_request*>(data), err);
}

// Checks the tag, then decrypts. From the hash's completion the cipher
// request reports through authenc_decrypt_tail_done and may not sleep.
int crypto_authenc_decrypt_tail(aead_request* req, bool from_completion)
{
    crypto_aead* authenc = crypto_aead_reqtfm(req);
    crypto_authenc_ctx* ctx = authenc_ctx(authenc);
    authenc_request_ctx* areq_ctx = authenc_rctx(req);
    unsigned authsize = crypto_aead_authsize(authenc);
    // On decryption cryptlen includes the tag: 80 with a 16-byte tag leaves 64 bytes of
    // ciphertext. The subtraction relies on cryptlen being at least authsize.
    unsigned cryptlen = req->cryptlen - authsize;
    u8* hash = authenc_hash(req);
    // The received tag goes right behind the compared part of the digest. With a 32-byte digest
    // and a 16-byte tag it overwrites digest bytes 16 to 31, which are not needed.
    u8* ihash = hash + authsize;
    scatterwalk_map_and_copy(ihash, req->src, req->assoclen + cryptlen, authsize, 0);
    // The comparison takes the same time wherever the bytes differ. A mismatch returns before the
    // cipher is set up, so no plaintext is written.
    if (__crypto_memneq(ihash, hash, authsize))
        return -EBADMSG;
    scatterlist* src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen);
    scatterlist* dst = src;
    if (req->src != req->dst)
        dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
    auto* skreq = static_cast<skcipher_request*>(authenc_subreq(req));
    skcipher_request_set_tfm(skreq, ctx->enc);
    // In the direct case the cipher reports straight to the request's own callback, as no step
    // follows it.
    if (from_completion)
        skcipher_request_set_callback(skreq, req->base.flags & ~TFM_REQ_MAY_SLEEP, authenc_decrypt_tail_done, req);
    else
        skcipher_request_set_callback(skreq, req->base.flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(skreq, src, dst, cryptlen, req->iv);
    return crypto_skcipher_decrypt(skreq);
}

void authenc_verify_ahash_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (!err) {
        err = crypto_authenc_decrypt_tail(req, true);
        if (err == -EINPROGRESS || err == -EBUSY)
            return;
    }
    aead_request_complete(req, err);
}

int crypto_authenc_decrypt(aead_request* req)
{
    crypto_aead* authenc = crypto_aead_reqtfm(req);
    auto* ahreq = static_cast<ahash_request*>(authenc_subreq(req));
    ahash_request_set_tfm(ahreq, authenc_ctx(authenc)->auth);
    ahreq->priv = nullptr;
    // The trailing tag stays out of the digest: an assoclen of 16, a cryptlen of 80 and a 16-byte
    // tag hash 80 bytes.
    ahash_request_set_crypt(ahreq, req->src, authenc_hash(req),
                            req->assoclen + req->cryptlen - crypto_aead_authsize(authenc));
    ahash_request_set_callback(ahreq, req->base.flags, authenc_verify_ahash_done, req);
    int err = crypto_ahash_digest(ahreq);
    if (err)
        return err;
    return crypto_authenc_decrypt_tail(req, false);
}

int crypto_authenc_init_tfm(crypto_aead* tfm)
{
    crypto_authenc_ctx* ctx = authenc_ctx(tfm);
    int err = crypto_authenc_init_children(tfm, &ctx->auth, &ctx->enc);
    if (err)
        return err;
    // The children use their sub-requests one after the other, so the larger size is enough: needs
    // of 200 and 320 bytes reserve 320, not 520.
    tfm->reqsize = unsigned(sizeof(authenc_request_ctx)) + authenc_ictx(tfm)->reqoff +
                   max(unsigned(sizeof(ahash_request)) + crypto_ahash_reqsize(ctx->auth),
                       unsigned(sizeof(skcipher_request)) + crypto_skcipher_reqsize(ctx->enc));
    return 0;
}

void crypto_authenc_exit_tfm(crypto_aead* tfm)
{
    crypto_authenc_ctx* ctx = authenc_ctx(tfm);
    crypto_free_ahash(ctx->auth);
    crypto_free_skcipher(ctx->enc);
}

void crypto_authenc_free(aead_instance* inst) { crypto_authenc_free_instance(inst); }

int crypto_authenc_create(crypto_template* tmpl, rtattr** tb)
{
    int err;
    aead_instance* inst = crypto_authenc_instance_alloc(tmpl, tb, "authenc", sizeof(authenc_instance_ctx), &err);
    if (!inst)
        return err;
    auto* ictx = static_cast<authenc_instance_ctx*>(aead_instance_ctx(inst));
    hash_alg_common* auth = __crypto_hash_alg_common(ictx->spawns.auth.base.alg);
    // The same sum as in crypto_authenc_hash_area, taken from the algorithm because no hash
    // transform exists yet. authenc_init_tfm's size and authenc_subreq's offset both build on it.
    unsigned n = 2 * auth->digestsize + auth->base.align_mask;
    ictx->reqoff = (n + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1);
    inst->alg.base.ctx_size = sizeof(crypto_authenc_ctx);
    inst->alg.init = crypto_authenc_init_tfm;
    inst->alg.exit = crypto_authenc_exit_tfm;
    inst->alg.setkey = crypto_authenc_setkey;
    inst->alg.encrypt = crypto_authenc_encrypt;
    inst->alg.decrypt = crypto_authenc_decrypt;
    inst->free = crypto_authenc_free;
    // The hooks and sizes are set first, since the instance can be looked up once it is
    // registered. If registration fails, the instance still belongs to this function and is freed
    // here.
    err = aead_register_instance(tmpl, inst);
    if (err)
        crypto_authenc_free_instance(inst);
    return err;
}

crypto_template crypto_authenc_tmpl = {.create = crypto_authenc_create, .name = "authenc"};

}  // namespace

// Registers only the template; instances are built when a name such as
// authenc(hmac(sha256),cbc(aes)) is looked up.
__init int crypto_authenc_module_init() { return crypto_register_template(&crypto_authenc_tmpl); }

EXPORT_SYMBOL(crypto_authenc_extractkeys);

}  // namespace orvek
