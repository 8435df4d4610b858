// Faults on a page-cache file mapped into an address space, through the
// fault handler: the end of file, major faults and the lock dropped for
// I/O, read-around and its miss counter, fault-around, folio-lock waits,
// read errors, making shared pages writable, and the mmap operations.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/pagemap.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>

#include "mapped_file.h"

namespace {

using namespace orvek;
using mapped::PG;
using reads_t = std::vector<std::pair<unsigned long, unsigned>>;

class Fault : public mapped::MappedFile {
protected:
    // Start of the mapping under test, set by map_file. It is 0 until then, so vma() and the
    // faults below need map_file to have run.
    unsigned long A = 0;
    // Returns void because ASSERT_GT needs it; a failed mapping ends only this helper and leaves A
    // at its old value.
    void map_file(unsigned long pages, unsigned long prot = PROT_READ, unsigned long flags = MAP_SHARED)
    {
        long a = map(pages, prot, flags);
        ASSERT_GT(a, 0);
        A = static_cast<unsigned long>(a);
    }
    // Looks the VMA up anew on every call, so no pointer is kept across changes of the mappings.
    vm_area_struct* vma() { return vma_lookup(mm, A); }
};

TEST_F(Fault, ThePageWithTheLastByteMapsAndTheNextOneIsABusError)
{
    // The file ends 100 bytes into page 3, so pages 0 to 3 exist, while the mapping made next
    // reaches on to page 7.
    set_size(3 * PG + 100);
    map_file(8);
    EXPECT_EQ(read_byte(A + 3 * PG + 99), mapped::pattern(3 * PG + 99));
    // The rest of the last page reads as zeroes.
    EXPECT_EQ(read_byte(A + 3 * PG + 100), 0);
    EXPECT_EQ(fault(A + 4 * PG, FAULT_FLAG_DEFAULT), VM_FAULT_SIGBUS);
    EXPECT_EQ(read_byte(A + 4 * PG), -1);
    EXPECT_EQ(read_byte(A + 7 * PG), -1);
    EXPECT_FALSE(present(A + 4 * PG));
}

TEST_F(Fault, AMissIsMajorAndDropsTheLockForReadAroundThenTheRetryMapsTheWindow)
{
    set_size(64 * PG);
    map_file(64);
    unsigned long majors = vm_event_states.event[PGMAJFAULT];
    // Starts as the opposite of the expected value, so the check below fails if the fault does not
    // report the lock as dropped.
    bool kept = true;
    vm_fault_t ret = fault(A + 20 * PG, FAULT_FLAG_DEFAULT, &kept);
    EXPECT_EQ(ret, VM_FAULT_MAJOR | VM_FAULT_RETRY);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(mmap_locked());
    EXPECT_EQ(vm_event_states.event[PGMAJFAULT], majors + 1);
    // Read-around: the window of 32 pages centred on the fault.
    EXPECT_EQ(take_reads(), (reads_t{{4, 32}}));
    EXPECT_EQ(filp->f_ra.mmap_miss, 1u);

    // The retry finds the pages and maps the fault-around window at once,
    // except the page carrying the readahead marker.
    EXPECT_EQ(fault(A + 20 * PG, FAULT_FLAG_DEFAULT | FAULT_FLAG_TRIED), VM_FAULT_NOPAGE);
    EXPECT_TRUE(take_reads().empty());
    // The window begins at 20 - 16 = 4 and has 32 pages; the marker sits 8 pages before its end,
    // on page 28.
    unsigned long marker = 4 + 32 - 8;
    // Fault-around covers the aligned block of 16 pages holding page 20, that is 16 to 31. The
    // marked page is left out so that touching it still faults and can start the next readahead.
    for (unsigned long i = 16; i < 32; ++i)
        EXPECT_EQ(present(A + i * PG), i != marker) << i;
    // Page 15 is cached too, since the read began at page 4, but it lies just before the
    // fault-around block.
    EXPECT_FALSE(present(A + 15 * PG));
    std::vector<unsigned char> got;
    ASSERT_TRUE(read_user(A + 16 * PG, PG, got));
    for (unsigned long i = 0; i < PG; ++i)
        ASSERT_EQ(got[i], mapped::pattern(16 * PG + i)) << i;
}

TEST_F(Fault, WithoutRetryTheMissIsResolvedInOnePass)
{
    set_size(4 * PG);
    map_file(4);
    // Without FAULT_FLAG_ALLOW_RETRY the handler may not drop the lock and ask for a second call,
    // so it has to finish the read itself. The mask leaves out result bits that do not matter
    // here.
    vm_fault_t ret = fault(A + PG, 0);
    EXPECT_EQ(ret & (VM_FAULT_MAJOR | VM_FAULT_RETRY | VM_FAULT_ERROR), VM_FAULT_MAJOR);
    EXPECT_TRUE(present(A + PG));
    // The window around page 1 is cut to the file at both ends, which leaves pages 0 to 3.
    EXPECT_EQ(take_reads(), (reads_t{{0, 4}}));
}

// One kind of advice: the flags added to the VMA and the exact reads, as first page and length,
// that a miss on page 100 should cause.
struct advice_case {
    const char* name;
    unsigned long vm_flags;
    reads_t reads;
};

class Advice : public Fault, public ::testing::WithParamInterface<advice_case> {};

TEST_P(Advice, TheMappingsAdviceChoosesTheReadOfAMiss)
{
    set_size(256 * PG);
    map_file(256);
    vma()->vm_flags |= GetParam().vm_flags;
    EXPECT_FALSE(fault(A + 100 * PG, 0) & VM_FAULT_ERROR);
    // Without advice the window is 100 - 16 = 84 and 32 pages long. With VM_RAND_READ only the
    // faulting page is read.
    EXPECT_EQ(take_reads(), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Mmap, Advice,
                         ::testing::Values(advice_case{"normal", 0, {{84, 32}}},
                                           advice_case{"random", VM_RAND_READ, {{100, 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fault, ReadAroundStopsAfter101MissesUntilHitsBringTheCountDown)
{
    constexpr unsigned long STRIDE = 32;  // misses far enough apart that no window meets another
    // The last miss is on page 103 * 32 = 3296 and reads up to page 3297, so every window lies
    // well inside the file.
    set_size(3400 * PG);
    map_file(3400);
    // A small window keeps the reads apart: miss i reads pages i * 32 - 2 to i * 32 + 1.
    filp->f_ra.max_pages = 4;
    for (unsigned long i = 1; i <= 100; ++i) {
        ASSERT_FALSE(fault(A + i * STRIDE * PG, 0) & VM_FAULT_ERROR);
        ASSERT_EQ(take_reads(), (reads_t{{i * STRIDE - 2, 4}})) << i;
    }
    EXPECT_EQ(filp->f_ra.mmap_miss, 100u);
    // The 101st and 102nd misses read only their own page.
    for (unsigned long i = 101; i <= 102; ++i) {
        ASSERT_FALSE(fault(A + i * STRIDE * PG, 0) & VM_FAULT_ERROR);
        EXPECT_EQ(take_reads(), (reads_t{{i * STRIDE, 1}})) << i;
    }
    EXPECT_EQ(filp->f_ra.mmap_miss, 102u);
    // Fault-around hits on the pages read around earlier misses: two each.
    EXPECT_EQ(fault(A + (STRIDE - 1) * PG, 0), VM_FAULT_NOPAGE);
    // Page 63 lies in the block 48 to 63, where the second miss cached pages 62 and 63. With the
    // two hits from the fault before, the count goes from 102 to 98.
    EXPECT_EQ(fault(A + (2 * STRIDE - 1) * PG, 0), VM_FAULT_NOPAGE);
    EXPECT_EQ(filp->f_ra.mmap_miss, 98u);
    EXPECT_TRUE(take_reads().empty());
    // This miss raises the count only to 99, back under the limit, so the full window of four
    // pages is read again.
    ASSERT_FALSE(fault(A + 103 * STRIDE * PG, 0) & VM_FAULT_ERROR);
    EXPECT_EQ(take_reads(), (reads_t{{103 * STRIDE - 2, 4}}));
}

TEST_F(Fault, FaultAroundMapsOnlyUnlockedUpToDateUnmarkedPagesInsideTheFile)
{
    set_size(16 * PG);
    populate(0, 16);
    // cached() hands back a reference with each folio, which is why all three are put at the end
    // of the test.
    folio* locked = cached(5);
    folio* stale = cached(6);
    folio* marked = cached(7);
    ASSERT_TRUE(locked && stale && marked);
    ASSERT_TRUE(folio_trylock(locked));
    folio_clear_flag(stale, PG_uptodate);
    folio_set_readahead(marked);
    // Pages 14 and 15 are cached but beyond the end now.
    set_size(13 * PG + 10);
    map_file(16);
    filp->f_ra.mmap_miss = 50;

    EXPECT_EQ(fault(A, FAULT_FLAG_DEFAULT), VM_FAULT_NOPAGE);
    for (unsigned long i = 0; i < 16; ++i) {
        // The file now ends inside page 13, so pages 0 to 13 are candidates. Less the locked, the
        // stale and the marked one, 11 remain.
        bool want = i < 14 && i != 5 && i != 6 && i != 7;
        EXPECT_EQ(present(A + i * PG), want) << i;
    }
    // The eleven mapped pages count as hits.
    EXPECT_EQ(filp->f_ra.mmap_miss, 39u);
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 11u);
    EXPECT_TRUE(take_reads().empty());

    folio_unlock(locked);
    for (folio* f : {locked, stale, marked})
        folio_put(f);
}

TEST_F(Fault, FaultAroundHoldsOneReferencePerPageItMapsAndNoneForAPageAlreadyMapped)
{
    set_size(8 * PG);
    populate(0, 8);
    map_file(8);
    // The references each page has without a mapping, none of them held by
    // a pending LRU batch.
    lru_add_drain();
    int base[8];
    for (unsigned long i = 0; i < 8; ++i) {
        folio* f = cached(i);
        ASSERT_NE(f, nullptr);
        // One is taken off for the reference that cached() has just added, here and in refs()
        // below.
        base[i] = folio_ref_count(f) - 1;
        folio_put(f);
    }
    auto refs = [&](unsigned long i) {
        folio* f = cached(i);
        int n = folio_ref_count(f) - 1;
        folio_put(f);
        return n;
    };
    EXPECT_EQ(fault(A, FAULT_FLAG_DEFAULT), VM_FAULT_NOPAGE);
    for (unsigned long i = 0; i < 8; ++i) {
        EXPECT_TRUE(present(A + i * PG)) << i;
        EXPECT_EQ(refs(i), base[i] + 1) << i;
    }
    // Fault-around maps all eight pages in one go, so the counter has to rise by the number mapped
    // and not by one per fault.
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 8u);
    // One page unmapped: the next fault-around maps it again and passes over
    // the others, whose references stay as they were.
    zap_page_range_single(vma(), A + 3 * PG, PG, nullptr);
    EXPECT_FALSE(present(A + 3 * PG));
    EXPECT_EQ(refs(3), base[3]);
    EXPECT_EQ(fault(A + 3 * PG, FAULT_FLAG_DEFAULT), VM_FAULT_NOPAGE);
    for (unsigned long i = 0; i < 8; ++i) {
        EXPECT_TRUE(present(A + i * PG)) << i;
        // Page 3 is back at one above its base. A reference taken for a neighbour that was already
        // mapped and then not dropped would show here as two.
        EXPECT_EQ(refs(i), base[i] + 1) << i;
    }
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 8u);
}

TEST_F(Fault, FaultAroundInstallsNoPageTableForTheLastPageAlone)
{
    // Only the fault itself maps the last, partial page of a file, so a
    // table made by fault-around never reaches past the end.
    set_size(PG + 10);
    populate(1, 1);
    map_file(2);
    // VM_FAULT_LOCKED tells the two paths apart: the page came locked from the fault operation,
    // whereas a fault that fault-around resolves returns VM_FAULT_NOPAGE.
    EXPECT_EQ(fault(A + PG, FAULT_FLAG_DEFAULT), VM_FAULT_LOCKED);
    EXPECT_TRUE(present(A + PG));
    // Once the table is there, fault-around maps into it.
    populate(0, 1);
    EXPECT_EQ(fault(A, FAULT_FLAG_DEFAULT), VM_FAULT_NOPAGE);
    EXPECT_TRUE(present(A));
}

TEST_F(Fault, ALockedFolioWithRetryNowaitRetriesWithTheLockStillHeld)
{
    set_size(PG);
    populate(0, 1);
    folio* f = cached(0);
    ASSERT_TRUE(folio_trylock(f));
    map_file(1);
    bool kept = false;
    // FAULT_FLAG_RETRY_NOWAIT forbids both sleeping and dropping the lock. The folio is locked by
    // this very thread, so a handler that waited would never return.
    vm_fault_t ret = fault(A, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, &kept);
    EXPECT_EQ(ret, VM_FAULT_RETRY);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(present(A));
    folio_unlock(f);
    folio_put(f);
}

TEST_F(Fault, WaitingForAFolioLockDropsTheLockAndTheRetryMapsThePage)
{
    set_size(PG);
    populate(0, 1);
    folio* f = cached(0);
    ASSERT_TRUE(folio_trylock(f));
    map_file(1);
    std::atomic<bool> released{false};
    // The folio lock is released from another thread, because this one will be asleep in the
    // fault. The flag is set before the unlock, so a fault that really waited must see it as true.
    wq_boot::spawn([&] {
        schedule_timeout_uninterruptible(5);
        released = true;
        folio_unlock(f);
    });
    bool kept = true;
    EXPECT_EQ(fault(A, FAULT_FLAG_DEFAULT, &kept), VM_FAULT_RETRY);
    EXPECT_TRUE(released);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(mmap_locked());
    EXPECT_FALSE(folio_test_locked(f));
    // The first call gave up the address-space lock, so the fault starts over; FAULT_FLAG_TRIED
    // marks it as the second attempt.
    EXPECT_FALSE(fault(A, FAULT_FLAG_DEFAULT | FAULT_FLAG_TRIED) & VM_FAULT_ERROR);
    EXPECT_TRUE(present(A));
    folio_put(f);
}

TEST_F(Fault, AFileTruncatedWhileTheFaultWaitsForTheLockIsABusError)
{
    set_size(2 * PG);
    populate(0, 2);
    folio* f = cached(1);
    ASSERT_TRUE(folio_trylock(f));
    map_file(2);
    std::atomic<bool> done{false};
    // The size is lowered while the folio is still locked, so the woken fault already sees the
    // shorter file. The unlock must come before truncate_pagecache, which needs the folio lock
    // itself.
    wq_boot::spawn([&] {
        schedule_timeout_uninterruptible(5);
        WRITE_ONCE(ino->i_size, loff_t(PG));
        folio_unlock(f);
        truncate_pagecache(ino, loff_t(PG));
        done = true;
    });
    // Killable waiting with the address-space lock held.
    EXPECT_EQ(fault(A + PG, FAULT_FLAG_KILLABLE), VM_FAULT_SIGBUS);
    EXPECT_FALSE(present(A + PG));
    EXPECT_EQ(read_byte(A + PG), -1);
    // Page 0 is still inside the file and reads normally; only the page cut off gives the bus
    // error.
    EXPECT_EQ(read_byte(A), mapped::pattern(0));
    // The worker uses locals of this test by reference and may still be truncating when the fault
    // returns, so the test waits for it before going on.
    while (!done)
        schedule_timeout_uninterruptible(1);
    folio_put(f);
}

TEST_F(Fault, APageThatCannotBeReadIsReadOnceMoreThenABusError)
{
    set_size(PG);
    st.fail = {0};
    map_file(1);
    EXPECT_EQ(fault(A, 0), VM_FAULT_SIGBUS);
    // The failed page is tried a second time within the same fault, then the handler gives up.
    EXPECT_EQ(take_reads(), (reads_t{{0, 1}, {0, 1}}));
    EXPECT_EQ(read_byte(A), -1);
    st.fail.clear();
    // The user read above failed with reads of its own; they are discarded here along with their
    // record.
    take_reads();
    // With the error gone the same page reads correctly, so an earlier failure does not stay with
    // the cached folio.
    EXPECT_EQ(read_byte(A), mapped::pattern(0));
}

TEST_F(Fault, WritesThroughASharedMappingMakeThePagesDirty)
{
    set_size(40 * PG);
    map_file(40, PROT_READ | PROT_WRITE, MAP_SHARED);
    // A read maps the page read-only, so the first write is noticed.
    EXPECT_EQ(read_byte(A + 10), mapped::pattern(10));
    EXPECT_FALSE(pte(A) & _PAGE_RW);
    folio* f0 = cached(0);
    ASSERT_NE(f0, nullptr);
    EXPECT_FALSE(folio_test_dirty(f0));
    EXPECT_TRUE(write_byte(A + 10, 0x5a));
    EXPECT_TRUE(pte(A) & _PAGE_RW);
    EXPECT_TRUE(folio_test_dirty(f0));
    // The mark in the cache's index is checked as well as the folio flag, since writeback finds
    // dirty pages through the mark.
    EXPECT_TRUE(xa_get_mark(&mapping->folios, 0, PAGECACHE_TAG_DIRTY));
    // Read through the kernel's address of the cached page, which shows that the write reached the
    // cache itself and not a private copy.
    EXPECT_EQ(static_cast<unsigned char*>(page_address(&f0->pg))[10], 0x5a);
    // A write fault on a page not yet cached or mapped makes it writable
    // and dirty at once.
    ASSERT_FALSE(is_cached(35));
    // The first read faulted on page 0 and its window ended at page 31, so page 35 takes the path
    // where reading, mapping and dirtying happen in one write fault.
    EXPECT_TRUE(write_byte(A + 35 * PG, 0x33));
    folio* f1 = cached(35);
    ASSERT_NE(f1, nullptr);
    EXPECT_TRUE(folio_test_dirty(f1));
    EXPECT_TRUE(pte(A + 35 * PG) & _PAGE_RW);
    folio_put(f0);
    folio_put(f1);
}

TEST_F(Fault, APrivateWriteLeavesTheCachedPageClean)
{
    set_size(PG);
    map_file(1, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    EXPECT_TRUE(write_byte(A, 0x11));
    folio* f = cached(0);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(folio_test_dirty(f));
    // The write went to a private copy: the cache keeps the file's byte while the mapping shows
    // 0x11.
    EXPECT_EQ(static_cast<unsigned char*>(page_address(&f->pg))[0], mapped::pattern(0));
    EXPECT_EQ(read_byte(A), 0x11);
    folio_put(f);
}

TEST_F(Fault, MakingATruncatedPageWritableMapsNothingAndDirtiesNothing)
{
    set_size(PG);
    populate(0, 1);
    map_file(1, PROT_READ | PROT_WRITE, MAP_SHARED);
    folio* f = cached(0);
    ASSERT_NE(f, nullptr);
    folio_lock(f);
    // Truncation requires the folio lock and takes the folio out of the cache. The reference from
    // cached() keeps it alive for the calls below.
    ASSERT_EQ(truncate_inode_folio(mapping, f), 0);
    folio_unlock(f);
    // The fault is built by hand to call the handler directly with a page that was truncated after
    // the fault had picked it up.
    vm_fault vmf{};
    vmf.vma = vma();
    vmf.page = &f->pg;
    vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
    // VM_FAULT_NOPAGE sends the access back to fault again instead of making a page writable that
    // no longer belongs to the file. The folio lock must be released on this path too.
    EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_NOPAGE);
    EXPECT_FALSE(folio_test_dirty(f));
    EXPECT_FALSE(folio_test_locked(f));
    // The -EIO confirms that the folio no longer belongs to this mapping.
    EXPECT_EQ(truncate_inode_folio(mapping, f), -EIO);
    folio_put(f);
}

// One call of mmap: the file's operations and open mode, the cache operations, the protection and
// flags, and the expected error or 0.
struct mmap_case {
    const char* name;
    const file_operations* ops;
    const address_space_operations* aops;
    unsigned mode;
    unsigned long prot, flags;
    long result;  // 0: mapped
};

class MmapOps : public Fault, public ::testing::WithParamInterface<mmap_case> {};

TEST_P(MmapOps, InstallTheCacheOperationsOrRefuse)
{
    const mmap_case& c = GetParam();
    set_size(PG);
    // The cache operations are replaced before mmap runs, since mmap itself refuses a file whose
    // pages it could not read.
    mapping->ops = c.aops;
    file* f = open(c.ops, c.mode);
    long a = map(1, c.prot, c.flags, f);
    if (c.result) {
        EXPECT_EQ(a, c.result);
        return;
    }
    ASSERT_GT(a, 0);
    vm_area_struct* v = vma_lookup(mm, static_cast<unsigned long>(a));
    ASSERT_NE(v, nullptr);
    // A successful mmap must have installed the page-cache fault operations; the read after it
    // shows that they work on this mapping.
    EXPECT_EQ(v->vm_ops, &generic_file_vm_ops);
    EXPECT_EQ(read_byte(static_cast<unsigned long>(a)), mapped::pattern(0));
}

constexpr unsigned RW = FMODE_READ | FMODE_WRITE;

// The read-only operations refuse a shared mapping of a file opened for writing even with
// PROT_READ alone, because mprotect could make it writable later. A private mapping writes to
// copies, and a file opened only for reading can never gain shared write access, so both are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Mmap, MmapOps,
    ::testing::Values(
        mmap_case{"shared", &mapped::fops, &mapped::aops, RW, PROT_READ | PROT_WRITE, MAP_SHARED, 0},
        mmap_case{"no_read_folio", &mapped::fops, &mapped::no_read_aops, RW, PROT_READ, MAP_SHARED, -ENOEXEC},
        mmap_case{"readonly_shared_writable", &mapped::ro_fops, &mapped::aops, RW, PROT_READ, MAP_SHARED, -EINVAL},
        mmap_case{"readonly_private_writable", &mapped::ro_fops, &mapped::aops, RW, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE, 0},
        mmap_case{"readonly_shared_of_readonly_file", &mapped::ro_fops, &mapped::aops, FMODE_READ, PROT_READ,
                  MAP_SHARED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The tests are started through walkfs and not by RUN_ALL_TESTS directly; the result becomes
    // the exit status.
    return walkfs::run_all_tests();
}
