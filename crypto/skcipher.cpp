// The symmetric cipher front end (kind ALG_KIND_SKCIPHER) and the walk
// over a request's lists with mapped addresses. A walk step is one of:
// - fast: source and destination are aligned and at least a block long
//   where they are; the implementation works on the pages in place;
// - copy: misaligned data goes through one bounce page, reused by every
//   step of the walk;
// - slow: less than a block is contiguous; one block is gathered into a
//   small buffer and scattered back after the step.
#include <orvek/bug.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nlattr.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/preempt.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// Registers symmetric ciphers, guards their use with a key check, and cuts requests into steps an
// implementation can process. An entry call such as skcipher_walk_virt fills the walk state and
// prepares the first step. The implementation handles walk->nbytes bytes and passes the count it
// left over to skcipher_walk_done, which writes back, advances both lists and prepares the next
// step, until nbytes is 0. For a virtual walk that last call also returns the IV and frees the
// buffers. A physical walk queues its bounced output and leaves all of this to
// skcipher_walk_complete.
skcipher_alg* __crypto_skcipher_alg(crypto_alg* alg) { return owner_of<&skcipher_alg::base>(alg); }

// ---- Positions in a list ----------------------------------------------------

unsigned sw_end(const scatter_walk* w) { return w->sg->offset + w->sg->length; }

// n clamped to what remains of the position's page and entry.
unsigned sw_clamp(const scatter_walk* w, unsigned n)
{
    // The offset counts from the start of the entry's first page and may exceed a page. With
    // 4096-byte pages, an entry at offset 100 of length 5000 and a position of 4000, 96 bytes
    // remain in the page and 1100 in the entry, so n = 200 becomes 96.
    unsigned in_page = PAGE_SIZE - (w->offset & (PAGE_SIZE - 1));
    unsigned in_entry = sw_end(w) - w->offset;
    return min(n, min(in_page, in_entry));
}

// Adds the full offset to the address of the entry's first page, so an entry of several pages must
// be contiguous in the kernel's mapping.
u8* sw_addr(const scatter_walk* w) { return static_cast<u8*>(page_address(sg_page(w->sg))) + w->offset; }

void sw_mark_written(const scatter_walk* w)
{
    // The position is already past the written bytes, so offset - 1 finds the last of them. At
    // offset 4096 with 4096-byte pages that is page 0, not the untouched page 1. Both callers
    // first check that the offset has moved beyond the entry's start, so the subtraction cannot
    // wrap.
    page* pg = sg_page(w->sg) + ((w->offset - 1) >> PAGE_SHIFT);
    folio_clear_flag(page_folio(pg), PG_dcache_clean);
}

// After a step: moves to the next entry when this one is used up and bytes
// remain; a written destination page is marked at the walk's end, the
// entry's end or a page boundary.
void sw_done(scatter_walk* w, bool out, unsigned more)
{
    // Worked out before any move, because scatterwalk_start replaces the entry that the mark
    // refers to. When no bytes remain the position stays where it is, and no further entry is
    // looked at.
    bool entry_done = w->offset >= sw_end(w);
    if (out && w->offset > w->sg->offset && (!more || entry_done || !(w->offset & (PAGE_SIZE - 1))))
        sw_mark_written(w);
    if (more && entry_done) {
        scatterlist* next = sg_next(w->sg);
        if (next)
            scatterwalk_start(w, next);
    }
}

// Skips n bytes, moving to the next entry whenever one is used up.
void sw_skip(scatter_walk* w, unsigned n)
{
    for (;;) {
        unsigned left = sw_end(w) - w->offset;
        // Strictly less, so a skip that ends exactly at an entry's end goes on to the next entry.
        // Skipping 16 bytes over entries of 8 and 20 ends 8 bytes into the second. If the list
        // runs out, the position rests at the last entry's end.
        if (n < left) {
            w->offset += n;
            return;
        }
        n -= left;
        scatterlist* next = sg_next(w->sg);
        if (!next) {
            w->offset = sw_end(w);
            return;
        }
        scatterwalk_start(w, next);
        if (!n)
            return;
    }
}

// The place for len bytes at start, moved to the start of the page holding
// the last byte when they would cross a page.
u8* skcipher_get_spot(u8* start, unsigned len)
{
    // Computed from the last byte, so an area that just fills its page stays put. With 4096-byte
    // pages and 16 bytes, a start at 4080 is kept, while one at 4090 moves to 4096. The buffer
    // must have room for that shift.
    u8* end_page = reinterpret_cast<u8*>(uintptr_t(start + len - 1) & ~uintptr_t(PAGE_SIZE - 1));
    return end_page > start ? end_page : start;
}

