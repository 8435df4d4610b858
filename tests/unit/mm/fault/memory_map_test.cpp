// Driver mappings: raw frames remapped at mmap time or inserted from fault
// handlers, kernel pages inserted one by one or in batches, the refusals
// and partial results, look-ups of frame mappings, and the per-PTE
// iterator over existing or new page tables.
#include <optional>

#include <orvek/module.h>
#include <orvek/slab.h>

#include "mapcalls_support.h"

namespace memory_map_tests {
namespace {

using namespace fault_test;
using orvek::page;
using orvek::pte_t;

// A is a multiple of 4 MiB, so the mappings these tests place up to A + 49 pages share one page
// table. The test that needs a table boundary picks its own address.
constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
// With VM_SHARED set a mapping is not copy-on-write, which is what lets the tests below remap only
// part of a VMA.
constexpr unsigned long SHARED_RW = RW | orvek::VM_SHARED | orvek::VM_MAYSHARE;
// Frames beyond the end of memory: no page record behind them.
constexpr unsigned long RAW_PFN = 0xe0000;

// Each page from kernel_page() carries a reference owned by the fixture, on top of any the mapping
// takes. Reference counts checked in the tests therefore start from one.
class DriverMap : public MapCallsTest {
protected:
    void SetUp() override
    {
        MapCallsTest::SetUp();
        // The raw-frame tests mean nothing if RAW_PFN has a page record. A fatal failure here
        // keeps the test body from running.
        ASSERT_GT(RAW_PFN, orvek::max_mapnr);
    }
    void TearDown() override
    {
        // This drops the fixture's references only. A page that is still mapped stays alive on the
        // mapping's reference until the base class tears the address space down.
        for (page* p : kernel_pages)
            orvek::put_page(p);
        MapCallsTest::TearDown();
    }
    // The caller must not put the page, since TearDown does. A test that changes the reference
    // count has to restore it before it ends.
    page* kernel_page()
    {
        page* p = orvek::alloc_page(orvek::GFP_KERNEL | orvek::__GFP_ZERO);
        EXPECT_NE(p, nullptr);
        kernel_pages.push_back(p);
        return p;
    }
    std::vector<page*> kernel_pages;
};

// mmap handlers insert pages with the lock held for writing.
struct write_locked {
    // Tests that hold the lock to their end use a plain local, which unlocks before TearDown runs.
    // One that must unlock earlier wraps it in an optional.
    explicit write_locked(orvek::mm_struct* m) : mm(m) { orvek::mmap_write_lock(mm); }
    ~write_locked() { orvek::mmap_write_unlock(mm); }
    orvek::mm_struct* mm;
};

// In a copy-on-write mapping vm_pgoff records the first frame, so page i of the VMA is known to be
// frame vm_pgoff + i unless it was copied. That only works if one linear remap fills the whole
// VMA, so two pages out of four are refused before any PTE is written.
TEST_F(DriverMap, RemapOfACopyOnWriteMappingMustCoverItWhole)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 4 * P, RW);  // private, may write
    EXPECT_EQ(orvek::remap_pfn_range(vma, A + P, RAW_PFN, 2 * P, vma->vm_page_prot), -EINVAL);
    EXPECT_EQ(pte(A + P), 0u);
    ASSERT_EQ(orvek::remap_pfn_range(vma, A, RAW_PFN, 4 * P, vma->vm_page_prot), 0);
    EXPECT_EQ(vma->vm_pgoff, RAW_PFN) << "the first frame, to tell frames from copies";
    EXPECT_EQ(vma->vm_flags & 0x4044400ul, 0x4044400ul);
    for (unsigned long i = 0; i < 4; ++i) {
        EXPECT_EQ(orvek::pte_pfn(pte(A + i * P)), RAW_PFN + i);
        EXPECT_NE(pte(A + i * P) & orvek::_PAGE_SPECIAL, 0u);
    }
}

