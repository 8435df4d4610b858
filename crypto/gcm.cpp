// Galois/Counter Mode as AEAD templates:
// - "gcm" over a block cipher, built from its counter mode and "ghash";
// - "gcm_base" from a named counter mode and GHASH implementation;
// - "rfc4106", the IPsec form: a 4-byte salt from the key and an 8-byte IV;
// - "rfc4543", GMAC for IPsec: everything is authenticated, nothing
//   encrypted.
//
// A GCM request is a chain of sub-requests on the counter-mode and GHASH
// children, each of which may complete later: every step has a _continue
// function that runs the next steps in the caller's context while the
// children answer at once, and a _done callback that resumes the chain
// when one answers later. The tag block starts the counter-mode pass, so
// one request gives E(K, J0) and the payload with the counters after J0.
#include <orvek/byteorder.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/null.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/crypto/utils.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// A full nonce is 12 bytes. The IPsec forms take 8 of them from each request and the other 4 from
// the key: 4 + 8 = 12.
constexpr unsigned GCM_AES_IV_SIZE = 12;
constexpr unsigned GCM_RFC4106_IV_SIZE = 8;
constexpr unsigned GCM_RFC4543_IV_SIZE = 8;
constexpr unsigned GCM_BLOCK = 16;
constexpr unsigned GCM_NONCE_SALT = 4;

// Belongs to the template instance and names the two algorithms; crypto_gcm_init_tfm turns them
// into the live children held in crypto_gcm_ctx.
struct crypto_gcm_instance_ctx {
    crypto_skcipher_spawn ctr;
    crypto_ahash_spawn ghash;
};

struct crypto_gcm_ctx {
    crypto_skcipher* ctr;
    crypto_ahash* ghash;
};

// The spawn has to stay the only member: crypto_ipsec_instance_alloc reserves room for exactly one
// crypto_aead_spawn and, like crypto_ipsec_instance_free, treats the instance context as one.
struct crypto_rfc4543_instance_ctx {
    crypto_aead_spawn aead;
};

struct crypto_rfc4543_ctx {
    crypto_aead* child;
    // Used only to copy data when source and destination differ. It is a shared object, taken in
    // init_tfm and given back in exit_tfm.
    crypto_sync_skcipher* null;
    u8 nonce[GCM_NONCE_SALT];
};

struct crypto_rfc4543_req_ctx {
    aead_request subreq;  // the child's context follows, then the IV
};

// Where the GHASH pass of a request is and what follows it.
struct crypto_gcm_ghash_ctx {
    // The payload length without the tag, in both directions. On decryption it therefore differs
    // from req->cryptlen, which includes the tag.
    unsigned cryptlen;
    scatterlist* src;
    // Run once GHASH is in iauth_tag: gcm_enc_copy_hash writes the tag, gcm_dec_hash_continue
    // starts the counter-mode pass.
    int (*complete)(aead_request* req, u32 flags);
};

struct crypto_gcm_req_priv_ctx {
    u8 iv[GCM_BLOCK];         // J0: the nonce and a 32-bit 1
    u8 auth_tag[GCM_BLOCK];   // becomes E(K, J0)
    u8 iauth_tag[GCM_BLOCK];  // the lengths block, GHASH, then the received tag
    // Entry 0 is the tag block; the two entries after it are handed to scatterwalk_ffwd to
    // describe the payload. dst is filled only when the request is not in place.
    scatterlist src[3];
    scatterlist dst[3];
    scatterlist sg;
    crypto_gcm_ghash_ctx ghash_ctx;
    // The hash and cipher passes of a request never overlap, so their sub-requests share this
    // space. Whatever must outlive a pass, such as ghash_ctx and auth_tag, has to stay outside.
    // The union comes last because the active child's own context runs on past its end.
    union {
        ahash_request ahreq;
        skcipher_request skreq;
    } u;
};

// The 16 zero bytes that pad associated data and payload to whole blocks.
struct gcm_zero_block {
    u8 buf[GCM_BLOCK];
    scatterlist sg;
};
gcm_zero_block* gcm_zeroes;

// The context is aligned by hand to the transform's mask, which may exceed the alignment of the
// request itself; crypto_gcm_init_tfm adds the slack for this to reqsize. Every access has to go
// through here to find the same address.
inline crypto_gcm_req_priv_ctx* crypto_gcm_reqctx(aead_request* req)
{
    unsigned align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return reinterpret_cast<crypto_gcm_req_priv_ctx*>(crypto_align_ptr(aead_request_ctx(req), align));
}

inline crypto_gcm_ctx* gcm_ctx(crypto_aead* tfm) { return static_cast<crypto_gcm_ctx*>(crypto_aead_ctx(tfm)); }

// A synchronous caller's wait for a request that went asynchronous.
int gcm_wait_req(int err, crypto_wait* wait)
{
    // With backlogging allowed, -EBUSY also means that the request was queued and will complete,
    // so both codes wait. The completion is re-armed so that the same wait object can be used
    // again.
    if (err == -EINPROGRESS || err == -EBUSY) {
        wait_for_completion(&wait->completion);
        reinit_completion(&wait->completion);
        err = wait->err;
    }
    return err;
}

// ---- Key and tag size ------------------------------------------------------------

