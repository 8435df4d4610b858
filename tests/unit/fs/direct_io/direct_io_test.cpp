// Direct I/O of a block-mapped file on the RAM disk: the alignment rules,
// holes on the way in and out, zeroing of newly allocated blocks around a
// request finer than the file system's block, the end of the file, errors,
// asynchronous completion and the page cache around it.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/direct-io.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mpage.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/uio.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

#include "fs/blockmap_fs.h"
#include "lib/user_memory.h"

namespace {

using namespace orvek;
using blockmap_fs::blk_t;
using blockmap_fs::HOLE;

// Writes cached pages back through the same get_block as the direct requests, so both paths reach
// the same disk blocks.
int dio_writepages(address_space* mapping, writeback_control* wbc)
{
    return mpage_writepages(mapping, wbc, blockmap_fs::get_block);
}

// Covers dirtying, writing back and dropping cached pages. No operation here reads a page in,
// which is why the tests fill their pages and mark them up to date by hand.
const address_space_operations dio_aops = {
    .writepages = dio_writepages,
    .dirty_folio = block_dirty_folio,
    .invalidate_folio = block_invalidate_folio,
};

// Left empty because the tests call __blockdev_direct_IO themselves and never go through the
// file's read or write operations.
const file_operations dio_fops = {};

constexpr unsigned BUF_ORDER = 4;  // a 64 KB buffer
constexpr size_t BUF_SIZE = PAGE_SIZE << BUF_ORDER;

// What the completion callback saw. The call count tells a request that completed through its
// callback from one that returned its result directly.
struct completion_log {
    int calls = 0;
    long ret = 0;
    loff_t pos_at_completion = 0;
};

// Fixture for direct requests on one kernel buffer. A test makes an inode with a chosen block map,
// sends a request through rw, and then compares the buffer with the bytes and bios recorded by the
// RAM disk.
class DirectIo : public blockmap_fs::Fs {
protected:
    u8* buf = nullptr;  // kernel memory the requests move
    // Files stay open until TearDown, because an asynchronous request still refers to its file
    // after rw has returned.
    std::vector<file*> opened;
    // Static because record_completion is a plain function without a fixture pointer. SetUp clears
    // it, so no result leaks from one test into the next.
    static inline completion_log done;

