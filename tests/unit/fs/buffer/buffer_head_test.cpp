// Buffer heads on the RAM disk's own page cache: the lookup cache, the
// sizes getblk accepts, the device end, a change of block size, write
// errors and their clearing, releasing a folio's buffers, and the
// inode-associated lists.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/pagemap.h>

#include "blkfs.h"
#include "internal.h"
#include "lib/test_support.h"
#include "ram_disk.h"

namespace {

using namespace orvek;
using blockdev_model::ram_disk;
using blockdev_model::ram_disk_options;

// Sizes are in bytes and nr_sectors counts 512-byte sectors, so the default of 2048 gives a 1 MiB
// disk, which is 1024 blocks of 1 KB.
ram_disk_options disk_with(unsigned lbs, unsigned block_size, u64 sectors = 2048)
{
    ram_disk_options o;
    o.nr_sectors = sectors;
    o.logical_block_size = lbs;
    o.block_size = block_size;
    return o;
}

TEST(BufferLookupCache, AHitMovesToTheFrontAndTheSeventeenthBufferPushesOutTheLast)
{
    ram_disk d;
    // Entries left by an earlier test would take up slots and move the eviction point, so the
    // count of sixteen starts from an empty cache.
    invalidate_bh_lrus();
    // These pointers are read again after the references are gone. That works because dropping a
    // reference frees no head: the ring stays attached to its page-cache folio.
    buffer_head* bhs[18];
    for (int i = 0; i < 17; ++i) {
        bhs[i] = __getblk(d.bdev(), sector_t(i), 1024);
        ASSERT_NE(bhs[i], nullptr);
        EXPECT_EQ(atomic_read(&bhs[i]->b_count), 2) << "the caller's and the cache's";
        brelse(bhs[i]);
    }
    // Block 0 went out when block 16 came in; 1..16 stay cached.
    EXPECT_EQ(atomic_read(&bhs[0]->b_count), 0);
    for (int i = 1; i < 17; ++i)
        EXPECT_EQ(atomic_read(&bhs[i]->b_count), 1) << i;

    // Block 1, now the least recently used, is looked up again: it moves
    // to the front, so the next new buffer pushes out block 2 instead.
    buffer_head* again = __find_get_block(d.bdev(), 1, 1024);
    EXPECT_EQ(again, bhs[1]);
    brelse(again);
    // From the front the order is now 1, 16, 15 and so on down to 2. Block 17 needs a seventeenth
    // place, so block 2 loses the cache's reference and falls to 0, while block 1 keeps its single
    // one.
    bhs[17] = __getblk(d.bdev(), 17, 1024);
    brelse(bhs[17]);
    EXPECT_EQ(atomic_read(&bhs[1]->b_count), 1);
    EXPECT_EQ(atomic_read(&bhs[2]->b_count), 0);

    // Without the cache the page cache still finds the buffer.
    invalidate_bh_lrus();
    EXPECT_FALSE(has_bh_in_lru(0));
    buffer_head* slow = __find_get_block(d.bdev(), 5, 1024);
    EXPECT_EQ(slow, bhs[5]);
    brelse(slow);
    invalidate_bh_lrus();
}

TEST(BufferGetblk, SizesOutsideTheDeviceRulesAreRefusedWithBothMessages)
{
    // A size passes when it is a power of two from 512 up to the 4096-byte page and not below the
    // logical block size. 2048/1024 breaks the last rule, 256 and 8192 the range, 1536 the power
    // of two.
    struct {
        unsigned lbs, size;
        bool ok;
    } cases[] = {
        {512, 512, true},   {512, 1024, true},  {2048, 4096, true}, {2048, 1024, false},
        {512, 256, false},  {512, 8192, false}, {512, 1536, false},
    };
    for (const auto& c : cases) {
        // The disk needs a usable block size even when the requested one is not. 1536 & 1535 is
        // 1024, not 0, so that case runs on a 1024-byte disk; 256 and 8192 fall back the same way.
        unsigned bs = c.size >= 512 && c.size <= 4096 && !(c.size & (c.size - 1)) ? c.size : 1024;
        ram_disk d(disk_with(c.lbs, bs));
        libtest::log_capture log;
        buffer_head* bh = __getblk(d.bdev(), 3, c.size);
        EXPECT_EQ(bh != nullptr, c.ok) << c.lbs << "/" << c.size;
        if (bh) {
            EXPECT_EQ(bh->b_size, c.size);
            EXPECT_EQ(bh->b_blocknr, 3u);
            EXPECT_TRUE(buffer_mapped(bh));
            brelse(bh);
        } else {
            EXPECT_NE(log.text().find("getblk(): invalid block size " + std::to_string(c.size) + " requested"),
                      std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("logical block size: " + std::to_string(c.lbs)), std::string::npos);
        }
        // The cached reference belongs to this pass's disk, which is destroyed at the closing
        // brace, so it is dropped first.
        invalidate_bh_lrus();
    }
}

TEST(BufferGetblk, TheDeviceEndAndOutOfRangeBlocks)
{
    ram_disk d(disk_with(512, 1024, 2048));  // 1024 blocks of 1 KB
    libtest::log_capture log;
    buffer_head* last = __getblk(d.bdev(), 1023, 1024);
    ASSERT_NE(last, nullptr);
    brelse(last);
    EXPECT_EQ(__getblk(d.bdev(), 1024, 1024), nullptr);
    EXPECT_EQ(log.text().find("out-of-range"), std::string::npos) << "the end is no error to report";
    // 1 << 44 is the 17592186044416 of the message. The caller sees null just as for block 1024;
    // only the log tells the two cases apart.
    EXPECT_EQ(__getblk(d.bdev(), 1ull << 44, 1024), nullptr);
    EXPECT_NE(log.text().find("grow_buffers: requested out-of-range block 17592186044416 for device ram0"),
              std::string::npos)
        << log.text();
    invalidate_bh_lrus();
}

TEST(BufferGetblk, ANewSizeReplacesAnIdleRingOfTheOldSize)
{
    ram_disk d(disk_with(512, 512));
    for (sector_t b = 0; b < 8; ++b)
        brelse(__getblk(d.bdev(), b, 512));
    // Eight 512-byte blocks filled folio 0, and the lookup cache still holds references on them. A
    // ring with a referenced buffer is not idle and could not be replaced.
    invalidate_bh_lrus();
    // The reference taken here keeps the folio alive, so its address cannot be reused: the
    // comparison with b_folio below then shows that the same folio got a new ring.
    folio* f = __filemap_get_folio(d.bd_inode()->i_mapping, 0, 0, gfp_t(0));
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    EXPECT_EQ(folio_buffers(f)->b_size, 512u);

    d.set_block_size(1024);
    buffer_head* bh = __getblk(d.bdev(), 2, 1024);
    ASSERT_NE(bh, nullptr);
    EXPECT_EQ(bh->b_folio, f);
    buffer_head* head = folio_buffers(f);
    int n = 0;
    buffer_head* p = head;
    // The ring has no null end, so the walk stops on coming back to the head. It passes blocks 0
    // to 3 in order, 4096 / 1024 = 4 of them.
    do {
        EXPECT_EQ(p->b_size, 1024u);
        EXPECT_EQ(p->b_blocknr, sector_t(n));
        ++n;
        p = p->b_this_page;
    } while (p != head);
    EXPECT_EQ(n, 4);
    brelse(bh);
    folio_put(f);
    invalidate_bh_lrus();
}

TEST(BufferIo, BreadReadsTheDiskAndAFailedReadGivesNull)
{
    ram_disk d;
    // Block 4 of 1024 bytes is sectors 8 and 9; byte 1023, checked below, is the last one of
    // sector 9.
    std::memset(d.sector_data(8), 0x3c, 1024);
    buffer_head* bh = __bread(d.bdev(), 4, 1024);
    ASSERT_NE(bh, nullptr);
    EXPECT_TRUE(buffer_uptodate(bh));
    EXPECT_EQ(static_cast<u8>(bh->b_data[1023]), 0x3c);
    brelse(bh);
    // Cached now: no second read.
    size_t reads = d.reads();
    brelse(__bread(d.bdev(), 4, 1024));
    EXPECT_EQ(d.reads(), reads);

    // Sectors 12 and 13 are block 6. __bread drops its own reference when the read fails, but the
    // head stays in the page cache, not up to date.
    d.inject_error(12, 2, blockdev_model::ERR_READ);
    EXPECT_EQ(__bread(d.bdev(), 6, 1024), nullptr);
    buffer_head* failed = __find_get_block(d.bdev(), 6, 1024);
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(buffer_uptodate(failed));
    EXPECT_EQ(atomic_read(&failed->b_count), 2) << "only this lookup's and the cache's";
    brelse(failed);

    // Read-ahead sends a read marked as such and leaves no reference.
    d.clear_record();
    __breadahead(d.bdev(), 9, 1024);
    // __breadahead does not wait, so the read has to finish before its record and the buffer's
    // state are looked at.
    d.drain();
    ASSERT_EQ(d.bios().size(), 1u);
    EXPECT_TRUE(d.bios()[0].opf & OPF_RAHEAD);
    buffer_head* ahead = __find_get_block(d.bdev(), 9, 1024);
    EXPECT_TRUE(buffer_uptodate(ahead));
    EXPECT_EQ(atomic_read(&ahead->b_count), 2);
    brelse(ahead);
    invalidate_bh_lrus();
}

TEST(BufferIo, AWriteErrorStaysThroughReadsAndANewWriteClearsIt)
{
    ram_disk d;
    buffer_head* bh = __getblk(d.bdev(), 5, 1024);
    ASSERT_NE(bh, nullptr);
    std::memset(bh->b_data, 0x61, 1024);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    // Block 5 covers sectors 10 and 11. Only writes are made to fail, which lets the later read of
    // the same block succeed.
    d.inject_error(10, 2, blockdev_model::ERR_WRITE);
    {
        libtest::log_capture log;
        EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
        EXPECT_NE(log.text().find("Buffer I/O error on dev ram0, logical block 5, lost sync page write"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_TRUE(buffer_write_io_error(bh));
    EXPECT_FALSE(buffer_uptodate(bh));
    EXPECT_FALSE(buffer_dirty(bh));

    // __bh_read wants the buffer locked by its caller. The read's completion unlocks it, so no
    // unlock_buffer follows.
    lock_buffer(bh);
    EXPECT_EQ(__bh_read(bh, 0, true), 0);
    EXPECT_TRUE(buffer_write_io_error(bh)) << "a read leaves the write error";

    d.clear_errors();
    std::memset(bh->b_data, 0x62, 1024);
    mark_buffer_dirty(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), 0);
    EXPECT_FALSE(buffer_write_io_error(bh));
    EXPECT_EQ(d.sector_data(11)[511], 0x62);

    // A dirty buffer without a block cannot be written.
    clear_buffer_mapped(bh);
    mark_buffer_dirty(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
    set_buffer_mapped(bh);
    brelse(bh);
    invalidate_bh_lrus();
}

TEST(BufferRelease, OnlyAFolioWhoseBuffersAreAllIdleLosesThem)
{
    ram_disk d;
    enum { IDLE, DIRTY, REFERENCED, LOCKED, WRITEBACK } states[] = {DIRTY, REFERENCED, LOCKED, WRITEBACK, IDLE};
    for (auto s : states) {
        brelse(__getblk(d.bdev(), 8, 1024));
        // The cache's reference on block 8 would keep the ring busy in the IDLE case too.
        invalidate_bh_lrus();
        // With four 1 KB blocks to a folio, block 8 lies in folio 8 / 4 = 2. try_to_free_buffers
        // needs that folio locked.
        folio* f = __filemap_get_folio(d.bd_inode()->i_mapping, 2, GET_LOCK, gfp_t(0));
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        buffer_head* head = folio_buffers(f);
        ASSERT_NE(head, nullptr);
        // The third buffer is made busy, so looking at the head alone would not be enough.
        // WRITEBACK is the exception: it is a flag of the folio, not of a buffer.
        buffer_head* busy = head->b_this_page->b_this_page;
        if (s == DIRTY)
            set_buffer_dirty(busy);
        else if (s == REFERENCED)
            get_bh(busy);
        else if (s == LOCKED)
            ASSERT_TRUE(trylock_buffer(busy));
        else if (s == WRITEBACK)
            folio_set_flag(f, PG_writeback);
        bool freed = try_to_free_buffers(f);
        EXPECT_EQ(freed, s == IDLE) << int(s);
        if (!freed) {
            EXPECT_EQ(folio_buffers(f), head) << "the ring stays";
            if (s == DIRTY)
                clear_buffer_dirty(busy);
            else if (s == REFERENCED)
                put_bh(busy);
            else if (s == LOCKED)
                unlock_buffer(busy);
            else
                folio_clear_flag(f, PG_writeback);
        } else {
            EXPECT_EQ(folio_buffers(f), nullptr);
            EXPECT_FALSE(folio_test_private(f));
        }
        folio_unlock(f);
        folio_put(f);
    }
}

TEST(BufferRelease, ReleasingABufferWithoutReferencesIsReportedAndChangesNothing)
{
    ram_disk d;
    buffer_head* bh = __getblk(d.bdev(), 1, 1024);
    brelse(bh);
    invalidate_bh_lrus();
    ASSERT_EQ(atomic_read(&bh->b_count), 0);
    libtest::log_capture log;
    __brelse(bh);
    EXPECT_NE(log.text().find("VFS: brelse: Trying to free free buffer"), std::string::npos);
    EXPECT_EQ(atomic_read(&bh->b_count), 0);
}

using AssociatedBuffers = blkfs::File;

// The inode's list holds the buffers in the order they were marked, a before b, and
// remove_inode_buffers walks it from the front. It returns 1 only when the list ends up empty.
TEST_F(AssociatedBuffers, RemovalStopsAtTheFirstDirtyBufferAndInvalidationTakesAll)
{
    buffer_head* a = __getblk(disk->bdev(), 20, 1024);
    buffer_head* b = __getblk(disk->bdev(), 21, 1024);
    for (buffer_head* bh : {a, b}) {
        set_buffer_uptodate(bh);
        mark_buffer_dirty_inode(bh, ino);
        EXPECT_EQ(bh->b_assoc_map, mapping);
    }
    clear_buffer_dirty(b);
    EXPECT_EQ(remove_inode_buffers(ino), 0);
    EXPECT_EQ(a->b_assoc_map, mapping);
    EXPECT_EQ(b->b_assoc_map, mapping) << "nothing behind the dirty buffer is taken off";

    clear_buffer_dirty(a);
    EXPECT_EQ(remove_inode_buffers(ino), 1);
    EXPECT_FALSE(inode_has_buffers(ino));

    mark_buffer_dirty_inode(a, ino);
    invalidate_inode_buffers(ino);
    EXPECT_FALSE(inode_has_buffers(ino));
    EXPECT_EQ(a->b_assoc_map, nullptr);
    EXPECT_TRUE(buffer_dirty(a)) << "the buffer itself stays";

    // A forgotten buffer is clean and off the list.
    mark_buffer_dirty_inode(b, ino);
    // __bforget drops a reference along with the dirty state, so this extra one keeps the brelse
    // at the end balanced.
    get_bh(b);
    __bforget(b);
    EXPECT_FALSE(buffer_dirty(b));
    EXPECT_FALSE(inode_has_buffers(ino));
    clear_buffer_dirty(a);
    brelse(a);
    brelse(b);
    invalidate_bh_lrus();
}

}  // namespace
