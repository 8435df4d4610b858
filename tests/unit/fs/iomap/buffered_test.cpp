// Buffered reads, writes, zeroing and writeback through iomap on the RAM
// disk: random steps against a byte array, the block state of partly
// written folios, bio and ioend shapes, and write errors reaching fsync.
#include <random>

#include <orvek/mm_types.h>

#include "lib/test_support.h"
#include "mapfs.h"

namespace {

using namespace orvek;
using namespace mapfs;

// Each byte is between 1 and 251, so pattern data can't be mistaken for zeroed bytes. With seed 1
// the first byte is (0 + 17 + 1) % 251 + 1 = 19. The sequence repeats every 251 bytes, which
// doesn't divide a block, so a block that lands in its neighbour's place shows up in a comparison.
std::vector<u8> pattern(size_t n, unsigned seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8((i * 131 + seed * 17 + 1) % 251 + 1);
    return v;
}

class Buffered : public Fs {
protected:
    // Truncation as a file system does it: zero the tail of the block that
    // holds the new end, set the size, free the blocks past it.
    void truncate(file_info* fi, s64 size)
    {
        inode* ino = fi->ino;
        s64 old = ino->i_size;
        if (size < old) {
            // The tail is zeroed while the old size still stands, and blocks are freed only after
            // truncate_setsize has dropped the cached pages past the new end. The ASSERT macros
            // return from the enclosing function, so this helper has to stay void.
            ASSERT_EQ(iomap_truncate_page(ino, size, nullptr, &ops), 0);
            truncate_setsize(ino, size);
            // Rounding up keeps the block that holds the new end: a size of 1500 with 1024-byte
            // blocks starts at block 2, so blocks 0 and 1 survive.
            for (u64 b = (u64(size) + BLOCK - 1) / BLOCK; b < fi->blocks.size(); b++)
                fi->blocks[b] = {};
        } else {
            truncate_setsize(ino, size);
            // On growth only the rest of the old last block needs zeroing; whole blocks beyond it
            // are holes. From 1500 to 5000 this gives 2048, from 1500 to 1800 it gives 1800, and
            // an old size on a block boundary gives nothing to do.
            s64 end = std::min<s64>((old + BLOCK - 1) / BLOCK * BLOCK, size);
            if (end > old) {
                ASSERT_EQ(iomap_zero_range(ino, old, end - old, nullptr, &ops), 0);
            }
        }
    }
    // Dirty pages are thrown away, not written, so call sync first if the data has to survive.
    void drop_cache(file_info* fi) { truncate_inode_pages(fi->ino->i_mapping, 0); }
};

TEST_F(Buffered, RandomWritesTruncatesAndZeroingMatchAModelInCacheAndOnDisk)
{
    file_info* fi = make_file();
    std::vector<u8> model;
    // The fixed seed makes every run take the same steps, so the step number in a failure message
    // is enough to find it again.
    std::mt19937 rng(12345);
    constexpr s64 MAX = 9 * PAGE_SIZE + 700;
    for (int step = 0; step < 300; step++) {
        unsigned op = rng() % 10;
        if (op < 5) {
            s64 pos = s64(rng() % MAX);
            // About three writes in four are at most 1500 bytes, which leaves many partly written
            // blocks and folios; the others span up to three pages.
            size_t len = 1 + rng() % (rng() % 4 ? 1500 : 3 * PAGE_SIZE);
            auto data = pattern(len, unsigned(step));
            // A write past the end zeroes the rest of the old last block
            // first, as a file system's write checks do.
            s64 old = fi->ino->i_size;
            // With an old size of 1500, a write at 5000 zeroes 1500 to 2048 and a write at 1700
            // zeroes 1500 to 1700. A write at or below the old size gives zero_end <= old and
            // skips the call.
            s64 zero_end = std::min<s64>((old + BLOCK - 1) / BLOCK * BLOCK, pos);
            if (zero_end > old) {
                ASSERT_EQ(iomap_zero_range(fi->ino, old, zero_end - old, nullptr, &ops), 0);
            }
            ASSERT_EQ(write(fi, pos, data.data(), len), ssize_t(len)) << "step " << step;
            // The model grows with zeroes, so a gap between the old end and pos matches a hole. A
            // write inside the file leaves its length alone.
            if (model.size() < size_t(pos) + len)
                model.resize(size_t(pos) + len, 0);
            std::copy(data.begin(), data.end(), model.begin() + pos);
        } else if (op == 5) {
            s64 size = s64(rng() % MAX);
            truncate(fi, size);
            model.resize(size_t(size), 0);
        } else if (op == 6 && !model.empty()) {
            // The branch needs a non-empty model because of the modulo. len stays within 1 and the
            // bytes left after pos, so zeroing here can't extend the file.
            s64 pos = s64(rng() % model.size());
            s64 len = 1 + s64(rng() % (model.size() - size_t(pos)));
            ASSERT_EQ(iomap_zero_range(fi->ino, pos, len, nullptr, &ops), 0);
            std::fill(model.begin() + pos, model.begin() + pos + len, 0);
        } else if (op == 7) {
            // disk_view is compared without going through the cache, so dirty data has to be
            // written back first.
            ASSERT_EQ(sync(fi), 0);
            ASSERT_EQ(disk_view(fi), model) << "disk after step " << step;
        } else if (op == 8) {
            // Without the sync the dropped pages would take unwritten data with them and the model
            // would no longer match. The read below then has to fetch everything from the disk.
            ASSERT_EQ(sync(fi), 0);
            drop_cache(fi);
        }
        ASSERT_EQ(fi->ino->i_size, s64(model.size())) << "step " << step;
        // Step value 9 changes nothing and only runs this check. The full read isn't done on every
        // step because it would bring all folios up to date, and later steps would seldom meet a
        // partly filled one.
        if (step % 10 == 0 || op >= 7) {
            ASSERT_EQ(read(fi, 0, model.size()), model) << "cache after step " << step;
        }
    }
    ASSERT_EQ(sync(fi), 0);
    EXPECT_EQ(disk_view(fi), model);
    drop_cache(fi);
    EXPECT_EQ(read(fi, 0, model.size()), model);
}

TEST_F(Buffered, AWriteAcrossAPageBoundaryIsTwoStepsAndGrowsTheFileByWhatWasAccepted)
{
    file_info* fi = make_file();
    auto data = pattern(10, 1);
    // Six bytes go to the first page and four to the second, which ends the file at 4100. The read
    // from 4080 then returns ten zeroes followed by the ten data bytes.
    ASSERT_EQ(write(fi, 4090, data.data(), 10), 10);
    EXPECT_EQ(fi->ino->i_size, 4100);
    EXPECT_EQ(fi->ino->i_mapping->nr_pages, 2u);
    auto got = read(fi, 4080, 20);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 10, [](u8 c) { return c == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 10));
    // New blocks are zeroed around the write, never read.
    EXPECT_EQ(st->disk.reads(), 0u);
}