int crypto_gcm_setkey(crypto_aead* aead, const u8* key, unsigned keylen)
{
    crypto_gcm_ctx* ctx = gcm_ctx(aead);
    crypto_skcipher* ctr = ctx->ctr;
    // The old request flags are cleared first, so the child ends up with exactly the parent's
    // current ones.
    crypto_skcipher_clear_flags(ctr, TFM_REQ_FLAGS_MASK);
    crypto_skcipher_set_flags(ctr, crypto_aead_get_flags(aead) & TFM_REQ_FLAGS_MASK);
    int err = crypto_skcipher_setkey(ctr, key, keylen);
    if (err)
        return err;
    // Lives on the heap because the size of the cipher's context is known only at run time. The
    // zeroed allocation is also what supplies the zero block and the zero counter.
    struct work {
        u8 hash[GCM_BLOCK];
        u8 iv[GCM_BLOCK];
        crypto_wait wait;
        scatterlist sg[1];
        skcipher_request req;  // the child's context follows
    };
    auto* data = static_cast<work*>(kzalloc(sizeof(work) + crypto_skcipher_reqsize(ctr), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    // H = E(K, 0^128): the zero block encrypted with the all-zero counter.
    crypto_init_wait(&data->wait);
    sg_init_one(data->sg, data->hash, sizeof data->hash);
    skcipher_request_set_tfm(&data->req, ctr);
    skcipher_request_set_callback(&data->req, TFM_REQ_MAY_SLEEP | TFM_REQ_MAY_BACKLOG, crypto_req_done, &data->wait);
    skcipher_request_set_crypt(&data->req, data->sg, data->sg, sizeof data->hash, data->iv);
    // Encrypts in place, so data->hash changes from the zero block to H. Waiting here makes setkey
    // synchronous even over an asynchronous cipher, and data must not be freed before the request
    // has finished.
    err = gcm_wait_req(crypto_skcipher_encrypt(&data->req), &data->wait);
    if (!err) {
        crypto_ahash* ghash = ctx->ghash;
        crypto_ahash_clear_flags(ghash, TFM_REQ_FLAGS_MASK);
        crypto_ahash_set_flags(ghash, crypto_aead_get_flags(aead) & TFM_REQ_FLAGS_MASK);
        // The GHASH key depends on the cipher key, so the cipher has to be keyed first and each
        // new key passes through both children.
        err = crypto_ahash_setkey(ghash, data->hash, sizeof data->hash);
    }
    // The buffer holds H, which is key material, so it is wiped as it is freed, on failure too.
    kfree_sensitive(data);
    return err;
}

// Accepts tags of 4, 8 and 12 to 16 bytes. Shorter tags are the leading bytes of the full 16-byte
// one.
int crypto_gcm_setauthsize(crypto_aead*, unsigned authsize)
{
    switch (authsize) {
    case 4:
    case 8:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

// ---- Request set-up ------------------------------------------------------------------

void crypto_gcm_init_common(aead_request* req)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    // Counter mode XORs its keystream into the data, so a block of zeros comes out as the bare
    // keystream block E(K, J0), ready to mask the GHASH result.
    memset(pctx->auth_tag, 0, sizeof pctx->auth_tag);
    memcpy(pctx->iv, req->iv, GCM_AES_IV_SIZE);
    be32 counter = cpu_to_be32(1);
    // The counter is stored big-endian, so the last four bytes of the block are 00 00 00 01. The
    // tag block consumes this value and the payload starts at 2.
    memcpy(pctx->iv + GCM_AES_IV_SIZE, &counter, sizeof counter);
    sg_init_table(pctx->src, 3);
    sg_set_buf(pctx->src, pctx->auth_tag, sizeof pctx->auth_tag);
    // Skips the associated data, which is authenticated but not encrypted, so that the payload
    // directly follows the tag block in the list.
    crypto_sg_follow(pctx->src, scatterwalk_ffwd(pctx->src + 1, req->src, req->assoclen));
    // For an in-place request pctx->dst stays unset, and crypto_gcm_init_crypt and
    // gcm_encrypt_continue make the same comparison to use pctx->src instead.
    if (req->src != req->dst) {
        sg_init_table(pctx->dst, 3);
        sg_set_buf(pctx->dst, pctx->auth_tag, sizeof pctx->auth_tag);
        crypto_sg_follow(pctx->dst, scatterwalk_ffwd(pctx->dst + 1, req->dst, req->assoclen));
    }
}

// The counter-mode pass: the tag block, then cryptlen bytes of payload.
void crypto_gcm_init_crypt(aead_request* req, unsigned cryptlen)
{
    crypto_gcm_ctx* ctx = gcm_ctx(crypto_aead_reqtfm(req));
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    skcipher_request* skreq = &pctx->u.skreq;
    scatterlist* dst = req->src == req->dst ? pctx->src : pctx->dst;
    skcipher_request_set_tfm(skreq, ctx->ctr);
    // With 60 bytes of payload the pass covers 76: the first 16 land in auth_tag and the rest in
    // the payload.
    skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + GCM_BLOCK, pctx->iv);
}

// The padding needed to reach a block boundary: 20 gives (16 - 4) % 16 = 12. The outer remainder
// turns the 16 that a multiple of 16, or zero, would give into 0.
inline unsigned gcm_remain(unsigned len) { return (GCM_BLOCK - len % GCM_BLOCK) % GCM_BLOCK; }

// ---- The GHASH pass ------------------------------------------------------------------

int gcm_hash_update(aead_request* req, void (*compl_)(void*, int), scatterlist* src, unsigned len, u32 flags)
{
    // Common to every update of the chain. compl_ must be the callback that resumes right after
    // this step, because it runs only when the update finishes later; on an immediate answer the
    // caller goes on by itself.
    ahash_request* ahreq = &crypto_gcm_reqctx(req)->u.ahreq;
    ahash_request_set_callback(ahreq, flags, compl_, req);
    ahash_request_set_crypt(ahreq, src, nullptr, len);
    return crypto_ahash_update(ahreq);
}

// remain is at most 15, so the one shared zero block is enough. It is only read, which lets all
// requests use it at once.
int gcm_hash_remain(aead_request* req, unsigned remain, void (*compl_)(void*, int), u32 flags)
{
    return gcm_hash_update(req, compl_, &gcm_zeroes->sg, remain, flags);
}

// Declared ahead because gcm_hash_len installs it as its callback, while its definition needs
// gcm_hash_len_continue from further down.
void gcm_hash_len_done(void* data, int err);

int gcm_hash_len(aead_request* req, u32 flags)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    ahash_request* ahreq = &pctx->u.ahreq;
    // GHASH ends with both lengths in bits, as 64-bit big-endian numbers. For 20 bytes of
    // associated data and 60 of payload these are 160 and 480. Widening before the multiplication
    // keeps large byte counts from wrapping at 32 bits.
    be64 lengths[2] = {cpu_to_be64(u64(req->assoclen) * 8), cpu_to_be64(u64(pctx->ghash_ctx.cryptlen) * 8)};
    memcpy(pctx->iauth_tag, lengths, sizeof lengths);
    // iauth_tag serves as both input and result: finup absorbs the lengths block and then writes
    // the 16-byte digest over it. The buffer belongs to the request context, so it remains valid
    // if the hash completes later.
    sg_init_one(&pctx->sg, pctx->iauth_tag, sizeof lengths);
    ahash_request_set_callback(ahreq, flags, gcm_hash_len_done, req);
    ahash_request_set_crypt(ahreq, &pctx->sg, pctx->iauth_tag, sizeof lengths);
    return crypto_ahash_finup(ahreq);
}

int gcm_hash_len_continue(aead_request* req, u32 flags) { return crypto_gcm_reqctx(req)->ghash_ctx.complete(req, flags); }

// Completion of one step: the chain carries on with no request flags, and
// the AEAD request ends unless a later step went asynchronous in turn.
template <int (*next)(aead_request*, u32)>
void gcm_step_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    // An error skips the remaining steps and goes straight to the caller's completion.
    if (!err) {
        err = next(req, 0);
        // A later step is now pending and its own callback will complete the request; completing
        // it here as well would do so twice.
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

void gcm_hash_len_done(void* data, int err) { gcm_step_done<gcm_hash_len_continue>(data, err); }

// The pattern of the whole chain: a?:b returns a if it is nonzero, so -EINPROGRESS or an error
// stops here, and only an immediate 0 runs the next step. After -EINPROGRESS the request must not
// be touched, since the callback may already be running.
int gcm_hash_crypt_remain_continue(aead_request* req, u32 flags)
{
    return gcm_hash_len(req, flags) ?: gcm_hash_len_continue(req, flags);
}

void gcm_hash_crypt_remain_done(void* data, int err) { gcm_step_done<gcm_hash_crypt_remain_continue>(data, err); }

int gcm_hash_crypt_continue(aead_request* req, u32 flags)
{
    // The payload is padded by its own length, not by the total hashed so far, because the
    // associated data was already padded to a block boundary.
    unsigned remain = gcm_remain(crypto_gcm_reqctx(req)->ghash_ctx.cryptlen);
    if (remain)
        return gcm_hash_remain(req, remain, gcm_hash_crypt_remain_done, flags) ?:
               gcm_hash_crypt_remain_continue(req, flags);
    return gcm_hash_crypt_remain_continue(req, flags);
}

void gcm_hash_crypt_done(void* data, int err) { gcm_step_done<gcm_hash_crypt_continue>(data, err); }

int gcm_hash_assoc_remain_continue(aead_request* req, u32 flags)
{
    crypto_gcm_ghash_ctx* gctx = &crypto_gcm_reqctx(req)->ghash_ctx;
    // An empty payload needs neither an update nor padding, so the chain jumps to the lengths
    // block. This is the usual path for rfc4543, which passes its payload as associated data.
    if (gctx->cryptlen)
        return gcm_hash_update(req, gcm_hash_crypt_done, gctx->src, gctx->cryptlen, flags) ?:
               gcm_hash_crypt_continue(req, flags);
    return gcm_hash_crypt_remain_continue(req, flags);
}

void gcm_hash_assoc_remain_done(void* data, int err) { gcm_step_done<gcm_hash_assoc_remain_continue>(data, err); }

int gcm_hash_assoc_continue(aead_request* req, u32 flags)
{
    // With 20 bytes of associated data, 12 zero bytes follow, so that the payload starts on a
    // fresh block.
    unsigned remain = gcm_remain(req->assoclen);
    if (remain)
        return gcm_hash_remain(req, remain, gcm_hash_assoc_remain_done, flags) ?:
               gcm_hash_assoc_remain_continue(req, flags);
    return gcm_hash_assoc_remain_continue(req, flags);
}

void gcm_hash_assoc_done(void* data, int err) { gcm_step_done<gcm_hash_assoc_continue>(data, err); }

// First step after the hash is initialised. Without associated data it goes directly to the
// payload; a request with neither hashes the lengths block alone.
int gcm_hash_init_continue(aead_request* req, u32 flags)
{
    if (req->assoclen)
        return gcm_hash_update(req, gcm_hash_assoc_done, req->src, req->assoclen, flags) ?:
               gcm_hash_assoc_continue(req, flags);
    return gcm_hash_assoc_remain_continue(req, flags);
}

void gcm_hash_init_done(void* data, int err) { gcm_step_done<gcm_hash_init_continue>(data, err); }

int gcm_hash(aead_request* req, u32 flags)
{
    // Expects ghash_ctx to be filled in already, since the steps read the payload list, its length
    // and the final handler from there. No cipher sub-request may be in flight, as ahreq occupies
    // the same memory.
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    crypto_ahash* ghash = gcm_ctx(crypto_aead_reqtfm(req))->ghash;
    ahash_request* ahreq = &pctx->u.ahreq;
    // The hash gets its key only near the end of crypto_gcm_setkey, so this stops a request on a
    // transform whose set-up did not get that far.
    if (crypto_ahash_get_flags(ghash) & TFM_NEED_KEY)
        return -ENOKEY;
    ahash_request_set_tfm(ahreq, ghash);
    ahreq->priv = nullptr;
    ahash_request_set_callback(ahreq, flags, gcm_hash_init_done, req);
    return crypto_ahash_init(ahreq) ?: gcm_hash_init_continue(req, flags);
}

// ---- Encryption and decryption ------------------------------------------------------

int gcm_enc_copy_hash(aead_request* req, u32)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    crypto_aead* aead = crypto_aead_reqtfm(req);
    // Tag = E(K, J0) XOR GHASH. All 16 bytes are combined, and the next line writes only the first
    // authsize of them.
    __crypto_xor(pctx->auth_tag, pctx->auth_tag, pctx->iauth_tag, GCM_BLOCK);
    // The tag goes directly behind the ciphertext: with 20 bytes of associated data and 60 of
    // payload it starts at offset 80. The final 1 selects writing to the list.
    scatterwalk_map_and_copy(pctx->auth_tag, req->dst, req->assoclen + req->cryptlen, crypto_aead_authsize(aead), 1);
    return 0;
}

int gcm_encrypt_continue(aead_request* req, u32 flags)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    crypto_gcm_ghash_ctx* gctx = &pctx->ghash_ctx;
    // sg_next steps over the tag block, leaving the payload as the cipher pass wrote it. The hash
    // must cover ciphertext, so it reads from the destination side.
    gctx->src = sg_next(req->src == req->dst ? pctx->src : pctx->dst);
    gctx->cryptlen = req->cryptlen;
    gctx->complete = gcm_enc_copy_hash;
    return gcm_hash(req, flags);
}

