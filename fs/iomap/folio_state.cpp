// The per-folio block state of iomap files (which blocks of a multi-block
// folio are up to date and which are dirty), the read-range narrowing that
// reads and write preparation share, inline data, and the address-space
// hooks for dirtying, partial up-to-date tests, release and invalidation.
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/writeback.h>

#include "internal.h"

namespace orvek {

namespace {

constexpr unsigned BITS_PER_WORD = sizeof(unsigned long) * 8;

bool ifs_is_fully_uptodate(const folio* f, const iomap_folio_state* ifs)
{
    const inode* ino = folio_mapping_raw(f)->host;
    // Looks at the first half of the bitmap alone; the dirty bits after it do not count.
    return bitmap_full(ifs->state, iomap_folio_blocks(ino));
}

}  // namespace

bool ifs_block_is_uptodate(const iomap_folio_state* ifs, unsigned block) { return test_bit(block, ifs->state); }

bool ifs_block_is_dirty(const folio* f, const iomap_folio_state* ifs, unsigned block)
{
    const inode* ino = folio_mapping_raw(f)->host;
    // With 4 blocks per folio, the dirty bit of block 1 is bit 5.
    return test_bit(iomap_folio_blocks(ino) + block, ifs->state);
}

iomap_folio_state* ifs_alloc(inode* ino, folio* f, unsigned flags)
{
    iomap_folio_state* ifs = ifs_of(f);
    unsigned nr_blocks = iomap_folio_blocks(ino);
    if (ifs || nr_blocks <= 1)
        return ifs;
    // A NOWAIT caller must cope with null. Otherwise the allocation retries until it succeeds, and
    // NOFS keeps reclaim from re-entering the filesystem.
    gfp_t gfp = (flags & IOMAP_NOWAIT) ? GFP_NOWAIT : (GFP_NOFS | __GFP_NOFAIL);
    // Two bits per block, rounded up to whole words: with 64-bit words, 8 blocks need one word and
    // 64 blocks need two.
    size_t words = (2 * nr_blocks + BITS_PER_WORD - 1) / BITS_PER_WORD;
    ifs = static_cast<iomap_folio_state*>(kzalloc(sizeof(*ifs) + words * sizeof(unsigned long), gfp));
    if (!ifs)
        return nullptr;
    // The folio may have been filled or dirtied before it had block state. Its flags are carried
    // over so that no block looks unread or clean by mistake.
    if (folio_test_uptodate(f))
        bitmap_set(ifs->state, 0, nr_blocks);
    if (folio_test_dirty(f))
        bitmap_set(ifs->state, nr_blocks, nr_blocks);
    folio_get(f);
    // Stored before the flag is set, because ifs_of takes the flag as proof that the pointer is
    // there.
    f->pg.private_ = reinterpret_cast<unsigned long>(ifs);
    folio_set_flag(f, PG_private);
    return ifs;
}

void ifs_free(folio* f)
{
    iomap_folio_state* ifs = ifs_of(f);
    if (!ifs)
        return;
    folio_clear_flag(f, PG_private);
    f->pg.private_ = 0;
    WARN_ON_ONCE(atomic_read(&ifs->read_bytes_pending));
    WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending));
    // The block count comes from the inode behind the folio's mapping, so the mapping must still
    // be set when the state is freed.
    WARN_ON_ONCE(ifs_is_fully_uptodate(f, ifs) != folio_test_uptodate(f));
    kfree(ifs);
    // Drops the reference taken in ifs_alloc.
    folio_put(f);
}

void iomap_set_range_uptodate(folio* f, size_t off, size_t len)
{
    iomap_folio_state* ifs = ifs_of(f);
    // Without block state the range cannot be recorded, so the folio is marked as a whole.
    if (!ifs) {
        iomap_folio_mark_uptodate(f);
        return;
    }
    const inode* ino = folio_mapping_raw(f)->host;
    unsigned first = unsigned(off >> ino->i_blkbits);
    // Needs len above 0. Blocks touched in part count in full: with 1024-byte blocks, off 1000 and
    // len 100 mark blocks 0 and 1, so the caller must have made both valid.
    unsigned last = unsigned((off + len - 1) >> ino->i_blkbits);
    bool full;
    {
        // Setting the bits and testing for a full map share one guard, so a completion interrupt
        // on this CPU cannot fall between them.
        irq_save_guard g;
        bitmap_set(ifs->state, first, last - first + 1);
        full = ifs_is_fully_uptodate(f, ifs);
    }
    if (full)
        iomap_folio_mark_uptodate(f);
}