TEST_F(Buffered, APartialWriteReadsOnlyTheBlockItTouches)
{
    file_info* fi = make_file();
    map_written(fi, 0, 4);
    auto old = pattern(PAGE_SIZE, 7);
    // A block is two 512-byte sectors, hence the factor 2. Copying a whole page from the first
    // block's address relies on the four blocks being consecutive on the disk.
    std::memcpy(st->disk.sector_data(fi->blocks[0].disk * 2), old.data(), PAGE_SIZE);
    fi->ino->i_size = PAGE_SIZE;

    auto data = pattern(100, 2);
    // Bytes 1034 to 1133 all lie in block 1, which spans 1024 to 2047, so that block alone has to
    // be read before the copy.
    ASSERT_EQ(write(fi, BLOCK + 10, data.data(), 100), 100);
    ASSERT_EQ(st->disk.reads(), 1u);
    EXPECT_EQ(st->disk.bios()[0].sector, fi->blocks[1].disk * 2);
    EXPECT_EQ(st->disk.bios()[0].size, BLOCK);

    // Flags of 0 only look the folio up, and a missing one comes back as an error pointer. The
    // reference taken here is dropped by folio_put below.
    folio* f = __filemap_get_folio(fi->ino->i_mapping, 0, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    // The folio as a whole isn't up to date because blocks 0, 2 and 3 haven't been read; only the
    // per-block state knows that block 1 is valid.
    EXPECT_FALSE(folio_test_uptodate(f));
    EXPECT_TRUE(iomap_is_partially_uptodate(f, BLOCK, BLOCK));
    EXPECT_TRUE(iomap_is_partially_uptodate(f, BLOCK + 10, 5));
    // The range ends one byte into block 1 but starts in block 0, and a single missing block makes
    // the answer false.
    EXPECT_FALSE(iomap_is_partially_uptodate(f, 0, BLOCK + 1));
    // An empty range touches no block, so it counts as up to date even though block 2 hasn't been
    // read.
    EXPECT_TRUE(iomap_is_partially_uptodate(f, 2 * BLOCK, 0));
    EXPECT_FALSE(iomap_release_folio(f, GFP_KERNEL));  // dirty
    folio_put(f);

    // Reading the folio now reads the three other blocks, not the written one.
    st->disk.clear_record();
    auto got = read(fi, 0, PAGE_SIZE);
    auto want = old;
    std::copy(data.begin(), data.end(), want.begin() + BLOCK + 10);
    EXPECT_EQ(got, want);
    // The missing blocks lie on both sides of block 1 and can't share one contiguous bio, so the
    // test adds up bytes and leaves the number of bios open.
    unsigned read_bytes = 0;
    for (const auto& r : st->disk.bios())
        read_bytes += r.size;
    EXPECT_EQ(read_bytes, 3 * BLOCK);

    // Only the dirty block goes out.
    st->disk.clear_record();
    ASSERT_EQ(sync(fi), 0);
    unsigned written = 0;
    for (const auto& r : st->disk.bios())
        written += r.is_write() ? r.size : 0;
    EXPECT_EQ(written, BLOCK);
}

TEST_F(Buffered, ReadsZeroHolesUnwrittenBlocksAndBlocksPastTheEnd)
{
    file_info* fi = make_file();
    // Block 0 is written, block 1 unwritten, block 2 a hole and block 3 written, so one folio
    // holds every case.
    map_written(fi, 0, 1);
    fallocate(fi, 1, 1);
    map_written(fi, 3, 1);
    auto junk = pattern(PAGE_SIZE, 3);
    for (u64 b : {0u, 3u})
        std::memcpy(st->disk.sector_data(fi->blocks[b].disk * 2), junk.data(), BLOCK);
    // Stale bytes under the unwritten block would show up in the result if it were read from the
    // disk.
    std::memset(st->disk.sector_data(fi->blocks[1].disk * 2), 0x55, BLOCK);
    // Block 3 lies past the block that holds the last byte: zeroed, not read.
    fi->ino->i_size = 2 * BLOCK + 1;

    auto got = read(fi, 0, PAGE_SIZE);
    EXPECT_TRUE(std::equal(junk.begin(), junk.begin() + BLOCK, got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + BLOCK, got.end(), [](u8 c) { return c == 0; }));
    ASSERT_EQ(st->disk.reads(), 1u);
    EXPECT_EQ(st->disk.bios()[0].size, BLOCK);
}

TEST_F(Buffered, ContiguousFoliosShareOneReadBioAndOneWriteBio)
{
    file_info* fi = make_file();
    auto data = pattern(6 * PAGE_SIZE, 4);
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(sync(fi), 0);
    ASSERT_EQ(st->disk.writes(), 1u);
    EXPECT_EQ(st->disk.bios()[0].size, 6 * PAGE_SIZE);
    EXPECT_EQ(st->disk.bios()[0].folios().size(), 6u);
    EXPECT_EQ(disk_view(fi), data);

    // The cached folios have to go first, or the readahead below would find them and issue no
    // read.
    truncate_inode_pages(fi->ino->i_mapping, 0);
    st->disk.clear_record();
    readahead_control rac = readahead_request(nullptr, fi->ino->i_mapping, nullptr, 0);
    page_cache_ra_unbounded(&rac, 6, 0);
    // The readahead only submits the bio, so the disk is drained before the record is checked.
    st->disk.drain();
    ASSERT_EQ(st->disk.reads(), 1u);
    EXPECT_EQ(st->disk.bios()[0].size, 6 * PAGE_SIZE);
    EXPECT_EQ(read(fi, 0, data.size()), data);
    // The count is still one: the read was served from the folios that the readahead filled.
    EXPECT_EQ(st->disk.reads(), 1u);
}

TEST_F(Buffered, AWriteErrorReachesFsyncOnceAndTheDataIsWrittenAgainLater)
{
    file_info* fi = make_file();
    auto data = pattern(2 * PAGE_SIZE, 5);
    open_file of(fi->ino);
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    // The range is wide and starts at sector 0, so the test needn't know where the data was
    // allocated.
    st->disk.inject_error(0, 1u << 20, blockdev_model::ERR_WRITE);
    libtest::log_capture log;
    EXPECT_EQ(file_write_and_wait_range(&of.f, 0, LLONG_MAX), -EIO);
    // The same open file is used for both calls: the first one consumes the error, and the second
    // has nothing new to report.
    EXPECT_EQ(file_write_and_wait_range(&of.f, 0, LLONG_MAX), 0);
    // The expected text stops before the sector number, which depends on the allocation.
    EXPECT_NE(log.text().find("writeback error on inode 100, offset 0, sector"), std::string::npos) << log.text();
    st->disk.clear_errors();

    // The folios are clean now; a new write goes out and succeeds.
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    EXPECT_EQ(file_write_and_wait_range(&of.f, 0, LLONG_MAX), 0);
    EXPECT_EQ(disk_view(fi), data);
}

TEST_F(Buffered, WritebackOfUnwrittenBlocksConvertsThemAtCompletion)
{
    file_info* fi = make_file();
    fallocate(fi, 0, 8);
    fi->ino->i_size = 8 * BLOCK;
    // The disk holds 0x77 under the unwritten blocks, so the zeroes read below can't have come
    // from it.
    std::memset(st->disk.sector_data(fi->blocks[0].disk * 2), 0x77, 8 * BLOCK);
    EXPECT_EQ(read(fi, 0, 8 * BLOCK), std::vector<u8>(8 * BLOCK, 0));
    auto data = pattern(BLOCK, 6);
    ASSERT_EQ(write(fi, 3 * BLOCK, data.data(), BLOCK), ssize_t(BLOCK));
    ASSERT_EQ(sync(fi), 0);
    EXPECT_EQ(fi->blocks[3].k, kind::written);
    // Block 2 shares a folio with the written block 3, and block 4 starts the next folio. Both
    // stay unwritten, so conversion covers just the blocks that were written back, not whole
    // folios.
    EXPECT_EQ(fi->blocks[2].k, kind::unwritten);
    EXPECT_EQ(fi->blocks[4].k, kind::unwritten);
    auto view = disk_view(fi);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), view.begin() + 3 * BLOCK));
}

