// The block-mapped folio operations one at a time: reads with holes,
// errors and the end of the file, which blocks a write reads first, short
// copies, the size update, truncation inside a block, invalidation,
// extending without holes, write-out of clean buffers and the partial
// up-to-date query.
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/fs_iomap.h>
#include <orvek/mm_types.h>

#include "blkfs.h"

namespace {

using namespace orvek;

using FolioIo = blkfs::File;

// Gives the folio's buffers in block order, so v[i] is block i of the folio. The folio must have
// buffers, since the loop would dereference a null head, and the pointers are good only while the
// ring stays attached.
std::vector<buffer_head*> ring(folio* f)
{
    std::vector<buffer_head*> v;
    buffer_head* head = folio_buffers(f);
    buffer_head* bh = head;
    do {
        v.push_back(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    return v;
}

TEST_F(FolioIo, AFolioBeyondTheEndReadsAsZerosWithoutIo)
{
    folio* f = lock_folio(3);
    std::memset(page_address(&f->pg), 0x11, PAGE_SIZE);
    EXPECT_EQ(block_read_full_folio(f, blkfs::get_block), 0);
    EXPECT_FALSE(folio_test_locked(f));
    EXPECT_TRUE(folio_test_uptodate(f));
    auto* p = static_cast<u8*>(page_address(&f->pg));
    for (unsigned i = 0; i < PAGE_SIZE; ++i)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(disk->bios().size(), 0u);
    EXPECT_EQ(st.get_block_calls, 0);
    folio_put(f);
}

TEST_F(FolioIo, AHoleAmongThreeMappedBlocksReadsThreeBlocksAndZeroesTheHole)
{
    premap(0, 100, 0xa0);
    premap(1, 101, 0xa1);
    premap(3, 103, 0xa3);
    ino->i_size = 4096;
    folio* f = lock_folio(0);
    EXPECT_EQ(block_read_full_folio(f, blkfs::get_block), 0);
    folio_lock(f);  // the last completion unlocks it
    EXPECT_TRUE(folio_test_uptodate(f));
    EXPECT_FALSE(folio_test_flag(f, PG_mappedtodisk)) << "a hole was found";
    ASSERT_EQ(disk->reads(), 3u);
    for (const auto& r : disk->bios())
        EXPECT_EQ(r.size, 1024u);
    auto* p = static_cast<u8*>(page_address(&f->pg));
    EXPECT_EQ(p[0], 0xa0);
    EXPECT_EQ(p[1024], 0xa1);
    EXPECT_EQ(p[2048], 0);
    EXPECT_EQ(p[4095], 0xa3);
    folio_unlock(f);
    folio_put(f);
}

TEST_F(FolioIo, AMappingErrorLeavesTheFolioNotUpToDateWithItsErrorFlag)
{
    premap(0, 100, 0xa0);
    premap(2, 102, 0xa2);
    premap(3, 103, 0xa3);
    ino->i_size = 4096;
    st.fail.insert(1);
    folio* f = lock_folio(0);
    // The result is 0 even though one block could not be mapped. The failure shows only in the
    // folio's flags, once the reads of the other blocks are done and the lock is free.
    EXPECT_EQ(block_read_full_folio(f, blkfs::get_block), 0);
    folio_lock(f);
    EXPECT_FALSE(folio_test_uptodate(f));
    EXPECT_TRUE(folio_test_flag(f, PG_error));
    folio_unlock(f);
    folio_put(f);

    // The same through the read path: the error reaches the reader.
    st.fail.clear();
    st.fail.insert(2);
    // With the folio gone, the next read maps its blocks afresh. Byte 2048 is the first of block
    // 2, the one that now fails, so nothing is copied beforehand and the reader gets -EIO, not a
    // short count.
    truncate_inode_pages(mapping, 0);
    char buf[100];
    EXPECT_EQ(read(2048, buf, sizeof(buf)), -EIO);
}

TEST_F(FolioIo, AWriteReadsOnlyTheBlocksItCoversInPart)
{
    // A block covered only in part is read first, as the bytes around the write must survive.
    // 1500+2000 ends at 3500: blocks 1 (1024 to 2047) and 3 (3072 to 4095) are read, block 2 is
    // overwritten whole.
    struct {
        loff_t pos;
        unsigned len;
        unsigned reads;
    } cases[] = {
        {100, 100, 1},   // inside block 0
        {0, 1024, 0},    // all of block 0
        {1000, 100, 2},  // the end of block 0 and the start of block 1
        {0, 4096, 0},    // the whole folio
        {1024, 2048, 0}, // blocks 1 and 2 whole
        {1500, 2000, 2}, // part of 1, all of 2, part of 3
    };
    ino->i_size = 4096;
    for (const auto& c : cases) {
        // Every pass puts back the disk's bytes, which the sync of the pass before has changed,
        // and drops the folio, as one still up to date would need no read. The record is cleared
        // last, so only the reads of block_write_begin count.
        for (sector_t b = 0; b < 4; ++b)
            premap(b, 100 + b, u8(0xb0 + b));
        truncate_inode_pages(mapping, 0);
        disk->clear_record();
        page* pg = nullptr;
        ASSERT_EQ(block_write_begin(mapping, c.pos, c.len, &pg, blkfs::get_block), 0);
        EXPECT_EQ(disk->reads(), c.reads) << c.pos << "+" << c.len;
        auto* p = static_cast<u8*>(page_address(pg));
        std::memset(p + c.pos, 0x5e, c.len);
        EXPECT_EQ(generic_write_end(nullptr, mapping, c.pos, c.len, c.len, pg, nullptr), int(c.len));
        // The bytes of partly written blocks kept the disk's contents.
        if (c.pos % 1024) {
            // For 1500+2000 the byte before is 1499, in block 1, so 0xb1; the byte after is 3500,
            // in block 3, so 0xb3.
            EXPECT_EQ(p[c.pos - 1], 0xb0 + (c.pos - 1) / 1024);
        }
        if ((c.pos + c.len) % 1024) {
            EXPECT_EQ(p[c.pos + c.len], 0xb0 + (c.pos + c.len) / 1024);
        }
        ASSERT_EQ(sync(), 0);
    }
}

TEST_F(FolioIo, AShortCopyIntoAFolioNotUpToDateCommitsNothing)
{
    premap(0, 100, 0xc0);
    ino->i_size = 4096;
    page* pg = nullptr;
    ASSERT_EQ(block_write_begin(mapping, 100, 100, &pg, blkfs::get_block), 0);
    folio* f = page_folio(pg);
    EXPECT_FALSE(folio_test_uptodate(f));
    // Only 50 of the 100 prepared bytes arrived and the folio is not up to date, so the whole copy
    // is refused and a caller would have to repeat it. Unlike generic_write_end, block_write_end
    // leaves the folio locked and referenced, hence the unlock and put that follow.
    EXPECT_EQ(block_write_end(nullptr, mapping, 100, 100, 50, pg, nullptr), 0);
    EXPECT_FALSE(buffer_dirty(folio_buffers(f)));
    folio_unlock(f);
    put_page(pg);

    // Into an up-to-date folio the copied part stays.
    truncate_inode_pages(mapping, 0);
    ASSERT_EQ(block_write_begin(mapping, 0, 4096, &pg, blkfs::get_block), 0);
    std::memset(page_address(pg), 1, 4096);
    EXPECT_EQ(block_write_end(nullptr, mapping, 0, 4096, 4096, pg, nullptr), 4096);
    EXPECT_TRUE(folio_test_uptodate(page_folio(pg)));
    folio_unlock(page_folio(pg));
    put_page(pg);
    ASSERT_EQ(block_write_begin(mapping, 100, 100, &pg, blkfs::get_block), 0);
    EXPECT_EQ(block_write_end(nullptr, mapping, 100, 100, 50, pg, nullptr), 50);
    folio_unlock(page_folio(pg));
    put_page(pg);
}

TEST_F(FolioIo, OnlyAWriteEndThatExtendsTheFileDirtiesTheInode)
{
    // The rows build on each other. 100+100 ends at 200, inside the 3000 bytes of the first row;
    // 2900+200 ends at 3100 and extends them; 5000+10 starts past the end, in the second folio.
    struct {
        loff_t pos;
        unsigned len;
        loff_t size_after;
        bool dirties;
    } cases[] = {
        {0, 3000, 3000, true},
        {100, 100, 3000, false},
        {2900, 200, 3100, true},
        {5000, 10, 5010, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sync_inode_metadata(ino, 1), 0);
        ASSERT_FALSE(ino->i_state & I_DIRTY_INODE);
        page* pg = nullptr;
        ASSERT_EQ(block_write_begin(mapping, c.pos, c.len, &pg, blkfs::get_block), 0);
        EXPECT_EQ(generic_write_end(nullptr, mapping, c.pos, c.len, c.len, pg, nullptr), int(c.len));
        EXPECT_EQ(ino->i_size, c.size_after);
        EXPECT_EQ(bool(ino->i_state & I_DIRTY_INODE), c.dirties) << c.pos;
    }
}

TEST_F(FolioIo, TruncatingInsideABlockZeroesItsTailOnly)
{
    for (sector_t b = 0; b < 4; ++b)
        premap(b, 100 + b, 0xab);
    ino->i_size = 4096;
    EXPECT_EQ(block_truncate_page(mapping, 2048, blkfs::get_block), 0);
    EXPECT_EQ(mapping->nr_pages, 0u) << "an aligned end touches nothing";

    // 1500 lies in block 1, bytes 1024 to 2047, so bytes 1500 to 2047 are zeroed. The block is
    // read first, since the 476 bytes before them must stay.
    EXPECT_EQ(block_truncate_page(mapping, 1500, blkfs::get_block), 0);
    folio* f = __filemap_get_folio(mapping, 0, 0, gfp_t(0));
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    auto* p = static_cast<u8*>(page_address(&f->pg));
    EXPECT_EQ(p[1499], 0xab);
    for (unsigned i = 1500; i < 2048; ++i)
        ASSERT_EQ(p[i], 0) << i;
    auto bhs = ring(f);
    EXPECT_TRUE(buffer_dirty(bhs[1]));
    EXPECT_FALSE(buffer_dirty(bhs[0]));
    EXPECT_FALSE(buffer_mapped(bhs[2])) << "other blocks are not looked at";
    folio_put(f);

    // In a hole there is nothing to zero.
    st.map.erase(2);
    EXPECT_EQ(block_truncate_page(mapping, 2100, blkfs::get_block), 0);
    ino->i_size = 1500;
}

TEST_F(FolioIo, InvalidatingHalfAFolioDiscardsThoseBuffersAndAllOfItReleasesThem)
{
    for (sector_t b = 0; b < 4; ++b)
        premap(b, 100 + b, 0x42);
    ino->i_size = 4096;
    char buf[16];
    ASSERT_EQ(read(0, buf, sizeof(buf)), 16);
    folio* f = lock_folio(0);
    auto bhs = ring(f);
    // Offset and length, so bytes 2048 to 4095, which are blocks 2 and 3. A partial range only
    // strips the buffers inside it; the ring goes when the whole folio is invalidated.
    block_invalidate_folio(f, 2048, 2048);
    EXPECT_EQ(folio_buffers(f), bhs[0]) << "the ring stays";
    EXPECT_TRUE(buffer_mapped(bhs[0]));
    EXPECT_TRUE(buffer_mapped(bhs[1]));
    EXPECT_FALSE(buffer_mapped(bhs[2]));
    EXPECT_FALSE(buffer_mapped(bhs[3]));
    EXPECT_EQ(bhs[3]->b_bdev, nullptr);
    // After this call the heads in bhs are freed and must not be touched.
    block_invalidate_folio(f, 0, PAGE_SIZE);
    EXPECT_EQ(folio_buffers(f), nullptr);
    folio_unlock(f);
    folio_put(f);
}

TEST_F(FolioIo, WritingOutADirtyFolioWithCleanBuffersEndsItsWritebackWithoutIo)
{
    premap(0, 100, 0x42);
    ino->i_size = 4096;
    char buf[16];
    ASSERT_EQ(read(0, buf, sizeof(buf)), 16);
    folio* f = lock_folio(0);
    // Setting the flag by hand dirties the folio but none of its buffers. __folio_mark_dirty then
    // tags it in the mapping, so that sync finds it.
    ASSERT_FALSE(folio_test_set_flag(f, PG_dirty));
    __folio_mark_dirty(f, mapping, 0);
    folio_unlock(f);
    disk->clear_record();
    // With no dirty buffer nothing is submitted, so no completion comes to end the writeback. The
    // write-out has to end it itself, or a later wait on the folio would hang.
    EXPECT_EQ(sync(), 0);
    EXPECT_EQ(disk->writes(), 0u);
    EXPECT_FALSE(folio_test_dirty(f));
    EXPECT_FALSE(folio_test_writeback(f));
    folio_put(f);
}

TEST_F(FolioIo, PartiallyUpToDateAsksForTheBuffersTheRangeTouches)
{
    folio* f = lock_folio(0);
    EXPECT_FALSE(block_is_partially_uptodate(f, 0, 100)) << "no buffers";
    folio_create_empty_buffers(f, 1024, 0);
    auto bhs = ring(f);
    for (int i : {0, 1, 3})
        set_buffer_uptodate(bhs[size_t(i)]);
    // Block 2 is the one not up to date. 1000+1500 covers bytes 1000 to 2499 and so touches it.
    // 100+5000 runs past the folio, is cut at 4096 and then counts as reaching from the first
    // block to the last.
    struct {
        size_t from, count;
        bool expect;
    } cases[] = {
        {0, 4096, false},  // first and last block: read the folio
        {0, 2048, true},   {1000, 1500, false}, {3072, 1024, true},
        {2500, 100, false}, {100, 5000, false}, {1024, 1024, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(block_is_partially_uptodate(f, c.from, c.count), c.expect) << c.from << "+" << c.count;
    set_buffer_uptodate(bhs[2]);
    EXPECT_FALSE(block_is_partially_uptodate(f, 0, 4096)) << "even when all are up to date";
    EXPECT_TRUE(block_is_partially_uptodate(f, 1000, 1500));
    folio_unlock(f);
    folio_put(f);
}

TEST_F(FolioIo, BackgroundWriteOutSkipsALockedBufferAndRedirtiesTheFolio)
{
    for (sector_t b = 0; b < 4; ++b)
        premap(b, 100 + b, 0);
    ino->i_size = 4096;
    std::vector<u8> data(4096, 0x3d);
    ASSERT_EQ(write(0, data.data(), data.size()), 4096);
    folio* f = __filemap_get_folio(mapping, 0, 0, gfp_t(0));
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    auto bhs = ring(f);
    ASSERT_TRUE(trylock_buffer(bhs[1]));
    writeback_control wbc{};
    // This mode passes over a locked buffer. A WB_SYNC_ALL pass would wait for the lock, which the
    // test itself holds, and never return.
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 16;
    wbc.range_end = LLONG_MAX;
    disk->clear_record();
    EXPECT_EQ(filemap_fdatawrite_wbc(mapping, &wbc), 0);
    disk->drain();
    EXPECT_EQ(disk->writes(), 3u) << "the three unlocked blocks";
    EXPECT_TRUE(buffer_dirty(bhs[1]));
    EXPECT_TRUE(folio_test_dirty(f)) << "a later pass writes the rest";
    unlock_buffer(bhs[1]);
    EXPECT_EQ(sync(), 0);
    EXPECT_EQ(disk_block(101)[0], 0x3d);
    folio_put(f);
}

TEST_F(FolioIo, AWriteFaultAllocatesTheFolioBlocksUpToTheEndAndRefusesATruncatedFolio)
{
    // 2500 falls in block 2 (2048 to 3071), so blocks 0 to 2 are allocated and block 3, wholly
    // past the end, is not.
    ino->i_size = 2500;
    folio* f = lock_folio(0);
    std::memset(page_address(&f->pg), 0, PAGE_SIZE);
    folio_set_flag(f, PG_uptodate);
    // block_page_mkwrite takes the folio lock itself. On success it returns with the lock held, on
    // failure it has released it, so a caller unlocks only after a 0.
    folio_unlock(f);
    vm_area_struct vma{};
    vma.vm_file = filp;
    vm_fault vmf{};
    vmf.page = &f->pg;
    EXPECT_EQ(block_page_mkwrite(&vma, &vmf, blkfs::get_block), 0);
    EXPECT_TRUE(folio_test_locked(f));
    EXPECT_TRUE(folio_test_dirty(f));
    EXPECT_EQ(st.map.size(), 3u) << "blocks 0 to 2 hold bytes below the end";
    folio_unlock(f);
    folio_put(f);

    // A folio at or beyond the end was truncated meanwhile.
    folio* beyond = lock_folio(1);
    folio_unlock(beyond);
    vmf.page = &beyond->pg;
    EXPECT_EQ(block_page_mkwrite(&vma, &vmf, blkfs::get_block), -EFAULT);
    EXPECT_FALSE(folio_test_locked(beyond));
    folio_put(beyond);
}

TEST_F(FolioIo, BmapGivesTheDiskBlockOrZeroForAHoleAndExpansionReadsAsZeros)
{
    premap(2, 321, 0);
    EXPECT_EQ(generic_block_bmap(mapping, 2, blkfs::get_block), 321u);
    EXPECT_EQ(generic_block_bmap(mapping, 3, blkfs::get_block), 0u);
    EXPECT_EQ(st.creates, 0);

    EXPECT_EQ(generic_cont_expand_simple(ino, 5000), 0);
    EXPECT_EQ(ino->i_size, 5000);
    std::vector<u8> buf(5000, 0xcc);
    ASSERT_EQ(read(0, buf.data(), buf.size()), 5000);
    for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(generic_cont_expand_simple(ino, -1), -EINVAL);
}

TEST_F(FolioIo, ANewBlockCleansTheDevicesOwnCachedCopyOfIt)
{
    // The device's cache holds the next free block, dirty with old data.
    buffer_head* alias = __getblk(disk->bdev(), sector_t(st.next_free), 1024);
    ASSERT_NE(alias, nullptr);
    std::memset(alias->b_data, 0x13, 1024);
    set_buffer_uptodate(alias);
    mark_buffer_dirty(alias);
    std::vector<u8> data(1024, 0x24);
    ASSERT_EQ(write(0, data.data(), data.size()), 1024);
    ASSERT_EQ(st.map.at(0), u64(alias->b_blocknr)) << "the file got that block";
    EXPECT_FALSE(buffer_dirty(alias));
    EXPECT_EQ(sync(), 0);
    // The device is synced after the file, so an alias that was still dirty would now overwrite
    // 0x24 with 0x13.
    EXPECT_EQ(sync_blockdev(disk->bdev()), 0);
    EXPECT_EQ(disk_block(alias->b_blocknr)[0], 0x24) << "the stale copy never reached the disk";
    brelse(alias);
    invalidate_bh_lrus();
}

// Extending without holes on 512-byte blocks: the zeros go through the
// mapping's own write_begin and write_end, whose write_end advances the
// initialised size.
struct cont_log {
    std::vector<std::pair<long long, unsigned>> pairs;
    // cont_write_begin gets the address of this field. Bytes from here on have been neither
    // written nor zeroed yet.
    loff_t initialised = 0;
};
// The callbacks have fixed parameters, so they reach the log through this pointer. It must be set
// while cont_aops is in use, as both dereference it unchecked.
cont_log* cont_current;

int cont_begin(file* f, address_space* mapping, loff_t pos, unsigned len, page** pagep, void** fsdata)
{
    return cont_write_begin(f, mapping, pos, len, pagep, fsdata, blkfs::get_block, &cont_current->initialised);
}

int cont_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg, void* fsdata)
{
    cont_current->pairs.emplace_back(pos, len);
    int ret = generic_write_end(f, mapping, pos, len, copied, pg, fsdata);
    // cont_write_begin takes the start of the next stretch to zero from this size, so the filling
    // gets from folio to folio only if it moves. It is not lowered here: rewriting earlier bytes
    // leaves it alone.
    if (ret > 0 && pos + ret > cont_current->initialised)
        cont_current->initialised = pos + ret;
    return ret;
}

const address_space_operations cont_aops = [] {
    address_space_operations a = blkfs::aops;
    a.write_begin = cont_begin;
    a.write_end = cont_end;
    return a;
}();

class ContFile : public blkfs::File {
protected:
    ContFile() : blkfs::File(512) {}
};

TEST_F(ContFile, ZerosFillEverythingUpToTheWriteBeforeItIsPrepared)
{
    cont_log log;
    cont_current = &log;
    mapping->ops = &cont_aops;
    std::vector<u8> head(100, 0x99);
    ASSERT_EQ(write(0, head.data(), head.size()), 100);
    ASSERT_EQ(log.initialised, 100);
    log.pairs.clear();

    page* pg = nullptr;
    void* fsdata = nullptr;
    ASSERT_EQ(cont_begin(nullptr, mapping, 10000, 10, &pg, &fsdata), 0);
    // Zeros run from 100 to the end of the first folio (4096 - 100 = 3996), over the whole second
    // folio, then from 8192 up to the write (10000 - 8192 = 1808).
    std::vector<std::pair<long long, unsigned>> want = {{100, 3996}, {4096, 4096}, {8192, 1808}};
    EXPECT_EQ(log.pairs, want);
    // The initialised size reached the write and was rounded to its block.
    EXPECT_EQ(log.initialised, 10240);
    std::memset(static_cast<u8*>(page_address(pg)) + (10000 - 8192), 0x77, 10);
    EXPECT_EQ(generic_write_end(nullptr, mapping, 10000, 10, 10, pg, nullptr), 10);
    // The read below and the fixture's teardown must not go through cont_aops, whose callbacks
    // depend on the local log.
    mapping->ops = &blkfs::aops;

    std::vector<u8> all(10010);
    ASSERT_EQ(read(0, all.data(), all.size()), 10010);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i < 100 ? 0x99 : i >= 10000 ? 0x77 : 0) << i;
    cont_current = nullptr;
}

}  // namespace

namespace {

// A write prepared through an iomap instead of get_block: each buffer of the
// folio takes its state from the mapping's type.
TEST_F(FolioIo, AWritePreparedThroughAnIomapMapsEachBufferByTheMappingsType)
{
    constexpr unsigned long NEW = 1ul << BH_New, MAPPED = 1ul << BH_Mapped, UNWRITTEN = 1ul << BH_Unwritten,
                          DELAY = 1ul << BH_Delay, UPTODATE = 1ul << BH_Uptodate;
    // A hole gives no disk block, so its buffers are only new. Unwritten and delayed blocks are
    // mapped and also new, which has bytes outside a write zeroed instead of read. The last row
    // covers blocks 0 and 1 only, so block 2, at offset 2048, gives -EIO.
    struct {
        u16 type;
        u16 flags;
        u64 length;
        int result;
        unsigned long state;  // of every buffer, of these bits
    } cases[] = {
        {IOMAP_HOLE, 0, 4096, 0, NEW},
        {IOMAP_MAPPED, 0, 4096, 0, MAPPED},
        {IOMAP_MAPPED, IOMAP_F_NEW, 4096, 0, MAPPED | NEW},
        {IOMAP_UNWRITTEN, 0, 4096, 0, MAPPED | NEW | UNWRITTEN},
        {IOMAP_DELALLOC, 0, 4096, 0, MAPPED | NEW | DELAY},
        {IOMAP_MAPPED, 0, 2048, -EIO, 0},  // the mapping ends inside the write
    };
    ino->i_size = 8192;
    for (const auto& c : cases) {
        truncate_inode_pages(mapping, 0);
        page* pg = grab_cache_page_write_begin(mapping, 0);
        ASSERT_NE(pg, nullptr);
        folio* f = page_folio(pg);
        iomap map{};
        // A byte address, not a block number: divided by the 1024-byte block size it makes block b
        // of the folio disk block 100 + b.
        map.addr = 100 * 1024;
        map.offset = 0;
        map.length = c.length;
        map.type = c.type;
        map.flags = c.flags;
        map.bdev = disk->bdev();
        // The write covers the whole folio, so no block has to be read first. The mapping takes
        // the place of get_block, which is why that argument can be null.
        EXPECT_EQ(__block_write_begin_int(f, 0, 4096, nullptr, &map), c.result) << c.type;
        if (!c.result) {
            sector_t b = 0;
            for (buffer_head* bh : ring(f)) {
                EXPECT_EQ(bh->b_state & (NEW | MAPPED | UNWRITTEN | DELAY), c.state) << c.type << " block " << b;
                EXPECT_EQ(bh->b_bdev, disk->bdev());
                if (c.type == IOMAP_MAPPED) {
                    EXPECT_EQ(bh->b_blocknr, 100 + b);
                }
                if (c.type == IOMAP_DELALLOC) {
                    EXPECT_TRUE(bh->b_state & UPTODATE);
                }
                ++b;
            }
        }
        folio_unlock(f);
        put_page(pg);
    }
    truncate_inode_pages(mapping, 0);
}

}  // namespace