void gcm_encrypt_done(void* data, int err) { gcm_step_done<gcm_encrypt_continue>(data, err); }

// Cipher first, then hash, because GHASH runs over the ciphertext; decryption uses the reverse
// order. The hash chain starts either from the expression below or from gcm_encrypt_done, never
// from both.
int crypto_gcm_encrypt(aead_request* req)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    skcipher_request* skreq = &pctx->u.skreq;
    u32 flags = req->base.flags;
    crypto_gcm_init_common(req);
    crypto_gcm_init_crypt(req, req->cryptlen);
    skcipher_request_set_callback(skreq, flags, gcm_encrypt_done, req);
    return crypto_skcipher_encrypt(skreq) ?: gcm_encrypt_continue(req, flags);
}

int crypto_gcm_verify(aead_request* req)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    crypto_aead* aead = crypto_aead_reqtfm(req);
    unsigned authsize = crypto_aead_authsize(aead);
    // req->cryptlen includes the tag here. With cryptlen 76 and a 16-byte tag the payload is 60
    // bytes, and with 20 bytes of associated data the received tag sits at offset 80.
    unsigned cryptlen = req->cryptlen - authsize;
    __crypto_xor(pctx->auth_tag, pctx->auth_tag, pctx->iauth_tag, GCM_BLOCK);
    // Overwrites the GHASH value with the received tag, so the XOR above must come first.
    scatterwalk_map_and_copy(pctx->iauth_tag, req->src, req->assoclen + cryptlen, authsize, 0);
    // A mismatch is found only after the counter-mode pass has written the payload, so on -EBADMSG
    // the destination already holds decrypted data that the caller must not use.
    return __crypto_memneq(pctx->iauth_tag, pctx->auth_tag, authsize) ? -EBADMSG : 0;
}

