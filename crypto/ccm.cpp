// Counter with CBC-MAC:
// - "cbcmac", CBC-MAC over a single-block cipher as a keyed hash;
// - "ccm" over a block cipher, from its counter mode and its CBC-MAC;
// - "ccm_base" from a named counter mode and CBC-MAC;
// - "rfc4309", the IPsec form: a 3-byte salt from the key and an 8-byte IV.
//
// The caller's 16-byte IV holds L' = L - 1 in byte 0, the nonce, and an
// L-byte counter field, which is zeroed to give the counter block A0. The
// MAC block B0 (later the tag) leads the counter-mode pass, so one request
// encrypts the tag with A0 and the payload with the counters after it.
#include <orvek/byteorder.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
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

// Combines a CBC-MAC over the plaintext with counter mode into authenticated encryption.
// Encryption computes the MAC first and then ciphers MAC and payload in one pass; decryption runs
// the cipher first and recomputes the MAC over its output. Both begin with crypto_ccm_init_crypt,
// which checks the IV and builds the lists that the later steps walk, and both keep their state in
// one aligned request context. The MAC has to finish synchronously, while the counter mode may
// complete through the done callbacks. The cbcmac template supplies such a MAC, and rfc4309 only
// rewrites a request for an inner AEAD.
constexpr unsigned CCM_BLOCK = 16;
constexpr unsigned CCM_RFC4309_IV_SIZE = 8;
constexpr unsigned CCM_RFC4309_SALT = 3;

struct ccm_instance_ctx {
    crypto_skcipher_spawn ctr;
    crypto_ahash_spawn mac;
};

struct crypto_ccm_ctx {
    crypto_ahash* mac;
    crypto_skcipher* ctr;
};

// State of one request, always reached through crypto_ccm_reqctx. The sub-request has to stay the
// last member, because the chosen algorithm's own request context follows it in memory.
struct crypto_ccm_req_priv_ctx {
    u8 odata[CCM_BLOCK];     // B0, then the MAC, then the tag
    u8 idata[CCM_BLOCK];     // the length header and padding; A0 when decrypting
    u8 auth_tag[CCM_BLOCK];  // the received tag
    // Flags for the sub-requests: the caller's at first, cleared when the decryption callback
    // takes over.
    u32 flags;
    // One entry for the tag block and two for the list that skips the associated data.
    scatterlist src[3];
    scatterlist dst[3];
    // Only one is in use at a time: encryption is done with the hash before it sets up the cipher,
    // decryption the other way round. Whatever has to survive that change sits outside the union.
    union {
        ahash_request ahreq;
        skcipher_request skreq;
    };
};

struct cbcmac_tfm_ctx {
    crypto_tfm* child;
};

struct cbcmac_desc_ctx {
    unsigned len;  // bytes in the running block; the block follows, aligned
};

inline crypto_ccm_req_priv_ctx* crypto_ccm_reqctx(aead_request* req)
{
    unsigned align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    // Rounded up at run time, because the algorithm's mask may ask for more than the context
    // pointer already has; crypto_ccm_init_tfm reserves the extra bytes.
    return reinterpret_cast<crypto_ccm_req_priv_ctx*>(crypto_align_ptr(aead_request_ctx(req), align));
}

inline crypto_ccm_ctx* ccm_ctx(crypto_aead* tfm) { return static_cast<crypto_ccm_ctx*>(crypto_aead_ctx(tfm)); }

// The message length in the last csize bytes of block, big-endian; -EOVERFLOW
// when it does not fit.
int set_msg_len(u8* block, unsigned msglen, unsigned csize)
{
    // This also supplies the leading zeros of fields wider than 4 bytes, as msglen itself has only
    // 32 bits.
    memset(block, 0, csize);
    block += csize;
    // Any unsigned length fits in 4 bytes or more, so the range check is needed only below that.
    // The branch also keeps the shift short of 64 bits, which a csize of 8 would reach and for
    // which C++ defines no result.
    if (csize >= 4)
        csize = 4;
    else if (u64(msglen) >= (u64(1) << (8 * csize)))
        return -EOVERFLOW;
    be32 data = cpu_to_be32(msglen);
    // Takes the low csize bytes of the big-endian value. With csize 2, a length of 0x1234 is
    // stored as 12 34, while 65536 has been refused above.
    memcpy(block - csize, reinterpret_cast<u8*>(&data) + 4 - csize, csize);
    return 0;
}

