// The compression front ends over scatterlists: acomp (requests) and scomp
// (synchronous compressors on flat buffers), with the adapter that serves
// acomp users from an scomp algorithm. The adapter copies each request's
// input into a shared 128 KiB scratch buffer and the output out of a
// second one. The pair is made for the first scomp transform and freed
// with the last; an operation uses it from copy-in to copy-out without
// sleeping, and with one processor and no kernel preemption no two
// operations interleave, so the buffers themselves take no lock.
#include <orvek/crypto/acompress.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nlattr.h>
#include <orvek/string.h>
#include <orvek/mutex.h>
#include <orvek/scatterlist.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "internal.h"

namespace orvek {

namespace {

// The scratch pair and its users, under scomp_lock.
DEFINE_MUTEX(scomp_lock);
u8* scomp_src;
u8* scomp_dst;
// Counts the live scomp transforms. While it is above zero both buffers exist, which is why an
// operation can use them without a null test.
unsigned scomp_users;

extern const crypto_type crypto_scomp_type;

// Two steps outward: from the crypto_alg to the comp_alg_common around it, then to the acomp_alg
// around that. The result is meaningful only for an algorithm whose type is crypto_acomp_type.
acomp_alg* __crypto_acomp_alg(crypto_alg* alg) { return owner_of<&acomp_alg::calg>(owner_of<&comp_alg_common::base>(alg)); }
scomp_alg* __crypto_scomp_alg(crypto_alg* alg) { return owner_of<&scomp_alg::calg>(owner_of<&comp_alg_common::base>(alg)); }
// On the adapter path the acomp transform's context is a single pointer to the inner scomp
// transform. crypto_acomp_extsize reserves the room for it.
crypto_scomp** scomp_ctx_of(crypto_acomp* tfm) { return static_cast<crypto_scomp**>(acomp_tfm_ctx(tfm)); }

// Runs with scomp_lock held. The pointers are cleared because crypto_scomp_scratch_allocated reads
// them to tell whether the pair exists.
void crypto_scomp_free_scratches()
{
    vfree(scomp_src);
    vfree(scomp_dst);
    scomp_src = nullptr;
    scomp_dst = nullptr;
}

int crypto_scomp_init_tfm(crypto_tfm*)
{
    mutex_guard guard(&scomp_lock);
    if (!scomp_users) {
        scomp_src = static_cast<u8*>(vmalloc(SCOMP_SCRATCH_SIZE));
        // The second allocation is tried only if the first succeeded, so the one test of scomp_dst
        // below catches either failure.
        scomp_dst = scomp_src ? static_cast<u8*>(vmalloc(SCOMP_SCRATCH_SIZE)) : nullptr;
        if (!scomp_dst) {
            crypto_scomp_free_scratches();
            return -ENOMEM;
        }
    }
    // Counted only once both buffers exist. After a failure the count is still zero, and the next
    // transform tries the allocation again.
    scomp_users++;
    return 0;
}

void crypto_scomp_show(seq_file* m, crypto_alg*) { seq_printf(m, "type         : scomp\n"); }

int crypto_scomp_report(sk_buff* skb, crypto_alg*)
{
    crypto_report_comp rscomp = {};
    strscpy(rscomp.type, "scomp", sizeof rscomp.type);
    return nla_put(skb, CRYPTOCFGA_REPORT_COMPRESS, sizeof rscomp, &rscomp);
}

const crypto_type crypto_scomp_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_scomp_init_tfm,
    .show = crypto_scomp_show,
    .report = crypto_scomp_report,
    .type = ALG_KIND_SCOMPRESS,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
    .tfmsize = offsetof(crypto_scomp, base),
};

// Undoes crypto_init_scomp_ops_async. The inner transform is destroyed before its use of the
// scratch pair is dropped, so it never outlives the buffers.
void crypto_exit_scomp_ops_async(crypto_tfm* tfm)
{
    crypto_scomp* scomp = *scomp_ctx_of(__crypto_acomp_tfm(tfm));
    crypto_destroy_tfm(scomp, &scomp->base);
    mutex_guard guard(&scomp_lock);
    if (!--scomp_users)
        crypto_scomp_free_scratches();
}

// Serves both directions; a nonzero dir compresses. The compressor's own context comes from the
// request's tail, where acomp_request_alloc stored it.
int scomp_acomp_comp_decomp(acomp_req* req, int dir)
{
    crypto_scomp* scomp = *scomp_ctx_of(crypto_acomp_reqtfm(req));
    scomp_alg* alg = __crypto_scomp_alg(scomp->base.alg);
    void* ctx = *static_cast<void**>(acomp_request_ctx(req));
    // The whole input has to fit in scomp_src, so an input over the scratch size is refused, not
    // split.
    if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
        return -EINVAL;
    // A zero dlen is accepted only without a destination list, when the list is allocated below to
    // the size of the result.
    if (req->dst && !req->dlen)
        return -EINVAL;
    // No output can be larger than scomp_dst. A dlen of 200000 is cut to 131072, and 0 becomes
    // 131072 too.
    if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
        req->dlen = SCOMP_SCRATCH_SIZE;
    // Keeps the room the caller offered, since req->dlen is overwritten with the produced length
    // before the two are compared.
    unsigned limit = req->dlen;
    // The last argument gives the direction: 0 copies from the list into the buffer, 1 from the
    // buffer into the list.
    scatterwalk_map_and_copy(scomp_src, req->src, 0, req->slen, 0);
    unsigned dlen = req->dlen;
    int ret = dir ? alg->compress(scomp, scomp_src, req->slen, scomp_dst, &dlen, ctx)
                  : alg->decompress(scomp, scomp_src, req->slen, scomp_dst, &dlen, ctx);
    if (ret)
        return ret;
    // Stored before the space check, so a caller that gets -ENOSPC finds the length needed here.
    // With room for 100 bytes and a result of 150, dlen reads 150 and nothing is copied out.
    req->dlen = dlen;
    if (!req->dst) {
        // The result still sits in the shared scomp_dst, so this allocation must not sleep; hence
        // GFP_ATOMIC.
        req->dst = sgl_alloc(dlen, GFP_ATOMIC, nullptr);
        if (!req->dst)
            return -ENOMEM;
    } else if (limit < dlen) {
        return -ENOSPC;
    }
    scatterwalk_map_and_copy(scomp_dst, req->dst, 0, dlen, 1);
    return 0;
}

int scomp_acomp_compress(acomp_req* req) { return scomp_acomp_comp_decomp(req, 1); }
int scomp_acomp_decompress(acomp_req* req) { return scomp_acomp_comp_decomp(req, 0); }

int crypto_init_scomp_ops_async(crypto_tfm* tfm)
{
    crypto_alg* calg = tfm->alg;
    crypto_acomp* crt = __crypto_acomp_tfm(tfm);
    // The inner transform needs a reference to the algorithm of its own. It is given back below if
    // creation fails and kept otherwise.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    void* scomp = crypto_create_tfm_node(calg, &crypto_scomp_type, -1);
    if (IS_ERR(scomp)) {
        crypto_mod_put(calg);
        return int(PTR_ERR(scomp));
    }
    *scomp_ctx_of(crt) = static_cast<crypto_scomp*>(scomp);
    // Set only after the inner transform exists, so a failed initialisation leaves no exit hook
    // that would follow an unset pointer.
    tfm->exit = crypto_exit_scomp_ops_async;
    crt->compress = scomp_acomp_compress;
    crt->decompress = scomp_acomp_decompress;
    // Pairs with the sgl_alloc in scomp_acomp_comp_decomp.
    crt->dst_free = sgl_free;
    // One pointer behind each request, for the compressor's context.
    crt->reqsize = sizeof(void*);
    return 0;
}

// Installed only when the algorithm has an exit, so the pointer is called untested.
void crypto_acomp_exit_tfm(crypto_tfm* tfm)
{
    crypto_acomp* acomp = __crypto_acomp_tfm(tfm);
    __crypto_acomp_alg(tfm->alg)->exit(acomp);
}

// Declared ahead because the functions below compare against its address, while its initialiser
// names those functions.
extern const crypto_type crypto_acomp_type;

int crypto_acomp_init_tfm(crypto_tfm* tfm)
{
    crypto_acomp* acomp = __crypto_acomp_tfm(tfm);
    // Any other type here is an scomp algorithm, which is given the adapter's operations instead
    // of its own.
    if (tfm->alg->type != &crypto_acomp_type)
        return crypto_init_scomp_ops_async(tfm);
    acomp_alg* alg = __crypto_acomp_alg(tfm->alg);
    acomp->compress = alg->compress;
    acomp->decompress = alg->decompress;
    acomp->dst_free = alg->dst_free;
    acomp->reqsize = alg->reqsize;
    if (alg->exit)
        tfm->exit = crypto_acomp_exit_tfm;
    return alg->init ? alg->init(acomp) : 0;
}

// The type test must agree with the one in crypto_acomp_init_tfm, or the adapter would store its
// pointer past the end of the context.
unsigned crypto_acomp_extsize(crypto_alg* alg)
{
    unsigned extsize = crypto_alg_extsize(alg);
    if (alg->type != &crypto_acomp_type)
        extsize += sizeof(crypto_scomp*);
    return extsize;
}

void crypto_acomp_show(seq_file* m, crypto_alg*) { seq_printf(m, "type         : acomp\n"); }

int crypto_acomp_report(sk_buff* skb, crypto_alg*)
{
    crypto_report_acomp racomp = {};
    strscpy(racomp.type, "acomp", sizeof racomp.type);
    return nla_put(skb, CRYPTOCFGA_REPORT_ACOMP, sizeof racomp, &racomp);
}

// The maskset is narrower than the full ALG_KIND_MASK of the scomp type, so that a lookup for
// acomp can also find scomp algorithms.
const crypto_type crypto_acomp_type = {
    .extsize = crypto_acomp_extsize,
    .init_tfm = crypto_acomp_init_tfm,
    .show = crypto_acomp_show,
    .report = crypto_acomp_report,
    .type = ALG_KIND_ACOMPRESS,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_ACOMPRESS_MASK,
    .tfmsize = offsetof(crypto_acomp, base),
};

// Clears the kind bits so that the caller can OR in exactly one kind.
void comp_prepare_alg(comp_alg_common* alg) { alg->base.flags &= ~ALG_KIND_MASK; }

}  // namespace

