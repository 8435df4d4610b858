// Mappings that drivers and other kernel code put into user VMAs by hand:
// raw frames without page records (special PTEs, never counted), kernel
// pages with page records (ordinary PTEs with a reference and a file-style
// reverse mapping), their removal and lookup, access to frame mappings on
// behalf of another process, and a per-PTE iterator over page tables.
#include <orvek/arch/io.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/arch/pgtable.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>

namespace orvek {

namespace {

// Set on a VMA by remap_pfn_range. The assertion beneath pins the combined value, so a change to
// one of the four flag bits stops the build.
constexpr unsigned long REMAP_PFN_FLAGS = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
static_assert(REMAP_PFN_FLAGS == 0x4044400);

// The page tables have two levels: a pgd slot leads straight to a PTE table, so the slot itself
// plays the part of the pmd in this code.
pgd_t* pmd_of(mm_struct* mm, unsigned long addr) { return &mm->pgd[pgd_index(addr)]; }
bool page_aligned(unsigned long addr) { return !(addr & ~PAGE_MASK); }

// ---- Raw frames ----

int remap_pte_range(mm_struct* mm, pgd_t* pmd, unsigned long addr, unsigned long end, unsigned long pfn, u32 prot)
{
    // An empty slot has no PTE table yet. It must be filled before the lock below can be taken on
    // an entry in it.
    if (!*pmd && __pte_alloc(mm, pmd))
        return -ENOMEM;
    spinlock_t* ptl;
    pte_t* start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return -ENOMEM;
    pte_t* pte = start_pte;
    do {
        // Callers remap fresh VMAs only.
        BUG_ON(!pte_none(*pte));
        set_ptes(mm, addr, pte, pfn_pte(pfn, prot | _PAGE_SPECIAL), 1);
        pfn++;
        pte++;
        addr += PAGE_SIZE;
    } while (addr != end);
    pte_unmap_unlock(start_pte, ptl);
    return 0;
}

int remap_pfn_range_internal(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                             u32 prot)
{
    // A partial last page is mapped whole: with 4 KiB pages, a size of 0x1800 becomes 0x2000, two
    // frames.
    unsigned long end = addr + PAGE_ALIGN(size);
    if (WARN_ON_ONCE(!page_aligned(addr)))
        return -EINVAL;
    // The frames of a copy-on-write mapping are told from the copies made
    // on write by their offset from vm_pgoff, so the mapping goes whole.
    if (is_cow_mapping(vma->vm_flags)) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        // With pfn 0x500, the page two pages above vm_start is still the original as long as its
        // frame is 0x502; another frame there is a private copy.
        vma->vm_pgoff = pfn;
    }
    // The flags go on before the first PTE is written, and they stay on if a later step fails.
    vma->vm_flags |= REMAP_PFN_FLAGS;
    // Catches a size of zero, where end equals addr, and a range that wraps past the top of the
    // address space. The loop below stops only on equality, so neither may reach it.
    BUG_ON(addr >= end);
    mm_struct* mm = vma->vm_mm;
    do {
        // Each step stays within one PTE table. If a table spans 4 MiB, the range 0x3ff000 to
        // 0x402000 is done as one page up to 0x400000 and then two more, and pfn moves on by 1 and
        // then by 2.
        unsigned long next = pgd_addr_end(addr, end);
        if (int err = remap_pte_range(mm, pmd_of(mm, addr), addr, next, pfn, prot))
            return err;
        pfn += (next - addr) >> PAGE_SHIFT;
        addr = next;
    } while (addr != end);
    return 0;
}

// Puts one raw frame into an empty PTE and never replaces the frame of an entry already there.
// With mkwrite, an entry that already holds the same frame is upgraded for writing instead. No
// page reference or counter is touched.
vm_fault_t insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn, u32 prot, bool mkwrite)
{
    mm_struct* mm = vma->vm_mm;
    spinlock_t* ptl;
    pte_t* pte = __get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return VM_FAULT_OOM;
    // Bits for a write fault. The dirty and accessed bits are set up front, but write permission
    // is added only when the VMA itself allows writing.
    pte_t want = _PAGE_ACCESSED | _PAGE_DIRTY | ((vma->vm_flags & VM_WRITE) ? _PAGE_RW : 0);
    pte_t entry = *pte;
    if (!pte_none(entry)) {
        if (mkwrite) {
            // Another frame here is another fault's work (or the zero
            // page a read put there): leave it.
            if (pte_pfn(entry) != pfn) {
                WARN_ON_ONCE(!is_zero_pfn(pte_pfn(entry)));
            } else {
                ptep_set_access_flags(vma, addr, pte, entry | want, 1);
            }
        }
        pte_unmap_unlock(pte, ptl);
        // The result is the same whether the entry was upgraded or left alone: a PTE is in place,
        // and the faulting access is simply tried again against it.
        return VM_FAULT_NOPAGE;
    }
    entry = pfn_pte(pfn, prot | _PAGE_SPECIAL);
    if (mkwrite)
        entry |= want;
    set_ptes(mm, addr, pte, entry, 1);
    pte_unmap_unlock(pte, ptl);
    return VM_FAULT_NOPAGE;
}

