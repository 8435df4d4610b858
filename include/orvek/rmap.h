// Anonymous reverse mapping: the anon_vma shared by every VMA that may hold
// copies of the same anonymous pages (a VMA, its splits, its fork children),
// the chain records that link VMAs to their anon_vmas, and the map counts a
// page keeps of its mappings.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/types.h>

namespace orvek {

struct vm_area_struct;

// To lock an anon_vma is to lock its root's rwsem; child_count and
// active_vma_count are guarded by that lock.
struct anon_vma {
    anon_vma* root;          // the root of the family; a root points to itself
    rwsem rwsem_;            // only the root's is ever taken
    atomic_t refcount;       // creator, children, folio look-ups
    unsigned long child_count;       // anon_vmas whose parent this is, plus one self-link for a root
    unsigned long active_vma_count;  // VMAs whose anon_vma this is
    anon_vma* parent;        // the anon_vma this one was forked from
    rb_root_cached tree;     // chain records by their VMA's page-offset interval
};

// One (VMA, anon_vma) link.
struct anon_vma_chain {
    vm_area_struct* vma;
    struct anon_vma* anon_vma;
    list_head vma_list_link;  // in the VMA's anon_vma_chain list, newest first
    rb_node node;             // in anon_vma's tree
    unsigned long subtree_last;
};

struct mem_cgroup;

// A walk over every VMA that maps a folio. rmap_one returns false to stop
// the walk; done, when given, returns true once nothing is left to do;
// anon_lock, when given, locks the folio's anon_vma in place of the default
// (and may return null to skip the walk); invalid_vma returns true for VMAs
// to skip. With try_lock the walk gives up instead of sleeping on a lock and
// sets contended.
struct rmap_walk_control {
    void* arg;
    bool try_lock;
    bool contended;
    bool (*rmap_one)(folio* f, vm_area_struct* vma, unsigned long address, void* arg);
    bool (*done)(folio* f);
    struct anon_vma* (*anon_lock)(folio* f, rmap_walk_control* rwc);
    bool (*invalid_vma)(vm_area_struct* vma, void* arg);
};

// What folio_referenced collects: the mappings still to visit, the number
// found young and the flags of their VMAs.
struct folio_referenced_arg {
    int mapcount;
    int referenced;
    unsigned long vm_flags;
    mem_cgroup* cgroup;
};

// Flags of try_to_unmap and try_to_migrate.
constexpr unsigned TTU_SPLIT_HUGE_PMD = 0x4;
constexpr unsigned TTU_IGNORE_MLOCK = 0x8;
constexpr unsigned TTU_SYNC = 0x10;
constexpr unsigned TTU_BATCH_FLUSH = 0x40;
constexpr unsigned TTU_RMAP_LOCKED = 0x80;

// Flags of page_add_anon_rmap.
constexpr unsigned RMAP_EXCLUSIVE = 0x1;
constexpr unsigned RMAP_COMPOUND = 0x2;

inline void anon_vma_lock_write(anon_vma* av) { down_write(&av->root->rwsem_); }
inline void anon_vma_unlock_write(anon_vma* av) { up_write(&av->root->rwsem_); }
inline void anon_vma_lock_read(anon_vma* av) { down_read(&av->root->rwsem_); }
inline void anon_vma_unlock_read(anon_vma* av) { up_read(&av->root->rwsem_); }

ORVEK_C_BEGIN
// The caches, at start-up (panic on failure).
void anon_vma_init();
// Gives a VMA its anon_vma: 0 or -ENOMEM. The caller holds the mapping
// lock; anon_vma_prepare is the form to call.
int __anon_vma_prepare(vm_area_struct* vma);
// Links dst to every anon_vma of src: 0 or -ENOMEM (dst then has none).
int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src);
// Fork's version: the child gets a fresh anon_vma below the parent's
// unless an orphaned one can be reused. 0 or -ENOMEM.
int anon_vma_fork(vm_area_struct* vma, vm_area_struct* parent_vma);
// Detaches a VMA from all its anon_vmas.
void unlink_anon_vmas(vm_area_struct* vma);
// Frees an anon_vma whose last reference was dropped.
void __put_anon_vma(anon_vma* av);
anon_vma* find_mergeable_anon_vma(vm_area_struct* vma);
anon_vma* folio_get_anon_vma(folio* f);
anon_vma* folio_lock_anon_vma_read(folio* f, rmap_walk_control* rwc);
void page_move_anon_rmap(page* pg, vm_area_struct* vma);
// Recording and removing a mapping: vma is the VMA the page is mapped in or
// leaves, never null. Mapping a small folio in a VM_LOCKED VMA locks it and
// removing it unlocks it (the locking itself waits in the CPU's mlock
// batch); a new anonymous folio is locked when it joins the LRU instead.
void page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, unsigned flags);
void folio_add_new_anon_rmap(folio* f, vm_area_struct* vma, unsigned long address);
void folio_add_file_rmap_range(folio* f, page* pg, unsigned int nr, vm_area_struct* vma, bool compound);
void page_add_file_rmap(page* pg, vm_area_struct* vma, bool compound);
void page_remove_rmap(page* pg, vm_area_struct* vma, bool compound);
int folio_total_mapcount(folio* f);
bool folio_not_mapped(folio* f);
// The anon_vma interval tree of chain records.
void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root_cached* root);
void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root_cached* root);
anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root_cached* root, unsigned long first, unsigned long last);
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first, unsigned long last);

