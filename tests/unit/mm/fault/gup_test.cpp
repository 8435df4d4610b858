// get_user_pages and pinning: pin accounting, argument and VMA checks,
// breaking COW for forced writes and read-only pins, the fast path and its
// fall-back, and the stack report.
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/rmap.h>
#include <orvek/sched/mm.h>
#include <orvek/swap.h>

#include "fault_support.h"
#include "lib/test_support.h"

namespace gup_tests {
namespace {

using namespace fault_test;
using orvek::page;
using orvek::vm_area_struct;

// Every mapping in these tests starts at A or a whole number of pages above it, so A + n * P is
// the first byte of page n.
constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;

// The pin counters are global and only grow while tests run, so a test takes a snapshot of them
// first and compares differences, never absolute values.
class Gup : public FaultTest {
protected:
    static unsigned long pins_acquired() { return orvek::global_node_page_state(orvek::NR_FOLL_PIN_ACQUIRED); }
    static unsigned long pins_released() { return orvek::global_node_page_state(orvek::NR_FOLL_PIN_RELEASED); }
    // get_user_pages must be called with the mmap lock held, while the _fast variants are called
    // without it. The result is the number of pages obtained or a negative errno, and the caller
    // has to put_page each page it was given.
    long gup_locked(unsigned long start, unsigned long n, unsigned flags, page** pages)
    {
        orvek::mmap_read_lock(mm);
        long ret = orvek::get_user_pages(start, n, flags, pages);
        orvek::mmap_read_unlock(mm);
        return ret;
    }
};

TEST_F(Gup, APinAddsTheBiasAndTheUnpinTakesItBack)
{
    add_vma(A, A + 2 * P, RW);
    // The write makes the page present before the pin, so refs below is the count of a page that
    // is already mapped.
    ASSERT_TRUE(write_byte(A, 1));
    page* pg = page_at(A);
    int refs = orvek::page_count(pg);
    unsigned long acquired = pins_acquired(), released = pins_released();
    page* pages[1] = {};
    EXPECT_EQ(orvek::pin_user_pages_fast(A, 1, orvek::FOLL_WRITE, pages), 1);
    EXPECT_EQ(pages[0], pg);
    // A pin raises the ordinary reference count by the whole bias instead of by one. That is how
    // folio_maybe_dma_pinned can tell a pinned page from a merely referenced one by its count.
    EXPECT_EQ(orvek::page_count(pg), refs + orvek::GUP_PIN_COUNTING_BIAS);
    EXPECT_TRUE(orvek::folio_maybe_dma_pinned(orvek::page_folio(pg)));
    EXPECT_EQ(pins_acquired(), acquired + 1);
    // The mark is on the mm and not on the page.
    EXPECT_TRUE(orvek::test_bit(orvek::MMF_HAS_PINNED, &mm->mm_flags));
    orvek::unpin_user_page(pg);
    EXPECT_EQ(orvek::page_count(pg), refs);
    EXPECT_EQ(pins_released(), released + 1);
    EXPECT_FALSE(orvek::folio_maybe_dma_pinned(orvek::page_folio(pg)));
}

TEST_F(Gup, PlainReferencesFaultPagesInAndAddOne)
{
    add_vma(A, A + 3 * P, RW);
    // None of the three pages has been touched yet, so the call has to fault in each of them.
    page* pages[3] = {};
    EXPECT_EQ(orvek::get_user_pages_fast(A, 3, orvek::FOLL_WRITE, pages), 3);
    EXPECT_EQ(anon(), 3u);
    orvek::lru_add_drain();  // the LRU batch's own references go
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i], page_at(A + unsigned(i) * P));
        EXPECT_EQ(orvek::page_count(pages[i]), 2);  // the mapping's and ours
        orvek::put_page(pages[i]);
    }
    // A read of untouched memory hands out the zero page.
    add_vma(A + 8 * P, A + 9 * P, RW);
    page* z = nullptr;
    EXPECT_EQ(gup_locked(A + 8 * P, 1, 0, &z), 1);
    EXPECT_EQ(orvek::page_to_pfn(z), orvek::zero_pfn);
    orvek::put_page(z);
    // The zero page is not counted as anonymous memory, so the count stays at the three pages
    // written for above.
    EXPECT_EQ(anon(), 3u);
}

