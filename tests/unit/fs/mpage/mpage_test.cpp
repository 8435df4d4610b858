// Multi-page reads and writeback of a block-mapped file on the RAM disk:
// how folios are gathered into bios, where the bio is cut, what reaches the
// folios and the disk, and how errors are reported.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/buffer_head.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/fs.h>
#include <orvek/mpage.h>
#include <orvek/pagemap.h>
#include <orvek/writeback.h>

#include "fs/blockmap_fs.h"

namespace {

using namespace orvek;
using blockmap_fs::blk_t;
using blockmap_fs::HOLE;

int mp_read_folio(file*, folio* f) { return mpage_read_folio(f, blockmap_fs::get_block); }
void mp_readahead(readahead_control* rac) { mpage_readahead(rac, blockmap_fs::get_block); }
int mp_writepages(address_space* mapping, writeback_control* wbc)
{
    return mpage_writepages(mapping, wbc, blockmap_fs::get_block);
}

const address_space_operations mp_aops = {
    .read_folio = mp_read_folio,
    .writepages = mp_writepages,
    .dirty_folio = block_dirty_folio,
    .readahead = mp_readahead,
    .invalidate_folio = block_invalidate_folio,
};

// One bio as the disk saw it: first device block (of the file's block size)
// and bytes.
struct extent {
    blk_t block;
    u32 bytes;
    bool operator==(const extent&) const = default;
};

std::string show(const std::vector<extent>& v)
{
    std::string s;
    for (const extent& e : v)
        s += "(" + std::to_string(e.block) + "," + std::to_string(e.bytes) + ")";
    return s;
}

class Mpage : public blockmap_fs::Fs {
protected:
    // Reads pages [first, first + count) through readahead and waits for
    // every one of them.
    void readahead(inode* ino, unsigned long first, unsigned long count)
    {
        readahead_control rac = readahead_request(nullptr, ino->i_mapping, nullptr, first);
        page_cache_ra_unbounded(&rac, count, 0);
        for (unsigned long i = first; i < first + count; ++i) {
            folio* f = cached(ino, i);
            ASSERT_NE(f, nullptr);
            folio_lock(f);
            folio_unlock(f);
            folio_put(f);
        }
    }
    folio* cached(inode* ino, unsigned long index)
    {
        folio* f = __filemap_get_folio(ino->i_mapping, index, 0, GFP_KERNEL);
        return IS_ERR_OR_NULL(f) ? nullptr : f;
    }
    std::vector<extent> bios(inode* ino, bool writes)
    {
        std::vector<extent> out;
        unsigned sectors_per_block = (1u << ino->i_blkbits) / 512;
        for (const auto& r : disk.bios())
            if (r.is_write() == writes)
                out.push_back({r.sector / sectors_per_block, r.size});
        return out;
    }
    // What page index of the file must hold: the disk's bytes of its mapped
    // blocks inside the file, zeros for holes and blocks past the end.
    std::vector<u8> expected_page(inode* ino, unsigned long index)
    {
        const unsigned bs = 1u << ino->i_blkbits;
        std::vector<u8> out(PAGE_SIZE, 0);
        blk_t blocks_in_file = (blk_t(ino->i_size) + bs - 1) / bs;
        for (unsigned k = 0; k < PAGE_SIZE / bs; ++k) {
            blk_t fb = blk_t(index) * (PAGE_SIZE / bs) + k;
            blk_t db = blockmap_fs::map_of(ino)->at(fb);
            if (fb < blocks_in_file && db != HOLE)
                std::memcpy(out.data() + k * bs, dev_block(ino, db), bs);
        }
        return out;
    }
    void expect_page(inode* ino, unsigned long index)
    {
        folio* f = cached(ino, index);
        ASSERT_NE(f, nullptr) << "page " << index;
        EXPECT_TRUE(folio_test_uptodate(f)) << "page " << index;
        std::vector<u8> want = expected_page(ino, index);
        EXPECT_EQ(std::memcmp(page_address(&f->pg), want.data(), PAGE_SIZE), 0) << "page " << index;
        folio_put(f);
    }
    // Puts bytes into page index of the cache and dirties it.
    void dirty_page(inode* ino, unsigned long index, const std::vector<u8>& bytes)
    {
        folio* f = __filemap_get_folio(ino->i_mapping, index, GET_LOCK | GET_CREATE, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        std::memcpy(page_address(&f->pg), bytes.data(), PAGE_SIZE);
        folio_set_flag(f, PG_uptodate);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
    void dirty_page(inode* ino, unsigned long index, u8 fill) { dirty_page(ino, index, std::vector<u8>(PAGE_SIZE, fill)); }
    int sync(inode* ino) { return filemap_write_and_wait_range(ino->i_mapping, 0, LLONG_MAX); }
    // Page index of the cache, given empty buffers and then read with
    // mpage_read_folio; returned referenced and unlocked.
    folio* read_with_buffers(inode* ino, unsigned long index)
    {
        folio* f = __filemap_get_folio(ino->i_mapping, index, GET_LOCK | GET_CREATE, GFP_KERNEL);
        if (IS_ERR_OR_NULL(f))
            return nullptr;
        folio_create_empty_buffers(f, 1u << ino->i_blkbits, 0);
        EXPECT_EQ(mpage_read_folio(f, blockmap_fs::get_block), 0);
        folio_lock(f);
        folio_unlock(f);
        return f;
    }
};

TEST_F(Mpage, ContiguousFoliosOfOneReadaheadShareOneBioAndOneMapping)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, 8 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 32, 64);
    readahead(ino, 0, 8);
    EXPECT_EQ(show(bios(ino, false)), show({{64, 8 * PAGE_SIZE}}));
    EXPECT_EQ(disk.bios()[0].folios().size(), 8u);
    EXPECT_TRUE(disk.bios()[0].opf & OPF_RAHEAD);
    // A readahead batch is submitted under one plug.
    EXPECT_TRUE(disk.bios()[0].plugged);
    // The first mapping covered the whole request.
    EXPECT_EQ(blockmap_fs::map_of(ino)->calls, 1u);
    for (unsigned long i = 0; i < 8; ++i) {
        expect_page(ino, i);
        folio* f = cached(ino, i);
        EXPECT_TRUE(folio_test_flag(f, PG_mappedtodisk));
        EXPECT_EQ(folio_buffers(f), nullptr);
        folio_put(f);
    }
}

// Layouts of a four-page file of 1024-byte blocks and the read bios they
// give; every page must then hold what the layout says.
struct read_case {
    const char* name;
    loff_t size;
    std::vector<std::pair<blk_t, blk_t>> runs;  // (file block, device block) of 1-block runs, in order
    std::vector<blk_t> boundaries;
    std::vector<extent> bios;
};

std::vector<std::pair<blk_t, blk_t>> run(blk_t file_block, blk_t count, blk_t dev)
{
    std::vector<std::pair<blk_t, blk_t>> v;
    for (blk_t i = 0; i < count; ++i)
        v.push_back({file_block + i, dev + i});
    return v;
}

std::vector<std::pair<blk_t, blk_t>> operator+(std::vector<std::pair<blk_t, blk_t>> a, const std::vector<std::pair<blk_t, blk_t>>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class MpageLayouts : public Mpage, public ::testing::WithParamInterface<read_case> {};

TEST_P(MpageLayouts, ReadCutsBiosWhereTheLayoutSays)
{
    const read_case& c = GetParam();
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, c.size);
    for (auto [fb, db] : c.runs)
        blockmap_fs::map_of(ino)->map(fb, 1, db);
    for (blk_t b : c.boundaries)
        blockmap_fs::map_of(ino)->boundary.insert(b);
    readahead(ino, 0, 4);
    EXPECT_EQ(show(bios(ino, false)), show(c.bios));
    for (unsigned long i = 0; i < 4; ++i)
        expect_page(ino, i);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MpageLayouts,
    ::testing::Values(
        read_case{"discontiguous", 4 * PAGE_SIZE, run(0, 8, 64) + run(8, 8, 200), {}, {{64, 8192}, {200, 8192}}},
        // The mapping of block 7 ends at a boundary: the bio goes out there
        // although the next blocks follow on disk.
        read_case{"boundary", 4 * PAGE_SIZE, run(0, 16, 64), {7}, {{64, 8192}, {72, 8192}}},
        // A hole at the end of page 1 ends the bio with page 1's first half.
        read_case{"tail_hole", 4 * PAGE_SIZE, run(0, 6, 64) + run(8, 8, 72), {}, {{64, 6144}, {72, 8192}}},
        // A page that is all hole needs no I/O; the bio goes on across it
        // when the next page continues on disk.
        read_case{"hole_page_skipped", 4 * PAGE_SIZE, run(0, 4, 64) + run(8, 8, 68), {}, {{64, 4096 * 3}}},
        read_case{"hole_page_then_jump", 4 * PAGE_SIZE, run(0, 4, 64) + run(8, 8, 300), {}, {{64, 4096}, {300, 8192}}},
        // Blocks past the end of the file are not read: the last page is
        // read up to its last block inside the file and zeroed after it.
        read_case{"end_of_file", 3 * PAGE_SIZE + 1500, run(0, 16, 64), {}, {{64, 3 * 4096 + 2048}}},
        read_case{"all_holes", 4 * PAGE_SIZE, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mpage, ReadFolioReadsOnePageWithOneBio)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 512, 2 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 16, 1000);
    folio* f = __filemap_get_folio(ino->i_mapping, 1, GET_LOCK | GET_CREATE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    EXPECT_EQ(mpage_read_folio(f, blockmap_fs::get_block), 0);
    folio_lock(f);
    folio_unlock(f);
    folio_put(f);
    EXPECT_EQ(show(bios(ino, false)), show({{1008, 4096}}));
    EXPECT_FALSE(disk.bios()[0].opf & OPF_RAHEAD);
    expect_page(ino, 1);
}

TEST_F(Mpage, AReadErrorFlagsEveryFolioOfTheBioAndLeavesThemNotUpToDate)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, 4 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 16, 64);
    disk.inject_error(64 * 2 + 9, 1, blockdev_model::ERR_READ);
    readahead(ino, 0, 4);
    for (unsigned long i = 0; i < 4; ++i) {
        folio* f = cached(ino, i);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(folio_test_flag(f, PG_error));
        EXPECT_FALSE(folio_test_uptodate(f));
        EXPECT_FALSE(folio_test_locked(f));
        folio_put(f);
    }
}