// A bounced piece of a physical walk's output, written back at completion:
// from data (a bounce page) or from the spot in the inline part.
struct skcipher_walk_buffer {
    // Links the pieces in step order, on which skcipher_walk_complete relies when several of them
    // share a bounce page.
    list_head entry;
    // A copy of the output position taken before the walk moves on, so the late write lands where
    // this step's data belongs.
    scatter_walk dst;
    unsigned len;
    // Null for a slow step, whose block lies in the inline part.
    u8* data;
    // The bytes right behind the structure. Only skcipher_next_slow allocates them, so a piece
    // with data set has none.
    u8* inline_data() { return reinterpret_cast<u8*>(this + 1); }
};

// Where the next copy of a physical walk starts in the bounce page after a
// piece of len bytes at in_page: aligned like the data the copy path
// hands out. The page's use ends (its last piece frees it) when a whole
// step no longer fits after that.
unsigned copy_next_offset(unsigned in_page, unsigned len, unsigned alignmask)
{
    // Rounds the end of the piece up: 100 bytes at offset 0 with a mask of 15 give 115 & ~15 =
    // 112.
    return (in_page + len + alignmask) & ~alignmask;
}
bool copy_page_ends(unsigned in_page, unsigned len, unsigned stride, unsigned alignmask)
{
    // Asked when a piece is made and again when it is completed. The answers must agree, or a page
    // is leaked or freed twice, so stride and alignmask must not change in between. With 4096-byte
    // pages and a stride of 16, a next offset of 4080 still fits and 4096 does not.
    return copy_next_offset(in_page, len, alignmask) + stride > PAGE_SIZE;
}

bool walk_phys(const skcipher_walk* walk) { return walk->flags & SKCIPHER_WALK_PHYS; }

// A physical walk hands out pages and offsets.
void walk_to_phys(skcipher_walk::side* side)
{
    // The address is read before phys is written, so this holds even if the two views share
    // storage. A single page is handed out, hence the care that a bounced block does not cross
    // into another.
    u8* addr = side->virt.addr;
    side->phys.pg = virt_to_page(addr);
    side->phys.offset = uintptr_t(addr) & (PAGE_SIZE - 1);
}

// Reads the flag at each allocation, so clearing SKCIPHER_WALK_SLEEP after the first step makes
// later steps allocate atomically.
gfp_t walk_gfp(const skcipher_walk* walk) { return walk->flags & SKCIPHER_WALK_SLEEP ? GFP_KERNEL : GFP_ATOMIC; }

int skcipher_walk_next(skcipher_walk* walk);

int skcipher_next_slow(skcipher_walk* walk, unsigned bsize)
{
    unsigned alignmask = walk->alignmask;
    // Room for the block, its alignment and the shift made by skcipher_get_spot. For 16 bytes and
    // a mask of 0 the last term is 15 & ~7 = 8: a block at 4088 moves 8 bytes to 4096. With a mask
    // of 15 it is 0, since an aligned 16-byte block never crosses a page.
    unsigned n = bsize + (alignmask & ~(CRYPTO_MINALIGN - 1)) + ((bsize - 1) & ~(alignmask | 7));
    u8* room;
    if (walk_phys(walk)) {
        auto* p = static_cast<skcipher_walk_buffer*>(kzalloc(sizeof(skcipher_walk_buffer) + n, walk_gfp(walk)));
        if (!p)
            return skcipher_walk_done(walk, -ENOMEM);
        p->len = bsize;
        p->dst = walk->out;
        p->data = nullptr;
        list_add_tail(&p->entry, &walk->buffers);
        room = p->inline_data();
    } else {
        // A bounce page already at hand serves as the block buffer, and the cleanup compares the
        // two pointers to avoid freeing it twice. A buffer from an earlier slow step still fits,
        // because bsize cannot grow as total shrinks.
        if (!walk->buffer)
            walk->buffer = walk->page;
        if (!walk->buffer) {
            walk->buffer = static_cast<u8*>(kzalloc(n, walk_gfp(walk)));
            // walk->nbytes is 0 between steps, so skcipher_walk_done only cleans up and returns
            // the error.
            if (!walk->buffer)
                return skcipher_walk_done(walk, -ENOMEM);
        }
        room = walk->buffer;
    }
    u8* spot = skcipher_get_spot(crypto_align_ptr(room, alignmask), bsize);
    walk->src.virt.addr = spot;
    walk->dst.virt.addr = spot;
    // Gathers the block and moves the input position past it. The output position moves only in
    // skcipher_walk_done.
    scatterwalk_copychunks(spot, &walk->in, bsize, 0);
    walk->nbytes = bsize;
    walk->flags |= SKCIPHER_WALK_SLOW;
    if (walk_phys(walk)) {
        walk_to_phys(&walk->src);
        walk_to_phys(&walk->dst);
    }
    return 0;
}

