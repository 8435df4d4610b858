// The writeback walk: an integrity walk racing a thread that dirties the
// pages again ends and writes every page dirty when it began; background
// walks skip busy pages and stop at their budget; the cyclic cursor; the
// results a writepage may give; writeback errors reported once to every
// file open when they happened; and the dirty state of a folio truncation
// took away.
#include <climits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errseq.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>

#include "lib/workqueue_boot.h"
#include "writefs.h"

namespace {

using namespace orvek;
using writes_t = std::map<unsigned long, int>;

class Writeback : public writefs::File {
protected:
    writeback_control request(writeback_sync_modes mode, long nr = LONG_MAX)
    {
        writeback_control wbc{};
        wbc.nr_to_write = nr;
        wbc.range_start = 0;
        wbc.range_end = LLONG_MAX;
        wbc.sync_mode = mode;
        return wbc;
    }
    writes_t each_once(unsigned long first, unsigned long last)
    {
        writes_t w;
        for (unsigned long i = first; i <= last; ++i)
            w[i] = 1;
        return w;
    }
};

TEST_F(Writeback, IntegrityWalkRacingARedirtyingThreadEndsAndWritesEveryPageTaggedAtItsStart)
{
    constexpr unsigned long pages = 48;
    constexpr unsigned long appended = 96;  // pages the thread adds past the end
    ASSERT_EQ(fill(0, pages * 4096, 1), static_cast<ssize_t>(pages * 4096));
    st.sleep_in_writepage = true;
    bool stop = false;
    bool exited = false;
    unsigned long redirtied = 0;
    task_struct* t = wq_boot::spawn([&] {
        std::vector<unsigned char> buf(2 * 4096, 3);
        long long next = pages * 4096;
        unsigned char byte = 2;
        while (!stop) {
            // Two new dirty pages ahead of the walk, as an appending writer
            // makes them, faster than the walk writes.
            if (next < static_cast<long long>((pages + appended) * 4096)) {
                kiocb iocb;
                init_sync_kiocb(&iocb, filp);
                iocb.ki_pos = next;
                kvec kv = {buf.data(), buf.size()};
                iov_iter it;
                iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, buf.size());
                if (generic_file_write_iter(&iocb, &it) == static_cast<ssize_t>(buf.size()))
                    next += static_cast<long long>(buf.size());
            }
            // And old pages dirty again, those written already and not.
            for (unsigned long i = byte % 3; i < pages && !stop; i += 3) {
                folio* f = __filemap_get_folio(mapping, i, GET_LOCK, GFP_KERNEL);
                if (IS_ERR(f))
                    continue;
                static_cast<unsigned char*>(page_address(&f->pg))[0] = byte;
                if (folio_mark_dirty(f))
                    ++redirtied;
                folio_unlock(f);
                folio_put(f);
            }
            ++byte;
            schedule_timeout_uninterruptible(1);
        }
        exited = true;
    }, "redirty");
    ASSERT_NE(t, nullptr);
    writeback_control wbc = request(WB_SYNC_ALL);
    EXPECT_EQ(do_writepages(mapping, &wbc), 0);
    writes_t w = take_writes();
    stop = true;
    for (int i = 0; i < 50 && !exited; ++i)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(exited);
    EXPECT_GT(redirtied, 0u);  // the race did happen
    EXPECT_GT(ino->i_size, static_cast<loff_t>(pages * 4096));
    // Each page dirty at the start was written once; pages dirtied after
    // the walk began are left for the next one.
    EXPECT_EQ(w, each_once(0, pages - 1));
}

// A range ending past the last page index covers every page up to it: the
// end's page index is not cut to its low 32 bits (2^44 + 4095 would end at
// page 0).
TEST_F(Writeback, ARangeEndingPastTheLastPageIndexCoversTheFile)
{
    ASSERT_EQ(fill(3 * 4096, 4096, 1), 4096);
    writeback_control wbc = request(WB_SYNC_ALL);
    wbc.range_end = (1ll << 44) + 4095;
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(take_writes(), (writes_t{{3, 1}}));
}

