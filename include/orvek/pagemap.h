// The page cache of a file's mapping: folio flags and references as the
// cache uses them, insertion, removal and replacement of folios, lock-free
// lookups, and the folio lock with the other wait bits.
//
// Lookup protocol: look up under RCU, take a reference only if the count is
// not zero, re-check the slot; after locking a folio, re-check that its
// mapping is still the mapping (truncation may have removed it meanwhile).
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/pagevec.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct address_space;
struct vm_area_struct;
struct vm_fault;
struct vm_operations_struct;
using vm_fault_t = unsigned int;

// ---- Folios as the page cache sees them (one page each) -------------------------

inline page* folio_page(folio* f, unsigned long) { return &f->pg; }
inline unsigned long* folio_flags(folio* f) { return &f->pg.flags; }
inline bool folio_test_flag(const folio* f, unsigned bit)
{
    return smp_load_acquire(&f->pg.flags) & (1ul << bit);
}
inline void folio_set_flag(folio* f, unsigned bit) { fetch_or(&f->pg.flags, 1ul << bit); }
inline void folio_clear_flag(folio* f, unsigned bit)
{
    fetch_andnot(&f->pg.flags, 1ul << bit);
}
// Sets and clears a flag of a page's folio, atomically.
inline void page_set_flag(page* pg, unsigned bit) { folio_set_flag(page_folio(pg), bit); }
inline void page_clear_flag(page* pg, unsigned bit) { folio_clear_flag(page_folio(pg), bit); }
// Marks the folio's data cache as not clean: the platform cleans it before
// the memory is next executed. dcache_page_flush does it for the folio a
// page belongs to; no cache operation happens at once.
inline void flush_dcache_folio(folio* f) { folio_clear_flag(f, PG_dcache_clean); }
inline void dcache_page_flush(page* pg) { flush_dcache_folio(page_folio(pg)); }
// Atomic test-and-set and test-and-clear: the old value of the bit.
inline bool folio_test_set_flag(folio* f, unsigned bit)
{
    return fetch_or(&f->pg.flags, 1ul << bit) & (1ul << bit);
}
inline bool folio_test_clear_flag(folio* f, unsigned bit)
{
    return fetch_andnot(&f->pg.flags, 1ul << bit) & (1ul << bit);
}
inline bool folio_test_locked(const folio* f) { return folio_test_flag(f, PG_locked); }
inline bool folio_test_writeback(const folio* f) { return folio_test_flag(f, PG_writeback); }
inline bool folio_test_uptodate(const folio* f) { return folio_test_flag(f, PG_uptodate); }
inline bool folio_test_dirty(const folio* f) { return folio_test_flag(f, PG_dirty); }
inline bool folio_test_active(const folio* f) { return folio_test_flag(f, PG_active); }
inline bool folio_test_private(const folio* f) { return folio_test_flag(f, PG_private); }
inline bool folio_test_private_2(const folio* f) { return folio_test_flag(f, PG_private_2); }
inline bool folio_test_swapbacked(const folio* f) { return folio_test_flag(f, PG_swapbacked); }
inline bool folio_test_referenced(const folio* f) { return folio_test_flag(f, PG_referenced); }
inline bool folio_test_waiters(const folio* f) { return folio_test_flag(f, PG_waiters); }
inline bool folio_trylock(folio* f) { return !folio_test_set_flag(f, PG_locked); }

