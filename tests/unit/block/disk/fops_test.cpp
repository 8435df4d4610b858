// Reading and writing block-device files: buffered and direct I/O (the
// single-bio synchronous and asynchronous paths and the multi-bio path)
// checked against a byte array, the end of the device, fallocate and fsync.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_support.h"
#include "lib/user_memory.h"
#include "support/console_capture.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/errno.h>
#include <orvek/falloc.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/splice.h>
#include <orvek/uio.h>

namespace disk_test {
namespace {

using namespace orvek;

constexpr unsigned long BUF = 0x20000000;
constexpr unsigned long BUF_SIZE = 2u << 20;  // 512 pages
constexpr u64 SECTORS = 16384;                // 8 MiB

class BlockFile : public libtest::user_space {
protected:
    void SetUp() override
    {
        libtest::user_space::SetUp();
        map(BUF, BUF_SIZE);
        test_disk_options o;
        o.name = "io0";
        o.nr_sectors = SECTORS;
        o.flags = GENHD_FL_NO_PART;
        o.write_zeroes = true;
        disk_ = new test_disk(o);
        ASSERT_EQ(disk_->add(), 0);
        node_ = make_node("io0", disk_->devt());
        model_.assign(SECTORS * 512, 0);
    }
    void TearDown() override
    {
        delete disk_;
        libtest::user_space::TearDown();
    }
    file* open(int flags)
    {
        file* f = filp_open(node_.c_str(), flags, 0);
        EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        return f;
    }
    static char __user* ubuf(unsigned long off = 0) { return libtest::user_ptr<char>(BUF + off); }
    // Fills the user buffer with bytes from the generator.
    void fill(size_t n, std::mt19937& rng)
    {
        std::string s(n, '\0');
        for (char& c : s)
            c = char(rng());
        put(BUF, s);
    }
    test_disk* disk_ = nullptr;
    std::string node_;
    std::vector<u8> model_;
};

TEST_F(BlockFile, RandomBufferedAndDirectAgreeWithAByteArray)
{
    file* buffered = open(O_RDWR);
    file* direct = open(O_RDWR | O_DIRECT);
    std::mt19937 rng(1234);
    for (int step = 0; step < 300; step++) {
        bool use_direct = rng() % 2;
        bool write = rng() % 2;
        size_t len;
        loff_t pos;
        if (use_direct) {
            len = 512 * (1 + rng() % 40);
            pos = loff_t(512 * (rng() % (SECTORS - len / 512)));
        } else {
            len = 1 + rng() % 20000;
            pos = loff_t(rng() % (SECTORS * 512 - len));
        }
        file* f = use_direct ? direct : buffered;
        SCOPED_TRACE(std::to_string(step) + (use_direct ? " direct " : " buffered ") + (write ? "write " : "read ") +
                     std::to_string(pos) + "+" + std::to_string(len));
        loff_t p = pos;
        if (write) {
            fill(len, rng);
            ASSERT_EQ(vfs_write(f, ubuf(), len, &p), ssize_t(len));
            std::string data = get(BUF, len);
            std::memcpy(model_.data() + pos, data.data(), len);
        } else {
            ASSERT_EQ(vfs_read(f, ubuf(), len, &p), ssize_t(len));
            ASSERT_EQ(get(BUF, len), std::string(reinterpret_cast<char*>(model_.data()) + pos, len));
        }
        EXPECT_EQ(p, pos + loff_t(len));
    }
    EXPECT_EQ(vfs_fsync(buffered, 0), 0);
    EXPECT_TRUE(disk_->bytes() == model_);
    close_file(buffered);
    close_file(direct);
}

TEST_F(BlockFile, DirectIoOfMoreThan256Pages)
{
    file* direct = open(O_RDWR | O_DIRECT);
    std::mt19937 rng(7);
    size_t len = (256 + 2) * 4096;
    fill(len, rng);
    std::string data = get(BUF, len);
    loff_t pos = 4096;
    ASSERT_EQ(vfs_write(direct, ubuf(), len, &pos), ssize_t(len));
    EXPECT_EQ(std::memcmp(disk_->bytes().data() + 4096, data.data(), len), 0);
    put(BUF, std::string(len, '\0'));
    pos = 4096;
    ASSERT_EQ(vfs_read(direct, ubuf(), len, &pos), ssize_t(len));
    EXPECT_EQ(get(BUF, len), data);
    close_file(direct);
}

struct async_result {
    bool done = false;
    long ret = 0;
};

void async_done(kiocb* iocb, long ret)
{
    auto* res = reinterpret_cast<async_result*>(iocb->ki_waitq);
    res->done = true;
    res->ret = ret;
}

// A kiocb of f at pos whose completion lands in res.
void init_async_kiocb(kiocb* k, file* f, async_result* res, loff_t pos)
{
    init_sync_kiocb(k, f);
    k->ki_complete = async_done;
    k->ki_waitq = reinterpret_cast<folio_wait_entry*>(res);
    k->ki_pos = pos;
}

TEST_F(BlockFile, AsynchronousDirectReads)
{
    std::mt19937 rng(9);
    for (size_t pages : {3u, 256u, 300u}) {
        SCOPED_TRACE(pages);
        size_t len = pages * 4096;
        for (size_t i = 0; i < len; i++)
            disk_->bytes()[i] = u8(rng());
        file* direct = open(O_RDONLY | O_DIRECT);
        kiocb k;
        async_result res;
        init_async_kiocb(&k, direct, &res, 0);
        iov_iter it;
        ASSERT_EQ(import_ubuf(ITER_DEST, ubuf(), len, &it), 0);
        ssize_t ret = direct->f_op->read_iter(&k, &it);
        EXPECT_EQ(ret, -EIOCBQUEUED);
        // The disk completes bios in their submitter.
        ASSERT_TRUE(res.done);
        EXPECT_EQ(res.ret, long(len));
        EXPECT_EQ(k.ki_pos, loff_t(len));
        EXPECT_EQ(get(BUF, len), std::string(reinterpret_cast<char*>(disk_->bytes().data()), len));
        close_file(direct);
    }
}

// A direct write over a cached block that cannot be dropped (a buffer of
// it is held) is written buffered instead, for an asynchronous request too.
TEST_F(BlockFile, ADirectWriteOverAHeldBufferFallsBackToBuffered)
{
    std::mt19937 rng(11);
    fill(4096, rng);
    std::string data = get(BUF, 4096);
    buffer_head* bh = __bread(disk_->whole(), 0, 4096);
    ASSERT_NE(bh, nullptr);
    file* direct = open(O_WRONLY | O_DIRECT);
    kiocb k;
    async_result res;
    init_async_kiocb(&k, direct, &res, 0);
    iov_iter it;
    ASSERT_EQ(import_ubuf(ITER_SOURCE, ubuf(), 4096, &it), 0);
    EXPECT_EQ(direct->f_op->write_iter(&k, &it), 4096);
    EXPECT_EQ(k.ki_pos, 4096);
    EXPECT_EQ(std::memcmp(disk_->bytes().data(), data.data(), 4096), 0);
    brelse(bh);
    close_file(direct);
}

// Kernel pages handed in as bio vectors (splice, sendfile) belong to their
// owner: direct I/O on them, synchronous or not, moves the data and leaves
// the pages alone.
TEST_F(BlockFile, DirectIoOnKernelPagesLeavesThemToTheirOwner)
{
    test_support::console_capture log;
    std::mt19937 rng(11);
    for (size_t i = 0; i < 8192; i++)
        disk_->bytes()[i] = u8(rng());
    file* in = open(O_RDONLY | O_DIRECT);
    file* out = open(O_RDWR | O_DIRECT);
    // Spliced through a pipe: read into its pages, written out of them.
    loff_t ipos = 0, opos = 1 << 20;
    EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 8192, 0), 8192);
    EXPECT_EQ(std::memcmp(disk_->bytes().data() + (1 << 20), disk_->bytes().data(), 8192), 0);

    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    bvec bv = {pg, 4096, 0};
    iov_iter it;
    iov_iter_bvec(&it, ITER_DEST, &bv, 1, 4096);
    kiocb k;
    async_result res;
    init_async_kiocb(&k, in, &res, 4096);
    EXPECT_EQ(in->f_op->read_iter(&k, &it), -EIOCBQUEUED);
    ASSERT_TRUE(res.done);
    EXPECT_EQ(res.ret, 4096);
    EXPECT_EQ(std::memcmp(page_address(pg), disk_->bytes().data() + 4096, 4096), 0);
    EXPECT_EQ(page_ref_count(pg), 1);
    __free_page(pg);