vm_fault_t __vm_insert_mixed(vm_area_struct* vma, unsigned long addr, pfn_t pfn, bool mkwrite)
{
    // Outside a mixed mapping, only a frame flagged PFN_SPECIAL or the zero page is accepted;
    // anything else is a caller's bug and fatal.
    BUG_ON(!(vma->vm_flags & VM_MIXEDMAP) && !(pfn.val & PFN_SPECIAL) && !is_zero_pfn(pfn_t_to_pfn(pfn)));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    return insert_pfn(vma, addr, pfn_t_to_pfn(pfn), vma->vm_page_prot, mkwrite);
}

// ---- Pages with records ----

int validate_page_before_insert(page* pg)
{
    folio* f = page_folio(pg);
    // Anonymous and slab folios cannot take the file-style reverse mapping used here. The cast
    // makes the page_type test a signed one: -1 passes, -129 is refused.
    if (folio_test_anon(f) || page_flag(&f->pg, PG_slab) || int(pg->page_type) < -128)
        return -EINVAL;
    // Written through the user mapping: the caches are made coherent when
    // the PTE is set.
    folio_clear_flag(f, PG_dcache_clean);
    return 0;
}

// The caller holds the PTE lock and has validated the page. An occupied entry gives -EBUSY and
// changes nothing.
int insert_page_into_pte_locked(vm_area_struct* vma, pte_t* pte, unsigned long addr, page* pg, u32 prot)
{
    if (!pte_none(*pte))
        return -EBUSY;
    folio* f = page_folio(pg);
    // This reference belongs to the new mapping; the caller keeps its own.
    folio_get(f);
    inc_mm_counter(vma->vm_mm, folio_test_swapbacked(f) ? MM_SHMEMPAGES : MM_FILEPAGES);
    page_add_file_rmap(pg, vma, false);
    // The PTE is set last, so that the reference, the counter and the reverse mapping are in place
    // before the page can be reached through it.
    set_ptes(vma->vm_mm, addr, pte, pfn_pte(page_to_pfn(pg), prot), 1);
    return 0;
}

bool page_unreferenced(page* pg) { return folio_ref_count(page_folio(pg)) == 0; }

// Makes the same checks as vm_insert_page and insert_page do for a single page, but with the PTE
// lock already held by insert_pages.
int insert_page_in_batch_locked(vm_area_struct* vma, pte_t* pte, unsigned long addr, page* pg, u32 prot)
{
    if (page_unreferenced(pg))
        return -EINVAL;
    if (int err = validate_page_before_insert(pg))
        return err;
    return insert_page_into_pte_locked(vma, pte, addr, pg, prot);
}

