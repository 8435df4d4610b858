// The synchronous hash front end (kind ALG_KIND_SHASH): registration with
// the defaults filled in, key handling, the stack bounces for data, keys and
// digests that miss the algorithm's alignment, cloning, and the adapter
// through which every synchronous hash serves the asynchronous interface.
// Aligned operations call the algorithm with no copy and no allocation.
#include <orvek/bug.h>
#include <orvek/crypto/ahash.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nlattr.h>
#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Fills in and registers hash algorithms, and sends each hash call either straight to the
// algorithm or through a bounce buffer, depending on the low bits of the caller's pointers.
// Registration must come first, because it replaces null operations with defaults that later calls
// use unchecked. A transform whose algorithm requires a key carries TFM_NEED_KEY until a setkey
// succeeds, and digests are refused while it is set. A descriptor names its transform and holds
// the running state, so its tfm must be set before use. The asynchronous adapter keeps an inner
// transform in the outer context and a descriptor in the request.
bool unaligned(const void* p, unsigned align_mask) { return uintptr_t(p) & align_mask; }

// Takes the place of a missing setkey. Its address is also the mark by which
// crypto_shash_alg_has_setkey tells unkeyed algorithms, so another stub that merely fails would
// make an algorithm count as keyed.
int shash_no_setkey(crypto_shash*, const u8*, unsigned) { return -ENOSYS; }

// Restores TFM_NEED_KEY after a failed setkey of a keyed algorithm.
void shash_set_needkey(crypto_shash* tfm, shash_alg* alg)
{
    if (crypto_shash_alg_has_setkey(alg) && !(alg->halg.base.flags & ALG_OPTIONAL_KEY))
        crypto_shash_set_flags(tfm, TFM_NEED_KEY);
}

