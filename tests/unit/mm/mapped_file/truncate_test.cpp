// Truncation, hole punching and invalidation of a mapped page-cache file:
// partial pages zeroed and kept, whole ones removed and unmapped (private
// copies too on truncation, not on a punch), writeback waited for, holes
// reading as zeroes, strict and polite invalidation, the extension of a
// file whose blocks are smaller than a page, and eviction.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/pagemap.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "mapped_file.h"

namespace {

using namespace orvek;
using mapped::PG;

// Drives the page-cache removal calls on the fixture's patterned file and checks what is left in
// the cache, the page tables, the counters and the bytes read. A test sizes the file, fills the
// cache with populate() or maps it with map_file() and touch(), makes the call, then looks at the
// outcome. map_file() stores the mapping's address in A, which touch() and expect_reads_as_file()
// use, so it has to run first. The state st links the tests to the file system callbacks: holes
// steer what a reread returns, and the recorded calls show what the callbacks were told.
class Truncate : public mapped::MappedFile {
protected:
    unsigned long A = 0;
    void map_file(unsigned long pages, unsigned long prot = PROT_READ, unsigned long flags = MAP_SHARED)
    {
        long a = map(pages, prot, flags);
        ASSERT_GT(a, 0);
        A = static_cast<unsigned long>(a);
    }
    // Touches every page of the mapping so that each is mapped.
    void touch(unsigned long pages)
    {
        // read_byte gives -1 for a fault that was not resolved, so any value from 0 up means the
        // page was reached.
        for (unsigned long i = 0; i < pages; ++i)
            ASSERT_GE(read_byte(A + i * PG), 0) << i;
    }
    // Goes through the kernel's own address of the page, so it takes no fault and works on a folio
    // already out of the cache while a reference is held.
    unsigned char byte(folio* f, size_t off) { return static_cast<unsigned char*>(page_address(&f->pg))[off]; }
    // Every byte of the first pages of the mapping equals the file's.
    void expect_reads_as_file(unsigned long pages)
    {
        std::vector<unsigned char> got;
        // The range must not reach a page wholly past i_size, where the copy fails instead of
        // giving zeroes.
        ASSERT_TRUE(read_user(A, pages * PG, got));
        for (unsigned long i = 0; i < pages * PG; ++i)
            ASSERT_EQ(got[i], mapped::expected(&st, ino->i_size, (long long)i)) << "byte " << i;
    }
};

TEST_F(Truncate, ShrinkingInsideAPageZeroesItsTailAndRemovesEveryPageAfter)
{
    set_size(3 * PG);
    populate(0, 3);
    // These references keep both folios alive, so that f2 can still be examined after it leaves
    // the cache.
    folio* f1 = cached(1);
    folio* f2 = cached(2);
    ASSERT_TRUE(f1 && f2);
    // Private data is what makes truncation call invalidate_folio for this page.
    folio_set_flag(f1, PG_private);
    folio_mark_dirty(f2);
    // The new size is 4196: page 1 keeps its bytes 0 to 99 and loses 100 to 4095, while page 2,
    // starting at 8192, goes whole.
    truncate_setsize(ino, PG + 100);

    EXPECT_EQ(ino->i_size, PG + 100);
    EXPECT_TRUE(is_cached(0));
    EXPECT_TRUE(is_cached(1));
    EXPECT_FALSE(is_cached(2));
    EXPECT_EQ(mapping->nr_pages, 2u);
    for (size_t i = 0; i < PG; ++i)
        ASSERT_EQ(byte(f1, i), i < 100 ? mapped::pattern(PG + i) : 0) << i;
    // Only the partial page had private data to be told about.
    EXPECT_EQ(st.invalidated, (std::vector<std::pair<size_t, size_t>>{{100, PG - 100}}));
    // The removed page is no longer dirty and no longer in the index's marks.
    EXPECT_FALSE(folio_test_dirty(f2));
    EXPECT_EQ(folio_mapping_raw(f2), nullptr);
    EXPECT_FALSE(xa_get_mark(&mapping->folios, 2, PAGECACHE_TAG_DIRTY));
    // The fixture's invalidate_folio clears this flag for a whole page alone, and the call here
    // was (100, 3996), so the test clears it before dropping the folio.
    folio_clear_flag(f1, PG_private);
    folio_put(f1);
    folio_put(f2);
}

TEST_F(Truncate, MappedPagesBeyondTheNewEndAreUnmappedAndThenABusError)
{
    set_size(4 * PG);
    map_file(4);
    touch(4);
    ASSERT_EQ(get_mm_counter(mm, MM_FILEPAGES), 4u);
    // At 4097 bytes, page 1 holds a single byte of the file and so stays mapped.
    truncate_setsize(ino, PG + 1);
    EXPECT_TRUE(present(A));
    EXPECT_TRUE(present(A + PG));
    EXPECT_FALSE(present(A + 2 * PG));
    EXPECT_FALSE(present(A + 3 * PG));
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 2u);
    // The zeroed tail shows through the mapping that stays.
    EXPECT_EQ(read_byte(A + PG), mapped::pattern(PG));
    // Past i_size but inside the last page, a read gives zero; the next line reads a page wholly
    // past the end, and that fault fails.
    EXPECT_EQ(read_byte(A + PG + 1), 0);
    EXPECT_EQ(read_byte(A + 2 * PG), -1);
}

