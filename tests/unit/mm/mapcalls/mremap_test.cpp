// mremap through its system call: argument checks, shrinking, growing in
// place, moves that carry the same frames to the new address, the old range
// kept empty with MREMAP_DONTUNMAP, second mappings of shared pages, commit
// accounting across a move, locked growth, and page-table moves across
// table boundaries.
#include <orvek/page_alloc.h>

#include "lib/test_support.h"
#include "mapcalls_support.h"

namespace {

using namespace orvek;
using namespace mapcalls_test;

class Mremap : public MapCallsTest {};

// The rows run in order against one four-page mapping, so a refused call has to leave it exactly
// as it was for the next row to mean what it says. Only the last row succeeds: an equal length
// with no flags returns the old address.
TEST_F(Mremap, ArgumentTable)
{
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    struct {
        unsigned long addr, old_len, new_len, flags, new_addr;
        long result;
    } cases[] = {
        {A, PG, PG, 0x8, 0, -EINVAL},                                              // unknown flag
        {A, PG, 2 * PG, MREMAP_FIXED, B, -EINVAL},                                 // fixed without maymove
        {A, PG, PG, MREMAP_DONTUNMAP, B, -EINVAL},                                 // dontunmap without maymove
        {A, PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0, -EINVAL},            // dontunmap resizing
        {A + 1, PG, PG, 0, 0, -EINVAL},                                            // unaligned
        {A, PG, 0, 0, 0, -EINVAL},                                                 // new length 0
        {0x10000000, PG, 2 * PG, MREMAP_MAYMOVE, 0, -EFAULT},                      // no mapping
        {A + PG, 4 * PG, 5 * PG, MREMAP_MAYMOVE, 0, -EFAULT},                      // beyond the VMA
        {A, 2 * PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, A + PG, -EINVAL},       // overlap
        {A, 2 * PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, B + 1, -EINVAL},        // unaligned target
        {A, 2 * PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, 0xbffff000, -EINVAL},   // beyond the top
        {A, 2 * PG, 2 * PG, 0, 0, long(A)},                                        // same size
    };
    for (auto& c : cases)
        EXPECT_EQ(mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.result)
            << std::hex << c.addr << " " << c.old_len << " " << c.new_len << " " << c.flags;
    // Still one VMA of four pages: neither the refusals nor the same-size call split, moved or
    // resized anything.
    EXPECT_EQ(layout().size(), 1u);
    EXPECT_EQ(mm->total_vm, 4u);
}

TEST_F(Mremap, ShrinkingUnmapsTheTail)
{
    ASSERT_EQ(mmap(A, 3 * PG), long(A));
    fill(A, 3, 1);
    EXPECT_EQ(anon(), 3u);
    EXPECT_EQ(mremap(A, 3 * PG, PG, 0), long(A));
    ASSERT_EQ(layout().size(), 1u);
    EXPECT_EQ(layout()[0].end, A + PG);
    // Two of the three filled frames went with the tail. The count shows that they were released,
    // which the shorter VMA alone would not prove.
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(mm->total_vm, 1u);
    EXPECT_EQ(read_byte(A), 1);
}

TEST_F(Mremap, GrowingIntoFreeSpaceStaysInPlace)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    fill(A, 2, 7);
    EXPECT_EQ(mremap(A, 2 * PG, 4 * PG, 0), long(A));
    auto l = layout();
    // A single span means that the VMA itself was extended and no second one was placed behind it.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].start, A);
    EXPECT_EQ(l[0].end, A + 4 * PG);
    EXPECT_EQ(mm->total_vm, 4u);
    // fill gives each page the start value plus its index, so page 1 holds 7 + 1 = 8. The pages
    // added by the growth read as zero.
    EXPECT_EQ(read_byte(A + PG), 8);
    EXPECT_EQ(read_byte(A + 3 * PG), 0);
}