namespace {

void ifs_change_range_dirty(folio* f, iomap_folio_state* ifs, size_t off, size_t len, bool dirty)
{
    // With off 0 and no length, off + len - 1 would wrap and name a huge last block.
    if (!len)
        return;
    const inode* ino = folio_mapping_raw(f)->host;
    unsigned n = iomap_folio_blocks(ino);
    unsigned first = unsigned(off >> ino->i_blkbits);
    unsigned last = unsigned((off + len - 1) >> ino->i_blkbits);
    irq_save_guard g;
    if (dirty)
        bitmap_set(ifs->state, n + first, last - first + 1);
    else
        bitmap_clear(ifs->state, n + first, last - first + 1);
}

}  // namespace

void ifs_set_range_dirty(folio* f, iomap_folio_state* ifs, size_t off, size_t len)
{
    ifs_change_range_dirty(f, ifs, off, len, true);
}

void ifs_clear_range_dirty(folio* f, iomap_folio_state* ifs, size_t off, size_t len)
{
    ifs_change_range_dirty(f, ifs, off, len, false);
}

void iomap_zero_folio_range(folio* f, size_t off, size_t len)
{
    if (len)
        memset(static_cast<char*>(page_address(&f->pg)) + off, 0, len);
}

void iomap_adjust_read_range(inode* ino, folio* f, s64* pos, s64 length, size_t* poff, size_t* plen)
{
    iomap_folio_state* ifs = ifs_of(f);
    // The start and length before trimming decide below whether the request crosses the end of the
    // file.
    s64 orig_pos = *pos;
    s64 isize = ino->i_size;
    unsigned block_bits = ino->i_blkbits;
    size_t bs = size_t(1) << block_bits;
    size_t off = size_t(*pos) & (PAGE_SIZE - 1);
    size_t len = PAGE_SIZE - off;
    if (s64(len) > length)
        len = size_t(length);
    size_t orig_len = len;
    unsigned first = unsigned(off >> block_bits);
    unsigned last = unsigned((off + len - 1) >> block_bits);

    if (ifs) {
        // Leading blocks that are up to date count as done.
        unsigned i = first;
        while (i <= last && ifs_block_is_uptodate(ifs, i))
            i++;
        if (i > first) {
            // The first block may be entered in the middle: with 1024-byte blocks, off 1536 and
            // block 1 up to date, skip is 512 and the run starts at 2048.
            size_t skip = size_t(i - first) * bs - (size_t(*pos) & (bs - 1));
            *pos += s64(skip);
            off += skip;
            len = len > skip ? len - skip : 0;
            first = i;
        }
        // A later block that is up to date ends the run where it begins.
        for (unsigned j = first; j <= last && len; j++) {
            // With 1024-byte blocks, a run from 0 whose block 2 is up to date is cut to 2048
            // bytes. Blocks after that one are left for another call.
            if (ifs_block_is_uptodate(ifs, j)) {
                len = size_t(j) * bs - off;
                last = j - 1;
                break;
            }
        }
    }

    // Blocks past the one holding the last byte of the file are left to a
    // later step, which zeroes them instead of reading.
    if (len && orig_pos <= isize && orig_pos + s64(orig_len) > isize) {
        // With 1024-byte blocks, a size of 1500 and a whole 4096-byte page asked for, end is 1 and
        // the length drops to 2048. isize - 1 keeps a size on a block boundary from counting the
        // next block.
        unsigned end = unsigned(((isize - 1) & s64(PAGE_SIZE - 1)) >> block_bits);
        if (first <= end && end < last)
            len = size_t(end + 1) * bs - off;
    }

    *poff = off;
    *plen = len;
}