int skcipher_next_copy(skcipher_walk* walk, unsigned n)
{
    u8* tmp = walk->page;
    unsigned in_page = uintptr_t(tmp) & (PAGE_SIZE - 1);
    // A physical walk may be partway into its bounce page, so the step is cut to what is left of
    // it. n already stays within one page of each list, so a single memcpy is enough.
    walk->nbytes = min(n, unsigned(PAGE_SIZE - in_page));
    walk->flags |= SKCIPHER_WALK_COPY;
    memcpy(tmp, sw_addr(&walk->in), walk->nbytes);
    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
    if (!walk_phys(walk))
        return 0;
    auto* p = static_cast<skcipher_walk_buffer*>(kmalloc(sizeof(skcipher_walk_buffer), walk_gfp(walk)));
    if (!p)
        return -ENOMEM;
    p->data = tmp;
    p->len = walk->nbytes;
    p->dst = walk->out;
    list_add_tail(&p->entry, &walk->buffers);
    // The rest of the page serves the next copy while a step still fits.
    if (copy_page_ends(in_page, walk->nbytes, walk->stride, walk->alignmask))
        walk->page = nullptr;
    else
        walk->page = tmp - in_page + copy_next_offset(in_page, walk->nbytes, walk->alignmask);
    walk_to_phys(&walk->src);
    walk_to_phys(&walk->dst);
    return 0;
}

int skcipher_next_fast(skcipher_walk* walk, unsigned n)
{
    walk->nbytes = n;
    if (walk_phys(walk)) {
        walk->src.phys.pg = sg_page(walk->in.sg) + (walk->in.offset >> PAGE_SHIFT);
        walk->src.phys.offset = walk->in.offset & (PAGE_SIZE - 1);
        walk->dst.phys.pg = sg_page(walk->out.sg) + (walk->out.offset >> PAGE_SHIFT);
        walk->dst.phys.offset = walk->out.offset & (PAGE_SIZE - 1);
        return 0;
    }
    walk->src.virt.addr = sw_addr(&walk->in);
    walk->dst.virt.addr = sw_addr(&walk->out);
    // Equal addresses mean the cipher works in place. No step flag is then set, and
    // skcipher_walk_done has nothing to write back.
    if (walk->dst.virt.addr != walk->src.virt.addr)
        walk->flags |= SKCIPHER_WALK_DIFF;
    return 0;
}

int skcipher_walk_next(skcipher_walk* walk)
{
    // Clears what describes a single step. SKCIPHER_WALK_PHYS and SKCIPHER_WALK_SLEEP belong to
    // the walk and are kept.
    walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
    unsigned n = sw_clamp(&walk->out, sw_clamp(&walk->in, walk->total));
    // The least a step must offer: a stride, or the whole rest if that is shorter, but never less
    // than a block unless the stride is. With a stride of 64, blocks of 16 and 40 bytes left it is
    // 40. With 10 left it is 16, which n cannot reach, and the walk ends with -EINVAL.
    unsigned bsize = min(walk->stride, max(walk->total, walk->blocksize));
    if (n < bsize) {
        // A message that ends in a partial block.
        if (walk->total < walk->blocksize)
            return skcipher_walk_done(walk, -EINVAL);
        return skcipher_next_slow(walk, bsize);
    }
    if ((walk->in.offset | walk->out.offset) & walk->alignmask) {
        // Allocated at the first misaligned step and kept for later ones. If no page can be had,
        // the walk goes on through the small block buffer instead of failing at once.
        if (!walk->page)
            walk->page = reinterpret_cast<u8*>(__get_free_pages(walk_gfp(walk), 0));
        if (!walk->page)
            return skcipher_next_slow(walk, bsize);
        return skcipher_next_copy(walk, n);
    }
    // n need not be a multiple of the block size. The implementation reports the tail to
    // skcipher_walk_done, and the next step offers it again.
    return skcipher_next_fast(walk, n);
}

