// The asynchronous hash front end (kind ALG_KIND_AHASH). Its table also
// takes synchronous hashes, which are then served through the adapter.
// Owns key setting, the sub-requests that serve results misaligned for the
// algorithm, the default finup, cloning, registration and the hash walk.
#include <orvek/bug.h>
#include <orvek/crypto/ahash.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/nlattr.h>
#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// Runs hash requests through the operation pointers that crypto_ahash_init_tfm puts into a
// crypto_ahash. A request whose result pointer breaks the algorithm's alignment is served by a
// heap-allocated sub-request, held in req->priv from ahash_save_req until ahash_restore_req copies
// the digest back and frees it. The default finup uses such a sub-request for update followed by
// final. A transform with a mandatory key starts with TFM_NEED_KEY set, and digest refuses to run
// until setkey succeeds. The walk stands apart: crypto_hash_walk_first gives the first chunk,
// crypto_hash_walk_done the following ones until it returns zero or an error.
int ahash_nosetkey(crypto_ahash*, const u8*, unsigned) { return -ENOSYS; }

// Hands out the next chunk of the current entry, which does not cross a page, and returns its
// length. With 4096-byte pages, offset 4000 and entrylen 200 give 96 bytes now and leave 104 for
// the next page. walk->offset is not advanced, because crypto_hash_walk_done needs the start of
// this chunk.
int hash_walk_next(crypto_hash_walk* walk)
{
    unsigned offset = walk->offset;
    unsigned nbytes = min(walk->entrylen, unsigned(PAGE_SIZE) - offset);
    // A misaligned chunk ends at the next boundary.
    if (offset & walk->alignmask)
        nbytes = min(nbytes, walk->alignmask + 1 - (offset & walk->alignmask));
    // At offset 5 with alignmask 3 the cut above allows 4 - 1 = 3 bytes, so that chunk stops at
    // offset 8.
    walk->data = static_cast<char*>(page_address(walk->pg)) + offset;
    walk->entrylen -= nbytes;
    return int(nbytes);
}

int hash_walk_new_entry(crypto_hash_walk* walk)
{
    scatterlist* sg = walk->sg;
    // An entry's offset may lie beyond its first page: 5000 with 4096-byte pages becomes offset
    // 904 in the page after it.
    walk->offset = sg->offset & (PAGE_SIZE - 1);
    walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
    // The list may describe more bytes than the request covers, so the entry is cut at what is
    // left. Afterwards total counts just the bytes beyond this entry.
    walk->entrylen = min(sg->length, walk->total);
    walk->total -= walk->entrylen;
    return hash_walk_next(walk);
}

// Restores TFM_NEED_KEY after a failed setkey of a keyed algorithm.
void ahash_set_needkey(crypto_ahash* tfm)
{
    if (tfm->setkey != ahash_nosetkey && !(tfm->base.alg->flags & ALG_OPTIONAL_KEY))
        crypto_ahash_set_flags(tfm, TFM_NEED_KEY);
}

// Builds a twin of req whose result lies in an aligned buffer of its own and leaves it in
// req->priv. One allocation holds the request, the algorithm's context and the digest. On failure
// nothing stays allocated and req->priv is untouched, so callers simply return the error. cplt is
// called with the original req as its data.
int ahash_save_req(ahash_request* req, void (*cplt)(void*, int), bool has_state)
{
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);
    unsigned align_mask = crypto_ahash_alignmask(tfm);
    unsigned ds = crypto_ahash_digestsize(tfm);
    gfp_t gfp = (req->base.flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
    unsigned ctx = ALIGN(u32(crypto_ahash_reqsize(tfm)), 8u);
    auto* sub = static_cast<ahash_request*>(
        kmalloc(sizeof(ahash_request) + ctx + ds + (align_mask & ~(CRYPTO_MINALIGN - 1)), gfp));
    if (!sub)
        return -ENOMEM;
    ahash_request_set_tfm(sub, tfm);
    ahash_request_set_callback(sub, req->base.flags, cplt, req);
    auto* after = static_cast<u8*>(ahash_request_ctx(sub)) + ctx;
    // Rounds up to the algorithm's alignment: with align_mask 63, an address ending in 0x48
    // becomes 0x87 & ~0x3f = 0x80.
    auto* result = reinterpret_cast<u8*>((uintptr_t(after) + align_mask) & ~uintptr_t(align_mask));
    ahash_request_set_crypt(sub, req->src, result, req->nbytes);
    sub->priv = nullptr;
    // final and finup go on from data hashed earlier, so the running state has to move to the
    // sub-request; digest starts afresh and passes false.
    if (has_state) {
        void* state = kmalloc(crypto_ahash_statesize(tfm), gfp);
        if (!state) {
            kfree_sensitive(sub);
            return -ENOMEM;
        }
        crypto_ahash_export(req, state);
        // A transform without its key has no state to carry.
        if (!(crypto_ahash_get_flags(tfm) & TFM_NEED_KEY))
            crypto_ahash_import(sub, state);
        kfree_sensitive(state);
    }
    req->priv = sub;
    return 0;
}