int crypto_ccm_setkey(crypto_aead* aead, const u8* key, unsigned keylen)
{
    crypto_ccm_ctx* ctx = ccm_ctx(aead);
    // The children see the caller's current request flags for this key; clearing first keeps flags
    // of an earlier call from lingering.
    crypto_skcipher_clear_flags(ctx->ctr, TFM_REQ_FLAGS_MASK);
    crypto_skcipher_set_flags(ctx->ctr, crypto_aead_get_flags(aead) & TFM_REQ_FLAGS_MASK);
    int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
    if (err)
        return err;
    crypto_ahash_clear_flags(ctx->mac, TFM_REQ_FLAGS_MASK);
    crypto_ahash_set_flags(ctx->mac, crypto_aead_get_flags(aead) & TFM_REQ_FLAGS_MASK);
    // The MAC gets the very same key as the counter mode, since CCM uses one key for both.
    return crypto_ahash_setkey(ctx->mac, key, keylen);
}

int crypto_ccm_setauthsize(crypto_aead*, unsigned authsize)
{
    // B0 stores the size as (size - 2) / 2 in three bits, so only even sizes up to 16 can be
    // expressed. There is no size 0: CCM has no form without a tag here.
    switch (authsize) {
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

// B0: the flags byte (tag size, whether there is associated data, L'),
// the nonce and the message length.
int format_input(u8* info, aead_request* req, unsigned cryptlen)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    // crypto_ccm_init_crypt has already limited this byte to 1 to 7, so its upper bits are clear
    // and can be filled by the ORs below.
    unsigned lp = req->iv[0];
    unsigned m = crypto_aead_authsize(aead);
    memcpy(info, req->iv, CCM_BLOCK);
    // Tags of 4 to 16 bytes become 1 to 7 in bits 3 to 5. A 16-byte tag with associated data and
    // L' = 3 gives 56 + 64 + 3 = 0x7b.
    info[0] |= u8(((m - 2) / 2) << 3);
    if (req->assoclen)
        info[0] |= 64;
    // The length takes the place of the counter field: for L' = 3 that is 4 bytes at info + 12.
    return set_msg_len(info + CCM_BLOCK - (lp + 1), cryptlen, lp + 1);
}

// The associated-data length header: 2 bytes below 0xff00, else 0xff 0xfe
// and 4 bytes.
unsigned format_adata(u8* adata, unsigned a)
{
    // 65280 is 0xff00, from where on a 2-byte length would begin with 0xff like the mark of the
    // long form. A length of 12 gives 00 0c, and 70000 gives ff fe 00 01 11 70.
    if (a < 65280) {
        be16 v = cpu_to_be16(u16(a));
        memcpy(adata, &v, sizeof v);
        return 2;
    }
    be16 mark = cpu_to_be16(0xfffe);
    be32 v = cpu_to_be32(a);
    memcpy(adata, &mark, sizeof mark);
    memcpy(adata + 2, &v, sizeof v);
    return 6;
}

// The CBC-MAC of B0, the header, the associated data (padded) and the
// plaintext (padded), synchronously, into odata.
int crypto_ccm_auth(aead_request* req, scatterlist* plain, unsigned cryptlen)
{
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    crypto_ccm_ctx* ctx = ccm_ctx(crypto_aead_reqtfm(req));
    ahash_request* ahreq = &pctx->ahreq;
    unsigned assoclen = req->assoclen;
    scatterlist sg[3];
    if (crypto_ahash_get_flags(ctx->mac) & TFM_NEED_KEY)
        return -ENOKEY;
    int err = format_input(pctx->odata, req, cryptlen);
    if (err)
        return err;
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], pctx->odata, CCM_BLOCK);
    unsigned ilen = 0;
    if (assoclen) {
        ilen = format_adata(pctx->idata, assoclen);
        sg_set_buf(&sg[1], pctx->idata, ilen);
        // The last entry of the table becomes the link to the caller's list, hence a size of 3
        // with a length header and 2 without one.
        sg_chain(sg, 3, req->src);
    } else {
        sg_chain(sg, 2, req->src);
    }
    ahash_request_set_tfm(ahreq, ctx->mac);
    ahreq->priv = nullptr;
    ahash_request_set_callback(ahreq, pctx->flags, nullptr, nullptr);
    // This length ends the update at the last byte of associated data, although the list runs on
    // into the payload. No result buffer is given, because only the finup below produces the MAC.
    ahash_request_set_crypt(ahreq, sg, nullptr, assoclen + ilen + CCM_BLOCK);
    err = crypto_ahash_init(ahreq);
    if (!err)
        err = crypto_ahash_update(ahreq);
    if (err)
        return err;
    // The MAC input is padded to whole blocks after the associated data.
    unsigned pad = CCM_BLOCK - (assoclen + ilen) % CCM_BLOCK;
    // A remainder of 0, which includes the case of no associated data, gives 16 and needs no
    // padding. With 12 bytes and a 2-byte header the remainder is 14, so 2 zero bytes go in front
    // of the plaintext. B0 is a whole block and does not affect the sum.
    if (pad < CCM_BLOCK) {
        // The buffer can be reused because the update has finished and absorbed the length header.
        // At most 15 bytes are needed.
        memset(pctx->idata, 0, pad);
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], pctx->idata, pad);
        if (plain)
            sg_chain(sg, 2, plain);
        // The padding now leads the list and is counted in cryptlen. When there is no plaintext
        // list, it is the whole input of the finup.
        plain = sg;
        cryptlen += pad;
    }
    // The plaintext's own padding is left to cbcmac, which treats a partial last block as filled
    // up with zeros. The result replaces B0 in odata, which the update has already consumed.
    ahash_request_set_crypt(ahreq, plain, pctx->odata, cryptlen);
    return crypto_ahash_finup(ahreq);
}

