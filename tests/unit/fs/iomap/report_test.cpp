// Extent reports, the block-number query and hole/data seeking over the
// mapping table of the test file system.
#include <orvek/fiemap.h>

#include "mapfs.h"

namespace {

using namespace orvek;
using namespace mapfs;

// SetUp maps a single page here, so the max given to fiemap must not ask for more records than fit
// in it.
constexpr unsigned long USER_EXTENTS = 0x20000000;

class Reports : public Fs {
protected:
    void SetUp() override
    {
        Fs::SetUp();
        map(USER_EXTENTS, PAGE_SIZE);
    }
    struct report {
        int ret;
        u32 mapped;
        std::vector<fiemap_extent> extents;
    };
    report fiemap(file_info* fi, u64 start, u64 len, u32 max)
    {
        fiemap_extent_info info{};
        info.fi_extents_max = max;
        info.fi_extents_start = libtest::user_ptr<fiemap_extent>(USER_EXTENTS);
        report r{};
        r.ret = iomap_fiemap(fi->ino, &info, start, len, &ops);
        r.mapped = info.fi_extents_mapped;
        // With max 0 the call only counts: mapped may be 3 while no record was stored, so the
        // smaller of the two is what can be copied back.
        r.extents.resize(std::min(max, info.fi_extents_mapped));
        for (size_t i = 0; i < r.extents.size(); i++)
            EXPECT_EQ(copy_from_user(&r.extents[i], libtest::user_ptr<fiemap_extent>(USER_EXTENTS) + i,
                                     sizeof(fiemap_extent)),
                      0u);
        return r;
    }
    // Written [0, 2), hole [2, 4), unwritten [4, 6), written [6, 8) on
    // a new run of disk blocks; 8 blocks long.
    file_info* layout()
    {
        file_info* fi = make_file();
        // On a fresh disk the three calls take disk blocks 8-9, 10-11 and 12-13. File blocks 4 to
        // 7 are thus consecutive on disk, and only their kind splits them into two extents.
        map_written(fi, 0, 2);
        fallocate(fi, 4, 2);
        map_written(fi, 6, 2);
        fi->ino->i_size = 8 * BLOCK;
        return fi;
    }
};

TEST_F(Reports, FiemapListsEveryExtentAndMarksTheLast)
{
    file_info* fi = layout();
    report r = fiemap(fi, 0, 8 * BLOCK, 10);
    ASSERT_EQ(r.ret, 0);
    // The hole at [2, 4) takes no record, so three extents cover the eight blocks.
    ASSERT_EQ(r.mapped, 3u);
    struct {
        u64 logical, physical, length;
        u32 flags;
    } want[] = {
        {0, fi->blocks[0].disk * BLOCK, 2 * BLOCK, 0},
        {4 * BLOCK, fi->blocks[4].disk * BLOCK, 2 * BLOCK, FIEMAP_EXTENT_UNWRITTEN},
        {6 * BLOCK, fi->blocks[6].disk * BLOCK, 2 * BLOCK, FIEMAP_EXTENT_LAST},
    };
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r.extents[i].fe_logical, want[i].logical) << i;
        EXPECT_EQ(r.extents[i].fe_physical, want[i].physical) << i;
        EXPECT_EQ(r.extents[i].fe_length, want[i].length) << i;
        EXPECT_EQ(r.extents[i].fe_flags, want[i].flags) << i;
    }
}

TEST_F(Reports, FiemapStopsWhenTheArrayIsFullAndCountsWithoutOne)
{
    file_info* fi = layout();
    report full = fiemap(fi, 0, 8 * BLOCK, 1);
    EXPECT_EQ(full.ret, 0);
    // A full array ends the report early, and that is a success, not an error.
    EXPECT_EQ(full.mapped, 1u);
    report counted = fiemap(fi, 0, 8 * BLOCK, 0);
    EXPECT_EQ(counted.ret, 0);
    EXPECT_EQ(counted.mapped, 3u);
    report one = fiemap(fi, 0, BLOCK, 10);
    ASSERT_EQ(one.mapped, 1u);
    // The mark goes to the last extent of the range asked for, even though the file has more
    // extents after it.
    EXPECT_EQ(one.extents[0].fe_flags, FIEMAP_EXTENT_LAST);
    report none = fiemap(fi, 2 * BLOCK, 2 * BLOCK, 10);
    EXPECT_EQ(none.ret, 0);
    EXPECT_EQ(none.mapped, 0u);
}