    void SetUp() override
    {
        blockmap_fs::Fs::SetUp();
        // The pages are contiguous and page-aligned, so the alignment of a request's memory
        // depends on its buf_offset alone.
        buf = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, BUF_ORDER));
        ASSERT_NE(buf, nullptr);
        done = {};
    }
    void TearDown() override
    {
        // The files are released before the base fixture takes down the file system they were
        // opened on.
        for (file* f : opened)
            fput(f);
        opened.clear();
        free_pages(reinterpret_cast<unsigned long>(buf), BUF_ORDER);
        blockmap_fs::Fs::TearDown();
        walkfs::settle();
    }

    // A file of 4096-byte blocks unless told otherwise, the first `mapped`
    // of them at device blocks 8 on.
    inode* make(loff_t size, blk_t mapped, unsigned blocksize = 4096)
    {
        inode* ino = make_file(&dio_aops, blocksize, size);
        // File block n lies at device block 8 + n. With 4096-byte blocks, file offset 4096 is
        // therefore at disk byte 9 * 4096, the sum the tests below keep using.
        if (mapped)
            blockmap_fs::map_of(ino)->map(0, mapped, 8);
        return ino;
    }
    file* open(inode* ino)
    {
        // The file takes over one inode reference and gives it up on the final fput. Taking an
        // extra one here leaves the test's own reference in place.
        ihold(ino);
        file* f = alloc_file_pseudo(ino, mnt, "file", O_RDWR, &dio_fops);
        EXPECT_FALSE(IS_ERR(f));
        opened.push_back(f);
        return f;
    }

    static void record_completion(kiocb* iocb, long ret)
    {
        done.calls++;
        done.ret = ret;
        done.pos_at_completion = iocb->ki_pos;
    }

    // The defaults describe a synchronous read of length 0 at position 0, so a test names just the
    // fields that matter to it.
    struct request {
        bool write = false;
        loff_t pos = 0;
        size_t len = 0;
        size_t buf_offset = 0;
        int flags = 0;
        bool async = false;
        bool nowait = false;
        // Takes precedence over bdev: the request then carries no device, and alignment is judged
        // by the file system's block.
        bool no_bdev = false;
        block_device* bdev = nullptr;  // the alignment device, else the disk
        dio_iodone_t* end_io = nullptr;
        kiocb* iocb_out = nullptr;
    };

    // Builds one request from the description and submits it, returning the byte count, a negative
    // error, or -EIOCBQUEUED while an asynchronous one is still running.
    ssize_t rw(inode* ino, const request& r)
    {
        // Static because an asynchronous request goes on using them after this function returns.
        // The next call overwrites them, so a queued request must be completed before another one
        // is sent.
        static kiocb iocb;
        static kvec v;
        static iov_iter it;
        v = {buf + r.buf_offset, r.len};
        iov_iter_kvec(&it, r.write ? ITER_SOURCE : ITER_DEST, &v, 1, r.len);
        // Clears ki_complete left by an earlier asynchronous request; with it still set, a
        // synchronous one would be taken for asynchronous.
        iocb = {};
        iocb.ki_filp = open(ino);
        iocb.ki_pos = r.pos;
        iocb.ki_flags = IOCB_DIRECT;
        if (r.async)
            iocb.ki_complete = record_completion;
        if (r.nowait)
            iocb.ki_flags |= IOCB_NOWAIT;
        block_device* bdev = r.no_bdev ? nullptr : (r.bdev ? r.bdev : disk.bdev());
        ssize_t ret = __blockdev_direct_IO(&iocb, ino, bdev, &it, blockmap_fs::get_block, r.end_io, r.flags);
        // A request counts in i_dio_count while it is in flight, so the count is 1 just when it
        // was queued. The asynchronous tests check that it falls back to 0 later.
        EXPECT_EQ(atomic_read(&ino->i_dio_count), ret == -EIOCBQUEUED ? 1 : 0);
        return ret;
    }
    ssize_t read(inode* ino, loff_t pos, size_t len, int flags = 0)
    {
        return rw(ino, {.write = false, .pos = pos, .len = len, .flags = flags});
    }
    ssize_t write(inode* ino, loff_t pos, size_t len, int flags = 0)
    {
        return rw(ino, {.write = true, .pos = pos, .len = len, .flags = flags});
    }
    // Puts a clean, up-to-date page at index into the file's cache.
    void cache_page(inode* ino, unsigned long index)
    {
        folio* f = __filemap_get_folio(ino->i_mapping, index, GET_LOCK | GET_CREATE, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        // No data is read in: the tests that use this page care about its presence in the cache,
        // not its contents.
        folio_set_flag(f, PG_uptodate);
        folio_unlock(f);
        // Leaves the cache holding its own reference. A spare one kept here could stop a direct
        // write from dropping the page.
        folio_put(f);
    }
    // i * 13 repeats every 256 bytes, so i / 512 is added to make the sectors differ. With seed 3,
    // byte 0 is 3 and byte 512 is 4. The buffer has 128 sectors, too few for the pattern to come
    // round again, so swapped sectors are noticed.
    void fill_buf(u8 seed)
    {
        for (size_t i = 0; i < BUF_SIZE; ++i)
            buf[i] = u8(seed + i * 13 + i / 512);
    }
    // Whether len bytes of the buffer from off equal the disk's from the
    // byte address dev_byte.
    bool disk_equals_buf(blk_t dev_byte, size_t off, size_t len)
    {
        return std::memcmp(disk.bytes().data() + dev_byte, buf + off, len) == 0;
    }
    bool disk_is_zero(blk_t dev_byte, size_t len)
    {
        const u8* p = disk.bytes().data() + dev_byte;
        for (size_t i = 0; i < len; ++i)
            if (p[i])
                return false;
        return true;
    }
};

// Position, length and buffer address must all be aligned to the file
// system's block, or to the device's logical block when a device is given.
struct align_case {
    const char* name;
    loff_t pos;
    size_t len;
    size_t buf_offset;
    bool no_bdev;
    // A nonzero value creates a second disk that serves for the alignment check alone; the data
    // still goes to the disk that holds the file.
    unsigned logical;  // of the alignment device (0: the disk's 512)
    ssize_t want;
};

void PrintTo(const align_case& c, std::ostream* os) { *os << c.name; }

class DirectIoAlignment : public DirectIo, public ::testing::WithParamInterface<align_case> {};