int insert_page(vm_area_struct* vma, unsigned long addr, page* pg, u32 prot)
{
    if (int err = validate_page_before_insert(pg))
        return err;
    spinlock_t* ptl;
    pte_t* pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = insert_page_into_pte_locked(vma, pte, addr, pg, prot);
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// A VMA taking pages for the first time becomes a mixed mapping; that
// changes its flags, so a caller without mmap_lock held for writing is a
// fatal error, as is a raw-frame VMA.
void mark_mixed_mapping(vm_area_struct* vma)
{
    // Once the flag is set nothing changes any more, so later insertions get past here without
    // mmap_lock held for writing.
    if (vma->vm_flags & VM_MIXEDMAP)
        return;
    BUG_ON(!rwsem_is_write_locked(&vma->vm_mm->mmap_lock));
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    vma->vm_flags |= VM_MIXEDMAP;
}

// Inserts pages table by table and reports through num how many were not inserted. Pages inserted
// before an error stay mapped, so the caller can tell where to resume or what to undo.
int insert_pages(vm_area_struct* vma, unsigned long addr, page** pages, unsigned long* num, u32 prot)
{
    // The PTE lock is dropped and taken again after this many pages, which bounds the time it is
    // held.
    constexpr unsigned long BATCH = 8;
    mm_struct* mm = vma->vm_mm;
    unsigned long remaining = *num;
    unsigned long index = 0;
    int ret = 0;
    while (remaining) {
        // Entries left in the current table. With 1024 entries per table, index 1020 and 10 pages
        // to go, this round does 4 and the next one 6.
        unsigned long in_table = PTRS_PER_PTE - pte_index(addr);
        if (in_table > remaining)
            in_table = remaining;
        pgd_t* pmd = pmd_of(mm, addr);
        if (!*pmd && __pte_alloc(mm, pmd)) {
            ret = -ENOMEM;
            break;
        }
        while (in_table) {
            unsigned long batch = in_table < BATCH ? in_table : BATCH;
            spinlock_t* ptl;
            pte_t* start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
            if (!start_pte) {
                ret = -EFAULT;
                goto out;
            }
            for (unsigned long i = 0; i < batch; ++i) {
                int err = insert_page_in_batch_locked(vma, start_pte + i, addr, pages[index], prot);
                if (err) {
                    pte_unmap_unlock(start_pte, ptl);
                    // Only whole batches have been subtracted so far, so the i pages done in this
                    // one are taken off here. With 12 pages in one table and a failure at
                    // pages[9], 8 went with the first batch and 1 goes now, leaving 3.
                    remaining -= i;
                    ret = err;
                    goto out;
                }
                addr += PAGE_SIZE;
                ++index;
            }
            pte_unmap_unlock(start_pte, ptl);
            in_table -= batch;
            remaining -= batch;
        }
    }
out:
    *num = remaining;
    return ret;
}

// Fills the whole VMA from pages[offset] on, or refuses with -ENXIO if the array is too short.
// With num 8 and offset 3, a VMA of 5 pages fits and one of 6 does not.
int __vm_map_pages(vm_area_struct* vma, page** pages, unsigned long num, unsigned long offset)
{
    unsigned long count = vma_pages(vma);
    if (offset >= num)
        return -ENXIO;
    // The subtraction cannot wrap, since offset is below num here; adding count to offset could.
    if (count > num - offset)
        return -ENXIO;
    unsigned long uaddr = vma->vm_start;
    for (unsigned long i = 0; i < count; ++i, uaddr += PAGE_SIZE) {
        // A failure ends the loop at once, and the pages mapped before it stay in place.
        if (int ret = vm_insert_page(vma, uaddr, pages[offset + i]))
            return ret;
    }
    return 0;
}

// ---- The iterator ----

int apply_to_pte_range(mm_struct* mm, pgd_t* pmd, unsigned long addr, unsigned long end, pte_fn_t fn, void* data,
                       bool create)
{
    // Kernel page tables are walked without a PTE lock, so callers must do their own serialising.
    // For a user mm, fn runs under the PTE spinlock and must not sleep.
    const bool kernel = mm == &init_mm;
    if (create && !*pmd) {
        if (kernel ? __pte_alloc_kernel(pmd) : __pte_alloc(mm, pmd))
            return -ENOMEM;
    }
    spinlock_t* ptl = nullptr;
    pte_t* start_pte;
    if (kernel) {
        start_pte = pmd_table(*pmd) + pte_index(addr);
    } else {
        start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
        if (!start_pte)
            return create ? -ENOMEM : -EINVAL;
    }
    int err = 0;
    // A null fn is allowed: with create set, the call then only makes sure that the page tables
    // exist.
    if (fn) {
        pte_t* pte = start_pte;
        for (; addr != end; addr += PAGE_SIZE, ++pte) {
            // Without create, fn sees filled entries only; with it, empty ones too, so that it can
            // fill them.
            if (!create && pte_none(*pte))
                continue;
            // A nonzero result stops the walk and goes back to the caller unchanged; entries
            // already visited are not undone.
            err = fn(pte, addr, data);
            if (err)
                break;
        }
    }
    if (!kernel)
        pte_unmap_unlock(start_pte, ptl);
    return err;
}

int __apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data,
                          bool create)
{
    unsigned long end = addr + size;
    if (WARN_ON(addr >= end))
        return -EINVAL;
    int err = 0;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t* pmd = pmd_of(mm, addr);
        // No table means nothing to visit. The continue jumps to the loop condition, which itself
        // moves addr to the next table, so the skip makes progress.
        if (!*pmd && !create)
            continue;
        if (pgd_bad(*pmd)) {
            WARN_ON_ONCE(1);
            if (!create)
                continue;
            pmd_clear_bad(pmd);
        }
        err = apply_to_pte_range(mm, pmd, addr, next, fn, data, create);
        if (err)
            break;
    } while (addr = pgd_addr_end(addr, end), addr != end);
    return err;
}

}  // namespace

