// The read path: random reads of a patterned file into simulated user
// memory against the pattern clipped at the file size; a destination that
// faults midway; reads that must not block or start I/O; a failing read;
// two readers of one page; direct reads that fall back to the cache; and
// the synchronous reads file systems use for their own metadata.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "countfs.h"
#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;
using reads_t = std::vector<std::pair<unsigned long, unsigned>>;

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 16;  // mapped user pages at UBASE
constexpr pte_t USER_RW = _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED;

class ReadPath : public countfs::File {
protected:
    unsigned long saved_dir = 0;
    void SetUp() override
    {
        countfs::File::SetUp();
        saved_dir = current->thread.page_dir;
        unsigned long pgdir = host_pgdir_alloc();
        ASSERT_EQ(host_user_map(pgdir, UBASE, UPAGES * 4096, USER_RW), 0);
        current->thread.page_dir = pgdir;
        local_flush_tlb_all();
    }
    void TearDown() override
    {
        current->thread.page_dir = saved_dir;
        local_flush_tlb_all();
        countfs::File::TearDown();
    }
    // A read of len bytes at pos into user memory at addr.
    ssize_t read_user(file* f, long long pos, unsigned long addr, size_t len, int flags = 0, kiocb* out = nullptr)
    {
        kiocb iocb;
        init_sync_kiocb(&iocb, f);
        iocb.ki_pos = pos;
        iocb.ki_flags = flags;
        iov_iter it;
        EXPECT_EQ(import_ubuf(ITER_DEST, reinterpret_cast<void __user*>(addr), len, &it), 0);
        ssize_t n = generic_file_read_iter(&iocb, &it);
        if (n > 0) {
            EXPECT_EQ(iocb.ki_pos, pos + n);
        }
        if (out)
            *out = iocb;
        return n;
    }
    std::vector<unsigned char> user_bytes(unsigned long addr, size_t len)
    {
        std::vector<unsigned char> v(len);
        EXPECT_EQ(copy_from_user(v.data(), reinterpret_cast<const void __user*>(addr), len), 0u);
        return v;
    }
    void expect_pattern(unsigned long addr, long long pos, size_t len)
    {
        std::vector<unsigned char> got = user_bytes(addr, len);
        for (size_t i = 0; i < len; ++i)
            if (got[i] != countfs::pattern(pos + static_cast<long long>(i))) {
                ADD_FAILURE() << "byte " << i << " of a read at " << pos;
                return;
            }
    }
    // Lets in-flight reads of the file system complete.
    void complete_reads()
    {
        for (folio* f : std::exchange(st.in_flight, {}))
            countfs::finish(&st, f);
    }
};

TEST_F(ReadPath, RandomReadsMatchThePatternClippedAtTheSize)
{
    std::mt19937 rng(10103);
    const long long isize = 200000;
    set_size(isize);
    for (int step = 0; step < 300; ++step) {
        long long pos = rng() % 210000;
        size_t len = rng() % (UPAGES * 4096 / 2);
        unsigned long addr = UBASE + rng() % (UPAGES * 4096 - len);
        ssize_t n = read_user(filp, pos, addr, len);
        long long want = std::max<long long>(0, std::min<long long>(static_cast<long long>(len), isize - pos));
        ASSERT_EQ(n, want) << "step " << step << " pos " << pos << " len " << len;
        expect_pattern(addr, pos, size_t(n));
        // A random step now and then drops part of the cache.
        if (rng() % 16 == 0) {
            lru_add_drain();
            invalidate_mapping_pages(mapping, rng() % 50, 49);
        }
    }
    EXPECT_EQ(filp->f_ra.prev_pos >= 0, true);
}

TEST_F(ReadPath, EmptyDestinationAndPositionsPastTheLimitReadNothing)
{
    set_size(100000);
    EXPECT_EQ(read_user(filp, 0, UBASE, 0), 0);
    EXPECT_EQ(filp->f_ra.prev_pos, -1);  // not even the read path ran
    mnt->mnt_sb->s_maxbytes = 8192;
    EXPECT_EQ(read_user(filp, 8192, UBASE, 100), 0);
    // The limit clips a read that starts below it.
    EXPECT_EQ(read_user(filp, 4096, UBASE, 10000), 4096);
    mnt->mnt_sb->s_maxbytes = 0x7fffffff;
    // At the size exactly: nothing, and the read position is kept.
    EXPECT_EQ(read_user(filp, 100000, UBASE, 100), 0);
    EXPECT_EQ(take_reads().size(), 1u);
}