    EXPECT_EQ(log.warnings(), 0u) << test_support::console_text;
    close_file(in);
    close_file(out);
}

TEST_F(BlockFile, TheEndOfTheDevice)
{
    file* f = open(O_RDWR);
    loff_t size = loff_t(SECTORS * 512);
    loff_t pos = size;
    EXPECT_EQ(vfs_read(f, ubuf(), 100, &pos), 0);
    pos = size - 10;
    EXPECT_EQ(vfs_read(f, ubuf(), 100, &pos), 10);
    pos = size;
    EXPECT_EQ(vfs_write(f, ubuf(), 100, &pos), -ENOSPC);
    pos = size - 10;
    EXPECT_EQ(vfs_write(f, ubuf(), 100, &pos), 10);
    // A non-blocking buffered write is not supported.
    kiocb k;
    init_sync_kiocb(&k, f);
    k.ki_flags |= IOCB_NOWAIT;
    iov_iter it;
    ASSERT_EQ(import_ubuf(ITER_SOURCE, ubuf(), 512, &it), 0);
    EXPECT_EQ(f->f_op->write_iter(&k, &it), -EOPNOTSUPP);

    // The room left is compared in 64 bits: with 4 GB + 512 bytes left, a
    // write of 4096 bytes is not cut to 512. (The size is only the inode's;
    // the write lands in the first page.)
    inode* bd_inode = disk_->whole()->bd_inode;
    loff_t real = bd_inode->i_size;
    bd_inode->i_size = (loff_t(1) << 32) + 512;
    pos = 0;
    EXPECT_EQ(vfs_write(f, ubuf(), 4096, &pos), 4096);
    bd_inode->i_size = real;
    close_file(f);
}