int crypto_ccm_init_crypt(aead_request* req, u8* tag)
{
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    // This is the caller's own buffer and it is modified below. For L' = 3, bytes 1 to 11 are the
    // nonce and bytes 12 to 15 the counter field.
    u8* iv = req->iv;
    // L' from 1 to 7: a length field of 2 to 8 bytes.
    if (iv[0] < 1 || iv[0] > 7)
        return -EINVAL;
    pctx->flags = req->base.flags;
    // The counter field is zeroed: counter 0 encrypts the tag.
    memset(iv + 15 - iv[0], 0, iv[0] + 1);
    sg_init_table(pctx->src, 3);
    // The tag block leads the list, so sg_next of the list is the payload without associated data,
    // which is how the callers find it.
    sg_set_buf(pctx->src, tag, CCM_BLOCK);
    crypto_sg_follow(pctx->src, scatterwalk_ffwd(pctx->src + 1, req->src, req->assoclen));
    // In place, pctx->dst stays unset, and the callers use pctx->src for both sides.
    if (req->src != req->dst) {
        sg_init_table(pctx->dst, 3);
        sg_set_buf(pctx->dst, tag, CCM_BLOCK);
        crypto_sg_follow(pctx->dst, scatterwalk_ffwd(pctx->dst + 1, req->dst, req->assoclen));
    }
    return 0;
}

void crypto_ccm_encrypt_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    crypto_aead* aead = crypto_aead_reqtfm(req);
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    // The same place that the synchronous path writes to, but counted from the start of the
    // destination, hence the added assoclen.
    if (!err)
        scatterwalk_map_and_copy(pctx->odata, req->dst, req->assoclen + req->cryptlen, crypto_aead_authsize(aead), 1);
    aead_request_complete(req, err);
}