TEST_F(Mpage, ContiguousDirtyFoliosAreWrittenWithOneBio)
{
    inode* ino = make_file(&mp_aops, 1024, 8 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 32, 64);
    for (unsigned long i = 0; i < 8; ++i)
        dirty_page(ino, i, u8(0x10 + i));
    EXPECT_EQ(sync(ino), 0);
    EXPECT_EQ(show(bios(ino, true)), show({{64, 8 * PAGE_SIZE}}));
    // Data-integrity writeback asks for synchronous writes, under a plug.
    EXPECT_TRUE(disk.bios()[0].opf & OPF_SYNC);
    EXPECT_TRUE(disk.bios()[0].plugged);
    for (unsigned long i = 0; i < 8; ++i) {
        EXPECT_EQ(dev_block(ino, 64 + 4 * i)[0], 0x10 + i);
        EXPECT_EQ(dev_block(ino, 64 + 4 * i)[4095], 0x10 + i);
        folio* f = cached(ino, i);
        EXPECT_FALSE(folio_test_dirty(f));
        EXPECT_FALSE(folio_test_writeback(f));
        folio_put(f);
    }
}

// Which pages are dirty and how the blocks lie decide where the write bios
// are cut.
struct write_case {
    const char* name;
    std::vector<std::pair<blk_t, blk_t>> runs;
    std::vector<blk_t> boundaries;
    std::vector<unsigned long> dirty;
    std::vector<extent> bios;
};

