// An address space the running task works in, for the fault-side tests:
// user copies to its VMAs fault through the memory-mapping layer as user
// accesses do. Also a file-like backer whose fault hooks serve an array of
// pages, for file mappings.
#pragma once

#include <gtest/gtest.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>

#include "mm/vma/vma_support.h"

namespace fault_test {

constexpr unsigned long RW = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD | orvek::VM_MAYWRITE;
// Without VM_WRITE a user write is refused, while VM_MAYWRITE still says that the mapping could be
// made writable.
constexpr unsigned long RO = orvek::VM_READ | orvek::VM_MAYREAD | orvek::VM_MAYWRITE;

template <typename T = void>
inline T __user* uptr(unsigned long addr)
{
    return reinterpret_cast<T __user*>(addr);
}

// Pages served by the fixture backer's hooks; page i holds the byte i + 1
// throughout.
struct page_file {
    static constexpr unsigned N = 64;
    orvek::page* pages[N] = {};
    // Counts only the faults that were served; an offset past the last page is refused before the
    // count.
    int faults = 0;
    int map_pages_calls = 0;
    // The last window asked for, as page offsets with both ends included.
    unsigned long around_start = 0, around_end = 0;
    int mkwrites = 0;
    bool truncate_on_mkwrite = false;

    // The file keeps one reference to each page until destroy(). The bytes run from 1 to 64, so
    // file data is never mistaken for a zeroed page. A failed allocation ends only this function,
    // not its caller.
    void create()
    {
        for (unsigned i = 0; i < N; ++i) {
            pages[i] = orvek::alloc_page(orvek::GFP_KERNEL);
            ASSERT_NE(pages[i], nullptr);
            memset(orvek::page_address(pages[i]), int(i + 1), orvek::PAGE_SIZE);
            orvek::set_page_flag(pages[i], orvek::PG_uptodate);
        }
    }
    void destroy()
    {
        for (orvek::page*& p : pages) {
            // Entries are null where create() stopped early. Clearing each one makes a second call
            // harmless.
            if (p)
                orvek::put_page(p);
            p = nullptr;
        }
    }
    static unsigned char byte_of(orvek::page* p) { return *static_cast<unsigned char*>(orvek::page_address(p)); }
};

// The backer the hooks serve.
inline page_file* current_file;

inline orvek::vm_fault_t file_fault(orvek::vm_fault* vmf)
{
    page_file* f = current_file;
    if (vmf->pgoff >= page_file::N)
        return orvek::VM_FAULT_SIGBUS;
    f->faults++;
    // This reference passes to the fault handler with vmf->page; the file keeps its own. The page
    // is handed over unlocked, hence 0 and not VM_FAULT_LOCKED.
    orvek::get_page(f->pages[vmf->pgoff]);
    vmf->page = f->pages[vmf->pgoff];
    return 0;
}

// Maps every page of [start, end] not yet mapped, as the page cache's
// map_pages maps the cached ones.
inline orvek::vm_fault_t file_map_pages(orvek::vm_fault* vmf, unsigned long start, unsigned long end)
{
    page_file* f = current_file;
    orvek::vm_area_struct* vma = vmf->vma;
    f->map_pages_calls++;
    f->around_start = start;
    f->around_end = end;
    // The loop below indexes the table through the directory entry, so an empty entry first gets
    // the preallocated table. Only this one table is installed, so the window must not reach into
    // another.
    if (!*vmf->pmd)
        orvek::pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
    orvek::vm_fault_t ret = 0;
    for (unsigned long off = start; off <= end && off < page_file::N; ++off) {
        // With vm_pgoff 10, offset 12 lies two pages above vm_start.
        unsigned long addr = vma->vm_start + ((off - vma->vm_pgoff) << orvek::PAGE_SHIFT);
        orvek::pgd_t e = vma->vm_mm->pgd[orvek::pgd_index(addr)];
        orvek::pte_t* pte = reinterpret_cast<orvek::pte_t*>(uintptr_t(e)) + orvek::pte_index(addr);
        // Mapping an entry twice would take a second reference and count the page again.
        if (*pte)
            continue;
        orvek::page* p = f->pages[off];
        orvek::get_page(p);
        vmf->pte = pte;
        orvek::set_pte_range(vmf, orvek::page_folio(p), p, 1, addr);
        // VM_FAULT_NOPAGE tells the handler that the faulting page is now mapped, so it does not
        // call the fault hook. addr is page aligned, so vmf->address must be too.
        if (addr == vmf->address)
            ret = orvek::VM_FAULT_NOPAGE;
    }
    vmf->pte = nullptr;
    return ret;
}

inline orvek::vm_fault_t file_page_mkwrite(orvek::vm_fault* vmf)
{
    page_file* f = current_file;
    f->mkwrites++;
    // Returning 0 leaves the folio unlocked and the handler to check it, which then finds the page
    // no longer belongs to a file. Otherwise the folio is returned locked and the handler unlocks
    // it.
    if (f->truncate_on_mkwrite)
        return 0;
    orvek::folio_lock(orvek::page_folio(vmf->page));
    return orvek::VM_FAULT_LOCKED;
}

inline constexpr orvek::vm_operations_struct file_ops = {
    .fault = file_fault,
    .map_pages = file_map_pages,
    .page_mkwrite = nullptr,
};
// Without map_pages a fault maps a single page, so the fault and page counts of a test are exact.
inline constexpr orvek::vm_operations_struct file_ops_no_around = {
    .fault = file_fault,
};
inline constexpr orvek::vm_operations_struct file_ops_mkwrite = {
    .fault = file_fault,
    .page_mkwrite = file_page_mkwrite,
};

// The running task works in mm while the test runs.
class FaultTest : public vma_test::MmTest {
protected:
    void SetUp() override
    {
        // The base class goes first, because mm must exist before the task is switched to it.
        vma_test::MmTest::SetUp();
        saved_mm_ = orvek::current->mm;
        saved_active_ = orvek::current->active_mm;
        saved_dir_ = orvek::current->thread.page_dir;
        saved_flags_ = orvek::current->flags;
        // A user task's view: its own address space, no kernel-thread mark.
        orvek::current->flags &= ~orvek::PF_KTHREAD;
        orvek::current->mm = mm;
        orvek::current->active_mm = mm;
        orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        // Translations cached for the previous address space must not answer accesses in this one.
        orvek::local_flush_tlb_all();
        file.create();
        current_file = &file;
    }
    void TearDown() override
    {
        // The task leaves mm before the base class tears down. The file's pages are put last, so
        // they outlive any mapping of them.
        orvek::current->mm = saved_mm_;
        orvek::current->active_mm = saved_active_;
        orvek::current->thread.page_dir = saved_dir_;
        orvek::current->flags = saved_flags_;
        orvek::local_flush_tlb_all();
        vma_test::MmTest::TearDown();
        file.destroy();
        current_file = nullptr;
    }