TEST_F(Buffered, ZeroingSkipsHolesAndUnwrittenBlocksAndTruncatePageNeedsAPartialBlock)
{
    file_info* fi = make_file();
    fallocate(fi, 0, 4);
    fi->ino->i_size = 8 * BLOCK;
    bool did_zero = false;
    // The range covers four unwritten blocks and four holes, which already read as zeroes, so no
    // folio is created and did_zero stays false.
    ASSERT_EQ(iomap_zero_range(fi->ino, 0, 8 * BLOCK, &did_zero, &ops), 0);
    EXPECT_EQ(fi->ino->i_mapping->nr_pages, 0u);
    EXPECT_FALSE(did_zero);

    // Written blocks are zeroed through the cache.
    map_written(fi, 4, 4);
    std::memset(st->disk.sector_data(fi->blocks[4].disk * 2), 0x33, 4 * BLOCK);
    // The offset is a multiple of the block size, so there is no partial block to zero.
    EXPECT_EQ(iomap_truncate_page(fi->ino, 4 * BLOCK, &did_zero, &ops), 0);
    EXPECT_FALSE(did_zero);
    EXPECT_EQ(fi->ino->i_mapping->nr_pages, 0u);
    // The offset is 5144, so bytes 5144 to 6143 are zeroed, up to the end of block 5. In the
    // buffer read from 4096 those are indexes 1048 to 2047.
    EXPECT_EQ(iomap_truncate_page(fi->ino, 5 * BLOCK + 24, &did_zero, &ops), 0);
    EXPECT_TRUE(did_zero);
    auto got = read(fi, 4 * BLOCK, 4 * BLOCK);
    for (size_t i = 0; i < got.size(); i++) {
        bool zeroed = i >= BLOCK + 24 && i < 2 * BLOCK;
        ASSERT_EQ(got[i], zeroed ? 0 : 0x33) << i;
    }
    // iomap_truncate_page only zeroes; setting the size is left to the caller, as truncate does
    // above.
    EXPECT_EQ(fi->ino->i_size, 8 * BLOCK);
}