TEST_F(ReadPath, FaultingDestinationReturnsTheBytesBeforeTheFault)
{
    set_size(64 * 4096);
    // Three pages into the last two mapped pages and the unmapped one after.
    EXPECT_EQ(read_user(filp, 100, UBASE + (UPAGES - 2) * 4096, 3 * 4096), 2 * 4096);
    expect_pattern(UBASE + (UPAGES - 2) * 4096, 100, 2 * 4096);
    EXPECT_EQ(filp->f_ra.prev_pos, 100 + 2 * 4096);
    // Nothing copied at all: the fault itself.
    EXPECT_EQ(read_user(filp, 0, UBASE + UPAGES * 4096, 100), -EFAULT);
}

TEST_F(ReadPath, NoIoMissesFailAtOnce)
{
    set_size(64 * 4096);
    EXPECT_EQ(read_user(filp, 0, UBASE, 4096, IOCB_NOIO), -EAGAIN);
    EXPECT_EQ(take_reads(), reads_t{});
    EXPECT_EQ(mapping->nr_pages, 0u);
}

TEST_F(ReadPath, NoWaitMissesGiveEagainOrTheBytesBeforeTheGap)
{
    set_size(64 * 4096);
    // I/O stays in flight: the new folios are locked and not up to date.
    st.locked_reads = true;
    EXPECT_EQ(read_user(filp, 0, UBASE, 4096, IOCB_NOWAIT), -EAGAIN);
    EXPECT_EQ(take_reads(), (reads_t{{0, 4}}));
    complete_reads();
    // Page 0 is cached now, page 8 is not: the bytes before the gap.
    st.locked_reads = false;
    filp->f_mode |= FMODE_RANDOM;
    EXPECT_EQ(read_user(filp, 7 * 4096, UBASE, 4096), 4096);
    take_reads();
    st.locked_reads = true;
    EXPECT_EQ(read_user(filp, 7 * 4096 + 10, UBASE, 2 * 4096, IOCB_NOWAIT), 4096 - 10);
    expect_pattern(UBASE, 7 * 4096 + 10, 4096 - 10);
    complete_reads();
}

TEST_F(ReadPath, FailedReadGivesEioAndQuartersTheWindow)
{
    set_size(64 * 4096);
    st.fail = {0};
    EXPECT_EQ(read_user(filp, 0, UBASE, 4096), -EIO);
    // Readahead tried it, then the read path once more, synchronously.
    EXPECT_EQ(take_reads(), (reads_t{{0, 4}, {0, 1}}));
    EXPECT_EQ(filp->f_ra.max_pages, 8u);
    // The bytes before a failing page are still returned; the page is
    // tried once more for the rest of the read, which quarters again.
    st.fail = {5};
    EXPECT_EQ(read_user(filp, 4 * 4096, UBASE, 2 * 4096), 4096);
    expect_pattern(UBASE, 4 * 4096, 4096);
    EXPECT_EQ(take_reads(), (reads_t{{4, 8}, {5, 1}, {5, 1}}));
    EXPECT_EQ(filp->f_ra.max_pages, 0u);
    // Once the file system recovers the page reads.
    st.fail = {};
    EXPECT_EQ(read_user(filp, 0, UBASE, 4096), 4096);
    expect_pattern(UBASE, 0, 4096);
}