int crypto_ccm_encrypt(aead_request* req)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    crypto_ccm_ctx* ctx = ccm_ctx(aead);
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    skcipher_request* skreq = &pctx->skreq;
    unsigned cryptlen = req->cryptlen;
    int err = crypto_ccm_init_crypt(req, pctx->odata);
    if (err)
        return err;
    // The MAC has to come before the cipher, which overwrites the plaintext when working in place.
    // It also relies on the flags and the checked IV from crypto_ccm_init_crypt.
    err = crypto_ccm_auth(req, sg_next(pctx->src), cryptlen);
    if (err)
        return err;
    scatterlist* dst = req->src == req->dst ? pctx->src : pctx->dst;
    skcipher_request_set_tfm(skreq, ctx->ctr);
    skcipher_request_set_callback(skreq, pctx->flags, crypto_ccm_encrypt_done, req);
    // odata heads both lists, so the MAC becomes the tag in its own buffer while the payload goes
    // from source to destination. The extra 16 bytes account for that block.
    skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + CCM_BLOCK, req->iv);
    err = crypto_skcipher_encrypt(skreq);
    if (err)
        return err;
    scatterwalk_map_and_copy(pctx->odata, sg_next(dst), cryptlen, crypto_aead_authsize(aead), 1);
    return 0;
}

// The MAC of the decrypted plaintext against the received tag.
int crypto_ccm_verify(aead_request* req, scatterlist* plain, unsigned cryptlen)
{
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    int err = crypto_ccm_auth(req, plain, cryptlen);
    if (err)
        return err;
    // Only authsize bytes are compared, because the rest of auth_tag was not received when the tag
    // is shorter than 16 bytes.
    return __crypto_memneq(pctx->auth_tag, pctx->odata, crypto_aead_authsize(crypto_aead_reqtfm(req))) ? -EBADMSG
                                                                                                       : 0;
}

void crypto_ccm_decrypt_done(void* data, int err)
{
    auto* req = static_cast<aead_request*>(data);
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    unsigned cryptlen = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
    scatterlist* dst = sg_next(req->src == req->dst ? pctx->src : pctx->dst);
    // A completion callback may run where sleeping is not allowed, so the MAC computed by
    // crypto_ccm_verify must not inherit the caller's flags.
    pctx->flags = 0;
    if (!err)
        err = crypto_ccm_verify(req, dst, cryptlen);
    aead_request_complete(req, err);
}

int crypto_ccm_decrypt(aead_request* req)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    crypto_ccm_ctx* ctx = ccm_ctx(aead);
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    skcipher_request* skreq = &pctx->skreq;
    unsigned authsize = crypto_aead_authsize(aead);
    unsigned cryptlen = req->cryptlen - authsize;
    int err = crypto_ccm_init_crypt(req, pctx->auth_tag);
    if (err)
        return err;
    // This needs the list from crypto_ccm_init_crypt and has to precede the cipher pass, which
    // turns the received tag in auth_tag back into the sender's MAC.
    scatterwalk_map_and_copy(pctx->auth_tag, sg_next(pctx->src), cryptlen, authsize, 0);
    scatterlist* dst = req->src == req->dst ? pctx->src : pctx->dst;
    // Counter mode may advance the IV it is given, while crypto_ccm_verify still needs req->iv to
    // build B0, so the cipher works on a copy. idata is free until the MAC writes its length
    // header there.
    memcpy(pctx->idata, req->iv, CCM_BLOCK);
    skcipher_request_set_tfm(skreq, ctx->ctr);
    skcipher_request_set_callback(skreq, pctx->flags, crypto_ccm_decrypt_done, req);
    skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + CCM_BLOCK, pctx->idata);
    err = crypto_skcipher_decrypt(skreq);
    if (err)
        return err;
    // The plaintext is already in the destination at this point, so a caller that gets -EBADMSG
    // has to discard it.
    return crypto_ccm_verify(req, sg_next(dst), cryptlen);
}