int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot)
{
    int err = remap_pfn_range_internal(vma, addr, pfn, size, prot);
    // Never leave part of the range mapped. A misaligned start mapped
    // nothing, and a zap from there could not step by pages.
    if (err && page_aligned(addr))
        zap_page_range_single(vma, addr, PAGE_ALIGN(size), nullptr);
    return err;
}

// Maps a physical region into the whole VMA, with vm_pgoff as the page offset into the region.
// With 4 KiB pages, start 0x10000800 and len 0x1000 touch two pages; a vm_pgoff of 1 leaves frame
// 0x10001 and one page, so a two-page VMA gets -EINVAL.
int vm_iomap_memory(vm_area_struct* vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    // The unaligned head of the physical range counts as a page.
    unsigned long pages = static_cast<unsigned long>(((start & ~phys_addr_t(PAGE_MASK)) + len + PAGE_SIZE - 1) >>
                                                     PAGE_SHIFT);
    unsigned long pfn = static_cast<unsigned long>(start >> PAGE_SHIFT);
    // Checked before the subtraction below, which would otherwise wrap to a huge page count.
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if ((vm_len >> PAGE_SHIFT) > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

// Removes raw-frame mappings only. A range outside the VMA, or a VMA without VM_PFNMAP, is ignored
// silently: the caller gets no error.
void zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size)
{
    if (!vma || address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
        return;
    zap_page_range_single(vma, address, size, nullptr);
}

// On success the PTE lock is held, and the caller releases it with pte_unmap_unlock. A null return
// leaves nothing to release.
pte_t* __get_locked_pte(mm_struct* mm, unsigned long addr, spinlock_t** ptl)
{
    pgd_t* pmd = pmd_of(mm, addr);
    if (!*pmd && __pte_alloc(mm, pmd))
        return nullptr;
    return __pte_offset_map_lock(mm, pmd, addr, ptl);
}

// The range and reference checks come before the VMA is marked, so a call refused by them leaves
// its flags alone. Later errors, such as -EBUSY, leave it marked as mixed.
int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (page_unreferenced(pg))
        return -EINVAL;
    mark_mixed_mapping(vma);
    return insert_page(vma, addr, pg, vma->vm_page_prot);
}

// On -EFAULT from the range check num is untouched; otherwise it comes back as the count of pages
// not inserted, zero on full success.
int vm_insert_pages(vm_area_struct* vma, unsigned long addr, page** pages, unsigned long* num)
{
    // The pages from addr on must lie in the VMA: the count is compared in
    // pages, so that no byte product can wrap.
    if (addr < vma->vm_start || addr >= vma->vm_end || *num > (vma->vm_end - addr) >> PAGE_SHIFT)
        return -EFAULT;
    mark_mixed_mapping(vma);
    return insert_pages(vma, addr, pages, num, vma->vm_page_prot);
}

// The user's mmap offset, in pages, selects the first entry of the array.
int vm_map_pages(vm_area_struct* vma, page** pages, unsigned long num)
{
    return __vm_map_pages(vma, pages, num, vma->vm_pgoff);
}

// Ignores vm_pgoff and starts at pages[0] whatever offset the user asked for.
int vm_map_pages_zero(vm_area_struct* vma, page** pages, unsigned long num)
{
    return __vm_map_pages(vma, pages, num, 0);
}

vm_fault_t vmf_insert_pfn_prot(vm_area_struct* vma, unsigned long addr, unsigned long pfn, u32 prot)
{
    unsigned long kind = vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);
    // The VMA must be a raw-frame or a mixed mapping, and not both.
    BUG_ON(!kind || kind == (VM_PFNMAP | VM_MIXEDMAP));
    // Frames put in one at a time need not follow vm_pgoff, so in a copy-on-write mapping they
    // could not be told from private copies.
    BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
    // In a mixed mapping a frame with a page record must not go in uncounted as a raw one.
    BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    return insert_pfn(vma, addr, pfn, prot, false);
}