TEST_F(DriverMap, RemapOfASharedMappingMayCoverPartOfItAndAMisalignedStartWarns)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 4 * P, SHARED_RW);
    // P + 1 bytes is 4097, which rounds up to two pages: A + P and A + 2P are filled, and the
    // pages on either side must stay empty.
    ASSERT_EQ(orvek::remap_pfn_range(vma, A + P, RAW_PFN, P + 1, vma->vm_page_prot), 0);
    EXPECT_EQ(pte(A), 0u);
    EXPECT_EQ(orvek::pte_pfn(pte(A + P)), RAW_PFN);
    EXPECT_EQ(orvek::pte_pfn(pte(A + 2 * P)), RAW_PFN + 1) << "the size is rounded up to a page";
    EXPECT_EQ(pte(A + 3 * P), 0u);
    // Unlike the size, the start is not rounded: an address 8 bytes into a page is refused, and
    // the page it falls in stays unmapped.
    EXPECT_EQ(orvek::remap_pfn_range(vma, A + 3 * P + 8, RAW_PFN, P, vma->vm_page_prot), -EINVAL);
    EXPECT_EQ(pte(A + 3 * P), 0u);
}

// The range starts 0x100 bytes into a page, so 0x1000 bytes from there touch 0x1100 bytes counted
// from the page start, which is two pages: frames 0xe0000 and 0xe0001. A VMA fits if its vm_pgoff
// plus its own length in pages is at most two. Thus two (0 + 2) and offset (1 + 1) pass, while
// three (0 + 3) and too_far (3 + 1) do not.
TEST_F(DriverMap, IomapCountsTheUnalignedHeadOfTheRange)
{
    orvek::vm_area_struct* two = add_vma(A, A + 2 * P, SHARED_RW);
    two->vm_pgoff = 0;
    orvek::vm_area_struct* three = add_vma(A + 16 * P, A + 19 * P, SHARED_RW);
    three->vm_pgoff = 0;
    orvek::vm_area_struct* offset = add_vma(A + 32 * P, A + 33 * P, SHARED_RW);
    offset->vm_pgoff = 1;
    orvek::vm_area_struct* too_far = add_vma(A + 48 * P, A + 49 * P, SHARED_RW);
    too_far->vm_pgoff = 3;
    const orvek::phys_addr_t start = 0xe0000100;
    EXPECT_EQ(orvek::vm_iomap_memory(two, start, 0x1000), 0);
    EXPECT_EQ(orvek::pte_pfn(pte(A)), 0xe0000u);
    EXPECT_EQ(orvek::pte_pfn(pte(A + P)), 0xe0001u);
    EXPECT_EQ(orvek::vm_iomap_memory(three, start, 0x1000), -EINVAL);
    EXPECT_EQ(orvek::vm_iomap_memory(offset, start, 0x1000), 0);
    EXPECT_EQ(orvek::pte_pfn(pte(A + 32 * P)), 0xe0001u) << "vm_pgoff pages into the range";
    EXPECT_EQ(orvek::vm_iomap_memory(too_far, start, 0x1000), -EINVAL);
    EXPECT_EQ(orvek::vm_iomap_memory(too_far, 0xfffff000, 0x2000), -EINVAL) << "a wrapping range";
}

