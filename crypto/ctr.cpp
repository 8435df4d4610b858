// Counter mode over a single-block cipher ("ctr") and the RFC 3686 form
// of a counter mode with 16-byte blocks ("rfc3686"): a 4-byte nonce from
// the end of the key, an 8-byte IV per request and a 32-bit block counter
// from 1. Encryption and decryption are the same operation.
#include <orvek/byteorder.h>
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

// A single-block cipher's block and alignment limits (crypto_check_alg).
constexpr unsigned CTR_MAX_BLOCKSIZE = 16;
// The stack buffers add this to the block size because aligning a pointer up with mask 15 skips at
// most 15 bytes, so 31 bytes still hold a whole aligned 16-byte block.
constexpr unsigned CTR_MAX_ALIGNMASK = 15;

constexpr unsigned CTR_RFC3686_NONCE_SIZE = 4;
constexpr unsigned CTR_RFC3686_IV_SIZE = 8;
// The nonce and IV fill 12 of these bytes, which leaves 4 for the counter.
constexpr unsigned CTR_RFC3686_BLOCK_SIZE = 16;

inline void cipher_encrypt_block(crypto_tfm* cipher, u8* dst, const u8* src)
{
    cipher->alg->cipher.encrypt(cipher, dst, src);
}

// The last partial block: part of one keystream block.
void crypto_ctr_crypt_final(skcipher_walk* walk, crypto_tfm* cipher)
{
    unsigned bsize = crypto_cipher_blocksize(cipher);
    u8 tmp[CTR_MAX_BLOCKSIZE + CTR_MAX_ALIGNMASK];
    u8* keystream = crypto_align_ptr(tmp, crypto_tfm_alg_alignmask(cipher));
    cipher_encrypt_block(cipher, keystream, walk->iv);
    // Only walk->nbytes bytes are combined, so the source and destination are not touched past the
    // end of the data; the rest of the keystream block is dropped.
    __crypto_xor(walk->dst.virt.addr, keystream, walk->src.virt.addr, walk->nbytes);
    crypto_inc(walk->iv, bsize);
    // The keystream would reveal plaintext to anyone holding the ciphertext, so it is wiped with a
    // call that the compiler may not drop as a dead store.
    memzero_explicit(tmp, sizeof tmp);
}

// Whole blocks out of place: the keystream straight into the destination.
unsigned crypto_ctr_crypt_segment(skcipher_walk* walk, crypto_tfm* cipher)
{
    // Needs at least one whole block in the walk, since the loop tests the length only after the
    // first pass. With 37 bytes and 16-byte blocks, nbytes goes 37, 21, 5 and the 5 is returned as
    // unprocessed.
    unsigned bsize = crypto_cipher_blocksize(cipher);
    u8* src = walk->src.virt.addr;
    u8* dst = walk->dst.virt.addr;
    unsigned nbytes = walk->nbytes;
    do {
        // This overwrites dst before src is read, which is why a step whose source and destination
        // addresses match has to go to crypto_ctr_crypt_inplace instead.
        cipher_encrypt_block(cipher, dst, walk->iv);
        __crypto_xor(dst, dst, src, bsize);
        crypto_inc(walk->iv, bsize);
        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    return nbytes;
}

// Whole blocks in place: the keystream through an aligned stack block.
unsigned crypto_ctr_crypt_inplace(skcipher_walk* walk, crypto_tfm* cipher)
{
    unsigned bsize = crypto_cipher_blocksize(cipher);
    u8 tmp[CTR_MAX_BLOCKSIZE + CTR_MAX_ALIGNMASK];
    u8* keystream = crypto_align_ptr(tmp, crypto_tfm_alg_alignmask(cipher));
    u8* src = walk->src.virt.addr;
    unsigned nbytes = walk->nbytes;
    do {
        cipher_encrypt_block(cipher, keystream, walk->iv);
        __crypto_xor(src, src, keystream, bsize);
        crypto_inc(walk->iv, bsize);
        src += bsize;
    } while ((nbytes -= bsize) >= bsize);
    memzero_explicit(tmp, sizeof tmp);
    return nbytes;
}

// Serves as both encrypt and decrypt, because XOR with the same keystream undoes itself. Each walk
// step handles its whole blocks and hands the remainder back through skcipher_walk_done; a step
// shorter than a block ends the loop and is taken as the tail. A 37-byte request with 16-byte
// blocks thus has 32 bytes done in the loop and 5 in crypto_ctr_crypt_final.
int crypto_ctr_crypt(skcipher_request* req)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    crypto_tfm* cipher = skcipher_cipher_simple(tfm);
    unsigned bsize = crypto_cipher_blocksize(cipher);
    skcipher_walk walk;
    int err = skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes >= bsize) {
        unsigned left = walk.src.virt.addr == walk.dst.virt.addr ? crypto_ctr_crypt_inplace(&walk, cipher)
                                                                  : crypto_ctr_crypt_segment(&walk, cipher);
        err = skcipher_walk_done(&walk, int(left));
    }
    if (walk.nbytes) {
        crypto_ctr_crypt_final(&walk, cipher);
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
}

