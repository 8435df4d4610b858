// The flusher of a backing device in virtual time: periodic writeback takes
// inodes oldest first once they are older than "dirty_expire_centisecs";
// background writeback stops once dirty memory is under the threshold; an
// integrity sync of a superblock ends while a thread keeps dirtying and
// writes every page that was dirty when it began; timestamp-only inodes
// wait 12 hours or for a sync; a dirtied_when in the future (the tick
// counter wrapped) counts as expired.
#include <random>

#include "recfs.h"

#include "lib/workqueue_boot.h"

namespace flusher_test {
namespace {

using namespace orvek;
using recfs::event;
using recfs::kind;

class Flusher : public recfs::Fs {};

TEST_F(Flusher, PeriodicWritebackTakesInodesOldestFirstOnceTheyExpire)
{
    constexpr int n = 8;
    std::vector<inode*> by_age;
    for (int i = 0; i < n; ++i)
        by_age.push_back(make_file());
    std::mt19937 rng(12345);
    std::shuffle(by_age.begin(), by_age.end(), rng);

    std::vector<unsigned long> dirtied_at;
    for (inode* ino : by_age) {
        dirty_pages(ino, 0, 2);
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
        dirtied_at.push_back(static_cast<unsigned long>(jiffies));
        sleep_ticks(3);
    }
    // More dirt on the oldest inode keeps its place and its age.
    unsigned long oldest_when = by_age[0]->dirtied_when;
    dirty_pages(by_age[0], 2, 3);
    EXPECT_EQ(by_age[0]->dirtied_when, oldest_when);

    const unsigned long expire = msecs_to_jiffies(dirty_expire_interval * 10);
    sleep_ticks(static_cast<long>(expire) - 2 * HZ);
    EXPECT_TRUE(events(kind::write_inode).empty()) << "written before they expired";

    sleep_ticks(static_cast<long>(msecs_to_jiffies(dirty_writeback_interval * 10)) * 3);
    std::vector<unsigned long> expected;
    for (inode* ino : by_age)
        expected.push_back(ino->i_ino);
    EXPECT_EQ(order_of(kind::write_inode), expected);
    EXPECT_EQ(order_of(kind::pages), expected);
    for (size_t i = 0; i < by_age.size(); ++i) {
        for (const event& e : events(kind::write_inode)) {
            if (e.ino != by_age[i]->i_ino)
                continue;
            EXPECT_GE(e.when - dirtied_at[i], expire);
            EXPECT_TRUE(e.for_kupdate);
            EXPECT_EQ(e.sync_mode, WB_SYNC_NONE);
        }
    }
    EXPECT_EQ(pages_written(by_age[0]->i_ino), (std::set<unsigned long>{0, 1, 2, 3, 4}));
    for (inode* ino : by_age)
        EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
    EXPECT_FALSE(wb_has_dirty_io(&bdi->wb));
}

TEST_F(Flusher, BackgroundWritebackStopsOnceUnderTheThreshold)
{
    const unsigned long saved_bytes = dirty_background_bytes;
    const int saved_ratio = dirty_background_ratio;
    constexpr unsigned long threshold = 64;  // pages
    dirty_background_bytes = threshold * PAGE_SIZE;
    dirty_background_ratio = 0;
    // The device's share of the threshold is (almost) all of it from the
    // start, so that its own count and the global one stop together.
    ASSERT_EQ(bdi_set_min_ratio(bdi, 99), 0);
    st.page_ticks = 1;

    std::vector<inode*> inodes;
    for (int i = 0; i < 32; ++i) {
        inode* ino = make_file();
        dirty_pages(ino, 0, 8);
        inodes.push_back(ino);
    }
    ASSERT_TRUE(wb_over_bg_thresh(&bdi->wb));
    wb_start_background_writeback(&bdi->wb);
    sleep_ticks(4 * HZ);

    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    long left = static_cast<long>(wb_stat(&bdi->wb, WB_RECLAIMABLE));
    EXPECT_FALSE(wb_over_bg_thresh(&bdi->wb));
    EXPECT_LE(static_cast<unsigned long>(left), bg);
    EXPECT_GT(left, 0) << "background writeback wrote everything";
    auto written = events(kind::pages);
    ASSERT_FALSE(written.empty());
    for (const event& e : written)
        EXPECT_TRUE(e.for_background);

    dirty_background_bytes = saved_bytes;
    dirty_background_ratio = saved_ratio;
    EXPECT_EQ(bdi_set_min_ratio(bdi, 50), 0);
}

TEST_F(Flusher, SyncOfASuperblockEndsAgainstARedirtyingThreadAndWritesEveryPageDirtyAtItsStart)
{
    constexpr unsigned long pages = 24;
    inode* a = make_file();
    inode* b = make_file();
    dirty_pages(a, 0, pages);
    dirty_pages(b, 0, pages);
    st.page_ticks = 1;

    bool stop = false;
    bool exited = false;
    task_struct* t = wq_boot::spawn([&] {
        unsigned long round = 0;
        while (!stop) {
            // Pages written already and pages not yet written dirty again,
            // faster than the sync writes them.
            for (unsigned long i = round % 3; i < pages; i += 3) {
                dirty_pages(a, i, 1);
                dirty_pages(b, i, 1);
            }
            ++round;
            schedule_timeout_uninterruptible(1);
        }
        exited = true;
    });
    ASSERT_NE(t, nullptr);
    sleep_ticks(1);

    unsigned long start = jiffies;
    sync_sb();
    stop = true;
    while (!exited)
        sleep_ticks(1);

    std::set<unsigned long> a_pages, b_pages;
    for (const event& e : events(kind::pages)) {
        if (e.when < start)
            continue;
        EXPECT_EQ(e.sync_mode, WB_SYNC_ALL);
        EXPECT_TRUE(e.for_sync);
        if (e.ino == a->i_ino)
            a_pages.insert(e.pages.begin(), e.pages.end());
        if (e.ino == b->i_ino)
            b_pages.insert(e.pages.begin(), e.pages.end());
    }
    for (unsigned long i = 0; i < pages; ++i) {
        EXPECT_TRUE(a_pages.count(i)) << "page " << i << " of the first file";
        EXPECT_TRUE(b_pages.count(i)) << "page " << i << " of the second file";
    }
}

TEST_F(Flusher, SyncOfASuperblockWaitsForPagesAlreadyUnderWriteback)
{
    inode* ino = make_file();
    dirty_pages(ino, 0, 3);
    st.keep_writeback = true;
    ASSERT_EQ(write_inode_now(ino, 0), 0);
    ASSERT_EQ(st.in_flight.size(), 3u);
    // Clean, so the device has no dirty I/O left; the pages are in flight.
    EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
    EXPECT_FALSE(wb_has_dirty_io(&bdi->wb));

    unsigned long ended = 0;
    bool exited = false;
    task_struct* t = wq_boot::spawn([&] {
        schedule_timeout_uninterruptible(50);
        ended = jiffies;
        end_in_flight();
        exited = true;
    });
    ASSERT_NE(t, nullptr);
    sync_sb();
    EXPECT_TRUE(exited);
    EXPECT_NE(ended, 0u);
    EXPECT_GE(static_cast<unsigned long>(jiffies), ended);
    EXPECT_FALSE(xa_marked(&ino->i_mapping->folios, PAGECACHE_TAG_WRITEBACK));
    while (!exited)
        sleep_ticks(1);
}

TEST_F(Flusher, TimestampOnlyInodesWaitTwelveHoursOrASync)
{
    EXPECT_EQ(dirtytime_expire_interval, 43200u);
    // An interval whose tick count would not fit the tick comparisons
    // (over 2^31 - 1 ticks) is refused, not taken as one that wrapped.
    EXPECT_EQ(write_sysctl("dirtytime_expire_seconds", "21474837"), -EINVAL);
    EXPECT_EQ(dirtytime_expire_interval, 43200u);
    ASSERT_EQ(write_sysctl("dirtytime_expire_seconds", "21474836"), 0);
    ASSERT_EQ(write_sysctl("dirtytime_expire_seconds", "43200"), 0);
    inode* lazy = make_file();
    inode* synced = make_file();
    __mark_inode_dirty(lazy, int(I_DIRTY_TIME));
    __mark_inode_dirty(synced, int(I_DIRTY_TIME));
    EXPECT_EQ(lazy->i_state & I_DIRTY_ALL, I_DIRTY_TIME);
    EXPECT_FALSE(wb_has_dirty_io(&bdi->wb)) << "timestamps alone are no dirty I/O";

    // Periodic writeback passes them by.
    sleep_ticks(static_cast<long>(msecs_to_jiffies(dirty_expire_interval * 10)) * 2);
    EXPECT_TRUE(events(kind::write_inode).empty());

    // A sync writes the timestamps: the file system is told they are dirty
    // together with the inode.
    sync_sb();
    auto writes = events(kind::write_inode);
    ASSERT_EQ(writes.size(), 2u);
    auto told = events(kind::dirty_inode);
    ASSERT_EQ(told.size(), 2u);
    for (const event& e : told)
        EXPECT_EQ(e.arg, int(I_DIRTY_SYNC | I_DIRTY_TIME));
    take_log();

    // Timestamp dirt left alone is written once it is twelve hours old, at
    // the first expiry pass after that. Writing the interval runs the
    // expiry work at once and every interval from then on.
    __mark_inode_dirty(lazy, int(I_DIRTY_TIME));
    unsigned long dirtied = jiffies;
    sleep_ticks(1);
    ASSERT_EQ(write_sysctl("dirtytime_expire_seconds", "43200"), 0);
    sleep_ticks(static_cast<long>(dirtytime_expire_interval) * HZ - 60 * HZ);
    EXPECT_TRUE(events(kind::write_inode).empty()) << "written before twelve hours";
    sleep_ticks(120 * HZ);
    writes = events(kind::write_inode);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].ino, lazy->i_ino);
    EXPECT_GE(writes[0].when - dirtied, dirtytime_expire_interval * HZ);
    EXPECT_FALSE(lazy->i_state & I_DIRTY_ALL);
}