TEST_F(DriverMap, InsertPageRefusals)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW);
    orvek::vm_area_struct* anon_vma = add_vma(A + 16 * P, A + 17 * P, RW);
    page* anon = fault_anon(anon_vma, A + 16 * P, 1);
    void* slab = orvek::kmalloc(64, orvek::GFP_KERNEL);
    ASSERT_NE(slab, nullptr);
    page* unreferenced = kernel_page();
    // With its only reference gone the page has a count of zero, which the insert must refuse. The
    // count is raised again at the end of the test, because TearDown still puts this page.
    orvek::atomic_dec(&unreferenced->_refcount);
    page* good = kernel_page();

    // The lock sits in an optional so that it can be released in mid-test, ahead of the write
    // through the user address.
    std::optional<write_locked> lock(std::in_place, mm);
    EXPECT_EQ(orvek::vm_insert_page(vma, A, anon), -EINVAL);
    EXPECT_EQ(orvek::vm_insert_page(vma, A, orvek::virt_to_page(slab)), -EINVAL);
    EXPECT_EQ(orvek::vm_insert_page(vma, A, unreferenced), -EINVAL);
    // vm_end is exclusive, so A + 2P is the first address outside. The refusal leaves good unused,
    // and the next call can insert it.
    EXPECT_EQ(orvek::vm_insert_page(vma, A + 2 * P, good), -EFAULT) << "at the VMA's end";
    EXPECT_EQ(orvek::vm_insert_page(vma, A, good), 0);
    // An occupied slot is never replaced by an insert. The checks that follow confirm that the
    // first page is still the one mapped and that the refused page was not counted.
    EXPECT_EQ(orvek::vm_insert_page(vma, A, kernel_page()), -EBUSY);
    // The VMA was made without this flag, so it was the insert that set it.
    EXPECT_TRUE(vma->vm_flags & orvek::VM_MIXEDMAP);
    // One reference is the fixture's and one the mapping's.
    EXPECT_EQ(orvek::page_ref_count(good), 2);
    EXPECT_EQ(orvek::page_mapcount(good), 1);
    // An inserted kernel page is accounted as a file page, so that teardown must subtract it from
    // the same counter. The anonymous page faulted in earlier does not show up here.
    EXPECT_EQ(filepages(), 1u);
    pte_t e = pte(A);
    EXPECT_EQ(orvek::pte_pfn(e), orvek::page_to_pfn(good));
    EXPECT_EQ(e & orvek::_PAGE_SPECIAL, 0u) << "an ordinary PTE";
    lock.reset();
    EXPECT_TRUE(write_byte(A, 5));
    // Reading through the kernel's own address proves that the user write reached this very page
    // and not a copy.
    EXPECT_EQ(*static_cast<unsigned char*>(orvek::page_address(good)), 5);

    orvek::atomic_inc(&unreferenced->_refcount);
    orvek::kfree(slab);
}

// The count is passed by pointer: on entry it is the number of pages to insert, on return the
// number not inserted. A caller finds the page that failed by subtracting, here 10 - 1 = index 9.
TEST_F(DriverMap, InsertPagesInBatchesAndReportsWhatWasLeft)
{
    write_locked lock(mm);
    orvek::vm_area_struct* vma = add_vma(A, A + 32 * P, SHARED_RW);
    page* pages[10];
    for (page*& p : pages)
        p = kernel_page();
    unsigned long num = 10;
    ASSERT_EQ(orvek::vm_insert_pages(vma, A, pages, &num), 0);
    EXPECT_EQ(num, 0u);
    for (unsigned long i = 0; i < 10; ++i)
        EXPECT_EQ(orvek::pte_pfn(pte(A + i * P)), orvek::page_to_pfn(pages[i])) << i;

    // The tenth page is a slab page: nine are mapped and one is left.
    void* slab = orvek::kmalloc(64, orvek::GFP_KERNEL);
    page* more[10];
    for (int i = 0; i < 9; ++i)
        more[i] = kernel_page();
    // The bad page is put last so that nine good ones come before it. The error must not undo
    // them, and slot 16 + 9 = 25 must stay empty.
    more[9] = orvek::virt_to_page(slab);
    num = 10;
    EXPECT_EQ(orvek::vm_insert_pages(vma, A + 16 * P, more, &num), -EINVAL);
    EXPECT_EQ(num, 1u);
    for (unsigned long i = 0; i < 9; ++i)
        EXPECT_EQ(orvek::pte_pfn(pte(A + (16 + i) * P)), orvek::page_to_pfn(more[i])) << i;
    EXPECT_EQ(pte(A + 25 * P), 0u);

    // Twenty pages from A + 16P would end at A + 36P, past the VMA's end at A + 32P. The array
    // holds only ten entries, so the range has to be refused before the pages are read. The result
    // is also -EFAULT and not -EBUSY, although the first slots are taken.
    num = 20;
    EXPECT_EQ(orvek::vm_insert_pages(vma, A + 16 * P, more, &num), -EFAULT) << "past the VMA";
    EXPECT_EQ(num, 20u) << "the count is untouched";
    orvek::kfree(slab);
}