// Ends a sub-request that is no longer in use by the algorithm. The digest is copied on success
// alone, so after an error req->result keeps its old content. The copy must come before the free,
// because the aligned result buffer is part of sub.
void ahash_restore_req(ahash_request* req, int err)
{
    auto* sub = static_cast<ahash_request*>(req->priv);
    if (!err)
        memcpy(req->result, sub->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    req->priv = nullptr;
    kfree_sensitive(sub);
}

void ahash_restore_done(void* data, int err)
{
    auto* req = static_cast<ahash_request*>(data);
    // -EINPROGRESS only announces that a backlogged request has been started. The sub-request must
    // survive it, since the real result is still to come.
    if (err != -EINPROGRESS)
        ahash_restore_req(req, err);
    req->base.complete(req->base.data, err);
}

int ahash_op_unaligned(ahash_request* req, int (*op)(ahash_request*), bool has_state)
{
    int err = ahash_save_req(req, ahash_restore_done, has_state);
    if (err)
        return err;
    err = op(static_cast<ahash_request*>(req->priv));
    // With these two codes the algorithm still holds the sub-request, and ahash_restore_done
    // cleans up later. Restoring here as well would free it twice.
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    ahash_restore_req(req, err);
    return err;
}

int crypto_ahash_op(ahash_request* req, int (*op)(ahash_request*), bool has_state)
{
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);
    // With alignmask 15 a result address ending in 8 takes the detour; with alignmask 0 no address
    // does.
    if (uintptr_t(req->result) & crypto_ahash_alignmask(tfm))
        return ahash_op_unaligned(req, op, has_state);
    return op(req);
}

// Second half of the default finup, entered directly when update finished at once and from
// ahash_def_finup_done1 otherwise. A failed update skips final and goes straight to the clean-up.
int ahash_def_finup_finish1(ahash_request* req, int err)
{
    if (!err) {
        auto* sub = static_cast<ahash_request*>(req->priv);
        // The sub-request still carries ahash_def_finup_done1 from the update. Left in place, the
        // end of final would start final once more.
        sub->base.complete = ahash_restore_done;
        err = crypto_ahash_reqtfm(req)->final(sub);
        if (err == -EINPROGRESS || err == -EBUSY)
            return err;
    }
    ahash_restore_req(req, err);
    return err;
}

void ahash_def_finup_done1(void* data, int err)
{
    auto* req = static_cast<ahash_request*>(data);
    // The update has merely left the backlog, so final must not start yet.
    if (err == -EINPROGRESS) {
        req->base.complete(req->base.data, err);
        return;
    }
    auto* sub = static_cast<ahash_request*>(req->priv);
    // A completion may run where sleeping is forbidden, so the permission to sleep copied from req
    // is dropped before final; the backlog permission stays.
    sub->base.flags &= TFM_REQ_MAY_BACKLOG;
    err = ahash_def_finup_finish1(req, err);
    if (err == -EBUSY)
        return;
    req->base.complete(req->base.data, err);
}

// Stands in for algorithms without a finup. It takes a sub-request whatever the alignment of
// req->result, so that update can complete into ahash_def_finup_done1 while req keeps its caller's
// callback.
int ahash_def_finup(ahash_request* req)
{
    int err = ahash_save_req(req, ahash_def_finup_done1, true);
    if (err)
        return err;
    err = crypto_ahash_reqtfm(req)->update(static_cast<ahash_request*>(req->priv));
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    return ahash_def_finup_finish1(req, err);
}

void crypto_ahash_exit_tfm(crypto_tfm* tfm)
{
    crypto_ahash* hash = __crypto_ahash_cast(tfm);
    crypto_ahash_alg(hash)->exit_tfm(hash);
}

