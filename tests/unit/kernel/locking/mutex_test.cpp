// Mutexes (hand-off, signals, flags) and wound/wait mutexes (both policies).
#include <orvek/mutex.h>

#include "../sched/sleep_support.h"

namespace {

using sleep_test::SleepTest;

// Each case interleaves threads by hand around one mutex: a thread parks in wait_for, and the test
// body sets its flag, wakes it and calls run_until_idle before it looks at the lock word or at
// what the thread recorded.
class MutexTest : public SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::mutex_init(&m);
    }
    // Sleeps until the test sets the flag and wakes the thread.
    static void wait_for(const bool& flag)
    {
        // The flag is checked again after each wake, so a wake without the flag puts the thread
        // back to sleep. Callers set the flag first and wake second; the other way round the
        // thread could find it still false and sleep on.
        while (!flag)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    }
    // The owner word holds the owning task's pointer and the flag bits together, so the mask drops
    // the pointer. The word is 0 when there is neither an owner nor a flag.
    unsigned long flags() const { return m.owner & orvek::MUTEX_FLAGS; }
    orvek::mutex m;
};

// The waiter loses the lock once to the running holder and then asks for a hand-off, after which
// an unlock gives it the lock directly. The two flags stop the holder before each unlock so that
// the body can read the lock word in between.
TEST_F(MutexTest, FirstWaiterThatLostTheRaceGetsTheLockHandedOver)
{
    bool step2 = false, step3 = false;
    int trylock_after_handoff = -1;
    bool waiter_owned = false;
    orvek::task_struct* w = nullptr;
    orvek::task_struct* holder = spawn([&] {
        orvek::mutex_lock(&m);
        wait_for(step2);
        orvek::mutex_unlock(&m);  // waiters, no hand-off: released, waiter woken
        orvek::mutex_lock(&m);    // a newcomer takes it before the waiter runs
        wait_for(step3);
        orvek::mutex_unlock(&m);  // hand-off asked: goes to the waiter
        // The unlock has already made the waiter the owner although it has not run yet, so this
        // attempt must give 0. The initial -1 would show that the line was not reached.
        trylock_after_handoff = orvek::mutex_trylock(&m);
    });
    run_until_idle();
    w = spawn([&] {
        orvek::mutex_lock(&m);
        waiter_owned = orvek::__mutex_owner(&m) == orvek::current;
        orvek::mutex_unlock(&m);
    });
    run_until_idle();
    // The waiter has queued but has not yet been woken in vain, so there is no request for a
    // hand-off.
    EXPECT_EQ(flags(), orvek::MUTEX_WAITERS);
    step2 = true;
    orvek::wake_up_process(holder);
    run_until_idle();
    EXPECT_EQ(orvek::__mutex_owner(&m), holder);
    // The woken waiter found the lock taken again; being first in the queue, it set the hand-off
    // flag before sleeping once more.
    EXPECT_EQ(flags(), orvek::MUTEX_WAITERS | orvek::MUTEX_HANDOFF);
    step3 = true;
    orvek::wake_up_process(holder);
    run_until_idle();
    EXPECT_EQ(trylock_after_handoff, 0);
    EXPECT_TRUE(waiter_owned);
    EXPECT_EQ(m.owner, 0u);  // the last waiter left: no flags remain
    (void)w;
}