TEST_F(DriverMap, InsertPagesCountsItsRangeInPages)
{
    write_locked lock(mm);
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW);
    // This VMA begins right where the first one ends, so an insert that overran would meet its
    // PTE. The page placed there must still be mapped after the refusal.
    orvek::vm_area_struct* after = add_vma(A + 2 * P, A + 3 * P, SHARED_RW);
    page* taken = kernel_page();
    ASSERT_EQ(orvek::vm_insert_page(after, A + 2 * P, taken), 0);
    page* pages[3] = {kernel_page(), kernel_page(), kernel_page()};
    // 0x100001 pages are 4 GiB and one page: a byte count that wraps to a
    // single page must not pass for one.
    unsigned long num = 0x100001;
    EXPECT_EQ(orvek::vm_insert_pages(vma, A, pages, &num), -EFAULT);
    EXPECT_EQ(num, 0x100001u) << "the count is untouched";
    EXPECT_EQ(pte(A), 0u);
    EXPECT_EQ(pte(A + P), 0u);
    EXPECT_EQ(orvek::pte_pfn(pte(A + 2 * P)), orvek::page_to_pfn(taken));
    // No pages at an address of the VMA: nothing to do.
    num = 0;
    EXPECT_EQ(orvek::vm_insert_pages(vma, A + P, pages, &num), 0);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(pte(A + P), 0u);
    num = 2;
    // The two pages would end at A + 3P. That address range is mapped, but its second half belongs
    // to the neighbour, and the range must fit the VMA that was passed in.
    EXPECT_EQ(orvek::vm_insert_pages(vma, A + P, pages, &num), -EFAULT) << "one page past the end";
    EXPECT_EQ(num, 2u);
}

TEST_F(DriverMap, InsertingPagesWithoutTheWriteLockIsFatal)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW);
    page* good = kernel_page();
    // The lock is held for reading to show that a reader's hold is not enough.
    orvek::mmap_read_lock(mm);
    // EXPECT_DEATH runs its statement in a child process, so the parent lives on, still holds the
    // read lock and has to release it below.
    EXPECT_DEATH((void)orvek::vm_insert_page(vma, A, good), "kernel BUG at");
    unsigned long num = 1;
    EXPECT_DEATH((void)orvek::vm_insert_pages(vma, A, &good, &num), "kernel BUG at");
    orvek::mmap_read_unlock(mm);
    EXPECT_EQ(vma->vm_flags & orvek::VM_MIXEDMAP, 0u);
    EXPECT_EQ(pte(A), 0u);
}

// One page table maps 4 MiB, so B = 0x103fd000 puts pages 0 to 2 in the last three entries of one
// table and pages 3 to 7 at the start of the next. A single call has to move on to the second
// table without skipping or repeating a page.
TEST_F(DriverMap, InsertPagesAcrossATableBoundary)
{
    write_locked lock(mm);
    constexpr unsigned long B = 0x10400000 - 3 * P;  // three pages below a 4 MiB boundary
    orvek::vm_area_struct* vma = add_vma(B, B + 8 * P, SHARED_RW);
    page* pages[8];
    for (page*& p : pages)
        p = kernel_page();
    unsigned long num = 8;
    ASSERT_EQ(orvek::vm_insert_pages(vma, B, pages, &num), 0);
    EXPECT_EQ(num, 0u);
    for (unsigned long i = 0; i < 8; ++i)
        EXPECT_EQ(orvek::pte_pfn(pte(B + i * P)), orvek::page_to_pfn(pages[i])) << i;
}