TEST_F(Buffered, InlineDataIsReadAndWrittenInPlace)
{
    file_info* fi = make_file(true);
    std::memcpy(fi->inline_data, "inline bytes", 12);
    fi->ino->i_size = 12;
    auto got = read(fi, 0, PAGE_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), 12), "inline bytes");
    EXPECT_TRUE(std::all_of(got.begin() + 12, got.end(), [](u8 c) { return c == 0; }));

    // Six bytes at offset 7 replace "bytes" and add one more, so the size goes from 12 to 13.
    ASSERT_EQ(write(fi, 7, "BYTES!", 6), 6);
    EXPECT_EQ(fi->ino->i_size, 13);
    EXPECT_EQ(std::string(fi->inline_data, 13), "inline BYTES!");
    EXPECT_EQ(st->disk.bios().size(), 0u);
}

TEST_F(Buffered, NowaitWritesRefuseToReadBlocks)
{
    file_info* fi = make_file();
    map_written(fi, 0, 4);
    fi->ino->i_size = PAGE_SIZE;
    // One byte into a written block that isn't cached needs the rest of that block from the disk,
    // and a nowait write may not wait for it.
    EXPECT_EQ(write(fi, 10, "x", 1, IOCB_NOWAIT), -EAGAIN);
    EXPECT_EQ(st->disk.reads(), 0u);
    // Nothing was left in the cache past the end of the file either.
    EXPECT_EQ(write(fi, 10, "x", 1), 1);
}

