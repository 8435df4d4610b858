// Anonymous reverse-map records: the anon_vma family of a VMA and its fork
// children, the chain records that link VMAs into the families' interval
// trees, and the map counts and statistics of mapped pages.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/panic.h>
#include <orvek/rcupdate.h>
#include <orvek/rmap.h>
#include <orvek/slab.h>
#include <orvek/vmstat.h>

#include "internal.h"
#include "interval_tree.h"
#include "vma_internal.h"

namespace orvek {

kmem_cache* anon_vma_cachep;
kmem_cache* anon_vma_chain_cachep;

namespace {

struct avc_itree_traits {
    static rb_node* node(anon_vma_chain* c) { return &c->node; }
    static anon_vma_chain* entry(rb_node* rb) { return container_of(rb, anon_vma_chain, node); }
    static unsigned long& subtree_last(anon_vma_chain* c) { return c->subtree_last; }
    static unsigned long start(const anon_vma_chain* c) { return c->vma->vm_pgoff; }
    static unsigned long last(const anon_vma_chain* c) { return c->vma->vm_pgoff + vma_pages(c->vma) - 1; }
};
using avc_itree = interval_tree<anon_vma_chain, avc_itree_traits>;

void anon_vma_ctor(void* data)
{
    auto* av = static_cast<anon_vma*>(data);
    __init_rwsem(&av->rwsem_, "&anon_vma->rwsem", nullptr);
    atomic_set(&av->refcount, 0);
    av->tree = RB_ROOT_CACHED;
}

anon_vma* anon_vma_alloc()
{
    auto* av = static_cast<anon_vma*>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (!av)
        return nullptr;
    atomic_set(&av->refcount, 1);
    av->child_count = 0;
    av->active_vma_count = 0;
    av->root = av;
    av->parent = av;
    return av;
}

void anon_vma_free(anon_vma* av)
{
    // A reader that found this record through a folio may still hold the
    // root's lock: let it finish first.
    if (rwsem_is_locked(&av->root->rwsem_)) {
        anon_vma_lock_write(av);
        anon_vma_unlock_write(av);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain* anon_vma_chain_alloc(gfp_t gfp)
{
    return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(anon_vma_chain* avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct* vma, anon_vma_chain* avc, anon_vma* av)
{
    avc->vma = vma;
    avc->anon_vma = av;
    list_add(&avc->vma_list_link, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &av->tree);
}

// Locks roots while walking chain records: consecutive records share a
// root, and a change of root releases the one held.
anon_vma* lock_anon_vma_root(anon_vma* root, anon_vma* av)
{
    anon_vma* new_root = av->root;
    if (new_root != root) {
        if (WARN_ON_ONCE(root))
            up_write(&root->rwsem_);
        root = new_root;
        down_write(&root->rwsem_);
    }
    return root;
}

void unlock_anon_vma_root(anon_vma* root)
{
    if (root)
        up_write(&root->rwsem_);
}

bool anon_vma_compatible(vm_area_struct* a, vm_area_struct* b)
{
    return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
           !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
           b->vm_start - a->vm_start == (b->vm_pgoff - a->vm_pgoff) << PAGE_SHIFT;
}

// old's anon_vma when a (directly below b) and b are compatible and old's
// chain holds exactly one record.
anon_vma* reusable_anon_vma(vm_area_struct* old, vm_area_struct* a, vm_area_struct* b)
{
    if (anon_vma_compatible(a, b)) {
        anon_vma* av = READ_ONCE(old->anon_vma);
        if (av && list_is_singular(&old->anon_vma_chain))
            return av;
    }
    return nullptr;
}

}  // namespace

void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root_cached* root) { avc_itree::insert(node, root); }
void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root_cached* root) { avc_itree::remove(node, root); }
anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root_cached* root, unsigned long first, unsigned long last)
{
    return avc_itree::iter_first(root, first, last);
}
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first, unsigned long last)
{
    return avc_itree::iter_next(node, first, last);
}