TEST_F(Mremap, ABlockedGrowthMovesTheSameFramesWhenAllowed)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    // The neighbour is read-only so that it stays a VMA of its own, and it sits right behind the
    // range so that there is no room to grow in place.
    ASSERT_EQ(mmap(A + 2 * PG, PG, PROT_READ), long(A + 2 * PG));
    fill(A, 2, 0x40);
    page* first = page_at(A);
    page* second = page_at(A + PG);
    // Without MREMAP_MAYMOVE the call has to fail, and the mapping with its two frames must
    // survive for the second attempt below.
    EXPECT_EQ(mremap(A, 2 * PG, 4 * PG, 0), -ENOMEM);

    long moved = mremap(A, 2 * PG, 4 * PG, MREMAP_MAYMOVE);
    ASSERT_GT(moved, 0);
    unsigned long to = static_cast<unsigned long>(moved);
    EXPECT_NE(to, A);
    // No page was copied: the frames now sit at the new address.
    EXPECT_EQ(page_at(to), first);
    EXPECT_EQ(page_at(to + PG), second);
    EXPECT_EQ(read_byte(to), 0x40);
    EXPECT_EQ(read_byte(to + PG), 0x41);
    EXPECT_EQ(read_byte(to + 3 * PG), 0);
    EXPECT_EQ(vma_lookup(mm, A), nullptr);
    EXPECT_EQ(pte(A), 0u);
    // Only the two written pages count. Reading the untouched page at the new address just above
    // did not add to the anonymous total.
    EXPECT_EQ(anon(), 2u);
    // Four pages at the new address and the one-page neighbour; the two old pages are no longer
    // counted.
    EXPECT_EQ(mm->total_vm, 5u);
}

TEST_F(Mremap, DontUnmapLeavesTheOldRangeEmpty)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    fill(A, 2, 0x10);
    page* first = page_at(A);
    // MREMAP_DONTUNMAP is accepted only together with MREMAP_MAYMOVE and with equal lengths, so
    // both lengths are two pages here.
    EXPECT_EQ(mremap(A, 2 * PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_DONTUNMAP | MREMAP_FIXED, B), long(B));
    EXPECT_EQ(page_at(B), first);
    EXPECT_EQ(read_byte(B + PG), 0x11);
    // The VMA at A is still there although its page-table entry is clear. That is the difference
    // from a plain move, after which the look-up finds nothing.
    ASSERT_NE(vma_lookup(mm, A), nullptr);
    EXPECT_EQ(pte(A), 0u);
    // Fresh anonymous pages behind the old address.
    EXPECT_EQ(read_byte(A), 0);
    EXPECT_EQ(read_byte(A + PG), 0);
    EXPECT_NE(page_at(A), first);
    // Both ranges stay mapped, so they count two pages each.
    EXPECT_EQ(mm->total_vm, 4u);
}

TEST_F(Mremap, MovingCarriesTheChargeAndUnmapReturnsIt)
{
    // The counter is not specific to this mapping, so every check is made relative to its value at
    // the start.
    s64 committed = vm_committed_pages();
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    // This page blocks nothing that matters to the fixed move; it shows that a read-only private
    // mapping adds no charge, since the total below is 4 and not 5.
    ASSERT_EQ(mmap(A + 4 * PG, PG, PROT_READ), long(A + 4 * PG));
    EXPECT_EQ(vm_committed_pages(), committed + 4);
    // Moving the middle leaves two charged pieces behind.
    long to = mremap(A + PG, 2 * PG, 3 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, B);
    ASSERT_EQ(to, long(B));
    // The move grows two pages to three, so one page is added to the four. Pages 0 and 3 stay
    // charged at A, and three pages are charged at B.
    EXPECT_EQ(vm_committed_pages(), committed + 5);
    EXPECT_TRUE(flags_at(A) & VM_ACCOUNT);
    EXPECT_TRUE(flags_at(A + 3 * PG) & VM_ACCOUNT);
    EXPECT_TRUE(flags_at(B) & VM_ACCOUNT);
    // The range crosses the hole left by the move and also takes the read-only page. It returns
    // the two charges left at A, and the next call returns the three at B.
    ASSERT_EQ(munmap(A, 5 * PG), 0);
    ASSERT_EQ(munmap(B, 3 * PG), 0);
    EXPECT_EQ(vm_committed_pages(), committed);
}

// A backer that refuses every move of its mapping.
int refuse_mremap(vm_area_struct*) { return -EPERM; }
const vm_operations_struct refusing_ops = {.mremap = refuse_mremap};