crypto_acomp* crypto_alloc_acomp(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_acomp*>(crypto_alloc_tfm_node(name, &crypto_acomp_type, type, mask, -1));
}

crypto_acomp* crypto_alloc_acomp_node(const char* name, u32 type, u32 mask, int node)
{
    return static_cast<crypto_acomp*>(crypto_alloc_tfm_node(name, &crypto_acomp_type, type, mask, node));
}

// May sleep. The memory is zeroed, so a request freed before any use has no flags set and no
// output list to release.
acomp_req* acomp_request_alloc(crypto_acomp* acomp)
{
    auto* req = static_cast<acomp_req*>(kzalloc(sizeof(acomp_req) + acomp->reqsize, GFP_KERNEL));
    if (!req)
        return nullptr;
    req->base.tfm = &acomp->base;
    crypto_tfm* tfm = &acomp->base;
    if (tfm->alg->type != &crypto_acomp_type) {
        crypto_scomp* scomp = *scomp_ctx_of(acomp);
        // Made here, once per request, so that the operation itself only has to fetch the pointer.
        void* ctx = __crypto_scomp_alg(scomp->base.alg)->alloc_ctx(scomp);
        if (IS_ERR(ctx)) {
            kfree(req);
            return nullptr;
        }
        *static_cast<void**>(acomp_request_ctx(req)) = ctx;
    }
    return req;
}