TEST_F(Gup, InternalFlagsAndBadCombinationsFromCallersAreRefused)
{
    add_vma(A, A + P, RW);
    page* pages[1] = {};
    // FOLL_PIN is set by the pin_user_pages family itself. A caller of get_user_pages may not pass
    // it, nor ask for FOLL_LONGTERM without a pin.
    EXPECT_EQ(gup_locked(A, 1, orvek::FOLL_PIN, pages), -EINVAL);
    EXPECT_EQ(gup_locked(A, 1, orvek::FOLL_LONGTERM, pages), -EINVAL);
    EXPECT_EQ(orvek::get_user_pages_fast(A, 1, orvek::FOLL_TOUCH, pages), -EINVAL);
    EXPECT_EQ(orvek::pin_user_pages_fast(A, 1, orvek::FOLL_LONGTERM | orvek::FOLL_PCI_P2PDMA, pages), -EINVAL);
    // A missing array gives 0 pages here, not an errno.
    EXPECT_EQ(orvek::pin_user_pages_unlocked(A, 1, nullptr, 0), 0);  // pins need an array
    // The refusals come before any fault is taken, so the entry is still empty.
    EXPECT_EQ(pte(A), 0u);
}

// One row of the table: the flags of the mapping, the flags of the request, and the expected
// return value, which is 1 for the single page or -EFAULT.
struct vma_case {
    const char* name;
    unsigned long vm_flags;
    unsigned gup_flags;
    long result;
};

class GupVmaChecks : public Gup, public ::testing::WithParamInterface<vma_case> {};

TEST_P(GupVmaChecks, FollowTheVmaFlags)
{
    const vma_case& c = GetParam();
    add_vma(A, A + P, c.vm_flags);
    page* pg = nullptr;
    long ret = gup_locked(A, 1, c.gup_flags, &pg);
    EXPECT_EQ(ret, c.result) << c.name;
    // Only a successful call hands out a reference; after an error pg is still null.
    if (ret == 1)
        orvek::put_page(pg);
}

// FOLL_FORCE overrides a missing permission only where the mapping could have had it. A read
// without VM_READ passes if VM_MAYREAD is set and fails if neither is. A forced write passes on
// the private mapping, where it can go to a private copy, and fails on the shared one, which lacks
// VM_MAYWRITE.
INSTANTIATE_TEST_SUITE_P(
    Table, GupVmaChecks,
    ::testing::Values(vma_case{"io", RW | orvek::VM_IO, 0, -EFAULT},
                      vma_case{"pfnmap", RW | orvek::VM_PFNMAP, 0, -EFAULT},
                      vma_case{"read-only write", RO, orvek::FOLL_WRITE, -EFAULT},
                      vma_case{"read-only forced write", RO, orvek::FOLL_WRITE | orvek::FOLL_FORCE, 1},
                      vma_case{"shared read-only forced write",
                               orvek::VM_READ | orvek::VM_MAYREAD | orvek::VM_SHARED | orvek::VM_MAYSHARE,
                               orvek::FOLL_WRITE | orvek::FOLL_FORCE, -EFAULT},
                      vma_case{"no read", orvek::VM_MAYREAD, 0, -EFAULT},
                      vma_case{"no read, forced", orvek::VM_MAYREAD, orvek::FOLL_FORCE, 1},
                      vma_case{"no read nor mayread, forced", 0, orvek::FOLL_FORCE, -EFAULT},
                      vma_case{"anonymous only", RW, orvek::FOLL_ANON, 1}));

TEST_F(Gup, AForcedWriteToAReadOnlyPrivateFileMappingBreaksCow)
{
    add_file_vma(A, A + P, RO, &file_ops_no_around, 4);
    // The read maps the file's own page 4 first, so the forced write meets a present read-only
    // entry that it has to replace.
    EXPECT_EQ(read_byte(A), 5);
    unsigned char v = 0x99;
    // The return value is the number of bytes copied.
    EXPECT_EQ(orvek::access_remote_vm(mm, A + 3, &v, 1, orvek::FOLL_WRITE | orvek::FOLL_FORCE), 1);
    page* copy = page_at(A);
    EXPECT_NE(copy, file.pages[4]);
    EXPECT_TRUE(orvek::PageAnon(copy));
    EXPECT_FALSE(pte(A) & orvek::_PAGE_RW);  // the VMA stays read-only
    EXPECT_EQ(read_byte(A + 3), 0x99);
    // The file's page keeps its old byte at the same offset 3, since the write went to the copy.
    EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(file.pages[4]))[3], 5);
    EXPECT_EQ(anon(), 1u);
    // The page moves from one counter to the other: the file page is unmapped as the anonymous
    // copy takes its place.
    EXPECT_EQ(filepages(), 0u);
}

