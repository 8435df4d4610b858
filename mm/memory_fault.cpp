// Page-fault handling: a fault on a user address inside a VMA finds or makes
// its PTE, produces the page that belongs there (the shared zero page, a new
// anonymous page, the page of the VMA's fault hook, or a private copy),
// installs it and accounts the fault. Also the VMA look-up of the platform's
// fault handler, with stack growth, and the fault-around window.
//
// Every PTE is re-read under the PTE lock before it is changed: the lock
// takes nothing on this single-CPU build, but a fault sleeps in allocation
// and in the hooks between its first look and the install.
#include <orvek/arch/mmu_context.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/extable.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "fault_internal.h"
#include "vma_internal.h"

namespace orvek {

unsigned long fault_around_pages = 16;

namespace {

// The mode bit of a file opened for use without reuse of its pages.
// The inode flag of a swap file.
// Result masks the paths stop on.
constexpr vm_fault_t FAULT_STOP = VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY;
constexpr vm_fault_t MKWRITE_STOP = VM_FAULT_ERROR | VM_FAULT_NOPAGE;
constexpr vm_fault_t HOOK_STOP = FAULT_STOP | VM_FAULT_DONE_COW | VM_FAULT_LOCKED;
static_assert(FAULT_STOP == 0xd73 && MKWRITE_STOP == 0x973 && HOOK_STOP == 0x1f73);
// The stop mask of a page_mkwrite result that needs no folio lock.
constexpr vm_fault_t PAGE_MKWRITE_PASS = 0xb73;

constexpr unsigned long MSR_PR = 0x4000;

pte_t mk_pte(page* pg, u32 prot) { return pfn_pte(page_to_pfn(pg), prot); }

pte_t maybe_mkwrite(pte_t pte, vm_area_struct* vma)
{
    if (vma->vm_flags & VM_WRITE)
        pte |= _PAGE_RW;
    return pte;
}

// Whether the entry still holds what the fault first read.
bool vmf_pte_changed(vm_fault* vmf)
{
    if (vmf->flags & FAULT_FLAG_ORIG_PTE_VALID)
        return *vmf->pte != vmf->orig_pte;
    return !pte_none(*vmf->pte);
}

// Inline: each fault that installs an entry takes the lock once.
[[gnu::always_inline]] inline bool lock_pte(vm_fault* vmf)
{
    vmf->pte = __pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    return vmf->pte != nullptr;
}

void unlock_pte(vm_fault* vmf) { pte_unmap_unlock(vmf->pte, vmf->ptl); }

bool mm_unstable(mm_struct* mm) { return test_bit(MMF_UNSTABLE, &mm->mm_flags); }

// The kind of the access a fault returns to.
tlb_access fault_access(unsigned int flags)
{
    if (flags & FAULT_FLAG_WRITE)
        return tlb_access::store;
    return flags & FAULT_FLAG_INSTRUCTION ? tlb_access::fetch : tlb_access::load;
}

page* alloc_user_page(bool zeroed, unsigned long addr)
{
    page* pg = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (pg && zeroed)
        clear_user_page(page_address(pg), addr, pg);
    return pg;
}

void free_prealloc_pte(vm_fault* vmf)
{
    if (vmf->prealloc_pte) {
        pte_fragment_free(vmf->prealloc_pte, 0);
        vmf->prealloc_pte = nullptr;
    }
}

// ---- Anonymous memory ----

// The first access to an anonymous page whose entry was read empty: the
// VMA, the top-level entry, the page's address and the fault's flags come
// in registers, not in a fault record. The entry stored is loaded in the
// TLB for the access the fault returns to, which then does not miss again.
// Inline, so that the fault's path saves its registers in one frame.
// With has_table the caller has just read the top-level entry and found a
// table there: a table is not taken away while the mapping lock is held, so
// the entry is not read again to decide whether one must be made (the
// install below still re-reads it under the PTE lock).
[[gnu::always_inline]] inline vm_fault_t do_anonymous_page(vm_area_struct* vma, pgd_t* pmd, unsigned long addr, unsigned int flags,
                                                            bool has_table = false)
{
    mm_struct* mm = vma->vm_mm;
    if (vma->vm_flags & VM_SHARED)
        return VM_FAULT_SIGBUS;
    if (!has_table && !*pmd && __pte_alloc(mm, pmd))
        return VM_FAULT_OOM;

    spinlock_t* ptl;
    if (!(flags & FAULT_FLAG_WRITE)) {
        pte_t entry = pfn_pte(zero_pfn, vma->vm_page_prot) | _PAGE_SPECIAL;
        pte_t* pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
        if (!pte)
            return 0;
        vm_fault_t ret = 0;
        if (!pte_none(*pte)) {
            // Another fault got here first.
        } else if (mm_unstable(mm)) {
            ret = VM_FAULT_SIGBUS;
        } else {
            set_ptes(mm, addr, pte, entry, 1);
            tlb_preload(mm, addr, *pte, fault_access(flags));
        }
        pte_unmap_unlock(pte, ptl);
        return ret;
    }

    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    page* pg = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!pg)
        return VM_FAULT_OOM;
    // The frame number is taken once for both the clearing's address and
    // the entry: the memory map's base is not read again after the call.
    unsigned long pfn = page_to_pfn(pg);
    clear_user_page(__va(phys_addr_t(pfn << PAGE_SHIFT)), addr, pg);
    // An order-0 page of its own is its folio's head. Not yet mapped nor on
    // any list, it is reachable by no one else: a plain store marks it.
    folio* f = reinterpret_cast<folio*>(pg);
    set_page_flag(&f->pg, PG_uptodate);
    pte_t entry = pfn_pte(pfn, vma->vm_page_prot);
    if (vma->vm_flags & VM_WRITE)
        entry |= _PAGE_DIRTY | _PAGE_RW;
    pte_t* pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!pte) {
        folio_put(f);
        return 0;
    }
    vm_fault_t ret = 0;
    if (!pte_none(*pte)) {
        // Another fault got here first.
        folio_put(f);
    } else if (mm_unstable(mm)) {
        folio_put(f);
        ret = VM_FAULT_SIGBUS;
    } else {
        inc_mm_counter(mm, MM_ANONPAGES);
        folio_add_new_anon_rmap(f, vma, addr);
        folio_add_lru_vma(f, vma);
        set_ptes(mm, addr, pte, entry, 1);
        tlb_preload(mm, addr, *pte, fault_access(flags));
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// ---- Pages from the VMA's hooks ----

vm_fault_t __do_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    if (!*vmf->pmd && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_fragment_alloc(vma->vm_mm, 0);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    vm_fault_t ret = vma->vm_ops->fault(vmf);
    if (ret & HOOK_STOP)
        return ret;
    if (!(ret & VM_FAULT_LOCKED))
        folio_lock(page_folio(vmf->page));
    return ret;
}

vm_fault_t do_fault_around(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    unsigned long n = fault_around_pages;
    unsigned long p = pte_index(vmf->address);
    unsigned long v = vmf->pgoff - vma->vm_pgoff;
    unsigned long len = vma_pages(vma);
    unsigned long from = p & ~(n - 1);
    unsigned long back = p - (p < v ? p : v);
    if (back > from)
        from = back;
    unsigned long to = from + n;
    if (to > PTRS_PER_PTE)
        to = PTRS_PER_PTE;
    if (to > p + len - v)
        to = p + len - v;
    to -= 1;
    if (!*vmf->pmd) {
        vmf->prealloc_pte = pte_fragment_alloc(vma->vm_mm, 0);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    return vma->vm_ops->map_pages(vmf, vmf->pgoff + from - p, vmf->pgoff + to - p);
}

vm_fault_t do_read_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    if (vma->vm_ops->map_pages && fault_around_pages > 1) {
        vm_fault_t ret = do_fault_around(vmf);
        if (ret)
            return ret;
    }
    vm_fault_t ret = __do_fault(vmf);
    if (ret & FAULT_STOP)
        return ret;
    folio* f = page_folio(vmf->page);
    ret |= finish_fault(vmf);
    folio_unlock(f);
    if (ret & FAULT_STOP)
        folio_put(f);
    return ret;
}

vm_fault_t do_cow_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    vmf->cow_page = alloc_user_page(false, vmf->address);
    if (!vmf->cow_page)
        return VM_FAULT_OOM;
    vm_fault_t ret = __do_fault(vmf);
    if (ret & FAULT_STOP) {
        put_page(vmf->cow_page);
        return ret;
    }
    if (ret & VM_FAULT_DONE_COW)
        return ret;
    copy_user_page(page_address(vmf->cow_page), page_address(vmf->page), vmf->address, vmf->cow_page);
    set_page_flag(vmf->cow_page, PG_uptodate);
    ret |= finish_fault(vmf);
    folio* f = page_folio(vmf->page);
    folio_unlock(f);
    folio_put(f);
    if (ret & FAULT_STOP)
        put_page(vmf->cow_page);
    return ret;
}

vm_fault_t do_page_mkwrite(vm_fault* vmf, folio* f)
{
    unsigned int old_flags = vmf->flags;
    vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
    file* filp = vmf->vma->vm_file;
    inode* ino = filp && filp->f_path.dentry ? filp->f_path.dentry->d_inode : nullptr;
    if (ino && (ino->i_flags & S_SWAPFILE))
        return VM_FAULT_SIGBUS;
    vm_fault_t ret = vmf->vma->vm_ops->page_mkwrite(vmf);
    vmf->flags = old_flags;
    if (ret & PAGE_MKWRITE_PASS)
        return ret;
    if (!(ret & VM_FAULT_LOCKED)) {
        folio_lock(f);
        if (!folio_mapping_raw(f)) {
            folio_unlock(f);
            return 0;
        }
        ret |= VM_FAULT_LOCKED;
    }
    return ret;
}

// Marks the folio of a shared write dirty and throttles dirtying; may drop
// the mapping lock (then VM_FAULT_COMPLETED).
vm_fault_t fault_dirty_shared_page(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    folio* f = page_folio(vmf->page);
    bool page_mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
    bool dirtied = set_page_dirty(&f->pg);
    address_space* mapping = folio_mapping_raw(f);
    folio_unlock(f);
    if (!page_mkwrite) {
        file_update_time(vma->vm_file);
        if (!dirtied)
            return 0;
    }
    if (!mapping)
        return 0;
    unsigned int fl = vmf->flags;
    if ((fl & FAULT_FLAG_ALLOW_RETRY) && !(fl & (FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT))) {
        file* filp = get_file(vma->vm_file);
        mmap_read_unlock(vma->vm_mm);
        balance_dirty_pages_ratelimited(mapping);
        fput(filp);
        return VM_FAULT_COMPLETED;
    }
    balance_dirty_pages_ratelimited(mapping);
    return 0;
}

vm_fault_t do_shared_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    vm_fault_t ret = __do_fault(vmf);
    if (ret & FAULT_STOP)
        return ret;
    folio* f = page_folio(vmf->page);
    if (vma->vm_ops->page_mkwrite) {
        folio_unlock(f);
        vm_fault_t tmp = do_page_mkwrite(vmf, f);
        if (!tmp || (tmp & MKWRITE_STOP)) {
            folio_put(f);
            return tmp;
        }
    }
    ret |= finish_fault(vmf);
    if (ret & FAULT_STOP) {
        folio_unlock(f);
        folio_put(f);
        return ret;
    }
    ret |= fault_dirty_shared_page(vmf);
    return ret;
}

