// Buffered reads of iomap files: read_folio, readahead, their bio
// completion, and the synchronous block read of write preparation.
//
// Contiguous ranges of consecutive folios go into one bio of up to
// BIO_MAX_VECS segments; blocks already up to date are not read again, and
// blocks without storage (or past the end of the file) are zeroed.
#include <orvek/bio.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

struct iomap_readpage_ctx {
    folio* cur_folio;
    bool cur_folio_in_bio;  // a bio holds part of cur_folio: its completion unlocks it
    bio* bio_;              // being built, not yet submitted
    readahead_control* rac; // null for a single folio
};

// Ends the read of one folio segment of a completed bio.
void iomap_finish_folio_read(folio* f, size_t off, size_t len, int error)
{
    iomap_folio_state* ifs = ifs_of(f);
    if (error) {
        folio_clear_flag(f, PG_uptodate);
        folio_set_flag(f, PG_error);
    } else {
        iomap_set_range_uptodate(f, off, len);
    }
    if (!ifs || atomic_sub_return(int(len), &ifs->read_bytes_pending) == 0)
        folio_unlock(f);
}

void iomap_read_end_io(bio* b)
{
    int error = blk_status_to_errno(b->status);
    iomap_for_each_folio_segment(b, [error](folio* f, size_t off, size_t len) {
        iomap_finish_folio_read(f, off, len, error);
    });
    bio_put(b);
}

gfp_t iomap_read_gfp(const iomap_readpage_ctx* ctx, const address_space* mapping)
{
    gfp_t gfp = mapping_gfp_mask(mapping) & GFP_KERNEL;
    if (ctx->rac)
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    return gfp;
}

// Reads or zeroes the next part of the current folio inside the mapping;
// offset: bytes of the step already done. The bytes handled, or an error.
s64 iomap_readpage_iter(const struct iomap_iter* iter, iomap_readpage_ctx* ctx, s64 offset)
{
    const struct iomap* m = &iter->iomap;
    s64 pos = iter->pos + offset;
    s64 length = s64(iomap_length(iter)) - offset;
    folio* f = ctx->cur_folio;

    if (m->type == IOMAP_INLINE)
        return iomap_read_inline_data(iter, f);

    iomap_folio_state* ifs = ifs_alloc(iter->inode_, f, iter->flags);
    size_t poff, plen;
    s64 orig_pos = pos;
    iomap_adjust_read_range(iter->inode_, f, &pos, length, &poff, &plen);
    if (!plen)
        return pos - orig_pos;

    if (iomap_block_needs_zeroing(iter, pos)) {
        iomap_zero_folio_range(f, poff, plen);
        iomap_set_range_uptodate(f, poff, plen);
        return pos - orig_pos + s64(plen);
    }

    ctx->cur_folio_in_bio = true;
    if (ifs)
        atomic_add(int(plen), &ifs->read_bytes_pending);

    u64 sector = iomap_sector(m, pos);
    if (!ctx->bio_ || bio_end_sector(ctx->bio_) != sector || !bio_add_folio(ctx->bio_, f, plen, poff)) {
        address_space* mapping = iter->inode_->i_mapping;
        gfp_t gfp = iomap_read_gfp(ctx, mapping);
        if (ctx->bio_)
            submit_bio(ctx->bio_);
        u64 left = u64(length) - u64(pos - orig_pos);
        unsigned nr_vecs = unsigned((left + PAGE_SIZE - 1) / PAGE_SIZE);
        if (nr_vecs > BIO_MAX_VECS)
            nr_vecs = BIO_MAX_VECS;
        blk_opf_t opf = REQ_OP_READ | (ctx->rac ? OPF_RAHEAD : 0);
        ctx->bio_ = bio_alloc_bioset(m->bdev, static_cast<unsigned short>(nr_vecs), opf, gfp, &fs_bio_set);
        // Only the first bio of a readahead may fail to allocate; one more
        // try with a single segment and the plain mask.
        if (!ctx->bio_)
            ctx->bio_ = bio_alloc_bioset(m->bdev, 1, opf, mapping_gfp_mask(mapping) & GFP_KERNEL, &fs_bio_set);
        ctx->bio_->iter.sector = sector;
        ctx->bio_->end_io = iomap_read_end_io;
        bio_add_folio_nofail(ctx->bio_, f, plen, poff);
    }
    return pos - orig_pos + s64(plen);
}