inline int folio_ref_count(const folio* f) { return atomic_read(&f->pg._refcount); }
inline void folio_ref_add(folio* f, int n) { atomic_add(n, &f->pg._refcount); }
inline void folio_get(folio* f) { folio_ref_add(f, 1); }
// Hangs data on the folio's private word and marks it private, with a
// reference held for it.
inline void folio_attach_private(folio* f, void* data)
{
    folio_get(f);
    f->pg.private_ = reinterpret_cast<unsigned long>(data);
    folio_set_flag(f, PG_private);
}
// A reference unless the folio is being freed (count zero).
inline bool folio_try_get(folio* f)
{
    int c = atomic_read(&f->pg._refcount);
    while (c) {
        int old = atomic_cmpxchg(&f->pg._refcount, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}
inline void folio_put(folio* f) { put_page(&f->pg); }
inline void folio_put_refs(folio* f, int refs)
{
    while (refs--)
        folio_put(f);
}
inline address_space* folio_mapping_raw(const folio* f) { return static_cast<address_space*>(f->pg.mapping); }
inline unsigned long folio_index(const folio* f) { return f->pg.index; }
inline long folio_nr_pages(const folio*) { return 1; }
inline bool folio_test_large(const folio* f) { return page_flag(&f->pg, PG_head); }
// The file offset of the folio's first byte, and its size in bytes.
inline loff_t folio_pos(const folio* f) { return loff_t(folio_index(f)) << PAGE_SHIFT; }
inline size_t folio_size(const folio* f) { return PAGE_SIZE * size_t(folio_nr_pages(f)); }
inline int folio_mapcount(const folio* f) { return atomic_read(&f->pg._mapcount) + 1; }
inline bool folio_mapped(const folio* f) { return folio_mapcount(f) > 0; }

// ---- Mappings ------------------------------------------------------------------------

// With 4 KiB pages a 32-bit page index reaches 2^44 bytes of a file. The
// index of a byte offset puts offsets beyond that at the last index (which
// no page of a file can have) rather than folding them onto low pages.
constexpr loff_t PAGECACHE_BYTES = loff_t(0x100000000ll) << PAGE_SHIFT;
inline unsigned long pagecache_index(loff_t pos)
{
    return pos >= PAGECACHE_BYTES ? ~0ul : static_cast<unsigned long>(pos >> PAGE_SHIFT);
}

inline void mapping_set_exiting(address_space* m) { fetch_or(&m->flags, 1ul << MAPPING_EXITING); }
inline bool mapping_exiting(const address_space* m) { return m->flags & (1ul << MAPPING_EXITING); }
inline bool mapping_release_always(const address_space* m) { return m->flags & (1ul << MAPPING_RELEASE_ALWAYS); }
inline gfp_t mapping_gfp_mask(const address_space* m) { return m->gfp_mask; }

// Lookup flags of __filemap_get_folio.
constexpr unsigned GET_ACCESSED = 0x01;
constexpr unsigned GET_LOCK = 0x02;
constexpr unsigned GET_CREATE = 0x04;
constexpr unsigned GET_WRITE = 0x08;
constexpr unsigned GET_NOFS = 0x10;
constexpr unsigned GET_NOWAIT = 0x20;
constexpr unsigned GET_FOR_MMAP = 0x40;
constexpr unsigned GET_STABLE = 0x80;
constexpr unsigned GET_WRITEBEGIN = GET_LOCK | GET_CREATE | GET_WRITE | GET_STABLE;

// The reclaim-related allocation bits that index-node allocations keep.
constexpr gfp_t GFP_RECLAIM_MASK{0xbece0};

// Marks of the index.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = XA_MARK_0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = XA_MARK_1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = XA_MARK_2;

// The unfairness budget of the folio lock ("page_lock_unfairness").
extern int sysctl_page_lock_unfairness;

// One sleeper on a folio's wait bit: the folio, the bit and the entry queued
// on the folio's wait head. A caller of an asynchronous wait supplies its
// own wake function in the entry.
struct folio_wait_entry {
    struct folio* folio;
    int bit_nr;
    wait_entry wait;
};

// ---- Readahead ---------------------------------------------------------------------

// One readahead request as the file system's readahead operation sees it.
// The folios of [index, index + nr_pages) are in the cache, locked, each
// holding the reference of its allocation until it is handed out; the file
// system takes them in index order with readahead_folio and unlocks each
// when its read completes (marking it up to date on success).
struct readahead_control {
    file* file_;               // may be null
    address_space* mapping;
    file_ra_state* ra_state;   // may be null
    unsigned long index;       // first page not yet handed out
    unsigned int nr_pages;     // pages added and not yet handed out
    unsigned int batch_count;  // pages of the folio last handed out
    bool workingset;           // an added folio was a working-set refault
    unsigned long pflags;      // unused
};

// A request on file f (may be null) of mapping m for pages from index.
inline readahead_control readahead_request(file* f, address_space* m, file_ra_state* ra, unsigned long index)
{
    return readahead_control{f, m, ra, index, 0, 0, false, 0};
}

// Request flags of readahead folios: the mapping's, without retrying or
// warning, since readahead is only a hint.
inline gfp_t readahead_gfp_mask(const address_space* m) { return m->gfp_mask | __GFP_NORETRY | __GFP_NOWARN; }

// The readahead marker: the reclaim bit of a folio not under writeback.
inline bool folio_test_readahead(const folio* f) { return folio_test_flag(f, PG_reclaim); }
inline void folio_set_readahead(folio* f) { folio_set_flag(f, PG_reclaim); }
inline void folio_clear_readahead(folio* f) { folio_clear_flag(f, PG_reclaim); }

inline loff_t readahead_pos(const readahead_control* rac) { return loff_t(rac->index) * PAGE_SIZE; }
inline size_t readahead_length(const readahead_control* rac) { return size_t(rac->nr_pages) * PAGE_SIZE; }
inline unsigned long readahead_index(const readahead_control* rac) { return rac->index; }
inline unsigned int readahead_count(const readahead_control* rac) { return rac->nr_pages; }
inline size_t readahead_batch_length(const readahead_control* rac) { return size_t(rac->batch_count) * PAGE_SIZE; }

// A positive result of a file system's folio operation (never returned to a
// system call): the folio left the mapping meanwhile and is looked up again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;

// The file system's read of one locked folio (a mapping's read_folio).
using filler_t = int (*)(file* f, folio* fo);

struct pipe_info;
struct writeback_control;

// The whence values of seeking for data and holes.
#pragma push_macro("SEEK_DATA")
#undef SEEK_DATA
#pragma push_macro("SEEK_HOLE")
#undef SEEK_HOLE
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;
#pragma pop_macro("SEEK_HOLE")
#pragma pop_macro("SEEK_DATA")

ORVEK_C_BEGIN
// ---- Insertion and removal (the folio locked unless stated) ----------------------------
int __filemap_add_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp, void** shadowp);
int filemap_add_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp);
void filemap_remove_folio(folio* f);
// With the index lock held (interrupts off).
void __filemap_remove_folio(folio* f, void* shadow);
void delete_from_page_cache_batch(address_space* mapping, folio_batch* fbatch);
void replace_page_cache_folio(folio* old_folio, folio* new_folio);
void filemap_free_folio(address_space* mapping, folio* f);
bool filemap_release_folio(folio* f, gfp_t gfp);
folio* filemap_alloc_folio(gfp_t gfp, unsigned order);

