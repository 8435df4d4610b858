// Counting semaphores: the sleeping paths (hand-over to the oldest waiter,
// signals, killable waits, time-outs) and try-lock against a granted waiter.
#include <vector>

#include <orvek/semaphore.h>

#include "../sched/sleep_support.h"

namespace semaphore_test {

using sleep_test::SleepTest;

// The semaphore starts with no permits, so a down() sleeps until the test calls up(), and the
// waiter list can be checked meanwhile.
class SemaphoreTest : public SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::sema_init(&sem, 0);
    }
    bool no_waiters() const { return orvek::list_empty(&sem.waiters); }
    orvek::semaphore sem;
};

TEST_F(SemaphoreTest, ReleaseHandsThePermitToTheOldestWaiter)
{
    std::vector<char> order;
    spawn([&] {
        orvek::down(&sem);
        order.push_back('a');
    });
    // Run between the two spawns so that a is in the list before b starts; otherwise the order
    // would rest on the scheduler.
    run_until_idle();
    spawn([&] {
        orvek::down(&sem);
        order.push_back('b');
    });
    run_until_idle();
    EXPECT_TRUE(order.empty());

    orvek::up(&sem);
    run_until_idle();
    ASSERT_EQ(order, std::vector<char>{'a'});
    EXPECT_EQ(sem.count, 0u) << "the permit went to the waiter, not to the count";
    EXPECT_FALSE(no_waiters());

    orvek::up(&sem);
    run_until_idle();
    EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
    EXPECT_TRUE(no_waiters());
    orvek::up(&sem);  // no one waits: the permit is counted
    EXPECT_EQ(sem.count, 1u);
    // Returns 0 when it gets the permit and 1 when it does not, the reverse of
    // down_read_trylock().
    EXPECT_EQ(orvek::down_trylock(&sem), 0);
    EXPECT_EQ(sem.count, 0u);
}

TEST_F(SemaphoreTest, TryLockCannotTakeAPermitGrantedToASleepingWaiter)
{
    bool got = false;
    spawn([&] {
        orvek::down(&sem);
        got = true;
    });
    run_until_idle();
    orvek::up(&sem);  // granted; the waiter has not run yet
    // Nothing has run since up(), but the permit went to the waiter and not to the count, so there
    // is nothing here to take.
    EXPECT_EQ(orvek::down_trylock(&sem), 1);
    EXPECT_FALSE(got);
    run_until_idle();
    EXPECT_TRUE(got);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_EQ(orvek::down_trylock(&sem), 1);
}

TEST_F(SemaphoreTest, SignalEndsAnInterruptibleWaitWithoutTakingAPermit)
{
    // 1 is neither success nor an error code, so a result still at 1 means that the call has not
    // returned.
    int before_sleep = 1, woken = 1, granted_then_signalled = 1;
    spawn([&] {
        send_signal(orvek::current);
        before_sleep = orvek::down_interruptible(&sem);  // no sleep at all
        clear_signal(orvek::current);
    });
    orvek::task_struct* sleeper = spawn([&] {
        woken = orvek::down_interruptible(&sem);
        clear_signal(orvek::current);
    });
    run_until_idle();
    EXPECT_EQ(before_sleep, -EINTR);
    // The entry in the list is the sleeper's; the first thread has already returned.
    EXPECT_FALSE(no_waiters());
    send_signal(sleeper);
    run_until_idle();
    EXPECT_EQ(woken, -EINTR);
    EXPECT_TRUE(no_waiters()) << "the interrupted waiter left the list";
    EXPECT_EQ(sem.count, 0u);

    // A permit granted before the signal is seen is the waiter's.
    orvek::task_struct* late = spawn([&] {
        granted_then_signalled = orvek::down_interruptible(&sem);
        clear_signal(orvek::current);
    });
    run_until_idle();
    orvek::up(&sem);
    // Sent before the thread runs again, so it wakes with both a permit and a signal. The permit
    // must win: it has already left the count, and an error return would lose it.
    send_signal(late);
    run_until_idle();
    EXPECT_EQ(granted_then_signalled, 0);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_TRUE(no_waiters());
}

TEST_F(SemaphoreTest, KillableWaitIgnoresOrdinarySignalsAndEndsOnAFatalOne)
{
    int result = 1;
    orvek::task_struct* t = spawn([&] {
        result = orvek::down_killable(&sem);
        clear_signal(orvek::current);
    });
    run_until_idle();
    send_signal(t);
    run_until_idle();
    EXPECT_EQ(result, 1) << "an ordinary signal does not end a killable wait";
    EXPECT_FALSE(no_waiters());
    send_signal(t, true);
    run_until_idle();
    EXPECT_EQ(result, -EINTR);
    EXPECT_TRUE(no_waiters());
    orvek::up(&sem);
    EXPECT_EQ(sem.count, 1u) << "no stale waiter took the permit";
}

TEST_F(SemaphoreTest, TimedWaitExpiresWithEtimeOrEndsWithAPermit)
{
    int expired = 1, served = 1;
    spawn([&] { expired = orvek::down_timeout(&sem, 3); });
    run_ticks(2);
    EXPECT_EQ(expired, 1) << "still waiting before the time-out";
    // Five ticks in all, past the limit of three.
    run_ticks(3);
    EXPECT_EQ(expired, -ETIME);
    EXPECT_TRUE(no_waiters());
    EXPECT_EQ(sem.count, 0u);

    spawn([&] { served = orvek::down_timeout(&sem, 10); });
    // The permit comes after one tick of the ten allowed, so by the second tick the wait must have
    // ended with 0 and not with the time-out.
    run_ticks(1);
    orvek::up(&sem);
    run_ticks(1);
    EXPECT_EQ(served, 0);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_TRUE(no_waiters());
}

}  // namespace semaphore_test