s64 iomap_read_folio_iter(const struct iomap_iter* iter, iomap_readpage_ctx* ctx)
{
    s64 length = s64(iomap_length(iter));
    s64 done = 0;
    while (done < length) {
        s64 ret = iomap_readpage_iter(iter, ctx, done);
        if (ret <= 0)
            return ret;
        done += ret;
    }
    return done;
}

s64 iomap_readahead_iter(const struct iomap_iter* iter, iomap_readpage_ctx* ctx)
{
    s64 length = s64(iomap_length(iter));
    s64 done = 0;
    while (done < length) {
        s64 pos = iter->pos + done;
        if (ctx->cur_folio && (pos & s64(PAGE_SIZE - 1)) == 0) {
            if (!ctx->cur_folio_in_bio)
                folio_unlock(ctx->cur_folio);
            ctx->cur_folio = nullptr;
        }
        if (!ctx->cur_folio) {
            ctx->cur_folio = readahead_folio(ctx->rac);
            if (!ctx->cur_folio)
                return done;
            ctx->cur_folio_in_bio = false;
        }
        s64 ret = iomap_readpage_iter(iter, ctx, done);
        if (ret <= 0)
            return ret;
        done += ret;
    }
    return done;
}

}  // namespace

int iomap_read_folio(folio* f, const iomap_ops* ops)
{
    struct iomap_iter iter{};
    iter.inode_ = folio_mapping_raw(f)->host;
    iter.pos = iomap_folio_pos(f);
    iter.len = PAGE_SIZE;
    iomap_readpage_ctx ctx{};
    ctx.cur_folio = f;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_read_folio_iter(&iter, &ctx);
    if (ret < 0)
        folio_set_flag(f, PG_error);
    if (ctx.bio_) {
        submit_bio(ctx.bio_);
        WARN_ON_ONCE(!ctx.cur_folio_in_bio);
    } else {
        WARN_ON_ONCE(ctx.cur_folio_in_bio);
        folio_unlock(f);
    }
    return 0;
}

void iomap_readahead(readahead_control* rac, const iomap_ops* ops)
{
    struct iomap_iter iter{};
    iter.inode_ = rac->mapping->host;
    iter.pos = readahead_pos(rac);
    iter.len = readahead_length(rac);
    iomap_readpage_ctx ctx{};
    ctx.rac = rac;
    while (iomap_iter(&iter, ops) > 0)
        iter.processed = iomap_readahead_iter(&iter, &ctx);
    if (ctx.bio_)
        submit_bio(ctx.bio_);
    if (ctx.cur_folio && !ctx.cur_folio_in_bio)
        folio_unlock(ctx.cur_folio);
}

int iomap_read_folio_range(const struct iomap_iter* iter, folio* f, s64 pos, size_t len)
{
    const struct iomap* srcmap = iomap_iter_srcmap(iter);
    bvec vec;
    bio b;
    bio_init(&b, srcmap->bdev, &vec, 1, REQ_OP_READ);
    b.iter.sector = iomap_sector(srcmap, pos);
    bio_add_folio_nofail(&b, f, len, size_t(pos) & (PAGE_SIZE - 1));
    int ret = submit_bio_wait(&b);
    bio_uninit(&b);
    return ret;
}

EXPORT_SYMBOL(iomap_read_folio);
EXPORT_SYMBOL(iomap_readahead);

}  // namespace orvek