void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

class MpageWrites : public Mpage, public ::testing::WithParamInterface<write_case> {};

TEST_P(MpageWrites, WritebackCutsBiosWhereTheLayoutSays)
{
    const write_case& c = GetParam();
    inode* ino = make_file(&mp_aops, 1024, 4 * PAGE_SIZE);
    for (auto [fb, db] : c.runs)
        blockmap_fs::map_of(ino)->map(fb, 1, db);
    for (blk_t b : c.boundaries)
        blockmap_fs::map_of(ino)->boundary.insert(b);
    for (unsigned long i : c.dirty)
        dirty_page(ino, i, u8(0xa0 + i));
    EXPECT_EQ(sync(ino), 0);
    EXPECT_EQ(show(bios(ino, true)), show(c.bios));
    for (unsigned long i : c.dirty)
        for (unsigned k = 0; k < 4; ++k)
            EXPECT_EQ(dev_block(ino, blockmap_fs::map_of(ino)->at(i * 4 + k))[100], 0xa0 + i) << i << "/" << k;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MpageWrites,
    ::testing::Values(write_case{"discontiguous", run(0, 8, 64) + run(8, 8, 200), {}, {0, 1, 2, 3}, {{64, 8192}, {200, 8192}}},
                      write_case{"clean_page_between", run(0, 16, 64), {}, {0, 2, 3}, {{64, 4096}, {72, 8192}}},
                      write_case{"boundary", run(0, 16, 64), {11}, {0, 1, 2, 3}, {{64, 12288}, {76, 4096}}},
                      // Holes are allocated one block at a time, here
                      // contiguously from the allocation cursor.
                      write_case{"holes_allocated", {}, {}, {1, 2}, {{512, 8192}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mpage, BackgroundWritebackMarksItsBios)
{
    inode* ino = make_file(&mp_aops, 4096, 2 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 2, 10);
    dirty_page(ino, 0, 1);
    dirty_page(ino, 1, 2);
    writeback_control wbc{};
    wbc.nr_to_write = LONG_MAX;
    wbc.range_end = LLONG_MAX;
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.for_background = 1;
    EXPECT_EQ(mpage_writepages(ino->i_mapping, &wbc, blockmap_fs::get_block), 0);
    disk.drain();
    ASSERT_EQ(show(bios(ino, true)), show({{10, 8192}}));
    EXPECT_TRUE(disk.bios()[0].opf & OPF_BACKGROUND);
    EXPECT_FALSE(disk.bios()[0].opf & OPF_SYNC);
}

TEST_F(Mpage, AFolioStraddlingTheEndIsWrittenWithItsTailZeroed)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, PAGE_SIZE + 1000);
    blockmap_fs::map_of(ino)->map(0, 8, 64);
    std::vector<u8> before(dev_block(ino, 69), dev_block(ino, 72));
    dirty_page(ino, 1, 0xff);
    EXPECT_EQ(sync(ino), 0);
    // Only block 4, the one holding the end of the file, is written.
    EXPECT_EQ(show(bios(ino, true)), show({{68, 1024}}));
    for (unsigned i = 0; i < 1024; ++i)
        ASSERT_EQ(dev_block(ino, 68)[i], i < 1000 ? 0xff : 0) << i;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), dev_block(ino, 69)));
    folio* f = cached(ino, 1);
    EXPECT_EQ(static_cast<u8*>(page_address(&f->pg))[1000], 0);
    EXPECT_EQ(static_cast<u8*>(page_address(&f->pg))[4095], 0);
    folio_put(f);
}