TEST_F(Truncate, TruncationRemovesPrivateCopiesButAPunchLeavesThem)
{
    set_size(4 * PG);
    map_file(4, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    // Writing to a private mapping replaces the cached page with an anonymous copy, here for pages
    // 2 and 3.
    ASSERT_TRUE(write_byte(A + 2 * PG, 0x77));
    ASSERT_TRUE(write_byte(A + 3 * PG, 0x78));
    st.holes.push_back({2 * (long long)PG, 3 * (long long)PG - 1});
    // The punched range is 8192 to 12287, exactly page 2, yet its private copy still reads 0x77.
    truncate_pagecache_range(ino, 2 * PG, 3 * PG - 1);
    EXPECT_EQ(read_byte(A + 2 * PG), 0x77);
    // The size becomes 12288, so page 2 is now the last page and page 3 lies past the end; one
    // anonymous copy of the two is left.
    truncate_setsize(ino, 3 * PG);
    EXPECT_EQ(read_byte(A + 2 * PG), 0x77);
    EXPECT_FALSE(present(A + 3 * PG));
    EXPECT_EQ(read_byte(A + 3 * PG), -1);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1u);
}

struct punch_case {
    const char* name;
    long long start, end;  // bytes, inclusive
};

class Punch : public Truncate, public ::testing::WithParamInterface<punch_case> {};

TEST_P(Punch, AHoleReadsAsZeroesThroughTheMappingAndItsWholePagesLeave)
{
    const punch_case& c = GetParam();
    constexpr unsigned long PAGES = 6;
    set_size(PAGES * PG);
    map_file(PAGES);
    touch(PAGES);
    // The file system frees the blocks, then drops the cached range.
    st.holes.push_back({c.start, c.end});
    truncate_pagecache_range(ino, c.start, c.end);
    for (unsigned long i = 0; i < PAGES; ++i) {
        // A page leaves when its first and last byte are both in the hole. For 100 to 12337, pages
        // 1 and 2 leave, page 0 starts before the hole, and page 3 ends at 16383, after it.
        bool whole = (long long)(i * PG) >= c.start && (long long)((i + 1) * PG - 1) <= c.end;
        EXPECT_EQ(is_cached(i), !whole) << i;
        EXPECT_EQ(present(A + i * PG), !whole) << i;
    }
    take_reads();
    // Pages that left are read again and get their zeroes from st.holes; the partly punched ones
    // stayed cached, so their zeroes must come from truncate_pagecache_range itself.
    expect_reads_as_file(PAGES);
    EXPECT_EQ(ino->i_size, (long long)(PAGES * PG));
}

// The edges matter here: 4095 is the last byte of page 0, and to_the_end starts at 8202, so page 2
// is kept with a zeroed tail while 3, 4 and 5 leave.
INSTANTIATE_TEST_SUITE_P(Ranges, Punch,
                         ::testing::Values(punch_case{"inside_one_page", 5000, 5100},
                                           punch_case{"across_pages", 100, 3 * PG + 49},
                                           punch_case{"whole_pages", PG, 3 * PG - 1},
                                           punch_case{"to_the_end", 2 * PG + 10, 6 * PG - 1},
                                           punch_case{"one_byte", 4095, 4095}),
                         [](const auto& info) { return std::string(info.param.name); });

struct busy_case {
    const char* name;
    unsigned bit;  // held on the last page until another task clears it
};

class Busy : public Truncate, public ::testing::WithParamInterface<busy_case> {};

TEST_P(Busy, ALastPageThatIsBusyIsWaitedForBeforeItLeaves)
{
    const unsigned bit = GetParam().bit;
    set_size(2 * PG);
    populate(0, 2);
    folio* f1 = cached(1);
    ASSERT_NE(f1, nullptr);
    // The old value must be clear: from here the test itself holds the bit, and the spawned task
    // releases it.
    ASSERT_FALSE(folio_test_set_flag(f1, bit));
    std::atomic<bool> ended{false};
    wq_boot::spawn([&] {
        // The delay gives truncate_setsize time to reach the page while the bit is still set.
        schedule_timeout_uninterruptible(5);
        // Set before the bit is released, so a truncation that really waited finds it true on
        // return.
        ended = true;
        if (bit == PG_writeback)
            folio_end_writeback(f1);
        else
            folio_unlock(f1);
    });
    truncate_setsize(ino, PG);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(is_cached(1));
    EXPECT_EQ(folio_mapping_raw(f1), nullptr);
    EXPECT_TRUE(is_cached(0));
    folio_put(f1);
}