// ---- Lookups (lock-free; returned folios are referenced) ----------------------------------
void* filemap_get_entry(address_space* mapping, unsigned long index);
folio* __filemap_get_folio(address_space* mapping, unsigned long index, unsigned fgp_flags, gfp_t gfp);
unsigned find_get_entries(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch,
                          unsigned long* indices);
unsigned find_lock_entries(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch,
                           unsigned long* indices);
unsigned filemap_get_folios(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch);
unsigned filemap_get_folios_contig(address_space* mapping, unsigned long* start, unsigned long end,
                                   folio_batch* fbatch);
unsigned filemap_get_folios_tag(address_space* mapping, unsigned long* start, unsigned long end, xa_mark_t tag,
                                folio_batch* fbatch);
unsigned long page_cache_next_miss(address_space* mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_miss(address_space* mapping, unsigned long index, unsigned long max_scan);
page* pagecache_get_page(address_space* mapping, unsigned long index, unsigned fgp_flags, gfp_t gfp);
page* grab_cache_page_write_begin(address_space* mapping, unsigned long index);
int add_to_page_cache_lru(page* p, address_space* mapping, unsigned long index, gfp_t gfp);
void mark_page_accessed(page* p);
void wait_on_page_writeback(page* p);
void wait_for_stable_page(page* p);
address_space* page_mapping(page* p);
bool clear_page_dirty_for_io(page* p);
bool redirty_page_for_writepage(writeback_control* wbc, page* p);
// Dirties the page's folio in its own mapping, which keeps no buffers.
bool __set_page_dirty_nobuffers(page* p);
// Takes the page's folio off its LRU list; a tail page of a larger folio
// is refused (false) with a warning.
bool isolate_lru_page(page* p);

// ---- The folio lock and wait bits -----------------------------------------------------------
void __folio_lock(folio* f);
int __folio_lock_killable(folio* f);
void folio_unlock(folio* f);
void folio_wait_bit(folio* f, int bit_nr);
int folio_wait_bit_killable(folio* f, int bit_nr);
void folio_end_writeback(folio* f);
void folio_wait_private_2(folio* f);
int folio_wait_private_2_killable(folio* f);
void folio_end_private_2(folio* f);
void folio_add_wait_queue(folio* f, wait_entry* waiter);
void unlock_page(page* p);
void end_page_writeback(page* p);
// The wait head of a folio: one of 256, by address.
waitqueue_head* folio_waitqueue(folio* f);
// Queues for the unlock of the locked folio behind a migration entry, then
// releases the page-table lock the caller holds (the migration keeps the
// folio alive until it has taken that lock) and sleeps until the unlock.
void migration_entry_wait_on_locked(u32 entry, spinlock_t* ptl);

// With DROP behaviour: queue for the unlock, drop the caller's reference,
// then sleep in state until the lock bit clears; 0 or -EINTR.
int folio_put_wait_locked(folio* f, int state);

// ---- The read path (the results are bytes or negative errors) -----------------------------
// The read operation of most file systems: direct I/O when asked, then the
// buffered read through the cache.
ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter);
// Reads from the cache at the request's position into iter; returns the
// bytes read plus already_read, or the error when nothing was read.
ssize_t filemap_read(kiocb* iocb, iov_iter* iter, ssize_t already_read);
// At least one referenced folio at the request's position in the batch, the
// last of them up to date (or, unless need_uptodate, up to date over the
// bytes asked); else -EINTR, -EAGAIN, -EIOCBQUEUED, -ENOMEM, -EIO or the
// read operation's error.
int filemap_get_pages(kiocb* iocb, size_t count, folio_batch* fbatch, bool need_uptodate);
// Reads a locked folio with filler and waits for the read: 0, -EINTR, -EIO
// (and the file's readahead window quartered) or the filler's error.
int filemap_read_folio(file* f, filler_t filler, folio* fo);
// A referenced, up-to-date folio of the mapping at index, read synchronously
// with filler (the mapping's read_folio when null) if needed; an error
// pointer otherwise.
folio* read_cache_folio(address_space* mapping, unsigned long index, filler_t filler, file* f);
folio* mapping_read_folio_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
page* read_cache_page(address_space* mapping, unsigned long index, filler_t filler, file* f);
page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
// Moves cached bytes from *ppos into pipe slots without copying; the bytes
// moved (the position advanced by them) or the error when none were.
ssize_t filemap_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
size_t splice_folio_into_pipe(pipe_info* pipe, folio* fo, loff_t fpos, size_t size);
// Before a direct read: writes back and waits on the range it covers; with
// IOCB_NOWAIT, -EAGAIN when that would be needed.
int kiocb_write_and_wait(kiocb* iocb, size_t count);