TEST_F(Gup, AReadOnlyPinOfACowSharedPageUnsharesItFirst)
{
    add_vma(A, A + P, RW);
    ASSERT_TRUE(write_byte(A, 7));
    page* orig = page_at(A);
    // The fork leaves parent and child sharing the page write-protected, so it is no longer
    // exclusive to the parent.
    orvek::mm_struct* child = orvek::dup_mm(orvek::current, mm);
    ASSERT_NE(child, nullptr);
    // dup_mm has changed the parent's entries, and a translation cached before that could still
    // allow writes.
    orvek::local_flush_tlb_all();
    page* pinned = nullptr;
    orvek::mmap_read_lock(mm);
    EXPECT_EQ(orvek::pin_user_pages(A, 1, 0, &pinned), 1);
    orvek::mmap_read_unlock(mm);
    // A pin on the shared page would go stale: the parent's next write would copy the page and
    // leave the pin on the old one. The parent therefore gets its own copy before the pin is
    // taken.
    EXPECT_NE(pinned, orig);
    EXPECT_EQ(pinned, page_at(A));
    EXPECT_TRUE(orvek::PageAnonExclusive(pinned));
    EXPECT_FALSE(pte(A) & orvek::_PAGE_RW);  // unshared, not made writable
    EXPECT_EQ(read_byte(A), 7);
    orvek::unpin_user_page(pinned);
    orvek::mmput(child);
}

TEST_F(Gup, AnAddressJustBelowAStackIsNotGrownAndIsReported)
{
    // The stack covers pages 16 to 31, so page 15 is the one directly below it.
    add_vma(A + 16 * P, A + 32 * P, RW | orvek::VM_GROWSDOWN);
    page* pg = nullptr;
    // An earlier report is more than the hour ago (the program's clock does
    // not tick by itself).
    orvek::jiffies_64 += 3600 * orvek::HZ + 1;
    libtest::log_capture log;
    EXPECT_EQ(gup_locked(A + 15 * P, 1, 0, &pg), -EFAULT);
    // The second address differs from the first, yet it must not bring a second report within the
    // hour.
    EXPECT_EQ(gup_locked(A + 14 * P, 1, 0, &pg), -EFAULT);
    std::string text = log.text();
    std::string line = "GUP no longer grows the stack in ";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    // The search resumes one character after the first match, so it finds only a second report.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "once an hour";
    // With 4096-byte pages, A + 16 * P is 0x10010000, A + 32 * P is 0x10020000, and the first
    // address asked for, A + 15 * P, is 0x1000f000.
    EXPECT_NE(text.find("10010000-10020000 (1000f000)"), std::string::npos) << text;
}

TEST_F(Gup, NoFaultStopsAtTheFirstMissingPage)
{
    add_vma(A, A + 4 * P, RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + P, 1));
    page* pages[4] = {};
    // Pages 0 and 1 are present and page 2 is not, so the call returns the two it has instead of
    // an error.
    EXPECT_EQ(orvek::get_user_pages_fast(A, 4, orvek::FOLL_NOFAULT | orvek::FOLL_WRITE, pages), 2);
    orvek::put_page(pages[0]);
    orvek::put_page(pages[1]);
    EXPECT_EQ(pte(A + 2 * P), 0u);
    // When the very first page is missing there is no partial count to return, so the result is an
    // errno.
    EXPECT_EQ(orvek::get_user_pages_fast(A + 2 * P, 2, orvek::FOLL_NOFAULT, pages), -EFAULT);
}

TEST_F(Gup, FastOnlyTakesWhatThePageTablesHold)
{
    add_vma(A, A + 4 * P, RW);
    ASSERT_TRUE(write_byte(A, 1));
    page* pages[4] = {};
    // Only page 0 is present. The fast-only variant stops at page 1 and does not fall back to
    // faulting it in.
    EXPECT_EQ(orvek::get_user_pages_fast_only(A, 4, 0, pages), 1);
    orvek::put_page(pages[0]);
    EXPECT_EQ(pte(A + P), 0u);
    // A write through the fast path needs a writable entry; a read-only one
    // falls back to the walk, which breaks COW.
    *pte_of(mm, A) &= ~orvek::_PAGE_RW;
    // The fast-only variant reports the read-only entry as 0 pages, not as an error.
    EXPECT_EQ(orvek::get_user_pages_fast_only(A, 1, orvek::FOLL_WRITE, pages), 0);
    EXPECT_EQ(orvek::get_user_pages_fast(A, 1, orvek::FOLL_WRITE, pages), 1);
    EXPECT_TRUE(pte(A) & orvek::_PAGE_RW);
    orvek::put_page(pages[0]);
}

