// The walks over the mappings of one folio: aging by the young bits,
// write-protecting shared mappings before write-back, removing the
// mappings of a folio and replacing them by migration entries.
#include "internal.h"
#include "mapcalls_support.h"

namespace rmap_walk_tests {
namespace {

using namespace fault_test;
using orvek::folio;
using orvek::page;
using orvek::pte_t;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
constexpr unsigned long SHARED_RW = RW | orvek::VM_SHARED | orvek::VM_MAYSHARE;

// Mappings are entered by hand and not by faults, so that each test chooses the PTE bits the walks
// will judge.
class RmapWalk : public MapCallsTest {
protected:
    // Enters page index of the backer at addr of vma (a file mapping of
    // mfile), as the fault path would: a reference, the map count, the
    // counter and a PTE with the extra bits.
    void map_file_page(orvek::vm_area_struct* vma, unsigned long addr, unsigned index, pte_t bits)
    {
        page* pg = file.pages[index];
        // A walk starts from the folio alone. The mapping leads it to the VMAs and the index gives
        // the address in each: page 2 in a VMA with offset 0 lies two pages after its start.
        pg->mapping = &mfile.mapping;
        pg->index = index;
        orvek::pgd_t* pmd = &mm->pgd[orvek::pgd_index(addr)];
        // No fault has happened here, so the page table for this address may still be missing.
        if (!*pmd) {
            ASSERT_EQ(orvek::__pte_alloc(mm, pmd), 0);
        }
        // The reference, the map count and the counter are what removing a mapping takes back.
        // Leaving one out would put the checks after an unmap off by one.
        orvek::get_page(pg);
        orvek::page_add_file_rmap(pg, vma, false);
        orvek::inc_mm_counter(mm, orvek::MM_FILEPAGES);
        *pte_of(mm, addr) = orvek::pfn_pte(orvek::page_to_pfn(pg), vma->vm_page_prot | bits);
    }
    orvek::vm_area_struct* file_vma(unsigned long start, unsigned long pages, unsigned long flags, unsigned long pgoff)
    {
        orvek::vm_area_struct* vma = add_file_vma(start, start + pages * P, flags, &file_ops_no_around, pgoff);
        // Without this link the VMA would not be among the mappings of the file, and a walk from
        // the folio would never find its PTE.
        mfile.link(vma);
        return vma;
    }
    static folio* folio_of(page* pg) { return orvek::page_folio(pg); }
};

TEST_F(RmapWalk, ReferencedCountsYoungMappingsAndClearsTheirBits)
{
    orvek::vm_area_struct* a = file_vma(A, 1, RO, 3);
    orvek::vm_area_struct* b = file_vma(A + 16 * P, 1, RO | orvek::VM_EXEC, 3);
    map_file_page(a, A, 3, orvek::_PAGE_ACCESSED);
    map_file_page(b, A + 16 * P, 3, orvek::_PAGE_ACCESSED);
    // This is an output only: the second call below sets it to 0 although the first left VM_EXEC
    // in it.
    unsigned long flags = 0;
    // The 0 says that the caller does not hold the folio lock, so the walk takes it itself. Both
    // PTEs are young, which makes 2.
    EXPECT_EQ(orvek::folio_referenced(folio_of(file.pages[3]), 0, nullptr, &flags), 2);
    EXPECT_EQ(flags & orvek::VM_EXEC, orvek::VM_EXEC) << "the flags of the young mappings are collected";
    EXPECT_EQ(pte(A) & orvek::_PAGE_ACCESSED, 0u);
    EXPECT_EQ(pte(A + 16 * P) & orvek::_PAGE_ACCESSED, 0u);
    EXPECT_FALSE(orvek::folio_test_locked(folio_of(file.pages[3]))) << "the walk's own folio lock is released";
    // The first walk cleared the young bits, so the same call now finds no use. Each call reports
    // what happened since the one before.
    EXPECT_EQ(orvek::folio_referenced(folio_of(file.pages[3]), 0, nullptr, &flags), 0);
    EXPECT_EQ(flags, 0u);
}

TEST_F(RmapWalk, WithTheGenerationLruAYoungMappingIsAgedWithItsNeighbours)
{
    orvek::vm_area_struct* a = file_vma(A, 2, RO, 3);
    map_file_page(a, A, 3, orvek::_PAGE_ACCESSED);
    map_file_page(a, A + P, 4, orvek::_PAGE_ACCESSED);
    folio* target = folio_of(file.pages[3]);
    folio* neighbour = folio_of(file.pages[4]);
    // A negative generation means that the folio is on no generation list, which decides how the
    // look-around marks it.
    ASSERT_LT(orvek::folio_lru_gen(target), 0);
    // Both flags start clear, so that finding them set later can only be the work of this walk.
    orvek::clear_page_flag(&target->pg, orvek::PG_referenced);
    orvek::clear_page_flag(&neighbour->pg, orvek::PG_referenced);
    unsigned long saved_caps = orvek::lru_gen_caps;
    orvek::lru_gen_caps |= 1ul << orvek::LRU_GEN_CORE;
    unsigned long flags = 0;
    int referenced = orvek::folio_referenced(target, 0, nullptr, &flags);
    // The capabilities are global. They are put back before the checks, so a failing check cannot
    // leave later tests with the generation LRU switched on.
    orvek::lru_gen_caps = saved_caps;
    // Only mappings of the target count. The neighbour is aged along the way but does not raise
    // the result to 2.
    EXPECT_EQ(referenced, 1);
    // The look-around saw the folio's own young PTE as well as the
    // neighbour's: both are marked, being on no generation list.
    EXPECT_TRUE(orvek::page_flag(&target->pg, orvek::PG_referenced));
    EXPECT_TRUE(orvek::page_flag(&neighbour->pg, orvek::PG_referenced));
    EXPECT_EQ(pte(A) & orvek::_PAGE_ACCESSED, 0u);
    EXPECT_EQ(pte(A + P) & orvek::_PAGE_ACCESSED, 0u);
}

TEST_F(RmapWalk, ReferencedStopsAtALockedMapping)
{
    // a starts lower in the file, so the walk meets it first. It is locked
    // after the page was mapped, as while the lock walk has not reached it.
    orvek::vm_area_struct* a = file_vma(A, 4, RO, 0);
    orvek::vm_area_struct* b = file_vma(A + 16 * P, 1, RO, 2);
    // In a, page 2 lies at A + (2 - 0) * P; b starts at page 2, so there it is the first page.
    map_file_page(a, A + 2 * P, 2, orvek::_PAGE_ACCESSED);
    map_file_page(b, A + 16 * P, 2, orvek::_PAGE_ACCESSED);
    a->vm_flags |= orvek::VM_LOCKED;
    ASSERT_FALSE(orvek::page_flag(file.pages[2], orvek::PG_mlocked));
    unsigned long flags = 0;
    // A locked mapping ends the walk with a count of 0, and VM_LOCKED alone in the flags tells the
    // caller why. The folio is also marked mlocked, making good what the lock walk had not yet
    // done.
    EXPECT_EQ(orvek::folio_referenced(folio_of(file.pages[2]), 0, nullptr, &flags), 0);
    EXPECT_EQ(flags, orvek::VM_LOCKED);
    EXPECT_TRUE(orvek::page_flag(file.pages[2], orvek::PG_mlocked));
    EXPECT_NE(pte(A + 16 * P) & orvek::_PAGE_ACCESSED, 0u) << "the mapping after the locked one is not visited";
}

TEST_F(RmapWalk, ReferencedOfAFolioLockedElsewhereCountsOneWithoutWalking)
{
    orvek::vm_area_struct* a = file_vma(A, 1, RO, 0);
    map_file_page(a, A, 0, orvek::_PAGE_ACCESSED);
    folio* f = folio_of(file.pages[0]);
    orvek::folio_lock(f);
    unsigned long flags = 0;
    // The folio lock cannot be had, so the folio is reported as used once and nothing is learned:
    // the young bit is still there for a later walk.
    EXPECT_EQ(orvek::folio_referenced(f, 0, nullptr, &flags), 1);
    EXPECT_NE(pte(A) & orvek::_PAGE_ACCESSED, 0u);
    // The caller that holds the lock says so and gets the walk.
    EXPECT_EQ(orvek::folio_referenced(f, 1, nullptr, &flags), 1);
    EXPECT_EQ(pte(A) & orvek::_PAGE_ACCESSED, 0u);
    orvek::folio_unlock(f);
}

TEST_F(RmapWalk, ReferencedSkipsMappingsReadSequentiallyOrAtRandom)
{
    orvek::vm_area_struct* a = file_vma(A, 1, RO | orvek::VM_SEQ_READ, 0);
    orvek::vm_area_struct* b = file_vma(A + 16 * P, 1, RO | orvek::VM_RAND_READ, 0);
    map_file_page(a, A, 0, orvek::_PAGE_ACCESSED);
    map_file_page(b, A + 16 * P, 0, orvek::_PAGE_ACCESSED);
    unsigned long flags = 0;
    // Both PTEs are young, yet neither counts: with such access patterns a past use says little
    // about a next one. The young bit is left as it was.
    EXPECT_EQ(orvek::folio_referenced(folio_of(file.pages[0]), 0, nullptr, &flags), 0);
    EXPECT_NE(pte(A) & orvek::_PAGE_ACCESSED, 0u);
}

TEST_F(RmapWalk, ReferencedOfAnAnonymousPage)
{
    orvek::vm_area_struct* vma = add_vma(A, A + P, RW);
    // The page is young from its own fault, so no bits have to be set by hand.
    page* pg = fault_anon(vma, A, 7);
    unsigned long flags = 0;
    EXPECT_EQ(orvek::folio_referenced(folio_of(pg), 0, nullptr, &flags), 1);
    EXPECT_EQ(pte(A) & orvek::_PAGE_ACCESSED, 0u);
    EXPECT_EQ(flags & orvek::VM_WRITE, orvek::VM_WRITE);
}

TEST_F(RmapWalk, MkcleanWriteProtectsTheSharedMappingsOnly)
{
    orvek::vm_area_struct* s1 = file_vma(A, 1, SHARED_RW, 0);
    orvek::vm_area_struct* s2 = file_vma(A + 16 * P, 1, SHARED_RW, 0);
    orvek::vm_area_struct* priv = file_vma(A + 32 * P, 1, RO, 0);
    // Accessed is set as well, to show that cleaning looks at the dirty and write bits.
    const pte_t dirty = orvek::_PAGE_DIRTY | orvek::_PAGE_RW | orvek::_PAGE_ACCESSED;
    map_file_page(s1, A, 0, dirty);
    map_file_page(s2, A + 16 * P, 0, dirty);
    map_file_page(priv, A + 32 * P, 0, orvek::_PAGE_DIRTY);
    folio* f = folio_of(file.pages[0]);
    // The folio is locked around both calls to folio_mkclean, as the caller is expected to do.
    orvek::folio_lock(f);
    // The result counts the PTEs cleaned, 2 of the 3 mappings. With the write bit gone the next
    // store must fault, which is how new data is noticed after write-back has begun.
    EXPECT_EQ(orvek::folio_mkclean(f), 2);
    for (unsigned long addr : {A, A + 16 * P}) {
        EXPECT_EQ(pte(addr) & (orvek::_PAGE_DIRTY | orvek::_PAGE_RW), 0u);
        EXPECT_EQ(orvek::pte_pfn(pte(addr)), orvek::page_to_pfn(file.pages[0])) << "the page stays mapped";
    }
    EXPECT_NE(pte(A + 32 * P) & orvek::_PAGE_DIRTY, 0u) << "private mappings are skipped";
    EXPECT_EQ(orvek::folio_mkclean(f), 0) << "nothing left to clean";
    orvek::folio_unlock(f);
}

TEST_F(RmapWalk, MkcleanOfAPrivatelyMappedFolioCleansNothing)
{
    orvek::vm_area_struct* priv = file_vma(A, 1, RW, 0);
    // The PTE is dirty and writable, so a count of 0 can only come from the mapping being private.
    map_file_page(priv, A, 0, orvek::_PAGE_DIRTY | orvek::_PAGE_RW);
    folio* f = folio_of(file.pages[0]);
    orvek::folio_lock(f);
    EXPECT_EQ(orvek::folio_mkclean(f), 0);
    orvek::folio_unlock(f);
}

TEST_F(RmapWalk, UnmapRemovesFileMappingsAndCounts)
{
    orvek::vm_area_struct* a = file_vma(A, 1, RO, 0);
    orvek::vm_area_struct* b = file_vma(A + 16 * P, 1, SHARED_RW, 0);
    map_file_page(a, A, 0, 0);
    map_file_page(b, A + 16 * P, 0, orvek::_PAGE_DIRTY | orvek::_PAGE_RW);
    folio* f = folio_of(file.pages[0]);
    // Taken after both mappings were entered, so it includes one reference for each; unmapping
    // must bring it down by exactly 2.
    int refs = orvek::folio_ref_count(f);
    orvek::try_to_unmap(f, 0);
    EXPECT_EQ(pte(A), 0u);
    EXPECT_EQ(pte(A + 16 * P), 0u);
    EXPECT_TRUE(orvek::folio_not_mapped(f));
    EXPECT_EQ(orvek::folio_ref_count(f), refs - 2);
    EXPECT_EQ(filepages(), 0u);
    // With the PTE gone, its dirty bit would be the only trace of the store, so it must move to
    // the folio or the data would never be written back.
    EXPECT_TRUE(orvek::folio_test_dirty(f)) << "the dirty PTE's data goes to the folio";
}

TEST_F(RmapWalk, UnmapStopsAtALockedMappingUnlessTold)
{
    orvek::vm_area_struct* a = file_vma(A, 1, RO, 0);
    map_file_page(a, A, 0, 0);
    // Set after the page was mapped, so the folio does not carry PG_mlocked yet and the walk has
    // to add it.
    a->vm_flags |= orvek::VM_LOCKED;
    ASSERT_FALSE(orvek::page_flag(file.pages[0], orvek::PG_mlocked));
    folio* f = folio_of(file.pages[0]);
    orvek::try_to_unmap(f, 0);
    EXPECT_NE(pte(A), 0u);
    EXPECT_TRUE(orvek::page_flag(file.pages[0], orvek::PG_mlocked));
    // The flag makes the walk pass over VM_LOCKED, and the mapping that survived the first call is
    // removed.
    orvek::try_to_unmap(f, orvek::TTU_IGNORE_MLOCK);
    EXPECT_EQ(pte(A), 0u);
}

// A lazily freed anonymous page: no longer swap-backed and clean.
void make_lazyfree(page* pg)
{
    // Only the page's flags change. The PTE keeps the dirty bit of the write that faulted it in,
    // so a test that wants a clean page clears that too.
    orvek::clear_page_flag(pg, orvek::PG_swapbacked);
    orvek::clear_page_flag(pg, orvek::PG_dirty);
}

TEST_F(RmapWalk, UnmapDiscardsACleanLazilyFreedPage)
{
    orvek::vm_area_struct* vma = add_vma(A, A + P, RW);
    page* pg = fault_anon(vma, A, 7);
    make_lazyfree(pg);
    *pte_of(mm, A) &= ~orvek::_PAGE_DIRTY;
    orvek::get_page(pg);  // the reclaimer's reference
    // One reference for the mapping and one for the reclaimer are all there is, so nobody else can
    // be looking at the contents, and the page may go without a swap entry.
    orvek::try_to_unmap(folio_of(pg), 0);
    EXPECT_EQ(pte(A), 0u);
    EXPECT_EQ(anon(), 0u);
    EXPECT_TRUE(orvek::folio_not_mapped(folio_of(pg)));
    EXPECT_EQ(orvek::page_ref_count(pg), 1);
    orvek::put_page(pg);
    EXPECT_EQ(read_byte(A), 0) << "the discarded page reads as zeros again";
}

TEST_F(RmapWalk, UnmapRestoresALazilyFreedPageWrittenAfterTheAdvice)
{
    orvek::vm_area_struct* vma = add_vma(A, A + P, RW);
    page* pg = fault_anon(vma, A, 7);
    make_lazyfree(pg);
    pte_t before = pte(A);  // written: the PTE is dirty
    ASSERT_NE(before & orvek::_PAGE_DIRTY, 0u);
    orvek::get_page(pg);
    orvek::try_to_unmap(folio_of(pg), 0);
    // The dirty PTE shows data newer than the advice to free the page. The same PTE goes back, and
    // PG_swapbacked returns so that the page is treated as ordinary anonymous memory again.
    EXPECT_EQ(pte(A), before);
    EXPECT_TRUE(orvek::page_flag(pg, orvek::PG_swapbacked));
    EXPECT_FALSE(orvek::folio_not_mapped(folio_of(pg)));
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(read_byte(A), 7);
    orvek::put_page(pg);
}

TEST_F(RmapWalk, UnmapKeepsALazilyFreedPageSomeoneElseHolds)
{
    orvek::vm_area_struct* vma = add_vma(A, A + P, RW);
    page* pg = fault_anon(vma, A, 7);
    make_lazyfree(pg);
    *pte_of(mm, A) &= ~orvek::_PAGE_DIRTY;
    orvek::get_page(pg);
    orvek::get_page(pg);  // a second holder, such as a pin
    // There are three references now: the mapping, the reclaimer and the second holder. That is
    // one more than a discard allows, so the page stays mapped and becomes swap-backed again
    // although it is clean.
    orvek::try_to_unmap(folio_of(pg), 0);
    EXPECT_NE(pte(A), 0u);
    EXPECT_TRUE(orvek::page_flag(pg, orvek::PG_swapbacked));
    orvek::put_page(pg);
    orvek::put_page(pg);
}

TEST_F(RmapWalk, MigrateInstallsEntriesByWritabilityAndExclusivity)
{
    struct {
        const char* what;
        bool writable, exclusive;
        unsigned type;
    } const cases[] = {
        {"writable", true, true, orvek::SWP_MIGRATION_WRITE},
        {"read-only exclusive", false, true, orvek::SWP_MIGRATION_READ_EXCLUSIVE},
        {"read-only shared", false, false, orvek::SWP_MIGRATION_READ},
    };
    unsigned long addr = A;
    for (const auto& c : cases) {
        // Each VMA is writable, so the entry type can only follow from the PTE's write bit and the
        // page's exclusive mark, not from the VMA.
        orvek::vm_area_struct* vma = add_vma(addr, addr + P, RW);
        page* pg = fault_anon(vma, addr, 9);
        if (!c.writable)
            *pte_of(mm, addr) &= ~orvek::_PAGE_RW;
        if (!c.exclusive)
            orvek::ClearPageAnonExclusive(pg);
        orvek::get_page(pg);  // the migration's reference
        orvek::try_to_migrate(folio_of(pg), 0);
        pte_t e = pte(addr);
        EXPECT_TRUE(orvek::is_migration_pte(e)) << c.what;
        // These three types are the only record of what the PTE allowed, so whoever turns the
        // entry back into a PTE depends on them.
        EXPECT_EQ(orvek::swp_type(e), c.type) << c.what;
        EXPECT_EQ(orvek::swp_offset(e), orvek::page_to_pfn(pg)) << c.what;
        EXPECT_TRUE(orvek::folio_not_mapped(folio_of(pg))) << c.what;
        // The exclusive mark leaves the page, as the entry's type carries it from here on.
        EXPECT_FALSE(orvek::PageAnonExclusive(pg)) << c.what;
        // The mapping's reference is gone and the migration's is the only one left.
        EXPECT_EQ(orvek::page_ref_count(pg), 1) << c.what;
        // Finish by hand what the migration would: the entry goes.
        *pte_of(mm, addr) = 0;
        // A migration entry keeps its place in the counter of anonymous pages, so removing it by
        // hand has to lower that count.
        orvek::dec_mm_counter(mm, orvek::MM_ANONPAGES);
        orvek::put_page(pg);
        addr += 16 * P;
    }
}

TEST_F(RmapWalk, MigrateLeavesAPinnedExclusivePageAndRefusesUnknownFlags)
{
    orvek::vm_area_struct* vma = add_vma(A, A + P, RW);
    page* pg = fault_anon(vma, A, 9);
    pte_t before = pte(A);
    // A pin shows as this large addition to the reference count. Its holder may use the frame
    // directly at any time, so the page must not be moved to another one.
    orvek::folio_ref_add(folio_of(pg), orvek::GUP_PIN_COUNTING_BIAS);
    orvek::try_to_migrate(folio_of(pg), 0);
    EXPECT_EQ(pte(A), before);
    EXPECT_TRUE(orvek::PageAnonExclusive(pg));
    // The same amount comes off again, so the next check is not decided by the pin.
    orvek::folio_ref_add(folio_of(pg), -int(orvek::GUP_PIN_COUNTING_BIAS));

    orvek::try_to_migrate(folio_of(pg), orvek::TTU_IGNORE_MLOCK);
    EXPECT_EQ(pte(A), before) << "an unknown flag warns and does nothing";
}

// Unmapping a young file page marks it accessed, unless the mapping's file
// was opened for no reuse of its pages.
TEST_F(RmapWalk, AZapMarksYoungFilePagesAccessedUnlessTheFileIsNotReused)
{
    orvek::vm_area_struct* vma = file_vma(A, 2, RO, 0);
    map_file_page(vma, A, 0, orvek::_PAGE_ACCESSED);
    // The accessed bit is lost with the PTE, so the zap passes it on to the page, where reclaim
    // can still see it.
    orvek::zap_page_range_single(vma, A, P, nullptr);
    EXPECT_TRUE(orvek::page_flag(file.pages[0], orvek::PG_referenced));

    map_file_page(vma, A + P, 1, orvek::_PAGE_ACCESSED);
    // The second page must start without the flag, or the check after the zap would say nothing
    // about it.
    ASSERT_FALSE(orvek::page_flag(file.pages[1], orvek::PG_referenced));
    vma->vm_file->f_mode |= orvek::FMODE_NOREUSE;
    orvek::zap_page_range_single(vma, A + P, P, nullptr);
    // The mode is restored before the checks, so a failure does not leave the file changed.
    vma->vm_file->f_mode &= ~orvek::FMODE_NOREUSE;
    EXPECT_EQ(pte(A + P), 0u);
    EXPECT_FALSE(orvek::page_flag(file.pages[1], orvek::PG_referenced));
}

}  // namespace
}  // namespace rmap_walk_tests
