// The line-discipline semaphore: readers together, a writer alone and
// preferred over new readers, and time-outs on both sides that leave the
// count as it was.
#include <orvek/timer.h>
#include <orvek/tty_ldisc.h>

#include "drivers/tty/line_fixture.h"

namespace {

using namespace orvek;
using tty_test::sleep_ticks;
using wq_boot::run_queued_work;
using wq_boot::spawn;

// Each test takes one side of a fresh semaphore itself and puts the contending side in spawned
// threads. run_queued_work() lets those threads run until they block, while sleep_ticks() also
// moves time on for the time-outs. count() exposes the raw state: one per read hold,
// LDSEM_WRITE_BIAS for a lone writer and 0 when free, which every test checks at its end.
class Ldsem : public ::testing::Test {
protected:
    void SetUp() override { __init_ldsem(&sem, "test", nullptr); }
    int count() { return atomic_read(&sem.count); }
    ld_semaphore sem;
};

TEST_F(Ldsem, ReadersShareAndAWriterWaitsForAllOfThem)
{
    ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    ASSERT_EQ(ldsem_down_read_trylock(&sem), 1);
    EXPECT_EQ(count(), 2);
    bool written = false;
    spawn([&] {
        ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT);
        written = true;
        ldsem_up_write(&sem);
    });
    // The writer has to be queued before the trylock below, since with read holds alone that
    // trylock would succeed.
    run_queued_work();
    EXPECT_FALSE(written);
    // A waiting writer turns new readers away at once.
    EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
    ldsem_up_read(&sem);
    run_queued_work();
    EXPECT_FALSE(written);
    ldsem_up_read(&sem);
    run_queued_work();
    EXPECT_TRUE(written);
    EXPECT_EQ(count(), 0);
}

TEST_F(Ldsem, TwoReadersWaitingBehindAWriterAreGrantedTogether)
{
    ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    int inside = 0, most_inside = 0;
    for (int i = 0; i < 2; ++i)
        spawn([&] {
            // A failed ASSERT here returns from this lambda only; the test body carries on.
            ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
            most_inside = std::max(most_inside, ++inside);
            // Sleeping while inside lets the other reader in, so inside goes 1, 2 and most_inside
            // records 2. Without the sleep each reader could leave before the next one ran.
            schedule_timeout_uninterruptible(1);
            --inside;
            ldsem_up_read(&sem);
        });
    run_queued_work();
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(sem.wait_readers, 2u);
    ldsem_up_write(&sem);
    // The release itself grants both, before either of them runs.
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(sem.wait_readers, 0u);
    EXPECT_TRUE(list_empty(&sem.reader_list));
    sleep_ticks(3);
    EXPECT_EQ(most_inside, 2);
    EXPECT_EQ(count(), 0);
}

TEST_F(Ldsem, AWaitingWriterGoesBeforeReadersThatCameLater)
{
    ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    std::vector<char> order;
    spawn([&] {
        ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT);
        order.push_back('w');
        ldsem_up_write(&sem);
    });
    // The writer must queue first, or the reader would simply share the hold taken above and
    // record 'r' first.
    run_queued_work();
    spawn([&] {
        ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
        order.push_back('r');
        ldsem_up_read(&sem);
    });
    run_queued_work();
    EXPECT_TRUE(order.empty());
    ldsem_up_read(&sem);
    run_queued_work();
    EXPECT_EQ(std::string(order.begin(), order.end()), "wr");
    EXPECT_EQ(count(), 0);
}

TEST_F(Ldsem, AReaderTimesOutBehindAWriterAndWithdraws)
{
    ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    // -1 tells a call that never returned from the 0 of a time-out.
    int got = -1;
    unsigned long start = jiffies, took = 0;
    spawn([&] {
        got = ldsem_down_read(&sem, 10);
        took = jiffies - start;
    });
    sleep_ticks(12);
    EXPECT_EQ(got, 0);
    EXPECT_GE(took, 10u);
    EXPECT_EQ(sem.wait_readers, 0u);
    EXPECT_EQ(count(), LDSEM_WRITE_BIAS);
    ldsem_up_write(&sem);
    EXPECT_EQ(count(), 0);
}

TEST_F(Ldsem, ATimedOutWriterLetsTheReadersItHeldUpThrough)
{
    ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    int wrote = -1;
    bool read = false;
    spawn([&] { wrote = ldsem_down_write(&sem, 20); });
    run_queued_work();
    spawn([&] {
        ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
        read = true;
    });
    sleep_ticks(10);
    EXPECT_FALSE(read);
    // 10 + 15 = 25 ticks, past the writer's 20; the check above came at 10, while it still waited.
    sleep_ticks(15);
    EXPECT_EQ(wrote, 0);
    // Granted while the first reader still holds it.
    EXPECT_TRUE(read);
    EXPECT_EQ(count(), 2);
    // The spawned reader never releases its hold, so both are dropped here.
    ldsem_up_read(&sem);
    ldsem_up_read(&sem);
    EXPECT_EQ(count(), 0);
}

}  // namespace