// Three contenders meet the same kind of signal: pending before the call, arriving during an
// interruptible sleep, and arriving during a killable sleep. The results start at 1, which is
// neither 0 nor -EINTR, so a call that has not returned can be told apart.
TEST_F(MutexTest, SignalEndsAContendedInterruptibleLock)
{
    bool release = false;
    int pending_first = 1, interrupted = 1, killable_nonfatal = 1;
    orvek::task_struct* holder = spawn([&] {
        orvek::mutex_lock(&m);
        wait_for(release);
        orvek::mutex_unlock(&m);
    });
    run_until_idle();
    spawn([&] {
        send_signal(orvek::current);
        pending_first = orvek::mutex_lock_interruptible(&m);  // no sleep at all
        clear_signal(orvek::current);
    });
    orvek::task_struct* sleeper = spawn([&] {
        // There is no unlock after this call, because -EINTR means that the lock was not obtained.
        interrupted = orvek::mutex_lock_interruptible(&m);
        clear_signal(orvek::current);
    });
    orvek::task_struct* killable = spawn([&] {
        killable_nonfatal = orvek::mutex_lock_killable(&m);
        orvek::mutex_unlock(&m);
        clear_signal(orvek::current);
    });
    run_until_idle();
    EXPECT_EQ(pending_first, -EINTR);
    send_signal(sleeper);
    // This signal is not fatal, so the killable lock must sleep on and return 0 later.
    send_signal(killable);
    run_until_idle();
    EXPECT_EQ(interrupted, -EINTR);
    EXPECT_TRUE(flags() & orvek::MUTEX_WAITERS);  // the killable one still waits
    release = true;
    orvek::wake_up_process(holder);
    run_until_idle();
    EXPECT_EQ(killable_nonfatal, 0);
    EXPECT_EQ(m.owner, 0u);
}

TEST_F(MutexTest, OwnerWordWithOnlyFlagsIsUnlocked)
{
    // Flag bits without a task pointer do not make an owner, so a test of the whole word against 0
    // would wrongly report a locked mutex.
    m.owner = orvek::MUTEX_WAITERS | orvek::MUTEX_HANDOFF;
    EXPECT_FALSE(orvek::mutex_is_locked(&m));
    m.owner = 0;
    orvek::mutex zeroed = {};  // a zeroed mutex is a valid unlocked one
    EXPECT_EQ(orvek::mutex_trylock(&zeroed), 1);
    EXPECT_TRUE(orvek::mutex_is_locked(&zeroed));
    orvek::mutex_unlock(&zeroed);
}

// From 5 the count drops to 4 and the mutex stays free; from 1 it drops to 0 and the call returns
// 1 with the mutex held, which the caller must then unlock.
TEST_F(MutexTest, AtomicDecAndMutexLockTakesTheLockOnlyAtZero)
{
    orvek::atomic_t count = {5};
    EXPECT_EQ(orvek::atomic_dec_and_mutex_lock(&count, &m), 0);
    EXPECT_EQ(orvek::atomic_read(&count), 4);
    EXPECT_FALSE(orvek::mutex_is_locked(&m));
    orvek::atomic_set(&count, 1);
    EXPECT_EQ(orvek::atomic_dec_and_mutex_lock(&count, &m), 1);
    EXPECT_EQ(orvek::atomic_read(&count), 0);
    EXPECT_TRUE(orvek::mutex_is_locked(&m));
    orvek::mutex_unlock(&m);
}

// ---- Wound/wait -------------------------------------------------------------------

class WwMutexTest : public MutexTest, public ::testing::WithParamInterface<bool> {
public:
    // These two accessors are public because run_ring is a free function and cannot reach the
    // protected members.
    orvek::ww_class& cls_ref() { return cls; }
    orvek::ww_mutex& lock(unsigned i) { return locks[i]; }

protected:
    void SetUp() override
    {
        MutexTest::SetUp();
        // The last field selects the policy: 1 for wait/die when the parameter is true, 0 for
        // wound/wait when it is false.
        cls = {0, "test_acquire", "test_mutex", GetParam() ? 1u : 0u};
        for (orvek::ww_mutex& l : locks)
            orvek::ww_mutex_init(&l, &cls);
    }
    orvek::ww_class cls;
    // Three locks are enough for the longest ring; the ring of two uses the first two.
    orvek::ww_mutex locks[3];
};

TEST_P(WwMutexTest, SameContextTwiceIsEalready)
{
    orvek::ww_acquire_context ctx;
    orvek::ww_acquire_init(&ctx, &cls);
    EXPECT_EQ(orvek::ww_mutex_lock(&locks[0], &ctx), 0);
    // The repeated lock is refused and not counted, so acquired stays at 1 and a single unlock
    // brings it back to 0.
    EXPECT_EQ(orvek::ww_mutex_lock(&locks[0], &ctx), -EALREADY);
    EXPECT_EQ(ctx.acquired, 1u);
    orvek::ww_mutex_unlock(&locks[0]);
    EXPECT_EQ(ctx.acquired, 0u);
    // Without a context, no context count changes.
    EXPECT_EQ(orvek::ww_mutex_lock(&locks[1], nullptr), 0);
    orvek::ww_mutex_unlock(&locks[1]);
    EXPECT_EQ(ctx.acquired, 0u);
}