    // A file-backed VMA over [start, end) at page offset pgoff.
    orvek::vm_area_struct* add_file_vma(unsigned long start, unsigned long end, unsigned long flags,
                                        const orvek::vm_operations_struct* ops, unsigned long pgoff = 0)
    {
        orvek::vm_area_struct* vma = add_vma(start, end, flags);
        // Only the pointer is stored, so the operations must outlive the VMA, as the constant
        // tables above do.
        vma->vm_ops = ops;
        vma->vm_pgoff = pgoff;
        return vma;
    }

    static bool write_byte(unsigned long addr, unsigned char v)
    {
        // copy_to_user returns the number of bytes left uncopied, so 0 means the store succeeded.
        return orvek::copy_to_user(uptr(addr), &v, 1) == 0;
    }
    static int read_byte(unsigned long addr)
    {
        unsigned char v;
        if (orvek::copy_from_user(&v, uptr(addr), 1))
            return -1;
        return v;
    }
    orvek::pte_t pte(unsigned long addr)
    {
        orvek::pte_t* p = pte_of(mm, addr);
        // 0 stands both for a missing table and for an empty entry.
        return p ? *p : 0;
    }
    orvek::page* page_at(unsigned long addr)
    {
        orvek::pte_t v = pte(addr);
        return orvek::pte_present(v) ? orvek::pfn_to_page(orvek::pte_pfn(v)) : nullptr;
    }
    unsigned long anon() { return orvek::get_mm_counter(mm, orvek::MM_ANONPAGES); }
    unsigned long filepages() { return orvek::get_mm_counter(mm, orvek::MM_FILEPAGES); }
    // These totals run on across tests, so compare a value taken before with one taken after.
    static unsigned long event(orvek::vm_event_item e) { return orvek::vm_event_states.event[e]; }

    // handle_mm_fault as the board's handler calls it, lock taken and
    // released around it.
    orvek::vm_fault_t fault(unsigned long addr, unsigned int flags)
    {
        orvek::mmap_read_lock(mm);
        orvek::vm_area_struct* vma = orvek::vma_lookup(mm, addr);
        EXPECT_NE(vma, nullptr);
        orvek::vm_fault_t ret = orvek::handle_mm_fault(vma, addr, flags, nullptr);
        // With VM_FAULT_RETRY or VM_FAULT_COMPLETED the handler has already released the lock, and
        // a second unlock would unbalance it.
        if (!(ret & (orvek::VM_FAULT_RETRY | orvek::VM_FAULT_COMPLETED)))
            orvek::mmap_read_unlock(mm);
        return ret;
    }

    page_file file;

private:
    orvek::mm_struct* saved_mm_ = nullptr;
    orvek::mm_struct* saved_active_ = nullptr;
    unsigned long saved_dir_ = 0;
    unsigned int saved_flags_ = 0;
};

}  // namespace fault_test