// ---- Walks over the mappings of a folio ----
// Visits the VMAs mapping the folio, taking the anon_vma or i_mmap lock for
// reading (or giving up under try_lock); the _locked form expects the caller
// to hold it. The walk may sleep between VMAs unless try_lock is set.
void rmap_walk(folio* f, rmap_walk_control* rwc);
void rmap_walk_locked(folio* f, rmap_walk_control* rwc);
void rmap_walk_anon(folio* f, rmap_walk_control* rwc, bool locked);
void rmap_walk_file(folio* f, rmap_walk_control* rwc, bool locked);
// Clears the young bits of the folio's PTEs: the number of mappings found
// young, or -1 when a lock was contended. *vm_flags collects the flags of
// those VMAs, and VM_LOCKED when a locked VMA maps the folio (the walk stops
// there). The cgroup is ignored.
int folio_referenced(folio* f, int is_locked, mem_cgroup* memcg, unsigned long* vm_flags);
// Write-protects and cleans the folio's PTEs in shared VMAs; the folio is
// locked by the caller. Returns the number of PTEs changed.
int folio_mkclean(folio* f);
// Removes the folio's mappings (reclaim); the folio stays mapped where a
// locked VMA or a written lazily freed page keeps it.
void try_to_unmap(folio* f, unsigned flags);
// Replaces the folio's mappings by migration entries (page migration).
void try_to_migrate(folio* f, unsigned flags);
ORVEK_C_END

// A VMA that has its anon_vma keeps it while the mapping lock is held, so
// only the first anonymous page of a VMA takes the full step.
[[nodiscard]] inline int anon_vma_prepare(vm_area_struct* vma)
{
    if (likely(READ_ONCE(vma->anon_vma)))
        return 0;
    return __anon_vma_prepare(vma);
}

inline void get_anon_vma(anon_vma* av) { atomic_inc(&av->refcount); }
inline void put_anon_vma(anon_vma* av)
{
    if (atomic_dec_and_test(&av->refcount))
        __put_anon_vma(av);
}


// Map counts start at -1 (unmapped).
inline int page_mapcount(const page* pg) { return atomic_read(&pg->_mapcount) + 1; }
inline bool page_mapped(const page* pg) { return atomic_read(&pg->_mapcount) >= 0; }
// Anonymous folios keep their anon_vma in mapping with bit 0 set.
inline bool folio_test_anon(const folio* f)
{
    return (reinterpret_cast<unsigned long>(f->pg.mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON;
}
inline bool PageAnon(page* pg) { return folio_test_anon(reinterpret_cast<folio*>(compound_head(pg))); }
inline anon_vma* folio_anon_vma(const folio* f)
{
    if (!folio_test_anon(f))
        return nullptr;
    return reinterpret_cast<anon_vma*>(reinterpret_cast<unsigned long>(f->pg.mapping) - PAGE_MAPPING_ANON);
}
// The page is the only mapping owner's (cleared when fork shares it).
constexpr unsigned PG_anon_exclusive = PG_mappedtodisk;
inline bool PageAnonExclusive(const page* pg) { return page_flag(pg, PG_anon_exclusive); }
inline void SetPageAnonExclusive(page* pg) { set_page_flag(pg, PG_anon_exclusive); }
inline void ClearPageAnonExclusive(page* pg) { clear_page_flag(pg, PG_anon_exclusive); }

}  // namespace orvek