// Each of n contexts takes its first lock, then (once all hold one) the next
// lock round the ring: a cycle that one of them must break by backing off.
void run_ring(WwMutexTest* t, unsigned n, int* deadlocks, int* finished,
              std::function<orvek::task_struct*(std::function<void()>)> spawn_fn, bool* go)
{
    for (unsigned i = 0; i < n; ++i) {
        // The capture is by value because i changes while the threads are being created and is
        // gone when they run. The counters and go are pointers, so the copies still share them.
        spawn_fn([=] {
            orvek::ww_acquire_context ctx;
            orvek::ww_acquire_init(&ctx, &t->cls_ref());
            orvek::ww_mutex* first = &t->lock(i);
            // With n = 3 the last thread holds locks[2] and wants locks[(2 + 1) % 3], which is
            // locks[0]; this closes the ring.
            orvek::ww_mutex* second = &t->lock((i + 1) % n);
            EXPECT_EQ(orvek::ww_mutex_lock(first, &ctx), 0);
            while (!*go)
                sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
            int ret = orvek::ww_mutex_lock(second, &ctx);
            if (ret == -EDEADLK) {
                ++*deadlocks;
                // The context must give up what it holds before it sleeps for the contended lock,
                // or the cycle would remain. The slow lock therefore starts with acquired at 0,
                // and the first lock is taken again afterwards.
                orvek::ww_mutex_unlock(first);
                EXPECT_EQ(ctx.acquired, 0u);
                orvek::ww_mutex_lock_slow(second, &ctx);
                // The result replaces -EDEADLK, so the check below covers both the threads that
                // backed off and those that did not.
                ret = orvek::ww_mutex_lock(first, &ctx);
            }
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(ctx.acquired, 2u);
            ++*finished;
            orvek::ww_mutex_unlock(second);
            orvek::ww_mutex_unlock(first);
        });
    }
}

TEST_P(WwMutexTest, RingsOfTwoAndThreeContextsNeverDeadlock)
{
    for (unsigned n : {2u, 3u}) {
        bool go = false;
        int deadlocks = 0, finished = 0;
        std::vector<orvek::task_struct*> threads;
        run_ring(this, n, &deadlocks, &finished,
                 [&](std::function<void()> fn) {
                     threads.push_back(spawn(std::move(fn)));
                     return threads.back();
                 },
                 &go);
        // Every thread must hold its first lock before go is set. Otherwise one could take both of
        // its locks and finish before a cycle forms.
        run_until_idle();
        go = true;
        for (orvek::task_struct* th : threads)
            orvek::wake_up_process(th);
        run_until_idle();
        EXPECT_EQ(finished, int(n)) << n << " contexts";
        // At least one context has to back off to break the cycle; which one, and whether more do,
        // depends on the policy and the order of running.
        EXPECT_GE(deadlocks, 1) << n << " contexts";
        for (orvek::ww_mutex& l : locks)
            EXPECT_FALSE(orvek::ww_mutex_is_locked(&l));
    }
}

// The cases of one policy alone, on a class of that policy.
class WaitDieMutexTest : public WwMutexTest {};
class WoundWaitMutexTest : public WwMutexTest {};