// A private, aligned copy of a misaligned IV, in an allocation that also
// holds the spot of a slow step.
int skcipher_copy_iv(skcipher_walk* walk)
{
    unsigned alignmask = walk->alignmask;
    if (walk_phys(walk)) {
        // Holds just the IV, because each slow step of a physical walk allocates its own block.
        walk->buffer = static_cast<u8*>(kmalloc((alignmask & ~(CRYPTO_MINALIGN - 1)) + walk->ivsize, walk_gfp(walk)));
        if (!walk->buffer)
            return -ENOMEM;
        walk->iv = static_cast<u8*>(memcpy(crypto_align_ptr(walk->buffer, alignmask), walk->iv, walk->ivsize));
        return 0;
    }
    // Rounding the stride up keeps the IV behind it aligned. With a stride of 16, a mask of 63, a
    // 16-byte IV and a CRYPTO_MINALIGN of 8, the size is 56 + 64 + 16 + 0 = 136, just enough when
    // aligning takes the full 56 bytes.
    unsigned aligned_bs = (walk->stride + alignmask) & ~alignmask;
    unsigned size = (alignmask & ~(CRYPTO_MINALIGN - 1)) + aligned_bs + walk->ivsize +
                    ((walk->stride - 1) & ~(alignmask | 7));
    walk->buffer = static_cast<u8*>(kmalloc(size, walk_gfp(walk)));
    if (!walk->buffer)
        return -ENOMEM;
    u8* spot = skcipher_get_spot(crypto_align_ptr(walk->buffer, alignmask), walk->stride);
    // The IV goes behind the area a slow step uses in this buffer, so gathering a block cannot
    // overwrite it. walk->oiv still points at the caller's IV for the copy back.
    walk->iv = static_cast<u8*>(memcpy(spot + aligned_bs, walk->iv, walk->ivsize));
    return 0;
}

int skcipher_walk_first(skcipher_walk* walk)
{
    if (WARN_ON_ONCE(in_hardirq()))
        return -EDEADLK;
    walk->buffer = nullptr;
    if (uintptr_t(walk->iv) & walk->alignmask) {
        int err = skcipher_copy_iv(walk);
        if (err)
            return err;
    }
    walk->page = nullptr;
    return skcipher_walk_next(walk);
}

// ---- The front end -----------------------------------------------------------

void skcipher_set_needkey(crypto_skcipher* tfm)
{
    // A nonzero max_keysize marks a cipher as keyed; one without keys can run at once.
    if (crypto_skcipher_alg(tfm)->max_keysize)
        crypto_skcipher_set_flags(tfm, TFM_NEED_KEY);
}

void crypto_skcipher_exit_tfm(crypto_tfm* tfm)
{
    crypto_skcipher* skcipher = __crypto_skcipher_cast(tfm);
    crypto_skcipher_alg(skcipher)->exit(skcipher);
}

int crypto_skcipher_init_tfm(crypto_tfm* tfm)
{
    crypto_skcipher* skcipher = __crypto_skcipher_cast(tfm);
    skcipher_alg* alg = crypto_skcipher_alg(skcipher);
    skcipher_set_needkey(skcipher);
    if (alg->exit)
        tfm->exit = crypto_skcipher_exit_tfm;
    return alg->init ? alg->init(skcipher) : 0;
}

void crypto_skcipher_free_instance(crypto_instance* inst)
{
    skcipher_instance* skcipher = skcipher_instance_of(inst);
    skcipher->free(skcipher);
}

void crypto_skcipher_show(seq_file* m, crypto_alg* alg)
{
    skcipher_alg* skcipher = __crypto_skcipher_alg(alg);
    seq_printf(m, "type         : skcipher\n");
    seq_printf(m, "async        : %s\n", alg->flags & ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
    seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
    seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
    seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
    seq_printf(m, "walksize     : %u\n", skcipher->walksize);
}

int crypto_skcipher_report(sk_buff* skb, crypto_alg* alg)
{
    skcipher_alg* skcipher = __crypto_skcipher_alg(alg);
    crypto_report_blkcipher rblkcipher = {};
    strscpy(rblkcipher.type, "skcipher", sizeof rblkcipher.type);
    strscpy(rblkcipher.geniv, "<none>", sizeof rblkcipher.geniv);
    rblkcipher.blocksize = alg->block_size;
    rblkcipher.min_keysize = skcipher->min_keysize;
    rblkcipher.max_keysize = skcipher->max_keysize;
    rblkcipher.ivsize = skcipher->ivsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, sizeof rblkcipher, &rblkcipher);
}