int crypto_ahash_init_tfm(crypto_tfm* tfm)
{
    crypto_ahash* hash = __crypto_ahash_cast(tfm);
    hash->setkey = ahash_nosetkey;
    hash->statesize = __crypto_hash_alg_common(tfm->alg)->statesize;
    // A synchronous hash is not an ahash_alg, so the cast and the hook copies below must not be
    // reached for it.
    if (tfm->alg->type != &crypto_ahash_type) {
        hash->reqsize = __crypto_shash_alg(tfm->alg)->descsize;
        return crypto_init_shash_ops_async(tfm);
    }
    ahash_alg* alg = crypto_ahash_alg(hash);
    hash->reqsize = alg->reqsize;
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ? alg->finup : ahash_def_finup;
    hash->digest = alg->digest;
    hash->export_ = alg->export_;
    hash->import_ = alg->import_;
    // ahash_set_needkey recognises an unkeyed hash by ahash_nosetkey, so the real setkey has to be
    // in place before that call.
    if (alg->setkey) {
        hash->setkey = alg->setkey;
        ahash_set_needkey(hash);
    }
    // crypto_ahash_exit_tfm calls exit_tfm unchecked and is therefore installed only where the
    // algorithm has one.
    if (alg->exit_tfm)
        tfm->exit = crypto_ahash_exit_tfm;
    return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

unsigned crypto_ahash_extsize(crypto_alg* alg)
{
    if (alg->type != &crypto_ahash_type)
        return sizeof(crypto_shash*);
    return crypto_alg_extsize(alg);
}

void crypto_ahash_free_instance(crypto_instance* inst)
{
    ahash_instance* ahash = ahash_instance_of(inst);
    ahash->free(ahash);
}

void crypto_ahash_show(seq_file* m, crypto_alg* alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", alg->flags & ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int crypto_ahash_report(sk_buff* skb, crypto_alg* alg)
{
    crypto_report_hash rhash = {};
    strscpy(rhash.type, "ahash", sizeof rhash.type);
    rhash.blocksize = alg->block_size;
    rhash.digestsize = __crypto_hash_alg_common(alg)->digestsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_HASH, sizeof rhash, &rhash);
}

int ahash_prepare_alg(ahash_alg* alg)
{
    // ahash_save_req sizes its export buffer by statesize, so zero is refused. A state larger than
    // a declared reqsize is refused too, such as 200 bytes against 128; a reqsize of zero skips
    // that comparison.
    if (alg->halg.statesize == 0 || (alg->reqsize && alg->halg.statesize > alg->reqsize))
        return -EINVAL;
    int err = hash_prepare_alg(&alg->halg);
    if (err)
        return err;
    alg->halg.base.type = &crypto_ahash_type;
    alg->halg.base.flags |= ALG_KIND_AHASH;
    return 0;
}

}  // namespace

// The address of this table also serves as a tag: comparing alg->type with it tells native
// asynchronous hashes from synchronous ones.
const crypto_type crypto_ahash_type = {
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .free = crypto_ahash_free_instance,
    .type = ALG_KIND_AHASH,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_AHASH_MASK,
    .tfmsize = offsetof(crypto_ahash, base),
};

// Starts a walk and returns the length of the first chunk, found at walk->data. An empty request
// returns 0 with data, sg and flags left unset, so crypto_hash_walk_done must not be called after
// it.
int crypto_hash_walk_first(ahash_request* req, crypto_hash_walk* walk)
{
    walk->total = req->nbytes;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags;
    return hash_walk_new_entry(walk);
}

// Takes the outcome of the last chunk and moves on, first within the page, then to the entry's
// next page, then to the next entry. Returns the next length, 0 at the end, or err unchanged.
int crypto_hash_walk_done(crypto_hash_walk* walk, int err)
{
    unsigned alignmask = walk->alignmask;
    walk->data -= walk->offset;
    if (walk->entrylen && (walk->offset & alignmask) && !err) {
        // The last chunk stopped at an alignment boundary: offset 5 with alignmask 3 goes on at (5
        // + 3) & ~3 = 8. If that boundary is the end of the page, nbytes is 0 and the next page is
        // taken further down.
        walk->offset = (walk->offset + alignmask) & ~alignmask;
        unsigned nbytes = min(walk->entrylen, unsigned(PAGE_SIZE) - walk->offset);
        if (nbytes) {
            walk->entrylen -= nbytes;
            walk->data += walk->offset;
            return int(nbytes);
        }
    }
    if (walk->flags & TFM_REQ_MAY_SLEEP)
        cond_resched();
    if (err)
        return err;
    if (walk->entrylen) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }
    if (!walk->total)
        return 0;
    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}

crypto_ahash* crypto_alloc_ahash(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_ahash*>(crypto_alloc_tfm_node(name, &crypto_ahash_type, type, mask, -1));
}

int crypto_has_ahash(const char* name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_ahash_type, type, mask);
}

bool crypto_hash_alg_has_setkey(hash_alg_common* halg)
{
    crypto_alg* alg = &halg->base;
    if (alg->type != &crypto_ahash_type)
        return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
    return __crypto_ahash_alg(alg)->setkey != nullptr;
}

