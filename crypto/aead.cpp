// The AEAD front end (kind ALG_KIND_AEAD): key and tag-size setting with
// their checks, and registration of algorithms and template instances.
#include <orvek/bug.h>
#include <orvek/crypto/aead.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nlattr.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

aead_alg* __crypto_aead_alg(crypto_alg* alg) { return owner_of<&aead_alg::base>(alg); }

// Installed by crypto_aead_init_tfm only when the algorithm has an exit, so no null test is
// needed.
void crypto_aead_exit_tfm(crypto_tfm* tfm)
{
    crypto_aead* aead = __crypto_aead_cast(tfm);
    crypto_aead_alg(aead)->exit(aead);
}

int crypto_aead_init_tfm(crypto_tfm* tfm)
{
    crypto_aead* aead = __crypto_aead_cast(tfm);
    aead_alg* alg = crypto_aead_alg(aead);
    // Set before the algorithm's own init runs, so encryption and decryption answer -ENOKEY until
    // a key has been accepted.
    crypto_tfm_set_flags(tfm, TFM_NEED_KEY);
    // Until crypto_aead_setauthsize is called, a transform uses the longest tag its algorithm
    // allows.
    aead->authsize = alg->maxauthsize;
    if (alg->exit)
        tfm->exit = crypto_aead_exit_tfm;
    return alg->init ? alg->init(aead) : 0;
}

// Calls the instance's free without a test; aead_register_instance turns away instances that lack
// one.
void crypto_aead_free_instance(crypto_instance* inst)
{
    aead_instance* aead = aead_instance_of(inst);
    aead->free(aead);
}

void crypto_aead_show(seq_file* m, crypto_alg* alg)
{
    aead_alg* aead = __crypto_aead_alg(alg);
    seq_printf(m, "type         : aead\n");
    seq_printf(m, "async        : %s\n", alg->flags & ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : <none>\n");
}

int crypto_aead_report(sk_buff* skb, crypto_alg* alg)
{
    aead_alg* aead = __crypto_aead_alg(alg);
    // Zeroed first, so that the fields not filled in below go out as zero.
    crypto_report_aead raead = {};
    strscpy(raead.type, "aead", sizeof raead.type);
    strscpy(raead.geniv, "<none>", sizeof raead.geniv);
    raead.blocksize = alg->block_size;
    raead.maxauthsize = aead->maxauthsize;
    raead.ivsize = aead->ivsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_AEAD, sizeof raead, &raead);
}

const crypto_type crypto_aead_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_aead_init_tfm,
    .show = crypto_aead_show,
    .report = crypto_aead_report,
    .free = crypto_aead_free_instance,
    .type = ALG_KIND_AEAD,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
    .tfmsize = offsetof(crypto_aead, base),
};

// Shared by plain algorithms and template instances. It writes to the algorithm, so the structure
// must be writable.
int aead_prepare_alg(aead_alg* alg)
{
    crypto_alg* base = &alg->base;
    if (max(alg->maxauthsize, max(alg->ivsize, alg->chunksize)) > AEAD_MAX_SIZE)
        return -EINVAL;
    // A zero chunksize means the block size: an algorithm with 16-byte blocks that leaves it unset
    // gets 16.
    if (!alg->chunksize)
        alg->chunksize = base->block_size;
    base->type = &crypto_aead_type;
    // Replaces whatever kind bits were there and keeps the other flags.
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_AEAD;
    return 0;
}

}  // namespace

crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_aead*>(crypto_alloc_tfm_node(name, &crypto_aead_type, type, mask, -1));
}