// vm_map_pages treats vm_pgoff as an index into the page array and must fill the whole VMA from
// there. Of three pages, offset 3 leaves none and offset 2 leaves one for a VMA of two. Offset 1
// leaves exactly pages[1] and pages[2].
TEST_F(DriverMap, MapPagesFromTheVmaOffset)
{
    write_locked lock(mm);
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW);
    page* pages[3] = {kernel_page(), kernel_page(), kernel_page()};
    vma->vm_pgoff = 3;
    EXPECT_EQ(orvek::vm_map_pages(vma, pages, 3), -ENXIO) << "the offset is the number of pages";
    vma->vm_pgoff = 2;
    EXPECT_EQ(orvek::vm_map_pages(vma, pages, 3), -ENXIO) << "too few pages after the offset";
    vma->vm_pgoff = 1;
    ASSERT_EQ(orvek::vm_map_pages(vma, pages, 3), 0);
    EXPECT_EQ(orvek::pte_pfn(pte(A)), orvek::page_to_pfn(pages[1]));
    EXPECT_EQ(orvek::pte_pfn(pte(A + P)), orvek::page_to_pfn(pages[2]));

    orvek::vm_area_struct* zero = add_vma(A + 16 * P, A + 18 * P, SHARED_RW);
    // The _zero variant ignores vm_pgoff: an offset of 7 would be out of range for three pages,
    // yet the mapping starts at pages[0].
    zero->vm_pgoff = 7;
    ASSERT_EQ(orvek::vm_map_pages_zero(zero, pages, 3), 0);
    EXPECT_EQ(orvek::pte_pfn(pte(A + 16 * P)), orvek::page_to_pfn(pages[0]));
}

TEST_F(DriverMap, InsertPfnKeepsTheFirstFrame)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW | orvek::VM_PFNMAP);
    EXPECT_EQ(orvek::vmf_insert_pfn(vma, A, RAW_PFN), orvek::VM_FAULT_NOPAGE);
    // Two faults on the same address may both try to insert. The later one also gets
    // VM_FAULT_NOPAGE, since an entry is present and the access can be retried, but the first
    // frame stays.
    EXPECT_EQ(orvek::vmf_insert_pfn(vma, A, RAW_PFN + 5), orvek::VM_FAULT_NOPAGE);
    EXPECT_EQ(orvek::pte_pfn(pte(A)), RAW_PFN);
    EXPECT_NE(pte(A) & orvek::_PAGE_SPECIAL, 0u);
    EXPECT_EQ(orvek::vmf_insert_pfn(vma, A + 2 * P, RAW_PFN), orvek::VM_FAULT_SIGBUS);
    // The VMA itself is writable, so a PTE without the write bit can only come from the protection
    // argument.
    EXPECT_EQ(orvek::vmf_insert_pfn_prot(vma, A + P, RAW_PFN + 1, orvek::vm_get_page_prot(orvek::VM_READ)),
              orvek::VM_FAULT_NOPAGE);
    EXPECT_EQ(pte(A + P) & orvek::_PAGE_RW, 0u) << "the protection asked for";
}

