// Writeback of iomap files: write_cache_pages hands each dirty folio to
// iomap_do_writepage, which asks the file system to map its dirty blocks
// and gathers blocks contiguous in the file and on the device into ioends,
// each one chain of bios. Completion ends writeback on every folio once its
// last pending byte is written, and records errors on the mapping.
#include <orvek/arch/atomic.h>
#include <orvek/bio.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "internal.h"

namespace orvek {

// One iomap_writepage_ctx serves a whole writeback pass and carries the ioend still being filled
// from folio to folio. A block that cannot extend it starts a new ioend, and the old one waits on
// a per-folio list until that folio is marked under writeback; iomap_writepages submits the one
// left at the end. For each folio the order is fixed: count its pending bytes, start writeback,
// then submit the waiting ioends. The functions at the end of the file sort, merge and finish
// groups of ioends whose I/O is done.
bioset iomap_ioend_bioset;

void iomap_set_mapping_error(address_space* mapping, int error)
{
    // The error goes to the mapping's error sequence, the super block's, and a flag bit that keeps
    // only the kind: -ENOSPC sets MAPPING_ENOSPC, while -EIO or -ENOMEM both set MAPPING_EIO.
    __filemap_set_wb_err(mapping, error);
    if (mapping->host && mapping->host->i_sb)
        errseq_set(&mapping->host->i_sb->s_wb_err, error);
    int bit = error == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO;
    fetch_or(&mapping->flags, 1ul << bit);
}

namespace {

// Folios one ioend may span, and folios completed between two yields of a
// long merged chain.
constexpr u32 IOEND_MAX_FOLIOS = 4096;
constexpr unsigned IOEND_BATCH_FOLIOS = 32768;
constexpr unsigned IOEND_POOL_SIZE = 32;

// Valid only for a bio from iomap_ioend_bioset, which is embedded in an ioend; the later bios of a
// chain come from fs_bio_set and have no ioend around them.
iomap_ioend* ioend_of(bio* b) { return owner_of<&iomap_ioend::io_inline_bio>(b); }

// The number of folio segments completed.
unsigned iomap_finish_ioend(iomap_ioend* ioend, int error)
{
    // Whatever the message after the loop needs is copied first, because a bio_put in the loop can
    // free the ioend.
    inode* ino = ioend->io_inode;
    bio* b = &ioend->io_inline_bio;
    bio* last = ioend->io_bio;
    u64 start_sector = b->iter.sector;
    s64 offset = ioend->io_offset;
    bool quiet = bio_flagged(b, BIOF_QUIET);
    unsigned folio_count = 0;

    for (bio* next; b; b = next) {
        // The link is read before bio_put drops the bio. In the last bio private_ holds the ioend
        // and not a link, so the walk stops by comparing with last.
        next = b == last ? nullptr : static_cast<bio*>(b->private_);
        iomap_for_each_folio_segment(b, [&](folio* f, size_t, size_t len) {
            iomap_folio_state* ifs = ifs_of(f);
            if (error) {
                folio_set_flag(f, PG_error);
                iomap_set_mapping_error(ino->i_mapping, error);
            }
            WARN_ON_ONCE(iomap_folio_blocks(ino) > 1 && !ifs);
            WARN_ON_ONCE(ifs && atomic_read(&ifs->write_bytes_pending) <= 0);
            // A folio's blocks may lie in several ioends, so the one that brings the count to zero
            // ends writeback. With 4096 bytes pending, a 3072-byte segment leaves 1024 and the
            // final 1024 ends it. Without per-block state the folio is a single block and ends at
            // once.
            if (!ifs || atomic_sub_return(int(len), &ifs->write_bytes_pending) == 0)
                folio_end_writeback(f);
            folio_count++;
        });
        bio_put(b);  // the last drop frees the ioend with its first bio
    }
    if (error && !quiet)
        pr_err_ratelimited("%s: writeback error on inode %lu, offset %lld, sector %llu\n", ino->i_sb->s_id,
                           ino->i_ino, offset, start_sector);
    return folio_count;
}

void iomap_writepage_end_bio(bio* b)
{
    // Runs once per ioend: the last bio completes only after the bios chained to it.
    iomap_ioend* ioend = static_cast<iomap_ioend*>(b->private_);
    iomap_finish_ioend(ioend, blk_status_to_errno(b->status));
}

int iomap_submit_ioend(iomap_writepage_ctx* wpc, iomap_ioend* ioend, int error)
{
    // Only the last bio gets these, as private_ of the earlier ones is the chain link. They are
    // set before prepare_ioend, so that a hook can still replace them.
    ioend->io_bio->private_ = ioend;
    ioend->io_bio->end_io = iomap_writepage_end_bio;
    // The hook also runs when error is already set, and its result replaces that error; it must
    // hand the error back for the ioend to fail.
    if (wpc->ops->prepare_ioend)
        error = wpc->ops->prepare_ioend(ioend, error);
    if (error) {
        // Completing at once ends writeback on its folios with the error.
        ioend->io_bio->status = errno_to_blk_status(error);
        bio_endio(ioend->io_bio);
        return error;
    }
    submit_bio(ioend->io_bio);
    return 0;
}

blk_opf_t iomap_write_flags(const writeback_control* wbc)
{
    // WB_SYNC_ALL is tested first, so a pass someone waits for is never marked as background.
    blk_opf_t opf = REQ_OP_WRITE;
    if (wbc->sync_mode == WB_SYNC_ALL)
        opf |= OPF_SYNC;
    else if (wbc->for_kupdate || wbc->for_background)
        opf |= OPF_BACKGROUND;
    return opf;
}

iomap_ioend* iomap_alloc_ioend(iomap_writepage_ctx* wpc, writeback_control* wbc, inode* ino, s64 pos)
{
    // GFP_NOFS keeps reclaim from re-entering the file system during writeback. The bioset's
    // reserve makes the allocation wait rather than fail, hence no null check.
    bio* b = bio_alloc_bioset(wpc->iomap.bdev, BIO_MAX_VECS, iomap_write_flags(wbc), GFP_NOFS, &iomap_ioend_bioset);
    b->iter.sector = iomap_sector(&wpc->iomap, pos);
    iomap_ioend* ioend = ioend_of(b);
    INIT_LIST_HEAD(&ioend->io_list);
    ioend->io_type = wpc->iomap.type;
    ioend->io_flags = wpc->iomap.flags;
    ioend->io_folios = 0;
    ioend->io_inode = ino;
    ioend->io_size = 0;
    ioend->io_offset = pos;
    // Kept for iomap_ioend_can_merge, which compares start sectors after the I/O.
    ioend->io_sector = b->iter.sector;
    ioend->io_bio = b;
    return ioend;
}

// The next bio of a full one's chain; the full one is submitted, holding
// an extra reference for the completion walk.
bio* iomap_chain_bio(bio* prev)
{
    // The new bio goes on at the sector where prev ends. Chaining makes b wait for prev, so
    // submitting prev now cannot complete the ioend before its last bio is submitted.
    bio* b = bio_alloc_bioset(prev->bdev, BIO_MAX_VECS, prev->opf, GFP_NOFS, &fs_bio_set);
    b->iter.sector = bio_end_sector(prev);
    bio_chain(prev, b);
    bio_get(prev);
    submit_bio(prev);
    return b;
}

bool iomap_can_add_to_ioend(const iomap_writepage_ctx* wpc, s64 pos)
{
    // The block must follow the ioend both in the file and on the device, with the same type and
    // sharing. An ioend at offset 8192 with 4096 bytes takes only position 12288, and only if that
    // maps to the sector after its last bio.
    const iomap_ioend* ioend = wpc->ioend;
    if ((wpc->iomap.flags & IOMAP_F_SHARED) != (ioend->io_flags & IOMAP_F_SHARED))
        return false;
    if (wpc->iomap.type != ioend->io_type)
        return false;
    if (pos != ioend->io_offset + s64(ioend->io_size))
        return false;
    if (iomap_sector(&wpc->iomap, pos) != bio_end_sector(ioend->io_bio))
        return false;
    return ioend->io_folios < IOEND_MAX_FOLIOS;
}

void iomap_add_to_ioend(iomap_writepage_ctx* wpc, writeback_control* wbc, folio* f, inode* ino, s64 pos,
                        list_head* submit_list)
{
    iomap_folio_state* ifs = ifs_of(f);
    unsigned bs = iomap_block_size(ino);
    size_t poff = size_t(pos) & (PAGE_SIZE - 1);

    if (!wpc->ioend || !iomap_can_add_to_ioend(wpc, pos)) {
        // The old ioend is not submitted yet: it may hold blocks of this folio, which is not under
        // writeback so far.
        if (wpc->ioend)
            list_add(&wpc->ioend->io_list, submit_list);
        wpc->ioend = iomap_alloc_ioend(wpc, wbc, ino, pos);
    }
    iomap_ioend* ioend = wpc->ioend;
    if (!bio_add_folio(ioend->io_bio, f, bs, poff)) {
        // A full bio is chained and the block goes into the empty successor, where it must fit.
        ioend->io_bio = iomap_chain_bio(ioend->io_bio);
        bio_add_folio_nofail(ioend->io_bio, f, bs, poff);
    }
    // Counted before the ioend can complete, so the count cannot reach zero while blocks of this
    // folio are still being gathered.
    if (ifs)
        atomic_add(int(bs), &ifs->write_bytes_pending);
    ioend->io_size += bs;
}

int iomap_do_writepage(folio* f, writeback_control* wbc, void* data)
{
    auto* wpc = static_cast<iomap_writepage_ctx*>(data);
    inode* ino = folio_mapping_raw(f)->host;
    s64 isize = ino->i_size;
    s64 fpos = iomap_folio_pos(f);
    s64 end_pos = fpos + s64(PAGE_SIZE);

    // Direct reclaim runs on a small stack and may hold file-system locks:
    // the folio is left for the flusher.
    if (WARN_ON_ONCE((current->flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC)) {
        // kswapd has PF_KSWAPD set as well and is not turned away here.
        folio_redirty_for_writepage(wbc, f);
        folio_unlock(f);
        return 0;
    }

    // With 4096-byte pages and a size of 10000, end_index is 2 and poff 1808: folio 2 is zeroed
    // from byte 1808 and folio 3 is skipped. At size 8192 poff is 0, so folio 2 is already wholly
    // outside.
    if (end_pos > isize) {
        unsigned long end_index = static_cast<unsigned long>(isize >> PAGE_SHIFT);
        size_t poff = size_t(isize) & (PAGE_SIZE - 1);
        if (folio_index(f) > end_index || (folio_index(f) == end_index && !poff)) {
            // Wholly past the end: truncation will take it.
            folio_unlock(f);
            return 0;
        }
        // Straddling the end: what lies beyond it must reach the device
        // as zeros, whatever a mapping wrote there.
        iomap_zero_folio_range(f, poff, PAGE_SIZE - poff);
        end_pos = isize;
    }

    WARN_ON_ONCE(end_pos <= fpos);
    iomap_folio_state* ifs = ifs_of(f);
    unsigned nblocks = iomap_folio_blocks(ino);
    // Without state nothing tells which blocks are dirty, so all up to end_pos are taken as dirty.
    if (!ifs && nblocks > 1) {
        ifs = ifs_alloc(ino, f, 0);
        ifs_set_range_dirty(f, ifs, 0, size_t(end_pos - fpos));
    }
    WARN_ON_ONCE(ifs && atomic_read(&ifs->write_bytes_pending) != 0);

    LIST_HEAD(submit_list);
    unsigned bs = iomap_block_size(ino);
    unsigned count = 0;
    int error = 0;
    s64 pos = fpos;
    for (unsigned i = 0; i < nblocks && pos < end_pos; i++, pos += bs) {
        if (ifs && !ifs_block_is_dirty(f, ifs, i))
            continue;
        // Asked for each dirty block; on success wpc->iomap must describe pos, since type and
        // sector are read from it below.
        error = wpc->ops->map_blocks(wpc, ino, pos);
        if (error)
            break;
        if (wpc->iomap.type == IOMAP_HOLE)
            continue;
        if (wpc->iomap.type != IOMAP_MAPPED && wpc->iomap.type != IOMAP_UNWRITTEN) {
            WARN_ON_ONCE(1);
            error = -EIO;
            break;
        }
        iomap_add_to_ioend(wpc, wbc, f, ino, pos, &submit_list);
        count++;
    }
    // A folio spread over several ioends counts only in the last one.
    if (count)
        wpc->ioend->io_folios++;

    WARN_ON_ONCE(!wpc->ioend && !list_empty(&submit_list));
    WARN_ON_ONCE(!folio_test_locked(f));
    WARN_ON_ONCE(folio_test_writeback(f));
    WARN_ON_ONCE(folio_test_dirty(f));

    if (error) {
        // pos is the block that failed; blocks before it may already sit in ioends.
        if (wpc->ops->discard_folio)
            wpc->ops->discard_folio(f, pos);
        // With no block gathered, submit_list is empty and writeback never started, so unlocking
        // is enough.
        if (!count) {
            folio_unlock(f);
            goto done;
        }
    }

    // Cleared under the folio lock, so blocks dirtied after the unlock keep their bits for the
    // next pass.
    if (ifs)
        ifs_clear_range_dirty(f, ifs, 0, PAGE_SIZE);
    // Must precede submission, because an ioend may complete at once and end writeback.
    __folio_start_writeback(f, false);
    folio_unlock(f);

    while (!list_empty(&submit_list)) {
        iomap_ioend* ioend = owner_of<&iomap_ioend::io_list>(submit_list.next);
        list_del_init(&ioend->io_list);
        // A mapping error is passed on to the ioends already gathered; the first error is the one
        // returned.
        int err = iomap_submit_ioend(wpc, ioend, error);
        if (err && !error)
            error = err;
    }
    // Nothing left to write (a racing truncation, or only holes).
    if (!count)
        folio_end_writeback(f);
done:
    if (error)
        iomap_set_mapping_error(ino->i_mapping, error);
    return error;
}

int iomap_ioend_compare(void*, const list_head* a, const list_head* b)
{
    const iomap_ioend* ia = owner_of<&iomap_ioend::io_list>(const_cast<list_head*>(a));
    const iomap_ioend* ib = owner_of<&iomap_ioend::io_list>(const_cast<list_head*>(b));
    if (ia->io_offset < ib->io_offset)
        return -1;
    return ia->io_offset > ib->io_offset ? 1 : 0;
}

bool iomap_ioend_can_merge(iomap_ioend* ioend, iomap_ioend* next)
{
    // Merged ioends are finished with one error and one conversion, so status, sharing and the
    // unwritten state must agree. An ioend of 8192 bytes at offset 0 and sector 1000 merges only
    // with one at offset 8192 and sector 1016.
    if (ioend->io_bio->status != next->io_bio->status)
        return false;
    if ((ioend->io_flags & IOMAP_F_SHARED) != (next->io_flags & IOMAP_F_SHARED))
        return false;
    if ((ioend->io_type == IOMAP_UNWRITTEN) != (next->io_type == IOMAP_UNWRITTEN))
        return false;
    if (ioend->io_offset + s64(ioend->io_size) != next->io_offset)
        return false;
    return ioend->io_sector + (ioend->io_size >> 9) == next->io_sector;
}

}  // namespace

// The ioend pool: ioends live in the front pad of their first bio.
int iomap_init()
{
    // The front pad is the offset of io_inline_bio, so each allocated bio lands exactly on that
    // member.
    return bioset_init(&iomap_ioend_bioset, IOEND_POOL_SIZE, unsigned(__builtin_offsetof(iomap_ioend, io_inline_bio)),
                       BIOSET_NEED_BVECS);
}
fs_initcall(iomap_init);

int iomap_writepages(address_space* mapping, writeback_control* wbc, iomap_writepage_ctx* wpc,
                     const iomap_writeback_ops* ops)
{
    wpc->ops = ops;
    int ret = write_cache_pages(mapping, wbc, iomap_do_writepage, wpc);
    if (!wpc->ioend)
        return ret;
    iomap_ioend* ioend = wpc->ioend;
    // Cleared before submission, as the ioend may be freed by the time the call returns.
    wpc->ioend = nullptr;
    return iomap_submit_ioend(wpc, ioend, ret);
}

void iomap_finish_ioends(iomap_ioend* ioend, int error)
{
    LIST_HEAD(tmp);
    // The merged ioends hang on this ioend's own io_list, so they are moved to tmp before
    // finishing it frees the list head.
    list_replace_init(&ioend->io_list, &tmp);
    unsigned completed = iomap_finish_ioend(ioend, error);
    while (!list_empty(&tmp)) {
        if (completed > IOEND_BATCH_FOLIOS) {
            cond_resched();
            completed = 0;
        }
        ioend = owner_of<&iomap_ioend::io_list>(tmp.next);
        list_del_init(&ioend->io_list);
        completed += iomap_finish_ioend(ioend, error);
    }
}

void iomap_ioend_try_merge(iomap_ioend* ioend, list_head* more)
{
    // From here io_list is the head of the merged group and no longer a link, so the ioend must
    // already be off any list.
    INIT_LIST_HEAD(&ioend->io_list);
    while (!list_empty(more)) {
        iomap_ioend* next = owner_of<&iomap_ioend::io_list>(more->next);
        if (!iomap_ioend_can_merge(ioend, next))
            break;
        list_move_tail(&next->io_list, &ioend->io_list);
        // The grown size moves the expected offset and sector on, so the next ioend is compared
        // with the end of the whole group.
        ioend->io_size += next->io_size;
    }
}

// Sorts by file offset; iomap_ioend_try_merge looks only at the head of the list and relies on
// this order.
void iomap_sort_ioends(list_head* ioend_list) { list_sort(nullptr, ioend_list, iomap_ioend_compare); }

}  // namespace orvek