// The tag check is the last step and runs synchronously, so the request can be completed
// unconditionally, without the -EINPROGRESS test of gcm_step_done.
void gcm_decrypt_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    if (!err)
        err = crypto_gcm_verify(req);
    aead_request_complete(req, err);
}

int gcm_dec_hash_continue(aead_request* req, u32 flags)
{
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    skcipher_request* skreq = &pctx->u.skreq;
    // Reached once the hash is complete, so the cipher request may now take over the union. The
    // payload length comes from ghash_ctx, because req->cryptlen still counts the tag.
    crypto_gcm_init_crypt(req, pctx->ghash_ctx.cryptlen);
    skcipher_request_set_callback(skreq, flags, gcm_decrypt_done, req);
    return crypto_skcipher_decrypt(skreq) ?: crypto_gcm_verify(req);
}

int crypto_gcm_decrypt(aead_request* req)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    crypto_gcm_req_priv_ctx* pctx = crypto_gcm_reqctx(req);
    crypto_gcm_ghash_ctx* gctx = &pctx->ghash_ctx;
    // Sets up the lists and J0 for both passes, although the cipher starts only in
    // gcm_dec_hash_continue.
    crypto_gcm_init_common(req);
    // The ciphertext is hashed from the source before anything is decrypted; for an in-place
    // request the cipher pass would overwrite it.
    gctx->src = sg_next(pctx->src);
    // Unsigned subtraction: it relies on cryptlen being at least the tag size.
    gctx->cryptlen = req->cryptlen - crypto_aead_authsize(aead);
    gctx->complete = gcm_dec_hash_continue;
    return gcm_hash(req, req->base.flags);
}

// ---- Transforms and instances ------------------------------------------------------

int crypto_gcm_init_tfm(crypto_aead* tfm)
{
    aead_instance* inst = aead_instance_of(crypto_alg_instance(tfm->base.alg));
    auto* ictx = static_cast<crypto_gcm_instance_ctx*>(aead_instance_ctx(inst));
    crypto_gcm_ctx* ctx = gcm_ctx(tfm);
    // Both children are created before the context is filled in, so a failure leaves no half-built
    // context, and the hash created first is freed if the cipher cannot be made.
    auto* ghash = static_cast<crypto_ahash*>(crypto_spawn_tfm2(&ictx->ghash.base));
    if (IS_ERR(ghash))
        return int(PTR_ERR(ghash));
    auto* ctr = static_cast<crypto_skcipher*>(crypto_spawn_tfm2(&ictx->ctr.base));
    if (IS_ERR(ctr)) {
        crypto_free_ahash(ghash);
        return int(PTR_ERR(ctr));
    }
    ctx->ctr = ctr;
    ctx->ghash = ghash;
    // Only alignment beyond CRYPTO_MINALIGN needs slack. With a mask of 63 and a minimum alignment
    // of 8, 63 & ~7 = 56 extra bytes let crypto_gcm_reqctx round up.
    unsigned align = crypto_aead_alignmask(tfm) & ~(CRYPTO_MINALIGN - 1);
    // The fixed part up to the union, plus the larger of the two sub-requests with its child's
    // context. The maximum is enough because only one of them is live at a time.
    tfm->reqsize = align + unsigned(offsetof(crypto_gcm_req_priv_ctx, u)) +
                   max(unsigned(sizeof(skcipher_request)) + crypto_skcipher_reqsize(ctr),
                       unsigned(sizeof(ahash_request)) + crypto_ahash_reqsize(ghash));
    return 0;
}

