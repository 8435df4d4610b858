// VMA records: the cache and its allocators, the look-ups over an address
// space's tree, linking and unlinking (tree and file mapping), the protocol
// that changes several VMAs at once, mapping statistics, page-protection
// derivation, and the i_mmap interval tree of a file mapping.
#include <orvek/arch/mmu_context.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/irqflags.h>
#include <orvek/pagemap.h>
#include <orvek/rmap.h>
#include <orvek/security.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "interval_tree.h"
#include "vma_internal.h"

namespace orvek {

// Creates and frees VMA records and keeps them consistent across the structures that index them:
// the address space's tree by address, the file mapping's interval tree by page offset, and the
// anon_vma trees. A new VMA passes from vm_area_alloc to insert_vm_struct or vma_link, which store
// it in the address tree first and in the file tree second. To change the bounds of linked VMAs, a
// caller runs vma_change_prepare, alters them, then runs vma_complete; the file and anon_vma locks
// stay held in between. The remaining functions derive page protection from the VMA's flags and
// file.
kmem_cache* vm_area_cachep;

const vm_operations_struct vma_dummy_vm_ops = {};

namespace {

// Keys a VMA by the file pages it maps, both ends inclusive: four pages at vm_pgoff 16 cover 16 to
// 19. The key is computed from the live fields, so a VMA must leave the tree before its bounds or
// offset change and be inserted again afterwards.
struct vma_itree_traits {
    static rb_node* node(vm_area_struct* v) { return &v->shared_node.rb; }
    static vm_area_struct* entry(rb_node* rb)
    {
        return reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(rb) - offsetof(vm_area_struct, shared_node.rb));
    }
    static unsigned long& subtree_last(vm_area_struct* v) { return v->shared_node.subtree_last; }
    static unsigned long start(const vm_area_struct* v) { return v->vm_pgoff; }
    static unsigned long last(const vm_area_struct* v) { return v->vm_pgoff + vma_pages(v) - 1; }
};
using vma_itree = interval_tree<vm_area_struct, vma_itree_traits>;

}  // namespace

void vma_interval_tree_insert(vm_area_struct* node, rb_root_leftmost* root) { vma_itree::insert(node, root); }
void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root_leftmost* root)
{
    vma_itree::insert_after(node, prev, root);
}
void vma_interval_tree_remove(vm_area_struct* node, rb_root_leftmost* root) { vma_itree::remove(node, root); }
vm_area_struct* vma_interval_tree_iter_first(rb_root_leftmost* root, unsigned long first, unsigned long last)
{
    return vma_itree::iter_first(root, first, last);
}
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last)
{
    return vma_itree::iter_next(node, first, last);
}

// ---- The VMA cache ----

vm_area_struct* vm_area_alloc(mm_struct* mm)
{
    auto* vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    memset(static_cast<void*>(vma), 0, sizeof(*vma));
    vma->vm_mm = mm;
    // A zeroed list head is not an empty list; it has to point to itself before the chain can be
    // walked or added to.
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    vma->vm_ops = &vma_dummy_vm_ops;
    return vma;
}

// The copy starts with an empty anon_vma chain, because the copied list head would still point
// into the original's list. No file reference is taken here for the copied vm_file, so the caller
// must take one before both records can be released independently.
vm_area_struct* vm_area_dup(vm_area_struct* orig)
{
    auto* vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    copy_record(vma, orig);
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    return vma;
}

void __vm_area_free(vm_area_struct* vma) { kmem_cache_free(vm_area_cachep, vma); }
void vm_area_free(vm_area_struct* vma)
{
    // The address space may still remember this record in fault_vma; clearing it keeps a later
    // fault from following a pointer to freed memory. __vm_area_free skips this step.
    if (vma->vm_mm && READ_ONCE(vma->vm_mm->fault_vma) == vma)
        WRITE_ONCE(vma->vm_mm->fault_vma, nullptr);
    __vm_area_free(vma);
}

// ---- Look-ups ----

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr)
{
    // Finds the first VMA ending above addr, which may begin after it, so a caller that needs addr
    // to be inside must also compare vm_start. The search moves its index, hence the local copy.
    unsigned long index = addr;
    return static_cast<vm_area_struct*>(mt_find(&mm->vma_tree, &index, ULONG_MAX));
}

vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end)
{
    if (start >= end)
        return nullptr;
    // The tree takes inclusive limits, so the last address is end - 1: a VMA that starts exactly
    // at end does not intersect. The check above keeps an empty range from turning into a reversed
    // one.
    unsigned long index = start;
    return static_cast<vm_area_struct*>(mt_find(&mm->vma_tree, &index, end - 1));
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev)
{
    MA_STATE(mas, &mm->vma_tree, addr, addr);
    auto* vma = static_cast<vm_area_struct*>(mas_walk(&mas));
    // Most often both neighbours lie in the leaf the walk reached.
    void* before;
    void* after;
    // The following area is asked for only when addr fell into a gap, since otherwise the VMA
    // found is itself the result. When the leaf cannot answer, the slower steps below take over.
    if (mas_leaf_neighbours(&mas, &before, vma ? nullptr : &after)) {
        *pprev = static_cast<vm_area_struct*>(before);
        return vma ? vma : static_cast<vm_area_struct*>(after);
    }
    if (vma) {
        *pprev = static_cast<vm_area_struct*>(mas_prev(&mas, 0));
        return vma;
    }
    // In a gap the previous area is looked for from a copy of the state, so
    // that the next one is a single step on from the gap, not two from the
    // previous area.
    ma_state back = mas;
    *pprev = static_cast<vm_area_struct*>(mas_prev(&back, 0));
    return static_cast<vm_area_struct*>(mas_next(&mas, ULONG_MAX));
}

vm_area_struct* vma_lookup(mm_struct* mm, unsigned long addr)
{
    // Unlike find_vma, this gives null when addr lies in a gap.
    return static_cast<vm_area_struct*>(mtree_load(&mm->vma_tree, addr));
}

// ---- Linking ----

void __vma_link_file(vm_area_struct* vma, address_space* mapping)
{
    // __remove_shared_vm_struct repeats this test to undo the count, so the flags it reads must
    // give the same answer for as long as the VMA is linked.
    if (vma_is_shared_maywrite(vma))
        atomic_inc(&mapping->writable_mmaps);
    vma_interval_tree_insert(vma, &mapping->mmap_tree);
}

void __remove_shared_vm_struct(vm_area_struct* vma, address_space* mapping)
{
    if (vma_is_shared_maywrite(vma))
        atomic_dec(&mapping->writable_mmaps);
    vma_interval_tree_remove(vma, &mapping->mmap_tree);
}

int vma_link(mm_struct* mm, vm_area_struct* vma)
{
    VMA_ITERATOR(vmi, mm, 0);
    vma_iter_config(&vmi, vma->vm_start, vma->vm_end - 1);
    // Tree nodes are reserved up front because the store below reports no failure. Returning here
    // leaves both trees and the count unchanged.
    if (vma_iter_prealloc(&vmi, vma))
        return -ENOMEM;
    vma_iter_store(&vmi, vma);
    vma_iter_free(&vmi);
    if (address_space* mapping = file_mapping_of(vma->vm_file)) {
        i_mmap_lock_write(mapping);
        __vma_link_file(vma, mapping);
        i_mmap_unlock_write(mapping);
    }
    mm->vma_count++;
    return 0;
}

