// Seeking for data and holes in the cache, and the range queries: a file
// whose pages 2 and 3 are cached and up to date, page 5 cached but not up
// to date, and page 7 only a shadow entry.
#include <gtest/gtest.h>

#include <orvek/xarray.h>

#include "writefs.h"

namespace {

using namespace orvek;

constexpr loff_t P = 4096;

// Blocks 1 and 2 (of 1 KiB) of every page are up to date.
bool middle_blocks_uptodate(folio*, size_t from, size_t count) { return from >= 1024 && from + count <= 3072; }

class Seek : public writefs::File {
protected:
    address_space_operations partial_ops = writefs::aops;
    void SetUp() override
    {
        writefs::File::SetUp();
        ASSERT_EQ(fill(2 * P, 2 * P, 1), 2 * P);
        ino->i_size = 10 * P;
        folio* f = filemap_alloc_folio(GFP_KERNEL, 0);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(folio_trylock(f));
        ASSERT_EQ(filemap_add_folio(mapping, f, 5, GFP_KERNEL), 0);
        folio_unlock(f);
        folio_put(f);
        ASSERT_EQ(xa_store(&mapping->folios, 7, xa_mk_value(1), GFP_KERNEL), nullptr);
        partial_ops.is_partially_uptodate = middle_blocks_uptodate;
    }
    void TearDown() override
    {
        xa_erase(&mapping->folios, 7);
        mapping->ops = &writefs::aops;
        ino->i_blkbits = 12;
        writefs::File::TearDown();
    }
};

struct seek_case {
    loff_t start, end;
    int whence;
    loff_t expect;
};

void expect_table(address_space* mapping, const seek_case* cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const seek_case& c = cases[i];
        EXPECT_EQ(mapping_seek_hole_data(mapping, c.start, c.end, c.whence), c.expect)
            << (c.whence == SEEK_DATA ? "data" : "hole") << " from " << c.start << " below " << c.end;
    }
}

TEST_F(Seek, HolesAndDataOfWholePages)
{
    const seek_case cases[] = {
        {0, 10 * P, SEEK_DATA, 2 * P},            // a hole before a cached page
        {0, 10 * P, SEEK_HOLE, 0},
        {2 * P + 10, 10 * P, SEEK_DATA, 2 * P + 10},
        {2 * P + 10, 10 * P, SEEK_HOLE, 4 * P},   // past the run of cached pages
        {4 * P, 10 * P, SEEK_DATA, 7 * P},        // a page not up to date is a hole; a shadow is data
        {5 * P + 1, 10 * P, SEEK_HOLE, 5 * P + 1},
        {7 * P, 10 * P, SEEK_HOLE, 8 * P},
        {8 * P, 10 * P, SEEK_DATA, -ENXIO},       // no data after start
        {8 * P, 10 * P, SEEK_HOLE, 8 * P},
        {2 * P, 3 * P + 100, SEEK_HOLE, 3 * P + 100},  // an answer past the end is the end
        {5 * P, 5 * P, SEEK_DATA, -ENXIO},        // an empty range
        {5 * P, 5 * P, SEEK_HOLE, -ENXIO},
    };
    expect_table(mapping, cases, std::size(cases));
}

TEST_F(Seek, APartlyUpToDatePageIsSearchedBlockByBlock)
{
    mapping->ops = &partial_ops;
    ino->i_blkbits = 10;
    const seek_case cases[] = {
        {4 * P, 10 * P, SEEK_DATA, 5 * P + 1024},
        {5 * P + 1100, 10 * P, SEEK_DATA, 5 * P + 1100},
        {5 * P + 1100, 10 * P, SEEK_HOLE, 5 * P + 3072},
        {5 * P + 3072, 10 * P, SEEK_DATA, 7 * P},
        {5 * P, 10 * P, SEEK_HOLE, 5 * P},
    };
    expect_table(mapping, cases, std::size(cases));
}

TEST_F(Seek, RangeQueriesSeePagesAndBusyPages)
{
    EXPECT_TRUE(filemap_range_has_page(mapping, 0, 2 * P));
    EXPECT_FALSE(filemap_range_has_page(mapping, 0, 2 * P - 1));
    EXPECT_FALSE(filemap_range_has_page(mapping, 6 * P, 8 * P - 1));  // a shadow only
    EXPECT_FALSE(filemap_range_has_page(mapping, 3 * P, 2 * P));
    // Offsets beyond what the page cache indexes (2^44 bytes) fold onto no
    // page: a range from there holds none, one reaching there runs to the end.
    constexpr loff_t BEYOND = loff_t(1) << 44;
    EXPECT_FALSE(filemap_range_has_page(mapping, BEYOND, BEYOND + 3 * P));
    EXPECT_TRUE(filemap_range_has_page(mapping, 2 * P, BEYOND + P));
    EXPECT_FALSE(filemap_range_has_writeback(mapping, BEYOND + 2 * P, BEYOND + 3 * P));
    // Pages 2 and 3 are dirty; page 5 is clean and unlocked.
    EXPECT_TRUE(filemap_range_has_writeback(mapping, 3 * P, 3 * P));
    EXPECT_FALSE(filemap_range_has_writeback(mapping, 4 * P, 10 * P));
    folio* f = cached(5);
    folio_lock(f);
    EXPECT_TRUE(filemap_range_has_writeback(mapping, 4 * P, 10 * P));
    folio_unlock(f);
    ASSERT_EQ(filemap_write_and_wait_range(mapping, 0, 10 * P), 0);
    EXPECT_FALSE(filemap_range_has_writeback(mapping, 0, 10 * P));
}

}  // namespace