TEST_F(Gup, APinDuringAForksWriteProtectionFallsBack)
{
    add_vma(A, A + 2 * P, RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + P, 2));
    // The LRU batch holds references of its own, which would spoil the exact counts checked below.
    orvek::lru_add_drain();
    // An odd sequence: a fork is write-protecting the pages. The pins come
    // from the walk under the lock, and are right.
    orvek::write_seqcount_begin(&mm->wp_seq);
    page* pages[2] = {};
    EXPECT_EQ(orvek::pin_user_pages_fast(A, 2, orvek::FOLL_WRITE, pages), 2);
    // The sequence must be even again before the test ends, or later readers of it would still see
    // a fork in progress.
    orvek::write_seqcount_end(&mm->wp_seq);
    EXPECT_EQ(pages[0], page_at(A));
    EXPECT_EQ(pages[1], page_at(A + P));
    // One reference belongs to the mapping and the bias to the pin.
    EXPECT_EQ(orvek::page_count(pages[0]), 1 + orvek::GUP_PIN_COUNTING_BIAS);
    orvek::unpin_user_pages(pages, 2);
    EXPECT_EQ(orvek::page_count(pages[0]), 1);
    EXPECT_EQ(orvek::page_count(pages[1]), 1);
}

TEST_F(Gup, ForkCopiesAPinnedPageForTheChild)
{
    add_vma(A, A + P, RW);
    ASSERT_TRUE(write_byte(A, 3));
    page* pinned = nullptr;
    ASSERT_EQ(orvek::pin_user_pages_fast(A, 1, orvek::FOLL_WRITE | orvek::FOLL_LONGTERM, &pinned), 1);
    orvek::mm_struct* child = orvek::dup_mm(orvek::current, mm);
    ASSERT_NE(child, nullptr);
    // The child is not the current mm, so its entry is looked up in its page tables directly.
    orvek::pte_t* cpte = pte_of(child, A);
    ASSERT_NE(cpte, nullptr);
    // Sharing the page would write-protect it in the parent, whose next write would then move to a
    // copy that the pin does not follow. The child gets its copy at fork time instead.
    EXPECT_NE(orvek::pfn_to_page(orvek::pte_pfn(*cpte)), pinned);
    EXPECT_TRUE(pte(A) & orvek::_PAGE_RW);  // the parent keeps its pinned page writable
    orvek::mmput(child);
    orvek::unpin_user_page(pinned);
}

TEST_F(Gup, UnpinDirtyMarksEachFolioOnce)
{
    add_vma(A, A + 2 * P, RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + P, 1));
    orvek::lru_add_drain();
    page* pages[3] = {};
    ASSERT_EQ(orvek::pin_user_pages_fast(A, 2, 0, pages), 2);
    // The last slot repeats page 1. The folio_add_pin below supplies the pin for it, so three
    // slots stand for three pins.
    pages[2] = pages[1];
    // The snapshot comes after the first two pins, so only the added one shows in the acquired
    // count.
    unsigned long acquired = pins_acquired(), released = pins_released();
    orvek::folio_add_pin(orvek::page_folio(pages[1]));
    EXPECT_EQ(pins_acquired(), acquired + 1);  // an added pin counts like any other
    // The earlier write may have left the flag set; clearing it makes sure that the unpin is what
    // sets it.
    orvek::folio_clear_flag(orvek::page_folio(pages[0]), orvek::PG_dirty);
    orvek::unpin_user_pages_dirty_lock(pages, 3, true);
    EXPECT_TRUE(orvek::folio_test_dirty(orvek::page_folio(pages[0])));
    EXPECT_EQ(orvek::page_count(pages[0]), 1);
    // Both pins of page 1 are gone and only the mapping's reference remains.
    EXPECT_EQ(orvek::page_count(pages[1]), 1);
    EXPECT_EQ(pins_released(), released + 3);
}

}  // namespace
}  // namespace gup_tests