const crypto_type crypto_skcipher_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_skcipher_init_tfm,
    .show = crypto_skcipher_show,
    .report = crypto_skcipher_report,
    .free = crypto_skcipher_free_instance,
    .type = ALG_KIND_SKCIPHER,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
    .tfmsize = offsetof(crypto_skcipher, base),
};

int skcipher_prepare_alg(skcipher_alg* alg)
{
    crypto_alg* base = &alg->base;
    if (alg->ivsize > SKCIPHER_MAX_SIZE || alg->chunksize > SKCIPHER_MAX_SIZE ||
        alg->walksize > SKCIPHER_MAX_SIZE)
        return -EINVAL;
    // The order matters: walksize falls back on chunksize, which must have its own default by
    // then. With blocks of 16 and both fields 0, both become 16. walksize serves as the stride of
    // a walk, and a stride of 0 would let skcipher_walk_next accept an empty step.
    if (!alg->chunksize)
        alg->chunksize = base->block_size;
    if (!alg->walksize)
        alg->walksize = alg->chunksize;
    base->type = &crypto_skcipher_type;
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_SKCIPHER;
    return 0;
}

// ---- Instances over a single-block cipher --------------------------------------

int skcipher_setkey_simple(crypto_skcipher* tfm, const u8* key, unsigned keylen)
{
    crypto_tfm* cipher = skcipher_cipher_simple(tfm);
    // Cleared before being set, so the child carries just the parent's present request flags and
    // none from an earlier setkey.
    crypto_tfm_clear_flags(cipher, TFM_REQ_FLAGS_MASK);
    crypto_tfm_set_flags(cipher, crypto_skcipher_get_flags(tfm) & TFM_REQ_FLAGS_MASK);
    return crypto_cipher_setkey(cipher, key, keylen);
}

int skcipher_init_tfm_simple(crypto_skcipher* tfm)
{
    auto* spawn = static_cast<crypto_spawn*>(skcipher_instance_ctx(skcipher_alg_instance(tfm)));
    // Each transform gets its own child cipher, stored as the sole content of the context and
    // freed by skcipher_exit_tfm_simple.
    crypto_tfm* cipher = crypto_spawn_tfm(spawn, ALG_KIND_CIPHER, ALG_KIND_MASK);
    if (IS_ERR(cipher))
        return int(PTR_ERR(cipher));
    *static_cast<crypto_tfm**>(crypto_skcipher_ctx(tfm)) = cipher;
    return 0;
}

void skcipher_exit_tfm_simple(crypto_skcipher* tfm) { crypto_free_tfm(skcipher_cipher_simple(tfm)); }

void skcipher_free_instance_simple(skcipher_instance* inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn*>(skcipher_instance_ctx(inst)));
    kfree(inst);
}

}  // namespace

skcipher_instance* skcipher_alloc_instance_simple(crypto_template* tmpl, rtattr** tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_SKCIPHER, &mask);
    if (err)
        return ERR_PTR<skcipher_instance>(err);
    // One zeroed allocation holds the instance and, behind it, the spawn that forms its context.
    auto* inst = static_cast<skcipher_instance*>(kzalloc(sizeof(skcipher_instance) + sizeof(crypto_spawn), GFP_KERNEL));
    if (!inst)
        return ERR_PTR<skcipher_instance>(-ENOMEM);
    auto* spawn = static_cast<crypto_spawn*>(skcipher_instance_ctx(inst));
    // No front end is named: the kind and the full kind mask passed below pick out a single-block
    // cipher.
    spawn->frontend = nullptr;
    err = crypto_grab_spawn(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), ALG_KIND_CIPHER,
                            mask | ALG_KIND_MASK);
    if (err)
        goto err_free_inst;
    {
        // The braces end this variable's scope before the label, because C++ forbids a goto that
        // jumps past an initialisation into its scope.
        crypto_alg* cipher_alg = spawn->alg;
        err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher_alg);
        if (err)
            goto err_free_inst;
        inst->free = skcipher_free_instance_simple;
        // Limits come from the cipher, and the IV is one block. chunksize and walksize stay 0, so
        // skcipher_prepare_alg sets them to the block size. encrypt and decrypt are left to the
        // caller, and the instance is not registered yet.
        inst->alg.base.block_size = cipher_alg->block_size;
        inst->alg.base.align_mask = cipher_alg->align_mask;
        inst->alg.base.priority = cipher_alg->priority;
        inst->alg.min_keysize = cipher_alg->cipher.min_keysize;
        inst->alg.max_keysize = cipher_alg->cipher.max_keysize;
        inst->alg.ivsize = cipher_alg->block_size;
        inst->alg.base.ctx_size = sizeof(crypto_tfm*);
        inst->alg.setkey = skcipher_setkey_simple;
        inst->alg.init = skcipher_init_tfm_simple;
        inst->alg.exit = skcipher_exit_tfm_simple;
    }
    return inst;