int crypto_ccm_init_tfm(crypto_aead* tfm)
{
    aead_instance* inst = aead_instance_of(crypto_alg_instance(tfm->base.alg));
    auto* ictx = static_cast<ccm_instance_ctx*>(aead_instance_ctx(inst));
    crypto_ccm_ctx* ctx = ccm_ctx(tfm);
    auto* mac = static_cast<crypto_ahash*>(crypto_spawn_tfm2(&ictx->mac.base));
    if (IS_ERR(mac))
        return int(PTR_ERR(mac));
    auto* ctr = static_cast<crypto_skcipher*>(crypto_spawn_tfm2(&ictx->ctr.base));
    if (IS_ERR(ctr)) {
        // The context is filled in only when both children exist, so the MAC has to be released
        // through the local pointer.
        crypto_free_ahash(mac);
        return int(PTR_ERR(ctr));
    }
    ctx->mac = mac;
    ctx->ctr = ctr;
    // Room for the rounding in crypto_ccm_reqctx. Alignment up to CRYPTO_MINALIGN is taken as
    // given, so only mask bits above it cost space.
    unsigned align = crypto_aead_alignmask(tfm) & ~(CRYPTO_MINALIGN - 1);
    tfm->reqsize = align + unsigned(sizeof(crypto_ccm_req_priv_ctx)) +
                   max(crypto_ahash_reqsize(mac), crypto_skcipher_reqsize(ctr));
    return 0;
}

void crypto_ccm_exit_tfm(crypto_aead* tfm)
{
    crypto_ccm_ctx* ctx = ccm_ctx(tfm);
    crypto_free_ahash(ctx->mac);
    crypto_free_skcipher(ctx->ctr);
}

// Also the error path of crypto_ccm_create_common, which may get here before one or both spawns
// were grabbed; those are then still zeroed from kzalloc.
void crypto_ccm_free(aead_instance* inst)
{
    auto* ctx = static_cast<ccm_instance_ctx*>(aead_instance_ctx(inst));
    crypto_drop_spawn(&ctx->ctr.base);
    crypto_drop_spawn(&ctx->mac.base);
    kfree(inst);
}

int crypto_ccm_create_common(crypto_template* tmpl, rtattr** tb, const char* ctr_name, const char* mac_name)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err)
        return err;
    auto* inst = static_cast<aead_instance*>(kzalloc(sizeof(aead_instance) + sizeof(ccm_instance_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* ictx = static_cast<ccm_instance_ctx*>(aead_instance_ctx(inst));
    // Declared without a value ahead of the first goto, because C++ does not allow a jump past an
    // initialisation into the same scope.
    hash_alg_common* mac;
    skcipher_alg* ctr;
    // Only a synchronous MAC: crypto_ccm_auth runs it without a callback.
    err = crypto_grab_ahash(&ictx->mac, aead_crypto_instance(inst), mac_name, 0, mask | ALG_ASYNC);
    if (err)
        goto err_free_inst;
    mac = __crypto_hash_alg_common(ictx->mac.base.alg);
    err = -EINVAL;
    // The digest of a CBC-MAC is one cipher block, so this size check also limits the cipher to
    // 16-byte blocks.
    if (strncmp(mac->base.name, "cbcmac(", 7) || mac->digestsize != CCM_BLOCK)
        goto err_free_inst;
    err = crypto_grab_skcipher(&ictx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
    if (err)
        goto err_free_inst;
    ctr = owner_of<&skcipher_alg::base>(ictx->ctr.base.alg);
    err = -EINVAL;
    // A block size of 1 means that the mode takes any length, so the payload is ciphered without
    // padding.
    if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != CCM_BLOCK || ctr->base.block_size != 1)
        goto err_free_inst;
    // The counter mode and the MAC run on the same cipher.
    if (strcmp(ctr->base.name + 4, mac->base.name + 7))
        goto err_free_inst;
    // The rest of the counter mode's name brings its own closing parenthesis: "ctr(aes)" leaves
    // "aes)", which makes "ccm(aes)". snprintf returns the length it wanted to write, so reaching
    // the limit means that the name was cut.
    err = -ENAMETOOLONG;
    if (unsigned(snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "ccm(%s", ctr->base.name + 4)) >=
            CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr->base.driver_name,
                          mac->base.driver_name)) >= CRYPTO_MAX_ALG_NAME)
        goto err_free_inst;
    // The MAC was required to be synchronous, so only the counter mode can make the result
    // asynchronous.
    inst->alg.base.flags = ctr->base.flags & ALG_ASYNC;
    inst->alg.base.priority = (mac->base.priority + ctr->base.priority) / 2;
    inst->alg.base.block_size = 1;
    // Alignment masks are one less than a power of two, so the OR equals the stricter of the two,
    // for example 3 | 15 = 15.
    inst->alg.base.align_mask = mac->base.align_mask | ctr->base.align_mask;
    inst->alg.base.ctx_size = sizeof(crypto_ccm_ctx);
    inst->alg.ivsize = CCM_BLOCK;
    inst->alg.chunksize = ctr->chunksize;
    inst->alg.maxauthsize = CCM_BLOCK;
    inst->alg.init = crypto_ccm_init_tfm;
    inst->alg.exit = crypto_ccm_exit_tfm;
    inst->alg.setkey = crypto_ccm_setkey;
    inst->alg.setauthsize = crypto_ccm_setauthsize;
    inst->alg.encrypt = crypto_ccm_encrypt;
    inst->alg.decrypt = crypto_ccm_decrypt;
    inst->free = crypto_ccm_free;
    err = aead_register_instance(tmpl, inst);
    if (err)
        goto err_free_inst;
    return 0;