vm_fault_t do_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    vm_fault_t ret;
    if (!vma->vm_ops->fault) {
        if (!lock_pte(vmf)) {
            ret = VM_FAULT_SIGBUS;
        } else {
            ret = pte_none(*vmf->pte) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
            unlock_pte(vmf);
        }
    } else if (!(vmf->flags & FAULT_FLAG_WRITE)) {
        ret = do_read_fault(vmf);
    } else if (!(vma->vm_flags & VM_SHARED)) {
        ret = do_cow_fault(vmf);
    } else {
        ret = do_shared_fault(vmf);
    }
    free_prealloc_pte(vmf);
    return ret;
}

// ---- Write-protect faults ----

// Makes the present entry writable in place.
void wp_page_reuse(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    pte_t entry = vmf->orig_pte | _PAGE_ACCESSED | _PAGE_DIRTY;
    entry = maybe_mkwrite(entry, vma);
    ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1);
    count_vm_event(PGREUSE);
}

vm_fault_t finish_mkwrite_fault(vm_fault* vmf)
{
    WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
    if (!lock_pte(vmf))
        return VM_FAULT_NOPAGE;
    if (*vmf->pte != vmf->orig_pte) {
        unlock_pte(vmf);
        return VM_FAULT_NOPAGE;
    }
    wp_page_reuse(vmf);
    unlock_pte(vmf);
    return 0;
}