// ---- Writing (mm/filemap_write.cpp; byte ranges are inclusive) -------------------------------
// The buffered write loop, a page per write_begin/write_end pair: the bytes
// written (the position advanced by them), or -EFAULT, -EINTR or the file
// system's error when nothing was.
ssize_t generic_perform_write(kiocb* iocb, iov_iter* from);
// The write without the inode lock or syncing (the caller holds the lock).
ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from);
// The write operation of most file systems: locked, checked, synced when
// the file or its mount asks for it.
ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from);
// The direct part of a write: bytes written, 0 to fall back to buffered
// writing, or an error.
ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from);
// Before a direct write: writes back and drops the cached pages of its
// range; 0, -EAGAIN (IOCB_NOWAIT), -EBUSY or a writeback error.
int kiocb_invalidate_pages(kiocb* iocb, size_t count);
// After a direct write of count bytes: drops the pages cached meanwhile.
void kiocb_invalidate_post_direct_write(kiocb* iocb, size_t count);
// Records -EIO for the file's mapping and warns that its cache is stale.
void dio_warn_stale_pagecache(file* f);

// Starts writeback of the byte range [start, end] (sync_mode as a writeback
// request's); 0 or an error. Nothing happens unless the mapping can write
// back and has a dirty folio.
int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end);
int filemap_fdatawrite(address_space* mapping);
// All of the file, without waiting for folios already under writeback.
int filemap_flush(address_space* mapping);
int filemap_fdatawrite_wbc(address_space* mapping, writeback_control* wbc);