void crypto_gcm_exit_tfm(crypto_aead* tfm)
{
    crypto_gcm_ctx* ctx = gcm_ctx(tfm);
    crypto_free_ahash(ctx->ghash);
    crypto_free_skcipher(ctx->ctr);
}

// Serves both as the instance's free callback and as the error path of crypto_gcm_create_common.
// In the latter case a spawn may not have been grabbed yet and is still all zeros from kzalloc.
void crypto_gcm_free(aead_instance* inst)
{
    auto* ctx = static_cast<crypto_gcm_instance_ctx*>(aead_instance_ctx(inst));
    crypto_drop_spawn(&ctx->ctr.base);
    crypto_drop_spawn(&ctx->ghash.base);
    kfree(inst);
}

int crypto_gcm_create_common(crypto_template* tmpl, rtattr** tb, const char* ctr_name, const char* ghash_name)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err)
        return err;
    auto* inst = static_cast<aead_instance*>(kzalloc(sizeof(aead_instance) + sizeof(crypto_gcm_instance_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* ctx = static_cast<crypto_gcm_instance_ctx*>(aead_instance_ctx(inst));
    // Declared without initialisers and assigned later, because C++ does not allow the gotos below
    // to jump over an initialised variable.
    hash_alg_common* ghash;
    skcipher_alg* ctr;
    err = crypto_grab_ahash(&ctx->ghash, aead_crypto_instance(inst), ghash_name, 0, mask);
    if (err)
        goto err_free_inst;
    ghash = __crypto_hash_alg_common(ctx->ghash.base.alg);
    err = -EINVAL;
    // For "gcm_base" the hash name comes from the user, so the algorithm that was found must
    // really be GHASH with a 16-byte digest.
    if (strcmp(ghash->base.name, "ghash") || ghash->digestsize != GCM_BLOCK)
        goto err_free_inst;
    err = crypto_grab_skcipher(&ctx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
    if (err)
        goto err_free_inst;
    ctr = owner_of<&skcipher_alg::base>(ctx->ctr.base.alg);
    // The counter mode must be "ctr" over a cipher with 16-byte blocks.
    err = -EINVAL;
    if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != GCM_BLOCK || ctr->base.block_size != 1)
        goto err_free_inst;
    err = -ENAMETOOLONG;
    // Skipping the four characters of "ctr(" keeps the closing parenthesis: "ctr(aes)" gives
    // "aes)" and the name becomes "gcm(aes)". snprintf returns the length it needed, so a value of
    // CRYPTO_MAX_ALG_NAME or more means truncation.
    if (unsigned(snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "gcm(%s", ctr->base.name + 4)) >=
            CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "gcm_base(%s,%s)", ctr->base.driver_name,
                          ghash->base.driver_name)) >= CRYPTO_MAX_ALG_NAME)
        goto err_free_inst;
    // One asynchronous child is enough to make the whole mode asynchronous.
    inst->alg.base.flags = (ghash->base.flags | ctr->base.flags) & ALG_ASYNC;
    inst->alg.base.priority = (ghash->base.priority + ctr->base.priority) / 2;
    inst->alg.base.block_size = 1;
    // Alignment masks are one less than a power of two, so OR-ing them gives the stricter of the
    // two.
    inst->alg.base.align_mask = ghash->base.align_mask | ctr->base.align_mask;
    inst->alg.base.ctx_size = sizeof(crypto_gcm_ctx);
    inst->alg.ivsize = GCM_AES_IV_SIZE;
    inst->alg.chunksize = ctr->chunksize;
    inst->alg.maxauthsize = GCM_BLOCK;
    inst->alg.init = crypto_gcm_init_tfm;
    inst->alg.exit = crypto_gcm_exit_tfm;
    inst->alg.setkey = crypto_gcm_setkey;
    inst->alg.setauthsize = crypto_gcm_setauthsize;
    inst->alg.encrypt = crypto_gcm_encrypt;
    inst->alg.decrypt = crypto_gcm_decrypt;
    inst->free = crypto_gcm_free;
    err = aead_register_instance(tmpl, inst);
    if (err)
        goto err_free_inst;
    return 0;
err_free_inst:
    crypto_gcm_free(inst);
    return err;
}

// Builds the counter-mode name from the cipher: "aes" becomes "ctr(aes)". The hash is then looked
// up by its generic name, whereas crypto_gcm_base_create takes both names from its two parameters.
int crypto_gcm_create(crypto_template* tmpl, rtattr** tb)
{
    const char* cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return int(PTR_ERR(cipher_name));
    char ctr_name[CRYPTO_MAX_ALG_NAME];
    if (unsigned(snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name)) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return crypto_gcm_create_common(tmpl, tb, ctr_name, "ghash");
}

int crypto_gcm_base_create(crypto_template* tmpl, rtattr** tb)
{
    const char* ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return int(PTR_ERR(ctr_name));
    const char* ghash_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(ghash_name))
        return int(PTR_ERR(ghash_name));
    return crypto_gcm_create_common(tmpl, tb, ctr_name, ghash_name);
}

// ---- The IPsec forms ------------------------------------------------------------------

inline aead_instance* aead_instance_of_tfm(crypto_aead* tfm) { return aead_instance_of(crypto_alg_instance(tfm->base.alg)); }

// The last 4 bytes of the key are the salt; a 20-byte key is thus a 16-byte cipher key and the
// salt.
int crypto_rfc4106_setkey(crypto_aead* parent, const u8* key, unsigned keylen)
{
    return crypto_ipsec_setkey(parent, key, keylen, GCM_NONCE_SALT);
}

int crypto_rfc4106_setauthsize(crypto_aead* parent, unsigned authsize) { return crypto_ipsec_setauthsize(parent, authsize); }