TEST_F(Writeback, BackgroundWalkSkipsPagesUnderWritebackAndStopsAtItsBudget)
{
    ASSERT_EQ(fill(0, 2 * 4096, 1), 2 * 4096);
    st.keep_writeback = true;
    writeback_control wbc = request(WB_SYNC_ALL);
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    take_writes();
    // Pages 0 and 1 are dirty again while still under writeback.
    ASSERT_EQ(fill(0, 6 * 4096, 2), 6 * 4096);
    st.keep_writeback = false;
    wbc = request(WB_SYNC_NONE, 3);
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(take_writes(), (writes_t{{2, 1}, {3, 1}, {4, 1}}));
    EXPECT_EQ(wbc.nr_to_write, 0);
    EXPECT_TRUE(folio_test_dirty(cached(0)));
    EXPECT_TRUE(folio_test_dirty(cached(5)));
    // An integrity walk waits for the writeback in flight, then writes.
    end_in_flight();
    wbc = request(WB_SYNC_ALL);
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(take_writes(), (writes_t{{0, 1}, {1, 1}, {5, 1}}));
}

TEST_F(Writeback, IntegrityWalkWaitsForWritebackInFlight)
{
    ASSERT_EQ(fill(0, 4096, 1), 4096);
    st.keep_writeback = true;
    ASSERT_EQ(filemap_fdatawrite(mapping), 0);
    ASSERT_TRUE(folio_test_writeback(cached(0)));
    ASSERT_EQ(fill(0, 4096, 2), 4096);
    st.keep_writeback = false;
    bool done = false;
    task_struct* t = wq_boot::spawn([&] {
        EXPECT_EQ(filemap_fdatawrite(mapping), 0);
        done = true;
    });
    ASSERT_NE(t, nullptr);
    schedule_timeout_uninterruptible(3);
    EXPECT_FALSE(done);
    EXPECT_EQ(take_writes(), (writes_t{{0, 1}}));  // only the first write so far
    end_in_flight();
    for (int i = 0; i < 20 && !done; ++i)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(take_writes(), (writes_t{{0, 1}}));
    EXPECT_EQ(st.disk, std::vector<unsigned char>(4096, 2));
}

TEST_F(Writeback, CyclicWalkWrapsAtTheEndAndResumesWhereItStopped)
{
    ASSERT_EQ(fill(0, 6 * 4096, 1), 6 * 4096);
    writeback_control wbc = request(WB_SYNC_NONE, 2);
    wbc.range_cyclic = 1;
    mapping->writeback_cursor = 3;
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(take_writes(), (writes_t{{3, 1}, {4, 1}}));
    EXPECT_EQ(mapping->writeback_cursor, 4u);  // the page where it stopped
    wbc = request(WB_SYNC_NONE, 100);
    wbc.range_cyclic = 1;
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(take_writes(), (writes_t{{5, 1}}));
    EXPECT_EQ(mapping->writeback_cursor, 0u);  // reached the end: wrap
    wbc = request(WB_SYNC_NONE, 100);
    wbc.range_cyclic = 1;
    ASSERT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(take_writes(), each_once(0, 2));
}

TEST_F(Writeback, BackgroundWalkStopsAtAnErrorAndLeavesTheCursorPastIt)
{
    ASSERT_EQ(fill(0, 4 * 4096, 1), 4 * 4096);
    st.fail[1] = -EIO;
    writeback_control wbc = request(WB_SYNC_NONE);
    wbc.range_cyclic = 1;
    EXPECT_EQ(do_writepages(mapping, &wbc), -EIO);
    EXPECT_EQ(take_writes(), (writes_t{{0, 1}, {1, 1}}));
    EXPECT_EQ(mapping->writeback_cursor, 2u);
    st.fail.clear();
    EXPECT_EQ(filemap_check_errors(mapping), -EIO);
}

TEST_F(Writeback, IntegrityWalkWritesEverythingAndReturnsTheFirstError)
{
    ASSERT_EQ(fill(0, 4 * 4096, 1), 4 * 4096);
    st.fail[1] = -ENOSPC;
    st.fail[2] = -EIO;
    EXPECT_EQ(filemap_fdatawrite(mapping), -ENOSPC);
    EXPECT_EQ(take_writes(), each_once(0, 3));
    EXPECT_EQ(st.unplugged_writes, 0) << "the walk writes under one block plug";
    EXPECT_EQ(filemap_check_errors(mapping), -EIO);  // both flags set; EIO wins
    EXPECT_EQ(filemap_check_errors(mapping), 0);
    st.fail.clear();
}