vm_fault_t vmf_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn)
{
    return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

vm_fault_t vmf_insert_mixed(vm_area_struct* vma, unsigned long addr, pfn_t pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, false);
}

// For write faults: a new entry is dirty and, if the VMA allows, writable at once, and an existing
// entry for the same frame is upgraded in place.
vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct* vma, unsigned long addr, pfn_t pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, true);
}

// Success returns with the PTE lock held, which keeps the entry stable until the caller calls
// pte_unmap_unlock. On failure no lock is held and the output pointers are not written.
int follow_pte(mm_struct* mm, unsigned long address, pte_t** ptepp, spinlock_t** ptlp)
{
    spinlock_t* ptl;
    pte_t* ptep = __pte_offset_map_lock(mm, pmd_of(mm, address), address, &ptl);
    if (!ptep)
        return -EINVAL;
    if (!pte_present(*ptep)) {
        pte_unmap_unlock(ptep, ptl);
        return -EINVAL;
    }
    *ptepp = ptep;
    *ptlp = ptl;
    return 0;
}

// The frame number is a snapshot: the lock is dropped before returning and no reference is taken,
// so the mapping may change right afterwards.
int follow_pfn(vm_area_struct* vma, unsigned long address, unsigned long* pfn)
{
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    pte_t* ptep;
    spinlock_t* ptl;
    if (int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl))
        return ret;
    *pfn = pte_pfn(*ptep);
    pte_unmap_unlock(ptep, ptl);
    return 0;
}

// Reads or writes device memory behind a user mapping through a temporary kernel mapping, and
// returns len on success. The PTE is read, the lock dropped for ioremap_prot, and the PTE checked
// again before the copy.
int generic_access_phys(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    unsigned long offset = addr & ~PAGE_MASK;
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    for (;;) {
        pte_t* ptep;
        spinlock_t* ptl;
        if (follow_pte(vma->vm_mm, addr, &ptep, &ptl))
            return -EINVAL;
        pte_t pte = *ptep;
        pte_unmap_unlock(ptep, ptl);
        if ((write & FOLL_WRITE) && !(pte & _PAGE_RW))
            return -EINVAL;
        phys_addr_t phys = phys_addr_t(pte & PTE_RPN_MASK);
        // The mapping starts at the page boundary, so the offset counts towards its size: offset
        // 0xff0 and len 8 make 0xff8, rounded up to one 4 KiB page.
        unsigned long size = PAGE_ALIGN(static_cast<unsigned long>(len) + offset);
        void __iomem* maddr = ioremap_prot(phys, size, pte & ~PTE_RPN_MASK);
        if (!maddr)
            return -ENOMEM;
        // The mapping may have changed while ioremap slept.
        if (follow_pte(vma->vm_mm, addr, &ptep, &ptl)) {
            iounmap(maddr);
            return -EINVAL;
        }
        // The whole entry is compared, so a change of permission counts as well as a change of
        // frame. The stale mapping is dropped and everything starts over from the new PTE.
        if (*ptep != pte) {
            pte_unmap_unlock(ptep, ptl);
            iounmap(maddr);
            continue;
        }
        auto* target = static_cast<u8 __iomem*>(maddr) + offset;
        if (write)
            _memcpy_toio(target, buf, static_cast<unsigned long>(len));
        else
            _memcpy_fromio(buf, target, static_cast<unsigned long>(len));
        // The lock is held across the copy so that the PTE cannot be changed under it; only then
        // is the temporary mapping removed.
        pte_unmap_unlock(ptep, ptl);
        iounmap(maddr);
        return len;
    }
}

// Allocates missing page tables and calls fn on every entry in the range, empty ones included,
// until one call returns nonzero.
int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data)
{
    return __apply_to_page_range(mm, addr, size, fn, data, true);
}

// Allocates nothing and passes over missing tables and empty entries, so a range with nothing
// mapped returns 0 without a call to fn.
int apply_to_existing_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data)
{
    return __apply_to_page_range(mm, addr, size, fn, data, false);
}

EXPORT_SYMBOL(apply_to_page_range);
EXPORT_SYMBOL(apply_to_existing_page_range);

}  // namespace orvek