TEST_F(DriverMap, InsertMixedMkwriteUpgradesTheSameFrame)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW | orvek::VM_MIXEDMAP);
    const orvek::pfn_t frame = orvek::__pfn_to_pfn_t(RAW_PFN, 0);
    ASSERT_EQ(orvek::vmf_insert_mixed(vma, A, frame), orvek::VM_FAULT_NOPAGE);
    *pte_of(mm, A) &= ~(orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED);
    // Both this call and the mkwrite one return VM_FAULT_NOPAGE whether or not they change
    // anything, so only the PTE tells them apart.
    EXPECT_EQ(orvek::vmf_insert_mixed(vma, A, frame), orvek::VM_FAULT_NOPAGE);
    EXPECT_EQ(pte(A) & orvek::_PAGE_DIRTY, 0u) << "without mkwrite an entry stays as it is";
    EXPECT_EQ(orvek::vmf_insert_mixed_mkwrite(vma, A, frame), orvek::VM_FAULT_NOPAGE);
    pte_t want = orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED | orvek::_PAGE_SPECIAL;
    // The upgrade adds the write, dirty and accessed bits and must keep _PAGE_SPECIAL, because
    // this frame has no page record.
    EXPECT_EQ(pte(A) & want, want);
    EXPECT_EQ(orvek::pte_pfn(pte(A)), RAW_PFN);

    // Another frame at the address is left alone.
    EXPECT_EQ(orvek::vmf_insert_mixed_mkwrite(vma, A + P, frame), orvek::VM_FAULT_NOPAGE);
    // An upgrade is only for the frame already mapped. Asking for RAW_PFN + 1 must neither replace
    // the entry nor report an error.
    EXPECT_EQ(orvek::vmf_insert_mixed_mkwrite(vma, A + P, orvek::__pfn_to_pfn_t(RAW_PFN + 1, 0)),
              orvek::VM_FAULT_NOPAGE);
    EXPECT_EQ(orvek::pte_pfn(pte(A + P)), RAW_PFN);

    // A fresh entry from mkwrite is young and dirty from the start.
    orvek::vm_area_struct* ro = add_vma(A + 16 * P, A + 17 * P, orvek::VM_READ | orvek::VM_MAYREAD |
                                                                     orvek::VM_SHARED | orvek::VM_MIXEDMAP);
    EXPECT_EQ(orvek::vmf_insert_mixed_mkwrite(ro, A + 16 * P, frame), orvek::VM_FAULT_NOPAGE);
    EXPECT_EQ(pte(A + 16 * P) & (orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED | orvek::_PAGE_RW),
              orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED) << "no write permission without VM_WRITE";
}

TEST_F(DriverMap, FollowPfnAndZap)
{
    orvek::vm_area_struct* plain = add_vma(A, A + P, RW);
    // The write gives plain a present PTE, so the refusal below is due to the kind of mapping and
    // not to an empty entry.
    ASSERT_TRUE(write_byte(A, 1));
    unsigned long pfn = 0;
    EXPECT_EQ(orvek::follow_pfn(plain, A, &pfn), -EINVAL) << "not a frame mapping";

    orvek::vm_area_struct* io = add_vma(A + 16 * P, A + 18 * P, SHARED_RW);
    // Only the first of the two pages is remapped, which leaves A + 17P inside the VMA but without
    // a PTE for the look-up that must fail.
    ASSERT_EQ(orvek::remap_pfn_range(io, A + 16 * P, RAW_PFN, P, io->vm_page_prot), 0);
    EXPECT_EQ(orvek::follow_pfn(io, A + 16 * P, &pfn), 0);
    EXPECT_EQ(pfn, RAW_PFN);
    EXPECT_EQ(orvek::follow_pfn(io, A + 17 * P, &pfn), -EINVAL) << "no PTE there";

    // The range would end at A + 20P while the VMA ends at A + 18P. It is not clipped to the VMA:
    // the whole call is ignored.
    orvek::zap_vma_ptes(io, A + 16 * P, 4 * P);  // beyond the VMA: nothing
    EXPECT_NE(pte(A + 16 * P), 0u);
    orvek::zap_vma_ptes(plain, A, P);  // not VM_PFNMAP: nothing
    EXPECT_NE(pte(A), 0u);
    orvek::zap_vma_ptes(io, A + 16 * P, P);
    EXPECT_EQ(pte(A + 16 * P), 0u);

    char buf[4];
    EXPECT_EQ(orvek::generic_access_phys(plain, A, buf, 4, 0), -EINVAL);
    EXPECT_EQ(orvek::generic_access_phys(io, A + 16 * P, buf, 4, 0), -EINVAL) << "nothing mapped";
    // The VMA allows writing but this PTE will not, so the write access must be judged by the PTE.
    // The earlier zap emptied the slot, which lets the remap go ahead.
    const orvek::u32 read_only = orvek::vm_get_page_prot(orvek::VM_READ | orvek::VM_SHARED);
    ASSERT_EQ(orvek::remap_pfn_range(io, A + 16 * P, RAW_PFN, P, read_only), 0);
    EXPECT_EQ(orvek::generic_access_phys(io, A + 16 * P, buf, 4, orvek::FOLL_WRITE), -EINVAL) << "read-only";
}