TEST_F(Writeback, AGivenBackPageIsUnlockedAndIsNoError)
{
    ASSERT_EQ(fill(0, 2 * 4096, 1), 2 * 4096);
    st.activate = {0};
    errseq_t sample = errseq_sample(&mapping->wb_err);
    EXPECT_EQ(filemap_fdatawrite(mapping), 0);
    EXPECT_EQ(take_writes(), each_once(0, 1));
    EXPECT_FALSE(folio_test_locked(cached(0)));
    EXPECT_EQ(errseq_check(&mapping->wb_err, sample), 0);
    EXPECT_EQ(filemap_check_errors(mapping), 0);
    // It was cleared for I/O and not written: dirty it again for teardown.
    st.activate.clear();
    folio_lock(cached(0));
    writeback_control wbc = request(WB_SYNC_NONE);
    EXPECT_TRUE(folio_redirty_for_writepage(&wbc, cached(0)));
    folio_unlock(cached(0));
    EXPECT_EQ(wbc.pages_skipped, 1);
}

TEST_F(Writeback, AnErrorIsSeenOnceByEachFileOpenWhenItHappenedAndNotByALaterOne)
{
    file* a = open();
    file* b = open();
    ASSERT_EQ(fill(0, 3 * 4096, 1), 3 * 4096);
    st.fail[1] = -EIO;
    EXPECT_EQ(filemap_fdatawrite(mapping), -EIO);
    st.fail.clear();
    EXPECT_EQ(file_check_and_advance_wb_err(a), -EIO);
    EXPECT_EQ(file_check_and_advance_wb_err(a), 0);
    // Opened once the error has been reported.
    file* c = open();
    EXPECT_EQ(file_check_and_advance_wb_err(c), 0);
    EXPECT_EQ(file_write_and_wait_range(b, 0, LLONG_MAX), -EIO);
    EXPECT_EQ(file_check_and_advance_wb_err(b), 0);
    EXPECT_EQ(file_check_and_advance_wb_err(c), 0);
    // The legacy flags went with the first report.
    EXPECT_EQ(filemap_check_errors(mapping), 0);
    // A new error reaches all three again, once.
    ASSERT_EQ(fill(0, 4096, 2), 4096);
    st.fail[0] = -EIO;
    EXPECT_EQ(filemap_fdatawrite(mapping), -EIO);
    st.fail.clear();
    for (file* f : {a, b, c}) {
        EXPECT_EQ(file_check_and_advance_wb_err(f), -EIO);
        EXPECT_EQ(file_check_and_advance_wb_err(f), 0);
    }
    EXPECT_EQ(errseq_check(&mnt->mnt_sb->s_wb_err, 0), -EIO);
    release(a);
    release(b);
    release(c);
}

TEST_F(Writeback, ALastPageEndingWritebackTakesTheInodeOffTheWritebackList)
{
    ASSERT_EQ(fill(0, 2 * 4096, 1), 2 * 4096);
    st.keep_writeback = true;
    ASSERT_EQ(filemap_fdatawrite(mapping), 0);
    ASSERT_EQ(st.in_flight.size(), 2u);
    EXPECT_FALSE(list_empty(&ino->i_wb_list));
    EXPECT_EQ(atomic_read(&bdi->wb.writeback_inodes), 1);
    EXPECT_EQ(wb_stat(&bdi->wb, WB_WRITEBACK), 2);
    folio_end_writeback(st.in_flight[0]);
    EXPECT_FALSE(list_empty(&ino->i_wb_list));
    folio_end_writeback(st.in_flight[1]);
    st.in_flight.clear();
    EXPECT_TRUE(list_empty(&ino->i_wb_list));
    EXPECT_EQ(atomic_read(&bdi->wb.writeback_inodes), 0);
    EXPECT_EQ(wb_stat(&bdi->wb, WB_WRITEBACK), 0);
    EXPECT_EQ(wb_stat(&bdi->wb, WB_WRITTEN), 2);
}