INSTANTIATE_TEST_SUITE_P(States, Busy,
                         ::testing::Values(busy_case{"under_writeback", PG_writeback}, busy_case{"locked", PG_locked}),
                         [](const auto& info) { return std::string(info.param.name); });

struct strict_case {
    const char* name;
    bool cleaner;      // the mapping has clean_folio
    int clean_result;  // what it returns
    int result;
    bool dirty_page_stays;
};

class Strict : public Truncate, public ::testing::WithParamInterface<strict_case> {};

TEST_P(Strict, InvalidationUnmapsAndDropsCleanPagesAndReportsADirtyOneLeft)
{
    const strict_case& c = GetParam();
    set_size(4 * PG);
    // This table differs from the default one by clean_folio alone.
    if (c.cleaner)
        mapping->ops = &mapped::cleaning_aops;
    st.clean_result = c.clean_result;
    map_file(4);
    ASSERT_GE(read_byte(A + PG), 0);
    ASSERT_TRUE(present(A + PG));
    // The read above may have cached just part of the file; this makes all four pages present, so
    // the checks below see pages dropped and not pages that were never there.
    populate(0, 4);
    folio* dirty = cached(2);
    ASSERT_NE(dirty, nullptr);
    folio_mark_dirty(dirty);
    folio_put(dirty);

    // The last index is inclusive. Without a cleaner the dirty page gives -EBUSY, a failing
    // cleaner passes on its -EIO, and a working one lets page 2 go as well; the clean pages leave
    // in all three cases.
    EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, 3), c.result);
    EXPECT_FALSE(present(A + PG));
    for (unsigned long i : {0ul, 1ul, 3ul})
        EXPECT_FALSE(is_cached(i)) << i;
    EXPECT_EQ(is_cached(2), c.dirty_page_stays);
    if (c.cleaner && !c.clean_result)
        EXPECT_EQ(st.cleaned, (std::vector<unsigned long>{2}));
    else
        EXPECT_TRUE(st.cleaned.empty());
    // What stays is still dirty and readable through the mapping.
    if (c.dirty_page_stays) {
        folio* f = cached(2);
        EXPECT_TRUE(folio_test_dirty(f));
        folio_put(f);
    }
    // Page 1 was dropped and unmapped, so this read faults it in from the file again.
    EXPECT_EQ(read_byte(A + PG), mapped::pattern(PG));
}

INSTANTIATE_TEST_SUITE_P(Cases, Strict,
                         ::testing::Values(strict_case{"dirty_without_cleaner", false, 0, -EBUSY, true},
                                           strict_case{"dirty_cleaned", true, 0, 0, false},
                                           strict_case{"cleaner_fails", true, -EIO, -EIO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Truncate, PoliteInvalidationDropsWhatIsFreeAndCountsTheDirtyAndTheMapped)
{
    set_size(4 * PG);
    map_file(4);
    // Page 3 alone is cached when it is mapped, so no neighbour is mapped
    // with it.
    populate(3, 1);
    ASSERT_GE(read_byte(A + 3 * PG), 0);
    populate(0, 3);
    ASSERT_FALSE(present(A));
    folio* dirty = cached(1);
    folio_mark_dirty(dirty);
    folio_put(dirty);
    // A shadow entry of an evicted page further on.
    ASSERT_EQ(xa_store(&mapping->folios, 10, xa_mk_value(3), GFP_KERNEL), nullptr);
    // Pages waiting in an LRU batch carry an extra reference, which would make them look in use
    // and keep them from being dropped.
    lru_add_drain();

    unsigned long failed = 0;
    // Pages 0 and 2 and the shadow entry go.
    EXPECT_EQ(mapping_try_invalidate(mapping, 0, 10, &failed), 3u);
    // The dirty page 1 and the mapped page 3.
    EXPECT_EQ(failed, 2u);
    EXPECT_FALSE(is_cached(0));
    EXPECT_TRUE(is_cached(1));
    EXPECT_FALSE(is_cached(2));
    EXPECT_TRUE(is_cached(3));
    EXPECT_EQ(xa_load(&mapping->folios, 10), nullptr);
    EXPECT_TRUE(present(A + 3 * PG));
    // Pages 1 and 3 are all that remains, and the same reasons still hold them.
    EXPECT_EQ(invalidate_mapping_pages(mapping, 0, 10), 0u);
}

TEST_F(Truncate, FinalTruncationLeavesAnEmptyExitingMapping)
{
    set_size(3 * PG);
    populate(0, 3);
    folio* f = cached(1);
    folio_mark_dirty(f);
    folio_put(f);
    // A shadow entry is not a page, but the index is not empty until it is gone too.
    ASSERT_EQ(xa_store(&mapping->folios, 7, xa_mk_value(9), GFP_KERNEL), nullptr);
    truncate_inode_pages_final(mapping);
    EXPECT_TRUE(mapping_empty(mapping));
    EXPECT_TRUE(mapping_exiting(mapping));
    EXPECT_EQ(mapping->nr_pages, 0u);
}

TEST_F(Truncate, EvictingAnInodeDropsItsCachedPages)
{
    inode* other = new_inode(mnt->mnt_sb);
    ASSERT_NE(other, nullptr);
    other->i_mode = S_IFREG | 0644;
    other->i_private = &st;
    other->i_size = 5 * PG;
    other->i_mapping->ops = &mapped::aops;
    // The counter is global, so the test compares against this starting value.
    unsigned long before = global_node_page_state(NR_FILE_PAGES);
    for (unsigned long i = 0; i < 5; ++i) {
        folio* f = read_cache_folio(other->i_mapping, i, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        // A dirty page must not keep the inode's cache from being emptied.
        if (i == 2)
            folio_mark_dirty(f);
        folio_put(f);
    }
    EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), before + 5);
    // Unhashed and unlinked: the last reference evicts it.
    clear_nlink(other);
    iput(other);
    EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), before);
}