int crypto_ctr_create(crypto_template* tmpl, rtattr** tb)
{
    skcipher_instance* inst = skcipher_alloc_instance_simple(tmpl, tb);
    if (IS_ERR(inst))
        return int(PTR_ERR(inst));
    crypto_alg* alg = static_cast<crypto_spawn*>(skcipher_instance_ctx(inst))->alg;
    // Block sizes 8 and 16 pass the test below, while 1 and 6 leave with this error.
    int err = -EINVAL;
    // The counter is incremented as a whole block of 32-bit words.
    if (alg->block_size < 4 || alg->block_size % 4)
        goto out_free_inst;
    // A block size of 1 lets requests have any byte length; chunksize still records the cipher's
    // real block, the unit in which the counter advances.
    inst->alg.base.block_size = 1;
    inst->alg.chunksize = alg->block_size;
    inst->alg.encrypt = crypto_ctr_crypt;
    inst->alg.decrypt = crypto_ctr_crypt;
    err = skcipher_register_instance(tmpl, inst);
    if (err)
        goto out_free_inst;
    return 0;
out_free_inst:
    // Until registration succeeds the instance belongs to this function, so each failure after the
    // allocation has to release it here.
    inst->free(inst);
    return err;
}

// ---- rfc3686 -------------------------------------------------------------------

struct crypto_rfc3686_ctx {
    crypto_skcipher* child;
    u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

// Per-request state. The counter block lives here and not on the stack because the child may
// finish asynchronously, after crypto_rfc3686_crypt has returned. subreq must stay the last
// member, since the child's own request context is laid out directly behind it.
struct crypto_rfc3686_req_ctx {
    u8 iv[CTR_RFC3686_BLOCK_SIZE];
    skcipher_request subreq;  // the child's context follows
};

// Rounds the raw context up to the stricter of the algorithm's alignment and CRYPTO_MINALIGN. The
// bytes this can skip are budgeted in crypto_rfc3686_init_tfm, so the two calculations must change
// together.
crypto_rfc3686_req_ctx* rfc3686_req_ctx(skcipher_request* req)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    unsigned align = crypto_skcipher_alignmask(tfm);
    return reinterpret_cast<crypto_rfc3686_req_ctx*>(
        crypto_align_ptr(static_cast<u8*>(skcipher_request_ctx(req)), align | (CRYPTO_MINALIGN - 1)));
}

int crypto_rfc3686_setkey(crypto_skcipher* parent, const u8* key, unsigned keylen)
{
    auto* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_skcipher_ctx(parent));
    if (keylen < CTR_RFC3686_NONCE_SIZE)
        return -EINVAL;
    // From here keylen counts only the cipher key. A 20-byte input gives a 16-byte key, with the
    // nonce read from offset 16.
    keylen -= CTR_RFC3686_NONCE_SIZE;
    memcpy(ctx->nonce, key + keylen, CTR_RFC3686_NONCE_SIZE);
    // Clearing first keeps request flags from an earlier setkey from lingering; the parent's
    // current ones are then copied over.
    crypto_skcipher_clear_flags(ctx->child, TFM_REQ_FLAGS_MASK);
    crypto_skcipher_set_flags(ctx->child, crypto_skcipher_get_flags(parent) & TFM_REQ_FLAGS_MASK);
    return crypto_skcipher_setkey(ctx->child, key, keylen);
}

int crypto_rfc3686_crypt(skcipher_request* req)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    auto* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_skcipher_ctx(tfm));
    crypto_rfc3686_req_ctx* rctx = rfc3686_req_ctx(req);
    // Builds the child's initial counter block: nonce in bytes 0 to 3, request IV in 4 to 11, and
    // big-endian 1 in 12 to 15, stored as 00 00 00 01. The order matters because the child
    // increments the block from its last byte.
    memcpy(rctx->iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
    memcpy(rctx->iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
    be32 one = cpu_to_be32(1);
    memcpy(rctx->iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE, &one, sizeof one);
    skcipher_request* subreq = &rctx->subreq;
    skcipher_request_set_tfm(subreq, ctx->child);
    // The caller's own completion and data go straight to the child, as nothing is left to do here
    // once it finishes.
    skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, rctx->iv);
    // Encrypt is right for both directions, as the child is a counter mode.
    return crypto_skcipher_encrypt(subreq);
}

