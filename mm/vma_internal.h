// Records and helpers shared by the files of the memory-mapping layer
// (vma.cpp, rmap.cpp, memory.cpp, mmu_gather.cpp, pagewalk.cpp, ...) and
// their tests: the multi-VMA change record, the file-mapping side of a VMA,
// and the steps one file calls in another.
#pragma once

#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/rwsem.h>

namespace orvek {

// One structural change of up to three VMAs, filled before and consumed
// after the change of bounds.
struct vma_change {
    vm_area_struct* target;    // the VMA being resized
    vm_area_struct* adjacent;  // a second VMA whose bounds change, or null
    file* file_;               // of target
    address_space* mapping;    // of target's file
    struct anon_vma* anon_vma; // of target, else of adjacent
    vm_area_struct* insert;    // a new VMA to add, or null
    vm_area_struct* remove;    // VMAs to delete, or null
    vm_area_struct* remove2;
};

// Takes the locks and unlinks what the change will move.
void vma_change_prepare(vma_change* vp);
// Relinks, stores the inserted VMA, releases the locks and frees the
// removed VMAs.
void vma_complete(vma_change* vp, vma_iterator* vmi, mm_struct* mm);

// TODO(interim): the file-mapping side of a VMA (its mapping, the i_mmap
// lock, whether its backing device writes back), reached through the
// inode's mapping until the page-cache mapping record gives these calls.
inline address_space* file_mapping_of(file* f)
{
    dentry* d = f ? f->f_path.dentry : nullptr;
    inode* ino = d ? d->d_inode : nullptr;
    return ino ? ino->i_mapping : nullptr;
}
inline void i_mmap_lock_write(address_space* mapping) { down_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_write(address_space* mapping) { up_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_lock_read(address_space* mapping) { down_read(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_read(address_space* mapping) { up_read(&mapping->i_mmap_rwsem); }
inline bool mapping_can_writeback(address_space*) { return false; }

// Links a VMA into its file's i_mmap tree, the i_mmap lock held.
void __vma_link_file(vm_area_struct* vma, address_space* mapping);
// Unlinks a VMA from its file's i_mmap tree, the i_mmap lock held.
void __remove_shared_vm_struct(vm_area_struct* vma, address_space* mapping);

// The anon_vma and chain caches.
extern kmem_cache* anon_vma_cachep;
extern kmem_cache* anon_vma_chain_cachep;

// The shown/suppressed state of the bad-page-map reports.
struct bad_pte_ratelimit {
    unsigned long resume;
    unsigned long nr_shown;
    unsigned long nr_unshown;
};
extern bad_pte_ratelimit bad_pte_state;

}  // namespace orvek