bool iomap_block_needs_zeroing(const struct iomap_iter* iter, s64 pos)
{
    const struct iomap* srcmap = iomap_iter_srcmap(iter);
    // The position test catches blocks wholly past the end of the file, even where storage is
    // mapped.
    return srcmap->type != IOMAP_MAPPED || (srcmap->flags & IOMAP_F_NEW) || pos >= iter->inode_->i_size;
}

int iomap_read_inline_data(const struct iomap_iter* iter, folio* f)
{
    const struct iomap* m = iomap_iter_srcmap(iter);
    size_t size = size_t(iter->inode_->i_size - m->offset);
    size_t poff = size_t(m->offset) & (PAGE_SIZE - 1);
    size_t page_room = PAGE_SIZE - poff;
    size_t inline_room = PAGE_SIZE - (reinterpret_cast<uintptr_t>(m->inline_data) & (PAGE_SIZE - 1));

    if (folio_test_uptodate(f))
        return 0;
    // The copy must fit the folio, the page that holds the inline data, and the mapping itself.
    if (WARN_ON_ONCE(size > page_room) || WARN_ON_ONCE(size > inline_room) || WARN_ON_ONCE(size > m->length))
        return -EIO;
    // Data that starts inside the folio leaves the blocks before it unfilled, so block state is
    // requested first to let the tail be marked separately.
    if (poff > 0)
        ifs_alloc(iter->inode_, f, iter->flags);
    char* dst = static_cast<char*>(page_address(&f->pg)) + poff;
    memcpy(dst, m->inline_data, size);
    // Bytes after the end of the file must read as zero, through a memory mapping too.
    memset(dst + size, 0, page_room - size);
    iomap_set_range_uptodate(f, poff, page_room);
    return 0;
}

bool iomap_dirty_folio(address_space* mapping, folio* f)
{
    inode* ino = mapping->host;
    // The state comes before the folio's dirty flag, and all its blocks are marked, because the
    // caller does not say which part changed.
    iomap_folio_state* ifs = ifs_alloc(ino, f, 0);
    if (ifs)
        ifs_set_range_dirty(f, ifs, 0, PAGE_SIZE);
    return filemap_dirty_folio(mapping, f);
}

bool iomap_is_partially_uptodate(folio* f, size_t from, size_t count)
{
    iomap_folio_state* ifs = ifs_of(f);
    // Nothing is known about single blocks, so no part can be vouched for.
    if (!ifs)
        return false;
    if (from >= PAGE_SIZE)
        return true;
    // The caller's range may run past this folio; just the part inside it is judged.
    if (count > PAGE_SIZE - from)
        count = PAGE_SIZE - from;
    if (!count)
        return true;
    const inode* ino = folio_mapping_raw(f)->host;
    unsigned first = unsigned(from >> ino->i_blkbits);
    unsigned last = unsigned((from + count - 1) >> ino->i_blkbits);
    for (unsigned i = first; i <= last; i++)
        if (!ifs_block_is_uptodate(ifs, i))
            return false;
    return true;
}

bool iomap_release_folio(folio* f, gfp_t)
{
    // The state of a dirty folio records which blocks still need writing, and freeing it would
    // lose that.
    if (folio_test_dirty(f))
        return false;
    ifs_free(f);
    return true;
}

void iomap_invalidate_folio(folio* f, size_t offset, size_t len)
{
    // A partial invalidation keeps the state, since the blocks outside the range still depend on
    // it.
    if (offset || len != PAGE_SIZE)
        return;
    WARN_ON_ONCE(folio_test_writeback(f));
    // The contents are being thrown away, so the dirty flag goes first and write-out does not pick
    // the folio up.
    if (folio_test_dirty(f))
        __folio_cancel_dirty(f);
    ifs_free(f);
}

EXPORT_SYMBOL(iomap_dirty_folio);
EXPORT_SYMBOL(iomap_invalidate_folio);
EXPORT_SYMBOL(iomap_is_partially_uptodate);
EXPORT_SYMBOL(iomap_release_folio);

}  // namespace orvek
