// What the iomap files share among themselves: the per-folio block state and
// the range helpers of the read and write paths.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bio.h>
#include <orvek/fs.h>
#include <orvek/fs_iomap.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>

namespace orvek {

// The block state of a folio with more than one block, hung on the folio's
// private pointer (holding a folio reference). Bit i of state: block i is
// up to date; bit n + i: block i is dirty (n = blocks in the folio). The
// bits change with local interrupts disabled (read and write completions
// run in block completion context); the pending counters are atomics for
// the same reason.
struct iomap_folio_state {
    atomic_t read_bytes_pending;
    atomic_t write_bytes_pending;
    unsigned long state[];
};

// Folios are one page each.
inline s64 iomap_folio_pos(const folio* f) { return s64(folio_index(f)) << PAGE_SHIFT; }
inline unsigned iomap_block_size(const inode* ino) { return 1u << ino->i_blkbits; }
inline unsigned iomap_folio_blocks(const inode* ino) { return unsigned(PAGE_SIZE) >> ino->i_blkbits; }

inline iomap_folio_state* ifs_of(const folio* f)
{
    return folio_test_private(f) ? reinterpret_cast<iomap_folio_state*>(f->pg.private_) : nullptr;
}

// The folio's state, a new one, or none (one-block folio, or no memory
// under IOMAP_NOWAIT).
iomap_folio_state* ifs_alloc(inode* ino, folio* f, unsigned flags);
void ifs_free(folio* f);
void iomap_set_range_uptodate(folio* f, size_t off, size_t len);
void ifs_set_range_dirty(folio* f, iomap_folio_state* ifs, size_t off, size_t len);
void ifs_clear_range_dirty(folio* f, iomap_folio_state* ifs, size_t off, size_t len);
bool ifs_block_is_uptodate(const iomap_folio_state* ifs, unsigned block);
bool ifs_block_is_dirty(const folio* f, const iomap_folio_state* ifs, unsigned block);

// Narrows [*pos, *pos + length) inside folio f to the first run of blocks
// that are not up to date and lie at or below the block holding the last
// byte of the file: *pos moves past leading up-to-date blocks, *poff and
// *plen give the run in the folio.
void iomap_adjust_read_range(inode* ino, folio* f, s64* pos, s64 length, size_t* poff, size_t* plen);
// Copies the inline data of the step's source mapping into folio f.
int iomap_read_inline_data(const struct iomap_iter* iter, folio* f);
// A block that is never read from storage: zeroed instead.
bool iomap_block_needs_zeroing(const struct iomap_iter* iter, s64 pos);

// Reads [pos, pos + len) of folio f from the step's source mapping with one
// bio and waits: 0 or the read error.
int iomap_read_folio_range(const struct iomap_iter* iter, folio* f, s64 pos, size_t len);

// Mappings flagged IOMAP_F_BUFFER_HEAD go through the buffer-head write
// preparation and completion of their folio.
int iomap_bh_write_begin(folio* f, s64 pos, size_t len, const struct iomap* m);
size_t iomap_bh_write_end(inode* ino, s64 pos, size_t len, size_t copied, folio* f);
void iomap_bh_commit_write(folio* f, size_t from, size_t to);

// Calls fn(folio, offset in folio, length) for each folio piece of the
// bio's segments, in order (a segment may span physically contiguous
// pages, which are separate folios).
template <typename Fn>
void iomap_for_each_folio_segment(bio* b, Fn fn)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        const bvec& bv = b->io_vec[i];
        page* pg = bv.bv_page + bv.bv_offset / PAGE_SIZE;
        size_t off = bv.bv_offset & (PAGE_SIZE - 1);
        size_t left = bv.bv_len;
        while (left) {
            size_t len = PAGE_SIZE - off < left ? PAGE_SIZE - off : left;
            fn(page_folio(pg), off, len);
            left -= len;
            off = 0;
            pg++;
        }
    }
}

// Records a write-out failure where every watcher finds it: the mapping's
// error sequence, its superblock's, and its ENOSPC or EIO flag.
void iomap_set_mapping_error(address_space* mapping, int error);

// Folio flag helpers of the iomap paths.
inline void iomap_folio_mark_uptodate(folio* f) { folio_set_flag(f, PG_uptodate); }
void iomap_zero_folio_range(folio* f, size_t off, size_t len);

}  // namespace orvek