// The nonce is salt | IV; the copy of the ESP header follows it.
aead_request* crypto_rfc4106_crypt(aead_request* req)
{
    auto* ctx = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(crypto_aead_reqtfm(req)));
    // The buffer holds the nonce in bytes 0 to 11 and the header copy from byte 12, which is the
    // copy_at value passed on below.
    u8* iv = crypto_ipsec_iv(req);
    memcpy(iv, ctx->nonce, GCM_NONCE_SALT);
    memcpy(iv + GCM_NONCE_SALT, req->iv, GCM_RFC4106_IV_SIZE);
    return crypto_ipsec_forward(req, iv, GCM_AES_IV_SIZE);
}

// The length check must come first: crypto_ipsec_forward subtracts 8 from assoclen and copies the
// remainder into a buffer with room for 12 bytes.
int crypto_rfc4106_encrypt(aead_request* req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    return err ? err : crypto_aead_encrypt(crypto_rfc4106_crypt(req));
}

int crypto_rfc4106_decrypt(aead_request* req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    return err ? err : crypto_aead_decrypt(crypto_rfc4106_crypt(req));
}

// The IV and up to 12 bytes of copied header.
int crypto_rfc4106_init_tfm(crypto_aead* tfm) { return crypto_ipsec_init_tfm(tfm, 24); }

void crypto_rfc4106_exit_tfm(crypto_aead* tfm) { crypto_ipsec_exit_tfm(tfm); }

int crypto_rfc4106_create(crypto_template* tmpl, rtattr** tb)
{
    int err;
    // Requires an inner AEAD with a 12-byte IV, the nonce size that crypto_rfc4106_crypt
    // assembles.
    aead_instance* inst = crypto_ipsec_instance_alloc(tmpl, tb, "rfc4106", GCM_AES_IV_SIZE, &err);
    if (!inst)
        return err;
    inst->alg.base.ctx_size = sizeof(crypto_ipsec_ctx);
    inst->alg.ivsize = GCM_RFC4106_IV_SIZE;
    inst->alg.init = crypto_rfc4106_init_tfm;
    inst->alg.exit = crypto_rfc4106_exit_tfm;
    inst->alg.setkey = crypto_rfc4106_setkey;
    inst->alg.setauthsize = crypto_rfc4106_setauthsize;
    inst->alg.encrypt = crypto_rfc4106_encrypt;
    inst->alg.decrypt = crypto_rfc4106_decrypt;
    inst->free = crypto_ipsec_instance_free;
    return crypto_ipsec_instance_register(tmpl, inst);
}

int crypto_rfc4543_setkey(crypto_aead* parent, const u8* key, unsigned keylen)
{
    auto* ctx = static_cast<crypto_rfc4543_ctx*>(crypto_aead_ctx(parent));
    if (keylen < GCM_NONCE_SALT)
        return -EINVAL;
    keylen -= GCM_NONCE_SALT;
    // keylen has just been reduced, so key + keylen points at the salt behind the real key.
    memcpy(ctx->nonce, key + keylen, GCM_NONCE_SALT);
    crypto_tfm_clear_flags(&ctx->child->base, TFM_REQ_FLAGS_MASK);
    crypto_tfm_set_flags(&ctx->child->base, crypto_aead_get_flags(parent) & TFM_REQ_FLAGS_MASK);
    return crypto_aead_setkey(ctx->child, key, keylen);
}

// Stricter than the other IPsec form: only the full 16-byte tag is accepted.
int crypto_rfc4543_setauthsize(crypto_aead* parent, unsigned authsize)
{
    auto* ctx = static_cast<crypto_rfc4543_ctx*>(crypto_aead_ctx(parent));
    if (authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(ctx->child, authsize);
}

// The whole associated data and payload copied to a separate destination
// through the shared null cipher, synchronously.
int crypto_rfc4543_copy_src_to_dst(aead_request* req, bool enc)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    auto* ctx = static_cast<crypto_rfc4543_ctx*>(crypto_aead_ctx(aead));
    // The tag is left out on decryption. With 16 bytes of associated data and 64 of payload,
    // encryption copies 16 + 64 and decryption 16 + 80 - 16, 80 bytes either way.
    unsigned nbytes = req->assoclen + req->cryptlen - (enc ? 0 : crypto_aead_authsize(aead));
    // A request can live on the stack only because the null cipher is synchronous: it is finished
    // with before this function returns, and its context is bounded by MAX_SYNC_SKCIPHER_REQSIZE.
    alignas(CRYPTO_MINALIGN) u8 onstack[sizeof(skcipher_request) + MAX_SYNC_SKCIPHER_REQSIZE];
    auto* nreq = reinterpret_cast<skcipher_request*>(onstack);
    skcipher_request_set_sync_tfm(nreq, ctx->null);
    skcipher_request_set_callback(nreq, req->base.flags, nullptr, nullptr);
    skcipher_request_set_crypt(nreq, req->src, req->dst, nbytes, nullptr);
    int err = crypto_skcipher_encrypt(nreq);
    memzero_explicit(onstack, sizeof onstack);
    return err;
}

int crypto_rfc4543_crypt(aead_request* req, bool enc)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    auto* ctx = static_cast<crypto_rfc4543_ctx*>(crypto_aead_ctx(aead));
    auto* rctx = static_cast<crypto_rfc4543_req_ctx*>(aead_request_ctx(req));
    aead_request* subreq = &rctx->subreq;
    unsigned authsize = crypto_aead_authsize(aead);
    // The IV lies behind the child's request context, aligned as the child demands;
    // crypto_rfc4543_init_tfm reserves the space and the alignment slack.
    u8* iv = crypto_align_ptr(reinterpret_cast<u8*>(rctx + 1) + crypto_aead_reqsize(ctx->child),
                              crypto_aead_alignmask(ctx->child));
    // The child treats the payload as associated data and does not produce it as output, so a
    // separate destination has to be filled here. The copy comes first, so the child can then add
    // the tag behind it.
    if (req->src != req->dst) {
        int err = crypto_rfc4543_copy_src_to_dst(req, enc);
        if (err)
            return err;
    }
    memcpy(iv, ctx->nonce, GCM_NONCE_SALT);
    memcpy(iv + GCM_NONCE_SALT, req->iv, GCM_RFC4543_IV_SIZE);
    aead_request_set_tfm(subreq, ctx->child);
    // The child completes straight into the caller's callback, so nothing can be done here after
    // an asynchronous answer.
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    // The child has no payload to encrypt. On decryption its input is the tag alone, since an AEAD
    // counts the tag in cryptlen.
    aead_request_set_crypt(subreq, req->src, req->dst, enc ? 0 : authsize, iv);
    // Reads subreq->cryptlen, so it must follow the line above. For 16 bytes of associated data
    // and 64 of payload it gives 80 in both directions: 16 + 64 - 0 or 16 + 80 - 16. The tag
    // therefore sits at offset 80 for the child as for the caller.
    aead_request_set_ad(subreq, req->assoclen + req->cryptlen - subreq->cryptlen);
    return enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
}