// An algorithm's setkey is handed only keys that meet its alignment mask; others go through an
// aligned temporary copy. That copy is gone on return, so setkey must not keep the pointer.
int crypto_aead_setkey(crypto_aead* tfm, const u8* key, unsigned keylen)
{
    aead_alg* alg = crypto_aead_alg(tfm);
    unsigned align_mask = crypto_aead_alignmask(tfm);
    int err;
    if (uintptr_t(key) & align_mask) {
        // The extra align_mask bytes leave room to move the start up. With a mask of 15 and a
        // 32-byte key, 47 bytes are allocated; a buffer at 0x2008 gives an aligned start of
        // 0x2010, and the key ends at 0x2030, within the buffer's end at 0x2037.
        auto* buffer = static_cast<u8*>(kmalloc(keylen + align_mask, GFP_ATOMIC));
        if (!buffer) {
            err = -ENOMEM;
        } else {
            auto* aligned = reinterpret_cast<u8*>((uintptr_t(buffer) + align_mask) & ~uintptr_t(align_mask));
            memcpy(aligned, key, keylen);
            err = alg->setkey(tfm, aligned, keylen);
            // The copy holds key material, so it is wiped as it is freed.
            kfree_sensitive(buffer);
        }
    } else {
        err = alg->setkey(tfm, key, keylen);
    }
    if (err) {
        // Also reached when the temporary copy could not be allocated. A transform that had a
        // working key is blocked too, until a later setkey succeeds.
        crypto_tfm_set_flags(&tfm->base, TFM_NEED_KEY);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, TFM_NEED_KEY);
    return 0;
}

int crypto_aead_setauthsize(crypto_aead* tfm, unsigned authsize)
{
    aead_alg* alg = crypto_aead_alg(tfm);
    // A zero tag size passes only if the algorithm's maximum is zero as well. With a maximum of
    // 16, sizes 1 to 16 go on, while 0 and 17 are refused.
    if ((!authsize && alg->maxauthsize) || authsize > alg->maxauthsize)
        return -EINVAL;
    // The optional hook lets an algorithm refuse sizes within the range.
    if (alg->setauthsize) {
        int err = alg->setauthsize(tfm, authsize);
        if (err)
            return err;
    }
    // Stored last, so a refused size leaves the earlier one in force.
    tfm->authsize = authsize;
    return 0;
}

int crypto_aead_encrypt(aead_request* req)
{
    crypto_aead* tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_aead_alg(tfm)->encrypt(req);
}

int crypto_aead_decrypt(aead_request* req)
{
    crypto_aead* tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    // On decryption cryptlen counts the tag as well as the text. With a 16-byte tag, 20 means 4
    // bytes of text; 10 could not even hold the tag, and subtracting would wrap around.
    if (req->cryptlen < crypto_aead_authsize(tfm))
        return -EINVAL;
    return crypto_aead_alg(tfm)->decrypt(req);
}

int crypto_grab_aead(crypto_aead_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask)
{
    // Has to be set before the grab, which is given only the base spawn and learns from it which
    // kind of algorithm is wanted.
    spawn->base.frontend = &crypto_aead_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_aead(aead_alg* alg)
{
    int err = aead_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(aead_alg* alg) { crypto_unregister_alg(&alg->base); }

// Stops at the first failure and unregisters the earlier entries in reverse order, so the caller
// has nothing to undo.
int crypto_register_aeads(aead_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_aead(&algs[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_aead(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_aeads(aead_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_aead(&algs[i]);
}

// The missing free is caught here, with a warning, because it would otherwise show only when the
// instance is released.
int aead_register_instance(crypto_template* tmpl, aead_instance* inst)
{
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = aead_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

EXPORT_SYMBOL(aead_register_instance);
EXPORT_SYMBOL(crypto_aead_decrypt);
EXPORT_SYMBOL(crypto_aead_encrypt);
EXPORT_SYMBOL(crypto_aead_setauthsize);
EXPORT_SYMBOL(crypto_aead_setkey);
EXPORT_SYMBOL(crypto_alloc_aead);
EXPORT_SYMBOL(crypto_grab_aead);
EXPORT_SYMBOL(crypto_register_aead);
EXPORT_SYMBOL(crypto_register_aeads);
EXPORT_SYMBOL(crypto_unregister_aead);
EXPORT_SYMBOL(crypto_unregister_aeads);

}  // namespace orvek