err_free_inst:
    crypto_ccm_free(inst);
    return err;
}

int crypto_ccm_create(crypto_template* tmpl, rtattr** tb)
{
    const char* cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return int(PTR_ERR(cipher_name));
    char mac_name[CRYPTO_MAX_ALG_NAME];
    char ctr_name[CRYPTO_MAX_ALG_NAME];
    if (unsigned(snprintf(mac_name, CRYPTO_MAX_ALG_NAME, "cbcmac(%s)", cipher_name)) >= CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name)) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    // From "aes" this passes on "ctr(aes)" and "cbcmac(aes)", which then go through the same
    // checks as names given to ccm_base.
    return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

int crypto_ccm_base_create(crypto_template* tmpl, rtattr** tb)
{
    const char* ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return int(PTR_ERR(ctr_name));
    const char* mac_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(mac_name))
        return int(PTR_ERR(mac_name));
    return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// ---- rfc4309 ---------------------------------------------------------------------

int crypto_rfc4309_setkey(crypto_aead* parent, const u8* key, unsigned keylen)
{
    return crypto_ipsec_setkey(parent, key, keylen, CCM_RFC4309_SALT);
}

int crypto_rfc4309_setauthsize(crypto_aead* parent, unsigned authsize) { return crypto_ipsec_setauthsize(parent, authsize); }

// The CCM IV: L' = 3 (a 4-byte length field), salt, IV and the counter
// field; the copy of the ESP header follows it.
aead_request* crypto_rfc4309_crypt(aead_request* req)
{
    auto* ctx = static_cast<crypto_ipsec_ctx*>(crypto_aead_ctx(crypto_aead_reqtfm(req)));
    u8* iv = crypto_ipsec_iv(req);
    // The salt fills bytes 1 to 3 and the IV bytes 4 to 11. Bytes 12 to 15 are not set here,
    // because crypto_ccm_init_crypt zeroes them when a ccm instance receives the request.
    iv[0] = 3;
    memcpy(iv + 1, ctx->nonce, CCM_RFC4309_SALT);
    memcpy(iv + 4, req->iv, CCM_RFC4309_IV_SIZE);
    return crypto_ipsec_forward(req, iv, CCM_BLOCK);
}

int crypto_rfc4309_encrypt(aead_request* req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    // The length check comes first, since crypto_rfc4309_crypt has no way to report an error and
    // copies the header into limited room.
    return err ? err : crypto_aead_encrypt(crypto_rfc4309_crypt(req));
}

