// The node's LRU lists: adding folios through the per-CPU batches, the move
// requests between the lists, the release paths that take a folio off its
// list when its last reference goes, the reclaim cost counters, and the
// dirty mark a zap passes on (the accessed mark and the add of a page-cache
// folio are declared with the page cache, <orvek/pagemap.h>).
#pragma once

#include <orvek/compiler.h>
#include <orvek/mmzone.h>

namespace orvek {

struct folio;
struct folio_batch;
struct list_head;
struct mm_struct;
struct page;
struct vm_area_struct;

// The node's one LRU vector (one node, no memory groups).
lruvec* folio_lruvec(folio* f);
// The list a folio belongs on, from its flags.
lru_list folio_lru_list(folio* f);
// Pages in a folio: 1, or 2^order for a large folio.
long folio_lru_pages(folio* f);

// The swap read-around cluster ("page-cluster"); nothing reads it without swap.
extern int page_cluster;
// The reclaim swap preference ("swappiness", 0 .. 200): without swap,
// reclaim scans with a preference of 0 whatever its value.
extern int vm_swappiness;

ORVEK_C_BEGIN
void folio_add_lru_vma(folio* f, vm_area_struct* vma);
void folio_activate(folio* f);
void folio_deactivate(folio* f);
void deactivate_file_folio(folio* f);
void folio_mark_lazyfree(folio* f);
void lru_add_drain();
void lru_add_drain_all();
void lru_add_drain_cpu_zone(zone* z);
// Applies move to every folio of the batch under the LRU lock, then releases
// the batch.
void folio_batch_move_lru(folio_batch* fbatch, void (*move)(lruvec*, folio*));
// Drops one reference from each entry (its two low bits are ignored; a tail
// page stands for its folio); those reaching zero are freed.
void release_pages(page** pages, int nr);
// Frees a folio whose reference count has reached zero.
void __folio_put(folio* f);
// Drops one reference from each folio linked through its LRU link; the list
// is empty afterwards.
void put_pages_list(list_head* pages);
void lru_note_cost(lruvec* lv, bool file, unsigned int nr_io, unsigned int nr_rotated);
void lru_note_cost_refault(folio* f);
void swap_setup();
// The generation LRU's list of address spaces: an mm joins it at creation
// and leaves when its last user goes.
void lru_gen_add_mm(mm_struct* mm);
void lru_gen_del_mm(mm_struct* mm);
bool set_page_dirty(page* pg);
ORVEK_C_END

}  // namespace orvek