// A stop_after of -1 lets the walk run to its end, while 2 makes the second call fail.
struct visit_log {
    std::vector<unsigned long> addrs;
    int stop_after = -1;
};

int log_pte(pte_t*, unsigned long addr, void* data)
{
    auto* log = static_cast<visit_log*>(data);
    // The address is logged before the stop check, so the entry on which the walk was stopped is
    // in the log too.
    log->addrs.push_back(addr);
    if (log->stop_after >= 0 && int(log->addrs.size()) == log->stop_after)
        return -EIO;
    return 0;
}

TEST_F(DriverMap, ApplyToExistingAndNewPageTables)
{
    constexpr unsigned long B = 0x20000000;
    add_vma(B, B + 4 * P, SHARED_RW);  // so that teardown frees the tables made
    visit_log log;
    // The VMA exists but nothing in it was touched, so there is no page table yet. The walk over
    // existing tables must succeed without calling back and without making one.
    EXPECT_EQ(orvek::apply_to_existing_page_range(mm, B, 4 * P, log_pte, &log), 0);
    EXPECT_TRUE(log.addrs.empty());
    EXPECT_EQ(mm->pgd[orvek::pgd_index(B)], 0u) << "no table made";

    // This variant makes the missing table and visits empty entries as well, so all four addresses
    // are logged.
    EXPECT_EQ(orvek::apply_to_page_range(mm, B, 4 * P, log_pte, &log), 0);
    EXPECT_EQ(log.addrs, (std::vector<unsigned long>{B, B + P, B + 2 * P, B + 3 * P}));
    EXPECT_NE(mm->pgd[orvek::pgd_index(B)], 0u);

    // Only the non-empty entries of an existing table, each at its address.
    *pte_of(mm, B + P) = orvek::pfn_pte(RAW_PFN, orvek::_PAGE_PRESENT);
    *pte_of(mm, B + 3 * P) = orvek::pfn_pte(RAW_PFN, orvek::_PAGE_PRESENT);
    log = {};
    EXPECT_EQ(orvek::apply_to_existing_page_range(mm, B, 4 * P, log_pte, &log), 0);
    EXPECT_EQ(log.addrs, (std::vector<unsigned long>{B + P, B + 3 * P}));

    log = {};
    log.stop_after = 2;
    // The callback's error ends the walk at once and is returned unchanged, so two of the four
    // entries are visited.
    EXPECT_EQ(orvek::apply_to_page_range(mm, B, 4 * P, log_pte, &log), -EIO);
    EXPECT_EQ(log.addrs.size(), 2u);
    EXPECT_EQ(orvek::apply_to_page_range(mm, B, 0, log_pte, &log), -EINVAL) << "an empty range";
    *pte_of(mm, B + P) = 0;
    *pte_of(mm, B + 3 * P) = 0;
}

TEST_F(DriverMap, ModulesMayCallTheIterator)
{
    // Comparing addresses checks that the symbol table has an entry of this name and that it leads
    // to this function.
    EXPECT_EQ(orvek::__symbol_get("apply_to_page_range"), reinterpret_cast<void*>(&orvek::apply_to_page_range));
    EXPECT_EQ(orvek::__symbol_get("apply_to_existing_page_range"),
              reinterpret_cast<void*>(&orvek::apply_to_existing_page_range));
}

}  // namespace
}  // namespace memory_map_tests