// blkbits is the base-2 logarithm of the block size: 10 for 1024 bytes, 12 for 4096.
struct extend_case {
    const char* name;
    unsigned char blkbits;
    bool write_protected;
};

class Extend : public Truncate, public ::testing::WithParamInterface<extend_case> {};

TEST_P(Extend, GrowingPastAPartialBlockWriteProtectsThePageThatStraddlesTheOldEnd)
{
    const extend_case& c = GetParam();
    ino->i_blkbits = c.blkbits;
    // With 1024-byte blocks the old end rounds up to 2048, inside page 0, so later blocks of that
    // page may need the file system's attention at the next write. With 4096-byte blocks it rounds
    // up to 4096, the page's end, and nothing needs protecting.
    set_size(1500);
    map_file(3, PROT_READ | PROT_WRITE, MAP_SHARED);
    ASSERT_TRUE(write_byte(A + 10, 1));
    ASSERT_TRUE(pte(A) & _PAGE_RW);
    folio* f = cached(0);
    ASSERT_NE(f, nullptr);
    // The write left the folio dirty; clearing the flag shows whether truncate_setsize sets it
    // again.
    folio_clear_flag(f, PG_dirty);
    truncate_setsize(ino, 9000);
    EXPECT_EQ(ino->i_size, 9000);
    EXPECT_EQ(!(pte(A) & _PAGE_RW), c.write_protected);
    // Taking write access away moves the dirty state of the PTE to the folio, so both outcomes go
    // together.
    EXPECT_EQ(folio_test_dirty(f), c.write_protected);
    // A write after it faults again and works.
    EXPECT_TRUE(write_byte(A + 2000, 2));
    EXPECT_TRUE(pte(A) & _PAGE_RW);
    folio_put(f);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Extend,
                         ::testing::Values(extend_case{"blocks_of_1024", 10, true},
                                           extend_case{"blocks_of_4096", 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Truncate, RemovingAPageForAnErrorNeedsARegularFileAndAPageStillThere)
{
    set_size(2 * PG);
    populate(0, 2);
    folio* f = cached(0);
    EXPECT_EQ(generic_error_remove_page(nullptr, &f->pg), -EINVAL);
    ino->i_mode = S_IFDIR | 0755;
    // The folio stays locked over the calls that follow, and the test unlocks it itself at the
    // end.
    folio_lock(f);
    EXPECT_EQ(generic_error_remove_page(mapping, &f->pg), -EIO);
    ino->i_mode = S_IFREG | 0644;
    EXPECT_EQ(generic_error_remove_page(mapping, &f->pg), 0);
    EXPECT_FALSE(is_cached(0));
    // The first call took the folio out of the mapping; the reference held here keeps it valid for
    // a second try, which finds it gone.
    EXPECT_EQ(generic_error_remove_page(mapping, &f->pg), -EIO);
    folio_unlock(f);
    folio_put(f);
    EXPECT_TRUE(is_cached(1));
}

}  // namespace