int crypto_rfc4309_decrypt(aead_request* req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    return err ? err : crypto_aead_decrypt(crypto_rfc4309_crypt(req));
}

// The 16-byte IV and up to 12 bytes of copied header.
int crypto_rfc4309_init_tfm(crypto_aead* tfm) { return crypto_ipsec_init_tfm(tfm, 32); }

void crypto_rfc4309_exit_tfm(crypto_aead* tfm) { crypto_ipsec_exit_tfm(tfm); }

int crypto_rfc4309_create(crypto_template* tmpl, rtattr** tb)
{
    int err;
    aead_instance* inst = crypto_ipsec_instance_alloc(tmpl, tb, "rfc4309", CCM_BLOCK, &err);
    if (!inst)
        return err;
    inst->alg.base.ctx_size = sizeof(crypto_ipsec_ctx);
    inst->alg.ivsize = CCM_RFC4309_IV_SIZE;
    inst->alg.init = crypto_rfc4309_init_tfm;
    inst->alg.exit = crypto_rfc4309_exit_tfm;
    inst->alg.setkey = crypto_rfc4309_setkey;
    inst->alg.setauthsize = crypto_rfc4309_setauthsize;
    inst->alg.encrypt = crypto_rfc4309_encrypt;
    inst->alg.decrypt = crypto_rfc4309_decrypt;
    inst->free = crypto_ipsec_instance_free;
    return crypto_ipsec_instance_register(tmpl, inst);
}

// ---- cbcmac ----------------------------------------------------------------------

// The running block, after the count at the cipher's alignment.
inline u8* cbcmac_block(shash_desc* desc)
{
    // The block is the last part of the descriptor, so it is found from the end and the padding
    // after the count need not be computed again.
    return static_cast<u8*>(shash_desc_ctx(desc)) + crypto_shash_descsize(desc->tfm) -
           crypto_shash_digestsize(desc->tfm);
}

int crypto_cbcmac_digest_setkey(crypto_shash* parent, const u8* inkey, unsigned keylen)
{
    auto* ctx = static_cast<cbcmac_tfm_ctx*>(crypto_shash_ctx(parent));
    return crypto_cipher_setkey(ctx->child, inkey, keylen);
}

int crypto_cbcmac_digest_init(shash_desc* pdesc)
{
    auto* ctx = static_cast<cbcmac_desc_ctx*>(shash_desc_ctx(pdesc));
    ctx->len = 0;
    // CBC-MAC starts from a zero block, so the first XOR simply loads the message.
    memset(cbcmac_block(pdesc), 0, crypto_shash_digestsize(pdesc->tfm));
    return 0;
}

int crypto_cbcmac_digest_update(shash_desc* pdesc, const u8* p, unsigned len)
{
    auto* tctx = static_cast<cbcmac_tfm_ctx*>(crypto_shash_ctx(pdesc->tfm));
    auto* ctx = static_cast<cbcmac_desc_ctx*>(shash_desc_ctx(pdesc));
    unsigned bs = crypto_shash_digestsize(pdesc->tfm);
    u8* dg = cbcmac_block(pdesc);
    while (len > 0) {
        // ctx->len is below bs at the start of each round, so at least one byte is taken. With 14
        // of 16 bytes filled and 20 to add, the rounds take 2, 16 and 2 bytes, encrypt twice and
        // leave ctx->len at 2.
        unsigned l = min(len, bs - ctx->len);
        // Input goes straight into the running block, so partial input needs no buffer of its own.
        __crypto_xor(dg + ctx->len, dg + ctx->len, p, l);
        ctx->len += l;
        len -= l;
        p += l;
        if (ctx->len == bs) {
            crypto_cipher_encrypt_one(tctx->child, dg, dg);
            ctx->len = 0;
        }
    }
    return 0;
}