TEST_F(Writeback, AFolioTruncatedAwayIsMarkedDirtyWithoutTagOrCounts)
{
    ASSERT_EQ(fill(0, 4096, 1), 4096);
    ASSERT_EQ(filemap_fdatawrite(mapping), 0);
    take_writes();
    folio* f = cached(0);
    folio_get(f);
    folio_lock(f);
    filemap_remove_folio(f);
    folio_unlock(f);
    writefs::counters before = writefs::counters::now();
    EXPECT_TRUE(filemap_dirty_folio(mapping, f));
    EXPECT_TRUE(folio_test_dirty(f));
    EXPECT_FALSE(xa_marked(&mapping->folios, PAGECACHE_TAG_DIRTY));
    EXPECT_EQ(writefs::counters::now().dirty, before.dirty);
    EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 0);
    folio_clear_flag(f, PG_dirty);
    folio_put(f);
}

TEST_F(Writeback, CancellingTheDirtyStateTakesTheFolioOutOfTheCounters)
{
    ASSERT_EQ(fill(0, 4096, 1), 4096);
    EXPECT_EQ(writefs::counters::now().dirty, base.dirty + 1);
    folio* f = cached(0);
    folio_lock(f);
    __folio_cancel_dirty(f);
    folio_unlock(f);
    EXPECT_FALSE(folio_test_dirty(f));
    EXPECT_EQ(writefs::counters::now().dirty, base.dirty);
    EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 0);
    // The mark is stale now; a walk finds the folio clean and skips it.
    ASSERT_EQ(filemap_fdatawrite(mapping), 0);
    EXPECT_TRUE(take_writes().empty());
}

TEST_F(Writeback, SharedWritableMappingsOfAFileThatWritesBackTrackDirtying)
{
    vm_area_struct vma{};
    vma.vm_file = filp;
    vma.vm_flags = VM_SHARED | VM_WRITE;
    EXPECT_TRUE(vma_needs_dirty_tracking(&vma));
    vma.vm_flags = VM_WRITE;  // private: copies, nothing to write back
    EXPECT_FALSE(vma_needs_dirty_tracking(&vma));
    vma.vm_flags = VM_SHARED | VM_WRITE;
    unsigned caps = bdi->capabilities;
    bdi->capabilities = 0;
    EXPECT_FALSE(vma_needs_dirty_tracking(&vma));
    bdi->capabilities = caps;
}

// A file system with its own writepages that runs out of memory once.
int enomem_left = 0;
int writepages_calls = 0;
int enomem_writepages(address_space* m, writeback_control* wbc)
{
    ++writepages_calls;
    if (enomem_left > 0) {
        --enomem_left;
        return -ENOMEM;
    }
    return write_cache_pages(
        m, wbc,
        [](folio* f, writeback_control* w, void*) { return writefs::writepage(folio_page(f, 0), w); }, nullptr);
}

TEST_F(Writeback, OutOfMemoryInWritepagesIsRetriedOnlyForIntegrity)
{
    static const address_space_operations ops = {
        .writepage = writefs::writepage,
        .read_folio = writefs::read_folio,
        .writepages = enomem_writepages,
        .dirty_folio = filemap_dirty_folio,
        .write_begin = writefs::write_begin,
        .write_end = writefs::write_end,
    };
    mapping->ops = &ops;
    ASSERT_EQ(fill(0, 4096, 1), 4096);
    enomem_left = 1;
    writepages_calls = 0;
    writeback_control wbc = request(WB_SYNC_NONE);
    EXPECT_EQ(do_writepages(mapping, &wbc), -ENOMEM);
    EXPECT_EQ(writepages_calls, 1);
    enomem_left = 1;
    writepages_calls = 0;
    wbc = request(WB_SYNC_ALL);
    EXPECT_EQ(do_writepages(mapping, &wbc), 0);
    EXPECT_EQ(writepages_calls, 2);
    EXPECT_EQ(take_writes(), (writes_t{{0, 1}}));
    mapping->ops = &writefs::aops;
}

}  // namespace