// Fills the new page of a copy from a raw frame through the user address;
// false when the entry changed meanwhile (the fault is then repeated).
bool cow_user_page(page* dst, vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;
    void* kaddr = page_address(dst);
    const void __user* uaddr = reinterpret_cast<const void __user*>(vmf->address);
    bool locked = false;
    bool ok = true;
    pagefault_disable();
    if (!(vmf->orig_pte & _PAGE_ACCESSED)) {
        if (!lock_pte(vmf) || *vmf->pte != vmf->orig_pte) {
            if (vmf->pte)
                unlock_pte(vmf);
            ok = false;
            goto out;
        }
        locked = true;
        ptep_set_access_flags(vma, vmf->address, vmf->pte, vmf->orig_pte | _PAGE_ACCESSED, 0);
    }
    if (raw_copy_from_user(kaddr, uaddr, PAGE_SIZE)) {
        if (!locked) {
            if (!lock_pte(vmf) || *vmf->pte != vmf->orig_pte) {
                if (vmf->pte)
                    unlock_pte(vmf);
                ok = false;
                goto out;
            }
            locked = true;
        }
        if (raw_copy_from_user(kaddr, uaddr, PAGE_SIZE)) {
            WARN_ON_ONCE(1);
            memset(kaddr, 0, PAGE_SIZE);
        }
    }
    if (locked)
        unlock_pte(vmf);
out:
    pagefault_enable();
    (void)mm;
    return ok;
}