TEST_F(Mremap, ARefusedMoveGivesBackTheChargeOfItsGrowth)
{
    s64 committed = vm_committed_pages();
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    ASSERT_EQ(vm_committed_pages(), committed + 2);
    // The operations are put on the finished VMA by hand, so the mapping is created and charged as
    // ordinary anonymous memory and only the move meets the refusal.
    vma_lookup(mm, A)->vm_ops = &refusing_ops;
    // Growing from two pages to three needs a charge for one more page, which must be returned
    // when the hook's -EPERM ends the move.
    EXPECT_EQ(mremap(A, 2 * PG, 3 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, B), -EPERM);
    // The old mapping is still there and keeps its own charge only.
    EXPECT_EQ(vm_committed_pages(), committed + 2);
    EXPECT_TRUE(flags_at(A) & VM_ACCOUNT);
    EXPECT_EQ(flags_at(B), 0u);
    // The hook is taken off again so that the cleanup runs on a plain anonymous VMA.
    vma_lookup(mm, A)->vm_ops = nullptr;
    ASSERT_EQ(munmap(A, 2 * PG), 0);
    EXPECT_EQ(vm_committed_pages(), committed);
}

TEST_F(Mremap, MovesAcrossPageTableBoundariesKeepEveryPage)
{
    // Both ranges straddle a 4 MiB table boundary, at different offsets.
    constexpr unsigned long from = 0x20400000 - 3 * PG;
    // The source changes tables after 3 pages and the target after 9, so the move has to work in
    // the pieces 0 to 2, 3 to 8 and 9 to 15. A loop that watched only one side's boundary would
    // lose or misplace pages.
    constexpr unsigned long to = 0x30800000 - 9 * PG;
    ASSERT_EQ(mmap(from, 16 * PG), long(from));
    fill(from, 16, 0x20);
    std::vector<page*> frames;
    // The frames are noted before the move, as the old entries are gone afterwards. Comparing
    // pointers then tells a move from a copy with equal contents.
    for (unsigned i = 0; i < 16; ++i)
        frames.push_back(page_at(from + i * PG));
    ASSERT_EQ(mremap(from, 16 * PG, 16 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, to), long(to));
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(page_at(to + i * PG), frames[i]) << i;
        EXPECT_EQ(read_byte(to + i * PG), 0x20 + int(i)) << i;
        EXPECT_EQ(pte(from + i * PG), 0u) << i;
    }
}

TEST_F(Mremap, AMovedRangeFreesItsPagesAndTablesWhenUnmapped)
{
    constexpr unsigned long from = 0x20400000 - 3 * PG;
    // With 1024 pages to a table, the source range covers 3 + 1024 + 1021 pages and so uses three
    // tables.
    constexpr unsigned n = 2048;
    // An ASSERT in the lambda returns only from the lambda, not from the test body.
    auto cycle = [&] {
        ASSERT_EQ(mmap(from, n * PG), long(from));
        fill(from, n, 1);
        ASSERT_EQ(mremap(from, n * PG, n * PG, MREMAP_MAYMOVE | MREMAP_FIXED, B), long(B));
        ASSERT_EQ(munmap(B, n * PG), 0);
        // Freed pages may still wait in LRU batches and per-CPU lists, where NR_FREE_PAGES does
        // not count them. Both are emptied so that the two readings can be compared.
        lru_add_drain();
        drain_all_pages(nullptr);
    };
    // The first round fills the record caches; the second must give back
    // every page it took.
    cycle();
    unsigned long free_before = global_zone_page_state(orvek::NR_FREE_PAGES);
    cycle();
    EXPECT_EQ(anon(), 0u);
    // The margin allows for small changes elsewhere; a round that kept its 2048 frames would miss
    // it by far.
    EXPECT_NEAR(double(global_zone_page_state(orvek::NR_FREE_PAGES)), double(free_before), 16.0);
}