err_free_inst:
    skcipher_free_instance_simple(inst);
    return ERR_PTR<skcipher_instance>(err);
}

int skcipher_walk_virt(skcipher_walk* walk, skcipher_request* req, bool atomic)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    skcipher_alg* alg = crypto_skcipher_alg(tfm);
    walk->flags = 0;
    walk->total = req->cryptlen;
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->oiv = req->iv;
    // An empty request returns with nbytes at 0, so a caller that loops while nbytes is nonzero
    // takes no step.
    if (!walk->total)
        return 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    if (req->base.flags & TFM_REQ_MAY_SLEEP)
        walk->flags |= SKCIPHER_WALK_SLEEP;
    walk->blocksize = crypto_skcipher_blocksize(tfm);
    walk->stride = alg->walksize;
    walk->ivsize = alg->ivsize;
    walk->alignmask = crypto_skcipher_alignmask(tfm);
    // The first step may still sleep in an atomic walk. The flag is dropped only afterwards,
    // because the caller may run the later steps where sleeping is forbidden.
    int err = skcipher_walk_first(walk);
    if (atomic)
        walk->flags &= ~SKCIPHER_WALK_SLEEP;
    return err;
}

namespace {

int skcipher_walk_aead_common(skcipher_walk* walk, aead_request* req, bool atomic, unsigned total)
{
    crypto_aead* tfm = crypto_aead_reqtfm(req);
    walk->flags = 0;
    walk->total = total;
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->oiv = req->iv;
    if (!walk->total)
        return 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    // Both positions start behind the associated data, so the destination list must have room for
    // it as well as the source.
    sw_skip(&walk->in, req->assoclen);
    sw_skip(&walk->out, req->assoclen);
    if (req->base.flags & TFM_REQ_MAY_SLEEP)
        walk->flags |= SKCIPHER_WALK_SLEEP;
    walk->blocksize = crypto_aead_blocksize(tfm);
    walk->stride = crypto_aead_chunksize(tfm);
    walk->ivsize = crypto_aead_ivsize(tfm);
    walk->alignmask = crypto_aead_alignmask(tfm);
    int err = skcipher_walk_first(walk);
    if (atomic)
        walk->flags &= ~SKCIPHER_WALK_SLEEP;
    return err;
}

}  // namespace

int skcipher_walk_aead_encrypt(skcipher_walk* walk, aead_request* req, bool atomic)
{
    return skcipher_walk_aead_common(walk, req, atomic, req->cryptlen);
}

int skcipher_walk_aead_decrypt(skcipher_walk* walk, aead_request* req, bool atomic)
{
    // The tag is not part of the walk: 80 bytes with a 16-byte tag leave 64. cryptlen must be at
    // least the tag size, since the subtraction is unsigned.
    return skcipher_walk_aead_common(walk, req, atomic, req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req)));
}

int skcipher_walk_async(skcipher_walk* walk, skcipher_request* req)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    skcipher_alg* alg = crypto_skcipher_alg(tfm);
    walk->flags = SKCIPHER_WALK_PHYS;
    INIT_LIST_HEAD(&walk->buffers);
    walk->total = req->cryptlen;
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->oiv = req->iv;
    // Cleared before the return for an empty request, as the list is, so that
    // skcipher_walk_complete also works on a walk without steps.
    walk->buffer = nullptr;
    walk->page = nullptr;
    if (!walk->total)
        return 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    if (req->base.flags & TFM_REQ_MAY_SLEEP)
        walk->flags |= SKCIPHER_WALK_SLEEP;
    walk->blocksize = crypto_skcipher_blocksize(tfm);
    walk->stride = alg->walksize;
    walk->ivsize = alg->ivsize;
    walk->alignmask = crypto_skcipher_alignmask(tfm);
    return skcipher_walk_first(walk);
}