vm_fault_t wp_page_copy(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;
    bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
    folio* old_folio = vmf->page ? page_folio(vmf->page) : nullptr;
    if (old_folio)
        folio_get(old_folio);
    if (anon_vma_prepare(vma)) {
        if (old_folio)
            folio_put(old_folio);
        return VM_FAULT_OOM;
    }
    bool zero = is_zero_pfn(pte_pfn(vmf->orig_pte));
    page* np = alloc_user_page(zero, vmf->address);
    if (!np) {
        if (old_folio)
            folio_put(old_folio);
        return VM_FAULT_OOM;
    }
    if (!zero) {
        if (vmf->page) {
            copy_user_page(page_address(np), page_address(vmf->page), vmf->address, np);
        } else if (!cow_user_page(np, vmf)) {
            put_page(np);
            if (old_folio)
                folio_put(old_folio);
            return 0;
        }
        clear_page_flag(np, PG_dcache_clean);
    }
    folio* nf = page_folio(np);
    folio_set_flag(nf, PG_uptodate);
    if (!lock_pte(vmf) || *vmf->pte != vmf->orig_pte) {
        if (vmf->pte)
            unlock_pte(vmf);
        folio_put(nf);
        if (old_folio)
            folio_put(old_folio);
        return 0;
    }
    if (old_folio) {
        if (!folio_test_anon(old_folio)) {
            dec_mm_counter(mm, folio_test_swapbacked(old_folio) ? MM_SHMEMPAGES : MM_FILEPAGES);
            inc_mm_counter(mm, MM_ANONPAGES);
        }
    } else {
        inc_mm_counter(mm, MM_ANONPAGES);
    }
    pte_t entry = mk_pte(np, vma->vm_page_prot);
    if (!unshare)
        entry = maybe_mkwrite(entry | _PAGE_DIRTY, vma);
    ptep_clear_flush(vma, vmf->address, vmf->pte);
    folio_add_new_anon_rmap(nf, vma, vmf->address);
    folio_add_lru_vma(nf, vma);
    set_ptes(mm, vmf->address, vmf->pte, entry, 1);
    if (old_folio)
        page_remove_rmap(vmf->page, vma, false);
    unlock_pte(vmf);
    if (old_folio)
        folio_put_refs(old_folio, 2);
    return 0;
}