TEST_F(Mpage, AWriteErrorFlagsTheFolioAndReachesTheMappingOnce)
{
    inode* ino = make_file(&mp_aops, 1024, 4 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 16, 64);
    errseq_t since = errseq_sample(&ino->i_mapping->wb_err);
    disk.inject_error(64 * 2, 2, blockdev_model::ERR_WRITE);
    dirty_page(ino, 0, 1);
    dirty_page(ino, 1, 2);
    writeback_control wbc{};
    wbc.nr_to_write = LONG_MAX;
    wbc.range_end = LLONG_MAX;
    wbc.sync_mode = WB_SYNC_ALL;
    EXPECT_EQ(mpage_writepages(ino->i_mapping, &wbc, blockmap_fs::get_block), 0);
    disk.drain();
    for (unsigned long i = 0; i < 2; ++i) {
        folio* f = cached(ino, i);
        EXPECT_TRUE(folio_test_flag(f, PG_error));
        EXPECT_FALSE(folio_test_writeback(f));
        folio_put(f);
    }
    EXPECT_EQ(errseq_check(&ino->i_mapping->wb_err, since), -EIO);
    // The mapping's error flag is consumed by the first check.
    EXPECT_EQ(sync(ino), -EIO);
    EXPECT_EQ(sync(ino), 0);
}