int crypto_rfc4543_encrypt(aead_request* req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    return err ? err : crypto_rfc4543_crypt(req, true);
}

int crypto_rfc4543_decrypt(aead_request* req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    return err ? err : crypto_rfc4543_crypt(req, false);
}

int crypto_rfc4543_init_tfm(crypto_aead* tfm)
{
    auto* ictx = static_cast<crypto_rfc4543_instance_ctx*>(aead_instance_ctx(aead_instance_of_tfm(tfm)));
    auto* ctx = static_cast<crypto_rfc4543_ctx*>(crypto_aead_ctx(tfm));
    auto* aead = static_cast<crypto_aead*>(crypto_spawn_tfm2(&ictx->aead.base));
    if (IS_ERR(aead))
        return int(PTR_ERR(aead));
    crypto_sync_skcipher* null = crypto_get_default_null_skcipher();
    // The child has no other owner yet, so it is freed here when the null cipher cannot be had.
    if (IS_ERR(null)) {
        crypto_free_aead(aead);
        return int(PTR_ERR(null));
    }
    ctx->child = aead;
    ctx->null = null;
    unsigned align = crypto_aead_alignmask(aead) & ~(CRYPTO_MINALIGN - 1);
    // Matches the layout used in crypto_rfc4543_crypt: request context, child context rounded up,
    // alignment slack, then the 12-byte nonce. A change to one has to be made in the other.
    tfm->reqsize = unsigned(sizeof(crypto_rfc4543_req_ctx)) +
                   ((crypto_aead_reqsize(aead) + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1)) + align +
                   GCM_AES_IV_SIZE;
    return 0;
}

void crypto_rfc4543_exit_tfm(crypto_aead* tfm)
{
    crypto_free_aead(static_cast<crypto_rfc4543_ctx*>(crypto_aead_ctx(tfm))->child);
    crypto_put_default_null_skcipher();
}

int crypto_rfc4543_create(crypto_template* tmpl, rtattr** tb)
{
    int err;
    aead_instance* inst = crypto_ipsec_instance_alloc(tmpl, tb, "rfc4543", GCM_AES_IV_SIZE, &err);
    if (!inst)
        return err;
    inst->alg.base.ctx_size = sizeof(crypto_rfc4543_ctx);
    inst->alg.ivsize = GCM_RFC4543_IV_SIZE;
    inst->alg.init = crypto_rfc4543_init_tfm;
    inst->alg.exit = crypto_rfc4543_exit_tfm;
    inst->alg.setkey = crypto_rfc4543_setkey;
    inst->alg.setauthsize = crypto_rfc4543_setauthsize;
    inst->alg.encrypt = crypto_rfc4543_encrypt;
    inst->alg.decrypt = crypto_rfc4543_decrypt;
    inst->free = crypto_ipsec_instance_free;
    return crypto_ipsec_instance_register(tmpl, inst);
}

// The number of entries is passed by hand in crypto_gcm_module_init and has to follow any change
// here.
crypto_template crypto_gcm_tmpls[] = {
    {.create = crypto_gcm_base_create, .name = "gcm_base"},
    {.create = crypto_gcm_create, .name = "gcm"},
    {.create = crypto_rfc4106_create, .name = "rfc4106"},
    {.create = crypto_rfc4543_create, .name = "rfc4543"},
};

}  // namespace

// ---- Instances of the IPsec forms, shared with rfc4309 ----------------------------

void crypto_ipsec_instance_free(aead_instance* inst)
{
    // Depends on the spawn being at the very start of the instance context, for every template
    // that uses these helpers.
    crypto_drop_spawn(&static_cast<crypto_aead_spawn*>(aead_instance_ctx(inst))->base);
    kfree(inst);
}

// Prepares an instance around the inner AEAD named by the first parameter, but leaves it
// unregistered: the caller still has to set the context size, IV size and callbacks. On failure it
// returns null with the reason in *errp; on success *errp is not written.
aead_instance* crypto_ipsec_instance_alloc(crypto_template*, rtattr** tb, const char* prefix, unsigned inner_ivsize,
                                          int* errp)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err) {
        *errp = err;
        return nullptr;
    }
    auto* inst = static_cast<aead_instance*>(kzalloc(sizeof(aead_instance) + sizeof(crypto_aead_spawn), GFP_KERNEL));
    if (!inst) {
        *errp = -ENOMEM;
        return nullptr;
    }
    auto* spawn = static_cast<crypto_aead_spawn*>(aead_instance_ctx(inst));
    aead_alg* alg;
    err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto err_free_inst;
    alg = owner_of<&aead_alg::base>(spawn->base.alg);
    err = -EINVAL;
    // The wrapper builds the complete inner nonce itself, so the sizes must agree exactly. A block
    // size of 1 ensures that payloads of any length are accepted.
    if (alg->ivsize != inner_ivsize || alg->base.block_size != 1)
        goto err_free_inst;
    err = -ENAMETOOLONG;
    if (unsigned(snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", prefix, alg->base.name)) >=
            CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", prefix, alg->base.driver_name)) >=
            CRYPTO_MAX_ALG_NAME)
        goto err_free_inst;
    inst->alg.base.flags = alg->base.flags & ALG_ASYNC;
    inst->alg.base.priority = alg->base.priority;
    inst->alg.base.block_size = 1;
    inst->alg.base.align_mask = alg->base.align_mask;
    inst->alg.chunksize = alg->chunksize;
    inst->alg.maxauthsize = alg->maxauthsize;
    return inst;
err_free_inst:
    crypto_ipsec_instance_free(inst);
    *errp = err;
    return nullptr;
}

