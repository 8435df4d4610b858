// Page migration: moving the contents of isolated folios into new folios
// while every user mapping, page-cache slot and private word follows them,
// and the driver-owned movable pages that take part through their own
// operation table.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>

namespace orvek {

struct address_space;
struct list_head;
struct vm_area_struct;

// How much a migration may wait.
enum migrate_mode : int {
    MIGRATE_ASYNC = 0,         // no waiting for locks or writeback
    MIGRATE_SYNC_LIGHT = 1,    // waits for locks of up-to-date folios, never for writeback
    MIGRATE_SYNC = 2,          // waits for locks and writeback, may start writeback
    MIGRATE_SYNC_NO_COPY = 3,  // as sync; the caller copies the contents
};

// Why folios are moved.
enum migrate_reason : int {
    MR_COMPACTION = 0,
    MR_MEMORY_FAILURE = 1,
    MR_MEMORY_HOTPLUG = 2,
    MR_SYSCALL = 3,
    MR_MEMPOLICY_MBIND = 4,
    MR_NUMA_MISPLACED = 5,
    MR_CONTIG_RANGE = 6,
    MR_LONGTERM_PIN = 7,
    MR_DEMOTION = 8,
    MR_TYPES = 9,
};
extern const char* const migrate_reason_names[MR_TYPES];

// Step results besides 0 and the negative errors: the source is unmapped
// and waits for the move phase.
constexpr int MIGRATEPAGE_SUCCESS = 0;
constexpr int MIGRATEPAGE_UNMAP = 1;

// Pages moved per batch: one TLB flush covers the unmapping of them all.
constexpr unsigned NR_MAX_BATCHED_MIGRATION = 512;

// The private argument of alloc_migration_target.
struct migration_target_control {
    int nid;       // preferred node, -1 for the source's
    void* nmask;   // allowed nodes, or null
    gfp_t gfp_mask;
};

// The operations of a driver-owned movable page, reached through its
// tagged mapping word.
struct movable_operations {
    bool (*isolate_page)(page* pg, int mode);
    int (*migrate_page)(page* dst, page* src, int mode);
    void (*putback_page)(page* pg);
};

// Allocates the target of a source, and gives back a target not used.
using new_folio_t = folio* (*)(folio* src, unsigned long priv);
using free_folio_t = void (*)(folio* dst, unsigned long priv);

// The tag value 2 marks a movable page; with a table behind it the page
// can still be moved.
inline bool __PageMovable(const page* pg)
{
    return (reinterpret_cast<unsigned long>(pg->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}
inline bool PageMovable(const page* pg)
{
    unsigned long m = reinterpret_cast<unsigned long>(pg->mapping);
    return (m & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE && (m & ~PAGE_MAPPING_FLAGS) != 0;
}
inline const movable_operations* page_movable_ops(const page* pg)
{
    return reinterpret_cast<const movable_operations*>(reinterpret_cast<unsigned long>(pg->mapping) &
                                                       ~PAGE_MAPPING_FLAGS);
}
inline void __SetPageMovable(page* pg, const movable_operations* ops)
{
    pg->mapping = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(ops) | PAGE_MAPPING_MOVABLE);
}
inline void __ClearPageMovable(page* pg) { pg->mapping = reinterpret_cast<void*>(PAGE_MAPPING_MOVABLE); }
// A movable page taken out for migration (the reclaim bit, unused by such
// pages otherwise).
inline bool PageIsolated(const page* pg) { return page_flag(pg, PG_reclaim); }
inline void SetPageIsolated(page* pg) { set_page_flag(pg, PG_reclaim); }
inline void ClearPageIsolated(page* pg) { clear_page_flag(pg, PG_reclaim); }

ORVEK_C_BEGIN
// Moves the isolated folios of `from`: 0 when all moved, else the number
// that did not, or -ENOMEM when targets ran out (the run stops at once).
// Folios that did not move stay on `from` for the caller to put back;
// moved sources are freed. *nr_succeeded (may be null) gets the pages moved.
int migrate_pages(list_head* from, new_folio_t get_new_folio, free_folio_t put_new_folio, unsigned long priv,
                  int mode, int reason, unsigned int* nr_succeeded);
// Returns isolated folios to their LRU lists or their drivers.
void putback_movable_pages(list_head* l);
// Isolates a driver-owned movable page: true when it is now isolated.
bool isolate_movable_page(page* pg, int mode);
// A target for a source, as a migration_target_control (priv) asks.
folio* alloc_migration_target(folio* src, unsigned long priv);
// The migrations a mapping's operations choose from; each returns 0,
// -EAGAIN (try again) or another error.
int migrate_folio(address_space* mapping, folio* dst, folio* src, int mode);
int migrate_folio_extra(address_space* mapping, folio* dst, folio* src, int mode, int extra_count);
int filemap_migrate_folio(address_space* mapping, folio* dst, folio* src, int mode);
// For folios with buffer records: the buffers move to the destination; the
// norefs form refuses while any buffer is referenced.
int buffer_migrate_folio(address_space* mapping, folio* dst, folio* src, int mode);
int buffer_migrate_folio_norefs(address_space* mapping, folio* dst, folio* src, int mode);
// Moves the index, mapping word and page-cache slot: 0 or -EAGAIN when the
// source has references beyond the expected ones.
int folio_migrate_mapping(address_space* mapping, folio* dst, folio* src, int extra_count);
void folio_migrate_flags(folio* dst, folio* src);
void folio_migrate_copy(folio* dst, folio* src);
// Reverse-map walk callback: the migration entries of old in vma become
// entries for f. arg is the old folio.
bool remove_migration_pte(folio* f, vm_area_struct* vma, unsigned long addr, void* old);
// Turns the migration entries of src back into entries of dst.
void remove_migration_ptes(folio* src, folio* dst, bool locked);
void migrate_folio_done(folio* src, int reason);
ORVEK_C_END

}  // namespace orvek