void skcipher_walk_complete(skcipher_walk* walk, int err)
{
    // Pieces are taken in step order. After an error none of them is written to the destination,
    // yet each one and its page are still freed.
    list_head* pos = walk->buffers.next;
    while (pos != &walk->buffers) {
        auto* p = owner_of<&skcipher_walk_buffer::entry>(pos);
        pos = pos->next;
        if (!err) {
            // Repeats the sums of skcipher_next_slow: the same room, mask and length lead to the
            // same spot. A change to one must be made in both.
            u8* data = p->data ? p->data
                               : skcipher_get_spot(crypto_align_ptr(p->inline_data(), walk->alignmask), p->len);
            scatterwalk_copychunks(data, &p->dst, p->len, 1);
            if (p->dst.offset > p->dst.sg->offset)
                sw_mark_written(&p->dst);
        }
        // The piece that ended the use of a bounce page frees it.
        if (p->data &&
            copy_page_ends(uintptr_t(p->data) & (PAGE_SIZE - 1), p->len, walk->stride, walk->alignmask))
            free_pages(uintptr_t(p->data) & ~uintptr_t(PAGE_SIZE - 1), 0);
        list_del(&p->entry);
        kfree(p);
    }
    if (!err && walk->iv != walk->oiv)
        memcpy(walk->oiv, walk->iv, walk->ivsize);
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    // The pointer may lie partway into the page, so it is masked down to the start. It is non-null
    // only while the page's use has not ended, so no piece above has freed it.
    if (walk->page)
        free_pages(uintptr_t(walk->page) & ~uintptr_t(PAGE_SIZE - 1), 0);
    walk->buffer = nullptr;
    walk->page = nullptr;
}

int skcipher_walk_done(skcipher_walk* walk, int err)
{
    // 0 means that no step is open, for instance because preparing one failed, and only the
    // cleanup remains.
    unsigned n = walk->nbytes;
    unsigned total = 0;
    if (!n)
        goto finish;
    if (err >= 0) {
        // A positive err counts bytes left undone: with 100 offered, 4 left and 1000 to go, n is
        // 96 and total becomes 904. A negative err leaves total at 0, which ends the walk.
        n -= unsigned(err);
        total = walk->total - n;
    }
    if (walk->flags & SKCIPHER_WALK_DIFF) {
        // Written in place on the destination's pages.
    } else if (walk->flags & SKCIPHER_WALK_COPY) {
        // A physical walk's copy is written back at completion.
        if (!walk_phys(walk))
            memcpy(sw_addr(&walk->out), walk->page, n);
    } else if (walk->flags & SKCIPHER_WALK_SLOW) {
        if (err > 0) {
            // An algorithm that needs whole blocks left part of one.
            err = -EINVAL;
            total = 0;
        } else {
            // A physical walk's block is written back at completion.
            scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, n, walk_phys(walk) ? 2 : 1);
            // The input position moved when the block was gathered and the output position just
            // now, so n = 0 keeps the additions below from moving them twice.
            n = 0;
        }
    }
    if (err > 0)
        err = 0;
    walk->total = total;
    // Zeroed before the next step is prepared. If that fails, the nested skcipher_walk_done sees
    // no open step and goes to the cleanup.
    walk->nbytes = 0;
    walk->in.offset += n;
    walk->out.offset += n;
    sw_done(&walk->in, false, total);
    sw_done(&walk->out, true, total);
    if (total) {
        if (walk->flags & SKCIPHER_WALK_SLEEP)
            cond_resched();
        return skcipher_walk_next(walk);
    }
finish:
    // With neither a buffer nor a page the IV was used in place, so there is nothing to return or
    // free. A physical walk keeps its memory until skcipher_walk_complete, which still needs the
    // queued pieces.
    if ((!walk->buffer && !walk->page) || (walk->flags & SKCIPHER_WALK_PHYS))
        return err;
    if (walk->iv != walk->oiv)
        memcpy(walk->oiv, walk->iv, walk->ivsize);
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_pages(reinterpret_cast<unsigned long>(walk->page), 0);
    walk->buffer = nullptr;
    walk->page = nullptr;
    return err;
}

crypto_skcipher* crypto_alloc_skcipher(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_skcipher*>(crypto_alloc_tfm_node(name, &crypto_skcipher_type, type, mask, -1));
}

int crypto_has_skcipher(const char* name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_skcipher_type, type, mask);
}