// Refuses an overlap, charges accountable memory and links the VMA. A failed __vm_enough_memory
// has already withdrawn its own charge, so only a failure of vma_link needs the refund below.
int insert_vm_struct(mm_struct* mm, vm_area_struct* vma)
{
    unsigned long charged = vma_pages(vma);
    if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
        return -ENOMEM;
    if (vma->vm_flags & VM_ACCOUNT) {
        if (__vm_enough_memory(mm, long(charged), cap_vm_enough_memory(mm, long(charged))))
            return -ENOMEM;
    } else {
        // Nothing was charged, and zero keeps the failure path from refunding pages that were
        // never counted.
        charged = 0;
    }
    if (vma_is_anonymous(vma)) {
        BUG_ON(vma->anon_vma);
        // An anonymous VMA takes its offset from its address, so neighbours have continuous
        // offsets: with 4 KiB pages, 0x10000000 gives 0x10000. An existing anon_vma would mean
        // that pages may already be tracked under the old offset.
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    if (vma_link(mm, vma)) {
        if (charged)
            vm_unacct_memory(long(charged));
        return -ENOMEM;
    }
    return 0;
}

// Removes the VMA from the file's tree only; the file reference stays with the VMA.
void unlink_file_vma(vm_area_struct* vma)
{
    address_space* mapping = file_mapping_of(vma->vm_file);
    if (!mapping)
        return;
    i_mmap_lock_write(mapping);
    __remove_shared_vm_struct(vma, mapping);
    i_mmap_unlock_write(mapping);
}

void vma_link_file_after(vm_area_struct* vma, vm_area_struct* prev)
{
    address_space* mapping = file_mapping_of(vma->vm_file);
    if (!mapping)
        return;
    i_mmap_lock_write(mapping);
    if (vma_is_shared_maywrite(vma))
        atomic_inc(&mapping->writable_mmaps);
    vma_interval_tree_insert_after(vma, prev, &mapping->mmap_tree);
    i_mmap_unlock_write(mapping);
}

// ---- The multi-VMA change protocol ----

namespace {

// An entry's place in an anon_vma tree follows from the range of its VMA, so the whole chain is
// taken out before that range changes. The matching post-update call puts it back.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct* vma)
{
    for (anon_vma_chain& avc : list_entries<&anon_vma_chain::vma_list_link>(&vma->anon_vma_chain))
        anon_vma_interval_tree_remove(&avc, &avc.anon_vma->tree);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct* vma)
{
    for (anon_vma_chain& avc : list_entries<&anon_vma_chain::vma_list_link>(&vma->anon_vma_chain))
        anon_vma_interval_tree_insert(&avc, &avc.anon_vma->tree);
}

}  // namespace

// Takes the file mapping's lock before the anon_vma lock; vma_complete releases them in reverse.
// Until then, walkers that take these locks cannot see the VMAs half changed.
void vma_change_prepare(vma_change* vp)
{
    if (vp->file_) {
        i_mmap_lock_write(vp->mapping);
        // Only vp->mapping is locked, so the inserted VMA must map the same file. It enters the
        // file tree now but the address tree only in vma_complete, since until the target is cut
        // the two ranges still overlap.
        if (vp->insert && vp->insert->vm_file)
            __vma_link_file(vp->insert, file_mapping_of(vp->insert->vm_file));
    }
    if (vp->anon_vma) {
        anon_vma_lock_write(vp->anon_vma);
        anon_vma_interval_tree_pre_update_vma(vp->target);
        if (vp->adjacent)
            anon_vma_interval_tree_pre_update_vma(vp->adjacent);
    }
    if (vp->file_) {
        // Taken out directly rather than through __remove_shared_vm_struct: the target goes back
        // in later, so writable_mmaps must not change.
        vma_interval_tree_remove(vp->target, &vp->mapping->mmap_tree);
        if (vp->adjacent)
            vma_interval_tree_remove(vp->adjacent, &vp->mapping->mmap_tree);
    }
}

void vma_complete(vma_change* vp, vma_iterator* vmi, mm_struct* mm)
{
    if (vp->file_) {
        if (vp->adjacent)
            vma_interval_tree_insert(vp->adjacent, &vp->mapping->mmap_tree);
        vma_interval_tree_insert(vp->target, &vp->mapping->mmap_tree);
    }
    // A VMA to be removed has stayed in the file tree until now, so its bounds must still be those
    // it was linked with. This time the writable count drops too, because it does not return.
    if (vp->remove && vp->file_) {
        __remove_shared_vm_struct(vp->remove, vp->mapping);
        if (vp->remove2)
            __remove_shared_vm_struct(vp->remove2, vp->mapping);
    } else if (vp->insert) {
        // The store cannot report failure, so the caller must have reserved tree nodes in vmi
        // beforehand.
        vma_iter_store(vmi, vp->insert);
        mm->vma_count++;
    }
    if (vp->anon_vma) {
        anon_vma_interval_tree_post_update_vma(vp->target);
        if (vp->adjacent)
            anon_vma_interval_tree_post_update_vma(vp->adjacent);
        anon_vma_unlock_write(vp->anon_vma);
    }
    if (vp->file_)
        i_mmap_unlock_write(vp->mapping);
    if (vp->remove) {
        // A removal that leaves the target short of the removed VMA's end
        // lost part of the range.
        WARN_ON_ONCE(!vp->remove2 && vp->target->vm_end < vp->remove->vm_end);
        // Records are freed only after they have left the file tree and the locks are released.
        // Each victim gives up its own file reference and anon_vma links before its record goes.
        vm_area_struct* victims[2] = {vp->remove, vp->remove2};
        for (vm_area_struct* victim : victims) {
            if (!victim)
                continue;
            if (vp->file_ && victim->vm_file)
                fput(victim->vm_file);
            if (victim->anon_vma)
                unlink_anon_vmas(victim);
            mm->vma_count--;
            vm_area_free(victim);
        }
    }
}

// ---- Statistics and protection ----

void vm_stat_account(mm_struct* mm, unsigned long flags, long npages)
{
    // A negative npages takes an unmapped range back out. A mapping counts in at most one of the
    // three classes, the tests being tried in order, while total_vm grows regardless and also
    // feeds the reserve in __vm_enough_memory.
    mm->total_vm += npages;
    if (is_exec_mapping(flags))
        mm->exec_vm += npages;
    else if (is_stack_mapping(flags))
        mm->stack_vm += npages;
    else if (is_data_mapping(flags))
        mm->data_vm += npages;
}

u32 vm_pgprot_modify(u32 oldprot, unsigned long vm_flags)
{
    u32 prot = vm_get_page_prot(vm_flags);
    // Access bits come afresh from the flags; of the old value only these two cache settings
    // survive. Any other old setting gives way to the one derived from the flags. Applying the
    // function twice with the same flags changes nothing more, which vma_wants_writenotify relies
    // on.
    u32 cache = oldprot & _PAGE_CACHE_CTL;
    // Uncached (and guarded) device mappings keep their cache control.
    if (cache == (_PAGE_NO_CACHE | _PAGE_GUARDED) || cache == _PAGE_NO_CACHE)
        prot = (prot & ~_PAGE_CACHE_CTL) | cache;
    return prot;
}

namespace {

bool vma_is_shared_writable(const vm_area_struct* vma)
{
    return (vma->vm_flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE);
}

bool vma_fs_can_writeback(vm_area_struct* vma)
{
    // Such a mapping is entered by raw frame number, so it is not treated as page-cache memory to
    // be written back.
    if (vma->vm_flags & VM_PFNMAP)
        return false;
    address_space* mapping = file_mapping_of(vma->vm_file);
    return mapping && mapping_can_writeback(mapping);
}

}  // namespace

bool vma_needs_dirty_tracking(vm_area_struct* vma)
{
    if (!vma_is_shared_writable(vma))
        return false;
    if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
        return true;
    return vma_fs_can_writeback(vma);
}

bool vma_wants_writenotify(vm_area_struct* vma, u32 vm_page_prot)
{
    if (!vma_is_shared_writable(vma))
        return false;
    if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
        return true;
    // A protection that differs from what the flags yield was set specially and is left alone.
    // vma_set_page_prot passes a freshly derived value, so this test does not stop it there.
    if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vma->vm_flags))
        return false;
    return vma_fs_can_writeback(vma);
}

void vma_set_page_prot(vm_area_struct* vma)
{
    unsigned long vm_flags = vma->vm_flags;
    u32 prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
    // Deriving the protection as if the mapping were private leaves out write permission, so the
    // first write to a page faults and can be noticed. The VMA's own flags keep VM_SHARED and
    // VM_WRITE.
    if (vma_wants_writenotify(vma, prot))
        prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
    WRITE_ONCE(vma->vm_page_prot, prot);
}

void vma_set_file(vm_area_struct* vma, file* f)
{
    // The new reference is taken before the old one is dropped, in case both are the same file and
    // the old one was its last. The VMA must not be linked in a file tree at this point, because
    // unlinking finds the mapping through vm_file.
    get_file(f);
    file* old = vma->vm_file;
    vma->vm_file = f;
    if (old)
        fput(old);
}

}  // namespace orvek