// Bytes of a partial block that got no input keep their value, just as if zeros had been XORed in,
// which gives the zero padding CCM expects. An empty message yields the zero block without any
// encryption.
int crypto_cbcmac_digest_final(shash_desc* pdesc, u8* out)
{
    auto* tctx = static_cast<cbcmac_tfm_ctx*>(crypto_shash_ctx(pdesc->tfm));
    auto* ctx = static_cast<cbcmac_desc_ctx*>(shash_desc_ctx(pdesc));
    u8* dg = cbcmac_block(pdesc);
    // A message ending on a block boundary was encrypted by the update.
    if (ctx->len)
        crypto_cipher_encrypt_one(tctx->child, dg, dg);
    memcpy(out, dg, crypto_shash_digestsize(pdesc->tfm));
    return 0;
}

int cbcmac_init_tfm(crypto_tfm* tfm)
{
    shash_instance* inst = shash_instance_of(crypto_alg_instance(tfm->alg));
    auto* spawn = static_cast<crypto_spawn*>(shash_instance_ctx(inst));
    crypto_tfm* cipher = crypto_spawn_tfm(spawn, ALG_KIND_CIPHER, ALG_KIND_MASK);
    if (IS_ERR(cipher))
        return int(PTR_ERR(cipher));
    // The cipher belongs to this transform until cbcmac_exit_tfm frees it.
    static_cast<cbcmac_tfm_ctx*>(crypto_tfm_ctx(tfm))->child = cipher;
    return 0;
}

void cbcmac_exit_tfm(crypto_tfm* tfm) { crypto_free_tfm(static_cast<cbcmac_tfm_ctx*>(crypto_tfm_ctx(tfm))->child); }

int cbcmac_create(crypto_template* tmpl, rtattr** tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_SHASH, &mask);
    if (err)
        return err;
    auto* inst = static_cast<shash_instance*>(kzalloc(sizeof(shash_instance) + sizeof(crypto_spawn), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* spawn = static_cast<crypto_spawn*>(shash_instance_ctx(inst));
    crypto_alg* alg;
    spawn->frontend = nullptr;
    err = crypto_grab_spawn(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), ALG_KIND_CIPHER,
                            mask | ALG_KIND_MASK);
    if (err)
        goto err_free_inst;
    alg = spawn->alg;
    err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
    if (err)
        goto err_free_inst;
    inst->alg.halg.base.priority = alg->priority;
    // Given as 1 because the update accepts any length and gathers whole blocks itself; the
    // cipher's block size appears as the digest size instead.
    inst->alg.halg.base.block_size = 1;
    inst->alg.halg.digestsize = alg->block_size;
    // The count is rounded up to the cipher's alignment and the block follows. With a mask of 15
    // and a 16-byte block this is 16 + 16 = 32, and cbcmac_block finds the block at 32 - 16 = 16.
    inst->alg.descsize = ((sizeof(cbcmac_desc_ctx) + alg->align_mask) & ~alg->align_mask) + alg->block_size;
    inst->alg.halg.base.ctx_size = sizeof(cbcmac_tfm_ctx);
    inst->alg.halg.base.init = cbcmac_init_tfm;
    inst->alg.halg.base.exit = cbcmac_exit_tfm;
    inst->alg.init = crypto_cbcmac_digest_init;
    inst->alg.update = crypto_cbcmac_digest_update;
    inst->alg.final = crypto_cbcmac_digest_final;
    inst->alg.setkey = crypto_cbcmac_digest_setkey;
    inst->free = shash_free_singlespawn_instance;
    err = shash_register_instance(tmpl, inst);
    if (err)
        goto err_free_inst;
    return 0;
err_free_inst:
    shash_free_singlespawn_instance(inst);
    return err;
}

crypto_template crypto_ccm_tmpls[] = {
    {.create = cbcmac_create, .name = "cbcmac"},
    {.create = crypto_ccm_base_create, .name = "ccm_base"},
    {.create = crypto_ccm_create, .name = "ccm"},
    {.create = crypto_rfc4309_create, .name = "rfc4309"},
};

}  // namespace

// The count is written by hand and has to change together with the table.
__init int crypto_ccm_module_init() { return crypto_register_templates(crypto_ccm_tmpls, 4); }

}  // namespace orvek