int shash_setkey_unaligned(crypto_shash* tfm, const u8* key, unsigned keylen)
{
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned align_mask = crypto_shash_alignmask(tfm);
    // kmalloc already aligns to CRYPTO_MINALIGN, so only the mask bits above that need slack. With
    // a mask of 63 and a CRYPTO_MINALIGN of 8, 63 & ~7 adds 56 bytes, the farthest an 8-aligned
    // buffer can lie from a 64-byte boundary.
    unsigned absize = keylen + (align_mask & ~(CRYPTO_MINALIGN - 1));
    auto* buffer = static_cast<u8*>(kmalloc(absize, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8* aligned = crypto_align_ptr(buffer, align_mask);
    memcpy(aligned, key, keylen);
    int err = shash->setkey(tfm, aligned, keylen);
    kfree_sensitive(buffer);
    return err;
}

// The head up to the next alignment boundary goes through a stack copy,
// the rest is hashed in place.
int shash_update_unaligned(shash_desc* desc, const u8* data, unsigned len)
{
    crypto_shash* tfm = desc->tfm;
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned align_mask = crypto_shash_alignmask(tfm);
    // Bytes up to the next boundary: an address 5 past it with a mask of 15 gives 16 - 5 = 11.
    // Aligned data gives a whole align_mask + 1, which happens when the default finup runs or when
    // only the output was misaligned.
    unsigned unaligned_len = align_mask + 1 - (uintptr_t(data) & align_mask);
    alignas(CRYPTO_MINALIGN) u8 ubuf[126];
    u8* buf = crypto_align_ptr(ubuf, align_mask);
    // A message shorter than the head goes wholly through the copy, and the second update below
    // then gets length 0.
    if (unaligned_len > len)
        unaligned_len = len;
    // Aligning buf uses up the front of ubuf, so the end is measured from buf. The test precedes
    // the first update, so a refusal leaves the hash state untouched.
    if (WARN_ON(buf + unaligned_len > ubuf + sizeof ubuf))
        return -EINVAL;
    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    memzero_explicit(buf, unaligned_len);
    return err ? err : shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int shash_final_unaligned(shash_desc* desc, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned align_mask = crypto_shash_alignmask(tfm);
    unsigned ds = crypto_shash_digestsize(tfm);
    alignas(CRYPTO_MINALIGN) u8 ubuf[127];
    u8* buf = crypto_align_ptr(ubuf, align_mask);
    if (WARN_ON(buf + ds > ubuf + sizeof ubuf))
        return -EINVAL;
    // The digest is written to the aligned copy and reaches out only on success, so a failed final
    // leaves the caller's buffer as it was.
    int err = shash->final(desc, buf);
    if (!err)
        memcpy(out, buf, ds);
    memzero_explicit(buf, ds);
    return err;
}

int shash_finup_unaligned(shash_desc* desc, const u8* data, unsigned len, u8* out)
{
    // Both the default finup and the path for misaligned calls. It uses the algorithm's update and
    // final directly, so an algorithm's own finup is bypassed when either pointer is misaligned.
    int err = shash_update_unaligned(desc, data, len);
    return err ? err : shash_final_unaligned(desc, out);
}

int shash_digest_unaligned(shash_desc* desc, const u8* data, unsigned len, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    // Tested before init, so that an algorithm whose key is missing never starts a digest here.
    if (crypto_shash_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    int err = crypto_shash_alg(tfm)->init(desc);
    return err ? err : shash_finup_unaligned(desc, data, len, out);
}

int shash_default_export(shash_desc* desc, void* out)
{
    // The exported state is the raw descriptor context. That suits contexts which stay valid when
    // copied byte for byte; one that points into itself needs its own export and import.
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

int shash_default_import(shash_desc* desc, const void* in)
{
    // desc->tfm must be set by the caller, since the size is read through it. No init is needed
    // first, because the whole context is overwritten.
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

void crypto_shash_exit_tfm(crypto_tfm* tfm)
{
    crypto_shash* hash = __crypto_shash_cast(tfm);
    crypto_shash_alg(hash)->exit_tfm(hash);
}

int crypto_shash_init_tfm(crypto_tfm* tfm)
{
    crypto_shash* hash = __crypto_shash_cast(tfm);
    shash_alg* alg = crypto_shash_alg(hash);
    // Set before init_tfm runs, because that hook may change the size for this transform. Without
    // the hook the size is the one shash_prepare_alg has already bounded, so no second check is
    // made.
    hash->descsize = alg->descsize;
    shash_set_needkey(hash, alg);
    if (alg->exit_tfm)
        tfm->exit = crypto_shash_exit_tfm;
    if (!alg->init_tfm)
        return 0;
    int err = alg->init_tfm(hash);
    if (err)
        return err;
    // The descriptor on the stack has no room for more.
    if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
        if (alg->exit_tfm)
            alg->exit_tfm(hash);
        return -EINVAL;
    }
    return 0;
}

void crypto_shash_free_instance(crypto_instance* inst)
{
    shash_instance* shash = shash_instance_of(inst);
    shash->free(shash);
}

void crypto_shash_show(seq_file* m, crypto_alg* alg)
{
    shash_alg* salg = __crypto_shash_alg(alg);
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "digestsize   : %u\n", salg->halg.digestsize);
}

int crypto_shash_report(sk_buff* skb, crypto_alg* alg)
{
    // Zeroed first, because strscpy does not fill the tail of type and the whole structure goes
    // into the message; stale stack bytes would otherwise go with it.
    crypto_report_hash rhash = {};
    strscpy(rhash.type, "shash", sizeof rhash.type);
    rhash.blocksize = alg->block_size;
    rhash.digestsize = __crypto_shash_alg(alg)->halg.digestsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_HASH, sizeof rhash, &rhash);
}

int shash_prepare_alg(shash_alg* alg)
{
    crypto_alg* base = &alg->halg.base;
    if (alg->descsize > HASH_MAX_DESCSIZE || base->align_mask > SHASH_MAX_ALIGNMASK)
        return -EINVAL;
    // A state in one side's format can be read only by its counterpart, so the pair is supplied
    // whole or defaulted whole.
    if ((alg->export_ && !alg->import_) || (alg->import_ && !alg->export_))
        return -EINVAL;
    int err = hash_prepare_alg(&alg->halg);
    if (err)
        return err;
    base->type = &crypto_shash_type;
    // hash_prepare_alg has just cleared the kind bits; setting the kind before that call would
    // lose it.
    base->flags |= ALG_KIND_SHASH;
    if (!alg->finup)
        alg->finup = shash_finup_unaligned;
    if (!alg->digest)
        alg->digest = shash_digest_unaligned;
    // statesize is set only along with the default pair. An algorithm with its own export keeps
    // the statesize it came with.
    if (!alg->export_) {
        alg->export_ = shash_default_export;
        alg->import_ = shash_default_import;
        alg->halg.statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

// ---- The adapter ------------------------------------------------------------

crypto_shash** shash_ctx_of(crypto_ahash* tfm) { return static_cast<crypto_shash**>(crypto_ahash_ctx(tfm)); }

int shash_async_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen)
{
    return crypto_shash_setkey(*shash_ctx_of(tfm), key, keylen);
}

int shash_async_init(ahash_request* req)
{
    auto* desc = static_cast<shash_desc*>(ahash_request_ctx(req));
    // Init, finup, digest and import bind the request's descriptor to the inner transform. Update,
    // final and export rely on that binding, so they need an earlier init or import on the same
    // request.
    desc->tfm = *shash_ctx_of(crypto_ahash_reqtfm(req));
    return crypto_shash_init(desc);
}

int shash_async_update(ahash_request* req)
{
    return shash_ahash_update(req, static_cast<shash_desc*>(ahash_request_ctx(req)));
}

int shash_async_final(ahash_request* req)
{
    return crypto_shash_final(static_cast<shash_desc*>(ahash_request_ctx(req)), req->result);
}

int shash_async_finup(ahash_request* req)
{
    auto* desc = static_cast<shash_desc*>(ahash_request_ctx(req));
    desc->tfm = *shash_ctx_of(crypto_ahash_reqtfm(req));
    return shash_ahash_finup(req, desc);
}

int shash_async_digest(ahash_request* req)
{
    auto* desc = static_cast<shash_desc*>(ahash_request_ctx(req));
    desc->tfm = *shash_ctx_of(crypto_ahash_reqtfm(req));
    return shash_ahash_digest(req, desc);
}

int shash_async_export(ahash_request* req, void* out)
{
    return crypto_shash_export(static_cast<shash_desc*>(ahash_request_ctx(req)), out);
}

int shash_async_import(ahash_request* req, const void* in)
{
    auto* desc = static_cast<shash_desc*>(ahash_request_ctx(req));
    desc->tfm = *shash_ctx_of(crypto_ahash_reqtfm(req));
    return crypto_shash_import(desc, in);
}

// A clone whose inner clone failed has no inner transform to free.
void crypto_exit_shash_ops_async(crypto_tfm* tfm)
{
    if (crypto_shash* inner = *shash_ctx_of(__crypto_ahash_cast(tfm)))
        crypto_free_shash(inner);
}

}  // namespace

const crypto_type crypto_shash_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .free = crypto_shash_free_instance,
    .type = ALG_KIND_SHASH,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
    .tfmsize = offsetof(crypto_shash, base),
};

int hash_prepare_alg(hash_alg_common* halg)
{
    if (halg->digestsize > HASH_MAX_DIGESTSIZE)
        return -EINVAL;
    halg->base.flags &= ~ALG_KIND_MASK;
    return 0;
}

// Meaningful only after shash_prepare_alg: until then a missing setkey is null, which differs from
// the marker and would count as present.
bool crypto_shash_alg_has_setkey(shash_alg* alg) { return alg->setkey != shash_no_setkey; }

int crypto_init_shash_ops_async(crypto_tfm* tfm)
{
    crypto_alg* calg = tfm->alg;
    shash_alg* alg = __crypto_shash_alg(calg);
    crypto_ahash* crt = __crypto_ahash_cast(tfm);
    // The inner transform needs its own hold on the algorithm. It is given back here only if
    // creation fails; later the exit handler just frees the inner transform.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    void* mem = crypto_create_tfm_node(calg, &crypto_shash_type, -1);
    if (IS_ERR(mem)) {
        crypto_mod_put(calg);
        return int(PTR_ERR(mem));
    }
    auto* shash = static_cast<crypto_shash*>(mem);
    *shash_ctx_of(crt) = shash;
    tfm->exit = crypto_exit_shash_ops_async;
    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    if (crypto_shash_alg_has_setkey(alg))
        crt->setkey = shash_async_setkey;
    crt->export_ = shash_async_export;
    crt->import_ = shash_async_import;
    crypto_ahash_set_flags(crt, crypto_shash_get_flags(shash) & TFM_NEED_KEY);
    // A request must hold the descriptor and the running state behind it. The size comes from the
    // inner transform, not the algorithm, because init_tfm may have changed it.
    crt->reqsize = sizeof(shash_desc) + crypto_shash_descsize(shash);
    return 0;
}

int crypto_clone_shash_ops_async(crypto_ahash* nhash, crypto_ahash* hash)
{
    crypto_shash* nshash = crypto_clone_shash(*shash_ctx_of(hash));
    if (IS_ERR(nshash))
        return int(PTR_ERR(nshash));
    *shash_ctx_of(nhash) = nshash;
    return 0;
}

int shash_ahash_update(ahash_request* req, shash_desc* desc)
{
    crypto_hash_walk walk;
    int nbytes;
    // nbytes is a piece's length going into the update and its status coming out; handing the
    // status to crypto_hash_walk_done lets the walk close the piece after an error too. Pieces of
    // 4096 and 100 bytes give 4096, 0, 100, 0, 0, and the last 0 is returned.
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, reinterpret_cast<const u8*>(walk.data), unsigned(nbytes));
    return nbytes;
}

int shash_ahash_finup(ahash_request* req, shash_desc* desc)
{
    crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    do {
        auto* data = reinterpret_cast<const u8*>(walk.data);
        // The last piece goes to finup, which also writes the digest, so no final call follows the
        // loop.
        nbytes = crypto_hash_walk_last(&walk) ? crypto_shash_finup(desc, data, unsigned(nbytes), req->result)
                                              : crypto_shash_update(desc, data, unsigned(nbytes));
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

int shash_ahash_digest(ahash_request* req, shash_desc* desc)
{
    unsigned nbytes = req->nbytes;
    scatterlist* sg = req->src;
    if (nbytes) {
        unsigned offset = sg->offset & (PAGE_SIZE - 1);
        page* pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
        // One call can serve the message only if it lies within the first entry and one page. With
        // 4096-byte pages, an entry offset of 5000 means the second page at offset 904, so at most
        // 3192 bytes qualify. Longer messages take the walk below, as do empty ones, for which the
        // list is not read here.
        if (nbytes <= min(sg->length, unsigned(PAGE_SIZE) - offset)) {
            auto* data = static_cast<const u8*>(page_address(pg)) + offset;
            return crypto_shash_digest(desc, data, nbytes, req->result);
        }
    }
    int err = crypto_shash_init(desc);
    return err ? err : shash_ahash_finup(req, desc);
}

crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_shash*>(crypto_alloc_tfm_node(name, &crypto_shash_type, type, mask, -1));
}

int crypto_has_shash(const char* name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_shash_type, type, mask);
}

crypto_shash* crypto_clone_shash(crypto_shash* hash)
{
    crypto_tfm* tfm = crypto_shash_tfm(hash);
    shash_alg* alg = crypto_shash_alg(hash);
    if (!crypto_shash_alg_has_setkey(alg)) {
        // An unkeyed transform is shared, not copied: the clone is the same pointer with one more
        // reference, and each holder frees it once. The increment fails only if the count has
        // already reached zero.
        if (!refcount_inc_not_zero(&tfm->refcount))
            return ERR_PTR<crypto_shash>(-EOVERFLOW);
        return hash;
    }
    // Without its own clone operation a keyed algorithm cannot be copied:
    // a constructor may have set up state that a copy would share, and the
    // key lives in the context, which a new transform starts without.
    if (!alg->clone_tfm && (alg->init_tfm || alg->halg.base.init || alg->halg.base.ctx_size))
        return ERR_PTR<crypto_shash>(-ENOSYS);
    void* mem = crypto_clone_tfm(&crypto_shash_type, tfm);
    if (IS_ERR(mem))
        return static_cast<crypto_shash*>(mem);
    auto* nhash = static_cast<crypto_shash*>(mem);
    // Taken from the source transform, whose init_tfm may have chosen a size other than the
    // algorithm's.
    nhash->descsize = hash->descsize;
    if (alg->clone_tfm) {
        int err = alg->clone_tfm(nhash, hash);
        if (err) {
            crypto_free_shash(nhash);
            return ERR_PTR<crypto_shash>(err);
        }
    }
    return nhash;
}

int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen)
{
    shash_alg* shash = crypto_shash_alg(tfm);
    int err = unaligned(key, crypto_shash_alignmask(tfm)) ? shash_setkey_unaligned(tfm, key, keylen)
                                                          : shash->setkey(tfm, key, keylen);
    if (err) {
        // A failed setkey may leave a key half written, so the flag goes up again even if an
        // earlier key was in force.
        shash_set_needkey(tfm, shash);
        return err;
    }
    crypto_shash_clear_flags(tfm, TFM_NEED_KEY);
    return 0;
}