// Waiting for writeback of a byte range, then reporting: the legacy error
// flags (cleared, or kept) or the file's error sample.
int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end);
int filemap_fdatawait_range_keep_errors(address_space* mapping, loff_t start, loff_t end);
int filemap_fdatawait_keep_errors(address_space* mapping);
int file_fdatawait_range(file* f, loff_t start, loff_t end);
// Writes back and waits on [start, end]: 0 at once when end < start.
int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end);
int file_write_and_wait_range(file* f, loff_t start, loff_t end);
// -EIO, -ENOSPC or 0 from the legacy flags, which it clears.
int filemap_check_errors(address_space* mapping);
// Records a writeback error in the mapping's error sequence.
void __filemap_set_wb_err(address_space* mapping, int err);
// The writeback error recorded since the file last looked, once; 0 if none.
int file_check_and_advance_wb_err(file* f);

// Whether any folio lies in the byte range [start, end].
bool filemap_range_has_page(address_space* mapping, loff_t start, loff_t end);
// Whether any folio of the byte range is dirty, locked or under writeback.
bool filemap_range_has_writeback(address_space* mapping, loff_t start, loff_t end);
// The next data (SEEK_DATA) or hole (SEEK_HOLE) at or after start below
// end, as the cache sees it; -ENXIO when there is none.
loff_t mapping_seek_hole_data(address_space* mapping, loff_t start, loff_t end, int whence);
// invalidate_lock of two mappings, in address order; either may be null,
// or both the same.
void filemap_invalidate_lock_two(address_space* mapping1, address_space* mapping2);
void filemap_invalidate_unlock_two(address_space* mapping1, address_space* mapping2);

// ---- Readahead ----------------------------------------------------------------------------
// Sets up the window of a file being opened on mapping (the other fields
// stay as the caller zeroed them).
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
// Readahead for a cache miss of req_count pages at the request's index.
void page_cache_sync_ra(readahead_control* rac, unsigned long req_count);
// Readahead for a reader that reached fo, which carries the marker.
void page_cache_async_ra(readahead_control* rac, folio* fo, unsigned long req_count);
// Reads the window (start, size, async_size) of ra; order is always 0.
void page_cache_ra_order(readahead_control* rac, file_ra_state* ra, unsigned order);
// Reads a fixed range of nr_to_read pages from the request's index, in
// chunks, without markers.
void force_page_cache_ra(readahead_control* rac, unsigned long nr_to_read);
// Allocates, inserts and reads nr_to_read pages from the request's index,
// the marker lookahead pages before the end; no end-of-file check.
void page_cache_ra_unbounded(readahead_control* rac, unsigned long nr_to_read, unsigned long lookahead_count);
// Submits the folios gathered in the request.
void read_pages(readahead_control* rac);
// Lets a file system widen the request it is handling to cover the bytes
// [new_start, new_start + new_len), as far as the pages are free to add.
void readahead_expand(readahead_control* rac, loff_t new_start, size_t new_len);
// Hands out the next folio of the request (locked), or null at its end.
folio* __readahead_folio(readahead_control* rac);

// The LRU lists of the node (mm/swap.cpp) and services of later page-cache
// layers (working-set detection in mm/workingset.cpp).
void folio_add_lru(folio* f);
void folio_mark_accessed(folio* f);
void workingset_refault(folio* f, void* shadow);
// The shadow entry a page-cache folio evicted by reclaim leaves behind.
void* workingset_eviction(folio* f, void* target);
void folio_rotate_reclaimable(folio* f);

// Writeback state of folios (mm/page-writeback_folio.cpp; the rest is in
// <orvek/writeback.h>).
// Waits until the folio is not under writeback.
void folio_wait_writeback(folio* f);
// Waits for writeback only when the mapping needs stable pages.
void folio_wait_stable(folio* f);
// Clears the writeback bit and mark, counting the pages written; true if
// the bit was set. folio_end_writeback calls it and wakes the waiters.
bool __folio_end_writeback(folio* f);
// Takes a dirty folio out of the dirty counters.
void folio_account_cleaned(folio* f);
// Whether the mapping's device writes its data back.
bool mapping_can_writeback(address_space* mapping);
// Records a write-out failure on the mapping: its error sequence, its
// superblock's, and the mapping's ENOSPC or EIO flag.
void mapping_set_error(address_space* mapping, int error);
bool try_to_free_buffers(folio* f);
// Set while buffer records take more than their share of memory; reclaim
// then releases them from the active lists too.
extern int buffer_heads_over_limit;
void page_writeback_init();