TEST_P(DirectIoAlignment, MisalignedRequestsAreRefusedBeforeAnyIo)
{
    const align_case& c = GetParam();
    fill_disk();
    // Sixteen mapped blocks cover the whole 64 KB file, so no hole or end of file can affect a
    // result in the table.
    inode* ino = make(64 * 1024, 16);
    blockdev_model::ram_disk_options opts;
    opts.logical_block_size = c.logical ? c.logical : 512;
    opts.name = "ram1";
    blockdev_model::ram_disk other(opts);
    for (bool write : {false, true}) {
        // Forgets the bios of the previous direction, so the check below speaks for this request
        // alone.
        disk.clear_record();
        ssize_t ret = rw(ino, {.write = write, .pos = c.pos, .len = c.len, .buf_offset = c.buf_offset,
                               .no_bdev = c.no_bdev, .bdev = c.logical ? other.bdev() : nullptr});
        EXPECT_EQ(ret, c.want) << (write ? "write" : "read");
        if (c.want < 0) {
            EXPECT_TRUE(disk.bios().empty());
        }
    }
}

// Position, length and buffer offset are each tried against the block in force. 512/1024 passes
// with the 512-byte device but fails without one, as 512 is no multiple of 4096. Length 700 leaves
// 188 bytes over a sector, and 1024 is too fine for a device with 2048-byte blocks.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectIoAlignment,
    ::testing::Values(align_case{"fs_block", 4096, 8192, 0, false, 0, 8192},
                      align_case{"fs_block_without_device", 4096, 8192, 0, true, 0, 8192},
                      align_case{"logical_block", 512, 1024, 512, false, 0, 1024},
                      align_case{"logical_block_without_device", 512, 1024, 0, true, 0, -EINVAL},
                      align_case{"position", 100, 512, 0, false, 0, -EINVAL},
                      align_case{"length", 0, 700, 0, false, 0, -EINVAL},
                      align_case{"buffer", 0, 512, 256, false, 0, -EINVAL},
                      align_case{"finer_than_device", 1024, 1024, 0, false, 2048, -EINVAL},
                      align_case{"device_block", 2048, 2048, 2048, false, 2048, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectIo, ReadsOfNothingOrFromTheEndReturnZeroWithoutIo)
{
    // The file ends at 8192, so the three reads are an empty one, one exactly at the end and one a
    // block beyond it.
    inode* ino = make(8192, 2);
    EXPECT_EQ(read(ino, 0, 0), 0);
    EXPECT_EQ(read(ino, 8192, 4096), 0);
    EXPECT_EQ(read(ino, 12288, 4096), 0);
    EXPECT_TRUE(disk.bios().empty());
}

TEST_F(DirectIo, AReadCrossingTheEndReturnsOnlyTheBytesBelowIt)
{
    fill_disk();
    // The size is 9192 bytes. The 16384-byte read is cut to that, the read from 8192 gets 1000
    // bytes, and the one from 8704 gets 9192 - 8704 = 488.
    inode* ino = make(2 * 4096 + 1000, 3);
    EXPECT_EQ(read(ino, 0, 16384), 2 * 4096 + 1000);
    EXPECT_TRUE(disk_equals_buf(8 * 4096, 0, 2 * 4096 + 1000));
    EXPECT_EQ(read(ino, 8192, 4096), 1000);
    EXPECT_TRUE(disk_equals_buf(10 * 4096, 0, 1000));
    // In device blocks: the 512-byte block holding the end is read whole.
    EXPECT_EQ(read(ino, 8192 + 512, 1024), 1000 - 512);
}

TEST_F(DirectIo, ASparseRegionReadsAsZeros)
{
    fill_disk();
    // File block 0 is at device block 8, block 1 is a hole, and blocks 2 and 3 are at 20 and 21.
    inode* ino = make(4 * 4096, 0);
    blockmap_fs::map_of(ino)->map(0, 1, 8);
    blockmap_fs::map_of(ino)->map(2, 2, 20);
    // Filled with a nonzero byte so that the zeros expected for the hole must have been written by
    // the read.
    std::memset(buf, 0xee, BUF_SIZE);
    EXPECT_EQ(read(ino, 0, 4 * 4096), 4 * 4096);
    EXPECT_TRUE(disk_equals_buf(8 * 4096, 0, 4096));
    for (size_t i = 4096; i < 8192; ++i)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_TRUE(disk_equals_buf(20 * 4096, 8192, 8192));
    // One bio per run of blocks on disk.
    EXPECT_EQ(disk.reads(), 2u);
}

TEST_F(DirectIo, AWriteGoesToTheMappedBlocksInOneBio)
{
    inode* ino = make(8 * 4096, 8);
    fill_buf(3);
    EXPECT_EQ(write(ino, 4096, 5 * 4096), 5 * 4096);
    EXPECT_TRUE(disk_equals_buf(9 * 4096, 0, 5 * 4096));
    ASSERT_EQ(disk.writes(), 1u);
    EXPECT_EQ(disk.bios()[0].opf, REQ_OP_WRITE | OPF_SYNC | OPF_IDLE);
    // Offset 4096 is file block 1, so the write starts at device block 9. A 4096-byte block has
    // eight 512-byte sectors, which makes the first sector 72.
    EXPECT_EQ(disk.bios()[0].sector, 9u * 8);
}

// Writes over holes: inside the file with DIO_SKIP_HOLES they stop short
// at the hole (the caller writes the rest through the page cache); without
// it, or past the end of the file, the holes are allocated.
struct hole_case {
    const char* name;
    int flags;
    loff_t pos;
    size_t len;
    ssize_t want;
    bool block2_allocated;
};

void PrintTo(const hole_case& c, std::ostream* os) { *os << c.name; }

class DirectIoHoles : public DirectIo, public ::testing::WithParamInterface<hole_case> {};

TEST_P(DirectIoHoles, WritesOverHolesStopShortOrAllocate)
{
    const hole_case& c = GetParam();
    // Blocks 0 and 1 are at 8 and 9, block 2 is the hole, and block 3 is at 11, so there is mapped
    // space on both sides of the hole.
    inode* ino = make(4 * 4096, 0);
    blockmap_fs::map_of(ino)->map(0, 2, 8);
    blockmap_fs::map_of(ino)->map(3, 1, 11);
    fill_buf(9);
    EXPECT_EQ(write(ino, c.pos, c.len, c.flags), c.want);
    EXPECT_EQ(blockmap_fs::map_of(ino)->at(2) != HOLE, c.block2_allocated);
    // Compares at most the first two blocks, since they are the ones contiguous on disk. A count
    // of 16384 is cut to 8192 here, and the block put into the hole is checked on its own below.
    if (c.want > 0 && c.pos == 0) {
        EXPECT_TRUE(disk_equals_buf(8 * 4096, 0, size_t(std::min<ssize_t>(c.want, 8192))));
    }
    if (c.block2_allocated && c.pos == 0) {
        EXPECT_TRUE(disk_equals_buf(blockmap_fs::map_of(ino)->at(2) * 4096, 8192, 4096));
    }
}

// Starting at 0 with the flag, the write stops at block 2 and returns 8192 even though block 3 is
// mapped. Starting at the hole it returns 0. The last case begins at 16384, the end of the file,
// so block 4 is allocated in spite of the flag and block 2 stays a hole.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectIoHoles,
    ::testing::Values(hole_case{"skip_holes_short_count", DIO_SKIP_HOLES, 0, 4 * 4096, 8192, false},
                      hole_case{"skip_holes_at_the_hole", DIO_SKIP_HOLES, 8192, 8192, 0, false},
                      hole_case{"allocating", 0, 0, 4 * 4096, 4 * 4096, true},
                      hole_case{"skip_holes_past_the_end", DIO_SKIP_HOLES, 4 * 4096, 4096, 4096, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectIo, ASubBlockWriteIntoANewBlockZeroesTheRestOfItOnDisk)
{
    // The disk is filled beforehand, so zeros around the new data have to come from the write
    // itself.
    fill_disk();
    inode* ino = make(4 * 4096, 1);
    fill_buf(1);
    // Offset 5120 is byte 1024 of file block 1, which has no disk block yet. Of its 4096 bytes,
    // 1024 before the data and 2560 after it must be zeroed.
    EXPECT_EQ(rw(ino, {.write = true, .pos = 4096 + 1024, .len = 512}), 512);
    blk_t dev = blockmap_fs::map_of(ino)->at(1);
    ASSERT_NE(dev, HOLE);
    EXPECT_TRUE(disk_is_zero(dev * 4096, 1024));
    EXPECT_TRUE(disk_equals_buf(dev * 4096 + 1024, 0, 512));
    EXPECT_TRUE(disk_is_zero(dev * 4096 + 1536, 4096 - 1536));
}

TEST_F(DirectIo, ASubBlockWriteIntoAnOldBlockLeavesTheRestOfIt)
{
    fill_disk();
    inode* ino = make(4 * 4096, 1);
    // Device block 8 as it was before the write, to compare the bytes on either side of the 1024
    // written.
    std::vector<u8> before(disk.bytes().begin() + 8 * 4096, disk.bytes().begin() + 9 * 4096);
    fill_buf(2);
    EXPECT_EQ(rw(ino, {.write = true, .pos = 512, .len = 1024}), 1024);
    EXPECT_EQ(std::memcmp(disk.bytes().data() + 8 * 4096, before.data(), 512), 0);
    EXPECT_TRUE(disk_equals_buf(8 * 4096 + 512, 0, 1024));
    EXPECT_EQ(std::memcmp(disk.bytes().data() + 8 * 4096 + 1536, before.data() + 1536, 4096 - 1536), 0);
    // A single write means no extra bios were sent to zero the rest of a block that already held
    // data.
    EXPECT_EQ(disk.writes(), 1u);
}

TEST_F(DirectIo, ADeviceErrorFailsTheRequestWithEio)
{
    inode* ino = make(4 * 4096, 4);
    // Sector 72 is the first of device block 9, which is file block 1. One bad sector in the
    // middle fails the whole request; the good block before it does not produce a short count.
    disk.inject_error(8 * 8 + 8, 1, blockdev_model::ERR_READ | blockdev_model::ERR_WRITE);
    EXPECT_EQ(read(ino, 0, 4 * 4096), -EIO);
    EXPECT_EQ(write(ino, 0, 4 * 4096), -EIO);
    disk.clear_errors();
    // The same read succeeds once the fault is gone, so the failed requests left nothing behind
    // that blocks a later one.
    EXPECT_EQ(read(ino, 0, 4 * 4096), 4 * 4096);
}

TEST_F(DirectIo, ANoWaitWriteRefusedByTheDeviceFailsWithEagain)
{
    inode* ino = make(4 * 4096, 4);
    // Sectors 64 to 71 are device block 8, the one that file block 0 maps to.
    disk.inject_error(8 * 8, 8, blockdev_model::ERR_WRITE, STATUS_AGAIN);
    EXPECT_EQ(rw(ino, {.write = true, .pos = 0, .len = 4096, .nowait = true}), -EAGAIN);
    EXPECT_TRUE(disk.bios()[0].opf & OPF_NOWAIT);
    // Without the no-wait flag the same refusal is an I/O error.
    EXPECT_EQ(write(ino, 0, 4096), -EIO);
}

// More bios than are made between two reaps of completed ones: each of
// these blocks lies apart from the others on disk.
TEST_F(DirectIo, ARequestOfManyScatteredBlocksReadsThemAll)
{
    fill_disk();
    constexpr unsigned n = 100;
    inode* ino = make(n * 512, 0, 512);
    for (blk_t b = 0; b < n; ++b)
        blockmap_fs::map_of(ino)->map(b, 1, 16 + 2 * b);
    EXPECT_EQ(read(ino, 0, n * 512), ssize_t(n * 512));
    EXPECT_EQ(disk.reads(), n);
    for (blk_t b = 0; b < n; ++b)
        ASSERT_TRUE(disk_equals_buf((16 + 2 * b) * 512, b * 512, 512)) << b;
}

TEST_F(DirectIo, AMappingErrorStopsTheWalkAndTheBlocksBeforeItAreWritten)
{
    inode* ino = make(4 * 4096, 1);
    // The look-up of file block 1 fails after block 0 has already been mapped.
    blockmap_fs::map_of(ino)->errors[1] = -ENOSPC;
    fill_buf(4);
    // The error is returned and not the 4096 bytes that did reach the disk, so a caller cannot
    // learn the partial count from the result.
    EXPECT_EQ(write(ino, 0, 2 * 4096), -ENOSPC);
    EXPECT_TRUE(disk_equals_buf(8 * 4096, 0, 4096));
}

TEST_F(DirectIo, EndIoSeesTheResultAndTheMappingsPrivateAndMayReplaceIt)
{
    // The callbacks are lambdas without captures, as a plain function pointer is needed, so they
    // can report back just through statics.
    static void* seen_private;
    static ssize_t seen_size;
    static loff_t seen_offset;
    inode* ino = make(4 * 4096, 4);
    int cookie;
    blockmap_fs::map_of(ino)->private_ = &cookie;
    auto end_io = [](kiocb*, loff_t offset, ssize_t size, void* priv) -> int {
        seen_offset = offset;
        seen_size = size;
        seen_private = priv;
        return 0;
    };
    EXPECT_EQ(rw(ino, {.write = true, .pos = 4096, .len = 8192, .end_io = end_io}), 8192);
    EXPECT_EQ(seen_offset, 4096);
    EXPECT_EQ(seen_size, 8192);
    EXPECT_EQ(seen_private, &cookie);
    // A negative return from the callback takes the place of the byte count, although the write
    // itself went through.
    auto failing = [](kiocb*, loff_t, ssize_t, void*) -> int { return -EROFS; };
    EXPECT_EQ(rw(ino, {.write = true, .pos = 0, .len = 4096, .end_io = failing}), -EROFS);
}

TEST_F(DirectIo, ADirectWriteDropsTheCachedPagesOfItsRange)
{
    inode* ino = make(4 * 4096, 4);
    // Page 1 covers bytes 4096 to 8191, the second half of the range written below.
    cache_page(ino, 1);
    EXPECT_EQ(ino->i_mapping->nr_pages, 1u);
    EXPECT_EQ(write(ino, 0, 8192), 8192);
    EXPECT_EQ(ino->i_mapping->nr_pages, 0u);
}

TEST_F(DirectIo, ALockingReadWritesDirtyCachedDataBackFirst)
{
    inode* ino = make(2 * 4096, 2);
    folio* f = __filemap_get_folio(ino->i_mapping, 0, GET_LOCK | GET_CREATE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    std::memset(page_address(&f->pg), 0x77, PAGE_SIZE);
    folio_set_flag(f, PG_uptodate);
    // From here the new bytes exist in the cache alone; the disk still has the old ones.
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
    // With DIO_LOCKING the dirty page goes out through dio_writepages before the disk is read.
    // Without that step the read would miss the 0x77 bytes.
    EXPECT_EQ(read(ino, 0, 4096, DIO_LOCKING), 4096);
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(buf[i], 0x77) << i;
}

TEST_F(DirectIo, AnAsynchronousReadCompletesThroughItsCallback)
{
    fill_disk();
    inode* ino = make(4 * 4096, 4);
    EXPECT_EQ(rw(ino, {.write = false, .pos = 4096, .len = 8192, .async = true}), -EIOCBQUEUED);
    // The callback may not run before the disk has completed the bios, which happens in drain.
    EXPECT_EQ(done.calls, 0);
    disk.drain();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, 8192);
    // The position has already moved past the data, to 12288, when the callback runs.
    EXPECT_EQ(done.pos_at_completion, 4096 + 8192);
    EXPECT_EQ(atomic_read(&ino->i_dio_count), 0);
    EXPECT_TRUE(disk_equals_buf(9 * 4096, 0, 8192));
}

TEST_F(DirectIo, AnAsynchronousWriteThatExtendsTheFileCompletesSynchronously)
{
    // The size is one block while four blocks are mapped, so the write needs no allocation and
    // differs from an ordinary one just in going past the end of the file.
    inode* ino = make(4096, 0);
    blockmap_fs::map_of(ino)->map(0, 4, 8);
    fill_buf(5);
    EXPECT_EQ(rw(ino, {.write = true, .pos = 4096, .len = 8192, .async = true}), 8192);
    EXPECT_EQ(done.calls, 0);
    EXPECT_TRUE(disk_equals_buf(9 * 4096, 0, 8192));
}

TEST_F(DirectIo, AnAsynchronousWriteOverCachedPagesCompletesOnTheWorkqueue)
{
    inode* ino = make(4 * 4096, 4);
    // Page 2 is at 8192, outside the 4096 bytes written: having some page in the cache is enough
    // to move the completion to the workqueue.
    cache_page(ino, 2);
    fill_buf(6);
    EXPECT_EQ(rw(ino, {.write = true, .pos = 0, .len = 4096, .async = true}), -EIOCBQUEUED);
    ASSERT_NE(sb->s_dio_done_wq, nullptr);
    // Draining ends the bio, which queues the completion work, and the flush then waits for that
    // work. The other way round, the flush could find nothing to wait for.
    disk.drain();
    flush_workqueue(sb->s_dio_done_wq);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, 4096);
    EXPECT_EQ(atomic_read(&ino->i_dio_count), 0);
    EXPECT_TRUE(disk_equals_buf(8 * 4096, 0, 4096));
}

// Requests on user memory: its pages are pinned while the bios hold them,
// a read dirties them, and a write whose user pages fault after blocks were
// mapped writes zeros into those blocks and reports the fault.
class DirectIoUser : public DirectIo {
protected:
    static constexpr unsigned long UBASE = 0x20000000;
    // user_space is a test fixture itself. The using lines make its members reachable from here,
    // and the empty TestBody lets it be created as a plain member.
    struct space : libtest::user_space {
        using user_space::get;
        using user_space::map;
        using user_space::pgdir_;
        using user_space::put;
        using user_space::SetUp;
        using user_space::TearDown;
        void TestBody() override {}
    } user;

    void SetUp() override
    {
        DirectIo::SetUp();
        user.SetUp();
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the user mappings go while the base fixture is
        // still up.
        user.TearDown();
        DirectIo::TearDown();
    }
    // Walks the page table to the entry for the address and takes the page from it. The address
    // must be mapped, because the entry is not checked.
    page* user_page(unsigned long addr) { return pfn_to_page(pte_pfn(*host_user_pte(user.pgdir_, addr))); }
    ssize_t user_rw(inode* ino, bool write, loff_t pos, unsigned long addr, size_t len)
    {
        // Locals are enough here, unlike in rw: ki_complete stays null, so the request has
        // finished when the call returns.
        iov_iter it;
        EXPECT_EQ(import_ubuf(write ? ITER_SOURCE : ITER_DEST, libtest::user_ptr(addr), len, &it), 0);
        kiocb iocb{};
        iocb.ki_filp = open(ino);
        iocb.ki_pos = pos;
        iocb.ki_flags = IOCB_DIRECT;
        return __blockdev_direct_IO(&iocb, ino, disk.bdev(), &it, blockmap_fs::get_block, nullptr, 0);
    }
};

TEST_F(DirectIoUser, AReadIntoUserMemoryDirtiesItsPagesAndLetsGoOfThem)
{
    fill_disk();
    inode* ino = make(4 * 4096, 4);
    user.map(UBASE, 3 * PAGE_SIZE);
    std::vector<int> refs;
    for (unsigned long i = 0; i < 3; ++i) {
        folio* f = page_folio(user_page(UBASE + i * PAGE_SIZE));
        // Clears the dirty flag, so that finding it set afterwards can be put down to the read.
        folio_clear_flag(f, PG_dirty);
        refs.push_back(folio_ref_count(f));
    }
    // Starting 512 bytes into a page, the 8192 bytes touch three pages: 3584 in the first, 4096 in
    // the second and 512 in the third.
    EXPECT_EQ(user_rw(ino, false, 4096, UBASE + 512, 2 * 4096), 2 * 4096);
    std::string got = user.get(UBASE + 512, 2 * 4096);
    EXPECT_EQ(std::memcmp(got.data(), disk.bytes().data() + 9 * 4096, got.size()), 0);
    for (unsigned long i = 0; i < 3; ++i) {
        folio* f = page_folio(user_page(UBASE + i * PAGE_SIZE));
        EXPECT_TRUE(folio_test_dirty(f)) << i;
        EXPECT_FALSE(folio_maybe_dma_pinned(f)) << i;
        // Together with the pin check this shows that the request gave back what it took on each
        // page.
        EXPECT_EQ(folio_ref_count(f), refs[i]) << i;
    }
}

TEST_F(DirectIoUser, AFaultingWriteFillsTheMappedBlocksWithZerosAndReportsTheFault)
{
    fill_disk();
    inode* ino = make(4 * 4096, 4);
    user.map(UBASE, PAGE_SIZE);  // the two pages after it are missing
    user.put(UBASE, std::string(PAGE_SIZE, 'u'));
    // The first block has its data. The other two are mapped on disk when their user pages turn
    // out to be missing, so they are filled with zeros, and the result is the fault and not 4096.
    EXPECT_EQ(user_rw(ino, true, 0, UBASE, 3 * 4096), -EFAULT);
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(dev_block(ino, 8)[i], 'u') << i;
    EXPECT_TRUE(disk_is_zero(9 * 4096, 2 * 4096));
    // The page that could be reached was pinned for the bio and must be let go on the error path
    // too.
    folio* f = page_folio(user_page(UBASE));
    EXPECT_FALSE(folio_maybe_dma_pinned(f));
}

}  // namespace