// Folios that the multi-page paths cannot take whole go through the
// buffer-head paths, block by block.
TEST_F(Mpage, DataAfterAHoleIsReadThroughTheBufferPath)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, 2 * PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(1, 7, 64);
    readahead(ino, 0, 2);
    expect_page(ino, 0);
    expect_page(ino, 1);
    folio* f = cached(ino, 0);
    EXPECT_NE(folio_buffers(f), nullptr);
    folio_put(f);
    // Page 0 block by block (three blocks), page 1 with one bio.
    EXPECT_EQ(show(bios(ino, false)), show({{64, 1024}, {65, 1024}, {66, 1024}, {67, 4096}}));
}

TEST_F(Mpage, AFolioWithBuffersIsReadThroughTheBufferPath)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 4, 64);
    folio* f = read_with_buffers(ino, 0);
    ASSERT_NE(f, nullptr);
    folio_put(f);
    EXPECT_EQ(disk.reads(), 4u);
    expect_page(ino, 0);
}

TEST_F(Mpage, AMappingErrorOnReadLeavesTheFolioNotUpToDate)
{
    inode* ino = make_file(&mp_aops, 1024, PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 4, 64);
    blockmap_fs::map_of(ino)->errors[0] = -EIO;
    readahead(ino, 0, 1);
    folio* f = cached(ino, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(folio_test_uptodate(f));
    EXPECT_TRUE(folio_test_flag(f, PG_error));
    folio_put(f);
}

TEST_F(Mpage, AFolioPastTheEndIsLeftToTheBufferPathAndGetsNoBlocks)
{
    inode* ino = make_file(&mp_aops, 1024, PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 4, 64);
    dirty_page(ino, 1, 0x42);
    EXPECT_EQ(sync(ino), 0);
    EXPECT_TRUE(bios(ino, true).empty());
    EXPECT_EQ(blockmap_fs::map_of(ino)->at(4), HOLE);
    folio* f = cached(ino, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(folio_test_dirty(f));
    folio_put(f);
}

TEST_F(Mpage, AFolioWithDirtyMappedBuffersIsWrittenWithOneBioAndItsBuffersCleaned)
{
    fill_disk();
    inode* ino = make_file(&mp_aops, 1024, PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 4, 64);
    folio* f = read_with_buffers(ino, 0);
    ASSERT_NE(f, nullptr);
    folio_lock(f);
    std::memset(page_address(&f->pg), 0x99, PAGE_SIZE);
    folio_mark_dirty(f);
    folio_unlock(f);
    disk.clear_record();
    EXPECT_EQ(sync(ino), 0);
    EXPECT_EQ(show(bios(ino, true)), show({{64, 4096}}));
    buffer_head* head = folio_buffers(f);
    ASSERT_NE(head, nullptr);
    buffer_head* bh = head;
    do {
        EXPECT_FALSE(buffer_dirty(bh));
        bh = bh->b_this_page;
    } while (bh != head);
    folio_put(f);
    EXPECT_EQ(dev_block(ino, 67)[1023], 0x99);
}

TEST_F(Mpage, AWriteEndingAtABoundaryWritesTheNextDeviceBlockOut)
{
    inode* ino = make_file(&mp_aops, 1024, PAGE_SIZE);
    blockmap_fs::map_of(ino)->map(0, 4, 64);
    blockmap_fs::map_of(ino)->boundary.insert(3);
    // The file system's metadata block after the run, dirty in the
    // device's own cache.
    disk.set_block_size(1024);
    buffer_head* meta = __getblk(disk.bdev(), 68, 1024);
    ASSERT_NE(meta, nullptr);
    std::memset(meta->b_data, 0x3c, 1024);
    set_buffer_uptodate(meta);
    mark_buffer_dirty(meta);
    dirty_page(ino, 0, 0x11);
    EXPECT_EQ(sync(ino), 0);
    disk.drain();
    EXPECT_EQ(show(bios(ino, true)), show({{64, 4096}, {68, 1024}}));
    EXPECT_EQ(dev_block(ino, 68)[0], 0x3c);
    EXPECT_FALSE(buffer_dirty(meta));
    brelse(meta);
}

// Random pages of a file with holes, extents and a random end are dirtied
// with random bytes and written back; afterwards every block inside the
// file holds the model's bytes and the part of the last block past the end
// is zero.
class MpageModel : public Mpage, public ::testing::WithParamInterface<unsigned> {};

TEST_P(MpageModel, AfterSyncTheDiskEqualsTheModel)
{
    const unsigned bs = GetParam();
    const unsigned per_page = PAGE_SIZE / bs;
    std::mt19937 rng(bs);
    for (int round = 0; round < 4; ++round) {
        const unsigned long pages = 24;
        loff_t size = loff_t(rng() % (pages * PAGE_SIZE - 1)) + 1;
        inode* ino = make_file(&mp_aops, bs, size);
        blockmap_fs::file_map* m = blockmap_fs::map_of(ino);
        blk_t dev = 16;
        for (blk_t fb = 0; fb < pages * per_page;) {
            blk_t len = 1 + rng() % 9;
            if (rng() % 3)
                m->map(fb, len, dev);
            dev += len + (rng() % 2) * 5;
            fb += len;
        }
        for (blk_t fb : {3u, 17u, 40u})
            m->boundary.insert(fb);
        std::vector<std::vector<u8>> model(pages);
        unsigned long last_page = (unsigned long)((size - 1) / PAGE_SIZE);
        for (unsigned long i = 0; i <= last_page; ++i) {
            if (rng() % 4 == 0)
                continue;
            model[i].resize(PAGE_SIZE);
            for (auto& b : model[i])
                b = u8(rng());
            dirty_page(ino, i, model[i]);
        }
        ASSERT_EQ(sync(ino), 0);
        for (unsigned long i = 0; i <= last_page; ++i) {
            if (model[i].empty())
                continue;
            for (unsigned k = 0; k < per_page; ++k) {
                loff_t pos = loff_t(i) * PAGE_SIZE + loff_t(k) * bs;
                if (pos >= size)
                    break;
                blk_t db = m->at(i * per_page + k);
                ASSERT_NE(db, HOLE) << "page " << i << " block " << k;
                const u8* on_disk = dev_block(ino, db);
                for (unsigned j = 0; j < bs; ++j) {
                    u8 want = pos + j < size ? model[i][k * bs + j] : 0;
                    ASSERT_EQ(on_disk[j], want) << "round " << round << " page " << i << " block " << k << " byte " << j;
                }
            }
        }
        disk.clear_record();
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, MpageModel, ::testing::Values(512u, 1024u, 4096u));

}  // namespace