// ---- Truncation and invalidation ------------------------------------------------------
// Truncation waits for locks and writeback and never fails; the caller holds
// the inode lock (and invalidate_lock exclusively where the range must not
// be refilled).
//
// Removes the cached folios of the byte range [lstart, lend] (lend = -1: to
// the end); the partial pages at the edges are zeroed over the range.
void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space* mapping, loff_t lstart);
// At inode eviction: marks the mapping exiting and empties it.
void truncate_inode_pages_final(address_space* mapping);
// Unmaps (private copies too) and truncates the cache from newsize.
void truncate_pagecache(inode* ino, loff_t newsize);
// Sets i_size and brings the cache and the mappings in line with it.
void truncate_setsize(inode* ino, loff_t newsize);
// Punches the byte range [lstart, lend] out of the cache and the shared
// mappings (private copies stay).
void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend);
// After i_size grew from from to to: write-protects the page that straddles
// from, so that a write through a mapping beyond the old end faults.
void pagecache_isize_extended(inode* ino, loff_t from, loff_t to);
// Cleans and removes one locked folio: 0, or -EIO when it left the mapping.
int truncate_inode_folio(address_space* mapping, folio* f);
// Truncates [start, end] (bytes, end = -1: to the end) inside a locked folio
// at an edge of a range: zeroes that part, or removes it when it is whole.
bool truncate_inode_partial_folio(folio* f, loff_t start, loff_t end);
// The error_remove_page operation of regular files.
int generic_error_remove_page(address_space* mapping, page* p);
// Calls the mapping's invalidate_folio for the bytes [offset, offset + length).
void folio_invalidate(folio* f, size_t offset, size_t length);
// Removes a clean, locked folio that nobody else holds: its page count, or 0.
long mapping_evict_folio(address_space* mapping, folio* f);
// Drops the clean, unlocked, unmapped folios (and shadow entries) of the
// index range [start, end]: the number of entries removed; *nr_failed (may
// be null) counts the folios that stayed.
unsigned long mapping_try_invalidate(address_space* mapping, unsigned long start, unsigned long end,
                                     unsigned long* nr_failed);
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
// Strict invalidation of the index range [start, end]: unmaps, cleans dirty
// folios through clean_folio and removes everything; 0, -EBUSY when a folio
// stayed, or the first error of clean_folio.
int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(address_space* mapping);

// ---- File-mapping faults ----------------------------------------------------------------
// The fault operation of page-cache files: VM_FAULT_LOCKED with vmf->page
// locked and referenced, or VM_FAULT_SIGBUS, VM_FAULT_OOM, VM_FAULT_RETRY
// (the mapping lock then released unless RETRY_NOWAIT), with VM_FAULT_MAJOR
// after a miss.
vm_fault_t filemap_fault(vm_fault* vmf);
// Maps the cached, up-to-date, unlocked pages of [start_pgoff, end_pgoff]
// without sleeping: VM_FAULT_NOPAGE when the faulting address was mapped.
vm_fault_t filemap_map_pages(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff);
// Makes a shared page writable: VM_FAULT_LOCKED with the page locked and
// dirty, or VM_FAULT_NOPAGE when it was truncated.
vm_fault_t filemap_page_mkwrite(vm_fault* vmf);
// The mmap operation of page-cache files: 0, or -ENOEXEC without read_folio.
int generic_file_mmap(file* f, vm_area_struct* vma);
// The same, refusing with -EINVAL a shared mapping that may become writable.
int generic_file_readonly_mmap(file* f, vm_area_struct* vma);
// The operations generic_file_mmap installs.
extern const vm_operations_struct generic_file_vm_ops;
ORVEK_C_END

inline folio* readahead_folio(readahead_control* rac) { return __readahead_folio(rac); }

// Readahead for a miss at index, or at a folio carrying the marker.
inline void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* f, unsigned long index,
                                      unsigned long req_count)
{
    readahead_control rac = readahead_request(f, mapping, ra, index);
    page_cache_sync_ra(&rac, req_count);
}
inline void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* f, folio* fo,
                                       unsigned long index, unsigned long req_count)
{
    readahead_control rac = readahead_request(f, mapping, ra, index);
    page_cache_async_ra(&rac, fo, req_count);
}

inline void folio_lock(folio* f)
{
    if (!folio_trylock(f))
        __folio_lock(f);
}
inline int folio_lock_killable(folio* f)
{
    if (!folio_trylock(f))
        return __folio_lock_killable(f);
    return 0;
}

}  // namespace orvek