void anon_vma_init()
{
    if (anon_vma_cachep)
        return;
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                        SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
    anon_vma_chain_cachep =
        kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

anon_vma* find_mergeable_anon_vma(vm_area_struct* vma)
{
    mm_struct* mm = vma->vm_mm;
    anon_vma* av = nullptr;
    // The neighbour after vma first, then the one before.
    if (vm_area_struct* next = vma_lookup(mm, vma->vm_end)) {
        av = reusable_anon_vma(next, vma, next);
        if (av)
            return av;
    }
    if (vma->vm_start) {
        if (vm_area_struct* prev = vma_lookup(mm, vma->vm_start - 1))
            av = reusable_anon_vma(prev, prev, vma);
    }
    return av;
}

int __anon_vma_prepare(vm_area_struct* vma)
{
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;
    anon_vma* av = find_mergeable_anon_vma(vma);
    anon_vma* allocated = nullptr;
    if (!av) {
        av = anon_vma_alloc();
        if (!av) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        av->child_count = 1;  // the self-link of a root
        allocated = av;
    }
    anon_vma_lock_write(av);
    if (!vma->anon_vma) {
        vma->anon_vma = av;
        anon_vma_chain_link(vma, avc, av);
        av->active_vma_count++;
        allocated = nullptr;
        avc = nullptr;
    }
    anon_vma_unlock_write(av);
    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        anon_vma_chain_free(avc);
    return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src)
{
    anon_vma* root = nullptr;
    // Oldest first, so that each new record goes to the head and dst's
    // list keeps src's order.
    for (list_head* pos = src->anon_vma_chain.prev; pos != &src->anon_vma_chain; pos = pos->prev) {
        anon_vma_chain* pavc = owner_of<&anon_vma_chain::vma_list_link>(pos);
        anon_vma_chain* avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
        if (!avc) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL);
            if (!avc) {
                dst->anon_vma = nullptr;
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        anon_vma* av = pavc->anon_vma;
        root = lock_anon_vma_root(root, av);
        anon_vma_chain_link(dst, avc, av);
        // An anon_vma no VMA uses as its own and with at most one child
        // can take dst's new pages.
        if (!dst->anon_vma && src->anon_vma && av->child_count <= 1 && av->active_vma_count == 0)
            dst->anon_vma = av;
    }
    if (dst->anon_vma)
        dst->anon_vma->active_vma_count++;
    unlock_anon_vma_root(root);
    return 0;
}

int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma)
{
    if (!pvma->anon_vma)
        return 0;
    vma->anon_vma = nullptr;
    int error = anon_vma_clone(vma, pvma);
    if (error)
        return error;
    if (vma->anon_vma)
        return 0;
    anon_vma* av = anon_vma_alloc();
    if (!av) {
        unlink_anon_vmas(vma);
        return -ENOMEM;
    }
    av->active_vma_count = 1;
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc) {
        put_anon_vma(av);
        unlink_anon_vmas(vma);
        return -ENOMEM;
    }
    av->root = pvma->anon_vma->root;
    av->parent = pvma->anon_vma;
    get_anon_vma(av->root);
    vma->anon_vma = av;
    anon_vma_lock_write(av);
    anon_vma_chain_link(vma, avc, av);
    av->parent->child_count++;
    anon_vma_unlock_write(av);
    return 0;
}

void unlink_anon_vmas(vm_area_struct* vma)
{
    anon_vma* root = nullptr;
    for (list_head *pos = vma->anon_vma_chain.next, *n = pos->next; pos != &vma->anon_vma_chain;
         pos = n, n = pos->next) {
        anon_vma_chain* avc = owner_of<&anon_vma_chain::vma_list_link>(pos);
        anon_vma* av = avc->anon_vma;
        root = lock_anon_vma_root(root, av);
        anon_vma_interval_tree_remove(avc, &av->tree);
        // An anon_vma left without records is freed below, once the lock is
        // released; its parent loses a child now.
        if (RB_EMPTY_ROOT(&av->tree.rb_root)) {
            av->parent->child_count--;
            continue;
        }
        list_del(&avc->vma_list_link);
        anon_vma_chain_free(avc);
    }
    if (vma->anon_vma) {
        vma->anon_vma->active_vma_count--;
        vma->anon_vma = nullptr;
    }
    unlock_anon_vma_root(root);
    // Newest first, so every root is freed after its descendants.
    for (list_head *pos = vma->anon_vma_chain.next, *n = pos->next; pos != &vma->anon_vma_chain;
         pos = n, n = pos->next) {
        anon_vma_chain* avc = owner_of<&anon_vma_chain::vma_list_link>(pos);
        put_anon_vma(avc->anon_vma);
        list_del(&avc->vma_list_link);
        anon_vma_chain_free(avc);
    }
}