vm_fault_t wp_pfn_shared(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
        unlock_pte(vmf);
        vmf->flags |= FAULT_FLAG_MKWRITE;
        vm_fault_t ret = vma->vm_ops->pfn_mkwrite(vmf);
        if (ret & MKWRITE_STOP)
            return ret;
        return finish_mkwrite_fault(vmf);
    }
    wp_page_reuse(vmf);
    unlock_pte(vmf);
    return 0;
}

vm_fault_t wp_page_shared(vm_fault* vmf, folio* f)
{
    vm_area_struct* vma = vmf->vma;
    vm_fault_t ret = 0;
    folio_get(f);
    if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
        unlock_pte(vmf);
        vm_fault_t tmp = do_page_mkwrite(vmf, f);
        if (!tmp || (tmp & MKWRITE_STOP)) {
            folio_put(f);
            return tmp;
        }
        tmp = finish_mkwrite_fault(vmf);
        if (tmp & MKWRITE_STOP) {
            folio_unlock(f);
            folio_put(f);
            return tmp;
        }
    } else {
        wp_page_reuse(vmf);
        unlock_pte(vmf);
        folio_lock(f);
    }
    ret |= fault_dirty_shared_page(vmf);
    folio_put(f);
    return ret;
}

// The reuse rules for an anonymous page of a private mapping: true when the
// process may keep writing to it in place.
bool wp_can_reuse_anon_folio(folio* f, vm_area_struct* vma, page* pg)
{
    if (PageAnonExclusive(pg))
        return true;
    if (folio_ref_count(f) > 3)
        return false;
    if (!folio_test_flag(f, PG_lru))
        lru_add_drain();
    if (folio_ref_count(f) > 1)
        return false;
    if (!folio_trylock(f))
        return false;
    if (folio_ref_count(f) != 1) {
        folio_unlock(f);
        return false;
    }
    page_move_anon_rmap(pg, vma);
    folio_unlock(f);
    return true;
}

// Entered with the PTE locked.
vm_fault_t do_wp_page(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
    vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
    if (vma->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
        if (!vmf->page)
            return wp_pfn_shared(vmf);
        return wp_page_shared(vmf, page_folio(vmf->page));
    }
    if (vmf->page && folio_test_anon(page_folio(vmf->page)) &&
        wp_can_reuse_anon_folio(page_folio(vmf->page), vma, vmf->page)) {
        if (!unshare)
            wp_page_reuse(vmf);
        unlock_pte(vmf);
        return 0;
    }
    unlock_pte(vmf);
    return wp_page_copy(vmf);
}

// ---- Non-present entries ----

vm_fault_t do_swap_page(vm_fault* vmf)
{
    pte_t entry = vmf->orig_pte;
    vmf->pte = nullptr;
    unsigned type = swp_type(entry);
    if (type >= SWP_MIGRATION_READ && type <= SWP_MIGRATION_WRITE) {
        migration_entry_wait(vmf->vma->vm_mm, vmf->pmd, vmf->address);
        return 0;
    }
    if (type == SWP_PTE_MARKER) {
        unsigned long marker = swp_offset(entry);
        if (WARN_ON_ONCE(!marker))
            return VM_FAULT_SIGBUS;
        if (marker & PTE_MARKER_POISONED)
            return VM_FAULT_HWPOISON;
        return VM_FAULT_SIGBUS;
    }
    // Swap entries: this system never writes pages out, so none exist.
    return 0;
}