// A non-blocking direct write that needs more than one bio is refused
// with -EAGAIN before any I/O, and gives back the bio it took.
TEST_F(BlockFile, NonBlockingDirectWriteOfSeveralBiosIsRefused)
{
    file* direct = open(O_RDWR | O_DIRECT);
    // 257 pieces that cannot merge into one segment: 1 KiB in the middle
    // of each page.
    std::vector<iovec> pieces(257);
    for (size_t i = 0; i < pieces.size(); i++)
        pieces[i] = {ubuf(i * 4096 + 1024), 1024};
    auto attempt = [&] {
        kiocb k;
        init_sync_kiocb(&k, direct);
        k.ki_flags |= IOCB_NOWAIT | IOCB_DIRECT;
        k.ki_pos = 0;
        iov_iter it;
        iov_iter_init(&it, ITER_SOURCE, pieces.data(), pieces.size(), pieces.size() * 1024);
        return direct->f_op->write_iter(&k, &it);
    };
    EXPECT_EQ(attempt(), -EAGAIN);
    drain_all_pages(nullptr);
    const unsigned long before = global_zone_page_state(NR_FREE_PAGES);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(attempt(), -EAGAIN);
    drain_all_pages(nullptr);
    // Each refused request held a bio and its 256-entry table.
    EXPECT_LT(before - global_zone_page_state(NR_FREE_PAGES), 64ul);
    close_file(direct);
}

TEST_F(BlockFile, DirectIoAlignment)
{
    file* direct = open(O_RDWR | O_DIRECT);
    loff_t pos = 256;
    EXPECT_EQ(vfs_read(direct, ubuf(), 512, &pos), -EINVAL);
    pos = 0;
    EXPECT_EQ(vfs_read(direct, ubuf(8), 512, &pos), -EINVAL);
    pos = 0;
    EXPECT_EQ(vfs_read(direct, ubuf(), 100, &pos), -EINVAL);
    pos = 0;
    EXPECT_EQ(vfs_read(direct, ubuf(512), 512, &pos), 512);
    close_file(direct);
}

TEST_F(BlockFile, Fallocate)
{
    file* f = open(O_RDWR);
    std::fill(disk_->bytes().begin(), disk_->bytes().end(), u8(0x77));
    loff_t size = loff_t(SECTORS * 512);
    struct {
        int mode;
        loff_t start, len;
        int result;
    } table[] = {
        {0, 0, 4096, -EOPNOTSUPP},
        {FALLOC_FL_KEEP_SIZE, 0, 4096, -EOPNOTSUPP},
        {FALLOC_FL_COLLAPSE_RANGE, 0, 4096, -EOPNOTSUPP},
        {FALLOC_FL_ZERO_RANGE, size, 512, -EINVAL},
        {FALLOC_FL_ZERO_RANGE, size - 512, 1024, -EINVAL},
        {FALLOC_FL_ZERO_RANGE, 100, 512, -EINVAL},
        {FALLOC_FL_ZERO_RANGE, 8192, 4096, 0},
        {FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, size - 512, 4096, 0},
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 65536, 1024, 0},
        // The queue cannot discard.
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | 4, 0, 4096, -EOPNOTSUPP},
    };
    for (auto& row : table) {
        EXPECT_EQ(vfs_fallocate(f, row.mode, row.start, row.len), row.result)
            << row.mode << " " << row.start << "+" << row.len;
    }
    auto& b = disk_->bytes();
    EXPECT_EQ(b[8191], 0x77);
    EXPECT_EQ(b[8192], 0);
    EXPECT_EQ(b[8192 + 4095], 0);
    EXPECT_EQ(b[8192 + 4096], 0x77);
    EXPECT_EQ(b[size_t(size) - 513], 0x77);
    EXPECT_EQ(b[size_t(size) - 1], 0);
    EXPECT_EQ(b[65536 + 1023], 0);
    EXPECT_EQ(b[65536 + 1024], 0x77);
    // A flush to a device without a volatile cache succeeds.
    EXPECT_EQ(vfs_fsync(f, 0), 0);
    close_file(f);
}

}  // namespace
}  // namespace disk_test