TEST_F(Mremap, FixedReplacesWhatIsThere)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    ASSERT_EQ(mmap(B, 4 * PG), long(B));
    fill(A, 2, 0x30);
    fill(B, 4, 0x50);
    ASSERT_EQ(mremap(A, 2 * PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, B + PG), long(B + PG));
    EXPECT_EQ(read_byte(B), 0x50);
    EXPECT_EQ(read_byte(B + PG), 0x30);
    EXPECT_EQ(read_byte(B + 2 * PG), 0x31);
    EXPECT_EQ(read_byte(B + 3 * PG), 0x53);
    // Six pages were filled, and the two under the target were dropped: B, the two moved pages and
    // B + 3 pages remain.
    EXPECT_EQ(anon(), 4u);
}

TEST_F(Mremap, OldLengthZeroDuplicatesOnlySharedMappings)
{
    libtest::log_capture log;
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    EXPECT_EQ(mremap(A, 0, PG, MREMAP_MAYMOVE), -EINVAL);
    // The same call is repeated on purpose: it must fail again, but without a second message in
    // the log.
    EXPECT_EQ(mremap(A, 0, PG, MREMAP_MAYMOVE), -EINVAL);
    const std::string msg = "attempted to duplicate a private mapping with mremap.  This is not supported.\n";
    size_t at = log.text().find(msg);
    ASSERT_NE(at, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(msg, at + 1), std::string::npos) << "logged once";

    // A shared file mapping: the second mapping shows the same pages.
    add_file_vma(B, B + 2 * PG, fault_test::RW | VM_SHARED | VM_MAYSHARE, &fault_test::file_ops_no_around, 3);
    ASSERT_EQ(read_byte(B + PG), 5);
    long dup = mremap(B, 0, 2 * PG, MREMAP_MAYMOVE);
    ASSERT_GT(dup, 0);
    unsigned long d = static_cast<unsigned long>(dup);
    EXPECT_EQ(read_byte(d + PG), 5);
    // The same frame, not just an equal byte, is what makes the second range a view of the shared
    // page.
    EXPECT_EQ(page_at(d + PG), page_at(B + PG));
    EXPECT_NE(vma_lookup(mm, B), nullptr) << "the original stays";
}

TEST_F(Mremap, LockedGrowthIsPopulated)
{
    ASSERT_EQ(mmap(A, 2 * PG, RW_PROT, ANON_PRIV | MAP_FIXED | MAP_LOCKED), long(A));
    EXPECT_EQ(mm->locked_vm, 2u);
    ASSERT_EQ(mremap(A, 2 * PG, 5 * PG, 0), long(A));
    EXPECT_EQ(mm->locked_vm, 5u);
    // Nothing has touched these pages, so they can be present only because mmap and mremap
    // populated them.
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_TRUE(present(A + i * PG)) << i;
    // A locked move counts the new range and populates its growth too.
    ASSERT_EQ(mmap(A + 5 * PG, PG, PROT_READ), long(A + 5 * PG));
    long to = mremap(A, 5 * PG, 6 * PG, MREMAP_MAYMOVE);
    ASSERT_GT(to, 0);
    // The old five pages leave the count as the new six enter it; counting both would give 11.
    EXPECT_EQ(mm->locked_vm, 6u);
    EXPECT_TRUE(present(static_cast<unsigned long>(to) + 5 * PG));
}

TEST_F(Mremap, GrowthBeyondTheLockLimitIsRefused)
{
    // A task with this capability is exempt from the lock limit, so it has to go before the limit
    // can be tested.
    drop_cap(CAP_IPC_LOCK);
    set_limit(8, 4 * PG, 4 * PG);
    ASSERT_EQ(mmap(A, 2 * PG, RW_PROT, ANON_PRIV | MAP_FIXED | MAP_LOCKED), long(A));
    // Two locked pages fit under the limit of four, but eight do not. The refusal is -EAGAIN,
    // distinct from the -ENOMEM of the address-space limit below.
    EXPECT_EQ(mremap(A, 2 * PG, 8 * PG, MREMAP_MAYMOVE), -EAGAIN);
    set_limit(9, 6 * PG, INF);
    ASSERT_EQ(mmap(B, PG), long(B));
    // B is not locked, so the lock limit does not apply. Three pages are mapped and seven more
    // would make ten, over the limit of six.
    EXPECT_EQ(mremap(B, PG, 8 * PG, MREMAP_MAYMOVE), -ENOMEM) << "address-space limit";
}

}  // namespace