vm_fault_t handle_pte_fault(vm_fault* vmf)
{
    // The top-level entry is read once: no table yet, a corrupt one
    // (cleared), or the table's PTE.
    pgd_t pmdval;
    vmf->pte = __pte_offset_map(vmf->pmd, vmf->address, &pmdval);
    if (!vmf->pte) {
        if (pmdval)
            return 0;
        vmf->flags &= ~FAULT_FLAG_ORIG_PTE_VALID;
    } else {
        vmf->ptl = pte_lockptr(vmf->vma->vm_mm);
        vmf->orig_pte = READ_ONCE(*vmf->pte);
        vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
        if (pte_none(vmf->orig_pte))
            vmf->pte = nullptr;
    }
    if (!vmf->pte)
        return vma_is_anonymous(vmf->vma) ? do_anonymous_page(vmf->vma, vmf->pmd, vmf->address, vmf->flags)
                                          : do_fault(vmf);
    if (!pte_present(vmf->orig_pte))
        return do_swap_page(vmf);

    spin_lock(vmf->ptl);
    pte_t entry = vmf->orig_pte;
    if (*vmf->pte != entry) {
        unlock_pte(vmf);
        return 0;
    }
    if (vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
        if (!pte_write(entry))
            return do_wp_page(vmf);
        if (vmf->flags & FAULT_FLAG_WRITE)
            entry |= _PAGE_DIRTY;
    }
    entry |= _PAGE_ACCESSED;
    if (!ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, vmf->flags & FAULT_FLAG_WRITE)) {
        // A spurious fault: the entry already allowed the access, so a
        // stale translation is dropped.
        if (!(vmf->flags & FAULT_FLAG_TRIED) && (vmf->flags & FAULT_FLAG_WRITE))
            local_flush_tlb_page(vmf->vma, vmf->address);
    }
    unlock_pte(vmf);
    return 0;
}

// Invalid flag combinations for the VMA: VM_FAULT_SIGSEGV, else 0 (the
// unshare bit dropped where there is nothing to unshare).
vm_fault_t sanitize_fault_flags(vm_area_struct* vma, unsigned int* flags)
{
    if (*flags & FAULT_FLAG_UNSHARE) {
        if (WARN_ON_ONCE(*flags & FAULT_FLAG_WRITE))
            return VM_FAULT_SIGSEGV;
        if (!is_cow_mapping(vma->vm_flags))
            *flags &= ~FAULT_FLAG_UNSHARE;
    } else if (*flags & FAULT_FLAG_WRITE) {
        if (WARN_ON_ONCE(!(vma->vm_flags & VM_MAYWRITE)))
            return VM_FAULT_SIGSEGV;
        if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE) && !is_cow_mapping(vma->vm_flags)))
            return VM_FAULT_SIGSEGV;
    }
    return 0;
}

void mm_account_fault(unsigned int flags, vm_fault_t ret)
{
    if (ret & VM_FAULT_RETRY)
        return;
    count_vm_event(PGFAULT);
    if (ret & VM_FAULT_ERROR)
        return;
    if ((ret & VM_FAULT_MAJOR) || (flags & FAULT_FLAG_TRIED))
        current->maj_flt++;
    else
        current->min_flt++;
}

bool lru_gen_reuse_hint(vm_area_struct* vma)
{
    if (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ))
        return false;
    return !(vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE));
}

