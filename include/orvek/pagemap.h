// The page cache of a file's mapping: folio flags and references as the
// cache uses them, insertion, removal and replacement of folios, lock-free
// lookups, and the folio lock with the other wait bits.
//
// Lookup protocol: look up under RCU, take a reference only if the count is
// not zero, re-check the slot; after locking a folio, re-check that its
// mapping is still the mapping (truncation may have removed it meanwhile).
#pragma once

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

// ---- Folios as the page cache sees them (one page each) -------------------------

inline page* folio_page(folio* f, unsigned long) { return &f->pg; }
inline unsigned long* folio_flags(folio* f) { return &f->pg.flags; }
inline bool folio_test_flag(const folio* f, unsigned bit)
{
    return __atomic_load_n(&f->pg.flags, __ATOMIC_ACQUIRE) & (1ul << bit);
}
inline void folio_set_flag(folio* f, unsigned bit) { __atomic_fetch_or(&f->pg.flags, 1ul << bit, __ATOMIC_SEQ_CST); }
inline void folio_clear_flag(folio* f, unsigned bit)
{
    __atomic_fetch_and(&f->pg.flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
// Atomic test-and-set and test-and-clear: the old value of the bit.
inline bool folio_test_set_flag(folio* f, unsigned bit)
{
    return __atomic_fetch_or(&f->pg.flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}
inline bool folio_test_clear_flag(folio* f, unsigned bit)
{
    return __atomic_fetch_and(&f->pg.flags, ~(1ul << bit), __ATOMIC_SEQ_CST) & (1ul << bit);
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
inline int folio_mapcount(const folio* f) { return atomic_read(&f->pg._mapcount) + 1; }
inline bool folio_mapped(const folio* f) { return folio_mapcount(f) > 0; }

// ---- Mappings ------------------------------------------------------------------------

inline void mapping_set_exiting(address_space* m) { __atomic_fetch_or(&m->flags, 1ul << AS_EXITING, __ATOMIC_SEQ_CST); }
inline bool mapping_exiting(const address_space* m) { return m->flags & (1ul << AS_EXITING); }
inline bool mapping_release_always(const address_space* m) { return m->flags & (1ul << AS_RELEASE_ALWAYS); }
inline gfp_t mapping_gfp_mask(const address_space* m) { return m->gfp_mask; }

// Lookup flags of __filemap_get_folio.
constexpr unsigned FGP_ACCESSED = 0x01;
constexpr unsigned FGP_LOCK = 0x02;
constexpr unsigned FGP_CREAT = 0x04;
constexpr unsigned FGP_WRITE = 0x08;
constexpr unsigned FGP_NOFS = 0x10;
constexpr unsigned FGP_NOWAIT = 0x20;
constexpr unsigned FGP_FOR_MMAP = 0x40;
constexpr unsigned FGP_STABLE = 0x80;
constexpr unsigned FGP_WRITEBEGIN = FGP_LOCK | FGP_CREAT | FGP_WRITE | FGP_STABLE;

// The reclaim-related allocation bits that index-node allocations keep.
constexpr gfp_t GFP_RECLAIM_MASK{0xbece0};

// Marks of the index.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = XA_MARK_0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = XA_MARK_1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = XA_MARK_2;

// The unfairness budget of the folio lock ("page_lock_unfairness").
extern int sysctl_page_lock_unfairness;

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

// The LRU lists of the node (mm/swap.cpp) and services of later page-cache
// layers (mm/filemap_interim.cpp stands in for the rest).
void folio_add_lru(folio* f);
void folio_mark_accessed(folio* f);
void folio_wait_stable(folio* f);
void folio_wait_writeback(folio* f);
void workingset_refault(folio* f, void* shadow);
bool __folio_end_writeback(folio* f);
void folio_rotate_reclaimable(folio* f);
void folio_account_cleaned(folio* f);
bool mapping_can_writeback(address_space* mapping);
bool try_to_free_buffers(folio* f);
void page_writeback_init();

// Drops every folio of a mapping whose inode is being evicted.
void truncate_inode_pages_final(address_space* mapping);
// Drops the clean, unmapped folios of the index range: the number dropped.
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
ORVEK_C_END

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