TEST_F(Flusher, AnInodeDirtiedInTheFutureCountsAsExpired)
{
    // The 32-bit tick counter wrapped while the inode stayed dirty: its
    // dirtied_when now lies ahead of the counter.
    inode* wrapped = make_file();
    dirty_pages(wrapped, 0, 1);
    wrapped->dirtied_when = jiffies + 0x40000000ul;
    inode* young = make_file();
    dirty_pages(young, 0, 1);

    // The first periodic pass, well before anything expires by age.
    sleep_ticks(static_cast<long>(msecs_to_jiffies(dirty_writeback_interval * 10)) + HZ);
    EXPECT_EQ(order_of(kind::pages), std::vector<unsigned long>{wrapped->i_ino});
    EXPECT_TRUE(young->i_state & I_DIRTY_PAGES);
}

TEST_F(Flusher, WriteInodeNowWritesOnlyTheRecordWhenTheDeviceDoesNotWriteBack)
{
    inode* ino = make_file();
    dirty_pages(ino, 0, 3);
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    bdi->capabilities &= ~BDI_CAP_WRITEBACK;
    EXPECT_EQ(write_inode_now(ino, 1), 0);
    EXPECT_TRUE(pages_written(ino->i_ino).empty());
    EXPECT_EQ(events(kind::write_inode).size(), 1u);
    bdi->capabilities |= BDI_CAP_WRITEBACK;
    EXPECT_EQ(write_inode_now(ino, 1), 0);
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{0, 1, 2}));
}