// Consumes the instance on failure, so a caller returns the result and does not touch inst again.
int crypto_ipsec_instance_register(crypto_template* tmpl, aead_instance* inst)
{
    int err = aead_register_instance(tmpl, inst);
    if (err)
        crypto_ipsec_instance_free(inst);
    return err;
}

int crypto_ipsec_setkey(crypto_aead* parent, const u8* key, unsigned keylen, unsigned saltlen)
{
    auto* ctx = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(parent));
    if (keylen < saltlen)
        return -EINVAL;
    keylen -= saltlen;
    // Stores the salt before the child has accepted the key, so a failed setkey may still change
    // the nonce. saltlen must fit in ctx->nonce.
    memcpy(ctx->nonce, key + keylen, saltlen);
    crypto_tfm_clear_flags(&ctx->child->base, TFM_REQ_FLAGS_MASK);
    crypto_tfm_set_flags(&ctx->child->base, crypto_aead_get_flags(parent) & TFM_REQ_FLAGS_MASK);
    return crypto_aead_setkey(ctx->child, key, keylen);
}

int crypto_ipsec_setauthsize(crypto_aead* parent, unsigned authsize)
{
    auto* ctx = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(parent));
    // Checked here and then again by the child, so the usable sizes are those that both accept.
    if (authsize != 8 && authsize != 12 && authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(ctx->child, authsize);
}

int crypto_ipsec_init_tfm(crypto_aead* tfm, unsigned extra)
{
    aead_instance* inst = aead_instance_of(crypto_alg_instance(tfm->base.alg));
    auto* spawn = static_cast<crypto_aead_spawn*>(aead_instance_ctx(inst));
    auto* ctx = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(tfm));
    auto* aead = static_cast<crypto_aead*>(crypto_spawn_tfm2(&spawn->base));
    if (IS_ERR(aead))
        return int(PTR_ERR(aead));
    ctx->child = aead;
    unsigned align = crypto_aead_alignmask(aead) & ~(CRYPTO_MINALIGN - 1);
    // extra is the room a template needs behind the child's context for its nonce and header copy;
    // crypto_ipsec_iv returns the start of that area.
    tfm->reqsize = unsigned(sizeof(crypto_ipsec_req_ctx)) +
                   ((crypto_aead_reqsize(aead) + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1)) + align + extra;
    return 0;
}

void crypto_ipsec_exit_tfm(crypto_aead* tfm) { crypto_free_aead(static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(tfm))->child); }

u8* crypto_ipsec_iv(aead_request* req)
{
    auto* rctx = static_cast<crypto_ipsec_req_ctx*>(aead_request_ctx(req));
    crypto_aead* child = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(crypto_aead_reqtfm(req)))->child;
    // The child's context begins directly behind subreq, and this skips past it. The result may
    // move up by the child's alignment, for which crypto_ipsec_init_tfm has added slack.
    return crypto_align_ptr(reinterpret_cast<u8*>(&rctx->subreq + 1) + crypto_aead_reqsize(child),
                            crypto_aead_alignmask(child));
}

// Builds the child's request but does not start it; the caller chooses encryption or decryption.
// The buffer behind iv must hold copy_at bytes of nonce plus the header, and must last until the
// child completes.
aead_request* crypto_ipsec_forward(aead_request* req, u8* iv, unsigned copy_at)
{
    auto* rctx = static_cast<crypto_ipsec_req_ctx*>(aead_request_ctx(req));
    crypto_aead* child = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(crypto_aead_reqtfm(req)))->child;
    aead_request* subreq = &rctx->subreq;
    // The 8-byte IV at the end of the associated data enters through the
    // nonce, so the child sees only the header before it.
    unsigned header = req->assoclen - 8;
    u8* copy = iv + copy_at;
    // With 20 bytes of associated data the header is 12 bytes. A copy is needed because the child
    // expects header and payload back to back, while in the source the 8-byte IV lies between
    // them.
    scatterwalk_map_and_copy(copy, req->src, 0, header, 0);
    sg_init_table(rctx->src, 3);
    sg_set_buf(rctx->src, copy, header);
    crypto_sg_follow(rctx->src, scatterwalk_ffwd(rctx->src + 1, req->src, req->assoclen));
    if (req->src != req->dst) {
        sg_init_table(rctx->dst, 3);
        // The destination list starts with the same private copy, so offsets match those in the
        // source list. The child's tag, at header + cryptlen here, lands at assoclen + cryptlen in
        // req->dst.
        sg_set_buf(rctx->dst, copy, header);
        crypto_sg_follow(rctx->dst, scatterwalk_ffwd(rctx->dst + 1, req->dst, req->assoclen));
    }
    aead_request_set_tfm(subreq, child);
    // The caller's callback is given to the child directly, so the wrapper gets no chance to act
    // after an asynchronous completion.
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(subreq, rctx->src, req->src == req->dst ? rctx->src : rctx->dst, req->cryptlen, iv);
    aead_request_set_ad(subreq, header);
    return subreq;
}

__init int crypto_gcm_module_init()
{
    gcm_zeroes = static_cast<gcm_zero_block*>(kzalloc(sizeof(gcm_zero_block), GFP_KERNEL));
    if (!gcm_zeroes)
        return -ENOMEM;
    // The zero block has to be ready before the templates are registered, because a request may
    // need padding as soon as they can be used.
    sg_init_one(&gcm_zeroes->sg, gcm_zeroes->buf, sizeof gcm_zeroes->buf);
    int err = crypto_register_templates(crypto_gcm_tmpls, 4);
    if (err) {
        kfree(gcm_zeroes);
        gcm_zeroes = nullptr;
    }
    return err;
}

}  // namespace orvek
