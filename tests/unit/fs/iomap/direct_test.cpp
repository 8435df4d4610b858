// Direct I/O through iomap on the RAM disk: alignment, holes, new and
// unwritten blocks, the end of the file, asynchronous completion.
#include <orvek/completion.h>
#include <orvek/page_alloc.h>

#include "lib/test_support.h"
#include "mapfs.h"

namespace {

using namespace orvek;
using namespace mapfs;

// Kernel pages for the data of a request, as one bvec iterator.
struct buffer {
    // The default order of 1 gives two zeroed pages, 8192 bytes. The struct owns them and frees
    // them in its destructor, so pass it by reference, as dio does.
    unsigned order;
    page* p;
    bvec vec{};
    explicit buffer(unsigned order_ = 1) : order(order_), p(__alloc_pages(GFP_KERNEL | __GFP_ZERO, order_, 0, nullptr)) {}
    ~buffer() { __free_pages(p, order); }
    u8* data() { return static_cast<u8*>(page_address(p)); }
    // The iterator points at the member vec instead of holding a copy. The buffer has to outlive
    // the request, and a second call to iter overwrites the segment that an earlier iterator uses.
    iov_iter iter(unsigned direction, size_t offset, size_t len)
    {
        vec = {p, u32(len), u32(offset)};
        iov_iter it;
        iov_iter_bvec(&it, direction, &vec, 1, len);
        return it;
    }
};

class Direct : public Fs {
protected:
    // ITER_SOURCE makes the buffer the source of the data, so the request is a write; ITER_DEST
    // makes it a read. ki_complete stays null, so the call waits for the I/O, which is what allows
    // the kiocb and the open file to live on this stack frame.
    ssize_t dio(file_info* fi, unsigned direction, s64 pos, buffer& buf, size_t offset, size_t len,
                unsigned dio_flags = 0)
    {
        open_file of(fi->ino);
        kiocb iocb{};
        iocb.ki_filp = &of.f;
        iocb.ki_pos = pos;
        iov_iter it = buf.iter(direction, offset, len);
        ssize_t ret = iomap_dio_rw(&iocb, &it, &ops, nullptr, dio_flags, nullptr, 0);
        if (ret > 0) {
            EXPECT_EQ(iocb.ki_pos, pos + ret);
        }
        return ret;
    }
};

TEST_F(Direct, PositionLengthAndMemoryMustBeAlignedToTheLogicalBlock)
{
    file_info* fi = make_file();
    map_written(fi, 0, 8);
    fi->ino->i_size = 8 * BLOCK;
    // The unit is the 512-byte logical block, not the 1024-byte file system block, so the second
    // and third rows start in the middle of a block and still pass.
    struct {
        s64 pos;
        size_t offset, len;
        ssize_t expect;
    } cases[] = {
        {0, 0, 4096, 4096},
        {512, 0, 512, 512},
        {512, 512, 1536, 1536},
        {100, 0, 512, -EINVAL},   // position
        {0, 0, 700, -EINVAL},     // length
        {0, 4, 512, -EINVAL},     // memory address
    };
    for (auto& c : cases) {
        st->disk.clear_record();
        buffer buf;
        EXPECT_EQ(dio(fi, ITER_SOURCE, c.pos, buf, c.offset, c.len), c.expect) << "pos " << c.pos << " len " << c.len;
        // A misaligned request has to be refused before anything is submitted, not after a part of
        // it has gone out.
        if (c.expect < 0) {
            EXPECT_EQ(st->disk.bios().size(), 0u);
        }
        buffer rbuf;
        EXPECT_EQ(dio(fi, ITER_DEST, c.pos, rbuf, c.offset, c.len), c.expect);
    }
}

TEST_F(Direct, WritesLandOnTheDiskAndReadsComeBackPastTheCache)
{
    file_info* fi = make_file();
    buffer buf;
    for (unsigned i = 0; i < 8192; i++)
        buf.data()[i] = u8(i * 13 + 5);
    ASSERT_EQ(dio(fi, ITER_SOURCE, 0, buf, 0, 8192), 8192);
    EXPECT_EQ(fi->ino->i_size, 0) << "the file system sets the size of direct writes";
    // Without a size the read below would stop at offset 0 and return nothing.
    fi->ino->i_size = 8192;
    EXPECT_EQ(std::memcmp(st->disk.sector_data(fi->blocks[0].disk * 2), buf.data(), 8192), 0);
    EXPECT_EQ(fi->ino->i_mapping->nr_pages, 0u);

    buffer rbuf;
    ASSERT_EQ(dio(fi, ITER_DEST, 0, rbuf, 0, 8192), 8192);
    EXPECT_EQ(std::memcmp(rbuf.data(), buf.data(), 8192), 0);
    EXPECT_EQ(fi->ino->i_mapping->nr_pages, 0u);
}

TEST_F(Direct, ReadsStopAtTheEndOfTheFileAndZeroHolesAndUnwrittenBlocks)
{
    file_info* fi = make_file();
    // Block 0 is written, block 1 a hole and block 2 unwritten. The size of 2972 cuts the last
    // block short.
    map_written(fi, 0, 1);
    fallocate(fi, 2, 1);
    std::memset(st->disk.sector_data(fi->blocks[0].disk * 2), 0xab, BLOCK);
    std::memset(st->disk.sector_data(fi->blocks[2].disk * 2), 0xcd, BLOCK);
    fi->ino->i_size = 3 * BLOCK - 100;

    buffer buf;
    // The 0xff fill shows which bytes the read really zeroed. The check below runs to 3072, so it
    // also covers the 100 bytes between the end of the file and the end of its block, which the
    // returned count leaves out.
    std::memset(buf.data(), 0xff, 8192);
    ASSERT_EQ(dio(fi, ITER_DEST, 0, buf, 0, 4096), ssize_t(3 * BLOCK - 100));
    EXPECT_TRUE(std::all_of(buf.data(), buf.data() + BLOCK, [](u8 c) { return c == 0xab; }));
    EXPECT_TRUE(std::all_of(buf.data() + BLOCK, buf.data() + 3 * BLOCK, [](u8 c) { return c == 0; }));
    EXPECT_EQ(st->disk.reads(), 1u);

    buffer buf2;
    EXPECT_EQ(dio(fi, ITER_DEST, 3 * BLOCK, buf2, 0, 512), 0);
}

TEST_F(Direct, AWriteIntoAHoleThatIsNotAllocatedFails)
{
    file_info* fi = make_file();
    st->direct_allocates = false;
    buffer buf;
    // The write finds a hole that it can't fill, and the error comes before any bio is sent.
    EXPECT_EQ(dio(fi, ITER_SOURCE, 0, buf, 0, 1024), -EIO);
    EXPECT_EQ(st->disk.writes(), 0u);
}

TEST_F(Direct, SubBlockWritesIntoNewBlocksZeroTheRestOfTheirBlocks)
{
    file_info* fi = make_file();
    // Stale bytes where the new blocks will be allocated.
    std::memset(st->disk.sector_data(st->next_disk_block * 2), 0x99, 4 * BLOCK);
    // The write moves next_disk_block on, so the position is saved first.
    u64 disk = st->next_disk_block;
    buffer buf;
    std::memset(buf.data(), 0x11, 8192);
    // Bytes 512 to 1535 cover the second half of one new block and the first half of the next, so
    // 0 to 511 and 1536 to 2047 have to be zeroed.
    ASSERT_EQ(dio(fi, ITER_SOURCE, 512, buf, 0, 1024), 1024);
    const u8* d = st->disk.sector_data(disk * 2);
    EXPECT_TRUE(std::all_of(d, d + 512, [](u8 c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(d + 512, d + 1536, [](u8 c) { return c == 0x11; }));
    EXPECT_TRUE(std::all_of(d + 1536, d + 2048, [](u8 c) { return c == 0; }));
}

TEST_F(Direct, WritingUnwrittenBlocksReportsThemToEndIo)
{
    file_info* fi = make_file();
    fallocate(fi, 0, 4);
    fi->ino->i_size = 4 * BLOCK;
    // The callback has to convert to a plain function pointer and so can't capture locals; static
    // variables are reachable without a capture.
    static unsigned seen_flags;
    static ssize_t seen_size;
    static const iomap_dio_ops dops = {.end_io = [](kiocb*, ssize_t size, int error, unsigned flags) {
        seen_flags = flags;
        seen_size = size;
        return error;
    }};
    open_file of(fi->ino);
    kiocb iocb{};
    iocb.ki_filp = &of.f;
    iocb.ki_pos = BLOCK;
    buffer buf;
    iov_iter it = buf.iter(ITER_SOURCE, 0, BLOCK);
    // The last argument counts bytes already done before this call. It is added to the result,
    // 1024 + 100 = 1124, while end_io sees only the 1024 bytes of this request.
    EXPECT_EQ(iomap_dio_rw(&iocb, &it, &ops, &dops, 0, nullptr, 100), ssize_t(BLOCK + 100));
    EXPECT_TRUE(seen_flags & IOMAP_DIO_UNWRITTEN);
    EXPECT_TRUE(seen_flags & IOMAP_DIO_WRITE);
    EXPECT_EQ(seen_size, ssize_t(BLOCK));
}

TEST_F(Direct, OverwriteOnlyRequestsRefuseToExtendTheFile)
{
    file_info* fi = make_file();
    map_written(fi, 0, 2);
    fi->ino->i_size = 2 * BLOCK;
    buffer buf;
    // This write would end at 3072, past the size of 2048. The next one ends exactly at 2048 and
    // is allowed.
    EXPECT_EQ(dio(fi, ITER_SOURCE, BLOCK, buf, 0, 2 * BLOCK, IOMAP_DIO_OVERWRITE_ONLY), -EAGAIN);
    EXPECT_EQ(dio(fi, ITER_SOURCE, 0, buf, 0, 2 * BLOCK, IOMAP_DIO_OVERWRITE_ONLY), ssize_t(2 * BLOCK));
}

TEST_F(Direct, AnAsynchronousReadIsQueuedAndCompletesThroughTheKiocb)
{
    file_info* fi = make_file();
    map_written(fi, 0, 4);
    std::memset(st->disk.sector_data(fi->blocks[0].disk * 2), 0x42, 4 * BLOCK);
    fi->ino->i_size = 4 * BLOCK;
    struct req {
        // The kiocb has to stay the first member, because the callback casts its pointer back to
        // the whole request.
        kiocb iocb{};
        completion done;
        long result = 0;
    } r;
    init_completion(&r.done);
    open_file of(fi->ino);
    r.iocb.ki_filp = &of.f;
    // A non-null ki_complete makes the request asynchronous, so iomap_dio_rw returns -EIOCBQUEUED
    // and the byte count arrives here.
    r.iocb.ki_complete = [](kiocb* iocb, long ret) {
        auto* rq = reinterpret_cast<req*>(iocb);
        rq->result = ret;
        complete(&rq->done);
    };
    buffer buf;
    iov_iter it = buf.iter(ITER_DEST, 0, 4 * BLOCK);
    EXPECT_EQ(iomap_dio_rw(&r.iocb, &it, &ops, nullptr, 0, nullptr, 0), -EIOCBQUEUED);
    // The request, the open file and the buffer are all on this stack frame, so the test can't
    // leave before the completion has run.
    wait_for_completion(&r.done);
    EXPECT_EQ(r.result, long(4 * BLOCK));
    EXPECT_TRUE(std::all_of(buf.data(), buf.data() + 4 * BLOCK, [](u8 c) { return c == 0x42; }));
    EXPECT_EQ(atomic_read(&fi->ino->i_dio_count), 0);
}

// An issuer that can finish writes itself gets a pure overwrite back with 0
// and a hook to run in task context; a write that extends the file still
// completes through the work queue.
TEST_F(Direct, CallerCompletedOverwritesHandTheCompletionToTheIssuer)
{
    struct row {
        s64 pos;
        bool deferred;
    };
    // Both rows write to blocks that are already mapped and written. The first stays below the
    // size of 4 blocks, the second starts exactly there, so only the size tells them apart.
    for (row c : {row{0, true}, row{s64(4 * BLOCK), false}}) {
        SCOPED_TRACE(c.pos);
        file_info* fi = make_file();
        map_written(fi, 0, 8);
        fi->ino->i_size = 4 * BLOCK;
        struct req {
            kiocb iocb{};
            completion done;
            // Starting at -1 lets the expected 0 of the deferred row be told from a callback that
            // stored nothing.
            long result = -1;
        } r;
        init_completion(&r.done);
        open_file of(fi->ino);
        r.iocb.ki_filp = &of.f;
        r.iocb.ki_pos = c.pos;
        r.iocb.ki_flags = IOCB_DIO_CALLER_COMP;
        r.iocb.ki_complete = [](kiocb* iocb, long ret) {
            auto* rq = reinterpret_cast<req*>(iocb);
            rq->result = ret;
            complete(&rq->done);
        };
        buffer buf;
        std::memset(buf.data(), 0x5a, 2 * BLOCK);
        iov_iter it = buf.iter(ITER_SOURCE, 0, 2 * BLOCK);
        ASSERT_EQ(iomap_dio_rw(&r.iocb, &it, &ops, nullptr, 0, nullptr, 0), -EIOCBQUEUED);
        wait_for_completion(&r.done);
        if (c.deferred) {
            EXPECT_EQ(r.result, 0);
            ASSERT_NE(r.iocb.ki_deferred_complete, nullptr);
            EXPECT_NE(r.iocb.private_, nullptr);
            EXPECT_EQ(atomic_read(&fi->ino->i_dio_count), 1) << "the request is still open";
            // The issuer has to make this call: it returns the byte count that the callback's 0
            // left out, and it ends the request, which brings i_dio_count back to 0.
            EXPECT_EQ(r.iocb.ki_deferred_complete(r.iocb.private_), ssize_t(2 * BLOCK));
        } else {
            EXPECT_EQ(r.result, long(2 * BLOCK));
            EXPECT_EQ(r.iocb.ki_deferred_complete, nullptr);
        }
        EXPECT_EQ(r.iocb.ki_pos, c.pos + s64(2 * BLOCK));
        EXPECT_EQ(atomic_read(&fi->ino->i_dio_count), 0);
        EXPECT_EQ(std::memcmp(st->disk.sector_data(fi->blocks[0].disk * 2) + c.pos, buf.data(), 2 * BLOCK), 0);
    }
}

TEST_F(Direct, AReadErrorIsTheResult)
{
    file_info* fi = make_file();
    map_written(fi, 0, 4);
    fi->ino->i_size = 4 * BLOCK;
    // Two sectors make up one block, so only the third of the four blocks fails. The request still
    // returns -EIO, not the 2048 bytes before the error.
    st->disk.inject_error(fi->blocks[2].disk * 2, 2, blockdev_model::ERR_READ);
    buffer buf;
    EXPECT_EQ(dio(fi, ITER_DEST, 0, buf, 0, 4 * BLOCK), -EIO);
}

}  // namespace