TEST_F(Buffered, ReleaseAndInvalidationDropTheBlockState)
{
    file_info* fi = make_file();
    ASSERT_EQ(write(fi, 10, "abc", 3), 3);
    // Invalidation works on a locked folio, hence GET_LOCK and the folio_unlock at the end.
    folio* f = __filemap_get_folio(fi->ino->i_mapping, 0, GET_LOCK, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(folio_test_private(f));
    // A partial invalidation keeps it.
    iomap_invalidate_folio(f, 0, BLOCK);
    EXPECT_TRUE(folio_test_private(f));
    // Covering the whole folio frees the block state and clears the dirty flag, so the three bytes
    // written above are discarded without reaching the disk.
    iomap_invalidate_folio(f, 0, PAGE_SIZE);
    EXPECT_FALSE(folio_test_private(f));
    EXPECT_FALSE(folio_test_dirty(f));
    EXPECT_FALSE(iomap_is_partially_uptodate(f, 0, 10));
    folio_unlock(f);
    folio_put(f);
}

}  // namespace

namespace {

TEST_F(Buffered, UnshareCopiesSharedBlocksToBlocksOfTheFileOwn)
{
    file_info* fi = make_file();
    u64 shared = allocate(4);
    for (u64 i = 0; i < 4; i++)
        block_at(fi, i) = {kind::shared, shared + i};
    // The file ends at 3796, inside block 3, so the last shared block is copied although only part
    // of it belongs to the file.
    fi->ino->i_size = 4 * BLOCK - 300;
    auto data = pattern(4 * BLOCK, 8);
    std::memcpy(st->disk.sector_data(shared * 2), data.data(), 4 * BLOCK);

    // Nothing at or past the end.
    EXPECT_EQ(iomap_file_unshare(fi->ino, 4 * BLOCK, BLOCK, &ops), 0);
    EXPECT_EQ(fi->blocks[0].k, kind::shared);

    ASSERT_EQ(iomap_file_unshare(fi->ino, 0, 8 * BLOCK, &ops), 0);
    // Unsharing only dirties the data in the cache; writeback puts it into the new blocks.
    ASSERT_EQ(sync(fi), 0);
    for (u64 i = 0; i < 4; i++) {
        EXPECT_EQ(fi->blocks[i].k, kind::written);
        EXPECT_NE(fi->blocks[i].disk, shared + i);
    }
    auto want = data;
    want.resize(size_t(fi->ino->i_size));
    EXPECT_EQ(disk_view(fi), want);
    // The other owner's blocks are untouched.
    EXPECT_EQ(std::memcmp(st->disk.sector_data(shared * 2), data.data(), 4 * BLOCK), 0);
}

// The punch callback is a plain function without a context argument, so its calls are recorded in
// a global. Clear it before each use, since nothing else empties it.
std::vector<std::pair<long long, long long>> punched;
int record_punch(inode*, s64 offset, s64 length)
{
    punched.push_back({offset, length});
    return 0;
}

TEST_F(Buffered, AShortDelayedAllocationWriteReleasesTheRangesWithoutDirtyData)
{
    file_info* fi = make_file();
    auto data = pattern(2 * BLOCK, 9);
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    struct iomap delalloc {};
    delalloc.type = IOMAP_DELALLOC;
    delalloc.flags = IOMAP_F_NEW;
    delalloc.offset = 0;
    delalloc.length = 3 * PAGE_SIZE;
    punched.clear();
    // A written count of 0 puts the whole range up for release, and only the dirty data in the
    // cache holds part of it back: blocks 0 and 1 stay, 2048 to 12288 goes.
    ASSERT_EQ(iomap_file_buffered_write_punch_delalloc(fi->ino, &delalloc, 0, 3 * PAGE_SIZE, 0, record_punch), 0);
    // Everything from the end of the dirty blocks on, nothing before.
    std::sort(punched.begin(), punched.end());
    ASSERT_FALSE(punched.empty());
    // Each range has to start where the one before ended, which rules out gaps and overlaps from
    // 2048 to 12288 without fixing how many pieces there are.
    long long at = 2 * BLOCK;
    for (auto& [off, len] : punched) {
        EXPECT_EQ(off, at);
        at = off + len;
    }
    EXPECT_EQ(at, 3 * (long long)PAGE_SIZE);

    // Mappings that are not new delayed allocations are left alone.
    punched.clear();
    // IOMAP_F_NEW is still set, so the type alone decides that nothing is punched.
    delalloc.type = IOMAP_MAPPED;
    EXPECT_EQ(iomap_file_buffered_write_punch_delalloc(fi->ino, &delalloc, 0, 3 * PAGE_SIZE, 0, record_punch), 0);
    EXPECT_TRUE(punched.empty());
}

}  // namespace