// Any fault but an anonymous VMA's first access to a page: through the
// fault record, which the VMA's hooks are given. Out of line, so that the
// anonymous path builds no record.
[[gnu::noinline]] vm_fault_t handle_fault_record(vm_area_struct* vma, unsigned long address, unsigned int flags)
{
    gfp_t gfp = GFP_KERNEL;
    if (vma->vm_file) {
        if (address_space* mapping = file_mapping_of(vma->vm_file))
            gfp = mapping_gfp_mask(mapping) | __GFP_FS | __GFP_IO;
    }
    pgd_t* pmd = &vma->vm_mm->pgd[pgd_index(address)];
    vm_fault vmf = {
        .vma = vma,
        .gfp_mask = gfp,
        .pgoff = vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT),
        .address = address & PAGE_MASK,
        .real_address = address,
        .flags = flags,
        .pmd = pmd,
        .pud = pmd,
        .orig_pte = 0,
    };
    vm_fault_t ret = handle_pte_fault(&vmf);
    free_prealloc_pte(&vmf);
    return ret;
}

vm_fault_t __handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned int flags)
{
    if (vma_is_anonymous(vma)) {
        // The top-level entry is read once: no table yet, a corrupt one
        // (cleared), or the table's PTE; an empty PTE is the anonymous
        // page's first access, anything else goes through the record.
        pgd_t* pmd = &vma->vm_mm->pgd[pgd_index(address)];
        unsigned long addr = address & PAGE_MASK;
        pgd_t pmdval;
        pte_t* pte = __pte_offset_map(pmd, addr, &pmdval);
        if (!pte) {
            if (pmdval)
                return 0;
            return do_anonymous_page(vma, pmd, addr, flags);
        }
        if (pte_none(READ_ONCE(*pte)))
            return do_anonymous_page(vma, pmd, addr, flags, true);
    }
    return handle_fault_record(vma, address, flags);
}

int fault_around_bytes_get(void*, u64* val)
{
    *val = u64(fault_around_pages) << PAGE_SHIFT;
    return 0;
}

int fault_around_bytes_set(void*, u64 val)
{
    if (val / PAGE_SIZE > PTRS_PER_PTE || val > 0xffffffffull)
        return -EINVAL;
    unsigned long v = static_cast<unsigned long>(val);
    // The largest power of two not above the value, in pages, at least 1.
    unsigned long pages = v >= PAGE_SIZE ? (1ul << (31 - __builtin_clzl(v))) / PAGE_SIZE : 1;
    fault_around_pages = pages ? pages : 1;
    return 0;
}

DEFINE_DEBUGFS_ATTRIBUTE(fault_around_bytes_fops, fault_around_bytes_get, fault_around_bytes_set, "%llu\n");

// After a failed try: a kernel-mode fault that has no fix-up must not wait
// for the lock, it may be the lock's holder that faulted.
bool wait_mmap_lock_carefully(mm_struct* mm, pt_regs* regs)
{
    if (regs && !(regs->msr & MSR_PR) && !search_exception_tables(regs->nip))
        return false;
    return mmap_read_lock_killable(mm) == 0;
}

bool upgrade_mmap_lock_carefully(mm_struct* mm, pt_regs* regs)
{
    mmap_read_unlock(mm);
    if (regs && !(regs->msr & MSR_PR) && !search_exception_tables(regs->nip))
        return false;
    return mmap_write_lock_killable(mm) == 0;
}

}  // namespace

int fault_around_debugfs()
{
    debugfs_create_file_unsafe("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops);
    return 0;
}
late_initcall(fault_around_debugfs);

vm_fault_t finish_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    page* pg = (vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED) ? vmf->cow_page : vmf->page;
    if (!(vma->vm_flags & VM_SHARED) && mm_unstable(vma->vm_mm))
        return VM_FAULT_SIGBUS;
    if (!*vmf->pmd) {
        if (vmf->prealloc_pte)
            pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
        else if (__pte_alloc(vma->vm_mm, vmf->pmd))
            return VM_FAULT_OOM;
    }
    if (!lock_pte(vmf))
        return VM_FAULT_NOPAGE;
    vm_fault_t ret = 0;
    if (vmf_pte_changed(vmf))
        ret = VM_FAULT_NOPAGE;
    else
        set_pte_range(vmf, page_folio(pg), pg, 1, vmf->address);
    unlock_pte(vmf);
    return ret;
}

