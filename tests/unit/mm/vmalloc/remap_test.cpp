// Mapping vmalloc memory into a user mapping: the refusals, and the pages
// entered into the mapping's page tables.
#include <gtest/gtest.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/vmalloc.h>

#include <climits>

#include "vmalloc_support.h"

namespace {

using vmalloc_test::PAGE;
constexpr unsigned long UADDR = 0x10000000;

// An address space with an empty page directory and one mapping of npages
// pages at UADDR, its mmap_lock held for writing as an mmap handler holds it.
struct UserMapping {
    orvek::mm_struct mm = {};
    orvek::vm_area_struct vma = {};
    // The default flags leave out VM_WRITE, so a test that expects writable entries has to pass
    // its own.
    explicit UserMapping(unsigned long npages, unsigned long vm_flags = orvek::VM_READ | orvek::VM_SHARED)
    {
        // A zeroed directory means that no address has a page table yet, which pte() reports as an
        // entry of 0.
        mm.pgd = reinterpret_cast<orvek::u32*>(orvek::get_zeroed_page(orvek::GFP_KERNEL));
        orvek::init_rwsem(&mm.mmap_lock);
        // Held until the destructor runs, so the calls under test find the lock taken.
        orvek::mmap_write_lock(&mm);
        vma = {.vm_start = UADDR,
               .vm_end = UADDR + npages * PAGE,
               .vm_mm = &mm,
               .vm_page_prot = orvek::vm_get_page_prot(vm_flags),
               .vm_flags = vm_flags};
    }
    orvek::pte_t pte(unsigned long addr) const
    {
        orvek::u32 pde = mm.pgd[orvek::pgd_index(addr)];
        // A directory entry is used as the address of its table as it stands. Without a table the
        // result is 0, the same as for an empty entry.
        return pde ? reinterpret_cast<const orvek::pte_t*>(uintptr_t(pde))[orvek::pte_index(addr)] : 0;
    }
    // Drops the inserted pages and the page tables (before the area is freed).
    void release()
    {
        // Tests call this themselves before vfree and the destructor calls it again; the cleared
        // pgd makes the second call do nothing.
        if (!mm.pgd)
            return;
        for (unsigned long a = vma.vm_start; a < vma.vm_end; a += PAGE)
            if (orvek::pte_t e = pte(a)) {
                // The reverse mapping is undone while the mapping's reference still holds the
                // page; put_page drops that reference afterwards.
                orvek::page_remove_rmap(orvek::pfn_to_page(orvek::pte_pfn(e)), &vma, false);
                orvek::put_page(orvek::pfn_to_page(orvek::pte_pfn(e)));
            }
        // The tables go only after the loop above, which reads its entries from them.
        for (unsigned i = 0; i < orvek::PTRS_PER_PGD; ++i)
            if (mm.pgd[i])
                orvek::free_page(mm.pgd[i]);
        orvek::free_page(reinterpret_cast<unsigned long>(mm.pgd));
        mm.pgd = nullptr;
    }
    ~UserMapping()
    {
        // Takes down the page tables while the lock is still held.
        release();
        orvek::mmap_write_unlock(&mm);
    }
};

TEST(RemapVmalloc, InsertsEveryPageOfTheMapping)
{
    char* k = static_cast<char*>(orvek::vmalloc_user(4 * PAGE));
    ASSERT_NE(k, nullptr);
    UserMapping u(4, orvek::VM_READ | orvek::VM_WRITE | orvek::VM_SHARED);
    ASSERT_EQ(orvek::remap_vmalloc_range(&u.vma, k, 0), 0);
    // The pages behind a vmalloc area need not be physically contiguous, so every entry is
    // compared with its own page.
    for (unsigned long i = 0; i < 4; ++i) {
        orvek::pte_t e = u.pte(UADDR + i * PAGE);
        EXPECT_EQ(orvek::pte_pfn(e), orvek::page_to_pfn(orvek::vmalloc_to_page(k + i * PAGE))) << i;
        EXPECT_EQ(e & (orvek::_PAGE_PRESENT | orvek::_PAGE_USER | orvek::_PAGE_RW),
                  orvek::_PAGE_PRESENT | orvek::_PAGE_USER | orvek::_PAGE_RW);
    }
    EXPECT_EQ(u.vma.vm_flags & (orvek::VM_DONTEXPAND | orvek::VM_DONTDUMP | orvek::VM_MIXEDMAP),
              orvek::VM_DONTEXPAND | orvek::VM_DONTDUMP | orvek::VM_MIXEDMAP);
    // One reference is the area's own, the other came with the user entry.
    EXPECT_EQ(orvek::page_count(orvek::vmalloc_to_page(k)), 2) << "the mapping holds a reference";
    // Has to come before vfree, so that the user entries and their references are gone when the
    // area gives up its pages.
    u.release();
    orvek::vfree(k);
}

TEST(RemapVmalloc, PageOffsetAndPartialRange)
{
    char* k = static_cast<char*>(orvek::vmalloc_user(4 * PAGE));
    ASSERT_NE(k, nullptr);
    UserMapping u(4);
    // A size of PAGE + 1 rounds up to two pages. From page offset 2 these are pages 2 and 3 of the
    // area, its last two, and they land in user pages 1 and 2. The user pages on both sides must
    // stay empty.
    ASSERT_EQ(orvek::remap_vmalloc_range_partial(&u.vma, UADDR + PAGE, k, 2, PAGE + 1), 0);
    EXPECT_EQ(u.pte(UADDR), 0u);
    EXPECT_EQ(orvek::pte_pfn(u.pte(UADDR + PAGE)), orvek::page_to_pfn(orvek::vmalloc_to_page(k + 2 * PAGE)));
    EXPECT_EQ(orvek::pte_pfn(u.pte(UADDR + 2 * PAGE)), orvek::page_to_pfn(orvek::vmalloc_to_page(k + 3 * PAGE)));
    EXPECT_EQ(u.pte(UADDR + 3 * PAGE), 0u);
    EXPECT_EQ(u.pte(UADDR + 2 * PAGE) & orvek::_PAGE_RW, 0u) << "a read-only mapping gets read-only entries";
    u.release();
    orvek::vfree(k);
}

TEST(RemapVmalloc, Refusals)
{
    char* k = static_cast<char*>(orvek::vmalloc_user(2 * PAGE));
    char* plain = static_cast<char*>(orvek::vmalloc(2 * PAGE));
    ASSERT_NE(k, nullptr);
    ASSERT_NE(plain, nullptr);
    // Four pages are enough for every row but the one with size ULONG_MAX, so the other refusals
    // cannot come from the mapping's own length.
    UserMapping u(4);
    // ULONG_MAX / PAGE + 1 pages make a byte offset that wraps to exactly 0, which would look like
    // a valid request for the area's start. ULONG_MAX as a size likewise becomes 0 when rounded up
    // to pages.
    struct {
        const char* what;
        unsigned long uaddr;
        void* kaddr;
        unsigned long pgoff, size;
    } const cases[] = {
        {"unaligned user address", UADDR + 1, k, 0, PAGE},
        {"unaligned kernel address", UADDR, k + 1, 0, PAGE},
        {"area not made for user mapping", UADDR, plain, 0, PAGE},
        {"no area at all", UADDR, reinterpret_cast<void*>(orvek::get_zeroed_page(orvek::GFP_KERNEL)), 0, PAGE},
        {"past the area's end", UADDR, k, 0, 3 * PAGE},
        {"offset past the end", UADDR, k, 2, PAGE},
        {"start inside the area reaching past it", UADDR, k + PAGE, 0, 2 * PAGE},
        {"page offset overflows", UADDR, k, ULONG_MAX / PAGE + 1, PAGE},
        {"size overflows", UADDR, k, 0, ULONG_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvek::remap_vmalloc_range_partial(&u.vma, c.uaddr, c.kaddr, c.pgoff, c.size), -EINVAL) << c.what;
    // The row is picked by its position, so a row added above "no area at all" shifts this index.
    orvek::free_page(reinterpret_cast<unsigned long>(cases[3].kaddr));
    // A refusal must come before anything is changed: no entry was written and, below, no flag was
    // set.
    for (unsigned long a = UADDR; a < UADDR + 4 * PAGE; a += PAGE)
        EXPECT_EQ(u.pte(a), 0u);
    EXPECT_EQ(u.vma.vm_flags & orvek::VM_DONTEXPAND, 0u);

    // A mapping shorter than the request: the insertion's error comes back.
    UserMapping small(1);
    // The area has both pages, so the request passes the checks on it, but the second user page
    // lies at vm_end, outside the mapping.
    EXPECT_EQ(orvek::remap_vmalloc_range_partial(&small.vma, UADDR, k, 0, 2 * PAGE), -EFAULT);
    orvek::vfree(plain);
    // Drops whatever was entered before the error, ahead of freeing the area it came from.
    small.release();
    orvek::vfree(k);
}

}  // namespace