int crypto_rfc3686_init_tfm(crypto_skcipher* tfm)
{
    skcipher_instance* inst = skcipher_alg_instance(tfm);
    auto* spawn = static_cast<crypto_skcipher_spawn*>(skcipher_instance_ctx(inst));
    auto* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_skcipher_ctx(tfm));
    auto* cipher = static_cast<crypto_skcipher*>(crypto_spawn_tfm2(&spawn->base));
    if (IS_ERR(cipher))
        return int(PTR_ERR(cipher));
    ctx->child = cipher;
    // Only the slack beyond CRYPTO_MINALIGN is added, as the context already starts at that
    // alignment. If CRYPTO_MINALIGN were 8, a mask of 63 would add 56 bytes.
    unsigned align = crypto_skcipher_alignmask(tfm) & ~(CRYPTO_MINALIGN - 1);
    tfm->reqsize = align + sizeof(crypto_rfc3686_req_ctx) + crypto_skcipher_reqsize(cipher);
    return 0;
}

void crypto_rfc3686_exit_tfm(crypto_skcipher* tfm)
{
    auto* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_skcipher_ctx(tfm));
    crypto_free_skcipher(ctx->child);
}

// Also called on the error paths of crypto_rfc3686_create. The spawn sits in the same allocation
// as the instance, so it must be dropped before the kfree.
void crypto_rfc3686_free(skcipher_instance* inst)
{
    crypto_drop_spawn(&static_cast<crypto_skcipher_spawn*>(skcipher_instance_ctx(inst))->base);
    kfree(inst);
}

int crypto_rfc3686_create(crypto_template* tmpl, rtattr** tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_SKCIPHER, &mask);
    if (err)
        return err;
    // The spawn is allocated directly behind the instance, where skcipher_instance_ctx finds it.
    auto* inst =
        static_cast<skcipher_instance*>(kzalloc(sizeof(skcipher_instance) + sizeof(crypto_skcipher_spawn), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* spawn = static_cast<crypto_skcipher_spawn*>(skcipher_instance_ctx(inst));
    skcipher_alg* alg;
    err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto err_free_inst;
    alg = owner_of<&skcipher_alg::base>(spawn->base.alg);
    err = -EINVAL;
    // The child must take a full 16-byte counter block as its IV and accept any length, because
    // crypto_rfc3686_crypt passes cryptlen on unchanged.
    if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE || alg->base.block_size != 1)
        goto err_free_inst;
    err = -ENAMETOOLONG;
    // snprintf returns the length it wanted to write, so a result at or above the limit means the
    // name was cut. The cast also turns a negative error into a large value that fails the same
    // test.
    if (unsigned(snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.name)) >=
            CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.driver_name)) >=
            CRYPTO_MAX_ALG_NAME)
        goto err_free_inst;
    inst->alg.base.priority = alg->base.priority;
    inst->alg.base.block_size = 1;
    inst->alg.base.align_mask = alg->base.align_mask;
    inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
    inst->alg.chunksize = alg->chunksize;
    // Both key limits grow by the nonce that setkey strips off: a child taking 16 to 32 bytes is
    // offered as 20 to 36.
    inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
    inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
    inst->alg.setkey = crypto_rfc3686_setkey;
    inst->alg.encrypt = crypto_rfc3686_crypt;
    inst->alg.decrypt = crypto_rfc3686_crypt;
    inst->alg.base.ctx_size = sizeof(crypto_rfc3686_ctx);
    inst->alg.init = crypto_rfc3686_init_tfm;
    inst->alg.exit = crypto_rfc3686_exit_tfm;
    inst->free = crypto_rfc3686_free;
    err = skcipher_register_instance(tmpl, inst);
    if (err)
        goto err_free_inst;
    return 0;
err_free_inst:
    crypto_rfc3686_free(inst);
    return err;
}

crypto_template crypto_ctr_tmpls[] = {
    {.create = crypto_ctr_create, .name = "ctr"},
    {.create = crypto_rfc3686_create, .name = "rfc3686"},
};

}  // namespace

// The count must match the number of entries in crypto_ctr_tmpls.
__init int crypto_ctr_module_init() { return crypto_register_templates(crypto_ctr_tmpls, 2); }

}  // namespace orvek