namespace {

TEST_F(Buffered, WritebackZeroesTheTailOfTheLastFolioAndSkipsFoliosPastTheEnd)
{
    file_info* fi = make_file();
    auto data = pattern(2 * PAGE_SIZE, 10);
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    // The size drops under the cached data, as a racing truncation leaves it.
    fi->ino->i_size = 1500;
    ASSERT_EQ(sync(fi), 0);
    unsigned written = 0;
    for (const auto& r : st->disk.bios()) {
        ASSERT_TRUE(r.is_write());
        EXPECT_EQ(r.sector, fi->blocks[0].disk * 2);
        written += r.size;
    }
    EXPECT_EQ(written, 2 * BLOCK) << "only the blocks below the end";
    const u8* d = st->disk.sector_data(fi->blocks[0].disk * 2);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1500, d));
    EXPECT_TRUE(std::all_of(d + 1500, d + 2 * BLOCK, [](u8 c) { return c == 0; }));
    folio* f = __filemap_get_folio(fi->ino->i_mapping, 1, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    // A skipped folio must not keep its writeback flag, or anyone waiting for it would hang.
    EXPECT_FALSE(folio_test_writeback(f));
    folio_put(f);
}

}  // namespace

namespace {

TEST_F(Buffered, AMappingFailureInWritebackIsRecordedAndTheBlocksBeforeItAreStillWritten)
{
    file_info* fi = make_file();
    auto data = pattern(2 * PAGE_SIZE, 11);
    open_file of(fi->ino);
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    st->map_fail_at = 2 * BLOCK;
    EXPECT_EQ(file_write_and_wait_range(&of.f, 0, LLONG_MAX), -ENOSPC);
    // Only the first folio is discarded, from the failing offset on; the second, at 4096, isn't in
    // the list.
    EXPECT_EQ(st->discarded, (std::vector<long long>{2 * BLOCK}));
    // The folio's first two blocks went out with the ioend that stood open.
    unsigned written = 0;
    for (const auto& r : st->disk.bios())
        written += r.is_write() ? r.size : 0;
    // The lower bound leaves open how much of the second folio is written as well.
    EXPECT_GE(written, 2 * BLOCK);
    auto view = disk_view(fi);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * BLOCK, view.begin()));
    for (unsigned long index : {0ul, 1ul}) {
        folio* f = __filemap_get_folio(fi->ino->i_mapping, index, 0, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(f));
        // Both folios have to end up unlocked and out of writeback despite the error, or the next
        // user would block on them.
        EXPECT_FALSE(folio_test_locked(f)) << index;
        EXPECT_FALSE(folio_test_writeback(f)) << index;
        folio_put(f);
    }
    st->map_fail_at = -1;
}

}  // namespace