int crypto_shash_update(shash_desc* desc, const u8* data, unsigned len)
{
    crypto_shash* tfm = desc->tfm;
    if (unaligned(data, crypto_shash_alignmask(tfm)))
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(tfm)->update(desc, data, len);
}

int crypto_shash_final(shash_desc* desc, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    if (unaligned(out, crypto_shash_alignmask(tfm)))
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(tfm)->final(desc, out);
}

int crypto_shash_finup(shash_desc* desc, const u8* data, unsigned len, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    unsigned align_mask = crypto_shash_alignmask(tfm);
    if (unaligned(data, align_mask) || unaligned(out, align_mask))
        return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}

int crypto_shash_digest(shash_desc* desc, const u8* data, unsigned len, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    // Needed here as well as in shash_digest_unaligned, since an algorithm's own digest is called
    // directly and need not test the flag.
    if (crypto_shash_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    unsigned align_mask = crypto_shash_alignmask(tfm);
    if (unaligned(data, align_mask) || unaligned(out, align_mask))
        return shash_digest_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

int crypto_shash_tfm_digest(crypto_shash* tfm, const u8* data, unsigned len, u8* out)
{
    shash_desc_on_stack stack;
    stack.desc.tfm = tfm;
    int err = crypto_shash_digest(&stack.desc, data, len, out);
    // Wipes the descriptor and the context bytes this transform uses, not the whole stack reserve.
    // It runs after an error too, since partial state may depend on the message or key.
    memzero_explicit(&stack, sizeof(shash_desc) + crypto_shash_descsize(tfm));
    return err;
}

int crypto_grab_shash(crypto_shash_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask)
{
    spawn->base.frontend = &crypto_shash_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_shash(shash_alg* alg)
{
    int err = shash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_shash(shash_alg* alg) { crypto_unregister_alg(&alg->halg.base); }

int crypto_register_shashes(shash_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_shash(&algs[i]);
        if (err) {
            // Undoes the earlier registrations in reverse. If entry 2 fails, entries 1 and 0 are
            // unregistered; the failed one is not.
            while (--i >= 0)
                crypto_unregister_shash(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_shashes(shash_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(crypto_template* tmpl, shash_instance* inst)
{
    // crypto_shash_free_instance calls free without a test, so an instance lacking it must not get
    // registered.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = shash_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(shash_instance* inst)
{
    // The instance's context must begin with the spawn. It lies inside the memory freed next, so
    // it is dropped first.
    crypto_drop_spawn(static_cast<crypto_spawn*>(shash_instance_ctx(inst)));
    kfree(inst);
}

EXPORT_SYMBOL(crypto_alloc_shash);
EXPORT_SYMBOL(crypto_clone_shash);
EXPORT_SYMBOL(crypto_grab_shash);
EXPORT_SYMBOL(crypto_has_shash);
EXPORT_SYMBOL(crypto_register_shash);
EXPORT_SYMBOL(crypto_register_shashes);
EXPORT_SYMBOL(crypto_shash_digest);
EXPORT_SYMBOL(crypto_shash_final);
EXPORT_SYMBOL(crypto_shash_finup);
EXPORT_SYMBOL(crypto_shash_setkey);
EXPORT_SYMBOL(crypto_shash_tfm_digest);
EXPORT_SYMBOL(crypto_shash_update);
EXPORT_SYMBOL(crypto_unregister_shash);
EXPORT_SYMBOL(crypto_unregister_shashes);
EXPORT_SYMBOL(shash_ahash_digest);
EXPORT_SYMBOL(shash_ahash_finup);
EXPORT_SYMBOL(shash_ahash_update);
EXPORT_SYMBOL(shash_free_singlespawn_instance);
EXPORT_SYMBOL(shash_register_instance);

}  // namespace orvek