crypto_sync_skcipher* crypto_alloc_sync_skcipher(const char* name, u32 type, u32 mask)
{
    constexpr u32 not_sync = ALG_ASYNC | ALG_OPTIONAL_KEY;
    crypto_skcipher* tfm = crypto_alloc_skcipher(name, type & ~not_sync, mask | not_sync);
    // A request of a synchronous transform lives on the caller's stack.
    if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
        crypto_free_skcipher(tfm);
        return ERR_PTR<crypto_sync_skcipher>(-EINVAL);
    }
    // Relies on both types having the same layout. An error pointer passes through the cast
    // unchanged.
    return reinterpret_cast<crypto_sync_skcipher*>(tfm);
}

int crypto_skcipher_setkey(crypto_skcipher* tfm, const u8* key, unsigned keylen)
{
    skcipher_alg* cipher = crypto_skcipher_alg(tfm);
    unsigned align_mask = crypto_skcipher_alignmask(tfm);
    // A length out of range is refused before anything changes, so a key already in force stays
    // usable. Failures past this point raise TFM_NEED_KEY again for a keyed cipher.
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize)
        return -EINVAL;
    int err;
    if (uintptr_t(key) & align_mask) {
        // Without room for the copy the old key is given up all the same.
        auto* buffer = static_cast<u8*>(kmalloc(keylen + align_mask, GFP_ATOMIC));
        if (!buffer) {
            err = -ENOMEM;
        } else {
            u8* aligned = crypto_align_ptr(buffer, align_mask);
            memcpy(aligned, key, keylen);
            err = cipher->setkey(tfm, aligned, keylen);
            kfree_sensitive(buffer);
        }
    } else {
        err = cipher->setkey(tfm, key, keylen);
    }
    if (err) {
        skcipher_set_needkey(tfm);
        return err;
    }
    crypto_skcipher_clear_flags(tfm, TFM_NEED_KEY);
    return 0;
}

int crypto_skcipher_encrypt(skcipher_request* req)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    // Stops the request before it reaches the algorithm, which therefore need not test for a key
    // itself.
    if (crypto_skcipher_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(skcipher_request* req)
{
    crypto_skcipher* tfm = crypto_skcipher_reqtfm(req);
    if (crypto_skcipher_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_skcipher_alg(tfm)->decrypt(req);
}

int crypto_grab_skcipher(crypto_skcipher_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask)
{
    spawn->base.frontend = &crypto_skcipher_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_skcipher(skcipher_alg* alg)
{
    int err = skcipher_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(skcipher_alg* alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_skciphers(skcipher_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_skcipher(&algs[i]);
        if (err) {
            // When one entry fails, the ones before it are unregistered, so the array ends up
            // registered whole or not at all.
            while (--i >= 0)
                crypto_unregister_skcipher(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_skciphers(skcipher_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_skcipher(&algs[i]);
}

int skcipher_register_instance(crypto_template* tmpl, skcipher_instance* inst)
{
    // crypto_skcipher_free_instance calls free without a test, so it must be present before the
    // instance can be reached.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = skcipher_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

// crypto_skcipher_type and skcipher_prepare_alg are local to the file, so modules reach them only
// through the allocation, lookup, grab and registration calls exported here.
EXPORT_SYMBOL(crypto_alloc_skcipher);
EXPORT_SYMBOL(crypto_alloc_sync_skcipher);
EXPORT_SYMBOL(crypto_grab_skcipher);
EXPORT_SYMBOL(crypto_has_skcipher);
EXPORT_SYMBOL(crypto_register_skcipher);
EXPORT_SYMBOL(crypto_register_skciphers);
EXPORT_SYMBOL(crypto_skcipher_decrypt);
EXPORT_SYMBOL(crypto_skcipher_encrypt);
EXPORT_SYMBOL(crypto_skcipher_setkey);
EXPORT_SYMBOL(crypto_unregister_skcipher);
EXPORT_SYMBOL(crypto_unregister_skciphers);
EXPORT_SYMBOL(skcipher_alloc_instance_simple);
EXPORT_SYMBOL(skcipher_register_instance);
EXPORT_SYMBOL(skcipher_walk_aead_decrypt);
EXPORT_SYMBOL(skcipher_walk_aead_encrypt);
EXPORT_SYMBOL(skcipher_walk_async);
EXPORT_SYMBOL(skcipher_walk_complete);
EXPORT_SYMBOL(skcipher_walk_done);
EXPORT_SYMBOL(skcipher_walk_virt);

}  // namespace orvek
