// Records and helpers shared by the files of the memory-mapping layer
// (vma.cpp, rmap.cpp, memory.cpp, mmu_gather.cpp, pagewalk.cpp, ...) and
// their tests: the multi-VMA change record, the file-mapping side of a VMA,
// and the steps one file calls in another.
#pragma once

#include <orvek/arch/mmu_context.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/ptrace.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>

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

// The page-cache mapping of a VMA's file, or null without a file.
inline address_space* file_mapping_of(file* f) { return f ? f->f_mapping : nullptr; }

// A VMA leaving its address space for good: its close hook runs once (the
// operations become the dummy ones) and its file reference is dropped.
inline void vma_close_put_file(vm_area_struct* vma)
{
    if (vma->vm_ops && vma->vm_ops->close) {
        vma->vm_ops->close(vma);
        vma->vm_ops = &vma_dummy_vm_ops;
    }
    if (vma->vm_file)
        fput(vma->vm_file);
}

// Links a VMA into its file's mmap_tree, the i_mmap lock held.
void __vma_link_file(vm_area_struct* vma, address_space* mapping);
// Unlinks a VMA from its file's mmap_tree, the i_mmap lock held.
void __remove_shared_vm_struct(vm_area_struct* vma, address_space* mapping);

// The top of the user address range.
constexpr unsigned long USER_ADDR_TOP = 0xc0000000;
// The bottom of the legacy, upward mapping layout.
constexpr unsigned long LEGACY_MAP_BASE = 0x48000000;
// Limit indexes the mapping calls read.
constexpr int MM_RLIMIT_DATA = 2;
constexpr int MM_RLIMIT_STACK = 3;
constexpr int MM_RLIMIT_MEMLOCK = 8;
constexpr int MM_RLIMIT_AS = 9;
// The personality bit that makes readable mappings executable.
constexpr unsigned int MM_READ_IMPLIES_EXEC = 0x400000;

// The current task's soft (and hard) limit.
inline unsigned long mm_rlimit(int index) { return current->signal->rlimits[index][0]; }
inline unsigned long mm_rlimit_max(int index) { return current->signal->rlimits[index][1]; }

// The lowest address a hole below the VMA may reach: stacks keep the guard
// gap free below them.
inline unsigned long vm_start_gap(const vm_area_struct* vma)
{
    unsigned long start = vma->vm_start;
    if (vma->vm_flags & VM_GROWSDOWN) {
        start -= stack_guard_gap;
        if (start > vma->vm_start)
            start = 0;
    }
    return start;
}
// No VMA grows upward.
inline unsigned long vm_end_gap(const vm_area_struct* vma) { return vma->vm_end; }

// ---- Merging and splitting (mmap_lock held for writing) ----
// Whether a range with these properties may join the front of next (pgoff is
// the offset just after the range) or the end of prev.
bool can_vma_merge_before(vm_area_struct* next, unsigned long vm_flags, struct anon_vma* av, file* f,
                          unsigned long pgoff);
bool can_vma_merge_after(vm_area_struct* prev, unsigned long vm_flags, struct anon_vma* av, file* f,
                         unsigned long pgoff);
// Merges [addr, end) with prev and/or the VMA after it: the VMA that now
// covers the range, or null with nothing changed.
vm_area_struct* vma_merge(vma_iterator* vmi, mm_struct* mm, vm_area_struct* prev, unsigned long addr,
                          unsigned long end, unsigned long vm_flags, struct anon_vma* av, file* f,
                          unsigned long pgoff);
// Cuts vma at addr; new_below: the new VMA is the lower part. 0 or an error.
int __split_vma(vma_iterator* vmi, vm_area_struct* vma, unsigned long addr, int new_below);
// __split_vma, refused with -ENOMEM at max_map_count.
int split_vma(vma_iterator* vmi, vm_area_struct* vma, unsigned long addr, int new_below);
// A VMA for [addr, addr + len) with the identity of *vmap (for mremap), or
// null; *vmap is replaced when the source was merged into the result.
vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool* need_rmap_locks);

// ---- Unmapping ----
int do_vmi_munmap(vma_iterator* vmi, mm_struct* mm, unsigned long start, size_t len, list_head* uf, bool unlock);
int do_vma_munmap(vma_iterator* vmi, vm_area_struct* vma, unsigned long start, unsigned long end, list_head* uf,
                  bool unlock);
int do_vmi_align_munmap(vma_iterator* vmi, vm_area_struct* vma, mm_struct* mm, unsigned long start,
                        unsigned long end, list_head* uf, bool unlock);
// Zaps the pages of [start, end) of the VMAs from vma up to tree_end and
// frees the page tables between prev and next.
void unmap_region(mm_struct* mm, vma_iterator* vmi, vm_area_struct* vma, vm_area_struct* prev,
                  vm_area_struct* next, unsigned long start, unsigned long end, unsigned long tree_end,
                  bool mm_wr_locked);
// __vm_munmap: unmaps from the current address space; with unlock the
// mmap_lock is downgraded while the pages go and released on success.
int __vm_munmap(unsigned long start, size_t len, bool unlock);
// Clears a recorded vDSO base that lies in [start, end).
void arch_unmap(mm_struct* mm, unsigned long start, unsigned long end);
int check_brk_limits(unsigned long addr, unsigned long len);
int do_brk_flags(vma_iterator* vmi, vm_area_struct* prev, unsigned long addr, unsigned long len,
                 unsigned long flags);

// ---- Special mappings ----
extern const vm_operations_struct special_mapping_vmops;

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