TEST_F(ReadPath, SecondReaderWaitsForTheFirstReadOfAPage)
{
    set_size(64 * 4096);
    filp->f_mode |= FMODE_RANDOM;
    st.locked_reads = true;
    std::vector<unsigned char> buf(4096);
    ssize_t other = 1;
    bool done = false;
    task_struct* t = wq_boot::spawn([&] {
        kiocb iocb;
        init_sync_kiocb(&iocb, filp);
        kvec kv = {buf.data(), buf.size()};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, kv.iov_len);
        other = filemap_read(&iocb, &it, 0);
        done = true;
    });
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 20 && st.in_flight.empty(); ++i)
        schedule_timeout_uninterruptible(1);
    ASSERT_EQ(st.in_flight.size(), 1u);
    schedule_timeout_uninterruptible(2);
    EXPECT_FALSE(done);  // sleeping on the folio lock
    // Our own read waits too, then copies without a second read.
    st.locked_reads = false;
    complete_reads();
    EXPECT_EQ(read_user(filp, 0, UBASE, 4096), 4096);
    for (int i = 0; i < 20 && !done; ++i)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(other, 4096);
    EXPECT_EQ(buf[100], countfs::pattern(100));
    EXPECT_EQ(take_reads(), (reads_t{{0, 1}}));
}

// A file system whose file shrinks while a folio is read.
int shrinking_read_folio(file* f, folio* fo)
{
    folio_mapping_raw(fo)->host->i_size = 5000;
    return countfs::read_folio(f, fo);
}

const address_space_operations shrinking_aops = {.read_folio = shrinking_read_folio};

TEST_F(ReadPath, ReadRacingWithTruncationStopsAtTheNewSize)
{
    set_size(64 * 4096);
    mapping->ops = &shrinking_aops;
    EXPECT_EQ(read_user(filp, 0, UBASE, 3 * 4096), 5000);
    expect_pattern(UBASE, 0, 5000);
    EXPECT_EQ(read_user(filp, 5000, UBASE, 4096), 0);
}

// A direct read that moves the first page itself.
ssize_t short_direct_io(kiocb* iocb, iov_iter* iter)
{
    std::vector<unsigned char> page(4096);
    for (int i = 0; i < 4096; ++i)
        page[size_t(i)] = countfs::pattern(iocb->ki_pos + i);
    return ssize_t(copy_to_iter(page.data(), 4096, iter));
}

const address_space_operations direct_aops = {.read_folio = countfs::read_folio,
                                              .readahead = countfs::readahead,
                                              .direct_IO = short_direct_io};

TEST_F(ReadPath, ShortDirectReadContinuesThroughTheCache)
{
    set_size(64 * 4096);
    mapping->ops = &direct_aops;
    EXPECT_EQ(read_user(filp, 4096, UBASE, 3 * 4096, IOCB_DIRECT), 3 * 4096);
    expect_pattern(UBASE, 4096, 3 * 4096);
    EXPECT_FALSE(cached(1));  // the direct part bypassed the cache
    EXPECT_TRUE(cached(2));
    // At the end of the file nothing more is read.
    EXPECT_EQ(read_user(filp, 63 * 4096, UBASE, 3 * 4096, IOCB_DIRECT), 4096);
    EXPECT_FALSE(cached(63));
}

TEST_F(ReadPath, ReadCacheFolioReadsOnceAndReportsFailures)
{
    set_size(64 * 4096);
    folio* f = read_cache_folio(mapping, 5, nullptr, filp);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(folio_test_uptodate(f));
    EXPECT_FALSE(folio_test_locked(f));
    EXPECT_EQ(static_cast<unsigned char*>(page_address(&f->pg))[7], countfs::pattern(5 * 4096 + 7));
    folio_put(f);
    page* p = read_cache_page_gfp(mapping, 5, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(p));
    put_page(p);
    EXPECT_EQ(take_reads(), (reads_t{{5, 1}}));

    st.fail = {6};
    f = read_cache_folio(mapping, 6, nullptr, filp);
    ASSERT_TRUE(IS_ERR(f));
    EXPECT_EQ(PTR_ERR(f), -EIO);
    EXPECT_EQ(filp->f_ra.max_pages, 8u);
    // Without a file nothing is shrunk; the folio stays cached, unlocked.
    f = mapping_read_folio_gfp(mapping, 6, GFP_KERNEL);
    EXPECT_EQ(PTR_ERR(f), -EIO);
    EXPECT_EQ(filp->f_ra.max_pages, 8u);
    EXPECT_EQ(take_reads(), (reads_t{{6, 1}, {6, 1}}));
}

}  // namespace