// Reaches the algorithm through the request's transform, so requests must be freed before their
// transform.
void acomp_request_free(acomp_req* req)
{
    crypto_acomp* acomp = crypto_acomp_reqtfm(req);
    crypto_tfm* tfm = &acomp->base;
    if (tfm->alg->type != &crypto_acomp_type) {
        crypto_scomp* scomp = *scomp_ctx_of(acomp);
        void* ctx = *static_cast<void**>(acomp_request_ctx(req));
        if (ctx)
            __crypto_scomp_alg(scomp->base.alg)->free_ctx(scomp, ctx);
    }
    // Without this flag the destination list belongs to the caller and is left alone.
    if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
        acomp->dst_free(req->dst);
        req->dst = nullptr;
    }
    kfree_sensitive(req);
}

int crypto_register_acomp(acomp_alg* alg)
{
    comp_prepare_alg(&alg->calg);
    alg->calg.base.type = &crypto_acomp_type;
    alg->calg.base.flags |= ALG_KIND_ACOMPRESS;
    return crypto_register_alg(&alg->calg.base);
}

void crypto_unregister_acomp(acomp_alg* alg) { crypto_unregister_alg(&alg->calg.base); }

// All or nothing: if the third registration fails, the second and then the first are undone and
// the error is returned.
int crypto_register_acomps(acomp_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_acomp(&algs[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_acomp(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_acomps(acomp_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_acomp(&algs[i]);
}

// The type set here is what later sends acomp users of this algorithm through the adapter.
int crypto_register_scomp(scomp_alg* alg)
{
    comp_prepare_alg(&alg->calg);
    alg->calg.base.type = &crypto_scomp_type;
    alg->calg.base.flags |= ALG_KIND_SCOMPRESS;
    return crypto_register_alg(&alg->calg.base);
}

void crypto_unregister_scomp(scomp_alg* alg) { crypto_unregister_alg(&alg->calg.base); }

int crypto_register_scomps(scomp_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_scomp(&algs[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_scomp(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_scomps(scomp_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_scomp(&algs[i]);
}

// Takes the lock so that it cannot see a pair that is only half made or half freed.
bool crypto_scomp_scratch_allocated()
{
    mutex_guard guard(&scomp_lock);
    return scomp_src && scomp_dst;
}

EXPORT_SYMBOL(acomp_request_alloc);
EXPORT_SYMBOL(acomp_request_free);
EXPORT_SYMBOL(crypto_alloc_acomp);
EXPORT_SYMBOL(crypto_alloc_acomp_node);
EXPORT_SYMBOL(crypto_register_acomp);
EXPORT_SYMBOL(crypto_register_acomps);
EXPORT_SYMBOL(crypto_register_scomp);
EXPORT_SYMBOL(crypto_register_scomps);
EXPORT_SYMBOL(crypto_unregister_acomp);
EXPORT_SYMBOL(crypto_unregister_acomps);
EXPORT_SYMBOL(crypto_unregister_scomp);
EXPORT_SYMBOL(crypto_unregister_scomps);

}  // namespace orvek