void __put_anon_vma(anon_vma* av)
{
    anon_vma* root = av->root;
    anon_vma_free(av);
    if (root != av && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

anon_vma* folio_get_anon_vma(folio* f)
{
    anon_vma* av = nullptr;
    bool unmapped_since;
    {
        rcu_read_guard rcu;
        unsigned long mapping = reinterpret_cast<unsigned long>(READ_ONCE(f->pg.mapping));
        if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || folio_not_mapped(f))
            return nullptr;
        av = reinterpret_cast<anon_vma*>(mapping - PAGE_MAPPING_ANON);
        if (!atomic_inc_not_zero(&av->refcount))
            return nullptr;
        unmapped_since = folio_not_mapped(f);
    }
    // Unmapped while the reference was taken: the record may be on its way
    // out, so the reference goes back (outside the read section).
    if (unmapped_since) {
        put_anon_vma(av);
        return nullptr;
    }
    return av;
}

anon_vma* folio_lock_anon_vma_read(folio* f, rmap_walk_control* rwc)
{
    rcu_read_lock();
    anon_vma* av = folio_anon_vma(f);
    if (!av || folio_not_mapped(f)) {
        rcu_read_unlock();
        return nullptr;
    }
    anon_vma* root = READ_ONCE(av->root);
    if (down_read_trylock(&root->rwsem_)) {
        if (folio_not_mapped(f)) {
            up_read(&root->rwsem_);
            av = nullptr;
        }
        rcu_read_unlock();
        return av;
    }
    if (rwc && rwc->try_lock) {
        rwc->contended = true;
        rcu_read_unlock();
        return nullptr;
    }
    if (!atomic_inc_not_zero(&av->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    if (folio_not_mapped(f)) {
        rcu_read_unlock();
        put_anon_vma(av);
        return nullptr;
    }
    rcu_read_unlock();
    anon_vma_lock_read(av);
    if (atomic_dec_and_test(&av->refcount)) {
        anon_vma_unlock_read(av);
        __put_anon_vma(av);
        return nullptr;
    }
    return av;
}

// ---- Map counts ----

namespace {

// av is the VMA's anon_vma, read and checked by the caller: it is set once
// and stays while the mapping lock is held.
void set_anon_mapping(folio* f, vm_area_struct* vma, anon_vma* av, unsigned long address, bool exclusive)
{
    if (folio_test_anon(f))
        return;
    if (!exclusive)
        av = av->root;
    f->pg.mapping = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON);
    f->pg.index = vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT);
}

unsigned folio_order_pages(folio* f) { return 1u << compound_order(&f->pg); }

// A small folio newly mapped in a locked VMA takes one more lock. VMAs of
// raw frames and I/O are never locked; the lock walk also sets VM_IO on a
// VMA while it locks the folios already mapped, so none is counted twice.
void mlock_mapped_folio(folio* f, vm_area_struct* vma)
{
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED && !folio_is_large(f))
        mlock_folio(f);
}

// A folio leaving a locked VMA drops the lock that mapping held; without
// it, a folio another VMA maps unlocked would stay unevictable.
void munlock_unmapped_folio(folio* f, vm_area_struct* vma, bool compound)
{
    if ((vma->vm_flags & VM_LOCKED) && (compound || !folio_is_large(f)))
        munlock_folio(f);
}

}  // namespace

void folio_add_new_anon_rmap(folio* f, vm_area_struct* vma, unsigned long address)
{
    anon_vma* av = vma->anon_vma;
    BUG_ON(!av);
    atomic_set(&f->pg._mapcount, 0);
    mod_node_page_state(&contig_page_data, NR_ANON_MAPPED, 1);
    set_anon_mapping(f, vma, av, address, true);
    // The folio is new and not yet mapped or on a list: no one else reads
    // or writes its flags, so swap backing and exclusivity are set in one
    // store of the word.
    f->pg.flags |= (1ul << PG_swapbacked) | (1ul << PG_anon_exclusive);
}

void page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, unsigned flags)
{
    folio* f = page_folio(pg);
    bool first = atomic_inc_and_test(&pg->_mapcount);
    if (first) {
        mod_node_page_state(&contig_page_data, NR_ANON_MAPPED, 1);
        anon_vma* av = vma->anon_vma;
        BUG_ON(!av);
        set_anon_mapping(f, vma, av, address, flags & RMAP_EXCLUSIVE);
    }
    if (flags & RMAP_EXCLUSIVE)
        SetPageAnonExclusive(pg);
    mlock_mapped_folio(f, vma);
}

void page_move_anon_rmap(page* pg, vm_area_struct* vma)
{
    folio* f = page_folio(pg);
    f->pg.mapping = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(vma->anon_vma) + PAGE_MAPPING_ANON);
    SetPageAnonExclusive(pg);
}

void folio_add_file_rmap_range(folio* f, page* pg, unsigned int nr, vm_area_struct* vma, bool)
{
    int counted = 0;
    for (unsigned int i = 0; i < nr; ++i)
        if (atomic_inc_and_test(&pg[i]._mapcount))
            ++counted;
    if (counted)
        mod_node_page_state(&contig_page_data, NR_FILE_MAPPED, counted);
    mlock_mapped_folio(f, vma);
}

void page_add_file_rmap(page* pg, vm_area_struct* vma, bool compound)
{
    folio* f = page_folio(pg);
    unsigned nr = compound ? folio_order_pages(f) : 1;
    folio_add_file_rmap_range(f, compound ? &f->pg : pg, nr, vma, compound);
}

void page_remove_rmap(page* pg, vm_area_struct* vma, bool compound)
{
    folio* f = page_folio(pg);
    if (atomic_add_return(-1, &pg->_mapcount) < 0)
        mod_node_page_state(&contig_page_data, folio_test_anon(f) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
    munlock_unmapped_folio(f, vma, compound);
}

int folio_total_mapcount(folio* f)
{
    int total = 0;
    unsigned nr = folio_order_pages(f);
    for (unsigned i = 0; i < nr; ++i)
        total += atomic_read(&(&f->pg)[i]._mapcount) + 1;
    return total;
}

bool folio_not_mapped(folio* f)
{
    unsigned nr = folio_order_pages(f);
    for (unsigned i = 0; i < nr; ++i)
        if (atomic_read(&(&f->pg)[i]._mapcount) >= 0)
            return false;
    return true;
}

}  // namespace orvek