void set_pte_range(vm_fault* vmf, folio* f, page* pg, unsigned int nr, unsigned long addr)
{
    vm_area_struct* vma = vmf->vma;
    bool write = vmf->flags & FAULT_FLAG_WRITE;
    bool cow = write && !(vma->vm_flags & VM_SHARED);
    pte_t entry = mk_pte(pg, vma->vm_page_prot);
    if (write)
        entry = maybe_mkwrite(entry | _PAGE_DIRTY, vma);
    if (cow) {
        add_mm_counter(vma->vm_mm, MM_ANONPAGES, nr);
        folio_add_new_anon_rmap(f, vma, addr);
        folio_add_lru_vma(f, vma);
    } else {
        add_mm_counter(vma->vm_mm, folio_test_swapbacked(f) ? MM_SHMEMPAGES : MM_FILEPAGES, nr);
        folio_add_file_rmap_range(f, pg, nr, vma, false);
    }
    set_ptes(vma->vm_mm, addr, vmf->pte, entry, nr);
}

// The task is read from its register at each use rather than kept in a
// saved register across the fault: it does not change while the fault is
// handled.
vm_fault_t handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned int flags, pt_regs*)
{
    __set_current_state(TASK_RUNNING);
    vm_fault_t ret = sanitize_fault_flags(vma, &flags);
    if (!ret) {
        current->in_lru_fault = lru_gen_reuse_hint(vma);
        ret = __handle_mm_fault(vma, address, flags);
        current->in_lru_fault = false;
    }
    mm_account_fault(flags, ret);
    return ret;
}

// With the mapping lock held for reading and the cached VMA missed: the
// tree's VMA, or the stack grown down to the address under the lock held
// for writing. Out of line, so that a fault on the cached VMA saves no
// registers for it.
[[gnu::noinline]] vm_area_struct* find_fault_vma_locked(mm_struct* mm, unsigned long addr, pt_regs* regs)
{
    vm_area_struct* vma = find_vma(mm, addr);
    if (vma && vma->vm_start <= addr) {
        WRITE_ONCE(mm->fault_vma, vma);
        return vma;
    }
    if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
        mmap_read_unlock(mm);
        return nullptr;
    }
    if (!upgrade_mmap_lock_carefully(mm, regs))
        return nullptr;
    vma = find_vma(mm, addr);
    if (!vma)
        goto fail;
    if (vma->vm_start <= addr)
        goto success;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        goto fail;
    if (expand_stack_locked(vma, addr))
        goto fail;
success:
    mmap_write_downgrade(mm);
    return vma;
fail:
    mmap_write_unlock(mm);
    return nullptr;
}

// The lock was taken by someone else: wait for it where that is safe.
[[gnu::noinline]] vm_area_struct* lock_mm_and_find_vma_slow(mm_struct* mm, unsigned long addr, pt_regs* regs)
{
    if (!wait_mmap_lock_carefully(mm, regs))
        return nullptr;
    if (vm_area_struct* vma = cached_fault_vma(mm, addr))
        return vma;
    return find_fault_vma_locked(mm, addr, regs);
}

void print_vma_addr(const char* prefix, unsigned long ip)
{
    mm_struct* mm = current->mm;
    if (!mm || !mmap_read_trylock(mm))
        return;
    vm_area_struct* vma = find_vma(mm, ip);
    if (vma && vma->vm_start <= ip && vma->vm_file) {
        char* buf = reinterpret_cast<char*>(__get_free_pages(GFP_NOWAIT, 0));
        if (buf) {
            char* p = d_path(&vma->vm_file->f_path, buf, int(PAGE_SIZE));
            const char* name = "?";
            if (!IS_ERR(p)) {
                const char* slash = strrchr(p, '/');
                name = slash ? slash + 1 : p;
            }
            printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
            free_page(reinterpret_cast<unsigned long>(buf));
        }
    }
    mmap_read_unlock(mm);
}

}  // namespace orvek
