// Completions and simple wait queues.
#include <orvek/completion.h>

#include "sleep_support.h"

namespace {

using sleep_test::SleepTest;

// Fixture that gives each test `done` freshly initialised, with a zero count and no waiters.
class CompletionTest : public SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::init_completion(&done);
    }
    orvek::completion done;
};

TEST_F(CompletionTest, EachCompleteLetsOneWaiterPass)
{
    // Nobody waits yet, so the two calls are stored as a count of 2. Two of the three waiters take
    // one each, which leaves 0 and the third still queued until the complete() further down.
    orvek::complete(&done);
    orvek::complete(&done);
    int passed = 0;
    for (int i = 0; i < 3; ++i)
        spawn([&] {
            orvek::wait_for_completion(&done);
            ++passed;
        });
    run_until_idle();
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(done.done, 0u);
    EXPECT_TRUE(orvek::swait_active(&done.wait));
    orvek::complete(&done);
    run_until_idle();
    EXPECT_EQ(passed, 3);
}

TEST_F(CompletionTest, CompleteAllPassesEveryoneForEver)
{
    int passed = 0;
    for (int i = 0; i < 3; ++i)
        spawn([&] {
            orvek::wait_for_completion(&done);
            ++passed;
        });
    run_until_idle();
    // Wakes the three sleepers and leaves the count at its maximum, which waits do not lower: both
    // tries below pass.
    orvek::complete_all(&done);
    run_until_idle();
    EXPECT_EQ(passed, 3);
    EXPECT_TRUE(orvek::try_wait_for_completion(&done));
    EXPECT_TRUE(orvek::try_wait_for_completion(&done));
    // The count is already 0xFFFFFFFF; adding one would wrap it to 0 and shut out later waiters,
    // so it has to stay put. Only the reinit below closes the completion again.
    orvek::complete(&done);
    EXPECT_EQ(done.done, 0xFFFFFFFFu);
    EXPECT_TRUE(orvek::completion_done(&done));
    orvek::reinit_completion(&done);
    EXPECT_FALSE(orvek::completion_done(&done));
    EXPECT_FALSE(orvek::try_wait_for_completion(&done));
}

TEST_F(CompletionTest, TimeoutOfZeroOnlyLooks)
{
    unsigned long on_empty = 9, on_done = 9;
    spawn([&] {
        on_empty = orvek::wait_for_completion_timeout(&done, 0);
        orvek::complete(&done);
        // With a count there, even a timeout of 0 returns 1, not the 0 ticks left, so that success
        // differs from a timeout. The count is consumed as in any other wait.
        on_done = orvek::wait_for_completion_timeout(&done, 0);
    });
    run_until_idle();
    EXPECT_EQ(on_empty, 0u);
    EXPECT_EQ(on_done, 1u);
    EXPECT_EQ(done.done, 0u);
}

TEST_F(CompletionTest, TimedWaitReturnsTheTimeLeftOrZero)
{
    orvek::completion other;
    orvek::init_completion(&other);
    unsigned long left = 0, expired = 1;
    spawn([&] { left = orvek::wait_for_completion_timeout(&done, 20); });
    spawn([&] { expired = orvek::wait_for_completion_timeout(&other, 3); });
    // Five ticks outlast the wait of 3, which returns 0 and takes nothing from `other`. The wait
    // of 20 is still asleep and has 20 - 5 = 15 ticks left when complete() ends it.
    run_ticks(5);
    EXPECT_EQ(expired, 0u);
    EXPECT_EQ(other.done, 0u);
    orvek::complete(&done);
    run_until_idle();
    EXPECT_EQ(left, 15u);
}

TEST_F(CompletionTest, SignalsEndOnlyTheWaitsThatAdmitThem)
{
    int interruptible = 1, killable = 1, with_count = 1;
    orvek::task_struct* a = spawn([&] {
        interruptible = orvek::wait_for_completion_interruptible(&done);
        clear_signal(orvek::current);
    });
    orvek::task_struct* k = spawn([&] {
        killable = orvek::wait_for_completion_killable(&done);
        clear_signal(orvek::current);
    });
    run_until_idle();
    send_signal(a);
    send_signal(k);  // not fatal
    run_until_idle();
    EXPECT_EQ(interruptible, -512);
    // Still the starting value: the killable wait has not returned.
    EXPECT_EQ(killable, 1);
    send_signal(k, true);
    run_until_idle();
    EXPECT_EQ(killable, -512);
    // A count already there wins over a pending signal, and is consumed.
    orvek::complete(&done);
    spawn([&] {
        // The signal is pending before the wait begins, so the wait meets both a signal and a
        // count of 1.
        send_signal(orvek::current);
        with_count = orvek::wait_for_completion_interruptible(&done);
        clear_signal(orvek::current);
    });
    run_until_idle();
    EXPECT_EQ(with_count, 0);
    EXPECT_EQ(done.done, 0u);
}

TEST_F(CompletionTest, SwakeUpAllWakesOnlyThoseQueuedAtTheCall)
{
    orvek::swait_queue_head q;
    orvek::init_swait_queue_head(&q);
    orvek::swake_up_all(&q);  // empty: nothing happens
    bool go = false;
    int woken = 0;
    for (int i = 0; i < 3; ++i)
        spawn([&] {
            swait_event_exclusive(q, go, orvek::TASK_UNINTERRUPTIBLE);
            ++woken;
        });
    run_until_idle();
    // Set before the first wake-up, because a woken waiter checks the condition again and would go
    // back to sleep while it is false.
    go = true;
    orvek::swake_up_one(&q);
    run_until_idle();
    EXPECT_EQ(woken, 1);
    orvek::swake_up_all(&q);
    run_until_idle();
    EXPECT_EQ(woken, 3);
    // `q` lives on this stack frame, so no waiter may still be linked to it when the test returns.
    EXPECT_FALSE(orvek::swait_active(&q));
}

}  // namespace