crypto_ahash* crypto_clone_ahash(crypto_ahash* hash)
{
    crypto_tfm* tfm = crypto_ahash_tfm(hash);
    crypto_alg* alg = tfm->alg;
    // A hash that takes no key is shared: the clone is the same transform with one more reference,
    // which its holder must free like any other.
    if (!crypto_hash_alg_has_setkey(crypto_hash_alg_common(hash))) {
        if (!refcount_inc_not_zero(&tfm->refcount))
            return ERR_PTR<crypto_ahash>(-EOVERFLOW);
        return hash;
    }
    void* mem = crypto_clone_tfm(&crypto_ahash_type, tfm);
    if (IS_ERR(mem))
        return static_cast<crypto_ahash*>(mem);
    auto* nhash = static_cast<crypto_ahash*>(mem);
    nhash->init = hash->init;
    nhash->update = hash->update;
    nhash->final = hash->final;
    nhash->finup = hash->finup;
    nhash->digest = hash->digest;
    nhash->export_ = hash->export_;
    nhash->import_ = hash->import_;
    nhash->setkey = hash->setkey;
    nhash->reqsize = hash->reqsize;
    nhash->statesize = hash->statesize;
    int err;
    if (alg->type != &crypto_ahash_type) {
        err = crypto_clone_shash_ops_async(nhash, hash);
    } else {
        ahash_alg* halg = crypto_ahash_alg(hash);
        // Copied pointers do not duplicate the algorithm's private context, so a native algorithm
        // without clone_tfm cannot be cloned.
        err = halg->clone_tfm ? halg->clone_tfm(nhash, hash) : -ENOSYS;
    }
    if (err) {
        crypto_free_ahash(nhash);
        return ERR_PTR<crypto_ahash>(err);
    }
    return nhash;
}

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen)
{
    unsigned align_mask = crypto_ahash_alignmask(tfm);
    int err;
    if (uintptr_t(key) & align_mask) {
        // Without room for the copy the old key is given up all the same.
        auto* buffer = static_cast<u8*>(kmalloc(keylen + align_mask, GFP_KERNEL));
        if (!buffer) {
            err = -ENOMEM;
        } else {
            auto* aligned = reinterpret_cast<u8*>((uintptr_t(buffer) + align_mask) & ~uintptr_t(align_mask));
            memcpy(aligned, key, keylen);
            err = tfm->setkey(tfm, aligned, keylen);
            kfree_sensitive(buffer);
        }
    } else {
        err = tfm->setkey(tfm, key, keylen);
    }
    // A failed setkey may have left the old key half replaced, so a transform that needs a key is
    // locked until a later call succeeds.
    if (err) {
        ahash_set_needkey(tfm);
        return err;
    }
    crypto_ahash_clear_flags(tfm, TFM_NEED_KEY);
    return 0;
}

int crypto_ahash_digest(ahash_request* req)
{
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);
    if (crypto_ahash_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_ahash_op(req, tfm->digest, false);
}

int crypto_ahash_final(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final, true); }

int crypto_ahash_finup(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup, true); }

int crypto_grab_ahash(crypto_ahash_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask)
{
    // Has to come first, as crypto_grab_spawn passes the front end to the lookup.
    spawn->base.frontend = &crypto_ahash_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_ahash(ahash_alg* alg)
{
    int err = ahash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_ahash(ahash_alg* alg) { crypto_unregister_alg(&alg->halg.base); }

// All or nothing: if entry 2 fails, entries 1 and 0 are unregistered in that order and the error
// is returned.
int crypto_register_ahashes(ahash_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_ahash(&algs[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_ahash(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_ahashes(ahash_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_ahash(&algs[i]);
}

int ahash_register_instance(crypto_template* tmpl, ahash_instance* inst)
{
    // crypto_ahash_free_instance calls this hook unchecked.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = ahash_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

EXPORT_SYMBOL(ahash_register_instance);
EXPORT_SYMBOL(crypto_ahash_digest);
EXPORT_SYMBOL(crypto_ahash_final);
EXPORT_SYMBOL(crypto_ahash_finup);
EXPORT_SYMBOL(crypto_ahash_setkey);
EXPORT_SYMBOL(crypto_alloc_ahash);
EXPORT_SYMBOL(crypto_clone_ahash);
EXPORT_SYMBOL(crypto_grab_ahash);
EXPORT_SYMBOL(crypto_has_ahash);
EXPORT_SYMBOL(crypto_hash_alg_has_setkey);
EXPORT_SYMBOL(crypto_hash_walk_done);
EXPORT_SYMBOL(crypto_hash_walk_first);
EXPORT_SYMBOL(crypto_register_ahash);
EXPORT_SYMBOL(crypto_register_ahashes);
EXPORT_SYMBOL(crypto_unregister_ahash);
EXPORT_SYMBOL(crypto_unregister_ahashes);

}  // namespace orvek