TEST_F(Flusher, AFailedInodeWriteLeavesTheInodeDirtyForALaterPass)
{
    inode* ino = make_file();
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    st.write_inode_error = -EIO;
    EXPECT_EQ(write_inode_now(ino, 1), -EIO);
    EXPECT_TRUE(ino->i_state & I_DIRTY_SYNC);
    EXPECT_FALSE(list_empty(&ino->i_io_list));

    // The flusher tries again once the inode expires, and succeeds.
    st.write_inode_error = 0;
    take_log();
    sleep_ticks(static_cast<long>(msecs_to_jiffies((dirty_expire_interval + dirty_writeback_interval) * 10)) + HZ);
    EXPECT_EQ(order_of(kind::write_inode), std::vector<unsigned long>{ino->i_ino});
    EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
    EXPECT_TRUE(list_empty(&ino->i_io_list));
}

TEST_F(Flusher, FlushEverythingRequestsCoalesce)
{
    inode* ino = make_file();
    dirty_pages(ino, 0, 2);
    // The test does not give the processor up, so no flusher runs between
    // the requests: they leave one pending request.
    for (int i = 0; i < 100; ++i)
        wakeup_flusher_threads(WB_REASON_VMSCAN);
    EXPECT_TRUE(test_bit(WB_start_all, &bdi->wb.state));
    sleep_ticks(HZ);
    EXPECT_FALSE(test_bit(WB_start_all, &bdi->wb.state));
    auto written = events(kind::pages);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(written[0].for_kupdate);
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{0, 1}));
}

}  // namespace
}  // namespace flusher_test