// The lock is held without a context while an older context waits for it. A younger one that
// already holds locks[1] must back off, whereas one that holds nothing cannot be part of a cycle
// and may wait.
TEST_P(WaitDieMutexTest, YoungerHolderDiesBeforeQueueingBehindAnOlderWaiter)
{
    bool release = false;
    int young_holding = 1, young_empty = 1;
    orvek::task_struct* holder = spawn([&] {
        orvek::ww_mutex_lock(&locks[0], nullptr);
        wait_for(release);
        orvek::ww_mutex_unlock(&locks[0]);
    });
    orvek::ww_acquire_context old_ctx, young_ctx, empty_ctx;
    // Stamps are given out at initialisation, so the order of these three calls makes old_ctx the
    // oldest and empty_ctx the youngest.
    orvek::ww_acquire_init(&old_ctx, &cls);
    orvek::ww_acquire_init(&young_ctx, &cls);
    orvek::ww_acquire_init(&empty_ctx, &cls);
    run_until_idle();
    spawn([&] {
        // The test body initialised the context, so its task is set to the thread that really uses
        // it.
        old_ctx.task = orvek::current;
        EXPECT_EQ(orvek::ww_mutex_lock(&locks[0], &old_ctx), 0);
        orvek::ww_mutex_unlock(&locks[0]);
    });
    run_until_idle();
    spawn([&] {
        young_ctx.task = orvek::current;
        orvek::ww_mutex_lock(&locks[1], &young_ctx);
        young_holding = orvek::ww_mutex_lock(&locks[0], &young_ctx);
        orvek::ww_mutex_unlock(&locks[1]);
    });
    spawn([&] {
        empty_ctx.task = orvek::current;
        young_empty = orvek::ww_mutex_lock(&locks[0], &empty_ctx);
        orvek::ww_mutex_unlock(&locks[0]);
    });
    run_until_idle();
    EXPECT_EQ(young_holding, -EDEADLK);
    // The value is still the initial 1, so the call has not returned.
    EXPECT_EQ(young_empty, 1) << "holds nothing: it queues";
    release = true;
    orvek::wake_up_process(holder);
    run_until_idle();
    EXPECT_EQ(young_empty, 0);
}

// The younger context holds locks[0] and the older one locks[1]. When the older one blocks on
// locks[0] it wounds the younger, which learns of it at its next contended lock and releases
// locks[0].
TEST_P(WoundWaitMutexTest, OlderWaiterWoundsAYoungerHolder)
{
    orvek::ww_acquire_context old_ctx, young_ctx;
    orvek::ww_acquire_init(&old_ctx, &cls);
    orvek::ww_acquire_init(&young_ctx, &cls);
    bool go = false;
    int trylock = -1, next_wait = 1, old_ret = 1;
    spawn([&] {
        young_ctx.task = orvek::current;
        orvek::ww_mutex_lock(&locks[0], &young_ctx);
        while (!young_ctx.wounded)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);  // the wound wakes it
        // The lock is free, so even a wounded context gets it; the wound matters only where the
        // context would have to wait.
        trylock = orvek::ww_mutex_trylock(&locks[2], &young_ctx);  // never -EDEADLK
        orvek::ww_mutex_unlock(&locks[2]);
        next_wait = orvek::ww_mutex_lock(&locks[1], &young_ctx);  // contended: back off
        orvek::ww_mutex_unlock(&locks[0]);
    });
    run_until_idle();
    orvek::task_struct* old_task = spawn([&] {
        old_ctx.task = orvek::current;
        orvek::ww_mutex_lock(&locks[1], &old_ctx);
        wait_for(go);
        old_ret = orvek::ww_mutex_lock(&locks[0], &old_ctx);
        orvek::ww_mutex_unlock(&locks[0]);
        orvek::ww_mutex_unlock(&locks[1]);
    });
    old_ctx.stamp = young_ctx.stamp - 1;  // older, whatever the creation order
    run_until_idle();
    // Being older is not enough to wound: old_ctx has not yet asked for a lock that young_ctx
    // holds.
    EXPECT_EQ(young_ctx.wounded, 0);
    go = true;
    // The older context (holding locks[1]) blocks on locks[0].
    orvek::wake_up_process(old_task);
    run_until_idle();
    EXPECT_EQ(trylock, 1);
    EXPECT_EQ(next_wait, -EDEADLK);
    EXPECT_EQ(old_ret, 0);
}

auto policy_name = [](const auto& info) { return info.param ? "WaitDie" : "WoundWait"; };
// Bool runs each WwMutexTest case under both policies. The two derived suites get one value each,
// since their expected results hold under that policy alone.
INSTANTIATE_TEST_SUITE_P(Policies, WwMutexTest, ::testing::Bool(), policy_name);
INSTANTIATE_TEST_SUITE_P(Policy, WaitDieMutexTest, ::testing::Values(true), policy_name);
INSTANTIATE_TEST_SUITE_P(Policy, WoundWaitMutexTest, ::testing::Values(false), policy_name);

}  // namespace