TEST_F(Reports, InlineDataIsReportedAsSuch)
{
    file_info* fi = make_file(true);
    fi->ino->i_size = 100;
    report r = fiemap(fi, 0, 100, 4);
    ASSERT_EQ(r.mapped, 1u);
    // Inline data has no disk address, and IOMAP_NULL_ADDR must come out as 0 here.
    EXPECT_EQ(r.extents[0].fe_physical, 0u);
    EXPECT_EQ(r.extents[0].fe_flags, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST);
}

TEST_F(Reports, SeekHoleAndDataFollowTheMappingsAndTheCacheOverUnwrittenBlocks)
{
    file_info* fi = layout();
    // A position already inside what is sought is returned unchanged, as for data from BLOCK + 5.
    // Otherwise the answer is the start of the next such run. At or past the size, and for a
    // negative position, both seeks fail.
    struct {
        s64 pos;
        s64 hole, data;
    } cases[] = {
        {0, 2 * BLOCK, 0},
        {BLOCK + 5, 2 * BLOCK, BLOCK + 5},
        {2 * BLOCK, 2 * BLOCK, 6 * BLOCK},  // unwritten blocks without cache hold no data
        {4 * BLOCK + 1, 4 * BLOCK + 1, 6 * BLOCK},
        {7 * BLOCK, 8 * BLOCK, 7 * BLOCK},  // the implicit hole at the end
        {8 * BLOCK, -ENXIO, -ENXIO},
        {-1, -ENXIO, -ENXIO},
    };
    // This has to run before the write below, as the table expects no cached pages over the
    // unwritten blocks.
    for (auto& c : cases) {
        EXPECT_EQ(iomap_seek_hole(fi->ino, c.pos, &ops), c.hole) << "hole from " << c.pos;
        EXPECT_EQ(iomap_seek_data(fi->ino, c.pos, &ops), c.data) << "data from " << c.pos;
    }
    // A cached page over the unwritten blocks is data.
    ASSERT_EQ(write(fi, 4 * BLOCK, "x", 1), 1);
    EXPECT_EQ(iomap_seek_data(fi->ino, 2 * BLOCK, &ops), 4 * BLOCK);
}

TEST_F(Reports, SeekOnAllHoleAndAllDataFiles)
{
    file_info* holes = make_file();
    holes->ino->i_size = 4 * BLOCK;
    EXPECT_EQ(iomap_seek_data(holes->ino, 0, &ops), -ENXIO);
    EXPECT_EQ(iomap_seek_hole(holes->ino, 0, &ops), 0);
    file_info* full = make_file();
    map_written(full, 0, 4);
    // The size ends inside block 3, so the implicit hole begins at byte 4086 and not at the block
    // boundary 4096.
    full->ino->i_size = 4 * BLOCK - 10;
    EXPECT_EQ(iomap_seek_hole(full->ino, 0, &ops), 4 * BLOCK - 10);
    EXPECT_EQ(iomap_seek_data(full->ino, 100, &ops), 100);
}

TEST_F(Reports, BmapAnswersMappedBlocksOnly)
{
    file_info* fi = layout();
    address_space* mapping = fi->ino->i_mapping;
    // The answer is in units of the inode's 1024-byte blocks, the same unit as the table's disk
    // numbers, so the two compare directly: file block 1 is disk block 9.
    EXPECT_EQ(iomap_bmap(mapping, 1, &ops), fi->blocks[1].disk);
    EXPECT_EQ(iomap_bmap(mapping, 6, &ops), fi->blocks[6].disk);
    // Block 2 is a hole and block 4 is unwritten. Both give 0, which no file block can have
    // because allocation starts at 8.
    EXPECT_EQ(iomap_bmap(mapping, 2, &ops), 0u);
    EXPECT_EQ(iomap_bmap(mapping, 4, &ops), 0u);
}

}  // namespace
